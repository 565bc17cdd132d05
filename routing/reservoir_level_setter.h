#pragma once
// What data assimilation needs of the reservoirs and lakes of the routing network: whether a
// lake code belongs to one of them, and setting one to an observed water level. The routing
// holds its reservoirs on rank 0 only, so both are asked there only.

namespace kalmo {

class ReservoirLevelSetter {
 public:
  virtual ~ReservoirLevelSetter() = default;
  // True when the network has a reservoir or lake element with this lake code.
  virtual bool HasReservoir(int lakeId) const = 0;
  // Sets the first element with this lake code to `level` (m a.s.l.): its volume from its
  // level-volume relation, its content and lake level, and the ponding storage of its lake
  // cells in rank 0's whole grid (sent on to the owning processes by the caller).
  virtual void SetLakeLevel(int lakeId, double level) = 0;
};

}  // namespace kalmo
