#pragma once
// The discharge routing ("[routing_model]"): the network of routing descriptions, each a
// routingclass, the routed-discharge statistics (Qstat), the observed-discharge table with
// its window of 21 rows, and the arrays shared with the irrigation model. The routing runs on
// rank 0; the other ranks keep only the switch for the lake-cell exchange.

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/routstatistic.h"
#include "framework/statistics_registry.h"
#include "framework/teilmodellklasse.h"
#include "routing/routing_arrays.h"
#include "routing/routing_description.h"
#include "routing/routingclass.h"
#include "routing/sp_class.h"
#include "routing/time_series_table.h"
#include "soil/subbasin_river_record.h"

namespace kalmo {

// The model date at construction: the observed table and the inflow series are positioned on it.
using RoutingStartDate = RoutingDate;

class abflussmodellklasse : public teilmodellklasse {
 public:
  static constexpr int kObservedWindowRows = 21;
  static constexpr std::uint64_t kObservedCapacity = 1000000;
  // Error code of an element kind this build cannot route.
  static constexpr int kUnsupportedElementCode = 43;

  // Builds the network from "[routing_model]". Failures after the base part are logged and
  // their code left in `errorCode` (103 for anything but an int code).
  abflussmodellklasse(int& errorCode, const SubmodelContext& context, StatisticsRegistry* registry, int tracerCount,
                      TracerTable* tracerTable, RoutingStartDate date, int storageReadMode);
  ~abflussmodellklasse() override;

  // Occurrences of `pattern` in `text`, overlapping ones included.
  static int CountOccurrences(const std::string& text, const std::string& pattern) {
    return RoutingDescription::CountOccurrences(text, pattern);
  }

  // --- run (rank 0 routes; nothing while the module is off) ---------------------------------------
  // Hands the flow arrays to the descriptions, sets the cascades at rest with the initial runoff
  // and routes it `spinUpPasses` times (not when the states come from the storage file).
  void InitializeRouting();
  int RunTimeStep(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year) override;
  // Decay factors of radioactive tracers and one concentration statistic per tracer.
  void InitTracers(int& errorCode, int count, TracerTable* table, StatisticsRegistryEntry* registry,
                   int registrySize) override;
  void FlushBuffers();
  // --- lakes ----------------------------------------------------------------------------------------
  // The [lake_model] switch and its "readgrids" value (lakes off without a "lake_codes" grid or in
  // the spin-up mode).
  void ReadLakeSettings(const std::string& section);
  // Every rank: binds the lake grids, counts each process's lake cells and sends rank 0's
  // ponding storage of the lake cells to their owners. Collective.
  void SetupLakes(bool interceptionFirstIn);
  // The lake cells of every process to rank 0 before the routing, and their ponding storage
  // back afterwards. Collective; nothing without lakes.
  void GatherLakeCells();
  void ScatterLakeCells();
  // Appends every reservoir and lake element, description by description.
  void CollectReservoirs(std::vector<SP_class*>& list);
  // Writes the goodness of fit (when the run ended regularly) and releases everything.
  void DeleteModule() override;
  // Decay over `minutes` for a half-life in days.
  static double DecayFactor(double minutes, double halfLifeDays);
  // Passes that fill the channels: the whole hours of the descriptions' largest travel times
  // summed, in steps, at least 1.
  static int SpinUpPasses(const std::vector<double>& largestTravelHours, double timeStep);
  // Per description its largest channel travel time at the smallest table discharge, hours.
  std::vector<double> LargestTravelTimes() const;
  // The value the statistics and the comparison take for sub-basin i: mm per step, or m3/s
  // with unit 1.
  double SimulatedValue(int i) const;
  static void AddFitPair(FitSums& sums, double simulated, double observed);

  // --- storage file (rank 0) --------------------------------------------------------------------------
  static constexpr const char* kStorageHeader = "[routing_model]";
  static constexpr const char* kDefaultStorageFile = "storage.ftz";
  // Keeps the name (null: "storage.ftz" in the output directory) and, unless the mode is 0, 2
  // or 4, reads every description's state from the file in the input directory: FATAL 64
  // when it cannot be opened, 71 without the section or on a block that does not fit.
  void ReadStorageSection(const std::string* name, int mode);
  // Creates the file anew with the section; FATAL 64 with the path when it cannot be written.
  void WriteStorageSection();
  std::string StorageSectionText() const;
  // Descriptions of the lines of the water left for the next step's irrigation, which follow
  // the routing states when irrigation takes river water.
  static constexpr const char* kRiverWaterText = "irrigation river water";
  static constexpr const char* kReservoirWaterText = "irrigation reservoir water";
  // Whether this process created the storage file (the soil model then appends to it).
  bool StorageSectionWritten() const { return storageSectionWritten; }

  // --- water balance (rank 0) -------------------------------------------------------------------------
  // From now on every step books the water the routing moves (StepWater).
  void StartWaterBooking();
  // The last step's water by sub-basin index, m3; null before StartWaterBooking, while the module
  // is off and on ranks other than 0.
  const RoutedWater* StepWater() const;
  int ZoneCodeOfIndex(int i) const;
  // Water held in the channels (and the internal inflows waiting for the next step) and in the
  // reservoirs of the routing whose TG is sub-basin i, m3; 0 for other sub-basins.
  double ChannelWaterM3(int i) const;
  double ReservoirWaterM3(int i) const;

  // --- wiring (nothing and null while the module is off) ------------------------------------------
  // FATAL 43 without runoff.
  void SetDischargeSource(const FlowArray* totalRunoff);
  void SetRiverRecords(SubbasinRiverRecord* records);
  const RoutingNetwork* GetRoutingNetwork() const { return moduleFlag ? &network : nullptr; }
  RelativeAreaArrays* GetRelativeAreas() { return moduleFlag ? &abfrel : nullptr; }
  void SetDischargeUnit(int unit) {
    if (moduleFlag) unitFlag = unit;
  }
  void SetSurfaceWaterIrrigation(ZoneRecord* records);
  FlowArray* GetAvailableRiverWater() { return moduleFlag ? &maxirrig : nullptr; }
  FlowArray* GetAvailableReservoirWater() { return moduleFlag ? &maxirrigFromReservoirs : nullptr; }

  // --- fields ----------------------------------------------------------------------------------------
  int qstatRegistryIndex = 0;
  StatisticsRegistry* statisticsRegistry = nullptr;
  SubbasinRiverRecord* riverRecords = nullptr;
  int olTotal = 0, zlTotal = 0, alTotal = 0, spTotal = 0, sumtribTotal = 0, ampersandTotal = 0;
  std::string qstatFileName, observedFileName;
  int columnDescriptorCount = 0;
  int qstatCode = 0;
  ZoneRecord* surfaceWaterIrrigation = nullptr;
  FlowArray maxirrig, maxirrigFromReservoirs;  // [component][sub-basin]
  RoutingNetwork network;
  int rSquareOffset = 0;
  int stepCounter = 0;
  std::unique_ptr<TimeSeriesTable> observedTable;
  std::unique_ptr<routstatistic> qstat;
  int startFromObserved = 0;
  int routingCount = 0;
  RelativeAreaArrays abfrel;
  QueueArray tracerQueue;
  FlowArray outletDischarge;
  int spinUpPasses = 0;
  const FlowArray* dischargeSource = nullptr;
  SubIntervalFlowArray subIntervalDischarge;
  std::vector<std::vector<double>> observedWindow;  // 21 rows of observedColumnCount + 1 values
  std::array<int, 4> observedDate{};                // year, month, day, hour of the last row read
  // Date and line of the last table row taken into the window: each further row must be one
  // step later, or every later value would be compared with the wrong step.
  std::array<int, 4> windowRowDate{};
  std::int64_t windowRowLine = 0;
  // Index of the sub-basin selected first in [output_list]; 0 without a list.
  int firstSelectedZone = 0;
  std::vector<int> observedColumn;                  // per sub-basin index; 0 for none
  // Rows of the window's current and coming rows (10..20) that lie past the table's end; 12 (the
  // search's miss and 11 rows) when the start date was not found or there is no table. The
  // current row is a table row while the count is at most kObservedRowsAhead.
  int pastEndCount = 0;
  static constexpr int kObservedRowsAhead = 10;
  // The table's end is told once, not again with every step that finds it ended.
  bool observedEndLogged = false;
  int observedColumnCount = 0;
  int subIntervals = 0;
  double minSpecificDischarge = 0, maxSpecificDischarge = 0, tableIntervals = 0;
  std::vector<std::unique_ptr<routingclass>> routings;  // 1..routingCount; entry 0 empty
  int unitFlag = 0;
  FitTable fitLinear, fitLog;
  int lakeSwitch = 0, readGrids = 0, routingActive = 0;
  int precOnLakesIndex = 0;
  GridMatrix precOnLakes = nullptr;
  ReservoirMap reservoirMap;
  BypassMap bypassMap;
  // Per sub-basin index: its routing ends in a reservoir with a hydraulic connection.
  std::vector<char> bypassed;
  bool interceptionFirst = false;
  int lakeCodesIndex = 0, pondingIndex = 0, evaporationIndex = 0, exchangeIndex = 0, baseflowIndex = 0,
      waterInputIndex = 0;
  std::vector<int> tracerStorageIndexes;  // 1..tracers
  std::vector<std::int64_t> lakeCellsPerMPIRank;
  std::vector<RoutingDescription> descriptions;  // as read, 1..routingCount; entry 0 empty
  // Where the table reports go; the working directory when empty.
  std::string reportDirectory;

 private:
  // Reads those lines when the section holds them (positioned after the routing states).
  void ReadIrrigationWater(std::FILE* file, const std::string& path);
  void Construct(RoutingStartDate date);
  void ReadHeadLines();
  void FirstPass();
  void LogTotals();
  void RegisterPrecOnLakes();
  void SecondPass();
  // The next description's joined text; `line` holds its "TG" line on entry and the line after
  // the description on return.
  std::string JoinDescription(std::string& line, int number);
  bool ReadDescriptionLine(std::string& line, bool& hadLineEnd);
  void BuildRouting(RoutingDescription& d);
  int CheckedIndex(int code) const;
  void AddTributary(const RoutingDescription& d, int code, const std::string& element);
  void CheckRoutingOrder();
  // After all descriptions are built: rules, the shared maps and the starting releases.
  void SetUpReservoirs();
  void CreateQstat();
  void OpenObservedTable(RoutingStartDate date);
  // Refuses (code 203, naming the file and line) a negative observed discharge anywhere in the
  // table, at set-up.
  void CheckWholeObservedTable();
  void ReadObservedRow(std::vector<double>& row);
  // After the table advanced to a row that goes into the window: its date must follow the
  // previous row's by one time step (FATAL 203 naming the file and the line).
  void CheckObservedRowDate();
  void CopyDischargeSource();
  void SpreadOverSubIntervals();
  void CheckInternalInflows();
  void PassRiverWaterDown();
  void CompareWithObserved();
  void AdvanceObservedWindow();
  void StoreStatistics(RoutingDate date);
  void BookBasinOutflow();
  double HeldInflowM3(int i) const;

  int tracers = 0;
  RoutingDate startDate;
  TracerTable* tracerTableIn = nullptr;
  SubmodelContext settings;
  std::vector<ZoneRecord> qstatZones;
  std::string storageFileName;
  bool hasStorageFileName = false;
  bool storageSectionWritten = false;
  RoutedWater routedWater;
};

}  // namespace kalmo
