// Inverse-distance weighting and the elevation regression of a 1000 x 1000 grid from 50
// stations, as the model's row loop runs them (rows shared out by OpenMP, one row kernel
// call per row), against a plain hand-written loop doing the same arithmetic per cell and
// against the per-point kernels. All run alternately on the same data in one program; the
// counters give CPU nanoseconds per cell and the ratio plain / model (1: as fast as the
// plain loop; above 1: faster). The results of the three are checked to be identical.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "meteo/elevation_regression.h"
#include "meteo/inverse_distance.h"
#include "meteo/inverse_distance_row.h"

namespace {

constexpr int kRows = 1000;
constexpr int kColumns = 1000;
constexpr int kStations = 50;
constexpr double kCellSize = 100.0;
constexpr double kMissing = -10000.0;

struct Grid {
  // Row r of the model's grids: columns 1..kColumns.
  std::vector<double> x, y, z, out;
  Grid() : x(Size()), y(Size()), z(Size()), out(Size()) {
    for (int r = 0; r < kRows; ++r) {
      for (int c = 1; c <= kColumns; ++c) {
        x[At(r, c)] = (c - 0.5) * kCellSize;
        y[At(r, c)] = (kRows - r - 0.5) * kCellSize;
        z[At(r, c)] = 300.0 + 2.0 * r + 600.0 * std::fabs(std::sin(0.004 * c));
      }
    }
  }
  static std::size_t Size() { return static_cast<std::size_t>(kRows) * (kColumns + 1); }
  static std::size_t At(int r, int c) { return static_cast<std::size_t>(r) * (kColumns + 1) + c; }
};

struct Stations {
  std::vector<double> x, y, v;  // 1..kStations
  Stations() : x(kStations + 1), y(kStations + 1), v(kStations + 1) {
    std::mt19937 random(42);
    std::uniform_real_distribution<double> position(0.0, kColumns * kCellSize), value(-5.0, 25.0);
    for (int i = 1; i <= kStations; ++i) {
      x[i] = position(random);
      y[i] = position(random);
      v[i] = value(random);
    }
  }
  kalmo::InterpolationStations View() const { return {x.data(), y.data(), nullptr, v.data(), kStations, 9999.0}; }
};

// CPU seconds of the process (all its threads): on a shared machine the time the others
// take from us does not count against whichever variant happened to run then.
double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

template <typename Body>
double Seconds(Body&& body) {
  const double start = CpuSeconds();
  body();
  return CpuSeconds() - start;
}

// The plain loop: per cell, every station, the weight form written out; `ratio` shrinks the
// differences along x (1 for the plain frame).
template <int form>
void PlainInverseDistance(const Stations& s, double radius, double power, double ratio, Grid& g,
                          std::vector<double>& out) {
  const double r2 = radius * radius;
  const double* sx = s.x.data() + 1;
  const double* sy = s.y.data() + 1;
  const double* sv = s.v.data() + 1;
#pragma omp parallel for schedule(static)
  for (int r = 0; r < kRows; ++r) {
    for (int c = 1; c <= kColumns; ++c) {
      const double px = g.x[Grid::At(r, c)], py = g.y[Grid::At(r, c)];
      double valueSum = 0.0, weightSum = 0.0;
      for (int i = 0; i < kStations; ++i) {
        const double dx = ratio == 1.0 ? sx[i] - px : (sx[i] - px) * ratio, dy = sy[i] - py;
        double d2 = dx * dx + dy * dy;
        if (d2 == 0.0) d2 = 1.0;
        double w;
        if constexpr (form == 2) {
          w = d2 <= r2 ? 1.0 / d2 : 0.0;
        } else if constexpr (form == 1) {
          const double d = std::sqrt(d2);
          w = d <= radius ? 1.0 / d : 0.0;
        } else {
          const double d = std::sqrt(d2);
          w = d <= radius ? std::pow(d, -power) : 0.0;
        }
        valueSum += w * sv[i];
        weightSum += w;
      }
      out[Grid::At(r, c)] = weightSum == 0.0 ? kMissing : valueSum / weightSum;
    }
  }
}

void PlainDispatch(int code, const Stations& s, double radius, double power, double ratio, Grid& g,
                   std::vector<double>& out) {
  if (code == 2000) return PlainInverseDistance<2>(s, radius, power, ratio, g, out);
  if (code == 1000) return PlainInverseDistance<1>(s, radius, power, ratio, g, out);
  PlainInverseDistance<0>(s, radius, power, ratio, g, out);
}

bool Same(const std::vector<double>& a, const std::vector<double>& b) {
  return std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

void Report(benchmark::State& state, double model, double plain, double point, double passes) {
  const double cells = passes * kRows * kColumns;
  state.counters["model_ns_per_cell"] = 1e9 * model / cells;
  state.counters["plain_ns_per_cell"] = 1e9 * plain / cells;
  state.counters["point_ns_per_cell"] = 1e9 * point / cells;
  state.counters["ratio_model"] = plain / model;
  state.counters["ratio_point_kernel"] = plain / point;
  state.SetItemsProcessed(static_cast<int64_t>(cells));
}

void BM_InverseDistance(benchmark::State& state) {
  const double weight = static_cast<double>(state.range(0)) / 1000.0;
  const bool rotated = state.range(1) != 0;
  const Stations stations;
  Grid grid;
  double radius = 50000.0;
  benchmark::DoNotOptimize(&radius);  // a section value: known only at run time
  const auto settings = kalmo::InverseDistanceSettings::Make(weight, radius, rotated ? 0.6 : 1.0);
  kalmo::InverseDistanceRow row;
  row.Compact(stations.View());
  std::vector<double> plainOut(Grid::Size()), pointOut(Grid::Size());
  double model = 0, plain = 0, point = 0, passes = 0;
  for (auto _ : state) {
    model += Seconds([&] {
#pragma omp parallel for schedule(static)
      for (int r = 0; r < kRows; ++r) {
        const std::size_t at = Grid::At(r, 0);
        row.Evaluate(settings, rotated, &grid.x[at], &grid.y[at], 1, kColumns, &grid.out[at]);
      }
    });
    plain +=
        Seconds([&] { PlainDispatch(settings.weightCode, stations, radius, weight, settings.ratio, grid, plainOut); });
    point += Seconds([&] {
      const kalmo::InterpolationStations view = stations.View();
#pragma omp parallel for schedule(static)
      for (int r = 0; r < kRows; ++r) {
        std::vector<double> work(kStations + 1);
        for (int c = 1; c <= kColumns; ++c) {
          const std::size_t i = Grid::At(r, c);
          pointOut[i] = rotated
                            ? kalmo::InverseDistanceWeightingRotated(view, settings, work.data(), grid.x[i], grid.y[i])
                            : kalmo::InverseDistanceWeighting(view, settings, work.data(), grid.x[i], grid.y[i]);
        }
      }
    });
    passes += 1;
    benchmark::DoNotOptimize(grid.out.data());
    benchmark::ClobberMemory();
  }
  if (!Same(grid.out, pointOut) || !Same(grid.out, plainOut)) {
    state.SkipWithError("the row kernel differs from the per-point kernel or the plain loop");
  }
  Report(state, model, plain, point, passes);
}

void BM_ElevationRegression(benchmark::State& state) {
  Grid grid;
  kalmo::RegressionParameters p{10, -0.006, 500, 7.1, -0.004, 1200, 3.3, -0.0065, 0.7, 1e-5, -2e-5};
  // The parameters of a step are known only at run time, to the model and to the plain loop.
  benchmark::DoNotOptimize(&p);
  std::vector<double> plainOut(Grid::Size()), pointOut(Grid::Size());
  // Rows whose coordinates are all known: found once per run, as the model does.
  std::vector<char> located(kRows);
  for (int r = 0; r < kRows; ++r) {
    const std::size_t at = Grid::At(r, 0);
    located[r] = kalmo::RowLocated(-9999.0, &grid.x[at], &grid.y[at], 1, kColumns);
  }
  double model = 0, plain = 0, point = 0, passes = 0;
  for (auto _ : state) {
    model += Seconds([&] {
#pragma omp parallel for schedule(static)
      for (int r = 0; r < kRows; ++r) {
        const std::size_t at = Grid::At(r, 0);
        kalmo::RegressionRow(p, 9999.0, -9999.0, &grid.x[at], &grid.y[at], &grid.z[at], 1, kColumns, &grid.out[at],
                             located[r] != 0);
      }
    });
    // The plain loop: the parameters of the step taken as given, the line picked inline.
    plain += Seconds([&] {
      const double a1 = p.a1, b1 = p.b1, a2 = p.a2, b2 = p.b2, a3 = p.a3, b3 = p.b3, zL = p.zLow, zH = p.zHigh;
      const double e = p.e, fx = p.fx, gy = p.gy;
#pragma omp parallel for schedule(static)
      for (int r = 0; r < kRows; ++r) {
        for (int c = 1; c <= kColumns; ++c) {
          const std::size_t i = Grid::At(r, c);
          const double h = grid.z[i];
          const double plane = e + fx * grid.x[i] + gy * grid.y[i];
          plainOut[i] = h > zH ? plane - a1 + a3 + b3 * h : (h < zL ? plane + b1 * h : plane - a1 + a2 + b2 * h);
        }
      }
    });
    point += Seconds([&] {
#pragma omp parallel for schedule(static)
      for (int r = 0; r < kRows; ++r) {
        for (int c = 1; c <= kColumns; ++c) {
          const std::size_t i = Grid::At(r, c);
          pointOut[i] = kalmo::RegressionAtCell(p, 9999.0, -9999.0, grid.x[i], grid.y[i], grid.z[i]);
        }
      }
    });
    passes += 1;
    benchmark::DoNotOptimize(grid.out.data());
    benchmark::ClobberMemory();
  }
  if (!Same(grid.out, pointOut) || !Same(grid.out, plainOut)) {
    state.SkipWithError("the row kernel differs from the per-cell form or the plain loop");
  }
  Report(state, model, plain, point, passes);
}

// Weight 2 (squared distances), 1 (plain distances) and 1.5 (power function), plain and rotated.
BENCHMARK(BM_InverseDistance)
    ->ArgsProduct({{2000, 1000, 1500}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(4);
BENCHMARK(BM_ElevationRegression)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
