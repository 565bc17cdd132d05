/*
 * Keeps the water balance of each zone and of the whole basin over a run split among MPI
 * processes. Sources and states are registered first; Start samples the storages, Step adds up the
 * fluxes per cell, and the Book methods add amounts known per zone. Finish samples the storages
 * again, brings the sums together on rank 0 and publishes the table there. Sums per zone and term
 * lie in flat arrays at zone index * kTermCount + term. They are kept as a sum and a residue,
 * which are passed on separately so that little is lost to rounding.
 */
#include "app/water_balance_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "app/balance_table.h"
#include "framework/atomic_output_file.h"
#include "framework/diagnostics_log.h"
#include "framework/modelobject.h"

namespace kalmo {

const char* WaterBalanceReport::TermName(Term t) {
  // Indexed by Term, so the names must stand in the order of its values.
  static const char* const names[kTermCount] = {"precipitation",    "irrigation",  "inflow",     "evapotranspiration",
                                                "outlet_discharge", "abstraction", "d_snow",     "d_glacier",
                                                "d_interception",   "d_soil",      "d_ponding",  "d_surface_routing",
                                                "d_groundwater",    "d_channel",   "d_reservoir"};
  return names[t];
}

// Keeps the grid pointers it is given, so the grids must outlive the report.
WaterBalanceReport::WaterBalanceReport(DiagnosticsLog* logIn, GridMatrix zones, GridMatrix relArea, GridMatrix regions,
                                       int first, int last, int columns, double sizeOfCell, double nodataValue,
                                       MPI_Comm communicator)
    : log(logIn),
      zoneGrid(zones),
      relCellArea(relArea),
      mpiRegions(regions),
      firstRow(first),
      lastRow(last),
      ncols(columns),
      cellSize(sizeOfCell),
      nodata(nodataValue),
      comm(communicator) {
  MPI_Comm_rank(comm, &rank);
  // The list must be sorted, as ZoneIndexOfCode searches it by halves, and the same on each
  // process, as the arrays sized from it are reduced slot by slot.
  zoneCodes = ZoneCodesOfRun(zoneGrid, mpiRegions, firstRow, lastRow, ncols, nodata, comm);
  // With the 15 terms, zone index 2 and term 3 share slot 33.
  const std::size_t n = zoneCodes.size() * kTermCount;
  zoneBooked.assign(n, Exact{});
  zoneStorageStart.assign(n, Exact{});
  zoneStorageEnd.assign(n, Exact{});
  zoneBookedMm.assign(n, Exact{});
  zoneStorageStartMm.assign(n, Exact{});
  zoneStorageEndMm.assign(n, Exact{});
  zoneStorageStartCells.assign(n, Exact{});
  zoneStorageEndCells.assign(n, Exact{});
  basinTransfers.assign(kTermCount, Exact{});
}

// Returns -1 for a code that is not in the list; the Book methods then drop the amount.
int WaterBalanceReport::ZoneIndexOfCode(int code) const {
  const auto it = std::lower_bound(zoneCodes.begin(), zoneCodes.end(), code);
  return it != zoneCodes.end() && *it == code ? static_cast<int>(it - zoneCodes.begin()) : -1;
}

// Tells whether this process counts the cell, and sets `zone` to the index of its zone, not to its
// code.
bool WaterBalanceReport::OwnCell(int r, int c, int& zone) const {
  if (!zoneGrid[r] || zoneGrid[r][c] == nodata) return false;
  // With a region grid a cell belongs to the rank written in it. Without this test, a cell held by
  // two processes would enter the reduced sums twice.
  if (mpiRegions && mpiRegions[r] && static_cast<int>(mpiRegions[r][c]) != rank) return false;
  zone = ZoneIndexOfCode(static_cast<int>(zoneGrid[r][c]));
  return zone >= 0;
}

double WaterBalanceReport::CellArea(int r, int c) const {
  // A cell without a relative area counts in full. With a cell size of 100, a relative area of 0.5
  // gives 5000.
  const double rel = relCellArea && relCellArea[r] && relCellArea[r][c] != nodata ? relCellArea[r][c] : 1.0;
  return cellSize * cellSize * rel;
}

// Weight of a cell's share or of the rest, taken from the present share or from the one kept at
// the start of the step. Share and rest complement each other to 1, so water split between them is
// counted once. Without a share the rest has the full weight.
double WaterBalanceReport::PartWeight(Part part, int r, int c) const {
  if (part == Part::kWhole) return 1.0;
  double g = 0.0;
  if (part == Part::kShareAtStepStart || part == Part::kRestAtStepStart) {
    g = shareAtStepStart.empty() ? 0.0 : shareAtStepStart[BandIndex(r, c)];
  } else if (partShare && partShare[r]) {
    const double v = partShare[r][c];
    // nodata and NaN are sorted out before the clamp, which would let a NaN through.
    g = v != nodata && std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0;
  }
  return part == Part::kShare || part == Part::kShareAtStepStart ? g : 1.0 - g;
}

void WaterBalanceReport::NonFinite::Note(long long cell) {
  // Rare, and called from the threads of a step: the first cell is the smallest, whatever the
  // order the threads come in.
#pragma omp critical(kalmo_water_balance_non_finite)
  {
    ++count;
    // A negative firstCell means that none has been noted yet.
    if (firstCell < 0 || cell < firstCell) firstCell = cell;
  }
}

double WaterBalanceReport::Finite(double v, NonFinite& record, int r, int c) const {
  if (std::isfinite(v)) return v;
  // Columns run from 1 to ncols, so ncols + 1 as the row factor keeps row and column separable.
  // With 10 columns, row 3 and column 7 give 40; 40 / 11 is 3 and 40 % 11 is 7, which is how
  // ReportNonFinite gets them back.
  record.Note(static_cast<long long>(r) * (ncols + 1) + c);
  return 0.0;
}

// Value of a source on one cell, with factor, weight and part applied. A missing weight grid or
// row means a weight of 1, but nodata in the weight grid means 0.
double WaterBalanceReport::CellValue(const Source& s, int r, int c) const {
  if (!s.grid || !s.grid[r]) return 0.0;
  const double v = s.grid[r][c];
  // nodata is tested first, so that it is never noted as a non-finite value. Finite returns 0 for
  // such a value, which then leaves here like a true 0.
  if (v == nodata || Finite(v, s.nonFinite, r, c) == 0.0) return 0.0;
  double w = 1.0;
  if (s.weight && s.weight[r]) w = s.weight[r][c] == nodata ? 0.0 : s.weight[r][c];
  return v * s.factor * w * PartWeight(s.part, r, c);
}

void WaterBalanceReport::AddSource(const Source& s) {
  sources.push_back(s);
  // cellFluxes runs parallel to sources, one entry per source. Only stepped sources need room for
  // their cells; the size is 0 when the process has no rows.
  cellFluxes.resize(sources.size());
  if (s.stepped) {
    cellFluxes.back().assign(
        static_cast<std::size_t>(std::max(0, lastRow - firstRow + 1)) * static_cast<std::size_t>(ncols), 0.0);
  }
}

void WaterBalanceReport::AddCellSource(Term t, GridMatrix grid, double factor, GridMatrix weight) {
  // Storage terms are sampled at the start and the end of the run; other terms are added up in
  // each step.
  AddSource(Source{t, grid, factor, weight, Part::kWhole, !IsStorage(t), {}, {}});
}

// Must come before Start, which fills in the share of the first step; until then the kept share is
// 0.
void WaterBalanceReport::SetPartShare(GridMatrix share) {
  partShare = share;
  shareAtStepStart.assign(
      static_cast<std::size_t>(std::max(0, lastRow - firstRow + 1)) * static_cast<std::size_t>(ncols), 0.0);
}

void WaterBalanceReport::AddCellSource(Term t, GridMatrix grid, double factor, Part part) {
  AddSource(Source{t, grid, factor, nullptr, part, !IsStorage(t), {}, {}});
}

// For a storage whose change is known as a flux: it is added up in each step, and Finish counts
// the total as change of the storage.
void WaterBalanceReport::AddStorageFlux(Term t, GridMatrix grid, double factor, Part part) {
  AddSource(Source{t, grid, factor, nullptr, part, true, {}, {}});
}

// Adds a storage or running sum that a function returns in mm for a cell. The label names it in
// the report of non-finite values; without one the name of the term is used.
void WaterBalanceReport::AddCellState(Term t, std::function<double(int, int)> mm, std::string label, Part part) {
  storageFunctions.push_back(State{t, std::move(mm), label.empty() ? TermName(t) : std::move(label), part, {}});
}

// Names the sources registered so far, so it belongs after the last of them.
void WaterBalanceReport::NameGrids(const std::function<std::string(GridMatrix)>& nameOf) {
  for (Source& s : sources) s.name = nameOf(s.grid);
}

// Finish adds the two amounts together, so the same water must not be given both in m3 and in mm.
// It reads these sums for terms that are not storages; storages go through BookZoneStorage.
void WaterBalanceReport::BookZoneFlux(Term t, int zoneCode, double cubicMetres, double mm) {
  const int z = ZoneIndexOfCode(zoneCode);
  if (z < 0) return;
  zoneBooked[static_cast<std::size_t>(z) * kTermCount + t].Add(cubicMetres);
  zoneBookedMm[static_cast<std::size_t>(z) * kTermCount + t].Add(mm);
}

// Books what a storage holds at the start or the end; Finish takes end minus start. As above, m3
// and mm are added, not alternatives for the same water.
void WaterBalanceReport::BookZoneStorage(Term t, int zoneCode, double cubicMetres, double mm, bool atEnd) {
  const int z = ZoneIndexOfCode(zoneCode);
  if (z < 0) return;
  const std::size_t k = static_cast<std::size_t>(z) * kTermCount + t;
  (atEnd ? zoneStorageEnd : zoneStorageStart)[k].Add(cubicMetres);
  (atEnd ? zoneStorageEndMm : zoneStorageStartMm)[k].Add(mm);
}

// Takes a sum over cells in mm of a full cell, with its residue. Finish converts it with the full
// cell area, so relative cell areas must already be in the sum.
void WaterBalanceReport::BookZoneStorageOnCells(Term t, int zoneCode, double sum, double residue, bool atEnd) {
  const int z = ZoneIndexOfCode(zoneCode);
  if (z < 0) return;
  Exact& e = (atEnd ? zoneStorageEndCells : zoneStorageStartCells)[static_cast<std::size_t>(z) * kTermCount + t];
  e.Add(sum);
  e.Add(residue);
}

// Affects the basin row alone. Moving 500 m3 from kOutletDischarge to kInflow lowers both terms of
// that row by 500, which leaves its closing error as it was.
void WaterBalanceReport::BookBasinTransfer(Term from, Term to, double cubicMetres) {
  basinTransfers[from].Add(cubicMetres);
  basinTransfers[to].Add(cubicMetres);
}

// Adds up the present content of the sampled sources and states per zone and term in m3. Stepped
// sources are left out, since their sums are already kept in cellFluxes.
void WaterBalanceReport::SampleStorages(std::vector<Exact>& into) const {
  into.assign(zoneCodes.size() * kTermCount, Exact{});
  for (int r = firstRow; r <= lastRow; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      int z = 0;
      if (!OwnCell(r, c, z)) continue;
      // mm times m2 is litres, so 5 mm on 2500 m2 are 12.5 m3.
      const double a = CellArea(r, c) / 1000.0;
      for (const Source& s : sources) {
        if (!s.stepped) into[static_cast<std::size_t>(z) * kTermCount + s.term].Add(CellValue(s, r, c) * a);
      }
      for (const State& s : storageFunctions) {
        const double mm = Finite(s.mm(r, c), s.nonFinite, r, c) * PartWeight(s.part, r, c);
        into[static_cast<std::size_t>(z) * kTermCount + s.term].Add(mm * a);
      }
    }
  }
}

// To be called just before the part share changes, with EndShareChange right after it. The new
// weights make the sampled storages jump although no water has moved.
void WaterBalanceReport::BeginShareChange() { SampleStorages(shareChangeBefore); }

// Books the jump of the storages to `into`, which must be a storage term. If they rise from 10 to
// 12, the start value of `into` rises by 2, its change falls by 2 and the closing error is
// unaffected.
void WaterBalanceReport::EndShareChange(Term into) {
  std::vector<Exact> after;
  SampleStorages(after);
  // The sizes differ when BeginShareChange has not been called; nothing is booked then.
  if (shareChangeBefore.size() != after.size()) return;
  for (std::size_t z = 0; z < zoneCodes.size(); ++z) {
    Exact& booked = zoneStorageStart[z * kTermCount + into];
    for (int t = kFirstStorage; t < kTermCount; ++t) {
      const std::size_t k = z * kTermCount + static_cast<std::size_t>(t);
      // Booked at the start with the jump's sign: the storage change of `into` is lower by it.
      booked.Add(after[k].sum);
      booked.Add(after[k].residue);
      booked.Add(-shareChangeBefore[k].sum);
      booked.Add(-shareChangeBefore[k].residue);
    }
  }
  shareChangeBefore.clear();
}

void WaterBalanceReport::KeepShareOfStepStart() {
  if (shareAtStepStart.empty()) return;
  for (int r = firstRow; r <= lastRow; ++r) {
    // Goes through PartWeight, so the kept share is already clamped and free of nodata.
    for (int c = 1; c <= ncols; ++c) shareAtStepStart[BandIndex(r, c)] = PartWeight(Part::kShare, r, c);
  }
}

// Call once the sources and states are registered and before the first Step. The share is kept
// first because states may be weighted with it. Finish reads startStorage for each zone and term,
// so it cannot do without this call.
void WaterBalanceReport::Start() {
  KeepShareOfStepStart();
  SampleStorages(startStorage);
}

// Adds the fluxes of the step just computed, so it must run once per step while the grids still
// hold them.
void WaterBalanceReport::Step() {
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (!sources[i].stepped) continue;
    const Source& s = sources[i];
    double* acc = cellFluxes[i].data();
#pragma omp parallel for schedule(runtime)
    for (int r = firstRow; r <= lastRow; ++r) {
      for (int c = 1; c <= ncols; ++c) {
        int z = 0;
        if (OwnCell(r, c, z)) {
          // Each cell has its own slot and each row belongs to one thread, so the additions need
          // no locking and the sums do not depend on the number of threads.
          acc[static_cast<std::size_t>(r - firstRow) * static_cast<std::size_t>(ncols) + c - 1] += CellValue(s, r, c);
        }
      }
    }
  }
  // After the fluxes, which still need the share of the step that ends here; from now on the kept
  // share is that of the next step.
  KeepShareOfStepStart();
}

void WaterBalanceReport::ReduceToRoot(std::vector<Exact>& values) const { ReduceExactSumsToRoot(values, comm, rank); }

// Inputs less outputs less storage change, in m3: 100 in, 60 out and 35 stored leave 5. A positive
// error is water that is not accounted for.
double WaterBalanceReport::Row::ClosingError() const {
  double in = m3[kPrecipitation] + m3[kIrrigation] + m3[kInflow];
  double out = m3[kEvapotranspiration] + m3[kOutletDischarge] + m3[kAbstraction];
  for (int t = kFirstStorage; t < kTermCount; ++t) out += m3[static_cast<std::size_t>(t)];
  return in - out;
}

double WaterBalanceReport::Row::RelativeError() const {
  double largest = 0.0;
  for (double v : m3) largest = std::max(largest, std::fabs(v));
  const double error = ClosingError();
  // If the terms are all 0, so is the error. INFINITY is left for an error without a usable
  // largest term, such as a NaN among zeros, which std::max passes over here.
  return largest != 0.0 ? error / largest : error == 0.0 ? 0.0 : INFINITY;
}

void WaterBalanceReport::ReportNonFinite(const std::string& fileName) {
  const std::size_t n = sources.size() + storageFunctions.size();
  // Sources first, then states. MPI_Reduce pairs the entries by position, so the processes must
  // have registered the same ones in the same order.
  std::vector<long long> counts(n), firsts(n);
  for (std::size_t i = 0; i < n; ++i) {
    const NonFinite& f = i < sources.size() ? sources[i].nonFinite : storageFunctions[i - sources.size()].nonFinite;
    counts[i] = f.count;
    // "None" becomes the largest number, as a negative one would win the minimum over the
    // processes.
    firsts[i] = f.firstCell < 0 ? std::numeric_limits<long long>::max() : f.firstCell;
  }
  std::vector<long long> totalCounts(n), firstCells(n);
  MPI_Reduce(counts.data(), totalCounts.data(), static_cast<int>(n), MPI_LONG_LONG, MPI_SUM, 0, comm);
  MPI_Reduce(firsts.data(), firstCells.data(), static_cast<int>(n), MPI_LONG_LONG, MPI_MIN, 0, comm);
  if (rank != 0) return;
  for (std::size_t i = 0; i < n; ++i) {
    // Also keeps the "none" number from being turned into a row and column.
    if (totalCounts[i] == 0) continue;
    const bool grid = i < sources.size();
    const std::string& name = grid ? sources[i].name : storageFunctions[i - sources.size()].label;
    const long long cell = firstCells[i];
    *log << "ERROR: the water balance met a value that is not finite in " << (grid ? "the grid \"" : "")
         << (name.empty() && grid ? std::string(TermName(sources[i].term)) : name) << (grid ? "\"" : "") << " at row "
         << static_cast<int>(cell / (ncols + 1)) << ", column " << static_cast<int>(cell % (ncols + 1)) << " ("
         << totalCounts[i] << " such values over the run); it counts them as 0 in \"" << fileName << "\""
         << "[end-entry]";
  }
}

// Closes the balance and returns the worst error on rank 0, and 0 on the other ranks. Each process
// must call it, because the reductions wait for the whole communicator.
double WaterBalanceReport::Finish(const std::string& fileName) {
  const std::size_t nz = zoneCodes.size();
  std::vector<Exact> endStorage;
  SampleStorages(endStorage);
  // Fluxes and areas per zone; the area goes into an extra slot after the terms.
  std::vector<Exact> fluxes(nz * kTermCount), areas(nz);
  for (int r = firstRow; r <= lastRow; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      int z = 0;
      if (!OwnCell(r, c, z)) continue;
      const double area = CellArea(r, c);
      areas[static_cast<std::size_t>(z)].Add(area);
      for (std::size_t i = 0; i < sources.size(); ++i) {
        if (!sources[i].stepped) continue;
        const double mm =
            cellFluxes[i][static_cast<std::size_t>(r - firstRow) * static_cast<std::size_t>(ncols) + c - 1];
        // The mm summed per cell over the run are converted here, once, with the area of the cell.
        fluxes[static_cast<std::size_t>(z) * kTermCount + sources[i].term].Add(mm * area / 1000.0);
      }
    }
  }
  ReduceToRoot(fluxes);
  ReduceToRoot(areas);
  ReduceToRoot(startStorage);
  ReduceToRoot(endStorage);
  ReduceToRoot(zoneBooked);
  ReduceToRoot(zoneStorageStart);
  ReduceToRoot(zoneStorageEnd);
  ReduceToRoot(zoneBookedMm);
  ReduceToRoot(zoneStorageStartMm);
  ReduceToRoot(zoneStorageEndMm);
  ReduceToRoot(zoneStorageStartCells);
  ReduceToRoot(zoneStorageEndCells);
  ReduceToRoot(basinTransfers);
  ReportNonFinite(fileName);
  double worst = 0.0;
  // Must stay behind the reductions and ReportNonFinite, in which the other ranks take part.
  if (rank != 0) return worst;

  // One row per zone, with the whole basin last at index nz.
  rows.assign(nz + 1, Row{});
  std::array<Exact, kTermCount> basin{};
  // One mm on a full cell: 10 m3 for a cell size of 100. It converts the sums booked on cells,
  // while m3PerMm below uses the area of the zone.
  const double m3PerCellMm = cellSize * cellSize / 1000.0;
  Exact basinArea;
  for (std::size_t z = 0; z < nz; ++z) {
    Row& row = rows[z];
    row.area = areas[z].Value();
    basinArea.Add(row.area);
    const double m3PerMm = row.area / 1000.0;
    for (std::size_t t = 0; t < kTermCount; ++t) {
      const std::size_t k = z * kTermCount + t;
      Exact e;
      auto addMm = [&](const Exact& mm, double sign) {
        // Both parts of the product, so that the residue of the mm sum is not lost.
        e.Add(sign * mm.sum * m3PerMm);
        e.Add(sign * mm.residue * m3PerMm);
      };
      // Sampled values (storages, and sums kept by a sub-model): end minus start.
      e.Add(endStorage[k].sum);
      e.Add(endStorage[k].residue);
      e.Add(-startStorage[k].sum);
      e.Add(-startStorage[k].residue);
      if (IsStorage(static_cast<Term>(t))) {
        e.Add(zoneStorageEnd[k].sum);
        e.Add(zoneStorageEnd[k].residue);
        e.Add(-zoneStorageStart[k].sum);
        e.Add(-zoneStorageStart[k].residue);
        addMm(zoneStorageEndMm[k], 1.0);
        addMm(zoneStorageStartMm[k], -1.0);
        // One rounding of the whole sum: the processes' parts of it depend on the split.
        e.Add(zoneStorageEndCells[k].Value() * m3PerCellMm);
        e.Add(-zoneStorageStartCells[k].Value() * m3PerCellMm);
        // For a storage term these come from AddStorageFlux and are already a change, so no start
        // value is taken off.
        e.Add(fluxes[k].sum);
        e.Add(fluxes[k].residue);
      } else {
        addMm(zoneBookedMm[k], 1.0);
        e.Add(fluxes[k].sum);
        e.Add(fluxes[k].residue);
        e.Add(zoneBooked[k].sum);
        e.Add(zoneBooked[k].residue);
      }
      row.m3[t] = e.Value();
      // The basin gets the unrounded parts, not the rounded value of the row, so the roundings of
      // the zones do not pile up in it.
      basin[t].Add(e.sum);
      basin[t].Add(e.residue);
    }
  }
  Row& whole = rows[nz];
  whole.area = basinArea.Value();
  // Water that leaves one sub-basin into another is an outflow of the one and an inflow of
  // the other; for the whole basin only what crosses its border counts. The transfers the
  // routing books come off both terms; the rest (surface and groundwater flow between the
  // sub-basins) nets out in the sum. The closing error stays the sum of the sub-basins' errors.
  for (std::size_t t = 0; t < kTermCount; ++t) {
    basin[t].Add(-basinTransfers[t].sum);
    basin[t].Add(-basinTransfers[t].residue);
    whole.m3[t] = basin[t].Value();
  }

  std::vector<double> errors(nz + 1);
  for (std::size_t z = 0; z <= nz; ++z) errors[z] = rows[z].RelativeError();
  worst =
      PublishBalanceTable(fileName, FormatTable(zoneCodes, rows), errors, zoneCodes, kTolerance, "water balance", *log);
  return worst;
}

// Builds the text of the table: comment lines, column names, then a line per row. `rowsIn` has one
// row more than there are codes, and that row is labelled "basin".
std::string WaterBalanceReport::FormatTable(const std::vector<int>& codes, const std::vector<Row>& rowsIn) {
  std::string text =
      "# Water balance of the run: precipitation + irrigation + inflow = evapotranspiration + outlet_discharge\n"
      "# + abstraction + change of the storages (d_*) + closing_error. Every term in mm over the\n"
      "# sub-basin's area and in m3; closing_error_rel is the closing error as a fraction of the row's largest term.\n"
      "# outlet_discharge: the routed water leaving the sub-basin's rivers at its outlet (for the\n"
      "# basin: at the basin's outlet; without discharge routing: the runoff handed to the rivers);\n"
      "# inflow: the routed water reaching its rivers from upstream sub-basins and from outside the\n"
      "# basin, water from other sub-basins over the surface and in the ground, and water the soil\n"
      "# and irrigation took from rivers beyond what they held; abstraction: the water abstractions\n"
      "# and irrigation took from the rivers and reservoirs; d_channel, d_reservoir: the water in\n"
      "# the routing's channels and in its reservoirs.\n";
  text += "sub-basin\tarea_m2";
  // The mm column comes before the m3 column for each term, and the loop over the rows must keep
  // this order.
  for (int t = 0; t < kTermCount; ++t) {
    text += std::string("\t") + TermName(static_cast<Term>(t)) + "_mm";
    text += std::string("\t") + TermName(static_cast<Term>(t)) + "_m3";
  }
  text += "\tclosing_error_mm\tclosing_error_m3\tclosing_error_rel\n";
  char buf[64];
  for (std::size_t z = 0; z < rowsIn.size(); ++z) {
    const Row& row = rowsIn[z];
    text += z < codes.size() ? std::to_string(codes[z]) : std::string("basin");
    std::snprintf(buf, sizeof buf, "\t%.6f", row.area);
    text += buf;
    // The mm are derived from the m3: 25 m3 on 5000 m2 are 25 * 0.2 = 5 mm. A row without area
    // shows 0 mm instead of dividing by 0.
    const double perMm = row.area > 0.0 ? 1000.0 / row.area : 0.0;
    for (int t = 0; t < kTermCount; ++t) {
      std::snprintf(buf, sizeof buf, "\t%.9f\t%.6f", row.m3[static_cast<std::size_t>(t)] * perMm,
                    row.m3[static_cast<std::size_t>(t)]);
      text += buf;
    }
    std::snprintf(buf, sizeof buf, "\t%.3e\t%.3e\t%.3e\n", row.ClosingError() * perMm, row.ClosingError(),
                  row.RelativeError());
    text += buf;
  }
  return text;
}

}  // namespace kalmo
