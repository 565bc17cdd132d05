#pragma once
// Liquid water moving through the snow layers that lie on top of a soil column: the split of
// each layer's water into ice and liquid, drainage of what the ice cannot hold, vanishing of
// layers whose ice is gone, and merging of under-dense layers that are too thin once compacted.
// A plain function of one cell's snow layers: no I/O, no MPI, no allocation.
//
// The layers are a SnowLayers view (snow/snow_layers.h), indexed by snow layer 1 .. S (1 at the
// top). An inactive layer holds kSnowLayerEmpty in density (its water content), thickness and
// temperature and no water.

#include "snow/snow_layers.h"

namespace kalmo {

class SoilTableEntry;

// The densities a snow layer can have, as fractions of the density of water: from new snow
// (50 kg/m³) to old, wet, settled snow (550 kg/m³). A layer that melts from the top keeps its
// thickness and would thin out below the first; a melting remnant would settle towards the
// density of water.
inline constexpr double kLeastSnowDensity = 0.05;
inline constexpr double kMostSnowDensity = 0.55;
// The density of ice (917 kg/m³), as a fraction of that of water.
inline constexpr double kDensityOfIce = 0.917;

struct SnowPercolationParameters {
  double waterHoldingCapacity = 0.1;  // liquid water a layer holds per unit of ice
  double freezingFactor = 1.22;       // suction head per degree below 0 °C
  double heatCapacityWater = 4187, heatCapacityIce = 2090, heatCapacityIce20 = 1940;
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

  // Takes the per-layer values above and the freezing curve from the snow type `t`.
  void UseSnowType(const SoilTableEntry& t);
};

// What a percolation pass works with besides the layers, whose thickness, density and
// temperature (may be null: no heat values) are then the column's work vectors.
struct SnowPercolationPass {
  const double* thetaS = nullptr;  // saturated water content per layer
  double* liquidShare = nullptr;   // liquid part of each layer's water (0 .. 1)
  // The call follows a water step rather than a heat step: the ice is what the last call left
  // (liquid water alone has moved), not the heat step's liquid share of the new water content.
  bool afterWaterStep = false;
  // Out: the heat (J/m², SnowLayerHeat) that left the pack with its outflow, added to.
  double heatOut = 0;
};

// Whether no layer of the pack takes part in a percolation pass (none holds a water content and
// a thickness) and none holds ice or liquid water: PercolateSnowWater would then only mark every
// layer empty (MarkSnowLayerEmpty), return 0 and move no heat.
bool PackWithoutSnow(const SnowLayers& layers);
// An inactive layer: kSnowLayerEmpty in density, thickness and temperature, no ice, no water.
void MarkSnowLayerEmpty(SnowLayers& layers, int j);

// Moves the liquid water of the pack and returns the water (mm) that left it at the bottom.
// A layer whose ice falls to 0.05 mm or less melts at once: its ice and its liquid water both
// leave the pack. With the latent heat set (see SnowPercolationParameters) a layer gains ice only
// by freezing liquid water it holds, paid by its cold: the change of its sensible heat equals
// the latent heat of its change of ice. The densities stay within kLeastSnowDensity ..
// kMostSnowDensity.
double PercolateSnowWater(const SnowPercolationParameters& p, SnowLayers& layers, SnowPercolationPass& pass);

// The layers as the column takes them at the start of a time step, after the snow model has
// added and removed snow: a layer with ice gets the snow type's density (`p.typeDensity`), the
// thickness that goes with it and, without a temperature, that of the layer below
// (`belowTemperature` under the lowest), at most 0 °C; its density, which is the water content
// the column starts from, is then its water over that thickness. Every layer then comes back onto
// the freezing curve with its heat (SettleSnowLayersOnCurve). A layer without ice is emptied.
// `upperIndex` (when given) receives the uppermost layer with ice (S + 1 without); returns the
// liquid water (mm) of the emptied layers, which leaves the pack.
// `heatLeaving`, when given, is added the heat (J/m²) of the water that leaves.
double LoadSnowLayers(const SnowPercolationParameters& p, SnowLayers& layers, double belowTemperature,
                      double* heatLeaving = nullptr);

// Water that froze on the ground joins the pack's lowest layer S (`layers.count`) as `mm` of
// ice holding `heat` (J/m², LayerHeat of the ice and of the type's dry matter that comes with
// it, both at the temperature it formed at): the layer's heat grows by it and the layer takes the temperature
// that holds the sum with the new ice. The ice takes the room of ice (kDensityOfIce): the layer
// grows denser and by no more than the ice's own volume. An empty layer S opens with the ice alone.
void AddIceToLowestLayer(const SnowPercolationParameters& p, SnowLayers& layers, double mm, double heat);

// Heat (J/m²) of snow layer j relative to ice at 0 °C (LayerHeat): the sensible heat of its ice,
// liquid water and the snow type's dry matter at its temperature, plus the latent heat of its
// liquid water, as the heat step counts them. 0 for an empty layer. What every change of a layer
// between heat steps keeps, less the heat of the water that leaves it.
double SnowLayerHeat(const SnowPercolationParameters& p, int j, double solid, double liquid, double thickness,
                     double temperature);

// Puts the layers of a cell back on the heat model's freezing curve at their water contents
// (`density`), keeping each layer's heat (SnowLayerHeat): ice melts or water freezes only
// with its latent heat, which the layer's temperature gives or takes. The split of ice and
// water that something other than a heat step left (new snow, the snow model's melt, a new
// density) would else be taken off the curve at the next heat step with no heat booked.
// Returns how many layers were off the curve. Needs the latent heat and the snow type.
int SettleSnowLayersOnCurve(const SnowPercolationParameters& p, SnowLayers& layers);

// Halving [coldest, 0] down to a root known to lie in the bracket (a, b) (coldest <= a < b <= 0)
// halves without looking at the function so long as its midpoints fall outside the bracket: each
// step keeps the half that holds it. While those midpoints are exact numbers (coldest·N / 2^i
// with few enough binary digits), the interval after i steps is the piece of the grid of width
// -coldest / 2^i that holds a, and it holds the whole bracket until a grid point falls inside
// it. Sets `lo` and `hi` to the interval the halving of [coldest, 0] reaches after the returned
// number of steps (at most `most`; 0 leaves them [coldest, 0]): the same numbers, so that
// halving on from there ends on the same number as halving from the start.
int SkipExactHalvings(double coldest, double a, double b, double& lo, double& hi, int most);

}  // namespace kalmo
