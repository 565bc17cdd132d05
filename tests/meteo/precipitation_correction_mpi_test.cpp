// The grid correction of precipitation and the regional superposition on a small grid
// shared among 1 to 4 processes: every domain cell is computed by its owner alone and equals
// the value worked out by hand for it, so every process count gives the same grid.
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "meteo/meteo_input_fixture.h"
#include "meteo/meteointerpol.h"
#include "meteo/precipitation_correction_model.h"
#include "meteo/region_grid_fixture.h"
#include "meteo/regional_superposition_model.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

using test::RegionGridModel;

constexpr const char* kCorrectionSection =
    "[precipitation_correction]\n"
    "1     do_it\n"
    "0.0   Grenztemperatur\n"
    "1.05  Konstante Regen\n"
    "0.02  Anstieg Regen\n"
    "1.2   Konstante Schnee\n"
    "0.1   Anstieg Schnee\n";

double Precipitation(int r, int c) { return 1.0 + r + 0.5 * c; }
// Rain (4 °C), the threshold itself (snow), snow (-2.5 °C) and a missing value.
double Temperature(int r, int c) {
  const double t[4] = {4.0, 0.0, -2.5, -9999.0};
  return t[(r + c) % 4];
}
// Calm, 3.5 m/s and a missing value.
double Wind(int r, int c) {
  const double w[3] = {0.0, 3.5, -9999.0};
  return w[(r * c) % 3];
}

TEST(PrecipitationCorrectionGrid, EveryOwnCellTimesItsFactor) {
  test::ScratchDir dir("precicorr_grid_mpi");
  RegionGridModel model(dir);
  model.WriteControlFile(kCorrectionSection);
  // The one missing precipitation cell inside the domain stays as it is.
  GridMatrix p = model.AddGrid("precipitation", [](int r, int c) {
    return !RegionGridModel::InDomain(r, c) || (r == 2 && c == 3) ? -9999.0 : Precipitation(r, c);
  });
  model.AddGrid("temperature", Temperature);
  model.AddGrid("wind_speed", Wind);

  int code = -1;
  precicorrclass correction(code, model.context, {nullptr}, {""}, 0);
  ASSERT_EQ(code, 0) << model.log.Text();
  EXPECT_TRUE(correction.IsGridMode());  // no inputs, only grids
  correction.CorrectGrid();

  // Cells of the band that belong to a neighbour are left to it.
  for (int r = model.firstRow; r <= model.lastRow; ++r)
    for (int c = 1; c <= RegionGridModel::kCols; ++c)
      if (RegionGridModel::InDomain(r, c) && !model.IsOwn(r, c) && !(r == 2 && c == 3)) {
        EXPECT_EQ(p[r][c], Precipitation(r, c)) << r << " " << c;
      }

  const std::vector<double> whole = model.Combined(p);
  for (int r = 1; r <= RegionGridModel::kRows; ++r) {
    for (int c = 1; c <= RegionGridModel::kCols; ++c) {
      if (!RegionGridModel::InDomain(r, c)) continue;
      const double t = Temperature(r, c), w = Wind(r, c);
      // A missing temperature counts as rain, a missing wind as calm.
      const bool rain = t == 4.0 || t == -9999.0;
      const double wind = w == -9999.0 ? 0.0 : w;
      const double factor = rain ? 1.05 + 0.02 * wind : 1.2 + 0.1 * wind;
      const double expected = r == 2 && c == 3 ? -9999.0 : Precipitation(r, c) * factor;
      EXPECT_EQ(RegionGridModel::At(whole, r, c), expected) << r << " " << c;
    }
  }
  correction.DeleteModule();
}

TEST(PrecipitationCorrectionStations, InterpolatedGridOfCorrectedStationsScalesByTheFactor) {
  // Without temperature and wind every station is corrected with the rain constant, and an
  // inverse-distance grid is linear in the station values: the grid after the correction is
  // the grid before it times 1.1 in every cell, on every process.
  test::ScratchDir dir("precicorr_stations_mpi");
  test::MeteoModel model(dir);
  model.Write("precip.sta", test::StationFileText({200, 800, 1500}, {500, 1500, 3500}, {500, 2500, 3500},
                                                  {test::Record(2000, 1, 1, 0, {2.0, 4.0, 0.5}),
                                                   test::Record(2000, 1, 1, 1, {1.0, 1.0, 1.0})}));
  model.Write("run.ctl.intern", test::Section("precipitation", 1, {dir.File("precip.sta"), "unused"}) +
                                    "[precipitation_correction]\n1\n0\n1.1\n0.5\n1.3\n0.5\n");
  int code = 0;
  std::unique_ptr<meteointerpol> input = model.Make("precipitation", code);
  ASSERT_EQ(code, 0) << model.log.Text();
  input->Interpolate(0, 1, 1, 2000);
  std::vector<double> before;
  for (int r = model.firstRow; r <= model.lastRow; ++r)
    for (int c = 1; c <= test::MeteoModel::kCols; ++c) before.push_back(input->ResultGrid()[r][c]);

  precicorrclass correction(code, model.settings.context, {nullptr, input.get()}, {"", "precipitation"}, 1);
  ASSERT_EQ(code, 0) << model.log.Text();
  ASSERT_FALSE(correction.IsGridMode());
  correction.CorrectStationValues();
  input->Interpolate(0, 1, 1, 2000);
  std::size_t i = 0;
  for (int r = model.firstRow; r <= model.lastRow; ++r) {
    for (int c = 1; c <= test::MeteoModel::kCols; ++c, ++i) {
      ASSERT_GT(before[i], 0.0);
      EXPECT_NEAR(input->ResultGrid()[r][c], 1.1 * before[i], 1e-12 * before[i]) << r << " " << c;
    }
  }
  correction.DeleteModule();
  input->DeleteModule();
}

// Region layouts: one region (code 1 everywhere), or two regions 4 (rows 1..4) and 9 (rows
// 5..9) that blend across their border rows 4 and 5.
struct Layout {
  int regionCount;
  std::vector<int> rankOfCode;
  double (*region1)(int, int);
  double (*weight1)(int, int);
  double (*region2)(int, int);
  double (*weight2)(int, int);
};

double OneRegion(int, int) { return 1.0; }
double Full(int, int) { return 1.0; }
double Region1(int r, int) { return r <= 4 ? 4.0 : 9.0; }
double Weight1(int r, int) { return r == 4 ? 0.7 : r == 5 ? 0.6 : 1.0; }
double Region2(int r, int) { return r == 4 ? 9.0 : r == 5 ? 4.0 : 0.0; }
double Weight2(int r, int) { return r == 4 ? 0.3 : r == 5 ? 0.4 : 0.0; }

TEST(RegionalSuperpositionGrid, OneAndTwoRegionsWithStatistics) {
  const Layout layouts[] = {
      {1, {0, 1}, OneRegion, Full, nullptr, nullptr},
      {2, {0, 0, 0, 0, 1, 0, 0, 0, 0, 2}, Region1, Weight1, Region2, Weight2},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.regionCount);
    test::ScratchDir dir("superposition_mpi_" + std::to_string(layout.regionCount));
    RegionGridModel model(dir);
    const bool two = layout.regionCount == 2;
    // "mix" weighs temperature and precipitation by region; "scaled" is a plain multiple.
    const std::string regions = two ? "4 9" : "1";
    model.WriteControlFile(
        "[RegionalSuperposition]\n1 switch\n60 step\nNumberOfEntities = 2;\n"
        "mix {\n"
        "  entityinputgrid = temperature;\n  regions = " +
        regions + ";\n  weights = " + (two ? "1.0 3.0" : "2.0") +
        ";\n"
        "  entityinputgrid = precipitation;\n  regions = " +
        regions + ";\n  weights = " + (two ? "0.5 0" : "0.5") +
        ";\n"
        "  outputgrid = mix.asc;\n  writecode = 0;\n  outputtable = mix.stat;\n  statcode = 2001;\n}\n"
        "scaled {\n  entityinputgrid = temperature;\n  regions = " +
        regions + ";\n  weights = " + (two ? "-1 -1" : "-1") +
        ";\n  outputgrid = s.asc; writecode = 0; outputtable = s.stat; statcode = 0;\n}\n");
    auto region = [](double (*f)(int, int), double outside) {
      return [f, outside](int r, int c) { return RegionGridModel::InDomain(r, c) ? f(r, c) : outside; };
    };
    model.AddGrid("regression_regions", region(layout.region1, -9999.0));
    model.AddGrid("regression_weights1", region(layout.weight1, -9999.0));
    if (two) {
      model.AddGrid("regression_regions2", region(layout.region2, -9999.0));
      model.AddGrid("regression_weights2", region(layout.weight2, -9999.0));
    }
    model.AddGrid("temperature", [](int r, int c) { return 0.5 * r - 2.0 + 0.1 * c; });
    model.AddGrid("precipitation", [](int r, int c) { return Precipitation(r, c); });

    RegionalSuperpositionSettings settings;
    settings.registry = model.registry.Entries();
    settings.registrySize = model.registry.Capacity();
    settings.regionCount = layout.regionCount;
    settings.maxRegionCode = static_cast<int>(layout.rankOfCode.size()) - 1;
    settings.regionRankTable = &layout.rankOfCode;
    std::unique_ptr<RegionalSuperposition> rs;
    try {
      rs = std::make_unique<RegionalSuperposition>(model.context, settings);
    } catch (int code) {
      FAIL() << code << model.log.Text();
    }
    ASSERT_EQ(rs->EntityCount(), 2);
    rs->RunTimeStep(6, 2, 3, 2000);
    rs->WriteOutput();

    auto expectedMix = [two](int r, int c) {
      const double t = 0.5 * r - 2.0 + 0.1 * c, p = Precipitation(r, c);
      if (!two) return 2.0 * t + 0.5 * p;
      const double lower = 1.0 * t + 0.5 * p, upper = 3.0 * t;  // regions 4 and 9
      const double own = r <= 4 ? lower : upper, foreign = r <= 4 ? upper : lower;
      return own * Weight1(r, c) + foreign * Weight2(r, c);
    };
    const std::vector<double> mix = model.Combined(rs->Entity(0).OutputGrid());
    const std::vector<double> scaled = model.Combined(rs->Entity(1).OutputGrid());
    double zoneSum[3] = {0, 0, 0}, zoneCount[3] = {0, 0, 0};
    for (int r = 1; r <= RegionGridModel::kRows; ++r) {
      for (int c = 1; c <= RegionGridModel::kCols; ++c) {
        if (!RegionGridModel::InDomain(r, c)) {
          // Outside the domain the output keeps the nodata it started with.
          if (r >= model.firstRow && r <= model.lastRow) {
            EXPECT_EQ(rs->Entity(0).OutputGrid()[r][c], -9999.0);
          }
          continue;
        }
        EXPECT_NEAR(RegionGridModel::At(mix, r, c), expectedMix(r, c), 1e-12) << r << " " << c;
        // Weights that add up to 1 give the input back, whatever the blend.
        EXPECT_NEAR(RegionGridModel::At(scaled, r, c), -(0.5 * r - 2.0 + 0.1 * c), 1e-12) << r << " " << c;
        zoneSum[RegionGridModel::ZoneOf(c)] += expectedMix(r, c);
        zoneCount[RegionGridModel::ZoneOf(c)] += 1.0;
      }
    }
    // The output grid is found under the entity's name; "mix.asc" is only its file name.
    EXPECT_EQ(model.registrar.FindGrid("mix"), rs->Entity(0).OutputGridIndex());
    EXPECT_EQ(model.registrar.FindGrid("mix.asc"), 0);
    if (RegionGridModel::Rank() == 0) {
      const double* latest = rs->Entity(0).Statistics()->LatestValues();
      EXPECT_NEAR(latest[1], zoneSum[1] / zoneCount[1], 1e-12);
      EXPECT_NEAR(latest[2], zoneSum[2] / zoneCount[2], 1e-12);
    }
    rs->FlushBuffers();
    rs->DeleteModule();
    EXPECT_EQ(model.registrar.FindGrid("mix"), 0);
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo
