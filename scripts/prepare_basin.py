#!/usr/bin/env python3
"""Prepares a basin for Kalmo from its terrain: from a DEM and the outlets of its sub-basins,
writes every grid and file a run needs that follows from the terrain, and a control file.

    prepare_basin.py DEM TARGET --outlet X,Y [--outlet CODE:X,Y ...] [options]

DEM is an ESRI ASCII grid (a GeoTIFF where GDAL's Python bindings are installed) in a metric
projection. TARGET gets grids/ (dem.asc filled, subbasins.asc, flow_directions.asc,
flow_accumulation.asc, flow_times.asc, river_depth.asc, river_width.asc, river_links.asc,
fill_depth.asc and the constant grids of the template), basin_map.png, outlets.csv, meteo/ (the
example's station files until the user's replace them) and basin.ctl.

The terrain work, in order:
- voids: nodata cells enclosed by the DEM take the lowest height around them, so that a river
  crosses them;
- pits: every depression is filled to the level at which it spills towards the basin's edge
  (or, with --fill-from-outlet, its outlet), and the cells of the flats this leaves rise from
  where they spill by a least slope (1e-4 times the distance, at least a millimetre; below the
  cells around the flat), so that each has a way down surface routing can carry; nothing else
  changes.
  --fill-gradient instead raises every cell lower than the cell a priority flood reached it from
  to that height plus a least gradient times the distance (the example's terrain);
- flow directions: D8, to the steepest downhill neighbour (the first of equal drops, north and
  then clockwise); a cell without a lower neighbour drains out of the grid;
- outlets: a point given in map coordinates on a river cell stays there; otherwise it moves to
  the nearest river cell within --snap-distance metres; every move is printed;
- the basin: the cells whose D8 path reaches the basin's outlet; every other cell is nodata;
- flow accumulation: the number of cells draining through every cell, itself included;
- rivers: the cells draining at least --river-area km2 (or --river-cells cells; with
  --main-river-to-head also the main river from the outlet up to the head of the valley,
  always to the neighbour draining the most cells);
- sub-basins: every cell takes the code of the first outlet below it on its D8 path;
- flow times: seconds along the D8 path to the sub-basin's outlet, at one velocity over the
  slopes and another in the rivers, plus a time to leave the outlet cell;
- river width and depth: a power of the drained area (km2) on river cells, 0 elsewhere;
- the routing description: each sub-basin flows into the sub-basin its outlet drains to (OL),
  through a channel of the flow length and the fall between the two outlets.

The work is done on numpy arrays (scripts/terrain.py) rather than by GRASS GIS (r.fill.dir,
r.watershed): the D8 order above and the example's gradient fill are what the example basin's
grids are made of, which neither tool reproduces, and GRASS adds 181 MB to a machine.
"""
import argparse
import datetime
import math
import os
import re
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import grid_io  # noqa: E402
from grid_io import NODATA  # noqa: E402
grid_io.need_numpy()
import numpy as np  # noqa: E402
import terrain as tr  # noqa: E402
from terrain import D8  # noqa: E402

# ESRI's codes of the D8 directions (1 east, 2 south-east, ... 128 north-east), written to
# flow_directions.asc for GIS programs; 0 where the water leaves the grid.
ESRI_CODES = np.array([64, 128, 1, 2, 4, 8, 16, 32, 0])


class BasinError(Exception):
    """A fault of the input, with the message to print; main() turns it into "FATAL: ..."."""


def Grid(rows, xll, yll, cellsize):
    """A raster from rows of values, NODATA outside."""
    values = np.array(rows, dtype=float)
    values[values == NODATA] = np.nan
    return grid_io.Grid(values, xll, yll, cellsize)


def read_dem(path):
    try:
        dem = grid_io.read_grid(path)
    except grid_io.GridError as e:
        raise BasinError(str(e))
    if getattr(dem, "geographic", False):
        raise BasinError(f"{path} is in degrees (geographic coordinates, cells {dem.cellsize:.6g} wide): the terrain "
                         "work needs square cells in metres. Reproject it to a metric system first, e.g. "
                         f"gdalwarp -t_srs EPSG:32632 -tr 1000 1000 -r bilinear {os.path.basename(path)} dem_utm.tif "
                         "(UTM zone 32N at 1 km; take the zone of your basin)")
    return dem


def write_grid(path, grid, values=None):
    grid_io.write_grid(path, grid, values)


def fill_voids(p):
    """Gives the nodata cells that the DEM encloses (not joined to the grid's border through
    nodata) the lowest height of the cells around them; returns their padded indices."""
    nan = np.isnan(p.z)
    outside = np.zeros(p.z.size, bool)
    ring = np.zeros((p.nrows + 2, p.width), bool)
    ring[0, :] = ring[-1, :] = ring[:, 0] = ring[:, -1] = True
    front = np.flatnonzero(ring.ravel())
    outside[front] = True
    size = p.z.size
    while front.size:
        nb = (front[:, None] + p.offsets[None, :]).ravel()
        nb = nb[(nb >= 0) & (nb < size)]
        nb = np.unique(nb[nan[nb] & ~outside[nb]])
        outside[nb] = True
        front = nb
    voids = np.flatnonzero(nan & ~outside)
    left = voids
    while left.size:
        around = p.z[left[:, None] + p.offsets[None, :]]
        known = ~np.isnan(around).all(axis=1)
        p.z[left[known]] = np.nanmin(around[known], axis=1)
        left = left[~known]
    p.index = np.flatnonzero(~np.isnan(p.z))
    return voids


def fill_terrain(p, seeds, gradient, cellsize):
    if gradient is not None:
        return tr.fill_with_gradient(p, seeds, gradient, cellsize)
    return tr.lift_flats(p, tr.fill_levels(p, seeds), seeds, cellsize)


def drainage(p, z, cells, terminals):
    """Directions (-1 at the ends) and compact successors (-1 at the ends) of `cells`."""
    k = tr.steepest(p, z, cells, terminals)
    ids = tr.compact_ids(p, cells)
    down = np.where(k >= 0, ids[cells + p.offsets[np.maximum(k, 0)]], -1)
    return k, down


def snap_outlets(p, raw, outlets, river0, count0, distance):
    """Each outlet's cell: one given by hand stays; a point on a river cell stays; any other
    moves to the nearest river cell within `distance` metres (of equals the one draining most).
    Returns [(code, cell, point, moved metres or None when no river is near)]."""
    cs = raw.cellsize
    reach = int(math.ceil(distance / cs)) + 1
    taken = []
    for code, cell, point in outlets:
        if point is None:
            taken.append((code, cell, None, 0.0))
            continue
        r, c = cell
        if river0[r, c]:
            taken.append((code, cell, point, 0.0))
            continue
        best = None
        for rr in range(max(r - reach, 0), min(r + reach + 1, raw.nrows)):
            for cc in range(max(c - reach, 0), min(c + reach + 1, raw.ncols)):
                if river0[rr, cc]:
                    x, y = raw.centre_of(rr, cc)
                    d = math.hypot(x - point[0], y - point[1])
                    if d <= distance and (best is None or (d, -count0[rr, cc], rr, cc) < best):
                        best = (d, -count0[rr, cc], rr, cc)
        if best is None:
            taken.append((code, cell, point, None))
        else:
            taken.append((code, (best[2], best[3]), point, best[0]))
    return taken


def routing_network(dem, directions, zones, outlets):
    """The routing descriptions of the sub-basins, upstream first: a list of (code, area of
    everything draining to its outlet in km2, [(tributary code, length m, slope, area km2)])."""
    km2 = (dem.cellsize / 1000.0) ** 2
    codes, counts = np.unique(zones[zones != NODATA], return_counts=True)
    own = {int(z): n * km2 for z, n in zip(codes, counts)}
    target, length = {}, {}
    for code, (r, c) in outlets.items():
        k = directions[r, c]
        if k < 0:
            continue
        target[code] = int(zones[r + D8[k][0], c + D8[k][1]])
        # The flow length from this outlet to the outlet of the sub-basin below.
        dist, cell = 0.0, (r, c)
        while cell != outlets[target[code]]:
            k = directions[cell]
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
    descriptions = []
    for code in sorted(outlets, key=lambda z: (-depth[z], z)):
        tributaries = []
        for t in sorted(tributaries_of.get(code, [])):
            (r0, c0), (r1, c1) = outlets[t], outlets[code]
            fall = dem.values[r0, c0] - dem.values[r1, c1]
            tributaries.append((t, length[t], max(fall / length[t], 0.001), round(area[t], 6)))
        if tributaries:
            descriptions.append((code, round(area[code], 6), tributaries))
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
    """CODE:X,Y or X,Y (map coordinates, moved onto a river, see snap_outlets) or CODE:rROW,cCOL
    (the cell itself, rows from 1 in the north, columns from 1 in the west). Returns (code,
    cell, point): point is None for a cell given by hand."""
    code, _, where = text.rpartition(":")
    try:
        code = int(code) if code else default_code
        a, b = where.split(",")
        if a.startswith("r") and b.startswith("c"):
            return code, (int(a[1:]) - 1, int(b[1:]) - 1), None
        x, y = float(a), float(b)
        if not (math.isfinite(x) and math.isfinite(y)):
            raise ValueError
        return code, dem.cell_of(x, y), (x, y)
    except ValueError:
        raise BasinError(f"the outlet '{text}' is not CODE:X,Y, X,Y or CODE:rROW,cCOL")


class Terrain:
    """Everything that follows from the DEM and the outlets."""


def prepare_terrain(raw, outlets, river_threshold, gradient=None, fill_from_outlet=False, confluences=False,
                    velocities=(0.1, 1.0), outlet_seconds=1800.0, width=(5.0, 0.4), depth=(0.8, 0.2),
                    main_to_head=False, snap_distance=None):
    """`outlets`: list of (code, (row, col), point): point the map coordinates (x, y) given, or
    None for a cell placed by hand (True stands for the centre of the cell). The basin's outlet
    is the first outlet given, or without outlets the lowest cell of the basin's edge.
    `gradient` None fills pits to their spill level (plus a least slope on the flats);
    a number fills with that least gradient. `snap_distance` (m) defaults to a cell's
    diagonal."""
    outlets = [(code, cell, raw.centre_of(*cell) if point is True else (point or None))
               for code, cell, point in outlets]
    nrows, ncols, cs = raw.nrows, raw.ncols, raw.cellsize
    for code, (r, c), _ in outlets:
        if not (0 <= r < nrows and 0 <= c < ncols) or np.isnan(raw.values[r, c]):
            raise BasinError(f"the outlet of sub-basin {code} (row {r + 1}, column {c + 1}) lies outside the DEM "
                             "or on a nodata cell")
        if not 0 <= code <= 32767:
            raise BasinError(f"sub-basin code {code} is not a whole number 0..32767")
    codes = [code for code, _, _ in outlets]
    if len(set(codes)) != len(codes):
        raise BasinError(f"a sub-basin code is given twice: {codes}")
    if snap_distance is None:
        snap_distance = cs * math.sqrt(2)
    p = tr.Padded(raw.values)
    voids = fill_voids(p)
    # The heights with the voids filled; the fills below work on copies of them.
    raw_z = p.z
    if p.index.size == 0:
        raise BasinError("the DEM holds no cell with a value")
    edges = tr.edge_cells(p)

    # The whole DEM filled from its edge: the rivers on which the outlets are placed.
    z0 = fill_terrain(p, edges, gradient, cs)
    count0_grid = None
    if any(point is not None for _, _, point in outlets):
        cells0 = p.index
        _, down0 = drainage(p, z0, cells0, None)
        _, count0 = tr.flow_order(down0)
        del down0
        count0_grid = np.zeros((nrows, ncols), np.int32)
        r0, c0 = p.cells(cells0)
        count0_grid[r0, c0] = count0
        del count0, r0, c0
        taken = snap_outlets(p, raw, outlets, count0_grid >= river_threshold, count0_grid, snap_distance)
    else:
        taken = [(code, cell, None, 0.0) for code, cell, _ in outlets]
    t = Terrain()
    t.snaps, t.voids = [], [tuple(int(v) for v in rc) for rc in zip(*p.cells(voids))]
    seen = {}
    for code, cell, point, moved in taken:
        if cell in seen:
            raise BasinError(f"sub-basins {seen[cell]} and {code} take the same outlet cell, row {cell[0] + 1}, column "
                             f"{cell[1] + 1}: place one of them by hand on the cell it should drain through, "
                             "with --outlet CODE:rROW,cCOL")
        seen[cell] = code
    if taken:
        basin_outlet = taken[0][1]
    else:
        zs = raw_z[edges]
        low = np.lexsort((p.cells(edges)[1], p.cells(edges)[0], zs))[0]
        basin_outlet = tuple(int(v) for v in np.array(p.cells(edges[low:low + 1])).ravel())
    o = p.flat_of(*basin_outlet)

    if fill_from_outlet:
        z = fill_terrain(p, np.array([o]), gradient, cs)
    elif z0[o] == raw_z[o]:
        # The outlet lies on no filled flat: seeding the fill there too changes nothing.
        z = z0
    else:
        z = fill_terrain(p, np.union1d(edges, [o]), gradient, cs)
    cells = p.index[~np.isnan(z[p.index])]
    k, down = drainage(p, z, cells, np.array([o]))
    ids = tr.compact_ids(p, cells)
    end = tr.follow_to_end(np.where(down >= 0, down, np.arange(cells.size, dtype=down.dtype)))
    in_basin = end == ids[o]
    if fill_from_outlet:
        # The DEM was to be the basin: a cell the fill could not reach lies apart from it.
        apart = np.setdiff1d(p.index, cells[in_basin])
        if apart.size:
            ar, ac = p.cells(apart[:1])
            raise BasinError(f"{apart.size} cells of the DEM are not joined to the outlet (the first: row "
                             f"{ar[0] + 1}, column {ac[0] + 1})")
    bcells = cells[in_basin]
    bk = k[in_basin]
    # The grids of the whole DEM go before those of the basin come (10^7 cells: 1.5 GB at most).
    del k, down, ids, end, cells, in_basin, z0
    bids = tr.compact_ids(p, bcells)
    bdown = np.where(bk >= 0, bids[bcells + p.offsets[np.maximum(bk, 0)]], -1)
    waves, count = tr.flow_order(bdown)
    br = (bcells // p.width - 1).astype(np.int32)
    bc = (bcells % p.width - 1).astype(np.int32)

    def grid_of(values, fill, dtype):
        out = np.full((nrows, ncols), fill, dtype)
        out[br, bc] = values
        return out
    dem = raw.like(grid_of(z[bcells], np.nan, float))
    directions = grid_of(bk, -1, np.int8)
    count_grid = grid_of(count, 0, np.int32)
    del z

    # The outlets on the basin.
    cuts = {}
    for code, cell, point, moved in taken:
        if np.isnan(dem.values[cell]):
            raise BasinError(f"the outlet of sub-basin {code} (row {cell[0] + 1}, column {cell[1] + 1}) does not "
                             "drain to the basin's outlet")
        cuts[cell] = code
        t.snaps.append((code, point, cell, moved))
    # The main river and the rivers.
    main, cell = [], basin_outlet
    while cell:
        main.append(cell)
        above = []
        for dr, dc, _ in D8:
            rr, cc = cell[0] - dr, cell[1] - dc
            if 0 <= rr < nrows and 0 <= cc < ncols and directions[rr, cc] >= 0 and \
                    (rr + D8[directions[rr, cc]][0], cc + D8[directions[rr, cc]][1]) == cell:
                above.append((count_grid[rr, cc], (rr, cc)))
        cell = max(above)[1] if above else None
    river = count >= river_threshold
    if main_to_head:
        for r, c in main:
            river[bids[p.flat_of(r, c)]] = True
    if confluences:
        if len(outlets) > 1:
            raise BasinError("sub-basins at the confluences take one outlet only")
        has = (bdown >= 0) & river
        into_river = has & river[np.maximum(bdown, 0)]
        inflows = np.bincount(bdown[into_river], minlength=bcells.size)
        cut = np.flatnonzero(into_river & (inflows[np.maximum(bdown, 0)] > 1))
        order = sorted(cut.tolist(), key=lambda i: (-count[i], br[i], bc[i]))
        cuts = {basin_outlet: outlets[0][0] if outlets else 1}
        for n, i in enumerate(order):
            cuts[(int(br[i]), int(bc[i]))] = n + 2
    default = cuts.get(basin_outlet, 1)
    # Sub-basins: the code of the first outlet at or below every cell.
    is_cut = np.zeros(bcells.size, bool)
    code_of = np.zeros(bcells.size, np.int32)
    for (r, c), code in cuts.items():
        i = bids[p.flat_of(r, c)]
        is_cut[i], code_of[i] = True, code
    own = np.arange(bcells.size, dtype=bdown.dtype)
    first_cut = tr.follow_to_end(np.where(is_cut | (bdown < 0), own, bdown))
    del own
    zone = np.where(is_cut[first_cut], code_of[first_cut], default).astype(np.int32)
    del first_cut, is_cut, code_of
    # Flow times, from the outlets upstream; the sums run in the order of the flow paths.
    slope_v, river_v = velocities
    seconds = np.zeros(bcells.size)
    for front in reversed(waves):
        d = bdown[front]
        same = (d >= 0) & (zone[np.maximum(d, 0)] == zone[front])
        kk = np.maximum(bk[front], 0)
        step = tr.DIST[kk] * cs / np.where(river[front], river_v, slope_v)
        seconds[front] = np.where(same, seconds[np.maximum(d, 0)] + step, outlet_seconds)
    t.times = grid_of(np.round(seconds, out=seconds), NODATA, np.int32)
    del waves, seconds
    km2 = (cs / 1000.0) ** 2
    area = count * km2
    t.raw = raw.like(p.to_grid(raw_z, np.nan)) if voids.size else raw
    del count, bk, bids, bcells, p, raw_z

    def power(a, b):
        v = np.power(area, b)
        v *= a
        np.round(v, 2, out=v)
        v[~river] = 0.0
        return grid_of(v, np.nan, float)
    t.dem, t.directions, t.count, t.main = dem, directions, count_grid, main
    t.river = grid_of(river, False, bool)
    t.rivers = {(int(r), int(c)) for r, c in zip(br[river], bc[river])}
    t.zones = grid_of(zone, NODATA, np.int32)
    t.outlet, t.cuts = basin_outlet, cuts
    t.width, t.depth = power(*width), power(*depth)
    del area
    # The outlet of every sub-basin: its cell whose path leaves it.
    leaves = np.flatnonzero((bdown < 0) | (zone[np.maximum(bdown, 0)] != zone))
    t.outlets = {}
    for i in leaves.tolist():
        zc, cell = int(zone[i]), (int(br[i]), int(bc[i]))
        if zc in t.outlets:
            o0 = t.outlets[zc]
            raise BasinError(f"sub-basin {zc} drains out at two cells, row {o0[0] + 1} column {o0[1] + 1} and row "
                             f"{cell[0] + 1} column {cell[1] + 1}")
        t.outlets[zc] = cell
    t.routing = routing_network(dem, directions, t.zones, t.outlets)
    t.fill_depth = raw.like(np.where(np.isnan(dem.values), np.nan, dem.values - t.raw.values))
    t.dem_cells = int(np.count_nonzero(~np.isnan(raw.values)))
    t.drained_by_dem = None if count0_grid is None else int(count0_grid[basin_outlet])
    return t


def write_terrain(t, grids):
    """The terrain's grids in the folder `grids`."""
    dem = t.dem
    off = np.isnan(dem.values)
    write_grid(os.path.join(grids, "dem.asc"), dem)
    write_grid(os.path.join(grids, "subbasins.asc"), dem, t.zones)
    write_grid(os.path.join(grids, "flow_directions.asc"), dem, np.where(off, NODATA, ESRI_CODES[t.directions]))
    write_grid(os.path.join(grids, "flow_accumulation.asc"), dem, np.where(off, NODATA, t.count))
    write_grid(os.path.join(grids, "flow_times.asc"), dem, t.times)
    write_grid(os.path.join(grids, "river_width.asc"), dem, t.width)
    write_grid(os.path.join(grids, "river_depth.asc"), dem, t.depth)
    write_grid(os.path.join(grids, "fill_depth.asc"), dem, t.fill_depth.values)


def terrain_report(t):
    """The lines the tool prints about the terrain: every outlet with the point given, the cell
    taken and the areas; what the fill and the voids changed; warnings where the basin looks
    wrong."""
    km2 = (t.dem.cellsize / 1000.0) ** 2
    lines, warnings = [], []
    own = {int(z): int(n) for z, n in zip(*np.unique(t.zones[t.zones != NODATA], return_counts=True))}
    for code, point, (r, c), moved in t.snaps:
        given = "by hand" if point is None else f"at {point[0]:.10g}, {point[1]:.10g}"
        if moved is None:
            how = f"no river cell within the snap distance: kept on row {r + 1}, column {c + 1} (off the rivers)"
            warnings.append(f"WARNING: the outlet of sub-basin {code} lies off the rivers (row {r + 1}, column "
                            f"{c + 1}); widen --snap-distance or place it with --outlet {code}:rROW,cCOL")
        elif moved > 0:
            how = f"moved {moved:.0f} m onto the river cell row {r + 1}, column {c + 1}"
        else:
            how = f"on row {r + 1}, column {c + 1}"
        lines.append(f"outlet of sub-basin {code}: given {given}, {how}; drains {t.count[r, c] * km2:.6g} km2, "
                     f"its sub-basin {own.get(code, 0) * km2:.6g} km2")
    raised = t.fill_depth.values > 0
    n = int(np.count_nonzero(raised))
    if n:
        r, c = np.unravel_index(np.nanargmax(t.fill_depth.values), t.fill_depth.values.shape)
        lines.append(f"fill: {n} cells raised, the most by {t.fill_depth.values[r, c]:.3f} m (row {r + 1}, column "
                     f"{c + 1}: {t.raw.values[r, c]:.6g} -> {t.dem.values[r, c]:.6g} m)")
    else:
        lines.append("fill: no cell raised")
    if t.voids:
        r, c = t.voids[0]
        lines.append(f"voids: {len(t.voids)} nodata cells inside the DEM took the lowest height around them (the "
                     f"first: row {r + 1}, column {c + 1})")
    cells = int(np.count_nonzero(~np.isnan(t.dem.values)))
    if t.drained_by_dem is not None and t.drained_by_dem > cells * 1.05:
        warnings.append(f"WARNING: the basin holds {cells * km2:.6g} km2, far less than the {t.drained_by_dem * km2:.6g} "
                        "km2 the DEM drains to its outlet")
    if cells < 25 or cells < 0.01 * t.dem_cells:
        warnings.append(f"WARNING: the basin holds only {cells} cells ({cells * km2:.6g} km2) of the DEM's "
                        f"{t.dem_cells}: is the outlet on the river, and does the DEM hold the whole valley?")
    if n > 0.5 * cells:
        warnings.append(f"WARNING: the fill raised {n} of the basin's {cells} cells: the DEM is flat or mostly pits; "
                        "its flow directions are the fill's, not the terrain's")
    return lines, warnings


def draw_map(folder, png):
    """basin_map.png from the grids written into `folder`; without matplotlib, a note instead."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("prepare_basin.py: no map drawn: matplotlib is missing (Debian: python3-matplotlib)", file=sys.stderr)
        return
    import basin_map
    basin_map.draw_basin_map(plt, folder, png)


def write_outlets(t, path):
    """outlets.csv: every outlet as given and as taken, with its areas."""
    km2 = (t.dem.cellsize / 1000.0) ** 2
    own = {int(z): int(n) for z, n in zip(*np.unique(t.zones[t.zones != NODATA], return_counts=True))}
    with open(path, "w") as out:
        out.write("code,x_given,y_given,row,column,x_taken,y_taken,moved_m,drained_km2,subbasin_km2\n")
        for code in sorted(t.outlets):
            r, c = t.outlets[code]
            snap = next((s for s in t.snaps if s[0] == code), None)
            point = snap[1] if snap and snap[1] else ("", "")
            moved = "" if snap is None or snap[3] is None else f"{snap[3]:.1f}"
            x, y = t.dem.centre_of(r, c)
            out.write(f"{code},{point[0]},{point[1]},{r + 1},{c + 1},{x!r},{y!r},{moved},"
                      f"{t.count[r, c] * km2:.6g},{own.get(code, 0) * km2:.6g}\n")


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
                    "river_width.asc", "river_depth.asc", "fill_depth.asc") or not name.endswith(".asc"):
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
    try:
        grid = grid_io.read_ascii_grid(path)
    except grid_io.GridError as e:
        raise BasinError(str(e))
    if (grid.ncols, grid.nrows, grid.xll, grid.yll, grid.cellsize) != (dem.ncols, dem.nrows, dem.xll, dem.yll,
                                                                       dem.cellsize):
        raise BasinError(f"the {what} grid {path} has another geometry than the DEM")
    on = ~np.isnan(dem.values)
    v = grid.values
    bad = on & (np.isnan(v) | (v != np.round(np.nan_to_num(v))))
    if bad.any():
        r, c = np.argwhere(bad)[0]
        raise BasinError(f"the {what} grid {path} has no whole-number code at row {r + 1}, column {c + 1}")
    return np.where(on, np.nan_to_num(v), NODATA).astype(np.int64)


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
    cells = [t.dem.centre_of(int(r), int(c)) for r, c in zip(*np.nonzero(~np.isnan(t.dem.values)))]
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
                        help="outlet of a sub-basin, in map coordinates (kept on a river cell, else moved to the "
                             "nearest river cell within --snap-distance) or as CODE:rROW,cCOL (the cell itself, from 1, "
                             "row 1 in the north); the first is the basin's outlet (code 1 by default). Without any: "
                             "the lowest cell of the edge")
    parser.add_argument("--confluences", action="store_true",
                        help="one sub-basin per river branch between confluences (with one outlet at most)")
    # The terrain's options.
    parser.add_argument("--river-area", type=float,
                        help="area in km2 a cell must drain to carry a river (5 km2 by default)")
    parser.add_argument("--river-cells", type=int,
                        help="instead of --river-area: the number of cells a cell must drain to carry a river")
    parser.add_argument("--snap-distance", type=float, metavar="METRES",
                        help="an outlet given in map coordinates off the rivers moves to the nearest river cell within "
                             "this distance (by default a cell's diagonal)")
    parser.add_argument("--main-river-to-head", action="store_true",
                        help="the main river (from the outlet always to the neighbour draining most) carries a river "
                             "up to the head of its valley, whatever it drains")
    parser.add_argument("--fill-gradient", type=float,
                        help="fill pits with this least gradient towards the outlet (the example's terrain: 0.005) "
                             "instead of to their spill level")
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
        if args.river_area is not None and args.river_cells is not None:
            raise BasinError("give --river-area or --river-cells, not both")
        for name, value in (("--river-cells", args.river_cells), ("--river-area", args.river_area),
                            ("--fill-gradient", args.fill_gradient), ("--snap-distance", args.snap_distance),
                            ("--velocity", min(args.velocity))):
            if value is not None and not value > 0:
                raise BasinError(f"{name} must be above 0")
        raw = read_dem(args.dem)
        outlets = [parse_outlet(text, raw, 1 if k == 0 else k + 1) for k, text in enumerate(args.outlet)]
        cell_km2 = (raw.cellsize / 1000.0) ** 2
        river_threshold = args.river_cells if args.river_cells is not None else \
            max(1, math.ceil((5.0 if args.river_area is None else args.river_area) / cell_km2 - 1e-9))
        t = prepare_terrain(raw, outlets, river_threshold, args.fill_gradient, args.fill_from_outlet,
                            args.confluences, tuple(args.velocity), 1800.0, tuple(args.width), tuple(args.depth),
                            args.main_river_to_head, args.snap_distance)
        lines, warnings = terrain_report(t)
        # Everything is written into a folder of its own and moved into the target when complete,
        # so that a refused preparation leaves the target as it was.
        parent = os.path.dirname(os.path.abspath(args.target))
        os.makedirs(parent, exist_ok=True)
        work = os.path.join(parent, f".{os.path.basename(os.path.abspath(args.target))}.tmp{os.getpid()}")
        try:
            os.makedirs(os.path.join(work, "grids"))
            write_outlets(t, os.path.join(work, "outlets.csv"))
            if args.terrain_only:
                write_terrain(t, os.path.join(work, "grids"))
            else:
                run = choose_run(args, t)
                defaults = write_control(t, work, os.path.basename(args.dem), args.days, args.landuse, args.soils,
                                         args.gauge, args.meteo, args.start,
                                         None if args.latitude is None else (args.latitude, args.longitude), run)
            draw_map(work, os.path.join(work, "basin_map.png"))
            move_into(work, args.target)
        finally:
            shutil.rmtree(work, ignore_errors=True)
    except BasinError as e:
        print(f"FATAL: {e}", file=sys.stderr)
        return 2
    for line in lines:
        print(line)
    for line in warnings:
        print(line, file=sys.stderr)
    cells = int(np.count_nonzero(~np.isnan(t.dem.values)))
    km2 = (t.dem.cellsize / 1000.0) ** 2
    print(f"{args.target}: {cells} cells ({cells * km2:.6g} km2), {len(t.outlets)} sub-basins, {len(t.rivers)} "
          f"river cells (draining {river_threshold} cells, {river_threshold * km2:.6g} km2, or more); the map: "
          f"{os.path.join(args.target, 'basin_map.png')}")
    if not args.terrain_only:
        for line in run.warnings:
            print(f"WARNING: {line}")
        print("defaults taken (change them in basin.ctl or with the options named):")
        for line in run.defaults + defaults:
            print(f"  {line}")
        if run.spin_up:
            print(f"spin-up from {run.spin_up[0]} for {run.spin_up[1]} days into grids/, then the run warm from its "
                  f"state; run them with the same number of processes:\n  cd {args.target} && mpirun -np 2 kalmo "
                  f"spinup.ctl -diagfile:grids/kalmo.xml\n  cd {args.target} && mpirun -np 2 kalmo basin.ctl "
                  "-diagfile:output/kalmo.xml")
        else:
            print(f"run it with: cd {args.target} && mpirun -np 2 kalmo basin.ctl -diagfile:output/kalmo.xml")
    return 0


if __name__ == "__main__":
    sys.exit(main())
