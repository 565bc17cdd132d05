/*
 * Turns the zone sums of a run into table rows and closes the table with coefficients that compare
 * calculated with observed series. The constructor sizes parallel calculated and observed arrays,
 * WriteHeader fills them and registers the two sets as neighbours, and StoreStep buffers rows
 * while refreshing the calculated values. WriteGoodnessOfFit comes after the last step, since it
 * flushes the rows and then overwrites the zone sums. An output kind below 1 turns these steps
 * off. Storing a row, writing the fit and freeing all hold RowMutex.
 */
#include "framework/routstatistic.h"

#include <algorithm>

#include "framework/signal_control.h"

namespace kalmo {

namespace {

constexpr const char* kFitSeparator = "----------------------\n";

// A lag row or zone outside the table yields a shared all-zero record. Its pair count of 0 makes
// the caller print "nan", so a table smaller than the zone list needs no check elsewhere.
const FitSums& FitRecord(const FitTable& table, int lagRow, int zone) {
  static const FitSums kEmpty{};
  if (lagRow < 0 || static_cast<std::size_t>(lagRow) >= table.size()) return kEmpty;
  const auto& records = table[static_cast<std::size_t>(lagRow)];
  if (zone < 0 || static_cast<std::size_t>(zone) >= records.size()) return kEmpty;
  return records[static_cast<std::size_t>(zone)];
}

// The negated comparison also catches a NaN variance. A result of 1 can therefore mean that the
// observations do not vary, not only that the error is zero.
double OneMinusRatio(double numerator, double observedVariance) {
  if (!(observedVariance > 0.0) || numerator == 0.0) return 1.0;
  return 1.0 - numerator / observedVariance;
}

}  // namespace

// Rows are lags and columns are zone numbers used directly as indexes, hence the one extra record
// for the unused zone 0.
FitTable MakeFitTable(int zoneCount) {
  return FitTable(kFitLagCount, std::vector<FitSums>(static_cast<std::size_t>(std::max(0, zoneCount)) + 1));
}

// Sample variance from running sums, so no series has to be kept. Observations 1, 2, 3 give (14 -
// 6 * 6 / 3) / 2 = 1.
double ObservedVariance(const FitSums& s) {
  if (!(s.observedCount > 2.0)) return 0.0;
  return (s.squaredObservedSum - s.observedSum * s.observedSum / s.observedCount) / (s.observedCount - 1.0);
}

// A constant offset between the series counts as error here. Three pairs that each differ by 1,
// against an observed variance of 1, give 1 - (3 / 2) / 1 = -0.5.
double FitRSquare(const FitSums& s) {
  if (!(s.pairCount > 2.0)) return 1.0;
  return OneMinusRatio(s.squaredDifferenceSum / (s.pairCount - 1.0), ObservedVariance(s));
}

// Subtracting the mean difference removes a constant offset: three differences of 1 leave (3 - 3 *
// 3 / 3) / 2 = 0 and thus a coefficient of 1, where FitRSquare would give -0.5 at an observed
// variance of 1.
double FitCoeffVar(const FitSums& s) {
  if (!(s.pairCount > 2.0)) return 1.0;
  const double errorVariance =
      (s.squaredDifferenceSum - s.differenceSum * s.differenceSum / s.pairCount) / (s.pairCount - 1.0);
  return OneMinusRatio(errorVariance, ObservedVariance(s));
}

routstatistic::routstatistic(int& failed, DiagnosticsLog* logIn, GridMatrix fractionGridIn, int fractionRowsIn,
                             int fractionColsIn, ZoneRecord* zonesIn, const double* columnFractionsIn, int zoneCountIn,
                             int code, int precisionIn, std::string& fileNameIn, const std::string* directoryIn,
                             int selectedCountIn, const int* selectedCodesIn)
    : zonalstatistic(failed, logIn, fractionGridIn, fractionRowsIn, fractionColsIn, zonesIn, zoneCountIn, code,
                     precisionIn, fileNameIn, directoryIn, selectedCountIn, selectedCodesIn) {
  columnFractions.assign(static_cast<std::size_t>(zoneCount) + 1, 0.0);
  // The source must hold zoneCount + 1 values, because slot 0 is copied too and zones count from
  // 1.
  if (columnFractionsIn) std::copy(columnFractionsIn, columnFractionsIn + zoneCount + 1, columnFractions.begin());
  if (kind < 1) return;
  // No total column. The registered count stays columns + 1, because the coupling exchange
  // reads columns 1..valueCount - 1: every sub-basin, the last one included.
  const int columns = ColumnCount();
  valueCount = columns + 1L;
  observedValueCount = valueCount;
  // Columns count from 1 and valueCount itself must stay a valid index: 5 columns give a
  // valueCount of 6 and 7 slots, 0 to 6.
  const std::size_t slots = static_cast<std::size_t>(columns) + 2;
  observedValues.assign(slots, 0.0);
  observedExchangeSums.assign(slots, 0.0);
  observedAreaFractions.assign(slots, 0.0);
  observedZoneCodes.assign(slots, 0);
  latestValues.resize(std::max(latestValues.size(), slots), 0.0);
  exchangeSums.resize(std::max(exchangeSums.size(), slots), 0.0);
  areaFractions.resize(std::max(areaFractions.size(), slots), 0.0);
  zoneCodes.resize(std::max(zoneCodes.size(), slots), 0);
  observedTitle = "observed Runoff";
}

// Returns the registry index of the observed entry, which sits directly behind the calculated one:
// 5 when entries 4 and 5 are taken. Without a registry the file is still written and the result is
// -1.
int routstatistic::WriteHeader(const std::string& titleIn, const std::string& module, StatisticsRegistryEntry* registry,
                               int registrySize) {
  if (kind < 1) return -1;
  SigintIgnoredScope sigint(false);
  LeaveRegistry();
  title = titleIn + "_submodel:" + module;

  const int columns = ColumnCount();
  for (int j = 1; j <= columns; ++j) {
    const int zone = ColumnZone(j);
    latestValues[j] = exchangeSums[j] = 0.0;
    observedValues[j] = observedExchangeSums[j] = 0.0;
    // Both sets get the same codes and fractions, so column j means the same zone in the
    // calculated and the observed entry.
    zoneCodes[j] = observedZoneCodes[j] = ZoneCodeAsUnsigned(zones[zone].zonenwert);
    areaFractions[j] = observedAreaFractions[j] = columnFractions[static_cast<std::size_t>(zone)];
  }

  WriteNewFile([&] {
    std::fputs("YY\tMM\tDD\tHH", file);
    for (int j = 1; j <= columns; ++j) std::fprintf(file, "\t\"%.0lf\"", zones[ColumnZone(j)].zonenwert);
    std::fputc('\n', file);
    std::fprintf(file, "%s\n", title.c_str());
    std::fputs("--\t--\t--\t--", file);
    for (int j = 1; j <= columns; ++j) std::fprintf(file, "\t%.7lf", areaFractions[j]);
    std::fputc('\n', file);
  });

  for (int i = 0; registry && i < registrySize; ++i) {
    if (!registry[i].IsFree()) continue;
    TakeRegistryEntry(registry[i], {year, month, day, hour}, valueCount, latestValues.data(), exchangeSums.data(),
                      areaFractions.data(), title.c_str(), zoneCodes.data());
    if (i + 1 >= registrySize || !registry[i + 1].IsFree()) return -1;
    TakeRegistryEntry(registry[i + 1], {observedYear, observedMonth, observedDay, observedHour}, observedValueCount,
                      observedValues.data(), observedExchangeSums.data(), observedAreaFractions.data(),
                      observedTitle.c_str(), observedZoneCodes.data());
    return i + 1;
  }
  return -1;
}

void routstatistic::StoreStep(long y, long m, long d, long h) {
  if (kind <= 0) return;
  FoldZoneRecordResidues(zones, zoneCount + 1, residues.data());
  if (stepsPerRow > 1) AddBackSavedSteps(1, zoneCount);
  // With stepsPerRow 4, a call that finds stepsInRow at 3 saves its sums and returns; one that
  // finds 4 goes on to write the row and sets the counter back to 0.
  if (stepsInRow < stepsPerRow) {
    if (stepsPerRow > 1) SaveStep(0, zoneCount);
    return;
  }

  const std::lock_guard<std::recursive_mutex> lock(RowMutex());
  rowValues = 0;
  double* row = BeginRow(y, m, d, h);
  year = observedYear = y;
  month = observedMonth = m;
  day = observedDay = d;
  hour = observedHour = h;
  int nextSelected = 1;
  for (int i = 1; i <= zoneCount; ++i) {
    // The cursor moves only on a match, so selectedZone must be ascending. With 3, 7 both are
    // stored; with 7, 3 the loop has passed zone 3 by the time the cursor reaches it.
    const bool store = kind == 2 || kind == 4 ||
                       ((kind == 5 || kind == 6) && nextSelected <= selectedCount && selectedZone[nextSelected] == i);
    if (!store) continue;
    if (kind == 5 || kind == 6) ++nextSelected;
    const ZoneRecord& z = zones[i];
    // Mathematically sx / RelCellSum: sx 12, n 4 and RelCellSum 3 give 3 * 4 / 3 = 4. A zone
    // without cells or weight stores 0 instead of dividing by zero.
    const double value = z.n > 0.0 && z.RelCellSum != 0.0 ? (z.sx / z.n) * (z.n / z.RelCellSum) : 0.0;
    ++rowValues;
    // Indexed by output column, not by zone, so a selection fills the slots from 1 without gaps.
    row[rowValues] = latestValues[rowValues] = value;
  }
  EndRow(static_cast<long>(rowValues));
  if (stepsPerRow > 1) ClearSavedSteps();
  stepsInRow = 0;
  if (bufferedRows >= rowCapacity) Flush();
}

void routstatistic::WriteGoodnessOfFit(const FitTable& linear, const FitTable& logarithmic) {
  const std::lock_guard<std::recursive_mutex> lock(RowMutex());
  if (kind <= 0) return;
  // Rows still in the buffer must reach the file before the fit is appended behind them.
  Flush();
  SigintIgnoredScope sigint(false);
  Open("a+");

  // The printed columns, and whether any of them was compared with an observation at all.
  std::vector<int> printedZones;
  int nextSelected = 1;
  for (int i = 1; i <= zoneCount; ++i) {
    // The linear coefficient at lag 0 goes back through the records, printed or not.
    zones[i].sx = FitCoeffVar(FitRecord(linear, kFitLagMax, i));
    zones[i].n = 1.0;
    bool printed = kind == 2 || kind == 4;
    if ((kind == 5 || kind == 6) && nextSelected <= selectedCount && selectedZone[nextSelected] == i) {
      printed = true;
      ++nextSelected;
    }
    if (printed) printedZones.push_back(i);
  }
  bool anyPair = false;
  // One pair at any lag of a printed column is enough to print the full sections; columns with too
  // few pairs then show "nan" individually.
  for (int row = 0; row < kFitLagCount && !anyPair; ++row) {
    for (const int i : printedZones) anyPair = anyPair || FitRecord(linear, row, i).pairCount > 0.0;
  }
  if (!printedZones.empty() && !anyPair) {
    // A fit of nothing would read as a perfect one.
    std::fputs(kFitSeparator, file);
    std::fputs(kNoFitLine, file);
    std::fputs(kFitSeparator, file);
    Close();
    return;
  }

  struct Section {
    const char* label;
    const char* labelAtZero;
    const FitTable* table;
    bool coeffVar;
  };
  // The upper-case label marks the lag 0 line among the shifted ones.
  const Section sections[4] = {{"lin. R-square\t%d", "LIN. R-SQUARE\t%d", &linear, false},
                               {"log. R-square\t%d", "LOG. R-SQUARE\t%d", &logarithmic, false},
                               {"coeff.var.lin\t%d", "COEFF.VAR.LIN\t%d", &linear, true},
                               {"coeff.var.log\t%d", "COEFF.VAR.LOG\t%d", &logarithmic, true}};
  for (const Section& section : sections) {
    std::fputs(kFitSeparator, file);
    for (int lag = -kFitLagMax; lag <= kFitLagMax; ++lag) {
      std::fprintf(file, lag == 0 ? section.labelAtZero : section.label, lag);
      for (const int i : printedZones) {
        // Lags run from -kFitLagMax but table rows from 0, so the shift maps the most negative lag
        // to row 0.
        const FitSums& sums = FitRecord(*section.table, lag + kFitLagMax, i);
        // Two pairs or fewer make no fit: an ungauged column, or one whose gauge has no values
        // at the run's dates.
        if (!(sums.pairCount > 2.0)) {
          std::fputs("\tnan", file);
          continue;
        }
        const double value = section.coeffVar ? FitCoeffVar(sums) : FitRSquare(sums);
        std::fprintf(file, "\t%.*lf", precision - 1, value);
      }
      std::fputc('\n', file);
    }
  }
  std::fputs(kFitSeparator, file);
  Close();
}

void routstatistic::Free() {
  const std::lock_guard<std::recursive_mutex> lock(RowMutex());
  if (kind >= 1) {
    // The registry was handed pointers into these arrays, so the entries are given up before the
    // memory is released.
    LeaveRegistry();
    observedValues = {};
    observedExchangeSums = {};
    observedAreaFractions = {};
    observedZoneCodes = {};
    observedTitle = {};
  }
  zonalstatistic::Free();
}

}  // namespace kalmo
