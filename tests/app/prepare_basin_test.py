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
from contextlib import redirect_stderr, redirect_stdout

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(ROOT, "scripts"))
sys.path.insert(0, os.path.join(ROOT, "examples"))
import prepare_basin as pb  # noqa: E402
# After prepare_basin: under a Python without numpy it starts this test again under Debian's.
import numpy as np  # noqa: E402

ELEV_TIF = "/usr/lib/R/site-library/terra/ex/elev.tif"
SCRATCH = sys.argv.pop(1) if len(sys.argv) > 1 else "prepare_basin_scratch"
N, NE, E, SE, S, SW, W, NW = range(8)
OUT = -1


def write_dem(path, rows, cellsize=100.0, nodata=pb.NODATA):
    with open(path, "w") as f:
        f.write(f"ncols {len(rows[0])}\nnrows {len(rows)}\nxllcorner 1000\nyllcorner 2000\ncellsize {cellsize}\n"
                f"NODATA_value {nodata}\n")
        for row in rows:
            f.write(" ".join(str(v) for v in row) + "\n")


def read_text(path):
    with open(path) as f:
        return f.read()


def read_rows(path):
    with open(path) as f:
        return [[float(v) for v in line.split()] for line in f.read().split("\n")[6:] if line.strip()]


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


    def test_a_filled_flat_slopes_to_its_spill_and_stays_below_the_cells_beside_it(self):
        # A pit of ten cells of 100 m (row 2, columns 3..12) behind a sill of 110 m (column 2)
        # that the outlet (column 1) lies below; at its far end a cell 5 cm above the sill
        # parts it from a valley draining east. The pit fills to 110 m and slopes towards the
        # sill by 1 cm a cell, except where it would rise above that cell: the cell still drains
        # east, and the pit's far cells west to the sill, not across it to the east.
        wall = [200] * 14
        rows = [wall, [100, 110] + [105] * 10 + [110.05, 100], wall]
        t = pb.prepare_terrain(pb.Grid(rows, 0, 0, 100.0), [(1, (1, 0), False)], river_threshold=100)
        pit = t.dem.values[1, 2:12]
        self.assertEqual(np.isnan(t.dem.values[1]).tolist(), [False] * 12 + [True] * 2)
        self.assertEqual(t.directions[1, 1:12].tolist(), [W] * 11)
        np.testing.assert_allclose(pit[:4], [110.01, 110.02, 110.03, 110.04], atol=1e-9)
        self.assertTrue(np.all(np.diff(pit) >= 1e-3 - 1e-9) and pit[-1] <= 110.05 - 1e-3 + 1e-9, pit)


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
                self.assertEqual(read_text(os.path.join(folder, "tool", "grids", name + ".asc")),
                                 read_text(os.path.join(folder, "generated", "grids", name + ".asc")))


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



def gdal_grid(path):
    """Values and geotransform of a grid read back by GDAL, a reader of its own."""
    from osgeo import gdal
    gdal.UseExceptions()
    data = gdal.Open(path)
    band = data.GetRasterBand(1)
    values = band.ReadAsArray().astype(float)
    values[values == band.GetNoDataValue()] = np.nan
    return values, data.GetGeoTransform()


def grid_values(path):
    """The values of a written grid in double precision (GDAL reads ASCII grids in single), NaN
    on nodata."""
    values = np.array(read_rows(path))
    values[values == pb.NODATA] = np.nan
    return values


def reference_fill(z, seeds, step=0.001):
    """A textbook priority flood with a least step: from the seeds, every cell reached takes the
    larger of its height and the height it was reached from plus the step."""
    import heapq
    out = z.copy()
    done = np.isnan(z)
    heap = []
    for r, c in seeds:
        done[r, c] = True
        heap.append((out[r, c], r, c))
    heapq.heapify(heap)
    while heap:
        h, r, c = heapq.heappop(heap)
        for dr in (-1, 0, 1):
            for dc in (-1, 0, 1):
                rr, cc = r + dr, c + dc
                if 0 <= rr < z.shape[0] and 0 <= cc < z.shape[1] and not done[rr, cc]:
                    done[rr, cc] = True
                    out[rr, cc] = max(out[rr, cc], h + step)
                    heapq.heappush(heap, (out[rr, cc], rr, cc))
    return out


def edge_seeds(z):
    pad = np.pad(~np.isnan(z), 1)
    inner = np.ones_like(z, bool)
    for dr in (-1, 0, 1):
        for dc in (-1, 0, 1):
            inner &= pad[1 + dr:1 + dr + z.shape[0], 1 + dc:1 + dc + z.shape[1]]
    return [tuple(rc) for rc in np.argwhere(~np.isnan(z) & ~inner)]


def catchment(z, outlet):
    """The cells whose steepest-descent path on `z` reaches `outlet`, followed cell by cell."""
    nrows, ncols = z.shape
    below = {}
    for r in range(nrows):
        for c in range(ncols):
            if np.isnan(z[r, c]) or (r, c) == outlet:
                continue
            best, to = 0.0, None
            for k, (dr, dc, dist) in enumerate(pb.D8):
                rr, cc = r + dr, c + dc
                if 0 <= rr < nrows and 0 <= cc < ncols and not np.isnan(z[rr, cc]) and (z[r, c] - z[rr, cc]) / dist > best:
                    best, to = (z[r, c] - z[rr, cc]) / dist, (rr, cc)
            below[(r, c)] = to
    inside = {outlet}
    for cell in below:
        path = [cell]
        while path[-1] is not None and path[-1] not in inside and len(path) <= nrows * ncols:
            path.append(below.get(path[-1]))
        if path[-1] in inside:
            inside.update(path[:-1])
    return inside


def least_slope_on(values, cellsize, slope=1e-4):
    """Where a cell lies more than half a millimetre, and at most `slope` times the distance
    (or a millimetre), above one of its neighbours."""
    z = np.pad(values, 1, constant_values=np.nan)
    n, m = values.shape
    found = np.zeros(values.shape, bool)
    for dr, dc, dist in pb.D8:
        drop = values - z[1 + dr:1 + dr + n, 1 + dc:1 + dc + m]
        found |= (drop > 5e-4) & (drop <= max(1e-3, slope * dist * cellsize) + 1e-7)
    return found


def has_way_on(values, outlet, least=1e-5):
    """Cells (row, column) of `values` other than the outlet with no neighbour lower by more
    than `least`: surface routing would pile water there."""
    stuck = []
    nrows, ncols = values.shape
    for r, c in np.argwhere(~np.isnan(values)):
        if (r, c) == outlet:
            continue
        around = [values[r + dr, c + dc] for dr, dc, _ in pb.D8 if 0 <= r + dr < nrows and 0 <= c + dc < ncols]
        if not any(values[r, c] - v > least for v in around if not np.isnan(v)):
            stuck.append((int(r), int(c)))
    return stuck


class RealTerrain(unittest.TestCase):
    """The terrain of r-cran-terra's elev.tif reprojected to UTM 32N at 1 km (the way a user
    brings a DEM): the main river leaves the grid in its east after some 1,150 km2."""

    @classmethod
    def setUpClass(cls):
        import subprocess
        cls.folder = os.path.join(SCRATCH, "real")
        os.makedirs(cls.folder)
        cls.tif = os.path.join(cls.folder, "elev_utm.tif")
        subprocess.run(["gdalwarp", "-q", "-t_srs", "EPSG:32632", "-tr", "1000", "1000", "-r", "bilinear",
                        ELEV_TIF, cls.tif], check=True)
        cls.raw, cls.geo = gdal_grid(cls.tif)
        # The gauge: a cell of the main river a few cells above where it leaves the grid. Water
        # leaves the DEM at its edge and at the gauge.
        cls.gauge = (36, 36)
        cls.ref = reference_fill(cls.raw, edge_seeds(cls.raw) + [cls.gauge])
        cls.level = reference_fill(cls.raw, edge_seeds(cls.raw) + [cls.gauge], step=0.0)
        cls.ref_basin = catchment(cls.ref, cls.gauge)

    def test_the_gauge_keeps_its_catchment_and_the_fill_lifts_pits_only(self):
        target = os.path.join(self.folder, "basin")
        code, err = run_tool(self.tif, target, "--terrain-only", "--outlet", "1:r37,c37")
        self.assertEqual(code, 0, err)
        dem = grid_values(os.path.join(target, "grids", "dem.asc"))
        kept = {tuple(rc) for rc in np.argwhere(~np.isnan(dem))}
        self.assertGreater(len(self.ref_basin), 1100)
        self.assertLess(len(kept ^ self.ref_basin), 0.01 * len(self.ref_basin))
        # The cells the textbook fill raises and no others, none below its level, and each raised
        # cell on a least slope: more than half a millimetre and at most 1e-4 times the distance
        # above a neighbour.
        on = ~np.isnan(dem)
        raised = on & (dem != self.raw)
        np.testing.assert_array_equal(raised, on & (self.ref > self.raw))
        self.assertGreaterEqual(np.min(dem[on] - self.level[on]), 0.0)
        self.assertEqual(np.argwhere(raised & ~least_slope_on(dem, 1000.0)).tolist(), [])
        self.assertEqual(has_way_on(dem, self.gauge, 5e-4), [])

    def test_the_basin_does_not_depend_on_the_cell_size(self):
        # The same heights on cells of 100 m, 1 km and 1 km plus 0.0125 %: the same cells raised,
        # the same basin (a fill that grows with the distance beyond the flats cuts other cells
        # at each size); the flats' slope is the least gradient at every size.
        first = None
        for cellsize in (100.0, 1000.0, 1000.125):
            with self.subTest(cellsize=cellsize):
                dem = os.path.join(self.folder, f"size{cellsize}.asc")
                write_dem(dem, np.where(np.isnan(self.raw), pb.NODATA, self.raw).tolist(), cellsize)
                target = os.path.join(self.folder, f"size{cellsize}")
                self.assertEqual(run_tool(dem, target, "--terrain-only", "--outlet", "1:r37,c37")[0], 0)
                zones = read_rows(os.path.join(target, "grids", "subbasins.asc"))
                filled = grid_values(os.path.join(target, "grids", "dem.asc"))
                raised = (filled != self.raw) & ~np.isnan(filled)
                first = first or (zones, raised.tolist())
                self.assertEqual((zones, raised.tolist()), first)
                self.assertEqual(np.argwhere(raised & ~least_slope_on(filled, cellsize)).tolist(), [])


class Outlets(unittest.TestCase):
    """The V catchment of 100 m cells (rivers in the middle column, x 1250 m) with a tributary
    valley joining from the east in row 3: outlets as points."""

    @classmethod
    def setUpClass(cls):
        cls.folder = os.path.join(SCRATCH, "outlets")
        os.makedirs(cls.folder)
        cls.dem = os.path.join(cls.folder, "v.asc")
        write_dem(cls.dem, [[100 + 10 * abs(c - 2) + 2 * r for c in range(5)] for r in range(9)])

    def test_points_stay_on_rivers_or_move_to_the_nearest_within_the_distance(self):
        # Cell centres: x 1050 + 100 c, y 2850 - 100 r; the river is column 2 (x 1250).
        cases = [  # (outlets, extra, printed, cell of sub-basin 2 or None when refused)
            (["1250,2850", "2:1250,2550"], [], "on row 4, column 3", (3, 2)),
            (["1250,2850", "2:1330,2550"], [], "moved 80 m onto the river cell row 4, column 3", (3, 2)),
            (["1250,2850", "2:1450,2550"], [], "no river cell within the snap distance", (3, 4)),
            (["1250,2850", "2:1450,2550"], ["--snap-distance", "250"], "moved 200 m onto", (3, 2)),
            (["1250,2850", "2:1350,2850"], [], "sub-basins 1 and 2 take the same outlet cell, row 1, column 3: "
                                               "place one of them by hand", None),
        ]
        for n, (points, extra, printed, cell) in enumerate(cases):
            with self.subTest(points=points, extra=extra):
                target = os.path.join(self.folder, f"case{n}")
                out = io.StringIO()
                with redirect_stdout(out), redirect_stderr(out):
                    code = pb.main([self.dem, target, "--terrain-only", "--river-cells", "5"] + extra
                                   + [a for p in points for a in ("--outlet", p)])
                self.assertIn(printed, out.getvalue())
                if cell is None:
                    self.assertEqual(code, 2)
                    self.assertIn("FATAL: ", out.getvalue())
                    self.assertIn("--outlet CODE:rROW,cCOL", out.getvalue())
                    continue
                self.assertEqual(code, 0)
                zones = read_rows(os.path.join(target, "grids", "subbasins.asc"))
                self.assertEqual(zones[cell[0]][cell[1]], 2)
                self.assertEqual(zones[cell[0] - 1][cell[1]], 1)

    def test_areas_and_the_fill_are_printed(self):
        # A pit of 5 m in row 6 of the middle column: raised to its spill level plus the least
        # slope of a flat over a cell of 100 m, 1 cm.
        rows = [[100 + 10 * abs(c - 2) + 2 * r for c in range(5)] for r in range(9)]
        rows[6][2] -= 7
        dem = os.path.join(self.folder, "pit.asc")
        write_dem(dem, rows)
        out = io.StringIO()
        with redirect_stdout(out):
            code = pb.main([dem, os.path.join(self.folder, "printed"), "--terrain-only", "--river-cells", "5",
                            "--outlet", "1250,2850", "--outlet", "2:1250,2550"])
        self.assertEqual(code, 0)
        text = out.getvalue()
        # 45 cells of 0.01 km2; sub-basin 2 drains rows 3..8 (30 cells).
        self.assertIn("outlet of sub-basin 1: given at 1250, 2850, on row 1, column 3; drains 0.45 km2, its sub-basin "
                      "0.15 km2", text)
        self.assertIn("outlet of sub-basin 2: given at 1250, 2550, on row 4, column 3; drains 0.3 km2, its sub-basin "
                      "0.3 km2", text)
        self.assertIn("fill: 1 cells raised, the most by 5.010 m (row 7, column 3: 105 -> 110.01 m)", text)
        with open(os.path.join(self.folder, "printed", "outlets.csv")) as f:
            csv = f.read().split("\n")
        self.assertEqual(csv[2], "2,1250.0,2550.0,4,3,1250.0,2550.0,0.0,0.3,0.3")
        with open(os.path.join(self.folder, "printed", "basin_map.png"), "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")


class RiverThreshold(unittest.TestCase):
    def test_the_threshold_as_an_area_or_in_cells(self):
        # The V catchment of 5 x 9 cells: the middle column drains 5 (r + 1)... cells from the top
        # row down; its rows drain 45, 40, ..., 5 cells.
        cases = [  # (cell size, options, river cells)
            (100.0, ["--river-area", "0.05"], 9),
            (100.0, ["--river-area", "0.0501"], 8),
            (100.0, ["--river-area", "0.2"], 6),
            (200.0, ["--river-area", "0.2"], 9),
            (200.0, ["--river-area", "0.8"], 6),
            (100.0, ["--river-cells", "20"], 6),
        ]
        folder = os.path.join(SCRATCH, "rivers")
        os.makedirs(folder)
        for n, (cellsize, options, rivers) in enumerate(cases):
            with self.subTest(cellsize=cellsize, options=options):
                dem = os.path.join(folder, f"v{n}.asc")
                write_dem(dem, [[100 + 10 * abs(c - 2) + 2 * r for c in range(5)] for r in range(9)], cellsize)
                target = os.path.join(folder, f"case{n}")
                self.assertEqual(run_tool(dem, target, "--terrain-only", "--outlet", "1:r1,c3", *options)[0], 0)
                width = read_rows(os.path.join(target, "grids", "river_width.asc"))
                self.assertEqual(sum(v > 0 for row in width for v in row), rivers)


class DemChecks(unittest.TestCase):
    def test_rasters_in_degrees_are_refused_with_the_way_to_reproject(self):
        folder = os.path.join(SCRATCH, "degrees")
        os.makedirs(folder)
        ascii_deg = os.path.join(folder, "deg.asc")
        with open(ascii_deg, "w") as f:
            f.write("ncols 3\nnrows 2\nxllcorner 6.0\nyllcorner 49.5\ncellsize 0.0083333\nNODATA_value -9999\n"
                    "300 301 302\n303 304 305\n")
        for dem in (ascii_deg, ELEV_TIF):
            with self.subTest(dem=dem):
                code, err = run_tool(dem, os.path.join(folder, "out"), "--terrain-only")
                self.assertEqual(code, 2)
                self.assertIn("is in degrees", err)
                self.assertIn("gdalwarp -t_srs EPSG:", err)

    def test_headers_keep_the_geometry_to_the_last_digit(self):
        folder = os.path.join(SCRATCH, "header")
        os.makedirs(folder)
        dem = os.path.join(folder, "plane.asc")
        with open(dem, "w") as f:
            f.write("ncols 4\nnrows 3\nxllcorner 263000.25\nyllcorner 5510000.125\ncellsize 1000.0625\n"
                    "NODATA_value -9999\n")
            for r in range(3):
                f.write(" ".join(f"{100.0001 + 2 * r + c:.4f}" for c in range(4)) + "\n")
        self.assertEqual(run_tool(dem, os.path.join(folder, "out"), "--terrain-only")[0], 0)
        _, geo = gdal_grid(os.path.join(folder, "out", "grids", "dem.asc"))
        self.assertEqual((geo[0], geo[3] - 3 * geo[1], geo[1]), (263000.25, 5510000.125, 1000.0625))
        self.assertEqual(grid_values(os.path.join(folder, "out", "grids", "dem.asc"))[2, 3], 107.0001)

    def test_a_void_on_the_river_is_filled_not_cut(self):
        # A 50 x 50 valley draining north; one nodata cell on its river, 20 rows above the
        # outlet, would cut off everything upstream of it.
        rows = [[100 + 0.5 * r + 2 * abs(c - 25) for c in range(50)] for r in range(50)]
        for r in range(50):
            rows[r][0] = rows[r][49] = 500
        rows[49] = [500] * 50
        rows[20][25] = pb.NODATA
        folder = os.path.join(SCRATCH, "void")
        os.makedirs(folder)
        dem = os.path.join(folder, "void.asc")
        write_dem(dem, rows)
        out = io.StringIO()
        with redirect_stdout(out):
            code = pb.main([dem, os.path.join(folder, "out"), "--terrain-only", "--outlet", "1:r1,c26"])
        self.assertEqual(code, 0)
        self.assertIn("voids: 1 nodata cells inside the DEM took the lowest height around them (the first: row 21, "
                      "column 26)", out.getvalue())
        values = read_rows(os.path.join(folder, "out", "grids", "dem.asc"))
        self.assertEqual(sum(v != pb.NODATA for row in values for v in row), 2500)
        self.assertEqual(has_way_on(np.array(values, float), (0, 25)), [])

    def test_tiny_drops_as_written_still_lead_on(self):
        # Rows falling 4 micrometres to the north: written at six digits they were one flat,
        # and surface routing sends nothing over drops below 0.01 mm.
        cases = [("tilted", lambda r, c: 300 + 4e-6 * r + 1e-6 * c), ("flat", lambda r, c: 300.0)]
        folder = os.path.join(SCRATCH, "tiny")
        os.makedirs(folder)
        for name, height in cases:
            with self.subTest(name):
                dem = os.path.join(folder, name + ".asc")
                with open(dem, "w") as f:
                    f.write("ncols 6\nnrows 5\nxllcorner 0\nyllcorner 0\ncellsize 1000\nNODATA_value -9999\n")
                    for r in range(5):
                        f.write(" ".join(f"{height(r, c):.6f}" for c in range(6)) + "\n")
                code, err = run_tool(dem, os.path.join(folder, name), "--terrain-only", "--outlet", "1:r1,c1",
                                     "--fill-from-outlet")
                self.assertEqual(code, 0, err)
                values = grid_values(os.path.join(folder, name, "grids", "dem.asc"))
                self.assertEqual(int(np.count_nonzero(~np.isnan(values))), 30)
                self.assertEqual(has_way_on(values, (0, 0)), [])

    def test_a_doubtful_basin_is_not_plain_success(self):
        folder = os.path.join(SCRATCH, "doubtful")
        os.makedirs(folder)
        cases = [  # (name, rows, outlet, warning)
            ("flat", [[250.0] * 20 for _ in range(20)], "1:r1,c1", "WARNING: the basin holds only"),
            ("flat_alone", [[250.0] * 20 for _ in range(20)], "1:r1,c1 --fill-from-outlet", "WARNING: the fill raised"),
            ("cut_valley", [[100 + 0.5 * r + 2 * abs(c - 10) for c in range(21)] for r in range(30)], "1:r30,c11",
             "WARNING: the basin holds only"),
            ("off_river", [[100 + 0.5 * r + 2 * abs(c - 10) for c in range(21)] for r in range(30)], "1:r1,c3",
             "WARNING: the basin holds only"),
        ]
        for name, rows, outlet, warning in cases:
            with self.subTest(name):
                dem = os.path.join(folder, name + ".asc")
                write_dem(dem, rows)
                code, err = run_tool(dem, os.path.join(folder, name), "--terrain-only", "--outlet", *outlet.split())
                self.assertEqual(code, 0)
                self.assertIn(warning, err)


class Scale(unittest.TestCase):
    def test_a_million_cells(self):
        # A walled valley of 1000 x 1000 cells of 100 m with hills of a few cells and their pits,
        # draining north through one gap: every cell drains to the outlet and has a way on.
        n = 1000
        rng = np.random.default_rng(7)
        r, c = np.mgrid[0:n, 0:n].astype(float)
        hills = np.kron(rng.normal(0, 1, (n // 10, n // 10)), np.ones((10, 10)))
        kernel = np.ones(10) / 10
        for axis in (0, 1):
            hills = np.apply_along_axis(lambda v: np.convolve(v, kernel, "same"), axis, hills)
        z = 1000 + 0.2 * r + 0.5 * np.abs(c - n / 2) + 8 * hills
        z[:, 0] = z[:, -1] = z[-1, :] = z[0, :] = 5000
        z[0, n // 2] = 900
        t = pb.prepare_terrain(pb.Grid(z, 0, 0, 100.0), [(1, (0, n // 2), None)], river_threshold=1000)
        self.assertEqual(int(np.count_nonzero(~np.isnan(t.dem.values))), n * n)
        self.assertEqual(int(t.count[0, n // 2]), n * n)
        self.assertGreater(int(np.count_nonzero(t.fill_depth.values > 0)), 100)
        # Every cell but the outlet drains to a neighbour at least a millimetre lower... or
        # lower by what the terrain gave.
        # Every cell but the outlet has a neighbour more than half a millimetre lower.
        z = np.pad(t.dem.values, 1, constant_values=np.nan)
        lowest = np.full((n, n), np.inf)
        for dr, dc, _ in pb.D8:
            lowest = np.fmin(lowest, z[1 + dr:1 + dr + n, 1 + dc:1 + dc + n])
        stuck = np.argwhere(~(t.dem.values - lowest > 5e-4))
        self.assertEqual(stuck.tolist(), [[0, n // 2]])


if __name__ == "__main__":
    shutil.rmtree(SCRATCH, ignore_errors=True)
    os.makedirs(SCRATCH)
    unittest.main(verbosity=1)
