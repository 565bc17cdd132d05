#!/usr/bin/env python3
"""The control files that scripts/prepare_basin.py writes for a user's station files: gaps, the
checks of the station files, the output of long runs and the spin-up pair.

    prepare_control_test.py <scratch folder>
"""
import datetime
import io
import os
import re
import shutil
import sys
import unittest
from contextlib import redirect_stderr, redirect_stdout

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(ROOT, "scripts"))
sys.path.insert(0, os.path.join(ROOT, "examples"))
import basin_control  # noqa: E402
import prepare_basin as pb  # noqa: E402
import station_files  # noqa: E402

SCRATCH = sys.argv.pop(1) if len(sys.argv) > 1 else "prepare_control_scratch"
# Two stations in the valley of 16 x 14 cells of 100 m, one on its ridge.
STATIONS = [("Tal", 560.0, 2600750.0, 1200650.0), ("Grat", 900.0, 2600150.0, 1201250.0)]
TYPICAL = {"temperature": 8.0, "precipitation": 0.2, "wind_speed": 2.0, "air_humidity": 0.7,
           "global_radiation": 150.0, "sunshine_duration": 0.3}


def write_valley(path):
    import math
    with open(path, "w") as f:
        f.write("ncols 16\nnrows 14\nxllcorner 2600000\nyllcorner 1200000\ncellsize 100\nNODATA_value -9999\n")
        for r in range(14):
            f.write(" ".join("%.1f" % (500 + 15 * r + 40 * abs(c - 7.6) + 3 * math.sin(c * 1.3 + r))
                             for c in range(16)) + "\n")


def write_stations(folder, first_day, days, change=None, stations=STATIONS):
    """Hourly station files of every variable from `first_day` for `days` days; `change`(name,
    rows) may edit the rows [[y, m, d, h, values...]] before they are written."""
    os.makedirs(folder, exist_ok=True)
    for name in station_files.VARIABLES:
        rows = []
        for k in range(days * 24):
            t = datetime.datetime.combine(first_day, datetime.time()) + datetime.timedelta(hours=k)
            rows.append([t.year, t.month, t.day, t.hour + 1] + [TYPICAL[name]] * len(stations))
        if change:
            change(name, rows)
        with open(os.path.join(folder, f"{name}.dat"), "w") as f:
            f.write(f"{name}\n")
            for index in (1, 2, 3):
                f.write("YY MM DD HH " + " ".join(f"{s[index]:.1f}" for s in stations) + "\n")
            f.write("YY MM DD HH " + " ".join(s[0] for s in stations) + "\n")
            for row in rows:
                f.write(" ".join(str(v) for v in row) + "\n")


def run_tool(*args):
    err, out = io.StringIO(), io.StringIO()
    with redirect_stderr(err), redirect_stdout(out):
        code = pb.main([str(a) for a in args])
    return code, out.getvalue(), err.getvalue()


def read(path):
    with open(path) as f:
        return f.read()


def section(text, name):
    start = text.index(f"\n[{name}]\n")
    end = text.find("\n[", start + 1)
    return text[start:end if end > 0 else len(text)]


def write_codes(text):
    """{file name: write code} of every grid and stack of the control text."""
    lines = text.split("\n")
    return {lines[k - 1].split()[0]: int(lines[k].split()[0]) for k in range(1, len(lines))
            if lines[k - 1].split()[:1] and lines[k - 1].split()[0].endswith((".asc", ".stk"))
            and re.match(r"\d+\b", lines[k])}


START = datetime.date(2021, 4, 1)


class Prepared(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = os.path.join(SCRATCH, "prepared")
        os.makedirs(cls.folder, exist_ok=True)
        cls.dem = os.path.join(cls.folder, "valley.asc")
        write_valley(cls.dem)

    def prepare(self, name, days, first_data=START, data_days=None, change=None, extra=()):
        stations = os.path.join(self.folder, name + "_stations")
        write_stations(stations, first_data, data_days or days, change)
        target = os.path.join(self.folder, name)
        code, out, err = run_tool(self.dem, target, "--meteo", stations, "--start", START, "--days", days, *extra)
        return code, out, err, target


class StationChecks(Prepared):
    def test_faults_of_the_station_files_are_refused_naming_file_and_line(self):
        def drop_row(name, rows):
            if name == "wind_speed":
                del rows[29]  # 2 April, hour 6
        cases = [  # (name, change, data days, text of the FATAL)
            ("missing_hour", drop_row, 3, "wind_speed.dat, line 35: 2021-04-02 hour 7 follows 2021-04-02 hour 5: "
                                          "1 hours missing"),
            ("too_short", None, 2, "precipitation.dat covers 2021-04-01 hour 1 to 2021-04-02 hour 24; the run needs "
                                   "2021-04-01 hour 1 to 2021-04-03 hour 24"),
            ("kelvin", lambda n, rows: [r.__setitem__(slice(4, 6), [281.2, 279.0]) for r in rows]
             if n == "temperature" else None, 3, "temperature.dat: a mean of 280.1: kelvin?"),
            ("first_hour_empty", lambda n, rows: rows[0].__setitem__(slice(4, 6), [-9999, -9999])
             if n == "temperature" else None, 3, "the run's first hour (2021-04-01 hour 1) has no value at any station"),
            ("word", lambda n, rows: rows[5].__setitem__(5, "n/a") if n == "global_radiation" else None, 3,
             "global_radiation.dat, line 11, column 6: 'n/a' is no number"),
            ("humidity_beyond_percent", lambda n, rows: rows[7].__setitem__(4, 180) if n == "air_humidity" else None,
             3, "neither a fraction (0..1) nor in % (0..100)"),
        ]
        for name, change, data_days, message in cases:
            with self.subTest(name):
                code, out, err, target = self.prepare(name, 3, data_days=data_days, change=change)
                self.assertEqual(code, 2, out)
                self.assertTrue(err.startswith("FATAL: "), err)
                self.assertIn(message, err)
                self.assertFalse(os.path.exists(os.path.join(target, "basin.ctl")))

    def test_stations_far_from_the_basin(self):
        # In degrees rather than the DEM's metres: none near; one far among near ones: a warning.
        folder = os.path.join(self.folder, "far_stations")
        write_stations(folder, START, 2, stations=[("A", 500.0, 6.1, 49.6), ("B", 800.0, 6.2, 49.7)])
        code, _, err = run_tool(self.dem, os.path.join(self.folder, "far"), "--meteo", folder, "--start", START,
                                "--days", 2)
        self.assertEqual(code, 2)
        self.assertIn("no station lies within 50 km of the basin", err)
        folder = os.path.join(self.folder, "one_far_stations")
        write_stations(folder, START, 2, stations=STATIONS + [("Fern", 500.0, 2700000.0, 1200000.0)])
        code, out, _ = run_tool(self.dem, os.path.join(self.folder, "one_far"), "--meteo", folder, "--start", START,
                                "--days", 2)
        self.assertEqual(code, 0)
        self.assertIn("station Fern lies 98.5 km from the basin", out)

    def test_gaps_are_gaps_and_units_are_scaled(self):
        def change(name, rows):
            if name == "temperature":
                for r in rows[10:16]:
                    r[5] = -9999  # six hours at the ridge
            if name == "air_humidity":
                for r in rows:
                    r[4:6] = [70, 65.5]  # in %
            if name == "sunshine_duration":
                rows[12][4:6] = [45, 60]  # minutes
        code, out, err, target = self.prepare("gaps", 3, change=change)
        self.assertEqual((code, err), (0, ""))
        self.assertIn("WARNING: " + os.path.join(self.folder, "gaps_stations", "temperature.dat") + ": 6 gaps in the "
                      "run's hours (-9999, nan or NA), left out of the interpolation: Grat 6", out)
        text = read(os.path.join(target, "basin.ctl"))
        for name in station_files.VARIABLES:
            with self.subTest(name):
                # The run counts a value as data when -N <= value <= N: -9999 must lie outside.
                n = float(re.search(r"\n(\S+)\s+nodata", section(text, name)).group(1))
                self.assertTrue(-n <= TYPICAL[name] <= n and not -n <= -9999 <= n, n)
                factor = float(re.search(r"\n(\S+)\s+scaling factor", section(text, name)).group(1))
                self.assertAlmostEqual(factor, {"air_humidity": 0.01, "sunshine_duration": 1 / 60}.get(name, 1.0))


class Output(Prepared):
    def test_long_runs_write_grids_monthly_and_log_daily(self):
        cases = [  # (name, days, extra, grids every step wanted)
            ("month", 31, (), True),
            ("long", 40, (), False),
            ("long_hourly", 40, ("--hourly-grids",), True),
        ]
        for name, days, extra, hourly in cases:
            with self.subTest(name):
                code, out, err, target = self.prepare(name, days, extra=extra)
                self.assertEqual((code, err), (0, ""))
                text = read(os.path.join(target, "basin.ctl"))
                codes = write_codes(text)
                every_step = sorted(f for f, c in codes.items() if c % 10 in (1, 2, 5, 8) or c // 10 % 10 in (4, 8))
                self.assertEqual(bool(every_step), hourly, every_step)
                if not hourly:
                    # The hourly ones of the template now at month ends: the temperature's daily
                    # means as monthly means, the precipitation's sums as monthly sums.
                    self.assertEqual((codes["temperature.asc"], codes["precipitation.asc"], codes["snow_solid.asc"]),
                                     (76, 36, 6))
                log = int(section(text, "output_interval").split("\n")[2].split()[0])
                self.assertEqual(log, 1 if days <= 31 else 24)
                # The tables stay hourly.
                self.assertIn("temperature.stat 2001", text)


class SpinUp(Prepared):
    def test_the_spin_up_and_the_warm_run(self):
        cases = [  # (name, --spin-up, first day of data, spin-up's first and last day)
            ("months_before", "3", datetime.date(2021, 1, 1), (datetime.date(2021, 1, 1), datetime.date(2021, 3, 31))),
            ("same_year", "year", START, (START, datetime.date(2022, 3, 31))),
        ]
        for name, spin, data_from, (first, last) in cases:
            with self.subTest(name):
                days = 365 if name == "same_year" else 5
                data_days = (START - data_from).days + days
                code, out, err, target = self.prepare(name, days, first_data=data_from, data_days=data_days,
                                                      extra=("--spin-up", spin))
                self.assertEqual((code, err), (0, ""))
                self.assertIn("mpirun -np 2 kalmo spinup.ctl", out)
                self.assertIn("mpirun -np 2 kalmo basin.ctl", out)
                spin_text = read(os.path.join(target, "spinup.ctl"))
                warm = read(os.path.join(target, "basin.ctl"))
                period = [int(line.split()[0]) for line in section(spin_text, "model_time").split("\n")[2:10]]
                self.assertEqual(period, [1, first.day, first.month, first.year, 24, last.day, last.month, last.year])
                period = [int(line.split()[0]) for line in section(warm, "model_time").split("\n")[2:6]]
                self.assertEqual(period, [1, START.day, START.month, START.year])
                # The spin-up leaves its state where the warm run reads it, and writes nothing else.
                self.assertIn("$set $outpath = grids/", spin_text)
                # A run may not write a file it reads: the spin-up's standing water starts in memory.
                self.assertRegex(spin_text, r"\nsurface_storage.asc +SurfStorSiltingUp +fillcode=1 +readcode=0 "
                                            r"defaultValue=0 writecode=3")
                self.assertRegex(warm, r"\nsurface_storage.asc +SurfStorSiltingUp +fillcode=1 +readcode=1 writecode=3")
                self.assertIn("InitialStateDirectory = grids/", warm)
                spin_codes, warm_codes = write_codes(spin_text), write_codes(warm)
                self.assertEqual(set(spin_codes.values()), {0, 3})
                # Every grid the warm run's template writes at its end (the snow's state with
                # code 2 among them), the spin-up writes at its end.
                for grid, code in warm_codes.items():
                    self.assertEqual(spin_codes[grid] == 3, code % 10 in (2, 3, 6), grid)
                self.assertRegex(section(spin_text, "unsatzon_model"), r"\n0 +storage mode")
                self.assertRegex(section(warm, "unsatzon_model"), r"\n1 +storage mode")
                for part in ("snow_model", "interception_model", "SurfaceRoutingModel"):
                    self.assertRegex(section(warm, part), r"\n1 +(fresh start|readgrid|1: read)", part)

    def test_a_spin_up_without_its_data_is_refused(self):
        code, _, err, _ = self.prepare("no_data", 5, extra=("--spin-up", "3"))
        self.assertEqual(code, 2)
        self.assertIn("a spin-up of 3 months needs station data from 2021-01-01", err)


class Defaults(unittest.TestCase):
    def test_concentration_factor_and_storage_coefficients_follow_the_basin(self):
        cases = [  # (cell size m, concentration factor, cells of the sub-basin, kelsqd h, kelsqi h)
            (100.0, 1, 500, 2.0, 6.0),      # 5 km2: the template's
            (1000.0, 10, 500, 20.0, 60.0),  # 500 km2: 2 h x sqrt(100)
            (250.0, 2.5, 8, 1.0, 3.0),      # 0.5 km2: at least 1 h
        ]
        for size, factor, cells, kelsqd, kelsqi in cases:
            with self.subTest(size=size):
                t = pb.Terrain()
                t.dem = pb.Grid([[100.0] * cells], 0, 0, size)
                t.zones = [[1] * cells]
                text = ("[output_interval]\n1      log interval in hours\n\n[SurfaceRoutingModel]\n"
                        "1       concentration factor\n\n[heat_transfer]\n12 dTModLowBoundBase\n-0.005 dTModLapseRate\n"
                        "[soil_table]\n2 sandy_loam {\n  layers = 4 8;\n  ksat = 5e-5; thickness = 0.1;\n}\n"
                        "[unsatzon_model]\n1.5     ini_gw_level\n2   kelsqd: x\n6   kelsqi: x\n"
                        + "".join(f"[{v}]\n9999    nodata\n" for v in station_files.VARIABLES))
                out, said = basin_control.finish_control(text, t, 10, basin_control.RunChoices())
                self.assertEqual(float(re.search(r"\n(\S+)\s+concentration factor", out).group(1)), factor)
                self.assertEqual(float(re.search(r"\n(\S+)\s+kelsqd", out).group(1)), kelsqd)
                self.assertEqual(float(re.search(r"\n(\S+)\s+kelsqi", out).group(1)), kelsqi)
                # A profile deep enough for a water table below the roots (1 m under forest).
                layers = [int(v) for v in re.search(r"layers = ([\d ]+);", out).group(1).split()]
                thickness = [float(v) for v in re.search(r"thickness = ([\d. ]+);", out).group(1).split()]
                self.assertEqual(sum(n * d for n, d in zip(layers, thickness)), 4.2)

    def test_lower_boundary_from_the_stations(self):
        # Means of 10 °C at 0 m and 4 °C at 1000 m: -0.006 K/m; a warming with height is held at 0.
        self.assertEqual(basin_control.lower_boundary_from([(0.0, 10.0), (1000.0, 4.0)]), (10.0, -0.006))
        self.assertEqual(basin_control.lower_boundary_from([(0.0, 4.0), (1000.0, 10.0)]), (7.0, 0.0))


if __name__ == "__main__":
    shutil.rmtree(SCRATCH, ignore_errors=True)
    os.makedirs(SCRATCH)
    unittest.main(verbosity=1)
