// The console's progress line of a long run: the model date, the share of the run done, the
// steps per second and the time left, at most once every few seconds of wall time.

#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kalmo {

class ProgressLine {
 public:
  // The run's steps go from the hour key `firstHour` to `lastHour` (HoursSinceEpoch), `passes`
  // times (the spin-up's repetitions); a line at most every `intervalSeconds` of wall time.
  ProgressLine(std::int64_t firstHour, std::int64_t lastHour, int passes, double intervalSeconds);

  // Counts a step of pass `pass` (from 1) that ended at `hour` (HoursSinceEpoch), at
  // `wallSeconds` since the loop began; the line to show when one is due.
  std::optional<std::string> Step(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year, int pass,
                                  double wallSeconds);

  // "progress: 14.5.2020 7 h, 42.3 % of the run, 125 steps/s, 3 min 20 s left".
  static std::string Format(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year, double share,
                            double stepsPerSecond, double secondsLeft);

 private:
  std::int64_t firstHour_;
  std::int64_t hours_;  // hours of one pass, at least 1
  int passes_;
  double interval_;
  double lastLine_ = 0.0;
  std::int64_t steps_ = 0;
};

}  // namespace kalmo
