// What the glacier part holds, for the water balance of the run.

#include <cmath>

#include "snow/schneemodellklasse_glacier.h"

namespace kalmo {

double schneemodellklasse::GlacierRunoffStorageContentMm(std::size_t i) const {
  const GlacierPart& G = *glacier;
  if (i >= G.shares.size() || i >= Qice_slr.size() || !G.shares[i].glacierised) return 0.0;
  const double cells = G.shares[i].glacierCells + G.shares[i].openCells;
  const double a = cells > 0.0 ? G.shares[i].glacierCells / cells : 0.0;
  if (!(a > 0.0)) return 0.0;
  // A storage whose outflow q (mm per step over the glacier area) follows
  // q' = q w + (1 - w) input / a holds q a w / (1 - w) mm over the sub-basin.
  double mm = 0.0;
  for (const auto& [q, k] :
       {std::pair{Qice_slr[i], G.kice}, std::pair{Qfirn_slr[i], G.kfirn}, std::pair{Qsnow_slr[i], G.ksnow}}) {
    const double w = k > 0.0 ? std::exp(-1.0 / k) : 0.0;
    if (w < 1.0) mm += q * a * w / (1.0 - w);
  }
  return mm;
}

std::vector<std::pair<int, double>> schneemodellklasse::GlacierRunoffStorageMm() const {
  std::vector<std::pair<int, double>> out;
  if (!glacier || mpiRank != 0) return out;
  for (int i = 1; i <= subbasinCount; ++i) {
    const auto k = static_cast<std::size_t>(i);
    if (k >= subbasins.size()) break;
    const double recount = k < runoffStorageRecountMm.size() ? runoffStorageRecountMm[k] : 0.0;
    out.emplace_back(static_cast<int>(subbasins[k].zonenwert), GlacierRunoffStorageContentMm(k) - recount);
  }
  return out;
}

void schneemodellklasse::SetGlacierShareChangeHooks(std::function<void()> before, std::function<void()> after) {
  shareChangeBefore = std::move(before);
  shareChangeAfter = std::move(after);
}

}  // namespace kalmo
