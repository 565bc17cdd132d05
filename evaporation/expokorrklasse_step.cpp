// The time step of the radiation correction: sub-steps with the sun's position, the terrain
// shadow swept on rank 0 and scattered, the per-cell direct radiation and the closing pass.

#include <mpi.h>

#include <algorithm>
#include <cmath>

#include "evaporation/expokorrklasse.h"
#include "framework/grid_table.h"
#include "framework/patient_wait.h"

namespace kalmo {

namespace {

// A process's own cell: inside the domain, in its region and, with response units, a master.
inline bool OwnCell(const double* zone, const double* regions, const double* masters, int c, double nodata,
                    double rank) {
  // A null zone row means no cell here is owned, while a null region or master row only drops that
  // test. The rank comes as a double because the region grid stores doubles.
  return zone && zone[c] != nodata && (!regions || regions[c] == rank) && (!masters || masters[c] != nodata);
}

}  // namespace

// The extents are clamped to 1..ncols. A row whose last column lies before its first makes the
// callers' loops run zero times.
void expokorrklasse::ActiveColumns(int r, int& first, int& last) const {
  first = 1;
  last = ncols;
  if (static_cast<std::size_t>(r) < rowExtents.size()) {
    first = std::max(rowExtents[static_cast<std::size_t>(r)].first, 1);
    last = std::min(rowExtents[static_cast<std::size_t>(r)].last, ncols);
  }
}

// Runs at the start of each step, even when the module is off or the step reuses old factors.
// Cells that are not owned keep what they held.
void expokorrklasse::CopyNightTemperature() {
  const double nd = nodata, rank = mpiRank;
  for (int r = firstRow; r <= lastRow; ++r) {
    const double* zone = zoneGrid[r];
    const double* regions = mpiRegions ? mpiRegions[r] : nullptr;
    const double* masters = masterHruGrid ? masterHruGrid[r] : nullptr;
    int c0 = 0, c1 = -1;
    ActiveColumns(r, c0, c1);
    for (int c = c0; c <= c1; ++c) {
      if (OwnCell(zone, regions, masters, c, nd, rank)) nightTemperatureGrid[r][c] = temperature[r][c];
    }
  }
}

// Must run before the first sub-step, because flatSum and the factor grid are only added to
// afterwards. Factor and Ieff_max are cleared in owned cells alone; the others keep their initial
// nodata or 0.
void expokorrklasse::BeginSums() {
  flatSum = 0.0;
  const double nd = nodata, rank = mpiRank;
  for (int r = firstRow; r <= lastRow; ++r) {
    const double* zone = zoneGrid[r];
    const double* regions = mpiRegions ? mpiRegions[r] : nullptr;
    const double* masters = masterHruGrid ? masterHruGrid[r] : nullptr;
    int c0 = 0, c1 = -1;
    ActiveColumns(r, c0, c1);
    for (int c = c0; c <= c1; ++c) {
      const bool own = OwnCell(zone, regions, masters, c, nd, rank);
      // The corrected grid is made only when a temperature grid was found, so temperature can be
      // read here. It starts as a plain copy, which NormaliseFactors later replaces.
      if (corrTemperature) corrTemperature[r][c] = own ? temperature[r][c] : nd;
      if (own) factor[r][c] = ieff[r][c] = 0.0;
    }
  }
}

void expokorrklasse::StartComputingStep() {
  BeginSums();
  // Sunrise and sunset are worked out once here and serve all sub-steps of the step.
  SunriseSunset(currentDay, currentMonth, sunriseHour, sunsetHour, latitude, longitude);
}

void expokorrklasse::ComputeSubstepSun(double mid, double dt) {
  substepMid = mid;
  substepLength = dt;
  daylight = SubstepDaylightShare(mid, dt, sunriseHour, sunsetHour);
  SubstepSun s;
  // At night the remaining fields keep their defaults and no sun position is computed.
  s.night = daylight.night;
  if (!s.night) {
    double azimuth = 0, elevationAngle = 0;
    SunPosition(currentDay, currentMonth, azimuth, elevationAngle, latitude, longitude,
                DaylitMidHour(mid, dt, daylight));
    s.azimuth = azimuth;
    s.elevation = elevationAngle;
    // The angles are in radians: an elevation of pi/6 gives a zenith angle of pi/3 and a cosine of
    // 0.5.
    s.zenith = 0.5 * pi - elevationAngle;
    s.cosZenith = std::cos(s.zenith);
    s.beam = BeamRadiation(s.elevation, s.zenith, dt, daylight.dayShare);
  }
  SetSubstepSun(s);
}

// Call it once per sub-step: flatSum is the divisor in NormaliseFactors, and a second call would
// count the beam twice. A beam of 400 with a cosine of 0.5 adds 200, a night sub-step adds 0.
void expokorrklasse::SetSubstepSun(const SubstepSun& s) {
  sun = s;
  if (sun.night) {
    sun.azimuth = 0.0;
    sun.beam = 0.0;
    sun.cosZenith = 1.0;
  }
  flatSum += sun.beam * sun.cosZenith;
}

void expokorrklasse::ShadeSubstep() {
  const double nd = nodata, rank = mpiRank;
  // The same condition as in ReadSettings, where it gives rank 0 the full range of shadow rows.
  const bool sweep = mpiRank == 0 && (method == 1 || method == 2);
  // Every sub-step starts lit; rank 0 clears the whole grid it sweeps.
  for (int r = shadowFirstRow; r <= shadowLastRow; ++r) {
    const double* zone = zoneGrid[r];
    // While sweeping, rank 0 leaves the region test out so that cells of other processes are
    // cleared as well.
    const double* regions = !sweep && mpiRegions ? mpiRegions[r] : nullptr;
    const double* masters = masterHruGrid ? masterHruGrid[r] : nullptr;
    // OwnCell would read a null master row as "no response units" and accept its cells, so such a
    // row is skipped here.
    if (masterHruGrid && !masters) continue;
    for (int c = 1; c <= ncols; ++c) {
      if (OwnCell(zone, regions, masters, c, nd, rank)) shadow[r][c] = 0.0;
    }
  }
  // At night, with methods 3 and 4 or with response units, the shadow simply stays at 0.
  const bool shading = !sun.night && (method == 1 || method == 2) && hruMode == 0;
  if (shading) {
    if (mpiRank == 0) {
      const ShadowRays rays = MakeShadowRays(sun.azimuth, sun.elevation, nrows, ncols, cellsize);
      SweepShadow(rays, elevation, zoneGrid, nd, nrows, ncols, shadow);
    }
    // Stands outside the rank test because all processes take part in the scatter. The condition
    // around it has to come out the same on each of them, or some would wait for the others.
    MPIScatterGrid(shadowIndex);
  }
  patient::Barrier(MPI_COMM_WORLD);
}

void expokorrklasse::AddSubstepRadiation(bool lastSubstep) {
  const double nd = nodata, rank = mpiRank;
  // Aspect and slope are stored in degrees, the sun angles in radians.
  const double toRadians = pi / 180.0;
  // Members are copied to locals before the parallel loop. Each thread writes only to the rows it
  // was given, so the sums need no locking.
  const SubstepSun s = sun;
  const GridMatrix zones = zoneGrid, regionGrid = mpiRegions, masterGrid = masterHruGrid;
  const GridMatrix aspectGrid = aspect, slopeGrid = slope, sunshineGrid = sunshine, shadowGrid = shadow;
  const GridMatrix sums = factor;
  const int first = firstRow, last = lastRow;
#pragma omp parallel for schedule(runtime)
  for (int r = first; r <= last; ++r) {
    const double* zone = zones[r];
    const double* regions = regionGrid ? regionGrid[r] : nullptr;
    const double* masters = masterGrid ? masterGrid[r] : nullptr;
    const double* sunshineRow = sunshineGrid ? sunshineGrid[r] : nullptr;
    int c0 = 0, c1 = -1;
    ActiveColumns(r, c0, c1);
    for (int c = c0; c <= c1; ++c) {
      if (!OwnCell(zone, regions, masters, c, nd, rank)) continue;
      // Without a sunshine grid the flag is false and the 0.0 merely fills the argument.
      const double incidence =
          CellIncidence(aspectGrid[r][c] * toRadians, slopeGrid[r][c] * toRadians, s.azimuth, s.zenith, s.cosZenith,
                        s.night, shadowGrid[r][c], sunshineRow != nullptr, sunshineRow ? sunshineRow[c] : 0.0);
      sums[r][c] += CappedContribution(incidence, s.cosZenith, s.beam);
    }
  }
  // The shadow's statistics gather every sub-step; its files are written once per step, from
  // the last sub-step (an earlier write would leave one more dated file per sub-step).
  GridTableEntry& entry = (*gridTable)[shadowIndex];
  // The entry's output mode is set to 0 only around the call and then put back, so that later
  // steps still write their files.
  const int outputMode = entry.outputMode;
  if (!lastSubstep) entry.outputMode = 0;
  WritePeriodicGrid(shadowIndex, 1, !lastSubstep);
  entry.outputMode = outputMode;
}

// Until this pass the factor grid holds radiation sums, afterwards ratios, so it may run only once
// per computing step. A cell sum of 300 against a flat-surface sum of 400 leaves 300 in Ieff_max
// and a factor of 0.75.
void expokorrklasse::NormaliseFactors() {
  const double nd = nodata, rank = mpiRank;
  const double S = flatSum, k = temperatureScale;
  const bool correctTemperature = (method == 2 || method == 4) && corrTemperature && temperature;
  const GridMatrix zones = zoneGrid, regionGrid = mpiRegions, masterGrid = masterHruGrid;
  const GridMatrix sums = factor, maxima = ieff, corrected = corrTemperature, air = temperature;
  const GridMatrix sunshineGrid = sunshine;
  const int first = firstRow, last = lastRow;
#pragma omp parallel for schedule(runtime)
  for (int r = first; r <= last; ++r) {
    const double* zone = zones[r];
    const double* regions = regionGrid ? regionGrid[r] : nullptr;
    const double* masters = masterGrid ? masterGrid[r] : nullptr;
    int c0 = 0, c1 = -1;
    ActiveColumns(r, c0, c1);
    for (int c = c0; c <= c1; ++c) {
      if (!OwnCell(zone, regions, masters, c, nd, rank)) continue;
      const double sum = sums[r][c];
      maxima[r][c] = sum;
      // If the sun was down in all sub-steps, S is 0 and the factor becomes 0 instead of a
      // division by zero.
      const double f = S > 0.0 ? sum / S : 0.0;
      sums[r][c] = f;
      if (correctTemperature) {
        // Half is assumed where no sunshine grid exists.
        const double a = sunshineGrid ? sunshineGrid[r][c] : 0.5;
        corrected[r][c] = ExposureCorrectedTemperature(air[r][c], f, S, k, a);
      }
    }
  }
}

void expokorrklasse::WriteStepOutput() {
  // The shadow grid is absent here because AddSubstepRadiation has already passed it on.
  WritePeriodicGrid(factorIndex, 1, false);
  if (corrTemperatureIndex > 0) WritePeriodicGrid(corrTemperatureIndex, 1, false);
}

// Returns 1 when new factors were computed, and 0 when the module is off or the step reuses the
// factors of an earlier one.
int expokorrklasse::RunTimeStep(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year) {
  if (nightTemperatureGrid && temperature) CopyNightTemperature();
  if (moduleFlag == 0) return 0;
  if (stepCounter < stepInterval) {
    ++stepCounter;
    return 0;
  }
  // The computing step counts as the first of its interval.
  stepCounter = 1;
  // Comes before StartComputingStep, which reads currentDay and currentMonth; nothing in this
  // class sets them itself.
  teilmodellklasse::RunTimeStep(hour, day, month, year);
  StartComputingStep();

  // n equal sub-steps of the step [h - L, h], at local time; counted, so that rounding of the
  // mid times can never add or drop one.
  const double h = static_cast<double>(hour) + stepEndShift;
  const double length = timeStepMinutes / 60.0;
  const double dt = length / splitCount;
  // The middle of the first sub-step. For h = 12, a length of 1 hour, 2 sub-steps and no time
  // shift it is 12 - 0.75 = 11.25, and the second middle is 11.75.
  const double firstMid = h - length * (1.0 - 0.5 / splitCount) + timeShift;
  for (int k = 0; k < splitCount; ++k) {
    ComputeSubstepSun(firstMid + k * dt, dt);
    ShadeSubstep();
    AddSubstepRadiation(k == splitCount - 1);
  }
  NormaliseFactors();
  WriteStepOutput();
  return 1;
}

}  // namespace kalmo
