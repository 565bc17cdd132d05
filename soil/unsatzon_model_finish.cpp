// Control-point tables appended in blocks, the flushing of every buffer, and the end of the
// run: storage section, soil-water summary lines and the release of the module's data.

#include <mpi.h>

#include <algorithm>
#include <cstdio>

#include "framework/diagnostics_log.h"
#include "framework/signal_control.h"
#include "soil/unsatzon_model.h"
#include "tables/soil_table_entry.h"

namespace kalmo {

// Appends the buffered control-point rows to their files and closes the soil module down at the
// end of the run. FlushBuffers and FinishRun both send each control buffer through
// AppendBufferedTable, which writes the rows in storage order and then sets rowCount to 0, so no
// row is written twice; an empty buffer leaves its file untouched. FinishRun writes the storage
// section and the water summary while the state still exists, then frees tracers, buffers and
// statistics, and calls DeleteModule last.
void unsatzonmodellklasse::AppendBufferedTable(std::FILE*, const std::string& path, ControlPointBuffer& buffer,
                                               int first, int last) {
  if (buffer.rowCount == 0) return;
  SigintIgnoredScope sigint(false);
  *log << "write " << path << "[end-entry]";
  std::FILE* f = std::fopen(path.c_str(), "a+");
  if (!f) Fatal(*log, 65, "\nerror opening file ", path);
  // A last of 0 stands for every column up to the end of the row: with valueCount 31 it becomes
  // 30. The min below keeps a larger request inside the row.
  if (last == 0) last = static_cast<int>(buffer.valueCount) - 1;
  last = std::min(last, static_cast<int>(buffer.valueCount) - 1);
  for (std::size_t i = 0; i < buffer.rowCount; ++i) {
    const auto& d = buffer.dates[i];
    std::fprintf(f, "%ld\t%ld\t%ld\t%ld", static_cast<long>(d[0]), static_cast<long>(d[1]), static_cast<long>(d[2]),
                 static_cast<long>(d[3]));
    const double* v = buffer.Row(i);
    for (int k = first; k <= last; ++k) std::fprintf(f, "\t%g", v[k]);
    std::fputc('\n', f);
  }
  const bool closed = std::fclose(f) == 0;
  if (!closed) Fatal(*log, 65, "\nerror opening file ", path);
  *log << "(" << (8 * layerCount + 32) * static_cast<long>(buffer.rowCount) << " of " << 2097152 << " buffer-bytes)"
       << "[end-entry]";
  buffer.rowCount = 0;
  ArmCtrlCHandler();
}

namespace {

// First value column of each control-point table (the etr table starts with the surface).
int FirstColumn(int table) { return table == unsatzonmodellklasse::kEtrTable ? 0 : 1; }

}  // namespace

// Frees nothing, so the run can go on filling the buffers afterwards. Tracers count from 1, and
// the size test covers a soilTracers list that is shorter than tracerCount + 1.
void unsatzonmodellklasse::FlushBuffers() {
  if (moduleFlag == 0) return;
  for (int t = 0; t < static_cast<int>(controlBuffers.size()); ++t) {
    ControlPointBuffer& b = controlBuffers[static_cast<std::size_t>(t)];
    AppendBufferedTable(nullptr, b.fileName, b, FirstColumn(t), 0);
  }
  for (auto& s : statistics) s->Flush();
  for (int t = 1; t <= tracerCount && static_cast<std::size_t>(t) < soilTracers.size(); ++t) {
    if (soilTracers[static_cast<std::size_t>(t)].statistic) soilTracers[static_cast<std::size_t>(t)].statistic->Flush();
  }
}

void unsatzonmodellklasse::WriteStateSection(bool append) {
  if (moduleFlag != 0 && initialized && tracersReady) WriteStorageSection(append);
}

void unsatzonmodellklasse::FinishRun(bool append) {
  if (moduleFlag == 0) {
    DeleteModule();
    return;
  }
  if (initialized && tracersReady) WriteStorageSection(append);
  const int L = layerCount;
  if (initialized && tracersReady) {
    // IsOwnCell lets just the process that computes the control cell report it; the others have no
    // valid theta there.
    if (controlRow >= 1 && IsOwnCell(controlRow, controlColumn)) {
      const SoilTableEntry* soil = SoilOf(controlRow, controlColumn);
      double water = 0;
      for (int k = 1; soil && k <= L; ++k) {
        water += theta[controlRow][controlColumn][k] * soil->thickness[static_cast<std::size_t>(k)];
      }
      char text[256];
      std::snprintf(text, sizeof text,
                    "(mpi_rank %d) soil water content (control point r=%d c=%d) at model-end: %lf mm\n", mpiRank,
                    controlRow, controlColumn, 1000 * water);
      WriteModuleLogLine(mpiRank, text);
    }
    double sums[4] = {0, 0, 0, 0};  // S1, S2, W1, W2
    for (int r = firstRow; r <= lastRow; ++r) {
      for (int c = 1; c <= ncols; ++c) {
        if (!IsOwnCell(r, c) || !(zoneGrid[r][c] > 0)) continue;
        const SoilTableEntry* soil = SoilOf(r, c);
        if (!soil) continue;
        const double g = glacierFraction ? std::clamp(glacierFraction[r][c], 0.0, 1.0) : 0.0;
        const double w = relCellArea && relCellArea[r] ? relCellArea[r][c] : 1.0;
        double water = 0, saturated = 0;
        for (int k = 1; k <= L; ++k) {
          const double dz = soil->thickness[static_cast<std::size_t>(k)];
          water += theta[r][c][k] * dz;
          saturated += soil->theta_sat[static_cast<std::size_t>(k)] * dz;
        }
        // A cell with g = 0.25, 0.4 m of water and 0.8 m at saturation adds 0.3 to S1 and 0.2 to
        // S2. With a relative area of 1 it adds 1 to both weights, so m1 + m2 is then the mean of
        // both parts together, here 0.5.
        sums[0] += (1 - g) * water;
        sums[1] += g * saturated;
        sums[2] += g + (1 - g) * w;
        sums[3] += (1 - g) + g * w;
      }
    }
    double total[4] = {0, 0, 0, 0};
    // The reduction is collective: every rank has to get here, so initialized and tracersReady
    // must agree on all ranks or the run hangs. The sums arrive at rank 0 alone.
    MPI_Reduce(sums, total, 4, MPI_DOUBLE, MPI_SUM, 0, MPI_COMM_WORLD);
    if (mpiRank == 0) {
      const double m1 = total[2] > 0 ? total[0] / total[2] : 0, m2 = total[3] > 0 ? total[1] / total[3] : 0;
      char text[512];
      std::snprintf(text, sizeof text,
                    "mean soil water content for all cells at model-end: %lf m^3/m^2\n"
                    "mean soil water content for unglacierized or only partly unglacierized cells at model-end: "
                    "%lf m^3/m^2\n"
                    "mean soil water content for partly or completely glacierized cells at model-end: %lf m^3/m^2\n",
                    m1 + m2, m1, m2);
      WriteModuleLogLine(0, text);
    }
  }
  FreeTracers();
  if (initialized) {
    for (int t = 0; t < static_cast<int>(controlBuffers.size()); ++t) {
      ControlPointBuffer& b = controlBuffers[static_cast<std::size_t>(t)];
      AppendBufferedTable(nullptr, b.fileName, b, FirstColumn(t), 0);
    }
  }
  controlBuffers.clear();
  for (auto& s : statistics) s->Free();
  DeleteModule();
}

}  // namespace kalmo
