#include <gtest/gtest.h>
#include <mpi.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "framework/domain_decomposition.h"
#include "framework/modelobject.h"
#include "support/test_files.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

constexpr double kNodata = -9999;

// An irregular domain: holes inside, an empty first row, ragged edges.
bool InDomain(int r, int c) {
  if (r == 1) return false;
  if ((r == 3 && c == 4) || (r == 5 && (c == 2 || c == 6))) return false;
  if (c == 1 && r > 4) return false;
  return c <= 5 + (r % 3);
}

double Value(int r, int c) { return r * 100.0 + c; }

class Decomposition : public testing::Test {
 protected:
  static constexpr int kCols = 8;
  static constexpr int kRows = 9;

  void SetUp() override {
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    log = std::make_unique<DiagnosticsLog>(dir.File("d.xml"), 4);
    log->SetConsole(&console);
    setup = std::make_unique<modelobject>(log.get(), dir.File("run.ctl"), 0, false, false, false, nullptr, nullptr,
                                          nullptr, nullptr, nullptr, 0, nullptr);
    setup->gridTable = &table;
    setup->ncols = kCols;
    setup->nrows = kRows;
    setup->nodata = kNodata;
    if (rank == 0) {
      zone = setup->matrix(1, kRows, 1, kCols, kRows);
      elevation = setup->matrix(1, kRows, 1, kCols, kRows);
      for (int r = 1; r <= kRows; ++r) {
        for (int c = 1; c <= kCols; ++c) {
          zone[r][c] = InDomain(r, c) ? 1 : kNodata;
          elevation[r][c] = 1000 - 10 * r - c;
        }
      }
      setup->RegisterGrid(1, "zone", zone, nullptr, 1, "zonegrid", 0, 1, kRows);
      setup->RegisterGrid(2, "dem", elevation, nullptr, 1, "elevation", 0, 1, kRows);
    }
  }

  void TearDown() override {
    decomposition.Release(*setup);
    if (zone) setup->FreeMatrix(zone, 1, kRows, 1, kCols, kRows);
    if (elevation) setup->FreeMatrix(elevation, 1, kRows, 1, kCols, kRows);
  }

  void Decompose(const std::string& controlText = "[model_time]\n1\n") {
    if (rank == 0) test::WriteFile(dir.File("run.ctl"), controlText);
    MPI_Barrier(MPI_COMM_WORLD);
    DecompositionOptions options;
    options.speedFileName = dir.File("speed_" + std::to_string(rank) + ".dat");
    // Equal speeds unless a test wrote its own: the timed benchmark would only slow the suite.
    if (!std::filesystem::exists(options.speedFileName)) test::WriteFile(options.speedFileName, "1\n");
    int ownGrids = 0;
    DecomposeDomain(*setup, decomposition, ownGrids, options);
    setup->haloSendList = &decomposition.haloSendList;
    setup->haloReceiveList = &decomposition.haloReceiveList;
    EXPECT_EQ(ownGrids, 3);
  }

  int rank = 0, size = 1;
  test::ScratchDir dir{"decomposition"};
  std::ostringstream console;
  std::unique_ptr<DiagnosticsLog> log;
  GridTable table;
  std::unique_ptr<modelobject> setup;
  GridMatrix zone = nullptr, elevation = nullptr;
  DomainDecomposition decomposition;
};

TEST(DealCellCounts, SharesSumToTheCellsAndEveryProcessGetsOne) {
  const struct {
    std::int64_t total;
    std::vector<double> shares;
    std::vector<std::int64_t> expected;
  } cases[] = {
      {5, {0.5, 0.5}, {2, 3}},
      {13, std::vector<double>(8, 0.125), {2, 2, 2, 2, 2, 1, 1, 1}},
      {10, {0.25, 0.75}, {2, 8}},
      {3, {1.0 / 3, 1.0 / 3, 1.0 / 3}, {1, 1, 1}},
      {2, {1.0 / 3, 1.0 / 3, 1.0 / 3}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(DealCellCounts(c.total, c.shares), c.expected) << c.total;
}

TEST_F(Decomposition, ScatterHaloGatherGiveTheSameGridForEveryProcessCount) {
  Decompose();
  const int lo = decomposition.haloFirstRow, hi = decomposition.haloLastRow;
  // Every domain cell belongs to exactly one process, and the counts agree.
  std::int64_t domainCells = 0;
  for (int r = 1; r <= kRows; ++r)
    for (int c = 1; c <= kCols; ++c) domainCells += InDomain(r, c);
  std::int64_t counted = 0;
  for (int p = 0; p < size; ++p) {
    EXPECT_GT(decomposition.cellCountsPerProcess[p], 0);
    counted += decomposition.cellCountsPerProcess[p];
  }
  EXPECT_EQ(counted, domainCells);
  EXPECT_GE(decomposition.firstRow, 2);
  EXPECT_LE(decomposition.firstRow, decomposition.lastRow);
  if (size == 1) {
    EXPECT_TRUE(decomposition.haloSendList.empty());
    EXPECT_TRUE(decomposition.haloReceiveList.empty());
  }

  const int gridRows0 = rank == 0 ? 1 : lo, gridRows1 = rank == 0 ? kRows : hi;
  GridMatrix g = setup->matrix(gridRows0, gridRows1, 1, kCols, kRows);
  const int index = setup->RegisterGridAtFreeIndex("values.asc", g, nullptr, 1, "values", 0, gridRows0, gridRows1);
  if (rank == 0) {
    for (int r = 1; r <= kRows; ++r)
      for (int c = 1; c <= kCols; ++c) g[r][c] = InDomain(r, c) ? Value(r, c) : kNodata;
  }
  setup->MPIScatterGrid(index);
  GridMatrix regions = decomposition.regions;
  for (int r = decomposition.firstRow; r <= decomposition.lastRow; ++r) {
    for (int c = 1; c <= kCols; ++c) {
      if (regions[r][c] == rank) {
        EXPECT_EQ(g[r][c], Value(r, c)) << r << "," << c;
      }
    }
  }
  // Halo cells: after the exchange each holds its owner's value.
  if (rank != 0) {
    for (int r = lo; r <= hi; ++r)
      for (int c = 1; c <= kCols; ++c)
        if (regions[r][c] != rank) g[r][c] = -1;
  }
  setup->MPIExchangeGridHalo(index);
  for (int r = lo; r <= hi; ++r) {
    for (int c = 1; c <= kCols; ++c) {
      if (decomposition.halo[r][c] >= 0) {
        EXPECT_EQ(g[r][c], Value(r, c)) << "halo " << r << "," << c;
      }
    }
  }
  // Every process changes its own cells; rank 0 gathers the whole grid.
  for (int r = decomposition.firstRow; r <= decomposition.lastRow; ++r)
    for (int c = 1; c <= kCols; ++c)
      if (regions[r][c] == rank) g[r][c] = 2 * Value(r, c);
  GridMatrix copy = setup->MPIGatherGridCopy(index);
  setup->MPIGatherGrid(index);
  if (rank == 0) {
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) {
        const double expected = InDomain(r, c) ? 2 * Value(r, c) : kNodata;
        EXPECT_EQ(g[r][c], expected) << r << "," << c;
        if (copy) {
          EXPECT_EQ(copy[r][c], expected) << "copy " << r << "," << c;
        }
      }
    }
    EXPECT_EQ(copy == nullptr, size == 1);
  }
  if (copy) setup->FreeMatrix(copy, 1, kRows, 1, kCols, kRows);
  setup->ReleaseGrid(index);
  setup->FreeMatrix(g, gridRows0, gridRows1, 1, kCols, kRows);
}

// The exchange writes the strips of the receive list and nothing else: every other cell of
// the band keeps a marker of its process, so a strip stretched by a cell or a row shows at
// once. A strip runs over the holes between halo cells of one peer and row: those cells take
// the peer's marker.
TEST_F(Decomposition, HaloExchangeTouchesOnlyTheHaloCells) {
  Decompose();
  const int lo = rank == 0 ? 1 : decomposition.haloFirstRow, hi = rank == 0 ? kRows : decomposition.haloLastRow;
  GridMatrix g = setup->matrix(lo, hi, 1, kCols, kRows);
  GridMatrix regions = decomposition.regions;
  const double marker = -1.0 - rank;
  auto own = [&](int r, int c) {
    return r >= decomposition.firstRow && r <= decomposition.lastRow && regions[r][c] == rank;
  };
  for (int r = lo; r <= hi; ++r)
    for (int c = 1; c <= kCols; ++c) g[r][c] = own(r, c) ? Value(r, c) : marker;
  setup->MPIExchangeGridHalo(0, g);
  // Halo cells by their definition: another process's cells touching an own cell.
  std::map<std::pair<int, int>, int> haloOwner;
  for (int r = decomposition.firstRow; r <= decomposition.lastRow; ++r) {
    for (int c = 1; c <= kCols; ++c) {
      if (!own(r, c)) continue;
      for (int dr = -1; dr <= 1; ++dr) {
        for (int dc = -1; dc <= 1; ++dc) {
          const int rr = r + dr, cc = c + dc;
          if (rr < 1 || rr > kRows || cc < 1 || cc > kCols || regions[rr][cc] == kNodata || own(rr, cc)) continue;
          haloOwner[{rr, cc}] = static_cast<int>(regions[rr][cc]);
        }
      }
    }
  }
  // Each strip begins and ends on a halo cell of its peer and holds no own cell; together
  // the strips cover every halo cell.
  std::map<std::pair<int, int>, int> stripPeer;
  auto ownerOf = [&](int r, int c) {
    const auto found = haloOwner.find(std::make_pair(r, c));
    return found == haloOwner.end() ? -1 : found->second;
  };
  for (const HaloStrip& strip : decomposition.haloReceiveList) {
    const int last = strip.firstColumn + strip.count - 1;
    EXPECT_EQ(ownerOf(strip.row, strip.firstColumn), strip.peerRank)
        << "strip start " << strip.row << "," << strip.firstColumn;
    EXPECT_EQ(ownerOf(strip.row, last), strip.peerRank) << "strip end " << strip.row << "," << last;
    for (int c = strip.firstColumn; c <= last; ++c) {
      EXPECT_FALSE(own(strip.row, c)) << strip.row << "," << c;
      stripPeer[{strip.row, c}] = strip.peerRank;
    }
  }
  for (const auto& [cell, owner] : haloOwner) {
    const auto covered = stripPeer.find(cell);
    EXPECT_EQ(covered == stripPeer.end() ? -1 : covered->second, owner) << cell.first << "," << cell.second;
  }
  int haloCells = 0;
  for (int r = lo; r <= hi; ++r) {
    for (int c = 1; c <= kCols; ++c) {
      double expected = own(r, c) ? Value(r, c) : marker;
      const auto peer = stripPeer.find({r, c});
      if (peer != stripPeer.end()) {
        ++haloCells;
        expected = regions[r][c] == peer->second ? Value(r, c) : -1.0 - peer->second;
      }
      EXPECT_EQ(g[r][c], expected) << "rank " << rank << " " << r << "," << c;
    }
  }
  if (size > 1) {
    EXPECT_GT(haloCells, 0);
  }
  setup->FreeMatrix(g, lo, hi, 1, kCols, kRows);
}

TEST_F(Decomposition, SendAndReceiveListsAreSymmetric) {
  Decompose();
  // Gather every process's lists on rank 0 as flat ints.
  auto gatherList = [&](const HaloStripList& list) {
    std::vector<int> flat;
    for (const HaloStrip& s : list) flat.insert(flat.end(), {s.row, s.firstColumn, s.count, s.peerRank});
    int n = static_cast<int>(flat.size());
    std::vector<int> counts(size), displs(size);
    MPI_Gather(&n, 1, MPI_INT, counts.data(), 1, MPI_INT, 0, MPI_COMM_WORLD);
    int total = 0;
    for (int p = 0; p < size; ++p) {
      displs[p] = total;
      total += counts[p];
    }
    std::vector<int> all(std::max(total, 1));
    MPI_Gatherv(flat.data(), n, MPI_INT, all.data(), counts.data(), displs.data(), MPI_INT, 0, MPI_COMM_WORLD);
    std::vector<std::vector<std::array<int, 4>>> byProcess(size);
    for (int p = 0; p < size && rank == 0; ++p)
      for (int k = 0; k < counts[p]; k += 4)
        byProcess[p].push_back(
            {all[displs[p] + k], all[displs[p] + k + 1], all[displs[p] + k + 2], all[displs[p] + k + 3]});
    return byProcess;
  };
  const auto sends = gatherList(decomposition.haloSendList);
  const auto receives = gatherList(decomposition.haloReceiveList);
  if (rank != 0) return;
  for (int q = 0; q < size; ++q) {
    for (int p = 0; p < size; ++p) {
      if (p == q) continue;
      // What q receives from p, in order, is exactly what p sends to q, in order.
      std::vector<std::array<int, 3>> wanted, offered;
      for (const auto& s : receives[q])
        if (s[3] == p) wanted.push_back({s[0], s[1], s[2]});
      for (const auto& s : sends[p])
        if (s[3] == q) offered.push_back({s[0], s[1], s[2]});
      EXPECT_EQ(wanted, offered) << "from " << p << " to " << q;
      if (size > 1 && std::abs(p - q) == 1) {
        EXPECT_FALSE(wanted.empty()) << p << "->" << q;
      }
    }
  }
}

TEST_F(Decomposition, SpeedFileGivesTheWorkedSplit) {
  // Process 0 runs twice as long as the others: it gets half their share.
  test::WriteFile(dir.File("speed_" + std::to_string(rank) + ".dat"), rank == 0 ? "2.0 slow\n" : "1 fast\n");
  Decompose();
  const double weightSum = 0.5 + (size - 1);
  EXPECT_DOUBLE_EQ(decomposition.shares[0], 0.5 / weightSum);
  if (size == 2) {
    // 40 domain cells: process 0 gets floor(40/3 + 0.4999) = 13, process 1 the rest.
    EXPECT_EQ(decomposition.cellCountsPerProcess[0], 13);
    EXPECT_EQ(decomposition.cellCountsPerProcess[1], 27);
  }
}

TEST_F(Decomposition, ATinySpeedValueGivesTheLargestShareInsteadOfNaN) {
  // 1/1e-310 overflows to infinity; process 0, by far the fastest, must get every cell but the
  // one each other process keeps, not a share of NaN.
  test::WriteFile(dir.File("speed_" + std::to_string(rank) + ".dat"), rank == 0 ? "1e-310\n" : "1\n");
  Decompose();
  double shareSum = 0;
  for (double s : decomposition.shares) {
    EXPECT_TRUE(std::isfinite(s)) << s;
    shareSum += s;
  }
  EXPECT_NEAR(shareSum, 1.0, 1e-12);
  EXPECT_EQ(decomposition.cellCountsPerProcess[0], 40 - (size - 1));
  for (int p = 1; p < size; ++p) EXPECT_EQ(decomposition.cellCountsPerProcess[p], 1) << p;
}

TEST_F(Decomposition, WithoutSpeedFileOnlySeveralProcessesTimeABriefProbe) {
  if (rank == 0) test::WriteFile(dir.File("run.ctl"), "[model_time]\n1\n");
  MPI_Barrier(MPI_COMM_WORLD);
  DecompositionOptions options;
  options.speedFileName = dir.File("no_speed_file.dat");
  int ownGrids = 0;
  DecomposeDomain(*setup, decomposition, ownGrids, options);
  // One process: no probe at all. Several: each process logs the seconds of its probe,
  // "MPI wtime: <s>for instance: <rank>", and rank 0 what it received; the probe takes
  // milliseconds where the former one took about a second.
  if (rank == 0) {
    const std::string text = console.str();
    int probes = 0;
    for (auto at = text.find("MPI wtime: "); at != std::string::npos; at = text.find("MPI wtime: ", at + 1)) {
      if (at >= 9 && text.compare(at - 9, 9, "received ") == 0) continue;
      ++probes;
      EXPECT_LT(std::stod(text.substr(at + 11)), 0.2) << text;
    }
    EXPECT_EQ(probes, size > 1 ? 1 : 0) << text;
  }
  double shareSum = 0;
  for (double s : decomposition.shares) shareSum += s;
  EXPECT_NEAR(shareSum, 1.0, 1e-12);
}

TEST_F(Decomposition, RiverLinksAreNeverCut) {
  GridMatrix links = nullptr;
  if (rank == 0) {
    links = setup->matrix(1, kRows, 1, kCols, kRows);
    for (int r = 1; r <= kRows; ++r)
      for (int c = 1; c <= kCols; ++c) links[r][c] = (c == 3 && r >= 2) ? 7 : (r == 6 && c >= 4 && c <= 5 ? 9 : 0);
    setup->RegisterGridAtFreeIndex("links.asc", links, nullptr, 1, "river_links", 0, 1, kRows);
  }
  Decompose("[unsatzon_model]\n1\n60\n0\n2 re-infiltration\n");
  ASSERT_EQ(decomposition.riverLinks.size(), 2u);
  EXPECT_EQ(decomposition.riverLinks[0]->linkNumber, 7);  // the larger link first
  EXPECT_EQ(decomposition.riverLinks[0]->cellCount, 8);
  for (const auto& link : decomposition.riverLinks) {
    std::set<int> owners;
    int index = 0;
    double lastElevation = 1e9;
    for (const RiverLinkCell& cell : link->cells) {
      owners.insert(cell.linkOwner);
      EXPECT_EQ(cell.index, index++);
      EXPECT_LE(cell.elevation, lastElevation);  // downstream order
      lastElevation = cell.elevation;
      EXPECT_EQ(cell.linkNumber, link->linkNumber);
    }
    EXPECT_EQ(owners.size(), 1u);
    EXPECT_EQ(*owners.begin(), link->linkOwner);
  }
  // The lists: cells of other processes' links in this band, and this process's link cells by band.
  std::size_t inBand = 0, owned = 0;
  for (const auto& list : decomposition.linkCellsByLinkOwner)
    for (const auto& cell : list) inBand += cell.bandOwner == rank;
  for (const auto& link : decomposition.riverLinks)
    for (const auto& cell : link->cells) owned += cell.linkOwner == rank;
  std::size_t listed = 0;
  for (const auto& list : decomposition.linkCellsByBandOwner) listed += list.size();
  EXPECT_EQ(listed, owned);
  std::size_t bandCells = 0;
  for (const auto& link : decomposition.riverLinks)
    for (const auto& cell : link->cells) bandCells += cell.bandOwner == rank;
  EXPECT_EQ(inBand, bandCells);
  if (links) setup->FreeMatrix(links, 1, kRows, 1, kCols, kRows);
}

TEST(RiverLinkCellWire, ThirtyTwoLittleEndianBytes) {
  RiverLinkCell cell{3, 4, 77, 1, 2, 1234.5, 6};
  const auto bytes = cell.ToWire();
  EXPECT_EQ(bytes[0], 3);
  EXPECT_EQ(bytes[4], 4);
  EXPECT_EQ(bytes[8], 77);
  EXPECT_EQ(bytes[20], 6);
  const RiverLinkCell back = RiverLinkCell::FromWire(bytes.data());
  EXPECT_EQ(back.row, 3);
  EXPECT_EQ(back.bandOwner, 1);
  EXPECT_EQ(back.linkOwner, 2);
  EXPECT_EQ(back.elevation, 1234.5);
  EXPECT_EQ(back.index, 6);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

TEST(ZoneRecordExchange, ReduceKeepsRankZeroCodesAndOptionallyItsWeights) {
  int rank = 0, size = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  modelobject m;
  m.mpiRank = rank;
  m.mpiSize = size;
  for (bool sumWeights : {false, true}) {
    ZoneRecord records[3];
    for (int i = 0; i < 3; ++i) records[i] = {1.0, 0.5 * (i + 1), 10.0 * i + rank, 0.1 * rank, 2.0};
    m.MPIReduceZoneRecords(records, 2, sumWeights);
    if (rank == 0) {
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(records[i].n, size);
        EXPECT_EQ(records[i].sx, 0.5 * (i + 1) * size);
        EXPECT_EQ(records[i].zonenwert, 10.0 * i);
        EXPECT_EQ(records[i].rel, 0.0);
        EXPECT_EQ(records[i].RelCellSum, sumWeights ? 2.0 * size : 2.0);
      }
    }
    m.MPIBroadcastZoneRecords(records, 2);
    EXPECT_EQ(records[1].n, size);
    EXPECT_EQ(records[1].zonenwert, rank == 0 ? 10.0 : 10.0 + rank);  // codes stay local
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

// Decomposes a zone grid given as text rows ('#' domain, '.' outside) and returns the code
// every process threw (0 when none).
int DecomposeRows(const std::vector<std::string>& rows, const std::string& name) {
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  test::ScratchDir dir(name);
  std::ostringstream console;
  DiagnosticsLog log(dir.File("d.xml"), 4);
  log.SetConsole(&console);
  GridTable table;
  modelobject setup(&log, dir.File("run.ctl"), 0, false, false, false, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                    nullptr);
  setup.gridTable = &table;
  setup.nrows = static_cast<int>(rows.size());
  setup.ncols = static_cast<int>(rows[0].size());
  setup.nodata = kNodata;
  GridMatrix zone = nullptr;
  if (rank == 0) {
    test::WriteFile(dir.File("run.ctl"), "[model_time]\n1\n");
    zone = setup.matrix(1, setup.nrows, 1, setup.ncols, setup.nrows);
    for (int r = 1; r <= setup.nrows; ++r)
      for (int c = 1; c <= setup.ncols; ++c) zone[r][c] = rows[r - 1][c - 1] == '#' ? 1 : kNodata;
    setup.RegisterGrid(1, "zone", zone, nullptr, 1, "zonegrid", 0, 1, setup.nrows);
  }
  test::WriteFile(dir.File("speed_" + std::to_string(rank)), "1\n");
  DecompositionOptions options;
  options.speedFileName = dir.File("speed_" + std::to_string(rank));
  DomainDecomposition d;
  int grids = 0, code = 0;
  try {
    DecomposeDomain(setup, d, grids, options);
  } catch (int thrown) {
    code = thrown;
  }
  d.Release(setup);
  if (zone) setup.FreeMatrix(zone, 1, setup.nrows, 1, setup.ncols, setup.nrows);
  return code;
}

TEST(DecompositionFailures, ReachEveryProcessInsteadOfLeavingThemWaiting) {
  int size = 1;
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  // No domain cell at all is the zone grid's fault, for one process as for several.
  EXPECT_EQ(DecomposeRows({"...", "..."}, "no_cell"), kEmptyZoneGridCode);
  // One domain cell: enough for one process, too few for more.
  EXPECT_EQ(DecomposeRows({"...", ".#.", "..."}, "one_cell"), size > 1 ? kTooFewCellsCode : 0);
  // Three columns, the first row split by a hole into runs of the last process: only two fit.
  EXPECT_EQ(DecomposeRows({"#.#", "###", "###", "###", "###", "###"}, "narrow"), size > 1 ? 120 : 0);
  // A narrow grid without holes is fine for any process count: rank 0's own strip may fall
  // off the end of a row.
  EXPECT_EQ(DecomposeRows({"##", "##", "##", "##", "##"}, "narrow_ok"), 0);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo
