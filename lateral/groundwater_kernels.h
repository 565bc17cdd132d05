#pragma once
// Numerical kernels of the groundwater flow model for one process's row band: leakage between
// layers, upwind transmissivities, the SOR sweep, oscillation count, Darcy flows and the cell
// water balance. Plain functions over full-grid row-major arrays (row 0 at the top); they touch
// only the band rows [rowBegin, rowEnd) and read the halo rows next to it. No I/O, no MPI, no
// allocation. Heads in m, conductivities and fluxes in m/s, transmissivities in m2/s, steps in s.

#include <algorithm>
#include <limits>

namespace kalmo {

// Where the band lies and which of its cells belong to this process.
struct GroundwaterBand {
  int nrows = 0;
  int ncols = 0;
  int rowBegin = 0;                // first band row (0-based)
  int rowEnd = 0;                  // one past the last band row
  const double* zone = nullptr;    // nodata outside the model area
  const double* region = nullptr;  // "MPIRegions"; nullptr: every cell belongs to `rank`
  int rank = 0;
  const double* glacier = nullptr;    // raw glacier values; nullptr: no glacier
  const double* cellSizeX = nullptr;  // nullptr: uniform `cellSize`
  const double* cellSizeY = nullptr;
  double cellSize = 1.0;
  double nodata = -9999.0;
  int moduleSwitch = 1;  // 3: no flow between cells of different zone codes

  int Index(int r, int c) const { return r * ncols + c; }
  double Dx(int i) const { return cellSizeX ? cellSizeX[i] : cellSize; }
  double Dy(int i) const { return cellSizeY ? cellSizeY[i] : cellSize; }
  // Raw glacier value (0 without a glacier grid) and its fraction clamped to 0..1.
  double GlacierValue(int i) const { return glacier ? glacier[i] : 0.0; }
  double GlacierFraction(int i) const {
    const double g = GlacierValue(i);
    return g < 0.0 ? 0.0 : (g > 1.0 ? 1.0 : g);
  }
  bool OwnedByRank(int i) const { return region == nullptr || static_cast<int>(region[i]) == rank; }
  bool ValidZone(int i) const { return zone[i] != nodata; }
  bool Own(int i) const { return OwnedByRank(i) && ValidZone(i); }
  // Own cell that is not fully glaciated: the cells whose heads are solved.
  bool Solved(int i) const { return Own(i) && GlacierFraction(i) < 1.0; }
  bool SameZoneRule(int i, int j) const { return moduleSwitch != 3 || zone[i] == zone[j]; }
};

// The grids of one aquifer layer.
struct GroundwaterLayer {
  double* head = nullptr;      // h, the current iterate
  double* headOld = nullptr;   // head at the start of the sub-step
  double* headPrev = nullptr;  // start head of the previous sub-step
  double* headIter = nullptr;  // previous iterate (per-cell relaxation)
  const double* top = nullptr;
  const double* thickness = nullptr;
  const double* effectiveThickness = nullptr;  // b* (frozen or thawed ground); nullptr: thickness
  const double* kx = nullptr;
  const double* ky = nullptr;
  const double* storage = nullptr;       // S of this layer
  const double* storageTop = nullptr;    // S of layer 1, used where the head lies below the top
  const double* fixHead = nullptr;       // nodata where free; nullptr: none
  const double* fixFlux = nullptr;       // nodata where none; nullptr: none
  const double* leakageBelow = nullptr;  // L_k, exchange with the layer below; nullptr: none
  const double* leakageAbove = nullptr;  // L_(k-1), exchange with the layer above; nullptr: none
  double* tx = nullptr;
  double* ty = nullptr;
  double* flowX = nullptr;
  double* flowY = nullptr;
  // The heads at which water moved between the cells in the sub-step (ConserveLayerWater);
  // nullptr: `head`. The flows, the balance and the tracer mixing take them.
  const double* fluxHead = nullptr;

  const double* FluxHead() const { return fluxHead ? fluxHead : head; }
};

struct SorSettings {
  double alpha = 1.0;         // time weighting of the neighbours' heads (1: implicit)
  double dt = 1.0;            // sub-step in s
  double sorParameter = 1.0;  // fixed relaxation factor when above 0, else per-cell relaxation
};

struct SweepResult {
  double maxChange = -std::numeric_limits<double>::infinity();
  double relaxationSum = 0.0;  // per-cell relaxation factors of the sweep
  long relaxationCount = 0;
  long guardedCells = 0;  // cells whose update would divide by zero: head kept
};

struct OscillationCount {
  long count = 0;
  double sum = 0.0;
  double maximum = 0.0;
  long nonFinite = 0;           // own cells whose head is NaN or infinite
  long firstNonFinite = -1;     // the first of them in grid order (band index), -1 when none
};

// Driving head difference between layer k (head v) and layer k+1 (head u, top t), clamped to
// -1..1 m; positive when water rises from the lower layer.
double LeakageDrive(double u, double v, double t);

// L_k = drive x kolmation for the solved cells of the band; other cells of this process get 0.
void ComputeLeakage(const GroundwaterBand& band, const GroundwaterLayer& upper, const GroundwaterLayer& lower,
                    const double* kolmation, double* leakage);

// T_x and T_y (harmonic means of upwind cell values) of the band rows; 0 for unsolved cells.
void ComputeTransmissivities(const GroundwaterBand& band, const GroundwaterLayer& layer);

// One red-black SOR sweep of the layer's heads. The colour order makes the result independent
// of the thread count. `rowScratch` holds nrows doubles for the fixed-order sum of factors.
// `colour` 0 or 1 runs only the red (r + c even) or black half; the halves of a sweep split by
// a halo exchange give the same heads for any division of the grid among processes.
SweepResult SorSweep(const GroundwaterBand& band, const GroundwaterLayer& layer, const SorSettings& settings,
                     double* rowScratch, int colour = -1);

// Makes the sub-step of a layer keep its water however far the iteration went. `fluxHead` gets
// (1 - alpha) h_old + alpha h of the band rows and of the halo rows next to them: the heads of
// the fluxes of the SOR equation, antisymmetric between two cells. Then every solved cell
// without a fixed head takes h = h_old + dt / S x (its net inflow from its neighbours at those
// heads, its fixed flux and its leakage) / (dx dy): its storage change is then exactly the water
// the sub-step books, and h differs from the iterate by the iteration's residual. A cell without
// storage keeps the iterate. Needs h and h_old of the halo rows current; reads no head that it
// writes, so the result does not depend on the threads or the division among processes.
void ConserveLayerWater(const GroundwaterBand& band, const GroundwaterLayer& layer, double alpha, double dt,
                        double* fluxHead);

// Own cells whose head reverses a change larger than `maxError`, and those whose head is not
// finite. `rowScratch`: nrows doubles.
OscillationCount CountOscillations(const GroundwaterBand& band, const double* head, const double* headOld,
                                   const double* headPrev, double maxError, double* rowScratch);

// Darcy velocities towards increasing column (flowX) and row (flowY) of the own band cells, at
// the layer's flux heads.
void ComputeFlows(const GroundwaterBand& band, const GroundwaterLayer& layer);

// Water balance (mm) of the sub-step of the solved band cells: storage change less net inflow
// from neighbours and layers at the flux heads (with `applied`: the line solver's inflows, m per
// cell, and the fixed flux); 0 for other cells of this process.
void ComputeWaterBalance(const GroundwaterBand& band, const GroundwaterLayer& layer, double dt, double* balance,
                         const double* applied = nullptr);
// Adds to lateral[i] the water (mm) that flowed into cell i of `layer` in the sub-step from its
// neighbours and a fixed flux, and to stored[i] the change of the layer's storage (mm) with the
// storage coefficient the solvers used (the terms of ComputeWaterBalance). Cells of a fixed
// head are the boundary: nothing is added for them. With `applied` (the line solver's inflows,
// m per cell) the lateral inflow is taken from there instead of the flux heads.
void AccumulateLayerExchange(const GroundwaterBand& band, const GroundwaterLayer& layer, double dt, double* lateral,
                             double* stored, const double* applied = nullptr);

// One tracer of a layer for MixTracers: its concentration in this layer and in the layers
// next to it, and where the new concentration goes.
struct TracerMixing {
  const double* conc = nullptr;       // s of this layer
  const double* concAbove = nullptr;  // s of the layer above; nullptr for the first layer
  const double* concBelow = nullptr;  // s of the layer below; nullptr for the last layer
  double* mixed = nullptr;            // the new concentration of this process's cells
};

// Mixes the tracers of a layer with the water of the sub-step: the stored water
// dx dy S_1 max(0, b_s) at the concentration s of the cell, and every exchange with the four
// neighbours and the layers above and below at the concentration of the water that moves
// (upwind by the sign of the flow or the leakage), over the water N that the cell then holds
// (0 where N <= 0). Own cells that are fully glaciated keep their concentration. `water`
// (may be null) gets N in m3 of the solved cells. Needs the heads, transmissivities, flows
// and leakages of the sub-step; `storageFirst` is S of the first layer.
void MixTracers(const GroundwaterBand& band, const GroundwaterLayer& layer, double dt, const double* storageFirst,
                const TracerMixing* tracers, int tracerCount, double* water);

// Runs the sweeps of one layer and sub-step: method 1 repeats `sweep` (which returns the change
// agreed over all processes) while fewer than `maxIter` sweeps ran and the change is above
// `tolerance`, but always at least once; method 2 sweeps exactly once; any other method not at
// all. Returns the number of sweeps; `change` is the last one's result.
template <class Sweep>
int IterateLayer(int method, int maxIter, double tolerance, Sweep&& sweep, double& change) {
  change = -std::numeric_limits<double>::infinity();
  if (method != 1 && method != 2) return 0;
  int count = 0;
  do {
    ++count;
    change = sweep();
  } while (method == 1 && count < maxIter && change > tolerance);
  return count;
}

// IterateLayer for sweeps whose change must be agreed over all processes: `sweep` returns this
// process's change, `agree` turns it into the global one (a collective call). The change is
// agreed, and the stopping test made, only after the first sweep, every `checkEvery`-th sweep
// and at `maxIter`: the iteration ends on the same sweep for every split of the grid, while most
// sweeps go without a reduction. `change` is the agreed change of the last sweep.
template <class Sweep, class Agree>
int IterateLayerAgreed(int method, int maxIter, double tolerance, int checkEvery, Sweep&& sweep, Agree&& agree,
                       double& change) {
  change = -std::numeric_limits<double>::infinity();
  if (method != 1 && method != 2) return 0;
  const int every = std::max(1, checkEvery);
  int count = 0;
  for (;;) {
    ++count;
    const double local = sweep();
    const bool last = method != 1 || count >= maxIter;
    if (!last && count > 1 && count % every != 0) continue;
    change = agree(local);
    if (last || !(change > tolerance)) return count;
  }
}

}  // namespace kalmo
