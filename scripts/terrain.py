"""The terrain work of a basin on numpy arrays: pits, D8 directions, drainage and the order of
the cells along their paths.

Cells are addressed by their index in the grid padded with one ring of nodata, so that the eight
neighbours of every cell are at fixed offsets and the grid's border needs no test. Every step
works on whole arrays; the only loops in Python run over depressions (one entry each), over the
cells of flats that a fill leaves, and over the steps of the longest flow path.
"""
import heapq
import math

import numpy as np

# D8 neighbours: (row step, column step, distance in cells), north first, then clockwise. A
# direction is stored as its index here; -1 drains out of the grid.
D8 = [(-1, 0, 1.0), (-1, 1, math.sqrt(2)), (0, 1, 1.0), (1, 1, math.sqrt(2)), (1, 0, 1.0), (1, -1, math.sqrt(2)),
      (0, -1, 1.0), (-1, -1, math.sqrt(2))]
DIST = np.array([d for _, _, d in D8])

# The least rise that gives a filled cell a way out: a millimetre a cell, whatever the cell size.
# It stays above the drop below which surface routing sends no water (0.01 mm) and is still
# resolved by a single-precision reader of heights up to 8 km.
FILL_STEP = 0.001
# The least slope of a lifted flat towards where it spills: a tenth of a metre a kilometre, the
# slope of the flattest reaches of lowland rivers. Surface water crosses a flat as a sheet whose
# discharge grows with the root of the slope, over the whole width of a cell, and has to carry
# what the cells above deliver, which grows with the cell's area: a millimetre on a 1 km cell
# (a slope of 1e-6) passes a storm's runoff of four cells only under half a metre of standing
# water, which then piles up for months. The step is the larger of FILL_STEP and this slope
# times the distance (1 cm on 100 m cells, 10 cm on 1 km cells); it is cut short where the flat
# would rise above a cell beside it (below), so the cells draining to an outlet stay those the
# DEM's pits decide.
FLAT_GRADIENT = 1e-4
# Surface routing sends water only over a drop above 0.01 mm, and a reader of heights in single
# precision resolves 0.25 mm at 4 km: a cell whose neighbours all lie less than half a millimetre
# lower has no sure way on, however D8 sees it, and is lifted like a pit.
LEAST_DROP = 5e-4


class Padded:
    """A grid of heights padded with one ring of NaN; `index` are the padded indices of the
    cells with a value, in row order."""

    def __init__(self, values):
        nrows, ncols = values.shape
        self.nrows, self.ncols, self.width = nrows, ncols, ncols + 2
        self.z = np.full((nrows + 2) * (ncols + 2), np.nan)
        self.z.reshape(nrows + 2, ncols + 2)[1:-1, 1:-1] = values
        self.offsets = np.array([dr * self.width + dc for dr, dc, _ in D8])
        self.index = np.flatnonzero(~np.isnan(self.z))

    def cells(self, flat):
        """Row and column (from 0) of padded indices."""
        return flat // self.width - 1, flat % self.width - 1

    def flat_of(self, r, c):
        return (r + 1) * self.width + c + 1

    def to_grid(self, padded_values, fill):
        out = np.asarray(padded_values).reshape(self.nrows + 2, self.width)[1:-1, 1:-1].copy()
        out[np.isnan(self.z.reshape(self.nrows + 2, self.width)[1:-1, 1:-1])] = fill
        return out


def edge_cells(p):
    """The padded indices of the cells at the border of the grid or beside a nodata cell, where
    water can leave."""
    edge = np.zeros(p.index.size, bool)
    for off in p.offsets:
        edge |= np.isnan(p.z[p.index + off])
    return p.index[edge]


def steepest(p, z, cells, terminals=None):
    """The D8 direction (0..7) of `cells` towards the steepest lower neighbour in heights `z`
    (padded), the first of equal drops; -1 where no neighbour lies lower and at `terminals`."""
    if cells.size > z.size // 8:
        # Most of the grid: shifted slices of the whole array are faster than gathering.
        lo, hi = p.width + 1, z.size - p.width - 1
        zc = z[lo:hi]
        best = np.zeros(hi - lo)
        k_best = np.full(hi - lo, -1, np.int8)
        with np.errstate(invalid="ignore"):
            for k, off in enumerate(p.offsets):
                drop = (zc - z[lo + off:hi + off]) / DIST[k]
                better = drop > best
                best[better] = drop[better]
                k_best[better] = k
        k_best = k_best[cells - lo]
    else:
        zc = z[cells]
        best = np.zeros(cells.size)
        k_best = np.full(cells.size, -1, np.int8)
        with np.errstate(invalid="ignore"):
            for k, off in enumerate(p.offsets):
                drop = (zc - z[cells + off]) / DIST[k]
                better = drop > best
                best[better] = drop[better]
                k_best[better] = k
    if terminals is not None and len(terminals):
        k_best[np.isin(cells, terminals)] = -1
    return k_best


def follow_to_end(nxt):
    """For a successor array on compact ids (a cell's own id where its path ends), the id where
    every path ends: pointer jumping, about log2 of the longest path in passes."""
    nxt = nxt.copy()
    while True:
        jumped = nxt[nxt]
        if np.array_equal(jumped, nxt):
            return nxt
        nxt = jumped


def compact_ids(p, cells):
    ids = np.full(p.z.size, -1, np.int32 if p.z.size < 2 ** 31 else np.int64)
    ids[cells] = np.arange(cells.size)
    return ids


def fill_levels(p, seeds):
    """The heights with every depression filled to its spill level (flat): the water level of a
    depression is the lowest height at which it overflows, along any path, to a seed (a cell
    where water leaves). The depressions are the catchments of the local minima of the D8
    directions; their spill levels come from a priority flood over the graph of catchments,
    so only one entry per depression passes through Python. Cells no seed drains are NaN."""
    cells = p.index
    ids = compact_ids(p, cells)
    k = steepest(p, p.z, cells, seeds)
    down = np.where(k >= 0, ids[cells + p.offsets[np.maximum(k, 0)]], np.arange(cells.size, dtype=ids.dtype))
    sink = follow_to_end(down)
    del k
    # Number the catchments by their sinks.
    roots = np.flatnonzero(down == np.arange(cells.size, dtype=down.dtype))
    del down
    number = np.zeros(cells.size, np.int32)
    number[roots] = np.arange(roots.size, dtype=np.int32)
    label = number[sink]
    del sink, number
    m = roots.size
    outside = m
    zc = p.z[cells]
    # Passes between neighbouring catchments: the higher of the two cells, the lowest per pair.
    # On slices of the padded grid of labels, so that no array of pairs is made for every cell.
    lab = np.full(p.z.size, -1, np.int32)
    lab[cells] = label
    lo, hi = p.width + 1, p.z.size - p.width - 1
    us, vs, ws = [], [], []
    for off in p.offsets[2:6]:
        la, lb = lab[lo:hi], lab[lo + off:hi + off]
        at = np.flatnonzero((la != lb) & (la >= 0) & (lb >= 0)) + lo
        a_, b_ = lab[at].astype(np.int64), lab[at + off].astype(np.int64)
        us.append(np.minimum(a_, b_))
        vs.append(np.maximum(a_, b_))
        ws.append(np.maximum(p.z[at], p.z[at + off]))
    del lab
    # Every seed is a catchment of its own (its direction ends there): it spills out at its height.
    seed_nodes = label[ids[seeds]].astype(np.int64)
    us.append(seed_nodes)
    vs.append(np.full(seed_nodes.size, outside))
    ws.append(zc[ids[seeds]])
    u, v, w = np.concatenate(us), np.concatenate(vs), np.concatenate(ws)
    key = u * (m + 1) + v
    order = np.lexsort((w, key))
    key, w = key[order], w[order]
    first = np.ones(key.size, bool)
    first[1:] = key[1:] != key[:-1]
    u, v, w = key[first] // (m + 1), key[first] % (m + 1), w[first]
    # Both ways, grouped by node.
    src = np.concatenate([u, v])
    dst = np.concatenate([v, u])
    wt = np.concatenate([w, w])
    order = np.argsort(src, kind="stable")
    src, dst, wt = src[order], dst[order], wt[order]
    start = np.searchsorted(src, np.arange(m + 2))
    dst_l, wt_l, start_l = dst.tolist(), wt.tolist(), start.tolist()
    level = [math.inf] * (m + 1)
    level[outside] = -math.inf
    done = [False] * (m + 1)
    heap = [(-math.inf, outside)]
    while heap:
        lv, n = heapq.heappop(heap)
        if done[n]:
            continue
        done[n] = True
        for e in range(start_l[n], start_l[n + 1]):
            t = dst_l[e]
            if not done[t]:
                new = max(lv, wt_l[e])
                if new < level[t]:
                    level[t] = new
                    heapq.heappush(heap, (new, t))
    level = np.array(level[:m])
    del ids
    filled = p.z.copy()
    lv = level[label]
    del label
    np.maximum(zc, lv, out=lv)
    lv[np.isinf(lv)] = np.nan
    filled[cells] = lv
    return filled


def lowest_neighbour(p, z, cells):
    """The height of the lowest neighbour of each of `cells` (inf with none)."""
    if cells.size > z.size // 8:
        lo, hi = p.width + 1, z.size - p.width - 1
        lowest = np.full(hi - lo, np.inf)
        for off in p.offsets:
            np.fmin(lowest, z[lo + off:hi + off], out=lowest)
        return lowest[cells - lo]
    lowest = np.full(cells.size, np.inf)
    for off in p.offsets:
        np.fmin(lowest, z[cells + off], out=lowest)
    return lowest


def lift_flats(p, z, seeds, cellsize, gradient=FLAT_GRADIENT):
    """Gives every cell that has no neighbour lower by more than LEAST_DROP (a filled
    depression, a flat) a way out. The flat's cells are reached in rings from the cells where
    it spills (neighbours not on the flat and not above it), each ring from the one before, by
    the cell it rises least above (of equal ones the first of the eight directions, north and
    then clockwise). Every cell rises above the cell it is reached from by `gradient` times the
    distance, at least FILL_STEP, but where it can, no higher than FILL_STEP below the cells
    beside the flat that lie above it (nor than the cells reached from it need), so that those
    keep draining into the flat and the flat drains only where it spills. Cells no spill
    reaches (walled in by higher ones) rise a FILL_STEP a cell from the lowest of those. A cell
    beside the lifted ones that loses its way down in turn is lifted in the next round. Returns
    the new heights."""
    z = z.copy()
    cells = p.index[~np.isnan(z[p.index])]
    is_seed = np.zeros(z.size, bool)
    is_seed[seeds] = True
    steps = np.maximum(FILL_STEP, gradient * DIST * cellsize)
    for _ in range(10000):
        stuck = cells[~(z[cells] - lowest_neighbour(p, z, cells) > LEAST_DROP) & ~is_seed[cells]]
        if stuck.size == 0:
            return z
        lifted = _lift_from_spills(p, z, stuck, steps)
        # Only the lifted cells' neighbours can have lost their way down.
        near = np.unique((lifted[:, None] + p.offsets[None, :]).ravel())
        cells = near[~np.isnan(z[near]) & ~is_seed[near]]
    raise RuntimeError("flats did not resolve")


def _lift_from_spills(p, z, stuck, steps):
    """One round of `lift_flats` on the sorted padded indices `stuck`, in place on `z`;
    returns the cells lifted."""
    open_ = np.zeros(z.size, bool)
    open_[stuck] = True
    # The highest each flat cell may rise to with more than FILL_STEP: a FILL_STEP below the
    # lowest higher cell beside it, which then keeps a drop above LEAST_DROP into the flat (NaN
    # compares false, so the grid's edge sets no bound).
    zs = z[stuck]
    ceiling = np.full(stuck.size, np.inf)
    for off in p.offsets:
        zn = z[stuck + off]
        np.fmin(ceiling, np.where((zn > zs) & ~open_[stuck + off], zn - FILL_STEP, np.inf), out=ceiling)
    del zs
    # Rings from the spills: (cells, the cells they are reached from, direction index).
    frontier = np.unique((stuck[:, None] + p.offsets[None, :]).ravel())
    frontier = frontier[~open_[frontier] & ~np.isnan(z[frontier])]
    rings = []
    from_spill = True
    while frontier.size:
        found, source, way = [], [], []
        for k, off in enumerate(p.offsets):
            to = frontier + off
            ok = open_[to]
            if from_spill:
                ok &= z[frontier] <= z[to]
            found.append(to[ok])
            source.append(frontier[ok])
            way.append(np.full(int(np.count_nonzero(ok)), k, np.int8))
        found = np.concatenate(found)
        if found.size == 0:
            break
        source, way = np.concatenate(source), np.concatenate(way)
        # Of the cells a cell can be reached from, the one it rises least above (the first
        # direction of equal rises).
        order = np.lexsort((z[source] + steps[way], found))
        found, source, way = found[order], source[order], way[order]
        first = np.r_[True, found[1:] != found[:-1]]
        found, source, way = found[first], source[first], way[first]
        rings.append((found, source, way))
        open_[found] = False
        frontier, from_spill = found, False
    # The ceilings passed down the rings towards the spill: a cell stays a FILL_STEP below
    # the ceiling of every cell reached from it.
    for found, source, _ in reversed(rings[1:]):
        np.minimum.at(ceiling, np.searchsorted(stuck, source), ceiling[np.searchsorted(stuck, found)] - FILL_STEP)
    for found, source, way in rings:
        zp = z[source]
        lift = np.minimum(zp + steps[way], ceiling[np.searchsorted(stuck, found)])
        z[found] = np.maximum(z[found], np.maximum(zp + FILL_STEP, lift))
    lifted = [ring[0] for ring in rings]
    walled = stuck[open_[stuck]]
    if walled.size:
        # A priority flood over the walled-in cells from the cells around them.
        rim = np.unique((walled[:, None] + p.offsets[None, :]).ravel())
        rim = rim[~open_[rim] & ~np.isnan(z[rim])]
        heap = list(zip(z[rim].tolist(), rim.tolist()))
        heapq.heapify(heap)
        left = set(walled.tolist())
        offsets = p.offsets.tolist()
        height = {}
        while heap:
            h, i = heapq.heappop(heap)
            for off in offsets:
                j = i + off
                if j in left:
                    left.discard(j)
                    height[j] = max(z[j], h + FILL_STEP)
                    heapq.heappush(heap, (height[j], j))
        done = np.fromiter(height.keys(), np.int64, len(height))
        z[done] = np.fromiter(height.values(), float, len(height))
        lifted.append(done)
    return np.concatenate(lifted) if lifted else np.zeros(0, np.int64)


def fill_with_gradient(p, seeds, gradient, cellsize):
    """The fill of the example's terrain: a priority flood from the seeds that raises a cell
    lower than `gradient` times the distance above the cell it was reached from to that height
    (rounded to the centimetre), so the filled cells slope towards the outlet."""
    z = p.z.copy()
    done = np.isnan(z)
    heap = []
    for i in sorted(seeds.tolist()):
        done[i] = True
        heap.append((z[i], p.cells(i)[0], p.cells(i)[1], i))
    heapq.heapify(heap)
    while heap:
        h, _, _, i = heapq.heappop(heap)
        for k, off in enumerate(p.offsets.tolist()):
            j = i + off
            if not done[j]:
                done[j] = True
                least = h + gradient * DIST[k] * cellsize
                if z[j] < least:
                    z[j] = round(least + 0.005, 2)
                r, c = p.cells(j)
                heapq.heappush(heap, (z[j], r, c, j))
    return z


def flow_order(down):
    """The waves of cells (compact ids) from the heads of the paths down: every cell stands in a
    later wave than all cells draining into it. `down` is -1 where a path ends. Returns the list
    of waves and the number of cells draining through every cell, itself included."""
    n = down.size
    has_down = down >= 0
    indeg = np.bincount(down[has_down], minlength=n).astype(np.int32)
    count = np.ones(n, np.int64)
    waves = []
    front = np.flatnonzero(indeg == 0).astype(np.int32)
    while front.size:
        waves.append(front)
        d = down[front]
        ok = d >= 0
        src, d = front[ok], d[ok]
        if d.size == 0:
            break
        # Sum the wave's cells per cell below (several may drain into one).
        order = np.argsort(d, kind="stable")
        d, src = d[order], src[order]
        start = np.flatnonzero(np.r_[True, d[1:] != d[:-1]])
        below = d[start]
        count[below] += np.add.reduceat(count[src], start)
        indeg[below] -= np.diff(np.r_[start, d.size]).astype(np.int32)
        front = below[indeg[below] == 0].astype(np.int32)
    return waves, count
