// Reading one land-use entry: the old one-line format and the block format.

#include <algorithm>
#include <climits>
#include <new>
#include <type_traits>
#include <utility>

#include "framework/parameter_ranges.h"
#include "framework/text_helpers.h"
#include "tables/block_text.h"
#include "tables/landuse_table_entry.h"

namespace kalmo {

namespace {

// A thrown 29 inside a block parse: the block's summarising entry follows.
constexpr int kTableError = 29;

constexpr const char* kWhiteSpace = " \t\n\r\f\v";
// Day lists are split at blanks, tabs, ";" and ","; line ends separate values as well.
constexpr const char* kDayListDelimiters = " \t;,\n\r\f\v";

// The position is the method number used throughout the entry, so the order must not change.
// ParsePhenologyKeys also prints the keyword from here.
constexpr const char* kMethodKeywords[] = {
    "", "", "VariableDayCount", "DynamicPhenology_1", "DynamicPhenology_2", "DynamicPhenology_3", "DynamicPhenology_4"};

// DynamicPhenology_3, for example, gives 5. The result 0 means unknown, and ParseBlock refuses it.
int MethodOfKeyword(const std::string& keyword) {
  for (int m = 2; m <= 6; ++m) {
    if (keyword == kMethodKeywords[m]) return m;
  }
  return 0;
}

// Splits at runs of white space, so several blanks in a row give no empty items. Text of blanks
// alone gives an empty list.
std::vector<std::string> WhiteSpaceItems(const std::string& text) {
  std::vector<std::string> items;
  std::string::size_type p = text.find_first_not_of(kWhiteSpace);
  while (p != std::string::npos) {
    const auto end = text.find_first_of(kWhiteSpace, p);
    items.push_back(text.substr(p, end == std::string::npos ? std::string::npos : end - p));
    p = end == std::string::npos ? end : text.find_first_not_of(kWhiteSpace, end);
  }
  return items;
}

// Reads a day list into days[1 .. k], days[0] = days[k] - 366; false on a piece that is no
// whole integer. An empty list leaves `days` empty.
bool ReadDayList(const std::string& valueText, std::vector<int>& days) {
  std::vector<std::string> pieces;
  SplitString(valueText, kDayListDelimiters, pieces, false);
  // One element more than there are pieces, because the days start at index 1.
  days.assign(pieces.size() + 1, 0);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // On a bad piece the list stays half filled; the callers throw and do not use it.
    if (!block_text::ReadWholeInt(pieces[i], days[i + 1])) return false;
  }
  if (pieces.empty()) {
    days.clear();
    return true;
  }
  // Taking 366 from a number this low would overflow, which is undefined for a signed int.
  if (days.back() < INT_MIN + 366) return false;
  // The last day as seen from the following year: 300 gives -66. It is the lower end of the
  // interval before the first fix point.
  days[0] = days.back() - 366;
  return true;
}

}  // namespace

// --- old one-line format ------------------------------------------------------------------------

void LanduseTableEntry::ParseOldFormat(DiagnosticsLog& log, const std::string& line, int variant) {
  // Every failure of the line ends in this one entry, which shows the code read so far and the
  // whole line.
  auto failure = [&]() {
    Fatal(log, kTableError, "landuse table code ", code, ": some values could not be read\n", line);
  };
  try {
    const std::vector<std::string> items = WhiteSpaceItems(line);
    // The count is code and name, the albedo, 12 monthly resistances, 4 days and 4 lists of 4
    // values: 2 + 1 + 12 + 4 + 16 = 35. Variant 2 adds two numbers at the end. Items beyond the
    // count are not looked at.
    const std::size_t itemCount = variant == 2 ? 37 : 35;
    int item = 0;
    // Reads the next item as a number and moves on. The items must therefore be asked for in the
    // order in which they stand in the line.
    auto real = [&]() {
      double v = 0;
      if (static_cast<std::size_t>(item) >= items.size() || !block_text::ReadWholeReal(items[item], v)) failure();
      ++item;
      return v;
    };
    // The code comes first so that later messages can name the entry.
    if (items.empty() || !block_text::ReadWholeInt(items[0], code)) failure();
    if (items.size() < 2) failure();
    name = items[1];
    item = 2;
    const double albedo = real();
    // Everything after the albedo is checked as well: a short line is no valid entry.
    if (items.size() < itemCount) failure();

    // The old format has a fixed shape: monthly values for the resistances and four fix points for
    // the rest.
    method = 1;
    FixPointCount = 4;
    // The line has one albedo, which is repeated at every fix point, element 0 included.
    Albedo.assign(5, albedo);
    rsc.assign(14, 0.0);
    for (int m = 1; m <= 12; ++m) rsc[m] = real();
    JulDays.assign(5, 0);
    for (int i = 1; i <= 4; ++i) {
      // No bounds test is needed here, because the item count was checked before. The lower limit
      // keeps the subtraction of 366 below from overflowing.
      if (!block_text::ReadWholeInt(items[item], JulDays[i]) || JulDays[i] < INT_MIN + 366) failure();
      ++item;
    }
    JulDays[0] = JulDays[4] - 366;
    // The order of this list is the order of the columns in the line; swapping two names would
    // swap their values.
    for (std::vector<double>* values : {&LAI, &Z0, &VCF, &RootDepth}) {
      values->assign(5, 0.0);
      for (int i = 1; i <= 4; ++i) (*values)[i] = real();
      (*values)[0] = (*values)[4];
    }
    // For another variant both fields keep the value they had before, and CheckRanges tests them
    // all the same.
    if (variant == 2) {
      RootDist = real();
      HReduDry = real();
    }
    // December goes before January and January after December, which lets MonthlyValue interpolate
    // across the new year.
    rsc[0] = rsc[12];
    rsc[13] = rsc[1];
    // The line carries only the canopy resistance: the other two take the block defaults.
    rs_evaporation.assign(14, 200.0);
    rs_interception.assign(14, 20.0);
    // Fix points 1 and 2 come later with height and 3 and 4 earlier, by 10 days at 800 m. Element
    // 0 repeats element 4.
    AltDep = {-0.025, 0.025, 0.025, -0.025, -0.025};
    TReduWet = 0.95;
    LimitReduWet = 0;
    SR_StemDiameter.assign(5, 0.01);
    SR_ResidCovrg.assign(5, 0.01);
    nFactor.assign(5, -9999.9);
    SoilTillage.assign(1, -9999);
    SoilTillageCount = 0;
    // This has to come last, since the check reads the lists and defaults set above.
    if (const std::string why = CheckRanges(); !why.empty()) {
      LogEntry(log, "FATAL: ", "landuse table code ", code, ": ", why);
      failure();
    }
  } catch (const std::bad_alloc&) {
    // Running out of memory ends in the same error as an unreadable line.
    failure();
  }
}

// --- block format -------------------------------------------------------------------------------

void LanduseTableEntry::BlockFailure(DiagnosticsLog& log, const std::string& blockText) const {
  Fatal(log, kTableError, "landuse table code ", code, ": some values could not be read\n", blockText);
}

// Reads one block: a header with code and name, then a body from the brace on. Code 29 thrown by
// the steps inside is caught here and followed by one summarising entry, so a step logs only what
// it knows in detail.
void LanduseTableEntry::ParseBlock(DiagnosticsLog& log, const std::string& blockText, const std::string& keyword) {
  const int methodOfKeyword = MethodOfKeyword(keyword);
  // An unknown keyword stops the reading before any field has been changed.
  if (methodOfKeyword == 0) Fatal(log, kTableError, "landuse table method unknown ", blockText);
  method = methodOfKeyword;
  UseDP1StartRule = false;
  // Without a brace the body stays empty, and the first required key then fails.
  const auto brace = blockText.find('{');
  const std::string body = brace == std::string::npos ? std::string() : blockText.substr(brace);
  // Counts the line ends before the brace. If the brace is on the third line the result is 2,
  // which PlaceInBody adds to line numbers within the body.
  bodyFirstLine = static_cast<int>(
      std::count(blockText.begin(),
                 blockText.begin() + static_cast<std::ptrdiff_t>(brace == std::string::npos ? 0 : brace), '\n'));
  try {
    const std::vector<std::string> items = WhiteSpaceItems(blockText.substr(0, brace));
    if (items.size() < 2 || !block_text::ReadWholeInt(items[0], code)) throw kTableError;
    name = items[1];
    // Which of two values would count is no choice for the reader to make.
    if (const auto twice = FindDuplicateKey(body)) {
      LogEntry(log, "FATAL: ", "landuse table code ", code, ": the key \"", twice->key, "\" is given twice",
               PlaceInBody(body, twice->first), " and", PlaceInBody(body, twice->second));
      throw kTableError;
    }
    // The keys are read after the test for duplicates, so each lookup has one possible match.
    ParseBlockKeys(log, body);
    // A value no land use can have (LAI 1e308, an albedo below 0) would run to NaN silently.
    if (const std::string why = CheckRanges(); !why.empty()) {
      LogEntry(log, "FATAL: ", "landuse table code ", code, PlaceInBody(body, 0), ": ", why);
      throw kTableError;
    }
  } catch (int) {
    // The number caught is dropped, as the summarising entry raises its own error.
    BlockFailure(log, body);
  } catch (const std::bad_alloc&) {
    BlockFailure(log, body);
  }
}

namespace {

// Key readers of one block; every failure throws 29 for the block's summarising entry.
class BlockKeys {
 public:
  // The code is copied here, so the entry must have read its header before. Log, body and entry
  // are held by reference and have to outlive this object.
  BlockKeys(DiagnosticsLog& log, const std::string& body, const LanduseTableEntry& entry)
      : log(log), body(body), code(entry.code), entry(entry) {}

  std::optional<std::string> Text(const char* key) const { return block_text::KeyValueText(body, key); }

  // A missing key throws without an entry of its own; the summarising entry is then the only
  // trace. RequiredNamed is the variant that names the key.
  template <typename T>
  void Required(const char* key, T& target) const {
    const auto text = Text(key);
    if (!text) throw kTableError;
    Convert(key, *text, target);
  }
  // A missing key with its own entry before the summarising one.
  template <typename T>
  void RequiredNamed(const char* key, T& target) const {
    const auto text = Text(key);
    if (!text) {
      LogEntry(log, "FATAL: ", "parameter \"", key, "\" not found for land use ", code);
      throw kTableError;
    }
    Convert(key, *text, target);
  }
  // The default replaces a missing key, not a bad value: a key that is present but unreadable
  // still fails. Target and fallback must have the same type, so a double field needs 0.0, as 0
  // would not compile.
  template <typename T>
  void Optional(const char* key, T& target, T fallback) const {
    const auto text = Text(key);
    if (!text) {
      target = fallback;
      return;
    }
    Convert(key, *text, target);
  }
  // A missing key is announced and takes its default.
  void OptionalAnnounced(const char* key, double& target, double fallback) const {
    const auto text = Text(key);
    if (!text) {
      LogEntry(log, "INFO: ", "parameter \"", key, "\" not found for land use ", code, "; Using default of ", fallback);
      target = fallback;
      return;
    }
    Convert(key, *text, target);
  }

 private:
  // The value must be one number of the key's kind: "1,5" is not 1, nor "1.9" day 1.
  template <typename T>
  void Convert(const char* key, const std::string& text, T& target) const {
    // The type of the target decides which kind of number is accepted, so changing a field from
    // double to int also makes its key stricter.
    const std::string why = block_text::OneNumberProblem(text, std::is_integral_v<T>);
    if (!why.empty()) {
      LogEntry(log, "FATAL: ", "landuse table code ", code, ": the value of \"", key, "\" (\"", Trimmed(text), "\") ",
               why, entry.PlaceInBody(body, body.find(key)));
      throw kTableError;
    }
    if constexpr (std::is_integral_v<T>) {
      block_text::ReadWholeInt(text, target);
    } else {
      block_text::ReadWholeReal(text, target);
    }
  }
  // Cuts white space at both ends and keeps blanks inside, so that the message shows the value as
  // it was written.
  static std::string Trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(kWhiteSpace);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
  }

  DiagnosticsLog& log;
  const std::string& body;
  int code;
  const LanduseTableEntry& entry;
};

}  // namespace

// Fills the entry from the body. The last three calls depend on their order: ParseJulDays sets
// FixPointCount, ParsePhenologyKeys searches the days for the start of vegetation, and
// ParseParameterArrays needs the count for the length of its lists.
void LanduseTableEntry::ParseBlockKeys(DiagnosticsLog& log, const std::string& body) {
  const BlockKeys keys(log, body, *this);
  keys.Required("RootDist", RootDist);
  keys.Required("TReduWet", TReduWet);
  if (const auto text = keys.Text("useInternalParameters")) {
    // Whatever stands before the first 0 or 1 is skipped, and a text with neither is an error.
    const auto first = text->find_first_of("01");
    if (first == std::string::npos) throw kTableError;
    useInternalParametersText = text->substr(first);
    useInternalParameters = 0;
    for (std::size_t i = 0; i < 8 && i < useInternalParametersText.size(); ++i) {
      // The first character is the highest of eight bits: "10100000" gives 128 + 32 = 160. A
      // shorter text leaves the missing bits at 0, so "11" gives 192. Characters after the eighth
      // are kept in the text but not counted.
      if (useInternalParametersText[i] == '1') useInternalParameters += 128 >> i;
    }
  } else {
    // A missing key switches all eight bits on.
    useInternalParametersText = "11111111";
    useInternalParameters = 255;
  }
  keys.Optional("LimitReduWet", LimitReduWet, 0.0);
  keys.Optional("ETPHamonFactor", ETPHamonFactor, 1.0);
  keys.Required("HReduDry", HReduDry);
  keys.Optional("StartVegetationPeriodForBalance", StartVegetationPeriodForBalance, 0);
  keys.Optional("StopVegetationPeriodForBalance", StopVegetationPeriodForBalance, 0);
  keys.Optional("JDVegetationResetForBalance", JDVegetationResetForBalance, -1);
  keys.Optional("JDVegetationWriteForBalance", JDVegetationWriteForBalance, -1);
  keys.Optional("IntercepCap", IntercepCap, -1.0);
  keys.Optional("StressFactorDynPhen", StressFactorDynPhen, 0.0);
  ParseJulDays(log, body);
  ParsePhenologyKeys(log, body);
  ParseParameterArrays(log, body);
}

void LanduseTableEntry::ParseJulDays(DiagnosticsLog& log, const std::string& body) {
  const auto text = block_text::KeyValueText(body, "JulDays");
  // A missing key and a piece that is no whole number both end here without an entry of their own.
  if (!text || !ReadDayList(*text, JulDays)) throw kTableError;
  if (JulDays.empty()) {
    // Without fix points there is nothing to interpolate between.
    LogEntry(log, "FATAL: ", "parameter \"JulDays\" holds no Julian day for land use ", code);
    throw kTableError;
  }
  // Element 0 is the wrapped last day and does not count as a fix point.
  FixPointCount = static_cast<int>(JulDays.size()) - 1;
  // For this method the days have to span the whole year, from 1 to 366.
  if (method == 5) {
    if (JulDays[1] != 1) {
      LogEntry(log, "FATAL: ", "Error in Landuse Table (Code: ", code,
               "): for Method DynamicPhenology_3 the first sample day (JulDay) must be 1 and not ", JulDays[1]);
      throw kTableError;
    }
    if (JulDays[FixPointCount] != 366) {
      LogEntry(log, "FATAL: ", "Error in Landuse Table (Code: ", code,
               "): for Method DynamicPhenology_3 the last sample day (JulDay) must be 366 and not ",
               JulDays[FixPointCount]);
      throw kTableError;
    }
  }
}

void LanduseTableEntry::ParseSoilTillage(DiagnosticsLog& /*log*/, const std::string& body) {
  const auto text = block_text::KeyValueText(body, "SoilTillage");
  // A list with a bad piece is an error, while a missing or empty one means that there is no
  // tillage.
  if (text && !ReadDayList(*text, SoilTillage)) throw kTableError;
  if (!text || SoilTillage.empty()) {
    // No tillage at all.
    SoilTillage.assign(1, -9999);
    SoilTillageCount = 0;
    return;
  }
  // Element 0, added by ReadDayList, is left out of the count.
  SoilTillageCount = static_cast<int>(SoilTillage.size()) - 1;
}

// Reads count numbers into array from index 1 on and throws 29 if the key is missing or the
// numbers do not fit. It logs nothing; ParseNamedValueList adds the message.
void LanduseTableEntry::ParseValueList(const std::string& body, const std::string& key, std::vector<double>& array,
                                       int count) const {
  const auto text = block_text::KeyValueText(body, key);
  if (!text || count < 1) throw kTableError;
  // The array is enlarged but not shortened, so the caller has to set its length if an exact one
  // matters.
  if (array.size() < static_cast<std::size_t>(count) + 1) array.resize(static_cast<std::size_t>(count) + 1);
  if (!block_text::ReadRealSequence(*text, count, array.data())) throw kTableError;
  // With four fix points element 0 repeats element 4, the value from which the interval before the
  // first fix point starts.
  array[0] = array[count];
}

// Returns an empty text if every listed value lies in its range, otherwise a description of the
// first one that does not. Both formats call it after the fields are filled.
std::string LanduseTableEntry::CheckRanges() const {
  const std::pair<const char*, const std::vector<double>*> arrays[] = {{"Albedo", &Albedo},
                                                                       {"rsc", &rsc},
                                                                       {"rs_interception", &rs_interception},
                                                                       {"rs_evaporation", &rs_evaporation},
                                                                       {"LAI", &LAI},
                                                                       {"Z0", &Z0},
                                                                       {"VCF", &VCF},
                                                                       {"RootDepth", &RootDepth},
                                                                       {"AltDep", &AltDep},
                                                                       {"SR_StemDiameter", &SR_StemDiameter},
                                                                       {"SR_ResidCovrg", &SR_ResidCovrg}};
  for (const auto& [key, values] : arrays) {
    // Element 0 repeats a value of the year; the monthly arrays of the old format hold
    // January .. December in 1 .. 12.
    for (std::size_t i = 1; i < values->size(); ++i) {
      // The range is looked up by the name of the key, so the names in this list must be those
      // used in the table of ranges.
      const std::string why = RangeProblem(RangeOf("[landuse_table]", key), (*values)[i]);
      if (!why.empty()) {
        // Lists of 14 elements under method 1 are monthly, so the index is reported as a month and
        // not as a fix point.
        return std::string(key) + (method == 1 && values->size() == 14 ? " of month " : " at fix point ") +
               std::to_string(i) + ": " + why;
      }
    }
  }
  const std::pair<const char*, double> scalars[] = {{"RootDist", RootDist},
                                                    {"TReduWet", TReduWet},
                                                    {"LimitReduWet", LimitReduWet},
                                                    {"ETPHamonFactor", ETPHamonFactor},
                                                    {"HReduDry", HReduDry},
                                                    {"IntercepCap", IntercepCap},
                                                    {"StressFactorDynPhen", StressFactorDynPhen},
                                                    {"SR_CropDistX", SR_CropDistX},
                                                    {"SR_CropDistY", SR_CropDistY},
                                                    {"SR_K_ST", SR_K_ST},
                                                    {"SR_C_WR", SR_C_WR}};
  for (const auto& [key, value] : scalars) {
    const std::string why = RangeProblem(RangeOf("[landuse_table]", key), value);
    if (!why.empty()) return std::string(key) + ": " + why;
  }
  return {};
}

std::string LanduseTableEntry::PlaceInBody(const std::string& body, std::size_t offset) const {
  // Without a function that names lines the place is left out, and the messages simply end
  // earlier.
  if (!blockLineName) return {};
  const block_text::BlockLineName shifted = [this](int line) { return blockLineName(bodyFirstLine + line); };
  return block_text::PlaceInBlock(shifted, body, offset);
}

void LanduseTableEntry::ParseNamedValueList(DiagnosticsLog& log, const std::string& body, const char* key,
                                            std::vector<double>& array, int count) const {
  try {
    ParseValueList(body, key, array, count);
  } catch (int) {
    // Only a key that is present gets this message; a missing one leads straight to the
    // summarising entry.
    if (const auto text = block_text::KeyValueText(body, key)) {
      LogEntry(log, "FATAL: ", "landuse table code ", code, ": the key \"", key, "\" needs ", count,
               " numbers separated by blanks (one per fix point), not \"", *text, "\"",
               PlaceInBody(body, body.find(key)));
    }
    throw;
  }
}

void LanduseTableEntry::ParsePhenologyKeys(DiagnosticsLog& log, const std::string& body) {
  // The day count method has no keys of this kind.
  if (method < 3) return;
  const BlockKeys keys(log, body, *this);
  if (HasSimulatedStart()) keys.RequiredNamed("F*", FStar);
  keys.RequiredNamed("DP1_t1_dorm", DP1_t1_dorm);
  keys.RequiredNamed("DP1_T_Bf", DP1_T_Bf);
  keys.RequiredNamed("JDReset_TStart", JDReset_TStart);
  keys.RequiredNamed("maxStartJDforDP1", maxStartJDforDP1);
  if (HasSimulatedStart()) {
    // The index is cleared first, so that a value from an earlier reading cannot hide a missing
    // mark.
    StartFixPointIndex = -1;
    // The first negative day wins. The last fix point is left out because ShiftedDay needs one
    // after the start: with days 1, -1, 30 and 300 the index is 2, and fix point 3 falls 30 days
    // after the simulated start.
    for (int i = 1; i < FixPointCount; ++i) {
      if (JulDays[i] < 0) {
        StartFixPointIndex = i;
        break;
      }
    }
    // The simulated start needs a fix point to stand for it and one after it.
    if (StartFixPointIndex < 0) {
      LogEntry(log, "FATAL: ", "Error in Landuse Table (Code: ", code, "): for Method ", kMethodKeywords[method],
               " one of the sample days (JulDay) before the last must be negative to mark the start of vegetation");
      throw kTableError;
    }
  }
  // These keys belong to DynamicPhenology_2. The two offsets may be missing; their defaults are
  // then announced in the log.
  if (method == 4) {
    keys.RequiredNamed("DP2_t0_dorm", DP2_t0_dorm);
    keys.RequiredNamed("DP2_t1_dorm", DP2_t1_dorm);
    keys.RequiredNamed("DP2_T_Bf", DP2_T_Bf);
    keys.RequiredNamed("DP2_T_Bc", DP2_T_Bc);
    keys.RequiredNamed("DP2_Par_a", DP2_Par_a);
    keys.RequiredNamed("DP2_Par_b", DP2_Par_b);
    keys.OptionalAnnounced("DP2_Offset_1", DP2_Offset_1, -3.4);
    keys.OptionalAnnounced("DP2_Offset_2", DP2_Offset_2, 12.0);
  }
  // All keys of DynamicPhenology_4 are required, and the first one missing ends the reading.
  if (method == 6) {
    keys.RequiredNamed("DP4_t0_dorm", DP4_t0_dorm);
    keys.RequiredNamed("DP4_t1_dorm", DP4_t1_dorm);
    keys.RequiredNamed("DP4_T0", DP4_T0);
    keys.RequiredNamed("DP4_T1", DP4_T1);
    keys.RequiredNamed("DP4_Par_a", DP4_Par_a);
    keys.RequiredNamed("DP4_Par_b", DP4_Par_b);
    keys.RequiredNamed("DP4_T_xylstop", DP4_T_xylstop);
    keys.RequiredNamed("DP4_t_xs1", DP4_t_xs1);
    keys.RequiredNamed("DP4_SPSLF", DP4_SPSLF);
  }
}

// Reads the lists with one value per fix point and the SR_ and n-factor settings. FixPointCount
// must already be set by ParseJulDays.
void LanduseTableEntry::ParseParameterArrays(DiagnosticsLog& log, const std::string& body) {
  const BlockKeys keys(log, body, *this);
  const int n = FixPointCount;
  const auto size = static_cast<std::size_t>(n) + 1;
  for (std::vector<double>* array :
       {&rsc, &rs_interception, &rs_evaporation, &Albedo, &LAI, &Z0, &VCF, &RootDepth, &AltDep}) {
    // This sets the exact length and clears values of an earlier reading, since ParseValueList
    // does not shorten an array.
    array->assign(size, 0.0);
  }
  // Other methods leave this list alone, which is why SeasonalValue checks both the method and the
  // length before using it.
  if (method == 5) ForcingThreshold.assign(size, 0.0);
  SR_StemDiameter.assign(size, 0.0);
  SR_ResidCovrg.assign(size, 0.0);
  nFactor.assign(size, 0.0);

  // The fallback stands for a missing key only. A list with too few numbers is an error and does
  // not fall back.
  auto optionalList = [&](const char* key, std::vector<double>& array, double fallback) {
    if (keys.Text(key)) {
      ParseNamedValueList(log, body, key, array, n);
    } else {
      array.assign(size, fallback);
    }
  };
  auto roughCoefficients = [&](const char* key, std::array<double, 4>& target) {
    if (keys.Text(key)) {
      // Four elements for three numbers: the coefficients stand at 1 to 3, as in the default
      // below.
      std::vector<double> values(4, 0.0);
      ParseNamedValueList(log, body, key, values, 3);
      for (int i = 0; i < 4; ++i) target[i] = values[i];
    } else {
      target = {0.0, 0.0198, 0.712, 0.142};
    }
  };

  // The lists are read one after another, so the message names the first bad one in this order.
  if (method == 5) ParseNamedValueList(log, body, "ForcingThreshold", ForcingThreshold, n);
  ParseNamedValueList(log, body, "Albedo", Albedo, n);
  ParseNamedValueList(log, body, "rsc", rsc, n);
  ParseNamedValueList(log, body, "LAI", LAI, n);
  ParseNamedValueList(log, body, "Z0", Z0, n);
  ParseNamedValueList(log, body, "VCF", VCF, n);
  ParseNamedValueList(log, body, "RootDepth", RootDepth, n);
  ParseNamedValueList(log, body, "AltDep", AltDep, n);
  optionalList("rs_interception", rs_interception, 20.0);
  optionalList("rs_evaporation", rs_evaporation, 200.0);
  ParseSoilTillage(log, body);
  if (const auto text = keys.Text("SR_cultivation")) {
    // "nonconserving" contains "conserving", so it has to be tested before it; otherwise the value
    // 2 could not be reached.
    if (text->find("other") != std::string::npos) {
      SR_cultivation = 3;
    } else if (text->find("nonconserving") != std::string::npos) {
      SR_cultivation = 2;
    } else if (text->find("conserving") != std::string::npos) {
      SR_cultivation = 1;
    } else {
      LogEntry(log, "FATAL: ", "no valid value for parameter \"SR_cultivation\" for land use ", code);
      throw kTableError;
    }
  } else {
    // A missing key counts as "other", whereas an unknown word is refused above.
    SR_cultivation = 3;
  }
  keys.Optional("SR_CropDistX", SR_CropDistX, 0.3);
  keys.Optional("SR_CropDistY", SR_CropDistY, 0.3);
  keys.Optional("SR_K_ST", SR_K_ST, 10.0);
  keys.Optional("SR_C_WR", SR_C_WR, 1.5);
  roughCoefficients("SR_rough_coeff1", SR_rough_coeff1);
  roughCoefficients("SR_rough_coeff2", SR_rough_coeff2);
  optionalList("SR_StemDiameter", SR_StemDiameter, 0.01);
  optionalList("SR_ResidCovrg", SR_ResidCovrg, 0.01);
  // The same fallback as in the old format, so an entry without this key looks alike in both.
  optionalList("n-factor", nFactor, -9999.9);
  keys.Optional("nf_freezing", nf_freezing, -9999.9);
  keys.Optional("nf_thawing", nf_thawing, -9999.9);
}

}  // namespace kalmo
