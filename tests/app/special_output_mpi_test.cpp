// The special output under several processes: each point is taken from the process that owns
// its cell, whatever the other processes hold there, and the file is the same for every
// process count.

#include <gtest/gtest.h>

#include "app/special_output_fixture.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

using test::ReadFile;
using test::ScratchDir;
using test::SpecialOutputModel;

TEST(SpecialOutputMpi, EveryPointFromTheProcessThatOwnsIt) {
  ScratchDir dir("special_output_mpi");
  SpecialOutputModel m(dir);
  // The cell (2, 4) belongs to no process.
  const int index = m.registrar.FindGrid("MPIRegions");
  m.table[index].grid[2][4] = -9999.0;
  // Suction heads far below -9999 on the own cells; on cells of other processes a value above
  // every real one, which a maximum over the processes would wrongly pick.
  int step = 0;
  auto owner = [&](int r) { return (r - 1) % m.size; };
  GridMatrix suction = m.Add("suction", [](int, int) { return 0.0; });
  auto fill = [&] {
    for (int r = 1; r <= SpecialOutputModel::kRows; ++r) {
      for (int c = 1; c <= SpecialOutputModel::kCols; ++c) {
        suction[r][c] = owner(r) == m.rank ? -20000.0 - 10.0 * r - c - 0.5 * step : 5.0e6;
      }
    }
  };
  m.WriteSection(
      "1 on\n60\nnumfiles = 1;\n"
      "{ filename = points.txt; header = suction_heads;\n"
      "  entity { ID = suction; Symbol = psi; Xcoords = 1050, 1150, 1250, 1350, 1350; "
      "Ycoords = 2250, 2150, 2050, 2250, 2150; }\n"
      "}\n");
  int code = 0;
  auto so = m.Make(code);
  ASSERT_EQ(code, 0) << m.log.Text();
  for (step = 0; step < 3; ++step) {
    fill();
    so->CollectSpecialOutput(step, 2, 6, 2021, false, 0);
    // Two flushes append to the same file.
    if (step == 1) so->FlushSpecialOutput();
  }
  so->DeleteModule();
  MPI_Barrier(MPI_COMM_WORLD);
  EXPECT_EQ(ReadFile(dir.File("points.txt")),
            "YY\tMM\tDD\tHH\tpsi/1/1\tpsi/2/2\tpsi/3/3\tpsi/4/1\tpsi/4/2\n"
            "suction_heads\n"
            "YY\tMM\tDD\tHH\tpsi/1050/2250\tpsi/1150/2150\tpsi/1250/2050\tpsi/1350/2250\tpsi/1350/2150\n"
            "2021\t6\t2\t0\t-20011\t-20022\t-20033\t-20014\t-9999\n"
            "2021\t6\t2\t1\t-20011.5\t-20022.5\t-20033.5\t-20014.5\t-9999\n"
            "2021\t6\t2\t2\t-20012\t-20023\t-20034\t-20015\t-9999\n");
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo
