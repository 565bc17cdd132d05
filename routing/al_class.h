#pragma once
// An abstraction element ("AL") of a routing description: takes water out of the routing's
// discharge each step. Depending on its mode the water leaves the model (rows of an output
// table), goes to the internal inflow ("ZL ... intern") of the same number in another
// description, or is taken from the description's reservoir. The amount follows a fixed rule
// of three parameters, a dated series, or an operating rule of the control file.
// Amounts in mm are mm per step over the element's area A = totalArea / relativeAreaFactor.

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "framework/tracer_record.h"
#include "routing/operating_rule_table.h"
#include "routing/routing_arrays.h"
#include "routing/time_series_table.h"

namespace kalmo {

class DiagnosticsLog;

class AL_class {
 public:
  enum Mode : int {
    kNone = 0,
    kIntern = 3,
    kExtern = 4,
    kFromFile = 5,
    kInternWithRule = 6,
    kExternWithRule = 7,
    kInternWithRuleFromReservoir = 8,
  };
  static constexpr std::size_t kOutputBufferBytes = 2097152;
  static constexpr std::uint64_t kSeriesCapacity = 1000000;
  // A series value at or below this is missing and abstracts nothing.
  static constexpr double kMissingBelow = -9998.0;

  AL_class() = default;
  AL_class(const AL_class&) = delete;
  AL_class& operator=(const AL_class&) = delete;

  static double DischargeToDepth(double Q, double area, double timeStep) { return Q * 0.06 * timeStep / area; }
  static double DepthToDischarge(double q, double area, double timeStep) { return q * area * (1000.0 / 60.0) / timeStep; }
  // Directory in front of a relative name ("/" or "~" first: unchanged), without separator.
  static void PrefixOutputPath(const std::string& directory, std::string& name);

  void InitElement(DiagnosticsLog* log, TracerTable* tracerTable, int tracerCount, double totalArea,
                   double relativeAreaFactor, double timeStep, const std::string* outputDir);
  // Reads the element text from `position` (behind the abstraction number) of `text`:
  // "= <mode> ..." with the mode's file names and parameters. Creates the output table of the
  // modes that leave the model and positions a series on `start`.
  // FATAL 44 unknown mode or unreadable parameters, 37 file not opened, 38 start date missing.
  void ReadElement(int number, const std::string& text, std::size_t& position, RoutingDate start);
  // Amount (mm) of a step from the available discharge Q (mm) less `taken` (the running total of
  // the step, which grows by the amount). Never negative.
  double AbstractionOfStep(const FlowArray& discharge, double& taken, double available, RoutingDate date);
  void SetConnection(int target, int upstream, double targetTotalArea, double targetRelativeAreaFactor);

  // --- operating rules ----------------------------------------------------------------------------
  // [abstraction_rule_abstraction_N] of a rule mode; other modes return at once.
  void ReadRuleSection(std::istream& controlFile);
  // Rewinds the control file and positions it behind the header line of `section`; FATAL 34
  // when there is none.
  void FindRuleSection(std::istream& controlFile, const std::string& section) const;
  // Discharge-indexed rule: amount (mm per step) for the discharge Q (m3/s).
  double RuleAbstraction(const FlowArray& discharge, RoutingDate date, double Q);
  // Volume-indexed rule of an abstraction from a reservoir: amount (m3/s) for index u; 0 in a
  // spin-up step and outside the active week days and hours.
  double TimedRuleAbstraction(const QueueArray* queues, RoutingDate date, double u);

  // --- output ---------------------------------------------------------------------------------------
  bool WritesOutput() const { return mode == kExtern || mode == kFromFile || mode == kExternWithRule; }
  bool IsInternal() const { return mode == kIntern || mode == kInternWithRule || mode == kInternWithRuleFromReservoir; }
  bool IsRuleMode() const {
    return mode == kInternWithRule || mode == kExternWithRule || mode == kInternWithRuleFromReservoir;
  }
  // values: the amount in m3/s, then one concentration per tracer.
  void BufferOutputRow(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour,
                       const std::vector<double>& values);
  void FlushOutput(int flag);

  double Area() const { return totalArea / relativeAreaFactor; }

  // --- fields ---------------------------------------------------------------------------------------
  DiagnosticsLog* log = nullptr;
  int tracerCount = 0;
  TracerTable* tracerTable = nullptr;
  double abstractionFraction = 0;
  double minimumFlow = 0;
  double maximumAbstraction = 0;
  int mode = kNone;
  std::uint64_t rowCapacity = 0, rowCount = 0, valuesPerRow = 0;
  std::vector<std::vector<double>> rowBuffer;
  std::string outputFileName;
  std::string inputFileName;
  RoutingDate stepDate;
  double transfer = 0;  // m3/s taken from the reservoir in the last step
  int number = 0;
  OperatingRuleTable rule;
  double totalArea = 0;
  double relativeAreaFactor = 1;
  double timeStep = 0;
  std::unique_ptr<TimeSeriesTable> table;
  int column = 0;
  int targetIndex = -1;
  int upstreamIndex = 0;
  double targetArea = 0;
  const std::string* outputDir = nullptr;

 private:
  [[noreturn]] void Fail(int code, const std::string& what) const;
  void OpenSeries(RoutingDate start);
  void CreateOutputTable();
  // Cap of a connected abstraction: the target's upstream flow Qup plus R stays within the cap.
  double CapToTarget(double R, double Qup, int column) const;
};

}  // namespace kalmo
