#pragma once
// Liquid water moving through the snow layers that lie on top of a soil column: the split of
// each layer's water into ice and liquid, drainage of what the ice cannot hold, vanishing of
// layers whose ice is gone, and merging of layers that have become too thin. A plain function
// of one cell's snow layers: no I/O, no MPI, no allocation.
//
// Every array is indexed by snow layer 1 .. S (1 at the top, index 0 unused). An inactive layer
// holds kSnowLayerEmpty in theta, thickness, density and temperature and no water.

namespace kalmo {

class SoilTableEntry;

inline constexpr double kSnowLayerEmpty = -9999.0;

struct SnowPercolationParameters {
  double waterHoldingCapacity = 0.1;  // liquid water a layer holds per unit of ice
  double freezingFactor = 1.22;       // suction head per degree below 0 °C
  double heatCapacityWater = 4187, heatCapacityIce = 2090;
  // Of the snow type, per layer 1 .. S: standard thickness (m), density (kg/m³) and the van
  // Genuchten alpha, n and m.
  const double* typeThickness = nullptr;
  const double* typeDensity = nullptr;
  const double* alpha = nullptr;
  const double* n = nullptr;
  const double* m = nullptr;
  // The heat of fusion (J/kg) and the snow type whose freezing curve the heat model uses. With
  // both set and layer temperatures given, ice forms or melts only with its latent heat: water
  // that arrives in a cold layer freezes as far as the layer's cold takes it and warms the layer,
  // and the temperature a drained layer falls to (the liquid share it holds) melts ice.
  double latentHeat = 0;
  const SoilTableEntry* type = nullptr;
};

// The snow layers of one cell, updated in place. `temperature` may be null (no heat values).
struct SnowLayerColumn {
  int layers = 0;            // S
  double* solid = nullptr;   // ice water equivalent, mm
  double* liquid = nullptr;  // liquid water equivalent, mm
  double* theta = nullptr;   // total water equivalent per volume
  const double* thetaS = nullptr;
  double* thickness = nullptr;    // m
  double* liquidShare = nullptr;  // liquid part of theta (0 .. 1)
  double* density = nullptr;      // water equivalent per volume, at most 1
  double* temperature = nullptr;  // °C
  // The call follows a water step rather than a heat step: the ice is what the last call left
  // (liquid water alone has moved), not the heat step's liquid share of the new water content.
  bool afterWaterStep = false;
};

// Moves the liquid water of the pack and returns the water (mm) that left it at the bottom.
// A layer whose ice falls to 0.05 mm or less melts at once: its ice and its liquid water both
// leave the pack. With the latent heat set (see SnowPercolationParameters) a layer gains ice only
// by freezing liquid water it holds, paid by its cold: the change of its sensible heat equals
// the latent heat of its change of ice.
double PercolateSnowWater(const SnowPercolationParameters& p, SnowLayerColumn& c);

}  // namespace kalmo
