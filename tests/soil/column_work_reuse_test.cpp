// A cell's result must not depend on the cell its thread solved before it: the row loop reuses
// one work area per thread, and which rows a thread gets follows the machine's load and the
// process's band. Each case solves a cell alone, then the same cell after another one in the
// same row of a one-thread pass, and requires every output to the bit.

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "soil/column_fixture.h"
#include "soil/column_heat.h"
#include "soil/column_kernels.h"
#include "soil/column_solver.h"
#include "soil/column_work.h"
#include "soil/heat_kernels.h"
#include "soil/unsatzon_model.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

constexpr int kLayers = 10;
constexpr int kSnow = 3;

// What a case switches on for both cells of its row.
struct PassKind {
  bool heat = false;
  bool snowLayers = false;
  bool groundwaterFlow = false;  // river exchange through the column (surface water interaction 2)
};

// One cell: its soil state, temperatures and snow stacks as the model holds them.
struct CellSpec {
  int soil = 1;               // index into the fixture's soil table (1 loam, 2 sand over loam)
  double upperTheta = 0.25;   // layers 1 .. `upperLayers`
  int upperLayers = kLayers;  // the layers below hold `lowerTheta`
  double lowerTheta = 0.25;
  double waterInput = 0;  // mm in the step
  double groundwaterDistance = -1.0;
  // A river whose bed lies `riverDepth` m below the surface (0: none).
  double riverDepth = 0;
  // Heat: the soil's start temperature, the air's and the lower boundary's.
  double soilTemperature = 4, airTemperature = 4, lowerTemperature = 4;
  // Snow layers holding snow, counted from the soil upward, their water content and temperature.
  int snowLayers = 0;
  double snowTheta = 0.2, snowTemperature = -1;
};

// Cells of one row (row 1, columns 1 .. n) with the grids the heat functions read.
class Row {
 public:
  Row(const std::vector<SoilTableEntry>& soils, const SoilTableEntry& snowType, const PassKind& kind,
      const std::vector<CellSpec>& specs)
      : settings(test::MakeSettings(kLayers)) {
    const int n = static_cast<int>(specs.size());
    const auto columns = static_cast<std::size_t>(n) + 1;
    discharge.assign(columns, 5);
    level.assign(columns, 10);
    taken.assign(columns, 0);
    for (std::size_t k = 0; k < columns; ++k) {
      records.push_back({&discharge[k], &level[k], &taken[k]});
      zoneIndexOfCode.push_back(static_cast<int>(k));
    }
    air.assign(columns, 0);
    lower.assign(columns, 0);
    thaw.assign(columns, 0);
    temperature.assign(columns, std::vector<double>(kLayers + 1, 0));
    se.assign(columns, std::vector<double>(kLayers + 1, 1));
    snowTemperature.assign(columns, std::vector<double>(kSnow + 1, kNoHeatValue));
    snow.resize(columns);
    for (int c = 1; c <= n; ++c) {
      const CellSpec& spec = specs[static_cast<std::size_t>(c - 1)];
      const auto k = static_cast<std::size_t>(c);
      auto column = std::make_unique<test::TestColumn>(soils[static_cast<std::size_t>(spec.soil)], kLayers, 0);
      for (int l = 1; l <= kLayers; ++l) column->theta[l] = l <= spec.upperLayers ? spec.upperTheta : spec.lowerTheta;
      column->ResetHeads();
      ColumnCell& cell = column->cell;
      cell.row = 1;
      cell.column = c;
      cell.waterInput = spec.waterInput;
      cell.potentialEvaporation = 0.1;
      cell.vegetation[1].potTranspiration = 0.1;
      cell.vegetation[1].rootDepth = 0.3;
      cell.vegetation[1].cover = 0.8;
      column->landuse.hReduDry = 3.45;
      column->landuse.tReduWet = 0.95;
      cell.drainageDensity = 0.01;
      cell.tanBeta = 0.2;
      cell.qbReduction = 0.01;
      cell.kelsqlatInverse = 1;
      cell.groundwaterDistance = spec.groundwaterDistance;
      if (spec.riverDepth > 0) {
        cell.riverDepth = spec.riverDepth;
        cell.riverWidth = 3;
        cell.kolmation = 1e-3;
        cell.riverLink = c;  // a river of its own: no cell takes another's water
      }
      air[k] = spec.airTemperature;
      lower[k] = spec.lowerTemperature;
      std::fill(temperature[k].begin(), temperature[k].end(), spec.soilTemperature);
      temperature[k][0] = spec.lowerTemperature;
      Snow& s = snow[k];
      s.theta.assign(kSnow + 1, kColumnNodata);
      s.heads.assign(kSnow + 1, 0);
      s.geodetic.assign(kSnow + 1, 0);
      s.q.assign(kSnow + 1, 0);
      s.thickness.assign(kSnow + 1, kColumnNodata);
      s.solid.assign(kSnow + 1, 0);
      for (int j = kSnow; j > kSnow - spec.snowLayers; --j) {
        const auto i = static_cast<std::size_t>(j);
        s.solid[i] = 20;
        s.thickness[i] = 0.1;
        s.theta[i] = spec.snowTheta;
        snowTemperature[k][i] = spec.snowTemperature;
      }
      if (kind.snowLayers) {
        cell.snowHeads = s.heads.data();
        cell.snowGeodetic = s.geodetic.data();
        cell.snowQDown = s.q.data();
        cell.snowLayers = {kSnow, s.solid.data(), nullptr, s.thickness.data(), s.theta.data()};
        if (kind.heat) cell.snowLayers.temperature = snowTemperature[k].data();
      }
      cells.push_back(std::move(column));
    }
    for (std::size_t k = 0; k < columns; ++k) {
      temperatureCells.push_back(temperature[k].data());
      seCells.push_back(se[k].data());
    }
    airRows = {nullptr, air.data()};
    lowerRows = {nullptr, lower.data()};
    thawRows = {nullptr, thaw.data()};
    temperatureRows = {nullptr, temperatureCells.data()};
    seRows = {nullptr, seCells.data()};

    settings.method = 3;
    settings.minStep = 300;
    if (kind.snowLayers) {
      settings.layeredSnow = true;
      settings.snowLayerCount = kSnow;
      settings.snowType = &snowType;
      settings.snowSeEffectiveness = 0.5;
      settings.snowDrainageDensity = 1;
    }
    if (kind.groundwaterFlow) {
      settings.groundwaterFlowModel = true;
      settings.surfaceWaterInteraction = 2;
      settings.riverRecords = records.data();
      settings.zoneIndexOfCode = zoneIndexOfCode.data();
      settings.maxSubbasinCode = n;
    }
    if (kind.heat) {
      heat.settings.method = 1;
      heat.seEffectiveness = 1;
      heat.airTemperature = airRows.data();
      heat.lowerTemperature = lowerRows.data();
      heat.thawDepth = thawRows.data();
      heat.soilTemperature = temperatureRows.data();
      heat.soilSE = seRows.data();
      heat.soilTable = soils.data();
      for (const SoilTableEntry& soil : soils) {
        std::vector<double> x(kLayers + 1, 0.0);
        if (!soil.LiquidFractionTable.empty()) {
          for (int l = 0; l <= kLayers; ++l) {
            x[static_cast<std::size_t>(l)] =
                FreezingTemperatureOf(soil.LiquidFractionTable[static_cast<std::size_t>(SoilLayer(soil, std::max(l, 1)))],
                                      0.5);
          }
        }
        heat.freezingTemperature.push_back(x);
      }
      if (kind.snowLayers) {
        heat.snowLayerCount = kSnow;
        heat.snowType = &snowType;
      }
      settings.processes.heat = &heat;
    }
  }

  // The row in a pass of one thread.
  void Solve(DiagnosticsLog& log, const std::string& moduleLog) {
    std::vector<ColumnCell> views;
    for (const auto& c : cells) views.push_back(c->cell);
    const int rowBegin[2] = {0, static_cast<int>(views.size())};
    const int threads = omp_get_max_threads();
    omp_set_num_threads(1);
    SolveColumnRows(settings, views.data(), rowBegin, 1, log, {2020, 5, 3, 12}, moduleLog);
    omp_set_num_threads(threads);
    for (std::size_t i = 0; i < cells.size(); ++i) cells[i]->cell = views[i];
  }

  // Everything the pass wrote of the last cell, with a name for each value.
  struct Results {
    std::vector<std::string> names;
    std::vector<double> values;
    void Add(const std::string& name, double value) {
      names.push_back(name);
      values.push_back(value);
    }
    void Add(const std::string& name, const std::vector<double>& v) {
      for (std::size_t i = 0; i < v.size(); ++i) Add(name + "[" + std::to_string(i) + "]", v[i]);
    }
  };
  Results Last() const {
    Results r;
    const test::TestColumn& c = *cells.back();
    const ColumnCell& cell = c.cell;
    const ColumnOutputs& o = cell.out;
    const auto k = cells.size();
    r.Add("theta", c.theta);
    r.Add("hydraulic heads", c.heads);
    r.Add("geodetic heads", c.geodetic);
    r.Add("q", c.q);
    for (const auto& [name, value] :
         {std::pair{"drainage", o.drainageFlow}, {"river infiltration", o.riverInfiltration},
          {"river exfiltration", o.riverExfiltration}, {"direct flow", o.directflow}, {"interflow", o.interflow},
          {"macropore infiltration", o.macroporeInfiltration}, {"infiltration excess", o.infiltrationExcess},
          {"total infiltration", o.totalInfiltration}, {"groundwater recharge", o.groundwaterRecharge},
          {"percolation", o.percolation}, {"capillary rise", o.capillarRise}, {"real evaporation", o.realEvaporation},
          {"real transpiration", o.realTranspiration[1]}, {"substeps", o.numberOfSubsteps}, {"SB_1", o.sb1},
          {"mean theta in root zone", o.meanThetaInRootZone}, {"SB_2", o.sb2}, {"root depth", o.rootDepthMm},
          {"storage coefficient", o.gwStorageCoefficient}, {"ETR2ETP", o.etr2etp},
          {"ponding storage", cell.pondingStorage}, {"groundwater level", cell.groundwaterLevel},
          {"theta in groundwater level", cell.thetaInGwLevel}, {"groundwater distance", cell.groundwaterDistance},
          {"baseflow", cell.baseflow}, {"surface infiltration", cell.surfaceInfiltration},
          {"snow percolation excess", cell.snowPercolationExcess}, {"snow runoff", cell.snowRunoffSum},
          {"snow percolation input", cell.snowPercolationInputSum}, {"river water taken", taken[k]},
          {"thaw depth", thaw[k]}}) {
      r.Add(name, value);
    }
    r.Add("temperature", temperature[k]);
    r.Add("liquid fraction", se[k]);
    r.Add("snow temperature", snowTemperature[k]);
    const Snow& s = snow[k];
    r.Add("snow theta", s.theta);
    r.Add("snow heads", s.heads);
    r.Add("snow geodetic heads", s.geodetic);
    r.Add("snow q", s.q);
    r.Add("snow thickness", s.thickness);
    return r;
  }

 private:
  struct Snow {
    std::vector<double> theta, heads, geodetic, q, thickness, solid;
  };
  std::vector<std::unique_ptr<test::TestColumn>> cells;
  std::vector<Snow> snow;
  std::vector<double> air, lower, thaw;
  std::vector<std::vector<double>> temperature, se, snowTemperature;
  std::vector<double*> temperatureCells, seCells, airRows, lowerRows, thawRows;
  std::vector<double**> temperatureRows, seRows;
  std::vector<double> discharge, level, taken;
  std::vector<RiverRecordView> records;
  std::vector<int> zoneIndexOfCode;
  ColumnHeatContext heat;

 public:
  ColumnSettings settings;
  ColumnCell& Cell(std::size_t i) { return cells[i]->cell; }
};

class ColumnWorkReuseTest : public testing::Test {
 protected:
  ColumnWorkReuseTest() : soils(3) {
    soils[1] = factory.Make(test::kLoam, kLayers, 0.1);
    soils[2] = factory.Make(test::kSand, 3, 0.1, "", &test::kLoam, kLayers - 3);
    CompleteThermalSoilParameters(soils, SoilHeatParameters{});
    std::vector<SoilTableEntry> snows(2);
    snows[1] = factory.Make(test::SoilKind{"snow", 0.9, 0.0, 5, 2, 1e-3}, kSnow, 0.1, " DryDensity = 200;\n");
    CompleteThermalSoilParameters(snows, SoilHeatParameters{});
    snowType = snows[1];
  }

  Row::Results Solve(const PassKind& kind, const std::vector<CellSpec>& specs) {
    Row row(soils, snowType, kind, specs);
    row.Solve(*factory.log, factory.dir.File("modell_0.log"));
    return row.Last();
  }

  test::SoilFactory factory;
  std::vector<SoilTableEntry> soils;
  SoilTableEntry snowType;
};

TEST_F(ColumnWorkReuseTest, ACellGivesTheSameResultsWhicheverCellItsThreadSolvedBefore) {
  // Wet through all its layers: every layer's start suction and head looked up.
  CellSpec wet;
  wet.soil = 1;
  wet.upperTheta = wet.lowerTheta = 0.42;
  wet.waterInput = 5;
  // Dry, with its water table at the bottom: again every layer looked up, with high suctions.
  CellSpec dry;
  dry.soil = 2;
  dry.upperTheta = dry.lowerTheta = 0.15;
  dry.groundwaterDistance = -1.0;
  // Moist above a saturated zone that drains to a river whose bed lies deeper than the layers
  // the first iteration treats: the outflow to the river, computed in that iteration, extends
  // the layers treated from the second iteration on to ones whose start suctions the first did
  // not look up.
  CellSpec riverBank;
  riverBank.soil = 1;
  riverBank.upperTheta = 0.25;
  riverBank.upperLayers = 2;
  riverBank.lowerTheta = 0.43;
  riverBank.groundwaterDistance = -0.25;
  riverBank.riverDepth = 0.9;
  // Heat: a frozen cell under cold air, and a thawing one under warm air.
  CellSpec frozen = dry;
  frozen.soilTemperature = frozen.lowerTemperature = -4;
  frozen.airTemperature = -10;
  CellSpec thawing = wet;
  thawing.soilTemperature = -1;
  thawing.airTemperature = 12;
  thawing.lowerTemperature = 2;
  CellSpec frozenBank = riverBank;
  frozenBank.soilTemperature = -0.5;
  frozenBank.airTemperature = 6;
  // Snow layers: a pack of three cold layers, and a thin wet pack melting on warm soil.
  CellSpec deepPack = frozen;
  deepPack.snowLayers = 3;
  deepPack.snowTemperature = -6;
  CellSpec meltingPack = thawing;
  meltingPack.snowLayers = 1;
  meltingPack.snowTheta = 0.4;
  meltingPack.snowTemperature = -0.1;
  meltingPack.soilTemperature = 1;
  // The soil and snow types of the melting pack, whose look-ups the work then keeps.
  CellSpec wetPackSameSoil = meltingPack;
  wetPackSameSoil.snowLayers = 3;
  wetPackSameSoil.snowTheta = 0.3;
  wetPackSameSoil.snowTemperature = -2;
  wetPackSameSoil.upperTheta = 0.3;
  CellSpec packOnBank = riverBank;
  packOnBank.snowLayers = 2;
  packOnBank.soilTemperature = 0.5;
  packOnBank.airTemperature = 3;

  struct Case {
    const char* name;
    PassKind kind;
    CellSpec before, cell;
  };
  const Case cases[] = {
      {"river bank after a dry cell", {false, false, true}, dry, riverBank},
      {"dry cell after a river bank", {false, false, true}, riverBank, dry},
      {"river bank after a wet cell", {false, false, true}, wet, riverBank},
      {"wet cell after a dry cell", {}, dry, wet},
      {"heat: frozen river bank after a frozen cell", {true, false, true}, frozen, frozenBank},
      {"heat: thawing cell after a frozen cell", {true, false, false}, frozen, thawing},
      {"heat: frozen cell after a thawing cell", {true, false, false}, thawing, frozen},
      {"snow: melting pack after a deep cold pack", {true, true, false}, deepPack, meltingPack},
      {"snow: deep cold pack after a melting pack", {true, true, false}, meltingPack, deepPack},
      {"snow: melting pack after a deeper pack of the same types", {true, true, true}, wetPackSameSoil, meltingPack},
      {"snow: pack on a river bank after a deep cold pack", {true, true, true}, deepPack, packOnBank},
      {"snow without heat: pack on a river bank after a deep pack", {false, true, true}, deepPack, packOnBank},
  };
  for (const Case& c : cases) {
    const Row::Results alone = Solve(c.kind, {c.cell});
    const Row::Results after = Solve(c.kind, {c.before, c.cell});
    ASSERT_EQ(alone.values.size(), after.values.size()) << c.name;
    int differing = 0;
    std::size_t first = 0;
    for (std::size_t i = alone.values.size(); i-- > 0;) {
      if (std::memcmp(&alone.values[i], &after.values[i], sizeof(double)) != 0) {
        ++differing;
        first = i;
      }
    }
    EXPECT_EQ(differing, 0) << c.name << ": first " << alone.names[first] << ", alone " << alone.values[first]
                            << ", after the other cell " << after.values[first];
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo
