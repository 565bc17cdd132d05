// A year of daily land-use updates on a small domain dealt out to the MPI processes: the leaf
// area index at two elevations and the simulated start of vegetation are those computed by
// hand, for every process count.

#include <gtest/gtest.h>
#include <mpi.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "framework/calendar.h"
#include "framework/domain_decomposition.h"
#include "framework/modelobject.h"
#include "support/test_files.h"
#include "tables/landuse_block_fixture.h"
#include "tables/landuse_parameter_grids.h"
#include "tables/landuse_parameter_update.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

constexpr double kNodata = -9999;
constexpr int kRows = 6;
constexpr int kCols = 6;

bool InDomain(int r, int c) { return !(r == 1 && c == 1); }
double ElevationOf(int /*r*/, int c) { return c <= 3 ? 400.0 : 900.0; }
// Layer 2 has no land use in the last cell.
double Layer2Of(int r, int c) { return r == kRows && c == kCols ? kNodata : 2.0; }
// Daily mean temperature: warm enough to force from day 100 to day 199.
double DailyMean(int dayOfYear) { return dayOfYear >= 100 && dayOfYear < 200 ? 23.9 : 2.0; }

// Leaf area index of layer 1: fix points 1, 100, 200, 366 with 0, 0, 4, 4; 0.1 days per metre
// above 400 m move fix point 2 to day 150 at 900 m.
double ExpectedLayer1(int d, double elevation) {
  const double rise = elevation > 400 ? 150 : 100;
  if (d <= rise) return 0.0;
  if (d <= 200) return 4.0 * (d - rise) / (200 - rise);
  return 4.0;
}

// Method 3 with F* = 150 from day 32 at the base 5.5: the daily mean of 23.9 gives 14.2 units
// a day from day 100, so the eleventh day, 110, passes 150. Reset on day 300.
constexpr int kStartOfVegetation = 110;
double ExpectedStart(int d) { return d >= kStartOfVegetation && d < 300 ? kStartOfVegetation : -1; }
// Fix points 1, start, start + 60, 366 with 1, 1, 5, 5; the value before the start holds.
double ExpectedLayer2(int d) {
  if (d <= kStartOfVegetation || d >= 300) return 1.0;
  if (d <= kStartOfVegetation + 60) return 1.0 + 4.0 * (d - kStartOfVegetation) / 60;
  return 5.0;
}

class LanduseYear : public testing::Test {
 protected:
  void SetUp() override {
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    log = std::make_unique<DiagnosticsLog>(dir.File("d.xml"), 4);
    log->SetConsole(&console);
    owner = std::make_unique<modelobject>(log.get(), dir.File("run.ctl"), 0, false, false, false, nullptr, nullptr,
                                          nullptr, nullptr, nullptr, 0, nullptr);
    owner->gridTable = &table;
    owner->ncols = kCols;
    owner->nrows = kRows;
    owner->nodata = kNodata;
    // Rank 0 holds the zone grid (entry 1) and the elevation model (entry 2) for the whole
    // grid; the others keep the two entries for their bands.
    if (rank == 0) {
      zone = Grid(1, kRows, [](int r, int c) { return InDomain(r, c) ? 1.0 : kNodata; });
      elevation = Grid(1, kRows, ElevationOf);
      owner->RegisterGrid(1, "zone", zone, nullptr, 1, "zonegrid", 0, 1, kRows);
      owner->RegisterGrid(2, "dem", elevation, nullptr, 1, "elevation", 0, 1, kRows);
    } else {
      owner->RegisterGrid(1, "zone", nullptr, nullptr, 1, "zonegrid", 0, 1, kRows);
      owner->RegisterGrid(2, "dem", nullptr, nullptr, 1, "elevation", 0, 1, kRows);
    }
    if (rank == 0) test::WriteFile(dir.File("run.ctl"), "[model_time]\n1\n");
    MPI_Barrier(MPI_COMM_WORLD);
    DecompositionOptions options;
    options.speedFileName = dir.File("speed_" + std::to_string(rank) + ".dat");
    // Equal speeds: the timed benchmark would only slow the suite.
    test::WriteFile(options.speedFileName, "1\n");
    int ownGrids = 0;
    DecomposeDomain(*owner, decomposition, ownGrids, options);
    owner->haloSendList = &decomposition.haloSendList;
    owner->haloReceiveList = &decomposition.haloReceiveList;

    // Standard grids: rank 0 whole, the others their band with one row beyond each end.
    first = rank == 0 ? 1 : decomposition.haloFirstRow;
    last = rank == 0 ? kRows : decomposition.haloLastRow;
    if (rank != 0) {
      zone = Grid(first, last, [](int r, int c) { return InDomain(r, c) ? 1.0 : kNodata; });
      elevation = Grid(first, last, ElevationOf);
      table[1].grid = zone;
      table[2].grid = elevation;
    }
    albedo = Register("albedo", Grid(first, last, [](int, int) { return 0.0; }));
    landuse = {nullptr, Register("landuse1", Grid(first, last, [](int, int) { return 1.0; })),
               Register("landuse2", Grid(first, last, Layer2Of))};
    temperature = Register("temperature", Grid(first, last, [](int, int) { return 0.0; }));

    entries.emplace_back(2);
    entries[0].JDVegetationResetForBalance = 1;
    entries[0].JDVegetationWriteForBalance = 365;
  }

  void TearDown() override {
    grids.Release(*owner, entries);
    for (auto& [g, lo, hi] : allocated) owner->FreeMatrix(g, lo, hi, 1, kCols, kRows);
    decomposition.Release(*owner);
  }

  template <typename Value>
  GridMatrix Grid(int lo, int hi, Value value) {
    GridMatrix g = owner->matrix(lo, hi, 1, kCols, kRows);
    for (int r = lo; r <= hi; ++r)
      for (int c = 1; c <= kCols; ++c) g[r][c] = value(r, c);
    allocated.push_back({g, lo, hi});
    return g;
  }
  GridMatrix Register(const std::string& name, GridMatrix g) {
    owner->RegisterGridAtFreeIndex(name, g, nullptr, 1, name, 0, first, last);
    return g;
  }
  void Parse(const std::string& keyword, int code, const test::KeyList& keys) {
    LanduseTableEntry& e = entries.emplace_back();
    e.ParseBlock(*log, test::Block(code, "land", keyword, keys), keyword);
  }
  bool Own(int r, int c) const { return InDomain(r, c) && decomposition.regions[r][c] == rank; }

  struct Allocation {
    GridMatrix grid;
    int first, last;
  };

  int rank = 0;
  test::ScratchDir dir{"landuse_year"};
  std::ostringstream console;
  std::unique_ptr<DiagnosticsLog> log;
  GridTable table;
  std::unique_ptr<modelobject> owner;
  DomainDecomposition decomposition;
  std::vector<Allocation> allocated;
  int first = 1, last = kRows;
  GridMatrix zone = nullptr, elevation = nullptr, albedo = nullptr, temperature = nullptr;
  std::vector<GridMatrix> landuse;
  std::vector<LanduseTableEntry> entries;
  LanduseParameterGrids grids;
};

// The same year as a common and as a leap year: the days are those of the year's own calendar
// (1 March is day 61 of 2020), for the fix points and for the phenology alike.
class LanduseYearOf : public LanduseYear, public testing::WithParamInterface<int> {};

TEST_P(LanduseYearOf, LeafAreaIndexAndStartOfVegetationAsComputedByHand) {
  const int year = GetParam();
  Parse("VariableDayCount", 11,
        test::CommonKeys().Set("JulDays", "1 100 200 366").Set("LAI", "0 0 4 4").Set("AltDep", "0 0.1 0 0"));
  Parse("DynamicPhenology_1", 31, test::CommonKeys().Add(test::StartKeys()).Set("LAI", "1 1 5 5"));
  int gridCount = 0;
  grids.Generate(*owner, entries, landuse, 2, elevation, 1, 1, year, gridCount);
  EXPECT_EQ(entries[2].TStart, -1);  // the run starts before the latest start, day 140

  // Halo cells belong to the neighbours: the exchanged grids hold their values, the others
  // stay nodata here.
  for (int r = decomposition.haloFirstRow; r <= decomposition.haloLastRow; ++r) {
    for (int c = 1; c <= kCols; ++c) {
      if (!(decomposition.halo[r][c] >= 0)) continue;
      EXPECT_DOUBLE_EQ(grids.rootDepth[1][r][c], 0.2) << r << "," << c;
      EXPECT_DOUBLE_EQ(grids.leafAreaIndex[2][r][c], Layer2Of(r, c) == kNodata ? kNodata : 1.0) << r << "," << c;
      EXPECT_EQ(grids.vegetationStart[1][r][c], kNodata) << r << "," << c;
    }
  }

  LanduseParameterUpdate update;
  int day = 1, month = 1;
  long long mismatches = 0, checked = 0;
  std::string firstMismatch;
  auto check = [&](double actual, double expected, int d, const char* what, int r, int c) {
    ++checked;
    if (std::abs(actual - expected) <= 1e-12) return;
    if (mismatches++ == 0) {
      firstMismatch = std::string(what) + " on day " + std::to_string(d) + " at " + std::to_string(r) + "," +
                      std::to_string(c) + ": " + std::to_string(actual) + " instead of " + std::to_string(expected);
    }
  };
  for (int d = 1; d <= DaysInYear(year); ++d) {
    // Two half-day steps whose temperatures average to the day's mean.
    for (const auto& [hour, offset] : {std::pair{12, -3.9}, std::pair{24, 3.9}}) {
      for (int r = first; r <= last; ++r)
        for (int c = 1; c <= kCols; ++c) temperature[r][c] = DailyMean(d) + offset;
      update.Run(*owner, entries, landuse, elevation, grids, hour, day, month, year, 720);
    }
    for (int r = owner->firstRow; r <= owner->lastRow; ++r) {
      for (int c = 1; c <= kCols; ++c) {
        if (!Own(r, c)) continue;
        check(grids.leafAreaIndex[1][r][c], ExpectedLayer1(d, ElevationOf(r, c)), d, "layer 1", r, c);
        if (Layer2Of(r, c) == kNodata) {
          check(grids.leafAreaIndex[2][r][c], kNodata, d, "layer 2 without land use", r, c);
          continue;
        }
        check(grids.phenologyStart[2][r][c], ExpectedStart(d), d, "start of vegetation", r, c);
        check(grids.leafAreaIndex[2][r][c], ExpectedLayer2(d), d, "layer 2", r, c);
      }
    }
    if (++day > DaysInMonth(year, month)) {
      day = 1;
      ++month;
    }
  }
  EXPECT_EQ(mismatches, 0) << firstMismatch;
  EXPECT_EQ(owner->currentDay, 31);
  EXPECT_EQ(owner->currentMonth, 12);
  // Every cell of the domain was checked by exactly one process, every day.
  long long total = 0;
  MPI_Allreduce(&checked, &total, 1, MPI_LONG_LONG, MPI_SUM, MPI_COMM_WORLD);
  EXPECT_EQ(total, DaysInYear(year) * (35LL * 3 - 1));
}

INSTANTIATE_TEST_SUITE_P(CommonAndLeap, LanduseYearOf, testing::Values(2001, 2020));

TEST_F(LanduseYear, EveryProcessAgreesOnTheStartRuleAndTheFixPointsSpanTheGrid) {
  // Layer 1: fix points released by forcing sums; layer 2: chilling and forcing.
  Parse("DynamicPhenology_3", 51,
        test::CommonKeys()
            .Set("JulDays", "1 100 200 366")
            .Add({{"ForcingThreshold", "-1 50 100 -1"},
                  {"DP1_t1_dorm", "32"},
                  {"DP1_T_Bf", "5"},
                  {"JDReset_TStart", "300"},
                  {"maxStartJDforDP1", "140"}}));
  Parse("DynamicPhenology_2", 41,
        test::CommonKeys()
            .Add(test::StartKeys())
            .Add({{"DP2_t0_dorm", "280"},
                  {"DP2_t1_dorm", "40"},
                  {"DP2_T_Bf", "5"},
                  {"DP2_T_Bc", "3"},
                  {"DP2_Par_a", "200"},
                  {"DP2_Par_b", "-0.01"}}));
  // The chilling sum is known in one cell only, which belongs to a single process.
  Register("SumOfChillingUnits2", Grid(first, last, [](int r, int c) { return r == kRows && c == 1 ? 0.0 : -1.0; }));
  int gridCount = 0;
  grids.Generate(*owner, entries, landuse, 2, elevation, 1, 1, 2001, gridCount);
  EXPECT_FALSE(entries[2].UseDP1StartRule);

  // The per-cell fix points and their grid span every row of the model on every process.
  const int index = owner->FindGrid("MultipleStartTimes1");
  ASSERT_GT(index, 0);
  const GridTableEntry& entry = table[index];
  EXPECT_EQ(entry.firstRow, 1);
  EXPECT_EQ(entry.lastRow, kRows);
  EXPECT_EQ(entry.levels, 5);
  for (int r = 1; r <= kRows; ++r) {
    EXPECT_NE(entry.grid[r], nullptr) << r;
    EXPECT_NE(entry.stack[r], nullptr) << r;
  }
  for (int r = owner->firstRow; r <= owner->lastRow; ++r) {
    for (int c = 1; c <= kCols; ++c) {
      if (!Own(r, c)) continue;
      const double* f = grids.multipleStartTimes[1][r][c];
      const double expected[] = {0, 1, -1, -1, 366};
      for (int i = 0; i <= 4; ++i) EXPECT_EQ(f[i], expected[i]) << r << "," << c << " [" << i << "]";
    }
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo
