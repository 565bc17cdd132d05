// The tracers of the soil model: set-up of every tracer of the tracer table (decay factor,
// statistic, point table, storage stack with its start values, runoff concentration grids),
// the concentration at the groundwater table, the point-table rows of a step and the release
// at the end of the run.

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "framework/atomic_output_file.h"
#include "framework/diagnostics_log.h"
#include "framework/text_helpers.h"
#include "soil/unsatzon_model.h"
#include "tables/soil_table_entry.h"

namespace kalmo {

namespace {

std::string Head(const std::string& s, std::size_t n) { return s.substr(0, std::min(n, s.size())); }

}  // namespace

double TracerStartValue(bool evaporating, bool belowTable, double soilini, double gwini, double theta,
                        double thickness) {
  const double c = belowTable ? gwini : soilini;
  return evaporating ? c : c * 1000.0 * theta * thickness;
}

// Turns the stack's content back into a concentration, the reverse of TracerStartValue: 60 over a
// water of 30 gives 2. A maxConc of 1.5 would cut that to 1.5, and a maxConc of 0 or less sets no
// limit. An evaporating tracer is returned as stored, without the limit.
double TracerTableConcentration(bool evaporating, double maxConc, double storage, double theta, double thickness) {
  if (evaporating) return storage;
  const double water = 1000.0 * theta * thickness;
  // A layer without water yields 0 instead of a division by zero.
  double c = water > 0 ? storage / water : 0.0;
  if (maxConc > 0) c = std::min(c, maxConc);
  return c;
}

// Takes back one grid registered by this model and frees the memory it owns. An index not found in
// ownGrids changes nothing.
void unsatzonmodellklasse::ReleaseOwnGrid(int index) {
  for (auto it = ownGrids.begin(); it != ownGrids.end(); ++it) {
    if (it->index != index) continue;
    GridTableEntry& e = (*gridTable)[index];
    // The table entry is cleared only while it still points to this model's grid and stack. If
    // another registration has taken the index, its entry must stay.
    if (e.grid == it->grid && e.stack == it->stack) {
      ReleaseGrid(index);
      e.grid = nullptr;
      e.stack = nullptr;
    }
    if (it->stack && it->ownsStack) FreeMatrix3D(it->stack, it->first, it->last);
    if (it->ownsGrid) FreeMatrix(it->grid, it->first, it->last, 1, ncols, nrows);
    // erase invalidates the iterator, so the function has to return here and not continue the
    // loop.
    ownGrids.erase(it);
    return;
  }
}

// Tells whether this process holds the control point. The row and column limits are tested first
// because the region map is indexed with them afterwards; without a map the row range alone
// decides between processes.
bool unsatzonmodellklasse::ControlPointIsOwn() const {
  if (controlRow < 1 || controlColumn < 1 || controlColumn > ncols) return false;
  if (controlRow < firstRow || controlRow > lastRow) return false;
  return !mpiRegions || (mpiRegions[controlRow] && static_cast<int>(mpiRegions[controlRow][controlColumn]) == mpiRank);
}

// Sets up one tracer. The layers, ranked zones, soil types, theta and, for a cold start, the
// groundwater level must be there already. Grids and statistic are kept in the SoilTracer, and
// FreeSoilTracers releases them through the indices stored here.
void unsatzonmodellklasse::SetUpSoilTracer(int t, StatisticsRegistryEntry* registry, int registrySize) {
  TracerRecord& record = (*tracerTable)[static_cast<std::size_t>(t)];
  SoilTracer& tracer = soilTracers[static_cast<std::size_t>(t)];
  const int L = layerCount;
  tracer.radioactive = record.radioactive != 0;
  tracer.evaporating = record.evaporating != 0;
  tracer.maxConc = record.max_conc;
  if (tracer.radioactive) {
    // The factor is for one sub-step, and a sub-step count below 1 is taken as 1.
    record.decayFactor = DecayFactor(timeStepMinutes, std::max(substepCount, 1), record.half_time);
    // The table is shared by the sub-models: the soil model keeps its own sub-step factor.
    tracer.decayFactor = record.decayFactor;
  }

  tracer.zones.assign(static_cast<std::size_t>(zoneCount) + 1, ZoneRecord{});
  tracer.baseflowSums.assign(tracer.zones.size(), ZoneRecord{});
  tracer.baseflowResidues.assign(3 * tracer.zones.size(), 0.0);
  // The second limit protects against a rankedZones shorter than zoneCount + 1; zones beyond its
  // end keep their default values.
  for (int i = 0; i <= zoneCount && i < static_cast<int>(rankedZones.size()); ++i) {
    tracer.zones[static_cast<std::size_t>(i)].zonenwert = rankedZones[static_cast<std::size_t>(i)].zonenwert;
    tracer.zones[static_cast<std::size_t>(i)].rel = rankedZones[static_cast<std::size_t>(i)].rel;
  }
  const std::string name3 = Head(record.name, 3);
  // The name is built from three letters of the tracer and five of the module: tracer "deuterium"
  // in module "unsatzon" with extension "sta" gives "deuunsat.sta". Tracers with the same path and
  // extension need different first three letters to get separate files.
  tracer.statisticsFileName =
      FormatText("%s%.3s%.5s.%s", record.path.c_str(), name3.c_str(), moduleName.c_str(), record.statext.c_str());
  const std::string title = FormatText("tracer concentration for tracer %d (%s) ", t, record.name.c_str());
  int failed = 0;
  tracer.statistic =
      std::make_unique<zonalstatistic>(failed, log, relCellArea, nrows, ncols, tracer.zones.data(), zoneCount,
                                       record.statcode, 6, tracer.statisticsFileName, outputDirectory, 0, nullptr);
  if (failed != 0) throw 1;
  tracer.statistic->WriteHeader(title, moduleName, registry, registrySize);

  const int inputIndex = RequireOneOfFourGrids(
      FormatText("concflux_tracer_%1d_interception_model", t), FormatText("concflux_tracer_%1d_snow_model", t),
      FormatText("concflux_tracer_%1d_irrigation", t), FormatText("concflux_tracer_%1d_input", t));
  tracer.input = (*gridTable)[inputIndex].grid;

  // Only the process that holds the control point creates the table, so parallel processes do not
  // write the same file.
  if (ControlPointIsOwn()) {
    const std::string pointName =
        FormatText("%s%.3spoint.%s", record.path.c_str(), name3.c_str(), record.statext.c_str());
    std::string header = "YY\tMM\tDD\tHH\t" + title + FormatText("[%d][%d]", controlRow, controlColumn);
    for (int k = 1; k <= L; ++k) header += FormatText("[%d]\t", k);
    header += "\n";
    AtomicOutputFile file;
    const bool written = file.Open(pointName, false) && std::fputs(header.c_str(), file.Stream()) >= 0 && file.Commit();
    if (!written) Fatal(*log, 65, "error opening tracer concentration file ", pointName);
    // Each row has one value more than there are layers, because level 0 of the stack, the
    // surface, comes first.
    tracer.point = ControlPointBuffer(pointName, static_cast<std::size_t>(L) + 1);
    tracer.hasPointTable = true;
  }

  // Tested before the stack is read or allocated, as Register needs a free place in the table for
  // it.
  if (gridTable->FirstFreeIndex() >= GridTable::kFullIndex) {
    Fatal(*log, 12, "no free grid left. please contact the author to set the number of grids to a larger value ",
          GridTable::kFullIndex);
  }
  const std::string stackName = FormatText("concstor_tracer_%d_%s", t, moduleName.c_str());
  tracer.storageFileName =
      FormatText("%s%.3s%.5s.%s", record.path.c_str(), name3.c_str(), moduleName.c_str(), record.gridext.c_str());
  StackMatrix stack = nullptr;
  if (storageMode == 1) {
    const int levels = ReadStack(tracer.storageFileName, stack, false);
    if (levels != L) {
      // The stack is not registered yet, so nothing else would release it once the run is stopped
      // here.
      if (stack) FreeMatrix3D(stack, firstRow, lastRow);
      Fatal(*log, 13, "wrong number of levels in stack ", tracer.storageFileName, " (there are ", levels,
            " levels, it must be ", L);
    }
    StateRange held = StorageRange(stackName);
    held.holesAllowed = true;  // cells without soil
    // Only levels 1 to L are checked; the surface level is left out.
    CheckStateStack(stack, 1, L, tracer.storageFileName, held);
  } else {
    stack = NewStack(firstRow, lastRow);
    for (int r = firstRow; r <= lastRow; ++r) {
      for (int c = 1; c <= ncols; ++c) {
        double* x = stack[r][c];
        const SoilTableEntry* soil = IsOwnCell(r, c) ? SoilOf(r, c) : nullptr;
        // Outside this process's cells every level, the surface too, is nodata: the stack's
        // output is the same however the cells are shared.
        x[0] = soil ? 0.0 : nodata;
        if (!soil) {
          for (int k = 1; k <= L; ++k) x[k] = nodata;
          continue;
        }
        // The level is cut to a whole layer and kept within 1 to L. With 10 layers and a level of
        // 4.7, layers 1 to 3 start with soilini and 4 to 10 with gwini. A level of 12 becomes 10,
        // so the lowest layer still gets gwini.
        const int g = std::clamp(static_cast<int>(groundwaterLevel[r][c]), 1, L);
        for (int k = 1; k <= L; ++k) {
          x[k] = TracerStartValue(tracer.evaporating, k >= g, record.soilini, record.gwini, theta[r][c][k],
                                  soil->thickness[static_cast<std::size_t>(k)]);
        }
      }
    }
  }
  tracer.storage = stack;
  tracer.tableConcentration = NewGrid(firstRow, lastRow, true);
  // Grid and stack share one table index, which is why releasing storageIndex later covers both.
  tracer.storageIndex = Register(tracer.storageFileName, tracer.tableConcentration, stack, L, stackName,
                                 record.gridcode, firstRow, lastRow);

  const int silting = FindGrid(FormatText("concflux_tracer_%d_SiltingUpModel", t));
  // This grid is optional: a null pointer marks that it does not exist. The same holds for the
  // snow pack below, whereas the groundwater grid is required once groundwater is active.
  tracer.siltingUp = silting > 0 ? (*gridTable)[silting].grid : nullptr;

  tracer.directRunoff = NewGrid(firstRow, lastRow, true);
  tracer.directIndex =
      Register("", tracer.directRunoff, nullptr, 1, FormatText("_CONC_QD_%i_", t), 0, firstRow, lastRow);
  tracer.interflow = NewGrid(firstRow, lastRow, true);
  tracer.interflowIndex =
      Register("", tracer.interflow, nullptr, 1, FormatText("_CONC_QI_%i_", t), 0, firstRow, lastRow);

  if (IsLayeredSnowActive()) {
    const int pack = FindGrid(FormatText("concstor_tracer_%d_%s", t, "snow_model"));
    tracer.snowPack = pack > 0 ? (*gridTable)[pack].grid : nullptr;
  }

  if (groundwaterActive) {
    const int gw = RequireGrid(FormatText("concstor_tracer_%d_layer_1_%s", t, "groundwater_flow"));
    tracer.groundwater = (*gridTable)[gw].grid;
  }
}

// Gives the concentration grids their values for the start of the run. It needs the storage stacks
// from SetUpSoilTracer, and in a cold start it also fills the groundwater model's tracer grid.
void unsatzonmodellklasse::ComputeTableConcentrations() {
  const int L = layerCount;
  for (int t = 1; t <= tracerCount; ++t) {
    SoilTracer& tracer = soilTracers[static_cast<std::size_t>(t)];
    for (int r = firstRow; r <= lastRow; ++r) {
      for (int c = 1; c <= ncols; ++c) {
        const SoilTableEntry* soil = IsOwnCell(r, c) ? SoilOf(r, c) : nullptr;
        if (!soil) continue;
        if (storageMode == 1) {
          // A warm start goes on from what the stored run's last step left: the top layer's
          // concentration, and the groundwater model's own stored tracer.
          tracer.tableConcentration[r][c] =
              TopLayerConcentration(tracer.evaporating, tracer.storage[r][c][1], theta[r][c][1], soil->thickness[1]);
          continue;
        }
        // The same limits as in the set-up, so the value is taken from the uppermost layer that
        // was started with gwini.
        const int g = std::clamp(static_cast<int>(groundwaterLevel[r][c]), 1, L);
        const double value = TracerTableConcentration(tracer.evaporating, tracer.maxConc, tracer.storage[r][c][g],
                                                      theta[r][c][g], soil->thickness[static_cast<std::size_t>(g)]);
        tracer.tableConcentration[r][c] = value;
        // The pointer is set only when groundwater is active. A warm start has left the loop
        // before this point and does not overwrite the stored groundwater tracer.
        if (tracer.groundwater) tracer.groundwater[r][c] = value;
      }
    }
  }
}

// Buffers one row per tracer for the current step; the file is touched only when the buffer is
// full or at the end of the run.
void unsatzonmodellklasse::AppendTracerPointRows() {
  if (!ControlPointIsOwn()) return;
  const int r = controlRow, c = controlColumn;
  for (int t = 1; t <= tracerCount; ++t) {
    SoilTracer& tracer = soilTracers[static_cast<std::size_t>(t)];
    ControlPointBuffer& b = tracer.point;
    if (!tracer.hasPointTable || b.capacity == 0) continue;
    // A full buffer is written out before the new row is stored, because rowCount is the index of
    // that row and must stay below the capacity.
    if (b.rowCount >= b.capacity) AppendBufferedTable(nullptr, b.fileName, b, 1, 0);
    b.dates[b.rowCount] = {static_cast<int>(stepYear), static_cast<int>(stepMonth), static_cast<int>(stepDay),
                           static_cast<int>(stepHour)};
    double* v = b.Row(b.rowCount);
    for (int k = 0; k <= layerCount; ++k) v[k] = tracer.storage[r][c][k];
    ++b.rowCount;
  }
}

// Releases what SetUpSoilTracer created. Indices are tested for > 0, so a tracer whose set-up
// stopped halfway can be released too.
void unsatzonmodellklasse::FreeSoilTracers() {
  for (std::size_t t = 1; t < soilTracers.size(); ++t) {
    SoilTracer& tracer = soilTracers[t];
    if (tracer.storageIndex > 0) ReleaseOwnGrid(tracer.storageIndex);
    if (tracer.statistic) {
      // The statistic was given a pointer to the tracer's zones, so it must go before soilTracers
      // is cleared.
      tracer.statistic->Free();
      tracer.statistic.reset();
    }
    // Writes the rows buffered since the last full buffer, which would otherwise be lost. A run
    // that was never initialized writes none.
    if (tracer.hasPointTable && initialized) AppendBufferedTable(nullptr, tracer.point.fileName, tracer.point, 1, 0);
    if (tracer.directIndex > 0) ReleaseOwnGrid(tracer.directIndex);
    if (tracer.interflowIndex > 0) ReleaseOwnGrid(tracer.interflowIndex);
  }
  soilTracers.clear();
}

}  // namespace kalmo
