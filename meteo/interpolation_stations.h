#pragma once
// What a point kernel sees of one station file: coordinates, altitudes and the current
// values of its stations. The arrays belong to the station table and are indexed 1..count
// (element 0 is never read), so a station number is the same everywhere.

namespace kalmo {

struct InterpolationStations {
  const double* x = nullptr;  // plain or rotated coordinates, whichever the kernel works in
  const double* y = nullptr;
  const double* altitude = nullptr;  // lapse-rate and regression kernels only
  const double* value = nullptr;     // current record; below -nodata means missing
  int count = 0;
  double nodata = 9999.0;  // the section's "nodata value in"

  bool IsValid(double v) const { return v >= -nodata; }
  bool IsMissing(double v) const { return !(v >= -nodata); }
  // What the readers store for a missing value and what a kernel returns when it finds no
  // usable station; every caller must test for it before scaling or limiting a result.
  double MissingMarker() const { return -nodata - 1.0; }
};

}  // namespace kalmo
