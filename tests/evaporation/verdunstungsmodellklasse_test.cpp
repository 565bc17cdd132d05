// The evapotranspiration model: its section and checks, "[lake_model]", the grids it
// registers, and its steps on uniform inputs (potential, snow and real).
#include "evaporation/verdunstungsmodellklasse.h"

#include <gtest/gtest.h>

#include <cmath>

#include "evaporation/evapotranspiration_fixture.h"
#include "evaporation/potential_evaporation_kernels.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

using test::EtModel;
using test::EtSection;
constexpr double kNodata = -9999.0;

TEST(Evapotranspiration, SectionValuesAndLayerNames) {
  EtModel m("et_section", 2);
  ASSERT_EQ(m.Construct(EtSection{}.Text()), 0) << m.model.log.Text();
  EXPECT_EQ(m.et->LayerCount(), 2);
  EXPECT_NEAR(m.et->SunshineThresholdX0(), 0.2431, 1e-4);
  EXPECT_EQ(m.et->HamonCorrection(), 1.3);
  EXPECT_EQ(m.et->Layer(0).potTranspirationFile, "etp.asc");
  EXPECT_EQ(m.et->Layer(1).potTranspirationFile, "etp_Layer_1.asc");
  EXPECT_EQ(m.et->Layer(2).potTranspirationFile, "etp_Layer_2.asc");
  EXPECT_EQ(m.et->Layer(2).realTranspirationFile, "etr_Layer_2.asc");
  EXPECT_EQ(verdunstungsmodellklasse::LayerFileName("etp", 1), "etp_Layer_1");
  EXPECT_EQ(verdunstungsmodellklasse::LayerFileName("a.b.c", 2), "a.b_Layer_2.c");
  // Every grid of every layer in the table under its name, the file of its layer.
  for (const char* family : {"pot_transpiration", "real_transpiration", "potential_InterceptionEvap"}) {
    for (int k = 0; k <= 2; ++k) EXPECT_GT(m.FindGrid(family + std::to_string(k)), 0) << family << k;
  }
  EXPECT_EQ(m.model.table[m.FindGrid("pot_transpiration2")].fileName, "etp_Layer_2.asc");
  for (const char* single : {"potential_evaporation", "real_evaporation", "snow_evaporation",
                             "AspectCorrectedGlobalRadiation", "cloudiness", "SSDTemp"}) {
    EXPECT_GT(m.FindGrid(single), 0) << single;
  }
  EXPECT_EQ(m.et->CloudinessStatistic().fileName.find("cloud.stat") != std::string::npos, true);
  // Released with all its entries.
  m.et->DeleteModule();
  EXPECT_EQ(m.FindGrid("pot_transpiration0"), 0);
  m.et.reset();

  // Without the last two lines: the cloudiness statistic is off and the Hamon factor 1.
  EtModel plain("et_section_plain", 1);
  EtSection s;
  s.cloudinessLine = "";
  s.lastLine = "";
  ASSERT_EQ(plain.Construct(s.Text()), 0) << plain.model.log.Text();
  EXPECT_EQ(plain.et->CloudinessStatistic().fileName, "cloudiness");
  EXPECT_EQ(plain.et->CloudinessStatistic().code, 0);
  EXPECT_EQ(plain.et->HamonCorrection(), 1.0);

  // A daily method with an hourly step is only a warning.
  EtModel daily("et_section_daily", 1);
  EtSection h;
  h.method = 2;
  ASSERT_EQ(daily.Construct(h.Text()), 0) << daily.model.log.Text();
  EXPECT_TRUE(daily.model.log.Contains("should only be used\nfor daily time steps")) << daily.model.log.Text();
}

TEST(Evapotranspiration, SectionFailures) {
  struct Case {
    const char* name;
    int layers;
    EtSection section;
    int code;
    std::string text;
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, int layers, auto change, int code, const std::string& text) {
    EtSection s;
    change(s);
    cases.push_back({name, layers, s, code, text});
  };
  add(
      "Hamon with two layers", 2, [](EtSection& s) { s.method = 2; }, 44, "method: 2, number of layers: 2");
  add(
      "PEC incomplete", 1, [](EtSection& s) { s.pecCount = 11; }, 45, "PEC-parameter");
  add(
      "c sum 1.1", 1, [](EtSection& s) { s.c = "0.2 0.3 0.3 0.3"; }, 10, "= 1.1");
  add(
      "c0 too small", 1, [](EtSection& s) { s.c = "0.01 0.3 0.3 0.39"; }, 10, "is too small: 0.01");
  add(
      "c0 too large", 1, [](EtSection& s) { s.c = "0.6 0.2 0.1 0.1"; }, 10, "is too large: 0.6");
  add(
      "no root", 1, [](EtSection& s) { s.cs = "0.5 1 0 0"; }, 10, "No null point (root)");
  add(
      "not linear", 1, [](EtSection& s) { s.cs = "0.5 0 0 0"; }, 10, "at minimum a linear relationship");
  add(
      "f_day above 1", 1, [](EtSection& s) { s.dayFraction = "1.5 0"; }, 10, "amplitude_fraction_day: 1.5");
  add(
      "f_day unreadable", 1, [](EtSection& s) { s.dayFraction = "day night"; }, 10,
      "error reading fraction for temperature amplitude");
  // A number is the whole word: "0,2" was 0, and a word in a number's place left 0 behind it.
  add(
      "decimal comma in c", 1, [](EtSection& s) { s.c = "0,2 0.3 0.3 0.2"; }, 17,
      "coefficients c0 .. c3 of the global radiation; [evapotranspiration]: \"0,2\" is not a number");
  add(
      "letter after a CS coefficient", 1, [](EtSection& s) { s.cs = "0.072 -0.808 1.749x -0.239"; }, 17,
      "\"1.749x\" is not a number");
  add(
      "fractional cloudiness code", 1, [](EtSection& s) { s.cloudinessLine = "cloud.stat 2001.5"; }, 17,
      "write code of the cloudiness statistics; [evapotranspiration]: \"2001.5\" is not a whole number");
  add(
      "decimal comma in Hamon's open-water factor", 1,
      [](EtSection& s) { s.lastLine = "HamonCorrectionOpenWater = 1,3"; }, 17,
      "HamonCorrectionOpenWater; [evapotranspiration]: \"1,3\" is not a number");
  for (const Case& c : cases) {
    EtModel m(std::string("et_fail_") + std::to_string(&c - cases.data()), c.layers);
    EXPECT_EQ(m.Construct(c.section.Text()), c.code) << c.name << m.model.log.Text();
    EXPECT_TRUE(m.model.log.Contains(c.text)) << c.name << m.model.log.Text();
    EXPECT_EQ(m.FindGrid("pot_transpiration0"), 0) << c.name;
  }

  // Inputs: Penman-Monteith without humidity, Wendling without radiation or sunshine.
  {
    EtModel m("et_fail_humidity", 1);
    m.model.table[m.FindGrid("air_humidity")].name = "humidity";
    EXPECT_EQ(m.Construct(EtSection{}.Text()), 46);
    EXPECT_TRUE(m.model.log.Contains("vapor pressure (e, in mbar) or relative air humidity"));
    EXPECT_EQ(m.FindGrid("pot_transpiration0"), 0);
  }
  {
    EtModel m("et_fail_radiation", 1);
    m.model.table[m.FindGrid("global_radiation")].name = "radiation";
    m.model.table[m.FindGrid("sunshine_duration")].name = "sunshine";
    EtSection s;
    s.method = 3;
    s.stepMinutes = 1440;
    EXPECT_EQ(m.Construct(s.Text()), 46);
    EXPECT_TRUE(m.model.log.Contains("erlative sunshine duration"));
  }
}

TEST(Evapotranspiration, LakeSection) {
  const struct {
    const char* name;
    bool lakeGrid, pondGrid;
    std::string section;
    int code;
    int lakeSwitch;
    std::string text;
  } cases[] = {
      {"no lake grid", false, false, "", 0, 0, "no LAKE-grid was found in evapotranspiration"},
      {"no ponding grid", true, false, "[lake_model]\n1\n1\n0.08\n0.001\n", 28, 0, "but no POND-Grid"},
      {"method 3", true, true, "[lake_model]\n1\n3\n0.08\n0.001\n", 211, 0, "Allowed values are 1"},
      {"lakes on", true, true, "[lake_model]\n1\n2\n0.08\n0.001\n", 0, 1, ""},
      {"lakes off", true, true, "[lake_model]\n0\n", 0, 0, ""},
  };
  for (const auto& c : cases) {
    EtModel m(std::string("et_lake_") + std::to_string(&c - cases), 1);
    if (c.lakeGrid) m.Uniform("lake_codes", 1);
    if (c.pondGrid) m.Uniform("ponding_storage", 3);
    ASSERT_EQ(m.Construct(EtSection{}.Text() + c.section), 0) << c.name << m.model.log.Text();
    EXPECT_EQ(test::ThrownCode([&] { m.et->ReadLakeSection("[lake_model]"); }), c.code) << c.name;
    EXPECT_EQ(m.et->LakeSwitch(), c.lakeSwitch) << c.name;
    if (!c.text.empty()) {
      EXPECT_TRUE(m.model.log.Contains(c.text)) << c.name << m.model.log.Text();
    }
  }
  // With hydrologic response units the lakes stay off whatever the section says.
  EtModel m("et_lake_hru", 1);
  m.Uniform("lake_codes", 1);
  m.Uniform("ponding_storage", 3);
  m.Uniform("HydrologicResponseUnits", 0);
  m.Uniform("MasterHydrologicResponseUnits", 1);
  m.model.context.hruMode = 1;
  ASSERT_EQ(m.Construct(EtSection{}.Text() + "[lake_model]\n1\n2\n0.08\n0.001\n"), 0) << m.model.log.Text();
  EXPECT_EQ(test::ThrownCode([&] { m.et->ReadLakeSection("[lake_model]"); }), 0);
  EXPECT_EQ(m.et->LakeSwitch(), 0);
}

// Penman-Monteith at noon of 1 May, one and two layers: the total of the layers and the soil
// evaporation in layer 0, nodata in the cells of other processes, radiation as given.
TEST(Evapotranspiration, PenmanMonteithStepTotals) {
  for (int layers : {1, 2}) {
    EtModel m("et_pm_" + std::to_string(layers), layers);
    ASSERT_EQ(m.Construct(EtSection{}.Text()), 0) << m.model.log.Text();
    m.et->ComputePotentialEvapotranspiration(12, 1, 5, 2020);
    EXPECT_EQ(m.et->SubIntervalCount(), 0);  // radiation and sunshine given: no sun positions
    for (int r = m.model.firstRow; r <= m.model.lastRow; ++r) {
      for (int c = 1; c <= test::RegionGridModel::kCols; ++c) {
        const double pot0 = m.et->Layer(0).potTranspiration[r][c];
        if (!m.model.IsOwn(r, c)) {
          EXPECT_EQ(pot0, kNodata) << r << " " << c;
          EXPECT_EQ(m.et->PotentialEvaporationGrid()[r][c], kNodata);
          continue;
        }
        double sum = m.et->PotentialEvaporationGrid()[r][c];
        double interception = 0;
        for (int k = 1; k <= layers; ++k) {
          EXPECT_GT(m.et->Layer(k).potTranspiration[r][c], 0.0);
          sum += m.et->Layer(k).potTranspiration[r][c];
          interception += m.et->Layer(k).potInterception[r][c];
        }
        EXPECT_NEAR(pot0, sum, 1e-12 * sum) << layers;
        EXPECT_NEAR(m.et->Layer(0).potInterception[r][c], interception, 1e-12 * interception);
        EXPECT_GT(m.et->PotentialEvaporationGrid()[r][c], 0.0);
        EXPECT_EQ(m.et->CorrectedRadiationGrid()[r][c], 400.0);  // R without a correction grid
        const double L = 0.2 + 0.3 * 0.5 + 0.3 * 0.25 + 0.2 * 0.125;
        EXPECT_NEAR(m.et->CloudinessGrid()[r][c], CloudinessFromRadiationRatio(L), 1e-12);
      }
    }
    // The layer-1 value is the kernel's day and night parts.
    int r = 0, c = 0;
    ASSERT_TRUE(m.OwnCell(r, c));
    double raTop = 0, qn = 0, qd = 0, E = 0, I = 0;
    const double Rs = 0.8 * 400;
    const double share = m.et->dayShare;
    double expected = 0;
    if (m.et->nightShare >= 0.01)
      expected += m.et->PenmanMonteithCell(1, r, c, 0, E, 20, m.et->nightShare, I, raTop, qn, qd, 0.5, Rs, 0);
    expected += m.et->PenmanMonteithCell(1, r, c, 1, E, 20, share, I, raTop, qn, qd, 0.5, Rs, 0);
    EXPECT_NEAR(m.et->Layer(1).potTranspiration[r][c], expected, 1e-12);
  }
}

TEST(Evapotranspiration, RadiationFromGlobalRadiationAlone) {
  EtModel m("et_rg", 1);
  m.model.table[m.FindGrid("sunshine_duration")].name = "sunshine";
  GridMatrix rg = m.Named("global_radiation");
  ASSERT_EQ(m.Construct(EtSection{}.Text()), 0) << m.model.log.Text();
  int r = 0, c = 0;
  ASSERT_TRUE(m.OwnCell(r, c));
  // By day without radiation: nothing of the clear sky arrives.
  m.Set("global_radiation", 0);
  m.et->ComputePotentialEvapotranspiration(12, 1, 5, 2020);
  EXPECT_EQ(m.et->SubIntervalCount(), 1);
  EXPECT_NEAR(m.et->CloudinessGrid()[r][c], 0.997, 1e-12);
  EXPECT_EQ(m.et->CorrectedRadiationGrid()[r][c], 0.0);
  // Far more than the sun can give: limited to 1260 Wh/m² per hour of daylight, L = 1.
  m.Set("global_radiation", 5000);
  m.et->ComputePotentialEvapotranspiration(13, 1, 5, 2020);
  EXPECT_NEAR(m.et->CorrectedRadiationGrid()[r][c], 1260.0 * m.et->dayShare, 1e-9);
  EXPECT_NEAR(m.et->CloudinessGrid()[r][c], 0.0384, 1e-12);
  // With a correction factor of 1.2 the radiation grid itself holds the corrected value.
  m.Set("global_radiation", 500);
  GridMatrix factor = m.Uniform("radiation_correction", 1.2);
  m.et->SetCorrectedRadiationGrid(factor);
  m.et->ComputePotentialEvapotranspiration(14, 1, 5, 2020);
  const double s = m.et->SunshineAverageGrid()[r][c];  // sum of this day's sunshine so far
  EXPECT_GT(s, 0.0);
  EXPECT_GT(rg[r][c], 500.0);
  EXPECT_EQ(rg[r][c], m.et->CorrectedRadiationGrid()[r][c]);
  // At night: the no-daylight branch with the mean sunshine of the day's steps.
  m.et->ComputePotentialEvapotranspiration(23, 1, 5, 2020);
  EXPECT_EQ(m.et->CloudinessGrid()[r][c], 0.5);
  EXPECT_EQ(m.et->CorrectedRadiationGrid()[r][c], 0.0);
  EXPECT_GE(m.et->SunshineAverageGrid()[r][c], 0.0);
  EXPECT_LE(m.et->SunshineAverageGrid()[r][c], 1.0);
}

// The terrain correction of the radiation: with a radiation grid the sunshine share (1 - c0) s
// of the radiation takes the factor, R (1 + (1 - c0) s (f - 1)), and the radiation grid holds
// the result; without one the sunshine part of the ratio takes it, (c0 + (L - c0) f) Rclear.
// c = 0.2 0.3 0.3 0.2 and s = 0.5 give L = 0.45.
TEST(Evapotranspiration, CorrectedRadiationTakesTheFactorOnTheSunshinePart) {
  const double L = 0.2 + 0.3 * 0.5 + 0.3 * 0.25 + 0.2 * 0.125;
  struct Case {
    bool radiationGrid;
    double factor;
    double expected;  // with a radiation grid of 400; else times the clear sky
  } cases[] = {
      {true, 1.2, 400 * (1 + 0.8 * 0.5 * 0.2)},     // 432
      {true, 0.5, 400 * (1 - 0.8 * 0.5 * 0.5)},     // 320
      {true, 1.0, 400},                             // a flat cell
      {false, 1.2, 0.2 + (L - 0.2) * 1.2},          // a share of the clear sky
      {false, 0.5, 0.2 + (L - 0.2) * 0.5},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.radiationGrid) + " " + std::to_string(k.factor));
    EtModel m("et_corrected_radiation_" + std::to_string(&k - cases), 1);
    if (!k.radiationGrid) m.model.table[m.FindGrid("global_radiation")].name = "no_radiation";
    GridMatrix rg = m.Named("global_radiation");
    ASSERT_EQ(m.Construct(EtSection{}.Text()), 0) << m.model.log.Text();
    int r = 0, c = 0;
    ASSERT_TRUE(m.OwnCell(r, c));
    // The clear sky of the step, from the step without a factor: L Rclear.
    m.et->ComputePotentialEvapotranspiration(12, 1, 5, 2020);
    const double clearSky = m.et->CorrectedRadiationGrid()[r][c] / L;
    m.et->SetCorrectedRadiationGrid(m.Uniform("radiation_correction", k.factor));
    m.et->ComputePotentialEvapotranspiration(12, 1, 5, 2020);
    if (k.radiationGrid) {
      EXPECT_NEAR(m.et->CorrectedRadiationGrid()[r][c], k.expected, 1e-9);
      EXPECT_EQ(rg[r][c], m.et->CorrectedRadiationGrid()[r][c]);
    } else {
      ASSERT_GT(clearSky, 100.0);
      EXPECT_NEAR(m.et->CorrectedRadiationGrid()[r][c], k.expected * clearSky, 1e-9 * clearSky);
    }
  }
}

// A daily Penman-Monteith step splits the day-night amplitude dT = exp(-z / scale) L A_d: the
// day temperature rises by (f_day + a) dT, the night temperature falls by (1 - f_day - a) dT.
// 15 May: A_d = 6 (May's value), a = 0.1 cos(136 / 365 2 pi); z = 500, scale 1500, L = 0.45.
TEST(Evapotranspiration, DailyStepRaisesTheDayAndLowersTheNight) {
  EtModel m("et_daily_amplitude", 1);
  GridMatrix day = m.Named("temperature");
  GridMatrix night = m.Uniform("temperature_night", 8);
  EtSection s;
  s.stepMinutes = 1440;
  ASSERT_EQ(m.Construct(s.Text()), 0) << m.model.log.Text();
  m.et->ComputePotentialEvapotranspiration(24, 15, 5, 2020);
  int r = 0, c = 0;
  ASSERT_TRUE(m.OwnCell(r, c));
  const double L = 0.2 + 0.3 * 0.5 + 0.3 * 0.25 + 0.2 * 0.125;
  const double dT = std::exp(-500.0 / 1500.0) * L * 6.0;
  const double a = 0.1 * std::cos(136.0 / 365.0 * 2.0 * 3.14159265359);
  EXPECT_NEAR(day[r][c], 20 + (0.6 + a) * dT, 1e-12);
  EXPECT_NEAR(night[r][c], 8 - (1 - 0.6 - a) * dT, 1e-12);
}

// Steps of two days have more than 24 daylight hours, and a step of a few seconds has a
// daylight part too short for a whole sub-interval: both are computed with sound numbers.
TEST(Evapotranspiration, LongAndVeryShortSteps) {
  const struct {
    double minutes;
    std::int64_t hour;
    int fewest, most;  // sub-intervals
  } cases[] = {{2880, 24, 25, 48}, {0.05, 12, 1, 1}};
  for (const auto& k : cases) {
    EtModel m("et_steps_" + std::to_string(&k - cases), 1);
    m.model.table[m.FindGrid("sunshine_duration")].name = "sunshine";
    m.Uniform("temperature_night", 8);
    EtSection s;
    s.stepMinutes = k.minutes;
    ASSERT_EQ(m.Construct(s.Text()), 0) << m.model.log.Text();
    m.et->ComputePotentialEvapotranspiration(k.hour, 15, 5, 2020);
    EXPECT_GE(m.et->SubIntervalCount(), k.fewest) << k.minutes;
    EXPECT_LE(m.et->SubIntervalCount(), k.most) << k.minutes;
    int r = 0, c = 0;
    ASSERT_TRUE(m.OwnCell(r, c));
    EXPECT_TRUE(std::isfinite(m.et->Layer(0).potTranspiration[r][c])) << k.minutes;
    EXPECT_GE(m.et->Layer(0).potTranspiration[r][c], 0.0) << k.minutes;
    EXPECT_TRUE(std::isfinite(m.et->CloudinessGrid()[r][c])) << k.minutes;
    EXPECT_LE(m.et->CorrectedRadiationGrid()[r][c], 1260.0 * k.minutes / 60.0 * m.et->dayShare + 1e-9);
  }
}

TEST(Evapotranspiration, DailyMethods) {
  struct Case {
    const char* name;
    int method;
    const char* grid;
    double value;
    int landuse;
    double pot0, evaporation;  // negative: only checked to be positive
  };
  const double es = SaturationVapourPressure(20);
  const double hamon = HamonEvaporation(es, 20, 0.8, 1.0, 1440);
  const Case cases[] = {
      {"Hamon", 2, nullptr, 0, 1, -1, -1},
      {"Hamon factor 0.8", 2, nullptr, 0, 2, -1, -1},
      {"Haude capped", 4, "temperature_14", 45, 1, 7.0, 0.2 * 7.0},
      {"Wendling in severe frost", 3, "temperature", -30, 1, 0.0, 0.0},
  };
  double hamonPlain = 0;
  for (const Case& c : cases) {
    EtModel m(std::string("et_daily_") + std::to_string(&c - cases), 1);
    if (c.grid) m.Set(c.grid, c.value);
    m.Set("landuse1", c.landuse);
    m.Set("air_humidity_14", 0.0);
    EtSection s;
    s.method = c.method;
    s.stepMinutes = 1440;
    ASSERT_EQ(m.Construct(s.Text()), 0) << c.name << m.model.log.Text();
    m.et->ComputePotentialEvapotranspiration(24, 15, 5, 2020);
    int r = 0, col = 0;
    ASSERT_TRUE(m.OwnCell(r, col));
    const double pot0 = m.et->Layer(0).potTranspiration[r][col];
    const double evaporation = m.et->PotentialEvaporationGrid()[r][col];
    if (c.method != 3) {
      EXPECT_EQ(m.et->CorrectedRadiationGrid()[r][col], 0.0) << c.name;
      EXPECT_EQ(m.et->CloudinessGrid()[r][col], 0.5) << c.name;
    }
    if (c.pot0 >= 0) {
      EXPECT_NEAR(pot0, c.pot0, 1e-12) << c.name;
      EXPECT_NEAR(evaporation, c.evaporation, 1e-12) << c.name;
    }
    EXPECT_EQ(m.et->Layer(1).potTranspiration[r][col], pot0) << c.name;
    EXPECT_EQ(m.et->Layer(0).potInterception[r][col], pot0) << c.name;
    if (c.method == 2 && c.landuse == 1) hamonPlain = pot0;
    if (c.method == 2 && c.landuse == 2) {
      EXPECT_NEAR(pot0, 0.8 * hamonPlain, 1e-12);
    }
    if (c.method == 2) {
      EXPECT_NEAR(evaporation, 0.2 * pot0, 1e-12);
    }
  }
  EXPECT_GT(hamonPlain, 0.0);
  EXPECT_LE(hamonPlain, hamon);  // the day share of 15 May is below 1
}

TEST(Evapotranspiration, SnowEvaporation) {
  EtModel m("et_snow", 1);
  ASSERT_EQ(m.Construct(EtSection{}.Text()), 0) << m.model.log.Text();
  GridMatrix snow = m.Uniform("snowstorage_solid", 2.0);
  m.et->ComputePotentialEvapotranspiration(12, 1, 5, 2020);
  // Without the snow model nothing happens.
  m.et->ComputeSnowEvaporation(12, 1, 5, 2020);
  int r = 0, c = 0;
  ASSERT_TRUE(m.OwnCell(r, c));
  EXPECT_EQ(snow[r][c], 2.0);
  m.et->SetSnowStorageGrid(snow);
  const struct {
    int snowMethod;
    double storage, transpiration, evaporation;
    double snowEvaporation, storageAfter, transpirationAfter, evaporationAfter;
  } cases[] = {
      {1, 2, 1.5, 1, 2, 0, 0, 0.5},
      {1, 5, 1.5, 1, 2.5, 2.5, 0, 0},
      {1, 0, 1.5, 1, 0, 0, 1.5, 1},
      {6, 3, 1.5, 1, 0, 3, 0, 0},  // the snow model evaporates itself: the potentials go
  };
  for (const auto& k : cases) {
    m.et->SetSnowMethod(k.snowMethod);
    m.Set("snowstorage_solid", k.storage);
    m.et->Layer(1).potTranspiration[r][c] = k.transpiration;
    m.et->PotentialEvaporationGrid()[r][c] = k.evaporation;
    m.et->SnowEvaporationGrid()[r][c] = 0;
    m.et->ComputeSnowEvaporation(12, 1, 5, 2020);
    EXPECT_DOUBLE_EQ(m.et->SnowEvaporationGrid()[r][c], k.snowEvaporation);
    EXPECT_DOUBLE_EQ(snow[r][c], k.storageAfter);
    EXPECT_DOUBLE_EQ(m.et->Layer(1).potTranspiration[r][c], k.transpirationAfter);
    EXPECT_DOUBLE_EQ(m.et->PotentialEvaporationGrid()[r][c], k.evaporationAfter);
  }
}

// Under a pack deeper than the step's potentials (the temperature-index snow model) the
// evapotranspiration of the step is the snow's sublimation at the potential rates: the snow
// takes the potentials whole, the soil and the vegetation beneath get none, and the total is the
// snow evaporation, counted once, as much as the pack lost.
TEST(Evapotranspiration, UnderDeepSnowOnlyTheSnowEvaporates) {
  EtModel m("et_deep_snow", 1);
  GridMatrix snow = m.Uniform("snowstorage_solid", 61.0);
  ASSERT_EQ(m.Construct(EtSection{}.Text()), 0) << m.model.log.Text();
  m.et->SetSnowStorageGrid(snow);
  m.et->SetSnowMethod(1);
  m.et->ComputePotentialEvapotranspiration(14, 3, 5, 2020);
  int r = 0, c = 0;
  ASSERT_TRUE(m.OwnCell(r, c));
  const double potential = m.et->Layer(1).potTranspiration[r][c] + m.et->PotentialEvaporationGrid()[r][c];
  ASSERT_GT(potential, 0.05);
  m.et->ComputeSnowEvaporation(14, 3, 5, 2020);
  EXPECT_DOUBLE_EQ(m.et->SnowEvaporationGrid()[r][c], potential);
  EXPECT_DOUBLE_EQ(snow[r][c], 61.0 - potential);
  // Nothing left for the soil column to transpire or evaporate.
  EXPECT_EQ(m.et->Layer(1).potTranspiration[r][c], 0.0);
  EXPECT_EQ(m.et->PotentialEvaporationGrid()[r][c], 0.0);
  m.et->BeginRealEvapotranspirationStep(14, 3, 5, 2020);
  m.Uniform("interception_evaporation0", 0);
  m.et->BeginRealEvapotranspirationStep(14, 3, 5, 2020);
  m.et->SumTotalEvapotranspiration(14, 3, 5, 2020);
  EXPECT_DOUBLE_EQ(m.et->Layer(0).realTranspiration[r][c], potential);
  if (m.model.registrar.mpiRank == 0) {
    EXPECT_NEAR(m.et->SnowEvaporationStatistic().table->LatestValues()[1], potential, 1e-12);
    EXPECT_NEAR(m.et->Layer(0).realTranspirationStat.table->LatestValues()[1], potential, 1e-12);
    EXPECT_EQ(m.et->RealEvaporationStatistic().table->LatestValues()[1], 0.0);
  }
}

TEST(Evapotranspiration, RealTotalsAndGlacierWeights) {
  for (const bool withInterception : {false, true}) {
    EtModel m(withInterception ? "et_real_i" : "et_real", 2);
    m.Uniform("GlacierizedCells", 0.25);
    m.Uniform("SnowEvaporation_onGlacier", 0);
    m.Uniform("TotalSnowStorage_onGlacier", 0);
    m.Uniform("SolidSnowStorage_onGlacier", 0);
    GridMatrix snow = m.Uniform("snowstorage_solid", 0);
    ASSERT_EQ(m.Construct(EtSection{}.Text()), 0) << m.model.log.Text();
    m.et->SetSnowStorageGrid(snow);
    m.et->ComputePotentialEvapotranspiration(12, 1, 5, 2020);
    m.et->ComputeSnowEvaporation(12, 1, 5, 2020);  // finds the glacier grids
    m.Set("SnowEvaporation_onGlacier", 0.4);
    m.et->BeginRealEvapotranspirationStep(12, 1, 5, 2020);
    if (withInterception) {
      m.Uniform("interception_evaporation0", 0.4);
      m.et->BeginRealEvapotranspirationStep(12, 1, 5, 2020);  // found at the first step it exists
    }
    // What the soil model would have summed over the sub-steps.
    for (int r = m.model.firstRow; r <= m.model.lastRow; ++r) {
      for (int c = 1; c <= test::RegionGridModel::kCols; ++c) {
        if (!m.model.IsOwn(r, c)) continue;
        m.et->SnowEvaporationGrid()[r][c] = 0.1;
        m.et->RealEvaporationGrid()[r][c] = 0.3;
        m.et->Layer(1).realTranspiration[r][c] = 1.0;
        m.et->Layer(2).realTranspiration[r][c] = 0.5;
        m.et->Layer(0).realTranspiration[r][c] = 1.5;
      }
    }
    m.et->RunSubStep(12, 1, 5, 2020);
    m.et->SumTotalEvapotranspiration(12, 1, 5, 2020);
    int r = 0, c = 0;
    ASSERT_TRUE(m.OwnCell(r, c));
    const double total = withInterception ? 2.3 : 1.6;
    EXPECT_NEAR(m.et->Layer(0).realTranspiration[r][c], total, 1e-12);
    // The statistic weights the part outside the glacier by 0.75 and adds 0.25 of the glacier's
    // snow evaporation; the grid keeps the whole total.
    const zonalstatistic& stat = *m.et->Layer(0).realTranspirationStat.table;
    if (m.model.registrar.mpiRank == 0) {
      EXPECT_NEAR(stat.LatestValues()[1], total * 0.75 + 0.25 * 0.4, 1e-12);
      EXPECT_NEAR(stat.LatestValues()[3], total * 0.75 + 0.25 * 0.4, 1e-12);
      EXPECT_NEAR(m.et->RealEvaporationStatistic().table->LatestValues()[1], 0.3 * 0.75, 1e-12);
    }
  }
}

// The bucket routine the class offers besides the soil model: below 60 % filling the demand
// shrinks in proportion, and what is taken leaves the store.
TEST(Evapotranspiration, BucketRoutine) {
  EtModel m("et_bucket", 1);
  GridMatrix fill = m.Uniform("soil_storage", 0.3);
  m.Uniform("available_soil_moisture", 100);
  ASSERT_EQ(m.Construct(EtSection{}.Text()), 0) << m.model.log.Text();
  m.et->ComputePotentialEvapotranspiration(12, 1, 5, 2020);
  int r = 0, c = 0;
  ASSERT_TRUE(m.OwnCell(r, c));
  m.et->Layer(1).potTranspiration[r][c] = 1.2;
  m.et->PotentialEvaporationGrid()[r][c] = 0.5;
  m.et->ComputeRealEvapotranspiration(12, 1, 5, 2020);
  EXPECT_NEAR(m.et->Layer(1).realTranspiration[r][c], 0.6, 1e-12);
  EXPECT_NEAR(m.et->RealEvaporationGrid()[r][c], 0.5, 1e-12);
  EXPECT_NEAR(fill[r][c], 0.3 - 0.011, 1e-12);
  EXPECT_NEAR(m.et->Layer(0).realTranspiration[r][c], 1.1, 1e-12);
}

// Lake cells with ponded water: Hamon's open-water factor only above 5 mm, Penman-Monteith's
// lowest layer a water surface from any ponding on (no interception, no soil evaporation).
TEST(Evapotranspiration, OpenWaterCells) {
  const std::string lakes = "[lake_model]\n1\n1\n0.08\n0.001\n";
  double hamon[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    EtModel m("et_water_hamon_" + std::to_string(i), 1);
    m.Uniform("lake_codes", 1);
    m.Uniform("ponding_storage", i == 0 ? 3 : 6);
    EtSection s;
    s.method = 2;
    s.stepMinutes = 1440;
    ASSERT_EQ(m.Construct(s.Text() + lakes), 0) << m.model.log.Text();
    m.et->ReadLakeSection("[lake_model]");
    m.et->ComputePotentialEvapotranspiration(24, 15, 5, 2020);
    int r = 0, c = 0;
    ASSERT_TRUE(m.OwnCell(r, c));
    hamon[i] = m.et->Layer(0).potTranspiration[r][c];
  }
  EXPECT_GT(hamon[0], 0.0);
  EXPECT_NEAR(hamon[1], 1.3 * hamon[0], 1e-12);

  EtModel m("et_water_pm", 1);
  m.Uniform("lake_codes", 1);
  m.Uniform("ponding_storage", 3);
  ASSERT_EQ(m.Construct(EtSection{}.Text() + lakes), 0) << m.model.log.Text();
  m.et->ReadLakeSection("[lake_model]");
  m.et->ComputePotentialEvapotranspiration(12, 1, 5, 2020);
  int r = 0, c = 0;
  ASSERT_TRUE(m.OwnCell(r, c));
  EXPECT_GT(m.et->Layer(1).potTranspiration[r][c], 0.0);
  EXPECT_EQ(m.et->Layer(1).potInterception[r][c], 0.0);
  EXPECT_EQ(m.et->PotentialEvaporationGrid()[r][c], 0.0);
  EXPECT_EQ(m.et->Layer(0).potTranspiration[r][c], m.et->Layer(1).potTranspiration[r][c]);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo
