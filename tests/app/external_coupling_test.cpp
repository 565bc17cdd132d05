/*
 * Tests the exchange of grids and zonal statistics with another program through files. The tests
 * write a control file section, read it with GetCouplingParameters, connect its names to the grid
 * table and the statistics registry with LinkExchangeData, and then accumulate, write or import;
 * Release ends the use of the settings read. Reading checks only the form of the settings, while
 * unknown names are found in the linking step. Grid and statistic values are simple multiples of a
 * step number, so sums, means and running totals can be worked out by hand.
 */
#include "app/external_coupling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "framework/statistics_registry.h"
#include "setup_grid_fixture.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

using test::kNodata;
using test::Rows;

constexpr double N = kNodata;

// Holds one setup with two registered grids, and a registry whose arrays belong to the fixture.
// The registry entries point into these arrays, so a test changes the values seen by the coupling
// just by rewriting them.
class ExternalCouplingTest : public test::SetupGridFixture {
 protected:
  ExternalCouplingTest() : SetupGridFixture("external_coupling") {}

  // Zone 2 x 3 with one cell outside the domain; "val" holds `base` times the step.
  void SetUp() override {
    Build({{1, 1, N}, {2, 2, 2}}, {});
    valIndex = Register(0, dir.File("val.asc"), "val", base);
    Register(0, dir.File("gw.asc"), "GWTableExtern", {{0, 0, 0}, {0, 0, 0}});
  }

  // Writes the cell outside the domain too, as k * 100, so an export has to replace it by nodata
  // itself to match Scaled.
  void SetStep(double k) {
    GridMatrix g = table[valIndex].grid;
    for (int r = 1; r <= 2; ++r)
      for (int c = 1; c <= 3; ++c) g[r][c] = k * base[r - 1][c - 1];
  }

  // The section in front makes the reader search for its own heading instead of starting at the
  // top of the file.
  void ReadSection(const std::string& body) {
    test::WriteFile(setup->controlFileName, "[model_time]\n1\n\n[ExternalCoupling]\n" + body);
    coupling.GetCouplingParameters(*setup);
  }

  // Statistic entries whose latest row holds k and 10 k for the zones 1 and 2.
  void SetStatisticStep(double k) {
    // Slot 0 is unused, slots 1 and 2 are the zones and slot 3 is the mean weighted by area: 0.4 *
    // k + 0.6 * 10 k = 6.4 k.
    latest[1] = k;
    latest[2] = 10 * k;
    latest[3] = 0.4 * k + 6 * k;
  }

  // Appends an entry to the registry. The entries share the same value and sum arrays and differ
  // only in their title.
  void AddStatistic(const char* title) {
    StatisticsRegistryEntry& e = registry[registered++];
    // Two zones and the average behind them.
    e.valueCount = 3;
    e.latestValues = latest;
    e.exchangeSums = sums;
    e.areaFractions = fractions;
    e.title = title;
    e.zoneCodes = codes;
  }

  // A grid scaled by k, with nodata outside the domain.
  Rows Scaled(double k) const {
    Rows rows = base;
    for (auto& row : rows)
      for (double& v : row) v *= k;
    // Set after the scaling, so that the nodata value itself is not multiplied.
    rows[0][2] = N;
    return rows;
  }

  // The 100 lies outside the domain and must not reach an exported file.
  const Rows base{{1, 2, 100}, {3, 4, 5}};
  int valIndex = 0;
  ExternalCoupling coupling;
  StatisticsRegistry registry;
  int registered = 0;
  double latest[4] = {0, 0, 0, 0};
  double sums[4] = {0, 0, 0, 0};
  // Area shares of the zones in slots 1 and 2, with their total in the slot of the average.
  double fractions[4] = {0, 0.4, 0.6, 1.0};
  std::uint64_t codes[4] = {0, 1, 2, 0};
};

TEST_F(ExternalCouplingTest, SectionIsReadCompletely) {
  // The order is fixed: mode, synchronisation file, wait interval, mode letter, external time
  // step, then three counted lists (grids to read, grids to write, statistics), and at last the
  // inform file and its content. Words behind a complete value or group are skipped, and a group
  // may run over line ends.
  ReadSection(
      "1       coupling on\n"
      "sync.txt   semaphore\n"
      "250\n"
      "D  daily\n"
      "60\n"
      "2\n"
      "ext_a.asc GWTableExtern 1 0\n"
      "ext_b.asc\n val 2\n 7 # a group may span lines\n"
      "1\n"
      "out.asc val SumTotal_DM\n"
      "1\n"
      "stat.txt precip Mean # rest of line\n"
      "inform.txt\n"
      "Command=Continue;\n");
  EXPECT_TRUE(coupling.IsCouplingOn());
  EXPECT_EQ(coupling.GetSyncFileName(), "sync.txt");
  EXPECT_EQ(coupling.GetWaitInterval(), 250);
  EXPECT_EQ(coupling.GetCouplingModeLetter(), 'D');
  EXPECT_EQ(coupling.GetExternalTimeStep(), 60);
  ASSERT_EQ(coupling.readGrids.size(), 2u);
  EXPECT_EQ(coupling.readGrids[1].externalName, "ext_b.asc");
  EXPECT_EQ(coupling.readGrids[1].internalName, "val");
  EXPECT_EQ(coupling.readGrids[1].fillCode, 2);
  EXPECT_EQ(coupling.readGrids[1].renameCode, 7);
  EXPECT_TRUE(coupling.HasExternalGroundwaterTable());
  ASSERT_EQ(coupling.writeGrids.size(), 1u);
  EXPECT_EQ(coupling.writeGrids[0].writeCode, "SumTotal_DM");
  // The running sum needs a matrix of its own, which is there as soon as the section is read.
  EXPECT_NE(coupling.writeGrids[0].accumulationGrid, nullptr);
  ASSERT_EQ(coupling.statistics.size(), 1u);
  EXPECT_EQ(coupling.statistics[0].entity, "precip");
  EXPECT_EQ(coupling.GetInformFileName(), "inform.txt");
  EXPECT_EQ(coupling.GetInformFileContent(), "Command=Continue;");
  coupling.Release(*setup);
}

TEST_F(ExternalCouplingTest, ModeTwoIsReadButNotCoupledAndZeroOrNoSectionIsOff) {
  // Mode 2 still has its settings read, as the one write grid shows, but the coupling counts as
  // off.
  ReadSection("2\ns\n100\nI\n0\n0\n1\nout.asc val Current\n0\ni\nc\n");
  EXPECT_FALSE(coupling.IsCouplingOn());
  EXPECT_EQ(coupling.writeGrids.size(), 1u);
  EXPECT_EQ(coupling.GetInformFileContent(), "c");
  coupling.Release(*setup);

  ExternalCoupling off;
  // With mode 0 the rest of the section is not read as settings, otherwise "nothing more" would be
  // a fault.
  test::WriteFile(setup->controlFileName, "[ExternalCoupling]\n0\nnothing more\n");
  off.GetCouplingParameters(*setup);
  EXPECT_FALSE(off.IsCouplingOn());
  test::WriteFile(setup->controlFileName, "[model_time]\n1\n");
  off.GetCouplingParameters(*setup);
  EXPECT_FALSE(off.IsCouplingOn());
  // No mode letter was read into this object, so this is its initial value.
  EXPECT_EQ(off.GetCouplingModeLetter(), 'I');
}

TEST_F(ExternalCouplingTest, SettingFaults) {
  // Each body is sound up to its last item, so the message shows which list or value was refused:
  // a letter outside the five, a second group cut short, a word for the fill code, a write code of
  // 50 characters, a negative count. A wait interval that is no number has code 17, unlike the
  // others.
  const struct {
    std::string body;
    int code;
    const char* message;
  } cases[] = {
      {"1\ns\n100\nX\n", 10, "error reading Coupling Mode (I, H, D, M or Y) for external gw table grid defaults\n"},
      {"1\ns\n100\nI\n0\n2\na val 0 1\nb val\n", 10,
       "error reading external (read) grid name/entity/fill code/rename code defaults"},
      {"1\ns\n100\nI\n0\n1\na val zero 1\n", 10, "error reading external (read) grid"},
      {"1\ns\n100\nI\n0\n0\n1\na val\n", 10, "error reading external (write) grid name/entity/Writecodedefaults"},
      {"1\ns\n100\nI\n0\n0\n0\n1\na b\n", 10, "error reading external (write) Statfile name/entity/writecodedefaults"},
      {"1\ns\n100\nI\n0\n0\n1\na val " + std::string(50, 'S') + "\n", 10, "error reading external (write) grid"},
      {"1\ns\n100\nI\n0\n-1\n", 10, "error reading external (read) grid"},
      {"1\ns\nsoon\n", 17, "wait interval for scanning for external grids "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ExternalCoupling item;
    console.str("");
    test::WriteFile(setup->controlFileName, "[ExternalCoupling]\n" + c.body);
    EXPECT_EQ(test::ThrownCode([&] { item.GetCouplingParameters(*setup); }), c.code);
    EXPECT_NE(console.str().find(c.message), std::string::npos) << console.str();
    // Release also has to cope with settings whose reading was broken off halfway.
    item.Release(*setup);
  }
  // A control file that cannot be found is a fault of its own, unlike a file without the section,
  // which just leaves the coupling off.
  setup->controlFileName = dir.File("none.ctl");
  ExternalCoupling item;
  EXPECT_EQ(test::ThrownCode([&] { item.GetCouplingParameters(*setup); }), 14);
}

TEST_F(ExternalCouplingTest, LinkFaults) {
  // The registry is not empty, so the statistic case fails because no title matches, not because
  // there is nothing to search.
  AddStatistic("evaporation_submodel:x");
  // The three kinds of link have separate codes: 1003 for a grid to read, 1004 for a grid to
  // write, 1005 for a statistic. "Val" fails only by its capital letter.
  const struct {
    const char* items;
    int code;
    const char* message;
  } cases[] = {
      {"1\na nope 0 1\n0\n0\n", 1003,
       "error looking for internal grid to read from a, with internal name \"nope\"\npossible reason: internal name of "
       "the grid is wrong (case sensitive!)"},
      {"0\n1\nb Val Sum\n0\n", 1004, "error looking for internal grid to write to b with internal name \"Val\"\n"},
      {"0\n0\n1\nc precip Sum\n", 1005,
       "error looking for zonal statistic with internal name \"precip\"\npossible reason: name of the statistic entity "
       "is wrong (case sensitive!)"},
  };
  for (const auto& c : cases) {
    ExternalCoupling item;
    console.str("");
    test::WriteFile(setup->controlFileName, std::string("[ExternalCoupling]\n1\ns\n100\nI\n0\n") + c.items + "i\nc\n");
    // Must pass although the names are wrong; they are looked up only when linking.
    item.GetCouplingParameters(*setup);
    EXPECT_EQ(test::ThrownCode([&] { item.LinkExchangeData(*setup, registry.Entries(), registry.Capacity()); }),
              c.code);
    EXPECT_NE(console.str().find(c.message), std::string::npos) << console.str();
    item.Release(*setup);
  }
}

TEST_F(ExternalCouplingTest, SumMeanAndRunningTotalsOverTwoExchanges) {
  const std::string d = dir.File("");
  std::filesystem::create_directories(d + "sub");
  // A first entry that does not match, so that a link to registry[1] proves a search by title.
  AddStatistic("other_submodel:x");
  AddStatistic("precip total_submodel:meteo");
  // An underscore in the entity stands for a blank in the title, and the beginning of the title is
  // enough: precip_total and precip_tot both find "precip total_submodel:meteo".
  ReadSection("1\ns\n100\nD\n0\n0\n4\n" + d + "sum.asc val Sum\n" + d + "mean.asc val Mean\n" + d +
              "sub/total.asc val SumTotal_DM\n" + d + "cur.asc val Current\n5\n" + d + "s_sum.txt precip_total Sum\n" +
              d + "s_sum2.txt precip_tot Sum\n" + d + "s_mean.txt precip_total Mean\n" + d +
              "s_total.txt precip_total SumTotal\n" + d + "s_cur.txt precip_total Current\ni\nc\n");
  coupling.LinkExchangeData(*setup, registry.Entries(), registry.Capacity());
  for (const ExternalStatistic& s : coupling.statistics) EXPECT_EQ(s.linkedEntry, &registry[1]);

  // Steps 1 and 2 accumulate, step 3 exports at the end of the first day.
  for (int k = 1; k <= 2; ++k) {
    SetStep(k);
    SetStatisticStep(k);
    coupling.AccumulateExchangeData(*setup);
  }
  SetStep(3);
  SetStatisticStep(3);
  // The arguments are hour, day, month and year, then the flags for the end of a day, month and
  // year, then the zone count for the header. The call adds the current step before it writes, so
  // the sum is 1 + 2 + 3 = 6 and the mean 6 / 3 = 2.
  coupling.WriteExchangeData(*setup, 0, 2, 1, 2010, true, false, false, 2);
  // The mean divides by this count, so it starts again together with the sums.
  EXPECT_EQ(coupling.exchangeStepCount, 0);
  EXPECT_EQ(test::ReadAsciiGrid(d + "sum.asc"), Scaled(6));
  EXPECT_EQ(test::ReadAsciiGrid(d + "mean.asc"), Scaled(2));
  EXPECT_EQ(test::ReadAsciiGrid(d + "sub/total.asc"), Scaled(6));
  EXPECT_EQ(test::ReadAsciiGrid(d + "cur.asc"), Scaled(3));
  // The period name goes in front of the file name, behind the directory. Only the day has ended,
  // so there is no file for the month yet.
  EXPECT_EQ(test::ReadAsciiGrid(d + "sub/SumTotal_EndOf_Day_2010_01_02_total.asc"), Scaled(6));
  EXPECT_FALSE(test::FileExists(d + "sub/SumTotal_EndOf_Month_2010_01_total.asc"));
  const std::string head = "date: 2010-01-02\nhour: 00h\nprecip total_submodel:meteo; 2 zones\n";
  // Four of the five statistics here need sums and share one registry entry, yet a step may be
  // added only once: zone 1 has 6, zone 2 has 60, and the average is 0.4 * 6 + 0.6 * 60 = 38.4.
  EXPECT_EQ(test::ReadFile(d + "s_sum.txt"), head + "1\t6\n2\t60\naverage\t38.4\n");
  EXPECT_EQ(test::ReadFile(d + "s_sum2.txt"), head + "1\t6\n2\t60\naverage\t38.4\n");
  EXPECT_EQ(test::ReadFile(d + "s_mean.txt"), head + "1\t2\n2\t20\naverage\t12.8\n");
  EXPECT_EQ(test::ReadFile(d + "s_total.txt"), head + "1\t6\n2\t60\naverage\t38.4\n");
  EXPECT_EQ(test::ReadFile(d + "s_cur.txt"), head + "1\t3\n2\t30\naverage\t19.2\n");

  // Steps 4 and 5 complete the month: the sums start again, the running totals go on.
  SetStep(4);
  SetStatisticStep(4);
  coupling.AccumulateExchangeData(*setup);
  SetStep(5);
  SetStatisticStep(5);
  // The second exchange covers steps 4 and 5: sum 9, mean 4.5. The running total goes on from 6 to
  // 15, and its average is 0.4 * 15 + 0.6 * 150 = 96.
  coupling.WriteExchangeData(*setup, 6, 1, 2, 2010, true, true, false, 2);
  EXPECT_EQ(test::ReadAsciiGrid(d + "sum.asc"), Scaled(9));
  EXPECT_EQ(test::ReadAsciiGrid(d + "mean.asc"), Scaled(4.5));
  EXPECT_EQ(test::ReadAsciiGrid(d + "sub/total.asc"), Scaled(15));
  EXPECT_EQ(test::ReadAsciiGrid(d + "cur.asc"), Scaled(5));
  EXPECT_EQ(test::ReadAsciiGrid(d + "sub/SumTotal_EndOf_Day_2010_02_01_total.asc"), Scaled(15));
  EXPECT_EQ(test::ReadAsciiGrid(d + "sub/SumTotal_EndOf_Month_2010_02_total.asc"), Scaled(15));
  EXPECT_FALSE(test::FileExists(d + "sub/SumTotal_EndOf_Year_2010_total.asc"));
  const std::string head2 = "date: 2010-02-01\nhour: 06h\nprecip total_submodel:meteo; 2 zones\n";
  EXPECT_EQ(test::ReadFile(d + "s_sum.txt"), head2 + "1\t9\n2\t90\naverage\t57.6\n");
  EXPECT_EQ(test::ReadFile(d + "s_mean.txt"), head2 + "1\t4.5\n2\t45\naverage\t28.8\n");
  EXPECT_EQ(test::ReadFile(d + "s_total.txt"), head2 + "1\t15\n2\t150\naverage\t96\n");
  EXPECT_EQ(test::ReadFile(d + "s_cur.txt"), head2 + "1\t5\n2\t50\naverage\t32\n");
  coupling.Release(*setup);
}

TEST_F(ExternalCouplingTest, EndOfPeriodFilesFollowTheLettersOfTheCode) {
  // The external names have no directory: the period names begin with "SumTotal_EndOf_".
  const std::string cwd = std::filesystem::current_path().string();
  // The file names in the section are relative, so the process works in the scratch directory
  // until the listing is taken. The old directory is restored before the comparison.
  std::filesystem::current_path(dir.Path());
  ReadSection("1\ns\n100\nI\n0\n0\n3\nmy.asc val SumTotal_MY\nd.asc val SumTotal_D\nt.asc val SumTotal\n0\ni\nc\n");
  coupling.LinkExchangeData(*setup, registry.Entries(), registry.Capacity());
  SetStep(1);
  // All three periods end at once, so the letters of the write codes alone decide which files
  // appear.
  coupling.WriteExchangeData(*setup, 0, 1, 1, 2011, true, true, true, 2);
  std::vector<std::string> names;
  for (const auto& f : std::filesystem::directory_iterator(dir.Path())) names.push_back(f.path().filename().string());
  // The directory iterator gives no fixed order.
  std::sort(names.begin(), names.end());
  std::filesystem::current_path(cwd);
  // MY gives a month and a year file but none for the day, D gives the day only, and plain
  // SumTotal gives no period file. Neither the synchronisation file nor the inform file is made by
  // this call.
  const std::vector<std::string> expected{"SumTotal_EndOf_Day_2011_01_01_d.asc",
                                          "SumTotal_EndOf_Month_2011_01_my.asc",
                                          "SumTotal_EndOf_Year_2011_my.asc",
                                          "d.asc",
                                          "diag_0.xml",
                                          "my.asc",
                                          "run.ctl",
                                          "t.asc"};
  EXPECT_EQ(names, expected);
  coupling.Release(*setup);
}

TEST_F(ExternalCouplingTest, LongTitlesAreCut) {
  const std::string title(200, 't');
  AddStatistic(title.c_str());
  ReadSection("1\ns\n100\nI\n0\n0\n0\n1\n" + dir.File("s.txt") + " ttt Current\ni\nc\n");
  coupling.LinkExchangeData(*setup, registry.Entries(), registry.Capacity());
  SetStatisticStep(1);
  // The 7 appears in the header only; the lines below it follow the entry's own value count. With
  // no period ended, the values are written all the same.
  coupling.WriteExchangeData(*setup, 12, 3, 4, 2012, false, false, false, 7);
  EXPECT_EQ(test::ReadFile(dir.File("s.txt")),
            "date: 2012-04-03\nhour: 12h\n" + std::string(150, 't') + "...; 7 zones\n1\t1\n2\t10\naverage\t6.4\n");
}

TEST_F(ExternalCouplingTest, ImportedGridsAreRenamedDeletedOrLeft) {
  const std::string grid =
      "ncols 3\nnrows 2\nxllcorner 1000\nyllcorner 5000\ncellsize 1\nnodata_value -9999\n"
      "7 8 9\n10 11 12\n";
  for (const char* name : {"in1.asc", "in0.asc", "in2.asc"}) test::WriteFile(dir.File(name), grid);
  test::WriteFile(dir.File("sync.txt"), "Command=Continue;\n");
  // The last number of a group decides what becomes of the file after the import: 1 renames it, 0
  // deletes it, 2 leaves it.
  ReadSection("1\n" + dir.File("sync.txt") + "\n100\nI\n0\n3\n" + dir.File("in1.asc") + " val 0 1\n" +
              dir.File("in0.asc") + " GWTableExtern 0 0\n" + dir.File("in2.asc") + " GWTableExtern 0 2\n0\n0\ni\nc\n");
  coupling.LinkExchangeData(*setup, registry.Entries(), registry.Capacity());
  coupling.ReadExternalGrids(*setup, 2010, 1, 2, 3);
  // The 9 lies outside the domain and is still taken over: the import does not mask it.
  EXPECT_EQ(Values("val"), (Rows{{7, 8, 9}, {10, 11, 12}}));
  EXPECT_FALSE(test::FileExists(dir.File("in1.asc")));
  EXPECT_FALSE(test::FileExists(dir.File("in0.asc")));
  EXPECT_TRUE(test::FileExists(dir.File("in2.asc")));
  EXPECT_FALSE(test::FileExists(dir.File("sync.txt")));
  int renamed = 0;
  for (const auto& f : std::filesystem::directory_iterator(dir.Path())) {
    // Compares the beginning of the name only, as more characters follow the year, month, day and
    // hour.
    renamed += f.path().filename().string().rfind("in1.asc_2010_01_02_03_", 0) == 0;
  }
  EXPECT_EQ(renamed, 1);

  // Without a synchronisation file to delete the run stops.
  test::WriteFile(dir.File("in1.asc"), grid);
  // The first import renamed or deleted these two files. With them back and in2.asc still there,
  // only the synchronisation file is lacking.
  test::WriteFile(dir.File("in0.asc"), grid);
  EXPECT_EQ(test::ThrownCode([&] { coupling.ReadExternalGrids(*setup, 2010, 1, 2, 4); }), 1001);
  EXPECT_NE(console.str().find("error deleting semaphore file " + dir.File("sync.txt")), std::string::npos);
  coupling.Release(*setup);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo
