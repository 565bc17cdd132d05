// Reservoir and lake element: the level-volume table and its conversions, the flat water
// surface over the lake cells, the element's keys, the balance of a step and its file.
#include "routing/sp_class.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "framework/diagnostics_log.h"
#include "framework/memory_handling.h"
#include "support/test_files.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

std::vector<std::string> Lines(const std::string& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<double> Columns(const std::string& line) {
  std::istringstream in(line);
  std::vector<double> values;
  for (double v; in >> v;) values.push_back(v);
  return values;
}

// A 2 x 3 grid (2 columns, 3 rows) of 100 m cells in sub-basin 7, all cells of lake 1 unless a
// test changes the codes. The working directory is the test's scratch directory.
class LakeTest : public testing::Test {
 protected:
  void SetUp() override {
    log = std::make_unique<DiagnosticsLog>(dir.File("diag.xml"), 4);
    log->SetConsole(&console);
    alloc.log = log.get();
    for (GridMatrix* g : {&codes, &maxPond, &pond, &zones, &dem, &evap, &prec}) *g = alloc.matrix(1, 3, 1, 2, 3);
    tracerStack = alloc.Matrix3D(1, 3, 1, 2, 1, 3);
    for (int i = 1; i <= 3; ++i)
      for (int j = 1; j <= 2; ++j) {
        codes[i][j] = 1;
        zones[i][j] = 7;
        dem[i][j] = 100;
        maxPond[i][j] = 2000;
        pond[i][j] = evap[i][j] = prec[i][j] = 0;
      }
    zoneRank.assign(10, 0);
    zoneRank[7] = 1;
    zoneRank[8] = 2;
    tracers.resize(2);
    tracers[1].name = "cl_";
    outDir = dir.Path().string() + "/";
    home = std::filesystem::current_path();
    std::filesystem::current_path(dir.Path());
  }
  void TearDown() override {
    std::filesystem::current_path(home);
    for (GridMatrix g : {codes, maxPond, pond, zones, dem, evap, prec}) alloc.FreeMatrix(g, 1, 3, 1, 2, 3);
    alloc.FreeMatrix3D(tracerStack, 1, 3);
  }

  ReservoirSettings Settings(int tracerCount = 0, int lakeOn = 1) {
    ReservoirSettings s;
    s.log = log.get();
    s.tracerTable = &tracers;
    s.tracerCount = tracerCount;
    s.subbasinCode = 7;
    s.cellsize = 100;
    s.nodata = -9999;
    s.zoneRank = &zoneRank;
    s.ncols = 2;
    s.nrows = 3;
    s.lakeModelOn = lakeOn;
    s.outputDir = &outDir;
    return s;
  }
  // An element of lake 1 with the given keys, its table built.
  SP_class Make(int tracerCount = 0, int lakeOn = 1,
                const std::string& keys = "file = res.txt V0 = 0 C0 = 0 0 0 0 0 0 0 0 0") {
    SP_class sp;
    sp.InitElement(Settings(tracerCount, lakeOn));
    LakeGrids g;
    g.lakeCodes = codes;
    g.maxPonding = maxPond;
    g.ponding = pond;
    g.zones = zones;
    g.dem = dem;
    g.evaporation = evap;
    g.precipitation = prec;
    g.tracers = {nullptr, tracerStack};
    sp.BindLakeGrids(g);
    std::istringstream in("SP 1 " + keys);
    in.seekg(4);
    sp.ReadElement(1, in);
    sp.BuildLevelVolumeTable();
    return sp;
  }
  void SetAll(GridMatrix g, double v) {
    for (int i = 1; i <= 3; ++i)
      for (int j = 1; j <= 2; ++j) g[i][j] = v;
  }
  int Fails(const std::function<void()>& f) {
    try {
      f();
    } catch (int code) {
      return code;
    }
    return 0;
  }

  test::ScratchDir dir{"lake"};
  std::ostringstream console;
  std::unique_ptr<DiagnosticsLog> log;
  memory_handling alloc;
  GridMatrix codes = nullptr, maxPond = nullptr, pond = nullptr, zones = nullptr, dem = nullptr, evap = nullptr,
             prec = nullptr;
  StackMatrix tracerStack = nullptr;
  std::vector<int> zoneRank;
  TracerTable tracers;
  std::string outDir;
  std::filesystem::path home;
};

TEST_F(LakeTest, TableSizesAndSteps) {
  // depth, entries, and the step of each part of the table (1, 2 and 5 cm).
  struct Case {
    double depth;
    int size;
  };
  for (const Case c : {Case{0.005, 2}, Case{0.0, 2}, Case{0.5, 51}, Case{4.0, 401}, Case{14.03, 902}, Case{20, 1021}}) {
    SetAll(maxPond, c.depth * 1000);
    SP_class sp = Make();
    ASSERT_EQ(sp.tableSize, c.size) << c.depth;
    const double top = 100 + c.depth;
    EXPECT_DOUBLE_EQ(sp.levels[0], top);
    EXPECT_NEAR(sp.volumes[0], 60000 * c.depth, 1e-6) << c.depth;
    EXPECT_EQ(sp.levels[static_cast<std::size_t>(c.size - 1)], 100);
    EXPECT_EQ(sp.volumes[static_cast<std::size_t>(c.size - 1)], 0);
    if (c.depth >= 4) {
      EXPECT_NEAR(sp.levels[0] - sp.levels[1], 0.01, 1e-9);
      EXPECT_NEAR(sp.levels[399], top - 3.99, 1e-9);
    }
    if (c.depth > 4.02) {
      EXPECT_NEAR(sp.levels[400], top - 4, 1e-9);
      EXPECT_NEAR(sp.levels[400] - sp.levels[401], 0.02, 1e-9);
    }
    if (c.depth > 14) {
      EXPECT_NEAR(sp.levels[900], top - 14, 1e-9);  // the first coarse entry
    }
    if (c.depth == 20) {
      EXPECT_NEAR(sp.levels[900] - sp.levels[901], 0.05, 1e-9);
    }
    // The file holds the two head lines and one line per entry.
    const auto lines = Lines("W_V_Table_01.dat");
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(c.size) + 2);
    EXPECT_EQ(lines[0], "waterlevel-volume-table lake 1");
    EXPECT_EQ(lines[1], "Level[m a.s.l.]\tVolume[m^3]");
    EXPECT_EQ(lines.back(), "100\t0");
  }
}

TEST_F(LakeTest, LevelAndVolumeConvertAlongTheTable) {
  // Rows 1..3 column 1 at 100 m, column 2 at 101 m, one surface at 102 m.
  for (int i = 1; i <= 3; ++i) {
    dem[i][2] = 101;
    maxPond[i][2] = 1000;
  }
  SP_class sp = Make();
  // 3 cells x 1e4 m2 x 1.5 m + 3 x 1e4 x 0.5 m.
  EXPECT_NEAR(sp.LevelToVolume(101.5), 60000, 1e-6);
  EXPECT_NEAR(sp.VolumeToLevel(60000), 101.5, 1e-9);
  EXPECT_NEAR(sp.VolumeToLevel(15000), 100.5, 1e-9);
  // Above the top along the first two entries (6e4 m2 there), below the bottom along the last two.
  EXPECT_NEAR(sp.VolumeToLevel(sp.volumes[0] + 60000), 103, 1e-9);
  EXPECT_NEAR(sp.VolumeToLevel(-30000), 99, 1e-9);
  EXPECT_NEAR(sp.LevelToVolume(103), sp.volumes[0] + 60000, 1e-6);

  // One flat surface: 60000 m3 stand 1.5 m deep on the low cells and 0.5 m on the high ones.
  sp.content[0] = 60000;
  EXPECT_EQ(sp.SetLakeLevel(60000), 6);
  EXPECT_NEAR(pond[2][1], 1500, 1e-6);
  EXPECT_NEAR(pond[2][2], 500, 1e-6);
  EXPECT_NEAR(sp.lakeLevel, 101.5, 1e-9);
  std::vector<double> back(1);
  EXPECT_EQ(sp.ContentFromPonding(back), 6);
  EXPECT_NEAR(back[0], 60000, 1e-6);
  // 15000 m3 leave the high cells dry.
  EXPECT_EQ(sp.SetLakeLevel(15000), 3);
  EXPECT_EQ(pond[1][2], 0);
}

TEST_F(LakeTest, FlatLakeWithoutCapacityAndSwitchedOff) {
  SetAll(maxPond, 0);
  SP_class flat = Make();
  ASSERT_EQ(flat.tableSize, 2);
  EXPECT_EQ(flat.VolumeToLevel(0), 100);  // equal entries: no division by zero
  EXPECT_TRUE(std::isfinite(flat.VolumeToLevel(500)));
  EXPECT_TRUE(std::isfinite(flat.LevelToVolume(100.5)));

  SetAll(maxPond, 2000);
  SetAll(pond, 123);
  SP_class off = Make(0, 0);
  EXPECT_EQ(off.tableSize, 0);
  EXPECT_EQ(off.VolumeToLevel(5000), 0);
  EXPECT_EQ(off.LevelToVolume(101), 0);
  EXPECT_EQ(off.SetLakeLevel(5000), 0);
  std::vector<double> out{7};
  EXPECT_EQ(off.ContentFromPonding(out), 0);
  EXPECT_EQ(out[0], 7);
  EXPECT_EQ(pond[3][2], 123);
}

TEST_F(LakeTest, TracersMixByVolume) {
  // Half the lake at concentration 2, half at 4, 1 m deep: 60000 m3 at 3. The day brings
  // 60000 m3 at 9; a radioactive tracer first decays by its factor per step.
  for (const auto& [radioactive, expected] : {std::pair{0, 6.0}, std::pair{1, 5.25}}) {
    tracers[1].radioactive = radioactive;
    tracers[1].decayFactor = 0.5;
    SP_class sp = Make(1, 1, "file = t.txt V0 = 0 C0 = 0 0 0 0 0 0 0 0 0");
    for (int i = 1; i <= 3; ++i)
      for (int j = 1; j <= 2; ++j) {
        pond[i][j] = 1000;
        tracerStack[i][j][1] = i == 1 || (i == 2 && j == 1) ? 2 : 4;
      }
    std::vector<double> c(2);
    EXPECT_EQ(sp.ContentFromPonding(c), 6);
    EXPECT_NEAR(c[0], 60000, 1e-6);
    EXPECT_NEAR(c[1], 3, 1e-12);
    sp.operatingRule = [](SP_class&, const ReleaseRequest&) { return ReleaseResult{0, {}}; };
    const FlowArray outlet{{0, 0}, {0, 9.0}};  // tracer 1 at the index of sub-basin 7
    sp.Balance(nullptr, outlet, {60000.0 / 86400}, 1440, 0, 0, RoutingDate{2001, 5, 1, 0});
    EXPECT_NEAR(sp.content[0], 120000, 1e-6);
    EXPECT_NEAR(sp.content[1], expected, 1e-12) << radioactive;
    EXPECT_NEAR(tracerStack[3][2][1], expected, 1e-12);
    EXPECT_NEAR(pond[3][2], 2000, 1e-6);
  }
}

TEST_F(LakeTest, FaultyLakesAreRefused) {
  struct Case {
    std::function<void()> change;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {[&] { SetAll(codes, 2); }, 213, "no cell of the model domain carries the code 1"},
      {[&] { maxPond[2][2] = 2100; }, 213, "must have the same Altitude value for DEM + MAXPOND"},
      {[&] { zones[3][1] = 8; }, 224, "Lake 1 must be located completely within subbasin 7"},
      // A cell outside the domain does not count, so no lake remains.
      {[&] { SetAll(zones, -9999); }, 213, "no cell of the model domain"},
  };
  for (const Case& c : cases) {
    SetAll(codes, 1);
    SetAll(zones, 7);
    SetAll(maxPond, 2000);
    c.change();
    console.str("");
    EXPECT_EQ(Fails([&] { Make(); }), c.code) << c.message;
    EXPECT_NE(console.str().find(c.message), std::string::npos) << console.str();
  }
}

TEST_F(LakeTest, ElementKeys) {
  SP_class a = Make(1, 1, "file = out.txt V0 = 5000 C0 = 3 9 9 9 9 9 9 9 9 dTmin = 120 UseRunningAvg = 24");
  EXPECT_EQ(a.balanceFileName, outDir + "out.txt");
  EXPECT_EQ(a.content[0], 5000);
  EXPECT_EQ(a.content[1], 3);
  EXPECT_EQ(a.dTmin, 120);
  EXPECT_EQ(a.UseRunningAvg, 24);
  EXPECT_EQ(a.rowCapacity, 7281);

  SP_class b = Make(0, 1, "file = /abs/x.txt V0 = 1 C0 = 0 0 0 0 0 0 0 0 0");
  EXPECT_EQ(b.balanceFileName, "/abs/x.txt");
  EXPECT_EQ(b.dTmin, 60);
  EXPECT_EQ(b.UseRunningAvg, 0);
  SP_class c = Make(0, 1, "file = sub/x.txt V0 = 1 C0 = 0 0 0 0 0 0 0 0 0");
  EXPECT_EQ(c.balanceFileName, outDir + "sub/x.txt");

  // The optional keys of a later element are not taken for an earlier one.
  {
    SP_class sp;
    sp.InitElement(Settings(0, 0));
    std::istringstream in(
        "SP 1 file = a V0 = 1 C0 = 0 0 0 0 0 0 0 0 0 SP 2 file = b V0 = 2 C0 = 0 0 0 0 0 0 0 0 0 dTmin = 5");
    in.seekg(4);
    sp.ReadElement(1, in);
    EXPECT_EQ(sp.dTmin, 60);
    EXPECT_EQ(sp.content[0], 1);
    EXPECT_EQ(SP_class::FindElementToken(in.str(), static_cast<std::size_t>(in.tellg())), 44u);
  }
  for (const auto& [keys, message] :
       {std::pair<std::string, std::string>{"V0 = 1 C0 = 0 0 0 0 0 0 0 0 0", "no \"file =\" found"},
        {"file = a C0 = 0 0 0 0 0 0 0 0 0", "no \"V0 =\" found"},
        {"file = a V0 = 1", "no \"C0 =\" found"},
        {"file = a V0 = 1 C0 = 0 0 0", "needs nine concentrations"}}) {
    console.str("");
    EXPECT_EQ(Fails([&] { Make(0, 0, keys); }), 35) << keys;
    EXPECT_NE(console.str().find(message), std::string::npos) << console.str();
  }
}

TEST_F(LakeTest, MixAndMapRegistration) {
  EXPECT_EQ(SP_class::Mix(2, 4, 0, 0), 0);
  EXPECT_DOUBLE_EQ(SP_class::Mix(2, 4, 1, 3), 3.5);
  EXPECT_DOUBLE_EQ(SP_class::Mix(2, 4, -1, 3), 3.5);  // absolute volumes

  SP_class a = Make(), b = Make();
  ReservoirMap map;
  a.RegisterReservoir(map);
  b.RegisterReservoir(map);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at(1).lakeLevel, &a.lakeLevel);  // the first keeps its place
  BypassMap bypass;
  b.hasHydraulicConnection = 1;
  b.RegisterBypass(bypass);
  EXPECT_EQ(*bypass.at(7), 1);
}

TEST_F(LakeTest, BufferHoldsRowsUntilItIsFull) {
  SP_class sp = Make(1, 0, "file = buf.txt V0 = 0 C0 = 0 0 0 0 0 0 0 0 0");
  sp.WriteBalanceHeader();
  ASSERT_EQ(sp.rowCapacity, 2097152 / 288);
  ASSERT_EQ(sp.rowCapacity, 7281);
  for (int k = 1; k <= 7281; ++k) sp.BufferOutputRow(2000, 1, 1, k % 24);
  EXPECT_EQ(Lines("buf.txt").size(), 3u);  // all held
  sp.BufferOutputRow(2000, 1, 2, 0);
  EXPECT_EQ(Lines("buf.txt").size(), 3u + 7281);
  EXPECT_EQ(sp.rowCount, 1);
  sp.FlushOutput(0);
  EXPECT_EQ(Lines("buf.txt").size(), 3u + 7281);
  sp.FlushOutput(1);
  const auto lines = Lines("buf.txt");
  ASSERT_EQ(lines.size(), 3u + 7282);
  EXPECT_EQ(lines[1], "reservoir_1");
  EXPECT_EQ(lines[0], lines[2]);
  EXPECT_EQ(lines[0].substr(lines[0].size() - 12), "Err[m3s]\tcl_");
  EXPECT_EQ(Columns(lines.back()).size(), 4u + 14);  // without lake: 13 values and the tracer
  EXPECT_EQ(lines.back().substr(0, 13), "2000\t 1\t 2\t 0");
  EXPECT_EQ(Fails([&] {
              sp.balanceFileName = "/nonexistent-dir/x.txt";
              sp.BufferOutputRow(2000, 1, 3, 0);
              sp.FlushOutput(1);
            }),
            65);
  sp.balanceFileName = "/nonexistent-dir/x.txt";
  EXPECT_EQ(Fails([&] { sp.WriteBalanceHeader(); }), 37);
}

TEST_F(LakeTest, BalanceWithoutLakeModel) {
  SP_class sp = Make(0, 0, "file = b.txt V0 = 1000 C0 = 0 0 0 0 0 0 0 0 0");
  const FlowArray outlet{{0, 0}};
  // No inflow, no withdrawal, no release.
  sp.operatingRule = [](SP_class&, const ReleaseRequest&) { return ReleaseResult{0, {}}; };
  sp.Balance(nullptr, outlet, {0.0}, 60, 0, 0, RoutingDate{2000, 1, 1, 1});
  EXPECT_EQ(sp.content[0], 1000);
  for (const BalanceTerm* t : {&sp.qin, &sp.qout, &sp.dV, &sp.err}) EXPECT_EQ(t->m3, 0);
  EXPECT_EQ(sp.VolumeToLevel(sp.content[0]), 0);
  // A withdrawal beyond the content empties it before the inflow arrives and is booked in full.
  sp.Balance(nullptr, outlet, {0.5}, 60, 800, 700, RoutingDate{2000, 1, 1, 2});
  EXPECT_EQ(sp.irrig.m3, 800);
  EXPECT_EQ(sp.abstr.m3, 700);
  EXPECT_DOUBLE_EQ(sp.content[0], 1800);  // 0 + 0.5 m3/s x 3600 s
  EXPECT_EQ(sp.irrig.mm, 0);              // no area without lake model
  // A warm-up call changes nothing without withdrawals.
  sp.Balance(nullptr, outlet, {5.0}, 60, 0, 0, RoutingDate{});
  EXPECT_DOUBLE_EQ(sp.content[0], 1800);
  // Without a rule the inflow runs through.
  sp.operatingRule = nullptr;
  sp.Balance(nullptr, outlet, {0.25}, 60, 0, 0, RoutingDate{2000, 1, 1, 3});
  EXPECT_DOUBLE_EQ(sp.outflow, 0.25);
  EXPECT_DOUBLE_EQ(sp.content[0], 1800);
}

// The balance file of a reservoir without lake cells holds only columns with values: its
// volume, and each term in m3 and m3/s, whose books close from row to row.
TEST_F(LakeTest, BalanceFileWithoutLakeHoldsTheReservoirsBooks) {
  SP_class sp = Make(0, 0, "file = nolake.txt V0 = 5000 C0 = 0 0 0 0 0 0 0 0 0");
  sp.WriteBalanceHeader();
  sp.operatingRule = [](SP_class&, const ReleaseRequest&) { return ReleaseResult{1.0, {}}; };
  const FlowArray outlet{{0, 0}};
  const double withdrawn[] = {0, 0, 100, 0, 20000};  // the last asks more than the reservoir holds
  for (int h = 1; h <= 5; ++h) {
    sp.Balance(nullptr, outlet, {2.0}, 60, withdrawn[h - 1], 0, RoutingDate{2021, 2, 3, h});
    sp.BufferOutputRow(2021, 2, 3, h);
  }
  sp.FlushOutput(1);
  const auto lines = Lines("nolake.txt");
  ASSERT_EQ(lines.size(), 3u + 5);
  EXPECT_EQ(lines[0],
            "YY\tMM\tDD\tHH\tV[m3]\tQin[m3]\tQin[m3s]\tQout[m3]\tQout[m3s]\tIrrig[m3]\tIrrig[m3s]\tdV[m3]\tdV[m3s]\t"
            "Abstr[m3]\tAbstr[m3s]\tErr[m3]\tErr[m3s]");
  double before = 5000;
  for (std::size_t k = 3; k < lines.size(); ++k) {
    const auto v = Columns(lines[k]);
    ASSERT_EQ(v.size(), 17u) << lines[k];
    const double w = withdrawn[k - 3];
    EXPECT_EQ(v[5], 7200);  // Qin[m3]
    EXPECT_EQ(v[6], 2.0);
    EXPECT_EQ(v[8], 1.0);                                   // Qout[m3s]
    EXPECT_EQ(v[9], w);                                     // Irrig[m3]
    EXPECT_NEAR(v[11], 7200 - 3600 - w, 1e-6) << lines[k];  // dV[m3]
    EXPECT_NEAR(v[12], v[11] / 3600, 1e-5) << lines[k];     // six digits
    // Only a withdrawal beyond the content leaves an error: it is booked in full.
    const double expected = w > before ? w - before : 0.0;
    EXPECT_NEAR(v[15], expected, 1e-6) << lines[k];
    EXPECT_NEAR(v[4] - before, v[11] + v[15], 1e-6) << lines[k];  // V[m3]
    before = v[4];
  }
}

TEST_F(LakeTest, ThirtyDaysOfALakeWithAReleaseTable) {
  // 6 cells of 1e4 m2, 2 m deep at most: 120000 m3. Starts with 1 m of water.
  SP_class sp = Make(0, 1, "file = lake.txt V0 = 60000 C0 = 0 0 0 0 0 0 0 0 0");
  sp.WriteBalanceHeader();
  sp.SetLakeLevel(sp.content[0]);
  // Release by day of a three-day cycle, m3/s; 2 m3/s (172800 m3 a day) asks more than the lake holds.
  const double table[3] = {0.1, 2.0, 0.4};
  sp.operatingRule = [&](SP_class&, const ReleaseRequest& r) { return ReleaseResult{table[(r.date.day - 1) % 3], {}}; };
  const FlowArray outlet{{0, 0}};
  const double inflow = 0.3;  // 25920 m3 a day
  for (int day = 1; day <= 30; ++day) {
    const double before = sp.content[0];
    sp.Balance(nullptr, outlet, {inflow}, 1440, 0, 0, RoutingDate{2001, 4, day, 0});
    sp.BufferOutputRow(2001, 4, day, 0);
    const double available = before + 86400 * inflow;
    EXPECT_LE(sp.qout.m3, available * (1 + 1e-12)) << day;
    EXPECT_GE(sp.content[0], -1e-9) << day;
    EXPECT_NEAR(sp.err.m3, 0, 1e-9 * available) << day;
    EXPECT_NEAR(sp.dV.m3, sp.qin.m3 - sp.qout.m3, 1e-9) << day;
    if (table[(day - 1) % 3] * 86400 > available) {
      EXPECT_NEAR(sp.outflow, available / 86400, 1e-12 * available) << day;
      EXPECT_NEAR(sp.content[0], 0, 1e-9) << day;
    }
    EXPECT_DOUBLE_EQ(sp.qout.m3s, sp.outflow);
    EXPECT_NEAR(sp.lakeLevel, 100 + sp.content[0] / 60000, 1e-9);
  }
  sp.FlushOutput(1);
  const auto lines = Lines("lake.txt");
  ASSERT_EQ(lines.size(), 33u);
  for (std::size_t k = 3; k < lines.size(); ++k) {
    const auto v = Columns(lines[k]);
    ASSERT_EQ(v.size(), 34u);
    EXPECT_NEAR(v[31], 0, 1e-6) << lines[k];  // Err[m3]
    EXPECT_GE(v[6], -1e-6);                   // the volume never goes below 0
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo
