#pragma once
// Tracer transport of one soil column in one inner water step: every water flux of the step
// carries tracer out of its source layer (never more than the layer held, never above the
// tracer's concentration limit), the saturated part of the column mixes with the aquifer below
// it, and a radioactive tracer decays. Plain functions of the column vectors: no I/O, no
// allocation.

namespace kalmo {

// The water of the inner step. Vectors are indexed by soil level 0 .. L (0 the surface); rates
// in m/s, q negative downward (q[l] the flux through the bottom of layer l, q[0] the surface).
struct TracerWater {
  int layers = 0;            // L
  int groundwaterLayer = 1;  // G
  double dt = 0;             // s
  const double *theta0 = nullptr, *theta = nullptr, *thetaS = nullptr, *dz = nullptr;
  const double *q = nullptr, *lat = nullptr, *base = nullptr, *exf = nullptr, *inf = nullptr;
  const double* exchange = nullptr;  // with the groundwater flow model per layer, or none
  double surfaceRate = 0;            // S: water handed to the surface
  double interflowTotal = 0;         // lateral outflow of the layers above G
  double baseflowTotal = 0, exfiltrationTotal = 0;
  bool groundwaterModel = false;
  double aquiferBelow = 0;  // H: aquifer thickness below the profile (m)
};

struct TracerKind {
  bool evaporating = false;  // held as a concentration, else as an amount per area
  bool radioactive = false;
  double maxConc = 0;  // limit of the concentration of moving water; none when not positive
  double decayFactor = 1;
};

// What one tracer's transport hands back besides its column values.
struct TracerFluxes {
  double interflow = 0, baseflow = 0, exfiltration = 0;
  double groundwater = 0;  // the aquifer's concentration (in and out)
  double river = 0;        // concentration of river water infiltrating (in)
};

// The lowest layer the fluxes of the step touch.
int ActiveTracerLayers(const TracerWater& w);

// Ratio r[l] (1..L) by which a layer's outflows are scaled so that it never gives away more
// water than it held at the start of the step.
void TracerOutflowScaling(const TracerWater& w, double* ratio);

// Moves one tracer: x (levels 0 .. L) in and out, x0 scratch of the same size, ratio from
// TracerOutflowScaling.
void TransportTracer(const TracerWater& w, const double* ratio, const TracerKind& kind, double* x, double* x0,
                     TracerFluxes& fluxes);

// Water standing on the ground that freezes into a snow pack takes its tracer along. The water
// (`frozenMm`) froze out of the surface water whose tracer the surface store `surface` holds
// (`surfaceMm` of water, the frozen water among it), or, when `surfaceMm` is 0, out of input water
// of concentration `input` whose tracer the store has not taken. The pack holds `packMm` of water
// and its tracer `pack` (an amount per area, or a concentration for an evaporating tracer).
void FreezeTracerIntoPack(const TracerKind& kind, double frozenMm, double surfaceMm, double input, double packMm,
                          double& surface, double& pack);

// Water standing under a snow pack that soaks into the top soil takes its tracer along:
// `soakedMm[l]` went into soil layer l (1, 2), which holds `layerMm[l]` of water with it. The
// water came out of the surface water or the input as for FreezeTracerIntoPack. An amount takes
// the soaked water's share of the surface store as infiltration does, at most max_conc in the
// water (the rest stays on the surface), split between the layers by their water; a
// concentration mixes into each layer by volume. `x`: the column's tracer at levels 0 (the
// surface), 1 and 2.
void SoakTracerIntoTopSoil(const TracerKind& kind, const double* soakedMm, const double* layerMm, double surfaceMm,
                           double input, double* x);

}  // namespace kalmo
