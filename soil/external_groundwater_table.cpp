/*
 * Moves the table to height c and changes theta to match, layer by layer, starting from layer l
 * and height h0. A fall drains water down to field capacity, a rise fills the remaining deficit up
 * to saturation. Either way the moved depth in metres becomes the balance in mm.
 */
#include "soil/external_groundwater_table.h"

#include <algorithm>

namespace kalmo {

ImposedTableResult ImposeGroundwaterTable(int L, const double* z, const double* D, const double* thetaS,
                                          const double* thetaFc, double* theta, int level, double distance, double c) {
  ImposedTableResult res;
  const int l = std::clamp(level, 1, L);
  const double h0 = z[0] + distance;
  if (c < h0) {
    // Falling: the layers the table leaves drain the water between saturation and field capacity.
    int n = 0;
    for (int k = l; k <= L; ++k) {
      if (c >= z[k]) {
        n = k;
        break;
      }
    }
    if (n == 0) {
      c = z[L];
      n = L;
    }
    double W = 0;
    auto drain = [&](int k, double height) {
      // Saturation 0.45, field capacity 0.30 and a fall of 0.2 m in a 0.5 m layer release 0.03 m:
      // theta drops by 0.06, the balance by 30 mm.
      const double w = (thetaS[k] - thetaFc[k]) * height;
      theta[k] -= w / D[k];
      W += w;
    };
    if (n == l) {
      drain(l, h0 - c);
    } else {
      drain(l, h0 - z[l]);
      for (int k = l + 1; k < n; ++k) drain(k, D[k]);
      drain(n, z[n - 1] - c);
    }
    res.balanceMm = -1000.0 * W;
    res.level = n;
  } else {
    const double d = c - h0;
    double booked = 0;
    // Every layer books the water it actually gains.
    auto fill = [&](int k, double newTheta) {
      booked += (newTheta - theta[k]) * D[k];
      theta[k] = newTheta;
    };
    if (l > 1 && c > z[l - 1]) {
      int n = 1;
      for (int k = l - 1; k >= 1; --k) {
        if (z[k] < c && c <= z[k - 1]) {
          n = k;
          break;
        }
      }
      fill(l, thetaS[l]);
      for (int k = n + 1; k < l; ++k) fill(k, thetaS[k]);
      // A table above the surface leaves n at 1 with a share over 1, hence the cap at saturation.
      fill(n, std::min(thetaS[n], theta[n] + (thetaS[n] - theta[n]) * (c - z[n]) / D[n]));
      res.level = n;
    } else {
      fill(l, theta[l] + (thetaS[l] - theta[l]) * d / D[l]);
      res.level = l;
    }
    res.balanceMm = 1000.0 * booked;
  }
  res.table = c;
  return res;
}

}  // namespace kalmo
