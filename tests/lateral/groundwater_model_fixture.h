#pragma once
// A small aquifer for the groundwater model tests: a kRows x kCols grid of 100 m cells, every
// grid held whole by every process, the rows split into bands with their halo strips (or one
// band over the whole grid for a serial reference), a soil of 2 m depth and a control file
// written by rank 0. Layer k has fixed heads 110 m in column 1 and 106 m in the last column.

#include <mpi.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "support/whole_grid_basin.h"
#include "tables/soil_table_entry.h"

namespace kalmo::test {

class GroundwaterBasin : public WholeGridBasin {
 public:
  static constexpr int kRows = 5;
  static constexpr int kCols = 5;
  static constexpr double kLeft = 110.0, kRight = 106.0;

  static int Owner(int row) { return BandOwner(row, kRows, Size()); }
  // Cells dealt in grid order, so that a process's first and last rows are shared.
  static int CellOwner(int row, int col) { return ((row - 1) * kCols + col - 1) * Size() / (kRows * kCols); }
  int OwnerOf(int row, int col) const { return split ? CellOwner(row, col) : Owner(row); }

  // `whole`: this process computes every cell (no "MPIRegions", no halo strips).
  // `emptyFirstRow`: row 1 lies outside the model area and outside every band but the whole
  // one, as the northern edge of a basin does. `splitRows`: cells dealt in grid order.
  GroundwaterBasin(ScratchDir& dirIn, int layerCount, double storage, bool whole = false, bool emptyFirstRow = false,
                   bool splitRows = false)
      : WholeGridBasin(dirIn, kRows, kCols), layers(layerCount), split(splitRows) {
    const int rank = Rank();
    firstRow = whole ? 1 : rank * kRows / Size() + 1;
    lastRow = whole ? kRows : (rank + 1) * kRows / Size();
    if (split && !whole) {
      firstRow = (rank * kRows * kCols + Size() - 1) / Size() / kCols + 1;
      lastRow = (((rank + 1) * kRows * kCols + Size() - 1) / Size() - 1) / kCols + 1;
    }
    const int ownFirst = firstRow;
    if (emptyFirstRow && !whole && lastRow >= 2) firstRow = std::max(firstRow, 2);

    AddGrid("zones", [emptyFirstRow](int r, int) { return emptyFirstRow && r == 1 ? kNodata : 1.0; });
    AddGrid("[elevation_model]", [](int, int) { return 100.0; });
    if (!whole) AddGrid("MPIRegions", [this](int r, int c) { return OwnerOf(r, c); });
    AddGrid("groundwater_recharge", [](int, int) { return 0.0; });
    // Heads 5 m above the surface: every layer is confined.
    distance = AddGrid("groundwater_distance", [](int, int) { return 5.0; });
    AddGrid("soil_types", [](int, int) { return 1.0; });
    baseflow = AddGrid("baseflow", [](int, int) { return 0.0; });
    for (int k = 1; k <= layerCount; ++k) {
      const std::string n = std::to_string(k);
      AddGrid("aquifer_thickness_" + n, [](int, int) { return 10.0; });
      AddGrid("gw_k_x_" + n, [](int, int) { return 1e-4; });
      AddGrid("gw_k_y_" + n, [](int, int) { return 1e-4; });
      // Layer 1 without storage: its heads are the steady solution of every sub-step.
      AddGrid("gw_storage_coeff_" + n, [k, storage](int, int) { return k == 1 ? 0.0 : storage; });
      AddGrid("gw_boundary_fix_h_" + n, [](int, int c) { return c == 1 ? kLeft : (c == kCols ? kRight : kNodata); });
      AddGrid("gw_boundary_fix_q_" + n, [](int, int) { return kNodata; });
      if (k < layerCount) AddGrid("gw_kolmation_" + n, [](int, int) { return 0.0; });
    }

    if (!whole && Size() > 1 && split) {
      // Every segment of a row that one process owns goes to each process whose band or halo
      // holds that row.
      for (int q = 0; q < Size(); ++q) {
        if (q == rank) continue;
        for (int r = 1; r <= kRows; ++r) {
          for (int who : {rank, q}) {
            int c0 = 0, c1 = -1;
            for (int c = 1; c <= kCols; ++c) {
              if (CellOwner(r, c) != who) continue;
              if (c0 == 0) c0 = c;
              c1 = c;
            }
            if (c0 == 0) continue;
            const int other = who == rank ? q : rank;
            bool near = false;
            for (int c = 1; c <= kCols; ++c)
              for (int d = -1; d <= 1; ++d)
                if (r + d >= 1 && r + d <= kRows && CellOwner(r + d, c) == other) near = true;
            if (!near) continue;
            (who == rank ? send : receive).push_back(HaloStrip{r, c0, c1 - c0 + 1, q});
          }
        }
      }
      context.haloSendList = &send;
      context.haloReceiveList = &receive;
    } else if (!whole && Size() > 1) {
      if (ownFirst > 1) {
        send.push_back(HaloStrip{ownFirst, 1, kCols, rank - 1});
        receive.push_back(HaloStrip{ownFirst - 1, 1, kCols, rank - 1});
      }
      if (lastRow < kRows) {
        send.push_back(HaloStrip{lastRow, 1, kCols, rank + 1});
        receive.push_back(HaloStrip{lastRow + 1, 1, kCols, rank + 1});
      }
      context.haloSendList = &send;
      context.haloReceiveList = &receive;
    }
    extents.assign(kRows + 1, RowExtent{1, kCols});
    zoneTable.assign(2, ZoneRecord{});
    zoneTable[1].zonenwert = 1;
    zoneTable[1].rel = 1.0;
    zoneRankTable.assign(2, 0);
    zoneRankTable[1] = 1;
    soils.resize(2);
    soils[1].LayerCount = 2;
    soils[1].thickness = {0.0, 0.5, 1.5};

    FillContext(100.0, firstRow, lastRow, 1, 2002);
    context.soilTable = &soils;
  }

  // The section with `settings` (method to the control-point file name, one value a line),
  // `pondLine` and the eight values of every layer.
  std::string Section(const std::string& settings, const std::string& pondLine = "") const {
    std::string text = "[groundwater_flow]\n1 # switch\n60 # minutes\n" + settings + pondLine;
    for (int k = 1; k <= layers; ++k) {
      const std::string n = std::to_string(k);
      text += "heads" + n + ".asc\n0\nflowx" + n + ".asc\n0\nflowy" + n + ".asc\n0\nbalance" + n + ".asc\n0\n";
    }
    return text;
  }
  // Method, iterations, tolerance, alpha, relaxation, read flag, layers, control cell, file.
  std::string Settings(int method, const std::string& control = "0 0", double sor = 1.0, int maxIter = 500) const {
    return std::to_string(method) + "\n" + std::to_string(maxIter) + "\n1e-10\n1.0\n" + std::to_string(sor) + "\n0\n" +
           std::to_string(layers) + "\n" + control + "\ngwcontrol.txt\n";
  }

  // The heads of layer k of every process's own rows, whole on every process.
  std::vector<double> Combined(GridMatrix grid) const {
    return CombineOwnCells(grid, [this](int r, int c) { return r >= firstRow && r <= lastRow && OwnerOf(r, c) == Rank(); });
  }

  int layers;
  bool split = false;
  GridMatrix distance = nullptr, baseflow = nullptr;
  HaloStripList send, receive;
  std::vector<SoilTableEntry> soils;
  int firstRow = 1, lastRow = kRows;
};

}  // namespace kalmo::test
