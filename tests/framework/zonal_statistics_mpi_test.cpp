// Zonal statistics over cells shared among 1..4 processes must give the very table that one
// process gives when it adds every cell itself.
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "framework/diagnostics_log.h"
#include "framework/statistics_registry.h"
#include "framework/zonalstatistic.h"
#include "framework/zone_record.h"
#include "support/mpi_world.h"
#include "support/test_files.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

using test::Rank;
using test::Size;

constexpr int kRows = 37;
constexpr int kCols = 23;
constexpr int kZones = 5;
constexpr int kSteps = 6;

// Bands of rows, the last process taking the first rows, with a few cells given to the next
// process so that the regions are not plain bands.
int Owner(int row, int col) {
  const int size = Size();
  int owner = size - 1 - (row - 1) * size / kRows;
  if (col > 15 && row % 4 == 0) owner = (owner + 1) % size;
  return owner;
}

// Zone index of a cell; 0 for cells outside every zone (record 0 is summed but never printed).
int ZoneOf(int row, int col) { return (row + 2 * col) % 11 == 0 ? 0 : 1 + (row * 7 + col * 3) % kZones; }

double ValueOf(int step, int row, int col) {
  return 3.0 + 2.0 * std::sin(0.1 * step + 0.3 * row) * std::cos(0.2 * col) + 0.001 * row * col + step / 7.0;
}

double WeightOf(int row, int col) { return (row + col) % 3 == 0 ? 0.5 : 1.0; }

struct Fractions {
  Fractions() : values(kRows + 1, std::vector<double>(kCols + 1, 0.0)), rows(kRows + 1) {
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) {
        const double s = std::sin(0.37 * r + 0.11 * c);
        values[r][c] = (r + c) % 17 == 0 ? -9999.0 : 0.3 + 0.7 * s * s;
      }
      rows[r] = values[r].data();
    }
  }
  std::vector<std::vector<double>> values;
  std::vector<double*> rows;
};

std::vector<ZoneRecord> MakeZones() {
  std::vector<ZoneRecord> zones(kZones + 1);
  zones[0].rel = 812.5;
  for (int i = 1; i <= kZones; ++i) {
    zones[i].zonenwert = 10.0 * i;
    zones[i].rel = 0.2;
  }
  return zones;
}

// Runs the table through kSteps steps. With `distributed`, each process adds its own cells and
// the steps are reduced; otherwise the calling process adds every cell and nothing is reduced.
std::string WriteTable(DiagnosticsLog* log, const test::ScratchDir& dir, int code, int precision, bool distributed,
                       const std::string& name, StatisticsRegistry& registry) {
  Fractions fractions;
  auto zones = MakeZones();
  std::string fileName = name;
  const std::string directory = dir.Path().string() + "/";
  const int selected[] = {0, 20, 40};
  int failed = -1;
  zonalstatistic stat(failed, log, fractions.rows.data(), kRows, kCols, zones.data(), kZones, code, precision, fileName,
                      &directory, 2, selected);
  EXPECT_EQ(failed, 0);
  const int index = stat.WriteHeader("grid", "test", registry.Entries(), registry.Capacity());
  EXPECT_EQ(index, Rank() == 0 ? 0 : -1);
  for (int step = 1; step <= kSteps; ++step) {
    stat.ResetStep();
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) {
        if (distributed && Owner(r, c) != Rank()) continue;
        stat.AddValue(r, c, ZoneOf(r, c), ValueOf(step, r, c), WeightOf(r, c));
      }
    }
    stat.CompleteStep(2003, 7, step, 12, distributed ? 1 : 0);
  }
  stat.Free();
  EXPECT_TRUE(registry[0].IsFree());
  return fileName;
}

class ZonalStatisticsMpiTest : public testing::Test {
 protected:
  void SetUp() override {
    log = std::make_unique<DiagnosticsLog>(dir.File("diag.xml"), 4);
    log->SetConsole(&console);
  }
  test::ScratchDir dir{"zonal_statistics_mpi"};
  std::ostringstream console;
  std::unique_ptr<DiagnosticsLog> log;
  StatisticsRegistry registry;
};

TEST_F(ZonalStatisticsMpiTest, TableDoesNotDependOnTheProcessCount) {
  const struct {
    int code;
    int precision;
  } cases[] = {{2001, 17}, {4003, 17}, {2002, 17}, {1001, 17}, {3002, 17}, {5001, 17}, {6003, 99}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const std::string shared =
        WriteTable(log.get(), dir, c.code, c.precision, true, "t" + std::to_string(c.code) + ".txt", registry);
    if (Rank() != 0) continue;
    const std::string serial =
        WriteTable(log.get(), dir, c.code, c.precision, false, "s" + std::to_string(c.code) + ".txt", registry);
    const std::string table = test::ReadFile(shared);
    EXPECT_EQ(table, test::ReadFile(serial));
    const int rowsExpected = kSteps / (c.code % 1000);
    EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 3 + rowsExpected);
  }
}

// The zone means of the first step of the shared table against sums in long double.
TEST_F(ZonalStatisticsMpiTest, ZoneMeansAndTotalAgreeWithADirectSum) {
  const std::string name = WriteTable(log.get(), dir, 2001, 17, true, "direct.txt", registry);
  if (Rank() != 0) return;
  Fractions fractions;
  std::vector<long double> sx(kZones + 1, 0.0L), weight(kZones + 1, 0.0L);
  for (int r = 1; r <= kRows; ++r) {
    for (int c = 1; c <= kCols; ++c) {
      const double f = fractions.values[r][c] > -9999.0 ? fractions.values[r][c] : 1.0;
      const int zone = ZoneOf(r, c);
      sx[zone] += static_cast<long double>(ValueOf(1, r, c)) * f * WeightOf(r, c);
      weight[zone] += static_cast<long double>(WeightOf(r, c)) * f;
    }
  }
  std::istringstream in(test::ReadFile(name));
  std::string line;
  for (int i = 0; i < 4; ++i) std::getline(in, line);
  std::istringstream row(line);
  double value = 0.0;
  for (int i = 0; i < 4; ++i) row >> value;  // the date
  long double allSx = 0.0L, allWeight = 0.0L;
  for (int zone = 1; zone <= kZones; ++zone) {
    row >> value;
    EXPECT_NEAR(value, static_cast<double>(sx[zone] / weight[zone]), 1e-13) << zone;
    allSx += sx[zone];
    allWeight += weight[zone];
  }
  row >> value;
  EXPECT_NEAR(value, static_cast<double>(allSx / allWeight), 1e-13);
}

// MPI does not say from which process's buffer the combined record takes its code and
// fraction (Open MPI hands rank 0 another process's), so only the sums are checked here;
// ReduceZoneRecordsToRoot is the reduction that keeps rank 0's codes.
TEST_F(ZonalStatisticsMpiTest, ZoneRecordSumOpAddsTheThreeSums) {
  const int rank = Rank(), size = Size();
  std::vector<ZoneRecord> records(4);
  for (int i = 0; i < 4; ++i) {
    records[i] = ZoneRecord{1.0 * (rank + 1), 10.0 * i + rank, 100.0 + rank, 0.5 * rank, 2.0 * i};
  }
  ZoneRecordMpi mpi;
  if (rank == 0) {
    MPI_Reduce(MPI_IN_PLACE, records.data(), 4, mpi.Type(), mpi.Op(), 0, MPI_COMM_WORLD);
  } else {
    MPI_Reduce(records.data(), nullptr, 4, mpi.Type(), mpi.Op(), 0, MPI_COMM_WORLD);
  }
  if (rank != 0) return;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(records[i].n, size * (size + 1) / 2.0);
    EXPECT_EQ(records[i].sx, 10.0 * i * size + size * (size - 1) / 2.0);
    EXPECT_EQ(records[i].RelCellSum, 2.0 * i * size);
  }
}

TEST_F(ZonalStatisticsMpiTest, RankOrderReductionLeavesOtherProcessesAlone) {
  const int rank = Rank(), size = Size();
  std::vector<ZoneRecord> records(3);
  std::vector<double> residues(9, 0.0);
  for (int i = 0; i < 3; ++i) records[i] = ZoneRecord{1.0, 0.25 * (rank + i), 7.0 + rank, 0.125 * (rank + 1), 0.5};
  residues[3 * 2 + 1] = 0x1p-60;  // a residue too small to show beside 0.25
  const std::vector<ZoneRecord> before = records;
  ReduceZoneRecordsToRoot(records.data(), 3, residues.data(), MPI_COMM_WORLD);
  for (int i = 0; i < 3; ++i) {
    if (rank == 0) {
      EXPECT_EQ(records[i].n, size);
      EXPECT_EQ(records[i].sx, 0.25 * (size * i + size * (size - 1) / 2.0));
      EXPECT_EQ(records[i].RelCellSum, 0.5 * size);
      EXPECT_EQ(records[i].zonenwert, 7.0);
      EXPECT_EQ(records[i].rel, 0.125);
      EXPECT_EQ(residues[3 * i + 1], 0.0);
    } else {
      EXPECT_EQ(records[i].n, before[i].n);
      EXPECT_EQ(records[i].sx, before[i].sx);
      EXPECT_EQ(records[i].zonenwert, before[i].zonenwert);
    }
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo
