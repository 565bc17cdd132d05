// The reservoirs and lakes of a routing description: reading their elements, the shared maps,
// the starting release and their place in the routing step, after the abstractions.

#include "framework/diagnostics_log.h"
#include "framework/text_helpers.h"
#include "routing/routingclass.h"

namespace kalmo {

// Sets up the reservoir elements at the end of a routing description and runs them in series at
// its outlet. Set-up fills the 1-based slots from the text, ties every slot to an operating rule
// and shares the lake grids; the rules come before the target check, which also needs a filled
// reservoir map. In a time step the outlet discharge enters the first reservoir, and each release
// replaces it as the inflow of the next. Only the last reservoir serves irrigation and
// abstractions.
void routingclass::SetSpeicherParams(int element, std::istringstream& description, int nsub) {
  const std::string& text = description.str();
  const std::streampos at = description.tellg();
  // A stream that has failed or run out reports -1; the search then starts at the end of the text
  // and ends in the fatal message.
  const std::size_t from = at < 0 ? text.size() : static_cast<std::size_t>(at);
  int code = 0;
  std::size_t behind = 0;
  if (SP_class::FindElementToken(text, std::min(from, text.size()), &code, &behind) == std::string::npos)
    Fatal(*log, 35, "routing description of TG ", routingCode, ": reservoir element ", element,
          " (\"SP\" followed by the lake code) not found; a word containing \"SP\" elsewhere in the description ",
          "counts as an element as well");
  // seekg does nothing on a stream in a failed state, so the flags are cleared first. Reading goes
  // on just behind the element's code.
  description.clear();
  description.seekg(static_cast<std::streamoff>(behind));

  // Without channels or inflows these arrays may still be empty, yet the routing step writes the
  // own runoff into them. The emptiness test keeps a second reservoir from resetting them.
  if (olCount + sumtribCount + inflowCount == 0 && routingSum.empty()) {
    subIntervals = nsub;
    routingSum.assign(static_cast<std::size_t>(tracerCount) + 1,
                      std::vector<double>(static_cast<std::size_t>(subIntervals) + 1, 0.0));
    channelInflow = routingSum;
  }
  // Elements are numbered through in the order channels, groups, inflows, abstractions,
  // reservoirs: with 2 channels, 1 inflow and 1 abstraction, element 5 is reservoir 1.
  const int index = element - (olCount + sumtribCount + inflowCount + abstractionCount);
  if (index < 1 || index > reservoirCount)
    Fatal(*log, 35, "routing description of TG ", routingCode, ": reservoir element ", element, " has no place among ",
          reservoirCount, " reservoirs");
  reservoirCodes[static_cast<std::size_t>(index)] = code;
  SP_class& sp = reservoirs[static_cast<std::size_t>(index)];
  sp.ReadElement(code, description);
  sp.BuildLevelVolumeTable();
  sp.WriteBalanceHeader();
  if (readGrids != 0) sp.InitContentFromPonding();
  // Comes last because the level follows from the water content the steps above leave behind.
  sp.SetLakeLevel(sp.content[0]);
}

void routingclass::BindLakeGrids() {
  // Leaving here also spares a run without lakes the grids required below.
  if (!lakeSwitch || reservoirCount == 0) return;
  LakeGrids g;
  auto grid = [&](int index) { return (*gridTable)[index].grid; };
  g.lakeCodes = grid(RequireGrid("lake_codes"));
  // Index 0 means that no such grid exists; the top-layer grid is then mandatory.
  int pond = FindGrid("ponding_storage");
  if (pond == 0) pond = RequireGrid("ponding_storage_top");
  g.ponding = grid(pond);
  g.maxPonding = grid(RequireGrid("max_ponding_storage"));
  g.zones = grid(RequireGrid("zonegrid_soilmodel"));
  g.dem = grid(RequireGrid("[elevation_model]"));
  g.evaporation = grid(RequireGrid("real_transpiration0"));
  if (const int i = FindGrid("q_downext"); i > 0) g.exchange = grid(i);
  if (const int i = FindGrid("baseflow"); i > 0) g.baseflow = grid(i);
  g.precipitation = grid(RequireGrid("PrecOnLakes"));
  // Tracers count from 1, so slot 0 stays null, as does a tracer whose stack is not found.
  g.tracers.assign(static_cast<std::size_t>(tracerCount) + 1, nullptr);
  for (int t = 1; t <= tracerCount; ++t) {
    // The soil model makes its tracer stacks after the routing exists; they are bound again
    // when the lakes are set up.
    const int i = FindGrid(FormatText("concstor_tracer_%d_%s", t, "unsatzon_model"));
    if (i > 0) g.tracers[static_cast<std::size_t>(t)] = (*gridTable)[i].stack;
  }
  for (int k = 1; k <= reservoirCount; ++k) reservoirs[static_cast<std::size_t>(k)].BindLakeGrids(g);
}

void routingclass::ReadReservoirRules(std::istream& controlFile) {
  reservoirRules.clear();
  reservoirRules.resize(static_cast<std::size_t>(reservoirCount) + 1);
  for (int k = 1; k <= reservoirCount; ++k) {
    SP_class& sp = reservoirs[static_cast<std::size_t>(k)];
    auto rule = std::make_unique<ReservoirOperatingRule>();
    // Leaves the stream at the lake's section, where the next call reads on; nothing may move the
    // stream in between.
    sp.FindRuleSection(controlFile, ReservoirOperatingRule::SectionName(sp.lakeCode));
    rule->ReadFoundSection(controlFile, sp.lakeCode, *log);
    rule->dTmin = sp.dTmin;
    // The rule keeps its own copy of this switch. Reading a stored state updates both, and any
    // other change has to do the same.
    rule->useRunningAvg = sp.UseRunningAvg;
    sp.hasHydraulicConnection = rule->hasHydraulicConnection ? 1 : 0;
    sp.flowIndexed = rule->table.flowIndexed ? 1 : 0;
    reservoirRules[static_cast<std::size_t>(k)] = std::move(rule);
    // Captures this object's address and the slot number, so the routing object must not move
    // while its reservoirs can still call the rule.
    sp.operatingRule = [this, k](SP_class& element, const ReleaseRequest& request) {
      return ApplyReservoirRule(k, element, request);
    };
  }
}

void routingclass::CheckReservoirTargets(const ReservoirMap& map) {
  // The second bound makes this a no-op as long as no rules have been read.
  for (int k = 1; k <= reservoirCount && k < static_cast<int>(reservoirRules.size()); ++k) {
    const ReservoirOperatingRule& rule = *reservoirRules[static_cast<std::size_t>(k)];
    rule.RequireTarget(map.count(rule.targetReservoir) > 0, reservoirs[static_cast<std::size_t>(k)].lakeCode, *log);
  }
}

void routingclass::RegisterReservoirs(ReservoirMap& map) {
  for (int k = 1; k <= reservoirCount; ++k) reservoirs[static_cast<std::size_t>(k)].RegisterReservoir(map);
}

void routingclass::SetBypassMap(BypassMap& map) {
  // Only the last reservoir is registered, the one whose release becomes the outlet discharge.
  if (reservoirCount > 0) reservoirs[static_cast<std::size_t>(reservoirCount)].RegisterBypass(map);
}

void routingclass::InitReservoirOutflow(RoutingDate date) {
  for (int k = 1; k <= reservoirCount; ++k) {
    SP_class& sp = reservoirs[static_cast<std::size_t>(k)];
    sp.outflow = sp.ApplyOperatingRule(ReleaseRequest{nullptr, 0.0, timeStep, date}).release;
    // The first release may not exceed what the content can supply in one step of timeStep
    // minutes: 7200 m3 and 60 minutes allow 2 m3/s, even if the rule asks for 5.
    if (sp.content[0] < timeStep * 60 * sp.outflow) sp.outflow = sp.content[0] / 60 / timeStep;
  }
}

void routingclass::FlushBuffers() {
  for (int k = 1; k <= abstractionCount; ++k) abstractions[static_cast<std::size_t>(k)]->FlushOutput(1);
  for (int k = 1; k <= reservoirCount; ++k) reservoirs[static_cast<std::size_t>(k)].FlushOutput(1);
}

void routingclass::CollectReservoirs(std::vector<SP_class*>& list) {
  // Appends without clearing, so one list can gather several routings. The pointers refer to this
  // object's own storage and end with it.
  for (int k = 1; k <= reservoirCount; ++k) list.push_back(&reservoirs[static_cast<std::size_t>(k)]);
}

void routingclass::RouteReservoirs(RoutingDate date) {
  if (reservoirCount == 0) return;
  const int r = SubbasinIndex(routingCode);
  const auto ri = static_cast<std::size_t>(r);
  const double area = totalArea / relativeAreaFactor;
  // Spin-up steps route water but take no irrigation or abstraction, book nothing and write no
  // output row.
  const bool regular = !date.IsSpinUp();
  FlowArray& out = *outletDischarge;
  SubIntervalFlowArray& sid = *subIntervalDischarge;
  for (int k = 1; k <= reservoirCount; ++k) {
    SP_class& sp = reservoirs[static_cast<std::size_t>(k)];
    const bool last = k == reservoirCount;
    double R = 0, E = 0;
    if (last && regular && surfaceWaterIrrigation && maxirrigFromReservoirs)
      R = ToDischarge((*maxirrigFromReservoirs)[0][ri], area, timeStep) * timeStep * 60;
    // A volume for the whole step: 0.5 m3/s over 60 minutes gives 1800 m3.
    if (last && regular) E = ToDischarge(abstractedAmount, area, timeStep) * timeStep * 60;
    handOver[0] = ToDischarge(out[0][ri], area, timeStep);
    // Kept for the booking below, since the balance changes the content.
    const double before = sp.content.empty() ? 0.0 : sp.content[0];
    sp.Balance(tracerQueue, out, handOver, timeStep, R, E, date);
    if (booked && last && regular) {
      // What irrigation and the abstractions asked of the reservoir left the rivers; what it did
      // not hold (its content stops at 0) came from nowhere.
      const double seconds = timeStep * 60;
      double asked = R + E;
      for (int a = 1; a <= abstractionCount; ++a) {
        const AL_class& e = *abstractions[static_cast<std::size_t>(a)];
        if (e.mode == AL_class::kInternWithRuleFromReservoir) asked += e.transfer * seconds;
      }
      booked->abstraction[ri] += asked;
      if (!sp.lakeModelOn) {
        // What was really drawn is the remainder of the water balance. Starting with 1000 m3, with
        // 1800 in, 900 released and 0 left, 1900 were taken; if 2500 were asked, the other 600 are
        // booked as inflow to close the balance.
        const double taken = before + seconds * handOver[0] - seconds * sp.outflow - sp.content[0];
        booked->inflow[ri] += asked - taken;
      }
    }
    if (last) HandOverReservoirDraws(sp, ri, date);
    // Must precede the next pass, which reads this value as its inflow. The same area serves both
    // conversions, so no water is gained or lost between reservoirs.
    out[0][ri] = ToSpecificDischarge(sp.outflow, area, timeStep);
    for (int c = 1; c <= tracerCount; ++c)
      out[static_cast<std::size_t>(c)][ri] = sp.content[static_cast<std::size_t>(c)];
    // One release holds for the whole step, so the sub-intervals all get the same value and any
    // variation within the step ends here.
    for (int c = 0; c <= tracerCount; ++c)
      for (int s = 1; s <= subIntervals; ++s)
        sid[static_cast<std::size_t>(c)][static_cast<std::size_t>(s)][ri] = out[static_cast<std::size_t>(c)][ri];
    if (!regular) continue;
    // Offers irrigation the entire content as the discharge that would empty it in one step. The
    // next regular step reads the same entry as the irrigation demand R.
    if (last && maxirrigFromReservoirs) {
      (*maxirrigFromReservoirs)[0][ri] = ToSpecificDischarge(sp.content[0] / 60 / timeStep, area, timeStep);
      for (int c = 1; c <= tracerCount; ++c)
        (*maxirrigFromReservoirs)[static_cast<std::size_t>(c)][ri] = sp.content[static_cast<std::size_t>(c)];
    }
    sp.BufferOutputRow(date.year, date.month, date.day, date.hour);
  }
}

}  // namespace kalmo
