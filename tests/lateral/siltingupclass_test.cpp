#include "lateral/siltingupclass.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "lateral/silting_up_fixture.h"
#include "lateral/silting_up_kernels.h"

namespace kalmo::test {
namespace {
namespace KALMO_TEST_FILE {

// The body of a method-3 block equivalent to the fixed formulas of method 1.
const char* kMethodOneExpressions =
    "SiltingUpExpressions\n{\n"
    "  X = 65;\n"
    "  Y = 12.2 * K^0.52 * (100*L)^-0.64;\n"
    "  Z = 0.013 * (100*L)^-1.03 * K^0.7 * (O + (O = 0))^-0.19 * (O > 0);\n"
    "  W = (P > 0.05) * (P < 76.2) * (8.73 * log10(P + (P <= 0.05)) + 11.89) + (P >= 76.2) * 28.33;\n"
    "  V = ((X - Y) * exp(-Z * Q) + Y) * R / 60;\n"
    "}\n";

struct Model {
  explicit Model(SiltingUpBasin& basin) {
    model = std::make_unique<siltingupclass>(code, basin.context);
    if (code == 0) model->SelectWaterInput(false);
  }
  ~Model() {
    if (model && code == 0) {
      model->FreeTracers();
      model->DeleteModule();
    }
  }
  int code = -1;
  std::unique_ptr<siltingupclass> model;
};

int ConstructionCode(SiltingUpBasin& basin, const std::string& text) {
  basin.WriteControlFile(text);
  try {
    Model m(basin);
    return m.code;
  } catch (int code) {
    return code;
  }
}

TEST(SiltingUpSetUp, MethodLineAndParameters) {
  ScratchDir dir("silting_setup");
  const struct {
    std::string methodLine, tail;
    int method;
    silting::Parameters expected;
  } cases[] = {
      {"", "", 1, silting::Parameters{}},
      {"4 # method\n", "", 4, silting::Parameters{}},
      {"2 # method\n", "1\n2\n3\n4\n5\n6\n7\n8\n", 2, silting::Parameters{1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const auto& c : cases) {
    SiltingUpBasin basin(dir);
    basin.WriteControlFile(SiltingUpBasin::Section(c.methodLine, "1 8\n2 5\n", c.tail));
    Model m(basin);
    ASSERT_EQ(m.code, 0) << basin.log.Text();
    EXPECT_EQ(m.model->Method(), c.method);
    const auto& p = m.model->GetParameters();
    EXPECT_EQ((std::vector<double>{p.A, p.B, p.C, p.D, p.E, p.F, p.G, p.H}),
              (std::vector<double>{c.expected.A, c.expected.B, c.expected.C, c.expected.D, c.expected.E, c.expected.F,
                                   c.expected.G, c.expected.H}));
    for (const char* name :
         {"SiltingUpDisposition", "RainPause", "KineticEnergy", "TimeSinceLastSoilTillage", "DirectRunoffSiltingUp"})
      EXPECT_NE(basin.Grid(name), nullptr) << name;
  }
}

TEST(SiltingUpSetUp, RainPauseTable) {
  ScratchDir dir("silting_pause");
  const struct {
    std::string table;
    std::vector<double> expected;  // zones 0..8
  } cases[] = {
      {"1 8\n2 5\n", {0, 2, 2, 2, 2, 2, 2, 2, 5}},
      {"3 8\n2 5\n", {0, 2, 2, 2, 2, 2, 2, 2, 5}},
      {"1 3\n 8 # codes across lines\n1 2 5\n", {0, 1, 1, 2, 2, 2, 2, 2, 5}},
      {"1 2 3 4 5 6 7 8\n1 2 3 4 5 6 7 8\n", {0, 1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const auto& c : cases) {
    SiltingUpBasin basin(dir);
    basin.WriteControlFile(SiltingUpBasin::Section("", c.table));
    Model m(basin);
    ASSERT_EQ(m.code, 0) << basin.log.Text();
    EXPECT_EQ(m.model->MinimumRainPause(), c.expected) << c.table;
  }
}

TEST(SiltingUpSetUp, ExpressionBlocks) {
  ScratchDir dir("silting_blocks");
  const std::vector<std::string> expected = {"X=65", "Y=1", "Z=0", "V=2*R/60"};
  const struct {
    std::string tail;
    std::vector<std::string> expressions;
  } cases[] = {
      {"SiltingUpExpressions {X=65;Y=1;Z=0;V=2*R/60;}\n", expected},
      {"SiltingUpExpressions\n\n  {\n X = 65 ;\n\tY = 1;  Z=0;\n V = 2 * R / 60 ;\n} rest\n", expected},
      // A block without ";" is skipped and the search goes on.
      {"SiltingUpExpressions { nothing }\nfree line\nSiltingUpExpressions {X=65;Y=1;Z=0;V=2*R/60;}\n", expected},
      {"SiltingUpExpressions {X=1; Y = 2 ;V=2; dropped}\n", {"X=1", "Y=2", "V=2"}},
  };
  for (const auto& c : cases) {
    SiltingUpBasin basin(dir);
    basin.WriteControlFile(SiltingUpBasin::Section("3\n", "1 8\n2 5\n", c.tail));
    Model m(basin);
    ASSERT_EQ(m.code, 0) << c.tail << basin.log.Text();
    EXPECT_EQ(m.model->Expressions(), c.expressions) << c.tail;
  }
}

TEST(SiltingUpSetUp, FailuresGiveTheirCodeAndMessage) {
  ScratchDir dir("silting_failures");
  const struct {
    std::string text;
    int code;
    std::string message;
  } cases[] = {
      {SiltingUpBasin::Section("3\n", "1 8\n2 5\n", "\nSiltingUpExpressions {X=1;V=1;}\n"), 402,
       "no SiltingUpExpressios found (at least X, Y and Z must be initialized) in control file \""},
      {SiltingUpBasin::Section("3\n", "1 8\n2 5\n", "SiltingUpExpressions\n{X=1;\nV=1;}"), 401,
       "error looking for closing bracket \"}\" after \"SiltingUpExpressions\" in control file \""},
      {SiltingUpBasin::Section("3\n", "1 8\n2 5\n", "SiltingUpExpressions X\n{X=1;V=1;}\n"), 400,
       "error looking for opening bracket \"{\" after \"SiltingUpExpressions\""},
      {SiltingUpBasin::Section("3\n", "1 8\n2 5\n", ""), 402, "no SiltingUpExpressios found"},
      {SiltingUpBasin::Section("", "1 9\n2 5\n"), 10,
       "has no cell of code 9, which the code line of [SiltingUpModel] lists (the grid's codes: 1 2 3 4 5 6 7 8)"},
      // the code line ends before the largest zone code: the zone grid's code is named, not the next line's value
      {SiltingUpBasin::Section("", "1 4\n2 5\n"), 10,
       "has cells of code 5, which the code line of [SiltingUpModel] does not list: the line ends with code 4 (2 on "
       "the next line follows it)"},
      {SiltingUpBasin::Section("", "1 4 codes\n2 5\n"), 10, "error reading code[4] for SiltingUpModel (from "},
      {SiltingUpBasin::Section("", "1 4 codes\n2 5\n"), 10,
       "has cells of code 5, which the code line of [SiltingUpModel] does not list: the line ends with code 4 "
       "(\"codes\" follows it)"},
      {SiltingUpBasin::Section("", "1 x\n2 5\n"), 10, "error reading code[1] for SiltingUpModel"},
      {SiltingUpBasin::Section("", "1 8\nx 5\n"), 10,
       "error reading RainPause[1] for SiltingUpModel (minimum rainpause): \"x\" is not a number (write a decimal "
       "point, not a comma, and leave a blank before the comment) (control file "},
      {SiltingUpBasin::Section("", "1 8\nx 5\n"), 10, ", line 17)\npossible error by using the same"},
      // Codes and pauses are whole words: the last ones, read by their leading digits, passed.
      {SiltingUpBasin::Section("", "1 8x\n2 5\n"), 10, "error reading code[1] for SiltingUpModel (from "},
      {SiltingUpBasin::Section("", "1 8\n2 5x\n"), 10,
       "error reading RainPause[8] for SiltingUpModel (minimum rainpause): \"5x\" is not a number"},
      {SiltingUpBasin::Section("two\n"), 17, "name of the statistics for silting disposition SDISP "},
      {SiltingUpBasin::Section("2\n", "1 8\n2 5\n", "1\n2\n3\nx\n"), 17, "parameter D for method 2 (I_inf) "},
  };
  for (const auto& c : cases) {
    SiltingUpBasin basin(dir);
    EXPECT_EQ(ConstructionCode(basin, c.text), c.code) << c.text;
    EXPECT_TRUE(basin.log.Contains(c.message)) << basin.log.Text();
    // Nothing stays registered after a failure.
    EXPECT_EQ(basin.Grid("SiltingUpDisposition"), nullptr);
  }
}

TEST(SiltingUpSetUp, RequiredAndForbiddenGrids) {
  ScratchDir dir("silting_grids");
  {
    SiltingUpBasin basin(dir);
    for (int i = 1; i < GridTable::kFullIndex; ++i)
      if (basin.table[i].name == "SurfStorSiltingUp") basin.table[i].name = "renamed";
    EXPECT_EQ(ConstructionCode(basin, SiltingUpBasin::Section("")), 33);
    EXPECT_TRUE(basin.log.Contains("SurfStorSiltingUp not found in memory"));
  }
  {
    SiltingUpBasin basin(dir);
    basin.AddGrid("GlacierCodes", [](int, int) { return 0.0; });
    EXPECT_EQ(ConstructionCode(basin, SiltingUpBasin::Section("")), 85);
    EXPECT_TRUE(basin.log.Contains("Silting-Up module cannot be used when glacier model is active"));
  }
}

// Cells of the basin: (1,2) tilled, soil 1; (1,5) untilled.
TEST(SiltingUpStep, TillageDayUntilledLandAndUncrustedCapacity) {
  ScratchDir dir("silting_step");
  SiltingUpBasin basin(dir);
  basin.WriteControlFile(SiltingUpBasin::Section(""));
  Model m(basin);
  ASSERT_EQ(m.code, 0) << basin.log.Text();
  GridMatrix cover = basin.Grid("vegetation_coverage_degree1");
  cover[1][2] = 1.0;  // fully covered: no energy reaches the soil
  basin.SetRain(0);
  basin.precipitation[1][2] = 100;
  basin.precipitation[1][5] = 100;
  basin.storage[1][5] = 7;               // without surface routing the storage is set to 0 first
  m.model->RunTimeStep(1, 30, 4, 2001);  // day 120: tillage

  GridMatrix ts = basin.Grid("TimeSinceLastSoilTillage"), cv = basin.Grid("SiltingUpDisposition");
  GridMatrix ke = basin.Grid("KineticEnergy"), qd = basin.Grid("DirectRunoffSiltingUp");
  EXPECT_EQ(ts[1][2], 0.3);
  const silting::Parameters p;
  const double K = silting::GrainSizeIndex(0.3333, 0.3333, 0.3334, 0, 0, 0, 0);
  EXPECT_DOUBLE_EQ(cv[1][2], p.E * std::pow(33.33, p.F) * std::pow(K, p.G) * std::pow(0.3, p.H));
  EXPECT_EQ(ke[1][2], 0.0);
  EXPECT_DOUBLE_EQ(qd[1][2], 100 - 65);  // capacity 65 mm/h over a 60-minute step
  EXPECT_DOUBLE_EQ(basin.precipitation[1][2], 65);
  EXPECT_EQ(basin.storage[1][2], 100);

  EXPECT_EQ(ts[1][5], 0.0);
  EXPECT_EQ(cv[1][5], 0.0);
  EXPECT_EQ(ke[1][5], 0.0);
  EXPECT_EQ(qd[1][5], 0.0);
  EXPECT_EQ(basin.precipitation[1][5], 100);
  EXPECT_EQ(basin.storage[1][5], 100);

  // Ten days later; a dry cell's rain pause grows by a step.
  basin.SetRain(0);
  basin.precipitation[1][3] = 0;
  const double pauseBefore = basin.Grid("RainPause")[1][3];
  m.model->RunTimeStep(1, 10, 5, 2001);
  EXPECT_EQ(ts[1][2], 10.0);
  EXPECT_DOUBLE_EQ(basin.Grid("RainPause")[1][3], pauseBefore + 60.0 / 1440.0);
}

std::vector<std::vector<double>> RunSteps(SiltingUpBasin& basin, siltingupclass& model, int steps) {
  std::vector<std::vector<double>> out;
  for (int s = 0; s < steps; ++s) {
    basin.SetRain(s);
    const int hour = s % 24 + 1, day = 29 + s / 24;
    model.RunTimeStep(hour, day > 30 ? day - 30 : day, day > 30 ? 5 : 4, 2001);
    for (const char* name : {"SiltingUpDisposition", "RainPause", "KineticEnergy", "TimeSinceLastSoilTillage",
                             "DirectRunoffSiltingUp", "precipitation", "SurfStorSiltingUp"})
      out.push_back(basin.Combined(basin.Grid(name)));
  }
  return out;
}

TEST(SiltingUpStep, MethodThreeWithTheFormulasOfMethodOneGivesIdenticalGrids) {
  ScratchDir dir("silting_method3");
  SiltingUpBasin basin1(dir), basin3(dir);
  basin1.WriteControlFile(SiltingUpBasin::Section(""));
  Model m1(basin1);
  ASSERT_EQ(m1.code, 0);
  basin3.WriteControlFile(SiltingUpBasin::Section("3\n", "1 8\n2 5\n", kMethodOneExpressions));
  Model m3(basin3);
  ASSERT_EQ(m3.code, 0) << basin3.log.Text();
  const auto a = RunSteps(basin1, *m1.model, 72);
  const auto b = RunSteps(basin3, *m3.model, 72);
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t k = 0; k < a.size(); ++k) EXPECT_EQ(a[k], b[k]) << "grid " << k % 7 << " step " << k / 7;
  // The run reached the crusting: some energy and some direct runoff.
  double energy = 0, runoff = 0;
  for (std::size_t k = 0; k < a.size(); k += 7) {
    for (double v : a[k + 2]) energy += v;
    for (double v : a[k + 4]) runoff += v;
  }
  EXPECT_GT(energy, 0);
  EXPECT_GT(runoff, 0);
}

TEST(SiltingUpStep, FailingExpressionIsOneFatalEntryWithCode403) {
  ScratchDir dir("silting_403");
  SiltingUpBasin basin(dir);
  // Soil 3 (sand 0.3) makes the remainder divide by zero in three cells only.
  for (int c = 1; c <= 3; ++c) basin.soilGrid[4][c] = 3;
  basin.WriteControlFile(
      SiltingUpBasin::Section("3\n", "1 8\n2 5\n", "SiltingUpExpressions {X=65;Y=1;Z=1 % (L*1000-300);V=1;}\n"));
  Model m(basin);
  ASSERT_EQ(m.code, 0);
  basin.SetRain(1);
  EXPECT_EQ(ThrownCode([&] { m.model->RunTimeStep(1, 30, 4, 2001); }), 403);
  const std::string text = basin.log.Text();
  const std::string expected =
      "\n-----------------error------------\nin instance SiltingUpModel\nexpression Z=1%(L*1000-300) could not "
      "be parsed correctly. Parser message: Error: Division by zero in operator % (col 17)";
  EXPECT_NE(text.find(expected), std::string::npos) << text;
  // One entry although several cells (and threads) fail.
  EXPECT_EQ(text.find("could not be parsed"), text.rfind("could not be parsed")) << text;
}

// A text that cannot be parsed is refused at set-up (it would stop the run only at the first
// rainy step), and so is a name that no earlier expression assigns; errors that depend on a
// cell's values are left to the step.
TEST(SiltingUpSetUp, ExpressionsParsedAtSetUp) {
  ScratchDir dir("silting_parse");
  const struct {
    std::string block;
    int code;
    std::string message;
  } cases[] = {
      {"SiltingUpExpressions {X=65;Y=1;Z=0;V=(2*;}\n", 403,
       "\nexpression V=(2* could not be parsed correctly. Parser message: Error: "},
      {"SiltingUpExpressions {X=65;Y=U;Z=0;V=1;}\n", 403, "\nexpression Y=U could not be parsed correctly."},
      {"SiltingUpExpressions {X=1;;V=2;}\n", 403, "\nexpression  could not be parsed correctly. Parser message: Error: Empty expression"},
      {"SiltingUpExpressions {X=65;U=2;Y=U;Z=0;V=1;}\n", 0, ""},
      {"SiltingUpExpressions {X=65;Y=1;Z=1%(L-1);V=(O*2)!;}\n", 0, ""},
  };
  for (const auto& c : cases) {
    SiltingUpBasin basin(dir);
    EXPECT_EQ(ConstructionCode(basin, SiltingUpBasin::Section("3\n", "1 8\n2 5\n", c.block)), c.code) << c.block;
    EXPECT_TRUE(basin.log.Contains(c.message)) << basin.log.Text();
  }
}

// A capacity of 1/0 or sqrt(-1) would turn the water input into a non-number or drain it all
// without a word: the run stops with the expression's code, naming the expression and the cell.
TEST(SiltingUpStep, NonFiniteExpressionValueStopsTheRun) {
  for (const char* v : {"V=1/(L-0.6)", "V=sqrt(L-0.6)-1"}) {
    SCOPED_TRACE(v);
    ScratchDir dir("silting_nonfinite");
    SiltingUpBasin basin(dir);
    // Soil 2 (sand 0.6, the even rows) divides by zero or takes the root of a negative number
    // only in rows 4 and 6 of soil 3 below: sand 0.3.
    for (int r = 1; r <= SiltingUpBasin::kRows; ++r)
      for (int c = 1; c <= SiltingUpBasin::kCols; ++c)
        if (SiltingUpBasin::InDomain(r, c)) basin.soilGrid[r][c] = r == 4 || r == 6 ? 3 : 2;
    basin.WriteControlFile(SiltingUpBasin::Section(
        "3\n", "1 8\n2 5\n", std::string("SiltingUpExpressions {X=65;Y=1;Z=0;W=0;") + v + ";}\n"));
    Model m(basin);
    ASSERT_EQ(m.code, 0) << basin.log.Text();
    basin.SetRain(1);
    const bool divides = std::string(v).find('/') != std::string::npos;
    if (!divides) {
      // sqrt of a negative number: soil 3 gives sqrt(-0.3), soil 2 sqrt(0) - 1, finite.
      EXPECT_EQ(ThrownCode([&] { m.model->RunTimeStep(1, 30, 4, 2001); }), 403);
      EXPECT_TRUE(basin.log.Contains(std::string("expression ") + v + " gives a value that is not finite"))
          << basin.log.Text();
      EXPECT_TRUE(basin.log.Contains("at cell (row 4, column 1)")) << basin.log.Text();
    } else {
      // 1/(0.3 - 0.6) is finite; 1/(0.6 - 0.6) is not: every other row fails, the first is row 1.
      EXPECT_EQ(ThrownCode([&] { m.model->RunTimeStep(1, 30, 4, 2001); }), 403);
      EXPECT_TRUE(basin.log.Contains(std::string("expression ") + v + " gives a value that is not finite (Ans = inf)"))
          << basin.log.Text();
      EXPECT_TRUE(basin.log.Contains("at cell (row 1, column 2)")) << basin.log.Text();
    }
  }
}

// With surface routing the cell's surface storage joins the water input before the capacity
// takes its share: 100 mm of rain and 7 mm stored on a tillage day (capacity 65 mm) give 42 mm
// of direct runoff and 65 mm to the soil; untilled land passes all 107 mm on.
TEST(SiltingUpStep, SurfaceStorageJoinsTheWaterInputUnderSurfaceRouting) {
  ScratchDir dir("silting_storage");
  SiltingUpBasin basin(dir);
  basin.AddGrid("SurfaceRoutingWeights", [](int, int) { return 0.0; });
  basin.WriteControlFile(SiltingUpBasin::Section(""));
  Model m(basin);
  ASSERT_EQ(m.code, 0) << basin.log.Text();
  basin.SetRain(0);
  basin.Grid("vegetation_coverage_degree1")[1][2] = 1.0;
  for (int c : {2, 5}) {
    basin.precipitation[1][c] = 100;
    basin.storage[1][c] = 7;
  }
  m.model->RunTimeStep(1, 30, 4, 2001);  // day 120: tillage
  GridMatrix qd = basin.Grid("DirectRunoffSiltingUp");
  EXPECT_DOUBLE_EQ(qd[1][2], 107 - 65);
  EXPECT_DOUBLE_EQ(basin.precipitation[1][2], 65);
  EXPECT_EQ(basin.storage[1][2], 107);
  EXPECT_EQ(qd[1][5], 0.0);
  EXPECT_EQ(basin.precipitation[1][5], 107);
}

TEST(SiltingUpStep, SwitchedOffModuleDoesNothing) {
  ScratchDir dir("silting_off");
  SiltingUpBasin basin(dir);
  basin.WriteControlFile("[SiltingUpModel]\n0\n60\n");
  int code = -1;
  siltingupclass model(code, basin.context);
  EXPECT_EQ(code, 0);
  model.SelectWaterInput(true);
  EXPECT_EQ(model.RunTimeStep(1, 1, 1, 2001), 0);
  EXPECT_EQ(basin.Grid("RainPause"), nullptr);
  model.DeleteModule();
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::test

namespace kalmo::test {
namespace {
namespace KALMO_TEST_FILE {

// A tracer that does not evaporate: the incoming water brings Win·c_in to the storage, and the
// direct runoff carries the share QD / (QD + W) of it away; the mass stays whole.
TEST(SiltingUpStep, TracerOfTheDirectRunoff) {
  ScratchDir dir("silting_tracer");
  SiltingUpBasin basin(dir);
  basin.AddGrid("concflux_tracer_1_input", [](int, int) { return 0.5; });
  basin.WriteControlFile(SiltingUpBasin::Section(""));
  Model m(basin);
  ASSERT_EQ(m.code, 0) << basin.log.Text();
  TracerTable tracers(2);
  tracers[1].name = "tr1";
  tracers[1].max_conc = 10;
  int code = -1;
  m.model->InitTracers(code, 1, &tracers, nullptr, 0);
  ASSERT_EQ(code, 0) << basin.log.Text();
  basin.Grid("vegetation_coverage_degree1")[1][2] = 1.0;
  basin.SetRain(0);
  basin.precipitation[1][2] = 100;
  m.model->RunTimeStep(1, 30, 4, 2001);
  const double qd = basin.Grid("DirectRunoffSiltingUp")[1][2];
  ASSERT_DOUBLE_EQ(qd, 35);
  const double cs = basin.Grid("concstor_tracer_1_SiltingUpModel")[1][2];
  const double cq = basin.Grid("concflux_tracer_1_SiltingUpModel")[1][2];
  EXPECT_DOUBLE_EQ(cq, 100 * 50 / 135.0 / 35);
  EXPECT_DOUBLE_EQ(cs + cq * qd, 50);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::test

namespace kalmo::test {
namespace {
namespace KALMO_TEST_FILE {

// In the response-unit mode only master cells are computed; a member cell takes the seven
// values of its unit's master.
TEST(SiltingUpStep, ResponseUnitMembersTakeTheirMastersValues) {
  ScratchDir dir("silting_hru");
  SiltingUpBasin basin(dir);
  basin.AddGrid("HydrologicResponseUnits", [](int r, int c) { return r == 1 && c == 3 ? 0.0 : 1.0; });
  basin.AddGrid("MasterHydrologicResponseUnits",
                [](int r, int c) { return r == 1 && c == 3 ? SiltingUpBasin::kNodata : 1.0; });
  HydrologicResponseUnitList units(2);
  units[0].masterRow = 1;
  units[0].masterColumn = 2;
  basin.context.hruMode = 1;
  basin.context.hruList = &units;
  basin.WriteControlFile(SiltingUpBasin::Section(""));
  Model m(basin);
  ASSERT_EQ(m.code, 0) << basin.log.Text();
  basin.SetRain(0);
  basin.precipitation[1][2] = 100;
  basin.precipitation[1][3] = 1;
  m.model->RunTimeStep(1, 30, 4, 2001);
  for (const char* name : {"SiltingUpDisposition", "RainPause", "KineticEnergy", "TimeSinceLastSoilTillage",
                           "DirectRunoffSiltingUp", "precipitation", "SurfStorSiltingUp"})
    EXPECT_EQ(basin.Grid(name)[1][3], basin.Grid(name)[1][2]) << name;
  EXPECT_GT(basin.Grid("DirectRunoffSiltingUp")[1][3], 0);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::test

namespace kalmo::test {
namespace {
namespace KALMO_TEST_FILE {

// With the storage-grid switch at 1 the four state grids start from their files.
TEST(SiltingUpSetUp, StateGridsReadFromTheirFiles) {
  ScratchDir dir("silting_state");
  SiltingUpBasin basin(dir);
  const char* files[4] = {"disp.asc", "rp.asc", "ke.asc", "ts.asc"};
  for (int k = 0; k < 4; ++k) {
    std::string text = "ncols 6\nnrows 9\nxllcorner 0\nyllcorner 0\ncellsize 100\nNODATA_value -9999\n";
    for (int r = 1; r <= SiltingUpBasin::kRows; ++r) {
      for (int c = 1; c <= SiltingUpBasin::kCols; ++c) text += std::to_string(10 * k + r + 0.5 * c) + " ";
      text += "\n";
    }
    if (SiltingUpBasin::Rank() == 0) WriteFile(dir.File(files[k]), text);
  }
  std::string section = SiltingUpBasin::Section("");
  section.replace(section.find("0 # storage grids"), 1, "1");
  for (const char* f : files) section.replace(section.find(f), std::string(f).size(), dir.File(f));
  basin.WriteControlFile(section);
  Model m(basin);
  ASSERT_EQ(m.code, 0) << basin.log.Text();
  const char* names[4] = {"SiltingUpDisposition", "RainPause", "KineticEnergy", "TimeSinceLastSoilTillage"};
  for (int k = 0; k < 4; ++k) EXPECT_DOUBLE_EQ(basin.Grid(names[k])[3][4], 10 * k + 3 + 2.0) << names[k];
  EXPECT_EQ(basin.Grid("DirectRunoffSiltingUp")[3][4], 0.0);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::test
