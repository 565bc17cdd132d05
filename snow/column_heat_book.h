#pragma once
// The heat book of one cell's time step, the record its transitions book into while the column
// is computed; the column layer state adds it to the cell's sums once the step is done.

namespace kalmo {

// J/m²: what the heat steps let in at the surface and the lower boundary and refused, the heat of
// the water that left the snow pack, and the heat of the water the water steps moved (`water`:
// water entering, leaving and moving through the layers, each booked where it moves at the
// temperature of the layer it enters or leaves, and the standing water freezing into the pack).
struct ColumnHeatBook {
  double surface = 0, lower = 0, refused = 0, leaving = 0, water = 0;
};

}  // namespace kalmo
