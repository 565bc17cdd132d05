// The snow canopy of the interception step: the daily temperature stack and the canopy of
// one cell with its energy balance.

#include <algorithm>

#include "evaporation/canopy_cell_state.h"
#include "evaporation/canopy_physics.h"
#include "evaporation/interception_model.h"
#include "framework/diagnostics_log.h"

namespace kalmo {

// Keeps a rolling stack of air temperature grids and turns the weather of one cell into the
// climate and water below its snow canopy. Temperatures enter the stack as one grid per push, or
// at a warm start from the file that the previous run wrote. CanopyCell reads the mean of that
// stack, so the grids of the day have to be in it first. Snow load, snow age, albedo and old
// canopy temperature live in the canopy grids between steps: CanopyCell loads them into a
// CanopyCellState, computes there and writes them back.
void interzeptionsmodellklasse::PushDailyTemperature() {
  const std::array<std::int64_t, 4> date{currentHour, currentDay, currentMonth, currentYear};
  if (date == lastPush) return;
  GridMatrix g = matrix(firstRow, lastRow, 1, ncols, nrows);
  for (int r = firstRow; r <= lastRow; ++r) {
    int c0 = 1, c1 = ncols;
    // A row without an entry in rowExtents is copied in full; a stored extent is cut to the grid,
    // so 0 to 12 with 10 columns becomes 1 to 10.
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

// The stack is refilled through the same Push as in a running step, so the grids have to arrive in
// order of age.
void interzeptionsmodellklasse::ReadTemperatureStack() {
  const std::string fileName = TemperatureStackFileName(canopy[kLoad].fileName);
  std::string path = fileName;
  AddDefaultDirectory(inputDirectory, path);
  if (!InputFilePresent(fileName)) {
    *log << "WARNING: " << path << " not found: the daily mean temperature of the snow canopy starts afresh in "
         << moduleName << "[end-entry]";
    return;
  }
  StackMatrix stack = nullptr;
  // The result is the highest level index, not a count: 23 means 24 grids, hence the inclusive
  // loops here and in WriteTemperatureStack.
  const int levels = ReadStack(fileName, stack, false);
  // Air temperatures in degrees Celsius; cells without a canopy hold nodata.
  StateRange air = TemperatureRange("canopy_load_temperatures");
  // Without this the nodata that WriteTemperatureStack puts into cells outside the own domain
  // would fail the check.
  air.holesAllowed = true;
  CheckStateStack(stack, 0, levels, fileName, air);
  int first = firstRow, last = lastRow;
  // A process without a valid row band uses the bounds of the whole grid, and the stack has to be
  // freed with these same bounds.
  if (first < 1 || last < first || last > nrows) {
    first = 1;
    last = nrows;
  }
  // Oldest first; a stack longer than a day of this run's steps keeps its newest grids.
  for (int l = 0; l <= levels; ++l) {
    GridMatrix g = matrix(firstRow, lastRow, 1, ncols, nrows);
    for (int r = std::max(first, firstRow); r <= std::min(last, lastRow); ++r) {
      for (int c = 1; c <= ncols; ++c) g[r][c] = stack[r][c][l];
    }
    temperatureStack->Push(g);
  }
  FreeMatrix3D(stack, first, last);
}

void interzeptionsmodellklasse::WriteTemperatureStack(const std::string& fileName) {
  const int count = temperatureStack->Count();
  // With nothing pushed no file is written.
  if (count < 1) return;
  const int levels = count - 1;
  StackMatrix band = Matrix3D(firstRow, lastRow, 1, ncols, levels, nrows);
  for (int r = firstRow; r <= lastRow; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      // Cells of other processes become nodata, so each process contributes only its own values.
      const bool own = IsOwnDomainCell(r, c);
      for (int l = 0; l <= levels; ++l) band[r][c][l] = own ? temperatureStack->GridAt(l)[r][c] : nodata;
    }
  }
  // Text and netCDF files are written by rank 0 from the gathered levels; binary files by
  // every process, each its own cells.
  StackMatrix whole = nullptr;
  if (mpiSize > 1 && (asciiOutput || netcdfOutput) && mpiRegions && mpiHelper) {
    if (mpiRank == 0) whole = Matrix3D(1, nrows, 1, ncols, levels, nrows);
    GridMatrix level = matrix(firstRow, lastRow, 1, ncols, nrows);
    // The gather is collective, so every process has to run this loop with the same number of
    // levels.
    for (int l = 0; l <= levels; ++l) {
      for (int r = firstRow; r <= lastRow; ++r) {
        for (int c = 1; c <= ncols; ++c) level[r][c] = band[r][c][l];
      }
      // The levels have no grid-table entry of their own and borrow that of the snow load, which
      // must still be registered here.
      GridMatrix gathered = MPIGatherGridCopy(canopy[kLoad].index, level);
      // Only rank 0 allocates whole, so the copy relies on the gather returning a grid there
      // alone.
      if (gathered) {
        for (int r = 1; r <= nrows; ++r) {
          for (int c = 1; c <= ncols; ++c) whole[r][c][l] = gathered[r][c];
        }
        FreeMatrix(gathered, 1, nrows, 1, ncols, nrows);
      }
    }
    FreeMatrix(level, firstRow, lastRow, 1, ncols, nrows);
    if (mpiRank == 0) WriteStack(fileName, whole, levels, asciiOutput, doubleOutput, netcdfOutput);
    if (whole) FreeMatrix3D(whole, 1, nrows);
  } else {
    WriteStack(fileName, band, levels, asciiOutput, doubleOutput, netcdfOutput);
  }
  FreeMatrix3D(band, firstRow, lastRow);
}

void interzeptionsmodellklasse::OpenAirOnGlacier(int r, int c) {
  auto out = [&](CanopyGrid g) -> double& { return canopy[g].grid[r][c]; };
  const double ta = airTemperature[r][c];
  // The canopy outputs take the open-air values unchanged, so whatever reads the climate below the
  // canopy needs no special case for glacier cells.
  out(kTemperature) = ta;
  out(kHumidity) = airHumidity[r][c];
  out(kRadiation) = globalRadiation[r][c];
  out(kWind) = windSpeed[r][c];
  out(kLongwave) = 0.0;
  out(kUnloadLiquid) = out(kUnloadSolid) = out(kSublimation) = 0.0;
  if (energyBalance) {
    out(kEnergyBalance) = out(kDummy) = 0.0;
    // Canopy temperatures are kept in kelvin, unlike kTemperature in °C: -4 °C is stored as
    // 269.15.
    out(kCanopyTemperature) = out(kCanopyTemperatureOld) = 273.15 + ta;
  }
}

double interzeptionsmodellklasse::CanopyCell(int r, int c, double p, double laiSum, double largestRoughness,
                                             double smallestInterceptResistance, double smallestCanopyResistance) {
  auto out = [&](CanopyGrid g) -> double& { return canopy[g].grid[r][c]; };
  const double ta = airTemperature[r][c];

  // Both limits must be strictly exceeded. Written as a negation, the test also sends a NaN leaf
  // area or roughness down this branch.
  if (!(laiSum > laiThreshold && largestRoughness > roughnessThreshold)) {
    // All of p counts as liquid here, whatever the temperature, and is also the return value.
    out(kUnloadLiquid) = p;
    out(kUnloadSolid) = 0.0;
    out(kTemperature) = ta;
    out(kHumidity) = airHumidity[r][c];
    out(kRadiation) = globalRadiation[r][c];
    out(kWind) = windSpeed[r][c];
    out(kLongwave) = 0.0;
    // Albedo, load and age are read back as the previous state once the cell has a canopy again,
    // so they are reset to a defined start.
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
  // One unit per 3 K of the daily mean from the melt point, limited to 2 either way: -4.5 °C gives
  // -1.5, -9 °C gives -2.
  s.temperatureOffset = std::clamp((s.dailyMeanTemperature - kMeltPoint) / 3.0, -2.0, 2.0);
  // The canopy state works in percent, the grids hold a fraction: 0.8 becomes 80 here and is
  // divided by 100 again on output.
  s.relativeHumidity = 100.0 * airHumidity[r][c];
  s.precipitation = p;
  s.shortwave = globalRadiation[r][c];
  s.windSpeed = windSpeed[r][c];
  s.cloudiness = cloudiness[r][c];
  s.stepSeconds = 60.0 * timeStepMinutes;
  s.elevation = elevation[r][c];
  s.canopyLai = laiSum * laiScalingFactor;
  // The stored state has to be read before the output block at the end overwrites the same grids.
  s.canopyAlbedo = out(kAlbedo);
  s.previousCanopyAlbedo = out(kAlbedo);
  s.previousSnowLoad = out(kLoad);
  s.snowAge = out(kAge);
  // Irrigation counts only where its grid is linked and the amount is positive; otherwise 0 is
  // passed.
  PartitionPrecipitation(s.snowfall, s.rainfall, ta, T0R, transzone, p,
                         irrigationAmounts && irrigationAmounts[r][c] > 0 ? irrigationAmounts[r][c] : 0.0);
  // Needs all the inputs set above, including the split into rain and snow.
  s.UpdateCanopyState();

  if (energyBalance) {
    s.snowSurfaceTemperature = snowSurfaceTemperature[r][c];
    // Read from the grid again, because s.shortwave has been through UpdateCanopyState and ends up
    // as the radiation below the canopy.
    s.shortwaveAbove = globalRadiation[r][c];
    s.snowSurfaceAlbedo = snowAlbedo[r][c];
    s.canopyTemperature = s.airTemperature + 0.5;
    const double old = out(kCanopyTemperatureOld);
    // A stored 0 means that no earlier temperature exists, as 0 K cannot occur; the first guess of
    // air temperature plus 0.5 K then serves for both.
    s.previousCanopyTemperature = old != 0.0 ? old : s.canopyTemperature;
    s.smallestCanopyResistance = smallestCanopyResistance;
    s.smallestInterceptResistance = smallestInterceptResistance;
    // The balance is solved only with snow in the cell's total snow storage; otherwise the canopy
    // takes the air temperature.
    if (snowStorageTotal[r][c] > 0.0) {
      SolveCanopyTemperature(s);
      out(kEnergyBalance) = s.residual;
      // Storing the solution as the old temperature too makes it the previous value of the next
      // step.
      out(kCanopyTemperature) = out(kCanopyTemperatureOld) = s.canopyTemperature;
      out(kDummy) = s.canopyMinusAir;
    } else {
      out(kEnergyBalance) = 0.0;
      out(kCanopyTemperature) = out(kCanopyTemperatureOld) = s.airTemperature;
      out(kDummy) = 0.0;
    }
  }

  // s.rainfall and s.snowfall began as the split precipitation and are written out as the water
  // and snow leaving the canopy.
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
  // Only the liquid part is returned; the solid part is available through kUnloadSolid alone.
  return s.rainfall;
}

}  // namespace kalmo
