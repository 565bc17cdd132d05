// Dump files of snow cells with snow layers out of order: which layers are wrong, the file's
// name and content, absent grids as nodata, the per-process limit and a file that cannot be
// made.

#include "snow/snow_dump_file.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "snow/snow_fixture.h"
#include "tables/soil_table_entry.h"

namespace kalmo::test {
namespace {
namespace KALMO_TEST_FILE {

TEST(SnowDumpFile, LayerFaults) {
  struct Case {
    std::vector<double> solid, liquid;  // levels 0..3
    int j, m;
  } cases[] = {
      {{0, 5, 4, 3}, {0, 0, 0, 0}, 0, 0},  // ordered from the top
      {{0, 5, 0, 3}, {0, 0, 0, 0}, 1, 0},  // a gap under layer 1
      {{0, 5, 4, 0}, {0, 0, 0, 0}, 2, 0},  // the deepest layer empty under layer 2
      {{0, 0, 0, 0}, {0, 0, 1, 0}, 0, 2},  // liquid water without snow in layer 2
      {{0, 0, 4, 0}, {0, 1, 0, 0}, 2, 1},  // both
      {{0, 5, 4, 3}, {0, 0, 0, 2}, 0, 0},  // the deepest layer is not tested
  };
  for (const Case& k : cases) {
    const snow::SnowLayerFlags f = snow::FindSnowLayerFault(k.solid.data(), k.liquid.data(), 3);
    EXPECT_EQ(f.solid, k.j);
    EXPECT_EQ(f.liquid, k.m);
    EXPECT_EQ(f.Any(), k.j > 0 || k.m > 0);
  }
  EXPECT_EQ(snow::SnowDumpFileName(0, {3, 0}, 12, 40, 1999, 1, 5, 24),
            "MPI_0_swes(3)_dump_row_12_col_40_1999010524.dmp");
  EXPECT_EQ(snow::SnowDumpFileName(2, {1, 4}, 3, 7, 2020, 11, 30, 1),
            "MPI_2_swes(1)_swel(4)_dump_row_3_col_7_2020113001.dmp");
}

// Runs `call` in `dir` (dump files land in the working directory).
template <typename F>
void InDir(const std::filesystem::path& dir, F call) {
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  call();
  std::filesystem::current_path(previous);
}

TEST(SnowDumpFile, ContentLimitAndUnwritableFile) {
  ScratchDir dir("snow_dump");
  SnowBasin basin(dir, SnowSection(SnowSectionValues{}), false);
  ASSERT_EQ(basin.Make(), 0);
  schneemodellklasse& m = *basin.model;
  m.SetDumpOptions(true, false, false, 2);
  basin.SetAll(basin.temperature, -5.0);
  m.ComputeTimeStep(24, 5, 1, 1999);
  const std::vector<double> layers = {0, 5, 0, 3, 0, 0, 0, 0, 1};

  // A directory in the way of the file: a WARNING, nothing written, the place is used up.
  const std::string blocked = "MPI_0_swes(1)_dump_row_1_col_1_1999010524.dmp";
  std::filesystem::create_directory(dir.Path() / blocked);
  bool written = true;
  InDir(dir.Path(), [&] { written = m.DumpCell(1, 1, {1, 0}, layers); });
  EXPECT_FALSE(written);
  EXPECT_TRUE(basin.log.Contains("snow model: cannot write the dump file " + blocked)) << basin.log.Text();
  EXPECT_EQ(m.DumpFilesWritten(), 1);

  const std::string name = "MPI_0_swes(1)_dump_row_2_col_3_1999010524.dmp";
  InDir(dir.Path(), [&] { written = m.DumpCell(2, 3, {1, 0}, layers); });
  EXPECT_TRUE(written);
  EXPECT_TRUE(basin.log.Contains("maxDumpFiles=2 active!"));
  // Beyond the limit nothing more is written.
  InDir(dir.Path(), [&] { EXPECT_FALSE(m.DumpCell(3, 4, {1, 0}, layers)); });
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / "MPI_0_swes(1)_dump_row_3_col_4_1999010524.dmp"));

  std::ifstream in(dir.Path() / name, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::vector<double> cell = m.DumpValues(2, 3);
  ASSERT_EQ(bytes.size(), (layers.size() + cell.size()) * sizeof(double) + 4 * sizeof(int));
  std::vector<double> values(layers.size() + cell.size());
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(double));
  int date[4];
  std::memcpy(date, bytes.data() + values.size() * sizeof(double), sizeof date);
  EXPECT_EQ(values[1], 5.0);
  // Without "snow_evaporation" its field is nodata; then the solid storage (24 steps of 1 mm
  // would make 24: one step at -5 °C makes 1 mm), the air temperature and the elevation.
  const std::size_t at = layers.size();
  EXPECT_EQ(values[at], -9999.0);
  EXPECT_EQ(values[at + 1], 1.0);
  EXPECT_EQ(values[at + 4], -5.0);
  EXPECT_EQ(values[at + 7], 600.0);  // one land-use layer, then the elevation of row 2
  EXPECT_EQ(date[0], 24);
  EXPECT_EQ(date[1], 5);
  EXPECT_EQ(date[2], 1);
  EXPECT_EQ(date[3], 1999);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::test

namespace kalmo::test {
namespace {
namespace KALMO_TEST_FILE {

// The snow basin with three coupled snow layers: the stacks the soil model would carry,
// every cell in order (20 mm in the lowest layer, 5 mm above it), and the snow type.
class LayeredSnowBasin {
 public:
  static constexpr int kLayers = 3;
  explicit LayeredSnowBasin(ScratchDir& dir) : basin(dir, SnowSection(SnowSectionValues{}), false) {
    state.ShapeBand(1, SnowBasin::kRows, SnowBasin::kCols, SnowBasin::kRows + 1);
    state.ShapeSnow(kLayers, false);
    solid = state.SolidStack();
    liquid = state.LiquidStack();
    thickness = state.ThicknessStack();
    density = state.DensityStack();
    basin.AddGrid("upperIndexSnow", 2.0);
    upper = state.UpperIndexGrid();
    const char* names[] = {"SnowWaterEquivalentSolid", "SnowWaterEquivalentLiquid", "SnowLayerThickness",
                           "SnowDensity"};
    StackMatrix stacks[] = {solid, liquid, thickness, density};
    for (int i = 0; i < 4; ++i) {
      basin.owner.RegisterGrid(basin.table.FirstFreeIndex(), std::string(names[i]) + ".stk", nullptr, stacks[i],
                               kLayers, names[i], 0, 1, SnowBasin::kRows);
    }
    for (int r = 1; r <= SnowBasin::kRows; ++r) {
      for (int c = 1; c <= SnowBasin::kCols; ++c) SetCell(r, c, {-9999, 5, 20}, {0, 0, 0});
    }
    types.resize(2);
    types[1].LayerCount = kLayers;
    types[1].thickness = {0, 0.1, 0.1, 0.1};
    types[1].DryDensity = {0, 200, 200, 200};
  }
  ~LayeredSnowBasin() { basin.model.reset(); }

  // Layers 1..3 of the cell (a solid value of -9999 or 0 is an empty layer); the top index
  // is the highest layer with snow.
  void SetCell(int r, int c, std::array<double, 3> swes, std::array<double, 3> swel) {
    double sum = 0;
    upper[r][c] = kLayers + 1;
    for (int k = kLayers; k >= 1; --k) {
      const double s = swes[static_cast<std::size_t>(k - 1)];
      solid[r][c][k] = s > 0 ? s : 0.0;
      liquid[r][c][k] = swel[static_cast<std::size_t>(k - 1)];
      thickness[r][c][k] = s > 0 ? s / 200 : -9999.0;
      density[r][c][k] = s > 0 ? 0.2 : -9999.0;
      sum += solid[r][c][k];
      if (s > 0) upper[r][c] = k;
    }
    solid[r][c][0] = sum;
  }

  int Make() {
    const int code = basin.Make();
    if (code == 0) basin.model->LinkLayeredSnow(true, &state, &types, 0.0);
    return code;
  }

  // Runs the step in the scratch directory; the code it stopped with, 0 when it went through.
  int Step() {
    int code = 0;
    InDir(basin.dir.Path(), [&] {
      try {
        basin.model->ComputeTimeStep(24, 5, 1, 1999);
      } catch (int thrown) {
        code = thrown;
      }
    });
    return code;
  }

  std::vector<std::string> DumpFiles() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(basin.dir.Path())) {
      if (e.path().extension() == ".dmp") names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  SnowBasin basin;
  ColumnLayerState state;
  StackMatrix solid = nullptr, liquid = nullptr, thickness = nullptr, density = nullptr;
  GridMatrix upper = nullptr;
  std::vector<SoilTableEntry> types;
};

std::size_t Occurrences(const std::string& text, const std::string& word) {
  std::size_t n = 0;
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

TEST(SnowDumpCheck, OrderedLayersWriteNothingAndAGapWritesTheCellsFile) {
  ScratchDir dir("snow_dump_check");
  LayeredSnowBasin s(dir);
  ASSERT_EQ(s.Make(), 0) << s.basin.log.Text();
  // Without dump mode a gap passes unseen.
  s.SetCell(2, 3, {5, -9999, 20}, {0, 0, 0});
  EXPECT_EQ(s.Step(), 0);
  EXPECT_TRUE(s.DumpFiles().empty());

  s.basin.model->SetDumpOptions(true, false, false, 0);
  EXPECT_EQ(s.Step(), 0);
  // The fresh snow of the steps lands on layer 2 of the ordered cells and on layer 1 of the
  // cell with the gap, whose layer 2 stays empty.
  ASSERT_EQ(s.DumpFiles(), std::vector<std::string>{"MPI_0_swes(1)_dump_row_2_col_3_1999010524.dmp"});
  EXPECT_EQ(s.basin.model->DumpFilesWritten(), 1);
  std::ifstream in(dir.Path() / s.DumpFiles()[0], std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::vector<double> cell = s.basin.model->DumpValues(2, 3);
  const std::size_t stacks = 4 * (LayeredSnowBasin::kLayers + 1) + 1;
  ASSERT_EQ(bytes.size(), (stacks + cell.size()) * sizeof(double) + 4 * sizeof(int));
  std::vector<double> values(stacks);
  std::memcpy(values.data(), bytes.data(), stacks * sizeof(double));
  EXPECT_EQ(values[1], s.solid[2][3][1]);
  EXPECT_EQ(values[2], 0.0);
  EXPECT_EQ(values[3], 20.0);
  EXPECT_EQ(values[stacks - 1], s.upper[2][3]);

  // Liquid water in a layer without snow, a second cell.
  s.SetCell(1, 1, {-9999, 5, 20}, {0.5, 0, 0});
  EXPECT_EQ(s.Step(), 0);
  EXPECT_EQ(s.basin.model->DumpFilesWritten(), 3);
  EXPECT_EQ(s.DumpFiles().size(), 2u);  // the gap's file of this step has the same name
  EXPECT_TRUE(std::filesystem::exists(dir.Path() / "MPI_0_swel(1)_dump_row_1_col_1_1999010524.dmp"));
}

TEST(SnowDumpCheck, CloseAfterDumpStopsAfterThePassWithOneFatalEntry) {
  ScratchDir dir("snow_dump_close");
  LayeredSnowBasin s(dir);
  ASSERT_EQ(s.Make(), 0) << s.basin.log.Text();
  // Every cell of every row out of order, rows on four threads at once.
  for (int r = 1; r <= SnowBasin::kRows; ++r) {
    for (int c = 1; c <= SnowBasin::kCols; ++c) s.SetCell(r, c, {5, -9999, 20}, {0, 0, 0});
  }
  s.basin.model->SetDumpOptions(true, true, true, 0);
  const int threads = omp_get_max_threads();
  omp_set_num_threads(4);
  const int code = s.Step();
  omp_set_num_threads(threads);
  EXPECT_EQ(code, 199);
  const std::string text = s.basin.log.Text();
  (*s.basin.log).Flush();
  std::ifstream diag((*s.basin.log).FileName());
  const std::string entries((std::istreambuf_iterator<char>(diag)), std::istreambuf_iterator<char>());
  EXPECT_EQ(Occurrences(entries, "level=\"0\""), 1u) << entries;
  EXPECT_EQ(Occurrences(text, "-closeAfterDump active!"), 1u) << text;
  EXPECT_EQ(Occurrences(text, "repairAfterDump"), 0u) << text;
  // At least the first file; every counted event has its file.
  EXPECT_GE(s.basin.model->DumpFilesWritten(), 1);
  EXPECT_EQ(static_cast<std::int64_t>(s.DumpFiles().size()), s.basin.model->DumpFilesWritten());
}

TEST(SnowDumpCheck, MaximumOfTwoWritesTwoFilesAndSaysSoOnce) {
  ScratchDir dir("snow_dump_max");
  LayeredSnowBasin s(dir);
  ASSERT_EQ(s.Make(), 0) << s.basin.log.Text();
  for (int c = 1; c <= SnowBasin::kCols; ++c) s.SetCell(1, c, {5, -9999, 20}, {0, 0, 0});
  s.basin.model->SetDumpOptions(true, false, true, 2);
  EXPECT_EQ(s.Step(), 0);
  EXPECT_EQ(s.Step(), 0);
  EXPECT_EQ(s.basin.model->DumpFilesWritten(), 2);
  EXPECT_EQ(s.DumpFiles().size(), 2u);
  const std::string text = s.basin.log.Text();
  EXPECT_EQ(Occurrences(text, "maxDumpFiles=2 active!"), 1u) << text;
  // The repair message only for the first file: the second reached the maximum.
  EXPECT_EQ(Occurrences(text, "-repairAfterDump active!"), 1u) << text;
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::test
