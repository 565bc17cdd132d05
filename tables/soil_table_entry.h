#pragma once
// One soil type of the soil table: the layering of the column in horizons and layers, the
// van Genuchten parameters and saturated conductivity of every layer, thermal, macropore and
// grain-size parameters, and the per-layer tables behind the fast hydraulic and freezing
// look-ups that the soil model calls for every cell, layer and sub-step.
//
// Per-layer arrays have LayerCount + 1 elements: index 1 is the top layer, index 0 a copy of
// layer 1. The look-ups are const, keep their work values on the stack and allocate nothing,
// so any number of OpenMP threads may call them on the same entry at once.

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "tables/block_text.h"

namespace kalmo {

class DiagnosticsLog;

class SoilTableEntry {
 public:
  // Last index of the retention and conductivity tables (heads 1 .. 30).
  static constexpr int kTableSize = 30;
  using HeadTable = std::array<double, kTableSize + 1>;
  // The fixed suction heads (m) of the retention tables; element 0 is not used.
  static constexpr HeadTable kSuctionHeads{0.0,  0.0, 0.0005, 0.001, 0.002, 0.005, 0.007, 0.01,  0.02, 0.03, 0.05,
                                           0.07, 0.1, 0.15,   0.2,   0.3,   0.4,   0.6,   0.8,   1.2,  1.6,  2.6,
                                           3.45, 6.9, 20.0,   35.0,  50.0,  75.0,  100.0, 125.0, 150.0};

  SoilTableEntry();
  explicit SoilTableEntry(int codeIn);

  // --- reading ------------------------------------------------------------------------------
  // Fills the entry from one "{ key = values; ... }" block (the code and the name before the
  // brace). Failures log FATAL entries and throw 29. `keyword` is not used: the text itself
  // must name the method "MultipleHorizons".
  // `table` names the table in the messages of refused values (the snow types use the same blocks).
  void ParseBlock(DiagnosticsLog& log, const std::string& block, const std::string& keyword,
                  const std::string& table = "Soil table");
  // Names the lines of the block being parsed in messages (set by the reader; may be empty).
  block_text::BlockLineName blockLineName;
  // Fills the entry from one old one-line entry. Failures log FATAL entries and throw 30
  // (unreadable fields, method, layer thickness) or 29 (parameters the look-ups cannot use).
  void ParseOldFormat(DiagnosticsLog& log, const std::string& line, int variant);
  // With horizonCount above 0: fills `values` [1 .. LayerCount] from the key's list, one number
  // per horizon (the last number repeats for missing ones), and index 0 from layer 1; returns
  // LayerCount. With horizonCount 0 or below: reads the horizon list of `key` ("layers") into
  // HorizonCount and LayersPerHorizon and returns the number of layers. Returns -1 when the
  // key is absent or its value holds no readable list.
  int ParseLayerValues(const std::string& text, const std::string& key, std::vector<double>& values, int horizonCount);
  // 1 when the key was found and its number stored, 0 when the key is absent (target kept),
  // -1 when its value cannot be read.
  int ParseSingleValue(const std::string& text, const std::string& key, double& target);
  // "GrainSizeDist": up to seven numbers into sand, silt, clay, stones1 .. stones4; the same
  // result codes as ParseSingleValue. Does not check the fractions.
  int ParseGrainSizeDist(const std::string& text);

  // Empty when every value read lies within its range (the table of parameter ranges), else
  // which value of which layer does not. `block`: the keys only a block entry sets as well.
  std::string CheckRanges(bool block) const;

  // --- tables (set-up only) -----------------------------------------------------------------
  // Allocates (when needed) and fills the four retention tables of one layer.
  void BuildRetentionTables(int layer);
  // Fills the three freezing tables of one layer; `factor` turns a temperature below 0 °C into
  // a suction head (head = |temperature x factor|).
  void BuildFreezingTables(int layer, double factor);

  // --- look-ups (thread-safe, no allocation) --------------------------------------------------
  // The three hydraulic look-ups run for every layer of every column in each iteration of the
  // soil solver: defined below, so that they inline into its loops.
  double SuctionFromWaterContent(int layer, double theta) const;
  // Relative conductivity at the smaller of the two water contents.
  double RelativeConductivityFromWaterContent(int layer, double theta1, double theta2) const;
  double WaterContentFromSuction(int layer, double head) const;
  // Whether a layer's retention (conductivity) table falls, not strictly, from its first water
  // content to its last: a water content then lies in one bracket only, wherever a search for it
  // starts.
  bool RetentionFalls(int layer) const { return Falls(RetentionTheta[layer]); }
  bool ConductivityFalls(int layer) const { return Falls(ConductivityTheta[layer]); }
  // Whether the suction the layer's tables interpolate falls (not strictly) as the water content
  // rises: water contents falling and heads rising from the first entry to the last, none below 0.
  bool SuctionFallsWithWater(int layer) const;
  // The three shapes above of one layer and its field capacity, as BuildRetentionTables left its
  // tables (a table changed by hand is followed by UpdateTableShapes): the soil solver asks for
  // them for every column. No shape holds for a layer without them.
  struct TableShapes {
    bool retentionFalls = false, conductivityFalls = false, suctionFallsWithWater = false;
    bool known = false;        // set by UpdateTableShapes
    double fieldCapacity = 0;  // WaterContentFromSuction(layer, kFieldCapacityHead)
  };
  TableShapes ShapesOf(int layer) const {
    return layer >= 0 && static_cast<std::size_t>(layer) < shapes.size() ? shapes[static_cast<std::size_t>(layer)]
                                                                         : TableShapes{};
  }
  void UpdateTableShapes(int layer);
  // The water content at field capacity: held with the shapes, else looked up.
  static constexpr double kFieldCapacityHead = 3.45;
  double FieldCapacityOf(int layer) const {
    const TableShapes facts = ShapesOf(layer);
    return facts.known ? facts.fieldCapacity : WaterContentFromSuction(layer, kFieldCapacityHead);
  }
  // SuctionFromWaterContent and RelativeConductivityFromWaterContent (at one water content) for
  // a layer whose table falls: the bracket of an earlier call (`bracket`, 1 .. kTableSize - 1) is
  // tried before the bisection, and the bracket found is left there. The same results to the
  // bit; the solver's iterations mostly stay within one bracket per layer.
  double SuctionFromWaterContentNear(int layer, double theta, int& bracket) const;
  double RelativeConductivityNear(int layer, double theta, int& bracket) const;
  // The same on a layer's own tables (RetentionTheta and SuctionHeads, ConductivityTheta and
  // RelativeConductivity of the layer), for a caller that keeps them at hand.
  static double SuctionNear(const HeadTable& retention, const HeadTable& heads, double theta, int& bracket);
  static double RelativeNear(const HeadTable& abscissa, const HeadTable& relative, double theta, int& bracket);
  // For layers 1 .. LayerCount, arrays indexed by offset + layer: the liquid water fraction and
  // its temperature derivative. Does nothing without a temperature array.
  void LiquidFractions(int offset, double* liquid, double* slope, const double* temperatures,
                       const double* waterContents) const;
  // The two parts of LiquidFractions alone, for layers 1 .. LayerCount with arrays indexed by
  // the layer (no offset): the temperature derivative (0 where the layer is unfrozen, fully
  // frozen or shifted above 0 °C) and the liquid water fraction. Nothing without temperatures.
  void LiquidFractionSlopes(double* slope, const double* temperatures, const double* waterContents) const;
  void LiquidFractionsOnly(double* liquid, const double* temperatures, const double* waterContents) const;
  // One layer of LiquidFractions (for columns deeper than the type's own layers). Colder than
  // the tables reach (FreezingTmin after the shift) the fraction and its slope come from the
  // retention curve itself, so the curve goes on falling towards 0 without a step.
  void LiquidFractionAt(int layer, double temperature, double waterContent, double& liquid, double& slope) const {
    if (temperature > 0) {  // most layers, most steps: thawed without a look-up
      liquid = 1;
      slope = 0;
      return;
    }
    LiquidFractionBelowZero(layer, temperature, waterContent, liquid, slope);
  }
  // LiquidFractionAt with the layer's freezing-point shift at its water content given
  // (FreezingShiftOf): the same values to the bit, for callers that look up one water content
  // at many temperatures.
  double FreezingShiftOf(int layer, double waterContent) const {
    return FreezingShiftAt(layer, (waterContent - theta_res[layer]) / (theta_sat[layer] - theta_res[layer]));
  }
  void LiquidFractionWithShift(int layer, double temperature, double shift, double& liquid, double& slope) const {
    if (temperature > 0) {
      liquid = 1;
      slope = 0;
      return;
    }
    LiquidFractionShiftedBelowZero(layer, temperature + shift, liquid, slope);
  }
  // The inverse of LiquidFractionAt at one water content: the temperature at which the layer
  // holds the liquid fraction `liquid` (0 < liquid < 1). The same curve, so that a layer set to
  // it finds its fraction again.
  double TemperatureAtLiquidFraction(int layer, double liquid, double waterContent) const;
  // Where a layer that stood at `t0` with the liquid fraction `liquid0` ends once it has taken up
  // `heat` (J/m³) along this curve: sensible·(T − t0) + latent·(fraction(T) − liquid0) = heat,
  // with the sensible heat capacity `sensible` > 0 (J/(m³ K)) and the latent heat of the layer's
  // freezable water `latent` > 0 (J/m³). The curve is straight between table entries, so the
  // root is solved on its piece, looked for first around `guess`; beyond the tables it is
  // iterated from `guess`. `liquid` receives fraction(T). `liquid0` (0 .. 1) need not be the
  // curve's fraction at `t0`: the heat is then shared from the split the layer holds.
  // `piece`, when given, receives the straight piece of the curve the root lies on, so that a
  // caller refining the root on the layer's own heat need not search the tables again.
  struct CurvePiece {
    // fraction(T) = liquid + slope·(T − at) for colder <= T <= warmer; `straight` is false
    // beyond the tables, where the curve bends.
    double colder = 0, warmer = 0, at = 0, liquid = 1, slope = 0;
    bool straight = false;
  };
  double TemperatureTakingUpHeat(int layer, double waterContent, double t0, double liquid0, double sensible,
                                 double latent, double heat, double guess, double& liquid,
                                 CurvePiece* piece = nullptr) const {
    return TemperatureTakingUpHeatWithShift(layer, FreezingShiftOf(layer, waterContent), t0, liquid0, sensible, latent,
                                            heat, guess, liquid, piece);
  }
  // The same with the layer's freezing-point shift at its water content given (FreezingShiftOf).
  double TemperatureTakingUpHeatWithShift(int layer, double shift, double t0, double liquid0, double sensible,
                                          double latent, double heat, double guess, double& liquid,
                                          CurvePiece* piece = nullptr) const;
  // The freezing-point shift (°C, not negative) of one layer at a relative saturation (0 .. 1),
  // interpolated in the layer's shift table.
  double FreezingShiftAt(int layer, double relativeSaturation) const;
  // Saturated conductivities of layers 1 .. LayerCount in out[layer]. Without liquid fractions
  // the layers' ksat. With them: K = ksat x the relative conductivity at min(theta, 1), at least
  // 1e-23, blended log-linearly towards the frozen-soil conductivity,
  // exp((1 - w) ln K + w LogKMinFrozenSoil), with w = (1 - liquid fraction) x numerator /
  // denominator, taken as 0.001 when not above 0 and at most 1.
  void FrozenConductivities(double* out, const double* liquidFractions, const double* waterContents,
                            const double* ratioNumerators, const double* ratioDenominators) const;
  // For layers 1 .. LayerCount, arrays indexed by offset + layer: the volumetric heat capacity
  // rhoW x theta x (f cw + (1 - f) ci(T)) + dry density x dry heat capacity + additional term.
  void HeatCapacities(int offset, const double* temperatures, double* out, const double* liquidFractions,
                      const double* additional, double rhoW, double cw, double ci0, double ci20,
                      const double* waterContents) const;
  // One layer of HeatCapacities (the heat model's columns run deeper than the type's layers
  // and through snow layers); a layer without dry density or dry heat capacity has no dry part.
  double HeatCapacityAt(int layer, double temperature, double liquidFraction, double waterContent, double additional,
                        double rhoW, double cw, double ci0, double ci20) const {
    const double dry = DryHeatCapacityAt(layer);
    const double f = liquidFraction;
    // All water liquid: the ice's capacity counts nothing, and below 0 °C it costs two divisions.
    const double ci = f == 1 ? 0.0 : IceHeatCapacity(temperature, ci0, ci20);
    return rhoW * waterContent * (f * cw + (1 - f) * ci) + dry + additional;
  }
  // The dry part of HeatCapacityAt (J/(m³ K)): dry density x dry heat capacity, 0 for a type
  // without thermal values.
  double DryHeatCapacityAt(int layer) const {
    const auto l = static_cast<std::size_t>(layer);
    return l < DryDensity.size() && l < DryHeatCapacity.size() ? DryDensity[l] * DryHeatCapacity[l] : 0.0;
  }
  // Heat capacity of ice: ci20 below -20 °C, ci0 from 0 °C on, linear in between.
  static double IceHeatCapacity(double temperature, double ci0, double ci20) {
    if (temperature < -20) return ci20;
    if (temperature >= 0) return ci0;
    // t / -20 is -(t / 20) to the bit: one division instead of two.
    const double share = temperature / 20;
    return -share * ci20 + (1 + share) * ci0;
  }
  const std::vector<double>& GetKsat() const { return ksat; }

  // Silting-up parameter "SU_PAR%02d" for number 0 .. 10.
  double GetSuPar(int number) const;

  // --- fields -------------------------------------------------------------------------------
  std::string name;
  int code = 0;  // element 0 of a table: the number of soil types
  int method = 0;
  double FCap = 0;
  double mSB = 0;
  double StorageRange = 0;
  double ksat_topmodel = 0;
  double suction = 0;
  int ConductivityTableSize = 0;
  int RetentionTableSize = 0;
  int LayerCount = 0;
  int HorizonCount = 0;
  std::vector<int> LayersPerHorizon;  // [0] the sum, [1 .. HorizonCount] layers per horizon

  std::vector<HeadTable> ConductivityTheta;
  std::vector<HeadTable> RelativeConductivity;
  std::vector<HeadTable> RetentionTheta;
  std::vector<HeadTable> SuctionHeads;

  std::vector<double> ksat;
  std::vector<double> thickness;
  std::vector<double> theta_sat;
  std::vector<double> theta_res;
  std::vector<double> Par_n;
  std::vector<double> Par_m;
  std::vector<double> alpha;
  std::vector<double> Par_tau;
  std::vector<double> k_recession;

  double KReduction = 0;
  double maxratio = 0;
  double EvapMaxDepth = 0.1;
  double MaxInterflowDepth = 2;
  double ThicknessScaling = 1;
  double TotalDepth = 0;
  double PMacroThresh = 1;
  double MacroCapacity = 0;
  double MacroDepth = 0;
  double CapacityRedu = 1;
  double sand = 0.3333, silt = 0.3333, clay = 0.3334;
  double stones1 = 0, stones2 = 0, stones3 = 0, stones4 = 0;
  double SU_PAR00 = 0, SU_PAR01 = 0, SU_PAR02 = 0, SU_PAR03 = 0, SU_PAR04 = 0, SU_PAR05 = 0, SU_PAR06 = 0, SU_PAR07 = 0,
         SU_PAR08 = 0, SU_PAR09 = 0, SU_PAR10 = 0;

  std::vector<double> DryHeatCapacity;
  std::vector<double> DryDensity;
  std::vector<double> DryThermalConduct;
  double KMinFrozenSoil = -1;
  double LogKMinFrozenSoil = -20;
  double FreezingTmin = -10;
  double DryConductivityFactor = -1;
  double WetConductivityFactor = -1;
  int FreezingSteps = 1000;
  std::vector<std::vector<double>> LiquidFractionTable;
  std::vector<std::vector<double>> LiquidFractionSlopeTable;
  std::vector<std::vector<double>> FreezingShiftTable;
  // Per layer: the factor its freezing tables were built with (0 until they are built).
  std::vector<double> FreezingFactor;

 private:
  // LiquidFractionAt at or below 0 °C.
  void LiquidFractionBelowZero(int layer, double temperature, double waterContent, double& liquid,
                               double& slope) const;
  // The same from the shifted temperature. Within the tables inline: the heat step asks for it
  // at every layer and temperature it tries, and the call cost a third of the look-up.
  void LiquidFractionShiftedBelowZero(int layer, double shifted, double& liquid, double& slope) const;
  // LiquidFractionShiftedBelowZero colder than the tables reach (shifted <= FreezingTmin).
  void LiquidFractionBeyondTables(int layer, double shifted, double& liquid, double& slope) const;
  // k with table[k] > value >= table[k + 1], for a table falling from index 1 to kTableSize and
  // table[1] > value > table[kTableSize]. Indices stay in 1 .. kTableSize - 1 whatever the value.
  static int FallingBracket(const HeadTable& table, double value);
  // k with heads[k] < head <= heads[k + 1], for rising heads and heads[1] < head < heads[kTableSize].
  static int RisingBracket(const HeadTable& heads, double head);
  // FallingBracket for a falling table, from a guess (see SuctionFromWaterContentNear).
  static int FallingBracketNear(const HeadTable& table, double value, int& bracket);
  static bool Falls(const HeadTable& table);
  // The interpolations of the look-ups within bracket k.
  static double SuctionInBracket(const HeadTable& retention, const HeadTable& heads, double theta, int k);
  static double RelativeInBracket(const HeadTable& abscissa, const HeadTable& relative, double theta, int k);

  // Smallest conductivity the frozen-soil blend takes the logarithm of.
  static constexpr double kMinFrozenConductivity = 1e-23;
  std::vector<TableShapes> shapes;  // by layer

  double* SuParField(int number);
  void AllocateLayerArrays();
  void AllocateTables();
  void ReduceKsatWithinHorizons();
  // Empty when every layer's van Genuchten parameters can be used by the look-ups, else the
  // complaint about the first layer that cannot.
  std::string CheckHydraulicParameters() const;
};

inline int SoilTableEntry::FallingBracket(const HeadTable& table, double value) {
  int low = 1, high = kTableSize;
  while (high - low > 1) {
    const int middle = (low + high) / 2;
    if (value >= table[middle]) {
      high = middle;
    } else {
      low = middle;
    }
  }
  return low;
}

inline int SoilTableEntry::RisingBracket(const HeadTable& heads, double head) {
  int low = 1, high = kTableSize;
  while (high - low > 1) {
    const int middle = (low + high) / 2;
    if (head <= heads[middle]) {
      high = middle;
    } else {
      low = middle;
    }
  }
  return low;
}

// The bisection keeps table[low] > value >= table[high]: in a falling table only one k has
// table[k] > value >= table[k + 1], so a guess that has it is the bisection's result. The guess
// and its two neighbours are tried: the iterations mostly move by a bracket at most.
inline int SoilTableEntry::FallingBracketNear(const HeadTable& table, double value, int& bracket) {
  const int k = bracket;
  if (table[k] > value) {
    if (value >= table[k + 1]) return k;
    if (k + 1 < kTableSize && table[k + 1] > value && value >= table[k + 2]) return bracket = k + 1;
  } else if (k > 1 && table[k - 1] > value && value >= table[k]) {
    return bracket = k - 1;
  }
  bracket = FallingBracket(table, value);
  return bracket;
}

inline bool SoilTableEntry::Falls(const HeadTable& table) {
  bool falls = true;
  for (int k = 1; k < kTableSize; ++k) falls &= table[k + 1] <= table[k];
  return falls;
}

inline bool SoilTableEntry::SuctionFallsWithWater(int layer) const {
  const HeadTable& retention = RetentionTheta[layer];
  const HeadTable& heads = SuctionHeads[layer];
  if (!(heads[1] >= 0)) return false;
  for (int k = 1; k < kTableSize; ++k) {
    if (!(retention[k + 1] <= retention[k]) || !(heads[k + 1] >= heads[k])) return false;
  }
  return true;
}

inline void SoilTableEntry::LiquidFractionShiftedBelowZero(int layer, double shifted, double& liquid,
                                                           double& slope) const {
  const int n = FreezingSteps;
  if (shifted >= 0) {
    liquid = 1;
    slope = 0;
    return;
  }
  if (shifted <= FreezingTmin) {
    LiquidFractionBeyondTables(layer, shifted, liquid, slope);
    return;
  }
  const double y = shifted * n / FreezingTmin;
  int k;
  if (!(y >= 0)) {
    k = 0;
  } else if (y >= n - 1) {
    k = n - 1;
  } else {
    k = static_cast<int>(y);
  }
  const double r = y - k;
  const std::vector<double>& fraction = LiquidFractionTable[layer];
  const std::vector<double>& derivative = LiquidFractionSlopeTable[layer];
  liquid = r * fraction[k + 1] + (1 - r) * fraction[k];
  slope = r * derivative[k + 1] + (1 - r) * derivative[k];
}

inline double SoilTableEntry::SuctionInBracket(const HeadTable& retention, const HeadTable& heads, double theta,
                                               int k) {
  const double w = (theta - retention[k + 1]) / (retention[k] - retention[k + 1]);
  return w * heads[k] + (1 - w) * heads[k + 1];
}

inline double SoilTableEntry::RelativeInBracket(const HeadTable& abscissa, const HeadTable& relative, double theta,
                                                int k) {
  const double w = (theta - abscissa[k + 1]) / (abscissa[k] - abscissa[k + 1]);
  return w * relative[k] + (1 - w) * relative[k + 1];
}

inline double SoilTableEntry::SuctionFromWaterContent(int layer, double theta) const {
  const HeadTable& retention = RetentionTheta[layer];
  const HeadTable& heads = SuctionHeads[layer];
  if (theta <= retention[kTableSize]) return heads[kTableSize];
  if (theta >= retention[1]) return 0;
  return SuctionInBracket(retention, heads, theta, FallingBracket(retention, theta));
}

inline double SoilTableEntry::SuctionFromWaterContentNear(int layer, double theta, int& bracket) const {
  return SuctionNear(RetentionTheta[layer], SuctionHeads[layer], theta, bracket);
}

inline double SoilTableEntry::SuctionNear(const HeadTable& retention, const HeadTable& heads, double theta,
                                          int& bracket) {
  if (theta <= retention[kTableSize]) return heads[kTableSize];
  if (theta >= retention[1]) return 0;
  return SuctionInBracket(retention, heads, theta, FallingBracketNear(retention, theta, bracket));
}

inline double SoilTableEntry::RelativeConductivityFromWaterContent(int layer, double theta1, double theta2) const {
  const double theta = theta2 < theta1 ? theta2 : theta1;
  const HeadTable& abscissa = ConductivityTheta[layer];
  const HeadTable& relative = RelativeConductivity[layer];
  if (theta < abscissa[kTableSize]) return relative[kTableSize];
  if (theta >= abscissa[1]) return 1;
  return RelativeInBracket(abscissa, relative, theta, FallingBracket(abscissa, theta));
}

inline double SoilTableEntry::RelativeConductivityNear(int layer, double theta, int& bracket) const {
  return RelativeNear(ConductivityTheta[layer], RelativeConductivity[layer], theta, bracket);
}

inline double SoilTableEntry::RelativeNear(const HeadTable& abscissa, const HeadTable& relative, double theta,
                                           int& bracket) {
  if (theta < abscissa[kTableSize]) return relative[kTableSize];
  if (theta >= abscissa[1]) return 1;
  return RelativeInBracket(abscissa, relative, theta, FallingBracketNear(abscissa, theta, bracket));
}

inline double SoilTableEntry::WaterContentFromSuction(int layer, double head) const {
  const HeadTable& retention = RetentionTheta[layer];
  const HeadTable& heads = SuctionHeads[layer];
  if (head >= heads[kTableSize]) return retention[kTableSize];
  if (head <= 0) return retention[1];
  const int k = RisingBracket(heads, head);
  // The first heads lie closer than a millimetre: no interpolation between them.
  if (heads[k + 1] - heads[k] < 0.001) return retention[k];
  const double w = (head - heads[k]) / (heads[k + 1] - heads[k]);
  return w * retention[k + 1] + (1 - w) * retention[k];
}

}  // namespace kalmo
