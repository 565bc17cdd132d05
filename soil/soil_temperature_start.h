#pragma once
// The start profile of the soil temperatures after the pre-spin-up, from the temperature at the
// top of the permafrost (TTOP) and the mean air temperature.

#include "framework/modelobject.h"

namespace kalmo {

// Fills t[1..L]. Below 0 °C the soil is frozen from layer k down: t[k] = TTOP and deeper layers
// follow the upward heat flux `q` (W/m²) through conductivity(m, thawed) of each layer, thawed
// where the layer above is above 0 °C; the layers above k are linear in height between the air
// at the surface z[0] and TTOP at z[k]. At or above 0 °C the profile starts at the air
// temperature in layer 1 and follows the flux through thawed layers. thickness(m) is layer m's.
template <class Thickness, class Conductivity>
void PermafrostStartProfile(int layerCount, int k, double ttop, double airTemperature, double q, const double* z,
                            Thickness thickness, Conductivity conductivity, double* t) {
  if (ttop < 0) {
    t[k] = ttop;
    for (int m = k + 1; m <= layerCount; ++m) t[m] = t[m - 1] + thickness(m) * q / conductivity(m, t[m - 1] > 0);
    for (int m = k - 1; m >= 1; --m) t[m] = modelobject::Interpolate(z[0], airTemperature, z[k], ttop, z[m]);
  } else {
    t[1] = airTemperature;
    for (int m = 2; m <= layerCount; ++m) t[m] = t[m - 1] + thickness(m) * q / conductivity(m, true);
  }
}

}  // namespace kalmo
