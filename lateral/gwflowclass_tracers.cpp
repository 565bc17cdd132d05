// The tracers of the groundwater model: per tracer and layer a concentration grid with its
// table over the zones, the decay of radioactive tracers at the start of every sub-step, and
// the mixing of each layer with the water the sub-step moves between cells and layers. Layer
// 1's grids are shared with the soil model, which reads and sets the concentration of the
// groundwater below its columns.

#include <algorithm>
#include <cmath>

#include "framework/diagnostics_log.h"
#include "framework/text_helpers.h"
#include "lateral/gwflowclass.h"

namespace kalmo {

void gwflowclass::InitTracers(int& errorCodeOut, int count, TracerTable* table, StatisticsRegistryEntry* registry,
                              int registrySize) {
  errorCodeOut = 0;
  if (moduleFlag == 0) return;
  try {
    ReleaseTracers(true);
    tracerTable = table;
    tracerCount = table ? std::clamp(count, 0, static_cast<int>(table->size()) - 1) : 0;
    if (tracerCount == 0) return;
    tracers.resize(static_cast<std::size_t>(tracerCount) + 1);
    for (int t = 1; t <= tracerCount; ++t) SetUpTracer(t, registry, registrySize);
    // The mixed concentrations, one grid per tracer, after all layer grids.
    for (int t = 1; t <= tracerCount; ++t) {
      Tracer& tracer = tracers[static_cast<std::size_t>(t)];
      tracer.mixed.Allocate(extFirst, extLast, nrows, ncols, nodata);
      tracer.before.Allocate(extFirst, extLast, nrows, ncols, nodata);
      const std::string name = FormatText("concflux_tracer_%d_%s", t, moduleName.c_str());
      tracer.mixedIndex = RegisterGridAtFreeIndex(name, tracer.mixed.Matrix(), nullptr, 1, name, 0, extFirst, extLast);
    }
    mixWater.Allocate(extFirst, extLast, nrows, ncols, 0.0);
    mixing.assign(static_cast<std::size_t>(tracerCount), TracerMixing{});
  } catch (int code) {
    errorCodeOut = code;
  } catch (...) {
    errorCodeOut = kUnexpectedErrorCode;
  }
}

void gwflowclass::SetUpTracer(int t, StatisticsRegistryEntry* registry, int registrySize) {
  TracerRecord& record = (*tracerTable)[static_cast<std::size_t>(t)];
  Tracer& tracer = tracers[static_cast<std::size_t>(t)];
  tracer.radioactive = record.radioactive != 0;
  tracer.halfTime = record.half_time;
  UpdateDecayFactors();
  if (tracer.radioactive) record.decayFactor = tracer.decayFactor;
  const std::string name3 = record.name.substr(0, std::min<std::size_t>(3, record.name.size()));
  const std::string module4 = moduleName.substr(0, std::min<std::size_t>(4, moduleName.size()));

  tracer.layers.resize(static_cast<std::size_t>(layerCount) + 1);
  for (int k = 1; k <= layerCount; ++k) {
    TracerLayer& tl = tracer.layers[static_cast<std::size_t>(k)];
    tl.zones.assign(static_cast<std::size_t>(zoneCount) + 1, ZoneRecord{});
    if (ZoneTable) {
      for (int z = 0; z <= zoneCount && z < static_cast<int>(ZoneTable->size()); ++z) {
        tl.zones[static_cast<std::size_t>(z)].zonenwert = (*ZoneTable)[static_cast<std::size_t>(z)].zonenwert;
        tl.zones[static_cast<std::size_t>(z)].rel = (*ZoneTable)[static_cast<std::size_t>(z)].rel;
      }
    }
    tl.statisticsFile =
        FormatText("%s%s%s%d.%s", record.path.c_str(), name3.c_str(), module4.c_str(), k, record.statext.c_str());
    int failed = 0;
    tl.statistic =
        std::make_unique<zonalstatistic>(failed, log, relCellArea, nrows, ncols, tl.zones.data(), zoneCount,
                                         record.statcode, 99, tl.statisticsFile, outputDirectory, 0, nullptr);
    if (failed != 0) throw 1;
    tl.statistic->WriteHeader(
        FormatText("tracer concentration for tracer %d in layer %d (%s) ", t, k, record.name.c_str()), moduleName,
        registry, registrySize);

    if (gridTable->FirstFreeIndex() >= GridTable::kFullIndex) {
      Fatal(*log, 12, "no free grid left ", GridTable::kFullIndex);
    }
    tl.storageFile =
        FormatText("%s%s%d%s.%s", record.path.c_str(), name3.c_str(), k, module4.c_str(), record.gridext.c_str());
    tl.storage.Allocate(extFirst, extLast, nrows, ncols, nodata);
    double* s = tl.storage.data();
    if (gridReadFlag == 1) {
      GridMatrix read = nullptr;
      ReadGrid(tl.storageFile, read, 0, true, false, nodata, false, false, false, true, kStateGrid);
      CheckStateGrid(read, tl.storageFile,
                     StorageRange(FormatText("concstor_tracer_%d_layer_%d_%s", t, k, moduleName.c_str())));
      for (int r = extFirst; r <= extLast; ++r) {
        if (!read || !read[r]) continue;
        for (int c = 1; c <= ncols; ++c) s[(r - 1) * ncols + c - 1] = read[r][c];
      }
      if (read) FreeMatrix(read, extFirst, extLast, 1, ncols, nrows);
    } else {
      // Every layer holds a concentration, as the mixing and the soil model take it: the
      // start value is the tracer's groundwater concentration whatever kind of tracer it is.
      for (int r = firstRow; r <= lastRow; ++r) {
        for (int c = 1; c <= ncols; ++c) {
          if (OwnCell(r, c)) s[(r - 1) * ncols + c - 1] = record.gwini;
        }
      }
    }
    tl.index = RegisterGridAtFreeIndex(tl.storageFile, tl.storage.Matrix(), nullptr, 1,
                                       FormatText("concstor_tracer_%d_layer_%d_%s", t, k, moduleName.c_str()),
                                       record.gridcode, extFirst, extLast);
    Exchange(tl.storage);
  }
}

void gwflowclass::UpdateDecayFactors() {
  // The fraction left after one sub-step for a half-life in days.
  const double days = timeStepMinutes / std::max(substepCount, 1) / 60.0 / 24.0;
  for (std::size_t t = 1; t < tracers.size(); ++t) {
    Tracer& tracer = tracers[t];
    tracer.decayFactor = tracer.radioactive ? std::exp(-days / (1.442695041111 * tracer.halfTime)) : 1.0;
  }
}

void gwflowclass::DecayTracers(int k, int r, int c) {
  const std::size_t i = static_cast<std::size_t>((r - 1) * ncols + c - 1);
  for (std::size_t t = 1; t < tracers.size(); ++t) {
    if (tracers[t].radioactive)
      tracers[t].layers[static_cast<std::size_t>(k)].storage.data()[i] *= tracers[t].decayFactor;
  }
}

void gwflowclass::ExchangeTracers() {
  for (std::size_t t = 1; t < tracers.size(); ++t) {
    for (std::size_t k = 1; k < tracers[t].layers.size(); ++k) Exchange(tracers[t].layers[k].storage);
  }
}

int gwflowclass::ZoneIndexOf(double code) const {
  if (!ZoneRankTable || !(code >= 0) || code >= static_cast<double>(ZoneRankTable->size())) return -1;
  return (*ZoneRankTable)[static_cast<std::size_t>(code)];
}

void gwflowclass::MixLayerTracers(int k) {
  if (tracers.size() < 2) return;
  const auto K = static_cast<std::size_t>(k);
  for (std::size_t t = 1; t < tracers.size(); ++t) {
    Tracer& tracer = tracers[t];
    TracerMixing& m = mixing[t - 1];
    m.conc = tracer.layers[K].storage.data();
    // The water leaking between two layers carries the same concentration out of the one and
    // into the other: the layer above as it was at the start of the sub-step.
    m.concAbove = k > 1 ? tracer.before.data() : nullptr;
    m.concBelow = k < layerCount ? tracer.layers[K + 1].storage.data() : nullptr;
    m.mixed = tracer.mixed.data();
  }
  const GroundwaterBand band = Band();
  MixTracers(band, LayerView(k), SubstepSeconds(), layers[1].storage.data(), mixing.data(),
             static_cast<int>(mixing.size()), mixWater.data());

  // The zone sums of the sub-step, cell by cell in grid order so that they do not depend on
  // the thread count.
  const double* water = mixWater.data();
  for (std::size_t t = 1; t < tracers.size(); ++t) {
    TracerLayer& tl = tracers[t].layers[K];
    if (!tl.statistic || tl.statistic->Kind() <= 0) continue;
    ZoneRecord* zones = tl.statistic->Zones();
    double* residues = tl.statistic->Residues();
    for (int z = 0; z <= zoneCount; ++z) zones[z].n = zones[z].sx = zones[z].RelCellSum = 0.0;
    std::fill(residues, residues + 3 * (static_cast<std::size_t>(zoneCount) + 1), 0.0);
    const double* mixed = tracers[t].mixed.data();
    for (int r = firstRow; r <= lastRow; ++r) {
      for (int c = 1; c <= ncols; ++c) {
        if (!OwnCell(r, c) || Glacier(r, c) >= 1.0) continue;
        const int z = ZoneIndexOf(zoneGrid[r][c]);
        if (z < 0 || z > zoneCount) continue;
        const std::size_t i = static_cast<std::size_t>((r - 1) * ncols + c - 1);
        const double a = relCellArea && relCellArea[r] ? relCellArea[r][c] : 1.0;
        double* res = residues + 3 * static_cast<std::size_t>(z);
        AddCompensated(zones[z].sx, res[1], mixed[i] * a);
        AddCompensated(zones[z].n, res[0], water[i] * a);
        AddCompensated(zones[z].RelCellSum, res[2], a);
      }
    }
  }

  // The new concentrations replace the old ones of this process's cells; the old ones stay
  // for the layer below.
  for (std::size_t t = 1; t < tracers.size(); ++t) {
    double* s = tracers[t].layers[K].storage.data();
    double* before = tracers[t].before.data();
    const double* mixed = tracers[t].mixed.data();
#pragma omp parallel for schedule(runtime)
    for (int r = firstRow; r <= lastRow; ++r) {
      for (int c = 1; c <= ncols; ++c) {
        if (!OwnRegion(r, c)) continue;
        const std::size_t i = static_cast<std::size_t>((r - 1) * ncols + c - 1);
        before[i] = s[i];
        s[i] = zoneGrid && zoneGrid[r] && zoneGrid[r][c] != nodata ? mixed[i] : nodata;
      }
    }
  }
}

int gwflowclass::FreeTracers() {
  const int count = TracerCount();
  if (moduleFlag != 0) ReleaseTracers(true);
  return count;
}

void gwflowclass::ReleaseTracers(bool releaseEntries) {
  for (Tracer& tracer : tracers) {
    for (TracerLayer& tl : tracer.layers) {
      if (releaseEntries && tl.statistic) tl.statistic->Free();
      tl.statistic.reset();
      if (releaseEntries && tl.index > 0) ReleaseGrid(tl.index);
      tl.index = 0;
      tl.storage.Release();
    }
    if (releaseEntries && tracer.mixedIndex > 0) ReleaseGrid(tracer.mixedIndex);
    tracer.mixedIndex = 0;
    tracer.mixed.Release();
    tracer.before.Release();
  }
  tracers.clear();
  mixing.clear();
  mixWater.Release();
}

}  // namespace kalmo
