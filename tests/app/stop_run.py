"""Starts a run under mpirun and stops it as a terminal's Ctrl-C does, by SIGTERM to a process.

Usage: stop_run.py FOLDER GLOB COUNT TIMEOUT COMMAND...
Runs COMMAND (mpirun and its program) in FOLDER with no standard input, and sends one of the
program's processes SIGTERM once FOLDER holds COUNT files matching GLOB (the run's progress):
mpirun hands a Ctrl-C at its terminal on to its processes so, but kills them a second later,
which a sanitized build may need more than for its end-of-run output. Prints the command's
output and ends with its exit status; with 125 when the run ended, or TIMEOUT seconds
passed, before it got that far.
"""
import glob
import os
import signal
import subprocess
import sys
import time


def children(pid):
    """The processes whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return sorted(found)


def main():
    folder, pattern, count, timeout = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    command = sys.argv[5:]
    with open(os.path.join(folder, "stop_run.out"), "w+") as out:
        run = subprocess.Popen(command, cwd=folder, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                               start_new_session=True)
        deadline = time.monotonic() + timeout
        stopped = False
        while run.poll() is None and time.monotonic() < deadline:
            if len(glob.glob(os.path.join(folder, pattern))) >= count:
                processes = children(run.pid)
                if processes:
                    os.kill(processes[0], signal.SIGTERM)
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
    return status if status >= 0 else 128 - status


if __name__ == "__main__":
    sys.exit(main())
