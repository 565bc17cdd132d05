#include "routing/routingclass.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "framework/diagnostics_log.h"

namespace kalmo {

routingclass::routingclass(int& errorCode, DiagnosticsLog* logIn, const SubmodelContext& settings, int subbasinCountIn,
                           double timeStepIn, double totalAreaIn, double relativeAreaFactorIn,
                           const RoutingElementCounts& counts, int routingCodeIn, RelativeAreaArrays* abfrelIn,
                           const std::vector<int>* codeIndexIn, int tracerCountIn, TracerTable* tracerTableIn,
                           int lakeSwitchIn, int readGridsIn)
    : modelobject(logIn, settings.controlFileName, 0, settings.asciiOutput, settings.doubleOutput,
                  settings.netcdfOutput, settings.inputDirectory, settings.outputDirectory,
                  settings.cellCountsPerProcess, settings.haloSendList, settings.haloReceiveList, settings.hruMode,
                  settings.hruList) {
  errorCode = 0;
  try {
    moduleName = "routingmodel";
    ncols = settings.ncols;
    nrows = settings.nrows;
    xllcorner = settings.xllcorner;
    yllcorner = settings.yllcorner;
    cellsize = settings.cellsize;
    nodata = settings.nodata;
    gridTable = settings.gridTable;
    // An extern inflow's series is checked at set-up to reach the run's end.
    SetEndDate(settings.endYear, settings.endMonth, settings.endDay, settings.endHour);
    subbasinCount = subbasinCountIn;
    timeStep = timeStepIn;
    totalArea = totalAreaIn;
    relativeAreaFactor = relativeAreaFactorIn;
    olCount = counts.ol;
    sumtribCount = counts.sumtrib;
    ampersandCount = counts.ampersand;
    inflowCount = counts.zl;
    abstractionCount = counts.al;
    reservoirCount = counts.sp;
    routingCode = routingCodeIn;
    abfrel = abfrelIn;
    codeIndex = codeIndexIn;
    tracerCount = tracerCountIn;
    tracerTable = tracerTableIn;
    lakeSwitch = lakeSwitchIn;
    readGrids = readGridsIn;

    const auto n = static_cast<std::size_t>(ChannelCount()) + 1;
    const auto components = static_cast<std::size_t>(tracerCount) + 1;
    handOver.assign(components, 0.0);
    channelCodes.assign(n, 0);
    channelCodes[0] = routingCode;
    memberLists.assign(n, {});
    relativeAreas.assign(n + static_cast<std::size_t>(ampersandCount), 0.0);
    const int own = SubbasinIndex(routingCode);
    if (abfrel && own > 0 && own < static_cast<int>(abfrel->areaFraction.size()))
      relativeAreas[0] = abfrel->areaFraction[static_cast<std::size_t>(own)];
    for (auto* a : {&kMain, &kFlood, &widthMain, &widthFlood, &manningMain, &manningFlood, &depthMain, &sqrtSlope,
                    &reachLength, &channelArea, &logStep, &qMin, &qMax, &intervals})
      a->assign(n, 0.0);
    wqtab.assign(n, WqTable{});
    if (inflowCount > 0) {
      const auto z = static_cast<std::size_t>(inflowCount) + 1;
      inflowTables.resize(z);
      for (auto& t : inflowTables) t = std::make_unique<TimeSeriesTable>();
      inflowNumbers.assign(z, 0);
      inflowModes.assign(z, 0);
      inflowFiles.assign(z, {});
      inflowFirst.assign(z, 0);
      inflowSecond.assign(z, 0);
      inflowConstants.assign(z, 0.0);
      inflowValues.assign(components, std::vector<double>(z, 0.0));
    }
    if (abstractionCount > 0) {
      abstractionTargets.assign(static_cast<std::size_t>(abstractionCount) + 1, 0);
      MakeAbstractions();
    }
    if (settings.rowExtents) rowExtents = *settings.rowExtents;
    if (reservoirCount > 0) {
      reservoirCodes.assign(static_cast<std::size_t>(reservoirCount) + 1, 0);
      reservoirs.resize(static_cast<std::size_t>(reservoirCount) + 1);
      ReservoirSettings s;
      s.log = log;
      s.tracerTable = tracerTable;
      s.tracerCount = tracerCount;
      s.subbasinCode = routingCode;
      s.cellsize = cellsize;
      s.nodata = nodata;
      s.zoneRank = codeIndex;
      s.rowExtents = &rowExtents;
      s.ncols = ncols;
      s.nrows = nrows;
      s.lakeModelOn = lakeSwitch;
      s.inputDir = inputDirectory;
      s.outputDir = outputDirectory;
      for (int k = 1; k <= reservoirCount; ++k) reservoirs[static_cast<std::size_t>(k)].InitElement(s);
      BindLakeGrids();
    }
    initialized = 1;
  } catch (int code) {
    errorCode = code;
  } catch (const std::bad_alloc&) {
    if (log) LogEntry(*log, "FATAL: ", "routing: memory allocation error ");
    errorCode = kAllocationCode;
  } catch (...) {
    errorCode = 103;
  }
}

routingclass::~routingclass() = default;

int routingclass::SubbasinIndex(int code) const {
  if (!codeIndex || code < 0 || code >= static_cast<int>(codeIndex->size())) return 0;
  return (*codeIndex)[static_cast<std::size_t>(code)];
}

double routingclass::MixConcentration(double c1, double q1, double c2, double q2) {
  const double total = std::fabs(q1) + std::fabs(q2);
  if (total == 0) return 0;
  return (c1 * std::fabs(q1) + c2 * std::fabs(q2)) / total;
}

double routingclass::GetMaxSubintervalValue(const std::vector<double>& series) const {
  if (series.size() <= 1) return series.empty() ? 0.0 : series[0];
  const std::size_t last = std::min(series.size() - 1, static_cast<std::size_t>(std::max(subIntervals, 1)));
  double m = series[1];
  for (std::size_t i = 2; i <= last; ++i) m = std::max(m, series[i]);
  return m;
}

void routingclass::SetIrrigationArrays(FlowArray* maxirrigIn, FlowArray* maxirrigFromReservoirsIn) {
  maxirrig = maxirrigIn;
  maxirrigFromReservoirs = maxirrigFromReservoirsIn;
}

void routingclass::FillRiverRecord(SubbasinRiverRecord& record, int j, int index, bool setUp) const {
  if (setUp) {
    record.routingIndex = routingNumber;
    record.elementIndex = j;
    record.area = channelArea[static_cast<std::size_t>(j)];
  }
  // The river water the soil took has been withdrawn: the next step's intake starts from 0 on
  // every process (a value left here would be broadcast and summed once per process).
  record.reinfiltrationSubstep = 0;
  record.reinfiltrationMean = 0;
  const auto i = static_cast<std::size_t>(index);
  const int components = std::min(tracerCount + 1, SubbasinRiverRecord::kFlowComponents);
  for (int c = 0; c < components; ++c)
    record.flow[c] = outletDischarge ? (*outletDischarge)[static_cast<std::size_t>(c)][i] : 0.0;
  // The river as it carried the step's water, before the soil took its intake out of it.
  if (!setUp && i < outletBeforeIntake.size() && !std::isnan(outletBeforeIntake[i])) {
    record.flow[0] = outletBeforeIntake[i];
  }
  const double q = record.flow[0];
  record.discharge = ToDischarge(q, channelArea[static_cast<std::size_t>(j)], timeStep);
  const WqTable& table = wqtab[static_cast<std::size_t>(j)];
  record.wqValue = table.v.empty() ? 0.0 : table.v[static_cast<std::size_t>(GetTableIndex(j, q))];
}

void routingclass::SetRiverRecords(SubbasinRiverRecord* records, int routingNumberIn) {
  riverflow_table = records;
  routingNumber = routingNumberIn;
  if (!records) return;
  for (int j = 1; j <= olCount + sumtribCount; ++j) {
    const auto& members = memberLists[static_cast<std::size_t>(j)];
    for (std::size_t m = 1; !members.empty() && m <= static_cast<std::size_t>(members[0]); ++m) {
      const int index = SubbasinIndex(members[m]);
      if (index > 0 && index <= subbasinCount) FillRiverRecord(records[index], j, index, true);
    }
    const int index = SubbasinIndex(channelCodes[static_cast<std::size_t>(j)]);
    if (index > 0 && index <= subbasinCount) FillRiverRecord(records[index], j, index, true);
  }
}

void routingclass::UpdateRiverRecords() {
  if (!riverflow_table) return;
  for (int j = 1; j <= olCount + sumtribCount; ++j) {
    const auto& members = memberLists[static_cast<std::size_t>(j)];
    for (std::size_t m = 1; !members.empty() && m <= static_cast<std::size_t>(members[0]); ++m) {
      const int index = SubbasinIndex(members[m]);
      if (index > 0 && index <= subbasinCount) FillRiverRecord(riverflow_table[index], j, index, false);
    }
    const int index = SubbasinIndex(channelCodes[static_cast<std::size_t>(j)]);
    if (index > 0 && index <= subbasinCount) FillRiverRecord(riverflow_table[index], j, index, false);
  }
}

void routingclass::DeleteModule() {
  if (log) {
    *log << " free memory TG " << routingCode;
    for (int j = 1; j <= ChannelCount(); ++j) {
      if (IsInflow(j)) {
        *log << ", (only ZL's)";
        continue;
      }
      *log << ", OL " << j << " (Subb. " << channelCodes[static_cast<std::size_t>(j)];
      const auto& members = memberLists[static_cast<std::size_t>(j)];
      for (std::size_t m = 1; !members.empty() && m <= static_cast<std::size_t>(members[0]); ++m)
        *log << ", " << members[m];
      *log << ")";
    }
    if (inflowCount > 0) {
      *log << ", --> ZLs...";
      for (int k = 1; k <= inflowCount; ++k) *log << " " << inflowNumbers[static_cast<std::size_t>(k)] << ",";
    }
    if (reservoirCount > 0) *log << ", --> SPs...";
    if (abstractionCount > 0) *log << ", --> ALs...";
  }
  for (int k = 1; k <= abstractionCount && k < static_cast<int>(abstractions.size()); ++k) {
    abstractions[static_cast<std::size_t>(k)]->FlushOutput(1);
    if (log) *log << " " << abstractionTargets[static_cast<std::size_t>(k)] << ",";
  }
  if (log) {
    *log << " Rest...";
  }
  reservoirs.clear();
  reservoirCount = 0;
  wqtab.clear();
  inflowTables.clear();
  abstractions.clear();
  routingSum.clear();
  channelInflow.clear();
  modelobject::DeleteModule();
  if (log)
    *log << " ok"
         << "[end-entry]";
}

}  // namespace kalmo
