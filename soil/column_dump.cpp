/*
 * Tests a soil column's baseflow, water contents, temperatures and snow layers for implausible
 * values, clips the first three back into range and writes the column's state to a binary and a
 * text file. The layer tests give a layer index or kNoFailedLayer; gathered in a
 * PlausibilityResult, these steer RepairColumn and the file name. CountDumpEvent decides from a
 * shared counter whether an event still gets files. ColumnSnapshot::Take copies the work vectors,
 * and both writers read that copy, the text file setting it beside the current values. Layer
 * arrays are indexed from 1, with entry 0 carried along.
 */
#include "soil/column_dump.h"

#include <algorithm>
#include <cstdio>

#include "soil/column_work.h"

namespace kalmo {

namespace {

// Values at or below this are read as no-data marks, not as real negative numbers.
constexpr double kNodataBelow = -9998.9;
// Slack for rounding, used for water contents and temperatures alike; the tests and RepairColumn
// must share it, or a reported value could go unrepaired.
constexpr double kMargin = 0.001;

// Neighbour values of layer k: T0 and T of the layers above and below, and T0 of k itself.
int Neighbours(int k, int layers, const double* t, const double* t0, double surface, double* out) {
  // `out` needs room for five values, which an inner layer fills. The top layer of several gives
  // four, the bottom one three and a single layer two, so the result is never empty.
  int n = 0;
  out[n++] = t0[k];
  if (k == 1) {
    out[n++] = surface;
  } else {
    out[n++] = t0[k - 1];
    out[n++] = t[k - 1];
  }
  if (k < layers) {
    out[n++] = t0[k + 1];
    out[n++] = t[k + 1];
  }
  return n;
}

}  // namespace

// The bounds themselves pass, so a value RepairColumn has clamped to -10 or 10 is not reported
// again.
bool BaseflowImplausible(double baseflow) { return baseflow < -10 || baseflow > 10; }

int FirstImplausibleWaterContent(int layers, const double* theta, const double* thetaS) {
  for (int k = 1; k <= layers; ++k) {
    // With thetaS 0.45, a content of 0.4505 passes and 0.452 fails; -0.01 fails, while -9999 is
    // skipped as a no-data mark.
    if ((theta[k] < 0 && theta[k] > kNodataBelow) || theta[k] > thetaS[k] + kMargin) return k;
  }
  return kNoFailedLayer;
}

bool TemperatureImplausible(int k, int layers, const double* t, const double* t0, double surface) {
  if (t[k] < -70 || t[k] > 70) return true;
  double nb[5];
  const int n = Neighbours(k, layers, t, t0, surface, nb);
  // Both flags start true and survive only if the layer lies beyond every neighbour value by more
  // than the margin. With neighbours between 2 and 4, 4.5 is reported and 4.0005 is not.
  bool above = true, below = true;
  for (int i = 0; i < n; ++i) {
    above = above && t[k] > nb[i] + kMargin;
    below = below && t[k] < nb[i] - kMargin;
  }
  return above || below;
}

int FirstImplausibleTemperature(int layers, const double* t, const double* t0, double surface) {
  for (int k = 1; k <= layers; ++k) {
    // Must come before the test, whose -70 limit would report a no-data mark as a failure.
    if (t[k] <= kNodataBelow) continue;
    if (TemperatureImplausible(k, layers, t, t0, surface)) return k;
  }
  return kNoFailedLayer;
}

int FirstWetSnowLayerOverEmpty(int snowLayers, const double* thetaSnow) {
  for (int j = 2; j <= snowLayers; ++j) {
    // Numbers snow layers upwards from 0 for the lowest, so the result cannot be mistaken for a
    // soil layer: of 5 snow layers, j = 3 gives -2.
    if (thetaSnow[j - 1] > 0 && thetaSnow[j] <= kNodataBelow) return j - snowLayers;
  }
  return kNoFailedLayer;
}

void RepairColumn(const PlausibilityResult& r, double& baseflow, int layers, double* theta, const double* thetaS,
                  double* temperature, const double* t0, double surface) {
  if (r.groundwater) baseflow = std::clamp(baseflow, -10.0, 10.0);
  if (r.thetaLayer != kNoFailedLayer) {
    // The result names only the first failing layer, so all of them are gone over; later ones may
    // fail too.
    for (int k = 1; k <= layers; ++k) {
      if (theta[k] < 0) theta[k] = 0;
      if (theta[k] > thetaS[k] + kMargin) theta[k] = thetaS[k];
    }
  }
  if (r.heatLayer != kNoFailedLayer && temperature && t0) {
    for (int k = 1; k <= layers; ++k) {
      double& t = temperature[k];
      if (t < -70 || t > 70) {
        t = std::clamp(t, -70.0, 70.0);
        continue;
      }
      double nb[5];
      // Temperatures are repaired in place from the top down, so the layer above enters with its
      // repaired value and the layer below with its unrepaired one.
      const int n = Neighbours(k, layers, temperature, t0, surface, nb);
      const double lo = *std::min_element(nb, nb + n), hi = *std::max_element(nb, nb + n);
      // The same condition as in TemperatureImplausible, since exceeding every neighbour means
      // exceeding the highest. With neighbours between 1 and 3, a value of 5 becomes 3.
      if (t > hi + kMargin) {
        t = hi;
      } else if (t < lo - kMargin) {
        t = lo;
      }
    }
  }
}

// Only the failed tests leave a part in the name: rank 3 with heat layer 2 at row 5, column 7,
// substep 1 on 5 January 2020, 6 h gives MPI_3_heat(2)_dump_row_5_col_7_substep_1_2020010506.
std::string DumpFileBase(int rank, const PlausibilityResult& r, int row, int column, int substep, int year, int month,
                         int day, int hour) {
  std::string name = "MPI_" + std::to_string(rank) + "_";
  if (r.heatLayer != kNoFailedLayer) name += "heat(" + std::to_string(r.heatLayer) + ")_";
  if (r.thetaLayer != kNoFailedLayer) name += "theta(" + std::to_string(r.thetaLayer) + ")_";
  if (r.groundwater) name += "dgw_";
  if (r.snowLayer != kNoFailedLayer) name += "thetasnow(" + std::to_string(r.snowLayer) + ")_";
  char date[48];
  std::snprintf(date, sizeof date, "%d%02d%02d%02d", year, month, day, hour);
  return name + "dump_row_" + std::to_string(row) + "_col_" + std::to_string(column) + "_substep_" +
         std::to_string(substep) + "_" + date;
}

DumpDecision CountDumpEvent(std::atomic<std::int64_t>& counter, std::int64_t maxFiles) {
  // fetch_add returns the count before this event, so concurrent callers get distinct numbers.
  // With maxFiles 3, events 0 and 1 write files with kDebug, event 2 writes with kDebugLast and
  // later ones write nothing; maxFiles 0 sets no limit and keeps the default message.
  const std::int64_t v = counter.fetch_add(1);
  DumpDecision d;
  d.writeFiles = maxFiles == 0 || v < maxFiles;
  if (maxFiles > 0 && v + 1 < maxFiles) d.message = RepairMessage::kDebug;
  if (maxFiles > 0 && v + 1 == maxFiles) d.message = RepairMessage::kDebugLast;
  return d;
}

void ColumnSnapshot::Take(const ColumnWork& w, int layers, double baseflowValue, const double* transpiration,
                          int vegetation) {
  // This order is the order in the binary file, and WriteDumpTextFile takes theta from index 13,
  // so a change here must be carried through there.
  const std::vector<double>* sources[14] = {&w.inf,      &w.exf,  &w.psi0, &w.theta0, &w.thetaBar, &w.heads,
                                            &w.geodetic, &w.q,    &w.lat,  &w.thetaS, &w.dz,       &w.thetaCorrected,
                                            &w.thetaR,   &w.theta};
  for (int i = 0; i < 14; ++i) {
    // Copies entries 0 to `layers`, so each source must hold at least layers + 1 values.
    vectors[static_cast<std::size_t>(i)].assign(sources[i]->begin(), sources[i]->begin() + layers + 1);
  }
  rootLayers = 0;
  for (int l = 1; l <= layers; ++l) rootLayers += w.rootWeights[static_cast<std::size_t>(l)] > 0 ? 1 : 0;
  inputRate = w.inputRate;
  baseflow = baseflowValue;
  realTranspiration.assign(transpiration, transpiration + vegetation + 1);
  steps = w.steps;
  dt = w.dt;
}

std::size_t DumpFileSize(int layers, int vegetation, int snowLayers, bool heat) {
  const auto L = static_cast<std::size_t>(layers), V = static_cast<std::size_t>(vegetation);
  const auto S = static_cast<std::size_t>(snowLayers);
  const std::size_t snow = S > 0 ? 4 * 8 * (S + 1) + 4 * 8 : 0;
  const std::size_t heatItems = heat ? 7 * 8 * (L + 1) + 8 + 8 + 4 + 8 + 8 : 0;
  // Adds up the bytes WriteDumpFile puts out, item by item, so the two must change together. One
  // layer and one vegetation class without snow or heat give 316 bytes.
  return 4 + 3 * 8 + 8 * (V + 1) + 14 * 8 * (L + 1) + snow + heatItems + 4 + 8 * V + 16 + 8 + 8 + 4;
}

bool WriteDumpFile(const std::string& path, const ColumnSnapshot& s, const DumpCell& cell) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = true;
  auto put = [&](const auto* data, std::size_t count) {
    // After the first short write `ok` stays false and nothing more is written.
    ok = ok && std::fwrite(data, sizeof *data, count, f) == count;
  };
  const std::int32_t roots = s.rootLayers;
  put(&roots, 1);
  const double rates[3] = {s.meanSuction, s.inputRate, s.baseflow};
  put(rates, 3);
  put(s.realTranspiration.data(), s.realTranspiration.size());
  for (const auto& v : s.vectors) put(v.data(), v.size());
  // The file holds no tags, so a reader depends on this order; the heat data come in two places,
  // here and at the very end.
  if (s.heat) {
    for (const auto& v : s.heatVectors) put(v.data(), v.size());
    put(&s.heatLength, 1);
  }
  if (s.snowLayers > 0) {
    for (const auto& v : s.snow) put(v.data(), v.size());
    put(s.snowCell.data(), s.snowCell.size());
  }
  const std::int32_t soil = cell.soilType;
  put(&soil, 1);
  put(cell.landuse.data(), cell.landuse.size());
  const std::int32_t date[4] = {cell.hour, cell.day, cell.month, cell.year};
  put(date, 4);
  const double steps[2] = {static_cast<double>(s.steps), s.dt};
  put(steps, 2);
  const std::int32_t top = s.top;
  put(&top, 1);
  if (s.heat) {
    put(&s.heatSteps, 1);
    const std::int32_t perStep = s.heatPerStep;
    put(&perStep, 1);
    put(&s.airTemperature, 1);
    put(&s.surfaceTemperature, 1);
  }
  // Closing flushes the buffer, so a full disk may show only here. The file is closed even after a
  // failed write, which releases the handle.
  const bool closed = std::fclose(f) == 0;
  return ok && closed;
}

bool WriteDumpTextFile(const std::string& path, const ColumnSnapshot& s, const DumpCurrent& current) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = std::fputs(
                "this file contains some values in human readabel format for layered snow model and heat "
                "transfer model\n",
                f) >= 0;
  auto line = [&](const char* label, const double* values, int first, int last) {
    ok = ok && std::fputs(label, f) >= 0;
    for (int j = first; j <= last; ++j) ok = ok && std::fprintf(f, "%g\t", values[j]) > 0;
    ok = ok && std::fputc('\n', f) != EOF;
  };
  if (s.snowLayers > 0) {
    // The snapshot keeps solid, liquid, density, thickness; the file shows thickness first.
    const char* labels[4][2] = {{"     swes ", "dump.swes "},
                                {"     swel ", "dump.swel "},
                                {"     thickSnow ", "dump.thickSnow "},
                                {"     densSnow ", "dump.densSnow "}};
    const int kept[4] = {0, 1, 3, 2};
    for (std::size_t i = 0; i < 4; ++i) {
      line(labels[i][0], current.snow[i], 1, s.snowLayers);
      line(labels[i][1], s.snow[static_cast<std::size_t>(kept[i])].data(), 1, s.snowLayers);
    }
  }
  if (s.heat) {
    // The soil layers 1..L (the snow layers are kept in their own stacks).
    const int L = static_cast<int>(s.vectors[13].size()) - 1;
    const char* labels[6][2] = {{"     theta_sl ", "dump.theta_sl "},       {"     SE_sl ", "dump.SE_sl "},
                                {"     temper_sl ", "dump.temper_sl "},     {"     lambda_sl ", "dump.lambda_sl "},
                                {"     dEOverdT_sl ", "dump.dEOverdT_sl "}, {"     heatcap_sl ", "dump.heatcap_sl "}};
    // Kept values: θ, then saturation, T0, conductivity, latent term and heat capacity.
    const double* kept[6] = {s.vectors[13].data(),    s.heatVectors[0].data(), s.heatVectors[1].data(),
                             s.heatVectors[2].data(), s.heatVectors[3].data(), s.heatVectors[4].data()};
    for (std::size_t i = 0; i < 6; ++i) {
      line(labels[i][0], current.heat[i], 1, L);
      line(labels[i][1], kept[i], 1, L);
    }
    // A single value passes as an array of one, with index 0 as both first and last.
    line("    Tsurf ", &current.surfaceTemperature, 0, 0);
    line("dump.Tsurf ", &s.surfaceTemperature, 0, 0);
  }
  const bool closed = std::fclose(f) == 0;
  return ok && closed;
}

}  // namespace kalmo
