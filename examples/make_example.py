#!/usr/bin/env python3
"""Writes the example basin (control file and inputs) into the folder given."""
import os
import sys


def main(target: str) -> None:
    os.makedirs(os.path.join(target, "output"), exist_ok=True)
    with open(os.path.join(target, "example.ctl"), "w") as ctl:
        ctl.write("# Kalmo example basin\n")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "run")
