#!/usr/bin/env bash
# Builds Kalmo with AddressSanitizer and UndefinedBehaviorSanitizer, with the test suite and the
# benchmark programs, and runs the whole suite with CTest; each benchmark program's first
# benchmark runs once in it as a smoke test (the benchmarks' figures come from a Release build).
# Everything is built inside the checkout (build-test); nothing is cached elsewhere.
# Arguments go to ctest (e.g. -R soil, -L mpi, -LE bench).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

bash "$ROOT/scripts/install-deps.sh"

BUILD="$ROOT/build-test"
# -g1: line tables for the sanitizers' reports, a third less compile and link time than -g.
# Shared libraries: the suite's 200 programs link the model's libraries instead of each holding
# an instrumented copy of them, 1 GB of build instead of 7.
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Debug -DKALMO_SANITIZE=ON -DKALMO_BUILD_TESTS=ON \
  -DKALMO_BUILD_BENCH=ON -DBUILD_SHARED_LIBS=ON -DCMAKE_CXX_FLAGS="-O1" -DCMAKE_CXX_FLAGS_DEBUG="-g1" >/dev/null
cmake --build "$BUILD" -j "$JOBS"

# Open MPI's own allocations would drown leak reports.
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export OMP_NUM_THREADS=2
cd "$BUILD"
ctest --output-on-failure -j "$JOBS" "$@"
