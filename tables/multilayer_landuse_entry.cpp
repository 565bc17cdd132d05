/*
 * Parses one multilayer land-use block into its code, name, layer codes and two light parameters.
 * ParseBlock insists on the layer key first, then reads the head, the layer list and the optional
 * numbers. A failure on the way is thrown as an int, and the handler at the end turns it into the
 * one fatal message that shows the block. Where more is known about the cause, it is logged before
 * that throw.
 */
#include "tables/multilayer_landuse_entry.h"

#include <new>
#include <sstream>
#include <utility>

#include "framework/parameter_ranges.h"
#include "framework/text_helpers.h"
#include "tables/block_text.h"

namespace kalmo {

namespace {

constexpr int kBlockError = 110;

}  // namespace

// The list is emptied first, so an absent key leaves count 0. Skipped pieces leave no gap: "3,x,5"
// gives layers {2, 3, 5} and count 2.
void MultilayerLanduseEntry::ParseLayerList(const std::string& blockText, const std::string& key,
                                            std::vector<int>& layers, int& count) {
  layers.assign(1, 0);
  count = 0;
  const auto text = block_text::KeyValueText(blockText, key);
  if (!text) return;
  std::vector<std::string> pieces;
  SplitString(*text, ",;", pieces, false);
  for (const std::string& piece : pieces) {
    int value = 0;
    if (block_text::ReadWholeInt(piece, value)) layers.push_back(value);
  }
  count = static_cast<int>(layers.size()) - 1;
  layers[0] = count;
}

void MultilayerLanduseEntry::ParseBlock(DiagnosticsLog& log, const std::string& blockText) {
  if (blockText.find("Landuse_Layers") == std::string::npos) {
    Fatal(log, 112, "multiple landuse table: parameter Landuse_Layers not found ", blockText);
  }
  try {
    std::istringstream start(blockText);
    std::string codeText;
    start >> codeText >> name;
    if (!start || !block_text::ReadWholeInt(codeText, code)) throw kBlockError;
    codeAsRead = code;
    int count = 0;
    ParseLayerList(blockText, "Landuse_Layers", Landuse_Layers, count);
    // A multilayer land use without any layer could not be split into layer grids.
    if (count < 1) throw kBlockError;
    layerCount = count;
    // Kept as written, because the code check later puts table indexes in place of the codes in
    // Landuse_Layers.
    layersAsRead = Landuse_Layers;
    if (const auto twice = FindDuplicateKey(blockText)) {
      LogEntry(log, "FATAL: ", "multilayer_landuse_table code ", code, ": the key \"", twice->key, "\" is given twice",
               block_text::PlaceInBlock(blockLineName, blockText, twice->first), " and",
               block_text::PlaceInBlock(blockLineName, blockText, twice->second));
      throw kBlockError;
    }
    // Both keys are optional: an absent one leaves the member as it was, by default 0.3 for
    // k_extinct and 10 for LAI_scale. A key that is present must hold one number within its range.
    for (auto [key, target] : {std::pair<const char*, double*>{"k_extinct", &k_extinct}, {"LAI_scale", &LAI_scale}}) {
      const auto text = block_text::KeyValueText(blockText, key);
      if (!text) continue;
      const std::string why = block_text::OneNumberProblem(*text, false);
      if (!why.empty()) {
        LogEntry(log, "FATAL: ", "multilayer_landuse_table code ", code, ": the value of \"", key, "\" (\"", *text,
                 "\") ", why, block_text::PlaceInBlock(blockLineName, blockText, blockText.find(key)));
        throw kBlockError;
      }
      block_text::ReadWholeReal(*text, *target);
      if (const std::string problem = RangeProblem(RangeOf("[multilayer_landuse]", key), *target); !problem.empty()) {
        LogEntry(log, "FATAL: ", "multilayer_landuse_table code ", code, ": ", key, " ", problem,
                 block_text::PlaceInBlock(blockLineName, blockText, blockText.find(key)));
        throw kBlockError;
      }
    }
  } catch (int) {
    Fatal(log, kBlockError, "multilayer_landuse_table code ", code, ": some parameters could not be read\n", blockText);
  } catch (const std::bad_alloc&) {
    Fatal(log, kBlockError, "multilayer_landuse_table code ", code, ": some parameters could not be read\n", blockText);
  }
}

}  // namespace kalmo
