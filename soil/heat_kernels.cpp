/*
 * Computes heat flow through a layered column whose active layers run from top + 1 to layerCount,
 * with flux[i] crossing the lower face of layer i, positive upward. The explicit path takes
 * conductivities, then fluxes, then the temperature change they cause, and last applies it. The
 * implicit path solves for all new temperatures together from the same conductivities and heat
 * capacities. Results pass from step to step in the caller's arrays, so each step needs those of
 * the one before.
 */
#include "soil/heat_kernels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "tables/layer_heat.h"

namespace kalmo {

namespace {

constexpr double kAirConductivity = 0.0262;
constexpr double kSaturatedAirShare = 0.01;   // below it a layer counts as saturated
constexpr double kIceFreeLiquidShare = 0.99;  // above it ice is ignored
constexpr double kSmallestSolidWaterShare = 0.00001;

// Equal to the bit (0 and -0 differ).
bool SameBits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

}  // namespace

namespace {

// The geometric mean of the constituents' conductivities as one exponential of the logarithms,
// which the callers keep: three powers per layer and heat step were a quarter of the model's time.
double ThermalConductivityFromLogs(double phi, double solid, double logSolid, double f, double water,
                                   double logWater, double logIce) {
  // Volume share of solids and water, capped at 1 in n for water beyond the pore space. With phi
  // 0.4 and water 0.25, n is 0.85 and air 0.15. A share near zero returns early because n is a
  // divisor below.
  const double p = 1.0 - phi + water;
  if (p < kSmallestSolidWaterShare) return solid;
  const double n = p > 1.0 ? 1.0 : p;
  const double air = phi - water;
  const bool ice = f < kIceFreeLiquidShare;
  if (!(solid > 0)) {
    // No solid conductivity to take the logarithm of: the powers themselves.
    const double lw = std::exp(logWater), li = std::exp(logIce);
    if (air >= kSaturatedAirShare) {
      double value = n * std::pow(solid, (1.0 - phi) / n) * std::pow(lw, water * f / n);
      if (ice) value *= std::pow(li, (1.0 - f) * water / n);
      return kAirConductivity * air + value;
    }
    const double dry = std::pow(solid, 1.0 - phi);
    return ice ? dry * std::pow(lw, water * f) * std::pow(li, (1.0 - f) * water) : dry * std::pow(lw, phi);
  }
  // Dividing by n makes the weights sum to 1 in ice-free soil with f = 1 (0.6 / 0.85 + 0.25 /
  // 0.85). The mean is then scaled back by n, and air adds its part linearly.
  if (air >= kSaturatedAirShare) {
    double exponent = (1.0 - phi) * logSolid + water * f * logWater;
    if (ice) exponent += (1.0 - f) * water * logIce;
    return kAirConductivity * air + n * std::exp(exponent / n);
  }
  return std::exp((1.0 - phi) * logSolid +
                  (ice ? water * f * logWater + (1.0 - f) * water * logIce : phi * logWater));
}

}  // namespace

double ThermalConductivity(double phi, double solid, double f, double water, double lambdaWater, double lambdaIce) {
  // The 0 passed for a solid conductivity that is not positive is never read, since the function
  // then works with powers.
  return ThermalConductivityFromLogs(phi, solid, solid > 0 ? std::log(solid) : 0.0, f, water, std::log(lambdaWater),
                                     std::log(lambdaIce));
}

void ComputeThermalConductivities(int top, int firstLayer, int layerCount, double* lambda, const double* thetaS,
                                  const double* dryConductivity, const double* liquidShare, const double* theta,
                                  double lambdaWater, double lambdaIce, ThermalConductivityMemo* memo) {
  ComputeThermalConductivitiesFromLogs(top, firstLayer, layerCount, lambda, thetaS, dryConductivity, liquidShare, theta,
                                       std::log(lambdaWater), std::log(lambdaIce), memo);
}

void ComputeThermalConductivitiesFromLogs(int top, int firstLayer, int layerCount, double* lambda,
                                          const double* thetaS, const double* dryConductivity,
                                          const double* liquidShare, const double* theta, double logWater,
                                          double logIce, ThermalConductivityMemo* memo) {
  // Layers above the active ones get the marker value, so that no conductivity of an earlier,
  // higher top remains there.
  for (int i = firstLayer; i <= top; ++i) lambda[i] = kNoHeatValue;
  for (int i = top + 1; i <= layerCount; ++i) {
    const double phi = thetaS[i], dry = dryConductivity[i], liquid = liquidShare[i], water = theta[i];
    if (!memo) {
      lambda[i] = ThermalConductivityFromLogs(phi, dry, dry > 0 ? std::log(dry) : 0.0, liquid, water, logWater, logIce);
      continue;
    }
    // Mostly only the water content changes from one heat step to the next, once per water step;
    // in the freezing range the liquid share, with the same dry conductivity.
    ThermalConductivityMemo& m = memo[i];
    // The entry does not record logWater and logIce, so the memo holds only while the caller keeps
    // both the same. It is indexed like the layers, so its pointer must stand at index 0 when snow
    // layers have negative indices.
    if (!m.known || !SameBits(m.porosity, phi) || !SameBits(m.dry, dry) || !SameBits(m.liquid, liquid) ||
        !SameBits(m.water, water)) {
      const double logDry = m.known && SameBits(m.dry, dry) ? m.logDry : (dry > 0 ? std::log(dry) : 0.0);
      m = {phi, dry, liquid, water, ThermalConductivityFromLogs(phi, dry, logDry, liquid, water, logWater, logIce),
           logDry, true};
    }
    lambda[i] = m.lambda;
  }
}

void ComputeLatentHeat(int top, int layerCount, const double* theta, const double* thetaR, double* slopeToLatent,
                       double latentHeat, double waterDensity) {
  for (int i = top + 1; i <= layerCount; ++i) {
    const double mobile = FreezableTheta(theta[i], thetaR[i]);
    // Works in place: the array arrives with the slope of the liquid share and leaves with the
    // latent term. The slope must be filled in again before another call, or the factors are
    // applied twice.
    slopeToLatent[i] = mobile > 0 ? mobile * latentHeat * waterDensity * slopeToLatent[i] : 0.0;
  }
}

void ComputeHeatFluxes(int top, int layerCount, double* flux, const double* lambda, const double* dz,
                       const double* temperature, double lowerTemperature, double airTemperature, double nFactor,
                       double surfaceTemperature) {
  // A given surface temperature is taken as it is; only the air temperature is scaled by nFactor.
  const double ts = surfaceTemperature > kNoHeatValue ? surfaceTemperature : nFactor * airTemperature;
  const int first = top + 1;
  // The boundary lies half a layer from the layer's centre, hence the factor 2. With lambda 1, dz
  // 0.1, surface 10 and layer 5 the flux is -100: heat flows down into the column.
  flux[top] = (-2.0 * lambda[first] / dz[first]) * (ts - temperature[first]);
  for (int i = first; i < layerCount; ++i)
    flux[i] = (lambda[i] / (-0.5 * (dz[i] + dz[i + 1]))) * (temperature[i] - temperature[i + 1]);
  flux[layerCount] = (-2.0 * lambda[layerCount] / dz[layerCount]) * (temperature[layerCount] - lowerTemperature);
}

void ComputeTemperatureChange(int top, int layerCount, double* change, const double* flux, const double* dz,
                              const double* heatCapacity, double stepSeconds) {
  // Only whole seconds count, so a step shorter than one second changes nothing.
  const double seconds = std::trunc(stepSeconds);
  // A layer gains what rises through its bottom less what leaves through its top: fluxes of -100
  // above and -40 below leave 60 in it.
  for (int i = top + 1; i <= layerCount; ++i)
    change[i] = (seconds / (heatCapacity[i] * dz[i])) * (flux[i] - flux[i - 1]);
}

void ApplyTemperatureChange(int top, int layerCount, double* newTemperature, const double* oldTemperature,
                            const double* change, const double* flux, double lowerTemperature, double airTemperature,
                            double surfaceTemperature, bool bound) {
  // The first active layer (a snow layer when the pack has any) borders the surface.
  const double surface = surfaceTemperature > kNoHeatValue ? surfaceTemperature : airTemperature;
  for (int i = layerCount; i > top; --i) {
    double t = newTemperature[i] + change[i];
    // The limit keeps a layer from overshooting the neighbours its heat comes from or goes to: one
    // gaining from both sides, between 4 and 7, stops at 7 even if the change gives 9. Neighbours
    // are read from oldTemperature, which must be a separate array, as the loop has already
    // changed layer i + 1.
    if (bound) {
      const double up = i == top + 1 ? surface : oldTemperature[i - 1];
      const double down = i == layerCount ? lowerTemperature : oldTemperature[i + 1];
      const bool outTop = flux[i - 1] >= 0;  // upward across the top: heat leaves
      const bool inBottom = flux[i] >= 0;    // upward across the bottom: heat arrives
      if (outTop && inBottom)
        t = std::min(t, down);
      else if (!outTop && !inBottom)
        t = std::min(t, up);
      else if (outTop && !inBottom)
        t = std::max(t, std::min(up, down));
      else
        t = std::min(t, std::max(up, down));
    }
    newTemperature[i] = t;
  }
}

void BuildHeatConductionMatrix(int top, int layerCount, const double* lambda, const double* heatCapacity,
                               const double* dz, const double* oldTemperature, HeatMatrix m, double* newTemperature,
                               const double* source, const double* waterFlux, const HeatStepBoundary& boundary) {
  const double dt = boundary.stepSeconds;
  const int first = top + 1;
  const int last = layerCount;
  // waterFlux and source are read only with advection, so other methods need not supply them.
  const bool advection = boundary.method >= 12;
  const double ts = boundary.nFactor * boundary.surfaceTemperature;
  // A prescribed flux becomes the temperature half a layer below the last centre that would drive
  // it at the old temperature: flux 0.1, dz 1 and lambda 2 put it 0.025 above.
  const double tb =
      boundary.lowerIsFlux ? oldTemperature[last] + dz[last] * boundary.lower / (2.0 * lambda[last]) : boundary.lower;
  const double tw = boundary.waterTemperature;

  for (int i = first; i <= last; ++i) {
    const double cv = heatCapacity[i];
    const double k = dt / (dz[i] * cv);
    double a = 0, c = 0, diag = 1, rhs = oldTemperature[i];
    if (i > first) a = -2.0 * dt * lambda[i - 1] / (dz[i] * (dz[i] + dz[i - 1]) * cv);
    if (i < last) c = -2.0 * dt * lambda[i] / (dz[i] * (dz[i] + dz[i + 1]) * cv);
    double gTop = i == first ? 2.0 * dt * lambda[i] / (dz[i] * dz[i] * cv) : 0.0;
    double gBottom = i == last ? 2.0 * dt * lambda[i] / (dz[i] * dz[i] * cv) : 0.0;
    if (advection) {
      // Upwind: water entering the layer brings the temperature of where it comes from and
      // pulls the layer towards it (never away from it).
      const double w = kWaterHeatCapacity * k;
      // Negative water flux runs downward, so it enters through the top face, and positive flux
      // enters through the bottom face. Outflow adds no term.
      if (i == first) {
        if (waterFlux[top] < 0) gTop -= waterFlux[top] * w;
      } else if (waterFlux[i - 1] < 0) {
        a += waterFlux[i - 1] * w;
      }
      if (i == last) {
        if (waterFlux[i] > 0) gBottom += waterFlux[i] * w;
      } else if (waterFlux[i] > 0) {
        c -= waterFlux[i] * w;
      }
      diag += source[i] * w;
      rhs += source[i] * w * tw;
    }
    // Each coupling enters the diagonal with opposite sign, so a column at one temperature, with
    // boundaries and incoming water at the same one, stays there.
    diag += -a - c + gTop + gBottom;
    rhs += gTop * ts + gBottom * tb;
    m.lower[i] = a;
    m.main[i] = diag;
    m.upper[i] = c;
    m.rhs[i] = rhs;
  }
  // Forward elimination of the tridiagonal system; it overwrites main and rhs, so the matrix must
  // be built anew for each solve.
  for (int i = first + 1; i <= last; ++i) {
    const double factor = m.lower[i] / m.main[i - 1];
    m.main[i] -= factor * m.upper[i - 1];
    m.rhs[i] -= factor * m.rhs[i - 1];
  }
  // Back substitution starts at the last layer, where no unknown lies below. newTemperature is
  // first written here, after the last read of oldTemperature, so both may be the same array.
  newTemperature[last] = m.rhs[last] / m.main[last];
  for (int i = last - 1; i >= first; --i)
    newTemperature[i] = (m.rhs[i] - m.upper[i] * newTemperature[i + 1]) / m.main[i];
}

}  // namespace kalmo
