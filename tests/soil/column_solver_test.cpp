#include "soil/column_solver.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "soil/column_dump.h"
#include "soil/column_fixture.h"
#include "soil/column_kernels.h"
#include "soil/column_work.h"
#include "support/thrown_code.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

using test::kLoam;
using test::kSand;
using test::kSiltLoam;

TEST(InnerStepCountsTest, WaterAndHeatSteps) {
  struct Case {
    int method, heat;
    double tau;
    int water, heatOut, perStep;
  } cases[] = {
      {2, 1, 0, 1, 1, 1},         // method 2 without heat: one heat-free inner step
      {2, 2, 0, 2, 2, 1},         // n_h = 2: n_w raised to 2
      {2, 5, 0, 1, 6, 6},         // n_h = 5: n_h + 1 = 6 heat steps in one water step
      {3, 1, 100, 36, 36, 1},     // 3600 s / 100 s
      {3, 1, 10, 60, 60, 1},      // tau never below dParameterMinStep (60 s)
      {3, 100, 100, 36, 108, 3},  // 2 n_w < n_h: (100 / 36 + 1) x 36
      {3, 50, 100, 50, 50, 1},    // 2 n_w >= n_h: n_w raised to n_h
  };
  for (const Case& k : cases) {
    const InnerStepCounts c = CountInnerSteps(k.method, k.heat, 60, 1, 60, k.tau);
    EXPECT_EQ(c.water, k.water) << k.method << " " << k.heat << " " << k.tau;
    EXPECT_EQ(c.heat, k.heatOut) << k.method << " " << k.heat << " " << k.tau;
    EXPECT_EQ(c.heatPerStep, k.perStep) << k.method << " " << k.heat << " " << k.tau;
    EXPECT_DOUBLE_EQ(c.dt, 3600.0 / k.water);
    EXPECT_DOUBLE_EQ(c.f, c.dt * 1000);
  }
  // A zero step limit without a minimum does not divide by zero.
  EXPECT_EQ(CountInnerSteps(3, 1, 60, 1, 0, 0).water, 3600);
}

TEST(SelectColumnTest, WhichCellsAreComputed) {
  struct Case {
    const char* what;
    ColumnCellFlags flags;
    ColumnKind kind;
  } cases[] = {
      {"ordinary", {}, ColumnKind::kComputed},
      {"zone nodata", {.zoneNodata = true}, ColumnKind::kUntouched},
      {"other process", {.ownRegion = false}, ColumnKind::kUntouched},
      {"other process in the halo row", {.ownRegion = false, .haloRow = true}, ColumnKind::kComputed},
      {"river link, ordinary row", {.riverLinksGrid = true, .riverLinkNodata = false}, ColumnKind::kUntouched},
      {"river link, halo row",
       {.haloRow = true, .riverLinksGrid = true, .riverLinkNodata = false},
       ColumnKind::kComputed},
      {"glacier 0.999", {.glacierFraction = 0.999}, ColumnKind::kComputed},
      {"glacier 1", {.glacierFraction = 1}, ColumnKind::kGlacierized},
      {"glacier above 1", {.glacierFraction = 1.5}, ColumnKind::kGlacierized},
      {"response-unit member", {.responseUnits = true, .masterNodata = true}, ColumnKind::kUntouched},
      {"response-unit master", {.responseUnits = true, .masterNodata = false}, ColumnKind::kComputed},
  };
  for (const Case& k : cases) EXPECT_EQ(SelectColumn(k.flags), k.kind) << k.what;
}

TEST(CorrectionVariantTest, InPlaceAbove199LayersOrWithLayeredSnow) {
  ColumnSettings s;
  s.layerCount = 199;
  EXPECT_FALSE(s.CorrectInPlace());
  s.layerCount = 200;
  EXPECT_TRUE(s.CorrectInPlace());
  s.layerCount = 10;
  s.layeredSnow = true;
  EXPECT_TRUE(s.CorrectInPlace());
}

class ColumnSolverTest : public testing::Test {
 protected:
  test::SoilFactory soils;
};

TEST_F(ColumnSolverTest, IterationBoundWidensFromIteration21) {
  const SoilTableEntry soil = soils.Make(kLoam, 6, 0.1);
  ColumnSettings s = test::MakeSettings(6);
  // The error of every iteration count, from runs that never meet their bound.
  std::vector<double> errors(26, 0);
  for (int n = 1; n <= 25; ++n) {
    test::TestColumn c(soil, 6, 0.15);
    c.theta[1] = 0.42;
    ColumnWork w(6);
    w.LoadSoil(soil);
    for (int l = 0; l <= 6; ++l) {
      w.theta[l] = w.theta0[l] = w.thetaBar[l] = c.theta[l];
      w.geodetic[l] = c.geodetic[l];
      w.heads[l] = c.heads[l];
    }
    w.dt = 3600;
    s.maxError = -1;
    s.maxIterations = n;
    const IterationResult r = IterateWaterBalance(s, c.cell, w, 0);
    ASSERT_EQ(r.count, n);
    errors[n] = r.error;
  }
  const double e21 = errors[21];
  ASSERT_GT(e21, 0);
  s.maxError = e21 / 3;  // e21 lies between max_error and 5 max_error
  for (int n = 1; n < 21; ++n) ASSERT_GT(errors[n], s.maxError) << n;
  test::TestColumn c(soil, 6, 0.15);
  c.theta[1] = 0.42;
  ColumnWork w(6);
  w.LoadSoil(soil);
  for (int l = 0; l <= 6; ++l) {
    w.theta[l] = w.theta0[l] = w.thetaBar[l] = c.theta[l];
    w.geodetic[l] = c.geodetic[l];
    w.heads[l] = c.heads[l];
  }
  w.dt = 3600;
  s.maxIterations = 100;
  EXPECT_EQ(IterateWaterBalance(s, c.cell, w, 0).count, 21);
}

TEST_F(ColumnSolverTest, IterationLogHasOneLinePerLongIteration) {
  const SoilTableEntry soil = soils.Make(kLoam, 4, 0.1);
  for (const double maxIterations : {100.0, 120.0}) {
    ColumnSettings s = test::MakeSettings(4);
    s.maxError = -1;  // never met: every iteration runs to the limit
    s.maxIterations = maxIterations;
    test::TestColumn c(soil, 4, 0.3);
    c.cell.row = 3;
    c.cell.column = 7;
    const std::string name = soils.dir.File("modell_0.log");
    std::remove(name.c_str());
    SolveColumns(s, &c.cell, 1, *soils.log, {2020, 5, 6, 13}, name);
    const std::string text = std::filesystem::exists(name) ? test::ReadFile(name) : "";
    if (maxIterations == 100) {
      EXPECT_EQ(text, "");
    } else {
      EXPECT_EQ(
          text, " 6. 5., 13 h r=  3, c=  7 : ziter=120, max_err = " + [&] {
            char b[64];
            std::snprintf(b, sizeof b, "%lg", c.cell.out.notes[0].error);
            return std::string(b);
          }() + " \n");
    }
  }
}

TEST_F(ColumnSolverTest, InvalidRiverLinkIsOneFatalEntryAfterThePass) {
  const SoilTableEntry soil = soils.Make(kLoam, 4, 0.1);
  ColumnSettings s = test::MakeSettings(4);
  s.groundwaterFlowModel = true;
  s.surfaceWaterInteraction = 2;
  double discharge = 1, level = 1, taken = 0;
  RiverRecordView records[2] = {{}, {&discharge, &level, &taken}};
  int zoneIndexOfCode[2] = {0, 1};
  s.riverRecords = records;
  s.zoneIndexOfCode = zoneIndexOfCode;
  s.maxSubbasinCode = 1;
  std::vector<std::unique_ptr<test::TestColumn>> columns;
  std::vector<ColumnCell> cells;
  for (int i = 0; i < 16; ++i) {
    columns.push_back(std::make_unique<test::TestColumn>(soil, 4, 0.3));
    columns.back()->cell.waterInput = 2;
    columns.back()->cell.riverLink = i == 5 || i == 11 ? 7 : kColumnNodata;
    cells.push_back(columns.back()->cell);
  }
  const int code = test::ThrownCode(
      [&] { SolveColumns(s, cells.data(), static_cast<int>(cells.size()), *soils.log, {}, soils.dir.File("m.log")); });
  EXPECT_EQ(code, 199);
  soils.log->Flush();
  const std::string console = soils.console.str();
  EXPECT_NE(console.find("There is a river link \"7\" from the river link grid"), std::string::npos) << console;
  EXPECT_NE(console.find("replace those values by nodata (-9999).\n" + std::string(61, '-')), std::string::npos);
  const std::string xml = test::ReadFile(soils.log->FileName());
  int fatal = 0;
  for (auto at = xml.find("level=\"0\""); at != std::string::npos; at = xml.find("level=\"0\"", at + 1)) ++fatal;
  EXPECT_EQ(fatal, 1);
  EXPECT_GT(cells[15].out.totalInfiltration, 0);  // the pass went on after the failing cells
}

TEST_F(ColumnSolverTest, CloseAfterDumpInsideTheParallelPassEndsWith199AfterIt) {
  const SoilTableEntry soil = soils.Make(kLoam, 4, 0.1);
  ColumnSettings s = test::MakeSettings(4);
  s.processes.standIns.plausibility = [](void*, ColumnCell& cell, ColumnWork&, int) {
    return cell.row == 3 || cell.row == 9 ? kCloseAfterDumpSignal : 0;
  };
  std::vector<std::unique_ptr<test::TestColumn>> columns;
  std::vector<ColumnCell> cells;
  for (int i = 0; i < 16; ++i) {
    columns.push_back(std::make_unique<test::TestColumn>(soil, 4, 0.3));
    columns.back()->cell.row = i;
    columns.back()->cell.waterInput = 2;
    cells.push_back(columns.back()->cell);
  }
  const int before = omp_get_max_threads();
  omp_set_num_threads(4);
  const int code = test::ThrownCode(
      [&] { SolveColumns(s, cells.data(), static_cast<int>(cells.size()), *soils.log, {}, soils.dir.File("m.log")); });
  omp_set_num_threads(before);
  EXPECT_EQ(code, 199);
  soils.log->Flush();
  EXPECT_EQ(soils.console.str().find("river link"), std::string::npos);
  EXPECT_GT(cells[15].out.totalInfiltration, 0);  // the other cells were computed
}

// The water balance of every inner step, checked from inside the solver.
struct BalanceCheck {
  double worst = 0;  // m
  double worstBound = 0;
  double worstDrainage = 0;  // m/s the drainage reported beyond the drained layer's lateral outflow
  int steps = 0;
  static void Check(void* context, const ColumnCell& cell, const ColumnWork& w, int) {
    auto& b = *static_cast<BalanceCheck*>(context);
    const int L = w.LayerCount();
    if (cell.drainageOn && cell.drainageLevel >= 1 && cell.drainageLevel <= L) {
      b.worstDrainage = std::max(b.worstDrainage, w.drainageRate - w.lat[cell.drainageLevel]);
    }
    double storage = 0, flows = 0;
    for (int l = 1; l <= L; ++l) {
      storage += (w.theta[l] - w.thetaStart[l]) * w.dz[l];
      flows += w.inflowBelow[l] - w.uptakeStep[l] - w.evaporationStep[l] - w.baseWithdrawal[l] - w.lat[l] - w.exf[l] +
               w.inf[l];
      const double low = std::min(0.0, w.thetaStart[l]);
      b.worstBound = std::max({b.worstBound, w.theta[l] - w.thetaS[l], low - w.theta[l]});
    }
    flows = flows * w.dt - w.q[0] * w.dt + w.macroporeMm / 1000;
    b.worst = std::max(b.worst, std::fabs(storage - flows));
    ++b.steps;
  }
};

// The groundwater's book of every inner step: the groundwater is the groundwater layer and the
// layers below it; the recharge the step booked, less what left those layers sideways (base flow,
// inflow from below as its negative, the river's exchange), is what the groundwater gained.
struct GroundwaterBook {
  int layer = 0;     // the groundwater layer as the step began
  double worst = 0;  // mm
  double moved = 0;  // mm of recharge booked, either way
  static double Storage(const ColumnWork& w, const double* theta, int g) {
    double m = 0;
    for (int l = g; l <= w.LayerCount(); ++l) m += theta[l] * w.dz[l];
    return m * 1000;
  }
  static int Layer(const ColumnCell& cell, const ColumnWork& w) {
    return std::clamp(static_cast<int>(cell.groundwaterLevel), 1, w.LayerCount());
  }
  void Begin(const ColumnCell& cell, const ColumnWork& w) { layer = Layer(cell, w); }
  void Done(const ColumnCell& cell, const ColumnWork& w) {
    double sideways = 0;
    for (int l = 0; l <= w.LayerCount(); ++l) sideways += w.baseWithdrawal[l] - w.inflowBelow[l] + w.exf[l] - w.inf[l];
    const double gain = Storage(w, w.theta.data(), Layer(cell, w)) - Storage(w, w.thetaStart.data(), layer);
    worst = std::max(worst, std::fabs(w.groundwaterMoveMm - sideways * w.dt * 1000 - gain));
    moved += std::fabs(w.groundwaterMoveMm);
  }
};

// Both books of every inner step.
struct InnerStepBooks {
  BalanceCheck balance;
  GroundwaterBook groundwater;
  static void Begin(void* context, const ColumnCell& cell, const ColumnWork& w, int) {
    static_cast<InnerStepBooks*>(context)->groundwater.Begin(cell, w);
  }
  static void Done(void* context, const ColumnCell& cell, const ColumnWork& w, int step) {
    auto& b = *static_cast<InnerStepBooks*>(context);
    BalanceCheck::Check(&b.balance, cell, w, step);
    b.groundwater.Done(cell, w);
  }
};

struct RandomColumn {
  std::unique_ptr<test::TestColumn> column;
};

// A column of 3 - 12 layers of one of two soil types, dry or wet, with random input,
// evaporation, transpiration and base flow.
std::unique_ptr<test::TestColumn> MakeRandomColumn(std::mt19937& rng, const SoilTableEntry& a, const SoilTableEntry& b,
                                                   int layers) {
  std::uniform_real_distribution<double> u(0, 1);
  const SoilTableEntry& soil = u(rng) < 0.5 ? a : b;
  const bool wet = u(rng) < 0.5;
  auto c = std::make_unique<test::TestColumn>(soil, layers, 0);
  for (int l = 1; l <= layers; ++l) {
    const double ts = soil.theta_sat[std::min(l, soil.LayerCount)];
    const double tr = soil.theta_res[std::min(l, soil.LayerCount)];
    c->theta[l] = wet ? ts - (ts - tr) * 0.2 * u(rng) : tr + (ts - tr) * 0.3 * u(rng);
  }
  c->ResetHeads();
  ColumnCell& cell = c->cell;
  cell.waterInput = 20 * u(rng);
  cell.potentialEvaporation = 0.3 * u(rng);
  cell.vegetation[1].landuse = &c->landuse;
  cell.vegetation[1].potTranspiration = 0.3 * u(rng);
  cell.vegetation[1].rootDepth = 0.5 * u(rng);
  cell.vegetation[1].cover = u(rng);
  c->landuse.hReduDry = 3.45;
  c->landuse.tReduWet = 0.95;
  cell.qbReduction = 0.05 * u(rng);
  cell.kelsqlatInverse = 1;
  cell.drainageDensity = 0.01 * u(rng);
  cell.tanBeta = 0.2;
  return c;
}

TEST_F(ColumnSolverTest, RandomColumnsCloseTheirBalanceEveryInnerStep) {
  const std::string macro = " PMacroThresh = 5;\n MacroCapacity = 3;\n MacroDepth = 0.4;\n";
  const SoilTableEntry loam = soils.Make(kLoam, 2, 0.1, macro, &kSiltLoam, 10);
  const SoilTableEntry sand = soils.Make(kSand, 4, 0.15, "", &kLoam, 8);
  std::mt19937 rng(20261212);
  InnerStepBooks books;
  BalanceCheck& check = books.balance;
  double discharge = 5, level = 10, taken = 0;
  RiverRecordView records[2] = {{}, {&discharge, &level, &taken}};
  int zoneIndexOfCode[2] = {0, 1};
  double riverIn = 0, riverOut = 0, drained = 0;
  for (int trial = 0; trial < 66; ++trial) {
    // 3 - 12 layers, and a few columns of one and two layers.
    const int layers = trial < 60 ? 3 + trial % 10 : 1 + trial % 2;
    auto c = MakeRandomColumn(rng, loam, sand, layers);
    ColumnSettings s = test::MakeSettings(layers);
    s.method = trial % 3 == 0 ? 3 : 2;
    s.minStep = 60;
    s.processes.standIns.context = &books;
    s.processes.standIns.innerStepBegin = InnerStepBooks::Begin;
    s.processes.standIns.innerStepDone = InnerStepBooks::Done;
    if (trial % 4 == 1) c->cell.maxPonding = 5;
    if (trial % 5 == 2) {  // water from below, and a river
      s.groundwaterFlowModel = true;
      s.surfaceWaterInteraction = 2;
      s.riverRecords = records;
      s.zoneIndexOfCode = zoneIndexOfCode;
      s.maxSubbasinCode = 1;
      c->cell.baseflow = -2e-7;
      c->cell.riverDepth = 0.25;
      c->cell.riverWidth = 3;
      c->cell.kolmation = 1e-5;
      c->cell.riverLink = 1;
    }
    if (trial % 7 == 3) {  // drainage pipes in layer 2
      c->cell.drainageOn = true;
      c->cell.drainageLevel = 2;
      c->cell.drainageDistance = 15;
      c->cell.groundwaterLevel = layers;
    }
    ColumnWork w(layers);
    for (int step = 0; step < 3; ++step) {
      taken = 0;
      ASSERT_EQ(SolveColumn(s, c->cell, w), 0);
      riverIn += c->cell.out.riverInfiltration;
      riverOut += c->cell.out.riverExfiltration;
      drained += c->cell.out.drainageFlow;
      if (s.groundwaterFlowModel) c->cell.baseflow = -2e-7;
    }
  }
  EXPECT_GT(check.steps, 180);
  EXPECT_GT(riverIn, 0);  // the exchanges the balance covers did happen
  EXPECT_GT(riverOut, 0);
  EXPECT_GT(drained, 0);
  EXPECT_LT(check.worst, 1e-12);  // m, over every inner step
  EXPECT_LT(check.worstBound, 1e-12);
  // The pipes drain part of what left the layer sideways, never more.
  EXPECT_LE(check.worstDrainage, 0.0);
  EXPECT_GT(books.groundwater.moved, 100.0);
  EXPECT_LT(books.groundwater.worst, 1e-9);  // mm, over every inner step
}

// Base flow the inner steps took from the layers, in mm.
struct BaseflowTaken {
  double mm = 0;
  int steps = 0;
  static void Add(void* context, const ColumnCell&, const ColumnWork& w, int) {
    auto& b = *static_cast<BaseflowTaken*>(context);
    for (int l = 1; l <= w.LayerCount(); ++l) b.mm += w.baseWithdrawal[l] * w.f;
    ++b.steps;
  }
  static int TwoHeatSteps(void*, ColumnCell&, ColumnWork&) { return 2; }
};

// Evaporation and transpiration the inner steps of one step took, in mm.
struct EvapotranspirationTaken {
  double evaporation = 0, transpiration = 0;
  static void Add(void* context, const ColumnCell&, const ColumnWork& w, int) {
    auto& e = *static_cast<EvapotranspirationTaken*>(context);
    e.evaporation += w.soilEvaporationMm;
    e.transpiration += w.realTranspirationStep[1];
  }
};

// The model adds a column's evaporation and transpiration to its grids once per step: they must
// be what that step took from the soil, not the sums since the start of the run.
TEST_F(ColumnSolverTest, EvapotranspirationIsThatOfTheStep) {
  const SoilTableEntry soil = soils.Make(kLoam, 10, 0.1);
  ColumnSettings s = test::MakeSettings(10);
  s.method = 2;
  s.minStep = 60;
  test::TestColumn c(soil, 10, 0.3);
  c.cell.potentialEvaporation = 0.05;
  c.cell.vegetation[1].potTranspiration = 0.08;
  ColumnWork w(10);
  for (int step = 0; step < 3; ++step) {
    SCOPED_TRACE(step);
    EvapotranspirationTaken taken;
    s.processes.standIns.context = &taken;
    s.processes.standIns.innerStepDone = EvapotranspirationTaken::Add;
    ASSERT_EQ(SolveColumn(s, c.cell, w), 0);
    ASSERT_GT(taken.evaporation + taken.transpiration, 0);
    EXPECT_NEAR(c.cell.out.realEvaporation, taken.evaporation, 1e-15);
    EXPECT_NEAR(c.cell.out.realTranspiration[1], taken.transpiration, 1e-15);
  }
}

// With several inner steps the base flow follows the falling water table from step to step; the
// cell's base flow must be what the steps took, not the last step's rate taken for all of them.
// Under groundwater flow the rate is given for the sub-step: a demand the layers cannot meet
// down to field capacity is lowered for the steps after, and what was taken is booked.
TEST_F(ColumnSolverTest, BaseflowOfSeveralInnerStepsIsWhatTheStepsTook) {
  const SoilTableEntry soil = soils.Make(kLoam, 10, 0.1);
  // Two heat steps make two water steps with the fixed and with the dynamic step.
  for (const bool groundwaterFlow : {false, true}) {
    for (const int method : {2, 3}) {
      SCOPED_TRACE(testing::Message() << "method " << method << ", groundwater flow " << groundwaterFlow);
      ColumnSettings s = test::MakeSettings(10);
      s.method = method;
      s.minStep = 60;
      s.groundwaterFlowModel = groundwaterFlow;
      BaseflowTaken taken;
      s.processes.standIns.context = &taken;
      s.processes.standIns.innerStepDone = BaseflowTaken::Add;
      s.processes.standIns.heatStepCount = BaseflowTaken::TwoHeatSteps;
      test::TestColumn c(soil, 10, 0.4);
      c.cell.vegetation[1].landuse = nullptr;
      c.cell.waterInput = 8;
      c.cell.qbReduction = 2;  // mm per time step at the surface: the table falls noticeably
      c.cell.kelsqlatInverse = 1;
      c.cell.groundwaterLevel = 4;
      c.cell.groundwaterDistance = -0.35;
      // 36 mm an hour: more than the layers hold above field capacity.
      if (groundwaterFlow) c.cell.baseflow = 1e-5;
      ColumnWork w(10);
      ASSERT_EQ(SolveColumn(s, c.cell, w), 0);
      ASSERT_EQ(taken.steps, 2);
      EXPECT_GT(taken.mm, 0);
      if (groundwaterFlow) {
        EXPECT_LT(taken.mm, 36 - 1);
      }
      EXPECT_NEAR(c.cell.baseflow, taken.mm, 1e-12 * std::max(1.0, taken.mm));
    }
  }
}

// A river cell under groundwater flow in a dry recession: layer 4 is wet well above field
// capacity over saturated layers 5 and 6, and the river bed lies at the bottom of layer 5. The
// step before left layer 5 as the groundwater layer, just short of saturation, and the table at
// its top; now layer 5 is saturated and layer 4 the groundwater layer. The river takes its water
// from the groundwater layer, the layers
// beneath stay saturated, and hour by hour the table and the exfiltration fall smoothly (they
// flipped by a layer's water every hour when the exchange read the old table: from the saturated
// layer beneath it, which then counted as the groundwater layer in the next hour).
TEST_F(ColumnSolverTest, RiverExchangeInADryRecessionKeepsTheGroundwaterLayer) {
  const SoilTableEntry soil = soils.Make(kLoam, 6, 0.1);
  ColumnSettings s = test::MakeSettings(6);
  s.groundwaterFlowModel = true;
  s.surfaceWaterInteraction = 1;
  test::TestColumn c(soil, 6, 0.3);
  c.cell.vegetation[1].landuse = nullptr;
  c.theta[4] = 0.9 * 0.43;
  c.theta[5] = c.theta[6] = 0.43;
  c.ResetHeads();
  c.cell.riverDepth = 0.5;
  c.cell.riverWidth = 6;
  c.cell.kolmation = 1e-5;
  c.cell.groundwaterLevel = 5;
  c.cell.thetaInGwLevel = 0.43;
  c.cell.groundwaterDistance = c.geodetic[4] - c.geodetic[0];
  ColumnWork w(6);
  std::vector<double> tables, exfiltration;
  for (int hour = 0; hour < 8; ++hour) {
    c.cell.baseflow = 0;  // groundwater flow hands nothing to the column
    ASSERT_EQ(SolveColumn(s, c.cell, w), 0);
    EXPECT_EQ(c.cell.groundwaterLevel, 4) << hour;
    tables.push_back(c.cell.groundwaterDistance);
    exfiltration.push_back(c.cell.out.riverExfiltration);
  }
  for (std::size_t i = 1; i < tables.size(); ++i) {
    EXPECT_LE(tables[i], tables[i - 1]) << i;
    EXPECT_GT(tables[i], tables[i - 1] - 0.01) << i;
    EXPECT_GT(exfiltration[i], 0) << i;
    EXPECT_NEAR(exfiltration[i], exfiltration[i - 1], 0.05 * exfiltration[i - 1]) << i;
  }
}

// A river cell whose bed lies 1 m below its 0.6 m profile, in a dry frozen fortnight: the
// layers hold little more than field capacity, the bottom one the water table, and
// groundwater flow pushes a steady 0.036 mm an hour up into it. The river takes that water hour
// by hour. Drained over the whole head to the bed, the bottom layer fell far below field
// capacity in one step; the exchange then stopped for hours until the groundwater had refilled
// it and took it again in one burst: base flow that jumped from hour to hour.
TEST_F(ColumnSolverTest, RiverBedBelowTheProfileTakesTheGroundwaterSmoothly) {
  const SoilTableEntry soil = soils.Make(kLoam, 6, 0.1);
  ColumnSettings s = test::MakeSettings(6);
  s.groundwaterFlowModel = true;
  s.surfaceWaterInteraction = 1;
  const double fc = FieldCapacity(soil, 6);
  test::TestColumn c(soil, 6, fc + 0.002);
  c.cell.vegetation[1].landuse = nullptr;
  c.ResetHeads();
  c.cell.riverDepth = 1.6;
  c.cell.riverWidth = 50;
  c.cell.kolmation = 1e-5;
  c.cell.groundwaterLevel = 6;
  c.cell.thetaInGwLevel = c.theta[6];
  c.cell.groundwaterDistance = c.geodetic[6] + 0.002 * 0.1 / (0.43 - fc) - c.geodetic[0];
  ColumnWork w(6);
  std::vector<double> exfiltration;
  for (int hour = 0; hour < 36; ++hour) {
    c.cell.baseflow = -1e-8;  // groundwater flow's inflow from below, m/s
    ASSERT_EQ(SolveColumn(s, c.cell, w), 0);
    exfiltration.push_back(c.cell.out.riverExfiltration);
  }
  // Every hour the river takes some water, never more than the groundwater brings: the bottom
  // layer fills slowly, and the river takes more as the table rises.
  for (std::size_t i = 0; i < exfiltration.size(); ++i) {
    EXPECT_GT(exfiltration[i], 0.0) << i;
    EXPECT_LT(exfiltration[i], 0.036) << i;
  }
  // No hour stands out from both its neighbours by more than 5 %.
  for (std::size_t i = 1; i + 1 < exfiltration.size(); ++i) {
    const double a = exfiltration[i - 1], b = exfiltration[i], n = exfiltration[i + 1];
    EXPECT_FALSE(b > 1.05 * std::max(a, n) || b < 0.95 * std::min(a, n))
        << "hour " << i << ": " << a << " " << b << " " << n;
  }
}

// A top layer that conducts fast sets the dynamic step's length under input: 100 s, so that
// the smallest step allowed decides how many inner steps the hour has.
inline constexpr test::SoilKind kGravel{"gravel", 0.40, 0.05, 10.0, 2.5, 1e-3};

// The checks of every inner step of a river cell: the column's water balance, and that the river
// takes from no layer more than it held above field capacity (of its liquid water) when the step
// began.
struct RiverStepCheck {
  BalanceCheck balance;
  double worstOverdraw = 0;  // m
  static void Check(void* context, const ColumnCell& cell, const ColumnWork& w, int step) {
    auto& c = *static_cast<RiverStepCheck*>(context);
    BalanceCheck::Check(&c.balance, cell, w, step);
    for (int l = 1; l <= w.LayerCount(); ++l) {
      const double above = w.theta0[l] - FieldCapacity(*cell.soil, l) - FrozenWater(w, l, w.theta0[l]);
      c.worstOverdraw = std::max(c.worstOverdraw, w.exf[l] * w.dt - std::max(0.0, above) * w.dz[l]);
    }
  }
};

// The heat model's part in these columns: one heat step an hour, and the liquid share it leaves.
struct LiquidShares {
  std::vector<double> share;
  static int Count(void*, ColumnCell&, ColumnWork&) { return 1; }
  static void Steps(void* context, ColumnCell&, ColumnWork& w, int, double) {
    w.liquidShare = static_cast<LiquidShares*>(context)->share.data();
  }
};

// How many inner water steps an hour takes follows the heat (and the dynamic step's limit): the
// river's hour must not. The exfiltration rates are set from the column as the hour's first inner
// step starts its iteration and taken in every inner step, each layer giving no more than it
// holds above field capacity. Without groundwater pushing from below, an hour of 1, 2 or 4 inner
// steps gives the river the same water within 1e-9: a river cell whose bed leaks slowly, one whose
// layers could give the bed far more than they hold, one half frozen, one thawed over frozen
// ground (rates asking frozen layers for ice), one whose bed lies below the profile. Under a push
// that lifts the table one or three layers within the hour, the rates set at the start lie below
// the layers the later steps compute: their water must still be lost by the layers that give it.
TEST_F(ColumnSolverTest, RiverExfiltrationOfAnHourDoesNotDependOnItsInnerSteps) {
  const SoilTableEntry soil = soils.Make(kGravel, 1, 0.1, "", &kLoam, 5);
  const double fc = FieldCapacity(soil, 4);
  struct Case {
    const char* what;
    double liquid, liquidBelow;                                // liquid share down to the table's layer, and below it
    double riverDepth, riverWidth, kolmation, thetaG, inflow;  // inflow from below, m/s
    int G;
    double wetAbove;  // water content of the four layers above the table's layer (0: as the rest)
  } cases[] = {
      {"slow bed", 1.0, 1.0, 0.5, 6, 1e-7, 0.9 * 0.43, 0, 4, 0},
      {"bed asks more than the layers hold", 1.0, 1.0, 0.5, 6, 1e-4, fc + 0.01, 0, 4, 0},
      {"half frozen", 0.5, 0.5, 0.5, 6, 1e-4, 0.9 * 0.43, 0, 4, 0},
      // The rates set from the thawed table's layer ask the frozen layers below for water that
      // is ice: they give only their liquid water above field capacity, none.
      {"thawed table over frozen ground", 1.0, 0.05, 0.6, 50, 1e-4, 0.9 * 0.43, 0, 4, 0},
      {"bed below the profile", 1.0, 1.0, 1.6, 6, 1e-4, fc + 0.002, 0, 6, 0},
      {"table rising a layer", 1.0, 1.0, 0.6, 6, 1e-4, fc + 0.02, -1e-5, 6, 0},
      {"table rising three layers", 1.0, 1.0, 0.6, 6, 1e-6, 0.428, -2e-7, 6, 0.428},
  };
  RiverStepCheck check;
  for (const Case& k : cases) {
    std::vector<double> hour;
    for (const double minStep : {3600.0, 1800.0, 900.0}) {
      SCOPED_TRACE(testing::Message() << k.what << ", shortest step " << minStep << " s");
      ColumnSettings s = test::MakeSettings(6);
      s.method = 3;
      s.minStep = minStep;
      s.groundwaterFlowModel = true;
      s.surfaceWaterInteraction = 1;
      LiquidShares liquid{std::vector<double>(7, k.liquid)};
      for (int l = k.G + 1; l <= 6; ++l) liquid.share[l] = k.liquidBelow;
      s.processes.standIns.heatContext = &liquid;
      s.processes.standIns.heatStepCount = LiquidShares::Count;
      s.processes.standIns.heatSteps = LiquidShares::Steps;
      s.processes.standIns.context = &check;
      s.processes.standIns.innerStepDone = RiverStepCheck::Check;
      test::TestColumn c(soil, 6, 0.3);
      c.cell.vegetation[1].landuse = nullptr;
      c.cell.waterInput = 0.1;  // mm: the fast top layer sets the step's limit
      c.theta[k.G] = k.thetaG;
      for (int l = k.G - 4; k.wetAbove > 0 && l < k.G; ++l) c.theta[l] = k.wetAbove;
      for (int l = k.G + 1; l <= 6; ++l) c.theta[l] = 0.43;
      c.ResetHeads();
      c.cell.riverDepth = k.riverDepth;
      c.cell.riverWidth = k.riverWidth;
      c.cell.kolmation = k.kolmation;
      c.cell.groundwaterLevel = k.G;
      c.cell.thetaInGwLevel = k.thetaG;
      // The table where the layer's water above field capacity would stand, saturated.
      c.cell.groundwaterDistance = c.geodetic[k.G] + (k.thetaG - fc) / (0.43 - fc) * 0.1 - c.geodetic[0];
      c.cell.baseflow = k.inflow;
      ColumnWork w(6);
      const int stepsBefore = check.balance.steps;
      ASSERT_EQ(SolveColumn(s, c.cell, w), 0);
      ASSERT_EQ(check.balance.steps - stepsBefore, static_cast<int>(3600 / minStep));
      hour.push_back(c.cell.out.riverExfiltration);
      if (k.inflow < -1e-6) {
        EXPECT_LT(c.cell.groundwaterLevel, k.G);  // the table did rise into the layer above
      }
    }
    EXPECT_GT(hour[0], 0) << k.what;
    // The groundwater's push fills the column in every inner step, and the rates are set after
    // the first step's share of it: there the river's hour follows the steps, and only the water
    // and the layers' limits are checked.
    if (k.inflow != 0) continue;
    EXPECT_NEAR(hour[1], hour[0], 1e-9 * hour[0]) << k.what << ": 2 steps";
    EXPECT_NEAR(hour[2], hour[0], 1e-9 * hour[0]) << k.what << ": 4 steps";
  }
  EXPECT_LT(check.balance.worst, 1e-12);  // m, over every inner step
  EXPECT_LT(check.balance.worstBound, 1e-12);
  EXPECT_LT(check.worstOverdraw, 1e-15);
}

TEST_F(ColumnSolverTest, WetColumnRelaxesTowardsHydrostaticEquilibrium) {
  const SoilTableEntry soil = soils.Make(kLoam, 10, 0.1);
  ColumnSettings s = test::MakeSettings(10);
  test::TestColumn c(soil, 10, 0.38);
  c.cell.vegetation[1].landuse = nullptr;
  ColumnWork w(10);
  const auto largestFlux = [&] {
    double q = 0;
    for (int l = 0; l <= 10; ++l) q = std::max(q, std::fabs(c.q[l]));
    return q;
  };
  ASSERT_EQ(SolveColumn(s, c.cell, w), 0);
  const double first = largestFlux();
  double total0 = 0;
  for (int l = 1; l <= 10; ++l) total0 += c.theta[l] * 0.1;
  for (int step = 0; step < 2000; ++step) ASSERT_EQ(SolveColumn(s, c.cell, w), 0);
  const double last = largestFlux();
  double total = 0;
  for (int l = 1; l <= 10; ++l) total += c.theta[l] * 0.1;
  EXPECT_GT(first, 1e-8);
  EXPECT_LT(last, first / 100) << first << " " << last;
  EXPECT_NEAR(total, total0, 1e-9);  // nothing leaves a column without base flow or uptake
  // Wetter towards the bottom, as in equilibrium above a water table.
  EXPECT_GE(c.theta[10], c.theta[1]);
}

// Van Genuchten-Mualem of the travelling-wave sand: alpha 15 1/m, n 3, tau 0.5.
double VgTheta(double h) { return 0.045 + (0.43 - 0.045) * std::pow(1 + std::pow(15 * h, 3), -2.0 / 3); }
double VgRelative(double theta) {
  const double se = (theta - 0.045) / (0.43 - 0.045);
  const double inner = 1 - std::pow(1 - std::pow(se, 1.5), 2.0 / 3);
  return std::sqrt(se) * inner * inner;
}

TEST_F(ColumnSolverTest, ConstantFluxFrontTravelsAtTheWaveVelocity) {
  // Dry sand, uniform initial head -1 m, a surface flux below k_sat: once established the
  // front moves at v = (q - K(theta_i)) / (theta_0 - theta_i), K(theta_0) = q.
  const test::SoilKind sand{"vanderborght_sand", 0.43, 0.045, 15, 3, 712.8 / 100 / 86400};
  const int L = 120;
  const SoilTableEntry soil = soils.Make(sand, L, 0.01);
  ColumnSettings s = test::MakeSettings(L);
  s.method = 3;
  s.minStep = 60;
  const double thetaI = VgTheta(1.0);
  test::TestColumn c(soil, L, thetaI);
  c.cell.vegetation[1].landuse = nullptr;
  const double q = 5.0 / 3600000;  // 5 mm/h
  c.cell.waterInput = 5;
  double lo = thetaI, hi = 0.43;  // theta_0 from K(theta_0) = q
  for (int i = 0; i < 100; ++i) {
    const double mid = (lo + hi) / 2;
    (VgRelative(mid) * sand.ksat < q ? lo : hi) = mid;
  }
  const double theta0 = lo;
  const double v = (q - VgRelative(thetaI) * sand.ksat) / (theta0 - thetaI);
  const double middle = (theta0 + thetaI) / 2;
  const auto front = [&] {  // depth where theta falls through the middle value
    for (int l = 1; l < L; ++l) {
      if (c.theta[l] >= middle && c.theta[l + 1] < middle) {
        const double x = (c.theta[l] - middle) / (c.theta[l] - c.theta[l + 1]);
        return (l - 0.5 + x) * 0.01;
      }
    }
    return -1.0;
  };
  ColumnWork w(L);
  double z1 = 0, z2 = 0;
  for (int hour = 1; hour <= 30; ++hour) {
    ASSERT_EQ(SolveColumn(s, c.cell, w), 0);
    if (hour == 10) z1 = front();
    if (hour == 30) z2 = front();
  }
  const double measured = (z2 - z1) / (20 * 3600);
  std::printf("front velocity %.4g m/s, wave %.4g m/s (%.1f %%)\n", measured, v, 100 * (measured / v - 1));
  EXPECT_GT(z1, 0.1);
  EXPECT_LT(z2, L * 0.01 - 0.1);
  EXPECT_NEAR(measured, v, 0.1 * v);
}

TEST_F(ColumnSolverTest, FrozenSurfaceTurnsTheRestOfTheInputIntoExcess) {
  const SoilTableEntry soil = soils.Make(kLoam, 4, 0.1);
  ColumnSettings s = test::MakeSettings(4);
  s.reducedKsat = 1e-8;
  test::TestColumn c(soil, 4, 0.2);
  c.cell.vegetation[1].landuse = nullptr;
  c.cell.permafrostThawDepth = 0;
  c.cell.waterInput = 5;
  ColumnWork w(4);
  ASSERT_EQ(SolveColumn(s, c.cell, w), 0);
  EXPECT_NEAR(c.cell.out.totalInfiltration, 1e-8 * 3600 * 1000, 1e-9);
  EXPECT_NEAR(c.cell.out.infiltrationExcess, 5 - 0.036, 1e-9);
  EXPECT_NEAR(c.cell.out.directflow, 5 - 0.036, 1e-9);
}

TEST_F(ColumnSolverTest, PondKeepsWhatDoesNotInfiltrateAndSpillsAboveItsCapacity) {
  const SoilTableEntry soil = soils.Make(kLoam, 4, 0.1);
  ColumnSettings s = test::MakeSettings(4);
  s.reducedKsat = 1e-8;
  for (const double capacity : {100.0, 2.0}) {
    test::TestColumn c(soil, 4, 0.2);
    c.cell.vegetation[1].landuse = nullptr;
    c.cell.permafrostThawDepth = 0;  // a frozen surface: 0.036 mm enter in the hour
    c.cell.maxPonding = capacity;
    c.cell.pondingStorage = 1;
    c.cell.waterInput = 5;
    ColumnWork w(4);
    ASSERT_EQ(SolveColumn(s, c.cell, w), 0);
    const ColumnOutputs& o = c.cell.out;
    // Old pond plus input = infiltration + new pond + overflow.
    EXPECT_NEAR(1 + 5, o.totalInfiltration + c.cell.pondingStorage + o.directflow, 1e-9) << capacity;
    EXPECT_NEAR(c.cell.pondingStorage, std::min(capacity, 6 - 0.036), 1e-9) << capacity;
    EXPECT_EQ(o.infiltrationExcess, 0);
  }
}

TEST_F(ColumnSolverTest, DynamicStepUsesSaturatedConductivityUnderInput) {
  // Above the groundwater layer (4): with input k_r = 1, so tau = dz / k_sat (1212 s for
  // sand); without input the dry sand conducts too little to shorten the hour.
  const SoilTableEntry soil = soils.Make(kSand, 6, 0.1);
  ColumnSettings s = test::MakeSettings(6);
  s.method = 3;
  test::TestColumn c(soil, 6, 0.06);
  c.cell.groundwaterLevel = 4;
  ColumnWork w(6);
  w.LoadSoil(soil);
  for (int l = 0; l <= 6; ++l) w.theta[l] = c.theta[l];
  c.cell.waterInput = 1;
  EXPECT_DOUBLE_EQ(DynamicStepLimit(s, c.cell, w, 0), 0.1 / soil.ksat[1]);
  c.cell.waterInput = 0;
  EXPECT_DOUBLE_EQ(DynamicStepLimit(s, c.cell, w, 0), 3600);
  // Wet sand conducts its layer within the hour even without input.
  for (int l = 0; l <= 6; ++l) w.theta[l] = 0.4;
  const double kr = soil.RelativeConductivityFromWaterContent(1, 0.4, 0.4);
  ASSERT_LT(0.1 / (kr * soil.ksat[1]), 3600);
  EXPECT_DOUBLE_EQ(DynamicStepLimit(s, c.cell, w, 0), 0.1 / (kr * soil.ksat[1]));
}

TEST_F(ColumnSolverTest, RiverInfiltrationIsBookedOnlyForLinkedCellsWithReinfiltration) {
  const SoilTableEntry soil = soils.Make(kLoam, 5, 0.2);
  struct Case {
    bool groundwaterModel;
    int interaction;
    double link;
    bool booked;
  } cases[] = {{true, 2, 1, true}, {true, 1, 1, false}, {false, 2, 1, false}, {true, 2, 0, false}};
  for (const Case& k : cases) {
    double discharge = 1, level = 2, taken = 0;
    RiverRecordView records[2] = {{}, {&discharge, &level, &taken}};
    int zoneIndexOfCode[2] = {0, 1};
    ColumnSettings s = test::MakeSettings(5);
    s.groundwaterFlowModel = k.groundwaterModel;
    s.surfaceWaterInteraction = k.interaction;
    s.riverRecords = records;
    s.zoneIndexOfCode = zoneIndexOfCode;
    s.maxSubbasinCode = 1;
    test::TestColumn c(soil, 5, 0.3);
    c.cell.vegetation[1].landuse = nullptr;
    c.cell.riverDepth = 0.5;
    c.cell.riverWidth = 2;
    c.cell.kolmation = 1e-5;
    c.cell.riverLink = k.link;
    c.cell.groundwaterDistance = -0.9;
    ColumnWork w(5);
    ASSERT_EQ(SolveColumn(s, c.cell, w), 0);
    if (k.booked) {
      EXPECT_GT(taken, 0);
      EXPECT_NEAR(taken, c.cell.out.riverInfiltration / 3.6e6 * 100 * 100, 1e-15);
    } else {
      EXPECT_EQ(taken, 0) << k.groundwaterModel << k.interaction << k.link;
    }
  }
}

// A river cell whose bed leaks far more than the river carries: the soil takes what the river
// gives a sub-step and no more, and the record holds what it took as the sub-step's mean rate
// (m3/s), which the routing takes out of the river, however many inner steps the column makes.
TEST_F(ColumnSolverTest, RiverIntakeIsBoundedByTheRiverAndBookedAsItsMeanRate) {
  const SoilTableEntry soil = soils.Make(kLoam, 5, 0.2);
  for (const int innerSteps : {1, 2}) {
    for (const int substeps : {1, 3}) {
      SCOPED_TRACE(testing::Message() << innerSteps << " inner steps, " << substeps << " sub-steps");
      double discharge = 2e-4, level = 2, taken = 0;  // m3/s: 0.072 mm a step over the 100 m cell
      RiverRecordView records[2] = {{}, {&discharge, &level, &taken}};
      int zoneIndexOfCode[2] = {0, 1};
      ColumnSettings s = test::MakeSettings(5);
      s.substeps = substeps;
      s.groundwaterFlowModel = true;
      s.surfaceWaterInteraction = 2;
      s.riverRecords = records;
      s.zoneIndexOfCode = zoneIndexOfCode;
      s.maxSubbasinCode = 1;
      // Heat steps set the count of inner water steps (the fixed method: one each, up to two).
      static int count = 1;
      count = innerSteps;
      s.processes.standIns.heatStepCount = [](void*, ColumnCell&, ColumnWork&) { return count; };
      test::TestColumn c(soil, 5, 0.3);
      c.cell.vegetation[1].landuse = nullptr;
      c.cell.riverDepth = 0.5;
      c.cell.riverWidth = 2;
      c.cell.kolmation = 1e-3;  // 2 m x 1e-3 1/s x 0.4 m x 100 m: 0.08 m3/s asked
      c.cell.riverLink = 1;
      c.cell.groundwaterDistance = -0.9;
      ColumnWork w(5);
      double volume = 0;  // m3 the soil took over the step
      for (int k = 1; k <= substeps; ++k) {
        taken = 0;
        ASSERT_EQ(SolveColumn(s, c.cell, w), 0);
        ASSERT_EQ(w.steps, innerSteps);
        const double seconds = 3600.0 / substeps;
        volume += c.cell.out.riverInfiltration / 1000 * 100 * 100;
        // The record's rate over the sub-step gives the water the soil took in it.
        EXPECT_NEAR(taken * seconds, c.cell.out.riverInfiltration / 1000 * 100 * 100, 1e-12);
        // What the river gives a sub-step, all of it taken: the bed asks for far more.
        EXPECT_LE(taken, discharge / substeps * (1 + 1e-12));
        EXPECT_GT(taken, 0.99 * discharge / substeps);
      }
      EXPECT_LE(volume, discharge * 3600 * (1 + 1e-12));
    }
  }
}

TEST_F(ColumnSolverTest, GlacierizedCellKeepsItsStateAndZeroesItsResults) {
  const SoilTableEntry soil = soils.Make(kLoam, 4, 0.1);
  ColumnSettings s = test::MakeSettings(4);
  test::TestColumn c(soil, 4, 0.3);
  c.cell.glacierFraction = 1;
  c.cell.waterInput = 5;
  c.cell.out.directflow = 7;
  c.cell.out.realTranspiration[1] = 3;
  ColumnWork w(4);
  ASSERT_EQ(SolveColumn(s, c.cell, w), 0);
  EXPECT_EQ(c.cell.out.directflow, 0);
  EXPECT_EQ(c.cell.out.realTranspiration[1], 0);
  EXPECT_EQ(c.theta[2], 0.3);
}

TEST_F(ColumnSolverTest, ResultsDoNotDependOnTheThreadCount) {
  const SoilTableEntry loam = soils.Make(kLoam, 2, 0.1, "", &kSiltLoam, 8);
  const SoilTableEntry sand = soils.Make(kSand, 4, 0.15, "", &kLoam, 6);
  const auto run = [&](int threads) {
    std::mt19937 rng(7);
    std::vector<std::unique_ptr<test::TestColumn>> columns;
    std::vector<ColumnCell> cells;
    for (int i = 0; i < 300; ++i) {
      columns.push_back(MakeRandomColumn(rng, loam, sand, 10));
      cells.push_back(columns.back()->cell);
    }
    ColumnSettings s = test::MakeSettings(10);
    s.method = 3;
    s.minStep = 300;
    const int before = omp_get_max_threads();
    omp_set_num_threads(threads);
    std::vector<int> rowBegin;  // rows of 10 cells
    for (int r = 0; r <= 30; ++r) rowBegin.push_back(10 * r);
    SolveColumnRows(s, cells.data(), rowBegin.data(), 30, *soils.log, {}, soils.dir.File("m.log"));
    omp_set_num_threads(before);
    std::vector<double> state;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      const ColumnOutputs& o = cells[i].out;
      state.insert(state.end(), columns[i]->theta.begin(), columns[i]->theta.end());
      state.insert(state.end(), columns[i]->q.begin(), columns[i]->q.end());
      state.insert(state.end(), {o.directflow, o.interflow, o.totalInfiltration, o.groundwaterRecharge,
                                 cells[i].baseflow, cells[i].groundwaterDistance});
    }
    return state;
  };
  const std::vector<double> one = run(1), four = run(4);
  ASSERT_EQ(one.size(), four.size());
  EXPECT_EQ(std::memcmp(one.data(), four.data(), one.size() * sizeof(double)), 0);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo
