/*
 * Computes where the sun stands and how much of a time step is dark, from the calendar day, the
 * place and the clock hour. Declination and the equation of time come from the caller's month
 * tables; both feed the elevation, position and sunrise functions, and the daylight split builds
 * on the sunrise times. The code keeps no state, so calls need no order. Units differ: declination
 * and SunElevation are in degrees, SunPosition and CosIncidenceAngle work in radians, and times
 * are in hours.
 */
#include "framework/solar_geometry.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace kalmo {

namespace {

constexpr double kDegree = kSolarPi / 180;

// Months index the tables directly from 1, so 12 needs 13 entries and entry 0 is never read. The
// day itself is not checked.
void CheckMonth(std::int64_t month, MonthLengths daysPerMonth) {
  if (month < 1 || month > 12) throw std::out_of_range("month " + std::to_string(month) + " outside 1..12");
  if (daysPerMonth.size() < 13) throw std::out_of_range("month-length table shorter than 13 entries");
}

// Local time minus solar time from the longitude, in hours.
double TimeCorrection(double longitude, double referenceMeridian) { return (referenceMeridian - longitude) / 15; }

// Rounding can carry a cosine a hair beyond 1, where acos has no value.
double ClampCosine(double c) { return std::clamp(c, -1.0, 1.0); }

}  // namespace

// Degrees, negative in the northern winter. With a 28-day February, 1 March is day 1 + 31 + 28 =
// 60.
double SolarDeclination(std::int64_t day, std::int64_t month, MonthLengths daysPerMonth) {
  CheckMonth(month, daysPerMonth);
  std::int64_t dayOfYear = day;
  for (std::int64_t m = 1; m < month; ++m) dayOfYear += daysPerMonth[m];
  return -23.4 * std::cos((static_cast<double>(dayOfYear) + 10) / 58.09155423);
}

double EquationOfTime(std::int64_t day, std::int64_t month, MonthLengths daysPerMonth,
                      EquationOfTimeTable equationOfTime) {
  CheckMonth(month, daysPerMonth);
  if (equationOfTime.size() < 14) throw std::out_of_range("equation-of-time table shorter than 14 entries");
  const double n = daysPerMonth[month];
  if (n <= 0) throw std::out_of_range("month of no days");
  const double d = static_cast<double>(day);
  // Linear blend of this month's entry and the next one's, turned from minutes into hours. The
  // weights add up to 1: day 16 of 31 takes 16/31 and 15/31. December reads entry 13, hence the 14
  // entries.
  return (n - d + 1) / n * equationOfTime[month] / 60 + (d - 1) / n * equationOfTime[month + 1] / 60;
}

double SunElevation(std::int64_t day, std::int64_t month, double latitude, double longitude, double hour,
                    double referenceMeridian, MonthLengths daysPerMonth, EquationOfTimeTable equationOfTime) {
  const double eot = EquationOfTime(day, month, daysPerMonth, equationOfTime);
  const double delta = SolarDeclination(day, month, daysPerMonth) * kDegree;
  const double phi = latitude * kDegree;
  const double tc = TimeCorrection(longitude, referenceMeridian);
  // Hour angle in radians, 0 at solar noon. At longitude 10 with meridian 15, clock noon is solar
  // 11:40 when eot is 0, which gives 5 degrees.
  const double omega = (12 - (hour - tc + eot)) * 15 / 180 * kSolarPi;
  const double x = ClampCosine(std::sin(delta) * std::sin(phi) + std::cos(delta) * std::cos(phi) * std::cos(omega));
  const double zenith = std::acos(x) * 180 / kSolarPi;
  return x >= 0 ? 90 - zenith : zenith - 90;
}

SunAngles SunPosition(std::int64_t day, std::int64_t month, double latitude, double longitude, double hour,
                      double referenceMeridian, MonthLengths daysPerMonth, EquationOfTimeTable equationOfTime) {
  const double eot = EquationOfTime(day, month, daysPerMonth, equationOfTime);
  const double delta = SolarDeclination(day, month, daysPerMonth) * kDegree;
  const double phi = std::fmod(latitude, 360) * kDegree;
  const double lambda = std::fmod(longitude, 360);
  // Wrapped into one day because the azimuth below depends on which side of 12 it falls; adding 24
  // first keeps a slightly negative hour from staying negative in fmod.
  const double solarHour = std::fmod(hour - TimeCorrection(lambda, referenceMeridian) + eot + 24, 24);

  const double u = std::cos((12 - solarHour) / 12 * kSolarPi);
  const double c = ClampCosine(std::sin(phi) * std::sin(delta) + std::cos(phi) * std::cos(delta) * u);
  const double s = std::sqrt(1 - c * c);
  SunAngles angles{};
  angles.elevation = 0.5 * kSolarPi - std::acos(c);
  const double x = (std::sin(delta) * std::cos(phi) - u * std::sin(phi) * std::cos(delta)) / s;
  angles.azimuth = x > -1 && x < 1 ? std::acos(x) : 3.14159265359;  // also the sun in the zenith (s = 0)
  // acos covers just the eastern half, so the afternoon is mirrored: at the equinox, solar hour 6
  // gives pi/2 (east) and 18 gives 3 pi/2 (west).
  if (solarHour > 12) angles.azimuth = 6.28318530718 - angles.azimuth;
  return angles;
}

// Cosine of the angle between two directions, all in radians; it is negative once they are more
// than 90 degrees apart.
double CosIncidenceAngle(double azimuth1, double zenith1, double azimuth2, double zenith2) {
  return std::cos(zenith1) * std::cos(zenith2) + std::sin(zenith1) * std::sin(zenith2) * std::cos(azimuth2 - azimuth1);
}

SunriseSunsetTimes SunriseSunset(std::int64_t day, std::int64_t month, double latitude, double longitude,
                                 double referenceMeridian, MonthLengths daysPerMonth,
                                 EquationOfTimeTable equationOfTime) {
  const double eot = EquationOfTime(day, month, daysPerMonth, equationOfTime);
  const double delta = SolarDeclination(day, month, daysPerMonth) * kDegree;
  const double phi = std::fmod(latitude, 360) * kDegree;
  const double lambda = std::fmod(longitude, 360);
  const double x = std::sin(phi) / std::cos(phi) * (std::sin(delta) / std::cos(delta));
  if (!(std::fabs(x) <= 1)) {
    // The sun stays up (both tangents of one sign) or stays down all day.
    return {24, 0, x < -1 ? SunCycle::kPolarNight : SunCycle::kPolarDay};
  }
  SunriseSunsetTimes times{6, 18, SunCycle::kRisesAndSets};
  if (x != 0) {
    // Solar time, symmetric about noon: x = 0.5 gives sunrise at 4 and sunset at 20.
    times.sunrise = 12 / kSolarPi * std::acos(x);
    times.sunset = 24 - times.sunrise;
  }
  // Solar to clock time, the reverse of the conversion in SunPosition. The results may leave
  // 0..24; DaylightFraction wraps them.
  const double shift = TimeCorrection(lambda, referenceMeridian) - eot;
  times.sunrise += shift;
  times.sunset += shift;
  return times;
}

DaylightShares DaylightFraction(std::int64_t day, std::int64_t month, double hour, double stepEndShiftHours,
                                double timeStepMinutes, double latitude, double longitude, double referenceMeridian,
                                MonthLengths daysPerMonth, EquationOfTimeTable equationOfTime) {
  if (!(timeStepMinutes > 0)) throw std::out_of_range("time step of no length");
  const SunriseSunsetTimes times =
      SunriseSunset(day, month, latitude, longitude, referenceMeridian, daysPerMonth, equationOfTime);
  const double stepHours = timeStepMinutes / 60;
  // Steps longer than a day are judged by their last 24 hours.
  const double countedHours = timeStepMinutes > 1440 ? 24 : stepHours;
  const double end = hour + stepEndShiftHours;
  const double start = timeStepMinutes <= 1440 ? end - stepHours : end - 24;

  DaylightShares shares;
  const double r = std::fmod(24 + times.sunrise, 24);
  const double t = std::fmod(24 + times.sunset, 24);
  shares.sunrise = r;
  shares.sunset = t;

  // Both polar cases wrap to r = t = 0, so the cycle has to tell them apart.
  if (times.cycle == SunCycle::kPolarNight) {
    // No sunrise and no sunset with the sun below the horizon: the whole step is dark.
    shares.darkAfterSunset = countedHours;
  } else {
    shares.darkBeforeSunrise = start <= r && end > r ? r - start : 0;
    if (t > r) {
      if (r < end && end < t) {
        shares.darkAfterSunset = 0;
      } else if (start < t && t < end) {
        shares.darkAfterSunset = end - t;
      } else {
        // Also reached by a step that ends before sunrise: 3 to 4 with sunrise at 6 is booked
        // here, as line-up with the sunrise term gives 0.
        shares.darkAfterSunset = stepHours;
      }
    } else if (end < t) {
      // Here the daylight runs across midnight on the clock, from r to 24 and on from 0 to t.
      shares.darkAfterSunset = 0;
    } else if (start < t) {
      shares.darkAfterSunset = end - t;
    } else if (end < r) {
      shares.darkAfterSunset = stepHours;
    } else {
      // The step reaches sunrise, and its dark part is already in darkBeforeSunrise.
      shares.darkAfterSunset = 0;
    }
  }

  shares.nightShare = (shares.darkBeforeSunrise + shares.darkAfterSunset) / countedHours;
  // When daylight crosses midnight, a step spanning both t and r counts its length once too often.
  // For 0 to 24 with r = 20 and t = 2, 20 + 22 = 42 hours give 1.75, and 0.75 is the true 18 of
  // 24.
  if (shares.nightShare > 1) shares.nightShare -= 1;
  if (shares.nightShare > 0.95) {
    shares.nightShare = 1;
    shares.dayShare = 0;
    shares.nightFlag = 1;
  } else {
    shares.dayShare = 1 - shares.nightShare;
    shares.nightFlag = shares.dayShare < 0.05 ? 1 : 0;
  }
  return shares;
}

}  // namespace kalmo
