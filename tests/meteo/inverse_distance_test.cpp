#include "meteo/inverse_distance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "meteo/anisotropy.h"
#include "meteo/inverse_distance_row.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

// Stations 1..4 (index 0 unused): at the point, 5 and 10 units away, and one missing.
struct Fixture {
  std::vector<double> x{0, 0, 3, 6, 1};
  std::vector<double> y{0, 0, 4, 8, 1};
  std::vector<double> v{0, 10, 20, 40, -10000};
  InterpolationStations Stations() const { return {x.data(), y.data(), nullptr, v.data(), 4, 9999.0}; }
};

TEST(InverseDistance, WeightCodes) {
  const struct {
    double w;
    int code;
  } cases[] = {{2.0, 2000}, {2.0005, 2000}, {1.0, 1000}, {1.5, 1500}, {0.9999, 999}, {1e20, 0}};
  for (const auto& c : cases) EXPECT_EQ(IdwWeightCode(c.w), c.code) << c.w;
}

TEST(InverseDistance, WeightsByHand) {
  const Fixture f;
  const auto stations = f.Stations();
  const struct {
    double weight, radius;
    std::vector<double> weights;  // stations 1..4; the one at the point counts as 1 unit away
  } cases[] = {
      {2.0, 100, {1, 1.0 / 25, 1.0 / 100, 0}},
      {2.0005, 100, {1, 1.0 / 25, 1.0 / 100, 0}},  // code 2000: squared distances, not the power 2.0005
      {1.0, 100, {1, 1.0 / 5, 1.0 / 10, 0}},
      {1.5, 100, {1, std::pow(5.0, -1.5), std::pow(10.0, -1.5), 0}},
      {2.0, 7, {1, 1.0 / 25, 0, 0}},
      {2.0, 5, {1, 1.0 / 25, 0, 0}},  // a station exactly at the radius counts
      {1.0, 5, {1, 1.0 / 5, 0, 0}},
  };
  for (const auto& c : cases) {
    const auto settings = InverseDistanceSettings::Make(c.weight, c.radius);
    std::vector<double> work(5, -1.0);
    const double result = InverseDistanceWeighting(stations, settings, work.data(), 0.0, 0.0);
    double sw = 0, swv = 0;
    for (int i = 1; i <= 4; ++i) {
      EXPECT_DOUBLE_EQ(work[i], c.weights[i - 1]) << "w " << c.weight << " R " << c.radius << " station " << i;
      sw += c.weights[i - 1];
      swv += c.weights[i - 1] * f.v[i];
    }
    EXPECT_DOUBLE_EQ(result, swv / sw) << c.weight << " " << c.radius;
  }
  // w = 2, R = 100 by hand: (10 + 20/25 + 40/100) / (1 + 1/25 + 1/100).
  EXPECT_NEAR(InverseDistanceWeighting(stations, InverseDistanceSettings::Make(2, 100), nullptr, 0, 0), 11.2 / 1.05,
              1e-12);
}

TEST(InverseDistance, NoStationWithinRadiusGivesTheMissingMarker) {
  Fixture f;
  const auto settings = InverseDistanceSettings::Make(2.0, 0.5);
  // Even a station at the point lies "1 unit" away, beyond a radius of 0.5.
  EXPECT_EQ(InverseDistanceWeighting(f.Stations(), settings, nullptr, 0.0, 0.0), -10000.0);
  EXPECT_EQ(InverseDistanceWeighting(f.Stations(), InverseDistanceSettings::Make(1.5, 10), nullptr, 500, 500),
            -10000.0);
  // Only missing stations: missing as well, whatever the radius.
  f.v = {0, -10000, -10000, -10000, -10000};
  EXPECT_TRUE(f.Stations().IsMissing(
      InverseDistanceWeighting(f.Stations(), InverseDistanceSettings::Make(2, 1e9), nullptr, 0, 0)));
}

TEST(InverseDistance, AnisotropyWeighsStationsAlongTheMainAxisAsNearer) {
  // Main axis at 30 degrees; one station 10 units along it, one 10 units across it.
  const double slope = 30 * kDegreesToRadians;
  const double px = 1000, py = 2000;
  std::vector<double> x{0, px + 10 * std::cos(slope), px - 10 * std::sin(slope)};
  std::vector<double> y{0, py + 10 * std::sin(slope), py + 10 * std::cos(slope)};
  std::vector<double> v{0, 20, 40};
  std::vector<double> xr(3), yr(3);
  RotateStations(x.data(), y.data(), 2, 0.0, 0.0, slope, xr.data(), yr.data());
  double qx = px, qy = py;
  RotatePoint(qx, qy, 0.0, 0.0, slope);
  const InterpolationStations rotated{xr.data(), yr.data(), nullptr, v.data(), 2, 9999.0};
  std::vector<double> work(3);
  // b/a = 0.5: the along-axis station is 5 units "away": weights 1/25 and 1/100.
  const double value =
      InverseDistanceWeightingRotated(rotated, InverseDistanceSettings::Make(2, 100, 0.5), work.data(), qx, qy);
  EXPECT_NEAR(work[1], 1.0 / 25, 1e-12);
  EXPECT_NEAR(work[2], 1.0 / 100, 1e-12);
  EXPECT_NEAR(value, (20.0 / 25 + 40.0 / 100) / (1.0 / 25 + 1.0 / 100), 1e-9);
  // Isotropic: both 10 units away, the plain mean.
  EXPECT_NEAR(InverseDistanceWeightingRotated(rotated, InverseDistanceSettings::Make(2, 100, 1.0), nullptr, qx, qy),
              30.0, 1e-9);
}

TEST(InverseDistance, RatioOneOnPlainCoordinatesEqualsThePlainKernel) {
  const Fixture f;
  for (const double w : {1.0, 2.0, 2.7}) {
    const auto settings = InverseDistanceSettings::Make(w, 50, 1.0);
    for (const double px : {0.3, 2.0, 7.5}) {
      EXPECT_EQ(InverseDistanceWeightingRotated(f.Stations(), settings, nullptr, px, 1.0),
                InverseDistanceWeighting(f.Stations(), settings, nullptr, px, 1.0));
    }
  }
}

TEST(InverseDistance, RowKernelEqualsThePointKernelBitForBit) {
  // Random stations (some missing, some outside the radius, one on a cell centre) and rows
  // of cells of odd lengths, for every weight form, plain and rotated.
  std::mt19937 random(5);
  std::uniform_real_distribution<double> position(0.0, 20000.0), value(-30.0, 30.0), unit(0.0, 1.0);
  const int n = 23;
  std::vector<double> x(n + 1), y(n + 1), v(n + 1);
  for (int i = 1; i <= n; ++i) {
    x[i] = position(random);
    y[i] = position(random);
    v[i] = unit(random) < 0.2 ? -10000.0 : value(random);
  }
  x[3] = 5050.0, y[3] = 7050.0, v[3] = 4.25;  // exactly on a cell centre
  const InterpolationStations stations{x.data(), y.data(), nullptr, v.data(), n, 9999.0};
  InverseDistanceRow row;
  row.Compact(stations);
  for (const double weight : {2.0, 1.0, 1.5, 0.7}) {
    for (const double ratio : {1.0, 0.6}) {
      for (const double radius : {6000.0, 1e6, 10.0}) {
        const auto settings = InverseDistanceSettings::Make(weight, radius, ratio);
        const bool rotated = ratio < 1.0;
        for (int first : {1, 2}) {
          for (int last : {first, first + 2, first + 3, first + 8, first + 198}) {
            std::vector<double> cx(static_cast<std::size_t>(last) + 1), cy(cx.size()), out(cx.size(), 1e300);
            for (int c = first; c <= last; ++c) {
              cx[static_cast<std::size_t>(c)] = 50.0 + 100.0 * (c + 49);
              cy[static_cast<std::size_t>(c)] = 7050.0 - 3.0 * c;
            }
            row.Evaluate(settings, rotated, cx.data(), cy.data(), first, last, out.data());
            for (int c = first; c <= last; ++c) {
              const auto i = static_cast<std::size_t>(c);
              const double expected = rotated
                                          ? InverseDistanceWeightingRotated(stations, settings, nullptr, cx[i], cy[i])
                                          : InverseDistanceWeighting(stations, settings, nullptr, cx[i], cy[i]);
              EXPECT_EQ(std::memcmp(&out[i], &expected, sizeof(double)), 0)
                  << weight << " " << ratio << " " << radius << " cell " << c << ": " << out[i] << " " << expected;
            }
          }
        }
      }
    }
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo
