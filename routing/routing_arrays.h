#pragma once
// Arrays the discharge routing shares with its routing descriptions and the irrigation model.

#include <vector>

namespace kalmo {

// [component 0 .. tracers][flow index]: flow index 1..n a sub-basin, n + k inflow number k.
using FlowArray = std::vector<std::vector<double>>;
// [component][sub-interval 0 .. nsub][flow index].
using SubIntervalFlowArray = std::vector<std::vector<std::vector<double>>>;

// Per sub-basin index 0..n: its fraction of the model domain (entry 0: the domain's area in
// km2) and the relative-area factor of the routing description whose TG it is (1.0 else).
struct RelativeAreaArrays {
  std::vector<double> areaFraction;
  std::vector<double> relativeAreaFactor;
};

// How the sub-basins hang together, by sub-basin index.
struct RoutingNetwork {
  std::vector<int> tributaries;  // 2n + 1 entries; from 1 on every tributary, the first 0 ends the list
  std::vector<int> target;       // n + 1: the TG a tributary flows into, 0 for none
  std::vector<int> routingOf;    // n + 1: the routing description (1-based) whose TG it is, 0 for none
};

}  // namespace kalmo
