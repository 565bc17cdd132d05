/*
 * Splits the model grid into bands of cells, one per MPI process, and works out which cells
 * neighbouring processes must exchange. Rank 0 turns the speed values of the processes into
 * shares, deals out river links and ordinary cells, and broadcasts the result or the failure code.
 * The other processes then allocate their three grids for their own band plus a halo row on either
 * side, receive the owner of each cell in those rows, and derive helper rows, halo cells and strip
 * lists from it. The decomposition is collective: the processes must enter it together, because
 * its sends, broadcasts and barriers pair up in program order.
 */
#include "framework/domain_decomposition.h"

#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "framework/modelobject.h"
#include "framework/patient_wait.h"

namespace kalmo {

namespace {

// Returns a cost, not a speed: a smaller value earns a larger share of the cells. A speed file
// takes precedence, even with one process; without one the result is the shortest measured time in
// seconds.
double ReadSpeedValue(modelobject& setup, const std::string& speedFileName) {
  std::ifstream in(speedFileName);
  if (in.is_open()) {
    std::string word;
    in >> word;
    char* end = nullptr;
    const double v = std::strtod(word.c_str(), &end);
    // An empty or non-numeric first word, and the "inf" and "nan" that strtod accepts, become 0,
    // which the caller weighs as if it were 1. Trailing characters are tolerated, so "2.5s" reads
    // as 2.5.
    return (end == word.c_str() || !std::isfinite(v)) ? 0.0 : v;
  }
  // One process takes every row whatever its speed: nothing to measure.
  if (setup.mpiSize <= 1) return 1.0;
  // No speed file: time a small fixed amount of work on this process (a few milliseconds;
  // only the ratios between the processes matter). The best of a few passes is taken, so
  // a pass slowed by a neighbour on the machine weighs less.
  constexpr int kRows = 100, kColumns = 1000, kPasses = 3;
  GridMatrix a = setup.matrix(1, kRows, 1, kColumns, kRows);
  GridMatrix b = setup.matrix(1, kRows, 1, kColumns, kRows);
  GridMatrix c = setup.matrix(1, kRows, 1, kColumns, kRows);
  double total = 0.0;
  for (int pass = 0; pass < kPasses; ++pass) {
    const double start = MPI_Wtime();
#pragma omp parallel for schedule(runtime)
    // The timing loop runs under the runtime schedule, so the measured time reflects the threads
    // this process has as well as the speed of its processor.
    for (int r = 1; r <= kRows; ++r) {
      for (int col = 1; col <= kColumns; ++col) {
        const double x = r + col;
        a[r][col] = std::cos(x);
        b[r][col] = std::sin(x);
        c[r][col] = std::atan(std::sin(x) * std::cos(x));
      }
    }
    const double seconds = MPI_Wtime() - start;
    total = pass == 0 ? seconds : std::min(total, seconds);
  }
  setup.FreeMatrix(a, 1, kRows, 1, kColumns, kRows);
  setup.FreeMatrix(b, 1, kRows, 1, kColumns, kRows);
  setup.FreeMatrix(c, 1, kRows, 1, kColumns, kRows);
  *setup.log << "MPI wtime: " << total << "for instance: " << setup.mpiRank << "[end-entry]";
  return total;
}

// True when the section [unsatzon_model] exists, the first number on its fourth line is 2 and a
// river link grid is present. The control file is opened a second time and swapped into the setup,
// so that FindSection can search from the start without moving the read position of the caller's
// stream.
bool UsesRiverLinks(modelobject& setup, GridMatrix riverLinks) {
  std::ifstream file(setup.controlFileName);
  if (!file.is_open()) Fatal(*setup.log, 28, "Error opening ", setup.controlFileName);
  std::swap(file, setup.controlFile);
  int values[4] = {0, 0, 0, 0};
  bool found = setup.FindSection("[unsatzon_model]", false);
  if (found) {
    for (int& v : values) {
      std::string word;
      setup.controlFile >> word;
      char* end = nullptr;
      const long parsed = std::strtol(word.c_str(), &end, 10);
      if (end == word.c_str()) {
        // The caller's stream goes back before the error is reported, just as it does on the
        // normal way out.
        std::swap(file, setup.controlFile);
        setup.ControlFileError("looking for re-infiltration parameter in [unsatzon_model]", "");
      }
      v = static_cast<int>(parsed);
      // Only the leading number of a line counts; the rest of the line is skipped so that the next
      // value is read from the following line.
      std::string rest;
      std::getline(setup.controlFile, rest);
    }
  }
  std::swap(file, setup.controlFile);
  return found && values[3] == 2 && riverLinks != nullptr;
}

// Allocates and registers the regions, helper and halo grids for rows `lo` to `hi`, and raises
// `ownGridCount` by one for each. The row range is kept in `d` because Release must free the
// matrices with the same bounds they were allocated with.
int RegisterDecompositionGrids(modelobject& setup, DomainDecomposition& d, int lo, int hi, int& ownGridCount) {
  auto makeGrid = [&](const char* name, double fill) {
    const int index = setup.gridTable->FirstFreeIndex();
    if (index >= GridTable::kFullIndex) {
      Fatal(*setup.log, 12, "when trying to create MPI-Regions: no free grid found in memory (at position ", 1000, ")");
    }
    GridMatrix g = setup.matrix(lo, hi, 1, setup.ncols, setup.nrows);
    for (int r = lo; r <= hi; ++r) std::fill(g[r] + 1, g[r] + setup.ncols + 1, fill);
    setup.RegisterGrid(index, "", g, nullptr, 1, name, 0, lo, hi);
    // The table counts an entry as taken once it has a file name.
    (*setup.gridTable)[index].fileName = name;
    ++ownGridCount;
    return std::make_pair(index, g);
  };
  // Regions and halo start as nodata, meaning "no owner" and "no foreign neighbour"; the later
  // steps write only the cells that have one.
  std::tie(d.regionsIndex, d.regions) = makeGrid("MPIRegions", setup.nodata);
  std::tie(d.helperIndex, d.helper) = makeGrid("MPIHelper", 0.0);
  std::tie(d.haloIndex, d.halo) = makeGrid("MPIHalo", setup.nodata);
  d.gridFirstRow = lo;
  d.gridLastRow = hi;
  return d.regionsIndex;
}

}  // namespace

// Packs one row of owners into run lengths. On rank 0, helper[0] is the number of leading nodata
// cells, followed by pairs of owner and length, with nodata gaps as pairs of their own: with
// nodata -9999, the row -9999 -9999 2 2 2 1 1 -9999 gives 2, then (2,3), (1,2), (-9999,1). Other
// ranks store pairs of first column and length for their own runs only: for rank 1, the row 2 1 1
// 2 1 gives (2,2), (5,1). Returns false when a needed pair does not fit into `ncols` entries.
bool BuildHelperRow(const double* regions, double* helper, int ncols, double nodata, int rank) {
  std::fill(helper, helper + ncols + 1, 0.0);
  if (rank == 0) {
    int c = 1;
    while (c <= ncols && regions[c] == nodata) ++c;
    helper[0] = c - 1;
    int k = 0;
    while (c <= ncols) {
      const double owner = regions[c];
      int length = 0;
      while (c <= ncols && regions[c] == owner) {
        ++length;
        ++c;
      }
      // A pair that does not fit is left out without failing if it belongs to rank 0 itself or to
      // a negative nodata gap; only a lost run of another process makes the row unusable. The loop
      // goes on, since such a run may still follow.
      if (2 * k + 2 <= ncols) {
        helper[2 * k + 1] = owner;
        helper[2 * k + 2] = length;
      } else if (owner > 0) {
        return false;
      }
      ++k;
    }
    return true;
  }
  int k = 1;
  for (int c = 1; c <= ncols;) {
    if (regions[c] != rank) {
      ++c;
      continue;
    }
    const int first = c;
    while (c <= ncols && regions[c] == rank) ++c;
    // Pair k ends at entry 2k, so a row of 5 columns holds two runs; a third, as in 1 2 1 2 1 for
    // rank 1, is refused.
    if (2 * k > ncols) return false;
    helper[2 * k - 1] = first;
    helper[2 * k] = c - first;
    ++k;
  }
  return true;
}

// Splits `total` cells by `shares` so that the counts sum to `total` and each is at least 1;
// returns an empty vector when there are fewer cells than processes. The last process takes the
// remainder, which absorbs the rounding: 10 cells with shares 0.5, 0.3, 0.2 give 5, 3, 2.
std::vector<std::int64_t> DealCellCounts(std::int64_t total, const std::vector<double>& shares) {
  const auto n = static_cast<std::int64_t>(shares.size());
  if (total < n) return {};
  std::vector<std::int64_t> counts(shares.size(), 0);
  std::int64_t given = 0;
  for (std::int64_t p = 0; p + 1 < n; ++p) {
    const double wanted = std::floor(static_cast<double>(total) * shares[p] + 0.4999);
    // Leave at least one cell for every process still to come. Clamped before the conversion,
    // which a share out of range (or NaN) would make undefined.
    const std::int64_t most = total - given - (n - 1 - p);
    // With 4 cells and shares 0.9, 0.05, 0.05 the first process wants 4 but gets at most 4 - 0 - 2
    // = 2, the second wants 0 and gets 1, and the last keeps 1. A NaN fails both comparisons and
    // yields 1.
    counts[p] = wanted >= static_cast<double>(most) ? most : wanted >= 1 ? static_cast<std::int64_t>(wanted) : 1;
    given += counts[p];
  }
  counts[n - 1] = total - given;
  return counts;
}

// Gives back the table entries and the three matrices, then clears the river link data. Indices
// and pointers are reset, so a second call finds no grid to release.
void DomainDecomposition::Release(modelobject& owner) {
  for (int index : {haloIndex, helperIndex, regionsIndex}) {
    if (index > 0) owner.ReleaseGrid(index);
  }
  for (GridMatrix* g : {&regions, &helper, &halo}) {
    // The bounds are those of the allocation, not of the halo: rank 0 holds all rows although its
    // band covers only some of them.
    if (*g) owner.FreeMatrix(*g, gridFirstRow, gridLastRow, 1, owner.ncols, owner.nrows);
    *g = nullptr;
  }
  regionsIndex = helperIndex = haloIndex = 0;
  riverLinks.clear();
  linkCellsByLinkOwner.clear();
  linkCellsByBandOwner.clear();
}

// Fills `d` and hands the band and its grids to `setup`. River links are appended, so `d` must
// arrive without any, either new or after Release. Failures leave as a thrown int code.
void DecomposeDomain(modelobject& setup, DomainDecomposition& d, int& ownGridCount,
                     const DecompositionOptions& options) {
  DiagnosticsLog& log = *setup.log;
  const int rank = setup.mpiRank;
  const int size = setup.mpiSize;
  const int ncols = setup.ncols;
  const int nrows = setup.nrows;
  const double nodata = setup.nodata;
  setup.firstRow = 1;
  setup.lastRow = nrows;
  d.cellCountsPerProcess.assign(static_cast<std::size_t>(size) + 1, 0);
  std::vector<int> firstRows(static_cast<std::size_t>(size) + 1, -1);
  std::vector<int> lastRows(static_cast<std::size_t>(size) + 1, -1);

  // Rank 0 assigns the owner of every cell and so needs the whole grid now; the other ranks
  // allocate later, once they know their band.
  if (rank == 0) RegisterDecompositionGrids(setup, d, 1, nrows, ownGridCount);

  // Speeds and shares.
  const double speed = ReadSpeedValue(setup, options.speedFileName);
  std::vector<double> speeds(static_cast<std::size_t>(size), 0.0);
  if (rank == 0) {
    speeds[0] = speed;
    for (int p = 1; p < size; ++p) patient::Recv(&speeds[p], 1, MPI_DOUBLE, p, p, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    for (int p = 0; p < size; ++p) {
      log << "received MPI wtime: " << speeds[p] << " for instance: " << p << "[end-entry]";
    }
  } else {
    patient::Send(&speed, 1, MPI_DOUBLE, 0, rank, MPI_COMM_WORLD);
  }
  // With the same speeds everywhere, each process computes identical shares without a further
  // message.
  patient::Bcast(speeds.data(), size, MPI_DOUBLE, 0, MPI_COMM_WORLD);
  d.shares.assign(static_cast<std::size_t>(size), 0.0);
  // The weights 1/v (1 for a value of 0 or less), all scaled by the smallest of them, so that
  // the largest is 1: a tiny value (1e-310) would otherwise weigh infinitely and every share
  // become NaN.
  double scale = 0.0;
  // For values 2, 4 and 0 the smallest usable one is 1 (standing in for the 0), so the weights are
  // 0.5, 0.25 and 1, and the shares about 0.286, 0.143 and 0.571.
  for (int p = 0; p < size; ++p) {
    const double v = speeds[p] > 0 ? speeds[p] : 1.0;
    scale = p == 0 ? v : std::min(scale, v);
  }
  double weightSum = 0.0;
  for (int p = 0; p < size; ++p) {
    d.shares[p] = speeds[p] > 0 ? scale / speeds[p] : scale;
    weightSum += d.shares[p];
  }
  for (double& s : d.shares) s /= weightSum;

  // Rank 0 decides alone; a failure there must reach every process, not leave them waiting.
  int rankZeroFailure = 0;
  try {
    if (rank == 0) {
      for (int p = 0; p < size; ++p) {
        log << "MPI performance weight: " << d.shares[p] << " for instance: " << p << "[end-entry]";
      }
      GridMatrix zone = (*setup.gridTable)[1].grid;
      GridMatrix elevation = (*setup.gridTable)[2].grid;
      const int linkIndex = setup.FindGrid("river_links", true);
      GridMatrix linkGrid = linkIndex > 0 ? (*setup.gridTable)[linkIndex].grid : nullptr;
      const bool useLinks = UsesRiverLinks(setup, linkGrid);

      std::int64_t regular = 0;
      std::vector<RiverLinkCell> linkCells;
      auto isLinkCell = [&](int r, int c) { return useLinks && linkGrid[r][c] > 0; };
      for (int r = 1; r <= nrows; ++r) {
        for (int c = 1; c <= ncols; ++c) {
          // Only zone values above nodata belong to the domain. The same test is used when the
          // bands are filled, so both passes see the same cells.
          if (!(zone[r][c] > nodata)) continue;
          if (isLinkCell(r, c)) {
            RiverLinkCell cell;
            cell.row = r;
            cell.column = c;
            cell.linkNumber = static_cast<int>(linkGrid[r][c]);
            cell.elevation = elevation ? elevation[r][c] : 0.0;
            linkCells.push_back(cell);
          } else {
            ++regular;
          }
        }
      }
      log << "MPI regular cells: " << static_cast<long long>(regular)
          << "\nMPI river cells: " << static_cast<long long>(linkCells.size()) << "[end-entry]";

      // Cells of one link must become adjacent, because the loop below starts a new link whenever
      // the number changes. Within a link they run from the highest to the lowest elevation; ties
      // keep row and column order.
      std::stable_sort(linkCells.begin(), linkCells.end(), [](const RiverLinkCell& a, const RiverLinkCell& b) {
        if (a.linkNumber != b.linkNumber) return a.linkNumber < b.linkNumber;
        return a.elevation > b.elevation;
      });
      for (const RiverLinkCell& cell : linkCells) {
        if (d.riverLinks.empty() || d.riverLinks.back()->linkNumber != cell.linkNumber) {
          d.riverLinks.push_back(std::make_unique<RiverLink>());
          d.riverLinks.back()->linkNumber = cell.linkNumber;
        }
        d.riverLinks.back()->AddCell(cell);
      }
      // Largest links first, so that big ones are placed while the processes still have room and
      // small ones fill what is left.
      std::stable_sort(d.riverLinks.begin(), d.riverLinks.end(),
                       [](const auto& a, const auto& b) { return a->cellCount > b->cellCount; });

      const std::int64_t total = regular + static_cast<std::int64_t>(linkCells.size());
      // No domain at all is the zone grid's fault, whatever the number of processes.
      if (total == 0) {
        Fatal(log, kEmptyZoneGridCode, "all cells in the zone grid ", (*setup.gridTable)[1].fileName, " are NODATA!");
      }
      std::vector<std::int64_t> counts = DealCellCounts(total, d.shares);
      // Ordinary cells alone must suffice for one per process: link cells do not use up a band's
      // count, so they cannot move the filling on to the next process.
      if (counts.empty() || regular < size) {
        Fatal(log, kTooFewCellsCode, "the model domain has ", static_cast<long long>(total), " cells (",
              static_cast<long long>(regular), " outside river links), fewer than the ", size,
              " MPI processes; run with fewer processes");
      }
      std::size_t nextLink = 0;
      // Each process takes the next link, if one is left, whatever its size, and goes on while the
      // following one would leave it more than 0 cells. With counts 10 and 10 and links of 6, 5
      // and 2 cells, process 0 takes the 6 and keeps 4, too few for the 5; process 1 takes the 5
      // and the 2 and keeps 3.
      for (int p = 0; p < size; ++p) {
        bool ownsLinks = false;
        std::int64_t linkCellsOwned = 0;
        while (nextLink < d.riverLinks.size()) {
          RiverLink& link = *d.riverLinks[nextLink++];
          // From here on the count means ordinary cells still to be given. It stays at least 1
          // because the band filling moves on when a decrement reaches exactly 0, which a start at
          // 0 or below would miss.
          counts[p] = std::max<std::int64_t>(counts[p] - link.cellCount, 1);
          link.linkOwner = p;
          for (RiverLinkCell& cell : link.cells) cell.linkOwner = p;
          ownsLinks = true;
          linkCellsOwned += link.cellCount;
          if (nextLink >= d.riverLinks.size() || counts[p] - d.riverLinks[nextLink]->cellCount <= 0) break;
        }
        log << "MPI num cells: " << static_cast<long long>(counts[p]) << " for instance: " << p << "[end-entry]";
        if (ownsLinks) {
          for (const auto& link : d.riverLinks) {
            if (link->linkOwner == p && link->cellCount > 0) {
              log << " + link cells: " << link->cellCount << " for river link " << link->linkNumber << "[end-entry]";
            }
          }
          log << "        total: " << static_cast<long long>(counts[p] + linkCellsOwned) << " for instance " << p
              << "[end-entry]";
        }
      }
      // Regular counts may no longer sum to the regular cells once links took their share:
      // the last process to be filled (process 0) takes whatever remains.
      int b = size - 1;
      // Bands are filled row by row starting with the highest rank, so rank 0 ends up at the
      // bottom of the grid. A change of owner can fall in mid-row, so two bands may share a row.
      for (int r = 1; r <= nrows; ++r) {
        for (int c = 1; c <= ncols; ++c) {
          if (!(zone[r][c] > nodata)) continue;
          if (firstRows[b] < 0) firstRows[b] = r;
          lastRows[b] = r;
          d.regions[r][c] = b;
          // A link cell lies in the current band but costs nothing here: its link may be computed
          // by another process. Hence the two owners, `bandOwner` by position and `linkOwner` by
          // link.
          if (!isLinkCell(r, c) && b > 0 && --counts[b] == 0) b = b - 1;
        }
      }
      // Counts raised to 1 above can add up to more than the ordinary cells available, in which
      // case the low ranks, filled last, come away empty.
      for (int p = 0; p < size; ++p) {
        if (firstRows[p] < 1) {
          Fatal(log, kTooFewCellsCode, "MPI process ", p,
                " receives no cells of the model domain; run with fewer processes");
        }
      }
      // This must precede the broadcast, since the other processes sort the link cells by the
      // `bandOwner` they receive.
      for (auto& link : d.riverLinks) {
        int index = 0;
        for (RiverLinkCell& cell : link->cells) {
          cell.bandOwner = static_cast<int>(d.regions[cell.row][cell.column]);
          cell.index = index++;
        }
      }
    }
  } catch (int code) {
    // Fatal throws its code as an int, so it ends up here; 0 stands for success.
    rankZeroFailure = code;
  }
  patient::Bcast(&rankZeroFailure, 1, MPI_INT, 0, MPI_COMM_WORLD);
  if (rankZeroFailure != 0) throw rankZeroFailure;

  // Link broadcast.
  int linkCount = static_cast<int>(d.riverLinks.size());
  patient::Bcast(&linkCount, 1, MPI_INT, 0, MPI_COMM_WORLD);
  log << "After broadcasting numLinks: " << linkCount << " for instance: " << rank << "[end-entry]";
  std::vector<unsigned char> wire;
  for (int l = 0; l < linkCount; ++l) {
    int cellCount = rank == 0 ? d.riverLinks[l]->cellCount : 0;
    patient::Bcast(&cellCount, 1, MPI_INT, 0, MPI_COMM_WORLD);
    wire.assign(static_cast<std::size_t>(cellCount) * RiverLinkCell::kWireSize, 0);
    // Cells travel as fixed-size byte records, cell k starting at k * kWireSize, so one broadcast
    // carries a whole link.
    if (rank == 0) {
      for (int k = 0; k < cellCount; ++k) {
        const auto bytes = d.riverLinks[l]->cells[k].ToWire();
        std::copy(bytes.begin(), bytes.end(), wire.begin() + static_cast<std::ptrdiff_t>(k) * RiverLinkCell::kWireSize);
      }
    }
    patient::Bcast(wire.data(), static_cast<int>(wire.size()), MPI_CHAR, 0, MPI_COMM_WORLD);
    if (rank != 0) {
      auto link = std::make_unique<RiverLink>();
      for (int k = 0; k < cellCount; ++k) {
        const RiverLinkCell cell =
            RiverLinkCell::FromWire(wire.data() + static_cast<std::size_t>(k) * RiverLinkCell::kWireSize);
        link->cells.push_back(cell);
      }
      // The cells were pushed directly rather than through AddCell, so the count is set by hand.
      link->cellCount = cellCount;
      if (cellCount > 0) {
        link->linkNumber = link->cells.front().linkNumber;
        link->linkOwner = link->cells.front().linkOwner;
      }
      d.riverLinks.push_back(std::move(link));
    }
  }
  MPI_Barrier(MPI_COMM_WORLD);

  // Two views of the link cells: those lying in this band, grouped by the process that owns their
  // link, and those of this process's links, grouped by the band they lie in. The two sides of
  // such a pair list the same cells in the same order, as both walk the same sorted links.
  d.linkCellsByBandOwner.assign(static_cast<std::size_t>(size), {});
  d.linkCellsByLinkOwner.clear();
  for (const auto& link : d.riverLinks) {
    for (const RiverLinkCell& cell : link->cells) {
      if (cell.bandOwner == rank) {
        // This list grows only up to the highest link owner met, so it can be shorter than the
        // number of processes, or empty; check its size before indexing by rank.
        if (static_cast<int>(d.linkCellsByLinkOwner.size()) <= link->linkOwner) {
          d.linkCellsByLinkOwner.resize(static_cast<std::size_t>(link->linkOwner) + 1);
        }
        d.linkCellsByLinkOwner[link->linkOwner].push_back(cell);
      }
      if (cell.linkOwner == rank) d.linkCellsByBandOwner[cell.bandOwner].push_back(cell);
    }
  }
  MPI_Barrier(MPI_COMM_WORLD);

  // Bands.
  patient::Bcast(firstRows.data(), size, MPI_INT, 0, MPI_COMM_WORLD);
  patient::Bcast(lastRows.data(), size, MPI_INT, 0, MPI_COMM_WORLD);
  d.firstRow = firstRows[rank];
  d.lastRow = lastRows[rank];
  // One more row on each side, cut off at the grid's edge: with 100 rows, band 21 to 40 gets rows
  // 20 to 41, and band 1 to 20 gets rows 1 to 21.
  d.haloFirstRow = d.firstRow >= 2 ? d.firstRow - 1 : d.firstRow;
  d.haloLastRow = d.lastRow < nrows ? d.lastRow + 1 : d.lastRow;
  const int lo = d.haloFirstRow;
  const int hi = d.haloLastRow;

  if (rank != 0) RegisterDecompositionGrids(setup, d, lo, hi, ownGridCount);
  if (rank == 0) {
    // The row bounds repeat the halo formula above, so rank 0 sends exactly the rows the receiver
    // waits for; the row number serves as message tag. Change both places together.
    for (int p = 1; p < size; ++p) {
      const int plo = firstRows[p] >= 2 ? firstRows[p] - 1 : firstRows[p];
      const int phi = lastRows[p] < nrows ? lastRows[p] + 1 : lastRows[p];
      for (int r = plo; r <= phi; ++r) patient::Send(d.regions[r] + 1, ncols, MPI_DOUBLE, p, r, MPI_COMM_WORLD);
    }
  } else {
    for (int r = lo; r <= hi; ++r) {
      patient::Recv(d.regions[r] + 1, ncols, MPI_DOUBLE, 0, r, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    }
  }

  // "MPIHelper" and "MPIHalo".
  const int scanFirst = rank == 0 ? 1 : d.firstRow;
  // Rank 0 describes the strips of all processes and therefore scans every row; the others know
  // only their own rows and the halo.
  const int scanLast = rank == 0 ? nrows : d.lastRow;
  int overfullRow = 0;
  for (int r = scanFirst; r <= scanLast && overfullRow == 0; ++r) {
    // One process never walks the strips, so a row it cannot describe does no harm there.
    if (!BuildHelperRow(d.regions[r], d.helper[r], ncols, nodata, rank) && size > 1) overfullRow = r;
  }
  // Every process stops together; rank 0 names the first such row it knows of.
  int anyOverfull = overfullRow;
  // The maximum is nonzero as soon as one process has an overfull row, so all of them reach the
  // same decision and none is left waiting in a later exchange.
  MPI_Allreduce(&overfullRow, &anyOverfull, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  if (anyOverfull != 0) {
    Fatal(log, 120, "MPI-Regions: to much strips to be stored in a grid row in row ",
          overfullRow != 0 ? overfullRow : anyOverfull);
  }
  // Marks each cell of another process that touches an own cell, diagonals included, with its
  // owner's rank. Scanning own rows only keeps the reach of one row within the allocated halo.
  for (int r = scanFirst; r <= scanLast; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      if (d.regions[r][c] != rank) continue;
      for (int dr = -1; dr <= 1; ++dr) {
        for (int dc = -1; dc <= 1; ++dc) {
          const int rr = r + dr;
          const int cc = c + dc;
          if ((dr == 0 && dc == 0) || rr < 1 || rr > nrows || cc < 1 || cc > ncols) continue;
          const double v = d.regions[rr][cc];
          if (v != rank && v != nodata) d.halo[rr][cc] = v;
        }
      }
    }
  }

  // Cell counts per process.
  if (rank == 0) {
    for (int r = 1; r <= nrows; ++r) {
      for (int c = 1; c <= ncols; ++c) {
        // Counts by band, so a river link cell counts for the process whose band it lies in, not
        // for the owner of its link.
        if (d.regions[r][c] > nodata) ++d.cellCountsPerProcess[static_cast<std::size_t>(d.regions[r][c])];
      }
    }
  }
  // The 64-bit counts are broadcast as MPI_LONG, which matches only where long has 64 bits.
  static_assert(sizeof(long) == sizeof(std::int64_t));
  patient::Bcast(d.cellCountsPerProcess.data(), size, MPI_LONG, 0, MPI_COMM_WORLD);

  // Receive list: the halo cells of this process, row by row, one strip per run of a peer.
  d.haloReceiveList.clear();
  d.haloSendList.clear();
  std::vector<int> stripsFromPeer(static_cast<std::size_t>(size), 0);
  for (int r = lo; r <= hi; ++r) {
    double prevRegion = -1, prevHalo = -1;
    for (int c = 1; c <= ncols; ++c) {
      const double h = d.halo[r][c];
      // Nodata must be negative for this test to skip cells without a foreign neighbour; a value
      // of 0 would read as process 0.
      if (!(h >= 0)) {
        prevRegion = prevHalo = -1;
        continue;
      }
      const double region = d.regions[r][c];
      const int peer = static_cast<int>(h);
      if (region == prevRegion && h == prevHalo && !d.haloReceiveList.empty()) {
        ++d.haloReceiveList.back().count;
      } else if (!d.haloReceiveList.empty() && d.haloReceiveList.back().row == r &&
                 d.haloReceiveList.back().peerRank == peer) {
        // A later run of the same peer in the same row widens the last strip instead of opening a
        // new one, and the strip then covers the gap too. Halo cells of peer 2 in columns 3, 4 and
        // 7 become one strip from column 3 with count 5, so not every cell of a strip need be a
        // halo cell.
        d.haloReceiveList.back().count = c - d.haloReceiveList.back().firstColumn + 1;
      } else {
        d.haloReceiveList.push_back({r, c, 1, peer});
        ++stripsFromPeer[peer];
      }
      prevRegion = region;
      prevHalo = h;
    }
  }

  // Send list: every peer learns which strips this process needs from it.
  std::vector<MPI_Request> requests;
  std::vector<std::array<int, 2>> announcedOut(static_cast<std::size_t>(size)),
      announcedIn(static_cast<std::size_t>(size));
  // First round: each pair of processes swaps the number of strips, zero included, so that the
  // second round can post the exact number of receives. The buffers have their final size
  // beforehand, since MPI uses their addresses until the wait completes.
  for (int p = 0; p < size; ++p) {
    if (p == rank) continue;
    announcedOut[p] = {p, stripsFromPeer[p]};
    requests.emplace_back();
    MPI_Isend(announcedOut[p].data(), 2, MPI_INT, p, 0, MPI_COMM_WORLD, &requests.back());
    requests.emplace_back();
    MPI_Irecv(announcedIn[p].data(), 2, MPI_INT, p, 0, MPI_COMM_WORLD, &requests.back());
  }
  MPI_Waitall(static_cast<int>(requests.size()), requests.data(), MPI_STATUSES_IGNORE);
  requests.clear();
  std::vector<std::array<int, 4>> outgoing(d.haloReceiveList.size());
  for (std::size_t k = 0; k < d.haloReceiveList.size(); ++k) {
    const HaloStrip& s = d.haloReceiveList[k];
    // The sender's rank goes in the last field, so the receiver can store the record unchanged as
    // a strip whose peer is the process asking for it.
    outgoing[k] = {s.row, s.firstColumn, s.count, rank};
    requests.emplace_back();
    MPI_Isend(outgoing[k].data(), 4, MPI_INT, s.peerRank, 0, MPI_COMM_WORLD, &requests.back());
  }
  std::size_t incomingCount = 0;
  for (int p = 0; p < size; ++p) {
    if (p != rank) incomingCount += static_cast<std::size_t>(announcedIn[p][1]);
  }
  std::vector<std::array<int, 4>> incoming(incomingCount);
  std::size_t k = 0;
  for (int p = 0; p < size; ++p) {
    if (p == rank) continue;
    for (int s = 0; s < announcedIn[p][1]; ++s, ++k) {
      requests.emplace_back();
      // Messages of one sender with one tag are matched in the order sent, so the strips for a
      // peer stand in the send list in the same order as in that peer's receive list.
      MPI_Irecv(incoming[k].data(), 4, MPI_INT, p, 0, MPI_COMM_WORLD, &requests.back());
    }
  }
  MPI_Waitall(static_cast<int>(requests.size()), requests.data(), MPI_STATUSES_IGNORE);
  for (const auto& s : incoming) d.haloSendList.push_back({s[0], s[1], s[2], s[3]});

  // The setup gets the band without its halo rows. The two grids are shared with `d`, not copied,
  // so they are valid only until Release; outside rank 0 they hold just the band and its halo
  // rows.
  setup.firstRow = d.firstRow;
  setup.lastRow = d.lastRow;
  setup.mpiRegions = d.regions;
  setup.mpiHelper = d.helper;
}

}  // namespace kalmo
