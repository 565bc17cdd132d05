#pragma once
// The land-use parameters of the current step: once a day, at the last step of the day, the
// per-layer parameter grids are interpolated from the land-use table for every cell of the
// process's own region, after the dynamic phenology has advanced by that day; every step the
// daily mean temperature of the phenology accumulates and the vegetation period is counted.

#include <functional>
#include <span>
#include <vector>

#include "framework/modelobject.h"
#include "tables/landuse_parameter_grids.h"
#include "tables/landuse_table_entry.h"

namespace kalmo {

class LanduseParameterUpdate {
 public:
  // Hands a grid-table entry to the periodic grid output (the seven-day mean temperature).
  using PeriodicOutput = std::function<void(int gridIndex)>;

  // One call per time step on every process, outside parallel regions. `stepMinutes` is the
  // step of the evapotranspiration model (1440 when it is switched off). At the end of a day
  // the date is stored as the owner's current date. Failures are thrown: 33 no "temperature"
  // with dynamic phenology, 150 a bad date, the interpolators' codes.
  void Run(modelobject& owner, std::vector<LanduseTableEntry>& table, std::span<const GridMatrix> landuseLayers,
           GridMatrix elevation, LanduseParameterGrids& grids, int hour, int day, int month, int year, int stepMinutes,
           const PeriodicOutput& periodicOutput = nullptr);

  // The same update into four target grids of the caller (per layer: root depth, leaf area
  // index, vegetation coverage, roughness length) instead of the grids' own; every other grid
  // is the grids' own. May be called inside a parallel region (then without its information
  // entry).
  void RunForGrids(modelobject& owner, std::vector<LanduseTableEntry>& table, std::span<const GridMatrix> landuseLayers,
                   GridMatrix elevation, const LanduseParameterGrids& grids, LayerGridList& rootDepth,
                   LayerGridList& leafAreaIndex, LayerGridList& vegetationCoverage, LayerGridList& roughnessLength,
                   int hour, int day, int month, int year, int stepMinutes,
                   const PeriodicOutput& periodicOutput = nullptr);

  // The last step of a day: its hour plus the step-end shift (cut to an integer) is 24.
  static bool IsEndOfDay(int hour, double stepEndShift) { return hour + static_cast<int>(stepEndShift) == 24; }

  // Days in the seven-day mean temperature (0 before the first day end, then 1 .. 7).
  int MovingAverageDays() const { return movingAverageDays; }

 private:
  void EndOfDay(modelobject& owner, std::vector<LanduseTableEntry>& table, std::span<const GridMatrix> landuseLayers,
                GridMatrix elevation, LanduseParameterGrids& grids, bool layersExist, int hour, int day, int month,
                int year, const PeriodicOutput& periodicOutput);
  void UpdateMovingAverage(modelobject& owner, LanduseParameterGrids& grids);
  void UpdateParameters(modelobject& owner, std::vector<LanduseTableEntry>& table,
                        std::span<const GridMatrix> landuseLayers, GridMatrix elevation, LanduseParameterGrids& grids,
                        int day, int month, int year);

  int movingAverageDays = 0;
  GridMatrix temperature = nullptr;  // "temperature"
  GridMatrix meanTheta = nullptr;    // "MeanThetaInRootZone", optional
};

}  // namespace kalmo
