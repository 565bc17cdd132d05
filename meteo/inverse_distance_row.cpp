#include "meteo/inverse_distance_row.h"

#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kalmo {

namespace {

enum class Form { kSquared, kPlain, kPower };

// A station's weight at squared distance d2, as the per-point kernel computes it; 0 outside
// the search radius. An out-of-range station then adds 0 x value, which leaves both sums
// exactly as they were. The reciprocals are taken unconditionally and then selected, so
// that the four cells of a pass can share vector instructions.
template <Form form>
inline double Weight(double d2, double radius, double radiusSquared, double power) {
  if constexpr (form == Form::kSquared) {
    d2 = d2 == 0.0 ? 1.0 : d2;
    const double inverse = 1.0 / d2;
    return d2 <= radiusSquared ? inverse : 0.0;
  } else if constexpr (form == Form::kPlain) {
    d2 = d2 == 0.0 ? 1.0 : d2;
    const double d = std::sqrt(d2);
    const double inverse = 1.0 / d;
    return d <= radius ? inverse : 0.0;
  } else {
    if (d2 <= 0.0) d2 = 1.0;
    const double d = std::sqrt(d2);
    return d <= radius ? std::pow(d, -power) : 0.0;
  }
}

struct RowInput {
  const double* sx;
  const double* sy;
  const double* sv;
  int n;
  double radius, radiusSquared, power, ratio, missing;
};

#if defined(__SSE2__)
// Four cells per pass in two vector registers, for the squared and plain forms: the same
// correctly rounded operations (subtract, multiply, add, divide, square root) as the scalar
// code, in the same order per cell, so the sums are the same bits. Returns the first cell
// left for the scalar loop.
template <Form form, bool rotated>
int VectorBlocks(const RowInput& s, const double* x, const double* y, int first, int last, double* out) {
  const __m128d zero = _mm_setzero_pd(), one = _mm_set1_pd(1.0), ratio = _mm_set1_pd(s.ratio);
  const __m128d limit = _mm_set1_pd(form == Form::kSquared ? s.radiusSquared : s.radius);
  const auto weight = [&](__m128d xi, __m128d yi, __m128d px, __m128d py) {
    __m128d dx = _mm_sub_pd(xi, px);
    if constexpr (rotated) dx = _mm_mul_pd(dx, ratio);
    const __m128d dy = _mm_sub_pd(yi, py);
    __m128d d2 = _mm_add_pd(_mm_mul_pd(dx, dx), _mm_mul_pd(dy, dy));
    const __m128d atStation = _mm_cmpeq_pd(d2, zero);
    d2 = _mm_or_pd(_mm_and_pd(atStation, one), _mm_andnot_pd(atStation, d2));
    if constexpr (form == Form::kSquared) {
      return _mm_and_pd(_mm_cmple_pd(d2, limit), _mm_div_pd(one, d2));
    } else {
      const __m128d d = _mm_sqrt_pd(d2);
      return _mm_and_pd(_mm_cmple_pd(d, limit), _mm_div_pd(one, d));
    }
  };
  int c = first;
  for (; c + 3 <= last; c += 4) {
    const __m128d px0 = _mm_loadu_pd(x + c), px1 = _mm_loadu_pd(x + c + 2);
    const __m128d py0 = _mm_loadu_pd(y + c), py1 = _mm_loadu_pd(y + c + 2);
    __m128d valueSum0 = zero, valueSum1 = zero, weightSum0 = zero, weightSum1 = zero;
    for (int i = 0; i < s.n; ++i) {
      const __m128d xi = _mm_set1_pd(s.sx[i]), yi = _mm_set1_pd(s.sy[i]), vi = _mm_set1_pd(s.sv[i]);
      const __m128d w0 = weight(xi, yi, px0, py0), w1 = weight(xi, yi, px1, py1);
      valueSum0 = _mm_add_pd(valueSum0, _mm_mul_pd(w0, vi));
      valueSum1 = _mm_add_pd(valueSum1, _mm_mul_pd(w1, vi));
      weightSum0 = _mm_add_pd(weightSum0, w0);
      weightSum1 = _mm_add_pd(weightSum1, w1);
    }
    double valueSum[4], weightSum[4];
    _mm_storeu_pd(valueSum, valueSum0);
    _mm_storeu_pd(valueSum + 2, valueSum1);
    _mm_storeu_pd(weightSum, weightSum0);
    _mm_storeu_pd(weightSum + 2, weightSum1);
    for (int q = 0; q < 4; ++q) out[c + q] = weightSum[q] == 0.0 ? s.missing : valueSum[q] / weightSum[q];
  }
  return c;
}
#endif

template <Form form, bool rotated>
void Row(const RowInput& s, const double* x, const double* y, int first, int last, double* out) {
  // The power form is bound by its library call, around which four cells' sums would only
  // be stored and reloaded: it takes one cell per pass.
  constexpr int kBlock = form == Form::kPower ? 1 : 4;
  int c = first;
#if defined(__SSE2__)
  if constexpr (form != Form::kPower) c = VectorBlocks<form, rotated>(s, x, y, first, last, out);
#endif
  for (; kBlock > 1 && c + kBlock - 1 <= last; c += kBlock) {
    double px[kBlock], py[kBlock], valueSum[kBlock], weightSum[kBlock];
    for (int q = 0; q < kBlock; ++q) {
      px[q] = x[c + q];
      py[q] = y[c + q];
      valueSum[q] = 0.0;
      weightSum[q] = 0.0;
    }
    for (int i = 0; i < s.n; ++i) {
      const double xi = s.sx[i], yi = s.sy[i], vi = s.sv[i];
      for (int q = 0; q < kBlock; ++q) {
        double dx = xi - px[q];
        if constexpr (rotated) dx *= s.ratio;
        const double dy = yi - py[q];
        const double w = Weight<form>(dx * dx + dy * dy, s.radius, s.radiusSquared, s.power);
        valueSum[q] += w * vi;
        weightSum[q] += w;
      }
    }
    for (int q = 0; q < kBlock; ++q) out[c + q] = weightSum[q] == 0.0 ? s.missing : valueSum[q] / weightSum[q];
  }
  for (; c <= last; ++c) {
    const double px = x[c], py = y[c];
    double valueSum = 0.0, weightSum = 0.0;
    for (int i = 0; i < s.n; ++i) {
      double dx = s.sx[i] - px;
      if constexpr (rotated) dx *= s.ratio;
      const double dy = s.sy[i] - py;
      const double w = Weight<form>(dx * dx + dy * dy, s.radius, s.radiusSquared, s.power);
      valueSum += w * s.sv[i];
      weightSum += w;
    }
    out[c] = weightSum == 0.0 ? s.missing : valueSum / weightSum;
  }
}

template <bool rotated>
void Dispatch(int weightCode, const RowInput& s, const double* x, const double* y, int first, int last, double* out) {
  switch (weightCode) {
    case 2000:
      return Row<Form::kSquared, rotated>(s, x, y, first, last, out);
    case 1000:
      return Row<Form::kPlain, rotated>(s, x, y, first, last, out);
    default:
      return Row<Form::kPower, rotated>(s, x, y, first, last, out);
  }
}

}  // namespace

void InverseDistanceRow::Compact(const InterpolationStations& stations) {
  const auto capacity = static_cast<std::size_t>(stations.count > 0 ? stations.count : 0);
  if (xs.size() < capacity) {
    xs.resize(capacity);
    ys.resize(capacity);
    values.resize(capacity);
  }
  count = 0;
  missing = stations.MissingMarker();
  for (int i = 1; i <= stations.count; ++i) {
    const double v = stations.value[i];
    if (!stations.IsValid(v)) continue;
    const auto k = static_cast<std::size_t>(count++);
    xs[k] = stations.x[i];
    ys[k] = stations.y[i];
    values[k] = v;
  }
}

void InverseDistanceRow::Evaluate(const InverseDistanceSettings& settings, bool rotated, const double* x,
                                  const double* y, int first, int last, double* out) const {
  const RowInput s{xs.data(),
                   ys.data(),
                   values.data(),
                   count,
                   settings.maxDistance,
                   settings.maxDistance * settings.maxDistance,
                   settings.weight,
                   settings.ratio,
                   missing};
  if (rotated) {
    Dispatch<true>(settings.weightCode, s, x, y, first, last, out);
  } else {
    Dispatch<false>(settings.weightCode, s, x, y, first, last, out);
  }
}

}  // namespace kalmo
