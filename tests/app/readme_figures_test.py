#!/usr/bin/env python3
"""The README's blocks of figures and the scripts that write and check them, on small fixtures
(no model run):
  - scripts/example_figures.py writes the spin-up's figures from a hand-made run folder as
    computed by hand, --check passes on what --write wrote and fails, naming the figure with both
    values, on a README with one figure changed; a figure of a run not given is not compared;
    a README without markers or with the block's words changed fails with a message;
  - scripts/heat_step_convergence.py compares two hand-made runs' hourly stacks and snow grids:
    the top layer's and the 0.3 - 0.4 m layer's differences, their 99.9th percentile and the
    worst cell-hour, outside cells left out; of a cell-hour far apart, the hours since its pack
    last melted out in each run;
  - both blocks of the project's README.md follow their scripts' templates.

    readme_figures_test.py <scratch folder>
"""
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
SCRIPTS = os.path.join(ROOT, "scripts")
sys.path.insert(0, SCRIPTS)
import example_figures  # noqa: E402
import heat_step_convergence  # noqa: E402

ND = -9999.0
failures = []


def expect(condition, what):
    if not condition:
        failures.append(what)


def write_grid(path, rows):
    with open(path, "w") as f:
        f.write(f"ncols {len(rows[0])}\nnrows {len(rows)}\nxllcorner 0\nyllcorner 0\ncellsize 100\n"
                f"nodata_value {ND:g}\n")
        for row in rows:
            f.write(" ".join(f"{v:g}" for v in row) + "\n")


def write_stack(path, columns, cells):
    """A text stack: `cells` holds each cell's levels 0 .. numlevels, row by row."""
    header = [("stack_ncols", columns), ("nrows", len(cells) // columns), ("xll", 0), ("yll", 0), ("cs", 100),
              ("nodata", ND), ("cnt", 0), ("min", 0), ("max", 0), ("sum", 0), ("average", 0),
              ("numlevels", len(cells[0]) - 1)]
    with open(path, "w") as f:
        f.write("".join(f"{k}\t{v:f}\n" for k, v in header))
        f.write("".join(f"{v:f}\n" for cell in cells for v in cell))


def spin_up_run(folder):
    """A spin-up's output of one row of three cells (the last outside) over two hours."""
    out = os.path.join(folder, "output")
    os.makedirs(out)
    with open(os.path.join(out, "water_balance.txt"), "w") as f:
        f.write("# the basin's water balance (mm)\nsub-basin\tprecipitation_mm\td_soil_mm\n"
                "1\t300.0\t20.0\nbasin\t329.4\t28.25\n")
    # Hour 1 to 2: cell 0 loses 3.1 mm at 6 °C (0.25 degree-days), cell 1 holds under 1 mm at
    # the start and counts not; the end: 4.4 and 0.2 mm.
    write_grid(os.path.join(out, "snow_solid_20200301.001"), [[7.5, 0.5, ND]])
    write_grid(os.path.join(out, "snow_solid_20200301.002"), [[4.4, 0.2, ND]])
    write_grid(os.path.join(out, "temperature_20200301.001"), [[2.0, 2.0, ND]])
    write_grid(os.path.join(out, "temperature_20200301.002"), [[6.0, 6.0, ND]])
    write_grid(os.path.join(out, "snow_solid.asc"), [[4.4, 0.2, ND]])


def example_figures_cases(scratch):
    run = os.path.join(scratch, "spinup")
    spin_up_run(run)
    readme = os.path.join(scratch, "README.md")
    with open(readme, "w") as f:
        f.write(f"# Title\n\n{example_figures.BEGIN}\nold\n{example_figures.END}\n\nAfter.\n")
    script = [sys.executable, os.path.join(SCRIPTS, "example_figures.py"), "--spin-up", run, "--example=",
              "--natural=", "--glacier="]
    subprocess.run(script + ["--write", readme], check=True)
    written = open(readme).read()
    block = example_figures.read_block(written.split(example_figures.BEGIN)[1].split(example_figures.END)[0])
    expect(block is not None, "--write wrote no block that follows the template")
    expected = {"spring precipitation": "329", "spring soil": "+28.2", "spring melt rate": "12.4",
                "snow left mean": "2.30", "snow left most": "4", "snow left cells": "1", "whole NSE": "?"}
    for name, value in expected.items():
        expect(block and block.get(name) == value,
               f"--write: {name} is {block and block.get(name)}, by hand {value}")
    expect(written.startswith("# Title\n\n") and written.endswith("\n\nAfter.\n"),
           "--write changed the README outside its block")
    # (case, words replaced (any space may be a line break), by, exit code, words its output must hold)
    cases = [
        ("as written", None, None, 0, ["6 figures from the runs compared"]),
        ("one figure changed", "at most 4 mm", "at most 5 mm", 1, ["DIFFERS: snow left most: README 5, the runs 4"]),
        ("lines broken elsewhere", "mm of precipitation", "mm\nof\nprecipitation", 0,
         ["6 figures from the runs compared"]),
        ("a figure of a run not given", "(NSE) of ?", "(NSE) of 0.5", 0, ["6 figures from the runs compared"]),
        ("a word of the block changed", "at most 4 mm", "at least 4 mm", 1, ["does not follow the template"]),
        ("no markers", example_figures.END, "", 1, ["marker"]),
    ]
    for name, words_replaced, by, code, words in cases:
        text = written
        if words_replaced is not None:
            pattern = r"\s+".join(re.escape(w) for w in words_replaced.split(" "))
            text, count = re.subn(pattern, by.replace("\\", "\\\\"), written, count=1)
            expect(count == 1, f"--check, {name}: '{words_replaced}' is not in the written README")
        changed = os.path.join(scratch, "README-changed.md")
        with open(changed, "w") as f:
            f.write(text)
        result = subprocess.run(script + ["--check", changed], capture_output=True, text=True)
        output = result.stdout + result.stderr
        expect(result.returncode == code, f"--check, {name}: exit code {result.returncode}, expected {code}:\n{output}")
        for word in words:
            expect(word in output, f"--check, {name}: no '{word}' in its output:\n{output}")


def convergence_cases(scratch):
    """Two runs of two columns by one row, the second cell outside, over two hours."""
    runs = {}
    for name, layer1, layer4, snow in (("shipped", (1.0, 3.0), (0.5, 0.5), (10.0, 4.0)),
                                       ("short", (1.5, 0.5), (0.5, 0.2), (10.0, 6.5))):
        out = os.path.join(scratch, name, "output")
        os.makedirs(out)
        for hour, (t1, t4, s) in enumerate(zip(layer1, layer4, snow), start=1):
            key = f"20200315.{hour:03d}"
            # levels 0 (the lower boundary) .. 5; level 2 and 3 differ wildly: not compared
            write_stack(os.path.join(out, f"soil_{key}"), 2,
                        [[9.0, t1, 100.0 * hour, -50.0 * hour, t4, 7.0], [ND] * 6])
            write_grid(os.path.join(out, f"snow_solid_{key}"), [[s, ND]])
            write_grid(os.path.join(out, f"precipitation_{key}"), [[0.0, ND]])
        runs[name] = out
    differences, worst, apart, columns = heat_step_convergence.compare(runs["shipped"], runs["short"])
    expect(differences["layer 1"] == [0.5, 2.5], f"layer 1's differences {differences['layer 1']}, expected [0.5, 2.5]")
    expect([round(v, 9) for v in differences["layer 4"]] == [0.0, 0.3],
           f"layer 4's differences {differences['layer 4']}, expected [0, 0.3]")
    figures = heat_step_convergence.figures_of("spin-up", differences, worst, columns)
    expected = {
        # 99.9th percentile of two values: 0.5 + 0.999 * (2.5 - 0.5)
        "spin-up layer 1": "2.50", "spin-up layer 1 worst": "2.50",
        "spin-up layer 1 where": "15 March 2 h, row 0, column 0: 3.00 against 0.50 °C",
        "spin-up layer 4": "0.30", "spin-up layer 4 worst": "0.30",
        "spin-up snow": "2.5", "spin-up snow worst": "2.5",
        "spin-up snow where": "15 March 2 h, row 0, column 0: 4.0 against 6.5 mm",
    }
    for name, value in expected.items():
        expect(figures.get(name) == value, f"convergence: {name} is {figures.get(name)}, by hand {value}")
    expect([(round(a[0], 9), a[1]) for a in apart] == [(2.5, "20200315.002")],
           f"convergence: cell-hours more than 1 K apart {apart}, expected the second hour's 2.5 K")
    expect(abs(heat_step_convergence.percentile([0.0, 1.0, 2.0, 10.0], 99.9) - 9.976) < 1e-12,
           "the 99.9th percentile of 0, 1, 2, 10 is not 9.976")
    melt_out_cases(scratch)


def melt_out_cases(scratch):
    """One cell over four hours: the pack melts out in the second hour in one run and in the third in
    the other; the top layer is more than 1 K apart in the fourth hour, on bare soil, and in a second
    cell that never held snow."""
    runs = {}
    for name, layer1, snow in (("shipped", (0.0, 0.0, 0.0, 3.0), (2.0, 0.0, 0.0, 0.0)),
                               ("short", (0.0, 0.0, 0.0, 1.5), (2.0, 1.0, 0.0, 0.0))):
        out = os.path.join(scratch, "melt-out", name, "output")
        os.makedirs(out)
        for hour, (t1, s) in enumerate(zip(layer1, snow), start=1):
            key = f"20200315.{hour:03d}"
            write_stack(os.path.join(out, f"soil_{key}"), 2, [[9.0, t1, 0.0, 0.0, 0.0, 7.0],
                                                              [9.0, 2.0 * t1, 0.0, 0.0, 0.0, 7.0]])
            write_grid(os.path.join(out, f"snow_solid_{key}"), [[s, 0.0]])
            write_grid(os.path.join(out, f"precipitation_{key}"), [[0.0, 0.0]])
        runs[name] = out
    _, _, apart, _ = heat_step_convergence.compare(runs["shipped"], runs["short"])
    # hours since the last melt-out: the 4th hour (index 3) after a melt-out at index 1 and at index 2
    got = [(a[1], a[2], a[-1]) for a in apart]
    expected = [("20200315.004", 0, (2, 1)), ("20200315.004", 1, (None, None))]
    expect(got == expected, f"melt-out: cell-hours apart with the hours since their melt-outs {got}, expected {expected}")


def readme_blocks():
    text = open(os.path.join(ROOT, "README.md"), encoding="utf-8").read()
    for script in (example_figures, heat_step_convergence):
        _, block, _ = example_figures.split_readme(os.path.join(ROOT, "README.md"), script.BEGIN, script.END)
        expect(example_figures.read_block(block, script.TEMPLATE) is not None,
               f"README.md: the block of {script.__name__} does not follow its template")
    expect(text.count(heat_step_convergence.BEGIN) == 1, "README.md: not one block of the heat step convergence")


def main():
    scratch = os.path.abspath(sys.argv[1])
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    example_figures_cases(scratch)
    convergence_cases(scratch)
    readme_blocks()
    for failure in failures:
        print("FAILED: " + failure)
    if failures:
        sys.exit(1)
    shutil.rmtree(scratch)
    print("the README's figures are written and checked as they should be")


if __name__ == "__main__":
    main()
