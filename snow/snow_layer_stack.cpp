#include "snow/snow_layer_stack.h"

#include <algorithm>
#include <cmath>

namespace kalmo {

namespace {

constexpr double kEmpty = kSnowLayerEmpty;
// Less solid snow than this (mm) does not open a layer of its own: the water step would let it
// leave the pack as water at once, and the heat step would give it a node with almost no heat
// capacity, whose temperature runs away and cools the layer beneath far below any real snow.
constexpr double kTraceSnow = 0.05;

int AddSnow(const SnowLayerType& t, SnowLayers& s, double f, double freshTemperature, int u, double* heatAdded) {
  const int n = t.layers;
  int e = std::clamp(u, 1, n);
  const double tf = std::min(freshTemperature, 0.0);
  while (true) {
    double m = f;
    if (e > 1) {
      const double old = s.thickness[e];
      const double room = old <= kEmpty ? t.maxThickness[e] : t.maxThickness[e] - old;
      const double capacity = t.density[e] * room;
      if (!(capacity > 0)) {
        --e;
        continue;
      }
      m = std::min(f, capacity);
      if (f - m < kTraceSnow) m = f;  // the trace stays in this layer
    }
    const double thickness = (s.thickness[e] <= kEmpty ? 0.0 : s.thickness[e]) + m / t.density[e];
    if (heatAdded && s.temperature && t.dryHeatCapacity) {
      // The fresh snow's own heat: dry matter and ice at its temperature, no liquid water.
      *heatAdded += LayerHeat(t.heat, t.dryHeatCapacity[e] * (m / t.density[e]), m, 0, 0, tf);
    }
    if (s.temperature) {
      const double before = s.solid[e];
      // A layer whose temperature is not known takes the fresh snow's: its -9999 is no heat.
      const bool known = before > 0 && s.temperature[e] > kEmpty;
      const double te = known ? s.temperature[e] : tf;
      if (t.dryHeatCapacity && known && s.thickness[e] > 0) {
        // The layer's heat and the new snow's, held by both at one temperature.
        const double dry = t.dryHeatCapacity[e], liquid = s.liquid[e];
        const double residual = t.residual ? t.residual[e] : 0.0;
        const double latentBefore = liquid * FreezableShare(before + liquid, s.thickness[e], residual);
        const double latentAfter = liquid * FreezableShare(before + m + liquid, thickness, residual);
        const double heat = LayerHeat(t.heat, dry * s.thickness[e], before, liquid, latentBefore, te) +
                            LayerHeat(t.heat, dry * (thickness - s.thickness[e]), m, 0, 0, tf);
        s.temperature[e] = LayerTemperatureAt(t.heat, heat, dry * thickness, before + m, liquid, latentAfter);
      } else {
        s.temperature[e] = (before * te + m * tf) / (before + m);
      }
    }
    s.solid[e] += m;
    s.thickness[e] = thickness;
    s.density[e] = thickness == 0 ? 0.0 : (s.solid[e] + s.liquid[e]) / (thickness * 1000);
    f -= m;
    if (!(f > 0)) break;
    e = std::max(e - 1, 1);
  }
  return e;
}

// Heat (J/m², LayerHeat) of layer i as the stack holds it; 0 without the heat of the type.
double HeatOfLayer(const SnowLayerType& t, const SnowLayers& s, int i) {
  if (!s.temperature || !t.dryHeatCapacity || !(s.temperature[i] > kEmpty)) return 0;
  const double ice = s.solid[i], liquid = s.liquid[i];
  if (!(ice + liquid > 0)) return 0;
  const double thick = std::max(s.thickness[i], 0.0);
  const double residual = t.residual ? t.residual[i] : 0.0;
  return LayerHeat(t.heat, t.dryHeatCapacity[i] * thick, ice, liquid,
                   liquid * FreezableShare(ice + liquid, thick, residual), s.temperature[i]);
}

int RemoveSnow(const SnowLayerType& t, SnowLayers& s, double r, int u, double* heatRemoved) {
  const int n = t.layers;
  for (int i = std::max(u, 1); i <= n; ++i) {
    const double held = s.solid[i];
    const double heatBefore = heatRemoved ? HeatOfLayer(t, s, i) : 0.0;
    if (r < held) {
      s.solid[i] = held - r;
      if (s.density[i] > 0) s.thickness[i] = (s.solid[i] + s.liquid[i]) / s.density[i] / 1000;
      if (heatRemoved) *heatRemoved += heatBefore - HeatOfLayer(t, s, i);
      return i;
    }
    if (heatRemoved) *heatRemoved += heatBefore;
    s.solid[i] = 0;
    s.liquid[0] += s.liquid[i];
    s.liquid[i] = 0;
    s.thickness[i] = s.density[i] = kEmpty;
    if (s.temperature) s.temperature[i] = kEmpty;
    r -= held;
    u = i + 1;
    if (!(r > 0)) return u;
  }
  return n + 1;
}

}  // namespace

void AddToSnowLayers(const SnowLayerType& type, SnowLayers& stack, double factor, double amount,
                     double freshTemperature, double* heatAdded, double* heatRemoved) {
  const int n = type.layers;
  if (n < 1) return;
  const double raw = *stack.upperIndex;
  int u = raw >= 1 && raw <= n + 1 ? static_cast<int>(raw) : n + 1;
  if (amount >= 0) {
    const double f = factor * amount;
    if (f > 0) u = AddSnow(type, stack, f, freshTemperature, u, heatAdded);
  } else {
    const double r = factor * -amount;
    if (r > 0 && u <= n) u = RemoveSnow(type, stack, r, u, heatRemoved);
  }
  double sum = 0;
  for (int k = 1; k <= n; ++k) sum += stack.solid[k];
  stack.solid[0] = sum;
  *stack.upperIndex = u;
}

}  // namespace kalmo
