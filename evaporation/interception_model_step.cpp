// The interception step: per cell the snow canopy (methods above 20), then the liquid
// interception of every vegetation layer; the statistics and the glacier part follow in one
// pass over the cells in row order, so that they do not depend on the thread count.

#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "evaporation/interception_model.h"
#include "framework/diagnostics_log.h"
#include "framework/patient_wait.h"
#include "tables/landuse_table_entry.h"

namespace kalmo {

namespace {

// Glacier share 0 .. 1 of a cell (0 without the grid or for a value that is no number).
double GlacierShareAt(GridMatrix glacier, int r, int c) {
  if (!glacier) return 0.0;
  const double f = glacier[r][c];
  return f > 0.0 ? std::min(f, 1.0) : 0.0;
}

// From this share on AddCellStatistics sets the cell's storage and evaporation to zero, while
// ComputeCell skips a cell only at a share of 1. A share of 0.999995 is therefore computed,
// counted with its tiny weight and then zeroed.
constexpr double kFullGlacier = 0.99999;

}  // namespace

bool interzeptionsmodellklasse::IsOwnDomainCell(int r, int c) const {
  // The negated comparison also puts a NaN zone outside the domain. Without a region grid, every
  // cell with a zone belongs to this process.
  if (!(zoneGrid[r][c] > nodata)) return false;
  return !mpiRegions || mpiRegions[r][c] == static_cast<double>(mpiRank);
}

// Maps the zone code of a cell to its rank in the statistics, or to -1 for a negative, NaN or too
// large code or a missing table. The range is tested before the cast because converting such a
// double to an unsigned integer is undefined; a code of 3.7 counts as 3.
int interzeptionsmodellklasse::ZoneIndex(int r, int c) const {
  const double v = zoneGrid[r][c];
  if (!(v >= 0.0) || v > static_cast<double>(maxZoneCode) || !ZoneRankTable) return -1;
  const auto code = static_cast<std::size_t>(v);
  return code < ZoneRankTable->size() ? (*ZoneRankTable)[code] : -1;
}

// Returns 0 when the module is off and 1 after a completed step. All processes must get here in
// the same step, since the failure check below is a collective call.
int interzeptionsmodellklasse::RunTimeStep(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year) {
  if (moduleFlag == 0) return 0;
  teilmodellklasse::RunTimeStep(hour, day, month, year);

  // The statistics must be empty before AddCellStatistics adds the cells of this step. They are
  // used without a null test, so set-up must have made one for each slot from 0 to layerCount.
  for (int l = 0; l <= layerCount; ++l) {
    const auto k = static_cast<std::size_t>(l);
    evaporation[k].statistic->ResetStep();
    storage[k].statistic->ResetStep();
    throughfall[k].statistic->ResetStep();
  }
  for (int t = 1; t <= tracerCount; ++t) tracerStates[static_cast<std::size_t>(t)].statistic->ResetStep();
  if (snowCanopy) {
    // The irrigation water in the precipitation stays liquid on the canopy; its grid is made
    // after this model is set up (none without irrigation).
    if (!irrigationLooked) {
      // The search is made once, in the first step with the snow canopy. A missing grid is
      // remembered too, as a null pointer.
      const int i = FindGrid("irrigation_amounts");
      irrigationAmounts = i > 0 ? (*gridTable)[i].grid : nullptr;
      irrigationLooked = true;
    }
    PushDailyTemperature();
    for (OutputGrid& g : canopy) {
      if (g.statistic) g.statistic->ResetStep();
    }
  }

  cellFailure = 0;
  const int first = firstRow, last = lastRow;
#pragma omp parallel
  {
    // Each thread has its own work space, so cells computed at the same time do not overwrite each
    // other's layers. The extra element lets layer l sit at index l.
    std::vector<InterceptionLayer> layers(static_cast<std::size_t>(layerCount) + 1);
#pragma omp for schedule(runtime)
    for (int r = first; r <= last; ++r) {
      int c0 = 1, c1 = ncols;
      // The row's extent limits the columns visited and is clamped to the grid; a row without an
      // extent is visited in full, and one whose first column lies behind its last is skipped.
      if (static_cast<std::size_t>(r) < rowExtents.size()) {
        c0 = std::max(rowExtents[static_cast<std::size_t>(r)].first, 1);
        c1 = std::min(rowExtents[static_cast<std::size_t>(r)].last, ncols);
      }
      for (int c = c0; c <= c1; ++c) ComputeCell(r, c, layers.data());
    }
  }
  // Every process stops together: the others would wait in the statistics otherwise.
  int anyFailure = 0;
  // The maximum over all processes is 0 only if none of them failed. The parallel region has ended
  // by now, so cellFailure is final.
  patient::Allreduce(&cellFailure, &anyFailure, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  if (anyFailure != 0 && cellFailure == 0) {
    Fatal(*log, anyFailure, "a land-use grid of ", moduleName,
          " holds no index of the land-use table on another process");
  }
  if (cellFailure != 0) {
    Fatal(*log, cellFailure, "the land-use grid \"landuse", cellFailureLayer, "\" holds ", cellFailureValue, " at row ",
          cellFailureRow, ", column ", cellFailureColumn, ", which is no index of the land-use table (1 to ",
          static_cast<long long>(landuseTable ? landuseTable->size() : 1) - 1, ") in ", moduleName);
  }

  // This pass is serial because the zone sums are updated without locks. The column limits must
  // match those of the parallel loop, or cells would be counted that were not computed.
  for (int r = first; r <= last; ++r) {
    int c0 = 1, c1 = ncols;
    if (static_cast<std::size_t>(r) < rowExtents.size()) {
      c0 = std::max(rowExtents[static_cast<std::size_t>(r)].first, 1);
      c1 = std::min(rowExtents[static_cast<std::size_t>(r)].last, ncols);
    }
    for (int c = c0; c <= c1; ++c) AddCellStatistics(r, c);
  }
  CompleteStep();
  return 1;
}

// Computes one cell from top to bottom: canopy aggregates, snow canopy, the gathering of layer
// values, tracers, liquid interception, and the return of the results to the grids. It reads the
// storage left by the previous step and replaces it, so it may run only once per cell and step.
void interzeptionsmodellklasse::ComputeCell(int r, int c, InterceptionLayer* layers) {
  const int n = layerCount;
  if (!IsOwnDomainCell(r, c)) {
    for (int l = 0; l <= n; ++l) {
      evaporation[static_cast<std::size_t>(l)].grid[r][c] = nodata;
      throughfall[static_cast<std::size_t>(l)].grid[r][c] = nodata;
    }
    return;
  }
  const double f = GlacierShareAt(glacierShare, r, c);
  if (f >= 1.0) {
    // All glacier: the statistics pass sets the cell. The snow model takes its air from the
    // sub-canopy grids, so they must hold the open air here and not a value left from before.
    if (snowCanopy) OpenAirOnGlacier(r, c);
    return;
  }
  double p = waterInput[r][c];

  // Aggregates of the vegetation layers for the canopy (layers without values left out).
  double laiSum = 0.0, largestRoughness = 0.0, smallestIntercept = 3000.0, smallestCanopy = 3000.0;
  for (int l = 1; l <= n; ++l) {
    const auto k = static_cast<std::size_t>(l);
    if (leafAreaIndex[k][r][c] > nodata) laiSum += leafAreaIndex[k][r][c];
    // The maximum starts at 0, so a negative roughness is ignored without a test of its own.
    largestRoughness = std::max(largestRoughness, roughness[k][r][c]);
    // Both minima start at 3000, which makes that an upper limit: resistances of 80 and 120 give
    // 80, while 3500 and 4000, or no values at all, give 3000.
    if (interceptResistance[k][r][c] > nodata)
      smallestIntercept = std::min(smallestIntercept, interceptResistance[k][r][c]);
    if (canopyResistance[k][r][c] > nodata) smallestCanopy = std::min(smallestCanopy, canopyResistance[k][r][c]);
  }
  // The canopy turns the precipitation into the water that reaches the layers below, so it must
  // run before the tracers and InterceptLayers use p.
  if (snowCanopy) p = CanopyCell(r, c, p, laiSum, largestRoughness, smallestIntercept, smallestCanopy);

  const std::size_t tableSize = landuseTable ? landuseTable->size() : 0;
  for (int l = 1; l <= n; ++l) {
    const auto k = static_cast<std::size_t>(l);
    InterceptionLayer& layer = layers[l];
    const double code = std::trunc(landuse[k][r][c]);
    layer.vegetated = code > nodata;
    double intercepCap = -1.0;
    if (layer.vegetated) {
      // Valid codes run from 1 to one less than the table size: with 21 entries 20 is accepted, 0
      // and 21 are not. Without a table the size is 0 and every code fails.
      if (code >= 1.0 && code < static_cast<double>(tableSize)) {
        intercepCap = (*landuseTable)[static_cast<std::size_t>(code)].GetIntercepCap();
      } else {
        // An OpenMP loop cannot be left early, so the layer counts as bare and the cell is
        // finished; RunTimeStep stops the run after the loop.
        layer.vegetated = false;
#pragma omp critical(kalmo_interception_failure)
        {
          // Keeps the failure with the smallest row, then the smallest column, so that the message
          // does not depend on thread timing. Of failures at (12, 4) and (9, 30) the second is
          // reported; within a cell the uppermost layer stays.
          if (cellFailure == 0 || r < cellFailureRow || (r == cellFailureRow && c < cellFailureColumn)) {
            cellFailure = 33;
            cellFailureValue = landuse[k][r][c];
            cellFailureRow = r;
            cellFailureColumn = c;
            cellFailureLayer = l;
          }
        }
      }
    }
    layer.capacity = InterceptionCapacity(intercepCap, leafAreaIndex[k][r][c], maxWaterLayerThickness);
    layer.coverage = coverage[k][r][c];
    layer.storage = storage[k].grid[r][c];
    layer.potTranspiration = potTranspiration[k][r][c];
    layer.potInterceptionEvap = potInterceptionEvap[k][r][c];
  }

  // Tracers are followed for a single layer only, and before InterceptLayers, because they need
  // the storage at the start of the step. With p 10, coverage 0.8, storage 1 and capacity 2, 2
  // falls through directly, the store fills to 9 and 7 overflows.
  if (n <= 1 && tracerCount > 0) {
    const InterceptionLayer& l1 = layers[1];
    const double before = l1.storage;
    double pre = p, overflow = 0.0, filled = before;
    if (l1.vegetated) {
      pre = (1.0 - l1.coverage) * p;
      filled = before + p * l1.coverage;
      overflow = filled > l1.capacity ? filled - l1.capacity : 0.0;
    }
    ComputeSingleLayerTracers(r, c, p, before, layers[1], pre, overflow);
  }

  InterceptionTotals totals;
  totals.potTranspiration = potTranspiration[0][r][c];
  InterceptLayers(demandDigit, p, layers, n, totals);

  for (int l = 1; l <= n; ++l) {
    const auto k = static_cast<std::size_t>(l);
    storage[k].grid[r][c] = layers[l].storage;
    evaporation[k].grid[r][c] = layers[l].evaporation;
    throughfall[k].grid[r][c] = layers[l].throughfall;
    // The potential transpiration is overwritten as well, so whoever reads these grids later in
    // the step sees what interception has left of it.
    potTranspiration[k][r][c] = layers[l].potTranspiration;
  }
  storage[0].grid[r][c] = totals.storage;
  evaporation[0].grid[r][c] = totals.evaporation;
  throughfall[0].grid[r][c] = totals.throughfall;
  potTranspiration[0][r][c] = totals.potTranspiration;
}

// The storage grid holds a concentration for evaporating tracers and a mass for the others, and
// the flux grid ends as the concentration of the throughfall for both. The decay comes first, so
// water caught in this step does not decay yet.
void interzeptionsmodellklasse::ComputeSingleLayerTracers(int r, int c, double p, double storageBefore,
                                                          InterceptionLayer& layer, double throughfallBeforeOverflow,
                                                          double overflow) {
  const double vcf = layer.vegetated ? layer.coverage : 0.0;
  const double filled = storageBefore + p * vcf;
  const double throughfallAfter = throughfallBeforeOverflow + overflow;
  for (int t = 1; t <= tracerCount; ++t) {
    const TracerRecord& tracer = (*tracerTable)[static_cast<std::size_t>(t)];
    TracerState& state = tracerStates[static_cast<std::size_t>(t)];
    double& cs = state.storageGrid[r][c];
    double& cout = state.fluxGrid[r][c];
    const double cin = state.inputGrid ? state.inputGrid[r][c] : 0.0;
    // Filling.
    if (tracer.radioactive) cs *= tracer.decayFactor;
    if (tracer.evaporating) {
      cout = cin;
      cs = MixConcentration(cs, cin, storageBefore, p * vcf);
    } else {
      cout = cin * throughfallBeforeOverflow;
      cs += cin * vcf * p;
    }
    // Overflow above the capacity.
    if (overflow > 0.0) {
      if (tracer.evaporating) {
        cout = MixConcentration(cs, cout, overflow, throughfallBeforeOverflow);
      } else {
        // The overflow takes its share of the stored mass, limited by the highest concentration
        // the water can carry. With a mass of 41, 7 of 9 overflowing and max_conc 3, the share is
        // 31.9 but only 21 leaves; 20 stays in the store.
        double m = filled > 0.0 ? overflow / filled * cs : 0.0;
        m = std::min(m, overflow * tracer.max_conc);
        cs -= m;
        cout += m;
      }
    }
    // Masses back to concentrations of the throughfall.
    if (!tracer.evaporating) cout = throughfallAfter > 0.0 ? cout / throughfallAfter : 0.0;
  }
}

void interzeptionsmodellklasse::AddTracerStorage(int r, int c, double storageValue) {
  const int zone = ZoneIndex(r, c);
  // Zone ranks include zoneCount itself, so the zone table needs zoneCount + 1 records.
  if (zone < 0 || zone > zoneCount) return;
  const double a = relCellArea && relCellArea[r] && relCellArea[r][c] > nodata ? relCellArea[r][c] : 1.0;
  for (int t = 1; t <= tracerCount; ++t) {
    const TracerRecord& tracer = (*tracerTable)[static_cast<std::size_t>(t)];
    TracerState& state = tracerStates[static_cast<std::size_t>(t)];
    ZoneRecord& z = state.zones[static_cast<std::size_t>(zone)];
    const double cs = state.storageGrid[r][c];
    // Concentrations are weighted with the water that holds them: 2 mm at 5 and 1 mm at 2 give 12
    // over 3, a mean of 4, for equal cell areas. Masses need no such weight, so each cell counts
    // once.
    if (tracer.evaporating) {
      z.sx += cs * a * storageValue;
      z.n += storageValue;
      z.RelCellSum += a * storageValue;
    } else {
      z.sx += cs * a;
      z.n += 1.0;
      z.RelCellSum += a;
    }
  }
}

// Splits the cell by its glacier share: the computed values count with the ice-free part, zeros
// with the rest. For a share of 0.25 and an evaporation of 2 the weighted mean is 1.5.
void interzeptionsmodellklasse::AddCellStatistics(int r, int c) {
  if (!IsOwnDomainCell(r, c)) return;
  const int zone = ZoneIndex(r, c);
  const double f = GlacierShareAt(glacierShare, r, c);
  const double w = 1.0 - f;
  if (f < 1.0) {
    for (int l = 0; l <= layerCount; ++l) {
      const auto k = static_cast<std::size_t>(l);
      evaporation[k].statistic->AddValue(r, c, zone, evaporation[k].grid[r][c], w);
      storage[k].statistic->AddValue(r, c, zone, storage[k].grid[r][c], w);
      throughfall[k].statistic->AddValue(r, c, zone, throughfall[k].grid[r][c], w);
    }
    if (layerCount <= 1 && tracerCount > 0) AddTracerStorage(r, c, storage[1].grid[r][c]);
    if (snowCanopy) {
      for (OutputGrid& g : canopy) {
        if (g.statistic) g.statistic->AddValue(r, c, zone, g.grid[r][c], w);
      }
    }
  }
  if (f > 0.0) {
    // Zeroing must wait until the computed values have entered the statistics above.
    if (f >= kFullGlacier) {
      for (int l = 0; l <= layerCount; ++l) {
        const auto k = static_cast<std::size_t>(l);
        evaporation[k].grid[r][c] = 0.0;
        storage[k].grid[r][c] = 0.0;
      }
      throughfall[0].grid[r][c] = 0.0;
    }
    if (tracerCount > 0) AddTracerStorage(r, c, storage[0].grid[r][c]);
    for (int l = 0; l <= layerCount; ++l) {
      const auto k = static_cast<std::size_t>(l);
      evaporation[k].statistic->AddValue(r, c, zone, 0.0, f);
      storage[k].statistic->AddValue(r, c, zone, 0.0, f);
      throughfall[k].statistic->AddValue(r, c, zone, 0.0, f);
    }
  }
}

}  // namespace kalmo
