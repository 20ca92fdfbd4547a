# Every third-party library comes from Debian's packages (scripts/install-deps.sh).
# Each one is exposed as a target here, once, for all areas of the tree.
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

find_package(Protobuf REQUIRED)
pkg_check_modules(ZMQ REQUIRED IMPORTED_TARGET libzmq)
find_package(cppzmq CONFIG QUIET)
find_package(nlohmann_json CONFIG REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
# Debian's libzip CMake package insists on its command-line tools being installed: use pkg-config.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
# The Linux USB host: device tree and notifications from udev, bulk transfers through libusb.
pkg_check_modules(UDEV REQUIRED IMPORTED_TARGET libudev)
pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)
find_package(fmt CONFIG REQUIRED)
find_package(spdlog CONFIG REQUIRED)

# ZeroMQ with its header-only C++ binding.
add_library(corvkest_zmq INTERFACE)
target_link_libraries(corvkest_zmq INTERFACE PkgConfig::ZMQ)
add_library(corvkest::zmq ALIAS corvkest_zmq)

# websocketpp over standalone Asio (header-only).
add_library(corvkest_websocketpp INTERFACE)
target_compile_definitions(corvkest_websocketpp INTERFACE ASIO_STANDALONE _WEBSOCKETPP_CPP11_STL_)
target_link_libraries(corvkest_websocketpp INTERFACE Threads::Threads OpenSSL::SSL OpenSSL::Crypto)
add_library(corvkest::websocketpp ALIAS corvkest_websocketpp)

# moodycamel's lock-free queue (header-only).
find_path(CONCURRENTQUEUE_INCLUDE_DIR concurrentqueue/concurrentqueue.h REQUIRED)
add_library(corvkest_concurrentqueue INTERFACE)
target_include_directories(corvkest_concurrentqueue SYSTEM INTERFACE ${CONCURRENTQUEUE_INCLUDE_DIR})
add_library(corvkest::concurrentqueue ALIAS corvkest_concurrentqueue)

add_library(corvkest_spdlog INTERFACE)
target_link_libraries(corvkest_spdlog INTERFACE spdlog::spdlog fmt::fmt)
add_library(corvkest::spdlog ALIAS corvkest_spdlog)

if(CORVKEST_BUILD_TESTS)
  find_package(GTest REQUIRED)
  # A mock sysfs and /dev for the Linux USB host's tests.
  pkg_check_modules(UMOCKDEV REQUIRED IMPORTED_TARGET umockdev-1.0)
  find_program(UMOCKDEV_WRAPPER umockdev-wrapper REQUIRED)
endif()
if(CORVKEST_BUILD_BENCH)
  find_package(benchmark CONFIG QUIET)
  if(NOT benchmark_FOUND)
    set(CORVKEST_BUILD_BENCH OFF)
  endif()
endif()

add_library(corvkest_zip INTERFACE)
target_link_libraries(corvkest_zip INTERFACE PkgConfig::LIBZIP)
add_library(corvkest::zip ALIAS corvkest_zip)
