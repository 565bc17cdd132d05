/*
 * Builds a soil column's starting water state and reads groundwater, root-zone and drain positions
 * back from it. Heights come first: the geodetic array holds the surface at index 0 and the bottom
 * of layer k at index k, and the water contents, heads and groundwater scan are all derived from
 * it. Water contents must be filled before the hydraulic heads, which convert them back to
 * suctions.
 */
#include "soil/soil_initial_state.h"

#include <algorithm>
#include <cmath>

#include "soil/column_kernels.h"
#include "tables/soil_table_entry.h"

namespace kalmo {

namespace {

double Thickness(const SoilTableEntry& soil, int k) { return soil.thickness[static_cast<std::size_t>(k)]; }
double Saturation(const SoilTableEntry& soil, int k) { return soil.theta_sat[static_cast<std::size_t>(k)]; }

}  // namespace

int ColdStartGroundwaterLayer(int layers, double iniGwLevel) {
  const double g = std::floor((layers - 1) / iniGwLevel) + 1.0;
  // Compared as a double before the cast, so a huge quotient gives the last layer. With 31 layers
  // and 4, floor(7.5) + 1 gives 8.
  return g >= layers ? layers : static_cast<int>(g);
}

int GroundwaterLayerFromDepth(const double* geodetic, int layers, double depth) {
  int g = 0;
  for (int k = 1; k <= layers; ++k) {
    // Strict: a layer whose bottom lies exactly at the depth is not counted.
    if (geodetic[0] - geodetic[k] < depth) ++g;
  }
  return g;
}

void FillGeodeticHeads(const SoilTableEntry& soil, int layers, double surface, double* geodetic) {
  geodetic[0] = surface;
  for (int k = 1; k <= layers; ++k) geodetic[k] = geodetic[k - 1] - Thickness(soil, k);
}

void FillHydrostaticWaterContent(const SoilTableEntry& soil, int layers, int g, const double* geodetic, double* theta) {
  g = std::clamp(g, 0, layers);
  // The water table: the centre of layer g + 1, or the bottom of the profile below layer L.
  const double table = g < layers ? geodetic[g + 1] + Thickness(soil, g + 1) / 2.0 : geodetic[layers];
  theta[0] = Saturation(soil, 1);
  for (int k = 1; k <= g; ++k) {
    // Suction equals the height of the layer's centre above the table: with 0.1 m layers and g =
    // 3, the table lies at 0.35 m depth and layer 3 gets 0.1 m.
    const double suction = geodetic[k] + Thickness(soil, k) / 2.0 - table;
    theta[k] = soil.WaterContentFromSuction(k, suction);
  }
  for (int k = g + 1; k <= layers; ++k) theta[k] = Saturation(soil, k);
}

void FillHydraulicHeads(const SoilTableEntry& soil, int layers, const double* geodetic, const double* theta,
                        double* hydraulic) {
  hydraulic[0] = geodetic[0];
  for (int k = 1; k <= layers; ++k) {
    hydraulic[k] = (geodetic[k - 1] + geodetic[k]) / 2.0 - soil.SuctionFromWaterContent(k, theta[k]);
  }
}

GroundwaterScan ScanGroundwaterLevel(const SoilTableEntry& soil, int layers, const double* geodetic,
                                     const double* theta) {
  GroundwaterScan scan;
  scan.thetaAbove = theta[1];
  scan.distance = geodetic[layers] - geodetic[0];
  // 0: no saturated layer met yet; 1: inside the lowest saturated block, whose top moves up with
  // c; 2: search closed, so perched saturated layers higher up are ignored.
  int marker = 0;
  for (int c = layers - 1; c >= 1; --c) {
    if (IsSaturatedLayer(theta[c], Saturation(soil, c))) {
      if (marker != 2) {
        scan.level = c;
        scan.thetaAbove = theta[c - 1];
        scan.distance = geodetic[c - 1] - geodetic[0];
        marker = 1;
      }
    } else if (marker == 1) {
      marker = 2;
    } else if (marker == 0 && Saturation(soil, c) != theta[layers]) {
      marker = 2;
    }
  }
  return scan;
}

double RootZoneMeanWaterContent(const SoilTableEntry& soil, int layers, const double* theta, double rootDepth) {
  if (rootDepth <= 0.0) return theta[1];
  double total = 0.0;
  for (int k = 1; k <= layers; ++k) total += Thickness(soil, k);
  // Staying just inside the profile makes the loop end in a partly counted layer.
  const double z = (rootDepth > total || rootDepth == 9999.0) ? total - 1e-8 : rootDepth;
  if (z <= 1e-8) return 1.0 / rootDepth;
  double sum = 0.0;
  double top = 0.0;
  for (int k = 1; k <= layers; ++k) {
    const double bottom = top + Thickness(soil, k);
    if (bottom < z) {
      sum += Thickness(soil, k) * theta[k];
    } else {
      if (z - top > 1e-8) sum += (z - top) * theta[k];
      break;
    }
    top = bottom;
  }
  return sum / rootDepth;
}

int DrainageLayer(const double* geodetic, int layers, double drainDepth) {
  // The 1 cm tolerance keeps a drain at a layer's bottom in that layer: 0.5 m becomes 0.49 m,
  // which layer 5 of 0.1 m layers reaches.
  const double depth = drainDepth - 0.01;
  if (depth <= 0.0) return 0;
  for (int k = 1; k <= layers; ++k) {
    if (geodetic[0] - geodetic[k] >= depth) return k;
  }
  return 0;
}

}  // namespace kalmo
