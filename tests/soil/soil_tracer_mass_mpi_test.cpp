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

#include "soil/soil_model_fixture.h"
#include "support/test_files.h"
#include "tables/soil_table_entry.h"

namespace kalmo::test {
namespace {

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

}  // namespace
}  // namespace kalmo::test
