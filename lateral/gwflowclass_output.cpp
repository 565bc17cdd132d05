// What the groundwater model writes: the step framing, the periodic grids and tracer tables,
// the control cell's table, buffer flushes and the release at the end of the run.

#include <omp.h>

#include <cstdio>

#include "framework/diagnostics_log.h"
#include "framework/signal_control.h"
#include "lateral/gwflowclass.h"

namespace kalmo {

int gwflowclass::BeginTimeStep(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year) {
  if (moduleFlag == 0) return 0;
  // The tracer tables count a step here: the sub-steps only clear their sums.
  for (std::size_t t = 1; t < tracers.size(); ++t) {
    for (std::size_t k = 1; k < tracers[t].layers.size(); ++k) {
      if (tracers[t].layers[k].statistic) tracers[t].layers[k].statistic->ResetStep();
    }
  }
  if (!omp_in_parallel()) return teilmodellklasse::RunTimeStep(hour, day, month, year);
  currentHour = hour;
  currentDay = day;
  currentMonth = month;
  currentYear = year;
  return 1;
}

void gwflowclass::WriteStepOutput(std::int64_t, std::int64_t, std::int64_t, std::int64_t) {
  if (moduleFlag == 0) return;
  // "baseflow" belongs to the soil model, which writes it at the end of its step; writing it
  // here too would add every step twice to its sums.
  for (int k = 1; k <= layerCount; ++k) {
    for (LayerGrid g : {kHead, kHeadOld, kFlowX, kFlowY, kBalance}) WritePeriodicGrid(GridIndex(k, g), 1, false);
    for (std::size_t t = 1; t < tracers.size(); ++t) {
      TracerLayer& tl = tracers[t].layers[static_cast<std::size_t>(k)];
      WritePeriodicGrid(tl.index, 1, false);
      if (tl.statistic) tl.statistic->CompleteStep(currentYear, currentMonth, currentDay, currentHour, 1);
    }
  }
}

void gwflowclass::AppendControlRow() {
  if (control.capacity == 0) return;
  const int row = controlRow, col = controlColumn;
  std::int64_t* date = &control.dates[4 * control.rowCount];
  date[0] = currentYear;
  date[1] = currentMonth;
  date[2] = currentDay;
  date[3] = currentHour;
  double* v = &control.values[control.rowCount * control.valueCount];
  constexpr double kMissing = -8888.0;
  for (int k = 1; k <= layerCount; ++k) {
    const double* h = layers[static_cast<std::size_t>(k)].own[kHead].data();
    auto head = [&](int r, int c) { return h[static_cast<std::size_t>((r - 1) * ncols + c - 1)]; };
    double* out = v + 6 * (k - 1);
    out[0] = head(row, col);
    out[1] = row > 1 ? head(row - 1, col) : kMissing;
    out[2] = col < ncols ? head(row, col + 1) : kMissing;
    out[3] = row < nrows ? head(row + 1, col) : kMissing;
    out[4] = col > 1 ? head(row, col - 1) : kMissing;
    // The control cell's own base flow (the cell to its left may lie outside the grid).
    out[5] = baseflow[row][col];
  }
  ++control.rowCount;
  if (control.rowCount >= control.capacity) AppendBufferedTable();
}

void gwflowclass::AppendBufferedTable() {
  if (control.rowCount == 0) return;
  SigintIgnoredScope sigint(false);
  *log << "write " << controlPointFile;
  std::FILE* f = std::fopen(controlPointFile.c_str(), "a+");
  if (!f) Fatal(*log, 65, "error opening file ", controlPointFile);
  for (std::size_t i = 0; i < control.rowCount; ++i) {
    const std::int64_t* d = &control.dates[4 * i];
    std::fprintf(f, "%ld\t%ld\t%ld\t%ld", static_cast<long>(d[0]), static_cast<long>(d[1]), static_cast<long>(d[2]),
                 static_cast<long>(d[3]));
    const double* v = &control.values[i * control.valueCount];
    for (std::size_t j = 0; j < control.valueCount; ++j) std::fprintf(f, "\t%g", v[j]);
    std::fputc('\n', f);
  }
  if (std::fclose(f) != 0) Fatal(*log, 65, "error opening file ", controlPointFile);
  *log << "(" << static_cast<long>((6 * layerCount * 8 + 40) * control.rowCount) << " of " << 2097152
       << " buffer-bytes)"
       << "[end-entry]";
  control.rowCount = 0;
  ArmCtrlCHandler();
}

void gwflowclass::FlushBuffers() {
  if (moduleFlag == 0) return;
  for (std::size_t t = 1; t < tracers.size(); ++t) {
    for (std::size_t k = 1; k < tracers[t].layers.size(); ++k) {
      if (tracers[t].layers[k].statistic) tracers[t].layers[k].statistic->Flush();
    }
  }
  if (controlRow > 0) AppendBufferedTable();
}

void gwflowclass::DeleteModule() {
  if (moduleFlag != 0) {
    if (controlRow > 0 && initialized) AppendBufferedTable();
    ReleaseModel(true);
  }
  modelobject::DeleteModule();
}

}  // namespace kalmo
