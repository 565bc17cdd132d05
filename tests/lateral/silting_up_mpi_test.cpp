// The silting-up step over row bands of 1 to 4 processes: every cell equals a serial
// computation over the whole grid, so the grids do not depend on the process count; a
// failing expression on one process ends every process with 403 and one FATAL entry.

#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "lateral/silting_up_fixture.h"
#include "lateral/silting_up_kernels.h"
#include "lateral/siltingupclass.h"

namespace kalmo::test {
namespace {
namespace KALMO_TEST_FILE {

using B = SiltingUpBasin;

// Whole-grid state of the serial reference.
struct Reference {
  // Keeps only a reference to the basin, so the basin must outlive this object. The vectors are
  // row-major over the whole grid and start at 0; cells outside the domain stay 0 because Step
  // skips them.
  explicit Reference(const SiltingUpBasin& basin) : basin(basin) {
    const std::size_t n = static_cast<std::size_t>(B::kRows * B::kCols);
    rp.assign(n, 0);
    ke.assign(n, 0);
    ts.assign(n, 0);
    cv.assign(n, 0);
    qd.assign(n, 0);
    water.assign(n, 0);
  }
  // Advances the whole grid by one 60-minute step. rp and ke build on their values from the
  // previous call, so the steps must run in order from 0; the other four vectors are computed
  // afresh.
  void Step(int step, int dayOfYear) {
    const silting::Parameters p;
    // Indexed directly by zone code: codes 1 to 7 take 2 and code 8 takes 5. Element 0 is only a
    // filler that lets the code serve as the index.
    const std::vector<double> pause = {0, 2, 2, 2, 2, 2, 2, 2, 5};
    for (int r = 1; r <= B::kRows; ++r) {
      for (int c = 1; c <= B::kCols; ++c) {
        if (!B::InDomain(r, c)) continue;
        const std::size_t k = static_cast<std::size_t>((r - 1) * B::kCols + c - 1);
        const SoilTableEntry& soil = basin.soils[static_cast<std::size_t>(B::SoilOf(r, c))];
        const LanduseTableEntry& lu = basin.landuse[static_cast<std::size_t>(B::LanduseOf(r, c))];
        int count = 0;
        const int* days = nullptr;
        lu.GetSoilTillageDays(count, days);
        const bool tilled = count > 0;
        const double win = B::RainOf(step, r, c);
        const double cover = std::min(0.1 * ((r + c) % 4), 1.0);
        const double K = silting::GrainSizeIndex(soil.sand, soil.silt, soil.clay, 0, 0, 0, 0);
        ts[k] = tilled ? silting::TimeSinceTillage(dayOfYear, count, days) : 0.0;
        const double i = win / 1.0;
        // A dry step adds 60/1440 of a day, so 24 of them make 1. This has to come before the
        // energy update, which takes the pause including the current step.
        rp[k] = i > 0.05 ? 0.0 : rp[k] + 60.0 / 1440.0;
        const double iinf = silting::CrustedCapacity(p, K, soil.sand);
        const double e = silting::RainEnergyPerMm(i);
        cv[k] = silting::Disposition(p, K, soil.sand, ts[k]);
        ke[k] = silting::AccumulatedEnergy(ke[k], ts[k], i, e, cover, 60,
                                           pause[static_cast<std::size_t>(B::ZoneOf(r, c))], rp[k]);
        const double cap = silting::StepCapacity(p.A, iinf, cv[k], ke[k], 60);
        // Tilled land sheds what exceeds the capacity: 100 mm against 65 mm leaves 35 mm of
        // runoff. Untilled land sheds nothing and keeps all its water.
        qd[k] = tilled ? win - std::min(win, cap) : 0.0;
        water[k] = win - qd[k];
      }
    }
  }
  const SiltingUpBasin& basin;
  std::vector<double> rp, ke, ts, cv, qd, water;
};

TEST(SiltingUpMpi, GridsEqualTheSerialComputation) {
  ScratchDir dir("silting_mpi");
  SiltingUpBasin basin(dir);
  basin.WriteControlFile(B::Section(""));
  int code = -1;
  siltingupclass model(code, basin.context);
  ASSERT_EQ(code, 0) << basin.log.Text();
  model.SelectWaterInput(false);
  Reference reference(basin);
  for (int s = 0; s < 60; ++s) {
    // The rain is set anew before each step because RunTimeStep replaces precipitation with the
    // water left after direct runoff, which the last comparison checks.
    basin.SetRain(s);
    const int day = 29 + s / 24;  // 29 and 30 April (tillage on day 120), 1 May
    model.RunTimeStep(s % 24 + 1, day > 30 ? 1 : day, day > 30 ? 5 : 4, 2001);
    reference.Step(s, 119 + s / 24);
    // The vectors are compared exactly, without a tolerance, so even a rounding difference between
    // the banded and the serial run fails.
    EXPECT_EQ(basin.Combined(basin.Grid("RainPause")), reference.rp) << s;
    EXPECT_EQ(basin.Combined(basin.Grid("KineticEnergy")), reference.ke) << s;
    EXPECT_EQ(basin.Combined(basin.Grid("TimeSinceLastSoilTillage")), reference.ts) << s;
    EXPECT_EQ(basin.Combined(basin.Grid("SiltingUpDisposition")), reference.cv) << s;
    EXPECT_EQ(basin.Combined(basin.Grid("DirectRunoffSiltingUp")), reference.qd) << s;
    EXPECT_EQ(basin.Combined(basin.precipitation), reference.water) << s;
  }
  model.DeleteModule();
}

TEST(SiltingUpMpi, FailingExpressionOnTheLastBandEndsEveryProcess) {
  ScratchDir dir("silting_mpi_403");
  SiltingUpBasin basin(dir);
  for (int c = 1; c < B::kCols; ++c) basin.soilGrid[B::kRows][c] = 3;  // sand 0.3 only in the last row
  // Sand 0.3 makes L*1000-300 zero, so the remainder fails there. Since that depends on a cell's
  // value, set-up still returns 0 and the error appears only in the step.
  basin.WriteControlFile(B::Section("3\n", "1 8\n2 5\n", "SiltingUpExpressions {X=65;Y=1;Z=1 % (L*1000-300);V=1;}\n"));
  int code = -1;
  siltingupclass model(code, basin.context);
  ASSERT_EQ(code, 0) << basin.log.Text();
  model.SelectWaterInput(false);
  basin.SetRain(1);
  // Each process expects the 403, including those whose own rows hold no failing cell.
  EXPECT_EQ(ThrownCode([&] { model.RunTimeStep(1, 30, 4, 2001); }), 403);
  const std::string text = basin.log.Text();
  int entries = 0;
  for (std::size_t at = text.find("could not be parsed"); at != std::string::npos;
       at = text.find("could not be parsed", at + 1))
    ++entries;
  int total = 0;
  // Summing the counts of all processes shows that the entry was written once overall; one entry
  // per process would give 4 on four processes.
  MPI_Allreduce(&entries, &total, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  EXPECT_EQ(total, 1);
  model.DeleteModule();
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::test
