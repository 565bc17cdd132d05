#include "soil/column_heat.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "snow/snow_percolation.h"
#include "soil/column_kernels.h"
#include "soil/column_work.h"
#include "soil/heat_kernels.h"
#include "soil/soil_column.h"
#include "tables/layer_heat.h"
#include "tables/soil_table_entry.h"

namespace kalmo {

namespace {

constexpr double kMissingFactor = -9999.0;  // table values below it are not given

LayerHeatConstants HeatConstants(const ColumnHeatSettings& s) {
  return {s.cWater, s.cIce0, s.cIce20, s.latentHeat};
}

// How often a layer's heat is compared with what it should hold after the first solve along its
// curve; Newton's steps on the straight piece of the curve end at the rounding within two or
// three.
constexpr int kMostCurveSolves = 6;
// What the heats of a layer (up to about 1e8 J/m³ of latent heat) differ by in rounding alone,
// relative to the larger.
constexpr double kRoundingOfHeats = 4 * std::numeric_limits<double>::epsilon();

// From the temperature `t` and share `share` a solve along the curve gave, Newton's method on the
// layer's heat itself (`heatAt(t, share)`, slope `slopeAt(share, t, piece slope)`) along the straight
// piece of the curve that holds the root, until what is missing from `target` is the rounding of the
// heats compared or no longer shrinks. A step that leaves the piece is solved along the curve again
// with what the linear share missed. `target` is read after each `heatAt`, which may set it.
template <class HeatAt, class SlopeAt>
void FollowCurveToHeat(const SoilTableEntry& e, int layer, double shift, double t0, double liquid0, double sensible,
                       double latent, const double& target, double& linear, double& t, double& share,
                       SoilTableEntry::CurvePiece& piece, HeatAt&& heatAt, SlopeAt&& slopeAt) {
  double last = std::numeric_limits<double>::infinity();
  bool newton = false;  // t came from Newton's steps, not from solving `linear`
  for (int k = 1; k <= kMostCurveSolves; ++k) {
    const double h = heatAt(t, share);
    const double missing = target - h, size = std::fabs(missing);
    if (size <= kRoundingOfHeats * std::max(std::fabs(target), std::fabs(h)) || !(size < last)) break;
    last = size;
    const double along = slopeAt(share, t, piece.slope);
    const double next = t + missing / along;
    if (piece.straight && along > 0 && next >= piece.colder && next <= piece.warmer) {
      t = next;
      share = piece.liquid + piece.slope * (next - piece.at);
      newton = true;
    } else {
      // After Newton's steps t no longer solves `linear`: start from the linear heat where they
      // got, or the solve falls back to its first guess and leaves the share off the curve (the
      // next step takes it from the curve: heat gained or lost unbooked).
      if (newton) linear = sensible * (t - t0) + latent * (share - liquid0);
      newton = false;
      linear += missing;
      t = e.TemperatureTakingUpHeatWithShift(layer, shift, t0, liquid0, sensible, latent, linear, t, share, &piece);
    }
  }
}

// Equal to the bit (0 and -0 differ).
bool SameBits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// The freezing-point shift of index i (type `e`, its layer `layer`) at its water content, looked
// up once for as long as that content stays. Inlined: called, the memo cost about what it saved.
[[gnu::always_inline]] inline double FreezingShiftOfIndex(ColumnWork& w, const SoilTableEntry& e, int layer, int i) {
  ColumnWork::FreezingShiftMemo& m = w.freezingShiftMemo[static_cast<std::size_t>(i + w.SnowLayerCount())];
  const double theta = w.theta[i];
  if (m.entry != &e || m.layer != layer || !SameBits(m.theta, theta)) {
    m = {&e, layer, theta, e.FreezingShiftOf(layer, theta)};
  }
  return m.shift;
}

// LiquidFractionAt of index i at its water content, to the bit.
[[gnu::always_inline]] inline void LiquidFractionOfIndex(ColumnWork& w, const SoilTableEntry& e, int layer, int i, double t, double& liquid,
                           double& slope) {
  if (t > 0) {
    liquid = 1;
    slope = 0;
    return;
  }
  e.LiquidFractionWithShift(layer, t, FreezingShiftOfIndex(w, e, layer, i), liquid, slope);
}

double AirTemperature(const ColumnHeatContext& h, const ColumnCell& cell) {
  return h.airTemperature ? h.airTemperature[cell.row][cell.column] : 0.0;
}

double LowerTemperature(const ColumnHeatContext& h, const ColumnCell& cell) {
  if (h.lowerTemperature) return h.lowerTemperature[cell.row][cell.column];
  return h.soilTemperature[cell.row][cell.column][0];
}

// The air with the land use's n-factor. Over a snow pack the surface is no warmer than melting
// ice: the warmth of the air above 0 °C reaches the pack through the snow model's own melt (the
// degree-day melt it takes from the top layer), and conducted into the top layer as well it
// would melt the same snow a second time. Through half a thin top layer (tens of W/(m² K)) that
// second melt outran the degree-day melt and took a thin pack within the hour.
SurfaceBoundary AirBoundary(const ColumnHeatContext& h, const ColumnCell& cell, double air, bool overSnow) {
  const double nFactor = NFactorOfCell(h, cell, air);
  return overSnow ? SnowCoveredSurface(air, nFactor) : SurfaceBoundary{air, nFactor};
}

// Whether the upper boundary is the snow pack: layers above the soil hold snow and the snow
// model supplies an energy balance. Otherwise it is the air (AirBoundary).
bool PackIsBoundary(const ColumnHeatContext& h, const ColumnWork& w) {
  return w.top < 0 && w.snowType && h.energyBalance;
}

// The upper boundary of a heat step over the snow pack (PackIsBoundary): it follows the pack's
// layers from one heat step to the next.
SurfaceBoundary PackBoundary(const ColumnHeatContext& h, const ColumnCell& cell, const ColumnWork& w, double air) {
  double& energy = h.energyBalance[cell.row][cell.column];
  const double surftemp = h.surfaceTemperature ? h.surfaceTemperature[cell.row][cell.column] : kMeltingPointKelvin;
  return SnowLayerSurface(h.settings, w, w.top, energy, surftemp, air, h.stepMinutes);
}

}  // namespace

int CountHeatStepsOfCell(const ColumnHeatContext& h, ColumnCell& cell, ColumnWork& w) {
  const int L = w.LayerCount();
  const SoilTableEntry& soil = *cell.soil;
  const double* stored = h.soilTemperature[cell.row][cell.column];
  for (int l = 0; l <= L; ++l) {
    w.temperature[l] = w.temperatureOld[l] = stored[l];
    const auto s = static_cast<std::size_t>(SoilLayer(soil, l));
    w.dryConductivity[l] = s < soil.DryThermalConduct.size() ? soil.DryThermalConduct[s] : 0.0;
  }
  const int S = w.SnowLayerCount();
  if (S > 0 && w.snowType && cell.snowLayers.temperature) {
    const double* snow = cell.snowLayers.temperature;
    for (int i = -S + 1; i <= 0; ++i) {
      w.temperature[i] = w.temperatureOld[i] = snow[i + S];
      const auto k = static_cast<std::size_t>(w.EntryLayer(soil, i));
      w.dryConductivity[i] = k < w.snowType->DryThermalConduct.size() ? w.snowType->DryThermalConduct[k] : 0.0;
    }
  }
  // The water steps see the frozen share of the pore water from here on.
  w.liquidShare = w.liquid.data();
  w.seEffectiveness = h.seEffectiveness;
  const int top = w.top;
  ComputeHeatMaterials(h.settings, soil, w, top);
  // The snow layers hold the split of ice and water the load left them, and the first heat step
  // starts from it (as the later ones start from the percolation's). Mostly it is the curve's;
  // a layer the load could settle no colder than the curve's cold end holds less water than the
  // curve there, and taken from the curve its split would change with no heat booked.
  if (S > 0 && w.snowType && cell.snowLayers.solid) {
    for (int i = top + 1; i <= 0; ++i) {
      const double total = w.theta[i] * 1000 * w.dz[i];
      if (!(total > 0)) continue;
      const double held = std::clamp(1 - cell.snowLayers.solid[i + S] / total, 0.0, 1.0);
      if (std::fabs(held - w.liquid[i]) * total > 1e-12 * (1 + total)) w.liquid[i] = held;
    }
  }
  for (int l = 1; l <= L; ++l) w.liquidTheta[l] = w.theta[l];
  if (h.bookHeat) w.heatBook = ColumnHeatBook{};
  const double air = AirTemperature(h, cell);
  double energy = h.energyBalance && top < 0 ? h.energyBalance[cell.row][cell.column] : 0.0;
  const SurfaceBoundary b =
      top < 0 && w.snowType && h.energyBalance
          ? SnowLayerSurface(h.settings, w, top, energy,
                             h.surfaceTemperature ? h.surfaceTemperature[cell.row][cell.column] : kMeltingPointKelvin,
                             air, h.stepMinutes)
          : AirBoundary(h, cell, air, top < 0 && w.snowType);
  // Trial explicit step over the whole time step; only its change of the top layer is used.
  ComputeHeatFluxes(top, L, w.heatFlux.data(), w.lambda.data(), w.dz.data(), w.temperature.data(),
                    LowerTemperature(h, cell), air, b.nFactor, b.nFactor * b.temperature);
  const double seconds = h.stepMinutes * 60.0;
  ComputeTemperatureChange(top, L, w.temperatureChange.data(), w.heatFlux.data(), w.dz.data(), w.heatCapacity.data(),
                           seconds);
  return ChooseHeatStepCount(w.temperatureChange[top + 1], air - w.temperature[top + 1], seconds,
                             h.settings.shortestStep, h.settings.longestStep);
}

void TakeHeatStepsOfCell(const ColumnHeatContext& h, ColumnCell& cell, ColumnWork& w, int steps, double length) {
  const double air = AirTemperature(h, cell);
  const double lower = LowerTemperature(h, cell);
  // What the water step before brought or took, at the temperature of each layer it entered or
  // left; on the freezing curve it neither gains nor loses heat.
  ColumnHeatBook& book = w.heatBook;
  if (h.bookHeat) book.water += HeatOfWaterMoved(h.settings, *cell.soil, w);
  SettleWaterOnFreezingCurve(h.settings, *cell.soil, w);
  // The air's boundary (the land use's n-factor under the cell's air) is the same for every heat
  // step of the call; the pack's follows its layers.
  const bool overPack = PackIsBoundary(h, w);
  const SurfaceBoundary overAir = overPack ? SurfaceBoundary{} : AirBoundary(h, cell, air, w.top < 0 && w.snowType);
  for (int k = 0; k < steps; ++k) {
    if (k == 0 && w.top < 0) {
      // The split the snow layers hold, as the percolation left it.
      for (int i = w.top + 1; i <= 0; ++i) w.heldLiquid[i] = w.liquid[i];
      w.snowSplitHeld = true;
    }
    if (k == 0) {
      ComputeHeatMaterials(h.settings, *cell.soil, w, w.top);
    } else {
      RefreshHeatMaterials(h.settings, *cell.soil, w, w.top);
    }
    HeatStep(h.settings, *cell.soil, w, w.top, length, air, overPack ? PackBoundary(h, cell, w, air) : overAir, lower,
             true);
    if (h.bookHeat) {
      book.surface += w.heatLetIn - w.heatLetInLower;
      book.lower += w.heatLetInLower;
      book.refused += w.heatRefused;
    }
  }
}

namespace {

// The heat capacity of the snow type's dry matter that comes with each kg of ice joining the
// pack's lowest layer S (J/(kg K)): the ice takes the room of ice (AddIceToLowestLayer), in
// which the layer holds DryDensity x DryHeatCapacity per m³.
double DryCapacityPerKgOfBaseIce(const ColumnHeatContext& h) {
  if (!h.snowType || h.snowLayerCount < 1) return 0;
  const auto k = static_cast<std::size_t>(h.snowLayerCount);
  const SoilTableEntry& e = *h.snowType;
  if (k >= e.DryDensity.size() || k >= e.DryHeatCapacity.size() || !(e.DryDensity[k] > 0)) return 0;
  return e.DryDensity[k] * e.DryHeatCapacity[k] / (1000 * kDensityOfIce);
}

}  // namespace

double FreezeStandingWaterOfCell(const ColumnHeatContext& h, ColumnCell& cell, ColumnWork& w, double mm,
                                 double& heat, double& iceHeat) {
  return FreezeStandingWater(h.settings, *cell.soil, w, AirTemperature(h, cell), mm, DryCapacityPerKgOfBaseIce(h), heat,
                             iceHeat);
}

void FinishHeatOfCell(const ColumnHeatContext& h, ColumnCell& cell, ColumnWork& w) {
  const int L = w.LayerCount();
  const int r = cell.row, c = cell.column;
  // The last water step's water settles before the temperatures and shares are stored: the next
  // step takes the shares from the curve at what is stored.
  if (h.bookHeat) w.heatBook.water += HeatOfWaterMoved(h.settings, *cell.soil, w);
  SettleWaterOnFreezingCurve(h.settings, *cell.soil, w);
  if (h.bookHeat) cell.heatBook = w.heatBook;
  if (h.thawDepth && h.soilTable) {
    const auto type = static_cast<std::size_t>(cell.soil - h.soilTable);
    if (type < h.freezingTemperature.size()) {
      h.thawDepth[r][c] = ThawDepth(L, w.temperature.data(), h.freezingTemperature[type].data(), w.geodetic.data(),
                                    LowerTemperature(h, cell));
    }
  }
  if (h.thawDepth && h.soilTable && h.frozenSoilInGroundwater) {
    const auto type = static_cast<std::size_t>(cell.soil - h.soilTable);
    if (type < h.freezingTemperature.size()) {
      const double* x = h.freezingTemperature[type].data();
      const int g = std::clamp(static_cast<int>(cell.groundwaterLevel), 1, L);
      h.frozenSoilInGroundwater[r][c] =
          FrozenSoilInGroundwater(L, w.temperature.data(), x, w.geodetic.data(), h.thawDepth[r][c], g);
      if (h.colmation && h.colmationFrozen && h.colmationUnfrozen) {
        h.colmation[r][c] = x[L] >= w.temperature[L] ? h.colmationFrozen[r][c] : h.colmationUnfrozen[r][c];
      }
    }
  }
  double* t = h.soilTemperature[r][c];
  for (int l = 1; l <= L; ++l) t[l] = w.temperature[l];
  const int S = w.SnowLayerCount();
  if (S > 0 && w.snowType && cell.snowLayers.temperature) {
    // The snow layers' temperatures the heat steps left, as the pack's.
    double* snow = cell.snowLayers.temperature;
    for (int i = -S + 1; i <= 0; ++i) snow[i + S] = w.theta[i] >= 0 ? w.temperature[i] : kNoHeatValue;
  }
  if (h.soilSE) {
    double* se = h.soilSE[r][c];
    for (int l = 1; l <= L; ++l) se[l] = w.liquid[l];
  }
}

double NFactorOfCell(const ColumnHeatContext& h, const ColumnCell& cell, double air) {
  double dated = kMissingFactor - 1, freezing = kMissingFactor - 1, thawing = kMissingFactor - 1;
  if (h.landuse) {
    const double code = h.landuse[cell.row][cell.column];
    if (code >= 0 && code < static_cast<double>(h.datedNFactor.size())) {
      const auto i = static_cast<std::size_t>(code);
      dated = h.datedNFactor[i];
      freezing = h.entryFreezing[i];
      thawing = h.entryThawing[i];
    }
  }
  return ChooseNFactor(dated, freezing, thawing, h.settings.nFactorFreezing, h.settings.nFactorThawing, air);
}

double ChooseNFactor(double dated, double entryFreezing, double entryThawing, double defaultFreezing,
                     double defaultThawing, double airTemperature) {
  if (!(dated < kMissingFactor)) return dated;
  const bool freezing = airTemperature < 0;
  const double entry = freezing ? entryFreezing : entryThawing;
  if (!(entry < kMissingFactor)) return entry;
  return freezing ? defaultFreezing : defaultThawing;
}

SurfaceBoundary SnowPackSurface(double energyBalance, double surftempKelvin, double airTemperature,
                                double meanLowTemperature, double depth, double lambda, double firstLayerTemperature,
                                double nFactorFreezing, double nFactorThawing) {
  if (energyBalance == 0 && surftempKelvin < kMeltingPointKelvin) {
    return {std::max(surftempKelvin - kMeltingPointKelvin, airTemperature - kSnowSurfaceSpread), nFactorFreezing};
  }
  if (energyBalance > 0) {
    double t = depth * energyBalance / (2.0 * lambda) + meanLowTemperature;
    t = std::min(t, airTemperature + kSnowSurfaceSpread);
    return {std::max(t, 0.0), nFactorThawing};
  }
  return {firstLayerTemperature, 1.0};
}

SurfaceBoundary SnowCoveredSurface(double airTemperature, double nFactor) {
  if (nFactor * airTemperature > 0) return {0.0, nFactor};
  return {airTemperature, nFactor};
}

int ChooseHeatStepCount(double trialChange, double airMinusTop, double stepSeconds, double shortest, double longest) {
  // One-second steps at most: with shortest <= 0 and air equal to the top layer no count
  // would satisfy the change test.
  const int cap = std::max(1, static_cast<int>(std::ceil(stepSeconds)));
  const double change = std::fabs(trialChange);
  const double allowed = std::fabs(0.25 * airMinusTop);
  for (int n = 1; n < cap; ++n) {
    const double length = stepSeconds / n;
    if ((change <= allowed * n || length <= shortest) && length <= longest) return n;
  }
  return cap;
}

double FreezingTemperatureOf(const std::vector<double>& table, double seForStat) {
  const int n = static_cast<int>(table.size()) - 1;
  if (n < 1) return 0.0;
  const double perStep = n / 10.0;
  for (int k = 1; k <= n; ++k) {
    if (!(table[static_cast<std::size_t>(k)] > seForStat)) return -k / perStep;
  }
  return -n / perStep;
}

double ThawDepth(int L, const double* t, const double* x, const double* h, double lowerTemperature) {
  double depth = 0;
  for (int l = 1; l < L; ++l) {
    if (t[l] > x[l] && t[l + 1] <= x[l]) {
      const double upper = (h[l - 1] + h[l]) / 2, lower = (h[l] + h[l + 1]) / 2;
      const double z = upper + (x[l] - t[l]) * (lower - upper) / (t[l + 1] - t[l]);
      depth = z - h[0];
    }
  }
  if (t[L] > x[L] && x[L] >= lowerTemperature) depth = h[L] - h[0];
  return depth;
}

SurfaceBoundary SnowLayerSurface(const ColumnHeatSettings& s, const ColumnWork& w, int top, double& energyBalance,
                                 double surftempKelvin, double air, double stepMinutes) {
  const int a = top + 1;
  // The heat step conducts from the surface to the top layer through half its thickness: the
  // surface lies that far above the layer's temperature which lets the snow model's energy
  // balance in, and no further. Conducted through the top two layers to their mean temperature
  // instead, a thin top layer over a thick one let in the balance times their thickness over its
  // own (kilowatts for a melting top layer of a few millimetres), and melted the pack below it
  // within the hour.
  const double meanLow = w.temperature[a], depth = w.dz[a];
  if (energyBalance > 0 && top == -1) {
    // A single layer cannot take more energy than melts it.
    const double water = w.dz[a] * 1000 * w.theta[a];
    const double liquid = water * w.liquid[a], ice = water * (1 - w.liquid[a]);
    const double limit = (liquid * 337500 - w.temperature[a] * (liquid * 2100 + ice * 4187)) / (60 * stepMinutes);
    if (energyBalance > limit) energyBalance = limit;
  }
  return SnowPackSurface(energyBalance, surftempKelvin, air, meanLow, depth, w.lambda[a], w.temperature[a],
                         s.nFactorFreezing, s.nFactorThawing);
}

double FrozenSoilInGroundwater(int L, const double* t, const double* x, const double* h, double thawDepth, int g) {
  double frozen = 0;
  for (int l = std::max(1, g); l <= L; ++l) {
    if (h[0] - h[l] > -thawDepth && x[l] >= t[l]) frozen += h[l - 1] - h[l];
  }
  return frozen;
}

namespace {

// The first soil layer from which every layer down to L is above 0 °C (L + 1 where L is not).
int ThawedFrom(const ColumnWork& w, int top) {
  const double* t = w.temperature.data();
  int from = w.LayerCount() + 1;
  while (from - 1 >= std::max(1, top + 1) && t[from - 1] > 0) --from;
  return from;
}

// The materials of layers top + 1 .. last; `thawedFrom` is ThawedFrom(w, top), which they
// leave as it is (they change no temperature).
void ComputeHeatMaterialsThrough(const ColumnHeatSettings& s, const SoilTableEntry& soil, ColumnWork& w, int top,
                                 int last, int thawedFrom) {
  const double* temperature = w.temperature.data();
  double *liquid = w.liquid.data(), *latent = w.latent.data();
  for (int i = top + 1; i <= last; ++i) {
    LiquidFractionOfIndex(w, w.EntryOf(soil, i), w.EntryLayer(soil, i), i, temperature[i], liquid[i], latent[i]);
  }
  if (!SameBits(w.conductivityConstants[0], s.lambdaWater) || !SameBits(w.conductivityConstants[1], s.lambdaIce)) {
    for (ColumnWork::ConductivityMemo& memo : w.conductivityMemo) memo.known = false;
    w.conductivityConstants[0] = s.lambdaWater;
    w.conductivityConstants[1] = s.lambdaIce;
    w.conductivityLogs[0] = std::log(s.lambdaWater);
    w.conductivityLogs[1] = std::log(s.lambdaIce);
  }
  const int S = w.SnowLayerCount();
  ComputeThermalConductivitiesFromLogs(top, std::min(top, -S + 1), last, w.lambda.data(), w.thetaS.data(),
                                       w.dryConductivity.data(), w.liquid.data(), w.theta.data(), w.conductivityLogs[0],
                                       w.conductivityLogs[1], w.conductivityMemo.data() + S);
  ComputeLatentHeat(top, last, w.theta.data(), w.thetaR.data(), w.latent.data(), s.latentHeat, s.rhoWater);
  double* heatCapacity = w.heatCapacity.data();
  const double* theta = w.theta.data();
  for (int i = top + 1; i <= last; ++i) {
    heatCapacity[i] = w.EntryOf(soil, i).HeatCapacityAt(w.EntryLayer(soil, i), temperature[i], liquid[i], theta[i],
                                                        latent[i], s.rhoWater, s.cWater, s.cIce0, s.cIce20);
  }
  w.materialsTop = top;
  w.materialsThawedFrom = thawedFrom;
}

}  // namespace

void ComputeHeatMaterials(const ColumnHeatSettings& s, const SoilTableEntry& soil, ColumnWork& w, int top) {
  ComputeHeatMaterialsThrough(s, soil, w, top, w.LayerCount(), ThawedFrom(w, top));
}

void RefreshHeatMaterials(const ColumnHeatSettings& s, const SoilTableEntry& soil, ColumnWork& w, int top) {
  const int L = w.LayerCount();
  const int thawedFrom = ThawedFrom(w, top);
  const int kept = w.materialsTop == top ? std::min(std::max(w.materialsThawedFrom, thawedFrom), L + 1) : L + 1;
  ComputeHeatMaterialsThrough(s, soil, w, top, kept - 1, thawedFrom);
  // The heat step may have left a share below 1 on the way; above 0 °C the curve holds none.
  for (int i = kept; i <= L; ++i) w.liquid[i] = 1;
}

namespace {

// The ice (as water content) of soil layer i's freezable water when its liquid share was set.
double IceSinceSettled(const ColumnWork& w, int i) {
  return FreezableTheta(w.liquidTheta[i], w.thetaR[i]) * (1 - w.liquid[i]);
}

// The liquid share of soil layer i's water once the water steps have moved liquid water in or
// out of it: it keeps its ice (`ice`, as water content), and water that left beyond the liquid
// took the rest of the ice with it. Without freezable water, or thawed without ice, the share
// stays as it was.
double ShareKeepingIce(const ColumnWork& w, int i, double ice) {
  const double freezable = FreezableTheta(w.theta[i], w.thetaR[i]);
  if (!(freezable > 0) || (!(ice > 0) && w.temperature[i] > 0)) return w.liquid[i];
  return std::clamp(1 - ice / freezable, 0.0, 1.0);
}

// LayerHeat of soil layer i (J/m²) with water content `theta` and liquid share `f` at its
// temperature.
double SoilLayerHeatAt(const ColumnHeatSettings& s, const SoilTableEntry& soil, const ColumnWork& w, int i,
                       double theta, double f) {
  const double dz = w.dz[i];
  if (!(theta > 0) || !(dz > 0)) return 0;
  const double water = s.rhoWater * theta * dz;
  const double freezable = s.rhoWater * FreezableTheta(theta, w.thetaR[i]) * dz;
  const double dry = w.EntryOf(soil, i).DryHeatCapacityAt(w.EntryLayer(soil, i)) * dz;
  return LayerHeat(HeatConstants(s), dry, water * (1 - f), water * f, freezable * f, w.temperature[i]);
}

}  // namespace

double HeatOfWaterMoved(const ColumnHeatSettings& s, const SoilTableEntry& soil, const ColumnWork& w) {
  const int L = w.LayerCount();
  double heat = 0;
  for (int i = 1; i <= L; ++i) {
    const double theta = w.theta[i], before = w.liquidTheta[i];
    if (theta == before) continue;
    const double kept = ShareKeepingIce(w, i, IceSinceSettled(w, i));
    heat += SoilLayerHeatAt(s, soil, w, i, theta, kept) - SoilLayerHeatAt(s, soil, w, i, before, w.liquid[i]);
  }
  return heat;
}

void SettleWaterOnFreezingCurve(const ColumnHeatSettings& s, const SoilTableEntry& soil, ColumnWork& w) {
  const int L = w.LayerCount();
  for (int i = 1; i <= L; ++i) {
    const double theta = w.theta[i], before = w.liquidTheta[i];
    if (theta == before) continue;
    const double t0 = w.temperature[i];
    const double ice = IceSinceSettled(w, i);
    w.liquidTheta[i] = theta;
    if (!(ice > 0) && t0 > 0) continue;  // thawed, and the curve holds no ice above 0 degC
    const SoilTableEntry& e = w.EntryOf(soil, i);
    const int layer = w.EntryLayer(soil, i);
    double onCurve = 0, slope = 0;
    LiquidFractionOfIndex(w, e, layer, i, t0, onCurve, slope);
    const double freezable = FreezableTheta(theta, w.thetaR[i]);
    const double held = ShareKeepingIce(w, i, ice);
    // The layer's heat (per m³) as the water left it, and the temperature at which it holds that
    // heat with the share `f`: the split moves, the heat stays.
    const LayerHeatConstants c = HeatConstants(s);
    const double water = s.rhoWater * theta, latentWater = s.rhoWater * freezable;
    const double dry = e.DryHeatCapacityAt(layer) + 0.0;
    const auto heldHeat = [&] { return LayerHeat(c, dry, water * (1 - held), water * held, latentWater * held, t0); };
    const auto holding = [&](double heat, double f) {
      return LayerTemperatureAt(c, heat, dry, water * (1 - f), water * f, latentWater * f);
    };
    if (!(freezable > 0)) {  // no water that freezes: no latent heat either way
      if (onCurve != held) w.temperature[i] = holding(heldHeat(), onCurve);
      w.liquid[i] = onCurve;
      continue;
    }
    if (onCurve == held) {
      w.liquid[i] = held;
      continue;
    }
    const double heat = heldHeat();
    const double latent = freezable * s.latentHeat * s.rhoWater;
    const double sensible = e.HeatCapacityAt(layer, t0, held, theta, 0.0, s.rhoWater, s.cWater, s.cIce0, s.cIce20);
    double share = held;
    // Along the curve with the sensible heat capacity of the split held, then Newton's method on
    // the layer's heat itself along the straight piece of the curve that holds the root (the
    // capacity changes with the split and, for the ice, with the temperature), as the heat step
    // does; the temperature then holds the heat exactly at the share found. Stopped short on the
    // linear heat alone, the temperature left the curve by as much as that heat missed, and the
    // next step, taking the share from the curve at the stored temperature, gained or lost heat.
    const double shift = FreezingShiftOfIndex(w, e, layer, i);
    SoilTableEntry::CurvePiece piece;
    double linear = 0;
    double t = e.TemperatureTakingUpHeatWithShift(layer, shift, t0, held, sensible, latent, linear, t0, share, &piece);
    FollowCurveToHeat(
        e, layer, shift, t0, held, sensible, latent, heat, linear, t, share, piece,
        [&](double tt, double f) { return LayerHeat(c, dry, water * (1 - f), water * f, latentWater * f, tt); },
        [&](double f, double tt, double slope) { return LayerHeatSlope(c, dry, water, latentWater, f, tt, slope); });
    w.temperature[i] = holding(heat, share);
    w.liquid[i] = share;
  }
}

namespace {

// The liquid water a pack's base may gain per mm of standing water that freezes into it: the
// rounding of its curve, no more.
constexpr double kLiquidShareOfFrozenBase = 1e-4;

// `mm` of standing water freezing with the cold of column layer i (soil layer 1, or the pack's
// lowest layer at index 0), as FreezeStandingWater describes. Returns the water frozen (mm).
double FreezeWithColdOf(const ColumnHeatSettings& s, const SoilTableEntry& soil, ColumnWork& w, int i, double mm,
                        double dryPerKg, double& heat, double& iceHeat) {
  heat = iceHeat = 0;
  const double t0 = w.temperature[i], f0 = w.liquid[i];
  if (!(t0 < 0) || !(w.theta[i] > 0) || !(w.dz[i] > 0)) return 0;
  const SoilTableEntry& e = w.EntryOf(soil, i);
  const int layer = w.EntryLayer(soil, i);
  const LayerHeatConstants c{s.cWater, s.cIce0, s.cIce20, s.latentHeat};
  const double dz = w.dz[i];
  // Per m³ of the layer, as the heat step counts it.
  const double water = s.rhoWater * w.theta[i];
  const double freezable = FreezableTheta(w.theta[i], w.thetaR[i]) * s.rhoWater;
  const double dry = e.DryHeatCapacityAt(layer) + 0.0;
  const auto held = [&](double t, double f) { return LayerHeat(c, dry, water * (1 - f), water * f, freezable * f, t); };
  const double start = held(t0, f0);
  const double room = (held(0.0, f0) - start) * dz;  // J/m² the layer's cold takes up
  // The ice forms at the layer's temperature, and so does the snow's dry matter of the room it
  // takes in the pack: each kg gives the layer its latent heat and the heat both lose cooling
  // from 0 °C. (Ice that brought its dry matter at 0 °C would stand warmer than the layer it
  // formed on, and the pack's base would start warmer than both the ground and the air.)
  const double icePerKg = IceSensibleHeat(c, t0) + dryPerKg * t0;
  const double perKg = s.latentHeat - icePerKg;
  const double frozen = std::min(mm, room / perKg);  // 1 mm of water is 1 kg/m²
  if (!(frozen > 0)) return 0;
  const double target = start + frozen * perKg / dz;
  // Along the curve the layer's heat rises with its temperature: halve [t0, 0] down to the
  // temperature that holds the target.
  const auto onCurve = [&](double t, double& f) {
    double slope = 0;
    LiquidFractionOfIndex(w, e, layer, i, t, f, slope);
    return held(t, f);
  };
  double lo = t0, hi = 0.0, f = f0, share = f0;
  // A snow layer the percolation left off its curve would not take the heat along it: it
  // freezes nothing until a heat step has put it back.
  if (i <= 0 && std::fabs(onCurve(t0, f) - start) > 1e-12 * (std::fabs(start) + s.latentHeat * freezable)) return 0;
  if (onCurve(hi, share) <= target) {
    lo = hi;
  } else {
    for (int k = 0; k < 200; ++k) {
      const double mid = 0.5 * (lo + hi);
      if (!(mid > lo && mid < hi)) break;
      if (onCurve(mid, f) <= target) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
  }
  double end = onCurve(lo, share);
  double ice = frozen;
  if (i <= 0) {
    // A snow layer warms along its curve by melting its own ice, and the ice that joins it takes
    // the curve's share as liquid: standing water would enter the pack as liquid. The base
    // freezes only as far as its liquid water (its own and the share of the new ice) stays what
    // it held, to a ten-thousandth of the ice.
    const auto gained = [&](double t, double& f, double& h, double& x) {
      h = onCurve(t, f);
      x = (h - start) * dz / perKg;
      return (f - f0) * water * dz + x * f - kLiquidShareOfFrozenBase * x;
    };
    double h = 0, x = 0;
    if (gained(lo, share, h, x) > 0) {
      double cold = t0, warm = lo;
      for (int k = 0; k < 200; ++k) {
        const double mid = 0.5 * (cold + warm);
        if (!(mid > cold && mid < warm)) break;
        if (gained(mid, share, h, x) > 0) {
          warm = mid;
        } else {
          cold = mid;
        }
      }
      lo = cold;
      gained(lo, share, h, x);
      end = h;
      ice = std::max(0.0, x);
      if (!(ice > 0)) return 0;
    }
  }
  w.temperature[i] = w.temperatureOld[i] = lo;
  w.liquid[i] = share;
  heat = (end - start) * dz;
  iceHeat = ice * icePerKg;
  return ice;
}

}  // namespace

double FreezeStandingWater(const ColumnHeatSettings& s, const SoilTableEntry& soil, ColumnWork& w,
                           double airTemperature, double mm, double dryPerKg, double& heat, double& iceHeat) {
  heat = iceHeat = 0;
  if (!(mm > 0) || !(airTemperature < 0) || w.LayerCount() < 1) return 0;
  // Under a pack the ice joins the pack's base, which takes its curve's share of it as liquid:
  // under a base that holds more than a ten-thousandth of its water liquid the standing water
  // would enter the pack as liquid, whichever cold froze it. It waits there for the base to
  // dry or the soil to take it.
  if (w.top < 0 && w.snowType && w.liquid[0] > kLiquidShareOfFrozenBase) return 0;
  double frozen = 0;
  if (w.temperature[1] < 0) {
    w.heatBook.water += HeatOfWaterMoved(s, soil, w);
    SettleWaterOnFreezingCurve(s, soil, w);
    frozen = FreezeWithColdOf(s, soil, w, 1, mm, dryPerKg, heat, iceHeat);
  }
  // Under a pack the water lies between the ground and the pack's base, and the base's cold
  // freezes what the ground's does not: ground held near 0 °C by its own ice would else leave
  // water liquid for days under a pack as cold as the air.
  if (w.top < 0 && w.snowType && mm - frozen > 0) {
    double packHeat = 0, packIceHeat = 0;
    frozen += FreezeWithColdOf(s, soil, w, 0, mm - frozen, dryPerKg, packHeat, packIceHeat);
    heat += packHeat;
    iceHeat += packIceHeat;
  }
  // The water came in liquid at 0 °C: its latent heat went to the layer that froze it and to the
  // ice, which joins the pack's base once the column is done.
  w.heatBook.water += s.latentHeat * frozen;  // 1 mm is 1 kg/m²
  return frozen;
}

namespace {

// Conductance (W/(m² K)) between layer i and the one below it, or the boundary below the last
// layer, as the explicit fluxes and the implicit matrix both take it.
double ConductanceBelow(const ColumnWork& w, int i, int last) {
  return i == last ? 2.0 * w.lambda[i] / w.dz[i] : w.lambda[i] / (0.5 * (w.dz[i] + w.dz[i + 1]));
}

// The explicit step keeps every layer between its own and its neighbours' temperatures when no
// layer gives away more than its heat content per kelvin in the step. A thin snow layer on a
// soil column does not: its tiny capacity would swing further each step. As far as the test
// got, conductance[top] receives the surface's conductance and conductance[i] that below layer i.
bool ExplicitStepStaysBetweenNeighbours(const ColumnWork& w, int top, int last, double seconds, double* conductance) {
  double above = 2.0 * w.lambda[top + 1] / w.dz[top + 1];
  conductance[top] = above;
  for (int i = top + 1; i <= last; ++i) {
    const double below = ConductanceBelow(w, i, last);
    conductance[i] = below;
    if (seconds * (above + below) > w.heatCapacity[i] * w.dz[i]) return false;
    above = below;
  }
  return true;
}

// ComputeHeatFluxes to the bit from the conductances ExplicitStepStaysBetweenNeighbours found:
// its factors are their negatives exactly, and the division each costs is done once.
void HeatFluxesFromConductances(int top, int last, double* flux, const double* conductance, const double* t,
                                double lower, double air, double nFactor, double surface) {
  const double ts = surface > kNoHeatValue ? surface : nFactor * air;
  const int first = top + 1;
  flux[top] = -conductance[top] * (ts - t[first]);
  for (int i = first; i < last; ++i) flux[i] = -conductance[i] * (t[i] - t[i + 1]);
  flux[last] = -conductance[last] * (t[last] - lower);
}


}  // namespace

// The heat capacity of the step is linear in the temperature: the latent term is the slope of
// the freezing curve where the step began. Where the layer's liquid fraction moves, the step's
// heat is shared out again between warming and freezing along the curve itself, so that the
// heat that arrived equals the change of the layer's heat (LayerHeat: its sensible heat plus the
// latent heat of its liquid water), the one heat every hand-over of the snow layers keeps.
// A layer the slope misjudged (a thin pack melting out within the step) may take more heat than
// it can hold within the temperatures around the column (coldest .. warmest): it keeps what it
// holds at that edge and hands the rest to the layer below, as shorter steps would have passed
// it on. Under a snow pack (top < 0) a soil layer holds at most the warmest of the air
// (`airWarmest`, with the n-factor), its own start, its soil neighbours' ends (the lower
// boundary below the last) and, for the top soil layer, where the snow layer on it began, as
// far as snow gets (melting ice): the pack's surface lies above the air by what lets the snow
// model's energy balance into the pack, and a pack that melts out within the step would pass
// that surface's warmth on to the soil it uncovers, warming it beyond the air and everything
// around it (the snow layer's end, and the start of one left as warm water, carry that warmth).
// What the soil cannot hold there is not let in: the balance found no snow left to melt. The
// snow's own warmth belongs to the bound: frozen soil under a pack at 0 °C in freezing air warms
// towards the pack, and bounded by the air and its own start it let none of that heat in, in
// every piece of the step however short (the snow gave heat that no layer gained).
// `capacity` is the heat capacity the step conducted with, `liquidBefore` and `before` the liquid
// fractions and temperatures where it began, `after` the step's temperatures.
bool FollowFreezingCurve(const ColumnHeatSettings& s, const SoilTableEntry& soil, ColumnWork& w, int top,
                         const double* capacity, const double* liquidBefore, const double* before, double* after,
                         double coldest, double warmest, double airWarmest, double lower) {
  const int L = w.LayerCount();
  const LayerHeatConstants constants = HeatConstants(s);
  // The column's vectors and the settings at hand: read through `w` and `s` they were loaded anew
  // after every call of the loop.
  const double* thetas = w.theta.data();
  const double* residual = w.thetaR.data();
  const double* heatCapacity = w.heatCapacity.data();
  const double* latentTerm = w.latent.data();
  const double* dz = w.dz.data();
  double* liquid = w.liquid.data();
  const double latentHeat = s.latentHeat, rhoWater = s.rhoWater;
  double carried = 0;  // J/m² handed down from the layer above
  bool atEdge = false;
  for (int i = top + 1; i <= L; ++i) {
    const SoilTableEntry& e = w.EntryOf(soil, i);
    const int layer = w.EntryLayer(soil, i);
    const double theta = thetas[i], liquid0 = liquidBefore[i], t0 = before[i];
    const double latent = FreezableTheta(theta, residual[i]) * latentHeat * rhoWater;  // J/m³ per unit
    const double sensible = heatCapacity[i] - latentTerm[i];                           // J/(m³ K)
    const double conducted = capacity[i] * (after[i] - t0);
    // Mostly nothing is handed down: no division then (adding 0 turns -0 into +0 as it did).
    const double heat = carried != 0 ? conducted + carried / dz[i] : conducted + 0.0;  // J/m³ brought
    carried = 0;
    // The layer's heat (LayerHeat, J/m³) at t with the liquid share f: it gains exactly `heat`.
    const double water = rhoWater * theta;
    // The layer's freezable water, dry capacity and its heat at the start and end of the step,
    // found only for a layer whose split or heat needs them (a thawed layer that stays thawed
    // does not).
    double freezable = 0, dry = 0, start = 0, end = 0;
    bool known = false;
    const auto know = [&] {
      if (known) return;
      known = true;
      freezable = latent / latentHeat;
      dry = e.DryHeatCapacityAt(layer) + 0.0;  // as HeatCapacityAt without water gives it, -0 as +0
      start = LayerHeat(constants, dry, water * (1 - liquid0), water * liquid0, freezable * liquid0, t0);
      end = start + heat;
    };
    const auto held = [&](double t, double f) {
      know();
      return LayerHeat(constants, dry, water * (1 - f), water * f, freezable * f, t);
    };
    // The temperature at which the layer holds its end heat with the share f.
    const auto holding = [&](double f) {
      know();
      return LayerTemperatureAt(constants, end, dry, water * (1 - f), water * f, freezable * f);
    };
    const auto excess = [&](double t, double& share) {
      double d = 0;
      LiquidFractionOfIndex(w, e, layer, i, t, share, d);
      // held() sets `end` on its first call: call it before `end` is read.
      const double h = held(t, share);
      return h - end;
    };
    double t = after[i], share = liquid0;
    if (latent > 0) {
      bool unchanged = latentTerm[i] == 0 && heat == conducted;
      if (unchanged) {
        double slope = 0;
        LiquidFractionOfIndex(w, e, layer, i, t, share, slope);
        unchanged = share == liquid0;
      }
      if (!unchanged && sensible > 0 && heat != 0) {
        // Along the curve with the sensible heat capacity where the step began; then Newton's
        // method on the layer's heat itself along the straight piece of the curve that holds the
        // root, until what is missing is the rounding of the heats compared or no longer
        // shrinks. A step that leaves the piece is solved along the curve again with what the
        // linear share missed.
        know();
        SoilTableEntry::CurvePiece piece;
        double linear = heat;
        const double shift = FreezingShiftOfIndex(w, e, layer, i);
        t = e.TemperatureTakingUpHeatWithShift(layer, shift, t0, liquid0, sensible, latent, linear, after[i], share,
                                               &piece);
        FollowCurveToHeat(
            e, layer, shift, t0, liquid0, sensible, latent, end, linear, t, share, piece, held,
            [&](double f, double tt, double slope) { return LayerHeatSlope(constants, dry, water, freezable, f, tt, slope); });
      } else if (!unchanged) {
        t = t0;
        share = liquid0;
      }
      if (!unchanged || share < 1) t = holding(share);
    } else if (share < 1 || (heat != conducted && sensible > 0)) {
      t = holding(share);
    }
    const bool underSnow = top < 0 && i >= 1;
    // Above the top soil layer lies the snow: no warmer than melting ice.
    const double above = !underSnow ? 0.0 : i > 1 ? after[i - 1] : std::min(before[i - 1], 0.0);
    const double warm = underSnow ? std::max({airWarmest, t0, above, i < L ? after[i + 1] : lower}) : warmest;
    if ((i < L || (underSnow && t > warm + 1e-9)) && (t > warm + 1e-9 || t < coldest - 1e-9)) {
      const double edge = t > warm ? warm : coldest;
      double kept = 0;  // what the layer holds at the edge
      if (latent > 0) {
        kept = excess(edge, share) + heat;
      } else {
        share = liquid0;
        const double h = held(edge, share);  // sets `start` on its first call
        kept = h - start;
      }
      if (underSnow && edge == warm) {
        w.heatRefused += (heat - kept) * dz[i];
      } else {
        carried = (heat - kept) * dz[i];
      }
      t = edge;
      atEdge = true;
    }
    after[i] = t;
    if (latent > 0) liquid[i] = share;
  }
  return atEdge;
}

namespace {

constexpr int kMostChordSolves = 8;

// The implicit step with the slope of the freezing curve where it began conducts as if each
// layer's latent heat went on at that slope. A layer whose ice (or water) runs out within the
// step does not: a sub-millimetre pack under warm air, 2 lambda / dz of 10^4 W/(m2 K) at its
// surface, would draw megajoules through the surface for the tens of kilojoules it can melt, and
// hand them to the soil below. Such a layer (one that took more heat than all its ice and the
// warming to the warmest temperature beside it hold, or gave more than all its water and the
// cooling to the coldest) is solved again with the chord of its enthalpy between where it began
// and where it would end instead of the slope, until no layer does: the backward step of the
// enthalpy itself, which keeps every layer within what surrounds it. Returns the heat capacities
// the step conducted with (w.heatCapacity, or the chords in w.temperatureChange).
template <class Solve>
const double* ImplicitStepOnChords(const ColumnHeatSettings& s, const SoilTableEntry& soil, ColumnWork& w, int top,
                                   double surface, double lower, const Solve& solve) {
  const int L = w.LayerCount();
  const int first = top + 1;
  const double* t = w.temperature.data();
  const double* next = w.temperatureOld.data();
  double* chord = w.temperatureChange.data();
  const double* heatCapacity = w.heatCapacity.data();
  const double* capacity = heatCapacity;
  const double *theta = w.theta.data(), *residual = w.thetaR.data(), *latentTerm = w.latent.data();
  const double* liquid = w.liquid.data();
  const double latentHeat = s.latentHeat, rhoWater = s.rhoWater;
  solve(capacity);
  for (int solves = 1; solves < kMostChordSolves; ++solves) {
    bool again = false, changed = false;
    for (int i = first; i <= L; ++i) {
      const double latent = FreezableTheta(theta[i], residual[i]) * latentHeat * rhoWater;
      const double sensible = heatCapacity[i] - latentTerm[i];
      const double t0 = t[i];
      const double heat = capacity[i] * (next[i] - t0);
      const double above = i == first ? surface : next[i - 1], below = i == L ? lower : next[i + 1];
      const double warm = std::max({t0, above, below}), cold = std::min({t0, above, below});
      const double tolerance = 1e-9 * (std::fabs(heat) + latent);
      const bool over = heat > latent * (1 - liquid[i]) + sensible * (warm - t0) + tolerance;
      const bool under = heat < -latent * liquid[i] - sensible * (t0 - cold) - tolerance;
      if (!(latent > 0 && sensible > 0 && (over || under))) continue;
      if (!again) {
        if (capacity != chord) {
          for (int k = first; k <= L; ++k) chord[k] = heatCapacity[k];
        }
        capacity = chord;
        again = true;
      }
      const double x = std::clamp(next[i], cold, warm);
      if (x == t0) continue;
      double share = 0, slope = 0;
      LiquidFractionOfIndex(w, w.EntryOf(soil, i), w.EntryLayer(soil, i), i, x, share, slope);
      const double value = std::max(sensible, (sensible * (x - t0) + latent * (share - liquid[i])) / (x - t0));
      changed = changed || !SameBits(value, chord[i]);
      chord[i] = value;
    }
    if (!again) break;
    w.heatStepOnChords = true;
    // Capacities the last solve already had give its temperatures again, and these the same
    // chords: every further round would repeat it.
    if (!changed) break;
    solve(capacity);
  }
  return capacity;
}

// One step as it stands; true when a layer took more heat than it holds within the temperatures
// around the column (see FollowFreezingCurve).
bool SingleHeatStep(const ColumnHeatSettings& s, const SoilTableEntry& soil, ColumnWork& w, int top, double seconds,
                    double air, const SurfaceBoundary& b, double lower, bool bound, bool held) {
  const int L = w.LayerCount();
  const int first = top + 1;
  double* t = w.temperature.data();
  double* next = w.temperatureOld.data();
  const double surface = b.nFactor * b.temperature;
  HeatStepBoundary boundary;
  boundary.method = s.method < 11 ? 11 : s.method;
  boundary.stepSeconds = s.method < 11 ? std::trunc(seconds) : seconds;
  boundary.nFactor = b.nFactor;
  boundary.surfaceTemperature = b.temperature;
  boundary.lower = lower;
  // Water entering through macropores is rain or melt water: not below 0 °C.
  boundary.waterTemperature = std::max(0.0, b.temperature);
  // The implicit step with the heat capacities `capacity`: also for an explicit method whose step
  // a thin layer would make swing, since it conducts the same heat through the same conductances
  // without overshooting.
  const auto implicitStep = [&](const double* capacity) {
    BuildHeatConductionMatrix(
        top, L, w.lambda.data(), capacity, w.dz.data(), t,
        HeatMatrix{w.matrixLower.data(), w.matrixMain.data(), w.matrixUpper.data(), w.matrixRhs.data()}, next,
        w.macroInflow.data(), w.q.data(), boundary);
    const double dt = boundary.stepSeconds;
    double gBottom = ConductanceBelow(w, L, L);
    // Water rising from below the profile brings the lower boundary's temperature.
    if (boundary.method >= 12 && w.q[L] > 0) gBottom += w.q[L] * kWaterHeatCapacity;
    w.heatLetInLower = dt * gBottom * (lower - next[L]);
    // Everything let in (at the top, at the bottom and with the water) is what the layers took
    // up: the step conserves it row by row. Taken as the surface conductance times the top
    // layer's difference to the surface, a snow layer a rounding residue thick (1e-21 m) made
    // that conductance some 1e20 and the difference pure rounding: the column's heat did not
    // add up.
    double taken = 0;
    const double* dz = w.dz.data();
    for (int i = first; i <= L; ++i) taken += capacity[i] * dz[i] * (next[i] - t[i]);
    w.heatLetIn = taken;
  };
  const double* capacity = w.heatCapacity.data();
  // The matrix's upper diagonal is free in an explicit step: it holds the conductances.
  double* conductance = w.matrixUpper.data();
  if (s.method < 11 && ExplicitStepStaysBetweenNeighbours(w, top, L, std::trunc(seconds), conductance)) {
    HeatFluxesFromConductances(top, L, w.heatFlux.data(), conductance, t, lower, air, b.nFactor, surface);
    ComputeTemperatureChange(top, L, w.temperatureChange.data(), w.heatFlux.data(), w.dz.data(), w.heatCapacity.data(),
                             seconds);
    for (int i = first; i <= L; ++i) next[i] = t[i];
    ApplyTemperatureChange(top, L, next, t, w.temperatureChange.data(), w.heatFlux.data(), lower, air, surface, bound);
    w.heatLetIn = std::trunc(seconds) * (w.heatFlux[L] - w.heatFlux[top]);
    w.heatLetInLower = std::trunc(seconds) * w.heatFlux[L];
  } else {
    capacity = ImplicitStepOnChords(s, soil, w, top, surface, lower, implicitStep);
  }
  // The liquid fractions the step began with (the flux vector is free once the fluxes are
  // booked), and the range of the temperatures around the column.
  double* liquidBefore = w.heatFlux.data();
  double coldest = std::min(surface, lower), warmest = std::max(surface, lower);
  const double airWarmest = std::max(air, air * (air < 0 ? s.nFactorFreezing : s.nFactorThawing));
  const double *heldLiquid = w.heldLiquid.data(), *liquid = w.liquid.data();
  for (int i = first; i <= L; ++i) {
    liquidBefore[i] = held && i <= 0 ? heldLiquid[i] : liquid[i];
    coldest = std::min(coldest, t[i]);
    warmest = std::max(warmest, t[i]);
  }
  const bool atEdge = FollowFreezingCurve(s, soil, w, top, capacity, liquidBefore, t, next, coldest, warmest,
                                          airWarmest, lower);
  for (int i = first; i <= L; ++i) t[i] = next[i];
  return atEdge;
}

// Shorter steps, each from the materials of its own start, for a step whose heat a layer could
// not hold: the step conducted with the slope of the freezing curve where it began, and a layer
// near the end of its curve (a thin pack refreezing in cold air, a frozen layer thawing as its
// pack melts out) has far less latent heat to give than that slope promises. Passing the rest
// down would carry the surface's temperature through the column within the hour.
constexpr int kMostHeatStepPieces = 16;

}  // namespace

double HeatStepPieceSeconds(int method, double seconds, int pieces, int k) {
  if (method >= 11) return seconds / pieces;
  // The explicit step counts whole seconds: each piece ends on the whole second nearest below
  // its share of the step, so that the pieces together conduct what the step whole would.
  const double whole = std::trunc(seconds);
  return std::floor(whole * (k + 1) / pieces) - std::floor(whole * k / pieces);
}

void HeatStep(const ColumnHeatSettings& s, const SoilTableEntry& soil, ColumnWork& w, int top, double seconds,
              double air, const SurfaceBoundary& b, double lower, bool bound) {
  const int L = w.LayerCount();
  double* start = w.heatStepStart.data();
  for (int i = top + 1; i <= L; ++i) start[i] = w.temperature[i];
  w.heatStepOnChords = false;
  const bool held = w.snowSplitHeld && top < 0;
  w.snowSplitHeld = false;
  for (int pieces = 1;; pieces *= 2) {
    bool atEdge = false;
    double letIn = 0, letInLower = 0;
    w.heatRefused = 0;
    for (int k = 0; k < pieces; ++k) {
      if (k > 0) RefreshHeatMaterials(s, soil, w, top);
      atEdge = SingleHeatStep(s, soil, w, top, HeatStepPieceSeconds(s.method, seconds, pieces, k), air, b, lower,
                              bound, held && k == 0) ||
               atEdge;
      letIn += w.heatLetIn;
      letInLower += w.heatLetInLower;
    }
    w.heatLetIn = letIn;
    w.heatLetInLower = letInLower;
    w.heatStepPieces = pieces;
    if (!atEdge || pieces >= kMostHeatStepPieces) return;
    for (int i = top + 1; i <= L; ++i) w.temperature[i] = start[i];
    RefreshHeatMaterials(s, soil, w, top);
  }
}

double ColumnHeldHeat(const ColumnHeatSettings& s, const SoilTableEntry& soil, const ColumnWork& w, int top) {
  const LayerHeatConstants k = HeatConstants(s);
  const int L = w.LayerCount();
  double held = 0;
  for (int i = top + 1; i <= L; ++i) {
    const double theta = w.theta[i], dz = w.dz[i];
    if (!(theta > 0) || !(dz > 0)) continue;
    const double water = s.rhoWater * theta * dz, f = w.liquid[i];
    const double freezable = s.rhoWater * FreezableTheta(theta, w.thetaR[i]) * dz;
    const double dry = w.EntryOf(soil, i).DryHeatCapacityAt(w.EntryLayer(soil, i)) * dz;
    held += LayerHeat(k, dry, water * (1 - f), water * f, freezable * f, w.temperature[i]);
  }
  return held;
}

}  // namespace kalmo
