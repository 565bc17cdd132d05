#pragma once
// The water exchanges of the column at its upper end (water input, snow-runoff share,
// silting-up water, ponding, root uptake and soil evaporation, infiltration excess, direct
// flow) and at its lower end (base flow, inflow from below, the groundwater layer and table,
// percolation and capillary rise), in the order the inner step runs them.

namespace kalmo {

class ColumnWork;
struct ColumnCell;
struct ColumnSettings;

// The clay layer of the cell: the first layer whose summed thickness reaches "clay_depth"
// (L when none does); -9999 without clay.
int ClayLayer(const ColumnCell& cell, const ColumnWork& work);

// Snow-runoff share, ponding and silting-up water of the step; leaves the water input and the
// snow-runoff share as rates (m/s) in work.inputRate and work.snowShare. Under a layered snow
// pack the water standing on the ground (the pond, or silting-up water kept on the surface) lies
// below the pack: it soaks into the top soil (SoakIntoTopSoil) and never enters the snow. What
// the soil cannot take stays in the pond (work.pondUnderPackMm), or without a pond leaves as
// surface excess (cell.snowPercolationExcess).
void PrepareSurfaceInput(const ColumnSettings& settings, ColumnCell& cell, ColumnWork& work, double potEvaporationMm);

// Water reaching the soil surface below a snow pack (`mm`) fills soil layers 1 and 2 up to
// saturation, the upper first; returns what they could not take (mm).
double SoakIntoTopSoil(ColumnWork& work, double mm);

// Root uptake and soil evaporation of every land-use layer, applied to work.theta. Sets
// work.evaporationDepth, the step's real transpiration per land-use layer (mm, 0 = total with
// soil evaporation) and work.soilEvaporationMm. Returns the largest root depth (m).
double ApplyRootUptake(const ColumnSettings& settings, const ColumnCell& cell, ColumnWork& work, double potEvapMm);

// Base flow, inflow from below, the groundwater layer and the base-flow withdrawal.
void ApplyGroundwaterBoundary(const ColumnSettings& settings, ColumnCell& cell, ColumnWork& work);

// The groundwater layer (into `layer`) and the table height the column's water shows by the
// rules the step ends with: the deepest layer not saturated, its table from its own water.
double ColumnWaterTable(const ColumnCell& cell, const ColumnWork& work, int& layer);

// Interflow, Theta_in_GWLEVEL, the groundwater table and distance, and the step's groundwater
// recharge (mm, into work.groundwaterMoveMm: work.rechargeMm, booked before the iteration, and
// the iteration's percolation into the groundwater layer).
void UpdateGroundwaterTable(const ColumnSettings& settings, ColumnCell& cell, ColumnWork& work);

// Infiltration excess, total infiltration and direct flow of the step.
void ComputeSurfaceRunoff(const ColumnSettings& settings, const ColumnCell& cell, ColumnWork& work);
// The pond after the step: what did not infiltrate, its overflow as direct flow.
void UpdatePonding(const ColumnSettings& settings, ColumnCell& cell, ColumnWork& work);

// The groundwater storage coefficient after the inner steps (at least 0.01).
double StorageCoefficient(const ColumnCell& cell, const ColumnWork& work, double tableAtStart);

}  // namespace kalmo
