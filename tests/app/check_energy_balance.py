#!/usr/bin/env python3
"""Checks the energy balance a run writes ("energy_balance.txt" in its output folder).

    check_energy_balance.py OUTPUT...            every row of each table closes to 1e-9 of its
                                                 largest term, and the heat moved is not nothing
    check_energy_balance.py --refused OUTPUT...  the same, and the basin refused heat: its row's
                                                 refused term is above 0
    check_energy_balance.py --split WHOLE A B    the run split through the storage file: each term
                                                 of the unbroken run equals the sum of the two parts'

The closing error is computed here from the terms, not taken from the table's own column, so a
term the model leaves out of the book shows as a row that does not close.
"""
import sys

INPUTS = ("surface", "lower_boundary", "new_snow", "water_moved", "start_profile", "under_glacier", "from_master")
OUTPUTS = ("refused", "snow_melt", "pack_outflow", "d_held")
TOLERANCE = 1e-9


def read(folder):
    lines = [l.rstrip("\n").split("\t") for l in open(folder + "/energy_balance.txt") if not l.startswith("#")]
    head, rows = lines[0], lines[1:]
    table = {}
    for row in rows:
        table[row[0]] = {name[:-len("_MJ_m2")]: float(v) for name, v in zip(head, row) if name.endswith("_MJ_m2")}
    return table


def closing(terms):
    return sum(terms[t] for t in INPUTS) - sum(terms[t] for t in OUTPUTS)


def largest(terms):
    return max(abs(terms[t]) for t in INPUTS + OUTPUTS)


def check(folder, refused=False):
    table = read(folder)
    failed = not table or list(table)[-1] != "basin"
    if refused and not failed:
        # Printed with 12 decimals: one unit of the last is 1 J/m2.
        basin = table["basin"]["refused"]
        print("basin refused %.12f MJ/m2%s" % (basin, "" if basin > 1e-9 else "  NOTHING REFUSED"))
        failed = not basin > 1e-9
    for name, terms in table.items():
        size = largest(terms)
        rel = closing(terms) / size if size > 0 else float("inf")
        # Printed with 12 decimals of MJ/m2: their rounding is allowed for besides.
        bound = TOLERANCE + 1e-11 / size if size > 0 else 0
        bad = not abs(rel) <= bound or not abs(terms["surface"]) > 0
        failed = failed or bad
        print("%-6s surface %.6f, d_held %.6f MJ/m2, closing error %.3e of the largest term%s" %
              (name, terms["surface"], terms["d_held"], rel, "  EXCEEDED" if bad else ""))
    return failed


def check_split(whole, first, second):
    a, b, c = read(whole), read(first), read(second)
    failed = list(a) != list(b) or list(a) != list(c)
    for name in a:
        size = largest(a[name])
        for t in INPUTS + OUTPUTS:
            parts = b[name][t] + c[name][t]
            bad = not abs(a[name][t] - parts) <= 1e-9 * size + 1e-11
            failed = failed or bad
            if bad:
                print("%-6s %s: unbroken %.9f MJ/m2, parts %.9f + %.9f" % (name, t, a[name][t], b[name][t], c[name][t]))
    print("the terms of the two parts add up to those of the unbroken run" if not failed else "they do not add up")
    return failed


if __name__ == "__main__":
    if sys.argv[1] == "--split":
        sys.exit(1 if check_split(*sys.argv[2:5]) else 0)
    refused = sys.argv[1] == "--refused"
    folders = sys.argv[2:] if refused else sys.argv[1:]
    sys.exit(1 if any([check(folder, refused) for folder in folders]) else 0)
