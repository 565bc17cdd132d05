// Cells per second of the daily land-use update: one day end of a 1000 x 1000 grid with two
// land-use layers (fix points moved by elevation, and a dynamic start of vegetation).
#include <benchmark/benchmark.h>
#include <mpi.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <vector>

#include "framework/modelobject.h"
#include "tables/landuse_parameter_grids.h"
#include "tables/landuse_parameter_update.h"

namespace {

// Steps the land-use parameter update through successive days on a synthetic grid. Domain parses
// two table entries from text, registers the input grids and lets the parameter grids be generated
// from them. The timed loop then passes the same entries and grids to one update object again and
// again, changing only the date. Generation must come after parsing and registration, and release
// must come before the owner is destroyed.
constexpr int kSide = 1000;

// The lists are matched by position: each has four values, one per entry of JulDays, so the third
// LAI value, 4, belongs to day 200. A list of another length would break this pairing.
const char* kFixedDays =
    "11 grass method = VariableDayCount {\n"
    "  RootDist = 1.0; TReduWet = 0.95; HReduDry = 3.45; JulDays = 1 100 200 366;\n"
    "  Albedo = 0.2 0.2 0.25 0.2; rsc = 50 60 70 80; LAI = 0 0 4 4; Z0 = 0.1 0.1 0.2 0.1;\n"
    "  VCF = 0.5 0.6 0.7 0.8; RootDepth = 0.2 0.3 0.4 0.5; AltDep = 0 0.1 0.05 0;\n"
    "}";
// The second JulDays entry is -1 instead of a calendar day, since this start is not fixed in the
// table.
const char* kDynamicStart =
    "31 forest method = DynamicPhenology_1 {\n"
    "  RootDist = 1.0; TReduWet = 0.95; HReduDry = 3.45; JulDays = 1 -1 60 366;\n"
    "  Albedo = 0.15 0.15 0.12 0.15; rsc = 80 80 60 80; LAI = 1 1 5 5; Z0 = 1 1 1.2 1;\n"
    "  VCF = 0.8 0.8 0.9 0.8; RootDepth = 0.8 0.8 1.0 0.8; AltDep = 0 0 0 0;\n"
    "  F* = 150; DP1_t1_dorm = 32; DP1_T_Bf = 5.5; JDReset_TStart = 300; maxStartJDforDP1 = 140;\n"
    "}";

struct Domain {
  Domain() : directory(std::filesystem::current_path() / "bench_landuse_update") {
    std::filesystem::create_directories(directory);
    log = std::make_unique<kalmo::DiagnosticsLog>((directory / "diag.xml").string(), kalmo::kFatal);
    log->SetConsole(&console);
    owner = std::make_unique<kalmo::modelobject>(log.get(), "none", 0, false, false, false, nullptr, nullptr, nullptr,
                                                 nullptr, nullptr, 0, nullptr);
    owner->gridTable = &table;
    owner->ncols = owner->nrows = kSide;
    owner->nodata = -9999;
    owner->firstRow = 1;
    owner->lastRow = kSide;
    Add("zonegrid", [](int, int) { return 1.0; });
    elevation = Add("elevation", [](int r, int c) { return 200.0 + (r * 7 + c * 3) % 1000; });
    Add("albedo", [](int, int) { return 0.0; });
    // Slot 0 is empty because layers count from 1. The cells hold 1 or 2, the positions in
    // entries, and not the codes 11 and 31 from the text blocks. The first layer alternates both
    // entries; the second has nodata in every fifth row and entry 2 elsewhere.
    landuse = {nullptr, Add("landuse1", [](int r, int c) { return 1.0 + (r + c) % 2; }),
               Add("landuse2", [](int r, int) { return r % 5 == 0 ? -9999.0 : 2.0; })};
    Add("temperature", [](int r, int) { return 10.0 + r % 20; });
    entries.resize(3);
    // Entry 0 is a header: its code is the number of real entries that follow.
    entries[0].code = 2;
    entries[0].JDVegetationResetForBalance = 1;
    entries[0].JDVegetationWriteForBalance = 365;
    entries[1].ParseBlock(*log, kFixedDays, "VariableDayCount");
    entries[2].ParseBlock(*log, kDynamicStart, "DynamicPhenology_1");
    int gridCount = 0;
    grids.Generate(*owner, entries, landuse, 2, elevation, 1, 1, 2001, gridCount);
  }
  // The order matters: Release and FreeMatrix both need the owner, the owner was given the log's
  // pointer, and the log's file lies in the directory that is removed last.
  ~Domain() {
    grids.Release(*owner, entries);
    for (kalmo::GridMatrix g : allocated) owner->FreeMatrix(g, 1, kSide, 1, kSide, kSide);
    owner.reset();
    log.reset();
    std::filesystem::remove_all(directory);
  }
  template <typename Value>
  kalmo::GridMatrix Add(const std::string& name, Value value) {
    kalmo::GridMatrix g = owner->matrix(1, kSide, 1, kSide, kSide);
    for (int r = 1; r <= kSide; ++r)
      for (int c = 1; c <= kSide; ++c) g[r][c] = value(r, c);
    allocated.push_back(g);
    owner->RegisterGridAtFreeIndex(name, g, nullptr, 1, name, 0, 1, kSide);
    return g;
  }

  std::filesystem::path directory;
  std::ostringstream console;
  std::unique_ptr<kalmo::DiagnosticsLog> log;
  std::unique_ptr<kalmo::modelobject> owner;
  kalmo::GridTable table;
  std::vector<kalmo::GridMatrix> allocated;
  kalmo::GridMatrix elevation = nullptr;
  std::vector<kalmo::GridMatrix> landuse;
  std::vector<kalmo::LanduseTableEntry> entries;
  kalmo::LanduseParameterGrids grids;
};

void DailyUpdate(benchmark::State& state) {
  // Built once per call of the benchmark function and outside the timed loop, so neither parsing
  // nor grid generation is measured.
  Domain domain;
  kalmo::LanduseParameterUpdate update;
  static const int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int day = 1, month = 1;
  for (auto _ : state) {
    update.Run(*domain.owner, domain.entries, domain.landuse, domain.elevation, domain.grids, 24, day, month, 2001,
               1440);
    // January to August: a start of vegetation in late autumn would push its next fix point
    // beyond the year.
    if (++day > lengths[month - 1]) {
      day = 1;
      // After 31 August, 8 % 8 + 1 gives 1, so the date returns to 1 January of the same year; one
      // round is 243 days.
      month = month % 8 + 1;
    }
  }
  // A cell counts once per day although two layers are updated for it.
  state.SetItemsProcessed(state.iterations() * kSide * kSide);
}

BENCHMARK(DailyUpdate)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
