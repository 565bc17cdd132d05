/*
 * Runs routstatistic on three made-up sub-basins and compares the text file it writes with
 * expected strings, so tabs, padding and decimals are all fixed here. Make builds the object, Step
 * feeds it one time step through the shared zone records, and Lines and FitLine take the written
 * file apart. The order is Make, WriteHeader, the steps if there are any, then Free or
 * WriteGoodnessOfFit before the file is read. The fit tables are filled by the tests through
 * AddPair, not by the steps, so rows and fit can be checked apart. Fit coefficients come back
 * through the same zone records that carried the step values.
 */
#include "framework/routstatistic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "framework/diagnostics_log.h"
#include "support/test_files.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

// std::getline drops the newline, and a newline at the very end adds no empty last element, so the
// size equals the number of written lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The numbers after the label of the line that begins with `label` + "\t" + lag.
std::vector<double> FitLine(const std::string& text, const std::string& label, int lag) {
  const std::string start = label + "\t" + std::to_string(lag);
  for (const std::string& line : Lines(text)) {
    // The character after the lag must be a tab or the end of the line. Without this check a
    // search for lag 1 would also accept the line of lag 10.
    if (line.rfind(start, 0) != 0 || (line.size() > start.size() && line[start.size()] != '\t')) continue;
    std::vector<double> values;
    // "nan" where a column has no fit
    std::istringstream in(line.substr(start.size()));
    // Each column is read as a word and converted by std::stod, which turns "nan" into a NaN;
    // reading straight into a double could stop at that word and lose the columns after it.
    for (std::string v; in >> v;) values.push_back(std::stod(v));
    return values;
  }
  // The failure does not end the test, and the caller gets an empty vector, so check the size
  // before indexing the result.
  ADD_FAILURE() << "no line " << start;
  return {};
}

// The error is simulated minus observed, so a model that runs too high gives a positive
// differenceSum. The pair (1.5, 1) adds 0.5 to it, 0.25 to the squared errors and 1 to both
// observed sums.
void AddPair(FitSums& s, double simulated, double observed) {
  const double e = simulated - observed;
  s.pairCount += 1;
  s.differenceSum += e;
  s.squaredDifferenceSum += e * e;
  s.observedCount += 1;
  s.observedSum += observed;
  s.squaredObservedSum += observed * observed;
}

class RoutStatisticTest : public testing::Test {
 protected:
  // Sub-basins are numbered from 1, with codes 101 to 103; entry 0 is no sub-basin and gets only
  // its rel value.
  void SetUp() override {
    log = std::make_unique<DiagnosticsLog>(dir.File("diag.xml"), 4);
    log->SetConsole(&console);
    zones.resize(4);
    for (int i = 1; i <= 3; ++i) zones[i].zonenwert = 100 + i;
    zones[0].rel = 1500.0;
  }

  std::unique_ptr<routstatistic> Make(int code, int precision = 5, const std::vector<int>& selected = {}) {
    std::vector<int> oneBased{0};
    // The selection is handed over one-based as well: element 0 is a filler, and the count passed
    // beside it leaves the filler out.
    oneBased.insert(oneBased.end(), selected.begin(), selected.end());
    name = "qstat_" + std::to_string(code) + ".txt";
    // Starting from -1 makes the check for 0 below prove that the constructor reported success.
    failed = -1;
    auto stat = std::make_unique<routstatistic>(failed, log.get(), nullptr, 1, 1, zones.data(), fractions.data(), 3,
                                                code, precision, name, &directory, static_cast<int>(selected.size()),
                                                oneBased.data());
    EXPECT_EQ(failed, 0);
    return stat;
  }

  // The routing's step: one count, one weight and the routed value per sub-basin.
  void Step(routstatistic& stat, const std::vector<double>& values, long hour) {
    // The loop adds to the records instead of setting them, so the previous step must be cleared
    // first; otherwise the 0.0 that follows 1.5 in the first test would come out as 1.5.
    stat.ResetStep();
    for (int i = 1; i <= 3; ++i) {
      zones[i].n += 1;
      zones[i].RelCellSum += 1;
      zones[i].sx += values[i - 1];
    }
    stat.StoreStep(2010, 3, 4, hour);
  }

  // Order matters here: directory is built from dir, and log keeps writing to console. Members are
  // destroyed in reverse, so log goes before both console and the scratch directory.
  test::ScratchDir dir{"routstatistic"};
  std::string directory = dir.Path().string() + "/";
  std::ostringstream console;
  std::unique_ptr<DiagnosticsLog> log;
  std::vector<ZoneRecord> zones;
  std::vector<double> fractions{1500.0, 0.2, 0.3, 0.5};
  std::string name;
  int failed = -1;
};

TEST_F(RoutStatisticTest, ColumnPerSubbasinWithoutTotal) {
  auto stat = Make(2001);
  StatisticsRegistry registry;
  // The result is the index of the observed block. In an empty registry the simulated block takes
  // entry 0 and the observed one entry 1.
  EXPECT_EQ(stat->WriteHeader("Qstat", "routing_model", registry.Entries(), registry.Capacity()), 1);
  Step(*stat, {1.5, 2.25, 10.0}, 1);
  Step(*stat, {0.0, 1.0 / 3.0, 7.0}, 2);
  stat->Free();
  EXPECT_EQ(test::ReadFile(name),
            "YY\tMM\tDD\tHH\t\"101\"\t\"102\"\t\"103\"\n"
            "Qstat_submodel:routing_model\n"
            "--\t--\t--\t--\t0.2000000\t0.3000000\t0.5000000\n"
            "2010\t 3\t 4\t 1\t1.50000\t2.25000\t10.00000\n"
            "2010\t 3\t 4\t 2\t0.00000\t0.33333\t7.00000\n");
}

TEST_F(RoutStatisticTest, RegistryBlocksForSimulatedAndObserved) {
  StatisticsRegistry registry;
  double dummy[2] = {0, 0};
  // A latestValues pointer that is not null marks an entry as taken, so the two blocks have to
  // start at entry 2.
  registry[0].latestValues = registry[1].latestValues = dummy;
  auto stat = Make(2001);
  EXPECT_EQ(stat->WriteHeader("Qstat", "routing_model", registry.Entries(), registry.Capacity()), 3);
  const StatisticsRegistryEntry& simulated = registry[2];
  const StatisticsRegistryEntry& observed = registry[3];
  EXPECT_STREQ(simulated.title, "Qstat_submodel:routing_model");
  EXPECT_STREQ(observed.title, "observed Runoff");
  // The coupling exchange reads columns 1..valueCount - 1: all three sub-basins.
  EXPECT_EQ(simulated.valueCount, 4);
  EXPECT_EQ(observed.valueCount, 4);
  for (int j = 1; j <= 3; ++j) {
    EXPECT_EQ(simulated.zoneCodes[j], 100u + j);
    EXPECT_EQ(observed.zoneCodes[j], 100u + j);
    EXPECT_EQ(observed.areaFractions[j], fractions[j]);
    EXPECT_EQ(observed.latestValues[j], 0.0);
  }
  // The pointers themselves are compared: the registry refers to the object's own array, so later
  // values show up without registering again.
  EXPECT_EQ(observed.latestValues, stat->ObservedValues());
  Step(*stat, {4.0, 5.0, 6.0}, 0);
  EXPECT_EQ(simulated.latestValues[3], 6.0);

  // Free has to give both entries back, since afterwards they would point to values of an object
  // that is finished.
  stat->Free();
  EXPECT_TRUE(registry[2].IsFree());
  EXPECT_TRUE(registry[3].IsFree());

  // One free entry at the end: the simulated block takes it, the observed one has no room.
  StatisticsRegistry full;
  for (int i = 0; i < full.Capacity() - 1; ++i) full[i].latestValues = dummy;
  auto late = Make(2001);
  EXPECT_EQ(late->WriteHeader("Qstat", "r", full.Entries(), full.Capacity()), -1);
  // The simulated block stays registered although the call returned -1, so the test clears the
  // entry by hand before the next attempt.
  EXPECT_FALSE(full[full.Capacity() - 1].IsFree());
  full[full.Capacity() - 1] = {};
  full[0] = {};  // the first free entry is followed by a used one
  // The last entry is free again too, yet the result is -1: the observed block goes directly
  // behind the simulated one or nowhere.
  EXPECT_EQ(late->WriteHeader("Qstat", "r", full.Entries(), full.Capacity()), -1);
  EXPECT_STREQ(full[0].title, "Qstat_submodel:r");

  auto off = Make(1000);
  // With code 1000 nothing is registered, and entry 2, the first free one, stays free.
  EXPECT_EQ(off->WriteHeader("Qstat", "r", registry.Entries(), registry.Capacity()), -1);
  EXPECT_TRUE(registry[2].IsFree());
}

TEST_F(RoutStatisticTest, StepsPerRowAsMeansAndSums) {
  // Both codes end in 003 and collect three steps per row; 2003 writes means and 4003 sums.
  // Sub-basin 1 gets 1 + 2 + 6 = 9, or 3 as a mean, and sub-basin 3 gets 1.5 or 0.5. The row bears
  // the hour of its last step.
  const struct {
    int code;
    std::string row;
  } cases[] = {{2003, "2010\t 3\t 4\t 3\t3.00\t1.00\t0.50\n"}, {4003, "2010\t 3\t 4\t 3\t9.00\t3.00\t1.50\n"}};
  for (const auto& c : cases) {
    auto stat = Make(c.code, 2);
    stat->WriteHeader("Q", "r", nullptr, 0);
    Step(*stat, {1.0, 1.0, 0.0}, 1);
    Step(*stat, {2.0, 1.0, 0.0}, 2);
    EXPECT_EQ(stat->BufferedRows(), 0UL);
    Step(*stat, {6.0, 1.0, 1.5}, 3);
    stat->Free();
    const std::string text = test::ReadFile(name);
    // The comparison runs from the first data row to the end of the file, so it also fails if a
    // second row was written.
    EXPECT_EQ(text.substr(text.find("\n2010") + 1), c.row) << c.code;
  }
}

TEST_F(RoutStatisticTest, FitFormulasForPerfectBiasedAndShortSeries) {
  FitSums perfect, biased, twoPairs, flatObserved;
  for (int t = 1; t <= 8; ++t) {
    AddPair(perfect, 0.1 * t, 0.1 * t);
    AddPair(biased, t + 0.5, t);
    // A constant observation has variance (72 - 24^2 / 8) / 7 = 0, which cannot be divided by;
    // both functions are expected to answer 1.
    AddPair(flatObserved, t, 3.0);
  }
  // Two pairs are too few for a fit. The plain formula would give R^2 = 1 - 5 / 0.5 = -9, so the
  // expected 1 is a fallback, not a result.
  AddPair(twoPairs, 1.0, 2.0);
  AddPair(twoPairs, 5.0, 3.0);
  // Biased by 0.5: sum e^2 = 2, observed variance (204 - 36^2 / 8) / 7 = 6, so R^2 = 1 - (2 / 7) / 6.
  const struct {
    const FitSums& sums;
    double rSquare;
    double coeffVar;
  } cases[] = {
      {perfect, 1.0, 1.0},
      {biased, 20.0 / 21.0, 1.0},
      {twoPairs, 1.0, 1.0},
      {flatObserved, 1.0, 1.0},
  };
  for (const auto& c : cases) {
    // These are exact comparisons of doubles. Rearranging the arithmetic in the formulas can
    // change the last bit and fail here, even if the result is mathematically the same.
    EXPECT_EQ(FitRSquare(c.sums), c.rSquare);
    EXPECT_EQ(FitCoeffVar(c.sums), c.coeffVar);
  }
  EXPECT_EQ(ObservedVariance(biased), 6.0);
}

TEST_F(RoutStatisticTest, PerfectSimulationPrintsOneAndBiasedTheFormula) {
  auto stat = Make(2001);
  stat->WriteHeader("Q", "r", nullptr, 0);
  Step(*stat, {1.0, 2.0, 3.0}, 0);
  FitTable linear = MakeFitTable(3), logarithmic = MakeFitTable(3);
  for (int k = 0; k < kFitLagCount; ++k) {
    for (int t = 1; t <= 8; ++t) {
      AddPair(linear[k][1], t * 1.25, t * 1.25);
      AddPair(logarithmic[k][1], std::log(t * 1.25), std::log(t * 1.25));
      // A constant offset of 0.5 lowers R^2 to 20 / 21 = 0.9524 but leaves the coefficient of
      // variation at 1, because the errors themselves do not vary.
      AddPair(linear[k][2], t + 0.5, t);
      if (t <= 2) AddPair(linear[k][3], t, 2.0 * t);
    }
  }
  stat->WriteGoodnessOfFit(linear, logarithmic);
  const std::string text = test::ReadFile(name);
  // The third column's two pairs make no fit.
  EXPECT_NE(text.find("LIN. R-SQUARE\t0\t1.0000\t0.9524\tnan\n"), std::string::npos);
  EXPECT_NE(text.find("coeff.var.lin\t-10\t1.0000\t1.0000\tnan\n"), std::string::npos);
  EXPECT_NE(text.find("log. R-square\t10\t1.0000\tnan\tnan\n"), std::string::npos);
  // The linear coefficient at lag 0 is handed back through the records.
  for (int i = 1; i <= 3; ++i) {
    // The third column is printed as nan, but its record receives the fallback 1.0. The values 2
    // and 3 that the step left in sub-basins 2 and 3 show that sx is really overwritten.
    EXPECT_EQ(zones[i].sx, 1.0);
    EXPECT_EQ(zones[i].n, 1.0);
  }

  // Layout: the rows, then four sections of 21 lines between lines of 22 dashes.
  const auto lines = Lines(text);
  // Three header lines and one row come first. Each section is a dashed line plus lags -10 to 10,
  // 22 lines in all, and one dashed line closes the table. Lag 0 is therefore the eleventh line of
  // its section.
  ASSERT_EQ(lines.size(), 4u + 4 * 22 + 1);
  EXPECT_EQ(lines[4], "----------------------");
  EXPECT_EQ(lines[5].substr(0, 18), "lin. R-square\t-10\t");
  EXPECT_EQ(lines[15].substr(0, 16), "LIN. R-SQUARE\t0\t");
  EXPECT_EQ(lines[4 + 22], "----------------------");
  EXPECT_EQ(lines[4 + 22 + 1 + 10].substr(0, 16), "LOG. R-SQUARE\t0\t");
  EXPECT_EQ(lines[4 + 44 + 1 + 10].substr(0, 16), "COEFF.VAR.LIN\t0\t");
  EXPECT_EQ(lines[4 + 66 + 1 + 10].substr(0, 16), "COEFF.VAR.LOG\t0\t");
  EXPECT_EQ(lines.back(), "----------------------");
}

// Two gauged sub-basins with storm hydrographs; the model lags two steps behind, with a
// volume error. The printed fit must agree with the textbook formulas at every lag:
// R^2 = NSE = 1 - SSE / SST, and the coefficient of variation = NSE + n * VE^2 / SST, where
// VE = sum(s - o) / n is the volume error per step.
TEST_F(RoutStatisticTest, FitAgreesWithTextbookEfficiencyAndVolumeError) {
  const int steps = 140;
  // Index 0 is unused and sub-basin 3 gets no pairs, which makes its column the nan case.
  std::vector<std::vector<double>> observed(4, std::vector<double>(steps)), simulated = observed;
  for (int t = 0; t < steps; ++t) {
    const double storm1 = 40.0 * std::exp(-std::pow((t - 30.0) / 6.0, 2));
    const double storm2 = 25.0 * std::exp(-std::pow((t - 85.0) / 10.0, 2));
    // Base flow outweighs the sine and cosine terms, so both observed and simulated series stay
    // above zero, as the logarithms below require.
    observed[1][t] = 5.0 + storm1 + storm2 + 2.0 * std::sin(t / 5.0);
    observed[2][t] = 1.2 + 0.3 * storm1 + 0.6 * storm2 + 0.1 * std::cos(t / 3.0);
  }
  for (int t = 0; t < steps; ++t) {
    const int earlier = std::max(0, t - 2);
    simulated[1][t] = 0.9 * observed[1][earlier] + 1.5 + 0.8 * std::sin(1.7 * t);
    simulated[2][t] = 1.1 * observed[2][earlier] - 0.05 + 0.02 * std::cos(2.3 * t);
  }
  FitTable linear = MakeFitTable(3), logarithmic = MakeFitTable(3);
  for (int lag = -kFitLagMax; lag <= kFitLagMax; ++lag) {
    for (int zone = 1; zone <= 2; ++zone) {
      for (int t = 0; t < steps; ++t) {
        // Simulated step t is paired with observed step t + lag, and pairs that reach past either
        // end are dropped: 140 at lag 0, 130 at lag 10 or -10.
        if (t + lag < 0 || t + lag >= steps) continue;
        const double s = simulated[zone][t], o = observed[zone][t + lag];
        AddPair(linear[lag + kFitLagMax][zone], s, o);
        AddPair(logarithmic[lag + kFitLagMax][zone], std::log(s), std::log(o));
      }
    }
  }

  // The higher precision prints enough decimals for the 2e-9 tolerance used below.
  auto stat = Make(2001, 10);
  stat->WriteHeader("Q", "r", nullptr, 0);
  stat->WriteGoodnessOfFit(linear, logarithmic);
  const std::string text = test::ReadFile(name);

  for (const bool useLog : {false, true}) {
    for (int lag = -kFitLagMax; lag <= kFitLagMax; ++lag) {
      const std::string lower = useLog ? "log" : "lin";
      const std::string upper = useLog ? "LOG" : "LIN";
      // The line of lag 0 is written in capitals, so the label to look for depends on the lag.
      const auto rSquare = FitLine(text, lag == 0 ? upper + ". R-SQUARE" : lower + ". R-square", lag);
      const auto coeffVar = FitLine(text, lag == 0 ? "COEFF.VAR." + upper : "coeff.var." + lower, lag);
      ASSERT_EQ(rSquare.size(), 3u);
      ASSERT_EQ(coeffVar.size(), 3u);
      for (int zone = 1; zone <= 2; ++zone) {
        std::vector<double> s, o;
        for (int t = 0; t < steps; ++t) {
          if (t + lag < 0 || t + lag >= steps) continue;
          s.push_back(useLog ? std::log(simulated[zone][t]) : simulated[zone][t]);
          o.push_back(useLog ? std::log(observed[zone][t + lag]) : observed[zone][t + lag]);
        }
        const double n = static_cast<double>(o.size());
        double mean = 0.0;
        for (const double v : o) mean += v / n;
        double sst = 0.0, sse = 0.0, volumeError = 0.0;
        for (std::size_t i = 0; i < o.size(); ++i) {
          sst += (o[i] - mean) * (o[i] - mean);
          sse += (s[i] - o[i]) * (s[i] - o[i]);
          volumeError += (s[i] - o[i]) / n;
        }
        // The printed R^2 divides SSE / (n - 1) by SST / (n - 1), so n - 1 cancels and NSE
        // remains. The coefficient of variation uses the variance of the errors, (SSE - n * VE^2)
        // / (n - 1), which adds n * VE^2 / SST.
        const double nse = 1.0 - sse / sst;
        SCOPED_TRACE(testing::Message() << (useLog ? "log" : "lin") << " lag " << lag << " zone " << zone);
        EXPECT_NEAR(rSquare[zone - 1], nse, 2e-9);
        EXPECT_NEAR(coeffVar[zone - 1], nse + n * volumeError * volumeError / sst, 2e-9);
        if (!useLog && lag == 0) {
          // The record holds the coefficient unrounded, hence a much tighter tolerance than for
          // the printed text.
          EXPECT_NEAR(zones[zone].sx, nse + n * volumeError * volumeError / sst, 1e-12);
        }
      }
      EXPECT_TRUE(std::isnan(rSquare[2]));  // no pairs for the third sub-basin
    }
  }
  // The model lags two steps: the best fit is at lag -2.
  const auto atLag = [&](int lag) { return FitLine(text, lag == 0 ? "LIN. R-SQUARE" : "lin. R-square", lag)[0]; };
  for (int lag = -kFitLagMax; lag <= kFitLagMax; ++lag) {
    if (lag != -2) {
      EXPECT_LT(atLag(lag), atLag(-2)) << lag;
    }
  }
}

TEST_F(RoutStatisticTest, TotalOnlyAndSelectedKinds) {
  FitTable linear = MakeFitTable(3), logarithmic = MakeFitTable(3);
  for (int t = 1; t <= 8; ++t) AddPair(linear[kFitLagMax][2], t + 0.5, t);

  auto dates = Make(1001);
  EXPECT_EQ(dates->ValueCount(), 1);
  dates->WriteHeader("Q", "r", nullptr, 0);
  Step(*dates, {1.0, 2.0, 3.0}, 5);
  FitTable spread = MakeFitTable(3);
  for (int t = 1; t <= 8; ++t) AddPair(spread[kFitLagMax][2], 1.5 * t, t);  // var(e) = var(o) / 4
  // Code 1001 prints no sub-basin column, yet the pairs of sub-basin 2 are enough to get the table
  // with its labels.
  dates->WriteGoodnessOfFit(spread, logarithmic);
  const auto lines = Lines(test::ReadFile(name));
  EXPECT_EQ(lines[0], "YY\tMM\tDD\tHH");
  EXPECT_EQ(lines[2], "--\t--\t--\t--");
  EXPECT_EQ(lines[3], "2010\t 3\t 4\t 5");
  EXPECT_EQ(lines[5], "lin. R-square\t-10");
  EXPECT_EQ(lines[15], "LIN. R-SQUARE\t0");
  EXPECT_EQ(zones[2].sx, 0.75);  // stored for every zone, printed or not
  EXPECT_EQ(zones[1].sx, 1.0);

  // The selection names zone codes, not indices. Two selected sub-basins give a valueCount of 3,
  // one more than the columns.
  auto selected = Make(5001, 5, {102, 103});
  StatisticsRegistry registry;
  EXPECT_EQ(selected->WriteHeader("Q", "r", registry.Entries(), registry.Capacity()), 1);
  EXPECT_EQ(registry[1].valueCount, 3);
  Step(*selected, {1.0, 2.0, 3.0}, 6);
  selected->WriteGoodnessOfFit(linear, logarithmic);
  const std::string text = test::ReadFile(name);
  EXPECT_EQ(Lines(text)[0], "YY\tMM\tDD\tHH\t\"102\"\t\"103\"");
  EXPECT_EQ(Lines(text)[2], "--\t--\t--\t--\t0.3000000\t0.5000000");
  EXPECT_EQ(Lines(text)[3], "2010\t 3\t 4\t 6\t2.00000\t3.00000");
  // Only sub-basin 2 has pairs, and it is now the first printed column; sub-basin 3 follows as
  // nan.
  EXPECT_NE(text.find("LIN. R-SQUARE\t0\t0.9524\tnan\n"), std::string::npos);
  EXPECT_NE(text.find("coeff.var.log\t7\tnan\tnan\n"), std::string::npos);
}

// Observations of another year, or of no printed sub-basin: no step was compared, and the table
// says so instead of a block of perfect fits.
TEST_F(RoutStatisticTest, NoObservedPairsWritesNoFit) {
  const struct {
    const char* what;
    int code;
    int pairedZone;  // 0: none
  } cases[] = {
      {"no pairs at all", 2001, 0},
      {"pairs only for a sub-basin not printed", 5001, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FitTable linear = MakeFitTable(3), logarithmic = MakeFitTable(3);
    if (c.pairedZone > 0) {
      // These pairs would make a valid fit for sub-basin 1, but the selection prints only 102 and
      // 103, so they must not bring out the table.
      for (int t = 1; t <= 8; ++t) AddPair(linear[kFitLagMax][c.pairedZone], t + 0.5, t);
    }
    auto stat = c.code >= 5000 ? Make(c.code, 5, {102, 103}) : Make(c.code);
    stat->WriteHeader("Q", "r", nullptr, 0);
    Step(*stat, {1.0, 2.0, 3.0}, 1);
    stat->WriteGoodnessOfFit(linear, logarithmic);
    const std::string text = test::ReadFile(name);
    const std::string tail = std::string("----------------------\n") + kNoFitLine + "----------------------\n";
    // Stops the test if the text is too short, because the unsigned subtraction below would wrap
    // round.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
    EXPECT_EQ(text.find("R-SQUARE"), std::string::npos) << text;
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo
