/*
 * Checks the progress line in two stages: first the text built from a share, a rate and a time
 * left, then when lines appear and what they say over a simulated run. No real clock is involved,
 * since each step hands its own wall time to the progress object. Because that object remembers
 * earlier steps, the spin-up test must play its passes in order on one instance.
 */
#include "app/progress_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/modell_application.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

TEST(ProgressLineFormat, DateShareRateAndTimeLeft) {
  const struct {
    double share, rate, left;
    const char* expected;
  } cases[] = {
      {0.423, 125.4, 200, "progress: 14.5.2020 7 h, 42.3 % of the run, 125 steps/s, 3 min 20 s left"},
      {0.5, 3.25, 7384, "progress: 14.5.2020 7 h, 50.0 % of the run, 3.2 steps/s, 2 h 03 min left"},
      {1.0, 0.04, 0.4, "progress: 14.5.2020 7 h, 100.0 % of the run, 0.04 steps/s, 0 s left"},
  };
  // The cases cover rounding and units: a rate of 3.25 prints as 3.2, and 7384 s, which is 2 h 3
  // min 4 s, drops its seconds.
  for (const auto& c : cases) EXPECT_EQ(ProgressLine::Format(7, 14, 5, 2020, c.share, c.rate, c.left), c.expected);
}

// Two days of hourly steps from 1 May 2020, 1 h, each taking a second of wall time.
struct Lines {
  std::vector<std::string> lines;
  std::vector<int> steps;
};

Lines TwoDays(ProgressLine& progress, int pass) {
  Lines run;
  int step = 0;
  for (int day = 1; day <= 2; ++day) {
    for (int hour = 1; hour <= 24; ++hour) {
      ++step;
      // Wall time runs on across passes while the step number restarts: step 2 of pass 2 comes at
      // 2 + 48 = 50 s.
      if (auto line = progress.Step(hour, day, 5, 2020, pass, step + 48.0 * (pass - 1))) {
        run.lines.push_back(*line);
        run.steps.push_back(step);
      }
    }
  }
  return run;
}

TEST(ProgressLineStep, AtMostOneLinePerIntervalWithTheShareOfModelHours) {
  const auto first = HoursSinceEpoch(StepDate{1, 1, 5, 2020});
  const auto last = HoursSinceEpoch(StepDate{24, 2, 5, 2020});
  ProgressLine progress(first, last, 1, 5.0);
  const Lines run = TwoDays(progress, 1);
  EXPECT_EQ(run.steps, (std::vector<int>{5, 10, 15, 20, 25, 30, 35, 40, 45}));
  // After 10 of 48 hours in 10 s: 20.8 %, one step a second, 38 s for the other 38 hours.
  EXPECT_EQ(run.lines[1], "progress: 1.5.2020 10 h, 20.8 % of the run, 1 steps/s, 38 s left");
  EXPECT_EQ(run.lines.back(), "progress: 2.5.2020 21 h, 93.8 % of the run, 1 steps/s, 3 s left");
}

TEST(ProgressLineStep, SpinUpPassesShareTheRun) {
  const auto first = HoursSinceEpoch(StepDate{1, 1, 5, 2020});
  const auto last = HoursSinceEpoch(StepDate{24, 2, 5, 2020});
  ProgressLine progress(first, last, 2, 5.0);
  // The lines are discarded, but the pass must run: its last line comes at 45 s, which makes 50 s
  // the next one due.
  TwoDays(progress, 1);
  const Lines second = TwoDays(progress, 2);
  ASSERT_FALSE(second.lines.empty());
  // Step 2 of the second pass, 50 s in: (48 + 2) of 96 hours.
  EXPECT_EQ(second.steps.front(), 2);
  EXPECT_EQ(second.lines.front(), "progress: 1.5.2020 2 h, 52.1 % of the run, 1 steps/s, 46 s left");
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo
