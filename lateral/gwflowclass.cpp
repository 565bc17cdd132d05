// Set-up of the groundwater flow model: its sections, the control cell, the pond flag, the
// file names of every layer, the tuning section and the lake-coupling check.

#include "lateral/gwflowclass.h"

#include <algorithm>
#include <cstdlib>
#include <istream>
#include <sstream>

#include "framework/diagnostics_log.h"
#include "soil/tuning_section.h"

namespace kalmo {

// --- FlatGrid -----------------------------------------------------------------------------------

void FlatGrid::Allocate(int first, int last, int nrows, int ncols, double value) {
  // Rows count from 1 and the band is clamped to the grid, so a caller may pass a halo row beyond
  // either edge. With nrows 10, ncols 4 and rows 3 to 5, storage gets 3 x 4 + 1 = 13 values,
  // offset is 8 and rows[3] points at the first value.
  first = std::max(first, 1);
  last = std::min(last, nrows);
  const std::size_t bandRows = last >= first ? static_cast<std::size_t>(last - first + 1) : 0;
  // The one extra value keeps storage non-empty, so data() is a valid pointer even for an empty
  // band or zero columns.
  storage.assign(bandRows * static_cast<std::size_t>(ncols) + 1, value);
  // The 0-based full-grid index of the first stored cell; subtracting it from a full-grid index
  // gives the position in storage.
  offset = static_cast<std::ptrdiff_t>(first - 1) * ncols;
  // Entry 0 and the rows outside the band stay null, so only band rows may be dereferenced.
  rows.assign(static_cast<std::size_t>(std::max(nrows, 0)) + 1, nullptr);
  for (int r = first; r <= last; ++r)
    rows[static_cast<std::size_t>(r)] = storage.data() + static_cast<std::size_t>(r - first) * ncols;
}

// Swapping with an empty vector gives the memory back, which clear() would not do. Row pointers
// taken earlier dangle afterwards.
void FlatGrid::Release() {
  std::vector<double>().swap(storage);
  std::vector<double*>().swap(rows);
  offset = 0;
}

// --- tuning lines ---------------------------------------------------------------------------------

int ReadGroundwaterTuningLines(std::istream& in, double& frozenDepthScaling) {
  return ReadTuningKeys(in, {{"frozenDepthScaling", &frozenDepthScaling}}, false);
}

// --- construction ---------------------------------------------------------------------------------

gwflowclass::gwflowclass(int& errorCodeOut, const SubmodelContext& context)
    : teilmodellklasse(errorCodeOut, "groundwater_flow", context, 1, false) {
  *errorCode = 0;
  if (moduleFlag == 0) return;
  if (hruMode != 0) {
    // The spin-up of response units runs without groundwater flow.
    moduleFlag = 0;
    // Construct, which otherwise closes the control file, does not run on this path.
    if (controlFile.is_open()) controlFile.close();
    return;
  }
  // The outcome is read from *errorCode: a non-zero code releases whatever was built so far, and
  // constructed is set only after a complete set-up.
  ConstructGuarded(*errorCode, [&] { Construct(); });
  if (*errorCode != 0)
    ReleaseModel(true);
  else
    constructed = 1;
}

// The grid table may be gone by now: only the memory goes.
gwflowclass::~gwflowclass() { ReleaseModel(false); }

// Values are read by position, so the order of the reading calls is the order of the lines in the
// control file. ReadSettings must come first because it supplies layerCount, on which
// ReadLayerNames sizes its table, and the pond flag stands between the two.
void gwflowclass::Construct() {
  // The lookup runs only while mpiRegions is unset; a grid that is not found leaves its pointer
  // null.
  if (!mpiRegions) {
    const int regions = FindGrid("MPIRegions", true);
    const int helper = FindGrid("MPIHelper", true);
    mpiRegions = regions > 0 ? (*gridTable)[regions].grid : nullptr;
    mpiHelper = helper > 0 ? (*gridTable)[helper].grid : nullptr;
  }
  // The band is widened by one halo row on each side that has a neighbouring row. With 100 rows, a
  // band of 1 to 50 becomes 1 to 51 and one of 51 to 100 becomes 50 to 100.
  extFirst = firstRow > 1 ? firstRow - 1 : firstRow;
  extLast = lastRow < nrows ? lastRow + 1 : lastRow;
  *log << "file gwflow, compiled at " << __DATE__ << ", " << __TIME__ << "[end-entry]";

  ReadSettings();
  ReadPondFlag();
  ReadLayerNames();
  // close() does not reset the stream state, so an end-of-file or failure bit left by the reads
  // would otherwise look like a failed close below.
  controlFile.clear();
  controlFile.close();
  if (controlFile.fail()) Fatal(*log, 11, "error closing ", controlFileName);
  controlFile.clear();
  // Reopening puts the search for the tuning section at the start of the file; ReadTuningSection
  // closes it again.
  controlFile.open(controlFileName);
  if (!controlFile.is_open()) Fatal(*log, 28, "error opening ", controlFileName);
  ReadTuningSection();

  BindGrids();
  SetFirstLayerThickness();
  CopyStaticInputs();
  CheckControlCell(controlRow, controlColumn, controlPointPlace, OwnCell(controlRow, controlColumn));
  MakeLayerGrids();
  MakeControlPointFile();
  initialized = 0;
  // This opens the control file once more and depends on pondFlag, so it has to follow
  // ReadTuningSection and ReadPondFlag.
  ReadLakeSection("[lake_model]");
}

void gwflowclass::ReadSettings() {
  ReadValue(method, "method in " + moduleName);
  ReadValue(maxIterations, "maxiter in " + moduleName);
  ReadValue(maxError, "maxerror_allowed in " + moduleName);
  ReadValue(alpha, "alpha in " + moduleName);
  ReadValue(sorParameter, "sor-parameter in " + moduleName);
  perCellRelaxation = sorParameter <= 0.0;
  // Over-relaxation diverges from a factor of 2 on: only per-cell factors (0 or below) or a
  // fixed one between 0 and 2 are taken.
  if (!perCellRelaxation && !(sorParameter < 2.0)) {
    // The negated comparison also stops a NaN, which is neither <= 0 nor < 2. A factor of 1.9
    // passes, 2.0 does not.
    Fatal(*log, kRelaxationFactorCode, "error in control file, section [", moduleName, "]: sor-parameter ",
          sorParameter, " must lie above 0 and below 2 (0 or below: per-cell relaxation) (control file ",
          ControlFilePlace(), ")");
  }
  ReadValue(gridReadFlag, "grid read parameter in " + moduleName);
  ReadValue(layerCount, "number of layers in " + moduleName);
  // The count becomes an unsigned size in ReadLayerNames, where a negative number would turn into
  // a huge one or leave no room for layer 1.
  if (layerCount < 1) Fatal(*log, 17, "number of layers in ", moduleName, " must be at least 1, not ", layerCount);

  // Both indices of the control cell stand on one line; the cell is checked once the zone grid
  // is bound.
  controlPointPlace =
      ReadControlCell("control_row/column for control point fluxes in " + moduleName, controlRow, controlColumn);
  ReadValue(controlPointFile, "name of the control point file  " + moduleName);
  AddDefaultDirectory(outputDirectory, controlPointFile);
}

void gwflowclass::ReadPondFlag() {
  // An optional line whose first character is "0" or "1"; anything else is already the first
  // value of layer 1 and stays unread.
  const std::streampos at = controlFile.tellg();
  std::string line;
  const bool got = static_cast<bool>(std::getline(controlFile, line));
  // An empty line or a failed read gives '\0' and so takes the put-back path at the end. Without a
  // flag line the tested text is the head grid name of layer 1, which therefore must not begin
  // with 0 or 1.
  const char first = got && !line.empty() ? line[0] : '\0';
  if (first == '1') {
    pondFlag = 1;
    const int pond = FindGrid("ponding_storage");
    // A missing grid is accepted here: pondFlag stays 1 while pondsUsed is false. ReadLakeSection
    // tests pondFlag and looks for the grid itself.
    pondsUsed = pond > 0;
    if (pondsUsed) pondingStorage = (*gridTable)[pond].grid;
    *log << "INFO: in modul " << moduleName << ": Use-Pond-Flag is " << 1
         << (pondsUsed ? "\n POND-Grid was found --> PONDs will be used in GW-Model"
                       : "\n POND-Grid was not found --> no PONDs will be used in GW-Model")
         << "[end-entry]";
    return;
  }
  pondFlag = 0;
  if (first == '0') {
    *log << "INFO: in modul " << moduleName << ": Use-Pond-Flag is " << 0 << "; --> no PONDs will be used in GW-Model"
         << "[end-entry]";
    return;
  }
  // seekg does nothing on a stream whose fail bit is set, so the state is cleared before going
  // back to the start of the line.
  controlFile.clear();
  controlFile.seekg(at);
  *log << "INFO: in modul " << moduleName << ": no POND-Grid will be used because Use-Pond-Flag is not present"
       << "[end-entry]";
}

void gwflowclass::ReadLayerNames() {
  // Layers are numbered from 1; entry 0 only keeps the index equal to the layer number.
  layers.assign(static_cast<std::size_t>(layerCount) + 1, Layer{});
  for (int k = 1; k <= layerCount; ++k) {
    Layer& l = layers[static_cast<std::size_t>(k)];
    // Eight values per layer follow in this fixed order, and the next layer starts directly after
    // the balance code. One missing line shifts everything read after it.
    ReadValue(l.headFile, "name of grid with hydraulic heads in " + moduleName);
    ReadValue(l.headCode, "Writegrid (hydraulic heads) in " + moduleName);
    ReadValue(l.flowXFile, "name of grid with x-transmissivities in " + moduleName);
    ReadValue(l.flowXCode, "Writegrid x-transmissivities in " + moduleName);
    ReadValue(l.flowYFile, "name of grid with y-transmissivities in " + moduleName);
    ReadValue(l.flowYCode, "Writegrid y-transmissivities in " + moduleName);
    ReadValue(l.balanceFile, "name of grid with balances in " + moduleName);
    ReadValue(l.balanceCode, "Writegrid balances in " + moduleName);
    // The suffix goes before the last dot: "head.grd" gives "head_old.grd", "a.b.grd" gives
    // "a.b_old.grd", and a name without a dot, "head", gives "head_old".
    const std::size_t dot = l.headFile.rfind('.');
    l.oldHeadFile =
        dot == std::string::npos ? l.headFile + "_old" : l.headFile.substr(0, dot) + "_old" + l.headFile.substr(dot);
  }
}

void gwflowclass::ReadTuningSection() {
  // The section is optional; without it frozenDepthScaling keeps the value it had.
  if (FindSection("[groundwater_tuning]", false)) {
    ReadGroundwaterTuningLines(controlFile, frozenDepthScaling);
    *log << "INFO: " << moduleName << ": frozenDepthScaling = " << frozenDepthScaling << "[end-entry]";
  }
  // A search that ran to the end of the file may leave error bits, which must not be taken for a
  // failed close.
  controlFile.clear();
  controlFile.close();
  if (controlFile.fail()) Fatal(*log, 11, "control file \"", controlFileName, "\" cannot be closed");
}

void gwflowclass::ReadLakeSection(const std::string& section) {
  const int lake = FindGrid("lake_codes");
  if (lake <= 0) {
    *log << "INFO: no LAKE-grid was found in " << moduleName << "\n"
         << "Lake modelling is switched off for " << moduleName << ".\n"
         << "[end-entry]";
    return;
  }
  controlFile.clear();
  controlFile.open(controlFileName);
  if (!controlFile.is_open()) Fatal(*log, 28, "error opening ", controlFileName);
  FindSection(section, true);
  ReadValue(lakeSwitch, "flow control parameter for " + section);
  if (hruMode != 0) lakeSwitch = 0;
  // With the switch at 0 the method line is not read and lakeCodes is not set here.
  if (lakeSwitch == 0) {
    controlFile.close();
    return;
  }
  // Lakes need the pond flag line set to 1. The file is closed first because Fatal ends the
  // set-up.
  if (pondFlag == 0) {
    controlFile.close();
    Fatal(*log, kLakeSectionCode, "\n=======================================\n", "!!!! ERROR !!!! \n\n",
          "Error in initialization method for ", section, ".\n", "pond_use must be set in ", moduleName, "\n",
          "for using the ", section, "\n\n=======================================\n");
  }
  ReadValue(lakeMethod, "initialization method for " + section);
  controlFile.clear();
  controlFile.close();
  if (controlFile.fail()) {
    Fatal(*log, 11, "error closing ", controlFileName, "after reading initialization method for ", section);
  }
  lakeCodes = (*gridTable)[lake].grid;
  // ReadPondFlag only logs a missing pond grid, but with lakes switched on the grid is mandatory,
  // so it is looked up again and its absence is fatal.
  const int pond = FindGrid("ponding_storage");
  if (pond <= 0) {
    Fatal(*log, 28, "\n=======================================\n", "!!!! ERROR !!!! \n\n",
          "\nLAKE-grid was found, but no POND-Grid. For using lakes,", "\nboth grids must be present.",
          "\n\n=======================================\n");
  }
  pondingStorage = (*gridTable)[pond].grid;
  if (lakeMethod != 1 && lakeMethod != 2) {
    Fatal(*log, kLakeSectionCode, "\n=======================================\n", "!!!! ERROR !!!! \n\n ",
          "Error in initialization method for ", section, ".\n", "Lake initialization method (", lakeMethod,
          ") not valid.\n", "Allowed values are 1 (no change of grids) or 2 (adjust DEM, SLOPE, DRAIN).\n",
          "In either case, theta_soil will be set to saturation,\n",
          "if the cell is marked as lake and POND is > 0. Also, the groudwater level\n", "will be set to 0.",
          "\n\n=======================================\n");
  }
}

// --- setters --------------------------------------------------------------------------------------

void gwflowclass::SetSubstepCount(int count) {
  // The count must be stored before the decay factors are updated, since they depend on the
  // sub-step length.
  substepCount = count;
  // Tracers decay per sub-step: their factors follow the sub-step length.
  UpdateDecayFactors();
  // Tracers count from 1, and the loop stops at the shorter of the two tables or at once without a
  // shared table. Only radioactive tracers are copied, so the other entries keep their factor.
  for (std::size_t t = 1; t < tracers.size() && tracerTable && t < tracerTable->size(); ++t) {
    if (tracers[t].radioactive) (*tracerTable)[t].decayFactor = tracers[t].decayFactor;
  }
}

// A time step of 60 minutes in 4 sub-steps gives 900 s. A count of 0 or below is taken as one
// sub-step, here 3600 s, which avoids a division by zero.
double gwflowclass::SubstepSeconds() const { return 60.0 * timeStepMinutes / (substepCount > 0 ? substepCount : 1); }

void gwflowclass::LinkTotalRunoff(std::vector<std::vector<double>>* runoff) {
  // Only the pointer is kept, so the table must outlive its use here. A switched-off module
  // ignores the call, as SetRiverRecords does.
  if (moduleFlag != 0) totalRunoff = runoff;
}

void gwflowclass::SetRiverRecords(SubbasinRiverRecord* records) {
  if (moduleFlag != 0) riverRecords = records;
}

}  // namespace kalmo
