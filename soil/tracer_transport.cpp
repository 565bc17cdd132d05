#include "soil/tracer_transport.h"

#include <algorithm>
#include <cmath>

#include "framework/solute_formulas.h"

namespace kalmo {

namespace {

// Amount carried by `mm` of water of concentration c, limited by the tracer's cap.
double Capped(const TracerKind& kind, double mm, double amount) {
  return kind.maxConc > 0 ? std::min(kind.maxConc * mm, amount) : amount;
}

// Concentration of the water of level j at the end of its update (the layer above a flux).
double ConcentrationAbove(const TracerWater& w, const TracerKind& kind, const double* x, int j) {
  if (kind.evaporating) return x[j];
  if (j == 0) {
    const double water = (w.surfaceRate - w.q[0]) * w.dt * 1000.0;
    return water > 0 ? x[0] / water : 0.0;
  }
  const double water = w.theta[j] * w.dz[j] * 1000.0;
  return water > 0 ? x[j] / water : 0.0;
}

// Tracer leaving layer j with the outflow f (m/s, positive); the part of f beyond its scaled
// share r·f passes through the layer and carries the water of the layer above.
double Outflow(const TracerWater& w, const TracerKind& kind, const double* x, const double* x0, int j, double f,
               double r) {
  if (f <= 0) return 0.0;
  const double k = w.dt * 1000.0;
  const double own = r * f;
  const double through = f - own;
  const double above = j >= 1 && through > 0 ? ConcentrationAbove(w, kind, x, j - 1) * through * k : 0.0;
  if (kind.evaporating) return x0[j] * own * k + above;
  const double held = w.theta0[j] > 0.001 ? (own * w.dt / w.dz[j]) * x0[j] / w.theta0[j] : 0.0;
  return Capped(kind, f * k, Capped(kind, own * k, held) + above);
}

}  // namespace

int ActiveTracerLayers(const TracerWater& w) {
  const int L = w.layers;
  int last = w.groundwaterLayer >= L - 1 ? L : w.groundwaterLayer + 1;
  while (last < L && w.exchange && w.exchange[last + 1] > 0) ++last;
  while (last < L && (w.inf[last + 1] > 0 || w.exf[last + 1] > 0)) ++last;
  return std::clamp(last, 1, L);
}

void TracerOutflowScaling(const TracerWater& w, double* ratio) {
  for (int l = 1; l <= w.layers; ++l) {
    const double held = w.theta0[l] > 0 ? w.theta0[l] * w.dz[l] / w.dt : 0.0;
    const double out = w.lat[l] + w.base[l] - w.q[l] + w.exf[l];
    ratio[l] = out > held && held > 0 ? held / out : 1.0;
  }
}

void TransportTracer(const TracerWater& w, const double* ratio, const TracerKind& kind, double* x, double* x0,
                     TracerFluxes& fl) {
  const int L = w.layers;
  const int G = std::clamp(w.groundwaterLayer, 1, L);
  const double k = w.dt * 1000.0;
  for (int l = 0; l <= L; ++l) x0[l] = x[l];
  fl.interflow = fl.baseflow = fl.exfiltration = 0;
  const int last = ActiveTracerLayers(w);

  double fromAbove = 0;  // the bottom term of the layer above
  for (int l = 1; l <= last; ++l) {
    double top = fromAbove;
    if (l == 1) {
      const double q0 = w.q[0];
      if (q0 < 0) {
        if (kind.evaporating) {
          top = -q0 * x0[0] * k;
        } else {
          const double water = w.surfaceRate - q0;
          top = water > 0 ? Capped(kind, -q0 * k, x0[0] * (-q0) / water) : 0.0;
        }
      } else {
        top = -Outflow(w, kind, x, x0, 1, q0, 1.0);
      }
      // A concentration at the surface stays as it is when water leaves or joins it.
      if (!kind.evaporating) x[0] -= top;
    }
    double bottom = 0;
    if (w.q[l] <= 0) {
      bottom = Outflow(w, kind, x, x0, l, -w.q[l], ratio[l]);
    } else if (l < L) {
      bottom = -Outflow(w, kind, x, x0, l + 1, w.q[l], 1.0);
    }
    const double lateral = Outflow(w, kind, x, x0, l, w.lat[l], ratio[l]);
    double base = Outflow(w, kind, x, x0, l, w.base[l], ratio[l]);
    if (w.groundwaterModel && w.exchange) base -= fl.groundwater * w.exchange[l] * k;
    const double exfiltration = Outflow(w, kind, x, x0, l, w.exf[l], ratio[l]);
    const double infiltration = w.inf[l] > 0 ? w.inf[l] * fl.river * k : 0.0;
    const double change = top - bottom - lateral - base - exfiltration + infiltration;
    const double scale = kind.evaporating ? 1.0 / k : 1.0;
    fl.interflow += lateral * scale;
    fl.baseflow += base * scale;
    fl.exfiltration += exfiltration * scale;
    if (kind.evaporating) {
      const double water = w.theta[l] * w.dz[l] * 1000.0;
      x[l] = water > 0 ? (x0[l] * w.theta0[l] * w.dz[l] * 1000.0 + change) / water : 0.0;
    } else {
      x[l] = x0[l] + change;
    }
    fromAbove = bottom;
  }
  // Tracer leaving the last active layer downward enters the saturated zone below it.
  if (last < L) {
    if (kind.evaporating) {
      const double water = w.theta[last + 1] * w.dz[last + 1] * 1000.0;
      if (water > 0) x[last + 1] += fromAbove / water;
    } else {
      x[last + 1] += fromAbove;
    }
  }

  const double H = w.groundwaterModel ? w.aquiferBelow : 0.0;
  if (!kind.evaporating) {
    double M = 0, W = 0;
    for (int l = G; l <= L; ++l) {
      M += x[l];
      W += w.theta[l] * w.dz[l];
    }
    if (w.groundwaterModel) {
      W += w.thetaS[G] * H;
      M += w.thetaS[G] * fl.groundwater * 1000.0 * H;
    }
    for (int l = G; l <= L; ++l) x[l] = W > 0 ? w.dz[l] * w.theta[l] * M / W : 0.0;
    fl.groundwater = W > 0 ? M / W / 1000.0 : 0.0;
  } else {
    fl.interflow = w.interflowTotal > 0 ? fl.interflow / w.interflowTotal : 0.0;
    fl.baseflow = w.baseflowTotal > 0 ? fl.baseflow / w.baseflowTotal : 0.0;
    fl.exfiltration = w.groundwaterModel && w.exfiltrationTotal > 0 ? fl.exfiltration / w.exfiltrationTotal : 0.0;
    double num = 0, den = 0;
    for (int l = G; l <= L; ++l) {
      num += w.theta[l] * x[l] * w.dz[l];
      den += w.theta[l] * w.dz[l];
    }
    if (w.groundwaterModel) {
      num += w.thetaS[L] * fl.groundwater * H;
      den += w.thetaS[L] * H;
    }
    const double c = den > 0 ? num / den : 0.0;
    for (int l = G; l <= L; ++l) x[l] = c;
    fl.groundwater = x[L];
  }

  if (kind.radioactive) {
    for (int l = 0; l <= L; ++l) x[l] *= kind.decayFactor;
  }
}

void FreezeTracerIntoPack(const TracerKind& kind, double frozenMm, double surfaceMm, double input, double packMm,
                          double& surface, double& pack) {
  if (!(frozenMm > 0)) return;
  const bool fromSurface = surfaceMm > 0;
  if (kind.evaporating) {
    // The ice has the concentration of the water it froze from; the water left keeps it too.
    pack = MixConcentration(pack, fromSurface ? surface : input, std::max(packMm, 0.0), frozenMm);
    return;
  }
  // The frozen water's share of the surface store, all of it at most; no cap of the
  // concentration: the tracer stays with its water, which does not run off.
  const double carried = fromSurface ? std::max(surface, 0.0) * std::min(1.0, frozenMm / surfaceMm) : frozenMm * input;
  if (fromSurface) surface -= carried;
  pack += carried;
}

void SoakTracerIntoTopSoil(const TracerKind& kind, const double* soakedMm, const double* layerMm, double surfaceMm,
                           double input, double* x) {
  const double total = std::max(soakedMm[1], 0.0) + std::max(soakedMm[2], 0.0);
  if (!(total > 0)) return;
  const bool fromSurface = surfaceMm > 0;
  if (kind.evaporating) {
    const double c = fromSurface ? x[0] : input;
    for (int l = 1; l <= 2; ++l) {
      if (soakedMm[l] > 0) x[l] = MixConcentration(x[l], c, std::max(layerMm[l] - soakedMm[l], 0.0), soakedMm[l]);
    }
    return;
  }
  const double offered = fromSurface ? std::max(x[0], 0.0) * std::min(1.0, total / surfaceMm) : total * input;
  const double carried = Capped(kind, total, offered);
  // Input water leaves on the surface what the cap holds back, as the surface store would.
  x[0] += fromSurface ? -carried : offered - carried;
  for (int l = 1; l <= 2; ++l) {
    if (soakedMm[l] > 0) x[l] += carried * soakedMm[l] / total;
  }
}

}  // namespace kalmo
