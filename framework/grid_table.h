#pragma once
// The run's shared table of named grids and stacks. Components exchange grids only by
// name through it; index 0 is unused, 1..999 hold grids and 1000 means "table full".

#include <array>
#include <cstdint>
#include <string>

#include "framework/memory_handling.h"

namespace kalmo {

class zonalstatistic;

struct GridTableEntry {
  GridMatrix grid = nullptr;
  GridMatrix sumGrid = nullptr;
  GridMatrix minGrid = nullptr;
  GridMatrix maxGrid = nullptr;
  StackMatrix stack = nullptr;
  int levels = 1;
  std::string fileName;
  std::string sumFileName, minFileName, maxFileName;
  std::string name;
  int outputMode = 0;
  int periodStatistics = 0;
  int writeMin = 0, writeMax = 0;
  int accumulatorsSet = 0;
  int fillcode = 0;
  int noStackCopy = 0;
  double stepCount = 1.0;
  int vegetationStatistics = 0;
  GridMatrix vegetationGrid = nullptr;
  std::string vegetationFileName;
  int vegetationWrite = 0, vegetationReset = 0;
  GridMatrix vegetationStartGrid = nullptr, vegetationStopGrid = nullptr, vegetationDurationGrid = nullptr;
  // Periodic re-reading of standard grids.
  int periodCount = -1, periodsElapsed = -1, periodStep = 0, stepInPeriod = 0, lastDatePart = 0;
  int unusedSectionValue = 0;
  std::string periodUnit, periodicFileName;
  bool persistent = true, holdActive = false;
  GridMatrix baseGrid = nullptr;
  int holdSteps = 0, holdCount = 0;
  double defaultValue = 0.0;
  std::string writeName;
  int statcode = 0;
  std::string statfile;
  void* statZoneRecords = nullptr;
  zonalstatistic* statistic = nullptr;
  GridMatrix statZoneGrid = nullptr;
  int* statRankTable = nullptr;
  int readcode = 1;
  int writeNameOwned = 0;
  std::int64_t sameDateCount = 0;
  std::int64_t lastYear = 0, lastMonth = 0, lastDay = 0, lastHour = 0;
  std::int64_t firstRow = 0, lastRow = 0;
  bool hasLatitudeGrid = false, hasLongitudeGrid = false;
  int latitudeGridIndex = 0, longitudeGridIndex = 0;

  bool IsFree() const { return fileName.empty(); }
};

class GridTable {
 public:
  static constexpr int kSize = 1001;
  static constexpr int kFullIndex = 1000;

  GridTableEntry& operator[](int index) { return entries[static_cast<std::size_t>(index)]; }
  const GridTableEntry& operator[](int index) const { return entries[static_cast<std::size_t>(index)]; }

  // The lowest free index among 1..999, or 1000 when none is free. Every registration of a
  // new grid takes its index from here, so that a live entry is never overwritten.
  int FirstFreeIndex() const;

 private:
  std::array<GridTableEntry, kSize> entries{};
};

}  // namespace kalmo
