#pragma once
// One cell of the snow canopy for one step: snow held on the canopy with its albedo and
// age, sublimation, melt and unloading, the climate below the canopy, and the canopy energy
// balance with its bracketed solve for the canopy temperature. A record is filled, worked
// on and dropped per cell; temperatures in K, water in mm per step, radiation in W/m².

namespace kalmo {

struct CanopyCellState {
  double airTemperature = 273.16;  // above the canopy; the sub-canopy value after the update
  double airDensity = 1.257;
  double specificHeat = 1005;
  double dailyMeanTemperature = 273.16;
  double temperatureOffset = 0;  // (daily mean - 273.16) / 3, limited to -2 .. 2
  double relativeHumidity = 90;  // percent
  double precipitation = 0;      // the water input, for the cloud factor
  double snowfall = 0;           // in: snowfall; out: snow leaving the canopy
  double rainfall = 0;           // in: rainfall; out: liquid water leaving the canopy
  double shortwave = 0;          // above; the sub-canopy value after the update
  double windSpeed = 0;          // m/s, above; the sub-canopy value after the update
  double longwave = 316;         // long-wave below the canopy
  double cloudiness = 0;         // 0 .. 1
  double stepSeconds = 3600;
  double elevation = 0;
  double minimumAlbedo = 0.1;
  double albedoRange = 0.7;
  double albedoDecayWarm = 0.3;  // per day
  double albedoDecayCold = 0.1;
  double canopyLai = 4;
  double canopyHeight = 10;              // m
  double temperatureMeltFactor = 0.025;  // mm per K and hour
  double radiationMeltFactor = 0.005;    // mm per W/m² and hour
  double canopyAlbedo = 0.2;
  double snowLoad = 0;
  double previousSnowLoad = 0;
  double meltDrip = 0;
  double meltUnloading = 0;
  double sublimation = 0;
  double snowAge = 0;  // days
  double previousCanopyAlbedo = 0.1;
  double snowSurfaceAlbedo = 0.75;
  double snowSurfaceTemperature = 273.16;
  double canopyTemperature = 273.16;
  double previousCanopyTemperature = 273.15;
  double shortwaveAbove = 0;
  double airTemperatureAbove = 272.16;
  double relativeHumidityAbove = 90;
  double windAbove = 0;
  double smallestCanopyResistance = 3000;
  double smallestInterceptResistance = 3000;
  double residual = -2000;
  double canopyMinusAir = 0;

  // One step of the canopy snow (albedo, interception, sublimation, melt, unloading) and
  // the climate below the canopy. Mass closure: snowfall + rainfall before the call equals
  // snowfall + rainfall after it + (snowLoad - previousSnowLoad) + sublimation.
  void UpdateCanopyState();
  // Energy balance of the canopy (W/m²) at canopyTemperature; stores the sky long-wave
  // radiation in `longwave`.
  double EnergyBalanceResidual();
};

inline constexpr double kNoSignChangeResidual = 666.0;

struct CanopySolveResult {
  double residual = 0;
  int evaluations = 0;
  bool signChange = false;
  double bracket = 0;  // width of the last bracket (K); 0 without a sign change
};

// Bisection for the canopy temperature between 240 and 350 K (at most 302 evaluations of
// the residual). Without a sign change the canopy keeps the sub-canopy air temperature and
// the residual is 666. Sets canopyTemperature, residual, canopyMinusAir and the long-wave
// radiation below the canopy; never leaves a NaN in them.
CanopySolveResult SolveCanopyTemperature(CanopyCellState& state);

}  // namespace kalmo
