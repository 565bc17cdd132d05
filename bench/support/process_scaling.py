#!/usr/bin/env python3
"""The whole-model step at 1, 2 and 4 processes in one sitting: full_model_step_bench's
BM_FullModelStep run under mpirun at each process count in turn (1 thread a process unless
OMP_NUM_THREADS says otherwise), and per count the wall time per cell-step, the CPU time per
column-step of all the processes together, the parallel efficiency against the sitting's own
1-process figure, t(1) / (n x t(n)), and cpu_balance_efficiency (the mean process's own CPU work
over the busiest's: what the split's load alone allows).

    process_scaling.py PROGRAM [--processes 1,2,4] [--mpirun mpirun] [-- PROGRAM'S OPTIONS]

e.g. bench/support/process_scaling.py build-bench/bench/full_model_step_bench -- --steps=24
The first count is the reference (give 1 first for the parallel efficiency). A run that fails
(its set-up, its benchmark's error, no figures) ends this script with a non-zero code, naming it.
"""
import argparse
import json
import os
import subprocess
import sys


def run_at(program, processes, mpirun, options):
    """The counters of BM_FullModelStep at `processes` processes; raises RuntimeError on failure."""
    command = [mpirun, "-np", str(processes), program, "--benchmark_filter=^BM_FullModelStep/",
               "--benchmark_format=json", *options]
    env = dict(os.environ)
    env.setdefault("OMP_NUM_THREADS", "1")
    done = subprocess.run(command, capture_output=True, text=True, env=env)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} ended with {done.returncode}\n{done.stderr[-2000:]}")
    try:
        runs = json.loads(done.stdout)["benchmarks"]
    except (ValueError, KeyError) as e:
        raise RuntimeError(f"{' '.join(command)} printed no figures ({e})\n{done.stdout[-2000:]}") from e
    if len(runs) != 1 or runs[0].get("error_occurred"):
        raise RuntimeError(f"{' '.join(command)}: " + (runs[0].get("error_message", "") if runs else "no benchmark ran"))
    return runs[0]


def table(results):
    """The report's lines from [(processes, counters)], the first the reference."""
    reference = results[0][1]["us_per_cell_step"] * results[0][0]
    lines = [f"{'processes':>9} {'ms/step':>9} {'us/cell-step':>12} {'cpu us/column-step':>18} {'efficiency':>10} "
             f"{'cpu_balance_efficiency':>22}"]
    for processes, c in results:
        step_ms = c["us_per_cell_step"] * c["cells"] / 1e3
        efficiency = reference / (processes * c["us_per_cell_step"])
        lines.append(f"{processes:>9} {step_ms:>9.1f} {c['us_per_cell_step']:>12.3f} {c['cpu_us_per_column_step']:>18.3f} "
                     f"{efficiency:>10.3f} {c.get('cpu_balance_efficiency', 0):>22.3f}")
    return lines


def main():
    argv = sys.argv[1:]
    options = argv[argv.index("--") + 1:] if "--" in argv else []
    argv = argv[:argv.index("--")] if "--" in argv else argv
    parser = argparse.ArgumentParser(description="The whole-model step at several process counts in one sitting.")
    parser.add_argument("program", help="full_model_step_bench")
    parser.add_argument("--processes", default="1,2,4", help="process counts, the first the reference")
    parser.add_argument("--mpirun", default="mpirun")
    args = parser.parse_args(argv)
    try:
        counts = [int(n) for n in args.processes.split(",")]
        if not counts or min(counts) < 1:
            raise ValueError(args.processes)
    except ValueError:
        parser.error(f"--processes wants counts of at least 1 separated by commas, not '{args.processes}'")
    results = []
    for processes in counts:
        try:
            results.append((processes, run_at(args.program, processes, args.mpirun, options)))
        except (RuntimeError, OSError) as e:
            print(f"process_scaling.py: at {processes} processes: {e}", file=sys.stderr)
            return 1
        print(f"{processes} processes done", file=sys.stderr, flush=True)
    print("\n".join(table(results)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
