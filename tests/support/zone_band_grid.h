#pragma once
// The 5 × 4 domain of the balance reports' MPI tests: zone 1 in rows 1-2, zone 7 in rows 3-5, one
// nodata cell in each (7 and 11 cells), and a grid of the whole domain in which only one process's
// band rows hold values.

#include <cstddef>
#include <vector>

#include "framework/memory_handling.h"
#include "support/test_nodata.h"

namespace kalmo::test {

inline constexpr int kZoneRows = 5, kZoneCols = 4;

inline double Zone(int r, int c) {
  if ((r == 1 && c == 4) || (r == 5 && c == 1)) return kNodata;
  return r <= 2 ? 1 : 7;
}

struct BandGrid {
  std::vector<std::vector<double>> cells;
  std::vector<double*> rows;
  BandGrid(int first, int last, double (*value)(int, int)) : cells(kZoneRows + 1), rows(kZoneRows + 1, nullptr) {
    for (int r = first; r <= last; ++r) {
      cells[static_cast<std::size_t>(r)].assign(kZoneCols + 1, kNodata);
      for (int c = 1; c <= kZoneCols; ++c) cells[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] = value(r, c);
      rows[static_cast<std::size_t>(r)] = cells[static_cast<std::size_t>(r)].data();
    }
  }
  GridMatrix Matrix() { return rows.data(); }
};

}  // namespace kalmo::test
