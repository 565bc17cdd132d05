/*
 * Turns the count of finished steps and the wall time into the text of a progress line. Step does
 * the bookkeeping and the estimate on each call and hands the figures to Format, which keeps no
 * state and only lays them out. Nothing is printed here: the text goes back to the caller.
 */
#include "app/progress_line.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/modell_application.h"

namespace kalmo {

// Hours and passes are raised to at least 1 because their product divides the share in Step.
ProgressLine::ProgressLine(std::int64_t firstHour, std::int64_t lastHour, int passes, double intervalSeconds)
    : firstHour_(firstHour),
      hours_(std::max<std::int64_t>(1, lastHour - firstHour + 1)),
      passes_(std::max(1, passes)),
      interval_(intervalSeconds) {}

std::optional<std::string> ProgressLine::Step(std::int64_t hour, std::int64_t day, std::int64_t month,
                                              std::int64_t year, int pass, double wallSeconds) {
  ++steps_;
  // The step is already counted, so the rate also covers steps that show no line. A step without a
  // date leaves lastLine_ alone, and the next dated one can still report.
  if (!(wallSeconds - lastLine_ >= interval_) || year == -9999) return std::nullopt;
  lastLine_ = wallSeconds;
  // The share from the model hours done, so that the time left follows the model's pace
  // rather than a count of steps the run does not know in advance.
  const std::int64_t done = HoursSinceEpoch(StepDate{hour, day, month, year}) - firstHour_ + 1;
  // With 2 passes of 100 hours, hour 50 of pass 2 gives (100 + 50) / 200 = 0.75. The clamp holds
  // dates outside the run's hours within 0 to 1.
  const double share = std::clamp(
      (static_cast<double>(std::max(1, pass) - 1) * static_cast<double>(hours_) + static_cast<double>(done)) /
          (static_cast<double>(passes_) * static_cast<double>(hours_)),
      0.0, 1.0);
  // At a share of 0.75 after 300 s, 300 * 0.25 / 0.75 leaves 100 s.
  const double left = share > 0 ? wallSeconds * (1.0 - share) / share : 0.0;
  return Format(hour, day, month, year, share, static_cast<double>(steps_) / wallSeconds, left);
}

std::string ProgressLine::Format(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year,
                                 double share, double stepsPerSecond, double secondsLeft) {
  char rate[32];
  std::snprintf(rate, sizeof rate, stepsPerSecond >= 10 ? "%.0f" : "%.2g", stepsPerSecond);
  // Rounding comes before the unit is chosen, so 59.6 s shows as "1 min 00 s", not "60 s".
  const auto left = static_cast<std::int64_t>(std::llround(std::max(0.0, secondsLeft)));
  char remaining[48];
  if (left >= 3600) {
    std::snprintf(remaining, sizeof remaining, "%lld h %02lld min", static_cast<long long>(left / 3600),
                  static_cast<long long>(left % 3600 / 60));
  } else if (left >= 60) {
    std::snprintf(remaining, sizeof remaining, "%lld min %02lld s", static_cast<long long>(left / 60),
                  static_cast<long long>(left % 60));
  } else {
    std::snprintf(remaining, sizeof remaining, "%lld s", static_cast<long long>(left));
  }
  char line[160];
  std::snprintf(line, sizeof line, "progress: %lld.%lld.%lld %lld h, %.1f %% of the run, %s steps/s, %s left",
                static_cast<long long>(day), static_cast<long long>(month), static_cast<long long>(year),
                static_cast<long long>(hour), 100.0 * share, rate, remaining);
  return line;
}

}  // namespace kalmo
