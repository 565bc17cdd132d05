#pragma once
// Observed lake levels set on the reservoirs and lakes of the discharge routing (rank 0).

#include "routing/reservoir_level_setter.h"

namespace kalmo {

class abflussmodellklasse;
class SP_class;

class RoutingReservoirLevels final : public ReservoirLevelSetter {
 public:
  explicit RoutingReservoirLevels(abflussmodellklasse& routing) : routing(routing) {}
  bool HasReservoir(int lakeId) const override;
  void SetLakeLevel(int lakeId, double level) override;

 private:
  // The first lake element of the network with this lake code, or none.
  SP_class* Find(int lakeId) const;
  abflussmodellklasse& routing;
};

}  // namespace kalmo
