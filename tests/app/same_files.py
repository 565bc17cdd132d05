"""Compares files of two folders byte for byte in one process.

Usage: same_files.py FOLDER_A FOLDER_B LIST
LIST names one file per line, relative to both folders. Prints every name whose files differ
or is missing from either folder, and ends with code 1 if there is any.
"""
import filecmp
import os
import sys


def main():
    first, second, listing = sys.argv[1:4]
    with open(listing) as f:
        names = [line for line in f.read().split("\n") if line]
    differ = []
    for name in names:
        a = os.path.join(first, name)
        b = os.path.join(second, name)
        if not (os.path.isfile(a) and os.path.isfile(b)) or not filecmp.cmp(a, b, shallow=False):
            differ.append(name)
    print("\n".join(differ))
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
