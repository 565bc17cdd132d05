#pragma once
// Plausibility checks of a soil column after the water iteration of an inner step, the
// repair of implausible values, and the dump file that keeps the column's state at the start
// of that inner step so the computation of the one cell can be examined on its own.

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace kalmo {

class ColumnWork;

inline constexpr int kNoFailedLayer = -1000000;
inline constexpr int kCloseAfterDumpCode = 199;
// What a column returns to its pass after a dump with "-closeAfterDump": the pass ends the
// run with kCloseAfterDumpCode once the parallel region is over (the same number as a bad
// river link, which has a message of its own).
inline constexpr int kCloseAfterDumpSignal = -kCloseAfterDumpCode;

// Which checks failed, and the first layer of each that failed.
struct PlausibilityResult {
  bool groundwater = false;
  int thetaLayer = kNoFailedLayer;
  int heatLayer = kNoFailedLayer;
  int snowLayer = kNoFailedLayer;  // c of the snow water-content check, 2 - S .. 0
  bool Failed() const {
    return groundwater || thetaLayer != kNoFailedLayer || heatLayer != kNoFailedLayer || snowLayer != kNoFailedLayer;
  }
};

// Groundwater check: the base flow outside [-10, 10].
bool BaseflowImplausible(double baseflow);
// Water content check over layers 1..L: the first layer below 0 (a nodata value of -9999 is
// no value) or above θs + 0.001; kNoFailedLayer when all pass.
int FirstImplausibleWaterContent(int layers, const double* theta, const double* thetaS);
// Temperature check of layer k (1 .. L) against its neighbours: outside [-70, 70] or more than
// 0.001 above or below every neighbour value. `t` current, `t0` at the start of the step;
// `surface` the surface temperature (times the n-factor) that neighbours layer 1.
bool TemperatureImplausible(int k, int layers, const double* t, const double* t0, double surface);
int FirstImplausibleTemperature(int layers, const double* t, const double* t0, double surface);

// Snow water-content check over the snow layers 1..S (1 the top) of `thetaSnow`: the first
// wet layer over a layer without value, as c = level - S of the layer below it (2 - S .. 0);
// kNoFailedLayer when all pass or S <= 1.
int FirstWetSnowLayerOverEmpty(int snowLayers, const double* thetaSnow);

// Sets implausible values back into their range (soil layers only).
void RepairColumn(const PlausibilityResult& result, double& baseflow, int layers, double* theta, const double* thetaS,
                  double* temperature, const double* t0, double surface);

// "MPI_<rank>_" + the failed checks + "dump_row_<r>_col_<c>_substep_<k>_" + YYYYMMDDHH.
std::string DumpFileBase(int rank, const PlausibilityResult& result, int row, int column, int substep, int year,
                         int month, int day, int hour);

// What one implausible event does: whether it writes files and which repair message it logs.
enum class RepairMessage { kNone, kDebug, kDebugLast };
struct DumpDecision {
  bool writeFiles = false;
  RepairMessage message = RepairMessage::kNone;
};
// Counts the event (one indivisible step shared by the threads) and decides with the count it
// obtained; a maximum of 0 means no limit on files and no messages.
DumpDecision CountDumpEvent(std::atomic<std::int64_t>& counter, std::int64_t maxFiles);

// The column at the start of an inner step, as the dump file keeps it (no heat, no layered snow).
struct ColumnSnapshot {
  std::array<std::vector<double>, 14> vectors;  // levels 0 .. L, in file order
  int rootLayers = 0;
  double meanSuction = 0, inputRate = 0, baseflow = 0;
  std::vector<double> realTranspiration;  // land-use layers 0 .. V
  int steps = 1, top = 0;
  double dt = 0;
  // Heat transfer: levels 0..L of the liquid share (saturation), the temperatures at the start
  // of the inner step (T0), conductivity, latent term, heat capacity, heat flux and the heat
  // step's temperature copy; the length of one heat step, the heat steps of the sub-step and
  // per inner step, the cell's air temperature and the surface temperature of the heat step.
  bool heat = false;
  std::array<std::vector<double>, 7> heatVectors;
  double heatLength = 0, heatSteps = 0, airTemperature = 0, surfaceTemperature = 0;
  int heatPerStep = 1;
  // Layered snow (snowLayers S > 0): levels 0..S of solid, liquid, density and thickness, then
  // the top index and the snow model's solid, liquid and total storage of the cell.
  int snowLayers = 0;
  std::array<std::vector<double>, 4> snow;
  std::array<double, 4> snowCell{};
  // Copies the work vectors (levels 0 .. L) and the rates of the inner step.
  void Take(const ColumnWork& work, int layers, double baseflowValue, const double* transpiration, int vegetation);
};

struct DumpCell {
  int soilType = 0;
  std::vector<double> landuse;  // land-use layers 1 .. V, current values
  int hour = 0, day = 0, month = 0, year = 0;
};

// Bytes of a dump file for L layers, V land-use layers and S snow layers, with or without heat.
std::size_t DumpFileSize(int layers, int vegetation, int snowLayers = 0, bool heat = false);
// Writes the ".dmp" file; false when it cannot be created or written completely (the event
// goes on without it).
bool WriteDumpFile(const std::string& path, const ColumnSnapshot& snapshot, const DumpCell& cell);

// The current values the ".dmp_asc" companion sets against the snapshot: snow levels 0..S of
// solid, liquid, thickness and density (layered snow), and with heat transfer levels 0..L of
// θ, saturation, temperature, conductivity, latent term and heat capacity, and the surface
// temperature.
struct DumpCurrent {
  std::array<const double*, 4> snow{};
  std::array<const double*, 6> heat{};
  double surfaceTemperature = 0;
};
// Writes the ".dmp_asc" companion (layered snow or heat transfer); false when it cannot be written.
bool WriteDumpTextFile(const std::string& path, const ColumnSnapshot& snapshot, const DumpCurrent& current);

}  // namespace kalmo
