#!/usr/bin/env python3
"""How many heat steps the example's columns take per hour: the shipped `dTModShortestStep` against 60 s.

    heat_step_count.py [--kalmo PATH] [--work DIR] [--jobs N] [--floor SECONDS | --coarse SECONDS] [--keep]
                       [--days N]

Runs three set-ups of examples/make_example.py, each with the heat steps' floor
`dTModShortestStep` as the generator writes it and with --floor (60 s by default): the spring
spin-up (--spring, 61 days), the first 16 days of the 14-day chill set-up (--chill 12
--chill-days 14), and May and June (61 days) started warm from the end state of the spin-up run
with the shipped floor, so that both May and June runs start alike. Every run is one process with
one thread, N runs at a time (--jobs, 2 by default). For each it prints the heat steps per
column and hour (the heat steps the columns took over the hours of the columns computed), the
water steps likewise, and the run's wall and CPU time (of mpirun and the model it waited for).

The model counts no steps of its own: a small library, built here with g++ and preloaded into
the model, wraps the function that sets a column's inner step counts and sums what it returns.
This needs a model linked against its libraries as shared libraries (--kalmo, by default
build-shared/kalmo):

    cmake -S . -B build-shared -DCMAKE_BUILD_TYPE=Release -DKALMO_BUILD_TESTS=OFF -DBUILD_SHARED_LIBS=ON
    cmake --build build-shared --target kalmo

--coarse SECONDS runs instead the whole cold variant (--chill 12 --chill-days 14, 61 days) with
the shipped floor and with SECONDS, writing the soil temperatures every hour, and prints how far
apart the two are as scripts/heat_step_convergence.py does (the 99.9th percentile and the worst
cell-hour of the top soil layer, the layer at 0.3 - 0.4 m and a cell's solid snow), the largest
difference of the basin's mean solid snow, as a share of its peak, and each run's melt rate (mm
per °C and day, as scripts/example_figures.py computes it from the hourly snow and air
temperature grids).

A run in which nothing was counted (a static model, or a renamed function) ends the script with
an error rather than with a count of zero. --keep keeps the runs in --work
(examples/run-heat-steps by default); --days shortens the set-ups for a trial.
"""
import argparse
import concurrent.futures
import glob
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, ".."))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "app"))
import example_figures  # noqa: E402  the melt rate as the README's example figures have it
from example_plausibility_more import dated_grids, read_grid  # noqa: E402
from heat_step_convergence import compare, figures_of, run_one_process, set_step, shipped_step  # noqa: E402

# The set-ups: name -> (generator flags, days, whether it starts from the spin-up's end state).
SETUPS = {"spin-up": (["--spring"], 61, False),
          "chill": (["--chill", "12", "--chill-days", "14"], 16, False),
          "May and June": ([], 61, True)}
FOLDER = {"spin-up": "spin-up", "chill": "chill", "May and June": "may-june"}
# The mangled name of kalmo::CountInnerSteps(int, int, double, int, double, double): the wrapper
# below defines the function from the model's own header, so a changed signature no longer
# matches this name and the wrapper stops the run instead of counting wrongly.
COUNTED = "_ZN5kalmo15CountInnerStepsEiididd"
COUNTER = r"""
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "soil/column_solver.h"

namespace {
using Counts = kalmo::InnerStepCounts (*)(int, int, double, int, double, double);
std::atomic<long long> calls{0}, heat{0}, water{0};
std::atomic<double> seconds{0.0};

Counts Original() {
  static const Counts original = [] {
    auto f = reinterpret_cast<Counts>(dlsym(RTLD_NEXT, "@COUNTED@"));
    if (!f) {
      std::fprintf(stderr, "heat step counter: no @COUNTED@ in the model's libraries\n");
      std::abort();
    }
    return f;
  }();
  return original;
}

struct Report {
  ~Report() {
    const char* base = std::getenv("KALMO_HEAT_STEP_COUNT");
    if (!base || calls.load() == 0) return;
    char path[4096];
    std::snprintf(path, sizeof path, "%s.%ld", base, static_cast<long>(getpid()));
    if (FILE* f = std::fopen(path, "w")) {
      std::fprintf(f, "%lld %lld %lld %.17g\n", calls.load(), heat.load(), water.load(), seconds.load());
      std::fclose(f);
    }
  }
} report;
}  // namespace

namespace kalmo {
InnerStepCounts CountInnerSteps(int method, int heatSteps, double stepMinutes, int substeps, double minStep,
                                double tau) {
  const InnerStepCounts c = Original()(method, heatSteps, stepMinutes, substeps, minStep, tau);
  calls.fetch_add(1, std::memory_order_relaxed);
  heat.fetch_add(c.heat, std::memory_order_relaxed);
  water.fetch_add(c.water, std::memory_order_relaxed);
  double s = seconds.load(std::memory_order_relaxed);
  while (!seconds.compare_exchange_weak(s, s + stepMinutes * 60.0 / substeps, std::memory_order_relaxed)) {
  }
  return c;
}
}  // namespace kalmo
"""


def build_counter(work):
    source = os.path.join(work, "heat_step_counter.cpp")
    library = os.path.join(work, "heat_step_counter.so")
    with open(source, "w") as f:
        f.write(COUNTER.replace("@COUNTED@", COUNTED))
    subprocess.run(["g++", "-std=c++20", "-O2", "-shared", "-fPIC", "-I", ROOT, source, "-o", library, "-ldl"],
                   check=True)
    return library


def run(kalmo, counter, folder, flags, days, step, spun_up_from=None, stacks=False):
    """Writes the set-up into `folder`, sets its shortest heat step (None: as shipped) and runs it
    with the counter preloaded; returns (shipped step, heat steps per column-hour, water steps per
    column-hour, wall seconds, CPU seconds)."""
    shutil.rmtree(folder, ignore_errors=True)
    extra = (["--spun-up-from", spun_up_from] if spun_up_from else []) + (["--heat-stacks"] if stacks else [])
    subprocess.run([sys.executable, os.path.join(ROOT, "examples", "make_example.py"), folder, "--days", str(days),
                    *flags, *extra], check=True, stdout=subprocess.DEVNULL)
    ctl = os.path.join(folder, "example.ctl")
    shipped = shipped_step(ctl)
    if step is not None:
        set_step(ctl, step)
    base = os.path.join(folder, "heat_steps")
    # Preloaded into the model only (-x), not into mpirun.
    wall, cpu = run_one_process(kalmo, folder, dict(os.environ, KALMO_HEAT_STEP_COUNT=base),
                                ("-x", f"LD_PRELOAD={counter}", "-x", "KALMO_HEAT_STEP_COUNT"))
    calls = heat = water = 0
    seconds = 0.0
    for path in glob.glob(base + ".*"):
        c, h, w, s = open(path).read().split()
        calls, heat, water, seconds = calls + int(c), heat + int(h), water + int(w), seconds + float(s)
    if calls == 0 or seconds <= 0:
        raise RuntimeError(f"no steps counted in {folder}: is {kalmo} linked against shared model libraries?")
    hours = seconds / 3600.0
    return shipped, heat / hours, water / hours, wall, cpu


def basin_snow(out):
    """The basin's mean solid snow (mm) hour by hour, from the hourly snow_solid grids."""
    means = []
    for path in dated_grids(out, "snow_solid"):
        grid, nodata = read_grid(path)
        cells = [v for row in grid for v in row if v != nodata]
        means.append(sum(cells) / len(cells))
    return means


def coarse(args, kalmo, counter, work):
    """The whole cold variant with the shipped floor and with --coarse: how far its snow and melt rate move."""
    flags, days = ["--chill", "12", "--chill-days", "14"], args.days or 61
    folders = {step: os.path.join(work, f"cold-{step or 'shipped'}") for step in (None, args.coarse)}
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        done = {step: pool.submit(run, kalmo, counter, folder, flags, days, step, None, True)
                for step, folder in folders.items()}
        results = {step: future.result() for step, future in done.items()}
    snow = {step: basin_snow(os.path.join(folder, "output")) for step, folder in folders.items()}
    if not snow[None] or len(snow[None]) != len(snow[args.coarse]):
        sys.exit(f"{work}: no hourly snow_solid grids, or not as many in both runs")
    peak = max(snow[None])
    apart = max(abs(a - b) for a, b in zip(snow[None], snow[args.coarse]))
    rates = {step: example_figures.melt_rate(os.path.join(folder, "output")) for step, folder in folders.items()}
    shipped = results[None][0]
    for step in (None, args.coarse):
        _, heat, _, wall, cpu = results[step]
        rate = "none" if rates[step] is None else f"{rates[step]:.2f}"
        print(f"cold variant, dTModShortestStep {step or shipped} s: {heat:.2f} heat steps per column and hour, "
              f"melt rate {rate} mm per °C and day, {wall:.0f} s wall, {cpu:.0f} s CPU")
    differences, worst, _, columns = compare(*(os.path.join(folders[step], "output") for step in (None, args.coarse)))
    for name, text in figures_of("cold variant", differences, worst, columns).items():
        print(f"{name}: {text}")
    print(f"cold variant: the basin's snow (peak {peak:.1f} mm) moves by up to {apart:.2f} mm "
          f"({100.0 * apart / peak:.1f} % of its peak) with {args.coarse} s", end="")
    if rates[None] and rates[args.coarse]:
        print(f", its melt rate by {100.0 * (rates[args.coarse] / rates[None] - 1):+.1f} %")
    else:
        print()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--kalmo", default=os.path.join(ROOT, "build-shared", "kalmo"))
    parser.add_argument("--work", default=os.path.join(ROOT, "examples", "run-heat-steps"))
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--floor", type=int, default=60)
    parser.add_argument("--coarse", type=int)
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--days", type=int)
    args = parser.parse_args()
    if not os.access(args.kalmo, os.X_OK):
        parser.error(f"no model binary {args.kalmo}: build one with shared libraries (see --help) or give --kalmo")
    kalmo = os.path.abspath(args.kalmo)
    os.makedirs(args.work, exist_ok=True)
    work = os.path.abspath(args.work)
    counter = build_counter(work)
    if args.coarse:
        coarse(args, kalmo, counter, work)
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
        return
    results = {}

    def folder(setup, step):
        return os.path.join(work, f"{FOLDER[setup]}-{step or 'shipped'}")

    def one(setup, step):
        flags, days, warm = SETUPS[setup]
        spun_up = os.path.join(folder("spin-up", None), "output") if warm else None
        results[(setup, step)] = run(kalmo, counter, folder(setup, step), flags, args.days or days, step, spun_up)
        shipped, heat, water, wall, cpu = results[(setup, step)]
        print(f"{setup}, dTModShortestStep {step or shipped} s: {heat:.2f} heat steps and {water:.2f} water steps "
              f"per column and hour, {wall:.0f} s wall, {cpu:.0f} s CPU", flush=True)

    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        # The spin-ups first: May and June start from the end state of the one with the shipped floor.
        first = [pool.submit(one, "spin-up", step) for step in (None, args.floor)]
        first[0].result()
        later = [pool.submit(one, setup, step) for setup in ("May and June", "chill") for step in (args.floor, None)]
        for future in first + later:
            future.result()
    print()
    for setup in SETUPS:
        shipped, heat, _, _, cpu = results[(setup, None)]
        _, heat_floor, _, _, cpu_floor = results[(setup, args.floor)]
        print(f"{setup}: {heat:.1f} heat steps per column and hour with {shipped} s against {heat_floor:.1f} with "
              f"{args.floor} s; CPU time {cpu:.0f} s against {cpu_floor:.0f} s ({100.0 * (1 - cpu / cpu_floor):.0f} % "
              f"less)")
    if not args.keep:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
