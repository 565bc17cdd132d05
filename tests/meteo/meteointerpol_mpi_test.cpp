// Every process reads the input files itself: the steps and dates of an input must not
// depend on the number of processes.

#include <gtest/gtest.h>
#include <mpi.h>

#include "meteo/meteo_input_fixture.h"
#include "meteo/meteointerpol.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

// Building the input already loads the first record, so the loop takes a date and a value before
// each read and stops when a read finds no further record. The values count from 1, so values[2]
// is the second station: 10 + 11 + 12 = 33.
TEST(MeteointerpolMpi, ThreeHourlyRecordsGiveThreeStepsOnEveryProcess) {
  test::ScratchDir dir("meteointerpol_mpi");
  test::MeteoModel model(dir);
  std::vector<std::string> records;
  for (int h = 0; h < 3; ++h) records.push_back(test::Record(2000, 1, 1, h, {1.0 * h, 10.0 + h}));
  model.Write("stations.txt", test::StationFileText({400, 900}, {500, 2500}, {500, 3500}, records));
  model.Write("run.ctl.intern",
              test::Section("temperature", 1, {dir.File("stations.txt"), "r.dat"}, "0 SzenUse\n", 1001));
  int code = 0;
  auto input = model.Make("temperature", code);
  ASSERT_EQ(code, 0) << model.log.Text();
  ASSERT_TRUE(input);
  EXPECT_EQ(input->ResultFirstRow(), model.firstRow);
  EXPECT_EQ(input->ResultLastRow(), model.lastRow);

  std::vector<long long> keys;
  double valueSum = 0;
  do {
    RecordDate d;
    input->GetCurrentDate(d.hour, d.day, d.month, d.year);
    keys.push_back(d.Key());
    valueSum += input->Stations(0).values[2];
    input->ReadNextDataSet();
  } while (!input->EndOfData());

  ASSERT_EQ(keys.size(), 3u);
  for (int h = 0; h < 3; ++h) EXPECT_EQ(keys[static_cast<std::size_t>(h)], DateKey(2000, 1, 1, h));
  EXPECT_EQ(valueSum, 33.0);

  // The same on every process.
  long long local[3] = {static_cast<long long>(keys.size()), keys.back(), static_cast<long long>(valueSum)};
  // Minimum and maximum over the processes agree only if every process brought the same number.
  // Both reductions are collective, so every process has to reach them in this order. The sum is a
  // whole number, so the cast to an integer loses nothing.
  long long lowest[3], highest[3];
  MPI_Allreduce(local, lowest, 3, MPI_LONG_LONG, MPI_MIN, MPI_COMM_WORLD);
  MPI_Allreduce(local, highest, 3, MPI_LONG_LONG, MPI_MAX, MPI_COMM_WORLD);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lowest[i], highest[i]) << i;

  // One statistics table, written by rank 0.
  if (model.registrar.mpiRank == 0) {
    const std::string table = test::ReadFile(dir.File("stat_temperature.txt"));
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // test of the table's first two lines.
    EXPECT_EQ(table.rfind("YY\tMM\tDD\tHH\ttot_average\ntemperature interpolated with idw from ", 0), 0u) << table;
  }
  input->DeleteModule();
  EXPECT_TRUE(model.table[6].IsFree());
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo
