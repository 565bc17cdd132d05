#!/usr/bin/env bash
# Builds Kalmo with AddressSanitizer and UndefinedBehaviorSanitizer and runs the whole test suite;
# then builds the benchmark programs in Release and runs each once, briefly, as a smoke test.
# Everything is built inside the checkout (build-test, build-bench); nothing is cached elsewhere.
# KALMO_SKIP_BENCH=1 leaves the benchmarks out.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

bash "$ROOT/scripts/install-deps.sh"

BUILD="$ROOT/build-test"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Debug -DKALMO_SANITIZE=ON -DKALMO_BUILD_TESTS=ON \
  -DKALMO_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS="-O1" >/dev/null
cmake --build "$BUILD" -j "$JOBS"

(
  # Open MPI's own allocations would drown leak reports.
  export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  export OMP_NUM_THREADS=2
  cd "$BUILD"
  ctest --output-on-failure -j "$JOBS" "$@"
)

if [ "${KALMO_SKIP_BENCH:-0}" != 1 ]; then
  BENCH="$ROOT/build-bench"
  cmake -S "$ROOT" -B "$BENCH" -DCMAKE_BUILD_TYPE=Release -DKALMO_SANITIZE=OFF -DKALMO_BUILD_TESTS=OFF \
    -DKALMO_BUILD_BENCH=ON >/dev/null
  cmake --build "$BENCH" -j "$JOBS"
  export OMP_NUM_THREADS=2
  for program in "$BENCH"/bench/*; do
    [ -f "$program" ] && [ -x "$program" ] || continue
    echo "smoke run: $(basename "$program")"
    # Run inside the build folder: some programs write their diagnostics files where they run.
    (cd "$BENCH" && "$program" --benchmark_min_time=0.001 >/dev/null)
  done
  echo "All benchmark programs ran."
fi
