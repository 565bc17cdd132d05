#pragma once
// Work storage of the column solver for one thread: the column vectors of one cell, indexed by
// soil level 0 .. L (0 the surface), allocated once and reused for every cell.

#include <vector>

namespace kalmo {

class SoilTableEntry;

class ColumnWork {
 public:
  ColumnWork() = default;
  explicit ColumnWork(int layerCount) { Resize(layerCount); }
  void Resize(int layerCount);
  int LayerCount() const { return layers; }

  // Loads thickness, saturated and residual water content of the soil type (levels 0 .. L;
  // layers beyond the type's own count repeat its last layer).
  void LoadSoil(const SoilTableEntry& soil);

  // Read-only parameters of the column.
  std::vector<double> dz, thetaS, thetaR, ksat;
  // Water contents: latest iterate, start of the iteration, relaxed mean, start of the step.
  std::vector<double> theta, theta0, thetaBar, thetaStart, thetaCorrected;
  std::vector<double> psi0, heads, geodetic;
  std::vector<double> q, lat, inf, exf;
  std::vector<double> conductivity;  // per call of the flux kernel, frozen layers reduced
  // Per-layer flows of the inner step (m/s).
  std::vector<double> uptake, evaporation, withdrawal, rootWeights, rootShares;
  std::vector<double> uptakeStep, evaporationStep;  // over all land-use layers
  std::vector<double> baseWithdrawal, inflowBelow, macroInflow, macroCapacity;
  // Correction copies.
  std::vector<double> cq, clat, cinf, cexf;
  const double* liquidShare = nullptr;  // the heat model's liquid share per layer, or none
  // Heat transfer: temperature (latest and before the step), liquid share, its slope turned into
  // the latent term, heat capacity, conductivity, fluxes, change, dry conductivity, and the
  // scratch of the implicit step.
  std::vector<double> temperature, temperatureOld, liquid, latent, heatCapacity, lambda, heatFlux, temperatureChange,
      dryConductivity, matrixLower, matrixMain, matrixUpper, matrixRhs;
  double seEffectiveness = 1;  // dSEeffectivenessSoil

  // Amounts of the inner step, for the result grids and the balance (rates in m/s, amounts mm).
  double dt = 0, f = 0;
  int steps = 1, heatSteps = 1, heatPerStep = 1;
  double inputRate = 0, snowShare = 0, siltingStep = 0, macroporeMm = 0;
  double soilEvaporationMm = 0, drainageRate = 0, infiltrationRate = 0, exfiltrationRate = 0;
  double interflowRate = 0, directRate = 0, excessMm = 0, infiltrationMm = 0, groundwaterMoveMm = 0;
  double baseflowRate = 0;
  int evaporationDepth = 1;
  int clayLayer = -9999;
  int iterations = 0;
  double iterationError = 0;
  double potTranspirationStep[16] = {};
  double realTranspirationStep[16] = {};

 private:
  int layers = 0;
};

}  // namespace kalmo
