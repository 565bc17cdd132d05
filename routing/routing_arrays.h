#pragma once
// Arrays the discharge routing shares with its routing descriptions and the irrigation model.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "framework/calendar.h"

namespace kalmo {

// [component 0 .. tracers][flow index]: flow index 1..n a sub-basin, n + k inflow number k.
using FlowArray = std::vector<std::vector<double>>;
// [component][sub-interval 0 .. nsub][flow index].
using SubIntervalFlowArray = std::vector<std::vector<std::vector<double>>>;
// [component][flow index][queue position]: the translation queue of each channel.
using QueueArray = std::vector<std::vector<std::vector<double>>>;
// [window row 0..20][observed column]: the observed rows around the current step (row 10).
using ObservedWindow = std::vector<std::vector<double>>;

// Date of a model step; a month below 1 marks a spin-up step.
struct RoutingDate {
  std::int64_t year = 0, month = 0, day = 0, hour = 0;
  bool IsSpinUp() const { return month < 1; }
  bool operator==(const RoutingDate&) const = default;
  // Hours since 1 March of year 0 (Gregorian calendar), so that hour 24 of a day is hour 0 of
  // the next and dated rows can be compared by their distance.
  std::int64_t Hours() const {
    const std::int64_t y = month <= 2 ? year - 1 : year;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yearOfEra = y - era * 400;
    const std::int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    return (era * 146097 + yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear) * 24 + hour;
  }
  // A date of the calendar: month 1..12, a day of that month in that year (29 February in
  // leap years only), hour 0..24.
  bool IsValid() const {
    return month >= 1 && month <= 12 && day >= 1 && day <= DaysInMonth(year, month) && hour >= 0 && hour <= 24;
  }
};

// Per sub-basin index 0..n: its fraction of the model domain (entry 0: the domain's area in
// km2) and the relative-area factor of the routing description whose TG it is (1.0 else).
struct RelativeAreaArrays {
  std::vector<double> areaFraction;
  std::vector<double> relativeAreaFactor;
};

// Water the routing moved in one step, m3 by sub-basin index (rank 0): what left each
// sub-basin's rivers at its outlet, what reached its rivers from upstream or from outside the
// basin, what abstractions and irrigation took from them, and what its rivers could not give
// of the water asked of them (irrigation and the soil's re-infiltration took it all the same).
// `passedOn` sums the outlet water that became another sub-basin's inflow, `handedOn` the
// abstracted water that did. `inflowReceiver` gives, per inflow number, the sub-basin index of
// the routing that holds the inflow.
struct RoutedWater {
  std::vector<double> outlet, inflow, abstraction;
  double passedOn = 0, handedOn = 0;
  std::vector<int> inflowReceiver;
  void Clear() {
    for (auto* v : {&outlet, &inflow, &abstraction}) std::fill(v->begin(), v->end(), 0.0);
    passedOn = handedOn = 0;
  }
};

// How the sub-basins hang together, by sub-basin index.
struct RoutingNetwork {
  std::vector<int> tributaries;  // 2n + 1 entries; from 1 on every tributary, the first 0 ends the list
  std::vector<int> target;       // n + 1: the TG a tributary flows into, 0 for none
  std::vector<int> routingOf;    // n + 1: the routing description (1-based) whose TG it is, 0 for none
};

}  // namespace kalmo
