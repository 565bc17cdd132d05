// The groundwater model's grids: the inputs it binds, the thickness of layer 1 from the soil
// table, the eleven registered grids of every layer with their start heads, and the control-point
// file.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "framework/atomic_output_file.h"
#include "framework/diagnostics_log.h"
#include "framework/parameter_grid_check.h"
#include "lateral/gwflowclass.h"
#include "tables/soil_table_entry.h"

namespace kalmo {

namespace {

std::string Numbered(const char* name, int k) { return name + std::to_string(k); }

}  // namespace

bool gwflowclass::OwnRegion(int r, int c) const {
  if (r < firstRow || r > lastRow || c < 1 || c > ncols) return false;
  if (!mpiRegions) return true;
  return mpiRegions[r] && static_cast<int>(mpiRegions[r][c]) == mpiRank;
}

bool gwflowclass::OwnCell(int r, int c) const {
  return OwnRegion(r, c) && zoneGrid && zoneGrid[r] && zoneGrid[r][c] != nodata;
}

double gwflowclass::Glacier(int r, int c) const {
  if (!glacierGrid || !glacierGrid[r]) return 0.0;
  const double g = glacierGrid[r][c];
  return g < 0.0 ? 0.0 : (g > 1.0 ? 1.0 : g);
}

double gwflowclass::SurfaceWaterHead(int r, int c) const {
  const double distance = groundwaterDistance[r][c];
  double h = elevation[r][c] + distance;
  if (std::fabs(distance) < 0.001) {
    if (pondsUsed && pondingStorage && pondingStorage[r]) {
      h += pondingStorage[r][c] / 1000.0;
    } else if (!pondsUsed && siltingUpStorage && siltingUpStorage[r] && siltingUpStorage[r][c] > 0.0) {
      h += siltingUpStorage[r][c] / 1000.0;
    }
  }
  return h;
}

void gwflowclass::BindGrids() {
  auto grid = [&](int index) { return index > 0 ? (*gridTable)[index].grid : nullptr; };
  auto required = [&](const std::string& name) { return grid(RequireGrid(name)); };
  auto optional = [&](const std::string& name) { return grid(FindGrid(name)); };

  elevation = required("[elevation_model]");
  recharge = required("groundwater_recharge");
  groundwaterDistance = required("groundwater_distance");
  soilTypes = required("soil_types");
  baseflow = required("baseflow");
  if (relCellArea) {
    cellSizeXGrid = required("CellSizeX");
    cellSizeYGrid = required("CellSizeY");
  }
  glacierGrid = optional("GlacierizedCells");
  if (!glacierGrid) glacierGrid = optional("ice_firn");
  if (FindGrid("PermafrostThawDepth") > 0 && FindGrid("SnowFreeDaysGrid") > 0 && FindGrid("ThawCoeffPermaFrost") > 0) {
    thawDepth = optional("PermafrostThawDepth");
  } else if (FindGrid("ThawDepthTMod") > 0) {
    thawDepthTMod = optional("ThawDepthTMod");
    frozenSoil = required("frozenSoilInGroundwater");
  }
  if (FindGrid("SurfStorSiltingUp") > 0 && FindGrid("DirectRunoffSiltingUp") <= 0) {
    siltingUpStorage = optional("SurfStorSiltingUp");
  }
  for (int k = 1; k <= layerCount; ++k) {
    Layer& l = layers[static_cast<std::size_t>(k)];
    l.thicknessGrid = required(Numbered("aquifer_thickness_", k));
    l.kxGrid = required(Numbered("gw_k_x_", k));
    l.kyGrid = required(Numbered("gw_k_y_", k));
    l.storageGrid = required(Numbered("gw_storage_coeff_", k));
    l.fixHeadGrid = required(Numbered("gw_boundary_fix_h_", k));
    l.fixFluxGrid = required(Numbered("gw_boundary_fix_q_", k));
  }
  for (int k = 1; k < layerCount; ++k) {
    layers[static_cast<std::size_t>(k)].kolmationGrid = required(Numbered("gw_kolmation_", k));
  }
  // As read, before layer 1 takes the soil's depth: a value no aquifer can have is a typing
  // error or another tool's nodata marker.
  for (int k = 1; k <= layerCount; ++k) {
    CheckParameterGrid(*this, Numbered("aquifer_thickness_", k));
    CheckParameterGrid(*this, Numbered("gw_k_x_", k));
    CheckParameterGrid(*this, Numbered("gw_k_y_", k));
    CheckParameterGrid(*this, Numbered("gw_storage_coeff_", k));
    if (k < layerCount) CheckParameterGrid(*this, Numbered("gw_kolmation_", k));
  }
}

long gwflowclass::CountBoundaryCells() const {
  if (moduleFlag == 0) return 0;
  long count = 0;
  for (int r = firstRow; r <= lastRow; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      if (!OwnCell(r, c)) continue;
      for (int k = 1; k <= layerCount; ++k) {
        const Layer& l = layers[static_cast<std::size_t>(k)];
        if ((l.fixHeadGrid && l.fixHeadGrid[r] && l.fixHeadGrid[r][c] != nodata) ||
            (l.fixFluxGrid && l.fixFluxGrid[r] && l.fixFluxGrid[r][c] != nodata)) {
          ++count;
          break;
        }
      }
    }
  }
  return count;
}

void gwflowclass::SetFirstLayerThickness() {
  GridMatrix b = layers[1].thicknessGrid;
  for (int r = firstRow; r <= lastRow; ++r) {
    if (!b[r] || !soilTypes[r]) continue;
    for (int c = 1; c <= ncols; ++c) {
      if (!OwnCell(r, c)) continue;
      const double code = soilTypes[r][c];
      const bool known = soilTable && code >= 1.0 && code < static_cast<double>(soilTable->size());
      if (b[r][c] == nodata || code == nodata || !known) {
        b[r][c] = nodata;
        continue;
      }
      const SoilTableEntry& soil = (*soilTable)[static_cast<std::size_t>(code)];
      double depth = 0.0;
      for (int l = 1; l <= soil.LayerCount && l < static_cast<int>(soil.thickness.size()); ++l) {
        depth += soil.thickness[static_cast<std::size_t>(l)];
      }
      b[r][c] = depth;
    }
  }
  const int index = FindGrid("aquifer_thickness_1");
  MPIExchangeGridHalo(index, b);
}

void gwflowclass::CopyInput(GridMatrix source, FlatGrid& target, double fill) {
  if (target.Empty()) target.Allocate(extFirst, extLast, nrows, ncols, fill);
  if (!source) return;
  double* out = target.data();
  for (int r = extFirst; r <= extLast; ++r) {
    if (!source[r]) continue;
    for (int c = 1; c <= ncols; ++c) out[(r - 1) * ncols + c - 1] = source[r][c];
  }
}

bool gwflowclass::AdoptInput(GridMatrix source, FlatGrid& target, double fill) {
  if (!source || !gridTable || !target.Empty() || Adopted(source)) return false;
  int first = 0, last = -1;
  for (int e = 1; e < GridTable::kFullIndex; ++e) {
    const GridTableEntry& entry = (*gridTable)[e];
    if (entry.grid != source) continue;
    first = static_cast<int>(entry.firstRow);
    last = static_cast<int>(entry.lastRow);
    break;
  }
  // The owner frees the rows its entry names: they must be all there is, and cover the kernels'.
  if (first < 1 || last > nrows || first > extFirst || last < extLast) return false;
  // A grid held whole for a narrow band (rank 0 keeps its inputs whole) would trade the band's
  // copy for a whole array of the model's own, and free blocks that later allocations of other
  // sizes do not take up: the band's copy is less.
  if (last - first + 1 > 2 * (extLast - extFirst + 1)) return false;
  for (int r = first; r <= last; ++r) {
    if (!source[r]) return false;
  }
  target.Allocate(first, last, nrows, ncols, fill);
  const GridMatrix rows = target.Matrix();
  for (int r = first; r <= last; ++r) std::copy_n(source[r] + 1, ncols, rows[r] + 1);
  // The old blocks go through a copy of the row pointers: the grid's own array stays, for
  // everyone who holds the grid.
  auto* old = static_cast<double**>(std::calloc(static_cast<std::size_t>(nrows) + 1, sizeof(double*)));
  if (!old) AllocationError(1);
  std::copy(source + first, source + last + 1, old + first);
  for (int r = first; r <= last; ++r) source[r] = rows[r];
  FreeMatrix(old, first, last, 1, ncols, nrows);
  adoptedInputs.push_back({source, first, last});
  return true;
}

bool gwflowclass::Adopted(GridMatrix grid) const {
  return std::any_of(adoptedInputs.begin(), adoptedInputs.end(),
                     [grid](const AdoptedInput& a) { return a.grid == grid; });
}

void gwflowclass::ReturnAdoptedInputs() {
  for (const AdoptedInput& a : adoptedInputs) {
    GridMatrix own = matrix(a.first, a.last, 1, ncols, nrows);
    for (int r = a.first; r <= a.last; ++r) {
      std::copy_n(a.grid[r] + 1, ncols, own[r] + 1);
      a.grid[r] = own[r];
    }
    std::free(own);  // the row pointers only: the blocks are the grid's now
  }
  adoptedInputs.clear();
}

void gwflowclass::CopyStaticInputs() {
  // The inputs keep their values once, in the kernels' arrays, wherever their entries allow.
  // A copy is taken again at every step, so that the kernels see what a grid holds then (after
  // a periodic re-reading, say) as they do in a grid they read in place, on every process alike.
  copiedInputs.clear();
  auto keep = [&](GridMatrix source, FlatGrid& target, double fill) {
    if (source && AdoptInput(source, target, fill)) return;
    CopyInput(source, target, fill);
    if (source) copiedInputs.push_back({source, &target, fill});
  };
  keep(zoneGrid, zoneFlat, nodata);
  if (mpiRegions) keep(mpiRegions, regionFlat, -1.0);
  if (cellSizeXGrid) {
    keep(cellSizeXGrid, cellSizeXFlat, cellsize);
    keep(cellSizeYGrid, cellSizeYFlat, cellsize);
  }
  for (int k = 1; k <= layerCount; ++k) {
    Layer& l = layers[static_cast<std::size_t>(k)];
    keep(l.thicknessGrid, l.thickness, nodata);
    keep(l.kxGrid, l.kx, 0.0);
    keep(l.kyGrid, l.ky, 0.0);
    keep(l.storageGrid, l.storage, 0.0);
    keep(l.fixHeadGrid, l.fixHead, nodata);
    keep(l.fixFluxGrid, l.fixFlux, nodata);
    if (l.kolmationGrid) keep(l.kolmationGrid, l.kolmation, 0.0);
  }
  CopyChangingInputs();
  rowScratch.assign(static_cast<std::size_t>(nrows) + 1, 0.0);
}

void gwflowclass::CopyChangingInputs() {
  for (const CopiedInput& c : copiedInputs) CopyInput(c.source, *c.target, c.fill);
  if (glacierGrid) CopyInput(glacierGrid, glacierFlat, 0.0);
}

void gwflowclass::Exchange(FlatGrid& grid) { MPIExchangeGridHalo(0, grid.Matrix()); }

void gwflowclass::MakeLayerGrids() {
  if (gridTable->FirstFreeIndex() >= GridTable::kFullIndex) {
    Fatal(*log, 12, "no free grid (gridmaxanzahl must be larger than ", GridTable::kFullIndex, ")!\n");
  }
  const int allFirst = extFirst, allLast = extLast;
  for (int k = 1; k <= layerCount; ++k) {
    Layer& l = layers[static_cast<std::size_t>(k)];
    const std::string n = std::to_string(k);
    for (FlatGrid& g : l.own) g.Allocate(extFirst, extLast, nrows, ncols, nodata);
    // Transmissivities are conductances that the solvers read across the band's edge, also
    // from halo cells outside the model area that no process computes: 0 there, not nodata.
    l.own[kTx].Allocate(extFirst, extLast, nrows, ncols, 0.0);
    l.own[kTy].Allocate(extFirst, extLast, nrows, ncols, 0.0);
    double* head = l.own[kHead].data();
    double* headOld = l.own[kHeadOld].data();
    auto at = [&](int r, int c) { return static_cast<std::size_t>((r - 1) * ncols + c - 1); };

    // Start heads: from files, or the soil model's table (plus surface water) in every layer.
    if (gridReadFlag == 1) {
      for (int which = 0; which < 2; ++which) {
        GridMatrix read = nullptr;
        const std::string& file = which == 0 ? l.headFile : l.oldHeadFile;
        ReadGrid(file, read, 0, true, false, nodata, false, false, false, true, kStateGrid);
        // A hole or NaN would enter the solver as a head of -9999 m.
        CheckStateGrid(read, file, FiniteRange((which == 0 ? "gw_head_" : "gw_head_old_") + n));
        double* target = which == 0 ? head : headOld;
        for (int r = extFirst; r <= extLast; ++r) {
          if (!read || !read[r]) continue;
          for (int c = 1; c <= ncols; ++c) target[at(r, c)] = read[r][c];
        }
        if (read) FreeMatrix(read, extFirst, extLast, 1, ncols, nrows);
      }
    } else {
      for (int r = firstRow; r <= lastRow; ++r) {
        for (int c = 1; c <= ncols; ++c) {
          if (OwnCell(r, c)) head[at(r, c)] = headOld[at(r, c)] = SurfaceWaterHead(r, c);
        }
      }
    }
    l.index[kHead] = RegisterGridAtFreeIndex(l.headFile, l.own[kHead].Matrix(), nullptr, 1, "gw_head_" + n, l.headCode,
                                             allFirst, allLast);
    l.index[kHeadOld] = RegisterGridAtFreeIndex(l.oldHeadFile, l.own[kHeadOld].Matrix(), nullptr, 1, "gw_head_old_" + n,
                                                l.headCode, allFirst, allLast);
    if (gridReadFlag != 1) {
      Exchange(l.own[kHead]);
      Exchange(l.own[kHeadOld]);
    }

    // The rest of the layer's grids, in their registration order.
    const GridMatrix kx = l.kxGrid, ky = l.kyGrid, b = l.thicknessGrid;
    const Layer* above = k > 1 ? &layers[static_cast<std::size_t>(k - 1)] : nullptr;
    for (int r = firstRow; r <= lastRow; ++r) {
      for (int c = 1; c <= ncols; ++c) {
        if (!OwnCell(r, c)) continue;
        const std::size_t i = at(r, c);
        l.own[kHeadPrev].data()[i] = head[i];
        l.own[kHeadIter].data()[i] = head[i];
        const double depth = b[r][c] + groundwaterDistance[r][c];
        l.own[kTx].data()[i] = depth * kx[r][c];
        l.own[kTy].data()[i] = depth * ky[r][c];
        l.own[kFlowX].data()[i] = l.own[kFlowY].data()[i] = 0.0;
        l.own[kBalance].data()[i] = l.own[kLeakage].data()[i] = 0.0;
        l.own[kUpperLimit].data()[i] =
            above ? above->own[kUpperLimit].data()[i] - above->thickness.data()[i] : elevation[r][c];
      }
    }
    struct Entry {
      LayerGrid grid;
      std::string file, name;
      int code;
      bool band;
    };
    const Entry entries[] = {{kHeadPrev, "gw_head_old_old_" + n, "gw_head_old_old_" + n, 0, false},
                             {kHeadIter, "gw_head_old_old_" + n, "gw_head_old_old_" + n, 0, true},
                             {kTx, "gw_transmissivity_x_" + n, "gw_transmissivity_x_" + n, 0, false},
                             {kTy, "gw_transmissivity_y_" + n, "gw_transmissivity_y_" + n, 0, false},
                             {kFlowX, l.flowXFile, "gw_flow_x_" + n, l.flowXCode, false},
                             {kFlowY, l.flowYFile, "gw_flow_y_" + n, l.flowYCode, false},
                             {kBalance, l.balanceFile, "gw_balance" + n, l.balanceCode, true},
                             {kLeakage, "gw_leakage_" + n, "gw_leakage_" + n, 0, true},
                             {kUpperLimit, "aquifer_upper_limit" + n, "aquifer_upper_limit" + n, 0, false}};
    for (const Entry& e : entries) {
      l.index[e.grid] = RegisterGridAtFreeIndex(e.file, l.own[e.grid].Matrix(), nullptr, 1, e.name, e.code,
                                                e.band ? firstRow : allFirst, e.band ? lastRow : allLast);
    }
    for (LayerGrid g : {kHeadPrev, kTx, kTy, kFlowX, kFlowY, kUpperLimit}) Exchange(l.own[g]);
  }
}

void gwflowclass::MakeControlPointFile() {
  if (controlRow < 1 || controlColumn < 1 || !OwnRegion(controlRow, controlColumn)) return;
  control.valueCount = 6 * static_cast<std::size_t>(layerCount);
  control.capacity = GroundwaterControlBuffer::CapacityFor(layerCount);
  control.rowCount = 0;
  control.dates.assign(4 * control.capacity, 0);
  control.values.assign(control.capacity * control.valueCount, 0.0);
  // A new file, not a truncated one: a set-up that fails later leaves an earlier run's table.
  std::string text =
      "YY\tMM\tDD\tHH\tcontrol_point_fluxes[" + std::to_string(controlRow) + "][" + std::to_string(controlColumn) + "]";
  for (int k = 1; k <= layerCount; ++k) {
    const std::string lr = "[lr: " + std::to_string(k) + ", ";
    text += lr + "1]\t" + lr + "2]\t" + lr + "3]\t" + lr + "4]\t" + lr + "up]\t" + lr + "down]\t";
  }
  text += '\n';
  if (!WriteWholeFile(controlPointFile, text)) {
    Fatal(*log, 62, "error opening file for gw-fluxes (single point) \n-> check disk space or user rights\n");
  }
}

void gwflowclass::ReleaseModel(bool releaseEntries) {
  // Before the arrays that hold their rows go.
  ReturnAdoptedInputs();
  ReleaseTracers(releaseEntries);
  for (Layer& l : layers) {
    if (releaseEntries) {
      for (int& index : l.index) {
        if (index > 0) ReleaseGrid(index);
        index = 0;
      }
    }
    for (FlatGrid& g : l.own) g.Release();
    for (FlatGrid* g : {&l.thickness, &l.kx, &l.ky, &l.storage, &l.fixHead, &l.fixFlux, &l.kolmation, &l.fluxHead}) {
      g->Release();
    }
  }
  copiedInputs.clear();
  layers.clear();
  fluxHeadsSet = false;
  for (FlatGrid* g :
       {&zoneFlat, &regionFlat, &glacierFlat, &cellSizeXFlat, &cellSizeYFlat, &effectiveThickness, &pieceStart}) {
    g->Release();
  }
  control = GroundwaterControlBuffer{};
}

}  // namespace kalmo
