#pragma once
// Start values of one soil column: the hydrostatic cold start above the water table, the
// heads, the groundwater level found by a scan of the layers, the mean water content of the
// root zone and the layer of tile drains. Plain functions of the column, no I/O.
//
// Column arrays are indexed 0..L like the levels of the soil model's stacks: level 0 is the
// surface (geodetic head = surface elevation), level k (1..L) layer k from the top; the
// geodetic head of level k is the elevation of the bottom of layer k.

namespace kalmo {

class SoilTableEntry;

// Layer of the water table of a cold start without a stored groundwater distance:
// floor((L - 1) / iniGwLevel) + 1, at most L. `iniGwLevel` must be positive.
int ColdStartGroundwaterLayer(int layers, double iniGwLevel);

// Number of layers whose bottom lies less deep than `depth` below the surface (0..L).
int GroundwaterLayerFromDepth(const double* geodetic, int layers, double depth);

// geodetic[0] = surface elevation, geodetic[k] = geodetic[k-1] - thickness of layer k.
void FillGeodeticHeads(const SoilTableEntry& soil, int layers, double surface, double* geodetic);

// Layers 1..g in hydrostatic equilibrium with the water table at the centre of layer g + 1
// (at the bottom of the profile when g = L), layers g+1..L saturated; theta[0] = theta_sat of
// layer 1.
void FillHydrostaticWaterContent(const SoilTableEntry& soil, int layers, int g, const double* geodetic, double* theta);

// hydraulic[0] = geodetic[0]; hydraulic[k] = centre of layer k - suction of theta[k].
void FillHydraulicHeads(const SoilTableEntry& soil, int layers, const double* geodetic, const double* theta,
                        double* hydraulic);

struct GroundwaterScan {
  int level = 0;          // layer holding the groundwater surface; 0 when none was found
  double thetaAbove = 0;  // water content of the layer above it
  double distance = 0;    // groundwater surface - ground surface (negative below it)
};

// Scans layers L-1 up to 1 for the top of the saturated block at the bottom of the column.
GroundwaterScan ScanGroundwaterLevel(const SoilTableEntry& soil, int layers, const double* geodetic,
                                     const double* theta);

// Mean water content of the root zone down to `rootDepth` (m), by layer thickness.
double RootZoneMeanWaterContent(const SoilTableEntry& soil, int layers, const double* theta, double rootDepth);

// First layer whose bottom lies at least drainDepth - 0.01 below the surface; 0 when
// drainDepth - 0.01 <= 0 or when the drains lie below the profile (no layer drains into them).
int DrainageLayer(const double* geodetic, int layers, double drainDepth);

}  // namespace kalmo
