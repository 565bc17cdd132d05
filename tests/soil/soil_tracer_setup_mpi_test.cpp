// Set-up of the soil model's tracers on the small basin at any process count: decay factor,
// start values of the storage stack above and below the groundwater layer, the grids that
// follow it, the point table of the control cell, the start concentration of the runoff, and
// the failures.

#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "soil/soil_model_fixture.h"
#include "support/test_files.h"
#include "tables/soil_table_entry.h"

namespace kalmo::test {
namespace {
namespace KALMO_TEST_FILE {

const char* const kTable = "1 2 3\n1 2 3\n2 3 4\n1 1 1\n0.5 0.5 0.5\n0.01 0.01 0.01\n0.1 0.1 0.1\n";

struct TracerSetup {
  explicit TracerSetup(const std::string& name, bool inputGrid = true) : f(name) {
    f.AddBasinGrids(1, false);
    f.AddGrid("flow_times", [](int, int) { return 1800.0; });
    f.AddGrid("precipitation", [](int, int) { return 0.0; });
    if (inputGrid) f.AddGrid("concflux_tracer_1_input", [](int, int) { return 0.0; });
    SoilRun run;
    run.subbasinTable = kTable;
    run.iniGwLevel = 0.6;
    EXPECT_EQ(f.Make(run), 0);
    f.model->SelectWaterInputGrid(false);
    table.resize(2);
  }

  // Groundwater in layer 1 in column 1, in layer 4 elsewhere.
  static int GroundwaterLayer(int, int c) { return c == 1 ? 1 : 4; }

  int Init() {
    for (int r = f.firstRow; r <= f.lastRow; ++r) {
      for (int c = 1; c <= SoilModelFixture::kCols; ++c) {
        if (f.model->IsOwnCell(r, c)) f.model->groundwaterLevel[r][c] = GroundwaterLayer(r, c);
      }
    }
    int code = 0;
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(f.dir.Path());
    f.model->InitTracers(code, 1, &table, f.registry.Entries(), f.registry.Capacity());
    std::filesystem::current_path(previous);
    return code;
  }

  TracerRecord& Tracer() { return table[1]; }

  void Step(int hour) {
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(f.dir.Path());
    f.model->BeginTimeStep(hour, 1, 5, 2000);
    f.model->RunTimeStep(hour, 1, 5, 2000);
    f.model->EndTimeStep();
    std::filesystem::current_path(previous);
  }

  SoilModelFixture f;
  TracerTable table;
};

TEST(SoilTracerSetup, StartValuesAboveAndBelowTheGroundwaterLayer) {
  struct Case {
    int evaporating;
    double maxConc, expectedRunoff;
  };
  for (const Case tc : {Case{0, 0, 5}, Case{0, 4, 4}, Case{1, 0, 5}}) {
    TracerSetup s("tracer_start_" + std::to_string(tc.evaporating) + "_" + std::to_string(tc.maxConc));
    TracerRecord& t = s.Tracer();
    t.name = "tri";
    t.evaporating = tc.evaporating;
    t.radioactive = 1;
    t.half_time = 1.0;
    t.max_conc = tc.maxConc;
    t.soilini = 2;
    t.gwini = 5;
    t.path = s.f.dir.Path().string() + "/";
    t.statext = "sta";
    t.gridext = "mit";
    ASSERT_EQ(s.Init(), 0);
    unsatzonmodellklasse& m = *s.f.model;
    // One-hour steps: what is left after an hour of a one-day half-life.
    EXPECT_NEAR(t.decayFactor, std::pow(0.5, 1.0 / 24.0), 1e-9);
    const SoilTracer& tracer = m.Tracers()[1];
    EXPECT_DOUBLE_EQ(tracer.decayFactor, t.decayFactor);

    const int stackIndex = m.FindGrid("concstor_tracer_1_unsatzon_model");
    ASSERT_GT(stackIndex, 0);
    EXPECT_EQ(m.FindGrid("_CONC_QD_1_"), stackIndex + 1);
    EXPECT_EQ(m.FindGrid("_CONC_QI_1_"), stackIndex + 2);

    const int L = m.LayerCount();
    const SoilTableEntry& soil = s.f.soilTable[1];
    for (int r = s.f.firstRow; r <= s.f.lastRow; ++r) {
      for (int c = 1; c <= SoilModelFixture::kCols; ++c) {
        const double* x = tracer.storage[r][c];
        if (!m.IsOwnCell(r, c)) {
          EXPECT_EQ(x[1], SoilModelFixture::kNodata);
          continue;
        }
        const int g = TracerSetup::GroundwaterLayer(r, c);
        for (int k = 1; k <= L; ++k) {
          const double c0 = k >= g ? 5.0 : 2.0;
          const double water = 1000.0 * m.theta[r][c][k] * soil.thickness[static_cast<std::size_t>(k)];
          EXPECT_NEAR(x[k], tc.evaporating ? c0 : c0 * water, 1e-12) << r << " " << c << " " << k;
        }
        EXPECT_NEAR(tracer.tableConcentration[r][c], tc.expectedRunoff, 1e-12);
        EXPECT_EQ(tracer.directRunoff[r][c], 0.0);
      }
    }
    // Every cell's groundwater-table concentration is the same: so is each sub-basin's mean.
    RunoffArray& qg = *m.GetTotalRunoff();
    ASSERT_EQ(qg.size(), 2u);
    for (int i = 1; i <= m.SubbasinCount(); ++i)
      EXPECT_NEAR(qg[1][static_cast<std::size_t>(i)], tc.expectedRunoff, 1e-12);

    // The control cell (row 2, column 3) has its point table with one column per layer.
    if (m.IsOwnCell(2, 3)) {
      std::ifstream in(t.path + "tripoint.sta");
      std::string header;
      std::getline(in, header);
      EXPECT_EQ(header.rfind("YY\tMM\tDD\tHH\ttracer concentration for tracer 1 (tri) [2][3][1]\t", 0), 0u) << header;
    }
    EXPECT_EQ(m.FreeTracers(), 1);
    EXPECT_EQ(m.FindGrid("concstor_tracer_1_unsatzon_model"), 0);
    EXPECT_EQ(m.FindGrid("_CONC_QI_1_"), 0);
  }
}

TEST(SoilTracerSetup, StableTracerKeepsItsFactorAndMissingInputIsFatal) {
  {
    TracerSetup s("tracer_stable");
    TracerRecord& t = s.Tracer();
    t.name = "cl_";
    t.half_time = -9999;
    t.decayFactor = 0.25;
    t.path = s.f.dir.Path().string() + "/";
    ASSERT_EQ(s.Init(), 0);
    EXPECT_EQ(t.decayFactor, 0.25);
    EXPECT_EQ(s.f.model->Tracers()[1].decayFactor, 1.0);
  }
  TracerSetup s("tracer_no_input", false);
  s.Tracer().name = "cl_";
  s.Tracer().path = s.f.dir.Path().string() + "/";
  EXPECT_EQ(s.Init(), 33);
}

TEST(SoilTracerSetup, ConcentrationOfRainEqualToTheSoilsStaysThroughTheSteps) {
  // A concentration tracer of 2 in soil, groundwater and rain: moving and mixing water of equal
  // concentration keeps it, in every layer and in the direct runoff.
  TracerSetup s("tracer_equal");
  TracerRecord& t = s.Tracer();
  t.name = "o18";
  t.evaporating = 1;
  t.soilini = t.gwini = 2;
  t.half_time = -9999;
  t.path = s.f.dir.Path().string() + "/";
  ASSERT_EQ(s.Init(), 0);
  GridMatrix input = s.f.table[s.f.model->FindGrid("concflux_tracer_1_input")].grid;
  GridMatrix rain = s.f.table[s.f.model->FindGrid("precipitation")].grid;
  for (int r = 1; r <= SoilModelFixture::kRows; ++r) {
    for (int c = 1; c <= SoilModelFixture::kCols; ++c) {
      if (SoilModelFixture::Zone(r, c) == SoilModelFixture::kNodata) continue;
      input[r][c] = 2;
      rain[r][c] = 4.0 * c;
    }
  }
  for (int hour = 1; hour <= 6; ++hour) s.Step(hour);
  unsatzonmodellklasse& m = *s.f.model;
  const SoilTracer& tracer = m.Tracers()[1];
  int checked = 0;
  for (int r = s.f.firstRow; r <= s.f.lastRow; ++r) {
    for (int c = 1; c <= SoilModelFixture::kCols; ++c) {
      if (!m.IsOwnCell(r, c)) continue;
      for (int k = 0; k <= m.LayerCount(); ++k) EXPECT_NEAR(tracer.storage[r][c][k], 2.0, 1e-9) << r << c << k;
      EXPECT_TRUE(tracer.directRunoff[r][c] == 0.0 || std::fabs(tracer.directRunoff[r][c] - 2.0) < 1e-9);
      ++checked;
    }
  }
  EXPECT_GT(checked, 0);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::test
