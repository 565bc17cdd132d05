// Reservoirs under their operating rules in the routing: the release never takes more than the
// content, and an abstraction from the reservoir reaches the internal inflow it names.
#include <gtest/gtest.h>

#include <string>

#include "abfluss_fixture.h"
#include "routing/abflussmodellklasse.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

using test::AbflussTest;
using test::kChannel;

const std::string kNine = " C0 = 0 0 0 0 0 0 0 0 0";
const std::string kAlways = "WeekDays = 1234567\nstart_hour = 0\nstop_hour = 24\n";
// The target description has a channel: without a cap a connected rule abstracts nothing.
const std::string kCap = "TargetCap = 1000\n";

TEST_F(AbflussTest, AbstractionFromTheReservoirReachesItsInflow) {
  // TG 3 holds reservoir 4 (1e6 m3, no release) and abstraction 1, which takes 2 m3/s from it
  // for internal inflow 1 of TG 5.
  const std::string text = Head("1 1000 3 4", "0\n") + "TG 3 (AE=300, AErel=1.0)\nAL 1 (modus = " +
                           "intern_with_rule_from_reservoir)\nSP 4 file = res.txt V0 = 1000000" + kNine +
                           " dTmin = 600\nTG 5 (AE=500, AErel=1.0)\nOL 3 " + kChannel + "\nZL 1 (mode = intern) " +
                           kChannel + "\n" + Tail(0) + "\n[abstraction_rule_reservoir_4]\n2\n0 0\n1e9 0\n" +
                           "\n[abstraction_rule_abstraction_1]\n2\n0 2\n1e9 2\n" + kAlways + kCap;
  ASSERT_EQ(Build(text), 0) << console.str();
  const FlowArray runoff{{0, 0, 0, 0, 0, 0}};
  model->SetDischargeSource(&runoff);
  model->InitializeRouting();
  const SP_class& sp = model->routings[1]->reservoirs[1];
  const AL_class& al = *model->routings[1]->abstractions[1];
  EXPECT_EQ(al.targetIndex, 5);
  EXPECT_DOUBLE_EQ(sp.content[0], 1e6);  // the spin-up abstracts nothing
  for (int h = 1; h <= 4; ++h) {
    model->RunTimeStep(h, 1, 1, 2000);
    EXPECT_NEAR(al.transfer, 2.0, 1e-12) << h;
    EXPECT_NEAR(sp.content[0], 1e6 - h * 7200.0, 1e-6) << h;
    // Inflow 1 (flow index 5 + 1) holds the water in mm over its channel's 100 km2.
    EXPECT_NEAR(routingclass::ToDischarge(model->outletDischarge[0][6], 100, 60), 2.0, 1e-6) << h;
  }
  model->DeleteModule();
}

TEST_F(AbflussTest, ReleaseRuleNeverTakesMoreThanTheContent) {
  // 50 m3/s asked of 20000 m3 with no inflow: the first hour releases the content, then nothing.
  const std::string text = Head("1 1000 3 4", "0\n") + "TG 3 (AE=300, AErel=1.0)\nSP 4 file = res.txt V0 = 20000" +
                           kNine + "\n" + Tail(0) + "\n[abstraction_rule_reservoir_4]\n2\n0 50\n1e9 50\n";
  ASSERT_EQ(Build(text), 0) << console.str();
  const FlowArray runoff{{0, 0, 0, 0, 0, 0}};
  model->SetDischargeSource(&runoff);
  model->InitializeRouting();
  SP_class& sp = model->routings[1]->reservoirs[1];
  model->RunTimeStep(1, 1, 1, 2000);
  EXPECT_NEAR(sp.outflow, 20000.0 / 3600, 1e-9);
  EXPECT_NEAR(sp.content[0], 0, 1e-6);
  model->RunTimeStep(2, 1, 1, 2000);
  EXPECT_NEAR(sp.outflow, 0, 1e-12);
  EXPECT_GE(sp.content[0], -1e-9);
  model->DeleteModule();
}

TEST_F(AbflussTest, HydraulicConnectionNeedsAKnownTarget) {
  const std::string text = Head("1 1000 3 4", "0\n") + "TG 3 (AE=300, AErel=1.0)\nSP 4 file = res.txt V0 = 1" + kNine +
                           "\n" + Tail(0) +
                           "\n[abstraction_rule_reservoir_4]\n0\nHydraulicConnection { TargetReservoir = 9; "
                           "ChannelWidth = 5; ChannelBottom = 1; ChannelLength = 100; RoughnessCoeff = 30 }\n";
  EXPECT_EQ(Build(text), kHydraulicConnectionCode);
  EXPECT_NE(console.str().find("[abstraction_rule_reservoir_4]: the HydraulicConnection leads to reservoir 9"),
            std::string::npos)
      << console.str();
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo
