// Reservoirs in the routing network: read from the description, balanced in every step after
// the outlet, their release routed on and their rows written at the flush.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <list>
#include <string>
#include <vector>

#include "abfluss_fixture.h"
#include "routing/abflussmodellklasse.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

using test::AbflussTest;

std::vector<std::string> Lines(const std::string& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

const std::string kNine = " C0 = 0 0 0 0 0 0 0 0 0";

TEST_F(AbflussTest, ReservoirsHoldAndReleaseTheOutletDischarge) {
  // Sub-basin 3 (300 km2) routes only its own runoff into two reservoirs in a row; without lake
  // grids they are plain reservoirs.
  const std::string text = Head("1 1000 3 4", "0\n") + "TG 3 (AE=300, AErel=1.0)\nSP 4 file = first.txt V0 = 1000" +
                           kNine + " dTmin = 30\nSP 5 file = second.txt V0 = 0" + kNine + "\n" + Tail(0) +
                           // Without lake grids a volume above the one-row table passes the inflow on.
                           "\n[abstraction_rule_reservoir_4]\n1\n0 0\n\n[abstraction_rule_reservoir_5]\n1\n0 0\n";
  ASSERT_EQ(Build(text), 0) << console.str();
  routingclass& routing = *model->routings[1];
  ASSERT_EQ(routing.reservoirCount, 2);
  EXPECT_EQ(routing.reservoirCodes, (std::vector<int>{0, 4, 5}));
  SP_class& first = routing.reservoirs[1];
  SP_class& second = routing.reservoirs[2];
  EXPECT_EQ(first.dTmin, 30);
  EXPECT_EQ(second.dTmin, 60);
  EXPECT_EQ(first.balanceFileName, outputDirectory + "first.txt");
  EXPECT_EQ(model->reservoirMap.size(), 2u);
  ASSERT_EQ(model->bypassMap.size(), 1u);  // the last reservoir only
  EXPECT_EQ(model->bypassMap.count(3), 1u);
  std::vector<SP_class*> list;
  model->CollectReservoirs(list);
  EXPECT_EQ(list, (std::vector<SP_class*>{&first, &second}));

  // The first holds back everything, the second passes its (empty) inflow on.
  first.operatingRule = [](SP_class&, const ReleaseRequest&) { return ReleaseResult{0, {}}; };
  const FlowArray runoff{{0, 0, 0, 0.36, 0, 0}};
  model->SetDischargeSource(&runoff);
  model->InitializeRouting();
  EXPECT_EQ(first.content[0], 1000);  // spin-up calls book no inflow
  for (int h = 1; h <= 5; ++h) model->RunTimeStep(h, 1, 1, 2000);
  const double area = routing.totalArea / routing.relativeAreaFactor;
  const double q = first.qin.m3s;
  EXPECT_GT(q, 0);
  EXPECT_NEAR(q, routingclass::ToDischarge(0.36, area, 60), 1e-9);
  EXPECT_NEAR(first.content[0], 1000 + 5 * q * 3600, 1e-6);
  EXPECT_EQ(model->outletDischarge[0][3], 0);
  // Now it releases 50 m3/s, more than it has in the last step: the release empties it.
  first.operatingRule = [](SP_class&, const ReleaseRequest&) { return ReleaseResult{50, {}}; };
  for (int h = 6; h <= 40 && first.content[0] > 0; ++h) model->RunTimeStep(h % 24, 1 + h / 24, 1, 2000);
  EXPECT_EQ(first.content[0], 0);
  EXPECT_NEAR(second.qin.m3s, first.outflow, 1e-13 * first.outflow);
  EXPECT_LT(first.outflow, 50);
  EXPECT_NEAR(model->outletDischarge[0][3], routingclass::ToSpecificDischarge(second.outflow, area, 60), 1e-12);

  EXPECT_EQ(Lines("first.txt").size(), 3u);  // rows stay in the buffer
  model->FlushBuffers();
  const auto rows = Lines("first.txt");
  EXPECT_GT(rows.size(), 3u + 5);
  EXPECT_EQ(rows[1], "reservoir_4");
  EXPECT_EQ(Lines("second.txt").size(), rows.size());
  model->DeleteModule();
}

// A sub-basin whose description ends in a reservoir with a hydraulic connection hands its water
// on unrouted: the downstream channel of that sub-basin passes each step's inflow on in the same
// step, so the downstream outlet follows it without the channel's delay.
TEST_F(AbflussTest, ChannelBelowAConnectedReservoirIsBypassed) {
  const std::string text =
      Head("1 1000 3 4", "0\n") + "TG 1 (AE=100, AErel=1.0)\nSP 6 file = target.txt V0 = 0" + kNine +
      "\nTG 3 (AE=100, AErel=1.0)\nSP 4 file = connected.txt V0 = 0" + kNine + "\nTG 5 (AE=200, AErel=1.0)\nOL 3 " +
      test::kChannel + "\n" + Tail(0) + "\n[abstraction_rule_reservoir_6]\n1\n0 0\n" +
      "\n[abstraction_rule_reservoir_4]\n0\nHydraulicConnection { TargetReservoir = 6; ChannelWidth = 50; "
      "ChannelBottom = -1; ChannelLength = 100; RoughnessCoeff = 30 }\n";
  ASSERT_EQ(Build(text), 0) << console.str();
  EXPECT_EQ(model->bypassed[3], 1);
  EXPECT_EQ(model->bypassed[5], 0);
  ASSERT_EQ(model->routings[3]->olCount, 1);
  // Without lake grids the connection has no levels to work with: the reservoir passes its
  // inflow on.
  model->routings[2]->reservoirs[1].operatingRule = [](SP_class&, const ReleaseRequest& r) {
    return ReleaseResult{r.inflow, {}};
  };
  FlowArray runoff{{0, 0, 0, 0.1, 0, 0}};
  model->SetDischargeSource(&runoff);
  model->InitializeRouting();
  std::vector<double> ratio;
  double lowest = 1e300, highest = 0;
  for (int h = 1; h <= 12; ++h) {
    runoff[0][3] = 0.1 + 0.3 * (h % 3);
    model->RunTimeStep(h, 1, 1, 2000);
    const double q3 = model->outletDischarge[0][3];
    ASSERT_GT(q3, 0) << h;
    lowest = std::min(lowest, q3);
    highest = std::max(highest, q3);
    ratio.push_back(model->outletDischarge[0][5] / q3);
  }
  EXPECT_GT(highest, 2 * lowest);  // the inflow changes from step to step
  for (std::size_t k = 1; k < ratio.size(); ++k) EXPECT_NEAR(ratio[k], ratio[0], 1e-12) << k;
  model->DeleteModule();
}

TEST_F(AbflussTest, ReservoirElementsThatCannotBeRead) {
  const std::string tg = "TG 3 (AE=300, AErel=1.0)\n";
  struct Case {
    std::string description;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {tg + "SP 4 V0 = 1" + kNine + "\n", 35, "for reservoir 4: no \"file =\" found!"},
      {tg + "SP 4 file = x V0 = 1\n", 35, "for reservoir 4: no \"C0 =\" found!"},
      // A word holding "SP" counts as an element the description does not have.
      {tg + "SP 4 file = SPILL V0 = 1" + kNine + "\n", 35, "reservoir element 2"},
  };
  for (const Case& c : cases) {
    console.str("");
    EXPECT_EQ(Build(Head() + c.description + Tail()), c.code) << c.description;
    EXPECT_NE(console.str().find(c.message), std::string::npos) << c.message << "\n" << console.str();
    model.reset();
  }
}

// A reservoir's content, running-average switch and volume history read back exactly from the
// storage file (the stored history replaces the spin-up's); a file from before the running
// average was kept leaves the set-up's values.
TEST_F(AbflussTest, ReservoirStateReadsBackExactly) {
  const std::string text = Head("1 1000 3 4", "0\n") + "TG 3 (AE=300, AErel=1.0)\nSP 4 file = first.txt V0 = 1000" +
                           kNine + "\n" + Tail(0) + "\n[abstraction_rule_reservoir_4]\n1\n0 0\n";
  const FlowArray runoff{{0, 0, 0, 0.36, 0, 0}};
  auto start = [&] {
    ASSERT_EQ(Build(text), 0) << console.str();
    model->SetDischargeSource(&runoff);
    model->InitializeRouting();
  };
  start();
  SP_class& sp = model->routings[1]->reservoirs[1];
  sp.content[0] = 1234.5678901234567;
  sp.UseRunningAvg = 2;
  sp.volumeHistory = {1.0 / 3, 2.0 / 7};
  const std::string written = model->StorageSectionText();
  const std::size_t flag = written.find("2 (useRunningAvg reservoir 1)\n");
  ASSERT_NE(flag, std::string::npos) << written;
  model->DeleteModule();
  std::string old = written;
  old.erase(flag, old.find('\n', old.find('\n', flag) + 1) + 1 - flag);
  test::WriteFile(dir.File("new.txt"), written);
  test::WriteFile(dir.File("old.txt"), old);

  for (const std::string name : {"new.txt", "old.txt"}) {
    SCOPED_TRACE(name);
    start();
    const std::list<double> setUp = model->routings[1]->reservoirs[1].volumeHistory;
    model->ReadStorageSection(&name, 1);
    const SP_class& b = model->routings[1]->reservoirs[1];
    EXPECT_EQ(b.content[0], 1234.5678901234567);
    if (name == "new.txt") {
      EXPECT_EQ(b.UseRunningAvg, 2);
      EXPECT_EQ(b.volumeHistory, (std::list<double>{1.0 / 3, 2.0 / 7}));
      EXPECT_EQ(model->StorageSectionText(), written);
    } else {
      EXPECT_EQ(b.UseRunningAvg, 0);
      EXPECT_EQ(b.volumeHistory, setUp);
    }
    model->DeleteModule();
  }

  // A reservoir cannot hold a negative volume: it would be booked as inflow without a word.
  struct Bad {
    std::string from, to, message;
  };
  const Bad bad[] = {
      {"1234.5678901234567 ", "-1000000000 ", "the water content (m3) of a reservoir -1000000000 is out of range"},
      {"1234.5678901234567 ", "nan ", "the water content (m3) of a reservoir nan is not finite"},
      {"0.33333333333333331 ", "-0.33333333333333331 ", "volume -0.33333333333333331 in the history of reservoir 1"},
      // The switch is the whole word: 2.5 read as 2 would take the history for what it is not.
      {"2 (useRunningAvg", "2.5 (useRunningAvg",
       "the running-average switch of reservoir 1 (\"2.5\") is not a whole number"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.to);
    std::string t = written;
    ASSERT_NE(t.find(b.from), std::string::npos) << t;
    t.replace(t.find(b.from), b.from.size(), b.to);
    test::WriteFile(dir.File("bad.txt"), t);
    start();
    const std::string name = "bad.txt";
    console.str("");
    int code = 0;
    try {
      model->ReadStorageSection(&name, 1);
    } catch (int thrown) {
      code = thrown;
    }
    EXPECT_EQ(code, 71);
    EXPECT_NE(console.str().find(b.message), std::string::npos) << console.str();
    EXPECT_NE(console.str().find("bad.txt, section [routing_model], line"), std::string::npos) << console.str();
    model->DeleteModule();
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo
