#pragma once
// A reservoir rule of the data assimilation: at each listed date the water level of a
// reservoir or lake is set to the observed one. Lists come in two layouts: "kalmo" (the
// station-file layout, entries read word by word) and "bafu" (fixed columns, line by line).
// The rule lives on rank 0 only, where the routing holds its reservoirs.

#include <string>

#include "routing/data_assimilation_entity.h"

namespace kalmo {

class ReservoirLevelSetter;

class data_assimilation_reservoir_entity : public data_assimilation_entity {
 public:
  // Reads the rule's keys, finds the reservoir and positions the list on the run's start.
  // Fatal codes: 1220 (no reservoir with the lake code, or an unknown format), 1200 (list
  // file cannot be opened), 1205 (first entry without a valid date), 1299 (a key missing, or
  // a "bafu" line too short while the list is positioned).
  data_assimilation_reservoir_entity(DiagnosticsLog& log, data_assimilation& owner, const std::string& definition,
                                     const AssimilationStartDate& start, ReservoirLevelSetter* reservoirs);

  void Apply(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year) override;

  int LakeId() const { return lakeId; }
  const std::string& ListFormat() const { return listFormat; }
  int SkipRows() const { return skipRows; }
  double EntryLevel() const { return entryLevel; }
  const std::string& Title() const { return title; }

  // The date and level of a "bafu" line (columns from 0: year 22-25, month 27-28, day 30-31,
  // hour 33-34, level 39-48). False when the line does not reach the hour columns or a field
  // cannot be read.
  static bool ParseBafuLine(const std::string& line, std::int64_t& year, std::int64_t& month, std::int64_t& day,
                            std::int64_t& hour, double& level);

 protected:
  bool ReadEntry() override;
  void EntryInvalid() override;

 private:
  bool IsBafu() const { return listFormat.find("bafu") != std::string::npos; }

  int lakeId = 0;
  ReservoirLevelSetter* reservoir = nullptr;
  double averageWaterTable = 0;
  std::string title;
  std::string listFormat = "kalmo";
  std::string currentLine;
  int skipRows = 0;
  double entryLevel = 0;
  bool positioning = false;  // set while the list is positioned on the run's start
};

}  // namespace kalmo
