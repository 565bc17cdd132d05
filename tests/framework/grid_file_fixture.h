#pragma once
// A model object of a small model grid with its own input and output directories, and
// grids that release themselves, for the grid and stack file tests.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "framework/modelobject.h"
#include "support/test_files.h"
#include "support/test_nodata.h"
#include "support/thrown_code.h"

namespace kalmo::test {

// Raw bytes of values and back.
template <typename T>
std::string Bytes(const std::vector<T>& values) {
  std::string out(values.size() * sizeof(T), '\0');
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}
template <typename T>
std::vector<T> ValuesOf(const std::string& bytes) {
  std::vector<T> out(bytes.size() / sizeof(T));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

// A grid over rows first..last that the object frees again.
class TestGrid {
 public:
  TestGrid(modelobject& owner, int first, int last) : owner(&owner), first(first), last(last) {
    grid = owner.matrix(first, last, 1, owner.ncols, owner.nrows);
  }
  // Takes over a grid the reader made.
  TestGrid(modelobject& owner, GridMatrix g, int first, int last) : owner(&owner), first(first), last(last), grid(g) {}
  ~TestGrid() {
    if (grid) owner->FreeMatrix(grid, first, last, 1, owner->ncols, owner->nrows);
  }
  TestGrid(const TestGrid&) = delete;
  TestGrid& operator=(const TestGrid&) = delete;
  double* operator[](int r) const { return grid[r]; }
  GridMatrix get() const { return grid; }

 private:
  modelobject* owner;
  int first, last;
  GridMatrix grid = nullptr;
};

class GridFileTest : public testing::Test {
 protected:
  void SetUp() override {
    inDir = dir.File("in") + "/";
    outDir = dir.File("out") + "/";
    std::filesystem::create_directories(inDir);
    std::filesystem::create_directories(outDir);
    log = std::make_unique<DiagnosticsLog>(dir.File("diag.xml"), 4);
    log->SetConsole(&console);
    object = std::make_unique<modelobject>(log.get(), dir.File("run.ctl"), 0, false, false, false, &inDir, &outDir,
                                           nullptr, nullptr, nullptr, 0, nullptr);
    object->moduleName = "grid_test";
    object->gridTable = &table;
    object->gridOpenRetryMilliseconds = 1;
    SetGeometry(4, 3, 1000.0, 2000.0, 100.0);
    // Hole filling appends to the model log in the working directory.
    previousDirectory = std::filesystem::current_path();
    std::filesystem::current_path(dir.Path());
  }
  void TearDown() override { std::filesystem::current_path(previousDirectory); }

  void SetGeometry(int ncols, int nrows, double xll, double yll, double cellsize) {
    object->ncols = ncols;
    object->nrows = nrows;
    object->xllcorner = xll;
    object->yllcorner = yll;
    object->cellsize = cellsize;
    object->nodata = kNodata;
    object->firstRow = 1;
    object->lastRow = nrows;
  }

  // A whole grid filled row by row from `values` (nrows x ncols, north first).
  std::unique_ptr<TestGrid> MakeGrid(const std::vector<double>& values) {
    auto g = std::make_unique<TestGrid>(*object, 1, object->nrows);
    EXPECT_EQ(values.size(), static_cast<std::size_t>(object->ncols * object->nrows));
    for (int r = 1; r <= object->nrows; ++r) {
      for (int c = 1; c <= object->ncols; ++c) {
        (*g)[r][c] = values[static_cast<std::size_t>((r - 1) * object->ncols + (c - 1))];
      }
    }
    return g;
  }

  std::vector<double> Cells(GridMatrix g, int first = 1, int last = -1) const {
    if (last < 0) last = object->nrows;
    std::vector<double> out;
    for (int r = first; r <= last; ++r) {
      for (int c = 1; c <= object->ncols; ++c) out.push_back(g[r][c]);
    }
    return out;
  }

  // Reads like a sub-model input grid: no filling, the whole grid on this process.
  std::unique_ptr<TestGrid> Read(const std::string& name, int fillMode = 0, double fillValue = 0.0,
                                 bool searchNeighbours = true) {
    GridMatrix g = nullptr;
    object->ReadGrid(name, g, fillMode, true, true, fillValue, searchNeighbours, true, false, false);
    return std::make_unique<TestGrid>(*object, g, 1, object->nrows);
  }

  bool Logged(const std::string& text) const { return console.str().find(text) != std::string::npos; }

  ScratchDir dir{"gridfile"};
  std::string inDir, outDir;
  std::ostringstream console;
  std::unique_ptr<DiagnosticsLog> log;
  GridTable table;
  std::unique_ptr<modelobject> object;
  std::filesystem::path previousDirectory;
};

}  // namespace kalmo::test
