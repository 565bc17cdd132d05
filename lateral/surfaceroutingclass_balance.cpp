// What surface routing holds and hands on, for the water balance of the run.

#include "lateral/surfaceroutingclass.h"
#include "soil/unsatzon_model.h"  // StorageRecession

namespace kalmo {

double surfaceroutingclass::SurfaceWaterMm(int r, int c) const {
  if (moduleFlag == 0 || !surfaceStorageGrid || !surfaceStorageGrid[r] || !IsOwnCell(r, c)) return 0.0;
  return surfaceStorageGrid[r][c];
}

std::vector<surfaceroutingclass::RunoffInTransit> surfaceroutingclass::RunoffInTransitOfProcess() const {
  std::vector<RunoffInTransit> out;
  if (moduleFlag == 0 || zoneFZT_QD.empty() || !ZoneTable) return out;
  for (int s = 1; s <= zoneCount; ++s) {
    const auto ss = static_cast<std::size_t>(s);
    RunoffInTransit t;
    t.code = static_cast<int>((*ZoneTable)[ss].zonenwert);
    // Zone 1 went to the linear storages in the step; the others move one zone on in the next.
    for (const SurfaceFlowZones* a : {&zoneFZT_QD, &zoneFZT_QI}) {
      const std::vector<ZoneRecord>& recs = (*a)[0][ss];
      const std::vector<double>& res = (a == &zoneFZT_QD ? residueQD : residueQI)[0][ss];
      for (std::size_t k = 2; k < recs.size(); ++k) {
        AddCompensated(t.cellMm, t.cellMmResidue, recs[k].sx);
        AddCompensated(t.cellMm, t.cellMmResidue, res[3 * k + 1]);
      }
    }
    if (mpiRank == 0 && kelsqd && kelsqi && ss < QDd[0].size()) {
      // A linear storage whose outflow follows q' = q_in (1 - d) + d q holds q d / (1 - d).
      for (const auto& [q, k] : {std::pair{QDd[0][ss], (*kelsqd)[ss]}, std::pair{QIi[0][ss], (*kelsqi)[ss]}}) {
        const double d = StorageRecession(timeStepMinutes, k);
        if (d < 1.0) t.mm += q * d / (1.0 - d);
      }
    }
    out.push_back(t);
  }
  return out;
}

void surfaceroutingclass::SumLateralFlows() {
  if (moduleFlag == 0) return;
  const std::size_t n = static_cast<std::size_t>(lastRow - firstRow + 1) * static_cast<std::size_t>(ncols);
  lateralInflowSum.assign(n, 0.0);
  routingStartStorage.assign(n, 0.0);
}

double surfaceroutingclass::LateralInflowMm(int r, int c) const {
  if (lateralInflowSum.empty() || r < firstRow || r > lastRow || c < 1 || c > ncols || !IsOwnCell(r, c)) return 0.0;
  return lateralInflowSum[static_cast<std::size_t>((r - firstRow) * ncols + c - 1)];
}

void surfaceroutingclass::CaptureRoutingStart() {
  if (lateralInflowSum.empty()) return;
#pragma omp parallel for schedule(runtime)
  for (int r = firstRow; r <= lastRow; ++r)
    for (int c = 1; c <= ncols; ++c)
      if (IsOwnCell(r, c)) routingStartStorage[static_cast<std::size_t>((r - firstRow) * ncols + c - 1)] =
          surfaceStorageGrid[r][c];
}

void surfaceroutingclass::AddLateralFlows() {
  if (lateralInflowSum.empty()) return;
  // What a cell holds now, on its surface or collected for the river, less what it held when
  // the routing began, came from (or went to) its neighbours.
#pragma omp parallel for schedule(runtime)
  for (int r = firstRow; r <= lastRow; ++r)
    for (int c = 1; c <= ncols; ++c)
      if (IsOwnCell(r, c)) {
        const auto i = static_cast<std::size_t>((r - firstRow) * ncols + c - 1);
        lateralInflowSum[i] += surfaceStorageGrid[r][c] + directflowGrid[r][c] - routingStartStorage[i];
      }
}

std::vector<std::pair<int, double>> surfaceroutingclass::StepRunoffMm() const {
  std::vector<std::pair<int, double>> out;
  if (moduleFlag == 0 || mpiRank != 0 || Qg.empty() || !ZoneTable) return out;
  for (int s = 1; s <= zoneCount && s < static_cast<int>(Qg[0].size()); ++s) {
    out.emplace_back(static_cast<int>((*ZoneTable)[static_cast<std::size_t>(s)].zonenwert),
                     Qg[0][static_cast<std::size_t>(s)]);
  }
  return out;
}

}  // namespace kalmo
