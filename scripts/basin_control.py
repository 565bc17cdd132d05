"""The run-wide choices of a prepared control file, made on the text that prepare_basin.py
writes from the example's template: gaps in the station files, the output of long runs, the
spin-up, and the defaults that follow from the basin (surface flow, storage coefficients, the
lower boundary of the soil's heat). Each choice made for the user is returned as a line to print.
"""
import math
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples"))

from make_example import FLOW_PATH_SPACING, concentration_factor
from station_files import GAP_LIMIT, VARIABLES

# Runs longer than this many days write their grids monthly and their log daily.
LONG_RUN_DAYS = 31
# The template's storage coefficients (h) belong to sub-basins of this size (km2); larger ones
# take them times the square root of the size ratio, a length ratio as flow times grow.
REFERENCE_AREA = 5.0
KELSQD_HOURS = 2.0
KELSQI_PER_KELSQD = 3.0
# Below the template's twelve layers of 0.1 m, so many layers of this thickness (m): a water
# table that can fall below the root zone, and a lower boundary of the soil's heat where the
# year's swing has faded. (Six layers of 0.5 m left the energy book of a year on 1 km cells open
# by up to 4e-7 of a sub-basin's heat; layers of 0.2 m close it.)
DEEP_LAYERS, DEEP_THICKNESS = 15, 0.2


class RunChoices:
    """What main() decided for the run: `hourly_grids` keeps the template's hourly grids,
    `spin_up` is (first day, days) of the spin-up run or None, `scaling` a factor per variable
    for station files in other units, `lower_boundary` (°C at 0 m, K/m) or None."""

    def __init__(self, hourly_grids=False, spin_up=None, scaling=None, lower_boundary=None):
        self.hourly_grids, self.spin_up = hourly_grids, spin_up
        self.scaling, self.lower_boundary = scaling or {}, lower_boundary


def section_span(text, name):
    """(start, end) of the section [name] in `text`: from its heading to the next heading."""
    start = text.index(f"\n[{name}]\n") + 1
    end = text.find("\n[", start + 1)
    return start, len(text) if end < 0 else end + 1


def in_section(text, name, pattern, replacement):
    """`text` with `pattern` replaced once within the section [name]."""
    start, end = section_span(text, name)
    part, count = re.subn(pattern, replacement, text[start:end], count=1, flags=re.M)
    if count != 1:
        raise ValueError(f"[{name}] holds no line '{pattern}'")
    return text[:start] + part + text[end:]


def monthly_code(code, stack):
    """A write code that asks for grids every step or every day, asked monthly instead: the
    grid itself at every month's end and at the end (6; a stack, which has no monthly output,
    at the end: 3), daily sums and means over the month (3 and 7)."""
    units, tens, rest = code % 10, code // 10 % 10, code // 100
    if units in (2, 5):
        units = 3 if stack else 6
    if tens in (4, 8):
        tens -= 1
    return rest * 100 + tens * 10 + units


def state_only_code(code, stack):
    """The spin-up writes every grid it would write at its end (the state among them: a grid of
    code 2 is written at the end too), at its end alone (3), and nothing else."""
    return 3 if 1 <= code % 10 <= 8 else 0


def describe_code(code):
    units, tens = code % 10, code // 10 % 10
    parts = [{3: "monthly sums", 7: "monthly means"}.get(tens, ""),
             {0: "", 3: "the grid at the end", 6: "the grid at every month's end and at the end"}.get(units, "")]
    return ", ".join(p for p in parts if p) or "nothing"


def rewrite_write_codes(text, change):
    """Every write code of the text (the number on the line after a grid's or stack's file name,
    or the `writecode=` of a grid's line among the standard and variable grids) through
    `change`(code, is_stack)."""
    lines = text.split("\n")
    for k in range(len(lines)):
        inline = re.match(r"^(\S+\.(?:asc|stk)\s.*\bwritecode=)(\d+)\b", lines[k])
        if inline:
            code = change(int(inline.group(2)), inline.group(1).split()[0].endswith(".stk"))
            lines[k] = f"{inline.group(1)}{code}{lines[k][inline.end():]}"
            continue
        name = lines[k - 1].split()[:1] if k > 0 else []
        words = lines[k].split()
        if name and name[0].endswith((".asc", ".stk")) and words and re.fullmatch(r"\d+", words[0]):
            code = change(int(words[0]), name[0].endswith(".stk"))
            if code != int(words[0]):
                lines[k] = f"{code:<8}write code: {describe_code(code)}"
    return "\n".join(lines)


def storage_coefficients(t):
    """kelsqd and kelsqi (h) of every sub-basin from its own area."""
    km2 = (t.dem.cellsize / 1000.0) ** 2
    area = {}
    for row in t.zones:
        for z in row:
            if z != -9999:
                area[z] = area.get(z, 0.0) + km2
    out = {}
    for code, a in area.items():
        d = round(max(1.0, KELSQD_HOURS * math.sqrt(a / REFERENCE_AREA)), 1)
        out[code] = (a, d, round(KELSQI_PER_KELSQD * d, 1))
    return out


def finish_control(text, t, days, run, spin_up=False):
    """The prepared control text with the run-wide choices made; returns (text, lines to print)."""
    said = []
    # Gaps: the template's nodata of 9999 takes -9999 as data (a temperature of -9999 °C).
    for name in VARIABLES:
        text = in_section(text, name, r"^9999 +nodata.*$",
                          f"{GAP_LIMIT}    nodata: -9999 (below -{GAP_LIMIT}, above {GAP_LIMIT}), nan and NA "
                          "are gaps")
        factor = run.scaling.get(name, 1.0)
        if factor != 1.0:
            text = in_section(text, name, r"^1\.0 +scaling factor.*$",
                              f"{factor:.12g}    scaling factor: the station file's unit to the run's")
    if spin_up:
        text = rewrite_write_codes(text, state_only_code)
        # The spin-up writes into grids/, where the warm run reads its state. A run may not write
        # a file it reads: its standing water, zero at a cold start, is made in memory instead.
        text = text.replace("$set $outpath = output/", "$set $outpath = grids/", 1)
        text, count = re.subn(r"^(surface_storage\.asc +SurfStorSiltingUp +fillcode=\d+ +)readcode=1",
                              r"\1readcode=0 defaultValue=0", text, flags=re.M)
        if count != 1:
            raise ValueError("[standard_grids] holds no line of surface_storage.asc")
    elif days > LONG_RUN_DAYS and not run.hourly_grids:
        text = rewrite_write_codes(text, monthly_code)
        said.append(f"output: {days} days, so grids monthly and at the end, tables hourly, the log daily "
                    "(--hourly-grids for hourly grids)")
    if days > LONG_RUN_DAYS or spin_up:
        text = in_section(text, "output_interval", r"^1 +log interval in hours.*$",
                          "24     log interval in hours: one line per sub-model and day")
    text = deepen_soils(text)
    # The example's rule, on the basin's cells.
    cf = concentration_factor(t.dem.cellsize)
    text = in_section(text, "SurfaceRoutingModel", r"^\S+ +concentration factor.*$",
                      f"{cf:<8g}concentration factor: surface water flows in paths {FLOW_PATH_SPACING:g} m apart, "
                      f"1/{cf:g} of a cell of {t.dem.cellsize:g} m")
    said.append(f"surface routing: concentration factor {cf:g} (water flows in paths {FLOW_PATH_SPACING:g} m apart on "
                f"cells of {t.dem.cellsize:g} m; 1 is a sheet over the whole cell)")
    coefficients = storage_coefficients(t)
    codes = sorted(coefficients)
    text = re.sub(r"\n[\d.]+(?: [\d.]+)*(\s+kelsqd:)", "\n" + " ".join(f"{coefficients[c][1]:g}" for c in codes) + r"\1", text)
    text = re.sub(r"\n[\d.]+(?: [\d.]+)*(\s+kelsqi:)", "\n" + " ".join(f"{coefficients[c][2]:g}" for c in codes) + r"\1", text)
    said.append("runoff storage coefficients kelsqd / kelsqi (h), "
                f"{KELSQD_HOURS:g} / {KELSQD_HOURS * KELSQI_PER_KELSQD:g} h at {REFERENCE_AREA:g} km2 times the root of "
                "the area ratio: " + ", ".join(f"sub-basin {c} ({coefficients[c][0]:.1f} km2) {coefficients[c][1]:g} / "
                                              f"{coefficients[c][2]:g}" for c in codes))
    if run.lower_boundary:
        base, rate = run.lower_boundary
        text = in_section(text, "heat_transfer", r"^\S+ +dTModLowBoundBase.*$",
                          f"{base:<8.2f}dTModLowBoundBase: lower boundary temperature at 0 m (the stations' mean)")
        text = in_section(text, "heat_transfer", r"^\S+ +dTModLapseRate.*$",
                          f"{rate:<8.4f}dTModLapseRate per m (the stations' mean against their altitude)")
    base, rate = run.lower_boundary or (12.0, -0.005)
    said.append(f"lower boundary temperature of the soil: {base:.2f} °C {rate:+.4f} K/m x elevation "
                + ("(the mean air temperature of the stations over the run)" if run.lower_boundary else
                   "(the template's; --meteo takes the stations' mean)"))
    return text, said


def deepen_soils(text):
    """Every soil of [soil_table] with a deep horizon below its layers of 0.1 m; the cold start's
    water table at the top of that horizon."""
    start, end = section_span(text, "soil_table")
    part = re.sub(r"(\n +layers = [\d ]*\d);", rf"\1 {DEEP_LAYERS};", text[start:end])
    part = re.sub(r"thickness = 0\.1;", f"thickness = 0.1 0.1 {DEEP_THICKNESS:g};", part)
    text = text[:start] + part + text[end:]
    return in_section(text, "unsatzon_model", r"^1\.5 +ini_gw_level.*$",
                      "1.5     ini_gw_level: a cold start puts the water table on top of layer "
                      f"floor((layers - 1) / ini_gw_level) + 2 (12 layers of 0.1 m over {DEEP_LAYERS} of "
                      f"{DEEP_THICKNESS:g} m: {start_table_depth():g} m deep, below the roots)")


def profile_depth():
    return round(1.2 + DEEP_LAYERS * DEEP_THICKNESS, 6)


def start_table_depth():
    """Depth (m) of the top of the saturated block of a cold start: ini_gw_level 1.5 leaves the
    layers from floor((L - 1) / 1.5) + 2 on saturated."""
    first_saturated = math.floor((12 + DEEP_LAYERS - 1) / 1.5) + 2
    return round(1.2 + (first_saturated - 13) * DEEP_THICKNESS, 6)


def lower_boundary_from(stations):
    """(°C at 0 m, K/m) from the mean temperature of each station over the run: a line through
    the means against altitude, its slope kept between -0.0098 (dry adiabatic) and 0 K/m."""
    if len(stations) == 0:
        return None
    zs = [z for z, _ in stations]
    ts = [t for _, t in stations]
    zm, tm = sum(zs) / len(zs), sum(ts) / len(ts)
    var = sum((z - zm) ** 2 for z in zs)
    rate = sum((z - zm) * (t - tm) for z, t in stations) / var if var > 0 else -0.005
    rate = min(0.0, max(-0.0098, rate))
    return tm - rate * zm, rate
