#include "snow/snow_percolation.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "tables/layer_heat.h"
#include "tables/soil_table_entry.h"

namespace kalmo {

void SnowPercolationParameters::UseSnowType(const SoilTableEntry& t) {
  typeThickness = t.thickness.data();
  typeDensity = t.DryDensity.data();
  alpha = t.alpha.data();
  n = t.Par_n.data();
  m = t.Par_m.data();
  type = &t;
}

namespace {

constexpr double kVanishingIce = 0.05;  // mm

// The layers of a percolation pass with the pass's own values.
struct SnowLayerColumn : SnowLayers, SnowPercolationPass {};

// The thickness (m) of a layer of `water` mm within the densities snow can have.
void BoundDensity(double& dz, double water) {
  if (!(water > 0)) return;
  dz = std::clamp(dz, water / (1000 * kMostSnowDensity), water / (1000 * kLeastSnowDensity));
}

void SetEmpty(SnowLayerColumn& c, int j) { MarkSnowLayerEmpty(c, j); }

void CopyLayer(SnowLayerColumn& c, int from, int to) {
  c.solid[to] = c.solid[from];
  c.liquid[to] = c.liquid[from];
  c.thickness[to] = c.thickness[from];
  c.liquidShare[to] = c.liquidShare[from];
  c.density[to] = c.density[from];
  if (c.temperature) c.temperature[to] = c.temperature[from];
}

bool KeepsEnergy(const SnowPercolationParameters& p, const SnowLayerColumn& c);
double SnowLayerHeatOf(const SnowPercolationParameters& p, const SnowLayerColumn& c, int j);
void SettleHeld(const SnowPercolationParameters& p, SnowLayerColumn& c, int j, double heat);

// Layers 1 .. last move down by one position; layer 1 starts as a copy of the new layer 2 and
// then either takes the part of layer 2 above the standard top thickness or becomes empty. The
// two parts share layer 2's heat by their water; each comes onto the curve at its thickness.
void ShiftDownAndSplitTop(const SnowPercolationParameters& p, SnowLayerColumn& c, int last) {
  for (int i = last; i >= 1; --i) CopyLayer(c, i, i + 1);
  CopyLayer(c, 2, 1);
  const double top = p.typeThickness[1];
  if (c.thickness[2] > top) {
    const bool energy = KeepsEnergy(p, c) && c.temperature[2] > kSnowLayerEmpty;
    const double heat = energy ? SnowLayerHeatOf(p, c, 2) : 0.0;
    const double dz1 = c.thickness[1] - top;
    const double dz2 = c.thickness[2];
    const double share = dz1 / (dz1 + dz2);
    c.thickness[1] = dz1;
    c.solid[1] = c.solid[2] * share;
    c.liquid[1] = c.liquid[2] * share;
    c.solid[2] -= c.solid[1];
    c.liquid[2] -= c.liquid[1];
    for (int k = 1; k <= 2; ++k) {
      BoundDensity(c.thickness[k], c.solid[k] + c.liquid[k]);
      c.density[k] = (c.solid[k] + c.liquid[k]) / (c.thickness[k] * 1000);
    }
    if (energy) {
      SettleHeld(p, c, 1, heat * share);
      SettleHeld(p, c, 2, heat * (1 - share));
    }
  } else {
    SetEmpty(c, 1);
  }
}

// Temperature of a layer whose liquid share was cut back by the drainage: the temperature at
// which the heat model's freezing curve holds this share (with a snow type; else the analytic
// van Genuchten curve the type's table is built from), or 2 K colder when the share is 0 or 1.
void FollowLiquidShare(const SnowPercolationParameters& p, SnowLayerColumn& c, int j) {
  if (!c.temperature) return;
  const double se = c.liquidShare[j];
  if (se > 0 && se < 1) {
    if (p.type) {
      c.temperature[j] = p.type->TemperatureAtLiquidFraction(j, se, c.density[j]);
    } else {
      // SE = (1 + (alpha f |T|)^n)^-m solved for T.
      const double n = p.n[j], m = p.m[j];
      c.temperature[j] =
          -std::pow(1 - std::pow(se, 1 / m), 1 / n) / (p.freezingFactor * p.alpha[j] * std::pow(se, 1 / (m * n)));
    }
  } else {
    c.temperature[j] -= 2.0;
  }
}

bool KeepsEnergy(const SnowPercolationParameters& p, const SnowLayerColumn& c) {
  return p.latentHeat > 0 && p.type && c.temperature;
}

double SnowLayerHeatOf(const SnowPercolationParameters& p, const SnowLayerColumn& c, int j) {
  return SnowLayerHeat(p, j, c.solid[j], c.liquid[j], c.thickness[j], c.temperature[j]);
}

// Liquid share of layer j on the heat model's freezing curve.
double CurveShare(const SnowPercolationParameters& p, int j, double t, double theta) {
  double liquid = 0, slope = 0;
  p.type->LiquidFractionAt(j, t, theta, liquid, slope);
  return liquid;
}

LayerHeatConstants Constants(const SnowPercolationParameters& p) {
  return {p.heatCapacityWater, p.heatCapacityIce, p.heatCapacityIce20, p.latentHeat};
}

// Heat capacity of the snow type's dry matter in layer j, J/(m³ K).
double DryCapacity(const SnowPercolationParameters& p, int j) {
  const SoilTableEntry& e = *p.type;
  const auto k = static_cast<std::size_t>(j);
  return k < e.DryDensity.size() && k < e.DryHeatCapacity.size() ? e.DryDensity[k] * e.DryHeatCapacity[k] : 0.0;
}

// The part of a layer's liquid water that carries latent heat in the heat step (FreezableShare
// with the type's residual content).
double FreezableFraction(const SnowPercolationParameters& p, int j, double total, double dz) {
  const auto k = static_cast<std::size_t>(j);
  return FreezableShare(total, dz, k < p.type->theta_res.size() ? p.type->theta_res[k] : 0.0);
}

// The heat of layer j (LayerHeat) with `ice` and `water` mm in `dz` m at `t`.
double HeatOf(const SnowPercolationParameters& p, int j, double ice, double water, double dz, double t) {
  const double thick = std::max(dz, 0.0);
  return LayerHeat(Constants(p), DryCapacity(p, j) * thick, ice, water,
                   water * FreezableFraction(p, j, ice + water, thick), t);
}

// The temperature at which layer j holds `heat` with this split.
double TemperatureOf(const SnowPercolationParameters& p, int j, double heat, double ice, double water, double dz) {
  return LayerTemperatureAt(Constants(p), heat, DryCapacity(p, j) * dz, ice, water,
                            water * FreezableFraction(p, j, ice + water, dz));
}

// The heat that `water` mm leaving layer j at `t` take along.
double WaterHeat(const SnowPercolationParameters& p, int j, double water, double total, double dz, double t) {
  return LayerHeat(Constants(p), 0, 0, water, water * FreezableFraction(p, j, total, dz), t);
}

constexpr int kBisections = 60;
constexpr int kSearchSteps = 40;

// Whether layer j holds another split of its water than the curve gives at its temperature and
// water content (beyond rounding).
bool OffCurve(const SnowPercolationParameters& p, const SnowLayerColumn& c, int j) {
  const double total = c.solid[j] + c.liquid[j];
  const double curve = total * CurveShare(p, j, c.temperature[j], c.density[j]);
  return std::fabs(curve - c.liquid[j]) > 1e-12 * (1 + total);
}

// Whether layer j holds other heat than `heat` (beyond rounding).
bool HoldsOtherHeat(const SnowPercolationParameters& p, const SnowLayerColumn& c, int j, double heat) {
  const double now = HeatOf(p, j, c.solid[j], c.liquid[j], c.thickness[j], c.temperature[j]);
  return std::fabs(now - heat) > 1e-13 * (std::fabs(heat) + p.latentHeat * (c.solid[j] + c.liquid[j]));
}

// The ice with which layer j (`total` mm of water) holds `heat` at its temperature: the heat is
// linear in the ice at a given temperature. Where no split holds it (all water, or all ice), the
// temperature follows the heat instead.
double IceHolding(const SnowPercolationParameters& p, SnowLayerColumn& c, int j, double total, double heat) {
  const LayerHeatConstants k = Constants(p);
  const double dz = std::max(c.thickness[j], 0.0);
  const double dry = DryCapacity(p, j) * dz;
  const double freezable = FreezableFraction(p, j, total, dz);
  double& x = c.temperature[j];
  const double perIce = IceSensibleHeat(k, x) - k.cWater * x - k.latentHeat * freezable;
  const double ice = (heat - LayerHeat(k, dry, 0, total, total * freezable, x)) / perIce;
  if (!(ice > 0)) {
    x = LayerTemperatureAt(k, heat, dry, 0, total, total * freezable);
    return 0;
  }
  if (ice > total) {
    x = LayerTemperatureAt(k, heat, dry, total, 0, 0);
    return total;
  }
  return ice;
}

// Layer j (`total` mm of water) on the freezing curve holding `heat` (J/m²): ice melts or water
// freezes only with its latent heat, which the layer's temperature gives or takes. Returns the
// ice; sets the temperature. The split is found on the curve; the ice is then the one that holds
// exactly `heat` at that temperature.
double SettleAt(const SnowPercolationParameters& p, SnowLayerColumn& c, int j, double total, double heat) {
  double& t = c.temperature[j];
  const double t0 = t;
  const double theta = c.density[j];
  const double dz = std::max(c.thickness[j], 0.0);
  if (!(total > 0)) return 0;
  const LayerHeatConstants k = Constants(p);
  const double dry = DryCapacity(p, j) * dz;
  const double freezable = FreezableFraction(p, j, total, dz);
  const double shift = p.type->FreezingShiftOf(j, theta);  // one water content throughout
  // The heat at x of the split the curve gives there, less `heat`: rises with x. `slope`
  // receives its derivative (with the curve's tabulated slope).
  const auto excess = [&](double x, double& slope) {
    double share = 0, dShare = 0;
    p.type->LiquidFractionWithShift(j, x, shift, share, dShare);
    const double water = total * share;
    slope = dry + k.cWater * water + (total - water) * IceCapacity(k, x) +
            total * dShare * (k.cWater * x - IceSensibleHeat(k, x) + k.latentHeat * freezable);
    return LayerHeat(k, dry, total - water, water, water * freezable, x) - heat;
  };
  // Melting cools the layer at most to the curve's lowest temperature (or its own, if colder):
  // below it the curve of a dry layer says nothing of snow.
  const double coldest = std::min(t0, p.type->FreezingTmin);
  double x = 0;
  double slope = 0;
  // excess(0): at 0 °C the curve holds all the water liquid (its shift is never negative), and
  // the heat is the latent heat of the freezable part alone.
  const double atZero = k.latentHeat * (total * freezable) - heat;
  if (atZero > 0) {
    // The root lies in (a, b]: excess(b) > 0, and excess(a) <= 0 once `bracketed`. From the
    // layer's own temperature, mostly a hair from the root, Newton's step and then secant steps
    // find it in a few evaluations: the curve is straight between its table entries, the excess
    // there all but linear. Where a step would leave the bracket or did not halve the excess,
    // false position (with the Anderson-Björck weights) takes its place, and halving where the
    // bracket shrinks slowly. A step that falls short of the root by a hair, the far end of the
    // bracket far away, goes as far again past it, so that the bracket closes around the root
    // to a unit or two in the last place and the halving below needs hardly an evaluation.
    const double piece = -p.type->FreezingTmin / p.type->FreezingSteps;
    double a = coldest, b = 0.0, fa = 0, fb = atZero;
    bool bracketed = false;
    double y = std::clamp(t0, coldest, 0.0);
    if (!(y < 0.0)) y = coldest;  // the warm end is known: start from the cold one
    double fy = excess(y, slope);
    double xp = 0, fp = 0;
    bool secant = false;
    int side = 0;  // the end the last point replaced: 1 the warm one, -1 the cold one
    double lastWidth = b - a;
    const double halving = -coldest / static_cast<double>(std::uint64_t{1} << (kBisections - 1));
    // About a unit in the last place of x: x times 2^-52 (one or two units).
    constexpr double kUnit = std::numeric_limits<double>::epsilon();
    int slow = 0;
    for (int i = 0;; ++i) {
      const int was = side;
      if (fy > 0) {
        if (was == 1 && bracketed) {  // the cold end kept again: weigh it down
          const double m = 1 - fy / fb;
          fa *= m > 0 ? m : 0.5;
        }
        b = y;
        fb = fy;
        side = 1;
      } else {
        if (was == -1) {  // the warm end kept again
          const double m = 1 - fy / fa;
          fb *= m > 0 ? m : 0.5;
        }
        a = y;
        fa = fy;
        bracketed = true;
        side = -1;
      }
      if (!bracketed && y == coldest) break;  // no root above the coldest temperature
      const double width = b - a;
      // A unit or two in the last place, or the last halving's width.
      const double resolution = std::max(2 * kUnit * std::fabs(a), halving);
      if (i >= kSearchSteps || (bracketed && width <= resolution)) break;
      // Steps that do not halve the bracket: false position or secant creeping along one end.
      slow = bracketed && width > 0.5 * lastWidth ? slow + 1 : 0;
      if (slow == 0) lastWidth = width;
      double next = secant && std::fabs(y - xp) <= piece && fy != fp ? y - fy * (y - xp) / (fy - fp) : y - fy / slope;
      const double step = next - y;
      if (std::fabs(step) < 1e-3 * width) {
        // Near the root, with the far end of the bracket far away: as far again past it and two
        // units more, so that the next point lies on its other side and the bracket closes.
        next = y + 2 * step + (fy > 0 ? -2 : 2) * kUnit * std::fabs(y);
      }
      // A step that did not halve the excess: the curve bends too much here for Newton or the
      // secant; false position keeps to the bracket.
      const bool poor = secant && bracketed && std::fabs(fy) > 0.5 * std::fabs(fp);
      if (!(next > a && next < b) || slow >= 3 || poor) {
        if (!bracketed) {
          next = coldest;
        } else if (slow >= 3) {
          next = 0.5 * (a + b);
          slow = 0;
          lastWidth = width;
        } else {
          next = a - fa * width / (fb - fa);
          // Next to an end: the root lies about there; past it as above.
          if (next - a < 1e-3 * width) {
            next = a + 2 * (next - a) + 2 * kUnit * std::fabs(a);
          } else if (b - next < 1e-3 * width) {
            next = b - 2 * (b - next) - 2 * kUnit * std::fabs(b);
          }
          if (!(next > a && next < b)) next = 0.5 * (a + b);
        }
      }
      xp = y;
      fp = fy;
      secant = true;
      y = next;
      fy = excess(y, slope);
    }
    if (!bracketed && y != coldest && !(excess(coldest, slope) > 0)) {
      a = coldest;
      bracketed = true;
    }
    if (!bracketed) {
      x = coldest;  // warmer than the heat allows even there
    } else {
      // Halving the whole range [coldest, 0] ends on this number, the excess rising with x: its
      // sign is needed only where a midpoint falls inside the bracket.
      double lo = coldest, hi = 0;
      for (int i = SkipExactHalvings(coldest, a, b, lo, hi, kBisections); i < kBisections; ++i) {
        const double mid = 0.5 * (lo + hi);
        // Neighbouring numbers: every further halving would end on this one.
        if (mid == lo || mid == hi) break;
        if (mid >= b || (mid > a && excess(mid, slope) > 0)) {
          hi = mid;
        } else {
          lo = mid;
        }
      }
      x = 0.5 * (lo + hi);
    }
  }
  t = x;
  return IceHolding(p, c, j, total, heat);
}

// The water step moved liquid water only: the layer keeps its ice, and the water that arrived
// (at the layer's temperature) comes to the freezing curve's share by freezing as far as the
// layer's cold allows (the latent heat warms it) or, where the layer holds less liquid than the
// curve, by melting (cooling it). Returns the ice; sets the temperature.
double SettleAfterWaterStep(const SnowPercolationParameters& p, SnowLayerColumn& c, int j, double total,
                            double iceBefore) {
  // Ice that left with the water (ice moving with the flux) is no melt.
  const double ice0 = std::min(iceBefore, total);
  return SettleAt(p, c, j, total, HeatOf(p, j, ice0, total - ice0, c.thickness[j], c.temperature[j]));
}

// Back onto the freezing curve holding `heat` as SettleAt, after the layer has drained: where
// the curve would melt more than the ice holds (a holding capacity below the curve's share), the
// layer melts only up to what it holds, the latent heat taken from its temperature, and comes no
// closer to the curve: water melted beyond the capacity would have to drain at once, and a layer
// of ice that holds no water would lose its ice to rounding at every step. The heat step starts
// from the split the layer holds.
void SettleHeld(const SnowPercolationParameters& p, SnowLayerColumn& c, int j, double heat) {
  const double wl0 = c.liquid[j];
  const double total = c.solid[j] + wl0;
  if (!(total > 0)) return;
  const double ws = SettleAt(p, c, j, total, heat);
  const double whc = p.waterHoldingCapacity;
  if (!(total - ws > whc * ws)) {
    c.solid[j] = ws;
    c.liquid[j] = total - ws;
  } else {
    // At the capacity: liquid whc / (1 + whc) of the water, the rest ice.
    const double held = std::max(total * whc / (1 + whc), wl0);
    c.liquid[j] = held;
    c.solid[j] = total - held;
    c.temperature[j] = TemperatureOf(p, j, heat, c.solid[j], held, c.thickness[j]);
  }
  if (c.liquidShare) c.liquidShare[j] = c.liquid[j] / total;
}

double UpdateLayer(const SnowPercolationParameters& p, SnowLayerColumn& c, int j) {
  double out = 0;
  double& ws = c.solid[j];
  double& wl = c.liquid[j];
  double& dz = c.thickness[j];
  const double total = c.density[j] * 1000 * dz;
  const double ws0 = ws;
  const bool energy = KeepsEnergy(p, c) && c.temperature[j] > kSnowLayerEmpty;
  if (energy && c.afterWaterStep) {
    // A layer the water step left as it was keeps its split.
    const bool unchanged = std::fabs(total - (ws0 + wl)) <= 1e-12 * (1 + total);
    ws = unchanged ? std::min(ws0, total) : SettleAfterWaterStep(p, c, j, total, ws0);
    wl = total - ws;
    c.liquidShare[j] = total > 0 ? wl / total : 0;
  } else {
    // After a heat step: its liquid share, whose latent heat that step has taken into account.
    wl = total * c.liquidShare[j];
    ws = total * (1 - c.liquidShare[j]);
  }
  // What the layer holds now; compaction keeps it, the water that leaves takes its own along.
  double heat = energy ? HeatOf(p, j, ws, wl, dz, c.temperature[j]) : 0.0;
  if (ws < ws0 && c.density[j] >= c.thetaS[j]) dz *= ws / ws0;  // melt lets the pack settle
  const auto drain = [&](double water) {
    out += water;
    if (!energy) return;
    const double h = WaterHeat(p, j, water, ws + wl, dz, c.temperature[j]);
    heat -= h;
    c.heatOut += h;
  };
  // The layer shrinks with the water that drained: the dry matter of the volume that water held
  // goes with it, at the layer's temperature.
  const auto shrink = [&](double factor) {
    if (energy) {
      const double h = DryCapacity(p, j) * dz * (1 - factor) * c.temperature[j];
      heat -= h;
      c.heatOut += h;
    }
    dz *= factor;
  };
  double cap = p.waterHoldingCapacity * ws;
  if (wl > cap) {
    const double before = wl;
    const double share = cap + ws > 0 ? cap / (cap + ws) : 1;
    if (energy && share > 0 && share < 1) {
      // The layer falls (or rises) to the temperature of the share it keeps; that heat melts
      // (or freezes) ice.
      const double held = ws + wl;
      c.liquidShare[j] = share;
      FollowLiquidShare(p, c, j);
      ws = IceHolding(p, c, j, held, heat);
      wl = held - ws;
      cap = std::min(wl, p.waterHoldingCapacity * ws);
      drain(wl - cap);
      wl = cap;
      c.liquidShare[j] = cap + ws > 0 ? cap / (cap + ws) : 1;
      shrink((wl + ws) / held);
    } else {
      drain(wl - cap);
      wl = cap;
      c.liquidShare[j] = share;
      shrink((wl + ws) / (before + ws));
      // With the latent heat booked, the water drains at the layer's temperature and takes its
      // own heat along: what stays keeps its temperature. No curve temperature holds a share of
      // 0 (the ice holds no water) or 1 (no ice left), and cooling the layer there would lose
      // heat that no ice melted for.
      if (!energy) FollowLiquidShare(p, c, j);
    }
  }
  const double pores = std::max(0.0, dz * c.thetaS[j] * 1000 - ws);
  if (wl > pores) {
    drain(wl - pores);
    wl = pores;
  }
  // Melt and drainage leave the layer's thickness or its water behind: it takes the thickness
  // of the nearest density snow can have, its water all kept (and its heat, below).
  BoundDensity(dz, wl + ws);
  c.density[j] = std::min(1.0, (wl + ws) / (dz * 1000));
  // Settling and draining changed the water content, and with it the curve's share (a drier
  // layer holds more of its water liquid): back onto the curve with the latent heat, else the
  // next heat step would melt the difference for nothing, and a thinning layer would melt away
  // faster and faster. A thinner layer holds its heat at another temperature.
  if (energy && ws + wl > 0 && (OffCurve(p, c, j) || HoldsOtherHeat(p, c, j, heat))) SettleHeld(p, c, j, heat);
  return out;
}

// A layer whose water content or temperature changed without a heat step (compacted, or merged
// with the one above) comes back onto the freezing curve holding `heat`, freezing or melting
// with the latent heat: else the next heat step would split its water by the curve with no heat
// booked.
void SettleOnCurve(const SnowPercolationParameters& p, SnowLayerColumn& c, int j, double heat) {
  if (!KeepsEnergy(p, c) || !(c.temperature[j] > kSnowLayerEmpty)) return;
  SettleHeld(p, c, j, heat);
}

// Layer j (holding `heat` once compacted) joins the layer above it.
void MergeWithLayerAbove(const SnowPercolationParameters& p, SnowLayerColumn& c, int j, double heat) {
  const int a = j - 1;
  const bool energy = KeepsEnergy(p, c) && c.temperature[j] > kSnowLayerEmpty && c.temperature[a] > kSnowLayerEmpty;
  if (energy) {
    heat += SnowLayerHeatOf(p, c, a);
  } else if (c.temperature) {
    const double ci = p.heatCapacityIce, cw = p.heatCapacityWater;
    const double hj = c.solid[j] * ci + c.liquid[j] * cw;
    const double ha = c.solid[a] * ci + c.liquid[a] * cw;
    const double h = ci * (c.solid[j] + c.solid[a]) + cw * (c.liquid[j] + c.liquid[a]);
    if (h > 0) c.temperature[j] = (hj * c.temperature[j] + ha * c.temperature[a]) / h;
  }
  c.thickness[j] += c.thickness[a];
  c.solid[j] += c.solid[a];
  c.liquid[j] += c.liquid[a];
  c.density[j] = (c.solid[j] + c.liquid[j]) / (c.thickness[j] * 1000);
  if (energy) SettleOnCurve(p, c, j, heat);
  ShiftDownAndSplitTop(p, c, j - 2);
}

}  // namespace

int SkipExactHalvings(double coldest, double a, double b, double& lo, double& hi, int most) {
  lo = coldest;
  hi = 0;
  if (!(coldest < 0) || !(a >= coldest) || !(b > a) || !(b <= 0)) return 0;
  const auto bits = std::bit_cast<std::uint64_t>(coldest);
  const auto biased = static_cast<int>((bits >> 52) & 0x7ff);
  // Infinite or not a number; or so small that grid points would fall below the normal numbers.
  if (biased == 0x7ff || biased < 1023 - 900) return 0;
  constexpr std::uint64_t kHidden = std::uint64_t{1} << 52;
  // The grid points of level i are coldest·N / 2^i with N <= 2^i: exact while the odd part of
  // coldest's 53 binary digits times 2^i still fits them, i.e. for i up to its trailing zeros.
  int level = std::min(std::countr_zero((bits & (kHidden - 1)) | kHidden), most);
  while (level > 0) {
    const std::int64_t span = std::int64_t{1} << level;
    const double scale = std::bit_cast<double>(static_cast<std::uint64_t>(1023 - level) << 52);  // 2^-level
    // The grid point k steps above coldest, exact.
    const auto at = [&](std::int64_t k) { return coldest * static_cast<double>(span - k) * scale; };
    auto k = static_cast<std::int64_t>((a - coldest) / -coldest * static_cast<double>(span));
    k = std::clamp<std::int64_t>(k, 0, span - 1);
    while (k > 0 && at(k) > a) --k;
    while (k + 1 < span && at(k + 1) <= a) ++k;
    lo = at(k);
    hi = at(k + 1);
    if (hi >= b) return level;
    // The grid point above a lies inside the bracket: the halving meets it first at the level
    // of its coarsest grid, and ends its free steps one level above that.
    level -= std::countr_zero(static_cast<std::uint64_t>(k + 1)) + 1;
  }
  lo = coldest;
  hi = 0;
  return 0;
}

void MarkSnowLayerEmpty(SnowLayers& c, int j) {
  c.density[j] = c.thickness[j] = kSnowLayerEmpty;
  if (c.temperature) c.temperature[j] = kSnowLayerEmpty;
  c.solid[j] = c.liquid[j] = 0;
}

bool PackWithoutSnow(const SnowLayers& c) {
  // From the lowest layer up: a pack mostly holds its snow there.
  for (int j = c.count; j >= 1; --j) {
    if ((c.density[j] >= 0 && c.thickness[j] > 0) || c.solid[j] != 0 || c.liquid[j] != 0) return false;
  }
  return true;
}

double PercolateSnowWater(const SnowPercolationParameters& p, SnowLayers& layers, SnowPercolationPass& pass) {
  SnowLayerColumn c{layers, pass};
  const int s = c.count;
  double out = 0;
  for (int j = 1; j <= s; ++j) {
    // A layer takes part when it holds water; the -9999 of an empty layer is no water content.
    const bool takesPart = c.density[j] >= 0 && c.thickness[j] > 0;
    if (!takesPart) {
      SetEmpty(c, j);
      continue;
    }
    const double leaving = UpdateLayer(p, c, j);
    out += leaving;
    if (c.solid[j] <= kVanishingIce) {
      out += c.solid[j] + c.liquid[j];
      if (KeepsEnergy(p, c)) c.heatOut += SnowLayerHeatOf(p, c, j);
      SetEmpty(c, j);
      if (j > 1) ShiftDownAndSplitTop(p, c, j - 1);
    }
  }
  for (int j = s; j >= 2 && c.density[j] >= 0; --j) {
    const double standard = p.typeDensity[j] / 1000;
    if (!(c.density[j] < 0.8 * standard) || !(c.density[j - 1] > 0)) continue;
    const double heat = KeepsEnergy(p, c) ? SnowLayerHeatOf(p, c, j) : 0.0;  // compaction keeps it
    // Compacted to the type's density, which is its water content too.
    c.density[j] = standard;
    c.thickness[j] = (c.solid[j] + c.liquid[j]) / (standard * 1000);
    if (c.thickness[j] < 0.25 * p.typeThickness[j]) {
      MergeWithLayerAbove(p, c, j, heat);
    } else {
      SettleOnCurve(p, c, j, heat);
    }
  }
  pass.heatOut = c.heatOut;
  return out;
}

void AddIceToLowestLayer(const SnowPercolationParameters& p, SnowLayers& s, double mm, double heat) {
  const int j = s.count;
  if (j < 1 || !(mm > 0)) return;
  // Water that froze in place is ice, not snow: it takes the room of ice. At the snow's density
  // a frozen pond of 200 mm would lift the pack by most of a metre.
  const double room = mm / (1000 * kDensityOfIce);
  double* t = s.temperature;
  const bool energy = p.latentHeat > 0 && p.type && t;
  if (s.solid[j] > 0 && s.thickness[j] > 0) {
    const bool known = energy && t[j] > kSnowLayerEmpty;
    const double held = known ? SnowLayerHeat(p, j, s.solid[j], s.liquid[j], s.thickness[j], t[j]) : 0.0;
    s.solid[j] += mm;
    s.thickness[j] += room;
    if (known) t[j] = TemperatureOf(p, j, held + heat, s.solid[j], s.liquid[j], s.thickness[j]);
  } else {
    // Liquid water without ice has left an empty layer already; none is left to join.
    s.solid[j] = mm;
    s.thickness[j] = room;
    if (energy) t[j] = TemperatureOf(p, j, heat, mm, 0, s.thickness[j]);
  }
  s.density[j] = (s.solid[j] + s.liquid[j]) / (s.thickness[j] * 1000);
}

double SnowLayerHeat(const SnowPercolationParameters& p, int j, double solid, double liquid, double thickness,
                     double temperature) {
  if (!(temperature > kSnowLayerEmpty) || !(solid + liquid > 0) || !p.type) return 0;
  return HeatOf(p, j, solid, liquid, thickness, temperature);
}

double LoadSnowLayers(const SnowPercolationParameters& p, SnowLayers& s, double belowTemperature, double* heatLeaving) {
  const int n = s.count;
  double* ws = s.solid;
  double* wl = s.liquid;
  double* dz = s.thickness;
  double* rho = s.density;
  double* t = s.temperature;
  double leaving = 0;
  int upper = n + 1;
  const bool energy = p.latentHeat > 0 && p.type && t;
  for (int k = n; k >= 1; --k) {
    if (ws[k] > 0) {
      upper = k;
      // The new density changes the layer's thickness, not its heat.
      const bool keep = energy && t[k] > kSnowLayerEmpty && dz[k] > 0;
      const double heat = keep ? SnowLayerHeat(p, k, ws[k], wl[k], dz[k], t[k]) : 0.0;
      if (rho[k] > kSnowLayerEmpty) rho[k] = p.typeDensity[k] / 1000;
      if (dz[k] > kSnowLayerEmpty && rho[k] > 0) dz[k] = (ws[k] + wl[k]) / rho[k] / 1000;
      // The density the layer keeps is its water over the thickness it got, which can differ
      // from the type's in the last digit: the water then always equals density x thickness.
      if (dz[k] > 0) rho[k] = (ws[k] + wl[k]) / (dz[k] * 1000);
      if (keep && dz[k] > 0) t[k] = TemperatureOf(p, k, heat, ws[k], wl[k], dz[k]);
      if (t && !(t[k] > kSnowLayerEmpty)) t[k] = std::min(k == n ? belowTemperature : t[k + 1], 0.0);
    } else {
      // Liquid water without ice cannot stay in a layer: it leaves the pack at once.
      if (heatLeaving && t) *heatLeaving += SnowLayerHeat(p, k, 0, wl[k], dz[k], t[k]);
      leaving += wl[k];
      wl[k] = 0;
      ws[k] = 0;
      rho[k] = dz[k] = kSnowLayerEmpty;
      if (t) t[k] = kSnowLayerEmpty;
    }
  }
  if (s.upperIndex) *s.upperIndex = upper;
  // New snow, the snow model's melt and the new densities changed the layers' ice, water and
  // water content since the last heat step: each layer keeps its heat and comes back onto the
  // freezing curve at the water content the column starts from, so that the heat step does not
  // split its water anew with no heat booked.
  SettleSnowLayersOnCurve(p, s);
  return leaving;
}

int SettleSnowLayersOnCurve(const SnowPercolationParameters& p, SnowLayers& layers) {
  if (!(p.latentHeat > 0) || !p.type || !layers.temperature) return 0;
  SnowLayerColumn c{layers, {}};
  double* solid = layers.solid;
  double* liquid = layers.liquid;
  const double* theta = layers.density;
  const double* temperature = layers.temperature;
  int off = 0;
  for (int j = 1; j <= layers.count; ++j) {
    const double total = solid[j] + liquid[j];
    if (!(temperature[j] > kSnowLayerEmpty) || !(total > 0) || !(theta[j] > 0) || !OffCurve(p, c, j)) continue;
    ++off;
    solid[j] = SettleAfterWaterStep(p, c, j, total, solid[j]);
    liquid[j] = total - solid[j];
  }
  return off;
}

}  // namespace kalmo
