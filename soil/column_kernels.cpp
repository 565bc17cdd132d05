#include "soil/column_kernels.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "framework/modelobject.h"
#include "soil/column_work.h"
#include "soil/soil_column.h"
#include "tables/layer_heat.h"
#include "tables/soil_table_entry.h"

namespace kalmo {

double FrozenWater(const ColumnWork& w, int level, double theta) {
  if (!w.liquidShare) return 0;
  return FreezableTheta(theta, w.thetaR[level]) * w.seEffectiveness * (1 - w.liquidShare[level]);
}

int DistributeRootUptake(const SoilTableEntry& soil, const VegetationInput& veg, double& evaporationDemand, double dt,
                         int groundwaterLayer, ColumnWork& w) {
  const int L = w.LayerCount();
  const double* dz = w.dz.data();
  const double* Z = w.geodetic.data();
  const double* theta = w.theta.data();
  double* weight = w.rootWeights.data();
  double* share = w.rootShares.data();
  double* u = w.uptake.data();
  double* e = w.evaporation.data();
  for (int l = 0; l <= L; ++l) u[l] = e[l] = weight[l] = share[l] = 0;
  const VegetationParameters& stress = *veg.landuse;

  // Root weights over the rooted part of the column, the last layer with its rooted part only.
  const double R = std::max(veg.rootDepth, dz[1]);
  const double zr = Z[0] - R - 0.00001;
  int n = 0;
  double sum = 0;
  for (int l = 1; l <= L; ++l) {
    const bool full = Z[l] > zr;
    const double p = full ? dz[l] : Z[l - 1] - zr - 0.00001;
    const double d = full ? Z[0] - Z[l] - 0.5 * dz[l] : R - 0.5 * p;
    share[l] = p / R;
    weight[l] = (p / R) * (1 - d / R) * (1 + stress.rootDist * d / R);
    sum += weight[l];
    n = l;
    if (!full) break;
  }
  if (sum > 0) {
    for (int l = 1; l <= n; ++l) weight[l] /= sum;
  }

  // Water stress: a withheld share shifts to the next layer above the groundwater layer.
  double unmet = 0;
  ColumnWork::DryStressStart* const dryStart = w.dryStressStart.data();
  for (int l = 1; l <= n; ++l) {
    double x = 0;
    const double wetStart = w.thetaS[l] * stress.tReduWet;
    if (theta[l] > wetStart) {
      const double r =
          modelobject::Interpolate(wetStart, 1.0, w.thetaS[l], stress.limitReduWet, std::min(theta[l], w.thetaS[l]));
      if (r < 1) x = weight[l] * (1 - r);
    } else {
      // Dry stress (a wet layer needs no look-up of where it begins).
      ColumnWork::DryStressStart& start = dryStart[l];
      if (start.soil != &soil || !(start.head == stress.hReduDry)) {
        start = {&soil, stress.hReduDry, soil.WaterContentFromSuction(SoilLayer(soil, l), stress.hReduDry)};
      }
      double thetaC = start.theta;
      if (w.thetaR[l] >= thetaC) thetaC = (2 * w.thetaR[l] + w.thetaS[l]) / 3;
      if (theta[l] < thetaC) {
        if (theta[l] <= w.thetaR[l]) {
          x = weight[l];
        } else {
          const double f = (theta[l] - w.thetaR[l]) / (thetaC - w.thetaR[l]);
          if (f < 1) x = weight[l] * (1 - f);
        }
      }
    }
    if (x != 0) {
      if (l < groundwaterLayer && l < n) {
        if (x > 2 * weight[l + 1]) {
          unmet += x - 2 * weight[l + 1];
          weight[l + 1] *= 3;
        } else {
          weight[l + 1] += x;
        }
      } else {
        unmet += x;
      }
      weight[l] -= x;
    }
  }

  const double demand = veg.cover * veg.potTranspiration;
  for (int l = 1; l <= n; ++l) {
    u[l] = demand * weight[l];
    w.withdrawal[l] += u[l];
  }
  evaporationDemand += unmet * demand;

  // Soil evaporation from the top layers down to "EvapMaxDepth" (layer 1 always).
  double depth = 0;
  for (int l = 1; l <= L && (l == 1 || depth < soil.EvapMaxDepth); ++l) {
    const double rel = (w.thetaS[l] - theta[l]) / w.thetaS[l];
    double ev = evaporationDemand * (1 - rel * rel);
    if (theta[l] <= (veg.cover * u[l] + ev) * dt / dz[l]) ev = dz[l] * theta[l] * (1 - veg.cover) / dt;
    ev = std::min(evaporationDemand, ev);
    evaporationDemand -= ev;
    e[l] = ev;
    w.withdrawal[0] += ev;
    depth += dz[l];
  }
  return n;
}

double ComputeMacroporeInfiltration(double& inputRate, const SoilTableEntry& soil, double dt, ColumnWork& w) {
  if (inputRate <= soil.PMacroThresh) return 0;
  const int L = w.LayerCount();
  int n = 0;
  double top = 0;
  for (int l = 1; l <= L; ++l) {
    const double middle = top + 0.5 * w.dz[l];
    if (!(soil.MacroDepth - middle > 0)) break;
    w.macroCapacity[l] = soil.MacroCapacity * std::pow(soil.CapacityRedu, middle);
    n = l;
    top += w.dz[l];
  }
  // Rates in m/s and room in m of water throughout, so that what the layers gain is what
  // leaves the input.
  double flow = std::min(soil.MacroCapacity, inputRate - soil.PMacroThresh);
  double taken = 0;  // m
  for (int l = n; l >= 1 && flow > 0; --l) {
    const double room = (w.thetaS[l] - w.theta[l]) * w.dz[l];
    if (room <= 0) continue;
    const double cap = w.macroCapacity[l];
    if (room < flow * dt && room < cap * dt) {
      w.theta[l] = w.thetaS[l];
      w.macroInflow[l] = room / dt;
      flow -= room / dt;
      taken += room;
    } else if (flow <= cap) {
      w.theta[l] += flow * dt / w.dz[l];
      w.macroInflow[l] = flow;
      taken += flow * dt;
      flow = 0;
    } else {
      w.theta[l] += cap * dt / w.dz[l];
      w.macroInflow[l] = cap;
      taken += cap * dt;
      flow -= cap;
    }
  }
  inputRate -= taken / dt;
  return taken * 1000;
}

RiverRecordView* RiverRecordOfLink(const ColumnSettings& s, double link) {
  if (!s.riverRecords || !s.zoneIndexOfCode) return nullptr;
  const int code = static_cast<int>(link);
  if (code < 1 || code > s.maxSubbasinCode) return nullptr;
  const int index = s.zoneIndexOfCode[code];
  if (index < 1 || index > s.maxSubbasinCode) return nullptr;
  return &s.riverRecords[index];
}

double RiverTracerConcentration(const ColumnSettings& s, const ColumnCell& cell, const ColumnWork& w, int tracer) {
  bool taking = false;
  for (int l = 1; l <= w.LayerCount() && !taking; ++l) taking = w.inf[l] > 0;
  if (!taking) return 0.0;
  const RiverRecordView* river = RiverRecordOfLink(s, cell.riverLink);
  if (!river || !river->flow || tracer < 1 || tracer >= river->flowComponents) return 0.0;
  return river->flow[tracer];
}

namespace {

// Where a river cell's bed and water table lie, and whether it exchanges water at all.
struct RiverGeometry {
  bool exchanges = false;
  int k = 0;  // the layer that holds the bed (L when the bed lies below the profile)
  int G = 1;
  double zb = 0, zw = 0;
};

RiverGeometry RiverGeometryOf(const ColumnSettings& s, const ColumnCell& cell, int G, double table,
                              const ColumnWork& w) {
  RiverGeometry r;
  if (s.surfaceWaterInteraction < 1) return r;
  if (s.lakeFlowControl == 1 && cell.lakeCode != kColumnNodata && cell.pondingStorage >= 1.0) return r;
  if (s.lakeFlowControl != 0 && s.lakeFlowControl != 1) return r;
  const double D = cell.riverDepth, W = cell.riverWidth;
  if (D <= 0 || W <= 0) return r;
  const int L = w.LayerCount();
  r.k = L;
  double depth = 0;
  for (int l = 1; l <= L; ++l) {
    depth += w.dz[l];
    if (depth >= D) {
      r.k = l;
      break;
    }
  }
  r.G = std::clamp(G, 1, L);
  r.zb = w.geodetic[0] - D;
  r.zw = table;
  r.exchanges = true;
  return r;
}

// The column feeding the river (the table above the bed): the bed's rate W Kc h / cellsize,
// shared out over the layers between table and bed, each giving at most its water above field
// capacity over `span` seconds. Fills work.exf; returns the total (m/s).
double ShareExfiltration(const ColumnSettings& s, const ColumnCell& cell, const RiverGeometry& r, double span,
                         ColumnWork& w) {
  const int G = r.G, k = r.k;
  const double zb = r.zb, zw = r.zw;
  const double* Z = w.geodetic.data();
  const double h = zw - zb;
  const double Kc = cell.kolmation;
  const double Q = Kc > 0 ? cell.riverWidth * Kc * h / s.cellsize : 0;
  // Only liquid water above field capacity drains to the river: a frozen layer keeps its ice.
  const double thetaG = (w.theta0[G] + w.thetaBar[G]) / 2;
  const double delta = thetaG - FieldCapacity(*cell.soil, G) - FrozenWater(w, G, thetaG);
  double left = Q;
  const auto give = [&](int l, double rate) {
    const double share = std::clamp(rate, 0.0, left);
    w.exf[l] += share;
    left -= share;
  };
  if (G < k) {
    give(G, delta * (zw - Z[G]) / span);
  } else {
    // Table and bed in one layer, or the bed below the profile: the layer drains what it
    // holds between the table and the bed, never below its own bottom. Drained over the whole
    // head, a bed metres below the profile emptied the layer far below field capacity in one
    // step, and the exchange then stopped for hours until the groundwater refilled it.
    give(k, delta * (zw - std::max(zb, Z[k])) / span);
  }
  for (int l = G + 1; l <= k - 1; ++l) give(l, delta * w.dz[l] / span);
  if (G < k) give(k, delta * (Z[k - 1] - zb) / span);
  return Q - left;
}

}  // namespace

void HoldRiverExfiltration(const ColumnSettings& s, const ColumnCell& cell, int G, double table, ColumnWork& w) {
  w.exfiltrationHeld = false;
  if (!s.groundwaterFlowModel) return;
  const int L = w.LayerCount();
  const RiverGeometry r = RiverGeometryOf(s, cell, G, table, w);
  if (!r.exchanges || !(r.zb < r.zw)) return;
  for (int l = 1; l <= L; ++l) w.exf[l] = 0;
  // The layers may give their water above field capacity once over the sub-step, not once in
  // every inner step: how many inner steps a sub-step has follows the heat, and the river's
  // hour would double or halve with it.
  ShareExfiltration(s, cell, r, w.dt * std::max(1, w.steps), w);
  for (int l = 1; l <= L; ++l) {
    w.exfHeld[l] = w.exf[l];
    w.exf[l] = 0;
  }
  w.exfiltrationHeld = true;
}

void RiverExchange(const ColumnSettings& s, const ColumnCell& cell, double dt, int G, ColumnWork& w,
                   double& totalInfiltration, double& totalExfiltration) {
  const int L = w.LayerCount();
  for (int l = 1; l <= L; ++l) w.inf[l] = w.exf[l] = 0;
  totalInfiltration = totalExfiltration = 0;
  const RiverGeometry r = RiverGeometryOf(s, cell, G, w.geodetic[0] + cell.groundwaterDistance, w);
  if (!r.exchanges) return;
  if (w.exfiltrationHeld) {
    // The rates set at the start of the sub-step, each layer taking no more than it holds above
    // field capacity at the start of this inner step: an earlier step or the other flows may
    // have drained it. What the layers give is what is booked.
    for (int l = 1; l <= L; ++l) {
      if (!(w.exfHeld[l] > 0)) continue;
      const double above = w.theta0[l] - FieldCapacity(*cell.soil, l) - FrozenWater(w, l, w.theta0[l]);
      w.exf[l] = std::min(w.exfHeld[l], std::max(0.0, above) * w.dz[l] / dt);
      totalExfiltration += w.exf[l];
    }
    return;
  }
  G = r.G;
  const int k = r.k;
  const double zb = r.zb, zw = r.zw;
  const double D = cell.riverDepth, W = cell.riverWidth, Kc = cell.kolmation;
  const double cs = s.cellsize;

  if (zb < zw) {
    // Nothing held: the table rose above the bed within the sub-step. The layers' water above
    // field capacity is shared out over the sub-step's length here too.
    totalExfiltration = ShareExfiltration(s, cell, r, dt * std::max(1, w.steps), w);
    return;
  }

  totalExfiltration = 0;
  if (!(cell.riverLink > 0) || s.surfaceWaterInteraction < 2) return;
  RiverRecordView* record = RiverRecordOfLink(s, cell.riverLink);
  if (!record) return;  // reported by the river booking after the iteration
  double Q = 0, A = 0;
#pragma omp critical
  {
    A = *record->waterLevelValue != 0 ? *record->discharge / *record->waterLevelValue : 0;
    const double zref = G < k ? zw : w.heads[k];
    Q = Kc > 0 ? std::max(0.0, W * Kc * ((zb + A / W) - zref) * cs) : 0;
    // What the river gives a sub-step, less what its cells took in it so far (the record sums
    // the inner steps' shares of the sub-step's mean rate; this step lasts 1 / w.steps of it).
    Q = std::min(Q, (*record->discharge / s.substeps - *record->reinfiltrationSubstep) * w.steps);
  }
  Q /= cs * cs;
  if (Q <= 0) return;
  totalInfiltration = Q;
  double rest = Q;
  const auto take = [&](int l) {
    const double room = (w.thetaS[l] - (w.theta0[l] + w.thetaBar[l]) / 2) * w.dz[l] / dt;
    const double share = std::clamp(room, 0.0, rest);
    w.inf[l] += share;
    rest -= share;
  };
  if (G >= k) {
    for (int l = k; l <= G && rest > 0; ++l) take(l);
  }
  // The layer that holds the river's water surface.
  const double surfaceDepth = D - A / W;
  int ks = 0;
  if (surfaceDepth > 0) {
    ks = L;
    double d = 0;
    for (int l = 1; l <= L; ++l) {
      d += w.dz[l];
      if (d >= surfaceDepth) {
        ks = l;
        break;
      }
    }
  }
  for (int l = k - 1; l >= std::max(1, ks + 2) && rest > 0; --l) take(l);
  totalInfiltration -= rest;
}

double GroundwaterInputBeforeBoundaryMm(const ColumnWork& w, int g) {
  const int L = w.LayerCount();
  double soaked = 0;
  for (int l = std::max(g, 1); l <= std::min(2, L); ++l) soaked += w.soakedStepMm[l];
  double rate = 0;
  for (int l = std::max(g, 1); l <= L; ++l) rate += w.macroInflow[l] - w.uptakeStep[l] - w.evaporationStep[l];
  return soaked + rate * w.dt * 1000;
}

double GroundwaterTableMoveMm(const ColumnWork& w, int oldLayer, int newLayer) {
  double m = 0;
  for (int l = newLayer; l < oldLayer; ++l) m += w.theta[l] * w.dz[l];
  for (int l = oldLayer; l < newLayer; ++l) m -= w.theta[l] * w.dz[l];
  double rate = 0;
  for (int l = 0; l < oldLayer; ++l) rate += w.baseWithdrawal[l] - w.inflowBelow[l];
  return (m + rate * w.dt) * 1000;
}

double GroundwaterPercolationMm(const ColumnWork& w, int g) {
  double rate = -w.q[g - 1];
  for (int l = 1; l < g; ++l) rate += w.exf[l] - w.inf[l];
  return rate * w.dt * 1000;
}

double MoveGroundwaterLayer(const ColumnSettings& s, int g, const ColumnWork& w) {
  if (s.externalGroundwaterTable) return g < 2 ? 0.0 : -w.dt * 1000 * w.q[g - 1];
  return w.rechargeMm + GroundwaterPercolationMm(w, g);
}

double MeanThetaBetweenDepths(int L, const double* dz, const double* theta, const double* thetaS, int mode, double z1,
                              double z2) {
  if (z2 <= 0 || z1 < -0.0001) return kColumnNodata;
  double total = 0;
  for (int l = 1; l <= L; ++l) total += dz[l];
  if (z2 != 9999)
    z2 = std::min(z2, total - 1e-8);
  else
    z2 = total;
  const double span = z2 - z1;
  if (span <= 1e-8) return 1.0;
  double sum = 0, top = 0;
  for (int l = 1; l <= L; ++l) {
    const double bottom = top + dz[l];
    if (z1 >= top && z2 <= bottom) {
      // Both depths in one layer: its relative saturation, or its water in the range.
      return mode == 1 ? theta[l] * span : theta[l] / thetaS[l];
    }
    const double inside = std::min(bottom, z2) - std::max(top, z1);
    if (inside > 0) sum += mode == 1 ? inside * theta[l] : (theta[l] / thetaS[l]) * inside / span;
    top = bottom;
  }
  return sum;
}

double ComputeMaxPumping(const SoilTableEntry& soil, const double* /*theta*/, int G) {
  double mm = 0;
  for (int l = std::max(G, 1); l <= soil.LayerCount - 1; ++l) {
    mm += 1000 * soil.thickness[l] * (soil.theta_sat[l] - soil.WaterContentFromSuction(l, 3.45));
  }
  return mm;
}

double GreenAmptInfiltration(double ksat, double psi, double deltaTheta, double time, double& rate) {
  const double sd = psi * deltaTheta;
  if (time <= 0) {
    rate = sd > 0 ? std::numeric_limits<double>::infinity() : ksat;
    return 0;
  }
  const double kt = ksat * time;
  if (sd <= 0 || ksat <= 0) {
    rate = ksat;
    return kt;
  }
  // Newton on F - sd ln(1 + F/sd) - K t = 0, from above the root (the sorption-time limit).
  double F = std::max(kt, std::sqrt(2 * kt * sd));
  for (int i = 0; i < 100; ++i) {
    const double g = F - sd * std::log1p(F / sd) - kt;
    const double step = g * (sd + F) / F;
    F -= step;
    if (std::fabs(step) <= 1e-14 * F) break;
  }
  rate = ksat * (sd / F + 1);
  return F;
}

}  // namespace kalmo
