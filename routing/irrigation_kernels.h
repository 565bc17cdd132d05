#pragma once
// The irrigation rules as plain functions: the amount of one cell from its irrigation-table
// entry, and the share of the sub-basins' surface-water demand that the river and the
// reservoirs can supply. Amounts are mm per step of dt minutes; daily values scale by dt / 1440.

#include <cstdint>
#include <vector>

#include "tables/irrigation_table.h"
#include "soil/subbasin_river_record.h"

namespace kalmo {

struct IrrigationCellInput {
  double sb1 = 0, sbLow = 0, sbHigh = 0;  // soil moisture and its lower and upper limits
  double etr2etp = 1;                     // ratio of real to potential evapotranspiration
  double rootDepth = 0;                   // m
  double maxPumping = 0;                  // mm per step, for water from groundwater
  double previous = 0;                    // the cell's amount of the previous step
  double snow = 0;                        // snow water equivalent on the cell, mm
  double topSoilTemperature = 10;         // °C of the uppermost soil layer
};

// Origin of an entry's water.
enum IrrigationOrigin : int { kFromGroundwater = 1, kFromSurfaceWater = 2 };

// The table entry of irrigation code `code` (truncated), or null for a code below 1, above the
// table's count or an entry whose method is below 1.
const IrrigationTableEntry* IrrigationEntry(const std::vector<IrrigationTableEntry>& table, double code);

// The cell's amount of this step (0 without an entry); water from groundwater is capped at
// the pumping capacity. A field under snow or with its uppermost soil layer below 0 °C (frozen
// ground, which the water could not enter) is not irrigated, whatever its method: the
// irrigation under way stops and starts afresh once the field is open again.
double IrrigationCellAmount(const IrrigationTableEntry* entry, const IrrigationCellInput& in, double dt,
                            std::int64_t month, std::int64_t day);

// Per sub-basin 1..n (index 0 unused) on the way in: the mean surface-water demand `demand`,
// the river water `river` (maxirrig) and the reservoir water `reservoir` available; on the
// way out `river` holds the supply ratio, `reservoir` the reservoir water taken, `scale` the
// factor every amount of the sub-basin is multiplied with. Returns whether any sub-basin is
// short of water (only then the amounts are scaled). The river water taken in a sub-basin is
// subtracted from the available water and the river records downstream of it; `records`
// may be null.
struct IrrigationSupply {
  std::vector<double> demand, river, reservoir, scale, hasDemand;
};
bool ShareSurfaceWater(IrrigationSupply& s, const std::vector<int>& target, const std::vector<double>& areaFraction,
                       double dt, SubbasinRiverRecord* records);

}  // namespace kalmo
