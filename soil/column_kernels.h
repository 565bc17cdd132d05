#pragma once
// Kernels of the soil column outside the inter-layer Darcy fluxes: root uptake and soil
// evaporation, macropores, river exchange, the moving groundwater table, mean water contents
// over depth ranges, drainable water for pumping, and Green-Ampt infiltration. Plain functions
// of one cell's column: no I/O, no MPI, no allocation. Vectors are indexed by soil level 0 .. L,
// heights Z decrease downward, fluxes are negative downward, rates in m/s, steps in s.

#include <algorithm>

#include "tables/soil_table_entry.h"

namespace kalmo {

class ColumnWork;
struct ColumnCell;
struct ColumnSettings;
struct VegetationInput;
struct RiverRecordView;

// The soil table's own layer for a column level (types with fewer layers repeat their last).
inline int SoilLayer(const SoilTableEntry& soil, int level) { return std::clamp(level, 0, soil.LayerCount); }
// The river record of a river-link code, or nullptr when the code or its zone index lies
// outside 1 .. the largest sub-basin code.
RiverRecordView* RiverRecordOfLink(const ColumnSettings& settings, double link);
// Concentration of tracer `tracer` (1-based) in the river water the cell takes in: component
// `tracer` of the routed flow of its link's sub-basin while some layer takes river water
// (work.inf), else 0.
double RiverTracerConcentration(const ColumnSettings& settings, const ColumnCell& cell, const ColumnWork& work,
                                int tracer);
// Water content at 3.45 m suction: the field capacity of the column (inline: the flux kernel
// asks for it for every layer in every iteration).
inline double FieldCapacity(const SoilTableEntry& soil, int level) {
  return soil.WaterContentFromSuction(SoilLayer(soil, level), 3.45);
}

// A layer counts as saturated above 0.9995 of its saturated water content: the solver leaves a
// full layer a hair below it.
inline bool IsSaturatedLayer(double theta, double thetaS) { return theta > 0.9995 * thetaS; }
// The deepest of the layers `top` .. `bottom` that is not saturated, or `top` - 1 when all of
// them are: the layer the groundwater table stands in, seen from below.
inline int DeepestUnsaturatedLayer(const double* theta, const double* thetaS, int top, int bottom) {
  for (int l = bottom; l >= top; --l) {
    if (!IsSaturatedLayer(theta[l], thetaS[l])) return l;
  }
  return top - 1;
}

// The water of soil layer `level` at water content `theta` that the heat model holds as ice
// (work.liquidShare; 0 without it): ice does not move, so no outflow may take it.
double FrozenWater(const ColumnWork& work, int level, double theta);

// Distributes transpiration T (m/s) of one land-use layer over the rooted layers with water
// stress, and the soil evaporation demand E (m/s, lowered by what is taken and raised by unmet
// uptake) over the top layers. Fills work.uptake, work.evaporation, work.rootShares,
// work.rootWeights and adds to work.withdrawal. Returns the deepest rooted layer.
int DistributeRootUptake(const SoilTableEntry& soil, const VegetationInput& vegetation, double& evaporationDemand,
                         double dt, int groundwaterLayer, ColumnWork& work);

// Takes input above "PMacroThresh" into the macropore layers (filling work.theta and
// work.macroInflow), lowers `inputRate` by it and returns the water taken in mm.
double ComputeMacroporeInfiltration(double& inputRate, const SoilTableEntry& soil, double dt, ColumnWork& work);

// River infiltration and exfiltration of the layers (work.inf, work.exf) and their totals (m/s).
// Reads the cell's river record inside the column pass's critical section. Where the sub-step
// holds exfiltration rates (HoldRiverExfiltration), each layer gives its held rate, but no more
// than its liquid water above field capacity at the start of the inner step allows.
void RiverExchange(const ColumnSettings& settings, const ColumnCell& cell, double dt, int groundwaterLayer,
                   ColumnWork& work, double& totalInfiltration, double& totalExfiltration);

// Before the first iteration of a sub-step (work.theta0 and work.thetaBar the water contents the
// iteration starts from), with groundwater layer G and the table's height: where the table lies above
// a river bed, sets the layers' exfiltration rates of the whole sub-step (work.exfHeld,
// work.exfiltrationHeld), each layer giving its water above field capacity at most once over the
// sub-step; else holds none. Every later RiverExchange of the sub-step takes them.
void HoldRiverExfiltration(const ColumnSettings& settings, const ColumnCell& cell, int groundwaterLayer, double table,
                           ColumnWork& work);

// Water (mm) the saturated zone gained in the step plus its outflows.
double MoveGroundwaterLayer(const ColumnSettings& settings, const ColumnCell& cell, int oldLayer, int newLayer,
                            double oldTable, double newTable, double dt, const ColumnWork& work,
                            double totalInfiltration, double totalExfiltration);

// Mode 0: mean relative saturation between depths z1 and z2 (m below the surface); mode 1:
// water depth in m. Nodata when z2 <= 0 or z1 < -0.0001; z2 = 9999 means the whole profile.
double MeanThetaBetweenDepths(int layerCount, const double* dz, const double* theta, const double* thetaS, int mode,
                              double z1, double z2);

// Drainable water (mm) of one column for the irrigation model: the layers from the water-table
// layer to the second-deepest layer of the soil type, down to field capacity.
double ComputeMaxPumping(const SoilTableEntry& soil, const double* theta, int groundwaterLayer);

// Cumulative Green-Ampt infiltration F (m) after `time` seconds of ponding, and the
// infiltration capacity `rate` (m/s) at that time, for saturated conductivity ksat (m/s),
// wetting-front suction psi (m) and water-content deficit deltaTheta.
double GreenAmptInfiltration(double ksat, double psi, double deltaTheta, double time, double& rate);

}  // namespace kalmo
