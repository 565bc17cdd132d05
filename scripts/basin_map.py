"""The map of a prepared basin: its sub-basins, rivers and outlets (as given and as taken) beside
the depth the fill added to the DEM, so that a basin cut wrong, an outlet on another river or a
valley raised by the fill show at a glance. Drawn by prepare_basin.py beside the grids and by
plot_run.py with a run's pictures, from the same files: grids/subbasins.asc,
grids/river_width.asc, grids/fill_depth.asc and outlets.csv.
"""
import csv
import os

import grid_io
grid_io.need_numpy()
import numpy as np  # noqa: E402


def read_outlets(path):
    """The rows of outlets.csv as dictionaries; an empty list without the file."""
    if not os.path.exists(path):
        return []
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def draw_basin_map(plt, folder, png):
    """Draws `png` from the basin in `folder` (its grids/ and outlets.csv); returns False (and
    draws nothing) when the folder holds no sub-basin grid."""
    grids = os.path.join(folder, "grids")
    zones_path = os.path.join(grids, "subbasins.asc")
    if not os.path.exists(zones_path):
        return False
    zones = grid_io.read_ascii_grid(zones_path)
    g = zones
    extent = (g.xll, g.xll + g.ncols * g.cellsize, g.yll, g.yll + g.nrows * g.cellsize)
    width_path = os.path.join(grids, "river_width.asc")
    river = grid_io.read_ascii_grid(width_path).values > 0 if os.path.exists(width_path) else None
    fill_path = os.path.join(grids, "fill_depth.asc")
    fill = grid_io.read_ascii_grid(fill_path).values if os.path.exists(fill_path) else None
    outlets = read_outlets(os.path.join(folder, "outlets.csv"))

    # A picture shows some thousand cells a side: a larger grid is drawn from every step-th cell.
    step = max(1, -(-max(g.nrows, g.ncols) // 1000))

    def thin(values):
        return values[::step, ::step]
    fig, axes = plt.subplots(1, 2 if fill is not None else 1, figsize=(13 if fill is not None else 7, 6),
                             squeeze=False)
    ax = axes[0][0]
    codes = np.unique(zones.values[~np.isnan(zones.values)]).astype(int)
    few = thin(zones.values)
    shown = np.full(few.shape, np.nan)
    for n, code in enumerate(codes):
        shown[few == code] = n % 20
    ax.imshow(shown, extent=extent, cmap="tab20", vmin=0, vmax=19, interpolation="nearest")
    if river is not None and river.any():
        rr, cc = np.nonzero(thin(river))
        rr, cc = rr * step, cc * step
        x, y = g.xll + (cc + 0.5) * g.cellsize, g.yll + (g.nrows - rr - 0.5) * g.cellsize
        ax.scatter(x, y, s=max(2.0, 2000.0 / max(g.nrows, g.ncols)), c="navy", marker="s", linewidths=0,
                   label="river cells")
    for o in outlets:
        xt, yt = float(o["x_taken"]), float(o["y_taken"])
        ax.plot(xt, yt, "o", mfc="none", mec="red", ms=9, mew=2)
        ax.annotate(o["code"], (xt, yt), xytext=(6, 6), textcoords="offset points", color="red", weight="bold")
        if o["x_given"]:
            xg, yg = float(o["x_given"]), float(o["y_given"])
            ax.plot(xg, yg, "x", color="black", ms=8, mew=2)
            ax.plot([xg, xt], [yg, yt], "-", color="black", lw=1)
    ax.plot([], [], "o", mfc="none", mec="red", mew=2, label="outlet taken")
    ax.plot([], [], "x", color="black", mew=2, label="outlet given")
    for code in codes:
        rr, cc = np.nonzero(few == code)
        rr, cc = rr * step, cc * step
        ax.text(g.xll + (cc.mean() + 0.5) * g.cellsize, g.yll + (g.nrows - rr.mean() - 0.5) * g.cellsize,
                str(code), ha="center", va="center", fontsize=8, color="dimgray")
    ax.set_title("sub-basins, rivers and outlets")
    ax.legend(loc="lower right", fontsize=8)
    ax.set_xlabel("x (m)")
    ax.set_ylabel("y (m)")
    if fill is not None:
        ax = axes[0][1]
        raised = np.where(thin(fill) > 0, thin(fill), np.nan)
        ax.imshow(np.where(np.isnan(few), np.nan, 0.15), extent=extent, cmap="Greys", vmin=0, vmax=1,
                  interpolation="nearest")
        if np.isfinite(raised).any():
            image = ax.imshow(raised, extent=extent, cmap="viridis", interpolation="nearest")
            fig.colorbar(image, ax=ax, label="raised by the fill (m)")
        top = np.nanmax(fill) if np.isfinite(fill).any() else 0.0
        ax.set_title(f"fill depth: {int(np.count_nonzero(fill > 0))} cells raised, at most {top:.3f} m")
        ax.set_xlabel("x (m)")
    # The basin, not the whole DEM, fills the panels.
    rr, cc = np.nonzero(~np.isnan(zones.values))
    if rr.size:
        for a in axes[0]:
            a.set_xlim(g.xll + (cc.min() - 1) * g.cellsize, g.xll + (cc.max() + 2) * g.cellsize)
            a.set_ylim(g.yll + (g.nrows - rr.max() - 2) * g.cellsize, g.yll + (g.nrows - rr.min() + 1) * g.cellsize)
    fig.tight_layout()
    fig.savefig(png, dpi=110)
    plt.close(fig)
    return True
