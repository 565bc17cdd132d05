/*
 * Checks a single land-use table entry without any file: day-of-year arithmetic, constructor
 * values, guarded access to the lists and the start of dynamic phenology. The tests fill the
 * public members directly, where slot 0 of a list precedes the first fix point, and then ask the
 * accessors.
 */
#include "tables/landuse_table_entry.h"

#include <gtest/gtest.h>

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

int DayOfYearOrCode(int day, int month, int year) {
  try {
    // The failure arrives as a thrown int; the negative sign keeps it apart from a day number.
    return LanduseTableEntry().DayOfYear(day, month, year);
  } catch (int code) {
    return -code;
  }
}

// Results from 0 to 366 pass, others throw: 32.12. is 334 + 32 = 366 in 2023 but 367 in 2024. A
// month above 12 counts as December, month 0 as January. 1900 and 2100 are no leap years, 2000 and
// 2400 are.
TEST(LanduseTableEntryTest, DayOfYear) {
  const struct {
    int day, month, year, expected;  // a negative expectation is the thrown code
  } cases[] = {
      {15, 3, 2000, 75},   {15, 3, 1900, 74},    {31, 12, 2024, 366}, {1, 1, 2023, 1},    {0, 1, 2023, 0},
      {32, 12, 2023, 366}, {32, 12, 2024, -150}, {1, 13, 2023, 335},  {1, 12, 2023, 335}, {29, 2, 2400, 60},
      {-1, 1, 2023, -150}, {5, 0, 2023, 5},      {1, 3, 2100, 60},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DayOfYearOrCode(c.day, c.month, c.year), c.expected) << c.day << "." << c.month << "." << c.year;
  }
  // Asking for a leap year leaves the entry's own month table alone.
  LanduseTableEntry e;
  e.DayOfYear(1, 3, 2024);
  EXPECT_EQ(e.GetMonthLength(2), 28);
  EXPECT_EQ(e.GetMonthLength(0), 31);
}

TEST(LanduseTableEntryTest, ConstructorValues) {
  const LanduseTableEntry e;
  EXPECT_TRUE(e.GetName().empty());
  EXPECT_EQ(e.GetMethod(), 0);
  EXPECT_EQ(e.GetFixPointCount(), 0);
  EXPECT_EQ(e.MaxFixPointCount, 0);
  EXPECT_EQ(e.GetStartVegetationPeriodForBalance(), 0);
  // No day of a year reaches 1000, so by default the period has no end.
  EXPECT_EQ(e.GetStopVegetationPeriodForBalance(), 1000);
  EXPECT_EQ(e.GetJDVegetationResetForBalance(), 1);
  EXPECT_EQ(e.GetJDVegetationWriteForBalance(), 0);
  EXPECT_EQ(e.GetUseInternalParameters(), 255);
  EXPECT_EQ(e.GetUseInternalParametersText(), "11111111");
  EXPECT_EQ(e.GetIntercepCap(), -1.0);
  EXPECT_EQ(e.GetETPHamonFactor(), 1.0);
  EXPECT_EQ(e.GetNFreezing(), -9999.9);
  EXPECT_EQ(e.GetNThawing(), -9999.9);
  EXPECT_FALSE(e.GetUseDP1StartRule());
  EXPECT_EQ(e.GetJulDays(), nullptr);
  EXPECT_EQ(e.PhenoStartGrids, nullptr);
  EXPECT_EQ(LanduseTableEntry(7).GetCode(), 7);
  double a = 0, b = 0, c = 0;
  e.GetSR_rough_coeff1(a, b, c);
  EXPECT_EQ(a, 0.0198);
  EXPECT_EQ(b, 0.712);
  EXPECT_EQ(c, 0.142);
}

TEST(LanduseTableEntryTest, SingleElementAccessorsAreNeutralOutsideTheFixPoints) {
  LanduseTableEntry e;
  e.method = 3;
  e.FixPointCount = 2;
  e.JulDays = {0, 1, 366};
  e.AltDep = {0.1, 0.2, 0.1};
  e.ForcingThreshold = {5, 6, 5};
  EXPECT_EQ(e.GetJulDay(2), 366);
  EXPECT_EQ(e.GetJulDay(3), -1);
  // Slot 0 exists, so -1 is the first index below the list.
  EXPECT_EQ(e.GetJulDay(-1), -1);
  EXPECT_EQ(e.GetAltDep(1), 0.2);
  EXPECT_EQ(e.GetAltDep(3), 0.0);
  EXPECT_EQ(e.GetForcingThreshold(1), -1.0);  // only method 5 has forcing thresholds
  e.method = 5;
  EXPECT_EQ(e.GetForcingThreshold(1), 6.0);
  EXPECT_EQ(e.GetForcingThreshold(3), -1.0);

  e.SetUseInternalParameters(129);
  // The result is the masked bits, not 0 or 1: 129 = 128 + 1.
  EXPECT_EQ(e.TestUseInternalParameters(LanduseTableEntry::kZ0Bit), 128);
  EXPECT_EQ(e.TestUseInternalParameters(LanduseTableEntry::kAlbedoBit), 1);
  EXPECT_EQ(e.TestUseInternalParameters(LanduseTableEntry::kLAIBit | LanduseTableEntry::kRscBit), 0);
}

TEST(LanduseTableEntryTest, DynamicStartAndLinearInterpolation) {
  LanduseTableEntry e;
  e.method = 3;
  e.FixPointCount = 4;
  e.StartFixPointIndex = 2;
  e.JulDays = {0, 1, -1, 60, 366};
  e.maxStartJDforDP1 = 140;
  e.PrepareDynamicStart(1, 6, 2023);  // day 152, after the latest start
  EXPECT_TRUE(e.GetUseDP1StartRule());
  EXPECT_EQ(e.GetTStart(), 80);
  // Cleared so that the next call can show that an early date leaves it at 0.
  e.SetTStart(0);
  e.PrepareDynamicStart(1, 1, 2023);
  EXPECT_EQ(e.GetTStart(), 0);

  EXPECT_EQ(LanduseTableEntry::LinearInterpolate(100, 0, 200, 4, 150), 2.0);
  // Both points share one abscissa; the first value comes back instead of a division by zero.
  EXPECT_EQ(LanduseTableEntry::LinearInterpolate(100, 7, 100, 4, 150), 7.0);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo
