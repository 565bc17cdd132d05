/*
 * Reads one soil type from its table text and prepares the curves that the water and heat
 * calculations look up. Both parsers fill the per-layer arrays, in which layers count from 1,
 * check them, and only then build the retention and conductivity tables. The freezing tables start
 * as zeros and hold a curve only after BuildFreezingTables has run for a layer. The look-ups read
 * the liquid fraction from those tables at a temperature shifted by the soil's saturation, or go
 * the other way and find the temperature for a given fraction or amount of heat.
 */
#include "tables/soil_table_entry.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <utility>

#include "framework/diagnostics_log.h"
#include "framework/parameter_ranges.h"
#include "framework/text_helpers.h"

namespace kalmo {

namespace {

// More layers than any soil column needs; a larger count is a typing error and would only
// exhaust memory (every layer carries about 25 kB of tables).
constexpr long long kMaxLayers = 10000;

// The whole token must be one number: "0.5m" fails because strtod stops before its end. Values out
// of range, infinities and NaN fail too, and `value` then keeps what it held. errno is cleared
// first because strtod does not reset it on success.
bool ToDouble(const std::string& token, double& value) {
  if (token.empty()) return false;
  const char* begin = token.c_str();
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(begin, &end);
  if (end != begin + token.size() || errno == ERANGE || !std::isfinite(v)) return false;
  value = v;
  return true;
}

// "3.0" fails at the point. Where long is wider than int, a large number passes strtol, so the
// limits of int are tested before the cast.
bool ToInt(const std::string& token, int& value) {
  if (token.empty()) return false;
  const char* begin = token.c_str();
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(begin, &end, 10);
  if (end != begin + token.size() || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  value = static_cast<int>(v);
  return true;
}

// A run of separators counts as one, so no token is empty: "10, 20" split at blanks and commas
// gives two tokens, and text made of separators alone gives none.
std::vector<std::string> Tokens(const std::string& text, const char* separators) {
  std::vector<std::string> tokens;
  std::size_t p = text.find_first_not_of(separators);
  while (p != std::string::npos) {
    const std::size_t end = text.find_first_of(separators, p);
    tokens.push_back(text.substr(p, end == std::string::npos ? std::string::npos : end - p));
    p = end == std::string::npos ? end : text.find_first_not_of(separators, end);
  }
  return tokens;
}

// The value text of `key` in a block: from the first "=" after the key to the first ";" after
// the key (or the closing brace, or the end). False when the key does not occur; an empty
// value when no "=" belongs to it.
bool FindValue(const std::string& text, const std::string& key, bool lastOccurrence, std::string& value) {
  const std::size_t at = lastOccurrence ? text.rfind(key) : text.find(key);
  if (at == std::string::npos) return false;
  value.clear();
  const std::size_t after = at + key.size();
  const std::size_t eq = text.find('=', after);
  const std::size_t semicolon = text.find(';', after);
  // A semicolon before the next "=" means that this "=" belongs to a later key: in "a; b = 2;" the
  // key a gets an empty value, not 2.
  if (eq == std::string::npos || (semicolon != std::string::npos && semicolon < eq)) return true;
  std::size_t end = semicolon;
  const std::size_t brace = text.find('}', eq);
  // npos is the largest size_t, so the comparison also holds when either mark is absent: a missing
  // brace changes nothing, and any brace beats a missing semicolon.
  if (brace < end) end = brace;
  value = text.substr(eq + 1, end == std::string::npos ? std::string::npos : end - eq - 1);
  return true;
}

constexpr const char* kWhite = " \t\r\n";

// "0,43": a comma between two digits is a decimal comma, not a list of 0 and 43.
bool HasDecimalComma(const std::string& text) {
  // The bounds leave out the first and last characters, which lack a neighbour on one side. "1, 2"
  // passes because a blank follows the comma. isdigit needs the cast, as a negative char is
  // outside its domain.
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    if (text[i] == ',' && std::isdigit(static_cast<unsigned char>(text[i - 1])) &&
        std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
      return true;
    }
  }
  return false;
}
constexpr const char* kListSeparators = " \t\r\n,";

// Why the value of `key` could not be taken: the key is missing, or what its value text holds.
std::string KeyProblem(const std::string& body, const std::string& key, bool lastOccurrence) {
  std::string value;
  if (!FindValue(body, key, lastOccurrence, value)) return "the required key \"" + key + "\" is missing";
  const auto first = value.find_first_not_of(kWhite);
  const auto last = value.find_last_not_of(kWhite);
  const std::string trimmed = first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
  const std::string shown = "the value of the key \"" + key + "\" (\"" + trimmed + "\")";
  if (HasDecimalComma(trimmed)) return shown + " holds a decimal comma: write a decimal point";
  // The flag also tells the two kinds of key apart: the lists per horizon are searched from the
  // back, the single values from the front.
  if (!lastOccurrence) return shown + " is not one finite number";
  return shown + " is not a list of finite numbers, one per horizon";
}

[[noreturn]] void BlockFailure(DiagnosticsLog& log, int code, const std::string& body) {
  Fatal(log, 29, "Soil table code ", code, ": some values could not be read\n", body);
}

// Error code 30 stands for fields that cannot be read or do not fit the format, 29 for values that
// fail the parameter checks.
[[noreturn]] void OldFormatFailure(DiagnosticsLog& log, int errorCode, int code, const std::string& line) {
  Fatal(log, errorCode, "soil table code ", code, ": some values could not be read\n", line);
}

}  // namespace

SoilTableEntry::SoilTableEntry() = default;

SoilTableEntry::SoilTableEntry(int codeIn) : code(codeIn) {}

// Lets the block parser read SU_PAR00 to SU_PAR10 in one loop. Any other number gives nullptr,
// which GetSuPar turns into 0.
double* SoilTableEntry::SuParField(int number) {
  switch (number) {
    case 0:
      return &SU_PAR00;
    case 1:
      return &SU_PAR01;
    case 2:
      return &SU_PAR02;
    case 3:
      return &SU_PAR03;
    case 4:
      return &SU_PAR04;
    case 5:
      return &SU_PAR05;
    case 6:
      return &SU_PAR06;
    case 7:
      return &SU_PAR07;
    case 8:
      return &SU_PAR08;
    case 9:
      return &SU_PAR09;
    case 10:
      return &SU_PAR10;
    default:
      return nullptr;
  }
}

double SoilTableEntry::GetSuPar(int number) const {
  // The cast lets one switch serve both methods; the field is only read here.
  const double* field = const_cast<SoilTableEntry*>(this)->SuParField(number);
  return field ? *field : 0.0;
}

// --- reading ----------------------------------------------------------------------------------

int SoilTableEntry::ParseLayerValues(const std::string& text, const std::string& key, std::vector<double>& values,
                                     int horizonCount) {
  // Works in two modes. With horizonCount at 0 or below, the value is the number of layers in each
  // horizon, and the method sets HorizonCount and LayersPerHorizon and returns the total.
  // Otherwise the value holds one number per horizon, which is spread over that horizon's layers,
  // and the return is the number of layers filled. The layer counts must therefore be read before
  // any other list. A return of -1 means that the key is absent or its value unusable.
  std::string value;
  if (!FindValue(text, key, true, value)) return -1;
  if (horizonCount <= 0) {
    const auto tokens = Tokens(value, " \t\r\n,;");
    if (tokens.empty()) return -1;
    std::vector<int> perHorizon(tokens.size() + 1, 0);
    long long sum = 0;
    for (std::size_t h = 0; h < tokens.size(); ++h) {
      int layers = 0;
      if (!ToInt(tokens[h], layers) || layers < 0) return -1;
      perHorizon[h + 1] = layers;
      sum += layers;
      // Tested after each addition, so the total that reaches the cast to int is at most
      // kMaxLayers.
      if (sum > kMaxLayers) return -1;
    }
    // Element 0 holds the total: "2,3,5" gives {10, 2, 3, 5}, HorizonCount 3 and a return of 10.
    // The members change only here, after all tokens have passed, so a refused list leaves them as
    // they were.
    perHorizon[0] = static_cast<int>(sum);
    HorizonCount = static_cast<int>(tokens.size());
    LayersPerHorizon = std::move(perHorizon);
    return static_cast<int>(sum);
  }

  const auto tokens = Tokens(value, kListSeparators);
  // A decimal comma ("0,43" is not 0 and 43).
  if (tokens.empty() || HasDecimalComma(value)) return -1;
  if (values.size() < static_cast<std::size_t>(LayerCount) + 1) values.resize(static_cast<std::size_t>(LayerCount) + 1);
  // LayersPerHorizon has its total in element 0, hence the 1 taken off; the smaller number keeps
  // the loop inside the vector.
  const int horizons = std::min(horizonCount, static_cast<int>(LayersPerHorizon.size()) - 1);
  std::size_t next = 0;
  double number = 0;
  int layer = 0;
  for (int h = 1; h <= horizons; ++h) {
    // A list shorter than the horizons repeats its last number.
    if (next < tokens.size() && !ToDouble(tokens[next++], number)) return -1;
    // With 2 and 3 layers, the list "1e-5 2e-6" gives 1e-5 to layers 1 and 2 and 2e-6 to layers 3
    // to 5. A horizon with 0 layers still uses up its number.
    for (int l = 1; l <= LayersPerHorizon[h] && layer < LayerCount; ++l) values[++layer] = number;
  }
  // Element 0 copies the top layer. AllocateTables builds retention tables for index 0 too, and a
  // Par_m left at 0 there would mean a division by 0.
  if (LayerCount >= 1) values[0] = values[1];
  return layer;
}

// Returns 1 when a number was read, 0 when the key is absent and -1 when the value is not exactly
// one number. The target is written only in the first case, so a fallback stored beforehand
// survives an absent key.
int SoilTableEntry::ParseSingleValue(const std::string& text, const std::string& key, double& target) {
  std::string value;
  if (!FindValue(text, key, false, value)) return 0;
  const auto tokens = Tokens(value, kWhite);
  double number = 0;
  if (tokens.size() != 1 || !ToDouble(tokens[0], number)) return -1;
  target = number;
  return 1;
}

// Uses the return codes of ParseSingleValue. The numbers go to the fractions in the order of the
// array below: "0.7 0.2 0.1" sets sand, silt and clay and leaves the four stone fractions as they
// were.
int SoilTableEntry::ParseGrainSizeDist(const std::string& text) {
  std::string value;
  if (!FindValue(text, "GrainSizeDist", false, value)) return 0;
  const auto tokens = Tokens(value, kListSeparators);
  if (tokens.empty()) return -1;
  double* fractions[7] = {&sand, &silt, &clay, &stones1, &stones2, &stones3, &stones4};
  for (std::size_t i = 0; i < tokens.size() && i < 7; ++i) {
    if (!ToDouble(tokens[i], *fractions[i])) return -1;
  }
  return 1;
}

// Needs LayerCount, and must run before the lists are read, because it sets every element to 0.
void SoilTableEntry::AllocateLayerArrays() {
  const std::size_t size = static_cast<std::size_t>(LayerCount) + 1;
  for (std::vector<double>* array : {&thickness, &ksat, &theta_sat, &theta_res, &Par_m, &Par_n, &alpha, &Par_tau,
                                     &k_recession, &DryHeatCapacity, &DryDensity, &DryThermalConduct}) {
    array->assign(size, 0.0);
  }
}

// Needs the final water contents and curve parameters of all layers. The freezing tables are only
// sized here: their zeros and the factor 0 mark them as not built. Calling this again wipes them,
// so BuildFreezingTables has to come afterwards.
void SoilTableEntry::AllocateTables() {
  ConductivityTableSize = RetentionTableSize = kTableSize;
  const std::size_t size = static_cast<std::size_t>(LayerCount) + 1;
  for (auto* table : {&ConductivityTheta, &RelativeConductivity, &RetentionTheta, &SuctionHeads}) {
    table->assign(size, HeadTable{});
  }
  for (int j = 0; j <= LayerCount; ++j) BuildRetentionTables(j);
  const std::vector<double> empty(static_cast<std::size_t>(FreezingSteps) + 1, 0.0);
  for (auto* table : {&LiquidFractionTable, &LiquidFractionSlopeTable, &FreezingShiftTable}) {
    table->assign(size, empty);
  }
  FreezingFactor.assign(size, 0.0);
}

// Multiplies ksat by k_recession to the power of the centre's depth in metres below the top of its
// own horizon, so the decline starts anew in each horizon. With two layers of 0.1 m and a
// recession of 0.5, the factors are 0.5^0.05 = 0.966 and 0.5^0.15 = 0.901. ksat is changed in
// place, so a second call would reduce it again.
void SoilTableEntry::ReduceKsatWithinHorizons() {
  int layer = 0;
  double z = 0;  // depth of the layer's centre below the surface
  for (int h = 1; h <= HorizonCount; ++h) {
    double x = 0;  // depth of the layer's centre below the top of its horizon
    for (int l = 1; l <= LayersPerHorizon[h]; ++l) {
      ++layer;
      const double half = thickness[layer] / 2;
      // From centre to centre: half of the layer above plus half of this one.
      z = layer == 1 ? half : z + thickness[layer - 1] / 2 + half;
      x = l == 1 ? half : x + thickness[layer - 1] / 2 + half;
      // Thicknesses are above 0, so every deeper centre lies below the limit as well and the work
      // can end here.
      if (z > MaxInterflowDepth) return;
      ksat[layer] *= std::pow(k_recession[layer], x);
    }
  }
}

// Returns the first value out of its range as text, or an empty string when all fit. `block` adds
// the keys that only the block format reads.
std::string SoilTableEntry::CheckRanges(bool block) const {
  const std::pair<const char*, const std::vector<double>*> perLayer[] = {{"ksat", &ksat},
                                                                         {"theta_sat", &theta_sat},
                                                                         {"theta_res", &theta_res},
                                                                         {"alpha", &alpha},
                                                                         {"Par_n", &Par_n},
                                                                         {"Par_m", &Par_m},
                                                                         {"Par_tau", &Par_tau},
                                                                         {"thickness", &thickness},
                                                                         {"k_recession", &k_recession},
                                                                         {"DryHeatCapacity", &DryHeatCapacity},
                                                                         {"DryDensity", &DryDensity},
                                                                         {"DryThermalConduct", &DryThermalConduct}};
  for (const auto& [key, values] : perLayer) {
    for (int i = 1; i <= LayerCount && i < static_cast<int>(values->size()); ++i) {
      const std::string why = RangeProblem(RangeOf("[soil_table]", key), (*values)[i]);
      if (!why.empty()) return "layer " + std::to_string(i) + ": " + key + " " + why;
    }
  }
  std::vector<std::pair<const char*, double>> single = {
      {"FCap", FCap}, {"mSB", mSB}, {"ksat_topmodel", ksat_topmodel}, {"suction", suction}, {"maxratio", maxratio}};
  if (block) {
    // Before PMacroThresh and MacroCapacity are turned from mm/h into m/s.
    single.insert(single.end(), {{"EvapMaxDepth", EvapMaxDepth},
                                 {"ThicknessScaling", ThicknessScaling},
                                 {"MaxInterflowDepth", MaxInterflowDepth},
                                 {"PMacroThresh", PMacroThresh},
                                 {"MacroCapacity", MacroCapacity},
                                 {"CapacityRedu", CapacityRedu},
                                 {"MacroDepth", MacroDepth},
                                 {"KMinFrozenSoil", KMinFrozenSoil}});
  }
  for (const auto& [key, value] : single) {
    const std::string why = RangeProblem(RangeOf("[soil_table]", key), value);
    if (!why.empty()) return std::string(key) + " " + why;
  }
  return {};
}

// Reports the first problem of the first layer that has one. Equal water contents are refused
// because the relative saturation divides by their difference, and Par_m must be above 0 because
// the retention tables raise to the power 1 / m. Tests written as !(a > b) also refuse NaN.
std::string SoilTableEntry::CheckHydraulicParameters() const {
  std::ostringstream why;
  for (int i = 1; i <= LayerCount; ++i) {
    if (!(theta_sat[i] > theta_res[i])) {
      why << "layer " << i << ": theta_sat (" << theta_sat[i] << ") must be above theta_res (" << theta_res[i] << ")";
    } else if (!(Par_n[i] > 1)) {
      why << "layer " << i << ": Par_n (" << Par_n[i] << ") must be above 1";
    } else if (!(Par_m[i] > 0)) {
      why << "layer " << i << ": Par_m (" << Par_m[i] << ") must be above 0";
    } else if (!(ksat[i] >= 0)) {
      why << "layer " << i << ": ksat (" << ksat[i] << ") must not be negative";
    } else if (alpha[i] < 0) {
      why << "layer " << i << ": alpha (" << alpha[i] << ") must not be negative";
    } else if (k_recession[i] < 0) {
      why << "layer " << i << ": k_recession (" << k_recession[i] << ") must not be negative";

    } else {
      continue;
    }
    return why.str();
  }
  return {};
}

// The steps build on each other: the layer counts size the arrays, the lists fill them, the checks
// see the values in the units of the table, and only then come the conversion to m/s, the look-up
// tables and the decline of ksat. `table` is only the name used in messages.
void SoilTableEntry::ParseBlock(DiagnosticsLog& log, const std::string& block, const std::string& /*keyword*/,
                                const std::string& table) {
  if (block.find("MultipleHorizons") == std::string::npos) {
    Fatal(log, 29, "soil table definition method unknown ", block);
  }
  const std::size_t brace = block.find('{');
  const std::string body = brace == std::string::npos ? block : block.substr(brace);

  // Code and name stand before the brace.
  const auto head = Tokens(block.substr(0, brace), kWhite);
  int codeRead = 0;
  if (head.size() < 2 || !ToInt(head[0], codeRead)) BlockFailure(log, code, body);
  code = codeRead;
  name = head[1];
  if (brace == std::string::npos) BlockFailure(log, code, body);
  // Offsets found in `body` count from the brace. Adding its position gives the offset in the
  // whole block, which PlaceInBlock is given.
  const auto place = [&](std::size_t offsetInBody) {
    return block_text::PlaceInBlock(blockLineName, block, brace + offsetInBody);
  };
  // Which of two values would count is no choice for the reader to make.
  if (const auto twice = FindDuplicateKey(body)) {
    LogEntry(log, "FATAL: ", table, " code ", code, ": the key \"", twice->key, "\" is given twice",
             place(twice->first), " and", place(twice->second));
    BlockFailure(log, code, body);
  }

  // A count of -1 switches ParseLayerValues to reading the layer counts; it then sets HorizonCount
  // itself, and the lists below pass that number on.
  HorizonCount = -1;
  std::vector<double> unused;
  const int layers = ParseLayerValues(body, "layers", unused, HorizonCount);
  if (layers < 1) {
    // All horizons with 0 layers can be read but leave no column, so this case gets its own
    // message.
    if (layers == 0) {
      LogEntry(log, "FATAL: ", table, " code ", code, ": the key \"layers\" must be at least 1 (here 0)");
    }
    BlockFailure(log, code, body);
  }
  LayerCount = layers;
  AllocateLayerArrays();

  const auto present = [&](const char* key) { return body.find(key) != std::string::npos; };
  const auto perLayer = [&](const char* key, std::vector<double>& target) {
    if (ParseLayerValues(body, key, target, HorizonCount) < 0) {
      LogEntry(log, "FATAL: ", table, " code ", code, ": ", KeyProblem(body, key, true),
               place(body.rfind(key)));
      BlockFailure(log, code, body);
    }
  };
  // The fallback is stored first and stays when the key is absent. A key that is present with a
  // bad value ends the parse instead of falling back.
  const auto single = [&](const char* key, double& target, double fallback) {
    target = fallback;
    if (ParseSingleValue(body, key, target) < 0) {
      LogEntry(log, "FATAL: ", table, " code ", code, ": ", KeyProblem(body, key, false), place(body.find(key)));
      BlockFailure(log, code, body);
    }
  };

  // These six lists have no fallback, so an absent key ends the parse.
  perLayer("ksat", ksat);
  perLayer("theta_sat", theta_sat);
  perLayer("theta_res", theta_res);
  perLayer("alpha", alpha);
  perLayer("Par_n", Par_n);
  perLayer("thickness", thickness);

  // The fallback is the top layer's thickness as read, before the scaling below, so the thickness
  // list has to come first.
  single("EvapMaxDepth", EvapMaxDepth, thickness[1]);
  single("ThicknessScaling", ThicknessScaling, 1.0);
  if (ThicknessScaling != 1) {
    LogEntry(log, "INFO: ", "Soil layers for soil type ", code, " will be scaled by a factor of ", ThicknessScaling);
  }
  TotalDepth = 0;
  // Element 0 is scaled along with the layer it copies but left out of the sum. Layers of 0.1 and
  // 0.3 m with a factor of 2 become 0.2 and 0.6 m, and TotalDepth 0.8 m.
  for (int i = 0; i <= LayerCount; ++i) {
    thickness[i] *= ThicknessScaling;
    if (i >= 1) TotalDepth += thickness[i];
  }

  const int grains = ParseGrainSizeDist(body);
  if (grains < 0) BlockFailure(log, code, body);
  if (grains == 1) {
    if (!(sand > 0)) {
      LogEntry(log, "FATAL: ", "Grainsize distribution: fraction of sand must be > 0 \nsoil type: ", code, "\n", body);
      BlockFailure(log, code, body);
    }
    if (silt < 0 || clay < 0 || stones1 < 0 || stones2 < 0 || stones3 < 0 || stones4 < 0) {
      LogEntry(log, "FATAL: ",
               "Grainsize distribution: all grain size fractions must be >= 0 (sand must be >0)\nsoil type: ", code,
               "\n", body);
      BlockFailure(log, code, body);
    }
    const double sum = sand + silt + clay + stones1 + stones2 + stones3 + stones4;
    // The tolerance allows for rounded input: 0.33333 three times is off by 0.00001 and passes,
    // 0.333 three times is off by 0.001 and fails.
    if (std::fabs(sum - 1.0) > 0.0001) {
      LogEntry(log, "FATAL: ",
               "Grainsize distribution: sum of all fractions (sand, silt, clay, stones1..4) must be 1.0\n soil type: ",
               code, "\n", body);
      BlockFailure(log, code, body);
    }
  } else {
    // Without the key the soil counts as equal parts without stones; the last digit of clay brings
    // the sum to 1.
    sand = 0.3333;
    silt = 0.3333;
    clay = 0.3334;
    stones1 = stones2 = stones3 = stones4 = 0;
  }

  for (int number = 0; number <= 10; ++number) {
    char key[32];
    // Two digits with a leading zero, so the keys run from SU_PAR00 to SU_PAR10. An absent one
    // becomes 0.
    std::snprintf(key, sizeof key, "SU_PAR%02d", number);
    single(key, *SuParField(number), 0.0);
  }

  const auto optionalPerLayer = [&](const char* key, std::vector<double>& target, double fallback) {
    if (present(key)) {
      perLayer(key, target);
    } else {
      // Keeps the length and also fills element 0, as a list that was read would.
      target.assign(target.size(), fallback);
    }
  };
  optionalPerLayer("Par_tau", Par_tau, 0.5);
  optionalPerLayer("k_recession", k_recession, 1.0);

  // These two fallbacks are in mm/h like the input, since both go through the range check and the
  // conversion further down.
  single("PMacroThresh", PMacroThresh, 1000);
  single("MacroCapacity", MacroCapacity, 0);
  single("CapacityRedu", CapacityRedu, 1);
  single("MacroDepth", MacroDepth, 1);

  // For these three lists -1 marks a value that was not given, the same mark the old format sets.
  optionalPerLayer("DryHeatCapacity", DryHeatCapacity, -1);
  optionalPerLayer("DryDensity", DryDensity, -1);
  optionalPerLayer("DryThermalConduct", DryThermalConduct, -1);

  if (present("KMinFrozenSoil")) {
    single("KMinFrozenSoil", KMinFrozenSoil, -1);
    // The logarithm is stored because FrozenConductivities mixes logarithms for each layer. A
    // value of 0 or below has none and gets -27.631, the logarithm of about 1e-12.
    LogKMinFrozenSoil = KMinFrozenSoil > 0 ? std::log(KMinFrozenSoil) : -27.631;
  }

  single("maxratio", maxratio, 1000);
  single("FCap", FCap, 25);
  single("mSB", mSB, 35);
  single("ksat_topmodel", ksat_topmodel, 0.00001);
  single("suction", suction, 300);
  // The fallbacks 35 and 25 give 0.1.
  StorageRange = (mSB - FCap) * 0.01;

  if (present("Par_m")) {
    perLayer("Par_m", Par_m);
  } else {
    // The usual van Genuchten link m = 1 - 1/n, so an n of 2 gives 0.5; Par_n must have been read
    // by now. The test for 0 only avoids the division, as the check below refuses such an n
    // anyway.
    for (std::size_t i = 0; i < Par_m.size(); ++i) Par_m[i] = Par_n[i] == 0 ? 0.0 : 1 - 1 / Par_n[i];
  }
  single("MaxInterflowDepth", MaxInterflowDepth, 2);

  // The look-ups divide by theta_sat - theta_res and by m; refuse what they cannot use.
  std::string complaint = CheckHydraulicParameters();
  // Runs only while there is no complaint, so the first reason found is the one reported.
  for (int i = 1; i <= LayerCount && complaint.empty(); ++i) {
    if (thickness[i] > 0 && std::isfinite(thickness[i])) continue;
    // A layer of no depth holds no water (the step divides by it); a negative one takes water
    // out of the balance.
    std::ostringstream why;
    why << "layer " << i << ": thickness (" << thickness[i] << " m) must be finite and above 0";
    complaint = why.str();
  }
  if (complaint.empty() && !(ksat_topmodel >= 0)) {
    std::ostringstream why;
    why << "ksat_topmodel (" << ksat_topmodel << ") must not be negative";
    complaint = why.str();
  }
  // A value no soil can have (1e308, a unit taken for another) would run to NaN in the steps.
  if (complaint.empty()) complaint = CheckRanges(true);
  if (!complaint.empty()) {
    LogEntry(log, "FATAL: ", table, " code ", code, place(0), ": ", complaint);
    BlockFailure(log, code, body);
  }

  // 1 mm/h is 0.001 m in 3600 s, hence the divisor: 36 mm/h becomes 1e-5 m/s.
  PMacroThresh /= 3600000.0;
  MacroCapacity /= 3600000.0;

  // The conductivity tables hold values relative to ksat, so ksat may still be reduced after they
  // are built.
  AllocateTables();
  ReduceKsatWithinHorizons();
}

// The fields go by position: code, name, FCap, mSB, ksat_topmodel, suction, method, then
// theta_sat, theta_res, alpha, Par_n, number of layers, layer thickness, maxratio and KReduction.
// One set of parameters serves the whole column as a single horizon, and ksat is derived from
// ksat_topmodel and the depth.
void SoilTableEntry::ParseOldFormat(DiagnosticsLog& log, const std::string& line, int /*variant*/) {
  const auto fields = Tokens(line, kWhite);
  std::size_t next = 0;
  // Each call moves on by one field, also when that field does not parse. In the chains below, &&
  // stops at the first failure, so no later field is taken for the wrong value.
  const auto real = [&](double& target) { return next < fields.size() && ToDouble(fields[next++], target); };
  const auto integer = [&](int& target) { return next < fields.size() && ToInt(fields[next++], target); };

  int codeRead = 0;
  bool ok = integer(codeRead);
  if (ok) code = codeRead;
  ok = ok && next < fields.size();
  if (ok) name = fields[next++];
  ok = ok && real(FCap) && real(mSB) && real(ksat_topmodel) && real(suction);
  if (ok) StorageRange = (mSB - FCap) * 0.01;
  ok = ok && integer(method);
  if (!ok || method != 1) {
    LogEntry(log, "FATAL: ", "error reading soil parameters for soil type ", code,
             ": only old method 1 (van-Genuchten Parameter) is supported in this version of Kalmo.\n",
             "Use the new soil type table format instead.");
    OldFormatFailure(log, 30, code, line);
  }

  double thetaSat = 0, thetaRes = 0, alphaRead = 0, nRead = 0, d = 0;
  int layers = 0;
  ok = real(thetaSat) && real(thetaRes) && real(alphaRead) && real(nRead) && integer(layers) && real(d) &&
       real(maxratio) && real(KReduction);
  if (!ok || layers < 1 || layers > kMaxLayers) OldFormatFailure(log, 30, code, line);
  // The top layer is cut 0.05 m thick out of the first thickness `d`. With `d` at 0.1 or more, the
  // second layer is not thinner than the first.
  if (d < 0.1) {
    LogEntry(log, "FATAL: ", "\nerror soil type ", code, ":\nthickness of single layers (here ", d,
             " m)\nhas to be at minimum twice as thick as the\nthickness of the top layer (here ", 0.05, " m)");
    OldFormatFailure(log, 30, code, line);
  }

  LayerCount = layers;
  HorizonCount = 1;
  // Element 0 is the total and element 1 the single horizon.
  LayersPerHorizon = {layers, layers};
  AllocateLayerArrays();
  for (int i = 0; i <= LayerCount; ++i) {
    theta_sat[i] = thetaSat;
    theta_res[i] = thetaRes;
    alpha[i] = alphaRead;
    Par_n[i] = nRead;
    Par_m[i] = nRead == 0 ? 0.0 : 1 - 1 / nRead;
    Par_tau[i] = 0.5;
    // Not part of this format: no recession within horizons, and no dry thermal values, so
    // the soil model takes its own defaults.
    k_recession[i] = 1;
    DryHeatCapacity[i] = DryDensity[i] = DryThermalConduct[i] = -1;
  }
  // ksat and thickness are still 0 at this point. They follow below from `d`, ksat_topmodel and
  // KReduction.
  std::string complaint = CheckHydraulicParameters();
  if (complaint.empty() && KReduction < 0) complaint = "the k reduction must not be negative";
  if (complaint.empty() && !(ksat_topmodel >= 0)) complaint = "ksat_topmodel must not be negative";
  if (complaint.empty()) complaint = CheckRanges(false);
  if (!complaint.empty()) {
    LogEntry(log, "FATAL: ", "soil table code ", code, ": ", complaint);
    OldFormatFailure(log, 29, code, line);
  }

  // Layers 1 and 2 share one thickness `d`. With 0.3 m and three layers the column is 0.05, 0.25
  // and 0.3 m, together 0.6 m, so from two layers on the depth is (LayerCount - 1) times `d`.
  thickness[0] = d;
  thickness[1] = 0.05;
  if (LayerCount >= 2) thickness[2] = d - 0.05;
  for (int i = 3; i <= LayerCount; ++i) thickness[i] = d;
  TotalDepth = 0;
  for (int i = 1; i <= LayerCount; ++i) TotalDepth += thickness[i];
  MaxInterflowDepth = 2;
  ThicknessScaling = 1;

  ksat[1] = ksat_topmodel * std::pow(KReduction, 0.025);
  if (LayerCount >= 2) ksat[2] = ksat_topmodel * std::pow(KReduction, 0.05 + (thickness[2] - 0.05) / 2);
  for (int i = 3; i <= LayerCount; ++i) {
    // From layer 3 on, layer i reaches from (i - 2) d to (i - 1) d, which puts its centre at (i -
    // 1.5) d. With 0.5 m, layer 5 lies at 1.75 m and is still reduced, while layer 6 at 2.25 m
    // takes over the value of layer 5.
    const double depth = (i - 1.5) * d;
    ksat[i] = depth <= 2.0 ? ksat_topmodel * std::pow(KReduction, depth) : ksat[i - 1];
  }
  ksat[0] = ksat[1];

  AllocateTables();
}

// --- tables -----------------------------------------------------------------------------------

void SoilTableEntry::BuildRetentionTables(int layer) {
  // Samples the van Genuchten retention curve and the matching Mualem conductivity at the fixed
  // suction heads. The tables grow when needed, so a single layer can be rebuilt after its
  // parameters have changed.
  const std::size_t need = static_cast<std::size_t>(layer) + 1;
  for (auto* table : {&ConductivityTheta, &RelativeConductivity, &RetentionTheta, &SuctionHeads}) {
    if (table->size() < need) table->resize(need, HeadTable{});
  }
  const double ts = theta_sat[layer], tr = theta_res[layer];
  const double a = alpha[layer], nv = Par_n[layer], m = Par_m[layer], tau = Par_tau[layer];
  HeadTable& retention = RetentionTheta[layer];
  HeadTable& abscissa = ConductivityTheta[layer];
  HeadTable& relative = RelativeConductivity[layer];
  SuctionHeads[layer] = kSuctionHeads;

  // The first and last entries are set to theta_sat and theta_res instead of being computed, so
  // the tables span the full range of water contents.
  retention[0] = abscissa[0] = abscissa[1] = ts;
  retention[kTableSize] = abscissa[kTableSize] = tr;
  relative[0] = 1;  // not used
  for (int i = 1; i < kTableSize; ++i) {
    // `s` is the relative saturation at this head. With a·h = 1, n = 2, m = 0.5 and tau = 0.5 it
    // is 0.707; water contents of 0.45 and 0.05 then give 0.333, `inner` is 0.293 and the relative
    // conductivity 0.072.
    const double s = std::pow(1 / (1 + std::pow(a * kSuctionHeads[i], nv)), m);
    retention[i] = abscissa[i] = tr + (ts - tr) * s;
    const double inner = 1 - std::pow(1 - std::pow(s, 1 / m), m);
    relative[i] = std::pow(s, tau) * inner * inner;
  }
  relative[kTableSize] = 0;
  UpdateTableShapes(layer);
}

// What is stored describes the tables as they are at this call, so it has to follow every change
// to a layer's tables.
void SoilTableEntry::UpdateTableShapes(int layer) {
  const auto index = static_cast<std::size_t>(layer);
  if (shapes.size() <= index) shapes.resize(index + 1);
  shapes[index] = {RetentionFalls(layer), ConductivityFalls(layer), SuctionFallsWithWater(layer), true,
                   WaterContentFromSuction(layer, kFieldCapacityHead)};
}

void SoilTableEntry::BuildFreezingTables(int layer, double factor) {
  // Samples the liquid fraction and its slope at n equal steps from 0 °C down to FreezingTmin. The
  // temperature times `factor` acts as a suction on the retention curve. The second half makes the
  // shift table from the slope, one entry for each relative saturation k / n.
  const int n = FreezingSteps;
  const std::size_t need = static_cast<std::size_t>(layer) + 1;
  for (auto* table : {&LiquidFractionTable, &LiquidFractionSlopeTable, &FreezingShiftTable}) {
    if (table->size() < need) table->resize(need);
    (*table)[layer].assign(static_cast<std::size_t>(n) + 1, 0.0);
  }
  if (FreezingFactor.size() < need) FreezingFactor.resize(need, 0.0);
  // Kept for the look-ups colder than the tables, which compute the same curve directly.
  FreezingFactor[static_cast<std::size_t>(layer)] = factor;
  std::vector<double>& fraction = LiquidFractionTable[layer];
  std::vector<double>& slope = LiquidFractionSlopeTable[layer];
  std::vector<double>& shift = FreezingShiftTable[layer];
  const double a = alpha[layer], nv = Par_n[layer], m = Par_m[layer];
  const double dT = FreezingTmin / n;

  fraction[0] = 1;
  slope[0] = 0;
  double dMax = 0, tPeak = 0;
  for (int k = 1; k <= n; ++k) {
    const double t = k * dT;
    const double u = a * std::fabs(t * factor);
    const double un = std::pow(u, nv);
    fraction[k] = std::pow(1 / (1 + un), m);
    // The derivative of the fraction in the temperature. It is positive: a colder layer has a
    // larger `u` and less liquid, so the two minus signs cancel.
    slope[k] = m * nv * a * factor * std::pow(u, nv - 1) * std::pow(1 + un, -m - 1);
    // Remembers the steepest point of the curve; the shifts below are measured from its
    // temperature.
    if (slope[k] > dMax) {
      dMax = slope[k];
      tPeak = t;
    }
  }

  const double c1 = 1.15;
  const double c2 = 1.15 + 0.15;
  for (int k = 0; k <= n; ++k) {
    // The temperature on the cold side of the peak at which the slope has fallen to g.
    const double g = k * (1.0 / n) * dMax;
    double tCold;
    // The slope at the cold end has not yet fallen below `g`, so the temperature is cut off there.
    // This covers k = 0, where `g` is 0.
    if (slope[n] >= g) {
      tCold = n * dT;
    } else {
      // Searched from the cold end, so the crossing found is on the cold side of the peak, between
      // entries p and p + 1. `w` is the weight of entry p: slopes 0.4 and 0.2 with a `g` of 0.3
      // give 0.5, halfway between the two.
      int p = n - 1;
      while (p >= 1 && !(slope[p] >= g)) --p;
      if (p >= 1) {
        const double w = (g - slope[p + 1]) / (slope[p] - slope[p + 1]);
        tCold = dT * (w * p + (1 - w) * (p + 1));
      } else {
        // Only the table start (slope 0) lies at or above g.
        const double w = slope[1] != 0 ? (g - slope[1]) / (0 - slope[1]) : 1.0;
        tCold = dT * (1 - w);
      }
    }
    double s;
    // Temperatures are negative here. There is no shift at the peak, and from 1.3 times its
    // temperature on the shift is the distance to 1.15 times it. The middle formula joins the two:
    // for a peak at -1 °C it gives 0 at -1 and -0.15 at -1.3, where the last formula also gives
    // -0.15.
    if (tCold >= tPeak) {
      s = 0;
    } else if (tCold >= tPeak * c2) {
      s = tCold - tPeak * (1 + (tCold - tPeak) * (c1 - 1) / (tPeak * (c2 - 1)));
    } else {
      s = tCold - c1 * tPeak;
    }
    shift[k] = s;
  }
}

// --- look-ups ---------------------------------------------------------------------------------

double SoilTableEntry::FreezingShiftAt(int layer, double relativeSaturation) const {
  // Interpolates between the two nearest saturations: with 100 steps, 0.255 gives x = 25.5 and the
  // mean of entries 25 and 26. The table holds shifts of 0 or below, and the result is their size.
  const int n = FreezingSteps;
  const std::vector<double>& shiftTable = FreezingShiftTable[layer];
  const double x = relativeSaturation * n;
  if (!(x > -1.0)) return std::fabs(shiftTable[0]);  // truncates below 0 (and NaN)
  // Returning here keeps k + 1 inside the table. For x between -1 and 0 the cast gives k = 0, and
  // the first piece is simply continued.
  if (x >= n) return std::fabs(shiftTable[n]);
  const int k = static_cast<int>(x);
  const double r = x - k;
  return std::fabs(r * shiftTable[k + 1] + (1 - r) * shiftTable[k]);
}

void SoilTableEntry::LiquidFractionBelowZero(int layer, double temperature, double waterContent, double& liquid,
                                             double& slope) const {
  // Drier soil keeps its water liquid to colder temperatures: shift by relative saturation.
  const double saturation = (waterContent - theta_res[layer]) / (theta_sat[layer] - theta_res[layer]);
  // The shift is added, so the layer is looked up as if it were warmer: at -1 °C with a shift of
  // 0.3 the curve is read at -0.7 °C.
  LiquidFractionShiftedBelowZero(layer, temperature + FreezingShiftAt(layer, saturation), liquid, slope);
}

void SoilTableEntry::LiquidFractionBeyondTables(int layer, double shifted, double& liquid, double& slope) const {
  // Beyond the tables the curve they sample: a fraction that dropped to 0 here would be a step of
  // a few per cent of the water, melted or frozen without its latent heat, and a layer warming
  // through it would be held at FreezingTmin.
  liquid = 0;
  slope = 0;
  const auto l = static_cast<std::size_t>(layer);
  const double factor = l < FreezingFactor.size() ? FreezingFactor[l] : 0.0;
  if (!(factor > 0)) return;  // tables not built: frozen, as their zeros say
  const double a = alpha[layer], nv = Par_n[layer], m = Par_m[layer];
  const double u = a * std::fabs(shifted * factor);
  const double un = std::pow(u, nv);
  if (!(u > 0)) {
    liquid = 1;  // a flat curve: its table holds 1 throughout
  } else if (un < 1e300) {
    // When `un` reaches 1e300 this step is left out and both results stay 0, before the power can
    // overflow.
    liquid = std::pow(1 / (1 + un), m);
    // The same derivative as in BuildFreezingTables with fewer powers: un / u is u^(n - 1), and
    // liquid / (1 + un) is (1 + un)^(-m - 1).
    slope = m * nv * a * factor * (un / u) * liquid / (1 + un);
  }
}

double SoilTableEntry::TemperatureAtLiquidFraction(int layer, double liquid, double waterContent) const {
  // The inverse of the liquid-fraction look-up for a layer with this water content. A fraction at
  // or above that of entry 0 gives the temperature at which freezing starts, which lies below 0 °C
  // by the shift.
  const int n = FreezingSteps;
  const double saturation = (waterContent - theta_res[layer]) / (theta_sat[layer] - theta_res[layer]);
  const double shift = FreezingShiftAt(layer, saturation);
  const std::vector<double>& fraction = LiquidFractionTable[layer];
  // The table falls from 1 at entry 0; LiquidFractionAt interpolates linearly between entries
  // k and k + 1 of the shifted temperature.
  if (!(liquid < fraction[0])) return std::min(0.0, -shift);
  if (!(liquid > fraction[static_cast<std::size_t>(n)])) {
    // Beyond the tables: the curve they sample, solved for the shifted temperature.
    const auto l = static_cast<std::size_t>(layer);
    const double factor = l < FreezingFactor.size() ? FreezingFactor[l] : 0.0;
    // Without a curve, or without any liquid water to solve for, the cold end of the tables is the
    // answer.
    if (!(factor > 0) || !(liquid > 0)) return FreezingTmin - shift;
    // Solves liquid = (1 + u^n)^(-m) for `u`: with m = 0.5, n = 2 and a fraction of 0.1 this is
    // the root of 100 - 1, about 9.95. The smaller value below keeps the result from ending up
    // warmer than the tables' end.
    const double u = std::pow(std::pow(liquid, -1 / Par_m[layer]) - 1, 1 / Par_n[layer]);
    return std::min(FreezingTmin, -u / (alpha[layer] * factor)) - shift;
  }
  int lo = 0, hi = n;  // fraction[lo] > liquid >= fraction[hi]
  while (hi - lo > 1) {
    const int mid = (lo + hi) / 2;
    if (fraction[static_cast<std::size_t>(mid)] > liquid) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  // The bisection leaves upper > liquid >= lower, so the difference divided by is above 0.
  const double upper = fraction[static_cast<std::size_t>(lo)], lower = fraction[static_cast<std::size_t>(hi)];
  // The position between the entries: lo = 10, fractions 0.6 and 0.5 and a target of 0.53 give
  // 10.7. The shift is then taken off again, because the look-up adds it.
  const double y = lo + (upper - liquid) / (upper - lower);
  return y * FreezingTmin / n - shift;
}

// Finds the temperature t at which sensible · (t - t0) + latent · (liquid(t) - liquid0) equals
// `heat`, that is, where a layer ends up after taking up `heat`, or giving it off when negative.
// `sensible` must be above 0, so the left side rises with t and there is a single root. It lies
// above the freezing range, between two table entries or beyond the cold end, and each case has
// its own way out. `guess` only shortens the search; `piece` may be null.
double SoilTableEntry::TemperatureTakingUpHeatWithShift(int layer, double shift, double t0, double liquid0,
                                                        double sensible, double latent, double heat, double guess,
                                                        double& liquid, CurvePiece* piece) const {
  const int n = FreezingSteps;
  const double dT = FreezingTmin / n;  // entry k lies at k·dT − shift
  const std::vector<double>& fraction = LiquidFractionTable[layer];
  // What the layer lacks of `heat` at entry k: falls with k, as the entries get colder.
  const auto excess = [&](int k) {
    return sensible * (k * dT - shift - t0) + latent * (fraction[static_cast<std::size_t>(k)] - liquid0) - heat;
  };
  // The piece of the guess, or the next one towards the root, holds it mostly.
  const double y = (guess + shift) / dT;
  int lo = 0, hi = n;
  double fLo = 0, fHi = 0;
  // Strictly inside the tables, there is still an entry on either side of the guessed piece to
  // step to.
  if (y > 1 && y < n - 1) {
    lo = static_cast<int>(y);
    hi = lo + 1;
    fLo = excess(lo);
    fHi = excess(hi);
    // The root is warmer than entry lo, so the bracket moves one piece up. If that does not reach
    // it either, the bracket opens to entry 0 and the bisection below does the rest.
    if (!(fLo >= 0)) {
      hi = lo;
      fHi = fLo;
      lo = hi - 1;
      fLo = excess(lo);
      if (!(fLo >= 0)) {
        hi = lo;
        fHi = fLo;
        lo = 0;
        fLo = excess(0);
      }
    } else if (!(fHi < 0)) {
      // The root is colder than entry hi, so the bracket moves the other way in the same manner,
      // at last opening to entry n.
      lo = hi;
      fLo = fHi;
      hi = lo + 1;
      fHi = excess(hi);
      if (!(fHi < 0)) {
        lo = hi;
        fLo = fHi;
        hi = n;
        fHi = excess(n);
      }
    }
  } else {
    fLo = excess(0);
    fHi = excess(n);
  }
  if (!(fLo > 0) && lo == 0) {
    // Thawed throughout: the rest of the heat is sensible.
    liquid = 1;
    // Above -shift the curve is flat: the piece has no upper end, its fraction is 1 and its slope
    // 0.
    if (piece) *piece = {-shift, std::numeric_limits<double>::infinity(), -shift, 1.0, 0.0, true};
    // Thawing the ice takes latent · (1 - liquid0), and what is left warms the layer. With t0 =
    // -1, liquid0 = 0.8, latent 100, sensible 2 and heat 26, 20 goes into thawing and 6 warms it
    // by 3 K to 2 °C. The lower limit only catches rounding.
    return std::max(t0 + (heat - latent * (1 - liquid0)) / sensible, -shift);
  }
  // The root lies inside the tables. If the guess already gave the right piece, lo and hi are
  // neighbours and the bisection does not run.
  if (fHi < 0 || hi < n) {
    while (hi - lo > 1) {  // excess(lo) >= 0 > excess(hi)
      const int mid = (lo + hi) / 2;
      const double f = excess(mid);
      if (f >= 0) {
        lo = mid;
        fLo = f;
      } else {
        hi = mid;
        fHi = f;
      }
    }
    // Straight between the entries: the excess falls linearly from fLo to fHi.
    const double r = fLo / (fLo - fHi);
    // `r` is the way from lo to hi at which the excess is 0: 3 and -1 give 0.75. Fraction and
    // temperature are interpolated with the same weight, so they belong together.
    const auto k = static_cast<std::size_t>(lo);
    liquid = r * fraction[k + 1] + (1 - r) * fraction[k];
    // The caller gets the piece's cold and warm ends, the warm end once more with its fraction,
    // and the slope per kelvin. Both differences in that slope run towards the cold, so it is not
    // negative.
    if (piece) {
      const double warmer = lo * dT - shift;
      *piece = {hi * dT - shift, warmer, warmer, fraction[k], (fraction[k + 1] - fraction[k]) / dT, true};
    }
    return (lo + r) * dT - shift;
  }
  // Colder than the tables reach: Newton's method on the curve itself from the guess, kept
  // within the bracket between the tables' end and the colder of t0 and t0 + heat / sensible.
  double slope = 0;
  // The temperature `liquid` was last looked up at: beyond the tables a look-up costs two powers.
  double lookedUp = std::numeric_limits<double>::quiet_NaN();
  // Sets `liquid` and `slope` as well, so they belong to the temperature tried last. The NaN in
  // lookedUp equals nothing, so it cannot pass for a look-up already done.
  const auto f = [&](double t) {
    LiquidFractionWithShift(layer, t, shift, liquid, slope);
    lookedUp = t;
    return sensible * (t - t0) + latent * (liquid - liquid0) - heat;
  };
  // From a start on the curve the root is not colder than giving off the heat as sensible heat
  // alone. From a start off the curve (a split the layer holds) it may be, but not colder than
  // where the heat less the latent heat of thawing all its ice is sensible heat: the fraction
  // cannot exceed 1.
  if (piece) piece->straight = false;
  // The excess at the tables' end is not negative here, so this is the warm end of the bracket.
  double b = n * dT - shift;
  double a = std::min(t0, t0 + heat / sensible);
  // Changes to the wider bound when the first is not below `b` or the excess there is still above
  // 0. Taking the smaller of the two keeps a <= b, which std::clamp needs.
  if (!(a < b) || f(a) > 0) a = std::min(b, t0 + (heat - latent * (1 - liquid0)) / sensible);
  double t = std::clamp(guess, a, b);
  for (int k = 0; k < 100; ++k) {
    const double ft = f(t);
    if (ft == 0) break;
    // The excess rises with the temperature, so a positive one puts the root on the colder side.
    if (ft > 0) {
      b = t;
    } else {
      a = t;
    }
    // The divisor is the derivative of the excess. It stays above 0 because `sensible` is above 0
    // and the slope is not negative.
    const double step = ft / (sensible + latent * slope);
    double next = t - step;
    // Within 1e-12 K the excess is rounding: Newton's step has converged.
    const bool converged = std::fabs(step) <= 1e-12 * std::max(1.0, std::fabs(t));
    // A step that leaves the bracket is replaced by its midpoint, so the bracket keeps shrinking
    // where Newton's method alone would jump away.
    if (!(next > a && next < b)) next = converged ? t : 0.5 * (a + b);
    t = next;
    // The second test ends the search once the bracket is as narrow as the rounding of t.
    if (converged || b - a <= 1e-15 * std::fabs(t)) break;
  }
  // A root found exactly, or a last step that left the bracket, ends where it looked up last.
  if (!(t == lookedUp)) LiquidFractionWithShift(layer, t, shift, liquid, slope);
  return t;
}

// Layer i is at offset + i in all four arrays, so a column may be part of a longer array. Null
// temperatures leave the outputs untouched.
void SoilTableEntry::LiquidFractions(int offset, double* liquid, double* slope, const double* temperatures,
                                     const double* waterContents) const {
  if (!temperatures) return;
  for (int i = 1; i <= LayerCount; ++i) {
    LiquidFractionAt(i, temperatures[offset + i], waterContents[offset + i], liquid[offset + i], slope[offset + i]);
  }
}

// The look-up gives fraction and slope together; this variant keeps the slope and works without an
// offset.
void SoilTableEntry::LiquidFractionSlopes(double* slope, const double* temperatures,
                                          const double* waterContents) const {
  if (!temperatures) return;
  for (int i = 1; i <= LayerCount; ++i) {
    double liquid = 0;
    LiquidFractionAt(i, temperatures[i], waterContents[i], liquid, slope[i]);
  }
}

// The counterpart that keeps the fraction and drops the slope.
void SoilTableEntry::LiquidFractionsOnly(double* liquid, const double* temperatures,
                                         const double* waterContents) const {
  if (!temperatures) return;
  for (int i = 1; i <= LayerCount; ++i) {
    double slope = 0;
    LiquidFractionAt(i, temperatures[i], waterContents[i], liquid[i], slope);
  }
}

void SoilTableEntry::FrozenConductivities(double* out, const double* liquidFractions, const double* waterContents,
                                          const double* ratioNumerators, const double* ratioDenominators) const {
  for (int i = 1; i <= LayerCount; ++i) {
    // Without liquid fractions the output is the saturated conductivity, not reduced for the water
    // content.
    if (!liquidFractions) {
      out[i] = ksat[i];
      continue;
    }
    const double theta = std::min(waterContents[i], 1.0);
    // The lower limit keeps the logarithm below finite, also where ksat is 0.
    const double k = std::max(ksat[i] * RelativeConductivityFromWaterContent(i, theta, theta), kMinFrozenConductivity);
    // `w` is the weight of the ice: the frozen share times the given ratio, brought into the range
    // above 0 up to 1. A result that is NaN or not above 0 becomes 0.001. With conductivities of
    // 1e-6 unfrozen and 1e-12 frozen, a weight of 0.5 gives 1e-9.
    double w = (1 - liquidFractions[i]) * (ratioNumerators[i] / ratioDenominators[i]);
    if (!(w > 0)) {
      w = 0.001;
    } else if (w > 1) {
      w = 1;
    }
    // Ice blocks the pores: log-linear towards the conductivity of fully frozen soil.
    out[i] = std::exp((1 - w) * std::log(k) + w * LogKMinFrozenSoil);
  }
}

// Takes the liquid fractions as input and does not look them up, so they have to be found for the
// same temperatures beforehand. The four layer arrays and the output share one layout, with layer
// i at offset + i.
void SoilTableEntry::HeatCapacities(int offset, const double* temperatures, double* out, const double* liquidFractions,
                                    const double* additional, double rhoW, double cw, double ci0, double ci20,
                                    const double* waterContents) const {
  for (int i = 1; i <= LayerCount; ++i) {
    const int at = offset + i;
    out[at] = HeatCapacityAt(i, temperatures[at], liquidFractions[at], waterContents[at], additional[at], rhoW, cw, ci0,
                             ci20);
  }
}

}  // namespace kalmo
