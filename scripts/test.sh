#!/usr/bin/env bash
# Builds Kalmo with AddressSanitizer and UndefinedBehaviorSanitizer and runs the whole test suite.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

bash "$ROOT/scripts/install-deps.sh"

BUILD="$ROOT/build-test"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Debug -DKALMO_SANITIZE=ON -DKALMO_BUILD_TESTS=ON \
  -DKALMO_BUILD_BENCH=ON -DCMAKE_CXX_FLAGS="-O1" >/dev/null
cmake --build "$BUILD" -j "$JOBS"

# Open MPI's own allocations would drown leak reports.
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export OMP_NUM_THREADS=2
cd "$BUILD"
ctest --output-on-failure -j "$JOBS" "$@"
