#pragma once
// Heat conduction in one soil column: thermal conductivities from water and ice contents, the
// latent-heat term of the apparent heat capacity, and one heat step, either explicit (fluxes,
// temperature change, bounded update) or implicit (a tridiagonal system, optionally with heat
// carried by the water fluxes). Plain functions of one cell's column: no I/O, no MPI, no
// allocation, no state.
//
// Every array is indexed by layer index i: snow layers at i <= 0, soil layers 1 .. L. Pass
// pointers that address layer 0 (so index `top` may be negative). The column's top index `top`
// is the layer above the first active one; layers top + 1 .. L are treated. Heights decrease
// downward, heat and water fluxes are negative downward (W/m², m/s), temperatures in °C.

namespace kalmo {

// Value of a snow layer above the top of the column.
inline constexpr double kNoHeatValue = -9999.0;
// Volumetric heat capacity of water for the heat carried by water (J/(m³·K)).
inline constexpr double kWaterHeatCapacity = 4187000.0;

// The thermal conductivity (W/(m·K)) of one layer from its porosity, dry thermal conductivity,
// the liquid share of its pore water and its water content.
double ThermalConductivity(double thetaS, double dryConductivity, double liquidShare, double theta, double lambdaWater,
                           double lambdaIce);

// A layer's thermal conductivity with the porosity, dry conductivity, liquid share and water
// content it was computed from (the water and ice conductivities are the caller's to watch).
struct ThermalConductivityMemo {
  double porosity = 0, dry = 0, liquid = 0, water = 0, lambda = 0;
  double logDry = 0;  // ln of `dry`, kept while the layer's dry conductivity stays
  bool known = false;
};

// Fills lambda (W/(m·K)) for layers top + 1 .. L from the porosity thetaS and the dry thermal
// conductivity of each layer, the liquid share of the pore water and the water content, and
// sets snow layers from `top` up to `firstLayer` (the uppermost snow index) to kNoHeatValue.
// With `memo` (indexed like lambda) a layer whose four inputs are bit for bit those of its memo
// takes the memo's value without recomputing it; the others are computed and remembered.
void ComputeThermalConductivities(int top, int firstLayer, int layerCount, double* lambda, const double* thetaS,
                                  const double* dryConductivity, const double* liquidShare, const double* theta,
                                  double lambdaWater, double lambdaIce, ThermalConductivityMemo* memo = nullptr);
// The same from the natural logarithms of lambdaWater and lambdaIce, for a caller that keeps
// them over many calls.
void ComputeThermalConductivitiesFromLogs(int top, int firstLayer, int layerCount, double* lambda,
                                          const double* thetaS, const double* dryConductivity,
                                          const double* liquidShare, const double* theta, double logWater,
                                          double logIce, ThermalConductivityMemo* memo);

// Turns the liquid-share slope dfl/dT in place into the latent term (J/(m³·K)) that the
// solver adds to the heat capacity.
void ComputeLatentHeat(int top, int layerCount, const double* theta, const double* thetaR, double* slopeToLatent,
                       double latentHeat, double waterDensity);

// Heat fluxes F[top .. L] across the bottom of each layer. The surface temperature is
// `surfaceTemperature` when above kNoHeatValue, else nFactor x airTemperature.
void ComputeHeatFluxes(int top, int layerCount, double* flux, const double* lambda, const double* dz,
                       const double* temperature, double lowerTemperature, double airTemperature, double nFactor,
                       double surfaceTemperature);

// Temperature change of layers top + 1 .. L over a step of `stepSeconds`, taken in whole
// seconds as the solver counts them.
void ComputeTemperatureChange(int top, int layerCount, double* change, const double* flux, const double* dz,
                              const double* heatCapacity, double stepSeconds);

// newTemperature holds the old values on entry and gets the changes added. With `bound` the
// new value of a layer is kept within its neighbours' old temperatures in the directions the
// fluxes say heat comes from, so a step too long for the explicit scheme cannot overshoot.
void ApplyTemperatureChange(int top, int layerCount, double* newTemperature, const double* oldTemperature,
                            const double* change, const double* flux, double lowerTemperature, double airTemperature,
                            double surfaceTemperature, bool bound);

// Inputs of the implicit step besides the column vectors.
struct HeatStepBoundary {
  int method = 11;         // 12 and above add the heat carried by water
  double stepSeconds = 0;  // Δt
  double nFactor = 1;      // the surface temperature is nFactor x surfaceTemperature
  double surfaceTemperature = 0;
  double lower = 0;  // temperature, or heat flux (W/m², upward positive)
  bool lowerIsFlux = false;
  double waterTemperature = 0;  // temperature of the macropore inflow
};

// Scratch vectors of the tridiagonal system, each addressing layer 0 like the column vectors.
struct HeatMatrix {
  double* lower;
  double* main;
  double* upper;
  double* rhs;
};

// Builds the backward-Euler conduction system for layers top + 1 .. L and solves it into
// newTemperature. `source` is the macropore inflow per layer (m/s, positive into the layer),
// `waterFlux` the water flux across the bottom of each layer (m/s), both used from method 12 on.
void BuildHeatConductionMatrix(int top, int layerCount, const double* lambda, const double* heatCapacity,
                               const double* dz, const double* oldTemperature, HeatMatrix matrix,
                               double* newTemperature, const double* source, const double* waterFlux,
                               const HeatStepBoundary& boundary);

}  // namespace kalmo
