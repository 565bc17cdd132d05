// Tracers carried by the soil columns through whole steps of the soil model: a tracer whose
// concentration is the same in the soil, the groundwater and the rain keeps that
// concentration in every layer, whether held as an amount or as a concentration. Every water
// flux then carries exactly its share of tracer, so the column's tracer amount changes only
// by what enters and leaves with the water (the infiltrating rain takes all of its tracer
// into the soil, the base flow takes the tracer of the water it took, no more).

#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "soil/soil_model_fixture.h"
#include "support/test_files.h"
#include "tables/soil_table_entry.h"

namespace kalmo::test {
namespace {
namespace KALMO_TEST_FILE {

struct TracerColumns {
  explicit TracerColumns(const std::string& name) : f(name) {
    f.AddBasinGrids(1, false);
    f.AddGrid("flow_times", [](int, int) { return 1800.0; });
    const int rainIndex = f.AddGrid("precipitation", [](int, int) { return 0.0; });
    const int inputIndex = f.AddGrid("concflux_tracer_1_input", [](int, int) { return 0.0; });
    SoilRun run;
    run.subbasinTable = "1 2 3\n1 2 3\n2 3 4\n1 1 1\n0.5 0.5 0.5\n0.01 0.01 0.01\n0.1 0.1 0.1\n";
    run.iniGwLevel = 0.6;
    EXPECT_EQ(f.Make(run), 0);
    rain = f.table[rainIndex].grid;
    input = f.table[inputIndex].grid;
    f.model->SelectWaterInputGrid(false);
    table.resize(2);
  }

  int Init() {
    int code = 0;
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(f.dir.Path());
    f.model->InitTracers(code, 1, &table, f.registry.Entries(), f.registry.Capacity());
    std::filesystem::current_path(previous);
    return code;
  }

  void Step(int hour) {
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(f.dir.Path());
    f.model->BeginTimeStep(hour, 1, 5, 2000);
    f.model->RunTimeStep(hour, 1, 5, 2000);
    f.model->EndTimeStep();
    std::filesystem::current_path(previous);
  }

  // Concentration of layer k of cell (r, c) (the stack holds amounts or concentrations).
  double Concentration(int r, int c, int k) const {
    const unsatzonmodellklasse& m = *f.model;
    const SoilTracer& t = m.Tracers()[1];
    if (t.evaporating) return t.storage[r][c][k];
    const double water = 1000.0 * m.theta[r][c][k] * f.soilTable[1].thickness[static_cast<std::size_t>(k)];
    return water > 0 ? t.storage[r][c][k] / water : 0.0;
  }

  SoilModelFixture f;
  TracerTable table;
  GridMatrix rain = nullptr, input = nullptr;
};

TEST(SoilTracerMass, EqualConcentrationsStayInEveryLayer) {
  for (int evaporating : {0, 1}) {
    SCOPED_TRACE(evaporating);
    TracerColumns s(evaporating ? "tracer_mass_conc" : "tracer_mass_amount");
    TracerRecord& t = s.table[1];
    t.name = "cl_";
    t.evaporating = evaporating;
    t.soilini = t.gwini = 2;
    t.half_time = -9999;
    t.path = s.f.dir.Path().string() + "/";
    ASSERT_EQ(s.Init(), 0);
    for (int r = 1; r <= SoilModelFixture::kRows; ++r) {
      for (int c = 1; c <= SoilModelFixture::kCols; ++c) {
        if (SoilModelFixture::Zone(r, c) == SoilModelFixture::kNodata) continue;
        s.input[r][c] = 2;
        s.rain[r][c] = 4.0 * c;
      }
    }
    unsatzonmodellklasse& m = *s.f.model;
    double worst = 0;
    for (int hour = 1; hour <= 6; ++hour) {
      s.Step(hour);
      for (int r = s.f.firstRow; r <= s.f.lastRow; ++r) {
        for (int c = 1; c <= SoilModelFixture::kCols; ++c) {
          if (!m.IsOwnCell(r, c)) continue;
          for (int k = 1; k <= m.LayerCount(); ++k) worst = std::max(worst, std::fabs(s.Concentration(r, c, k) - 2));
        }
      }
    }
    std::printf("largest concentration difference %.3e\n", worst);
    EXPECT_LT(worst, 1e-9);
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::test

namespace kalmo::test {
namespace {
namespace KALMO_TEST_FILE {

// The same equal concentrations reach the runoff: the tracer's direct runoff, interflow and
// base flow through the flow-time zones and storages, the total runoff and the tracer's
// statistic all carry 2 wherever water runs off, at any process count.
TEST(SoilTracerMass, EqualConcentrationsReachTheRunoffAndTheStatistic) {
  for (int evaporating : {0, 1}) {
    SCOPED_TRACE(evaporating);
    TracerColumns s(evaporating ? "tracer_runoff_conc" : "tracer_runoff_amount");
    TracerRecord& t = s.table[1];
    t.name = "cl_";
    t.evaporating = evaporating;
    t.soilini = t.gwini = 2;
    t.half_time = -9999;
    t.statcode = 2001;
    t.statext = "stat";
    t.path = s.f.dir.Path().string() + "/";
    ASSERT_EQ(s.Init(), 0);
    for (int r = 1; r <= SoilModelFixture::kRows; ++r) {
      for (int c = 1; c <= SoilModelFixture::kCols; ++c) {
        if (SoilModelFixture::Zone(r, c) == SoilModelFixture::kNodata) continue;
        s.input[r][c] = 2;
        s.rain[r][c] = 20.0 * c;
      }
    }
    unsatzonmodellklasse& m = *s.f.model;
    for (int hour = 1; hour <= 6; ++hour) s.Step(hour);
    if (s.f.rank == 0) {
      const RunoffArray& qd = *m.GetDirectRunoff();
      const RunoffArray& qb = *m.GetBaseflow();
      const RunoffArray& qg = *m.GetTotalRunoff();
      int running = 0;
      for (std::size_t i = 1; i < qg[0].size(); ++i) {
        if (qd[0][i] > 0) {
          EXPECT_NEAR(qd[1][i], 2.0, 1e-9) << i;
        }
        if (m.QDd[0][i] > 0) {
          EXPECT_NEAR(m.QDd[1][i], 2.0, 1e-9) << i;
        }
        if (m.QIi[0][i] > 0) {
          EXPECT_NEAR(m.QIi[1][i], 2.0, 1e-9) << i;
        }
        if (qb[0][i] > 0) {
          EXPECT_NEAR(qb[1][i], 2.0, 1e-9) << i;
        }
        if (qg[0][i] > 0) {
          EXPECT_NEAR(qg[1][i], 2.0, 1e-9) << i;
          ++running;
        }
      }
      EXPECT_GT(running, 0);
    }
    m.FlushBuffers();
    MPI_Barrier(MPI_COMM_WORLD);
    if (s.f.rank == 0) {
      const std::string name = m.Tracers()[1].statisticsFileName;
      std::istringstream text(ReadFile(s.f.dir.File(std::filesystem::path(name).filename().string())));
      // Three header lines, then one row per step: the date and every sub-basin and the mean at 2.
      std::string line;
      int rows = 0;
      for (int n = 0; std::getline(text, line); ++n) {
        if (n < 3) continue;
        std::istringstream row(line);
        int date[4];
        row >> date[0] >> date[1] >> date[2] >> date[3];
        EXPECT_EQ(date[3], rows + 1);
        double v = 0;
        int values = 0;
        while (row >> v) {
          EXPECT_DOUBLE_EQ(v, 2.0) << line;
          ++values;
        }
        EXPECT_EQ(values, 4) << line;
        ++rows;
      }
      EXPECT_EQ(rows, 6);
    }
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::test

namespace kalmo::test {
namespace {
namespace KALMO_TEST_FILE {

// With groundwater flow the aquifer below gives the columns water from below and its first
// layer reaches 1 m below the 1 m profile. When the aquifer's concentration equals the soil's
// and the rain's, every layer keeps it and so does the aquifer's first layer: the water from
// below carries the aquifer's tracer and the saturated zone mixes with the aquifer's.
TEST(SoilTracerMass, EqualConcentrationsStayWithWaterFromTheAquifer) {
  for (int evaporating : {0, 1}) {
    SCOPED_TRACE(evaporating);
    TracerColumns s(evaporating ? "tracer_aquifer_conc" : "tracer_aquifer_amount");
    const int aquiferIndex = s.f.AddGrid("concstor_tracer_1_layer_1_groundwater_flow", [](int, int) { return 2.0; });
    s.f.AddGrid("aquifer_thickness_1", [](int, int) { return 2.0; });
    s.f.AddGrid("gw_storage_coeff_1", [](int, int) { return 0.1; });
    unsatzonmodellklasse& m = *s.f.model;
    m.SetGroundwaterActive(true);
    m.CreateRiverRecords();
    TracerRecord& t = s.table[1];
    t.name = "cl_";
    t.evaporating = evaporating;
    t.soilini = t.gwini = 2;
    t.half_time = -9999;
    t.path = s.f.dir.Path().string() + "/";
    ASSERT_EQ(s.Init(), 0) << s.f.console.str();
    GridMatrix aquifer = s.f.table[aquiferIndex].grid;
    for (int r = 1; r <= SoilModelFixture::kRows; ++r) {
      for (int c = 1; c <= SoilModelFixture::kCols; ++c) {
        if (SoilModelFixture::Zone(r, c) == SoilModelFixture::kNodata) continue;
        s.input[r][c] = 2;
        s.rain[r][c] = 2.0 * c;
      }
    }
    double worst = 0, aquiferWorst = 0;
    for (int hour = 1; hour <= 6; ++hour) {
      // What the groundwater model hands the soil: water rising into every column.
      for (int r = s.f.firstRow; r <= s.f.lastRow; ++r)
        for (int c = 1; c <= SoilModelFixture::kCols; ++c)
          if (m.IsOwnCell(r, c)) m.baseflow[r][c] = -2e-7;
      s.Step(hour);
      for (int r = s.f.firstRow; r <= s.f.lastRow; ++r) {
        for (int c = 1; c <= SoilModelFixture::kCols; ++c) {
          if (!m.IsOwnCell(r, c)) continue;
          for (int k = 1; k <= m.LayerCount(); ++k) worst = std::max(worst, std::fabs(s.Concentration(r, c, k) - 2));
          aquiferWorst = std::max(aquiferWorst, std::fabs(aquifer[r][c] - 2));
        }
      }
    }
    std::printf("largest concentration difference %.3e, aquifer %.3e\n", worst, aquiferWorst);
    EXPECT_LT(worst, 1e-9);
    EXPECT_LT(aquiferWorst, 1e-9);
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::test

namespace kalmo::test {
namespace {
namespace KALMO_TEST_FILE {

// A closed column: no interflow (drainage density 0), no base flow (QB-Red.Faktor 0), no
// evaporation, a conductive soil (k_sat 1e-4 m/s) on a dynamic step that cuts the hour into
// four inner steps, and rain beyond what the nearly saturated column takes. What the rain
// brings of a stable amount tracer stays in the column or leaves with the direct runoff of
// the inner steps, to the last digit.
TEST(SoilTracerMass, ClosedColumnKeepsTheBooksOfAnAmountTracerOverSeveralInnerSteps) {
  SoilModelFixture f("tracer_closed_column");
  f.soilTable[1] = SoilTableEntry(1);
  f.soilTable[1].ParseBlock(*f.log,
                            "1 loam {\n  method = MultipleHorizons;\n  layers = 10;\n  ksat = 1e-4; theta_sat = 0.43; "
                            "theta_res = 0.078;\n  alpha = 3.6; Par_n = 1.56; thickness = 0.1;\n}\n",
                            "MultipleHorizons");
  f.AddBasinGrids(1, false);
  f.AddGrid("flow_times", [](int, int) { return 1800.0; });
  const int rainIndex = f.AddGrid("precipitation", [](int, int) { return 60.0; });
  const int inputIndex = f.AddGrid("concflux_tracer_1_input", [](int, int) { return 3.0; });
  SoilRun run;
  run.method = 3;
  run.subbasinTable = "1 2 3\n1 2 3\n2 3 4\n0 0 0\n0.5 0.5 0.5\n0 0 0\n0.1 0.1 0.1\n";
  run.iniGwLevel = 9;  // layers 3-10 saturated
  ASSERT_EQ(f.Make(run), 0) << f.console.str();
  unsatzonmodellklasse& m = *f.model;
  m.SelectWaterInputGrid(false);
  TracerTable table(2);
  TracerRecord& t = table[1];
  t.name = "cl_";
  t.soilini = t.gwini = 2;
  t.half_time = -9999;
  t.path = f.dir.Path().string() + "/";
  int code = 0;
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(f.dir.Path());
  m.InitTracers(code, 1, &table, f.registry.Entries(), f.registry.Capacity());
  std::filesystem::current_path(previous);
  ASSERT_EQ(code, 0) << f.console.str();
  const SoilTracer& tracer = m.Tracers()[1];
  const GridMatrix rain = f.table[rainIndex].grid, input = f.table[inputIndex].grid;
  const int L = m.LayerCount();
  auto held = [&](int r, int c) {
    double sum = 0;
    for (int k = 0; k <= L; ++k) sum += tracer.storage[r][c][k];
    return sum;
  };
  std::vector<double> books;  // per own cell: held at the start + brought - held now - left
  for (int r = f.firstRow; r <= f.lastRow; ++r) {
    for (int c = 1; c <= SoilModelFixture::kCols; ++c) books.push_back(m.IsOwnCell(r, c) ? held(r, c) : 0.0);
  }
  double direct = 0, scale = 0;
  for (int hour = 1; hour <= 4; ++hour) {
    std::filesystem::current_path(f.dir.Path());
    m.BeginTimeStep(hour, 1, 5, 2000);
    m.RunTimeStep(hour, 1, 5, 2000);
    m.EndTimeStep();
    std::filesystem::current_path(previous);
    std::size_t i = 0;
    for (int r = f.firstRow; r <= f.lastRow; ++r) {
      for (int c = 1; c <= SoilModelFixture::kCols; ++c, ++i) {
        if (!m.IsOwnCell(r, c)) continue;
        books[i] += rain[r][c] * input[r][c] - tracer.directRunoff[r][c];
        direct += tracer.directRunoff[r][c];
        scale = std::max(scale, held(r, c));
      }
    }
  }
  std::size_t i = 0;
  double worst = 0;
  for (int r = f.firstRow; r <= f.lastRow; ++r) {
    for (int c = 1; c <= SoilModelFixture::kCols; ++c, ++i) {
      if (m.IsOwnCell(r, c)) worst = std::max(worst, std::fabs(books[i] - held(r, c)));
    }
  }
  EXPECT_GT(direct, 0.0);  // the rain did run off
  EXPECT_LT(worst, 1e-12 * scale) << "largest tracer amount held " << scale;
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::test
