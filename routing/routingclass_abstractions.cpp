// Abstraction elements (AL) of a routing description: reading them, their rules, their share
// of the step at the outlet, the hand-over to internal inflows and their output.
#include <algorithm>

#include "framework/diagnostics_log.h"
#include "routing/routingclass.h"

namespace kalmo {

void routingclass::MakeAbstractions() {
  abstractions.clear();
  abstractions.resize(static_cast<std::size_t>(abstractionCount) + 1);
  for (int k = 1; k <= abstractionCount; ++k) {
    auto e = std::make_unique<AL_class>();
    e->InitElement(log, tracerTable, tracerCount, totalArea, relativeAreaFactor, timeStep, outputDirectory);
    abstractions[static_cast<std::size_t>(k)] = std::move(e);
  }
}

void routingclass::SetAblaufModus(int element, const std::string& text, std::size_t& position, int nsub,
                                  RoutingDate start) {
  if (element < 1 || element > abstractionCount) return;
  const std::size_t at = text.find("AL", position);
  if (at == std::string::npos) Fatal(*log, 44, "abstraction element ", element, " (AL) not found in TG ", routingCode);
  position = at + 2;
  const std::size_t digits = text.find_first_not_of(" \t", position);
  if (digits == std::string::npos || text[digits] < '0' || text[digits] > '9')
    Fatal(*log, 44, "no abstraction number after \"AL\" in the routing description of TG ", routingCode, ": ",
          text.substr(at, 60));
  std::size_t end = text.find_first_not_of("0123456789", digits);
  if (end == std::string::npos) end = text.size();
  const int number = std::stoi(text.substr(digits, end - digits));
  position = end;
  abstractionTargets[static_cast<std::size_t>(element)] = number;
  subIntervals = nsub;
  if (olCount + sumtribCount + inflowCount == 0 && routingSum.empty()) {
    routingSum.assign(static_cast<std::size_t>(tracerCount) + 1,
                      std::vector<double>(static_cast<std::size_t>(nsub) + 1, 0.0));
    channelInflow = routingSum;
  }
  abstractions[static_cast<std::size_t>(element)]->ReadElement(number, text, position, start);
}

void routingclass::ReadAbstractionRules(std::istream& controlFile) {
  for (int k = 1; k <= abstractionCount; ++k) abstractions[static_cast<std::size_t>(k)]->ReadRuleSection(controlFile);
}

void routingclass::RescaleAbstractions(double oldArea, double newArea) {
  if (!(newArea > 0)) return;
  for (int k = 1; k <= abstractionCount; ++k) {
    AL_class& e = *abstractions[static_cast<std::size_t>(k)];
    e.minimumFlow *= oldArea / newArea;
    e.maximumAbstraction *= oldArea / newArea;
    e.totalArea = newArea;
  }
}

void routingclass::FlushBuffers(int flag) {
  for (int k = 1; k <= abstractionCount; ++k) abstractions[static_cast<std::size_t>(k)]->FlushOutput(flag);
}

void routingclass::RouteAbstractions(RoutingDate date) {
  if (abstractionCount == 0) return;
  const auto ri = static_cast<std::size_t>(SubbasinIndex(routingCode));
  FlowArray& out = *outletDischarge;
  auto& sid = *subIntervalDischarge;
  const int N = subIntervals;
  const double area = totalArea / relativeAreaFactor;
  availableForAbstraction = out[0][ri];
  for (int k = 1; k <= abstractionCount; ++k) {
    AL_class& e = *abstractions[static_cast<std::size_t>(k)];
    if (e.mode == AL_class::kInternWithRuleFromReservoir) continue;
    const double amount = e.AbstractionOfStep(out, abstractedAmount, availableForAbstraction, date);
    handOver[0] = ToDischarge(amount, area, timeStep);
    for (int c = 1; c <= tracerCount; ++c) handOver[static_cast<std::size_t>(c)] = out[static_cast<std::size_t>(c)][ri];
    if (!date.IsSpinUp()) e.BufferOutputRow(date.year, date.month, date.day, date.hour, handOver);
    // The reservoirs of the description take the abstracted water in their balance; without
    // them it leaves the outlet here.
    if (reservoirCount == 0) {
      out[0][ri] -= amount;
      for (int s = 1; s <= N; ++s) sid[0][static_cast<std::size_t>(s)][ri] -= amount;
    }
    if (e.mode == AL_class::kIntern || e.mode == AL_class::kInternWithRule)
      HandToInflow(abstractionTargets[static_cast<std::size_t>(k)], ri);
  }
}

void routingclass::HandToInflow(int inflowNumber, std::size_t ri) {
  FlowArray& out = *outletDischarge;
  auto& sid = *subIntervalDischarge;
  const auto g = static_cast<std::size_t>(subbasinCount + inflowNumber);
  for (int s = 1; s <= subIntervals; ++s) {
    const auto si = static_cast<std::size_t>(s);
    sid[0][si][g] = handOver[0];
    for (int c = 1; c <= tracerCount; ++c)
      sid[static_cast<std::size_t>(c)][si][g] = out[static_cast<std::size_t>(c)][ri];
  }
  out[0][g] = handOver[0];
}

}  // namespace kalmo
