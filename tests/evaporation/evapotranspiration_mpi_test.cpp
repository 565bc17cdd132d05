// The potential step on bands of rows dealt to 1 to 4 processes: every cell as the layer
// kernel gives it, whichever process computes it, and the zonal means over all of them.
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>

#include "evaporation/evapotranspiration_fixture.h"
#include "evaporation/verdunstungsmodellklasse.h"

namespace kalmo {
namespace {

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

}  // namespace
}  // namespace kalmo
