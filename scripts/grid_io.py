"""Reading and writing the ESRI ASCII grids of a Kalmo basin (and GeoTIFF DEMs), as numpy arrays,
and reading the run's text grids and stacks without numpy.

Shared by the Python scripts so that every one of them reads a grid the same way: rows from
north to south, nodata cells as NaN in float arrays. The header's keywords may come in any case
and order; the lower left is its corner or its centre (xllcorner or xllcenter, the same for y);
NODATA_value may be left out (ESRI's default, -9999); every number is read in full.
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


# The text readers need no numpy (check_run.py runs under any interpreter); the rest does.
try:
    import numpy as np
except ImportError:  # pragma: no cover - depends on the interpreter
    np = None


def need_numpy():
    """numpy, or the calling script started again under Debian's interpreter, which has it."""
    if np is None:
        restart_under_debian_python("numpy")
        raise ImportError("numpy is missing: run scripts/install-deps.sh (or: sudo apt-get install python3-numpy)")
    return np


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
STACK_KEYS = ("stack_ncols", "nrows", "xll", "yll", "cs", "nodata", "cnt", "min", "max", "sum", "average",
              "numlevels")


class Header:
    """The header of a grid or stack: sizes, the lower left corner, the cell size, the nodata value,
    `levels` (a stack's highest level, 0 for a grid), `lines`, the count of its lines, and `stack`."""

    def __init__(self, ncols, nrows, xll, yll, cellsize, nodata, levels, lines, stack=False):
        self.ncols, self.nrows, self.xll, self.yll, self.cellsize = ncols, nrows, xll, yll, cellsize
        self.nodata, self.levels, self.lines, self.stack = nodata, levels, lines, stack


def header_words(lines, keys, path):
    """{keyword in lower case: (text of its number, line)} of the leading lines whose first word
    is one of `keys` (in any case)."""
    found = {}
    for at, line in enumerate(lines):
        words = line.split()
        if not words or words[0].lower() not in keys:
            break
        key = words[0].lower()
        if key in found:
            raise GridError(f"{path}, line {at + 1}: {words[0]} a second time")
        if len(words) != 2:
            raise GridError(f"{path}, line {at + 1}: the header line '{line.strip()}' is not a keyword and one number")
        found[key] = (words[1], at + 1)
    return found


def header_number(found, key, path, whole=False, least=1):
    """The number of `key`, a float, or with `whole` an int of at least `least`."""
    text, line = found[key]
    try:
        value = float(text)
    except ValueError:
        raise GridError(f"{path}, line {line}: {key} '{text}' is no number")
    if not math.isfinite(value):
        raise GridError(f"{path}, line {line}: {key} '{text}' is no finite number")
    if whole and (value != int(value) or value < least):
        raise GridError(f"{path}, line {line}: {key} '{text}' is no whole number of at least {least}")
    return int(value) if whole else value


def parse_grid_header(lines, path):
    """The Header of an ESRI ASCII grid from its first lines."""
    found = header_words(lines[:len(HEADER_KEYS)], HEADER_KEYS, path)
    for key in ("ncols", "nrows", "cellsize"):
        if key not in found:
            raise GridError(f"{path}: the header has no {key}")
    ncols, nrows = header_number(found, "ncols", path, True), header_number(found, "nrows", path, True)
    cellsize = header_number(found, "cellsize", path)
    if not cellsize > 0:
        raise GridError(f"{path}, line {found['cellsize'][1]}: cellsize must be above 0")
    corner = []
    for axis in ("x", "y"):
        given = [k for k in (f"{axis}llcorner", f"{axis}llcenter") if k in found]
        if len(given) != 1:
            raise GridError(f"{path}: the header needs one of {axis}llcorner and {axis}llcenter"
                            + (", not both" if given else ""))
        value = header_number(found, given[0], path)
        corner.append(value if given[0].endswith("corner") else value - 0.5 * cellsize)
    nodata = header_number(found, "nodata_value", path) if "nodata_value" in found else float(NODATA)
    return Header(ncols, nrows, corner[0], corner[1], cellsize, nodata, 0, len(found))


def parse_stack_header(lines, path):
    """The Header of a text stack (stack_ncols ... numlevels, one keyword a line) from its first lines."""
    found = header_words(lines[:len(STACK_KEYS)], STACK_KEYS, path)
    missing = [k for k in STACK_KEYS if k not in found]
    if missing:
        raise GridError(f"{path}: the stack's header has no {', '.join(missing)}")
    ncols, nrows = header_number(found, "stack_ncols", path, True), header_number(found, "nrows", path, True)
    levels = header_number(found, "numlevels", path, True, 0)
    numbers = {k: header_number(found, k, path) for k in ("xll", "yll", "cs", "nodata")}
    return Header(ncols, nrows, numbers["xll"], numbers["yll"], numbers["cs"], numbers["nodata"], levels,
                  len(STACK_KEYS), True)


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError as e:
        raise GridError(f"cannot read {path}: {e.strerror}")


def body_values(lines, first, header, path):
    """The numbers of lines[first:] as floats, without numpy: as many as `header` asks for."""
    depth = header.levels + 1
    count = header.ncols * header.nrows * depth
    values = []
    for k in range(first, len(lines)):
        for word in lines[k].split():
            try:
                v = float(word)
            except ValueError:
                raise GridError(f"{path}, line {k + 1}: '{word}' is no number")
            if not math.isfinite(v):
                raise GridError(f"{path}, line {k + 1}: '{word}' is no finite number")
            values.append(v)
    if len(values) != count:
        raise GridError(f"{path}: {len(values)} values for {header.nrows} rows of {header.ncols} columns"
                        + (f" of {depth} levels" if header.stack else ""))
    return values


def read_text_header(path):
    """The Header of an ESRI ASCII grid or a text stack, without reading its values."""
    with open(path) as f:
        lines = [f.readline() for _ in range(len(STACK_KEYS))]
    if lines[0].split()[:1] and lines[0].split()[0].lower() == "stack_ncols":
        return parse_stack_header(lines, path)
    return parse_grid_header(lines, path)


def read_text_grid(path):
    """An ESRI ASCII grid without numpy: (Header, rows of values from north to south); nodata
    cells keep the header's nodata value."""
    lines = read_text(path).split("\n")
    header = parse_grid_header(lines, path)
    values = body_values(lines, header.lines, header, path)
    return header, [values[r * header.ncols:(r + 1) * header.ncols] for r in range(header.nrows)]


def read_text_stack(path):
    """A text stack without numpy: (Header, values), the levels 0 .. header.levels of each cell in
    turn, row by row from north to south: values[(r * ncols + c) * (levels + 1) + level]."""
    lines = read_text(path).split("\n")
    header = parse_stack_header(lines, path)
    return header, body_values(lines, header.lines, header, path)


def read_ascii_grid(path):
    """Reads an ESRI ASCII grid; nodata cells become NaN."""
    need_numpy()
    text = read_text(path)
    header = parse_grid_header(text.split("\n", len(HEADER_KEYS) + 1)[:len(HEADER_KEYS)], path)
    ncols, nrows, at = header.ncols, header.nrows, header.lines
    xll, yll, cellsize, nodata = header.xll, header.yll, header.cellsize, header.nodata
    body = text.split("\n", at)[at] if at else text
    # Parsed in C: a list of ten million words would take gigabytes. A word that is no number
    # ends the parse early; then the words are looked at one by one for the message.
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        values = np.fromstring(body, dtype=float, sep=" ")
    del body
    if values.size != ncols * nrows or not np.isfinite(values).all():
        body_values(text.split("\n"), at, header, path)  # raises, naming the line of the fault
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
    need_numpy()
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
    need_numpy()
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
