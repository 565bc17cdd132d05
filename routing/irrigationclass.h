#pragma once
// The irrigation sub-model ("[irrigation]"): each step every cell irrigates by the entry of its
// irrigation code in the irrigation table, on dates or on demand from soil moisture or the
// evapotranspiration ratio. Water from groundwater is capped by the pumping capacity; water
// from rivers and reservoirs is shared by what the discharge routing made available in the
// sub-basin, and its withdrawal lowers the routed discharge downstream. The amounts are added
// to the precipitation as liquid water (the snow model does not turn them into snow). Every
// process works on its own cells; the sub-basin demands are summed on rank 0 in a fixed order,
// so the amounts do not depend on the number of processes.
//
// An irrigation by demand goes on, step after step, until its field is wet again: the model
// remembers the amount of each cell's irrigation under way in a grid of its own, since other
// sub-models reset "irrigation_amounts" within the step. That grid is state: it is written
// beside the storage file at the end of a run and read back by a warm start.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/teilmodellklasse.h"
#include "framework/zonalstatistic.h"
#include "routing/irrigation_kernels.h"
#include "routing/routing_arrays.h"
#include "soil/subbasin_river_record.h"
#include "tables/irrigation_table.h"

namespace kalmo {

class irrigationclass : public teilmodellklasse {
 public:
  // Error code when the routing does not hand over its arrays.
  static constexpr int kNoRoutingCode = 60;

  irrigationclass(int& errorCode, const SubmodelContext& context, const std::vector<IrrigationTableEntry>* table,
                  StatisticsRegistryEntry* registry, int registrySize);
  ~irrigationclass() override;

  // --- wiring (nothing while the module is off) --------------------------------------------------
  void LinkTotalRunoff(const FlowArray* runoff);
  // The surface-water demand per sub-basin (sums of the step) that the routing withdraws.
  ZoneRecord* GetSurfaceWaterIrrigation();
  void SetRiverRecords(SubbasinRiverRecord* records);
  // FATAL 60 when either is null.
  void SetAvailableWater(FlowArray* river, FlowArray* reservoirs);
  void SetRoutingTargets(const RoutingNetwork* network);
  void SetRelativeAreas(const RelativeAreaArrays* areas);
  void LinkTracerStorages();
  void FlushBuffers();

  // The irrigation under way from the state file beside the storage file (storage mode 1;
  // without the file every cell starts with none, with a WARNING); remembers the storage file
  // for WriteStorageSection. Collective.
  void ReadStorageSection(const std::string* storageFileName, int storageMode);
  // Writes the irrigation under way to its state file in the output directory. Collective.
  void WriteStorageSection();
  static const char* const kUnderWayStateFile;

  void InitTracers(int& errorCode, int count, TracerTable* table, StatisticsRegistryEntry* registry,
                   int registrySize) override;
  int FreeTracers() override;
  int RunTimeStep(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year) override;
  void DeleteModule() override;

  bool IsActive() const { return active; }
  // From this call on, the water each own cell gets is summed (mm); IrrigatedMm(r, c) is that sum.
  void SumIrrigation();
  double IrrigatedMm(int r, int c) const;

 private:
  std::vector<double> irrigated;  // full grid, row-major; empty until SumIrrigation
  struct Statistic {
    std::vector<ZoneRecord> zones;
    std::string fileName;
    std::unique_ptr<zonalstatistic> statistic;
  };
  void Construct(StatisticsRegistryEntry* registry, int registrySize);
  void MakeStatistic(Statistic& s, const std::string& name, int code, const std::string& title,
                     StatisticsRegistryEntry* registry, int registrySize);
  bool IsOwnCell(int r, int c) const;
  int SubbasinOf(int r, int c) const;
  // The surface-water amounts of the own cells summed per sub-basin on rank 0.
  void SumSurfaceWater(bool allOrigins);
  void MixTracers(int r, int c, int s, const IrrigationTableEntry* entry, double p, double a);

  bool active = false;  // on and not in the spin-up mode
  const std::vector<IrrigationTableEntry>* table = nullptr;
  GridMatrix precipitation = nullptr, codes = nullptr, maxPumping = nullptr, amounts = nullptr, sb1 = nullptr,
             sbLow = nullptr, sbHigh = nullptr, etr2etp = nullptr, rootDepth = nullptr, relCellArea = nullptr;
  // The snow model's snow storage and the soil model's temperatures (none without those models):
  // no field is irrigated under snow or while its soil is frozen.
  GridMatrix snowStorage = nullptr;
  StackMatrix soilTemperature = nullptr;
  int amountsIndex = 0;
  // The amount of the irrigation under way per cell (mm per step; 0: none), band rows.
  GridMatrix underWay = nullptr;
  int underWayIndex = 0;
  std::string storageFileName;                // empty: no state kept
  std::vector<GridMatrix> soilTracerStorage;  // per tracer 1..count
  Statistic groundwater, surface;
  // The demand handed to the routing: sums of amount x cell fraction per sub-basin, rank 0.
  std::vector<ZoneRecord> demand;
  std::vector<double> demandResidues;
  FlowArray* maxirrig = nullptr;
  FlowArray* maxirrigFromReservoirs = nullptr;
  const RoutingNetwork* network = nullptr;
  const RelativeAreaArrays* abfrel = nullptr;
  SubbasinRiverRecord* riverRecords = nullptr;
  const FlowArray* totalRunoff = nullptr;
  // Broadcast from rank 0 each step: the scale factor per sub-basin and the river water's
  // tracer concentrations.
  std::vector<double> scale;
  FlowArray riverConcentration;
};

}  // namespace kalmo
