#pragma once
// The operating rule of a reservoir or lake: its release of one routing step, worked out in
// sub-steps of dTmin seconds, either from a release table (volume -> m3/s, blended over the
// year, restricted to week days and hours) or through a hydraulic connection, an open
// rectangular channel to another reservoir with Manning-Strickler flow in either direction.
// Abstractions from the reservoir take their water inside the same sub-steps.
// Works on plain inputs: the reservoir element supplies its state and receives the release.

#include <functional>
#include <istream>
#include <list>
#include <string>
#include <vector>

#include "routing/al_class.h"
#include "routing/operating_rule_table.h"
#include "routing/routing_arrays.h"

namespace kalmo {

class DiagnosticsLog;

// Code of a broken hydraulic connection (missing key, unknown target reservoir).
inline constexpr int kHydraulicConnectionCode = 29;

// The reservoir's state at the start of a step and what the rule needs besides.
struct ReservoirRuleInputs {
  double content = 0;    // water volume, m3
  double lakeLevel = 0;  // m a.s.l.
  double area = 0;       // m2
  double inflow = 0;     // Qin, m3/s
  double dt = 0;         // step, minutes
  RoutingDate date;
  bool lakeModelOn = false;
  // Release above the table: the level of a volume, and the overflow reference level; the
  // inflow passes when the level lies more than 0.5 m above the reference.
  std::function<double(double)> levelOfVolume;
  double overflowLevel = 0;
  double targetLevel = 0;  // hydraulic connection: the connected reservoir's level, m a.s.l.
};

class ReservoirOperatingRule {
 public:
  static constexpr double kOverflowMargin = 0.5;

  // Manning-Strickler flow in an open rectangular channel of width b at depth h and slope S:
  // k * a * r^(2/3) * sqrt(S), a = b * h, r = a / (b + 2h).
  static double ChannelFlow(double k, double width, double h, double S);

  // [abstraction_rule_reservoir_<lakeCode>]: a release table, or (row count below 1) a
  // HydraulicConnection block. FATAL 34 without the section or with neither; 29 when the block
  // lacks one of its five keys.
  void ReadSection(std::istream& controlFile, int lakeCode, DiagnosticsLog& log);
  // The same with the file already positioned behind the section's header line.
  void ReadFoundSection(std::istream& controlFile, int lakeCode, DiagnosticsLog& log);
  static std::string SectionName(int lakeCode) {
    return "[abstraction_rule_reservoir_" + std::to_string(lakeCode) + "]";
  }
  // FATAL 29 when the connection's target is not a reservoir of the network.
  void RequireTarget(bool targetKnown, int lakeCode, DiagnosticsLog& log) const;

  // Release (m3/s, the mean of the sub-steps) for one step; negative only through a hydraulic
  // connection (water from the target). Sets `transfer` of every element of `abstractions` in
  // mode intern_with_rule_from_reservoir.
  double Apply(const ReservoirRuleInputs& in, const std::vector<AL_class*>& abstractions, const QueueArray* queues);

  OperatingRuleTable table;
  std::list<double> volumeHistory;  // volumes at the start of the latest steps, oldest first
  double dTmin = 60;                // s
  double useRunningAvg = 0;         // hours
  bool hasHydraulicConnection = false;
  int targetReservoir = 0;
  double channelWidth = 0, channelBottom = 0, channelLength = 0, roughnessCoeff = 0;

 private:
  double ApplyTable(const ReservoirRuleInputs& in, const std::vector<AL_class*>& abstractions, const QueueArray* queues,
                    int N, std::vector<double>& totals);
  double ApplyConnection(const ReservoirRuleInputs& in, const std::vector<AL_class*>& abstractions,
                         const QueueArray* queues, int N, std::vector<double>& totals) const;
  double ExchangeFlow(double L, double targetLevel) const;
  void ReadConnection(std::istream& controlFile, std::string text, int lakeCode, DiagnosticsLog& log);
};

}  // namespace kalmo
