#!/usr/bin/env python3
"""The README's list of parameter ranges against the program's table of them
(framework/parameter_ranges.cpp): every range the set-up checks is listed, with the same
bounds and unit, and nothing else is.

    parameter_ranges_readme.py README.md framework/parameter_ranges.cpp
"""
import re
import sys

START = "<!-- parameter ranges: one row per entry of framework/parameter_ranges.cpp -->"
END = "<!-- end of the parameter ranges -->"


def program_ranges(source):
    entry = re.compile(r'ParameterRange\{"([^"]+)", "([^"]+)", ([-+0-9.eE]+), ([-+0-9.eE]+), "([^"]*)"\}')
    return [(w, k, float(lo), float(hi), u) for w, k, lo, hi, u in entry.findall(open(source).read())]


def readme_ranges(readme):
    text = open(readme, encoding="utf-8").read()
    if START not in text or END not in text:
        sys.exit("the README has no list of parameter ranges (" + START + ")")
    block = text[text.index(START) + len(START):text.index(END)]
    rows = []
    for line in block.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) != 4 or cells[0] in ("where", "") or set(cells[0]) <= set("-"):
            continue
        where, key, bounds, unit = cells
        low, high = (float(b) for b in bounds.split(" .. "))
        rows.append((where, key.strip("`"), low, high, unit))
    return rows


def main():
    readme, source = sys.argv[1], sys.argv[2]
    program = program_ranges(source)
    listed = readme_ranges(readme)
    if not program:
        sys.exit("no ranges found in " + source)
    faults = []
    for row in program:
        if row not in listed:
            faults.append("the README does not list %s %s %g .. %g %s" % row)
    for row in listed:
        if row not in program:
            faults.append("the README lists %s %s %g .. %g %s, which the program does not check" % row)
    if faults:
        sys.exit("\n".join(faults))
    print("%d ranges listed as the program checks them" % len(program))


if __name__ == "__main__":
    main()
