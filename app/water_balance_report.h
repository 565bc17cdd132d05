#pragma once
// The water balance of one run per sub-basin (zone of the sub-basin grid) and for the whole
// basin: what came in (precipitation, irrigation, inflows), what went out (evapotranspiration,
// discharge at the sub-basin's outlet, abstraction) and the change of every storage between
// the start and the end of the run, written by rank 0 as a table at the end of the run with
// the closing error as a fraction of the row's largest term.
//
// Cell terms come from grids of the sub-models (mm per cell, or any unit with a factor to mm):
// storages are taken at the start and at the end, fluxes after every step into one
// accumulator per cell. Zone terms (values the routing keeps per sub-basin) are booked in m3
// by rank 0. All sums are kept as a double and its rounding residue and reduced over the
// processes in rank order, so the table does not depend on the process or thread count.

#include <mpi.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/balance_table.h"
#include "framework/memory_handling.h"

namespace kalmo {

class DiagnosticsLog;

class WaterBalanceReport {
 public:
  // Fluxes first (inputs, then outputs), then the storages.
  enum Term {
    kPrecipitation,
    kIrrigation,
    kInflow,
    kEvapotranspiration,
    kOutletDischarge,
    kAbstraction,
    kSnow,
    kGlacier,
    kInterception,
    kSoil,
    kPonding,
    kSurfaceRouting,
    kGroundwater,
    kChannel,
    kReservoir,
    kTermCount
  };
  static constexpr int kFirstStorage = kSnow;
  // Closing errors above this fraction of the row's largest term are logged as a WARNING.
  static constexpr double kTolerance = 1e-9;

  static const char* TermName(Term t);
  static bool IsStorage(Term t) { return t >= kFirstStorage; }

  // The band rows firstRow..lastRow (1-based) with columns 1..ncols of the zone grid belong
  // to this process; cells whose zone is nodata or whose mpiRegions value (when given) is not
  // this rank are left out. The cell area is cellSize² times relCellArea (when given).
  // Collective: the zone codes of all processes are gathered.
  WaterBalanceReport(DiagnosticsLog* log, GridMatrix zoneGrid, GridMatrix relCellArea, GridMatrix mpiRegions,
                     int firstRow, int lastRow, int ncols, double cellSize, double nodata, MPI_Comm comm);

  // The grid's cells times `factor` (to mm) join term t. A source of a storage is sampled by
  // Start and Finish; a source of a flux after every step (Step). `weight` (may be null)
  // multiplies each cell's value (a share of the cell); nodata cells count 0.
  void AddCellSource(Term t, GridMatrix grid, double factor, GridMatrix weight = nullptr);
  // Cells split into two parts by a share grid (a glacier's share of a cell), each part with its
  // own storages and fluxes in mm over the part's area. A source of kShare or kRest counts the
  // share (clipped to 0..1) or 1 minus it at the time it is sampled; the "AtStepStart" parts take
  // the share as it was when the step began, for water that moved before the share changed.
  enum class Part { kWhole, kShare, kRest, kShareAtStepStart, kRestAtStepStart };
  void SetPartShare(GridMatrix share);
  void AddCellSource(Term t, GridMatrix grid, double factor, Part part);
  // A flux that changes storage t (water that leaves it negative), added after every step.
  void AddStorageFlux(Term t, GridMatrix grid, double factor, Part part);
  // A value that is no grid, sampled at the start and at the end of the run: `mm(r, c)` gives
  // the cell's water in mm (a storage, or a sum a sub-model keeps); the difference joins term t.
  // `label` names it in messages.
  // `part` (cells split by SetPartShare) weighs it as for a grid source.
  void AddCellState(Term t, std::function<double(int, int)> mm, std::string label = {}, Part part = Part::kWhole);
  // Names the grids of the sources for messages: `nameOf` gives the name of a grid.
  void NameGrids(const std::function<std::string(GridMatrix)>& nameOf);
  // Water of the sub-basin with code `zoneCode`, in m3 and in mm over the sub-basin (either may
  // be 0). Bookings of every process are summed. Storages: `atEnd` tells which end of the run
  // the value belongs to.
  void BookZoneFlux(Term t, int zoneCode, double cubicMetres, double mm = 0.0);
  void BookZoneStorage(Term t, int zoneCode, double cubicMetres, double mm, bool atEnd);
  // A storage kept as a sum over cells of mm on each cell (a process's part of a sub-basin's
  // sum, as `sum` + `residue`). The processes' parts are added before the sum becomes m3, so
  // that how the cells were shared does not round it.
  void BookZoneStorageOnCells(Term t, int zoneCode, double sum, double residue, bool atEnd);
  // Water that left one sub-basin as term `from` and entered another as term `to` (m3): both
  // rows book it with BookZoneFlux; the whole basin's row leaves it out of both terms.
  void BookBasinTransfer(Term from, Term to, double cubicMetres);

  // A change of the part share moves no water but changes the sampled storages of the parts:
  // BeginShareChange samples them, EndShareChange books their jump with the opposite sign as a
  // change of storage `into` (the store that takes up or gives that water). Not collective.
  void BeginShareChange();
  void EndShareChange(Term into);

  // Samples the storages of the start. Collective.
  void Start();
  // Adds the fluxes of the step that ended.
  void Step();
  // Samples the storages of the end, reduces every term to rank 0, which writes the table to
  // `fileName` and logs a WARNING for every row whose closing error exceeds kTolerance.
  // Collective. Returns the largest closing error (fraction of the row's largest term, rank 0).
  // A value that is not finite counts as 0 and gives an ERROR naming its grid and first cell.
  double Finish(const std::string& fileName);

  const std::vector<int>& ZoneCodes() const { return zoneCodes; }
  int ZoneIndexOfCode(int code) const;

  // One row of the table: the terms in m3, the area in m2.
  struct Row {
    std::array<double, kTermCount> m3{};  // storages: end minus start
    double area = 0.0;
    // inputs - outputs - change of storage, m3.
    double ClosingError() const;
    // As a fraction of the row's largest term (of the inputs, outputs and storage changes), so
    // that a dry sub-basin is measured against the water that moved in it (0 without any).
    double RelativeError() const;
  };
  // The rows of the last Finish on rank 0: one per zone, then the whole basin.
  const std::vector<Row>& Rows() const { return rows; }

  // The table's text for rows (zones then the whole basin).
  static std::string FormatTable(const std::vector<int>& codes, const std::vector<Row>& rows);

 private:
  // Values that were not finite: how many, and the first cell (row * (ncols + 1) + column).
  struct NonFinite {
    long long count = 0;
    long long firstCell = -1;
    void Note(long long cell);
  };
  struct Source {
    Term term;
    GridMatrix grid;
    double factor;
    GridMatrix weight;
    Part part = Part::kWhole;
    bool stepped = false;  // added after every step (fluxes); else sampled at start and end
    std::string name;
    mutable NonFinite nonFinite;
  };
  struct State {
    Term term;
    std::function<double(int, int)> mm;
    std::string label;
    Part part = Part::kWhole;
    mutable NonFinite nonFinite;
  };
  using Exact = ExactSum;
  bool OwnCell(int r, int c, int& zone) const;
  double CellArea(int r, int c) const;
  double CellValue(const Source& s, int r, int c) const;
  double PartWeight(Part part, int r, int c) const;
  std::size_t BandIndex(int r, int c) const {
    return static_cast<std::size_t>(r - firstRow) * static_cast<std::size_t>(ncols) + static_cast<std::size_t>(c) - 1;
  }
  void AddSource(const Source& s);
  // Counts as 0 what is not finite, noting where.
  double Finite(double v, NonFinite& record, int r, int c) const;
  // Rank 0 logs an ERROR for every source or state that met values that were not finite.
  void ReportNonFinite(const std::string& fileName);
  void KeepShareOfStepStart();
  // Sums of the storage sources per zone into `into` (zones x kTermCount), m3.
  void SampleStorages(std::vector<Exact>& into) const;
  // Rank 0 gets the sums of all ranks, added in rank order.
  void ReduceToRoot(std::vector<Exact>& values) const;

  DiagnosticsLog* log;
  GridMatrix zoneGrid, relCellArea, mpiRegions;
  int firstRow, lastRow, ncols;
  double cellSize, nodata;
  MPI_Comm comm;
  int rank = 0;
  std::vector<int> zoneCodes;  // ascending
  std::vector<Source> sources;
  std::vector<State> storageFunctions;
  // Per flux source, one accumulator per band cell ((r - firstRow) * ncols + c - 1), mm.
  std::vector<std::vector<double>> cellFluxes;
  // Zone bookings: zones x kTermCount, in m3 and in mm over the zone.
  GridMatrix partShare = nullptr;
  std::vector<double> shareAtStepStart;  // per band cell, clipped
  std::vector<Exact> shareChangeBefore;
  std::vector<Exact> startStorage, zoneBooked, zoneStorageStart, zoneStorageEnd;
  std::vector<Exact> zoneBookedMm, zoneStorageStartMm, zoneStorageEndMm;
  std::vector<Exact> zoneStorageStartCells, zoneStorageEndCells;  // mm over one cell
  std::vector<Exact> basinTransfers;                              // kTermCount, m3
  std::vector<Row> rows;
};

}  // namespace kalmo
