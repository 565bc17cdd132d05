/*
 * Sets up surface routing for the rows one MPI process holds and takes it down again: control-file
 * section, grids, zonal statistics and tracer arrays. The constructor runs Construct, where the
 * section is read first because the time step bounds, the grid names and the statistics all come
 * from it. The sign of an entry in gridIndices carries ownership: positive for a grid made here,
 * negative for one borrowed from the grid table, and ReleaseModel frees only the positive ones.
 * InitTracers is a separate, later step whose concentration copies stay outside the grid table, so
 * FreeTracers or the destructor frees them.
 */
#include "lateral/surfaceroutingclass.h"

#include <mpi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "framework/control_file_origin.h"
#include "framework/diagnostics_log.h"
#include "lateral/surface_flow_paths.h"
#include "tables/landuse_table_entry.h"
#include "tables/multilayer_landuse_entry.h"

namespace kalmo {

// Construct runs inside ConstructGuarded, which reports through errorCode. With moduleFlag 0 the
// object stays a shell: nothing is read or allocated beyond the MPI grid lookup.
surfaceroutingclass::surfaceroutingclass(int& errorCodeOut, const SubmodelContext& context, int substepCountIn,
                                         StatisticsRegistryEntry* registry, int registrySize)
    : teilmodellklasse(errorCodeOut, "SurfaceRoutingModel", context, substepCountIn, true) {
  *errorCode = 0;
  // An index of 0 or below means the grid is not in the table, and the pointer then stays null.
  // Later code has to test for null, as MakeCurvature does.
  if (!mpiRegions) {
    const int r = FindGrid("MPIRegions");
    mpiRegions = r > 0 ? (*gridTable)[r].grid : nullptr;
    const int h = FindGrid("MPIHelper");
    mpiHelper = h > 0 ? (*gridTable)[h].grid : nullptr;
  }
  if (moduleFlag == 0) return;
  ConstructGuarded(*errorCode, [&] {
    Construct(registry, registrySize);
    constructed = 1;
  });
  // DeleteModule releases the model only when `constructed` is set, which a failed Construct never
  // reaches. What was made up to the failure therefore has to go here.
  if (*errorCode != 0) ReleaseModel();
}

// Without DeleteModule the grid memory still goes; the grid table may be gone by now.
surfaceroutingclass::~surfaceroutingclass() {
  // The copies are not in the grid table, so the stored row bounds are all that is needed to free
  // them. FreeTracers empties the vector after freeing, so nothing is freed twice.
  for (GridMatrix g : tracerConcentrationCopies)
    if (g) FreeMatrix(g, haloFirstRow, haloLastRow, 1, ncols, nrows);
  tracerConcentrationCopies.clear();
}

void surfaceroutingclass::Construct(StatisticsRegistryEntry* registry, int registrySize) {
  *log << "INFO: module " << moduleName << " (source module surfrout) is active[end-entry]";
  if (hruMode != 0) {
    // Response units lump cells that are not neighbours: there is no surface to route over.
    moduleFlag = 0;
    // This early return passes by the regular close further down, so the control file is closed
    // here.
    controlFile.close();
    return;
  }
  if (FindGrid("GlacierizedCells") > 0 || FindGrid("GlacierCodes") > 0) {
    Fatal(*log, kGlacierConflictCode,
          "error: Surface routing module cannot be used when glacier model is active. Remove grids for glacier codes "
          "and glaciated cell fractions from the grid list");
  }
  // One halo row on each side, except at the edge of the grid: a band of rows 11 to 20 out of 30
  // becomes 10 to 21, while a band of rows 1 to 10 becomes 1 to 11.
  haloFirstRow = firstRow > 1 ? firstRow - 1 : firstRow;
  haloLastRow = lastRow < nrows ? lastRow + 1 : lastRow;
  // Taken by its fixed position in the grid table, not looked up by name like the grids below.
  elevationGrid = (*gridTable)[2].grid;
  // Without a multilayer table there is one layer; with one, the layer count of its last entry
  // applies, but at least 1.
  landuseLayerCount = 1;
  if (multilayerLanduseTable && !multilayerLanduseTable->empty())
    landuseLayerCount = std::max(1, multilayerLanduseTable->back().GetLayerCount());
  // Layers count from 1, so the vectors have one element more than there are layers and element 0
  // stays null.
  landuseGrids.assign(static_cast<std::size_t>(landuseLayerCount) + 1, nullptr);
  vegetationCoverageGrids.assign(static_cast<std::size_t>(landuseLayerCount) + 1, nullptr);
  for (int l = 1; l <= landuseLayerCount; ++l) {
    landuseGrids[l] = (*gridTable)[RequireGrid("landuse" + std::to_string(l))].grid;
    vegetationCoverageGrids[l] = (*gridTable)[RequireGrid("vegetation_coverage_degree" + std::to_string(l))].grid;
  }
  soilTypesGrid = (*gridTable)[RequireGrid("soil_types")].grid;
  surfaceStorageGrid = (*gridTable)[RequireGrid("SurfStorSiltingUp")].grid;

  ReadSection();
  FitSubTimeStepBounds();
  // Reading the optional last line may run into the end of the file and leave the stream in a
  // failed state, which close() does not reset. Without clear() the test below would report that
  // as an error in closing.
  controlFile.clear();
  controlFile.close();
  if (controlFile.fail()) Fatal(*log, 11, "error closing control file \"", controlFileName, "\"");

  // Must come before MakeGrids, which uses the land-use code as an index into the table without
  // testing its upper limit again.
  CheckLanduse();
  if (gridTable->FirstFreeIndex() >= GridTable::kFullIndex)
    Fatal(*log, 12, "no free grid anymore, allowed number of grids is ", GridTable::kFullIndex, "!");
  MakeGrids();
  MakeStatistics(registry, registrySize);

  directflowGrid = (*gridTable)[RequireGrid("directflow")].grid;
  interflowGrid = (*gridTable)[RequireGrid("interflow")].grid;
  riverDepthGrid = (*gridTable)[RequireGrid("river_depth")].grid;
  riverWidthGrid = (*gridTable)[RequireGrid("river_width")].grid;
  riverLinksGrid = (*gridTable)[RequireGrid("river_links")].grid;
  // Optional grid: the pointer is null when the table has no "flow_times".
  const int flowTimes = FindGrid("flow_times");
  flowTimesGrid = flowTimes > 0 ? (*gridTable)[flowTimes].grid : nullptr;
  if (FindGrid("RelCellArea") > 0) {
    cellSizeXGrid = (*gridTable)[RequireGrid("CellSizeX")].grid;
    cellSizeYGrid = (*gridTable)[RequireGrid("CellSizeY")].grid;
  }
  // Both names had their last use in MakeGrids, for registering the stacks and reading the stored
  // velocities. Swapping with an empty string also gives back the memory, which clear() need not
  // do.
  std::string().swap(velocityStackName);
  std::string().swap(fluxesStackName);
  // One element more than there are zones, so that a zone number from 0 to zoneCount can serve as
  // the index.
  const std::size_t subbasins = static_cast<std::size_t>(zoneCount) + 1;
  for (std::vector<ZoneRecord>* sums : {&zonesDepthStart, &zonesDepthEnd, &zonesRiverInflow})
    sums->assign(subbasins, ZoneRecord{});
  storageLoss.assign(subbasins, 0.0);
  if (flowPathMethod == 6) WarnStandingCellsOfMethod6();
  // Eight values for each cell of the own rows, without halo rows. Columns count from 1, hence
  // ncols + 1: 10 rows of 100 columns take 8 x 10 x 101 = 8080 values.
  if (flowPathMethod == 6)
    facingValues.assign(8 * static_cast<std::size_t>(lastRow - firstRow + 1) * (static_cast<std::size_t>(ncols) + 1),
                        0.0);
}

// The values are read one after another, so the order of the calls is the layout of the section;
// moving one call shifts the meaning of those after it.
void surfaceroutingclass::ReadSection() {
  ReadValue(flowPathMethod, "method for flowpath-calculation ");
  if (flowPathMethod < 1 || flowPathMethod > 6) {
    Fatal(*log, 10, "\n-----------------error------------\ninvalid method (", flowPathMethod, ") read for ", moduleName,
          "\n");
  }
  const char* statisticsTexts[4] = {"name of the statistics for direct runoff from surface routing (QDSR) ",
                                    "name of the statistics for interflow from surface routing (QISR) ",
                                    "name of the statistics for baseflow from surface routing (QBSR) ",
                                    "name of the statistics for total runoff from surface routing (QGSR) "};
  // Fills elements 0 to 3 only. Element 4, the surface storage, comes from the optional last line
  // of the section.
  for (int k = 0; k < 4; ++k) ReadTwoValues(statisticsNames[k], statisticsCodes[k], statisticsTexts[k]);
  ReadValue(velocityStackName, "name of the surface-routing-velocity-stack, ");
  ReadValue(velocityWriteCode, "Writegrid for surface-routing-velocity-stack, ");
  ReadValue(fluxesStackName, "name of the surface-routing-fluxes-stack, ");
  ReadValue(fluxesWriteCode, "Writegrid for surface-routing-fluxes-stack, ");
  ReadValue(maxErrANL, "maximum iteration error for A_NL [m] in ");
  ReadValue(maxIterANL, "maximum iteration steps for A_NL in ");
  ReadValue(maxErrVelocity, "maximum iteration error [m/s] for velocity in ");
  ReadValue(maxIterVelocity, "maximum iteration steps for velocity in ");
  ReadValue(minSubTimeStep, "minimum sub time step [s] in ");
  ReadValue(maxSubTimeStep, "maximum sub time step [s] in ");
  ReadValue(minCropRoughnessDepth, "minimum flow depth to take into account the roughness of the crops [m] in ");
  ReadValue(concentrationFactor, "Concentration factor [1/1] in ");
  // The step divides by both bounds and needs one velocity evaluation at least.
  if (!(minSubTimeStep > 0.0)) {
    Fatal(*log, 17, "minimum sub time step [s] in ", moduleName, " must be greater than 0 (read ", minSubTimeStep,
          ") in control file \"", UserControlFileName(controlFileName), "\"");
  }
  // The negated comparison also refuses NaN, which a test for <= 0 would let through.
  if (!(maxSubTimeStep > 0.0)) {
    Fatal(*log, 17, "maximum sub time step [s] in ", moduleName, " must be greater than 0 (read ", maxSubTimeStep,
          ") in control file \"", UserControlFileName(controlFileName), "\"");
  }
  // The chosen routing step lies between the two bounds: the shortest cannot exceed the longest.
  if (minSubTimeStep > maxSubTimeStep) {
    Fatal(*log, 17, "section [", moduleName, "]: minimum sub time step [s] (read ", minSubTimeStep,
          ") is above the maximum sub time step [s] (read ", maxSubTimeStep, ") in control file \"",
          UserControlFileName(controlFileName), "\"");
  }
  // With no iteration at all, IterateVelocity would hand back its start value and compute neither
  // depth nor coefficient.
  if (maxIterVelocity < 1) {
    Fatal(*log, 17, "maximum iteration steps for velocity in ", moduleName, " must be at least 1 (read ",
          maxIterVelocity, ") in control file \"", UserControlFileName(controlFileName), "\"");
  }
  // The value 1 makes MakeGrids read the stored velocity stack as start values.
  ReadValue(readGridsControl, "read control parameter for storage grids for ");
  initialStateFlag = readGridsControl;
  // Optional last line: name and code of the surface-storage statistics.
  std::string line;
  // Skips blank lines and stops at the first line with content, or when there is nothing left to
  // read.
  while (ReadLine(line) && line.find_first_not_of(" \t\r\f\v") == std::string::npos) {
  }
  // A line starting with '[' is the header of another section and is not taken as a statistics
  // name. In that case, or with fewer than two words, element 4 of the names and codes keeps the
  // values it had.
  std::istringstream words(line);
  std::string name, codeWord;
  if (words >> name >> codeWord && name.front() != '[') {
    // The write code is one whole word: "2.5" is not code 2. A line whose second word is no
    // number at all holds no statistics.
    char* end = nullptr;
    // strtod only separates words that start as a number from those that do not. "abc" leaves
    // `end` at the start and the line is ignored, while "2.5" moves `end` on and is then refused
    // by NumberWordProblem.
    std::strtod(codeWord.c_str(), &end);
    if (end == codeWord.c_str()) return;
    const std::string why = NumberWordProblem(codeWord, true);
    if (!why.empty()) {
      Fatal(*log, 17, "error in control file, write code of the surface storage statistics; ", moduleName, ": \"",
            codeWord, "\" ", why, " (control file ", ControlFilePlace(), ")");
    }
    statisticsNames[4] = name;
    statisticsCodes[4] = static_cast<int>(std::strtol(codeWord.c_str(), nullptr, 10));
  }
}

// Replaces each bound by the sub-step length divided by a whole number. With L = 3600 s a bound of
// 1000 s gives floor(3.6) = 3 and becomes 1200 s; a bound of 5000 s gives 0 and becomes 3600 s.
// Both bounds go through the same rule, and a smaller bound never gets a smaller divisor, so the
// minimum stays at or below the maximum.
void surfaceroutingclass::FitSubTimeStepBounds() {
  const double L = SubStepLength();
  const double maxFitted = FitSubTimeStepBound(L, maxSubTimeStep);
  // A bound that already divides L is returned unchanged (3600 / 6 = 600), so the exact comparison
  // logs real changes only.
  if (maxFitted != maxSubTimeStep) {
    *log << "INFO: longest allowed subtimestep changed from " << maxSubTimeStep << " to " << maxFitted
         << ". Must be integer fraction of time step in seconds.[end-entry]";
    maxSubTimeStep = maxFitted;
  }
  const double minFitted = FitSubTimeStepBound(L, minSubTimeStep);
  if (minFitted != minSubTimeStep) {
    *log << "WARNING: shortest allowed subtimestep changed from " << minSubTimeStep << " to " << minFitted
         << ". Must be integer fraction of time step in seconds.[end-entry]";
    minSubTimeStep = minFitted;
  }
}

// Every own cell needs a roughness: a land use outside the table is refused here, naming the
// cell; a cell without any land use counts as bare ground.
void surfaceroutingclass::CheckLanduse() {
  // Without a table the count is 0, so any cell with a land use other than 0 is refused.
  const int count = landuseTable ? static_cast<int>(landuseTable->size()) : 0;
  for (int r = firstRow; r <= lastRow; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      // Cells of other processes are left to those processes, so each one reports only on its own
      // cells.
      if (!IsOwnCell(r, c)) continue;
      const int code = LanduseCode(r, c);
      if (code == 0) continue;
      // The code is itself the position in the table, so the valid range ends at count - 1.
      if (code < 0 || code >= count) {
        Fatal(*log, 17, "land use ", code, " of cell (row ", r, ", column ", c, ") is not in the land-use table (",
              moduleName, ")");
      }
    }
  }
}

// The head solution moves water over the cells whose river depth or width is nodata and drains
// it into the river cells; a cell with values in both that is not a river cell (0 off the river,
// as methods 1 to 5 take it) neither passes its water on nor drains it, so the water stays where
// it falls. Said once for the whole basin, at set-up.
void surfaceroutingclass::WarnStandingCellsOfMethod6() {
  long mine = 0;
  for (int r = firstRow; r <= lastRow; ++r)
    for (int c = 1; c <= ncols; ++c)
      if (IsOwnCell(r, c) && RiverGridsHoldData(r, c) && !IsRiverCell(r, c)) ++mine;
  long cells = 0;
  // A collective call: every process has to reach it, even one that counted no such cell. All of
  // them receive the same sum, so all take the same branch below.
  MPI_Allreduce(&mine, &cells, 1, MPI_LONG, MPI_SUM, MPI_COMM_WORLD);
  if (cells == 0) return;
  *log << "WARNING: " << moduleName << ": flow-path method 6 moves surface water only over cells whose "
       << "\"river_depth\" or \"river_width\" is nodata, and drains it into the river cells (both above 0); "
       << cells << " cell(s) of the basin hold values in both without being river cells, and the water on them "
       << "stays where it falls. Write nodata into \"river_depth\" and \"river_width\" off the rivers, with "
       << "fillcode=0 in [standard_grids] so that the holes are not filled.[end-entry]";
}

// Allocates rows first to last and fills them in three ways: own cells get ownValue, other cells
// in the process's band get otherValue, and halo rows get 0 whatever the arguments are. Halo rows
// hold the neighbours' values only after an MPIExchangeGridHalo call. The caller takes over the
// memory and must free it with the same row bounds.
GridMatrix surfaceroutingclass::NewGrid(int first, int last, double ownValue, double otherValue) {
  GridMatrix g = matrix(first, last, 1, ncols, nrows);
  for (int r = first; r <= last; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      if (r < firstRow || r > lastRow)
        g[r][c] = 0.0;
      else
        g[r][c] = IsOwnCell(r, c) ? ownValue : otherValue;
    }
  }
  return g;
}

// Marks levels 0 to nodataLevels - 1 as nodata in cells that are not the process's own; own cells
// are not written here. Passing kStackLevels + 1 covers level 0 and all the levels up to
// kStackLevels.
StackMatrix surfaceroutingclass::NewStack(int first, int last, int nodataLevels) {
  StackMatrix s = Matrix3D(first, last, 1, ncols, kStackLevels, nrows);
  // Halo rows too: a run on one process has rows without a cell of the domain above and below
  // its band, and writes them with the rest.
  for (int r = first; r <= last; ++r)
    for (int c = 1; c <= ncols; ++c)
      if (!IsOwnCell(r, c))
        for (int l = 0; l < nodataLevels; ++l) s[r][c][l] = nodata;
  return s;
}

// Takes the start velocities from a stored stack. The temporary stack spans the own rows only,
// without halo rows, and is freed with those bounds on both ways out.
void surfaceroutingclass::ReadStoredVelocities() {
  StackMatrix stored = nullptr;
  const int levels = ReadStack(velocityStackName, stored, false);
  if (levels != kStackLevels) {
    // Freed before Fatal, as the regular release at the end is not reached from here.
    if (stored) FreeMatrix3D(stored, firstRow, lastRow);
    Fatal(*log, 13, "wrong number of levels in stack ", velocityStackName, " (there are ", levels,
          " levels, it must be ", kStackLevels, ")");
  }
  StateRange velocities = FiniteRange("surfrout_velocity");
  // The stored stack holds nodata in cells outside the domain, so holes must not count as errors.
  velocities.holesAllowed = true;
  CheckStateStack(stored, 0, levels, velocityStackName, velocities);
  // Copies own cells only, so the nodata that NewStack wrote into the others stays. Level 0, which
  // holds the main direction, is copied along with the directional velocities.
  for (int r = firstRow; r <= lastRow; ++r)
    for (int c = 1; c <= ncols; ++c)
      if (IsOwnCell(r, c))
        for (int l = 0; l <= levels; ++l) velocityStack[r][c][l] = stored[r][c][l];
  FreeMatrix3D(stored, firstRow, lastRow);
}

// Makes and registers the module's grids. Each registered index goes into gridIndices, through
// which ReleaseModel later finds and frees the memory. Halo exchanges work on a table index, so a
// grid has to be registered before it can be exchanged.
void surfaceroutingclass::MakeGrids() {
  const int hf = haloFirstRow, hl = haloLastRow;
  // Every level of a cell that is not this process's holds nodata, as a gathered copy does: the
  // stack written at the end of a run is the same for any number of processes.
  velocityStack = NewStack(hf, hl, kStackLevels + 1);
  velocityGrid = NewGrid(hf, hl, 0.0, nodata);
  gridIndices[kVelocity] = RegisterGridAtFreeIndex(velocityStackName, velocityGrid, velocityStack, kStackLevels,
                                                   "SurfaceRoutingVelocity", velocityWriteCode, hf, hl);
  fluxesStack = NewStack(hf, hl, kStackLevels + 1);
  fluxesGrid = NewGrid(hf, hl, 0.0, nodata);
  gridIndices[kFluxes] = RegisterGridAtFreeIndex(fluxesStackName, fluxesGrid, fluxesStack, kStackLevels,
                                                 "SurfaceRoutingFluxes", fluxesWriteCode, hf, hl);
  MPIExchangeStackHalo(gridIndices[kFluxes]);
  // A run that continues a stored one starts the velocity iteration of each face where the
  // stored run left it, so that it converges to the same velocities.
  if (initialStateFlag == 1) ReadStoredVelocities();
  // The weights cover the own rows only, and the registration has to name those same rows, because
  // ReleaseModel frees with the bounds held in the table.
  weightsStack = NewStack(firstRow, lastRow, 8);
  weightsGrid = NewGrid(firstRow, lastRow, 0.0, nodata);
  gridIndices[kWeights] = RegisterGridAtFreeIndex("SurfaceRoutingWeights", weightsGrid, weightsStack, kStackLevels,
                                                  "SurfaceRoutingWeights", 0, firstRow, lastRow);
  struct Plain {
    OwnGrid k;
    GridMatrix* target;
    const char* name;
    double own, other;
  };
  // `own` is the start value in the process's cells, `other` the value in the remaining cells of
  // its band. The heads mark those cells with nodata, whereas the roughness grids and the
  // coefficient use 0.
  const Plain plain[] = {{kHead, &headGrid, "SurfaceRoutingHead", 0.0, nodata},
                         {kHeadOld, &headOldGrid, "SurfaceRoutingHeadOld", 0.0, nodata},
                         {kRoughnessX, &roughnessXGrid, "SurfaceRoutingRoughnessX", 10.0, 0.0},
                         {kRoughnessY, &roughnessYGrid, "SurfaceRoutingRoughnessY", 10.0, 0.0},
                         {kManning, &manningCoeffGrid, "SurfaceRoutingManningCoeff", 0.0, 0.0}};
  for (const Plain& p : plain) {
    *p.target = NewGrid(hf, hl, p.own, p.other);
    // The coefficients are filled in before the exchange at the end of the loop body, so that halo
    // rows receive the neighbours' real values and not the starting 0.
    if (p.k == kManning) {
      const StricklerParameters bare;
      for (int r = firstRow; r <= lastRow; ++r)
        for (int c = 1; c <= ncols; ++c)
          if (IsOwnCell(r, c)) {
            // CheckLanduse has already refused codes beyond the table, so testing for > 0 is
            // enough here. Code 0 gets the default of StricklerParameters, 10.
            const int code = LanduseCode(r, c);
            (*p.target)[r][c] = code > 0 ? (*landuseTable)[static_cast<std::size_t>(code)].GetSR_K_ST() : bare.kSt;
          }
    }
    gridIndices[p.k] = RegisterGridAtFreeIndex(p.name, *p.target, nullptr, 1, p.name, 0, hf, hl);
    MPIExchangeGridHalo(gridIndices[p.k]);
  }
  MakeCurvature();
  // BindOrMake leaves a negative index for a grid that was already there, so the sign has to be
  // dropped before the table is read, here and for the two grids below.
  BindOrMake(kQIn, "SurfaceRoutingQIn", 0.0);
  qInGrid = gridIndices[kQIn] > 0 ? (*gridTable)[gridIndices[kQIn]].grid : (*gridTable)[-gridIndices[kQIn]].grid;
  BindOrMake(kQOut, "SurfaceRoutingQOut", 0.0);
  qOutGrid = (*gridTable)[std::abs(gridIndices[kQOut])].grid;
  BindOrMake(kCriticalShearStress, "CriticalShearStress", 0.9);
  criticalShearStressGrid = (*gridTable)[std::abs(gridIndices[kCriticalShearStress])].grid;
}

// Uses a grid of this name if the table has one, otherwise makes one with ownValue in the own
// cells. A found grid at index 7 is noted as -7, which tells ReleaseModel to leave it alone;
// ownValue has no effect then.
void surfaceroutingclass::BindOrMake(OwnGrid k, const char* name, double ownValue) {
  const int found = FindGrid(name);
  if (found > 0) {
    gridIndices[k] = -found;
    return;
  }
  GridMatrix g = NewGrid(firstRow, lastRow, ownValue, nodata);
  gridIndices[k] = RegisterGridAtFreeIndex(name, g, nullptr, 1, name, 0, firstRow, lastRow);
}

// The curvature of the terrain decides whether the flow of a cell spreads to the side
// directions. Gaps (grid edges, nodata terrain) take the mean of their valid neighbours,
// read from the unfilled values exchanged between the processes, so the result does not
// depend on how the grid is split.
void surfaceroutingclass::MakeCurvature() {
  // A curvature grid that is already in the table is used as it stands, with no gap filling.
  const int found = FindGrid("Plancurvature");
  if (found > 0) {
    gridIndices[kPlanCurvature] = -found;
    planCurvatureGrid = (*gridTable)[found].grid;
    return;
  }
  const int hf = haloFirstRow, hl = haloLastRow;
  GridMatrix g = matrix(hf, hl, 1, ncols, nrows);
  for (int r = hf; r <= hl; ++r)
    for (int c = 1; c <= ncols; ++c) g[r][c] = 0.0;
  for (int r = firstRow; r <= lastRow; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      // A cell on the edge of the grid lacks part of its 3 x 3 block. It is marked as a gap here
      // and filled in the second pass.
      if (r == 1 || r == nrows || c == 1 || c == ncols || ncols <= 2) {
        g[r][c] = nodata;
        continue;
      }
      double z[9];
      // For the first and last own row this reads elevations from the halo rows, so these must
      // hold the neighbours' terrain before the call.
      for (int j = 0; j <= 8; ++j) z[j] = elevationGrid[r + kDirectionRowOffset[j]][c + kDirectionColumnOffset[j]];
      g[r][c] = ComputePlanCurvature(z, cellsize);
    }
  }
  planCurvatureGrid = g;
  gridIndices[kPlanCurvature] = RegisterGridAtFreeIndex("Plancurvature", g, nullptr, 1, "Plancurvature", 0, hf, hl);
  // The first exchange passes on the unfilled values, so that a gap next to a band limit sees the
  // same neighbours as it would on a single process.
  MPIExchangeGridHalo(gridIndices[kPlanCurvature]);
  std::vector<double> filled;
  std::vector<std::pair<int, int>> cells;
  for (int r = firstRow; r <= lastRow; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      // Cells without terrain keep nodata, and cells with a computed curvature keep their value.
      if (elevationGrid[r][c] == nodata || g[r][c] != nodata) continue;
      if (mpiRegions && static_cast<int>(mpiRegions[r][c]) != mpiRank) continue;
      double around[9];
      bool inside[9];
      for (int j = 0; j <= 8; ++j) {
        const int rr = r + kDirectionRowOffset[j], cc = c + kDirectionColumnOffset[j];
        // Index 0 is the cell itself, which is the gap and must not enter its own mean. The other
        // tests keep the access within the grid and the allocated rows.
        inside[j] = j > 0 && rr >= 1 && rr <= nrows && cc >= 1 && cc <= ncols && rr >= hf && rr <= hl;
        around[j] = inside[j] ? g[rr][cc] : nodata;
      }
      filled.push_back(FillCurvatureGap(around, inside));
      cells.emplace_back(r, c);
    }
  }
  // Written back only after all gaps are computed. Writing at once would let a filled value enter
  // the mean of the next gap, and the result would depend on the order of the cells.
  for (std::size_t k = 0; k < cells.size(); ++k) g[cells[k].first][cells[k].second] = filled[k];
  // The second exchange brings the filled values into the neighbours' halo rows.
  MPIExchangeGridHalo(gridIndices[kPlanCurvature]);
}

// Builds the five statistics in the order direct runoff, interflow, baseflow, total runoff,
// storage; index k ties together the title, precision, name, code, zone array and statistic, so
// all the lists must keep this order.
void surfaceroutingclass::MakeStatistics(StatisticsRegistryEntry* registry, int registrySize) {
  const char* titles[5] = {"Direct_Discharge_Surface_Routing", "Interflow_Surface_Routing", "Baseflow_Surface_Routing",
                           "Total_Runoff_Surface_Routing", "Surface_Storage_in_SurfaceRouting_Module"};
  const int precision[5] = {5, 5, 5, 6, 6};
  std::vector<ZoneRecord>* zoneArrays[5] = {&zonesQD, &zonesQI, &zonesQB, &zonesQG, &zonesStorage};
  std::unique_ptr<zonalstatistic>* statistics[5] = {&statQD, &statQI, &statQB, &statQG, &statStorage};
  for (int k = 0; k < 5; ++k) {
    std::vector<ZoneRecord>& zones = *zoneArrays[k];
    zones.assign(static_cast<std::size_t>(zoneCount) + 1, ZoneRecord{});
    // Each statistic gets its own copy of the zone table with count and sum set to 0, so that the
    // five do not add into each other. Zones beyond the end of the table keep a default record.
    for (int z = 0; z <= zoneCount && z < static_cast<int>(ZoneTable->size()); ++z) {
      zones[static_cast<std::size_t>(z)] = (*ZoneTable)[static_cast<std::size_t>(z)];
      zones[static_cast<std::size_t>(z)].n = 0;
      zones[static_cast<std::size_t>(z)].sx = 0;
    }
    int failed = 0;
    *statistics[k] = std::make_unique<zonalstatistic>(failed, log, relCellArea, nrows, ncols, zones.data(), zoneCount,
                                                      statisticsCodes[k], precision[k], statisticsNames[k],
                                                      outputDirectory, 0, nullptr);
    // The code leaves Construct as an exception and is dealt with by ConstructGuarded in the
    // constructor.
    if (failed) throw failed;
    (*statistics[k])->WriteHeader(titles[k], moduleName, registry, registrySize);
  }
}

void surfaceroutingclass::SetSubstepCount(int count) { substepCount = count; }

void surfaceroutingclass::SetBaseflow(SurfaceRunoffArray* array) {
  if (moduleFlag != 0) QBb = array;
}
// Keeps only the pointer, so the array stays the caller's and has to outlive its use here.
// InitTracers points QIinput and QDinput at the module's own arrays, so a call made before it is
// overridden; the same holds for SetDirectRunoffInput.
void surfaceroutingclass::SetInterflowInput(SurfaceRunoffArray* array) {
  if (moduleFlag != 0) QIinput = array;
}
void surfaceroutingclass::SetDirectRunoffInput(SurfaceRunoffArray* array) {
  if (moduleFlag != 0) QDinput = array;
}
void surfaceroutingclass::SetDirectRunoffStorageCoefficients(const std::vector<double>* array) {
  if (moduleFlag != 0) kelsqd = array;
}
void surfaceroutingclass::SetInterflowStorageCoefficients(const std::vector<double>* array) {
  if (moduleFlag != 0) kelsqi = array;
}
void surfaceroutingclass::SetDumpOptions(bool dumpModeIn, bool closeAfterDumpIn, bool repairAfterDumpIn,
                                         long maxDumpFilesIn) {
  dumpMode = dumpModeIn;
  closeAfterDump = closeAfterDumpIn;
  repairAfterDump = repairAfterDumpIn;
  maxDumpFiles = maxDumpFilesIn;
}

// Reports failures through errorCodeOut only: both catch blocks turn exceptions into a code. With
// the module inactive it returns 0 and allocates nothing.
void surfaceroutingclass::InitTracers(int& errorCodeOut, int count, TracerTable* table,
                                      StatisticsRegistryEntry* registry, int registrySize) {
  errorCodeOut = 0;
  if (moduleFlag == 0) return;
  try {
    // The own tracer storage is refilled from the direct runoff at the start of every sub-step
    // and emptied at its end: no state a warm start could read. The tracer left on the surface
    // between steps is silting-up's.
    tracerStorageIsState = false;
    teilmodellklasse::InitTracers(errorCodeOut, count, table, registry, registrySize);
    if (errorCodeOut != 0) throw errorCodeOut;
    // Tracers count from 1, so element 0 of these vectors is unused.
    const std::size_t n = static_cast<std::size_t>(tracerCount) + 1;
    tracerConcQDGrids.assign(n, nullptr);
    tracerConcQIGrids.assign(n, nullptr);
    tracerStorageGrids.assign(n, nullptr);
    // -1 stands for "no grid of our own"; ReleaseModel skips it.
    tracerGridIndices.assign(n, -1);
    // Holds until the first tracer without a silting-up storage grid, so it ends up true only if
    // every tracer has one.
    tracerStorageFromSiltingUp = true;
    for (int t = 1; t <= tracerCount; ++t) {
      TracerState& state = tracerStates[static_cast<std::size_t>(t)];
      state.inputGrid = nullptr;
      char name[96];
      std::snprintf(name, sizeof name, "_CONC_QD_%i_", t);
      tracerConcQDGrids[t] = (*gridTable)[RequireGrid(name)].grid;
      std::snprintf(name, sizeof name, "_CONC_QI_%i_", t);
      tracerConcQIGrids[t] = (*gridTable)[RequireGrid(name)].grid;
      std::snprintf(name, sizeof name, "concstor_tracer_%d_%s", t, "SiltingUpModel");
      const int found = FindGrid(name);
      if (found > 0) {
        tracerStorageGrids[t] = (*gridTable)[found].grid;
        tracerGridIndices[t] = -1;
        continue;
      }
      tracerStorageFromSiltingUp = false;
      // Tested for each tracer, because each registration below takes another free place in the
      // table.
      if (gridTable->FirstFreeIndex() >= GridTable::kFullIndex)
        Fatal(*log, 12, "no free grid anymore, allowed number of grids is ", GridTable::kFullIndex, "!");
      GridMatrix g = NewGrid(haloFirstRow, haloLastRow, 0.0, nodata);
      const int code = (*tracerTable)[static_cast<std::size_t>(t)].gridcode;
      tracerGridIndices[t] =
          RegisterGridAtFreeIndex(state.storageFileName.empty() ? std::string(name) : state.storageFileName, g, nullptr,
                                  1, name, code, haloFirstRow, haloLastRow);
      tracerStorageGrids[t] = g;
      MPIExchangeGridHalo(tracerGridIndices[t]);
    }
    tracerConcentrationCopies.assign(n, nullptr);
    for (int t = 1; t <= tracerCount; ++t) tracerConcentrationCopies[t] = NewGrid(haloFirstRow, haloLastRow, 0.0, 0.0);
    const std::size_t subbasins = static_cast<std::size_t>(zoneCount) + 1;
    // Indexed by tracer first and zone second, both with an unused or spare element 0.
    for (SurfaceRunoffArray* a : {&QIinputOwn, &QIi, &QDinputOwn, &QDd, &Qg})
      a->assign(n, std::vector<double>(subbasins, 0.0));
    // Own zero-filled arrays serve as input until a setter supplies others.
    QIinput = &QIinputOwn;
    QDinput = &QDinputOwn;
    BuildFlowTimeZones();
  } catch (int code) {
    errorCodeOut = code;
  } catch (...) {
    errorCodeOut = kUnexpectedErrorCode;
  }
}

int surfaceroutingclass::FreeTracers() {
  if (moduleFlag == 0) return 0;
  tracerConcQDGrids.clear();
  tracerConcQIGrids.clear();
  // Only the pointers go here. Storage grids made by InitTracers remain in the grid table, and
  // ReleaseModel frees them through tracerGridIndices, which is deliberately not touched.
  tracerStorageGrids.clear();
  for (GridMatrix g : tracerConcentrationCopies)
    if (g) FreeMatrix(g, haloFirstRow, haloLastRow, 1, ncols, nrows);
  tracerConcentrationCopies.clear();
  for (SurfaceRunoffArray* a : {&QIinputOwn, &QIi, &QDinputOwn, &QDd, &Qg}) SurfaceRunoffArray().swap(*a);
  // The inputs may point at the arrays emptied just above, so they must not stay set.
  QIinput = QDinput = nullptr;
  return teilmodellklasse::FreeTracers();
}

void surfaceroutingclass::FlushBuffers() {
  if (moduleFlag == 0) return;
  // A statistic can be null if set-up ended before MakeStatistics, as it does with response units.
  for (auto* s : {&statQD, &statQI, &statQB, &statQG, &statStorage})
    if (*s) (*s)->Flush();
  for (TracerState& state : tracerStates)
    if (state.statistic) state.statistic->Flush();
}

void surfaceroutingclass::DeleteModule() {
  // ReleaseModel resets `constructed`, so a second call does not release again. It comes before
  // the base class's DeleteModule because it still needs the grid table.
  if (constructed) ReleaseModel();
  teilmodellklasse::DeleteModule();
}

// Also runs after a Construct that stopped halfway, so it accepts statistics that are null and
// indices that are still 0.
void surfaceroutingclass::ReleaseModel() {
  for (auto* s : {&statQD, &statQI, &statQB, &statQG, &statStorage}) {
    if (*s) {
      (*s)->Free();
      s->reset();
    }
  }
  for (int k = 0; k < kOwnGridCount; ++k) {
    const int index = gridIndices[k];
    gridIndices[k] = 0;
    // Skips places never filled (0) and borrowed grids (negative), whose memory belongs to someone
    // else.
    if (index <= 0) continue;
    GridTableEntry& e = (*gridTable)[index];
    // The bounds come from the table entry because they differ: the weights span the own rows, the
    // velocities also the halo rows. Grid and stack are freed before ReleaseGrid gives up the
    // entry they are read from.
    if (e.grid) FreeMatrix(e.grid, static_cast<int>(e.firstRow), static_cast<int>(e.lastRow), 1, ncols, nrows);
    if (e.stack) FreeMatrix3D(e.stack, static_cast<int>(e.firstRow), static_cast<int>(e.lastRow));
    ReleaseGrid(index);
  }
  // Does nothing if InitTracers never ran, as the vector is then empty.
  for (std::size_t t = 1; t < tracerGridIndices.size(); ++t) {
    const int index = tracerGridIndices[t];
    if (index <= 0) continue;
    GridTableEntry& e = (*gridTable)[index];
    if (e.grid) FreeMatrix(e.grid, static_cast<int>(e.firstRow), static_cast<int>(e.lastRow), 1, ncols, nrows);
    ReleaseGrid(index);
  }
  tracerGridIndices.clear();
  // Clears every pointer, including those to borrowed grids such as a bound curvature, whose
  // memory is left as it is.
  velocityStack = fluxesStack = weightsStack = nullptr;
  velocityGrid = fluxesGrid = weightsGrid = headGrid = headOldGrid = nullptr;
  roughnessXGrid = roughnessYGrid = manningCoeffGrid = planCurvatureGrid = nullptr;
  qInGrid = qOutGrid = criticalShearStressGrid = nullptr;
  landuseGrids.clear();
  vegetationCoverageGrids.clear();
  constructed = 0;
}

}  // namespace kalmo
