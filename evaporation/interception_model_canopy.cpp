// The snow canopy of the interception step: the daily temperature stack and the canopy of
// one cell with its energy balance.

#include <algorithm>

#include "evaporation/canopy_cell_state.h"
#include "evaporation/canopy_physics.h"
#include "evaporation/interception_model.h"

namespace kalmo {

void interzeptionsmodellklasse::PushDailyTemperature() {
  const std::array<std::int64_t, 4> date{currentHour, currentDay, currentMonth, currentYear};
  if (date == lastPush) return;
  GridMatrix g = matrix(firstRow, lastRow, 1, ncols, nrows);
  for (int r = firstRow; r <= lastRow; ++r) {
    int c0 = 1, c1 = ncols;
    if (static_cast<std::size_t>(r) < rowExtents.size()) {
      c0 = std::max(rowExtents[static_cast<std::size_t>(r)].first, 1);
      c1 = std::min(rowExtents[static_cast<std::size_t>(r)].last, ncols);
    }
    for (int c = c0; c <= c1; ++c) {
      if (!mpiRegions || mpiRegions[r][c] == static_cast<double>(mpiRank)) g[r][c] = airTemperature[r][c];
    }
  }
  temperatureStack->Push(g);
}

double interzeptionsmodellklasse::CanopyCell(int r, int c, double p, double laiSum, double largestRoughness,
                                             double smallestInterceptResistance, double smallestCanopyResistance) {
  auto out = [&](CanopyGrid g) -> double& { return canopy[g].grid[r][c]; };
  const double ta = airTemperature[r][c];

  if (!(laiSum > laiThreshold && largestRoughness > roughnessThreshold)) {
    out(kUnloadLiquid) = p;
    out(kUnloadSolid) = 0.0;
    out(kTemperature) = ta;
    out(kHumidity) = airHumidity[r][c];
    out(kRadiation) = globalRadiation[r][c];
    out(kWind) = windSpeed[r][c];
    out(kLongwave) = 0.0;
    out(kAlbedo) = 0.2;
    out(kLoad) = out(kAge) = out(kSublimation) = 0.0;
    if (energyBalance) {
      out(kEnergyBalance) = out(kDummy) = 0.0;
      out(kCanopyTemperature) = out(kCanopyTemperatureOld) = 273.15 + ta;
    }
    return p;
  }

  CanopyCellState s;
  s.airTemperature = kMeltPoint + ta;
  s.dailyMeanTemperature = temperatureStack->MeanAt(r, c) + kMeltPoint;
  s.temperatureOffset = std::clamp((s.dailyMeanTemperature - kMeltPoint) / 3.0, -2.0, 2.0);
  s.relativeHumidity = 100.0 * airHumidity[r][c];
  s.precipitation = p;
  s.shortwave = globalRadiation[r][c];
  s.windSpeed = windSpeed[r][c];
  s.cloudiness = cloudiness[r][c];
  s.stepSeconds = 60.0 * timeStepMinutes;
  s.elevation = elevation[r][c];
  s.canopyLai = laiSum * laiScalingFactor;
  s.canopyAlbedo = out(kAlbedo);
  s.previousCanopyAlbedo = out(kAlbedo);
  s.previousSnowLoad = out(kLoad);
  s.snowAge = out(kAge);
  PartitionPrecipitation(s.snowfall, s.rainfall, ta, T0R, transzone, p);
  s.UpdateCanopyState();

  if (energyBalance) {
    s.snowSurfaceTemperature = snowSurfaceTemperature[r][c];
    s.shortwaveAbove = globalRadiation[r][c];
    s.snowSurfaceAlbedo = snowAlbedo[r][c];
    s.canopyTemperature = s.airTemperature + 0.5;
    const double old = out(kCanopyTemperatureOld);
    s.previousCanopyTemperature = old != 0.0 ? old : s.canopyTemperature;
    s.smallestCanopyResistance = smallestCanopyResistance;
    s.smallestInterceptResistance = smallestInterceptResistance;
    if (snowStorageTotal[r][c] > 0.0) {
      SolveCanopyTemperature(s);
      out(kEnergyBalance) = s.residual;
      out(kCanopyTemperature) = out(kCanopyTemperatureOld) = s.canopyTemperature;
      out(kDummy) = s.canopyMinusAir;
    } else {
      out(kEnergyBalance) = 0.0;
      out(kCanopyTemperature) = out(kCanopyTemperatureOld) = s.airTemperature;
      out(kDummy) = 0.0;
    }
  }

  out(kUnloadLiquid) = s.rainfall;
  out(kUnloadSolid) = s.snowfall;
  out(kTemperature) = s.airTemperature - kMeltPoint;
  out(kHumidity) = s.relativeHumidity / 100.0;
  out(kRadiation) = s.shortwave;
  out(kWind) = s.windSpeed;
  out(kLongwave) = s.longwave;
  out(kAlbedo) = s.canopyAlbedo;
  out(kLoad) = s.snowLoad;
  out(kAge) = s.snowAge;
  out(kSublimation) = s.sublimation;
  return s.rainfall;
}

}  // namespace kalmo
