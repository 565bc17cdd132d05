"""Reading and writing the ESRI ASCII grids of a Kalmo basin (and GeoTIFF DEMs), as numpy arrays.

Shared by the Python scripts so that every one of them reads a grid the same way: rows from
north to south, nodata cells as NaN in float arrays.
"""
import math
import os
import sys

DEBIAN_PYTHON = "/usr/bin/python3"
NODATA = -9999


def restart_under_debian_python(module):
    """Starts the calling script again under Debian's interpreter when `module` cannot be imported
    here but Debian's python3 packages (python3-numpy, python3-gdal) provide it there; returns
    False when there is no other interpreter to try."""
    if os.path.exists(DEBIAN_PYTHON) and os.path.realpath(sys.executable) != os.path.realpath(DEBIAN_PYTHON) \
            and not os.environ.get("KALMO_NO_RESTART"):
        os.environ["KALMO_NO_RESTART"] = module
        os.execv(DEBIAN_PYTHON, [DEBIAN_PYTHON] + sys.argv)
    return False


try:
    import numpy as np
except ImportError:  # pragma: no cover - depends on the interpreter
    restart_under_debian_python("numpy")
    raise


class GridError(Exception):
    """A fault of a grid file, with the message to print."""


class Grid:
    """A raster: `values` a float array, rows from north to south, NaN on nodata cells."""

    def __init__(self, values, xll, yll, cellsize):
        self.values = np.asarray(values, dtype=float)
        self.xll, self.yll, self.cellsize = xll, yll, cellsize
        self.nrows, self.ncols = self.values.shape

    def like(self, values):
        return Grid(values, self.xll, self.yll, self.cellsize)

    def cell_of(self, x, y):
        r = int(math.floor((self.yll + self.nrows * self.cellsize - y) / self.cellsize))
        c = int(math.floor((x - self.xll) / self.cellsize))
        return r, c

    def centre_of(self, r, c):
        return self.xll + (c + 0.5) * self.cellsize, self.yll + (self.nrows - r - 0.5) * self.cellsize


HEADER_KEYS = ("ncols", "nrows", "xllcorner", "yllcorner", "xllcenter", "yllcenter", "cellsize", "nodata_value")


def read_ascii_grid(path):
    """Reads an ESRI ASCII grid; nodata cells become NaN."""
    try:
        with open(path) as f:
            text = f.read()
    except OSError as e:
        raise GridError(f"cannot read {path}: {e.strerror}")
    first = text.split("\n", len(HEADER_KEYS) + 1)[:len(HEADER_KEYS)]
    header, at = {}, 0
    while at < len(first) and first[at].split() and first[at].split()[0].lower() in HEADER_KEYS:
        words = first[at].split()
        try:
            header[words[0].lower()] = float(words[1])
        except (IndexError, ValueError):
            raise GridError(f"{path}, line {at + 1}: the header line '{first[at].strip()}' has no number")
        at += 1
    for key in ("ncols", "nrows", "cellsize"):
        if key not in header:
            raise GridError(f"{path}: the header has no {key}")
    ncols, nrows, cellsize = int(header["ncols"]), int(header["nrows"]), header["cellsize"]
    if ncols < 1 or nrows < 1 or not cellsize > 0:
        raise GridError(f"{path}: ncols, nrows and cellsize must be above 0")
    xll = header.get("xllcorner", header.get("xllcenter", 0.0) - 0.5 * cellsize)
    yll = header.get("yllcorner", header.get("yllcenter", 0.0) - 0.5 * cellsize)
    nodata = header.get("nodata_value", NODATA)
    body = text.split("\n", at)[at] if at else text
    # Parsed in C: a list of ten million words would take gigabytes. A word that is no number
    # ends the parse early; then the words are looked at one by one for the message.
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        values = np.fromstring(body, dtype=float, sep=" ")
    del body
    if values.size != ncols * nrows or not np.isfinite(values).all():
        lines = text.split("\n")
        count = 0
        for k in range(at, len(lines)):
            for word in lines[k].split():
                try:
                    v = float(word)
                except ValueError:
                    raise GridError(f"{path}, line {k + 1}: '{word}' is no number")
                if not math.isfinite(v):
                    raise GridError(f"{path}, line {k + 1}: '{word}' is no finite number")
                count += 1
        values = np.empty(count)
    if values.size != ncols * nrows:
        raise GridError(f"{path}: {values.size} values for {nrows} rows of {ncols} columns")
    values = values.reshape(nrows, ncols)
    values[values == nodata] = np.nan
    grid = Grid(values, xll, yll, cellsize)
    grid.geographic = looks_geographic(path, grid)
    return grid


def looks_geographic(path, grid):
    """Whether an ASCII grid is in degrees: its .prj names a geographic system, or without one
    its cells are below a metre wide with the corner where longitudes and latitudes lie."""
    prj = os.path.splitext(path)[0] + ".prj"
    if os.path.exists(prj):
        text = open(prj, errors="replace").read().upper()
        return ("GEOGCS" in text or "GEOGCRS" in text) and "PROJCS" not in text and "PROJCRS" not in text
    east = grid.xll + grid.ncols * grid.cellsize
    north = grid.yll + grid.nrows * grid.cellsize
    return grid.cellsize < 1 and -360 <= grid.xll and east <= 360 and -90 <= grid.yll and north <= 90


def read_geotiff(path):
    try:
        from osgeo import gdal, osr
    except ImportError:
        restart_under_debian_python("osgeo")
        raise GridError(f"{path}: reading a GeoTIFF needs GDAL's Python bindings (Debian: python3-gdal); "
                        "or convert it to an ESRI ASCII grid")
    gdal.UseExceptions()
    try:
        data = gdal.Open(path)
    except RuntimeError as e:
        raise GridError(f"cannot read {path}: {e}")
    x0, dx, rx, y0, ry, dy = data.GetGeoTransform()
    wkt = data.GetProjection()
    geographic = False
    if wkt:
        srs = osr.SpatialReference()
        srs.ImportFromWkt(wkt)
        geographic = bool(srs.IsGeographic())
    if rx != 0 or ry != 0 or dy >= 0:
        raise GridError(f"{path}: the raster must be north up")
    if not geographic and abs(abs(dx) - abs(dy)) > 1e-9 * abs(dx):
        raise GridError(f"{path}: the raster must have square cells ({dx!r} by {-dy!r})")
    band = data.GetRasterBand(1)
    nodata = band.GetNoDataValue()
    values = band.ReadAsArray().astype(float)
    if nodata is not None:
        values[values == nodata] = np.nan
    values[~np.isfinite(values)] = np.nan
    grid = Grid(values, x0, y0 + dy * data.RasterYSize, dx)
    grid.geographic = geographic
    return grid


def read_grid(path):
    if path.lower().endswith((".tif", ".tiff")):
        return read_geotiff(path)
    return read_ascii_grid(path)


def number_text(v):
    """The shortest text that reads back as the same double: 263000.25, not 263000.2."""
    text = repr(float(v))
    return text[:-2] if text.endswith(".0") else text


def write_grid(path, grid, values=None, integer=False):
    """Writes an ESRI ASCII grid under a temporary name and renames it when complete; NaN
    becomes nodata. Whole numbers are written as such, others to ten digits; the header in full."""
    values = grid.values if values is None else np.asarray(values)
    tmp = f"{path}.tmp{os.getpid()}"
    with open(tmp, "w") as out:
        out.write(f"ncols {grid.ncols}\nnrows {grid.nrows}\nxllcorner {float(grid.xll)!r}\n"
                  f"yllcorner {float(grid.yll)!r}\ncellsize {float(grid.cellsize)!r}\nnodata_value {NODATA}\n")
        # One format for a whole row: the numbers are formatted in C, not one call each.
        if integer or values.dtype.kind in "iub":
            ints = np.where(np.isnan(values), NODATA, values).astype(np.int64) if values.dtype.kind == "f" else values
            line = " ".join(["%d"] * grid.ncols) + "\n"
            for row in ints:
                out.write(line % tuple(row.tolist()))
        else:
            # Ten digits keep a millimetre on any height and read back as written.
            floats = np.where(np.isnan(values), float(NODATA), values)
            line = " ".join(["%.10g"] * grid.ncols) + "\n"
            for row in floats:
                out.write(line % tuple(row.tolist()))
    os.replace(tmp, path)
