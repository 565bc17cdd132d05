#!/usr/bin/env python3
"""The figures the README quotes from the example, computed from the runs' own files.

    example_figures.py [--spin-up DIR] [--example DIR] [--natural DIR] [--glacier DIR]
                       [--write README.md | --check README.md]

Each DIR is a run folder (with its output/) as scripts/run-example.sh leaves them: by default
examples/run-spinup, examples/run, examples/run-natural and examples/run-glacier. Without
--write or --check it prints the README's block of figures; --write puts that block into the
README between its markers (after a physics change: run scripts/run-example.sh, then this with
--write); --check compares the README's block with the runs and exits with 1 when a figure
differs. Figures of a run not given are left out of --check and printed as "?".
"""
import argparse
import datetime
import os
import re
import sys
import textwrap

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "app"))
import example_fit  # noqa: E402  the fit run-example.sh prints
from example_plausibility_more import dated_grids, glacier_melt, read_grid, stat_columns, water_balance  # noqa: E402

BEGIN = "<!-- example figures: written by scripts/example_figures.py --write README.md -->"
END = "<!-- end of the example figures -->"


def fit_rows(run):
    """The fit as example_fit.py prints it: period -> (hours, NSE, KGE, r, alpha, beta, volume, NSE log),
    and the peaks of May (simulated, gauge) in m3/s."""
    simulated = example_fit.outlet_series(os.path.join(run, "output", "discharge.stat"))
    observed = example_fit.gauge_series(os.path.join(run, "observed_discharge.txt"))
    dates = sorted(d for d in simulated if d in observed)
    periods = {"whole": dates, "May": [d for d in dates if d[1] == 5], "June": [d for d in dates if d[1] == 6]}
    rows = {}
    for name, chosen in periods.items():
        if len(chosen) > 2:
            rows[name] = (len(chosen),) + example_fit.measures([(simulated[d], observed[d]) for d in chosen])
    may = periods["May"]
    peaks = (max(simulated[d] for d in may), max(observed[d] for d in may)) if may else None
    return rows, peaks


def stat_sums(path):
    codes, rows = stat_columns(path)
    return {code: sum(values[k] for _, values in rows) for k, code in enumerate(codes)}


def stat_value(path, date, code=1):
    codes, rows = stat_columns(path)
    for d, values in rows:
        if d == date:
            return values[codes.index(code)]
    return None


def grid_cells(path):
    grid, nodata = read_grid(path)
    return [v for row in grid for v in row if v != nodata]


def melt_rate(out):
    """The snow's melt per degree-day (mm per °C and day): the solid snow lost in the hours above
    0 °C over the degree-days of those hours, in the cells holding more than 1 mm at the hour's
    start; from the hourly snow_solid and temperature grids (None without them)."""
    snow, temperature = dated_grids(out, "snow_solid"), dated_grids(out, "temperature")
    if not snow or len(temperature) < len(snow):
        return None
    lost, degree_days = 0.0, 0.0
    previous = None
    for t, path in enumerate(snow):
        grid, nodata = read_grid(path)
        if previous is not None:
            air, tnd = read_grid(temperature[t])
            for r, row in enumerate(grid):
                for c, now in enumerate(row):
                    before, a = previous[r][c], air[r][c]
                    if now == nodata or before == nodata or a == tnd or before <= 1.0 or a <= 0.0:
                        continue
                    lost += max(0.0, before - now)
                    degree_days += a / 24.0
        previous = grid
    return lost / degree_days if degree_days > 0 else None


def figures(spin_up, example, natural, glacier):
    """name -> text as the README quotes it; None where the run is missing."""
    f = {}
    if natural and os.path.exists(os.path.join(natural, "output", "discharge.stat")):
        rows, peaks = fit_rows(natural)
        for name, (hours, nse, kge, r, alpha, beta, volume, log_nse) in rows.items():
            f[f"{name} NSE"] = f"{nse:.3f}"
            f[f"{name} KGE"] = f"{kge:.3f}"
            f[f"{name} r"] = f"{r:.2f}"
            f[f"{name} alpha"] = f"{alpha:.2f}"
            f[f"{name} beta"] = f"{beta:.2f}"
            f[f"{name} volume"] = f"{volume:+.1f}%"
            f[f"{name} NSE log"] = f"{log_nse:.3f}"
        if peaks:
            f["May peak"], f["May gauge peak"] = f"{peaks[0]:.2f}", f"{peaks[1]:.2f}"
        q = stat_value(os.path.join(natural, "output", "discharge.stat"), (2020, 6, 11, 14))
        if q is not None:
            f["11 June natural"] = f"{q:.3f}"
    if example and os.path.exists(os.path.join(example, "output", "discharge.stat")):
        out = os.path.join(example, "output")
        q = stat_value(os.path.join(out, "discharge.stat"), (2020, 6, 11, 14))
        if q is not None:
            f["11 June outlet"] = f"{q:.4f}"
        rate = melt_rate(out)
        if rate is not None:
            f["example melt rate"] = f"{rate:.1f}"
        interflow = stat_sums(os.path.join(out, "soil_qi.stat"))
        f["interflow"] = " / ".join(f"{interflow[c]:.0f}" for c in sorted(interflow))
        balance = water_balance(os.path.join(out, "water_balance.txt")).get("basin")
        if balance:
            f["soil gives"] = f"{-balance['d_soil_mm']:.1f}"
            f["precipitation"] = f"{balance['precipitation_mm']:.0f}"
    if spin_up and os.path.exists(os.path.join(spin_up, "output", "snow_solid.asc")):
        out = os.path.join(spin_up, "output")
        balance = water_balance(os.path.join(out, "water_balance.txt")).get("basin")
        if balance:
            f["spring precipitation"] = f"{balance['precipitation_mm']:.0f}"
            f["spring soil"] = f"{balance['d_soil_mm']:+.1f}"
        rate = melt_rate(out)
        if rate is not None:
            f["spring melt rate"] = f"{rate:.1f}"
        snow = grid_cells(os.path.join(out, "snow_solid.asc"))
        f["snow left mean"] = f"{sum(snow) / len(snow):.2f}"
        f["snow left most"] = f"{max(snow):.0f}"
        f["snow left cells"] = f"{sum(1 for v in snow if v >= 1.0)}"
    if glacier and os.path.exists(os.path.join(glacier, "output", "glacier_firn.stat")):
        melt = glacier_melt(os.path.join(glacier, "output"))
        code = max(melt, key=lambda c: sum(melt[c]))
        f["glacier sub-basin"] = f"{code}"
        f["glacier snow melt"] = f"{melt[code][0]:.1f}"
        f["glacier firn melt"] = f"{melt[code][1]:.1f}"
    return f


TEMPLATE = """Figures of `scripts/run-example.sh` (the same at any process count), written into this
block by `scripts/example_figures.py --write README.md` and compared with the suite's own runs
of the spin-up and the example: the natural flow, warm from the spring, reaches over the two
months a Nash-Sutcliffe efficiency (NSE) of {whole NSE}, a Kling-Gupta efficiency (KGE) of
{whole KGE} (correlation {whole r}, variability ratio {whole alpha}, bias ratio {whole beta}), a
volume of {whole volume} against the record's and an NSE of the logarithms of {whole NSE log}; in
May alone NSE {May NSE}, KGE {May KGE} and a volume of {May volume} (a peak of {May peak} m³/s
against the record's {May gauge peak} m³/s), in June NSE {June NSE}, KGE {June KGE} and {June volume}.
In the example's own run the irrigation takes nearly all of the outlet's water on dry June
afternoons: 11 June, 14 h, {11 June outlet} m³/s at the outlet against {11 June natural} m³/s of
natural flow. Over the two months interflow is {interflow} mm in sub-basins 1 / 2 / 3, and the
soil gives {soil gives} mm of the {precipitation} mm of precipitation; the snow melts at
{example melt rate} mm per °C and day. The spring spin-up gets
{spring precipitation} mm of precipitation in the basin's mean, its soil's storage changes by
{spring soil} mm, its snow melts at {spring melt rate} mm per °C and day (the snow lost in the
hours above 0 °C over their degree-days, in the cells holding more than 1 mm), and it leaves
{snow left mean} mm of snow on 1 May in the basin's mean, at most {snow left most} mm, in
{snow left cells} cells with 1 mm or more. The glacier variant, warm from its own spin-up, melts
{glacier snow melt} mm of snow and {glacier firn melt} mm of firn on its glacier over May and June
(sub-basin {glacier sub-basin}, in mm of the sub-basin)."""


class Quoted(dict):
    def __missing__(self, key):
        return "?"


def block(values, template=TEMPLATE):
    return textwrap.fill(" ".join(template.split()).format_map(Quoted(values)), width=98,
                         break_on_hyphens=False)


def write_block(path, begin, end, text):
    """Puts `text` into the README at `path` between the marker lines `begin` and `end`."""
    head, _, tail = split_readme(path, begin, end)
    with open(path, "w", encoding="utf-8") as f:
        f.write(head + begin + "\n" + text + "\n" + end + tail)


def check_block(path, begin, end, template, values):
    """Compares the figures quoted between `begin` and `end` in the README at `path` with
    `values` (name -> text), prints each that differs and returns 1 when one does, else 0.
    Figures missing from `values` (a run not given) are not compared."""
    _, quoted, _ = split_readme(path, begin, end)
    # Each figure the runs give must stand in the README where the template puts it.
    quoted_values = read_block(quoted, template)
    if quoted_values is None:
        sys.exit(f"{path}: the block between '{begin}' and '{end}' does not follow the template of {sys.argv[0]}")
    compared = {name: value for name, value in values.items() if name in quoted_values}
    differ = [f"{name}: README {quoted_values[name]}, the runs {value}"
              for name, value in compared.items() if quoted_values[name] != value]
    print(f"{len(compared)} figures from the runs compared with {path}")
    for line in differ:
        print("DIFFERS: " + line)
    return 1 if differ else 0


def split_readme(path, begin, end):
    """(text before the block, the block, text after it) of the README at `path`."""
    readme = open(path, encoding="utf-8").read()
    if begin not in readme or end not in readme:
        sys.exit(f"{path}: no block of figures (its marker '{begin}' or '{end}' is missing)")
    head, rest = readme.split(begin, 1)
    quoted, tail = rest.split(end, 1)
    return head, quoted, tail


def main():
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples")
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--spin-up", default=os.path.join(here, "run-spinup"))
    parser.add_argument("--example", default=os.path.join(here, "run"))
    parser.add_argument("--natural", default=os.path.join(here, "run-natural"))
    parser.add_argument("--glacier", default=os.path.join(here, "run-glacier"))
    parser.add_argument("--write", metavar="README")
    parser.add_argument("--check", metavar="README")
    args = parser.parse_args()
    values = figures(args.spin_up, args.example, args.natural, args.glacier)
    text = block(values)
    if not args.write and not args.check:
        print(text)
        return
    if args.write:
        write_block(args.write, BEGIN, END, text)
        return
    sys.exit(check_block(args.check, BEGIN, END, TEMPLATE, values))


def read_block(text, template=TEMPLATE):
    """The figures quoted in a block written from the template: name -> text, or None when the
    block does not follow the template. Any run of spaces and line breaks counts as one space."""
    words = " ".join(template.split())
    names = re.findall(r"{([^}]*)}", words)
    literals = re.split(r"{[^}]*}", words)
    pattern = "".join(re.escape(literal) + ("(.+?)" if k < len(names) else "") for k, literal in enumerate(literals))
    pattern = pattern.replace(r"\ ", r"\s+")
    match = re.fullmatch(r"\s*" + pattern + r"\s*", text, re.S)
    if not match:
        return None
    return {name: " ".join(value.split()) for name, value in zip(names, match.groups())}


if __name__ == "__main__":
    main()
