#pragma once
// One land use of "[landuse_table]": its vegetation and surface parameters at Julian-day
// fix points (or, in the old one-line format, monthly resistances), the soil-water and
// phenology parameters, and the seasonal interpolation of the parameters for a day, a
// cell, a land-use layer and an elevation.
//
// Once the table is read an entry is read-only: the interpolators keep every work value
// (the shifted fix points, the February of the date's year) per call, so that the
// sub-models may call them from their parallel cell loops.

#include <array>
#include <span>
#include <string>
#include <vector>

#include "framework/diagnostics_log.h"
#include "framework/memory_handling.h"
#include "tables/block_text.h"

namespace kalmo {

class LanduseTableEntry {
 public:
  // Bits of the `useInternalParameters` mask: which per-step grids the table computes.
  static constexpr int kZ0Bit = 128;
  static constexpr int kRootDepthBit = 64;
  static constexpr int kVCFBit = 32;
  static constexpr int kLAIBit = 16;
  static constexpr int kRsInterceptionBit = 8;
  static constexpr int kRscBit = 4;
  static constexpr int kRsEvaporationBit = 2;
  static constexpr int kAlbedoBit = 1;

  LanduseTableEntry() = default;
  explicit LanduseTableEntry(int codeIn) : code(codeIn) {}

  // --- reading ------------------------------------------------------------------------------
  // Old one-line entry; `variant` 2 also reads RootDist and HReduDry (items 36 and 37).
  void ParseOldFormat(DiagnosticsLog& log, const std::string& line, int variant);
  // Block entry gathered from its first line up to the line with the first "}"; `keyword`
  // is the method keyword found on the first line.
  void ParseBlock(DiagnosticsLog& log, const std::string& blockText, const std::string& keyword);
  // Names the lines of the block being parsed in messages (set by the reader; may be empty).
  block_text::BlockLineName blockLineName;
  // Empty when every value read lies within its range (the table of parameter ranges), else
  // which value does not.
  std::string CheckRanges() const;
  // " (file, line n)" of the character `offset` of the block's text from its "{" on.
  std::string PlaceInBody(const std::string& body, std::size_t offset) const;
  // Reads `count` reals of `key` into array[1 .. count] and copies array[count] to array[0].
  // The three helpers below throw 29 on failure; ParseBlock adds the summarising entry.
  void ParseValueList(const std::string& blockText, const std::string& key, std::vector<double>& array,
                      int count) const;
  void ParseJulDays(DiagnosticsLog& log, const std::string& blockText);
  void ParseSoilTillage(DiagnosticsLog& log, const std::string& blockText);

  // --- day of year --------------------------------------------------------------------------
  // Day plus the lengths of the months before, February of `year` by the Gregorian rule;
  // a month above 12 counts as 12. A result outside 0 .. 366 throws 150 (no log entry).
  int DayOfYear(int day, int month, int year) const;
  // Month lengths 0 .. 12 (0 = December of the year before, February 28).
  int GetMonthLength(int month) const { return month >= 0 && month <= 12 ? daysPerMonth[month] : 0; }

  // --- fix points ---------------------------------------------------------------------------
  // Fix points 0 .. n moved by the elevation (and, for methods 3, 4 and 6, by the start of
  // vegetation) into `shifted`, which must hold n + 1 values. A shifted day outside -1 .. 366
  // throws 152.
  void ShiftFixPointsByAltitude(DiagnosticsLog& log, int startDay, double elevation, std::span<int> shifted) const;
  // Interval index 1 .. n+1 of `dayOfYear` among the shifted fix points.
  int FindFixPoint(DiagnosticsLog& log, int dayOfYear, int startDay, double elevation) const;

  // --- seasonal values ----------------------------------------------------------------------
  // Date forms take (log, day, month, year, layer, elevation, row, column); Julian-day forms
  // (log, day of year, layer, row, column, elevation). Layers count from 1.
  double RscAtDate(DiagnosticsLog& log, int day, int month, int year, int layer, double elevation, int row,
                   int column) const;
  double RscAtJulianDay(DiagnosticsLog& log, int dayOfYear, int layer, int row, int column, double elevation) const;
  double RsInterceptionAtDate(DiagnosticsLog& log, int day, int month, int year, int layer, double elevation, int row,
                              int column) const;
  double RsInterceptionAtJulianDay(DiagnosticsLog& log, int dayOfYear, int layer, int row, int column,
                                   double elevation) const;
  double RsEvaporationAtDate(DiagnosticsLog& log, int day, int month, int year, int layer, double elevation, int row,
                             int column) const;
  double RsEvaporationAtJulianDay(DiagnosticsLog& log, int dayOfYear, int layer, int row, int column,
                                  double elevation) const;
  double Z0AtDate(DiagnosticsLog& log, int day, int month, int year, int layer, double elevation, int row,
                  int column) const;
  double Z0AtJulianDay(DiagnosticsLog& log, int dayOfYear, int layer, int row, int column, double elevation) const;
  double LAIAtDate(DiagnosticsLog& log, int day, int month, int year, int layer, double elevation, int row,
                   int column) const;
  double LAIAtJulianDay(DiagnosticsLog& log, int dayOfYear, int layer, int row, int column, double elevation) const;
  double VCFAtDate(DiagnosticsLog& log, int day, int month, int year, int layer, double elevation, int row,
                   int column) const;
  double VCFAtJulianDay(DiagnosticsLog& log, int dayOfYear, int layer, int row, int column, double elevation) const;
  double RootDepthAtDate(DiagnosticsLog& log, int day, int month, int year, int layer, double elevation, int row,
                         int column) const;
  double RootDepthAtJulianDay(DiagnosticsLog& log, int dayOfYear, int layer, int row, int column,
                              double elevation) const;
  double AlbedoAtDate(DiagnosticsLog& log, int day, int month, int year, int layer, double elevation, int row,
                      int column) const;
  double AlbedoAtJulianDay(DiagnosticsLog& log, int dayOfYear, int layer, int row, int column, double elevation) const;
  double SR_StemDiameterAtDate(DiagnosticsLog& log, int day, int month, int year, int layer, double elevation, int row,
                               int column) const;
  double SR_StemDiameterAtJulianDay(DiagnosticsLog& log, int dayOfYear, int layer, int row, int column,
                                    double elevation) const;
  double SR_ResidCovrgAtDate(DiagnosticsLog& log, int day, int month, int year, int layer, double elevation, int row,
                             int column) const;
  double SR_ResidCovrgAtJulianDay(DiagnosticsLog& log, int dayOfYear, int layer, int row, int column,
                                  double elevation) const;
  // Unshifted fix points, no per-cell path and no hold; the two integers are not used.
  double NFactorAtDate(DiagnosticsLog& log, int day, int month, int year, int, int) const;
  double NFactorAtJulianDay(DiagnosticsLog& log, int dayOfYear, int, int) const;
  // Start and end of the vegetation period of the balance: the day when it is reached, -1
  // otherwise, 0 when the entry has no such fix point index.
  double VegetationStartAtDate(DiagnosticsLog& log, int day, int month, int year, int layer, double elevation, int row,
                               int column) const;
  double VegetationStartAtJulianDay(DiagnosticsLog& log, int dayOfYear, int layer, int row, int column,
                                    double elevation) const;
  double VegetationStopAtDate(DiagnosticsLog& log, int day, int month, int year, int layer, double elevation, int row,
                              int column) const;
  double VegetationStopAtJulianDay(DiagnosticsLog& log, int dayOfYear, int layer, int row, int column,
                                   double elevation) const;

  // Value at x on the line through (x1, y1) and (x2, y2); y1 when x1 equals x2.
  static double LinearInterpolate(double x1, double y1, double x2, double y2, double x);
  // Set-up of the dynamic start for one entry and the start date: raises UseDP1StartRule
  // and, when maxStartJDforDP1 lies before that day, sets TStart (methods 3, 4 and 6).
  void PrepareDynamicStart(int day, int month, int year);

  // --- accessors ----------------------------------------------------------------------------
  const std::string& GetName() const { return name; }
  int GetCode() const { return code; }
  void SetCode(int value) { code = value; }
  int GetMethod() const { return method; }
  int GetFixPointCount() const { return FixPointCount; }
  int GetStartFixPointIndex() const { return StartFixPointIndex; }
  int GetTStart() const { return TStart; }
  void SetTStart(int value) { TStart = value; }
  const int* GetJulDays() const { return JulDays.empty() ? nullptr : JulDays.data(); }
  int GetJulDay(int i) const { return InFixPointRange(i, JulDays.size()) ? JulDays[i] : -1; }
  const double* GetAltDeps() const { return AltDep.empty() ? nullptr : AltDep.data(); }
  double GetAltDep(int i) const { return InFixPointRange(i, AltDep.size()) ? AltDep[i] : 0.0; }
  const double* GetForcingThresholds() const { return ForcingThreshold.empty() ? nullptr : ForcingThreshold.data(); }
  double GetForcingThreshold(int i) const {
    return method == 5 && InFixPointRange(i, ForcingThreshold.size()) ? ForcingThreshold[i] : -1.0;
  }
  double GetRootDist() const { return RootDist; }
  double GetHReduDry() const { return HReduDry; }
  double GetTReduWet() const { return TReduWet; }
  double GetLimitReduWet() const { return LimitReduWet; }
  double GetETPHamonFactor() const { return ETPHamonFactor; }
  double GetIntercepCap() const { return IntercepCap; }
  double GetStressFactorDynPhen() const { return StressFactorDynPhen; }
  double GetFStar() const { return FStar; }
  int GetJDReset_TStart() const { return JDReset_TStart; }
  int GetMaxStartJDforDP1() const { return maxStartJDforDP1; }
  int GetDP1_t1_dorm() const { return DP1_t1_dorm; }
  double GetDP1_T_Bf() const { return DP1_T_Bf; }
  int GetDP2_t0_dorm() const { return DP2_t0_dorm; }
  int GetDP2_t1_dorm() const { return DP2_t1_dorm; }
  double GetDP2_T_Bf() const { return DP2_T_Bf; }
  double GetDP2_T_Bc() const { return DP2_T_Bc; }
  double GetDP2_Par_a() const { return DP2_Par_a; }
  double GetDP2_Par_b() const { return DP2_Par_b; }
  double GetDP2_Offset_1() const { return DP2_Offset_1; }
  double GetDP2_Offset_2() const { return DP2_Offset_2; }
  int GetDP4_t0_dorm() const { return DP4_t0_dorm; }
  int GetDP4_t1_dorm() const { return DP4_t1_dorm; }
  double GetDP4_T0() const { return DP4_T0; }
  double GetDP4_T1() const { return DP4_T1; }
  double GetDP4_Par_a() const { return DP4_Par_a; }
  double GetDP4_Par_b() const { return DP4_Par_b; }
  double GetDP4_T_xylstop() const { return DP4_T_xylstop; }
  int GetDP4_t_xs1() const { return DP4_t_xs1; }
  int GetDP4_SPSLF() const { return DP4_SPSLF; }
  bool GetUseDP1StartRule() const { return UseDP1StartRule; }
  void SetUseDP1StartRule(bool value) { UseDP1StartRule = value; }
  int GetUseInternalParameters() const { return useInternalParameters; }
  void SetUseInternalParameters(int mask) { useInternalParameters = mask; }
  std::string GetUseInternalParametersText() const { return useInternalParametersText; }
  int TestUseInternalParameters(int bits) const { return useInternalParameters & bits; }
  int GetStartVegetationPeriodForBalance() const { return StartVegetationPeriodForBalance; }
  int GetStopVegetationPeriodForBalance() const { return StopVegetationPeriodForBalance; }
  int GetJDVegetationResetForBalance() const { return JDVegetationResetForBalance; }
  void SetJDVegetationResetForBalance(int day) { JDVegetationResetForBalance = day; }
  int GetJDVegetationWriteForBalance() const { return JDVegetationWriteForBalance; }
  void SetJDVegetationWriteForBalance(int day) { JDVegetationWriteForBalance = day; }
  // Tillage days in days[1 .. count]; days[0] is the last one of the year before (or -9999).
  void GetSoilTillageDays(int& count, const int*& days) const {
    count = SoilTillageCount;
    days = SoilTillage.empty() ? nullptr : SoilTillage.data();
  }
  int GetSR_cultivation() const { return SR_cultivation; }
  double GetSR_CropDistX() const { return SR_CropDistX; }
  double GetSR_CropDistY() const { return SR_CropDistY; }
  double GetSR_K_ST() const { return SR_K_ST; }
  double GetSR_C_WR() const { return SR_C_WR; }
  void GetSR_rough_coeff1(double& a, double& b, double& c) const {
    a = SR_rough_coeff1[1];
    b = SR_rough_coeff1[2];
    c = SR_rough_coeff1[3];
  }
  void GetSR_rough_coeff2(double& a, double& b, double& c) const {
    a = SR_rough_coeff2[1];
    b = SR_rough_coeff2[2];
    c = SR_rough_coeff2[3];
  }
  double GetNFreezing() const { return nf_freezing; }
  double GetNThawing() const { return nf_thawing; }
  // Links to the per-layer phenology grids (lists over the layers 1 .. L), set at set-up.
  void SetMultipleStartTimesGrids(StackMatrix* grids, int maxFixPointCount) {
    MultipleStartTimesGrids = grids;
    MaxFixPointCount = maxFixPointCount;
  }
  void SetPhenoStartGrids(GridMatrix* grids) { PhenoStartGrids = grids; }
  void SetFStarGrids(GridMatrix* grids) { FStarGrids = grids; }
  void SetForcingSumGrids(GridMatrix* grids) { ForcingSumGrids = grids; }

  // --- fields -------------------------------------------------------------------------------
  std::string name;
  int code = 0;  // in element 0 of a table: the number of entries
  int method = 0;
  int FixPointCount = 0;
  int MaxFixPointCount = 0;
  int StartVegetationPeriodForBalance = 0;
  int StopVegetationPeriodForBalance = 1000;
  int JDVegetationResetForBalance = 1;
  int JDVegetationWriteForBalance = 0;
  int useInternalParameters = 255;
  std::string useInternalParametersText = "11111111";
  StackMatrix* MultipleStartTimesGrids = nullptr;  // not owned
  GridMatrix* PhenoStartGrids = nullptr;           // not owned
  GridMatrix* FStarGrids = nullptr;                // not owned
  GridMatrix* ForcingSumGrids = nullptr;           // not owned
  int TStart = 0;
  int StartFixPointIndex = 0;
  // Per fix point: elements 1 .. n, element 0 the last fix point of the year before.
  std::vector<int> JulDays;
  // rsc, rs_interception and rs_evaporation of the old format are monthly: 14 elements,
  // December of the year before, January .. December, January of the year after.
  std::vector<double> rsc;
  std::vector<double> rs_interception;
  std::vector<double> rs_evaporation;
  std::vector<double> Albedo;
  std::vector<double> LAI;
  std::vector<double> Z0;
  std::vector<double> VCF;
  std::vector<double> RootDepth;
  std::vector<double> AltDep;  // days per metre above 400 m
  std::vector<double> ForcingThreshold;
  double RootDist = 0;
  double HReduDry = 0;
  double TReduWet = 0;
  double LimitReduWet = 0;
  double ETPHamonFactor = 1;
  double FStar = 0;  // "F*"
  int JDReset_TStart = 0;
  int DP1_t1_dorm = 0;
  double DP1_T_Bf = 0;
  int DP2_t0_dorm = 0;
  int DP2_t1_dorm = 0;
  double DP2_T_Bc = 0;
  double DP2_T_Bf = 0;
  double DP2_Par_a = 0;
  double DP2_Par_b = 0;
  double DP2_Offset_1 = 0;
  double DP2_Offset_2 = 0;
  int DP4_t0_dorm = 0;
  int DP4_t1_dorm = 0;
  double DP4_T0 = 0;
  double DP4_T1 = 0;
  double DP4_Par_a = 0;
  double DP4_Par_b = 0;
  double DP4_T_xylstop = 0;
  int DP4_t_xs1 = 0;
  int DP4_SPSLF = 0;
  int maxStartJDforDP1 = 0;
  bool UseDP1StartRule = false;
  double StressFactorDynPhen = 0;
  double IntercepCap = -1;
  std::vector<int> SoilTillage;  // days 1 .. count, element 0 = last day - 366
  int SoilTillageCount = 0;
  int SR_cultivation = 0;  // 1 conserving, 2 nonconserving, 3 other
  std::vector<double> SR_StemDiameter;
  std::vector<double> SR_ResidCovrg;
  double SR_CropDistX = 0;
  double SR_CropDistY = 0;
  double SR_K_ST = 0;
  double SR_C_WR = 0;
  std::array<double, 4> SR_rough_coeff1{0.0, 0.0198, 0.712, 0.142};
  std::array<double, 4> SR_rough_coeff2{0.0, 0.0198, 0.712, 0.142};
  std::vector<double> nFactor;  // "n-factor"
  double nf_freezing = -9999.9;
  double nf_thawing = -9999.9;
  std::array<int, 13> daysPerMonth{31, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

 private:
  // Fix-point interval of a day: index i in 1 .. n+1 and the shifted days that bound it
  // (for i = n+1 those of the wrap, element 0 and element 1).
  struct FixPointInterval {
    int index;
    int lowerDay;
    int upperDay;
  };

  static bool InFixPointRange(int i, std::size_t size) { return i >= 0 && static_cast<std::size_t>(i) < size; }
  bool HasSimulatedStart() const { return method == 3 || method == 4 || method == 6; }
  bool HasPerCellFixPoints() const { return (method == 5 || method == 6) && MultipleStartTimesGrids != nullptr; }
  int StartDayOfCell(int layer, int row, int column) const;
  int PerCellInterval(const double* f, int dayOfYear) const;
  void RequireFixPoints(DiagnosticsLog& log, const std::vector<double>* values, const char* parameter,
                        bool needAltDep) const;
  int ShiftedDay(DiagnosticsLog& log, int i, int startDay, double elevation) const;
  FixPointInterval LocateFixPoint(DiagnosticsLog& log, int dayOfYear, int startDay, double elevation, bool shift) const;
  double SeasonalValue(DiagnosticsLog& log, const std::vector<double>& values, const char* parameter, bool monthly,
                       int dayOfYear, int layer, int row, int column, double elevation) const;
  double MonthlyValue(DiagnosticsLog& log, const std::vector<double>& values, int day, int month, int february) const;
  double MonthlyValueAtJulianDay(DiagnosticsLog& log, const std::vector<double>& values, int dayOfYear) const;
  [[noreturn]] void BlockFailure(DiagnosticsLog& log, const std::string& blockText) const;
  void ParseBlockKeys(DiagnosticsLog& log, const std::string& blockText);
  // Reads a value list as ParseValueList, naming the key, its line and its text on failure.
  void ParseNamedValueList(DiagnosticsLog& log, const std::string& body, const char* key, std::vector<double>& array,
                           int count) const;
  int bodyFirstLine = 0;
  void ParsePhenologyKeys(DiagnosticsLog& log, const std::string& blockText);
  void ParseParameterArrays(DiagnosticsLog& log, const std::string& blockText);
};

}  // namespace kalmo
