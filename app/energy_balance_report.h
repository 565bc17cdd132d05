#pragma once
// The energy balance of the snow and soil columns of one run per sub-basin (zone of the
// sub-basin grid) and for the whole basin: the heat let in at the surface and at the lower
// boundary, the heat of new snow, the heat the snow model's melt took, the heat of the water
// leaving the snow pack, the heat the water steps moved, the heat the soil under glaciers took
// with its profile, the heat refused, and the change of the heat held, with the closing error
// as a fraction of the row's largest term. Written by rank 0 at the end of the run.
//
// Every term is a value per cell in J/m² sampled at the start and at the end of the run (the
// heat held, and the sums the sub-models keep of their fluxes): the term is the difference, so
// that a run continued from a storage file books its own part. Sums per zone are kept as a
// double and its rounding residue and reduced over the processes in rank order, so the table
// does not depend on the process or thread count.

#include <mpi.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "app/balance_table.h"
#include "framework/memory_handling.h"

namespace kalmo {

class DiagnosticsLog;

class EnergyBalanceReport {
 public:
  // Inputs first, then the outputs, then the storage.
  enum Term {
    kSurface,
    kLowerBoundary,
    kNewSnow,
    kWaterMoved,
    kStartProfile,
    kUnderGlacier,
    kFromMaster,
    kRefused,
    kSnowMelt,
    kPackOutflow,
    kHeld,
    kTermCount
  };
  static constexpr double kTolerance = 1e-9;
  static const char* TermName(Term t);
  static bool IsOutput(Term t) { return t == kRefused || t == kSnowMelt || t == kPackOutflow; }

  // The band rows firstRow..lastRow (1-based) with columns 1..ncols of the zone grid belong to
  // this process; cells whose zone is nodata or whose mpiRegions value (when given) is not this
  // rank are left out. The cell area is cellSize² times relCellArea (when given). Collective.
  EnergyBalanceReport(DiagnosticsLog* log, GridMatrix zoneGrid, GridMatrix relCellArea, GridMatrix mpiRegions,
                      int firstRow, int lastRow, int ncols, double cellSize, double nodata, MPI_Comm comm);

  // `joulesPerM2(r, c)` joins term t: its change from Start to Finish.
  void AddCellValue(Term t, std::function<double(int, int)> joulesPerM2);
  // Samples the values of the start. Not collective.
  void Start();
  // Samples the values of the end, reduces them to rank 0, which writes the table to `fileName`
  // and logs a WARNING for every row whose closing error exceeds kTolerance. Collective.
  // Returns the largest closing error (fraction of the row's largest term, rank 0).
  double Finish(const std::string& fileName);

  struct Row {
    std::array<double, kTermCount> joules{};  // J over the row's area
    double area = 0.0;                        // m2
    // inputs - outputs - change of the heat held, J.
    double ClosingError() const;
    double RelativeError() const;
  };
  const std::vector<Row>& Rows() const { return rows; }
  const std::vector<int>& ZoneCodes() const { return zoneCodes; }
  static std::string FormatTable(const std::vector<int>& codes, const std::vector<Row>& rows);

 private:
  using Exact = ExactSum;
  struct Value {
    Term term;
    std::function<double(int, int)> joulesPerM2;
  };
  bool OwnCell(int r, int c, int& zone) const;
  // Per zone x (kTermCount + 1): the sampled values times the cell areas (J), the area last.
  void Sample(std::vector<Exact>& into) const;
  void ReduceToRoot(std::vector<Exact>& values) const;

  DiagnosticsLog* log;
  GridMatrix zoneGrid, relCellArea, mpiRegions;
  int firstRow, lastRow, ncols;
  double cellSize, nodata;
  MPI_Comm comm;
  int rank = 0;
  std::vector<int> zoneCodes;  // ascending
  std::vector<Value> values;
  std::vector<Exact> atStart;
  std::vector<Row> rows;
};

}  // namespace kalmo
