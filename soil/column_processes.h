#pragma once
// The processes that act on a column inside its step besides the water kernels, in the order
// one inner step meets them (SolveColumn): the dump's look at the step's start, the heat steps,
// the percolation through the snow layers, the tracer rules and transport, the plausibility
// checks, and after the last step the heat's finish. Each goes straight to the one function that
// does it, or does nothing when `ColumnSettings::processes` leaves it out.

#include "soil/soil_column.h"

namespace kalmo {

// Start of every inner water step, before anything of the step is computed: the dump's snapshot.
void BeginInnerStep(const ColumnSettings& settings, const ColumnCell& cell, const ColumnWork& work, int step);

// The trial heat step: the heat step count n_h of the sub-step (1 without heat transfer).
int CountHeatSteps(const ColumnSettings& settings, ColumnCell& cell, ColumnWork& work);

// `steps` heat steps of `length` s.
void TakeHeatSteps(const ColumnSettings& settings, ColumnCell& cell, ColumnWork& work, int steps, double length);

// After the water steps: thaw depth, and the temperatures written back.
void FinishHeat(const ColumnSettings& settings, ColumnCell& cell, ColumnWork& work);

// Water standing on the ground (mm) that freezes in frost: what froze, the heat it gave the
// column (J/m², into `heat`) and the heat the ice holds (`iceHeat`); 0 without heat transfer.
double FreezeStanding(const ColumnSettings& settings, ColumnCell& cell, ColumnWork& work, double mm, double& heat,
                      double& iceHeat);

// Whether standing water can freeze at all (heat transfer with layered snow).
bool StandingWaterFreezes(const ColumnSettings& settings);

// The percolation through the snow layers before (pass 1) and after (pass 2) the iteration.
void PercolateSnowLayers(const ColumnSettings& settings, ColumnCell& cell, ColumnWork& work, int pass);

// The tracer rule at the surface or below the groundwater layer.
void ApplyTracerRule(const ColumnSettings& settings, ColumnCell& cell, ColumnWork& work, TracerRule rule);

// The tracer transport of the column after the water balance.
void TransportTracers(const ColumnSettings& settings, ColumnCell& cell, ColumnWork& work);

// Plausibility checks and dump files of the inner step: a fatal code or 0.
int CheckPlausibility(const ColumnSettings& settings, ColumnCell& cell, ColumnWork& work, int step);

// The end of every inner step (tests look at its balance there).
void EndInnerStep(const ColumnSettings& settings, const ColumnCell& cell, const ColumnWork& work, int step);

}  // namespace kalmo
