/*
 * Runs zonalstatistic on small hand-made inputs and compares its text tables, zone records,
 * registry entries and log messages with values worked out by hand. The fixture supplies a scratch
 * directory, a log whose console output is captured and an empty registry, and Make builds the
 * object over zone records that the test itself owns. The usual path is WriteHeader, then
 * ResetStep, AddValue and CompleteStep for a step, and at the end Flush or Free before the file is
 * read back. That last call matters because finished rows wait in a memory buffer and reach the
 * file early only when the buffer is full.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "framework/diagnostics_log.h"
#include "framework/statistics_registry.h"
#include "framework/zonalstatistic.h"
#include "support/test_files.h"
#include "support/thrown_code.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

// Records 0..codes.size(): record 0 carries the domain area, the others code and fraction.
std::vector<ZoneRecord> MakeZones(const std::vector<double>& codes, const std::vector<double>& fractions) {
  std::vector<ZoneRecord> zones(codes.size() + 1);
  zones[0].rel = 123.0;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    zones[i + 1].zonenwert = codes[i];
    // An empty list means a fraction of 0 for the zones; otherwise it needs at least as many
    // entries as there are codes, since nothing checks the length.
    zones[i + 1].rel = fractions.empty() ? 0.0 : fractions[i];
  }
  return zones;
}

// A 1-based grid of rows 1..values.size().
struct FractionGrid {
  // Row 0 stays empty and column 0 gets a filler, so values[0][0] is found at [1][1].
  explicit FractionGrid(const std::vector<std::vector<double>>& values) : rows(values.size() + 1) {
    for (std::size_t r = 0; r < values.size(); ++r) {
      rows[r + 1].assign(1, 0.0);
      rows[r + 1].insert(rows[r + 1].end(), values[r].begin(), values[r].end());
    }
    // Taken after the rows are filled, because an insert may move a row's storage. Row 0 becomes a
    // null pointer. The pointers refer into this object's rows, so the grid has to stay alive
    // while they are in use, and a copy would still point into the source.
    for (auto& row : rows) pointers.push_back(row.empty() ? nullptr : row.data());
  }
  GridMatrix Matrix() { return pointers.data(); }
  std::vector<std::vector<double>> rows;
  std::vector<double*> pointers;
};

class ZonalStatisticTest : public testing::Test {
 protected:
  void SetUp() override {
    log = std::make_unique<DiagnosticsLog>(dir.File("diag.xml"), 4);
    log->SetConsole(&console);
  }

  // The zones are handed over as a bare pointer and are updated in place, so the vector must
  // neither be resized nor end before the object is done with it. The name is passed by reference
  // because the constructor writes the completed path back into it. The list of selected codes
  // starts at index 1 behind a filler, and it exists only while the constructor runs.
  std::unique_ptr<zonalstatistic> Make(std::vector<ZoneRecord>& zones, int code, int precision, std::string& name,
                                       GridMatrix fractions = nullptr, int rows = 0, int cols = 0,
                                       const std::vector<int>& selected = {}) {
    std::vector<int> oneBased{0};
    oneBased.insert(oneBased.end(), selected.begin(), selected.end());
    // Neither 0 nor 1, so a test can see that the constructor really set it. Another call to Make
    // overwrites the result of the one before.
    failed = -1;
    return std::make_unique<zonalstatistic>(failed, log.get(), fractions, rows, cols, zones.data(),
                                            static_cast<int>(zones.size()) - 1, code, precision, name, &directory,
                                            static_cast<int>(selected.size()), oneBased.data());
  }


  test::ScratchDir dir{"zonal_statistics"};
  // Initialised from dir, so it has to be declared below it.
  std::string directory = dir.Path().string() + "/";
  std::ostringstream console;
  // Declared below console so that it is destroyed first: SetUp hands it a pointer to that stream.
  std::unique_ptr<DiagnosticsLog> log;
  StatisticsRegistry registry;
  int failed = -1;
};

TEST_F(ZonalStatisticTest, TableOfThreeZonesWithFractionsNodataAndEmptyZone) {
  auto zones = MakeZones({11, 12, 15}, {0.25, 0.5, 0.25});
  FractionGrid fractions({{1.0, 0.5, -9999.0}, {2.0, 1.0, 1.0}});
  std::string name = "runoff.txt";
  auto stat = Make(zones, 2001, 3, name, fractions.Matrix(), 2, 3);
  ASSERT_EQ(failed, 0);
  // Three zones and the total make four values, so a row takes 32 + 32 = 64 bytes and 32768 rows
  // fit.
  EXPECT_EQ(stat->RowCapacity(), 2097152UL / (32 + 8 * 4));
  EXPECT_EQ(stat->WriteHeader("runoff", "test", registry.Entries(), registry.Capacity()), 0);

  // Zone 1: 3 x 1 + 6 x 0.5 over weight 1.5 = 4. Zone 2: a nodata fraction and a cell outside
  // the grid count with fraction 1: (1 x 2 + 4) / 3 = 2. Zone 3 has no cell: 0.
  stat->ResetStep();
  stat->AddValue(1, 1, 1, 3.0, 1.0);
  stat->AddValue(1, 2, 1, 6.0, 1.0);
  stat->AddValue(1, 3, 2, 1.0, 2.0);
  stat->AddValue(5, 5, 2, 4.0, 1.0);
  stat->CompleteStep(2001, 5, 7, 0, 1);
  // The results land in the caller's records. n counts the cells, while RelCellSum adds weight
  // times fraction: 1 x 2 + 1 x 1 = 3 for zone 2.
  EXPECT_EQ(zones[1].n, 2.0);
  EXPECT_EQ(zones[2].RelCellSum, 3.0);
  // Only zone 3, through a fraction of 2.
  stat->ResetStep();
  stat->AddValue(2, 1, 3, 1.5, 1.0);
  stat->CompleteStep(2001, 5, 7, 1, 1);

  const std::string header =
      "YY\tMM\tDD\tHH\t\"11\"\t\"12\"\t\"15\"\ttot_average\n"
      "runoff_submodel:test\n"
      "--\t--\t--\t--\t0.2500000\t0.5000000\t0.2500000\t1.0000\n";
  EXPECT_EQ(test::ReadFile(name), header);  // rows wait in the buffer
  EXPECT_EQ(stat->BufferedRows(), 2UL);

  const StatisticsRegistryEntry& entry = registry[0];
  EXPECT_STREQ(entry.title, "runoff_submodel:test");
  EXPECT_EQ(entry.valueCount, 4);
  // Still 0 although two steps of 2001 are complete. The arrays checked below start at index 1,
  // with the total behind the last zone, under code 0 and fraction 1.
  EXPECT_EQ(entry.year, 0);
  EXPECT_EQ(entry.zoneCodes[1], 11u);
  EXPECT_EQ(entry.zoneCodes[3], 15u);
  EXPECT_EQ(entry.zoneCodes[4], 0u);
  EXPECT_EQ(entry.areaFractions[2], 0.5);
  EXPECT_EQ(entry.areaFractions[4], 1.0);
  EXPECT_EQ(entry.latestValues[3], 1.5);  // the registry sees the latest row
  EXPECT_EQ(entry.latestValues[4], 1.5);

  stat->Flush();
  // The total is weighted by cells and not averaged over the zone columns: in the first row (6 +
  // 6) / (1.5 + 3) = 2.667.
  EXPECT_EQ(test::ReadFile(name), header +
                                      "2001\t 5\t 7\t 0\t4.000\t2.000\t0.000\t2.667\n"
                                      "2001\t 5\t 7\t 1\t0.000\t0.000\t1.500\t1.500\n");
  EXPECT_NE(console.str().find("write " + name), std::string::npos);
  EXPECT_NE(console.str().find("(" + std::to_string(2 * (32 + 8 * 4)) + " of 2097152 buffer-bytes)"),
            std::string::npos);

  stat->Free();
  EXPECT_TRUE(registry[0].IsFree());  // no entry left pointing at released arrays
  // A second call must be harmless.
  stat->Free();
}

// Three steps per row. Zone 1: sums (sx, weight) of (4, 2), (2, 1), (12, 2); zone 2: (10, 1),
// nothing, (20, 1). Means weigh the steps by their weights; sums divide the summed sx by the
// weight of the last step.
TEST_F(ZonalStatisticTest, StepsPerRowAsMeansAndSums) {
  // Kinds 5 and 6 take the zones of the output list: zone 2 alone, or both.
  const struct {
    // The thousands give the kind, the rest the steps per row: 4003 is kind 4 with three steps.
    // Kinds 1 and 3 print the total alone, 2 and 4 the zones and the total, 5 and 6 the listed
    // zones and the total. Kinds 1, 2 and 5 are means, 3, 4 and 6 sums.
    int code;
    std::vector<int> selected;
    std::string row;
  } cases[] = {
      {2003, {}, "1999\t12\t31\t 2\t3.600\t15.000\t6.857\n"},
      {4003, {}, "1999\t12\t31\t 2\t9.000\t30.000\t16.000\n"},
      {1003, {}, "1999\t12\t31\t 2\t6.857\n"},
      {3003, {}, "1999\t12\t31\t 2\t16.000\n"},
      {5003, {2}, "1999\t12\t31\t 2\t15.000\t6.857\n"},
      {5003, {1, 2}, "1999\t12\t31\t 2\t3.600\t15.000\t6.857\n"},
      {6003, {2}, "1999\t12\t31\t 2\t30.000\t16.000\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto zones = MakeZones({1, 2}, {0.5, 0.5});
    std::string name = "steps_" + std::to_string(c.code) + "_" + std::to_string(c.selected.size()) + ".txt";
    auto stat = Make(zones, c.code, 3, name, nullptr, 0, 0, c.selected);
    ASSERT_EQ(failed, 0);
    stat->WriteHeader("t", "m", nullptr, 0);
    // Without a fraction grid a value counts with its plain weight of 1. Zone 1 collects 18 over
    // weight 5 and zone 2 collects 30 over weight 2, so the means are 3.6 and 15 and the total is
    // 48 / 7 = 6.857. The sum kinds divide by the last step's weights 2, 1 and 3 instead, which
    // gives 9, 30 and 16.
    const std::vector<std::vector<std::pair<int, double>>> steps = {
        {{1, 1.0}, {1, 3.0}, {2, 10.0}}, {{1, 2.0}}, {{1, 5.0}, {1, 7.0}, {2, 20.0}}};
    for (int s = 0; s < 3; ++s) {
      stat->ResetStep();
      for (const auto& [zone, value] : steps[s]) stat->AddValue(0, 0, zone, value, 1.0);
      stat->CompleteStep(1999, 12, 31, s, 1);
      // The first two steps only accumulate; the third completes the row, which carries that
      // step's date.
      EXPECT_EQ(stat->BufferedRows(), s == 2 ? 1UL : 0UL);
    }
    stat->Free();
    const std::string text = test::ReadFile(name);
    // Compares everything behind the header, so a surplus row would fail as well.
    EXPECT_EQ(text.substr(text.find("\n1999") + 1), c.row);
  }
}

TEST_F(ZonalStatisticTest, DaySumOfHourlyStepsIsTheSumOfHourlyMeans) {
  for (const int code : {4024, 2024}) {
    auto zones = MakeZones({7}, {1.0});
    std::string name = "day_" + std::to_string(code) + ".txt";
    auto stat = Make(zones, code, 2, name);
    stat->WriteHeader("t", "m", nullptr, 0);
    for (int h = 1; h <= 48; ++h) {
      stat->ResetStep();
      stat->AddValue(0, 0, 1, h, 1.0);  // the hourly mean of the zone is (h + 3h) / 2 = 2h
      stat->AddValue(0, 0, 1, 3.0 * h, 1.0);
      // Hour 24 is passed as hour 0 of the same day: h = 24 gives day 1, hour 0 and h = 48 gives
      // day 2, hour 0. These are the last steps of their rows and so the dates printed.
      stat->CompleteStep(2020, 1, 1 + (h - 1) / 24, h % 24, 1);
    }
    EXPECT_EQ(stat->BufferedRows(), 2UL);
    stat->Free();
    const std::string text = test::ReadFile(name);
    // Sum of 2h over h = 1..24 is 600, over 25..48 is 1752; the means are 25 and 73.
    const std::string rows = text.substr(text.find("\n2020") + 1);
    EXPECT_EQ(rows, code == 4024 ? "2020\t 1\t 1\t 0\t600.00\t600.00\n2020\t 1\t 2\t 0\t1752.00\t1752.00\n"
                                 : "2020\t 1\t 1\t 0\t25.00\t25.00\n2020\t 1\t 2\t 0\t73.00\t73.00\n");
  }
}

TEST_F(ZonalStatisticTest, SelectedZonesOfTheOutputList) {
  auto zones = MakeZones({3, 4, 5}, {0.125, 0.5, 0.375});
  std::string name = "selected.txt";
  auto stat = Make(zones, 5001, 2, name, nullptr, 0, 0, {3, 5});
  ASSERT_EQ(failed, 0);
  // Two listed zones plus the total.
  EXPECT_EQ(stat->ValueCount(), 3);
  EXPECT_EQ(stat->WriteHeader("sel", "m", registry.Entries(), registry.Capacity()), 0);
  stat->ResetStep();
  stat->AddValue(0, 0, 1, 1.0, 1.0);
  // Zone code 4 is not in the list but still enters the total: (1 + 2 + 6) / 3 = 3. The two
  // printed zones alone would give 3.5.
  stat->AddValue(0, 0, 2, 2.0, 1.0);
  stat->AddValue(0, 0, 3, 6.0, 1.0);
  stat->CompleteStep(2000, 1, 2, 3, 1);
  stat->Free();
  EXPECT_EQ(test::ReadFile(name),
            "YY\tMM\tDD\tHH\t\"3\"\t\"5\"\ttot_average\n"
            "sel_submodel:m\n"
            "--\t--\t--\t--\t0.1250000\t0.3750000\t1.0000\n"
            "2000\t 1\t 2\t 3\t1.00\t6.00\t3.00\n");
}

TEST_F(ZonalStatisticTest, OutputListCodesMustFollowTheZonesInOrder) {
  const struct {
    std::vector<double> zoneCodes;
    // A code counts as found only behind the zone matched by the code before it. With zones {3, 5}
    // the list {5, 3} matches 5 and then fails on 3, and the second 3 of {3, 3} fails likewise.
    std::vector<int> list;
    int missing;
  } cases[] = {
      {{3, 5}, {5, 3}, 3},           // zone 3 exists, but before zone 5
      {{1, 2, 3, 4, 5}, {5, 3}, 3},  // a backward step would leave the row short of a column
      {{3, 5}, {3, 3}, 3},
      {{3, 5}, {4}, 4},
  };
  for (const auto& c : cases) {
    auto zones = MakeZones(c.zoneCodes, {});
    std::string name = "list.txt";
    // Drops the messages of earlier cases, so the search below sees this one alone.
    console.str("");
    auto stat = Make(zones, 6001, 2, name, nullptr, 0, 0, c.list);
    EXPECT_EQ(failed, 1);
    EXPECT_FALSE(stat->IsValid());
    EXPECT_NE(console.str().find("there is a code in the output list which no zone exists for (" +
                                 std::to_string(c.missing) + ")"),
              std::string::npos);
    EXPECT_EQ(stat->WriteHeader("t", "m", registry.Entries(), registry.Capacity()), -1);
    stat->Free();
    EXPECT_FALSE(std::filesystem::exists(name));
  }
  // Kinds that print every zone do not use the list.
  auto zones = MakeZones({3, 5}, {});
  std::string name = "unused_list.txt";
  Make(zones, 2001, 2, name, nullptr, 0, 0, {4});
  EXPECT_EQ(failed, 0);
}

TEST_F(ZonalStatisticTest, CodesThatSwitchOffOrAreInvalid) {
  // 1000 has no steps per row but switches the table off without an error, unlike 2000 further
  // down.
  for (const int code : {0, 1000, -3}) {
    auto zones = MakeZones({1}, {1.0});
    // A marker: ResetStep and AddValue on a switched-off table must leave the caller's records as
    // they were.
    zones[1].n = 5.0;
    std::string name = "off.txt";
    auto stat = Make(zones, code, 2, name);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(stat->Kind(), -1);
    EXPECT_EQ(stat->WriteHeader("t", "m", registry.Entries(), registry.Capacity()), -1);
    stat->ResetStep();
    stat->AddValue(0, 0, 1, 3.0, 1.0);
    stat->CompleteStep(2000, 1, 1, 0, 1);
    stat->Flush();
    stat->Free();
    EXPECT_EQ(zones[1].n, 5.0);
    // The directory was not put in front either, which is why the next check adds it.
    EXPECT_EQ(name, "off.txt");
    EXPECT_FALSE(std::filesystem::exists(directory + name));
    EXPECT_TRUE(registry[0].IsFree());
  }
  // A kind above 6 or no steps per row would give rows that do not fit the header, or none.
  for (const int code : {2000, 7001, 12001}) {
    auto zones = MakeZones({1}, {1.0});
    std::string name = "invalid.txt";
    console.str("");
    auto stat = Make(zones, code, 2, name);
    EXPECT_EQ(failed, 1) << code;
    EXPECT_NE(console.str().find("invalid statistics code " + std::to_string(code)), std::string::npos);
  }
}

TEST_F(ZonalStatisticTest, PrecisionOf99PrintsSixSignificantDigits) {
  auto zones = MakeZones({1, 2}, {0.5, 0.5});
  std::string name = "g.txt";
  auto stat = Make(zones, 2001, 99, name);
  stat->WriteHeader("t", "m", nullptr, 0);
  stat->ResetStep();
  stat->AddValue(0, 0, 1, 1.0 / 3.0, 1.0);
  stat->AddValue(0, 0, 2, 2469134.0, 1.0);
  // Both weights are 1, so the total is (0.333 + 2469134) / 2 = 1234567.2, printed as 1.23457e+06.
  stat->CompleteStep(2000, 1, 1, 0, 1);
  stat->Free();
  const std::string text = test::ReadFile(name);
  EXPECT_EQ(text.substr(text.find("\n2000") + 1), "2000\t 1\t 1\t 0\t0.333333\t2.46913e+06\t1.23457e+06\n");
}

TEST_F(ZonalStatisticTest, FullBufferIsAppendedAtOnce) {
  std::vector<double> codes(1000);
  for (int i = 0; i < 1000; ++i) codes[i] = i + 1;
  auto zones = MakeZones(codes, std::vector<double>(1000, 0.001));
  std::string name = "big.txt";
  auto stat = Make(zones, 2001, 1, name);
  ASSERT_EQ(stat->RowCapacity(), 260UL);  // 2097152 / (32 + 8 * 1001)
  stat->WriteHeader("t", "m", nullptr, 0);
  // Reads the file anew on each call, so it counts what is on disk and not what is buffered.
  const auto lines = [&] {
    const std::string text = test::ReadFile(name);
    return std::count(text.begin(), text.end(), '\n');
  };
  for (int step = 1; step <= 261; ++step) {
    stat->ResetStep();
    // Puts the step number into a different zone for each row: step 1 goes to zone 2, whose column
    // is field 4 + 1 behind the four date fields. A row mixed up with another would show the wrong
    // number or column.
    stat->AddValue(0, 0, step % 1000 + 1, step, 1.0);
    // The step also serves as the hour. It runs past 23 and is printed as given, which makes it a
    // row number.
    stat->CompleteStep(2000, 1, 1, step, 1);
    if (step == 259) {
      EXPECT_EQ(lines(), 3);
    }
    if (step == 260) {
      // The 260th row fills the buffer and is written within CompleteStep, without a Flush: 3
      // header lines + 260 rows. The bytes reported are 260 x 8040 = 2090400.
      EXPECT_EQ(lines(), 263);
      EXPECT_NE(console.str().find("(2090400 of 2097152 buffer-bytes)"), std::string::npos);
      // The buffer grew row by row to its capacity: every row kept its own hour and value.
      std::istringstream text(test::ReadFile(name));
      int row = 0;
      for (std::string line; std::getline(text, line);) {
        if (!line.starts_with("2000\t")) continue;
        ++row;
        std::vector<std::string> fields;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, '\t');) fields.push_back(cell);
        // Stops here on a short row, before the fields are indexed below.
        ASSERT_EQ(fields.size(), 4U + 1001U) << line;
        EXPECT_EQ(std::stoi(fields[3]), row) << line;
        EXPECT_EQ(std::stod(fields[4 + row % 1000]), row) << line;
      }
      EXPECT_EQ(row, 260);
    }
  }
  // Step 261 starts over in the emptied buffer, and Free then writes it: 3 + 261 = 264 lines.
  EXPECT_EQ(stat->BufferedRows(), 1UL);
  stat->Free();
  EXPECT_EQ(lines(), 264);

  auto one = MakeZones({1}, {1.0});
  std::string totalOnly = "total.txt";
  // 2097152 / 48 = 43690, so a row has room for two values although this kind prints the total
  // alone.
  EXPECT_EQ(Make(one, 1001, 1, totalOnly)->RowCapacity(), 43690UL);
}

TEST_F(ZonalStatisticTest, FlushWithoutRowsWritesNothing) {
  auto zones = MakeZones({1}, {1.0});
  std::string name = "quiet.txt";
  auto stat = Make(zones, 2001, 2, name);
  stat->WriteHeader("t", "m", nullptr, 0);
  const std::string header = test::ReadFile(name);
  // Forgets what was logged so far, so that the Flush alone is judged.
  console.str("");
  stat->Flush();
  EXPECT_EQ(test::ReadFile(name), header);
  EXPECT_EQ(console.str().find("write "), std::string::npos);
}

TEST_F(ZonalStatisticTest, FileNamesAndDirectories) {
  const struct {
    std::string name;
    std::string directory;
    std::string expected;
  } cases[] = {
      {"out/x.txt", "/res/", "/res/out/x.txt"},
      {"/abs/x.txt", "/res/", "/abs/x.txt"},
      {"~/x.txt", "/res/", "~/x.txt"},
  };
  for (const auto& c : cases) {
    auto zones = MakeZones({1}, {1.0});
    std::string name = c.name;
    // The constructor only settles the name and creates no file, so /res/ need not exist. A
    // relative name gets the directory in front, while names starting with / or ~ stay as they
    // are, and the ~ is not expanded.
    zonalstatistic stat(failed, log.get(), nullptr, 0, 0, zones.data(), 1, 2001, 2, name, &c.directory, 0, nullptr);
    EXPECT_EQ(name, c.expected);  // written back into the creator's buffer
    EXPECT_EQ(stat.FileName(), c.expected);
  }
  auto zones = MakeZones({1}, {1.0});
  std::string name = "plain.txt";
  zonalstatistic stat(failed, log.get(), nullptr, 0, 0, zones.data(), 1, 2001, 2, name, nullptr, 0, nullptr);
  EXPECT_EQ(name, "plain.txt");
}

TEST_F(ZonalStatisticTest, FilesThatCannotBeWrittenAreFatal) {
  auto zones = MakeZones({1}, {1.0});
  std::string name = "missing_dir/t.txt";
  auto stat = Make(zones, 2001, 2, name);
  // The header does not create missing directories, and a failed opening must not take up a
  // registry entry.
  EXPECT_EQ(test::ThrownCode([&] { stat->WriteHeader("t", "m", registry.Entries(), registry.Capacity()); }), 15);
  EXPECT_NE(console.str().find("error opening \n" + name), std::string::npos);
  EXPECT_TRUE(registry[0].IsFree());

  std::filesystem::create_directory(directory + "gone");
  std::string gone = "gone/t.txt";
  auto later = Make(zones, 2001, 2, gone);
  later->WriteHeader("t", "m", nullptr, 0);
  EXPECT_EQ(std::filesystem::directory_iterator(directory + "gone")->path().filename().string(), "t.txt");  // no .tmp
  later->ResetStep();
  // A step without a single value still makes a row.
  later->CompleteStep(2000, 1, 1, 0, 1);
  // With its directory gone the file cannot be appended to.
  std::filesystem::remove_all(directory + "gone");
  EXPECT_EQ(test::ThrownCode([&] { later->Flush(); }), 15);
  EXPECT_EQ(later->BufferedRows(), 1UL);  // kept for a later attempt
}

TEST_F(ZonalStatisticTest, RegistryEntriesInOrderUntilFull) {
  auto zones = MakeZones({1}, {1.0});
  std::string a = "a.txt", b = "b.txt", c = "c.txt";
  auto first = Make(zones, 1001, 2, a);
  auto second = Make(zones, 2001, 2, b);
  auto third = Make(zones, 2001, 2, c);
  StatisticsRegistry small;
  // The capacity of 2 is passed by hand to make the registry full after two tables.
  EXPECT_EQ(first->WriteHeader("first", "m", small.Entries(), 2), 0);
  EXPECT_EQ(second->WriteHeader("second", "m", small.Entries(), 2), 1);
  EXPECT_EQ(small[0].valueCount, 2);  // total-only tables hold one value at index 1
  EXPECT_EQ(third->WriteHeader("third", "m", small.Entries(), 2), -1);
  EXPECT_TRUE(std::filesystem::exists(c));  // the table is written all the same
  first->Free();
  EXPECT_TRUE(small[0].IsFree());
  // WriteHeader may be called again after a refusal; it takes the first free entry, here the one
  // that Free has just released.
  EXPECT_EQ(third->WriteHeader("third", "m", small.Entries(), 2), 0);
  EXPECT_STREQ(small[0].title, "third_submodel:m");
}

TEST_F(ZonalStatisticTest, ZoneIndexOutsideTheRecordsIsNotCounted) {
  auto zones = MakeZones({1, 2}, {0.5, 0.5});
  std::string name = "bad_index.txt";
  auto stat = Make(zones, 2001, 2, name);
  // Two zones make indices 0 to 2 valid, so 3 and -1 lie just outside at either end.
  stat->ResetStep();
  stat->AddValue(0, 0, 3, 1.0, 1.0);
  stat->AddValue(0, 0, -1, 1.0, 1.0);
  EXPECT_EQ(stat->DroppedCells(), 2);
  // Record 0 is checked too: a bad index must not be diverted into it.
  for (const ZoneRecord& z : zones) EXPECT_EQ(z.n, 0.0);
  // The dropped values are reported when the step is completed, not by AddValue.
  stat->CompleteStep(2000, 1, 1, 0, 1);
  EXPECT_NE(console.str().find("2 values with a zone index outside 0..2 were not counted in " + name),
            std::string::npos);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo
