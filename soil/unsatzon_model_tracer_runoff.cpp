// The tracers in the runoff of the soil model: every cell books its tracer share of direct
// runoff and interflow into the flow-travel-time zones of the tracer and its base-flow
// concentration into the tracer's sums; at the end of the step rank 0 passes the tracer
// concentrations through the two linear storages of each sub-basin, mixes them into the
// total runoff, and the tracer statistic gets its row.

#include <algorithm>
#include <cmath>

#include "framework/zone_record.h"
#include "soil/unsatzon_model.h"
#include "tables/soil_table_entry.h"

namespace kalmo {

namespace {

double Ratio(const ZoneRecord& z) { return z.RelCellSum > 0 ? z.sx / z.RelCellSum : 0.0; }

double Value(GridMatrix g, int r, int c) { return g && g[r] ? g[r][c] : 0.0; }

}  // namespace

void unsatzonmodellklasse::BookTracerCell(int r, int c, int z, int t, double A, double w) {
  // The sums are concentrations weighted by water or area: unlike the water itself they take
  // no sub-step factor (the concentration of the step is that of its sub-steps).
  const double D = Value(sg.directflow, r, c), I = Value(sg.interflow, r, c);
  const int g = std::clamp(static_cast<int>(groundwaterLevel[r][c]), 1, layerCount);
  double B = baseflow[r][c];
  bool bookBase = true;
  if (groundwaterActive) {
    B = Value(sg.riverEx, r, c);
    bookBase = B > 0;
  }
  const SoilTableEntry* soil = SoilOf(r, c);
  const double water = soil ? 1000.0 * theta[r][c][g] * soil->thickness[static_cast<std::size_t>(g)] : 0.0;
  for (int k = 1; k <= tracerCount; ++k) {
    SoilTracer& tracer = soilTracers[static_cast<std::size_t>(k)];
    const auto sk = static_cast<std::size_t>(k);
    // An evaporating tracer's grids hold concentrations, any other's the amount carried by
    // the water.
    auto book = [&](FlowZoneArray& a, FlowZoneResidues& res, double value, double flow) {
      ZoneRecord& rec = a[sk][static_cast<std::size_t>(z)][static_cast<std::size_t>(t)];
      double* rr = &res[sk][static_cast<std::size_t>(z)][3 * static_cast<std::size_t>(t)];
      AddCompensated(rec.sx, rr[1], tracer.evaporating ? A * value * flow * w : A * value * w);
      AddCompensated(rec.n, rr[0], w * flow);
      AddCompensated(rec.RelCellSum, rr[2], A * flow * w);
    };
    book(zoneFZT_QD, residueQD, tracer.directRunoff[r][c], D);
    book(zoneFZT_QI, residueQI, tracer.interflow[r][c], I);
    if (!bookBase) continue;
    ZoneRecord& b = tracer.baseflowSums[static_cast<std::size_t>(z)];
    double* rb = &tracer.baseflowResidues[3 * static_cast<std::size_t>(z)];
    if (tracer.evaporating) {
      const double conc = tracer.storage[r][c][g];
      AddCompensated(b.sx, rb[1], A * conc * B * w);
      AddCompensated(b.n, rb[0], w * B);
      AddCompensated(b.RelCellSum, rb[2], A * B * w);
    } else {
      // The stack holds the layer's amount: its concentration is the amount over its water.
      const double conc = water > 0 ? tracer.storage[r][c][g] / water : 0.0;
      AddCompensated(b.sx, rb[1], A * conc * w);
      AddCompensated(b.n, rb[0], w);
      AddCompensated(b.RelCellSum, rb[2], A * w);
    }
  }
}

void unsatzonmodellklasse::ResetTracerSums() {
  for (int k = 1; k <= tracerCount; ++k) {
    SoilTracer& tracer = soilTracers[static_cast<std::size_t>(k)];
    if (tracer.statistic) tracer.statistic->ResetStep();
    tracer.baseflowSums.assign(static_cast<std::size_t>(zoneCount) + 1, ZoneRecord{});
    tracer.baseflowResidues.assign(3 * tracer.baseflowSums.size(), 0.0);
  }
}

void unsatzonmodellklasse::ReduceTracerSums() {
  for (int k = 1; k <= tracerCount; ++k) {
    SoilTracer& tracer = soilTracers[static_cast<std::size_t>(k)];
    ReduceZoneRecordsToRoot(tracer.baseflowSums.data(), zoneCount + 1, tracer.baseflowResidues.data(), MPI_COMM_WORLD);
  }
}

void unsatzonmodellklasse::RouteTracerRunoff(std::size_t i, double oldQDd, double oldQIi, double wD, double wI) {
  for (int k = 1; k <= tracerCount; ++k) {
    const auto sk = static_cast<std::size_t>(k);
    auto storage = [&](FlowZoneArray& zones, RunoffArray& inflow, RunoffArray& outflow, double old, double w) {
      inflow[sk][i] = Ratio(zones[sk][i][1]);
      const double now = outflow[0][i];
      outflow[sk][i] = now > 0 ? (inflow[0][i] * inflow[sk][i] * (1 - w) + w * old * outflow[sk][i]) / now : 0.0;
    };
    storage(zoneFZT_QD, QD, QDd, oldQDd, wD);
    storage(zoneFZT_QI, QI, QIi, oldQIi, wI);
  }
}

void unsatzonmodellklasse::EndTracerStep() {
  const long y = stepYear, mo = stepMonth, d = stepDay, h = stepHour;
  for (int k = 1; k <= tracerCount; ++k) {
    SoilTracer& tracer = soilTracers[static_cast<std::size_t>(k)];
    const auto sk = static_cast<std::size_t>(k);
    // The stack's companion grid shows the concentration of the top soil layer.
    for (int r = firstRow; r <= lastRow; ++r) {
      for (int c = 1; c <= ncols; ++c) {
        const SoilTableEntry* soil = IsOwnCell(r, c) ? SoilOf(r, c) : nullptr;
        if (!soil) continue;
        tracer.tableConcentration[r][c] =
            TopLayerConcentration(tracer.evaporating, tracer.storage[r][c][1], theta[r][c][1], soil->thickness[1]);
      }
    }
    if (tracer.storageIndex > 0) WritePeriodicStack(tracer.storageIndex);
    if (mpiRank == 0) {
      for (int i = 1; i <= zoneCount; ++i) {
        const auto si = static_cast<std::size_t>(i);
        QBb[sk][si] = Ratio(tracer.baseflowSums[si]);
        const double q = QBb[0][si] + QIi[0][si] + QDd[0][si];
        Qg[sk][si] = q > 0 ? (QBb[0][si] * QBb[sk][si] + QIi[0][si] * QIi[sk][si] + QDd[0][si] * QDd[sk][si]) / q : 0.0;
        if (tracer.statistic && tracer.statistic->Zones() && tracer.statistic->Residues()) {
          ZoneRecord& rec = tracer.statistic->Zones()[si];
          rec.sx = Qg[sk][si];
          rec.n = rec.RelCellSum = 1;
          std::fill_n(tracer.statistic->Residues() + 3 * si, 3, 0.0);
        }
      }
    }
    if (tracer.statistic) tracer.statistic->CompleteStep(y, mo, d, h, 1);
  }
}

}  // namespace kalmo
