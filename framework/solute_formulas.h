#pragma once
// Small formulas of solute (tracer) bookkeeping shared by the sub-models; inline, since
// they run per cell and step.

namespace kalmo {

// Solute mass of a water amount.
inline double SoluteMass(double concentration, double amount) { return concentration * amount; }

// Concentration after mixing `amount1` of `concentration1` with `amount2` of
// `concentration2`; 0 when there is no water at all.
inline double MixConcentration(double concentration1, double concentration2, double amount1, double amount2) {
  const double total = amount1 + amount2;
  if (total == 0) return 0;
  return (amount1 * concentration1 + amount2 * concentration2) / total;
}

// Concentration once `lost` of `amount` leaves without its solute (evaporation); 0 when
// all of it leaves.
inline double EnrichConcentration(double concentration, double amount, double lost) {
  if (amount == lost) return 0;
  return amount * concentration / (amount - lost);
}

}  // namespace kalmo
