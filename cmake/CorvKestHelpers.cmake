include_guard(GLOBAL)

# corvkest_library(<name> SOURCES ... [DEPS ...])
# A static library of one area; its public include root is src/, so headers are
# included as "common/guid.h", "platform/settings_store.h", ...
function(corvkest_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

# corvkest_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s] [RESOURCE_LOCK name])
# One gtest program; every TEST in it becomes a ctest case (discovered when ctest runs,
# so a sanitizer build does not run the tests while building). Cases that share a
# RESOURCE_LOCK never run at the same time.
function(corvkest_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;RESOURCE_LOCK" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(ARG_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  if(ARG_LABELS)
    list(JOIN ARG_LABELS "\\;" labels)
    list(APPEND props LABELS ${labels})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
endfunction()

# corvkest_fuzzer(<name> SOURCES ... [DEPENDS ...])
# A short libFuzzer run as a ctest case (label fuzz), when clang with its fuzzer runtime is
# there. The target is built with clang apart from the project's compiler, from the sources
# given (paths relative to the project root), so the normal build is unaffected; it is left out
# of thread-sanitizer builds.
function(corvkest_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
  find_program(CORVKEST_CLANGXX clang++)
  if(CORVKEST_CLANGXX AND NOT DEFINED CORVKEST_LIBFUZZER_WORKS)
    # clang without its fuzzer runtime cannot link the target: probe once.
    set(probe ${CMAKE_BINARY_DIR}/libfuzzer_probe.cc)
    file(WRITE ${probe}
      "#include <cstddef>\n#include <cstdint>\n"
      "extern \"C\" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }\n")
    execute_process(
      COMMAND ${CORVKEST_CLANGXX} -fsanitize=fuzzer,address,undefined ${probe}
              -o ${CMAKE_BINARY_DIR}/libfuzzer_probe
      RESULT_VARIABLE probe_result OUTPUT_QUIET ERROR_QUIET)
    if(probe_result EQUAL 0)
      set(CORVKEST_LIBFUZZER_WORKS ON CACHE INTERNAL "clang links libFuzzer targets")
    else()
      set(CORVKEST_LIBFUZZER_WORKS OFF CACHE INTERNAL "clang links libFuzzer targets")
    endif()
  endif()
  if(NOT CORVKEST_CLANGXX OR NOT CORVKEST_LIBFUZZER_WORKS OR CORVKEST_SANITIZE MATCHES "thread")
    return()
  endif()
  set(fuzzer ${CMAKE_CURRENT_BINARY_DIR}/${name})
  list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/ OUTPUT_VARIABLE sources)
  add_custom_command(OUTPUT ${fuzzer}
    COMMAND ${CORVKEST_CLANGXX} -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined
            -I${CMAKE_SOURCE_DIR}/src ${sources} -o ${fuzzer}
    DEPENDS ${sources}
    COMMENT "Building ${name} with clang")
  add_custom_target(${name} ALL DEPENDS ${fuzzer})
  add_test(NAME ${name} COMMAND ${fuzzer} -max_total_time=4 -max_len=512 -print_final_stats=0)
  set_tests_properties(${name} PROPERTIES TIMEOUT 60 LABELS fuzz)
endfunction()
