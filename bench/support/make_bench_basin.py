#!/usr/bin/env python3
"""Writes the example basin scaled up to SIZE x SIZE cells of 100 m for the whole-model benchmark.

The basin is the full set-up examples/make_example.py writes, with every sub-model the example
runs (meteorology with precipitation correction, radiation correction, evapotranspiration with a
second vegetation layer, interception with snow on the canopy, snow as layers on the soil, the
soil model with heat transfer, silting-up, surface routing, groundwater flow, irrigation,
discharge routing and data assimilation), and its logic stretched over the larger grid: the terrain, sub-basins,
land uses, soils and flow times follow from the grid size as in the example, and the weather
stations, the point output and the control points keep their places relative to the basin.
Every soil has LAYERS layers (its two horizons keep the example's proportions). The output is
that of the example's long runs (scripts/prepare_basin.py for more than a month): grids at every
month's end and at the end of the run, daily sums and means over the month instead, every table
(statistics, balances, points) hourly, and the log daily. No grid is written every step: the
benchmark times the model's work, not the writing of large text grids. By default the
run starts cold at 6 h on 2 May, just before the first rain event, and the data last six days.
Groundwater flow iterates to the example's tolerance (1e-5 m) unless --groundwater-tolerance
gives another one (e.g. 1e-4 m, or 1e-12 m for an iteration run out).

    make_bench_basin.py folder [--size 500] [--layers 10] [--days 6] [--start-day 2] [--start-hour 6]
                       [--groundwater-tolerance M]
"""
import argparse
import os
import re
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(ROOT, "examples"))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import basin_control  # noqa: E402
import make_example as example  # noqa: E402

# The example's own size, on which its coordinates are laid out.
BASE_COLS, BASE_ROWS = example.NCOLS, example.NROWS


def scale_x(x, size):
    return example.XLL + (x - example.XLL) * size / BASE_COLS


def scale_y(y, size):
    return example.YLL + (y - example.YLL) * size / BASE_ROWS


def split_layers(horizons, layers):
    """The example's two horizons (e.g. "6 6" of 12 layers) in the same proportion over `layers`."""
    upper, lower = (int(n) for n in horizons.split())
    first = max(1, min(layers - 1, round(upper * layers / (upper + lower))))
    return f"{first} {layers - first}"


def scaled_control(text, size, groundwater_tolerance=None):
    # The output of a long run.
    text = basin_control.rewrite_write_codes(text, basin_control.monthly_code)
    text = basin_control.in_section(text, "output_interval", r"^1 +log interval in hours.*$",
                                    "24     log interval in hours: one line per sub-model and day")
    out = []
    for line in text.split("\n"):
        if groundwater_tolerance is not None:
            if re.match(r"^\d+\s+maxiter", line):
                line = "100     maxiter"
            elif re.match(r"^\S+\s+maxerror_allowed", line):
                line = f"{groundwater_tolerance:g}  maxerror_allowed in m"
        point = re.match(r"^(\d+) (\d+)(\s+control point.*)$", line)
        if point:
            row = int(point.group(1)) * size // BASE_ROWS
            column = int(point.group(2)) * size // BASE_COLS
            line = f"{row} {column}{point.group(3)}"
        line = re.sub(r"Xcoords = ([\d., ]+);",
                      lambda m: "Xcoords = " + ", ".join(f"{scale_x(float(v), size):.0f}" for v in m.group(1).split(","))
                      + ";", line)
        line = re.sub(r"Ycoords = ([\d., ]+);",
                      lambda m: "Ycoords = " + ", ".join(f"{scale_y(float(v), size):.0f}" for v in m.group(1).split(","))
                      + ";", line)
        out.append(line)
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser(description="Writes the example basin scaled up for the benchmark.")
    parser.add_argument("target", help="folder to write into")
    parser.add_argument("--size", type=int, default=500, help="rows and columns of the grid")
    parser.add_argument("--layers", type=int, default=10, help="soil layers of every soil")
    parser.add_argument("--days", type=int, default=6, help="days of data from 1 May 2020")
    parser.add_argument("--start-day", type=int, default=2, help="first day of May simulated")
    parser.add_argument("--start-hour", type=int, default=6, help="hour (1 .. 24) of the first step")
    parser.add_argument("--groundwater-tolerance", type=float, default=None,
                        help="the groundwater iteration's tolerance in m (default: the example's)")
    args = parser.parse_args()
    if args.size < 10 or args.layers < 2:
        parser.error("--size must be at least 10 and --layers at least 2")
    example.NCOLS = example.NROWS = args.size
    example.STATIONS = [(name, scale_x(x, args.size), scale_y(y, args.size), z)
                        for name, x, y, z in example.STATIONS]
    example.SOILS = [(code, name, split_layers(horizons, args.layers), *rest)
                     for code, name, horizons, *rest in example.SOILS]
    example.main(args.target, args.days, start_day=args.start_day, start_hour=args.start_hour, full=True)
    control = os.path.join(args.target, "example.ctl")
    with open(control) as f:
        text = f.read()
    with open(control, "w") as f:
        f.write(scaled_control(text, args.size, args.groundwater_tolerance))
    # Equal shares of the cells for every process, without timing them at start.
    with open(os.path.join(args.target, "MpiSpeedFactor.dat"), "w") as f:
        f.write("1\n")


if __name__ == "__main__":
    main()
