"""Starts a run under mpirun and stops it as a Ctrl-C at its terminal does.

Usage: stop_run.py FOLDER GLOB COUNT TIMEOUT COMMAND...
Runs COMMAND (mpirun and its program) in FOLDER with no standard input, as the leader of a
process group of its own, as a shell starts a command, and sends that group SIGINT, as the
terminal does on Ctrl-C, once FOLDER holds COUNT files matching GLOB (the run's progress).
Prints the command's output, then "stopped with N files" (the count when the Ctrl-C came), and
ends with its exit status; with 125 when the run ended, or TIMEOUT seconds passed, before it got
that far.
"""
import glob
import os
import signal
import subprocess
import sys
import time


def main():
    folder, pattern, count, timeout = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    command = sys.argv[5:]
    found = 0
    with open(os.path.join(folder, "stop_run.out"), "w+") as out:
        run = subprocess.Popen(command, cwd=folder, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                               start_new_session=True)
        deadline = time.monotonic() + timeout
        stopped = False
        while run.poll() is None and time.monotonic() < deadline:
            found = len(glob.glob(os.path.join(folder, pattern)))
            if found >= count:
                os.killpg(run.pid, signal.SIGINT)
                stopped = True
                break
            time.sleep(0.05)
        try:
            status = run.wait(timeout=max(1.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            os.killpg(run.pid, signal.SIGKILL)
            status = run.wait()
            stopped = False
        out.seek(0)
        sys.stdout.write(out.read())
    if not stopped:
        print(f"the run ended, or {timeout} s passed, before {count} files {pattern}, or it did not end after")
        return 125
    print(f"stopped with {found} files")
    return status if status >= 0 else 128 - status


if __name__ == "__main__":
    sys.exit(main())
