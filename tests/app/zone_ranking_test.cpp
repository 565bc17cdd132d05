// The zone grid's header, zone ranking with the row extents and region ranking, on one process.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <sstream>

#include "app/defaultini.h"
#include "setup_fixture.h"
#include "support/test_files.h"
#include "support/thrown_code.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

using test::kNodata;
using test::Rows;

// Builds a defaultini object around small grids given as row lists, ranks their zones or regions
// and compares the resulting tables with values counted by hand. UseZones sets the geometry and
// registers the zone grid at entry 1; UseRegions relies on that geometry for entry 2, so the zones
// have to come first. Rejected input is checked twice, by the code that is thrown and by the text
// the log wrote to the captured console. The header tests derive from this fixture, point entry 1
// at a file and read six numbers from its start.
class ZoneRankingTest : public testing::Test {
 protected:
  void SetUp() override {
    log = std::make_unique<DiagnosticsLog>(dir.File("diag.xml"), 4);
    log->SetConsole(&console);
    int errorCode = 0;
    setup = std::make_unique<defaultini>(errorCode, log.get(), dir.File("run.ctl"), nullptr, 200, 2, &table);
    // The object gets plain pointers to the log and the grid table, so both stay owned by the
    // fixture.
    ASSERT_EQ(errorCode, 0);
  }
  void TearDown() override { setup->DeleteModule(); }

  // The zone grid (entry 1) of the given rows, with its geometry.
  void UseZones(const Rows& rows, double cellsize = 100.0) {
    // The lists count from 0 and the grid from 1, so rows[0] becomes row 1. The column count comes
    // from the first list, which therefore has to exist.
    setup->nrows = static_cast<int>(rows.size());
    setup->ncols = static_cast<int>(rows[0].size());
    setup->cellsize = cellsize;
    setup->nodata = kNodata;
    // One process holds the whole grid, so its band runs from row 1 to nrows.
    setup->firstRow = 1;
    setup->lastRow = setup->nrows;
    setup->zoneGrid = test::MakeGrid(*setup, rows);
    setup->RegisterGrid(1, "zones.asc", setup->zoneGrid, nullptr, 1, "[zone_grid]", 0, 1, setup->nrows);
  }
  // A region grid at entry 2.
  void UseRegions(const Rows& rows) {
    // The number of rows is the one UseZones stored; a region grid made before it would have no
    // geometry to follow.
    setup->regionGrid = test::MakeGrid(*setup, rows);
    setup->RegisterGrid(2, "regions.asc", setup->regionGrid, nullptr, 1, "regression_regions", 0, 1, setup->nrows);
  }
  bool Logged(const std::string& text) const { return console.str().find(text) != std::string::npos; }

  // Members are destroyed from the last to the first: setup goes before the table and the log it
  // points to, the log before the console it writes to, and the folder last.
  test::ScratchDir dir{"zone_ranking"};
  std::ostringstream console;
  std::unique_ptr<DiagnosticsLog> log;
  GridTable table;
  std::unique_ptr<defaultini> setup;
};

// Ranks start at 1 in ascending order of the codes, and 0 marks a code that no cell has. The codes
// 0, 3 and 5 thus give the rank table 1, 0, 0, 2, 0, 3, in which code 0 is a real zone of rank 1.
TEST_F(ZoneRankingTest, RanksFollowTheCodesAndExtentsBoundTheDomain) {
  const double N = kNodata;
  UseZones({
      {N, N, N, N, N, N, N, N, N, N},
      {N, N, N, 5, N, N, N, N, 3, N},  // domain cells in columns 4 and 9 only
      {0, 0, 5, 5, 5, 3, 3, 3, 3, 3},
      {N, 0, 0, 5, 5, 3, 3, 3, N, N},
  });
  setup->RankZonesAndRowExtents();
  EXPECT_TRUE(Logged("ranking zones from zones.asc for defaults"));
  EXPECT_EQ(setup->zoneCount, 3);
  EXPECT_EQ(setup->maxZoneCode, 5);
  EXPECT_EQ(setup->ZoneRankTable, (std::vector<int>{1, 0, 0, 2, 0, 3}));
  ASSERT_EQ(setup->ZoneTable.size(), 4u);
  // Cells counted over rows 2 to 4: code 0 has 0 + 2 + 2 = 4, code 3 has 1 + 5 + 3 = 9 and code 5
  // has 1 + 3 + 2 = 6, together the 19 that the shares are divided by.
  const struct { double code, cells; } zones[] = {{0, 4}, {3, 9}, {5, 6}};
  for (int r = 1; r <= 3; ++r) {
    const ZoneRecord& z = setup->ZoneTable[r];
    EXPECT_EQ(z.zonenwert, zones[r - 1].code);
    EXPECT_EQ(z.n, zones[r - 1].cells);
    EXPECT_EQ(z.sx, zones[r - 1].cells);
    EXPECT_EQ(z.RelCellSum, zones[r - 1].cells);
    EXPECT_DOUBLE_EQ(z.rel, zones[r - 1].cells / 19.0);
  }
  // 19 cells of 100 m: 0.19 km².
  EXPECT_DOUBLE_EQ(setup->ZoneTable[0].rel, 0.19);
  // Entry 0 belongs to the whole domain: its rel is an area in km² and not a share, and its n
  // stays 0.
  EXPECT_EQ(setup->ZoneTable[0].n, 0.0);
  // An extent runs from the first to the last domain cell and may span NODATA: row 2 gives 4 to 9
  // although columns 5 to 8 are empty. A row without domain cells, like the unused row 0, gets 0
  // and -1, so a loop from first to last does not run.
  const RowExtent extents[] = {{0, -1}, {0, -1}, {4, 9}, {1, 10}, {2, 8}};
  ASSERT_EQ(setup->rowExtents.size(), 5u);
  for (int r = 0; r <= 4; ++r) {
    EXPECT_EQ(setup->rowExtents[r].first, extents[r].first) << "row " << r;
    EXPECT_EQ(setup->rowExtents[r].last, extents[r].last) << "row " << r;
  }
}

TEST_F(ZoneRankingTest, DomainArea) {
  // 400 cells of 100 m: 4 km².
  Rows rows(20, std::vector<double>(20, 7));
  // The smallest code sits in the very last cell, so ranks given in the order of discovery would
  // put 7 before 2.
  rows[19][19] = 2;
  UseZones(rows);
  setup->RankZonesAndRowExtents();
  EXPECT_DOUBLE_EQ(setup->ZoneTable[0].rel, 4.0);
  EXPECT_EQ(setup->zoneCount, 2);
  EXPECT_EQ(setup->ZoneTable[1].zonenwert, 2);
  EXPECT_EQ(setup->ZoneTable[2].zonenwert, 7);
  EXPECT_EQ(setup->ZoneTable[2].n, 399.0);
}

TEST_F(ZoneRankingTest, ZoneCodeLimits) {
  // Both ends of the range, 0 and 32767, are accepted. Code 3 stands for a bad zone code, code 7
  // for a grid without a single domain cell.
  const struct {
    Rows rows;
    int code;
    std::string message;
  } cases[] = {
      {{{32767, 0}}, 0, ""},
      {{{32768, 1}}, 3, "invalid zone code in zones.asc!\n (codes has to be between 0 and 32767)!"},
      {{{-1, 1}}, 3, "invalid zone code in zones.asc!"},
      // a fraction would join the cell to the sub-basin below it
      {{{1, 2}, {1.5, 2}}, 3,
       "the zone (sub-basin) code 1.5 in grid zones.asc, row 2, column 1, is not a whole number; codes are whole "
       "numbers"},
      {{{kNodata, kNodata}}, 7, "all cells in the zone grid zones.asc are NODATA!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The cases share one setup object, so the previous grids are released first. The console is
    // emptied as well, because the text of the 32768 case contains the one expected for -1 and
    // would satisfy that check too.
    setup->DeleteModule();
    console.str("");
    UseZones(c.rows);
    EXPECT_EQ(test::ThrownCode([&] { setup->RankZonesAndRowExtents(); }), c.code);
    EXPECT_TRUE(Logged(c.message)) << console.str();
  }
}

TEST_F(ZoneRankingTest, AtMost16000Zones) {
  for (const int count : {16000, 16001}) {
    setup->DeleteModule();
    console.str("");
    Rows rows(1, std::vector<double>(count));
    // The codes run from count down to 1, so each cell holds a different zone and the first cell
    // has the highest rank.
    for (int c = 0; c < count; ++c) rows[0][c] = count - c;  // descending: the sort has work to do
    UseZones(rows);
    const int code = test::ThrownCode([&] { setup->RankZonesAndRowExtents(); });
    if (count == 16000) {
      // The tables are read only after the ranking has succeeded; the ASSERT ends the test
      // otherwise.
      ASSERT_EQ(code, 0);
      EXPECT_EQ(setup->zoneCount, 16000);
      EXPECT_EQ(setup->ZoneRankTable[1], 1);
      EXPECT_EQ(setup->ZoneRankTable[16000], 16000);
      EXPECT_EQ(setup->ZoneTable[16000].zonenwert, 16000.0);
    } else {
      EXPECT_EQ(code, 4);
      EXPECT_TRUE(Logged("too much zones in zones.asc, (max. 16000)!"));
    }
  }
}

TEST_F(ZoneRankingTest, RegionCentresAndRanks) {
  const double N = kNodata;
  UseZones({{N, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, N}});
  UseRegions({{N, 9, 9, 4}, {9, 9, 4, 4}, {9, 9, 4, N}});
  // The argument is the grid's entry in the table, the one UseRegions registered.
  setup->RankRegions(2);
  EXPECT_TRUE(Logged("ranking regions from regions.asc for defaults"));
  EXPECT_EQ(setup->regionCount, 2);
  EXPECT_EQ(setup->maxRegionCode, 9);
  // The rank table is indexed by code and reaches from 0 to the largest code, 9, hence ten
  // entries.
  ASSERT_EQ(setup->RegionRankTable.size(), 10u);
  EXPECT_EQ(setup->RegionRankTable[4], 1);
  EXPECT_EQ(setup->RegionRankTable[9], 2);
  EXPECT_EQ(setup->RegionRankTable[5], 0);
  ASSERT_EQ(setup->RegionRecords.size(), 3u);
  // Region 4: cells (1,4), (2,3), (2,4), (3,3).
  const RegionRecord& r4 = setup->RegionRecords[1];
  EXPECT_EQ(r4.cellCount, 4.0);
  EXPECT_DOUBLE_EQ(r4.meanRow, 2.0);
  EXPECT_DOUBLE_EQ(r4.meanColumn, 3.5);
  EXPECT_EQ(r4.centreRow, 2);
  // The mean column (4 + 3 + 4 + 3) / 4 = 3.5 gives column 3. Together with the two-cell region,
  // whose mean row 2.5 gives row 2, this pins down that a half goes to the lower index.
  EXPECT_EQ(r4.centreColumn, 3);
  EXPECT_EQ(setup->RegionRecords[2].cellCount, 6.0);
  EXPECT_EQ(setup->RegionRecords[0].cellCount, 0.0);
}

// The cells (2,3) and (3,3) have no spread in columns, so the mean column is exactly 3 and only
// the row has a half to settle.
TEST_F(ZoneRankingTest, RegionOfTwoCellsInOneColumn) {
  const double N = kNodata;
  UseZones({{N, N, N}, {N, N, 1}, {N, N, 1}});
  UseRegions({{N, N, N}, {N, N, 2}, {N, N, 2}});
  setup->RankRegions(2);
  const RegionRecord& r = setup->RegionRecords[1];
  EXPECT_DOUBLE_EQ(r.meanRow, 2.5);
  EXPECT_DOUBLE_EQ(r.meanColumn, 3.0);
  EXPECT_EQ(r.centreRow, 2);
  EXPECT_EQ(r.centreColumn, 3);
  EXPECT_EQ(r.cellCount, 2.0);
}

TEST_F(ZoneRankingTest, RegionCodeLimits) {
  Rows thirty(1, std::vector<double>(31, 1));
  // Thirty cells take the codes 100 to 129 and the 31st repeats 100, which makes exactly 30
  // regions. Changing that last cell to 200 adds the 31st region, one above the limit.
  for (int c = 0; c < 30; ++c) thirty[0][c] = 100 + c;
  thirty[0][30] = 100;
  Rows thirtyOne = thirty;
  thirtyOne[0][30] = 200;
  Rows fractional = thirty;
  fractional[0][2] = 100.5;
  // Regions are stricter than zones: 0 is no valid code, and NODATA is an error wherever the zone
  // grid has a domain cell.
  const struct {
    Rows regions;
    int code;
    std::string message;
  } cases[] = {
      {thirty, 0, ""},
      {thirtyOne, 4, "too much zones in regions.asc, (max. 30)!\n"},
      {fractional, 3, "the region code 100.5 in grid regions.asc, row 1, column 3, is not a whole number"},
      {{std::vector<double>(31, 0.0)},
       3,
       "invalid region code in regions.asc!\n (codes has to be between 1 and 32767)!\n"},
      // A region cell left at nodata inside the domain.
      {{std::vector<double>(31, kNodata)}, 3, "invalid region code in regions.asc!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    setup->DeleteModule();
    console.str("");
    UseZones(Rows(1, std::vector<double>(31, 1)));
    UseRegions(c.regions);
    EXPECT_EQ(test::ThrownCode([&] { setup->RankRegions(2); }), c.code);
    EXPECT_TRUE(Logged(c.message)) << console.str();
    if (c.code == 0) {
      EXPECT_EQ(setup->regionCount, 30);
    }
  }
}

// --- header of the zone grid's file ----------------------------------------------------------

class ZoneHeaderTest : public ZoneRankingTest {
 protected:
  // Stores the bytes as the zone grid's file and reads its header into the members below; the
  // result is the thrown code, with 0 for a header that was accepted.
  int Read(const std::string& bytes) {
    test::WriteFile(dir.File("zones.bin"), bytes);
    table[1].fileName = dir.File("zones.bin");
    return test::ThrownCode([&] { setup->ReadZoneGridHeader(ncols, nrows, x, y, size, nodata); });
  }
  template <typename T>
  static std::string Bytes(std::vector<T> values) {
    // Copies the values as they lie in memory, so the file has this machine's byte order and T has
    // to be a plain number type.
    std::string out(values.size() * sizeof(T), '\0');
    std::memcpy(out.data(), values.data(), out.size());
    return out;
  }
  int ncols = 0, nrows = 0;
  double x = 0, y = 0, size = 0, nodata = 0;
};

TEST_F(ZoneHeaderTest, AsciiDoubleAndFloatHeaders) {
  // The first six values are the header: columns, rows, x, y, cell size and nodata. 40.7 columns
  // become 40, where rounding would give 41. The other five are exact in float too, so the float
  // file can be compared with EXPECT_EQ.
  const std::vector<double> twelve{40.7, 30, 1000.5, 2000, 100, -9999, 1, 2, 3, 4, 5, 6};
  const struct {
    std::string bytes;
  } cases[] = {
      {"ncols 40.7\nnrows 30\nxllcorner 1000.5\nyllcorner 2000\ncellsize 100\nnodata_value -9999\n1 2 3\n"},
      // the words are not looked at, only their order
      {"ncol_s 40.7 rows 30 x 1000.5 y 2000 size 100 nodata -9999"},
      // keywords in any case, centre coordinates, NaN for nodata (written by GIS tools)
      {"NCOLS 40.7\nNROWS 30\nXLLCENTER 1050.5\nYLLCENTER 2050\nCELLSIZE 100\nNODATA_VALUE -9999\n"},
      {"Ncols 40.7\nNrows 30\nxllcorner 1000.5\nyllcorner 2000\ncellsize 100\nNODATA_value nan\n"},
      {Bytes(twelve) + Bytes(std::vector<double>(3, 1.0))},
      {Bytes(std::vector<float>(twelve.begin(), twelve.end()))},
  };
  // All layouts must give the same six numbers. Centre coordinates are moved by half a cell to the
  // corner, 1050.5 - 100 / 2 = 1000.5, and a nodata value of NaN is read as -9999.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 20));
    ASSERT_EQ(Read(c.bytes), 0) << console.str();
    EXPECT_EQ(ncols, 40);
    EXPECT_EQ(nrows, 30);
    EXPECT_EQ(x, 1000.5);
    EXPECT_EQ(y, 2000.0);
    EXPECT_EQ(size, 100.0);
    EXPECT_EQ(nodata, -9999.0);
  }
}

TEST_F(ZoneHeaderTest, UnreadableHeaders) {
  const std::string name = dir.File("zones.bin");
  // The file has to hold more than its six header numbers: eight floats fail at the ninth value. A
  // text that opens with NROWS is not recognised at all, while one that stops or turns into words
  // later is recognised and then fails as a read error.
  const struct {
    std::string bytes;
    int code;
    std::string message;
  } cases[] = {
      {"NROWS 3\nNCOLS 4\n", 22, "could not recognise file format (ascii, float or double) for " + name},
      {"ncols 4\nnrows 3\nxllcorner 0\nyllcorner\n", 22, "error reading " + name},
      {"ncols 4\nnrows three\n", 22, "error reading " + name},
      {Bytes(std::vector<double>{4, 3, 0, 0, 1, -9999, 1}), 22,
       "error reading double value from the header of " + name},
      {Bytes(std::vector<float>{4, 3, 0, 0, 1, -9999, 1, 2}), 22,
       "error reading double value #9 from the header of " + name},
      {"ncols 0\nnrows 3\nxllcorner 0\nyllcorner 0\ncellsize 1\nnodata_value -9999\n", 22,
       "error reading " + name + ": the header gives 0 columns"},
      {"ncols 4\nnrows 1e300\nxllcorner 0\nyllcorner 0\ncellsize 1\nnodata_value -9999\n", 22, "error reading " + name},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    console.str("");
    EXPECT_EQ(Read(c.bytes), c.code);
    EXPECT_TRUE(Logged(c.message)) << console.str();
  }
  console.str("");
  table[1].fileName = dir.File("absent.asc");
  EXPECT_EQ(test::ThrownCode([&] { setup->ReadZoneGridHeader(ncols, nrows, x, y, size, nodata); }), 21);
  EXPECT_TRUE(Logged("error opening " + dir.File("absent.asc")));
  // A directory exists, and on some systems it can even be opened for reading, so it has its own
  // message; the code stays 21, that of a file that cannot be opened, and not the 22 of a bad
  // header.
  table[1].fileName = dir.Path().string();
  EXPECT_EQ(test::ThrownCode([&] { setup->ReadZoneGridHeader(ncols, nrows, x, y, size, nodata); }), 21);
  EXPECT_TRUE(Logged("error opening " + dir.Path().string() + ": it is a directory"));
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo
