#pragma once
// Position of the sun, sunrise and sunset, and the light and dark shares of a time step.
// Pure functions: every table and place they need is an argument, so the sub-model base
// can offer them with its own month lengths, coordinates and equation-of-time table.
//
// Days count 1..31 and months 1..12; hours are decimal hours of the day. A month outside
// 1..12 or tables that are too short throw std::out_of_range.

#include <array>
#include <cstdint>
#include <span>

namespace kalmo {

// The value of pi used for every degree-radian conversion of the sun's geometry.
inline constexpr double kSolarPi = 3.141592653;

// Equation of time in minutes on the first day of each month: index 0 is 1 December of
// the year before, 1..12 January..December, 13 is 1 January of the next year.
inline constexpr std::array<double, 14> kEquationOfTimeMinutes{11.3, -3.2, -13.6, -12.6, -4.2, 2.8,  2.5,
                                                               -3.5, -6.3, -0.3,  10,    16.4, 11.3, -3.2};

// Tables indexed by month: `daysPerMonth` 1..12, `equationOfTime` 0..13 (minutes).
using MonthLengths = std::span<const int>;
using EquationOfTimeTable = std::span<const double>;

// Declination of the sun in degrees.
double SolarDeclination(std::int64_t day, std::int64_t month, MonthLengths daysPerMonth);

// Equation of time in hours, linear between the first days of this and the next month.
double EquationOfTime(std::int64_t day, std::int64_t month, MonthLengths daysPerMonth,
                      EquationOfTimeTable equationOfTime);

// Angle between the sun and the horizon in degrees, positive also when the sun is below it.
double SunElevation(std::int64_t day, std::int64_t month, double latitude, double longitude, double hour,
                    double referenceMeridian, MonthLengths daysPerMonth, EquationOfTimeTable equationOfTime);

struct SunAngles {
  double azimuth;    // radians from north through east, 0..2 pi
  double elevation;  // radians above the horizon (negative below)
};

// Azimuth and elevation of the sun at `hour` local time.
SunAngles SunPosition(std::int64_t day, std::int64_t month, double latitude, double longitude, double hour,
                      double referenceMeridian, MonthLengths daysPerMonth, EquationOfTimeTable equationOfTime);

// Cosine of the angle between two directions given by azimuth and zenith angle (radians).
double CosIncidenceAngle(double azimuth1, double zenith1, double azimuth2, double zenith2);

enum class SunCycle { kRisesAndSets, kPolarDay, kPolarNight };

struct SunriseSunsetTimes {
  double sunrise;  // hours of local time; 24 when the sun neither rises nor sets
  double sunset;   // hours of local time; 0 when the sun neither rises nor sets
  SunCycle cycle;
};

SunriseSunsetTimes SunriseSunset(std::int64_t day, std::int64_t month, double latitude, double longitude,
                                 double referenceMeridian, MonthLengths daysPerMonth,
                                 EquationOfTimeTable equationOfTime);

struct DaylightShares {
  double sunrise = 0;            // 0..24
  double sunset = 0;             // 0..24
  double darkBeforeSunrise = 0;  // hours of the step
  double darkAfterSunset = 0;    // hours of the step
  double nightShare = 0;
  double dayShare = 0;
  int nightFlag = 0;
};

// Light and dark shares of the step that ends at `hour` + `stepEndShiftHours` and lasts
// `timeStepMinutes` (a step longer than a day is counted as one day).
DaylightShares DaylightFraction(std::int64_t day, std::int64_t month, double hour, double stepEndShiftHours,
                                double timeStepMinutes, double latitude, double longitude, double referenceMeridian,
                                MonthLengths daysPerMonth, EquationOfTimeTable equationOfTime);

}  // namespace kalmo
