"""The terrain work on lists of rows, as the example's generator (examples/make_example.py) builds
its basin: a fill with a least gradient from the outlet, D8 directions, accumulation, the main
river, sub-basins and flow times. scripts/prepare_basin.py does the same work on arrays for
basins of any size; its test checks that both give the example's grids.
"""
import heapq
import math

NODATA = -9999

# D8 neighbours: (row step, column step, distance in cells), north first, then clockwise.
D8 = [(-1, 0, 1.0), (-1, 1, math.sqrt(2)), (0, 1, 1.0), (1, 1, math.sqrt(2)), (1, 0, 1.0), (1, -1, math.sqrt(2)),
      (0, -1, 1.0), (-1, -1, math.sqrt(2))]


class Grid:
    """A raster: rows from north to south, NODATA outside."""

    def __init__(self, rows, xll, yll, cellsize, nodata=NODATA):
        self.rows, self.xll, self.yll, self.cellsize, self.nodata = rows, xll, yll, cellsize, nodata
        self.nrows, self.ncols = len(rows), len(rows[0]) if rows else 0

    def like(self, rows):
        return Grid(rows, self.xll, self.yll, self.cellsize, self.nodata)

    def cell_of(self, x, y):
        r = int(math.floor((self.yll + self.nrows * self.cellsize - y) / self.cellsize))
        c = int(math.floor((x - self.xll) / self.cellsize))
        return r, c

    def centre_of(self, r, c):
        return self.xll + (c + 0.5) * self.cellsize, self.yll + (self.nrows - r - 0.5) * self.cellsize


def inside(rows, r, c):
    return 0 <= r < len(rows) and 0 <= c < len(rows[0]) and rows[r][c] != NODATA


def fill_pits(dem, seeds, gradient):
    """Fills every depression so that each cell has a path downhill to a seed: a priority flood
    from the seeds that raises a cell lower than `gradient` times the distance above the cell it
    was reached from to that height (rounded to the centimetre). The filled cells slope
    towards the outlet, so water crosses them at the pace of a gentle slope."""
    out = [row[:] for row in dem.rows]
    done = [[v == NODATA for v in row] for row in dem.rows]
    heap = []
    for r, c in seeds:
        done[r][c] = True
        heap.append((out[r][c], r, c))
    heapq.heapify(heap)
    while heap:
        z, r, c = heapq.heappop(heap)
        for dr, dc, dist in D8:
            rr, cc = r + dr, c + dc
            if 0 <= rr < dem.nrows and 0 <= cc < dem.ncols and not done[rr][cc]:
                done[rr][cc] = True
                least = z + gradient * dist * dem.cellsize
                if out[rr][cc] < least:
                    out[rr][cc] = round(least + 0.005, 2)
                heapq.heappush(heap, (out[rr][cc], rr, cc))
    return dem.like(out)


def d8_directions(dem, outlet):
    """The D8 direction of every cell (index into D8) towards its steepest downhill neighbour;
    -1 at the outlet, outside the basin and where no neighbour lies lower."""
    out = []
    for r in range(dem.nrows):
        row = []
        for c in range(dem.ncols):
            if dem.rows[r][c] == NODATA or (r, c) == outlet:
                row.append(-1)
                continue
            best, steepest = -1, 0.0
            for k, (dr, dc, dist) in enumerate(D8):
                rr, cc = r + dr, c + dc
                if inside(dem.rows, rr, cc):
                    drop = (dem.rows[r][c] - dem.rows[rr][cc]) / dist
                    if drop > steepest:
                        best, steepest = k, drop
            row.append(best)
        out.append(row)
    return out


def downstream(directions, r, c):
    k = directions[r][c]
    if k < 0:
        return None
    return r + D8[k][0], c + D8[k][1]


def cells_from_lowest(dem):
    """The cells (row, column) from the lowest up: every D8 path descends, so the cell a cell
    drains to comes before it."""
    return [(r, c) for _, r, c in sorted((z, r, c) for r, row in enumerate(dem.rows) for c, z in enumerate(row)
                                          if z != NODATA)]


def accumulation(dem, directions):
    """The number of cells draining through every cell (itself included); 0 outside."""
    count = [[0] * dem.ncols for _ in range(dem.nrows)]
    for r, c in reversed(cells_from_lowest(dem)):
        count[r][c] += 1
        below = downstream(directions, r, c)
        if below:
            count[below[0]][below[1]] += count[r][c]
    return count


def main_river(directions, count, outlet):
    """The main river's cells from the outlet upstream, always to the neighbour draining the
    most cells, up to the head of the valley."""
    nrows, ncols = len(count), len(count[0])
    main, cell = [], outlet
    while cell:
        main.append(cell)
        above = [(count[r][c], (r, c)) for r, c in ((cell[0] - dr, cell[1] - dc) for dr, dc, _ in D8)
                 if 0 <= r < nrows and 0 <= c < ncols and downstream(directions, r, c) == cell]
        cell = max(above)[1] if above else None
    return main


def river_cells(count, main, threshold):
    return {(r, c) for r, row in enumerate(count) for c, n in enumerate(row) if n >= threshold} | set(main)


def subbasins(dem, directions, cuts, default=1):
    """Every cell takes the code of the first outlet below it on its D8 path (`cuts`: cell ->
    code), `default` where its path meets none."""
    zones = [[NODATA] * dem.ncols for _ in range(dem.nrows)]
    for r, c in cells_from_lowest(dem):
        below = downstream(directions, r, c)
        zones[r][c] = cuts.get((r, c), zones[below[0]][below[1]] if below else default)
    return zones


def flow_times(dem, directions, zones, rivers, slope_velocity=0.1, river_velocity=1.0, outlet_seconds=1800.0):
    """Whole seconds from every cell to the outlet of its sub-basin along the D8 paths: at
    `slope_velocity` (m/s) from cells off the rivers, at `river_velocity` from river cells, and
    `outlet_seconds` to leave the outlet cell, so that every cell lies in a flow-time zone of at
    least 1."""
    times = [[NODATA] * dem.ncols for _ in range(dem.nrows)]
    seconds = [[0.0] * dem.ncols for _ in range(dem.nrows)]
    for r, c in cells_from_lowest(dem):
        k = directions[r][c]
        if k < 0 or zones[r + D8[k][0]][c + D8[k][1]] != zones[r][c]:
            seconds[r][c] = outlet_seconds
        else:
            dr, dc, dist = D8[k]
            seconds[r][c] = seconds[r + dr][c + dc] + dist * dem.cellsize / (
                river_velocity if (r, c) in rivers else slope_velocity)
        times[r][c] = round(seconds[r][c])
    return times
