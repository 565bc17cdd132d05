#pragma once
// The kernels with which the column solver iterates the water balance of one inner step: heads
// from water contents, inter-layer Darcy fluxes with interflow and drainage, the flux limiter,
// the new water contents with the iteration error, and the correction of layers that end above
// saturation or below their residual water content. Plain functions of one cell's column
// vectors (ColumnWork, soil levels 0 .. L, heights decreasing downward, fluxes negative
// downward, SI units); no I/O, no MPI, no allocation.

#include <limits>

namespace kalmo {

class SoilTableEntry;
class ColumnWork;
struct ColumnCell;
struct ColumnSettings;

// For its lifetime the kernels take the moving share and the least water content of layers
// top + 1 .. L from work (ColumnWork::movingShares, leastWaterContents), computed once here: the
// iteration of one inner step changes neither the liquid shares nor the step's start water
// contents, and asks for both in every pass over the layers.
class WaterIterationFrame {
 public:
  WaterIterationFrame(ColumnWork& work, int top);
  ~WaterIterationFrame();
  WaterIterationFrame(const WaterIterationFrame&) = delete;
  WaterIterationFrame& operator=(const WaterIterationFrame&) = delete;

 private:
  ColumnWork& work;
};

// k (h1 - h2) / (-(d1 + d2) / 2): the flux between two layers, negative downward.
double DarcyFlux(double k, double h1, double h2, double d1, double d2);

// The last layer a kernel treats from start index `start`: extended downward to the deepest
// layer that exchanges water with the river, up to L.
int ExtendActiveRange(int start, const ColumnWork& work);

// Fills work.heads (and work.psi0 at iteration 0) for the current relaxed water contents.
void ComputeHydraulicHeads(const SoilTableEntry& soil, const ColumnCell& cell, int top, int iteration, int rMax,
                           double& meanSuction, ColumnWork& work);

// Fills work.q and work.lat, the drainage flow (m/s) and, through RiverExchange, work.inf,
// work.exf and the river totals. `inputRate` (m/s) may be capped by a frozen first layer.
void ComputeWaterFluxes(const ColumnSettings& settings, const ColumnCell& cell, int top, int rMax, double& inputRate,
                        double dt, int clayLayer, ColumnWork& work, double& drainageFlow, double& totalInfiltration,
                        double& totalExfiltration);

// The accepted flux across the bottom of layer m: no overfilling of layer m from below and no
// reversal of the head order by the step. May scale work.lat[m].
double LimitFluxToSaturation(const SoilTableEntry& soil, int m, double dt, ColumnWork& work);

// No layer: what the correction returns when work.thetaCorrected does not hold the water
// contents of the fluxes it leaves.
inline constexpr int kNoLayerBalanced = std::numeric_limits<int>::min();

// New water contents (clipped to [0, 1]) and relaxed mean; returns the largest change.
// `balancedThrough`: what the layer correction just returned, with the fluxes unchanged since;
// the water contents it holds through that layer are taken as they are, not computed again.
double UpdateSaturation(const ColumnCell& cell, int top, int iteration, int rMax, double dt, int& relaxation,
                        ColumnWork& work, int balancedThrough = kNoLayerBalanced);

// Moves fluxes so that no layer ends above saturation or below its residual content, on the
// column vectors in place. The two give the same: the second once worked on local copies.
// Return the layer through which work.thetaCorrected holds the water contents of the fluxes as
// they leave (where no layer needed a correction), else kNoLayerBalanced.
int UpdateThetaWithOverflow(const ColumnSettings& settings, const ColumnCell& cell, int top, int maxPasses, int rMax,
                            double dt, ColumnWork& work, double& totalInfiltration, double& totalExfiltration);
int CorrectLayerBalance(const ColumnSettings& settings, const ColumnCell& cell, int top, int maxPasses, int rMax,
                        double dt, ColumnWork& work, double& totalInfiltration, double& totalExfiltration);

}  // namespace kalmo
