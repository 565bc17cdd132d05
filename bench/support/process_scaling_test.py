#!/usr/bin/env python3
"""process_scaling.py: the efficiency against the sitting's 1-process figure from given figures
(a stand-in for mpirun prints them), a failed run ending the report with a non-zero code, and a
real run of full_model_step_bench on a small basin at 1 and 2 processes.

    process_scaling_test.py <full_model_step_bench> <mpirun>
"""
import os
import stat
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "process_scaling.py")
PROGRAM = sys.argv.pop(1) if len(sys.argv) > 1 else "full_model_step_bench"
MPIRUN = sys.argv.pop(1) if len(sys.argv) > 1 else "mpirun"

# A stand-in for mpirun: "-np N program ..." prints BM_FullModelStep's JSON with the figures of N
# processes; at FAIL_AT processes the benchmark ends with an error.
FAKE_MPIRUN = """#!/usr/bin/env python3
import json, os, sys
n = int(sys.argv[2])
us = {1: 2.0, 2: 1.25, 4: 1.0}[n]
run = {"name": "BM_FullModelStep/iterations:24/manual_time", "us_per_cell_step": us, "cells": 4000.0,
       "cpu_us_per_column_step": 1.5 + 0.1 * n, "cpu_balance_efficiency": 1.0 - 0.05 * (n - 1)}
if str(n) == os.environ.get("FAIL_AT"):
    run = {"name": run["name"], "error_occurred": True, "error_message": "the data ended"}
print(json.dumps({"context": {}, "benchmarks": [run]}))
"""


def report(*args, env=None):
    done = subprocess.run([sys.executable, SCRIPT, *args], capture_output=True, text=True,
                          env=dict(os.environ, **(env or {})))
    rows = [line.split() for line in done.stdout.splitlines()[1:]]
    return done.returncode, rows, done.stderr


class GivenFigures(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.mpirun = os.path.join(cls.folder.name, "mpirun")
        with open(cls.mpirun, "w") as f:
            f.write(FAKE_MPIRUN)
        os.chmod(cls.mpirun, os.stat(cls.mpirun).st_mode | stat.S_IEXEC)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def test_efficiency_against_the_one_process_figure(self):
        code, rows, err = report("program", "--mpirun", self.mpirun)
        self.assertEqual(code, 0, err)
        # processes, ms/step (us x cells / 1000), us/cell-step, cpu us/column-step, efficiency
        # 2.0 / (n x us), cpu_balance_efficiency.
        self.assertEqual(rows, [["1", "8.0", "2.000", "1.600", "1.000", "1.000"],
                                ["2", "5.0", "1.250", "1.700", "0.800", "0.950"],
                                ["4", "4.0", "1.000", "1.900", "0.500", "0.850"]])

    def test_a_failed_run_fails_the_report(self):
        for fail_at in ("1", "4"):
            with self.subTest(fail_at=fail_at):
                code, rows, err = report("program", "--mpirun", self.mpirun, env={"FAIL_AT": fail_at})
                self.assertEqual((code, rows), (1, []))
                self.assertIn(f"at {fail_at} processes", err)
                self.assertIn("the data ended", err)


class RealRun(unittest.TestCase):
    def test_the_bench_at_one_and_two_processes(self):
        code, rows, err = report(PROGRAM, "--processes", "1,2", "--mpirun", MPIRUN, "--", "--size=20", "--steps=2")
        self.assertEqual(code, 0, err)
        self.assertEqual([r[0] for r in rows], ["1", "2"])
        self.assertEqual(rows[0][4], "1.000")
        for r in rows:
            self.assertGreater(float(r[3]), 0)
            self.assertTrue(0 < float(r[5]) <= 1, r)

    def test_a_failed_set_up_fails_the_report(self):
        # The generator refuses a basin of fewer than 10 x 10 cells.
        code, rows, err = report(PROGRAM, "--processes", "1", "--mpirun", MPIRUN, "--", "--size=5")
        self.assertEqual((code, rows), (1, []))
        self.assertIn("at 1 processes", err)


if __name__ == "__main__":
    unittest.main()
