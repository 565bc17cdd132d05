#pragma once
// A small basin for the discharge-routing set-up tests: five sub-basins with codes 1..5 of
// 100 km2 each, the zone grid in the grid table, and the control file written by the test.
// The working directory is the test's scratch directory, where the table reports go.

#include <gtest/gtest.h>
#include <mpi.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "framework/diagnostics_log.h"
#include "routing/abflussmodellklasse.h"
#include "support/test_files.h"

namespace kalmo::test {

// Channel values of one element: storage constants, widths, depth, roughness, slope, length, area.
inline const std::string kChannel = "(kh=2, kv=5, Bm=4, Bv=20, Tm=0.5, Mm=30, Mv=15, I=0.001, L=5000, AE=100)";

// Five sub-basins with codes 1..5 of 100 km2 each (a 500 km2 domain).
class AbflussTest : public testing::Test {
 protected:
  void SetUp() override {
    log = std::make_unique<DiagnosticsLog>(dir.File("diag.xml"), 4);
    log->SetConsole(&console);
    zones.resize(6);
    zones[0].rel = 500.0;
    for (int i = 1; i <= 5; ++i) {
      zones[static_cast<std::size_t>(i)].zonenwert = i;
      zones[static_cast<std::size_t>(i)].rel = 0.2;
    }
    rankTable = {0, 1, 2, 3, 4, 5};
    registrar.log = log.get();
    registrar.gridTable = &table;
    registrar.ncols = 2;
    registrar.nrows = 3;
    zoneGrid = registrar.matrix(1, 3, 1, 2, 3);
    registrar.RegisterGrid(1, "zones.asc", zoneGrid, nullptr, 1, "zonegrid_soilmodel", 0, 1, 3);
    outputDirectory = dir.Path().string() + "/";
    context.log = log.get();
    context.controlFileName = dir.File("control.ini");
    context.outputDirectory = &outputDirectory;
    context.inputDirectory = &outputDirectory;
    context.ncols = 2;
    context.nrows = 3;
    context.firstRow = 1;
    context.lastRow = 3;
    context.gridTable = &table;
    context.zoneTable = &zones;
    context.zoneRankTable = &rankTable;
    context.zoneCount = 5;
    context.maxZoneCode = 5;
    // The table reports go to the working directory.
    home = std::filesystem::current_path();
    std::filesystem::current_path(dir.Path());
  }
  void TearDown() override {
    std::filesystem::current_path(home);
    model.reset();
    registrar.ReleaseGrid(1);
    registrar.FreeMatrix(zoneGrid, 1, 3, 1, 2, 3);
  }

  static std::string Head(const std::string& headLine = "1 1000 3 4",
                          const std::string& descriptors = "2\n1 1\n3 2\n") {
    return "[routing_model]\n1 switch\n60 time step\n" + headLine + " qmin qmax intervals subintervals\n" +
           "qstat.txt 2001\nobserved.txt\n" + descriptors + "0 offset\n";
  }
  static std::string Tail(int unit = 1) {
    return "\n[output_interval]\n1 log\n1 warn\n" + std::to_string(unit) + " unit\n";
  }
  // Sub-basins 1 and 2 flow into 3, 3 and 4 into 5.
  static std::string Network() {
    return "TG 3 (AE=300, AErel=1.0)\nOL 1 " + kChannel + "\nOL 2 " + kChannel +
           "\nTG 5 (AE=500, AErel=1.0)\nSUMTRIB 3&4 " + kChannel + "\nZL 1 (mode = constant 2.5) " + kChannel + "\n";
  }

  int Build(const std::string& controlText) {
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    if (rank == 0) WriteFile(context.controlFileName, controlText);
    MPI_Barrier(MPI_COMM_WORLD);
    int error = -1;
    model = std::make_unique<abflussmodellklasse>(error, context, &registry, 0, nullptr,
                                                  RoutingStartDate{2000, 1, 1, 1}, 0);
    return error;
  }

  ScratchDir dir{"abfluss"};
  std::ostringstream console;
  std::unique_ptr<DiagnosticsLog> log;
  std::vector<ZoneRecord> zones;
  std::vector<int> rankTable;
  GridTable table;
  modelobject registrar;
  GridMatrix zoneGrid = nullptr;
  std::string outputDirectory;
  SubmodelContext context;
  StatisticsRegistry registry;
  std::unique_ptr<abflussmodellklasse> model;
  std::filesystem::path home;
};

}  // namespace kalmo::test
