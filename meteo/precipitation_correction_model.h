#pragma once
// Correction of measured precipitation for the catch loss of the gauges ("[precipitation_
// correction]"): either on the station values and the elevation profile of the precipitation
// input before its interpolation (station mode), or on the grid "precipitation" after the
// interpolation and the regional superposition (grid mode), with temperature and wind speed
// taken from the inputs or grids of those names.

#include <functional>
#include <string>
#include <vector>

#include "framework/modelobject.h"
#include "framework/submodel_context.h"
#include "meteo/precipitation_correction.h"

namespace kalmo {

class meteointerpol;

class precicorrclass : public modelobject {
 public:
  static constexpr int kUnexpectedErrorCode = 103;

  // Value of a field (temperature or wind) at a point (x, y) with elevation z; a value below
  // the field's -nodata means it could not be evaluated.
  using PointField = std::function<double(double x, double y, double z)>;

  // `inputs` and `names` hold the meteorological inputs 1..count (entry 0 unused). Never
  // throws: a failure is logged and its code left in `errorCode` (103 for anything but an
  // int code), else 0.
  precicorrclass(int& errorCode, const SubmodelContext& context, const std::vector<meteointerpol*>& inputs,
                 const std::vector<std::string>& names, int count);
  ~precicorrclass() override;
  precicorrclass(const precicorrclass&) = delete;
  precicorrclass& operator=(const precicorrclass&) = delete;

  void DeleteModule() override;
  // Station mode, before the interpolation of a step: the current station values of the
  // precipitation input and, for the regression methods, its elevation profile.
  virtual void CorrectStationValues();
  // After the interpolation: the grid "precipitation" on the process's own cells.
  virtual void CorrectGrid();
  virtual void SetMaximumElevation(double elevation) { maximumElevation = elevation; }

  // Whether the application must call CorrectGrid every step.
  bool IsGridMode() const { return gridMode; }
  int GetCorrectionSwitch() const { return correctionSwitch; }
  const CatchCorrectionCoefficients& Coefficients() const { return coefficients; }
  bool TemperatureMissing() const { return temperatureMissing; }
  bool WindMissing() const { return windMissing; }
  int PrecipitationMethod() const { return precipitationMethod; }
  int StationCount() const { return stationCount; }
  double MaximumElevation() const { return maximumElevation; }
  // Replaces how temperature and wind are evaluated at the stations and sample elevations
  // (normally the inputs' own values at a point).
  void SetPointFields(PointField temperature, PointField wind);

 private:
  void Construct(const std::vector<meteointerpol*>& inputs, const std::vector<std::string>& names, int count);
  void ReadSection();
  // Index 1..count of the input named `name`, 0 when there is none.
  static int FindInput(const std::vector<std::string>& names, int count, const std::string& name);
  // The grid of an input or of a grid-table entry of that name; sets grid mode or the
  // missing flag as the set-up requires.
  GridMatrix BindField(const std::vector<meteointerpol*>& inputs, int input, const std::string& name, bool& missing,
                       double& lowestValid);
  double TemperatureAt(double x, double y, double z) const;
  double WindAt(double x, double y, double z) const;
  double FactorAtElevation(double z) const;

  int correctionSwitch = 1;
  CatchCorrectionCoefficients coefficients;

  meteointerpol* precipitationInput = nullptr;
  meteointerpol* temperatureInput = nullptr;
  meteointerpol* windInput = nullptr;
  GridMatrix precipitationGrid = nullptr, temperatureGrid = nullptr, windGrid = nullptr;
  bool temperatureMissing = false, windMissing = false;
  bool gridMode = false;
  int precipitationMethod = 0;
  // Lowest valid value of each field (-v of its input; +infinity when it does not exist).
  double lowestValidPrecipitation = 0, lowestValidTemperature = kNoValidValue, lowestValidWind = kNoValidValue;

  int stationCount = 0;                     // J
  std::vector<double> stationTemperatures;  // [1..J]
  std::vector<double> stationWinds;         // [1..J]
  PointField temperatureAt, windAt;
  double maximumElevation = 0;
  bool bound = false;  // MPIRegions looked up
};

}  // namespace kalmo
