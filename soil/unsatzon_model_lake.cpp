// The soil model's part of the lake model: cells marked as lakes start with saturated soil and
// the groundwater at the surface; the second initialisation method also lowers the elevation
// by the pond's depth, flattens the slope and switches drainage and irrigation off there.

#include <algorithm>

#include "framework/diagnostics_log.h"
#include "soil/unsatzon_model.h"
#include "tables/soil_table_entry.h"

namespace kalmo {

namespace {

// Reads the lake section of the control file and changes the start state of lake cells in place.
// It leaves early without a lake grid, with the switch at 0 or with hruMode set; a missing pond
// setting or an unknown method ends in an error. One loop then visits the process's own cells and
// lets the ponding test decide which of them start wet.
constexpr int kLakeSetUpCode = 215;
const char* const kRule = "\n\n=======================================\n";

}  // namespace

// With storageMode 0 or less the ponding is not looked at. Otherwise it must exceed a limit set by
// the method: 0.5 passes under method 2 (0.3) but not under method 1 (1.0).
bool LakeCellStartsSaturated(int method, int storageMode, double ponding) {
  if (storageMode <= 0) return true;
  return ponding > (method == 2 ? 0.3 : 1.0);
}

void unsatzonmodellklasse::ReadLakeModel(const std::string& section) {
  if (FindGrid("lake_codes") <= 0) {
    *log << "INFO: no LAKE-grid was found in " << moduleName << "\n"
         << "Lake modelling is switched off for " << moduleName << "."
         << "[end-entry]";
    return;
  }
  OpenControlFile();
  FindSection(section, true);
  ReadValue(lakeModelSwitch, "flow control parameter for " + section);
  // The error flags are cleared first, so that fail() tells of the closing alone and not of an
  // earlier read.
  auto close = [&] {
    controlFile.clear();
    controlFile.close();
    if (controlFile.fail()) {
      Fatal(*log, 11, "error closing ", controlFileName, "after reading initialization method for ", section);
    }
  };
  if (hruMode != 0) lakeModelSwitch = 0;
  if (lakeModelSwitch == 0) {
    close();
    return;
  }
  if (pondSwitch != 1) {
    controlFile.close();
    *log << "ERROR:" << kRule << "!!!! ERROR !!!! \n\n"
         << "Error in initialization method for " << section << ".\n"
         << "pond_use must be set in " << moduleName << "\n"
         << "for using the " << section << kRule << "[end-entry]";
    throw kLakeSetUpCode;
  }
  ReadValue(lakeInitMethod, "initialization method for " + section);
  close();
  lakeCodes = (*gridTable)[RequireGrid("lake_codes")].grid;
  if (lakeInitMethod != 1 && lakeInitMethod != 2) {
    Fatal(*log, kLakeSetUpCode, kRule, "!!!! ERROR !!!! \n\n ", "Error in initialization method for ", section, ".\n",
          "Allowed values are 1 (no change of grids) or 2 (adjust DEM, SLOPE, DRAIN).\n",
          "In either case, theta_soil will be set to saturation,\n",
          "if the cell is marked as lake and POND is > 0. Also, the groudwater level\n", "will be set to 0.", kRule);
  }
  const bool adjust = lakeInitMethod == 2;
  GridMatrix dem = (*gridTable)[2].grid;
  const int irrigationIndex = irrigationTable && !irrigationTable->empty() ? FindGrid("irrigation_amounts") : 0;
  GridMatrix irrigation = irrigationIndex > 0 ? (*gridTable)[irrigationIndex].grid : nullptr;
  for (int r = firstRow; r <= lastRow; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      // Code 0 counts as a lake; nodata, negative codes and NaN are skipped, NaN because the
      // comparison is negated.
      if (!IsOwnCell(r, c) || !lakeCodes[r] || lakeCodes[r][c] == nodata || !(lakeCodes[r][c] >= 0)) continue;
      const double pond = pondingStorage && pondingStorage[r] ? pondingStorage[r][c] : 0.0;
      if (LakeCellStartsSaturated(lakeInitMethod, storageMode, pond)) {
        if (adjust) {
          if (drainageSwitch == 1 && drainageLevel) drainageLevel[r][c] = -1;
          if (slopeAngle) slopeAngle[r][c] = 0;
          if (irrigation && irrigation[r]) irrigation[r][c] = 0;
        }
        groundwaterDistance[r][c] = 0;
        groundwaterLevel[r][c] = 1;
        if (const SoilTableEntry* soil = SoilOf(r, c)) {
          // Layers beyond the soil's own repeat its last value: with LayerCount 3, layer 5 takes
          // theta_sat[3].
          for (int k = 1; k < layerCount; ++k)
            theta[r][c][k] = soil->theta_sat[static_cast<std::size_t>(std::min(k, soil->LayerCount))];
        }
      }
      // This stands outside the ponding test, so method 2 also lowers lake cells that did not
      // start saturated. A storage of 2500 mm lowers the elevation by 2.5 m.
      if (adjust && dem && dem[r] && maxPondingStorage) dem[r][c] -= maxPondingStorage[r][c] / 1000.0;
    }
  }
  // The loop lowered only this process's cells, so the elevation grid is gathered afterwards.
  if (adjust) MPIGatherGrid(2, dem);
}

}  // namespace kalmo
