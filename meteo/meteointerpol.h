#pragma once
// One meteorological variable of the run (temperature, precipitation, ...): its control-file
// section, its input files (one or two station files, a regression file or a list of ready
// grids), the result grid registered under the variable's name, its zonal statistics, and
// the step-by-step advance through the records of its files. The time loop takes the step's
// date from the first input, lets every input produce its grid, then moves every input on
// to its next record until all of them report the end of their data.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/modelobject.h"
#include "framework/zonalstatistic.h"
#include "framework/zone_record.h"
#include "meteo/anisotropy.h"
#include "meteo/bilinear_lookup_table.h"
#include "meteo/grid_list_file.h"
#include "meteo/interpolation_stations.h"
#include "meteo/inverse_distance.h"
#include "meteo/inverse_distance_row.h"
#include "meteo/meteo_input_settings.h"
#include "meteo/point_value.h"
#include "meteo/record_date.h"
#include "meteo/regression_file.h"
#include "meteo/regression_parameters.h"
#include "meteo/row_sum_statistic.h"
#include "meteo/spline_mesh.h"
#include "meteo/station_table.h"
#include "meteo/t_splines.h"
#include "meteo/thiessen.h"
#include "meteo/uniform_shortcut.h"

namespace kalmo {

class meteointerpol : public modelobject {
 public:
  static constexpr int kUnexpectedErrorCode = 103;
  static constexpr int kScenarioColumns = 16;  // 0..15: 1, 2 x and y, 3..14 the months, 15 the day
  static constexpr int kNoValue = -9999;       // optional section values not given

  // Reads the section "[<variableName>]", registers the result grid under the variable's
  // name, opens the input files at the start date and writes the statistics header.
  // `reservedGridIndex` is the GridTable entry the application found free for the result
  // grid. A failure is logged, its code stored in `errorCode` (0 on success) and thrown.
  meteointerpol(int& errorCode, const MeteoInputSettings& settings, const std::string& variableName,
                int reservedGridIndex);
  ~meteointerpol() override;
  meteointerpol(const meteointerpol&) = delete;
  meteointerpol& operator=(const meteointerpol&) = delete;

  // --- operations of the time loop --------------------------------------------------------------
  virtual void SetSearchRadiusWarning(int on);
  virtual void SetStepEndShift(double hours);
  // Date of the current record; the first input's is the date of the step.
  virtual void GetCurrentDate(std::int64_t& hour, std::int64_t& day, std::int64_t& month, std::int64_t& year) const;
  // The next record of every input file; sets the end of the data instead when the current
  // record is of the end date or a file has no further record.
  virtual void ReadNextDataSet();
  virtual bool EndOfData() const { return endOfData != 0; }
  // Whether ReadNextDataSet would bring a further record: false when the data end with the
  // current one.
  virtual bool HasNextDataSet();
  // The data end after the current record (Ctrl-C, "cancel with next interval").
  virtual void SetEndDateToCurrent();
  virtual void FlushBuffers();
  // Periodic output of the result grid as its write code asks (own cells only).
  virtual void WriteResultGrid();
  // Back to the start date; the next ReadNextDataSet delivers the start record again.
  virtual void RewindToStart();

  // --- the step's grid ----------------------------------------------------------------------------
  // The result grid of the current record on the process's own cells: the method's kernel,
  // then scaling factor, limits, scenario and scaling grid; response-unit cells take their
  // master cell's value; the cells go into the zonal statistics. Collective: every process
  // calls it for the same inputs in the same order. The date must be the current date
  // (else code 52). A cell whose kernel finds no data (no station within the search radius)
  // gets the kernel's missing marker scaled and limited: the lower replacement.
  virtual void Interpolate(std::uint64_t hour, std::uint64_t day, std::uint64_t month, std::uint64_t year);
  // Interpolate leaves the statistics row of the step open, and CompleteStatistics closes
  // it, counting the grid anew when a later model of the step replaced it (data
  // assimilation), so that the table shows the values the models use. The step's
  // search-radius warning waits as well (ReportSearchRadii). The time loop defers every
  // input, so that one message per step carries the tables and one the warnings of all
  // inputs. Collective, as Interpolate. WriteResultGrid closes a row still open.
  void DeferStatistics(bool on) { statisticsDeferred = on; }
  void CompleteStatistics(bool gridReplaced);
  // The statistic whose row waits, counted anew when the grid was replaced, and the row's
  // date; null when no row waits. The row counts as closed once the caller completes the
  // returned statistic's step.
  zonalstatistic* TakeOpenStatistics(bool gridReplaced, long (&date)[4]);
  // Methods 10 and 11: the elevation profile of the step from the current values of station
  // file `file` (always 0); called by the time loop before Interpolate.
  virtual void RegressionFromStations(int file);
  // The variable at the point (x, y) with elevation z, by the input's method, scaled, limited
  // and scenario-corrected; the missing marker (below -N) when it has no value there.
  // `work` holds one value per station plus one. For the methods that read grids (5 to 9,
  // and the scenario grids) the process that owns the point's cell evaluates it and the
  // others receive its answer: then the call is collective, and every process gets the
  // same value. Outside the parallel loops only.
  double ValueAtPoint(double* work, double x, double y, double z);
  // Scenario value of a cell (scenario grid) or of the nearest scenario point to (x, y).
  // Read per cell inside the grid loop.
  double ScenarioCorrection(int row, int column, double x, double y) const;

  // --- set-up of the station methods (the constructor runs them in this order) ----------------------
  // Methods 5 to 8: slope (degrees) and ratio from the orientation of the station mesh.
  virtual void NearestNeighbourDistances();
  // Weight code, checks of slope and ratio (code 54), rotated station coordinates.
  virtual void SetUpAnisotropy();
  // Average horizontal and vertical spacing of the stations of file 0 (rotated frame).
  virtual void AverageStationDistance();
  // Methods 5 and 6: the four look-up stations of every own cell.
  virtual void ChooseLookupStations(int fileCount);
  // Methods 7 and 8: the station mesh and its spline surface (code 70 for a ragged mesh).
  virtual void StationMeshToSpline(int file);

  // --- kernels on the object's station tables (per cell: not virtual) ------------------------------
  double InverseDistanceWeighting(int file, double* work, double x, double y) const;
  double InverseDistanceWeightingRotated(int file, double* work, double xRot, double yRot) const;
  double Thiessen(int file, double* work, double x, double y) const;
  double ThiessenWithLapseRate(double x, double y, double z, double lapse, double inversion, double upperLapse) const;
  double RegressionAtCell(int row, int column, double x, double y, double z) const;
  // The cell's look-up stations (rows of the band) at the rotated point.
  double BilinearInterpolation(int file, int row, int column, double* work, double xRot, double yRot) const;
  // Station arrays of a file as the kernels see them (plain or rotated coordinates).
  InterpolationStations PlainStations(int file) const;
  InterpolationStations RotatedStations(int file) const;

  // --- file steps ----------------------------------------------------------------------------------
  virtual void RefillStationBuffer(int file);
  virtual void RefillRegressionBuffer(int file);
  virtual void NextStationRecord(int file);
  virtual void NextGridName();
  virtual void NextRegressionRecord(int file);
  virtual void ReadControlSection();
  virtual void ReadStationHeader(int file);
  virtual void FindStartDate(int file);
  virtual void FindStartDateInGridList();
  virtual void FindStartDateInRegressionFile(int file);
  // The grids "CoordXRot_<name>" and "CoordYRot_<name>": the cell coordinates turned by the
  // anisotropy slope about the grid's lower-left corner (only when b/a is below 1).
  virtual void MakeRotatedCoordinates();
  void DeleteModule() override;

  // The current regression parameters (the missing marker everywhere for the methods
  // without regression).
  void GetRegressionParameters(RegressionParameters& out) const;
  void SetRegressionParameters(const RegressionParameters& in);

  // (x, y) turned by `slope` radians clockwise about (x0, y0): the x axis of the result runs
  // along the main axis of the anisotropy ellipse.
  static void RotatePoint(double x, double y, double x0, double y0, double slope, double& xRotated, double& yRotated);

  // --- what the kernels and the other sub-models read -----------------------------------------------
  // The first step without any valid station value is fatal; values outside the limits are
  // told once and counted. Once per record, on the values as the file holds them: the time
  // loop calls it before the precipitation correction changes them.
  void CheckStationValues();
  const std::string& VariableName() const { return moduleName; }
  // The file the current date was read from and the line of its record (0 when the file has
  // no lines to count), for messages.
  std::string CurrentRecordFile() const;
  std::int64_t CurrentRecordLine() const;
  int Method() const { return method; }
  int StationFileCount() const { return static_cast<int>(stations.size()); }
  StationTable& Stations(int file) { return stations[static_cast<std::size_t>(file)]; }
  const StationTable& Stations(int file) const { return stations[static_cast<std::size_t>(file)]; }
  RegressionFile* Regression() { return regressionFile.get(); }
  GridListFile* GridList() { return gridList.get(); }
  RegressionParameters& CurrentRegression() { return regression; }
  // N of the section: values in [-N, N] are valid; -N - 1 marks a missing value.
  double NodataValue() const { return nodataValue; }
  double MissingMarker() const { return -nodataValue - 1.0; }
  GridMatrix ResultGrid() const { return resultGrid; }
  int ResultGridIndex() const { return resultGridIndex; }
  int ResultFirstRow() const { return resultFirstRow; }
  int ResultLastRow() const { return resultLastRow; }
  zonalstatistic* Statistics() { return statistics.get(); }
  const std::string& Description() const { return description; }

  // --- section values --------------------------------------------------------------------------------
  int method = 0;
  std::array<std::string, 2> stationFileLines;  // whole lines
  std::array<std::string, 2> stationFileNames;  // their first words
  std::array<int, 2> additionalColumns{0, 0};
  std::string regressionFileName;
  std::string resultGridFileName;
  int writeCode = 0;
  double scalingFactor = 1.0;
  std::string statisticsFileName;
  int statisticsCode = 0;
  double nodataValue = 9999.0;
  int integerNodata = 9999;
  double idwWeight = 0, idwFraction = 0, maximumDistance = 0;
  double anisotropySlope = 0;  // degrees as read, radians after the set-up of the station methods
  double anisotropyRatio = 1;
  double lowerLimit = 0, lowerReplacement = 0, upperLimit = 0, upperReplacement = 0;
  // Methods 10 and 11; the upper inversion also holds the inversion height of method 12.
  double lowerInversion = 0, upperInversion = kNoValue, tolerance = 0, clusterRange = 0;
  int overlap = 0;
  // Method 12: the lapse rate; methods 10 and 11: the lapse rate above the upper inversion.
  double lapseRate = kNoValue;
  double fixedUpperLapseRate = kNoValue;
  std::string method12Option;
  int pTypeSwitch = 0;
  int idwWeightCode = 0;
  int szenUse = 0, szenMeth = 0, szenNum = 0;
  std::array<std::string, 13> scenarioFileNames;                   // months 1..12
  std::vector<std::array<double, kScenarioColumns>> scenarioRows;  // rows 1..szenNum
  std::string scenarioGridName;
  int scenarioMonth = 0;
  int scenarioGridIndex = 0;
  GridMatrix scenarioGrid = nullptr;

  // --- grids and state -------------------------------------------------------------------------------
  int searchRadiusWarning = 1;
  GridMatrix zoneGrid = nullptr, elevationGrid = nullptr;
  GridMatrix coordX = nullptr, coordY = nullptr;
  GridMatrix distanceX = nullptr, distanceY = nullptr;  // CoordX/CoordY, or the rotated grids
  int coordXRotIndex = -1, coordYRotIndex = -1;
  GridMatrix coordXRot = nullptr, coordYRot = nullptr;
  GridMatrix scalingGrid = nullptr;
  GridMatrix hruGrid = nullptr, masterHruGrid = nullptr;
  std::string lastValidGridName;  // method 9
  std::int16_t endOfData = 0;
  const std::vector<int>* zoneRankTable = nullptr;  // zone code -> zone index

  // Set-up of the station methods.
  StationSpacing spacing;
  BilinearLookupTable lookupStations;  // methods 5 and 6
  std::unique_ptr<SplineMesh> splineMesh;
  std::unique_ptr<TSplines> splines;
  GridMatrix secondResultGrid = nullptr;  // method 8: spline of station file 1

 private:
  void Construct(const MeteoInputSettings& settings, int reservedGridIndex);
  void TakeSettings(const MeteoInputSettings& settings);
  void ReadStationFileLine(int file);
  void ReadMethodLine();
  void ReadScenarioSection();
  // The next line of the control file that holds a word; false at its end.
  bool NextControlLine(std::string& line);
  void AllocateResultGrid();
  void LoadScenarioGrid();
  void FormatDescription();
  void CreateStatistics();
  void OpenStationFiles();
  void CheckStationFilesAgree();
  // A WARNING for each station of station file `file` that lies farther from the model grid
  // than the grid is wide or high: most likely a coordinate mistake (x and y swapped, another
  // projection). The station is used all the same.
  void WarnAboutStationsFarFromTheGrid(int file);
  void OpenRegressionFile();
  void OpenGridList();
  // Frees the grids and releases their GridTable entries; safe to call twice.
  void ReleaseGrids();
  void ReleaseAfterFailure();

  // --- the step (meteointerpol_interpolate.cpp) ---
  // What the per-cell loop reads, fixed before the loop.
  struct StepKernels {
    InterpolationStations plain0, rotated0, rotated1;
    InverseDistanceSettings idw;
    LapseRateSettings lapse;
    ResultLimits limits;
    UniformShortcut uniform;
    bool useShortcut = false;
    bool rotated = false;            // anisotropy ratio below 1
    bool regressionMissing = false;  // a1 of the current parameters
    bool warn = false;               // search-radius warnings of this step
    bool idwRows = false;            // inverse distance of whole rows (methods 1, 3, 11)
    bool regressionRows = false;     // the profile of whole rows (methods 2, 3, 10, 11)
    bool rowStatistics = false;      // the zone sums inside the row loop
  };
  struct RowLoopReport {
    long long warnedCells = 0;
    long long firstWarnedCell = -1;  // row * (ncols + 1) + column of the first, -1: none
  };
  struct HruCopy {
    int row = 0, column = 0;  // the unit's cell
    int masterRow = 0, masterColumn = 0;
    int shared = -1;  // index of the master among the shared values, -1: own cell
  };
  void CheckDate(std::uint64_t hour, std::uint64_t day, std::uint64_t month, std::uint64_t year);
  void LogStep(std::uint64_t hour, std::uint64_t day, std::uint64_t month, std::uint64_t year);
  void UpdateScenario(std::int64_t day, std::int64_t month);
  void UpdateScenarioDayValues(std::int64_t day, std::int64_t month);
  void EvaluateSplines();
  void ReadListedGrid();
  StepKernels PrepareStep();
  // The body of the parallel loop over the band's rows.
  RowLoopReport InterpolateRows(const StepKernels& k);
  // The four numbers of this process that the search-radius warning needs, and the warning
  // on rank 0 from every process's four (`stride` numbers apart).
  void PackSearchRadius(const RowLoopReport& report, double* mine) const;
  void LogSearchRadius(const double* all, std::size_t stride) const;
  friend void ReportSearchRadii(const std::vector<meteointerpol*>& inputs);
  void PlanResponseUnitCopies();
  void CopyResponseUnitValues();
  void AddToStatistics();
  bool OwnsCell(int row, int column) const;
  int ZoneIndex(double zoneValue) const;
  double* WorkArray(int thread);
  // Per thread two rows of ncols + 1 values: inverse distance (0) and regression (1).
  double* RowBuffer(int thread, int which);
  void FindRegionGrids();
  // ValueAtPoint with the point's cell held by this process (`cellHeld`), or held by none.
  double PointValue(double* work, const GridCell& cell, double x, double y, double xRot, double yRot, double z,
                    bool cellHeld) const;

  std::vector<double> workArrays;  // one per thread, stations + 1 doubles each
  std::size_t workStride = 0;
  std::vector<double> rowBuffers;  // two rows per thread
  InverseDistanceRow idwRow;       // the valid stations of file 0 in the step
  std::vector<char> rowLocated;    // per band row: no CoordX or CoordY cell is nodata (found once)
  bool regionGridsLooked = false;
  bool hruPlanned = false;
  std::vector<HruCopy> hruCopies;
  std::vector<long long> sharedMasterKeys;           // masters another process holds, same list everywhere
  std::vector<std::array<int, 3>> ownSharedMasters;  // (index, row, column) of those this process holds
  std::vector<double> sharedMasterValues;

  std::vector<StationTable> stations;
  // Station values of file 0 that the result limits replaced in the run, and whether a step
  // has been interpolated (the first has no values of a step before to keep).
  std::int64_t valuesOutsideLimits = 0;
  bool stepSeen = false;
  // The current record has been checked (the next record or a rewind clears it).
  bool recordChecked = false;
  std::unique_ptr<RegressionFile> regressionFile;
  std::unique_ptr<GridListFile> gridList;
  RegressionParameters regression;
  GridMatrix resultGrid = nullptr;
  int resultGridIndex = 0;
  int resultFirstRow = 0, resultLastRow = -1;
  std::vector<ZoneRecord> zoneRecords;
  std::unique_ptr<RowSumStatistic> statistics;
  bool statisticsDeferred = false;
  bool statisticsPending = false;  // the step's row waits for CompleteStatistics
  long pendingDate[4] = {0, 0, 0, 0};  // year, month, day, hour of that row
  bool searchRadiusPending = false;    // the step's warning waits for ReportSearchRadii
  RowLoopReport pendingSearchRadius;
  StatisticsRegistryEntry* registry = nullptr;
  int registrySize = 0;
  int zoneCount = 0;
  const std::vector<ZoneRecord>* zoneTemplate = nullptr;
  int outputListCount = 0;
  const std::vector<int>* outputListCodes = nullptr;
  std::string description;
  bool deleted = false;
};

// The search-radius warnings that the deferred `inputs` hold back from the step, gathered in
// one message; rank 0 logs them in input order. Collective.
void ReportSearchRadii(const std::vector<meteointerpol*>& inputs);
// Closes the open statistics rows of `inputs` with one reduction for all of them;
// gridReplaced[i] tells that input i's grid was replaced after its interpolation. Collective.
void CompleteStatistics(const std::vector<meteointerpol*>& inputs, const std::vector<bool>& gridReplaced);

}  // namespace kalmo
