/*
 * Writes small grids through WriteGrid and WriteStatisticsGrid, reads the files back and compares
 * text, header block and cells with values worked out by hand. A grid test sets the geometry
 * first, because the grids and the expected file sizes follow from it. Other tests cap the file
 * size, look at the signal handler left after a write, or drive AtomicOutputFile and the staged
 * outputs directly to see which content stands under a name before and after a commit. The size
 * limit and the signal handlers belong to the whole process, so a change left behind would reach
 * later tests.
 */
#include <signal.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "framework/atomic_output_file.h"
#include "framework/signal_control.h"
#include "grid_file_fixture.h"

namespace kalmo::test {
namespace {
namespace KALMO_TEST_FILE {

using GridFileWriterTest = GridFileTest;

// The iteration order of a directory is unspecified, so callers compare a single name, a count or
// emptiness, not a longer list.
std::vector<std::string> DirectoryEntries(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(directory)) names.push_back(e.path().filename().string());
  return names;
}

// The statistics block of a binary file: count, minimum, maximum, sum, mean, standard deviation.
std::vector<double> StatisticsOf(const std::string& bytes, bool doubles) {
  // Six header values come first, so the block is elements 6 to 11. The file must hold at least 12
  // values, or the iterators would run past the end. Floats are widened so that both precisions
  // share one result type.
  std::vector<double> out;
  if (doubles) {
    const auto v = ValuesOf<double>(bytes);
    out.assign(v.begin() + 6, v.begin() + 12);
  } else {
    const auto v = ValuesOf<float>(bytes);
    out.assign(v.begin() + 6, v.begin() + 12);
  }
  return out;
}

TEST_F(GridFileWriterTest, AsciiGridIsAStandardEsriGridWithAbsentRowsAsNodata) {
  SetGeometry(3, 4, 1000.0, 2000.0, 100.0);
  TestGrid g(*object, 1, 2);  // rows 3 and 4 are not held
  // Six significant digits are written: 0.1234567 becomes 0.123457, and 1e6 turns to 1e+06. The
  // nodata cell in row 2 and the two absent rows all appear as -9999.
  const double values[2][3] = {{1, 2.5, 0.1234567}, {-3, 1e6, kNodata}};
  for (int r = 1; r <= 2; ++r) {
    for (int c = 1; c <= 3; ++c) g[r][c] = values[r - 1][c - 1];
  }
  object->WriteGrid("plain.asc", g.get(), true, false, false);
  const std::string expected =
      "ncols\t3\nnrows\t4\nxllcorner\t1000.000000\nyllcorner\t2000.000000\ncellsize\t100.000000\n"
      "nodata_value\t-9999.000000\n"
      "1\t2.5\t0.123457\n"
      "-3\t1e+06\t-9999\n"
      "-9999\t-9999\t-9999\n"
      "-9999\t-9999\t-9999\n";
  EXPECT_EQ(ReadFile(outDir + "plain.asc"), expected);

  // An independent reader of the ESRI ASCII grid format.
  WriteFile(dir.File("esri.py"),
            "import sys\n"
            "lines = open(sys.argv[1]).read().split('\\n')\n"
            "keys = ['ncols', 'nrows', 'xllcorner', 'yllcorner', 'cellsize', 'nodata_value']\n"
            "head = {}\n"
            "for i, k in enumerate(keys):\n"
            "    word, value = lines[i].split()\n"
            "    assert word.lower() == k, word\n"
            "    head[k] = float(value)\n"
            "rows = [l.split() for l in lines[6:] if l.strip()]\n"
            "assert len(rows) == int(head['nrows'])\n"
            "assert all(len(r) == int(head['ncols']) for r in rows)\n"
            "cells = [float(v) for r in rows for v in r]\n"
            "valid = [v for v in cells if v != head['nodata_value']]\n"
            "print(int(head['ncols']), int(head['nrows']), head['xllcorner'], head['cellsize'], len(valid), "
            "round(sum(valid), 6))\n");
  const std::string command = "python3 " + dir.File("esri.py") + " " + outDir + "plain.asc > " + dir.File("py.out");
  // A failed assert in the script gives a non-zero exit status, which ends the test before the
  // script's output is compared.
  ASSERT_EQ(std::system(command.c_str()), 0);
  // Five cells are valid: 1 + 2.5 + 0.123457 - 3 + 1000000 = 1000000.623457. The sum uses the
  // rounded text of the file, not the value held in memory.
  EXPECT_EQ(ReadFile(dir.File("py.out")), "3 4 1000.0 100.0 5 1000000.623457\n");
}

TEST_F(GridFileWriterTest, BinaryLayoutAndHeaderStatistics) {
  SetGeometry(2, 2, 1000.0, 2000.0, 100.0);
  auto g = MakeGrid({1, 2, 3, 4});
  object->WriteGrid("f.bin", g->get(), false, false, false);
  object->WriteGrid("d.bin", g->get(), false, true, false);
  const std::string f = ReadFile(outDir + "f.bin");
  const std::string d = ReadFile(outDir + "d.bin");
  // 12 leading values and 4 cells make 16 values: 64 bytes as floats, 128 as doubles.
  ASSERT_EQ(f.size(), 64u);
  ASSERT_EQ(d.size(), 128u);
  // Sample variance of 1..4 is 5/3.
  const std::vector<double> expected{4, 1, 4, 10, 2.5, std::sqrt(5.0 / 3.0)};
  const auto fs = StatisticsOf(f, false);
  const auto ds = StatisticsOf(d, true);
  // The squared deviations from the mean 2.5 are 2.25, 0.25, 0.25 and 2.25, together 5; divided by
  // n - 1 = 3 they give the variance.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_FLOAT_EQ(fs[i], expected[i]) << i;
    EXPECT_DOUBLE_EQ(ds[i], expected[i]) << i;
  }
  const auto dv = ValuesOf<double>(d);
  // The leading six values are columns, rows, the two corner coordinates, cell size and nodata;
  // the cells follow the statistics from element 12, row by row.
  EXPECT_EQ(std::vector<double>(dv.begin(), dv.begin() + 6), (std::vector<double>{2, 2, 1000, 2000, 100, kNodata}));
  EXPECT_EQ(std::vector<double>(dv.begin() + 12, dv.end()), (std::vector<double>{1, 2, 3, 4}));
  // The write also leaves its statistics in the object's own header array, not just in the file.
  EXPECT_DOUBLE_EQ(object->gridHeader[kHeaderStandardDeviation], std::sqrt(5.0 / 3.0));
}

TEST_F(GridFileWriterTest, WhichCellsCountAndWithWhichWeight) {
  struct Case {
    const char* what;
    std::vector<double> values;  // 2 x 2
    bool halfWeights;
    std::vector<double> expected;  // count, sum, mean, standard deviation, minimum, maximum
  };
  // Weights scale count and sum but not the extremes: four cells at 0.5 give count 2 and sum 10 *
  // 0.5 = 5, while minimum and maximum stay 1 and 4. A weight sum of 2 yields no standard
  // deviation, hence nodata. In the third case 5² + 7² = 74 and the counted sum is kNodata + 1.5 +
  // 12. With nothing counted, mean and deviation are nodata but both extremes are 0.
  const Case cases[] = {
      {"weights 0.5 inside the active columns", {1, 2, 3, 4}, true, {2, 5, 2.5, kNodata, 1, 4}},
      {"weights 0.5, values below 0", {-1, -2, -3, -4}, true, {2, -5, -2.5, kNodata, -4, -1}},
      {"nodata + 0.5 is not counted, nodata + 1.5 is",
       {kNodata + 0.5, kNodata + 1.5, 5, 7},
       false,
       {3, kNodata + 13.5, (kNodata + 13.5) / 3,
        std::sqrt((std::pow(kNodata + 1.5, 2) + 74 - std::pow(kNodata + 13.5, 2) / 3) / 2), kNodata + 1.5, 7}},
      {"no counted cell", {kNodata, kNodata, kNodata, kNodata}, false, {0, 0, kNodata, kNodata, 0, 0}},
  };
  SetGeometry(2, 2, 1000.0, 2000.0, 100.0);
  // Extents are indexed by row number from 1, so element 0 is a filler; {0, -1} stands for a row
  // without active columns.
  object->rowExtents = {{0, -1}, {1, 2}, {1, 2}};
  TestGrid weights(*object, 1, 2);
  for (int r = 1; r <= 2; ++r) weights[r][1] = weights[r][2] = 0.5;
  for (const Case& c : cases) {
    // With no area grid a cell counts with weight 1, as the count of 3 in the third case shows.
    object->relCellArea = c.halfWeights ? weights.get() : nullptr;
    auto g = MakeGrid(c.values);
    object->WriteGrid("w.bin", g->get(), false, true, false);
    const auto s = StatisticsOf(ReadFile(outDir + "w.bin"), true);
    // The case lists its expectations in another order than the file: the file has minimum and
    // maximum at 1 and 2, ahead of sum, mean and deviation.
    EXPECT_DOUBLE_EQ(s[0], c.expected[0]) << c.what;
    EXPECT_DOUBLE_EQ(s[3], c.expected[1]) << c.what;
    EXPECT_DOUBLE_EQ(s[4], c.expected[2]) << c.what;
    EXPECT_NEAR(s[5], c.expected[3], 1e-9) << c.what;
    EXPECT_EQ(s[1], c.expected[4]) << c.what;
    EXPECT_EQ(s[2], c.expected[5]) << c.what;
  }
  // The weights grid ends with this test body while the object lives on in the fixture, so the
  // pointer must not outlast it.
  object->relCellArea = nullptr;
}

TEST_F(GridFileWriterTest, AbsentRowsAreNodataAndNotCounted) {
  SetGeometry(2, 4, 1000.0, 2000.0, 100.0);
  TestGrid g(*object, 1, 2);
  g[1][1] = 1, g[1][2] = 2, g[2][1] = 3, g[2][2] = 4;
  object->WriteGrid("absent.bin", g.get(), false, true, false);
  const auto v = ValuesOf<double>(ReadFile(outDir + "absent.bin"));
  // 12 leading values and 2 x 4 cells: the file covers the full geometry although the grid holds
  // two rows.
  ASSERT_EQ(v.size(), 20u);
  EXPECT_EQ(std::vector<double>(v.begin() + 12, v.end()),
            (std::vector<double>{1, 2, 3, 4, kNodata, kNodata, kNodata, kNodata}));
  EXPECT_EQ(v[6], 4.0);
  EXPECT_EQ(v[9], 10.0);
}

TEST_F(GridFileWriterTest, StatisticsFormMasksTheCallersGridToTheActiveColumns) {
  SetGeometry(4, 3, 1000.0, 2000.0, 100.0);
  // Row 1 is active in columns 2 to 3, row 2 nowhere, row 3 in columns 1 to 4.
  object->rowExtents = {{0, -1}, {2, 3}, {0, -1}, {1, 4}};
  const std::vector<double> values{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  auto plain = MakeGrid(values);
  object->WriteGrid("plain.bin", plain->get(), false, true, false);
  // WriteGrid leaves the caller's cells alone, and the count of 10 below is 2 + 4 + 4 cells.
  EXPECT_EQ(Cells(plain->get()), values);
  // Row 2 has no active cell: WriteGrid counts the whole row with weight 1.
  EXPECT_EQ(StatisticsOf(ReadFile(outDir + "plain.bin"), true)[0], 10.0);

  auto masked = MakeGrid(values);
  object->WriteStatisticsGrid("stat.asc", masked->get(), true, false, false);
  // The masking is done in the caller's grid itself, so cells outside the extents are lost to the
  // caller after the call. Row 2 becomes nodata throughout, unlike in WriteGrid, where it is
  // counted.
  const std::vector<double> expected{kNodata, 2, 3, kNodata, kNodata, kNodata, kNodata, kNodata, 9, 10, 11, 12};
  EXPECT_EQ(Cells(masked->get()), expected);
  auto masked2 = MakeGrid(values);
  object->WriteStatisticsGrid("stat.bin", masked2->get(), false, true, false);
  const auto s = StatisticsOf(ReadFile(outDir + "stat.bin"), true);
  // Six active cells remain: 2 + 3 + 9 + 10 + 11 + 12 = 47.
  EXPECT_EQ(s[0], 6.0);
  EXPECT_EQ(s[3], 47.0);
}

TEST_F(GridFileWriterTest, FailedWritesAreFatalAndLeaveNoFileBehind) {
  SetGeometry(4, 3, 1000.0, 2000.0, 100.0);
  auto g = MakeGrid(std::vector<double>(12, 1.5));
  // A directory that does not exist makes the open fail, which ends in fatal code 26 in both
  // modes.
  EXPECT_EQ(test::ThrownCode([&] { object->WriteGrid("missing/dir/a.asc", g->get(), true, false, false); }), 26);
  EXPECT_TRUE(Logged("error creating " + outDir + "missing/dir/a.asc for writing in text mode."));
  EXPECT_EQ(test::ThrownCode([&] { object->WriteGrid("missing/dir/a.bin", g->get(), false, false, false); }), 26);
  EXPECT_TRUE(Logged("for writing in binary mode."));

  // A full disk: the earlier file under the name stays whole, no temporary file remains.
  SetGeometry(400, 300, 1000.0, 2000.0, 100.0);
  TestGrid big(*object, 1, 300);
  for (int r = 1; r <= 300; ++r) {
    for (int c = 1; c <= 400; ++c) big[r][c] = r + c / 1000.0;
  }
  // full.asc exists beforehand and full.bin does not, so the failure is tested both for replacing
  // a file and for creating one.
  WriteFile(outDir + "full.asc", "old");
  struct rlimit previous {};
  getrlimit(RLIMIT_FSIZE, &previous);
  struct rlimit small = previous;
  small.rlim_cur = 4096;
  // Exceeding RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process. Ignored, it lets the
  // write fail with an error that the writer can report, so this has to come before the limit is
  // lowered. The binary file would need (12 + 120000) * 8 = 960096 bytes against the 4096 allowed.
  auto* previousHandler = signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &small);
  const int asciiCode = test::ThrownCode([&] { object->WriteGrid("full.asc", big.get(), true, false, false); });
  const int binaryCode = test::ThrownCode([&] { object->WriteStatisticsGrid("full.bin", big.get(), false, true, false); });
  // Just the soft limit was lowered, so it can be raised again without privileges. The checks wait
  // until then, as the test program's own output to a file would be limited too.
  setrlimit(RLIMIT_FSIZE, &previous);
  signal(SIGXFSZ, previousHandler);
  EXPECT_TRUE(asciiCode == 18 || asciiCode == 27) << asciiCode;
  EXPECT_TRUE(binaryCode == 18 || binaryCode == 27) << binaryCode;
  EXPECT_EQ(ReadFile(outDir + "full.asc"), "old");
  EXPECT_EQ(DirectoryEntries(outDir), std::vector<std::string>{"full.asc"});
}

TEST_F(GridFileWriterTest, WritersIgnoreTheInterruptAndArmTheHandlerAfterwards) {
  SetGeometry(2, 2, 1000.0, 2000.0, 100.0);
  auto g = MakeGrid({1, 2, 3, 4});
  // Starting from the default action means that a handler found after the write was installed by
  // the write.
  signal(SIGINT, SIG_DFL);
  object->WriteGrid("s.asc", g->get(), true, false, false);
  struct sigaction action {};
  // A null new action makes sigaction report the current handler without changing it.
  sigaction(SIGINT, nullptr, &action);
  EXPECT_EQ(action.sa_handler, &CtrlCSignalHandler);
  signal(SIGINT, SIG_DFL);
}

TEST_F(GridFileWriterTest, AnUncommittedOutputFileDisappears) {
  for (const bool temporaryOnlyToReplace : {false, true}) {
    {
      AtomicOutputFile out;
      ASSERT_TRUE(out.Open(outDir + "x.asc", false, temporaryOnlyToReplace));
      std::fputs("partial", out.Stream());
    }
    // The inner scope has ended without Commit, so the destructor has removed the output. With
    // true and a new name there is no temporary file, and the file under the final name itself has
    // to go.
    EXPECT_TRUE(DirectoryEntries(outDir).empty()) << temporaryOnlyToReplace;
  }
}

TEST_F(GridFileWriterTest, ANewFileIsWrittenInPlaceAnExistingOneReplacedWhole) {
  // A new name: written under that name from the start.
  AtomicOutputFile fresh;
  ASSERT_TRUE(fresh.Open(outDir + "new.asc", false, true));
  EXPECT_TRUE(fresh.TemporaryName().empty());
  std::fputs("one", fresh.Stream());
  ASSERT_TRUE(fresh.Commit());
  EXPECT_EQ(ReadFile(outDir + "new.asc"), "one");
  // The same name again: the earlier file stays whole until the new one is complete.
  {
    AtomicOutputFile again;
    ASSERT_TRUE(again.Open(outDir + "new.asc", false, true));
    EXPECT_FALSE(again.TemporaryName().empty());
    std::fputs("tw", again.Stream());
    EXPECT_EQ(ReadFile(outDir + "new.asc"), "one");
  }
  // Leaving the scope without Commit dropped the partial "tw" and kept the earlier content.
  EXPECT_EQ(ReadFile(outDir + "new.asc"), "one");
  AtomicOutputFile replace;
  ASSERT_TRUE(replace.Open(outDir + "new.asc", false, true));
  std::fputs("two", replace.Stream());
  ASSERT_TRUE(replace.Commit());
  EXPECT_EQ(ReadFile(outDir + "new.asc"), "two");
  // Commit leaves no temporary file beside the replaced one.
  EXPECT_EQ(DirectoryEntries(outDir).size(), 1u);
}

// The header files the sub-models write at set-up (reservoir balance, abstraction and
// control-point tables): a set-up that fails leaves the earlier run's file as it was.
TEST_F(GridFileWriterTest, AWholeFileWrittenDuringTheSetUpWaitsForItsEnd) {
  const std::string name = outDir + "reservoir_1.txt";
  ASSERT_TRUE(WriteWholeFile(name, "rows of the earlier run\n"));
  // The discarded round must run first: it leaves the earlier rows in place, which the second
  // round expects to find before its commit.
  for (const bool completed : {false, true}) {
    BeginStagedOutputs();
    ASSERT_TRUE(WriteWholeFile(name, "header\n"));
    EXPECT_EQ(ReadFile(name), "rows of the earlier run\n");
    if (completed) {
      // An empty result from the commit means that no output failed.
      EXPECT_TRUE(CommitStagedOutputs().empty());
    } else {
      DiscardStagedOutputs();
    }
    EXPECT_EQ(ReadFile(name), completed ? "header\n" : "rows of the earlier run\n") << completed;
    EXPECT_EQ(DirectoryEntries(outDir).size(), 1u) << completed;
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::test
