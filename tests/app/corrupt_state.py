"""Puts one impossible value into a binary state grid or stack of the example basin.

corrupt_state.py STATE ZONES LEVEL VALUE: the first cell in the file's order (row 1 first)
that lies inside the zone grid's domain gets VALUE (at LEVEL of a stack; -1 for a grid).
Prints "ROW COLUMN" of that cell, counted from 1.
"""
import struct
import sys


def domain_cells(zone_file):
    with open(zone_file) as f:
        words = f.read().split()
    header = {}
    i = 0
    while words[i][0].isalpha():
        header[words[i].lower()] = float(words[i + 1])
        i += 2
    ncols, nrows, nodata = int(header["ncols"]), int(header["nrows"]), header["nodata_value"]
    values = [float(w) for w in words[i:i + ncols * nrows]]
    return ncols, [(k // ncols + 1, k % ncols + 1) for k, v in enumerate(values) if v != nodata]


def main():
    state, zones, level, value = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    ncols, cells = domain_cells(zones)
    data = bytearray(open(state, "rb").read())
    header = struct.unpack_from("12d", data, 0)
    if int(header[0]) != ncols:
        sys.exit(f"{state}: {header[0]} columns, the zone grid has {ncols}")
    depth = int(header[11]) + 1 if level >= 0 else 1
    row, column = cells[0]
    index = 12 + ((row - 1) * ncols + column - 1) * depth + max(level, 0)
    struct.pack_into("d", data, 8 * index, value)
    open(state, "wb").write(bytes(data))
    print(row, column)


if __name__ == "__main__":
    main()
