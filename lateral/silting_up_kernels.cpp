/*
 * Computes how rain energy lowers the infiltration capacity of tilled soil. The soil fractions
 * give a grain-size index, from which follow the crusted capacity and the disposition factor; the
 * days since tillage complete the disposition. StepCapacity then lets the capacity fall from I0
 * towards Iinf as the accumulated energy grows. No state is kept here, so the caller carries the
 * energy from step to step.
 */
#include "lateral/silting_up_kernels.h"

#include <cmath>

namespace kalmo::silting {

double GrainSizeIndex(double sand, double silt, double clay, double stones1, double stones2, double stones3,
                      double stones4) {
  return std::pow(10.0, 0.5 * (-1.0969100130080562 * clay + 2.1003620619491743 * silt + 5.100385157531412 * sand +
                               7.100370545117563 * stones1 + 8.100370545117563 * stones2 + 9.100370545117563 * stones3 +
                               10.100370545117563 * stones4));
}

double RainEnergyPerMm(double intensity) {
  // The lower limit also keeps zero away from the logarithm. Between the limits, 10 mm/h gives
  // 8.73 * 1 + 11.89 = 20.62.
  if (intensity <= 0.05) return 0.0;
  if (intensity >= 76.2) return 28.33;
  return 8.73 * std::log10(intensity) + 11.89;
}

// The list must rise and hold count + 1 entries. With tillage on days 100 and 300, days[0] is -66:
// day 50 gives 116, day 150 gives 50 and day 300 gives 0.3.
double TimeSinceTillage(int dayOfYear, int count, const int* days) {
  if (count < 1 || days == nullptr || days[0] == -9999) return 0.0;
  double ts;
  if (dayOfYear >= days[count]) {
    ts = dayOfYear - days[count];
  } else {
    int k = 1;
    while (k < count && dayOfYear >= days[k]) ++k;
    ts = dayOfYear - days[k - 1];
  }
  return ts <= 0 ? 0.3 : ts;
}

double CrustedCapacity(const Parameters& p, double grainSizeIndex, double sand) {
  return p.B * std::pow(grainSizeIndex, p.C) * std::pow(100.0 * sand, p.D);
}

namespace {

// The product is formed left to right, so E * sand term * index term is the same number
// whether or not the time factor follows.
double DispositionFactor(const Parameters& p, double grainSizeIndex, double sand) {
  return p.E * std::pow(100.0 * sand, p.F) * std::pow(grainSizeIndex, p.G);
}

}  // namespace

double Disposition(const Parameters& p, double grainSizeIndex, double sand, double timeSinceTillage) {
  // Written as a negation so that NaN gives 0 too. The default H is negative, so a time of 0 would
  // make the power infinite.
  if (!(timeSinceTillage > 0)) return 0.0;
  return DispositionFactor(p, grainSizeIndex, sand) * std::pow(timeSinceTillage, p.H);
}

SoilCrusting CrustingOfSoil(const Parameters& p, double sand, double silt, double clay, double stones1, double stones2,
                            double stones3, double stones4) {
  SoilCrusting soil;
  soil.grainSizeIndex = GrainSizeIndex(sand, silt, clay, stones1, stones2, stones3, stones4);
  soil.crustedCapacity = CrustedCapacity(p, soil.grainSizeIndex, sand);
  soil.dispositionFactor = DispositionFactor(p, soil.grainSizeIndex, sand);
  return soil;
}

double DispositionOfSoil(const Parameters& p, const SoilCrusting& soil, double timeSinceTillage) {
  if (!(timeSinceTillage > 0)) return 0.0;
  return soil.dispositionFactor * std::pow(timeSinceTillage, p.H);
}

double AccumulatedEnergy(double previous, double timeSinceTillage, double intensity, double energyPerMm, double cover,
                         double stepMinutes, double minimumRainPause, double rainPause) {
  if (!(timeSinceTillage > 0)) return 0.0;
  const double increment = intensity * energyPerMm * (1.0 - cover) * stepMinutes / 60.0;
  // A dry spell of at least the minimum rain pause starts the accumulation anew.
  return minimumRainPause > rainPause ? previous + increment : increment;
}

double StepCapacity(double I0, double Iinf, double disposition, double energy, double stepMinutes) {
  // With no energy the exponential is 1 and I0 remains: 65 mm/h over 5 minutes gives 5.42 mm.
  return ((I0 - Iinf) * std::exp(-disposition * energy) + Iinf) * stepMinutes / 60.0;
}

}  // namespace kalmo::silting
