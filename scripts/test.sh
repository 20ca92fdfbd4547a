#!/usr/bin/env bash
# Installs the dependencies, configures, builds and runs the whole test suite.
#
#   bash scripts/test.sh             installs what is missing, builds in build/, runs every test
#   bash scripts/test.sh --help      prints this and exits (nothing installed or built)
#
# Settings come from the environment:
#   BUILD_DIR=DIR                    the build folder (default build)
#   BUILD_TYPE=TYPE                  the CMake build type (default RelWithDebInfo)
#   JOBS=N                           parallel build and test jobs (default: every processor)
#   CORVKEST_SANITIZE=LIST           build with these sanitizers, e.g. address,undefined or thread
#                                    (use its own BUILD_DIR); the benchmarks are then left out
#   CTEST_ARGS="ARGS"                more arguments for ctest, e.g. "-R usbsim" or "-L slow"
#   TSAN_OPTIONS=...                 for CORVKEST_SANITIZE=thread (default halt_on_error=1
#                                    second_deadlock_stack=1; tests/tsan.supp is always added)
#
# Examples:
#   BUILD_DIR=build-asan CORVKEST_SANITIZE=address,undefined BUILD_TYPE=Debug bash scripts/test.sh
#   BUILD_DIR=build-tsan CORVKEST_SANITIZE=thread bash scripts/test.sh
#
# Some tests run the services on their fixed ports (6110, 5835, 9506): run one suite at a time,
# with no demo running.
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-}" in
  -h | --help | help)
    sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"
    exit 0
    ;;
  "") ;;
  *)
    echo "test: unknown argument '$1' (the tests take none; settings come from the environment)" >&2
    echo "usage: bash scripts/test.sh [--help]" >&2
    exit 2
    ;;
esac

bash scripts/install-deps.sh

build_dir=${BUILD_DIR:-build}
jobs=${JOBS:-$(nproc)}
cmake_args=(-S . -B "$build_dir" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}")
if [ -n "${CORVKEST_SANITIZE:-}" ]; then
  cmake_args+=(-DCORVKEST_SANITIZE="$CORVKEST_SANITIZE" -DCORVKEST_BUILD_BENCH=OFF)
fi

case "${CORVKEST_SANITIZE:-}" in
  *thread*) export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1} suppressions=$PWD/tests/tsan.supp" ;;
esac

cmake "${cmake_args[@]}"
cmake --build "$build_dir" -j "$jobs"
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" ${CTEST_ARGS:-}
