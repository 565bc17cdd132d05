#pragma once
// Per-cell physics of the snow model: rain/snow split, seasonal factors, the melt of the
// fourteen snow methods (temperature index, temperature-wind index, rain on snow with the
// radiation index, energy balance), the albedo of the pack and its holding capacity.
// Plain functions of their inputs: no I/O, no MPI, no allocation.

#include <array>

namespace kalmo::snow {

// Physical constants as the snow model uses them.
inline constexpr double kKelvinAtZero = 273.16;
inline constexpr double kStefanBoltzmann = 5.67e-8;
inline constexpr double kHeatCapacityIce = 2100.0;
inline constexpr double kHeatCapacityWater = 4180.0;
inline constexpr double kLatentHeatFusion = 337500.0;
inline constexpr double kLatentHeatSublimation = 2835500.0;

// What the melt formula of a method is, and which switches it carries.
enum class MeltFormula { TemperatureIndex, TemperatureWind, RainOnSnowComputed, RainOnSnowGrid, EnergyBalance };
MeltFormula FormulaOf(int method);
bool IsEnergyBalanceMethod(int method);    // 5, 6, 7, 11
bool IsSlideMethod(int method);            // 6, 7, 8, 9, 12, 14
bool IsDepositionIndexMethod(int method);  // 7, 9, 10, 11, 13, 14
bool UsesWind(int method);                 // all but 1, 8, 9, 10
inline bool IsValidMethod(int method) { return method >= 1 && method <= 14; }

// The seasonal day index. It multiplies the current month's length by the number of months
// before it (e.g. 18 March gives 18 + 2*31 = 80); it is not the day of the year, and the
// seasonal curves of calibrated basins depend on it as it stands.
int SeasonalDayIndex(int day, int month, const std::array<int, 14>& daysPerMonth);
// mean + sin((d - 80) * 0.017214206) * amplitude.
double SeasonalFactor(double minimum, double maximum, int day, int month, const std::array<int, 14>& daysPerMonth);
// Saturation vapour pressure over ice, hPa, T in °C.
double SaturationVapourPressureIce(double t);

// Fraction of the water input falling as snow. `lakeRain`: a lake cell with a pond.
double SnowShare(double t, double t0r, double transzone, bool lakeRain);

// Settings of a cell step (from [snow_model] and the step).
struct SnowSettings {
  int method = 1;
  double T0R = 0, transzone = 0, T0 = 0, CWH = 0, CRFR = 0, C0 = 0, C1 = 0, C2 = 0;
  double LWINcorr = 1, LWOUTcorr = 1, EnBalScaling = 1;
  double dtMinutes = 60;  // Δt
  double stepsPerDay = 24;
  double rmf = 1;  // seasonal melt factor of the step
  bool heatTransfer = false, layeredSnow = false;
  double nodata = -9999;
};

// What the cell step reads of the cell.
struct SnowCellInput {
  double P = 0;  // water input of the step, mm (unchanged by the step)
  // The part of P that falls as liquid water whatever the air temperature (irrigation), mm.
  double liquidWater = 0;
  double T = 0;  // air temperature of this (sub-)period, °C
  double weight = 1;
  double extraSnow = 0;
  double depositionIndex = 0;  // deposition-index methods
  double wind = 0;
  double vapourPressure = 0;  // method 4, hPa
  bool radiationLinked = false;
  double radiationCorrection = 0;
  double rh = 0, G = 0, cloud = 0, albedo = 0, elevation = 0;
  bool surfaceTemperatureBound = false;
  double givenSurfaceTemperature = 0;
  bool irBound = false;
  double ir = 0;
  bool lakeRain = false;
  bool glacierPart = false;
  double snowIn = 0, rainIn = 0;     // glacier part: the snowfall and rainfall already split
  bool haveTemperatureGrids = true;  // "surftemp"/"snowtemp" exist
};

// State of the cell (in/out) and what the step leaves behind.
struct SnowCellState {
  double solid = 0, liquid = 0, total = 0;
  double packTemperature = 0, surfaceTemperature = 0;
  double sublimation = 0, energyBalance = 0;
  // out:
  double snowShare = 0;
  double snow = 0, rain = 0;   // snowfall (final, with deposition and extra snow) and rainfall
  double depositionRaise = 0;  // D * snowfall: the caller raises the water input by w times this
};

// Amounts handed to the layered snow of the soil model (w already applied by the receiver).
// Null: no layered snow coupled.
using SnowLayerHook = void (*)(void* context, bool skip, double weight, double amount);

// One (sub-)period of one cell; returns the melt times the weight. The temperature-index,
// temperature-wind and rain-on-snow methods return a potential melt not limited by `solid`.
double ComputeSnowCell(const SnowSettings& s, const SnowCellInput& in, SnowCellState& st, SnowLayerHook hook = nullptr,
                       void* hookContext = nullptr);

// --- energy-balance pieces (exposed for tests) ------------------------------------------
double AirSaturationVapourPressure(double t);  // hPa over water above 0 °C, over ice below
double CloudFactorK(double p, double cloud);
double AirPressure(double elevation);  // hPa
// Wet-bulb temperature (°C) by the bounded search (at most 15 steps); `iterations` out.
double WetBulbTemperature(double t, double e, double p, int* iterations = nullptr);

// Albedo of a snow pack of `age` days; k = -0.05 above 0 °C, else -0.12.
double SnowAlbedo(double albMin, double albMax, double age, double t);

// Applies the melt and the holding capacity: m = min(solid, melt) moves to the liquid and
// what exceeds CWH * solid leaves as outflow. Returns m; `outflow` the water leaving.
double ApplyMeltAndHolding(double melt, double cwh, double& solid, double& liquid, double& outflow);

}  // namespace kalmo::snow
