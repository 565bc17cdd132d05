#pragma once
// The column solver: one soil sub-step of one cell (inner water steps, the iteration of the
// layered water balance, river booking, results and write-back), and the parallel pass over
// the cells of a band with its failure handling and iteration log.

#include <string>
#include <vector>

#include "soil/soil_column.h"

namespace kalmo {

class ColumnWork;
class DiagnosticsLog;

// What the sub-step does with a cell.
enum class ColumnKind { kUntouched, kGlacierized, kComputed };

struct ColumnCellFlags {
  bool zoneNodata = false;
  bool ownRegion = true;  // "MPIRegions" equals the rank
  bool haloRow = false;
  bool riverLinksGrid = false;
  bool riverLinkNodata = true;
  double glacierFraction = 0;
  bool responseUnits = false;
  bool masterNodata = false;  // the cell's "MasterHydrologicResponseUnits" value
};
ColumnKind SelectColumn(const ColumnCellFlags& flags);

// The inner water steps n_w, heat steps n_h, heat steps per water step r and the step lengths.
struct InnerStepCounts {
  int water = 1, heat = 1, heatPerStep = 1;
  double dt = 0, f = 0, heatLength = 0;
};
// `tau` is the dynamic step limit (method 3) in s.
InnerStepCounts CountInnerSteps(int method, int heatSteps, double stepMinutes, int substeps, double minStep,
                                double tau);
// The dynamic step limit of method 3: the shortest time in which a layer above the
// groundwater layer conducts its own thickness.
double DynamicStepLimit(const ColumnSettings& settings, const ColumnCell& cell, const ColumnWork& work, int top);

struct IterationResult {
  int count = 0;
  double error = 0;
  double totalInfiltration = 0, totalExfiltration = 0, drainage = 0;
};
// The Picard iteration of one inner step on work.theta (from work.theta0).
IterationResult IterateWaterBalance(const ColumnSettings& settings, const ColumnCell& cell, ColumnWork& work, int top);

// The results of a cell that is wholly under glacier: zero, state kept.
void ClearGlacierizedColumn(ColumnCell& cell, int vegetationLayers);

// One sub-step of one cell. Returns 0, or the fatal code of a failure (the pass reports it).
int SolveColumn(const ColumnSettings& settings, ColumnCell& cell, ColumnWork& work);

struct ColumnPassDate {
  int year = 0, month = 0, day = 0, hour = 0;
};

// All cells of a pass, each cell a row of its own, in parallel (run-time schedule). A fatal code of a cell does not
// stop the others; after the parallel region the first failing cell (in cell order) is logged as one FATAL entry and
// its code is thrown. On rank 0, iterations that needed more than 100 passes are appended to the module log
// `moduleLogName` ("modell_0.log").
void SolveColumns(const ColumnSettings& settings, ColumnCell* cells, int count, DiagnosticsLog& log,
                  const ColumnPassDate& date, const std::string& moduleLogName);
// The same over rows: row r holds cells rowBegin[r] .. rowBegin[r + 1] - 1, computed by one
// thread in that order (rowBegin has rows + 1 entries).
void SolveColumnRows(const ColumnSettings& settings, ColumnCell* cells, const int* rowBegin, int rows,
                     DiagnosticsLog& log, const ColumnPassDate& date, const std::string& moduleLogName);

// One iteration note of a pass: the cell's place in the pass and the row and column the module
// log names it by.
struct ColumnPassNote {
  int cell = 0, row = 0, column = 0;
  IterationNote note;
};
// Appends the notes of `cell`, the pass's cell `index`, to `notes`.
void AddIterationNotes(const ColumnCell& cell, int index, std::vector<ColumnPassNote>& notes);
// Appends `notes` (in cell order) to the module log `moduleLogName`; nothing without notes.
void LogIterationNotes(const std::vector<ColumnPassNote>& notes, DiagnosticsLog& log, const ColumnPassDate& date,
                       const std::string& moduleLogName);
// Logs the failure of a cell's column (the river link it named, for a link without routing)
// and throws its code.
[[noreturn]] void ThrowColumnFailure(DiagnosticsLog& log, int code, double riverLink);

}  // namespace kalmo
