// Heat transfer of the soil model on the small basin at any process count: the start profile of
// the first step, the profiles of cells wholly under glacier and the heat they bring, and the
// soil-temperature pre-spin-up (degree days, the temperature at the top of the permafrost, the
// start profile).

#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "soil/soil_model_fixture.h"
#include "support/thrown_code.h"

namespace kalmo::test {
namespace {
namespace KALMO_TEST_FILE {

using F = SoilModelFixture;

// Lower boundary 10 °C at 0 m, -0.005 K/m; default n-factors 0.9 (freezing) and 0.8 (thawing).
std::string HeatSection(int method) {
  std::ostringstream s;
  s << "[heat_transfer]\n1 switch\n" << method << " method of heat transfer modelling\n0\n0\n";
  const double values[19] = {10,   -0.005, 850,  1600, 0.6, 2e-10, 0.55, 2.3, 4180, 1900,
                             2000, 333000, 1000, 1.25, 0.5, 60,    1800, 0.9, 0.8};
  for (double v : values) s << v << "\n";
  s << "temp_cp.txt\nthaw.stat 0\ntemper.stk\n0\nthawdepth.asc\n0\nse.stk\n0\n";
  return s.str();
}

class HeatBasin {
 public:
  HeatBasin(const std::string& name, bool heatOn, double air) : f(name) {
    f.AddBasinGrids();
    f.AddGrid("temperature", [air](int, int) { return air; });
    airGrid = f.grids.back();
    f.AddGrid("precipitation", [](int, int) { return 0.0; });
    SoilRun run;
    run.iniGwLevel = 0.6;
    if (heatOn) run.extraSections = HeatSection(1);
    code = f.Make(run);
    if (code != 0) return;
    f.model->SelectWaterInputGrid(false);
    InCaseDir([&] { f.model->InitTracers(code, 0, nullptr, f.registry.Entries(), f.registry.Capacity()); });
  }

  template <typename Call>
  void InCaseDir(Call call) {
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

  void SetAir(double t) {
    for (int r = 1; r <= F::kRows; ++r) {
      for (int c = 1; c <= F::kCols; ++c) {
        if (F::Zone(r, c) != F::kNodata) airGrid[r][c] = t;
      }
    }
  }

  bool Own(int r) const { return r >= f.firstRow && r <= f.lastRow; }

  F f;
  GridMatrix airGrid = nullptr;
  int code = 0;
};

TEST(SoilHeat, FirstStepProfileAndGlacierCells) {
  HeatBasin b("soil_heat_step", true, 8.0);
  ASSERT_EQ(b.code, 0) << b.f.console.str();
  unsatzonmodellklasse& m = *b.f.model;
  const int L = m.LayerCount();
  b.InCaseDir([&] { m.BeginTimeStep(1, 1, 5, 2000); });
  // Linear between the air at the surface and the lower boundary at the column's bottom.
  for (int r = b.f.firstRow; r <= b.f.lastRow; ++r) {
    for (int c = 1; c <= F::kCols; ++c) {
      if (!m.IsOwnCell(r, c)) continue;
      const double lower = -0.005 * F::Elevation(r, c) + 10;
      EXPECT_DOUBLE_EQ(m.soilTemperature[r][c][0], lower);
      for (int k = 1; k <= L; ++k) {
        const double a = (k - 0.5) * 0.1 / (L * 0.1);
        EXPECT_NEAR(m.soilTemperature[r][c][k], a * lower + (1 - a) * 8.0, 1e-9) << r << " " << c << " " << k;
      }
    }
  }
  b.InCaseDir([&] {
    m.RunTimeStep(1, 1, 5, 2000);
    m.EndTimeStep();
  });
  EXPECT_FALSE(m.temperatureProfilePending);
  // Cells wholly under glacier take the nearest computed cell of the grid, moved by 0.7 K per
  // 100 m, whichever process computes it: (5,1) the cell above it, also when row 4 lies in
  // another band; (6,1) the cell (5,2) to its upper right.
  auto expectFrom = [&](int r, int c, int fr, int fc) {
    // The found cell's levels 0..L and level-1 height, from the process that computes it.
    std::vector<double> source(static_cast<std::size_t>(L) + 2, 0.0);
    if (m.IsOwnCell(fr, fc)) {
      for (int k = 0; k <= L; ++k) source[static_cast<std::size_t>(k)] = m.soilTemperature[fr][fc][k];
      source[static_cast<std::size_t>(L) + 1] = m.geodeticHeads[fr][fc][1];
    }
    MPI_Bcast(source.data(), L + 2, MPI_DOUBLE, F::OwnerOfRow(fr), MPI_COMM_WORLD);
    if (!b.Own(r)) return;
    const double shift = (source[static_cast<std::size_t>(L) + 1] - m.geodeticHeads[r][c][1]) * 0.007;
    EXPECT_NE(shift, 0.0);
    for (int k = 0; k <= L; ++k) {
      EXPECT_NEAR(m.soilTemperature[r][c][k], source[static_cast<std::size_t>(k)] + shift, 1e-12)
          << r << " " << c << " level " << k;
    }
  };
  expectFrom(5, 1, 4, 1);
  expectFrom(6, 1, 5, 2);
  // An unfrozen column over a warm lower boundary: no thaw depth, all pore water liquid.
  const int thaw = m.FindGrid("ThawDepthTMod");
  ASSERT_GT(thaw, 0);
  for (int r = b.f.firstRow; r <= b.f.lastRow; ++r) {
    if (!m.IsOwnCell(r, 3)) continue;
    EXPECT_EQ(b.f.table[thaw].grid[r][3], 0.0);
    for (int k = 1; k <= L; ++k) EXPECT_EQ(m.soilSE[r][3][k], 1.0);
  }
}

// The soil of a cell wholly under glacier is not stepped: it takes the profile of its nearest
// computed cell, and the heat that brings is booked as its own term. Over a cold start and a day
// of warming air every cell's heat held changes by what its book says came in and went out; the
// glacier cells' soil, following warming neighbours, gains heat through that term alone.
TEST(SoilHeat, CellsUnderGlacierBookTheHeatTheirProfileBrings) {
  HeatBasin b("soil_heat_glacier_book", true, 2.0);
  ASSERT_EQ(b.code, 0) << b.f.console.str();
  unsatzonmodellklasse& m = *b.f.model;
  using U = unsatzonmodellklasse;
  m.StartHeatBook();
  struct Book {
    double held = 0, in = 0, out = 0, size = 0;
  };
  const auto bookOf = [&](int r, int c) {
    Book k;
    k.held = m.HeldHeatJ(r, c);
    for (U::HeatTerm t : {U::kHeatSurface, U::kHeatLower, U::kHeatWaterMoved, U::kHeatStartProfile,
                          U::kHeatUnderGlacier, U::kHeatRefused, U::kHeatPackOutflow}) {
      const bool out = t == U::kHeatRefused || t == U::kHeatPackOutflow;
      (out ? k.out : k.in) += m.HeatBookJ(t, r, c);
      k.size = std::max(k.size, std::fabs(m.HeatBookJ(t, r, c)));
    }
    return k;
  };
  std::vector<Book> start;
  for (int r = b.f.firstRow; r <= b.f.lastRow; ++r) {
    for (int c = 1; c <= F::kCols; ++c) start.push_back(bookOf(r, c));
  }
  for (int hour = 1; hour <= 24; ++hour) {
    b.SetAir(2.0 + hour);
    b.InCaseDir([&] {
      m.BeginTimeStep(hour, 1, 5, 2000);
      m.RunTimeStep(hour, 1, 5, 2000);
      m.EndTimeStep();
    });
  }
  std::size_t i = 0;
  for (int r = b.f.firstRow; r <= b.f.lastRow; ++r) {
    for (int c = 1; c <= F::kCols; ++c, ++i) {
      if (!m.IsOwnCell(r, c)) continue;
      const Book a = start[i], e = bookOf(r, c);
      const double held = e.held - a.held, net = (e.in - a.in) - (e.out - a.out);
      EXPECT_NEAR(held, net, 1e-9 * std::max(std::fabs(held), e.size))
          << "row " << r << ", column " << c << ": held " << a.held << " -> " << e.held << " J/m2, booked "
          << e.in - a.in << " in and " << e.out - a.out << " out";
      const double underGlacier = m.HeatBookJ(U::kHeatUnderGlacier, r, c);
      if (F::Glacier(r, c) >= 1) {
        // Warming soil around it: tens of kJ/m2 at least, and nothing let in at its surface.
        EXPECT_GT(underGlacier, 1e4) << r << " " << c;
        EXPECT_EQ(m.HeatBookJ(U::kHeatSurface, r, c), 0.0) << r << " " << c;
      } else {
        EXPECT_EQ(underGlacier, 0.0) << r << " " << c;
      }
    }
  }
}

TEST(SoilHeat, PreSpinUpDegreeDaysAndStartProfile) {
  HeatBasin b("soil_heat_prespinup", true, 0.0);
  ASSERT_EQ(b.code, 0) << b.f.console.str();
  unsatzonmodellklasse& m = *b.f.model;
  const int L = m.LayerCount();
  // One day of four steps: -4, -2, 2, 0 has the mean -1 and adds 1 freezing degree day; only
  // the step ending at hour 24 books the day.
  const double day[4] = {-4, -2, 2, 0};
  for (int i = 0; i < 4; ++i) {
    b.SetAir(day[i]);
    m.PreSpinUpStep(6 * (i + 1));
    if (i < 3) {
      const int fdd = m.FindGrid("FreezingDegreeDays");
      ASSERT_GT(fdd, 0);
      for (int r = b.f.firstRow; r <= b.f.lastRow; ++r) {
        if (m.IsOwnCell(r, 2)) {
          EXPECT_EQ(b.f.table[fdd].grid[r][2], 0.0);
        }
      }
    }
  }
  const int fdd = m.FindGrid("FreezingDegreeDays"), tdd = m.FindGrid("thawingDegreeDays");
  ASSERT_GT(fdd, 0);
  ASSERT_GT(tdd, 0);
  for (int r = b.f.firstRow; r <= b.f.lastRow; ++r) {
    if (!m.IsOwnCell(r, 2)) continue;
    EXPECT_DOUBLE_EQ(b.f.table[fdd].grid[r][2], 1.0);
    EXPECT_EQ(b.f.table[tdd].grid[r][2], 0.0);
  }
  b.InCaseDir([&] { m.FinishPreSpinUp(); });
  // Four hours are 1/2190 year: TTOP = -0.9 * 1 / (365 / 2190) = -5.4 at layer k = L (the ten
  // 0.1-m layers reach 1 m only at the bottom); above it linear up to the mean air, -1 °C.
  const double ttop = -0.9 * 1.0 / (4.0 * 60 / 525600 * 365);
  EXPECT_NEAR(ttop, -5.4, 1e-12);
  for (int r = b.f.firstRow; r <= b.f.lastRow; ++r) {
    for (int c = 1; c <= F::kCols; ++c) {
      if (!m.IsOwnCell(r, c)) continue;
      // Level 0: the lower boundary, 10 °C at 0 m and -0.005 K/m.
      EXPECT_DOUBLE_EQ(m.soilTemperature[r][c][0], -0.005 * F::Elevation(r, c) + 10) << r << " " << c;
      EXPECT_NEAR(m.soilTemperature[r][c][L], ttop, 1e-9);
      for (int k = 1; k < L; ++k) {
        EXPECT_NEAR(m.soilTemperature[r][c][k], -1 + (ttop + 1) * (k * 0.1) / (L * 0.1), 1e-9) << k;
      }
    }
  }
  EXPECT_FALSE(m.temperatureProfilePending);
  for (const char* name : {"FreezingDegreeDays", "thawingDegreeDays", "DailyTemperature", "AnnualTemperature"}) {
    EXPECT_LE(m.FindGrid(name), 0) << name << " still registered";
  }
  MPI_Barrier(MPI_COMM_WORLD);
  if (b.f.rank == 0) {
    for (const char* name :
         {"FreezingDegreeDays", "thawingDegreeDays", "AnnualTemperature", "Soil_Temperature_Stack"}) {
      bool written = false;
      for (const auto& e : std::filesystem::directory_iterator(b.f.dir.Path())) {
        written = written || e.path().filename().string().rfind(name, 0) == 0;
      }
      EXPECT_TRUE(written) << name;
    }
  }
}

// With thawing and freezing days the temperature at the top of the permafrost weighs them by
// the conductivities of layer r = k / 3: the ten 0.1-m layers give k = 10, r = 3, the one layer
// here that holds more water. Day 1 at +2 °C, day 2 at -3 °C: TDD = 2, FDD = 3, Y 365 = 1/3.
TEST(SoilHeat, PreSpinUpConductivitiesOfTheThirdOfTheMetre) {
  HeatBasin b("soil_heat_prespinup_layer", true, 0.0);
  ASSERT_EQ(b.code, 0) << b.f.console.str();
  unsatzonmodellklasse& m = *b.f.model;
  const int L = m.LayerCount();
  for (int r = b.f.firstRow; r <= b.f.lastRow; ++r)
    for (int c = 1; c <= F::kCols; ++c)
      if (m.IsOwnCell(r, c))
        for (int k = 1; k <= L; ++k) m.theta[r][c][k] = k == 3 ? 0.35 : 0.1;
  for (double air : {2.0, -3.0}) {
    b.SetAir(air);
    for (int h = 6; h <= 24; h += 6) m.PreSpinUpStep(h);
  }
  b.InCaseDir([&] { m.FinishPreSpinUp(); });
  // K = (theta_s - theta) 0.0262 + b lambda_s^(a / b) lambda^(theta / b), a = 1 - theta_s,
  // b = theta + a; theta_s 0.43, dry conductivity 0.6, water 0.55, ice 2.3.
  auto conductivity = [](double theta, double lambda) {
    const double a = 1 - 0.43, bb = theta + a;
    return (0.43 - theta) * 0.0262 + bb * std::pow(0.6, a / bb) * std::pow(lambda, theta / bb);
  };
  const double kt = conductivity(0.35, 0.55), kf = conductivity(0.35, 2.3);
  const double ttop = (kt * 0.8 * 2 - kf * 0.9 * 3) / (kf / 3.0);
  ASSERT_LT(ttop, 0.0);
  for (int r = b.f.firstRow; r <= b.f.lastRow; ++r) {
    for (int c = 1; c <= F::kCols; ++c) {
      if (m.IsOwnCell(r, c)) {
        EXPECT_NEAR(m.soilTemperature[r][c][L], ttop, 1e-9) << r << " " << c;
      }
    }
  }
}

TEST(SoilHeat, PreSpinUpGridsFoundOrMadeEachOnItsOwn) {
  HeatBasin b("soil_heat_prespinup_grids", true, -3.0);
  ASSERT_EQ(b.code, 0) << b.f.console.str();
  // A freezing-degree-day grid given before the pre-spin-up: it is continued, the other three
  // are made (before, they stayed missing and the first step wrote through null grids).
  const int given = b.f.AddGrid("FreezingDegreeDays", [](int, int) { return 2.0; });
  unsatzonmodellklasse& m = *b.f.model;
  m.PreSpinUpStep(24);
  EXPECT_EQ(m.FindGrid("FreezingDegreeDays"), given);
  for (const char* name : {"thawingDegreeDays", "DailyTemperature", "AnnualTemperature"}) {
    EXPECT_GT(m.FindGrid(name), 0) << name;
  }
  for (int r = b.f.firstRow; r <= b.f.lastRow; ++r) {
    if (m.IsOwnCell(r, 1)) {
      EXPECT_DOUBLE_EQ(b.f.table[given].grid[r][1], 5.0);
    }
  }
  b.InCaseDir([&] { m.FinishPreSpinUp(); });
  EXPECT_EQ(m.FindGrid("FreezingDegreeDays"), given);  // not the model's to release
}

TEST(SoilHeat, LowerBoundaryAndPreSpinUpFilesGoIntoARelativeOutputDirectory) {
  // The writers add the output directory; adding it before as well made "out/out/..." (code 26).
  F f("soil_heat_relative_output");
  f.AddBasinGrids();
  f.AddGrid("temperature", [](int, int) { return -2.0; });
  if (f.rank == 0) std::filesystem::create_directories(f.dir.Path() / "out");
  f.outputDirectory = "out/";
  SoilRun run;
  run.extraSections = HeatSection(11);
  ASSERT_EQ(f.Make(run), 0) << f.console.str();
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(f.dir.Path());
  int code = 0;
  try {
    f.model->PreSpinUpStep(24);
    f.model->FinishPreSpinUp();
  } catch (int thrown) {
    code = thrown;
  }
  std::filesystem::current_path(previous);
  EXPECT_EQ(code, 0) << f.console.str();
  MPI_Barrier(MPI_COMM_WORLD);
  if (f.rank == 0) {
    for (const char* name : {"T_Lower_Boundary_Condition_000", "FreezingDegreeDays", "Soil_Temperature_Stack"}) {
      bool written = false;
      for (const auto& e : std::filesystem::directory_iterator(f.dir.Path() / "out")) {
        written = written || e.path().filename().string().rfind(name, 0) == 0;
      }
      EXPECT_TRUE(written) << name;
    }
  }
}

TEST(SoilHeat, PreSpinUpNeedsTheHeatModel) {
  HeatBasin b("soil_heat_prespinup_off", false, 1.0);
  ASSERT_EQ(b.code, 0) << b.f.console.str();
  EXPECT_EQ(ThrownCode([&] { b.f.model->PreSpinUpStep(24); }), 1040);
  if (b.f.rank == 0) {
    EXPECT_TRUE(b.f.Logged("heat transfer model not active in unsatzon_model. This is required for pre-SpinUp!"));
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::test
