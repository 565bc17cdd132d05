// Per-cell physics of the snow model.

#include "snow/snow_kernels.h"

#include <algorithm>
#include <cmath>

namespace kalmo::snow {

// Advances the snow storage of one cell by one time step. ComputeSnowCell adds the step's snow and
// rain to the state, then compares the air temperature with T0: at or below it water may refreeze
// or the cold energy balance runs, above it a melt amount is computed. That melt is returned
// already weighted but not yet taken from the solid storage; ApplyMeltAndHolding does such a
// transfer. With layered snow, changes to the solid storage are passed to the hook as they occur,
// so the order of steps matters to the layers as well.
MeltFormula FormulaOf(int method) {
  switch (method) {
    case 2:
    case 12:
    case 13:
    case 14:
      return MeltFormula::TemperatureWind;
    case 3:
      return MeltFormula::RainOnSnowComputed;
    case 4:
      return MeltFormula::RainOnSnowGrid;
    case 5:
    case 6:
    case 7:
    case 11:
      return MeltFormula::EnergyBalance;
    // Methods 1, 8, 9 and 10 end up here, as does a number not listed above.
    default:
      return MeltFormula::TemperatureIndex;
  }
}

bool IsEnergyBalanceMethod(int m) { return m == 5 || m == 6 || m == 7 || m == 11; }
bool IsSlideMethod(int m) { return m == 6 || m == 7 || m == 8 || m == 9 || m == 12 || m == 14; }
bool IsDepositionIndexMethod(int m) { return m == 7 || m == 9 || m == 10 || m == 11 || m == 13 || m == 14; }
bool UsesWind(int m) { return !(m == 1 || m == 8 || m == 9 || m == 10); }

int SeasonalDayIndex(int day, int month, const std::array<int, 14>& daysPerMonth) {
  if (month < 2) return day;
  const int lengthOfMonth = month <= 12 ? daysPerMonth[month] : daysPerMonth[12];
  return day + (month - 1) * lengthOfMonth;
}

double SeasonalFactor(double minimum, double maximum, int day, int month, const std::array<int, 14>& daysPerMonth) {
  const double mean = minimum + (maximum - minimum) / 2.0;
  const double amplitude = (maximum - minimum) / 2.0;
  // The factor gives one full cycle in 365 index days. The sine is zero at index 80, which yields
  // the mean, and close to 1 at index 171, which yields the maximum.
  const double s = std::sin((SeasonalDayIndex(day, month, daysPerMonth) - 80) * 0.017214206);
  return mean + s * amplitude;
}

double SaturationVapourPressureIce(double t) { return 6.1078 * std::exp(21.874 * t / (t + 265.5)); }

double SnowShare(double t, double t0r, double transzone, bool lakeRain) {
  if (lakeRain) return 0.0;
  // With t0r = 0 and transzone = 1, t = 0.5 gives (1 - 0.5) / 2 = 0.25 snow. With transzone = 0
  // the two tests cover both sides of t0r, so the division by zero below is not reached.
  if (t > t0r + transzone) return 0.0;
  if (t <= t0r - transzone) return 1.0;
  return (t0r + transzone - t) / (2.0 * transzone);
}

double AirSaturationVapourPressure(double t) {
  if (t + kKelvinAtZero > kKelvinAtZero) return 6.1078 * std::exp(17.08085 * t / (t + 234.175));
  return 6.1071 * std::exp(22.4429 * t / (t + 172.44));
}

double CloudFactorK(double p, double cloud) {
  if (p != 0.0) return 0.24;
  if (cloud >= 0.6) return 0.2;
  if (cloud <= 0.2) return 0.08;
  return 0.17;
}

double AirPressure(double elevation) { return 1013.25 * std::pow(1.0 - 0.0065 * elevation / 288.15, 5.255); }

double WetBulbTemperature(double t, double e, double p, int* iterations) {
  const double q = 0.622 * e / (p - e);
  // The terms in q and p cancel to e, so lambda is ln(e / 6.112) and td is the dew point. This
  // needs e above 0 and below p.
  const double lambda = std::log(q * p / ((q + 0.622) * 6.112));
  const double td = 272.62 * lambda / (22.46 - lambda);
  double tw = (td + 2.0 * t) / 3.0;
  double delta = (t + tw) / 2.0;
  int k = 0;
  while (k < 15) {
    ++k;
    const double ec = 6.1115 * std::exp(22.46 * tw / (tw + 272.62)) - 0.00066 * p * (t - tw) * (1.0 + 0.00115 * tw);
    if (ec > e) {
      delta = -delta;
    } else {
      delta = std::fabs(delta) / 2.0;
    }
    tw += delta;
    // The search ends once the step is at most 0.025 degrees or after 15 passes; in both cases the
    // last tw is the result.
    if (std::fabs(delta) <= 0.025) break;
  }
  if (iterations) *iterations = k;
  return tw;
}

double SnowAlbedo(double albMin, double albMax, double age, double t) {
  const double k = t > 0.0 ? -0.05 : -0.12;
  return albMin + (albMax - albMin) * std::exp(k * age);
}

double ApplyMeltAndHolding(double melt, double cwh, double& solid, double& liquid, double& outflow) {
  // Melt is limited to the ice present, and the holding capacity is taken from what remains. Solid
  // 10, liquid 0, melt 4 and cwh 0.1 leave solid 6 and liquid 0.6, with outflow 3.4. A pack that
  // melts completely has no capacity and releases all its water.
  const double m = std::min(solid, melt);
  liquid += m;
  solid -= m;
  const double capacity = cwh * solid;
  outflow = 0.0;
  if (liquid > capacity) {
    outflow = liquid - capacity;
    liquid = capacity;
  }
  return m;
}

namespace {

// Terms of the energy balance that do not depend on the surface temperature.
struct BalanceTerms {
  // tk is the air temperature in kelvin and t the same in degrees Celsius. lwout is a correction
  // factor, not a flux, because the outgoing radiation depends on the surface temperature that
  // Balance receives.
  double tk, t, e, b, sw, lin, qp, lwout;
};

BalanceTerms MakeTerms(const SnowSettings& s, const SnowCellInput& in, double snow, double rain) {
  BalanceTerms bt{};
  bt.t = in.T;
  bt.tk = in.T + kKelvinAtZero;
  bt.e = AirSaturationVapourPressure(in.T) * in.rh;
  const double k = CloudFactorK(in.P, in.cloud);
  bt.lin = s.LWINcorr * kStefanBoltzmann * std::pow(bt.tk, 4) * (0.61 + 0.05 * std::sqrt(bt.e)) *
           (1.0 + k * in.cloud * in.cloud);
  // A bound radiation grid replaces the estimate only where its corrected value is positive; zero
  // or negative values keep the estimate.
  if (in.irBound) {
    const double v = in.ir * s.LWINcorr;
    if (v > 0.0) bt.lin = v;
  }
  bt.lwout = s.LWOUTcorr;
  bt.b = 0.18 + 0.098 * in.wind;
  // The factor turns a sum over the step into an hourly mean: for a 30-minute step it is 2.
  bt.sw = (1.0 - in.albedo) * in.G * 60.0 / s.dtMinutes;
  bt.qp = (kHeatCapacityWater * in.T * rain + kHeatCapacityIce * in.T * snow) / (60.0 * s.dtMinutes);
  return bt;
}

// Q at surface temperature ts with the surface saturation pressure ess; le out.
double Balance(const BalanceTerms& bt, double ts, double ess, double& le) {
  const double lout = -kStefanBoltzmann * bt.lwout * std::pow(ts, 4);
  // Fluxes count as positive towards the snow. The latent flux le is also handed out separately
  // because the callers convert it to a mass, negative for sublimation.
  const double h = 18.85 * bt.b * (bt.tk - ts);
  le = 32.82 * bt.b * (bt.e - ess);
  return bt.sw + bt.lin + lout + h + le + bt.qp + 1.0;
}

double SurfaceSaturationIce(double ts) {
  const double tc = ts - kKelvinAtZero;
  return 6.1071 * std::exp(22.4429 * tc / (tc + 172.44));
}

void CallHook(SnowLayerHook hook, void* ctx, bool skip, double w, double amount) {
  if (hook) hook(ctx, skip, w, amount);
}

double WarmBalance(const SnowSettings& s, const SnowCellInput& in, SnowCellState& st, const BalanceTerms& bt, double ts,
                   double tp, SnowLayerHook hook, void* ctx) {
  const double w = in.weight;
  const double dt = s.dtMinutes;
  // When the layers carry the heat, this function neither warms the pack nor computes melt from
  // it; outside that case both happen here.
  const bool layerOwnsHeat = s.heatTransfer && s.layeredSnow && !in.glacierPart;
  double le = 0.0;
  // 6.1071 is what SurfaceSaturationIce gives at the freezing point, so the vapour exchange is
  // that of a melting surface. The scaling applies to q alone, not to le.
  double q = Balance(bt, ts, 6.1071, le) * s.EnBalScaling;
  double sub = le * 60.0 * dt * w / kLatentHeatSublimation;
  if (!layerOwnsHeat && q > 0.0 && (st.liquid > 0.0 || st.solid > 0.0)) {
    // The test on the storages keeps the divisor above zero. tp may pass the freezing point here;
    // the excess becomes melt below, after which tp is set back to freezing.
    tp += q * dt * 60.0 * w / (kHeatCapacityIce * st.solid + kHeatCapacityWater * st.liquid);
  }
  const double tw = WetBulbTemperature(in.T, bt.e, AirPressure(in.elevation));
  double m = 0.0;
  if (tw > 0.0) {
    m = layerOwnsHeat ? 0.0 : std::max(0.0, (tp - kKelvinAtZero) * kHeatCapacityIce * st.solid / kLatentHeatFusion);
  } else {
    // Too dry to melt: the energy goes into sublimation.
    sub = w * (sub - w * dt * 60.0 * q / kLatentHeatSublimation);
    // The energy has gone into sub, so none is left to report, and m stays 0.
    q = 0.0;
  }
  if (!layerOwnsHeat) tp = kKelvinAtZero;
  // Only a loss is applied here, whereas ColdBalance also accepts a gain. The loss stops at the
  // ice present: solid 0.2 and sub -0.5 give sub -0.2, stored as a sublimation of +0.2.
  if (sub < 0.0) {
    const double before = st.solid;
    st.solid += sub;
    if (st.solid < 0.0) {
      sub = -before;
      st.solid = 0.0;
    }
    st.total = st.solid + st.liquid;
    st.sublimation = -sub;
    if (s.layeredSnow) CallHook(hook, ctx, in.glacierPart, w, sub);
  }
  st.surfaceTemperature = ts;
  if (!layerOwnsHeat) st.packTemperature = tp;
  if (st.total <= 0.0) {
    st.surfaceTemperature = s.nodata;
    st.packTemperature = s.nodata;
  }
  st.energyBalance = q;
  return m * w;
}

void ColdBalance(const SnowSettings& s, const SnowCellInput& in, SnowCellState& st, const BalanceTerms& bt, double ts,
                 double tp, SnowLayerHook hook, void* ctx) {
  const double w = in.weight;
  const double dt = s.dtMinutes;
  const bool heatAndLayers = s.heatTransfer && s.layeredSnow;
  // Liquid water or air above 275.16 K puts the surface at the freezing point, even if a surface
  // temperature is bound. Otherwise a bound value is kept, and without one the search starts 2 K
  // below the air.
  if (st.liquid > 0.0 || bt.tk > 275.16) {
    ts = kKelvinAtZero;
  } else if (!in.surfaceTemperatureBound) {
    ts = bt.tk - 2.0;
  }
  // Searches for the surface temperature at which the balance is close to zero. A surplus raises
  // ts and a deficit lowers it, at first in steps of 10 K.
  double step = -10.0, previous = 0.0, q = 0.0, le = 0.0;
  bool halving = false;
  for (int counter = 1;; ++counter) {
    q = Balance(bt, ts, SurfaceSaturationIce(ts), le);
    if (std::fabs(q) <= 0.25 || counter >= 151) break;
    // With liquid water present the surface stays at freezing, and the remaining q drives the
    // refreezing further down.
    if (counter == 1 && st.liquid > 0.0 && !heatAndLayers) break;
    if (counter == 1 && in.surfaceTemperatureBound) break;
    double factor;
    if ((q < 0.0 && 0.0 < previous) || (counter > 1 && q >= 0.0 && previous <= 0.0)) {
      // After a change of sign the step goes back by linear interpolation. If q was 30 and is -10
      // after a step of +10, r is 0.25 and the next step is -2.5. From then on, steps without a
      // change of sign are halved.
      const double r = std::fabs(q / (q - previous));
      factor = r < 1.0 ? -r : -0.5;
      halving = true;
    } else if (counter == 1 && q >= 0.0) {
      factor = halving ? -0.5 : -1.0;
    } else {
      factor = halving ? 0.5 : 1.0;
    }
    step *= factor;
    ts += step;
    previous = q;
  }
  st.energyBalance = 0.0;
  if (!in.surfaceTemperatureBound) {
    // The surface may be at most 13 K colder than the air. Balance is called again only to renew
    // le for the new ts, since the sublimation below depends on it.
    if (bt.tk - ts > 13.0) {
      ts = bt.tk - 13.0;
      Balance(bt, ts, SurfaceSaturationIce(ts), le);
    }
    if (ts > kKelvinAtZero) {
      ts = kKelvinAtZero;
      le = 32.82 * bt.b * (bt.e - 6.1071);
    }
  }
  // The pack follows the surface without passing it.
  double tpNew = tp + 0.3 * (ts - tp) * 0.3 * 2.0 * 1000.0 * 60.0 * dt * w / (kHeatCapacityIce * st.total * st.total);
  // The raw value can overshoot, because a small st.total makes the change large: from tp = 260
  // towards ts = 268, a raw 290 becomes 268. The caller enters with solid above zero, which keeps
  // the divisor from being zero.
  tpNew = tp < ts ? std::min(ts, tpNew) : std::max(ts, tpNew);
  tpNew = std::min(tpNew, kKelvinAtZero);

  double sb = 60.0 * dt * le / kLatentHeatSublimation * w;
  const double before = st.solid;
  st.solid += sb;
  if (st.solid < 0.0) {
    sb = -before;
    st.solid = 0.0;
  }
  if (s.layeredSnow && sb != 0.0) CallHook(hook, ctx, in.glacierPart, w, sb);

  // Here the layers carry the heat, so neither refreezing nor a new pack temperature is computed.
  if (heatAndLayers && !in.glacierPart) {
    st.total = st.solid + st.liquid;
    st.sublimation = -sb;
    st.surfaceTemperature = ts;
  } else {
    // A negative q gives a positive r, the water that the energy deficit can freeze. With liquid 3
    // and r = 2, liquid becomes 1 and solid grows by 2.
    const double r = -(q * w * dt * 60.0) / kLatentHeatFusion;
    if (r > 0.0 && st.liquid > 0.0) {
      double refrozen;
      if (st.liquid >= r) {
        refrozen = r;
        st.liquid -= r;
        st.solid += r;
      } else {
        const double l = st.liquid;
        // All the water freezes, and its latent heat warms the pack, bounded by ts - 3 below and
        // the freezing point above.
        tpNew = std::max(ts - 3.0,
                         std::min(kKelvinAtZero, tpNew + l * kLatentHeatFusion / (kHeatCapacityIce * (st.solid + l))));
        refrozen = l;
        st.solid += l;
        st.liquid = 0.0;
      }
      if (s.layeredSnow) CallHook(hook, ctx, in.glacierPart, w, refrozen);
    }
    st.total = st.solid + st.liquid;
    st.sublimation = -sb;
    st.surfaceTemperature = ts;
    st.packTemperature = tpNew;
  }
  if (st.total <= 0.0) {
    st.packTemperature = s.nodata;
    st.surfaceTemperature = s.nodata;
  }
}

}  // namespace

double ComputeSnowCell(const SnowSettings& s, const SnowCellInput& in, SnowCellState& st, SnowLayerHook hook,
                       void* ctx) {
  const double w = in.weight;
  const double n = s.stepsPerDay;
  const double share = SnowShare(in.T, s.T0R, s.transzone, in.lakeRain);
  st.snowShare = share;
  st.depositionRaise = 0.0;
  double snow, rain;
  if (!in.glacierPart) {
    // Irrigation water reaches the ground as water: only the rest is split into rain and snow.
    const double liquid = std::clamp(in.liquidWater, 0.0, std::max(in.P, 0.0));
    // P = 10 with 4 of irrigation and a share of 0.5 gives snow 3 and rain 7.
    snow = share * (in.P - liquid);
    rain = (1.0 - share) * (in.P - liquid) + liquid;
    if (IsDepositionIndexMethod(s.method)) {
      // The raise is taken before snow is scaled: snow 4 with an index of 0.5 records 2 and
      // becomes 6. extraSnow is added afterwards and is not raised.
      st.depositionRaise = in.depositionIndex * snow;
      snow *= 1.0 + in.depositionIndex;
    }
    snow += in.extraSnow;
  } else {
    snow = in.snowIn;
    rain = in.rainIn;
  }
  st.snow = snow;
  st.rain = rain;
  st.solid += snow * w;
  st.liquid += rain * w;
  st.total = st.solid + st.liquid;
  // The layers must receive the new snow before the balance below reports losses from it.
  if (s.layeredSnow && snow > 0.0) CallHook(hook, ctx, in.glacierPart, w, snow);

  const bool energy = IsEnergyBalanceMethod(s.method);
  double ts = 0.0, tp = 0.0;
  if (energy) {
    const double tk = in.T + kKelvinAtZero;
    // Nodata, which an emptied pack leaves behind, and 0 both mean that no temperature is known
    // yet. The surface then starts 3 K below the air, the pack at air temperature but not above
    // freezing.
    if (st.surfaceTemperature == s.nodata || st.surfaceTemperature == 0.0) st.surfaceTemperature = tk - 3.0;
    ts = st.surfaceTemperature;
    if (in.surfaceTemperatureBound) {
      // Values below 100 are taken as degrees Celsius, others as kelvin: -5 is converted, 268 is
      // used as it is.
      ts = in.givenSurfaceTemperature < 100.0 ? in.givenSurfaceTemperature + kKelvinAtZero : in.givenSurfaceTemperature;
    }
    ts = std::min(ts, kKelvinAtZero);
    tp = (st.packTemperature == s.nodata || st.packTemperature == 0.0) ? std::min(tk, kKelvinAtZero)
                                                                       : st.packTemperature;
  }

  const MeltFormula formula = FormulaOf(s.method);
  if (in.T <= s.T0) {
    // Only the rain-on-snow formulas refreeze water by a temperature index; energy balance methods
    // do it in ColdBalance.
    if (formula == MeltFormula::RainOnSnowComputed || formula == MeltFormula::RainOnSnowGrid) {
      const double x = std::fabs(s.CRFR * s.rmf * (in.T - s.T0) / n) * w;
      if (st.liquid >= x) {
        st.liquid -= x;
        st.solid += x;
      } else {
        st.solid += st.liquid;
        st.liquid = 0.0;
      }
      if (!s.heatTransfer && !in.glacierPart && s.layeredSnow && x != 0.0) CallHook(hook, ctx, false, w, x);
    } else if (energy) {
      if (st.solid <= 0.0) {
        st.surfaceTemperature = s.nodata;
        st.packTemperature = s.nodata;
      } else {
        ColdBalance(s, in, st, MakeTerms(s, in, snow, rain), ts, tp, hook, ctx);
      }
    }
    return 0.0;
  }

  if (st.solid <= 0.0) {
    if (in.haveTemperatureGrids) {
      st.surfaceTemperature = s.nodata;
      st.packTemperature = s.nodata;
    }
    return 0.0;
  }
  const double dT = in.T - s.T0;
  double melt = 0.0;
  switch (formula) {
    case MeltFormula::TemperatureIndex:
      melt = dT * s.C0 / n;
      break;
    case MeltFormula::TemperatureWind:
      melt = dT * (s.C1 + s.C2 * in.wind) / n;
      break;
    case MeltFormula::RainOnSnowComputed:
    case MeltFormula::RainOnSnowGrid:
      // The threshold is a daily amount spread over the steps: with 24 steps per day, rain counts
      // above 0.1 per step. Below it, the simpler index formula applies.
      if (in.P > 2.4 / n) {
        const double f = s.C1 + s.C2 * in.wind;
        const double es =
            formula == MeltFormula::RainOnSnowComputed ? SaturationVapourPressureIce(in.T) : in.vapourPressure;
        melt = 0.6 * in.T / n + f * in.T / n + f * (es - 6.11) / (0.662 * n) + 0.006 * in.P * in.T;
      } else {
        const double k = in.radiationLinked ? (in.radiationCorrection + 1.0) * 0.5 : 1.0;
        melt = dT * s.rmf * k / n;
      }
      break;
    case MeltFormula::EnergyBalance:
      // Returns directly because WarmBalance has already applied the weight; the return below
      // would apply it twice.
      return WarmBalance(s, in, st, MakeTerms(s, in, snow, rain), ts, tp, hook, ctx);
  }
  return melt * w;
}

}  // namespace kalmo::snow
