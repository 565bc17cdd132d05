// What rank 0 keeps when another process reports its failure while rank 0 waits for it: the
// program ends a moment later, and the launcher may kill rank 0 at once, without a signal it
// could end on in its own time. The rows of the steps completed reach the tables, and the files
// a failed set-up staged go.
#include <gtest/gtest.h>
#include <mpi.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/kalmo_main.h"
#include "framework/atomic_output_file.h"
#include "framework/diagnostics_log.h"
#include "framework/failure_relay.h"
#include "framework/statistics_registry.h"
#include "framework/zonalstatistic.h"
#include "framework/zone_record.h"
#include "support/mpi_world.h"
#include "support/test_files.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

namespace fs = std::filesystem;
using test::Rank;
using test::Size;

constexpr int kFailureCode = 71;

// Once rank 0 has done its work, rank 1 reports a failure to it, whose relay hands it to
// KeepOutputOnPeerFailure; every process then meets the others again (in a run, the launcher
// would end them). A report sent earlier would be handled while rank 0 still works.
void PeerFails(FailureRelay& relay) {
  MPI_Barrier(MPI_COMM_WORLD);
  if (Rank() == 1) {
    EXPECT_TRUE(relay.Report(kFailureCode));
  }
  MPI_Barrier(MPI_COMM_WORLD);
}

class PeerFailureTest : public testing::Test {
 protected:
  void SetUp() override {
    if (Size() < 2) GTEST_SKIP() << "another process must fail";
    int threadLevel = 0;
    MPI_Query_thread(&threadLevel);
    ASSERT_GE(threadLevel, MPI_THREAD_MULTIPLE) << "the relay listens on a thread of its own";
    log = std::make_unique<DiagnosticsLog>(dir.File("diag.xml"), 4);
    log->SetConsole(&console);
    relay = std::make_unique<FailureRelay>(*log, threadLevel >= MPI_THREAD_MULTIPLE);
    relay->SetOnPeerFailure([this] { KeepOutputOnPeerFailure(*log); });
  }
  void TearDown() override {
    relay.reset();
    DiscardStagedOutputs();
  }
  test::ScratchDir dir{"peer_failure"};
  std::ostringstream console;
  std::unique_ptr<DiagnosticsLog> log;
  std::unique_ptr<FailureRelay> relay;
};

// A fault found on another process in hour 5: rank 0's table holds the rows of hours 1 to 4,
// which waited in memory for the day's write.
TEST_F(PeerFailureTest, TheTablesHoldTheRowsOfEveryStepCompleted) {
  StatisticsRegistry registry;
  std::vector<double> cells(2, 1.0);
  std::vector<double*> rows{nullptr, cells.data()};
  std::vector<ZoneRecord> zones(2);
  zones[1].zonenwert = 1;
  zones[1].rel = 1;
  std::string name = "discharge.stat";
  const std::string folder = dir.Path().string() + "/";
  std::unique_ptr<zonalstatistic> table;
  if (Rank() == 0) {
    int failed = -1;
    // Code 2001: a mean per zone, one row per step.
    table = std::make_unique<zonalstatistic>(failed, log.get(), rows.data(), 1, 1, zones.data(), 1, 2001, 3, name,
                                             &folder, 0, nullptr);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(table->WriteHeader("discharge", "test", registry.Entries(), registry.Capacity()), 0);
    for (int hour = 1; hour <= 4; ++hour) {
      table->ResetStep();
      table->AddValue(1, 1, 1, 0.5 * hour, 1.0);
      table->CompleteStep(2020, 5, 2, hour, 0);
    }
  }
  PeerFails(*relay);
  if (Rank() == 0) {
    std::istringstream text(test::ReadFile(name));
    std::vector<std::string> dated;
    for (std::string line; std::getline(text, line);) {
      if (line.rfind("2020", line.find_first_not_of(' ')) == line.find_first_not_of(' ')) dated.push_back(line);
    }
    ASSERT_EQ(dated.size(), 4u) << test::ReadFile(name);
    for (int hour = 1; hour <= 4; ++hour) {
      std::istringstream row(dated[static_cast<std::size_t>(hour - 1)]);
      int y = 0, m = 0, d = 0, h = 0;
      double value = 0;
      row >> y >> m >> d >> h >> value;
      EXPECT_EQ(h, hour);
      EXPECT_DOUBLE_EQ(value, 0.5 * hour);
    }
    table->Free();
  }
}

// Another process fails in the set-up: the file rank 0 completed goes, and so does one it
// completes afterwards, before the launcher ends it; the folder is as it was.
TEST_F(PeerFailureTest, AFailedSetUpLeavesNoStagedFile) {
  const std::string before = dir.File("slope.asc");
  const std::string after = dir.File("aspect.asc");
  if (Rank() == 0) {
    BeginStagedOutputs();
    EXPECT_TRUE(WriteWholeFile(before, "ncols 1\n"));
  }
  PeerFails(*relay);
  if (Rank() == 0) {
    WriteWholeFile(after, "ncols 1\n");
    std::vector<std::string> left;
    for (const fs::directory_entry& e : fs::directory_iterator(dir.Path())) {
      const std::string name = e.path().filename().string();
      if (name.rfind("diag", 0) != 0) left.push_back(name);
    }
    EXPECT_TRUE(left.empty()) << left.front();
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo
