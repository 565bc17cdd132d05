#pragma once
// What a sub-model keeps per tracer: the zone sums and table of the tracer's concentration,
// and the grids of the concentration in the module's storage and in its outflow.

#include <memory>
#include <string>
#include <vector>

#include "framework/memory_handling.h"
#include "framework/zonalstatistic.h"
#include "framework/zone_record.h"

namespace kalmo {

struct TracerState {
  std::vector<ZoneRecord> zones;  // 0..zoneCount
  std::unique_ptr<zonalstatistic> statistic;
  std::string statisticsFileName;
  std::string storageFileName;
  int storageIndex = 0;  // grid-table entries; 0 while not registered
  int fluxIndex = 0;
  GridMatrix storageGrid = nullptr;  // rows 1..nrows
  GridMatrix fluxGrid = nullptr;     // rows 1..nrows
  GridMatrix inputGrid = nullptr;    // the inflow concentration a sub-model binds (not owned)
};

}  // namespace kalmo
