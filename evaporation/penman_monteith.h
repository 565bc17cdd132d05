#pragma once
// Penman-Monteith for one vegetation layer of one cell and one part of a step (daylight or
// night): the potential transpiration through the canopy, the potential evaporation of
// intercepted water and, at the lowest layer, the potential soil evaporation. Radiation
// enters at the top layer and is handed down through the layers by exponential extinction;
// the aerodynamic resistance grows downwards with the leaf area above. Plain functions of
// their inputs: no grids, no I/O.

namespace kalmo {

// Saturation vapour pressure over water in hPa at `temperature` in degrees Celsius.
double SaturationVapourPressure(double temperature);

// Air pressure in hPa at elevation `z` (m) for air of `temperature` (degrees Celsius).
double StandardAirPressure(double z, double temperature);

// Aerodynamic resistance (s/m) of a top layer of roughness length `z0` (m) under wind `u` (m/s).
double AerodynamicResistance(double z0, double u);

// Canopy resistance (s/m) for leaf area index `lai`, cover `cover`, surface canopy resistance
// `rsc`; `daylight` for the daylight part, `water` for an open-water layer.
double CanopyResistance(double lai, double cover, double rsc, bool daylight, bool water);

enum class StepPart { kNight = 0, kDaylight = 1 };

// The layer's own values at the cell.
struct PenmanMonteithLayer {
  int layer = 1;                      // 1 = top
  double leafAreaIndex = 0;           // LAI
  double cover = 0;                   // vegetation coverage degree G, 0..1
  double canopyResistance = 0;        // rsc, s/m
  double interceptionResistance = 0;  // rsi, s/m
  double roughnessLength = 0.1;       // z0, m
  double soilResistance = 0;          // rse, s/m (used at the lowest layer)
  double extinction = 0.3;            // kx
  double laiScale = 10;               // lambda, s/m per unit of leaf area above
  bool lowest = true;
  bool water = false;  // open water: LAI, cover and rsc 0, z0 of open water (set by the caller)
};

// The air and the step at the cell, the same for every layer.
struct PenmanMonteithAir {
  double temperature = 0;        // degrees Celsius, of the part
  double share = 1;              // share of the step that the part covers
  double stepMinutes = 60;       // length of the whole step
  double pressure = 1013;        // hPa
  double vapourPressure = 0;     // e, hPa
  double wind = 0;               // u, m/s
  double sunshine = 0;           // relative sunshine duration s of the step
  double netShortwave = 0;       // Rs of the step, Wh/m²
  double diffuseFraction = 0.2;  // c0
  bool netRadiationInput = false;
  double netRadiation = 0;  // Wh/m², when netRadiationInput
};

// What a cell carries from one layer to the next.
struct PenmanMonteithColumn {
  double topResistance = 0;  // ra of the top layer, written by layer 1
  double nightBudget = 0;    // mm of radiation the night part hands down
  double dayBudget = 0;      // the same for the daylight part
};

struct PenmanMonteithRates {
  double transpiration = 0;    // mm
  double interception = 0;     // mm
  double soilEvaporation = 0;  // mm, 0 except at the lowest layer
};

// One layer, one part. `laiAbove` is the leaf area index of the layers above this one.
PenmanMonteithRates PenmanMonteithLayerRates(const PenmanMonteithLayer& layer, const PenmanMonteithAir& air,
                                             StepPart part, double laiAbove, PenmanMonteithColumn& column);

}  // namespace kalmo
