#pragma once
// A grid rule of the data assimilation: at each listed date a grid of the grid table is
// replaced by the grid file of that entry; optionally the new total is split into the liquid
// and solid snow storages by their former ratio (and so on glaciers).

#include <string>

#include "framework/memory_handling.h"
#include "framework/state_range.h"
#include "routing/data_assimilation_entity.h"

namespace kalmo {

class data_assimilation_grid_entity : public data_assimilation_entity {
 public:
  // Reads the rule's keys from `definition`, checks its grids and positions the list on the
  // run's start. Fatal codes: 1210 (no such grid), 1211/1212 (snow storages missing with the
  // split on), 1214/1215/1216 (glacier grids missing with the weighing on), 1200 (list file
  // cannot be opened), 1299 (a key missing), 21 (a grid the list names for the run's period
  // cannot be opened).
  data_assimilation_grid_entity(DiagnosticsLog& log, data_assimilation& owner, const std::string& definition,
                                const AssimilationStartDate& start);

  void Apply(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year) override;

  const std::string& GridId() const { return gridId; }
  // The grid table entry the rule replaces.
  int TargetIndex() const { return targetIndex; }
  // Whether the last Apply replaced the grid.
  bool Applied() const { return applied; }
  const std::string& EntryFileName() const { return entryFileName; }
  bool SplitIntoLiquidAndSolid() const { return splitIntoLiquidAndSolid; }
  bool WeighingByGlacierizedFraction() const { return weighingByGlacierizedFraction; }
  double DefaultLiquidPercentage() const { return defaultLiquidPercentage; }

  // Splits the total `total` into liquid and solid parts by the former ratio of `liquid` to
  // `solid`, or by `liquidPercent` % when there was no solid part.
  static void SplitTotal(double total, double liquidPercent, double& liquid, double& solid);
  // The values an observation of the grid `gridId` may hold: temperatures in degrees Celsius
  // (kelvin for the snow pack's), storages not negative, any other grid finite.
  static StateRange ObservedRange(const std::string& gridId);

 protected:
  bool ReadEntry() override;
  void EntryInvalid() override;

 private:
  int RequireEntityGrid(const std::string& name, int code, bool glacierGrid);
  // Every grid the list names for a date of the run (from its start to its end date) must be a
  // file that opens: a typo is refused at set-up (code 21) naming the list, its line, the date
  // and the grid, not in the step that would read it.
  void CheckListedGrids() const;
  // Splits the new total of the cells that `observed` gives a value.
  void SplitOwnCells(GridMatrix observed);

  bool splitIntoLiquidAndSolid = false;
  bool weighingByGlacierizedFraction = false;
  std::string gridId;
  double defaultLiquidPercentage = 0;
  std::string headerTitle;
  std::string entryFileName;
  int targetIndex = 0, liquidIndex = 0, solidIndex = 0;
  bool applied = false;
  int glacierLiquidIndex = 0, glacierSolidIndex = 0, glacierTotalIndex = 0, glacierizedIndex = 0;
};

}  // namespace kalmo
