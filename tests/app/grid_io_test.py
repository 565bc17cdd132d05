#!/usr/bin/env python3
"""The scripts' grid readers (scripts/grid_io.py, and through it check_run.py, plot_run.py and
prepare_basin.py) on one table of headers: keywords in any case and order, the lower left as
corner or centre, NODATA_value left out, numbers to the last digit, Windows line ends; and the
headers they refuse, with the message. Runs under any Python; the numpy reader is checked where
numpy is (under Debian's /usr/bin/python3 otherwise).

    grid_io_test.py <scratch folder>
"""
import os
import subprocess
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import check_run  # noqa: E402
import grid_io  # noqa: E402
import plot_run  # noqa: E402

SCRATCH = sys.argv[1] if len(sys.argv) > 1 else "grid_io_scratch"
BODY = "1 2 -9999\n4.125 5 1234.5678901234567\n"
ROWS = [[1.0, 2.0, -9999.0], [4.125, 5.0, 1234.5678901234567]]

# name, header, (xll, yll, cellsize, nodata) or the message's end
CASES = [
    ("plain", "ncols 3\nnrows 2\nxllcorner 1000\nyllcorner 2000\ncellsize 100\nNODATA_value -9999\n",
     (1000.0, 2000.0, 100.0, -9999.0)),
    ("case_order", "CELLSIZE 25\nNROWS 2\nYllCorner 7\nNCOLS 3\nXLLCORNER 5\nnodata_VALUE -9999\n",
     (5.0, 7.0, 25.0, -9999.0)),
    ("centre", "ncols 3\nnrows 2\nxllcenter 1050\nyllcenter 2050\ncellsize 100\nnodata_value -9999\n",
     (1000.0, 2000.0, 100.0, -9999.0)),
    ("no_nodata", "ncols 3\nnrows 2\nxllcorner 0\nyllcorner 0\ncellsize 1\n", (0.0, 0.0, 1.0, -9999.0)),
    ("other_nodata", "ncols 3\nnrows 2\nxllcorner 0\nyllcorner 0\ncellsize 1\nnodata_value 5\n",
     (0.0, 0.0, 1.0, 5.0)),
    ("full_digits", "ncols\t3\nnrows\t2\nxllcorner\t2600000.1234567891\nyllcorner\t1200000.9876543212\n"
     "cellsize\t0.30000000000000004\nnodata_value\t-9999\n",
     (2600000.1234567891, 1200000.9876543212, 0.30000000000000004, -9999.0)),
    ("crlf", "ncols 3\r\nnrows 2\r\nxllcorner 1\r\nyllcorner 2\r\ncellsize 3\r\nnodata_value -9999\r\n",
     (1.0, 2.0, 3.0, -9999.0)),
    ("corner_and_centre", "ncols 3\nnrows 2\nxllcorner 0\nxllcenter 50\nyllcorner 0\ncellsize 100\n",
     "the header needs one of xllcorner and xllcenter, not both"),
    ("no_corner", "ncols 3\nnrows 2\nyllcorner 0\ncellsize 100\n", "the header needs one of xllcorner and xllcenter"),
    ("part_column", "ncols 3.5\nnrows 2\nxllcorner 0\nyllcorner 0\ncellsize 1\n",
     "line 1: ncols '3.5' is no whole number of at least 1"),
    ("no_cellsize", "ncols 3\nnrows 2\nxllcorner 0\nyllcorner 0\n", "the header has no cellsize"),
    ("twice", "ncols 3\nnrows 2\nNCOLS 3\nxllcorner 0\nyllcorner 0\ncellsize 1\n", "line 3: NCOLS a second time"),
    ("comma", "ncols 3\nnrows 2\nxllcorner 0\nyllcorner 0\ncellsize 1,5\n", "line 5: cellsize '1,5' is no number"),
    ("zero_cells", "ncols 3\nnrows 2\nxllcorner 0\nyllcorner 0\ncellsize 0\n", "line 5: cellsize must be above 0"),
    ("more_rows", "ncols 3\nnrows 3\nxllcorner 0\nyllcorner 0\ncellsize 1\n", "6 values for 3 rows of 3 columns"),
]


def text_readers():
    """Each reader as (name, function giving (xll, yll, cellsize, nodata) or None, rows)."""
    def check(path):
        rows, nodata = check_run.read_grid(path)
        return None, nodata, rows

    def plot(path):
        ncols, nrows, nodata, levels, cells = plot_run.read_grid(path)
        return None, nodata, [[cells[r * ncols + c][0] for c in range(ncols)] for r in range(nrows)]

    def text(path):
        h, rows = grid_io.read_text_grid(path)
        return (h.xll, h.yll, h.cellsize), h.nodata, rows

    return [("check_run", check), ("plot_run", plot), ("grid_io text", text)]


def numpy_reader(path):
    g = grid_io.read_ascii_grid(path)
    rows = [[-9999.0 if v != v else float(v) for v in row] for row in g.values]
    return (g.xll, g.yll, g.cellsize), None, rows


def main():
    os.makedirs(SCRATCH, exist_ok=True)
    readers = text_readers() if "--numpy-only" not in sys.argv else []
    try:
        import numpy  # noqa: F401
        readers.append(("grid_io numpy", numpy_reader))
    except ImportError:
        pass
    failures = []
    for name, header, expected in CASES:
        path = os.path.join(SCRATCH, name + ".asc")
        with open(path, "w", newline="") as f:
            f.write(header + (BODY.replace("\n", "\r\n") if "\r" in header else BODY))
        for reader, read in readers:
            try:
                corner, nodata, rows = read(path)
            except grid_io.GridError as e:
                if isinstance(expected, tuple) or not str(e).endswith(expected):
                    failures.append(f"{name}, {reader}: refused with '{e}', expected {expected}")
                continue
            if not isinstance(expected, tuple):
                failures.append(f"{name}, {reader}: read, expected the refusal '{expected}'")
                continue
            want = [[v if v != expected[3] else -9999.0 for v in row] for row in ROWS] if nodata is None else ROWS
            if corner is not None and corner != expected[:3]:
                failures.append(f"{name}, {reader}: corner and cell size {corner}, expected {expected[:3]}")
            if nodata is not None and nodata != expected[3]:
                failures.append(f"{name}, {reader}: nodata {nodata}, expected {expected[3]}")
            if rows != want:
                failures.append(f"{name}, {reader}: values {rows}, expected {want}")

    # A stack as the model writes it: its header keywords tab-separated, one value a line.
    path = os.path.join(SCRATCH, "stack.asc")
    keys = [("stack_ncols", 2), ("nrows", 1), ("xll", 0.5), ("yll", 0.25), ("cs", 10), ("nodata", -9999), ("cnt", 0),
            ("min", 0), ("max", 0), ("sum", 0), ("average", 0), ("numlevels", 2)]
    values = [0, 1.5, 2.5, -9999, -9999, -9999]
    with open(path, "w") as f:
        f.write("".join(f"{k}\t{v:.6f}\n" for k, v in keys) + "".join(f"{v:.6f}\n" for v in values))
    if readers and readers[0][0] == "check_run":
        got = check_run.read_stack(path)
        if got != (2, 1, 2, -9999.0, [float(v) for v in values]):
            failures.append(f"stack, check_run: {got}")
        got = plot_run.read_grid(path)
        if got != (2, 1, -9999.0, 2, [[0.0, 1.5, 2.5], [-9999.0] * 3]):
            failures.append(f"stack, plot_run: {got}")

    for line in failures:
        print("FAILED:", line)
    if not any(r[0] == "grid_io numpy" for r in readers) and os.path.exists(grid_io.DEBIAN_PYTHON):
        # Here without numpy: the numpy reader is checked under Debian's interpreter.
        run = subprocess.run([grid_io.DEBIAN_PYTHON, os.path.abspath(__file__), SCRATCH, "--numpy-only"])
        if run.returncode != 0:
            failures.append("the numpy reader")
    print(f"{len(CASES)} headers, readers: {', '.join(r[0] for r in readers)}: "
          + ("FAILED" if failures else "all as expected"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
