/*
 * Steps the phenology state of the visited grid cells forward by one day, writing into the run's
 * grids through the pointers of a PhenologyCell. UpdateDynamicPhenology checks the table entries
 * and the layer count, then walks the cells in parallel and passes them to AdvancePhenologyCell,
 * which picks one rule by method and start-rule flag. The rules carry sums, thresholds and fix
 * points from call to call, so the days must come once each and in order. Within a rule, forcing
 * is added before the reset days are tested, so a reset also discards that day's forcing.
 */
#include "tables/dynamic_phenology.h"

#include <cmath>

namespace kalmo {

namespace {

// Consecutive days of a seven-day mean below the threshold that end the growth period.
constexpr double kColdDaysForLeafFall = 5;

// First interval of the cell's fix points that the day has not passed: 1 when the day is not
// after the first fix point or that one is not reached; else the first later fix point at or
// after the day or not yet reached; n when there is none.
int OpenFixPoint(const double* f, int n, int day) {
  // With fix points 90, 120 and -1, day 100 gives 2 because 120 still lies ahead, and day 130
  // gives 3 because -1 marks a point not yet reached.
  if (!(day > f[1]) || !(f[1] > 0)) return 1;
  for (int p = 2; p <= n; ++p) {
    if (f[p] >= day || !(f[p] > 0)) return p;
  }
  return n;
}

// The start of vegetation becomes the cell's own fix point, and the one after it counts from it.
void PlaceStart(const LanduseTableEntry& e, double* f, int day) {
  const int n = e.FixPointCount;
  const int p = OpenFixPoint(f, n, day);
  f[p] = day;
  // Here the table value serves as a distance in days: a start on day 95 with 30 in the next place
  // puts the next fix point on day 125.
  if (p < n) f[p + 1] = day + e.JulDays[static_cast<std::size_t>(p) + 1];
}

void ResetFixPoints(const LanduseTableEntry& e, double* f) {
  for (int t = 1; t <= e.FixPointCount; ++t) f[t] = e.JulDays[static_cast<std::size_t>(t)];
}

// Start by forcing (method 3).
void RuleDP1(const LanduseTableEntry& e, int d, double T, double weight, const PhenologyCell& s) {
  double& S = *s.forcingSum;
  double& P = *s.start;
  // A negative start means "still waiting", so once P holds a day the sum stands still until the
  // reset day makes it negative again.
  if (P < 0 && d >= e.DP1_t1_dorm) {
    S += ForcingUnit(T, e.DP1_T_Bf) * weight;
    if (S > e.FStar) {
      P = d;
      if (e.method == 6 && s.fixPoints != nullptr) PlaceStart(e, s.fixPoints, d);
    }
  }
  if (d == e.JDReset_TStart) {
    S = 0;
    P = -1;
    if (s.leafFallStart != nullptr) *s.leafFallStart = 0;
    if (s.fixPoints != nullptr) ResetFixPoints(e, s.fixPoints);
  }
}

// Chilling and forcing (method 4).
void RuleDP2(const LanduseTableEntry& e, int d, double T, double weight, const PhenologyCell& s) {
  double& S = *s.forcingSum;
  double& P = *s.start;
  double& chill = *s.chillingSum;
  const int t0 = e.DP2_t0_dorm, t1 = e.DP2_t1_dorm;
  // Forcing is compared with the threshold stored on day t1 - 1, which is why this test can come
  // before the chilling steps below.
  if (P < 0 && d >= t1) {
    S += ForcingUnit(T, e.DP2_T_Bf) * weight;
    if (S > *s.forcingThreshold) P = d;
  }
  // The chilling period runs across the year end, hence the "or": with t0 = 305 and t1 = 32 it
  // covers days 305 to the year end and days 1 to 31.
  if (d >= t0 || d < t1) chill += ChillingUnit(T, e.DP2_T_Bc, e.DP2_Offset_1, e.DP2_Offset_2);
  if (d == e.JDReset_TStart) {
    S = 0;
    P = -1;
  }
  if (d == t0 - 1) chill = 0;
  // This must follow the chilling sum above, so that the last chilling day, t1 - 1, still counts
  // towards the threshold that forcing meets from t1 on.
  if (d == t1 - 1) *s.forcingThreshold = e.DP2_Par_a * std::exp(e.DP2_Par_b * chill);
}

// Fix points released by forcing sums (method 5).
void RuleDP3(const LanduseTableEntry& e, int d, double T, double weight, const PhenologyCell& s) {
  double* f = s.fixPoints;
  if (f == nullptr) return;
  double& S = *s.forcingSum;
  const int n = e.FixPointCount;
  const int m = OpenFixPoint(f, n, d);
  const auto mi = static_cast<std::size_t>(m);
  // At the latest on its nominal day a fix point is released.
  if (m <= n && d >= e.JulDays[mi] && e.ForcingThreshold[mi] > 0) {
    // Takes the nominal day, not d. With nominal day 120 and threshold 200, a sum of 180 on day
    // 120 gives 120, while a sum of 203 on day 110 gives 110 through the branch below.
    f[m] = e.JulDays[mi];
    f[0] = e.ForcingThreshold[mi];
  }
  S += (T > e.DP1_T_Bf ? T - e.DP1_T_Bf : 0.0) * weight;
  // Only a point still at -1 is released here, so one just set to its nominal day above keeps that
  // day.
  if (f[m] < 0 && S >= e.ForcingThreshold[mi]) {
    f[m] = d;
    f[0] = e.ForcingThreshold[mi];
  }
  if (d == 1) {
    S = 0;
    f[0] = 0;
    for (int t = 1; t <= n; ++t) {
      const auto ti = static_cast<std::size_t>(t);
      // Points without a forcing threshold (negative) or due by day 1 take their nominal day at
      // once; the others wait at -1 for their release.
      f[t] = e.ForcingThreshold[ti] < 0 || e.JulDays[ti] <= 1 ? e.JulDays[ti] : -1.0;
    }
  }
}

// Chilling days, forcing and end of the growth period (method 6).
void RuleDP4(const LanduseTableEntry& e, int d, double T, double sevenDayMean, double weight, const PhenologyCell& s) {
  double& S = *s.forcingSum;
  double& P = *s.start;
  double& chill = *s.chillingSum;
  double* f = s.fixPoints;
  const int n = e.FixPointCount;
  const int t0 = e.DP4_t0_dorm, t1 = e.DP4_t1_dorm;
  if (P < 0 && d >= t1) {
    S += (T >= e.DP4_T1 ? T - e.DP4_T1 : 0.0) * weight;
    if (S > *s.forcingThreshold) {
      P = d;
      if (f != nullptr) PlaceStart(e, f, d);
    }
  }
  // Counts days, not degrees. Chilling goes on past t1 while the start is still open, so a late
  // cold spell keeps changing the threshold.
  if ((d >= t0 || P < 0) && T <= e.DP4_T0) chill += 1;
  if (d == e.JDReset_TStart) {
    S = 0;
    P = -1;
    if (s.leafFallStart != nullptr) *s.leafFallStart = 0;
    if (f != nullptr) ResetFixPoints(e, f);
  }
  if (d == t0 - 1) chill = 0;
  // Renewed daily until the start is found, for use on the next day. The logarithm needs at least
  // one chilling day; without one the constant part alone is the threshold.
  if (d >= t1 - 1 && P < 0) *s.forcingThreshold = chill > 0 ? e.DP4_Par_a + e.DP4_Par_b * std::log(chill) : e.DP4_Par_a;

  if (s.leafFallStart == nullptr || s.coldDays == nullptr) return;
  // The end of the growth period is sought only after a start has been found, and only until a
  // leaf-fall day is stored; the reset day clears both.
  if (!(d >= e.DP4_t_xs1 && !(*s.leafFallStart > 0) && P > 0)) return;
  double& cold = *s.coldDays;
  // One day at or above the threshold sets the count back to 0, so five cold days must follow each
  // other without a gap.
  cold = sevenDayMean < e.DP4_T_xylstop ? cold + 1 : 0;
  const int sp = e.DP4_SPSLF;
  // For an index outside 0 .. n the limit of -1 is already passed on any day, so leaf fall begins
  // on the first day that gets this far.
  const double latest = sp >= 0 && sp <= n ? e.JulDays[static_cast<std::size_t>(sp)] : -1;
  if (!(cold >= kColdDaysForLeafFall || d >= latest)) return;
  if (sp >= 1 && sp <= n && f != nullptr) {
    // Moves the next point by the same shift, and needs the old f[sp], so it must precede the
    // assignment below. With f[sp] = 280, f[sp + 1] = 300 and d = 270, the next point becomes 290.
    if (sp < n) f[sp + 1] += d - f[sp];
    f[sp] = d;
    for (int t = 1; t < sp; ++t) {
      // Earlier points that lie after the leaf fall, were never reached or break the ascending
      // order are pulled to the day before it.
      if (f[t] > d || f[t] < 0 || f[t] < f[t - 1]) f[t] = d - 1;
    }
  }
  *s.leafFallStart = d;
}

bool UsesFixPoints(int method) { return method >= 3 && method <= 6; }

}  // namespace

double ForcingUnit(double temperature, double baseTemperature) {
  if (!(temperature > baseTemperature)) return 0.0;
  // The curve does not start at 0: just above the base temperature it yields about 0.91, and 18.4
  // degrees above it half the maximum, 14.2.
  return 28.4 / (1.0 + std::exp(-0.185 * (temperature - baseTemperature - 18.4)));
}

double ChillingUnit(double T, double optimum, double lower, double upper) {
  // With T strictly inside the limits, neither divisor below can be 0: the rising branch has
  // optimum >= T > lower, the falling one optimum < T < upper.
  if (!(T > lower) || !(T < upper)) return 0.0;
  return T <= optimum ? (T - lower) / (optimum - lower) : (T - upper) / (optimum - upper);
}

double DrynessStress(double theta, double hReduDry) {
  // A threshold at or above the saturation point leaves no range to scale the stress over.
  if (!(theta >= hReduDry) || !(hReduDry < 150.0)) return 0.0;
  // With hReduDry = 50, a theta of 100 gives 0.5 and a theta of 200 gives 1.5.
  return (theta - hReduDry) / (150.0 - hReduDry);
}

int ModelDayOfYear(const modelobject& owner, int day, int month) { return DayOfYear(owner.currentYear, month, day); }

void AdvancePhenologyCell(const LanduseTableEntry& e, int day, double temperature, double sevenDayMean, double stress,
                          const PhenologyCell& cell) {
  // Dryness speeds up forcing: factor 0.5 and stress 0.5 weight the day's units by 1.25. A factor
  // of 0 or less switches this off.
  const double weight = e.StressFactorDynPhen > 0 ? 1.0 + e.StressFactorDynPhen * stress : 1.0;
  // While the flag is set, methods 4 and 6 run on forcing alone and sum no chilling.
  const bool startRule = e.method == 3 || ((e.method == 4 || e.method == 6) && e.UseDP1StartRule);
  if (startRule) {
    RuleDP1(e, day, temperature, weight, cell);
  } else if (e.method == 4) {
    RuleDP2(e, day, temperature, weight, cell);
  } else if (e.method == 5) {
    RuleDP3(e, day, temperature, weight, cell);
  } else if (e.method == 6) {
    RuleDP4(e, day, temperature, sevenDayMean, weight, cell);
  }
}

void UpdateDynamicPhenology(modelobject& owner, std::vector<LanduseTableEntry>& table,
                            std::span<const GridMatrix> landuseLayers, const LanduseParameterGrids& grids,
                            GridMatrix meanTheta, int d) {
  if (!grids.dynamicPhenology || !grids.Generated()) return;
  DiagnosticsLog& log = *owner.log;
  const int L = grids.layerCount;
  const bool perCell = !grids.multipleStartTimes.empty();
  for (std::size_t i = 1; i < table.size(); ++i) {
    LanduseTableEntry& e = table[i];
    // Changed before the parallel loop starts, so the threads only read the table.
    if ((e.method == 4 && e.DP2_t0_dorm == d) || (e.method == 6 && e.DP4_t0_dorm == d)) e.UseDP1StartRule = false;
    if (!UsesFixPoints(e.method)) continue;
    // The cell loop reads the fix-point arrays without further checks.
    const int n = e.FixPointCount;
    // One more than the count because the points are numbered from 1; a negative count is caught
    // before the unsigned cast could make it huge.
    const auto needed = static_cast<std::size_t>(n < 0 ? 0 : n) + 1;
    if (n < 1 || e.JulDays.size() < needed || (e.method == 5 && e.ForcingThreshold.size() < needed) ||
        (perCell && n > grids.maxFixPointCount)) {
      Fatal(log, 151, "land use code ", e.code, " has no complete set of ", n,
            " Julian-day fix points for its dynamic phenology");
    }
  }
  if (static_cast<int>(landuseLayers.size()) <= L) {
    Fatal(log, 33, "landuse", L, " not found in memory,\nThese data are needed for the dynamic phenology");
  }

  const ProcessCells cells(owner);
  const double nodata = cells.nodata;
  const auto entries = static_cast<long long>(table.size());
  // An exception must not leave an OpenMP parallel region, so the threads only raise this flag and
  // the error is raised after the loop.
  int badIndex = 0;
#pragma omp parallel for schedule(runtime) reduction(| : badIndex)
  for (int r = cells.firstRow; r <= cells.lastRow; ++r) {
    int c0 = 1, c1 = 0;
    cells.Columns(r, c0, c1);
    for (int c = c0; c <= c1; ++c) {
      if (!cells.Visited(r, c)) continue;
      const double T = grids.temperatureAverage[r][c];
      const double sevenDayMean = grids.temperatureMovingAverage[r][c];
      for (int k = 1; k <= L; ++k) {
        const auto j = static_cast<std::size_t>(k);
        const double index = std::trunc(landuseLayers[j][r][c]);
        if (!(index > nodata)) continue;
        if (!(index >= 1) || index >= static_cast<double>(entries)) {
          badIndex = 1;
          continue;
        }
        const LanduseTableEntry& e = table[static_cast<std::size_t>(index)];
        if (e.method < 3 || e.method > 6) continue;
        const double stress = meanTheta != nullptr ? DrynessStress(meanTheta[r][c], e.HReduDry) : 0.0;
        // The layers of a cell share the leaf-fall start and the cold-day count. Work is split by
        // rows, so one thread handles all layers of a cell and no lock is needed.
        const PhenologyCell cell{&grids.forcingSum.grids[j][r][c],
                                 &grids.phenologyStart.grids[j][r][c],
                                 &grids.chillingSum.grids[j][r][c],
                                 &grids.forcingThreshold.grids[j][r][c],
                                 perCell ? grids.multipleStartTimes[j][r][c] : nullptr,
                                 grids.leafFallStart != nullptr ? &grids.leafFallStart[r][c] : nullptr,
                                 grids.temperatureHistory != nullptr ? &grids.temperatureHistory[r][c][0] : nullptr};
        AdvancePhenologyCell(e, d, T, sevenDayMean, stress, cell);
      }
    }
  }
  if (badIndex == 0) return;
  // Name the first bad cell.
  for (int r = cells.firstRow; r <= cells.lastRow; ++r) {
    int c0 = 1, c1 = 0;
    cells.Columns(r, c0, c1);
    for (int c = c0; c <= c1; ++c) {
      if (!cells.Visited(r, c)) continue;
      for (int k = 1; k <= L; ++k) {
        const double value = landuseLayers[static_cast<std::size_t>(k)][r][c];
        if (std::trunc(value) > nodata) LanduseEntryOf(log, table, value, k, r, c);
      }
    }
  }
}

}  // namespace kalmo
