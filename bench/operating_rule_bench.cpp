// Reservoir operating rules: one daily step of a release table in 60-second sub-steps with
// an abstraction from the reservoir (1440 table look-ups and timed rules per step), and the
// discharge-indexed rule of an abstraction. Reports rule evaluations per second.
#include <benchmark/benchmark.h>

#include <sstream>
#include <string>

#include "framework/diagnostics_log.h"
#include "routing/al_class.h"
#include "routing/reservoir_operating_rule.h"

namespace {

// A rule table of `rows` rows over 4 table days, active on week days 6..20 h.
std::string RuleSection(const std::string& name, int rows, double scale) {
  std::ostringstream s;
  s << name << "\n" << rows << " 1 91 182 274\n";
  for (int k = 0; k < rows; ++k)
    s << k * scale << " " << k * 0.1 << " " << k * 0.2 << " " << k * 0.15 << " " << k * 0.12 << "\n";
  s << "WeekDays = 12345 12345 12345 12345\nstart_hour = 6 6 6 6\nstop_hour = 20 20 20 20\n";
  return s.str();
}

void BM_ReservoirDailyStep(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  kalmo::DiagnosticsLog log;
  std::ostringstream console;
  log.SetConsole(&console);
  std::istringstream control(RuleSection("[abstraction_rule_reservoir_1]", rows, 1e5) +
                             RuleSection("[abstraction_rule_abstraction_2]", rows, 1e5));
  kalmo::ReservoirOperatingRule rule;
  rule.ReadSection(control, 1, log);
  rule.dTmin = 60;
  kalmo::AL_class from;
  from.log = &log;
  from.number = 2;
  from.mode = kalmo::AL_class::kInternWithRuleFromReservoir;
  from.timeStep = 1440;
  from.ReadRuleSection(control);
  kalmo::ReservoirRuleInputs in;
  in.content = 0.4 * rows * 1e5;
  in.inflow = 3;
  in.dt = 1440;
  in.lakeModelOn = true;
  const std::vector<kalmo::AL_class*> drawing{&from};
  std::int64_t day = 0;
  for (auto _ : state) {
    in.date = {2021, 1 + day % 12, 1 + day % 28, 12};
    benchmark::DoNotOptimize(rule.Apply(in, drawing, nullptr));
    ++day;
  }
  state.SetItemsProcessed(state.iterations() * 1440);
  state.counters["sub_steps_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 1440, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReservoirDailyStep)->Arg(8)->Arg(64);

void BM_AbstractionRule(benchmark::State& state) {
  kalmo::DiagnosticsLog log;
  std::ostringstream console;
  log.SetConsole(&console);
  std::istringstream control(RuleSection("[abstraction_rule_abstraction_1]", 32, 1.0));
  kalmo::AL_class e;
  e.InitElement(&log, nullptr, 0, 100, 1, 60, nullptr);
  e.number = 1;
  e.mode = kalmo::AL_class::kExternWithRule;
  e.ReadRuleSection(control);
  const kalmo::FlowArray discharge(1, std::vector<double>(4, 0.0));
  double Q = 0;
  for (auto _ : state) {
    Q = Q > 30 ? 0.1 : Q + 0.37;
    benchmark::DoNotOptimize(e.RuleAbstraction(discharge, {2021, 5, 17, 9}, Q));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AbstractionRule);

}  // namespace
