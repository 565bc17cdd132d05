// The cell rules of irrigation and the sharing of surface water among the sub-basins.
#include "routing/irrigation_kernels.h"

#include <algorithm>

namespace kalmo {

const IrrigationTableEntry* IrrigationEntry(const std::vector<IrrigationTableEntry>& table, double code) {
  // Written as a negation so that a NaN code is refused too.
  if (table.empty() || !(code >= 1)) return nullptr;
  // Slot 0 carries the number of entries; the vector's size caps it, so the index below stays in
  // bounds.
  const int count = std::min(table[0].code, static_cast<int>(table.size()) - 1);
  if (code > count) return nullptr;
  const IrrigationTableEntry& e = table[static_cast<std::size_t>(code)];
  return e.method >= 1 ? &e : nullptr;
}

double IrrigationCellAmount(const IrrigationTableEntry* entry, const IrrigationCellInput& in, double dt,
                            std::int64_t month, std::int64_t day) {
  if (!entry) return 0.0;
  if (in.snow > 0 || in.topSoilTemperature < 0) return 0.0;
  double amount = in.previous;
  // Moisture 0.2, upper limit 0.3 and roots of 0.5 m lack 50 mm; a step of 60 minutes gets 50 * 60
  // / 1440, about 2.08 mm.
  const double refill = (in.sbHigh - in.sb1) * in.rootDepth * 1000 * dt / 1440;
  // An irrigation under way goes on within the day until the soil is wet again.
  const auto keepOrStop = [&] { return dt < 1440 && in.sb1 < in.sbHigh ? amount : 0.0; };
  switch (entry->method) {
    case 4:
      amount = in.etr2etp < entry->minETRtoETP ? (amount == 0 ? refill : amount) : keepOrStop();
      break;
    case 3:
      // The rate is fixed when irrigation starts and kept while it runs. With limits 0.2 and 0.3
      // it starts at 0.19, goes on at 0.25 and stops at 0.3; a daily step stops at 0.2 already.
      amount = in.sb1 < in.sbLow ? (amount == 0 ? refill : amount) : keepOrStop();
      break;
    case 1:
    case 2:
      amount = 0;
      for (int k = 1; k <= entry->tabcnt && k < static_cast<int>(entry->months.size()); ++k) {
        const auto ki = static_cast<std::size_t>(k);
        if (entry->months[ki] == month && entry->days[ki] == day) {
          // The first matching date wins; 24 mm a day gives 1 mm in a step of 60 minutes.
          amount = entry->amounts[ki] * dt / 1440;
          break;
        }
      }
      break;
    default:
      break;
  }
  if (entry->origin == kFromGroundwater) amount = std::min(amount, in.maxPumping);
  return amount;
}

namespace {

// The record's discharge less `water` mm over the sub-basin M, and its flow from it.
void LowerRecord(SubbasinRiverRecord& record, double water, double fM, double A, double dt) {
  if (record.routingIndex == 0) return;
  record.discharge -= water * A * fM / (dt * 0.06);
  record.flow[0] = record.area > 0 ? dt * record.discharge / record.area * 0.06 : 0.0;
  // Discharge and flow are reset together so that the record stays consistent.
  if (record.flow[0] < 0) {
    record.flow[0] = 0;
    record.discharge = 0;
  }
}

}  // namespace

bool ShareSurfaceWater(IrrigationSupply& s, const std::vector<int>& target, const std::vector<double>& f, double dt,
                       SubbasinRiverRecord* records) {
  const int n = static_cast<int>(s.demand.size()) - 1;
  // Slot 0 of the fractions holds the area they refer to; sub-basins start at 1.
  const double A = f.empty() ? 0.0 : f[0];
  std::vector<double> F(static_cast<std::size_t>(n) + 1, 0.0);
  for (int i = 1; i <= n; ++i) {
    const auto ii = static_cast<std::size_t>(i);
    // Reservoir water is used first, and the river is asked only for the rest.
    F[ii] = s.reservoir[ii] > 0 ? std::min(s.demand[ii], s.reservoir[ii]) : 0.0;
  }
  // River water taken in each sub-basin M that a sub-basin flows into, passed down the network.
  for (int i = 1; i <= n; ++i) {
    const int M = target[static_cast<std::size_t>(i)];
    if (M < 1 || M > n) continue;
    const auto Mi = static_cast<std::size_t>(M);
    // With demand 10, reservoir share 4 and river water 5, the river gives min(5, 6) = 5.
    const double N = std::max(0.0, std::min(s.river[Mi], s.demand[Mi] - F[Mi]));
    if (records) LowerRecord(records[M], N, f[Mi], A, dt);
    // Follows the targets until one lies outside 1..n, so the network must not contain a loop.
    for (int D = target[Mi]; D >= 1 && D <= n; D = target[static_cast<std::size_t>(D)]) {
      const auto Di = static_cast<std::size_t>(D);
      // Depth is converted between areas: 5 mm on a fraction of 0.1 is 2.5 mm on one of 0.2.
      if (f[Di] > 0) s.river[Di] = std::max(0.0, s.river[Di] - N * f[Mi] / f[Di]);
      // Downstream the river lacks the water actually taken, not the whole demand.
      if (records) LowerRecord(records[D], N, f[Mi], A, dt);
    }
  }
  bool shortage = false;
  for (int i = 1; i <= n; ++i) {
    const auto ii = static_cast<std::size_t>(i);
    const double need = s.demand[ii] - F[ii];
    if (s.hasDemand[ii] > 0 && need > 1e-8) {
      const double r = s.river[ii] / need;
      // From here on `river` holds a ratio, no longer an amount; 3 mm for a need of 6 gives 0.5.
      s.river[ii] = std::min(1.0, r);
      if (r < 1) shortage = true;
    } else {
      s.river[ii] = 1;
    }
    if (s.demand[ii] > s.reservoir[ii]) shortage = true;
  }
  s.scale.assign(static_cast<std::size_t>(n) + 1, 1.0);
  for (int i = 1; i <= n; ++i) {
    const auto ii = static_cast<std::size_t>(i);
    const double Y = s.reservoir[ii], P = s.river[ii];
    const double g = Y > 0 ? std::min(1.0, F[ii] / Y) : 0.0;
    const double w = Y + P > 0 ? Y / (Y + P) : 0.0;
    s.scale[ii] = P * (1 - w) + w * g;
    // Overwritten only after the available amount has been used for the weights above.
    s.reservoir[ii] = F[ii];
  }
  return shortage;
}

}  // namespace kalmo
