#pragma once
// One routing description: the routing sub-basin (TG) with the channels of its tributaries
// (OL, SUMTRIB) and inflows (ZL), its abstractions (AL) and reservoirs (SP). Channels are
// numbered 0..n: 0 is the routing sub-basin itself, then the OL, SUMTRIB and ZL channels.
// Discharges are specific discharges in mm per model step over a stated area.

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/modelobject.h"
#include "framework/submodel_context.h"
#include "framework/tracer_record.h"
#include "routing/al_class.h"
#include "routing/reservoir_operating_rule.h"
#include "routing/routing_arrays.h"
#include "routing/sp_class.h"
#include "routing/time_series_table.h"
#include "routing/wq_table.h"
#include "soil/subbasin_river_record.h"

namespace kalmo {

class RoutingStateReader;

// Counts of the elements of one routing description.
struct RoutingElementCounts {
  int ol = 0, sumtrib = 0, ampersand = 0, zl = 0, al = 0, sp = 0;
};

// The ten channel values in control-file order.
using ChannelValues = std::array<double, 10>;

class routingclass : public modelobject {
 public:
  // m3/s per mm*km2/min: exactly the inverse of the 0.06 the other way, so that a reservoir
  // neither gains nor loses what passes through it.
  static constexpr double kDischargeFactor = 1000.0 / 60.0;
  // Error code of a failed allocation.
  static constexpr int kAllocationCode = 1;

  // `errorCode` is 0 on success, an int code thrown inside, or 103 for anything else.
  routingclass(int& errorCode, DiagnosticsLog* log, const SubmodelContext& settings, int subbasinCount, double timeStep,
               double totalArea, double relativeAreaFactor, const RoutingElementCounts& counts, int routingCode,
               RelativeAreaArrays* abfrel, const std::vector<int>* codeIndex, int tracerCount, TracerTable* tracerTable,
               int lakeSwitch, int readGrids);
  ~routingclass() override;

  void DeleteModule() override;

  // --- conversions and small formulas ----------------------------------------------------------
  // q [mm per step] = Q [m3/s] * 0.06 * dt [min] / A [km2], and back.
  static double ToSpecificDischarge(double Q, double area, double timeStep) { return Q * 0.06 * timeStep / area; }
  static double ToDischarge(double q, double area, double timeStep) { return q * area * kDischargeFactor / timeStep; }
  static double SoluteMass(double a, double b) { return a * b; }
  // Concentration of two flows mixed, each weighted by its absolute flow; 0 without flow.
  static double MixConcentration(double c1, double q1, double c2, double q2);
  static double EnrichConcentration(double c, double V, double E) { return V == E ? 0.0 : c * V / (V - E); }
  // Largest of series[1..nsub]; a series of one value gives that value.
  double GetMaxSubintervalValue(const std::vector<double>& series) const;
  double GetAbstractedAmount() const { return abstractedAmount; }

  // --- channels and their tables -----------------------------------------------------------------
  // Channel j's values (defaults for values not above 0) and its water-level/discharge table.
  // `memberList` (count, then codes) is kept for SUMTRIB channels only. With
  // `divideByRelativeArea` the table discharges are divided by the relative-area factor.
  void SetChannelParameters(int j, int code, const std::vector<int>* memberList, int nsub, int startFromObserved,
                            const ChannelValues& values, double qMinIn, double qMaxIn, double intervalsIn,
                            bool divideByRelativeArea);
  // Manning-Strickler flow in a rectangular section of width B for discharge Q: depth h,
  // hydraulic radius R and velocity v (v holds the start value on entry).
  static void IterateVelocity(double k, double s, double tolerance, int maxCount, double Q, double B, double& h,
                              double& R, double& v);
  // Table point 1..intervals + 1 of channel j for a specific discharge in mm per step.
  int GetTableIndex(int j, double x) const;
  // Where a specific discharge x (mm per step) lies in channel j's table: 1 at or below the first
  // point, intervals + 1 at or above the last, linear in the logarithm of the discharge between.
  double TablePosition(int j, double x) const;
  // The delay per sub-channel (sub-intervals) and the flood plains' share for discharge x, each
  // linear between the two table points around x, so that neither jumps when a point is crossed.
  // The delay stays within the first point's, for which the queue is laid out.
  double ChannelDelay(int j, double x) const;
  double ChannelFloodShare(int j, double x) const;
  int GetMaxStorageElements(int m) const;
  // Shares of the channels' areas; the routing sub-basin's area fraction becomes the whole
  // routing's, and the control-file area yields to the zone grid's.
  void CheckArea();
  // "wq_table.%.3d" / "wq_tabZL.%.3d" in the working directory, one per channel.
  void WriteTableReports();

  // --- hand-overs ---------------------------------------------------------------------------------
  // An inflow element (ZL) as read: its number, mode (1 constant, 3 intern, 4 extern), series file
  // with the row where the search for `start` begins and the column of its discharge (counted
  // with the four date columns), and constant. An extern series is opened and positioned on
  // `start`: FATAL 37 when it cannot be opened, 38 when the row, date or columns are missing.
  void SetInflow(int element, int number, int mode, const std::string& fileName, std::int64_t first, int second,
                 double constant, RoutingDate start = {});
  // Adds the step's values of the extern inflows to `outlet` (their flow indexes). FATAL 39 at
  // the end of a series, 36 when its row is not dated with `date`.
  void ReadInflows(FlowArray& outlet, RoutingDate date);
  // The shared arrays; allocates and fills the queues of this routing's channels.
  void SetFlowArrays(FlowArray* outlet, SubIntervalFlowArray* subInterval, QueueArray* queue,
                     const ObservedWindow* window, const std::vector<int>* observedColumns);
  // Storage cascades at rest with the current discharge of each channel.
  void InitStorageCascade();
  // One step of the routing: channels, then the outlet. A spin-up date (month < 1) takes no
  // irrigation water and no river re-infiltration.
  void RouteTimeStep(RoutingDate date);
  // Call points of the abstraction and reservoir elements; without them the outlet stays as routed.
  void RouteAbstractions(RoutingDate date);
  // Abstraction element `element` (1-based): the next "AL" from `position` in the description
  // text, its number (the internal inflow it feeds) and its element text. FATAL 44 without a
  // number.
  void SetAblaufModus(int element, const std::string& text, std::size_t& position, int nsub, RoutingDate start);
  void ReadAbstractionRules(std::istream& controlFile);
  void RouteReservoirs(RoutingDate date);

  // --- reservoirs and lakes ---------------------------------------------------------------------
  // Reads the "SP" element with the running number `element` (OL, SUMTRIB, ZL, AL and SP counted
  // from 1) behind the read position of `description`, builds its level-volume table and balance
  // file and sets the lake to one flat water surface.
  void SetSpeicherParams(int element, std::istringstream& description, int nsub);
  // Binds the lake grids to every element (again once the tracer stacks exist).
  void BindLakeGrids();
  // Where the reservoirs' operating rules are read; without rules the inflow is passed on.
  // Each reservoir's [abstraction_rule_reservoir_N], plugged in as its release rule.
  void ReadReservoirRules(std::istream& controlFile);
  // FATAL 29 for a hydraulic connection to a lake code no reservoir registered.
  void CheckReservoirTargets(const ReservoirMap& map);
  void RegisterReservoirs(ReservoirMap& map);
  // Only the last reservoir enters the map.
  void SetBypassMap(BypassMap& map);
  // The starting release of every reservoir, limited to its content.
  void InitReservoirOutflow(RoutingDate date);
  void FlushBuffers();
  void CollectReservoirs(std::vector<SP_class*>& list);
  void SetIrrigationArrays(FlowArray* maxirrigIn, FlowArray* maxirrigFromReservoirsIn);
  void SetSurfaceWaterIrrigation(ZoneRecord* records) { surfaceWaterIrrigation = records; }
  // Stores the records (null allowed) and fills those of the OL and SUMTRIB sub-basins.
  void SetRiverRecords(SubbasinRiverRecord* records, int routingNumber);
  void UpdateRiverRecords();

  // --- water balance (rank 0) ---------------------------------------------------------------------
  // Where the routing step books the water it moves; null books nothing.
  void SetWaterBooking(RoutedWater* booking) { booked = booking; }
  // Water in transit in the channels (translation queues and linear storages), m3.
  double ChannelWaterM3() const;
  // Water in the reservoirs that are no lakes of the soil model's cells, m3.
  double ReservoirWaterM3() const;
  // m3 of a specific discharge at the routing's outlet (mm per step over its area).
  double OutletVolumeM3(double q) const { return q * totalArea / relativeAreaFactor * 1000; }
  // m3 of a specific discharge of sub-basin `index` (mm per step over the area its value refers to).
  double FlowVolumeM3(int index, double q) const;

  // --- state in the storage file -----------------------------------------------------------------
  // Appends this routing's block: queues, sub-channel retention, river records, reservoirs.
  void WriteRoutingState(std::string& out) const;
  // Reads the block from the file's current position; FATAL 71 on a block that does not belong
  // to this routing, ends early or holds a value that is not a number.
  void ReadRoutingState(std::FILE* file, const std::string& fileName);
  // Per reservoir element k (1..reservoirCount): its lines of the block. Nothing is written
  // or read until reservoir elements keep a state.
  virtual void WriteReservoirState(std::string& out, int k) const;
  virtual void ReadReservoirState(RoutingStateReader& in, int k);

  // --- fields -------------------------------------------------------------------------------------
  int tracerCount = 0;
  int readGrids = 0;
  TracerTable* tracerTable = nullptr;
  int lakeSwitch = 0;
  SubbasinRiverRecord* riverflow_table = nullptr;
  int routingNumber = 0;
  double totalArea = 0;
  double relativeAreaFactor = 1;
  int subbasinCount = 0;
  int routingCode = 0;
  int olCount = 0;
  std::vector<int> channelCodes;
  int sumtribCount = 0;
  std::vector<std::vector<int>> memberLists;  // count then codes; empty but for SUMTRIB channels
  int ampersandCount = 0;
  int reservoirCount = 0;
  std::vector<int> reservoirCodes;
  std::vector<SP_class> reservoirs;                                     // 1..reservoirCount; entry 0 empty
  std::vector<std::unique_ptr<ReservoirOperatingRule>> reservoirRules;  // 1..reservoirCount
  int inflowCount = 0;
  std::vector<int> inflowNumbers;
  int abstractionCount = 0;
  std::vector<int> abstractionTargets;
  std::vector<int> inflowModes;
  std::vector<std::unique_ptr<TimeSeriesTable>> inflowTables;
  std::vector<std::string> inflowFiles;
  std::vector<std::int64_t> inflowFirst;
  std::vector<int> inflowSecond;
  std::vector<double> inflowConstants;
  FlowArray inflowValues;  // [component][inflow element]
  std::vector<double> handOver;
  double availableForAbstraction = 0;
  double timeStep = 0;
  std::vector<double> kFlood, kMain;
  std::vector<double> relativeAreas;
  FlowArray routingSum;  // [component][sub-interval]
  std::vector<double> widthMain, widthFlood, manningMain, manningFlood, depthMain, sqrtSlope, reachLength, channelArea,
      qMin, qMax, intervals, logStep;
  int subIntervals = 0;
  std::vector<WqTable> wqtab;
  int observedSubstitution = 0;
  RelativeAreaArrays* abfrel = nullptr;
  const std::vector<int>* codeIndex = nullptr;
  FlowArray* outletDischarge = nullptr;
  SubIntervalFlowArray* subIntervalDischarge = nullptr;
  QueueArray* tracerQueue = nullptr;
  const ObservedWindow* observedWindow = nullptr;
  const std::vector<int>* observedColumns = nullptr;
  // Water asked of a sub-basin (river re-infiltration or withdrawal) beyond its runoff, mm summed
  // over the run by sub-basin index: the runoff is held at 0 instead of routing a negative value.
  std::vector<double> withdrawalDeficit;
  // Per sub-basin index: the routed outlet discharge of the step before the soil's river intake
  // is taken from it, the river water that the soil's next intake is bounded by.
  std::vector<double> outletBeforeIntake;
  // Per sub-basin index: its routing ends in a reservoir with a hydraulic connection, so a
  // channel from it reaches the outlet unrouted (set with the reservoirs).
  const std::vector<char>* bypassed = nullptr;
  std::vector<double> channelDecay;  // decay per sub-interval of each tracer in the current sub-channel
  FlowArray channelInflow;           // [component][sub-interval]
  RoutedWater* booked = nullptr;
  ZoneRecord* surfaceWaterIrrigation = nullptr;
  FlowArray* maxirrig = nullptr;
  FlowArray* maxirrigFromReservoirs = nullptr;
  double abstractedAmount = 0;
  std::vector<std::unique_ptr<AL_class>> abstractions;  // 1..abstractionCount
  // Where the table reports go; the working directory when empty.
  std::string reportDirectory;

  int ChannelCount() const { return olCount + sumtribCount + inflowCount; }

 private:
  bool IsSumtrib(int j) const { return j > olCount && j <= olCount + sumtribCount; }
  // Flow index of channel j: its sub-basin's index, or sub-basins + inflow number.
  int FlowIndex(int j) const;
  // The observed specific discharge of sub-basin `index` in this step, when it has one.
  bool ObservedDischarge(int index, double& q) const;
  // Subtracts `amount` from every sub-interval of `index`, holding each at 0 and booking the rest.
  // Returns the mean taken over the sub-intervals.
  double Withdraw(int index, double amount);
  // Channel j's outflow into the routing sum: the factor to the routing's specific discharge.
  double ChannelFactor(int j) const;
  // m3 of one queue or retention value of channel j (a sub-interval's share of a step).
  double ChannelUnitM3(int j) const { return OutletVolumeM3(ChannelFactor(j)) / subIntervals; }
  bool Bypassed(int j) const;
  // Books water asked of sub-basin `index`'s rivers: `taken` of it (mm) came from them.
  void BookWithdrawal(int index, double asked, double taken, bool irrigation);
  void RouteChannel(int j, bool bypass);
  void MakeAbstractions();
  // Minimum flow and maximum amount in mm follow a changed routing area.
  void RescaleAbstractions(double oldArea, double newArea);
  // The hand-over value (m3/s) becomes internal inflow `inflowNumber` for every sub-interval,
  // with the outlet's tracer concentrations.
  void HandToInflow(int inflowNumber, std::size_t ri);
  // The release of reservoir k by its rule; the abstractions from the reservoir draw on the
  // last reservoir of the description only, and only in routing steps (queues given).
  ReleaseResult ApplyReservoirRule(int k, SP_class& sp, const ReleaseRequest& request);
  // Water of the abstractions from the last reservoir handed to their internal inflows.
  void HandOverReservoirDraws(const SP_class& sp, std::size_t ri, RoutingDate date);
  void AddToRoutingSum(int j);
  void OpenInflowSeries(int k, RoutingDate start);
  // Opens the series of inflow k on `table` and positions it on the row of `start`.
  void PositionInflowSeries(int k, TimeSeriesTable& table, RoutingDate start);
  // The series of inflow k holds one row per step from `start` to the run's end date: a row
  // missing or a series that ends early is refused at set-up naming the file, the line and the
  // dates, not in the step that would read it (codes 36 and 39).
  void CheckInflowPeriod(int k, RoutingDate start);
  bool IsInflow(int j) const { return j > olCount + sumtribCount; }
  int SubbasinIndex(int code) const;
  void BuildTable(int j, bool divideByRelativeArea);
  void FillRiverRecord(SubbasinRiverRecord& record, int j, int index, bool setUp) const;
  std::string TableReport(int j) const;
  void WriteQueueState(std::string& out, int index, int size, bool inflow) const;
  void WriteRetentionState(std::string& out, int j) const;
  void ReadQueueState(RoutingStateReader& in, int index, int size, int expectedIndex, const char* indexMessage);
  void ReadRetentionState(RoutingStateReader& in, int j);
  // Visits the member sub-basins of channel j (SUMTRIB) in list order, then its own sub-basin.
  template <typename Visit>
  void ForChannelSubbasins(int j, Visit&& visit) const {
    const auto& members = memberLists[static_cast<std::size_t>(j)];
    for (std::size_t m = 1; !members.empty() && m <= static_cast<std::size_t>(members[0]); ++m) {
      const int i = SubbasinIndex(members[m]);
      if (i >= 1 && i <= subbasinCount) visit(i);
    }
    const int i = SubbasinIndex(channelCodes[static_cast<std::size_t>(j)]);
    if (i >= 1 && i <= subbasinCount) visit(i);
  }
};

}  // namespace kalmo
