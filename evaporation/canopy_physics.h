#pragma once
// Formulas of the snow canopy and the canopy energy balance: precipitation phase, snow
// albedo ageing, canopy melt, humidity, radiation, aerodynamic and heat-flux terms. Pure
// functions of their arguments (temperatures in K unless a name says otherwise).

namespace kalmo {

inline constexpr double kStefanBoltzmann = 5.67e-8;
inline constexpr double kMeltPoint = 273.16;

// Splits P by the air temperature tC (°C): all snow at or below T0R - transzone, all rain
// above T0R + transzone, linear in between. The part `liquid` of P (irrigation water, at most P)
// is rain whatever the temperature.
void PartitionPrecipitation(double& snow, double& rain, double tC, double t0r, double transzone, double p,
                            double liquid = 0.0);

// Magnus saturation vapour pressure (hPa) over water at or above 273.15 K, over ice below.
double CanopySaturationVapourPressure(double t);
double ActualVapourPressure(double t, double relativeHumidity);

// Fresh albedo (minimum + range) and age 0 after a snowfall above 1.389e-4 mm/s; otherwise
// decay toward the minimum with the warm (t >= 273.16 K) or cold rate per day. The age
// grows by one step in days either way.
void AgeSnowAlbedo(double& albedo, double& age, double minimum, double range, double warmRate, double coldRate,
                   double snowfall, double t, double stepSeconds);
// Melt index (mm per step) from temperature and net shortwave, the step counted in whole seconds.
double CanopyMeltRate(double stepSeconds, double t, double albedo, double r1, double r2, double temperatureFactor,
                      double radiationFactor);

inline double MaxValue(double a, double b) { return a > b ? a : b; }
inline double MinValue(double a, double b) { return a < b ? a : b; }

double WetBulbTemperature(double t, double relativeHumidity, double elevation);
void PartitionPrecipitationByWetBulb(double& snow, double& rain, double t, double relativeHumidity, double p,
                                     double elevation);

// Sky long-wave radiation (W/m²) with the cloud factor of precipitation and cloudiness n.
double IncomingLongwave(double t, double relativeHumidity, double precipitation, double cloudiness);
// Shortwave absorbed by the canopy with multiple reflection between snow surface and canopy.
double CanopyAbsorbedShortwave(double lai, double radiation, double canopyAlbedo, double surfaceAlbedo);
// Net long-wave of the canopy (both faces emit); a surface temperature of -9999 counts as 273.16 K.
double CanopyNetLongwave(double lai, double surfaceTemperature, double skyLongwave, double canopyTemperature);

double FrictionVelocity(double u);
double DisplacementHeight(double h);
double RoughnessLengthMomentum(double h);
double RoughnessLengthCanopy(double h);
double RoughnessLengthScalar(double h);
double WindAtCanopyTop(double u, double h);
// Neutral aerodynamic resistance (s/m) over a canopy of height h, reference height 15 m; a
// wind of 0 counts as 0.01 m/s.
double CanopyAerodynamicResistance(double h, double u);
inline double StabilityFactorNeutral() { return 1.0; }
double CombineResistances(double r1, double r2);
double BulkRichardsonNumber(double canopyTemperature, double airTemperature, double u, double h);
double NeutralTransferCoefficient(double h);
double BulkTransferCoefficient(double canopyTemperature, double airTemperature, double u, double h);
double SensibleHeatFlux(double h, double density, double heatCapacity, double canopyTemperature, double airTemperature,
                        double u);
double AirPressureFromElevation(double elevation, double t);
double PhaseChangeLatentHeat(double t);
double LatentHeatFlux(double airTemperature, double gasConstant, double canopyTemperature, double relativeHumidity,
                      double canopyResistance, double interceptResistance, double u, double h, double elevation);
double PrecipitationHeatFlux(double airTemperature, double canopyTemperature, double rain, double snow,
                             double stepSeconds, double r1, double r2);
double CanopyHeatStorageFlux(double canopyTemperature, double previousCanopyTemperature, double lai, double h,
                             double stepSeconds);

}  // namespace kalmo
