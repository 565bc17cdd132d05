// Runoff concentration of surface routing: the water that reached the river cells and the
// interflow are collected per sub-basin in flow-travel-time zones, which move one zone
// towards the outlet every step; the outlet zone feeds one linear storage for direct runoff
// and one for interflow, whose outflows with the soil model's baseflow give the total
// runoff that the discharge routing takes on rank 0.

#include <mpi.h>

#include <cmath>
#include <cstdio>

#include "framework/diagnostics_log.h"
#include "framework/zone_record.h"
#include "lateral/surfaceroutingclass.h"
#include "soil/unsatzon_model.h"  // AllreduceFlowTimeZoneWeights, StorageRecession
#include "framework/zonalstatistic_steps.h"

namespace kalmo {

// Translates the zone code of a cell into a sub-basin rank. A code outside the table gives 0, and
// the loops below skip a rank below 1 or above zoneCount, so such a cell takes no part in the
// routing.
int surfaceroutingclass::SubbasinOf(int r, int c) const {
  const int code = static_cast<int>(zoneGrid[r][c]);
  return code >= 0 && code < static_cast<int>(ZoneRankTable->size()) ? (*ZoneRankTable)[static_cast<std::size_t>(code)]
                                                                     : 0;
}

// Without an area grid, or without that row of it, a cell counts with weight 1, so the weighted
// means become plain cell means.
double surfaceroutingclass::CellWeight(int r, int c) const {
  return relCellArea && relCellArea[r] ? relCellArea[r][c] : 1.0;
}

// Without a grid each cell lies in zone 1, which matches the single zone that BuildFlowTimeZones
// then allocates. The cast cuts off fractions, so 3.7 is zone 3, the same as the floor taken for
// maxzeit.
int surfaceroutingclass::FlowTimeZoneOf(int r, int c) const {
  return flowTimesGrid ? static_cast<int>(flowTimesGrid[r][c]) : 1;
}

void surfaceroutingclass::AppendModuleLog(const std::string& text, const char* warning, const char* warningEnd) {
  if (mpiRank != 0) return;
  const char* name = "modell_0.log";
  std::FILE* f = std::fopen(name, "a");
  // A log file that cannot be opened costs only a warning; the run goes on.
  if (!f) {
    *log << warning << name << warningEnd << "[end-entry]";
    return;
  }
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

// Sizes the zone and residue arrays from the longest travel time per sub-basin, then derives the
// share of each zone and the starting weights. It has to run before AddZoneInput, which returns at
// once while zoneFZT_QD is empty.
void surfaceroutingclass::BuildFlowTimeZones() {
  *log << "looking for longest flow travel time"
       << "[end-entry]";
  const int n = zoneCount;
  const int T = tracerCount;
  maxzeit.assign(static_cast<std::size_t>(n) + 1, 0.0);
  if (!flowTimesGrid) {
    for (int s = 1; s <= n; ++s) maxzeit[static_cast<std::size_t>(s)] = 1;
  } else {
    for (int r = firstRow; r <= lastRow; ++r) {
      for (int c = 1; c <= ncols; ++c) {
        if (!IsOwnCell(r, c)) continue;
        const double v = flowTimesGrid[r][c];
        // A negative zone (the nodata value among them) has no place in the zone arrays.
        if (!(v >= 0.0)) {
          // NaN ends here as well, because the test is a negated v >= 0.0.
          Fatal(*log, 6, "in flow-travel-time grid: cell r=", r, " c=", c, " has the zone ", v, " (", moduleName,
                "); every cell of the model domain needs a zone of 0 or more");
        }
        const int s = SubbasinOf(r, c);
        if (s < 1 || s > n) continue;
        double& m = maxzeit[static_cast<std::size_t>(s)];
        m = std::max(m, std::floor(v));
      }
    }
  }
  MPI_Barrier(MPI_COMM_WORLD);
  // Element 0 is unused, so the reduction starts at element 1. Each process gets the same maxima
  // even for a sub-basin it holds no cells of, and so allocates arrays of the same shape, which
  // the later reductions rely on.
  MPI_Allreduce(MPI_IN_PLACE, maxzeit.data() + 1, n, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
  MPI_Barrier(MPI_COMM_WORLD);
  *log << "done and reduced to rank 0"
       << "[end-entry]";

  // Both arrays are indexed by component, sub-basin and zone. Component 0 is water and 1 to T are
  // the tracers. Sub-basin entry 0 stays an empty vector, and a longest time of 4 gives five
  // records, zones 0 to 4.
  for (SurfaceFlowZones* a : {&zoneFZT_QD, &zoneFZT_QI}) {
    a->assign(static_cast<std::size_t>(T) + 1, {});
    for (auto& component : *a) {
      component.assign(static_cast<std::size_t>(n) + 1, {});
      for (int s = 1; s <= n; ++s)
        component[static_cast<std::size_t>(s)].assign(
            static_cast<std::size_t>(maxzeit[static_cast<std::size_t>(s)]) + 1, ZoneRecord{});
    }
  }
  // Each zone has three residues, for n, sx and RelCellSum in that order, starting at 3 * z. With
  // a longest time of 4 there are 15 values, and those of zone 2 are at 6 to 8.
  for (auto* residues : {&residueQD, &residueQI}) {
    residues->assign(static_cast<std::size_t>(T) + 1, {});
    for (auto& component : *residues) {
      component.assign(static_cast<std::size_t>(n) + 1, {});
      for (int s = 1; s <= n; ++s)
        component[static_cast<std::size_t>(s)].assign(
            3 * (static_cast<std::size_t>(maxzeit[static_cast<std::size_t>(s)]) + 1), 0.0);
    }
  }

  // With a single zone there is no distribution to derive: zone 1 holds the whole sub-basin, and
  // the reduction, the table and the starting weights are skipped.
  if (!flowTimesGrid) {
    for (SurfaceFlowZones* a : {&zoneFZT_QD, &zoneFZT_QI})
      for (auto& component : *a)
        for (int s = 1; s <= n; ++s) component[static_cast<std::size_t>(s)][1].rel = 1.0;
    AppendModuleLog("flow time distribution will not be calculated (no flow time grid provided)\n",
                    "WARNING: log-file ", " could not be opened");
    return;
  }

  std::string dots;
  for (int r = firstRow; r <= lastRow; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      if (!IsOwnCell(r, c)) continue;
      const int s = SubbasinOf(r, c);
      if (s < 1 || s > n) continue;
      const double w = CellWeight(r, c);
      // The index cannot exceed the array, since maxzeit is the floor of the largest value in the
      // sub-basin. A cell with zone 0 lands in record 0, which the sums below leave out.
      ZoneRecord& rec = zoneFZT_QD[0][static_cast<std::size_t>(s)][static_cast<std::size_t>(flowTimesGrid[r][c])];
      rec.n += w;
      rec.RelCellSum += w;
    }
    dots += '.';
  }
  *log << dots << "[end-entry]";

  // The shares need the weights of the whole domain, not just of this process's rows, so this must
  // come before S is formed.
  AllreduceFlowTimeZoneWeights(zoneFZT_QD[0], zoneFZT_QI[0], n);

  std::string table = "Flow time distribution:\n";
  const int flowTimesIndex = FindGrid("flow_times");
  for (int s = 1; s <= n; ++s) {
    const auto ss = static_cast<std::size_t>(s);
    const int m = static_cast<int>(maxzeit[ss]);
    const int code = static_cast<int>((*ZoneTable)[ss].zonenwert);
    char head[64];
    std::snprintf(head, sizeof head, "TG\t%4d\t(%3d\tZonen):", code, m);
    table += head;
    auto& qd0 = zoneFZT_QD[0][ss];
    double S = 0.0;
    for (int z = 1; z <= m; ++z) S += qd0[static_cast<std::size_t>(z)].n;
    // This also catches a sub-basin without cells or with all its cells in zone 0, and it keeps
    // the division by S below from dividing by zero.
    if (m < 1 || S == 0.0) {
      Fatal(*log, 6, "all cells in ", flowTimesIndex > 0 ? (*gridTable)[flowTimesIndex].fileName : std::string(),
            ", subbasin ", code, " are NODATA!");
    }
    for (int z = 1; z <= m; ++z) {
      // Share of the sub-basin's weight in this zone: weights 2, 5 and 3 give S = 10 and shares
      // 0.2, 0.5 and 0.3. Water and tracers of both flow paths get the same share.
      const double rel = qd0[static_cast<std::size_t>(z)].n / S;
      for (SurfaceFlowZones* a : {&zoneFZT_QD, &zoneFZT_QI})
        for (auto& component : *a) {
          ZoneRecord& rec = component[ss][static_cast<std::size_t>(z)];
          rec.rel = rel;
          rec.zonenwert = z;
        }
      char cell[32];
      std::snprintf(cell, sizeof cell, "\t%5.3f", rel);
      table += cell;
    }
    // Zone 1 is the one EndTimeStep drains, so a sub-basin without cells there stops the run. The
    // check comes before n is cleared, because the advice is given qd0 with its weights still in
    // place.
    if (!(qd0[1].rel > 0.0)) {
      Fatal(*log, 61, "in flow-travel-time grid: the first time zone of subbasin ", code, " has no cells!",
            FirstZoneAdvice(flowTimesIndex > 0 ? (*gridTable)[flowTimesIndex].fileName : std::string("flow_times"),
                            qd0, m, timeStepMinutes));
    }
    for (int z = 1; z <= m; ++z) qd0[static_cast<std::size_t>(z)].n = 0.0;
    table += "\n";
  }
  AppendModuleLog(table, "WARNING:warning: error opening log-file ", "");

  // The weights of cells whose water is still on its way start in the zones towards the
  // outlet. Every process holds them after the all-reduce, but the outlet zone is summed over
  // the processes at every step end: only rank 0 keeps them.
  for (int s = 1; s <= n; ++s) {
    const int m = static_cast<int>(maxzeit[static_cast<std::size_t>(s)]);
    for (SurfaceFlowZones* a : {&zoneFZT_QD, &zoneFZT_QI}) {
      auto& recs = (*a)[0][static_cast<std::size_t>(s)];
      // Running from the far end down makes each zone hold its own weight plus that of all zones
      // behind it: 2, 5, 3 becomes 10, 8, 3. That is the steady state of the stepping: the shift
      // in BeginTimeStep gives 8, 3, 0, and one round of cell weights 2, 5, 3 restores 10, 8, 3.
      for (int z = m - 1; z >= 1; --z) {
        recs[static_cast<std::size_t>(z)].n += recs[static_cast<std::size_t>(z) + 1].n;
        recs[static_cast<std::size_t>(z)].RelCellSum += recs[static_cast<std::size_t>(z) + 1].RelCellSum;
      }
      if (mpiRank != 0)
        for (int z = 0; z <= m; ++z)
          recs[static_cast<std::size_t>(z)].n = recs[static_cast<std::size_t>(z)].RelCellSum = 0;
    }
  }
}

// Resets the step statistics and moves the zone contents one zone towards the outlet. It must run
// before the step's AddZoneInput, or new water would travel a zone too far, and after the previous
// EndTimeStep, because the old content of zone 1 is overwritten here.
void surfaceroutingclass::BeginTimeStep(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year) {
  teilmodellklasse::RunTimeStep(hour, day, month, year);
  if (moduleFlag == 0) return;
  for (auto* s : {&statQD, &statQI, &statQB, &statQG, &statStorage})
    if (*s) (*s)->ResetStep();
  for (TracerState& state : tracerStates)
    if (state.statistic) state.statistic->ResetStep();
  for (int set = 0; set < 2; ++set) {
    SurfaceFlowZones& zones = set == 0 ? zoneFZT_QD : zoneFZT_QI;
    auto& residues = set == 0 ? residueQD : residueQI;
    for (std::size_t k = 0; k < zones.size(); ++k) {
      // Starts at 1 because entry 0 is an empty vector, for which size() - 1 would wrap round to a
      // huge number.
      for (std::size_t s = 1; s < zones[k].size(); ++s) {
        auto& recs = zones[k][s];
        auto& res = residues[k][s];
        const std::size_t m = recs.size() - 1;
        // Ascending order reads zone z + 1 before it is overwritten. The fields rel and zonenwert
        // stay, as they describe the zone and not the water passing through.
        for (std::size_t z = 1; z < m; ++z) {
          recs[z].n = recs[z + 1].n;
          recs[z].sx = recs[z + 1].sx;
          recs[z].RelCellSum = recs[z + 1].RelCellSum;
          // The residues belong to the sums just moved; left behind, they would correct the wrong
          // zone.
          for (std::size_t j = 0; j < 3; ++j) res[3 * z + j] = res[3 * (z + 1) + j];
        }
        // Nothing lies behind the last zone, so it starts empty. With one zone the loop above does
        // nothing and this alone clears the outlet.
        if (m >= 1) {
          recs[m].n = recs[m].sx = recs[m].RelCellSum = 0.0;
          for (std::size_t j = 0; j < 3; ++j) res[3 * m + j] = 0.0;
        }
      }
    }
  }
}

// Adds the flows of this process's cells to their zones as weighted sums; the division by the
// weights waits until EndTimeStep, after the sums of all processes are joined.
void surfaceroutingclass::AddZoneInput() {
  if (zoneFZT_QD.empty()) return;
  // The factor makes direct runoff a total over the substeps if this runs once in each, since the
  // weights then add up N times too. With N = 2 and DF of 1 and 3, sx is 8w, the weight 2w and the
  // quotient 4. Interflow gets no factor, so its quotient would be the mean.
  const double N = std::max(1, substepCount);
  const int n = zoneCount;
  for (int r = firstRow; r <= lastRow; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      if (!IsOwnCell(r, c)) continue;
      const int s = SubbasinOf(r, c);
      if (s < 1 || s > n) continue;
      const auto ss = static_cast<std::size_t>(s);
      const auto z = static_cast<std::size_t>(FlowTimeZoneOf(r, c));
      // A cell whose zone has no record is skipped; a negative zone becomes a huge unsigned number
      // and is caught too.
      if (z >= zoneFZT_QD[0][ss].size()) continue;
      const double w = CellWeight(r, c);
      const double DF = directflowGrid[r][c], IF = interflowGrid[r][c];
      const bool river = IsRiverCell(r, c);
      auto add = [&](int set, int k, double sx, double count, double weight) {
        ZoneRecord& rec = (set == 0 ? zoneFZT_QD : zoneFZT_QI)[static_cast<std::size_t>(k)][ss][z];
        double* res = &(set == 0 ? residueQD : residueQI)[static_cast<std::size_t>(k)][ss][3 * z];
        // The sums are compensated: res keeps what rounding loses, so many small cell values do
        // not vanish in a large sum.
        AddCompensated(rec.n, res[0], count);
        AddCompensated(rec.sx, res[1], sx);
        AddCompensated(rec.RelCellSum, res[2], weight);
      };
      // A cell off the river adds no direct runoff, but its weight still counts, so the outlet
      // value is a mean over the whole area. Two cells of weight 1, one of them a river cell with
      // DF = 4, give 4 / 2 = 2 when N is 1.
      add(0, 0, river ? w * DF * N : 0.0, 1.0, w);
      add(1, 0, w * IF, 1.0, w);
      // Tracers are weighted with the flow instead of the area alone. For an evaporating tracer
      // the grid value is multiplied by the flow as well: interflows 1 and 3 with values 10 and 2
      // give (10 + 6) / 4 = 4. For the others the grid value enters without the flow and is only
      // divided by it at the outlet.
      for (int k = 1; k <= tracerCount; ++k) {
        const bool evaporating = (*tracerTable)[static_cast<std::size_t>(k)].evaporating != 0;
        add(0, k, river ? w * tracerConcQDGrids[k][r][c] * N * (evaporating ? DF : 1.0) : 0.0, DF, w * DF);
        add(1, k, w * tracerConcQIGrids[k][r][c] * (evaporating ? IF : 1.0), IF, w * IF);
      }
    }
  }
}

// Joins the outlet zones of all processes on rank 0, passes them through the two linear storages
// there, and then completes the statistics and grids. It needs the step's AddZoneInput to be
// finished.
void surfaceroutingclass::EndTimeStep() {
  if (moduleFlag == 0) return;
  const int n = zoneCount;
  const std::size_t components = zoneFZT_QD.size();
  // The slots are listed in the same order on each process, so they match in the reduction.
  // Residue index 3 is the first of the three values of zone 1.
  std::vector<ZoneRecordSlot> outlets;
  for (std::size_t k = 0; k < components; ++k)
    for (int s = 1; s <= n; ++s)
      for (int set = 0; set < 2; ++set)
        outlets.push_back({&(set == 0 ? zoneFZT_QD : zoneFZT_QI)[k][static_cast<std::size_t>(s)][1],
                           &(set == 0 ? residueQD : residueQI)[k][static_cast<std::size_t>(s)][3]});
  // Stands outside the rank 0 block because all processes have to take part, although only rank 0
  // uses the sums.
  ReduceZoneRecordSlotsToRoot(outlets);
  const double step = timeStepMinutes;
  if (mpiRank == 0 && components > 0 && kelsqd && kelsqi && QBb) {
    // Stores a value so that sx / RelCellSum gives it back while the record keeps the weight rel:
    // rel = 0.25 and value = 8 give sx = 2, and 2 / 0.25 = 8.
    auto setRecord = [](zonalstatistic* statistic, std::size_t s, double value) {
      if (!statistic || !statistic->Zones()) return;
      ZoneRecord& rec = statistic->Zones()[s];
      rec.n = rec.RelCellSum = rec.rel;
      rec.sx = rec.rel * value;
    };
    for (int s = 1; s <= n; ++s) {
      const auto ss = static_cast<std::size_t>(s);
      auto drain = [&](SurfaceFlowZones& zones, SurfaceRunoffArray& input, SurfaceRunoffArray& outflow, double k) {
        const ZoneRecord& outlet = zones[0][ss][1];
        // Turns the weighted sum into the mean inflow of the storage; an outlet without weight
        // gives 0 instead of a division by zero.
        input[0][ss] = outlet.RelCellSum != 0.0 ? outlet.sx / outlet.RelCellSum : 0.0;
        for (std::size_t t = 1; t < components; ++t) {
          const ZoneRecord& o = zones[t][ss][1];
          input[t][ss] = o.RelCellSum > 0.0 ? o.sx / o.RelCellSum : 0.0;
        }
        const double d = StorageRecession(step, k);
        // Linear storage: the new outflow lies between the inflow and the previous outflow. With d
        // = 0.75, inflow 10 and previous outflow 2, q = 2.5 + 1.5 = 4.
        const double q = input[0][ss] * (1.0 - d) + d * outflow[0][ss];
        // Tracers mix in proportion to the two water parts of q. Continuing the numbers, inflow
        // value 8 and stored value 4 give (2.5 * 8 + 1.5 * 4) / 4 = 6.5. The loop needs the
        // previous outflow[0], so q may be stored only afterwards.
        for (std::size_t t = 1; t < components; ++t)
          outflow[t][ss] =
              q > 0.0 ? ((1.0 - d) * input[0][ss] * input[t][ss] + d * outflow[0][ss] * outflow[t][ss]) / q : 0.0;
        outflow[0][ss] = q;
      };
      drain(zoneFZT_QD, *QDinput, QDd, (*kelsqd)[ss]);
      setRecord(statQD.get(), ss, QDd[0][ss]);
      drain(zoneFZT_QI, *QIinput, QIi, (*kelsqi)[ss]);
      setRecord(statQI.get(), ss, QIi[0][ss]);
      // Both storages must be drained first, since this adds their new outflows to the baseflow.
      Qg[0][ss] = QDd[0][ss] + QIi[0][ss] + (*QBb)[0][ss];
      setRecord(statQB.get(), ss, (*QBb)[0][ss]);
      setRecord(statQG.get(), ss, Qg[0][ss]);
    }
  }
  const long y = static_cast<long>(currentYear), mo = static_cast<long>(currentMonth),
             d = static_cast<long>(currentDay), h = static_cast<long>(currentHour);
  CompleteSteps({statQD.get(), statQI.get(), statQG.get(), statQB.get(), statStorage.get()}, y, mo, d, h);
  // The second condition ends the loop at once when no zones were built.
  for (int k = 1; k <= tracerCount && static_cast<std::size_t>(k) < components; ++k) {
    const auto sk = static_cast<std::size_t>(k);
    TracerState& state = tracerStates[sk];
    for (int s = 1; s <= n; ++s) {
      const auto ss = static_cast<std::size_t>(s);
      // The storages live on rank 0; the other processes add nothing to the statistic.
      double value = 0.0;
      if (mpiRank == 0 && QBb && sk < QBb->size()) {
        const double B = (*QBb)[0][ss], I = QIi[0][ss], D = QDd[0][ss];
        const double sum = B + I + D;
        // Mean of the three flow paths weighted by their flows: B = 5, I = 3, D = 2 with values 2,
        // 4 and 14 give (10 + 12 + 28) / 10 = 5. Without any flow the value is 0.
        value = sum > 0.0 ? (B * (*QBb)[sk][ss] + I * QIi[sk][ss] + D * QDd[sk][ss]) / sum : 0.0;
        Qg[sk][ss] = value;
      }
      if (state.statistic && state.statistic->Zones()) {
        ZoneRecord& rec = state.statistic->Zones()[ss];
        rec.sx = value;
        // Each sub-basin counts with weight 1 here, unlike the water statistics above, which use
        // rel.
        rec.n = rec.RelCellSum = mpiRank == 0 ? 1.0 : 0.0;
      }
    }
    if (state.statistic) state.statistic->CompleteStep(y, mo, d, h, 1);
    if (tracerGridIndices.size() > sk && tracerGridIndices[sk] > 0) WritePeriodicGrid(tracerGridIndices[sk], 1, false);
  }
  if (gridIndices[kVelocity] > 0) {
    WritePeriodicGrid(gridIndices[kVelocity], 1, false);
    WritePeriodicStack(gridIndices[kVelocity]);
  }
  if (gridIndices[kFluxes] > 0) {
    WritePeriodicGrid(gridIndices[kFluxes], 1, false);
    WritePeriodicStack(gridIndices[kFluxes]);
  }
}

// Returns nullptr when the module is switched off, so a caller has to test for it. EndTimeStep
// fills the array on rank 0 only; elsewhere the pointer is valid but the values are not the step's
// runoff.
SurfaceRunoffArray* surfaceroutingclass::GetTotalRunoff() {
  if (moduleFlag == 0) return nullptr;
  if (!Qg.empty() && !Qg[0].empty()) return &Qg;
  if (Qg.empty()) {
    Fatal(*log, 57, "Qg (surface routing) not initialized (may be, tracer module not linked? -> programmers error!)");
  }
  Fatal(*log, 57, "Qg[0] (surface routing) not initialized (may be, tracer module not linked? -> programmers error!)");
  return nullptr;
}

}  // namespace kalmo
