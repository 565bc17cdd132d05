// Layered snow coupled through one time step after another: the snow model stacks new snow
// into the soil model's snow layers and takes melt from them, the soil columns let the snow
// water percolate into the soil. The solid snow of the snow model and the layers agree, water
// is neither made nor lost, and a cell's result does not depend on the process computing it.

#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "snow/schneemodellklasse.h"
#include "snow/snow_fixture.h"
#include "soil/column_heat.h"
#include "soil/column_work.h"
#include "soil/soil_model_fixture.h"
#include "support/test_files.h"

namespace kalmo::test {
namespace {
namespace KALMO_TEST_FILE {

constexpr int kSnowLayers = 3;

// `shortest`: dTModShortestStep (s).
std::string HeatSection(double shortest) {
  std::ostringstream s;
  s << "[heat_transfer]\n1 switch\n1 method\n0\n0\n";
  const double values[19] = {10,   -0.005, 850,  1600, 0.6, 2e-10,    0.55, 2.3, 4180, 1900,
                             2000, 333000, 1000, 1.25, 0.5, shortest, 1800, 0.9, 0.8};
  for (double v : values) s << v << "\n";
  return s.str() + "temp_cp.txt\nthaw.stat 0\ntemper.stk\n0\nthawdepth.asc\n0\nse.stk\n0\n";
}

// `frozenEntry`: the section's optional last entry, the grid of the standing water that froze.
std::string LayeredSnowSections(const std::string& frozenEntry) {
  // dSEeffectiveness 1: the ice of a snow layer does not move with its liquid water.
  std::string s = "[LayeredSnowModel]\n1\n1\n0.5\n0.5\n-1\n0\n0.08\n1\n1\n";
  for (const char* name : {"swes", "swel", "temperSnow", "thetaSnow", "hhydSnow", "hgeoSnow", "quSnow", "thickSnow",
                           "densSnow", "upperIndexSnow"}) {
    s += std::string(name) + ".stk\n0\n";
  }
  s += frozenEntry;
  // Three layers of at most 0.1 m at 200 kg/m³: 20 mm each below the top layer.
  return s + "[LayeredSnowProperties]\n1 snow type\n1 snow {\n  method = MultipleHorizons;\n  layers = 3;\n" +
         "  ksat = 1e-3; theta_sat = 0.9; theta_res = 0.0;\n  alpha = 5; Par_n = 2; thickness = 0.1;\n" +
         "  DryDensity = 200;\n}\n";
}

class CoupledColumns {
 public:
  explicit CoupledColumns(const std::string& name) : f(name) {
    f.AddBasinGrids(1, false);
    // The same column everywhere but for its water input: cells in different process bands
    // must come out alike.
    SetWhole(f.grids[1], 500.0);  // elevation
    precipitation = Add("precipitation", 0.0);
    temperature = Add("temperature", -3.0);
    Add("[elevation_model]", 500.0);
  }

  ~CoupledColumns() {
    f.model.reset();
    if (snow) snow->DeleteModule();
    snow.reset();
  }

  GridMatrix Add(const std::string& name, double value) {
    f.AddGrid(name, [value](int, int) { return value; });
    return f.grids.back();
  }

  static void SetWhole(GridMatrix g, double value) {
    for (int r = 1; r <= SoilModelFixture::kRows; ++r) {
      for (int c = 1; c <= SoilModelFixture::kCols; ++c) {
        if (SoilModelFixture::Zone(r, c) != SoilModelFixture::kNodata) g[r][c] = value;
      }
    }
  }

  int Build() {
    SnowSectionValues v;
    v.C0 = c0;
    v.method = snowMethod;
    v.extra = snowExtra;
    SoilRun run;
    if (pond) {
      run.pond = 1;
      Add("max_ponding_storage", 10.0);
    }
    if (!tracers.empty()) Add("concflux_tracer_1_input", 0.5);
    run.controlPoint = "1 1";
    run.subbasinTable = "1 3\n3 3\n2 2\n0.5 0.5\n0.4 0.4\n1 1\n0.1 0.1\n";
    run.extraSections = HeatSection(shortestHeatStep) + LayeredSnowSections(frozenEntry) + SnowSection(v);
    if (f.rank == 0) WriteFile(f.dir.File("run.ctl"), f.ControlFile(run));
    MPI_Barrier(MPI_COMM_WORLD);

    // The snow model is built before the soil model, on the same grid table.
    SubmodelContext c;
    c.log = f.log.get();
    c.controlFileName = f.dir.File("run.ctl");
    c.gridTable = &f.table;
    c.ncols = SoilModelFixture::kCols;
    c.nrows = SoilModelFixture::kRows;
    c.nodata = SoilModelFixture::kNodata;
    c.cellsize = 1000;
    c.firstRow = f.firstRow;
    c.lastRow = f.lastRow;
    extents.assign(SoilModelFixture::kRows + 1, RowExtent{1, SoilModelFixture::kCols});
    extents[0] = RowExtent{};
    c.rowExtents = &extents;
    zones.assign(4, ZoneRecord{});
    for (int z = 1; z <= 3; ++z) zones[static_cast<std::size_t>(z)].zonenwert = z;
    c.zoneTable = &zones;
    c.zoneRankTable = &rankOfZone;
    c.zoneCount = 3;
    c.maxZoneCode = 3;
    outputDirectory = f.dir.Path().string() + "/";
    c.outputDirectory = &outputDirectory;
    c.inputDirectory = &outputDirectory;
    c.endYear = 2001;
    c.endMonth = 1;
    c.endDay = 1;
    c.latitude = 47;
    c.longitude = 8.5;
    c.referenceMeridian = 15;
    int code = 0;
    try {
      snow = std::make_unique<schneemodellklasse>(code, c, nullptr, 0);
      if (code == 0) snow->LinkInputGrids(false);
    } catch (int thrown) {
      code = thrown;
    }
    if (code != 0) return code;
    code = f.MakeFromWrittenFile();
    if (code != 0) return code;
    unsatzonmodellklasse& m = *f.model;
    m.SelectWaterInputGrid(false);
    m.storageFileName = std::filesystem::absolute(f.dir.File("storage.txt_" + std::to_string(f.rank))).string();
    // As the application does: the snow model's tracers first, which the soil model's take up.
    const int count = tracers.empty() ? 0 : static_cast<int>(tracers.size()) - 1;
    if (count > 0) {
      InCaseDir([&] { snow->InitTracers(code, count, &tracers, f.registry.Entries(), f.registry.Capacity()); });
      if (code != 0) return code;
    }
    InCaseDir([&] {
      m.InitTracers(code, count, count > 0 ? &tracers : nullptr, f.registry.Entries(), f.registry.Capacity());
    });
    snow->SetHeatTransferFlag(m.IsHeatTransferActive());
    snow->LinkLayeredSnow(m.IsLayeredSnowActive(), m.GetLayerState(), m.GetSnowTypes(), m.GetFreshSnowTemperatureOffset(),
                          m.GetLayerHeatConstants());
    solid = Grid("snowstorage_solid");
    total = Grid("snow_storage_total");
    directflow = Grid("directflow");
    interflow = Grid("interflow");
    return code;
  }

  GridMatrix Grid(const std::string& name) const {
    const int i = f.registrar.FindGrid(name);
    return i > 0 ? f.table[i].grid : nullptr;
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

  // Rain or snow of `mm` x (1 + 0.25 column) at `celsius`.
  void Weather(double mm, double celsius) {
    for (int r = 1; r <= SoilModelFixture::kRows; ++r) {
      for (int c = 1; c <= SoilModelFixture::kCols; ++c) {
        if (SoilModelFixture::Zone(r, c) == SoilModelFixture::kNodata) continue;
        precipitation[r][c] = mm * (1 + 0.25 * c);
        temperature[r][c] = celsius;
      }
    }
  }

  void SnowStep(int hour) { snow->ComputeTimeStep(hour, 1, 3, 2001); }
  void SoilStep(int hour) {
    InCaseDir([&] {
      f.model->BeginTimeStep(hour, 1, 3, 2001);
      f.model->RunTimeStep(hour, 1, 3, 2001);
      f.model->EndTimeStep();
    });
    snow->EndTimeStep(hour, 1, 3, 2001);
  }

  double LayerSolid(int r, int c) const {
    double sum = 0;
    for (int k = 1; k <= kSnowLayers; ++k) sum += f.model->snowSolid[r][c][k];
    return sum;
  }
  double SoilWater(int r, int c) const {
    double mm = 0;
    for (int k = 1; k <= f.model->LayerCount(); ++k) mm += 1000 * f.model->theta[r][c][k] * f.soilTable[1].thickness[k];
    return mm;
  }

  bool pond = false;    // water stands on the ground up to 10 mm
  TracerTable tracers;  // 1-based; none when empty
  double c0 = 24;       // 1 mm per hour and degree
  double shortestHeatStep = 60;
  int snowMethod = 1;
  std::string snowExtra;  // the lines of the methods above 4
  std::string frozenEntry;  // the optional grid of frozen standing water: file name and write code lines
  SoilModelFixture f;
  std::unique_ptr<schneemodellklasse> snow;
  std::vector<RowExtent> extents;
  std::vector<ZoneRecord> zones;
  std::vector<int> rankOfZone{0, 1, 2, 3};
  std::string outputDirectory;
  GridMatrix precipitation = nullptr, temperature = nullptr, solid = nullptr, total = nullptr, directflow = nullptr,
             interflow = nullptr;
};

TEST(LayeredSnowColumn, SnowAndSoilKeepTheWaterAndAgree) {
  CoupledColumns s("layered_snow_column");
  ASSERT_EQ(s.Build(), 0) << s.f.console.str();
  unsatzonmodellklasse& m = *s.f.model;
  ASSERT_TRUE(s.snow->IsLayeredSnowActive());
  ASSERT_TRUE(s.solid && s.total && s.directflow && s.interflow);

  struct CellBooks {
    double start = 0, input = 0, out = 0;
  };
  std::vector<CellBooks> books(static_cast<std::size_t>((SoilModelFixture::kRows + 1) * (SoilModelFixture::kCols + 1)));
  auto at = [&](int r, int c) -> CellBooks& {
    return books[static_cast<std::size_t>(r * (SoilModelFixture::kCols + 1) + c)];
  };
  auto own = [&](auto visit) {
    for (int r = s.f.firstRow; r <= s.f.lastRow; ++r) {
      for (int c = 1; c <= SoilModelFixture::kCols; ++c) {
        if (m.IsOwnCell(r, c)) visit(r, c);
      }
    }
  };
  own([&](int r, int c) { at(r, c).start = s.SoilWater(r, c) + s.total[r][c]; });

  double worstSolid = 0, worstBalance = 0, melted = 0, percolated = 0;
  // Six hours of snow at -3 °C, then rain at +4 °C melting the pack.
  for (int hour = 1; hour <= 16; ++hour) {
    const bool cold = hour <= 6;
    s.Weather(cold ? 5.0 : 1.0, cold ? -3.0 : 4.0);
    s.SnowStep(hour);
    own([&](int r, int c) {
      worstSolid = std::max(worstSolid, std::fabs(s.solid[r][c] - s.LayerSolid(r, c)));
      at(r, c).input += s.precipitation[r][c];
    });
    if (hour == 7) {
      // As a heat step would: 3 mm of the lowest layer's ice turn liquid, more than it holds.
      own([&](int r, int c) {
        m.snowSolid[r][c][3] -= 3;
        m.snowLiquid[r][c][3] += 3;
      });
    }
    if (hour == 1) {
      // The ground is still warm when the first snow falls: the soil's start temperatures lie
      // between the air of its first step and the lower boundary, and at -3 °C the top layers
      // would start frozen and shed the melt instead of taking it.
      own([&](int r, int c) { s.temperature[r][c] = 3.0; });
    }
    int strayWater = 0;
    if (hour == 9) {
      // Liquid water in a layer without ice (left by an inconsistent state) must not get lost.
      own([&](int r, int c) {
        if (m.snowSolid[r][c][1] > 0) return;
        m.snowLiquid[r][c][1] += 2;
        at(r, c).input += 2;
        ++strayWater;
      });
    }
    s.SoilStep(hour);
    // Whatever the hour brought (and the inconsistent states put in at hours 7 and 9), the
    // column hands back layers within the state's rules.
    own([&](int r, int c) {
      EXPECT_EQ(m.layerState.BrokenSnowLayer(m.layerState.Column(r, c)), 0) << "hour " << hour << " cell " << r
                                                                             << ", " << c;
    });
    if (hour == 9) {
      EXPECT_GT(strayWater, 0);
    }
    if (hour == 7) {
      // The ice holds what it can and no more; what the later inner steps bring settles on the
      // freezing curve, a few thousandths of a mm from the capacity.
      own([&](int r, int c) {
        EXPECT_LE(m.snowLiquid[r][c][3], 0.08 * m.snowSolid[r][c][3] + 1e-9);
        EXPECT_NEAR(m.snowLiquid[r][c][3], 0.08 * m.snowSolid[r][c][3], 0.005);
      });
    }
    own([&](int r, int c) {
      worstSolid = std::max(worstSolid, std::fabs(s.solid[r][c] - s.LayerSolid(r, c)));
      EXPECT_DOUBLE_EQ(m.snowSolid[r][c][0], s.LayerSolid(r, c));
      CellBooks& b = at(r, c);
      b.out += s.directflow[r][c] + s.interflow[r][c] + m.baseflow[r][c];
      const double balance = b.input - (s.SoilWater(r, c) + s.total[r][c] - b.start) - b.out;
      worstBalance = std::max(worstBalance, std::fabs(balance));
      if (!cold) melted = std::max(melted, b.input - s.total[r][c]);
    });
    own([&](int r, int c) { percolated = std::max(percolated, s.SoilWater(r, c) - at(r, c).start); });
    if (hour == 6) {
      // 6 x 5 mm x 2 in column 4, stacked from layer 3 upward (20 mm a layer).
      own([&](int r, int c) {
        const double fallen = 30 * (1 + 0.25 * c);
        // The warm ground melts the pack from below (the heat model makes part of the bottom
        // layer's water liquid, and what the ice cannot hold drains; the first hour's snow
        // starts at 0 °C between the warm ground and the air of the soil's first step): what
        // the pack lacks of the fallen snow is what the soil gained or what ran off.
        double water = 0;
        for (int k = 1; k <= kSnowLayers; ++k) water += m.snowSolid[r][c][k] + m.snowLiquid[r][c][k];
        EXPECT_GT(water, 0.7 * fallen);
        EXPECT_NEAR(fallen - water, s.SoilWater(r, c) - at(r, c).start + at(r, c).out, 1e-6);
        // The upper index names the highest of the layers that hold ice down to the soil, and
        // the pack fills more than one layer.
        int top = kSnowLayers + 1;
        while (top > 1 && m.snowSolid[r][c][top - 1] > 0) --top;
        EXPECT_EQ(m.upperIndexSnow[r][c], top);
        EXPECT_LT(top, kSnowLayers);
      });
    }
  }
  EXPECT_LT(worstSolid, 0.0005);
  EXPECT_LT(worstBalance, 1e-6);
  EXPECT_GT(melted, 10.0);  // the warm hours did melt snow, and it reached the soil
  EXPECT_GT(percolated, 10.0);

  // Cells with the same inputs in different rows (different process bands) agree exactly.
  std::vector<double> mine(static_cast<std::size_t>(SoilModelFixture::kRows * SoilModelFixture::kCols * 3), 0.0);
  own([&](int r, int c) {
    const auto i = static_cast<std::size_t>(((r - 1) * SoilModelFixture::kCols + c - 1) * 3);
    mine[i] = s.SoilWater(r, c);
    mine[i + 1] = s.total[r][c];
    mine[i + 2] = m.snowSolid[r][c][1] + 2 * m.snowSolid[r][c][2] + 3 * m.snowSolid[r][c][3];
  });
  MPI_Allreduce(MPI_IN_PLACE, mine.data(), static_cast<int>(mine.size()), MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
  for (int r = 2; r <= SoilModelFixture::kRows; ++r) {
    for (int c = 1; c <= SoilModelFixture::kCols; ++c) {
      if (SoilModelFixture::Zone(r, c) == SoilModelFixture::kNodata) continue;
      for (int q = 0; q < 3; ++q) {
        const auto i = static_cast<std::size_t>(((r - 1) * SoilModelFixture::kCols + c - 1) * 3 + q);
        const auto first = static_cast<std::size_t>((c - 1) * 3 + q);
        EXPECT_EQ(mine[i], mine[first]) << "row " << r << " column " << c << " quantity " << q;
      }
    }
  }
  std::printf("largest solid difference %.3e mm, largest balance residual %.3e mm\n", worstSolid, worstBalance);
}

// Snow slides move snow between cells at the end of the snow step; the layers of every cell
// that gained or lost snow follow, so the snow model and the layers still agree.
TEST(LayeredSnowColumn, SlidesReachTheSnowLayers) {
  CoupledColumns s("layered_snow_slides");
  s.snowMethod = 8;  // temperature index with slides
  s.snowExtra =
      "pack.asc\n0\npack.stat 2001\nsurf.asc\n0\nsurf.stat 2001\nin.asc\n0\nin.stat 2001\nmob.asc\n0\n"
      "mob.stat 2001\ndep.asc\n0\ndep.stat 2001\n55\n1000\n30\n0.5\n1\n1\n1.0\n";
  // Column 1 releases half its snow (the fixture has no exchange between the processes, so
  // rank 0 moves the snow of the cells it holds, among them row 1).
  GridMatrix slope = s.Grid("slope_angle");
  for (int r = 1; r <= SoilModelFixture::kRows; ++r)
    for (int c = 1; c <= SoilModelFixture::kCols; ++c) slope[r][c] = c == 1 ? 40.0 : 0.0;
  for (const char* name : {"slidefraction1", "slidefraction2", "slidefraction3", "slidefraction4"}) s.Add(name, 1.0);
  ASSERT_EQ(s.Build(), 0) << s.f.console.str();
  unsatzonmodellklasse& m = *s.f.model;
  GridMatrix deposition = s.Grid("deposition");
  ASSERT_TRUE(deposition);
  double worst = 0, deposited = 0;
  for (int hour = 1; hour <= 3; ++hour) {
    s.Weather(5.0, -3.0);
    s.SnowStep(hour);
    s.SoilStep(hour);
    for (int r = s.f.firstRow; r <= s.f.lastRow; ++r) {
      for (int c = 1; c <= SoilModelFixture::kCols; ++c) {
        if (!m.IsOwnCell(r, c)) continue;
        worst = std::max(worst, std::fabs(s.solid[r][c] - s.LayerSolid(r, c)));
        deposited = std::max(deposited, deposition[r][c]);
      }
    }
  }
  double all = 0;
  MPI_Allreduce(&deposited, &all, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
  EXPECT_GT(all, 1.0);  // the slides moved snow
  EXPECT_LT(worst, 1e-9);
}

// Water reaching a cold pack without precipitation (poured into the pack's outflow, as the
// surface storage reaches it) freezes only as far as the pack's cold pays its latent heat. With
// the air at 0 °C and the ground below warmer than the pack, heat only flows into the pack, so
// its ice can grow by at most the cold content of its layers over the heat of fusion.
TEST(LayeredSnowColumn, WaterOnAColdPackFreezesOnlyWithItsLatentHeat) {
  CoupledColumns s("layered_snow_refreeze");
  ASSERT_EQ(s.Build(), 0) << s.f.console.str();
  unsatzonmodellklasse& m = *s.f.model;
  auto own = [&](auto visit) {
    for (int r = s.f.firstRow; r <= s.f.lastRow; ++r) {
      for (int c = 1; c <= SoilModelFixture::kCols; ++c) {
        if (m.IsOwnCell(r, c)) visit(r, c);
      }
    }
  };
  for (int hour = 1; hour <= 4; ++hour) {
    s.Weather(5.0, -3.0);
    s.SnowStep(hour);
    // The ground starts warm (see above); the snow lies at -4 °C (-3 °C and the offset of -1).
    if (hour == 1) own([&](int r, int c) { s.temperature[r][c] = 3.0; });
    s.SoilStep(hour);
  }
  // Heat of the [heat_transfer] section and the snow type: ice 2000 J/(kg K) at most, water
  // 4180, dry matter 200 kg/m3 x 850 J/(kg K), heat of fusion 333000 J/kg.
  constexpr double poured = 10, hours = 6;
  std::vector<double> start(static_cast<std::size_t>((SoilModelFixture::kRows + 1) * (SoilModelFixture::kCols + 1)));
  std::vector<double> bound(start.size());
  auto at = [](int r, int c) { return static_cast<std::size_t>(r * (SoilModelFixture::kCols + 1) + c); };
  int cold = 0;
  own([&](int r, int c) {
    double ice = 0, heat = 0, coldest = 0;
    for (int k = 1; k <= kSnowLayers; ++k) {
      const double ws = m.snowSolid[r][c][k], wl = m.snowLiquid[r][c][k], t = m.snowTemperature[r][c][k];
      if (!(ws > 0)) continue;
      ice += ws;
      const double below = std::max(0.0, -t);
      heat += (ws * 2000 + wl * 4180 + 200 * 850 * m.snowThickness[r][c][k]) * below;
      coldest = std::max(coldest, below);
    }
    // The poured water itself is cooled too, at most to the coldest layer.
    heat += poured * hours * 4180 * coldest;
    start[at(r, c)] = ice;
    bound[at(r, c)] = heat / 333000;
    if (ice > 5 && coldest > 1) ++cold;
  });
  int anyCold = 0;
  MPI_Allreduce(&cold, &anyCold, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  ASSERT_GT(anyCold, 0);  // a cold pack lies on the cells
  double worst = -1e9;
  for (int hour = 5; hour < 5 + hours; ++hour) {
    s.Weather(0.0, 0.0);
    s.SnowStep(hour);
    own([&](int r, int c) { m.snowLiquid[r][c][0] += poured; });
    s.SoilStep(hour);
    own([&](int r, int c) {
      double ice = 0;
      for (int k = 1; k <= kSnowLayers; ++k) ice += m.snowSolid[r][c][k];
      worst = std::max(worst, ice - start[at(r, c)] - bound[at(r, c)]);
      EXPECT_LE(ice - start[at(r, c)], bound[at(r, c)] + 1e-9) << "row " << r << " column " << c << " hour " << hour;
    });
  }
  std::printf("ice gained beyond the cold content: %.3e mm at most\n", worst);
}

// The air's warmth above 0 °C reaches a pack through the snow model's melt and not a second time
// through the heat model's surface. With no melt factor (C0 = 0) the snow model melts nothing,
// so a thin pack (one layer of 4 mm) under dry air of +2 to +14 °C ends alike whatever the air:
// conducted from the air, the warmer cells lost their pack within hours. Two heat steps an hour
// in every cell (the count otherwise follows the air), so that the cells' steps are alike.
TEST(LayeredSnowColumn, WarmAirMeltsAPackOnlyThroughTheSnowModel) {
  CoupledColumns s("layered_snow_warm_air");
  s.c0 = 0;
  s.shortestHeatStep = 1800;
  ASSERT_EQ(s.Build(), 0) << s.f.console.str();
  unsatzonmodellklasse& m = *s.f.model;
  CoupledColumns::SetWhole(s.precipitation, 4.0);
  CoupledColumns::SetWhole(s.temperature, -3.0);
  s.SnowStep(1);
  s.SoilStep(1);
  CoupledColumns::SetWhole(s.precipitation, 0.0);
  const auto air = [](int c) { return 2.0 + 4.0 * (c - 1); };
  for (int hour = 2; hour <= 4; ++hour) {
    for (int r = 1; r <= SoilModelFixture::kRows; ++r) {
      for (int c = 1; c <= SoilModelFixture::kCols; ++c) {
        if (SoilModelFixture::Zone(r, c) != SoilModelFixture::kNodata) s.temperature[r][c] = air(c);
      }
    }
    s.SnowStep(hour);
    s.SoilStep(hour);
  }
  for (int r = s.f.firstRow; r <= s.f.lastRow; ++r) {
    ASSERT_GT(s.LayerSolid(r, 1), 1.0) << "row " << r;  // a pack is left to compare
    for (int c = 2; c <= SoilModelFixture::kCols; ++c) {
      if (!m.IsOwnCell(r, c)) continue;
      EXPECT_NEAR(s.LayerSolid(r, c), s.LayerSolid(r, 1), 1e-9)
          << "row " << r << ": the pack under " << air(c) << " °C air against the one under " << air(1) << " °C";
    }
  }
}

// The heat book of every cell through runs that take the column through each of its
// transitions: the heat the layers hold changes by what the book says came in and went out, each
// term as the model keeps it (the soil model's terms, the snow model's new snow and melt). Where
// a scenario puts the state in place as another owner would, the test books the heat that brings
// itself. A transition that gains or loses heat it does not book, or a term left out of the book
// (the heat of the water leaving the pack, the heat refused), shows as a cell whose book does not
// close. The scenarios:
// - snowfall on warm ground, then a thaw with rain: infiltration, the fluxes between the layers,
//   drainage, the percolation through the pack and the water leaving it at its bottom;
// - the top layer's ice taken by another owner, its liquid water left: it leaves the pack as the
//   column loads it;
// - a pond on frozen ground under air at -4 °C: it freezes into the base of a new pack, the
//   next hours' snow falls on it, and warm rain melts it out;
// - a thin pack on frozen ground: the water moving in the frozen soil settles on its freezing
//   curve, which must keep the layers' heat;
// - a pack all but melted on thawed ground at 0 degC, under the snow model's positive energy
//   balance in frost: its surface lies warmer than the air by what lets that balance in, the
//   last ice melts within a heat step, and the soil cannot hold what comes through beyond the
//   temperatures around it; the heat steps refuse it, and the book takes it as refused;
// - a pack made all ice a hair above the cold end of its freezing curve (-10 degC): the column's
//   load would melt the curve's share of liquid water, which would cool the layers below that
//   end, and settles them there with less water than the curve holds; the heat steps must start
//   from the split the layers hold.
struct HeatBookScenario {
  const char* name;
  bool pond = false;
  int hours = 16;
  void (*weather)(int hour, double& mm, double& air) = nullptr;
  // State put in place before the soil step of `hour` (by the test, as another owner would).
  void (*place)(CoupledColumns& s, int hour, int r, int c) = nullptr;
  // What the scenario must show in some cell: refused heat and the heat of the pack's outflow
  // (J/m2), ice frozen from standing water (mm).
  double refused = 0, leaving = 0, frozen = 0;
  // Snow colder than 0 °C fell, and the snow model's melt took snow from the layers.
  bool coldSnowAndMelt = false;
  // The snow model's energy balance ("EnergyBalance", W/m2, and "surftemp") is there for the
  // heat steps' surface; the scenario's `place` sets it.
  bool energyBalance = false;
};

void SnowThenThaw(int hour, double& mm, double& air) {
  mm = hour <= 6 ? 5.0 : 1.0;
  air = hour == 1 ? 3.0 : hour <= 6 ? -3.0 : 4.0;
}

void TopIceTaken(CoupledColumns& s, int hour, int r, int c) {
  if (hour != 7) return;
  unsatzonmodellklasse& m = *s.f.model;
  const int u = static_cast<int>(m.upperIndexSnow[r][c]);
  if (u < 1 || u >= kSnowLayers) return;
  m.snowSolid[r][c][u] = 0;
  m.snowLiquid[r][c][u] += 1;
}

void FrostThenRain(int hour, double& mm, double& air) {
  mm = hour <= 2 ? 0.0 : hour <= 5 ? 3.0 : 2.0;
  air = hour <= 5 ? -4.0 : 6.0;
}

void PondOnFrozenGround(CoupledColumns& s, int hour, int r, int c) {
  if (hour != 1) return;
  unsatzonmodellklasse& m = *s.f.model;
  for (int k = 1; k <= m.LayerCount(); ++k) m.soilTemperature[r][c][k] = -3.0;
  m.pondingStorage[r][c] = 4.0;
}

void ThinPackOnFrozenGround(int hour, double& mm, double& air) {
  mm = hour <= 2 ? 2.0 : 0.0;
  air = hour <= 2 ? -3.0 : -2.0;
}

void FrozenGround(CoupledColumns& s, int hour, int r, int c) {
  unsatzonmodellklasse& m = *s.f.model;
  if (hour == 1) {
    for (int k = 1; k <= m.LayerCount(); ++k) m.soilTemperature[r][c][k] = -1.0;
  }
}

void SnowThenDeepFrost(int hour, double& mm, double& air) {
  mm = hour <= 3 ? 4.0 : 0.0;
  air = hour <= 3 ? -3.0 : -12.0;
}

// All the pack's water frozen at -9.99 degC, its liquid water made ice.
void PackAtTheCurvesEnd(CoupledColumns& s, int hour, int r, int c) {
  if (hour != 4) return;
  unsatzonmodellklasse& m = *s.f.model;
  for (int k = 1; k <= kSnowLayers; ++k) {
    if (!(m.snowSolid[r][c][k] > 0)) continue;
    m.snowSolid[r][c][k] += m.snowLiquid[r][c][k];
    m.snowLiquid[r][c][k] = 0;
    m.snowTemperature[r][c][k] = -9.99;
  }
}

void SnowThenFrost(int hour, double& mm, double& air) {
  mm = hour <= 2 ? 1.0 : 0.0;
  air = hour <= 2 ? -3.0 : -1.0;
}

// In hour 3 the pack's ice all but melted (0.5 mm of it left, the rest liquid, at 0 degC) on
// ground thawed at +0.05 degC, and from then on the energy balance of a melting pack (300 W/m2).
void MeltingPackUnderTheSun(CoupledColumns& s, int hour, int r, int c) {
  if (hour < 3) return;
  unsatzonmodellklasse& m = *s.f.model;
  s.Grid("EnergyBalance")[r][c] = 300.0;
  s.Grid("surftemp")[r][c] = 273.16;  // 0 degC
  if (hour != 3) return;
  for (int k = 1; k <= m.LayerCount(); ++k) m.soilTemperature[r][c][k] = 0.05;
  for (int k = 1; k <= kSnowLayers; ++k) {
    if (!(m.snowSolid[r][c][k] > 0.5)) continue;
    m.snowLiquid[r][c][k] += m.snowSolid[r][c][k] - 0.5;
    m.snowSolid[r][c][k] = 0.5;
    m.snowTemperature[r][c][k] = 0.0;
  }
}

TEST(LayeredSnowColumn, TheHeatBookOfEveryCellCloses) {
  const HeatBookScenario scenarios[] = {
      // The melt water left the pack with its latent heat (at least that of 1 mm, 334 kJ/m2).
      {"snowfall and thaw", false, 16, SnowThenThaw, nullptr, 0, 334e3, 0, true},
      {"ice taken, water left", false, 9, SnowThenThaw, TopIceTaken, 0, 1e3},
      {"pond freezing", true, 10, FrostThenRain, PondOnFrozenGround, 0, 0, 1.0},
      {"thin pack on frozen ground", false, 6, ThinPackOnFrozenGround, FrozenGround},
      {"pack at the end of its freezing curve", false, 6, SnowThenDeepFrost, PackAtTheCurvesEnd},
      // Refused: at least 1 kJ/m2 in some cell.
      {"melting pack under the sun", false, 5, SnowThenFrost, MeltingPackUnderTheSun, 1e3, 0, 0, false, true},
  };
  for (const HeatBookScenario& k : scenarios) {
    SCOPED_TRACE(k.name);
    CoupledColumns s(std::string("layered_snow_heat_book_") + std::to_string(&k - scenarios));
    s.pond = k.pond;
    if (k.energyBalance) {
      s.Add("EnergyBalance", 0.0);
      s.Add("surftemp", 263.16);
    }
    ASSERT_EQ(s.Build(), 0) << s.f.console.str();
    unsatzonmodellklasse& m = *s.f.model;
    using U = unsatzonmodellklasse;
    m.StartHeatBook();
    GridMatrix frozenGrid = s.Grid("standing_water_frozen");
    struct Book {
      double held = 0, in = 0, out = 0, size = 0, placed = 0, frozen = 0;
    };
    const auto bookOf = [&](int r, int c, const Book& before) {
      Book b;
      b.held = m.HeldHeatJ(r, c);
      b.placed = before.placed;
      b.frozen = before.frozen;
      for (U::HeatTerm t : {U::kHeatSurface, U::kHeatLower, U::kHeatWaterMoved, U::kHeatStartProfile}) {
        b.in += m.HeatBookJ(t, r, c);
        b.size = std::max(b.size, std::fabs(m.HeatBookJ(t, r, c)));
      }
      b.in += s.snow->LayerHeatAddedJ(r, c);
      for (U::HeatTerm t : {U::kHeatRefused, U::kHeatPackOutflow}) {
        b.out += m.HeatBookJ(t, r, c);
        b.size = std::max(b.size, std::fabs(m.HeatBookJ(t, r, c)));
      }
      b.out += s.snow->LayerHeatRemovedJ(r, c);
      b.size = std::max({b.size, std::fabs(s.snow->LayerHeatAddedJ(r, c)), std::fabs(s.snow->LayerHeatRemovedJ(r, c)),
                         std::fabs(b.placed)});
      return b;
    };
    const auto own = [&](auto visit) {
      for (int r = s.f.firstRow; r <= s.f.lastRow; ++r) {
        for (int c = 1; c <= SoilModelFixture::kCols; ++c) {
          if (m.IsOwnCell(r, c)) visit(r, c);
        }
      }
    };
    const auto index = [](int r, int c) { return static_cast<std::size_t>(r * (SoilModelFixture::kCols + 1) + c); };
    std::vector<Book> start(index(SoilModelFixture::kRows + 1, 0)), now(start.size());
    own([&](int r, int c) { start[index(r, c)] = now[index(r, c)] = bookOf(r, c, Book{}); });
    for (int hour = 1; hour <= k.hours; ++hour) {
      double mm = 0, air = 0;
      k.weather(hour, mm, air);
      s.Weather(mm, air);
      s.SnowStep(hour);
      if (k.place) {
        own([&](int r, int c) {
          const double before = m.HeldHeatJ(r, c);
          k.place(s, hour, r, c);
          now[index(r, c)].placed += m.HeldHeatJ(r, c) - before;
        });
      }
      s.SoilStep(hour);
      own([&](int r, int c) {
        Book& b = now[index(r, c)];
        if (frozenGrid) b.frozen += frozenGrid[r][c];
        b = bookOf(r, c, b);
      });
    }
    m.GatherLinkCellHeatBook();
    double worst = 0, refused = 0, leaving = 0, frozen = 0, newSnow = 0, melt = 0;
    own([&](int r, int c) {
      const Book& a = start[index(r, c)];
      const Book b = bookOf(r, c, now[index(r, c)]);
      const double held = b.held - a.held, net = (b.in - a.in) - (b.out - a.out) + b.placed;
      const double bound = 1e-9 * std::max(std::fabs(held), b.size);
      worst = std::max(worst, std::fabs(held - net) / std::max(std::fabs(held), b.size));
      EXPECT_NEAR(held, net, bound) << "row " << r << ", column " << c << ": held " << a.held << " -> " << b.held
                                    << " J/m2, booked " << b.in - a.in << " in and " << b.out - a.out << " out, "
                                    << b.placed << " placed";
      refused = std::max(refused, m.HeatBookJ(U::kHeatRefused, r, c));
      leaving = std::max(leaving, m.HeatBookJ(U::kHeatPackOutflow, r, c));
      frozen = std::max(frozen, b.frozen);
      newSnow = std::min(newSnow, s.snow->LayerHeatAddedJ(r, c));
      melt = std::max(melt, std::fabs(s.snow->LayerHeatRemovedJ(r, c)));
    });
    // Over all processes: a band may hold none of the cells that show it.
    double most[5] = {refused, leaving, frozen, -newSnow, melt};
    MPI_Allreduce(MPI_IN_PLACE, most, 5, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    refused = most[0], leaving = most[1], frozen = most[2], newSnow = -most[3], melt = most[4];
    std::printf("%s: closing error %.3e of the largest term at most, refused %.3e J/m2, pack outflow %.3e J/m2, "
                "standing water frozen %.3f mm\n",
                k.name, worst, refused, leaving, frozen);
    EXPECT_GE(refused, k.refused);
    EXPECT_GE(leaving, k.leaving);
    EXPECT_GE(frozen, k.frozen);
    if (k.coldSnowAndMelt) {
      EXPECT_LT(newSnow, 0.0);
      EXPECT_GT(melt, 0.0);
    }
  }
}

// Heat put into one transition of the columns' state and booked nowhere must show in the book
// by just that much: a book that closes whatever happens (a term taken as the change of what is
// held less the others) would hide it. Each row runs a scenario of the test above with one
// transition changed, as a fault in it would change it: the layers end 1 mK warmer, or the ice
// that froze on the ground joins the pack with 50 J/m2 more than its heat. The stand-ins run
// the model's own process and add the error before or after it, measuring what they put in.
// The transitions: snow added by the snow model (the stacks it hands over), the pack as the
// column loads it, the heat steps, the water steps in the soil and through the pack (a layer's
// temperature changed before the heat of its water is booked), the percolation and merging
// through the pack after the water steps, and the ice of standing water joining the pack's base.
// A row with nothing put in must close.
enum class HeatError { kNone, kSnowAdded, kLoaded, kHeatStep, kWaterStep, kPackWaterStep, kPercolation, kFrozenBase };

constexpr double kErrorKelvin = 1e-3;
constexpr double kErrorJoules = 50;

std::size_t Index(int r, int c) { return static_cast<std::size_t>(r * (SoilModelFixture::kCols + 1) + c); }

struct HeatInjection {
  HeatError at = HeatError::kNone;
  unsatzonmodellklasse* model = nullptr;
  // Per cell, the heat put in (J/m2); each cell's column runs on one thread.
  std::vector<double> joules = std::vector<double>(Index(SoilModelFixture::kRows + 1, 0), 0.0);
  SnowPercolationParameters pack;

  double& Of(int r, int c) { return joules[Index(r, c)]; }
  const ColumnHeatContext& Heat() const { return model->HeatContextForTests(); }

  // Layer i of the column 1 mK warmer, its ice and water kept.
  void Warm(ColumnCell& cell, ColumnWork& w, int i) {
    const double before = ColumnHeldHeat(Heat().settings, *cell.soil, w, w.top);
    w.temperature[i] += kErrorKelvin;
    Of(cell.row, cell.column) += ColumnHeldHeat(Heat().settings, *cell.soil, w, w.top) - before;
  }
  // Snow layer i of the column 1 mK warmer, its ice and water kept: those the pack holds (the
  // ice the last percolation left, of the water content the column holds), not the share of the
  // last heat step, which the water steps have made stale.
  void WarmPackLayer(ColumnCell& cell, ColumnWork& w, int i) {
    const int k = i + w.SnowLayerCount();
    const double dz = w.dz[i], total = w.theta[i] * 1000 * dz, ice = std::min(cell.snowLayers.solid[k], total);
    const double before = SnowLayerHeat(pack, k, ice, total - ice, dz, w.temperature[i]);
    w.temperature[i] += kErrorKelvin;
    Of(cell.row, cell.column) += SnowLayerHeat(pack, k, ice, total - ice, dz, w.temperature[i]) - before;
  }
  // The uppermost snow layer with ice 1 mK warmer in the stacks the snow model and the load leave.
  void WarmStackedPack(int r, int c) {
    const int u = static_cast<int>(model->upperIndexSnow[r][c]);
    if (u < 1 || u > kSnowLayers || !(model->snowSolid[r][c][u] > 0)) return;
    const double before = model->HeldHeatJ(r, c);
    model->snowTemperature[r][c][u] += kErrorKelvin;
    Of(r, c) += model->HeldHeatJ(r, c) - before;
  }

  static HeatInjection& From(void* context) { return *static_cast<HeatInjection*>(context); }
  static int CountHeatSteps(void* context, ColumnCell& cell, ColumnWork& w) {
    HeatInjection& in = From(context);
    in.WarmStackedPack(cell.row, cell.column);
    return CountHeatStepsOfCell(in.Heat(), cell, w);
  }
  static void TakeHeatSteps(void* context, ColumnCell& cell, ColumnWork& w, int steps, double length) {
    HeatInjection& in = From(context);
    if (in.at == HeatError::kWaterStep) in.Warm(cell, w, w.LayerCount());
    TakeHeatStepsOfCell(in.Heat(), cell, w, steps, length);
    if (in.at == HeatError::kHeatStep) in.Warm(cell, w, w.LayerCount());
  }
  static void Percolate(void* context, ColumnCell& cell, ColumnWork& w, int pass) {
    HeatInjection& in = From(context);
    if (in.at == HeatError::kPackWaterStep && pass == 2 && w.top < 0) in.WarmPackLayer(cell, w, w.top + 1);
    in.model->PercolateSnow(cell, w, pass);
    if (in.at == HeatError::kPercolation && pass == 2 && w.top < 0) in.Warm(cell, w, w.top + 1);
  }
  static double Freeze(void* context, ColumnCell& cell, ColumnWork& w, double mm, double& heat, double& iceHeat) {
    HeatInjection& in = From(context);
    const double frozen = FreezeStandingWaterOfCell(in.Heat(), cell, w, mm, heat, iceHeat);
    if (frozen > 0) {
      iceHeat += kErrorJoules;
      in.Of(cell.row, cell.column) += kErrorJoules;
    }
    return frozen;
  }
  void Attach() {
    // The pack's heat as the model counts it (SnowLayerHeat of the snow type).
    const LayerHeatConstants constants = model->GetLayerHeatConstants();
    pack.heatCapacityWater = constants.cWater;
    pack.heatCapacityIce = constants.cIce0;
    pack.heatCapacityIce20 = constants.cIce20;
    pack.latentHeat = constants.latentHeat;
    pack.UseSnowType((*model->GetSnowTypes())[1]);
    ColumnStandIns& t = model->ColumnStandInsForTests();
    t.context = t.heatContext = this;
    if (at == HeatError::kLoaded) t.heatStepCount = CountHeatSteps;
    if (at == HeatError::kHeatStep || at == HeatError::kWaterStep) t.heatSteps = TakeHeatSteps;
    if (at == HeatError::kPercolation || at == HeatError::kPackWaterStep) t.snowPercolation = Percolate;
    if (at == HeatError::kFrozenBase) t.freezeStanding = Freeze;
  }
};

TEST(LayeredSnowColumn, HeatPutIntoAnyTransitionOpensTheBookByThatMuch) {
  struct Case {
    const char* name;
    HeatError at;
    bool pond;
    int hours;
    void (*weather)(int hour, double& mm, double& air);
    void (*place)(CoupledColumns& s, int hour, int r, int c);
    // The book is off by all that was put in; or, where some of it drains with the water the
    // percolation lets go at the warmer temperature (booked as the pack's outflow), by no less
    // than this share of it.
    double least = 1;
  };
  const Case cases[] = {
      {"nothing", HeatError::kNone, false, 8, SnowThenThaw, nullptr},
      {"snow added", HeatError::kSnowAdded, false, 8, SnowThenThaw, nullptr},
      {"pack loaded", HeatError::kLoaded, false, 8, SnowThenThaw, nullptr},
      {"heat step", HeatError::kHeatStep, false, 8, SnowThenThaw, nullptr},
      {"water step", HeatError::kWaterStep, false, 8, SnowThenThaw, nullptr},
      {"water step through the pack", HeatError::kPackWaterStep, false, 8, SnowThenThaw, nullptr, 0.5},
      {"percolation and merging", HeatError::kPercolation, false, 8, SnowThenThaw, nullptr},
      {"standing water frozen into the base", HeatError::kFrozenBase, true, 4, FrostThenRain, PondOnFrozenGround},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CoupledColumns s(std::string("layered_snow_heat_error_") + std::to_string(&k - cases));
    s.pond = k.pond;
    ASSERT_EQ(s.Build(), 0) << s.f.console.str();
    unsatzonmodellklasse& m = *s.f.model;
    using U = unsatzonmodellklasse;
    HeatInjection in;
    in.at = k.at;
    in.model = &m;
    in.Attach();
    m.StartHeatBook();
    const auto own = [&](auto visit) {
      for (int r = s.f.firstRow; r <= s.f.lastRow; ++r) {
        for (int c = 1; c <= SoilModelFixture::kCols; ++c) {
          if (m.IsOwnCell(r, c)) visit(r, c);
        }
      }
    };
    // inputs - outputs - held, and the largest term, per cell.
    const auto book = [&](int r, int c, double& size) {
      double net = s.snow->LayerHeatAddedJ(r, c) - s.snow->LayerHeatRemovedJ(r, c) - m.HeldHeatJ(r, c);
      size = std::max({std::fabs(s.snow->LayerHeatAddedJ(r, c)), std::fabs(s.snow->LayerHeatRemovedJ(r, c)),
                       std::fabs(m.HeldHeatJ(r, c))});
      for (U::HeatTerm t : {U::kHeatSurface, U::kHeatLower, U::kHeatWaterMoved, U::kHeatStartProfile, U::kHeatRefused,
                            U::kHeatPackOutflow}) {
        const bool out = t == U::kHeatRefused || t == U::kHeatPackOutflow;
        net += out ? -m.HeatBookJ(t, r, c) : m.HeatBookJ(t, r, c);
        size = std::max(size, std::fabs(m.HeatBookJ(t, r, c)));
      }
      return net;
    };
    std::vector<double> start(in.joules.size(), 0.0), placed(start.size(), 0.0);
    own([&](int r, int c) {
      double size = 0;
      start[Index(r, c)] = book(r, c, size);
    });
    for (int hour = 1; hour <= k.hours; ++hour) {
      double mm = 0, air = 0;
      k.weather(hour, mm, air);
      s.Weather(mm, air);
      s.SnowStep(hour);
      if (k.at == HeatError::kSnowAdded && mm > 0 && air < 0) own([&](int r, int c) { in.WarmStackedPack(r, c); });
      if (k.place) {
        // Put in place as another owner would: booked here.
        own([&](int r, int c) {
          const double before = m.HeldHeatJ(r, c);
          k.place(s, hour, r, c);
          placed[Index(r, c)] += m.HeldHeatJ(r, c) - before;
        });
      }
      s.SoilStep(hour);
    }
    m.GatherLinkCellHeatBook();
    double put = 0;
    own([&](int r, int c) {
      double size = 0;
      const double error = start[Index(r, c)] - book(r, c, size) - placed[Index(r, c)];
      const double injected = in.Of(r, c);
      put += injected;
      // The error is what was put in, to the book's own closing bound.
      const double bound = 1e-9 * size + 1e-6 * std::fabs(injected);
      if (k.least == 1) {
        EXPECT_NEAR(error, injected, bound) << "row " << r << ", column " << c << ": the book is off by " << error
                                            << " J/m2, " << injected << " put in";
      } else {
        EXPECT_GE(error, k.least * injected - bound)
            << "row " << r << ", column " << c << ", " << injected << " put in";
        EXPECT_LE(error, injected + bound) << "row " << r << ", column " << c << ", " << injected << " put in";
      }
    });
    MPI_Allreduce(MPI_IN_PLACE, &put, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    std::printf("%s: %.3e J/m2 put in\n", k.name, put);
    // The transition took place: the row shows a book that does not close.
    if (k.at != HeatError::kNone) {
      EXPECT_GT(std::fabs(put), 1.0);
    }
  }
}

// Water standing under a wet pack in frost, on saturated ground a hair below 0 degC, enters the pack only
// as ice: the pack's liquid water grows no more than that of the same pack without the pond. Two
// runs alike but for a pond of 3 mm: four hours of snow at -3 degC on warm ground, two of rain at
// +1 degC wetting the pack, then four dry hours at -2 degC. The pack's base holds liquid water on
// its freezing curve: freezing the pond with the base's cold warmed it along that curve, which
// melted about as much of its ice as froze, and ice that the ground froze took the curve's share
// as liquid when it joined the base (0.19 mm of ice brought 0.011 mm of water).
TEST(LayeredSnowColumn, StandingWaterEntersAPackOnlyAsIce) {
  struct Pack {
    double ice = 0, liquid = 0, pond = 0;
  };
  const auto run = [](double pondMm, std::vector<Pack>& start, std::vector<Pack>& end) {
    CoupledColumns s(pondMm > 0 ? "layered_snow_pond_freezes" : "layered_snow_no_pond");
    s.pond = true;
    if (s.Build() != 0) return false;
    unsatzonmodellklasse& m = *s.f.model;
    const auto own = [&](auto visit) {
      for (int r = s.f.firstRow; r <= s.f.lastRow; ++r) {
        for (int c = 1; c <= SoilModelFixture::kCols; ++c) {
          if (m.IsOwnCell(r, c)) visit(r, c);
        }
      }
    };
    const auto pack = [&](int r, int c) {
      Pack p;
      for (int k = 1; k <= kSnowLayers; ++k) {
        p.ice += m.snowSolid[r][c][k];
        p.liquid += m.snowLiquid[r][c][k];
      }
      p.pond = m.pondingStorage[r][c];
      return p;
    };
    for (int hour = 1; hour <= 10; ++hour) {
      const bool snow = hour <= 4, rain = hour == 5 || hour == 6;
      s.Weather(snow ? 5.0 : rain ? 2.0 : 0.0, snow ? -3.0 : rain ? 1.0 : -2.0);
      s.SnowStep(hour);
      if (hour == 1) own([&](int r, int c) { s.temperature[r][c] = 3.0; });
      if (hour == 7) {
        own([&](int r, int c) {
          // Saturated ground a hair below 0 degC: it takes none of the pond and has no cold to give.
          for (int k = 1; k <= m.LayerCount(); ++k) {
            m.soilTemperature[r][c][k] = -0.05;
            m.theta[r][c][k] = s.f.soilTable[1].theta_sat[static_cast<std::size_t>(k)];
          }
          m.pondingStorage[r][c] = pondMm;
          start.push_back(pack(r, c));
        });
      }
      s.SoilStep(hour);
    }
    own([&](int r, int c) { end.push_back(pack(r, c)); });
    return true;
  };
  std::vector<Pack> dryStart, dryEnd, pondStart, pondEnd;
  ASSERT_TRUE(run(0, dryStart, dryEnd));
  ASSERT_TRUE(run(3, pondStart, pondEnd));
  ASSERT_EQ(dryEnd.size(), pondEnd.size());
  double worst = -1e9;
  for (std::size_t i = 0; i < pondEnd.size(); ++i) {
    SCOPED_TRACE("cell " + std::to_string(i));
    ASSERT_GT(pondStart[i].liquid, 0.1) << "the pack holds liquid water";
    const double ice = (pondEnd[i].ice - pondStart[i].ice) - (dryEnd[i].ice - dryStart[i].ice);
    const double liquid = (pondEnd[i].liquid - pondStart[i].liquid) - (dryEnd[i].liquid - dryStart[i].liquid);
    const double lost = pondStart[i].pond - pondEnd[i].pond;
    worst = std::max(worst, liquid);
    EXPECT_LE(liquid, 1e-4 * lost + 1e-9) << "the pond lost " << lost << " mm, the pack's ice grew by " << ice
                                          << " mm beyond the dry run's";
  }
  std::printf("the pack's liquid water beyond the dry run's: %.3e mm at most\n", worst);
}

// The values of a grid as written in Kalmo's binary single-precision form (twelve floats of
// header: ncols, nrows, ...; then the values), row by row from the top.
std::vector<std::vector<double>> ReadBinaryGridValues(const std::string& file) {
  const std::string bytes = ReadFile(file);
  std::vector<std::vector<double>> rows;
  std::vector<float> all(bytes.size() / sizeof(float));
  std::memcpy(all.data(), bytes.data(), all.size() * sizeof(float));
  if (all.size() < 12) return rows;
  const auto cols = static_cast<std::size_t>(all[0]), count = static_cast<std::size_t>(all[1]);
  if (all.size() != 12 + cols * count) return rows;
  for (std::size_t r = 0; r < count; ++r) {
    rows.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(12 + r * cols),
                      all.begin() + static_cast<std::ptrdiff_t>(12 + (r + 1) * cols));
  }
  return rows;
}

// A pond on every cell and one tracer, at 1 in the soil and the groundwater, that does not decay.
void PondWithOneTracer(CoupledColumns& s, bool evaporating) {
  s.pond = true;
  s.tracers.resize(2);
  TracerRecord& t = s.tracers[1];
  t.name = "cl_";
  t.evaporating = evaporating ? 1 : 0;
  t.soilini = t.gwini = 1;
  t.half_time = -9999;
  // The snow model lets no more than this concentration leave with the outflow (0: nothing).
  t.max_conc = 100;
  t.path = s.f.dir.Path().string() + "/";
}

// Water standing on the ground in frost freezes into the pack's base and takes its tracer along:
// a pond of 4 mm holding 2 units per mm on ground at -3 °C under air at -10 °C. The ice carries
// the pond's concentration into the snow model's tracer storage, and what is left of the pond
// keeps it. Warm air then melts the thin pack out, and the tracer leaves with its outflow.
TEST(LayeredSnowColumn, WaterFreezingOnTheGroundTakesItsTracerIntoThePack) {
  for (const bool evaporating : {false, true}) {
    SCOPED_TRACE(evaporating ? "a concentration" : "an amount");
    CoupledColumns s(evaporating ? "layered_snow_freeze_conc" : "layered_snow_freeze_amount");
    PondWithOneTracer(s, evaporating);
    // Written every hour (write code 2), the ice that froze in is there for the run's checks.
    s.frozenEntry = "frozen.asc\n2 write code\n";
    s.Add("MPIHelper", 0.0);  // the gathering of a written grid
    ASSERT_EQ(s.Build(), 0) << s.f.console.str();
    unsatzonmodellklasse& m = *s.f.model;
    const SoilTracer& soilTracer = m.Tracers()[1];
    const GridMatrix pack = s.Grid("concstor_tracer_1_snow_model");
    const GridMatrix frozen = s.Grid("standing_water_frozen");
    ASSERT_TRUE(pack && frozen);
    auto own = [&](auto visit) {
      for (int r = s.f.firstRow; r <= s.f.lastRow; ++r) {
        for (int c = 1; c <= SoilModelFixture::kCols; ++c) {
          if (m.IsOwnCell(r, c)) visit(r, c);
        }
      }
    };
    s.Weather(0.0, 5.0);
    s.SnowStep(1);
    s.SoilStep(1);
    constexpr double pondMm = 4, perMm = 2;
    own([&](int r, int c) {
      for (int k = 1; k <= m.LayerCount(); ++k) m.soilTemperature[r][c][k] = -3;
      m.pondingStorage[r][c] = pondMm;
      soilTracer.storage[r][c][0] = evaporating ? perMm : perMm * pondMm;
    });
    s.Weather(0.0, -10.0);
    s.SnowStep(2);
    s.SoilStep(2);
    int froze = 0;
    own([&](int r, int c) {
      SCOPED_TRACE("row " + std::to_string(r) + " column " + std::to_string(c));
      if (!(frozen[r][c] > 0)) return;
      ++froze;
      EXPECT_NEAR(s.LayerSolid(r, c), frozen[r][c], 1e-9) << "the ice is the pack";
      if (evaporating) {
        EXPECT_NEAR(pack[r][c], perMm, 1e-9);
        if (m.pondingStorage[r][c] > 0) {
          EXPECT_NEAR(soilTracer.storage[r][c][0], perMm, 1e-9);
        }
      } else {
        EXPECT_NEAR(pack[r][c], perMm * frozen[r][c], 1e-9);
        EXPECT_NEAR(soilTracer.storage[r][c][0], perMm * m.pondingStorage[r][c], 1e-9) << "the pond keeps its share";
      }
    });
    int anyFroze = 0;
    MPI_Allreduce(&froze, &anyFroze, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    ASSERT_GT(anyFroze, 0) << "the pond froze on some cell";
    MPI_Barrier(MPI_COMM_WORLD);
    // Rank 0 writes the hour's file; its own cells are those it wrote from its band (this
    // harness sets up no gathering of the other bands for binary output).
    if (s.f.rank == 0) {
      const std::vector<std::vector<double>> written = ReadBinaryGridValues(s.f.dir.File("frozen_20010301.002"));
      ASSERT_EQ(written.size(), static_cast<std::size_t>(SoilModelFixture::kRows));
      int checked = 0;
      own([&](int r, int c) {
        const double v = written[static_cast<std::size_t>(r - 1)][static_cast<std::size_t>(c - 1)];
        EXPECT_NEAR(v, frozen[r][c], 1e-5 * (1 + frozen[r][c])) << "row " << r << " column " << c;
        checked += frozen[r][c] > 0;
      });
      EXPECT_GT(checked, 0) << "a cell of rank 0 where the pond froze";
    }
    if (evaporating) continue;
    for (int hour = 3; hour <= 5; ++hour) {
      s.Weather(0.0, 10.0);
      s.SnowStep(hour);
      s.SoilStep(hour);
    }
    own([&](int r, int c) {
      EXPECT_EQ(s.LayerSolid(r, c), 0.0);
      EXPECT_NEAR(pack[r][c], 0.0, 1e-12) << "row " << r << " column " << c << ": the tracer left with the melt";
    });
  }
}

// A pond of 4 mm under a pack soaks into the top soil with its tracer. The pond, the soil and
// the groundwater all hold 1 unit per mm of chloride: whatever moves, every layer keeps 1 per mm
// (without the tracer the soaked water dilutes layer 1, to about 0.9 here), and what the soil
// took of the pond left the surface store with its tracer.
TEST(LayeredSnowColumn, WaterSoakingUnderAPackTakesItsTracerIntoTheSoil) {
  CoupledColumns s("layered_snow_soak_amount");
  PondWithOneTracer(s, false);
  ASSERT_EQ(s.Build(), 0) << s.f.console.str();
  unsatzonmodellklasse& m = *s.f.model;
  const SoilTracer& soilTracer = m.Tracers()[1];
  auto own = [&](auto visit) {
    for (int r = s.f.firstRow; r <= s.f.lastRow; ++r) {
      for (int c = 1; c <= SoilModelFixture::kCols; ++c) {
        if (m.IsOwnCell(r, c)) visit(r, c);
      }
    }
  };
  s.Weather(10.0, -5.0);
  s.SnowStep(1);
  s.SoilStep(1);
  constexpr double pondMm = 4;
  own([&](int r, int c) {
    // Warm ground: the pond soaks in and does not freeze.
    for (int k = 1; k <= m.LayerCount(); ++k) m.soilTemperature[r][c][k] = 2;
    m.pondingStorage[r][c] = pondMm;
    soilTracer.storage[r][c][0] = pondMm;
    for (int k = 1; k <= m.LayerCount(); ++k) {
      soilTracer.storage[r][c][k] = 1000 * m.theta[r][c][k] * s.f.soilTable[1].thickness[k];
    }
  });
  s.Weather(0.0, -3.0);
  s.SnowStep(2);
  s.SoilStep(2);
  int soaked = 0;
  own([&](int r, int c) {
    SCOPED_TRACE("row " + std::to_string(r) + " column " + std::to_string(c));
    ASSERT_GT(s.LayerSolid(r, c), 0.0) << "under a pack";
    if (m.pondingStorage[r][c] < pondMm) ++soaked;
    for (int k = 1; k <= 2; ++k) {
      const double water = 1000 * m.theta[r][c][k] * s.f.soilTable[1].thickness[k];
      EXPECT_NEAR(soilTracer.storage[r][c][k] / water, 1.0, 1e-6) << "layer " << k;
    }
    EXPECT_NEAR(soilTracer.storage[r][c][0], m.pondingStorage[r][c], 1e-6) << "the pond keeps its own share";
  });
  int anySoaked = 0;
  MPI_Allreduce(&soaked, &anySoaked, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  ASSERT_GT(anySoaked, 0) << "the pond soaked in on some cell";
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::test
