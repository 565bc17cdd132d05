// [zone_grid], [elevation_model] and [standard_grids] into the grid table.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>

#include "app/defaultini.h"
#include "support/test_files.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

// Checks how the sections [zone_grid], [elevation_model] and [standard_grids] of a control file
// end up in the grid table, and which codes and messages faulty sections give. Each test passes
// section text to Read, which writes a control file to a scratch folder, builds a new table and a
// new reader over it, and hands back the thrown code or 0. The tests then look at the table
// entries, at the reader's own counters and at the log text caught in a string stream. Entry 1 is
// the zone grid and entry 2 the elevation model, so the standard grid on list position n is entry
// n + 2.
class GridSectionsTest : public testing::Test {
 protected:
  void SetUp() override {
    log = std::make_unique<DiagnosticsLog>(dir.File("diag.xml"), 4);
    log->SetConsole(&console);
  }
  // Runs after a failed ASSERT too; setup is still null if the test ended before its first Read.
  void TearDown() override {
    if (setup) setup->DeleteModule();
  }
  // Reads the sections of a control file whose [standard_grids] holds `lines`; returns the code.
  int Read(const std::string& standardGrids, const std::string& head =
                                                 "[zone_grid]\nzones.asc  zones\n"
                                                 "[elevation_model]\n/data/dem.bin\n") {
    // A test may call Read several times. The previous reader still points to the previous table,
    // which the next statement frees, so its module is deleted first.
    if (setup) setup->DeleteModule();
    table = std::make_unique<GridTable>();
    // The [next] header ends the list: a count that is too large meets it instead of a grid line,
    // and a correct count is followed by something that is no grid line.
    test::WriteFile(dir.File("run.ctl"), head + "[standard_grids]\n" + standardGrids + "[next]\n");
    int errorCode = 0;
    setup = std::make_unique<defaultini>(errorCode, log.get(), dir.File("run.ctl"), nullptr, 200, 2, table.get());
    EXPECT_EQ(errorCode, 0);
    setup->OpenControlFile();
    try {
      setup->ReadGridSections();
    } catch (int code) {
      // ReadGridSections reports a fatal error by throwing an int; returning it lets a test
      // compare it like a normal result.
      return code;
    }
    return 0;
  }
  // Searches everything logged since the stream was last emptied, over several Read calls if need
  // be; a check on one call alone needs console.str("") before it.
  bool Logged(const std::string& text) const { return console.str().find(text) != std::string::npos; }

  // Members are destroyed in reverse order, so setup goes before the table and the log it was
  // given as raw pointers, and the log before the console stream it writes to.
  test::ScratchDir dir{"grid_sections"};
  std::ostringstream console;
  std::unique_ptr<DiagnosticsLog> log;
  std::unique_ptr<GridTable> table;
  std::unique_ptr<defaultini> setup;
};

TEST_F(GridSectionsTest, ZoneGridElevationAndOldStyleLine) {
  ASSERT_EQ(Read("1\nlanduse.asc landuse 1\n"), 0) << console.str();
  const GridTable& t = *table;
  EXPECT_EQ(t[1].fileName, "zones.asc");
  EXPECT_EQ(t[1].name, "[zone_grid]");
  EXPECT_EQ(t[2].fileName, "/data/dem.bin");
  EXPECT_EQ(t[2].name, "[elevation_model]");
  // Counts the [standard_grids] lines alone: 1 here, although three entries of the table are
  // filled.
  EXPECT_EQ(setup->ownGridCount, 1);
  const GridTableEntry& e = t[3];
  EXPECT_EQ(e.fileName, "landuse.asc");
  EXPECT_EQ(e.name, "landuse");
  EXPECT_EQ(e.fillcode, 1);
  EXPECT_EQ(e.readcode, 1);
  EXPECT_EQ(e.defaultValue, 0.0);
  // Write codes are kept in the reader, not in the table entry, but under the same index as the
  // entry.
  EXPECT_EQ(setup->standardGridWriteCodes[3], 0);
  // Without an outname option the grid is written under the name it is read from.
  EXPECT_EQ(e.writeName, "landuse.asc");
  EXPECT_TRUE(e.statfile.empty());
  EXPECT_EQ(e.statcode, 0);
  // -1 marks a grid without periodicity.
  EXPECT_EQ(e.periodCount, -1);
  EXPECT_EQ(e.periodStep, -1);
  EXPECT_TRUE(e.persistent);
  EXPECT_EQ(e.periodsElapsed, 0);
  EXPECT_EQ(e.stepInPeriod, 0);
  EXPECT_EQ(e.lastDatePart, 9999);
  EXPECT_EQ(e.grid, nullptr);  // read later, in the set-up steps
  EXPECT_TRUE(t[4].fileName.empty());
}

TEST_F(GridSectionsTest, OptionsInBothStyles) {
  ASSERT_EQ(Read("6\n"
                 "soil.asc soil_types fillcode=1 writecode=13\n"
                 "soil2.asc soil2 fillcode = 1   writecode = 13\n"
                 "old.asc old 0 fillcode=2 defaultValue=4.5 readcode=0 outname=out/old_grid.asc\n"
                 "p.asc periodic fillcode=0 periodicity = 1 D 1 statfile=stat.txt statcode=1024\n"
                 "q.asc held fillcode=0 persistent= 0 6 periodicity=2 M 3\n"
                 "r.asc plain fillcode=0 persistent=0 6\n"),
            0)
      << console.str();
  const GridTable& t = *table;
  // The two soil lines differ in the blanks around the equals sign and must give the same result.
  for (int e : {3, 4}) {
    EXPECT_EQ(t[e].fillcode, 1);
    EXPECT_EQ(setup->standardGridWriteCodes[e], 13);
  }
  // This line has both the old-style number 0 and fillcode=2; the named option wins.
  EXPECT_EQ(t[5].fillcode, 2);
  EXPECT_EQ(t[5].defaultValue, 4.5);
  EXPECT_EQ(t[5].readcode, 0);
  EXPECT_EQ(t[5].writeName, "out/old_grid.asc");
  // The option takes three words, "1 D 1": count, unit and step.
  EXPECT_EQ(t[6].periodCount, 1);
  EXPECT_EQ(t[6].periodUnit, "D");
  EXPECT_EQ(t[6].periodStep, 1);
  EXPECT_TRUE(t[6].persistent);
  EXPECT_EQ(t[6].statfile, "stat.txt");
  EXPECT_EQ(t[6].statcode, 1024);
  EXPECT_EQ(t[7].periodCount, 2);
  EXPECT_EQ(t[7].periodUnit, "M");
  EXPECT_EQ(t[7].periodStep, 3);
  // "persistent= 0 6" carries two values, the flag and the number of steps to hold.
  EXPECT_FALSE(t[7].persistent);
  EXPECT_EQ(t[7].holdSteps, 6);
  // "persistent" without "periodicity" has no effect.
  EXPECT_TRUE(t[8].persistent);
  EXPECT_EQ(t[8].holdSteps, 0);
  EXPECT_EQ(t[8].periodCount, -1);
  EXPECT_EQ(setup->ownGridCount, 6);
}

TEST_F(GridSectionsTest, CountsAndCoordinateGrids) {
  ASSERT_EQ(Read("0\nnot_read.asc x 1\n"), 0);
  EXPECT_EQ(setup->ownGridCount, 0);
  EXPECT_TRUE((*table)[3].fileName.empty());
  // A grid line after the counted ones: the count may be one too small.
  EXPECT_TRUE(Logged("[standard_grids] counts 0 grids, but the line after them is a grid line too: \"not_read.asc x 1\""));
  console.str("");
  ASSERT_EQ(Read("1\na.asc a fillcode=0\nb.asc b fillcode=0 readcode=1\n"), 0);
  EXPECT_TRUE(Logged("counts 1 grids, but the line after them is a grid line too")) << console.str();
  // Emptied because the last check of this test expects no "is a grid line too" message, and the
  // call above has just logged one.
  console.str("");

  ASSERT_EQ(Read("4\n\na.asc a 0\nb.asc b 0\nlon.asc longitude 0\nlat.asc latitude 0\n"), 0);
  // The coordinate grids are noted in entry 1, the zone grid's. The index is that of the table,
  // while the log gives the list position: latitude is fourth in the list, hence entry 4 + 2 = 6.
  // The blank line after the count takes no position.
  EXPECT_TRUE((*table)[1].hasLatitudeGrid);
  EXPECT_EQ((*table)[1].latitudeGridIndex, 6);
  EXPECT_TRUE((*table)[1].hasLongitudeGrid);
  EXPECT_EQ((*table)[1].longitudeGridIndex, 5);
  EXPECT_TRUE(Logged("found latitude grid on position: 4"));
  EXPECT_TRUE(Logged("found longitude grid on position: 3"));
  EXPECT_FALSE(Logged("is a grid line too"));
}

TEST_F(GridSectionsTest, FaultyLinesAndSections) {
  // With entries 1 and 2 taken, 997 grids fill entries 3 to 999 and are accepted; one more would
  // need entry 1000 and is refused with code 12.
  std::string tooMany = "998\n";
  for (int k = 1; k <= 998; ++k) tooMany += "g" + std::to_string(k) + ".asc g" + std::to_string(k) + " 0\n";
  std::string exactlyFull = "997\n";
  for (int k = 1; k <= 997; ++k) exactlyFull += "g" + std::to_string(k) + ".asc g" + std::to_string(k) + " 0\n";
  const struct {
    std::string standardGrids;
    int code;
    std::string message;
  } cases[] = {
      {"2\na.asc a 1\nb.asc b writecode=3\n", 17,
       "error in control file, \nerror reading the fillcode for standard grid 2 (found neither in old nor in new style "
       "standard grid definition) in\n; defaults not found!"},
      {"2\na.asc a 1\nonly_a_name\n", 17,
       "error in control file, \nerror reading a grid name or identifier 2 in\n; defaults not found!"},
      {"2\na.asc a 1\n", 17, "\nerror reading a grid name or identifier 2 in\n"},
      {"1\na.asc " + std::string(101, 'x') + " 1\n", 17, "\nerror reading a grid name or identifier 1 in\n"},
      {"1\na.asc a fillcode=\n", 17, "the value of the option \"fillcode\" cannot be read for standard grid 1"},
      {"1\na.asc a 1 periodicity=1 D\n", 17, "the value of the option \"periodicity\" cannot be read"},
      // An option's number is the whole word: fillcode 1.5 was 1, defaultValue 0,01 was 0.
      {"1\na.asc a fillcode=1.5\n", 17,
       "the value of the option \"fillcode\" (\"1.5\" is not a whole number) cannot be read for standard grid 1"},
      {"1\na.asc a fillcode=1 readcode=0 defaultValue=0,01\n", 17,
       "the value of the option \"defaultValue\" (\"0,01\" is not a number"},
      {"many\n", 17, "counter/number of grids "},
      {tooMany, 12, "no free grid in memory,(max. 1000)! [standard_grids] lists 998 grids"},
      {exactlyFull, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Drops the messages of the case before, since several cases share parts of their text.
    console.str("");
    EXPECT_EQ(Read(c.standardGrids), c.code);
    // The output shown on a failure is cut to 2000 characters, as the lists of nearly a thousand
    // grids could log a lot.
    EXPECT_TRUE(Logged(c.message)) << console.str().substr(0, 2000);
  }
  console.str("");
  // Replaces the default head to leave out one required section at a time; a missing one gives 17
  // even when the list of standard grids is empty.
  EXPECT_EQ(Read("0\n", "[elevation_model]\ndem.asc\n"), 17);
  EXPECT_TRUE(Logged("error in control file, [zone_grid]; (EOF) not found!"));
  EXPECT_EQ(Read("0\n", "[zone_grid]\nzones.asc\n"), 17);
  EXPECT_TRUE(Logged("error in control file, [elevation_model]; (EOF) not found!"));
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo
