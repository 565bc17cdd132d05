#!/usr/bin/env python3
"""scripts/check_run.py on small hand-made run folders (no model run): a folder of a 3 x 3 basin
over 30 hours that holds every rule passes; each copy made to break one rule fails that check,
naming it, and no other; copies that stay just within a rule (24 hours of standing water in
frost, water under a pack on thawed ground, a warm layer right after snowfall, deep water leaving
a slope within a day or held in a pit or leaving the flat the fill made of one, a pack's water
rising as its ice melts or under rain, its ice rising by the standing water that froze, what ran
onto the cell within the hour or seeped up from the groundwater included, standing water freezing
in as the hour's run-on refills the cell, a 4 % bump) pass.

    check_run_test.py <scratch folder>
"""
import datetime
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "scripts", "check_run.py")
ND = -9999.0
HOURS = 30
START = datetime.datetime(2021, 1, 10, 1)
failures = []


def stamp(hour):
    """The file date of hour `hour` (0 .. HOURS-1): hour 24 of a day belongs to that day."""
    t = START + datetime.timedelta(hours=hour)
    if t.hour == 0:
        return (t - datetime.timedelta(days=1)).strftime("%Y%m%d") + ".024"
    return t.strftime("%Y%m%d") + f".{t.hour:03d}"


def table_date(hour):
    day, h = stamp(hour).split(".")
    return f"{day[:4]}\t{int(day[4:6])}\t{int(day[6:])}\t{int(h)}"


def write_grid(path, rows):
    with open(path, "w") as f:
        f.write(f"ncols {len(rows[0])}\nnrows {len(rows)}\nxllcorner 0\nyllcorner 0\ncellsize 1000\n"
                f"nodata_value {ND:g}\n")
        for row in rows:
            f.write(" ".join(f"{v:g}" for v in row) + "\n")


def write_stack(path, cells):
    """A 3 x 3 text stack: `cells` holds each cell's levels 0 .. numlevels, row by row."""
    header = [("stack_ncols", 3), ("nrows", 3), ("xll", 0), ("yll", 0), ("cs", 1000), ("nodata", ND), ("cnt", 0),
              ("min", 0), ("max", 0), ("sum", 0), ("average", 0), ("numlevels", len(cells[0]) - 1)]
    with open(path, "w") as f:
        f.write("".join(f"{k}\t{v:f}\n" for k, v in header))
        f.write("".join(f"{v:f}\n" for cell in cells for v in cell))


def write_table(path, series):
    """A statistics table of sub-basins 1 and 2, one value per hour each."""
    with open(path, "w") as f:
        f.write("YY\tMM\tDD\tHH\t1\t2\n")
        for hour, (a, b) in enumerate(zip(*series)):
            f.write(f"{table_date(hour)}\t{a:.6f}\t{b:.6f}\n")


def fill(value):
    return [[value] * 3 for _ in range(3)]


class Basin:
    """What the run writes, per hour and per cell, before it goes to disk. The pack lies on the
    middle cell (row 2, column 2), 100 mm in two layers; the middle of the bottom row is the pit."""

    def __init__(self):
        self.air = [fill(-10.0) for _ in range(HOURS)]
        self.rain = [fill(0.0) for _ in range(HOURS)]
        self.solid = [fill(0.0) for _ in range(HOURS)]
        self.outflow = [fill(0.0) for _ in range(HOURS)]
        self.water = [fill(0.2) for _ in range(HOURS)]
        self.liquid = [fill(0.0) for _ in range(HOURS)]
        self.unloaded = None  # the canopy's liquid unloading per hour, where the run writes it
        self.baseflow = None  # the soil's exchange with groundwater flow (m/s), where the run writes it
        self.frozen = None  # the standing water that froze into a pack's base per hour (mm), where written
        # The outflow of each cell (m3/s) through the surface routing's fluxes stack, eastward.
        self.flux = [fill(0.5) for _ in range(HOURS)]
        # Fluxes of an earlier sub-step of the hour, written before the hour's last as
        # flux_<date> (the last then as flux_<date>_001); None: one stack an hour.
        self.flux_before = None
        # Per cell: the density (t/m3) and the temperature of snow layers 1 .. 3 (None: empty).
        self.density = [[[None] * 3 for _ in range(9)] for _ in range(HOURS)]
        self.layer_t = [[[None] * 3 for _ in range(9)] for _ in range(HOURS)]
        self.soil_top = [fill(-5.0) for _ in range(HOURS)]
        for h in range(HOURS):
            self.solid[h][1][1] = 100.0
            self.liquid[h][1][1] = 5.0
            self.density[h][4] = [0.25, 0.2, None]
            self.layer_t[h][4] = [-7.0, -6.0, None]
        self.qb = [[1.0 - 0.01 * h for h in range(HOURS)], [0.5 - 0.004 * h for h in range(HOURS)]]
        self.discharge = [[3.0 - 0.02 * h for h in range(HOURS)], [2.0 - 0.01 * h for h in range(HOURS)]]
        self.outflow_table = [[0.0] * HOURS, [0.0] * HOURS]
        self.closing = {"1": 1e-12, "2": -3e-11, "basin": 2e-12}
        self.snow_type = "  layers = 3;\n  thickness = 0.1;\n  DryDensity = 200;\n"
        self.energy_closing = None
        self.fill = None  # what the basin's preparation raised each cell by (fill_depth.asc), where written

    def write(self, folder):
        out, grids = os.path.join(folder, "output"), os.path.join(folder, "grids")
        os.makedirs(out)
        os.makedirs(grids)
        with open(os.path.join(folder, "case.ctl"), "w") as f:
            f.write("# a hand-made run\n$set $outpath = output/\n[output_interval]\nInitialStateDirectory = grids/\n"
                    "DefaultOutputDirectory = $outpath\n[elevation_model]\ndem.asc\n[LayeredSnowModel]\n"
                    "1       layered snow on\n-1      dTOffsetFreshSnow\n[LayeredSnowProperties]\n1 snow {\n"
                    f"{self.snow_type}}}\n[SurfaceRoutingModel]\n1\n60\n1\n"
                    "a.stat 0\nb.stat 0\nc.stat 0\nd.stat 0\nsurfrout_velocity.stk\n3\nflux.stk   fluxes stack\n2\n")
        write_grid(os.path.join(grids, "dem.asc"), [[310, 305, 300], [300, 295, 290], [292, 280, 285]])
        if self.fill is not None:
            write_grid(os.path.join(grids, "fill_depth.asc"), self.fill)
        for h in range(HOURS):
            key = stamp(h)
            for name, grid in (("temperature", self.air), ("precipitation", self.rain), ("snow_solid", self.solid),
                               ("snow_outflow", self.outflow), ("surface_storage", self.water),
                               ("snow_liquid", self.liquid)):
                write_grid(os.path.join(out, f"{name}_{key}"), grid[h])
            if self.unloaded is not None:
                write_grid(os.path.join(out, f"canopy_unload_liquid_{key}"), self.unloaded[h])
            if self.baseflow is not None:
                write_grid(os.path.join(out, f"soil_baseflow_{key}"), self.baseflow[h])
            if self.frozen is not None:
                write_grid(os.path.join(out, f"standing_water_frozen_{key}"), self.frozen[h])
            write_stack(os.path.join(out, f"dens_{key}"), [[0.0] + [ND if v is None else v for v in cell]
                                                           for cell in self.density[h]])
            write_stack(os.path.join(out, f"snow_{key}"), [[0.0] + [ND if v is None else v for v in cell]
                                                           for cell in self.layer_t[h]])
            write_stack(os.path.join(out, f"soil_{key}"), [[0.0, self.soil_top[h][i // 3][i % 3], 1.0]
                                                           for i in range(9)])
            fluxes = [("", self.flux)] if self.flux_before is None else [("", self.flux_before), ("_001", self.flux)]
            for suffix, flux in fluxes:
                write_stack(os.path.join(out, f"flux_{key}{suffix}"),
                            [[q] + [0.0, 0.0, q, 0.0, 0.0, 0.0, 0.0, 0.0, ND, ND]
                             for q in (flux[h][i // 3][i % 3] for i in range(9))])
        write_table(os.path.join(out, "soil_qb.stat"), self.qb)
        write_table(os.path.join(out, "discharge.stat"), self.discharge)
        write_table(os.path.join(out, "snow_outflow.stat"), self.outflow_table)
        for name, closing in (("water_balance.txt", self.closing), ("energy_balance.txt", self.energy_closing)):
            if closing:
                with open(os.path.join(out, name), "w") as f:
                    f.write("# balance\nsub-basin\tprecipitation_mm\tclosing_error_rel\n")
                    f.write("".join(f"{k}\t1.5\t{v:g}\n" for k, v in closing.items()))


def one_layer(b):
    b.density[7][4] = [0.3, None, None]


def one_layer_of_growing_layers(b):
    one_layer(b)
    b.snow_type = "  layers = 1 1 1;\n  thickness = 0.1 0.2 0.3;\n  DryDensity = 200;\n"  # 20, 40, 60 mm


def negative_outflow_grid(b):
    b.outflow[12][0][2] = -0.3


def negative_outflow_table(b):
    b.outflow_table[1][12] = -0.001


def standing_water_in_frost(b, hours, row=0, column=0):
    for h in range(2, 2 + hours):
        b.water[h][row][column] = 2.0


def standing_water_under_the_pack(b, top_soil):
    standing_water_in_frost(b, 25, 1, 1)
    for h in range(HOURS):
        b.soil_top[h][1][1] = top_soil


def thawed_bare_ground(b):
    standing_water_in_frost(b, 25)
    for h in range(HOURS):
        b.soil_top[h][0][0] = 0.1  # open water freezes from above


def warm_layer(b, rain_before):
    b.layer_t[15][4] = [-3.5, -6.0, None]  # 1.5 K above the top soil (-5), the air -10
    if rain_before:
        b.rain[13][1][1] = 0.4


def warm_layer_after_thaw(b):
    warm_layer(b, False)
    b.air[1][1][1] = 0.5  # melt water refreezing in the pack keeps it near 0 degC for a day or two


def fresh_snow_warm(b):
    b.rain[20][0][1] = 1.5
    b.solid[20][0][1] = 1.5
    b.density[20][1] = [0.1, None, None]
    b.layer_t[20][1] = [-0.1, None, None]  # under air of -10 and an offset of -1 K: -11 degC


def fresh_snow_cold(b):
    fresh_snow_warm(b)
    b.layer_t[20][1] = [-10.5, None, None]


def fresh_snow_in_mild_air(layer):
    """A thin fresh pack under air of -1.7 degC on top soil of -2.6 degC, its snow falling at -2.7 degC."""
    def mutate(b):
        fresh_snow_warm(b)
        b.air[20][0][1] = -1.7
        b.soil_top[20][0][1] = -2.6
        b.layer_t[20][1] = [layer, None, None]
    return mutate


def water_off_the_pit(b, row, column, hours, mm=60.0, outflow=0.5):
    """`mm` standing for `hours` hours, leaving at `outflow` m3/s: 60 mm of a 1 km cell at 0.5 m3/s
    take 33 hours to leave, at 1 m3/s 17 hours."""
    for h in range(2, 2 + hours):
        b.water[h][row][column] = mm
        b.flux[h][row][column] = outflow
        b.air[h][row][column] = 3.0  # rain on snow: no frost to keep it


def on_the_fill(cell, hours, mm=60.0, outflow=0.5):
    """`mm` standing for `hours` hours on the west cell of the middle row, leaving at `outflow` m3/s,
    where the fill raised `cell` (row, column) by 2.5 m."""
    def mutate(b):
        water_off_the_pit(b, 1, 0, hours, mm, outflow)
        b.fill = fill(0.0)
        b.fill[cell[0]][cell[1]] = 2.5
    return mutate


def sub_step_fluxes(b):
    """60 mm leaving at 1 m3/s at the hour's end, which an earlier sub-step's fluxes (none) precede."""
    water_off_the_pit(b, 1, 0, 25, outflow=1.0)
    b.flux_before = [fill(0.0) for _ in range(HOURS)]


def runon(mm):
    """Over hours 11 and 12 the cell west of the pack sends `mm` an hour more towards it than it
    passes on (0.5 m3/s of a 1 km cell are 1.8 mm an hour)."""
    def mutate(b):
        pack_from_hour(b, 12, solid=100.8, standing=1.28)
        for h in (11, 12):
            b.flux[h][1][0] = 0.5 + mm / 3.6
    return mutate


def canopy_drip(b):
    """The pack's water rising by 0.8 mm in a dry hour under 1 mm that the canopy unloads."""
    pack_from_hour(b, 12, liquid=5.8)
    b.unloaded = [fill(0.0) for _ in range(HOURS)]
    b.unloaded[12][1][1] = 1.0


def seepage(hour):
    """The pack's ice rising by 0.8 mm in hour 12 where 0.5 mm of standing water went, and the
    groundwater flow's exchange written at the end of hour `hour` sending 0.4 mm an hour up into
    the column: the soil takes it in the hour after."""
    def mutate(b):
        pack_from_hour(b, 12, solid=100.8, standing=1.28)
        b.baseflow = [fill(0.0) for _ in range(HOURS)]
        b.baseflow[hour][1][1] = -0.4 / 3.6e6
    return mutate


def pack_from_hour(b, hour, solid=None, liquid=None, standing=None, rain=None):
    """The pack on the middle cell holds `solid` and `liquid` mm from `hour` on, the ground around
    it `standing` mm; `rain` mm fall in that hour."""
    for h in range(hour, HOURS):
        for grid, value in ((b.solid, solid), (b.liquid, liquid), (b.water, standing)):
            if value is not None:
                grid[h][1][1] = value
    if standing is not None:
        b.water[hour - 1][1][1] = 1.78
    if rain is not None:
        b.rain[hour][1][1] = rain


def pond_ice_joins(frozen_in, solid, liquid, standing, written=True, released=0.0, before=1.78):
    """In hour 12 `frozen_in` mm of standing water froze into the base of the middle cell's pack,
    which then holds `solid` and `liquid` mm, the ground `standing` mm (`before` the hour before), and
    released `released` mm onto the ground; with `written` the run wrote the hourly frozen grids."""
    def mutate(b):
        pack_from_hour(b, 12, solid=solid, liquid=liquid, standing=standing)
        b.water[11][1][1] = before
        b.outflow[12][1][1] = released
        if written:
            b.frozen = [fill(0.0) for _ in range(HOURS)]
            b.frozen[12][1][1] = frozen_in
    return mutate


def dense_layer(density, hours=1):
    def mutate(b):
        for h in range(5, 5 + hours):
            b.density[h][4] = [density, 0.2, None]
    return mutate


def frozen_into_the_base(density, layer=1, pond=True):
    """The middle cell's pack, in the hour 12, holds `density` (t/m3) in `layer` (0 top, 1 its
    base); with `pond` 0.81 mm of standing water froze into it in that hour."""
    def mutate(b):
        pack_from_hour(b, 12, solid=100.8, standing=0.97 if pond else None)
        if not pond:
            b.rain[12][1][1] = 1.0
        b.density[12][4][layer] = density
    return mutate


def frozen_in_while_water_rises(frozen_in):
    """The base at 917 kg/m3 in hour 12, the standing water rising 0.2 -> 0.5 mm as the west
    neighbour sends 0.8 mm more than it passes on, and the run's frozen grids showing `frozen_in`
    mm of ice frozen into the middle cell's pack."""
    def mutate(b):
        pack_from_hour(b, 12, solid=100.0 + frozen_in)
        for h in (11, 12):
            b.flux[h][1][0] = 0.5 + 0.8 / 3.6
        for h in range(12, HOURS):
            b.water[h][1][1] = 0.5
        b.density[12][4][1] = 0.917
        b.frozen = [fill(0.0) for _ in range(HOURS)]
        b.frozen[12][1][1] = frozen_in
    return mutate


def loose_balance(b):
    b.closing["2"] = 2e-9


def loose_energy(b, error):
    b.energy_closing = {"1": 0.0, "2": error, "basin": 0.0}


def bump(series, hour, factor):
    def mutate(b):
        target = b.qb if series == "qb" else b.discharge
        target[1][hour] *= factor
    return mutate


# (label, change, check expected to fail or None); every other check passes.
CASES = [
    ("as written", lambda b: None, None),
    ("a pack of 100 mm in one layer", one_layer, "a"),
    ("the same where the largest layer holds 60 mm", one_layer_of_growing_layers, None),
    ("a negative outflow in one cell-hour", negative_outflow_grid, "b"),
    ("a negative outflow in the table alone", negative_outflow_table, "b"),
    ("standing water 1.78 -> 0.97 mm while the pack's water rises 5 -> 5.8 mm, dry",
     lambda b: pack_from_hour(b, 12, liquid=5.8, standing=0.97), "b"),
    ("the same with the standing water frozen into the pack as ice",
     lambda b: pack_from_hour(b, 12, solid=100.8, standing=0.97), None),
    ("the pack's ice rising by 0.8 mm where 0.5 mm of standing water went",
     lambda b: pack_from_hour(b, 12, solid=100.8, standing=1.28), "b"),
    ("the same where 0.4 mm more ran onto the cell over the surface", runon(0.4), None),
    ("the same where 0.2 mm more ran onto the cell over the surface", runon(0.2), "b"),
    ("the same where groundwater seeped up 0.4 mm at the rate written the hour before", seepage(11), None),
    ("the same where that rate was written at the hour's end, for the hour after", seepage(12), "b"),
    ("the pack's water rising by 0.8 mm as its ice melts", lambda b: pack_from_hour(b, 12, solid=99.2, liquid=5.8),
     None),
    ("the pack's water rising by 0.8 mm under 1 mm of rain", lambda b: pack_from_hour(b, 12, liquid=5.8, rain=1.0),
     None),
    ("the pack's water rising by 0.8 mm under 0.5 mm of rain", lambda b: pack_from_hour(b, 12, liquid=5.8, rain=0.5),
     "b"),
    ("the pack's water rising by 0.8 mm under 1 mm of canopy drip", canopy_drip, None),
    # 0.81 mm of pond ice joins a pack that melts 0.5 mm of its own ice: the net ice change (+0.31)
    # hides the melt unless the run tells the ice frozen in.
    ("0.81 mm of pond ice joining the pack as its water rises 0.5 mm by its own melt",
     pond_ice_joins(0.81, 100.31, 5.5, 0.97), None),
    ("the same without the frozen grids: the melt cannot be told", pond_ice_joins(0.81, 100.31, 5.5, 0.97, False),
     "b"),
    ("standing water 1.78 -> 0.97 mm entering the pack as liquid, none frozen in",
     pond_ice_joins(0.0, 100.0, 5.8, 0.97), "b"),
    # The soil freezes what stands on the ground before the hour's run-on refills the cell, which
    # drains the neighbours' water of the hour in a pulse the stacks at the hour's ends miss.
    ("0.81 mm frozen in where the standing water lost 0.5 mm, refilled by run-on",
     pond_ice_joins(0.81, 100.31, 5.5, 1.28), None),
    ("all 0.683 mm standing frozen in, the pack releasing 0.634 mm, the cell refilled to 0.754 mm",
     pond_ice_joins(0.683, 100.683, 4.366, 0.754, released=0.634, before=0.683), None),
    ("0.81 mm frozen in where 0.5 mm stood at the hour's start", pond_ice_joins(0.81, 100.31, 5.5, 0.2, before=0.5),
     "b"),
    ("the same where the pack released 0.4 mm onto the ground in the hour",
     pond_ice_joins(0.81, 100.31, 5.1, 0.2, released=0.4, before=0.5), None),
    ("2 mm standing in frost for 25 hours", lambda b: standing_water_in_frost(b, 25), "c"),
    ("2 mm standing in frost for 24 hours", lambda b: standing_water_in_frost(b, 24), None),
    ("2 mm for 25 hours under a pack on frozen top soil", lambda b: standing_water_under_the_pack(b, -0.1), "c"),
    ("the same on thawed top soil", lambda b: standing_water_under_the_pack(b, 0.1), None),
    ("2 mm for 25 hours on thawed top soil, no pack", thawed_bare_ground, "c"),
    ("a layer 1.5 K above air and soil in a dry hour", lambda b: warm_layer(b, False), "d"),
    ("the same 2 hours after snowfall", lambda b: warm_layer(b, True), None),
    ("the same 14 hours after a thaw", warm_layer_after_thaw, None),
    ("fresh snow at -0.1 degC under air of -10", fresh_snow_warm, "d"),
    ("fresh snow at -10.5 degC under air of -10", fresh_snow_cold, None),
    ("fresh snow 0.15 K above air of -1.7, 1.05 K above its snow and the soil", fresh_snow_in_mild_air(-1.55), None),
    ("fresh snow 1.2 K above air of -1.7", fresh_snow_in_mild_air(-0.5), "d"),
    ("60 mm on a slope for 3 hours, 33 hours to leave", lambda b: water_off_the_pit(b, 1, 0, 3), "e"),
    ("60 mm on a slope for 25 hours, 17 hours to leave", lambda b: water_off_the_pit(b, 1, 0, 25, outflow=1.0), None),
    ("the same judged by the hour's last fluxes, an earlier sub-step's before them", sub_step_fluxes, None),
    ("21 mm on a slope for an hour, no outflow", lambda b: water_off_the_pit(b, 1, 0, 1, 21.0, 0.0), "e"),
    ("19 mm on a slope for 25 hours, no outflow", lambda b: water_off_the_pit(b, 1, 0, 25, 19.0, 0.0), None),
    ("60 mm in the pit for 25 hours, no outflow", lambda b: water_off_the_pit(b, 2, 1, 25, outflow=0.0), None),
    ("60 mm for 3 hours, 33 hours to leave, on the flat the fill made of a depression", on_the_fill((1, 0), 3), None),
    ("the same where the fill raised the cell north of it", on_the_fill((0, 0), 3), "e"),
    ("21 mm for an hour on the fill's flat, no outflow", on_the_fill((1, 0), 1, 21.0, 0.0), "e"),
    ("a layer of 600 kg/m3 for an hour", dense_layer(0.6), "f"),
    ("a layer held at 550 kg/m3 for 25 hours", dense_layer(0.55, 25), "f"),
    ("a layer held at 50 kg/m3 for 25 hours", dense_layer(0.05, 25), "f"),
    ("a layer at 550 kg/m3 for 24 hours", dense_layer(0.55, 24), None),
    ("a layer of 545 kg/m3 for 25 hours", dense_layer(0.545, 25), None),
    ("the base at 917 kg/m3 in the hour standing water froze into it", frozen_into_the_base(0.917), None),
    ("the same at 600 kg/m3, the ice joining snow", frozen_into_the_base(0.6), None),
    ("the base at 917 kg/m3 in an hour of snowfall, no standing water gone", frozen_into_the_base(0.917, pond=False),
     "f"),
    ("the top layer at 917 kg/m3 in the hour standing water froze into the base", frozen_into_the_base(0.917, 0), "f"),
    ("the base at 930 kg/m3 in the hour standing water froze into it", frozen_into_the_base(0.93), "f"),
    ("the base at 917 kg/m3 where 0.3 mm froze in while run-on filled the standing water up",
     frozen_in_while_water_rises(0.3), None),
    ("the same where the frozen grids show no ice frozen in", frozen_in_while_water_rises(0.0), "f"),
    ("a water balance row closing to 2e-9", loose_balance, "g"),
    ("an energy balance row closing to 5e-9", lambda b: loose_energy(b, 5e-9), "g"),
    ("an energy balance closing to 1e-10", lambda b: loose_energy(b, 1e-10), None),
    ("base flow 6 % above both neighbours", bump("qb", 11, 1.06), "h"),
    ("base flow 4 % above both neighbours", bump("qb", 11, 1.04), None),
    ("discharge 6 % below both neighbours", bump("discharge", 20, 0.94), "h"),
]


def run(folder, *extra):
    result = subprocess.run([sys.executable, SCRIPT, folder, "--window", "2021-01-10:2021-01-11", *extra],
                            capture_output=True, text=True)
    return result.returncode, result.stdout + result.stderr


def main():
    scratch = sys.argv[1]
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    for k, (label, change, check) in enumerate(CASES):
        folder = os.path.join(scratch, f"case{k}")
        basin = Basin()
        change(basin)
        basin.write(folder)
        code, text = run(folder)
        broken = sorted({line.split()[1].rstrip(":") for line in text.splitlines() if line.startswith("BROKEN ")})
        expected = [check] if check else []
        if broken != expected or code != (1 if check else 0):
            failures.append(f"{label}: exit {code}, broken {broken or 'none'} where {expected or 'none'} was expected:\n"
                            + text)
        if check and "printed only" not in text:
            # Printed only, the same check no longer fails the run.
            code, text = run(folder, "--print-only", check)
            if code != 0 or f"BROKEN {check} (printed only)" not in text:
                failures.append(f"{label} with --print-only {check}: exit {code}:\n{text}")

    # Hours the run did not write are a failure of the check that needs them, not a pass.
    folder = os.path.join(scratch, "case0")
    for name in os.listdir(os.path.join(folder, "output")):
        if name.startswith("dens_"):
            os.remove(os.path.join(folder, "output", name))
    code, text = run(folder, "--checks", "af")
    if code != 1 or "BROKEN a: the run wrote no hourly snow-layer density stacks" not in text:
        failures.append(f"without the density stacks: exit {code}:\n{text}")

    for failure in failures:
        print("FAILED: " + failure)
    print(f"{len(CASES)} folders checked, {len(failures)} failures")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
