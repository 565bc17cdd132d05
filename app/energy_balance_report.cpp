/*
 * Books the heat of the cells a process owns by zone and term, and turns the change between two
 * samplings into a balance table on rank 0. The values are registered first, Start then stores the
 * sums of the beginning, and Finish samples again, reduces both sets and subtracts them. The sums
 * lie in one flat array ordered by the position of the zone in zoneCodes, with the area after the
 * terms of each zone. Rows holds results on rank 0 only, after Finish.
 */
#include "app/energy_balance_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/balance_table.h"
#include "framework/atomic_output_file.h"
#include "framework/diagnostics_log.h"

namespace kalmo {

// The names are picked by enum value, so this list has to keep the order of Term; FormatTable
// builds its column headings from it.
const char* EnergyBalanceReport::TermName(Term t) {
  static const char* const names[kTermCount] = {"surface",       "lower_boundary", "new_snow",    "water_moved",
                                                "start_profile", "under_glacier",  "from_master", "refused",
                                                "snow_melt",     "pack_outflow",   "d_held"};
  return names[t];
}

EnergyBalanceReport::EnergyBalanceReport(DiagnosticsLog* logIn, GridMatrix zones, GridMatrix relArea,
                                         GridMatrix regions, int first, int last, int columns, double sizeOfCell,
                                         double nodataValue, MPI_Comm communicator)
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
  zoneCodes = ZoneCodesOfRun(zoneGrid, mpiRegions, firstRow, lastRow, ncols, nodata, comm);
}

// Several functions may join the same term, and their values add up. They are called again in
// Finish, so whatever they refer to has to live until then.
void EnergyBalanceReport::AddCellValue(Term t, std::function<double(int, int)> joulesPerM2) {
  values.push_back(Value{t, std::move(joulesPerM2)});
}

// `zone` receives the position in zoneCodes, not the code, and is set only when the result is
// true. With codes 3, 7, 12 a cell of zone 7 gets 1. The binary search relies on the codes being
// ascending.
bool EnergyBalanceReport::OwnCell(int r, int c, int& zone) const {
  if (!zoneGrid || !zoneGrid[r] || zoneGrid[r][c] == nodata) return false;
  if (mpiRegions && mpiRegions[r] && static_cast<int>(mpiRegions[r][c]) != rank) return false;
  const auto it = std::lower_bound(zoneCodes.begin(), zoneCodes.end(), static_cast<int>(zoneGrid[r][c]));
  if (it == zoneCodes.end() || *it != static_cast<int>(zoneGrid[r][c])) return false;
  zone = static_cast<int>(it - zoneCodes.begin());
  return true;
}

void EnergyBalanceReport::Sample(std::vector<Exact>& into) const {
  // Eleven terms and the area make 12 sums per zone, so the area of the third zone (z = 2) is at 2
  // * 12 + 11 = 35. Finish reads the array with the same layout.
  constexpr std::size_t n = kTermCount + 1;
  into.assign(zoneCodes.size() * n, Exact{});
  for (int r = firstRow; r <= lastRow; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      int z = 0;
      if (!OwnCell(r, c, z)) continue;
      const double rel = relCellArea && relCellArea[r] && relCellArea[r][c] != nodata ? relCellArea[r][c] : 1.0;
      const double area = cellSize * cellSize * rel;
      Exact* zone = &into[static_cast<std::size_t>(z) * n];
      for (const Value& v : values) {
        const double j = v.joulesPerM2(r, c);
        // A value that is not finite would spoil the whole row: it shows as a row that does not
        // close instead, through its area alone.
        if (std::isfinite(j)) zone[v.term].Add(j * area);
      }
      zone[kTermCount].Add(area);
    }
  }
}

void EnergyBalanceReport::Start() { Sample(atStart); }

void EnergyBalanceReport::ReduceToRoot(std::vector<Exact>& v) const { ReduceExactSumsToRoot(v, comm, rank); }

double EnergyBalanceReport::Row::ClosingError() const {
  double e = 0.0;
  // The loop stops before kHeld, which is neither input nor output and is subtracted last. Surface
  // 100, snow melt 30 and a held change of 65 leave 100 - 30 - 65 = 5.
  for (int t = 0; t < kHeld; ++t) {
    e += IsOutput(static_cast<Term>(t)) ? -joules[static_cast<std::size_t>(t)] : joules[static_cast<std::size_t>(t)];
  }
  return e - joules[kHeld];
}

double EnergyBalanceReport::Row::RelativeError() const {
  double largest = 0.0;
  for (double v : joules) largest = std::max(largest, std::fabs(v));
  const double error = ClosingError();
  // With a largest term of 100 an error of 5 gives 0.05. A row of zeros counts as closed; std::max
  // passes over NaN here, so a row of only zeros and NaN ends as INFINITY rather than 0.
  return largest != 0.0 ? error / largest : error == 0.0 ? 0.0 : INFINITY;
}

double EnergyBalanceReport::Finish(const std::string& fileName) {
  constexpr std::size_t n = kTermCount + 1;
  std::vector<Exact> atEnd;
  Sample(atEnd);
  std::vector<Exact> start = atStart;
  // Without a matching start sample the start counts as zero, so that start[k] below stays within
  // the array.
  if (start.size() != atEnd.size()) start.assign(atEnd.size(), Exact{});
  // All processes have to join both reductions, so the other ranks leave only after them, with 0.
  ReduceToRoot(start);
  ReduceToRoot(atEnd);
  double worst = 0.0;
  if (rank != 0) return worst;
  const std::size_t nz = zoneCodes.size();
  rows.assign(nz + 1, Row{});
  std::array<Exact, n> basin{};
  for (std::size_t z = 0; z < nz; ++z) {
    for (std::size_t t = 0; t < n; ++t) {
      const std::size_t k = z * n + t;
      // The difference is formed from sums and residues, not from rounded values, because two
      // large, nearly equal totals would lose the digits that show the closing error. The area is
      // not a change and is taken from the end alone.
      Exact e;
      e.Add(atEnd[k].sum);
      e.Add(atEnd[k].residue);
      if (t < kTermCount) {
        e.Add(-start[k].sum);
        e.Add(-start[k].residue);
      }
      (t < kTermCount ? rows[z].joules[t] : rows[z].area) = e.Value();
      // The basin adds up the unrounded zone differences, so it does not collect the rounding of
      // the printed rows.
      basin[t].Add(e.sum);
      basin[t].Add(e.residue);
    }
  }
  for (std::size_t t = 0; t < kTermCount; ++t) rows[nz].joules[t] = basin[t].Value();
  rows[nz].area = basin[kTermCount].Value();

  std::vector<double> errors(nz + 1);
  for (std::size_t z = 0; z <= nz; ++z) errors[z] = rows[z].RelativeError();
  worst = PublishBalanceTable(fileName, FormatTable(zoneCodes, rows), errors, zoneCodes, kTolerance, "energy balance",
                              *log);
  return worst;
}

std::string EnergyBalanceReport::FormatTable(const std::vector<int>& codes, const std::vector<Row>& rowsIn) {
  std::string text =
      "# Energy balance of the snow and soil columns over the run: surface + lower_boundary + new_snow\n"
      "# + water_moved + start_profile + under_glacier + from_master = refused + snow_melt +\n"
      "# pack_outflow + d_held + closing_error. Every term in MJ/m2 over the sub-basin's area (heat\n"
      "# relative to all water frozen at 0 degC); closing_error_rel is the closing error as a fraction\n"
      "# of the row's largest term. surface, lower_boundary: the heat the heat steps let in at the\n"
      "# column's top and bottom;\n"
      "# new_snow: the heat the snow model's new snow brought to the snow layers; water_moved: the heat\n"
      "# of the water the water steps moved (entering, leaving and moving between the layers, at the\n"
      "# temperature of each layer, and standing water freezing into the pack); start_profile: the\n"
      "# heat the starting temperatures of a cold start gave the layers;\n"
      "# under_glacier: the heat the soil of cells wholly under glacier took with the profile of the\n"
      "# nearest computed cell; from_master: the heat the layers of a hydrologic response unit's\n"
      "# member cells took with the state of the unit's master cell; refused: heat the heat steps did\n"
      "# not let into soil under a snow pack;\n"
      "# snow_melt: the heat of what the snow model's melt took from the layers; pack_outflow: the heat\n"
      "# of the water leaving the snow pack; d_held: change of the heat held.\n";
  text += "sub-basin\tarea_m2";
  for (int t = 0; t < kTermCount; ++t) text += std::string("\t") + TermName(static_cast<Term>(t)) + "_MJ_m2";
  text += "\tclosing_error_MJ_m2\tclosing_error_rel\n";
  char buf[64];
  for (std::size_t z = 0; z < rowsIn.size(); ++z) {
    const Row& row = rowsIn[z];
    // The row after the last zone code is the basin total.
    text += z < codes.size() ? std::to_string(codes[z]) : std::string("basin");
    std::snprintf(buf, sizeof buf, "\t%.6f", row.area);
    text += buf;
    // From J to MJ per m2: 5e9 J over 1000 m2 give 5e9 * 1e-6 / 1000 = 5. A row without area
    // prints zeros instead of dividing by zero.
    const double perArea = row.area > 0.0 ? 1e-6 / row.area : 0.0;
    for (int t = 0; t < kTermCount; ++t) {
      std::snprintf(buf, sizeof buf, "\t%.12f", row.joules[static_cast<std::size_t>(t)] * perArea);
      text += buf;
    }
    // The relative error is a plain ratio, so it is not scaled by the area.
    std::snprintf(buf, sizeof buf, "\t%.3e\t%.3e\n", row.ClosingError() * perArea, row.RelativeError());
    text += buf;
  }
  return text;
}

}  // namespace kalmo
