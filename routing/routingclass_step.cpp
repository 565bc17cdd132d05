// The routing step of one description: each channel's inflow through its translation queue
// and single linear storage per sub-channel, summed with the own runoff at the outlet.
#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "framework/diagnostics_log.h"
#include "routing/routingclass.h"

namespace kalmo {

namespace {

constexpr double kLn2Reciprocal = 1.442695041111;

}  // namespace

int routingclass::FlowIndex(int j) const {
  if (IsInflow(j)) return subbasinCount + inflowNumbers[static_cast<std::size_t>(j - olCount - sumtribCount)];
  return SubbasinIndex(channelCodes[static_cast<std::size_t>(j)]);
}

bool routingclass::ObservedDischarge(int index, double& q) const {
  if (!observedSubstitution || !observedWindow || observedWindow->size() <= 10 || !observedColumns) return false;
  if (index < 0 || index >= static_cast<int>(observedColumns->size())) return false;
  const int column = (*observedColumns)[static_cast<std::size_t>(index)];
  const std::vector<double>& row = (*observedWindow)[10];
  if (column < 1 || column >= static_cast<int>(row.size())) return false;
  const double value = row[static_cast<std::size_t>(column)];
  if (!(value > TimeSeriesTable::kMissingValue)) return false;
  q = value;
  return true;
}

void routingclass::SetFlowArrays(FlowArray* outlet, SubIntervalFlowArray* subInterval, QueueArray* queue,
                                 const ObservedWindow* window, const std::vector<int>* columns) {
  outletDischarge = outlet;
  subIntervalDischarge = subInterval;
  tracerQueue = queue;
  observedWindow = window;
  observedColumns = columns;
  withdrawalDeficit.assign(static_cast<std::size_t>(subbasinCount) + 1, 0.0);
  // NaN: no intake taken, the record takes the outlet discharge itself.
  outletBeforeIntake.assign(static_cast<std::size_t>(subbasinCount) + 1, std::numeric_limits<double>::quiet_NaN());
  channelDecay.assign(static_cast<std::size_t>(tracerCount) + 1, 1.0);
  if (!outlet || !queue) return;
  for (int k = 1; k <= inflowCount; ++k) {
    const int j = olCount + sumtribCount + k;
    (*outlet)[0][static_cast<std::size_t>(FlowIndex(j))] = ToSpecificDischarge(
        inflowValues[0][static_cast<std::size_t>(k)], channelArea[static_cast<std::size_t>(j)], timeStep);
  }
  try {
    for (int j = 1; j <= ChannelCount(); ++j) {
      const auto size = static_cast<std::size_t>(wqtab[static_cast<std::size_t>(j)].storageElements + subIntervals) + 1;
      auto fill = [&](int f, bool observed) {
        if (f < 1 || f >= static_cast<int>((*outlet)[0].size())) return;
        const auto fi = static_cast<std::size_t>(f);
        double q = 0;
        const bool substitute = observed && ObservedDischarge(f, q);
        for (int c = 0; c <= tracerCount; ++c) {
          const auto ci = static_cast<std::size_t>(c);
          const double value = c == 0 && substitute ? q : (*outlet)[ci][fi];
          std::vector<double>& line = (*queue)[ci][fi];
          line.assign(size, value);
          line[0] = 0;
        }
      };
      if (!IsInflow(j)) {
        const auto& members = memberLists[static_cast<std::size_t>(j)];
        for (std::size_t m = 1; !members.empty() && m <= static_cast<std::size_t>(members[0]); ++m)
          fill(SubbasinIndex(members[m]), true);
      }
      fill(FlowIndex(j), !IsInflow(j));
    }
  } catch (const std::bad_alloc&) {
    Fatal(*log, kAllocationCode, "error allocating memory for flow-arrays");
  }
}

void routingclass::InitStorageCascade() {
  const int N = subIntervals;
  for (int j = 1; j <= ChannelCount(); ++j) {
    WqTable& w = wqtab[static_cast<std::size_t>(j)];
    const auto fi = static_cast<std::size_t>(FlowIndex(j));
    const double q = (*outletDischarge)[0][fi];
    const double delay = ChannelDelay(j, q);
    const int S = w.delta[1] + N;
    const int n = static_cast<int>(w.subchannels);
    for (int k = 1; k <= n; ++k) {
      const auto ki = static_cast<std::size_t>(k);
      std::fill(w.Qaus[ki].begin() + 1, w.Qaus[ki].end(), q);
      w.qvzuq[ki] = 0;
      w.arrival[ki] = N + delay;
      w.queuePos[ki] = S * (k - 1) + static_cast<int>(std::ceil(w.arrival[ki]));
      // At rest the last place holds only the water that arrives before the delay ends in it.
      const double part = w.arrival[ki] - std::floor(w.arrival[ki]);
      const auto last = static_cast<std::size_t>(w.queuePos[ki]);
      if (part > 0 && tracerQueue && fi < (*tracerQueue)[0].size() && last < (*tracerQueue)[0][fi].size())
        (*tracerQueue)[0][fi][last] *= part;
    }
  }
}

double routingclass::Withdraw(int index, double amount) {
  if (index < 1 || index > subbasinCount || amount == 0) return 0.0;
  auto& water = (*subIntervalDischarge)[0];
  const auto i = static_cast<std::size_t>(index);
  double taken = 0;
  for (int s = 1; s <= subIntervals; ++s) {
    double& q = water[static_cast<std::size_t>(s)][i];
    const double before = q;
    q -= amount;
    if (q < 0) {
      // A negative discharge would be routed downstream as if it were water.
      withdrawalDeficit[i] -= q / subIntervals;
      q = 0;
    }
    taken += before - q;
  }
  return taken / subIntervals;
}

void routingclass::RouteTimeStep(RoutingDate date) {
  const bool regular = !date.IsSpinUp();
  const int N = subIntervals;
  const int r = SubbasinIndex(routingCode);
  const auto ri = static_cast<std::size_t>(r);
  auto& sid = *subIntervalDischarge;
  auto& out = *outletDischarge;
  const bool irrigation = regular && surfaceWaterIrrigation && maxirrig;

  // Channel sub-basins in the order the withdrawals and re-infiltration visit them.
  auto forChannelSubbasins = [&](int j, auto&& visit) {
    const auto& members = memberLists[static_cast<std::size_t>(j)];
    for (std::size_t m = 1; !members.empty() && m <= static_cast<std::size_t>(members[0]); ++m) {
      const int i = SubbasinIndex(members[m]);
      if (i >= 1 && i <= subbasinCount) visit(i);
    }
    const int i = SubbasinIndex(channelCodes[static_cast<std::size_t>(j)]);
    if (i >= 1 && i <= subbasinCount) visit(i);
  };

  // 1. River withdrawal for irrigation.
  if (irrigation) {
    for (int j = 1; j <= olCount + sumtribCount; ++j) {
      forChannelSubbasins(j, [&](int i) {
        const auto ii = static_cast<std::size_t>(i);
        if ((*maxirrig)[0][ii] != 0) return;
        for (int c = 0; c <= tracerCount; ++c)
          (*maxirrig)[static_cast<std::size_t>(c)][ii] = sid[static_cast<std::size_t>(c)][1][ii];
        const double asked = surfaceWaterIrrigation[i].sx;
        BookWithdrawal(i, asked, Withdraw(i, asked), true);
      });
    }
  }

  // 2. The own runoff.
  for (int s = 1; s <= N; ++s) {
    const auto si = static_cast<std::size_t>(s);
    routingSum[0][si] = relativeAreas[0] * sid[0][si][ri];
    for (int c = 1; c <= tracerCount; ++c)
      routingSum[static_cast<std::size_t>(c)][si] = sid[static_cast<std::size_t>(c)][si][ri];
  }

  // 3. The channels.
  for (int j = 1; j <= ChannelCount(); ++j) {
    if (regular && riverflow_table && !IsInflow(j)) {
      forChannelSubbasins(j, [&](int i) {
        const auto ii = static_cast<std::size_t>(i);
        SubbasinRiverRecord& record = riverflow_table[i];
        record.reinfiltrationSubstep = ToSpecificDischarge(record.reinfiltrationSubstep, record.area, timeStep);
        const double taken = Withdraw(i, record.reinfiltrationSubstep);
        BookWithdrawal(i, record.reinfiltrationSubstep, taken, false);
        // The river lost that water within the sub-basin: its outlet discharge is what is left.
        outletBeforeIntake[ii] = taken != 0 ? out[0][ii] : std::numeric_limits<double>::quiet_NaN();
        if (taken != 0) out[0][ii] -= taken;
      });
    }
    const int f = FlowIndex(j);
    const auto fi = static_cast<std::size_t>(f);
    if (IsSumtrib(j)) {
      for (int s = 1; s <= N; ++s) {
        const auto si = static_cast<std::size_t>(s);
        double W = 0, F = 0;
        std::fill(handOver.begin(), handOver.end(), 0.0);  // the tracer masses M_c
        forChannelSubbasins(j, [&](int i) {
          const auto ii = static_cast<std::size_t>(i);
          const double w = abfrel->areaFraction[ii] / abfrel->relativeAreaFactor[ii];
          double q = 0;
          if (!ObservedDischarge(i, q)) q = sid[0][si][ii];
          // Each member leaves its sub-basin with its own value: the group's mean is written
          // over the channel's own sub-basin below, so it is booked here, before that.
          if (booked) booked->outlet[ii] += FlowVolumeM3(i, q / N);
          W += w;
          F += w * q;
          for (int c = 1; c <= tracerCount; ++c)
            handOver[static_cast<std::size_t>(c)] += w * q * sid[static_cast<std::size_t>(c)][si][ii];
        });
        sid[0][si][fi] = W > 0 ? F / W : 0.0;
        for (int c = 1; c <= tracerCount; ++c)
          sid[static_cast<std::size_t>(c)][si][fi] = F != 0 ? handOver[static_cast<std::size_t>(c)] / F : 0.0;
      }
    }
    if (IsInflow(j) && inflowModes[static_cast<std::size_t>(j - olCount - sumtribCount)] == 3) {
      for (int s = 1; s <= N; ++s)
        sid[0][static_cast<std::size_t>(s)][fi] = ToSpecificDischarge(
            sid[0][static_cast<std::size_t>(s)][fi], channelArea[static_cast<std::size_t>(j)], timeStep);
      for (int c = 0; c <= tracerCount; ++c)
        out[static_cast<std::size_t>(c)][fi] = sid[static_cast<std::size_t>(c)][1][fi];
    }
    for (int c = 0; c <= tracerCount; ++c)
      for (int s = 1; s <= N; ++s)
        channelInflow[static_cast<std::size_t>(c)][static_cast<std::size_t>(s)] =
            sid[static_cast<std::size_t>(c)][static_cast<std::size_t>(s)][fi];
    double observed = 0;
    if (j <= olCount && ObservedDischarge(f, observed))
      std::fill(channelInflow[0].begin() + 1, channelInflow[0].end(), observed);
    if (booked) {
      // What enters the channel leaves the sub-basins it drains (booked with their withdrawals)
      // or comes from outside the basin; an internal inflow was booked where it was handed over.
      double entering = 0;
      for (int s = 1; s <= N; ++s) entering += channelInflow[0][static_cast<std::size_t>(s)];
      const double m3 = entering * ChannelUnitM3(j);
      if (!IsInflow(j)) {
        booked->inflow[ri] += m3;
        booked->passedOn += m3;
        // A group's members were booked with the group above.
        if (!IsSumtrib(j)) booked->outlet[fi] += m3;
      } else if (inflowModes[static_cast<std::size_t>(j - olCount - sumtribCount)] != 3) {
        booked->inflow[ri] += m3;
      }
    }
    RouteChannel(j, Bypassed(j));
    AddToRoutingSum(j);
  }

  // 4. The outlet.
  double Q = 0;
  for (int s = 1; s <= N; ++s) {
    const auto si = static_cast<std::size_t>(s);
    for (int c = 0; c <= tracerCount; ++c)
      sid[static_cast<std::size_t>(c)][si][ri] = routingSum[static_cast<std::size_t>(c)][si];
    Q += routingSum[0][si];
  }
  out[0][ri] = Q / N;
  for (int c = 1; c <= tracerCount; ++c) {
    double mixed = 0;
    if (Q > 0)
      for (int s = 1; s <= N; ++s)
        mixed += routingSum[0][static_cast<std::size_t>(s)] / Q *
                 routingSum[static_cast<std::size_t>(c)][static_cast<std::size_t>(s)];
    out[static_cast<std::size_t>(c)][ri] = mixed;
  }

  // 5. Irrigation water taken at the outlet.
  if (irrigation && (*maxirrig)[0][ri] == 0) {
    const double a = abfrel->areaFraction[ri];
    const double b = surfaceWaterIrrigation[r].rel;
    const double V = surfaceWaterIrrigation[r].sx;
    if (a > 0 && b > 0) {
      (*maxirrig)[0][ri] = a / b * out[0][ri] / relativeAreaFactor;
      for (int c = 1; c <= tracerCount; ++c)
        (*maxirrig)[static_cast<std::size_t>(c)][ri] = out[static_cast<std::size_t>(c)][ri];
      const double take = b / a * V * relativeAreaFactor;
      const double before = out[0][ri];
      bool held = false;
      double left = 0;
      for (int s = 1; s <= N; ++s) {
        double& q = sid[0][static_cast<std::size_t>(s)][ri];
        held = held || q < take;
        q = std::max(0.0, q - take);
        left += q;
      }
      // Where a sub-interval could not give the whole take, the step's value is what the
      // sub-intervals kept, so that the reservoirs and the channels below see the same water.
      out[0][ri] = held ? left / N : std::max(0.0, out[0][ri] - take);
      if (booked) {
        booked->abstraction[ri] += OutletVolumeM3(take);
        booked->inflow[ri] += OutletVolumeM3(take - (before - out[0][ri]));
      }
    }
  }
  abstractedAmount = 0;

  // 6.-7. Abstractions, then reservoirs.
  RouteAbstractions(date);
  RouteReservoirs(date);
}

void routingclass::RouteChannel(int j, bool bypass) {
  const int N = subIntervals;
  const auto fi = static_cast<std::size_t>(FlowIndex(j));
  auto& queues = *tracerQueue;
  if (bypass) {
    // The channel's sub-basin drains into a connected reservoir: its water arrives unrouted.
    for (int c = 0; c <= tracerCount; ++c)
      for (int s = 1; s <= N; ++s)
        queues[static_cast<std::size_t>(c)][fi][static_cast<std::size_t>(s)] =
            channelInflow[static_cast<std::size_t>(c)][static_cast<std::size_t>(s)];
    return;
  }
  WqTable& w = wqtab[static_cast<std::size_t>(j)];
  const int S = w.delta[1] + N;
  const double kM = kMain[static_cast<std::size_t>(j)], kF = kFlood[static_cast<std::size_t>(j)];
  std::vector<double>& water = queues[0][fi];
  for (int k = static_cast<int>(w.subchannels); k >= 1; --k) {
    const auto ki = static_cast<std::size_t>(k);
    const double D = ChannelDelay(j, GetMaxSubintervalValue(channelInflow[0]));
    for (int t = 1; t <= tracerCount; ++t) {
      const TracerRecord& tracer = (*tracerTable)[static_cast<std::size_t>(t)];
      const double T = tracer.half_time;
      // Only a radioactive tracer decays on its way; a conservative one keeps its concentration.
      channelDecay[static_cast<std::size_t>(t)] =
          tracer.radioactive && T > 0 ? std::exp(-(D * timeStep / N / 60 / 24) / (T * kLn2Reciprocal)) : 1.0;
    }
    // Times in sub-intervals of this step: position base + N + i holds what leaves in (i - 1, i].
    // Sub-interval s of the inflow arrives over (s - 1 + D, s + D]; the first from where the queued
    // water ends on, so that a delay that grew stretches it over the gap and one that shrank within
    // a sub-interval squeezes it. The arrivals follow the delay's change alone: a table point
    // crossed in a flood gives no one-step spike or dip, and no water is made or lost.
    const int base = (k - 1) * S;
    const double start = w.arrival[ki] - N;
    const double end = std::max(start, N + D);
    const int p = w.queuePos[ki];
    const int last = base + N + static_cast<int>(std::ceil(end));
    for (int c = 0; c <= tracerCount; ++c) {
      std::vector<double>& line = queues[static_cast<std::size_t>(c)][fi];
      std::fill(line.begin() + std::max(p, base + N) + 1, line.begin() + last + 1, 0.0);
    }
    // A delay that shrank by more than a sub-interval lets the inflow catch up with queued water;
    // the two leave together.
    double lo = std::min(start, 1 + D);
    for (int s = 1; s <= N; ++s) {
      const double hi = s + D;
      const double x = channelInflow[0][static_cast<std::size_t>(s)];
      // The sub-interval's water spread evenly over its arrival, one share per position touched.
      const int first = hi > lo ? static_cast<int>(std::floor(lo)) + 1 : static_cast<int>(std::ceil(lo));
      const int to = static_cast<int>(std::ceil(hi));
      for (int i = first; i <= to; ++i) {
        const double share =
            hi > lo ? x * (std::min(hi, static_cast<double>(i)) - std::max(lo, static_cast<double>(i - 1))) / (hi - lo)
                    : x;
        const auto q = static_cast<std::size_t>(base + N + i);
        for (int c = 1; c <= tracerCount; ++c) {
          double& v = queues[static_cast<std::size_t>(c)][fi][q];
          v = MixConcentration(v, water[q], channelInflow[static_cast<std::size_t>(c)][static_cast<std::size_t>(s)],
                               share);
        }
        water[q] += share;
      }
      lo = hi;
    }
    for (int c = 0; c <= tracerCount; ++c) {
      std::vector<double>& line = queues[static_cast<std::size_t>(c)][fi];
      const double decay = c == 0 ? 1.0 : channelDecay[static_cast<std::size_t>(c)];
      for (int q = base + 1; q <= base + S; ++q)
        line[static_cast<std::size_t>(q)] = line[static_cast<std::size_t>(q + N)] * decay;
    }
    w.queuePos[ki] = last - N;
    w.arrival[ki] = end;

    double m2 = water[static_cast<std::size_t>(base + 1)];
    for (int s = 2; s <= N; ++s) m2 = std::max(m2, water[static_cast<std::size_t>(base + s)]);
    const double fF = ChannelFloodShare(j, m2);
    const double fP = w.qvzuq[ki];
    std::vector<double>& previous = w.Qaus[ki];
    // The storage behind the last outflow y is K/(1 - K) y with the recession factor K of its flood
    // share. When the share changes, that water recedes with the new factor: the previous outflow's
    // term is scaled so the storage neither grows nor shrinks by the change alone.
    const double kNow = (1 - fF) * kM + fF * kF, kBefore = (1 - fP) * kM + fP * kF;
    if (kNow >= 0 && kBefore >= 0) {
      const double carried = fF == fP ? 1.0 : (1 - kNow) / (1 - kBefore);
      for (int s = 1; s <= N; ++s) {
        const auto si = static_cast<std::size_t>(s);
        const double x = water[static_cast<std::size_t>(base + s)];
        const double y = previous[si] * carried;
        const double o = (1 - fF) * x * (1 - kM) + (1 - fP) * y * kM + fF * x * (1 - kF) + fP * y * kF;
        channelInflow[0][si] = o;
        previous[si] = o;
      }
    } else {
      // The table's levelling can leave the flood plains a negative share; with a short main
      // storage constant the mixed factor then falls below 0, and the storage would give more
      // than it holds (a negative discharge after it). Such a storage passes its inflow on.
      const double now = std::max(kNow, 0.0), before = std::max(kBefore, 0.0);
      const double carried = (1 - now) / (1 - before);
      for (int s = 1; s <= N; ++s) {
        const auto si = static_cast<std::size_t>(s);
        const double o = water[static_cast<std::size_t>(base + s)] * (1 - now) + previous[si] * carried * before;
        channelInflow[0][si] = o;
        previous[si] = o;
      }
    }
    w.qvzuq[ki] = fF;
  }
}

double routingclass::ChannelFactor(int j) const {
  const auto ji = static_cast<std::size_t>(j);
  if (IsInflow(j)) return totalArea > 0 ? channelArea[ji] / totalArea * relativeAreaFactor : 0.0;
  if (IsSumtrib(j)) {
    double groupWeight = 0;
    ForChannelSubbasins(j, [&](int i) {
      const auto ii = static_cast<std::size_t>(i);
      groupWeight += abfrel->areaFraction[ii] / abfrel->relativeAreaFactor[ii];
    });
    const double own = abfrel->areaFraction[static_cast<std::size_t>(SubbasinIndex(routingCode))];
    return own > 0 ? relativeAreaFactor / own * groupWeight : 0.0;
  }
  return relativeAreas[ji] / abfrel->relativeAreaFactor[static_cast<std::size_t>(FlowIndex(j))];
}

bool routingclass::Bypassed(int j) const {
  const int f = FlowIndex(j);
  return !IsInflow(j) && bypassed && f >= 0 && f < static_cast<int>(bypassed->size()) &&
         (*bypassed)[static_cast<std::size_t>(f)];
}

void routingclass::AddToRoutingSum(int j) {
  const double factor = ChannelFactor(j);
  for (int s = 1; s <= subIntervals; ++s) {
    const auto si = static_cast<std::size_t>(s);
    const double x = channelInflow[0][si] * factor;
    for (int c = 1; c <= tracerCount; ++c) {
      double& sum = routingSum[static_cast<std::size_t>(c)][si];
      sum = MixConcentration(sum, routingSum[0][si], channelInflow[static_cast<std::size_t>(c)][si], x);
    }
    routingSum[0][si] += x;
  }
}

}  // namespace kalmo
