// Construction checks, the split of long steps, the deposition index over a split step and
// the storage-file section of the snow model.

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "snow/snow_fixture.h"
#include "support/thrown_code.h"

namespace kalmo::test {
namespace {
namespace KALMO_TEST_FILE {

std::string ExtraBlock(double maxDepSlope, double maxDepFactor, double minSlide, double slideFrac, double lwin,
                       double lwout, const std::string& scaling, const std::string& firstLine = "pack.asc") {
  auto n = [](double x) { return std::to_string(x) + "\n"; };
  return firstLine +
         "\n0\npack.stat 2001\nsurf.asc\n0\nsurf.stat 2001\nin.asc\n0\nin.stat 2001\nmob.asc\n0\n"
         "mob.stat 2001\ndep.asc\n0\ndep.stat 2001\n" +
         n(maxDepSlope) + n(maxDepFactor) + n(minSlide) + n(slideFrac) + n(lwin) + n(lwout) + scaling;
}

void AddEnergyInputs(SnowBasin& b) {
  b.AddGrid("cloudiness", 0.5);
  b.AddGrid("air_humidity", 0.8);
  b.AddGrid("AspectCorrectedGlobalRadiation", 0.0);
  b.AddGrid("wind_speed", 2.0);
}

TEST(SnowModel, ConstructionBounds) {
  struct Case {
    int method;
    std::string extra;
    int code;
    std::string text;
  } cases[] = {
      {5, ExtraBlock(55, 1, 30, 0.01, 1, 3, "1.0\n"), 0, ""},
      {5, ExtraBlock(0, 1, 30, 0.01, 1, 1, "1.0\n"), 0, ""},
      {5, ExtraBlock(55, 1, 0, 0.01, 1, 1, "1.0\n"), 407, "minSlideSlope not within"},
      {5, ExtraBlock(55, 1, 30, 0.01, 1, 3.01, "1.0\n"), 408, "LWOUTcorr not within"},
      {5, ExtraBlock(55, 1, 30, 0.01, 0, 1, "1.0\n"), 408, "LWINcorr not within"},
      {5, ExtraBlock(55, 1, 30, 0, 1, 1, "1.0\n"), 408, "slideMassFrac not within"},
      {5, ExtraBlock(91, 1, 30, 0.01, 1, 1, "1.0\n"), 405, "maxDepositionSlope not within"},
      {5, ExtraBlock(55, 0, 30, 0.01, 1, 1, "1.0\n"), 406, "maxDepositionFactor not within"},
      {5, ExtraBlock(55, 1, 30, 0.01, 1, 1, "1.0\n", "x"), 404, "cannot read additional parameters"},
      {5, ExtraBlock(55, 1, 30, 0.01, 1, 1, ""), 0, "Could not read the optional parameter EnBalScaling"},
      // An EnBalScaling that begins as a number must be one: "1,5" was 1.
      {5, ExtraBlock(55, 1, 30, 0.01, 1, 1, "1,5\n"), 17,
       "EnBalScaling for [snow_model]; snow_model: \"1,5\" is not a number"},
      {15, "", 17, "allowed are the snow methods 1 to 14"},
      {0, "", 17, "allowed are the snow methods 1 to 14"},
  };
  for (const Case& c : cases) {
    ScratchDir dir("snow_bounds");
    SnowSectionValues v;
    v.method = c.method;
    v.extra = c.extra;
    SnowBasin basin(dir, SnowSection(v), false);
    AddEnergyInputs(basin);
    EXPECT_EQ(basin.Make(), c.code) << c.text << "\n" << basin.log.Text();
    if (!c.text.empty()) {
      EXPECT_TRUE(basin.log.Contains(c.text)) << basin.log.Text();
    }
  }
}

TEST(SnowModel, RainSnowThresholdRaisedToMeltThreshold) {
  ScratchDir dir("snow_t0r");
  SnowSectionValues v;
  v.T0R = -1;
  v.T0 = 0;
  SnowBasin basin(dir, SnowSection(v), false);
  ASSERT_EQ(basin.Make(), 0);
  EXPECT_EQ(basin.model->T0R(), 0.0);
  EXPECT_TRUE(basin.log.Contains("T0R was set to T0!"));
}

TEST(SnowModel, SwitchedOff) {
  ScratchDir dir("snow_off");
  SnowSectionValues v;
  v.moduleSwitch = 0;
  SnowBasin basin(dir, SnowSection(v), false);
  ASSERT_EQ(basin.Make(), 0);
  EXPECT_EQ(basin.model->GetMethod(), 0);
  EXPECT_EQ(basin.model->GetSolidSnowStorageGrid(), nullptr);
  EXPECT_EQ(basin.owner.FindGrid("snowstorage_solid"), 0);
}

// 720 minutes: one call with the air temperature; 1440: a night call and a day call.
TEST(SnowModel, LongStepsSplitIntoNightAndDay) {
  for (double minutes : {720.0, 1440.0}) {
    ScratchDir dir("snow_split");
    SnowSectionValues v;
    v.stepMinutes = minutes;
    v.CWH = 0;
    SnowBasin basin(dir, SnowSection(v), false);
    GridMatrix night = basin.AddGrid("temperature_night", -5.0);
    ASSERT_EQ(basin.Make(), 0) << basin.log.Text();
    basin.SetAll(basin.temperature, 5.0);
    basin.model->ComputeTimeStep(12, 15, 3, 2020);
    const double solid = basin.Grid("snowstorage_solid")[2][2];
    const double out = basin.Grid("snowcover_outflow")[2][2];
    if (minutes == 720) {
      EXPECT_EQ(solid, 0.0);  // all rain at +5 °C, nothing frozen
      EXPECT_NEAR(out, 1.0, 1e-12);
    } else {
      const double ns = basin.model->nightShare, ds = basin.model->dayShare;
      ASSERT_GT(ns, 0);
      ASSERT_GT(ds, 0);
      EXPECT_NEAR(ns + ds, 1.0, 1e-12);
      // Night snow ns, day rain ds; the day melts 5 * 3 * ds of the night snow at most.
      EXPECT_NEAR(solid, std::max(0.0, ns - 15 * ds), 1e-12);
      EXPECT_NEAR(solid + out, 1.0, 1e-12);
    }
    (void)night;
  }
}

// A step of more than half a day without the night temperature names the step, the section and
// where the night temperature comes from.
TEST(SnowModel, LongStepWithoutNightTemperatureNamesTheStep) {
  ScratchDir dir("snow_no_night");
  SnowSectionValues v;
  v.stepMinutes = 1e9;
  SnowBasin basin(dir, SnowSection(v), false);
  EXPECT_EQ(basin.Make(), 33);
  EXPECT_TRUE(basin.log.Contains("the time step 1e+09 minutes of [snow_model] is longer than half a day, so the snow "
                                 "model needs the grid temperature_night"))
      << basin.log.Text();
}

// Fresh snow renews the snow surface only when more than 1 mm of water input falls at or below
// T0R + transzone (here 1 °C) on a pack of more than 5 mm; otherwise the age grows by a step.
// Columns: input 1.0, 1.2, 1.2 and 2 mm on 10, 10, 3 and 10 mm of snow; rows: -5, 1 and 1.5 °C.
TEST(SnowModel, SnowAgeRenewedByMoreThanOneMillimetreOnAPack) {
  ScratchDir dir("snow_age_reset");
  SnowBasin basin(dir, SnowSection(SnowSectionValues{}), false);
  ASSERT_EQ(basin.Make(), 0) << basin.log.Text();
  const double input[] = {0, 1.0, 1.2, 1.2, 2.0}, snow[] = {0, 10, 10, 3, 10}, air[] = {0, -5, 1.0, 1.5};
  GridMatrix solid = basin.Grid("snowstorage_solid"), age = basin.Grid("snow_age");
  for (int r = 1; r <= SnowBasin::kRows; ++r)
    for (int c = 1; c <= SnowBasin::kCols; ++c) {
      basin.precipitation[r][c] = input[c];
      basin.temperature[r][c] = air[r];
      solid[r][c] = snow[c];
      age[r][c] = 3;
    }
  basin.model->ComputeTimeStep(12, 15, 3, 2020);
  for (int r = 1; r <= SnowBasin::kRows; ++r)
    for (int c = 1; c <= SnowBasin::kCols; ++c) {
      const bool renewed = r <= 2 && (c == 2 || c == 4);
      EXPECT_EQ(age[r][c], renewed ? 0.0 : 3 + 1.0 / 24) << r << " " << c;
    }
}

// The deposition index raises the water input once per step, also over a split step.
TEST(SnowModel, DepositionRaiseAppliedOncePerSplitStep) {
  ScratchDir dir("snow_dep");
  SnowSectionValues v;
  v.method = 10;
  v.stepMinutes = 1440;
  v.extra = ExtraBlock(55, 1, 30, 0.01, 1, 1, "1.0\n");
  SnowBasin basin(dir, SnowSection(v), false);
  basin.AddGrid("temperature_night", -5.0);
  basin.AddGrid("deposition_index", 0.5);
  ASSERT_EQ(basin.Make(), 0) << basin.log.Text();
  basin.model->ComputeTimeStep(12, 15, 3, 2020);
  EXPECT_NEAR(basin.precipitation[1][1], 1.5, 1e-12);
  EXPECT_NEAR(basin.Grid("snowstorage_solid")[1][1], 1.5, 1e-12);
}

TEST(SnowModel, StorageSectionFormatAndRoundTrip) {
  ScratchDir dir("snow_storage");
  SnowBasin basin(dir, SnowSection(SnowSectionValues{}), false);
  ASSERT_EQ(basin.Make(), 0);
  schneemodellklasse& m = *basin.model;
  ASSERT_EQ(m.SubbasinCount(), 2);
  std::ostringstream zeros;
  m.WriteStorageSection(zeros);
  EXPECT_EQ(zeros.str(),
            "[snow_model]\n2 (number of subasins)\n"
            "1\t0.000000(TG code and Qice_slr value)\n1\t0.000000(TG code and Qfirn_slr value)\n"
            "1\t0.000000(TG code and Qsnow_slr value)\n"
            "2\t0.000000(TG code and Qice_slr value)\n2\t0.000000(TG code and Qfirn_slr value)\n"
            "2\t0.000000(TG code and Qsnow_slr value)\n\n");

  // Glacier storages round-trip exactly through a file, found by the exact header only.
  m.Qice_slr = {0, 1.0 / 3, 2.5};
  m.Qfirn_slr = {0, 1e-7, 123456.789012345};
  m.Qsnow_slr = {0, 0.1, 0.0};
  const std::string name = "storage.txt";
  WriteFile(dir.File(name), "[soil_model]\nnot the snow_model section\n");
  m.ReadStorageSection(&name, 0);  // remembers the name only
  EXPECT_EQ(m.StorageFileName(), name);
  m.LinkTotalRunoff(nullptr);
  m.WriteStorageSection(true);
  const std::vector<double> ice = m.Qice_slr, firn = m.Qfirn_slr, snow = m.Qsnow_slr;
  m.Qice_slr = {0, -1, -1};
  m.Qfirn_slr = {0, -1, -1};
  m.Qsnow_slr = {0, -1, -1};
  m.ReadStorageSection(&name, 1);
  EXPECT_EQ(m.Qice_slr, ice);
  EXPECT_EQ(m.Qfirn_slr, firn);
  EXPECT_EQ(m.Qsnow_slr, snow);

  // A section for another number of sub-basins: code 71.
  std::istringstream other("[snow_model]\n3 (number of subasins)\n");
  EXPECT_EQ(ThrownCode([&] { m.ReadStorageSection(other, "x"); }), 71);
  EXPECT_TRUE(basin.log.Contains("error in storage file content reading number of subbasins"));
  // A file without the section: a warning, the storages unchanged.
  std::istringstream none("[soil_model]\n# snow_model follows nowhere\n");
  m.ReadStorageSection(none, "y");
  EXPECT_TRUE(basin.log.Contains("[snow_model] not found in storage content file y"));
  EXPECT_EQ(m.Qice_slr, ice);
}

// Damaged or foreign sections name the storage file, the section and the line (and the value).
TEST(SnowModel, StorageSectionsThatCannotBeTakenStopWith71) {
  ScratchDir dir("snow_storage_damaged");
  SnowBasin basin(dir, SnowSection(SnowSectionValues{}), false);
  ASSERT_EQ(basin.Make(), 0);
  schneemodellklasse& m = *basin.model;
  m.Qice_slr = {0, 1.5, 2.5};
  m.Qfirn_slr = {0, 0.25, 0.0};
  m.Qsnow_slr = {0, 3.0, 4.0};
  std::ostringstream section;
  m.WriteStorageSection(section);
  // Lines 1 and 2 belong to another section: the header is line 3, the count line 4, the
  // storages of sub-basin 1 lines 5 to 7 and those of sub-basin 2 lines 8 to 10.
  const std::string good = "[routing_model]\nsnow_model/x\n" + section.str();
  const std::string where = "storage file state_0, section [snow_model], line ";
  const std::string reading = "(snow model) error in storage file content reading ";
  const struct {
    std::string from, to, message;
  } cases[] = {
      {"1\t1.500000(TG code and Qice", "1\tnan(TG code and Qice",
       "the value of Qice_slr (nan) in " + where + "5 must be finite and not negative"},
      {"2\t0.000000(TG code and Qfirn", "2\tinf(TG code and Qfirn", "the value of Qfirn_slr (inf) in " + where + "9"},
      {"2\t4.000000(TG code and Qsnow", "2\t1e308(TG code and Qsnow",
       "the value of Qsnow_slr (1e+308) in " + where + "10 must be finite and not negative (at most 1e+30"},
      {"1\t0.250000(TG code and Qfirn", "1\t-0.25(TG code and Qfirn",
       "the value of Qfirn_slr (-0.25) in " + where + "6"},
      {"1\t0.250000(TG code and Qfirn", "1\t(TG code and Qfirn",
       reading + "Qfirn_slr: no number where one is expected\n(" + where + "6: \"1\t(TG code"},
      {"2\t0.000000(TG code and Qfirn_slr value)\n2\t4.000000(TG code and Qsnow_slr value)\n\n", "",
       reading + "Qfirn_slr: the section [snow_model] of storage file state_0 ends after line 8"},
      {"2 (number of subasins)", "3 (number of subasins)",
       reading + "number of subbasins:\nvalue in actual control is:   2\nbut value in storage file is: 3\n(" + where +
           "4)"},
      {"2\t2.500000(TG code and Qice", "3\t2.500000(TG code and Qice",
       reading + "subbasin code:\nvalue in actual control is:   2\nbut value in storage file is: 3\n(" + where + "8)"},
  };
  for (const auto& c : cases) {
    const std::size_t at = good.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.from;
    std::istringstream in(std::string(good).replace(at, c.from.size(), c.to));
    EXPECT_EQ(ThrownCode([&] { m.ReadStorageSection(in, "state_0"); }), 71) << c.to;
    EXPECT_TRUE(basin.log.Contains(c.message)) << c.message << "\n" << basin.log.Text();
  }
}

TEST(SnowModel, StorageFileThatCannotBeOpenedIsFatal) {
  ScratchDir dir("snow_storage_bad");
  SnowBasin basin(dir, SnowSection(SnowSectionValues{}), false);
  ASSERT_EQ(basin.Make(), 0);
  const std::string name = "no/such/dir/storage.txt";
  basin.model->ReadStorageSection(&name, 1);
  EXPECT_EQ(ThrownCode([&] { basin.model->WriteStorageSection(false); }), 15);
  EXPECT_TRUE(basin.log.Contains("no/such/dir/storage.txt"));
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::test

namespace kalmo::test {
namespace {
namespace KALMO_TEST_FILE {

// Permafrost: the thaw depth grows with the square root of the snow-free days and limits the
// root depth; a snow cover older than the refreeze age sets it back to 0.
TEST(SnowModel, PermafrostThawDepth) {
  ScratchDir dir("snow_permafrost");
  SnowSectionValues v;
  SnowBasin basin(dir,
                  SnowSection(v) +
                      "[permafrost]\n1 method\n0.5 Min_Snow_Age_Refreeze\n2 Max_SWE_SnowFree\n"
                      "thaw.stat 2001\n1e-7 reduced k_sat\n",
                  false);
  basin.AddGrid("ThawCoeffPermaFrost", 0.2);
  GridMatrix thaw = basin.AddGrid("PermafrostThawDepth", 0.0);
  GridMatrix roots = basin.AddGrid("root_depth1", 1.0);
  ASSERT_EQ(basin.Make(), 0) << basin.log.Text();
  ASSERT_TRUE(basin.model->PermafrostOn());
  basin.SetAll(basin.precipitation, 0.0);
  basin.SetAll(basin.temperature, 5.0);
  for (int h = 1; h <= 6; ++h) basin.model->ComputeTimeStep(h, 1, 7, 2020);
  EXPECT_NEAR(thaw[2][2], 0.2 * std::sqrt(6.0 / 24), 1e-12);
  // The root depth keeps the smallest thaw depth it met (the land-use update renews it).
  EXPECT_NEAR(roots[2][2], 0.2 * std::sqrt(1.0 / 24), 1e-12);
  // 3 mm of snow per step for 12 steps: the cover reaches half a day and the thaw depth is 0.
  basin.SetAll(basin.precipitation, 3.0);
  basin.SetAll(basin.temperature, -5.0);
  for (int h = 7; h <= 18; ++h) basin.model->ComputeTimeStep(h, 1, 7, 2020);
  EXPECT_EQ(thaw[2][2], 0.0);
  EXPECT_EQ(roots[2][2], 0.0);
}

TEST(SnowModel, PermafrostMethodMustBeOne) {
  ScratchDir dir("snow_permafrost_bad");
  SnowBasin basin(dir, SnowSection(SnowSectionValues{}) + "[permafrost]\n2 method\n", false);
  basin.AddGrid("ThawCoeffPermaFrost", 0.2);
  basin.AddGrid("PermafrostThawDepth", 0.0);
  basin.AddGrid("root_depth1", 1.0);
  EXPECT_EQ(basin.Make(), 80);
  EXPECT_TRUE(basin.log.Contains("method for permafrost melt must be 1"));
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::test
