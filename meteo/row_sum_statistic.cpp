/*
 * Sums cells into per-thread scratch and parks each finished row's result in a slot of its own, so
 * the parallel part shares no running total. The calls must go PrepareRows, then AddCell for a
 * row's cells and EndRow on the same thread, and finally MergeRows, which adds the slots to the
 * zone records and the dropped-cell count.
 */
#include "meteo/row_sum_statistic.h"

namespace kalmo {

void RowSumStatistic::PrepareRows(int first, int last, int threads) {
  firstRow = first;
  lastRow = last;
  const auto rows = static_cast<std::size_t>(last >= first ? last - first + 1 : 0);
  if (rowSums.size() < rows) rowSums.resize(rows);
  rowDropped.assign(rows, 0);
  if (scratch.size() < static_cast<std::size_t>(threads)) scratch.resize(static_cast<std::size_t>(threads));
  const auto zoneSlots = static_cast<std::size_t>(zoneCount) + 1;
  for (Scratch& s : scratch) {
    if (s.zones.size() < zoneSlots) s.zones.assign(zoneSlots, ZoneSums{});
    s.touched.reserve(zoneSlots);
  }
  for (std::size_t r = 0; r < rows; ++r) rowSums[r].reserve(4);
}

void RowSumStatistic::AddCell(int thread, int row, int col, int zone, double value) {
  Scratch& s = scratch[static_cast<std::size_t>(thread)];
  if (zone < 0 || zone > zoneCount) {
    ++s.dropped;
    return;
  }
  ZoneSums& z = s.zones[static_cast<std::size_t>(zone)];
  if (z.zone == 0) {
    z.zone = 1;  // in the scratch a mark: touched in this row
    s.touched.push_back(zone);
  }
  const double weight = 1.0;
  AddCompensated(z.sum[0], z.residue[0], weight);
  // A cell without a usable fraction counts in full. With a fraction of 0.25 and a value of 10, n
  // grows by 1, sx by 2.5 and RelCellSum by 0.25.
  if (fractionGrid && row >= 1 && row <= fractionRows && col >= 1 && col <= fractionCols && fractionGrid[row] &&
      fractionGrid[row][col] > fractionNodata) {
    const double f = fractionGrid[row][col];
    AddCompensated(z.sum[2], z.residue[2], weight * f);
    AddCompensated(z.sum[1], z.residue[1], value * f * weight);
  } else {
    AddCompensated(z.sum[2], z.residue[2], weight);
    AddCompensated(z.sum[1], z.residue[1], value * weight);
  }
}

void RowSumStatistic::EndRow(int thread, int row) {
  Scratch& s = scratch[static_cast<std::size_t>(thread)];
  const auto r = static_cast<std::size_t>(row - firstRow);
  std::vector<ZoneSums>& out = rowSums[r];
  out.clear();
  for (const int zone : s.touched) {
    ZoneSums& z = s.zones[static_cast<std::size_t>(zone)];
    z.zone = zone;
    out.push_back(z);
    // Only touched zones are reset, which leaves the scratch at zero for the thread's next row
    // without a pass over the whole zone table.
    z = ZoneSums{};
  }
  s.touched.clear();
  rowDropped[r] = s.dropped;
  s.dropped = 0;
}

void RowSumStatistic::MergeRows() {
  for (int row = firstRow; row <= lastRow; ++row) {
    const auto r = static_cast<std::size_t>(row - firstRow);
    for (const ZoneSums& z : rowSums[r]) {
      ZoneRecord& record = zones[z.zone];
      double* residue = &residues[3 * static_cast<std::size_t>(z.zone)];
      double* const totals[3] = {&record.n, &record.sx, &record.RelCellSum};
      for (int k = 0; k < 3; ++k) {
        AddCompensated(*totals[k], residue[k], z.sum[k]);
        // Carries over the rounding error collected inside the row, which the sums alone would
        // lose.
        residue[k] += z.residue[k];
      }
    }
    droppedCells += rowDropped[r];
    rowSums[r].clear();
  }
}

}  // namespace kalmo
