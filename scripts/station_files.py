"""Checks a basin's station files against the run they are to drive, before a control file is
written for them: every variable present, hourly rows that cover the run without a missing or
repeated hour, values in plausible units, stations near the basin, and the gaps counted.

A gap is -9999 (anything below -9998 or above 9998), nan or NA: the prepared control file's
meteorological sections leave such a value out of the step's interpolation.
"""
import datetime
import math
import os

# The station files a prepared basin reads, in the order of its [meteo_names].
VARIABLES = ("temperature", "precipitation", "wind_speed", "air_humidity", "global_radiation",
             "sunshine_duration")
# Values beyond it are gaps; the control file's nodata line holds it.
GAP_LIMIT = 9998
ONE_HOUR = datetime.timedelta(hours=1)


class StationFile:
    """One station file read whole: its stations and its rows (end of the hour, values)."""

    def __init__(self, path, name, stations, rows, lines):
        self.path, self.name, self.stations, self.rows, self.lines = path, name, stations, rows, lines


def is_gap(v):
    return v is None or not -GAP_LIMIT <= v <= GAP_LIMIT


def read_station_file(path, errors):
    """The file's stations [(name, altitude, x, y)] and rows [(end of the hour, [values])]; a
    fault is appended to `errors` (the file and line named) and the file given up (None)."""
    try:
        with open(path) as f:
            lines = f.read().split("\n")
    except OSError as e:
        errors.append(f"cannot read the station file {path}: {e.strerror}")
        return None
    if len(lines) < 5:
        errors.append(f"{path}: {len(lines)} lines, less than the title and the four header lines")
        return None
    header = []
    for k in (1, 2, 3):
        words = lines[k].split()[4:]
        values = []
        for column, word in enumerate(words, 5):
            try:
                values.append(float(word))
            except ValueError:
                errors.append(f"{path}, line {k + 1}, column {column}: '{word}' is no number "
                              f"(line {k + 1} holds the stations' {('altitude', 'x', 'y')[k - 1]})")
                return None
        header.append(values)
    n = len(header[0])
    if n == 0 or any(len(h) != n for h in header):
        errors.append(f"{path}: the header lines 2 to 4 hold {[len(h) for h in header]} stations; "
                      "each must hold the same number, at least 1")
        return None
    names = lines[4].split()[4:]
    names += [f"station {k + 1}" for k in range(len(names), n)]
    stations = [(names[k], header[0][k], header[1][k], header[2][k]) for k in range(n)]
    rows, numbers = [], []
    for at in range(5, len(lines)):
        words = lines[at].split()
        if not words:
            continue
        if len(words) != 4 + n:
            errors.append(f"{path}, line {at + 1}: {len(words)} words, the date (4) and {n} stations expected")
            return None
        try:
            year, month, day, hour = (int(w) for w in words[:4])
            if year < 100:
                year += 1900
            when = datetime.datetime(year, month, day) + datetime.timedelta(hours=hour)
            if not 1 <= hour <= 24:
                raise ValueError
        except ValueError:
            errors.append(f"{path}, line {at + 1}: '{' '.join(words[:4])}' is no date YYYY MM DD HH (hour 1..24)")
            return None
        values = []
        for column, word in enumerate(words[4:], 5):
            if word.lower() in ("nan", "na"):
                values.append(None)
                continue
            try:
                v = float(word)
            except ValueError:
                errors.append(f"{path}, line {at + 1}, column {column}: '{word}' is no number")
                return None
            values.append(v if math.isfinite(v) else None)
        rows.append((when, values))
        numbers.append(at + 1)
    return StationFile(path, None, stations, rows, numbers)


def hours_text(t):
    """The end of an hour as the station files write it: 2021-04-01 hour 24."""
    start = t - ONE_HOUR
    return f"{start:%Y-%m-%d} hour {start.hour + 1}"


# Units: the name of the unit the run expects, and for each variable a test of the valid values
# that returns (errors, warnings, scaling factor).
def temperature_units(values):
    errors, warnings = [], []
    mean = sum(values) / len(values)
    if mean > 150:
        errors.append(f"a mean of {mean:.1f}: kelvin? The run expects °C")
    elif max(values) > 60 or min(values) < -60:
        warnings.append(f"values from {min(values):g} to {max(values):g} °C; the run replaces those beyond -60 and "
                        "60 °C by those limits")
    return errors, warnings, 1.0


def precipitation_units(values):
    errors, warnings = [], []
    if min(values) < 0:
        errors.append(f"a negative precipitation ({min(values):g} mm); mark gaps with -9999")
    elif max(values) > 500:
        errors.append(f"{max(values):g} mm in an hour: the run expects mm per hour (at most 500)")
    return errors, warnings, 1.0


def wind_units(values):
    errors, warnings = [], []
    if min(values) < 0:
        errors.append(f"a negative wind speed ({min(values):g} m/s); mark gaps with -9999")
    elif max(values) > 60:
        errors.append(f"a wind speed of {max(values):g}: the run expects m/s (at most 60)")
    return errors, warnings, 1.0


def humidity_units(values):
    """Relative humidity as a fraction (0..1) or in % (the run then scales it by 0.01)."""
    low, high = min(values), max(values)
    if low < 0 or high > 100.5:
        return [f"relative humidity from {low:g} to {high:g}: neither a fraction (0..1) nor in % (0..100)"], [], 1.0
    if high > 1.0:
        return [], [f"relative humidity in % (up to {high:g}): the control file scales it by 0.01"], 0.01
    return [], [], 1.0


def radiation_units(values):
    errors, warnings = [], []
    if min(values) < -5:
        errors.append(f"a global radiation of {min(values):g}; mark gaps with -9999")
    elif max(values) > 1400:
        errors.append(f"a global radiation of {max(values):g}: the run expects the hour's mean in W/m2 (at most "
                      "1400)")
    return errors, warnings, 1.0


def sunshine_units(values):
    """Sunshine as the share of the hour (0..1) or in minutes (the run then scales it by 1/60)."""
    low, high = min(values), max(values)
    if low < 0 or high > 60.5:
        return [f"sunshine from {low:g} to {high:g}: neither the share of the hour (0..1) nor minutes (0..60)"], [], 1.0
    if high > 1.0:
        return [], [f"sunshine in minutes (up to {high:g}): the control file scales it by 1/60"], 1.0 / 60.0
    return [], [], 1.0


UNITS = {"temperature": temperature_units, "precipitation": precipitation_units, "wind_speed": wind_units,
         "air_humidity": humidity_units, "global_radiation": radiation_units, "sunshine_duration": sunshine_units}


def distance_to_cells(x, y, cells):
    return min(math.hypot(x - cx, y - cy) for cx, cy in cells)


class StationCheck:
    """The outcome: `errors` and `warnings` (texts), `scaling` per variable, `first` and `last`
    hour every file holds (ends of hours), and the files read."""


def check_station_files(folder, first, last, cells, search_radius, variables=VARIABLES):
    """Checks the files <folder>/<variable>.dat for a run from the hour ending at `first` to the
    one ending at `last` (datetimes), on a basin whose cell centres are `cells` [(x, y)], with the
    interpolation's search radius (m)."""
    out = StationCheck()
    out.errors, out.warnings, out.scaling, out.files = [], [], {}, {}
    starts, ends = [], []
    for name in variables:
        path = os.path.join(folder, f"{name}.dat")
        if not os.path.exists(path):
            out.errors.append(f"the station folder {folder} has no {name}.dat")
            continue
        errors = []
        data = read_station_file(path, errors)
        if data is None:
            out.errors += errors
            continue
        data.name = name
        out.files[name] = data
        if not data.rows:
            out.errors.append(f"{path}: no data rows")
            continue
        # Hour after hour: the run reads row after row and takes each for the next hour, so a
        # missing or repeated row would shift every later hour.
        for k in range(1, len(data.rows)):
            before, now = data.rows[k - 1][0], data.rows[k][0]
            if now != before + ONE_HOUR:
                what = (f"{round((now - before) / ONE_HOUR) - 1} hours missing" if now > before else
                        "the date repeats or goes back")
                out.errors.append(f"{path}, line {data.lines[k]}: {hours_text(now)} follows {hours_text(before)}: "
                                  f"{what}; every hour needs its row (-9999 for a gap)")
                break
        have_first, have_last = data.rows[0][0], data.rows[-1][0]
        starts.append(have_first)
        ends.append(have_last)
        if have_first > first or have_last < last:
            out.errors.append(f"{path} covers {hours_text(have_first)} to {hours_text(have_last)}; the run needs "
                              f"{hours_text(first)} to {hours_text(last)}")
            continue
        in_run = [(t, v) for t, v in data.rows if first <= t <= last]
        check_values(out, path, name, data, in_run)
        near = [s for s in data.stations if distance_to_cells(s[2], s[3], cells) <= search_radius]
        if not near:
            out.errors.append(f"{path}: no station lies within {search_radius / 1000:g} km of the basin (the "
                              "interpolation's search radius); are the stations' x and y in the DEM's coordinates?")
        else:
            for s in data.stations:
                d = distance_to_cells(s[2], s[3], cells)
                if d > search_radius:
                    out.warnings.append(f"{path}: station {s[0]} lies {d / 1000:.1f} km from the basin, beyond the "
                                        f"search radius of {search_radius / 1000:g} km: the run never uses it")
    out.first = max(starts) if starts else None
    out.last = min(ends) if ends else None
    return out


def check_values(out, path, name, data, rows):
    """Gaps and units of the rows of the run."""
    n = len(data.stations)
    gaps = [0] * n
    empty = []
    valid = []
    for t, values in rows:
        here = [v for v in values if not is_gap(v)]
        for k, v in enumerate(values):
            if is_gap(v):
                gaps[k] += 1
        if not here:
            empty.append(t)
        valid += here
    if rows and rows[0][0] in empty:
        out.errors.append(f"{path}: the run's first hour ({hours_text(rows[0][0])}) has no value at any station; the "
                          "run cannot start without one")
    if any(gaps):
        counts = ", ".join(f"{data.stations[k][0]} {g}" for k, g in enumerate(gaps) if g)
        out.warnings.append(f"{path}: {sum(gaps)} gaps in the run's hours (-9999, nan or NA), left out of the "
                            f"interpolation: {counts}")
    if empty:
        out.warnings.append(f"{path}: {len(empty)} hours without a value at any station (the first: "
                            f"{hours_text(empty[0])}); the run keeps the hour before's values for them")
    scaling = 1.0
    if valid:
        errors, warnings, scaling = UNITS[name](valid)
        out.errors += [f"{path}: {e}" for e in errors]
        out.warnings += [f"{path}: {w}" for w in warnings]
    out.scaling[name] = scaling


def station_means(data, first, last):
    """[(altitude, mean of the valid values from `first` to `last`)] of the stations of a file."""
    sums = [[0.0, 0] for _ in data.stations]
    for t, values in data.rows:
        if first <= t <= last:
            for k, v in enumerate(values):
                if not is_gap(v):
                    sums[k][0] += v
                    sums[k][1] += 1
    return [(s[1], total / n) for s, (total, n) in zip(data.stations, sums) if n]
