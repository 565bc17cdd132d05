// Channel values, water-level/discharge tables, their look-up, the area check and the reports.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "framework/atomic_output_file.h"
#include "framework/diagnostics_log.h"
#include "framework/text_helpers.h"
#include "routing/routingclass.h"

namespace kalmo {

namespace {

// Turns each channel's geometry into a table over logarithmically spaced specific discharges and
// answers look-ups in it for delay and flood share. SetChannelParameters stores the values and
// calls BuildTable, which solves depth and velocity per point with IterateVelocity and splits the
// channel into sub-channels. BuildTable ends by replacing the storage constants in kMain and
// kFlood by recession factors, so it must not run again before SetChannelParameters has set the
// hours anew. CheckArea reconciles the areas of control file and zone grid, and the reports print
// the finished tables.
constexpr double kVelocityTolerance = 0.005;
constexpr int kMaxEvaluations = 50;
// More sub-channels than this cannot come from a usable table.
constexpr double kMaxSubchannels = 1.0e6;

double OrDefault(double value, double fallback) { return value > 0 ? value : fallback; }

// Storage constant in hours back from its recession factor.
double StorageConstant(double factor) {
  if (factor <= 0) return -9999.0;
  if (factor == 1) return 0.0;
  return -1.0 / std::log(factor);
}

// Table column `a` at a position between its points.
template <typename T>
double Between(const std::vector<T>& a, double position) {
  const auto i = static_cast<std::size_t>(position);
  if (i + 1 >= a.size()) return static_cast<double>(a[i]);
  const double f = position - static_cast<double>(i);
  // Position 2.25 gives 0.75 * a[2] + 0.25 * a[3]. A whole position returns its entry alone, so an
  // infinite neighbour cannot turn the result into NaN through 0 * infinity.
  return f == 0 ? static_cast<double>(a[i]) : (1 - f) * a[i] + f * a[i + 1];
}

}  // namespace

// Fixed-point iteration for a rectangular section: the velocity gives area, depth and hydraulic
// radius, and these a new velocity k * s * R^(2/3), with s the square root of the slope. v is also
// the start value and must be above 0, since 0 yields velocity 0 again. With Q = 1, B = 1, k * s =
// 1 and start 1, the first pass gives h = 1, R = 1/3 and v = 0.48.
void routingclass::IterateVelocity(double k, double s, double tolerance, int maxCount, double Q, double B, double& h,
                                   double& R, double& v) {
  double v0 = v;
  for (int count = 1;; ++count) {
    const double A = v0 > 0 ? Q / v0 : 0.0;
    h = A / B;
    const double P = 2 * h + B;
    if (P > 0) {
      R = A / P;
      v = R > 0 ? k * s * std::pow(R, 0.66667) : 0.0;
    } else {
      R = 0;
      v = 0;
    }
    // Reaching maxCount returns the last values without a signal. h and R belong to the velocity
    // v0 this pass began with.
    if (count >= maxCount || std::fabs(v0 - v) <= tolerance) return;
    v0 = v;
  }
}

void routingclass::SetChannelParameters(int j, int code, const std::vector<int>* memberList, int nsub,
                                        int startFromObserved, const ChannelValues& values, double qMinIn,
                                        double qMaxIn, double intervalsIn, bool divideByRelativeArea) {
  if (j < 1 || j > ChannelCount()) Fatal(*log, 17, "routing ", routingCode, ": channel ", j, " does not exist");
  // A table needs a positive range of discharges and at least one interval.
  if (!(qMinIn > 0) || !(qMaxIn > qMinIn) || !(intervalsIn >= 1) || nsub < 1)
    Fatal(*log, 17, "routing: the water-level/discharge tables need min. specific discharge > 0, max. > min., ",
          "at least 1 interval and 1 sub-interval (given ", qMinIn, ", ", qMaxIn, ", ", intervalsIn, ", ", nsub, ")");
  const auto c = static_cast<std::size_t>(j);
  channelCodes[c] = code;
  // Element 0 of a member list is its count; the codes follow from 1. Channels that are no
  // tributary sum get an empty list.
  memberLists[c] = IsSumtrib(j) && memberList ? *memberList : std::vector<int>{};
  // A value that is not above 0 (a missing one too) gets its default; the user is told which.
  static constexpr const char* kKeys[10] = {"kh", "kv", "Bm", "Bv", "Tm", "Mm", "Mv", "I", "L", "AE"};
  // These serve the warning only. The assignments below repeat the same numbers, the slope's 0.001
  // as its root 0.0316, so a changed default must be changed in both places.
  static constexpr double kDefaults[10] = {0.01, 0.01, 0.1, 0.1, 0.1, 1.0, 1.0, 0.001, 1.0, 1e-6};
  for (std::size_t k = 0; k < values.size(); ++k)
    if (!(values[k] > 0) && log)
      LogEntry(*log, "WARNING: ", "routing description of TG ", routingCode, ", channel ", j, " (code ", code, "): ",
               kKeys[k], " = ", values[k], " is not above 0; the default ", kDefaults[k], " is taken");
  kMain[c] = OrDefault(values[0], 0.01);
  kFlood[c] = OrDefault(values[1], 0.01);
  widthMain[c] = OrDefault(values[2], 0.1);
  widthFlood[c] = OrDefault(values[3], 0.1);
  depthMain[c] = OrDefault(values[4], 0.1);
  manningMain[c] = OrDefault(values[5], 1.0);
  manningFlood[c] = OrDefault(values[6], 1.0);
  sqrtSlope[c] = values[7] > 0 ? std::sqrt(values[7]) : 0.0316;
  reachLength[c] = OrDefault(values[8], 1.0);
  channelArea[c] = OrDefault(values[9], 1e-6);
  qMin[c] = qMinIn;
  qMax[c] = qMaxIn;
  intervals[c] = intervalsIn;
  subIntervals = nsub;
  observedSubstitution = startFromObserved;
  // Allocated with the first channel and not resized later, so nsub must be the same for the
  // following channels.
  if (routingSum.empty()) {
    const auto components = static_cast<std::size_t>(tracerCount) + 1;
    routingSum.assign(components, std::vector<double>(static_cast<std::size_t>(nsub) + 1, 0.0));
    channelInflow.assign(components, std::vector<double>(static_cast<std::size_t>(nsub) + 1, 0.0));
  }
  BuildTable(j, divideByRelativeArea);
}

void routingclass::BuildTable(int j, bool divideByRelativeArea) {
  const auto c = static_cast<std::size_t>(j);
  WqTable& w = wqtab[c];
  const int points = static_cast<int>(intervals[c]) + 1;
  const auto size = static_cast<std::size_t>(points) + 1;
  for (auto* a : {&w.qspec, &w.qmm, &w.Q, &w.v, &w.vm, &w.vf, &w.t, &w.rm, &w.rf, &w.dm, &w.df, &w.floodShare})
    a->assign(size, 0.0);
  w.delta.assign(size, 0);

  // Equal steps in the logarithm: 1 to 100 in 2 intervals gives ln(100) / 2 = 2.303 and the points
  // 1, 10 and 100.
  logStep[c] = std::log(qMax[c] / qMin[c]) / intervals[c];
  double vM = 1.0;
  // From the largest discharge down, so that each point starts its iteration with the velocity its
  // larger neighbour left in vM.
  for (int p = points; p >= 1; --p) {
    const auto i = static_cast<std::size_t>(p);
    w.qspec[i] = std::exp(std::log(qMax[c]) - (intervals[c] + 1 - p) * logStep[c]);
    // 1 l/s/km2 is 0.0036 mm per hour, so 10 l/s/km2 with a step of 60 minutes is 0.036 mm per
    // step.
    w.qmm[i] = w.qspec[i] * 0.0036 * timeStep / 60;
    double Q = w.qspec[i] / 1000 * channelArea[c];
    if (divideByRelativeArea) Q /= relativeAreaFactor;
    w.Q[i] = Q;
    double QM = Q, QF = 0, hF = 0, vF = 0, RF = 0, hM = 0, RM = 0;
    IterateVelocity(manningMain[c], sqrtSlope[c], kVelocityTolerance, kMaxEvaluations, QM, widthMain[c], hM, RM, vM);
    if (hM > depthMain[c]) {
      // The main channel overflows: move water between the parts until their levels agree.
      vF = vM;
      for (int round = 0; round < kMaxEvaluations; ++round) {
        const double hOld = hM, QOld = QM;
        // L is the mean of both water levels above the main bed. With hM = 3, depth 2 and hF = 0,
        // L is 2.5: the main channel stands 0.5 too high and gives water to the flood plain.
        const double L = (hF + hM + depthMain[c]) * 0.5;
        hM = L;
        hF = L - depthMain[c];
        if (L < hOld) {
          // The smaller estimate is moved, which damps the exchange: with widths 10 and 20 and
          // velocities of 1, a difference of 0.5 moves min(5, 10) = 5. QM + QF stays the same in
          // both branches.
          const double dQ = std::min((hOld - L) * widthMain[c] * vM, (hOld - L) * widthFlood[c] * vF);
          QM = QOld - dQ;
          QF += dQ;
        } else {
          const double dQ = std::min((L - hOld) * widthMain[c] * vM, (L - hOld) * widthFlood[c] * vF);
          QM = QOld + dQ;
          QF -= dQ;
        }
        IterateVelocity(manningMain[c], sqrtSlope[c], kVelocityTolerance, kMaxEvaluations, QM, widthMain[c], hM, RM,
                        vM);
        IterateVelocity(manningFlood[c], sqrtSlope[c], kVelocityTolerance, kMaxEvaluations, QF, widthFlood[c], hF, RF,
                        vF);
        if (std::fabs(hM - hF - depthMain[c]) <= 0.01) break;
      }
    }
    const double total = QM + QF;
    // Weighted by discharge: QM = 6 at 1 m/s and QF = 2 at 0.5 m/s give 0.875 m/s, with a flood
    // share of 0.25.
    w.v[i] = total != 0 ? QM / total * vM + QF / total * vF : vM;
    w.vm[i] = vM;
    w.vf[i] = vF;
    w.rm[i] = RM;
    w.rf[i] = RF;
    w.dm[i] = hM;
    w.df[i] = hF;
    w.floodShare[i] = total != 0 ? QF / total : 0.0;
    w.t[i] = reachLength[c] / w.v[i] / 3600;
  }

  // Sub-channels: the slowest and the fastest travel time through one differ by at most a step.
  const double T = timeStep / 60;
  const double slow = w.t[1], fast = w.t[static_cast<std::size_t>(points)];
  double n = 1;
  if (!std::isfinite(slow) || !std::isfinite(fast) || (slow - fast) / T > kMaxSubchannels)
    Fatal(*log, 17, "routing ", routingCode, ": channel ", j, " has no usable travel times (", slow, " h to ", fast,
          " h); check its channel values");
  if (slow > T + fast) {
    // Splitting into n shortens both times. For 10 h and 2 h with a 1 h step n starts at 8, where
    // 1.25 <= 0.25 + 1 holds; 7 would fail with 1.43 > 1.29. The two loops move n where the
    // estimate misses the smallest such count.
    n = std::max(2.0, std::ceil((slow - fast) / T));
    while (slow / n > fast / n + T) ++n;
    while (n > 2 && slow / (n - 1) <= fast / (n - 1) + T) --n;
  }
  w.subchannels = n;
  const auto sub = static_cast<std::size_t>(n);
  w.Qaus.assign(sub + 1, std::vector<double>(static_cast<std::size_t>(subIntervals) + 1, 0.0));
  w.qvzuq.assign(sub + 2, 0.0);
  w.queuePos.assign(sub + 2, 0);
  w.arrival.assign(sub + 2, 0.0);

  // From here on these hold recession factors: 2 h becomes exp(-0.5) = 0.607. The report turns
  // them back with StorageConstant.
  kMain[c] = std::exp(-1 / kMain[c]);
  kFlood[c] = std::exp(-1 / kFlood[c]);

  int largest = 0;
  for (int p = 1; p <= points; ++p) {
    const auto i = static_cast<std::size_t>(p);
    // Travel time per sub-channel in whole sub-intervals, cut down: 1.4 h with n = 1, a 60-minute
    // step and 4 sub-intervals gives 5.6, stored as 5.
    w.delta[i] = static_cast<int>(w.t[i] / n / timeStep * 60 * subIntervals);
    largest = std::max(largest, w.delta[i]);
  }
  // Each sub-channel needs room for the longest delay and one step's window: (4 + 5) * 2 = 18 for
  // two of them.
  w.storageElements = static_cast<int>((subIntervals + largest) * n);
}

int routingclass::GetTableIndex(int j, double x) const {
  const auto c = static_cast<std::size_t>(j);
  // Turns mm per step back into l/s/km2, the reverse of qmm in BuildTable: 0.036 mm at 60 minutes
  // is 10. The lower bound keeps the logarithm defined for x of 0 or less.
  const double q = std::max(16666.668 / timeStep * x, 1e-7);
  const double last = std::floor(intervals[c] + 1);
  double i = 1;
  // Picks the point below q: with points 1, 10 and 100 and q = 20, ceil(1.30) = 2 is the point of
  // 10.
  if (logStep[c] > 0) i = std::max(1.0, std::ceil(std::log(q / qMin[c]) / logStep[c]));
  return static_cast<int>(std::min(i, last));
}

double routingclass::TablePosition(int j, double x) const {
  const auto c = static_cast<std::size_t>(j);
  const double q = std::max(16666.668 / timeStep * x, 1e-7);
  const double last = std::floor(intervals[c] + 1);
  if (!(logStep[c] > 0)) return 1.0;
  // Here q = 20 in the same table lies at 2.30, between points 2 and 3; discharges outside the
  // table stick to its ends.
  return std::clamp(1.0 + std::log(q / qMin[c]) / logStep[c], 1.0, last);
}

double routingclass::ChannelDelay(int j, double x) const {
  const WqTable& w = wqtab[static_cast<std::size_t>(j)];
  // ChannelWaterM3 walks the queue in stretches of delta[1] + subIntervals per sub-channel, so a
  // delay above delta[1] would reach into the next stretch.
  return std::clamp(Between(w.delta, TablePosition(j, x)), 0.0, static_cast<double>(w.delta[1]));
}

double routingclass::ChannelFloodShare(int j, double x) const {
  return Between(wqtab[static_cast<std::size_t>(j)].floodShare, TablePosition(j, x));
}

int routingclass::GetMaxStorageElements(int m) const {
  for (int j = 1; j <= ChannelCount(); ++j) m = std::max(m, wqtab[static_cast<std::size_t>(j)].storageElements);
  return m;
}

void routingclass::CheckArea() {
  if (!abfrel) return;
  auto fraction = [&](int code) {
    const int index = SubbasinIndex(code);
    return index > 0 && index < static_cast<int>(abfrel->areaFraction.size())
               ? abfrel->areaFraction[static_cast<std::size_t>(index)]
               : 0.0;
  };
  double sum = 0;
  for (int i = 0; i <= olCount; ++i) {
    const int code = channelCodes[static_cast<std::size_t>(i)];
    // A channel with the routing's own code adds nothing; only entry 0 may count that code.
    const double f = i > 0 && code == routingCode ? 0.0 : fraction(code);
    relativeAreas[static_cast<std::size_t>(i)] = f;
    sum += f;
  }
  for (int j = olCount + 1; j <= olCount + sumtribCount; ++j) {
    double f = fraction(channelCodes[static_cast<std::size_t>(j)]);
    const auto& members = memberLists[static_cast<std::size_t>(j)];
    for (std::size_t m = 1; !members.empty() && m <= static_cast<std::size_t>(members[0]); ++m)
      f += fraction(members[m]);
    relativeAreas[static_cast<std::size_t>(j)] = f;
    sum += f;
  }
  // Afterwards the shares add up to relativeAreaFactor: fractions 0.1 and 0.3 with a factor of 1
  // become 0.25 and 0.75. A sum of 0 is not divided by.
  if (sum > 0)
    for (int i = 0; i <= olCount + sumtribCount; ++i)
      relativeAreas[static_cast<std::size_t>(i)] =
          relativeAreas[static_cast<std::size_t>(i)] / sum * relativeAreaFactor;
  const int own = SubbasinIndex(routingCode);
  if (own > 0 && own < static_cast<int>(abfrel->areaFraction.size())) {
    // The own entry now holds the whole area routed to this outlet. A routing that has this one as
    // a channel reads that value through fraction, so upstream routings must be checked first.
    abfrel->areaFraction[static_cast<std::size_t>(own)] = sum;
    abfrel->relativeAreaFactor[static_cast<std::size_t>(own)] = relativeAreaFactor;
  }
  if (abfrel->areaFraction[0] > 0 && log) {
    // A channel's own catchment area is reported, not replaced: its tables are built from the
    // value as given.
    for (int i = 1; i <= olCount; ++i) {
      const int code = channelCodes[static_cast<std::size_t>(i)];
      if (code == routingCode) continue;
      const double A = abfrel->areaFraction[0] * fraction(code);
      const double AE = channelArea[static_cast<std::size_t>(i)];
      if (A > 0 && std::fabs(AE - A) > 0.001)
        LogEntry(*log, "INFO: ", "Basin ", routingCode, ", channel of subbasin ", code, ": area in contr.file: ", AE,
                 " <-> zone-grid ", A);
    }
  }
  if (abfrel->areaFraction[0] > 0) {
    const double A = abfrel->areaFraction[0] * sum;
    if (std::fabs(totalArea - A) > 0.001 && log)
      LogEntry(*log, "INFO: ", "Basin ", routingCode, ": area in contr.file: ", totalArea, " <-> zone-grid ", A,
               " (adjusted to the latter)");
    // Also a smaller difference: the own runoff, in mm over the sub-basin, must keep its volume.
    if (totalArea != A) {
      // Needs the old totalArea, so it runs before the assignment.
      RescaleAbstractions(totalArea, A);
      totalArea = A;
    }
  }
}

std::string routingclass::TableReport(int j) const {
  const auto c = static_cast<std::size_t>(j);
  const WqTable& w = wqtab[c];
  std::string text;
  if (IsInflow(j)) {
    text += FormatText("waterlevel-discharge-table for the channel of inflow %d to the outlet of subbasin %d\n",
                       channelCodes[c], routingCode);
  } else if (IsSumtrib(j) && !memberLists[c].empty() && memberLists[c][0] > 0) {
    const auto& members = memberLists[c];
    const int count = members[0];
    text += FormatText("waterlevel-discharge-table for the channel of subbasins %d", channelCodes[c]);
    for (int m = 1; m < count; ++m) text += FormatText(", %d", members[static_cast<std::size_t>(m)]);
    text += FormatText(" and %d to the outlet of subbasin %d\n", members[static_cast<std::size_t>(count)], routingCode);
  } else {
    text += FormatText("waterlevel-discharge-table for the channel of subbasin %d to the outlet of subbasin %d\n",
                       channelCodes[c], routingCode);
  }
  text += "input parameters from the control file:\n" + std::string(42, '-') + "\n";
  text += FormatText("storage constant mean channel [h] : %7.2f\n", StorageConstant(kMain[c]));
  text += FormatText("storage constant flood plain [h]  : %7.2f\n", StorageConstant(kFlood[c]));
  text += FormatText("width of the mean channel [m]     : %7.2f\n", widthMain[c]);
  text += FormatText("width of flood plains  [m]        : %7.2f\n", widthFlood[c]);
  text += FormatText("depth of mean channel  [m]        : %7.2f\n", depthMain[c]);
  text += FormatText("Manning-coef. mean chan[m^(1/3)/s]: %7.2f\n", manningMain[c]);
  text += FormatText("Manning-ceof. flood pl.[m^(1/3)/s]: %7.2f\n", manningFlood[c]);
  text += FormatText("slope angle            [1/1]      : %7.4f\n", sqrtSlope[c] * sqrtSlope[c]);
  text += FormatText("channel length         [m]        : %7.1f\n", reachLength[c]);
  text += FormatText("catchment area         [km^2]     : %7.2f\n", channelArea[c]);
  text += FormatText("min. spec. discharge   [l/s/km^2] : %7.1f\n", qMin[c]);
  text += FormatText("max. spec. discharge   [l/s/km^2] : %7.1f\n", qMax[c]);
  text += FormatText("intervals for w-q-table[-]        : %7.0f\n", intervals[c] + 1);
  text += FormatText("sub-intervals (time)   [-]        : %7d  \n", subIntervals);
  text += FormatText("number of sub-channels            : %7.0f\n", w.subchannels);
  text += FormatText("total number of storage elements  : %7d  \n", w.storageElements + subIntervals);
  const std::string rule(79, '-');
  text += rule + "\n";
  text += "  #    q      q       Q     dm    df     v      vm     vf     t   delta   Qm/Q \n";
  text += "     [mm]  l/s/km2 [m^3/s]  [m]   [m]   [m/s]  [m/s]  [m/s]  [h]  [Int]   [1/1]\n";
  text += rule + "\n";
  const int points = static_cast<int>(intervals[c]) + 1;
  for (int p = 1; p <= points; ++p) {
    const auto i = static_cast<std::size_t>(p);
    // The last column is headed Qm/Q: the main channel's share of the discharge.
    text += FormatText("%3d  %5.3f %6.1f %7.2f  %5.2f %5.2f %5.2f  %5.2f  %5.2f  %5.2f  %3d   %5.3f\n", p, w.qmm[i],
                       w.qspec[i], w.Q[i], w.dm[i], w.df[i], w.v[i], w.vm[i], w.vf[i], w.t[i], w.delta[i],
                       1.0 - w.floodShare[i]);
  }
  return text;
}

void routingclass::WriteTableReports() {
  for (int j = 1; j <= ChannelCount(); ++j) {
    const int code = channelCodes[static_cast<std::size_t>(j)];
    const std::string name = reportDirectory + (IsInflow(j) ? FormatText("wq_tabZL.%.3d", code)
                                                            : FormatText("wq_table.%.3d", SubbasinIndex(code)));
    const std::string text = TableReport(j);
    AtomicOutputFile file;
    // Open, full write and commit are tried in this order and the first failure skips the rest;
    // the loop then goes on with the next channel.
    if (!file.Open(name, false) || std::fwrite(text.data(), 1, text.size(), file.Stream()) != text.size() ||
        !file.Commit()) {
      if (log) LogEntry(*log, "FATAL: ", "error opening file ", name, " (check user rights or disk space)");
    }
  }
}

}  // namespace kalmo
