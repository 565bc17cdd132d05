#pragma once
// What the set-up contributes to the coupling with an external model: the [ExternalCoupling]
// settings, the link of every exchanged item to a grid or a registered statistic, the
// import of the external model's grids, the accumulation of exported quantities between two
// exchanges and the export of grids and statistics tables.

#include <cstdint>
#include <string>
#include <vector>

#include "framework/modelobject.h"
#include "framework/statistics_registry.h"

namespace kalmo {

struct ExternalReadGrid {
  std::string externalName;  // file the external model writes
  std::string internalName;  // grid of the grid table it is read into
  int fillCode = 0;          // fill mode handed to the grid reader
  int renameCode = 0;        // 1 rename after reading, 0 delete, other values leave the file
  GridMatrix linkedGrid = nullptr;
};

struct ExternalWriteGrid {
  std::string externalName;
  std::string internalName;
  std::string writeCode;  // "Sum", "Mean", "SumTotal..." or anything else (the current value)
  GridMatrix linkedGrid = nullptr;
  std::int64_t linkedFirstRow = 0, linkedLastRow = -1;  // rows the linked grid holds
  GridMatrix accumulationGrid = nullptr;                // rows 1..nrows; only for the accumulating codes
};

struct ExternalStatistic {
  std::string externalName;  // table file
  std::string entity;        // part of the title of a registered statistic
  std::string writeCode;
  StatisticsRegistryEntry* linkedEntry = nullptr;  // rank 0 only
  // Sum since the last export per column (index 0 unused). Kept per statistic, so that two
  // statistics linked to one table do not add into each other's sums.
  std::vector<double> exchangeSums;
};

class ExternalCoupling {
 public:
  // Longest file name, grid name or entity, and longest write code, of an item.
  static constexpr std::size_t kMaxNameLength = 2400;
  static constexpr std::size_t kMaxWriteCodeLength = 49;

  // Reads [ExternalCoupling] from the compiled control file (setup's controlFileName) on
  // every process and makes the accumulation grids. Without the section coupling is off.
  void GetCouplingParameters(modelobject& setup);
  // Links every item to its grid (codes 1003, 1004) and, on rank 0, every statistic to the
  // first registered statistic whose title holds its entity (code 1005).
  void LinkExchangeData(modelobject& setup, StatisticsRegistryEntry* registry, int registrySize);
  // Reads the external model's grids (every process), then rank 0 renames or deletes them
  // and deletes the synchronisation file. Collective.
  void ReadExternalGrids(modelobject& setup, std::int64_t year, std::int64_t month, std::int64_t day,
                         std::int64_t hour);
  // End of a step without an export: adds the step to the grid accumulators and the statistic sums.
  void AccumulateExchangeData(modelobject& setup);
  // End of a step with an export: writes every exchange grid (collective gathers) and, on
  // rank 0, every statistics table; `zoneCount` is the number of zones of the zone grid.
  void WriteExchangeData(modelobject& setup, std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year,
                         bool dayEnds, bool monthEnds, bool yearEnds, int zoneCount);
  // Frees the items and their accumulation grids.
  void Release(modelobject& setup);

  bool IsCouplingOn() const { return couplingMode == 1; }
  const std::string& GetSyncFileName() const { return syncFileName; }
  const std::string& GetInformFileName() const { return informFileName; }
  const std::string& GetInformFileContent() const { return informFileContent; }
  std::int64_t GetWaitInterval() const { return waitInterval; }
  char GetCouplingModeLetter() const { return couplingModeLetter; }
  int GetExternalTimeStep() const { return externalTimeStep; }
  bool HasExternalGroundwaterTable() const;

  int couplingMode = 0;
  std::string syncFileName;
  std::int64_t waitInterval = 100;
  char couplingModeLetter = 'I';
  int externalTimeStep = 0;
  std::vector<ExternalReadGrid> readGrids;
  std::vector<ExternalWriteGrid> writeGrids;
  std::vector<ExternalStatistic> statistics;
  std::string informFileName;
  std::string informFileContent;
  int exchangeStepCount = 0;
  StatisticsRegistryEntry* registry = nullptr;
  int registrySize = 0;

 private:
  void ReadItems(modelobject& setup);
  // Adds the linked grid into the accumulation grid on the process's own cells (then
  // divided by `divisor` when it is not 1); every other cell holds nodata.
  void AddToAccumulation(modelobject& setup, ExternalWriteGrid& item, double divisor) const;
  void ResetAccumulation(modelobject& setup, GridMatrix grid) const;
  // Writes `grid` whole from rank 0 under each of `names`: gathered from the processes that
  // own the cells, nodata outside the domain.
  void WriteExchangeGrid(modelobject& setup, GridMatrix grid, const std::vector<std::string>& names) const;
  void WriteStatisticTable(modelobject& setup, ExternalStatistic& item, std::int64_t hour, std::int64_t day,
                           std::int64_t month, std::int64_t year, int zoneCount);
};

}  // namespace kalmo
