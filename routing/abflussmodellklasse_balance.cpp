// The routing's part of the run's water balance (rank 0): the water each step moved between
// the sub-basins' rivers and out of the basin, and the water its channels and reservoirs hold.
#include "routing/abflussmodellklasse.h"

namespace kalmo {

void abflussmodellklasse::StartWaterBooking() {
  if (mpiRank != 0 || moduleFlag == 0) return;
  const auto n = static_cast<std::size_t>(zoneCount) + 1;
  for (auto* v : {&routedWater.outlet, &routedWater.inflow, &routedWater.abstraction}) v->assign(n, 0.0);
  int largest = 0;
  for (int r = 1; r <= routingCount; ++r)
    for (int number : routings[static_cast<std::size_t>(r)]->inflowNumbers) largest = std::max(largest, number);
  routedWater.inflowReceiver.assign(static_cast<std::size_t>(largest) + 1, 0);
  for (int r = 1; r <= routingCount; ++r) {
    routingclass& routing = *routings[static_cast<std::size_t>(r)];
    for (int k = 1; k <= routing.inflowCount; ++k)
      routedWater.inflowReceiver[static_cast<std::size_t>(routing.inflowNumbers[static_cast<std::size_t>(k)])] =
          CheckedIndex(routing.routingCode);
    routing.SetWaterBooking(&routedWater);
  }
  routedWater.Clear();
}

void abflussmodellklasse::BookBasinOutflow() {
  // Sub-basins whose rivers flow into no other: their outlet is the basin's.
  for (int i = 1; i <= zoneCount; ++i) {
    const auto ii = static_cast<std::size_t>(i);
    if (network.target[ii] != 0) continue;
    const int r = network.routingOf[ii];
    const double q = outletDischarge[0][ii];
    routedWater.outlet[ii] += r >= 1 ? routings[static_cast<std::size_t>(r)]->OutletVolumeM3(q)
                                     : q * abfrel.areaFraction[ii] * abfrel.areaFraction[0] * 1000;
  }
}

const RoutedWater* abflussmodellklasse::StepWater() const {
  return mpiRank == 0 && moduleFlag != 0 && !routedWater.outlet.empty() ? &routedWater : nullptr;
}

int abflussmodellklasse::ZoneCodeOfIndex(int i) const {
  return ZoneTable && i >= 0 && i < static_cast<int>(ZoneTable->size())
             ? static_cast<int>((*ZoneTable)[static_cast<std::size_t>(i)].zonenwert)
             : 0;
}

double abflussmodellklasse::HeldInflowM3(int i) const {
  // Water an abstraction handed to an internal inflow of an earlier routing waits there for the
  // next step: it belongs to the sub-basin that receives it.
  const int receiver = network.routingOf[static_cast<std::size_t>(i)];
  if (receiver < 1) return 0.0;
  const routingclass& to = *routings[static_cast<std::size_t>(receiver)];
  double held = 0;
  for (int k = 1; k <= to.inflowCount; ++k) {
    if (to.inflowModes[static_cast<std::size_t>(k)] != 3) continue;
    const int number = to.inflowNumbers[static_cast<std::size_t>(k)];
    for (int g = receiver + 1; g <= routingCount; ++g) {
      const routingclass& from = *routings[static_cast<std::size_t>(g)];
      for (int a = 1; a <= from.abstractionCount; ++a) {
        if (!from.abstractions[static_cast<std::size_t>(a)]->IsInternal() ||
            from.abstractionTargets[static_cast<std::size_t>(a)] != number)
          continue;
        held += outletDischarge[0][static_cast<std::size_t>(zoneCount + number)] * timeStepMinutes * 60;
      }
    }
  }
  return held;
}

double abflussmodellklasse::ChannelWaterM3(int i) const {
  if (mpiRank != 0 || moduleFlag == 0 || i < 1 || i > zoneCount) return 0.0;
  const int r = network.routingOf[static_cast<std::size_t>(i)];
  return r >= 1 ? routings[static_cast<std::size_t>(r)]->ChannelWaterM3() + HeldInflowM3(i) : 0.0;
}

double abflussmodellklasse::ReservoirWaterM3(int i) const {
  if (mpiRank != 0 || moduleFlag == 0 || i < 1 || i > zoneCount) return 0.0;
  const int r = network.routingOf[static_cast<std::size_t>(i)];
  return r >= 1 ? routings[static_cast<std::size_t>(r)]->ReservoirWaterM3() : 0.0;
}

}  // namespace kalmo
