// Dump files of snow cells whose snow layers are out of order (dump mode of the command line):
// the cell's values written to a file in the working directory, counted per process, with the
// stop after the first file when asked for.

#include <vector>

#include "framework/diagnostics_log.h"
#include "snow/schneemodellklasse.h"
#include "snow/schneemodellklasse_glacier.h"
#include "snow/snow_dump_file.h"
#include "snow/snow_kernels.h"

namespace kalmo {

std::vector<double> schneemodellklasse::DumpValues(int r, int c) const {
  std::vector<double> v;
  // Optional grids that are absent are written as nodata.
  auto put = [&](GridMatrix g) { v.push_back(g ? g[r][c] : nodata); };
  put(snowEvaporation);
  put(gSolid.grid);
  put(gLiquid.grid);
  put(gTotal.grid);
  put(airTemperature);
  put(albedo);
  for (int k = 1; k <= landuseLayers; ++k) {
    put(static_cast<std::size_t>(k) < landuseGrids.size() ? landuseGrids[static_cast<std::size_t>(k)] : nullptr);
  }
  put(elevation);
  put(waterInput);
  if (glacier) {
    const GlacierPart& G = *glacier;
    put(G.share);
    if (G.gSolid.grid) {
      put(G.gSolid.grid);
      put(G.gLiquid.grid);
      put(G.gEvaporation.grid);
      if (snow::IsEnergyBalanceMethod(method)) {
        put(G.gTemp.grid);
        put(G.gSurf.grid);
        put(G.gEnergy.grid);
      }
    }
  }
  if (snow::IsEnergyBalanceMethod(method)) {
    put(gPack.grid);
    put(gSurf.grid);
    put(gEnergy.grid);
    put(humidity);
    put(cloudiness);
    put(radiation);
  }
  if (glacier && glacier->dynamic) {
    const GlacierPart& G = *glacier;
    const bool held = G.firn && r >= G.firnFirst && r <= G.firnLast;
    for (int k = 0; k <= G.firnLevels; ++k) v.push_back(held ? G.firn[r][c][k] : nodata);
  }
  if (lakeSwitch > 0) {
    put(lakeCodes);
    put(pond);
  }
  if (method != 1 && method != 8 && method != 9 && method != 10) put(wind);
  if (radiationCorrection) put(radiationCorrection);
  return v;
}

void schneemodellklasse::CheckSnowLayers(int r, int c) {
  const int layers = layerType.layers;
  const snow::SnowLayerFlags flags = snow::FindSnowLayerFault(layerState->SolidStack()[r][c], layerState->LiquidStack()[r][c], layers);
  if (!flags.Any()) return;
  // After a stop was asked for, the rest of the pass writes no more files.
  if (closeAfterDump && loopFatal.load() != 0) return;
  if (maxDumpFiles != 0 && dumpCount.load() >= maxDumpFiles) return;
  std::vector<double> values;
  values.reserve(4 * static_cast<std::size_t>(layers + 1) + 1);
  for (StackMatrix s : {layerState->SolidStack(), layerState->LiquidStack(), layerState->ThicknessStack(),
                        layerState->DensityStack()}) {
    values.insert(values.end(), s[r][c], s[r][c] + layers + 1);
  }
  values.push_back(*layerState->SnowAt(r, c).upperIndex);
  DumpCell(r, c, flags, values);
}

bool schneemodellklasse::DumpCell(int r, int c, snow::SnowLayerFlags flags, const std::vector<double>& layerValues) {
  if (!dumpMode || !flags.Any()) return false;
  // Reserve a place among the files of this process (threads may dump at the same moment).
  std::int64_t count = dumpCount.load();
  do {
    if (maxDumpFiles != 0 && count >= maxDumpFiles) return false;
  } while (!dumpCount.compare_exchange_weak(count, count + 1));
  ++count;
  std::vector<double> values = layerValues;
  const std::vector<double> cell = DumpValues(r, c);
  values.insert(values.end(), cell.begin(), cell.end());
  const int date[4] = {static_cast<int>(currentHour), static_cast<int>(currentDay), static_cast<int>(currentMonth),
                       static_cast<int>(currentYear)};
  const std::string name = snow::SnowDumpFileName(mpiRank, flags, r, c, date[3], date[2], date[1], date[0]);
  const bool written = snow::WriteSnowDumpFile(name, values.data(), values.size(), date);
#pragma omp critical(snow_dump_log)
  {
    if (!written) LogEntry(*log, "WARNING: ", "snow model: cannot write the dump file ", name);
    if (closeAfterDump) {
      int none = 0;
      loopFatal.compare_exchange_strong(none, kCloseAfterDumpCode);
    } else if (maxDumpFiles != 0 && count == maxDumpFiles) {
      *log << "DEBUG: \n ---- Snow model: command line option -dumpmode:<maxDumpFiles> with maxDumpFiles=" << count
           << " active! --------\n"
           << "\n " << count
           << " has now be written. Continuing from now on without writing dump files for this instance and "
              "MPI-rank..."
           << "[end-entry]";
    } else if (repairAfterDump) {
      *log << "DEBUG: \n ---- Snow model: command line option -repairAfterDump active! --------\n"
           << "nothing to here"
           << "[end-entry]";
    }
  }
  return written;
}

}  // namespace kalmo
