// The potential step on bands of rows dealt to 1 to 4 processes: every cell as the layer
// kernel gives it, whichever process computes it, and the zonal means over all of them.
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>

#include "evaporation/evapotranspiration_fixture.h"
#include "evaporation/verdunstungsmodellklasse.h"
#include "framework/domain_decomposition.h"
#include "support/test_files.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

using test::EtModel;
using test::RegionGridModel;

TEST(EvapotranspirationMpi, EveryCellAsTheKernelGivesIt) {
  EtModel m("et_mpi", 2);
  // Inputs that differ from cell to cell.
  auto vary = [&](const std::string& name, auto f) {
    GridMatrix g = m.Named(name);
    for (int r = 1; r <= RegionGridModel::kRows; ++r)
      for (int c = 1; c <= RegionGridModel::kCols; ++c)
        if (EtModel::Inside(r, c)) g[r][c] = f(r, c);
  };
  vary("temperature", [](int r, int c) { return 8.0 + r - 0.5 * c; });
  vary("wind_speed", [](int r, int c) { return 0.5 + 0.3 * r + 0.1 * c; });
  vary("leaf_area_index1", [](int r, int c) { return 1.0 + 0.4 * c + 0.1 * r; });
  vary("global_radiation", [](int r, int c) { return 200.0 + 20 * r + 7 * c; });
  ASSERT_EQ(m.Construct(test::EtSection{}.Text()), 0) << m.model.log.Text();

  for (const int hour : {5, 12, 21}) {
    m.et->ComputePotentialEvapotranspiration(hour, 1, 5, 2020);
    const std::vector<double> pot0 = m.model.Combined(m.et->Layer(0).potTranspiration);
    const std::vector<double> pot2 = m.model.Combined(m.et->Layer(2).potTranspiration);
    const std::vector<double> evaporation = m.model.Combined(m.et->PotentialEvaporationGrid());
    double sum = 0;
    int count = 0;
    for (int r = 1; r <= RegionGridModel::kRows; ++r) {
      for (int c = 1; c <= RegionGridModel::kCols; ++c) {
        if (!EtModel::Inside(r, c)) continue;
        // The step's own sequence for one cell: night part first, then daylight, top layer first.
        const double T = 8.0 + r - 0.5 * c;
        const double Rs = 0.8 * (200.0 + 20 * r + 7 * c);
        double raTop = 0, qn = 0, qd = 0, E = 0, I = 0, total = 0, soil = 0, layer2 = 0;
        for (int k = 1; k <= 2; ++k) {
          const double above = k == 2 ? 1.0 + 0.4 * c + 0.1 * r : 0.0;
          double t = 0;
          if (m.et->nightShare >= 0.01) {
            t += m.et->PenmanMonteithCell(k, r, c, 0, E, T, m.et->nightShare, I, raTop, qn, qd, 0.5, Rs, above);
            soil += E;
          }
          if (m.et->dayShare >= 0.01) {
            t += m.et->PenmanMonteithCell(k, r, c, 1, E, T, m.et->dayShare, I, raTop, qn, qd, 0.5, Rs, above);
            soil += E;
          }
          total += std::max(0.0, t);
          if (k == 2) layer2 = std::max(0.0, t);
        }
        EXPECT_NEAR(RegionGridModel::At(pot2, r, c), layer2, 1e-12) << hour << " " << r << " " << c;
        EXPECT_NEAR(RegionGridModel::At(evaporation, r, c), soil, 1e-12) << hour << " " << r << " " << c;
        EXPECT_NEAR(RegionGridModel::At(pot0, r, c), total + soil, 1e-12) << hour << " " << r << " " << c;
        sum += RegionGridModel::At(pot0, r, c);
        ++count;
      }
    }
    if (RegionGridModel::Rank() == 0) {
      // Zone-weighted mean over all cells: the last column of the statistics row.
      const zonalstatistic& stat = *m.et->Layer(0).potTranspirationStat.table;
      EXPECT_NEAR(stat.LatestValues()[3], sum / count, 1e-12 * std::fabs(sum)) << hour;
    }
  }
}

// A run stopped in the middle of a day and started again from its stored state: the day's
// relative sunshine summed so far (and its mean, carried through the night) goes on as in the
// unbroken run; a start without it takes the mean of the cold start instead.
TEST(EvapotranspirationMpi, WarmStartCarriesTheDaysSunshine) {
  auto sunshine = [](int hour, int r, int c) { return 0.05 + 0.1 * ((hour + r + 2 * c) % 9); };
  auto step = [&](EtModel& m, int hour, int day) {
    GridMatrix s = m.Named("sunshine_duration");
    for (int r = 1; r <= RegionGridModel::kRows; ++r)
      for (int c = 1; c <= RegionGridModel::kCols; ++c)
        if (EtModel::Inside(r, c)) s[r][c] = sunshine(hour, r, c);
    m.et->ComputePotentialEvapotranspiration(hour, day, 5, 2020);
    std::vector<double> rates = m.model.Combined(m.et->Layer(0).potTranspiration);
    const std::vector<double> soil = m.model.Combined(m.et->PotentialEvaporationGrid());
    rates.insert(rates.end(), soil.begin(), soil.end());
    return rates;
  };
  // The afternoon and the night that follow the split at 12 h.
  const std::vector<std::pair<int, int>> after = {{13, 1}, {16, 1}, {20, 1}, {22, 1}, {23, 1}, {2, 2}};

  EtModel whole("et_whole", 1);
  whole.model.context.doubleOutput = true;
  // The strips of the processes, which the state grid is gathered by.
  const GridMatrix regions = whole.TableGrid("MPIRegions");
  GridMatrix helper = whole.model.AddGrid("MPIHelper", [](int, int) { return 0.0; });
  for (int r = 1; r <= RegionGridModel::kRows; ++r) {
    BuildHelperRow(regions[r], helper[r], RegionGridModel::kCols, EtModel::kNodata, RegionGridModel::Rank());
  }
  ASSERT_EQ(whole.Construct(test::EtSection{}.Text()), 0) << whole.model.log.Text();
  const std::string storage = whole.dir.File("storage.txt_" + std::to_string(RegionGridModel::Rank()));
  whole.et->ReadStorageSection(&storage, 0);
  for (int hour = 5; hour <= 12; ++hour) step(whole, hour, 1);
  whole.et->WriteStorageSection();
  const std::string text = test::ReadFile(storage);
  EXPECT_NE(text.find("[evapotranspiration_model]\n7 (daylight steps"), std::string::npos) << text;
  std::vector<std::vector<double>> expected;
  for (const auto& [hour, day] : after) expected.push_back(step(whole, hour, day));

  EtModel warm("et_warm", 1);
  warm.model.context.inputDirectory = &whole.model.outputDirectory;
  ASSERT_EQ(warm.Construct(test::EtSection{}.Text()), 0) << warm.model.log.Text();
  warm.et->ReadStorageSection(&storage, 1);
  EtModel cold("et_cold", 1);
  ASSERT_EQ(cold.Construct(test::EtSection{}.Text()), 0) << cold.model.log.Text();
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(step(warm, after[i].first, after[i].second), expected[i]) << after[i].first << " h";
    const std::vector<double> fresh = step(cold, after[i].first, after[i].second);
    if (after[i].first == 22) {
      EXPECT_NE(fresh, expected[i]) << "the night must depend on the day's sunshine";
    }
  }
  EXPECT_EQ(warm.model.Combined(warm.et->SunshineAverageGrid()), whole.model.Combined(whole.et->SunshineAverageGrid()));
}

// A storage file without the section starts the day afresh with a warning; one whose section
// is damaged stops the run, naming the file.
TEST(EvapotranspirationMpi, DamagedSunshineState) {
  EtModel m("et_damaged", 1);
  ASSERT_EQ(m.Construct(test::EtSection{}.Text()), 0) << m.model.log.Text();
  const std::string storage = m.dir.File("storage.txt_" + std::to_string(RegionGridModel::Rank()));
  test::WriteFile(storage, "[snow_model]\n0 (number of subasins)\n\n");
  m.et->ReadStorageSection(&storage, 1);
  test::WriteFile(storage, "[evapotranspiration_model]\nseven (daylight steps summed in SSDTemp)\n1\n");
  EXPECT_EQ(test::ThrownCode([&] { m.et->ReadStorageSection(&storage, 1); }), 71);
  if (RegionGridModel::Rank() != 0) return;  // rank 0 keeps the log
  EXPECT_NE(m.model.log.Text().find("[evapotranspiration_model] not found in storage content file"), std::string::npos);
  EXPECT_NE(m.model.log.Text().find("(evapotranspiration model) error in storage file content reading the count "
                                    "of daylight steps in " + storage),
            std::string::npos)
      << m.model.log.Text();
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo
