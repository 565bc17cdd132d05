#pragma once
// The table of routed discharge per sub-basin: a zonal statistics table with one column per
// sub-basin and no total, filled on the routing's process without a reduction, with a second
// registry block for the observed discharge and, at the end of the run, the goodness of fit
// of simulated to observed discharge for time lags of -10..+10 steps.

#include <cstdint>
#include <string>
#include <vector>

#include "framework/zonalstatistic.h"

namespace kalmo {

// Running sums of one sub-basin and lag, accumulated by the routing; e = simulated - observed.
struct FitSums {
  double pairCount = 0.0;             // n_e
  double differenceSum = 0.0;         // sum of e
  double squaredDifferenceSum = 0.0;  // sum of e^2
  double observedCount = 0.0;         // n_o
  double observedSum = 0.0;           // sum of o
  double squaredObservedSum = 0.0;    // sum of o^2
};
static_assert(sizeof(FitSums) == 6 * sizeof(double), "six doubles per record");

inline constexpr int kFitLagMax = 10;
// Between the lines of dashes in place of the fit when no printed column was compared with an
// observed discharge.
inline constexpr const char* kNoFitLine = "no goodness of fit: no step was compared with an observed discharge\n";
inline constexpr int kFitLagCount = 2 * kFitLagMax + 1;

// [lag + 10][zone]: 21 lags, each with records for zones 0..zoneCount (0 unused).
using FitTable = std::vector<std::vector<FitSums>>;
FitTable MakeFitTable(int zoneCount);

// Sample variance of the observed values; 0 with two values or fewer.
double ObservedVariance(const FitSums& sums);
// 1 - (sum e^2 / (n_e - 1)) / s_o: the Nash-Sutcliffe efficiency.
double FitRSquare(const FitSums& sums);
// 1 - var(e) / s_o: the efficiency with the volume error (mean of e) taken out.
// Both are 1 with two pairs or fewer, without observed variance, or with a zero numerator.
double FitCoeffVar(const FitSums& sums);

class routstatistic : public zonalstatistic {
 public:
  // As zonalstatistic; `columnFractions` (zones 0..zoneCount) are printed in the third header line.
  routstatistic(int& failed, DiagnosticsLog* log, GridMatrix fractionGrid, int fractionRows, int fractionCols,
                ZoneRecord* zones, const double* columnFractions, int zoneCount, int code, int precision,
                std::string& fileName, const std::string* directory, int selectedCount, const int* selectedCodes);

  // Writes the header on the calling process and registers the simulated block in the first
  // free entry i and the observed block in entry i + 1. Returns i + 1, the observed block's
  // entry; -1 when the statistic is off or the observed block found no free entry after i.
  int WriteHeader(const std::string& title, const std::string& module, StatisticsRegistryEntry* registry,
                  int registrySize) override;
  void Free() override;
  // Appends the four fit sections (R-square and coefficient of variation, linear and logarithmic)
  // after the buffered rows, "nan" where a column had two pairs or fewer, or kNoFitLine alone
  // when no printed column had a pair; stores each zone's linear coefficient at lag 0 in its
  // record (sx = value, n = 1).
  virtual void WriteGoodnessOfFit(const FitTable& linear, const FitTable& logarithmic);
  // Completes the step from the records as the caller filled them (no reduction).
  virtual void StoreStep(long year, long month, long day, long hour);

  long ObservedValueCount() const { return observedValueCount; }
  double* ObservedValues() { return observedValues.data(); }

 protected:
  std::vector<double> columnFractions;  // by zone
  long observedYear = 0, observedMonth = 0, observedDay = 0, observedHour = 0;
  long observedValueCount = 0;
  std::vector<double> observedValues;
  std::vector<double> observedExchangeSums;
  std::vector<double> observedAreaFractions;
  std::string observedTitle;
  std::vector<std::uint64_t> observedZoneCodes;
};

}  // namespace kalmo
