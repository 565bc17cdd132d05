// The radiation correction on small terrains in one process: the worked numbers, the
// settings it refuses, the methods and switches, and the release of its grids.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "evaporation/expokorr_fixture.h"
#include "framework/solar_geometry.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

using test::RadiationSection;
using test::ScratchDir;
using test::Terrain;
using test::TerrainModel;

// Runs the radiation correction on a 4 x 4 terrain and compares its grids with numbers worked out
// by hand. TerrainModel is built from a scratch directory, a terrain and the text of a
// control-file section; Make() has to return 0 before a test goes on to run the model. RunTimeStep
// then fills the grids, which the tests reach through the model's index getters and compare cell
// by cell with ForOwnCells. One case replaces RunTimeStep by its own sun and the calls BeginSums,
// SetSubstepSun, AddSubstepRadiation and NormaliseFactors, in that order.
constexpr double kNodata = TerrainModel::kNodata;

// A 4 x 4 terrain with one cell outside the domain.
Terrain SmallTerrain() {
  Terrain t;
  t.rows = t.cols = 4;
  t.zone = [](int r, int c) { return r == 1 && c == 1 ? kNodata : 1.0; };
  // The value differs between a cell and its mirror image, 13.5 at (2, 3) but 14.0 at (3, 2), so
  // swapped row and column indices show up in the temperature checks.
  t.temperature = [](int r, int c) { return 10.0 + r + 0.5 * c; };
  return t;
}

// Calls check with 1-based indices for the cells whose zone is not nodata, 15 of the 16 in
// SmallTerrain. It asks the terrain's own zone function, not a grid of the model, so a wrong model
// grid cannot hide cells from the check.
template <typename Check>
void ForOwnCells(const TerrainModel& m, Check check) {
  for (int r = 1; r <= m.terrain.rows; ++r)
    for (int c = 1; c <= m.terrain.cols; ++c)
      if (m.terrain.zone(r, c) != kNodata) check(r, c);
}

TEST(RadiationCorrection, WorkedNumbers) {
  // Each check gets a fresh scratch directory. A failed ASSERT inside a check returns from that
  // lambda only, so the remaining cases still run.
  struct Case {
    const char* name;
    std::function<void(ScratchDir&)> check;
  };
  const std::vector<Case> cases = {
      {"a flat cell lit in every sub-step gets the factor 1 exactly",
       [](ScratchDir& dir) {
         // The arguments are, in order, the module switch, the step in minutes, the method, the
         // scaling factor k, the interval N in steps and the number of sub-steps.
         TerrainModel m(dir, SmallTerrain(), RadiationSection(1, 60, 1, 1.0, 1, 4), false);
         ASSERT_EQ(m.Make(), 0) << m.log.Text();
         // The arguments are the hour at which the step ends, then day, month and year: this is
         // the hour from 12 to 13 on 21 June.
         m.model->RunTimeStep(13, 21, 6, 2020);
         ASSERT_GT(m.model->FlatSurfaceSum(), 0.0);
         GridMatrix f = m.Grid(m.model->FactorIndex()), ieff = m.Grid(m.model->IeffIndex());
         ForOwnCells(m, [&](int r, int c) {
           // Exact comparison is justified because the cell's sum has the same bits as the flat
           // surface's sum, as the next check demands, and a finite nonzero number divided by
           // itself is exactly 1.
           EXPECT_EQ(f[r][c], 1.0) << r << " " << c;
           EXPECT_EQ(ieff[r][c], m.model->FlatSurfaceSum()) << r << " " << c;
         });
         EXPECT_EQ(f[1][1], kNodata);
       }},
      {"a step all at night gives factor 0 and the air temperature",
       [](ScratchDir& dir) {
         Terrain t = SmallTerrain();
         // By day a tilted cell would get a factor other than that of flat ground, so the zeros
         // below come from the night and not from the shape of the terrain.
         t.slope = [](int, int) { return 30.0; };
         TerrainModel m(dir, t, RadiationSection(1, 60, 2, 3.0, 1, 2), false);
         ASSERT_EQ(m.Make(), 0) << m.log.Text();
         m.model->RunTimeStep(2, 21, 6, 2020);
         EXPECT_EQ(m.model->FlatSurfaceSum(), 0.0);
         GridMatrix f = m.Grid(m.model->FactorIndex()), ieff = m.Grid(m.model->IeffIndex());
         GridMatrix tc = m.Grid(m.model->CorrectedTemperatureIndex());
         ASSERT_NE(tc, nullptr);
         ForOwnCells(m, [&](int r, int c) {
           EXPECT_EQ(f[r][c], 0.0);
           EXPECT_EQ(ieff[r][c], 0.0);
           // With f = 0 the logarithm has no finite value, and the fixed cooling of 1.6094 k A
           // must not step in either: although k is 3, the air temperature has to come back
           // unchanged.
           EXPECT_EQ(tc[r][c], m.terrain.temperature(r, c));
         });
       }},
      {"a steep slope facing a low sun adds at most 5 cos Z I",
       [](ScratchDir& dir) {
         Terrain t = SmallTerrain();
         const double azimuth = 1.0;
         t.slope = [](int, int) { return 89.0; };
         // The terrain takes its aspect in degrees and the sun its azimuth in radians. Turning 1.0
         // rad into about 57.3 degrees makes the slope face the sun squarely.
         t.aspect = [azimuth](int, int) { return azimuth * 180.0 / kSolarPi; };
         TerrainModel m(dir, t, RadiationSection(1, 60, 3, 1.0, 1, 1), false);
         ASSERT_EQ(m.Make(), 0) << m.log.Text();
         expokorrklasse::SubstepSun sun;
         sun.night = false;
         sun.azimuth = azimuth;
         // A sun 0.1 rad high gives cos Z = 0.0998, while the 89 degree slope meets the beam
         // almost at a right angle, with a cosine of 0.9966. Uncapped, the slope would get about
         // 9.98 times the flat ground's radiation, so the limit of 5 takes effect and leaves 5 x
         // 0.0998 x 100 = 49.9.
         sun.elevation = 0.1;
         sun.zenith = 0.5 * kSolarPi - 0.1;
         sun.cosZenith = std::cos(sun.zenith);
         sun.beam = 100.0;
         // BeginSums comes first so that the sums hold this one sub-step alone, and the factors
         // can only be formed once its radiation has been added.
         m.model->BeginSums();
         m.model->SetSubstepSun(sun);
         m.model->AddSubstepRadiation(true);
         m.model->NormaliseFactors();
         GridMatrix f = m.Grid(m.model->FactorIndex()), ieff = m.Grid(m.model->IeffIndex());
         ForOwnCells(m, [&](int r, int c) {
           EXPECT_EQ(ieff[r][c], 5.0 * sun.cosZenith * 100.0);
           EXPECT_NEAR(f[r][c], 5.0, 1e-12);
         });
       }},
      {"factor 0.2 takes T - 1.6094 k A, factor 1 leaves T",
       [](ScratchDir&) {
         // The arguments after the factor are the flat radiation, k and A. The limit 0.2 itself
         // belongs to the fixed branch: with k A = 1 that gives 8.3906, whereas ln 0.2 = -1.609438
         // would give 8.390562, and the exact comparison tells the two apart.
         EXPECT_EQ(ExposureCorrectedTemperature(10.0, 0.2, 1.0, 2.0, 0.5), 10.0 - 1.6094 * 2.0 * 0.5);
         EXPECT_EQ(ExposureCorrectedTemperature(10.0, 1.0, 1.0, 2.0, 0.5), 10.0);
         EXPECT_EQ(ExposureCorrectedTemperature(10.0, 0.5, 1.0, 2.0, 0.5), 10.0 + 2.0 * 0.5 * std::log(0.5));
         EXPECT_EQ(ExposureCorrectedTemperature(10.0, 0.0, 0.0, 2.0, 0.5), 10.0);  // no radiation at all
       }},
      {"N = 3 computes on steps 1, 4, 7",
       [](ScratchDir& dir) {
         TerrainModel m(dir, SmallTerrain(), RadiationSection(1, 60, 4, 1.0, 3, 1), false);
         ASSERT_EQ(m.Make(), 0) << m.log.Text();
         // The grid is fetched once and read after each step, so the test relies on the model
         // keeping the same grid from step to step.
         GridMatrix tc = m.Grid(m.model->CorrectedTemperatureIndex());
         ASSERT_NE(tc, nullptr);
         std::vector<int> computed;
         for (int step = 1; step <= 8; ++step) {
           // A temperature that is uniform over the grid but new in each step works as a time
           // stamp: after step 2 a grid left over from step 1 still holds 101, not 102.
           m.SetTemperature([step](int, int) { return 100.0 + step; });
           // Steps 1 to 8 end at 9 to 16 h, in daylight, so the flat cell has radiation and a
           // factor of 1 whenever the model computes.
           m.model->RunTimeStep(8 + step, 21, 6, 2020);
           // A flat lit cell has factor 1: its corrected temperature is the step's own.
           if (tc[2][2] == 100.0 + step) computed.push_back(step);
         }
         EXPECT_EQ(computed, (std::vector<int>{1, 4, 7}));
       }},
      {"sun azimuth exactly pi/2 belongs to the first quadrant",
       [](ScratchDir&) {
         // The literal is rounded up and lies about 1e-13 above the double nearest to pi/2. A
         // quadrant limit taken at full double precision would put it in the second quadrant.
         const RayDirection d = ShadowRayDirection(1.570796326795);
         // Rows count southwards and columns eastwards, so the step (1, -1) leads south-west, away
         // from a sun in the north-east quadrant.
         EXPECT_EQ(d.rowStep, 1);
         EXPECT_EQ(d.columnStep, -1);
       }},
      {"a 1440-minute step registers the night temperature even when off",
       [](ScratchDir& dir) {
         // With the switch at 0 the section may end after the step length: Make() has to succeed
         // without method, k or the other values.
         TerrainModel m(dir, SmallTerrain(), "[radiation_correction]\n0\n1440\n", false);
         ASSERT_EQ(m.Make(), 0) << m.log.Text();
         const int i = m.Find("temperature_night");
         ASSERT_GT(i, 0);
         EXPECT_EQ(i, m.model->NightTemperatureIndex());
         EXPECT_EQ(m.table[i].fileName, "$$temperature_night$$");
         EXPECT_EQ(m.Find("radiation_correction"), 0);
         m.SetTemperature([](int r, int c) { return -3.0 + r * c; });
         m.model->RunTimeStep(24, 5, 1, 2020);
         // The night grid takes over the temperature of the step that has just run, although the
         // correction itself is off and no factor grid is registered.
         ForOwnCells(m, [&](int r, int c) { EXPECT_EQ(m.table[i].grid[r][c], -3.0 + r * c); });
         EXPECT_EQ(m.table[i].grid[1][1], kNodata);
         EXPECT_EQ(m.model->GetRadiationCorrectionGrid(), nullptr);
       }},
      {"an hourly step refers to the temperature itself",
       [](ScratchDir& dir) {
         TerrainModel m(dir, SmallTerrain(), RadiationSection(1, 60, 2, 1.0, 1, 1), false);
         ASSERT_EQ(m.Make(), 0) << m.log.Text();
         EXPECT_EQ(m.Find("temperature_night"), 0);
         // This compares the grids themselves, not their values: the model must use the
         // temperature grid directly instead of a copy.
         EXPECT_EQ(m.model->NightTemperature(), m.temperature);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ScratchDir dir("expokorr_worked");
    k.check(dir);
  }
}

// The exposure correction of the temperature weighs ln f with the relative sunshine A, or
// with 0.5 where no sunshine grid exists: a sunny south slope warms, a north slope that the
// noon sun hardly reaches (f <= 0.2) cools by 1.6094 k A.
TEST(RadiationCorrection, TemperatureCorrectionWeighsTheSunshine) {
  struct Case {
    double aspect, slope;
    double sunshine;  // negative: no sunshine grid
    bool warms;
  } cases[] = {
      {180.0, 30.0, -1.0, true},
      {180.0, 30.0, 0.8, true},
      {0.0, 70.0, -1.0, false},
      {0.0, 70.0, 0.3, false},
  };
  const double k = 2.0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.aspect) + " " + std::to_string(c.sunshine));
    ScratchDir dir("expokorr_sunshine_share");
    Terrain t = SmallTerrain();
    t.slope = [&c](int, int) { return c.slope; };
    t.aspect = [&c](int, int) { return c.aspect; };
    if (c.sunshine >= 0) t.sunshine = [&c](int, int) { return c.sunshine; };
    // Method 4 corrects the temperature but casts no shadow, so the factor depends on slope,
    // aspect and sun alone.
    TerrainModel m(dir, t, RadiationSection(1, 60, 4, k, 1, 4), false);
    ASSERT_EQ(m.Make(), 0) << m.log.Text();
    m.model->RunTimeStep(13, 21, 6, 2020);
    GridMatrix f = m.Grid(m.model->FactorIndex());
    GridMatrix tc = m.Grid(m.model->CorrectedTemperatureIndex());
    ASSERT_NE(tc, nullptr);
    const double A = c.sunshine >= 0 ? c.sunshine : 0.5;
    ForOwnCells(m, [&](int r, int col) {
      const double air = m.terrain.temperature(r, col);
      EXPECT_EQ(f[r][col] > 1.0, c.warms) << f[r][col];
      // The limit matches the model's: at exactly 0.2 the fixed cooling applies. With k = 2 and no
      // sunshine grid A is 0.5, so that cooling is 1.6094 degrees; with A = 0.3 it is 0.9656.
      const double expected = f[r][col] > 0.2 ? air + k * A * std::log(f[r][col]) : air - 1.6094 * k * A;
      EXPECT_NEAR(tc[r][col], expected, 1e-12) << f[r][col];
      EXPECT_EQ(tc[r][col] > air, c.warms);
    });
  }
}

TEST(RadiationCorrection, RefusedSettings) {
  struct Case {
    std::string section;
    int code;
    const char* text;
  };
  // Methods 0 and 6 lie just outside the accepted range 1 to 5. The last section is written out by
  // hand because it needs a word where k belongs.
  const Case cases[] = {
      {"[other]\n1\n", 17, "[radiation_correction]"},
      {RadiationSection(1, 60, 0, 1.0, 1, 1), 17, "methode of correction for [radiation_correction] is 0"},
      {RadiationSection(1, 60, 6, 1.0, 1, 1), 17, "methode of correction for [radiation_correction] is 6"},
      {RadiationSection(1, 60, 2, 1.0, 1, 0), 17, "number of splittings for [radiation_correction] is 0"},
      {RadiationSection(1, 60, 2, 1.0, 1, -2), 17, "number of splittings for [radiation_correction] is -2"},
      {"[radiation_correction]\n1\n60\n2\ntk.asc\n0\nabc\n", 17, "scaling factor for Tkorr for [radiation_correction]"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.section);
    ScratchDir dir("expokorr_refused");
    TerrainModel m(dir, SmallTerrain(), k.section, false);
    EXPECT_EQ(m.Make(), k.code);
    EXPECT_TRUE(m.log.Contains(k.text)) << m.log.Text();
  }
}

TEST(RadiationCorrection, FullGridTable) {
  ScratchDir dir("expokorr_full");
  TerrainModel m(dir, SmallTerrain(), RadiationSection(1, 60, 2, 1.0, 1, 1), false);
  // The start index is read once, before the loop changes the table, so filling entries does not
  // move the loop's start.
  for (int i = m.table.FirstFreeIndex(); i < GridTable::kFullIndex; ++i) {
    m.table[i].fileName = "filler";
    m.table[i].name = "filler" + std::to_string(i);
  }
  EXPECT_EQ(m.Make(), 12);
  EXPECT_TRUE(m.log.Contains("no free grid left1000")) << m.log.Text();
}

// Mid times one sixtieth of an hour apart come within 0.01 h of the step's end: adding them
// up from the first would let a 61st sub-step in, 1/60 more radiation on the flat.
TEST(RadiationCorrection, SixtySubstepsOfAnHourAreSixty) {
  double sums[2] = {0, 0};
  const int splittings[2] = {1, 60};
  for (int i = 0; i < 2; ++i) {
    ScratchDir dir("expokorr_sixty");
    TerrainModel m(dir, SmallTerrain(), RadiationSection(1, 60, 3, 1.0, 1, splittings[i]), false);
    ASSERT_EQ(m.Make(), 0) << m.log.Text();
    m.model->RunTimeStep(13, 21, 6, 2020);
    sums[i] = m.model->FlatSurfaceSum();
  }
  ASSERT_GT(sums[0], 0.0);
  // The single sub-step uses one sun position for the hour and the sixty use sixty, so the sums
  // agree only closely. A ratio near 1 also requires each sub-step to count with its share of the
  // hour.
  EXPECT_NEAR(sums[1] / sums[0], 1.0, 0.005);  // one more sub-step would add 0.0167
}

TEST(RadiationCorrection, GridsTakeFreeEntriesOnlyAroundAHole) {
  ScratchDir dir("expokorr_hole");
  TerrainModel m(dir, SmallTerrain(), RadiationSection(1, 60, 2, 1.0, 1, 1), false);
  const int hole = m.table.FirstFreeIndex();
  for (int i : {hole, hole + 1}) {
    m.table[i].fileName = "other.asc";
    m.table[i].name = "other" + std::to_string(i);
  }
  // Now the entry at hole is free, hole + 1 is taken and the free ones go on from hole + 2. A
  // model that claimed a block of consecutive entries from the first free one would overwrite its
  // neighbour.
  m.owner.ReleaseGrid(hole);  // a released entry in front of a live one
  ASSERT_EQ(m.Make(), 0) << m.log.Text();
  EXPECT_EQ(m.model->FactorIndex(), hole);
  EXPECT_EQ(m.table[hole + 1].name, "other" + std::to_string(hole + 1));
  EXPECT_EQ(m.model->ShadowIndex(), hole + 2);
  EXPECT_EQ(m.model->IeffIndex(), hole + 3);
  EXPECT_EQ(m.model->CorrectedTemperatureIndex(), hole + 4);
}

TEST(RadiationCorrection, MethodsAndSwitches) {
  // A wall along row 2 that shades the rows north of it in a low winter sun.
  Terrain t = SmallTerrain();
  t.elevation = [](int r, int) { return r == 3 ? 900.0 : 500.0; };
  // Method 5 is expected to end up as method 2, with the same shading and corrected temperature.
  // Switch 2 still computes the grids but hands out no factor grid.
  struct Case {
    int moduleSwitch, method;
    int expectedMethod;
    bool shading, correctedTemperature, handsFactor;
  };
  const Case cases[] = {
      {1, 1, 1, true, false, true}, {1, 2, 2, true, true, true}, {1, 3, 3, false, false, true},
      {1, 4, 4, false, true, true}, {1, 5, 2, true, true, true}, {2, 2, 2, true, true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.moduleSwitch << " " << k.method);
    ScratchDir dir("expokorr_methods");
    TerrainModel m(dir, t, RadiationSection(k.moduleSwitch, 60, k.method, 1.0, 1, 1), false);
    ASSERT_EQ(m.Make(), 0) << m.log.Text();
    EXPECT_EQ(m.model->Method(), k.expectedMethod);
    EXPECT_EQ(m.Find("corr_temperature") > 0, k.correctedTemperature);
    EXPECT_EQ(m.model->GetRadiationCorrectionGrid() != nullptr, k.handsFactor);
    // 11 h local in mid-December at 47 N: the sun stands about 18 degrees high in the south.
    m.model->RunTimeStep(12, 15, 12, 2020);
    GridMatrix shadow = m.Grid(m.model->ShadowIndex());
    double shaded = 0;
    ForOwnCells(m, [&](int r, int c) { shaded += shadow[r][c]; });
    if (k.shading) {
      EXPECT_EQ(shadow[2][3], 1.0);  // right north of the wall
      EXPECT_GT(shaded, 0.0);
    } else {
      EXPECT_EQ(shaded, 0.0);
    }
    // The indices are saved before the module is deleted so that the table entries themselves can
    // be checked afterwards, not just their names. The corrected temperature is left out because
    // methods 1 and 3 have none.
    const int indices[] = {m.model->FactorIndex(), m.model->ShadowIndex(), m.model->IeffIndex()};
    m.model->DeleteModule();
    for (const char* name : {"radiation_correction", "Shadow", "Ieff_max", "corr_temperature"})
      EXPECT_EQ(m.Find(name), 0) << name;
    for (int i : indices) EXPECT_TRUE(m.table[i].IsFree());
  }
}

TEST(RadiationCorrection, ShadowWrittenOncePerStepWhateverTheSubsteps) {
  ScratchDir dir("expokorr_shadow_files");
  // Three sub-steps in each of two steps would leave up to six shadow files if the writing were
  // done per sub-step; two are expected.
  TerrainModel m(dir, SmallTerrain(), RadiationSection(1, 60, 1, 1.0, 1, 3, 2, 2), false);
  ASSERT_EQ(m.Make(), 0) << m.log.Text();
  m.model->RunTimeStep(10, 21, 6, 2020);
  m.model->RunTimeStep(11, 21, 6, 2020);
  std::vector<std::string> shadowFiles, factorFiles;
  for (const auto& f : std::filesystem::directory_iterator(dir.Path())) {
    const std::string name = f.path().filename().string();
    if (name.rfind("shadow", 0) == 0) shadowFiles.push_back(name);
    if (name.rfind("exkorr", 0) == 0) factorFiles.push_back(name);
  }
  // A directory iterator returns entries in no specified order, so the names are sorted before the
  // comparison.
  std::sort(shadowFiles.begin(), shadowFiles.end());
  EXPECT_EQ(shadowFiles, (std::vector<std::string>{"shadow_20200621.010", "shadow_20200621.011"}));
  EXPECT_EQ(factorFiles.size(), 2u);
}

TEST(RadiationCorrection, TemperatureFourteenAndNoTemperature) {
  Terrain t = SmallTerrain();
  t.temperatureName = "temperature_14";
  ScratchDir dir("expokorr_t14");
  TerrainModel m(dir, t, RadiationSection(1, 1440, 2, 1.0, 1, 1), false);
  ASSERT_EQ(m.Make(), 0) << m.log.Text();
  EXPECT_GT(m.Find("corr_temperature"), 0);
  EXPECT_GT(m.Find("temperature_night"), 0);

  // Under this name the model finds no temperature, so neither the corrected nor the night grid
  // may appear, even with a daily step. The radiation part must still run.
  t.temperatureName = "air";
  ScratchDir dir2("expokorr_no_t");
  TerrainModel n(dir2, t, RadiationSection(1, 1440, 2, 1.0, 1, 1), false);
  ASSERT_EQ(n.Make(), 0) << n.log.Text();
  EXPECT_EQ(n.Find("corr_temperature"), 0);
  EXPECT_EQ(n.Find("temperature_night"), 0);
  n.model->RunTimeStep(24, 21, 6, 2020);
  EXPECT_GT(n.model->FlatSurfaceSum(), 0.0);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo
