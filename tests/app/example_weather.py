#!/usr/bin/env python3
"""The example's weather as the generator writes it, read back from the station files and the
observed temperature grids it writes (no model run):
  - the spring (--spring) and the example after it meet without a seam: no station's air changes
    by more than 4 K from 30 April 24 h to 1 May 1 h;
  - May stays within what the heights see: no station below 1000 m falls below -5 °C;
  - the observed temperature grids of the data assimilation follow the variant's own weather: at
    the cell of every station the grid holds the station's value of that hour, carried to the
    cell's height, within 1.5 K; in the cold variant (--chill) as chilled as its stations;
  - the hydrological year (--year) holds every hour from 1 October 2019 1 h to 30 September 2020
    24 h, which its control file runs (from 1 April with --start-day 184), its valley is coldest
    in the winter months and warmest in the summer months, and its orchards irrigate only from
    May to September.

    example_weather.py <make_example.py> <scratch folder>
"""
import os
import shutil
import subprocess
import sys


def read_station_file(path):
    """(stations as (x, y, altitude), {(year, month, day, hour): [values]})."""
    lines = open(path).read().splitlines()
    altitude = [float(v) for v in lines[1].split("\t")[4:]]
    xs = [float(v) for v in lines[2].split("\t")[4:]]
    ys = [float(v) for v in lines[3].split("\t")[4:]]
    rows = {}
    for line in lines[5:]:
        fields = line.split("\t")
        rows[tuple(int(v) for v in fields[:4])] = [float(v) for v in fields[4:]]
    return list(zip(xs, ys, altitude)), rows


def read_grid(path):
    lines = open(path).read().splitlines()
    header = {line.split()[0].lower(): float(line.split()[1]) for line in lines[:6]}
    return header, [[float(v) for v in line.split()] for line in lines[6:] if line.strip()]


def generate(example, folder, *flags):
    shutil.rmtree(folder, ignore_errors=True)
    subprocess.run([sys.executable, example, folder, *flags], check=True, stdout=subprocess.DEVNULL)


def check_assimilation(folder, label, failures):
    """Compares each observed grid with the stations of its hour at their cells."""
    stations, temperature = read_station_file(os.path.join(folder, "meteo", "temperature.dat"))
    _, dem = read_grid(os.path.join(folder, "grids", "dem.asc"))
    entries = [line.split() for line in open(os.path.join(folder, "assimilation_temperature.txt")).read().splitlines()[5:]]
    worst = 0.0
    for year, month, day, hour, name in entries:
        header, grid = read_grid(os.path.join(folder, "grids", name))
        values = temperature[(int(year), int(month), int(day), int(hour))]
        for (x, y, z), value in zip(stations, values):
            column = int((x - header["xllcorner"]) // header["cellsize"])
            row = int(header["nrows"]) - 1 - int((y - header["yllcorner"]) // header["cellsize"])
            # A station beyond the basin's grid (the ridge station) or on a cell outside it.
            if not (0 <= row < len(grid) and 0 <= column < len(grid[row])) or grid[row][column] == header["nodata_value"]:
                continue
            expected = value - 0.0065 * (dem[row][column] - z)
            off = grid[row][column] - expected
            worst = max(worst, abs(off))
            if abs(off) > 1.5:
                failures.append(f"{label}: {name} holds {grid[row][column]:.2f} °C at the cell of the station at "
                                f"{z:.0f} m, whose air at {hour} h was {value:.2f} °C ({expected:.2f} °C at the cell)")
    print(f"{label}: {len(entries)} observed grids, at the stations' cells within {worst:.2f} K of the stations")
    return len(entries)


def model_time(folder):
    """The control file's first and last step as (year, month, day, hour) each."""
    lines = open(os.path.join(folder, "example.ctl")).read().split("[model_time]\n", 1)[1].splitlines()
    hour, day, month, year, end_hour, end_day, end_month, end_year = (int(line.split()[0]) for line in lines[:8])
    return (year, month, day, hour), (end_year, end_month, end_day, end_hour)


def check_year(example, folder, failures):
    generate(example, folder, "--year")
    _, rows = read_station_file(os.path.join(folder, "meteo", "temperature.dat"))
    dates = sorted(rows)
    if (len(dates), dates[0], dates[-1]) != (366 * 24, (2019, 10, 1, 1), (2020, 9, 30, 24)):
        failures.append(f"the year's record holds {len(dates)} hours from {dates[0]} to {dates[-1]}")
    if model_time(folder) != ((2019, 10, 1, 1), (2020, 9, 30, 24)):
        failures.append(f"the year's control file runs {model_time(folder)}")
    # The valley station (the first) by month.
    means = {}
    for date, values in rows.items():
        means.setdefault(date[1], []).append(values[0])
    means = {month: sum(v) / len(v) for month, v in means.items()}
    coldest, warmest = min(means, key=means.get), max(means, key=means.get)
    print(f"the year: coldest month {coldest} ({means[coldest]:+.1f} °C), warmest {warmest} ({means[warmest]:+.1f} °C)")
    if coldest not in (12, 1, 2) or warmest not in (6, 7, 8):
        failures.append(f"the year's coldest month is {coldest} and its warmest {warmest}")
    orchard = next(line for line in open(os.path.join(folder, "example.ctl")) if line.startswith("2 orchard"))
    fields = orchard.split()[7:]
    months = [int(m) for m in fields[0::3]]
    if len(months) != int(orchard.split()[6]) or not months or not all(5 <= m <= 9 for m in months):
        failures.append(f"the year's orchards irrigate in the months {months}")
    generate(example, folder, "--year", "--start-day", "184")
    if model_time(folder)[0] != (2020, 4, 1, 1):
        failures.append(f"the year from day 184 starts at {model_time(folder)[0]}")


def main():
    example, scratch = sys.argv[1], sys.argv[2]
    failures = []
    spring, example_run = os.path.join(scratch, "spring"), os.path.join(scratch, "example")
    generate(example, spring, "--spring")
    generate(example, example_run, "--days", "31")
    stations, before = read_station_file(os.path.join(spring, "meteo", "temperature.dat"))
    _, after = read_station_file(os.path.join(example_run, "meteo", "temperature.dat"))
    last, first = before[(2020, 4, 30, 24)], after[(2020, 5, 1, 1)]
    jumps = [b - a for a, b in zip(last, first)]
    print("air from 30 April 24 h to 1 May 1 h: " + ", ".join(f"{z:.0f} m {a:+.2f} -> {b:+.2f} °C"
                                                           for (_, _, z), a, b in zip(stations, last, first)))
    for (_, _, z), jump in zip(stations, jumps):
        if abs(jump) > 4.0:
            failures.append(f"the station at {z:.0f} m jumps {jump:+.2f} K from the spring into the example")
    for k, (_, _, z) in enumerate(stations):
        coldest = min(values[k] for date, values in after.items() if date[1] == 5)
        if z < 1000.0 and coldest < -5.0:
            failures.append(f"the station at {z:.0f} m falls to {coldest:.2f} °C in May")
    print("coldest May hour: " + ", ".join(f"{z:.0f} m {min(v[k] for d, v in after.items() if d[1] == 5):+.2f} °C"
                                          for k, (_, _, z) in enumerate(stations)))

    count = check_assimilation(example_run, "the example", failures)
    cold = os.path.join(scratch, "cold")
    generate(example, cold, "--days", "14", "--chill", "12")
    check_assimilation(cold, "the cold variant", failures)
    glacier = os.path.join(scratch, "glacier")
    generate(example, glacier, "--days", "14", "--glacier")
    check_assimilation(glacier, "the glacier variant", failures)
    if count < 4:
        failures.append(f"only {count} observed grids in a month")
    check_year(example, os.path.join(scratch, "year"), failures)

    for failure in failures:
        print("FAILED: " + failure)
    shutil.rmtree(scratch, ignore_errors=True)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
