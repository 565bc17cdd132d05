#!/usr/bin/env bash
# Builds Kalmo and runs the bundled example basin under mpirun with 2 processes: May and June
# 2020 hourly with every sub-model switched on, started from a spun-up state. A first run over
# the spring before, 1 March to 30 April with its own weather, from the generator's drained cold
# start (examples/run-spinup) spins the basin up; the example (examples/run) then starts warm on
# 1 May from that run's end state, with the soil temperatures, snow and water of spring. The same
# two months without irrigation and with an intake that takes nothing (examples/run-natural),
# warm from the same state, give the basin's natural flow, which the gauge record measures: the
# fit is printed for it. Beside them runs the glacier variant (a small glacier on the highest
# cells): surface routing and silting-up do not run together with glaciers, so that variant
# leaves both out and runs in folders of its own, as the example runs: a spring spin-up of its
# own from its cold start with the winter's snow on the glacier on 1 March, then May and June
# warm from its end state, so that its soil and its glacier's snow carry the spring.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

bash "$ROOT/scripts/install-deps.sh"

BUILD="$ROOT/build"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKALMO_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target kalmo

SPINUP="$ROOT/examples/run-spinup"
RUN="$ROOT/examples/run"
NATURAL="$ROOT/examples/run-natural"
GLACIER_RUN="$ROOT/examples/run-glacier"
GLACIER_SPINUP="$ROOT/examples/run-glacier-spinup"
export OMP_NUM_THREADS="${OMP_NUM_THREADS:-2}"
run_basin() {  # folder, generator flags...
  local dir="$1"
  shift
  rm -rf "$dir/output" "$dir/grids"
  python3 "$ROOT/examples/make_example.py" "$dir" "$@"
  # Equal shares of the cells, the same in every run: the processes share one machine, and the
  # piece of work each would time at the start without this file measures only what else runs
  # there at that moment (on a busy machine it split the 892 cells 438/454, 534/358 or 685/207). A file
  # already in the folder is kept.
  [ -e "$dir/MpiSpeedFactor.dat" ] || echo 1 >"$dir/MpiSpeedFactor.dat"
  (cd "$dir" && mpirun --oversubscribe -np "${KALMO_PROCESSES:-2}" "$BUILD/kalmo" example.ctl -diagfile:output/kalmo.xml)
}
set +e
# Two runs at a time, background runs with their console output in their folder's run.log: the
# glacier variant's spin-up beside the example's, then the natural-flow run and after it the
# glacier variant beside the example. The warm starts read each process's storage file, so they
# use the spin-ups' process count.
mkdir -p "$GLACIER_RUN" "$GLACIER_SPINUP" "$NATURAL"
run_basin "$GLACIER_SPINUP" --glacier --spring >"$GLACIER_SPINUP/run.log" 2>&1 &
glacier_spinup_pid=$!
run_basin "$SPINUP" --spring
code=$?
wait "$glacier_spinup_pid"
glacier_code=$?
natural_code=0
if [ "$code" -eq 0 ]; then
  (
    run_basin "$NATURAL" --natural --spun-up-from "$SPINUP/output" >"$NATURAL/run.log" 2>&1
    natural=$?
    if [ "$glacier_code" -eq 0 ]; then
      run_basin "$GLACIER_RUN" --glacier --spun-up-from "$GLACIER_SPINUP/output" >"$GLACIER_RUN/run.log" 2>&1
      glacier=$?
    else
      glacier=$glacier_code
    fi
    echo "$natural $glacier" >"$NATURAL/codes"
  ) &
  background_pid=$!
  run_basin "$RUN" --spun-up-from "$SPINUP/output"
  code=$?
  wait "$background_pid"
  read -r natural_code glacier_code <"$NATURAL/codes"
elif [ "$glacier_code" -eq 0 ]; then
  run_basin "$GLACIER_RUN" --glacier --spun-up-from "$GLACIER_SPINUP/output" >"$GLACIER_RUN/run.log" 2>&1
  glacier_code=$?
fi
set -e
echo
echo "Kalmo ended with exit code $code (natural flow: $natural_code, glacier variant: $glacier_code;"
echo "their console output in $NATURAL/run.log, $GLACIER_SPINUP/run.log and $GLACIER_RUN/run.log)."
echo "Spin-up run:        $SPINUP/output (1 March to 30 April from a drained cold start; the example"
echo "                    starts warm on 1 May from its end state, copied to $RUN/grids)"
echo "Result grids:       $RUN/output/<variable>_YYYYMMDD.HHH, one per hour, and <variable>.asc (last hour)"
echo "                    for temperature, precipitation, wind_speed, humidity, global_radiation, sunshine_duration"
echo "Daily grids:        $RUN/output/precipitation_YYMM.DDs (daily sums), temperature_YYMM.DDm (daily means)"
echo "Zonal statistics:   $RUN/output/<variable>.stat (mean of each sub-basin, every hour)"
echo "Point time series:  $RUN/output/points.txt"
echo "Diagnostics log:    $RUN/output/kalmo_0.xml"
echo "Soil model:         $RUN/output/soil_*.stat (runoff components, soil water), soil_*.asc (state at the end)"
echo "Glacier variant:    $GLACIER_RUN/output/glacier_*.stat (firn, ice and snow melt on the glacier, glacier runoff),"
echo "                    warm from its own spring spin-up in $GLACIER_SPINUP/output"
echo "Discharge routing:  $RUN/output/discharge.stat (m3/s per sub-basin, goodness of fit at the end), wq_table.*"
echo "Outlet discharge:   $RUN/output/discharge.stat, column of sub-basin 1 (m3/s): what the river carries at the"
echo "                    basin's outlet after the intake on the middle valley's river (a tenth of its flow:"
echo "                    abstraction_1.txt) and the irrigation of the lower valley's fields (irr_surface.stat)"
echo "                    took their water; the reservoir on the upper valley lets through about what flows"
echo "                    into it (reservoir_1.txt)"
echo "Natural flow:       $NATURAL/output/discharge.stat, column of sub-basin 1 (m3/s): the same two months with"
echo "                    no irrigation and no intake, the flow the gauge (observed_discharge.txt) measures"
echo "Snow and silting:   $RUN/output/snow_*.stat, snowlayer_*.asc, canopy_*.stat, silting_*.stat / .asc"
echo "State grids:        $RUN/output/*.asc written at the end of the run, with the storage files soil_storage.txt_<rank>"
balance=$(ls "$RUN"/output/*balance* 2>/dev/null | grep -v "/gw_balance_" || true)
if [ -n "$balance" ]; then
  echo "Water balance:      $balance"
else
  echo "Water balance:      no balance table written by this build"
fi
if [ -f "$RUN/output/soil_qg.stat" ]; then
  echo
  echo "Total runoff per sub-basin [mm per hour], last steps ($RUN/output/soil_qg.stat):"
  head -n 1 "$RUN/output/soil_qg.stat"
  tail -n 5 "$RUN/output/soil_qg.stat"
fi
if [ -f "$GLACIER_RUN/output/glacier_runoff.stat" ]; then
  echo
  echo "Glacier runoff per sub-basin [mm per hour], part of the total runoff ($GLACIER_RUN/output/glacier_runoff.stat):"
  head -n 1 "$GLACIER_RUN/output/glacier_runoff.stat"
  tail -n 5 "$GLACIER_RUN/output/glacier_runoff.stat"
fi
if [ -f "$RUN/output/discharge.stat" ]; then
  echo
  echo "Routed discharge [m3/s] at the outlet (sub-basin 1) and each sub-basin, last steps ($RUN/output/discharge.stat):"
  fit=$(grep -n -m 1 -e "^-----" "$RUN/output/discharge.stat" | cut -d: -f1 || true)
  head -n 3 "$RUN/output/discharge.stat"
  if [ -n "$fit" ]; then
    head -n $((fit - 1)) "$RUN/output/discharge.stat" | tail -n 5
  else
    tail -n 5 "$RUN/output/discharge.stat"
  fi
fi
if [ -f "$NATURAL/output/discharge.stat" ]; then
  # The gauge record is synthetic: a small conceptual model of the basin's natural flow, made by
  # the generator from the station data alone, with parameters fixed from how such basins behave
  # (README). Its fit is printed as it comes out, not as a target.
  echo
  python3 "$ROOT/scripts/example_fit.py" "$NATURAL" "the natural flow ($NATURAL)" || true
  echo "  NSE and KGE: 1 is a perfect fit, 0 (NSE) no better than the gauge's mean; volume: the simulated"
  echo "  minus the gauge's volume in per cent of it; NSE log: of the logarithms, which weighs low flows"
  echo "  and recessions."
fi
# Pictures of the example and of its natural flow (matplotlib), each with
# the data it shows beside it.
plots=()
for dir in "$RUN" "$NATURAL"; do
  if [ -f "$dir/output/discharge.stat" ] && python3 "$ROOT/scripts/plot_run.py" "$dir" >"$dir/plots.log" 2>&1; then
    plots+=("$dir/plots")
  fi
done
# The README quotes figures of these runs (its block of example figures): they must be what the
# runs give, so a run of a fresh clone shows whether the README is stale.
figures_code=0
if [ "$code" -eq 0 ] && [ "$natural_code" -eq 0 ] && [ "$glacier_code" -eq 0 ]; then
  echo
  echo "The README's figures of the example against these runs:"
  python3 "$ROOT/scripts/example_figures.py" --spin-up "$SPINUP" --example "$RUN" --natural "$NATURAL" \
    --glacier "$GLACIER_RUN" --check "$ROOT/README.md" || figures_code=$?
fi
[ "$code" -ne 0 ] && exit $code
[ "$natural_code" -ne 0 ] && exit $natural_code
[ "$glacier_code" -ne 0 ] && exit $glacier_code
if [ "$figures_code" -ne 0 ]; then
  echo >&2
  echo "run-example.sh: README.md quotes figures of the example that these runs do not give (each DIFFERS" >&2
  echo "line above names one, with the README's and the runs' value). If the model or the example changed" >&2
  echo "on purpose, put the runs' figures in with: python3 scripts/example_figures.py --write README.md" >&2
  exit "$figures_code"
fi
if [ ${#plots[@]} -gt 0 ]; then
  echo
  for dir in "${plots[@]}"; do
    echo "Pictures:           $dir/*.png (each with its data, .csv):"
    echo "                    $(cd "$dir" && ls -- *.png | tr '\n' ' ')"
  done
  echo "                    hydrograph_1.png: the outlet's routed discharge against the gauge (NSE, KGE, volume error)"
fi
echo
echo "the end."
