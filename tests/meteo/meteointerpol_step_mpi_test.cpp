// The interpolated grid of a step must not depend on how the domain is dealt out: every
// input is built twice on every process, once on the decomposed domain (cells dealt out
// by the domain decomposition, grid rows outside the band spoiled with NaN) and once on
// the whole grid without any decomposition, as a single process sees it. The decomposed
// processes' own cells, gathered on rank 0, must equal the whole-grid result bit for bit,
// and a few cells must hold the kernels' values worked out by hand.

#include <gtest/gtest.h>
#include <mpi.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "framework/domain_decomposition.h"
#include "framework/grid_table.h"
#include "framework/modelobject.h"
#include "framework/statistics_registry.h"
#include "meteo/meteo_file_fixture.h"
#include "meteo/meteointerpol.h"
#include "support/mpi_world.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

using test::Rank;
using test::Size;

constexpr int kCols = 12;
constexpr int kRows = 10;
constexpr double kCell = 1000.0;
constexpr double kNodata = -9999.0;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Holes inside and a ragged edge.
bool InDomain(int r, int c) {
  if (r == 1 && c <= 2) return false;
  if (r == 5 && c == 6) return false;
  if (c == 12 && r >= 8) return false;
  return true;
}
double CellX(int c) { return (c - 0.5) * kCell; }
double CellY(int r) { return (kRows - r + 0.5) * kCell; }
double Elevation(int r, int c) { return 100.0 * r + 10.0 * c; }
// Top domain cell of a column: the master of the column's response unit.
int MasterRow(int c) { return InDomain(1, c) ? 1 : 2; }

// The model grids and settings of one interpolation domain.
class Domain {
 public:
  Domain(test::ScratchDir& dir, DiagnosticsLog* log, const std::string& controlFile, bool decompose, bool hru)
      : owner(log, dir.File("decompose.ctl"), 0, false, false, false, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
              nullptr) {
    owner.gridTable = &table;
    owner.ncols = kCols;
    owner.nrows = kRows;
    owner.nodata = kNodata;
    owner.cellsize = kCell;
    const char* names[7] = {"zones",
                            "elevation",
                            "RelCellArea",
                            "CoordX",
                            "CoordY",
                            "HydrologicResponseUnits",
                            "MasterHydrologicResponseUnits"};
    const int count = hru ? 7 : 5;
    for (int g = 0; g < count; ++g) {
      GridMatrix grid = owner.matrix(1, kRows, 1, kCols, kRows);
      for (int r = 1; r <= kRows; ++r) {
        for (int c = 1; c <= kCols; ++c) {
          const bool in = InDomain(r, c);
          const double master = r == MasterRow(c) ? c : kNodata;
          const double values[7] = {c <= 6 ? 1.0 : 2.0, Elevation(r, c), 1.0, CellX(c), CellY(r), double(c), master};
          grid[r][c] = in ? values[g] : kNodata;
        }
      }
      grids.push_back(grid);
      owner.RegisterGrid(g + 1, std::string(names[g]) + ".asc", grid, nullptr, 1, names[g], 0, 1, kRows);
    }
    extents.assign(kRows + 1, RowExtent{});
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) {
        if (!InDomain(r, c)) continue;
        if (extents[r].last < 0) extents[r].first = c;
        extents[r].last = c;
      }
    }
    int firstRow = 1, lastRow = kRows;
    if (decompose) {
      if (Rank() == 0) test::WriteFile(dir.File("decompose.ctl"), "[model_time]\n1\n");
      DecompositionOptions options;
      options.speedFileName = dir.File("speed_" + std::to_string(Rank()) + ".dat");
      test::WriteFile(options.speedFileName, "1\n");
      MPI_Barrier(MPI_COMM_WORLD);
      int ownGrids = 0;
      DecomposeDomain(owner, decomposition, ownGrids, options);
      firstRow = decomposition.firstRow;
      lastRow = decomposition.lastRow;
      // Rows outside the band must never be read.
      for (std::size_t g = 0; g < grids.size(); ++g) {
        if (g == 2) continue;  // RelCellArea: the statistics weigh own cells only
        for (int r = 1; r <= kRows; ++r) {
          if (r >= firstRow && r <= lastRow) continue;
          for (int c = 1; c <= kCols; ++c) grids[g][r][c] = kNaN;
        }
      }
    }
    zones.resize(3);
    zones[1].zonenwert = 1;
    zones[2].zonenwert = 2;
    zoneRanks = {0, 1, 2};
    units.assign(1, HydrologicResponseUnit{});
    for (int c = 1; c <= kCols; ++c) {
      HydrologicResponseUnit unit;
      unit.number = c;
      unit.classKey = c;
      unit.masterRow = MasterRow(c);
      unit.masterColumn = c;
      units.push_back(unit);
    }

    SubmodelContext& s = settings.context;
    s.log = log;
    s.controlFileName = controlFile;
    s.gridTable = &table;
    s.ncols = kCols;
    s.nrows = kRows;
    s.cellsize = kCell;
    s.nodata = kNodata;
    s.firstRow = firstRow;
    s.lastRow = lastRow;
    s.rowExtents = &extents;
    s.zoneCount = 2;
    s.zoneTable = &zones;
    s.zoneRankTable = &zoneRanks;
    s.endYear = 2000;
    s.endMonth = 12;
    s.endDay = 31;
    s.endHour = 23;
    s.logInterval = 24;
    s.hruMode = hru ? 1 : 0;
    s.hruList = &units;
    outputDirectory = dir.Path().string() + "/";
    s.outputDirectory = &outputDirectory;
    settings.registry = registry.Entries();
    settings.registrySize = registry.Capacity();
    settings.start = {2000, 1, 1, 0};
  }

  ~Domain() {
    decomposition.Release(owner);
    for (GridMatrix g : grids) owner.FreeMatrix(g, 1, kRows, 1, kCols, kRows);
  }

  std::unique_ptr<meteointerpol> Make(const std::string& variable) {
    int code = 0;
    std::unique_ptr<meteointerpol> input;
    try {
      input = std::make_unique<meteointerpol>(code, settings, variable, table.FirstFreeIndex());
    } catch (int thrown) {
      ADD_FAILURE() << variable << " failed with code " << thrown;
    }
    return input;
  }

  GridMatrix Regions() const { return decomposition.regions; }

  GridTable table;
  modelobject owner;
  DomainDecomposition decomposition;
  StatisticsRegistry registry;
  std::vector<GridMatrix> grids;
  std::vector<RowExtent> extents;
  std::vector<ZoneRecord> zones;
  std::vector<int> zoneRanks;
  HydrologicResponseUnitList units;
  MeteoInputSettings settings;
  std::string outputDirectory;
};

std::size_t At(int r, int c) { return static_cast<std::size_t>(r - 1) * kCols + static_cast<std::size_t>(c - 1); }

// The own cells of every process, assembled on rank 0 (NaN where no process gave a value);
// a cell given twice is counted in `twice`.
std::vector<double> GatherOwnCells(const Domain& d, const meteointerpol& input, int& twice) {
  std::vector<double> mine;
  GridMatrix result = input.ResultGrid();
  const int rank = Rank();
  for (int r = d.settings.context.firstRow; r <= d.settings.context.lastRow; ++r) {
    for (int c = 1; c <= kCols; ++c) {
      if (!InDomain(r, c) || d.Regions()[r][c] != rank) continue;
      mine.push_back(static_cast<double>(At(r, c)));
      mine.push_back(result[r][c]);
    }
  }
  int size = 1;
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  int count = static_cast<int>(mine.size());
  std::vector<int> counts(size), offsets(size);
  MPI_Gather(&count, 1, MPI_INT, counts.data(), 1, MPI_INT, 0, MPI_COMM_WORLD);
  int total = 0;
  for (int p = 0; p < size; ++p) {
    offsets[p] = total;
    total += counts[p];
  }
  std::vector<double> all(std::max(total, 1));
  MPI_Gatherv(mine.data(), count, MPI_DOUBLE, all.data(), counts.data(), offsets.data(), MPI_DOUBLE, 0, MPI_COMM_WORLD);
  std::vector<double> grid(kRows * kCols, kNaN);
  twice = 0;
  if (rank != 0) return {};
  for (int k = 0; k < total; k += 2) {
    const auto i = static_cast<std::size_t>(all[k]);
    if (!std::isnan(grid[i])) ++twice;
    grid[i] = all[k + 1];
  }
  return grid;
}

bool Same(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Every process gets the same value: the extremes over the processes are the value itself.
bool SameOnEveryProcess(double v) {
  double low = 0, high = 0;
  MPI_Allreduce(&v, &low, 1, MPI_DOUBLE, MPI_MIN, MPI_COMM_WORLD);
  MPI_Allreduce(&v, &high, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
  return Same(low, v) && Same(high, v);
}

struct SectionValues {
  int method = 1;
  std::vector<std::string> lines;  // station file and method lines
  double scaling = 1.0;
  double maxDistance = 3000;
  double slope = 0, ratio = 1;
  double lower = -1000, lowerReplacement = -1000, upper = 1000, upperReplacement = 1000;
  std::string tail = "0   SzenUse\n";
};

std::string SectionText(const std::string& variable, const SectionValues& v, int statisticsCode) {
  std::ostringstream s;
  s << "[" << variable << "]\n" << v.method << "   method\n";
  for (const std::string& l : v.lines) s << l << "\n";
  s << variable << ".asc   result grid\n0   write code\n"
    << v.scaling << "   scaling\nstat_" << variable << ".txt " << statisticsCode << "\n9999   nodata\n2   idw weight\n"
    << "0.25   idw fraction\n"
    << v.maxDistance << "   maximum distance\n"
    << v.slope << "   slope\n"
    << v.ratio << "   ratio\n"
    << v.lower << "   lower limit\n"
    << v.lowerReplacement << "   lower replacement\n"
    << v.upper << "   upper limit\n"
    << v.upperReplacement << "   upper replacement\n"
    << v.tail;
  return s.str();
}

// Scattered stations at cell centres: (row 3, col 3), (3, 9), (8, 4), (7, 10), (9, 7).
const std::vector<double> kAltitude{500, 900, 300, 1200, 700};
const std::vector<double> kX{2500, 8500, 3500, 9500, 6500};
const std::vector<double> kY{7500, 7500, 2500, 3500, 1500};

// A 3 x 3 station mesh aligned with the grid; values linear in x and y, which the bilinear
// and the spline surfaces reproduce exactly.
struct Mesh {
  std::vector<double> altitude, x, y;
  Mesh() {
    for (double my : {1500.0, 4500.0, 7500.0}) {
      for (double mx : {1500.0, 5500.0, 9500.0}) {
        altitude.push_back(500);
        x.push_back(mx);
        y.push_back(my);
      }
    }
  }
};
double Linear(double x, double y) { return 1.0 + 0.001 * x + 0.002 * y; }
constexpr double kGradient = 0.01;

class InterpolationMpi : public testing::Test {
 protected:
  // Writes the section for both domains (statistics only on the decomposed one) and builds
  // the two inputs.
  void Build(const std::string& variable, const SectionValues& v, bool hru = false, int statisticsCode = 0) {
    // The inputs refer to their domain's grid table: they go first.
    for (auto* m : {&input, &reference}) {
      if (*m) (*m)->DeleteModule();
      m->reset();
    }
    decomposed.reset();
    whole.reset();
    if (Rank() == 0) {
      test::WriteFile(dir.File("run.ctl.intern"), SectionText(variable, v, statisticsCode));
      test::WriteFile(dir.File("whole.ctl.intern"), SectionText(variable, v, 0));
    }
    MPI_Barrier(MPI_COMM_WORLD);
    decomposed = std::make_unique<Domain>(dir, log.get(), dir.File("run.ctl.intern"), true, hru);
    whole = std::make_unique<Domain>(dir, wholeLog.get(), dir.File("whole.ctl.intern"), false, hru);
    input = decomposed->Make(variable);
    reference = whole->Make(variable);
  }

  void WriteFile(const std::string& name, const std::string& text) {
    if (Rank() == 0) test::WriteFile(dir.File(name), text);
    MPI_Barrier(MPI_COMM_WORLD);
  }

  // One step of both inputs; the gathered grid on rank 0 (empty elsewhere) after checking it
  // against the whole-grid result.
  std::vector<double> Step(bool fitRegression = false) {
    RecordDate d;
    input->GetCurrentDate(d.hour, d.day, d.month, d.year);
    if (fitRegression) {
      input->RegressionFromStations(0);
      reference->RegressionFromStations(0);
    }
    input->Interpolate(d.hour, d.day, d.month, d.year);
    reference->Interpolate(d.hour, d.day, d.month, d.year);
    if (deferred) {
      // As the time loop: both inputs' warnings in one message, their rows in one reduction.
      ReportSearchRadii({input.get(), reference.get()});
      CompleteStatistics({input.get(), reference.get()}, {false, false});
    }
    int twice = 0;
    std::vector<double> grid = GatherOwnCells(*decomposed, *input, twice);
    if (Rank() == 0) {
      EXPECT_EQ(twice, 0);
      GridMatrix expected = reference->ResultGrid();
      int differing = 0;
      for (int r = 1; r <= kRows; ++r) {
        for (int c = 1; c <= kCols; ++c) {
          if (!InDomain(r, c)) continue;
          if (!Same(grid[At(r, c)], expected[r][c])) {
            if (++differing <= 5) {
              ADD_FAILURE() << input->VariableName() << " cell " << r << "," << c << ": " << grid[At(r, c)]
                            << " instead of " << expected[r][c] << " on " << d.day << "." << d.month << " " << d.hour;
            }
          }
        }
      }
      EXPECT_EQ(differing, 0);
    }
    return grid;
  }

  void Next() {
    input->ReadNextDataSet();
    reference->ReadNextDataSet();
  }

  // ValueAtPoint of both inputs: the same on every process and equal to the whole grid's.
  double PointValue(double x, double y, double z) {
    std::vector<double> work(16, 0.0);
    const double v = input->ValueAtPoint(work.data(), x, y, z);
    const double w = reference->ValueAtPoint(work.data(), x, y, z);
    EXPECT_TRUE(SameOnEveryProcess(v)) << input->VariableName() << " at " << x << "," << y;
    EXPECT_TRUE(Same(v, w)) << input->VariableName() << " at " << x << "," << y << ": " << v << " and " << w;
    return v;
  }

  void TearDown() override {
    if (input) input->DeleteModule();
    if (reference) reference->DeleteModule();
  }

  test::ScratchDir dir{"interpolation_mpi"};
  test::ScratchDir wholeDir{"interpolation_mpi_whole"};
  test::CapturedLog log{dir};
  test::CapturedLog wholeLog{wholeDir};
  std::unique_ptr<Domain> decomposed, whole;
  std::unique_ptr<meteointerpol> input, reference;
  bool deferred = false;  // the inputs hold their step's reports back for the time loop's calls
};

std::size_t Occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Cells without a station in reach, with the search-radius warning and the statistics row
// made inside each input's step or, deferred, by the time loop's calls for all inputs.
class LowerReplacement : public InterpolationMpi, public ::testing::WithParamInterface<bool> {};

TEST_P(LowerReplacement, InverseDistanceGivesCellsWithoutStationsTheLowerReplacement) {
  deferred = GetParam();
  const double gone = -99999;  // outside [-9999, 9999]: missing
  WriteFile("stations.txt", test::StationFileText(kAltitude, kX, kY,
                                                  {test::Record(2000, 1, 1, 0, {10, 4, 12, 2, 8}),
                                                   test::Record(2000, 1, 1, 1, {gone, gone, gone, gone, gone}),
                                                   test::Record(2000, 1, 1, 2, {gone, 5, 5, 5, 5})}));
  SectionValues v;
  v.lines = {dir.File("stations.txt"), "r.dat"};
  v.scaling = 1.5;
  v.lower = v.lowerReplacement = 0;  // the scaled missing marker becomes 0 here
  v.upper = v.upperReplacement = 100;
  Build("temperature", v, false, 1001);
  ASSERT_TRUE(input && reference);
  input->DeferStatistics(deferred);
  reference->DeferStatistics(deferred);

  const std::vector<double> first = Step();
  if (Rank() == 0) {
    EXPECT_EQ(first[At(3, 3)], 15.0);  // the station's own cell: 10 x 1.5
    // (3, 6) lies 3000 m from stations 1 and 2 and farther from the others: (10 + 4) / 2 x 1.5.
    EXPECT_DOUBLE_EQ(first[At(3, 6)], 10.5);
    EXPECT_EQ(first[At(1, 12)], 0.0);  // no station within 3000 m: the lower replacement, never -9999
    EXPECT_EQ(Occurrences(log.Text(), "no station within the specified search radius!"), 1u) << log.Text();
    // The first such cell in grid order, and the count over all processes.
    EXPECT_TRUE(log.Contains(" at x=5500, y=9500 no station within the specified search radius! (11 cells"))
        << log.Text();
    // Every process counts all 11 cells of the undivided grid.
    EXPECT_TRUE(wholeLog.Contains("no station within the specified search radius! (" + std::to_string(11 * Size()) +
                                  " cells"))
        << wholeLog.Text();
  }
  EXPECT_EQ(PointValue(2500, 7500, 0), 15.0);
  EXPECT_EQ(PointValue(11500, 9500, 0), -10000.0);  // the missing marker, unscaled

  // No valid station: every cell keeps its value.
  Next();
  const std::vector<double> kept = Step();
  if (Rank() == 0) {
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) {
        if (InDomain(r, c)) {
          EXPECT_TRUE(Same(kept[At(r, c)], first[At(r, c)])) << r << "," << c;
        }
      }
    }
    EXPECT_TRUE(log.Contains("no valid station value on 1.1.2000 1. h"));
  }

  // One value at every valid station: that value everywhere, and station 1 takes it.
  Next();
  const std::vector<double> uniform = Step();
  if (Rank() == 0) {
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) {
        if (InDomain(r, c)) {
          EXPECT_EQ(uniform[At(r, c)], 7.5) << r << "," << c;
        }
      }
    }
  }
  EXPECT_EQ(input->Stations(0).values[1], 5.0);

  // The statistics average every cell of the domain, those without a station in reach with 0.
  input->FlushBuffers();
  MPI_Barrier(MPI_COMM_WORLD);
  if (Rank() == 0) {
    double sum = 0;
    int count = 0;
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) {
        if (!InDomain(r, c) || first[At(r, c)] == kNodata) continue;
        sum += first[At(r, c)];
        ++count;
      }
    }
    ASSERT_GT(count, 0);
    std::istringstream table(test::ReadFile(dir.File("stat_temperature.txt")));
    std::string line, last;
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      long year = 0, month = 0, day = 0, hour = -1;
      if (fields >> year >> month >> day >> hour && year == 2000 && hour == 0) last = line;
    }
    ASSERT_FALSE(last.empty()) << test::ReadFile(dir.File("stat_temperature.txt"));
    EXPECT_NEAR(std::stod(last.substr(last.rfind('\t') + 1)), sum / count, 1e-3) << last;
  }
}

INSTANTIATE_TEST_SUITE_P(InterpolationMpi, LowerReplacement, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Deferred" : "InsideTheStep"; });

TEST_F(InterpolationMpi, AnisotropicInverseDistance) {
  WriteFile("stations.txt", test::StationFileText(kAltitude, kX, kY, {test::Record(2000, 1, 1, 0, {10, 4, 12, 2, 8})}));
  SectionValues v;
  v.lines = {dir.File("stations.txt"), "r.dat"};
  v.maxDistance = 6000;
  v.slope = 30;
  v.ratio = 0.5;
  Build("humidity", v);
  ASSERT_TRUE(input && reference);
  ASSERT_GT(input->coordXRotIndex, 0);
  Step();
  PointValue(4200, 5300, 0);
}

TEST_F(InterpolationMpi, ThiessenCarriesTheNearestStationWithTheLapseRate) {
  WriteFile("stations.txt", test::StationFileText(kAltitude, kX, kY, {test::Record(2000, 1, 1, 0, {10, 4, 12, 2, 8})}));
  SectionValues v;
  v.method = 12;
  v.lines = {dir.File("stations.txt"), "-0.0065   lapse rate"};
  Build("temperature", v);
  ASSERT_TRUE(input && reference);
  const std::vector<double> grid = Step();
  if (Rank() == 0) {
    // Station 1 (500 m) at its own cell of 330 m; station 3 (300 m) nearest to (10, 1) at 1010 m.
    EXPECT_NEAR(grid[At(3, 3)], 10 + (330 - 500) * -0.0065, 1e-12);
    EXPECT_NEAR(grid[At(10, 1)], 12 + (1010 - 300) * -0.0065, 1e-12);
  }
  EXPECT_NEAR(PointValue(500, 500, 1010), 7.385, 1e-12);
}

TEST_F(InterpolationMpi, RegressionProfiles) {
  // z_low 500, z_high 1500: 10 - 0.006 z below, 8 - 0.002 z between, 14 - 0.006 z above.
  WriteFile("regression.txt",
            "jr mo\n" + test::Record(2000, 1, 1, 0, {10, -0.006, 500, 8, -0.002, 1500, 14, -0.006, -10000, 0, 0}) +
                "\n" + test::Record(2000, 1, 1, 1, {-10000, 0, 0, 0, 0, 0, 0, 0, -10000, 0, 0}) + "\n");
  SectionValues v;
  v.method = 2;
  v.lines = {"never_opened.txt", dir.File("regression.txt")};
  Build("temperature", v);
  ASSERT_TRUE(input && reference);
  const std::vector<double> first = Step();
  if (Rank() == 0) {
    EXPECT_NEAR(first[At(1, 10)], 8.8, 1e-12);   // z = 200
    EXPECT_NEAR(first[At(9, 10)], 6.0, 1e-12);   // z = 1000
    EXPECT_NEAR(first[At(10, 1)], 5.98, 1e-12);  // z = 1010
  }
  EXPECT_NEAR(PointValue(3000, 3000, 200), 8.8, 1e-12);
  // Without a profile the grid keeps the step before.
  Next();
  const std::vector<double> kept = Step();
  if (Rank() == 0) {
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) {
        if (InDomain(r, c)) {
          EXPECT_TRUE(Same(kept[At(r, c)], first[At(r, c)])) << r << "," << c;
        }
      }
    }
  }

  // The profile fitted to the station values every step, combined with inverse distance.
  WriteFile("stations.txt", test::StationFileText(kAltitude, kX, kY, {test::Record(2000, 1, 1, 0, {10, 4, 12, 2, 8})}));
  v.method = 11;
  v.lines = {dir.File("stations.txt"), "600 1500 200 1 50"};
  Build("temperature", v);
  ASSERT_TRUE(input && reference);
  Step(true);
  PointValue(4200, 5300, 800);
}

TEST_F(InterpolationMpi, BilinearAndSplineSurfacesOnAStationMesh) {
  const Mesh mesh;
  std::vector<double> values, gradients;
  for (std::size_t i = 0; i < mesh.x.size(); ++i) {
    values.push_back(Linear(mesh.x[i], mesh.y[i]));
    gradients.push_back(kGradient);
  }
  WriteFile("mesh.txt", test::StationFileText(mesh.altitude, mesh.x, mesh.y, {test::Record(2000, 1, 1, 0, values)}));
  WriteFile("gradients.txt",
            test::StationFileText(mesh.altitude, mesh.x, mesh.y, {test::Record(2000, 1, 1, 0, gradients)}));
  const std::string files[2] = {dir.File("mesh.txt"), dir.File("gradients.txt")};
  for (int method : {5, 6, 7, 8}) {
    SCOPED_TRACE(method);
    SectionValues v;
    v.method = method;
    v.maxDistance = 20000;
    v.lines = {files[0]};
    if (method == 6 || method == 8) v.lines.push_back(files[1]);
    v.lines.push_back("r.dat");
    Build("temperature", v);
    ASSERT_TRUE(input && reference);
    EXPECT_EQ(input->anisotropyRatio, 1.0);  // the mesh runs along the grid
    const bool withGradient = method == 6 || method == 8;
    const std::vector<double> grid = Step();
    if (Rank() == 0) {
      // Inside the mesh the surfaces reproduce the linear field.
      for (int r = 4; r <= 8; ++r) {
        for (int c = 3; c <= 9; ++c) {
          if (!InDomain(r, c)) continue;
          const double expected = Linear(CellX(c), CellY(r)) + (withGradient ? kGradient * Elevation(r, c) : 0.0);
          EXPECT_NEAR(grid[At(r, c)], expected, 1e-9) << r << "," << c;
        }
      }
    }
    if (method == 5) {
      // The south-west corner of its square: exactly that station's value.
      EXPECT_EQ(PointValue(5500, 4500, 0), Linear(5500, 4500));
      EXPECT_NEAR(PointValue(3000, 3000, 0), Linear(3000, 3000), 1e-12);
      PointValue(500, 9500, 0);  // a cell of no process
    }
    if (method == 7) {
      // The station nearest to the centre (2500, 2500) of the point's cell.
      EXPECT_EQ(PointValue(2000, 2000, 0), Linear(1500, 1500));
    }
    if (method == 6) {
      EXPECT_NEAR(PointValue(3000, 3000, 0), Linear(3000, 3000) + kGradient * Elevation(7, 4), 1e-12);
    }
  }
}

TEST_F(InterpolationMpi, ResponseUnitsTakeTheirMastersValues) {
  WriteFile("stations.txt", test::StationFileText(kAltitude, kX, kY, {test::Record(2000, 1, 1, 0, {10, 4, 12, 2, 8})}));
  SectionValues v;
  v.lines = {dir.File("stations.txt"), "r.dat"};
  v.maxDistance = 5000;
  Build("temperature", v, true, 1001);
  ASSERT_TRUE(input && reference);
  const std::vector<double> grid = Step();
  if (Rank() == 0) {
    // A column is one unit with its master at the top; the masters lie in the last
    // process's rows, the unit's other cells in other processes' rows.
    for (int c = 1; c <= kCols; ++c) {
      const double master = grid[At(MasterRow(c), c)];
      EXPECT_NE(master, kNodata) << c;
      for (int r = 1; r <= kRows; ++r) {
        if (InDomain(r, c)) {
          EXPECT_TRUE(Same(grid[At(r, c)], master)) << r << "," << c;
        }
      }
    }
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo
