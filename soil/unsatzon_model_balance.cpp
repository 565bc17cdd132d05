// What the soil model holds and hands on, for the water balance of the run.

#include <algorithm>

#include "framework/patient_wait.h"
#include "soil/column_kernels.h"
#include "soil/unsatzon_model.h"

namespace kalmo {

// Water of the whole column in mm: content times thickness gives metres, hence the factor 1000. A
// cell this process doesn't own, or one without soil, yields 0, so adding up the processes'
// results counts no cell twice.
double unsatzonmodellklasse::ProfileWaterMm(int r, int c) const {
  if (moduleFlag == 0 || !theta || !theta[r] || !IsOwnCell(r, c)) return 0.0;
  const SoilTableEntry* soil = SoilOf(r, c);
  if (!soil) return 0.0;
  double water = 0.0;
  for (int l = 1; l <= layerCount; ++l) water += theta[r][c][l] * soil->thickness[static_cast<std::size_t>(l)];
  // Only the ice-free share counts. Without a glacier grid f is 0; the clamp keeps out-of-range
  // values from making the share negative or above 1. With 150 mm and f = 0.2, 120 mm remain.
  const double f = glacierFraction && glacierFraction[r] ? std::clamp(glacierFraction[r][c], 0.0, 1.0) : 0.0;
  return water * 1000.0 * (1.0 - f);
}

double unsatzonmodellklasse::GroundwaterStorageMm(int r, int c) const {
  if (moduleFlag == 0 || !theta || !theta[r] || !groundwaterLevel || !groundwaterLevel[r] || !IsOwnCell(r, c))
    return 0.0;
  const SoilTableEntry* soil = SoilOf(r, c);
  if (!soil) return 0.0;
  // The column's own layers: a soil type with fewer layers repeats its last.
  const int g = std::clamp(static_cast<int>(groundwaterLevel[r][c]), 1, layerCount);
  double water = 0.0;
  // The level is a layer index, and the layer holding it counts in full. The clamp above turns 0
  // into layer 1 and a level below the profile into the last layer.
  for (int l = g; l <= layerCount; ++l) {
    water += theta[r][c][l] * soil->thickness[static_cast<std::size_t>(SoilLayer(*soil, l))];
  }
  return water * 1000.0;
}

// mm is written only when the result is true, so callers must test the result first.
bool unsatzonmodellklasse::SnowLayerWaterMm(int r, int c, double& mm) const {
  if (!IsLayeredSnowActive() || !snowSolid || !snowLiquid || !snowSolid[r] || !IsOwnCell(r, c) || !SoilOf(r, c))
    return false;
  const double* ws = snowSolid[r][c];
  const double* wl = snowLiquid[r][c];
  double solid = 0.0, liquid = 0.0;
  for (int k = snowLayerCount; k >= 1; --k) {
    solid += ws[k];
    liquid += wl[k];
  }
  mm = solid + liquid;
  return true;
}

std::vector<unsatzonmodellklasse::RunoffInTransit> unsatzonmodellklasse::RunoffInTransitOfProcess() const {
  std::vector<RunoffInTransit> out;
  if (moduleFlag == 0 || zoneFZT_QD.empty()) return out;
  for (int i = 1; i <= zoneCount; ++i) {
    const auto si = static_cast<std::size_t>(i);
    RunoffInTransit t;
    t.code = static_cast<int>(rankedZones[si].zonenwert);
    // Zone 1 went to the outlet in the step; the others move one zone on in the next.
    for (const FlowZoneArray* a : {&zoneFZT_QD, &zoneFZT_QI}) {
      const std::vector<ZoneRecord>& recs = (*a)[0][si];
      const std::vector<double>& res = (a == &zoneFZT_QD ? residueQD : residueQI)[0][si];
      // Records start at 1, so k = 2 is the first one still under way.
      for (std::size_t k = 2; k < recs.size(); ++k) {
        AddCompensated(t.cellMm, t.cellMmResidue, recs[k].sx);
        // Residues lie three to a record: record 2 uses index 7.
        AddCompensated(t.cellMm, t.cellMmResidue, res[3 * k + 1]);
      }
    }
    // Only rank 0 adds the storages, so a sum over all processes holds them once.
    if (mpiRank == 0 && !surfaceRoutingActive) {
      // A linear storage whose outflow follows q' = q_in (1 - w) + w q holds q w / (1 - w).
      const double dt = timeStepMinutes;
      for (const auto& [q, k] :
           {std::pair{QDd[0][si], subbasins.kelsqd[si]}, std::pair{QIi[0][si], subbasins.kelsqi[si]}}) {
        const double w = StorageRecession(dt, k);
        // Without inflow the outflows to come are q w, q w², and so on; q = 2 and w = 0.75 leave 6
        // mm. The test avoids dividing by zero at w = 1.
        if (w < 1.0) t.mm += q * w / (1.0 - w);
      }
    }
    out.push_back(t);
  }
  return out;
}

std::vector<std::pair<int, double>> unsatzonmodellklasse::StepRunoffMm() const {
  std::vector<std::pair<int, double>> out;
  if (moduleFlag == 0 || mpiRank != 0 || Qg.empty()) return out;
  for (int i = 1; i <= zoneCount && i < static_cast<int>(Qg[0].size()); ++i) {
    out.emplace_back(static_cast<int>(rankedZones[static_cast<std::size_t>(i)].zonenwert),
                     Qg[0][static_cast<std::size_t>(i)]);
  }
  return out;
}

// Sizes and zeroes both arrays, so it must precede the contributions; a later call discards them.
void unsatzonmodellklasse::SumGroundwaterExchange() {
  if (moduleFlag == 0 || !groundwaterActive) return;
  groundwaterTakenMm.assign(static_cast<std::size_t>(nrows) * static_cast<std::size_t>(ncols), 0.0);
  groundwaterTakenTotal.assign(groundwaterTakenMm.size(), 0.0);
}

// A collective call: every process must reach it with the same array size, or the others wait.
void unsatzonmodellklasse::ReduceGroundwaterExchange() {
  if (moduleFlag == 0 || !groundwaterActive || groundwaterTakenMm.empty()) return;
  // Each cell has one non-zero contribution at most: the sum is exact in any order.
  patient::Allreduce(groundwaterTakenMm.data(), groundwaterTakenTotal.data(),
                     static_cast<int>(groundwaterTakenMm.size()), MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
}

// Answers for any cell of the grid, but stays 0 until ReduceGroundwaterExchange has run.
double unsatzonmodellklasse::GroundwaterTakenMm(int r, int c) const {
  if (groundwaterTakenTotal.empty() || r < 1 || r > nrows || c < 1 || c > ncols) return 0.0;
  // Row-major from 1-based indices: with 10 columns, row 2, column 3 is element 12.
  return groundwaterTakenTotal[static_cast<std::size_t>(r - 1) * static_cast<std::size_t>(ncols) +
                               static_cast<std::size_t>(c) - 1];
}

}  // namespace kalmo
