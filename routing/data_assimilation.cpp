/*
 * Overwrites model state with dated observations during a run, in a program spread over MPI
 * processes. Construction reads the rule blocks from the control file on every process, but
 * reservoir rules are built on rank 0 only, and the processes then agree on one error code. In a
 * step the grid rules run first; then the lake cells of the ponding grid are gathered, rank 0
 * applies its reservoir rules, and the cells are scattered back. Whether this exchange takes place
 * depends on the two grid indices, which every process sets while reading, and not on the rules it
 * holds.
 */
#include "routing/data_assimilation.h"

#include <mpi.h>

#include <algorithm>
#include <utility>

#include "framework/diagnostics_log.h"
#include "framework/patient_wait.h"
#include "routing/data_assimilation_grid_entity.h"
#include "routing/data_assimilation_reservoir_entity.h"

namespace kalmo {

namespace {

// Longer lines of a rule block are cut to this length before they are stored.
constexpr std::size_t kMaxLineLength = 2399;

bool IsBlank(const std::string& line) { return line.find_first_not_of(" \t\r") == std::string::npos; }

// The code of the lowest process that failed, on every process (0 when none did).
int AgreedCode(int code, int rank) {
  int size = 1;
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  // The process count serves as "no failure", since no rank reaches it. With 4 processes of which
  // ranks 2 and 3 fail, the candidates are 4, 4, 2, 3; the minimum 2 makes rank 2 the sender of
  // the code.
  const int candidate = code != 0 ? rank : size;
  int first = size;
  MPI_Allreduce(&candidate, &first, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
  if (first == size) return 0;
  patient::Bcast(&code, 1, MPI_INT, first, MPI_COMM_WORLD);
  return code;
}

}  // namespace

data_assimilation::data_assimilation(int& errorCodeOut, const SubmodelContext& context,
                                     const AssimilationStartDate& start, ReservoirLevelSetter* reservoirsIn,
                                     std::vector<std::int64_t> lakeCells)
    : teilmodellklasse(errorCodeOut, "data_assimilation", context, 1, false),
      lakeCellsPerMPIRank(std::move(lakeCells)),
      reservoirs(reservoirsIn) {
  // A model that is switched off returns before the collective calls of AgreedCode, so the flag
  // has to be the same on every process.
  if (moduleFlag == 0) return;
  int code = 0;
  ConstructGuarded(code, [&] { Construct(start); });
  // Reservoir rules are read on rank 0 only: every process must learn of their failures.
  errorCodeOut = AgreedCode(code, mpiRank);
  // This also runs on processes whose own construction succeeded. The control file is still open
  // only where Construct stopped before closing it.
  if (errorCodeOut != 0) {
    rules.clear();
    if (controlFile.is_open()) CloseControlFile();
  }
}

data_assimilation::~data_assimilation() = default;

void data_assimilation::Construct(const AssimilationStartDate& start) {
  *log << "file dataassim, compiled at " << __DATE__ << ", " << __TIME__ << "[end-entry]";
  const int regions = FindGrid("MPIRegions", true);
  if (regions > 0) {
    const int helper = FindGrid("MPIHelper", true);
    mpiRegions = (*gridTable)[regions].grid;
    mpiHelper = helper > 0 ? (*gridTable)[helper].grid : nullptr;
  }
  // The control file stands after the time-step line.
  ReadValue(ruleCount, "number of data-assimilation rules ");
  if (ruleCount < 0) {
    Fatal(*log, 1299, "data assimilation: the number of rules in [data_assimilation] must not be negative (here ",
          ruleCount, ")");
  }
  // Each process reads every block, even one it builds no rule from, because the blocks follow one
  // another in the file and the next read starts where the last one ended.
  for (int i = 1; i <= ruleCount; ++i) {
    const std::string block = ReadRuleBlock(i);
    if (block.rfind("grid", 0) == 0) {
      rules.push_back(std::make_unique<data_assimilation_grid_entity>(*log, *this, block, start));
    } else if (block.rfind("reservoir", 0) == 0) {
      // Both indices are set outside the rank test: RunTimeStep decides by them whether to
      // exchange lake cells, and a process that decided otherwise would leave the others waiting.
      // The zero test limits the lookup to the first reservoir rule.
      if (pondingGridIndex == 0) pondingGridIndex = RequireGrid("ponding_storage");
      if (lakeCodeGridIndex == 0) lakeCodeGridIndex = RequireGrid("lake_codes");
      if (mpiRank == 0) {
        rules.push_back(std::make_unique<data_assimilation_reservoir_entity>(*log, *this, block, start, reservoirs));
      }
    } else {
      LogEntry(*log, "WARNING: ", "data assimilation: rule ", i,
               " of [data_assimilation] begins neither with \"grid\" nor with \"reservoir\" and is ignored:\n", block);
    }
  }
  CloseControlFile();
  if (pondingGridIndex > 0 && lakeCellsPerMPIRank.empty()) CountLakeCells();
}

std::string data_assimilation::ReadRuleBlock(int ruleNumber) {
  std::string line;
  do {
    if (!ReadLine(line)) {
      Fatal(*log, kControlFileEndCode, "data assimilation: the control file ends before rule ", ruleNumber, " of ",
            ruleCount, " in [data_assimilation]");
    }
  } while (IsBlank(line));
  std::string block;
  // The first line opens the block; a rule written on one line also closes it there.
  int open = line.find('}') != std::string::npos ? 0 : 1;
  for (;;) {
    if (line.size() > kMaxLineLength) line.resize(kMaxLineLength);
    block += line;
    block += '\n';
    // Tested after the line is appended, so the closing line is part of the block.
    if (open == 0) break;
    if (!ReadLine(line)) {
      Fatal(*log, kControlFileEndCode, "data assimilation: the control file ends inside rule ", ruleNumber,
            " of [data_assimilation] (its braces are not closed):\n", block);
    }
    if (line.find('{') != std::string::npos) ++open;
    if (line.find('}') != std::string::npos) --open;
  }
  return block;
}

void data_assimilation::CountLakeCells() {
  int size = 1;
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  lakeCellsPerMPIRank.assign(static_cast<std::size_t>(size), 0);
  // With one process, or without an "MPIRegions" grid, the counts stay 0 but the vector still has
  // one entry per process.
  if (!mpiRegions || size == 1) return;
  // The selection of the cell exchange: lake-code cells of the process's own band.
  GridMatrix lakes = (*gridTable)[lakeCodeGridIndex].grid;
  long long own = 0;
  for (int r = firstRow; r <= lastRow; ++r) {
    int c0 = 1, c1 = ncols;
    if (!rowExtents.empty()) {
      c0 = rowExtents[static_cast<std::size_t>(r)].first;
      c1 = rowExtents[static_cast<std::size_t>(r)].last;
      // A first column of 0 or less marks a row without cells.
      if (c0 <= 0) continue;
    }
    for (int c = c0; c <= c1; ++c) {
      if (lakes[r][c] > nodata && static_cast<int>(mpiRegions[r][c]) == mpiRank) ++own;
    }
  }
  std::vector<long long> all(static_cast<std::size_t>(size), 0);
  MPI_Allgather(&own, 1, MPI_LONG_LONG, all.data(), 1, MPI_LONG_LONG, MPI_COMM_WORLD);
  for (int p = 0; p < size; ++p) lakeCellsPerMPIRank[static_cast<std::size_t>(p)] = all[static_cast<std::size_t>(p)];
}

void data_assimilation::DeleteModule() {
  // The rules hold references to this object and its log, so they go before the base is taken
  // down.
  if (moduleFlag != 0) rules.clear();
  modelobject::DeleteModule();
}

void data_assimilation::InitTracers(int& code, int count, TracerTable* table, StatisticsRegistryEntry* registry,
                                    int registrySize) {
  if (moduleFlag == 0) return;
  teilmodellklasse::InitTracers(code, count, table, registry, registrySize);
  // The code is both left in `code` and thrown as a plain int, so a caller has to catch that type.
  if (code != 0) throw code;
}

int data_assimilation::FreeTracers() { return moduleFlag != 0 ? teilmodellklasse::FreeTracers() : 0; }

bool data_assimilation::TargetsGrid(int index) const {
  for (const auto& rule : rules) {
    // The static_cast is unchecked and rests on the kind string alone: a rule that reports "grid"
    // must be a data_assimilation_grid_entity.
    if (rule->RuleKind() == "grid" &&
        static_cast<const data_assimilation_grid_entity&>(*rule).TargetIndex() == index)
      return true;
  }
  return false;
}

bool data_assimilation::ReplacedGrid(int index) const {
  return std::find(replacedGrids.begin(), replacedGrids.end(), index) != replacedGrids.end();
}

int data_assimilation::RunTimeStep(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year) {
  if (moduleFlag == 0) return 0;
  teilmodellklasse::RunTimeStep(hour, day, month, year);
  // Cleared before the rules run, so ReplacedGrid answers for the latest step only. Two rules that
  // replace the same grid enter it twice, which the search does not mind.
  replacedGrids.clear();
  for (auto& rule : rules) {
    if (rule->RuleKind() != "grid") continue;
    rule->Apply(hour, day, month, year);
    const auto& grid = static_cast<const data_assimilation_grid_entity&>(*rule);
    if (grid.Applied()) replacedGrids.push_back(grid.TargetIndex());
  }
  const bool lakes = pondingGridIndex > 0 && lakeCodeGridIndex > 0;
  // Rank 0's copy of the other processes' lake cells is brought up to date first, so that
  // sending them back returns their own values wherever no level was set.
  if (lakes) MPIGatherCellValues(pondingGridIndex, lakeCodeGridIndex, lakeCellsPerMPIRank);
  if (mpiRank == 0) {
    for (auto& rule : rules) {
      if (rule->RuleKind() == "reservoir") rule->Apply(hour, day, month, year);
    }
  }
  if (lakes) MPIScatterCellValues(pondingGridIndex, lakeCodeGridIndex, lakeCellsPerMPIRank);
  return 0;
}

}  // namespace kalmo
