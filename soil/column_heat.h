#pragma once
// Heat transfer of one soil column inside the column solver: the number of heat steps of a
// sub-step, the surface boundary (air temperature with an n-factor, or the snow pack), the
// heat steps themselves, and after the water steps the freezing temperature and thaw depth.
// The soil model fills one `ColumnHeatContext` per time step; the solver calls the four
// functions on a cell below. Nothing here logs, allocates or talks MPI.

#include <vector>

#include "framework/memory_handling.h"

namespace kalmo {

class ColumnWork;
class SoilTableEntry;
struct ColumnCell;

// Offset of the snow pack's surface temperature ("surftemp", K) from °C.
inline constexpr double kMeltingPointKelvin = 273.16;
// The snow surface stays within this many kelvin of the air temperature.
inline constexpr double kSnowSurfaceSpread = 13.0;
// Temperature lapse used to move a profile to a glacier cell of another height (K/m).
inline constexpr double kGlacierProfileLapse = 0.7 / 100.0;

// Material constants and step limits of [heat_transfer] the column uses.
struct ColumnHeatSettings {
  int method = 1;  // below 11 explicit steps, 11 and above the implicit step
  double lambdaWater = 0.5562, lambdaIce = 2.33;
  double cWater = 4187, cIce20 = 1940, cIce0 = 2090, rhoWater = 1000, latentHeat = 334000;
  double seForStat = 0.5;
  double shortestStep = 60, longestStep = 1800;
  double nFactorFreezing = 1, nFactorThawing = 1;
};

// Everything the heat functions of a cell read besides the cell: settings, the model's grids of the band and
// values prepared serially before the pass.
struct ColumnHeatContext {
  ColumnHeatSettings settings;
  double stepMinutes = 60;
  // How far the frozen share of the pore water keeps it from moving (1: all ice is immobile).
  double seEffectiveness = 1;
  GridMatrix airTemperature = nullptr, lowerTemperature = nullptr, landuse = nullptr, thawDepth = nullptr;
  StackMatrix soilTemperature = nullptr, soilSE = nullptr;
  // Per land-use code: the dated n-factor and the entry's own freezing and thawing factors.
  std::vector<double> datedNFactor, entryFreezing, entryThawing;
  // Per soil code (index into the soil table) and layer 0 .. L: the freezing temperature.
  const SoilTableEntry* soilTable = nullptr;
  std::vector<std::vector<double>> freezingTemperature;
  // Layered snow: S, the snow type, and the snow model's energy balance and surface
  // temperature (K) of the pack (null when absent). The snow layers' temperatures are the
  // cell's (ColumnCell::snowLayers).
  int snowLayerCount = 0;
  const SoilTableEntry* snowType = nullptr;
  GridMatrix energyBalance = nullptr, surfaceTemperature = nullptr;
  // With groundwater flow: the frozen soil below the thaw depth in the saturated zone and the
  // colmation of the aquifer's top from its frozen and unfrozen values (each null when absent).
  GridMatrix frozenSoilInGroundwater = nullptr, colmation = nullptr, colmationFrozen = nullptr,
             colmationUnfrozen = nullptr;
  // Whether the columns keep their heat book (`ColumnWork::heatBook`) for the energy balance.
  bool bookHeat = false;
};

// The heat transfer of one cell inside its sub-step, in the order the solver calls it. The trial
// step loads the stored temperatures, sets the materials and returns the heat step count n_h.
int CountHeatStepsOfCell(const ColumnHeatContext& context, ColumnCell& cell, ColumnWork& work);
// `steps` heat steps of `length` s after a water step, which first settles on the freezing curve.
void TakeHeatStepsOfCell(const ColumnHeatContext& context, ColumnCell& cell, ColumnWork& work, int steps,
                         double length);
// Water standing on the ground that freezes in frost (FreezeStandingWater at the cell's air).
double FreezeStandingWaterOfCell(const ColumnHeatContext& context, ColumnCell& cell, ColumnWork& work, double mm,
                                 double& heat, double& iceHeat);
// After the water steps: the last water settles, the heat book closes, thaw depth and frozen
// ground are set and the temperatures and liquid shares stored.
void FinishHeatOfCell(const ColumnHeatContext& context, ColumnCell& cell, ColumnWork& work);

// The n-factor of the surface: the land use's dated value, else its freezing or thawing value
// (by the sign of the air temperature), else the section's default; "below -9999" is missing.
double ChooseNFactor(double dated, double entryFreezing, double entryThawing, double defaultFreezing,
                     double defaultThawing, double airTemperature);
// The n-factor of the cell's land use under air of `airTemperature`.
double NFactorOfCell(const ColumnHeatContext& context, const ColumnCell& cell, double airTemperature);

// The surface temperature over a snow pack with energy balance `energyBalance` (W/m²) and surface
// temperature `surftempKelvin`: a cold pack gives its surface temperature (not below the air
// temperature less 13 K) with the freezing n-factor; a melting pack conducts `energyBalance`
// through `depth` m of its lowest layers at mean temperature `meanLowTemperature`, bounded to
// 0 .. the air temperature plus 13 K, with the thawing n-factor; otherwise the pack's lowest
// temperature `firstLayerTemperature` with n-factor 1.
struct SurfaceBoundary {
  double temperature = 0;
  double nFactor = 1;
};
SurfaceBoundary SnowPackSurface(double energyBalance, double surftempKelvin, double airTemperature,
                                double meanLowTemperature, double depth, double lambda, double firstLayerTemperature,
                                double nFactorFreezing, double nFactorThawing);

// The air boundary over a snow pack whose melt the snow model computes (no energy balance): the
// air temperature with the n-factor `nFactor`, but no warmer than 0 °C, the melting surface.
SurfaceBoundary SnowCoveredSurface(double airTemperature, double nFactor);

// The smallest n for which the trial change of the top layer is within a quarter of the
// air-to-top difference per step (or the steps are no longer than `shortest`), and the steps
// are no longer than `longest`. Never more than one step per second of the time step.
int ChooseHeatStepCount(double trialChange, double airMinusTop, double stepSeconds, double shortest, double longest);

// Freezing temperature of a layer from its liquid-fraction table of n steps down to -10 °C:
// the temperature of the first entry from 1 on whose value is not above `seForStat`.
double FreezingTemperatureOf(const std::vector<double>& liquidFractionTable, double seForStat);

// Thaw depth (m, negative below the surface) from the temperatures T[1..L], the freezing
// temperatures x[1..L], the geodetic heads H[0..L] and the lower-boundary temperature.
double ThawDepth(int layerCount, const double* temperature, const double* freezing, const double* heads,
                 double lowerTemperature);

// The surface of the snow pack that lies on layers top + 1 .. 0 of the work: the snow model's
// energy balance `energyBalance` (W/m², limited in place for a one-layer pack to what melts its
// liquid water) turned into a boundary temperature with SnowPackSurface, conducted through half
// the top layer (the conductance of the heat step's upper boundary) from that layer's
// temperature. `stepMinutes` is the model time step.
SurfaceBoundary SnowLayerSurface(const ColumnHeatSettings& settings, const ColumnWork& work, int top,
                                 double& energyBalance, double surftempKelvin, double airTemperature,
                                 double stepMinutes);

// Thickness (m) of the frozen layers at or below the groundwater layer and below the thaw depth
// (`thawDepth`, m, negative below the surface): layers whose temperature is not above their
// freezing temperature x[l].
double FrozenSoilInGroundwater(int layerCount, const double* temperature, const double* freezing, const double* heads,
                               double thawDepth, int groundwaterLayer);

// Material properties of layers top + 1 .. L from the work's temperatures and water contents.
void ComputeHeatMaterials(const ColumnHeatSettings& settings, const SoilTableEntry& soil, ColumnWork& work, int top);

// ComputeHeatMaterials for a further heat step on the water contents they were last computed
// for (the sub-steps and pieces of one water step): the soil layers that were above 0 °C then
// and still are, from the deepest one that is not on down, keep theirs, since with all water
// liquid they do not depend on the temperature; the same values, without the look-ups.
void RefreshHeatMaterials(const ColumnHeatSettings& settings, const SoilTableEntry& soil, ColumnWork& work, int top);

// Soil layers 1 .. L whose water content the water steps changed since their liquid share was set
// (`work.liquidTheta`) settle on the freezing curve of `soil` at their new content. The water
// moves liquid: a layer keeps its ice, so water that soaked into a frozen layer sits there
// liquid, off the curve. Freezing the part the curve holds as ice releases its latent heat and
// warms the layer; where liquid water left, ice melts and cools it. Sensible plus latent heat
// stay as they were, with the sensible heat capacity of the split the layer held. The work's
// temperatures and liquid shares take the settled values and `liquidTheta` the contents.
void SettleWaterOnFreezingCurve(const ColumnHeatSettings& settings, const SoilTableEntry& soil, ColumnWork& work);

// The heat (J/m²) the water steps moved into soil layers 1 .. L since their liquid share was set
// (`work.liquidTheta`), the water carried in or out of each layer liquid at its temperature: the
// change of the layer's heat (LayerHeat) as the layer keeps its ice, the state from which
// SettleWaterOnFreezingCurve goes on without gaining or losing heat.
double HeatOfWaterMoved(const ColumnHeatSettings& settings, const SoilTableEntry& soil, const ColumnWork& work);

// Water standing on the ground (`mm`, liquid at 0 °C) under air below 0 °C freezes with the cold
// of soil layer 1 below it into ice at the layer's temperature, as far as the layer's sensible
// heat below 0 °C (at the split of ice and water it holds) takes what the water gives up: its
// latent heat and its cooling as ice from 0 °C, with the dry matter of snow that comes with each
// kg of ice into the pack (`dryPerKg`, J/(kg K), cooled from 0 °C along with it). That heat
// enters layer 1 along its freezing curve, warming it and melting some of its ice; `heat`
// receives it (J/m²), `iceHeat` the heat the ice and its dry matter hold (LayerHeat, below 0),
// so that the two add up to the latent heat of the water frozen. The layer's water content
// first settles on its curve (SettleWaterOnFreezingCurve). Under a pack (`work.top` < 0) the
// pack's lowest layer (index 0) freezes what the ground does not, in the same way with its own
// cold, at its own temperature, but only as far as its curve keeps its water frozen: its liquid
// water, with the curve's share of the ice that joins it, stays what it held (to a
// ten-thousandth of the ice), so that standing water never enters the pack as liquid. Returns
// the water frozen (mm); 0 with air at or above 0 °C, or with the ground and any pack's base at
// or above it.
double FreezeStandingWater(const ColumnHeatSettings& settings, const SoilTableEntry& soil, ColumnWork& work,
                           double airTemperature, double mm, double dryPerKg, double& heat, double& iceHeat);

// The end of a heat step's layers on their freezing curves (HeatStep): each layer of top + 1 .. L
// gains the heat the step conducted to it (`capacity` times its change from `before` to
// `after`), shared along the curve between warming and melting; `liquidBefore` holds the liquid
// shares where the step began. A layer that would end beyond the temperatures around the column
// (`coldest` .. `warmest`) keeps what it holds at that edge and hands the rest to the layer
// below. A soil layer under a snow pack holds at most the warmest of `airWarmest`, its own start,
// its neighbours' ends (`lower` below the last) and melting ice above it: what it cannot hold
// there is refused and booked in `work.heatRefused` (J/m²). `after` and the work's liquid shares
// take the end values; true when a layer met an edge.
bool FollowFreezingCurve(const ColumnHeatSettings& settings, const SoilTableEntry& soil, ColumnWork& work, int top,
                         const double* capacity, const double* liquidBefore, const double* before, double* after,
                         double coldest, double warmest, double airWarmest, double lower);

// One heat step of `seconds` with surface boundary `boundary` and lower temperature `lower`;
// `bound` keeps explicit updates within the neighbours' temperatures (off in the trial step).
// An explicit step that would let a layer swing past its neighbours (a thin snow layer) is
// taken implicitly. Layers whose liquid fraction moves end on the freezing curve of `soil` (or
// the column's snow type) with the step's heat shared between warming and melting, and the
// work's liquid fractions take their new values. An implicit step in which a layer's ice or
// water runs out is solved again with that layer's enthalpy chord instead of the curve's slope
// (`heatStepOnChords`). A step that would leave a layer more heat than
// it holds within the temperatures around the column is taken again in halves (down to a
// sixteenth); `heatStepPieces` says into how many. `heatLetIn` books the heat that came in
// at the surface and the lower boundary, with method 12 and above also the heat the water
// brought; `heatRefused` the part of it that soil under a snow pack could not hold and that was
// therefore not let in (held heat changes by heatLetIn - heatRefused). Every layer gains exactly
// the heat the step brought to it as the change of its heat (LayerHeat). With `work.snowSplitHeld` the snow layers
// start from the split they hold.
void HeatStep(const ColumnHeatSettings& settings, const SoilTableEntry& soil, ColumnWork& work, int top,
              double seconds, double airTemperature,
              const SurfaceBoundary& boundary, double lower, bool bound);

// The heat (J/m², LayerHeat) the layers top + 1 .. L of the work hold: each layer's dry matter,
// ice and liquid water at its temperature, with the liquid share the work holds, plus the latent
// heat of its liquid water above the residual content. Layers without water content (an empty
// snow layer) hold none.
double ColumnHeldHeat(const ColumnHeatSettings& settings, const SoilTableEntry& soil, const ColumnWork& work, int top);

// Length (s) of piece k (0 .. pieces - 1) of a heat step of `seconds` taken in `pieces`: equal
// shares for the implicit methods (11 and above); for the explicit ones whole seconds that
// together make the step's whole seconds.
double HeatStepPieceSeconds(int method, double seconds, int pieces, int k);

// Nearest cell around (row, column) for which `candidate(r, c)` holds, walking squares of growing
// half-width clockwise from straight above. `regionCell(r, c)` says whether a cell takes part in
// the search at all (a computed or glacier cell with a valid zone); the search gives up when the
// first square has none, or when a square lies wholly outside rows firstRow..lastRow and
// columns 1..ncols.
template <class Candidate, class RegionCell>
bool FindNearestComputedCell(int row, int column, int firstRow, int lastRow, int ncols, Candidate candidate,
                             RegionCell regionCell, int& foundRow, int& foundColumn) {
  for (int w = 1;; ++w) {
    const int top = row - w, bottom = row + w, left = column - w, right = column + w;
    if (top < firstRow && bottom > lastRow && left < 1 && right > ncols) return false;
    bool anyRegion = false;
    auto visit = [&](int r, int c) {
      if (r < firstRow || r > lastRow || c < 1 || c > ncols) return false;
      if (regionCell(r, c)) anyRegion = true;
      if (!candidate(r, c)) return false;
      foundRow = r;
      foundColumn = c;
      return true;
    };
    for (int c = column; c <= right; ++c)
      if (visit(top, c)) return true;
    for (int r = top + 1; r <= bottom; ++r)
      if (visit(r, right)) return true;
    for (int c = right - 1; c >= left; --c)
      if (visit(bottom, c)) return true;
    for (int r = bottom - 1; r >= top; --r)
      if (visit(r, left)) return true;
    for (int c = left + 1; c <= column - 1; ++c)
      if (visit(top, c)) return true;
    if (w == 1 && !anyRegion) return false;
  }
}

}  // namespace kalmo
