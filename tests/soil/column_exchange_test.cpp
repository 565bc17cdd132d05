#include "soil/column_exchange.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "soil/column_fixture.h"
#include "soil/column_kernels.h"
#include "soil/column_work.h"
#include "soil/richards_kernels.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

using test::kLoam;

class ColumnExchangeTest : public testing::Test {
 protected:
  ColumnWork Work(test::TestColumn& c, double dt = 3600) {
    ColumnWork w(c.Layers());
    w.LoadSoil(*c.cell.soil);
    for (int l = 0; l <= c.Layers(); ++l) {
      w.theta[l] = w.theta0[l] = w.thetaBar[l] = c.theta[l];
      w.geodetic[l] = c.geodetic[l];
      w.heads[l] = c.heads[l];
    }
    w.dt = dt;
    w.f = dt * 1000;
    w.steps = 1;
    return w;
  }
  // Water standing on the ground, by where it comes from: silting-up's surface water, the water
  // silting-up hands back in the input, or the pond.
  enum Standing { kSurfaceWater, kInInput, kPond };
  // A column that carries snow layers, with silting-up's surface storage where that water stands.
  static ColumnSettings StandingSettings(Standing kind) {
    ColumnSettings s = test::MakeSettings(4);
    s.layeredSnow = true;
    s.siltingUp = kind == kSurfaceWater ? SiltingUpKind::kSurfaceStorage : SiltingUpKind::kNone;
    return s;
  }
  // The step's 2 mm of the pack's own input (rain and melt) and `mm` of standing water of that
  // kind, on bare ground or under a pack (any snow type).
  void StandWater(test::TestColumn& c, ColumnWork& w, Standing kind, bool pack, double mm = 3) {
    w.snowType = &soil;
    w.top = pack ? -1 : 0;
    w.inputRate = 2;
    if (kind == kSurfaceWater) w.siltingStep = mm;
    if (kind == kInInput) w.inputRate += w.standingMm = mm;
    if (kind == kPond) {
      c.cell.maxPonding = 10;
      c.cell.pondingStorage = mm;
    }
  }
  // Freezes up to 1.5 mm with 340 kJ/kg of latent heat, the ice at -6 kJ/kg.
  static double FreezeUpTo1_5mm(void*, ColumnCell&, ColumnWork&, double mm, double& heat, double& iceHeat) {
    const double frozen = std::min(mm, 1.5);
    heat = frozen * 340000;
    iceHeat = frozen * -6000;
    return frozen;
  }
  test::SoilFactory soils;
  SoilTableEntry soil = soils.Make(kLoam, 4, 0.1);
};

TEST_F(ColumnExchangeTest, SnowRunoffShareNeedsMoreThan10mmOfSnow) {
  ColumnSettings s = test::MakeSettings(4);
  for (const double snow : {10.0, 10.1}) {
    test::TestColumn c(soil, 4, 0.3);
    c.cell.snowSolid = snow;
    c.cell.snowRunoffFraction = 0.3;
    ColumnWork w = Work(c);
    w.inputRate = 2;  // mm of the step
    PrepareSurfaceInput(s, c.cell, w, 0);
    EXPECT_NEAR(w.snowShare * w.f, snow > 10 ? 0.6 : 0, 1e-12) << snow;
    EXPECT_NEAR(w.inputRate * w.f, snow > 10 ? 1.4 : 2, 1e-12) << snow;
  }
}

TEST_F(ColumnExchangeTest, PondPaysTranspirationFirstThenHoldsTheInput) {
  // P = 3 mm; layer 1 wants 1 mm, layer 2 wants 5: layer 2 gets the 2 left and keeps 3.
  ColumnSettings s = test::MakeSettings(4);
  s.vegetationLayers = 2;
  test::TestColumn c(soil, 4, 0.3);
  c.cell.vegetation[2].landuse = &c.landuse;
  c.cell.maxPonding = 10;
  c.cell.pondingStorage = 3;
  ColumnWork w = Work(c);
  w.potTranspirationStep[1] = 1;
  w.potTranspirationStep[2] = 5;
  w.inputRate = 4;
  PrepareSurfaceInput(s, c.cell, w, 0);
  EXPECT_EQ(w.realTranspirationStep[1], 1);
  EXPECT_EQ(w.realTranspirationStep[2], 2);
  EXPECT_EQ(w.potTranspirationStep[1], 0);
  EXPECT_EQ(w.potTranspirationStep[2], 3);
  EXPECT_NEAR(w.inputRate * w.f, 4, 1e-12);  // nothing left of the old pond
  EXPECT_EQ(c.cell.pondingStorage, 4);       // the pond now holds the step's water
  // A capacity of 0 at the cell: no pond.
  test::TestColumn d(soil, 4, 0.3);
  d.cell.maxPonding = 0;
  d.cell.pondingStorage = 3;
  ColumnWork v = Work(d);
  v.inputRate = 4;
  PrepareSurfaceInput(s, d.cell, v, 0);
  EXPECT_EQ(d.cell.pondingStorage, 3);
  EXPECT_NEAR(v.inputRate * v.f, 4, 1e-12);
}

// Water standing on the ground (silting-up's surface water, the water silting-up hands back in
// the input, or the pond) lies under a layered snow pack: it soaks into the top soil and never
// enters the pack with the pack's own input (rain and melt, 2 mm here). What the soil has no room
// for stays in the pond, or without one leaves as surface excess. Without a pack it joins the
// input as before.
TEST_F(ColumnExchangeTest, WaterStandingOnTheGroundStaysUnderAPack) {
  struct Case {
    const char* name;
    Standing kind;
    double theta;  // of the soil layers; theta_s is 0.43
    double soaked, pond, excess;
  };
  const Case cases[] = {
      {"surface water kept by silting-up", kSurfaceWater, 0.3, 3, 0, 0},
      {"surface water handed back in the input", kInInput, 0.3, 3, 0, 0},
      {"the pond", kPond, 0.3, 3, 2, 0},
      {"surface water on saturated soil", kSurfaceWater, 0.43, 0, 0, 3},
      {"a pond on saturated soil", kPond, 0.43, 0, 5, 0},
      {"surface water on nearly saturated soil", kInInput, 0.42, 2, 0, 1},
  };
  for (const Case& k : cases) {
    for (const bool pack : {true, false}) {
      SCOPED_TRACE(std::string(k.name) + (pack ? " under a pack" : " without a pack"));
      ColumnSettings s = StandingSettings(k.kind);
      test::TestColumn c(soil, 4, k.theta);
      ColumnWork w = Work(c);
      StandWater(c, w, k.kind, pack);
      const double before = w.theta[1] + w.theta[2];
      PrepareSurfaceInput(s, c.cell, w, 0);
      const double soaked = (w.theta[1] + w.theta[2] - before) * 100;  // mm in 0.1 m layers
      if (pack) {
        EXPECT_NEAR(w.inputRate * w.f, 2, 1e-12) << "the pack takes its own input alone";
        EXPECT_NEAR(soaked, k.soaked, 1e-9);
        EXPECT_NEAR(c.cell.snowPercolationExcess, k.excess, 1e-12);
        if (k.kind == kPond) {
          EXPECT_NEAR(c.cell.pondingStorage, k.pond, 1e-12);
        }
      } else {
        EXPECT_NEAR(w.inputRate * w.f, 5, 1e-12);
        EXPECT_EQ(soaked, 0.0);
        EXPECT_EQ(c.cell.snowPercolationExcess, 0.0);
      }
    }
  }
}

// Water standing on the ground in frost freezes where the ground's cold takes it (the heat transfer;
// here it freezes up to 1.5 mm): on bare ground before it joins the input, under a pack after the
// soil took what it has room for. The ice is booked for the pack's base, the latent heat in the
// column's work record; what did not freeze goes on as before. A trace on bare ground (over the
// inner steps of the sub-step) opens no layer and stays water.
TEST_F(ColumnExchangeTest, WaterStandingInFrostFreezesBeforeItRunsOrPonds) {
  struct Case {
    const char* name;
    Standing kind;
    bool pack;
    double theta, standing;  // the soil layers' water content (theta_s 0.43), the standing water
    double frozen, input, pond, excess;
    int steps = 1;  // inner steps of the sub-step
  };
  const Case cases[] = {
      {"surface water on saturated bare ground", kSurfaceWater, false, 0.43, 3, 1.5, 3.5, 0, 0},
      {"water handed back in the input on bare ground", kInInput, false, 0.43, 3, 1.5, 3.5, 0, 0},
      {"a pond on bare ground", kPond, false, 0.43, 3, 1.5, 3.5, 3.5, 0},
      {"surface water on saturated ground under a pack", kSurfaceWater, true, 0.43, 3, 1.5, 2, 0, 1.5},
      {"a pond on saturated ground under a pack", kPond, true, 0.43, 3, 1.5, 2, 3.5, 0},
      {"a pond the soil under a pack takes", kPond, true, 0.3, 3, 0, 2, 2, 0},
      {"a trace on bare ground", kSurfaceWater, false, 0.43, 0.04, 0, 2.04, 0, 0},
      {"a trace under a pack", kSurfaceWater, true, 0.43, 0.04, 0.04, 2, 0, 0},
      {"a trace in each of four inner steps on bare ground", kSurfaceWater, false, 0.43, 0.04, 0.04, 2, 0, 0, 4},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ColumnSettings s = StandingSettings(k.kind);
    s.processes.standIns.freezeStanding = FreezeUpTo1_5mm;
    test::TestColumn c(soil, 4, k.theta);
    ColumnWork w = Work(c);
    w.steps = k.steps;
    StandWater(c, w, k.kind, k.pack, k.standing);
    PrepareSurfaceInput(s, c.cell, w, 0);
    EXPECT_NEAR(w.standingFrozenMm, k.frozen, 1e-12);
    EXPECT_NEAR(c.cell.standingFrozenMm, k.frozen, 1e-12);
    EXPECT_NEAR(w.standingFreezeHeat, k.frozen * 340000, 1e-6);
    EXPECT_NEAR(w.standingIceHeat, k.frozen * -6000, 1e-9);
    EXPECT_NEAR(c.cell.standingIceHeat, k.frozen * -6000, 1e-9);
    EXPECT_NEAR(w.inputRate * w.f, k.input, 1e-12);
    EXPECT_NEAR(c.cell.snowPercolationExcess, k.excess, 1e-12);
    if (k.kind == kPond) {
      EXPECT_NEAR(c.cell.pondingStorage, k.pond, 1e-12);
    }
  }
}

// The tracers follow the water that freezes: the tracer rules hear of every freezing with the
// water that froze and the surface water whose tracer the surface store then holds (the pond or
// silting-up water with the step's input, 5 mm here), or 0 for standing water handed back in the
// input, which freezes before the input's tracer reaches the store: the input rule then leaves
// out the frozen part. Water the soil under a pack takes does not freeze.
TEST_F(ColumnExchangeTest, TracersHearOfTheWaterThatFreezes) {
  struct Case {
    const char* name;
    Standing kind;
    bool pack;
    double theta;
    int freezings;
    double surfaceMm, inputFrozen;  // heard by the freezing, and by the input rule
  };
  const Case cases[] = {
      {"surface water on bare ground", kSurfaceWater, false, 0.43, 1, 5, 0},
      {"water handed back in the input on bare ground", kInInput, false, 0.43, 1, 0, 1.5},
      {"a pond on bare ground", kPond, false, 0.43, 1, 5, 0},
      {"surface water under a pack", kSurfaceWater, true, 0.43, 1, 5, 0},
      {"water handed back in the input under a pack", kInInput, true, 0.43, 1, 0, 1.5},
      {"a pond under a pack", kPond, true, 0.43, 1, 5, 0},
      {"a pond the soil under a pack takes", kPond, true, 0.3, 0, 0, 0},
  };
  struct Heard {
    int freezings = 0;
    double frozen = 0, surfaceMm = -1, inputFrozen = -1, storeFrozen = 0;
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ColumnSettings s = StandingSettings(k.kind);
    s.processes.standIns.freezeStanding = FreezeUpTo1_5mm;
    Heard heard;
    s.processes.standIns.context = &heard;
    s.processes.standIns.tracers = [](void* context, ColumnCell& cell, ColumnWork& w, TracerRule rule) {
      auto& h = *static_cast<Heard*>(context);
      if (rule == TracerRule::kInput || rule == TracerRule::kPondInput) h.inputFrozen = w.frozenInputMm;
      if (rule != TracerRule::kFreeze) return;
      ++h.freezings;
      h.frozen += w.freezingMm;
      h.surfaceMm = w.freezingSurfaceMm;
      h.storeFrozen = cell.standingFrozenMm;  // the ice of the cell before this freezing
    };
    test::TestColumn c(soil, 4, k.theta);
    ColumnWork w = Work(c);
    StandWater(c, w, k.kind, k.pack);
    PrepareSurfaceInput(s, c.cell, w, 0);
    EXPECT_EQ(heard.freezings, k.freezings);
    EXPECT_NEAR(heard.frozen, w.standingFrozenMm, 1e-12) << "the tracers hear of all the ice";
    EXPECT_EQ(heard.storeFrozen, 0.0);
    if (k.freezings > 0) {
      EXPECT_NEAR(heard.surfaceMm, k.surfaceMm, 1e-12);
    }
    EXPECT_NEAR(heard.inputFrozen, k.inputFrozen, 1e-12);
  }
}

// Water soaking into the top soil under a pack takes its tracer along: the tracer rules hear of
// each soaking with what layers 1 and 2 took (the water the soil gained) and the surface water
// whose tracer the surface store then holds (the pond or silting-up water with the step's 2 mm of
// input), or 0 for standing water handed back in the input, which soaks in before the input's
// tracer reaches the store: the input rule then leaves it out. Bare ground soaks nothing in.
TEST_F(ColumnExchangeTest, TracersHearOfTheWaterThatSoaksIn) {
  struct Case {
    const char* name;
    Standing kind;
    bool pack;
    double theta1;
    int soakings;
    double soaked, surfaceMm, inputSoaked;  // heard by the soaking, and by the input rule
  };
  const Case cases[] = {
      {"surface water under a pack", kSurfaceWater, true, 0.3, 1, 3, 5, 0},
      {"water handed back in the input under a pack", kInInput, true, 0.3, 1, 3, 0, 3},
      {"a pond under a pack", kPond, true, 0.3, 1, 3, 5, 0},
      {"a pond under a pack over a full top layer", kPond, true, 0.43, 1, 3, 5, 0},
      {"a pond on bare ground", kPond, false, 0.3, 0, 0, 0, 0},
      {"surface water on bare ground", kSurfaceWater, false, 0.3, 0, 0, 0, 0},
  };
  struct Heard {
    int soakings = 0;
    double soaked = 0, surfaceMm = -1, inputSoaked = -1;
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ColumnSettings s = StandingSettings(k.kind);
    Heard heard;
    s.processes.standIns.context = &heard;
    s.processes.standIns.tracers = [](void* context, ColumnCell&, ColumnWork& w, TracerRule rule) {
      auto& h = *static_cast<Heard*>(context);
      if (rule == TracerRule::kInput || rule == TracerRule::kPondInput) h.inputSoaked = w.soakedInputMm;
      if (rule != TracerRule::kSoak) return;
      ++h.soakings;
      h.soaked += w.soakedMm[1] + w.soakedMm[2];
      h.surfaceMm = w.soakingSurfaceMm;
    };
    test::TestColumn c(soil, 4, 0.3);
    c.theta[1] = k.theta1;
    ColumnWork w = Work(c);
    const double before = (w.theta[1] * w.dz[1] + w.theta[2] * w.dz[2]) * 1000;
    StandWater(c, w, k.kind, k.pack);
    PrepareSurfaceInput(s, c.cell, w, 0);
    EXPECT_EQ(heard.soakings, k.soakings);
    EXPECT_NEAR(heard.soaked, k.soaked, 1e-12);
    EXPECT_NEAR((w.theta[1] * w.dz[1] + w.theta[2] * w.dz[2]) * 1000 - before, k.soaked, 1e-9)
        << "the tracers hear of all the water the soil took";
    if (k.soakings > 0) {
      EXPECT_NEAR(heard.surfaceMm, k.surfaceMm, 1e-12);
    }
    EXPECT_NEAR(heard.inputSoaked, k.inputSoaked, 1e-12);
  }
}

TEST_F(ColumnExchangeTest, ClayLayer) {
  test::TestColumn c(soil, 4, 0.3);
  ColumnWork w = Work(c);
  const struct {
    double depth;
    int layer;
  } cases[] = {{0.05, 1}, {0.1, 1}, {0.15, 2}, {5, 4}, {0, -9999}, {-1, -9999}};
  for (const auto& k : cases) {
    c.cell.clayDepth = k.depth;
    EXPECT_EQ(ClayLayer(c.cell, w), k.layer) << k.depth;
  }
}

TEST_F(ColumnExchangeTest, SaturatedColumnPutsTheTableAtTheSurface) {
  ColumnSettings s = test::MakeSettings(4);
  test::TestColumn c(soil, 4, 0.43);
  ColumnWork w = Work(c);
  ApplyGroundwaterBoundary(s, c.cell, w);
  EXPECT_EQ(c.cell.groundwaterLevel, 1);
  UpdateGroundwaterTable(s, c.cell, w);
  EXPECT_EQ(c.cell.groundwaterDistance, 0);
}

TEST_F(ColumnExchangeTest, BaseflowFallsOffExponentiallyWithTheTableDepth) {
  // Q_b = QB-Red.Faktor exp(h / kelsqlat) per sub-step: 0.02 mm at the surface, e^-1 of it
  // with the table 0.25 m down and kelsqlat 0.25 m, e^-2 of it at 0.5 m; two sub-steps halve it.
  const struct {
    double depth;
    int substeps;
    double mm;
  } cases[] = {{0, 1, 0.02},
               {-0.25, 1, 0.02 * std::exp(-1.0)},
               {-0.5, 1, 0.02 * std::exp(-2.0)},
               {-0.5, 2, 0.01 * std::exp(-2.0)}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.depth);
    ColumnSettings s = test::MakeSettings(4);
    s.substeps = k.substeps;
    test::TestColumn c(soil, 4, 0.43);
    c.theta[1] = 0.3;
    c.cell.groundwaterDistance = k.depth;
    c.cell.qbReduction = 0.02;
    c.cell.kelsqlatInverse = 1 / 0.25;
    ColumnWork w = Work(c);
    ApplyGroundwaterBoundary(s, c.cell, w);
    EXPECT_NEAR(c.cell.baseflow * w.f, k.mm, 1e-15);
    EXPECT_NEAR(w.baseflowRate * w.f, k.mm, 1e-15);  // the saturated layers give all of it
  }
}

TEST_F(ColumnExchangeTest, GroundwaterLayerIsTheDeepestLayerAtMost99point95PercentSaturated) {
  // Shares of theta_s of layers 1..4: a layer above 0.9995 theta_s counts as saturated.
  const struct {
    double share[4];
    int layer;
    int firstFilled;  // where 1e-9 m/s from below goes first (0: beneath the column)
  } cases[] = {{{0.7, 0.7, 0.9994, 0.9996}, 3, 3},
               {{0.7, 0.7, 0.9996, 0.9994}, 4, 4},
               {{0.7, 0.9994, 0.9996, 0.9996}, 2, 2},
               {{0.7, 0.9996, 0.9996, 0.9996}, 1, 1},
               // A full column: the water from below stays below it.
               {{0.9996, 0.9996, 0.9996, 0.9996}, 1, 0}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.layer);
    for (const double inflow : {0.0, 1e-9}) {
      ColumnSettings s = test::MakeSettings(4);
      s.groundwaterFlowModel = true;  // base flow as given
      test::TestColumn c(soil, 4, 0.3);
      for (int l = 1; l <= 4; ++l) c.theta[l] = k.share[l - 1] * 0.43;
      c.cell.baseflow = -inflow;
      ColumnWork w = Work(c);
      ApplyGroundwaterBoundary(s, c.cell, w);
      EXPECT_EQ(c.cell.groundwaterLevel, k.layer);
      if (inflow > 0) {
        for (int l = 0; l <= 4; ++l) EXPECT_EQ(w.inflowBelow[l], l == k.firstFilled ? inflow : 0.0) << l;
      }
    }
  }
  // 0.9995 of theta_s itself is not saturated; the next double above it is.
  EXPECT_FALSE(IsSaturatedLayer(0.9995 * 0.43, 0.43));
  EXPECT_TRUE(IsSaturatedLayer(std::nextafter(0.9995 * 0.43, 1.0), 0.43));
}

TEST_F(ColumnExchangeTest, GroundwaterTableRisesWithTheWaterAboveFieldCapacity) {
  // Groundwater layer 3 (between 99.8 and 99.7 m): the table lies at its bottom at field
  // capacity, linear in the water above it, and at its top within 0.0001 of saturation.
  const double fc = FieldCapacity(soil, 3);
  const struct {
    double thetaG, table;
  } cases[] = {{fc, 99.7},
               {fc - 0.01, 99.7},
               {fc + 0.25 * (0.43 - fc), 99.725},
               {fc + 0.5 * (0.43 - fc), 99.75},
               {0.43 - 0.00005, 99.8}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.thetaG);
    ColumnSettings s = test::MakeSettings(4);
    s.groundwaterFlowModel = true;
    test::TestColumn c(soil, 4, 0.3);
    c.cell.groundwaterLevel = 3;
    c.cell.thetaInGwLevel = k.thetaG;
    ColumnWork w = Work(c);
    UpdateGroundwaterTable(s, c.cell, w);
    EXPECT_NEAR(c.cell.groundwaterDistance, k.table - 100, 1e-12);
  }
}

TEST_F(ColumnExchangeTest, BaseflowDrainsLayersToFieldCapacityAndMovesTheLevelDown) {
  ColumnSettings s = test::MakeSettings(4);
  s.groundwaterFlowModel = true;  // base flow as given
  test::TestColumn c(soil, 4, 0.3);
  c.theta[4] = 0.43;  // saturated bottom: groundwater layer 3
  const double fc = FieldCapacity(soil, 3);
  ColumnWork w = Work(c);
  // Asks for more than layers 3 and 4 hold above field capacity.
  const double room = ((0.3 - fc) + (0.43 - fc)) * 0.1 / 3600;
  c.cell.baseflow = room + 1e-8;
  ApplyGroundwaterBoundary(s, c.cell, w);
  EXPECT_NEAR(w.theta[3], fc, 1e-12);
  EXPECT_NEAR(w.theta[4], fc, 1e-12);
  EXPECT_EQ(c.cell.groundwaterLevel, 4);  // never below L
  EXPECT_NEAR(c.cell.baseflow, room, 1e-18);
  EXPECT_NEAR(w.baseflowRate, room, 1e-18);
}

// Only the liquid water of a frozen layer moves. Layer 3, nearly saturated and frozen with a
// liquid share of 0.05 (its liquid water above residual is 0.0171), lies over a saturated layer,
// so it holds the water table. Every way the water step takes water out of it (base flow, the
// river taking up groundwater, a flux drawn up by the drier layer above) takes more than that
// from the same layer thawed, and no more than that from the frozen one.
TEST_F(ColumnExchangeTest, AFrozenLayerGivesNoMoreThanItsLiquidWater) {
  const double theta = 0.42, frozenShare = 0.05;
  const double liquid = (theta - soil.theta_res[3]) * frozenShare;
  struct Path {
    const char* what;
    double (*loss)(const SoilTableEntry& soil, test::TestColumn& c, ColumnWork& w);  // of layer 3
  };
  const Path paths[] = {
      {"base flow",
       [](const SoilTableEntry&, test::TestColumn& c, ColumnWork& w) {
         ColumnSettings s = test::MakeSettings(4);
         s.groundwaterFlowModel = true;  // base flow as given: 10 mm in the hour
         c.cell.baseflow = 0.01 / 3600;
         ApplyGroundwaterBoundary(s, c.cell, w);
         return 0.42 - w.theta[3];
       }},
      {"the river taking up groundwater",
       [](const SoilTableEntry&, test::TestColumn& c, ColumnWork& w) {
         ColumnSettings s = test::MakeSettings(4);
         s.groundwaterFlowModel = true;
         s.surfaceWaterInteraction = 1;
         c.cell.riverDepth = 0.35;  // bed in layer 4, 0.1 m below the table
         c.cell.riverWidth = 2;
         c.cell.kolmation = 1e-3;
         c.cell.groundwaterDistance = -0.25;
         double inf = 0, exf = 0;
         RiverExchange(s, c.cell, w.dt, 3, w, inf, exf);
         return w.exf[3] * w.dt / w.dz[3];
       }},
      {"a flux drawn up into the layer above",
       [](const SoilTableEntry&, test::TestColumn& c, ColumnWork& w) {
         const ColumnSettings s = test::MakeSettings(4);
         w.dt = 60;
         w.q[2] = 0.05 * w.dz[3] / w.dt;
         double inf = 0, exf = 0;
         CorrectLayerBalance(s, c.cell, 0, 10, 1, w.dt, w, inf, exf);
         return (w.q[2] - w.q[3] + w.lat[3]) * w.dt / w.dz[3];
       }},
  };
  for (const Path& path : paths) {
    for (const double share : {1.0, frozenShare}) {
      test::TestColumn c(soil, 4, 0.3);
      c.theta[3] = theta;
      c.theta[4] = 0.43;
      c.cell.groundwaterLevel = 3;
      ColumnWork w = Work(c);
      std::vector<double> shares(5, 1.0);
      shares[3] = share;
      w.liquidShare = shares.data();
      const double loss = path.loss(soil, c, w);
      if (share < 1) {
        EXPECT_LE(loss, liquid + 1e-12) << path.what << ": frozen";
      } else {
        EXPECT_GT(loss, liquid) << path.what << ": thawed";
      }
    }
  }
}

TEST_F(ColumnExchangeTest, InflowFromBelowFillsTheColumnAndSpillsAtTheSurface) {
  ColumnSettings s = test::MakeSettings(4);
  s.groundwaterFlowModel = true;
  test::TestColumn c(soil, 4, 0.3);
  ColumnWork w = Work(c);
  const double room = 4 * 0.13 * 0.1 / 3600;
  c.cell.baseflow = -(room + 2e-8);
  ApplyGroundwaterBoundary(s, c.cell, w);
  for (int l = 1; l <= 4; ++l) EXPECT_EQ(w.theta[l], 0.43) << l;
  EXPECT_NEAR(w.inflowBelow[0], 2e-8, 1e-18);
  EXPECT_EQ(c.cell.groundwaterLevel, 1);
  ComputeSurfaceRunoff(s, c.cell, w);
  EXPECT_NEAR(w.directRate, 2e-8, 1e-18);  // the spill becomes direct flow
}

TEST_F(ColumnExchangeTest, UptakeBeyondTheWaterShrinksToWhatIsThere) {
  // A demand larger than the water of the root layers: layer 1 ends at 0, layer 2 at theta_r,
  // and the uptake shrinks by the missing water.
  ColumnSettings s = test::MakeSettings(4);
  test::TestColumn c(soil, 4, 0.2);
  VegetationInput& veg = c.cell.vegetation[1];
  veg.rootDepth = 0.2;
  veg.cover = 1;
  c.landuse.hReduDry = 150;  // theta_c = (2 theta_r + theta_s) / 3 = 0.195: no dry stress at 0.2
  c.landuse.tReduWet = 1;
  ColumnWork w = Work(c);
  w.potTranspirationStep[1] = 100;  // mm in the step: 75 wanted from layer 1, 25 from layer 2
  ApplyRootUptake(s, c.cell, w, 0);
  EXPECT_EQ(w.theta[1], 0);
  EXPECT_EQ(w.theta[2], soil.theta_res[2]);
  EXPECT_NEAR(w.realTranspirationStep[1], 1000 * (0.2 * 0.1 + (0.2 - soil.theta_res[2]) * 0.1), 1e-9);
  EXPECT_NEAR(w.uptakeStep[1] * 3600 * 1000, 20, 1e-9);
}

TEST_F(ColumnExchangeTest, WaterLeavingTheTopLayerRunsOff) {
  // A flux out of the soil surface (q0 > 0) joins the infiltration excess and direct flow.
  ColumnSettings s = test::MakeSettings(4);
  test::TestColumn c(soil, 4, 0.43);
  ColumnWork w = Work(c);
  w.inputRate = 1e-7;
  w.q[0] = 2e-7;
  ComputeSurfaceRunoff(s, c.cell, w);
  EXPECT_NEAR(w.excessMm, 3e-7 * w.f, 1e-12);
  EXPECT_EQ(w.infiltrationMm, 0);
  EXPECT_NEAR(w.directRate, 3e-7, 1e-18);
  w.q[0] = -0.4e-7;  // part of the input enters
  ComputeSurfaceRunoff(s, c.cell, w);
  EXPECT_NEAR(w.excessMm, 0.6e-7 * w.f, 1e-12);
  EXPECT_NEAR(w.infiltrationMm, 0.4e-7 * w.f, 1e-12);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo
