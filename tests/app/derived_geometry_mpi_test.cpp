// The derived grids of the set-up (cell sizes, coordinates, maximum elevation, slope and
// aspect, region weights) and an exchange export, made on a domain dealt out to all
// processes, must equal what one process makes on the whole grid: in the files and in every
// cell a process holds.
#include <gtest/gtest.h>
#include <mpi.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/derived_geometry.h"
#include "app/external_coupling.h"
#include "app/region_weights.h"
#include "framework/domain_decomposition.h"
#include "framework/modelobject.h"
#include "support/test_files.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

// Runs the same grid derivations twice in each process, once as a lone process on the whole grid
// and once shared out over MPI_COMM_WORLD, and compares the two with exact equality. Plain
// functions of row and column define the domain and the inputs, so a process can work out expected
// values without communication. The fixture keeps one model object and one grid table per run; the
// shared run gets its grids through decomposition, scatter and halo exchange. Those steps, the
// derivations and the export are entered by all processes in the same order, because a process
// that skipped a collective call would leave the others waiting. Rank 0 alone compares files.
constexpr double kNodata = -9999;
constexpr int kCols = 8;
constexpr int kRows = 9;

// An irregular domain: an empty first row, holes, ragged edges.
bool InDomain(int r, int c) {
  if (r == 1) return false;
  // Together with the rules below, row 5 keeps only columns 3, 4, 5 and 7: its width is 5 + 5 % 3
  // = 7, column 1 drops out after row 4, and 2 and 6 are holes. Column 8 is never in the domain,
  // since r % 3 adds at most 2.
  if ((r == 3 && c == 4) || (r == 5 && (c == 2 || c == 6))) return false;
  if (c == 1 && r > 4) return false;
  return c <= 5 + (r % 3);
}

// The elevation model also holds values outside the domain, and a hole inside it.
double Elevation(int r, int c) {
  // Cell (5,4) lies inside the domain, so the derivations meet a domain cell that has no
  // elevation.
  if (r == 5 && c == 4) return kNodata;
  return 1000 - 10 * r - 3 * c + ((r * c) % 5) * 2;
}
double CellSizeX(int r, int c) { return 90 + r + c; }
double CellSizeY(int r, int c) { return 95 + (r * c) % 4; }
double Region(int, int c) { return c <= 3 ? 1 : (c <= 6 ? 2 : 3); }

std::vector<double> ReadBinaryGrid(const std::string& name) {
  // Room for 12 header values and 72 cells, 84 doubles in all. A missing or short file gives an
  // empty vector, which callers must test before indexing.
  std::vector<double> values(12 + kRows * kCols);
  std::FILE* f = std::fopen(name.c_str(), "rb");
  if (!f) return {};
  const std::size_t n = std::fread(values.data(), sizeof(double), values.size(), f);
  std::fclose(f);
  if (n != values.size()) return {};
  values.erase(values.begin(), values.begin() + 12);  // the header holds statistics of its own
  return values;
}

// Each rank builds the complete reference for itself, so it can check the cells it holds locally,
// without gathering anything.
class DerivedGridsUnderMpi : public testing::Test {
 protected:
  void SetUp() override {
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    log = std::make_unique<DiagnosticsLog>(dir.File("d.xml"), 4);
    log->SetConsole(&console);
    if (rank == 0) {
      test::WriteFile(dir.File("run.ctl"), "[model_time]\n1\n[region_transition_distance]\n250\n");
      std::filesystem::create_directories(dir.File("dist"));
    }
    // Every rank runs the reference and writes its files, so each needs a directory of its own.
    std::filesystem::create_directories(dir.File("ref_" + std::to_string(rank)));
    // No rank goes on to open the control file or write into the directories before rank 0 has
    // created them.
    MPI_Barrier(MPI_COMM_WORLD);
  }

  std::unique_ptr<modelobject> MakeObject(GridTable& table) {
    auto m = std::make_unique<modelobject>(log.get(), dir.File("run.ctl"), 0, false, true, false, nullptr, nullptr,
                                           nullptr, nullptr, nullptr, 0, nullptr);
    m->moduleName = "defaults";
    m->gridTable = &table;
    m->ncols = kCols;
    m->nrows = kRows;
    m->xllcorner = 3000;
    m->yllcorner = 7000;
    // The uniform size differs from what CellSizeX and CellSizeY give, so a result that used it
    // instead of the cell size grids would show up.
    m->cellsize = 100;
    m->nodata = kNodata;
    return m;
  }

  // Rows and columns count from 1. With domainOnly false the values outside the domain stay in
  // place, which the elevation grid needs to show that they are ignored. The matrix ends up in a
  // grid table and is freed at the end of the test.
  GridMatrix Whole(modelobject& m, double (*value)(int, int), bool domainOnly) {
    GridMatrix g = m.matrix(1, kRows, 1, kCols, kRows);
    for (int r = 1; r <= kRows; ++r)
      for (int c = 1; c <= kCols; ++c) g[r][c] = (!domainOnly || InDomain(r, c)) ? value(r, c) : kNodata;
    return g;
  }

  static void SetExtents(modelobject& m, int first, int last) {
    // One extra entry because rows count from 1. A first of 0 means that no domain cell has been
    // met yet, so an empty row such as row 1 keeps its initial extent.
    m.rowExtents.assign(kRows + 1, RowExtent{});
    for (int r = first; r <= last; ++r) {
      for (int c = 1; c <= kCols; ++c) {
        if (!InDomain(r, c)) continue;
        if (m.rowExtents[r].first == 0) m.rowExtents[r].first = c;
        // Each later domain cell moves the end outwards, so holes stay inside the extent: row 5
        // gets 3 to 7 although column 6 is not in the domain. An extent therefore does not replace
        // a domain test.
        m.rowExtents[r].last = c;
      }
    }
  }

  // One process's view of the whole grid, as the set-up would have it with a single process.
  void BuildReference() {
    ref = MakeObject(refTable);
    // Set on all ranks, whatever their real rank, so that the reference takes the path of a single
    // process.
    ref->mpiRank = 0;
    ref->mpiSize = 1;
    const std::string base = dir.File("ref_" + std::to_string(rank) + "/");
    ref->RegisterGrid(1, base + "zones.asc",
                      Whole(
                          *ref, [](int, int) { return 1.0; }, true),
                      nullptr, 1, "zonegrid", 0, 1, kRows);
    // Index 2 is fixed because ComputeGridMaximum is later called with that number.
    ref->RegisterGrid(2, base + "dem.asc", Whole(*ref, Elevation, false), nullptr, 1, "[elevation_model]", 0, 1, kRows);
    // The owner of each domain cell is rank 0, the only process of this run; cells outside hold
    // nodata.
    GridMatrix regions = Whole(
        *ref, [](int, int) { return 0.0; }, true);
    ref->RegisterGridAtFreeIndex(base + "mpi", regions, nullptr, 1, "MPIRegions", 0, 1, kRows);
    ref->RegisterGridAtFreeIndex(base + "mpih", ref->matrix(1, kRows, 1, kCols, kRows), nullptr, 1, "MPIHelper", 0, 1,
                                 kRows);
    ref->RegisterGridAtFreeIndex(base + "csx.asc", Whole(*ref, CellSizeX, true), nullptr, 1, "CellSizeX", 0, 1, kRows);
    ref->RegisterGridAtFreeIndex(base + "csy.asc", Whole(*ref, CellSizeY, true), nullptr, 1, "CellSizeY", 0, 1, kRows);
    ref->RegisterGridAtFreeIndex(base + "regions.asc", Whole(*ref, Region, true), nullptr, 1, "regression_regions", 0,
                                 1, kRows);
    // Row 1 has no domain cell, so the rows to work on begin at 2.
    ref->firstRow = 2;
    ref->lastRow = kRows;
    SetExtents(*ref, 1, kRows);
  }

  // Registers a grid the way the set-up reads it: rank 0 whole, the others their halo band
  // with the cells of their own and their halo.
  int Distribute(const std::string& file, const std::string& name, double (*value)(int, int), bool domainOnly,
                 int index = 0) {
    GridMatrix g = nullptr;
    int first = 1, last = kRows;
    if (rank == 0) {
      g = Whole(*setup, value, domainOnly);
    } else {
      first = decomposition.haloFirstRow;
      last = decomposition.haloLastRow;
      g = setup->matrix(first, last, 1, kCols, kRows);
      // Cells of the band that are neither owned nor halo receive nothing, so they must already
      // hold nodata.
      for (int r = first; r <= last; ++r)
        for (int c = 1; c <= kCols; ++c) g[r][c] = kNodata;
    }
    if (index == 0) {
      index = setup->RegisterGridAtFreeIndex(file, g, nullptr, 1, name, 0, first, last);
    } else {
      setup->RegisterGrid(index, file, g, nullptr, 1, name, 0, first, last);
    }
    // The scatter comes first: a halo cell is a copy of a cell owned by another rank, and the
    // owner must have its value before passing it on.
    setup->MPIScatterGrid(index);
    setup->MPIExchangeGridHalo(index);
    return index;
  }

  void BuildDistributed() {
    setup = MakeObject(table);
    const std::string base = dir.File("dist/");
    if (rank == 0) {
      setup->RegisterGrid(1, base + "zones.asc",
                          Whole(
                              *setup, [](int, int) { return 1.0; }, true),
                          nullptr, 1, "zonegrid", 0, 1, kRows);
      setup->RegisterGrid(2, base + "dem.asc", Whole(*setup, Elevation, false), nullptr, 1, "[elevation_model]", 0, 1,
                          kRows);
    } else {
      // The grid sections have recorded both entries; their grids come after the decomposition.
      setup->RegisterGrid(1, base + "zones.asc", nullptr, nullptr, 1, "zonegrid", 0, 1, kRows);
      setup->RegisterGrid(2, base + "dem.asc", nullptr, nullptr, 1, "[elevation_model]", 0, 1, kRows);
    }
    DecompositionOptions options;
    // Each rank writes and reads its own file, so no two of them write the same path.
    options.speedFileName = dir.File("speed_" + std::to_string(rank) + ".dat");
    test::WriteFile(options.speedFileName, "1\n");
    int ownGrids = 0;
    DecomposeDomain(*setup, decomposition, ownGrids, options);
    // The object only borrows these lists from the fixture's decomposition; they are set before
    // the first halo exchange.
    setup->haloSendList = &decomposition.haloSendList;
    setup->haloReceiveList = &decomposition.haloReceiveList;
    if (rank == 0) {
      // Rank 0 registered both grids whole above, so only the transfers remain. Their order, grid
      // 1 before grid 2, has to match the Distribute calls in the other branch.
      setup->MPIScatterGrid(1);
      setup->MPIExchangeGridHalo(1);
      setup->MPIScatterGrid(2);
      setup->MPIExchangeGridHalo(2);
    } else {
      Distribute(
          base + "zones.asc", "zonegrid", [](int, int) { return 1.0; }, true, 1);
      Distribute(base + "dem.asc", "[elevation_model]", Elevation, false, 2);
    }
    // MakeObject leaves firstRow and lastRow alone, so the extents can only be set once the
    // decomposition is done.
    if (rank == 0) {
      SetExtents(*setup, 1, kRows);
    } else {
      SetExtents(*setup, setup->firstRow, setup->lastRow);
    }
    Distribute(base + "csx.asc", "CellSizeX", CellSizeX, true);
    Distribute(base + "csy.asc", "CellSizeY", CellSizeY, true);
    Distribute(base + "regions.asc", "regression_regions", Region, true);
  }

  // The number of region codes on the domain, counted on rank 0 and broadcast, as the
  // region ranking gives it.
  static RegionWeights::RegionRanker Ranker(modelobject& m) {
    return [&m](int, GridMatrix regions) {
      std::set<int> codes;
      // In the shared run only rank 0 has the whole region grid to count. In the reference run
      // mpiRank is 0 everywhere, so each process counts the same full grid.
      if (m.mpiRank == 0) {
        for (int r = 1; r <= kRows; ++r)
          for (int c = 1; c <= kCols; ++c)
            if (InDomain(r, c)) codes.insert(static_cast<int>(regions[r][c]));
      }
      int count = static_cast<int>(codes.size());
      // The broadcast spans all processes in both runs, so all must call the ranker equally often.
      // It replaces the 0 of ranks that did not count.
      MPI_Bcast(&count, 1, MPI_INT, 0, MPI_COMM_WORLD);
      return count;
    };
  }

  // Cells whose values this process holds: its own and its halo (rank 0 every domain cell).
  bool Held(int r, int c) const {
    if (rank == 0) return true;
    // Testing the rows first keeps the lookups below within the halo band.
    if (r < decomposition.haloFirstRow || r > decomposition.haloLastRow) return false;
    return decomposition.regions[r][c] == rank || decomposition.halo[r][c] >= 0;
  }

  void ExpectSameCells(const std::string& name, bool wholeRows) {
    const int a = setup->FindGrid(name), b = ref->FindGrid(name);
    ASSERT_GT(a, 0) << name;
    ASSERT_GT(b, 0) << name;
    // The entry's rows are this rank's own band, but they are numbered as in the whole grid, so
    // the same r and c address the reference.
    const GridTableEntry& e = table[a];
    for (int r = static_cast<int>(e.firstRow); r <= static_cast<int>(e.lastRow); ++r) {
      for (int c = 1; c <= kCols; ++c) {
        if (!wholeRows && !(InDomain(r, c) && Held(r, c))) continue;
        // There is no tolerance: a sum taken in a different order on several processes could
        // differ in the last digit and fail here.
        EXPECT_EQ(e.grid[r][c], refTable[b].grid[r][c]) << name << " rank " << rank << " at " << r << "," << c;
      }
    }
  }

  // The file written by the distributed run against the one-process file, cell by cell.
  void ExpectSameFile(const std::string& file, bool domainOnly) {
    if (rank != 0) return;
    const std::vector<double> a = ReadBinaryGrid(dir.File("dist/" + file));
    const std::vector<double> b = ReadBinaryGrid(dir.File("ref_0/" + file));
    ASSERT_FALSE(a.empty()) << file;
    ASSERT_EQ(a.size(), b.size()) << file;
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) {
        if (domainOnly && !InDomain(r, c)) continue;
        // Cells follow row by row from row 1: row 3, column 4 is at 2 * 8 + 3 = 19.
        const std::size_t k = static_cast<std::size_t>((r - 1) * kCols + c - 1);
        EXPECT_EQ(a[k], b[k]) << file << " at " << r << "," << c;
      }
    }
  }

  int rank = 0, size = 1;
  test::ScratchDir dir{"derived_geometry_mpi"};
  std::ostringstream console;
  std::unique_ptr<DiagnosticsLog> log;
  // Members are destroyed in reverse order, so the log and the tables outlive the model objects
  // that keep raw pointers to them.
  GridTable table, refTable;
  std::unique_ptr<modelobject> setup, ref;
  DomainDecomposition decomposition;
};

TEST_F(DerivedGridsUnderMpi, EveryProcessCountGivesTheOneProcessGrids) {
  BuildReference();
  DerivedGeometry refGeometry;
  RegionWeights refWeights;
  int refOwn = 0;
  // Cell sizes come before coordinates, which add them up along the row.
  refGeometry.MakeCellSizeGrids(*ref, refOwn);
  refGeometry.MakeCoordinateGrids(*ref, refOwn);
  const double refMax = DerivedGeometry::ComputeGridMaximum(*ref, 2);
  refGeometry.MakeSlopeAndAspect(*ref, refOwn);
  refWeights.MakeRegionWeightGrids(*ref, refOwn, Ranker(*ref));
  // Codes 1 and 2 cover columns 1 to 3 and 4 to 6. Code 3 depends on column 7, which is in the
  // domain only in rows 2, 5 and 8. The numbered weight grids checked below rely on this count.
  ASSERT_EQ(refWeights.regionCount, 3);

  BuildDistributed();
  DerivedGeometry geometry;
  RegionWeights weights;
  int own = 0;
  geometry.MakeCellSizeGrids(*setup, own);
  geometry.MakeCoordinateGrids(*setup, own);
  const double maximum = DerivedGeometry::ComputeGridMaximum(*setup, 2);
  geometry.MakeSlopeAndAspect(*setup, own);
  weights.MakeRegionWeightGrids(*setup, own, Ranker(*setup));
  // The counter passed through the calls must grow by the same amount on every rank, whatever
  // share of the domain it has.
  EXPECT_EQ(own, refOwn);

  EXPECT_EQ(maximum, refMax);
  // The expected maximum is found independently of both runs. It is 982 at (2,2): 1000 - 20 - 6 +
  // 4 * 2. Cell (1,1) is higher at 989 but outside the domain, so a search that ignored the domain
  // would fail.
  double highest = kNodata;
  for (int r = 1; r <= kRows; ++r)
    for (int c = 1; c <= kCols; ++c)
      if (InDomain(r, c) && Elevation(r, c) > highest) highest = Elevation(r, c);
  EXPECT_EQ(maximum, highest);
  for (const char* name : {"RelCellArea", "CellSizeX", "CellSizeY", "regression_weights1", "regression_regions2",
                           "regression_weights2", "regression_regions3", "regression_weights3"}) {
    ExpectSameCells(name, false);
  }
  // Coordinates, slope and aspect come whole-row from rank 0.
  for (const char* name : {"CoordX", "CoordY", "slope_angle", "slope_aspect"}) ExpectSameCells(name, true);
  for (const char* file : {"zones.intern.rca", "zones.intern.cx", "zones.intern.cy", "regions.intern.w1",
                           "regions.intern.r2", "regions.intern.w2", "regions.intern.r3", "regions.intern.w3"}) {
    ExpectSameFile(file, false);
  }
  // Outside the domain a single process writes the slope it computed there; the gathered
  // grid holds nodata.
  ExpectSameFile("dem.intern.sl", true);
  ExpectSameFile("dem.intern.ex", true);
  // The variable cell sizes reach the coordinates.
  EXPECT_EQ(refTable[ref->FindGrid("CoordX")].grid[3][3], 3000 + CellSizeX(3, 1) + CellSizeX(3, 2));

  // An exchange export of two steps: every process adds its own cells, rank 0 writes.
  test::WriteFile(dir.File("coupling_" + std::to_string(rank) + ".ctl"),
                  "[ExternalCoupling]\n1\ns\n100\nI\n0\n0\n2\n" + dir.File("dist/slope_sum") + " slope_angle Sum\n" +
                      dir.File("dist/aspect_now") + " slope_aspect Current\n0\ni\nc\n");
  setup->controlFileName = dir.File("coupling_" + std::to_string(rank) + ".ctl");
  ExternalCoupling coupling;
  coupling.GetCouplingParameters(*setup);
  coupling.LinkExchangeData(*setup, nullptr, 0);
  // The grids do not change between here and the write, so the two steps add equal values and the
  // expected sum is twice the slope, while the current aspect appears once.
  coupling.AccumulateExchangeData(*setup);
  coupling.WriteExchangeData(*setup, 0, 2, 1, 2010, true, false, false, 1);
  if (rank == 0) {
    const std::vector<double> sum = ReadBinaryGrid(dir.File("dist/slope_sum"));
    const std::vector<double> now = ReadBinaryGrid(dir.File("dist/aspect_now"));
    ASSERT_FALSE(sum.empty());
    ASSERT_FALSE(now.empty());
    GridMatrix slope = refTable[ref->FindGrid("slope_angle")].grid;
    GridMatrix aspect = refTable[ref->FindGrid("slope_aspect")].grid;
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) {
        const std::size_t k = static_cast<std::size_t>((r - 1) * kCols + c - 1);
        // Doubling is exact in binary floating point, so strict equality is justified here.
        // Outside the domain the export must hold nodata, even where the reference table has a
        // computed slope.
        EXPECT_EQ(sum[k], InDomain(r, c) ? 2 * slope[r][c] : kNodata) << r << "," << c;
        EXPECT_EQ(now[k], InDomain(r, c) ? aspect[r][c] : kNodata) << r << "," << c;
      }
    }
  }
  // The coupling was linked to grids of this object, so it is released while they still exist.
  coupling.Release(*setup);

  // The tables' grids belong to the test; the decomposition frees its own.
  auto freeGrids = [](modelobject& owner, GridTable& t, bool skipDecomposition) {
    for (int i = 1; i < GridTable::kFullIndex; ++i) {
      GridTableEntry& e = t[i];
      if (!e.grid) continue;
      // These belong to the decomposition in the shared run, and freeing them here would free them
      // twice. The reference registered its own MPIRegions and MPIHelper, so there the flag is
      // false.
      if (skipDecomposition && (e.name == "MPIRegions" || e.name == "MPIHelper" || e.name == "MPIHalo")) continue;
      // The bounds come from the entry because ranks other than 0 allocated only their halo band
      // for distributed grids.
      owner.FreeMatrix(e.grid, static_cast<int>(e.firstRow), static_cast<int>(e.lastRow), 1, kCols, kRows);
      e.grid = nullptr;
    }
  };
  freeGrids(*ref, refTable, false);
  freeGrids(*setup, table, true);
  decomposition.Release(*setup);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo
