// Cells per second of the radiation correction on a 1000 x 1000 grid of hilly terrain (one
// process): the terrain shadow sweep alone for sun positions in the four quadrants, and the
// whole correction step (sweep, per-cell direct radiation, factors and corrected temperature)
// with 1 and 4 sub-steps, as the time loop calls it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "evaporation/expokorrklasse.h"
#include "framework/diagnostics_log.h"
#include "framework/grid_table.h"
#include "framework/modelobject.h"

namespace {

// Times the terrain shadow sweep and the full radiation correction on the same synthetic
// landscape. RadiationDomain derives slope, aspect and temperature from the Elevation formula,
// writes the control section and constructs the correction model from a context that points to its
// own members. ShadowSweep borrows the elevation and zone grids and calls the sweep directly,
// while CorrectionStep drives the model through RunTimeStep. Both build the domain before their
// timing loop.
constexpr int kSide = 1000;
constexpr double kCell = 100.0;

// Ridges and valleys a few kilometres apart, up to some 1500 m of relief.
double Elevation(int r, int c) {
  // The two terms swing by 500 and 250 around 1200, so heights stay between 450 and 1950. The
  // formula also holds outside the grid, which the differences at the edge cells rely on.
  return 1200.0 + 500.0 * std::sin(r * 0.021) * std::cos(c * 0.017) + 250.0 * std::sin((r + 2 * c) * 0.043);
}

class RadiationDomain {
 public:
  explicit RadiationDomain(int splittings) {
    directory = std::filesystem::temp_directory_path() / ("kalmo_radiation_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(directory);
    log = std::make_unique<kalmo::DiagnosticsLog>((directory / "diag.xml").string(), 2);
    log->SetConsole(&console);
    owner = std::make_unique<kalmo::modelobject>(log.get(), "", 0, false, false, false, nullptr, nullptr, nullptr,
                                                 nullptr, nullptr, 0, nullptr);
    owner->gridTable = &table;
    const char* names[6] = {"zones",        "[elevation_model]", "slope_angle",
                            "slope_aspect", "temperature",       "sunshine_duration"};
    // All six grids must exist before the fill below, which writes one value into each of them per
    // cell. Their order here fixes both the table index (g + 1) and the order of the values array.
    for (int g = 0; g < 6; ++g) {
      kalmo::GridMatrix grid = owner->matrix(1, kSide, 1, kSide, kSide);
      grids.push_back(grid);
      owner->RegisterGrid(g + 1, std::string(names[g]) + ".asc", grid, nullptr, 1, names[g], 0, 1, kSide);
    }
    for (int r = 1; r <= kSide; ++r) {
      for (int c = 1; c <= kSide; ++c) {
        // Slope and aspect from central differences (rows run south, columns east).
        const double east = (Elevation(r, c + 1) - Elevation(r, c - 1)) / (2 * kCell);
        // Row numbers grow southwards, so the northern neighbour is r - 1 and a positive result
        // means the ground rises to the north.
        const double north = (Elevation(r - 1, c) - Elevation(r + 1, c)) / (2 * kCell);
        const double slope = std::atan(std::hypot(east, north)) * 180.0 / M_PI;
        // The negated gradient points downhill, and the angle counts clockwise from north. Ground
        // rising to the east gives -90, which the next line turns into 270: the slope faces west.
        double aspect = std::atan2(-east, -north) * 180.0 / M_PI;
        if (aspect < 0) aspect += 360.0;
        // Temperature falls by 0.006 per metre, for example 4.8 at 1200 m. Cells on every tenth
        // diagonal get a sunshine value of 0.05 and the others 0.7, so both low and high values
        // occur.
        const double values[6] = {
            1.0, Elevation(r, c), slope, aspect, 12.0 - 0.006 * Elevation(r, c), (r + c) % 10 == 0 ? 0.05 : 0.7};
        for (int g = 0; g < 6; ++g) grids[g][r][c] = values[g];
      }
    }
    // The number of sub-steps reaches the model through the last line of this section, not through
    // a call. The temporary stream is closed before the model is constructed.
    std::ofstream(directory / "run.ctl.intern") << "[radiation_correction]\n1\n60\n2\ntkorr.asc\n0\n1.0\n"
                                                   "exkorr.asc\n0\nshadow.asc\n0\n1\n"
                                                << splittings << "\n";

    // Each row spans all columns; entry 0 is a placeholder because rows count from 1.
    extents.assign(kSide + 1, kalmo::RowExtent{1, kSide});
    extents[0] = kalmo::RowExtent{};
    zones.resize(2);
    zones[1].zonenwert = 1;
    zoneRanks = {0, 1};
    context.log = log.get();
    context.controlFileName = (directory / "run.ctl.intern").string();
    context.gridTable = &table;
    context.ncols = context.nrows = kSide;
    context.cellsize = kCell;
    context.firstRow = 1;
    context.lastRow = kSide;
    context.rowExtents = &extents;
    context.zoneCount = 1;
    context.zoneTable = &zones;
    context.zoneRankTable = &zoneRanks;
    context.endYear = 2030;
    context.endMonth = 12;
    context.endDay = 31;
    context.latitude = 47.0;
    context.longitude = 8.5;
    context.referenceMeridian = 15.0;
    outputDirectory = directory.string() + "/";
    context.outputDirectory = &outputDirectory;
    int code = 0;
    model = std::make_unique<kalmo::expokorrklasse>(code, context);
    // A failed set-up stops here, so no timing is taken with a model that reported an error.
    if (code != 0) throw code;
  }

  // The model is taken down before the grids, table and log it points to; owner must still exist
  // to free the matrices.
  ~RadiationDomain() {
    model->DeleteModule();
    model.reset();
    for (kalmo::GridMatrix g : grids) owner->FreeMatrix(g, 1, kSide, 1, kSide, kSide);
    owner.reset();
    log.reset();
    std::filesystem::remove_all(directory);
  }

  std::filesystem::path directory;
  std::ostringstream console;
  std::unique_ptr<kalmo::DiagnosticsLog> log;
  std::unique_ptr<kalmo::modelobject> owner;
  kalmo::GridTable table;
  std::vector<kalmo::GridMatrix> grids;
  std::vector<kalmo::RowExtent> extents;
  std::vector<kalmo::ZoneRecord> zones;
  std::vector<int> zoneRanks;
  kalmo::SubmodelContext context;
  std::string outputDirectory;
  std::unique_ptr<kalmo::expokorrklasse> model;
};

// The sweep alone; the argument picks the sun: azimuth (degrees) and elevation (degrees).
void ShadowSweep(benchmark::State& state) {
  // One row per quadrant, as azimuth and elevation in degrees; they are converted to radians for
  // MakeShadowRays.
  const double sunAt[4][2] = {{80, 10}, {135, 40}, {200, 60}, {290, 15}};
  const double azimuth = sunAt[state.range(0)][0] * M_PI / 180.0;
  const double elevation = sunAt[state.range(0)][1] * M_PI / 180.0;
  RadiationDomain domain(1);
  kalmo::GridMatrix shadow = domain.owner->matrix(1, kSide, 1, kSide, kSide);
  // The rays depend on the sun and the grid size, not on the terrain, so they are computed once
  // outside the timed loop.
  const kalmo::ShadowRays rays = kalmo::MakeShadowRays(azimuth, elevation, kSide, kSide, kCell);
  for (auto _ : state) {
    // Grid 1 is the elevation and grid 0 the zones. All zones are 1, so no cell carries the -9999
    // passed here.
    kalmo::SweepShadow(rays, domain.grids[1], domain.grids[0], -9999.0, kSide, kSide, shadow);
    benchmark::ClobberMemory();
  }
  // The matrix came from domain.owner and must go back before the domain is destroyed.
  domain.owner->FreeMatrix(shadow, 1, kSide, 1, kSide, kSide);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kSide) * kSide);
}

// The whole step at 10 h on 21 June, with `range(0)` sub-steps.
void CorrectionStep(benchmark::State& state) {
  RadiationDomain domain(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The arguments run hour, day, month, year.
    domain.model->RunTimeStep(10, 21, 6, 2020);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kSide) * kSide);
}

// DenseRange includes both ends, so 0 to 3 covers the four sun positions.
BENCHMARK(ShadowSweep)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CorrectionStep)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
