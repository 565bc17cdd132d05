// The interception model on a small grid shared among 1 to 4 processes: the section read
// for every method, its failures, the grids it registers, and steps whose grids equal the
// cell-by-cell values worked out on one process, with their water balance and zone means.
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "evaporation/canopy_cell_state.h"
#include "evaporation/canopy_physics.h"
#include "evaporation/interception_fixture.h"
#include "support/thrown_code.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

using test::InterceptionRun;
using test::InterceptionSection;
using test::InterceptionSectionValues;
using Model = test::RegionGridModel;
using Grid = interzeptionsmodellklasse;

// Degrees Celsius, falling by column and rising by row: on the 9 by 6 grid from -7.5 (row 1,
// column 6) to 7.0 (row 9, column 1). The cells thus lie below, between and above the snow and
// rain limits 0.0 and 1.0 set by the canopy tests, so snowfall, mixed precipitation and rain occur
// in one step.
double Temperature(int r, int c) { return -6.0 + 1.5 * r - 0.5 * c; }

// The meteorological and snow grids of the snow canopy and the energy balance.
void AddCanopyInputs(InterceptionRun& run, bool withSurfaceTemperature = true) {
  // The expected values of SnowCanopyWithEnergyBalance repeat these formulas by hand, so a change
  // to one of them has to be made there as well.
  run.model.AddGrid("temperature", Temperature);
  // Zero where row plus column is 6 or 12, as at night, and at most 300 where the sum is 5 or 11.
  run.model.AddGrid("AspectCorrectedGlobalRadiation", [](int r, int c) { return 60.0 * ((r + c) % 6); });
  run.model.AddGrid("wind_speed", [](int r, int) { return 0.5 * r; });
  // A fraction from 0.58 to 0.98; the canopy state wants percent, so the expected values multiply
  // it by 100.
  run.model.AddGrid("air_humidity", [](int, int c) { return 0.5 + 0.08 * c; });
  run.model.AddGrid("cloudiness", [](int r, int c) { return 0.1 * ((r + c) % 10); });
  run.model.AddGrid("albedo", [](int, int) { return 0.7; });
  // Cells whose row plus column is a multiple of 3 have no snow on the ground. The expected values
  // leave the canopy temperature unsolved there.
  run.model.AddGrid("snow_storage_total", [](int r, int c) { return (r + c) % 3 == 0 ? 0.0 : 12.0; });
  // Odd rows hold nodata, so the energy balance also meets cells without a snow surface
  // temperature. Leaving the whole grid out is a set-up error for method 31, which the Failures
  // test provokes.
  if (withSurfaceTemperature) run.model.AddGrid("surftemp", [](int r, int) { return r % 2 ? -9999.0 : 268.0; });
}

// The log reaches the console of rank 0 only.
bool Logged(const test::CapturedLog& log, const std::string& text) { return Model::Rank() != 0 || log.Contains(text); }

// A control file written again: every process has read the one before.
void Rewrite(InterceptionRun& run, const std::string& text) {
  // The barrier has to come before the write: without it a fast process could replace the file
  // while another is still reading the old text. It is collective, so every process must call
  // Rewrite.
  MPI_Barrier(MPI_COMM_WORLD);
  run.model.WriteControlFile(text);
}

// Builds a model from a complete section for each method and then from the same section without
// its last value. The first must succeed and the second must stop with code 17, which ties the
// number of values read to the method exactly: a model reading one value too few would accept the
// short section.
TEST(InterceptionSetUp, ReadsTheValuesOfItsMethod) {
  struct Case {
    int method;
    std::size_t values;
  };
  // The number of values follows the tens of the method: 12 for the plain liquid interception, 45
  // with the snow canopy (21, 22), 57 with the canopy energy balance as well (31, 32). The last
  // digit picks the evaporation demand and adds no values.
  const Case cases[] = {{1, 12}, {2, 12}, {11, 12}, {12, 12}, {21, 45}, {22, 45}, {31, 57}, {32, 57}};
  InterceptionRun run("interception_setup_mpi", 1);
  AddCanopyInputs(run);
  for (const Case& k : cases) {
    std::vector<std::string> values = InterceptionSectionValues(k.method);
    ASSERT_EQ(values.size(), k.values);
    Rewrite(run, InterceptionSection(values));
    int code = -1;
    auto model = run.Construct(code);
    ASSERT_EQ(code, 0) << k.method << run.model.log.Text();
    EXPECT_EQ(model->GetMethod(), k.method);
    // A model that was set up gives its grids back here, before the next one registers the same
    // names.
    model->DeleteModule();

    // One value short: the section ends before the last value.
    values.pop_back();
    Rewrite(run, InterceptionSection(values));
    // This model is dropped below without DeleteModule, so the set-up that failed must itself have
    // taken back whatever it had registered.
    model = run.Construct(code);
    EXPECT_EQ(code, 17) << k.method;
    model.reset();
  }
  // Nothing stays registered after a failed set-up or a deleted model.
  EXPECT_EQ(run.model.registrar.FindGrid("throughfall0"), 0);
  // FindGrid answers 0 for an unknown name; registered grids have an index above 0.
  EXPECT_EQ(run.model.registrar.FindGrid("Snow_canopy_load"), 0);
}

// Each block builds its own run, so neither the log nor the registered grids of one failure can
// satisfy the checks of the next.
TEST(InterceptionSetUp, Failures) {
  {
    InterceptionRun run("interception_method_mpi", 1);
    // The section is that of method 5, which is none of the supported numbers. The canopy inputs
    // are not needed because the method is refused first.
    run.model.WriteControlFile(InterceptionSection(InterceptionSectionValues(5)));
    int code = -1;
    auto model = run.Construct(code);
    EXPECT_EQ(code, 1161);
    EXPECT_TRUE(Logged(run.model.log,
                       "method 5 is not supported in interception model (use one of 1, 2, 11, 12, 21, 22, 31, 32)"))
        << run.model.log.Text();
  }
  {
    InterceptionRun run("interception_surftemp_mpi", 1);
    // Everything the canopy needs is present except surftemp, so code 1160 can only come from the
    // missing snow surface temperature.
    AddCanopyInputs(run, false);
    run.model.WriteControlFile(InterceptionSection(InterceptionSectionValues(31)));
    int code = -1;
    auto model = run.Construct(code);
    EXPECT_EQ(code, 1160);
    EXPECT_TRUE(Logged(run.model.log,
                       "snow surface temperatur not available in advanced snow interception "
                       "model with canopy energy balance"));
    // The failure must leave no interception grid behind in the registrar.
    EXPECT_EQ(run.model.registrar.FindGrid("interception_storage0"), 0);
  }
  {
    // Without the evapotranspiration model's grids.
    test::ScratchDir dir("interception_missing_mpi");
    // The bare grid model stands in for InterceptionRun here, because that fixture would supply
    // landuse1 and the other grids whose absence is tested.
    Model model(dir);
    model.WriteControlFile(InterceptionSection(InterceptionSectionValues(1)));
    std::vector<LanduseTableEntry> table(2);
    // The context keeps only a pointer, so the table is declared before the model and outlives it.
    model.context.landuseTable = &table;
    int code = -1;
    interzeptionsmodellklasse m(code, model.context, model.registry.Entries(), model.registry.Capacity());
    EXPECT_EQ(code, 33);
    EXPECT_TRUE(Logged(model.log, "landuse1 not found in memory"));
  }
}

// Method 0 switches the interception off: set-up succeeds after the two values of the section, no
// grid is registered, and a time step returns 0 without doing any work on grids.
TEST(InterceptionSetUp, OffAnswersMethodZero) {
  InterceptionRun run("interception_off_mpi", 1);
  run.model.WriteControlFile("[interception_model]\n0 flow control\n60 time\n");
  int code = -1;
  auto model = run.Construct(code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(model->GetMethod(), 0);
  EXPECT_EQ(model->RunTimeStep(1, 1, 1, 2000), 0);
  EXPECT_EQ(run.model.registrar.FindGrid("throughfall0"), 0);
}

// The stack holds as many temperatures as time steps fit into 1440 minutes, but at least one: 180
// minutes give 1440 / 180 = 8, while 2880 minutes would give 0 and are raised to 1.
TEST(InterceptionSetUp, StackSpansOneDay) {
  for (const auto& [minutes, expected] : std::map<int, int>{{60, 24}, {1440, 1}, {2880, 1}, {180, 8}}) {
    InterceptionRun run("interception_stack_mpi_" + std::to_string(minutes), 1);
    AddCanopyInputs(run);
    run.model.WriteControlFile(InterceptionSection(InterceptionSectionValues(21), minutes));
    int code = -1;
    auto model = run.Construct(code);
    ASSERT_EQ(code, 0) << run.model.log.Text();
    EXPECT_EQ(model->TemperatureStack()->MaxCount(), expected) << minutes;
    model->DeleteModule();
  }
}

// The suffix goes before the last dot of the file name itself. In a.b.c that is the second dot; in
// ./out/storage the only dot belongs to the folder, so the suffix is appended at the end instead
// of splitting the path.
TEST(InterceptionSetUp, LayerNamesAndFiles) {
  EXPECT_EQ(Grid::LayerFileName("stem.ext", 1), "stem_Layer_1.ext");
  EXPECT_EQ(Grid::LayerFileName("stem.ext", 2), "stem_Layer_2.ext");
  EXPECT_EQ(Grid::LayerFileName("a.b.c", 1), "a.b_Layer_1.c");
  EXPECT_EQ(Grid::LayerFileName("./out/storage", 3), "./out/storage_Layer_3");
  EXPECT_EQ(Grid::LayerFileName("plain", 1), "plain_Layer_1");
  EXPECT_EQ(Grid::TemperatureStackFileName("state/scload.asc"), "state/scload_temperatures.asc");
  EXPECT_EQ(Grid::TemperatureStackFileName("./out/load"), "./out/load_temperatures");

  InterceptionRun run("interception_names_mpi", 2);
  run.model.WriteControlFile(InterceptionSection(InterceptionSectionValues(2)));
  int code = -1;
  auto model = run.Construct(code);
  ASSERT_EQ(code, 0) << run.model.log.Text();
  EXPECT_EQ(model->LayerCount(), 2);
  EXPECT_DOUBLE_EQ(model->MaxWaterLayerThickness(), 0.2);
  // Index 0 is the total over the layers and keeps the file name of the control file; the grids of
  // layers 1 and 2 get the layer suffix.
  const std::map<std::string, std::string> files = {{"throughfall0", "tf.asc"},
                                                    {"interception_evaporation1", "ie_Layer_1.asc"},
                                                    {"interception_storage2", "is_Layer_2.asc"}};
  for (const auto& [name, file] : files) {
    const int index = run.model.registrar.FindGrid(name);
    ASSERT_GT(index, 0) << name;
    EXPECT_EQ(run.model.table[index].fileName, file);
  }
  // The statistic file of a layer carries the same suffix, otherwise two layers would write to one
  // file.
  EXPECT_NE(model->StorageGrid(1).statistic->FileName().find("is_Layer_1.sta"), std::string::npos);
  // Inside the domain the grids start at 0, outside at nodata.
  const GridMatrix s = model->StorageGrid(1).grid;
  // Each process looks only at the rows it holds; rows and columns count from 1 over the whole
  // grid.
  for (int r = run.model.firstRow; r <= run.model.lastRow; ++r)
    for (int c = 1; c <= Model::kCols; ++c) EXPECT_EQ(s[r][c], Model::InDomain(r, c) ? 0.0 : -9999.0);
  model->DeleteModule();
}

// With readgrid 1 the storages of every layer and the canopy state come from their files.
TEST(InterceptionSetUp, ReadgridLoadsTheStateGrids) {
  InterceptionRun run("interception_readgrid_mpi", 1);
  AddCanopyInputs(run);
  std::vector<std::string> values = InterceptionSectionValues(31, 1);
  // Each cell gets its own value, since the column part stays below one row step: row 2, column 3
  // with base 1.0 is 1.023. A grid read with shifted or swapped rows and columns would therefore
  // fail.
  auto value = [](int r, int c, double base) { return base + 0.01 * r + 0.001 * c; };
  const std::map<std::string, double> files = {{"is.asc", 1.0},    {"is_Layer_1.asc", 2.0}, {"scload.asc", 3.0},
                                               {"scalb.asc", 0.5}, {"scage.asc", 4.0},      {"cebto.asc", 270.0}};
  // One process writes the files for all. The others cannot open them too early, because the
  // barrier in Rewrite comes after this block and before the set-up.
  if (Model::Rank() == 0) {
    for (const auto& [name, base] : files) {
      std::string text = "ncols 6\nnrows 9\nxllcorner 0\nyllcorner 0\ncellsize 100\nNODATA_value -9999\n";
      for (int r = 1; r <= Model::kRows; ++r) {
        for (int c = 1; c <= Model::kCols; ++c) {
          text += Model::InDomain(r, c) ? std::to_string(value(r, c, base)) : std::string("-9999");
          text += c < Model::kCols ? " " : "\n";
        }
      }
      test::WriteFile(run.dir.File(name), text);
    }
  }
  // The files lie in the test's folder.
  for (std::string& line : values) {
    // Only the file name is replaced: the part up to and including .asc gets the folder in front,
    // and any text after it on the line stays as it was.
    const std::size_t ext = line.find(".asc");
    if (ext != std::string::npos) line = run.dir.File(line.substr(0, ext + 4)) + line.substr(ext + 4);
  }
  Rewrite(run, InterceptionSection(values));
  int code = -1;
  auto model = run.Construct(code);
  ASSERT_EQ(code, 0) << run.model.log.Text();
  EXPECT_EQ(model->ReadgridFlag(), 1);
  // The run goes on from the layer (one here): the total is its storage, not the total read,
  // which differs and is named in a WARNING.
  const std::vector<std::pair<GridMatrix, double>> grids = {
      {model->StorageGrid(0).grid, 2.0},
      {model->StorageGrid(1).grid, 2.0},
      {model->CanopyOutput(Grid::kLoad).grid, 3.0},
      {model->CanopyOutput(Grid::kAlbedo).grid, 0.5},
      {model->CanopyOutput(Grid::kAge).grid, 4.0},
      {model->CanopyOutput(Grid::kCanopyTemperatureOld).grid, 270.0}};
  // The files hold six decimals, which is why the values are compared within 1e-6 and not exactly.
  for (const auto& [grid, base] : grids) {
    for (int r = run.model.firstRow; r <= run.model.lastRow; ++r) {
      for (int c = 1; c <= Model::kCols; ++c) {
        if (!Model::InDomain(r, c)) continue;
        EXPECT_NEAR(grid[r][c], value(r, c, base), 1e-6) << base << " " << r << " " << c;
      }
    }
  }
  if (Model::Rank() == 0) {
    EXPECT_TRUE(run.model.log.Contains("is.asc holds 1.0")) << run.model.log.Text();
    EXPECT_TRUE(run.model.log.Contains("where its vegetation layers hold 2.0")) << run.model.log.Text();
  }
  // The other grids start as without readgrid.
  EXPECT_EQ(model->CanopyOutput(Grid::kSublimation).grid[run.model.firstRow][2], 0.0);
  model->DeleteModule();
}

// A run that writes the snow load at its end writes the day of temperatures of the snow
// canopy beside it, and a warm start takes them over: the daily mean then goes on as in one
// unbroken run. An earlier run that left no such file starts the stack empty, with a warning.
TEST(InterceptionSetUp, WarmStartTakesOverTheDailyTemperatures) {
  InterceptionRun run("interception_warm_stack_mpi", 1);
  AddCanopyInputs(run);
  // The domain counts as dealt out, with no strips to exchange: grid files hold rank 0's
  // cells, while binary stacks are written and read by every process, each its own cells.
  run.model.AddGrid("MPIHelper", [](int, int) { return 0.0; });
  // This is the registered grid itself and not a copy, so the values written to it before each
  // step are what the model reads.
  GridMatrix temperature = (*run.model.context.gridTable)[run.model.registrar.FindGrid("temperature")].grid;
  run.model.context.doubleOutput = true;
  // The run ends at hour 12 on 5 January 2001, which is the last of the three steps below. The
  // state grids and the stack are written at the end of the run, so end date and loop must be
  // changed together.
  run.model.context.endYear = 2001;
  run.model.context.endMonth = 1;
  run.model.context.endDay = 5;
  run.model.context.endHour = 12;
  // Builds the section with its files in the test's folder. The write code of a file is the value
  // right after its name, hence the loop stops one value before the end.
  auto section = [&](int readgrid) {
    std::vector<std::string> values = InterceptionSectionValues(21, readgrid);
    for (std::size_t i = 0; i + 1 < values.size(); ++i) {
      const std::size_t ext = values[i].find(".asc");
      if (ext == std::string::npos) continue;
      const std::string stem = values[i].substr(0, ext);
      // Whatever followed .asc on the line is dropped here, unlike in the readgrid test.
      values[i] = run.dir.File(stem + ".asc");
      // The state grids are written at the run's end.
      if (stem == "is" || stem == "scload" || stem == "scalb" || stem == "scage") values[i + 1] = "3 write code";
    }
    return InterceptionSection(values);
  };
  Rewrite(run, section(0));
  int code = -1;
  auto first = run.Construct(code);
  ASSERT_EQ(code, 0) << run.model.log.Text();
  first->SetRainSnowThreshold(0.0, 1.0);
  for (int hour = 10; hour <= 12; ++hour) {
    // Each hour shifts the whole field by its own amount (3.70, 4.07 and 4.44 at hours 10 to 12),
    // so a stack read back in the wrong order would not match.
    for (int r = 1; r <= Model::kRows; ++r)
      for (int c = 1; c <= Model::kCols; ++c) temperature[r][c] = Temperature(r, c) + 0.37 * hour;
    run.SetStep(hour);
    first->RunTimeStep(hour, 5, 1, 2001);
  }
  // One temperature per step; an assertion, because the warm start below has nothing to take over
  // otherwise.
  ASSERT_EQ(first->TemperatureStack()->Count(), 3);

  // The first model stays alive for the comparison of the means. The barrier lets every process
  // finish writing its part of the stack before any of them starts reading.
  MPI_Barrier(MPI_COMM_WORLD);
  Rewrite(run, section(1));
  auto second = run.Construct(code);
  ASSERT_EQ(code, 0) << run.model.log.Text();
  const GridStack& taken = *second->TemperatureStack();
  ASSERT_EQ(taken.Count(), 3);
  // Only the rows a process owns are compared, as each one reads back its own cells.
  for (int r = run.model.ownFirst; r <= run.model.ownLast; ++r) {
    for (int c = 1; c <= Model::kCols; ++c) {
      if (!Model::InDomain(r, c)) continue;
      for (int l = 0; l < 3; ++l) {
        // Layer 0 is the oldest temperature, from hour 10. The comparison is exact, since a
        // rounded value would let the daily mean drift away from that of the unbroken run.
        EXPECT_EQ(taken.GridAt(l)[r][c], Temperature(r, c) + 0.37 * (10 + l)) << r << " " << c << " " << l;
      }
      EXPECT_EQ(taken.MeanAt(r, c), first->TemperatureStack()->MeanAt(r, c));
    }
  }
  second->DeleteModule();
  first->DeleteModule();

  MPI_Barrier(MPI_COMM_WORLD);
  // The barriers on both sides are needed: the first keeps the file until nobody uses it, the
  // second keeps the other processes from setting up while it still exists. The control file still
  // asks for readgrid, so the missing stack alone makes the difference.
  if (Model::Rank() == 0) std::filesystem::remove(run.dir.File("scload_temperatures.asc"));
  MPI_Barrier(MPI_COMM_WORLD);
  auto fresh = run.Construct(code);
  ASSERT_EQ(code, 0) << run.model.log.Text();
  EXPECT_EQ(fresh->TemperatureStack()->Count(), 0);
  EXPECT_TRUE(Logged(run.model.log, "scload_temperatures.asc not found"));
  fresh->DeleteModule();
}

// The layers of one cell as the model fills them.
void FillLayers(const InterceptionRun& run, int r, int c, std::vector<InterceptionLayer>& layers,
                const std::vector<std::vector<double>>& storage) {
  // Layers count from 1 and element 0 stays unused. The inputs have to be read before the model's
  // time step, because that step reduces the potential transpiration grids in place.
  for (int l = 1; l <= run.layers; ++l) {
    InterceptionLayer& x = layers[static_cast<std::size_t>(l)];
    const double code = InterceptionRun::LanduseCode(r, c, l);
    x.vegetated = code > -9999.0;
    // The land-use code is the index into the table. Nodata has no entry, so the cap becomes -1,
    // which the capacity takes as not given; the layer then holds nothing because it is not
    // vegetated.
    const double cap = x.vegetated ? run.landuse[static_cast<std::size_t>(code)].IntercepCap : -1.0;
    x.capacity = InterceptionCapacity(cap, InterceptionRun::Lai(r, c, l), 0.2);
    // Cover runs from 0.0 to 1.0 in tenths, both ends included. For row 3, column 2, layer 1 it is
    // 0.1 x (8 % 11) = 0.8. The model must see the same cover, since the results are compared
    // exactly.
    x.coverage = 0.1 * ((r + 2 * c + l) % 11);
    x.storage = storage[static_cast<std::size_t>(l)][static_cast<std::size_t>((r - 1) * Model::kCols + c - 1)];
    x.potTranspiration = run.potTranspiration[static_cast<std::size_t>(l)][r][c];
    x.potInterceptionEvap = run.potInterception[static_cast<std::size_t>(l)][r][c];
  }
}

// Glacier fraction of a cell: two partly covered cells and one covered in full. The full one is
// skipped by the interception and must give zeros; the partial ones are computed as usual and only
// weigh less in the zone mean.
double Glacier(int r, int c) {
  if (r == 2 && c == 2) return 0.4;
  if (r == 4 && c == 4) return 1.0;
  if (r == 7 && c == 5) return 0.25;
  return 0.0;
}

// Steps of the liquid interception: the grids of every process put together equal the
// values of the kernel cell by cell, the water balance closes per cell, and the zone means
// count glacier parts as zeros.
TEST(InterceptionStep, SameGridsForAnyProcessCount) {
  for (int layers : {1, 2}) {
    for (int method : {1, 2, 11, 12}) {
      InterceptionRun run("interception_step_mpi_" + std::to_string(layers) + "_" + std::to_string(method), layers);
      run.model.AddGrid("GlacierizedCells", Glacier);
      run.model.WriteControlFile(InterceptionSection(InterceptionSectionValues(method)));
      int code = -1;
      auto model = run.Construct(code);
      ASSERT_EQ(code, 0) << run.model.log.Text();

      const std::size_t cells = Model::kRows * Model::kCols;
      // Storage by layer and cell, carried from step to step. It is refilled from the model's
      // grids after each step, so the second and third steps start from water left behind.
      std::vector<std::vector<double>> storage(static_cast<std::size_t>(layers) + 1, std::vector<double>(cells, 0.0));
      for (int s = 1; s <= 3; ++s) {
        // The inputs of the step have to be in place before the expected values are worked out
        // from them.
        run.SetStep(s);
        // What the cell loop must give, from the inputs before the step.
        std::vector<std::vector<InterceptionLayer>> expected(cells);
        std::vector<InterceptionTotals> totals(cells);
        std::vector<double> before(cells, 0.0), p(cells, 0.0);
        for (int r = 1; r <= Model::kRows; ++r) {
          for (int c = 1; c <= Model::kCols; ++c) {
            // Cells left out here keep an empty layer vector; the comparison below must skip the
            // same cells before it indexes into it.
            if (!Model::InDomain(r, c) || Glacier(r, c) >= 1.0) continue;
            const auto i = static_cast<std::size_t>((r - 1) * Model::kCols + c - 1);
            expected[i].resize(static_cast<std::size_t>(layers) + 1);
            FillLayers(run, r, c, expected[i], storage);
            for (int l = 1; l <= layers; ++l) before[i] += expected[i][static_cast<std::size_t>(l)].storage;
            // The value of grid 0 counts with two layers, where the layers' evaporation is taken
            // from it; with a single layer the kernel replaces it by the layer's own.
            totals[i].potTranspiration = run.potTranspiration[0][r][c];
            p[i] = run.precipitation[r][c];
            // The last digit selects the demand, so methods 11 and 12 must give the same grids as
            // 1 and 2.
            InterceptLayers(method % 10, p[i], expected[i].data(), layers, totals[i]);
          }
        }
        model->RunTimeStep(1, 1, 1, 2000 + s);

        // Every process receives the whole grid and makes all comparisons. The calls must be
        // reached by all processes in the same order, so they may not depend on which rows a
        // process owns.
        const std::vector<double> t0 = run.model.Combined(model->ThroughfallGrid(0).grid);
        const std::vector<double> e0 = run.model.Combined(model->EvaporationGrid(0).grid);
        const std::vector<double> s0 = run.model.Combined(model->StorageGrid(0).grid);
        const std::vector<double> pt0 = run.model.Combined(run.potTranspiration[0]);
        double zoneSum[3] = {0, 0, 0}, zoneCount[3] = {0, 0, 0};
        for (int r = 1; r <= Model::kRows; ++r) {
          for (int c = 1; c <= Model::kCols; ++c) {
            if (!Model::InDomain(r, c)) continue;
            const auto i = static_cast<std::size_t>((r - 1) * Model::kCols + c - 1);
            const double f = Glacier(r, c);
            // Counted before the glacier check on purpose: a cell covered in full adds 1 to the
            // count and nothing to the sum.
            zoneCount[Model::ZoneOf(c)] += 1.0;
            if (f >= 1.0) {
              EXPECT_EQ(Model::At(t0, r, c), 0.0);
              EXPECT_EQ(Model::At(e0, r, c), 0.0);
              EXPECT_EQ(Model::At(s0, r, c), 0.0);
              continue;
            }
            // Exact equality is meant: the model has to run the same kernel on the same inputs,
            // whichever process holds the cell.
            EXPECT_EQ(Model::At(t0, r, c), totals[i].throughfall) << r << " " << c;
            EXPECT_EQ(Model::At(e0, r, c), totals[i].evaporation) << r << " " << c;
            EXPECT_EQ(Model::At(s0, r, c), totals[i].storage) << r << " " << c;
            EXPECT_EQ(Model::At(pt0, r, c), totals[i].potTranspiration) << r << " " << c;
            EXPECT_NEAR(p[i], Model::At(t0, r, c) + Model::At(e0, r, c) + Model::At(s0, r, c) - before[i], 1e-12);
            // The free part of the cell weighs the evaporation: 0.5 mm at a glacier fraction of
            // 0.4 adds 0.3, while the cell still counts as one.
            zoneSum[Model::ZoneOf(c)] += Model::At(e0, r, c) * (1.0 - f);
            for (int l = 1; l <= layers; ++l) {
              const std::vector<double> sl = run.model.Combined(model->StorageGrid(l).grid);
              storage[static_cast<std::size_t>(l)][i] = Model::At(sl, r, c);
              EXPECT_EQ(Model::At(sl, r, c), expected[i][static_cast<std::size_t>(l)].storage);
            }
          }
        }
        // The land use of nodata passes the water of its layer on.
        if (layers == 1) {
          EXPECT_EQ(Model::At(t0, 3, 2), run.precipitation[3][2]);
        }
        // The zone means are checked on rank 0 only. Zones count from 1.
        if (Model::Rank() == 0) {
          const double* means = model->EvaporationGrid(0).statistic->LatestValues();
          for (int z = 1; z <= 2; ++z) EXPECT_NEAR(means[z], zoneSum[z] / zoneCount[z], 1e-12) << "zone " << z;
        }
      }
      model->DeleteModule();
    }
  }
}

// Tracers on the single-layer path: a tracer that stays behind when water evaporates keeps
// its mass (input = outflow + change in storage); an evaporating one of constant input
// concentration leaves with that concentration.
TEST(InterceptionStep, TracerMassOfTheSingleLayer) {
  InterceptionRun run("interception_tracer_mpi", 1);
  // The concentration differs from cell to cell, for example 1.6 at row 2, column 3, so a mass
  // taken from a neighbour would show.
  const GridMatrix cin1 = run.model.AddGrid("concflux_tracer_1_input", [](int r, int c) { return 1.0 + 0.1 * r * c; });
  run.model.AddGrid("concflux_tracer_2_input", [](int r, int) { return 2.0 + r; });
  run.model.WriteControlFile(InterceptionSection(InterceptionSectionValues(1)));
  int code = -1;
  auto model = run.Construct(code);
  ASSERT_EQ(code, 0) << run.model.log.Text();
  // Tracers count from 1, so two of them need three entries.
  TracerTable tracers(3);
  tracers[1].name = "cl_";
  tracers[1].max_conc = 1e9;
  tracers[2].name = "o18";
  // This tracer leaves with the evaporating water, so evaporation does not change its
  // concentration. Tracer 1 stays behind and becomes more concentrated in the storage.
  tracers[2].evaporating = 1;
  model->InitTracers(code, 2, &tracers, run.model.registry.Entries(), run.model.registry.Capacity());
  ASSERT_EQ(code, 0) << run.model.log.Text();
  // The stored grid holds a mass (concentration times water depth), the flux grids hold
  // concentrations. The balance below therefore multiplies the fluxes by their water and takes the
  // storage as it is.
  const GridMatrix stored = run.model.table[run.model.registrar.FindGrid("concstor_tracer_1_interception_model")].grid;
  const GridMatrix out1 = run.model.table[run.model.registrar.FindGrid("concflux_tracer_1_interception_model")].grid;
  const GridMatrix out2 = run.model.table[run.model.registrar.FindGrid("concflux_tracer_2_interception_model")].grid;
  for (int s = 1; s <= 3; ++s) {
    run.SetStep(s);
    // One element more than there are cells, as the index (r - 1) x columns + c runs from 1 here
    // and not from 0 as in the other tests.
    std::vector<double> before(Model::kRows * Model::kCols + 1, 0.0);
    for (int r = run.model.firstRow; r <= run.model.lastRow; ++r)
      for (int c = 1; c <= Model::kCols; ++c)
        before[static_cast<std::size_t>((r - 1) * Model::kCols + c)] = stored[r][c];
    model->RunTimeStep(1, 1, 1, 2000 + s);
    const GridMatrix t1 = model->ThroughfallGrid(1).grid;
    for (int r = run.model.firstRow; r <= run.model.lastRow; ++r) {
      for (int c = 1; c <= Model::kCols; ++c) {
        // Rows held for a neighbouring process are left out; only the owner's cells are checked.
        if (!run.model.IsOwn(r, c)) continue;
        const double p = run.precipitation[r][c];
        const double change = stored[r][c] - before[static_cast<std::size_t>((r - 1) * Model::kCols + c)];
        // Mass in equals mass out plus change in storage. With an input concentration of 1.2 and 5
        // mm of precipitation, 6.0 has to be found again; the tolerance grows with the mass once
        // it exceeds 1.
        EXPECT_NEAR(cin1[r][c] * p, out1[r][c] * t1[r][c] + change, 1e-12 * std::max(1.0, cin1[r][c] * p))
            << r << " " << c;
        // An input of constant concentration: storage and outflow keep it, overflow or not.
        EXPECT_DOUBLE_EQ(out2[r][c], 2.0 + r) << r << " " << c;
      }
    }
  }
  model->FreeTracers();
  model->DeleteModule();
}

// A land-use value that is no index of the table stops every process with code 33, not only
// the one that owns the cell.
TEST(InterceptionStep, LanduseOutsideTheTableStopsEveryProcess) {
  InterceptionRun run("interception_badcode_mpi", 1);
  run.model.WriteControlFile(InterceptionSection(InterceptionSectionValues(1)));
  int code = -1;
  auto model = run.Construct(code);
  ASSERT_EQ(code, 0) << run.model.log.Text();
  // Set after the set-up has succeeded, so it is the time step that has to notice the value.
  run.model.table[run.model.registrar.FindGrid("landuse1")].grid[5][1] = 7.0;
  run.SetStep(1);
  // Every process must throw. If only the owner of row 5 stopped, the others would go on to their
  // next collective call and wait there for it.
  EXPECT_EQ(test::ThrownCode([&] { model->RunTimeStep(1, 1, 1, 2000); }), 33);
  // Rank 0 names the cell if it owns row 5, otherwise it can only report that the value lies on
  // another process.
  EXPECT_TRUE(Logged(run.model.log, Model::Owner(5) == 0 ? "holds 7 at row 5, column 1" : "on another process"));
  model->DeleteModule();
}

// Snow canopy and energy balance: every domain cell equals the canopy worked out on its own,
// the canopy and the layers together keep the water, and no value is NaN.
TEST(InterceptionStep, SnowCanopyWithEnergyBalance) {
  // Method 21 runs the snow canopy alone, 32 adds the energy balance and uses the other
  // evaporation demand.
  for (int method : {21, 32}) {
    InterceptionRun run("interception_canopy_mpi_" + std::to_string(method), 1);
    AddCanopyInputs(run);
    run.model.WriteControlFile(InterceptionSection(InterceptionSectionValues(method)));
    int code = -1;
    auto model = run.Construct(code);
    ASSERT_EQ(code, 0) << run.model.log.Text();
    model->SetRainSnowThreshold(0.0, 1.0);

    const std::size_t cells = Model::kRows * Model::kCols;
    // These must match the state a model starts with when nothing is read: no load, canopy albedo
    // 0.2, age 0. An old temperature of 0 means that there is none yet.
    std::vector<double> load(cells, 0.0), albedo(cells, 0.2), age(cells, 0.0), old(cells, 0.0), storage(cells, 0.0);
    for (int s = 1; s <= 3; ++s) {
      run.SetStep(s);
      std::vector<CanopyCellState> expected(cells);
      std::vector<double> p(cells, 0.0);
      for (int r = 1; r <= Model::kRows; ++r) {
        for (int c = 1; c <= Model::kCols; ++c) {
          const auto i = static_cast<std::size_t>((r - 1) * Model::kCols + c - 1);
          p[i] = run.precipitation[r][c];
          const double lai = InterceptionRun::Lai(r, c, 1), z0 = 0.1 * ((r + c + 1) % 5);
          // A cell has a snow canopy only with a leaf area index above 0.5 and a roughness length
          // above 0.05. The second fails where row plus column is 4, 9 or 14, so both kinds of
          // cell occur.
          if (!Model::InDomain(r, c) || !(lai > 0.5 && z0 > 0.05)) continue;
          CanopyCellState& x = expected[i];
          x.airTemperature = kMeltPoint + Temperature(r, c);
          x.dailyMeanTemperature = Temperature(r, c) + kMeltPoint;  // the same temperature every step
          // A third of the Celsius temperature, held within 2 either way: -7.5 gives -2.5 and
          // becomes -2, while 3.0 gives 1.0.
          x.temperatureOffset = std::clamp(Temperature(r, c) / 3.0, -2.0, 2.0);
          x.relativeHumidity = 100.0 * (0.5 + 0.08 * c);
          x.precipitation = p[i];
          x.shortwave = 60.0 * ((r + c) % 6);
          x.windSpeed = 0.5 * r;
          x.cloudiness = 0.1 * ((r + c) % 10);
          x.elevation = 300.0 + 10 * r + c;
          x.canopyLai = lai;
          x.canopyAlbedo = x.previousCanopyAlbedo = albedo[i];
          x.previousSnowLoad = load[i];
          x.snowAge = age[i];
          // Has to come before UpdateCanopyState, which works on the split amounts and changes
          // them: afterwards rainfall and snowfall hold what leaves the canopy, and are compared
          // with the liquid and solid unloading.
          PartitionPrecipitation(x.snowfall, x.rainfall, Temperature(r, c), 0.0, 1.0, p[i]);
          x.UpdateCanopyState();
          if (method > 30) {
            x.snowSurfaceTemperature = r % 2 ? -9999.0 : 268.0;
            x.shortwaveAbove = 60.0 * ((r + c) % 6);
            x.snowSurfaceAlbedo = 0.7;
            // The solution starts half a degree above the air. In the first step this guess also
            // serves as the previous temperature.
            x.canopyTemperature = x.airTemperature + 0.5;
            x.previousCanopyTemperature = old[i] != 0.0 ? old[i] : x.canopyTemperature;
            // Solved only over snow on the ground, after the canopy state has been updated.
            if ((r + c) % 3 != 0) SolveCanopyTemperature(x);
          }
        }
      }
      model->RunTimeStep(12, 5, 1, 2000 + s);

      auto whole = [&](Grid::CanopyGrid g) { return run.model.Combined(model->CanopyOutput(g).grid); };
      const std::vector<double> liquid = whole(Grid::kUnloadLiquid), solid = whole(Grid::kUnloadSolid);
      const std::vector<double> newLoad = whole(Grid::kLoad), sublim = whole(Grid::kSublimation);
      const std::vector<double> newAlbedo = whole(Grid::kAlbedo), newAge = whole(Grid::kAge);
      const std::vector<double> t0 = run.model.Combined(model->ThroughfallGrid(0).grid);
      const std::vector<double> e0 = run.model.Combined(model->EvaporationGrid(0).grid);
      const std::vector<double> s0 = run.model.Combined(model->StorageGrid(0).grid);
      std::vector<double> balance(cells, 0.0), canopyT(cells, 0.0);
      // These two grids belong to the energy balance; for method 21 the zeros stay and pass the
      // check for finite values.
      if (method > 30) {
        balance = whole(Grid::kEnergyBalance);
        canopyT = whole(Grid::kCanopyTemperature);
      }
      for (int r = 1; r <= Model::kRows; ++r) {
        for (int c = 1; c <= Model::kCols; ++c) {
          if (!Model::InDomain(r, c)) continue;
          const auto i = static_cast<std::size_t>((r - 1) * Model::kCols + c - 1);
          const double lai = InterceptionRun::Lai(r, c, 1), z0 = 0.1 * ((r + c + 1) % 5);
          const bool canopy = lai > 0.5 && z0 > 0.05;
          if (canopy) {
            const CanopyCellState& x = expected[i];
            EXPECT_EQ(Model::At(liquid, r, c), x.rainfall) << r << " " << c;
            EXPECT_EQ(Model::At(solid, r, c), x.snowfall) << r << " " << c;
            EXPECT_EQ(Model::At(newLoad, r, c), x.snowLoad) << r << " " << c;
            EXPECT_EQ(Model::At(newAlbedo, r, c), x.canopyAlbedo);
            // Over ground without snow the canopy temperature is not solved, so there is no
            // expected value to compare.
            if (method > 30 && (r + c) % 3 != 0) {
              EXPECT_EQ(Model::At(balance, r, c), x.residual);
              EXPECT_EQ(Model::At(canopyT, r, c), x.canopyTemperature);
            }
          } else {
            // Without a canopy all precipitation goes on as liquid water, even in cells below
            // freezing.
            EXPECT_EQ(Model::At(liquid, r, c), p[i]);
            EXPECT_EQ(Model::At(solid, r, c), 0.0);
          }
          // Canopy: precipitation = liquid + solid unloading + change of load + sublimation.
          const double canopyOut = Model::At(liquid, r, c) + Model::At(solid, r, c) + Model::At(newLoad, r, c) -
                                   load[i] + Model::At(sublim, r, c);
          EXPECT_NEAR(canopyOut, p[i], 1e-12 * std::max(1.0, p[i] + load[i]));
          // The layers take the liquid water only.
          EXPECT_NEAR(Model::At(liquid, r, c),
                      Model::At(t0, r, c) + Model::At(e0, r, c) + Model::At(s0, r, c) - storage[i], 1e-12);
          for (double v : {Model::At(liquid, r, c), Model::At(solid, r, c), Model::At(balance, r, c),
                           Model::At(canopyT, r, c), Model::At(t0, r, c)}) {
            EXPECT_TRUE(std::isfinite(v)) << r << " " << c;
          }
          // The next step starts from the model's own grids. They equal the expected state in
          // canopy cells, and they also supply load and storage for the balance in the others.
          load[i] = Model::At(newLoad, r, c);
          albedo[i] = Model::At(newAlbedo, r, c);
          age[i] = Model::At(newAge, r, c);
          storage[i] = Model::At(s0, r, c);
          // Kelvin in both cases. Only the values of canopy cells are read again, as the others
          // are skipped when the expected state is built.
          if (method > 30) old[i] = canopy ? Model::At(canopyT, r, c) : 273.15 + Temperature(r, c);
        }
      }
    }
    // One temperature per step, kept for the daily mean by both methods.
    EXPECT_EQ(model->TemperatureStack()->Count(), 3);
    model->DeleteModule();
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo
