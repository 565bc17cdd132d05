#pragma once
// Base of the process sub-models: the shared context of the run, the module's own
// control-file section with its switch and time step, the per-step entry with its log line,
// the floating-point exception report, tracer bookkeeping, a zone ranking for models with
// their own zone table, and the solar geometry and solute formulas.

#include <array>
#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "framework/modelobject.h"
#include "framework/solar_geometry.h"
#include "framework/solute_formulas.h"
#include "framework/statistics_registry.h"
#include "framework/submodel_context.h"
#include "framework/tracer_record.h"
#include "framework/tracer_state.h"
#include "framework/zone_record.h"

namespace kalmo {

// Exit code of a set-up that asks for glaciers together with a sub-model that cannot run with
// them (surface routing, silting-up).
inline constexpr int kGlacierConflictCode = 85;

class teilmodellklasse : public modelobject {
 public:
  // Any exception of the tracer set-up other than an int code is reported as this code.
  static constexpr int kUnexpectedErrorCode = 103;
  static constexpr int kMaxZoneCode = 32767;
  static constexpr int kMaxRankedZones = 16000;
  static constexpr int kMaxSubbasins = 10000;

  // Reads "[<moduleName>]": the module switch and the time step. `errorCode` is set to 0
  // and kept for the derived constructor. Failures are thrown as int codes: 28 (control
  // file cannot be opened), 17 (section required but missing, or a value unreadable),
  // 63 (time step shorter than min_to_int_end, or not positive for a module that is on),
  // 11 (control file cannot be closed). When the module is on the control file stays open
  // after the time-step line for the derived constructor.
  teilmodellklasse(int& errorCode, const std::string& moduleName, const SubmodelContext& context, int substepCount,
                   bool sectionRequired);
  ~teilmodellklasse() override;
  teilmodellklasse(const teilmodellklasse&) = delete;
  teilmodellklasse& operator=(const teilmodellklasse&) = delete;

  // Runs the derived constructor's body: an int code thrown by it becomes `errorCodeOut`, a
  // failed allocation 81 (with its FATAL entry), anything else 103; on failure the control
  // file is closed.
  void ConstructGuarded(int& errorCodeOut, const std::function<void()>& construct);
  // Called on every process after a parallel pass that recorded `code` (0: none) with its
  // message: a failure on any process ends the run on every process with one FATAL entry,
  // that of the lowest failing process (the log writes on rank 0, so the entry travels there).
  void ThrowFirstFailureOfAnyProcess(int code, std::string message);
  // The water reaching the ground: the snow cover's outflow when interception runs first,
  // the throughfall otherwise, the precipitation when neither model is on.
  GridMatrix WaterInputGrid(bool interceptionFirst);

  int GetModuleFlag() const { return moduleFlag; }
  // Whole minutes (truncated).
  int GetTimeStepMinutes() const { return static_cast<int>(timeStepMinutes); }
  virtual int GetSubstepCount() const { return substepCount; }
  virtual void SetSubstepCount(int count) { substepCount = count; }

  // Called from cell loops (also in OpenMP threads) after floating-point work: the first
  // call after a floating-point exception signal logs the cell's identification once.
  void ReportFpeOnce(int i1, int i2, int i3, int i4, double a1, double a2, double a3, double a4, double a5);

  // --- solar geometry with the module's month lengths and equation-of-time table -------------
  double SolarDeclination(std::int64_t day, std::int64_t month) const;
  double EquationOfTime(std::int64_t day, std::int64_t month) const;
  double SunElevation(std::int64_t day, std::int64_t month, double lat, double lon, double hour) const;
  // Azimuth and elevation in radians; returns the azimuth.
  double SunPosition(std::int64_t day, std::int64_t month, double& azimuth, double& elevation, double lat, double lon,
                     double hour) const;
  static double CosIncidenceAngle(double azimuth1, double zenith1, double azimuth2, double zenith2) {
    return kalmo::CosIncidenceAngle(azimuth1, zenith1, azimuth2, zenith2);
  }
  void SunriseSunset(std::int64_t day, std::int64_t month, double& sunriseOut, double& sunsetOut, double lat,
                     double lon) const;
  // Light and dark shares of the current step, into the daylight fields below.
  void DaylightFraction();

  // --- solute formulas ---------------------------------------------------------------------------
  static double SoluteMass(double a, double b) { return kalmo::SoluteMass(a, b); }
  static double MixConcentration(double a, double b, double c, double d) { return kalmo::MixConcentration(a, b, c, d); }
  static double EnrichConcentration(double a, double b, double c) { return kalmo::EnrichConcentration(a, b, c); }

  // --- tracers -------------------------------------------------------------------------------
  // Per tracer 1..count of `table`: its decay factor, zonal statistic and the grids
  // "concstor_tracer_<i>_<module>" and "concflux_tracer_<i>_<module>". Never throws: a
  // failure leaves its code in `errorCode` (103 for anything but an int code). A module
  // that is off sets nothing up.
  virtual void InitTracers(int& errorCode, int count, TracerTable* table, StatisticsRegistryEntry* registry,
                           int registrySize);
  // Releases the tracer grids (and their table entries) and statistics; returns the number
  // of tracers that were set up.
  virtual int FreeTracers();

  // Per-step entry: stores the step date and writes the step log line. Does nothing and
  // returns 0 when the module is off.
  virtual int RunTimeStep(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year);

  // Collective. Ranks the codes of "zonegrid_soilmodel" in ascending order: the zone grid,
  // one record per rank (record 0 holds the domain area in km² in `rel`), the table from
  // code to rank, the number of zones and the highest code, the same on every process.
  void RankZones(GridMatrix& zoneGridOut, std::vector<ZoneRecord>& zoneTableOut, std::vector<int>& zoneRankTableOut,
                 int& zoneCountOut, int& maxZoneCodeOut);

  // --- shared context --------------------------------------------------------------------------
  int* errorCode = nullptr;
  const std::vector<ZoneRecord>* ZoneTable = nullptr;
  const std::vector<int>* ZoneRankTable = nullptr;
  int zoneCount = 0;
  int maxZoneCode = 0;
  std::vector<LanduseTableEntry>* landuseTable = nullptr;
  std::vector<MultilayerLanduseEntry>* multilayerLanduseTable = nullptr;
  std::vector<SoilTableEntry>* soilTable = nullptr;

  // --- own fields ------------------------------------------------------------------------------
  int tracerCount = 0;
  TracerTable* tracerTable = nullptr;
  std::vector<TracerState> tracerStates;   // 1..tracerCount; entry 0 stays empty
  int moduleFlag = 0;                      // "flow control parameter for "; 0 = off
  int initialStateFlag = 0;                // the section's readgrid switch: 1 reads tracer storage grids
  // Whether the tracer storage grid holds state from one step to the next (read at a warm
  // start); a model that refills it every step reads nothing.
  bool tracerStorageIsState = true;
  int method = 0;                          // filled by the derived sub-model
  volatile std::sig_atomic_t fpeFlag = 0;  // 0 none, 1 signalled, 2 reported
  double timeStepMinutes = 0;              // "time interval for "
  double stepsPerDay = 0;
  int substepCount = 1;
  double latitude = 0, longitude = 0, referenceMeridian = 0;
  // Results of DaylightFraction.
  double dayShare = 0, nightShare = 0, darkBeforeSunrise = 0, darkAfterSunset = 0;
  int nightFlag = 0;
  double sunrise = 0, sunset = 0;
  double pi = kSolarPi;
  double degreesPerRadian = 57.29577952383886;
  std::array<double, 14> equationOfTime = kEquationOfTimeMinutes;
  GridMatrix zoneGrid = nullptr;  // grid-table entry 1
  double timeShift = 0;

 private:
  void ReadSectionHeader(bool sectionRequired);
  void CloseControlFileChecked();
  void SetUpTracer(int i, StatisticsRegistryEntry* registry, int registrySize);
  // The first grid-table entry from `from` on without a name; fatal (12) when there is none.
  int FreeTableEntry(int from);
  void ReleaseTracerGrids(TracerState& state, bool releaseEntries);
  bool fpeFlagRegistered = false;
};

}  // namespace kalmo
