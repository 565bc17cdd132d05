// Abstraction elements (AL) of a routing description: reading them, their rules, their share
// of the step at the outlet, the hand-over to internal inflows and their output.
#include <algorithm>

#include "framework/diagnostics_log.h"
#include "routing/routingclass.h"

namespace kalmo {

// Creates the abstraction elements of a routing, reads them and, step by step, lets them take
// water and passes it to internal inflows. MakeAbstractions must run first: the rest dereferences
// slots 1 to abstractionCount, while slot 0 stays null. Water then takes one of two paths.
// RouteAbstractions serves the elements that draw at the outlet or on the last reservoir's
// content; those of mode kInternWithRuleFromReservoir get their transfer through
// ApplyReservoirRule and are passed on by HandOverReservoirDraws. Both paths fill the shared
// handOver before they call HandToInflow.
void routingclass::MakeAbstractions() {
  abstractions.clear();
  abstractions.resize(static_cast<std::size_t>(abstractionCount) + 1);
  for (int k = 1; k <= abstractionCount; ++k) {
    auto e = std::make_unique<AL_class>();
    e->InitElement(log, tracerTable, tracerCount, totalArea, relativeAreaFactor, timeStep, outputDirectory);
    abstractions[static_cast<std::size_t>(k)] = std::move(e);
  }
}

// Parses one element from the running text: position is moved behind the number after "AL", so
// calls in element order walk through the description. With "AL 12 x" the target becomes 12 and
// ReadElement goes on at the blank before x. An element outside 1 to abstractionCount returns with
// position unchanged.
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
  // A description without channels cannot pass through SetChannelParameters, which otherwise
  // allocates these sums, so they are sized here from nsub.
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
    // Both limits are per unit of area, so they change inversely to it and keep their volume: 2
    // over an area of 50 becomes 2.5 over 40, a product of 100 each time.
    e.minimumFlow *= oldArea / newArea;
    e.maximumAbstraction *= oldArea / newArea;
    e.totalArea = newArea;
  }
}

void routingclass::RouteAbstractions(RoutingDate date) {
  if (abstractionCount == 0) return;
  const auto ri = static_cast<std::size_t>(SubbasinIndex(routingCode));
  FlowArray& out = *outletDischarge;
  auto& sid = *subIntervalDischarge;
  const int N = subIntervals;
  const double area = totalArea / relativeAreaFactor;
  // With reservoirs the abstractions draw on the last one's content less the irrigation water.
  const SP_class* last = reservoirCount > 0 ? &reservoirs[static_cast<std::size_t>(reservoirCount)] : nullptr;
  // Without reservoirs the limit is the outlet's discharge as it stands before the first
  // abstraction of this step.
  availableForAbstraction = out[0][ri];
  if (last) {
    double irrigation = 0;
    if (!date.IsSpinUp() && surfaceWaterIrrigation && maxirrigFromReservoirs)
      irrigation = ToDischarge((*maxirrigFromReservoirs)[0][ri], area, timeStep) * timeStep * 60;
    // Content in m3 over the step's seconds is a discharge: 7200 m3 with a step of 60 minutes
    // gives 2 m3/s, which is then made specific.
    availableForAbstraction = ToSpecificDischarge((last->content[0] - irrigation) / timeStep / 60, area, timeStep);
  }
  for (int k = 1; k <= abstractionCount; ++k) {
    AL_class& e = *abstractions[static_cast<std::size_t>(k)];
    // These are handed on by HandOverReservoirDraws; serving them here too would pass their water
    // on twice.
    if (e.mode == AL_class::kInternWithRuleFromReservoir) continue;
    const double amount = e.AbstractionOfStep(out, abstractedAmount, availableForAbstraction, date);
    handOver[0] = ToDischarge(amount, area, timeStep);
    for (int c = 1; c <= tracerCount; ++c)
      handOver[static_cast<std::size_t>(c)] =
          last ? last->content[static_cast<std::size_t>(c)] : out[static_cast<std::size_t>(c)][ri];
    if (!date.IsSpinUp()) e.BufferOutputRow(date.year, date.month, date.day, date.hour, handOver);
    // The reservoirs of the description take the abstracted water in their balance; without
    // them it leaves the outlet here.
    if (reservoirCount == 0) {
      // Lowering the outlet inside the loop lets the next element see only what is left. The same
      // amount comes off each sub-interval, so their mean falls by exactly that amount.
      out[0][ri] -= amount;
      for (int s = 1; s <= N; ++s) sid[0][static_cast<std::size_t>(s)][ri] -= amount;
      if (booked) booked->abstraction[ri] += OutletVolumeM3(amount);
    }
    if (e.mode == AL_class::kIntern || e.mode == AL_class::kInternWithRule)
      HandToInflow(abstractionTargets[static_cast<std::size_t>(k)], ri);
  }
}

void routingclass::HandToInflow(int inflowNumber, std::size_t ri) {
  FlowArray& out = *outletDischarge;
  auto& sid = *subIntervalDischarge;
  // Inflows lie behind the sub-basins in the flow arrays: with 12 sub-basins, inflow 3 has index
  // 15.
  const auto g = static_cast<std::size_t>(subbasinCount + inflowNumber);
  for (int s = 1; s <= subIntervals; ++s) {
    const auto si = static_cast<std::size_t>(s);
    sid[0][si][g] = handOver[0];
    for (int c = 1; c <= tracerCount; ++c)
      sid[static_cast<std::size_t>(c)][si][g] = out[static_cast<std::size_t>(c)][ri];
  }
  out[0][g] = handOver[0];
  if (booked && static_cast<std::size_t>(inflowNumber) < booked->inflowReceiver.size()) {
    // The abstracted water is the inflow of the sub-basin whose routing holds the inflow.
    const int receiver = booked->inflowReceiver[static_cast<std::size_t>(inflowNumber)];
    // A flow of 0.5 m3/s over a step of 60 minutes books 1800 m3.
    const double m3 = handOver[0] * timeStep * 60;
    if (receiver >= 1) {
      booked->inflow[static_cast<std::size_t>(receiver)] += m3;
      booked->handedOn += m3;
    }
  }
}

ReleaseResult routingclass::ApplyReservoirRule(int k, SP_class& sp, const ReleaseRequest& request) {
  ReservoirOperatingRule& rule = *reservoirRules[static_cast<std::size_t>(k)];
  ReservoirRuleInputs in;
  in.content = sp.content.empty() ? 0.0 : sp.content[0];
  in.lakeLevel = sp.lakeLevel;
  in.area = sp.area;
  in.inflow = request.inflow;
  in.dt = request.timeStep;
  in.date = request.date;
  in.lakeModelOn = sp.lakeModelOn != 0;
  in.levelOfVolume = [&sp](double volume) { return sp.VolumeToLevel(volume); };
  // The lake's highest tabled water surface is the reference of the overflow.
  in.overflowLevel = sp.tableSize > 0 ? sp.levels[0] : 0.0;
  if (rule.hasHydraulicConnection && sp.reservoirMap) {
    const auto target = sp.reservoirMap->find(rule.targetReservoir);
    if (target != sp.reservoirMap->end() && target->second.lakeLevel) in.targetLevel = *target->second.lakeLevel;
  }
  std::vector<AL_class*> drawing;
  // Only the last reservoir carries the abstraction elements, the same one RouteAbstractions draws
  // on; for the others the rule gets an empty list.
  if (k == reservoirCount && request.queues)
    for (int a = 1; a <= abstractionCount; ++a) drawing.push_back(abstractions[static_cast<std::size_t>(a)].get());
  // The running average lives with the element, which keeps it in the storage file.
  rule.volumeHistory.swap(sp.volumeHistory);
  ReleaseResult result;
  result.release = rule.Apply(in, drawing, request.queues);
  // Swap back, or the updated history would stay in the rule and be missing from the element that
  // stores it.
  rule.volumeHistory.swap(sp.volumeHistory);
  for (AL_class* e : drawing)
    if (e->mode == AL_class::kInternWithRuleFromReservoir) result.reservoirDraws.push_back(e->transfer);
  return result;
}

void routingclass::HandOverReservoirDraws(const SP_class& sp, std::size_t ri, RoutingDate date) {
  for (int a = 1; a <= abstractionCount; ++a) {
    AL_class& e = *abstractions[static_cast<std::size_t>(a)];
    if (e.mode != AL_class::kInternWithRuleFromReservoir) continue;
    // The transfer must already be set for this step, so the reservoir rule has to run before this
    // method.
    handOver[0] = e.transfer;
    for (int c = 1; c <= tracerCount; ++c)
      handOver[static_cast<std::size_t>(c)] = sp.content[static_cast<std::size_t>(c)];
    HandToInflow(abstractionTargets[static_cast<std::size_t>(a)], ri);
    if (!date.IsSpinUp()) e.BufferOutputRow(date.year, date.month, date.day, date.hour, handOver);
  }
}

}  // namespace kalmo
