// The precipitation correction object: its section, the choice between station and grid
// mode, and the station mode on real meteorological inputs of each regression method.
#include "meteo/precipitation_correction_model.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "meteo/meteo_input_fixture.h"
#include "meteo/region_grid_fixture.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

using test::Record;
using test::RegionGridModel;
using test::Section;

std::string CorrectionSection(int onOff, double rainSlope = 0.0, double snowSlope = 0.0) {
  return "[precipitation_correction]\n" + std::to_string(onOff) + "   do_it\n0   Grenztemperatur\n1.1   cR\n" +
         std::to_string(rainSlope) + "   sR\n1.3   cS\n" + std::to_string(snowSlope) + "   sS\n";
}

// --- section and grid mode, on grids alone ------------------------------------------------------

struct GridOnly {
  explicit GridOnly(const std::string& name) : dir(name), model(dir) {}
  std::unique_ptr<precicorrclass> Make(const std::string& control, int& code) {
    model.WriteControlFile(control);
    code = -1;
    return std::make_unique<precicorrclass>(code, model.context, std::vector<meteointerpol*>{nullptr},
                                            std::vector<std::string>{""}, 0);
  }
  test::ScratchDir dir;
  RegionGridModel model;
};

TEST(PrecipitationCorrectionModel, SectionFailuresAreReportedNotThrown) {
  const struct {
    const char* name;
    std::string control;
    int code;
    std::string text;
  } cases[] = {
      {"no section", "[other]\n1\n", 17, "[precipitation_correction]"},
      {"unreadable slope", "[precipitation_correction]\n1\n0\n1.1\nsteep\n1.3\n0\n", 17, "Anstieg Regen fuer "},
      {"no precipitation grid", CorrectionSection(1), 33, "precipitation not found in memory"},
  };
  for (const auto& c : cases) {
    GridOnly run(std::string("precicorr_fail_") + std::to_string(&c - cases));
    int code = 0;
    EXPECT_NO_THROW(run.Make(c.control, code));
    EXPECT_EQ(code, c.code) << c.name;
    EXPECT_TRUE(run.model.log.Contains(c.text)) << c.name << run.model.log.Text();
  }
}

TEST(PrecipitationCorrectionModel, SwitchOffAndGridModeOnGridsAlone) {
  {
    // Switched off: the section is read, nothing is required and nothing changes.
    GridOnly run("precicorr_off");
    GridMatrix p = run.model.AddGrid("precipitation", [](int, int) { return 2.0; });
    int code = 0;
    auto c = run.Make(CorrectionSection(0), code);
    ASSERT_EQ(code, 0);
    EXPECT_EQ(c->GetCorrectionSwitch(), 0);
    EXPECT_FALSE(c->IsGridMode());
    c->CorrectStationValues();
    c->CorrectGrid();
    EXPECT_EQ(p[3][3], 2.0);
  }
  {
    // Precipitation and temperature as grids only, no wind: grid mode, the snow constant
    // where it is cold, and the rain constant elsewhere.
    GridOnly run("precicorr_gridonly");
    GridMatrix p = run.model.AddGrid("precipitation", [](int, int) { return 2.0; });
    run.model.AddGrid("temperature", [](int r, int) { return r <= 4 ? -1.0 : r == 5 ? -9999.0 : 3.0; });
    int code = 0;
    auto c = run.Make(CorrectionSection(1, 0.5, 0.5), code);
    ASSERT_EQ(code, 0) << run.model.log.Text();
    EXPECT_TRUE(c->IsGridMode());
    EXPECT_FALSE(c->TemperatureMissing());
    EXPECT_TRUE(c->WindMissing());
    c->CorrectGrid();
    for (int r = run.model.ownFirst; r <= run.model.ownLast; ++r)
      EXPECT_DOUBLE_EQ(p[r][2], r <= 4 ? 2.0 * 1.3 : 2.0 * 1.1) << r;
  }
  {
    // Without any temperature every value is rain.
    GridOnly run("precicorr_notemp");
    GridMatrix p = run.model.AddGrid("precipitation", [](int, int) { return 2.0; });
    run.model.AddGrid("wind_speed", [](int, int) { return 4.0; });
    int code = 0;
    auto c = run.Make(CorrectionSection(1, 0.5, 0.25), code);
    ASSERT_EQ(code, 0);
    EXPECT_TRUE(c->TemperatureMissing());
    c->CorrectGrid();
    EXPECT_DOUBLE_EQ(p[run.model.ownFirst][2], 2.0 * (1.1 + 0.5 * 4.0));
  }
}

// --- station mode on meteorological inputs -----------------------------------------------------------

const std::vector<double> kAltitude{200, 800, 1500};
const std::vector<double> kX{500, 1500, 3500};
const std::vector<double> kY{500, 2500, 3500};
// Lower line 1 + 0.002 z below 500 m, upper line 5.5 - 0.001 z above 1500 m.
const std::vector<double> kProfile{1.0, 0.002, 500, 2.0, 0.001, 1500, 5.5, -0.001, -10000, 0, 0};

class StationModeTest : public testing::Test {
 protected:
  void SetUp() override {
    model.Write("precip.sta", test::StationFileText(
                                  kAltitude, kX, kY,
                                  {Record(2000, 1, 1, 0, {2.0, -10000, 0.5}), Record(2000, 1, 1, 1, {1.0, 1.0, 1.0})}));
    model.Write("precip2.sta", test::StationFileText(
                                   kAltitude, kX, kY,
                                   {Record(2000, 1, 1, 0, {2.0, 4.0, 0.5}), Record(2000, 1, 1, 1, {1.0, 1.0, 1.0})}));
    model.Write("regression.dat",
                "jr mo\n" + Record(2000, 1, 1, 0, kProfile) + "\n" + Record(2000, 1, 1, 1, kProfile) + "\n");
  }
  // The precipitation input of `method` and, when asked, temperature and wind inputs.
  void MakeInputs(int method, const std::string& stationFile, bool withTemperatureAndWind,
                  const std::string& correction, const std::string& temperatureFile = "",
                  const std::string& windFile = "") {
    const std::string stations = dir.File(stationFile);
    const std::string tStations = temperatureFile.empty() ? stations : dir.File(temperatureFile);
    const std::string wStations = windFile.empty() ? stations : dir.File(windFile);
    const std::string second = method >= 10 ? "0 1000 200 0 50" : dir.File("regression.dat");
    std::string control = Section("precipitation", method, {stations, second});
    names = {"", "precipitation"};
    if (withTemperatureAndWind) {
      control += Section("temperature", 1, {tStations, "unused"}) + Section("wind_speed", 1, {wStations, "unused"});
      names.push_back("temperature");
      names.push_back("wind_speed");
    }
    model.Write("run.ctl.intern", control + correction);
    inputs.assign(1, nullptr);
    owned.clear();
    for (std::size_t i = 1; i < names.size(); ++i) {
      int code = 0;
      owned.push_back(model.Make(names[i], code));
      ASSERT_EQ(code, 0) << names[i] << model.log.Text();
      inputs.push_back(owned.back().get());
    }
    context = model.settings.context;
  }
  std::unique_ptr<precicorrclass> MakeCorrection() {
    int code = -1;
    auto c = std::make_unique<precicorrclass>(code, context, inputs, names, static_cast<int>(names.size()) - 1);
    EXPECT_EQ(code, 0) << model.log.Text();
    c->SetMaximumElevation(3000.0);
    return c;
  }
  ~StationModeTest() override {
    for (auto& input : owned) input->DeleteModule();
  }

  test::ScratchDir dir{"precicorr_stations"};
  test::MeteoModel model{dir};
  std::vector<std::string> names;
  std::vector<meteointerpol*> inputs;
  std::vector<std::unique_ptr<meteointerpol>> owned;
  SubmodelContext context;
};

TEST_F(StationModeTest, WhichMethodsCorrectStationsAndWhichTheLines) {
  // Without temperature and wind the factor is the rain constant 1.1 everywhere, so every
  // corrected line is the old one times 1.1.
  const struct {
    int method;
    bool stations, lines;
  } cases[] = {{1, true, false}, {2, false, true}, {3, true, true}, {10, false, true}, {11, true, true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method);
    MakeInputs(k.method, "precip.sta", false, CorrectionSection(1));
    meteointerpol& p = *inputs[1];
    RegressionParameters profile;
    profile.a1 = kProfile[0], profile.b1 = kProfile[1], profile.zLow = kProfile[2];
    profile.a2 = kProfile[3], profile.b2 = kProfile[4], profile.zHigh = kProfile[5];
    profile.a3 = kProfile[6], profile.b3 = kProfile[7], profile.e = kProfile[8];
    // Methods 10 and 11 fit their profile from the stations each step; here it is given.
    if (k.method >= 10) p.SetRegressionParameters(profile);
    const RegressionParameters before = p.CurrentRegression();
    auto c = MakeCorrection();
    ASSERT_FALSE(c->IsGridMode());
    EXPECT_TRUE(c->TemperatureMissing());
    EXPECT_EQ(c->StationCount(), k.method == 2 || k.method == 10 ? 1 : 3);
    c->CorrectStationValues();

    if (k.method != 2) {  // method 2 has no station file at all
      const std::vector<double>& v = p.Stations(0).values;
      EXPECT_DOUBLE_EQ(v[1], k.stations ? 2.2 : 2.0);
      EXPECT_EQ(v[2], -10000);  // missing stays missing
      EXPECT_DOUBLE_EQ(v[3], k.stations ? 0.55 : 0.5);
    }
    const RegressionParameters& after = p.CurrentRegression();
    if (k.lines) {
      EXPECT_NEAR(after.a1, 1.1, 1e-12);
      EXPECT_NEAR(after.b1, 0.0022, 1e-15);
      EXPECT_NEAR(after.a3, 6.05, 1e-12);
      EXPECT_NEAR(after.b3, -0.0011, 1e-15);
      // The middle line joins the lower line at 500 m (2.2) to the upper at 1500 m (4.4).
      EXPECT_NEAR(after.b2, 0.0022, 1e-15);
      EXPECT_NEAR(after.a2, 1.1, 1e-12);
      EXPECT_EQ(after.zLow, 500);
      EXPECT_EQ(after.zHigh, 1500);
    } else {
      EXPECT_EQ(after.a1, before.a1);
      EXPECT_EQ(after.b3, before.b3);
    }
    c->DeleteModule();
  }
}

TEST_F(StationModeTest, TemperatureAndWindAtTheStationsAndAlongTheProfile) {
  MakeInputs(3, "precip2.sta", true, CorrectionSection(1, 0.05, 0.2));
  auto c = MakeCorrection();
  ASSERT_FALSE(c->IsGridMode());
  ASSERT_FALSE(c->TemperatureMissing());
  // At the stations (x, y given): 5 °C, -3 °C and a value that cannot be evaluated; wind 2,
  // not evaluable, 4. Along the profile (x = y = nodata): snow from 1000 m up, calm.
  c->SetPointFields(
      [](double x, double y, double z) {
        if (x == -9999 && y == -9999) return z < 1000 ? 5.0 : -5.0;
        return x == 500 ? 5.0 : x == 1500 ? -3.0 : -99999.0;
      },
      [](double x, double y, double) {
        if (x == -9999 && y == -9999) return 0.0;
        return x == 500 ? 2.0 : x == 1500 ? -99999.0 : 4.0;
      });
  c->CorrectStationValues();
  const std::vector<double>& v = inputs[1]->Stations(0).values;
  EXPECT_DOUBLE_EQ(v[1], 2.0 * (1.1 + 0.05 * 2.0));  // rain with wind
  EXPECT_DOUBLE_EQ(v[2], 4.0 * 1.3);                 // snow, wind not evaluable: calm
  EXPECT_DOUBLE_EQ(v[3], 0.5 * (1.1 + 0.05 * 4.0));  // temperature not evaluable: rain

  const RegressionParameters& after = inputs[1]->CurrentRegression();
  EXPECT_NEAR(after.a1, 1.1, 1e-12);  // 0..500 m: rain
  EXPECT_NEAR(after.b1, 0.0022, 1e-15);
  EXPECT_NEAR(after.a3, 5.5 * 1.3, 1e-12);  // 1500..3000 m: snow
  EXPECT_NEAR(after.b3, -0.0013, 1e-15);
  c->DeleteModule();
}

TEST_F(StationModeTest, TemperatureAndWindFromTheirInputsValuesAtPoints) {
  // Temperature -2 and wind 2 at every station: inverse-distance weighting gives these values
  // at any point, times the inputs' scaling factor 1.5, so -3 °C (snow) and 3 m/s everywhere.
  model.Write("cold.sta", test::StationFileText(
                              kAltitude, kX, kY,
                              {Record(2000, 1, 1, 0, {-2.0, -2.0, -2.0}), Record(2000, 1, 1, 1, {-2.0, -2.0, -2.0})}));
  model.Write("windy.sta",
              test::StationFileText(kAltitude, kX, kY,
                                    {Record(2000, 1, 1, 0, {2.0, 2.0, 2.0}), Record(2000, 1, 1, 1, {2.0, 2.0, 2.0})}));
  MakeInputs(3, "precip2.sta", true, CorrectionSection(1, 0.05, 0.2), "cold.sta", "windy.sta");
  auto c = MakeCorrection();
  ASSERT_FALSE(c->IsGridMode());
  c->CorrectStationValues();
  const double f = 1.3 + 0.2 * 3.0;
  const std::vector<double>& v = inputs[1]->Stations(0).values;
  EXPECT_NEAR(v[1], 2.0 * f, 1e-12);
  EXPECT_NEAR(v[2], 4.0 * f, 1e-12);
  EXPECT_NEAR(v[3], 0.5 * f, 1e-12);
  const RegressionParameters& after = inputs[1]->CurrentRegression();
  EXPECT_NEAR(after.a1, 1.0 * f, 1e-12);
  EXPECT_NEAR(after.b3, -0.001 * f, 1e-15);
  c->DeleteModule();
}

TEST_F(StationModeTest, InputsThatCannotBeEvaluatedAtPointsHandOverToTheGrid) {
  MakeInputs(3, "precip2.sta", true, CorrectionSection(1, 0.05, 0.2));
  auto c = MakeCorrection();
  c->SetPointFields(nullptr, nullptr);
  c->CorrectStationValues();
  // Nothing is corrected as calm rain; the grid correction of this step takes over.
  EXPECT_TRUE(c->IsGridMode());
  EXPECT_DOUBLE_EQ(inputs[1]->Stations(0).values[2], 4.0);
  EXPECT_EQ(inputs[1]->CurrentRegression().a3, 5.5);
  EXPECT_TRUE(model.log.Contains("cannot be evaluated at the stations")) << model.log.Text();
  c->DeleteModule();
}

TEST_F(StationModeTest, GridNodataCellsAreNoValuesInTheGridCorrection) {
  // The inputs count values down to -9999 as valid, but a result cell holding the grid's
  // nodata has no value: precipitation stays nodata, a nodata temperature counts as rain
  // (missing), a nodata wind as calm.
  MakeInputs(1, "precip2.sta", true, CorrectionSection(1, 0.05, 0.2));
  auto c = MakeCorrection();
  const GridMatrix p = inputs[1]->ResultGrid(), t = inputs[2]->ResultGrid(), w = inputs[3]->ResultGrid();
  for (int r = model.firstRow; r <= model.lastRow; ++r) {
    for (int col = 1; col <= test::MeteoModel::kCols; ++col) {
      p[r][col] = col == 1 ? -9999.0 : 2.0;
      t[r][col] = col == 2 ? -9999.0 : -5.0;
      w[r][col] = col == 3 ? -9999.0 : 3.0;
    }
  }
  c->CorrectGrid();
  for (int r = model.firstRow; r <= model.lastRow; ++r) {
    EXPECT_EQ(p[r][1], -9999.0) << r;
    EXPECT_DOUBLE_EQ(p[r][2], 2.0 * (1.1 + 0.05 * 3.0)) << r;  // rain
    EXPECT_DOUBLE_EQ(p[r][3], 2.0 * 1.3) << r;                 // snow, calm
    EXPECT_DOUBLE_EQ(p[r][4], 2.0 * (1.3 + 0.2 * 3.0)) << r;   // snow with wind
  }
  c->DeleteModule();
}

TEST_F(StationModeTest, EqualRecordNoLongerEqualAfterTheCorrectionIsInterpolated) {
  // The second record is 1.0 at every station, so it was read as uniform; the correction
  // makes station 1 rain (1.1) and station 2 snow (1.3). Each station's cell must carry its
  // own corrected value (times the scaling 1.5), not station 1's everywhere.
  MakeInputs(1, "precip.sta", true, CorrectionSection(1));
  for (std::size_t i = 1; i < inputs.size(); ++i) inputs[i]->ReadNextDataSet();
  ASSERT_EQ(inputs[1]->Stations(0).uniform, 1);
  auto c = MakeCorrection();
  c->SetPointFields([](double x, double, double) { return x == 1500 ? -3.0 : 5.0; },
                    [](double, double, double) { return 0.0; });
  c->CorrectStationValues();
  RecordDate d;
  inputs[1]->GetCurrentDate(d.hour, d.day, d.month, d.year);
  inputs[1]->Interpolate(d.hour, d.day, d.month, d.year);
  const GridMatrix p = inputs[1]->ResultGrid();
  // Cells (4, 1) and (2, 2) have their centres on stations 1 and 2.
  EXPECT_NEAR(p[4][1], 1.1 * 1.5, 1e-4);
  EXPECT_NEAR(p[2][2], 1.3 * 1.5, 1e-4);
  c->DeleteModule();
}

TEST_F(StationModeTest, TemperatureGridWithoutInputMeansGridMode) {
  MakeInputs(1, "precip.sta", false, CorrectionSection(1));
  GridMatrix t =
      model.registrar.matrix(1, test::MeteoModel::kRows, 1, test::MeteoModel::kCols, test::MeteoModel::kRows);
  model.registrar.RegisterGrid(model.table.FirstFreeIndex(), "t.asc", t, nullptr, 1, "temperature", 0, 1,
                               test::MeteoModel::kRows);
  auto c = MakeCorrection();
  EXPECT_TRUE(c->IsGridMode());
  // Grid mode leaves the stations alone.
  c->CorrectStationValues();
  EXPECT_DOUBLE_EQ(inputs[1]->Stations(0).values[1], 2.0);
  model.registrar.FreeMatrix(t, 1, test::MeteoModel::kRows, 1, test::MeteoModel::kCols, test::MeteoModel::kRows);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo
