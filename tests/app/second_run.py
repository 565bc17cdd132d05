"""Starts a run and, while it runs, the same command a second time in the same folder.

Usage: second_run.py FOLDER GLOB COUNT TIMEOUT COMMAND...
Runs COMMAND in FOLDER; once FOLDER holds COUNT files matching GLOB (the first run is under
way), holds the first run's processes still (SIGSTOP), runs COMMAND again there and waits for
it, then lets the first go on (SIGCONT) and waits for it. Held, the first run is certain to be
under way for the whole second one, however slowly a loaded machine starts it, and a short run
serves. Prints both outputs and the lines "second run: STATUS" and "first run: STATUS" (STATUS
"running" when the second one ended after the first, which makes the check meaningless). Ends
with 125 when the first run ended, or TIMEOUT seconds passed, before it got that far; else 0.
"""
import glob
import os
import signal
import subprocess
import sys
import time

from process_tree import descendants


def signal_all(pids, number):
    for pid in pids:
        try:
            os.kill(pid, number)
        except ProcessLookupError:
            pass


def main():
    folder, pattern, count, timeout = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    command = sys.argv[5:]
    deadline = time.monotonic() + timeout
    with open(os.path.join(folder, "first_run.out"), "w+") as out:
        first = subprocess.Popen(command, cwd=folder, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                 start_new_session=True)
        while first.poll() is None and time.monotonic() < deadline:
            if len(glob.glob(os.path.join(folder, pattern))) >= count:
                break
            time.sleep(0.02)
        if first.poll() is not None or time.monotonic() >= deadline:
            first.kill()
            first.wait()
            print(f"the first run ended, or {timeout} s passed, before {count} files {pattern}")
            return 125
        # mpirun and its processes, children first: mpirun does not see a rank stop.
        held = descendants(first.pid)[::-1] + [first.pid]
        signal_all(held, signal.SIGSTOP)
        try:
            second = subprocess.run(command, cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, timeout=max(1.0, deadline - time.monotonic()))
            first_state = "running" if first.poll() is None else str(first.returncode)
        finally:
            signal_all(held[::-1], signal.SIGCONT)
        status = first.wait(timeout=max(1.0, deadline - time.monotonic()))
        out.seek(0)
        sys.stdout.write(second.stdout.decode(errors="replace"))
        sys.stdout.write(out.read())
    print(f"second run: {second.returncode}")
    print(f"first run when the second ended: {first_state}")
    print(f"first run: {status}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
