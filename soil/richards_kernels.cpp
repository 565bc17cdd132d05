#include "soil/richards_kernels.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "soil/column_kernels.h"
#include "soil/column_work.h"
#include "soil/soil_column.h"
#include "tables/soil_table_entry.h"

namespace kalmo {

namespace {

int GroundwaterLayer(const ColumnCell& cell, int L) {
  return std::clamp(static_cast<int>(cell.groundwaterLevel), 1, L);
}

bool IsSnowLayer(const ColumnWork& w, int j) { return w.snowType && j <= 0; }

// The share of the pore water that is liquid and moves.
double LiquidFactor(const ColumnWork& w, int j) {
  if (!w.liquidShare) return 1.0;
  const double c = IsSnowLayer(w, j) ? w.snowSeEffectiveness : w.seEffectiveness;
  return 1 - c * (1 - w.liquidShare[j]);
}

// The water content a water step may take a layer down to: the residual water and the layer's
// ice (as far as the ice is immobile). A step that drained a snow layer's ice with its water
// melted it, tens of millimetres within the hour where a thin pack lies on frozen soil that
// draws water up; a frozen soil layer drained beyond its liquid water melts its ice and cools.
double LeastWaterContent(const ColumnWork& w, int j) {
  // Thawed (the most of the layers, every iteration): the residual water alone.
  if (!w.liquidShare || !(w.liquidShare[j] < 1)) return w.thetaR[j];
  const double ice = 1 - w.liquidShare[j];
  if (!IsSnowLayer(w, j)) return w.thetaR[j] + std::max(0.0, w.theta0[j] - w.thetaR[j]) * w.seEffectiveness * ice;
  return w.thetaR[j] + (w.theta0[j] - w.thetaR[j]) * w.snowSeEffectiveness * ice;
}

// Look-ups go to the snow type for snow layers and to the soil type for soil layers, starting
// from the layer's latest bracket where the work holds the layer's tables (t, else null) and
// the table falls.
double SuctionIn(ColumnWork::LayerTables* t, const SoilTableEntry& type, int layer, double theta) {
  if (t && t->retentionFalls) return t->entry->SuctionFromWaterContentNear(t->layer, theta, t->retentionBracket);
  return type.SuctionFromWaterContent(layer, theta);
}

// SuctionIn through one of the layer's memos (`memo` of t; none without t): the same result.
double SuctionIn(ColumnWork::LayerTables* t, ColumnWork::LookupMemo ColumnWork::LayerTables::*memo,
                 const SoilTableEntry& type, int layer, double theta) {
  if (!t) return type.SuctionFromWaterContent(layer, theta);
  ColumnWork::LookupMemo& m = t->*memo;
  if (theta == m.theta) return m.value;
  m.theta = theta;
  m.value = SuctionIn(t, type, layer, theta);
  return m.value;
}

double Suction(const SoilTableEntry& soil, ColumnWork& w, int j, double theta) {
  return SuctionIn(w.TablesOf(soil, j), &ColumnWork::LayerTables::headsSuction, w.EntryOf(soil, j),
                   w.EntryLayer(soil, j), theta);
}

double Relative(const SoilTableEntry& soil, ColumnWork& w, int j, double theta) {
  ColumnWork::LayerTables* t = w.TablesOf(soil, j);
  if (t && t->conductivityFalls) return t->entry->RelativeConductivityNear(t->layer, theta, t->conductivityBracket);
  return w.EntryOf(soil, j).RelativeConductivityFromWaterContent(w.EntryLayer(soil, j), theta, theta);
}

double LayerFieldCapacity(const SoilTableEntry& soil, const ColumnWork& w, int j) {
  if (!IsSnowLayer(w, j)) {
    if (w.fieldCapacitySoil != &soil || j < 0) return FieldCapacity(soil, j);
    return j == 0 ? w.fieldCapacitySoilTop : w.fieldCapacity[j];
  }
  if (w.fieldCapacitySnow == w.snowType && j > -w.SnowLayerCount()) return w.fieldCapacity[j];
  return w.snowType->WaterContentFromSuction(w.EntryLayer(soil, j), 3.45);
}

double MaxRatio(const SoilTableEntry& entry) { return entry.maxratio > 0 ? entry.maxratio : 1000; }

// Far above what rounding can move an interpolated suction (a few units in the last place of
// the largest head) and far below the 1 mm the flux limiter works to.
double SuctionRoundingBound(const SoilTableEntry& type, int layer) {
  return 1e-12 * (1 + type.SuctionHeads[layer][SoilTableEntry::kTableSize]);
}

// [low, high] holding every value the bisection gives a quantity that starts at `start` and
// only falls towards 0 by halving steps (start x (1 - 1/2 - 1/4 - ...)), with its roundings.
void HalvingRange(double start, double& low, double& high) {
  const double slack = 1e-13 * std::fabs(start) + 1e-300;
  low = std::min(start, 0.0) - slack;
  high = std::max(start, 0.0) + slack;
}

// A quantity x that the limiter's 51 trials all take towards 0 (x += -(1/2^k) x for k = 1 .. 51)
// ends at x / 2^51: each step halves it exactly, as long as the halves stay normal numbers
// (otherwise the steps themselves); a zero of either sign ends at +0.
double HalvedByTheTrials(double x) {
  constexpr int kTrials = 51;
  static_assert(0x1p-51 == 1.0 / (1LL << kTrials));
  if (x == 0) return 0.0;  // -0 + 0 is +0
  if (std::fabs(x) >= 0x1p-960 && std::isfinite(x)) return x * 0x1p-51;
  double factor = 0.5;
  const double start = x;
  for (int trial = 0; trial < kTrials; ++trial) {
    x += factor * -1.0 * start;
    factor *= 0.5;
  }
  return x;
}

}  // namespace

double DarcyFlux(double k, double h1, double h2, double d1, double d2) { return k * (h1 - h2) / (-0.5 * (d1 + d2)); }

int ExtendActiveRange(int start, const ColumnWork& w) {
  const int L = w.LayerCount();
  int s = std::min(start, L);
  while (s + 1 <= L && (w.inf[s + 1] > 0 || w.exf[s + 1] > 0)) ++s;
  return s;
}

void ComputeHydraulicHeads(const SoilTableEntry& soil, const ColumnCell& cell, int top, int iteration, int rMax,
                           double& meanSuction, ColumnWork& w) {
  const int L = w.LayerCount();
  const int G = GroundwaterLayer(cell, L);
  // Down to L, not L - 1: the flux into the deepest layer needs that layer's head too.
  const int last = std::min(ExtendActiveRange(std::max(rMax, G), w) + 2, L);
  const double* Z = w.geodetic.data();
  const double zw = Z[0] + cell.groundwaterDistance;
  // The step's start suctions: those of the first iteration's layers in it, and a deeper layer's
  // in the iteration whose river exchange first brings it into the range.
  const int known = iteration == 0 ? top : w.psi0Through;
  for (int j = top + 1; j <= last; ++j) {
    const double e = LiquidFactor(w, j);
    const double x = e * w.thetaBar[j];
    double psi = 0;
    if (j > known) {
      // Mostly the iterate still holds the step's water content: one look-up for both.
      const double x0 = e * w.theta0[j];
      w.psi0[j] = Suction(soil, w, j, x0);
      psi = x == x0 ? w.psi0[j] : Suction(soil, w, j, x);
    } else {
      psi = Suction(soil, w, j, x);
    }
    const double mean = (psi + w.psi0[j]) / 2;
    meanSuction = mean;
    const double m = (Z[j - 1] + Z[j]) / 2;
    double H = m - mean;
    if (j == G) {
      if (!(Z[j - 1] < zw) && Z[j] <= zw) H = zw;
    } else if (j > G) {
      if (!(w.heads[G] <= m)) H = w.heads[G];
    }
    w.heads[j] = H;
  }
  w.psi0Through = std::max(known, last);
}

void ComputeWaterFluxes(const ColumnSettings& s, const ColumnCell& cell, int top, int rMax, double& inputRate,
                        double dt, int clayLayer, ColumnWork& w, double& drainageFlow, double& totalInfiltration,
                        double& totalExfiltration) {
  const SoilTableEntry& soil = *cell.soil;
  const int L = w.LayerCount();
  const int G = GroundwaterLayer(cell, L);
  double* K = w.conductivity.data();
  for (int l = std::min(top, 0); l <= L; ++l) K[l] = w.ksat[l];

  // Frozen ground below the thaw depth conducts only the reduced k_sat.
  if (cell.permafrostThawDepth > kColumnNodata) {
    double depth = 0;
    for (int l = 1; l <= L; ++l) {
      depth += w.dz[l];
      if (depth > cell.permafrostThawDepth) K[l] = s.reducedKsat;
    }
    if (w.dz[1] > cell.permafrostThawDepth && std::fabs(inputRate) > s.reducedKsat) {
      inputRate = std::copysign(s.reducedKsat, inputRate);
    }
  }

  drainageFlow = 0;
  w.drainageShare = 0;
  totalInfiltration = totalExfiltration = 0;
  w.q[top] = -inputRate;
  if (s.groundwaterFlowModel) {
    RiverExchange(s, cell, dt, G, w, totalInfiltration, totalExfiltration);
    w.q[top] = -inputRate;
  }

  int last = ExtendActiveRange(std::max(rMax, G + 1), w);
  if (last >= L) last = L - 1;
  const double* Z = w.geodetic.data();
  const double* H = w.heads.data();
  const double soilRatio = MaxRatio(soil);
  const double snowRatio = w.snowType ? MaxRatio(*w.snowType) : soilRatio;
  const bool drainageHere =
      s.cellsize > 0 && cell.drainageOn && cell.drainageDistance > 0 && cell.drainageDistance != kColumnNodata;
  // The lower layer's relative conductivity at one interface is the upper layer's at the next
  // (the same layer and water content): looked up once.
  double kBelow = 0;
  bool haveBelow = false;
  for (int i = top + 1; i <= last; ++i) {
    const double thetaU = (w.theta0[i] + w.thetaBar[i]) / 2;
    const double thetaL = (w.theta0[i + 1] + w.thetaBar[i + 1]) / 2;
    const double eu = LiquidFactor(w, i), el = LiquidFactor(w, i + 1);
    const bool haveAbove = haveBelow;
    haveBelow = false;
    double Ki;
    if (i == clayLayer || i + 1 == clayLayer) {
      const double clayTheta = (w.theta0[clayLayer] + w.thetaBar[clayLayer]) / 2;
      Ki = s.clayKsat * Relative(soil, w, i, eu * clayTheta);
    } else if (i > cell.groundwaterLevel) {
      Ki = K[i];
    } else {
      // The snow-soil interface takes the larger of the two types' ratios.
      const double ratio = !IsSnowLayer(w, i) ? soilRatio : (i == 0 ? std::max(snowRatio, soilRatio) : snowRatio);
      double ku = haveAbove ? kBelow : Relative(soil, w, i, eu * thetaU);
      double kl = Relative(soil, w, i + 1, el * thetaL);
      kBelow = kl;
      haveBelow = true;
      if (ku > ratio * kl) {
        kl = ku / ratio;
      } else if (kl > ratio * ku) {
        ku = kl / ratio;
      }
      if (ku == 0) ku = kl;
      if (kl == 0) kl = ku;
      const double Ku = ku * K[i], Kl = kl * K[i + 1];
      if (i >= G - 1) {
        const double den = Kl * w.dz[i] + Ku * w.dz[i + 1];
        Ki = den > 0 ? Ku * Kl * (w.dz[i] + w.dz[i + 1]) / den : 0;
      } else {
        Ki = std::max(Ku, Kl);
      }
    }
    w.q[i] = DarcyFlux(Ki, H[i], H[i + 1], w.dz[i], w.dz[i + 1]);
    // The soil does not draw water up into the snow pack.
    if (i == 0 && IsSnowLayer(w, 0) && w.q[0] > 0) w.q[0] = 0;

    // Interflow (and drainage) of layer i: only above the water table and wetter than field
    // capacity, never more than the water above field capacity.
    w.lat[i] = 0;
    if (i >= G || Z[i] - H[i] >= 3.45) continue;
    // A layer that conducts no better than the one below it and has no pipes gives nothing.
    const bool drains = drainageHere && i == cell.drainageLevel;
    if (!(K[i] > K[i + 1]) && !drains) continue;
    const double drainable = std::max(0.0, w.thetaBar[i] - LayerFieldCapacity(soil, w, i)) * w.dz[i] / dt;
    const double kr = Relative(soil, w, i, eu * w.thetaBar[i]);
    double lat = 0;
    if (IsSnowLayer(w, i)) {
      if (K[i] > K[i + 1]) lat = kr * K[i] * w.dz[i] * w.snowDrainageDensity;
    } else if (K[i] > K[i + 1]) {
      lat = kr * K[i] * w.dz[i] * cell.drainageDensity * std::min(1.0, cell.tanBeta);
    }
    if (drains) {
      const double D = cell.drainageDistance;
      const double d = std::min(drainable, (2 * kr * K[i] * w.dz[i] / D) * s.cellsize / D);
      drainageFlow = d;
      lat += d;
      w.drainageShare = lat > 0 ? d / lat : 0;
    }
    w.lat[i] = std::min(lat, drainable);
  }

  for (int m = top + 1; m <= last; ++m) {
    if (m == 0) continue;
    w.q[m] = LimitFluxToSaturation(soil, m, dt, w);
  }
}

double LimitFluxToSaturation(const SoilTableEntry& soil, int m, double dt, ColumnWork& w) {
  const double* Z = w.geodetic.data();
  const double dzm = Z[m - 1] - Z[m], dzn = Z[m] - Z[m + 1];
  const double em = LiquidFactor(w, m), en = LiquidFactor(w, m + 1);
  const double qa = w.q[m - 1], qb = w.q[m + 1];
  // Plain pointers: the trials change lat[m] and read it back, nothing else.
  double* const lat = w.lat.data();
  const double theta0M = w.theta0[m], theta0N = w.theta0[m + 1];
  double thM = 0, thN = 0, hM = 0, hN = 0;
  const auto predict = [&](double f) {
    thM = (f - lat[m] - qa) * dt / dzm + theta0M;
    thN = (qb - lat[m + 1] - f) * dt / dzn + theta0N;
  };
  // The two layers' tables, found once for the bisection's many look-ups.
  const SoilTableEntry& typeM = w.EntryOf(soil, m);
  const SoilTableEntry& typeN = w.EntryOf(soil, m + 1);
  const int layerM = w.EntryLayer(soil, m), layerN = w.EntryLayer(soil, m + 1);
  ColumnWork::LayerTables* tablesM = w.TablesOf(soil, m);
  ColumnWork::LayerTables* tablesN = w.TablesOf(soil, m + 1);
  const auto suctionM = [&](double theta) { return SuctionIn(tablesM, typeM, layerM, theta); };
  const auto suctionN = [&](double theta) { return SuctionIn(tablesN, typeN, layerN, theta); };
  // The water content predicted for layer m + 1 at this interface is, with the flux accepted
  // here, the one the next interface predicts for its upper layer: looked up once.
  const auto heads = [&] {
    constexpr auto memo = &ColumnWork::LayerTables::limiterSuction;
    hM = (Z[m] + Z[m - 1]) / 2 - SuctionIn(tablesM, memo, typeM, layerM, em * thM);
    hN = (Z[m] + Z[m + 1]) / 2 - SuctionIn(tablesN, memo, typeN, layerN, en * thN);
  };
  const double before = w.heads[m], beforeBelow = w.heads[m + 1];
  const auto reversed = [&] {
    return (beforeBelow < before && hN > hM + 0.001) || (before < beforeBelow && hN < hM - 0.001);
  };

  double f = w.q[m];
  predict(f);
  if (thM > w.thetaS[m] && w.q[m] > 0) {
    const double r = std::fabs(dzm * (w.thetaS[m] - w.theta0[m]) / dt) / w.q[m];
    f = r < 1 ? r * w.q[m] : 0;
    predict(f);
  }
  // Heads that start level (below the water table, mostly) cannot be reversed.
  if (!(beforeBelow < before) && !(before < beforeBelow)) return f;
  heads();
  if (!reversed()) return f;

  // Bisection on the flux (and the layer's lateral outflow) until the heads keep their order.
  const double f0 = f, lat0 = lat[m];
  double factor = 0.5, direction = -1;

  // Often the heads stay reversed down to no flux at all, every trial finds them so and halves
  // towards it. Where that is certain beforehand, the trials' steps are taken at once
  // (HalvedByTheTrials: the same flux and outflow to the bit) without the look-ups.
  // Certain: each operation of `predict` rounds monotonically, so the water contents at the
  // bounds of flux and outflow bound those of every trial; the interpolated suction falls with
  // the water content, up to roundings far below SuctionRoundingBound; so the heads at the
  // bounds, moved by that much against the order, bound those of every trial.
  const auto reversedThroughout = [&] {
    if (!(dt > 0 && dzm > 0 && dzn > 0 && em >= 0 && en >= 0)) return false;
    const bool fallsM = tablesM ? tablesM->suctionFallsWithWater : typeM.SuctionFallsWithWater(layerM);
    const bool fallsN = tablesN ? tablesN->suctionFallsWithWater : typeN.SuctionFallsWithWater(layerN);
    if (!fallsM || !fallsN) return false;
    double fLow = 0, fHigh = 0, latLow = 0, latHigh = 0;
    HalvingRange(f0, fLow, fHigh);
    HalvingRange(lat0, latLow, latHigh);
    // The expressions of `predict` and `heads` at the bounds.
    const double thMLow = (fLow - latHigh - qa) * dt / dzm + w.theta0[m];
    const double thMHigh = (fHigh - latLow - qa) * dt / dzm + w.theta0[m];
    const double thNLow = (qb - w.lat[m + 1] - fHigh) * dt / dzn + w.theta0[m + 1];
    const double thNHigh = (qb - w.lat[m + 1] - fLow) * dt / dzn + w.theta0[m + 1];
    if (!std::isfinite(thMLow + thMHigh + thNLow + thNHigh)) return false;
    const double boundM = SuctionRoundingBound(typeM, layerM), boundN = SuctionRoundingBound(typeN, layerN);
    if (beforeBelow < before) {  // reversed while hN > hM + 0.001: the lowest hN, the highest hM
      const double hMHigh = (Z[m] + Z[m - 1]) / 2 - (suctionM(em * thMHigh) - boundM);
      const double hNLow = (Z[m] + Z[m + 1]) / 2 - (suctionN(en * thNLow) + boundN);
      return hNLow > hMHigh + 0.001;
    }
    // reversed while hN < hM - 0.001: the highest hN, the lowest hM
    const double hMLow = (Z[m] + Z[m - 1]) / 2 - (suctionM(em * thMLow) + boundM);
    const double hNHigh = (Z[m] + Z[m + 1]) / 2 - (suctionN(en * thNHigh) - boundN);
    return hNHigh < hMLow - 0.001;
  };
  if (reversedThroughout()) {
    lat[m] = HalvedByTheTrials(lat0);
    return HalvedByTheTrials(f0);
  }

  for (int trial = 0; trial < 51; ++trial) {
    f += factor * direction * f0;
    lat[m] += factor * direction * lat0;
    predict(f);
    heads();
    if (reversed()) {
      direction = -1;
    } else {
      if (std::fabs(hN - hM) <= 0.001) return f;
      direction = 1;
    }
    factor *= 0.5;
  }
  return f;
}

double UpdateSaturation(const ColumnCell& cell, int top, int iteration, int rMax, double dt, int& relaxation,
                        ColumnWork& w) {
  const int L = w.LayerCount();
  const int G = GroundwaterLayer(cell, L);
  const int last = std::min(ExtendActiveRange(std::max(rMax, G), w) + 2, L);
  double error = 0;
  for (int j = top + 1; j <= last; ++j) {
    const double old = w.theta[j];
    const double fresh =
        std::clamp(((w.q[j] - w.q[j - 1] - w.lat[j] - w.exf[j] + w.inf[j]) * dt) / w.dz[j] + w.theta0[j], 0.0, 1.0);
    w.theta[j] = fresh;
    if (iteration < 4) {
      w.thetaBar[j] = (old + fresh) / 2;
    } else {
      relaxation = iteration - 3;
      w.thetaBar[j] = (relaxation * w.thetaBar[j] + fresh) / (relaxation + 1);
    }
    error = std::max(error, std::fabs(old - fresh));
  }
  return error;
}

namespace {

struct FluxVectors {
  double* q;
  double* lat;
  double* inf;
  double* exf;
};

void CorrectLayers(const ColumnSettings& s, const ColumnCell& cell, int top, int maxPasses, int rMax, double dt,
                   ColumnWork& w, FluxVectors v, double& totalInfiltration, double& totalExfiltration) {
  const int L = w.LayerCount();
  const int G = GroundwaterLayer(cell, L);
  const int last = std::min(ExtendActiveRange(std::max(rMax, G + 3), w) + 2, L);
  const bool riverAbove = s.groundwaterFlowModel && s.surfaceWaterInteraction > 1;
  const bool riverBelow = s.groundwaterFlowModel && s.surfaceWaterInteraction >= 1;
  bool changed = true;
  for (int pass = 0; pass < maxPasses && changed; ++pass) {
    changed = false;
    for (int j = last; j >= top + 1; --j) {
      double t = v.q[j - 1], b = v.q[j];
      double& lat = v.lat[j];
      double& inf = v.inf[j];
      double& exf = v.exf[j];
      const double theta = ((b - t - lat - exf + inf) * dt) / w.dz[j] + w.theta0[j];
      w.thetaCorrected[j] = theta;
      // Takes up to `amount` from the river infiltration of the layer.
      const auto cutInfiltration = [&](double amount) {
        const double r = std::clamp(amount, 0.0, inf);
        inf -= r;
        totalInfiltration -= r;
        return r;
      };
      const auto cutExfiltration = [&](double amount) {
        const double r = std::clamp(amount, 0.0, exf);
        exf -= r;
        totalExfiltration -= r;
        return r;
      };
      if (theta > w.thetaS[j]) {
        const double E = (theta - w.thetaS[j]) * w.dz[j] / dt;
        if (t <= 0 && b > 0) {
          t += E;
          if (t > 0) {
            b -= t;
            t = 0;
            if (b < 0 && riverAbove && inf > 0) b += cutInfiltration(-b);
          }
        } else if (t <= 0 && b <= 0) {
          t += E;
          if (t > 0 && riverAbove && inf > 0) t -= cutInfiltration(t);
        } else if (t > 0 && b >= 0) {
          b -= E;
          if (b < 0 && riverAbove && inf > 0) b += cutInfiltration(-b);
        } else if (riverAbove && inf > 0) {
          cutInfiltration(E);
        }
        changed = true;
      } else if (theta < LeastWaterContent(w, j)) {
        const double target =
            IsSnowLayer(w, j) ? LeastWaterContent(w, j)
            : w.liquidShare   ? w.thetaR[j] + (w.theta0[j] - w.thetaR[j]) * w.seEffectiveness * (1 - w.liquidShare[j])
                              : w.thetaR[j];
        double D;
        if (w.theta0[j] > target) {
          D = (target - theta) * w.dz[j] / dt;
        } else if (w.theta0[j] <= theta) {
          D = -b;
        } else {
          D = (w.theta0[j] - theta) * w.dz[j] / dt;
        }
        if (t <= 0 && b <= 0) {
          b += D;
          if (b > 0) {
            if (lat > 0) {
              const double r = std::min(lat, b);
              lat -= r;
              b -= r;
            } else if (riverBelow && exf > 0) {
              b -= cutExfiltration(b);
            } else {
              b = 0;
            }
          }
        } else if (t > 0 && b <= 0) {
          t -= D;
          if (t < 0) {
            b -= t;
            t = 0;
            if (b > 0) {
              if (lat > 0) {
                const double r = std::min(lat, b);
                lat -= r;
                b -= r;
              } else if (riverBelow && exf > 0) {
                b -= cutExfiltration(b);
              }
            }
          }
        } else if (t > 0 && b > 0) {
          t -= D;
          if (t < 0) {
            if (lat > 0) {
              const double r = std::min(lat, -t);
              lat -= r;
              t += r;
            } else if (riverBelow && exf > 0) {
              t += cutExfiltration(-t);
            }
          }
        } else {
          if (lat > 0) {
            lat = std::max(0.0, lat - D);
          } else if (riverBelow && exf > 0) {
            cutExfiltration(D);
          }
        }
        changed = true;
      }
      if (lat < 0) lat = 0;
      v.q[j - 1] = t;
      v.q[j] = b;
    }
  }
}

}  // namespace

void UpdateThetaWithOverflow(const ColumnSettings& s, const ColumnCell& cell, int top, int maxPasses, int rMax,
                             double dt, ColumnWork& w, double& totalInfiltration, double& totalExfiltration) {
  CorrectLayers(s, cell, top, maxPasses, rMax, dt, w, {w.q.data(), w.lat.data(), w.inf.data(), w.exf.data()},
                totalInfiltration, totalExfiltration);
}

void CorrectLayerBalance(const ColumnSettings& s, const ColumnCell& cell, int top, int maxPasses, int rMax, double dt,
                         ColumnWork& w, double& totalInfiltration, double& totalExfiltration) {
  // Fixed local copies: only for columns of at most 199 layers (the solver uses the in-place
  // variant above that).
  constexpr int kMax = 201;
  const int L = w.LayerCount();
  if (L + 1 > kMax) {
    UpdateThetaWithOverflow(s, cell, top, maxPasses, rMax, dt, w, totalInfiltration, totalExfiltration);
    return;
  }
  std::array<double, kMax> q, lat, inf, exf;
  for (int l = 0; l <= L; ++l) {
    q[l] = w.q[l];
    lat[l] = w.lat[l];
    inf[l] = w.inf[l];
    exf[l] = w.exf[l];
  }
  CorrectLayers(s, cell, top, maxPasses, rMax, dt, w, {q.data(), lat.data(), inf.data(), exf.data()}, totalInfiltration,
                totalExfiltration);
  for (int l = 0; l <= L; ++l) {
    w.q[l] = q[l];
    w.lat[l] = lat[l];
    w.inf[l] = inf[l];
    w.exf[l] = exf[l];
  }
}

}  // namespace kalmo
