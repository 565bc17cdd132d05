#!/usr/bin/env python3
"""scripts/prepare_basin.py on small terrains computed by hand, on the example's terrain, and on
bad input.

    prepare_basin_test.py <scratch folder>
"""
import io
import math
import os
import shutil
import sys
import unittest

import numpy as np
from contextlib import redirect_stderr, redirect_stdout

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(ROOT, "scripts"))
sys.path.insert(0, os.path.join(ROOT, "examples"))
import prepare_basin as pb  # noqa: E402

SCRATCH = sys.argv.pop(1) if len(sys.argv) > 1 else "prepare_basin_scratch"
N, NE, E, SE, S, SW, W, NW = range(8)
OUT = -1


def write_dem(path, rows, cellsize=100.0, nodata=pb.NODATA):
    with open(path, "w") as f:
        f.write(f"ncols {len(rows[0])}\nnrows {len(rows)}\nxllcorner 1000\nyllcorner 2000\ncellsize {cellsize}\n"
                f"NODATA_value {nodata}\n")
        for row in rows:
            f.write(" ".join(str(v) for v in row) + "\n")


def read_rows(path):
    return [[float(v) for v in line.split()] for line in open(path).read().split("\n")[6:] if line.strip()]


def run_tool(*args):
    err, out = io.StringIO(), io.StringIO()
    with redirect_stderr(err), redirect_stdout(out):
        code = pb.main([str(a) for a in args])
    return code, err.getvalue()


class VCatchment(unittest.TestCase):
    """Five columns by five rows of 100 m: the sides fall 10 m a cell towards the middle column,
    which falls 2 m a row to the north. Outlets: sub-basin 1 at the top of the middle column,
    sub-basin 2 two rows above it."""

    @classmethod
    def setUpClass(cls):
        rows = [[100 + 10 * abs(c - 2) + 2 * r for c in range(5)] for r in range(5)]
        cls.raw = pb.Grid(rows, 1000, 2000, 100.0)
        cls.t = pb.prepare_terrain(cls.raw, [(1, (0, 2), False), (2, (2, 2), False)], river_threshold=5)

    def test_an_outlet_point_beside_the_river_takes_the_river_cell(self):
        # Map coordinates in the cell east of the top of the middle column.
        cell = self.raw.cell_of(1350, 2450)
        self.assertEqual(cell, (0, 3))
        t = pb.prepare_terrain(self.raw, [(1, cell, True), (2, (2, 2), False)], river_threshold=5)
        self.assertEqual(t.outlet, (0, 2))
        self.assertEqual(t.zones.tolist(), self.t.zones.tolist())

    def test_nothing_to_fill(self):
        self.assertEqual(self.t.dem.values.tolist(), self.raw.values.tolist())

    def test_directions_run_across_to_the_middle_then_north(self):
        # Sideways a cell falls 10 m straight across and (10 + 2) / sqrt(2) = 8.5 m a cell diagonally.
        for r in range(5):
            self.assertEqual(self.t.directions[r].tolist(), [E, E, OUT if r == 0 else N, W, W], f"row {r}")

    def test_accumulation(self):
        for r in range(5):
            self.assertEqual(self.t.count[r].tolist(), [1, 2, 5 * (5 - r), 2, 1], f"row {r}")

    def test_subbasins_and_rivers(self):
        self.assertEqual(self.t.zones.tolist(), [[1] * 5] * 2 + [[2] * 5] * 3)
        self.assertEqual(self.t.rivers, {(r, 2) for r in range(5)})
        self.assertEqual(self.t.outlets, {1: (0, 2), 2: (2, 2)})

    def test_flow_times(self):
        # 1800 s to leave an outlet, 100 m at 1 m/s along the river, 100 m at 0.1 m/s on the sides.
        self.assertEqual(self.t.times.tolist(), [[3800, 2800, 1800, 2800, 3800],
                                        [3900, 2900, 1900, 2900, 3900],
                                        [3800, 2800, 1800, 2800, 3800],
                                        [3900, 2900, 1900, 2900, 3900],
                                        [4000, 3000, 2000, 3000, 4000]])

    def test_routing(self):
        # Sub-basin 2 flows 200 m down the river into sub-basin 1, falling 4 m: I = 0.02.
        self.assertEqual(self.t.routing, [(1, 0.25, [(2, 200.0, 0.02, 0.15)])])
        lines = pb.routing_lines(self.t.routing, self.t.width, self.t.depth, self.t.outlets)
        self.assertEqual(lines[0], "TG 1 (AE=0.25, AErel=1.0)")
        self.assertRegex(lines[1], r"^OL 2 \(kh=1.5, kv=4, Bm=\S+, Bv=\S+, Tm=\S+, Mm=25, Mv=12, I=0.0200, L=200, "
                                   r"AE=0.15\)$")

    def test_river_geometry_grows_with_the_drained_area(self):
        # width 5 * A^0.4 and depth 0.8 * A^0.2, A in km2; 0 off the river.
        for r in range(5):
            area = 0.05 * (5 - r)
            self.assertAlmostEqual(self.t.width[r][2], 5 * area ** 0.4, places=2)
            self.assertAlmostEqual(self.t.depth[r][2], 0.8 * area ** 0.2, places=2)
            self.assertEqual(self.t.width[r][0], 0)


class TiltedPlane(unittest.TestCase):
    """Three rows by four columns rising 2 m a row to the south and 1 m a column to the east:
    the steepest fall is to the north-west, (2 + 1) / sqrt(2) = 2.1 m a cell, more than 2 m to the
    north; the lowest edge cell, the north-west corner, is the outlet."""

    @classmethod
    def setUpClass(cls):
        raw = pb.Grid([[100 + 2 * r + c for c in range(4)] for r in range(3)], 1000, 2000, 100.0)
        cls.t = pb.prepare_terrain(raw, [], river_threshold=100)

    def test_directions(self):
        self.assertEqual(self.t.directions.tolist(), [[OUT, W, W, W], [N, NW, NW, NW], [N, NW, NW, NW]])

    def test_accumulation(self):
        self.assertEqual(self.t.count.tolist(), [[12, 6, 3, 1], [3, 2, 2, 1], [1, 1, 1, 1]])

    def test_one_subbasin_without_rivers(self):
        self.assertEqual(self.t.zones.tolist(), [[1] * 4] * 3)
        self.assertEqual(self.t.routing, [])
        self.assertEqual(self.t.rivers, set())
        # The main river: upstream always to the neighbour draining the most cells; of equals,
        # the later cell.
        self.assertEqual(self.t.main, [(0, 0), (0, 1), (0, 2), (1, 3)])

    def test_flow_times(self):
        # 1800 s to leave the outlet, then 10 s a metre over the slopes.
        d = 100 * math.sqrt(2)
        expect = {(0, 0): 1800, (0, 1): 2800, (0, 2): 3800, (0, 3): 4800, (1, 3): 3800 + 10 * d,
                  (1, 2): 2800 + 10 * d, (2, 3): 2800 + 20 * d, (1, 0): 2800, (2, 0): 3800, (2, 1): 2800 + 10 * d}
        for (r, c), seconds in expect.items():
            self.assertEqual(self.t.times[r][c], round(seconds), (r, c))


class Filling(unittest.TestCase):
    def test_a_pit_is_filled_with_the_gradient_towards_the_outlet(self):
        # The middle of a bowl open to the north: each filled cell 0.5 m (0.5 % of 100 m) above
        # the cell it spills over, so it drains there.
        rows = [[120, 100, 120], [120, 90, 120], [120, 95, 120], [120, 130, 120]]
        t = pb.prepare_terrain(pb.Grid(rows, 0, 0, 100.0), [(1, (0, 1), False)], river_threshold=100, gradient=0.005)
        self.assertEqual(t.dem.values[:, 1].tolist(), [100, 100.5, 101.0, 130])
        self.assertEqual(t.directions[:, 1].tolist(), [OUT, N, N, N])

    def test_cells_draining_elsewhere_leave_the_basin(self):
        # A ridge in the middle row: the southern cells drain out of the southern edge.
        rows = [[100, 101, 102], [150, 150, 150], [104, 103, 102]]
        t = pb.prepare_terrain(pb.Grid(rows, 0, 0, 100.0), [(1, (0, 0), False)], river_threshold=100)
        self.assertEqual(np.isnan(t.dem.values[2]).tolist(), [True] * 3)
        self.assertEqual(int(np.count_nonzero(~np.isnan(t.dem.values))), 6)


class ExampleTerrain(unittest.TestCase):
    def test_the_example_terrain_through_the_tool_gives_the_example_grids(self):
        import make_example
        folder = os.path.join(SCRATCH, "example")
        make_example.main(os.path.join(folder, "generated"), 1, full=False)
        raw = os.path.join(folder, "raw.asc")
        make_example.write_grid(raw, make_example.raw_terrain())
        # The outlets: the basin's outlet and the cells of the main river where the example cuts.
        args = [raw, os.path.join(folder, "tool"), "--terrain-only", "--fill-from-outlet", "--width", 6, 0,
                "--depth", 1, 0, "--main-river-to-head", "--fill-gradient", 0.005, "--river-cells", 30, "--outlet", "1:r2,c21", "--outlet", "2:r13,c21", "--outlet", "3:r21,c21"]
        self.assertEqual(run_tool(*args), (0, ""))
        for name in ("dem", "subbasins", "flow_times", "river_width", "river_depth"):
            with self.subTest(name):
                self.assertEqual(open(os.path.join(folder, "tool", "grids", name + ".asc")).read(),
                                 open(os.path.join(folder, "generated", "grids", name + ".asc")).read())


class BadInput(unittest.TestCase):
    def test_refused_with_a_fatal_naming_the_fault(self):
        folder = os.path.join(SCRATCH, "bad")
        os.makedirs(folder, exist_ok=True)
        good = [[100 + 2 * r + c for c in range(4)] for r in range(3)]
        bowl = [[9, 9, 9, 9], [9, -9999, -9999, -9999], [-9999, -9999, -9999, 5]]
        cases = [  # (name, rows, extra arguments, text of the FATAL)
            ("word", [good[0], good[1][:2] + ["x"] + good[1][3:], good[2]], [], "word.asc, line 8: 'x' is no number"),
            ("short", [good[0], good[1][:3], good[2]], [], "11 values for 3 rows of 4 columns"),
            ("nodata_outlet", bowl, ["--outlet", "1:r2,c2"], "outlet of sub-basin 1 (row 2, column 2) lies outside"),
            ("twice", good, ["--outlet", "1:r1,c1", "--outlet", "1:r2,c2"], "a sub-basin code is given twice"),
            ("apart", bowl, ["--outlet", "1:r1,c1", "--fill-from-outlet"], "1 cells of the DEM are not joined to "
                                                                            "the outlet (the first: row 3, column 4)"),
            ("bad_outlet", good, ["--outlet", "1:2.5"], "the outlet '1:2.5' is not"),
            ("no_velocity", good, ["--velocity", "0", "1"], "--velocity must be above 0"),
        ]
        for name, rows, extra, message in cases:
            with self.subTest(name):
                dem = os.path.join(folder, name + ".asc")
                write_dem(dem, rows)
                target = os.path.join(folder, name)
                code, err = run_tool(dem, target, "--terrain-only", *extra)
                self.assertEqual(code, 2)
                self.assertTrue(err.startswith("FATAL: "), err)
                self.assertIn(message, err)
                self.assertFalse(os.path.exists(os.path.join(target, "grids", "dem.asc")))


    def test_a_refused_preparation_leaves_the_target_as_it_was(self):
        # The station folder lacks the files the control file names: found after the template
        # was written, which must not reach the target.
        folder = os.path.join(SCRATCH, "refused")
        target, stations = os.path.join(folder, "basin"), os.path.join(folder, "stations")
        os.makedirs(target)
        os.makedirs(stations)
        with open(os.path.join(target, "keep.txt"), "w") as f:
            f.write("mine\n")
        dem = os.path.join(folder, "plane.asc")
        write_dem(dem, [[100 + 2 * r + c for c in range(4)] for r in range(3)])
        code, err = run_tool(dem, target, "--meteo", stations)
        self.assertEqual(code, 2)
        self.assertIn("FATAL: the station folder", err)
        self.assertEqual(os.listdir(target), ["keep.txt"])
        self.assertEqual(sorted(os.listdir(folder)), ["basin", "plane.asc", "stations"])


if __name__ == "__main__":
    shutil.rmtree(SCRATCH, ignore_errors=True)
    os.makedirs(SCRATCH)
    unittest.main(verbosity=1)
