#!/usr/bin/env python3
"""Prepares a basin for Kalmo from its terrain: from a DEM and the outlets of its sub-basins,
writes every grid and file a run needs that follows from the terrain, and a control file.

    prepare_basin.py DEM TARGET --outlet X,Y [--outlet CODE:X,Y ...] [options]

DEM is an ESRI ASCII grid (a GeoTIFF where GDAL's Python bindings are installed). TARGET gets
grids/ (dem.asc filled, subbasins.asc, flow_directions.asc, flow_accumulation.asc, flow_times.asc,
river_depth.asc, river_width.asc, river_links.asc and the constant grids of the template),
meteo/ (the example's station files until the user's replace them) and basin.ctl.

The terrain work, in order:
- pits: a priority flood from the basin's edge (or, with --fill-from-outlet, from its outlet
  alone) raises every cell lower than the cell it was reached from to that cell's height plus
  a least gradient times the distance, so filled cells slope towards the outlet;
- flow directions: D8, to the steepest downhill neighbour (the first of equal drops, north and
  then clockwise); a cell without a lower neighbour drains out of the grid;
- the basin: the cells whose D8 path reaches the basin's outlet; every other cell is nodata;
- flow accumulation: the number of cells draining through every cell, itself included;
- rivers: the cells draining at least --river-cells cells (with --main-river-to-head also the
  main river from the outlet up to the head of the valley, always to the neighbour draining the
  most cells);
- sub-basins: every cell takes the code of the first outlet below it on its D8 path;
- flow times: seconds along the D8 path to the sub-basin's outlet, at one velocity over the
  slopes and another in the rivers, plus a time to leave the outlet cell;
- river width and depth: a power of the drained area (km2) on river cells, 0 elsewhere;
- the routing description: each sub-basin flows into the sub-basin its outlet drains to (OL),
  through a channel of the flow length and the fall between the two outlets.

The work is done here in plain Python rather than by GRASS GIS (r.fill.dir, r.watershed): the
fill with a gradient and the D8 order above are what the example basin's grids are made of,
which neither tool reproduces, and GRASS adds 181 MB (69 MB to fetch) to a machine for a few
hundred lines of code (a basin of 1.6 * 10^5 cells takes half a minute).
"""
import argparse
import datetime
import heapq
import math
import os
import re
import shutil
import sys

NODATA = -9999

# D8 neighbours: (row step, column step, distance in cells), north first, then clockwise. A
# direction is stored as its index here; -1 drains out of the grid.
D8 = [(-1, 0, 1.0), (-1, 1, math.sqrt(2)), (0, 1, 1.0), (1, 1, math.sqrt(2)), (1, 0, 1.0), (1, -1, math.sqrt(2)),
      (0, -1, 1.0), (-1, -1, math.sqrt(2))]
# ESRI's codes of the same directions (1 east, 2 south-east, ... 128 north-east), written to
# flow_directions.asc for GIS programs; 0 where the water leaves the grid.
ESRI_CODES = [64, 128, 1, 2, 4, 8, 16, 32]


class BasinError(Exception):
    """A fault of the input, with the message to print; main() turns it into "FATAL: ..."."""


class Grid:
    """A raster: rows from north to south, NODATA outside."""

    def __init__(self, rows, xll, yll, cellsize, nodata=NODATA):
        self.rows, self.xll, self.yll, self.cellsize, self.nodata = rows, xll, yll, cellsize, nodata
        self.nrows, self.ncols = len(rows), len(rows[0]) if rows else 0

    def like(self, rows):
        return Grid(rows, self.xll, self.yll, self.cellsize, self.nodata)

    def cell_of(self, x, y):
        r = int(math.floor((self.yll + self.nrows * self.cellsize - y) / self.cellsize))
        c = int(math.floor((x - self.xll) / self.cellsize))
        return r, c

    def centre_of(self, r, c):
        return self.xll + (c + 0.5) * self.cellsize, self.yll + (self.nrows - r - 0.5) * self.cellsize


def read_ascii_grid(path):
    """Reads an ESRI ASCII grid; nodata cells become NODATA."""
    try:
        with open(path) as f:
            lines = f.read().split("\n")
    except OSError as e:
        raise BasinError(f"cannot read the DEM {path}: {e.strerror}")
    header, at = {}, 0
    while at < len(lines) and lines[at].split() and lines[at].split()[0].lower() in (
            "ncols", "nrows", "xllcorner", "yllcorner", "xllcenter", "yllcenter", "cellsize", "nodata_value"):
        words = lines[at].split()
        try:
            header[words[0].lower()] = float(words[1])
        except (IndexError, ValueError):
            raise BasinError(f"{path}, line {at + 1}: the header line '{lines[at].strip()}' has no number")
        at += 1
    for key in ("ncols", "nrows", "cellsize"):
        if key not in header:
            raise BasinError(f"{path}: the header has no {key}")
    ncols, nrows, cellsize = int(header["ncols"]), int(header["nrows"]), header["cellsize"]
    if ncols < 1 or nrows < 1 or not cellsize > 0:
        raise BasinError(f"{path}: ncols, nrows and cellsize must be above 0")
    xll = header.get("xllcorner", header.get("xllcenter", 0.0) - 0.5 * cellsize)
    yll = header.get("yllcorner", header.get("yllcenter", 0.0) - 0.5 * cellsize)
    nodata = header.get("nodata_value", NODATA)
    values, lineno = [], []
    for k in range(at, len(lines)):
        for word in lines[k].split():
            try:
                v = float(word)
            except ValueError:
                raise BasinError(f"{path}, line {k + 1}: '{word}' is no number")
            if not math.isfinite(v):
                raise BasinError(f"{path}, line {k + 1}: '{word}' is no finite number")
            values.append(v)
            lineno.append(k + 1)
    if len(values) != ncols * nrows:
        raise BasinError(f"{path}: {len(values)} values for {nrows} rows of {ncols} columns")
    rows = [[NODATA if v == nodata else v for v in values[r * ncols:(r + 1) * ncols]] for r in range(nrows)]
    return Grid(rows, xll, yll, cellsize)


def read_geotiff(path):
    try:
        from osgeo import gdal
    except ImportError:
        raise BasinError(f"{path}: reading a GeoTIFF needs GDAL's Python bindings (Debian: python3-gdal); "
                         "or convert it to an ESRI ASCII grid")
    gdal.UseExceptions()
    try:
        data = gdal.Open(path)
    except RuntimeError as e:
        raise BasinError(f"cannot read the DEM {path}: {e}")
    x0, dx, rx, y0, ry, dy = data.GetGeoTransform()
    if rx != 0 or ry != 0 or abs(dx) != abs(dy) or dy >= 0:
        raise BasinError(f"{path}: the raster must be north up with square cells")
    band = data.GetRasterBand(1)
    nodata = band.GetNoDataValue()
    values = band.ReadAsArray().tolist()
    rows = [[NODATA if (nodata is not None and v == nodata) or not math.isfinite(v) else float(v) for v in row]
            for row in values]
    return Grid(rows, x0, y0 + dy * data.RasterYSize, dx)


def read_dem(path):
    if path.lower().endswith((".tif", ".tiff")):
        return read_geotiff(path)
    return read_ascii_grid(path)


def write_grid(path, grid, rows=None, fmt="{:g}"):
    """Writes an ESRI ASCII grid under a temporary name and renames it when complete."""
    rows = grid.rows if rows is None else rows
    tmp = f"{path}.tmp{os.getpid()}"
    with open(tmp, "w") as out:
        out.write(f"ncols {grid.ncols}\nnrows {grid.nrows}\nxllcorner {grid.xll:.1f}\nyllcorner {grid.yll:.1f}\n")
        out.write(f"cellsize {grid.cellsize:.1f}\nnodata_value {NODATA}\n")
        for row in rows:
            out.write(" ".join(fmt.format(v) for v in row) + "\n")
    os.replace(tmp, path)


def inside(rows, r, c):
    return 0 <= r < len(rows) and 0 <= c < len(rows[0]) and rows[r][c] != NODATA


def edge_cells(dem):
    """The cells at the border of the grid or beside a nodata cell, where water can leave."""
    return [(r, c) for r in range(dem.nrows) for c in range(dem.ncols) if dem.rows[r][c] != NODATA
            and any(not inside(dem.rows, r + dr, c + dc) for dr, dc, _ in D8)]


def fill_pits(dem, seeds, gradient):
    """Fills every depression so that each cell has a path downhill to a seed: a priority flood
    from the seeds that raises a cell lower than `gradient` times the distance above the cell it
    was reached from to that height (rounded to the centimetre). The filled cells slope
    towards the outlet, so water crosses them at the pace of a gentle slope."""
    out = [row[:] for row in dem.rows]
    done = [[v == NODATA for v in row] for row in dem.rows]
    heap = []
    for r, c in seeds:
        done[r][c] = True
        heap.append((out[r][c], r, c))
    heapq.heapify(heap)
    while heap:
        z, r, c = heapq.heappop(heap)
        for dr, dc, dist in D8:
            rr, cc = r + dr, c + dc
            if 0 <= rr < dem.nrows and 0 <= cc < dem.ncols and not done[rr][cc]:
                done[rr][cc] = True
                least = z + gradient * dist * dem.cellsize
                if out[rr][cc] < least:
                    out[rr][cc] = round(least + 0.005, 2)
                heapq.heappush(heap, (out[rr][cc], rr, cc))
    return dem.like(out)


def d8_directions(dem, outlet):
    """The D8 direction of every cell (index into D8) towards its steepest downhill neighbour;
    -1 at the outlet, outside the basin and where no neighbour lies lower."""
    out = []
    for r in range(dem.nrows):
        row = []
        for c in range(dem.ncols):
            if dem.rows[r][c] == NODATA or (r, c) == outlet:
                row.append(-1)
                continue
            best, steepest = -1, 0.0
            for k, (dr, dc, dist) in enumerate(D8):
                rr, cc = r + dr, c + dc
                if inside(dem.rows, rr, cc):
                    drop = (dem.rows[r][c] - dem.rows[rr][cc]) / dist
                    if drop > steepest:
                        best, steepest = k, drop
            row.append(best)
        out.append(row)
    return out


def downstream(directions, r, c):
    k = directions[r][c]
    if k < 0:
        return None
    return r + D8[k][0], c + D8[k][1]


def cells_from_lowest(dem):
    """The cells (row, column) from the lowest up: every D8 path descends, so the cell a cell
    drains to comes before it."""
    return [(r, c) for _, r, c in sorted((z, r, c) for r, row in enumerate(dem.rows) for c, z in enumerate(row)
                                          if z != NODATA)]


def accumulation(dem, directions):
    """The number of cells draining through every cell (itself included); 0 outside."""
    count = [[0] * dem.ncols for _ in range(dem.nrows)]
    for r, c in reversed(cells_from_lowest(dem)):
        count[r][c] += 1
        below = downstream(directions, r, c)
        if below:
            count[below[0]][below[1]] += count[r][c]
    return count


def keep_basin(dem, directions, outlet):
    """The DEM with nodata on every cell whose D8 path does not reach the outlet."""
    reaches = [[False] * dem.ncols for _ in range(dem.nrows)]
    rows = [[NODATA] * dem.ncols for _ in range(dem.nrows)]
    for r, c in cells_from_lowest(dem):
        below = downstream(directions, r, c)
        reaches[r][c] = (r, c) == outlet or (below is not None and reaches[below[0]][below[1]])
        if reaches[r][c]:
            rows[r][c] = dem.rows[r][c]
    return dem.like(rows)


def main_river(directions, count, outlet):
    """The main river's cells from the outlet upstream, always to the neighbour draining the
    most cells, up to the head of the valley."""
    nrows, ncols = len(count), len(count[0])
    main, cell = [], outlet
    while cell:
        main.append(cell)
        above = [(count[r][c], (r, c)) for r, c in ((cell[0] - dr, cell[1] - dc) for dr, dc, _ in D8)
                 if 0 <= r < nrows and 0 <= c < ncols and downstream(directions, r, c) == cell]
        cell = max(above)[1] if above else None
    return main


def river_cells(count, main, threshold):
    return {(r, c) for r, row in enumerate(count) for c, n in enumerate(row) if n >= threshold} | set(main)


def confluence_outlets(directions, count, rivers, outlet):
    """Outlets at the river's confluences: every river cell whose downstream cell receives two
    or more river cells is the outlet of a sub-basin. Codes from the basin's outlet (1)
    upstream, in order of the cells' accumulation (largest first), then row and column."""
    inflows = {}
    for r, c in rivers:
        below = downstream(directions, r, c)
        if below in rivers:
            inflows.setdefault(below, []).append((r, c))
    cuts = [cell for cells in inflows.values() if len(cells) > 1 for cell in cells]
    order = sorted(cuts, key=lambda rc: (-count[rc[0]][rc[1]], rc))
    outlets = {outlet: 1}
    for k, cell in enumerate(order):
        outlets[cell] = k + 2
    return outlets


def subbasins(dem, directions, cuts, default=1):
    """Every cell takes the code of the first outlet below it on its D8 path (`cuts`: cell ->
    code), `default` where its path meets none."""
    zones = [[NODATA] * dem.ncols for _ in range(dem.nrows)]
    for r, c in cells_from_lowest(dem):
        below = downstream(directions, r, c)
        zones[r][c] = cuts.get((r, c), zones[below[0]][below[1]] if below else default)
    return zones


def flow_times(dem, directions, zones, rivers, slope_velocity=0.1, river_velocity=1.0, outlet_seconds=1800.0):
    """Whole seconds from every cell to the outlet of its sub-basin along the D8 paths: at
    `slope_velocity` (m/s) from cells off the rivers, at `river_velocity` from river cells, and
    `outlet_seconds` to leave the outlet cell, so that every cell lies in a flow-time zone of at
    least 1."""
    times = [[NODATA] * dem.ncols for _ in range(dem.nrows)]
    seconds = [[0.0] * dem.ncols for _ in range(dem.nrows)]
    for r, c in cells_from_lowest(dem):
        k = directions[r][c]
        if k < 0 or zones[r + D8[k][0]][c + D8[k][1]] != zones[r][c]:
            seconds[r][c] = outlet_seconds
        else:
            dr, dc, dist = D8[k]
            seconds[r][c] = seconds[r + dr][c + dc] + dist * dem.cellsize / (
                river_velocity if (r, c) in rivers else slope_velocity)
        times[r][c] = round(seconds[r][c])
    return times


def river_geometry(zones, count, rivers, cellsize, width=(5.0, 0.4), depth=(0.8, 0.2)):
    """Width and depth (m) of every river cell as a power of its drained area in km2
    (a * A^b for the pairs (a, b) given), 0 off the rivers."""
    km2 = (cellsize / 1000.0) ** 2

    def grid(a, b):
        return [[NODATA if z == NODATA else (round(a * (count[r][c] * km2) ** b, 2) if (r, c) in rivers else 0)
                 for c, z in enumerate(row)] for r, row in enumerate(zones)]
    return grid(*width), grid(*depth)


def subbasin_outlets(directions, zones):
    """The outlet cell of every sub-basin: its cell whose D8 neighbour lies in another sub-basin
    or outside the basin. A sub-basin with two such cells is an error of the outlets given."""
    outlets = {}
    for r, row in enumerate(zones):
        for c, z in enumerate(row):
            if z == NODATA:
                continue
            below = downstream(directions, r, c)
            if below is None or zones[below[0]][below[1]] != z:
                if z in outlets:
                    raise BasinError(f"sub-basin {z} drains out at two cells, row {outlets[z][0] + 1} column "
                                     f"{outlets[z][1] + 1} and row {r + 1} column {c + 1}")
                outlets[z] = (r, c)
    return outlets


def routing_network(dem, directions, zones):
    """The routing descriptions of the sub-basins, upstream first: a list of (code, area of
    everything draining to its outlet in km2, [(tributary code, length m, slope, area km2)])."""
    outlets = subbasin_outlets(directions, zones)
    km2 = (dem.cellsize / 1000.0) ** 2
    own = dict.fromkeys(outlets, 0.0)
    for row in zones:
        for z in row:
            if z != NODATA:
                own[z] += km2
    target, length = {}, {}
    for code, (r, c) in outlets.items():
        below = downstream(directions, r, c)
        if below is None:
            continue
        target[code] = zones[below[0]][below[1]]
        # The flow length from this outlet to the outlet of the sub-basin below.
        dist, cell = 0.0, (r, c)
        while cell != outlets[target[code]]:
            k = directions[cell[0]][cell[1]]
            dist += D8[k][2] * dem.cellsize
            cell = (cell[0] + D8[k][0], cell[1] + D8[k][1])
        length[code] = dist

    # Sub-basins by their number of steps to the basin's outlet, farthest first: every
    # tributary's description stands before that of the sub-basin it flows into.
    depth = {}
    for code in outlets:
        chain = []
        while code not in depth and code in target:
            chain.append(code)
            code = target[code]
        d = depth.setdefault(code, 0)
        for c in reversed(chain):
            d += 1
            depth[c] = d
    tributaries_of = {}
    for t, to in target.items():
        tributaries_of.setdefault(to, []).append(t)
    area = {}
    for code in sorted(outlets, key=lambda z: -depth[z]):
        area[code] = own[code] + sum(area[t] for t in tributaries_of.get(code, []))

    def upstream_area(code):
        return area[code]
    descriptions = []
    for code in sorted(outlets, key=lambda z: (-depth[z], z)):
        tributaries = []
        for t in sorted(tributaries_of.get(code, [])):
            (r0, c0), (r1, c1) = outlets[t], outlets[code]
            fall = dem.rows[r0][c0] - dem.rows[r1][c1]
            tributaries.append((t, length[t], max(fall / length[t], 0.001), round(upstream_area(t), 6)))
        if tributaries:
            descriptions.append((code, round(upstream_area(code), 6), tributaries))
    return descriptions


def routing_lines(descriptions, widths, depths, outlets):
    """The routing descriptions' lines: TG per sub-basin with tributaries, an OL for each."""
    lines = []
    for code, area, tributaries in descriptions:
        lines.append(f"TG {code} (AE={area:.2f}, AErel=1.0)")
        for t, length, slope, t_area in tributaries:
            r, c = outlets[t]
            bm, tm = max(widths[r][c], 0.5), max(depths[r][c], 0.2)
            lines.append(f"OL {t} (kh=1.5, kv=4, Bm={bm:.1f}, Bv={5 * bm:.1f}, Tm={tm:.2f}, Mm=25, Mv=12, "
                         f"I={slope:.4f}, L={length:.0f}, AE={t_area:.2f})")
    return lines


def parse_outlet(text, dem, default_code):
    """CODE:X,Y or X,Y (map coordinates, snapped to the cell of the largest accumulation within
    one cell), or CODE:rROW,cCOL (cell, rows from 1 in the north, columns from 1 in the west)."""
    code, _, where = text.rpartition(":")
    try:
        code = int(code) if code else default_code
        a, b = where.split(",")
        if a.startswith("r") and b.startswith("c"):
            return code, (int(a[1:]) - 1, int(b[1:]) - 1), False
        return code, dem.cell_of(float(a), float(b)), True
    except ValueError:
        raise BasinError(f"the outlet '{text}' is not CODE:X,Y, X,Y or CODE:rROW,cCOL")


class Terrain:
    """Everything that follows from the DEM and the outlets."""


def prepare_terrain(raw, outlets, river_threshold, gradient=0.005, fill_from_outlet=False, confluences=False,
                    velocities=(0.1, 1.0), outlet_seconds=1800.0, width=(5.0, 0.4), depth=(0.8, 0.2),
                    main_to_head=False):
    """`outlets`: list of (code, (row, col), snap). The basin's outlet is the first outlet given,
    or without outlets the lowest cell of the basin's edge."""
    for code, (r, c), _ in outlets:
        if not inside(raw.rows, r, c):
            raise BasinError(f"the outlet of sub-basin {code} (row {r + 1}, column {c + 1}) lies outside the DEM "
                             "or on a nodata cell")
        if not 0 <= code <= 32767:
            raise BasinError(f"sub-basin code {code} is not a whole number 0..32767")
    codes = [code for code, _, _ in outlets]
    if len(set(codes)) != len(codes):
        raise BasinError(f"a sub-basin code is given twice: {codes}")
    edges = edge_cells(raw)
    if not edges:
        raise BasinError("the DEM holds no cell with a value")
    if outlets and outlets[0][2] and not fill_from_outlet:
        # The basin's outlet given in map coordinates: the cell draining most within one cell of
        # it on the terrain filled from its edge, so that a point beside the river still takes
        # the river's basin.
        code, (r, c), _ = outlets[0]
        filled = fill_pits(raw, edges, gradient)
        count = accumulation(filled, d8_directions(filled, None))
        near = [(count[r + dr][c + dc], (r + dr, c + dc)) for dr in (-1, 0, 1) for dc in (-1, 0, 1)
                if inside(raw.rows, r + dr, c + dc)]
        outlets = [(code, max(near)[1], False)] + list(outlets[1:])
    basin_outlet = outlets[0][1] if outlets else min((raw.rows[r][c], r, c) for r, c in edges)[1:]
    seeds = [basin_outlet] if fill_from_outlet else sorted(set(edges) | {basin_outlet})
    dem = fill_pits(raw, seeds, gradient)
    directions = d8_directions(dem, basin_outlet)
    basin = keep_basin(dem, directions, basin_outlet)
    if fill_from_outlet:
        # The DEM was to be the basin: a cell the fill could not reach lies apart from it.
        apart = [(r, c) for r in range(dem.nrows) for c in range(dem.ncols)
                 if dem.rows[r][c] != NODATA and basin.rows[r][c] == NODATA]
        if apart:
            raise BasinError(f"{len(apart)} cells of the DEM are not joined to the outlet (the first: row "
                             f"{apart[0][0] + 1}, column {apart[0][1] + 1})")
    dem = basin
    directions = d8_directions(dem, basin_outlet)
    count = accumulation(dem, directions)
    cuts = {}
    for code, cell, snap in outlets:
        if snap:
            r, c = cell
            cell = max(((count[r + dr][c + dc], (r + dr, c + dc)) for dr in (-1, 0, 1) for dc in (-1, 0, 1)
                        if inside(dem.rows, r + dr, c + dc)), default=(0, cell))[1]
        if dem.rows[cell[0]][cell[1]] == NODATA:
            raise BasinError(f"the outlet of sub-basin {code} (row {cell[0] + 1}, column {cell[1] + 1}) does not "
                             "drain to the basin's outlet")
        if cell in cuts:
            raise BasinError(f"sub-basins {cuts[cell]} and {code} have the same outlet cell")
        cuts[cell] = code
    main = main_river(directions, count, basin_outlet)
    rivers = river_cells(count, main if main_to_head else [], river_threshold)
    if confluences:
        if len(outlets) > 1:
            raise BasinError("sub-basins at the confluences take one outlet only")
        cuts = confluence_outlets(directions, count, rivers, basin_outlet)
        if outlets:
            cuts[basin_outlet] = outlets[0][0]
    default = cuts.get(basin_outlet, 1)
    zones = subbasins(dem, directions, cuts, default)
    t = Terrain()
    t.dem, t.directions, t.count, t.main, t.rivers, t.zones = dem, directions, count, main, rivers, zones
    t.outlet, t.cuts = basin_outlet, cuts
    t.times = flow_times(dem, directions, zones, rivers, velocities[0], velocities[1], outlet_seconds)
    t.width, t.depth = river_geometry(zones, count, rivers, dem.cellsize, width, depth)
    t.outlets = subbasin_outlets(directions, zones)
    t.routing = routing_network(dem, directions, zones)
    return t


def write_terrain(t, grids):
    """The terrain's grids in the folder `grids`."""
    dem = t.dem
    on = [[z != NODATA for z in row] for row in dem.rows]

    def masked(values):
        return [[v if on[r][c] else NODATA for c, v in enumerate(row)] for r, row in enumerate(values)]
    write_grid(os.path.join(grids, "dem.asc"), dem)
    write_grid(os.path.join(grids, "subbasins.asc"), dem, t.zones)
    write_grid(os.path.join(grids, "flow_directions.asc"), dem,
               masked([[ESRI_CODES[k] if k >= 0 else 0 for k in row] for row in t.directions]))
    write_grid(os.path.join(grids, "flow_accumulation.asc"), dem, masked(t.count))
    write_grid(os.path.join(grids, "flow_times.asc"), dem, t.times)
    write_grid(os.path.join(grids, "river_width.asc"), dem, t.width)
    write_grid(os.path.join(grids, "river_depth.asc"), dem, t.depth)


def replace_block(text, first, last, new):
    """`text` with the lines from the one starting with `first` up to the one before the line
    starting with `last` replaced by `new`."""
    start = text.index("\n" + first) + 1
    end = text.index("\n" + last, start) + 1
    return text[:start] + new + text[end:]


def write_control(t, target, dem_name, days, landuse, soils, gauge, meteo, start=None, place=None, run=None):
    """The run's files from the example's template (its basic set-up: every sub-model of a
    mountain basin but layered snow, silting-up, irrigation and data assimilation), on the
    prepared terrain: land use and soils from the grids given or the template's meadow on sandy
    loam everywhere, the station files of `meteo` or the example's. `run` (a RunChoices) holds
    the choices of basin_control.py; with a spin-up the spin-up's control file is written too.
    Returns the defaults taken, as lines to print."""
    from basin_control import RunChoices, finish_control, profile_depth
    run = run or RunChoices()
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    sys.path.insert(0, os.path.join(root, "examples"))
    import make_example
    make_example.main(target, min(days, 61), full=False)
    grids = os.path.join(target, "grids")
    dem = t.dem
    zones = t.zones
    example_areas = make_example.example_areas()

    def constant(value):
        return [[NODATA if z == NODATA else value for z in row] for row in zones]
    write_terrain(t, grids)
    # Every grid of the template is rewritten on the basin's cells: its constants keep their value.
    for name in os.listdir(grids):
        if name in ("dem.asc", "subbasins.asc", "flow_directions.asc", "flow_accumulation.asc", "flow_times.asc",
                    "river_width.asc", "river_depth.asc") or not name.endswith(".asc"):
            continue
        with open(os.path.join(grids, name)) as f:
            values = {v for v in f.read().split("\n", 6)[6].split() if v != str(NODATA)}
        if name in ("river_links.asc", "kolmation.asc"):
            continue
        if name == "landuse.asc":
            rows = copy_codes(landuse, dem, "land use") if landuse else constant(3)
        elif name == "soils.asc":
            rows = copy_codes(soils, dem, "soil") if soils else constant(2)
        elif name == "aquifer_thickness_1.asc":
            # The run takes the soil profile's depth; the grid says what it is.
            rows = constant(profile_depth())
        elif len(values) <= 1:
            # A constant, or nodata everywhere (a boundary condition nowhere).
            rows = constant(float(values.pop()) if values else NODATA)
        else:
            raise BasinError(f"the template's grid {name} is not constant: it cannot follow the basin")
        write_grid(os.path.join(grids, name), dem, rows)
    rivers = t.rivers
    write_grid(os.path.join(grids, "river_links.asc"), dem, constant(0))
    kolmation = os.path.join(grids, "kolmation.asc")
    if os.path.exists(kolmation):
        write_grid(kolmation, dem, [[NODATA if z == NODATA else (1e-5 if (r, c) in rivers else 0)
                                     for c, z in enumerate(row)] for r, row in enumerate(zones)])
    ctl_path = os.path.join(target, "example.ctl")
    with open(ctl_path) as f:
        text = f.read()
    os.remove(ctl_path)
    if gauge:
        shutil.copyfile(gauge, os.path.join(target, "observed_discharge.txt"))
    else:
        os.remove(os.path.join(target, "observed_discharge.txt"))
    if meteo:
        for name in os.listdir(os.path.join(target, "meteo")):
            if not os.path.exists(os.path.join(meteo, name)):
                raise BasinError(f"the station folder {meteo} has no {name}")
            shutil.copyfile(os.path.join(meteo, name), os.path.join(target, "meteo", name))
    texts = {"basin.ctl": (text, start, days)}
    if run.spin_up:
        # The warm run: the same set-up reading every sub-model's state (the spin-up's end state).
        warm_folder = os.path.join(target, ".warm_template")
        make_example.main(warm_folder, min(days, 61), storage_mode=1, full=False)
        with open(os.path.join(warm_folder, "example.ctl")) as f:
            warm = f.read()
        shutil.rmtree(warm_folder)
        texts = {"spinup.ctl": (text, run.spin_up[0], run.spin_up[1]), "basin.ctl": (warm, start, days)}
    defaults = []
    for name, (template, first_day, length) in texts.items():
        out = terrain_control(t, template, make_example.routing_section(example_areas), dem_name, gauge,
                              first_day if meteo else None, length, place)
        out, said = finish_control(out, t, length, run, spin_up=name == "spinup.ctl" and run.spin_up is not None)
        defaults = defaults or said
        with open(os.path.join(target, name), "w") as f:
            f.write(out)
    return defaults


def terrain_control(t, text, old, dem_name, gauge, start, days, place):
    """The template's control text on the prepared terrain: routing, output list, points,
    the soil model's columns per sub-basin and control point, the period and the place."""
    zones = t.zones
    dem = t.dem
    text = text.replace(text.split("\n", 1)[0], f"# Kalmo basin prepared from {dem_name} by prepare_basin.py", 1)
    # The routing: the descriptions of the terrain, with no reservoir or intake.
    codes = sorted(t.outlets)
    lines = routing_lines(t.routing, t.width, t.depth, t.outlets)
    header = old.split("\nTG ", 1)[0].split("\n")
    outlet_code = zones[t.outlet[0]][t.outlet[1]]
    at = header.index("observed_discharge.txt")
    if gauge:
        header[at + 1:at + 3] = ["1       column descriptors", f"{outlet_code} 1     outlet (sub-basin {outlet_code}) "
                                 "in column 1"]
    else:
        header[at + 1:at + 3] = ["0       column descriptors (no gauge)"]
    if not lines:
        # One sub-basin: its own runoff leaves the basin; the routing has nothing to route.
        header[1] = "0       discharge routing off (one sub-basin)"
    text = text.replace(old, "\n".join(header + lines) + "\n\n")
    # Sub-basins written separately: all of them, one code a line, rising.
    text = replace_block(text, "[output_list]", "[coordinates]",
                         "[output_list]\n" + f"{len(codes)}\n" + "".join(f"{c}\n" for c in codes) + "\n")
    # The point series at the basin's outlet.
    x, y = dem.centre_of(*t.outlet)
    text = replace_block(text, "[special_output]", "}",
                         "[special_output]\n1       time series at points\n60      time step in minutes\n"
                         "numfiles = 1;\n{ filename = points.txt; header = meteorology_at_the_outlet;\n"
                         f"  entity {{ ID = temperature; Symbol = T; Xcoords = {x:.0f}; Ycoords = {y:.0f}; }}\n"
                         f"  entity {{ ID = precipitation; Symbol = P; Xcoords = {x:.0f}; Ycoords = {y:.0f}; }}\n")
    # The soil model's values per sub-basin: one column per sub-basin, each with the value of the
    # template's first sub-basin.
    lines_out, columns = [], 0
    for line in text.split("\n"):
        words = line.split()
        if line.startswith("1 2 3 ") and "sub-basin codes" in line:
            columns = 3
            line = " ".join(str(c) for c in codes) + "   sub-basin codes, one column each"
        elif columns and len(words) > columns and all(is_number(w) for w in words[:columns]):
            line = " ".join([words[0]] * len(codes)) + "   " + " ".join(words[columns:])
        else:
            columns = 0
        lines_out.append(line)
    text = "\n".join(lines_out)
    # The soil model's control point: the basin's outlet cell (rows and columns from 1).
    text = re.sub(r"\n\d+ \d+(\s+control point \(row, column\))",
                  f"\n{t.outlet[0] + 1} {t.outlet[1] + 1}\\1", text)
    text = text.replace("subbasins.asc      the three sub-basins: 1 lower valley, 2 west, 3 east",
                        f"subbasins.asc      the {len(codes)} sub-basins")
    if start:
        # The period of the user's station files: from hour 1 of the first day to hour 24 of the last.
        end = start + datetime.timedelta(days=days - 1)
        text = replace_block(text, "[model_time]", "[", "[model_time]\n" + "".join(
            f"{v:<8}{what}\n" for v, what in ((1, "starting hour"), (start.day, "starting day"),
                                              (start.month, "starting month"), (start.year, "starting year"),
                                              (24, "ending hour"), (end.day, "ending day"), (end.month, "ending month"),
                                              (end.year, "ending year"))) + "\n")
    if place:
        text = re.sub(r"\n\S+(\s+geographic latitude)", f"\n{place[0]:g}\\1", text)
        text = re.sub(r"\n\S+(\s+geographic longitude)", f"\n{place[1]:g}\\1", text)
    return text


def is_number(word):
    try:
        float(word)
        return True
    except ValueError:
        return False


def copy_codes(path, dem, what):
    grid = read_ascii_grid(path)
    if (grid.ncols, grid.nrows, grid.xll, grid.yll, grid.cellsize) != (dem.ncols, dem.nrows, dem.xll, dem.yll,
                                                                       dem.cellsize):
        raise BasinError(f"the {what} grid {path} has another geometry than the DEM")
    rows = []
    for r, row in enumerate(dem.rows):
        out = []
        for c, z in enumerate(row):
            v = grid.rows[r][c]
            if z != NODATA and (v == NODATA or v != int(v)):
                raise BasinError(f"the {what} grid {path} has no whole-number code at row {r + 1}, column {c + 1}")
            out.append(NODATA if z == NODATA else int(v))
        rows.append(out)
    return rows


def move_into(source, target):
    """Moves the files of the folder `source` into `target`, replacing those of the same name."""
    for folder, _, files in os.walk(source):
        into = os.path.join(target, os.path.relpath(folder, source))
        os.makedirs(into, exist_ok=True)
        for name in files:
            os.replace(os.path.join(folder, name), os.path.join(into, name))


# The template's search radius of the station interpolation (m).
SEARCH_RADIUS = 50000.0


def add_months(day, months):
    """The same day `months` calendar months later (earlier when negative), at most the month's last."""
    index = day.year * 12 + day.month - 1 + months
    year, month = divmod(index, 12)
    last = (datetime.date(year + (month + 1) // 12, (month + 1) % 12 + 1, 1) - datetime.timedelta(days=1)).day
    return datetime.date(year, month + 1, min(day.day, last))


def choose_run(args, t):
    """The station files checked against the run (and its spin-up), and the choices that follow:
    a RunChoices with the lines `defaults` and `warnings` to print."""
    from basin_control import (DEEP_LAYERS, DEEP_THICKNESS, RunChoices, lower_boundary_from, profile_depth,
                               start_table_depth)
    import station_files
    run = RunChoices(hourly_grids=args.hourly_grids)
    run.warnings = []
    run.defaults = [
        "land use: " + (f"the grid {args.landuse}" if args.landuse else "meadow (code 3 of [landuse_table]) on every "
                        "cell (--landuse GRID)"),
        "soil: " + (f"the grid {args.soils}" if args.soils else "sandy loam (code 2 of [soil_table]) on every cell "
                    "(--soils GRID)") + f"; 12 layers of 0.1 m over {DEEP_LAYERS} of {DEEP_THICKNESS:g} m: a profile "
        f"{profile_depth():g} m deep, the water table of a cold start {start_table_depth():g} m deep, below the roots of "
        "every land use of the table (1 m at most)",
        f"groundwater: layer 1 is the saturated part of the soil profile (down to {profile_depth():g} m), layer 2 an "
        "aquifer of 20 m below it (aquifer_thickness_2.asc)"]
    start = args.start or datetime.date(2020, 5, 1)
    midnight = datetime.datetime.combine(start, datetime.time())
    first, last = midnight + datetime.timedelta(hours=1), midnight + datetime.timedelta(days=args.days)
    months = None
    if args.spin_up is not None:
        text = args.spin_up.strip().lower()
        months = 12 if text == "year" else int(text) if text.isdigit() else 0
        if not months > 0:
            raise BasinError(f"--spin-up '{args.spin_up}' is no number of months above 0 and not 'year'")
        if not args.meteo:
            raise BasinError("--spin-up needs station files that cover it (--meteo)")
    if not args.meteo:
        return run
    cells = [t.dem.centre_of(r, c) for r, row in enumerate(t.dem.rows) for c, z in enumerate(row) if z != NODATA]
    check = station_files.check_station_files(args.meteo, first, last, cells, SEARCH_RADIUS)
    errors = check.errors
    if months and not errors:
        before = add_months(start, -months)
        if check.first <= datetime.datetime.combine(before, datetime.time()) + datetime.timedelta(hours=1):
            run.spin_up = (before, (start - before).days)
        elif months % 12 == 0 and (add_months(start, months) - start).days <= args.days:
            # The run's own first years: the spin-up ends where the run begins in the year.
            run.spin_up = (start, (add_months(start, months) - start).days)
        else:
            errors.append(f"a spin-up of {months} months needs station data from {before} (the files begin with "
                          f"{station_files.hours_text(check.first)}) or, for whole years, a run at least as long")
    if errors:
        raise BasinError("\nFATAL: ".join(errors))
    run.scaling = check.scaling
    run.warnings = check.warnings
    means = station_files.station_means(check.files["temperature"], first, last)
    run.lower_boundary = lower_boundary_from(means)
    return run


def main(argv=None):
    parser = argparse.ArgumentParser(description="Prepares a Kalmo basin from a DEM and the outlets of its "
                                                 "sub-basins.")
    parser.add_argument("dem", help="the DEM: ESRI ASCII grid, or GeoTIFF with GDAL's Python bindings")
    parser.add_argument("target", help="folder to write the basin into")
    parser.add_argument("--outlet", action="append", default=[], metavar="[CODE:]X,Y",
                        help="outlet of a sub-basin, in map coordinates (snapped to the cell draining most within "
                             "one cell) or as CODE:rROW,cCOL (from 1, row 1 in the north); the first is the "
                             "basin's outlet (code 1 by default). Without any: the lowest cell of the edge")
    parser.add_argument("--confluences", action="store_true",
                        help="one sub-basin per river branch between confluences (with one outlet at most)")
    parser.add_argument("--river-cells", type=int, default=30,
                        help="cells a cell must drain to carry a river (30 by default)")
    parser.add_argument("--main-river-to-head", action="store_true",
                        help="the main river (from the outlet always to the neighbour draining most) carries a river "
                             "up to the head of its valley, whatever it drains")
    parser.add_argument("--fill-gradient", type=float, default=0.005,
                        help="least gradient of a filled cell towards its outlet (0.005: 0.5 %%)")
    parser.add_argument("--fill-from-outlet", action="store_true",
                        help="the DEM holds the basin alone: fill its pits from the outlet only, not from its edge")
    parser.add_argument("--velocity", type=float, nargs=2, default=[0.1, 1.0], metavar=("SLOPES", "RIVERS"),
                        help="flow velocities (m/s) over the slopes and in the rivers for the flow times")
    parser.add_argument("--width", type=float, nargs=2, default=[5.0, 0.4], metavar=("A", "B"),
                        help="river width a * (drained km2)^b in m")
    parser.add_argument("--depth", type=float, nargs=2, default=[0.8, 0.2], metavar=("A", "B"),
                        help="river depth a * (drained km2)^b in m")
    parser.add_argument("--days", type=int, default=31,
                        help="days of the run: from 1 May 2020 with the example's station files (1..61), from --start "
                             "with those of --meteo")
    parser.add_argument("--start", type=datetime.date.fromisoformat, metavar="YYYY-MM-DD",
                        help="first day of the run (the station files of --meteo must begin with its hour 1)")
    parser.add_argument("--latitude", type=float, help="geographic latitude of the basin (the template's 47.0)")
    parser.add_argument("--longitude", type=float, help="geographic longitude of the basin (the template's 8.5)")
    parser.add_argument("--landuse", help="land-use grid of the DEM's geometry (codes of the template's table)")
    parser.add_argument("--soils", help="soil grid of the DEM's geometry (codes of the template's table)")
    parser.add_argument("--gauge", help="observed discharge at the basin's outlet (the layout of the example's)")
    parser.add_argument("--meteo", help="folder of the station files, named as the example's in meteo/")
    parser.add_argument("--terrain-only", action="store_true", help="write the terrain's grids only")
    # The run's output and its spin-up.
    parser.add_argument("--hourly-grids", action="store_true",
                        help="grids every hour also in runs longer than a month (which otherwise write them monthly "
                             "and at the end, and their log daily)")
    parser.add_argument("--spin-up", metavar="MONTHS|year",
                        help="a spin-up run of MONTHS months (year: 12) before the run, and the run warm from its "
                             "end state: spinup.ctl and basin.ctl. It runs over the months before --start where the "
                             "station files hold them, else over the run's own first years")
    args = parser.parse_args(argv)
    try:
        if not 1 <= args.days <= (36600 if args.meteo else 61):
            raise BasinError("--days must lie between 1 and 61 with the example's station files"
                             if not args.meteo else "--days must be above 0")
        if args.start and not args.meteo:
            raise BasinError("--start needs the station files of that period (--meteo)")
        if (args.latitude is None) != (args.longitude is None):
            raise BasinError("give --latitude and --longitude together")
        for name, value in (("--river-cells", args.river_cells), ("--fill-gradient", args.fill_gradient),
                            ("--velocity", min(args.velocity))):
            if not value > 0:
                raise BasinError(f"{name} must be above 0")
        raw = read_dem(args.dem)
        outlets = [parse_outlet(text, raw, 1 if k == 0 else k + 1) for k, text in enumerate(args.outlet)]
        t = prepare_terrain(raw, outlets, args.river_cells, args.fill_gradient, args.fill_from_outlet,
                            args.confluences, tuple(args.velocity), 1800.0, tuple(args.width), tuple(args.depth),
                            args.main_river_to_head)
        # Everything is written into a folder of its own and moved into the target when complete,
        # so that a refused preparation leaves the target as it was.
        parent = os.path.dirname(os.path.abspath(args.target))
        os.makedirs(parent, exist_ok=True)
        work = os.path.join(parent, f".{os.path.basename(os.path.abspath(args.target))}.tmp{os.getpid()}")
        try:
            os.makedirs(os.path.join(work, "grids"))
            if args.terrain_only:
                write_terrain(t, os.path.join(work, "grids"))
            else:
                run = choose_run(args, t)
                defaults = write_control(t, work, os.path.basename(args.dem), args.days, args.landuse, args.soils,
                                         args.gauge, args.meteo, args.start,
                                         None if args.latitude is None else (args.latitude, args.longitude), run)
            move_into(work, args.target)
        finally:
            shutil.rmtree(work, ignore_errors=True)
    except BasinError as e:
        print(f"FATAL: {e}", file=sys.stderr)
        return 2
    cells = sum(z != NODATA for row in t.dem.rows for z in row)
    print(f"{args.target}: {cells} cells, {len(t.outlets)} sub-basins, {len(t.rivers)} river cells")
    if not args.terrain_only:
        for line in run.warnings:
            print(f"WARNING: {line}")
        print("defaults taken (change them in basin.ctl or with the options named):")
        for line in run.defaults + defaults:
            print(f"  {line}")
        if run.spin_up:
            print(f"spin-up from {run.spin_up[0]} for {run.spin_up[1]} days into grids/, then the run warm from its "
                  f"state; run them with the same number of processes:\n  cd {args.target} && mpirun -np 2 kalmo "
                  "spinup.ctl -diagfile:grids/kalmo.xml\n  cd {args.target} && mpirun -np 2 kalmo basin.ctl "
                  "-diagfile:output/kalmo.xml".replace("{args.target}", args.target))
        else:
            print(f"run it with: cd {args.target} && mpirun -np 2 kalmo basin.ctl -diagfile:output/kalmo.xml")
    return 0


if __name__ == "__main__":
    sys.exit(main())
