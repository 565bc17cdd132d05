// Glacier arithmetic of the snow model (see glacier_kernels.h).

#include "snow/glacier_kernels.h"

#include <cmath>
#include <cstddef>

namespace kalmo::glacier {

// Computes melt, firn layers, runoff storage and glacier size from the values handed in, keeping
// no state between calls. Snow melt comes first, because the firn and ice functions subtract it
// from their own potential melt. WalkFirnLayers then draws firn melt from the stored layers and
// returns the rest for the ice. ScaledVolume and ScaledArea are inverses, and InitialSize uses
// both.
static_assert(offsetof(SubbasinGlacierShare, glacierCells) == 8 && offsetof(SubbasinGlacierShare, openCells) == 16 &&
                  sizeof(SubbasinGlacierShare) == 24,
              "the broadcast type of the sub-basin glacier shares assumes offsets 0, 8, 16 and 24-byte records");

std::string SnowOnGlacierStatisticName(const std::string& qglacName) {
  const std::size_t dot = qglacName.rfind('.');
  if (dot == std::string::npos) return qglacName + "_qsgl_";
  return qglacName.substr(0, dot) + "_qsgl_" + qglacName.substr(dot);
}

void AddCellShare(SubbasinGlacierShare& record, double s) {
  if (s > 1.0) {
    s = 1.0;
    record.glacierised = true;
  } else if (s < 0.0) {
    s = 0.0;
  } else if (s > 0.0) {
    record.glacierised = true;
  }
  record.glacierCells += s;
  record.openCells += 1.0 - s;
}

namespace {

// Degree-day or radiation-corrected melt per degree above T0 in one step.
double MeltPerDegree(const GlacierMeltSettings& s, double ddf, double radiationFactor, double R) {
  // MF and the degree-day factors are divided over the steps of a day; the radiation term is added
  // undivided.
  if (UsesRadiation(s.method)) return s.MF / s.stepsPerDay + radiationFactor * R;
  return ddf / s.stepsPerDay;
}

}  // namespace

double GlacierSnowMelt(const GlacierMeltSettings& s, double T, double R, double previousSnow) {
  if (!(T > s.T0) || !(previousSnow > 0.0)) return 0.0;
  return MeltPerDegree(s, s.DDFsnow, s.As, R) * (T - s.T0);
}

double IceMeltExcess(const GlacierMeltSettings& s, double T, double R, double w, double h) {
  return w * s.debrisScaling * MeltPerDegree(s, s.DDFice, s.Ai, R) * (T - s.T0) - h;
}

double FirnMeltExcess(const GlacierMeltSettings& s, double T, double R, double h) {
  return MeltPerDegree(s, s.DDFfirn, s.As, R) * (T - s.T0) - h;
}

double WalkFirnLayers(double* layers, int L, double o, double nodata, double& total) {
  for (int k = 1; k <= L; ++k) {
    if (layers[k] == nodata) layers[k] = 0.0;
  }
  // With layers 5 and 10 and o = 8, layer 1 empties, layer 2 keeps 7 and nothing is left over.
  for (int k = 1; k <= L && o > 0.0; ++k) {
    if (layers[k] >= o) {
      layers[k] -= o;
      o = 0.0;
    } else {
      o -= layers[k];
      layers[k] = 0.0;
    }
  }
  total = 0.0;
  for (int k = 1; k <= L; ++k) total += layers[k];
  return o > 0.0 ? o : 0.0;
}

double LinearStorageStep(double content, double input, double k, double a) {
  if (!(a > 0.0)) return 0.0;
  const double keep = std::exp(-1.0 / k);
  // Input counts as constant over the step, so the content moves toward input / a; with k = 10 and
  // no input, 100 falls to about 90.5.
  return content * keep + (1.0 - keep) * input / a;
}

double ScaledVolume(double area, double c, double gamma) { return c * std::pow(area, gamma); }

double ScaledArea(double volume, double c, double gamma) {
  // A negative base with a fractional exponent would give NaN, hence the floor at 0.
  return std::pow((volume > 0.0 ? volume : 0.0) / c, 1.0 / gamma);
}

InitialGlacierSize InitialSize(double area, double c, double gamma) {
  if (!(area > 0.01)) area = 0.01;
  InitialGlacierSize out;
  out.volume = ScaledVolume(area, c, gamma);
  const double vmin = MinimumVolume(c, gamma);
  out.referenceVolume = out.volume;
  // Only the reference is raised to the minimum; out.volume keeps the value scaled from the area.
  if (vmin >= out.volume) {
    out.referenceVolume = vmin;
    out.referenceArea = kMinimumArea;
  } else {
    out.referenceArea = ScaledArea(out.referenceVolume, c, gamma);
  }
  return out;
}

double MoveSnowToGlacierPart(SnowPair& cell, SnowPair& glacierPart, double maxPack, double factor) {
  const double T = cell.total;
  if (!(T > maxPack)) return 0.0;
  const double x = T - maxPack;
  // Shares are taken before cell.total changes, so the snow left behind keeps its mix. With g =
  // 0.25 the factor is 3: 10 mm leaving the open three quarters lie 30 mm deep on the glacier
  // quarter.
  const double solidShare = cell.solid / T, liquidShare = cell.liquid / T;
  glacierPart.total += factor * x;
  glacierPart.solid += factor * x * solidShare;
  glacierPart.liquid += factor * x * liquidShare;
  cell.total -= x;
  cell.solid -= x * solidShare;
  cell.liquid -= x * liquidShare;
  return x;
}

}  // namespace kalmo::glacier
