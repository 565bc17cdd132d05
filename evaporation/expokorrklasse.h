#pragma once
// Radiation correction ("[radiation_correction]"): per step (or every N-th step) the factor by
// which radiation on a horizontal surface is multiplied to give the direct radiation on each
// cell's inclined surface, with slope, aspect and the shadow of the surrounding terrain; the
// sum of that direct radiation, the shadow grid, optionally the air temperature corrected for
// the exposure of the slope, and for steps longer than half a day a copy of the temperature
// as the night temperature.

#include <cstdint>
#include <string>

#include "evaporation/expokorr_kernels.h"
#include "framework/submodel_context.h"
#include "framework/teilmodellklasse.h"

namespace kalmo {

class expokorrklasse : public teilmodellklasse {
 public:
  // Steps longer than this (minutes) keep a separate night temperature grid.
  static constexpr double kHalfDayMinutes = 720.0;

  // Reads the section and registers the grids. A failure is logged and its code left in
  // `errorCode` (103 for anything but an int code); a failure of the section header itself
  // (missing section, unreadable switch or time step) also leaves the constructor as that code.
  expokorrklasse(int& errorCode, const SubmodelContext& context);
  ~expokorrklasse() override;
  expokorrklasse(const expokorrklasse&) = delete;
  expokorrklasse& operator=(const expokorrklasse&) = delete;

  void DeleteModule() override;
  // The step's work for the step ending at `hour` (+ the step-end shift). Collective.
  int RunTimeStep(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year) override;
  // The factor grid for evapotranspiration and snow: only with the module switch exactly 1.
  virtual GridMatrix GetRadiationCorrectionGrid() const;

  // One sub-step's direct radiation into the factor grid of every owned cell; hands the
  // shadow grid to the periodic output (written only on the last sub-step). Collective.
  void AddSubstepRadiation(bool lastSubstep);
  // After the last sub-step: the sum becomes Ieff_max, the factor the sum over the flat-surface
  // sum, and the exposure-corrected temperature follows from the factor.
  void NormaliseFactors();

  // --- what a step leaves behind, for the application and tests -----------------------------
  int Method() const { return method; }
  int StepInterval() const { return stepInterval; }
  int SplitCount() const { return splitCount; }
  double TemperatureScale() const { return temperatureScale; }
  int FactorIndex() const { return factorIndex; }
  int ShadowIndex() const { return shadowIndex; }
  int IeffIndex() const { return ieffIndex; }
  int CorrectedTemperatureIndex() const { return corrTemperatureIndex; }
  int NightTemperatureIndex() const { return nightTemperatureIndex; }
  // The night temperature: its own grid for long steps, else the temperature grid itself.
  GridMatrix NightTemperature() const { return nightTemperature; }
  double FlatSurfaceSum() const { return flatSum; }
  int ShadowFirstRow() const { return shadowFirstRow; }
  int ShadowLastRow() const { return shadowLastRow; }

  // Sun and beam of the current sub-step (set before AddSubstepRadiation).
  struct SubstepSun {
    bool night = true;
    double azimuth = 0;
    double elevation = 0;
    double zenith = 0;
    double cosZenith = 1;
    double beam = 0;  // I
  };
  const SubstepSun& CurrentSun() const { return sun; }
  // Sets the sub-step's sun by hand (tests of the per-cell pass) and adds I cos Z to the
  // flat-surface sum, as a computed sub-step does.
  void SetSubstepSun(const SubstepSun& s);
  // Starts a computing step's sums without the sun geometry (tests of the per-cell pass).
  void BeginSums();

 private:
  void Construct();
  void ReadSettings();
  void FindInputGrids();
  void RegisterOutputGrids();
  // A grid over rows first..last, nodata outside the domain and 0 inside, registered at the
  // table's first free entry; returns that entry.
  int RegisterInitialisedGrid(GridMatrix& grid, const std::string& fileName, const std::string& name, int writeCode,
                              int first, int last);
  void FreeRegisteredGrid(int& index, GridMatrix& grid);

  // Step pieces (expokorrklasse_step.cpp).
  void CopyNightTemperature();
  void StartComputingStep();
  void ComputeSubstepSun(double mid, double dt);
  void ShadeSubstep();
  void WriteStepOutput();
  // First and last active column of a row of the band (1..ncols without extents).
  void ActiveColumns(int r, int& first, int& last) const;

  // Settings.
  double temperatureScale = 0;  // k
  int stepInterval = 0;         // N
  int splitCount = 1;           // n
  int factorWriteCode = 0, shadowWriteCode = 0, temperatureWriteCode = 0;
  std::string factorFileName, shadowFileName, temperatureFileName;  // kept only while constructing

  // Grids read.
  GridMatrix elevation = nullptr, aspect = nullptr, slope = nullptr, sunshine = nullptr;
  GridMatrix temperature = nullptr;
  GridMatrix hruGrid = nullptr, masterHruGrid = nullptr;

  // Grids made.
  GridMatrix factor = nullptr, shadow = nullptr, ieff = nullptr, corrTemperature = nullptr;
  GridMatrix nightTemperatureGrid = nullptr;
  GridMatrix nightTemperature = nullptr;
  int factorIndex = 0, shadowIndex = 0, ieffIndex = 0, corrTemperatureIndex = 0, nightTemperatureIndex = 0;
  int shadowFirstRow = 0, shadowLastRow = -1;

  // Per-step state.
  int stepCounter = 0;
  double sunriseHour = 0, sunsetHour = 0;
  double substepMid = 0, substepLength = 0;
  SubstepDaylight daylight;
  SubstepSun sun;
  double flatSum = 0;  // S
};

}  // namespace kalmo
