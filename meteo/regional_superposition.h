#pragma once
// Region-weighted sums of grids: the cell value of a superposition is the sum over its input
// grids of the grid value times the input's weight for the cell's region, blended over up to
// three regions with the set-up's transition weights. The kernel and the parser of one
// entity block are free of I/O and MPI; the per-cell kernel is safe in any thread.

#include <functional>
#include <string>
#include <vector>

#include "framework/memory_handling.h"

namespace kalmo {

class DiagnosticsLog;

// The set-up's ranking of the region grid: codes 1..maxCode, ranks 1..count in ascending code
// order, rank 0 for a code that does not occur.
struct RegionRanking {
  int count = 0;  // R
  int maxCode = 0;
  std::vector<int> rankOfCode;  // 0..maxCode

  int RankOf(int code) const {
    return code >= 0 && code <= maxCode && static_cast<std::size_t>(code) < rankOfCode.size() ? rankOfCode[code] : 0;
  }
  // The code whose rank is `rank`; 0 when there is none.
  int CodeOfRank(int rank) const;
};

// One input of an entity block as written in the section.
struct SuperpositionInputSpec {
  std::string gridName;
  int gridIndex = 0;             // its grid-table entry
  std::vector<int> regionCodes;  // R codes, ascending
  std::vector<double> weights;   // R weights, one per region in the same order
};

// One entity block ("name { key = value; ... }") as written in the section.
struct SuperpositionBlock {
  std::string name;  // identifier of the output grid
  std::vector<SuperpositionInputSpec> inputs;
  std::string outputGrid;  // file name of the output grid
  int writeCode = 0;
  std::string outputTable;  // file name of the statistics table
  int statCode = 0;
};

// Parses one block. `requireGrid` resolves an input grid's name to its grid-table entry (and
// fails as the grid table does when it is absent). Failures are FATAL entries in `log`, then
// the code is thrown: 134 (region list), 135 (weights), 17 (a key or its value missing).
SuperpositionBlock ParseSuperpositionBlock(const std::string& text, const RegionRanking& regions, DiagnosticsLog& log,
                                           const std::string& moduleName,
                                           const std::function<int(const std::string&)>& requireGrid);

// N of the line "NumberOfEntities = N;": the text between the first "=" and the first ";".
// False when the keyword is absent or the number is not a non-negative decimal integer.
bool ParseEntityCount(const std::string& line, int& count);

// The transition grids of the set-up: the cell's own region with its weight, and up to two
// foreign regions (code 0: none) with theirs.
struct RegionTransitionGrids {
  GridMatrix regions1 = nullptr, weights1 = nullptr;
  GridMatrix regions2 = nullptr, weights2 = nullptr;  // only when R > 1
  GridMatrix regions3 = nullptr, weights3 = nullptr;  // only when R > 2
};

// The per-cell sum of one entity.
class SuperpositionKernel {
 public:
  SuperpositionKernel() = default;
  // `inputGrids[k]` with `weights[k][p - 1]` the weight of input k for the region of rank p.
  SuperpositionKernel(std::vector<GridMatrix> inputGrids, const std::vector<std::vector<double>>& weights,
                      const RegionRanking& regions, const RegionTransitionGrids& transition);

  // Output value of cell (row, col). A region code that the ranking does not know adds
  // nothing and is counted in `unknownRegions`.
  double Value(int row, int col, int& unknownRegions) const {
    double out = 0.0;
    AddTerm(out, transition.regions1[row][col], transition.weights1[row][col], row, col, unknownRegions);
    // A foreign region takes part when its code, cut to a whole number, is above 0.
    if (regionCount > 1 && transition.regions2[row][col] >= 1.0)
      AddTerm(out, transition.regions2[row][col], transition.weights2[row][col], row, col, unknownRegions);
    if (regionCount > 2 && transition.regions3[row][col] >= 1.0)
      AddTerm(out, transition.regions3[row][col], transition.weights3[row][col], row, col, unknownRegions);
    return out;
  }

  int InputCount() const { return static_cast<int>(inputs.size()); }

 private:
  void AddTerm(double& out, double regionValue, double regionWeight, int row, int col, int& unknownRegions) const {
    // Codes are whole numbers; a value outside int's range is no code at all.
    const int code = regionValue > -1.0 && regionValue < 2147483647.0 ? static_cast<int>(regionValue) : -1;
    const int rank = code >= 0 && code <= maxRegionCode ? rankOfCode[static_cast<std::size_t>(code)] : 0;
    if (rank <= 0 || rank > regionCount) {
      ++unknownRegions;
      return;
    }
    if (inputs.empty()) return;
    const double* w = &weightsByRank[static_cast<std::size_t>(rank) * inputs.size()];
    for (std::size_t k = 0; k < inputs.size(); ++k) out += inputs[k][row][col] * w[k] * regionWeight;
  }

  std::vector<GridMatrix> inputs;
  std::vector<double> weightsByRank;  // [rank * K + k], rank 0 unused
  std::vector<int> rankOfCode;
  int maxRegionCode = -1;
  int regionCount = 0;
  RegionTransitionGrids transition;
};

}  // namespace kalmo
