#!/usr/bin/env python3
"""scripts/plot_run.py on small run folders written here: the data beside each picture are the
tables it was drawn from, a run without a gauge or without snow still plots, and a folder
whose control file is ambiguous is refused.

    plot_run_test.py <scratch folder>
"""
import csv
import os
import shutil
import subprocess
import sys
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
PLOT = os.path.join(ROOT, "scripts", "plot_run.py")
sys.path.insert(0, os.path.join(ROOT, "scripts"))
SCRATCH = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "plot_run_scratch")

DATES = [(2020, 5, 1, h) for h in range(1, 7)]
CODES = ["1", "2"]
# Routed discharge (m3/s) of sub-basins 1 and 2, and the gauge at the outlet (column 2 of its
# file; -9999 is a gap).
DISCHARGE = [[0.50, 0.20], [0.55, 0.21], [0.70, 0.25], [0.90, 0.30], [0.80, 0.28], [0.65, 0.24]]
GAUGE = [0.52, 0.57, -9999, 0.85, 0.82, 0.60]
PRECIPITATION = [0.0, 1.2, 3.4, 0.8, 0.0, 0.0]
SNOW = [10.0, 10.5, 11.0, 9.0, 8.0, 7.5]
SOIL = [300.0, 300.5, 302.0, 303.0, 302.8, 302.5]
RECHARGE = [0.1, 0.1, 0.2, 0.4, 0.3, 0.2]


def stat(path, description, columns):
    """A statistics table with the sub-basins' columns and the basin's mean."""
    with open(path, "w") as f:
        f.write("YY\tMM\tDD\tHH\t" + "\t".join(f'"{c}"' for c in CODES) + "\ttot_average\n")
        f.write(description + "\n--\t--\t--\t--\t0.6\t0.4\t1.0000\n")
        for d, row in zip(DATES, columns):
            f.write("\t".join(["%d" % d[0], "%2d" % d[1], "%2d" % d[2], "%2d" % d[3]] + ["%.3f" % v for v in row])
                    + "\n")


def write_basin(folder):
    """The grids and outlets of a prepared basin of 2 x 3 cells, two sub-basins."""
    grids = os.path.join(folder, "grids")
    os.makedirs(grids)
    for name, rows in (("subbasins", ["1 1 2", "1 2 2"]), ("river_width", ["0 3.5 0", "0 2 0"]),
                       ("fill_depth", ["0 0 0.002", "0 1.5 0"])):
        with open(os.path.join(grids, name + ".asc"), "w") as f:
            f.write("ncols 3\nnrows 2\nxllcorner 1000\nyllcorner 2000\ncellsize 100\nnodata_value -9999\n"
                    + "\n".join(rows) + "\n")
    with open(os.path.join(folder, "outlets.csv"), "w") as f:
        f.write("code,x_given,y_given,row,column,x_taken,y_taken,moved_m,drained_km2,subbasin_km2\n"
                "1,1120,2190,1,2,1150.0,2150.0,42.4,0.06,0.03\n2,,,2,2,1150.0,2050.0,,0.03,0.03\n")


def write_run(folder, gauge=True, snow=True):
    shutil.rmtree(folder, ignore_errors=True)
    out = os.path.join(folder, "out_a")
    os.makedirs(out)
    if snow:
        write_basin(folder)
    routing = ["[routing_model]", "1       discharge routing on", "60", "1 2000 10 4", "discharge.stat 2001",
               "gauge.txt" if gauge else "none.txt", "1" if gauge else "0"] + (["1 2     outlet in column 2"]
                                                                                if gauge else [])
    with open(os.path.join(folder, "run.ctl"), "w") as f:
        f.write("$set $outpath = out_a/\n\n[output_interval]\n1\n1\n1\n0\nInitialStateDirectory = grids/\n"
                "DefaultOutputDirectory = $outpath\n\n" + "\n".join(routing) + "\nTG 1 (AE=1.0, AErel=1.0)\n\n")
    if gauge:
        with open(os.path.join(folder, "gauge.txt"), "w") as f:
            f.write("gauge [m3/s]\nYYYY MM DD HH Q0 Q1\n")
            f.writelines(f"{d[0]} {d[1]} {d[2]} {d[3]} 9.9 {g}\n" for d, g in zip(DATES, GAUGE))
    with open(os.path.join(out, "discharge.stat"), "w") as f:
        f.write("YY\tMM\tDD\tHH\t\"1\"\t\"2\"\nrouted discharge [ m3 per sec ] _submodel:routing_model\n"
                "--\t--\t--\t--\t1.0000000\t0.4\n")
        f.writelines("\t".join(["%d" % d[0], "%2d" % d[1], "%2d" % d[2], "%2d" % d[3]] + ["%.7f" % v for v in q])
                     + "\n" for d, q in zip(DATES, DISCHARGE))
        f.write("-------------------\nLIN. R-SQUARE\t0.9\t1.0\n")
    stat(os.path.join(out, "precipitation.stat"), "precipitation", [[p, p, p] for p in PRECIPITATION])
    if snow:
        stat(os.path.join(out, "snow_storage.stat"), "snow", [[s + 1, s - 1, s] for s in SNOW])
    stat(os.path.join(out, "soil_sb2.stat"), "soil", [[s, s, s] for s in SOIL])
    stat(os.path.join(out, "soil_gwn.stat"), "recharge", [[r, r, r] for r in RECHARGE])
    with open(os.path.join(out, "water_balance.txt"), "w") as f:
        f.write("# a comment\nsub-basin\tarea_m2\tprecipitation_mm\tprecipitation_m3\tevapotranspiration_mm\t"
                "d_soil_mm\tclosing_error_mm\tclosing_error_rel\n"
                "1\t6e5\t5.4\t3240\t1.5\t3.9\t0\t0\n2\t4e5\t5.0\t2000\t1.0\t4.0\t1e-12\t2e-13\n"
                "basin\t1e6\t5.24\t5240\t1.3\t3.94\t0\t0\n")
    grid_head = "ncols 3\nnrows 2\nxllcorner 0\nyllcorner 0\ncellsize 100\nnodata_value -9999\n"
    if snow:
        with open(os.path.join(out, "snow_total.asc"), "w") as f:
            f.write(grid_head + "-9999 12.5 3\n0 7.25 -9999\n")
    with open(os.path.join(out, "soil_theta.asc"), "w") as f:
        f.write("stack_ncols\t3.0\nnrows\t2.0\nxll\t0\nyll\t0\ncs\t100\nnodata\t-9999.0\ncnt\t0\nmin\t0\nmax\t0\n"
                "sum\t0\naverage\t0\nnumlevels\t2.0\n")
        cells = [[-9999] * 3, [0.4, 0.30, 0.20], [0.4, 0.25, 0.35], [0.4, 0.1, 0.3], [0.4, 0.2, 0.2], [-9999] * 3]
        f.writelines(f"{v}\n" for cell in cells for v in cell)
    return folder


def run_plot(folder, *extra):
    return subprocess.run([sys.executable, PLOT, folder, *extra], capture_output=True, text=True)


def read_csv(path):
    with open(path) as f:
        return list(csv.reader(f))


def is_png(path):
    with open(path, "rb") as f:
        return f.read(8) == b"\x89PNG\r\n\x1a\n"


class PlottedSeriesAreTheTables(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = write_run(os.path.join(SCRATCH, "full"))
        cls.result = run_plot(cls.folder)
        cls.plots = os.path.join(cls.folder, "plots")

    def test_every_figure_is_written(self):
        self.assertEqual(self.result.returncode, 0, self.result.stderr)
        for name in ("hydrograph_1", "hydrograph_2", "storages", "water_balance", "snow_map", "soil_water_map",
                     "basin_map"):
            self.assertTrue(is_png(os.path.join(self.plots, name + ".png")), name)
        self.assertNotIn("left out", self.result.stdout)

    def test_hydrographs(self):
        rows = read_csv(os.path.join(self.plots, "hydrograph_1.csv"))
        self.assertEqual(rows[0], ["date", "simulated_m3/s", "observed_m3/s"])
        self.assertEqual([r[0] for r in rows[1:]], [f"2020-05-01 {h:02d}" for h in range(1, 7)])
        self.assertEqual([float(r[1]) for r in rows[1:]], [q[0] for q in DISCHARGE])
        self.assertEqual([r[2] for r in rows[1:]], ["" if g == -9999 else str(g) for g in GAUGE])
        # Sub-basin 2 has no gauge.
        rows = read_csv(os.path.join(self.plots, "hydrograph_2.csv"))
        self.assertEqual([float(r[1]) for r in rows[1:]], [q[1] for q in DISCHARGE])
        self.assertEqual({r[2] for r in rows[1:]}, {""})

    def test_storages_are_the_basin_means_and_the_cumulative_recharge(self):
        rows = read_csv(os.path.join(self.plots, "storages.csv"))
        self.assertEqual(rows[0], ["date", "precipitation_mm", "snow_mm", "soil_water_mm",
                                   "groundwater_recharge_cumulative_mm"])
        columns = list(zip(*[[float(v) for v in r[1:]] for r in rows[1:]]))
        self.assertEqual(list(columns[0]), PRECIPITATION)
        self.assertEqual(list(columns[1]), SNOW)
        self.assertEqual(list(columns[2]), SOIL)
        for got, expected in zip(columns[3], [0.1, 0.2, 0.4, 0.8, 1.1, 1.3]):
            self.assertAlmostEqual(got, expected, places=12)

    def test_water_balance_and_maps(self):
        rows = read_csv(os.path.join(self.plots, "water_balance.csv"))
        self.assertEqual(rows, [["sub-basin", "precipitation_mm", "evapotranspiration_mm", "d_soil_mm",
                                 "closing_error_mm"], ["1", "5.4", "1.5", "3.9", "0.0"],
                                ["2", "5.0", "1.0", "4.0", "1e-12"], ["basin", "5.24", "1.3", "3.94", "0.0"]])
        self.assertEqual(read_csv(os.path.join(self.plots, "snow_map.csv"))[1:], [["", "12.5", "3.0"],
                                                                                 ["0.0", "7.25", ""]])
        # The mean of each cell's two layers; level 0 (the saturated content) is no layer.
        soil = [[float(v) if v else None for v in r] for r in read_csv(os.path.join(self.plots,
                                                                                     "soil_water_map.csv"))[1:]]
        expected = [[None, 0.25, 0.3], [0.2, 0.2, None]]
        for got_row, row in zip(soil, expected):
            for got, value in zip(got_row, row):
                self.assertTrue(got == value if value is None else abs(got - value) < 1e-12, (got, value))

    def test_the_basin_map_lists_the_outlets(self):
        rows = read_csv(os.path.join(self.plots, "basin_map.csv"))
        self.assertEqual(rows[0][:3], ["code", "x_given", "y_given"])
        self.assertEqual([r[0] for r in rows[1:]], ["1", "2"])
        self.assertEqual(rows[1][7], "42.4")

    def test_fit_in_the_legend(self):
        from plot_run import fit_text
        # NSE = 1 - 1 / 4.667 (the observed values' squared deviations), volume (6 - 7) / 7.
        self.assertEqual(fit_text([(1, 1), (2, 2), (3, 4)]).split(", KGE")[0], "NSE 0.79")
        self.assertTrue(fit_text([(1, 1), (2, 2), (3, 4)]).endswith("volume -14.3 %"))


class WithoutGaugeOrSnow(unittest.TestCase):
    def test_still_plots(self):
        folder = write_run(os.path.join(SCRATCH, "bare"), gauge=False, snow=False)
        result = run_plot(folder, "--out", os.path.join(folder, "pictures"))
        self.assertEqual(result.returncode, 0, result.stderr)
        plots = os.path.join(folder, "pictures")
        for name in ("hydrograph_1", "storages", "water_balance", "soil_water_map"):
            self.assertTrue(is_png(os.path.join(plots, name + ".png")), name)
        self.assertFalse(os.path.exists(os.path.join(plots, "snow_map.png")))
        self.assertIn("(left out) snow_map: no snow_total.asc", result.stdout)
        self.assertIn("(left out) basin_map: no grids/subbasins.asc", result.stdout)
        self.assertEqual(read_csv(os.path.join(plots, "storages.csv"))[0],
                         ["date", "precipitation_mm", "soil_water_mm", "groundwater_recharge_cumulative_mm"])
        self.assertEqual({r[2] for r in read_csv(os.path.join(plots, "hydrograph_1.csv"))[1:]}, {""})


class Refused(unittest.TestCase):
    def test_two_control_files(self):
        folder = write_run(os.path.join(SCRATCH, "two"))
        shutil.copyfile(os.path.join(folder, "run.ctl"), os.path.join(folder, "other.ctl"))
        result = run_plot(folder)
        self.assertEqual(result.returncode, 2)
        self.assertIn("FATAL: ", result.stderr)
        self.assertIn("holds 2 control files", result.stderr)
        self.assertFalse(os.path.exists(os.path.join(folder, "plots")))

    def test_without_matplotlib_it_names_the_install_and_installs_nothing(self):
        folder = write_run(os.path.join(SCRATCH, "no_matplotlib"))
        # A matplotlib that cannot be imported, for this and Debian's interpreter; apt-get and
        # sudo that only note that they were called.
        fake = os.path.join(SCRATCH, "fake_bin")
        os.makedirs(os.path.join(fake, "matplotlib"), exist_ok=True)
        with open(os.path.join(fake, "matplotlib", "__init__.py"), "w") as f:
            f.write("raise ImportError('no matplotlib here')\n")
        called = os.path.join(SCRATCH, "installer_called")
        for tool in ("apt-get", "sudo"):
            with open(os.path.join(fake, tool), "w") as f:
                f.write(f"#!/bin/sh\necho {tool} \"$@\" >> {called}\nexit 1\n")
            os.chmod(os.path.join(fake, tool), 0o755)
        env = dict(os.environ, PYTHONPATH=fake, PATH=fake + os.pathsep + os.environ.get("PATH", ""))
        result = subprocess.run([sys.executable, PLOT, folder], capture_output=True, text=True, env=env)
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn("FATAL: matplotlib is missing", result.stderr)
        self.assertIn("scripts/install-deps.sh", result.stderr)
        self.assertFalse(os.path.exists(called), "an installer was run")
        self.assertFalse(os.path.exists(os.path.join(folder, "plots")))


if __name__ == "__main__":
    shutil.rmtree(SCRATCH, ignore_errors=True)
    os.makedirs(SCRATCH)
    unittest.main(verbosity=1)
