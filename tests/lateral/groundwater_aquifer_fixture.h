#pragma once
// A small one-band aquifer of uniform cells for the groundwater kernel tests: every grid as a
// vector, wired into GroundwaterBand / GroundwaterLayer views.

#include <vector>

#include "lateral/groundwater_kernels.h"
#include "support/test_nodata.h"

namespace kalmo::test {

struct AquiferLayerGrids {
  std::vector<double> head, headOld, headPrev, headIter, top, thickness, kx, ky, storage, fixHead, fixFlux, tx, ty,
      flowX, flowY, balance;
  AquiferLayerGrids(int n, double h, double topValue, double b, double k, double s)
      : head(n, h),
        headOld(n, h),
        headPrev(n, h),
        headIter(n, h),
        top(n, topValue),
        thickness(n, b),
        kx(n, k),
        ky(n, k),
        storage(n, s),
        fixHead(n, kNodata),
        fixFlux(n, kNodata),
        tx(n, 0.0),
        ty(n, 0.0),
        flowX(n, 0.0),
        flowY(n, 0.0),
        balance(n, 0.0) {}
};

struct Aquifer {
  int nrows, ncols;
  std::vector<double> zone, region, glacier, scratch;
  std::vector<AquiferLayerGrids> layers;
  std::vector<std::vector<double>> leakage;  // between layer k and k+1
  GroundwaterBand band;

  // Confined layers by default: top 0 m, thickness 10 m, heads above the top.
  Aquifer(int rows, int cols, int layerCount = 1, double h = 8.0, double k = 1e-4, double s = 1e-4,
          double cellSize = 100.0)
      : nrows(rows),
        ncols(cols),
        zone(rows * cols, 1.0),
        region(rows * cols, 0.0),
        glacier(rows * cols, 0.0),
        scratch(rows, 0.0) {
    for (int l = 0; l < layerCount; ++l) layers.emplace_back(rows * cols, h, -20.0 * l, 10.0, k, s);
    leakage.assign(layerCount > 1 ? layerCount - 1 : 0, std::vector<double>(rows * cols, 0.0));
    band.nrows = rows;
    band.ncols = cols;
    band.rowBegin = 0;
    band.rowEnd = rows;
    band.zone = zone.data();
    band.region = region.data();
    band.glacier = glacier.data();
    band.cellSize = cellSize;
    band.nodata = kNodata;
  }

  int At(int r, int c) const { return r * ncols + c; }

  GroundwaterLayer Layer(int l) {
    AquiferLayerGrids& g = layers[l];
    GroundwaterLayer v;
    v.head = g.head.data();
    v.headOld = g.headOld.data();
    v.headPrev = g.headPrev.data();
    v.headIter = g.headIter.data();
    v.top = g.top.data();
    v.thickness = g.thickness.data();
    v.kx = g.kx.data();
    v.ky = g.ky.data();
    v.storage = g.storage.data();
    v.storageTop = layers[0].storage.data();
    v.fixHead = g.fixHead.data();
    v.fixFlux = g.fixFlux.data();
    v.leakageBelow = l < static_cast<int>(leakage.size()) ? leakage[l].data() : nullptr;
    v.leakageAbove = l > 0 ? leakage[l - 1].data() : nullptr;
    v.tx = g.tx.data();
    v.ty = g.ty.data();
    v.flowX = g.flowX.data();
    v.flowY = g.flowY.data();
    return v;
  }

  // Fixed heads in the first and last column of every layer.
  void FixColumns(double west, double east) {
    for (auto& g : layers)
      for (int r = 0; r < nrows; ++r) {
        g.fixHead[At(r, 0)] = west;
        g.fixHead[At(r, ncols - 1)] = east;
      }
  }

  // Start of a sub-step: the previous heads move back one place.
  void BeginSubstep() {
    for (auto& g : layers) {
      g.headPrev = g.headOld;
      g.headOld = g.head;
      g.headIter = g.head;
    }
  }
};

}  // namespace kalmo::test
