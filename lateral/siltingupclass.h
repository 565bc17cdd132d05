#pragma once
// The silting-up (soil crusting) sub-model "[SiltingUpModel]": rain energy on bare, tilled
// soil builds a crust that lowers the infiltration capacity; water above the capacity
// leaves the cell as direct runoff before the soil model takes the water input, which is
// changed in place. Methods 1 and 2 use fixed formulas, method 3 the user's expressions.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/statistics_registry.h"
#include "framework/submodel_context.h"
#include "framework/teilmodellklasse.h"
#include "framework/zonalstatistic.h"
#include "lateral/silting_up_kernels.h"

namespace kalmo {

class siltingupclass : public teilmodellklasse {
 public:
  static constexpr int kExpressionErrorCode = 403;

  // Reads the section and registers the five grids. A failure of the section body is a FATAL
  // entry and its code in `errorCode` (103 for anything but a code); failures of the common
  // section header are thrown as int codes by the base.
  siltingupclass(int& errorCode, const SubmodelContext& context, StatisticsRegistryEntry* registry = nullptr,
                 int registrySize = 0);
  ~siltingupclass() override;

  // Binds the water input once: with interception first "snowcover_outflow",
  // "throughfall0", "precipitation", else "throughfall0" first.
  virtual void SelectWaterInput(bool interceptionFirst);
  void InitTracers(int& errorCode, int count, TracerTable* table, StatisticsRegistryEntry* registry,
                   int registrySize) override;
  int FreeTracers() override;
  int RunTimeStep(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year) override;
  virtual void FlushBuffers();
  void DeleteModule() override;

  // The cell pass of one step over the process's band rows (run inside the parallel region).
  void SiltingUpRows(int day, int month, int year);

  // --- read-only views for the application and tests -------------------------------------------
  int Method() const { return method; }
  const silting::Parameters& GetParameters() const { return parameters; }
  const std::vector<std::string>& Expressions() const { return expressions; }
  // Days of the minimum rain pause per zone index 1..zones (index 0 is 0).
  const std::vector<double>& MinimumRainPause() const { return minimumRainPause; }
  int GridIndex(int k) const { return gridIndices[static_cast<std::size_t>(k)]; }

  // Positions of the five registered grids.
  enum OwnGrid { kDisposition = 0, kRainPause, kKineticEnergy, kTimeSinceTillage, kDirectRunoff };

 private:
  void Construct(StatisticsRegistryEntry* registry, int registrySize);
  void ReadSection();
  void ReadMethodAndFirstStatistics();
  void ReadRainPauseTable();
  [[noreturn]] void RainPauseTableError(const std::string& text);
  void ReadExpressionBlock();
  void CheckExpressions();
  void MakeStatistics(StatisticsRegistryEntry* registry, int registrySize);
  void MakeGrids();
  GridMatrix NewStateGrid();
  void ReleaseModel();
  void CopyToUnitMembers(int row, int col);
  bool ComputedCell(int row, int col) const;

  int constructed = 0;
  bool surfaceRoutingActive = false;
  bool surfaceRoutingLookedUp = false;
  GridMatrix elevation = nullptr;
  GridMatrix waterInput = nullptr;
  std::vector<GridMatrix> landuse;          // 1..layers
  std::vector<GridMatrix> vegetationCover;  // 1..layers
  GridMatrix soilTypes = nullptr;
  GridMatrix surfaceStorage = nullptr;
  GridMatrix hruGrid = nullptr, masterHruGrid = nullptr;
  GridMatrix grids[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
  std::vector<double> minimumRainPause;
  std::vector<int> listedCode;
  int writeCodes[5] = {0, 0, 0, 0, 0};
  std::string gridFileNames[5];
  int gridIndices[5] = {0, 0, 0, 0, 0};
  std::unique_ptr<zonalstatistic> dispositionStatistics, directRunoffStatistics;
  std::vector<ZoneRecord> dispositionZones, directRunoffZones;
  int statisticsCodes[2] = {0, 0};
  std::string statisticsFileNames[2];
  int layers = 1;
  bool interceptionFirst = false;
  int readStateGrids = 0;
  silting::Parameters parameters;
  std::vector<std::string> expressions;
  std::vector<silting::SoilCrusting> soilCrusting;  // per soil type, renewed every step
  std::size_t secondGroupStart = 0;  // first expression containing "V="

  // The first failure of the parallel cell pass, thrown after the region.
  int stepFailureCode = 0;
  std::string stepFailureMessage;
};

}  // namespace kalmo
