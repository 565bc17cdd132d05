#!/usr/bin/env python3
"""A run's snow, standing water, balances and flows read hour by hour, as a hydrologist reads them.

    check_run.py RUNDIR [--ctl FILE] [--window FIRST:LAST] [--checks a,b,...] [--print-only a,b,...]

RUNDIR is the run's folder: its control file (the only *.ctl in it, or --ctl) and the output
folder that control file names (output/ by default). The checks read the hourly grids and stacks
the run wrote (write code 2: snow_solid.asc, snow_liquid.asc, snow_outflow.asc,
surface_storage.asc, temperature.asc, precipitation.asc, the soil's and the snow layers'
temperature stacks soil_<date> and snow_<date>, the snow layers' density stack under a name of
its own, density_snowlayer.asc, written as dens_<date>, and the surface routing's fluxes stack
under a name whose first four letters are its own, flux.stk say) and its tables:

  a  layers: every pack of more than three layers' capacity (thickness x DryDensity of the snow
     type's largest layer) of solid snow is held in at least two layers, in every cell-hour;
  b  outflow and the pack's mass: the snow cover's outflow (snow_outflow.stat, and every hourly
     snow_outflow grid) is never negative; and from one hour to the next (hourly snow_solid and
     snow_liquid grids, precipitation, with snow on the canopy its hourly canopy_unload_snow and
     canopy_unload_liquid) a pack gains liquid water only from the hour's precipitation and the
     canopy's unloading and the ice it lost (melt), and ice only from these, the liquid water
     it lost (refreezing) and the water standing on the ground that the hour took away (it may have
     frozen into the pack's base; with the fluxes stack of e, what ran onto the cell over the
     surface within the hour and did not run off counts too). Water standing on the ground never
     enters the pack as liquid. Groundwater seeping up through saturated ground stands there and
     may freeze into the pack as well: with the soil's hourly soil_baseflow grids (the exchange with
     groundwater flow, m/s, negative upward), the water the groundwater sent up into the column in
     the hour counts too (the rate written at the end of the hour before: the soil takes it in the
     next hour). Where the run wrote hourly standing_water_frozen grids (the optional last entry of
     [LayeredSnowModel]: the standing water that froze into the pack's base in the hour, mm), the
     melt is the ice before plus the ice frozen in less the ice after, the pack gains ice only from
     precipitation, refreezing and the ice frozen in, and the ice frozen in is no more than the
     water on the ground as the soil's step found it: what stood there at the hour's start, the
     pack's outflow of the hour (snow_outflow: water it released onto the ground may freeze back
     into its base) and the seepage as above (with run-on, for an earlier sub-step's). The soil
     freezes it before the surface routing brings the hour's run-on, which refills the cell in a
     pulse (the neighbours' water of the hour reaches their ground at its start and drains away
     over it) that the fluxes stacks at the hour's ends miss: what the standing water lost over
     the hour may understate what froze. Without them a pack's own
     melt in an hour that standing water froze into its base cannot be told from standing water
     entering as liquid (the net ice change hides it), and the printout says so;
  c  frost: no cell holds more than 0.5 mm of standing water (surface_storage) under air below
     -5 degC for more than 24 hours on end: such water freezes. Water under a snow pack on a top
     soil layer above 0 degC does not count (with the layer temperature stacks): the pack
     insulates it from the air and the thawed ground keeps it at its melting point;
  d  warm packs: in cold dry hours (air below 0 degC, and neither precipitation nor thaw in the
     hour or the 48 before, as melt water and rain refreezing in a pack hold it near 0 degC for a
     day or two) no snow layer is more than 1 K warmer than both the top soil layer and the
     warmest air of the last 6 hours; and a pack that forms in an hour (no solid snow the hour
     before) is no more than 1 K warmer than all of the snow that fell (the air plus
     dTOffsetFreshSnow, at most 0 degC), the hour's air (at most 0 degC: a pack of a few
     millimetres takes it within the hour) and the top soil;
  e  pits: no cell whose neighbours (of the eight) include a lower one in the elevation model holds
     more than 20 mm of standing water that would take more than 24 hours to leave it: its
     residence time, the storage over the outflow of the hour (the sum of the outgoing fluxes of the
     surface routing's fluxes stack, written every hour under a name of its own, flux.stk say: flux_<date>).
     Sheet flow passes a cell in hours however deep it runs; water that hardly moves off a slope
     piles up, however short the spell. Only a pit may keep it, and the flat the fill made of one:
     where fill_depth.asc lies beside the elevation model (what the basin's preparation raised each
     cell by), a cell it raised lies on the floor of a filled depression, graded at 1e-4 towards
     its spill, down which sheet flow takes a day and more to cross a cell of 1 km (35 hours at
     22 mm): there the water need only leave (an outflow), however slowly;
  f  densities: no snow layer lies beyond the bounds of the model's snow density (50 and 550 kg/m3)
     nor sits at one of them (within 0.5 kg/m3) for more than 24 hours on end: a remnant melting
     out sits there for hours; a layer held there longer is not melting out, and the bound hides
     the density its snow and water would have had. Standing water that freezes into a pack's base
     joins it as ice (917 kg/m3): in the hour the cell's standing water fell (with hourly
     standing_water_frozen grids: in the hour they show ice frozen into the cell's pack), the
     lowest layer may lie between 550 and 917 kg/m3;
  g  balances: every row of water_balance.txt (and energy_balance.txt where the run writes it)
     closes to 1e-9 of its largest term (closing_error_rel);
  h  spikes: in the window FIRST:LAST (days YYYY-MM-DD, both whole) no sub-basin's soil_qb.stat or
     discharge.stat lies more than 5 % above both its neighbouring hours (a spike) or more than
     5 % below both (a dip): a recession in a dry frozen spell is smooth hour by hour. Without
     --window the check is left out.

Rows and columns are counted from 1 at the top left. Prints the figures of every check; a check
whose files the run did not write says so and fails. Checks named in --print-only are printed but
do not fail the run. Exits with 1 and a line "BROKEN: ..." per failed check, with 2 when a grid or
stack cannot be read (the file and line named), else 0.
"""
import argparse
import datetime
import glob
import math
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import grid_io  # noqa: E402

# --- readers (shared with the example's plausibility checks) ---------------------------------


def read_grid(path):
    """(rows of values, nodata) of a text grid."""
    header, rows = grid_io.read_text_grid(path)
    return rows, header.nodata


def read_stack(path):
    """A text stack: (columns, rows, levels, nodata, values); values[(r * columns + c) * (levels + 1) + level]."""
    header, values = grid_io.read_text_stack(path)
    return header.ncols, header.nrows, header.levels, header.nodata, values


def stack_cellsize(path):
    """The cell size of a text stack (its "cs" line)."""
    return grid_io.read_text_header(path).cellsize


def stat_columns(path):
    """Sub-basin codes and rows (date, values) of a statistics table."""
    codes, rows = None, []
    for line in open(path):
        fields = line.rstrip("\n").split("\t")
        head = fields[0].strip()
        if head in ("YY", "YYYY"):
            numbers = [f.strip().strip('"') for f in fields[4:]]
            codes = [int(float(v)) for v in numbers if re.fullmatch(r"-?[0-9.]+", v)]
        elif re.match(r"^20[0-9][0-9]$", head) and codes is not None:
            rows.append((tuple(int(v) for v in fields[:4]), [float(v) for v in fields[4:4 + len(codes)]]))
    if codes is None:
        raise SystemExit(f"{path}: no header row with the sub-basin codes")
    return codes, rows


def water_balance(path):
    """The rows of a balance table: {sub-basin or "basin": {column: value}}."""
    rows = {}
    names = None
    for line in open(path):
        if line.startswith("#"):
            continue
        fields = line.rstrip("\n").split("\t")
        if fields[0] == "sub-basin":
            names = fields
            continue
        if names:
            rows[fields[0]] = {n: float(v) for n, v in zip(names[1:], fields[1:])}
    return rows


def dated_grids(out, name):
    """The hourly grids <name>_YYYYMMDD.HHH of the output folder, in time order. A grid written
    again in the same hour (<name>_YYYYMMDD.HHH_001, a sub-step's) stands for the hour by its last."""
    pattern = re.compile(re.escape(name) + r"_([0-9]{8})\.([0-9]{3})(?:_([0-9]{3}))?$")
    found = {}
    for path in glob.glob(os.path.join(out, name + "_*")):
        m = pattern.fullmatch(os.path.basename(path))
        if m:
            key, again = (m.group(1), m.group(2)), int(m.group(3) or -1)
            if key not in found or again > found[key][0]:
                found[key] = (again, path)
    return [found[key][1] for key in sorted(found)]


def dated_key(path):
    name = os.path.basename(path)
    if re.search(r"\.[0-9]{3}_[0-9]{3}$", name):
        name = name[:-4]
    return name.rsplit("_", 1)[1]


def when(key):
    """'20210121.010' -> '2021-01-21 10 h'."""
    return f"{key[0:4]}-{key[4:6]}-{key[6:8]} {int(key[9:])} h"


def section_lines(ctl, name):
    """The non-empty lines of a [section] of the control file, comments kept."""
    lines, inside = [], False
    for line in open(ctl):
        text = line.strip()
        if text.startswith("["):
            inside = text.startswith(f"[{name}]")
            continue
        if inside and text:
            lines.append(text)
    return lines


def snow_layer_type(ctl):
    """(layers, capacity in mm) of snow type 1 of [LayeredSnowProperties] in the control file:
    its layer count and what its largest layer holds, thickness times DryDensity; None without
    layered snow."""
    if not os.path.exists(ctl):
        return None
    with open(ctl) as f:
        text = f.read()
    at = text.find("[LayeredSnowProperties]")
    if at < 0:
        return None
    block = text[text.find("{", at):text.find("}", at)]
    values = {k: v.replace(",", " ").split() for k, v in re.findall(r"(\w+)\s*=\s*([^;]+);", block)}
    # Layers given by horizons ("layers = 1 1 1;") take one value of a list each, the last repeated.
    horizons = [int(v) for v in values["layers"]]

    def per_layer(key):
        numbers = [float(v) for v in values[key]]
        return [numbers[min(h, len(numbers) - 1)] for h, count in enumerate(horizons) for _ in range(count)]
    capacities = [dz * rho for dz, rho in zip(per_layer("thickness"), per_layer("DryDensity"))]
    return sum(horizons), max(capacities)


def fresh_snow_offset(ctl):
    """dTOffsetFreshSnow of [LayeredSnowModel] (0 without it)."""
    for line in section_lines(ctl, "LayeredSnowModel"):
        words = line.split()
        if len(words) >= 2 and words[1] == "dTOffsetFreshSnow":
            return float(words[0])
    return 0.0


def stack_layers(values, nd, at, levels):
    """The levels 1 .. levels of one cell of a stack that hold a value."""
    return [values[at + k] for k in range(1, levels + 1) if values[at + k] != nd and values[at + k] > -9999.0]


# --- the checks: each prints its figures and returns the failures' texts ---------------------


class Run:
    def __init__(self, out, ctl, grids):
        self.out, self.ctl, self.grids = out, ctl, grids

    def hourly(self, name):
        return {dated_key(p): p for p in dated_grids(self.out, name)}


def missing(what):
    return [f"the run wrote no {what}"]


# The bounds of the model's snow density (kg/m3): a layer there was clamped, with the margin of the
# stacks' digits.
LEAST_DENSITY, MOST_DENSITY, DENSITY_MARGIN = 50.0, 550.0, 0.5
# A remnant melting out sits at a bound for hours; a layer held there for longer than a day is not
# melting out, and the bound hides the density its snow and water would have had.
BOUND_HOURS = 24
# Standing water freezes into a pack's base as ice.
ICE_DENSITY = 917.0


def check_layers(run):
    """a and f: the layers that hold a pack, and their densities."""
    kind = snow_layer_type(run.ctl) if run.ctl else None
    if kind is None:
        return missing("layered snow ([LayeredSnowProperties] in the control file)"), []
    layers, capacity = kind
    stacks = dated_grids(run.out, "dens")
    solid = run.hourly("snow_solid")
    standing = run.hourly("surface_storage")
    frozen_grids = run.hourly("standing_water_frozen")
    if not stacks:
        return missing("hourly snow-layer density stacks (density_snowlayer.asc, write code 2: dens_<date>)"), []
    if not solid:
        return missing("hourly solid snow grids (snow_solid_<date>)"), []
    bounded = beyond = deep = single = iced = 0
    standing_before = None
    spell, held_long, longest = {}, 0, (0, "")  # hours on end at a bound, per cell and layer
    lightest, densest = (1e9, ""), (-1e9, "")
    first_single, worst_single = "", (0.0, "")
    for path in stacks:
        key = dated_key(path)
        cols, rows, levels, nd, values = read_stack(path)
        pack = read_grid(solid[key]) if key in solid else None
        water = read_grid(standing[key]) if key in standing else None
        frozen = read_grid(frozen_grids[key]) if key in frozen_grids else None
        for r in range(rows):
            for c in range(cols):
                at = (r * cols + c) * (levels + 1)
                held = stack_layers(values, nd, at, levels)
                lowest = max((k for k in range(1, levels + 1) if values[at + k] != nd and values[at + k] > -9999.0),
                             default=0)
                froze = False
                if frozen is not None:
                    # The run tells the ice frozen in: run-on may have filled the water back up.
                    froze = frozen[0][r][c] != frozen[1] and frozen[0][r][c] > 0.0
                elif water is not None and standing_before is not None:
                    (now, wnd), (before, bnd) = water, standing_before
                    froze = now[r][c] != wnd and before[r][c] != bnd and now[r][c] < before[r][c]
                for k in range(1, levels + 1):
                    rho = values[at + k]
                    if rho == nd or rho <= -9999.0:
                        spell.pop((r, c, k), None)
                        continue
                    kg = 1000 * rho
                    if kg < lightest[0]:
                        lightest = (kg, f"row {r + 1} column {c + 1}, {when(key)}")
                    if kg > densest[0]:
                        densest = (kg, f"row {r + 1} column {c + 1}, {when(key)}")
                    if LEAST_DENSITY + DENSITY_MARGIN < kg < MOST_DENSITY - DENSITY_MARGIN:
                        spell.pop((r, c, k), None)
                        continue
                    if froze and k == lowest and MOST_DENSITY < kg < ICE_DENSITY + DENSITY_MARGIN:
                        iced += 1
                        spell.pop((r, c, k), None)
                        continue
                    bounded += 1
                    if not LEAST_DENSITY - DENSITY_MARGIN < kg < MOST_DENSITY + DENSITY_MARGIN:
                        beyond += 1
                    hours = spell[(r, c, k)] = spell.get((r, c, k), 0) + 1
                    if hours > BOUND_HOURS:
                        held_long += 1
                        if hours > longest[0]:
                            longest = (hours, f"row {r + 1} column {c + 1} layer {k}, {kg:.0f} kg/m3 until {when(key)}")
                if pack is None:
                    continue
                grid, pnd = pack
                mm = grid[r][c]
                if mm != pnd and mm > 3 * capacity:
                    deep += 1
                    if len(held) < 2:
                        single += 1
                        where = f"row {r + 1} column {c + 1}, {when(key)}: {mm:.1f} mm in {len(held)} layer"
                        first_single = first_single or where
                        if mm > worst_single[0]:
                            worst_single = (mm, where)
        standing_before = water
    print(f"a: {deep} cell-hours with more than {3 * capacity:g} mm of solid snow (3 x {capacity:g} mm a layer), "
          f"{single} of them in fewer than 2 of the {layers} layers"
          + (f" (first: {first_single}; largest: {worst_single[1]})" if single else ""))
    if lightest[1]:
        print(f"f: snow layer densities {lightest[0]:.0f} ({lightest[1]}) .. {densest[0]:.0f} kg/m3 ({densest[1]}), "
              f"{bounded} layer-hours at the bounds {LEAST_DENSITY:g} or {MOST_DENSITY:g} kg/m3, {beyond} beyond them, "
              f"{held_long} more than {BOUND_HOURS} hours on end at a bound, {iced} lowest layer-hours denser "
              f"with the ice of standing water that froze in the hour"
              + (f" (longest {longest[0]} hours, {longest[1]})" if held_long else ""))
    else:
        print("f: no snow layer held snow in any hour")
    a = [f"{single} cell-hours hold more than three layers' capacity of snow in one layer, first {first_single}, "
         f"largest {worst_single[1]}"] if single else []
    f = ([f"{beyond} snow layer-hours beyond the density bounds {LEAST_DENSITY:g} and {MOST_DENSITY:g} kg/m3 "
          f"(lightest {lightest[0]:.0f} at {lightest[1]}, densest {densest[0]:.0f} at {densest[1]})"] if beyond else []) \
        + ([f"snow layers held at a density bound for more than {BOUND_HOURS} hours on end in {held_long} layer-hours "
            f"(longest {longest[0]} hours, {longest[1]})"] if held_long else [])
    return a, f


def check_outflow(run):
    """b: no negative snow outflow, in the table and in the hourly grids."""
    failures = []
    table = os.path.join(run.out, "snow_outflow.stat")
    if not os.path.exists(table):
        return missing("snow_outflow.stat")
    codes, rows = stat_columns(table)
    negative, least = 0, (0.0, "")
    for date, values in rows:
        for code, v in zip(codes, values):
            if v < 0.0:
                negative += 1
                if v < least[0]:
                    least = (v, f"sub-basin {code}, {date[0]:04d}-{date[1]:02d}-{date[2]:02d} {date[3]} h")
    print(f"b: snow_outflow.stat negative in {negative} sub-basin-hours"
          + (f" (least {least[0]:.4g} mm, {least[1]})" if negative else ""))
    if negative:
        failures.append(f"snow_outflow.stat negative in {negative} sub-basin-hours, least {least[0]:.4g} mm in "
                        f"{least[1]}")
    grids = dated_grids(run.out, "snow_outflow")
    if grids:
        count, cells, total, least = 0, {}, 0.0, (0.0, "")
        for path in grids:
            grid, nd = read_grid(path)
            for r, row in enumerate(grid):
                for c, v in enumerate(row):
                    if v != nd and v < -1e-9:
                        count += 1
                        total += v
                        cells[(r, c)] = cells.get((r, c), 0.0) + v
                        if v < least[0]:
                            least = (v, f"row {r + 1} column {c + 1}, {when(dated_key(path))}")
        most = min(cells.items(), key=lambda item: item[1]) if cells else None
        print(f"b: negative snow outflow in {count} cell-hours of {len(cells)} cells, {total:.1f} cell-mm"
              + (f" (least {least[0]:.3f} mm at {least[1]}; most over the run {most[1]:.1f} mm at row "
                 f"{most[0][0] + 1} column {most[0][1] + 1})" if count else ""))
        if count:
            failures.append(f"snow outflow negative in {count} cell-hours of {len(cells)} cells, least "
                            f"{least[0]:.3f} mm at {least[1]}")
    return failures


# Row and column offsets of the surface routing's flow directions 1 .. 8 (north, then clockwise),
# the levels 1 .. 8 of its fluxes stack.
DIRECTION_ROW = (0, -1, -1, 0, 1, 1, 1, 0, -1)
DIRECTION_COLUMN = (0, 0, 1, 1, 1, 0, -1, -1, -1)


def surface_runon(run):
    """runon(key before, key, r, c): mm that the surface routing brought onto cell (r, c) and did not
    take away in the hour ending at `key`, from the fluxes stacks (m3/s) at the hour's start and end:
    the larger of the two inflows less the smaller of the two outflows, over the hour. 0 without the
    stacks."""
    base = fluxes_stack_base(run.ctl) if run.ctl else None
    paths = run.hourly(base) if base else {}
    if not paths:
        return lambda before, key, r, c: 0.0
    cache = {}

    def flows(key):
        """(inflow, outflow) grids of the hour ending at `key`, m3/s; None without its stack."""
        if key not in paths:
            return None
        if key not in cache:
            if len(cache) > 2:
                cache.clear()
            cols, rows, levels, nd, values = read_stack(paths[key])
            own = [[0.0] * cols for _ in range(rows)]
            towards = [[0.0] * cols for _ in range(rows)]
            for r in range(rows):
                for c in range(cols):
                    at = (r * cols + c) * (levels + 1)
                    for j in range(1, 9):
                        q = values[at + j]
                        if q == nd or q <= 0.0:
                            continue
                        own[r][c] += q
                        rr, cc = r + DIRECTION_ROW[j], c + DIRECTION_COLUMN[j]
                        if 0 <= rr < rows and 0 <= cc < cols:
                            towards[rr][cc] += q
            cache[key] = (towards, own)
        return cache[key]

    cellsize = stack_cellsize(next(iter(paths.values())))

    def runon(before, key, r, c):
        start, end = flows(before) if before else None, flows(key)
        if end is None:
            return 0.0
        inflow, outflow = end[0][r][c], end[1][r][c]
        if start is not None:
            inflow, outflow = max(inflow, start[0][r][c]), min(outflow, start[1][r][c])
        return max(0.0, inflow - outflow) * 3600 / (cellsize * cellsize) * 1000
    return runon


def check_pack_mass(run, tolerance=2e-3):
    """b: the pack's gains from one hour to the next against what can bring them.

    Liquid water comes from the hour's precipitation (and what the canopy unloaded, where the run
    writes canopy_unload_snow and canopy_unload_liquid) or from the pack's own ice (melt); ice from the
    precipitation, the pack's own liquid water (refreezing) or water standing on the ground that froze
    into its base, at most what the hour took from the standing water. Water running onto the cell
    over the surface within the hour stands there and may freeze into the pack too: with the surface
    routing's fluxes stack, the standing water the hour took counts what the neighbours sent
    towards the cell less what the cell sent away, at the larger inflow and the smaller outflow of
    the hour's start and end. Groundwater seeping up through saturated ground stands there too: with
    hourly soil_baseflow grids (m/s, negative upward) the upward exchange the soil took in the hour,
    the rate written at the end of the hour before, counts as well. With hourly
    standing_water_frozen grids the ice frozen in is known: it counts in the melt and in the ice's
    gains, and must not exceed the water standing at the hour's start and the pack's outflow of the
    hour (water it released onto the ground may freeze back into its base): the soil freezes it
    before the hour's run-on refills the cell. The grids' six digits allow
    `tolerance` mm and as much per 100 mm of the pack."""
    solid, liquid = run.hourly("snow_solid"), run.hourly("snow_liquid")
    rain, standing = run.hourly("precipitation"), run.hourly("surface_storage")
    runon = surface_runon(run)
    exchange, read = run.hourly("soil_baseflow"), {}

    def seepage(previous, r, c):
        """mm that groundwater flow sent up into the column of (r, c) in the hour after `previous`."""
        if previous not in exchange:
            return 0.0
        if previous not in read:
            read.clear()
            read[previous] = read_grid(exchange[previous])
        q, qnd = read[previous]
        return max(0.0, -q[r][c] * 3600 * 1000) if q[r][c] != qnd else 0.0

    # Snow on the canopy: what it lets fall onto the pack in the hour comes on top.
    unloaded = [run.hourly("canopy_unload_snow"), run.hourly("canopy_unload_liquid")]
    # The standing water that froze into the pack's base in the hour (mm): where the run wrote it,
    # the pack's own melt is what its ice lost with that ice counted in.
    frozen_grids = run.hourly("standing_water_frozen")
    # What the pack released in the hour reached the ground and may have frozen back into its base.
    released = run.hourly("snow_outflow")
    keys = [k for k in sorted(solid) if k in liquid and k in rain]
    if not keys:
        return missing("hourly solid and liquid snow grids with precipitation grids "
                       "(snow_solid_<date>, snow_liquid_<date>, precipitation_<date>)")
    wet = [0, set(), (0.0, ""), 0.0]  # cell-hours, cells, worst gain beyond what explains it, cell-mm
    icy = [0, set(), (0.0, ""), 0.0]
    pond = [0, set(), (0.0, ""), 0.0]  # ice frozen in beyond the standing water the hour took
    before, previous_key = None, None
    for key in keys:
        ws, snd = read_grid(solid[key])
        wl, lnd = read_grid(liquid[key])
        p, pnd = read_grid(rain[key])
        sw = read_grid(standing[key]) if key in standing else None
        canopy = [read_grid(grids[key]) for grids in unloaded if key in grids]
        frozen = read_grid(frozen_grids[key]) if key in frozen_grids else None
        outflow = read_grid(released[key]) if frozen is not None and key in released else None
        if before is not None:
            ws0, wl0, sw0 = before
            for r, row in enumerate(ws):
                for c, s1 in enumerate(row):
                    s0, l1, l0 = ws0[r][c], wl[r][c], wl0[r][c]
                    if snd in (s1, s0) or lnd in (l1, l0):
                        continue
                    fall = p[r][c] if p[r][c] != pnd and p[r][c] > 0.0 else 0.0
                    for grid, gnd in canopy:
                        fall += grid[r][c] if grid[r][c] != gnd and grid[r][c] > 0.0 else 0.0
                    margin = tolerance * (1 + (s0 + l0) / 100)
                    ice_in, lost = None, 0.0
                    if frozen is not None and frozen[0][r][c] != frozen[1]:
                        ice_in = max(0.0, frozen[0][r][c])
                        if outflow is not None and outflow[0][r][c] != outflow[1]:
                            lost = max(0.0, outflow[0][r][c])
                    if ice_in is not None and sw0 is not None and sw0[0][r][c] != sw0[1]:
                        # The soil freezes the water on the ground as its step finds it, before the
                        # surface routing brings the hour's run-on: what stood there at the hour's
                        # start and what reached the ground in the hour. Run-on refills the cell after
                        # the freezing, in a pulse the hour's two fluxes stacks do not show (every
                        # hour's water reaches the ground at its start and drains away over it):
                        # what the standing water lost over the hour may understate what froze.
                        pack_out = lost
                        lost = pack_out + max(0.0, sw0[0][r][c])
                        if ice_in - lost > margin:
                            # Run-on of an earlier sub-step of the hour may have frozen in a later one.
                            lost += runon(previous_key, key, r, c) + seepage(previous_key, r, c)
                    elif sw is not None and sw0 is not None and sw[0][r][c] != sw[1] and sw0[0][r][c] != sw0[1]:
                        pack_out = lost
                        lost = pack_out + max(0.0, sw0[0][r][c] - sw[0][r][c])
                        # What ran on only counts where the ice needs it: reading the fluxes costs.
                        if s1 - s0 - fall - max(0.0, l0 - l1) - lost > margin:
                            lost = pack_out + max(0.0, sw0[0][r][c] - sw[0][r][c] + runon(previous_key, key, r, c)
                                                  + seepage(previous_key, r, c))
                    if ice_in is None:
                        gains = ((wet, l1 - l0, fall + max(0.0, s0 - s1), "liquid"),
                                 (icy, s1 - s0, fall + max(0.0, l0 - l1) + lost, "ice"))
                    else:
                        # Melt is the ice the pack had and took in that it no longer holds; the
                        # standing water reaches the pack as ice only, and no more than it lost.
                        gains = ((wet, l1 - l0, fall + max(0.0, s0 + ice_in - s1), "liquid"),
                                 (icy, s1 - s0, fall + max(0.0, l0 - l1) + ice_in, "ice"),
                                 (pond, ice_in, lost, "frozen in"))
                    for book, gain, explained, what in gains:
                        beyond = gain - explained
                        if beyond > margin:
                            book[0] += 1
                            book[1].add((r, c))
                            book[3] += beyond
                            if beyond > book[2][0]:
                                book[2] = (beyond, f"row {r + 1} column {c + 1}, {when(key)}: ice {s0:.3f} -> "
                                           f"{s1:.3f} mm, liquid {l0:.3f} -> {l1:.3f} mm, precipitation {fall:.3f}"
                                           f" mm, " + ("water on the ground" if ice_in is not None else
                                                       "standing water the hour took") + f" {lost:.3f} mm"
                                           + (f", frozen in {ice_in:.3f} mm" if ice_in is not None else ""))
        before, previous_key = (ws, wl, sw), key
    failures = []
    if not frozen_grids:
        print("b: no hourly standing_water_frozen grids: the pack's own melt in an hour that standing water "
              "froze into its base cannot be told apart from standing water entering as liquid")
    for book, what, sources in ((wet, "liquid water", "precipitation and melt"),
                                (icy, "ice", "precipitation, refreezing and frozen standing water"),
                                (pond, "ice frozen in from standing water",
                                 "the water standing at the hour's start and reaching the ground in it")):
        print(f"b: packs gaining {what} beyond {sources}: {book[0]} cell-hours in {len(book[1])} cells, "
              f"{book[3]:.2f} cell-mm" + (f" (most {book[2][0]:.3f} mm at {book[2][1]})" if book[0] else ""))
        if book[0]:
            failures.append(f"packs gain {what} beyond {sources} in {book[0]} cell-hours of {len(book[1])} cells, "
                            f"{book[3]:.2f} cell-mm (most {book[2][0]:.3f} mm at {book[2][1]})")
    return failures


def check_frost(run, depth=0.5, cold=-5.0, hours=24):
    """c: standing water above `depth` mm under air below `cold` degC for at most `hours` hours on end.

    With the snow layers' and the soil's temperature stacks, water under a pack on a top soil layer
    above 0 degC is left out: the thawed ground below and the pack above keep it at 0 degC whatever
    the air does (water seeping up from thawed ground under a pack freezes into its base only as fast
    as the pack conducts the cold down)."""
    water, air = run.hourly("surface_storage"), run.hourly("temperature")
    snow, soil = run.hourly("snow"), run.hourly("soil")
    keys = [k for k in sorted(water) if k in air]
    if not keys:
        return missing("hourly standing water and air temperature grids (surface_storage_<date>, temperature_<date>)")
    spell, start = None, None  # per cell: hours on end, and the hour the spell began
    spells, cells, longest, deepest = 0, set(), (0, ""), (0.0, "")
    # Hours on end counting the sheltered ones too: what the shelter spares beyond `hours`.
    whole, spared, spared_cells, spared_longest = None, 0, set(), 0
    count = 0
    for key in keys:
        grid, nd = read_grid(water[key])
        t, tnd = read_grid(air[key])
        pack = read_stack(snow[key]) if key in snow and key in soil else None
        ground = read_stack(soil[key]) if pack else None
        if spell is None:
            spell = [[0] * len(row) for row in grid]
            whole = [[0] * len(row) for row in grid]
            start = [[""] * len(row) for row in grid]
        for r, row in enumerate(grid):
            for c, v in enumerate(row):
                if v != nd and t[r][c] != tnd and v > depth and t[r][c] < cold:
                    whole[r][c] += 1
                    if pack:
                        cols, _, levels, snd, values = pack
                        gcols, _, glevels, gnd, gvalues = ground
                        top = gvalues[(r * gcols + c) * (glevels + 1) + 1]
                        if stack_layers(values, snd, (r * cols + c) * (levels + 1), levels) and top != gnd \
                                and top > 0.0:
                            if whole[r][c] > hours:
                                spared += 1
                                spared_cells.add((r, c))
                                spared_longest = max(spared_longest, whole[r][c])
                            spell[r][c] = 0
                            continue
                    if spell[r][c] == 0:
                        start[r][c] = key
                    spell[r][c] += 1
                    if spell[r][c] > hours:
                        count += 1
                        cells.add((r, c))
                        if spell[r][c] == hours + 1:
                            spells += 1
                        if spell[r][c] > longest[0]:
                            longest = (spell[r][c], f"row {r + 1} column {c + 1} from {when(start[r][c])}")
                        if v > deepest[0]:
                            deepest = (v, f"row {r + 1} column {c + 1}, {when(key)}, air {t[r][c]:.1f} degC")
                else:
                    spell[r][c] = whole[r][c] = 0
    print(f"c: standing water above {depth:g} mm under air below {cold:g} degC for more than {hours} hours: "
          f"{spells} spells in {len(cells)} cells, {count} cell-hours beyond the {hours} hours"
          + (f" (longest {longest[0]} hours, {longest[1]}; deepest {deepest[0]:.2f} mm, {deepest[1]})" if count else "")
          + (f"; not counted, under a pack on thawed top soil: {spared} cell-hours beyond the {hours} hours in "
             f"{len(spared_cells)} cells (longest {spared_longest} hours)" if spared else ""))
    if count:
        return [f"standing water stays liquid under air below {cold:g} degC for more than {hours} hours in "
                f"{len(cells)} cells (longest {longest[0]} hours, {longest[1]}; deepest {deepest[0]:.2f} mm at "
                f"{deepest[1]})"]
    return []


def check_warm_packs(run, margin=1.0, after=48, lag=6):
    """d: snow layers in cold dry hours against the air and the top soil, and fresh packs against their snow.

    A cold dry hour has air below 0 degC and neither precipitation nor air at or above 0 degC in it or in the
    `after` hours before: melt water and rain held in a pack refreeze with their latent heat, which keeps a layer
    near 0 degC for a day or two while the snow above conducts the cold in slowly. The air a layer is held to is
    the warmest of the last `lag` hours, as a pack lags air that falls fast in the evening. A fresh pack (no
    solid snow the hour before, precipitation now) ends its first hour no more than `margin` warmer than the
    snow that fell (air + dTOffsetFreshSnow, at most 0 degC), the hour's air (at most 0 degC: a pack of a few
    millimetres takes its temperature within the hour) or the top soil it lies on, whichever is warmest."""
    snow, soil = run.hourly("snow"), run.hourly("soil")
    air, rain, solid = run.hourly("temperature"), run.hourly("precipitation"), run.hourly("snow_solid")
    keys = [k for k in sorted(snow) if k in soil and k in air and k in rain]
    if not keys:
        return missing("hourly snow-layer and soil temperature stacks with air and precipitation grids "
                       "(snow_<date>, soil_<date>, temperature_<date>, precipitation_<date>)")
    offset = fresh_snow_offset(run.ctl) if run.ctl else 0.0
    last_wet = {}  # (row, column) -> index of the last hour with precipitation or thaw
    airs = []  # the air grids of the last `lag` hours
    count, cells, worst = 0, set(), (0.0, "")
    fresh, fresh_worst, fresh_seen = 0, (0.0, ""), 0
    previous_solid = None
    for index, key in enumerate(keys):
        t, tnd = read_grid(air[key])
        p, pnd = read_grid(rain[key])
        airs = (airs + [(t, tnd)])[-lag:]
        cols, rows, levels, snd, values = read_stack(snow[key])
        scols, srows, slevels, ssnd, svalues = read_stack(soil[key])
        now_solid = read_grid(solid[key]) if key in solid else None
        for r in range(rows):
            for c in range(cols):
                a = t[r][c]
                if a == tnd:
                    continue
                if a >= 0.0 or (p[r][c] != pnd and p[r][c] > 0.0):
                    last_wet[(r, c)] = index
                layers = stack_layers(values, snd, (r * cols + c) * (levels + 1), levels)
                if not layers:
                    continue
                warmest = max(layers)
                top = svalues[(r * scols + c) * (slevels + 1) + 1]
                soil_known = top != ssnd and top > -9999.0
                dry = index - last_wet.get((r, c), -after - 1) > after
                held = max(g[r][c] for g, gnd in airs if g[r][c] != gnd)
                if dry and soil_known and warmest > max(held, top) + margin:
                    count += 1
                    cells.add((r, c))
                    if warmest - max(held, top) > worst[0]:
                        worst = (warmest - max(held, top), f"row {r + 1} column {c + 1}, {when(key)}: layer "
                                 f"{warmest:.2f} degC, air {a:.2f} degC (warmest of {lag} h {held:.2f}), "
                                 f"top soil {top:.2f} degC")
                if previous_solid is not None and now_solid is not None and p[r][c] != pnd and p[r][c] > 0.0:
                    before, bnd = previous_solid
                    if before[r][c] == bnd or before[r][c] <= 0.0:
                        fresh_seen += 1
                        # A fresh pack of a few millimetres takes the air's temperature within the hour.
                        bound = max(min(a + offset, 0.0), min(a, 0.0), top if soil_known else -9999.0)
                        if warmest > bound + margin:
                            fresh += 1
                            if warmest - bound > fresh_worst[0]:
                                fresh_worst = (warmest - bound, f"row {r + 1} column {c + 1}, {when(key)}: "
                                               f"{warmest:.2f} degC under air {a:.2f} degC, top soil {top:.2f} degC")
        previous_solid = now_solid
    print(f"d: snow layers more than {margin:g} K warmer than both the air and the top soil in cold dry hours "
          f"({after} h after precipitation or thaw): {count} cell-hours in {len(cells)} cells"
          + (f" (worst by {worst[0]:.2f} K: {worst[1]})" if count else ""))
    print(f"d: fresh packs (dTOffsetFreshSnow {offset:g} K) more than {margin:g} K warmer than their snow, the air "
          f"and the top soil: {fresh} of {fresh_seen} cell-hours"
          + (f" (worst by {fresh_worst[0]:.2f} K: {fresh_worst[1]})" if fresh else ""))
    failures = []
    if count:
        failures.append(f"snow layers more than {margin:g} K warmer than both the air and the top soil in cold dry "
                        f"hours ({after} h after precipitation or thaw) in {count} cell-hours of {len(cells)} cells (worst by {worst[0]:.2f} K: {worst[1]})")
    if fresh:
        failures.append(f"fresh snow more than {margin:g} K warmer than the air plus dTOffsetFreshSnow, the air and the top soil in {fresh} "
                        f"cell-hours (worst by {fresh_worst[0]:.2f} K: {fresh_worst[1]})")
    return failures


def elevation_path(run):
    """The elevation model the control file names ([elevation_model], in its InitialStateDirectory)."""
    folder = "grids/"
    for line in open(run.ctl):
        m = re.match(r"\s*InitialStateDirectory\s*=\s*(\S+)", line)
        if m:
            folder = m.group(1)
    name = section_lines(run.ctl, "elevation_model")[0].split()[0]
    return os.path.join(run.grids or os.path.join(os.path.dirname(run.ctl), folder), name)


def fluxes_stack_base(ctl):
    """The first four letters of the surface routing's fluxes stack name (its dated stacks' name), or None."""
    lines = [line for line in section_lines(ctl, "SurfaceRoutingModel") if not line.startswith("#")]
    if len(lines) < 10:
        return None
    name = os.path.splitext(os.path.basename(lines[9].split()[0]))[0]
    return name[:4]


def filled_cells(dem_path, rows, cols):
    """Per cell, whether the fill raised it (fill_depth.asc, what the basin's preparation added to
    the elevation model, beside it); none without that grid."""
    path = os.path.join(os.path.dirname(dem_path), "fill_depth.asc")
    if not os.path.exists(path):
        return [[False] * cols for _ in range(rows)]
    fill, nd = read_grid(path)
    if len(fill) != rows or any(len(row) != cols for row in fill):
        raise grid_io.GridError(f"{path}: {len(fill)} rows of {len(fill[0]) if fill else 0} cells where the "
                                f"elevation model has {rows} of {cols}")
    return [[v != nd and v > 0.0 for v in row] for row in fill]


def check_pits(run, depth=20.0, hours=24.0):
    """e: off the pits (cells with a lower neighbour of the eight), no standing water above `depth` mm
    whose residence time, the storage over the hour's outflow, exceeds `hours`. Water that passes as
    sheet flow leaves a cell in hours however deep it runs; water that hardly moves piles up."""
    if not run.ctl:
        return missing("control file to find the elevation model with")
    dem, dnd = read_grid(elevation_path(run))
    water = run.hourly("surface_storage")
    base = fluxes_stack_base(run.ctl)
    fluxes = run.hourly(base) if base else {}
    keys = [k for k in sorted(water) if k in fluxes]
    if not keys:
        return missing("hourly standing water grids and surface routing fluxes stacks (surface_storage_<date>, "
                       "the fluxes stack of [SurfaceRoutingModel] with write code 2 under a name whose first four "
                       "letters are its own)")
    cellsize = grid_io.read_text_header(elevation_path(run)).cellsize
    rows, cols = len(dem), len(dem[0])

    def lower_neighbour(r, c):
        for dr in (-1, 0, 1):
            for dc in (-1, 0, 1):
                rr, cc = r + dr, c + dc
                if (dr or dc) and 0 <= rr < rows and 0 <= cc < cols and dem[rr][cc] != dnd \
                        and dem[rr][cc] < dem[r][c]:
                    return True
        return False

    slope = [[lower_neighbour(r, c) for c in range(cols)] for r in range(rows)]
    # The floor of a filled depression: the fill left it a way down at its least gradient.
    raised = filled_cells(elevation_path(run), rows, cols)
    count, cells, slowest, pit_deepest = 0, set(), (0.0, ""), 0.0
    deep, longest_passing = 0, 0.0
    flat, flat_slowest = 0, (0.0, "")
    for key in keys:
        grid, nd = read_grid(water[key])
        fcols, _, levels, fnd, values = read_stack(fluxes[key])
        for r, row in enumerate(grid):
            for c, v in enumerate(row):
                if v == nd or v <= depth:
                    continue
                if not slope[r][c]:
                    pit_deepest = max(pit_deepest, v)
                    continue
                at = (r * fcols + c) * (levels + 1)
                out = sum(q for q in values[at + 1:at + 9] if q != fnd and q > 0.0)  # m3/s
                stored = v / 1000 * cellsize * cellsize  # m3
                residence = stored / out / 3600 if out > 0.0 else math.inf
                if raised[r][c] and out > 0.0:
                    # Sheet flow down a gradient of 1e-4 takes a day and more to cross a cell
                    # of 1 km: the depression the fill levelled holds the water as it would.
                    flat += 1
                    if residence > flat_slowest[0]:
                        flat_slowest = (residence, f"row {r + 1} column {c + 1}, {when(key)}: {v:.1f} mm")
                    continue
                deep += 1
                if residence > hours:
                    count += 1
                    cells.add((r, c))
                    if residence > slowest[0] or not slowest[1]:
                        slowest = (residence, f"row {r + 1} column {c + 1} ({dem[r][c]:.2f} m), {when(key)}: "
                                   f"{v:.1f} mm, outflow {out:.4g} m3/s")
                else:
                    longest_passing = max(longest_passing, residence)
    print(f"e: standing water above {depth:g} mm off the pits: {deep} cell-hours, {count} of them in {len(cells)} cells "
          f"staying more than {hours:g} hours" + (f" (longest {slowest[0]:.4g} hours, {slowest[1]})" if count else "")
          + (f"; the rest leave within {longest_passing:.1f} hours" if deep > count else "")
          + (f"; in pits up to {pit_deepest:.1f} mm" if pit_deepest else "")
          + (f"; {flat} cell-hours leaving the flats of filled depressions (fill_depth.asc), the slowest in "
             f"{flat_slowest[0]:.4g} hours ({flat_slowest[1]})" if flat else ""))
    if count:
        return [f"standing water above {depth:g} mm stays more than {hours:g} hours on {len(cells)} cells that are no "
                f"pit ({count} cell-hours, longest {slowest[0]:.4g} hours at {slowest[1]})"]
    return []


def check_balances(run, limit=1e-9):
    """g: every row of the water balance (and the energy balance where written) closes."""
    failures = []
    for name, required in (("water_balance.txt", True), ("energy_balance.txt", False)):
        path = os.path.join(run.out, name)
        if not os.path.exists(path):
            if required:
                failures += missing(name)
            else:
                print(f"g: no {name}")
            continue
        rows = water_balance(path)
        if not rows or "closing_error_rel" not in next(iter(rows.values())):
            failures.append(f"{name} has no rows with a closing_error_rel column")
            continue
        errors = {key: row["closing_error_rel"] for key, row in rows.items()}
        worst = max(errors.items(), key=lambda item: abs(item[1]) if not math.isnan(item[1]) else math.inf)
        print(f"g: {name}: " + ", ".join(f"{key} {value:.2g}" for key, value in errors.items()))
        broken = [key for key, value in errors.items() if not abs(value) <= limit]
        if broken:
            failures.append(f"{name} closes only to {worst[1]:.3g} of the largest term (row {worst[0]}); rows beyond "
                            f"{limit:g}: {', '.join(broken)}")
    return failures


def one_hour_jumps(series, band=0.05):
    """(index, kind, ratio) of every value more than `band` above both neighbours (a spike) or
    below both (a dip); ratio is the value over the nearer neighbour."""
    found = []
    for i in range(1, len(series) - 1):
        before, v, after = series[i - 1], series[i], series[i + 1]
        if v > (1 + band) * max(before, after) and max(before, after) > 0.0:
            found.append((i, "spike", v / max(before, after)))
        elif (1 + band) * v < min(before, after):
            found.append((i, "dip", v / min(before, after)))
    return found


def check_spikes(run, first, last, band=0.05):
    """h: no one-hour spikes or dips in base flow and discharge in the window."""
    failures = []
    for name in ("soil_qb.stat", "discharge.stat"):
        path = os.path.join(run.out, name)
        if not os.path.exists(path):
            failures += missing(name)
            continue
        codes, rows = stat_columns(path)
        inside = [i for i, (date, _) in enumerate(rows) if first <= datetime.date(*date[:3]) <= last]
        if not inside:
            failures.append(f"{name} has no hour in {first} .. {last}")
            continue
        # The hours of the window and the one on each side of it, so that its first and last hours count.
        lo, hi = max(0, inside[0] - 1), min(len(rows), inside[-1] + 2)
        for k, code in enumerate(codes):
            series = [values[k] for _, values in rows[lo:hi]]
            jumps = [(lo + i, kind, ratio) for i, kind, ratio in one_hour_jumps(series, band)
                     if lo + i in inside]
            spikes = [j for j in jumps if j[1] == "spike"]
            dips = [j for j in jumps if j[1] == "dip"]

            def show(j):
                i, kind, ratio = j
                d = rows[i][0]
                return (f"{d[0]:04d}-{d[1]:02d}-{d[2]:02d} {d[3]} h: {rows[i - 1][1][k]:.5g} -> {rows[i][1][k]:.5g}"
                        f" -> {rows[i + 1][1][k]:.5g} ({100 * (ratio - 1):+.1f} %)")
            worst = max(jumps, key=lambda j: abs(j[2] - 1)) if jumps else None
            # Steps from one hour to the next that last longer than an hour: printed, not checked.
            steps = sum(1 for i in inside if i > 0 and rows[i - 1][1][k] > 0
                        and abs(rows[i][1][k] / rows[i - 1][1][k] - 1) > band)
            print(f"h: {name} sub-basin {code}: {len(spikes)} spikes, {len(dips)} dips above {100 * band:g} % in "
                  f"{first} .. {last}" + (f" (largest {show(worst)})" if worst else "")
                  + f"; {steps} changes from one hour to the next above {100 * band:g} %")
            if jumps:
                failures.append(f"{name} sub-basin {code}: {len(spikes)} one-hour spikes and {len(dips)} dips above "
                                f"{100 * band:g} % in {first} .. {last}, largest {show(worst)}")
    return failures


# --- the command ------------------------------------------------------------------------------


def output_folder(ctl, rundir):
    """The output folder the control file names ($outpath or DefaultOutputDirectory), else output/."""
    variables, folder = {}, "output/"
    for line in open(ctl):
        m = re.match(r"\s*\$set\s+\$(\w+)\s*=\s*(\S+)", line)
        if m:
            variables[m.group(1)] = m.group(2)
        m = re.match(r"\s*DefaultOutputDirectory\s*=\s*(\S+)", line)
        if m:
            folder = re.sub(r"\$(\w+)", lambda v: variables.get(v.group(1), v.group(0)), m.group(1))
    return os.path.join(rundir, folder)


def parse_window(text):
    try:
        first, last = (datetime.date.fromisoformat(v) for v in text.split(":"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"a window is FIRST:LAST, two days YYYY-MM-DD, not \"{text}\"")
    if last < first:
        raise argparse.ArgumentTypeError(f"the window \"{text}\" ends before it begins")
    return first, last


CHECKS = "abcdefgh"


def run_checks(run, checks, window=None):
    """{check letter: [failure texts]} of the checks asked for."""
    results = {}
    if "a" in checks or "f" in checks:
        results["a"], results["f"] = check_layers(run)
    if "b" in checks:
        results["b"] = check_outflow(run) + check_pack_mass(run)
    if "c" in checks:
        results["c"] = check_frost(run)
    if "d" in checks:
        results["d"] = check_warm_packs(run)
    if "e" in checks:
        results["e"] = check_pits(run)
    if "g" in checks:
        results["g"] = check_balances(run)
    if "h" in checks and window:
        results["h"] = check_spikes(run, *window)
    return {k: v for k, v in results.items() if k in checks}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("rundir", help="the run's folder: its control file and its output folder")
    parser.add_argument("--ctl", help="the control file (default: the only *.ctl in RUNDIR)")
    parser.add_argument("--output", help="the output folder (default: the one the control file names)")
    parser.add_argument("--grids", help="the folder of the input grids (default: the control file's "
                                        "InitialStateDirectory)")
    parser.add_argument("--window", type=parse_window, help="days FIRST:LAST (YYYY-MM-DD) for the spike check h")
    parser.add_argument("--checks", default=CHECKS, help="the checks to run (letters, default all)")
    parser.add_argument("--print-only", default="", help="checks printed but not failed")
    args = parser.parse_args(argv)
    checks = set(args.checks.replace(",", ""))
    unknown = checks - set(CHECKS) | set(args.print_only.replace(",", "")) - set(CHECKS)
    if unknown:
        parser.error(f"no check {', '.join(sorted(unknown))}: the checks are {', '.join(CHECKS)}")
    ctl = args.ctl
    if not ctl:
        found = sorted(glob.glob(os.path.join(args.rundir, "*.ctl")))
        if len(found) != 1:
            parser.error(f"{args.rundir}: {len(found)} control files (*.ctl); name one with --ctl")
        ctl = found[0]
    if not os.path.isfile(ctl):
        parser.error(f"{ctl}: no such control file")
    out = args.output or output_folder(ctl, args.rundir)
    if not os.path.isdir(out):
        parser.error(f"{out}: no such output folder")
    try:
        results = run_checks(Run(out, ctl, args.grids), checks, args.window)
    except grid_io.GridError as e:
        print(f"check_run.py: {e}", file=sys.stderr)
        return 2
    broken = [(k, text) for k in sorted(results) for text in results[k]]
    for k, text in broken:
        kept = " (printed only)" if k in args.print_only else ""
        print(f"BROKEN {k}{kept}: {text}")
    return 1 if any(k not in args.print_only for k, _ in broken) else 0


if __name__ == "__main__":
    sys.exit(main())
