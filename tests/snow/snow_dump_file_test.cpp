// Dump files of snow cells with snow layers out of order: which layers are wrong, the file's
// name and content, absent grids as nodata, the per-process limit and a file that cannot be
// made.

#include "snow/snow_dump_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "snow/snow_fixture.h"

namespace kalmo::test {
namespace {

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

}  // namespace
}  // namespace kalmo::test
