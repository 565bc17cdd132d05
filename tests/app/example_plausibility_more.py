#!/usr/bin/env python3
"""The example's hydrology in numbers, over the whole run (used by example_plausibility.py).

run_checks(run, failures, hourly) appends a text for every check that fails and prints the
figures it checked:
  - (printed, not checked) the outlet's Nash-Sutcliffe efficiency against the synthetic gauge
    record observed_discharge.txt: a level of fit against a made-up record proves nothing of the
    model, and a bound on it invites fitting the record to the model;
  - every reservoir keeps at least 10 % of its starting content (V0 of its SP line) in every hour;
  - interflow (soil_qi.stat) above 0 in every sub-basin;
  - the median depth of the water table (soil_gwstand.asc at the end) on the slope cells
    (slope above 10 %) deeper than 0.3 m;
  - the soil storage change of the whole basin over the run (water_balance.txt) smaller than
    25 % of its precipitation;
  - every sub-basin's exchange with its neighbours over the surface and in the ground smaller
    than the water its own river carries out (water_balance.txt, with the routed water from
    upstream taken out of both);
  - the outlet's flow and every reservoir's inflow recede after an event: no flow above three
    times the median held within 5 % for more than 24 hours;
and, with the hourly grids (hourly=True):
  - no surface storage deeper than 1 m in any hour (surface_storage_<date>);
  - no cell's solid snow (snow_solid_<date>) grows by more than 0.5 mm in an hour without
    precipitation (precipitation_<date>) or irrigation (soil_irrig_<date>, where written) in that
    hour or the 5 before, but for layered snow refreezing at most its holding capacity of liquid
    water in an hour below 0 °C (and the water that stood on the ground the hour before, which
    freezes into the pack's base): sprinklers at a frosty dawn make snow as rain does;
  - no negative snow outflow in any hour (snow_outflow_<date>): water standing on the ground
    never soaks up into the pack;
  - with the hourly soil and snow-layer temperature stacks (soil_<date>, snow_<date>; the
    generator's --heat-stacks): no soil layer colder than the coldest air the cell has had so far
    (or the layer's first temperature) less 5 K, no snow layer warmer than 0 °C and none colder
    than that same bound;
  - with the hourly snow-layer density stacks (dens_<date>, --heat-stacks with layered snow):
    every layer that holds snow within 50 .. 550 kg/m3, and every pack of more than three layers'
    capacity (thickness x DryDensity of the snow type) of solid snow in at least two layers;
  - scripts/check_run.py's checks of standing water in frost and off the pits, warm packs and the
    balances' closing (any_run_checks);
  - no pack of 20 mm or more of solid snow (snow_solid_<date>) ends 48 hours within 1 mm of
    the mass it began them with, never 5 mm from it in them, while its air (temperature_<date>) rises above +5 °C every afternoon (13-18 h) in
    them: such a pack is frozen in place;
  - on glacier cells the glacier part's solid snow (glacier_snow_solid_<date>) falls in the hours
    without precipitation with the air (temperature_<date>) above 2 °C: it never grows in them,
    and it loses at least half of what its degree-day factor (DDFsnow of the control file) melts
    from the snow it holds.
"""
import math
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import example_fit  # noqa: E402  the fit run-example.sh prints
# The readers and the snow checks that scripts/check_run.py applies to any run.
from check_run import (Run, check_balances, check_frost, check_layers, check_outflow, check_pits,  # noqa: E402,F401
                       check_warm_packs, dated_grids, dated_key, read_grid, read_stack, snow_layer_type, stat_columns,
                       water_balance)


def require_in_every_subbasin(path, what, failures):
    """Each sub-basin's sum of a runoff table over the run must be above 0."""
    codes, rows = stat_columns(path)
    for k, code in enumerate(codes):
        total = sum(values[k] for _, values in rows)
        print(f"sub-basin {code}: {what} {total:.2f} mm")
        if not total > 0.0:
            failures.append(f"no {what} in sub-basin {code}")


def routing_topology(ctl):
    """Per routing sub-basin (TG line) the sub-basins whose routed water enters it (its OL lines),
    and every reservoir's file name and starting content."""
    upstream, reservoirs, current = {}, [], None
    inside = False
    for line in open(ctl):
        text = line.strip()
        if text.startswith("["):
            inside = text.startswith("[routing_model]")
            continue
        if not inside:
            continue
        words = text.split()
        if len(words) >= 2 and words[0] == "TG":
            current = int(words[1])
            upstream[current] = []
        elif len(words) >= 2 and words[0] == "OL" and current is not None:
            upstream[current].append(int(words[1]))
        elif len(words) >= 2 and words[0] == "SP":
            name = re.search(r"file\s*=\s*(\S+)", text)
            start = re.search(r"V0\s*=\s*([-0-9.eE+]+)", text)
            if name and start:
                reservoirs.append((name.group(1), float(start.group(1))))
    return upstream, reservoirs


def plateaus(series, hours=24, band=1.05, above=3.0):
    """Spans of more than `hours` steps in which a series above `above` times its median stays
    within `band` of its lowest value: a flood that does not recede but is held, as a choked
    cell or store lets it out at a fixed rate. Returns (first step, length, lowest value)."""
    if not series:
        return []
    median = sorted(series)[len(series) // 2]
    found, start = [], 0
    while start < len(series):
        low = high = series[start]
        end = start
        while end < len(series) and series[end] > above * median:
            low, high = min(low, series[end]), max(high, series[end])
            if high > band * low:
                break
            end += 1
        if end - start > hours:
            found.append((start, end - start, low))
            start = end
        else:
            start += 1
    return found


def slopes(dem, nodata):
    """Slope (rise over run) of every cell from its neighbours in the four directions."""
    rows, cols = len(dem), len(dem[0])
    cellsize = 100.0
    out = {}
    for r in range(rows):
        for c in range(cols):
            z = dem[r][c]
            if z == nodata:
                continue
            def grad(dr, dc):
                a = dem[r - dr][c - dc] if 0 <= r - dr < rows and 0 <= c - dc < cols else nodata
                b = dem[r + dr][c + dc] if 0 <= r + dr < rows and 0 <= c + dc < cols else nodata
                if a != nodata and b != nodata:
                    return (b - a) / (2 * cellsize)
                if b != nodata:
                    return (b - z) / cellsize
                if a != nodata:
                    return (z - a) / cellsize
                return 0.0
            out[(r, c)] = math.hypot(grad(0, 1), grad(1, 0))
    return out


def n_factors(out):
    """The freezing and thawing n-factors of [heat_transfer] in the run's control file (1 without)."""
    freezing = thawing = 1.0
    ctl = os.path.join(os.path.dirname(os.path.abspath(out)), "example.ctl")
    if os.path.exists(ctl):
        for line in open(ctl):
            words = line.split()
            if len(words) >= 2 and words[1] == "dTModNFactorFreezing":
                freezing = float(words[0])
            if len(words) >= 2 and words[1] == "dTModNFactorThawing":
                thawing = float(words[0])
    return freezing, thawing


def fast_snow_loss(out, most=6.0, dry=0.1):
    """Cell-hours that lose more than `most` mm of solid snow with less than `dry` mm of
    precipitation: the last millimetres of a pack melt no faster than the heat that reaches them
    (6 mm in an hour takes 560 W/m² of latent heat)."""
    snow = dated_grids(out, "snow_solid")
    precipitation = {dated_key(p): p for p in dated_grids(out, "precipitation")}
    count, worst, previous = 0, (0.0, ""), None
    for path in snow:
        grid, nd = read_grid(path)
        key = dated_key(path)
        if previous is not None and key in precipitation:
            rain, pnd = read_grid(precipitation[key])
            for r, row in enumerate(grid):
                for c, v in enumerate(row):
                    before = previous[r][c]
                    if v == nd or before == nd or rain[r][c] == pnd or rain[r][c] >= dry:
                        continue
                    loss = before - v
                    if loss > most:
                        count += 1
                        if loss > worst[0]:
                            worst = (loss, f"snow_solid_{key} row {r} column {c}: {before:.2f} -> {v:.2f} mm, "
                                           f"precipitation {rain[r][c]:.2f} mm")
        previous = grid
    print(f"solid snow lost faster than {most:g} mm in an hour with less than {dry:g} mm of precipitation: {count} "
          "cell-hours" + (f" (worst: {worst[1]})" if count else ""))
    return count, worst[1]


def heat_checks(out, failures, required=False, print_only=()):
    """Soil and snow-layer temperatures hour by hour against the coldest air each cell has had, and
    the top soil layer against every temperature around it: its own before, layer 2 before and
    after, the air of the hour and the hour before (with and without the n-factors) and the snow
    layers before and after. Latent heat only takes heat up or gives it back, so no layer may end
    beyond all of these (by more than 0.5 K). And no cell loses its snow faster than its heat allows
    (fast_snow_loss). A check named in `print_only` ("snow-loss", "top-soil") is printed only: a
    run on which it does not hold yet."""
    fast, where = fast_snow_loss(out)
    if fast and "snow-loss" not in print_only:
        failures.append(f"solid snow lost faster than 6 mm in a dry hour in {fast} cell-hours (worst: {where})")
    soil = dated_grids(out, "soil")
    snow = dated_grids(out, "snow")
    if not soil:
        if required:
            failures.append("no hourly soil temperature stacks (soil_<date>) to follow the heat with")
        return
    air = {dated_key(p): p for p in dated_grids(out, "temperature")}
    coldest = None  # per cell: the coldest air so far, or the soil's first temperature where colder
    soil_worst, snow_warm, snow_cold = (0.0, ""), (-1e9, ""), (0.0, "")
    soil_count = warm_count = cold_count = 0
    snow_by_key = {dated_key(p): p for p in snow}
    freezing, thawing = n_factors(out)
    previous = None  # the hour before: (air grid, its nodata, soil values, snow layers per cell)
    top_count, top_worst = 0, (0.0, "")
    for path in soil:
        key = dated_key(path)
        if key not in air:
            previous = None
            continue
        grid, nd = read_grid(air[key])
        columns, rows, levels, snd, values = read_stack(path)
        depth = levels + 1
        if coldest is None:
            coldest = [[None] * columns for _ in range(rows)]
        layers_now = {}
        if key in snow_by_key:
            scols, srows, slevels, ssnd, svalues = read_stack(snow_by_key[key])
            for r in range(srows):
                for c in range(scols):
                    base = (r * scols + c) * (slevels + 1)
                    found = [t for t in svalues[base + 1:base + slevels + 1] if t != ssnd and t > -9999.0]
                    if found:
                        layers_now[(r, c)] = found
        if previous is not None and depth > 2:
            pgrid, pnd, pvalues, players = previous
            for r in range(rows):
                for c in range(columns):
                    a, pa = grid[r][c], pgrid[r][c]
                    base = (r * columns + c) * depth
                    t1, b1, b2, a2 = values[base + 1], pvalues[base + 1], pvalues[base + 2], values[base + 2]
                    if a == nd or pa == pnd or min(t1, b1, b2, a2) <= -9999.0 or snd in (t1, b1, b2, a2):
                        continue
                    around = [b1, b2, a2, a, pa, a * (freezing if a < 0 else thawing),
                              pa * (freezing if pa < 0 else thawing)]
                    around += layers_now.get((r, c), []) + players.get((r, c), [])
                    beyond = max(t1 - max(around), min(around) - t1)
                    if beyond > 0.5:
                        top_count += 1
                        if beyond > top_worst[0]:
                            top_worst = (beyond, f"soil_{key} row {r} column {c}: layer 1 {b1:.2f} -> {t1:.2f} °C, "
                                                 f"layer 2 {b2:.2f} -> {a2:.2f} °C, air {pa:.2f} and {a:.2f} °C")
        previous = (grid, nd, values, layers_now)
        for r in range(rows):
            for c in range(columns):
                a = grid[r][c]
                if a == nd:
                    continue
                first = values[(r * columns + c) * depth + 1]
                if coldest[r][c] is None:
                    coldest[r][c] = min(a, first)
                coldest[r][c] = min(coldest[r][c], a)
                bound = coldest[r][c] - 5.0
                base = (r * columns + c) * depth
                if min(values[base + 1:base + depth]) >= bound:
                    continue  # the common case, without a look at each layer
                for level in range(1, depth):
                    t = values[base + level]
                    if t == snd or t <= -9999.0:
                        continue
                    if t < bound:
                        soil_count += 1
                        if t - bound < soil_worst[0]:
                            soil_worst = (t - bound, f"{os.path.basename(path)} row {r} column {c} layer {level}: "
                                                     f"{t:.1f} °C, coldest air {coldest[r][c]:.1f} °C")
        if key in snow_by_key:
            columns, rows, levels, snd, values = read_stack(snow_by_key[key])
            depth = levels + 1
            for r in range(rows):
                for c in range(columns):
                    if coldest[r][c] is None:
                        continue
                    base = (r * columns + c) * depth
                    layers = [t for t in values[base + 1:base + depth] if t != snd and t > -9999.0]
                    if not layers or (max(layers) <= 0.0 and min(layers) >= coldest[r][c] - 5.0):
                        continue
                    for level in range(1, depth):
                        t = values[base + level]
                        if t == snd or t <= -9999.0:
                            continue
                        where = f"snow_{key} row {r} column {c} layer {level}: {t:.2f} °C"
                        if t > 0.0:
                            warm_count += 1
                            if t > snow_warm[0]:
                                snow_warm = (t, where)
                        if t < coldest[r][c] - 5.0:
                            cold_count += 1
                            if t - coldest[r][c] + 5.0 < snow_cold[0]:
                                snow_cold = (t - coldest[r][c] + 5.0, where + f", coldest air {coldest[r][c]:.1f} °C")
    print(f"top soil layer more than 0.5 K beyond every temperature around it: {top_count} cell-hours"
          + (f" (worst by {top_worst[0]:.2f} K: {top_worst[1]})" if top_count else ""))
    if top_count and "top-soil" not in print_only:
        failures.append(f"the top soil layer ends more than 0.5 K beyond every temperature around it in {top_count} "
                        f"cell-hours (worst by {top_worst[0]:.2f} K: {top_worst[1]})")
    print(f"soil layers colder than the coldest air so far less 5 K in {len(soil)} hours: {soil_count} cell-layer-hours"
          + (f" (worst: {soil_worst[1]})" if soil_count else ""))
    print(f"snow layers above 0 °C: {warm_count}, colder than the coldest air less 5 K: {cold_count} cell-layer-hours"
          + (f" (warmest: {snow_warm[1]})" if warm_count else "") + (f" (coldest: {snow_cold[1]})" if cold_count else ""))
    if soil_count:
        failures.append(f"soil colder than its coldest air less 5 K in {soil_count} cell-layer-hours, worst "
                        f"{soil_worst[1]}")
    if warm_count:
        failures.append(f"snow layers above 0 °C in {warm_count} cell-layer-hours, warmest {snow_warm[1]}")
    if cold_count:
        failures.append(f"snow layers colder than their coldest air less 5 K in {cold_count} cell-layer-hours, "
                        f"coldest {snow_cold[1]}")


def frozen_packs(snow, temperature, least=20.0, band=1.0, hours=48, warm=5.0, afternoon=range(13, 19)):
    """Snow frozen in place: cells whose solid snow (hourly grids `snow`) holds `least` mm or more
    and ends `hours` hours later within `band` mm of where it began, while the air (hourly grids
    `temperature`) rises above `warm` °C in every afternoon (the hours `afternoon`, dated by the
    hour they end) of those hours. Returns the cell-hours within such spells, the cells, and the
    first spell as text."""
    pattern = re.compile(r"_([0-9]{8})\.([0-9]{3})$")

    def stamp(path):
        day, hour = pattern.search(os.path.basename(path)).groups()
        return day, int(hour)

    air_of = {stamp(p): p for p in temperature}
    stamps = [stamp(p) for p in snow]
    series, warmest, nd = None, None, None  # per cell: solid per hour; afternoon maximum per day
    for t, path in enumerate(snow):
        grid, nd = read_grid(path)
        if series is None:
            series = [[[] for _ in row] for row in grid]
            warmest = [[{} for _ in row] for row in grid]
        for r, row in enumerate(grid):
            for c, v in enumerate(row):
                series[r][c].append(v)
        day, hour = stamps[t]
        if hour in afternoon and stamps[t] in air_of:
            air, tnd = read_grid(air_of[stamps[t]])
            for r, row in enumerate(air):
                for c, v in enumerate(row):
                    if v != tnd:
                        w = warmest[r][c]
                        w[day] = max(w.get(day, v), v)
    count, cells, first = 0, set(), ""
    for r, row in enumerate(series or []):
        for c, values in enumerate(row):
            frozen = [False] * len(values)
            for t in range(len(values) - hours):
                start, end = values[t], values[t + hours]
                if start == nd or end == nd or start < least or abs(end - start) > band:
                    continue
                window = values[t:t + hours + 1]
                # A pack that melted and took new snow (or took snow and melted it) ends where it
                # began, but it moved on the way; a frozen one only swings by its day's refreezing.
                # The swing is that of the whole way, not from the start: a pack that took 5 mm of
                # snow and then melted 6 never lies 5 mm above or below where it began.
                if nd in window or min(window) < least or max(window) - min(window) > 5 * band:
                    continue
                covered = {stamps[k][0] for k in range(t, t + hours + 1) if stamps[k][1] in afternoon}
                if len(covered) < 2 or not all(warmest[r][c].get(d, float("-inf")) > warm for d in covered):
                    continue
                for k in range(t, t + hours + 1):
                    frozen[k] = True
                if not first:
                    day, hour = stamps[t]
                    first = (f"row {r} column {c}: {window[0]:.1f} mm on {day} hour {hour}, "
                             f"{window[-1]:.1f} mm {hours} hours later, afternoons up to "
                             f"{max(warmest[r][c][d] for d in covered):.1f} °C")
            if any(frozen):
                count += sum(frozen)
                cells.add((r, c))
    return count, cells, first


def snow_layer_checks(out, failures):
    """With layered snow, the hourly snow-layer density stacks (dens_<date>, the generator's
    --heat-stacks): every layer that holds snow lies within 50 .. 550 kg/m3, and every pack of more
    than three layers' capacity of solid snow (snow_solid_<date>) is held in at least two layers."""
    ctl = os.path.join(os.path.dirname(os.path.abspath(out)), "example.ctl")
    if snow_layer_type(ctl) is None:
        return
    layers, densities = check_layers(Run(out, ctl, None))
    failures += layers + densities


def any_run_checks(out, failures, print_only=()):
    """scripts/check_run.py's checks of standing water, warm packs and the balances' closing on the
    example: no standing water left liquid in frost for more than a day, none above 50 mm for more
    than a day but in pits (both where the run writes the hourly surface storage), no pack layer
    warmer than both the air and the top soil in cold dry hours and no fresh pack warmer than its
    snowfall (with the layer temperature stacks; "warm-packs" in `print_only` prints it only),
    every row of the balance tables closed to 1e-9 ("balance-closing" prints it only)."""
    ctl = os.path.join(os.path.dirname(os.path.abspath(out)), "example.ctl")
    run = Run(out, ctl, None)
    if dated_grids(out, "surface_storage"):
        failures += check_frost(run) + check_pits(run)
    if dated_grids(out, "snow") and dated_grids(out, "soil"):
        found = check_warm_packs(run)
        if "warm-packs" not in print_only:
            failures += found
    found = check_balances(run)
    if "balance-closing" not in print_only:
        failures += found


def glacier_melt(out):
    """Per sub-basin with a glacier: (melt of the glacier part's snow, melt of the firn) over the
    run, in mm of the sub-basin. The melt table of the firn areas books the snow melting on them
    too, so the firn's own melt is what its store lost (glacier_firn.stat; only the yearly update
    adds to it), and the snow's is the rest of both melt tables."""
    def sums(name):
        codes, rows = stat_columns(os.path.join(out, f"{name}.stat"))
        return {code: sum(values[k] for _, values in rows) for k, code in enumerate(codes)}, codes, rows

    on_firn_areas, _, _ = sums("glacier_firn_melt")
    on_ice_areas, _, _ = sums("glacier_snow_melt")
    _, codes, firn = sums("glacier_firn")
    melt = {}
    for k, code in enumerate(codes):
        lost = max(0.0, firn[0][1][k] - firn[-1][1][k]) if firn else 0.0
        snow = on_firn_areas.get(code, 0.0) + on_ice_areas.get(code, 0.0) - lost
        if snow or lost:
            melt[code] = (snow, lost)
    return melt


def glacier_snow_first(out, failures):
    """A glacier that carries its winter's and spring's snow melts that snow before its firn: in
    every sub-basin with a glacier the snow melt on it over the run is at least its firn melt."""
    for code, (snow, firn) in sorted(glacier_melt(out).items()):
        print(f"sub-basin {code}: glacier snow melt {snow:.2f} mm, firn melt {firn:.2f} mm")
        if snow < firn:
            failures.append(f"sub-basin {code}: the glacier's firn melts {firn:.2f} mm, more than its snow "
                            f"({snow:.2f} mm)")


def run_checks(run, failures, hourly=False, slides=False, print_only=()):
    grids, out = os.path.join(run, "grids"), os.path.join(run, "output")
    ctl = os.path.join(run, "example.ctl")
    upstream, reservoirs = routing_topology(ctl)
    dem, nodata = read_grid(os.path.join(grids, "dem.asc"))

    # The outlet's goodness of fit against the gauge, for the reader only.
    observed_path = os.path.join(run, "observed_discharge.txt")
    codes, rows = stat_columns(os.path.join(out, "discharge.stat"))
    outlet = [values[0] for _, values in rows]
    if os.path.exists(observed_path):
        observed = example_fit.gauge_series(observed_path)
        pairs = [(values[0], observed[date]) for date, values in rows if date in observed]
        nse = example_fit.nse([s for s, _ in pairs], [o for _, o in pairs]) if pairs else float("nan")
        print(f"outlet (sub-basin {codes[0]}): Nash-Sutcliffe efficiency {nse:.3f} against the observed "
              f"discharge in {len(pairs)} hours")

    # The outlet's flow and every reservoir's inflow recede after events.
    series = [("the outlet's flow (discharge.stat)", outlet)]
    for name, start in reservoirs:
        path = os.path.join(out, name)
        contents, inflow = [], []
        # The columns are found by their header: a reservoir without a lake writes fewer of them.
        columns = {}
        for line in open(path):
            fields = line.rstrip("\n").split("\t")
            if fields[0].strip() == "YY":
                columns = {name.strip(): i for i, name in enumerate(fields)}
            elif re.fullmatch(r"\s*20[0-9][0-9]", fields[0]):
                contents.append(float(fields[columns["V[m3]"]]))
                inflow.append(float(fields[columns["Qin[m3s]"]]))
        lowest = min(contents) if contents else 0.0
        print(f"reservoir {name}: lowest content {lowest:.0f} m3, {100 * lowest / start:.1f} % of its start {start:.0f} m3")
        if lowest < 0.1 * start:
            failures.append(f"reservoir {name} falls to {100 * lowest / start:.1f} % of its starting content")
        series.append((f"the inflow of reservoir {name}", inflow))
    for label, values in series:
        for start, length, value in plateaus(values):
            failures.append(f"{label} is held at {value:g} m3/s (within 5 %) for {length} hours from hour {start + 1}")
        print(f"{label}: {len(plateaus(values))} floods held within 5 % for more than 24 h")

    require_in_every_subbasin(os.path.join(out, "soil_qi.stat"), "interflow", failures)

    # The water table on the slopes at the end (the grid holds its height above the ground).
    table, nd = read_grid(os.path.join(out, "soil_gwstand.asc"))
    steep = sorted(-table[r][c] for (r, c), s in slopes(dem, nodata).items() if s > 0.1 and table[r][c] != nd)
    if steep:
        median = steep[len(steep) // 2]
        print(f"water table on {len(steep)} slope cells (slope above 10 %) at the end: median {median:.2f} m deep")
        if not median > 0.3:
            failures.append(f"the water table on the slopes lies {median:.2f} m below the ground (median)")

    # The soil's storage change and the exchange between sub-basins, from the water balance.
    balance_path = os.path.join(out, "water_balance.txt")
    if os.path.exists(balance_path):
        balance = water_balance(balance_path)
        basin = balance.get("basin")
        if basin:
            ratio = basin["d_soil_mm"] / basin["precipitation_mm"]
            print(f"basin: soil storage change {basin['d_soil_mm']:.1f} mm, {100 * ratio:.1f} % of the precipitation "
                  f"{basin['precipitation_mm']:.1f} mm")
            if not abs(ratio) < 0.25:
                failures.append(f"the basin's soil storage changes by {100 * ratio:.1f} % of its precipitation")
        for key, row in balance.items():
            if key == "basin":
                continue
            code = int(key)
            routed_in = sum(balance[str(u)]["outlet_discharge_m3"] for u in upstream.get(code, []) if str(u) in balance)
            sideways = row["inflow_m3"] - routed_in
            own = row["outlet_discharge_m3"] - routed_in
            area = row["area_m2"] / 1000.0
            print(f"sub-basin {code}: exchange with its neighbours {sideways / area:.1f} mm, its own river outflow "
                  f"{own / area:.1f} mm")
            if not abs(sideways) < own:
                failures.append(f"sub-basin {code} exchanges {sideways / area:.1f} mm with its neighbours, more than "
                                f"its own river carries out ({own / area:.1f} mm)")

    if not hourly:
        return

    # Surface storage in every hour.
    paths = dated_grids(out, "surface_storage")
    if paths:
        deepest, when = 0.0, ""
        for path in paths:
            grid, nd = read_grid(path)
            top = max((v for row in grid for v in row if v != nd), default=0.0)
            if top > deepest:
                deepest, when = top, os.path.basename(path)
        print(f"deepest surface storage of {len(paths)} hours: {deepest:.1f} mm ({when})")
        if deepest > 1000.0:
            failures.append(f"surface storage {deepest:.0f} mm deep in {when}")

    # The pack only lets water out to the ground: the water standing around it lies below it and
    # never soaks up into the snow.
    if dated_grids(out, "snow_outflow"):
        failures += check_outflow(Run(out, ctl, grids))

    # Snow that grows without precipitation.
    precipitation = dated_grids(out, "precipitation")
    irrigation = dated_grids(out, "soil_irrig")
    temperature = dated_grids(out, "temperature")
    snow = dated_grids(out, "snow_solid")
    if not snow or len(precipitation) < len(snow):
        failures.append("no hourly snow_solid and precipitation grids to follow the snow with")
    elif not slides:
        wet = []  # per hour: the cells with precipitation in that hour or the 5 before
        recent = []
        count, amount, cells, first = 0, 0.0, set(), ""
        previous = None
        refreeze = 0.0  # dWaterHoldingCapacity of [LayeredSnowModel], with layered snow
        for line in open(ctl):
            if "dWaterHoldingCapacity" in line:
                refreeze = float(line.split()[0])
        standing_of = {dated_key(p): p for p in dated_grids(out, "surface_storage")}
        standing = None  # the water standing on the ground the hour before, which freezes in frost
        for t, path in enumerate(snow):
            grid, nd = read_grid(path)
            rain, pnd = read_grid(precipitation[t])
            air, tnd = read_grid(temperature[t]) if refreeze and t < len(temperature) else (None, None)
            inputs = {(r, c) for r, row in enumerate(rain) for c, v in enumerate(row) if v != pnd and v > 0.0}
            if len(irrigation) == len(snow):
                sprinkled, ind = read_grid(irrigation[t])
                inputs |= {(r, c) for r, row in enumerate(sprinkled) for c, v in enumerate(row) if v != ind and v > 0.0}
            recent.append(inputs)
            wet = set().union(*recent[-6:])
            if previous is not None:
                for r, row in enumerate(grid):
                    for c, v in enumerate(row):
                        if v == nd or previous[r][c] == nd:
                            continue
                        gain = v - previous[r][c]
                        # Layered snow refreezes the liquid water it holds (at most its holding
                        # capacity) when the air turns cold, and the water that stood on the
                        # ground freezes into the pack's base.
                        frozen = standing[0][r][c] if standing and standing[0][r][c] != standing[1] else 0.0
                        if refreeze and air is not None and air[r][c] != tnd and air[r][c] < 0.0 \
                                and gain <= refreeze * previous[r][c] + frozen + 1e-9:
                            continue
                        if gain > 0.5 and (r, c) not in wet:
                            count += 1
                            amount += gain
                            cells.add((r, c))
                            first = first or f"{os.path.basename(path)} row {r} column {c} +{gain:.1f} mm"
            previous = grid
            key = dated_key(path)
            standing = read_grid(standing_of[key]) if key in standing_of else None
        print(f"solid snow growing by more than 0.5 mm in an hour without precipitation or irrigation in it or the 5 before: "
              f"{count} cell-hours in {len(cells)} cells, {amount:.1f} mm" + (f" (first: {first})" if first else ""))
        if count:
            failures.append(f"solid snow grows without precipitation or irrigation in {count} cell-hours ({amount:.1f} mm), "
                            f"first {first}")

    heat_checks(out, failures, print_only=print_only)
    snow_layer_checks(out, failures)
    any_run_checks(out, failures, print_only)

    # Snow frozen in place: packs that keep their mass through warm afternoons.
    if snow and temperature:
        count, cells, first = frozen_packs(snow, temperature)
        print(f"packs of 20 mm or more held within 1 mm for 48 hours with every afternoon above 5 °C: {count} "
              f"cell-hours in {len(cells)} cells" + (f" (first: {first})" if first else ""))
        if count:
            failures.append(f"snow frozen in place through warm afternoons in {count} cell-hours of {len(cells)} "
                            f"cells, first {first}")

    # The glacier part's snow melting in dry warm hours.
    glacier = dated_grids(out, "glacier_snow_solid")
    share_path = os.path.join(grids, "glacier_share.asc")
    if os.path.exists(share_path):
        if not glacier or len(temperature) < len(glacier):
            failures.append("no hourly glacier_snow_solid and temperature grids for the glacier cells")
        else:
            share, snd = read_grid(share_path)
            on_glacier = [(r, c) for r, row in enumerate(share) for c, v in enumerate(row) if v != snd and v > 0]
            factor = 4.0
            for line in open(ctl):
                if "DDFsnow" in line:
                    factor = float(line.split()[0])
                    break
            checked, grew, melted, expected, first = 0, 0, 0.0, 0.0, ""
            previous = None
            for t, path in enumerate(glacier):
                grid, nd = read_grid(path)
                if previous is not None:
                    air, tnd = read_grid(temperature[t])
                    rain, pnd = read_grid(precipitation[t])
                    for r, c in on_glacier:
                        before, now = previous[r][c], grid[r][c]
                        if before == nd or now == nd or before <= 0.5 or rain[r][c] > 0.0 or air[r][c] <= 2.0:
                            continue
                        checked += 1
                        melted += before - now
                        expected += min(before, factor * air[r][c] / 24.0)
                        if now > before:
                            grew += 1
                            first = first or (f"{os.path.basename(path)} row {r} column {c}: {before:.1f} -> "
                                              f"{now:.1f} mm at {air[r][c]:.1f} °C")
                previous = grid
            print(f"glacier part's snow in {checked} dry cell-hours above 2 °C: melted {melted:.1f} mm of the "
                  f"{expected:.1f} mm its degree-day factor {factor:g} gives, grew in {grew}"
                  + (f" (first: {first})" if first else ""))
            if grew:
                failures.append(f"the glacier part's snow grows in {grew} dry hours above 2 °C, first {first}")
            if checked and not melted >= 0.5 * expected:
                failures.append(f"the glacier part's snow melts {melted:.1f} mm in dry hours above 2 °C, less than "
                                f"half of the {expected:.1f} mm its degree-day factor gives")
