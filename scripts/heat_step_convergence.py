#!/usr/bin/env python3
"""How far the example's heat steps are from converged: the shipped `dTModShortestStep` against 30 s.

    heat_step_convergence.py [--kalmo PATH] [--work DIR] [--jobs N] [--keep | --no-run]
                             [--days N] [--write README.md | --check README.md]

Runs the spring spin-up (--spring, 61 days) and the first 16 days of the 14-day chill set-up
(--chill 12 --chill-days 14) of examples/make_example.py, each twice: with the heat steps'
floor `dTModShortestStep` as the generator writes it and with 30 s. Every run writes its soil
temperatures every hour (--heat-stacks) and runs on one process with one thread, N runs at a
time (--jobs, 2 by default), with the Release binary scripts/run-example.sh builds (build/kalmo)
or --kalmo. From the hourly stacks and grids of every cell and hour it prints, per set-up, the
99.9th percentile and the worst of the difference between the two runs of the top soil layer,
of the layer at 0.3 - 0.4 m and of the cell's solid snow, with the worst cell-hour; then how
the cell-hours where the top layer differs by more than 1 K lie (under snow, at a pack's
melt-out, in rain, on frozen ground, on bare soil after a recent melt-out); and each run's wall
and CPU time.

--write puts the figures into the README's block between its markers, --check compares them
with it and exits with 1 when one differs. --keep keeps the runs in --work
(examples/run-convergence by default), --no-run takes the figures from runs kept there; --days
shortens both set-ups for a trial (not with --write or --check).
"""
import argparse
import concurrent.futures
import datetime
import os
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..")
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "app"))
import example_figures  # noqa: E402  the README's block of figures: written and checked alike
from example_plausibility_more import dated_grids, dated_key, read_grid  # noqa: E402

BEGIN = "<!-- heat step convergence: written by scripts/heat_step_convergence.py --write README.md -->"
END = "<!-- end of the heat step convergence -->"
SHORT_STEP = 30
# The set-ups: name -> (generator flags, days).
SETUPS = {"spin-up": (["--spring"], 61), "chill": (["--chill", "12", "--chill-days", "14"], 16)}
# The soil layers are 0.1 m thick: level 1 is the top layer, level 4 the layer at 0.3 - 0.4 m.
LEVELS = {"layer 1": 1, "layer 4": 4}
PERCENTILE = 99.9
STEP_KEY = "dTModShortestStep"
# Hours before a cell-hour in which a pack's melt-out counts as recent.
RECENT = 48

TEMPLATE = """Against runs with `dTModShortestStep` 30 s instead of the shipped {step} s, measured on
every cell and hour (hourly stacks of `--heat-stacks`, one process) by `scripts/heat_step_convergence.py`,
which writes this block with `--write README.md` and compares it with `--check README.md`: over the
spring spin-up (`--spring`, 61 days) the top soil layer differs by {spin-up layer 1} K at the 99.9th
percentile and {spin-up layer 1 worst} K in the worst cell-hour ({spin-up layer 1 where}), the layer at
0.3 - 0.4 m by {spin-up layer 4} K and {spin-up layer 4 worst} K ({spin-up layer 4 where}), and a cell's
solid snow by {spin-up snow} mm and {spin-up snow worst} mm ({spin-up snow where}); over the first 16
days of the 14-day chill set-up (`--chill 12 --chill-days 14`) the top soil layer by {chill layer 1} K
and {chill layer 1 worst} K ({chill layer 1 where}), the layer at 0.3 - 0.4 m by {chill layer 4} K and
{chill layer 4 worst} K ({chill layer 4 where}), and a cell's solid snow by {chill snow} mm and
{chill snow worst} mm ({chill snow where})."""


def shipped_step(ctl):
    """The control file's `dTModShortestStep` in seconds."""
    for line in open(ctl):
        words = line.split()
        if len(words) >= 2 and words[1] == STEP_KEY:
            return int(float(words[0]))
    sys.exit(f"{ctl}: no {STEP_KEY} line")


def set_step(ctl, seconds):
    with open(ctl) as f:
        text = f.read()
    text, count = re.subn(rf"(?m)^\S+(\s+){STEP_KEY}\b", lambda m: f"{seconds}{m.group(1)}{STEP_KEY}", text)
    if count != 1:
        sys.exit(f"{ctl}: {count} {STEP_KEY} lines, expected one")
    with open(ctl, "w") as f:
        f.write(text)


def run(kalmo, folder, flags, days, step):
    """Writes the set-up into `folder`, sets its shortest heat step (None: as shipped) and runs it
    on one process with one thread; returns (shipped step, wall seconds, CPU seconds)."""
    shutil.rmtree(folder, ignore_errors=True)
    subprocess.run([sys.executable, os.path.join(ROOT, "examples", "make_example.py"), folder, "--days", str(days),
                    "--heat-stacks", *flags], check=True, stdout=subprocess.DEVNULL)
    ctl = os.path.join(folder, "example.ctl")
    shipped = shipped_step(ctl)
    if step is not None:
        set_step(ctl, step)
    wall, cpu = run_one_process(kalmo, folder)
    return shipped, wall, cpu


def run_one_process(kalmo, folder, env=None, mpirun_options=()):
    """Runs example.ctl in FOLDER on one process with one thread; returns its wall and CPU seconds."""
    env = dict(env or os.environ, OMP_NUM_THREADS="1", OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")
    start = time.monotonic()
    with open(os.path.join(folder, "run.log"), "w") as log:
        process = subprocess.Popen(["mpirun", "--oversubscribe", "-np", "1", *mpirun_options, kalmo, "example.ctl",
                                    "-diagfile:output/kalmo.xml"], cwd=folder, env=env, stdout=log,
                                   stderr=subprocess.STDOUT)
        # wait4 gives the CPU time of mpirun and of the model it waited for.
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
    wall = time.monotonic() - start
    if process.returncode != 0:
        raise RuntimeError(f"kalmo ended with {process.returncode} in {folder} (see its run.log)")
    return wall, usage.ru_utime + usage.ru_stime


def stack_levels(path, levels):
    """(the values of the given levels of a text stack, one list per level, cell by cell; its nodata
    value; its columns). Twelve header lines, then each cell's numlevels + 1 values, one a line."""
    with open(path) as f:
        lines = f.read().split()[24:]
    with open(path) as f:
        header = [f.readline().split() for _ in range(12)]
    depth = int(float(header[11][1])) + 1
    return [[float(v) for v in lines[level::depth]] for level in levels], float(header[5][1]), int(float(header[0][1]))


def hour_text(key):
    """'20200315.014' -> '15 March 14 h'."""
    day = datetime.datetime.strptime(key[:8], "%Y%m%d")
    return f"{day.day} {day.strftime('%B')} {int(key[9:])} h"


def percentile(ordered, share):
    """The share-th percentile of sorted values, interpolated between ranks."""
    if not ordered:
        return 0.0
    position = (len(ordered) - 1) * share / 100.0
    low = int(position)
    high = min(low + 1, len(ordered) - 1)
    return ordered[low] + (ordered[high] - ordered[low]) * (position - low)


def compare(shipped_out, short_out):
    """Per quantity (layer 1, layer 4, snow): (sorted differences, worst as (difference, key, cell, shipped value,
    short value)), and the cell-hours with the top layer more than 1 K apart with what lay around them."""
    soil = {dated_key(p): p for p in dated_grids(shipped_out, "soil")}
    soil_short = {dated_key(p): p for p in dated_grids(short_out, "soil")}
    snow = {dated_key(p): p for p in dated_grids(shipped_out, "snow_solid")}
    snow_short = {dated_key(p): p for p in dated_grids(short_out, "snow_solid")}
    rain = {dated_key(p): p for p in dated_grids(shipped_out, "precipitation")}
    keys = sorted(set(soil) & set(soil_short))
    if not keys or set(snow) != set(snow_short):
        sys.exit(f"{shipped_out} and {short_out}: no hourly stacks in common, or different hours of snow")
    differences = {name: [] for name in list(LEVELS) + ["snow"]}
    worst = {name: (0.0, "", 0, 0.0, 0.0) for name in differences}
    # (difference, key, cell, layer 1 shipped/short, snow before/after shipped and short, rain, hours since the
    # cell's pack last melted out in the shipped and the short run, None if it has not)
    apart = []
    previous = None
    melted = None  # per cell: the index of the hour in which its pack last melted out, shipped and short
    for index, key in enumerate(keys):
        (a1, a4), nodata, columns = stack_levels(soil[key], list(LEVELS.values()))
        (b1, b4), _, _ = stack_levels(soil_short[key], list(LEVELS.values()))
        s, snd = read_grid(snow[key]) if key in snow else (None, None)
        t, _ = read_grid(snow_short[key]) if key in snow_short else (None, None)
        p, pnd = read_grid(rain[key]) if key in rain else (None, None)
        s = [v for row in s for v in row] if s else None
        t = [v for row in t for v in row] if t else None
        p = [v for row in p for v in row] if p else None
        for name, (a, b) in (("layer 1", (a1, b1)), ("layer 4", (a4, b4)), ("snow", (s, t))):
            if a is None or b is None:
                continue
            into = differences[name]
            w = worst[name]
            missing = snd if name == "snow" else nodata
            for cell, (x, y) in enumerate(zip(a, b)):
                if x == missing or y == missing:
                    continue
                d = abs(x - y)
                into.append(d)
                if d > w[0]:
                    w = (d, key, cell, x, y)
            worst[name] = w
        if s and t:
            if melted is None:
                melted = [[None, None] for _ in s]
            if previous:
                for cell, (before, now) in enumerate(zip(previous, zip(s, t))):
                    for run in (0, 1):
                        if before[run] > 0.0 and now[run] <= 0.0:
                            melted[cell][run] = index
            for cell, (x, y) in enumerate(zip(a1, b1)):
                if x != nodata and y != nodata and abs(x - y) > 1.0:
                    before = previous[cell] if previous else (s[cell], t[cell])
                    since = tuple(None if m is None else index - m for m in melted[cell])
                    apart.append((abs(x - y), key, cell, x, y, before, (s[cell], t[cell]),
                                  p[cell] if p and p[cell] != pnd else 0.0, since))
            previous = list(zip(s, t))
    for into in differences.values():
        into.sort()
    return differences, worst, apart, columns


def figures_of(name, differences, worst, columns):
    """The README's figures of one set-up: name -> text."""
    f = {}
    for quantity, unit, digits in (("layer 1", "°C", 2), ("layer 4", "°C", 2), ("snow", "mm", 1)):
        ordered = differences[quantity]
        d, key, cell, x, y = worst[quantity]
        f[f"{name} {quantity}"] = f"{percentile(ordered, PERCENTILE):.{digits}f}"
        f[f"{name} {quantity} worst"] = f"{d:.{digits}f}"
        f[f"{name} {quantity} where"] = (f"{hour_text(key)}, row {cell // columns}, column {cell % columns}: "
                                         f"{x:.{digits}f} against {y:.{digits}f} {unit}") if key else "none"
    return f


def explain(name, apart, columns):
    """Prints where the cell-hours with the top layer more than 1 K apart lie."""
    print(f"{name}: {len(apart)} cell-hours with the top soil layer more than 1 K apart")
    if not apart:
        return
    groups = {"with snow at the hour's start or end in either run": 0,
              "in which a pack melted out in one run and not in the other": 0,
              "in which a pack melted out in either run": 0,
              "with 0.1 mm of precipitation or more": 0,
              "of these on a frozen top layer (below 0 °C in either run)": 0,
              "without snow in either run at the hour's start and end": 0,
              f"of these where a pack melted out in the {RECENT} hours before in either run": 0,
              "of these where it melted out at different hours in the two runs": 0}
    labels = list(groups)
    for d, key, cell, x, y, before, after, rain, since in apart:
        snow = max(before + after) > 0.0
        out = [b > 0.0 and a <= 0.0 for b, a in zip(before, after)]
        groups[labels[0]] += snow
        groups[labels[1]] += out[0] != out[1]
        groups[labels[2]] += any(out)
        groups[labels[3]] += rain >= 0.1
        groups[labels[4]] += rain >= 0.1 and min(x, y) < 0.0
        groups[labels[5]] += not snow
        recent = not snow and any(h is not None and h <= RECENT for h in since)
        groups[labels[6]] += recent
        groups[labels[7]] += recent and since[0] != since[1]
    for label, count in groups.items():
        print(f"  {count:7d} ({100.0 * count / len(apart):5.1f} %) {label}")

    def hours(h):
        return "never" if h is None else f"{h} h before"

    for title, chosen in (("the largest", apart),
                          ("the largest without snow", [a for a in apart if max(a[5] + a[6]) <= 0.0])):
        print(f"  {title}:")
        for d, key, cell, x, y, before, after, rain, since in sorted(chosen, reverse=True)[:8]:
            print(f"    {hour_text(key)}, row {cell // columns}, column {cell % columns}: layer 1 {x:.2f} against "
                  f"{y:.2f} °C; solid snow {before[0]:.1f} -> {after[0]:.1f} against {before[1]:.1f} -> "
                  f"{after[1]:.1f} mm; precipitation {rain:.1f} mm; last melt-out {hours(since[0])} against "
                  f"{hours(since[1])}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--kalmo", default=os.path.join(ROOT, "build", "kalmo"))
    parser.add_argument("--work", default=os.path.join(ROOT, "examples", "run-convergence"))
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--no-run", action="store_true")
    parser.add_argument("--days", type=int)
    parser.add_argument("--write", metavar="README")
    parser.add_argument("--check", metavar="README")
    args = parser.parse_args()
    if args.days and (args.write or args.check):
        parser.error("--days makes a trial: its figures are not the README's")
    if not args.no_run and not os.access(args.kalmo, os.X_OK):
        parser.error(f"no model binary {args.kalmo}: build it (scripts/run-example.sh does) or give --kalmo")
    kalmo = os.path.abspath(args.kalmo)
    # The longest runs first, so that the two slots end close together.
    runs = [(setup, step) for setup in SETUPS for step in (SHORT_STEP, None)]
    folders = {(setup, step): os.path.join(args.work, f"{setup}-{step or 'shipped'}") for setup, step in runs}
    values, step_shipped = {}, set()

    def analyse(setup):
        shipped_out, short_out = (os.path.join(folders[(setup, s)], "output") for s in (None, SHORT_STEP))
        differences, worst, apart, columns = compare(shipped_out, short_out)
        values.update(figures_of(setup, differences, worst, columns))
        explain(setup, apart, columns)
        if not args.keep and not args.no_run:
            for s in (None, SHORT_STEP):
                shutil.rmtree(folders[(setup, s)], ignore_errors=True)

    if args.no_run:
        for setup in SETUPS:
            step_shipped.add(shipped_step(os.path.join(folders[(setup, None)], "example.ctl")))
            analyse(setup)
    else:
        os.makedirs(args.work, exist_ok=True)
        done = {setup: 0 for setup in SETUPS}
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
            started = {pool.submit(run, kalmo, folders[(setup, step)], SETUPS[setup][0],
                                   args.days or SETUPS[setup][1], step): (setup, step)
                       for setup, step in runs}
            for future in concurrent.futures.as_completed(started):
                setup, step = started[future]
                shipped, wall, cpu = future.result()
                step_shipped.add(shipped)
                print(f"{setup}, dTModShortestStep {step or shipped} s: {wall:.0f} s wall, {cpu:.0f} s CPU",
                      flush=True)
                done[setup] += 1
                if done[setup] == 2:
                    analyse(setup)
        if not args.keep:
            try:
                os.rmdir(args.work)
            except OSError:
                pass  # not empty: kept runs of an earlier call
    if len(step_shipped) != 1:
        sys.exit(f"the set-ups ship different shortest heat steps: {sorted(step_shipped)}")
    values["step"] = str(step_shipped.pop())
    text = example_figures.block(values, TEMPLATE)
    print(text)
    if args.write:
        example_figures.write_block(args.write, BEGIN, END, text)
    elif args.check:
        sys.exit(example_figures.check_block(args.check, BEGIN, END, TEMPLATE, values))


if __name__ == "__main__":
    main()
