#!/usr/bin/env python3
"""Pictures of a Kalmo run, with the data of each beside it.

    plot_run.py RUNDIR [--control FILE] [--out FOLDER]

RUNDIR is the folder a run started in (its control file, the observed discharge) with the
output folder the control file names. Writes into RUNDIR/plots (or --out), each PNG with a CSV
of the values it shows:
- hydrograph_<code>.png: the routed discharge at the outlet of each sub-basin, against the gauge
  where [routing_model] names one for it (NSE, KGE and volume error in the legend);
- storages.png: the basin's snow, soil water and groundwater recharge (cumulative) with the
  precipitation, from the statistics tables (the basin's mean, mm);
- water_balance.png: the terms of water_balance.txt per sub-basin, in mm;
- snow_map.png, soil_water_map.png: the snow (snow_total.asc, mm) and the mean water content of
  the soil layers (soil_theta.asc) at the last step;
- basin_map.png: for a basin prepared by prepare_basin.py (RUNDIR/grids/subbasins.asc), the
  map it drew: sub-basins, rivers, the outlets as given and as taken, and the fill depth (the
  outlets' table in basin_map.csv).
A figure whose tables the run did not write (no snow model, no routing, no gauge) is left out
or drawn without them, and named on the console. matplotlib comes from Debian's packages
(python3-matplotlib, which scripts/install-deps.sh installs); without it the script names the
command and ends with exit code 2, installing nothing.
"""
import argparse
import csv
import math
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from example_fit import measures  # noqa: E402
import grid_io  # noqa: E402

DEBIAN_PYTHON = "/usr/bin/python3"
MISSING_MATPLOTLIB = ("matplotlib is missing: install it with scripts/install-deps.sh, or "
                      "sudo apt-get install python3-matplotlib (then run this script with /usr/bin/python3)")


def matplotlib_pyplot():
    """pyplot with the Agg backend. Without matplotlib here, the script starts again under Debian's
    interpreter where that has it; otherwise it stops with the command that installs it (a script
    that installs by itself hangs at a password prompt on a cluster, or changes a shared system)."""
    try:
        import matplotlib
    except ImportError:
        if has_matplotlib(DEBIAN_PYTHON) and os.path.realpath(sys.executable) != os.path.realpath(DEBIAN_PYTHON):
            os.execv(DEBIAN_PYTHON, [DEBIAN_PYTHON] + sys.argv)
        raise RunError(MISSING_MATPLOTLIB)
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    return plt


def has_matplotlib(python):
    return os.path.exists(python) and subprocess.run([python, "-c", "import matplotlib"],
                                                     stderr=subprocess.DEVNULL).returncode == 0


class RunError(Exception):
    pass


def find_control(run, control):
    if control:
        return control if os.path.isabs(control) else os.path.join(run, control)
    found = sorted(f for f in os.listdir(run) if f.endswith(".ctl"))
    if len(found) != 1:
        raise RunError(f"{run} holds {len(found)} control files (.ctl): name the run's with --control")
    return os.path.join(run, found[0])


def section(lines, name):
    """The lines of a control file's section after its header, up to the next section."""
    for k, line in enumerate(lines):
        if line.strip() == f"[{name}]":
            out = []
            for rest in lines[k + 1:]:
                if rest.startswith("["):
                    break
                out.append(rest)
            return out
    return None


def read_control(path):
    """The output folder and, per sub-basin code, the gauge file and its column (from 1)."""
    with open(path) as f:
        lines = f.read().split("\n")
    symbols = {}
    for line in lines:
        m = re.match(r"^\$set\s+(\$\w+)\s*=\s*(\S+)", line)
        if m and m.group(1) not in symbols:
            symbols[m.group(1)] = m.group(2)
    output = "output/"
    for line in section(lines, "output_interval") or []:
        m = re.match(r"^\s*DefaultOutputDirectory\s*=\s*(\S+)", line)
        if m:
            output = symbols.get(m.group(1), m.group(1))
    gauges = {}
    routing = [line for line in section(lines, "routing_model") or [] if not line.startswith("#")]
    if len(routing) > 6 and routing[0].split() and routing[0].split()[0] != "0":
        observed = routing[4].split()[0] if routing[4].split() else ""
        try:
            count = int(routing[5].split()[0])
            for line in routing[6:6 + count]:
                code, column = line.split()[:2]
                gauges[code] = (observed, int(column))
        except (ValueError, IndexError):
            raise RunError(f"{path}: the column descriptors of [routing_model] cannot be read")
    return output, gauges


def read_stat(path):
    """A statistics table: the column names (codes, then tot_average), the second header line
    and the rows as ((year, month, day, hour), [values])."""
    with open(path) as f:
        lines = f.read().split("\n")
    names = [v.strip().strip('"') for v in lines[0].split("\t")[4:]]
    rows = []
    for line in lines[3:]:
        if line.startswith("---") or not line.strip():
            break
        fields = line.split("\t")
        rows.append((tuple(int(v) for v in fields[:4]), [float(v) for v in fields[4:4 + len(names)]]))
    return names, lines[1], rows


def read_gauge(path, column):
    """The observed discharge of a column (from 1 after the hour) by date; gaps (-9999 or less) left out."""
    series = {}
    with open(path) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 4 + column and fields[0].isdigit():
                value = float(fields[3 + column])
                if value > -9999:
                    series[tuple(int(v) for v in fields[:4])] = value
    return series


def read_grid(path):
    """An ESRI ASCII grid or a stack: (ncols, nrows, nodata, levels, values per cell)."""
    header = grid_io.read_text_header(path)
    if header.stack:
        header, values = grid_io.read_text_stack(path)
        depth = header.levels + 1
        cells = [values[k * depth:(k + 1) * depth] for k in range(header.ncols * header.nrows)]
    else:
        header, rows = grid_io.read_text_grid(path)
        cells = [[v] for row in rows for v in row]
    return header.ncols, header.nrows, header.nodata, header.levels, cells


def label_of(date):
    y, m, d, h = date
    return f"{y:04d}-{m:02d}-{d:02d} {h:02d}"


def date_number(date):
    """Days since 1 January 1970 of a step's end (hour 1..24)."""
    import datetime
    y, m, d, h = date
    return (datetime.date(y, m, d) - datetime.date(1970, 1, 1)).days + h / 24.0


def write_csv(path, header, rows):
    tmp = f"{path}.tmp{os.getpid()}"
    with open(tmp, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(header)
        w.writerows(rows)
    os.replace(tmp, path)


def save(plt, fig, path):
    tmp = f"{path}.tmp{os.getpid()}.png"
    fig.savefig(tmp, dpi=72)
    plt.close(fig)
    os.replace(tmp, path)


def date_axis(plt, ax):
    import matplotlib.dates as mdates
    locator = mdates.AutoDateLocator(maxticks=8)
    ax.xaxis.set_major_locator(locator)
    ax.xaxis.set_major_formatter(mdates.ConciseDateFormatter(locator))
    ax.grid(alpha=0.3)


def fit_text(pairs):
    if len(pairs) < 3:
        return "too few gauge values for a fit"
    nse, kge, _, _, _, volume, _ = measures(pairs)
    return f"NSE {nse:.2f}, KGE {kge:.2f}, volume {volume:+.1f} %"


def plot_hydrographs(plt, run, output, gauges, out):
    path = os.path.join(output, "discharge.stat")
    if not os.path.exists(path):
        return ["hydrographs: no discharge.stat (discharge routing off)"]
    names, unit_line, rows = read_stat(path)
    unit = "m3/s" if "m3 per sec" in unit_line else "mm per step"
    written = []
    for k, code in enumerate(names):
        if code == "tot_average":
            continue
        dates = [d for d, _ in rows]
        simulated = [v[k] for _, v in rows]
        observed = {}
        if code in gauges and gauges[code][0]:
            gauge = os.path.join(run, gauges[code][0])
            if os.path.exists(gauge):
                observed = read_gauge(gauge, gauges[code][1])
        obs = [observed.get(d) for d in dates]
        base = os.path.join(out, f"hydrograph_{code}")
        write_csv(base + ".csv", ["date", f"simulated_{unit}", f"observed_{unit}"],
                  [[label_of(d), s, "" if o is None else o] for d, s, o in zip(dates, simulated, obs)])
        fig, ax = plt.subplots(figsize=(8, 3.2))
        x = [date_number(d) for d in dates]
        ax.plot(x, simulated, color="tab:blue", lw=1.2, label="simulated")
        pairs = [(s, o) for s, o in zip(simulated, obs) if o is not None]
        if pairs:
            ax.plot([xi for xi, o in zip(x, obs) if o is not None], [o for o in obs if o is not None],
                    color="black", lw=0.9, ls="--", label="gauge: " + fit_text(pairs))
        ax.set_title(f"Routed discharge at the outlet of sub-basin {code}")
        ax.set_ylabel(unit)
        date_axis(plt, ax)
        ax.legend(loc="best", fontsize=8)
        fig.tight_layout()
        save(plt, fig, base + ".png")
        written.append(base + ".png")
    return written


STORAGES = [  # table, column title, label
    ("snow_storage.stat", "snow_mm", "snow (water equivalent)"),
    ("soil_sb2.stat", "soil_water_mm", "soil water of the profile"),
    ("soil_gwn.stat", "groundwater_recharge_cumulative_mm", "groundwater recharge, cumulative"),
]


def basin_series(path):
    names, _, rows = read_stat(path)
    k = names.index("tot_average") if "tot_average" in names else len(names) - 1
    return {d: v[k] for d, v in rows}


def plot_storages(plt, output, out):
    precipitation = os.path.join(output, "precipitation.stat")
    if not os.path.exists(precipitation):
        return ["storages: no precipitation.stat"]
    rain = basin_series(precipitation)
    dates = sorted(rain)
    columns, notes = [], []
    for table, title, label in STORAGES:
        path = os.path.join(output, table)
        if not os.path.exists(path):
            notes.append(f"storages: no {table}, {label} left out")
            continue
        series = basin_series(path)
        values = [series.get(d) for d in dates]
        if title.endswith("cumulative_mm"):
            total, cumulative = 0.0, []
            for v in values:
                total += v or 0.0
                cumulative.append(total)
            values = cumulative
        columns.append((title, label, values))
    base = os.path.join(out, "storages")
    write_csv(base + ".csv", ["date", "precipitation_mm"] + [c[0] for c in columns],
              [[label_of(d), rain[d]] + ["" if c[2][i] is None else c[2][i] for c in columns]
               for i, d in enumerate(dates)])
    fig, (top, ax) = plt.subplots(2, 1, figsize=(8, 4.5), sharex=True, gridspec_kw={"height_ratios": [1, 2.5]})
    x = [date_number(d) for d in dates]
    top.bar(x, [rain[d] for d in dates], width=1 / 24, color="tab:blue")
    top.set_ylabel("mm/step")
    top.set_title("Precipitation and the basin's storages (mean over the basin)")
    top.invert_yaxis()
    top.grid(alpha=0.3)
    for (title, label, values), colour in zip(columns, ("tab:cyan", "tab:brown", "tab:green")):
        ax.plot([xi for xi, v in zip(x, values) if v is not None], [v for v in values if v is not None],
                label=label, color=colour)
    ax.set_ylabel("mm")
    date_axis(plt, ax)
    if columns:
        ax.legend(loc="best", fontsize=8)
    fig.tight_layout()
    save(plt, fig, base + ".png")
    return notes + [base + ".png"]


BALANCE_TERMS = ["precipitation", "irrigation", "inflow", "evapotranspiration", "outlet_discharge", "abstraction",
                 "d_snow", "d_glacier", "d_interception", "d_soil", "d_ponding", "d_surface_routing",
                 "d_groundwater", "d_channel", "d_reservoir", "closing_error"]


def plot_balance(plt, output, out):
    path = os.path.join(output, "water_balance.txt")
    if not os.path.exists(path):
        return ["water balance: no water_balance.txt"]
    with open(path) as f:
        lines = [line.rstrip("\n").split("\t") for line in f if not line.startswith("#") and line.strip()]
    head, rows = lines[0], lines[1:]
    terms = [t for t in BALANCE_TERMS if t + "_mm" in head]
    # Terms that are 0 in every row would only crowd the picture (they stay in the CSV).
    shown = [t for t in terms if any(float(r[head.index(t + "_mm")]) != 0 for r in rows)]
    base = os.path.join(out, "water_balance")
    write_csv(base + ".csv", ["sub-basin"] + [t + "_mm" for t in terms],
              [[r[0]] + [float(r[head.index(t + "_mm")]) for t in terms] for r in rows])
    fig, ax = plt.subplots(figsize=(8, 3.8))
    width = 0.8 / max(1, len(shown))
    colours = plt.get_cmap("tab20")
    for k, t in enumerate(shown):
        ax.bar([i + (k - (len(shown) - 1) / 2) * width for i in range(len(rows))],
               [float(r[head.index(t + "_mm")]) for r in rows], width=width, label=t, color=colours(k % 20))
    ax.set_xticks(range(len(rows)))
    ax.set_xticklabels([r[0] for r in rows])
    ax.axhline(0, color="black", lw=0.6)
    ax.set_xlabel("sub-basin")
    ax.set_ylabel("mm over the sub-basin")
    ax.set_title("Water balance of the run per sub-basin")
    ax.grid(axis="y", alpha=0.3)
    ax.legend(fontsize=7, ncol=2, loc="center left", bbox_to_anchor=(1.0, 0.5))
    fig.tight_layout()
    save(plt, fig, base + ".png")
    return [base + ".png"]


def read_map(output, grid_name, name, title, unit, from_stack_mean=False):
    path = os.path.join(output, grid_name)
    if not os.path.exists(path):
        return None, f"{name}: no {grid_name}"
    ncols, nrows, nodata, levels, cells = read_grid(path)
    if from_stack_mean and levels > 0:
        values = [nodata if c[1] == nodata else sum(c[1:]) / levels for c in cells]
    else:
        values = [c[0] for c in cells]
    rows = [values[r * ncols:(r + 1) * ncols] for r in range(nrows)]
    return (rows, nodata, title, unit), None


def plot_maps(plt, output, out):
    notes, written = [], []
    for grid_name, name, title, unit, stack in (
            ("snow_total.asc", "snow_map", "Snow at the last step (water equivalent)", "mm", False),
            ("soil_theta.asc", "soil_water_map", "Soil water at the last step (mean of the layers)", "m3/m3", True)):
        data, note = read_map(output, grid_name, name, title, unit, stack)
        if note:
            notes.append(note)
            continue
        rows, nodata, title, unit = data
        base = os.path.join(out, name)
        write_csv(base + ".csv", [f"column_{c + 1}" for c in range(len(rows[0]))],
                  [["" if v == nodata else v for v in row] for row in rows])
        masked = [[math.nan if v == nodata else v for v in row] for row in rows]
        fig, ax = plt.subplots(figsize=(5, 4))
        values = [v for row in rows for v in row if v != nodata]
        if name == "snow_map":
            # From 0 up, so that a basin without snow shows white, not a colour of a +-0.1 scale.
            top = max(values, default=0.0)
            image = ax.imshow(masked, cmap="Blues", vmin=0.0, vmax=top if top > 0 else 1.0,
                              interpolation="nearest")
            if not top > 0:
                title += " - no snow"
        else:
            image = ax.imshow(masked, cmap="YlGnBu", interpolation="nearest")
        fig.colorbar(image, ax=ax, label=unit)
        ax.set_title(title, fontsize=10)
        ax.set_xticks([])
        ax.set_yticks([])
        fig.tight_layout()
        save(plt, fig, base + ".png")
        written.append(base + ".png")
    return notes + written


def plot_basin_map(plt, run, out):
    """basin_map.png: the prepared basin's sub-basins, rivers, outlets and fill depth (the map
    prepare_basin.py draws), with the outlets' table beside it."""
    import basin_map
    base = os.path.join(out, "basin_map")
    if not os.path.exists(os.path.join(run, "grids", "subbasins.asc")):
        return ["basin_map: no grids/subbasins.asc"]
    rows = basin_map.read_outlets(os.path.join(run, "outlets.csv"))
    header = list(rows[0].keys()) if rows else ["code"]
    write_csv(base + ".csv", header, [[r[k] for k in header] for r in rows])
    tmp = f"{base}.tmp{os.getpid()}.png"
    basin_map.draw_basin_map(plt, run, tmp)
    os.replace(tmp, base + ".png")
    return [base + ".png"]


def main(argv=None):
    parser = argparse.ArgumentParser(description="Pictures of a Kalmo run, with the data of each beside it.")
    parser.add_argument("run", help="the folder the run started in")
    parser.add_argument("--control", help="the run's control file (the only .ctl in the folder by default)")
    parser.add_argument("--out", help="folder of the pictures (RUNDIR/plots by default)")
    args = parser.parse_args(argv)
    try:
        control = find_control(args.run, args.control)
        output, gauges = read_control(control)
        output = os.path.join(args.run, output)
        if not os.path.isdir(output):
            raise RunError(f"the output folder {output} of {control} does not exist")
        plt = matplotlib_pyplot()
    except (RunError, OSError) as e:
        print(f"FATAL: {e}", file=sys.stderr)
        return 2
    out = args.out or os.path.join(args.run, "plots")
    os.makedirs(out, exist_ok=True)
    try:
        results = (plot_hydrographs(plt, args.run, output, gauges, out) + plot_storages(plt, output, out)
                   + plot_balance(plt, output, out) + plot_maps(plt, output, out)
                   + plot_basin_map(plt, args.run, out))
    except grid_io.GridError as e:
        print(f"FATAL: {e}", file=sys.stderr)
        return 2
    for line in results:
        print(("  " if line.endswith(".png") else "  (left out) ") + line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
