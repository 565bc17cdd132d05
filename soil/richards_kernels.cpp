#include "soil/richards_kernels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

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

// The water content a water step may take a layer down to: the residual water and the layer's
// ice (as far as the ice is immobile). A step that drained a snow layer's ice with its water
// melted it, tens of millimetres within the hour where a thin pack lies on frozen soil that
// draws water up; a frozen soil layer drained beyond its liquid water melts its ice and cools.
// With liquid shares: written without branches, so that the layer correction's first look at
// every layer stays a plain loop.
[[gnu::always_inline]] inline double LeastWaterContentWithIce(const ColumnWork& w, int j) {
  const double thetaR = w.thetaR[j], liquid = w.liquidShare[j];
  const bool snowLayer = IsSnowLayer(w, j);
  const double held = snowLayer ? w.theta0[j] - thetaR : std::max(0.0, w.theta0[j] - thetaR);
  const double share = snowLayer ? w.snowSeEffectiveness : w.seEffectiveness;
  // Thawed (the most of the layers, every iteration): the residual water alone.
  return liquid < 1 ? thetaR + held * share * (1 - liquid) : thetaR;
}

double LeastWaterContent(const ColumnWork& w, int j) {
  return w.liquidShare ? LeastWaterContentWithIce(w, j) : w.thetaR[j];
}

// The share of each layer's pore water that is liquid and moves. The work's values are read once
// per kernel call, so that the loops need not load them again after every store.
struct LiquidFactors {
  explicit LiquidFactors(const ColumnWork& w)
      : moving(w.movingShares),
        share(w.liquidShare),
        snow(w.snowType != nullptr),
        soilC(w.seEffectiveness),
        snowC(w.snowSeEffectiveness) {}
  double operator()(int j) const {
    if (moving) return moving[j];
    if (!share) return 1.0;
    const double c = snow && j <= 0 ? snowC : soilC;
    return 1 - c * (1 - share[j]);
  }
  const double* moving;  // the iteration's, when the kernel runs inside one
  const double* share;
  bool snow;
  double soilC, snowC;
};

// Look-ups go to the snow type for snow layers and to the soil type for soil layers. Where the
// work holds the column's tables (kTables: TablesBase is not null) they start from the layer's
// latest bracket where the table falls; else the types are asked themselves. A kernel picks
// one of the two once per call, so that its loops test no table pointers.
template <bool kTables>
struct Lookups;

template <>
struct Lookups<true> {
  Lookups(ColumnWork::LayerTables* base, const SoilTableEntry&, const ColumnWork&) : tables(base) {}
  ColumnWork::LayerTables* tables;

  const SoilTableEntry& Entry(int j) const { return *tables[j].entry; }
  int Layer(int j) const { return tables[j].layer; }
  bool SuctionFalls(int j) const { return tables[j].suctionFallsWithWater; }
  [[gnu::always_inline]] double Suction(int j, double theta) const {
    ColumnWork::LayerTables& t = tables[j];
    if (t.retentionFalls) return SoilTableEntry::SuctionNear(*t.retention, *t.heads, theta, t.retentionBracket);
    return t.entry->SuctionFromWaterContent(t.layer, theta);
  }
  // Suction through one of the layer's memos: the same result.
  [[gnu::always_inline]] double Suction(int j, ColumnWork::LookupMemo ColumnWork::LayerTables::*memo,
                                        double theta) const {
    ColumnWork::LookupMemo& m = tables[j].*memo;
    if (theta == m.theta) return m.value;
    m.theta = theta;
    m.value = Suction(j, theta);
    return m.value;
  }
  [[gnu::always_inline]] double Relative(int j, double theta) const {
    ColumnWork::LayerTables& t = tables[j];
    if (t.conductivityFalls) {
      return SoilTableEntry::RelativeNear(*t.conductivityTheta, *t.relative, theta, t.conductivityBracket);
    }
    return t.entry->RelativeConductivityFromWaterContent(t.layer, theta, theta);
  }
};

template <>
struct Lookups<false> {
  Lookups(ColumnWork::LayerTables*, const SoilTableEntry& soilIn, const ColumnWork& w) : soil(soilIn), work(w) {}
  const SoilTableEntry& soil;
  const ColumnWork& work;

  const SoilTableEntry& Entry(int j) const { return work.EntryOf(soil, j); }
  int Layer(int j) const { return work.EntryLayer(soil, j); }
  bool SuctionFalls(int j) const { return Entry(j).SuctionFallsWithWater(Layer(j)); }
  double Suction(int j, double theta) const { return Entry(j).SuctionFromWaterContent(Layer(j), theta); }
  double Suction(int j, ColumnWork::LookupMemo ColumnWork::LayerTables::*, double theta) const {
    return Suction(j, theta);
  }
  double Relative(int j, double theta) const {
    return Entry(j).RelativeConductivityFromWaterContent(Layer(j), theta, theta);
  }
};

[[gnu::always_inline]] inline double LayerFieldCapacity(const SoilTableEntry& soil, const ColumnWork& w, int j) {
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

WaterIterationFrame::WaterIterationFrame(ColumnWork& w, int top) : work(w) {
  w.movingShares = w.leastWaterContents = nullptr;
  if (!w.liquidShare) return;
  const LiquidFactors liquid(w);
  double* const moving = w.movingShareOfStep.data();
  double* const least = w.leastWaterOfStep.data();
  for (int j = top + 1; j <= w.LayerCount(); ++j) {
    moving[j] = liquid(j);
    least[j] = LeastWaterContentWithIce(w, j);
  }
  w.movingShares = moving;
  w.leastWaterContents = least;
}

WaterIterationFrame::~WaterIterationFrame() { work.movingShares = work.leastWaterContents = nullptr; }

double DarcyFlux(double k, double h1, double h2, double d1, double d2) { return k * (h1 - h2) / (-0.5 * (d1 + d2)); }

int ExtendActiveRange(int start, const ColumnWork& w) {
  const int L = w.LayerCount();
  const int s = std::min(start, L);
  // Down to the deepest layer that exchanges water with the river, also past a layer that does
  // not (one drained to field capacity, or the held rates of a table that has risen since): a
  // layer left out would book river water it never lost.
  const double* const inf = w.inf.data();
  const double* const exf = w.exf.data();
  for (int l = L; l > s; --l) {
    if (inf[l] > 0 || exf[l] > 0) return l;
  }
  return s;
}

namespace {

template <bool kTables>
void HydraulicHeads(const Lookups<kTables>& look, const ColumnCell& cell, int top, int iteration, int rMax,
                    double& meanSuction, ColumnWork& w) {
  const int L = w.LayerCount();
  const int G = GroundwaterLayer(cell, L);
  // Down to L, not L - 1: the flux into the deepest layer needs that layer's head too.
  const int last = std::min(ExtendActiveRange(std::max(rMax, G), w) + 2, L);
  const double* Z = w.geodetic.data();
  const double* thetaBar = w.thetaBar.data();
  const double* theta0 = w.theta0.data();
  double* psi0 = w.psi0.data();
  double* heads = w.heads.data();
  const LiquidFactors liquid(w);
  constexpr auto memo = &ColumnWork::LayerTables::headsSuction;
  const double zw = Z[0] + cell.groundwaterDistance;
  // The step's start suctions: those of the first iteration's layers in it, and a deeper layer's
  // in the iteration whose river exchange first brings it into the range.
  const int known = iteration == 0 ? top : w.psi0Through;
  for (int j = top + 1; j <= last; ++j) {
    const double e = liquid(j);
    const double x = e * thetaBar[j];
    double psi = 0;
    if (j > known) {
      // Mostly the iterate still holds the step's water content: one look-up for both.
      const double x0 = e * theta0[j];
      psi0[j] = look.Suction(j, memo, x0);
      psi = x == x0 ? psi0[j] : look.Suction(j, memo, x);
    } else {
      psi = look.Suction(j, memo, x);
    }
    const double mean = (psi + psi0[j]) / 2;
    meanSuction = mean;
    const double m = (Z[j - 1] + Z[j]) / 2;
    double H = m - mean;
    if (j == G) {
      if (!(Z[j - 1] < zw) && Z[j] <= zw) H = zw;
    } else if (j > G) {
      if (!(heads[G] <= m)) H = heads[G];
    }
    heads[j] = H;
  }
  w.psi0Through = std::max(known, last);
}

}  // namespace

void ComputeHydraulicHeads(const SoilTableEntry& soil, const ColumnCell& cell, int top, int iteration, int rMax,
                           double& meanSuction, ColumnWork& w) {
  if (ColumnWork::LayerTables* const tables = w.TablesBase(soil)) {
    HydraulicHeads(Lookups<true>(tables, soil, w), cell, top, iteration, rMax, meanSuction, w);
  } else {
    HydraulicHeads(Lookups<false>(nullptr, soil, w), cell, top, iteration, rMax, meanSuction, w);
  }
}

namespace {

// The limiter's bisection at interface m, whose flux f0 (already kept from overfilling layer m)
// reverses the order of the heads: apart from the hot path, which most interfaces leave early.
template <bool kTables>
[[gnu::noinline]] double BisectFlux(const Lookups<kTables>& look, const LiquidFactors& liquid, int m, double dt,
                                    ColumnWork& w, double f0) {
  const double* Z = w.geodetic.data();
  const double dzm = Z[m - 1] - Z[m], dzn = Z[m] - Z[m + 1];
  const double em = liquid(m), en = liquid(m + 1);
  const double* const q = w.q.data();
  const double* const theta0 = w.theta0.data();
  const double qa = q[m - 1], qb = q[m + 1];
  // Plain pointers: the trials change lat[m] and read it back, nothing else.
  double* const lat = w.lat.data();
  const double theta0M = theta0[m], theta0N = theta0[m + 1];
  double thM = 0, thN = 0, hM = 0, hN = 0;
  const auto predict = [&](double f) {
    thM = (f - lat[m] - qa) * dt / dzm + theta0M;
    thN = (qb - lat[m + 1] - f) * dt / dzn + theta0N;
  };
  const SoilTableEntry& typeM = look.Entry(m);
  const SoilTableEntry& typeN = look.Entry(m + 1);
  const int layerM = look.Layer(m);
  const int layerN = look.Layer(m + 1);
  const auto suctionM = [&](double theta) { return look.Suction(m, theta); };
  const auto suctionN = [&](double theta) { return look.Suction(m + 1, theta); };
  const auto heads = [&] {
    constexpr auto memo = &ColumnWork::LayerTables::limiterSuction;
    hM = (Z[m] + Z[m - 1]) / 2 - look.Suction(m, memo, em * thM);
    hN = (Z[m] + Z[m + 1]) / 2 - look.Suction(m + 1, memo, en * thN);
  };
  const double* const startHeads = w.heads.data();
  const double before = startHeads[m], beforeBelow = startHeads[m + 1];
  const auto reversed = [&] {
    return (beforeBelow < before && hN > hM + 0.001) || (before < beforeBelow && hN < hM - 0.001);
  };

  // Bisection on the flux (and the layer's lateral outflow) until the heads keep their order.
  double f = f0;
  const double lat0 = lat[m];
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
    if (!look.SuctionFalls(m) || !look.SuctionFalls(m + 1)) return false;
    double fLow = 0, fHigh = 0, latLow = 0, latHigh = 0;
    HalvingRange(f0, fLow, fHigh);
    HalvingRange(lat0, latLow, latHigh);
    // The expressions of `predict` and `heads` at the bounds.
    const double thMLow = (fLow - latHigh - qa) * dt / dzm + theta0M;
    const double thMHigh = (fHigh - latLow - qa) * dt / dzm + theta0M;
    const double thNLow = (qb - lat[m + 1] - fHigh) * dt / dzn + theta0N;
    const double thNHigh = (qb - lat[m + 1] - fLow) * dt / dzn + theta0N;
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

// LimitFluxToSaturation: the step's flux unless it overfills layer m from below or reverses the
// order of the heads (then BisectFlux).
template <bool kTables>
[[gnu::always_inline]] inline double LimitFlux(const Lookups<kTables>& look, const LiquidFactors& liquid, int m,
                                               double dt, ColumnWork& w) {
  const double* const Z = w.geodetic.data();
  const double dzm = Z[m - 1] - Z[m], dzn = Z[m] - Z[m + 1];
  const double* const q = w.q.data();
  const double* const theta0 = w.theta0.data();
  const double* const lat = w.lat.data();
  const double qa = q[m - 1], qb = q[m + 1];
  const double theta0M = theta0[m], theta0N = theta0[m + 1];
  double thM = 0, thN = 0;
  const auto predict = [&](double f) {
    thM = (f - lat[m] - qa) * dt / dzm + theta0M;
    thN = (qb - lat[m + 1] - f) * dt / dzn + theta0N;
  };
  const double qm = q[m];
  double f = qm;
  predict(f);
  const double thetaSM = w.thetaS[m];
  if (thM > thetaSM && qm > 0) {
    const double r = std::fabs(dzm * (thetaSM - theta0M) / dt) / qm;
    f = r < 1 ? r * qm : 0;
    predict(f);
  }
  const double* const startHeads = w.heads.data();
  const double before = startHeads[m], beforeBelow = startHeads[m + 1];
  // Heads that start level (below the water table, mostly) cannot be reversed.
  if (!(beforeBelow < before) && !(before < beforeBelow)) return f;
  // The water content predicted for layer m + 1 at this interface is, with the flux accepted
  // here, the one the next interface predicts for its upper layer: looked up once.
  constexpr auto memo = &ColumnWork::LayerTables::limiterSuction;
  const double hM = (Z[m] + Z[m - 1]) / 2 - look.Suction(m, memo, liquid(m) * thM);
  const double hN = (Z[m] + Z[m + 1]) / 2 - look.Suction(m + 1, memo, liquid(m + 1) * thN);
  if (!((beforeBelow < before && hN > hM + 0.001) || (before < beforeBelow && hN < hM - 0.001))) return f;
  return BisectFlux(look, liquid, m, dt, w, f);
}

}  // namespace

namespace {

template <bool kTables>
void WaterFluxes(const Lookups<kTables>& look, const ColumnSettings& s, const ColumnCell& cell, int top, int rMax,
                 double& inputRate, double dt, int clayLayer, ColumnWork& w, double& drainageFlow,
                 double& totalInfiltration, double& totalExfiltration) {
  const SoilTableEntry& soil = *cell.soil;
  const int L = w.LayerCount();
  const int G = GroundwaterLayer(cell, L);
  // Plain pointers in the loops: the compiler cannot keep a vector's storage in a register
  // across the look-ups' calls.
  const double* const ksat = w.ksat.data();
  const double* const dz = w.dz.data();
  // The layers' k_sat, unless frozen ground reduces it: then a copy with the reduced values.
  const double* K = ksat;
  if (cell.permafrostThawDepth > kColumnNodata) {
    double* const reduced = w.conductivity.data();
    for (int l = std::min(top, 0); l <= L; ++l) reduced[l] = ksat[l];
    K = reduced;
    // Frozen ground below the thaw depth conducts only the reduced k_sat.
    double depth = 0;
    for (int l = 1; l <= L; ++l) {
      depth += dz[l];
      if (depth > cell.permafrostThawDepth) reduced[l] = s.reducedKsat;
    }
    if (dz[1] > cell.permafrostThawDepth && std::fabs(inputRate) > s.reducedKsat) {
      inputRate = std::copysign(s.reducedKsat, inputRate);
    }
  }

  drainageFlow = 0;
  w.drainageShare = 0;
  totalInfiltration = totalExfiltration = 0;
  double* const q = w.q.data();
  double* const latOut = w.lat.data();
  q[top] = -inputRate;
  if (s.groundwaterFlowModel) {
    RiverExchange(s, cell, dt, G, w, totalInfiltration, totalExfiltration);
    q[top] = -inputRate;
  }

  int last = ExtendActiveRange(std::max(rMax, G + 1), w);
  if (last >= L) last = L - 1;
  const double* const Z = w.geodetic.data();
  const double* const H = w.heads.data();
  const double* const theta0 = w.theta0.data();
  const double* const thetaBar = w.thetaBar.data();
  const LiquidFactors liquid(w);
  const double soilRatio = MaxRatio(soil);
  const double snowRatio = w.snowType ? MaxRatio(*w.snowType) : soilRatio;
  const bool drainageHere =
      s.cellsize > 0 && cell.drainageOn && cell.drainageDistance > 0 && cell.drainageDistance != kColumnNodata;
  const bool snowLayers = w.snowType != nullptr;
  // The lower layer's relative conductivity at one interface is the upper layer's at the next
  // (the same layer and water content): looked up once.
  double kBelow = 0;
  bool haveBelow = false;
  for (int i = top + 1; i <= last; ++i) {
    const double thetaU = (theta0[i] + thetaBar[i]) / 2;
    const double thetaL = (theta0[i + 1] + thetaBar[i + 1]) / 2;
    const double eu = liquid(i), el = liquid(i + 1);
    const bool haveAbove = haveBelow;
    haveBelow = false;
    double Ki;
    if (i == clayLayer || i + 1 == clayLayer) {
      const double clayTheta = (theta0[clayLayer] + thetaBar[clayLayer]) / 2;
      Ki = s.clayKsat * look.Relative(i, eu * clayTheta);
    } else if (i > cell.groundwaterLevel) {
      Ki = K[i];
    } else {
      // The snow-soil interface takes the larger of the two types' ratios.
      const double ratio = !(snowLayers && i <= 0) ? soilRatio : (i == 0 ? std::max(snowRatio, soilRatio) : snowRatio);
      double ku = haveAbove ? kBelow : look.Relative(i, eu * thetaU);
      double kl = look.Relative(i + 1, el * thetaL);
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
        const double den = Kl * dz[i] + Ku * dz[i + 1];
        Ki = den > 0 ? Ku * Kl * (dz[i] + dz[i + 1]) / den : 0;
      } else {
        Ki = std::max(Ku, Kl);
      }
    }
    double qi = DarcyFlux(Ki, H[i], H[i + 1], dz[i], dz[i + 1]);
    // The soil does not draw water up into the snow pack.
    if (i == 0 && snowLayers && qi > 0) qi = 0;
    q[i] = qi;

    // Interflow (and drainage) of layer i: only above the water table and wetter than field
    // capacity, never more than the water above field capacity.
    latOut[i] = 0;
    if (i >= G || Z[i] - H[i] >= 3.45) continue;
    // A layer that conducts no better than the one below it and has no pipes gives nothing.
    const bool drains = drainageHere && i == cell.drainageLevel;
    if (!(K[i] > K[i + 1]) && !drains) continue;
    const double drainable = std::max(0.0, thetaBar[i] - LayerFieldCapacity(soil, w, i)) * dz[i] / dt;
    const double kr = look.Relative(i, eu * thetaBar[i]);
    double lat = 0;
    if (snowLayers && i <= 0) {
      if (K[i] > K[i + 1]) lat = kr * K[i] * dz[i] * w.snowDrainageDensity;
    } else if (K[i] > K[i + 1]) {
      lat = kr * K[i] * dz[i] * cell.drainageDensity * std::min(1.0, cell.tanBeta);
    }
    if (drains) {
      const double D = cell.drainageDistance;
      const double d = std::min(drainable, (2 * kr * K[i] * dz[i] / D) * s.cellsize / D);
      drainageFlow = d;
      lat += d;
      w.drainageShare = lat > 0 ? d / lat : 0;
    }
    latOut[i] = std::min(lat, drainable);
  }

  for (int m = top + 1; m <= last; ++m) {
    if (m == 0) continue;
    q[m] = LimitFlux(look, liquid, m, dt, w);
  }
}

}  // namespace

void ComputeWaterFluxes(const ColumnSettings& s, const ColumnCell& cell, int top, int rMax, double& inputRate,
                        double dt, int clayLayer, ColumnWork& w, double& drainageFlow, double& totalInfiltration,
                        double& totalExfiltration) {
  const SoilTableEntry& soil = *cell.soil;
  if (ColumnWork::LayerTables* const tables = w.TablesBase(soil)) {
    WaterFluxes(Lookups<true>(tables, soil, w), s, cell, top, rMax, inputRate, dt, clayLayer, w, drainageFlow,
                totalInfiltration, totalExfiltration);
  } else {
    WaterFluxes(Lookups<false>(nullptr, soil, w), s, cell, top, rMax, inputRate, dt, clayLayer, w, drainageFlow,
                totalInfiltration, totalExfiltration);
  }
}

double LimitFluxToSaturation(const SoilTableEntry& soil, int m, double dt, ColumnWork& w) {
  const LiquidFactors liquid(w);
  if (ColumnWork::LayerTables* const tables = w.TablesBase(soil)) {
    return LimitFlux(Lookups<true>(tables, soil, w), liquid, m, dt, w);
  }
  return LimitFlux(Lookups<false>(nullptr, soil, w), liquid, m, dt, w);
}

double UpdateSaturation(const ColumnCell& cell, int top, int iteration, int rMax, double dt, int& relaxation,
                        ColumnWork& w, int balancedThrough) {
  const int L = w.LayerCount();
  const int G = GroundwaterLayer(cell, L);
  const int last = std::min(ExtendActiveRange(std::max(rMax, G), w) + 2, L);
  const double* const q = w.q.data();
  const double* const lat = w.lat.data();
  const double* const exf = w.exf.data();
  const double* const inf = w.inf.data();
  const double* const dz = w.dz.data();
  const double* const theta0 = w.theta0.data();
  double* const theta = w.theta.data();
  double* const thetaBar = w.thetaBar.data();
  if (iteration >= 4 && top + 1 <= last) relaxation = iteration - 3;
  const int weight = relaxation;
  double error = 0;
  // The correction's look at the layers computed these water contents with the same expression.
  const double* const balanced = balancedThrough >= last ? w.thetaCorrected.data() : nullptr;
  for (int j = top + 1; j <= last; ++j) {
    const double old = theta[j];
    const double fresh = std::clamp(
        balanced ? balanced[j] : ((q[j] - q[j - 1] - lat[j] - exf[j] + inf[j]) * dt) / dz[j] + theta0[j], 0.0, 1.0);
    theta[j] = fresh;
    if (iteration < 4) {
      thetaBar[j] = (old + fresh) / 2;
    } else {
      thetaBar[j] = (weight * thetaBar[j] + fresh) / (weight + 1);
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

int CorrectLayers(const ColumnSettings& s, const ColumnCell& cell, int top, int maxPasses, int rMax, double dt,
                  ColumnWork& w, FluxVectors v, double& totalInfiltration, double& totalExfiltration) {
  const int L = w.LayerCount();
  const int G = GroundwaterLayer(cell, L);
  const int last = std::min(ExtendActiveRange(std::max(rMax, G + 3), w) + 2, L);
  const bool riverAbove = s.groundwaterFlowModel && s.surfaceWaterInteraction > 1;
  const bool riverBelow = s.groundwaterFlowModel && s.surfaceWaterInteraction >= 1;
  const double* const dz = w.dz.data();
  const double* const theta0 = w.theta0.data();
  const double* const thetaS = w.thetaS.data();
  const double* const thetaR = w.thetaR.data();
  double* const thetaCorrected = w.thetaCorrected.data();
  if (maxPasses < 1) return kNoLayerBalanced;
  // Nearly always no layer needs a correction: one plain look over the layers tells, without
  // the passes' branches. A layer found out of range (or with a negative lateral outflow) sends
  // the column through the passes from the start, whose first pass then computes the same
  // water contents for the layers below it.
  {
    const double* const q = v.q;
    const double* const lat = v.lat;
    const double* const inf = v.inf;
    const double* const exf = v.exf;
    bool outOfRange = false;
    // The least water contents: the residual ones without liquid shares, else the iteration's.
    if (const double* const least = !w.liquidShare ? thetaR : w.leastWaterContents) {
      for (int j = last; j >= top + 1; --j) {
        const double theta = ((q[j] - q[j - 1] - lat[j] - exf[j] + inf[j]) * dt) / dz[j] + theta0[j];
        thetaCorrected[j] = theta;
        outOfRange |= (theta > thetaS[j]) | (theta < least[j]) | (lat[j] < 0);
      }
    } else {
      for (int j = last; j >= top + 1; --j) {
        const double theta = ((q[j] - q[j - 1] - lat[j] - exf[j] + inf[j]) * dt) / dz[j] + theta0[j];
        thetaCorrected[j] = theta;
        outOfRange |= (theta > thetaS[j]) | (theta < LeastWaterContentWithIce(w, j)) | (lat[j] < 0);
      }
    }
    if (!outOfRange) return last;
  }
  // Another pass follows one that corrected a layer. A pass that moved no value at all has left
  // the fluxes as it found them: the next one would find the same layers and leave them the same,
  // and so would every pass after it, so it is the last. Compared bit for bit, zeros' signs too.
  const auto moved = [](double before, double after) {
    return std::bit_cast<std::uint64_t>(before) != std::bit_cast<std::uint64_t>(after);
  };
  bool changed = true;
  for (int pass = 0; pass < maxPasses && changed; ++pass) {
    bool corrections = false, moves = false;
    for (int j = last; j >= top + 1; --j) {
      double t = v.q[j - 1], b = v.q[j];
      double& lat = v.lat[j];
      double& inf = v.inf[j];
      double& exf = v.exf[j];
      const double latBefore = lat, infBefore = inf, exfBefore = exf;
      const double infTotalBefore = totalInfiltration, exfTotalBefore = totalExfiltration;
      bool corrected = false;
      const double theta = ((b - t - lat - exf + inf) * dt) / dz[j] + theta0[j];
      thetaCorrected[j] = theta;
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
      if (theta > thetaS[j]) {
        const double E = (theta - thetaS[j]) * dz[j] / dt;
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
        corrected = true;
      } else if (theta < LeastWaterContent(w, j)) {
        const double target =
            IsSnowLayer(w, j) ? LeastWaterContent(w, j)
            : w.liquidShare   ? thetaR[j] + (theta0[j] - thetaR[j]) * w.seEffectiveness * (1 - w.liquidShare[j])
                              : thetaR[j];
        double D;
        if (theta0[j] > target) {
          D = (target - theta) * dz[j] / dt;
        } else if (theta0[j] <= theta) {
          D = -b;
        } else {
          D = (theta0[j] - theta) * dz[j] / dt;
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
        corrected = true;
      }
      if (lat < 0) lat = 0;
      if (corrected) {
        corrections = true;
        moves = moves || moved(v.q[j - 1], t) || moved(v.q[j], b) || moved(latBefore, lat) || moved(infBefore, inf) ||
                moved(exfBefore, exf) || moved(infTotalBefore, totalInfiltration) ||
                moved(exfTotalBefore, totalExfiltration);
      } else {
        moves = moves || moved(latBefore, lat);
      }
      v.q[j - 1] = t;
      v.q[j] = b;
    }
    changed = corrections && moves;
  }
  return kNoLayerBalanced;
}

}  // namespace

int UpdateThetaWithOverflow(const ColumnSettings& s, const ColumnCell& cell, int top, int maxPasses, int rMax,
                            double dt, ColumnWork& w, double& totalInfiltration, double& totalExfiltration) {
  return CorrectLayers(s, cell, top, maxPasses, rMax, dt, w, {w.q.data(), w.lat.data(), w.inf.data(), w.exf.data()},
                       totalInfiltration, totalExfiltration);
}

int CorrectLayerBalance(const ColumnSettings& s, const ColumnCell& cell, int top, int maxPasses, int rMax, double dt,
                        ColumnWork& w, double& totalInfiltration, double& totalExfiltration) {
  // The correction once worked on copies of the fluxes and wrote them all back: the same values
  // as working on the work's own vectors, without the copying in every iteration.
  return UpdateThetaWithOverflow(s, cell, top, maxPasses, rMax, dt, w, totalInfiltration, totalExfiltration);
}

}  // namespace kalmo
