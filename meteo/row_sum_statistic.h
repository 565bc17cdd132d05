#pragma once
// The zonal statistics of a meteorological input, summed inside the parallel row loop:
// each row's cells are added, in column order, into that row's own per-zone sums (with
// their rounding residues); after the loop the rows are added to the zone records in row
// order. The table therefore does not depend on how the rows were shared among threads.

#include <vector>

#include "framework/zonalstatistic.h"

namespace kalmo {

class RowSumStatistic : public zonalstatistic {
 public:
  using zonalstatistic::zonalstatistic;

  // Whether the statistic sums anything (a code below 1001 switches it off).
  bool Counts() const { return kind > 0; }
  // Before the row loop, on one thread: room for rows first..last and `threads` threads.
  // Allocates only when the band or the thread count grows.
  void PrepareRows(int firstRow, int lastRow, int threads);
  // Inside the loop, by the thread that works on `row`: one cell of weight 1, as AddValue
  // would add it (the cell's fraction from the fraction grid).
  void AddCell(int thread, int row, int col, int zone, double value);
  // The end of `row` on `thread`: its sums move to the row's place.
  void EndRow(int thread, int row);
  // After the loop, on one thread: every row's sums into the zone records, in row order.
  void MergeRows();

 private:
  struct ZoneSums {
    int zone = 0;                   // the zone index (in the scratch: 1 once the row has touched it)
    double sum[3] = {0, 0, 0};      // n, sx, RelCellSum
    double residue[3] = {0, 0, 0};  // their rounding residues
  };
  struct Scratch {
    std::vector<ZoneSums> zones;  // by zone index
    std::vector<int> touched;     // zone indices in the order of their first cell
    long dropped = 0;
  };
  std::vector<std::vector<ZoneSums>> rowSums;
  std::vector<long> rowDropped;
  std::vector<Scratch> scratch;
  int firstRow = 0, lastRow = -1;
};

}  // namespace kalmo
