"""Compares files of two folders byte for byte in one process.

Usage: same_files.py FOLDER_A FOLDER_B LIST
LIST names one file per line, relative to both folders. Prints every name whose files differ
or is missing from either folder, and ends with code 1 if there is any.
"""
import os
import sys


def same(a, b):
    if os.path.getsize(a) != os.path.getsize(b):
        return False
    with open(a, "rb") as fa, open(b, "rb") as fb:
        return fa.read() == fb.read()


def main():
    first, second, listing = sys.argv[1:4]
    with open(listing) as f:
        names = [line for line in f.read().split("\n") if line]
    differ = []
    for name in names:
        a = os.path.join(first, name)
        b = os.path.join(second, name)
        if not (os.path.isfile(a) and os.path.isfile(b)) or not same(a, b):
            differ.append(name)
    print("\n".join(differ))
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
