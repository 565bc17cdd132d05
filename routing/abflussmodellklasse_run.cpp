// Framing the routing run: the initial routing with its spin-up, the tracer statistics, the
// flushing of buffered rows and the release at the end.
#include <cmath>

#include "framework/diagnostics_log.h"
#include "framework/text_helpers.h"
#include "routing/abflussmodellklasse.h"

namespace kalmo {

namespace {

// Prepares the routing before the first step and closes it down after the last one.
// InitializeRouting fills the flow arrays from the runoff, links internal abstractions to inflows
// and then routes the same runoff repeatedly, so that the run does not start with empty channels;
// the travel times set the number of passes. InitTracers gives the tracers their decay factors and
// statistics. DeleteModule writes the storage section and the goodness of fit first, because both
// are read from objects it then releases.
constexpr double kLn2Reciprocal = 1.442695041111;

}  // namespace

// Gives the share of a tracer left after the given minutes. They are turned into days, and
// half-life times 1/ln 2 is the mean life, so the result equals 2^(-days / halfLifeDays): 1440
// minutes at a half-life of 2 days leave about 0.707. The half-life must be above 0, which
// InitTracers checks before calling.
double abflussmodellklasse::DecayFactor(double minutes, double halfLifeDays) {
  return std::exp(-(minutes / 60 / 24) / (halfLifeDays * kLn2Reciprocal));
}

// The times are summed, not maximised, since water may pass through one routing after another.
// Each is cut to whole hours first: 2.9 h and 3.5 h count as 5 h, and with a step of 120 minutes
// 300 / 120 = 2.5 is rounded up to 3 passes. An empty list or a sum of 0 still gives one pass.
int abflussmodellklasse::SpinUpPasses(const std::vector<double>& largestTravelHours, double timeStep) {
  long hours = 0;
  for (double t : largestTravelHours) hours += static_cast<long>(t);
  return std::max(1, static_cast<int>(std::ceil(static_cast<double>(hours) * 60 / timeStep)));
}

std::vector<double> abflussmodellklasse::LargestTravelTimes() const {
  std::vector<double> largest;
  for (int r = 1; r <= routingCount; ++r) {
    const routingclass& routing = *routings[static_cast<std::size_t>(r)];
    double t = 0;
    for (int j = 1; j <= routing.ChannelCount(); ++j) {
      const WqTable& w = routing.wqtab[static_cast<std::size_t>(j)];
      // Index 1 is the table point taken as the channel's travel time; a table with fewer than two
      // entries adds nothing. A routing without channels still yields a 0, so the result has one
      // entry per routing.
      if (w.t.size() > 1) t = std::max(t, w.t[1]);
    }
    largest.push_back(t);
  }
  return largest;
}

// Pairs each inflow of mode 3 with exactly one internal abstraction that names its number, and
// stores the link in the abstraction through SetConnection. The two must belong to different
// sub-basins.
void abflussmodellklasse::CheckInternalInflows() {
  *log << "checking connection of internal inflows and abstractions"
       << "[end-entry]";
  const char* head = "\n ---> Error in connecting internal abstractions with internal inflows:\n";
  for (int j = 1; j <= routingCount; ++j) {
    const routingclass& inflowRouting = *routings[static_cast<std::size_t>(j)];
    for (int k = 1; k <= inflowRouting.inflowCount; ++k) {
      if (inflowRouting.inflowModes[static_cast<std::size_t>(k)] != 3) continue;
      const int f = inflowRouting.inflowNumbers[static_cast<std::size_t>(k)];
      bool connected = false;
      for (int i = 1; i <= routingCount; ++i) {
        routingclass& from = *routings[static_cast<std::size_t>(i)];
        for (int a = 1; a <= from.abstractionCount; ++a) {
          AL_class& e = *from.abstractions[static_cast<std::size_t>(a)];
          if (!e.IsInternal() || from.abstractionTargets[static_cast<std::size_t>(a)] != f) continue;
          if (connected)
            Fatal(*log, 300, head, "in routing description ", i, " for TG ", from.routingCode, ":\n", "Inflow ", f,
                  " is already connected to an internal abstraction.\n",
                  "Each abstaction (AL-element) must be conencted to exactly one internal inflow(ZL-element)\n");
          if (from.routingCode == inflowRouting.routingCode)
            Fatal(*log, 301, head, "Abstraction AL ", f, " from routing description ", i, " and inflow ZL ", f,
                  " are both defined for the same routing-subbasin TG ", from.routingCode, ".\n",
                  "this is not allowed\n");
          // The first channel code of the receiving routing, or 0 when it has no channels.
          const int upstream = inflowRouting.olCount > 0 ? CheckedIndex(inflowRouting.channelCodes[1]) : 0;
          e.SetConnection(CheckedIndex(inflowRouting.routingCode), upstream, inflowRouting.totalArea,
                          inflowRouting.relativeAreaFactor);
          connected = true;
        }
      }
      if (!connected)
        Fatal(*log, 302, head, "in routing description ", j, " for TG ", inflowRouting.routingCode, ":\n",
              "Internal Inflow ZL ", f, " has no conenction to an internal abstraction.\n", "this is not allowed\n");
    }
  }
  // The reverse check relies on the links set above: an internal abstraction whose targetIndex is
  // still below 1 names an inflow that no routing has with mode 3.
  for (int k = 1; k <= routingCount; ++k) {
    const routingclass& from = *routings[static_cast<std::size_t>(k)];
    for (int a = 1; a <= from.abstractionCount; ++a) {
      const AL_class& e = *from.abstractions[static_cast<std::size_t>(a)];
      if (e.IsInternal() && e.targetIndex < 1)
        Fatal(*log, 303, head, "in routing description ", k, " for TG ", from.routingCode, ":\n",
              "Internal abstraction AL ", from.abstractionTargets[static_cast<std::size_t>(a)],
              " is not connected to any internal inflow.\n");
    }
  }
}

// Needs SetDischargeSource first, which also sizes outletDischarge. The order matters: the
// routings receive pointers to the flow arrays, and the links must stand before anything is
// routed.
void abflussmodellklasse::InitializeRouting() {
  if (mpiRank != 0 || moduleFlag == 0) return;
  if (!dischargeSource)
    Fatal(*log, 43,
          "No valid discharges for discharge routing!\nYou have to run the model including at least precipitation "
          "interpolation and soil model\nif discharges are wished.");
  for (auto& component : outletDischarge) std::fill(component.begin(), component.end(), 0.0);
  CopyDischargeSource();
  for (int r = 1; r <= routingCount; ++r)
    routings[static_cast<std::size_t>(r)]->SetFlowArrays(&outletDischarge, &subIntervalDischarge, &tracerQueue,
                                                         &observedWindow, &observedColumn);
  SpreadOverSubIntervals();
  CheckInternalInflows();
  for (int r = 1; r <= routingCount; ++r) routings[static_cast<std::size_t>(r)]->InitStorageCascade();
  spinUpPasses = SpinUpPasses(LargestTravelTimes(), timeStepMinutes);
  // With readGrids set there is no spin-up, but the number of passes is already stored.
  if (readGrids != 0) return;

  *log << "routing the initialization discharges (" << spinUpPasses << " times)";
  const auto flows = static_cast<std::size_t>(zoneCount + zlTotal) + 1;
  FlowArray saved(outletDischarge.size());
  for (std::size_t c = 0; c < saved.size(); ++c)
    saved[c].assign(outletDischarge[c].begin(), outletDischarge[c].begin() + static_cast<std::ptrdiff_t>(flows));
  for (int pass = 1; pass <= spinUpPasses; ++pass) {
    SpreadOverSubIntervals();
    // The empty date marks a spin-up pass: AL_class::AbstractionOfStep compares and advances its
    // series only for a month above 0, so no rows are used up here.
    for (int r = 1; r <= routingCount; ++r) routings[static_cast<std::size_t>(r)]->RouteTimeStep(RoutingDate{});
    *log << ".";
    // The routings work on outletDischarge itself, so the zone runoff is put back after each pass.
    // The next pass, and the code after the last one, then find the original values in
    // 1..zoneCount.
    for (std::size_t c = 0; c < saved.size(); ++c)
      std::copy(saved[c].begin() + 1, saved[c].begin() + zoneCount + 1, outletDischarge[c].begin() + 1);
  }
  *log << "[end-entry]";
}

// Errors leave as a code in errorCodeOut, not as an exception: a thrown int is passed on, anything
// else becomes kUnexpectedErrorCode.
void abflussmodellklasse::InitTracers(int& errorCodeOut, int count, TracerTable* table,
                                      StatisticsRegistryEntry* registry, int registrySize) {
  errorCodeOut = 0;
  if (mpiRank != 0 || moduleFlag == 0 || count <= 0 || !table) return;
  try {
    tracerCount = count;
    tracerTable = table;
    tracerStates.resize(static_cast<std::size_t>(count) + 1);
    for (int i = 1; i <= count; ++i) {
      TracerRecord& tracer = (*table)[static_cast<std::size_t>(i)];
      if (tracer.radioactive) {
        // A radioactive tracer without a half-life does not decay (a factor 0 would remove it).
        const double T = tracer.half_time;
        tracer.decayFactor = T > 0 ? DecayFactor(timeStepMinutes, T) : 1.0;
        // The factors of all sub-intervals multiply to that of the whole step: a one-day step at a
        // half-life of one day keeps 0.5, and each of 4 sub-intervals keeps about 0.841.
        tracer.decayFactorSubInterval = T > 0 ? DecayFactor(timeStepMinutes / subIntervals, T) : 1.0;
      }
      TracerState& state = tracerStates[static_cast<std::size_t>(i)];
      state.zones.assign(static_cast<std::size_t>(zoneCount) + 1, ZoneRecord{});
      // ZoneTable may be absent or shorter than the zones; the remaining records keep their
      // default values.
      for (int k = 0; ZoneTable && k <= zoneCount && k < static_cast<int>(ZoneTable->size()); ++k) {
        state.zones[static_cast<std::size_t>(k)].zonenwert = (*ZoneTable)[static_cast<std::size_t>(k)].zonenwert;
        state.zones[static_cast<std::size_t>(k)].rel = (*ZoneTable)[static_cast<std::size_t>(k)].rel;
      }
      // The precisions cut the parts to 3, 5 and 3 characters: tracer "chloride", module "routing"
      // and extension "stat" give "chlrouti.sta" behind the path.
      state.statisticsFileName = FormatText("%s%.3s%.5s.%.3s", tracer.path.c_str(), tracer.name.c_str(),
                                            moduleName.c_str(), tracer.statext.c_str());
      int failed = 0;
      // The statistic works on state.zones through this pointer, and StoreStatistics adds its
      // values there, so the vector must not be resized while the statistic lives.
      state.statistic =
          std::make_unique<zonalstatistic>(failed, log, nullptr, 1, 1, state.zones.data(), zoneCount, tracer.statcode,
                                           99, state.statisticsFileName, outputDirectory, 0, nullptr);
      if (failed != 0) throw failed;
      state.statistic->WriteHeader(FormatText("tracer concentration for tracer %d (%s) ", i, tracer.name.c_str()),
                                   moduleName, registry, registrySize);
    }
  } catch (int code) {
    errorCodeOut = code;
  } catch (...) {
    errorCodeOut = kUnexpectedErrorCode;
  }
}

void abflussmodellklasse::FlushBuffers() {
  if (mpiRank != 0 || moduleFlag == 0) return;
  if (qstat) qstat->Flush();
  // Entry 0 is unused because tracers count from 1, hence the test for a statistic.
  for (TracerState& state : tracerStates)
    if (state.statistic) state.statistic->Flush();
  for (int r = 1; r <= routingCount; ++r) routings[static_cast<std::size_t>(r)]->FlushBuffers();
}

void abflussmodellklasse::DeleteModule() {
  if (moduleFlag != 0) {
    // Must come before the routings and irrigation arrays are cleared, as the section text is
    // built from them. A module that was never initialized writes no state.
    if (initialized) WriteStorageSection();
    FreeTracers();
    if (initialized && mpiRank == 0 && observedTable && !observedWindow.empty() && qstat) {
      // One lag and column with a counted pair is enough. Without one there is only a warning, and
      // the table is still written.
      bool compared = false;
      for (const auto& lagRow : fitLinear) {
        for (const FitSums& sums : lagRow) compared = compared || sums.pairCount > 0.0;
      }
      if (!compared) {
        LogEntry(*log, "WARNING: ", "no step of the run was compared with the observed discharge of ", observedFileName,
                 " (no observed value above 0 at the run's dates in the compared columns): ",
                 "the discharge table holds no goodness of fit");
      }
      qstat->WriteGoodnessOfFit(fitLinear, fitLog);
    }
    if (observedTable) observedTable->ReleaseBuffers();
    observedTable.reset();
    if (qstat) qstat->Free();
    qstat.reset();
    // The maps point into the reservoir elements, which go with their routings.
    reservoirMap.clear();
    bypassMap.clear();
    bypassed.clear();
    for (auto& routing : routings)
      if (routing) routing->DeleteModule();
    routings.clear();
    for (FlowArray* a : {&outletDischarge, &maxirrig, &maxirrigFromReservoirs}) a->clear();
    tracerQueue.clear();
    subIntervalDischarge.clear();
    observedWindow.clear();
    fitLinear.clear();
    fitLog.clear();
  }
  // Index 0 means no registered grid. The entry is released only while it still points to this
  // module's matrix, so a slot that holds another grid is left alone.
  if (precOnLakesIndex > 0 && gridTable && (*gridTable)[precOnLakesIndex].grid == precOnLakes)
    ReleaseGrid(precOnLakesIndex);
  precOnLakesIndex = 0;
  if (precOnLakes) FreeMatrix(precOnLakes, 1, nrows, 1, ncols, nrows);
  precOnLakes = nullptr;
  modelobject::DeleteModule();
}

}  // namespace kalmo
