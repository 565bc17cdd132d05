#include "soil/column_exchange.h"

#include <algorithm>
#include <cmath>

#include "soil/column_kernels.h"
#include "soil/column_processes.h"
#include "soil/column_work.h"
#include "soil/soil_column.h"
#include "tables/soil_table_entry.h"

namespace kalmo {

namespace {

// Less ice than this (mm) opens no snow layer of its own (as with new snow).
constexpr double kTraceIceMm = 0.05;

// Pays the potential transpiration of the valid land-use layers from a surface store (mm).
void PayTranspiration(const ColumnSettings& s, const ColumnCell& cell, ColumnWork& w, double& store) {
  for (int v = 1; v <= VegetationCount(s); ++v) {
    if (!cell.vegetation[v].Valid()) continue;
    double& p = w.potTranspirationStep[v];
    if (store <= p) {
      w.realTranspirationStep[v] += store;
      p -= store;
      store = 0;
    } else {
      w.realTranspirationStep[v] += p;
      store -= p;
      p = 0;
    }
  }
}

// The water table's height from the groundwater layer g and the water content counted for it:
// within layer g, by the share of its drainable pores (above field capacity) that are filled.
double TableHeight(const SoilTableEntry& soil, const ColumnWork& w, int g, double thetaG) {
  const double* Z = w.geodetic.data();
  const double c = FieldCapacity(soil, g);
  if (g == 1 && IsSaturatedLayer(w.theta[1], w.thetaS[1])) return Z[0] >= Z[1] ? Z[0] : Z[1];
  if (w.thetaS[g] - thetaG > 0.0001 && thetaG > c) {
    const double table = Z[g] + (thetaG - c) * w.dz[g] / (w.thetaS[g] - c);
    return g >= 2 ? std::min(table, Z[g - 1]) : table;
  }
  if (w.thetaS[g] - thetaG <= 0.0001) return Z[g - 1];
  return Z[g];
}

}  // namespace

int ClayLayer(const ColumnCell& cell, const ColumnWork& w) {
  if (!(cell.clayDepth > 0)) return -9999;
  const int L = w.LayerCount();
  double depth = 0;
  for (int l = 1; l <= L; ++l) {
    depth += w.dz[l];
    if (depth >= cell.clayDepth) return l;
  }
  return L;
}

void PrepareSurfaceInput(const ColumnSettings& s, ColumnCell& cell, ColumnWork& w, double /*potEvaporationMm*/) {
  w.clayLayer = ClayLayer(cell, w);
  double W = w.inputRate;  // mm of the step at this point
  double Ds = 0;
  if (!s.layeredSnow && cell.snowSolid > 10 && W > 0) {
    Ds = W * cell.snowRunoffFraction;
    W -= Ds;
  }
  double Bs = w.siltingStep;
  // The pack's water input enters its top layer; water standing on the ground lies under it.
  const bool underPack = s.layeredSnow && w.snowType && w.top < 0;
  w.pondUnderPackMm = 0;
  w.soakedStepMm[1] = w.soakedStepMm[2] = 0;
  w.standingFrozenMm = w.standingFreezeHeat = w.standingIceHeat = 0;
  w.frozenInputMm = w.soakedInputMm = 0;
  // The step's input water (mm) whose tracer the input rules put into the surface store.
  const double inputMm = W;
  // Water standing on the ground in frost freezes with the cold of the ground under it and
  // becomes ice of the pack's base (opening one on bare ground), rather than lying liquid for
  // days. Where the soil takes it first (under a pack) what the soil has no room for freezes.
  // `surfaceMm`: the surface water whose tracer the surface store holds, the freezing water's
  // among it; 0 for input water whose tracer the store has not taken yet.
  const auto freeze = [&](double& mm, double surfaceMm) {
    if (!s.layeredSnow || !w.snowType || !StandingWaterFreezes(s) || !(mm > 0)) return;
    // A trace on bare ground opens no layer: the pack would let it go again at once. The inner
    // steps share the sub-step's water, so a trace is one over all of them.
    if (w.top == 0 && cell.standingFrozenMm + mm * w.steps < kTraceIceMm) return;
    double heat = 0, iceHeat = 0;
    const double frozen = FreezeStanding(s, cell, w, mm, heat, iceHeat);
    if (!(frozen > 0)) return;
    mm = std::max(0.0, mm - frozen);
    // Its tracer goes with it (before the cell counts the ice, whose pack the tracer mixes into).
    w.freezingMm = frozen;
    w.freezingSurfaceMm = surfaceMm;
    if (!(surfaceMm > 0)) w.frozenInputMm += frozen;
    ApplyTracerRule(s, cell, w, TracerRule::kFreeze);
    w.standingFrozenMm += frozen;
    w.standingFreezeHeat += heat;
    w.standingIceHeat += iceHeat;
    cell.standingFrozenMm += frozen;
    cell.standingIceHeat += iceHeat;
  };
  // Water under the pack soaks into the top soil with its tracer; `surfaceMm` as for freezing.
  const auto soak = [&](double mm, double surfaceMm) {
    const double rest = SoakIntoTopSoil(w, mm);
    if (!(w.soakedMm[1] + w.soakedMm[2] > 0)) return rest;
    w.soakingSurfaceMm = surfaceMm;
    if (!(surfaceMm > 0)) w.soakedInputMm += w.soakedMm[1] + w.soakedMm[2];
    ApplyTracerRule(s, cell, w, TracerRule::kSoak);
    return rest;
  };
  if (underPack && w.standingMm > 0) {
    // The input holds it; it goes under the pack instead (not below 0 by the rounding).
    W = std::max(0.0, W - w.standingMm);
    double rest = soak(w.standingMm, 0);
    freeze(rest, 0);
    if (cell.maxPonding > 0) {
      w.pondUnderPackMm = rest;
    } else {
      cell.snowPercolationExcess += rest;
    }
  } else if (w.standingMm > 0) {
    // On bare ground the water silting-up handed back with the input stands there.
    double standing = std::min(w.standingMm, W);
    const double before = standing;
    freeze(standing, 0);
    W -= before - standing;
  }
  if (cell.maxPonding > 0) {
    ApplyTracerRule(s, cell, w, TracerRule::kPondInput);
    double& P = cell.pondingStorage;
    P += Ds + Bs;
    PayTranspiration(s, cell, w, P);
    Bs = 0;
    // The pond and the step's input share the surface store's tracer.
    const double surface = P + inputMm - w.frozenInputMm - w.soakedInputMm;
    if (underPack) {
      double rest = soak(P, surface);
      freeze(rest, surface - (P - rest));
      w.pondUnderPackMm += rest;
      P = W + w.pondUnderPackMm;
    } else {
      freeze(P, surface);
      W += P;
      P = W;
    }
    Ds = 0;
  } else {
    ApplyTracerRule(s, cell, w, TracerRule::kInput);
    if (s.siltingUp == SiltingUpKind::kSurfaceStorage) {
      PayTranspiration(s, cell, w, Bs);
      const double surface = Bs + inputMm - w.frozenInputMm - w.soakedInputMm;
      if (underPack) {
        double rest = soak(Bs, surface);
        freeze(rest, surface - (Bs - rest));
        cell.snowPercolationExcess += rest;
      } else {
        freeze(Bs, surface);
        W += Bs;
      }
      Bs = 0;
    }
  }
  w.siltingStep = Bs;
  w.snowPondMm = 0;
  w.snowShare = Ds / w.f;
  w.inputRate = W / w.f;
}

double SoakIntoTopSoil(ColumnWork& w, double mm) {
  w.soakedMm[1] = w.soakedMm[2] = 0;
  for (int l = 1; l <= std::min(2, w.LayerCount()) && mm > 0; ++l) {
    const double room = std::max(0.0, (w.thetaS[l] - w.theta[l]) * w.dz[l] * 1000);
    const double taken = std::min(mm, room);
    w.theta[l] += taken / (w.dz[l] * 1000);
    if (taken == room) w.theta[l] = std::max(w.theta[l], w.thetaS[l]);
    w.soakedMm[l] = taken;
    w.soakedStepMm[l] += taken;
    mm -= taken;
  }
  return std::max(0.0, mm);
}

double ApplyRootUptake(const ColumnSettings& s, const ColumnCell& cell, ColumnWork& w, double potEvapMm) {
  const SoilTableEntry& soil = *cell.soil;
  const int L = w.LayerCount();
  const int g = std::clamp(static_cast<int>(cell.groundwaterLevel), 1, L);
  const double dt = w.dt;
  double maxRoot = 0;
  int depthLayers = 1;
  double transpirationTotal = 0;
  w.soilEvaporationMm = 0;
  const int V = VegetationCount(s);
  for (int v = 1; v <= V; ++v) {
    const VegetationInput& veg = cell.vegetation[v];
    if (!veg.Valid()) {
      w.realTranspirationStep[v] = 0;
      continue;
    }
    maxRoot = std::max(maxRoot, veg.rootDepth);
    VegetationInput rate = veg;
    rate.potTranspiration = w.potTranspirationStep[v] / w.f;
    const bool lastValid = v + 1 > V || !cell.vegetation[v + 1].Valid();
    double E = lastValid ? potEvapMm / w.f : 0;
    const int n = DistributeRootUptake(soil, rate, E, dt, g, w);
    double* u = w.uptake.data();
    double* e = w.evaporation.data();

    // Uptake: above the groundwater layer from the layer itself, below it from the
    // groundwater down to field capacity. What no layer can give is not taken.
    for (int l = 1; l <= n; ++l) {
      if (u[l] == 0) continue;
      if (l <= g) {
        const double before = w.theta[l];
        w.theta[l] -= dt * u[l] / w.dz[l];
        if (w.theta[l] < 0) {
          // Layer 1 may dry out completely, deeper layers down to theta_r; a layer already
          // below theta_r keeps its water (uptake never adds water).
          const double floor = l == 1 ? 0.0 : std::min(w.thetaR[l], before);
          u[l] += (w.theta[l] - floor) * w.dz[l] / dt;
          w.theta[l] = floor;
        }
        continue;
      }
      double rest = u[l];
      u[l] = 0;
      for (int j = g; j <= n && rest > 0; ++j) {
        const double fc = FieldCapacity(soil, j);
        if (w.theta[j] <= fc) continue;
        const double d = rest * dt / w.dz[j];
        double take = rest;
        if (w.theta[j] - d >= fc) {
          w.theta[j] -= d;
        } else {
          take = (w.theta[j] - fc) * w.dz[j] / dt;
          w.theta[j] = fc;
        }
        u[j] += take;
        rest -= take;
      }
    }
    // Soil evaporation from the top layers, never below a dry layer.
    int layers = 0;
    double evaporated = 0;
    for (int l = 1; l <= L && e[l] > 0; ++l) {
      w.theta[l] -= dt * e[l] / w.dz[l];
      if (w.theta[l] < 0) {
        e[l] += w.theta[l] * w.dz[l] / dt;
        w.theta[l] = 0;
      }
      evaporated += e[l];
      layers = l;
    }
    depthLayers = std::max(depthLayers, layers);
    double taken = 0;
    for (int l = 1; l <= L; ++l) {
      taken += u[l];
      w.uptakeStep[l] += u[l];
      w.evaporationStep[l] += e[l];
    }
    w.realTranspirationStep[v] += taken * w.f;
    transpirationTotal += w.realTranspirationStep[v];
    w.soilEvaporationMm += evaporated * w.f;
  }
  w.evaporationDepth = depthLayers;
  w.realTranspirationStep[0] = transpirationTotal + w.soilEvaporationMm;
  return maxRoot;
}

void ApplyGroundwaterBoundary(const ColumnSettings& s, ColumnCell& cell, ColumnWork& w) {
  const SoilTableEntry& soil = *cell.soil;
  const int L = w.LayerCount();
  const double dt = w.dt;
  const double levelBefore = cell.groundwaterLevel;
  double Qb;
  if (!s.groundwaterFlowModel && !s.externalGroundwaterTable) {
    Qb = cell.qbReduction * std::exp(cell.groundwaterDistance * cell.kelsqlatInverse) / (s.substeps * w.f * w.steps);
    cell.baseflow = Qb;
  } else {
    Qb = cell.baseflow;
  }

  // Inflow from below fills the column upward from its deepest unsaturated layer.
  if (Qb < 0) {
    double rest = -Qb;
    int m = DeepestUnsaturatedLayer(w.theta.data(), w.thetaS.data(), 1, L);
    for (; m >= 1 && rest > 0; --m) {
      const double room = (w.thetaS[m] - w.theta[m]) * w.dz[m] / dt;
      if (room <= rest) {
        w.inflowBelow[m] = room;
        w.theta[m] = w.thetaS[m];
        rest -= room;
        cell.thetaInGwLevel = m > 1 ? w.theta[m - 1] : w.thetaS[1];
      } else {
        w.inflowBelow[m] = rest;
        w.theta[m] += rest * dt / w.dz[m];
        cell.thetaInGwLevel = w.theta[m];
        rest = 0;
      }
    }
    if (rest > 0) w.inflowBelow[0] = rest;
  }

  const int g = DeepestUnsaturatedLayer(w.theta.data(), w.thetaS.data(), 2, L);
  cell.groundwaterLevel = g;
  cell.thetaInGwLevel = w.theta[g];

  // Base-flow withdrawal from the groundwater layer down, each layer to field capacity; a
  // frozen layer gives only liquid water and keeps its ice.
  if (Qb > 0) {
    double rest = Qb;
    for (int l = g; l <= L && rest > 0; ++l) {
      const double c = FieldCapacity(soil, l) + FrozenWater(w, l, w.theta[l]);
      if (w.theta[l] > c && w.theta[l] - rest * dt / w.dz[l] >= c) {
        w.theta[l] -= rest * dt / w.dz[l];
        cell.thetaInGwLevel = w.theta[l];
        w.baseWithdrawal[l] = rest;
        rest = 0;
        break;
      }
      if (w.theta[l] > c) {
        w.baseWithdrawal[l] = w.dz[l] * (w.theta[l] - c) / dt;
        w.theta[l] = c;
        rest -= w.baseWithdrawal[l];
      }
      if (l < L) {
        cell.groundwaterLevel = l + 1;
        cell.thetaInGwLevel = w.theta[l + 1];
      }
    }
    if (rest > 0) cell.baseflow -= rest;
  }
  double taken = 0;
  for (int l = 1; l <= L; ++l) taken += w.baseWithdrawal[l];
  w.baseflowRate = taken;
  // With groundwater flow the river exchange takes its water from the groundwater layer just
  // set and reads the table the inner step before left. Once the groundwater layer has moved
  // (the layer beneath it saturated, or drained), that table lies in another layer: the exchange
  // then drew on the saturated layer beneath the table, which flipped the groundwater layer and
  // the table by a layer's water in every inner step. It reads the new layer's table instead.
  if (s.groundwaterFlowModel && !s.externalGroundwaterTable && cell.groundwaterLevel != levelBefore) {
    const int gNow = std::clamp(static_cast<int>(cell.groundwaterLevel), 1, L);
    cell.groundwaterDistance = TableHeight(soil, w, gNow, cell.thetaInGwLevel) - w.geodetic[0];
  }
}

double ColumnWaterTable(const ColumnCell& cell, const ColumnWork& w, int& layer) {
  layer = DeepestUnsaturatedLayer(w.theta.data(), w.thetaS.data(), 2, w.LayerCount());
  return TableHeight(*cell.soil, w, layer, w.theta[layer]);
}

void UpdateGroundwaterTable(const ColumnSettings& s, ColumnCell& cell, ColumnWork& w) {
  const SoilTableEntry& soil = *cell.soil;
  const int L = w.LayerCount();
  const int g = std::clamp(static_cast<int>(cell.groundwaterLevel), 1, L);
  const double dt = w.dt;
  double interflow = 0;
  for (int l = 1; l <= g - 1; ++l) interflow += w.lat[l];
  w.interflowRate = interflow;

  const double c = FieldCapacity(soil, g);
  double& thetaG = cell.thetaInGwLevel;
  if (cell.groundwaterLevel != std::floor(cell.groundwaterLevel)) {
    thetaG = c;
  } else {
    double N = w.q[g - 1] + w.uptakeStep[g] + w.evaporationStep[g] + w.lat[g] - w.inf[g];
    if (s.groundwaterFlowModel) N += w.exf[g];
    if (N > 0) thetaG = std::max(thetaG - N * dt / w.dz[g], c);
  }

  const double* Z = w.geodetic.data();
  const double table = TableHeight(soil, w, g, thetaG);
  cell.groundwaterDistance = table - Z[0];
  w.groundwaterMoveMm = MoveGroundwaterLayer(s, g, w);
}

namespace {

// The water input that reaches the soil surface (m/s). Under a snow pack that is what leaves
// its bottom, plus whatever the pack's top layer could not take, so that no input is lost.
double SoilSurfaceInput(const ColumnWork& w) {
  if (w.top >= 0) return w.inputRate;
  return -w.q[0] + (w.inputRate + w.q[w.top]);
}

}  // namespace

void ComputeSurfaceRunoff(const ColumnSettings& s, const ColumnCell& cell, ColumnWork& w) {
  const double f = w.f;
  const double q0 = w.q[0];
  const double pondShare = cell.maxPonding > 0 ? cell.pondingStorage - w.macroporeMm : 0;
  // Water pushed out of the top layer (q0 > 0) runs off with the excess rather than vanishing.
  w.excessMm = std::max(0.0, (SoilSurfaceInput(w) + q0 + w.snowShare) * f - pondShare);
  w.infiltrationMm = q0 < 0 ? -q0 * f : 0;
  w.directRate = w.excessMm / f + w.inflowBelow[0];
  if (s.siltingUp == SiltingUpKind::kDirectRunoff) w.directRate += w.siltingStep / f;
}

void UpdatePonding(const ColumnSettings& s, ColumnCell& cell, ColumnWork& w) {
  if (!(cell.maxPonding > 0)) return;
  const double f = w.f;
  // The pond keeps what did not infiltrate; above its capacity the rest runs off.
  const double left = (w.inflowBelow[0] + SoilSurfaceInput(w) + w.q[0]) * f + w.snowPondMm + w.pondUnderPackMm;
  if (left > cell.maxPonding) {
    w.directRate = (left - cell.maxPonding) / f;
    ApplyTracerRule(s, cell, w, TracerRule::kPondOverflow);
    cell.pondingStorage = cell.maxPonding;
    w.excessMm = 0;
  } else {
    cell.pondingStorage = std::max(0.0, left);
    w.directRate = 0;
  }
}

double StorageCoefficient(const ColumnCell& cell, const ColumnWork& w, double tableAtStart) {
  const int L = w.LayerCount();
  const int g = std::clamp(static_cast<int>(cell.groundwaterLevel), 1, L);
  const double table = cell.groundwaterDistance + w.geodetic[0];
  const double value = tableAtStart > table ? w.thetaS[g] - FieldCapacity(*cell.soil, g) : w.thetaS[g] - w.theta[g];
  return std::max(value, 0.01);
}

}  // namespace kalmo
