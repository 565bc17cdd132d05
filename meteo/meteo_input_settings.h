#pragma once
// The values of the run that the application hands to every meteorological input object:
// those every sub-model receives, and the few only the inputs need.

#include <string>
#include <vector>

#include "framework/submodel_context.h"
#include "meteo/record_date.h"

namespace kalmo {

struct StatisticsRegistryEntry;

struct MeteoInputSettings {
  SubmodelContext context;
  StatisticsRegistryEntry* registry = nullptr;
  int registrySize = 0;
  RecordDate start;  // of the run
  // Zone codes of [output_list] (1-based) for the statistics that print selected zones.
  int outputListCount = 0;
  const std::vector<int>* outputListCodes = nullptr;
};

}  // namespace kalmo
