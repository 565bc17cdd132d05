/*
 * Parses the text of an entity block into its inputs, region weights and output settings, and
 * arranges such weights for the per-cell sum of the kernel. ParseSuperpositionBlock steps through
 * the text with a BlockReader, whose cursor moves forward over the keys of each input, and
 * compares every region list with the RegionRanking. That check makes the position in a list equal
 * to the region's rank, which is what the SuperpositionKernel constructor relies on when it files
 * weights by rank. Grids and weights must be handed to the kernel in the same input order.
 */
#include "meteo/regional_superposition.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "framework/diagnostics_log.h"
#include "framework/text_helpers.h"

namespace kalmo {

// Searches the table backwards from rank to code: with rankOfCode {0, 0, 1, 0, 2}, rank 2 gives
// code 4. Rank 0 marks codes that do not occur, so it is no meaningful argument.
int RegionRanking::CodeOfRank(int rank) const {
  for (std::size_t code = 0; code < rankOfCode.size(); ++code)
    if (rankOfCode[code] == rank) return static_cast<int>(code);
  return 0;
}

namespace {

constexpr const char* kValueSeparators = "\n\r\t ;,";

std::string_view Trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

bool ParseInt(std::string_view text, int& value) {
  // Text cut out between "=" and ";" usually starts with a blank, which from_chars would not skip.
  text = Trimmed(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up. For "3x" the result is false although `value` has already been
  // set to 3, so callers must not use it after a failure.
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

bool ParseDouble(const std::string& token, double& value) {
  if (token.empty()) return false;
  char* end = nullptr;
  value = std::strtod(token.c_str(), &end);
  // Refuses a number with anything behind it, such as "0.5x", instead of taking its leading part.
  return end == token.c_str() + token.size();
}

// Anything after the first word is dropped; text of blanks only gives an empty string, which the
// callers treat as missing.
std::string FirstWord(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_first_of(" \t\r\n", first);
  return std::string(text.substr(first, last == std::string_view::npos ? std::string_view::npos : last - first));
}

// Reads the blocks' key = value pairs, each key searched from where the previous one ended.
class BlockReader {
 public:
  // Only views and references are kept, so the block text, module name and entity name must
  // outlive the reader.
  BlockReader(std::string_view body, DiagnosticsLog& log, const std::string& moduleName, const std::string& entity)
      : body(body), log(log), moduleName(moduleName), entity(entity) {}

  // Looks only behind the cursor, so an input key already read with `advance` is not found again;
  // this is what ends the input loop of ParseSuperpositionBlock.
  bool Has(std::string_view key) const { return body.find(key, cursor) != std::string_view::npos; }

  // The text between the first "=" after the key and the next ";". The key must be there;
  // `advance` moves the cursor behind the key, otherwise the next search starts where this
  // one did (the output keys may come in any order).
  std::string Value(std::string_view key, bool advance) {
    const auto at = body.find(key, cursor);
    if (at == std::string_view::npos) Missing(key, "");
    // "key=value" is accepted as well as "key = value".
    const auto equals = body.find('=', at + key.size());
    if (equals == std::string_view::npos) Missing(key, "with \"=\" ");
    const auto end = body.find(';', equals + 1);
    if (end == std::string_view::npos) Missing(key, "with \";\" ");
    // The cursor stops behind the key, not behind its value. It moves only once "=" and ";" have
    // been found.
    if (advance) cursor = at + key.size();
    return std::string(body.substr(equals + 1, end - equals - 1));
  }

  std::string Word(std::string_view key, bool advance) {
    std::string word = FirstWord(Value(key, advance));
    if (word.empty()) Missing(key, "with a value ");
    return word;
  }

  // Leaves the cursor where it is, so it suits the output keys, which are all searched from the
  // same place.
  int Integer(std::string_view key) {
    int v = 0;
    if (!ParseInt(Value(key, false), v)) Missing(key, "with an integer value ");
    return v;
  }

 private:
  [[noreturn]] void Missing(std::string_view key, const char* what) {
    Fatal(log, 17, "error in control file, ", "section [", moduleName, "] entity ", entity, "; key \"",
          std::string(key), "\" ", what, "not found!");
  }

  std::string_view body;
  std::size_t cursor = 0;
  DiagnosticsLog& log;
  const std::string& moduleName;
  const std::string& entity;
};

}  // namespace

bool ParseEntityCount(const std::string& line, int& count) {
  if (line.find("NumberOfEntities") == std::string::npos) return false;
  const auto equals = line.find('=');
  if (equals == std::string::npos) return false;
  const auto end = line.find(';', equals + 1);
  if (end == std::string::npos) return false;
  // Parsed into a local variable, so `count` keeps its old value whenever false is returned.
  int n = 0;
  if (!ParseInt(std::string_view(line).substr(equals + 1, end - equals - 1), n) || n < 0) return false;
  count = n;
  return true;
}

SuperpositionBlock ParseSuperpositionBlock(const std::string& text, const RegionRanking& regions, DiagnosticsLog& log,
                                           const std::string& moduleName,
                                           const std::function<int(const std::string&)>& requireGrid) {
  SuperpositionBlock block;
  const auto open = text.find('{');
  // Without a "{" the searched part has length 0 and the name stays empty; both cases end in the
  // same message.
  block.name = FirstWord(std::string_view(text).substr(0, open == std::string::npos ? 0 : open));
  if (open == std::string::npos || block.name.empty())
    Fatal(log, 17, "error in control file, ", "section [", moduleName, "]; entity name followed by \"{\" ",
          "not found!");
  // When the closing brace is absent, the body runs to the end of the text.
  const auto close = text.find('}', open + 1);
  const std::string_view body =
      std::string_view(text).substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);

  BlockReader reader(body, log, moduleName, block.name);
  const int R = regions.count;
  // Each pass reads one input and needs its keys in the order entityinputgrid, regions, weights,
  // because every read moves the cursor on. A block without inputs skips the loop and yields an
  // empty list.
  while (reader.Has("entityinputgrid")) {
    SuperpositionInputSpec input;
    input.gridName = reader.Word("entityinputgrid", true);
    input.gridIndex = requireGrid(input.gridName);

    std::vector<std::string> tokens;
    SplitString(reader.Value("regions", true), kValueSeparators, tokens, false);
    const int count = static_cast<int>(tokens.size());
    // Comparing the counts first keeps the index p - 1 below within the tokens.
    if (count != R)
      Fatal(log, 134, "\nerror reading regions in ", moduleName, " entity: ", block.name, ", inputgrid ",
            input.gridName, "\nThe number of regions here (", count, ") does not equal the number of",
            "\nregions in the regiongrid (", R, ")\n");
    for (int p = 1; p <= R; ++p) {
      const std::string& token = tokens[static_cast<std::size_t>(p - 1)];
      int code = 0;
      // A token that is not an integer gets rank 0, just like a code absent from the region grid,
      // so both lead to the same message.
      const int rank = ParseInt(token, code) ? regions.RankOf(code) : 0;
      if (rank == 0) {
        Fatal(log, 134, "\nerror reading regions in ", moduleName, " entity: ", block.name, ", inputgrid ",
              input.gridName, "\nregion on position ", p, " was read as ", token,
              "\nThere is now region with this code in the region grid\n",
              "\nOnly the region codes from the region grid must be listet in ascending order here\n",
              "regardless of their actual weight for this superposition instance\n");
      }
      // For region codes 2, 5, 9 the list "2 9 5" fails at position 2: code 9 has rank 3, and the
      // message names CodeOfRank(2) = 5. A repeated code fails too, so with R entries each region
      // occurs exactly once.
      if (rank != p) {
        Fatal(log, 134, "\nerror reading regions in ", moduleName, " entity: ", block.name, ", inputgrid ",
              input.gridName, "\nregion on position ", p, " in the region list should have value ",
              regions.CodeOfRank(p), "\nbut was read as ", code,
              "\nAll regions must be listet in ascending order here\n",
              "regardless of their actual weight for this superposition instance\n");
      }
      input.regionCodes.push_back(code);
    }

    tokens.clear();
    SplitString(reader.Value("weights", true), kValueSeparators, tokens, false);
    const int weightCount = static_cast<int>(tokens.size());
    if (weightCount != R)
      Fatal(log, 135, "\nerror reading weights for regions in ", moduleName, " entity: ", block.name, ", inputgrid ",
            input.gridName, "\nThe number of regions (", R, ") does not equal the number of weights (", weightCount,
            ")\n");
    // Weight p belongs to the region of rank p, since the region list has just been proved to run
    // in rank order.
    for (int p = 1; p <= R; ++p) {
      double w = 0.0;
      const std::string& token = tokens[static_cast<std::size_t>(p - 1)];
      if (!ParseDouble(token, w))
        Fatal(log, 135, "\nerror reading weights for regions in ", moduleName, " entity: ", block.name, ", inputgrid ",
              input.gridName, "\nweight on position ", p, " is not a number: ", token, "\n");
      input.weights.push_back(w);
    }
    block.inputs.push_back(std::move(input));
  }

  // The cursor now stands behind the last "weights" key, so the four output keys must come after
  // the last input, in whatever order among themselves.
  block.outputGrid = reader.Word("outputgrid", false);
  block.writeCode = reader.Integer("writecode");
  block.outputTable = reader.Word("outputtable", false);
  block.statCode = reader.Integer("statcode");
  return block;
}

// The size of `weightsByRank` is taken from the member `inputs`, not from the moved-from
// parameter, so `inputs` must stay declared before it in the class. An empty ranking gives
// maxRegionCode -1, and every code then counts as unknown.
SuperpositionKernel::SuperpositionKernel(std::vector<GridMatrix> inputGrids,
                                         const std::vector<std::vector<double>>& weights, const RegionRanking& regions,
                                         const RegionTransitionGrids& transition)
    : inputs(std::move(inputGrids)),
      weightsByRank((static_cast<std::size_t>(regions.count) + 1) * inputs.size(), 0.0),
      rankOfCode(regions.rankOfCode),
      maxRegionCode(static_cast<int>(regions.rankOfCode.size()) - 1),
      regionCount(regions.count),
      transition(transition) {
  // Puts the weights of all inputs for one rank side by side, as AddTerm reads them: with 3
  // inputs, rank 2 of input 1 goes to 2 * 3 + 1 = 7, taken from weights[1][1]. `weights` needs an
  // entry for each input; ranks beyond a short list keep weight 0.
  for (std::size_t k = 0; k < inputs.size(); ++k)
    for (int q = 1; q <= regionCount && static_cast<std::size_t>(q) <= weights[k].size(); ++q)
      weightsByRank[static_cast<std::size_t>(q) * inputs.size() + k] = weights[k][static_cast<std::size_t>(q - 1)];
}

}  // namespace kalmo
