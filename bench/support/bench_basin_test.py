#!/usr/bin/env python3
"""The bench basin writes what the example's long runs write: a small one across the end of May,
run by the model, leaves grids only at the month's end (monthly means and sums, no hourly or
daily grid), every table hourly, and a control file that logs daily.

    bench_basin_test.py <kalmo> <scratch folder>
"""
import os
import re
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
KALMO = sys.argv.pop(1) if len(sys.argv) > 1 else "kalmo"
SCRATCH = sys.argv.pop(1) if len(sys.argv) > 1 else "bench_basin_scratch"
# From 20 h on 31 May to the end of the data, 24 h on 1 June: 29 hourly steps.
STEPS = 29


class BenchBasinOutput(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(SCRATCH, ignore_errors=True)
        subprocess.run([sys.executable, os.path.join(HERE, "make_bench_basin.py"), SCRATCH, "--size", "20",
                        "--days", "32", "--start-day", "31", "--start-hour", "20"],
                       check=True, stdout=subprocess.DEVNULL)
        env = dict(os.environ, OMP_NUM_THREADS="1")
        cls.run_ = subprocess.run([KALMO, "example.ctl"], cwd=SCRATCH, env=env, capture_output=True, text=True)
        cls.files = sorted(os.listdir(os.path.join(SCRATCH, "output")))
        with open(os.path.join(SCRATCH, "example.ctl")) as f:
            cls.control = f.read()

    def test_the_run_ends_normally(self):
        self.assertEqual(self.run_.returncode, 0, self.run_.stderr[-2000:])

    def test_grids_only_at_the_month_end_and_the_end(self):
        dated = [f for f in self.files if re.search(r"_\d{8}\.\d{3}$", f)]
        # Not one grid of any hour but the month's last.
        self.assertTrue(dated)
        self.assertEqual([f for f in dated if not f.endswith("_20200531.024")], [])
        # The standing water among them: a grid of the standard grids, whose code stands on
        # the grid's own line.
        self.assertIn("surface_storage_20200531.024", dated)
        # Daily sums and means over the month instead, no daily file.
        self.assertIn("temperature_202005.mit", self.files)
        self.assertIn("precipitation_202005.sum", self.files)
        self.assertEqual([f for f in self.files if re.search(r"_\d{4}\.\d{2}[sm]$", f)], [])

    def test_tables_hourly_and_the_log_daily(self):
        with open(os.path.join(SCRATCH, "output", "temperature.stat")) as f:
            rows = [line for line in f if re.match(r"\d{4}\s", line)]
        self.assertEqual(len(rows), STEPS)
        log = re.search(r"\n(\d+)\s+log interval in hours", self.control)
        self.assertEqual(int(log.group(1)), 24)


if __name__ == "__main__":
    unittest.main()
