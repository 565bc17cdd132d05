#pragma once
// The regional superposition sub-model: the entities of "[RegionalSuperposition]", each a
// grid made every step as region-weighted sum of existing grids (for instance interpolated
// meteorological fields), found by later sub-models under the entity's name.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/statistics_registry.h"
#include "framework/submodel_context.h"
#include "framework/teilmodellklasse.h"
#include "meteo/regional_superposition.h"
#include "meteo/superposition_entity.h"

namespace kalmo {

// What the superposition needs beyond the shared context: the statistics registry and the
// set-up's ranking of the region grid, and the zone codes of [output_list].
struct RegionalSuperpositionSettings {
  StatisticsRegistryEntry* registry = nullptr;
  int registrySize = 0;
  int regionCount = 0;  // R
  int maxRegionCode = 0;
  const std::vector<int>* regionRankTable = nullptr;  // codes 0..maxRegionCode -> rank 1..R, 0 absent
  int outputListCount = 0;
  const std::vector<int>* outputListCodes = nullptr;  // 1..outputListCount
};

class RegionalSuperposition : public teilmodellklasse {
 public:
  // Error code when the module is on but the set-up has no region ranking to weight with.
  static constexpr int kNoRegionGridCode = 136;

  // Reads "[RegionalSuperposition]" (required) and its entity blocks. Failures are FATAL
  // entries and thrown int codes (no error out-parameter); nothing stays registered then.
  RegionalSuperposition(const SubmodelContext& context, const RegionalSuperpositionSettings& settings);
  ~RegionalSuperposition() override;

  // Stores the date (without a step log line); with the module on, computes every entity.
  int RunTimeStep(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year) override;
  void DeleteModule() override;
  virtual void WriteOutput();
  virtual void FlushBuffers();

  int EntityCount() const { return static_cast<int>(entities.size()); }
  cSuperposition& Entity(int i) { return *entities[static_cast<std::size_t>(i)]; }

  // Shared with the entities.
  StatisticsRegistryEntry* registry = nullptr;
  int registrySize = 0;
  RegionRanking regions;
  int outputListCount = 0;
  const std::vector<int>* outputListCodes = nullptr;

 private:
  void ReadEntities();
  std::string ReadEntityBlock();
  void ReleaseEntities();

  int constructionCode = 0;
  std::vector<std::unique_ptr<cSuperposition>> entities;
};

}  // namespace kalmo
