#include "soil/column_processes.h"

#include "soil/column_heat.h"
#include "soil/unsatzon_model.h"

namespace kalmo {

void BeginInnerStep(const ColumnSettings& s, const ColumnCell& cell, const ColumnWork& w, int step) {
  const ColumnStandIns& t = s.processes.standIns;
  if (t.innerStepBegin) t.innerStepBegin(t.context, cell, w, step);
  if (s.processes.dumpChecks) s.processes.dumpChecks->TakeColumnSnapshot(cell, w);
}

// Without heat the answer is 1, not 0, so the sub-step still counts as one whole step.
int CountHeatSteps(const ColumnSettings& s, ColumnCell& cell, ColumnWork& w) {
  const ColumnStandIns& t = s.processes.standIns;
  if (t.heatStepCount) return t.heatStepCount(t.heatContext, cell, w);
  return s.processes.heat ? CountHeatStepsOfCell(*s.processes.heat, cell, w) : 1;
}

void TakeHeatSteps(const ColumnSettings& s, ColumnCell& cell, ColumnWork& w, int steps, double length) {
  const ColumnStandIns& t = s.processes.standIns;
  if (t.heatSteps) {
    t.heatSteps(t.heatContext, cell, w, steps, length);
  } else if (s.processes.heat) {
    TakeHeatStepsOfCell(*s.processes.heat, cell, w, steps, length);
  }
}

void FinishHeat(const ColumnSettings& s, ColumnCell& cell, ColumnWork& w) {
  if (s.processes.heat) FinishHeatOfCell(*s.processes.heat, cell, w);
}

// Must test the same two sources as FreezeStanding; when false, that function returns 0 and leaves
// `heat` and `iceHeat` as the caller set them.
bool StandingWaterFreezes(const ColumnSettings& s) { return s.processes.standIns.freezeStanding || s.processes.heat; }

double FreezeStanding(const ColumnSettings& s, ColumnCell& cell, ColumnWork& w, double mm, double& heat,
                      double& iceHeat) {
  const ColumnStandIns& t = s.processes.standIns;
  if (t.freezeStanding) return t.freezeStanding(t.heatContext, cell, w, mm, heat, iceHeat);
  return s.processes.heat ? FreezeStandingWaterOfCell(*s.processes.heat, cell, w, mm, heat, iceHeat) : 0.0;
}

void PercolateSnowLayers(const ColumnSettings& s, ColumnCell& cell, ColumnWork& w, int pass) {
  const ColumnStandIns& t = s.processes.standIns;
  if (t.snowPercolation) {
    t.snowPercolation(t.context, cell, w, pass);
  } else if (s.processes.snowPercolation) {
    s.processes.snowPercolation->PercolateSnow(cell, w, pass);
  }
}

void ApplyTracerRule(const ColumnSettings& s, ColumnCell& cell, ColumnWork& w, TracerRule rule) {
  const ColumnStandIns& t = s.processes.standIns;
  if (t.tracers) {
    t.tracers(t.context, cell, w, rule);
  } else if (s.processes.tracers) {
    s.processes.tracers->ApplyTracerRule(cell, w, rule);
  }
}

void TransportTracers(const ColumnSettings& s, ColumnCell& cell, ColumnWork& w) {
  if (s.processes.tracers) s.processes.tracers->TransportColumnTracers(cell, w);
}

// Without a checker the result is 0, the same as a checker returning 0.
int CheckPlausibility(const ColumnSettings& s, ColumnCell& cell, ColumnWork& w, int step) {
  const ColumnStandIns& t = s.processes.standIns;
  if (t.plausibility) return t.plausibility(t.context, cell, w, step);
  return s.processes.dumpChecks ? s.processes.dumpChecks->CheckColumnPlausibility(cell, w, step) : 0;
}

void EndInnerStep(const ColumnSettings& s, const ColumnCell& cell, const ColumnWork& w, int step) {
  const ColumnStandIns& t = s.processes.standIns;
  if (t.innerStepDone) t.innerStepDone(t.context, cell, w, step);
}

}  // namespace kalmo
