// The heat of the snow layers across what changes them between heat steps: new snow and the
// snow model's melt (the snow model's stack operation), the column's load with its density
// reset, and the percolation. The heat step splits each layer's water by the freezing curve at
// its temperature and water content; whatever split a hand-over leaves must be that one, or the
// next heat step melts or freezes the difference with no heat booked.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "snow/snow_layer_stack.h"
#include "soil/column_fixture.h"
#include "soil/snow_percolation.h"
#include "tables/soil_table_entry.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

constexpr double kLatent = 334000, kIce = 2090, kWater = 4187;

// Three layers of the example basin's snow type: 0.1 m, 200 kg/m³, theta_s 0.9, alpha 19, n 7.
class SnowLayerHandOver : public testing::Test {
 protected:
  SnowLayerHandOver()
      : type(soils.Make(test::SoilKind{"snow", 0.9, 0.0, 19, 7, 1e-3}, 3, 0.1,
                        " DryDensity = 200;\n DryHeatCapacity = 0;\n")) {
    for (int k = 1; k <= 3; ++k) type.BuildFreezingTables(k, 1.22);
    p.waterHoldingCapacity = 0.08;
    p.freezingFactor = 1.22;
    p.heatCapacityIce = kIce;
    p.heatCapacityWater = kWater;
    p.latentHeat = kLatent;
    p.typeThickness = type.thickness.data();
    p.typeDensity = type.DryDensity.data();
    p.alpha = type.alpha.data();
    p.n = type.Par_n.data();
    p.m = type.Par_m.data();
    p.type = &type;
  }
  std::vector<double> V(double v) const { return std::vector<double>(4, v); }

  // Layer j with `ice` and `water` mm at the type's density, on the curve (the state a heat step
  // leaves): its temperature is the one at which the curve holds this share.
  void Set(int j, double ice, double water) {
    ws[j] = ice;
    wl[j] = water;
    rho[j] = 0.2;
    dz[j] = (ice + water) / 200;
    th[j] = 0.2;
    t[j] = water > 0 ? type.TemperatureAtLiquidFraction(j, water / (ice + water), 0.2) : -1.0;
    upper = std::min(upper, static_cast<double>(j));
  }
  // The heat the layers hold (their stored split) ...
  double Stored() const {
    double h = 0;
    for (int j = 1; j <= 3; ++j) h += SnowLayerHeat(p, j, ws[j], wl[j], std::max(dz[j], 0.0), t[j]);
    return h;
  }
  // ... and the heat the next heat step takes them to hold: their water split by the curve.
  double Seen() const {
    double h = 0;
    for (int j = 1; j <= 3; ++j) {
      if (!(t[j] > kSnowLayerEmpty) || !(ws[j] > 0)) continue;
      double share = 0, slope = 0;
      type.LiquidFractionAt(j, t[j], th[j], share, slope);
      const double total = ws[j] + wl[j];
      h += SnowLayerHeat(p, j, total * (1 - share), total * share, dz[j], t[j]);
    }
    return h;
  }
  // The soil model's load of the column at the start of a time step.
  double Load() {
    SnowLayerState s{ws.data(), wl.data(), dz.data(), rho.data(), th.data(), t.data()};
    int top = 0;
    const double leaving = LoadSnowLayers(p, 3, s, -1.0, top);
    upper = top;
    return leaving;
  }
  // The snow model's change of the layers' solid water: snowfall (amount > 0) or melt.
  void SnowModel(double amount, double air) {
    SnowLayerType lt;
    lt.layers = 3;
    lt.maxThickness = type.thickness.data();
    lt.density = type.DryDensity.data();
    SnowLayerStack s{ws.data(), wl.data(), dz.data(), rho.data(), t.data(), &upper};
    AddToSnowLayerStack(lt, s, 1.0, amount, air);
  }

  test::SoilFactory soils;
  SoilTableEntry type;
  SnowPercolationParameters p;
  std::vector<double> ws = V(0), wl = V(0), dz = V(kSnowLayerEmpty), rho = V(kSnowLayerEmpty),
                      th = V(kSnowLayerEmpty), t = V(kSnowLayerEmpty);
  double upper = 4;
};

// Rounding of heat sums of a few MJ/m² (and of the curve's inverse, 1e-12 of a share).
constexpr double kRounding = 1e-3;
// A layer settling onto the curve warms or cools with the heat capacity of the split it starts
// from: the ice it freezes or melts on the way changes that capacity by (4187 - 2090) J/(kg K)
// per kg over a fraction of a kelvin, a few J/m² against the 0.1 - 1 MJ/m² of latent heat the
// settling books.
constexpr double kSettling = 10;

// Each hand-over keeps the heat the layers hold, and leaves them where the heat step takes them
// to be: fresh snow on a layer near 0 °C, the snow model's melt of the top layer, and the load's
// density reset of a layer that the percolation had left thin and light.
TEST_F(SnowLayerHandOver, HandOversKeepTheHeatAndLeaveTheLayersOnTheCurve) {
  struct Case {
    const char* name;
    double snowModel;  // mm: snowfall (> 0) at -1 °C, melt (< 0), or nothing
    double density;    // the density the percolation left in layer 1 (0: the type's)
  };
  for (const Case c : {Case{"fresh snow at -1 °C", 0.5, 0}, Case{"the snow model's melt", -3.0, 0},
                       Case{"density reset of a thinned layer", 0, 0.029}}) {
    ws = V(0), wl = V(0), dz = V(kSnowLayerEmpty), rho = V(kSnowLayerEmpty), th = V(kSnowLayerEmpty),
    t = V(kSnowLayerEmpty), upper = 4;
    // The spin-up's top layer: 104.69 mm of ice with 8.375 mm of water, over 20 mm.
    Set(1, 104.69, 8.375);
    Set(2, 20, 0.5);
    if (c.density > 0) {
      // The percolation thinned layer 1 and left it on the curve at its light density.
      th[1] = rho[1] = c.density;
      dz[1] = (ws[1] + wl[1]) / (1000 * c.density);
      t[1] = type.TemperatureAtLiquidFraction(1, wl[1] / (ws[1] + wl[1]), c.density);
    }
    const double ice0 = ws[1];
    const double t0 = t[1];
    const double before = Stored();
    double booked = 0;  // J/m²
    if (c.snowModel != 0) {
      SnowModel(c.snowModel, -1.0);
      // Snow falls as ice at its temperature; melt takes the layer's ice away at its temperature
      // (the melt's latent heat goes with the melt water).
      booked = c.snowModel > 0 ? SnowLayerHeat(p, 1, ws[1] - ice0, 0, 0, -1.0)
                               : -SnowLayerHeat(p, 1, ice0 - ws[1], 0, 0, t0);
    }
    // Snowfall mixes the temperature by ice alone: what the layer holds after the snow model.
    const double handed = c.snowModel > 0 ? Stored() : before + booked;
    EXPECT_NEAR(Load(), 0.0, 0.0) << c.name;
    EXPECT_NEAR(Stored(), handed, kSettling) << c.name << ": the load keeps the heat";
    EXPECT_NEAR(Seen(), Stored(), kRounding) << c.name << ": the heat step sees the water as it is split";
    EXPECT_NEAR(ws[1] + wl[1] + ws[2] + wl[2], ice0 + 8.375 + 20.5 + c.snowModel, 1e-9) << c.name;
  }
}

// The melt-out of a thin upper layer over a 20 mm layer: percolation after a heat step that melted
// most of the thin layer; the pack then goes on for two days of hourly snowfall, melt and loads.
// At every hand-over the layers are where the heat step will take them to be.
TEST_F(SnowLayerHandOver, MeltOutOfAThinLayerAndDaysOfHandOversStayOnTheCurve) {
  Set(2, 0.4, 0.03);
  Set(3, 20, 1.2);
  std::vector<double> share = V(0);
  int days = 0;
  for (int hour = 0; hour < 48; ++hour) {
    // The heat step left each layer on its curve; the percolation drains what the ice cannot hold.
    for (int j = 1; j <= 3; ++j) {
      double slope = 0;
      if (ws[j] > 0) type.LiquidFractionAt(j, t[j], th[j], share[j], slope);
    }
    std::vector<double> thetaS = V(0.9);
    SnowLayerColumn col{3, ws.data(), wl.data(), th.data(), thetaS.data(), dz.data(), share.data(), rho.data(), t.data()};
    const double before = Stored();
    const double out = PercolateSnowWater(p, col);
    ASSERT_NEAR(Seen(), Stored(), kRounding) << "percolation, hour " << hour;
    // Water leaves at 0 °C or colder: the pack loses its latent heat and little more (a vanishing
    // trace of ice, 0.05 mm at most, leaves with its cold).
    EXPECT_LE(Stored(), before + 0.05 * kIce * 10) << hour;
    EXPECT_GE(Stored(), before - out * (kLatent + 1) - kSettling) << hour;
    // The snow model: a little snow every sixth hour, else melt of 0.3 mm.
    SnowModel(hour % 6 == 0 ? 0.4 : -0.3, -2.0);
    const double handed = Stored();
    Load();
    ASSERT_NEAR(Stored(), handed, kSettling) << "load, hour " << hour;
    ASSERT_NEAR(Seen(), Stored(), kRounding) << "load, hour " << hour;
    days = hour / 24 + 1;
  }
  EXPECT_EQ(days, 2);
}

// Draining after a heat step: the ice keeps no more water than it holds, settling on the curve
// included, and the heat the layer loses is the latent heat of the water that left (with its
// sensible heat within a kelvin of 0 °C). A holding capacity of 0 keeps the ice exactly as it was.
TEST_F(SnowLayerHandOver, DrainingKeepsTheHoldingCapacityAndTheHeat) {
  struct Case {
    const char* name;
    double capacity, ice, water, temperature;
  };
  for (const Case c : {Case{"ice that holds no water, near 0 degC", 0, 10, 2, -0.08},
                       Case{"ice that holds no water, at -0.01 degC", 0, 10, 0.5, -0.01},
                       Case{"at its capacity, where the curve holds more", 0.08, 20, 1.6, -0.005},
                       Case{"above its capacity", 0.08, 20, 4, -0.02},
                       Case{"a thin layer above its capacity", 0.05, 0.4, 0.2, -0.03}}) {
    p.waterHoldingCapacity = c.capacity;
    ws = V(0), wl = V(0), dz = V(kSnowLayerEmpty), rho = V(kSnowLayerEmpty), th = V(kSnowLayerEmpty),
    t = V(kSnowLayerEmpty);
    ws[1] = c.ice;
    wl[1] = c.water;
    th[1] = rho[1] = 0.2;
    dz[1] = (c.ice + c.water) / 200;
    t[1] = c.temperature;
    // The heat step left the layer with this split at this temperature.
    std::vector<double> share = V(0), thetaS = V(0.9);
    share[1] = c.water / (c.ice + c.water);
    SnowLayerColumn col{3, ws.data(), wl.data(), th.data(), thetaS.data(), dz.data(), share.data(), rho.data(),
                        t.data()};
    const double before = Stored();
    const double out = PercolateSnowWater(p, col);
    EXPECT_NEAR(ws[1] + wl[1] + out, c.ice + c.water, 1e-12) << c.name;
    EXPECT_LE(wl[1], c.capacity * ws[1] * (1 + 1e-12)) << c.name;
    EXPECT_NEAR(before - Stored(), out * kLatent, out * kWater + kSettling) << c.name;
    if (c.capacity == 0) {
      EXPECT_EQ(ws[1], c.ice) << c.name;
      EXPECT_EQ(wl[1], 0.0) << c.name;
      EXPECT_EQ(t[1], c.temperature) << c.name;
    }
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo
