// Snow layers on top of the soil column inside the column solver: water input enters the top
// snow layer, moves through the pack and the soil in one iteration, the soil never draws water
// up into the snow, macropores stay shut under snow, and the water balance of every inner step
// closes over snow and soil layers together.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "soil/column_fixture.h"
#include "soil/column_solver.h"
#include "soil/column_work.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

constexpr int kSnow = 3;
constexpr int kSoil = 6;

// Storage change of snow and soil layers against the fluxes of the step (m of water).
struct SnowBalance {
  double worst = 0, worstUpward = 0, snowWaterChange = 0;
  int steps = 0, snowSteps = 0;
  static void Check(void* context, const ColumnCell&, const ColumnWork& w, int) {
    auto& b = *static_cast<SnowBalance*>(context);
    const int L = w.LayerCount();
    const int top = w.top;
    double storage = 0, flows = 0, snow = 0;
    for (int l = top + 1; l <= L; ++l) {
      const double change = (w.theta[l] - w.thetaStart[l]) * w.dz[l];
      storage += change;
      if (l <= 0) snow += change;
      flows += w.inflowBelow[l] - w.uptakeStep[l] - w.evaporationStep[l] - w.baseWithdrawal[l] - w.lat[l] - w.exf[l] +
               w.inf[l];
    }
    flows = flows * w.dt - w.q[top] * w.dt + w.macroporeMm / 1000;
    b.worst = std::max(b.worst, std::fabs(storage - flows));
    if (top < 0) {
      b.worstUpward = std::max(b.worstUpward, w.q[0]);
      b.snowWaterChange += snow;
      ++b.snowSteps;
    }
    ++b.steps;
  }
};

class SnowColumnSolverTest : public testing::Test {
 protected:
  SnowColumnSolverTest()
      : soil(soils.Make(test::kLoam, kSoil, 0.1, " PMacroThresh = 2;\n MacroCapacity = 30;\n MacroDepth = 0.3;\n")),
        snowType(SnowType()),
        column(soil, kSoil, 0.2) {
    column.ResetHeads();
    // Stacks of levels 0 .. S; layer 1 at the top. The lowest two layers hold snow.
    snowHeads.assign(kSnow + 1, 0);
    snowGeodetic.assign(kSnow + 1, 0);
    snowQ.assign(kSnow + 1, 0);
    snowThickness.assign(kSnow + 1, -9999);
    snowSolid.assign(kSnow + 1, 0);
    snowDensity.assign(kSnow + 1, -9999);
    for (int k = 2; k <= kSnow; ++k) {
      snowSolid[static_cast<std::size_t>(k)] = 20;
      snowThickness[static_cast<std::size_t>(k)] = 0.1;
      snowDensity[static_cast<std::size_t>(k)] = 0.2;
    }
    ColumnCell& cell = column.cell;
    cell.snowHeads = snowHeads.data();
    cell.snowGeodetic = snowGeodetic.data();
    cell.snowQDown = snowQ.data();
    cell.snowLayers = {kSnow, snowSolid.data(), nullptr, snowThickness.data(), snowDensity.data()};
    settings = test::MakeSettings(kSoil);
    settings.layeredSnow = true;
    settings.snowLayerCount = kSnow;
    settings.snowType = &snowType;
    settings.processes.standIns.context = &balance;
    settings.processes.standIns.innerStepDone = SnowBalance::Check;
  }

  SoilTableEntry SnowType() {
    // A coarse, very conductive medium: water passes the pack within the step.
    return soils.Make(test::SoilKind{"snow", 0.9, 0.0, 5, 2, 1e-3}, kSnow, 0.1, " DryDensity = 200;\n");
  }

  test::SoilFactory soils;
  SoilTableEntry soil, snowType;
  test::TestColumn column;
  std::vector<double> snowHeads, snowGeodetic, snowQ, snowThickness, snowSolid, snowDensity;
  ColumnSettings settings;
  SnowBalance balance;
};

TEST_F(SnowColumnSolverTest, InputPassesThePackIntoTheSoilAndTheBalanceCloses) {
  ColumnCell& cell = column.cell;
  cell.waterInput = 12;  // mm in the hour, above the macropore threshold
  settings.method = 3;
  settings.minStep = 60;
  ColumnWork w(kSoil, kSnow);
  double soilBefore = 0;
  for (int l = 1; l <= kSoil; ++l) soilBefore += column.theta[static_cast<std::size_t>(l)] * 0.1 * 1000;
  ASSERT_EQ(SolveColumn(settings, cell, w), 0);

  EXPECT_GT(balance.snowSteps, 0);
  EXPECT_LT(balance.worst, 1e-12);               // m, every inner step over snow and soil
  EXPECT_LE(balance.worstUpward, 0.0);           // the soil never feeds the pack from below
  EXPECT_EQ(cell.out.macroporeInfiltration, 0);  // the water enters the pack, not the macropores
  double soilAfter = 0;
  for (int l = 1; l <= kSoil; ++l) soilAfter += column.theta[static_cast<std::size_t>(l)] * 0.1 * 1000;
  // The input either stays in the pack, reaches the soil or runs off: nothing else.
  const double snowGain = balance.snowWaterChange * 1000;
  EXPECT_GT(soilAfter - soilBefore, 0);  // water reached the soil through the pack
  EXPECT_NEAR(12.0,
              snowGain + (soilAfter - soilBefore) + cell.out.infiltrationExcess + cell.out.interflow + cell.baseflow,
              1e-6);
  // The snow layers were written back: the layer heights follow their thicknesses upward.
  EXPECT_DOUBLE_EQ(snowGeodetic[kSnow], column.geodetic[0]);
  EXPECT_NEAR(snowGeodetic[kSnow - 1], column.geodetic[0] + snowThickness[kSnow], 1e-12);
  EXPECT_EQ(snowDensity[1], -9999);  // the empty top layer stays empty
  // The snow model takes on the layers as the column left them: the water that moved into the
  // pack is in each layer's density, not the density the layer had before the step.
  EXPECT_GT(snowDensity[kSnow], 0.2);
}

TEST_F(SnowColumnSolverTest, MacroporesTakeTheInputOnlyWithoutSnow) {
  ColumnCell& cell = column.cell;
  cell.waterInput = 12;
  for (double& s : snowSolid) s = 0;
  for (double& t : snowDensity) t = -9999;
  for (double& d : snowThickness) d = -9999;
  ColumnWork w(kSoil, kSnow);
  ASSERT_EQ(SolveColumn(settings, cell, w), 0);
  EXPECT_GT(cell.out.macroporeInfiltration, 0);
  EXPECT_LT(balance.worst, 1e-12);
  EXPECT_EQ(balance.snowSteps, 0);
}

// Water draining sideways out of the snow layers: without a pond it runs off with the snow
// runoff share; a cell with a pond keeps it there, so that it leaves only by the pond's overflow
// or into the soil. Either way the water of snow, soil, pond and outflows closes.
class SnowLateralOutflowTest : public SnowColumnSolverTest {
 protected:
  double Water() const {
    double sum = 0;
    for (int l = 1; l <= kSoil; ++l) sum += column.theta[static_cast<std::size_t>(l)] * 0.1 * 1000;
    for (int k = 1; k <= kSnow; ++k) {
      const auto i = static_cast<std::size_t>(k);
      if (snowDensity[i] >= 0) sum += snowDensity[i] * snowThickness[i] * 1000;
    }
    return sum;
  }
  // The input less the gain of snow, soil and pond and the outflows (mm).
  double Run(double pondCapacity) {
    ColumnCell& cell = column.cell;
    cell.waterInput = 12;
    cell.maxPonding = pondCapacity;
    cell.pondingStorage = 0;
    settings.snowDrainageDensity = 50;
    ColumnWork w(kSoil, kSnow);
    const double before = Water();
    EXPECT_EQ(SolveColumn(settings, cell, w), 0);
    return 12 - (Water() - before) - cell.pondingStorage - cell.out.directflow - cell.out.interflow - cell.baseflow;
  }
};

TEST_F(SnowLateralOutflowTest, WithoutPondItRunsOff) {
  const double closure = Run(0);
  EXPECT_GT(column.cell.snowRunoffSum, 0.01);  // the layers did drain sideways
  EXPECT_NEAR(closure, 0, 1e-6);
}

TEST_F(SnowLateralOutflowTest, WithPondItStaysOnTheCell) {
  const double closure = Run(1000);
  EXPECT_EQ(column.cell.snowRunoffSum, 0.0);
  EXPECT_GT(column.cell.pondingStorage, 0.01);
  EXPECT_NEAR(closure, 0, 1e-6);
}

// The pack melts away in the first percolation of the step, as the percolation leaves
// vanished layers: no ice, theta and thickness -9999.
std::vector<double>* vanishingSolid = nullptr;
void VanishPack(void*, ColumnCell&, ColumnWork& w, int pass) {
  if (pass != 1) return;
  for (int k = 1; k <= kSnow; ++k) (*vanishingSolid)[static_cast<std::size_t>(k)] = 0;
  for (int i = -kSnow + 1; i <= 0; ++i) w.theta[i] = w.dz[i] = -9999;
  w.top = 0;
}

TEST_F(SnowColumnSolverTest, AVanishedPackKeepsNoLayerThickness) {
  ColumnCell& cell = column.cell;
  cell.waterInput = 1;
  vanishingSolid = &snowSolid;
  settings.processes.standIns.snowPercolation = VanishPack;
  ColumnWork w(kSoil, kSnow);
  ASSERT_EQ(SolveColumn(settings, cell, w), 0);
  // An empty layer with a thickness counts as full: the next snow would pass it by and lie on
  // an empty layer.
  for (int k = 1; k <= kSnow; ++k) {
    EXPECT_EQ(snowThickness[static_cast<std::size_t>(k)], -9999) << k;
    EXPECT_EQ(snowDensity[static_cast<std::size_t>(k)], -9999) << k;
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo
