// The heat of the snow layers across what changes them between heat steps: new snow and the
// snow model's melt (the snow model's stack operation), the column's load with its density
// reset, and the percolation. The heat step splits each layer's water by the freezing curve at
// its temperature and water content; whatever split a hand-over leaves must be that one, or the
// next heat step melts or freezes the difference with no heat booked.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "snow/column_layer_state.h"
#include "snow/snow_layer_stack.h"
#include "snow/snow_percolation.h"
#include "soil/column_fixture.h"
#include "soil/column_heat.h"
#include "soil/column_work.h"
#include "soil/unsatzon_model.h"
#include "tables/layer_heat.h"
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
    p.UseSnowType(type);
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
    SnowLayers s{3, ws.data(), wl.data(), dz.data(), rho.data(), t.data(), &upper};
    const double out = LoadSnowLayers(p, s, -1.0);
    th = rho;  // the column starts from the layers' densities
    return out;
  }
  // The snow model's change of the layers' solid water: snowfall (amount > 0) or melt.
  void SnowModel(double amount, double air) {
    SnowLayerType lt;
    lt.layers = 3;
    lt.maxThickness = type.thickness.data();
    lt.density = type.DryDensity.data();
    SnowLayers s{3, ws.data(), wl.data(), dz.data(), rho.data(), t.data(), &upper};
    AddToSnowLayers(lt, s, 1.0, amount, air);
  }

  test::SoilFactory soils;
  SoilTableEntry type;
  SnowPercolationParameters p;
  // The layers' densities as the snow stacks hold them (`rho`) and the water contents of the
  // column (`th`), which the percolation works on.
  std::vector<double> ws = V(0), wl = V(0), dz = V(kSnowLayerEmpty), rho = V(kSnowLayerEmpty),
                      th = V(kSnowLayerEmpty), t = V(kSnowLayerEmpty);
  // The percolation of the column's layers with the liquid shares `share`.
  double Percolate(std::vector<double>& share) {
    std::vector<double> thetaS = V(0.9);
    SnowLayers col{3, ws.data(), wl.data(), dz.data(), th.data(), t.data()};
    SnowPercolationPass pass{thetaS.data(), share.data()};
    const double out = PercolateSnowWater(p, col, pass);
    // The column hands its water contents back as the layers' densities.
    for (int j = 1; j <= 3; ++j) rho[j] = th[j];
    return out;
  }
  double upper = 4;
};

// Rounding of heat sums of a few MJ/m² (and of the curve's inverse, 1e-12 of a share).
constexpr double kRounding = 1e-3;
// A layer settling onto the curve keeps its heat to rounding: 1e-12 of the 0.1 - 40 MJ/m² of
// latent heat the layers hold.
constexpr double kSettling = 1e-4;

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
    const double before = Stored();
    const double out = Percolate(share);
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

// Hour by hour, snow fills the layers from the bottom: each layer up to its 0.1 m at 200 kg/m³
// (20 mm), then the one above it, the top layer without limit. The README's example: after 39 mm
// in 30 hours layer 3 holds 20 mm, layer 2 the other 19 mm and the top index is 2; an hour's
// snow on top (1.3 mm, 6.5 mm deep) stays a layer of its own through the load and the
// percolation.
TEST_F(SnowLayerHandOver, HourlySnowFillsTheLayersFromTheBottom) {
  std::vector<double> share = V(0);
  const auto held = [&](int j) { return ws[j] + wl[j]; };
  for (int hour = 1; hour <= 40; ++hour) {
    SnowModel(1.3, -3.0);
    Load();
    for (int j = 1; j <= 3; ++j) share[j] = held(j) > 0 ? wl[j] / held(j) : 0;
    ASSERT_EQ(Percolate(share), 0.0) << hour;
    const double fallen = 1.3 * hour;
    ASSERT_NEAR(held(3), std::min(fallen, 20.0), 1e-9) << hour;
    ASSERT_NEAR(held(2), std::clamp(fallen - 20, 0.0, 20.0), 1e-9) << hour;
    ASSERT_NEAR(held(1), std::max(fallen - 40, 0.0), 1e-9) << hour;
    if (hour == 30) {
      EXPECT_EQ(upper, 2);
      EXPECT_EQ(ws[1], 0.0);
      EXPECT_EQ(dz[1], kSnowLayerEmpty);
    }
  }
  EXPECT_EQ(upper, 1);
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
    std::vector<double> share = V(0);
    share[1] = c.water / (c.ice + c.water);
    const double before = Stored();
    const double out = Percolate(share);
    EXPECT_NEAR(ws[1] + wl[1] + out, c.ice + c.water, 1e-12) << c.name;
    EXPECT_LE(wl[1], c.capacity * ws[1] * (1 + 1e-12)) << c.name;
    EXPECT_NEAR(before - Stored(), out * kLatent, out * kWater + kSettling) << c.name;
    if (c.capacity == 0) {
      EXPECT_EQ(ws[1], c.ice) << c.name;
      EXPECT_EQ(wl[1], 0.0) << c.name;
      EXPECT_NEAR(t[1], c.temperature, 1e-12) << c.name;
    }
  }
}

// A layer off the curve comes back onto it keeping its heat, wherever the root lies: a hair
// below 0 °C, within the tables, colder than the tables reach (the curve itself there), starting
// at the range's cold end, and where no split holds the heat (all water above 0 °C). The
// temperature is checked against plain halving of the heat along the curve.
TEST_F(SnowLayerHandOver, SettlingFindsTheCurveTemperatureHoldingTheHeat) {
  struct Case {
    const char* name;
    double ice, water, temperature;
    bool allWater;
  };
  for (const Case c : {Case{"a hair below 0 degC, water beyond the curve", 50, 6, -0.001, false},
                       Case{"a hair below 0 degC, ice beyond the curve", 50, 0.01, -0.0005, false},
                       Case{"within the tables, freezing", 100, 3, -1.5, false},
                       Case{"within the tables, a hair off the curve", 100, 0.0, -0.08, false},
                       Case{"colder than the tables, freezing", 100, 1, -15, false},
                       Case{"at -30 degC, little water", 100, 0.2, -30, false},
                       Case{"water at +2 degC with a trace of ice", 0.1, 10, 2, true}}) {
    ws = V(0), wl = V(0), dz = V(kSnowLayerEmpty), rho = V(kSnowLayerEmpty), th = V(kSnowLayerEmpty),
    t = V(kSnowLayerEmpty);
    double water = c.water;
    if (water == 0) {
      // The curve's split but for a millionth of its water.
      double share = 0, slope = 0;
      type.LiquidFractionAt(1, c.temperature, 0.2, share, slope);
      water = c.ice * share / (1 - share) * (1 + 1e-6);
    }
    ws[1] = c.ice;
    wl[1] = water;
    th[1] = rho[1] = 0.2;
    dz[1] = (c.ice + water) / 200;
    t[1] = c.temperature;
    const double total = c.ice + water;
    const double heat = Stored();
    SnowLayers layer{1, ws.data(), wl.data(), dz.data(), th.data(), t.data()};
    ASSERT_EQ(SettleSnowLayersOnCurve(p, layer), 1) << c.name;
    EXPECT_DOUBLE_EQ(ws[1] + wl[1], total) << c.name;
    EXPECT_NEAR(Stored(), heat, 1e-12 * kLatent * total) << c.name;
    if (c.allWater) {
      EXPECT_EQ(ws[1], 0.0) << c.name;
      EXPECT_GT(t[1], 0.0) << c.name;
      continue;
    }
    double share = 0, slope = 0;
    type.LiquidFractionAt(1, t[1], 0.2, share, slope);
    EXPECT_NEAR(wl[1], total * share, 1e-12 * (1 + total)) << c.name;
    // The heat of the curve's split rises with the temperature: halve down to the root.
    const auto curveHeat = [&](double x) {
      double f = 0, d = 0;
      type.LiquidFractionAt(1, x, 0.2, f, d);
      return SnowLayerHeat(p, 1, total * (1 - f), total * f, dz[1], x);
    };
    double lo = std::min(c.temperature, -10.0), hi = 0;
    for (int i = 0; i < 200 && hi - lo > 1e-15; ++i) {
      const double mid = 0.5 * (lo + hi);
      (curveHeat(mid) > heat ? hi : lo) = mid;
    }
    EXPECT_NEAR(t[1], lo, 1e-9) << c.name;
  }
}

// The energy book of one cell's snow layers and soil column across a model step, driven as the
// model drives them: the snow model's new snow or melt, the column's load with its density
// reset, heat steps, and the percolation with its compaction, merging and splitting. The heat
// the column holds (the layers' LayerHeat) changes by the heat let in at the top and bottom,
// plus the heat of the new snow (its ice and the snow type's dry matter at its temperature),
// less the heat of what leaves: the ice the snow model melts (with the dry matter of the
// thickness it takes) at its layer's temperature, the melt's latent heat coming with the melt,
// and the water that leaves the pack at its bottom. The water stays in the soil: the soil's own
// water moves are not part of this book.
class ColumnEnergyBook : public testing::Test {
 protected:
  static constexpr int S = 3, L = 5;
  ColumnEnergyBook() : w(L, S) {
    soils[1] = factory.Make(test::kLoam, L, 0.12);
    // The example basin's snow type: its dry matter takes the section's dry heat capacity.
    snows[1] = factory.Make(test::SoilKind{"snow", 0.9, 0.0, 19, 7, 1e-3}, S, 0.1, " DryDensity = 200;\n");
    CompleteThermalSoilParameters(soils, SoilHeatParameters{});
    CompleteThermalSoilParameters(snows, SoilHeatParameters{});
    const SoilTableEntry& snow = snows[1];
    w.LoadSoil(soils[1]);
    w.LoadSnow(snow);
    for (int l = 1; l <= L; ++l) {
      w.theta[l] = 0.3;
      w.temperature[l] = -1;
      w.dryConductivity[l] = soils[1].DryThermalConduct[static_cast<std::size_t>(std::min(l, soils[1].LayerCount))];
    }
    for (int j = 1; j <= S; ++j) {
      Snow(w.dryConductivity)[j] = snow.DryThermalConduct[static_cast<std::size_t>(j)];
      Snow(w.dz)[j] = Snow(w.theta)[j] = Snow(w.temperature)[j] = kSnowLayerEmpty;
      dry[static_cast<std::size_t>(j)] = snow.DryDensity[static_cast<std::size_t>(j)] *
                                         snow.DryHeatCapacity[static_cast<std::size_t>(j)];
    }
    p.waterHoldingCapacity = 0.08;
    p.freezingFactor = 1.22;
    p.UseSnowType(snow);
    p.latentHeat = settings.latentHeat;
    type.layers = S;
    type.maxThickness = snow.thickness.data();
    type.density = snow.DryDensity.data();
    type.dryHeatCapacity = dry.data();
    type.residual = snow.theta_res.data();
    settings.method = 11;
  }
  // Snow layer j (1 .. S) of a column vector.
  static double* Snow(LayerVector& v) { return v.data() - S; }
  const double* Snow(const LayerVector& v) const { return v.data() - S; }

  // Layer j with `ice` and `water` mm at the type's density, on the curve (as a heat step leaves
  // it), or at `t` where given.
  void Set(int j, double ice, double water, double t = 1) {
    ws[j] = ice;
    wl[j] = water;
    rho[j] = 0.2;
    Snow(w.dz)[j] = (ice + water) / 200;
    Snow(w.theta)[j] = 0.2;
    Snow(w.temperature)[j] =
        t <= 0 ? t : (water > 0 ? snows[1].TemperatureAtLiquidFraction(j, water / (ice + water), 0.2) : -1.0);
    upper = std::min(upper, static_cast<double>(j));
    Top();
  }
  void Top() {
    w.top = 0;
    for (int j = S; j >= 1 && ws[j] > 0; --j) --w.top;
  }
  // No snow layer: the column as the next case starts it.
  void EmptyPack() {
    for (int j = 1; j <= S; ++j) {
      ws[j] = wl[j] = 0;
      rho[j] = Snow(w.dz)[j] = Snow(w.theta)[j] = Snow(w.temperature)[j] = kSnowLayerEmpty;
    }
    upper = S + 1;
  }

  // The heat the column holds (J/m²): the snow layers with the water they hold, the soil layers
  // with the heat model's split.
  double Held() const {
    double h = SoilHeld();
    for (int j = 1; j <= S; ++j) h += SnowLayerHeat(p, j, ws[j], wl[j], Snow(w.dz)[j], Snow(w.temperature)[j]);
    return h;
  }
  double SoilHeld() const {
    double h = 0;
    const LayerHeatConstants k{settings.cWater, settings.cIce0, settings.cIce20, settings.latentHeat};
    for (int l = 1; l <= L; ++l) {
      const SoilTableEntry& e = w.EntryOf(soils[1], l);
      const int layer = w.EntryLayer(soils[1], l);
      const double d = e.HeatCapacityAt(layer, 0, 1, 0, 0, 1000, settings.cWater, settings.cIce0, settings.cIce20);
      const double water = 1000 * w.theta[l], f = w.liquid[l];
      const double freezable = 1000 * std::max(0.0, w.theta[l] - w.thetaR[l]);
      h += LayerHeat(k, d, water * (1 - f), water * f, freezable * f, w.temperature[l]) * w.dz[l];
    }
    return h;
  }

  // What the book takes in (J/m²), and the sum of the sizes of everything booked.
  struct Terms {
    double letIn = 0, refused = 0, snowfall = 0, melted = 0, leaving = 0, size = 0;
    double Net() const { return letIn - refused + snowfall - melted - leaving; }
    void Add(const Terms& o) {
      letIn += o.letIn;
      refused += o.refused;
      snowfall += o.snowfall;
      melted += o.melted;
      leaving += o.leaving;
      size += o.size;
    }
  };

  // The snow model: new snow (amount > 0) at the air temperature, or melt of the top layer.
  void SnowModel(double amount, double air, Terms& t) {
    const LayerHeatConstants k = type.heat;
    if (amount > 0) {
      // The same density in every layer of the type: the new snow's thickness wherever it lies.
      const double fresh = LayerHeat(k, dry[1] * amount / p.typeDensity[1], amount, 0, 0, std::min(air, 0.0));
      t.snowfall += fresh;
      t.size += std::fabs(fresh) + k.latentHeat * amount;
    } else if (amount < 0) {
      const int u = static_cast<int>(upper);
      ASSERT_LT(-amount, ws[u]) << "the melt stays within the top layer";
      const double tu = Snow(w.temperature)[u];
      const double thinner = Snow(w.dz)[u] - (ws[u] + amount + wl[u]) / rho[u] / 1000;
      const double gone = LayerHeat(k, dry[static_cast<std::size_t>(u)] * thinner, -amount, 0, 0, tu);
      t.melted += gone;
      t.size += std::fabs(gone) + k.latentHeat * -amount;
    }
    SnowLayers st{S, ws.data(), wl.data(), Snow(w.dz), rho.data(), Snow(w.temperature), &upper};
    AddToSnowLayers(type, st, 1.0, amount, air);
  }
  // The column's load at the start of the time step.
  void Load(Terms& t) {
    SnowLayers st{S, ws.data(), wl.data(), Snow(w.dz), rho.data(), Snow(w.temperature), &upper};
    double out = 0;
    State().LoadPack(st, w.temperature[1], out);
    for (int j = 1; j <= S; ++j) Snow(w.theta)[j] = rho[j];  // the column starts from the densities
    t.leaving += out;
    t.size += std::fabs(out);
    Top();
  }
  // `count` heat steps of `seconds` under air at `air` (the snow layers start from the split the
  // percolation or the load left).
  void HeatSteps(int count, double seconds, double air, Terms& t) {
    for (int j = 1; j <= S; ++j) {
      if (ws[j] > 0) Snow(w.liquid)[j] = wl[j] / (ws[j] + wl[j]);
    }
    for (int i = w.top + 1; i <= 0; ++i) w.heldLiquid[i] = w.liquid[i];
    w.snowSplitHeld = true;
    for (int k = 0; k < count; ++k) {
      ComputeHeatMaterials(settings, soils[1], w, w.top);
      HeatStep(settings, soils[1], w, w.top, seconds, air, SurfaceBoundary{air, 1.0}, 2.0, true);
      t.letIn += w.heatLetIn;
      t.refused += w.heatRefused;
      t.size += std::fabs(w.heatLetIn) + std::fabs(w.heatRefused);
    }
  }
  // The percolation after the heat steps; its outflow leaves the column.
  double Percolate(Terms& t) {
    std::vector<double> thetaS(S + 1, 0.9);
    SnowLayers pack{S, ws.data(), wl.data(), Snow(w.dz), rho.data(), Snow(w.temperature), &upper};
    ColumnLayerState::PackInColumn column;
    column.thickness = Snow(w.dz);
    column.density = Snow(w.theta);
    column.temperature = Snow(w.temperature);
    column.thetaS = thetaS.data();
    column.liquidShare = Snow(w.liquid);
    column.shareOfHeatStep = true;
    ColumnHeatBook book;
    const double out = State().PercolatePack(pack, column, false, book).mm;
    // The column hands its water contents back as the layers' densities.
    for (int j = 1; j <= S; ++j) rho[j] = Snow(w.theta)[j];
    t.leaving += book.leaving;
    t.size += std::fabs(book.leaving);
    Top();
    upper = S + w.top + 1;
    return out;
  }
  // The layer state whose transitions the column's load and percolation are, with the rules of
  // the pack as they stand and a heat book.
  ColumnLayerState& State() {
    state.UsePackRules(p);
    if (!state.KeepsHeatBook()) state.KeepHeatBook(ColumnLayerState::kStepTerms);
    return state;
  }
  // The book of the column from `before` with the terms `t`: the change of its heat against
  // what came in and went out, to rounding (1e-12 of the heat held and of everything booked).
  void ExpectBookCloses(double before, const Terms& t, const std::string& what) const {
    const double after = Held();
    EXPECT_NEAR(after - before, t.Net(), 1e-12 * (std::fabs(before) + std::fabs(after) + t.size))
        << what << ": held " << before << " -> " << after << " J/m2, let in " << t.letIn << ", refused " << t.refused
        << ", snowfall " << t.snowfall << ", melted " << t.melted << ", leaving " << t.leaving;
  }
  // Whether the snow layers lie where the heat step takes them to be: on the curve, or at their
  // holding capacity with less liquid than the curve holds.
  void ExpectOnCurveOrHeld(const std::string& what) const {
    for (int j = 1; j <= S; ++j) {
      if (!(ws[j] > 0)) continue;
      double share = 0, slope = 0;
      snows[1].LiquidFractionAt(j, Snow(w.temperature)[j], Snow(w.theta)[j], share, slope);
      const double total = ws[j] + wl[j];
      const bool held = wl[j] >= p.waterHoldingCapacity * ws[j] * (1 - 1e-12) && wl[j] < share * total;
      if (!held) {
        EXPECT_NEAR(wl[j], share * total, 1e-9 * total) << what << ", layer " << j;
      }
      EXPECT_LE(wl[j], std::max(share * total, p.waterHoldingCapacity * ws[j]) * (1 + 1e-12) + 1e-12)
          << what << ", layer " << j;
    }
  }

  test::SoilFactory factory;
  std::vector<SoilTableEntry> soils = std::vector<SoilTableEntry>(2), snows = std::vector<SoilTableEntry>(2);
  ColumnHeatSettings settings;
  ColumnWork w;
  SnowPercolationParameters p;
  ColumnLayerState state;
  SnowLayerType type;
  std::vector<double> dry = std::vector<double>(S + 1, 0.0);
  std::vector<double> ws = std::vector<double>(S + 1, 0.0), wl = ws, rho = std::vector<double>(S + 1, kSnowLayerEmpty);
  double upper = S + 1;
};

// The hand-overs one by one, each followed by a heat step and the percolation as in a model
// step: the book closes at every hand-over and across the step.
TEST_F(ColumnEnergyBook, HandOversKeepTheBook) {
  struct Case {
    const char* name;
    double top[2], below[2];  // ice and water (mm) of the top layer and of each 20 mm layer below it
    double snowModel, air;    // new snow (> 0) at the air temperature, or melt of the top layer
    double density;           // the density the percolation left in the upper layer (0: the type's)
    double holding;           // holding capacity
  };
  const Case cases[] = {
      {"fresh snow at -1 degC on a layer near 0 degC", {104.69, 8.375}, {20, 0.5}, 0.5, -1, 0, 0.08},
      {"the snow model's melt of the top layer", {104.69, 8.375}, {20, 0.5}, -3, 4, 0, 0.08},
      {"the density reset of a thinned, light layer", {104.69, 8.375}, {20, 0.5}, 0, -2, 0.029, 0.08},
      {"the melt-out of a thin upper layer over a 20 mm layer", {0.4, 0.03}, {20, 1.2}, 0, 9, 0, 0.08},
      {"a holding capacity of 0", {10, 2}, {20, 0.5}, 0, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    p.waterHoldingCapacity = c.holding;
    // The lower layers are full: the top layer takes what falls.
    Set(1, c.top[0], c.top[1]);
    Set(2, c.below[0], c.below[1]);
    Set(3, c.below[0], c.below[1]);
    if (c.holding == 0) Snow(w.temperature)[1] = -0.08;  // holding 2 mm it cannot keep
    if (c.density > 0) {
      // The percolation thinned the layer and left it on the curve at its light density.
      Snow(w.theta)[1] = rho[1] = c.density;
      Snow(w.dz)[1] = (ws[1] + wl[1]) / (1000 * c.density);
      Snow(w.temperature)[1] = snows[1].TemperatureAtLiquidFraction(1, wl[1] / (ws[1] + wl[1]), c.density);
    }
    ComputeHeatMaterials(settings, soils[1], w, w.top);  // the soil's split
    const double start = Held();
    Terms step;
    for (int hour = 0; hour < 3; ++hour) {
      Terms t;
      double before = Held();
      if (hour == 0) SnowModel(c.snowModel, c.air, t);
      ExpectBookCloses(before, t, "the snow model");
      Load(t);
      ExpectBookCloses(before, t, "the load");
      ExpectOnCurveOrHeld("the load");
      // Two inner steps of the hour, each heat steps and the percolation after them.
      before = Held();
      Terms h;
      for (int inner = 0; inner < 2; ++inner) {
        HeatSteps(2, 900, c.air, h);
        Percolate(h);
        ExpectBookCloses(before, h, "heat steps and percolation");
        ExpectOnCurveOrHeld("the percolation");
      }
      step.Add(t);
      step.Add(h);
      if (c.holding == 0) {
        for (int j = 1; j <= S; ++j) EXPECT_EQ(wl[j], 0.0) << "layer " << j << ", hour " << hour;
      }
    }
    ExpectBookCloses(start, step, "three hours");
    if (c.top[0] < 1) {
      EXPECT_EQ(ws[1], 0.0) << "the thin layer has gone";
    }
    // Clean column for the next case.
    EmptyPack();
    for (int l = 1; l <= L; ++l) w.temperature[l] = -1;
    Top();
  }
}

// The end of a heat step on the freezing curves, with the top soil layer driven past the warmest
// temperature around the column (as a step conducting with the slope of a curve whose ice runs
// out does): in the open the layer keeps what it holds at that edge and the layer below takes the
// rest; under a pack the soil holds no more than its surroundings allow, and what it cannot hold
// is refused and booked as such. Either way the heat the step conducted is all in the book.
TEST_F(ColumnEnergyBook, HeatBeyondTheEdgeIsHandedDownOrBookedAsRefused) {
  struct Case {
    const char* name;
    bool underSnow;
  };
  for (const Case& c : {Case{"open soil: handed down", false}, Case{"under a pack: refused", true}}) {
    SCOPED_TRACE(c.name);
    EmptyPack();
    Top();
    if (c.underSnow) Set(S, 20, 0.5, -0.5);
    for (int l = 1; l <= L; ++l) w.temperature[l] = -1;
    const int top = w.top;
    ComputeHeatMaterials(settings, soils[1], w, top);
    const double start = SoilHeld();
    const double snowStart = w.temperature[0];
    std::vector<double> capacity(L + S + 1), before(L + S + 1), liquid(L + S + 1), after(L + S + 1);
    const auto at = [](std::vector<double>& v) { return v.data() + S; };
    for (int i = top + 1; i <= L; ++i) {
      at(capacity)[i] = w.heatCapacity[i];
      at(before)[i] = at(after)[i] = w.temperature[i];
      at(liquid)[i] = w.liquid[i];
    }
    // The step's surface at 1 degC (air at -2 degC over the pack) took layer 1 to 6 degC.
    at(after)[1] = 6;
    double conducted = 0;
    for (int l = 1; l <= L; ++l) conducted += at(capacity)[l] * (at(after)[l] - at(before)[l]) * w.dz[l];
    w.heatRefused = 0;
    const bool atEdge = FollowFreezingCurve(settings, soils[1], w, top, at(capacity), at(liquid), at(before), at(after),
                                            -1, c.underSnow ? -0.5 : 1, -2, -1);
    EXPECT_TRUE(atEdge);
    for (int i = top + 1; i <= L; ++i) w.temperature[i] = at(after)[i];
    const double end = SoilHeld();
    EXPECT_NEAR(end - start, conducted - w.heatRefused, 1e-12 * (std::fabs(start) + std::fabs(conducted)))
        << "held " << start << " -> " << end << " J/m2, conducted " << conducted << ", refused " << w.heatRefused;
    if (c.underSnow) {
      // No warmer than the pack above it and the soil beside it; the pack is untouched.
      EXPECT_NEAR(w.temperature[1], -0.5, 1e-9);
      EXPECT_GT(w.heatRefused, 0.1 * conducted);
      EXPECT_NEAR(w.temperature[0], snowStart, 1e-12);
    } else {
      EXPECT_NEAR(w.temperature[1], 1, 1e-9);
      EXPECT_GT(w.temperature[2], -1) << "layer 2 took the rest";
      EXPECT_EQ(w.heatRefused, 0.0);
    }
  }
}

// A frozen layer cooled by the step ends on its freezing curve wherever the heat takes it,
// also just past a corner of the curve: the next step takes the share from the curve at the
// stored temperature, and a share left off the curve changes the heat held between the steps
// (in a prepared basin the book stayed open by 1.4 kJ/m2 in one cell and hour).
TEST_F(ColumnEnergyBook, AFrozenLayerEndsOnItsFreezingCurve) {
  EmptyPack();
  Top();
  for (int l = 1; l <= L; ++l) w.temperature[l] = -1.3;
  const int top = w.top;
  ComputeHeatMaterials(settings, soils[1], w, top);
  const SoilTableEntry& e = w.EntryOf(soils[1], 1);
  const int layer = w.EntryLayer(soils[1], 1);
  const LayerHeatConstants k{settings.cWater, settings.cIce0, settings.cIce20, settings.latentHeat};
  const double water = settings.rhoWater * w.theta[1];
  const double freezable = settings.rhoWater * std::max(0.0, w.theta[1] - w.thetaR[1]);
  const double dry = e.DryHeatCapacityAt(layer);
  const auto held = [&](double t) {
    double f = 0, slope = 0;
    e.LiquidFractionAt(layer, t, w.theta[1], f, slope);
    return LayerHeat(k, dry, water * (1 - f), water * f, freezable * f, t);
  };
  std::vector<double> capacity(L + S + 1), before(L + S + 1), liquid(L + S + 1), after(L + S + 1);
  const auto at = [](std::vector<double>& v) { return v.data() + S; };
  for (int i = top + 1; i <= L; ++i) {
    at(capacity)[i] = w.heatCapacity[i];
    at(before)[i] = w.temperature[i];
    at(liquid)[i] = w.liquid[i];
  }
  int off = 0;
  // The heat that ends the layer a little past a corner of its curve (they lie 0.01 K apart).
  for (int corner = 131; corner <= 160; ++corner) {
    for (const double past : {1e-12, 1e-11, 3e-11, 1e-10, 3e-10, 1e-9, 3e-9, 1e-8, 1e-7, 1e-6}) {
      for (int i = top + 1; i <= L; ++i) {
        at(after)[i] = at(before)[i];
        w.liquid[i] = at(liquid)[i];
      }
      const double target = -0.01 * corner - e.FreezingShiftOf(layer, w.theta[1]) - past;
      at(after)[1] = -1.3 + (held(target) - held(-1.3)) / at(capacity)[1];
      FollowFreezingCurve(settings, soils[1], w, top, at(capacity), at(liquid), at(before), at(after), -10, 1, -10,
                          -1.3);
      double curve = 0, slope = 0;
      e.LiquidFractionAt(layer, at(after)[1], w.theta[1], curve, slope);
      if (std::fabs(w.liquid[1] - curve) > 1e-9 && ++off <= 3) {
        ADD_FAILURE() << "to " << target << " ends at " << at(after)[1] << " with share " << w.liquid[1]
                      << ", the curve there " << curve;
      }
    }
  }
  EXPECT_EQ(off, 0);
}

// A pack melted down to a rounding residue (a layer of 1e-21 m) still lies between the soil and
// cold air: the heat steps' book closes over it as over a pack of any other thickness.
TEST_F(ColumnEnergyBook, APackMeltedToARoundingResidueKeepsTheBook) {
  for (const double metres : {1e-21, 1e-12, 1e-3, 0.05}) {
    SCOPED_TRACE(metres);
    for (int j = 1; j <= S; ++j) {
      ws[j] = wl[j] = 0;
      rho[j] = Snow(w.dz)[j] = Snow(w.theta)[j] = Snow(w.temperature)[j] = kSnowLayerEmpty;
    }
    upper = S + 1;
    Top();
    Set(S, metres * 200, 0, -2.6);
    // Soil warming downward, its top just below 0 degC and partly frozen.
    for (int l = 1; l <= L; ++l) w.temperature[l] = -0.01 + 1.5 * (l - 1);
    ComputeHeatMaterials(settings, soils[1], w, w.top);
    const double before = Held();
    Terms t;
    HeatSteps(6, 600, -5, t);
    ExpectBookCloses(before, t, "six heat steps");
    EXPECT_LT(w.temperature[1], -0.01) << "the soil lost heat to the cold air";
  }
}

// New snow on a wet layer whose type keeps residual water: that water carries no latent heat in
// the heat step or the percolation, and the snow model's stack counts it the same way, so the
// book closes for fresh snow on layers of every wetness.
TEST_F(ColumnEnergyBook, NewSnowCountsTheLatentHeatAsTheHeatStepDoes) {
  for (double& r : snows[1].theta_res) r = 0.05;
  struct Case {
    const char* name;
    double ice, water, density, snowfall, air;  // the layer's density before the snow: its water content
  };
  // The new snow comes at the type's density (0.2): the layer's water content, and with it the
  // share of its water above the residual content, changes.
  const Case cases[] = {
      {"wet, compacted layer well above the residual content", 10, 1, 0.35, 2, -5},
      {"light layer at about its residual content", 10, 0.55, 0.1, 0.5, -1},
      {"compacted layer below its residual content", 18, 0.3, 0.4, 1, -12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Full lower layers: the snow falls into the top layer, which holds water near 0 degC.
    Set(3, 20, 0.5, -0.5);
    Set(2, 20, 0.5, -0.5);
    Set(1, c.ice, c.water, -0.2);
    rho[1] = Snow(w.theta)[1] = c.density;
    Snow(w.dz)[1] = (c.ice + c.water) / (1000 * c.density);
    Terms t;
    const double before = Held();
    SnowModel(c.snowfall, c.air, t);
    ASSERT_EQ(ws[1], c.ice + c.snowfall) << "the top layer took the snow";
    ExpectBookCloses(before, t, "new snow");
  }
}

// Water standing on the ground in frost freezes with the cold of the top soil layer into ice at
// that layer's temperature: as much as warming the layer to 0 degC at the split of ice and water
// it holds pays for (the water's latent heat and its cooling as ice). That heat enters the layer
// on its freezing curve, and the ice joins the pack's lowest layer (or opens it on bare ground)
// with the heat it holds. So the column's heat grows by the latent heat of the water that froze,
// the term the book takes it in, and nothing else. Under a pack whose base holds its water
// liquid on its curve (at 0 degC) nothing freezes: the ice joining it would turn liquid.
TEST_F(ColumnEnergyBook, WaterStandingInFrostFreezesWithTheColdOfTheGround) {
  enum Expect { kAll, kPart, kNone };
  struct Case {
    const char* name;
    double air, soil, standing;
    bool pack;
    Expect expect;
  };
  const Case cases[] = {
      {"a little water on cold bare ground", -8, -3, 0.6, false, kAll},
      {"a deep pond on bare ground just below 0 degC", -8, -0.3, 30, false, kPart},
      // The ice would join a base at 0 degC, whose curve holds its water liquid.
      {"water on cold ground under a pack at 0 degC", -12, -3, 2, true, kNone},
      {"air above 0 degC", 2, -3, 2, false, kNone},
      {"ground above 0 degC", -8, 0.5, 2, false, kNone},
  };
  const LayerHeatConstants k{settings.cWater, settings.cIce0, settings.cIce20, settings.latentHeat};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EmptyPack();
    Top();
    if (c.pack) Set(S, 20, 0, 0);
    for (int l = 1; l <= L; ++l) {
      w.temperature[l] = w.temperatureOld[l] = c.soil;
      w.liquidTheta[l] = w.theta[l];
    }
    ComputeHeatMaterials(settings, soils[1], w, w.top);
    const double t0 = w.temperature[1], f0 = w.liquid[1], base = ws[S];
    // What warming layer 1 to 0 degC at its split takes (J/m2): the most its cold can freeze.
    const double d = soils[1].HeatCapacityAt(1, 0, 1, 0, 0, 1000, settings.cWater, settings.cIce0, settings.cIce20);
    const double water = 1000 * w.theta[1], freezable = 1000 * (w.theta[1] - w.thetaR[1]);
    const auto fixedSplit = [&](double t) {
      return LayerHeat(k, d, water * (1 - f0), water * f0, freezable * f0, t) * w.dz[1];
    };
    const double room = fixedSplit(0) - fixedSplit(t0);
    const double before = Held();
    double heat = -1, iceHeat = -1;
    // The snow's dry matter in the room the ice takes: DryDensity x DryHeatCapacity per m³ of a
    // room of ice, 1 / 917 m³ per kg.
    const double dryPerKg = dry[S] / (1000 * kDensityOfIce);
    const double frozen = FreezeStandingWater(settings, soils[1], w, c.air, c.standing, dryPerKg, heat, iceHeat);
    // The ice joins the pack as the soil model keeps it, with the layers' densities.
    SnowLayers st{S, ws.data(), wl.data(), Snow(w.dz), rho.data(), Snow(w.temperature)};
    AddIceToLowestLayer(p, st, frozen, iceHeat);
    if (c.expect == kNone) {
      EXPECT_EQ(frozen, 0.0);
      EXPECT_EQ(heat, 0.0);
      EXPECT_EQ(iceHeat, 0.0);
      EXPECT_EQ(w.temperature[1], t0);
      EXPECT_EQ(ws[S], base);
      continue;
    }
    // Each kg gives its latent heat and what ice gives cooling from 0 degC to the layer's
    // temperature (2090 J/(kg K) at 0 degC, 15/2 J/(kg K) less per K below), and so does the dry
    // matter of its room in the pack.
    ASSERT_GT(dryPerKg, 0) << "the snow type has dry matter";
    const double perKg = settings.latentHeat + (2090 + dryPerKg) * -t0 - 7.5 / 2 * t0 * t0;
    if (c.expect == kAll) {
      EXPECT_EQ(frozen, c.standing);
      EXPECT_LT(frozen * perKg, room);
    } else {
      EXPECT_NEAR(frozen * perKg, room, 1e-12 * room);
      EXPECT_LT(frozen, c.standing);
    }
    EXPECT_NEAR(heat, frozen * perKg, 1e-9 * heat);
    EXPECT_NEAR(heat + iceHeat, frozen * settings.latentHeat, 1e-9 * heat);
    EXPECT_NEAR(Held() - before, frozen * settings.latentHeat, 1e-12 * (std::fabs(before) + heat))
        << "the book takes the latent heat";
    EXPECT_GT(w.temperature[1], t0) << "the ground warms";
    EXPECT_LE(w.temperature[1], 0.0);
    EXPECT_EQ(ws[S], base + frozen) << "the ice is the pack's base";
    if (c.pack) {
      EXPECT_LT(Snow(w.temperature)[S], 0.0) << "the ice cools the pack's base or is warmed by it";
    } else {
      EXPECT_NEAR(Snow(w.temperature)[S], t0, 1e-9)
          << "the ice opens the pack's base as cold as the ground it formed on";
    }
    EXPECT_NEAR(rho[S], kDensityOfIce, 1e-12) << "the ice opens the base with the room of ice";
  }
}

// Under a pack the standing water lies between the ground and the pack's base. Ground that its
// own ice holds a hair below 0 degC has almost no cold to give; the base of a pack as cold as the
// air freezes the rest with its own cold, at its own temperature, and warms towards 0 degC, but
// only as far as its freezing curve keeps its water frozen: warmer, the latent heat would melt
// its ice, and with the curve's share of the new ice the standing water would enter the pack as
// liquid. So once the ice has joined the base and the base has come back onto its curve, the
// pack holds no more liquid water than before (to a ten-thousandth of the ice). A base at 0 degC, one
// that holds liquid water on its curve, or air above 0 degC, freezes nothing. The column's heat
// (as its book counts it) grows by the latent heat of the water frozen, and nothing else.
TEST_F(ColumnEnergyBook, WaterUnderAPackFreezesWithTheColdOfThePacksBase) {
  struct Case {
    const char* name;
    double air, base, baseWater, standing;  // base: its temperature, or above 0 on its curve
    bool freezes;
  };
  const Case cases[] = {
      {"a cold base freezes a little water", -12, -4, 0, 0.05, true},
      {"a cold base freezes what its cold pays for", -12, -4, 0, 30, true},
      {"a base just below 0 degC", -12, -1, 0, 30, true},
      {"a base holding liquid water on its curve", -12, 1, 0.5, 1.2, false},
      {"a base at 0 degC leaves it to the ground", -12, 0, 0, 1.2, false},
      {"air above 0 degC", 3, -4, 0, 1.2, false},
  };
  const LayerHeatConstants k{settings.cWater, settings.cIce0, settings.cIce20, settings.latentHeat};
  const double dryPerKg = dry[S] / (1000 * kDensityOfIce);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EmptyPack();
    Set(S, 20, c.baseWater, c.base);
    for (int l = 1; l <= L; ++l) {
      w.temperature[l] = w.temperatureOld[l] = -0.02;
      w.liquidTheta[l] = w.theta[l];
    }
    ComputeHeatMaterials(settings, soils[1], w, w.top);
    // What each layer's cold pays for at the most, warming it to 0 degC at the split it holds:
    // each kg of water gives its latent heat and its cooling (with its room's dry matter) to the
    // layer's temperature.
    const auto perKg = [&](double t) { return settings.latentHeat - IceSensibleHeat(k, t) - dryPerKg * t; };
    const double t1 = w.temperature[1], f1 = w.liquid[1];
    const double d = soils[1].HeatCapacityAt(1, 0, 1, 0, 0, 1000, settings.cWater, settings.cIce0, settings.cIce20);
    const double water = 1000 * w.theta[1], freezable = 1000 * (w.theta[1] - w.thetaR[1]);
    const auto soilAt = [&](double t) {
      return LayerHeat(k, d, water * (1 - f1), water * f1, freezable * f1, t) * w.dz[1];
    };
    const double ground = (soilAt(0) - soilAt(t1)) / perKg(t1);
    const double dzBase = Snow(w.dz)[S];
    const auto baseAt = [&](double t) { return LayerHeat(k, dry[S] * dzBase, 20, 0, 0, t); };
    const double pack = c.base < 0 ? (baseAt(0) - baseAt(c.base)) / perKg(c.base) : 0.0;
    ASSERT_LT(ground, 0.05) << "the ground alone has almost no cold to give";
    // The liquid water the base holds on its curve (a trace in a dry base).
    const double liquidBefore = Snow(w.liquid)[S] * (20 + c.baseWater);

    const double before = ColumnHeldHeat(settings, soils[1], w, w.top);
    double heat = -1, iceHeat = -1;
    const double frozen = FreezeStandingWater(settings, soils[1], w, c.air, c.standing, dryPerKg, heat, iceHeat);
    const double base = Snow(w.temperature)[S];
    EXPECT_NEAR(ColumnHeldHeat(settings, soils[1], w, w.top) - before, heat, 1e-9 * (std::fabs(heat) + 1));
    EXPECT_NEAR(heat + iceHeat, frozen * settings.latentHeat, 1e-9 * (std::fabs(heat) + 1))
        << "the book takes the latent heat";
    if (!c.freezes) {
      EXPECT_LE(frozen, 1e-9 + (c.air < 0 ? ground : 0.0)) << "the base gives no cold";
      continue;
    }
    EXPECT_GT(frozen, std::min(c.standing, 0.05) - 1e-12) << "the cold base freezes";
    EXPECT_LE(frozen, std::min(c.standing, ground + pack) + 1e-9) << "no more than its cold pays for";
    EXPECT_GT(base, c.base) << "the base warms";
    EXPECT_LE(base, 0.0);
    // The ice joins the base as its load does, and the base comes back onto its curve.
    Snow(w.temperature)[S] = base;
    wl[S] = Snow(w.liquid)[S] * (ws[S] + wl[S]);
    ws[S] = 20 + c.baseWater - wl[S];
    SnowLayers st{S, ws.data(), wl.data(), Snow(w.dz), Snow(w.theta), Snow(w.temperature)};
    AddIceToLowestLayer(p, st, frozen, iceHeat);
    SettleSnowLayersOnCurve(p, st);
    EXPECT_LE(wl[S], liquidBefore + 1e-4 * frozen + 1e-12) << "the pack took the water as ice alone";
  }
}

// Three days of a pack over frozen soil under a daily cycle of the air (-5 .. +9 degC): snow
// falls in the cold hours, the snow model melts the top in the warm ones, and the column takes
// two inner steps an hour of two heat steps each, explicit and implicit. The book closes hour by
// hour and over the days, and the pack melts.
TEST_F(ColumnEnergyBook, DaysOfAColumnKeepTheBook) {
  for (const int method : {1, 11}) {
    SCOPED_TRACE(method == 1 ? "explicit heat steps" : "implicit heat steps");
    settings.method = method;
    Set(1, 6, 0.2);
    Set(2, 18, 0.6);
    Set(3, 20, 1.0);
    for (int l = 1; l <= L; ++l) w.temperature[l] = -1;
    ComputeHeatMaterials(settings, soils[1], w, w.top);
    const double start = Held();
    const double snow0 = ws[1] + wl[1] + ws[2] + wl[2] + ws[3] + wl[3];
    Terms days;
    double fell = 0, outflow = 0;
    for (int hour = 0; hour < 72 && w.top < 0; ++hour) {
      const double air = 2 + 7 * std::sin(2 * 3.14159265358979 * (hour - 9) / 24.0);
      double amount = 0;
      if (air < -2 && hour % 3 == 0) amount = 1.5;
      if (air > 4 && w.top < 0) amount = -std::min(0.4, 0.5 * ws[static_cast<std::size_t>(upper)]);
      Terms t;
      const double before = Held();
      SnowModel(amount, air, t);
      Load(t);
      for (int inner = 0; inner < 2; ++inner) {
        HeatSteps(2, 900, air, t);
        outflow += Percolate(t);
      }
      fell += std::max(amount, 0.0);
      ExpectBookCloses(before, t, "hour " + std::to_string(hour));
      ExpectOnCurveOrHeld("hour " + std::to_string(hour));
      const double size = t.size;
      t.size = 0;
      days.Add(t);
      t.size = size;
      // The days' rounding is that of their hours: each rounds within the heat the column holds.
      days.size += t.size + std::fabs(before) + std::fabs(Held());
    }
    ExpectBookCloses(start, days, "the days");
    EXPECT_GT(outflow, 1.0) << "the pack melts";
    EXPECT_GT(fell, 0.0);
    EXPECT_LT(ws[1] + wl[1] + ws[2] + wl[2] + ws[3] + wl[3], snow0 + fell);
    EmptyPack();
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo
