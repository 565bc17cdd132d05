#pragma once
// One reservoir or lake of the routing network (an "SP" element of a routing description).
// A lake is the set of cells whose "lake_codes" value is the element's lake code; its water is
// the ponding storage of those cells, its bottom the elevation model. The element keeps the
// lake's content, a level-volume table built from the grids, the terms of its last balance and
// the buffered rows of its balance file. It lives on rank 0 only, next to the routing.

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "framework/memory_handling.h"
#include "framework/modelobject.h"
#include "framework/tracer_record.h"
#include "routing/routing_arrays.h"

namespace kalmo {

class DiagnosticsLog;
class SP_class;

// One balance term in three units: over the lake area (mm), per second (m3/s) and per step (m3).
struct BalanceTerm {
  double mm = 0;
  double m3s = 0;
  double m3 = 0;
};

// What another reservoir's operating rule may read of this one.
struct LakeStateRef {
  double* lakeLevel = nullptr;
  double* volumeChange = nullptr;  // m3/s of the last balance's dV
  double* area = nullptr;
};

using ReservoirMap = std::map<int, LakeStateRef>;
// Sub-basin code -> flag "its routing ends in a reservoir with a hydraulic connection".
using BypassMap = std::map<int, const std::uint8_t*>;

// The lake grids an element reads and writes (rank 0's whole copies).
struct LakeGrids {
  GridMatrix lakeCodes = nullptr, maxPonding = nullptr, ponding = nullptr, zones = nullptr, dem = nullptr;
  GridMatrix evaporation = nullptr;    // "real_transpiration0", mm per step
  GridMatrix exchange = nullptr;       // "q_downext"; null when absent
  GridMatrix baseflow = nullptr;       // "baseflow"; null when absent
  GridMatrix precipitation = nullptr;  // "PrecOnLakes", mm per step
  std::vector<StackMatrix> tracers;    // 1..tracerCount, first level used; entry 0 empty
};

// What the balance hands to the operating rule of a step.
struct ReleaseRequest {
  const QueueArray* queues = nullptr;
  double inflow = 0;    // m3/s
  double timeStep = 0;  // minutes
  RoutingDate date;
};

// The rule's answer: the release (m3/s) and, per abstraction element that draws from this
// reservoir (in element order), its transfer of the step (m3/s).
struct ReleaseResult {
  double release = 0;
  std::vector<double> reservoirDraws;
};

// The settings an element takes from its routing.
struct ReservoirSettings {
  DiagnosticsLog* log = nullptr;
  TracerTable* tracerTable = nullptr;
  int tracerCount = 0;
  int subbasinCode = 0;
  double cellsize = 0, nodata = -9999;
  const std::vector<int>* zoneRank = nullptr;
  const std::vector<RowExtent>* rowExtents = nullptr;  // by row 1..nrows; all columns when null or empty
  int ncols = 0, nrows = 0;
  int lakeModelOn = 0;
  const std::string* inputDir = nullptr;
  const std::string* outputDir = nullptr;
};

class SP_class {
 public:
  static constexpr std::size_t kOutputBufferBytes = 2097152;
  static constexpr std::size_t kMaxFileNameLength = 2400;
  static constexpr int kMaxTracers = 9;

  SP_class() = default;

  // Keeps the settings and sizes the content arrays.
  void InitElement(const ReservoirSettings& settings);
  void BindLakeGrids(const LakeGrids& grids) { lake = grids; }

  // --- set-up ---------------------------------------------------------------------------------
  // Reads "file", "V0", "C0", "dTmin" and "UseRunningAvg" of the element in `description`
  // (whose read position is behind the element's number): FATAL 35 without file, V0 or C0.
  void ReadElement(int code, std::istringstream& description);
  // Rewinds the control file and positions it behind the header line of `section` (the
  // reservoir's operating rule); FATAL 34 when there is none.
  void FindRuleSection(std::istream& controlFile, const std::string& section) const;
  // Position of the next "SP n" token at or after `from` ("SP" after no letter, then blanks and
  // the digits of n, stored in `code` when given); npos when there is none.
  static std::size_t FindElementToken(const std::string& text, std::size_t from, int* code = nullptr,
                                      std::size_t* end = nullptr);
  // `directory` followed by `name` unless the name starts with "/" or "~".
  static void PrefixOutputPath(const std::string* directory, std::string& name);
  // The level-volume table of the lake's cells and "W_V_Table_%02d.dat" in the working
  // directory: FATAL 213 for cells of different DEM + max. ponding or a lake without cells,
  // 224 for a cell of another sub-basin, 225 when the file cannot be written.
  void BuildLevelVolumeTable();
  void InitContentFromPonding();
  void RegisterReservoir(ReservoirMap& map);
  void RegisterBypass(BypassMap& map);

  // --- levels and volumes (0 and no change while the lake model is off) -------------------------
  double VolumeToLevel(double volume) const;
  double LevelToVolume(double level) const;
  // Fills out[0] with the volume of the lake's ponding storage and out[k] with its mean
  // concentrations; returns the number of wet cells.
  double ContentFromPonding(std::vector<double>& out) const;
  // One flat water surface for `volume` over the lake cells; returns the cells under water.
  double SetLakeLevel(double volume);

  // --- step ----------------------------------------------------------------------------------------
  // The release of a step: the plugged rule, or the inflow passed on while no rule is set.
  ReleaseResult ApplyOperatingRule(const ReleaseRequest& request);
  // The lake's balance of a step (irrigation and abstraction in m3, dt in minutes); a date of
  // year 0 is a warm-up call that changes the volume by the withdrawals alone.
  void Balance(const QueueArray* queues, const FlowArray& outletDischarge, const std::vector<double>& handOver,
               double timeStep, double irrigation, double abstraction, RoutingDate date);
  static double Mix(double c1, double c2, double v1, double v2);
  void BufferOutputRow(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour);
  // Appends the held rows to the balance file (FATAL 65 when it cannot be opened).
  void FlushOutput(int flag);
  // Creates the balance file with its three head lines (FATAL 37).
  void WriteBalanceHeader();
  std::string BalanceHeader() const;

  // --- fields ------------------------------------------------------------------------------------
  DiagnosticsLog* log = nullptr;
  TracerTable* tracerTable = nullptr;
  int tracerCount = 0;
  const std::vector<int>* zoneRank = nullptr;
  const std::vector<RowExtent>* rowExtents = nullptr;
  int ncols = 0, nrows = 0;
  double cellsize = 0, nodata = -9999;
  int lakeModelOn = 0;
  std::int64_t stepYear = 0, stepMonth = 0, stepDay = 0, stepHour = 0;
  std::vector<double> content, previousContent, pondingContent;
  double outflow = 0;
  // Recent volumes of the operating rule's running average.
  std::list<double> volumeHistory;
  double area = 0;
  BalanceTerm abstr, irrig, prec, qin, qout, qgw, etr, dV, err;
  double dTmin = 60;
  int UseRunningAvg = 0;
  std::vector<std::vector<double>> rowBuffer;  // rows 1..rowCapacity of 4 + valuesPerRow values
  int rowCapacity = 0, rowCount = 0, valuesPerRow = 0;
  std::string balanceFileName;
  LakeGrids lake;
  std::vector<double> levels, volumes;  // entries 0..tableSize-1, descending
  int tableSize = 0;
  int firstCol = 0, firstRow = 0, lastCol = 0, lastRow = 0;
  int lakeCode = 0;
  int subbasinCode = 0;
  const std::string* inputDir = nullptr;
  const std::string* outputDir = nullptr;
  std::uint8_t flowIndexed = 0, hasHydraulicConnection = 0;
  double lakeLevel = 0;
  ReservoirMap* reservoirMap = nullptr;
  BypassMap* bypassMap = nullptr;
  // The reservoir's operating rule; while empty the inflow is passed on.
  std::function<ReleaseResult(SP_class&, const ReleaseRequest&)> operatingRule;

 private:
  int ZoneRankOf(double code) const;
  // Tracer k's storage stack; null until the soil model has made it (bound again at lake set-up).
  StackMatrix TracerStack(int k) const {
    return static_cast<std::size_t>(k) < lake.tracers.size() ? lake.tracers[static_cast<std::size_t>(k)] : nullptr;
  }
  // Visits the lake cells of the bounding box, rows then columns.
  template <typename Visit>
  void ForLakeCells(Visit visit) const {
    const auto code = static_cast<double>(lakeCode);
    for (int i = firstRow; i <= lastRow && i <= nrows; ++i)
      for (int j = firstCol; j <= lastCol; ++j)
        if (lake.lakeCodes[i][j] == code) visit(i, j);
  }
  static double Interpolate(const std::vector<double>& from, const std::vector<double>& to, int size, double x);
  void SetTerm(BalanceTerm& term, double seconds) const;
};

}  // namespace kalmo
