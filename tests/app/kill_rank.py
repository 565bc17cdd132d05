"""Starts a run under mpirun and kills one of its processes with SIGKILL, as the kernel's
out-of-memory killer or a failing node does.

Usage: kill_rank.py FOLDER GLOB COUNT RANK TIMEOUT COMMAND...
Runs COMMAND (mpirun and its program) in FOLDER, in a session of its own, and once FOLDER holds
COUNT files matching GLOB (the run's progress) sends SIGKILL to the process of MPI rank RANK.
Prints the command's output, then "killed with N files" (the count at the kill), and ends with
the command's exit status; with 125 when the run ended, or TIMEOUT seconds passed, before it
got that far or the process could not be found.
"""
import glob
import os
import signal
import subprocess
import sys
import time

from process_tree import descendants


def rank_of(pid):
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            for item in f.read().split(b"\0"):
                if item.startswith(b"OMPI_COMM_WORLD_RANK="):
                    return int(item.split(b"=", 1)[1])
    except (OSError, ValueError):
        pass
    return None


def main():
    folder, pattern, count, rank, timeout = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(
        sys.argv[5])
    command = sys.argv[6:]
    found = 0
    killed = False
    with open(os.path.join(folder, "kill_rank.out"), "w+") as out:
        run = subprocess.Popen(command, cwd=folder, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                               start_new_session=True)
        deadline = time.monotonic() + timeout
        while run.poll() is None and time.monotonic() < deadline and not killed:
            found = len(glob.glob(os.path.join(folder, pattern)))
            if found >= count:
                for pid in descendants(run.pid):
                    if rank_of(pid) == rank:
                        os.kill(pid, signal.SIGKILL)
                        killed = True
                        break
                if not killed:
                    break
            time.sleep(0.02)
        try:
            status = run.wait(timeout=max(1.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            os.killpg(run.pid, signal.SIGKILL)
            status = run.wait()
            killed = False
        out.seek(0)
        sys.stdout.write(out.read())
    if not killed:
        print(f"the run ended, or {timeout} s passed, before {count} files {pattern}, or rank {rank} was not found")
        return 125
    print(f"killed with {found} files")
    return status if status >= 0 else 128 - status


if __name__ == "__main__":
    sys.exit(main())
