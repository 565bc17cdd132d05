/*
 * Checks what a routing description works out before and around the routing itself: unit
 * conversions, the water-level/discharge table of each channel, its division into sub-channels,
 * the reports, the area check and the river records. Tests make a description, set its channels in
 * the order single sub-basins, groups, inflows, and then read its public fields or the captured
 * console text. The area check and the river records build on channels already set, and the area
 * check also writes into the fixture's shared area fractions.
 */
#include "routing/routingclass.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>

#include "framework/diagnostics_log.h"
#include "routingclass_fixture.h"
#include "support/test_files.h"
#include "support/thrown_code.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

using test::RoutingClassTest;

TEST_F(RoutingClassTest, DischargeConversions) {
  struct Row {
    double q, area, dt, Q;
  };
  // One mm over 1 km2 is 1000 m3, so Q = q * area * (1000 / 60) / dt with dt in minutes. The first
  // row is 60 000 m3 in 3600 s, or 16.67 m3/s.
  const Row rows[] = {
      {1.0, 60.0, 60.0, 1000.0 / 60.0},  // 1 mm over 60 km2 in an hour
      {2.5, 10.0, 1440.0, 2.5 * 10.0 * (1000.0 / 60.0) / 1440.0},
      {0.0, 5.0, 15.0, 0.0},
  };
  for (const Row& r : rows) {
    EXPECT_NEAR(routingclass::ToDischarge(r.q, r.area, r.dt), r.Q, 1e-12);
    EXPECT_NEAR(routingclass::ToSpecificDischarge(r.Q, r.area, r.dt), r.q, 1e-15);
  }
  // The two conversions are each other's inverse: what a reservoir passes on is what came in.
  EXPECT_NEAR(routingclass::ToSpecificDischarge(routingclass::ToDischarge(0.37, 60, 60), 60, 60), 0.37, 1e-16);
}

TEST_F(RoutingClassTest, SmallFormulas) {
  // Without water on either side the mean has no weight to divide by, and the result is 0.
  EXPECT_EQ(routingclass::MixConcentration(5, 0, 7, 0), 0.0);
  EXPECT_EQ(routingclass::MixConcentration(1, -2, 3, 2), 2.0);  // both weighted by 2
  // Weighted by the amounts: (1 * 3 + 5 * 1) / 4 = 2.
  EXPECT_EQ(routingclass::MixConcentration(1, 3, 5, 1), 2.0);
  // When all the water is lost, nothing is left to carry a concentration, and 0 comes back instead
  // of a division by zero. Losing half of it, as in the next check, doubles the concentration: 2 *
  // 10 / (10 - 5) = 4.
  EXPECT_EQ(routingclass::EnrichConcentration(2, 10, 10), 0.0);
  EXPECT_EQ(routingclass::EnrichConcentration(2, 10, 5), 4.0);
  auto r = Make({});
  r->subIntervals = 3;
  EXPECT_EQ(r->GetMaxSubintervalValue({9, 1, 4, 2}), 4.0);  // index 0 is no sub-interval
  // A list with a single entry has no sub-intervals; that entry is the result, although index 0 is
  // otherwise skipped.
  EXPECT_EQ(r->GetMaxSubintervalValue({7}), 7.0);
  EXPECT_EQ(r->ChannelCount(), 0);
}

TEST_F(RoutingClassTest, TablePointsAndLookUp) {
  auto r = Make({.ol = 1});
  // Three intervals between 1 and 1000 l/s/km2 make four points, each 10 times the one before.
  // Points count from 1, so entry 0 of the expected values is only a filler.
  r->SetChannelParameters(1, 20, nullptr, 4, 0, Channel(), 1, 1000, 3, true);
  const WqTable& w = r->wqtab[1];
  const double expected[] = {0, 1, 10, 100, 1000};
  for (int p = 1; p <= 4; ++p) EXPECT_NEAR(w.qspec[p], expected[p], 1e-9 * expected[p]) << p;
  // 1 l/s/km2 over an hour is 3600 l on 1 km2, or 0.0036 mm; the second point, 10 l/s/km2, is
  // therefore 0.036 mm.
  EXPECT_NEAR(w.qmm[2], 0.036, 1e-15);
  // The last point times the channel's catchment area of 25 km2: 1000 l/s/km2 gives 25 m3/s.
  EXPECT_NEAR(w.Q[4], 1000.0 / 1000 * 25, 1e-9);

  struct Case {
    double lps;  // l/s/km2
    int index;
  };
  // The look-up gives the last point that is not above the discharge, held within 1 and 4: 99 lies
  // between 10 and 100 and gives 2, while 0 still gives 1 and 1e9 still gives 4. The cases keep
  // off the points themselves, where rounding would decide the result.
  const Case cases[] = {{0, 1}, {0.5, 1}, {5, 1}, {10.5, 2}, {99, 2}, {150, 3}, {999, 3}, {1001, 4}, {1e9, 4}};
  for (const Case& c : cases) EXPECT_EQ(r->GetTableIndex(1, c.lps * 0.0036), c.index) << c.lps;
}

TEST_F(RoutingClassTest, VelocityIterationMeetsManningStrickler) {
  double h = 0, R = 0, v = 1.0;
  // v is both the start value and the result. For 12 m3/s in a rectangular bed 4 m wide, the three
  // results must agree with each other: continuity (Q = v * h * b), the hydraulic radius (area
  // over wetted perimeter) and the Manning-Strickler velocity.
  routingclass::IterateVelocity(30, std::sqrt(0.001), 1e-9, 500, 12.0, 4.0, h, R, v);
  EXPECT_NEAR(v * h * 4.0, 12.0, 1e-6);
  EXPECT_NEAR(R, h * 4.0 / (2 * h + 4.0), 1e-12);
  EXPECT_NEAR(v, 30 * std::sqrt(0.001) * std::pow(R, 0.66667), 1e-8);
  // A start velocity of 0 stays 0, so a caller has to begin with a positive one to get a solution.
  v = 0;
  routingclass::IterateVelocity(30, std::sqrt(0.001), 0.005, 50, 12.0, 4.0, h, R, v);
  EXPECT_EQ(v, 0.0);
}

TEST_F(RoutingClassTest, OverflowSplitsTheDischarge) {
  auto r = Make({.ol = 2});
  r->SetChannelParameters(1, 10, nullptr, 4, 0, Channel(100.0), 1, 1000, 5, true);  // never overflows
  r->SetChannelParameters(2, 20, nullptr, 4, 0, Channel(0.05), 1, 1000, 5, true);   // overflows at large flows
  const WqTable& deep = r->wqtab[1];
  // Below the bank the flood plain's depth, velocity and share are exactly 0, and the mean
  // velocity is the main channel's own.
  for (int p = 1; p <= 6; ++p) {
    EXPECT_EQ(deep.df[p], 0.0);
    EXPECT_EQ(deep.vf[p], 0.0);
    EXPECT_EQ(deep.floodShare[p], 0.0);
    EXPECT_EQ(deep.v[p], deep.vm[p]);
  }
  const WqTable& flat = r->wqtab[2];
  EXPECT_GT(flat.floodShare[6], 0.0);
  EXPECT_LT(flat.floodShare[6], 1.0);
  // The water stands higher in the main channel than on the flood plain by the bank height of 0.05
  // m. The iterated depths meet this only to about a centimetre.
  EXPECT_NEAR(flat.dm[6] - flat.df[6], 0.05, 0.0101);
}

TEST_F(RoutingClassTest, SubchannelsAndStorageElements) {
  auto r = Make({.ol = 2});
  ChannelValues shortReach = Channel();
  // Entry 8 is the channel length in m, which sets the travel times.
  shortReach[8] = 100;  // travel times well inside one hour
  r->SetChannelParameters(1, 10, nullptr, 4, 0, shortReach, 1, 1000, 3, true);
  EXPECT_EQ(r->wqtab[1].subchannels, 1.0);
  ChannelValues longReach = Channel();
  longReach[8] = 200000;
  r->SetChannelParameters(2, 20, nullptr, 4, 0, longReach, 1, 1000, 3, true);
  const WqTable& w = r->wqtab[2];
  const double n = w.subchannels;
  EXPECT_GT(n, 1.0);
  // Sub-channels are added until the travel times at the smallest and the largest discharge differ
  // by at most 1 h within one of them. A difference of 3.4 h, for example, would take 4: 3.4 / 4 =
  // 0.85, whereas 3.4 / 3 = 1.13 is still too much.
  EXPECT_LE(w.t[1] / n, w.t[4] / n + 1.0);
  EXPECT_GT(w.t[1] / (n - 1), w.t[4] / (n - 1) + 1.0);  // the smallest such n
  // Sub-channels count from 1, hence one entry more than their number.
  EXPECT_EQ(w.Qaus.size(), static_cast<std::size_t>(n) + 1);
  EXPECT_EQ(r->GetMaxStorageElements(0), std::max(r->wqtab[1].storageElements, w.storageElements));
  // The recession factor of a 1 h step with the main storage constant of 2 h.
  EXPECT_EQ(r->kMain[2], std::exp(-1.0 / 2));
}

TEST_F(RoutingClassTest, HeadLineValuesWithoutUsableTableAreFatal) {
  struct Case {
    double qmin, qmax, intervals;
  };
  // A table needs a lowest discharge above 0, a highest one above the lowest, and at least one
  // whole interval; each row breaks one of these.
  const Case cases[] = {{0, 1000, 3}, {-1, 1000, 3}, {10, 10, 3}, {10, 5, 3}, {1, 1000, 0}, {1, 1000, 0.5}};
  for (const Case& c : cases) {
    auto r = Make({.ol = 1});
    EXPECT_EQ(test::ThrownCode(
                  [&] { r->SetChannelParameters(1, 10, nullptr, 4, 0, Channel(), c.qmin, c.qmax, c.intervals, true); }),
              17);
  }
  EXPECT_NE(console.str().find("routing: the water-level/discharge tables need"), std::string::npos);
  // Every channel value left to its default: the velocity falls to 0 at small discharges and
  // the travel time has no end; the channel is refused instead of sizing an endless queue.
  auto r = Make({.ol = 1});
  EXPECT_EQ(test::ThrownCode([&] { r->SetChannelParameters(1, 10, nullptr, 4, 0, ChannelValues{}, 1, 1000, 3, true); }),
            17);
  EXPECT_NE(console.str().find("routing 40: channel 1 has no usable travel times"), std::string::npos);
}

TEST_F(RoutingClassTest, ReportsShowDefaultsAndNames) {
  auto r = Make({.ol = 1, .sumtrib = 1, .ampersand = 2, .zl = 1});
  ChannelValues zeros = Channel();  // storage constants, slope and length not above 0: their defaults
  // NaN compares false with everything, so it must count as "not above 0" just like the zeros and
  // the negative length below.
  zeros[0] = std::nan("");
  zeros[1] = zeros[7] = 0;
  zeros[8] = -1800;
  r->SetChannelParameters(1, 20, nullptr, 4, 0, zeros, 1, 1000, 3, true);
  // The first entry is the number of sub-basins that follow, here 20 and 30, which join sub-basin
  // 10.
  const std::vector<int> members{2, 20, 30};
  r->SetChannelParameters(2, 10, &members, 4, 0, Channel(), 1, 1000, 3, true);
  // The last argument is false for an inflow: the 1 is then the number of an inflow, not a
  // sub-basin code.
  r->SetChannelParameters(3, 1, nullptr, 4, 0, Channel(), 1, 1000, 3, false);
  r->WriteTableReports();
  // The extension is the index of the channel's first sub-basin, 2 for code 20; the group led by
  // code 10 gets 001. Inflows have a file name of their own, so inflow 1 does not overwrite that
  // report.
  const std::string ol = test::ReadFile(dir.File("wq_table.002"));
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(ol.rfind("waterlevel-discharge-table for the channel of subbasin 20 to the outlet of subbasin 40\n", 0),
            0u);
  EXPECT_NE(ol.find("storage constant mean channel [h] :    0.01\n"), std::string::npos) << ol;
  EXPECT_NE(ol.find("slope angle            [1/1]      :  0.0010\n"), std::string::npos) << ol;
  EXPECT_NE(ol.find("channel length         [m]        :     1.0\n"), std::string::npos) << ol;
  EXPECT_NE(ol.find("intervals for w-q-table[-]        :       4\n"), std::string::npos);
  // Each replaced value is named with its default.
  for (const char* warning : {"kh = nan is not above 0; the default 0.01 is taken",
                              "kv = 0 is not above 0; the default 0.01 is taken",
                              "I = 0 is not above 0; the default 0.001 is taken",
                              "L = -1800 is not above 0; the default 1 is taken"})
    EXPECT_NE(console.str().find(std::string("routing description of TG 40, channel 1 (code 20): ") + warning),
              std::string::npos)
        << warning << "\n"
        << console.str();
  EXPECT_EQ(console.str().find("channel 2 (code 10)"), std::string::npos) << console.str();
  // The last table row: point 4, with 1000 l/s/km2 * 0.0036 = 3.6 mm.
  EXPECT_NE(ol.find("\n  4  3.600 1000.0 "), std::string::npos) << ol;
  const std::string sum = test::ReadFile(dir.File("wq_table.001"));
  EXPECT_EQ(sum.rfind("waterlevel-discharge-table for the channel of subbasins 10, 20 and 30 to the outlet of "
                      "subbasin 40\n",
                      0),
            0u);
  EXPECT_NE(sum.find("storage constant mean channel [h] :    2.00\n"), std::string::npos);
  const std::string zl = test::ReadFile(dir.File("wq_tabZL.001"));
  EXPECT_EQ(zl.rfind("waterlevel-discharge-table for the channel of inflow 1 to the outlet of subbasin 40\n", 0), 0u);
  // No temporary files left behind.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
    if (e.path().filename().string().rfind("wq_", 0) == 0) ++files;
  EXPECT_EQ(files, 3);
}

TEST_F(RoutingClassTest, AreaCheckAndRelativeAreas) {
  // Routing 40 with OL 20 and SUMTRIB 10&30: fractions 0.4 + 0.2 + (0.1 + 0.3) = 1.0 of 100 km2.
  auto r = Make({.ol = 1, .sumtrib = 1, .ampersand = 1}, 40, 100.0, 2.0);
  const std::vector<int> members{1, 30};
  ChannelValues ownArea = Channel();
  ownArea[9] = 20;  // the zone grid's area of sub-basin 20
  r->SetChannelParameters(1, 20, nullptr, 4, 0, ownArea, 1, 1000, 3, true);
  r->SetChannelParameters(2, 10, &members, 4, 0, Channel(), 1, 1000, 3, true);
  r->CheckArea();
  // Entry 0 is the routing sub-basin itself and the others are its channels. Each is its area
  // fraction times the factor 2 given to the description; the group adds up its members, (0.1 +
  // 0.3) * 2 = 0.8.
  EXPECT_NEAR(r->relativeAreas[0], 0.4 * 2, 1e-12);
  EXPECT_NEAR(r->relativeAreas[1], 0.2 * 2, 1e-12);
  EXPECT_NEAR(r->relativeAreas[2], 0.4 * 2, 1e-12);
  EXPECT_NEAR(abfrel.areaFraction[4], 1.0, 1e-12);
  EXPECT_EQ(abfrel.relativeAreaFactor[4], 2.0);
  EXPECT_EQ(r->totalArea, 100.0);
  // No message even for the group, whose channel area of 25 km2 is not the 40 km2 of its members.
  EXPECT_EQ(console.str().find("Basin"), std::string::npos);

  // A control-file area that differs by more than 0.001 km2 yields to the zone grid's, with a message.
  auto s = Make({.ol = 1}, 30, 55.0);
  s->SetChannelParameters(1, 20, nullptr, 4, 0, Channel(), 1, 1000, 3, true);
  s->CheckArea();
  // Fractions 0.3 for sub-basin 30 and 0.2 for its channel's sub-basin 20 make half of the 100
  // km2.
  EXPECT_NEAR(s->totalArea, 50.0, 1e-9);
  EXPECT_NE(console.str().find("Basin 30: area in contr.file: 55 <-> zone-grid 50 (adjusted to the latter)"),
            std::string::npos)
      << console.str();
  // So is a channel's catchment area (AE 25) that is not its sub-basin's (20 km2); the channel
  // keeps its value.
  EXPECT_NE(console.str().find("Basin 30, channel of subbasin 20: area in contr.file: 25 <-> zone-grid 20"),
            std::string::npos)
      << console.str();
  EXPECT_EQ(s->channelArea[1], 25);
  auto t = Make({.ol = 1}, 30, 50.0005);
  t->SetChannelParameters(1, 10, nullptr, 4, 0, Channel(), 1, 1000, 3, true);
  // The check just made left the whole 0.5 in the entry of sub-basin 30. Its own 0.3 is put back,
  // and sub-basin 10 gets 0.2, so that the sum is 50 km2 again.
  abfrel.areaFraction[3] = 0.3;
  abfrel.areaFraction[1] = 0.2;
  t->CheckArea();
  // Within 0.001 km2 the zone grid's area holds too (without a message), so that the
  // sub-basin's runoff keeps its volume.
  EXPECT_EQ(t->totalArea, 50.0);
  EXPECT_EQ(console.str().find("50.0005"), std::string::npos) << console.str();
}

TEST_F(RoutingClassTest, RiverRecordsOfChannelSubbasins) {
  auto r = Make({.ol = 1, .sumtrib = 1, .ampersand = 1, .zl = 1}, 40, 100.0, 1.0, 60.0, 1);
  const std::vector<int> members{1, 30};
  r->SetChannelParameters(1, 20, nullptr, 4, 0, Channel(), 1, 1000, 3, true);
  r->SetChannelParameters(2, 10, &members, 4, 0, Channel(), 1, 1000, 3, true);
  r->SetChannelParameters(3, 1, nullptr, 4, 0, Channel(), 1, 1000, 3, false);
  r->SetRiverRecords(nullptr, 3);
  EXPECT_EQ(r->riverflow_table, nullptr);
  r->UpdateRiverRecords();  // nothing to do

  FlowArray outlet(2, std::vector<double>(7, 0.0));
  outlet[0] = {0, 0.1, 0.2, 0.3, 0.4, 9, 9};
  outlet[1] = {0, 5, 6, 7, 8, 9, 9};
  // The flow arrays have to be set before the records, whose first values are read from them.
  r->SetFlowArrays(&outlet, nullptr, nullptr, nullptr, nullptr);
  std::vector<SubbasinRiverRecord> records(5);
  records[3].reinfiltrationSubstep = 4;
  r->SetRiverRecords(records.data(), 3);
  for (int i : {1, 2, 3}) {
    // Sub-basin 20 has the single channel 1; 10 and 30 share the group's channel 2, so both take
    // its table and its 25 km2.
    const int j = i == 2 ? 1 : 2;
    EXPECT_EQ(records[i].routingIndex, 3) << i;
    EXPECT_EQ(records[i].elementIndex, j) << i;
    EXPECT_EQ(records[i].area, 25.0);
    EXPECT_EQ(records[i].flow[1], outlet[1][i]);
    EXPECT_NEAR(records[i].discharge, outlet[0][i] * 25 * (1000.0 / 60.0) / 60, 1e-12);
    EXPECT_EQ(records[i].wqValue, r->wqtab[j].v[r->GetTableIndex(j, outlet[0][i])]);
  }
  // Attaching the records clears the 4 left in this one, so no earlier reinfiltration enters the
  // first step.
  EXPECT_EQ(records[3].reinfiltrationSubstep, 0.0);
  EXPECT_EQ(records[4].routingIndex, 0);  // the routing sub-basin has no channel record
  // The description keeps a pointer to the test's array, so the update sees this change: 2 mm over
  // 25 km2 in an hour is 13.9 m3/s.
  outlet[0][3] = 2.0;
  r->UpdateRiverRecords();
  EXPECT_NEAR(records[3].discharge, 2.0 * 25 * (1000.0 / 60.0) / 60, 1e-12);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo
