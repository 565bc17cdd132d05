#pragma once
// One tracer as the soil model holds it: its settings copied from the tracer table, the
// per-sub-basin statistic, the storage stack (level 0 the surface water, 1..L the layers) with
// the concentration at the groundwater table as its companion grid, the grids it reads and the
// concentration grids of the cell's direct runoff and interflow.

#include <memory>
#include <string>
#include <vector>

#include "framework/memory_handling.h"
#include "framework/zonalstatistic.h"
#include "framework/zone_record.h"
#include "soil/control_point_buffer.h"

namespace kalmo {

struct SoilTracer {
  bool radioactive = false;
  // An evaporating tracer is held as a concentration, any other as an amount per area
  // (concentration times water in mm).
  bool evaporating = false;
  double maxConc = 0;
  double decayFactor = 1;  // left after one sub-step; 1 for a stable tracer

  std::vector<ZoneRecord> zones;  // 0..n
  std::unique_ptr<zonalstatistic> statistic;
  std::string statisticsFileName, storageFileName;

  int storageIndex = 0, directIndex = 0, interflowIndex = 0;
  StackMatrix storage = nullptr;
  GridMatrix tableConcentration = nullptr;  // at the groundwater table, the stack's companion
  GridMatrix input = nullptr;               // concentration of the water input
  GridMatrix siltingUp = nullptr;           // of the silting-up water, or none
  GridMatrix directRunoff = nullptr, interflow = nullptr;
  GridMatrix groundwater = nullptr;  // the groundwater model's layer-1 concentration, or none
  // The snow model's tracer storage of the pack, which water freezing on the ground joins (layered
  // snow only), or none.
  GridMatrix snowPack = nullptr;

  bool hasPointTable = false;
  ControlPointBuffer point;

  // Base-flow concentration of the step per zone (0..n), booked by the cells, summed on rank 0.
  std::vector<ZoneRecord> baseflowSums;
  std::vector<double> baseflowResidues;
};

}  // namespace kalmo
