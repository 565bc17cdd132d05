// Operating rules of abstractions: a discharge-indexed rule for the rule modes taking river
// water, and a volume-indexed, timed rule for abstractions from the reservoir.
#include <algorithm>
#include <string>

#include "framework/diagnostics_log.h"
#include "routing/al_class.h"

namespace kalmo {

// Mode and `number` must be set before the call: number 3 looks for
// "[abstraction_rule_abstraction_3]". The line behind that header goes to the rule separately, and
// the rule reads on from there.
void AL_class::ReadRuleSection(std::istream& controlFile) {
  if (!IsRuleMode()) return;
  const std::string section = "[abstraction_rule_abstraction_" + std::to_string(number) + "]";
  FindRuleSection(controlFile, section);
  std::string head;
  if (!std::getline(controlFile, head)) head.clear();
  if (!head.empty() && head.back() == '\r') head.pop_back();
  rule.Read(controlFile, head, section, *log);
}

void AL_class::FindRuleSection(std::istream& controlFile, const std::string& section) const {
  OperatingRuleTable::FindSection(controlFile, section, *log);
}

// With a cap of 10 and Qup = 7, an R of 5 is cut to 3 and an R of 2 stays. With Qup = 12 the cap
// is already exceeded and the result is 0, not -2.
double AL_class::CapToTarget(double R, double Qup, int i) const {
  const double cap = rule.targetCap[static_cast<std::size_t>(i)];
  return R + Qup > cap ? std::max(0.0, cap - Qup) : R;
}

double AL_class::RuleAbstraction(const FlowArray& discharge, RoutingDate date, double Q) {
  stepDate = date;
  const OperatingRuleTable::DayBlend b = rule.Blend(date.year, date.month, date.day);
  const int n = rule.pointCount;
  double R = 0;
  // Above the last index point such a rule keeps the last value of the day's column, and the
  // blend's weighting is not applied.
  if (!rule.flowIndexed && Q > rule.indexPoints[static_cast<std::size_t>(n)])
    R = rule.dayTables[static_cast<std::size_t>(b.column)][static_cast<std::size_t>(n)];
  else
    R = rule.Lookup(Q, b);
  if (targetIndex >= 1 && upstreamIndex >= 1) {
    // The cap is compared in m3/s, so the upstream depth is converted with the target's area, not
    // with this element's. For example, 1 mm over 7.2 km2 in a 60-minute step is 2 m3/s.
    const double Qup = DepthToDischarge(discharge[0][static_cast<std::size_t>(upstreamIndex)], targetArea, timeStep);
    R = CapToTarget(R, Qup, b.column);
  }
  return DischargeToDepth(R, Area(), timeStep);
}

double AL_class::TimedRuleAbstraction(const QueueArray* queues, RoutingDate date, double u) {
  stepDate = date;
  if (date.month < 1) return 0;
  const OperatingRuleTable::DayBlend b = rule.Blend(date.year, date.month, date.day);
  const int weekDay = OperatingRuleTable::WeekDay(date.year, date.month, date.day, date.hour);
  if (!rule.Active(b.column, weekDay, date.hour, false)) return 0;
  const int n = rule.pointCount;
  double R = 0;
  if (!rule.flowIndexed && u > rule.indexPoints[static_cast<std::size_t>(n)])
    R = rule.dayTables[static_cast<std::size_t>(b.column)][static_cast<std::size_t>(n)];
  else
    R = rule.Lookup(u, b);
  if (targetIndex >= 1 && upstreamIndex >= 1 && queues && !queues->empty()) {
    const auto& water = (*queues)[0];
    const auto ui = static_cast<std::size_t>(upstreamIndex);
    // Without a third entry in the upstream water queue there is no Qup to compare, and R is
    // returned uncapped.
    if (ui < water.size() && water[ui].size() > 2) {
      const double Qup = DepthToDischarge(water[ui][2], targetArea, timeStep);
      R = CapToTarget(R, Qup, b.column);
    }
  }
  return R;
}

}  // namespace kalmo
