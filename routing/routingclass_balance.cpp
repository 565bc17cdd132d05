// What a routing description holds and moves, in m3, for the run's water balance.
#include <algorithm>

#include "routing/routingclass.h"

namespace kalmo {

double routingclass::FlowVolumeM3(int index, double q) const {
  if (!abfrel || index < 1 || index >= static_cast<int>(abfrel->areaFraction.size())) return 0.0;
  const auto i = static_cast<std::size_t>(index);
  return q * abfrel->areaFraction[i] * abfrel->areaFraction[0] / abfrel->relativeAreaFactor[i] * 1000;
}

void routingclass::BookWithdrawal(int index, double asked, double taken, bool irrigation) {
  if (!booked || index < 1 || index > subbasinCount) return;
  const auto i = static_cast<std::size_t>(index);
  if (irrigation) {
    // The irrigated cells got what was asked; what the river did not have came from nowhere.
    booked->abstraction[i] += FlowVolumeM3(index, asked);
    booked->inflow[i] += FlowVolumeM3(index, asked - taken);
  } else {
    // The soil books what it took from the river as its inflow; the river gave `taken` of it.
    booked->inflow[i] -= FlowVolumeM3(index, taken);
  }
}

double routingclass::ChannelWaterM3() const {
  if (!tracerQueue || tracerQueue->empty()) return 0.0;
  const int N = subIntervals;
  double total = 0;
  for (int j = 1; j <= ChannelCount(); ++j) {
    if (Bypassed(j)) continue;
    const WqTable& w = wqtab[static_cast<std::size_t>(j)];
    const std::vector<double>& queue = (*tracerQueue)[0][static_cast<std::size_t>(FlowIndex(j))];
    const int S = w.delta[1] + N;
    const double kM = kMain[static_cast<std::size_t>(j)], kF = kFlood[static_cast<std::size_t>(j)];
    double held = 0;
    for (int k = 1; k <= static_cast<int>(w.subchannels); ++k) {
      const auto ki = static_cast<std::size_t>(k);
      // In transit: behind the outflow window up to the last position filled.
      for (int q = (k - 1) * S + N + 1; q <= w.queuePos[ki] && q < static_cast<int>(queue.size()); ++q)
        held += queue[static_cast<std::size_t>(q)];
      // In the linear storage: K / (1 - K) times its last outflow.
      // A negative mixed factor is taken as 0 by the step (RouteChannel).
      const double K = std::max(0.0, (1 - w.qvzuq[ki]) * kM + w.qvzuq[ki] * kF);
      double outflow = 0;
      for (int s = 1; s <= N; ++s) outflow += w.Qaus[ki][static_cast<std::size_t>(s)];
      held += K / (1 - K) * outflow;
    }
    total += held * ChannelUnitM3(j);
  }
  return total;
}

double routingclass::ReservoirWaterM3() const {
  double total = 0;
  for (int k = 1; k <= reservoirCount; ++k) {
    const SP_class& sp = reservoirs[static_cast<std::size_t>(k)];
    // A lake's water is the ponding of its cells, where the cells' balance counts it.
    if (!sp.lakeModelOn && !sp.content.empty()) total += sp.content[0];
  }
  return total;
}

}  // namespace kalmo
