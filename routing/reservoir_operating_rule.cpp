/*
 * Works out what a reservoir releases in one routing step, after reading its rule from the control
 * file. ReadFoundSection chooses between a release table and a hydraulic connection, and Apply
 * follows that choice through hasHydraulicConnection, so the rule must be filled before Apply is
 * called. Both ways cut the step into N sub-steps of dTmin seconds, carry the volume from one to
 * the next, average the release and add up in totals what the abstractions take, which Apply turns
 * into their transfer. The table way also keeps volumeHistory between calls, so the steps must
 * come in time order.
 */
#include "routing/reservoir_operating_rule.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>

#include "framework/diagnostics_log.h"

namespace kalmo {

namespace {

bool GetLine(std::istream& in, std::string& line) {
  if (!std::getline(in, line)) return false;
  // Files with Windows line ends leave a carriage return that std::getline does not remove.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

// The number between the first "=" after `key` and the next ";" or line end; false without key.
bool KeyValue(const std::string& text, const char* key, double& value) {
  const std::size_t k = text.find(key);
  if (k == std::string::npos) return false;
  const std::size_t eq = text.find('=', k);
  if (eq == std::string::npos) return false;
  const std::size_t end = text.find_first_of(";\n", eq + 1);
  // From "ChannelWidth = 5.5; ..." this cuts out " 5.5"; strtod skips the leading blank.
  const std::string number = text.substr(eq + 1, end == std::string::npos ? std::string::npos : end - eq - 1);
  value = std::strtod(number.c_str(), nullptr);  // not a number: 0
  return true;
}

}  // namespace

// With k = 30, width 4, h = 2 and S = 0.0001: a = 8, r = 8 / 8 = 1, so the flow is 30 * 8 * 1 *
// 0.01 = 2.4 m3/s. S must not be negative because of the root; ExchangeFlow handles the direction
// by the sign of the result.
double ReservoirOperatingRule::ChannelFlow(double k, double width, double h, double S) {
  const double a = width * h;
  const double r = a / (width + 2 * h);
  return k * a * std::pow(r, 2.0 / 3.0) * std::sqrt(S);
}

void ReservoirOperatingRule::ReadSection(std::istream& controlFile, int lakeCode, DiagnosticsLog& log) {
  OperatingRuleTable::FindSection(controlFile, SectionName(lakeCode), log);
  ReadFoundSection(controlFile, lakeCode, log);
}

void ReservoirOperatingRule::ReadFoundSection(std::istream& controlFile, int lakeCode, DiagnosticsLog& log) {
  const std::string section = SectionName(lakeCode);
  std::string head;
  // A missing head line is treated as an empty one, so it ends in the error below instead of in a
  // table.
  if (!GetLine(controlFile, head)) head.clear();
  int n = 0;
  if (OperatingRuleTable::HeadCount(head, n) && n >= 1) {
    table.Read(controlFile, head, section, log);
    return;
  }
  std::string line;
  if (!GetLine(controlFile, line) || line.find("HydraulicConnection") == std::string::npos) {
    // Resets the end-of-file state, which would otherwise make later reads from the shared stream
    // fail.
    controlFile.clear();
    Fatal(log, kRuleSectionCode, "section ", section,
          ": a row count below 1 must be followed by a HydraulicConnection block:\n", head);
  }
  ReadConnection(controlFile, line, lakeCode, log);
}

void ReservoirOperatingRule::ReadConnection(std::istream& controlFile, std::string text, int lakeCode,
                                            DiagnosticsLog& log) {
  hasHydraulicConnection = true;
  // Gathers the block up to its closing brace or the end of the file. The lines are joined with
  // line breaks because KeyValue ends a number there when no semicolon follows.
  std::string line;
  while (text.find('}') == std::string::npos && GetLine(controlFile, line)) text += "\n" + line;
  controlFile.clear();
  double target = 0;
  // Each key is searched from the start of the block, so their order is free; the first one
  // missing ends the chain.
  const bool complete = KeyValue(text, "TargetReservoir", target) && KeyValue(text, "ChannelWidth", channelWidth) &&
                        KeyValue(text, "ChannelBottom", channelBottom) &&
                        KeyValue(text, "ChannelLength", channelLength) &&
                        KeyValue(text, "RoughnessCoeff", roughnessCoeff);
  if (!complete)
    Fatal(log, kHydraulicConnectionCode, "reading HydraulicConnection parameters for SP ", lakeCode,
          ": some values could not be read\n", text);
  targetReservoir = static_cast<int>(target);
  // A channel without length or width has no slope or section to carry water.
  if (!(channelLength > 0) || !(channelWidth > 0))
    Fatal(log, kHydraulicConnectionCode, "reading HydraulicConnection parameters for SP ", lakeCode,
          ": ChannelWidth and ChannelLength must be above 0\n", text);
}

void ReservoirOperatingRule::RequireTarget(bool targetKnown, int lakeCode, DiagnosticsLog& log) const {
  if (!hasHydraulicConnection || targetKnown) return;
  Fatal(log, kHydraulicConnectionCode, "section [abstraction_rule_reservoir_", lakeCode,
        "]: the HydraulicConnection leads to reservoir ", targetReservoir, ", which is no reservoir of the network");
}

double ReservoirOperatingRule::Apply(const ReservoirRuleInputs& in, const std::vector<AL_class*>& abstractions,
                                     const QueueArray* queues) {
  const double stepSeconds = in.dt * 60;
  // Rounded down: a step of 60 minutes with dTmin = 60 gives 60 sub-steps. A dTmin of 0 or one
  // longer than the step gives none, and the release is then 0.
  const int N = dTmin > 0 ? static_cast<int>(stepSeconds / dTmin) : 0;
  std::vector<double> totals(abstractions.size(), 0.0);
  double release = 0;
  if (hasHydraulicConnection) {
    if (N > 0) release = ApplyConnection(in, abstractions, queues, N, totals);
  } else {
    release = ApplyTable(in, abstractions, queues, N, totals);
  }
  // Also runs without sub-steps, so that transfer becomes 0 and does not keep the value of an
  // earlier step. The totals are m3, hence the division by the seconds of the step.
  for (std::size_t a = 0; a < abstractions.size(); ++a)
    if (abstractions[a] && abstractions[a]->mode == AL_class::kInternWithRuleFromReservoir)
      abstractions[a]->transfer = stepSeconds > 0 ? totals[a] / stepSeconds : 0.0;
  return release;
}

double ReservoirOperatingRule::ApplyTable(const ReservoirRuleInputs& in, const std::vector<AL_class*>& abstractions,
                                          const QueueArray* queues, int N, std::vector<double>& totals) {
  const OperatingRuleTable::DayBlend b = table.Blend(in.date.year, in.date.month, in.date.day);
  // Stored before the return for N <= 0, so the running average has no gaps.
  volumeHistory.push_back(in.content);
  // The averaging hours as a number of steps: 24 hours with steps of 60 minutes keep 24 volumes.
  // At least one stays, so the mean below has a divisor.
  const auto window = static_cast<std::size_t>(std::max(1, static_cast<int>(useRunningAvg * 60 / in.dt)));
  while (volumeHistory.size() > window) volumeHistory.pop_front();
  const double Vavg =
      std::accumulate(volumeHistory.begin(), volumeHistory.end(), 0.0) / static_cast<double>(volumeHistory.size());
  if (N <= 0) return 0;
  // A spin-up step has month 0 and no week day, so the month is tested first. Such a step gets no
  // release from the table, but the release above the table still applies.
  const bool active =
      in.date.month >= 1 &&
      table.Active(b.column, OperatingRuleTable::WeekDay(in.date.year, in.date.month, in.date.day, in.date.hour),
                   in.date.hour, true);
  const bool averaged = useRunningAvg > 1;
  const int n = table.pointCount;
  const auto ni = static_cast<std::size_t>(n);
  const double top = table.indexPoints[ni];
  // The cap comes from the date's column alone and is not blended like the release.
  const double cap = table.targetCap[static_cast<std::size_t>(b.column)];
  double V = in.content;
  double result = 0;
  for (int s = 1; s <= N; ++s) {
    const double V1 = V + in.inflow * dTmin;
    const double u = averaged ? Vavg : V1;
    double R = 0;
    // The index column of a flow-indexed table holds amounts, so a volume cannot be compared with
    // its last entry. Otherwise, with a last row of 5 m3/s at 1000 m3 and a slope of 0.01, a
    // volume of 1100 m3 gives 5 + 0.01 * 100 = 6 m3/s.
    if (!table.flowIndexed && V1 > top) {
      // Above the table the last row is extended with the slope of the last segment, on any day.
      R = table.BlendAt(table.dayTables, n, b) + table.BlendAt(table.slopeTables, n - 1, b) * (V1 - top);
      if (!in.lakeModelOn) {
        // Without a lake the last row is the reservoir's capacity: a full reservoir spills its
        // inflow, but never lets out less than its rule there, so that it does not stay full,
        // passing a small inflow, where the rule draws it down.
        R = std::max(R, in.inflow);
      } else if (in.inflow > R && in.levelOfVolume && in.levelOfVolume(V1) > in.overflowLevel + kOverflowMargin) {
        R = in.inflow;
      }
    } else if (active) {
      R = table.Lookup(u, b);
    }
    // Comes after the spill rules, so it limits them too; a cap of 0 or less means no limit.
    if (cap > 0) R = std::min(cap, R);
    V = V1 - R * dTmin;
    // With V = -120 m3 and dTmin = 60 s, the release drops by 2 m3/s to what was there.
    if (V < 0) R += V / dTmin;  // empties the reservoir; V stays negative for the next sub-steps
    // A deficit carried over from earlier sub-steps can push R below 0, but a table never takes
    // water in.
    R = std::max(R, 0.0);
    result += R / N;
    for (std::size_t a = 0; a < abstractions.size(); ++a) {
      AL_class* e = abstractions[a];
      if (!e || e->mode != AL_class::kInternWithRuleFromReservoir) continue;
      const double u2 = averaged ? Vavg : V;
      double A = e->TimedRuleAbstraction(queues, in.date, u2) * dTmin;
      V -= A;
      if (V < 0.9 * u2) A -= 0.9 * u2 - V;
      totals[a] = std::max(totals[a], 0.0) + A;
    }
  }
  return result;
}

// Positive flow leaves this reservoir, negative flow comes from the target. The depth is that of
// the higher side: L = 12, targetLevel = 11, B = 10 and len = 1000 give depth 2 and slope 0.001.
// Equal levels, or two levels at or below the bottom, give 0.
double ReservoirOperatingRule::ExchangeFlow(double L, double targetLevel) const {
  const double B = channelBottom;
  const double k = roughnessCoeff, w = channelWidth, len = channelLength;
  if (L > B && targetLevel > B) {
    const double S = (L - targetLevel) / len;
    if (S > 0) return ChannelFlow(k, w, L - B, S);
    if (S < 0) return -ChannelFlow(k, w, targetLevel - B, -S);
    return 0;
  }
  // With one side at or below the channel bottom, the slope runs from the other water level down
  // to the bottom, so how far the dry side lies below it does not matter.
  if (L > B) return ChannelFlow(k, w, L - B, (L - B) / len);
  if (targetLevel > B) return -ChannelFlow(k, w, targetLevel - B, (targetLevel - B) / len);
  return 0;
}

double ReservoirOperatingRule::ApplyConnection(const ReservoirRuleInputs& in,
                                               const std::vector<AL_class*>& abstractions, const QueueArray* queues,
                                               int N, std::vector<double>& totals) const {
  const double B = channelBottom;
  double V = in.content;
  double L = in.lakeLevel;
  double result = 0;
  for (int s = 1; s <= N; ++s) {
    double V1 = V + in.inflow * dTmin;
    // The level follows the inflow and exchange through the area; without an area it keeps its
    // starting value. The target's level stays fixed for the whole step.
    if (in.area > 0) L += in.inflow * dTmin / in.area;
    double Q = ExchangeFlow(L, in.targetLevel);
    if (in.area > 0) L -= Q * dTmin / in.area;
    // The channel cannot drain a lake below its bottom. If L falls 0.06 m below B with an area of
    // 1000 m2 and dTmin = 60 s, Q is cut by 1 m3/s and L put back to B. A lake that began the step
    // at or below B is left alone.
    if (L < B && in.lakeLevel > B) {
      Q -= (B - L) * in.area / dTmin;
      L = B;
    }
    V1 -= Q * dTmin;
    // Takes back the part of the outflow that the volume could not supply.
    if (V1 < 0) Q += V1 / dTmin;
    result += Q / N;
    for (std::size_t a = 0; a < abstractions.size(); ++a) {
      AL_class* e = abstractions[a];
      if (!e || e->mode != AL_class::kInternWithRuleFromReservoir) continue;
      double A = e->TimedRuleAbstraction(queues, in.date, V1) * dTmin;
      V1 -= A;
      if (V1 < 0) A += V1;
      totals[a] = std::max(totals[a], 0.0) + A;
    }
    V = V1;
  }
  return result;
}

}  // namespace kalmo
