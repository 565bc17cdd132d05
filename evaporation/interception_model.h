#pragma once
// The interception sub-model "[interception_model]": per cell and step each vegetation layer
// fills its storage from the water input, evaporates from it against the demand of the
// evapotranspiration model and passes the rest on as throughfall. Methods above 20 first run
// the snow canopy (snow held on the canopy and the climate below it), methods above 30 the
// canopy energy balance too.
//
// Set-up in interception_model.cpp, the step in interception_model_step.cpp, the snow
// canopy in interception_model_canopy.cpp, output and clean-up in interception_model_output.cpp.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "evaporation/grid_stack.h"
#include "evaporation/interception_kernels.h"
#include "framework/state_range.h"
#include "framework/statistics_registry.h"
#include "framework/submodel_context.h"
#include "framework/teilmodellklasse.h"
#include "framework/zonalstatistic.h"

namespace kalmo {

class interzeptionsmodellklasse : public teilmodellklasse {
 public:
  static constexpr int kMethodCode = 1161;
  static constexpr int kEnergyBalanceInputCode = 1160;

  // A grid the model owns and registers, with its periodic output and zonal statistic.
  struct OutputGrid {
    GridMatrix grid = nullptr;
    int index = 0;  // grid-table entry; 0 while not registered
    std::string fileName;
    int writeCode = 0;
    std::string statisticsFileName;
    int statisticsCode = 0;
    std::vector<ZoneRecord> zones;
    std::unique_ptr<zonalstatistic> statistic;
  };

  // The grids of the snow canopy and the energy balance, in the order of registration.
  enum CanopyGrid {
    kLoad,
    kAlbedo,
    kAge,
    kSublimation,
    kUnloadSolid,
    kUnloadLiquid,
    kTemperature,
    kHumidity,
    kRadiation,
    kWind,
    kLongwave,
    kEnergyBalance,
    kCanopyTemperature,
    kCanopyTemperatureOld,
    kDummy,
    kCanopyGridCount
  };

  // Reads "[interception_model]" (not required), links the grids it needs and registers its
  // own. A failure is logged and its code returned through `errorCode` (103 for anything
  // but an int code); what was registered is released again.
  interzeptionsmodellklasse(int& errorCode, const SubmodelContext& context, StatisticsRegistryEntry* registry,
                            int registrySize);
  ~interzeptionsmodellklasse() override;

  // The method when the module is on, else 0.
  virtual int GetMethod() const;
  virtual void FlushBuffers();
  void InitTracers(int& errorCode, int count, TracerTable* table, StatisticsRegistryEntry* registry,
                   int registrySize) override;
  int FreeTracers() override;
  int RunTimeStep(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year) override;
  void DeleteModule() override;

  // The snow model's rain/snow threshold (°C) and half width of the transition (K).
  void SetRainSnowThreshold(double t0r, double transzoneIn) {
    T0R = t0r;
    transzone = transzoneIn;
  }

  int LayerCount() const { return layerCount; }
  const OutputGrid& StorageGrid(int layer) const { return storage[static_cast<std::size_t>(layer)]; }
  const OutputGrid& EvaporationGrid(int layer) const { return evaporation[static_cast<std::size_t>(layer)]; }
  const OutputGrid& ThroughfallGrid(int layer) const { return throughfall[static_cast<std::size_t>(layer)]; }
  const OutputGrid& CanopyOutput(CanopyGrid g) const { return canopy[g]; }
  const GridStack* TemperatureStack() const { return temperatureStack.get(); }
  int ReadgridFlag() const { return initialStateFlag; }
  double MaxWaterLayerThickness() const { return maxWaterLayerThickness; }
  double LaiThreshold() const { return laiThreshold; }
  double RoughnessThreshold() const { return roughnessThreshold; }
  double LaiScalingFactor() const { return laiScalingFactor; }

  // "stem.ext" becomes "stem_Layer_<layer>.ext" (at the last "." of the file's own name;
  // a name without one gets the suffix at its end).
  static std::string LayerFileName(const std::string& name, int layer);
  // The file of the daily temperature stack of the snow canopy, named after the snow-load
  // grid: "stem.ext" becomes "stem_temperatures.ext".
  static std::string TemperatureStackFileName(const std::string& loadFileName);

 private:
  // --- set-up (interception_model.cpp) ---
  void Construct(StatisticsRegistryEntry* registry, int registrySize);
  void ReadSection();
  void LinkGrids();
  // After a warm start's reading: the total storage becomes the sum of the layers', with a
  // WARNING where the grid read held another value.
  void TotalStorageFromLayers();
  void RegisterLayerGrids(StatisticsRegistryEntry* registry, int registrySize);
  void RegisterCanopyGrids(StatisticsRegistryEntry* registry, int registrySize);
  GridMatrix NewDomainGrid(double value) const;
  // With `read`, the grid comes from its state file and every own cell of the domain must
  // hold a value in `range`.
  void RegisterOutput(OutputGrid& out, const std::string& name, bool read, double initial,
                      const StateRange& range = StateRange{});
  // The values a stored snow-canopy grid may hold.
  static StateRange CanopyStateRange(CanopyGrid g);
  void CreateStatistic(OutputGrid& out, const std::string& title, StatisticsRegistryEntry* registry, int registrySize);
  GridMatrix Linked(const std::string& name);
  GridMatrix LinkedOneOfThree(const std::string& a, const std::string& b, const std::string& c);
  // --- step (interception_model_step.cpp) ---
  int ZoneIndex(int row, int column) const;
  bool IsOwnDomainCell(int row, int column) const;
  void ComputeCell(int row, int column, InterceptionLayer* layers);
  void ComputeSingleLayerTracers(int row, int column, double p, double storageBefore, InterceptionLayer& layer,
                                 double throughfallBeforeOverflow, double overflow);
  void AddCellStatistics(int row, int column);
  void AddTracerStorage(int row, int column, double storageValue);
  void CompleteStep();
  // --- snow canopy (interception_model_canopy.cpp) ---
  void PushDailyTemperature();
  // A warm start takes over the day of temperatures that the previous run ended with; an
  // older run that left no file gives an empty stack and a warning.
  void ReadTemperatureStack();
  // At the run's end, beside the written snow load: the stack, oldest grid at level 0.
  // Collective.
  void WriteTemperatureStack(const std::string& fileName);
  // Runs the canopy of one cell; returns the liquid water that leaves it.
  double CanopyCell(int row, int column, double p, double laiSum, double largestRoughness,
                    double smallestInterceptResistance, double smallestCanopyResistance);
  // A cell all glacier has no canopy: the snow on it lies in the open air, and nothing passes
  // a canopy in the step. The canopy's snow load, age and albedo stay as they are.
  void OpenAirOnGlacier(int row, int column);
  // --- output and clean-up (interception_model_output.cpp) ---
  void ReleaseOutput(OutputGrid& out, bool releaseEntry);
  void ReleaseAll(bool releaseEntries);

  int constructionCode = 0;
  int layerCount = 1;
  double maxWaterLayerThickness = 0;
  int demandDigit = 1;
  bool snowCanopy = false, energyBalance = false;
  double laiThreshold = 0, roughnessThreshold = 0, laiScalingFactor = 1;
  double T0R = 0, transzone = 0;
  std::array<std::int64_t, 4> lastPush{-1, -1, -1, -1};  // hour, day, month, year

  // Per layer 0..n.
  std::vector<OutputGrid> storage, evaporation, throughfall;
  std::vector<GridMatrix> landuse, leafAreaIndex, coverage, roughness, canopyResistance, interceptResistance;
  std::vector<GridMatrix> potTranspiration, potInterceptionEvap, realTranspiration;
  GridMatrix waterInput = nullptr, elevation = nullptr, glacierShare = nullptr;
  GridMatrix airTemperature = nullptr, globalRadiation = nullptr, windSpeed = nullptr, airHumidity = nullptr,
             cloudiness = nullptr;
  GridMatrix snowAlbedo = nullptr, snowStorageTotal = nullptr, snowSurfaceTemperature = nullptr;
  GridMatrix hruGrid = nullptr, masterHruGrid = nullptr;
  GridMatrix irrigationAmounts = nullptr;
  bool irrigationLooked = false;
  std::array<OutputGrid, kCanopyGridCount> canopy;
  std::unique_ptr<GridStack> temperatureStack;
  // The first fatal code of a cell loop, thrown after it.
  int cellFailure = 0;
  double cellFailureValue = 0;
  int cellFailureRow = 0, cellFailureColumn = 0, cellFailureLayer = 0;
};

}  // namespace kalmo
