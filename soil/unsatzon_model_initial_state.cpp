// The initial state of the soil columns: geodetic heads, water content, heads and the
// groundwater level (read or a hydrostatic cold start), the lower temperature boundary, the
// irrigation and drainage grids, the glacier share of the sub-basins and the soil water at
// the start of the run.

#include <mpi.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>

#include "framework/diagnostics_log.h"
#include "framework/patient_wait.h"
#include "framework/text_helpers.h"
#include "soil/column_kernels.h"
#include "soil/soil_initial_state.h"
#include "soil/unsatzon_model.h"
#include "tables/irrigation_table.h"
#include "tables/landuse_table_entry.h"
#include "tables/soil_table_entry.h"

namespace kalmo {

namespace {

// Appends one line to the module log of `rank` (a file of the working directory).
void AppendModuleLog(DiagnosticsLog& log, int rank, const std::string& text) {
  const std::string name = "modell_" + std::to_string(rank) + ".log";
  std::FILE* f = std::fopen(name.c_str(), "a+");
  if (!f) Fatal(log, 15, "error opening ", name);
  // The result is kept so that the file is closed even after a failed write. fclose is checked
  // too, because buffered text may fail only when it is flushed.
  const bool written = std::fputs(text.c_str(), f) >= 0;
  if (std::fclose(f) != 0 || !written) Fatal(log, 16, "cannot close ", name);
}

// The format must contain exactly one conversion for a double; text beyond 255 characters is cut
// off.
std::string Formatted(const char* format, double a) {
  char text[256];
  std::snprintf(text, sizeof text, format, a);
  return text;
}

}  // namespace

int unsatzonmodellklasse::GroundwaterLayerOfColdStart() const {
  return ColdStartGroundwaterLayer(layerCount, iniGwLevel);
}

// Storage modes 1 and 3 take the water content, heads and groundwater grids from files, so only
// the geodetic heads are built here. Mode 2 starts hydrostatically from the groundwater distance
// of each cell, and other modes from the single level iniGwLevel.
void unsatzonmodellklasse::InitialiseColumns() {
  const int L = layerCount;
  const bool readAll = storageMode == 1 || storageMode == 3;
  // Written as a negated comparison so that NaN is rejected along with zero and negative levels.
  if (!readAll && storageMode != 2 && !(iniGwLevel > 0.0)) {
    Fatal(*log, 17, "error in control file, ini_gw_level (", iniGwLevel, ") of ", moduleName,
          " must be positive for a cold start; ");
  }
  const int coldLayer = readAll || storageMode == 2 ? 0 : GroundwaterLayerOfColdStart();
  coldStartTablePending = !readAll;
  // Threads record a missing soil here and the error is raised after the loop, since a parallel
  // loop must not be left early. The exchange succeeds only while the value is 0, so one failing
  // row is kept and not overwritten.
  std::atomic<int> missingSoilRow{0};

#pragma omp parallel for schedule(runtime)
  for (int r = firstRow; r <= lastRow; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      double* geo = geodeticHeads[r][c];
      double* th = theta[r][c];
      double* hh = hydraulicHeads[r][c];
      const bool zone = zoneGrid && zoneGrid[r] && zoneGrid[r][c] != nodata;
      const bool own = IsOwnCell(r, c);
      // When the state is read, every cell with a zone in the band gets geodetic heads, whether or
      // not this process owns it. A cold start computes own cells only.
      const bool computed = readAll ? zone : own;
      const SoilTableEntry* soil = computed ? SoilOf(r, c) : nullptr;
      if (computed && !soil) {
        int expected = 0;
        missingSoilRow.compare_exchange_strong(expected, r);
      }
      if (!soil) {
        for (int k = 1; k <= L; ++k) {
          geo[k] = nodata;
          hh[k] = nodata;
          if (!readAll) th[k] = nodata;
        }
        // The groundwater grids are written only within the column extent of the row; cells
        // outside it are left untouched.
        if (!readAll && r >= firstRow && static_cast<std::size_t>(r) < rowExtents.size() &&
            c >= rowExtents[static_cast<std::size_t>(r)].first && c <= rowExtents[static_cast<std::size_t>(r)].last) {
          groundwaterLevel[r][c] = nodata;
          thetaInGwLevel[r][c] = nodata;
          groundwaterDistance[r][c] = nodata;
        }
        continue;
      }
      FillGeodeticHeads(*soil, L, elevation[r][c], geo);
      if (readAll) continue;  // water content, heads and groundwater grids come from the files
      // The distance changes sign on its way to the depth argument: a stored value of -3.5 is
      // passed as 3.5.
      const int g = storageMode == 2 ? GroundwaterLayerFromDepth(geo, L, -groundwaterDistance[r][c]) : coldLayer;
      // The order matters: water content needs the geodetic heads, the hydraulic heads need both,
      // and the groundwater scan reads the finished water content.
      FillHydrostaticWaterContent(*soil, L, g, geo, th);
      FillHydraulicHeads(*soil, L, geo, th, hh);
      const GroundwaterScan scan = ScanGroundwaterLevel(*soil, L, geo, th);
      groundwaterLevel[r][c] = scan.level;
      thetaInGwLevel[r][c] = scan.thetaAbove;
      // In mode 2 the distance is the input of the cold start, so it is kept and not replaced by
      // the scanned value.
      if (storageMode != 2) groundwaterDistance[r][c] = scan.distance;
    }
  }
  if (missingSoilRow.load() != 0) {
    Fatal(*log, 29, "in modul ", moduleName, ":\na cell of row ", missingSoilRow.load(),
          " has a soil type without an entry of ", layerCount, " layers in the soil table");
  }
  InitialiseLowerTemperature();
}

// The boundary is linear in elevation: a lapse rate of -0.005, a base of 10 and an elevation of
// 1000 give 5. Each process then writes its band under a name ending in its rank, such as _007 for
// rank 7.
void unsatzonmodellklasse::InitialiseLowerTemperature() {
  if (heatSwitch <= 0 || !lowerTemperatureCreated) return;
  for (int r = firstRow; r <= lastRow; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      lowerTemperature[r][c] =
          IsOwnCell(r, c) ? heat.dTModLapseRate * elevation[r][c] + heat.dTModLowBoundBase : nodata;
    }
  }
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "_%.03d", mpiRank);
  // The writer puts the name into the output directory itself.
  const std::string name = std::string("T_Lower_Boundary_Condition") + suffix;
  WriteGrid(name, lowerTemperature, asciiOutput, doubleOutput, netcdfOutput);
}

void unsatzonmodellklasse::InitialiseIrrigationGrids() {
  if (!irrigationTable || irrigationTable->empty()) return;
  const int L = layerCount;
  const GridMatrix landuse1 = layerGrids[0][1];
  const GridMatrix root1 = layerGrids[1][1];
  // Entry 0 of the table is not a usable method, so the valid codes run from 1 to size minus 1.
  const int entries = static_cast<int>(irrigationTable->size()) - 1;
  for (int r = firstRow; r <= lastRow; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      if (!IsOwnCell(r, c)) continue;
      const SoilTableEntry* soil = SoilOf(r, c);
      if (!soil) continue;
      const double* th = theta[r][c];
      const double code = irrigationCodes[r] ? irrigationCodes[r][c] : nodata;
      // Out-of-range codes become 0, meaning no irrigation. With 3 entries, a code of 2.7 is cut
      // to 2, while 3.5 gives 0.
      const int k = code >= 1.0 && code <= entries ? static_cast<int>(code) : 0;
      if (k > 0) {
        const IrrigationTableEntry& e = (*irrigationTable)[static_cast<std::size_t>(k)];
        // Suctions are converted with the soil properties of layer 2, or of layer 1 if the column
        // has just one.
        const int layer = std::min(2, L);
        sbLow[r][c] = soil->WaterContentFromSuction(layer, e.psi_dry);
        double wet = e.psi_wet;
        // Method 4 takes its wet limit from the cell's land use. If the land-use code lies outside
        // the table, psi_wet of the irrigation entry stays in force.
        if (e.method == 4 && landuseTable) {
          const double lu = landuse1[r][c];
          if (lu >= 1.0 && lu < static_cast<double>(landuseTable->size())) {
            wet = (*landuseTable)[static_cast<std::size_t>(lu)].GetHReduDry();
          }
        }
        sbHigh[r][c] = soil->WaterContentFromSuction(layer, wet);
      } else {
        sbLow[r][c] = nodata;
        sbHigh[r][c] = nodata;
      }
      // The root-zone mean is set for every own cell with a soil, irrigated or not. It must be
      // stored before the next statement, which turns it into a suction using layer 1.
      sb1[r][c] = RootZoneMeanWaterContent(*soil, L, th, root1[r][c]);
      meanThetaRootZone[r][c] = soil->SuctionFromWaterContent(1, sb1[r][c]);
    }
  }
}

void unsatzonmodellklasse::ComputeMaxPumping() {
  if (!moduleFlag || !maxPumping || !irrigationTable || irrigationTable->empty()) return;
#pragma omp parallel for schedule(runtime)
  for (int r = firstRow; r <= lastRow; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      if (!IsOwnCell(r, c)) {
        maxPumping[r][c] = nodata;
        continue;
      }
      const SoilTableEntry* soil = SoilOf(r, c);
      // The qualifier selects the free function; unqualified, the name would find this member. The
      // level is cut to its whole layer number, so 4.8 passes layer 4. Own cells without a soil
      // get 0, in contrast to the nodata of foreign cells.
      maxPumping[r][c] =
          soil ? kalmo::ComputeMaxPumping(*soil, theta[r][c], static_cast<int>(groundwaterLevel[r][c])) : 0.0;
    }
  }
}

void unsatzonmodellklasse::InitialiseDrainageLevel() {
  if (drainageSwitch != 1) return;
  for (int r = firstRow; r <= lastRow; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      if (IsOwnCell(r, c) && SoilOf(r, c)) {
        drainageLevel[r][c] = DrainageLayer(geodeticHeads[r][c], layerCount, drainageDepth[r][c]);
      }
    }
  }
}

// Rank 0 sums over the whole grid and broadcasts the records, so all processes end up with the
// same values. The broadcast is collective: every process has to reach it with the same zoneCount.
// Without either glacier grid the list stays empty.
void unsatzonmodellklasse::BuildGlacierRecords() {
  glacierRecords.clear();
  if (FindGrid("ice_firn") <= 0 && FindGrid("GlacierMassBalance") <= 0) return;
  glacierRecords.assign(static_cast<std::size_t>(zoneCount) + 1, SubbasinGlacierRecord{});
  if (mpiRank == 0 && glacierFraction) {
    for (int r = 1; r <= nrows; ++r) {
      if (!zoneGrid || !zoneGrid[r] || !glacierFraction[r]) continue;
      for (int c = 1; c <= ncols; ++c) {
        const double z = zoneGrid[r][c];
        if (z == nodata) continue;
        const int code = static_cast<int>(z + 0.5);
        if (code < 0 || code >= static_cast<int>(rankedCodes.size())) continue;
        // rankedCodes turns the zone code into the record index, which has to lie between 0 and
        // zoneCount.
        SubbasinGlacierRecord& rec =
            glacierRecords[static_cast<std::size_t>(rankedCodes[static_cast<std::size_t>(code)])];
        const double g = glacierFraction[r][c];
        // A cell counts as one unit of area: a fraction of 0.3 adds 0.3 to the glacier area and
        // 0.7 to the rest. Fractions of zero or below count as wholly ice-free.
        if (g > 0) {
          rec.glacierised = true;
          rec.glacierArea += g;
          rec.nonGlacierArea += 1.0 - g;
        } else {
          rec.nonGlacierArea += 1.0;
        }
      }
    }
  }
  MPI_Barrier(MPI_COMM_WORLD);
  int lengths[3] = {1, 1, 1};
  // The offsets let MPI skip the padding between the bool and the doubles. They must follow any
  // change to the fields of SubbasinGlacierRecord.
  MPI_Aint displacements[3] = {offsetof(SubbasinGlacierRecord, glacierised),
                               offsetof(SubbasinGlacierRecord, glacierArea),
                               offsetof(SubbasinGlacierRecord, nonGlacierArea)};
  MPI_Datatype types[3] = {MPI_C_BOOL, MPI_DOUBLE, MPI_DOUBLE};
  MPI_Datatype packed = MPI_DATATYPE_NULL, type = MPI_DATATYPE_NULL;
  MPI_Type_create_struct(3, lengths, displacements, types, &packed);
  // Sets the extent to the size of the C++ struct, so that consecutive records in the vector are
  // found at the right stride. The type derived here stays valid after packed is freed.
  MPI_Type_create_resized(packed, 0, static_cast<MPI_Aint>(sizeof(SubbasinGlacierRecord)), &type);
  MPI_Type_free(&packed);
  MPI_Type_commit(&type);
  patient::Bcast(glacierRecords.data(), zoneCount + 1, type, 0, MPI_COMM_WORLD);
  MPI_Type_free(&type);
}

// All processes must call this, because the gather further down is collective even though only
// rank 0 writes the means.
void unsatzonmodellklasse::LogStartSoilWater() {
  const int L = layerCount;
  // Sums water content times thickness into a water depth in metres. The saturated variant uses
  // the soil's pore limit instead of the current content and serves the glacier-covered share of a
  // cell.
  auto columnWater = [&](int r, int c, const SoilTableEntry& soil, bool saturated) {
    double w = 0.0;
    for (int k = 1; k <= L; ++k) {
      w += (saturated ? soil.theta_sat[static_cast<std::size_t>(k)] : theta[r][c][k]) *
           soil.thickness[static_cast<std::size_t>(k)];
    }
    return w;
  };
  if (controlRow >= 1 && controlColumn >= 1 && IsOwnCell(controlRow, controlColumn)) {
    if (const SoilTableEntry* soil = SoilOf(controlRow, controlColumn)) {
      char line[256];
      std::snprintf(line, sizeof line, "soil water content (for control point r=%d c=%d) at model-start: %lf mm\n",
                    controlRow, controlColumn, columnWater(controlRow, controlColumn, *soil, false) * 1000.0);
      AppendModuleLog(*log, mpiRank, line);
    }
  }

  // Sums with their rounding residues, combined in rank order: the same lines for any number
  // of processes.
  double sums[8] = {};  // W_u, W_g, A_u, A_g, then their residues
  auto add = [&](int i, double x) { AddCompensated(sums[i], sums[i + 4], x); };
  for (int r = firstRow; r <= lastRow; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      if (!IsOwnCell(r, c) || !(zoneGrid[r][c] > 0)) continue;
      const SoilTableEntry* soil = SoilOf(r, c);
      if (!soil) continue;
      const double f = glacierFraction && glacierFraction[r] ? std::clamp(glacierFraction[r][c], 0.0, 1.0) : 0.0;
      const double w = relCellArea && relCellArea[r] ? relCellArea[r][c] : 1.0;
      // The cell's water is split by glacier fraction: at f = 0.25, three quarters of the actual
      // content go to the first sum and a quarter of the saturated content to the second. With w =
      // 1 both area sums grow by 1, so the two means are parts of one total and can be added.
      add(0, columnWater(r, c, *soil, false) * (1.0 - f));
      add(1, columnWater(r, c, *soil, true) * f);
      add(2, f + (1.0 - f) * w);
      add(3, (1.0 - f) + f * w);
    }
  }
  int worldSize = 1;
  MPI_Comm_size(MPI_COMM_WORLD, &worldSize);
  std::vector<double> all(mpiRank == 0 ? static_cast<std::size_t>(8 * worldSize) : 0);
  MPI_Gather(sums, 8, MPI_DOUBLE, mpiRank == 0 ? all.data() : nullptr, 8, MPI_DOUBLE, 0, MPI_COMM_WORLD);
  if (mpiRank != 0) return;
  double total[8] = {};
  for (int p = 0; p < worldSize; ++p) {
    for (int i = 0; i < 4; ++i) {
      // Each rank's sum and its residue enter as separate terms, so what rounding lost locally is
      // recovered. The residues of the total are added only after the last rank.
      AddCompensated(total[i], total[i + 4], all[static_cast<std::size_t>(8 * p + i)]);
      AddCompensated(total[i], total[i + 4], all[static_cast<std::size_t>(8 * p + i + 4)]);
    }
  }
  for (int i = 0; i < 4; ++i) total[i] += total[i + 4];
  // No cell at all gives means of 0 rather than 0/0.
  const double unglacierised = total[2] > 0.0 ? total[0] / total[2] : 0.0;
  const double glacierised = total[3] > 0.0 ? total[1] / total[3] : 0.0;
  std::string text =
      Formatted("mean soil water content for all cells at model-start: %lf m^3/m^2\n", unglacierised + glacierised);
  text += Formatted(
      "mean soil water content for unglacierized or only partly unglacierized cells at model-start: %lf m^3/m^2\n",
      unglacierised);
  text += Formatted("mean soil water content for partly or completely glacierized cells at model-start: %lf m^3/m^2\n",
                    glacierised);
  AppendModuleLog(*log, 0, text);
}

}  // namespace kalmo
