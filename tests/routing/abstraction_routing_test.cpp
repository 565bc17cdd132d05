// Abstractions in the routing network: the water of an internal abstraction reaches the
// internal inflow it names, the connection checks, and the output table of an external one.
#include <gtest/gtest.h>

#include <string>

#include "abfluss_fixture.h"
#include "routing/abflussmodellklasse.h"
#include "support/test_files.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

using test::AbflussTest;
using test::kChannel;

// Description 1: TG 2 with sub-basin 1 and the abstraction `al`; description 2: TG 5 with 2,
// 3&4 and internal inflow 1.
std::string TwoDescriptions(const std::string& al, const std::string& zl = "ZL 1 (mode = intern) ") {
  // The abstraction text goes in as it is, while the inflow gets channel parameters appended.
  // Water runs from 1 through 2 to 5, with 200 of the 500 km2 lying above the abstraction.
  return "TG 2 (AE=200, AErel=1.0)\nOL 1 " + kChannel + "\n" + al + "\nTG 5 (AE=500, AErel=1.0)\nOL 2 " + kChannel +
         "\nSUMTRIB 3&4 " + kChannel + "\n" + zl + kChannel + "\n";
}

// m3/s of a specific discharge (mm per hourly step) over `area` km2.
double Cubic(double q, double area) { return routingclass::ToDischarge(q, area, 60); }

// The network runs twice, first with a fraction of 0 as the reference and then with 0.5. The three
// numbers in the abstraction text are minimum flow, fraction and upper limit; a minimum of 0 and a
// limit of 100 mm leave the fraction alone to decide.
TEST_F(AbflussTest, InternalAbstractionReachesItsInflow) {
  // Constant runoff per sub-basin, with index 0 unused, lets the network settle to a steady state.
  // It is declared outside the loop because both models borrow it by pointer.
  const FlowArray runoff{{0, 0.3, 0.7, 1.1, 0.2, 0.4}};
  double without2 = 0, without5 = 0;
  for (const char* al : {"AL 1 (modus = intern 0 0 0 mm)", "AL 1 (modus = intern 0 0.5 100 mm)"}) {
    ASSERT_EQ(Build(Head("1 1000 3 4", "0\n") + TwoDescriptions(al) + Tail(0)), 0) << console.str();
    model->SetDischargeSource(&runoff);
    model->InitializeRouting();
    // Hours run from 1 to 24 and days from 1 to 13, so the 300 steps stay within January.
    for (int step = 0; step < 300; ++step) model->RunTimeStep(step % 24 + 1, step / 24 + 1, 1, 2000);
    // The stored values are depths over areas of different size, so they are converted to m3/s
    // before volumes are compared. One mm in an hour is about 55.6 m3/s over 200 km2, but about
    // 138.9 over 500 km2.
    const double q2 = Cubic(model->outletDischarge[0][2], 200), q5 = Cubic(model->outletDischarge[0][5], 500);
    // A zero reference marks the first pass. This relies on a positive flow at TG 2, which the
    // check after the loop confirms; with zero flow the second pass would overwrite the reference
    // and compare nothing.
    if (without2 == 0) {
      without2 = q2;
      without5 = q5;
    } else {
      // Half of the outlet of TG 2 leaves it; at steady state all of it arrives at TG 5, half
      // through the channel from 2 and half through the internal inflow.
      EXPECT_NEAR(q2, 0.5 * without2, 1e-7);
      EXPECT_NEAR(q5, without5, 1e-7);  // the m3/s factor carries 9 digits
      EXPECT_EQ(model->routings[1]->abstractions[1]->targetIndex, 5);
      EXPECT_EQ(model->routings[1]->abstractions[1]->upstreamIndex, 2);
    }
    model->DeleteModule();
    model.reset();
  }
  EXPECT_GT(without2, 0.0);
}

// An internal abstraction feeds the inflow of the same number. The cases break that pairing in
// four ways: both ends in one routing (301), two abstractions for one inflow (300), an abstraction
// without its inflow (303) and an inflow without its abstraction (302).
TEST_F(AbflussTest, InternalConnectionsAreChecked) {
  struct Case {
    std::string network;
    int code;
    std::string message;
  };
  const std::string tg3 = "TG 3 (AE=300, AErel=1.0)\nOL 1 " + kChannel + "\nAL 1 (modus = intern 0 1 1 mm)\n";
  const Case cases[] = {
      {"TG 3 (AE=300, AErel=1.0)\nOL 1 " + kChannel + "\nTG 5 (AE=500, AErel=1.0)\nOL 3 " + kChannel +
           "\nAL 1 (modus = intern_with_rule)\nZL 1 (mode = intern) " + kChannel + "\n",
       301,
       "Abstraction AL 1 from routing description 2 and inflow ZL 1 are both defined for the same "
       "routing-subbasin TG 5.\n"},
      {tg3 + "TG 4 (AE=100, AErel=1.0)\nAL 1 (modus = intern 0 1 1 mm)\nTG 5 (AE=500, AErel=1.0)\nOL 3 " + kChannel +
           "\nZL 1 (mode = intern) " + kChannel + "\n",
       300, "in routing description 2 for TG 4:\nInflow 1 is already connected to an internal abstraction.\n"},
      {tg3 + "AL 2 (modus = intern 0 1 1 mm)\nTG 5 (AE=500, AErel=1.0)\nOL 3 " + kChannel + "\nZL 1 (mode = intern) " +
           kChannel + "\n",
       303, "in routing description 1 for TG 3:\nInternal abstraction AL 2 is not connected to any internal inflow.\n"},
      {tg3 + "TG 5 (AE=500, AErel=1.0)\nOL 3 " + kChannel + "\nZL 2 (mode = intern) " + kChannel +
           "\nZL 1 (mode = " + "intern) " + kChannel + "\n",
       302, "Internal Inflow ZL 2 has no conenction to an internal abstraction.\n"},
  };
  const FlowArray runoff{{0, 0.3, 0.7, 1.1, 0.2, 0.4}};
  for (const Case& c : cases) {
    console.str("");
    // The first case uses a rule mode, whose section must exist for the build to succeed. It is
    // appended to every case, as the others build with it too.
    const std::string rule = "\n[abstraction_rule_abstraction_1]\n1\n0 0\n";
    // The build has to return 0 here, since the connections are checked only in InitializeRouting,
    // which reports a fault by throwing its code as an int.
    ASSERT_EQ(Build(Head("1 1000 3 4", "0\n") + c.network + Tail(0) + rule), 0) << console.str();
    model->SetDischargeSource(&runoff);
    // Staying at 0 means nothing was thrown, which fails the comparison below.
    int code = 0;
    try {
      model->InitializeRouting();
    } catch (int thrown) {
      code = thrown;
    }
    EXPECT_EQ(code, c.code) << c.message;
    EXPECT_NE(console.str().find(c.message), std::string::npos) << c.message << "\n" << console.str();
    model.reset();
  }
}

TEST_F(AbflussTest, ExternalAbstractionWritesRegularStepsOnly) {
  const FlowArray runoff{{0, 0.3, 0.7, 1.1, 0.2, 0.4}};
  // A constant inflow of 0 replaces the default internal one, which would need an internal
  // abstraction to feed it.
  const std::string text = Head("1 1000 3 4", "0\n") +
                           TwoDescriptions("AL 1 (modus = extern al1.txt 0 0.25 100 mm)", "ZL 1 (mode = constant 0) ") +
                           Tail(0);
  ASSERT_EQ(Build(text), 0) << console.str();
  model->SetDischargeSource(&runoff);
  model->InitializeRouting();
  // The head asks for 4 sub-intervals per step, but three steps must still give three rows in the
  // table, not twelve.
  for (int step = 0; step < 3; ++step) model->RunTimeStep(step + 1, 1, 1, 2000);
  // The outlet value is what remains after a quarter was taken, so dividing by 0.75 restores the
  // flow before the abstraction. A remainder of 3 would mean 4 before and 1 taken.
  const double routed = model->outletDischarge[0][2] / 0.75;
  // Rows are held in memory until flushed, so the file has to be read after this call.
  model->FlushBuffers();
  const std::string table = test::ReadFile(dir.File("al1.txt"));
  const std::string header = "YY\tMM\tDD\tHH\tm^3/s\n";
  ASSERT_EQ(table.find(header + "abstraction_1\n" + header), 0u) << table;
  // Skips both header lines and the 14 characters of "abstraction_1" with its line end, leaving
  // only data rows.
  const std::string rows = table.substr(2 * header.size() + 14);
  EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 3) << rows;
  EXPECT_EQ(rows.find("2000\t 1\t 1\t 1\t"), 0u) << rows;
  // The amount is the last column, so the text after the last tab is the amount of the third step,
  // the same step that the outlet value belongs to.
  const double lastAmount = std::stod(rows.substr(rows.rfind("\t") + 1));
  EXPECT_NEAR(lastAmount, Cubic(0.25 * routed, 200), 1e-5);
  model->DeleteModule();
}

// The rule is checked straight after Build, without InitializeRouting, which shows that the
// section is read during set-up. Its first number gives the count of points, here 2, followed by
// the pairs 0 0 and 1000 500.
TEST_F(AbflussTest, RuleSectionsAreReadAtSetUp) {
  const std::string network = TwoDescriptions("AL 1 (modus = intern_with_rule)");
  ASSERT_EQ(
      Build(Head("1 1000 3 4", "0\n") + network + Tail(0) + "\n[abstraction_rule_abstraction_1]\n2\n0 0\n1000 500\n"),
      0)
      << console.str();
  EXPECT_EQ(model->routings[1]->abstractions[1]->rule.pointCount, 2);
  model.reset();
  console.str("");
  // The same network without the section makes the build itself fail, so a missing rule surfaces
  // before the first time step.
  EXPECT_EQ(Build(Head("1 1000 3 4", "0\n") + network + Tail(0)), kRuleSectionCode);
  EXPECT_NE(console.str().find("section [abstraction_rule_abstraction_1] not found"), std::string::npos);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo
