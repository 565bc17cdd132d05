"""Starts a run under mpirun and kills mpirun itself with SIGKILL, as a batch system that loses
its node agent or a user who kills the launcher does; the model's processes live on without it.

Usage: kill_launcher.py [--hold SECONDS | --stopped] FOLDER GLOB COUNT TIMEOUT COMMAND...
Runs COMMAND (mpirun and its program, possibly behind a wrapper) in FOLDER, in a session of its
own, and once FOLDER holds COUNT files matching GLOB (the run's progress) sends SIGKILL to the
parent of the MPI processes (the launcher). With --hold, the process of the highest rank is
then stopped for SECONDS (SIGSTOP, then SIGCONT), as a loaded machine holds up a step: the
others wait for it in their next exchange, and the MPI library, which ends processes that lost
their launcher, has time to act. With --stopped, that process is stopped just before the kill:
the launcher's end leaves its process group without a parent in the session, and the kernel
sends it SIGHUP and SIGCONT. Then waits until every MPI process has ended.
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


def rank_of(pid):
    """The MPI rank in the process's environment (also that of a process it forked), or None."""
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            for item in f.read().split(b"\0"):
                if item.startswith(b"OMPI_COMM_WORLD_RANK="):
                    return int(item.split(b"=", 1)[1])
    except (OSError, ValueError):
        pass
    return None


def is_rank(pid):
    return rank_of(pid) is not None


def parent_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


def state_of(pid):
    """The process's state letter (R, S, T, Z, ...), or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


def alive(pid):
    """False once the process is gone or a zombie (its parent may never reap it)."""
    return state_of(pid) not in ("Z", None)


def main():
    args = sys.argv[1:]
    hold = 0.0
    stopped = False
    if args[0] == "--hold":
        hold = float(args[1])
        args = args[2:]
    elif args[0] == "--stopped":
        stopped = True
        args = args[1:]
    folder, pattern, count, timeout = args[0], args[1], int(args[2]), float(args[3])
    command = args[4:]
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
        launcher = parent_of(ranks[0])
        # The highest rank's own process (not a process it forked): a child of the launcher.
        held = max((pid for pid in ranks if parent_of(pid) == launcher), key=rank_of)
        if stopped:
            os.kill(held, signal.SIGSTOP)
            # The stop takes effect once the process is next scheduled, which on a loaded machine
            # may come after the launcher's end: the kernel would then find no stopped process
            # to wake, and the process would stay stopped for good.
            while state_of(held) not in ("T", "t", None) and time.monotonic() < deadline:
                time.sleep(0.005)
        os.kill(launcher, signal.SIGKILL)
        run.wait()
        if hold > 0:
            # A moment after the kill, so that every process has seen its launcher go: a stopped
            # process would meet the loss only once it goes on. (A process already stopped when
            # its launcher dies gets SIGHUP and SIGCONT from the kernel at once.)
            time.sleep(0.1)
            try:
                os.kill(held, signal.SIGSTOP)
                time.sleep(hold)
                os.kill(held, signal.SIGCONT)
            except ProcessLookupError:
                print(f"the process of the highest rank had ended before it could be held")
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
