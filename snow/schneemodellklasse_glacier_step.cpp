// The glacier part in the snow step: snow, firn and ice on glacier cells, the glacier
// statistics and mass balance, the runoff storages of the glacierised sub-basins and the yearly
// firn step with the glacier update.

#include <mpi.h>

#include <algorithm>

#include "framework/diagnostics_log.h"
#include "framework/grid_table.h"
#include "snow/schneemodellklasse_glacier.h"

namespace kalmo {

void schneemodellklasse::PrepareGlacierStep(int day, int month) {
  if (!glacier) return;
  glacier::GlacierMeltSettings& m = glacier->melt;
  m.T0 = settings.T0;
  m.stepsPerDay = settings.stepsPerDay;
  m.As = SeasonalSnowFactor(day, month);
  m.Ai = SeasonalIceFactor(day, month);
  for (Stat* s : glacier->Statistics()) {
    if (s->statistic) s->statistic->ResetStep();
  }
}

void schneemodellklasse::GlacierPartInput(int r, int c, double t, double& snow, double& rain) const {
  if (!glacierPrecipitation) {
    // The glacierized part takes the cell's own water input, without the snow the canopy of
    // the open part unloaded onto the cell's snow.
    snow = gSnow.grid[r][c] - (canopyUnload ? canopyUnload[r][c] : 0.0);
    rain = gRain.grid[r][c];
    return;
  }
  const double p = glacierPrecipitation[r][c];
  if (glacier->method != 13) {
    const double e = snow::SnowShare(t, settings.T0R, settings.transzone, false);
    snow = e * p;
    rain = (1.0 - e) * p;
    return;
  }
  // The snow model's own split: the lake rule and the deposition index as for the cell.
  const bool lakeRain = lakeSwitch != 0 && lakeCodes && pond && lakeCodes[r][c] > 0 && pond[r][c] > 0;
  const double e = snow::SnowShare(t, settings.T0R, settings.transzone, lakeRain);
  snow = e * p;
  rain = (1.0 - e) * p;
  if (snow::IsDepositionIndexMethod(method) && depositionIndex) snow *= 1.0 + depositionIndex[r][c];
}

bool schneemodellklasse::GlacierCellStep(int r, int c, double t, double& p0, double& solid, double& liquid,
                                         double& total) {
  GlacierPart& G = *glacier;
  double& meltFirn = G.gFirnMelt.grid[r][c];
  double& meltIce = G.gIceMelt.grid[r][c];
  meltFirn = 0.0;
  meltIce = 0.0;
  if (G.gSnowMelt.grid) G.gSnowMelt.grid[r][c] = 0.0;
  const double raw = G.share[r][c];
  // The yearly update at the end of the step redistributes the lost mass balance from this copy.
  // (The soil model books its glacier-resizing water after this copy and before the update, so
  // it always finds the two shares equal.)
  if (G.gShareOld.grid) G.gShareOld.grid[r][c] = raw;
  if (!(glacier::ClippedShare(raw) > 0.0)) {
    // A cell without a glacier share has no snow on a glacier part.
    if (G.gSolid.grid && G.gLiquid.grid && G.gTotal.grid) {
      G.gSolid.grid[r][c] = 0.0;
      G.gLiquid.grid[r][c] = 0.0;
      G.gTotal.grid[r][c] = 0.0;
    }
    return false;
  }
  const glacier::GlacierMeltSettings& m = G.melt;
  const double R = G.radiation ? G.radiation[r][c] : 0.0;
  // The glacier part's snow (dynamic methods); the static methods keep none.
  double none = 0.0;
  double& gs = G.gSolid.grid ? G.gSolid.grid[r][c] : none;
  double& gl = G.gLiquid.grid ? G.gLiquid.grid[r][c] : none;
  const double gPrevious = G.gTotal.grid ? G.gTotal.grid[r][c] : 0.0;
  double h = 0.0, outflow = 0.0, partOutflow = 0.0;
  // Water that reached the glacier part's snow in this step (its mass balance input).
  double partInput = 0.0;
  if (G.method != 13) {
    if (!G.gSolid.grid && glacierPrecipitation) {
      // A static glacier keeps no snow of its own: the cell's snow lies on both parts, so it
      // takes the throughfall of the open part and what falls on the glacierized part.
      const double g = glacier::ClippedShare(raw);
      p0 = (1.0 - g) * p0 + g * glacierPrecipitation[r][c];
    }
    const double e = snow::SnowShare(t, settings.T0R, settings.transzone, false);
    // The canopy stands on the open part: the snow it unloads reaches the cell's snow, which is
    // the open part's (the static glaciers' snow lies on both parts, so it takes 1 - g of it).
    double unload = canopyUnload ? canopyUnload[r][c] : 0.0;
    if (!G.gSolid.grid) unload *= 1.0 - glacier::ClippedShare(raw);
    const double snowfall = e * p0 + unload;
    gSnow.grid[r][c] = snowfall;
    gRain.grid[r][c] = (1.0 - e) * p0;
    solid += snowfall;
    liquid += (1.0 - e) * p0;
    if (!G.staticSnowIn.empty()) G.staticSnowIn[StaticCellIndex(r, c)] = solid + liquid;
    if (G.gSolid.grid) {
      double snowIn = 0.0, rainIn = 0.0;
      GlacierPartInput(r, c, t, snowIn, rainIn);
      gs += snowIn;
      gl += rainIn;
      partInput = snowIn + rainIn;
    }
    // Layered snow (soil model) receives the snowfall here once it is coupled.
    if (layeredSnow && snowfall > 0.0) AddToSnowLayers(r, c, false, 1.0, snowfall, t);
    const double melt = glacier::GlacierSnowMelt(m, t, R, total);
    const double moved = snow::ApplyMeltAndHolding(melt, settings.CWH, solid, liquid, outflow);
    if (layeredSnow && moved > 0.0) MeltSnowLayers(r, c, moved, t);
    if (G.gSolid.grid) {
      h = snow::ApplyMeltAndHolding(glacier::GlacierSnowMelt(m, t, R, gPrevious), settings.CWH, gs, gl, partOutflow);
    } else {
      // The static glacier's snow is the cell's: the ice melts only where that is gone.
      h = moved;
    }
    gOutflow.grid[r][c] = outflow;
    if (moved > 0.0) gMelt.grid[r][c] = outflow;
  } else {
    double share = 0.0, pack = 0.0, surf = 0.0, sub = 0.0, balance = 0.0;
    const bool energy = snow::IsEnergyBalanceMethod(method);
    if (energy) {
      pack = gPack.grid[r][c];
      surf = gSurf.grid[r][c];
      sub = snowEvaporation ? snowEvaporation[r][c] : 0.0;
      balance = heatTransfer ? gEnergy.grid[r][c] : 0.0;
    }
    double pPack = 0.0, pSurf = 0.0, pSub = 0.0, pBalance = 0.0, pTotal = gPrevious;
    if (energy && G.gTemp.grid) {
      pPack = G.gTemp.grid[r][c];
      pSurf = G.gSurf.grid[r][c];
      pSub = G.gEvaporation.grid[r][c];
      pBalance = heatTransfer && G.gEnergy.grid ? G.gEnergy.grid[r][c] : 0.0;
    }
    // The cell and then its glacier part, which takes the snowfall and rainfall that the
    // cell's call just split off; a step longer than half a day runs both in a night part
    // (night temperature) and a day part.
    double melt = 0.0, gMeltPotential = 0.0;
    // The snow the canopy of the open part unloads falls on the cell's snow, as on an open cell.
    const double unload = canopyUnload ? canopyUnload[r][c] : 0.0;
    auto part = [&](double temperature, double weight) {
      melt +=
          ComputeCell(r, c, share, solid, liquid, temperature, weight, unload, total, pack, surf, sub, balance, false);
      double snowIn = 0.0, rainIn = 0.0;
      GlacierPartInput(r, c, temperature, snowIn, rainIn);
      partInput += weight * (snowIn + rainIn);
      gMeltPotential +=
          ComputeCell(r, c, share, gs, gl, temperature, weight, 0.0, pTotal, pPack, pSurf, pSub, pBalance, true);
    };
    if (timeStepMinutes > kHalfDayMinutes && nightTemperature) {
      part(nightTemperature[r][c], nightShare);
      part(t, dayShare);
    } else {
      part(t, 1.0);
    }
    if (energy) {
      gPack.grid[r][c] = pack;
      gSurf.grid[r][c] = surf;
      if (snowEvaporation) snowEvaporation[r][c] = sub;
      if (heatTransfer) gEnergy.grid[r][c] = balance;
    }
    const double moved = snow::ApplyMeltAndHolding(melt, settings.CWH, solid, liquid, outflow);
    gOutflow.grid[r][c] = outflow;
    if (moved > 0.0) gMelt.grid[r][c] = outflow;
    if (layeredSnow && moved > 0.0) MeltSnowLayers(r, c, moved, t);
    if (energy && G.gTemp.grid) {
      G.gTemp.grid[r][c] = pPack;
      G.gSurf.grid[r][c] = pSurf;
      G.gEvaporation.grid[r][c] = pSub;
      if (heatTransfer && G.gEnergy.grid) G.gEnergy.grid[r][c] = pBalance;
    }
    h = snow::ApplyMeltAndHolding(gMeltPotential, settings.CWH, gs, gl, partOutflow);
  }
  if (G.gSnowMelt.grid) G.gSnowMelt.grid[r][c] = partOutflow;
  if (G.gTotal.grid) G.gTotal.grid[r][c] = gs + gl;
  // The glacier part's precipitation enters its mass balance here; the melt and the slides
  // follow with the statistics.
  if (G.gMassBalance.grid) G.gMassBalance.grid[r][c] += partInput;

  // Firn and ice melt once the glacier part is free of snow.
  if (!(t > m.T0) || (G.gSolid.grid ? gs : solid) > 0.0) return true;
  const double w = glacier::DebrisFactor(G.debris ? &G.debris[r][c] : nullptr, nodata);
  const double ice = glacier::IceMeltExcess(m, t, R, w, h);
  if (!G.dynamic) {
    if (raw == 1.0 && ice > 0.0) meltIce = ice;
    if (raw == 2.0) {
      const double firn = glacier::FirnMeltExcess(m, t, R, h);
      if (firn > 0.0) meltFirn += firn;
    }
    return true;
  }
  double o = 0.0;
  if (!(G.firnTotal[r][c] > 0.0)) {
    if (ice > 0.0) meltIce = ice;
  } else {
    o = glacier::FirnMeltExcess(m, t, R, h);
    if (o > 0.0) {
      meltFirn += o;
    } else {
      o = 0.0;
    }
  }
  double* levels = G.firn[r][c];
  double firnLeft = 0.0;
  const double rest = glacier::WalkFirnLayers(levels, G.firnLevels, o, nodata, firnLeft);
  if (rest > 0.0) {
    // Melt beyond the last firn melts ice: the firn gave only what it held.
    meltFirn -= rest;
    meltIce += rest;
  }
  levels[0] = firnLeft;
  G.firnTotal[r][c] = firnLeft;
  return true;
}

void schneemodellklasse::AddGlacierStatistics(int r, int c, int zone) {
  GlacierPart& G = *glacier;
  const double g = glacier::ClippedShare(G.share[r][c]);
  const double s = gSolid.grid[r][c] + gLiquid.grid[r][c];
  if (G.sNoGlacier.statistic) {
    G.sNoGlacier.statistic->AddValue(r, c, zone, s, 1.0 - g);
    G.sNoGlacier.statistic->AddValue(r, c, zone, 0.0, g);
  }
  const double sbv = subbasinGrid[r][c];
  const int code = static_cast<int>(sbv);
  const int sb = sbv != nodata && code >= 0 && code < static_cast<int>(subbasinRank.size())
                     ? subbasinRank[static_cast<std::size_t>(code)]
                     : -1;
  zonalstatistic* firnStat = G.sFirn.statistic.get();
  zonalstatistic* iceStat = G.sIce.statistic.get();
  zonalstatistic* snowStat = G.sSnowOnIce.statistic.get();
  if (!(g > 0.0)) {
    for (zonalstatistic* z : {firnStat, iceStat, snowStat}) z->AddValue(r, c, sb, 0.0, 1.0);
    if (G.dynamic) {
      G.sFirnWE.statistic->AddValue(r, c, sb, 0.0, 1.0);
      G.sMb1.statistic->AddValue(r, c, sb, 0.0, 1.0);
    }
    return;
  }
  // The static glaciers' snow is the cell's: what left it over the glacierized part runs off
  // with the glacier (the soil takes it over the open part only). With the soil model's snow
  // layers that is more than "snowcover_outflow" (the layers also hand water to the direct
  // runoff), so it is what the snow lost since its input.
  double snowMelt = 0.0;
  if (G.gSnowMelt.grid) {
    snowMelt = G.gSnowMelt.grid[r][c];
  } else if (layeredSnow && hruMode == 0 && !G.staticSnowIn.empty()) {
    // (Member cells of response units are not stepped: they take the master's outflow.)
    snowMelt = G.staticSnowIn[StaticCellIndex(r, c)] - (gSolid.grid[r][c] + gLiquid.grid[r][c]);
    if (gDeposition.grid && gMobileMass.grid && gInputMass.grid) {
      snowMelt += gDeposition.grid[r][c] + gMobileMass.grid[r][c] - gInputMass.grid[r][c];
    }
  } else {
    snowMelt = gOutflow.grid[r][c];
  }
  // Snow melt on firn counts as firn runoff; the static methods mark firn cells with 2.
  const double f = G.dynamic ? (G.firnTotal[r][c] > 0.0 ? 1.0 : 0.0) : (G.share[r][c] == 2.0 ? 1.0 : 0.0);
  firnStat->AddValue(r, c, sb, f * snowMelt + G.gFirnMelt.grid[r][c], g);
  iceStat->AddValue(r, c, sb, G.gIceMelt.grid[r][c], g);
  snowStat->AddValue(r, c, sb, (1.0 - f) * snowMelt, g);
  for (zonalstatistic* z : {firnStat, iceStat, snowStat}) z->AddValue(r, c, sb, 0.0, 1.0 - g);
  if (!G.dynamic) return;
  double& mb = G.gMassBalance.grid[r][c];
  mb += -snowMelt - G.gFirnMelt.grid[r][c] - G.gIceMelt.grid[r][c];
  if (gDeposition.grid && gMobileMass.grid && gInputMass.grid) {
    mb += gDeposition.grid[r][c] + gMobileMass.grid[r][c] - gInputMass.grid[r][c];
  }
  if (G.gEvaporation.grid) mb -= G.gEvaporation.grid[r][c];
  const double firn = G.firnTotal[r][c];
  G.sFirnWE.statistic->AddValue(r, c, sb, firn, g);
  G.sMb1.statistic->AddValue(r, c, sb, mb, g);
  G.sMb2.statistic->AddValue(r, c, sb, mb, g);
  G.sFirnWE.statistic->AddValue(r, c, sb, 0.0, 1.0 - g);
  G.sMb1.statistic->AddValue(r, c, sb, 0.0, 1.0 - g);
}

void schneemodellklasse::CompleteGlacierStep(long year, long month, long day, long hour) {
  GlacierPart& G = *glacier;
  for (Stat* s : {&G.sFirn, &G.sIce, &G.sSnowOnIce, &G.sNoGlacier, &G.sFirnWE, &G.sMb1, &G.sMb2}) {
    if (s->statistic) s->statistic->CompleteStep(year, month, day, hour, 1);
  }
  ZoneRecord* total = G.sGlac.statistic->Zones();
  if (mpiRank == 0) {
    const ZoneRecord* ice = G.sIce.statistic->Zones();
    const ZoneRecord* firn = G.sFirn.statistic->Zones();
    const ZoneRecord* snowOnIce = G.sSnowOnIce.statistic->Zones();
    for (int i = 1; i <= subbasinCount; ++i) {
      const auto k = static_cast<std::size_t>(i);
      const glacier::SubbasinGlacierShare& sh = G.shares[k];
      total[i].n = ice[i].n;
      total[i].RelCellSum = ice[i].RelCellSum;
      total[i].sx = 0.0;
      if (!sh.glacierised) continue;
      const double cells = sh.glacierCells + sh.openCells;
      const double a = cells > 0.0 ? sh.glacierCells / cells : 0.0;
      Qice_slr[k] = glacier::LinearStorageStep(Qice_slr[k], ice[i].Mean(), G.kice, a);
      Qfirn_slr[k] = glacier::LinearStorageStep(Qfirn_slr[k], firn[i].Mean(), G.kfirn, a);
      Qsnow_slr[k] = glacier::LinearStorageStep(Qsnow_slr[k], snowOnIce[i].Mean(), G.ksnow, a);
      total[i].sx = (Qice_slr[k] + Qfirn_slr[k] + Qsnow_slr[k]) * a * total[i].n;
      if (totalRunoff && !totalRunoff->empty() && k < (*totalRunoff)[0].size()) {
        (*totalRunoff)[0][k] = total[i].Mean();
      }
    }
  } else {
    for (int i = 0; i <= subbasinCount; ++i) total[i].n = total[i].sx = total[i].RelCellSum = 0.0;
  }
  G.sGlac.statistic->CompleteStep(year, month, day, hour, 1);
  if (G.dynamic) {
    const bool lastStepOfDay = hour + (timeStepMinutes + GetStepEndShift()) / 60.0 > 24.001;
    if (day == G.evalDay && month == G.evalMonth && lastStepOfDay) YearlyGlacierStep();
  }
}

void schneemodellklasse::WriteGlacierGrids() {
  GlacierPart& G = *glacier;
  WritePeriodicGrid(G.gFirnMelt.index, 1, false);
  WritePeriodicGrid(G.gIceMelt.index, 1, false);
  if (!G.dynamic) return;
  // The firn stack (its grid part holds the total) before the other glacier grids.
  WritePeriodicStack(G.firnIndex);
  for (GridSlot* s : {&G.gMassBalance, &G.gOldMassBalance, &G.gSolid, &G.gLiquid, &G.gTotal, &G.gSnowMelt}) {
    WritePeriodicGrid(s->index, 1, false);
  }
  if (snow::IsEnergyBalanceMethod(method)) {
    WritePeriodicGrid(G.gSurf.index, 1, false);
    WritePeriodicGrid(G.gTemp.index, 1, false);
  }
  WritePeriodicGrid(G.gEvaporation.index, 1, false);
}

void schneemodellklasse::YearlyGlacierStep() {
  GlacierPart& G = *glacier;
  const double M = G.maxSnowPack, rNew = G.listSettings.relSizeNewGlacier;
  const int L = G.firnLevels;
  if (shareChangeBefore) shareChangeBefore();
  for (int r = firstRow; r <= lastRow; ++r) {
    int c0 = 0, c1 = -1;
    ActiveColumns(r, c0, c1);
    for (int c = c0; c <= c1; ++c) {
      if (zoneGrid[r][c] == nodata || (mpiRegions && mpiRegions[r][c] != mpiRank)) continue;
      if (subbasinGrid[r][c] == nodata) continue;
      const double g = G.share[r][c];
      glacier::SnowPair cell{gTotal.grid[r][c], gSolid.grid[r][c], gLiquid.grid[r][c]};
      glacier::SnowPair part{G.gTotal.grid[r][c], G.gSolid.grid[r][c], G.gLiquid.grid[r][c]};
      double* levels = G.firn[r][c];
      if (g > 0.0) {
        if (g < 1.0) {
          const double x = glacier::MoveSnowToGlacierPart(cell, part, M, (1.0 - g) / g);
          G.gMassBalance.grid[r][c] += x;
          if (layeredSnow && x > 0.0) AddToSnowLayers(r, c, false, 1.0, -x, 0.0);
        } else {
          cell = glacier::SnowPair{};
        }
        G.gCodeOld.grid[r][c] = G.code[r][c];
        double sum = 0.0;
        for (int k = L; k >= 2; --k) {
          levels[k] = levels[k - 1] == nodata ? 0.0 : levels[k - 1];
          sum += levels[k];
        }
        if (L >= 1) {
          levels[1] = part.total;
          sum += part.total;
        }
        levels[0] = sum;
        G.firnTotal[r][c] = sum;
        part = glacier::SnowPair{};
      } else if (cell.total > M) {
        // Deep snow on an open cell starts a glacier cell of share r. A cell of no glacier (code 0
        // or below) is marked for a code, which the glacier update gives it.
        if (!(G.code[r][c] > 0.0)) {
          G.code[r][c] = -1.0;
        } else {
          G.gCodeOld.grid[r][c] = G.code[r][c];
        }
        G.share[r][c] = rNew;
        G.gShareOld.grid[r][c] = rNew;
        part = cell;
        const double x = glacier::MoveSnowToGlacierPart(cell, part, M, (1.0 - rNew) / rNew);
        G.gMassBalance.grid[r][c] += x;
        if (layeredSnow && x > 0.0) AddToSnowLayers(r, c, false, 1.0, -x, 0.0);
        for (int k = 2; k <= L; ++k) levels[k] = 0.0;
        const double firn = L >= 1 ? part.total : 0.0;
        if (L >= 1) levels[1] = firn;
        levels[0] = firn;
        G.firnTotal[r][c] = firn;
        part = glacier::SnowPair{};
        G.gMassBalance.grid[r][c] = firn;
        G.gOldMassBalance.grid[r][c] = firn;
      }
      gTotal.grid[r][c] = cell.total;
      gSolid.grid[r][c] = cell.solid;
      gLiquid.grid[r][c] = cell.liquid;
      G.gTotal.grid[r][c] = part.total;
      G.gSolid.grid[r][c] = part.solid;
      G.gLiquid.grid[r][c] = part.liquid;
    }
  }
  for (int index : {G.gShareOld.index, G.gCodeOld.index, G.gMassBalance.index, G.gOldMassBalance.index, G.firnIndex,
                    G.shareIndex, G.codeIndex}) {
    MPIGatherGrid(index);
  }
  MPIGatherStack(G.firnIndex);
  if (mpiRank == 0) {
    UpdateGlaciers();
    RedistributeLostMassBalance(-1);
  }
  for (int index : {G.shareIndex, G.codeIndex, G.gMassBalance.index, G.gOldMassBalance.index, G.firnIndex}) {
    MPIScatterGrid(index);
  }
  MPIScatterStack(G.firnIndex);
  if (mpiRank == 0) {
    *log << "DEBUG: glaciers changed, updating glaicerlist now..."
         << "[end-entry]";
  }
  std::vector<double> runoffStorage(G.shares.size(), 0.0);
  for (std::size_t i = 1; mpiRank == 0 && i < G.shares.size(); ++i) runoffStorage[i] = GlacierRunoffStorageContentMm(i);
  ComputeSubbasinGlacierShares(true);
  if (mpiRank == 0) {
    runoffStorageRecountMm.resize(G.shares.size(), 0.0);
    for (std::size_t i = 1; i < G.shares.size(); ++i) {
      runoffStorageRecountMm[i] += GlacierRunoffStorageContentMm(i) - runoffStorage[i];
    }
  }
  for (int r = firstRow; r <= lastRow; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      if (subbasinGrid[r][c] == nodata || (mpiRegions && mpiRegions[r][c] != mpiRank)) continue;
      if (G.share[r][c] > 0.0) {
        G.gOldMassBalance.grid[r][c] = G.gMassBalance.grid[r][c];
      } else {
        G.gOldMassBalance.grid[r][c] = 0.0;
        G.gMassBalance.grid[r][c] = 0.0;
      }
    }
  }
  if (shareChangeAfter) shareChangeAfter();
}

}  // namespace kalmo
