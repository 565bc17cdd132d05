/*
 * Turns the text of one entity block into grid cells to sample. Parse reads the keys, refuses
 * malformed lists, converts each coordinate pair to a column and row, looks up the grid by its ID
 * and decides whether sub-step values are summed. The point vectors run in parallel: index k means
 * the same point in x, y, columns, rows and, where given, levels. Failures end the parse with a
 * message that names the entity once its ID is known.
 */
#include "app/special_output_entity.h"

#include <array>
#include <cctype>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "framework/diagnostics_log.h"
#include "framework/text_helpers.h"

namespace kalmo {

namespace {

// Appends to `list` without clearing it, and returns its whole length rather than the number of
// values added. For "Xcoords = 1.5, 2.5;" and an empty list it adds 1.5 and 2.5 and returns 2. The
// key is found as plain text, so a longer word that contains it matches too.
template <typename T>
int ExtractKeyList(const std::string& text, const std::string& key, std::vector<T>& list, std::string* badToken) {
  const auto at = text.rfind(key);
  if (at == std::string::npos) return 0;
  const auto eq = text.find('=', at);
  if (eq == std::string::npos) return static_cast<int>(list.size());
  // Without a semicolon the values run to the end of the text.
  const auto semicolon = text.find(';', eq);
  const std::string values =
      text.substr(eq + 1, semicolon == std::string::npos ? std::string::npos : semicolon - eq - 1);
  std::vector<std::string> tokens;
  SplitString(values, "\t ;,", tokens, false);
  for (const std::string& token : tokens) {
    if (token.empty()) continue;
    std::istringstream in(token);
    T value{};
    in >> value;
    // The whole token must be the number: "1.5x" or "abc" would silently become a point.
    if ((in.fail() || !(in >> std::ws).eof()) && badToken && badToken->empty()) *badToken = token;
    // A bad token is added as well, with whatever value the stream left, so a caller that needs
    // clean numbers must pass `badToken` and check it. Only the first bad token is kept.
    list.push_back(value);
  }
  return static_cast<int>(list.size());
}

// Grids whose sub-step values are fluxes of that sub-step: their entity sums them.
constexpr std::array<const char*, 22> kSubstepFluxes{"baseflow",
                                                     "irrigation_amounts",
                                                     "macropore_infiltration",
                                                     "groundwater_recharge",
                                                     "Capillar_Uprise",
                                                     "Percolation",
                                                     "DirectRunoffSiltingUp",
                                                     "directflow",
                                                     "interflow",
                                                     "infiltration_excess",
                                                     "total_infiltration",
                                                     "drainage_flow",
                                                     "river_infiltration",
                                                     "river_exfiltration",
                                                     "q_down",
                                                     "SurfaceRoutingFluxes",
                                                     "SurfaceRoutingHead",
                                                     "SurfaceRoutingQIn",
                                                     "SurfaceRoutingQOut",
                                                     "gw_flow_x_",
                                                     "gw_flow_y_",
                                                     "gw_leakage_"};

// The key's value; a missing key is fatal with a message that names it.
void RequireKeyString(DiagnosticsLog& log, const std::string& text, const std::string& key, std::string& value) {
  try {
    ExtractKeyString(text, key, value);
  } catch (const std::out_of_range&) {
    Fatal(log, SpecialOutputEntity::kMissingKeyCode, "Error in section [special_output]: the key ", key,
          " = ...; is missing in the entity block\n", text);
  }
}

// The assignment "key = value" that starts at `at` of an entity block, as written.
std::string AssignmentAt(const std::string& text, std::size_t at) {
  // The closing ";" or "}" is left out: "ID = gw ; Symbol = h;" read from 0 gives "ID = gw".
  const auto end = text.find_first_of(";}", at);
  std::string assignment = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
  while (!assignment.empty() && std::isspace(static_cast<unsigned char>(assignment.back()))) assignment.pop_back();
  return assignment;
}

}  // namespace

// No token string is passed, so a token that is not a number goes unreported here.
int ExtractKeyDoubleList(const std::string& text, const std::string& key, std::vector<double>& list) {
  return ExtractKeyList(text, key, list, nullptr);
}

int ExtractKeyIntList(const std::string& text, const std::string& key, std::vector<int>& list) {
  return ExtractKeyList(text, key, list, nullptr);
}

bool SpecialOutputEntity::PointToColumn(double xIn, double xll, double size, int n, int& column) {
  // With xll 1000 and size 100, x = 1250 gives ceil(2.5) = 3. A point on a border between two
  // columns belongs to the left one: x = 1200 gives 2. The left edge of the grid itself gives 0
  // and counts as outside, while the right edge is inside.
  const double c = std::ceil((xIn - xll) / size);
  // The negated form also turns away NaN, for which every comparison is false. The range is tested
  // before the cast because converting a double that does not fit an int is undefined.
  if (!(c >= 1.0 && c <= static_cast<double>(n))) return false;
  column = static_cast<int>(c);
  return true;
}

bool SpecialOutputEntity::PointToRow(double yIn, double yll, double size, int n, int& row) {
  // Rows count from the top while y grows upwards. With yll 0, size 100 and 10 rows, y = 250 gives
  // 10 - 2 = 8. A point on a border between two rows belongs to the upper one; the bottom edge
  // gives row 10 and the top edge gives 0, which is outside.
  const double r = static_cast<double>(n) - std::floor((yIn - yll) / size);
  if (!(r >= 1.0 && r <= static_cast<double>(n))) return false;
  row = static_cast<int>(r);
  return true;
}

void SpecialOutputEntity::Parse(SpecialOutputFile* owner, DiagnosticsLog* log, const std::string& text,
                                GridTable* table, int ncolsIn, double xll, double yll, double size, int nrowsIn,
                                int /*firstRow*/, int /*lastRow*/, int substeps) {
  file = owner;
  gridTable = table;
  ncols = ncolsIn;
  nrows = nrowsIn;
  xllcorner = xll;
  yllcorner = yll;
  cellsize = size;
  substepCount = substeps;

  // The ID comes first because the later messages use it to name the entity.
  RequireKeyString(*log, text, "ID", ID);
  // Only the first of two values of one key would be read: the other is refused rather than
  // dropped without a word.
  // The entity's text starts behind its "{": the finder is given it back, so its offsets are
  // one beyond those of `text`.
  if (const auto twice = FindDuplicateKey("{" + text)) {
    Fatal(*log, kMissingKeyCode, "Error in section [special_output]: the key ", twice->key,
          " is given twice in the entity ", ID, ": \"", AssignmentAt(text, twice->first - 1), "\" and \"",
          AssignmentAt(text, twice->second - 1), "\"");
  }
  RequireKeyString(*log, text, "Symbol", Symbol);
  // One string serves all three lists, so the message shows the first bad token among X, Y and
  // levels.
  std::string badToken;
  const int xCount = ExtractKeyList(text, "Xcoords", x, &badToken);
  const int yCount = ExtractKeyList(text, "Ycoords", y, &badToken);
  const int levelCount = ExtractKeyList(text, "Level", levels, &badToken);
  // This is tested before the counts because a bad token still counts as a point and would pass
  // them.
  if (!badToken.empty()) {
    Fatal(*log, kMissingKeyCode, "Error in section [special_output]: \"", badToken, "\" in the entity ", ID,
          " is not a number");
  }
  if (xCount != yCount) {
    Fatal(*log, kCoordinateCountCode,
          "Error in section [special_output]: count of X coordinates dos not match the number of Y coordinates for "
          "entity ",
          ID);
  }
  // Levels are optional, but when given there must be one per point, since they are read with the
  // point's index.
  if (levelCount > 0 && levelCount != xCount) {
    Fatal(*log, kLevelCountCode,
          "Error in section [special_output]: number of levels dos not match the number of X and Y coordinates for "
          "entity ",
          ID, ". EIther each point has a level or none has.");
  }

  columns.assign(static_cast<std::size_t>(xCount), 0);
  rows.assign(static_cast<std::size_t>(xCount), 0);
  for (int i = 0; i < xCount; ++i) {
    const auto k = static_cast<std::size_t>(i);
    // The point number in the message counts from 0.
    if (!PointToColumn(x[k], xllcorner, cellsize, ncols, columns[k])) {
      Fatal(*log, kOutsideGridCode, "Error in section [special_output]: x-coordinate ", x[k], ", defined as point ", i,
            " for entity ", ID, ", is located outside the actual grid.");
    }
    if (!PointToRow(y[k], yllcorner, cellsize, nrows, rows[k])) {
      Fatal(*log, kOutsideGridCode, "Error in section [special_output]: y-coordinate ", y[k], ", defined as point ", i,
            " for entity ", ID, ", is located outside the actual grid.");
    }
  }
  pointCount = xCount;

  gridIndex = 0;
  // The scan starts at entry 1, as 0 means none, and ends at the first entry without a file name
  // or grid, so the wanted grid must be registered before that point and before this call. The
  // first match wins. Finding none is no error: gridIndex stays 0 and the points are reported as
  // not sampled.
  for (int i = 1; i < GridTable::kFullIndex; ++i) {
    const GridTableEntry& e = (*gridTable)[i];
    if (e.fileName.empty() || !e.grid) break;
    if (e.name == ID) {
      gridIndex = i;
      break;
    }
  }

  sumOverSubsteps = false;
  // With a single sub-step there is nothing to add up, and the value at the end of the step is
  // taken as for other grids.
  if (substepCount > 1) {
    for (const char* flux : kSubstepFluxes) {
      // A match anywhere in the ID is enough, so "gw_flow_x_1" is found through "gw_flow_x_".
      if (ID.find(flux) != std::string::npos) sumOverSubsteps = true;
    }
  }
}

}  // namespace kalmo
