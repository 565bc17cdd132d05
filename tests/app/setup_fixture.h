#pragma once
// Inputs of small model runs for the set-up tests: ASCII grids and the sections a control
// file needs beyond the general ones.

#include <cstdio>
#include <string>
#include <vector>

#include "framework/memory_handling.h"
#include "support/test_nodata.h"

namespace kalmo::test {

using Rows = std::vector<std::vector<double>>;  // north row first

// An ESRI ASCII grid of the given rows.
inline std::string AsciiGrid(const Rows& rows, double cellsize = 100.0, double nodata = kNodata, double xll = 0.0,
                             double yll = 0.0) {
  std::string text =
      "ncols " + std::to_string(rows.empty() ? 0 : rows[0].size()) + "\nnrows " + std::to_string(rows.size()) + "\n";
  char line[200];
  std::snprintf(line, sizeof line, "xllcorner %.17g\nyllcorner %.17g\ncellsize %.17g\nnodata_value %.17g\n", xll, yll,
                cellsize, nodata);
  text += line;
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < row.size(); ++c) {
      std::snprintf(line, sizeof line, "%s%.17g", c ? " " : "", row[c]);
      text += line;
    }
    text += "\n";
  }
  return text;
}

// The values of an ASCII grid file, north row first; empty when it cannot be read.
inline Rows ReadAsciiRows(const std::string& name) {
  std::FILE* f = std::fopen(name.c_str(), "r");
  if (!f) return {};
  char word[64];
  double header[6] = {};
  Rows rows;
  bool good = true;
  for (double& v : header) good = good && std::fscanf(f, "%63s %lf", word, &v) == 2;
  if (good && header[0] >= 1 && header[1] >= 1) {
    rows.assign(static_cast<std::size_t>(header[1]), std::vector<double>(static_cast<std::size_t>(header[0])));
    for (auto& row : rows) {
      for (double& v : row) good = good && std::fscanf(f, "%lf", &v) == 1;
    }
  }
  std::fclose(f);
  return good ? rows : Rows{};
}

// Rows 1..n, columns 1..m of `rows` copied into a grid made by `owner`.
template <typename Owner>
GridMatrix MakeGrid(Owner& owner, const Rows& rows) {
  const int nrows = static_cast<int>(rows.size());
  const int ncols = static_cast<int>(rows[0].size());
  GridMatrix g = owner.matrix(1, nrows, 1, ncols, nrows);
  for (int r = 1; r <= nrows; ++r) {
    for (int c = 1; c <= ncols; ++c) g[r][c] = rows[r - 1][c - 1];
  }
  return g;
}

// A soil type in the block format with the given number of layers.
inline std::string SoilBlock(int code, const std::string& name, int layers) {
  return std::to_string(code) + " " + name + " {\n  method = MultipleHorizons;\n  layers = " + std::to_string(layers) +
         ";\n  ksat = 1e-5; theta_sat = 0.43; theta_res = 0.078;\n  alpha = 3.6; Par_n = 1.56; thickness = 0.1;\n}\n";
}

// A land use in the old one-line format.
inline std::string LanduseLine(int code, const std::string& name) {
  return std::to_string(code) + " " + name +
         " 0.25 81 82 83 84 85 86 87 88 89 90 91 92 110 170 250 280 1 2 3 4 0.01 0.02 0.03 0.04 "
         "0.5 0.6 0.7 0.8 0.1 0.2 0.3 0.4 1.5 3.45\n";
}

}  // namespace kalmo::test
