#pragma once
// The snow layers a soil column carries on top: one view of one cell's layer state, and the
// list of everything that changes it. The layers live in the soil model's ColumnLayerState
// (column_layer_state.h), which the snow model is handed; every change of a pack's layers goes
// through one of the state's transitions below, each on kernels that are plain functions of this
// view (no I/O, no MPI, no allocation).
//
// One time step of a pack, in the order the model meets it:
//  1. The snow model adds new snow or takes its losses through the state: AddSnow, MeltSnow and
//     StartOutflow (column_layer_state.h, on AddToSnowLayers of snow_layer_stack.h), which book
//     the heat they bring and take in the state's book of the column.
//  2. The soil model's column takes the layers up through the state: LoadPack (on LoadSnowLayers
//     of snow_percolation.h) gives each layer with ice the snow type's density, the thickness
//     that goes with it and brings it back onto the freezing curve; the column copies the
//     densities (its water contents), thickness and temperatures into its work vectors (its
//     layers -S + 1 .. 0).
//  3. Inside each inner step: the heat step changes the layers' temperatures and liquid share in
//     the work vectors, the water step moves liquid water through them, and the state's
//     PercolatePack (on PercolateSnowWater) splits each layer's water into ice and liquid,
//     drains, empties and merges layers on a view whose thickness, density and temperature are
//     the work vectors.
//  4. The column hands back the densities, thickness and temperatures; water that froze on the
//     ground joins the lowest layer as ice (FreezeIntoBase, on AddIceToLowestLayer), StorePack
//     sums the pack for the snow model, and CloseStep adds the heat the column's step booked to
//     the state's book of the column.
//
// Arrays are indexed by level 0 .. count: levels 1 .. count are the layers (1 at the top). Level
// 0 of `solid` holds the sum of the layers, level 0 of `liquid` the water leaving the pack at its
// bottom. An empty layer holds -9999 in thickness, density and temperature and no water.

namespace kalmo {

inline constexpr double kSnowLayerEmpty = -9999.0;

struct SnowLayers {
  int count = 0;                // S
  double* solid = nullptr;      // ice, water equivalent in mm
  double* liquid = nullptr;     // liquid water, mm
  double* thickness = nullptr;  // m
  // Water (ice and liquid) per volume, as a fraction of the density of water: the layer's
  // density and its water content θ are this one number.
  double* density = nullptr;
  double* temperature = nullptr;  // °C; null without heat transfer
  double* upperIndex = nullptr;   // uppermost layer holding ice, count + 1 without; may be null

  double SolidSum() const {
    double sum = 0;
    for (int k = count; k >= 1; --k) sum += solid[k];
    return sum;
  }
  double LiquidSum() const {
    double sum = 0;
    for (int k = count; k >= 1; --k) sum += liquid[k];
    return sum;
  }
  // The uppermost layer holding ice, count + 1 without.
  int UppermostWithIce() const {
    for (int k = 1; k <= count; ++k) {
      if (solid[k] > 0) return k;
    }
    return count + 1;
  }
  // How many layers hold ice without a layer free of ice beneath them, from the lowest up.
  int IceLayersFromBottom() const {
    int n = 0;
    for (int k = count; k >= 1 && solid[k] > 0; --k) ++n;
    return n;
  }
};

// The view of one cell of the layer stacks ([row][column][layer]); the temperatures and the
// uppermost index may be missing.
inline SnowLayers SnowLayersAt(int count, double*** solid, double*** liquid, double*** thickness, double*** density,
                               double*** temperature, double** upperIndex, int r, int c) {
  SnowLayers s;
  s.count = count;
  s.solid = solid[r][c];
  s.liquid = liquid[r][c];
  s.thickness = thickness[r][c];
  s.density = density[r][c];
  s.temperature = temperature ? temperature[r][c] : nullptr;
  s.upperIndex = upperIndex ? &upperIndex[r][c] : nullptr;
  return s;
}

}  // namespace kalmo
