// The output table of an abstraction whose water leaves the model: one dated row per regular
// step with the amount (m3/s) and the tracer concentrations, buffered and appended.
#include <algorithm>
#include <cstdio>

#include "framework/atomic_output_file.h"
#include "framework/diagnostics_log.h"
#include "framework/signal_control.h"
#include "routing/al_class.h"

namespace kalmo {

// Writes the column line, the line with the abstraction number and the column line once more.
// Tracer names start at entry 1 of the tracer table and stop at `tracerCount` or at the table's
// last entry, whichever comes first.
void AL_class::CreateOutputTable() {
  if (outputDir) PrefixOutputPath(*outputDir, outputFileName);
  std::string header = "YY\tMM\tDD\tHH\tm^3/s";
  for (int t = 1; t <= tracerCount && tracerTable && t < static_cast<int>(tracerTable->size()); ++t)
    header += "\t" + (*tracerTable)[static_cast<std::size_t>(t)].name;
  // A new file, not a truncated one: a set-up that fails later leaves an earlier run's table.
  const std::string text = header + "\nabstraction_" + std::to_string(number) + "\n" + header + "\n";
  if (!WriteWholeFile(outputFileName, text)) Fatal(*log, 37, "error opening ", outputFileName, " for abstraction ", number);
  const std::size_t perRow = static_cast<std::size_t>(tracerCount) + 5;
  // A row holds four date values, the amount and one value per tracer, at 8 bytes each. Without
  // tracers that is 40 bytes, and 2097152 / 40 gives 52428 rows.
  rowCapacity = std::max<std::uint64_t>(1, kOutputBufferBytes / (8 * perRow));
  rowCount = 0;
  valuesPerRow = 0;
}

void AL_class::BufferOutputRow(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour,
                               const std::vector<double>& values) {
  if (!WritesOutput()) return;
  // A full buffer is written only when the next row arrives, so the last rows of a run wait for a
  // call of FlushOutput.
  if (rowCount >= rowCapacity) FlushOutput(1);
  if (rowBuffer.size() <= rowCount) rowBuffer.resize(rowCount + 1);
  std::vector<double>& row = rowBuffer[rowCount++];
  row.assign(
      {static_cast<double>(year), static_cast<double>(month), static_cast<double>(day), static_cast<double>(hour)});
  // Short input is padded with zeros and surplus values are left out: a row has `tracerCount` + 5
  // values.
  for (int c = 0; c <= tracerCount; ++c)
    row.push_back(c < static_cast<int>(values.size()) ? values[static_cast<std::size_t>(c)] : 0.0);
  valuesPerRow = static_cast<std::uint64_t>(tracerCount) + 1;
}

void AL_class::FlushOutput(int flag) {
  if (!WritesOutput() || flag <= 0 || rowCount == 0) return;
  SigintIgnoredScope quiet;
  LogEntry(*log, "", "flushing to disk: ", outputFileName, " (", kOutputBufferBytes, " buffersize)");
  FILE* f = std::fopen(outputFileName.c_str(), "a");
  if (!f) Fatal(*log, 65, "error opening reservoir file ", outputFileName);
  bool ok = true;
  for (std::uint64_t r = 0; r < rowCount; ++r) {
    const std::vector<double>& row = rowBuffer[r];
    ok = ok && std::fprintf(f, "%2.0lf\t%2.0lf\t%2.0lf\t%2.0lf", row[0], row[1], row[2], row[3]) > 0;
    for (std::size_t v = 4; v < row.size(); ++v) ok = ok && std::fprintf(f, "\t%lg", row[v]) > 0;
    ok = ok && std::fputc('\n', f) != EOF;
  }
  // fclose comes first in the test, so the file is closed even after a failed write. Its result
  // counts too, because buffered text may reach the disk only then.
  if (std::fclose(f) != 0 || !ok) Fatal(*log, 65, "error writing reservoir file ", outputFileName);
  rowCount = 0;
  valuesPerRow = 0;
}

}  // namespace kalmo
