// The routing model's step: a chain of descriptions at steady state, the spin-up, the tracer
// decay and the comparison with observed discharge.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "abfluss_fixture.h"
#include "routing/abflussmodellklasse.h"
#include "support/test_files.h"
#include "support/thrown_code.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

using test::AbflussTest;

std::string Channel(double kMain, double kFlood) {
  std::ostringstream s;
  s << "(kh=" << kMain << ", kv=" << kFlood << ", Bm=4, Bv=20, Tm=0.5, Mm=30, Mv=15, I=0.001, L=5000, AE=100)";
  return s.str();
}

void Replace(std::string& text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
}

TEST_F(AbflussTest, ChainReachesItsSteadyState) {
  // 1 -> 2 -> 3 with constant runoff. Description 2 (factor 0.8) holds 1 and 2 in equal parts:
  // 0.8 * (0.3 + 0.7) / 2 = 0.4. Description 3 holds 3 (1/3) and the routing of 2 (2/3), whose
  // discharge refers to 0.8 of its area: 1.1 / 3 + 2 / 3 * 0.4 / 0.8 = 0.7.
  for (const auto& [kMain, kFlood] : {std::pair{0.01, 0.01}, std::pair{2.0, 5.0}, std::pair{5.0, 3.0}}) {
    const std::string text = Head("1 1000 3 4", "0\n") + "TG 2 (AE=200, AErel=0.8)\nOL 1 " + Channel(kMain, kFlood) +
                             "\nTG 3 (AE=300, AErel=1.0)\nOL 2 " + Channel(kMain, kFlood) + "\n" + Tail(0);
    ASSERT_EQ(Build(text), 0) << console.str();
    const FlowArray runoff{{0, 0.3, 0.7, 1.1, 0, 0}};
    model->SetDischargeSource(&runoff);
    model->InitializeRouting();
    for (int step = 0; step < 300; ++step) model->RunTimeStep(step % 24 + 1, step / 24 + 1, 1, 2000);
    EXPECT_NEAR(model->outletDischarge[0][2], 0.4, 1e-12) << kMain << " " << kFlood;
    EXPECT_NEAR(model->outletDischarge[0][3], 0.7, 1e-12) << kMain << " " << kFlood;
    EXPECT_EQ(model->outletDischarge[0][1], 0.3);  // no description: its runoff as it came
    model->DeleteModule();
  }
}

TEST_F(AbflussTest, SpinUpPassesAndDecay) {
  // Largest travel times 5.7 h, 2.2 h and 0 h count as 5 + 2 + 0 = 7 h.
  EXPECT_EQ(abflussmodellklasse::SpinUpPasses({5.7, 2.2, 0.0}, 1440), 1);
  EXPECT_EQ(abflussmodellklasse::SpinUpPasses({5.7, 2.2, 0.0}, 60), 7);
  EXPECT_EQ(abflussmodellklasse::SpinUpPasses({0.9}, 60), 1);
  EXPECT_NEAR(abflussmodellklasse::DecayFactor(1440, 8), 0.917, 5e-4);
  EXPECT_NEAR(abflussmodellklasse::DecayFactor(1440, 8), std::pow(0.5, 1.0 / 8), 1e-9);

  ASSERT_EQ(Build(Head() + Network() + Tail()), 0) << console.str();
  TracerTable tracers(4);
  tracers[1].radioactive = 1;
  tracers[1].half_time = 8;
  tracers[2].radioactive = 1;
  tracers[2].half_time = 0;
  tracers[3].half_time = -9999;
  tracers[3].decayFactor = 0.5;  // another model's: a conservative tracer is left alone
  int error = -1;
  model->InitTracers(error, 3, &tracers, registry.Entries(), registry.Capacity());
  ASSERT_EQ(error, 0) << console.str();
  // The head line's time step is 60 minutes with 4 sub-intervals.
  EXPECT_NEAR(tracers[1].decayFactor, std::pow(0.5, 1.0 / 24 / 8), 1e-9);
  EXPECT_NEAR(tracers[1].decayFactorSubInterval, std::pow(0.5, 1.0 / 96 / 8), 1e-9);
  EXPECT_EQ(tracers[2].decayFactor, 1.0);
  EXPECT_EQ(tracers[2].decayFactorSubInterval, 1.0);
  EXPECT_EQ(tracers[3].decayFactor, 0.5);
  model->DeleteModule();
}

// Sub-basin 4 belongs to no description: its simulated value is its runoff (unit 0), which
// the test sets to the series it compares.
class ObservedTest : public AbflussTest {
 protected:
  int BuildWith(const std::vector<double>& observed, const std::string& descriptors, int offset = 0,
                int moduleSwitch = 1, const std::string& qstatCode = "2001", std::size_t rowsAfter = 25) {
    std::string table = "year month day hour Q4 a b c d\n";
    for (std::size_t k = 0; k < observed.size() + rowsAfter; ++k)
      table += "2000 1 " + std::to_string(1 + (k + 1) / 24) + " " + std::to_string((k + 1) % 24) + " " +
               std::to_string(k < observed.size() ? observed[k] : 1.0) + " 7 7 7 7\n";
    test::WriteFile(dir.File("observed.txt"), table);
    std::string text =
        Head("1 1000 3 4", descriptors) + "TG 3 (AE=300, AErel=1.0)\nOL 1 " + test::kChannel + "\n" + Tail(0);
    Replace(text, "observed.txt", dir.File("observed.txt"));
    Replace(text, "0 offset", std::to_string(offset) + " offset");
    Replace(text, "1 switch", std::to_string(moduleSwitch) + " switch");
    Replace(text, "qstat.txt 2001", "qstat.txt " + qstatCode);
    text += "\n[output_list]\n2\n4\n5\n";
    return Build(text);
  }
  void Run(const std::vector<double>& simulated) {
    FlowArray runoff{{0, 0.5, 0.5, 0.5, 0, 0.5}};
    model->SetDischargeSource(&runoff);
    model->InitializeRouting();
    for (std::size_t k = 0; k < simulated.size(); ++k) {
      runoff[0][4] = simulated[k];
      model->RunTimeStep(static_cast<std::int64_t>((k + 1) % 24), static_cast<std::int64_t>(1 + (k + 1) / 24), 1, 2000);
    }
  }
  const FitSums& LagZero(const FitTable& table) const { return table[kFitLagMax][4]; }
};

TEST_F(ObservedTest, GoodnessOfFitAgainstPublishedVectors) {
  const std::vector<double> sim{5, 7, 9, 2, 4.5, 6.7};
  const std::vector<double> obs{4.7, 6, 10, 2.5, 4, 6.8};
  ASSERT_EQ(BuildWith(obs, "1\n4 1\n"), 0) << console.str();
  Run(sim);
  const FitSums& linear = LagZero(model->fitLinear);
  EXPECT_EQ(linear.pairCount, 6);
  EXPECT_NEAR(FitRSquare(linear), 0.923333988598388, 1e-12);
  // Independently: 1 - var(e) / var(o), and the efficiency of the logarithms.
  auto efficiency = [](const std::vector<double>& s, const std::vector<double>& o, bool centred, bool logs) {
    const double n = static_cast<double>(o.size());
    double mo = 0, me = 0;
    for (std::size_t i = 0; i < o.size(); ++i) {
      mo += (logs ? std::log(o[i]) : o[i]) / n;
      me += (logs ? std::log(s[i]) - std::log(o[i]) : s[i] - o[i]) / n;
    }
    double ee = 0, oo = 0;
    for (std::size_t i = 0; i < o.size(); ++i) {
      const double e = (logs ? std::log(s[i]) - std::log(o[i]) : s[i] - o[i]) - (centred ? me : 0.0);
      const double d = (logs ? std::log(o[i]) : o[i]) - mo;
      ee += e * e;
      oo += d * d;
    }
    return 1 - ee / oo;
  };
  EXPECT_NEAR(FitCoeffVar(linear), efficiency(sim, obs, true, false), 1e-12);
  EXPECT_NEAR(FitRSquare(LagZero(model->fitLog)), efficiency(sim, obs, false, true), 1e-12);
  EXPECT_NEAR(FitCoeffVar(LagZero(model->fitLog)), efficiency(sim, obs, true, true), 1e-12);
  model->DeleteModule();
}

TEST_F(ObservedTest, ComparisonCases) {
  struct Case {
    const char* what;
    std::vector<double> sim, obs;
    int offset;
    double pairs, rSquare, coeffVar;
  };
  const std::vector<double> ten{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  std::vector<double> shifted;
  for (double v : ten) shifted.push_back(v + 1);
  const Case cases[] = {
      {"simulated as observed", ten, ten, 0, 10, 1.0, 1.0},
      {"one too much each step", shifted, ten, 0, 10, 1 - 10.0 / 82.5, 1.0},
      {"first three steps left out", ten, ten, 3, 7, 1.0, 1.0},
      // a missing observation is the nodata value; other negative ones are refused (below)
      {"observed 0 or below not counted", {1, 2, 3, 4}, {1, 0, -9999, 4}, 0, 2, 1.0, 1.0},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(BuildWith(c.obs, "1\n4 1\n", c.offset), 0) << console.str();
    Run(c.sim);
    const FitSums& sums = LagZero(model->fitLinear);
    EXPECT_EQ(sums.pairCount, c.pairs) << c.what;
    EXPECT_EQ(FitRSquare(sums) == 1.0, c.rSquare == 1.0) << c.what;
    EXPECT_NEAR(FitRSquare(sums), c.rSquare, 1e-12) << c.what;
    EXPECT_EQ(FitCoeffVar(sums), c.coeffVar) << c.what;
    model->DeleteModule();
  }
  // A simulated 0 counts in the linear sums only.
  ASSERT_EQ(BuildWith({2, 3, 4}, "1\n4 1\n"), 0);
  Run({0, 3, 4});
  EXPECT_EQ(LagZero(model->fitLinear).pairCount, 3);
  EXPECT_EQ(LagZero(model->fitLog).pairCount, 2);
  model->DeleteModule();
}

// The table's last rows are compared in their own steps: a table that ends with the run (or
// before it) gives every step it holds a pair, and only the steps past its end are reported.
TEST_F(ObservedTest, TableEndingWithTheRunComparesEveryRow) {
  const struct {
    const char* what;
    std::size_t rows, steps;
    int notFound;
  } cases[] = {
      {"the table ends with the run", 30, 30, 0},
      {"one row more", 31, 30, 0},
      {"three rows fewer", 27, 30, 3},
      {"as short as the window", 5, 14, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    console.str("");
    ASSERT_EQ(BuildWith(std::vector<double>(c.rows, 2.0), "1\n4 1\n", 0, 1, "2001", 0), 0) << console.str();
    Run(std::vector<double>(c.steps, 3.0));
    const double pairs = static_cast<double>(std::min(c.rows, c.steps));
    EXPECT_EQ(LagZero(model->fitLinear).pairCount, pairs);
    EXPECT_EQ(model->stepCounter, static_cast<int>(std::min(c.rows, c.steps)));
    int notFound = 0;
    for (std::size_t at = 0; (at = console.str().find("h not found (end of discharge file at", at)) != std::string::npos;
         ++at)
      ++notFound;
    EXPECT_EQ(notFound, c.notFound) << console.str();
    // The end of the table is told once.
    int endTold = 0;
    for (std::size_t at = 0; (at = console.str().find("end of discharge file reached!", at)) != std::string::npos; ++at)
      ++endTold;
    EXPECT_EQ(endTold, 1) << console.str();
    if (c.notFound > 0) {
      EXPECT_NE(console.str().find("h not found (end of discharge file at " + std::to_string(1 + c.rows / 24) +
                                   ".1.2000, " + std::to_string(c.rows % 24) + "h)"),
                std::string::npos)
          << console.str();
    }
    model->DeleteModule();
  }
}

TEST_F(ObservedTest, TableColumnsAndStartDate) {
  // Columns beyond the table's 5 value columns are dropped.
  ASSERT_EQ(BuildWith({1, 2}, "4\n4 1\n1 7\n2 6\n5 5\n"), 0) << console.str();
  EXPECT_EQ(model->observedColumnCount, 5);
  EXPECT_EQ(model->observedColumn, (std::vector<int>{0, 0, 0, 0, 1, 5}));
  EXPECT_EQ(model->pastEndCount, 0);
  model->DeleteModule();
  // A start date the table does not hold: one past the end for the search and one for each
  // of the 11 rows of the window, so nothing is ever compared.
  test::WriteFile(dir.File("observed.txt"), "1999 1 1 1 5\n1999 1 1 2 5\n");
  std::string text =
      Head("1 1000 3 4", "1\n4 1\n") + "TG 3 (AE=300, AErel=1.0)\nOL 1 " + test::kChannel + "\n" + Tail(0);
  Replace(text, "observed.txt", dir.File("observed.txt"));
  ASSERT_EQ(Build(text), 0) << console.str();
  EXPECT_EQ(model->pastEndCount, 12);
  Run({5, 5});
  EXPECT_EQ(model->stepCounter, 0);
  EXPECT_EQ(LagZero(model->fitLinear).pairCount, 0);
  model->SetInitialized(1);  // as after a run: the fit is written at the end
  model->DeleteModule();
  // Said in the log, and in the table in place of a fit of nothing.
  EXPECT_NE(
      console.str().find("no step of the run was compared with the observed discharge of " + dir.File("observed.txt")),
      std::string::npos)
      << console.str();
}

// A discharge is never negative: a negative observation is refused at set-up naming the file
// and its line, wherever in the table it stands. The nodata value marks a missing observation.
TEST_F(ObservedTest, NegativeObservedDischargeIsRefusedByLineAtSetUp) {
  const struct {
    const char* what;
    double value;
    int code;
  } cases[] = {
      {"a negative discharge", -5, 203},
      {"the nodata value", -9999, 0},
      {"no discharge", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<double> observed(40, 2.0);
    observed[30] = c.value;  // line 32: the heading is line 1
    console.str("");
    // The whole file is read at set-up: the run stops before its first step, not at step 30
    // with its output folder taken over.
    int built = 0;
    int code = test::ThrownCode([&] { built = BuildWith(observed, "1\n4 1\n"); });
    if (code == 0) code = built;
    EXPECT_EQ(code, c.code) << console.str();
    if (code == 0) EXPECT_EQ(test::ThrownCode([&] { Run(std::vector<double>(36, 2.0)); }), 0) << console.str();
    if (c.code != 0) {
      EXPECT_NE(console.str().find("error analysing or reading " + dir.File("observed.txt") +
                                   " at line 32: the observed discharge -5 in value column 1 is negative"),
                std::string::npos)
          << console.str();
    }
    model.reset();
  }
}

// A dated row must be a date of the calendar: 30 February 2000 counts the same hours as 1 March,
// so the row-to-row step alone would take it for that day.
TEST(RoutingDateTest, OnlyDatesOfTheCalendarAreValid) {
  const struct {
    RoutingDate date;
    bool valid;
  } cases[] = {
      {{2020, 2, 29, 1}, true},  {{2000, 2, 29, 24}, true}, {{2021, 2, 28, 0}, true},  {{2020, 12, 31, 24}, true},
      {{2021, 2, 29, 1}, false}, {{1900, 2, 29, 1}, false}, {{2000, 2, 30, 0}, false}, {{2020, 4, 31, 1}, false},
      {{2020, 13, 1, 1}, false}, {{2020, 1, 0, 1}, false},  {{2020, 1, 1, 25}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.date.IsValid(), c.valid) << c.date.day << "." << c.date.month << "." << c.date.year << " "
                                         << c.date.hour << " h";
  }
}

// Rows are taken one per step: a row missing, repeated or out of order would compare every
// later step with the wrong observation, so the run stops naming the row's line.
TEST_F(ObservedTest, RowsOutOfStepAreRefused) {
  struct Case {
    const char* what;
    std::vector<int> hours;  // of each row, counted from 1 January 2000, 0 h
    bool atSetUp;            // within the 11 rows read at set-up
    int line;
  };
  auto hours = [](std::initializer_list<std::pair<int, int>> runs) {
    std::vector<int> h;
    for (const auto& [from, to] : runs)
      for (int k = from; k <= to; ++k) h.push_back(k);
    return h;
  };
  const Case cases[] = {
      {"a row missing", hours({{1, 15}, {17, 60}}), false, 17},
      {"a row repeated", hours({{1, 15}, {15, 60}}), false, 17},
      {"two rows swapped", hours({{1, 15}, {17, 17}, {16, 16}, {18, 60}}), false, 17},
      {"a row missing at the start", hours({{1, 5}, {7, 60}}), true, 7},
      {"a day missing across the month's end", hours({{1, 740}, {765, 800}}), false, 742},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string table = "year month day hour Q\n";
    for (int h : c.hours) {
      const int day = 1 + h / 24;
      const int month = day > 31 ? 2 : 1;
      table += "2000 " + std::to_string(month) + " " + std::to_string(month == 2 ? day - 31 : day) + " " +
               std::to_string(h % 24) + " 2\n";
    }
    std::string text =
        Head("1 1000 3 4", "1\n4 1\n") + "TG 3 (AE=300, AErel=1.0)\nOL 1 " + test::kChannel + "\n" + Tail(0);
    Replace(text, "observed.txt", dir.File("observed.txt"));
    test::WriteFile(dir.File("observed.txt"), table);
    console.str("");
    int code = Build(text);
    if (!c.atSetUp) {
      ASSERT_EQ(code, 0) << console.str();
      FlowArray runoff{{0, 0.5, 0.5, 0.5, 1, 0.5}};
      model->SetDischargeSource(&runoff);
      model->InitializeRouting();
      code = test::ThrownCode([&] {
        for (int h = 1; h <= 760; ++h) {
          const int day = 1 + h / 24;
          model->RunTimeStep(h % 24, day > 31 ? day - 31 : day, day > 31 ? 2 : 1, 2000);
        }
      });
    }
    EXPECT_EQ(code, 203);
    EXPECT_NE(console.str().find(dir.File("observed.txt") + " at line " + std::to_string(c.line) + ":"),
              std::string::npos)
        << console.str();
    model.reset();
  }
}

// With module switch 2 an OL channel routes the observed discharge of its sub-basin instead of
// the simulated one: once the channel's storages forget their start (from the simulated
// discharge), the run equals one in which the sub-basin gave the observed values.
TEST_F(ObservedTest, SwitchTwoRoutesTheObservedDischarge) {
  auto outlet = [&](int moduleSwitch, double runoffOfOne) {
    EXPECT_EQ(BuildWith(std::vector<double>(200, 2.0), "1\n1 1\n", 0, moduleSwitch), 0) << console.str();
    FlowArray runoff{{0, runoffOfOne, 0.5, 0.5, 0, 0.5}};
    model->SetDischargeSource(&runoff);
    model->InitializeRouting();
    std::vector<double> out;
    for (int k = 0; k < 170; ++k) {
      runoff[0][3] = 0.2 * (k % 3);
      model->RunTimeStep((k + 1) % 24, 1 + (k + 1) / 24, 1, 2000);
      if (k >= 160) out.push_back(model->outletDischarge[0][3]);
    }
    model->DeleteModule();
    return out;
  };
  const std::vector<double> substituted = outlet(2, 0.5);
  const std::vector<double> observedAsSimulated = outlet(1, 2.0);
  const std::vector<double> simulated = outlet(1, 0.5);
  for (std::size_t k = 0; k < substituted.size(); ++k) {
    EXPECT_NEAR(substituted[k], observedAsSimulated[k], 1e-9) << k;
    EXPECT_GT(substituted[k], simulated[k] + 0.1) << k;
  }
}

// A statistic over the sub-basins of [output_list] carries the observation of the first
// selected sub-basin in the first column of its observed row, as the coupling reads it.
TEST_F(ObservedTest, SelectedSubbasinStatisticCarriesTheFirstObservation) {
  std::vector<double> observed;
  for (int k = 0; k < 10; ++k) observed.push_back(1.0 + k);
  for (const char* code : {"5001", "6001"}) {
    SCOPED_TRACE(code);
    ASSERT_EQ(BuildWith(observed, "2\n4 1\n5 2\n", 0, 1, code), 0) << console.str();
    ASSERT_EQ(model->qstat->ObservedValueCount(), 3);
    Run({1, 1, 1});
    // The third step stores window row 11, then the table's fourth row (value 4).
    EXPECT_EQ(model->qstat->ObservedValues()[1], 4.0);
    EXPECT_EQ(model->qstat->ObservedValues()[2], 0.0);
    model->DeleteModule();
  }
}

// In m3/s the discharge of a routing sub-basin is its mm per step over the routed area divided
// by the description's relative-area factor; that of a sub-basin no description routes is its
// mm over its own area.
TEST_F(AbflussTest, CubicMetresPerSecondUseTheRelativeAreaFactor) {
  const std::string text = Head("1 1000 3 4", "0\n") + "TG 2 (AE=200, AErel=0.8)\nOL 1 " + test::kChannel + "\n" + Tail(1);
  ASSERT_EQ(Build(text), 0) << console.str();
  const FlowArray runoff{{0, 0.5, 0.4, 0.3, 0.2, 0.1}};
  model->SetDischargeSource(&runoff);
  model->InitializeRouting();
  for (int h = 1; h <= 3; ++h) model->RunTimeStep(h, 1, 1, 2000);
  // 1 mm per hour over 1 km2 is 1e6 m2 * 1e-3 m / 3600 s.
  const double perKm2 = 1e3 / 3600;
  const double q2 = model->outletDischarge[0][2];
  ASSERT_GT(q2, 0);
  EXPECT_NEAR(model->SimulatedValue(2), q2 * 200 * perKm2 / 0.8, 1e-7 * q2 * 200 * perKm2);
  EXPECT_NEAR(model->SimulatedValue(4), 0.2 * 100 * perKm2, 1e-7);
  model->DeleteModule();
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo
