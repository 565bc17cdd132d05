#pragma once
// The evapotranspiration sub-model ("[evapotranspiration]"): per step the potential
// transpiration, potential interception evaporation and potential soil evaporation of every
// vegetation layer by Penman-Monteith, Hamon, Wendling or Haude, with the terrain-corrected
// global radiation and the cloudiness; the snow evaporation taken from the snow cover; and
// at the end of the step the total real evapotranspiration that the interception and soil
// models have formed. Spread over files by concern: set-up (this class's .cpp and
// _section.cpp), the potential step (_potential.cpp), snow (_snow.cpp) and the real totals
// (_real.cpp).

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "evaporation/penman_monteith.h"
#include "framework/statistics_registry.h"
#include "framework/submodel_context.h"
#include "framework/teilmodellklasse.h"
#include "framework/zonalstatistic.h"
#include "framework/zone_record.h"

namespace kalmo {

// What the model needs beyond the shared context: the statistics registry and the zone
// codes of [output_list].
struct EvapotranspirationSettings {
  StatisticsRegistryEntry* registry = nullptr;
  int registrySize = 0;
  int outputListCount = 0;
  const std::vector<int>* outputListCodes = nullptr;  // 1..outputListCount
};

class verdunstungsmodellklasse : public teilmodellklasse {
 public:
  enum Method { kPenmanMonteith = 1, kHamon = 2, kWendling = 3, kHaude = 4 };
  // A statistic, its zone records (copied from the zone template) and its file name.
  struct Statistic {
    std::string fileName;
    int code = 0;
    std::vector<ZoneRecord> zones;
    std::unique_ptr<zonalstatistic> table;
  };
  // One layer's output grids (k = 0 the totals).
  struct LayerGrids {
    GridMatrix potTranspiration = nullptr, realTranspiration = nullptr, potInterception = nullptr;
    int potTranspirationIndex = 0, realTranspirationIndex = 0, potInterceptionIndex = 0;
    int realFirstRow = 0, realLastRow = -1;
    std::string potTranspirationFile, realTranspirationFile, potInterceptionFile;
    Statistic potTranspirationStat, realTranspirationStat, potInterceptionStat;
  };
  // A layer's land-use parameter grids (linked, not owned).
  struct LayerInputs {
    GridMatrix landuse = nullptr, leafAreaIndex = nullptr, rootDepth = nullptr, cover = nullptr;
    GridMatrix canopyResistance = nullptr, interceptionResistance = nullptr, roughnessLength = nullptr;
  };

  // Reads "[evapotranspiration]", links the inputs of the method and registers the grids
  // and statistics. Never throws: a failure leaves its code in `errorCode` (103 for
  // anything but an int code) and nothing registered.
  verdunstungsmodellklasse(int& errorCode, const SubmodelContext& context, const EvapotranspirationSettings& settings);
  ~verdunstungsmodellklasse() override;

  void DeleteModule() override;
  void SetSubstepCount(int count) override;
  void InitTracers(int& errorCode, int count, TracerTable* table, StatisticsRegistryEntry* registry,
                   int registrySize) override;
  int FreeTracers() override;
  virtual void FlushBuffers();
  virtual int QuadraticRoots(double a, double b, double& x1, double& x2);
  virtual double SaturationVapourPressure(double temperature);
  // One layer k of the cell (row, col) for one part (0 night, 1 daylight): returns the
  // potential transpiration and writes the soil evaporation E and interception evaporation I.
  virtual double PenmanMonteithCell(int k, int row, int col, int part, double& E, double T, double share, double& I,
                                    double& raTop, double& nightBudget, double& dayBudget, double s, double Rs,
                                    double laiAbove);
  virtual void LinkSoilStorageGrids();
  virtual void SetSnowStorageGrid(GridMatrix grid);
  virtual void SetCorrectedRadiationGrid(GridMatrix grid);
  virtual void ComputePotentialEvapotranspiration(std::int64_t hour, std::int64_t day, std::int64_t month,
                                                  std::int64_t year);
  virtual void ComputeSnowEvaporation(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year);
  virtual void ComputeRealEvapotranspiration(std::int64_t hour, std::int64_t day, std::int64_t month,
                                             std::int64_t year);
  virtual void BeginRealEvapotranspirationStep(std::int64_t hour, std::int64_t day, std::int64_t month,
                                               std::int64_t year);
  virtual void RunSubStep(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year);
  virtual void SumTotalEvapotranspiration(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year);
  virtual void ReadLakeSection(const std::string& section);
  // The stored state of a warm start (verdunstungsmodellklasse_state.cpp): with the soil
  // model's storage file name and mode, remembers the file and, with mode 1, reads the
  // relative sunshine of the day from "SSDTemp_state" and its step count from this model's
  // section of the storage file. Steps of 720 minutes and more keep no such state.
  void ReadStorageSection(const std::string* storageFileName, int storageMode);
  // At the end of a run: writes "SSDTemp_state" (collective) and appends the section.
  void WriteStorageSection();
  static const char* const kSunshineStateFile;
  virtual void SetSnowMethod(int snowMethodIn);

  // The parallel cell work of the potential step over the band, with the `subIntervals`
  // daylight sub-intervals whose zenith cosines the step has prepared.
  void PotentialEvapotranspirationRows(int subIntervals);

  // --- read-only views for the application and the tests ---------------------------------------
  int Method() const { return method; }
  int LayerCount() const { return layerCount; }
  double SunshineThresholdX0() const { return x0; }
  double HamonCorrection() const { return HamonCorrectionOpenWater; }
  int LakeSwitch() const { return lakeSwitch; }
  const LayerGrids& Layer(int k) const { return layers[static_cast<std::size_t>(k)]; }
  GridMatrix PotentialEvaporationGrid() const { return potentialEvaporation; }
  GridMatrix RealEvaporationGrid() const { return realEvaporation; }
  GridMatrix SnowEvaporationGrid() const { return snowEvaporation; }
  GridMatrix CorrectedRadiationGrid() const { return correctedRadiation; }
  GridMatrix CloudinessGrid() const { return cloudiness; }
  GridMatrix SunshineAverageGrid() const { return ssdTemp; }
  const Statistic& CloudinessStatistic() const { return cloudinessStat; }
  const Statistic& SnowEvaporationStatistic() const { return snowEvaporationStat; }
  const Statistic& RealEvaporationStatistic() const { return realEvaporationStat; }
  int SubIntervalCount() const { return lastSubIntervalCount; }

  // Layer k's file name derived from the name of layer 0: "etp.asc" gives "etp_Layer_1.asc".
  static std::string LayerFileName(const std::string& name, int k);

 private:
  void Construct(const EvapotranspirationSettings& settings);
  // --- set-up (verdunstungsmodellklasse_section.cpp) ---
  void ReadSection();
  void ReadMonthlyValues(std::array<double, 14>& table, const char* parameterText);
  void ReadNumbersOnLine(double* values, int count, const std::string& description);
  void CheckSectionValues();
  // --- set-up (verdunstungsmodellklasse.cpp) ---
  void LinkInputGrids();
  void RegisterOutputGrids(const EvapotranspirationSettings& settings);
  void MakeStatistic(Statistic& statistic, int precision, const std::string& title, const std::string& module,
                     const EvapotranspirationSettings& settings);
  GridMatrix MakeGrid(int first, int last, double inside);
  GridMatrix Grid(const std::string& name);  // a required grid
  GridMatrix OptionalGrid(const std::string& name);
  void ReleaseAll();
  void StoreStepDate(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year);
  void LogStep(const char* label, std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year);
  // --- step helpers ---
  bool IsOwnCell(int r, int col) const {
    return zoneGrid[r][col] != nodata && (!regionGrid || regionGrid[r][col] == static_cast<double>(mpiRank));
  }
  bool IsMasterCell(int r, int col) const { return hruMode == 0 || !masterHru || masterHru[r][col] != nodata; }
  int ZoneIndex(double zoneValue) const;
  void Columns(int r, int& first, int& last) const;
  bool OpenWater(int r, int col) const;
  void CellWork(int r, int col, int subIntervals);
  // The body of PenmanMonteithCell, called without a virtual dispatch from the cell loop.
  PenmanMonteithRates LayerRates(int k, int r, int col, StepPart part, double T, double share, double s, double Rs,
                                 double laiAbove, PenmanMonteithColumn& column) const;
  // Records the first failure of a cell inside the parallel loop.
  void RecordCellFailure(int code, int r, int col, double value);
  void CopyFromMasterCells(bool withSnow);
  // Statistics and output of the real rates; with `formTotal` the cell totals are formed first.
  void CompleteRealStep(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year, bool formTotal);
  double MonthlyValue(const std::array<double, 14>& table, bool hamonLimits) const;

  int layerCount = 1;
  std::array<double, 14> PEC{}, fh{}, amplitude{};
  double fk = 0;
  std::array<double, 4> c{}, CS{};
  double x0 = 0;
  double tauMean = 0, tauAmplitude = 0, tau = 0;
  double amplitudeElevationScale = 0, fDay = 0, fNight = 1, fDayAnnual = 0;
  double dayAmplitude = 0, annualTerm = 0;
  double HamonCorrectionOpenWater = 1.0;
  int lakeSwitch = 0, lakeInitMethod = 0;
  double Albedo_OpenWater = 0, z0_OpenWater = 0;
  int snowMethod = 0;
  GridMatrix snowStorage = nullptr, radiationCorrection = nullptr;

  bool hasHumidity = false, hasVapourPressure = false;
  bool hasRadiation = false, hasSunshine = false, netRadiationInput = false;

  // Owned output grids.
  std::vector<LayerGrids> layers;  // 0..n
  GridMatrix potentialEvaporation = nullptr, realEvaporation = nullptr, snowEvaporation = nullptr;
  GridMatrix correctedRadiation = nullptr, cloudiness = nullptr, ssdTemp = nullptr;
  int potentialEvaporationIndex = 0, realEvaporationIndex = 0, snowEvaporationIndex = 0;
  int correctedRadiationIndex = 0, cloudinessIndex = 0, ssdTempIndex = 0;
  std::string potentialEvaporationFile, realEvaporationFile, snowEvaporationFile;
  int layerWriteCode[3] = {0, 0, 0};  // pot. transpiration, real transpiration, pot. interception
  int potentialEvaporationWrite = 0, realEvaporationWrite = 0, snowEvaporationWrite = 0;
  Statistic potentialEvaporationStat, realEvaporationStat, snowEvaporationStat, correctedRadiationStat, cloudinessStat;

  // Linked inputs.
  std::vector<LayerInputs> inputs;  // 1..n
  GridMatrix landuseWhole = nullptr;
  GridMatrix airPressure = nullptr, wind = nullptr, humidity = nullptr, vapourPressure = nullptr;
  GridMatrix radiation = nullptr, sunshine = nullptr, temperature = nullptr, temperatureNight = nullptr;
  GridMatrix elevation = nullptr, albedo = nullptr, soilResistance = nullptr;
  GridMatrix glacierShare = nullptr, regionGrid = nullptr, hruGrid = nullptr, masterHru = nullptr;
  GridMatrix lakeCodes = nullptr, ponding = nullptr;
  GridMatrix soilStorage = nullptr, availableSoilMoisture = nullptr;

  // Step work state.
  std::vector<double> cosZenith;  // 1..H of the current step
  double subIntervalHours = 0;
  int lastSubIntervalCount = 0;
  int dayOfYear = 0;
  std::string storageFileName;  // empty: no state kept
  int sunshineSteps = 0;
  bool sunshineAccumulating = false;
  bool interceptionLinked = false;
  GridMatrix interceptionEvaporation = nullptr;
  bool glacierGridsPending = true;
  GridMatrix glacierSnowEvaporation = nullptr, glacierSnowStorage = nullptr;
  bool noDaylightStep = false;
  double pecOfDay = 0;
  int cellFailureCode = 0, cellFailureRow = 0, cellFailureColumn = 0;
  double cellFailureValue = 0;
};

}  // namespace kalmo
