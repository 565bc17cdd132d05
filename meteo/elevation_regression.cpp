#include "meteo/elevation_regression.h"

#include <initializer_list>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kalmo {

namespace {

// Sums of one altitude group of the fit.
struct Group {
  int n = 0;
  double sh = 0, shh = 0, sv = 0, shv = 0;
  double lowest = 1e300, highest = -1e300;

  void Add(double h, double v) {
    ++n;
    sh += h;
    shh += h * h;
    sv += v;
    shv += h * v;
    if (h < lowest) lowest = h;
    if (h > highest) highest = h;
  }
  double MeanH() const { return sh / n; }
  double MeanV() const { return sv / n; }
  void BecomePoint(double h, double v) {
    n = 1;
    sh = h;
    shh = h * h;
    sv = v;
    shv = h * v;
    lowest = highest = h;
  }
  void Clear() { *this = Group(); }
  void Merge(const Group& other) {
    n += other.n;
    sh += other.sh;
    shh += other.shh;
    sv += other.sv;
    shv += other.shv;
  }
  // Least-squares line; false when the group has no spread in altitude.
  bool Fit(double& a, double& b) const {
    if (n < 2) return false;
    const double s = shh - sh * sh / n;
    if (!(s > 0.0)) return false;
    b = (shv - sh * sv / n) / s;
    a = (sv - b * sh) / n;
    return true;
  }
};

double Profile(const RegressionParameters& p, double h) {
  if (h < p.zLow) return p.a1 + p.b1 * h;
  if (h <= p.zHigh) return p.a2 + p.b2 * h;
  return p.a3 + p.b3 * h;
}

// Trend plane e + fx x + gy y through the residuals v - profile(h) + a1, by least squares.
// The normal equations are set up about the mean station position: the same plane, but
// without the cancellation that large map coordinates bring. Stations on one line (or
// too few of them) leave the plane missing.
void FitTrendPlane(const InterpolationStations& s, RegressionParameters& p, double marker) {
  p.e = p.fx = p.gy = marker;
  int n = 0;
  double sx = 0, sy = 0, sr = 0;
  for (int i = 1; i <= s.count; ++i) {
    const double v = s.value[i];
    if (!(v > -s.nodata)) continue;
    ++n;
    sx += s.x[i];
    sy += s.y[i];
    sr += v - Profile(p, s.altitude[i]) + p.a1;
  }
  if (n <= 3) return;
  const double mx = sx / n, my = sy / n;
  double sxx = 0, syy = 0, sxy = 0, sxr = 0, syr = 0;
  for (int i = 1; i <= s.count; ++i) {
    const double v = s.value[i];
    if (!(v > -s.nodata)) continue;
    const double r = v - Profile(p, s.altitude[i]) + p.a1;
    const double dx = s.x[i] - mx, dy = s.y[i] - my;
    sxx += dx * dx;
    syy += dy * dy;
    sxy += dx * dy;
    sxr += dx * r;
    syr += dy * r;
  }
  const double m0[3] = {static_cast<double>(n), 0, 0};
  const double m1[3] = {0, sxx, sxy};
  const double m2[3] = {0, sxy, syy};
  const double rhs[3] = {sr, sxr, syr};
  const double det = Determinant3x3(m0, m1, m2);
  // Relative test: for collinear stations the determinant is zero only up to rounding.
  if (!(sxx > 0 && syy > 0 && det > 1e-10 * n * sxx * syy)) return;
  p.fx = Determinant3x3(m0, rhs, m2) / det;
  p.gy = Determinant3x3(m0, m1, rhs) / det;
  p.e = (sr - p.fx * sx - p.gy * sy) / n;
}

#if defined(__SSE2__)
// Per lane: high above zHigh, else low below zLow, else middle (the per-cell order of tests).
inline __m128d SelectLine(__m128d h, __m128d zLow, __m128d zHigh, __m128d low, __m128d middle, __m128d high) {
  const __m128d isHigh = _mm_cmpgt_pd(h, zHigh), isLow = _mm_cmplt_pd(h, zLow);
  const __m128d lowOrMiddle = _mm_or_pd(_mm_and_pd(isLow, low), _mm_andnot_pd(isLow, middle));
  return _mm_or_pd(_mm_and_pd(isHigh, high), _mm_andnot_pd(isHigh, lowOrMiddle));
}
#endif

}  // namespace

double Determinant3x3(const double* p, const double* q, const double* s) {
  return p[0] * q[1] * s[2] + q[0] * s[1] * p[2] + s[0] * p[1] * q[2] - s[0] * q[1] * p[2] - p[0] * s[1] * q[2] -
         q[0] * s[2] * p[1];
}

double RegressionAtCell(const RegressionParameters& p, double nodata, double gridNodata, double x, double y, double z) {
  if (!(p.a1 >= -nodata)) return -nodata - 1.0;
  if (p.e >= -nodata && x != gridNodata && y != gridNodata) {
    const double plane = p.e + p.fx * x + p.gy * y;
    if (z > p.zHigh) return plane - p.a1 + p.a3 + p.b3 * z;
    if (z < p.zLow) return plane + p.b1 * z;
    return plane - p.a1 + p.a2 + p.b2 * z;
  }
  if (z > p.zHigh) return p.a3 + p.b3 * z;
  if (z < p.zLow) return p.a1 + p.b1 * z;
  return p.a2 + p.b2 * z;
}

bool RowLocated(double gridNodata, const double* x, const double* y, int first, int last) {
  bool located = true;
  for (int c = first; c <= last; ++c) located &= (x[c] != gridNodata) & (y[c] != gridNodata);
  return located;
}

void RegressionRow(const RegressionParameters& p, double nodata, double gridNodata, const double* x, const double* y,
                   const double* z, int first, int last, double* out, bool located) {
  if (!(p.a1 >= -nodata)) {
    for (int c = first; c <= last; ++c) out[c] = -nodata - 1.0;
    return;
  }
  const double a1 = p.a1, b1 = p.b1, a2 = p.a2, b2 = p.b2, a3 = p.a3, b3 = p.b3, zLow = p.zLow, zHigh = p.zHigh;
  if (!(p.e >= -nodata)) {
    int c = first;
#if defined(__SSE2__)
    const __m128d A1 = _mm_set1_pd(a1), B1 = _mm_set1_pd(b1), A2 = _mm_set1_pd(a2), B2 = _mm_set1_pd(b2);
    const __m128d A3 = _mm_set1_pd(a3), B3 = _mm_set1_pd(b3), ZL = _mm_set1_pd(zLow), ZH = _mm_set1_pd(zHigh);
    for (; c + 1 <= last; c += 2) {
      const __m128d h = _mm_loadu_pd(z + c);
      const __m128d high = _mm_add_pd(A3, _mm_mul_pd(B3, h)), low = _mm_add_pd(A1, _mm_mul_pd(B1, h));
      const __m128d middle = _mm_add_pd(A2, _mm_mul_pd(B2, h));
      _mm_storeu_pd(out + c, SelectLine(h, ZL, ZH, low, middle, high));
    }
#endif
    for (; c <= last; ++c) {
      const double h = z[c];
      const double high = a3 + b3 * h, low = a1 + b1 * h, middle = a2 + b2 * h;
      out[c] = h > zHigh ? high : (h < zLow ? low : middle);
    }
    return;
  }
  const double e = p.e, fx = p.fx, gy = p.gy;
  if (located) {
    for (int c = first; c <= last; ++c) {
      const double h = z[c];
      const double plane = e + fx * x[c] + gy * y[c];
      if (h > zHigh) {
        out[c] = plane - a1 + a3 + b3 * h;
      } else if (h < zLow) {
        out[c] = plane + b1 * h;
      } else {
        out[c] = plane - a1 + a2 + b2 * h;
      }
    }
    return;
  }
  // Each cell computes only its own line; along a row the line changes seldom, so the
  // tests are well predicted, and a cell without coordinates (rare) takes the profile alone.
  for (int c = first; c <= last; ++c) {
    const double h = z[c], xc = x[c], yc = y[c];
    if (xc != gridNodata && yc != gridNodata) {
      // The same expressions, in the same order, as the per-cell form.
      const double plane = e + fx * xc + gy * yc;
      if (h > zHigh) {
        out[c] = plane - a1 + a3 + b3 * h;
      } else if (h < zLow) {
        out[c] = plane + b1 * h;
      } else {
        out[c] = plane - a1 + a2 + b2 * h;
      }
    } else if (h > zHigh) {
      out[c] = a3 + b3 * h;
    } else if (h < zLow) {
      out[c] = a1 + b1 * h;
    } else {
      out[c] = a2 + b2 * h;
    }
  }
}

RegressionParameters RegressionFromStations(const InterpolationStations& s, const RegressionFitSettings& f) {
  const double marker = s.MissingMarker();
  const auto missing = [&](double v) { return !(v >= -s.nodata); };
  const auto takesPart = [&](double v) { return v > -s.nodata; };
  const double zL = f.lowerInversion;

  // 1. Two groups split at the lower inversion.
  Group g1, g2;
  int valid = 0;
  for (int i = 1; i <= s.count; ++i) {
    if (!takesPart(s.value[i])) continue;
    ++valid;
    (s.altitude[i] <= zL ? g1 : g2).Add(s.altitude[i], s.value[i]);
  }
  if (valid == 0) return RegressionParameters::AllMissing(marker);

  // 2. Boundary stations, shared with a positive overlap or lent to a group of one.
  double topBelow = -1e8, bottomAbove = 1e9;
  for (int i = 1; i <= s.count; ++i) {
    const double h = s.altitude[i];
    if (h < zL && h > topBelow) topBelow = h;
    if (h > zL && h < bottomAbove) bottomAbove = h;
  }
  for (int i = 1; i <= s.count; ++i) {
    if (!takesPart(s.value[i])) continue;
    const double h = s.altitude[i], v = s.value[i];
    if (h == topBelow && (f.overlap > 0 || g2.n == 1)) g2.Add(h, v);
    if (h == bottomAbove && (f.overlap > 0 || g1.n == 1)) g1.Add(h, v);
  }

  // 3. A group within the cluster range is one point. So is a group whose stations all
  // share one altitude: it carries no line whatever the range.
  for (Group* g : {&g1, &g2}) {
    const double span = g->highest - g->lowest;
    if (g->n > 1 && (span < f.clusterRange || span == 0.0)) g->BecomePoint(g->MeanH(), g->MeanV());
  }

  // 4. Two single points: one group when they are close, else one line through both.
  if (g1.n == 1 && g2.n == 1) {
    if (g2.highest - g1.lowest < f.clusterRange) {
      g2.Clear();
    } else {
      Group both = g1;
      both.Merge(g2);
      g1 = both;
      g2 = both;
    }
  }

  // 5. Lines by least squares.
  RegressionParameters p = RegressionParameters::AllMissing(marker);
  g1.Fit(p.a1, p.b1);
  g2.Fit(p.a2, p.b2);

  // 6. Groups of one or no station.
  if (g1.n == 0) {
    if (g2.n == 1) {
      p.a1 = p.a2 = g2.MeanV();
      p.b1 = p.b2 = 0;
    } else if (g2.n > 1) {
      p.a1 = p.a2;
      p.b1 = p.b2;
    }
  } else if (g1.n == 1) {
    const double hs = g1.MeanH(), vs = g1.MeanV();
    if (g2.n == 0) {
      p.a1 = p.a2 = vs;
      p.b1 = p.b2 = 0;
    } else if (g2.n > 1 && !missing(p.a2)) {
      if (hs == zL) {  // a station at the inversion itself fixes no lower gradient
        p.a1 = p.a2;
        p.b1 = p.b2;
      } else {
        p.b1 = (zL * p.b2 + p.a2 - vs) / (zL - hs);
        p.a1 = p.a2 + (p.b2 - p.b1) * zL;
      }
    }
  } else if (!missing(p.a1)) {
    if (g2.n == 0) {
      p.a2 = p.a1;
      p.b2 = p.b1;
    } else if (g2.n == 1) {
      const double hs = g2.MeanH(), vs = g2.MeanV();
      if (hs == zL) {
        p.a2 = p.a1;
        p.b2 = p.b1;
      } else {
        p.b2 = (zL * p.b1 + p.a1 - vs) / (zL - hs);
        p.a2 = p.a1 + (p.b1 - p.b2) * zL;
      }
    }
  }
  if (missing(p.a1)) return RegressionParameters::AllMissing(marker);
  if (missing(p.a2)) {  // no usable upper line: the lower one serves throughout
    p.a2 = p.a1;
    p.b2 = p.b1;
  }

  // 7. Inversion where the two lines meet.
  p.zHigh = p.b2 == p.b1 ? zL : (p.a2 - p.a1) / (p.b1 - p.b2);
  p.zLow = 0;

  // 8./9. Outside the tolerance band the section's inversions hold, with a middle line
  // joining the lower and upper lines; otherwise the lines move up one place.
  const bool outside = p.zHigh < zL - f.tolerance || p.zHigh > f.upperInversion + f.tolerance;
  if (outside) {
    p.zLow = zL;
    p.zHigh = f.upperInversion;
  }
  if (outside && p.zLow > 0) {
    p.a3 = p.a2;
    p.b3 = p.b2;
    if (p.zHigh != p.zLow) {
      p.b2 = ((p.b3 * p.zHigh + p.a3) - (p.a1 + p.b1 * p.zLow)) / (p.zHigh - p.zLow);
      p.a2 = p.a1 + (p.b1 - p.b2) * p.zLow;
    } else {  // both inversions at one elevation: the middle line has no length
      p.a2 = p.a1;
      p.b2 = p.b1;
    }
  } else {
    p.a3 = p.a2;
    p.b3 = p.b2;
    p.a2 = p.a1;
    p.b2 = p.b1;
    p.b1 = 0;
  }

  // 10. Fixed gradient above the upper inversion, continuous there.
  if (f.upperLapseRate > -9998.0) {
    p.a3 = p.a3 + (p.b3 - f.upperLapseRate) * p.zHigh;
    p.b3 = f.upperLapseRate;
  }

  // 11. Horizontal trend of the residuals.
  FitTrendPlane(s, p, marker);
  return p;
}

}  // namespace kalmo
