// The routing step on rank 0: the sub-basin runoff, the inflows, the routing descriptions in
// order, the water passed down for irrigation and the Qstat and tracer rows.
#include <algorithm>

#include "framework/diagnostics_log.h"
#include "routing/abflussmodellklasse.h"

namespace kalmo {

// Carries one time step from the runoff of the sub-basins to the output rows. SetDischargeSource
// comes first: it keeps only a pointer to the runoff, which must stay valid, and sizes
// outletDischarge, where zones come first and inflows and abstractions follow. RunTimeStep then
// copies the runoff, adds the inflows, spreads both over the sub-intervals and runs the routings
// in order on these shared arrays. What they leave there feeds the irrigation water, the
// comparison with observations and the statistics.
void abflussmodellklasse::SetDischargeSource(const FlowArray* totalRunoff) {
  if (!moduleFlag) return;
  if (!totalRunoff)
    Fatal(*log, 43,
          "No valid discharges for discharge routing!\nYou have to run the model including at least precipitation "
          "interpolation and soil model\nif discharges are wished.");
  dischargeSource = totalRunoff;
  outletDischarge.assign(static_cast<std::size_t>(tracers) + 1,
                         std::vector<double>(static_cast<std::size_t>(zoneCount + zlTotal + alTotal) + 3, 0.0));
}

// Component 0 is the water, component t is tracer t. Only the zones are overwritten; the inflow
// and abstraction entries behind them stay as they are.
void abflussmodellklasse::CopyDischargeSource() {
  for (int c = 0; c <= tracers; ++c) {
    const auto ci = static_cast<std::size_t>(c);
    if (ci >= dischargeSource->size()) break;
    const std::vector<double>& from = (*dischargeSource)[ci];
    for (int i = 1; i <= zoneCount && i < static_cast<int>(from.size()); ++i)
      outletDischarge[ci][static_cast<std::size_t>(i)] = from[static_cast<std::size_t>(i)];
  }
}

// Each sub-interval gets the full value, not a share: 6 with 4 sub-intervals is stored as 6 four
// times. Zones and inflows are copied, abstraction entries are not.
void abflussmodellklasse::SpreadOverSubIntervals() {
  const int flows = zoneCount + zlTotal;
  for (int c = 0; c <= tracers; ++c) {
    const auto ci = static_cast<std::size_t>(c);
    for (int s = 1; s <= subIntervals; ++s)
      std::copy(outletDischarge[ci].begin() + 1, outletDischarge[ci].begin() + flows + 1,
                subIntervalDischarge[ci][static_cast<std::size_t>(s)].begin() + 1);
  }
}

// With unitFlag 1 the depth per step is turned into a discharge through the zone's area and the
// step length; otherwise the depth is returned unchanged. The routing's relativeAreaFactor is
// divided out only for a zone that has a routing.
double abflussmodellklasse::SimulatedValue(int i) const {
  const auto ii = static_cast<std::size_t>(i);
  const double q = outletDischarge[0][ii];
  if (unitFlag != 1) return q;
  const double m3 =
      abfrel.areaFraction[0] * abfrel.areaFraction[ii] * routingclass::kDischargeFactor / timeStepMinutes * q;
  const int r = network.routingOf[ii];
  return r >= 1 ? m3 / routings[static_cast<std::size_t>(r)]->relativeAreaFactor : m3;
}

// Returns 1 after a routed step and 0 on the other ranks or with the module off.
int abflussmodellklasse::RunTimeStep(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year) {
  // Lakes gather their cells on rank 0 here and get the ponding storage back at the end of the
  // step; every rank with the routing on takes part.
  GatherLakeCells();
  if (mpiRank != 0) {
    ScatterLakeCells();
    return 0;
  }
  if (moduleFlag == 0) return 0;
  teilmodellklasse::RunTimeStep(hour, day, month, year);
  const RoutingDate date{year, month, day, hour};
  routedWater.Clear();

  if (surfaceWaterIrrigation) {
    for (int i = 1; i <= zoneCount; ++i) {
      for (auto& component : maxirrig) component[static_cast<std::size_t>(i)] = 0;
      ZoneRecord& record = surfaceWaterIrrigation[i];
      // The sum becomes a mean, and the part already met from reservoirs is taken off, never below
      // 0: 30 over a RelCellSum of 10 is 3, and 1 from reservoirs leaves 2. PassRiverWaterDown
      // reads this result later in the step.
      record.sx = record.RelCellSum > 0 ? record.sx / record.RelCellSum : 0.0;
      record.sx = std::max(0.0, record.sx - maxirrigFromReservoirs[0][static_cast<std::size_t>(i)]);
    }
  }
  CopyDischargeSource();
  for (int r = 1; r <= routingCount; ++r) routings[static_cast<std::size_t>(r)]->ReadInflows(outletDischarge, date);
  // Has to follow both the runoff and the inflows, or the sub-intervals would route the values of
  // the step before.
  SpreadOverSubIntervals();
  for (int r = 1; r <= routingCount; ++r) {
    routingclass& routing = *routings[static_cast<std::size_t>(r)];
    routing.RouteTimeStep(date);
    if (riverRecords) routing.UpdateRiverRecords();
  }
  if (!routedWater.outlet.empty()) BookBasinOutflow();
  if (surfaceWaterIrrigation) PassRiverWaterDown();
  if (observedTable && !observedWindow.empty()) {
    // The comparison uses the window of this step, so the window moves on only afterwards.
    CompareWithObserved();
    AdvanceObservedWindow();
  }
  StoreStatistics(date);
  ScatterLakeCells();
  return 1;
}

// Adds the water of each zone in the tributaries list to maxirrig of every zone downstream of it.
// RunTimeStep has set maxirrig to 0 before, so nothing carries over from the last step.
void abflussmodellklasse::PassRiverWaterDown() {
  for (int k = 1; k <= zoneCount; ++k) {
    const int idx = network.tributaries[static_cast<std::size_t>(k)];
    if (idx < 1) continue;
    const auto ii = static_cast<std::size_t>(idx);
    // A zone with a routing passes on its sx; one without passes on the amount by which its outlet
    // discharge is negative.
    double v = network.routingOf[ii] >= 1 ? surfaceWaterIrrigation[idx].sx : std::max(0.0, -outletDischarge[0][ii]);
    v = std::max(0.0, v);
    // The walk ends: the network has no cycles (checked at set-up).
    for (int j = network.target[ii]; j >= 1; j = network.target[static_cast<std::size_t>(j)]) {
      const double to = surfaceWaterIrrigation[j].rel;
      // The ratio of the area shares keeps the volume: a depth of 4 from a zone with rel 0.1 is a
      // depth of 1 in a zone with rel 0.4. A target with rel 0 is skipped.
      if (to > 0) maxirrig[0][static_cast<std::size_t>(j)] += v * surfaceWaterIrrigation[idx].rel / to;
    }
  }
}

void abflussmodellklasse::StoreStatistics(RoutingDate date) {
  if (qstat) {
    qstat->ResetStep();
    for (int i = 1; i <= zoneCount; ++i) {
      ZoneRecord& z = qstatZones[static_cast<std::size_t>(i)];
      // Each zone counts as one value of weight 1, so its mean is the simulated value itself.
      z.n += 1;
      z.RelCellSum += 1;
      z.sx += SimulatedValue(i);
    }
    qstat->StoreStep(date.year, date.month, date.day, date.hour);
  }
  // The second bound covers a run in which InitTracers set up no states.
  for (int t = 1; t <= tracers && t < static_cast<int>(tracerStates.size()); ++t) {
    TracerState& state = tracerStates[static_cast<std::size_t>(t)];
    if (!state.statistic) continue;
    state.statistic->ResetStep();
    for (int i = 1; i <= zoneCount; ++i) {
      ZoneRecord& z = state.zones[static_cast<std::size_t>(i)];
      z.n += 1;
      z.RelCellSum += 1;
      // Tracer values go in as they stand, without the unit conversion of SimulatedValue.
      z.sx += outletDischarge[static_cast<std::size_t>(t)][static_cast<std::size_t>(i)];
    }
    // The routing runs on rank 0 alone: its sums are complete there, and a reduction would
    // wait for processes that never come.
    state.statistic->CompleteStep(date.year, date.month, date.day, date.hour, 0);
  }
}

}  // namespace kalmo
