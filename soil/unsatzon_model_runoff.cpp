// Runoff concentration per sub-basin: the flow-travel-time zones, the begin and end of a time
// step with the two linear storages and the total runoff, and the water part of the set-up
// that runs once every sub-model exists.

#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>

#include "framework/diagnostics_log.h"
#include "framework/patient_wait.h"
#include "framework/zonalstatistic_steps.h"
#include "soil/unsatzon_model.h"
#include "tables/soil_table_entry.h"

namespace kalmo {

// Rounds up, so a flow time exactly on a step boundary stays in the lower zone: with 60-minute
// steps, 3600 s gives zone 1 and 5400 s (1.5 steps) gives zone 2. The negated comparisons also
// catch NaN; 0 means "no valid zone", and BuildFlowTimeZones stops on it.
int FlowTimeZone(double seconds, double stepMinutes) {
  if (!(seconds > 0) || !(stepMinutes > 0)) return 0;
  return static_cast<int>(std::ceil(seconds / 60.0 / stepMinutes));
}

// The part of a linear storage's outflow that carries over to the next step. dt and k must be in
// the same unit. For dt = 60 and k = 600 it is exp(-0.1), about 0.905; a k of zero or less gives
// 0, so the storage passes its inflow straight through.
double StorageRecession(double dt, double k) { return k > 0 ? std::exp(-dt / k) : 0.0; }

// Decay over one sub-step. The constant is 1/ln 2, so the result equals 0.5 to the power of
// sub-step length over half-life, and the product over all sub-steps does not depend on their
// number: a 1440-minute step with a half-life of one day yields 0.5 in total, in one sub-step or
// in 24.
double DecayFactor(double stepMinutes, int substeps, double halfLifeDays) {
  return std::exp(-(stepMinutes / substeps / 60.0 / 24.0) / (1.442695041111 * halfLifeDays));
}

// MPI calls this with count in whole records, not doubles, because the reduction uses a datatype
// of one record. Only the two weights are added; sx is cleared, and the remaining fields keep what
// the inout record held.
extern "C" void FlowTimeZoneSumOp(void* in, void* inout, int* count, MPI_Datatype*) {
  const auto* a = static_cast<const ZoneRecord*>(in);
  auto* b = static_cast<ZoneRecord*>(inout);
  for (int i = 0; i < *count; ++i) {
    b[i].n += a[i].n;
    b[i].sx = 0;
    b[i].RelCellSum += a[i].RelCellSum;
  }
}

// Collective: every process must call it with the same n and the same number of zones per
// sub-basin, which BuildFlowTimeZones ensures by taking the maximum over the processes before it
// allocates. Only the direct runoff weights travel; the interflow weights are overwritten with the
// result.
void AllreduceFlowTimeZoneWeights(std::vector<std::vector<ZoneRecord>>& directRunoff,
                                  std::vector<std::vector<ZoneRecord>>& interflow, int n) {
  patient::Barrier(MPI_COMM_WORLD);
  MPI_Datatype type;
  // One record is five doubles, which ties this type to the layout of ZoneRecord: a field added
  // there must be counted here too, or the reduction would step through the array at the wrong
  // stride.
  MPI_Type_contiguous(5, MPI_DOUBLE, &type);
  MPI_Type_commit(&type);
  MPI_Op op;
  MPI_Op_create(&FlowTimeZoneSumOp, 1, &op);
  for (int i = 1; i <= n; ++i) {
    auto& qd = directRunoff[static_cast<std::size_t>(i)];
    patient::Allreduce(MPI_IN_PLACE, qd.data(), static_cast<int>(qd.size()), type, op, MPI_COMM_WORLD);
    auto& qi = interflow[static_cast<std::size_t>(i)];
    for (std::size_t z = 0; z < qd.size(); ++z) {
      // Both runoff parts use the same flow times, so their weights are equal and a second
      // reduction is not needed.
      qi[z].n = qd[z].n;
      qi[z].RelCellSum = qd[z].RelCellSum;
    }
  }
  MPI_Op_free(&op);
  MPI_Type_free(&type);
  patient::Barrier(MPI_COMM_WORLD);
}

std::string unsatzonmodellklasse::ModuleLogName(int rank) const {
  char name[64];
  std::snprintf(name, sizeof name, "modell_%d.log", rank);
  return name;
}

// Appends, and opens and closes the file on each call, so the text is handed over before the run
// goes on. A file that cannot be opened only costs a warning. Calls on other ranks return at once,
// so callers need no rank test.
void unsatzonmodellklasse::WriteModuleLogLine(int rank, const std::string& text) {
  if (mpiRank != rank) return;
  const std::string name = ModuleLogName(rank);
  std::FILE* f = std::fopen(name.c_str(), "a");
  if (!f) {
    *log << "WARNING: log file " << name << " could not be opened"
         << "[end-entry]";
    return;
  }
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

// Sorts the cells of each sub-basin into travel-time zones and sets up the zone records of both
// runoff parts. It replaces the seconds in the flow time grid by zone numbers, so it must run once
// on a freshly read grid: a second run would take zone 3 for three seconds. It holds collective
// calls, so every process must take part.
void unsatzonmodellklasse::BuildFlowTimeZones() {
  *log << "looking for longest flow travel time"
       << "[end-entry]";
  const int n = zoneCount;
  const int T = tracerCount;
  maxzeit.assign(static_cast<std::size_t>(n) + 1, 0.0);
  // Turns the sub-basin code of a cell into the index 1 to n that the arrays use. Codes outside 0
  // to maxZoneCode give 0, which is not a sub-basin index.
  auto zoneOf = [&](int r, int c) {
    const int code = static_cast<int>(zoneGrid[r][c]);
    return code >= 0 && code <= maxZoneCode ? rankedCodes[static_cast<std::size_t>(code)] : 0;
  };
  if (!flowTimes) {
    // Without travel times each sub-basin gets a single zone, so its water reaches the outlet
    // within the step in which it arises.
    for (int i = 1; i <= n; ++i) maxzeit[static_cast<std::size_t>(i)] = 1;
  } else {
    // A cell that never reaches the outlet would lose its water: every domain cell needs a
    // positive flow time.
    for (int r = firstRow; r <= lastRow; ++r) {
      for (int c = 1; c <= ncols; ++c) {
        if (!IsOwnCell(r, c)) continue;
        const double t = flowTimes[r][c];
        const int z = FlowTimeZone(t, timeStepMinutes);
        // The nodata test is separate because a positive nodata value would pass as a valid travel
        // time; zero, negative and NaN values already give zone 0.
        if (t == nodata || z < 1) {
          Fatal(*log, 6, "in flow-travel-time grid: cell r=", r, " c=", c, " has the flow time ", t,
                " (it must be positive in every cell of the model domain)");
        }
        flowTimes[r][c] = z;
        double& m = maxzeit[static_cast<std::size_t>(zoneOf(r, c))];
        m = std::max(m, static_cast<double>(z));
      }
    }
  }
  patient::Barrier(MPI_COMM_WORLD);
  // A sub-basin can spread over several processes, each seeing only its own longest time. All of
  // them need the common maximum, since it sets the array lengths for the later element-wise
  // reductions. Slot 0 is left out.
  patient::Allreduce(MPI_IN_PLACE, maxzeit.data() + 1, n, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
  patient::Barrier(MPI_COMM_WORLD);
  *log << "done and reduced to rank 0"
       << "[end-entry]";

  // Indexed by component (0 is water, 1 to T the tracers), sub-basin and zone. Zones count from 1,
  // hence one record more than the longest time; each record has three residues for its
  // compensated sums. A longest time of 4 gives 5 records and 15 residues, with those of zone 3 at
  // 9 to 11.
  auto allocate = [&](FlowZoneArray& a, FlowZoneResidues& res) {
    a.assign(static_cast<std::size_t>(T) + 1, {});
    res.assign(static_cast<std::size_t>(T) + 1, {});
    for (int c = 0; c <= T; ++c) {
      a[static_cast<std::size_t>(c)].assign(static_cast<std::size_t>(n) + 1, {});
      res[static_cast<std::size_t>(c)].assign(static_cast<std::size_t>(n) + 1, {});
      for (int i = 1; i <= n; ++i) {
        const auto zones = static_cast<std::size_t>(maxzeit[static_cast<std::size_t>(i)]) + 1;
        a[static_cast<std::size_t>(c)][static_cast<std::size_t>(i)].assign(zones, ZoneRecord{});
        res[static_cast<std::size_t>(c)][static_cast<std::size_t>(i)].assign(3 * zones, 0.0);
      }
    }
  };
  allocate(zoneFZT_QD, residueQD);
  allocate(zoneFZT_QI, residueQI);

  if (!flowTimes) {
    for (auto* a : {&zoneFZT_QD, &zoneFZT_QI}) {
      for (auto& component : *a) {
        for (int i = 1; i <= n; ++i) component[static_cast<std::size_t>(i)][1].rel = 1;
      }
    }
    WriteModuleLogLine(0, "flow time distribution will not be calculated since no flow time grid was provided\n");
    return;
  }

  for (int r = firstRow; r <= lastRow; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      if (!IsOwnCell(r, c)) continue;
      const double w = relCellArea && relCellArea[r] ? relCellArea[r][c] : 1.0;
      const int i = zoneOf(r, c);
      // The grid already holds zone numbers here. Only the direct runoff is counted; the reduction
      // below copies the weights to the interflow.
      ZoneRecord& rec = zoneFZT_QD[0][static_cast<std::size_t>(i)][static_cast<std::size_t>(flowTimes[r][c])];
      rec.n += w;
      rec.RelCellSum += w;
    }
  }
  AllreduceFlowTimeZoneWeights(zoneFZT_QD[0], zoneFZT_QI[0], n);

  std::string table = "flow time distribution:\n";
  for (int i = 1; i <= n; ++i) {
    const int m = static_cast<int>(maxzeit[static_cast<std::size_t>(i)]);
    const int code = subbasins.code[static_cast<std::size_t>(i)];
    char head[64];
    std::snprintf(head, sizeof head, "TG\t%4d\t(%3d\tZonen):", code, m);
    table += head;
    auto& qd0 = zoneFZT_QD[0][static_cast<std::size_t>(i)];
    // Total weight of the sub-basin over all processes. It is tested before the shares are formed
    // because they divide by it.
    double G = 0;
    for (int z = 1; z <= m; ++z) G += qd0[static_cast<std::size_t>(z)].n;
    if (m < 1 || G == 0) {
      Fatal(*log, 6, "all cells in ", (*gridTable)[FindGrid("flow_times")].fileName, ", subbasin ", code,
            " are NODATA!");
    }
    for (int z = 1; z <= m; ++z) {
      // Weights of 2, 5 and 3 give shares of 0.2, 0.5 and 0.3.
      const double share = qd0[static_cast<std::size_t>(z)].n / G;
      for (int comp = 0; comp <= T; ++comp) {
        for (auto* a : {&zoneFZT_QD, &zoneFZT_QI}) {
          ZoneRecord& rec =
              (*a)[static_cast<std::size_t>(comp)][static_cast<std::size_t>(i)][static_cast<std::size_t>(z)];
          rec.rel = comp == 0 ? share : 0.0;
          rec.zonenwert = z;
        }
      }
      char cellText[32];
      std::snprintf(cellText, sizeof cellText, "\t%5.3f", share);
      table += cellText;
      // Only zone 1 must hold cells; an empty zone farther up is accepted with a share of 0. At
      // this point no weight has been cleared yet, so the advice text is built from the complete
      // distribution.
      if (z == 1 && !(share > 0)) {
        Fatal(*log, 61, "in flow-travel-time grid: the first time zone of subbasin ", code, " has no cells!",
              FirstZoneAdvice((*gridTable)[FindGrid("flow_times")].fileName, qd0, m, timeStepMinutes));
      }
      // Cleared only after the share has been taken from it. RelCellSum stays, as it is the
      // divisor at the step end.
      qd0[static_cast<std::size_t>(z)].n = 0;
    }
    table += "\n";
    // Cumulated towards the outlet: zone k starts with the weight of every cell whose water
    // is still on its way. Only rank 0 keeps these start-up weights, because zone 1 is summed
    // over the processes at every step end.
    for (auto* a : {&zoneFZT_QD, &zoneFZT_QI}) {
      auto& recs = (*a)[0][static_cast<std::size_t>(i)];
      // Runs downwards so that each zone adds a neighbour that is already cumulated: 2, 5, 3
      // become 10, 8, 3. The first BeginTimeStep shifts this to 8, 3, 0, and once cells add their
      // own 2, 5, 3 the weights are 10, 8, 3 again, so zone 1 carries the full sub-basin weight
      // from the first step on.
      for (int z = m - 1; z >= 1; --z) {
        recs[static_cast<std::size_t>(z)].n += recs[static_cast<std::size_t>(z) + 1].n;
        recs[static_cast<std::size_t>(z)].RelCellSum += recs[static_cast<std::size_t>(z) + 1].RelCellSum;
      }
      if (mpiRank != 0) {
        for (ZoneRecord& rec : recs) rec.n = rec.RelCellSum = 0;
      }
    }
  }
  WriteModuleLogLine(0, table);
}

// Indexed by component and sub-basin, with slot 0 unused. The storages start empty, as QDd and QIi
// are zero. Must run before ComputeStartRunoff, which fills the rows of Qg.
void unsatzonmodellklasse::AllocateRunoffArrays() {
  const auto rows = static_cast<std::size_t>(tracerCount) + 1;
  const auto cols = static_cast<std::size_t>(zoneCount) + 1;
  for (RunoffArray* a : {&Qg, &QBb, &QD, &QDd, &QI, &QIi}) a->assign(rows, std::vector<double>(cols, 0.0));
}

void unsatzonmodellklasse::ComputeStartRunoff() {
  // The start base flow of every own cell and its sub-basin mean as the first total runoff;
  // per tracer the mean concentration at the groundwater table weighted by that base flow.
  const std::size_t zones = static_cast<std::size_t>(zoneCount) + 1;
  const std::size_t components = static_cast<std::size_t>(tracerCount) + 1;
  std::vector<std::vector<ZoneRecord>> sums(components, std::vector<ZoneRecord>(zones));
  std::vector<std::vector<double>> residues(components, std::vector<double>(3 * zones, 0.0));
  for (int r = firstRow; r <= lastRow; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      if (!IsOwnCell(r, c)) continue;
      const int code = static_cast<int>(zoneGrid[r][c]);
      const int i = code >= 0 && code <= maxZoneCode ? rankedCodes[static_cast<std::size_t>(code)] : 0;
      if (i < 1) continue;
      double h = baseflow[r][c];
      if (!groundwaterActive) {
        // Without the groundwater model the start value is an exponential function of the
        // groundwater distance; at distance 0 it equals the reduction factor itself. With the
        // model active the value already in the grid is used.
        h = subbasins.baseflowReduction[static_cast<std::size_t>(i)] *
            std::exp(groundwaterDistance[r][c] * subbasins.kelsqlatReciprocal[static_cast<std::size_t>(i)]);
        baseflow[r][c] = h;
      }
      const double w = relCellArea && relCellArea[r] ? relCellArea[r][c] : 1.0;
      const auto zi = static_cast<std::size_t>(i);
      double* res = &residues[0][3 * zi];
      AddCompensated(sums[0][zi].sx, res[1], w * h);
      AddCompensated(sums[0][zi].n, res[0], 1.0);
      AddCompensated(sums[0][zi].RelCellSum, res[2], w);
      for (std::size_t t = 1; t < components; ++t) {
        const double conc = soilTracers[t].tableConcentration[r][c];
        double* rt = &residues[t][3 * zi];
        // Weighting by area times base flow makes sx / RelCellSum the concentration of the mixed
        // water. Two cells of equal area with base flows 1 and 3 and concentrations 10 and 2 give
        // (10 + 6) / 4 = 4, not the plain mean of 6.
        AddCompensated(sums[t][zi].sx, rt[1], w * h * conc);
        AddCompensated(sums[t][zi].n, rt[0], h);
        AddCompensated(sums[t][zi].RelCellSum, rt[2], w * h);
      }
    }
  }
  std::vector<double> start(components * zones, 0.0);
  for (std::size_t t = 0; t < components; ++t) {
    ReduceZoneRecordsToRoot(sums[t].data(), static_cast<int>(zones), residues[t].data(), MPI_COMM_WORLD);
    if (mpiRank != 0) continue;
    for (std::size_t i = 1; i < zones; ++i) {
      // A sub-basin without weight, or for a tracer without base flow, starts at 0 instead of
      // dividing by zero. Only rank 0 has the complete sums, so the others wait for the broadcast.
      start[t * zones + i] = sums[t][i].RelCellSum > 0 ? sums[t][i].sx / sums[t][i].RelCellSum : 0.0;
    }
  }
  patient::Bcast(start.data(), static_cast<int>(start.size()), MPI_DOUBLE, 0, MPI_COMM_WORLD);
  for (std::size_t t = 0; t < components; ++t) {
    Qg[t].assign(start.begin() + static_cast<std::ptrdiff_t>(t * zones),
                 start.begin() + static_cast<std::ptrdiff_t>((t + 1) * zones));
  }
}

// Runs the set-up in a fixed order and turns exceptions into an error code, so the caller must
// check errorCodeOut; tracersReady is set only if every step succeeded. The tracer count comes
// first because the zone and runoff arrays are sized by it, and the table concentrations come
// before the start runoff that reads them.
void unsatzonmodellklasse::InitTracers(int& errorCodeOut, int count, TracerTable* table,
                                       StatisticsRegistryEntry* registry, int registrySize) {
  errorCodeOut = 0;
  if (moduleFlag == 0) return;
  try {
    tracerTable = table;
    // Entry 0 of the table is not counted as a tracer: a table of 5 entries allows at most 4, even
    // if the caller asks for 9.
    tracerCount = table ? std::clamp(count, 0, static_cast<int>(table->size()) - 1) : 0;
    BuildFlowTimeZones();
    soilTracers.clear();
    soilTracers.resize(static_cast<std::size_t>(tracerCount) + 1);
    for (int t = 1; t <= tracerCount; ++t) SetUpSoilTracer(t, registry, registrySize);
    FindStatistics();
    SetUpRiverPart(registry, registrySize);
    AllocateRunoffArrays();
    ComputeTableConcentrations();
    ComputeStartRunoff();
    if (storageMode == 1) ReadStorageSection();
    tracersReady = true;
  } catch (int code) {
    errorCodeOut = code;
  } catch (const std::exception&) {
    errorCodeOut = kUnexpectedErrorCode;
  }
}

// Returns the number of tracers there were, so the count is saved before it is reset; it is still
// in place while FreeSoilTracers runs.
int unsatzonmodellklasse::FreeTracers() {
  if (moduleFlag == 0) return 0;
  const int count = tracerCount;
  FreeSoilTracers();
  for (RunoffArray* a : {&Qg, &QBb, &QD, &QDd, &QI, &QIi}) a->clear();
  zoneFZT_QD.clear();
  zoneFZT_QI.clear();
  residueQD.clear();
  residueQI.clear();
  tracerCount = 0;
  return count;
}

void unsatzonmodellklasse::BeginTimeStep(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year) {
  if (moduleFlag == 0) return;
  stepHour = hour;
  snowInputPending = true;
  stepDay = day;
  stepMonth = month;
  stepYear = year;
  currentHour = hour;
  currentDay = day;
  currentMonth = month;
  currentYear = year;
  const int interval = GetLogInterval();
  const auto shift = static_cast<std::int64_t>(timeShift);
  // With an interval of 6 and a shift of 1, hours 5, 11, 17 and 23 are logged. The test for a
  // positive interval comes first, so an interval of 0 turns the line off without a division by
  // zero.
  if (interval == 1 || (interval > 0 && (hour + shift) % interval == 0)) {
    char name[32];
    std::snprintf(name, sizeof name, "%20s", moduleName.c_str());
    *log << name << " " << day << "." << month << "." << year << " " << hour << ". h "
         << "(time of meteo data)" << optionsText << "[end-entry]";
  }
  InitialiseTemperaturesBooked();
  // Every zone moves one step towards the outlet; the last one empties.
  auto shiftZones = [](FlowZoneArray& a, FlowZoneResidues& res) {
    // What stood in zone 1 is dropped, so EndTimeStep must have used it before. Going upwards,
    // each record is overwritten only after its own values have moved on. The residues move with
    // their sums, while rel and zonenwert stay because they describe the zone, not the water in
    // it.
    for (std::size_t comp = 0; comp < a.size(); ++comp) {
      for (std::size_t i = 1; i < a[comp].size(); ++i) {
        auto& recs = a[comp][i];
        auto& rr = res[comp][i];
        const std::size_t m = recs.size() - 1;
        for (std::size_t k = 2; k <= m; ++k) {
          recs[k - 1].n = recs[k].n;
          recs[k - 1].sx = recs[k].sx;
          recs[k - 1].RelCellSum = recs[k].RelCellSum;
          for (int j = 0; j < 3; ++j) rr[3 * (k - 1) + j] = rr[3 * k + j];
        }
        if (m >= 1) {
          recs[m].n = recs[m].sx = recs[m].RelCellSum = 0;
          for (int j = 0; j < 3; ++j) rr[3 * m + j] = 0;
        }
      }
    }
  };
  shiftZones(zoneFZT_QD, residueQD);
  shiftZones(zoneFZT_QI, residueQI);
  for (auto& s : statistics) s->ResetStep();
  ResetTracerSums();
  // Base flow has no travel-time zones, so its sums start afresh in each step.
  baseflowSums.assign(static_cast<std::size_t>(zoneCount) + 1, ZoneRecord{});
  baseflowResidues.assign(3 * baseflowSums.size(), 0.0);
  // The total runoff is rebuilt every step; glacier runoff that the snow model puts in must
  // come after this.
  for (double& q : Qg[0]) q = 0;
  BroadcastRiverRecords();
}

// Closes the step: sums the outlet zones and base flow to rank 0, routes them there through the
// storages, then completes the tables and writes the periodic output. Every process must call it,
// after its cells have booked their water.
void unsatzonmodellklasse::EndTimeStep() {
  if (moduleFlag == 0) return;
  ReduceRiverRecords();
  const int n = zoneCount;
  // Collects pointers to scattered records so that one reduction serves all components and
  // sub-basins. The loops must build the list in the same order on every process, or sums of
  // different sub-basins would be mixed.
  std::vector<ZoneRecordSlot> outlets;
  for (std::size_t comp = 0; comp < zoneFZT_QD.size(); ++comp) {
    for (int i = 1; i <= n; ++i) {
      for (auto* pair : {&zoneFZT_QD, &zoneFZT_QI}) {
        auto& recs = (*pair)[comp][static_cast<std::size_t>(i)];
        auto& res = (pair == &zoneFZT_QD ? residueQD : residueQI)[comp][static_cast<std::size_t>(i)];
        // Zone 1 only: the others stay partial sums until they reach it.
        outlets.push_back({&recs[1], &res[3]});
      }
    }
  }
  ReduceZoneRecordSlotsToRoot(outlets);
  ReduceZoneRecordsToRoot(baseflowSums.data(), n + 1, baseflowResidues.data(), MPI_COMM_WORLD);
  ReduceTracerSums();
  if (mpiRank == 0) {
    const double dt = timeStepMinutes;
    for (int i = 1; i <= n; ++i) {
      const auto si = static_cast<std::size_t>(i);
      auto storage = [&](FlowZoneArray& zones, RunoffArray& inflow, RunoffArray& outflow, double k) {
        const ZoneRecord& z1 = zones[0][si][1];
        inflow[0][si] = z1.RelCellSum != 0 ? z1.sx / z1.RelCellSum : 0.0;
        const double w = surfaceRoutingActive ? 0.0 : StorageRecession(dt, k);
        // Linear storage: with w = 0.905, an inflow of 1 into an empty storage gives 0.095 now,
        // and the outflow nears 1 if the inflow lasts. With surface routing active w is 0, so the
        // inflow passes undelayed.
        outflow[0][si] = inflow[0][si] * (1 - w) + w * outflow[0][si];
      };
      // Kept because the storage calls overwrite the outflows, and the tracer routing needs last
      // step's values.
      const double oldQDd = QDd[0][si], oldQIi = QIi[0][si];
      storage(zoneFZT_QD, QD, QDd, subbasins.kelsqd[si]);
      storage(zoneFZT_QI, QI, QIi, subbasins.kelsqi[si]);
      if (tracerCount > 0) {
        const double wD = surfaceRoutingActive ? 0.0 : StorageRecession(dt, subbasins.kelsqd[si]);
        const double wI = surfaceRoutingActive ? 0.0 : StorageRecession(dt, subbasins.kelsqi[si]);
        RouteTracerRunoff(si, oldQDd, oldQIi, wD, wI);
      }
      // Replaces a table record so that its mean sx / RelCellSum is the given value, weighted by
      // the zone's share: rel 0.25 and value 4 give sx 1. The residues are cleared since they
      // belong to the sum being replaced.
      auto setRecord = [&](zonalstatistic* s, double value) {
        if (!s || !s->Zones() || !s->Residues()) return;
        ZoneRecord& rec = s->Zones()[si];
        rec.n = rec.RelCellSum = rec.rel;
        rec.sx = rec.rel * value;
        std::fill_n(s->Residues() + 3 * si, 3, 0.0);
      };
      setRecord(stat.qd, QDd[0][si]);
      const ZoneRecord& b = baseflowSums[si];
      // A net negative base flow is cut to 0, so it does not reduce the total runoff.
      QBb[0][si] = std::max(0.0, b.RelCellSum != 0 ? b.sx / b.RelCellSum : 0.0);
      setRecord(stat.qb, QBb[0][si]);
      setRecord(stat.qi, QIi[0][si]);
      const bool glacierised = si < glacierRecords.size() && glacierRecords[si].glacierised;
      const double q = QDd[0][si] + QIi[0][si] + QBb[0][si];
      // BeginTimeStep set this to 0, so in a glacierised sub-basin it now holds what was put in
      // during the step, and the three flows are added to it. Elsewhere it is simply replaced.
      Qg[0][si] = glacierised ? Qg[0][si] + q : q;
      setRecord(stat.qg, Qg[0][si]);
    }
  }
  const long y = stepYear, mo = stepMonth, d = stepDay, h = stepHour;
  auto complete = [&](zonalstatistic* s, int reduce) {
    if (s) s->CompleteStep(y, mo, d, h, reduce);
  };
  // The tables summed over the processes in one reduction; the runoff tables hold rank 0's
  // values already.
  std::vector<zonalstatistic*> summed = {stat.gwstand, stat.gwn, stat.infilt, stat.macro};
  // The conditions on this list must come out the same on every process, since the tables are
  // reduced together.
  if (method > 2) summed.push_back(stat.substeps);
  for (zonalstatistic* s : {stat.sb1, stat.sb2, stat.immo, stat.root, stat.infex}) summed.push_back(s);
  if (groundwaterActive) {
    summed.push_back(stat.gwin);
    summed.push_back(stat.gwex);
  }
  summed.push_back(stat.qdrain);
  summed.push_back(stat.pond);
  if (heatSwitch > 0 && heatMethod > 0) summed.push_back(stat.thaw);
  summed.push_back(stat.gwStorage);
  CompleteSteps(summed, y, mo, d, h);
  complete(stat.qd, 0);
  complete(stat.qi, 0);
  complete(stat.qb, 0);
  complete(stat.qg, 0);

  // Periodic output of the module's grids and stacks.
  auto out = [&](const char* name, bool isStack) {
    // A grid that is not registered is passed over, so names can be listed here without checking
    // first that they exist.
    const int index = FindGrid(name);
    if (index <= 0) return;
    if (isStack) {
      WritePeriodicStack(index);
    } else {
      WritePeriodicGrid(index, 1, false);
    }
  };
  for (const char* g : {"SB_1_grid", "SB_2_grid", "ROOTgrid"}) out(g, false);
  for (const char* s : {"theta", "hydraulic_heads", "geodetic_heads", "q_down"}) out(s, true);
  for (const char* g : {"groundwater_distance", "Theta_in_GWLEVEL", "groundwater_recharge", "macropore_infiltration"}) {
    out(g, false);
  }
  if (method > 2) out("number_of_substeps", false);
  for (const char* g : {"Capillar_Uprise", "Percolation", "groundwater_level", "infiltration_excess",
                        "infiltration_saturation", "directflow", "interflow", "baseflow"}) {
    out(g, false);
  }
  if (groundwaterActive) {
    out("river_infiltration", false);
    out("river_exfiltration", false);
  }
  if (pondSwitch == 1) out("ponding_storage", false);
  if (drainageSwitch == 1) out("drainage_flow", false);
  if (heatSwitch > 0 && heatMethod > 0) {
    out("Soil_Temperature_Stack", true);
    out("Soil_SE_Stack", true);
    out("ThawDepthTMod", false);
  }
  if (IsLayeredSnowActive()) {
    out("upperIndexSnow", false);
    for (const char* st :
         {"SnowWaterEquivalentSolid", "SnowWaterEquivalentLiquid", "theta_Snow", "hydraulic_heads_Snow",
          "geodetic_height_Snow", "q_down_Snow", "SnowLayerThickness", "SnowDensity"}) {
      out(st, true);
    }
    if (heatMethod > 0) out("Temperature_Stack_Snow", true);
    out("standing_water_frozen", false);
  }
  EndTracerStep();
}

}  // namespace kalmo
