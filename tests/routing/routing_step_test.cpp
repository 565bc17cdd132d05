// The routing step of one description: linear storage against its analytical solution,
// translation, the channels' water when the delay or the flood share changes, a flood wave
// across the table's points, withdrawals beyond the runoff and their bookings, tracers in the
// queues, and the inflow series.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "framework/zone_record.h"
#include "routing/routingclass.h"
#include "routingclass_fixture.h"
#include "support/test_files.h"
#include "support/thrown_code.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

using test::RoutingClassTest;
using test::ThrownCode;

constexpr int kSub = 4;            // sub-intervals
constexpr std::size_t kFlows = 7;  // 4 sub-basins, 2 inflows, entry 0

// The shared arrays of a routing model around one description, stepped as the model steps it.
struct Arrays {
  explicit Arrays(int tracers) : components(static_cast<std::size_t>(tracers) + 1) {
    outlet.assign(components, std::vector<double>(kFlows, 0.0));
    sub.assign(components, std::vector<std::vector<double>>(kSub + 1, std::vector<double>(kFlows, 0.0)));
    queue.assign(components, std::vector<std::vector<double>>(kFlows));
  }
  void Attach(routingclass& r) {
    r.SetFlowArrays(&outlet, &sub, &queue, nullptr, nullptr);
    r.InitStorageCascade();
  }
  // The routing sub-basin 40 gives no runoff of its own; every sub-interval takes the step
  // value, then the description routes.
  void Step(routingclass& r, RoutingDate date = {2000, 1, 1, 1}) {
    for (std::size_t c = 0; c < components; ++c) outlet[c][4] = 0;
    for (std::size_t c = 0; c < components; ++c)
      for (int s = 1; s <= kSub; ++s) sub[c][static_cast<std::size_t>(s)] = outlet[c];
    r.RouteTimeStep(date);
  }
  std::size_t components;
  FlowArray outlet;
  SubIntervalFlowArray sub;
  QueueArray queue;
};

// Storage constants of both parts (h), a reach length that makes the translation vanish.
ChannelValues Reach(double kMain, double kFlood, double length = 1.0) {
  return {kMain, kFlood, 4, 20, 0.5, 30, 15, 0.001, length, 25};
}

// A routing element over sub-basin 20 whose storage constants are so small that it passes the
// step's inflow on at once.
class TinyReachTest : public RoutingClassTest {
 protected:
  std::unique_ptr<routingclass> MakeTinyReach() {
    auto r = Make({.ol = 1});
    r->SetChannelParameters(1, 20, nullptr, kSub, 0, Reach(0.01, 0.01), 1, 1000, 3, true);
    r->CheckArea();
    return r;
  }
};

TEST_F(RoutingClassTest, SingleReachIsALinearReservoir) {
  // Sub-basin 20 drains through one reach into 40; 40 itself gives no runoff. With both
  // storage constants k the outflow of a step input I is I (1 - exp(-t / k)).
  for (double k : {1.0, 10.0, 37.5}) {
    auto r = Make({.ol = 1});
    r->SetChannelParameters(1, 20, nullptr, kSub, 0, Reach(k, k), 1, 1000, 3, true);
    r->CheckArea();
    ASSERT_EQ(r->wqtab[1].subchannels, 1.0);
    ASSERT_EQ(r->wqtab[1].delta[1], 0);
    Arrays a(0);
    a.Attach(*r);
    const double share = r->relativeAreas[1];  // the reach's part of the outlet's area
    for (int n = 1; n <= 48; ++n) {
      a.outlet[0][2] = 1.5;
      a.Step(*r);
      const double expected = 1.5 * share * (1 - std::exp(-n / k));
      ASSERT_NEAR(a.outlet[0][4], expected, 1e-9) << "k " << k << " step " << n;
    }
  }
  // The published case: k = 10 h, Q(k) = 0.6321206 of the inflow.
  EXPECT_NEAR(1 - std::exp(-1.0), 0.6321206, 1e-7);
}

TEST_F(TinyReachTest, TinyStorageConstantPassesTheTranslatedInflow) {
  // exp(-1/0.01) is 0 in all but name: the outflow is the inflow of the same step.
  auto r = MakeTinyReach();
  Arrays a(0);
  a.Attach(*r);
  const double inflow[] = {0.0, 3.0, 0.5, 7.25, 7.25, 0.0, 1.0};
  for (double q : inflow) {
    a.outlet[0][2] = q;
    a.Step(*r);
    EXPECT_NEAR(a.outlet[0][4], q * r->relativeAreas[1], 1e-12) << q;
  }
}

TEST_F(RoutingClassTest, TranslationDelaysAPulse) {
  // A long reach with no storage: a one-step pulse leaves the reach whole, later, and no
  // water is lost or made on the way.
  auto r = Make({.ol = 1});
  r->SetChannelParameters(1, 20, nullptr, kSub, 0, Reach(0.01, 0.01, 40000), 1, 1000, 3, true);
  r->CheckArea();
  Arrays a(0);
  a.Attach(*r);
  const double share = r->relativeAreas[1];
  double total = 0;
  int first = -1;
  for (int n = 0; n < 200; ++n) {
    a.outlet[0][2] = n == 0 ? 2.0 : 0.0;
    a.Step(*r);
    total += a.outlet[0][4] / share;
    if (first < 0 && a.outlet[0][4] > 0) first = n;
  }
  EXPECT_GT(first, 0);
  EXPECT_NEAR(total, 2.0, 1e-12);
}

TEST_F(TinyReachTest, ChangingDelayKeepsTheQueuedWater) {
  // One reach without storage (k = 0.01 h) whose delay is 6 sub-intervals up to the table's third
  // point and 1 from its last on. Steps of 0.2, 0.2, 8 and 0.2 mm: the delay shrinks by 5 in the
  // third step, where the inflow catches up with the queued water (it arrives 1 sub-interval
  // late, beside the queued 0.2s), and grows by 5 in the fourth, where the inflow's first
  // sub-interval is stretched over the gap (0.2 over 5 places: 0.04 each).
  auto r = MakeTinyReach();
  WqTable& w = r->wqtab[1];
  ASSERT_EQ(w.subchannels, 1.0);
  w.delta = {0, 6, 6, 6, 1};
  w.storageElements = kSub + 6;
  ASSERT_EQ(r->ChannelDelay(1, 0.2), 6.0);
  ASSERT_EQ(r->ChannelDelay(1, 8.0), 1.0);
  Arrays a(0);
  a.Attach(*r);
  const double share = r->relativeAreas[1];
  struct Case {
    double inflow, outflow, queued;  // step means; queued: sub-interval values in transit
  };
  const Case cases[] = {{0.2, 0, 0.8}, {0.2, 0.1, 1.2}, {8, 6.2, 8.4}, {0.2, 2.12, 0.72}};
  const double unit = r->OutletVolumeM3(share) / kSub;  // m3 of one queued sub-interval value
  const double before = r->ChannelWaterM3();
  double in = 0, out = 0;
  for (const Case& c : cases) {
    a.outlet[0][2] = c.inflow;
    a.Step(*r);
    in += r->OutletVolumeM3(c.inflow * share);
    out += r->OutletVolumeM3(a.outlet[0][4]);
    EXPECT_NEAR(a.outlet[0][4] / share, c.outflow, 1e-12) << c.inflow;
    EXPECT_NEAR(r->ChannelWaterM3(), c.queued * unit, 1e-9 * unit) << c.inflow;
  }
  EXPECT_NEAR(in - out, r->ChannelWaterM3() - before, 1e-12 * in);
}

TEST_F(RoutingClassTest, AFloodWaveLeavesTheChannelAsOneWave) {
  // A river's channel with flood plains, six sub-channels and a coarse table (1 .. 2000 l/s/km2
  // in 10 intervals): its delay and flood-plain share change at every table point a flood
  // crosses. A smooth wave in, rising for a day and falling for two, leaves as one wave: it rises
  // to one peak and falls after it, no step steeper than the inflow's steepest, and the water that
  // entered has left or is held.
  const ChannelValues river{1.5, 4, 12, 60, 1.5, 30, 15, 0.0063, 12657, 604};
  for (const double peak : {0.05, 0.5, 2.0, 6.0}) {  // mm per step: 14 .. 1,700 l/s/km2
    SCOPED_TRACE(peak);
    auto r = Make({.ol = 1});
    r->SetChannelParameters(1, 20, nullptr, kSub, 0, river, 1, 2000, 10, true);
    r->CheckArea();
    ASSERT_EQ(r->wqtab[1].subchannels, 6.0);
    Arrays a(0);
    a.outlet[0][2] = 0.005;
    a.Attach(*r);
    const double start = r->ChannelWaterM3();
    std::vector<double> out;
    double in = 0, left = 0, steepest = 0, previous = 0.005;
    for (int n = 0; n < 240; ++n) {
      const double t = n - 24;
      const double q = 0.005 + peak * std::exp(-t * t / (t < 0 ? 100.0 : 400.0));
      steepest = std::max(steepest, std::fabs(q - previous));
      previous = q;
      a.outlet[0][2] = q;
      a.Step(*r);
      in += r->FlowVolumeM3(2, q);
      left += r->OutletVolumeM3(a.outlet[0][4]);
      out.push_back(a.outlet[0][4] / r->relativeAreas[1]);
    }
    const auto top = std::max_element(out.begin(), out.end()) - out.begin();
    for (std::ptrdiff_t n = 1; n < static_cast<std::ptrdiff_t>(out.size()); ++n) {
      const double change = out[static_cast<std::size_t>(n)] - out[static_cast<std::size_t>(n - 1)];
      if (n <= top)
        EXPECT_GE(change, -1e-12 * peak) << "falls in step " << n << " before the peak in step " << top;
      else
        EXPECT_LE(change, 1e-12 * peak) << "rises in step " << n << " after the peak in step " << top;
      EXPECT_LE(std::fabs(change), steepest) << "step " << n;
    }
    EXPECT_NEAR(in - left, r->ChannelWaterM3() - start, 1e-11 * in);
  }
}

TEST_F(RoutingClassTest, ChannelsHoldWhatTheyDoNotPassOn) {
  // Two reaches, one long with sub-channels and flood plains (their storage constant differs
  // from the main channel's), under a hydrograph that floods and falls dry again: the water
  // that entered less the water that left is the change of what the channels hold.
  auto r = Make({.ol = 2});
  r->SetChannelParameters(1, 20, nullptr, kSub, 0, {3, 12, 4, 20, 0.3, 30, 15, 0.002, 30000, 20}, 1, 2000, 10, true);
  r->SetChannelParameters(2, 30, nullptr, kSub, 0, Reach(0.5, 2, 3000), 1, 2000, 10, true);
  r->CheckArea();
  ASSERT_GT(r->wqtab[1].subchannels, 1.0);
  Arrays a(0);
  a.outlet[0][2] = a.outlet[0][3] = 0.05;
  a.Attach(*r);
  const double start = r->ChannelWaterM3();
  double in = 0, out = 0, flooded = 0;
  for (int n = 0; n < 240; ++n) {
    const double q = n < 100 ? 0.05 + 6.0 * std::exp(-std::pow((n - 30) / 8.0, 2)) : (n % 17 == 0 ? 3.0 : 0.0);
    a.outlet[0][2] = q;
    a.outlet[0][3] = 0.5 * q;
    a.Step(*r);
    in += r->FlowVolumeM3(2, q) + r->FlowVolumeM3(3, 0.5 * q);
    out += r->OutletVolumeM3(a.outlet[0][4]);
    flooded = std::max(flooded, r->wqtab[1].qvzuq[1]);
  }
  EXPECT_GT(flooded, 0.0);  // the flood plains took part
  EXPECT_GT(out, 0.5 * in);
  EXPECT_NEAR(in - out, r->ChannelWaterM3() - start, 1e-11 * in);
}

TEST_F(RoutingClassTest, ShortStorageConstantNeverGivesNegativeDischarge) {
  // A narrow main channel over wide, rough flood plains: the levelling of the water-level table
  // leaves the flood plains a negative share of the discharge at some points. With a main
  // storage constant below 1 h (recession factor 0.036 at 0.3 h) and 5 h on the flood plains,
  // the mixed recession factor of such a point, 0.036 - f (0.82 - 0.036), is below 0 for f <
  // -0.05, and the storage gave more than it held: the outlet went negative after the pulse.
  // A pulse of 72 000 m3 (3.6 mm over sub-basin 20's 20 km2) through a group of 20 and 30 with
  // 8 sub-channels: the outlet never runs negative and passes the whole pulse on.
  abfrel.areaFraction[4] = 0.4;  // the area check makes it the whole routing's
  for (const double kh : {0.3, 0.6, 2.0}) {
    SCOPED_TRACE(kh);
    auto r = Make({.sumtrib = 1, .ampersand = 1});
    const std::vector<int> members{1, 30};
    r->SetChannelParameters(1, 20, &members, kSub, 0, {kh, 5, 10, 100, 0.1, 10, 5, 0.0001, 650, 10}, 1, 1000, 10, true);
    r->CheckArea();
    const WqTable& w = r->wqtab[1];
    ASSERT_EQ(w.subchannels, 8.0);
    ASSERT_LT(*std::min_element(w.floodShare.begin() + 1, w.floodShare.end()), -0.05);
    Arrays a(0);
    a.Attach(*r);
    const double start = r->ChannelWaterM3();
    double out = 0, lowest = 0;
    for (int n = 0; n < 200; ++n) {
      a.outlet[0][2] = n == 0 ? 3.6 : 0.0;
      a.outlet[0][3] = 0.0;
      a.Step(*r);
      const double m3 = r->OutletVolumeM3(a.outlet[0][4]);
      out += m3;
      lowest = std::min(lowest, a.outlet[0][4]);
      for (int s = 1; s <= kSub; ++s) lowest = std::min(lowest, a.sub[0][static_cast<std::size_t>(s)][4]);
    }
    EXPECT_GE(lowest, 0.0);
    EXPECT_NEAR(out + r->ChannelWaterM3() - start, 72000, 1e-9 * 72000);
    EXPECT_NEAR(out, 72000, 1);  // the channels are empty again
  }
}

TEST_F(TinyReachTest, IrrigationFromTheRiversIsBookedAsAbstraction) {
  // Sub-basin 20 (20 km2) asks 0.5 mm of its river, the routing sub-basin 40 (40 km2) 0.3 mm at
  // the outlet of the routing (60 km2). What a river does not hold is booked as water that came
  // from nowhere; what it holds leaves it as abstraction, and the rest flows on.
  auto r = MakeTinyReach();
  Arrays a(0);
  a.Attach(*r);
  FlowArray available(1, std::vector<double>(kFlows, 0.0)), fromReservoirs = available;
  std::vector<ZoneRecord> records(5);
  records[2].sx = 0.5;
  records[2].rel = 0.2;
  records[4].sx = 0.3;
  records[4].rel = 0.4;
  r->SetIrrigationArrays(&available, &fromReservoirs);
  r->SetSurfaceWaterIrrigation(records.data());
  RoutedWater booked;
  for (auto* v : {&booked.outlet, &booked.inflow, &booked.abstraction}) v->assign(5, 0.0);
  r->SetWaterBooking(&booked);
  struct Case {
    double runoff;                                   // mm on sub-basin 20
    double outlet20, inflow20, inflow40, outflow40;  // m3; the outflow of 40 unbooked here
  };
  const Case cases[] = {{0.2, 0, 6000, 12000, 0}, {2.0, 30000, 0, 30000, 18000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runoff);
    booked.Clear();
    std::fill(available[0].begin(), available[0].end(), 0.0);
    a.outlet[0][2] = c.runoff;
    a.Step(*r);
    EXPECT_NEAR(booked.abstraction[2], 10000, 1e-8);
    EXPECT_NEAR(booked.abstraction[4], 12000, 1e-8);
    EXPECT_NEAR(booked.outlet[2], c.outlet20, 1e-8);
    EXPECT_NEAR(booked.inflow[2], c.inflow20, 1e-8);
    EXPECT_NEAR(booked.inflow[4], c.inflow40, 1e-8);
    EXPECT_NEAR(booked.passedOn, c.outlet20, 1e-8);
    EXPECT_NEAR(r->OutletVolumeM3(a.outlet[0][4]), c.outflow40, 1e-8);
  }
}

TEST_F(RoutingClassTest, EachMemberOfAGroupLeavesWithItsOwnRunoff) {
  // Sub-basins 20 (20 km2, 2 mm) and 30 (30 km2, 0.5 mm) routed together into 40, named in
  // either order: each leaves its sub-basin with its own runoff, 40 000 and 15 000 m3, not with
  // the group's mean of 1.1 mm, and 40 receives both.
  const struct { int first, joined; } orders[] = {{20, 30}, {30, 20}};
  for (const auto& order : orders) {
    SCOPED_TRACE(order.first);
    abfrel.areaFraction[4] = 0.4;  // the area check makes it the whole routing's
    auto r = Make({.sumtrib = 1, .ampersand = 1});
    const std::vector<int> members{1, order.joined};
    r->SetChannelParameters(1, order.first, &members, kSub, 0, Reach(0.01, 0.01), 1, 1000, 3, true);
    r->CheckArea();
    Arrays a(0);
    a.Attach(*r);
    RoutedWater booked;
    for (auto* v : {&booked.outlet, &booked.inflow, &booked.abstraction}) v->assign(5, 0.0);
    r->SetWaterBooking(&booked);
    a.outlet[0][2] = 2.0;
    a.outlet[0][3] = 0.5;
    a.Step(*r);
    EXPECT_NEAR(booked.outlet[2], 40000, 1e-8);
    EXPECT_NEAR(booked.outlet[3], 15000, 1e-8);
    EXPECT_NEAR(booked.inflow[4], 55000, 1e-8);
    EXPECT_NEAR(booked.passedOn, 55000, 1e-8);
  }
}

TEST_F(TinyReachTest, ReinfiltrationBeyondTheRunoffIsBookedNotRouted) {
  // Sub-basin 20 gives 0.2 mm per step; its river loses 0.5 mm worth: 0.3 mm cannot be taken.
  auto r = MakeTinyReach();
  Arrays a(0);
  a.Attach(*r);
  std::vector<SubbasinRiverRecord> records(5);
  r->SetRiverRecords(records.data(), 1);
  struct Case {
    double runoff, loss, routed, deficit;
  };
  const Case cases[] = {{0.2, 0.5, 0.0, 0.3}, {0.6, 0.5, 0.1, 0.0}, {0.0, 0.25, 0.0, 0.25}};
  double booked = 0;
  for (const Case& c : cases) {
    a.outlet[0][2] = c.runoff;
    records[2].reinfiltrationSubstep = c.loss * records[2].area / (0.06 * 60.0);  // m3/s
    a.Step(*r);
    booked += c.deficit;
    EXPECT_NEAR(a.outlet[0][4], c.routed * r->relativeAreas[1], 1e-12) << c.runoff;
    EXPECT_NEAR(r->withdrawalDeficit[2], booked, 1e-12) << c.runoff;
    // Sub-basin 20's outlet discharge is what its river kept; its river record keeps what the
    // river carried before the soil's intake, which bounds the next intake.
    EXPECT_NEAR(a.outlet[0][2], c.routed, 1e-12) << c.runoff;
    r->UpdateRiverRecords();
    EXPECT_EQ(records[2].flow[0], c.runoff);
  }
  // A spin-up step takes no river water.
  records[2].reinfiltrationSubstep = 100;
  a.outlet[0][2] = 0.4;
  a.Step(*r, RoutingDate{});
  EXPECT_NEAR(a.outlet[0][4], 0.4 * r->relativeAreas[1], 1e-12);
}

TEST_F(RoutingClassTest, OnlyRadioactiveTracersDecayInTheChannel) {
  // Tracer 1 is conservative, 2 radioactive (half-life 1 day), 3 radioactive without half-life.
  tracerTable.assign(4, TracerRecord{});
  tracerTable[1].half_time = -9999;
  tracerTable[2].radioactive = 1;
  tracerTable[2].half_time = 1;
  tracerTable[3].radioactive = 1;
  tracerTable[3].half_time = 0;
  auto r = Make({.ol = 1}, 40, 100.0, 1.0, 60.0, 3);
  r->SetChannelParameters(1, 20, nullptr, kSub, 0, Reach(2, 2, 40000), 1, 1000, 3, true);
  r->CheckArea();
  Arrays a(3);
  a.outlet[0][2] = 1.0;
  for (std::size_t c = 1; c <= 3; ++c) a.outlet[c][2] = 5.0;
  a.Attach(*r);
  a.Step(*r);
  const std::vector<double>& water = a.queue[0][2];
  const double d = r->ChannelDelay(1, 1.0);
  ASSERT_GT(d, 0);
  // Each shift multiplies by the decay over the current delay.
  const double decay = std::exp(-(d * 60.0 / kSub / 60 / 24) / 1.442695041111);
  EXPECT_NEAR(water[1], 1.0, 1e-15);
  EXPECT_EQ(a.queue[1][2][1], 5.0);
  EXPECT_NEAR(a.queue[2][2][1], 5.0 * decay, 1e-12);  // one shift since the set-up
  EXPECT_EQ(a.queue[3][2][1], 5.0);
  // The outflow carries the concentration of its inflow.
  EXPECT_NEAR(a.outlet[1][4], 5.0, 1e-12);
}

TEST_F(RoutingClassTest, ExternInflowSeries) {
  const std::string file = dir.File("inflow.txt");
  test::WriteFile(file,
                  "year month day hour Q\n"
                  "99 12 31 24 1.0\n"
                  "0 1 1 1 -9999\n"
                  "0 1 1 2 -9998\n"
                  "0 1 1 3 -9997.9\n"
                  "0 1 1 4 3.6\n");
  auto r = Make({.zl = 1});
  r->SetInflow(1, 1, 4, file, 1, 5, 0, RoutingDate{1900, 1, 1, 1});
  r->SetChannelParameters(1, 1, nullptr, kSub, 0, Reach(1, 1), 1, 1000, 3, false);
  EXPECT_EQ(r->inflowValues[0][1], -9999.0);  // the first row as it stands
  FlowArray outlet(1, std::vector<double>(kFlows, 0.0));
  struct Row {
    int hour;
    double Q;
  };
  for (const Row& row : {Row{1, 0.0}, Row{2, 0.0}, Row{3, -9997.9}, Row{4, 3.6}}) {
    r->ReadInflows(outlet, RoutingDate{1900, 1, 1, row.hour});
    EXPECT_NEAR(outlet[0][5], routingclass::ToSpecificDischarge(row.Q, 25, 60), 1e-12) << row.hour;
  }
  // One row too few for the run.
  EXPECT_EQ(ThrownCode([&] { r->ReadInflows(outlet, RoutingDate{1900, 1, 1, 5}); }), 39);
}

// The series is read ahead at set-up up to the run's end: a series that ends early or has a row
// missing stops the set-up naming the file, the line and the dates, not the run days later.
TEST_F(RoutingClassTest, ExternInflowPeriodIsCheckedAtSetUp) {
  const std::string file = dir.File("inflow.txt");
  test::WriteFile(file,
                  "inflow [m3/s]\n"
                  "2020 6 30 22 1.0\n"
                  "2020 6 30 23 1.0\n"
                  "2020 6 30 24 1.0\n"  // hour 24 is hour 0 of the next day
                  "2020 7 1 1 1.0\n"
                  "2020 7 1 3 1.0\n");
  struct Case {
    const char* what;
    RoutingDate end;
    int code;
    const char* says;
  };
  const Case cases[] = {
      {"the run ends with the series' last whole hour", {2020, 7, 1, 1}, 0, ""},
      {"no end date known", {0, 0, 0, 0}, 0, ""},
      {"the run ends within the series", {2020, 6, 30, 24}, 0, ""},
      {"a row missing before the run's end", {2020, 7, 1, 3}, 36,
       "the row at line 6 is dated 1.7.2020, 3. h, but the row before (line 5) is dated 1.7.2020, 1. h and a "
       "step is 1 h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    settings.endYear = c.end.year;
    settings.endMonth = c.end.month;
    settings.endDay = c.end.day;
    settings.endHour = c.end.hour;
    console.str("");
    auto r = Make({.zl = 1});
    EXPECT_EQ(ThrownCode([&] { r->SetInflow(1, 7, 4, file, 1, 5, 0, RoutingDate{2020, 6, 30, 22}); }), c.code)
        << console.str();
    if (c.code != 0) {
      EXPECT_NE(console.str().find(c.says), std::string::npos) << console.str();
    }
  }
  // A series two hours short of the run's end.
  test::WriteFile(file, "inflow [m3/s]\n2020 6 30 21 1.0\n2020 6 30 22 1.0\n");
  settings.endYear = 2020;
  settings.endMonth = 6;
  settings.endDay = 30;
  settings.endHour = 24;
  console.str("");
  auto r = Make({.zl = 1});
  EXPECT_EQ(ThrownCode([&] { r->SetInflow(1, 7, 4, file, 1, 5, 0, RoutingDate{2020, 6, 30, 21}); }), 39);
  EXPECT_NE(console.str().find("error reading from " + file + " for inflow 7: its last row (line 3) is dated "
                               "30.6.2020, 22. h, before the end of the run (30.6.2020, 24. h)"),
            std::string::npos)
      << console.str();
}

TEST_F(RoutingClassTest, ExternInflowFailures) {
  const std::string file = dir.File("inflow.txt");
  test::WriteFile(file,
                  "95 6 1 1 1.0 0.5\n"
                  "95 6 1 2 1.0 0.5\n"
                  "95 6 1 4 1.0 0.5\n"
                  "5 6 1 5 1.0 0.5\n");
  struct Case {
    const char* what;
    std::string file;
    std::int64_t row;
    int column;
    RoutingDate start;
    int code;
  };
  const Case cases[] = {
      {"two-digit year", file, 1, 5, {1995, 6, 1, 1}, 0},
      {"search from row 2", file, 2, 5, {1995, 6, 1, 2}, 0},
      {"year 5 is 1905", file, 1, 6, {1905, 6, 1, 5}, 0},
      {"year 5 is not 2005", file, 1, 5, {2005, 6, 1, 5}, 38},
      {"start before the search row", file, 3, 5, {1995, 6, 1, 1}, 38},
      {"search row past the end", file, 9, 5, {1995, 6, 1, 1}, 38},
      {"column past the values", file, 1, 7, {1995, 6, 1, 1}, 38},
      {"column inside the date", file, 1, 4, {1995, 6, 1, 1}, 38},
      {"missing file", dir.File("none.txt"), 1, 5, {1995, 6, 1, 1}, 37},
  };
  for (const Case& c : cases) {
    auto r = Make({.zl = 1});
    EXPECT_EQ(ThrownCode([&] { r->SetInflow(1, 1, 4, c.file, c.row, c.column, 0, c.start); }), c.code) << c.what;
  }
  // The gap between 2 and 4 o'clock stops the run with both dates.
  auto r = Make({.zl = 1});
  r->SetInflow(1, 1, 4, file, 1, 5, 0, RoutingDate{1995, 6, 1, 1});
  r->SetChannelParameters(1, 1, nullptr, kSub, 0, Reach(1, 1), 1, 1000, 3, false);
  FlowArray outlet(1, std::vector<double>(kFlows, 0.0));
  r->ReadInflows(outlet, RoutingDate{1995, 6, 1, 1});
  r->ReadInflows(outlet, RoutingDate{1995, 6, 1, 2});
  EXPECT_EQ(ThrownCode([&] { r->ReadInflows(outlet, RoutingDate{1995, 6, 1, 3}); }), 36);
  EXPECT_NE(console.str().find("read: 1995.6.1, 4. h,\nshould be: 1995.6.1, 3. h."), std::string::npos);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo
