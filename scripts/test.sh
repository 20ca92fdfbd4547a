#!/usr/bin/env bash
# Installs the dependencies, configures, builds and runs the whole test suite.
#   scripts/test.sh                    normal build in build/
#   BUILD_DIR=... CORVKEST_SANITIZE=address,undefined scripts/test.sh
#   BUILD_DIR=build-tsan CORVKEST_SANITIZE=thread scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."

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
