#pragma once
// One multilayer land use of "[multilayer_landuse]": the land-use codes of its vegetation
// layers (layer 1 receives the water input first) and two light parameters.

#include <string>
#include <vector>

#include "framework/diagnostics_log.h"
#include "tables/block_text.h"

namespace kalmo {

class MultilayerLanduseEntry {
 public:
  MultilayerLanduseEntry() = default;
  explicit MultilayerLanduseEntry(int codeIn) : code(codeIn) {}

  // Reads one block ("code name { Landuse_Layers = a, b; k_extinct = ..; LAI_scale = ..; }").
  // Without "Landuse_Layers": code 112; any other failure: code 110.
  void ParseBlock(DiagnosticsLog& log, const std::string& blockText);
  // Names the lines of the block being parsed in messages (set by the reader; may be empty).
  block_text::BlockLineName blockLineName;
  // Value of `key` split at "," and ";": the integers in layers[1 .. count], the count in
  // layers[0] and in `count`; pieces that are no integer are skipped.
  static void ParseLayerList(const std::string& blockText, const std::string& key, std::vector<int>& layers,
                             int& count);

  const std::string& GetName() const { return name; }
  int GetCode() const { return code; }
  int GetLayerCount() const { return layerCount; }
  // Land-use code (after the code check: land-use table index) of layer 1 .. count.
  int GetLayer(int layer) const { return Landuse_Layers.at(static_cast<std::size_t>(layer)); }
  int GetLayerAsRead(int layer) const { return layersAsRead.at(static_cast<std::size_t>(layer)); }
  int GetCodeAsRead() const { return codeAsRead; }
  double GetKExtinct() const { return k_extinct; }
  double GetLAIScale() const { return LAI_scale; }

  std::string name;
  int code = 0;                     // in element 0 of a table: the number of entries
  std::vector<int> Landuse_Layers;  // element 0 the layer count, then one code per layer
  int layerCount = 1;
  std::vector<int> layersAsRead;
  int codeAsRead = 0;
  double k_extinct = 0.3;
  double LAI_scale = 10.0;
};

}  // namespace kalmo
