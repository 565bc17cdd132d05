#pragma once
// What every sub-model receives from the run's set-up: output switches and directories,
// grid geometry and row band, zone data, end date, parameter tables, coordinates and the
// results of the domain decomposition. The application fills one record and hands it to
// each sub-model constructor, which passes it on to its base.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/halo_strip.h"
#include "framework/hydrologic_response_unit.h"
#include "framework/modelobject.h"
#include "framework/zone_record.h"

namespace kalmo {

class DiagnosticsLog;
class LanduseTableEntry;
class MultilayerLanduseEntry;
class SoilTableEntry;

struct SubmodelContext {
  DiagnosticsLog* log = nullptr;
  std::string controlFileName;  // the compiled control file
  bool asciiOutput = false, doubleOutput = false, netcdfOutput = false;
  const std::string* inputDirectory = nullptr;
  const std::string* outputDirectory = nullptr;
  int logInterval = 1;             // hours between two step log lines
  double stepEndShiftMinutes = 0;  // min_to_int_end

  int ncols = 0, nrows = 0;
  double xllcorner = 0, yllcorner = 0, cellsize = 0, nodata = -9999.0;
  int firstRow = 0, lastRow = 0;
  GridTable* gridTable = nullptr;

  // Zone data of the set-up (shared, not owned). Without a rank table the sub-model stays
  // switched off and reads no section.
  const std::vector<ZoneRecord>* zoneTable = nullptr;  // ranks 0..zoneCount
  const std::vector<int>* zoneRankTable = nullptr;     // codes 0..maxZoneCode
  const std::vector<RowExtent>* rowExtents = nullptr;
  int zoneCount = 0;
  int maxZoneCode = 0;

  std::int64_t endHour = 0, endDay = 0, endMonth = 0, endYear = 0;
  // Month lengths 1..12 with February of the model time.
  std::array<int, 14> daysPerMonth{0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31, 0};

  std::vector<LanduseTableEntry>* landuseTable = nullptr;
  std::vector<MultilayerLanduseEntry>* multilayerLanduseTable = nullptr;
  std::vector<SoilTableEntry>* soilTable = nullptr;

  std::vector<std::int64_t>* cellCountsPerProcess = nullptr;
  HaloStripList* haloSendList = nullptr;
  HaloStripList* haloReceiveList = nullptr;
  int hruMode = 0;
  HydrologicResponseUnitList* hruList = nullptr;

  // [coordinates]: degrees, and hours from data time to local time.
  double latitude = 0, longitude = 0, referenceMeridian = 0, timeShift = 0;
};

}  // namespace kalmo
