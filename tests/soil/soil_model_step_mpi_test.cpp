// The soil model's time step on the small basin at any process count: water balance per
// sub-basin through the column pass, the flow-travel-time zones and the linear storages; the
// storage section written and read back, with its tolerance and structure checks.

#include <gtest/gtest.h>
#include <mpi.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "soil/soil_model_fixture.h"
#include "support/test_files.h"
#include "support/thrown_code.h"

namespace kalmo::test {
namespace {
namespace KALMO_TEST_FILE {

// kelsqd 1, 2, 3 h and kelsqi 2, 3, 4 h for the sub-basins 1, 2, 3.
const char* const kTable = "1 2 3\n1 2 3\n2 3 4\n1 1 1\n0.5 0.5 0.5\n0.01 0.01 0.01\n0.1 0.1 0.1\n";

class SoilStep {
 public:
  // With `tracer` one tracer held as an amount, its rain concentration differing by column.
  // With `glacier` the fixture's "ice_firn" grid.
  explicit SoilStep(const std::string& name, int storageMode = 0, bool tracer = false, bool glacier = false) : f(name) {
    this->storageMode = storageMode;
    f.AddBasinGrids(1, glacier);
    if (tracer) {
      f.AddGrid("concflux_tracer_1_input", [](int, int c) { return 3.0 + c; });
      tracers.resize(2);
      TracerRecord& t = tracers[1];
      t.name = "cl_";
      t.soilini = 2;
      t.gwini = 1;
      t.half_time = -9999;
      t.statcode = 2001;
      t.statext = "stat";
      t.gridext = "stk";
      t.path = f.dir.Path().string() + "/";
    }
    // Flow times of 1 step in the first row of each sub-basin, 2 and 3 steps in its second.
    f.AddGrid("flow_times", [](int r, int c) { return 1800.0 + 3600.0 * ((r - 1) % 2) * (c == 4 ? 2 : 1); });
    flowTimes = f.grids.back();
    f.AddGrid("precipitation", [](int, int) { return 0.0; });
    rain = f.grids.back();
    code = Build(storageMode);
  }

  // Constructs the model (again) and runs its set-up.
  int Build(int mode) {
    // The set-up turns the flow times into zone numbers: a new run reads them afresh.
    for (int r = 1; r <= SoilModelFixture::kRows; ++r) {
      for (int c = 1; c <= SoilModelFixture::kCols; ++c) {
        if (SoilModelFixture::Zone(r, c) != SoilModelFixture::kNodata) {
          flowTimes[r][c] = 1800.0 + 3600.0 * ((r - 1) % 2) * (c == 4 ? 2 : 1);
        }
      }
    }
    SoilRun run;
    run.subbasinTable = subbasinTable;
    run.storageMode = mode;
    run.iniGwLevel = iniGwLevel;
    run.writtenStats = writtenStats;
    f.model.reset();
    code = f.Make(run);
    if (code != 0) return code;
    f.model->SelectWaterInputGrid(false);
    f.model->storageFileName = std::filesystem::absolute(f.dir.File("storage.txt_" + std::to_string(f.rank))).string();
    const int count = static_cast<int>(tracers.size()) - (tracers.empty() ? 0 : 1);
    InCaseDir([&] {
      f.model->InitTracers(code, count, count > 0 ? &tracers : nullptr, f.registry.Entries(), f.registry.Capacity());
    });
    return code;
  }

  void Rain(int step) {
    for (int r = 1; r <= SoilModelFixture::kRows; ++r) {
      for (int c = 1; c <= SoilModelFixture::kCols; ++c) {
        if (SoilModelFixture::Zone(r, c) != SoilModelFixture::kNodata) rain[r][c] = step % 7 < 3 ? 12.0 * c : 0.0;
      }
    }
  }

  // The state grids and stacks as a warm start reads them, written in double precision.
  void WriteState() {
    f.registrar.cellsize = 1000;
    unsatzonmodellklasse& m = *f.model;
    const int L = m.LayerCount();
    const int rows = SoilModelFixture::kRows, cols = SoilModelFixture::kCols;
    auto whole = [&](auto value, int levels) {
      std::vector<double> v(static_cast<std::size_t>(rows * cols * (levels + 1)), 0.0);
      for (int r = f.firstRow; r <= f.lastRow; ++r) {
        for (int c = 1; c <= cols; ++c) {
          for (int k = 0; k <= levels; ++k) {
            v[static_cast<std::size_t>(((r - 1) * cols + c - 1) * (levels + 1) + k)] =
                m.IsOwnCell(r, c) ? value(r, c, k) : 0.0;
          }
        }
      }
      MPI_Allreduce(MPI_IN_PLACE, v.data(), static_cast<int>(v.size()), MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
      return v;
    };
    auto stack = [&](const std::string& name, StackMatrix st) {
      const std::vector<double> v = whole([&](int r, int c, int k) { return st[r][c][k]; }, L);
      if (f.rank != 0) return;
      StackMatrix out = f.registrar.Matrix3D(1, rows, 1, cols, L, rows);
      for (int r = 1; r <= rows; ++r) {
        for (int c = 1; c <= cols; ++c) {
          for (int k = 0; k <= L; ++k) {
            out[r][c][k] = SoilModelFixture::Zone(r, c) == SoilModelFixture::kNodata
                               ? SoilModelFixture::kNodata
                               : v[static_cast<std::size_t>(((r - 1) * cols + c - 1) * (L + 1) + k)];
          }
        }
      }
      f.registrar.WriteStack(f.dir.File(name), out, L, false, true, false);
      f.registrar.FreeMatrix3D(out, 1, rows);
    };
    auto grid = [&](const std::string& name, GridMatrix g) {
      const std::vector<double> v = whole([&](int r, int c, int) { return g[r][c]; }, 0);
      if (f.rank != 0) return;
      GridMatrix out = f.registrar.matrix(1, rows, 1, cols, rows);
      for (int r = 1; r <= rows; ++r) {
        for (int c = 1; c <= cols; ++c) {
          out[r][c] = SoilModelFixture::Zone(r, c) == SoilModelFixture::kNodata
                          ? SoilModelFixture::kNodata
                          : v[static_cast<std::size_t>((r - 1) * cols + c - 1)];
        }
      }
      f.registrar.WriteGrid(f.dir.File(name), out, false, true, false);
      f.registrar.FreeMatrix(out, 1, rows, 1, cols, rows);
    };
    // The file names of the control file's grid lines: grid<line>.asc.
    stack("grid3.asc", m.theta);
    stack("grid4.asc", m.hydraulicHeads);
    grid("grid7.asc", m.groundwaterDistance);
    grid("grid8.asc", m.thetaInGwLevel);
    grid("grid10.asc", m.groundwaterLevel);
    grid("grid16.asc", m.baseflow);
    for (std::size_t t = 1; t < m.Tracers().size(); ++t) {
      stack(std::filesystem::path(m.Tracers()[t].storageFileName).filename().string(), m.Tracers()[t].storage);
    }
    MPI_Barrier(MPI_COMM_WORLD);
  }

  template <typename F>
  void InCaseDir(F call) {
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(f.dir.Path());
    try {
      call();
    } catch (...) {
      std::filesystem::current_path(previous);
      throw;
    }
    std::filesystem::current_path(previous);
  }

  void Step(int hour) {
    InCaseDir([&] {
      f.model->BeginTimeStep(hour, 1, 5, 2000);
      f.model->RunTimeStep(hour, 1, 5, 2000);
      f.model->EndTimeStep();
    });
  }

  // Soil water (mm times cell weight) per sub-basin 1..3 over all processes.
  std::vector<double> SoilWater() {
    std::vector<double> w(4, 0.0);
    unsatzonmodellklasse& m = *f.model;
    for (int r = f.firstRow; r <= f.lastRow; ++r) {
      for (int c = 1; c <= SoilModelFixture::kCols; ++c) {
        if (!m.IsOwnCell(r, c)) continue;
        double mm = 0;
        for (int k = 1; k <= m.LayerCount(); ++k) mm += 1000 * m.theta[r][c][k] * f.soilTable[1].thickness[k];
        w[static_cast<std::size_t>(SoilModelFixture::Zone(r, c))] += SoilModelFixture::CellArea(r, c) * mm;
      }
    }
    MPI_Allreduce(MPI_IN_PLACE, w.data(), 4, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    return w;
  }

  // Runoff still in the zones beyond the outlet zone, summed over the processes.
  std::vector<double> InTransit() {
    std::vector<double> t(4, 0.0);
    for (int i = 1; i <= 3; ++i) {
      const auto& qd = f.model->zoneFZT_QD[0][static_cast<std::size_t>(i)];
      const auto& qi = f.model->zoneFZT_QI[0][static_cast<std::size_t>(i)];
      for (std::size_t z = 2; z < qd.size(); ++z) t[static_cast<std::size_t>(i)] += qd[z].sx + qi[z].sx;
    }
    MPI_Allreduce(MPI_IN_PLACE, t.data(), 4, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    return t;
  }

  SoilModelFixture f;
  TracerTable tracers;
  int storageMode = 0;
  double iniGwLevel = 0.6;
  std::string writtenStats = " qd ";
  std::string subbasinTable = kTable;
  GridMatrix rain = nullptr, flowTimes = nullptr;
  int code = 0;
};

TEST(SoilModelStep, WaterBalancePerSubbasinCloses) {
  SoilStep s("soil_step_balance");
  ASSERT_EQ(s.code, 0) << s.f.console.str();
  double weight[4] = {0, 0, 0, 0};
  for (int r = 1; r <= SoilModelFixture::kRows; ++r) {
    for (int c = 1; c <= SoilModelFixture::kCols; ++c) {
      const double z = SoilModelFixture::Zone(r, c);
      if (z != SoilModelFixture::kNodata) weight[static_cast<int>(z)] += SoilModelFixture::CellArea(r, c);
    }
  }
  const std::vector<double> start = s.SoilWater();
  std::vector<double> rain(4, 0.0), runoff(4, 0.0);
  const int steps = 8;
  for (int step = 0; step < steps; ++step) {
    // A heavy shower growing to the last step, so that runoff is still on its way at the end.
    const double mm = 40.0 + 5 * step;
    for (int r = 1; r <= SoilModelFixture::kRows; ++r) {
      for (int c = 1; c <= SoilModelFixture::kCols; ++c) {
        const double z = SoilModelFixture::Zone(r, c);
        if (z == SoilModelFixture::kNodata) continue;
        s.rain[r][c] = mm * (1 + 0.1 * c);
        rain[static_cast<std::size_t>(z)] += SoilModelFixture::CellArea(r, c) * s.rain[r][c];
      }
    }
    s.Step(step % 24);
    if (s.f.rank == 0) {
      const RunoffArray& qg = *s.f.model->GetTotalRunoff();
      for (int i = 1; i <= 3; ++i)
        runoff[static_cast<std::size_t>(i)] += qg[0][static_cast<std::size_t>(i)] * weight[i];
    }
  }
  const std::vector<double> end = s.SoilWater();
  const std::vector<double> transit = s.InTransit();
  if (s.f.rank != 0) return;
  unsatzonmodellklasse& m = *s.f.model;
  for (int i = 1; i <= 3; ++i) {
    const auto si = static_cast<std::size_t>(i);
    auto content = [&](double out, double k) {
      const double w = StorageRecession(60, k);
      return out * w / (1 - w) * weight[i];
    };
    const double storages =
        content(m.QDd[0][si], m.Subbasins().kelsqd[si]) + content(m.QIi[0][si], m.Subbasins().kelsqi[si]);
    const double residual = rain[si] - runoff[si] - (end[si] - start[si]) - transit[si] - storages;
    std::printf(
        "sub-basin %d: precipitation %.6f, runoff %.6f, soil %+.6f, transit %.6f, storages %.6f, "
        "residual %.3e (relative %.3e)\n",
        i, rain[si], runoff[si], end[si] - start[si], transit[si], storages, residual, residual / rain[si]);
    EXPECT_LT(std::fabs(residual), 1e-9 * rain[si]) << "sub-basin " << i;
    EXPECT_GT(runoff[si], 0.0);
  }
}

// A cell that comes under full glacier is not computed: its soil-moisture results stand as its
// last computed step left them, while its open neighbours go on with the rain.
TEST(SoilModelStep, CellUnderFullGlacierKeepsItsLastResults) {
  SoilStep s("soil_step_glacier_keeps", 0, false, true);
  ASSERT_EQ(s.code, 0) << s.f.console.str();
  unsatzonmodellklasse& m = *s.f.model;
  GridMatrix ice = s.f.table[m.FindGrid("ice_firn")].grid;
  const int rows = SoilModelFixture::kRows, cols = SoilModelFixture::kCols;
  auto setIce = [&](auto value) {
    for (int r = 1; r <= rows; ++r) {
      for (int c = 1; c <= cols; ++c) {
        if (SoilModelFixture::Zone(r, c) != SoilModelFixture::kNodata) ice[r][c] = value(r, c);
      }
    }
  };
  setIce([](int, int) { return 0.0; });
  s.Rain(0);
  s.Step(0);
  const char* const names[] = {"SB_1_grid", "SB_2_grid", "MeanThetaInRootZone"};
  std::vector<std::vector<double>> before;
  for (const char* name : names) {
    GridMatrix g = s.f.table[m.FindGrid(name)].grid;
    std::vector<double>& v = before.emplace_back();
    for (int r = s.f.firstRow; r <= s.f.lastRow; ++r) {
      for (int c = 1; c <= cols; ++c) v.push_back(m.IsOwnCell(r, c) ? g[r][c] : 0.0);
    }
  }
  auto glaciered = [](int, int c) { return c % 2 == 1; };
  setIce([&](int r, int c) { return glaciered(r, c) ? 1.0 : 0.0; });
  s.Rain(1);
  s.Step(1);
  int kept = 0, moved = 0;
  for (std::size_t n = 0; n < std::size(names); ++n) {
    GridMatrix g = s.f.table[m.FindGrid(names[n])].grid;
    std::size_t i = 0;
    for (int r = s.f.firstRow; r <= s.f.lastRow; ++r) {
      for (int c = 1; c <= cols; ++c, ++i) {
        if (!m.IsOwnCell(r, c)) continue;
        const double last = before[n][i];
        if (glaciered(r, c)) {
          EXPECT_NE(last, 0.0) << names[n] << " (" << r << ", " << c << ")";
          EXPECT_EQ(g[r][c], last) << names[n] << " (" << r << ", " << c << ")";
          ++kept;
        } else {
          moved += g[r][c] != last;
        }
      }
    }
  }
  EXPECT_GT(kept, 0);
  EXPECT_GT(moved, 0);
}

// Ten layers with ini_gw_level 1.05: the cold start saturates layer 10 alone and, finding no
// saturated layer above it, stores no groundwater layer and the table at the profile's bottom,
// while the column's water holds the table near the top of layer 9. The first dry hour books
// the recharge of that hour, of the size of the next one, not the water between the two tables
// (some 300 mm).
TEST(SoilModelStep, ColdStartFirstHourBooksItsOwnRecharge) {
  SoilStep s("soil_step_cold_recharge");
  s.iniGwLevel = 1.05;
  s.code = s.Build(0);
  ASSERT_EQ(s.code, 0) << s.f.console.str();
  unsatzonmodellklasse& m = *s.f.model;
  GridMatrix recharge = nullptr;
  for (int i = 1; i < GridTable::kFullIndex; ++i) {
    if (!s.f.table[i].IsFree() && s.f.table[i].name == "groundwater_recharge") recharge = s.f.table[i].grid;
  }
  ASSERT_NE(recharge, nullptr);
  std::vector<std::vector<double>> hours;
  for (int hour = 1; hour <= 2; ++hour) {
    if (hour == 1) {
      for (int r = s.f.firstRow; r <= s.f.lastRow; ++r)
        for (int c = 1; c <= SoilModelFixture::kCols; ++c)
          if (m.IsOwnCell(r, c)) {
            ASSERT_EQ(m.groundwaterLevel[r][c], 0.0) << r << " " << c;
          }
    }
    s.Step(hour);
    std::vector<double> values;
    for (int r = s.f.firstRow; r <= s.f.lastRow; ++r)
      for (int c = 1; c <= SoilModelFixture::kCols; ++c)
        if (m.IsOwnCell(r, c)) values.push_back(recharge[r][c]);
    hours.push_back(values);
  }
  for (std::size_t i = 0; i < hours[0].size(); ++i) {
    EXPECT_LT(std::fabs(hours[0][i]), 5 * std::fabs(hours[1][i]) + 0.05) << "cell " << i;
  }
}

// Rows of a statistics table written by rank 0: the values of every step, sub-basins first and
// the basin's mean last.
std::vector<std::vector<double>> StatRows(const std::string& file) {
  std::vector<std::vector<double>> rows;
  std::istringstream text(ReadFile(file));
  std::string line;
  while (std::getline(text, line)) {
    std::istringstream in(line);
    double year = 0, month = 0, day = 0, hour = 0, v = 0;
    if (!(in >> year >> month >> day >> hour)) continue;  // the heading lines
    std::vector<double> values;
    while (in >> v) values.push_back(v);
    rows.push_back(values);
  }
  return rows;
}

// The groundwater of a column is its groundwater layer and the layers below it. Over many wet
// and dry steps the recharge the column books is what its groundwater gains and gives as base
// flow, in every cell (to rounding) and in the tables a user reads (to their decimals).
TEST(SoilModelStep, RechargeLessBaseflowIsTheChangeOfGroundwaterStorage) {
  SoilStep s("soil_step_recharge_book");
  s.writtenStats = " qd gwn qb ";
  // Base flow of up to 0.5 mm an hour, so that the tables fall through layers in the dry steps.
  s.subbasinTable = "1 2 3\n1 2 3\n2 3 4\n1 1 1\n0.5 0.5 0.5\n0.5 0.5 0.5\n0.1 0.1 0.1\n";
  s.code = s.Build(0);
  ASSERT_EQ(s.code, 0) << s.f.console.str();
  unsatzonmodellklasse& m = *s.f.model;
  GridMatrix recharge = nullptr;
  for (int i = 1; i < GridTable::kFullIndex; ++i) {
    if (!s.f.table[i].IsFree() && s.f.table[i].name == "groundwater_recharge") recharge = s.f.table[i].grid;
  }
  ASSERT_NE(recharge, nullptr);
  const int L = m.LayerCount();
  // Counted here from the layers, apart from the model's own sum.
  auto storage = [&](int r, int c) {
    double mm = 0;
    for (int l = std::clamp(static_cast<int>(m.groundwaterLevel[r][c]), 1, L); l <= L; ++l) {
      mm += 1000 * m.theta[r][c][l] * s.f.soilTable[1].thickness[static_cast<std::size_t>(l)];
    }
    return mm;
  };
  const int cells = SoilModelFixture::kRows * SoilModelFixture::kCols;
  std::vector<double> start(cells, 0.0), rechargeSum(cells, 0.0), baseflowSum(cells, 0.0);
  auto own = [&](int r, int c) {
    return m.IsOwnCell(r, c) && SoilModelFixture::Zone(r, c) != SoilModelFixture::kNodata;
  };
  auto at = [](int r, int c) { return static_cast<std::size_t>((r - 1) * SoilModelFixture::kCols + c - 1); };
  const int steps = 120;
  int levelMoves = 0;
  for (int step = 0; step < steps; ++step) {
    // Showers, then dry steps in which the base flow drains the groundwater.
    if (step < 50) {
      s.Rain(step);
    } else {
      for (int r = 1; r <= SoilModelFixture::kRows; ++r)
        for (int c = 1; c <= SoilModelFixture::kCols; ++c)
          if (SoilModelFixture::Zone(r, c) != SoilModelFixture::kNodata) s.rain[r][c] = 0;
    }
    std::vector<double> levels;
    for (int r = s.f.firstRow; r <= s.f.lastRow; ++r)
      for (int c = 1; c <= SoilModelFixture::kCols; ++c)
        if (own(r, c)) levels.push_back(m.groundwaterLevel[r][c]);
    s.Step(step % 24);
    for (int r = s.f.firstRow; r <= s.f.lastRow; ++r) {
      for (int c = 1; c <= SoilModelFixture::kCols; ++c) {
        if (!own(r, c)) continue;
        // The table begins with the first step's end, as its first row does.
        if (step == 0) {
          start[at(r, c)] = storage(r, c);
          continue;
        }
        rechargeSum[at(r, c)] += recharge[r][c];
        baseflowSum[at(r, c)] += m.baseflow[r][c];
      }
    }
    std::size_t i = 0;
    for (int r = s.f.firstRow; r <= s.f.lastRow; ++r)
      for (int c = 1; c <= SoilModelFixture::kCols; ++c)
        if (own(r, c)) levelMoves += m.groundwaterLevel[r][c] != levels[i++];
  }
  double rechargeAll = 0, baseflowAll = 0, gainAll = 0;
  for (int r = s.f.firstRow; r <= s.f.lastRow; ++r) {
    for (int c = 1; c <= SoilModelFixture::kCols; ++c) {
      if (!own(r, c)) continue;
      const double gain = storage(r, c) - start[at(r, c)];
      const double R = rechargeSum[at(r, c)], B = baseflowSum[at(r, c)];
      EXPECT_NEAR(R - B, gain, 1e-9 * std::max({std::fabs(R), std::fabs(B), std::fabs(gain)}))
          << "cell " << r << " " << c << ": recharge " << R << ", base flow " << B;
      EXPECT_NEAR(m.GroundwaterStorageMm(r, c), storage(r, c), 1e-9 * storage(r, c));
      rechargeAll += R;
      baseflowAll += B;
      gainAll += gain;
    }
  }
  double sums[4] = {rechargeAll, baseflowAll, gainAll, static_cast<double>(levelMoves)};
  MPI_Allreduce(MPI_IN_PLACE, sums, 4, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
  // The run must move water both ways, and the tables through layers, for the book to tell.
  EXPECT_GT(sums[1], 0.1 * sums[0]);
  EXPECT_GT(sums[3], 20);
  std::printf("recharge %.6f mm, base flow %.6f mm, storage change %+.6f mm, %g moves of a level (all cells)\n",
              sums[0], sums[1], sums[2], sums[3]);

  m.FlushBuffers();
  MPI_Barrier(MPI_COMM_WORLD);
  if (s.f.rank != 0) return;
  const auto gwn = StatRows(s.f.dir.File("gwn.stat"));
  const auto qb = StatRows(s.f.dir.File("qb.stat"));
  const auto stored = StatRows(s.f.dir.File("gwn_storage.stat"));
  ASSERT_EQ(gwn.size(), static_cast<std::size_t>(steps));
  ASSERT_EQ(qb.size(), gwn.size());
  ASSERT_EQ(stored.size(), gwn.size());
  // Recharge and storage carry 5 decimals, base flow 6: each row rounds by half of the last.
  const double rounding = (steps - 1) * (0.5e-5 + 0.5e-6) + 1e-5 + 1e-9;
  for (std::size_t k = 0; k < gwn.front().size(); ++k) {
    double R = 0, B = 0;
    for (std::size_t row = 1; row < gwn.size(); ++row) {
      R += gwn[row][k];
      B += qb[row][k];
    }
    const double gain = stored.back()[k] - stored.front()[k];
    EXPECT_NEAR(R - B, gain, rounding) << "column " << k + 1 << ": recharge " << R << ", base flow " << B;
  }
}

TEST(SoilModelStep, WarmStartContinuesTheRunExactly) {
  // 40 steps in one run against 20 steps, the state saved, a warm start and 20 more.
  SoilStep whole("soil_step_warm_whole");
  ASSERT_EQ(whole.code, 0) << whole.f.console.str();
  std::vector<std::vector<double>> rows;
  for (int step = 0; step < 40; ++step) {
    whole.Rain(step);
    whole.Step(step % 24);
    if (whole.f.rank == 0) rows.push_back((*whole.f.model->GetTotalRunoff())[0]);
  }
  SoilStep split("soil_step_warm_split");
  ASSERT_EQ(split.code, 0) << split.f.console.str();
  for (int step = 0; step < 20; ++step) {
    split.Rain(step);
    split.Step(step % 24);
  }
  split.WriteState();
  split.f.model->WriteStorageSection(false);
  MPI_Barrier(MPI_COMM_WORLD);
  ASSERT_EQ(split.Build(1), 0) << split.f.console.str();
  for (int step = 20; step < 40; ++step) {
    split.Rain(step);
    split.Step(step % 24);
    if (split.f.rank == 0) {
      const std::vector<double>& q = (*split.f.model->GetTotalRunoff())[0];
      for (std::size_t i = 1; i < q.size(); ++i) {
        EXPECT_EQ(q[i], rows[static_cast<std::size_t>(step)][i]) << "step " << step << ", sub-basin " << i;
      }
    }
  }
  const unsatzonmodellklasse& a = *whole.f.model;
  const unsatzonmodellklasse& b = *split.f.model;
  for (int r = whole.f.firstRow; r <= whole.f.lastRow; ++r) {
    for (int c = 1; c <= SoilModelFixture::kCols; ++c) {
      if (!a.IsOwnCell(r, c)) continue;
      for (int k = 1; k <= a.LayerCount(); ++k) {
        EXPECT_EQ(a.theta[r][c][k], b.theta[r][c][k]) << r << " " << c << " " << k;
        EXPECT_EQ(a.hydraulicHeads[r][c][k], b.hydraulicHeads[r][c][k]);
      }
      EXPECT_EQ(a.groundwaterDistance[r][c], b.groundwaterDistance[r][c]);
    }
  }
}

TEST(SoilModelStep, WarmStartWithATracerContinuesTheRunExactly) {
  // As above with a tracer: its storage stack and its zones and storages in the storage file
  // carry the tracer over the break, so the runoff's concentration goes on unchanged.
  SoilStep whole("soil_step_tracer_whole", 0, true);
  ASSERT_EQ(whole.code, 0) << whole.f.console.str();
  std::vector<std::vector<double>> rows;
  for (int step = 0; step < 16; ++step) {
    whole.Rain(step);
    whole.Step(step % 24);
    if (whole.f.rank == 0) rows.push_back((*whole.f.model->GetTotalRunoff())[1]);
  }
  SoilStep split("soil_step_tracer_split", 0, true);
  ASSERT_EQ(split.code, 0) << split.f.console.str();
  for (int step = 0; step < 8; ++step) {
    split.Rain(step);
    split.Step(step % 24);
  }
  split.WriteState();
  split.f.model->WriteStorageSection(false);
  MPI_Barrier(MPI_COMM_WORLD);
  ASSERT_EQ(split.Build(1), 0) << split.f.console.str();
  int running = 0;
  for (int step = 8; step < 16; ++step) {
    split.Rain(step);
    split.Step(step % 24);
    if (split.f.rank == 0) {
      const std::vector<double>& q = (*split.f.model->GetTotalRunoff())[1];
      for (std::size_t i = 1; i < q.size(); ++i) {
        EXPECT_EQ(q[i], rows[static_cast<std::size_t>(step)][i]) << "step " << step << ", sub-basin " << i;
        running += q[i] > 0 ? 1 : 0;
      }
    }
  }
  if (split.f.rank == 0) {
    EXPECT_GT(running, 0);
  }
  const unsatzonmodellklasse& a = *whole.f.model;
  const unsatzonmodellklasse& b = *split.f.model;
  for (int r = whole.f.firstRow; r <= whole.f.lastRow; ++r) {
    for (int c = 1; c <= SoilModelFixture::kCols; ++c) {
      if (!a.IsOwnCell(r, c)) continue;
      for (int k = 0; k <= a.LayerCount(); ++k) {
        EXPECT_EQ(a.Tracers()[1].storage[r][c][k], b.Tracers()[1].storage[r][c][k]) << r << " " << c << " " << k;
      }
    }
  }
  for (int i = 1; i <= 3; ++i) {
    const auto si = static_cast<std::size_t>(i);
    for (std::size_t z = 1; z < a.zoneFZT_QD[1][si].size(); ++z) {
      EXPECT_EQ(a.zoneFZT_QD[1][si][z].sx, b.zoneFZT_QD[1][si][z].sx) << i << " " << z;
      EXPECT_EQ(a.zoneFZT_QI[1][si][z].RelCellSum, b.zoneFZT_QI[1][si][z].RelCellSum) << i << " " << z;
    }
  }
}

// Rank 0 replaces the first line that ends with `label` in every process's storage file.
void EditStorageFiles(SoilStep& s, const std::string& label, const std::string& replacement) {
  MPI_Barrier(MPI_COMM_WORLD);
  const std::string name = s.f.model->StorageFilePath(true);
  std::string text = ReadFile(name);
  const std::size_t at = text.find(label);
  ASSERT_NE(at, std::string::npos) << label;
  const std::size_t begin = text.rfind('\n', at) + 1;
  text.replace(begin, at - begin, replacement + " ");
  WriteFile(name, text);
  MPI_Barrier(MPI_COMM_WORLD);
}

TEST(SoilModelStep, StorageSectionRoundTripAndChecks) {
  SoilStep s("soil_step_storage");
  ASSERT_EQ(s.code, 0) << s.f.console.str();
  for (int step = 0; step < 4; ++step) {
    for (int r = s.f.firstRow; r <= s.f.lastRow; ++r) {
      for (int c = 1; c <= SoilModelFixture::kCols; ++c) {
        if (SoilModelFixture::Zone(r, c) != SoilModelFixture::kNodata) s.rain[r][c] = 60.0 / (step + 1);
      }
    }
    s.Step(step);
  }
  unsatzonmodellklasse& m = *s.f.model;
  // The name of a path in an earlier section holds the module name: only the exact section
  // line counts.
  m.storageFileName = std::filesystem::absolute(s.f.dir.File("storage.txt_" + std::to_string(s.f.rank))).string();
  const std::string name = m.StorageFilePath(true);
  WriteFile(name, "[routing_model]\n/data/unsatzon_model/old.txt\n");
  m.WriteStorageSection(true);
  const FlowZoneArray qd = m.zoneFZT_QD, qi = m.zoneFZT_QI;
  const RunoffArray qdd = m.QDd, qii = m.QIi;
  for (auto* a : {&m.zoneFZT_QD, &m.zoneFZT_QI}) {
    for (auto& sub : (*a)[0]) {
      for (ZoneRecord& z : sub) z = ZoneRecord{};
    }
  }
  m.QDd[0].assign(m.QDd[0].size(), 0.0);
  m.QIi[0].assign(m.QIi[0].size(), 0.0);
  m.ReadStorageSection();
  for (int i = 1; i <= 3; ++i) {
    const auto si = static_cast<std::size_t>(i);
    EXPECT_EQ(m.QDd[0][si], qdd[0][si]);
    EXPECT_EQ(m.QIi[0][si], qii[0][si]);
    for (std::size_t z = 1; z < qd[0][si].size(); ++z) {
      EXPECT_EQ(m.zoneFZT_QD[0][si][z].sx, qd[0][si][z].sx);
      EXPECT_EQ(m.zoneFZT_QD[0][si][z].RelCellSum, qd[0][si][z].RelCellSum);
      EXPECT_EQ(m.zoneFZT_QI[0][si][z].rel, qi[0][si][z].rel);
    }
  }
  if (s.f.rank == 0) {
    EXPECT_GT(m.QDd[0][1], 0.0);
  }

  // kelsqd (60 120 180 min) off by 0.0001 % passes, by 0.01 % fails with the label "m".
  EditStorageFiles(s, "(kelsqd in min)", "60.00006 120 180");
  EXPECT_EQ(ThrownCode([&] { m.ReadStorageSection(); }), 0);
  m.WriteStorageSection(false);
  EditStorageFiles(s, "(kelsqd in min)", "60 120.012 180");
  EXPECT_EQ(ThrownCode([&] { m.ReadStorageSection(); }), 71);
  EXPECT_TRUE(s.f.rank != 0 ||
              s.f.Logged("error in storage file content reading m:\nvalue in actual control is:   120"));
  EXPECT_TRUE(s.f.rank != 0 || s.f.Logged("(storage file " + name + ", section [unsatzon_model], line 4)"));
  // A stored 0 needs an exact 0.
  m.WriteStorageSection(false);
  EditStorageFiles(s, "(drainage density)", "0 1 1");
  EXPECT_EQ(ThrownCode([&] { m.ReadStorageSection(); }), 71);
  EXPECT_TRUE(s.f.rank != 0 || s.f.Logged("content reading flussdichte:"));
  // A changed flow-time grid changes maxzeit.
  m.WriteStorageSection(false);
  EditStorageFiles(s, "(zone 2 and maxzeit)", "2 4");
  EXPECT_EQ(ThrownCode([&] { m.ReadStorageSection(); }), 71);
  EXPECT_TRUE(s.f.rank != 0 || s.f.Logged("content reading maxzeit of actual subbasin:"));
  // State values that are not numbers, absurdly large or negative where they count water.
  const struct {
    std::string label, replacement, message;
  } bad[] = {
      {"(kelsqd in min)", "nan 120 180", "content reading m:\nvalue in actual control is:   60"},
      {"(QDd[0][2])", "nan", "the value of QDd (nan) in storage file " + name + ", section [unsatzon_model], line "},
      {"(QIi[0][1])", "-1", "the value of QIi (-1) in storage file " + name},
      {"(zoneFZT_QD.n/", "1 1e308 0 0.5 1", "the value of zoneFZT_QD.sx (1e+308) in storage file " + name},
      {"(zoneFZT_QI.n/", "1 0 0 -0.5 1", "the value of zoneFZT_QI.rel (-0.5) in storage file " + name},
      {"(zoneFZT_QD.n/", "1 0 0",
       "content reading number of fields for zonal statistics QD:\nvalue in actual "
       "control is:   5\nbut value in storage file is: 3\n(storage file " +
           name},
      // A word among the five numbers is named with its line, not counted as a record of one.
      {"(zoneFZT_QD.n/", "1 abc 0 0.5 1", "no number where one is expected\n(storage file " + name},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.replacement);
    m.WriteStorageSection(false);
    EditStorageFiles(s, c.label, c.replacement);
    EXPECT_EQ(ThrownCode([&] { m.ReadStorageSection(); }), 71);
    EXPECT_TRUE(s.f.rank != 0 || s.f.Logged(c.message)) << s.f.console.str();
  }
  // A section cut short after its six parameter lines (4 to 9) names the line it ends after.
  m.WriteStorageSection(false);
  {
    const std::string text = ReadFile(name);
    std::size_t at = 0;
    for (int line = 0; line < 9; ++line) at = text.find('\n', at) + 1;
    WriteFile(name, text.substr(0, at));
    MPI_Barrier(MPI_COMM_WORLD);
  }
  EXPECT_EQ(ThrownCode([&] { m.ReadStorageSection(); }), 71);
  EXPECT_TRUE(s.f.rank != 0 || s.f.Logged("content reading number of tracers: the section [unsatzon_model] of storage "
                                          "file " +
                                          name + " ends after line 9"))
      << s.f.console.str();
  // No section at all.
  WriteFile(name, "[routing_model]\nunsatzon_model\n");
  MPI_Barrier(MPI_COMM_WORLD);
  EXPECT_EQ(ThrownCode([&] { m.ReadStorageSection(); }), 71);
}

// The message gives the system's own reason, not one left over from an earlier call: a full
// disk (here a file-size limit) is said to be one.
TEST(SoilModelStep, UnwritableStorageFileIsFatal) {
  struct Case {
    std::string name;
    std::string file;
    rlim_t sizeLimit;  // RLIM_INFINITY: none
    std::string reason;
  };
  const std::vector<Case> cases{
      {"a missing folder", "missing_dir/storage.txt", RLIM_INFINITY, "No such file or directory"},
      {"a full disk", "storage.txt", 16, "File too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SoilStep s("soil_step_unwritable_" + std::to_string(&c - cases.data()));
    ASSERT_EQ(s.code, 0) << s.f.console.str();
    s.f.model->storageFileName = s.f.dir.File(c.file);
    struct rlimit previous {};
    getrlimit(RLIMIT_FSIZE, &previous);
    struct rlimit limit = previous;
    limit.rlim_cur = std::min(c.sizeLimit, previous.rlim_max);
    auto* previousHandler = signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &limit);
    const int code = ThrownCode([&] { s.f.model->WriteStorageSection(false); });
    setrlimit(RLIMIT_FSIZE, &previous);
    signal(SIGXFSZ, previousHandler);
    EXPECT_EQ(code, 64);
    const std::string path = s.f.dir.File(c.file);
    EXPECT_TRUE(s.f.rank != 0 || s.f.Logged("error opening storage content file " + path + " for writing: " + c.reason))
        << s.f.console.str();
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::test
