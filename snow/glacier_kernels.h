#pragma once
// Per-cell and per-sub-basin arithmetic of the glacier part of the snow model: melt of snow,
// firn and ice on the glacierized share of a cell, the yearly firn layers, the linear storages
// of glacier runoff and the volume-area scaling. Plain functions: no I/O, no MPI, no allocation.

#include <string>

namespace kalmo::glacier {

// Smallest glacier area (km2) the volume-area scaling keeps.
inline constexpr double kMinimumArea = 0.0543;
// Mass balance (mm water equivalent) to ice thickness.
inline constexpr double kIceDensity = 0.85;

inline bool IsStaticMethod(int m) { return m == 1 || m == 2; }
inline bool IsDynamicMethod(int m) { return m == 11 || m == 12 || m == 13; }
inline bool IsValidMethod(int m) { return IsStaticMethod(m) || IsDynamicMethod(m); }
// Methods 2, 12 and 13 melt with the radiation-corrected temperature index.
inline bool UsesRadiation(int m) { return m == 2 || m == 12 || m == 13; }

// Name of the snow-on-glacier statistics of the static methods, built from the glacier runoff
// statistics name: "qglac.txt" gives "qglac_qsgl_.txt"; a name without "." gets "_qsgl_" appended.
std::string SnowOnGlacierStatisticName(const std::string& qglacName);

inline double ClippedShare(double s) { return s < 0.0 ? 0.0 : (s > 1.0 ? 1.0 : s); }

// Glacier and open cells of one sub-basin; laid out for the broadcast as {BOOL, DOUBLE, DOUBLE}
// at byte offsets 0, 8 and 16.
struct SubbasinGlacierShare {
  bool glacierised = false;
  double glacierCells = 0.0;
  double openCells = 0.0;
};
// Counts one cell of share s into its sub-basin record (s clipped to 0..1).
void AddCellShare(SubbasinGlacierShare& record, double s);

// Melt settings of a step (from [ice_firn] and the step).
struct GlacierMeltSettings {
  int method = 1;
  double T0 = 0.0;
  double DDFice = 0.0, DDFfirn = 0.0, DDFsnow = 0.0, MF = 0.0;
  double debrisScaling = 1.0;  // global debris scaling factor D
  double stepsPerDay = 24.0;   // n
  double As = 0.0, Ai = 0.0;   // seasonal radiation factors of snow and ice
};

// Potential snow melt on a glacier cell or its glacierized part (0 when T <= T0 or no snow lay
// there at the end of the previous step).
double GlacierSnowMelt(const GlacierMeltSettings& s, double T, double R, double previousSnow);
// Potential ice and firn melt less the snow melt h of the step (may be negative: no melt).
// `w` is the debris factor of the cell.
double IceMeltExcess(const GlacierMeltSettings& s, double T, double R, double w, double h);
double FirnMeltExcess(const GlacierMeltSettings& s, double T, double R, double h);
// Debris factor: the debris value where the grid exists and holds a value, else 1.
inline double DebrisFactor(const double* debris, double nodata) {
  return debris && *debris > nodata + 1.0 ? *debris : 1.0;
}

// Takes firn melt o from the yearly firn layers 1..L (layers[1..L]; nodata layers count as 0),
// the youngest first. Returns what is left over for the ice; `total` gets the remaining firn.
double WalkFirnLayers(double* layers, int L, double o, double nodata, double& total);

// One step of a linear storage of constant k (steps) with input I over the glacierized
// fraction a of the sub-basin; returns the new content.
double LinearStorageStep(double content, double input, double k, double a);

// Volume (million m3) of a glacier of `area` km2.
double ScaledVolume(double area, double c, double gamma);
inline double MinimumVolume(double c, double gamma) { return ScaledVolume(kMinimumArea, c, gamma); }
// Area of a glacier of `volume` million m3 (negative volumes count as 0).
double ScaledArea(double volume, double c, double gamma);

// Initial volume and reference of a glacier with `area` km2 (areas up to 0.01 km2 count as
// 0.01; a volume below the minimum is raised to it at the minimum area).
struct InitialGlacierSize {
  double volume = 0.0, referenceVolume = 0.0, referenceArea = 0.0;
};
InitialGlacierSize InitialSize(double area, double c, double gamma);

// Snow storages of a cell and of its glacierized part.
struct SnowPair {
  double total = 0.0, solid = 0.0, liquid = 0.0;
};
// Snow above `maxPack` leaves the cell for its glacier part, scaled by `factor` = (1 - g) / g
// (depths over the two areas). Returns the amount x that left the cell (0 if none).
double MoveSnowToGlacierPart(SnowPair& cell, SnowPair& glacierPart, double maxPack, double factor);

}  // namespace kalmo::glacier
