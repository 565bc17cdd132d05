#include "lateral/surface_velocity.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kalmo {

namespace {

constexpr double kGravity = 9.8159;
constexpr double kEightG = 78.5272;
constexpr double kWaterUnitWeight = 9815.0;

double VegetationResistance(const StricklerParameters& p, double v, double h, double sqS) {
  const double d = p.stemDiameter;
  if (d < 0.001 || h < p.minCropRoughnessDepth) return 0.0;
  const double cd = StemDragCoefficient(v * d * 1000000.0, p.cWR);

  double aNL = 50.0 * d;
  double s = sqS;
  if (cd * sqS / (v * v) > 0.04) s = v * v / cd / 25.0;
  if (aNL > p.maxErrANL && p.maxIterANL > 0) {
    double previous = 0.0;
    for (int n = 0; n < p.maxIterANL; ++n) {
      aNL = cd * 128.9 * d * std::pow((aNL * kGravity * s) / (0.5 * v * v) + 1.0, -2.14);
      const double change = std::fabs(aNL - previous);
      previous = aNL;
      if (change <= p.maxErrANL) break;
    }
  }
  const double x1 = std::pow(aNL, 0.59);
  const double x2 = std::pow(cd * d, 0.41);
  const double x3 = std::pow(aNL / p.cropDistX, -0.48);
  const double x4 = std::pow((x1 * 0.24 * x2) / p.cropDistY, 1.1);

  double froude = v / std::sqrt(kGravity * h);
  const double dy = p.cropDistY <= 5.0 * d ? 5.0 * d : p.cropDistY;
  const double r = dy / (dy - d);
  const double r3 = r * r * r;
  if (r3 * froude > 0.666) froude = 2.0 / (3.0 * r3);
  double k2 = 799.9999999999999;
  if (froude >= 0.05)
    k2 = 2.0 / (froude * froude);
  else
    froude = 0.05;

  double y = 0.4;
  if (p.maxIterANL >= 1) {
    double y0 = 0.6;
    double y1 = y0;
    for (int n = 0; n < p.maxIterANL; ++n) {
      y1 = ((y0 - r) * 2.0 * froude) / (y0 * y0 - 1.0);
      if (std::fabs(y0 - y1) <= 0.0001) break;
      y0 = y1;
    }
    y = 1.0 - y1;
  }
  return (4.0 * h * d) / (dy * p.cropDistX) * (cd * 1.31 * (1.15 * x3 + 0.5 * x4) + k2 * y);
}

// Only the conserving (1) and nonconserving (2) surfaces have a coefficient that depends on the
// flow; every other surface keeps its bare K.
bool StricklerDependsOnFlow(const StricklerParameters& p) { return p.cultivation == 1 || p.cultivation == 2; }

// Whether every flow depth the iteration from v0 reaches lies above the water depth `head`, for
// a Strickler coefficient that does not depend on the flow, given its first value v1. The
// iteration then maps a mean velocity m to c (q / m)^0.66667 (q = qmax / distance), which in
// logarithms mirrors m about its fixed point and shrinks the distance by the exponent: every
// later value lies nearer the fixed point than v1, every mean between v0 and such values, so
// no mean exceeds max(v0, v1) and no depth falls below q / max(v0, v1). The margin is far
// above what the roundings of the iteration can add; values far from the range of doubles
// say no.
bool DepthsStayAbove(double head, double v0, double v1, double qmax, double distance) {
  // Mostly the flow is not capped: that answer first.
  if (!(head * std::max(v0, v1) < qmax / distance * (1.0 - 1e-9))) return false;
  const auto moderate = [](double x) { return x > 1e-100 && x < 1e100; };
  return moderate(v0) && moderate(v1) && moderate(qmax) && moderate(distance);
}

// Manning-Strickler velocity iterated from v0 with the flow depth following from the flux cap:
// hf = factor x qmax / v / distance. Leaves the last depth and coefficient in hf and k. With a
// water depth `capHead` (a fixed coefficient and factor 1 only, else NaN) it stops after its
// first step where that shows that the depth caps the flow throughout (DepthsStayAbove), and
// says so in `capped`: the capped velocity does not depend on where the iteration ended.
[[gnu::always_inline]] inline double IterateVelocity(const StricklerParameters& roughness,
                                                     const DirectionalFluxSettings& settings, double v0, double factor,
                                                     double qmax, double distance, double rc, double sqS, double& hf,
                                                     double& k, double capHead, bool& capped) {
  double previous = v0;
  double current = v0;
  for (int n = 0; n < settings.maxIterVelocity; ++n) {
    if (n > 0 && std::fabs(previous - current) <= settings.maxErrVelocity) break;
    const double mid = (current + previous) / 2.0;
    hf = factor * qmax / mid / distance;
    k = GetStricklerCoefficient(roughness, mid, hf, rc, sqS);
    previous = current;
    current = std::pow(hf, 0.66667) * k * sqS;
    if (n == 0 && DepthsStayAbove(capHead, v0, current, qmax, distance)) {
      capped = true;
      break;
    }
  }
  return current;
}

}  // namespace

double StemDragCoefficient(double reD, double cWR) {
  if (reD < 800.0) return 3.07 * std::pow(reD, -0.168);
  if (reD < 8000.0) return 1.0;
  if (reD < 10000.0) return 1.2;
  return cWR;
}

double GetStricklerCoefficient(const StricklerParameters& p, double v, double h, double rc, double sqS) {
  const double kBare = p.kSt;
  if (!StricklerDependsOnFlow(p)) return kBare;
  if (p.cultivation == 1) {
    const double re = v * 4000000.0 * h;
    const double* c = re < 20000.0 ? p.roughCoeff1 : p.roughCoeff2;
    return std::pow(re, c[2]) / (c[0] * std::pow(100.0 * rc, c[1]));
  }
  const double fveg = VegetationResistance(p, v, h, sqS);
  // Without stems the surface is bare; returning K directly also keeps a zero depth defined.
  if (fveg == 0.0) return kBare;
  const double h3 = std::pow(h, 0.3333);
  const double q = kEightG / (h3 * (kEightG / (kBare * kBare * h3) + fveg));
  return q > 0.0 ? std::sqrt(q) : 0.001;
}

double ComputeDirectionalFluxes(const SurfaceNeighbourhood& cell, int kind, const double weights[9], double head,
                                double criticalShearStress, const StricklerParameters& roughness, double rc,
                                const DirectionalFluxSettings& settings, int routingStep, int refreshStep,
                                double velocity[9], double fluxes[9]) {
  if (!KeepsDirectionalFluxes(weights, settings.method, routingStep, refreshStep)) {
    const double d = settings.cellSize;
    const double area = d * d;
    const double z0 = cell.Level(0);
    double levelPart = 0.0;
    double lastDepth = -1.0, lastDepthPower = 0.0;  // the last fixed flow depth and its power
    fluxes[0] = 0.0;
    for (int j = 1; j <= 8; ++j) {
      if (weights[j] <= 0.0 || head <= 0.0) {
        velocity[j] = 0.0;
        fluxes[j] = 0.0;
        continue;
      }
      if (velocity[j] <= 0.0) velocity[j] = 0.1;
      const double distance = IsDiagonal(j) ? d * 1.4142135 : d;
      const double drop = z0 - cell.Level(j);
      double y = drop / distance;
      if (kind == 2 && cell.Level(j) >= cell.elevation[0])
        y = (cell.Level(OppositeDirection(j)) - cell.Level(j)) / (2.0 * distance);
      const double sqS = y > 0.0 ? std::sqrt(y) : 0.0;
      const double directionLevelPart = 2.0 * area * weights[j] * drop / settings.maxSubTimeStep;
      // The cell's outflow is capped by the level difference of the last direction that has a
      // drop: a neighbour level with the cell takes a side share but carries nothing, and its
      // zero would stop all the cell's water (which then stands on a slope for good).
      if (drop > 0.0) levelPart = directionLevelPart;
      const double qmax = std::min(directionLevelPart, area * weights[j] * head / settings.maxSubTimeStep);

      double v = 0.0;
      double flux = 0.0;
      if (settings.method == 5) {
        v = std::min(distance / (20.0 * settings.minSubTimeStep), 10.0 * std::pow(head, 0.66667) * sqS);
        flux = head * v * distance;
      } else {
        double hf = qmax / velocity[j] / distance;
        double k = roughness.kSt;
        double cf = settings.concentrationFactor;
        // Without rills and with a fixed coefficient the iteration matters only through whether
        // the water depth caps the flow (below), and the capped velocity follows from that depth
        // alone: an iteration whose first step shows the cap holding throughout stops there.
        const double capHead =
            !StricklerDependsOnFlow(roughness) && !(cf > 1.0) ? head : std::numeric_limits<double>::quiet_NaN();
        bool capped = false;
        v = IterateVelocity(roughness, settings, velocity[j], 1.0, qmax, distance, rc, sqS, hf, k, capHead, capped);
        if (capped) hf = std::numeric_limits<double>::infinity();  // the cap below takes the depth
        // The shear stress only decides whether the flow gathers in rills, which a factor of
        // 1 or less rules out anyway.
        bool rills = false;
        if (cf > 1.0) {
          const double tau = hf * kWaterUnitWeight * sqS * sqS * std::pow(k / roughness.kSt, 1.5);
          rills = criticalShearStress <= tau;
        }
        if (rills)
          v = IterateVelocity(roughness, settings, v, cf, qmax, distance, rc, sqS, hf, k,
                              std::numeric_limits<double>::quiet_NaN(), capped);
        else
          cf = 1.0;
        // Below 0.1 mm the flow stops (further down) whatever velocity the loop would find.
        if (head < hf / cf) {
          hf = cf * head;
          if (!(hf < 0.0001)) {
            // The depth is fixed here, so is its power; the directions of a cell share it
            // unless their concentration factors differ.
            if (!(hf == lastDepth)) {
              lastDepth = hf;
              lastDepthPower = std::pow(hf, 0.66667);
            }
            for (int n = 0; n < settings.maxIterVelocity; ++n) {
              k = GetStricklerCoefficient(roughness, v, hf, rc, sqS);
              const double next = lastDepthPower * k * sqS;
              const double change = std::fabs(next - v);
              v = next;
              if (change <= settings.maxErrVelocity) break;
            }
          }
        }
        if (hf < 0.0001) {
          v = 0.0;
          hf = 0.0;
        }
        flux = v * distance * hf / cf;
      }
      velocity[j] = v;
      fluxes[j] = flux;
      fluxes[0] += flux;
    }
    if (settings.method != 5 && fluxes[0] > 0.0) {
      const double f = std::min(levelPart, area * head / settings.maxSubTimeStep) / fluxes[0];
      if (f < 1.0) {
        fluxes[0] = 0.0;
        for (int j = 1; j <= 8; ++j) {
          if (fluxes[j] > 0.0) fluxes[j] *= f;
          fluxes[0] += fluxes[j];
        }
      }
    }
  }
  const int main = static_cast<int>(velocity[0]);
  if (main >= 1 && main <= 8) fluxes[0] = fluxes[main];
  return fluxes[0];
}

double CellCrossingTime(int method, double cellSize, const double weights[9], const double velocity[9]) {
  double s = kNoStableTimeStepLimit;
  for (int j = 1; j <= 8; ++j) {
    if (method == 6) {
      if (velocity[j] != 0.0) s = std::min(s, std::fabs(cellSize / velocity[j]));
    } else if (weights[j] > 0.0001 && velocity[j] > 0.00001) {
      s = std::min(s, cellSize / velocity[j]);
    }
  }
  return s;
}

double FitSubTimeStepBound(double subStepLength, double bound) {
  const double k = std::floor(subStepLength / bound);
  return k > 0.0 ? subStepLength / k : subStepLength;
}

RoutingStepLength ChooseRoutingStep(double subStepLength, double stableStep, double minSubTimeStep,
                                    double maxSubTimeStep) {
  double dt = subStepLength / (std::floor(subStepLength / stableStep) + 1.0);
  if (dt < minSubTimeStep)
    dt = minSubTimeStep;
  else if (dt > maxSubTimeStep)
    dt = maxSubTimeStep;
  return {dt, static_cast<int>(std::floor(subStepLength / dt)) + 1};
}

}  // namespace kalmo
