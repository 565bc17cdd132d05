#pragma once
// A small set-up context on one process: a set-up object with its grid table, the zone grid
// in entry 1 and an elevation model in entry 2, both whole, with row extents and band taken
// from the zone grid. Grids registered in the table are freed by the fixture.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "framework/diagnostics_log.h"
#include "framework/modelobject.h"
#include "support/test_files.h"
#include "support/test_nodata.h"
#include "support/thrown_code.h"

namespace kalmo::test {

// A grid as rows of values, row 1 first.
using Rows = std::vector<std::vector<double>>;

// Values of an ASCII grid file, row 1 first; empty when it cannot be read.
inline Rows ReadAsciiGrid(const std::string& name) {
  std::FILE* f = std::fopen(name.c_str(), "r");
  if (!f) return {};
  char word[64];
  double header[6] = {};
  for (double& v : header) {
    if (std::fscanf(f, "%63s %lf", word, &v) != 2) {
      std::fclose(f);
      return {};
    }
  }
  Rows rows(static_cast<std::size_t>(header[1]), std::vector<double>(static_cast<std::size_t>(header[0])));
  for (auto& row : rows) {
    for (double& v : row) {
      if (std::fscanf(f, "%lf", &v) != 1) {
        std::fclose(f);
        return {};
      }
    }
  }
  std::fclose(f);
  return rows;
}

inline bool FileExists(const std::string& name) {
  std::FILE* f = std::fopen(name.c_str(), "r");
  if (f) std::fclose(f);
  return f != nullptr;
}

// Each test program passes its own directory name: programs may run side by side.
class SetupGridFixture : public testing::Test {
 protected:
  explicit SetupGridFixture(const std::string& dirName) : dir(dirName) {}

  // `zone` and `elevation` give the grid's shape; nodata cells of `zone` lie outside the domain.
  void Build(const Rows& zone, const Rows& elevation, double cellsize = 1.0, const std::string& zoneFile = "zones.asc",
             const std::string& elevationFile = "dem.asc") {
    log = std::make_unique<DiagnosticsLog>(dir.File("diag.xml"), 4);
    log->SetConsole(&console);
    setup = std::make_unique<modelobject>(log.get(), dir.File("run.ctl"), 0, true, false, false, nullptr, nullptr,
                                          nullptr, nullptr, nullptr, 0, nullptr);
    setup->moduleName = "defaults";
    setup->gridTable = &table;
    setup->nrows = static_cast<int>(zone.size());
    setup->ncols = static_cast<int>(zone[0].size());
    setup->xllcorner = 1000;
    setup->yllcorner = 5000;
    setup->cellsize = cellsize;
    setup->nodata = kNodata;
    Register(1, dir.File(zoneFile), "zonegrid", zone);
    if (!elevation.empty()) Register(2, dir.File(elevationFile), "[elevation_model]", elevation);
    setup->rowExtents.assign(static_cast<std::size_t>(setup->nrows) + 1, RowExtent{});
    setup->firstRow = setup->lastRow = 0;
    for (int r = 1; r <= setup->nrows; ++r) {
      for (int c = 1; c <= setup->ncols; ++c) {
        if (zone[r - 1][c - 1] == kNodata) continue;
        RowExtent& e = setup->rowExtents[static_cast<std::size_t>(r)];
        if (e.first == 0) e.first = c;
        e.last = c;
        if (setup->firstRow == 0) setup->firstRow = r;
        setup->lastRow = r;
      }
    }
  }

  GridMatrix Grid(const Rows& values) {
    GridMatrix g = setup->matrix(1, setup->nrows, 1, setup->ncols, setup->nrows);
    for (int r = 1; r <= setup->nrows; ++r)
      for (int c = 1; c <= setup->ncols; ++c) g[r][c] = values[r - 1][c - 1];
    return g;
  }

  // Registers a whole grid at `index` (0: the first free entry) and returns the index.
  int Register(int index, const std::string& fileName, const std::string& name, const Rows& values) {
    GridMatrix g = Grid(values);
    if (index == 0) return setup->RegisterGridAtFreeIndex(fileName, g, nullptr, 1, name, 0, 1, setup->nrows);
    setup->RegisterGrid(index, fileName, g, nullptr, 1, name, 0, 1, setup->nrows);
    return index;
  }

  // Rows 1..nrows of the named grid as the table holds it; rows it does not hold are nodata.
  Rows Values(const std::string& name) {
    const int index = setup->FindGrid(name);
    EXPECT_GT(index, 0) << name;
    Rows rows(static_cast<std::size_t>(setup->nrows),
              std::vector<double>(static_cast<std::size_t>(setup->ncols), kNodata));
    if (index <= 0) return rows;
    GridMatrix g = table[index].grid;
    for (int r = 1; r <= setup->nrows; ++r)
      for (int c = 1; c <= setup->ncols && g[r]; ++c) rows[r - 1][c - 1] = g[r][c];
    return rows;
  }

  void TearDown() override {
    for (int i = 1; i < GridTable::kFullIndex && setup; ++i) {
      GridTableEntry& e = table[i];
      if (e.grid)
        setup->FreeMatrix(e.grid, static_cast<int>(e.firstRow), static_cast<int>(e.lastRow), 1, setup->ncols,
                          setup->nrows);
      e.grid = nullptr;
      if (!e.IsFree()) setup->ReleaseGrid(i);
    }
  }

  ScratchDir dir;
  std::ostringstream console;
  std::unique_ptr<DiagnosticsLog> log;
  GridTable table;
  std::unique_ptr<modelobject> setup;
};

}  // namespace kalmo::test
