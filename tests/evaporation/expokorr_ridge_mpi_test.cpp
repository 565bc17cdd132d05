// An east-west ridge on a 7 x 7 grid at 47 N through a summer day, hour by hour, with two
// sub-steps per step. The domain dealt out among the processes must give the shadow, the
// factor and the corrected temperature bit for bit as one process computes them on the
// undivided grid, with 1 and with 4 threads; and the shadow must fall where the terrain
// puts it: north of the ridge in the lower morning and afternoon sun, nowhere at noon.
#include <gtest/gtest.h>
#include <mpi.h>
#include <omp.h>

#include <cstring>
#include <string>
#include <vector>

#include "evaporation/expokorr_fixture.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

using test::MpiRank;
using test::ScratchDir;
using test::Terrain;
using test::TerrainModel;

constexpr double kNodata = TerrainModel::kNodata;

// Rows 1..3 climb 200 m per 100 m cell to the ridge in row 4, rows 5..7 fall 100 m per
// cell to the south; the ground rises 3 m per column to the east.
double RowBase(int r) {
  const double base[8] = {0, 400, 600, 800, 1000, 900, 800, 700};
  return base[r];
}

Terrain Ridge() {
  Terrain t;
  t.rows = t.cols = 7;
  t.cellsize = 100.0;
  t.latitude = 47.0;
  t.longitude = 15.0;
  t.referenceMeridian = 15.0;
  t.zone = [](int r, int c) { return r == 7 && c == 1 ? kNodata : 1.0; };
  t.elevation = [](int r, int c) { return RowBase(r) + 3.0 * c; };
  t.slope = [](int r, int) { return r < 4 ? 63.43494882 : r == 4 ? 0.0 : 45.0; };
  t.aspect = [](int r, int) { return r < 4 ? 0.0 : r == 4 ? 90.0 : 180.0; };
  t.sunshine = [](int r, int c) { return r == 5 && c == 5 ? 0.05 : 0.6; };
  return t;
}

double Temperature(int step, int r, int c) { return 14.0 + 0.25 * step - 0.6 * r + 0.1 * c; }

struct DayResult {
  // Per step: shadow, factor and corrected temperature of every cell, one after another.
  std::vector<std::vector<double>> steps;
};

// The 24 hourly steps of 21 June; on rank 0 the whole grid's values, gathered from the
// processes' own cells when `decompose`.
DayResult RunDay(bool decompose, int threads) {
  omp_set_num_threads(threads);
  ScratchDir dir(std::string("expokorr_ridge_") + (decompose ? "d" : "w") + std::to_string(threads));
  TerrainModel m(dir, Ridge(), test::RadiationSection(1, 60, 2, 1.5, 1, 2), decompose);
  const int code = m.Make();
  EXPECT_EQ(code, 0) << m.log.Text();
  DayResult result;
  if (code != 0) return result;
  for (int hour = 1; hour <= 24; ++hour) {
    m.SetTemperature([hour](int r, int c) { return Temperature(hour, r, c); });
    m.model->RunTimeStep(hour, 21, 6, 2020);
    std::vector<double> all;
    for (int index : {m.model->ShadowIndex(), m.model->FactorIndex(), m.model->CorrectedTemperatureIndex()}) {
      const std::vector<double> v = m.Combined(m.Grid(index));
      all.insert(all.end(), v.begin(), v.end());
    }
    result.steps.push_back(all);
  }
  m.model->DeleteModule();
  return result;
}

double Cell(const DayResult& d, int hour, int grid, int r, int c) {
  return d.steps[static_cast<std::size_t>(hour - 1)][static_cast<std::size_t>(grid * 49 + (r - 1) * 7 + c - 1)];
}

bool SameBits(const DayResult& a, const DayResult& b) {
  if (a.steps.size() != b.steps.size()) return false;
  for (std::size_t s = 0; s < a.steps.size(); ++s) {
    if (a.steps[s].size() != b.steps[s].size()) return false;
    if (std::memcmp(a.steps[s].data(), b.steps[s].data(), a.steps[s].size() * sizeof(double)) != 0) return false;
  }
  return true;
}

TEST(RadiationCorrectionRidge, SameBitsForAnyProcessAndThreadCount) {
  // Every process runs the undivided grid too (the barriers of the sub-steps are collective);
  // only rank 0's copy sweeps the shadow and serves as the reference.
  const DayResult whole1 = RunDay(false, 1);
  const DayResult split1 = RunDay(true, 1);
  const DayResult whole4 = RunDay(false, 4);
  const DayResult split4 = RunDay(true, 4);
  if (MpiRank() != 0) return;
  ASSERT_EQ(whole1.steps.size(), 24u);
  EXPECT_TRUE(SameBits(whole1, split1));
  EXPECT_TRUE(SameBits(whole1, whole4));
  EXPECT_TRUE(SameBits(whole1, split4));

  enum { kShadow = 0, kFactor = 1, kCorrected = 2 };
  auto northShadow = [&](int hour) {
    double sum = 0;
    for (int r = 1; r <= 3; ++r)
      for (int c = 1; c <= 7; ++c) sum += Cell(whole1, hour, kShadow, r, c);
    return sum;
  };
  auto anyShadow = [&](int hour) {
    double sum = 0;
    for (int r = 1; r <= 7; ++r)
      for (int c = 1; c <= 7; ++c) sum += Cell(whole1, hour, kShadow, r, c);
    return sum;
  };
  // Steps ending at 10 and 15 h: the sun about 54 degrees high in the south-east and
  // south-west drops the sun line less than the 200 m per cell of the north flank.
  EXPECT_GT(northShadow(10), 0.0);
  EXPECT_GT(northShadow(15), 0.0);
  // Around noon the sun stands 66 degrees high: nothing is in shadow.
  EXPECT_EQ(anyShadow(13), 0.0);
  EXPECT_EQ(anyShadow(12), 0.0);
  // At night nothing is in shadow, no factor, and the temperature stays as it is.
  for (int hour : {1, 2, 23, 24}) {
    EXPECT_EQ(anyShadow(hour), 0.0) << hour;
    EXPECT_EQ(Cell(whole1, hour, kFactor, 2, 4), 0.0) << hour;
    EXPECT_EQ(Cell(whole1, hour, kCorrected, 2, 4), Temperature(hour, 2, 4)) << hour;
  }
  // At noon the steep north flank gets far less than the south flank, the flat ridge 1.
  EXPECT_LT(Cell(whole1, 13, kFactor, 2, 4), 0.5);
  EXPECT_GT(Cell(whole1, 13, kFactor, 6, 4), 1.0);
  EXPECT_EQ(Cell(whole1, 13, kFactor, 4, 4), 1.0);
  // Warmer on the sunny side, colder on the shady side.
  EXPECT_GT(Cell(whole1, 13, kCorrected, 6, 4), Temperature(13, 6, 4));
  EXPECT_LT(Cell(whole1, 13, kCorrected, 2, 4), Temperature(13, 2, 4));
  // Outside the domain nothing is computed (the gather leaves 0 there).
  EXPECT_EQ(Cell(whole1, 13, kFactor, 7, 1), 0.0);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo
