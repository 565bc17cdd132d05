#include "routing/routing_reservoir_levels.h"

#include <vector>

#include "routing/abflussmodellklasse.h"
#include "routing/sp_class.h"

namespace kalmo {

SP_class* RoutingReservoirLevels::Find(int lakeId) const {
  std::vector<SP_class*> list;
  routing.CollectReservoirs(list);
  for (SP_class* element : list)
    // Only a lake has a level-volume relation to set a level through.
    if (element != nullptr && element->lakeModelOn != 0 && element->lakeCode == lakeId) return element;
  return nullptr;
}

bool RoutingReservoirLevels::HasReservoir(int lakeId) const { return Find(lakeId) != nullptr; }

void RoutingReservoirLevels::SetLakeLevel(int lakeId, double level) {
  SP_class* element = Find(lakeId);
  if (element == nullptr) return;
  const double volume = element->LevelToVolume(level);
  // The flat surface over the lake cells, then the observed level itself: the table's
  // round trip would otherwise move it by its interpolation error.
  element->SetLakeLevel(volume);
  if (!element->content.empty()) element->content[0] = volume;
  element->lakeLevel = level;
}

}  // namespace kalmo
