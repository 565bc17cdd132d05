#!/usr/bin/env python3
"""Checks that a run of the example basin looks like a mountain basin, in numbers.

    example_plausibility.py <run folder> [--last-days N] [--irrigated CODES] [--not-irrigated CODES]

The run folder holds grids/ (the inputs) and output/ (the run's files). At the end of the run
  - no cell holds a pond deeper than 1 m (surface routing's storage, and the soil's ponding
    storage where it is written);
  - the head of the upper groundwater layer lies at most 1 m above the ground in 99 % of the
    cells, and no deeper layer's head more than 10 m above the ground (a confined layer may be
    artesian, not by hundreds of metres);
and through the run
  - the river of every sub-basin carries water in every hour of the last N days (the routed
    discharge of discharge.stat);
  - every sub-basin has base flow (soil_qb.stat), and the sub-basins of CODES irrigate
    (irr_surface.stat and irr_groundwater.stat together), those of the other list do not;
and the run's course as example_plausibility_more.py checks it (the gauge's fit printed, the reservoir,
interflow, the water table on the slopes, the soil's storage change, the exchange between
sub-basins, recessions; with --hourly the hourly grids of surface storage and snow, and the soil
and snow-layer temperatures where they are written every hour). --heat-only checks those
temperatures alone (with the standing water, warm packs and balances of scripts/check_run.py).
--glacier-snow-first requires the glacier's snow to melt before its firn.
Prints the figures it checked; exits with 1 when a check fails.
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import example_plausibility_more  # noqa: E402
from example_plausibility_more import read_grid, stat_columns as stat_table  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("run")
    parser.add_argument("--last-days", type=int, default=30)
    parser.add_argument("--irrigated", default="")
    parser.add_argument("--not-irrigated", default="")
    parser.add_argument("--hourly", action="store_true",
                        help="follow the hourly grids of surface storage, snow and the glacier's snow too")
    parser.add_argument("--slides", action="store_true", help="snow slides are on: snow may grow without precipitation")
    parser.add_argument("--glacier-snow-first", action="store_true",
                        help="the glacier's snow melts before its firn: over the run each sub-basin's glacier snow "
                             "melt is at least its firn melt (a glacier warm from its spring spin-up)")
    parser.add_argument("--heat-only", action="store_true",
                        help="only the soil and snow-layer temperatures hour by hour (a variant whose weather is "
                             "not the example's)")
    parser.add_argument("--print-only", default="",
                        help="checks printed but not failed on this run (snow-loss, top-soil, warm-packs, "
                             "balance-closing): where they do not hold yet")
    args = parser.parse_args()
    print_only = tuple(v for v in args.print_only.split(",") if v)
    grids, out = os.path.join(args.run, "grids"), os.path.join(args.run, "output")
    failures = []
    if args.heat_only:
        example_plausibility_more.heat_checks(out, failures, required=True, print_only=print_only)
        example_plausibility_more.snow_layer_checks(out, failures)
        example_plausibility_more.any_run_checks(out, failures, print_only)
        for failure in failures:
            print("IMPLAUSIBLE: " + failure)
        sys.exit(1 if failures else 0)

    dem, nodata = read_grid(os.path.join(grids, "dem.asc"))
    ground = [(r, c, z) for r, row in enumerate(dem) for c, z in enumerate(row) if z != nodata]

    for name, unit in (("surface_storage.asc", "surface water"), ("soil_pond.asc", "ponding storage")):
        path = os.path.join(out, name)
        if not os.path.exists(path):
            continue
        grid, nd = read_grid(path)
        deepest = max((v for row in grid for v in row if v != nd), default=0.0)
        print(f"deepest {unit} at the end: {deepest:.1f} mm")
        if deepest > 1000.0:
            failures.append(f"{name}: a pond {deepest:.0f} mm deep")

    layer = 1
    while os.path.exists(os.path.join(out, f"gw_head_{layer}.asc")):
        heads, nd = read_grid(os.path.join(out, f"gw_head_{layer}.asc"))
        above = sorted(heads[r][c] - z for r, c, z in ground if heads[r][c] != nd)
        high = above[-1] if above else 0.0
        share = sum(1 for a in above if a > 1.0) / max(1, len(above))
        print(f"groundwater layer {layer}: head above the ground at most {high:.2f} m, "
              f"median {above[len(above) // 2]:.2f} m, more than 1 m above in {100 * share:.1f} % of the cells")
        if layer == 1 and share > 0.01:
            failures.append(f"layer 1: head more than 1 m above the ground in {100 * share:.1f} % of the cells")
        if layer > 1 and high > 10.0:
            failures.append(f"layer {layer}: head {high:.1f} m above the ground")
        layer += 1
    if layer == 1:
        failures.append("no gw_head_<layer>.asc in the output")

    codes, rows = stat_table(os.path.join(out, "discharge.stat"))
    last = rows[-24 * args.last_days:]
    for k, code in enumerate(codes):
        driest = min(values[k] for _, values in last)
        print(f"sub-basin {code}: driest hour of the last {len(last)} hours {driest:.4f} m3/s")
        if not driest > 0.0:
            failures.append(f"the river of sub-basin {code} runs dry in the last {args.last_days} days")

    example_plausibility_more.require_in_every_subbasin(os.path.join(out, "soil_qb.stat"), "base flow", failures)

    irrigated = {int(v) for v in args.irrigated.split(",") if v}
    dry = {int(v) for v in args.not_irrigated.split(",") if v}
    if irrigated or dry:
        totals = {}
        for name in ("irr_surface.stat", "irr_groundwater.stat"):
            path = os.path.join(out, name)
            if os.path.exists(path):
                codes, rows = stat_table(path)
                for k, code in enumerate(codes):
                    part = sum(values[k] for _, values in rows)
                    totals[code] = totals.get(code, 0.0) + part
                    print(f"sub-basin {code}: {part:.2f} mm irrigated ({name})")
        for code in irrigated:
            if not totals.get(code, 0.0) > 0.0:
                failures.append(f"sub-basin {code} does not irrigate")
        for code in dry:
            if totals.get(code, 0.0) != 0.0:
                failures.append(f"sub-basin {code} irrigates")

    example_plausibility_more.run_checks(args.run, failures, args.hourly, args.slides, print_only)
    if args.glacier_snow_first:
        example_plausibility_more.glacier_snow_first(out, failures)

    for failure in failures:
        print("IMPLAUSIBLE: " + failure)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
