// End of the snow step: response-unit copies, statistics and the periodic grid output.

#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "framework/grid_table.h"
#include "snow/schneemodellklasse_glacier.h"
#include "framework/zonalstatistic_steps.h"

namespace kalmo {

// Each process writes the values of the master cells it owns into a flat buffer, the buffers are
// summed over the processes, and the cells that are no masters then take their unit's slice. The
// sum is a collective call, so all processes have to get past the first test alike or the others
// wait forever.
void schneemodellklasse::CopyFromMasterCells() {
  if (hruMode == 0 || !hruGrid || !masterHruGrid || !hruList) return;
  const bool energy = snow::IsEnergyBalanceMethod(method);
  const bool slides = snow::IsSlideMethod(method);
  // The position in this vector is the index g in both buffers, and the optional groups lengthen
  // it: 10 grids, 12 with energy balance, 13 with slides, 15 with both. A different method on one
  // process would break the exchange.
  std::vector<GridMatrix> grids = {gTotal.grid, gSolid.grid, gLiquid.grid, gDays.grid,    gAge.grid,
                                   gSnow.grid,  gRain.grid,  albedo,       gOutflow.grid, gMelt.grid};
  if (energy) grids.insert(grids.end(), {gPack.grid, gSurf.grid});
  if (slides) grids.insert(grids.end(), {gInputMass.grid, gMobileMass.grid, gDeposition.grid});
  // A unit's master cell may lie on another process: every master's values go to all processes
  // in one exchange, each unit contributed by the process that owns its master (the sum is exact).
  const std::size_t units = hruList->size(), per = grids.size();
  // Unit u holds the slots from u * per on: with 10 grids, unit 3 has slots 30 to 39. Slots nobody
  // fills stay 0.0 and add nothing to the sum.
  std::vector<double> local(units * per, 0.0), master(units * per, 0.0);
  for (std::size_t u = 0; u < units; ++u) {
    const HydrologicResponseUnit& unit = (*hruList)[u];
    const int mr = static_cast<int>(unit.masterRow), mc = static_cast<int>(unit.masterColumn);
    if (unit.masterRank != mpiRank || mr < firstRow || mr > lastRow) continue;
    for (std::size_t g = 0; g < per; ++g) local[u * per + g] = grids[g] ? grids[g][mr][mc] : 0.0;
  }
  MPI_Allreduce(local.data(), master.data(), static_cast<int>(local.size()), MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
#pragma omp parallel for schedule(runtime)
  for (int r = firstRow; r <= lastRow; ++r) {
    int c0 = 0, c1 = -1;
    ActiveColumns(r, c0, c1);
    for (int c = c0; c <= c1; ++c) {
      if (zoneGrid[r][c] == nodata || (mpiRegions && mpiRegions[r][c] != mpiRank)) continue;
      // A cell with a value in masterHruGrid keeps its own results and is not overwritten.
      if (masterHruGrid[r][c] != nodata) continue;
      const auto u = static_cast<std::size_t>(hruGrid[r][c]);
      // The negated comparison also catches NaN. The error is only noted here, because an
      // exception must not leave a parallel loop; EndTimeStep calls ReportFatalAfterLoop once the
      // copies are done.
      if (!(hruGrid[r][c] >= 0) || u >= units) {
        loopFatal.store(3);
        continue;
      }
      for (std::size_t g = 0; g < per; ++g) {
        if (grids[g]) grids[g][r][c] = master[u * per + g] + 0.0;  // -0 as the sum of several processes gives it
      }
    }
  }
}

// Works as a balance: with 50 before, 2 frozen in from the ground and 45 in the pack now, 7 have
// left it. It has to run before CopyFromMasterCells, which hands gOutflow and gMelt on to the
// other cells of a unit.
void schneemodellklasse::BookLayeredSnowOutflow() {
  if (!layeredSnow || layeredPackAndOutflow.empty()) return;
  // The soil model has moved the pack's water through its layers: what left the pack in the
  // step is what this model's step left in it and let out, with the water that froze into its
  // base from the ground, less what the pack holds now.
#pragma omp parallel for schedule(runtime)
  for (int r = firstRow; r <= lastRow; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      const double before = layeredPackAndOutflow[LayeredIndex(r, c)];
      // NaN marks a cell without a booked value; its gOutflow and gMelt stay as they are.
      if (std::isnan(before)) continue;
      const double frozen = standingFrozen ? standingFrozen[r][c] : 0.0;
      const double outflow = before + frozen - (gSolid.grid[r][c] + gLiquid.grid[r][c]);
      gOutflow.grid[r][c] = outflow;
      gMelt.grid[r][c] = layeredMelted[LayeredIndex(r, c)] ? outflow : 0.0;
    }
  }
}

// The order matters: the outflow is booked before the unit copies are made, loop errors are
// reported before slides are moved, and the statistics and grids come last so that they see the
// final state of the step. RunTimeStep is called even when moduleFlag is 0; the rest is then
// skipped.
int schneemodellklasse::EndTimeStep(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year) {
  RunTimeStep(hour, day, month, year);
  if (moduleFlag == 0) return 0;
  loopFatal = 0;
  BookLayeredSnowOutflow();
  CopyFromMasterCells();
  ReportFatalAfterLoop();
  RedistributeSlides();

  const bool energy = snow::IsEnergyBalanceMethod(method);
  const bool slides = snow::IsSlideMethod(method);
  const int maxCode = static_cast<int>(ZoneRankTable->size()) - 1;
  // Temperatures up to one above nodata count as missing and stay out of the means. With a nodata
  // of -9999 the bound would be -9998.
  const double warmEnough = nodata + 1.0;
  // One thread, cells in band order: the zone sums are the same for any thread count.
  for (int r = firstRow; r <= lastRow; ++r) {
    int c0 = 0, c1 = -1;
    ActiveColumns(r, c0, c1);
    for (int c = c0; c <= c1; ++c) {
      const double zv = zoneGrid[r][c];
      if (zv == nodata || (mpiRegions && mpiRegions[r][c] != mpiRank)) continue;
      const int code = static_cast<int>(zv);
      // A zone code outside the table gives z = -1. AddValue still receives such a cell, but the
      // tracer part below leaves it out, since z is an index there.
      const int z = code >= 0 && code <= maxCode ? (*ZoneRankTable)[static_cast<std::size_t>(code)] : -1;
      const double s = gSolid.grid[r][c], l = gLiquid.grid[r][c];
      sTotal.statistic->AddValue(r, c, z, s + l, 1.0);
      sOutflow.statistic->AddValue(r, c, z, gOutflow.grid[r][c], 1.0);
      sMelt.statistic->AddValue(r, c, z, gMelt.grid[r][c], 1.0);
      sDays.statistic->AddValue(r, c, z, gDays.grid[r][c], 1.0);
      sAge.statistic->AddValue(r, c, z, gAge.grid[r][c], 1.0);
      sSnow.statistic->AddValue(r, c, z, gSnow.grid[r][c], 1.0);
      sRain.statistic->AddValue(r, c, z, gRain.grid[r][c], 1.0);
      sAlbedo.statistic->AddValue(r, c, z, albedo[r][c], 1.0);
      if (energy) {
        if (gPack.grid[r][c] > warmEnough) sPack.statistic->AddValue(r, c, z, gPack.grid[r][c], 1.0);
        if (gSurf.grid[r][c] > warmEnough) sSurf.statistic->AddValue(r, c, z, gSurf.grid[r][c], 1.0);
      }
      if (slides) {
        sInputMass.statistic->AddValue(r, c, z, gInputMass.grid[r][c], 1.0);
        sMobileMass.statistic->AddValue(r, c, z, gMobileMass.grid[r][c], 1.0);
        sDeposition.statistic->AddValue(r, c, z, gDeposition.grid[r][c], 1.0);
      }
      if (permafrost) sThaw.statistic->AddValue(r, c, z, thawDepth[r][c], 1.0);
      if (glacier) AddGlacierStatistics(r, c, z);
      // The tracers of the snow model stay off glacier cells.
      if (z < 0 || (glacier && glacier::ClippedShare(glacier->share[r][c]) > 0.0)) continue;
      const double a = relCellArea ? relCellArea[r][c] : 1.0;
      const double v = s + l;
      for (int i = 1; i <= tracerCount; ++i) {
        TracerState& ts = tracerStates[static_cast<std::size_t>(i)];
        if (!ts.storageGrid || ts.zones.empty()) continue;
        ZoneRecord& zr = ts.zones[static_cast<std::size_t>(z)];
        const double conc = ts.storageGrid[r][c];
        // Evaporating tracers are weighted by stored water as well as by area. With conc 2, a 0.5
        // and v 10, sx grows by 10 and RelCellSum by 5, so their quotient is again 2; an empty
        // pack adds nothing. For the others each cell counts by its area alone.
        if ((*tracerTable)[static_cast<std::size_t>(i)].evaporating) {
          zr.sx += conc * a * v;
          zr.n += v;
          zr.RelCellSum += v * a;
        } else {
          zr.sx += conc * a;
          zr.n += 1;
          zr.RelCellSum += a;
        }
      }
    }
  }
  const long y = static_cast<long>(year), mo = static_cast<long>(month), d = static_cast<long>(day),
             h = static_cast<long>(hour);
  {
    std::vector<zonalstatistic*> tables;
    // The list is the same for every method; a statistic that was not created enters it as a null
    // pointer.
    for (Stat* st : {&sTotal, &sOutflow, &sMelt, &sDays, &sAge, &sSnow, &sRain, &sAlbedo, &sPack, &sSurf, &sInputMass,
                     &sMobileMass, &sDeposition, &sThaw}) {
      tables.push_back(st->statistic.get());
    }
    CompleteSteps(tables, y, mo, d, h);
  }
  if (glacier) CompleteGlacierStep(y, mo, d, h);
  for (GridSlot* g : {&gTotal, &gSolid, &gLiquid, &gDays, &gAge, &gSnow, &gRain, &gOutflow, &gMelt}) {
    WritePeriodicGrid(g->index, 1, false);
  }
  if (slides) {
    for (GridSlot* g : {&gInputMass, &gMobileMass, &gDeposition}) WritePeriodicGrid(g->index, 1, false);
  }
  if (energy) {
    WritePeriodicGrid(gPack.index, 1, false);
    WritePeriodicGrid(gSurf.index, 1, false);
  }
  if (glacier) WriteGlacierGrids();
  // Tracers are numbered from 1. Their step is completed only here, after the cell loop has filled
  // the zone records.
  for (int i = 1; i <= tracerCount; ++i) {
    TracerState& ts = tracerStates[static_cast<std::size_t>(i)];
    if (ts.statistic) ts.statistic->CompleteStep(y, mo, d, h, 1);
    if (ts.storageIndex > 0) WritePeriodicGrid(ts.storageIndex, 1, false);
  }
  return 0;
}

}  // namespace kalmo
