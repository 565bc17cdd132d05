#pragma once
// Per-cell formulas of the silting-up (soil crusting) model: plain functions of their
// inputs, no I/O and no allocation.

namespace kalmo::silting {

// The parameters A..H of the fixed formulas, with the defaults of method 1.
struct Parameters {
  double A = 65;     // I_0, infiltration capacity of the uncrusted soil (mm/h)
  double B = 12.2;   // I_inf factor
  double C = 0.52;   // I_inf exponent of the grain-size index
  double D = -0.64;  // I_inf exponent of the sand percentage
  double E = 0.013;  // C_v factor
  double F = -1.03;  // C_v exponent of the sand percentage
  double G = 0.7;    // C_v exponent of the grain-size index
  double H = -0.19;  // C_v exponent of the time since tillage
};

// Grain-size index of a soil from its fractions (0..1).
double GrainSizeIndex(double sand, double silt, double clay, double stones1, double stones2, double stones3,
                      double stones4);

// Kinetic energy of rain per mm (J/m² per mm) at intensity i (mm/h).
double RainEnergyPerMm(double intensity);

// Days since the last tillage at day of the year d, with tillage days t[1..count] and
// t[0] = t[count] - 366 (-9999 without a list). Tillage today counts as 0.3 days.
double TimeSinceTillage(int dayOfYear, int count, const int* days);

// Fully crusted infiltration capacity (mm/h).
double CrustedCapacity(const Parameters& p, double grainSizeIndex, double sand);

// Silting-up disposition C_v; 0 while no tillage time has passed.
double Disposition(const Parameters& p, double grainSizeIndex, double sand, double timeSinceTillage);

// What of the formulas depends on the soil alone, computed once per soil type and step
// instead of once per cell (the same numbers as the formulas above).
struct SoilCrusting {
  double grainSizeIndex = 0.0;     // GrainSizeIndex
  double crustedCapacity = 0.0;    // CrustedCapacity
  double dispositionFactor = 0.0;  // Disposition without the factor of the time since tillage
};
SoilCrusting CrustingOfSoil(const Parameters& p, double sand, double silt, double clay, double stones1, double stones2,
                            double stones3, double stones4);
// Disposition from the soil's factor.
double DispositionOfSoil(const Parameters& p, const SoilCrusting& soil, double timeSinceTillage);

// Energy accumulated on the tilled soil after a step.
double AccumulatedEnergy(double previous, double timeSinceTillage, double intensity, double energyPerMm, double cover,
                         double stepMinutes, double minimumRainPause, double rainPause);

// Infiltration capacity of the step (mm per step).
double StepCapacity(double I0, double Iinf, double disposition, double energy, double stepMinutes);

}  // namespace kalmo::silting
