/*
 * Checks the solar geometry functions against reference numbers and against each other: sunrise
 * and sunset are fed back into the sun position, which must then lie on the horizon. Date
 * functions come first, then sun angles, sunrise and sunset, and last the split of a time step
 * into day and night, which builds on them. Month lengths and the monthly equation of time are
 * passed into the calls as tables. Places are in degrees and times in hours of local time, while
 * SunPosition answers in radians and SunElevation in degrees.
 */
#include "framework/solar_geometry.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <stdexcept>

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

// Reference values below were computed apart from this code, by hand or with a short
// python3 script that follows the same formulas (declination -23.4 cos((doy + 10) /
// 58.09155423), the equation of time interpolated in the monthly table, pi = 3.141592653).

constexpr std::array<int, 14> kCommonYear{0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31, 0};
// Month m is entry m; entries 0 and 13 are padding, so neighbours of January and December can be
// indexed.
constexpr std::array<int, 14> kLeapYear{0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31, 0};
constexpr double kTol = 1e-9;

TEST(SolarGeometry, DeclinationAndEquationOfTime) {
  const struct {
    int day, month;
    bool leap;
    double declination, equationOfTime;
  } cases[] = {
      {1, 1, false, -23.4 * std::cos(11 / 58.09155423), -3.2 / 60},
      {16, 1, false, -21.09513940879986, (16 * -3.2 + 15 * -13.6) / (31 * 60)},
      {1, 2, false, -23.4 * std::cos(42 / 58.09155423), -13.6 / 60},
      {29, 2, true, -8.3701387893561, -0.21057471264367816},
      {21, 3, false, -0.5034766809174058, -0.11967741935483871},
      {21, 6, false, 23.39913324330477, -0.024999999999999994},
      {23, 9, false, -0.9061013700882559, 0.12088888888888888},
      {21, 12, false, -23.4, 0.03241935483870968},
      {31, 12, false, -23.4 * std::cos(375 / 58.09155423), (11.3 + 30 * -3.2) / (31 * 60)},
      {31, 12, true, -23.4 * std::cos(376 / 58.09155423), (11.3 + 30 * -3.2) / (31 * 60)},
  };
  // The equation of time moves day by day from one monthly value to the next and ends in hours. On
  // 16 January, 16 parts of -3.2 and 15 parts of -13.6 are divided by 31 days and 60 minutes.
  // December runs on towards the January value. For the declination, 21 December is day 355, and
  // 355 + 10 completes the cosine's full turn, which gives -23.4.
  for (const auto& c : cases) {
    const MonthLengths months = c.leap ? MonthLengths(kLeapYear) : MonthLengths(kCommonYear);
    EXPECT_NEAR(SolarDeclination(c.day, c.month, months), c.declination, kTol) << c.day << "." << c.month;
    EXPECT_NEAR(EquationOfTime(c.day, c.month, months, kEquationOfTimeMinutes), c.equationOfTime, kTol)
        << c.day << "." << c.month;
  }
}

// Degrees, with north and east positive. The reference meridian is the one the local clock
// follows, and each 15 degrees between it and the longitude shift solar time by an hour.
struct Place {
  double latitude, longitude, referenceMeridian;
};
constexpr Place kMidLatitude{52.5, 13.4, 15};
constexpr Place kEquator{0, 10, 15};
constexpr Place kArctic{70, 19, 15};
constexpr Place kSouth{-33.9, 151.2, 150};

TEST(SolarGeometry, SunElevationAndPosition) {
  const struct {
    Place place;
    int day, month;
    // The first angle is in degrees, the other two in radians. On 21 December at 7.5 hours the sun
    // is 0.1116 rad below the horizon, and sunElevation still reads 6.393. Azimuth is near pi with
    // the sun in the south and near 2 pi with it in the north, as at noon in the southern place.
    double hour, sunElevation, azimuth, elevation;
  } cases[] = {
      {kMidLatitude, 21, 3, 7.5, 11.085122627580631, 1.8442311696131113, 0.1934718878022854},
      {kMidLatitude, 21, 3, 12.0, 36.91991350358665, 3.0674514930989254, 0.6443740500681294},
      {kMidLatitude, 21, 6, 16.25, 35.40098829667303, 4.586197302980772, 0.617863804120927},
      {kMidLatitude, 21, 12, 7.5, 6.39307080995053, 2.106502622568642, -0.11158013492583008},
      {kMidLatitude, 21, 12, 16.25, 3.3412143090823037, 4.09683183174025, -0.05831519069728541},
      {kEquator, 21, 3, 12.0, 83.18629938080129, 1.6449295238060826, 1.451874816472132},
      {kEquator, 21, 6, 12.0, 66.02532923674907, 0.21318710537987468, 1.1523593846782054},
      {kEquator, 21, 12, 16.25, 27.99732285359707, 4.245862552658293, 0.4886454654473853},
      {kArctic, 21, 6, 7.5, 30.757163978192473, 1.8585970369267473, 0.5368137798944763},
      {kArctic, 21, 12, 12.0, 3.4552021627571605, 3.2135727982580904, -0.06030465405082008},
      {kSouth, 21, 6, 12.0, 32.695490337001786, 6.267482331619919, 0.5706439568275405},
      {kSouth, 21, 12, 7.5, 32.2489437761391, 1.7130700925887092, 0.5628502490784921},
  };
  for (const auto& c : cases) {
    const Place& p = c.place;
    const double elevationDegrees = SunElevation(c.day, c.month, p.latitude, p.longitude, c.hour, p.referenceMeridian,
                                                 kCommonYear, kEquationOfTimeMinutes);
    const SunAngles sun = SunPosition(c.day, c.month, p.latitude, p.longitude, c.hour, p.referenceMeridian, kCommonYear,
                                      kEquationOfTimeMinutes);
    EXPECT_NEAR(elevationDegrees, c.sunElevation, kTol) << p.latitude << " " << c.month << " " << c.hour;
    EXPECT_NEAR(sun.azimuth, c.azimuth, kTol) << p.latitude << " " << c.month << " " << c.hour;
    EXPECT_NEAR(sun.elevation, c.elevation, kTol) << p.latitude << " " << c.month << " " << c.hour;
    // The one is the size of the other, in degrees: the elevation counts positive below the horizon too.
    EXPECT_NEAR(elevationDegrees, std::fabs(sun.elevation) * 180 / kSolarPi, 1e-6);
  }

  // Coordinates beyond a full turn give the same sun.
  const SunAngles once = SunPosition(21, 6, 52.5, 13.4, 9, 15, kCommonYear, kEquationOfTimeMinutes);
  // Only the place is turned, not the reference meridian. Taken literally, 720 degrees of
  // longitude would shift solar time by 48 hours, so this holds only if whole turns drop out.
  const SunAngles turned = SunPosition(21, 6, 52.5 + 360, 13.4 + 720, 9, 15, kCommonYear, kEquationOfTimeMinutes);
  EXPECT_NEAR(turned.azimuth, once.azimuth, 1e-9);
  EXPECT_NEAR(turned.elevation, once.elevation, 1e-9);
}

TEST(SolarGeometry, SunAtTheZenithHasAnElevationAndNoNaN) {
  // At the latitude equal to the declination, at solar noon, the cosine of the zenith
  // angle comes out a hair above 1 on 22 January; the elevation must stay pi/2.
  const double declination = SolarDeclination(22, 1, kCommonYear);
  // Solar time is local time plus the equation of time plus the longitude shift, which is zero
  // here. With about -0.171 hours on this date, solar noon falls near 12.171.
  const double noon = 12 - EquationOfTime(22, 1, kCommonYear, kEquationOfTimeMinutes);  // at the reference meridian
  const SunAngles sun = SunPosition(22, 1, declination, 15, noon, 15, kCommonYear, kEquationOfTimeMinutes);
  // The tolerance is wide because an arc cosine near 1 turns a rounding error of 1e-16 into an
  // angle of about 1e-8.
  EXPECT_NEAR(sun.elevation, 0.5 * kSolarPi, 1e-6);
  // Straight overhead the sun has no definite direction, so only a number is asked for, not a
  // certain value.
  EXPECT_FALSE(std::isnan(sun.azimuth));
  EXPECT_NEAR(SunElevation(22, 1, declination, 15, noon, 15, kCommonYear, kEquationOfTimeMinutes), 90, 1e-6);
}

TEST(SolarGeometry, SunriseAndSunset) {
  const struct {
    Place place;
    int month;
    double sunrise, sunset;
    // Polar day and polar night return the same pair, 24 and 0, so only the cycle tells them
    // apart.
    SunCycle cycle;
  } cases[] = {
      {kMidLatitude, 3, 6.270089074990042, 18.182599097052968, SunCycle::kRisesAndSets},
      {kMidLatitude, 6, 3.843120003466187, 20.420213329867142, SunCycle::kRisesAndSets},
      {kMidLatitude, 12, 8.362902242219297, 15.785592381436617, SunCycle::kRisesAndSets},
      // At the equator: 6 and 18 hours of solar time, shifted to local time.
      {kEquator, 3, 6 + 5.0 / 15 + 0.11967741935483871, 18 + 5.0 / 15 + 0.11967741935483871, SunCycle::kRisesAndSets},
      {kEquator, 6, 6.358333333333333, 18.35833333333333, SunCycle::kRisesAndSets},
      {kArctic, 3, 5.945241476831142, 17.760780028545206, SunCycle::kRisesAndSets},
      {kArctic, 6, 24, 0, SunCycle::kPolarDay},
      {kArctic, 12, 24, 0, SunCycle::kPolarNight},
      {kSouth, 6, 7.071962236745546, 16.818037763254456, SunCycle::kRisesAndSets},
      {kSouth, 12, 4.760570228660054, 19.01459106166253, SunCycle::kRisesAndSets},
  };
  for (const auto& c : cases) {
    const Place& p = c.place;
    const SunriseSunsetTimes times =
        SunriseSunset(21, c.month, p.latitude, p.longitude, p.referenceMeridian, kCommonYear, kEquationOfTimeMinutes);
    EXPECT_NEAR(times.sunrise, c.sunrise, kTol) << p.latitude << " " << c.month;
    EXPECT_NEAR(times.sunset, c.sunset, kTol) << p.latitude << " " << c.month;
    EXPECT_EQ(times.cycle, c.cycle) << p.latitude << " " << c.month;
    // The 24 and 0 of the polar cases are markers, not moments at which the sun crosses the
    // horizon.
    if (c.cycle != SunCycle::kRisesAndSets) continue;
    // The sun stands on the horizon at both times.
    for (const double hour : {times.sunrise, times.sunset}) {
      const SunAngles sun = SunPosition(21, c.month, p.latitude, p.longitude, hour, p.referenceMeridian, kCommonYear,
                                        kEquationOfTimeMinutes);
      EXPECT_NEAR(sun.elevation, 0, 1e-8) << p.latitude << " " << c.month << " " << hour;
    }
  }
}

TEST(SolarGeometry, CosIncidenceAngle) {
  const double pi = kSolarPi;
  const struct {
    // Zenith angles count from the vertical, so a sun 30 degrees high has pi / 3. A slope tilted
    // by 30 degrees towards it leaves 60 - 30 = 30 degrees between the two directions; tilted away
    // it makes 60 + 30 = 90, where the cosine is zero.
    double azimuth1, zenith1, azimuth2, zenith2, expected;
  } cases[] = {
      {1.0, 0.7, 1.0, 0.7, 1},                        // the same direction
      {2.0, 0.7, 0.3, 0, std::cos(0.7)},              // on level ground only the zenith angle counts
      {0, pi / 2, pi, pi / 2, -1},                    // opposite horizontal directions
      {0, pi / 2, pi / 2, pi / 2, std::cos(pi / 2)},  // perpendicular horizontal directions
      {pi, pi / 3, pi, pi / 6, std::cos(pi / 6)},     // sun 30 degrees high in the south on a 30 degree south slope
      {pi, pi / 3, 0, pi / 6, std::cos(pi / 2)},      // the same sun on a north slope grazes it
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(CosIncidenceAngle(c.azimuth1, c.zenith1, c.azimuth2, c.zenith2), c.expected, 1e-12);
  }
}

TEST(SolarGeometry, DaylightFraction) {
  const struct {
    const char* name;
    Place place;
    int day, month;
    // The step ends at hour + shift and reaches back stepMinutes, so 23 with a shift of 1 is the
    // same day as 24 with none. Hour 9 with 180 minutes covers 6 to 9: sunrise at 8.363 leaves
    // 2.363 dark hours, a night share of 0.788.
    double hour, shift, stepMinutes;
    // Without a sunrise, both times are reported as 0 here, unlike the 24 and 0 of SunriseSunset.
    // In the polar night the whole step is counted as dark after sunset.
    double sunrise, sunset, darkBefore, darkAfter, nightShare, dayShare;
    // Set only when the whole step is dark: 1 for the hour from 2 to 3 before a sunrise at 3.843,
    // but 0 for the next hour although 0.843 of it is night.
    int nightFlag;
  } cases[] = {
      {"daily step, hour marks the end", kEquator, 21, 3, 24, 0, 1440, 6.453010752688172, 18.453010752688172,
       6.453010752688172, 5.546989247311828, 0.5, 0.5, 0},
      {"daily step, end from the shift", kEquator, 21, 3, 23, 1, 1440, 6.453010752688172, 18.453010752688172,
       6.453010752688172, 5.546989247311828, 0.5, 0.5, 0},
      {"hour before sunrise", kMidLatitude, 21, 6, 3, 0, 60, 3.8431200034661863, 20.42021332986714, 0, 1, 1, 0, 1},
      {"hour with sunrise", kMidLatitude, 21, 6, 4, 0, 60, 3.8431200034661863, 20.42021332986714, 0.8431200034661863, 0,
       0.8431200034661863, 0.15687999653381368, 0},
      {"noon", kMidLatitude, 21, 6, 12, 0, 60, 3.8431200034661863, 20.42021332986714, 0, 0, 0, 1, 0},
      {"hour with sunset", kMidLatitude, 21, 6, 21, 0, 60, 3.8431200034661863, 20.42021332986714, 0, 0.5797866701328616,
       0.5797866701328616, 0.42021332986713844, 0},
      {"hour with sunset, shifted", kMidLatitude, 21, 6, 20, 1, 60, 3.8431200034661863, 20.42021332986714, 0,
       0.5797866701328616, 0.5797866701328616, 0.42021332986713844, 0},
      {"three hours with a winter sunrise", kMidLatitude, 21, 12, 9, 0, 180, 8.362902242219299, 15.785592381436615,
       2.362902242219299, 0, 0.7876340807397663, 0.21236591926023374, 0},
      {"polar day, daily step", kArctic, 21, 6, 24, 0, 1440, 0, 0, 0, 0, 0, 1, 0},
      {"polar day, hourly step", kArctic, 21, 6, 1, 0, 60, 0, 0, 0, 0, 0, 1, 0},
      {"polar night, daily step", kArctic, 21, 12, 24, 0, 1440, 0, 0, 0, 24, 1, 0, 1},
      {"polar night, hourly step at noon", kArctic, 21, 12, 12, 0, 60, 0, 0, 0, 1, 1, 0, 1},
  };
  for (const auto& c : cases) {
    const Place& p = c.place;
    const DaylightShares s = DaylightFraction(c.day, c.month, c.hour, c.shift, c.stepMinutes, p.latitude, p.longitude,
                                              p.referenceMeridian, kCommonYear, kEquationOfTimeMinutes);
    EXPECT_NEAR(s.sunrise, c.sunrise, kTol) << c.name;
    EXPECT_NEAR(s.sunset, c.sunset, kTol) << c.name;
    EXPECT_NEAR(s.darkBeforeSunrise, c.darkBefore, kTol) << c.name;
    EXPECT_NEAR(s.darkAfterSunset, c.darkAfter, kTol) << c.name;
    EXPECT_NEAR(s.nightShare, c.nightShare, kTol) << c.name;
    EXPECT_NEAR(s.dayShare, c.dayShare, kTol) << c.name;
    EXPECT_EQ(s.nightFlag, c.nightFlag) << c.name;
    // Polar cases have equal times and are left out; for a polar day the second check would demand
    // 24 dark hours where there are none.
    if (c.stepMinutes == 1440 && c.sunset > c.sunrise) {
      // A whole day: the dark hours before sunrise and after sunset make up the night.
      EXPECT_NEAR((s.darkBeforeSunrise + s.darkAfterSunset) / 24, s.nightShare, kTol) << c.name;
      EXPECT_NEAR(s.darkBeforeSunrise + s.darkAfterSunset, 24 - (c.sunset - c.sunrise), kTol) << c.name;
    }
  }
}

// At 62 N at midsummer the night is short; a cell 40 degrees west of its zone meridian
// sees the sun set after midnight, so the step counts dark hours before sunrise and after
// sunset that overlap: their share exceeds 1 and is brought back by 1 to the true night.
TEST(SolarGeometry, NightShareAboveOneIsReducedToTheNightBetweenSunsetAndSunrise) {
  // Forty degrees west of the meridian move the sun's day about 2.67 hours later on the clock, so
  // sunset falls near 0.32 and sunrise near 5.06.
  const Place north{62.0, -25.0, 15.0};
  const struct {
    const char* name;
    double hour, stepMinutes;
  } cases[] = {
      {"daily step", 24, 1440},
      {"six hours from midnight", 6, 360},
  };
  for (const auto& c : cases) {
    const DaylightShares s = DaylightFraction(21, 6, c.hour, 0, c.stepMinutes, north.latitude, north.longitude,
                                              north.referenceMeridian, kCommonYear, kEquationOfTimeMinutes);
    const double stepHours = c.stepMinutes / 60;
    // These two conditions make the case what it claims to be: the night lies wholly after
    // midnight and ends within the six-hour step.
    ASSERT_LT(s.sunset, s.sunrise) << c.name;  // sunset past midnight
    ASSERT_LT(s.sunrise, 6) << c.name;
    EXPECT_GT(s.darkBeforeSunrise + s.darkAfterSunset, stepHours) << c.name;
    // For the day, 5.06 hours before sunrise and 23.68 after sunset make 28.74, a share of 1.1975.
    // Taking off 1 leaves 0.1975, which is the true night of 4.74 hours out of 24.
    EXPECT_NEAR(s.nightShare, (s.sunrise - s.sunset) / stepHours, kTol) << c.name;
    EXPECT_NEAR(s.dayShare, 1 - s.nightShare, kTol) << c.name;
    EXPECT_EQ(s.nightFlag, 0) << c.name;
  }
}

TEST(SolarGeometry, InvalidMonthsAndTablesThrow) {
  const std::array<int, 5> shortTable{0, 31, 28, 31, 30};
  const std::array<double, 13> shortEquation{};
  // Months 0 and 13 do have entries in the table, but as padding they must still be refused as
  // dates.
  EXPECT_THROW(SolarDeclination(1, 0, kCommonYear), std::out_of_range);
  EXPECT_THROW(SolarDeclination(1, 13, kCommonYear), std::out_of_range);
  // March and the months before it are in the short table, and the call must throw all the same.
  EXPECT_THROW(SolarDeclination(1, 3, shortTable), std::out_of_range);
  // Thirteen entries reach up to December, but December also needs the value after it to
  // interpolate towards.
  EXPECT_THROW(EquationOfTime(1, 12, kCommonYear, shortEquation), std::out_of_range);
  EXPECT_THROW(SunriseSunset(1, 13, 50, 10, 15, kCommonYear, kEquationOfTimeMinutes), std::out_of_range);
  // A step of zero minutes has no length to take shares of, so it is refused instead of dividing
  // by zero.
  EXPECT_THROW(DaylightFraction(1, 1, 12, 0, 0, 50, 10, 15, kCommonYear, kEquationOfTimeMinutes), std::out_of_range);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo
