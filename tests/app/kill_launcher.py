"""Starts a run under mpirun and kills mpirun itself with SIGKILL, as a batch system that loses
its node agent or a user who kills the launcher does; the model's processes live on without it.

Usage: kill_launcher.py FOLDER GLOB COUNT TIMEOUT COMMAND...
Runs COMMAND (mpirun and its program, possibly behind a wrapper) in FOLDER, in a session of its
own, and once FOLDER holds COUNT files matching GLOB (the run's progress) sends SIGKILL to the
parent of the MPI processes (the launcher). Then waits until every MPI process has ended.
Prints the command's output, then "killed with N files", "ended with M files" (the counts at
the kill and once the last process had ended). Ends with 0; with 125 when the run ended, or
TIMEOUT seconds passed, before it got that far; with 124 when the processes outlived TIMEOUT
(they are then killed).
"""
import glob
import os
import signal
import subprocess
import sys
import time

from process_tree import descendants


def is_rank(pid):
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            return any(item.startswith(b"OMPI_COMM_WORLD_RANK=") for item in f.read().split(b"\0"))
    except OSError:
        return False


def parent_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


def alive(pid):
    """False once the process is gone or a zombie (its parent may never reap it)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def main():
    folder, pattern, count, timeout = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    command = sys.argv[5:]
    deadline = time.monotonic() + timeout
    files = lambda: len(glob.glob(os.path.join(folder, pattern)))
    ranks = []
    with open(os.path.join(folder, "kill_launcher.out"), "w+") as out:
        run = subprocess.Popen(command, cwd=folder, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                               start_new_session=True)
        while run.poll() is None and time.monotonic() < deadline:
            if files() >= count:
                ranks = [pid for pid in descendants(run.pid) if is_rank(pid)]
                break
            time.sleep(0.02)
        if not ranks:
            os.killpg(run.pid, signal.SIGKILL)
            run.wait()
            print(f"the run ended, or {timeout} s passed, before {count} files {pattern}")
            return 125
        killed_with = files()
        os.kill(parent_of(ranks[0]), signal.SIGKILL)
        run.wait()
        while any(alive(pid) for pid in ranks) and time.monotonic() < deadline:
            time.sleep(0.05)
        ended_with = files()
        outlived = [pid for pid in ranks if alive(pid)]
        for pid in outlived:
            os.kill(pid, signal.SIGKILL)
        out.seek(0)
        sys.stdout.write(out.read())
    print(f"killed with {killed_with} files")
    print(f"ended with {ended_with} files")
    if outlived:
        print(f"processes {outlived} still ran {timeout} s after the start")
        return 124
    return 0


if __name__ == "__main__":
    sys.exit(main())
