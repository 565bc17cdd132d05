/*
 * Keeps one constant table of bounds and answers questions about it. RangeOf and GridRange search
 * it from the front and hand out a reference or pointer into the table itself, while RangeProblem
 * judges a value against an entry obtained that way. A missing entry is treated differently by the
 * two lookups: RangeOf throws, GridRange returns nullptr. Nothing here changes at run time, so the
 * calls need no order and the entries handed out stay valid for the whole run.
 */
#include "framework/parameter_ranges.h"

#include <array>
#include <cmath>
#include <sstream>
#include <stdexcept>

namespace kalmo {

namespace {

// Grids with a layer number k name their first layer's identifier with "_k".
constexpr std::array kRanges{
    // Soil types (also the snow types of [LayeredSnowProperties], which share the block).
    ParameterRange{"[soil_table]", "ksat", 0.0, 1.0, "m/s"},
    ParameterRange{"[soil_table]", "theta_sat", 0.01, 1.0, "-"},
    ParameterRange{"[soil_table]", "theta_res", 0.0, 1.0, "-"},
    ParameterRange{"[soil_table]", "alpha", 0.0, 1e5, "1/m"},
    ParameterRange{"[soil_table]", "Par_n", 1.0, 100.0, "-"},
    ParameterRange{"[soil_table]", "Par_m", 0.0, 1.0, "-"},
    ParameterRange{"[soil_table]", "Par_tau", -100.0, 100.0, "-"},
    ParameterRange{"[soil_table]", "thickness", 0.0, 100.0, "m"},
    ParameterRange{"[soil_table]", "k_recession", 0.0, 100.0, "-"},
    ParameterRange{"[soil_table]", "EvapMaxDepth", 0.0, 100.0, "m"},
    ParameterRange{"[soil_table]", "ThicknessScaling", 0.0, 1000.0, "-"},
    ParameterRange{"[soil_table]", "MaxInterflowDepth", 0.0, 10000.0, "m"},
    ParameterRange{"[soil_table]", "PMacroThresh", 0.0, 1e6, "mm/h"},
    ParameterRange{"[soil_table]", "MacroCapacity", 0.0, 1e6, "mm/h"},
    ParameterRange{"[soil_table]", "CapacityRedu", 0.0, 1.0, "-"},
    ParameterRange{"[soil_table]", "MacroDepth", 0.0, 100.0, "m"},
    ParameterRange{"[soil_table]", "DryHeatCapacity", -1.0, 1e5, "J/(kg K)"},
    ParameterRange{"[soil_table]", "DryDensity", -1.0, 1e5, "kg/m3"},
    ParameterRange{"[soil_table]", "DryThermalConduct", -1.0, 1000.0, "W/(m K)"},
    ParameterRange{"[soil_table]", "KMinFrozenSoil", -1.0, 1.0, "m/s"},
    ParameterRange{"[soil_table]", "maxratio", 0.0, 1e15, "-"},
    ParameterRange{"[soil_table]", "FCap", 0.0, 100.0, "%"},
    ParameterRange{"[soil_table]", "mSB", 0.0, 100.0, "%"},
    ParameterRange{"[soil_table]", "ksat_topmodel", 0.0, 1.0, "m/s"},
    ParameterRange{"[soil_table]", "suction", 0.0, 1e6, "mm"},
    // Land uses.
    ParameterRange{"[landuse_table]", "RootDist", 0.0, 100.0, "-"},
    ParameterRange{"[landuse_table]", "TReduWet", 0.0, 1.0, "-"},
    ParameterRange{"[landuse_table]", "LimitReduWet", 0.0, 1.0, "-"},
    ParameterRange{"[landuse_table]", "ETPHamonFactor", 0.0, 100.0, "-"},
    ParameterRange{"[landuse_table]", "HReduDry", 0.0, 10000.0, "m"},
    ParameterRange{"[landuse_table]", "IntercepCap", -1.0, 1000.0, "mm"},
    ParameterRange{"[landuse_table]", "StressFactorDynPhen", 0.0, 1000.0, "-"},
    ParameterRange{"[landuse_table]", "Albedo", 0.0, 1.0, "-"},
    ParameterRange{"[landuse_table]", "rsc", 0.0, 1e5, "s/m"},
    ParameterRange{"[landuse_table]", "rs_interception", 0.0, 1e5, "s/m"},
    ParameterRange{"[landuse_table]", "rs_evaporation", 0.0, 1e5, "s/m"},
    ParameterRange{"[landuse_table]", "LAI", 0.0, 100.0, "m2/m2"},
    ParameterRange{"[landuse_table]", "Z0", 0.0, 100.0, "m"},
    ParameterRange{"[landuse_table]", "VCF", 0.0, 1.0, "-"},
    ParameterRange{"[landuse_table]", "RootDepth", 0.0, 100.0, "m"},
    ParameterRange{"[landuse_table]", "AltDep", -1.0, 1.0, "days/m"},
    ParameterRange{"[landuse_table]", "SR_CropDistX", 0.0, 1000.0, "m"},
    ParameterRange{"[landuse_table]", "SR_CropDistY", 0.0, 1000.0, "m"},
    ParameterRange{"[landuse_table]", "SR_K_ST", 0.0, 1e6, "-"},
    ParameterRange{"[landuse_table]", "SR_C_WR", 0.0, 1e6, "-"},
    ParameterRange{"[landuse_table]", "SR_StemDiameter", 0.0, 100.0, "m"},
    ParameterRange{"[landuse_table]", "SR_ResidCovrg", 0.0, 1.0, "-"},
    ParameterRange{"[multilayer_landuse]", "k_extinct", 0.0, 100.0, "-"},
    ParameterRange{"[multilayer_landuse]", "LAI_scale", 0.0, 1e6, "-"},
    // Sections.
    ParameterRange{"[coordinates]", "latitude", -90.0, 90.0, "degrees"},
    ParameterRange{"[coordinates]", "longitude", -360.0, 360.0, "degrees"},
    ParameterRange{"[coordinates]", "reference meridian", -360.0, 360.0, "degrees"},
    ParameterRange{"[snow_model]", "C0", 0.0, 100.0, "mm/(°C day)"},
    ParameterRange{"[snow_model]", "C1", 0.0, 100.0, "mm/(°C day)"},
    ParameterRange{"[snow_model]", "C2", 0.0, 100.0, "mm s/(m °C day)"},
    ParameterRange{"[snow_model]", "CWH", 0.0, 1.0, "-"},
    ParameterRange{"[snow_model]", "RMFMIN", 0.0, 100.0, "mm/(°C day)"},
    ParameterRange{"[snow_model]", "RMFMAX", 0.0, 100.0, "mm/(°C day)"},
    ParameterRange{"[snow_model]", "ALBsnow_min", 0.0, 1.0, "-"},
    ParameterRange{"[snow_model]", "ALBsnow_max", 0.0, 1.0, "-"},
    // Parameter grids, checked cell by cell inside the domain (nodata: no such parameter).
    ParameterRange{"[standard_grids]", "river_depth", 0.0, 1000.0, "m"},
    ParameterRange{"[standard_grids]", "river_width", 0.0, 1e5, "m"},
    ParameterRange{"[standard_grids]", "kolmation", 0.0, 1.0, "1/s"},
    ParameterRange{"[standard_grids]", "gw_kolmation_k", 0.0, 1.0, "1/s"},
    ParameterRange{"[standard_grids]", "gw_1_colmation_frozen", 0.0, 1.0, "1/s"},
    ParameterRange{"[standard_grids]", "gw_1_colmation_unfrozen", 0.0, 1.0, "1/s"},
    ParameterRange{"[standard_grids]", "gw_k_x_k", 0.0, 10.0, "m/s"},
    ParameterRange{"[standard_grids]", "gw_k_y_k", 0.0, 10.0, "m/s"},
    ParameterRange{"[standard_grids]", "aquifer_thickness_k", 0.0, 10000.0, "m"},
    ParameterRange{"[standard_grids]", "gw_storage_coeff_k", 0.0, 1.0, "-"},
};

}  // namespace

// The span views the static table without copying it, so the order of the entries above is the
// order every caller sees.
std::span<const ParameterRange> ParameterRanges() { return kRanges; }

// Both strings must match exactly, with case and brackets. Layer numbers are not translated here:
// "gw_k_x_2" in "[standard_grids]" would throw, whereas GridRange finds it.
const ParameterRange& RangeOf(std::string_view where, std::string_view key) {
  for (const ParameterRange& r : kRanges) {
    if (where == r.where && key == r.key) return r;
  }
  throw std::logic_error("no range for " + std::string(key) + " in " + std::string(where));
}

// Tries the name as it stands first, so "gw_1_colmation_frozen", whose digit is part of the
// identifier, matches its own entry directly.
const ParameterRange* GridRange(std::string_view gridName) {
  std::string name(gridName);
  // Despite its name, this is the index of the last character that is not a digit: 6, the
  // underscore, in "gw_k_x_2". It is npos for an empty name or one made of digits alone.
  const auto digits = name.find_last_not_of("0123456789");
  // The first pass looks for the literal name, the second for the name with its layer number
  // replaced. The index found above stays right for the second pass, because the replacement
  // leaves everything up to the underscore unchanged.
  for (int pass = 0; pass < 2; ++pass) {
    for (const ParameterRange& r : kRanges) {
      if (std::string_view(r.where) == "[standard_grids]" && name == r.key) return &r;
    }
    // Only a name ending in an underscore and at least one digit goes on to the second pass.
    // "river_level" has no trailing digits and "river2" no underscore before them, so both end
    // here with nullptr.
    if (digits == std::string::npos || digits + 1 == name.size() || name[digits] != '_') return nullptr;
    // Replaces the whole number, however many digits it has: "gw_k_x_12" keeps its first 7
    // characters and becomes "gw_k_x_k".
    name = name.substr(0, digits + 1) + "k";
  }
  // Reached when the name with "k" has no entry either.
  return nullptr;
}

// Knows nothing of nodata: -9999 for river_depth would be reported as out of range, so a caller
// that accepts nodata cells has to skip them before asking.
std::string RangeProblem(const ParameterRange& range, double value) {
  std::ostringstream why;
  // Has to come before the comparisons: NaN is neither below the lowest nor above the highest
  // value, so it would otherwise reach the last branch and pass.
  if (!std::isfinite(value)) {
    why << value << " is not a finite number";
  } else if (value < range.lowest || value > range.highest) {
    // Both bounds belong to the range: a theta_sat of 0.01 or 1 passes, while 1.2 gives "1.2 lies
    // outside the range of theta_sat, 0.01 .. 1", without a unit because its unit is "-".
    why << value << " lies outside the range of " << range.key << ", " << range.lowest << " .. " << range.highest;
    if (std::string_view(range.unit) != "-") why << " " << range.unit;
  } else {
    return {};
  }
  return why.str();
}

}  // namespace kalmo
