// Cells per second of the silting-up cell work: the fixed formulas of method 1 over a row of
// cells, and the same cells through the user's expressions of method 3 (one parser per row,
// every expression evaluated anew per cell, as the model does).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lateral/expression_parser.h"
#include "lateral/silting_up_kernels.h"

namespace {

// Times the same runoff computation done in two ways: by compiled kernel calls and by five text
// expressions that a parser evaluates for each cell. Both benchmarks build a set of 4096 rain and
// sand values, derive a capacity per cell and store the rain above it as runoff. The kernel
// version feeds the accumulated energy back into the cells, while the parser version passes its
// values by name through a variable list.
constexpr int kCells = 4096;

struct Cells {
  Cells() : rain(kCells), sand(kCells), energy(kCells, 0.0), runoff(kCells, 0.0) {
    for (int k = 0; k < kCells; ++k) {
      // 37 and 50 share no factor, so the remainder takes each value from 0 to 49 before it
      // repeats; k = 1 gives 37 * 0.8 = 29.6, and the largest rain is 39.2.
      rain[k] = (k * 37 % 50) * 0.8;
      sand[k] = 0.2 + (k % 7) * 0.05;
    }
  }
  std::vector<double> rain, sand, energy, runoff;
};

void MethodOneCells(benchmark::State& state) {
  Cells cells;
  const kalmo::silting::Parameters p;
  for (auto _ : state) {
    for (int k = 0; k < kCells; ++k) {
      const double K = kalmo::silting::GrainSizeIndex(cells.sand[k], 0.3, 0.7 - cells.sand[k], 0, 0, 0, 0);
      const double ts = 12.0;
      const double i = cells.rain[k];
      const double e = kalmo::silting::RainEnergyPerMm(i);
      const double cv = kalmo::silting::Disposition(p, K, cells.sand[k], ts);
      // The result becomes the input of the next benchmark iteration, because the cells are built
      // once before the timed loop.
      cells.energy[k] = kalmo::silting::AccumulatedEnergy(cells.energy[k], ts, i, e, 0.3, 60, 2, 0);
      const double cap = kalmo::silting::StepCapacity(p.A, kalmo::silting::CrustedCapacity(p, K, cells.sand[k]), cv,
                                                      cells.energy[k], 60);
      cells.runoff[k] = i - std::min(i, cap);
    }
    benchmark::DoNotOptimize(cells.runoff.data());
  }
  state.counters["cells_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kCells, benchmark::Counter::kIsRate);
}
BENCHMARK(MethodOneCells);

void MethodThreeCells(benchmark::State& state) {
  Cells cells;
  // V reads X, Y and Z, so it has to come last. The added comparisons keep log10 and the negative
  // power away from zero: P = 0 gives log10(0 + 1) = 0.
  const std::vector<std::string> expressions = {
      "X=65", "Y=12.2*K^0.52*(100*L)^-0.64", "Z=0.013*(100*L)^-1.03*K^0.7*(O+(O=0))^-0.19*(O>0)",
      "W=(P>0.05)*(P<76.2)*(8.73*log10(P+(P<=0.05))+11.89)+(P>=76.2)*28.33", "V=((X-Y)*exp(-Z*Q)+Y)*R/60"};
  for (auto _ : state) {
    kalmo::VariableList variables;
    kalmo::ExpressionParser parser(&variables);
    for (int k = 0; k < kCells; ++k) {
      variables.SetValue("K", kalmo::silting::GrainSizeIndex(cells.sand[k], 0.3, 0.7 - cells.sand[k], 0, 0, 0, 0));
      variables.SetValue("L", cells.sand[k]);
      variables.SetValue("O", 12.0);
      variables.SetValue("P", cells.rain[k]);
      // Nothing in this benchmark writes energy, so Q is 0 and exp(-Z*Q) is 1.
      variables.SetValue("Q", cells.energy[k]);
      variables.SetValue("R", 60.0);
      for (const auto& e : expressions) parser.Parse(e);
      double v = 0;
      variables.GetValue("V", v);
      cells.runoff[k] = cells.rain[k] - std::min(cells.rain[k], v);
      variables.Clear();
    }
    benchmark::DoNotOptimize(cells.runoff.data());
  }
  state.counters["cells_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kCells, benchmark::Counter::kIsRate);
}
BENCHMARK(MethodThreeCells);

}  // namespace
