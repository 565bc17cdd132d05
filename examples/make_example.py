#!/usr/bin/env python3
"""Writes the example basin (control file and inputs) into the folder given.

The basin is a small valley draining north: 40 x 30 cells of 100 m, three sub-basins cut from
the D8 directions at outlet points on the main river (the upper valley with a reservoir, the
middle valley with an intake, the lower valley with the basin's outlet), land use from arable
fields on the valley floor over meadows and forest to alpine pasture, and three soils whose
conductivity falls with depth, so that they give interflow. The pits of the terrain are filled
with a gradient towards the outlet and the river runs on the lowest cells (where the D8 paths
drain 0.3 km2 or more), so surface water finds its way to the river. Groundwater flows in the
saturated soil and in a bedrock layer below it towards the valley, where the river cells, whose
beds lie 1 m below the ground, take it up as base flow. The full set-up starts drained, with the
water table 1.1 m below the ground, the smaller one (--basic) with it 0.8 m below the ground;
--spun-up-from starts from a prior run's end state, such as that of --spring, the spring before
(1 March to 30 April with its own weather). --natural leaves the water in the rivers: no cell
irrigates and the intake takes nothing. The gauge record (observed_discharge.txt) of the basin's
natural flow is made by a small conceptual model with snow, and with the glacier's melt in the
glacier variant, from the station data alone and with parameters fixed from how such basins
behave (see `GAUGE` and `gauge_series`). Six weather stations from the outlet up to the ridge
record hourly temperature, precipitation, wind speed, humidity, global radiation and sunshine
from 1 May 2020 (from 1 March with --spring). Each
record is dated with the hour at which its hour ends (1 .. 24), so every day ends with hour
24 and the daily work of the model (land-use update, daily sums and means) runs.

By default every sub-model runs, as for a mountain basin: May and June 2020 (61 days) with
a cold spell that brings snow down to the valley floor in the first days, its melt, rain
events and a rain flood in the middle of June; the forest has an understorey (two vegetation
layers), the interception model holds snow on the canopy, the snow pack lies in layers on the
soil columns, the tilled fields crust (silting-up), the fields and meadows of sub-basin 1
(by demand, from the river) and the orchards of sub-basin 3 (twice a week, from groundwater)
irrigate, the rivers give
water back to the soil along their links where the water table lies below the bed, and the
temperature field is replaced by an observed one once a week (data
assimilation). --basic writes the smaller set-up of one month with four rain events and a
cold spell on the upper slopes, to which --irrigation, --layered-snow and --silting-up add
their parts. The glacier variant (--glacier) puts a small glacier on the highest cells,
updated at the end of its glacier year on 30 September (--glacier-year-end moves it), and leaves
surface routing and silting-up out (neither runs together with glaciers).

    make_example.py [folder] [--days N] [--glacier]    (N days from 1 May; 61, or 31 with --basic)
    make_example.py [folder] --days N --start-day D --start-hour H --storage-mode 1 --double-grids
                                           (day D hour H .. day N, continuing from a stored state)
    make_example.py [folder] --year        (the full set-up over a hydrological year of its own
                                           weather, 1 October 2019 to 30 September 2020)
"""
import argparse
import datetime
import math
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
import example_terrain as basin_tool  # noqa: E402

NCOLS, NROWS = 40, 30
CELLSIZE = 100.0
XLL, YLL = 2600000.0, 1200000.0
NODATA = -9999

CONTROL = """# Kalmo example basin: a valley of 3 sub-basins, one month of hourly data
$set $outpath = output/

[output_interval]
1      log interval in hours
1      warning when no station lies within the search radius
1      routed discharge in m3/s
0      min_to_int_end: the data's hour (1 .. 24) is the end of the step
InitialStateDirectory = grids/
DefaultOutputDirectory = $outpath
{grid_format}

[output_list]
1
1

[coordinates]
47.0     geographic latitude
8.5      geographic longitude
15       reference meridian
0        time shift of data time to lokal time

[meteo_data_count]
6
[meteo_names]
temperature
precipitation
wind_speed
air_humidity
global_radiation
sunshine_duration

[model_time]
{start_hour}       starting hour
{start_day}       starting day
{start_month}       starting month
{start_year}    starting year
{end_hour}      ending hour
{end_day}      ending day
{end_month}       ending month
{end_year}    ending year

[radiation_correction]
1       radiation corrected for slope, aspect and terrain shadow
60      time step in minutes
2       method: terrain shadow, and temperature corrected for exposure
corr_temperature.asc   temperature corrected for exposure
2       write code: a dated grid every step
1.0     scaling factor of the temperature correction
radiation_factor.asc   factor of direct radiation on the slope to that on flat ground
2       write code: a dated grid every step
shadow.asc   cells in the terrain's shadow
2       write code: a dated grid every step (its last sub-step)
1       recomputed every step
2       sub-steps per step for the sun's position

[evapotranspiration]
1       potential evapotranspiration per vegetation layer
60      time step in minutes
1       method: 1 Penman-Monteith (2 Hamon, 3 Wendling, 4 Haude for daily steps)
0.50 0.60 0.80 1.00 1.10 1.20
1.20 1.10 1.00 0.80 0.60 0.50
0.22 0.22 0.22 0.29 0.29 0.28
0.26 0.25 0.23 0.22 0.22 0.22
0.5     fk, coast factor of Wendling (above: PEC of Hamon and fh of Haude, January to December)
etp.asc       potential transpiration (layer 0: all layers and the soil evaporation)
13            write code: the last step and the sum over the run
etp.stat 2001
etr.asc       real evapotranspiration (layer 0: the total of the step)
13
etr.stat 2001
evap.asc      potential soil evaporation
13
evap.stat 2001
evar.asc      real soil evaporation
13
evar.stat 2001
snev.asc      snow evaporation
0
snev.stat 2001
eip.asc       potential interception evaporation
13
eip.stat 2001
rgex.stat 2001   corrected global radiation
0.23 0.41 0.38 -0.02          global over clear-sky radiation: c0 + c1 s + c2 s^2 + c3 s^3
0.072 -0.808 1.749 -0.239     sunshine from the radiation ratio
0.70 0.05                     transmissivity of the day: mean and annual amplitude
1500                          elevation scale of the day-night temperature amplitude (m)
3 4 5 6 7 7 7 7 6 5 4 3       day-night temperature amplitude, January to December
0.6 0.1                       daytime share of the amplitude and its annual variation
cloudiness.stat 2001
HamonCorrectionOpenWater = 1.0
[snow_model]
1       snow model on
60      time step in minutes
{snow_method}
1.0     transzone: half-width of the rain/snow transition in °C
0.5     T0R: rain/snow threshold temperature in °C
0.0     T0: melt threshold temperature in °C
0.1     CWH: liquid water held as a share of the solid snow
0.0     CRFR: refreezing coefficient (methods 3 and 4)
3.0     C0: degree-day factor in mm per °C and day
2.0     C1: constant part of the degree-day factor (wind methods)
0.5     C2: wind part of the degree-day factor
0.01    z0: roughness length
1.0     RMFMIN: lowest seasonal melt factor
3.0     RMFMAX: highest seasonal melt factor
0.45    ALBsnow_min: albedo of old snow
0.9     ALBsnow_max: albedo of fresh snow
rain.asc   rain share of the precipitation
0       write code
rain.stat 2001
snow.asc   snow share of the precipitation
0       write code
snow.stat 2001
snow_days.asc
3       write code
snow_days.stat 2001
snow_age.asc
3       write code
snow_age.stat 2001
albedo.stat 2001
snow_outflow.asc   outflow from the snow cover
2       write code: a dated grid every step
snow_outflow.stat 2001
snow_melt.asc   outflow in steps with melt
0       write code
snow_melt.stat 2001
snow_solid.asc   solid snow storage
2       write code: a dated grid every step
snow_liquid.asc   liquid water in the snow
3       write code: at the end of the run
snow_storage.stat 2001
snow_total.asc   total snow storage
3       write code: at the end of the run
{warm}       fresh start (1: read the storage grids named above)
{snow_energy_balance}
[ice_firn]
11      glacier method: dynamic glaciers (shares and codes change once a year), temperature index
7.0     DDFice  for ice, mm per °C and day
5.0     DDFfirn for firn
4.0     DDFsnow for snow on the glacier
2.0     MF  for the radiation-corrected index (methods 2, 12, 13)
0.0005  Aice_min for
0.0010  Aice_max for
0.0004  Asnow_min for
0.0008  Asnow_max for
24      kice_els for ice runoff, in steps
48      kfirn_els  for firn runoff
12      ksnow_els for snow runoff from the glacier
0       initial Qice_els for
0       initial Qfirn_els
0       initial Qsnow_els for
glacier_firn_melt.asc   name of the firn grid for
0       write code for firn grid for
glacier_firn_melt.stat 2001
glacier_ice_melt.asc   name of the ice grid for
0       write code for ice grid for
glacier_ice_melt.stat 2001
glacier_runoff.stat 2001    glacier runoff per sub-basin
glacier_snow_melt.stat 2001    snow melt on the glacier
{glacier_read}       read grid parameter for glacier model (1: the state grids and the firn stack named here, from grids/; 0: the firn starts from the elevation)
3 1400 0.5     firn levels, firn base in m, firn per level per m above the base (mm)
{glacier_year_end}
28.5 1.36 2 0     volume-area scaling c and exponent, elevation bands, extra weight of the lowest band
glacier_firn.asc   name of the firn stack for
3       write code for the firn stack in (at the end)
glacier_firn.stat 2001
glacier_mass_balance.asc   name of the glacier mass balance grid for
3       write code for glacier mass balance grid in (at the end)
glacier_mass_balance_old.asc   name of the glacier mass balance grid (old reference) for
3       write code for glacier mass balance grid (old reference) in
glacier_mass_balance.stat 2001
glacier_mass_balance_glacier_part.stat 2001
1       global debris scaling factor (requirede when using a debris_on_glaciers grid)
snow_without_glaciers.stat 2001
glacier_snow_solid.asc
{glacier_snow_write}       write code (the glacier variant: a dated grid every step, which its tests follow)
glacier_snow_liquid.asc
3
glacier_snow_total.asc
3
glacier_snow_outflow.asc
0
glacier_surftemp.asc
3
glacier_snowtemp.asc
3
glacier_snow_evaporation.asc
0
1000 0.25   snow above 1000 mm feeds the glacier; a new glacier cell starts at a quarter of the cell

[zone_grid]
subbasins.asc      the three sub-basins: 1 lower valley, 2 west, 3 east (grids are read from grids/)
[elevation_model]
dem.asc

[standard_grids]
{standard_grid_count}   grids read at start
{glacier_grids}{landuse_grids}subbasins.asc  zonegrid_soilmodel  fillcode=1 readcode=1 writecode=0   # sub-basin codes for the sub-models
soils.asc    soil_types  fillcode=1 readcode=1 writecode=0   # soil codes of [soil_table]
flow_times.asc flow_times          fillcode=1 readcode=1 writecode=0   # s to the sub-basin's outlet along the D8 paths
surface_storage.asc SurfStorSiltingUp  fillcode=1 readcode=1 writecode={surface_write}   # mm of water on the surface (0 at a cold start)
river_depth.asc river_depth        fillcode=1 readcode=1 writecode=0   # m, river bed below the ground (0 off the river)
river_width.asc river_width        fillcode=1 readcode=1 writecode=0   # m, river width (0 off the river)
river_links.asc river_links        fillcode=1 readcode=1 writecode=0   # river link of every river cell (0: none)
{groundwater_grids}

[region_transition_distance]
500     transition distance in m (one region: no transition)

[variable_grids]
1   variable grid
albedo.asc  albedo  2  0.2   made in memory; the land-use table sets its values
0   write code
0   read code: made in memory

{multilayer}[landuse_table]
4 land use classes
{landuse}
[soil_table]
3 soil types
{soils}
{irrigation_section}
{meteo_sections}
[substance_transport]
{tracers}
{soil_section}
{surface_routing}{silting_up}{groundwater_section}{spin_up}{assimilation}
[precipitation_correction]
1       correct the gauge catch of precipitation
0.5     threshold temperature: rain above, snow at or below
1.03    rain constant
0.008   rain slope per m/s of wind
1.08    snow constant
0.06    snow slope per m/s of wind

[RegionalSuperposition]
0       no superposition of regional fields
60      time step in minutes

# Interception of every land-use layer against the evapotranspiration model's demand.
[interception_model]
1       interception on
60      time step in minutes
{interception_method}
throughfall.asc                         name outflow grid
0       write code outflow grid
throughfall.sta 2001                    name outflow statistics file and mode code
interception_evaporation.asc            name potential interception evaporation grid
0       write code
interception_evaporation.sta 2001
interception_storage.asc                name interception storage grid
3       write code: at the end of the run
interception_storage.sta 2001
0.2     maximum water layer thickness in mm per unit of leaf area index
{warm}       readgrid: 0 storages start empty, 1 read from the grid above
{canopy_snow}
[special_output]
1       time series at points
60      time step in minutes
numfiles = 1;
{{ filename = points.txt; header = meteorology_at_the_outlet_the_valley_head_and_the_ridge;
  entity {{ ID = temperature; Symbol = T; Xcoords = 2602050, 2602050, 2600650; Ycoords = 1202850, 1200350, 1201550; }}
  entity {{ ID = precipitation; Symbol = P; Xcoords = 2602050, 2602050, 2600650; Ycoords = 1202850, 1200350, 1201550; }}
  entity {{ ID = global_radiation; Symbol = G; Xcoords = 2602050, 2600650; Ycoords = 1202850, 1201550; }}
}}
"""

# Surface routing needs a basin without glaciers: the glacier variant of the example leaves it
# out.
SURFACE_ROUTING = """# Surface routing: the soil model's surface runoff flows over the terrain to the river of the
# main valley; what stays on the surface goes back to the soil model in the next step.
[SurfaceRoutingModel]
1       surface routing on
60      time step in minutes
1       method for flowpath-calculation: terrain aspect, shared with the two side directions
surfrout_qd.stat 0
surfrout_qi.stat 0
surfrout_qb.stat 0
surfrout_qg.stat 0
surfrout_velocity.stk   name of the velocity stack
3       write code: at the end of the run (a warm start continues its velocities)
flux.stk     name of the fluxes stack (its first four letters name the dated stacks: flux_<date>)
{fluxes_write}       write code
0.0001  maximum iteration error for A_NL in m
20      maximum iteration steps for A_NL
0.0001  maximum iteration error for the velocity in m/s
20      maximum iteration steps for the velocity
10      minimum sub time step in s
600     maximum sub time step in s
0.01    minimum flow depth for the roughness of crops in m
{concentration:<8g}concentration factor: surface water crosses a cell in paths {spacing:g} m apart (1: a sheet over the whole cell)
{read}       1: read the velocity stack of the stored run (warm start)
surfrout_storage.stat 2001
"""

# Silting-up: rain on the tilled fields of the valley floor (tilled on 29 April and 6 September)
# builds a crust that lowers their infiltration capacity; what the crust cannot take up leaves
# as direct runoff before the soil model takes the water. A dry spell of a day lets the crust
# start afresh. Glaciers and silting-up do not run together, so the glacier variant leaves it out.
SILTING_UP = """[SiltingUpModel]
1       silting-up on
60      time step in minutes
1       method: the fixed formulas
silting_disposition.stat 2001
silting_runoff.stat 2001
silting_disposition.asc
3       write code: at the end of the run
silting_rain_pause.asc
3
silting_energy.asc
3
silting_tillage_days.asc
3
silting_runoff.asc
0
1 3     sub-basin codes of the minimum rain pause (1 to 3 with the value of 1 for 2)
1 1     minimum rain pause in days
{warm}       fresh start (1: read the four state grids named above)
"""

# The interception model's method, and with snow on the canopy its grids and thresholds: the
# canopy holds snow where leaf area and roughness exceed the thresholds (the forest).
INTERCEPTION_METHOD = "11      method: precipitation in, demand pot_transpiration, before the snow model"
CANOPY_SNOW_METHOD = "21      method: snow on the canopy, then as 11 (precipitation in, before the snow model)"
CANOPY_SNOW_GRIDS = ("temperature", "humidity", "radiation", "wind", "load", "age", "albedo", "sublimation",
                     "unload_snow", "unload_liquid")


def canopy_snow_lines():
    lines = []
    for name in CANOPY_SNOW_GRIDS:
        code = 3 if name in ("load", "age", "albedo") else 0  # the state a warm start reads
        lines += [f"canopy_{name}.asc", f"{code}", f"canopy_{name}.stat 2001"]
    lines += ["2.0     leaf area index above which the canopy holds snow",
              "0.5     roughness length (m) above which the canopy holds snow", "1.0     leaf area index scaling"]
    return "\n".join(lines) + "\n"


# Two vegetation layers: the forest has a meadow understorey; the other land uses have one
# layer. The land-use grid then holds the number of the multilayer land use (1 .. 4).
MULTILAYER = """[multilayer_landuse]
4       multilayer land uses
1 arable_land { Landuse_Layers = 5, -9999; }
2 meadow { Landuse_Layers = 3, -9999; }
3 forest_with_understorey { Landuse_Layers = 8, 3; }
4 alpine_pasture { Landuse_Layers = 12, -9999; }
"""
MULTILAYER_NUMBER = {5: 1, 3: 2, 8: 3, 12: 4}

# Data assimilation of one grid: an observed temperature field (a satellite-like estimate,
# with a plain lapse rate) replaces the interpolated one at noon of the second day (2 May, or 2
# March with --spring) and every week after.
ASSIMILATION = """
[data_assimilation]
1       data assimilation on
60      time step in minutes
1       rule
grid {
  grid-ID = temperature;
  listfilename = assimilation_temperature.txt;
}
"""

GLACIER_GRIDS = """glacier_share.asc   GlacierizedCells   fillcode=0 readcode=1 writecode=3
glacier_codes.asc   GlacierCodes       fillcode=0 readcode=1 writecode=3
"""

# Stations: name, x, y, altitude. From the outlet in the north up the valley to the ridge.
STATIONS = [
    ("Auenfeld", 2602080.0, 1202870.0, 442.0),
    ("Mittelberg", 2601930.0, 1201760.0, 575.0),
    ("Talschluss", 2602010.0, 1200420.0, 915.0),
    ("Osthang", 2603240.0, 1201380.0, 1040.0),
    ("Westalp", 2600820.0, 1200830.0, 1315.0),
    ("Gratkamm", 2601560.0, 1199960.0, 1590.0),
]

# Per variable: name, interpolation method, the method's own line, limits (lower, its
# replacement, upper, its replacement) and the share of inverse-distance weighting.
METEO = [
    ("temperature", "11", "0 3000 200 1 300   inversions, tolerance, overlap, cluster range",
     "-60 -60 60 60", "0.4"),
    ("precipitation", "1", "unused.reg   (no regression file for idw)", "0 0 500 500", "0.25"),
    ("wind_speed", "1", "unused.reg", "0 0 60 60", "0.25"),
    ("air_humidity", "1", "unused.reg", "0.01 0.01 1 1", "0.25"),
    ("global_radiation", "1", "unused.reg", "0 0 1400 1400", "0.25"),
    ("sunshine_duration", "1", "unused.reg", "0 0 1 1", "0.25"),
]


# Write codes: a dated grid every step, for precipitation also the daily sum and for
# temperature the daily mean.
WRITE_CODES = {"precipitation": "42", "temperature": "82"}


# The soil model: ten-centimetre layers, runoff concentrated per sub-basin through the flow
# times of flow_times.asc and two linear storages; it takes its water input from interception
# and snow and its uptake from the evapotranspiration model.
SOIL_STATS = ["qdrain", "gwstand", "gwn", "sb1", "sb2", "root", "infex", "pond", "qd", "qi", "qb", "qg", "gwin",
              "gwex", "macro", "infilt"]
# Irrigation (--irrigation): the fields and meadows of the lower valley (sub-basin 1, type 1)
# take river water when their root zone dries out; the orchard meadows of the eastern side valley
# (sub-basin 3, type 2) pump groundwater on two days a week from 1 May, on dates listed from the
# weather as their farmers choose them: 5 mm on a day without rain and without frost at the
# stations, three or four days after the last (`orchard_days`); sub-basin 2 does not irrigate.
# Origin 2 is surface water (the rivers and reservoirs the discharge routing supplies), origin 1
# groundwater.
IRRIGATION_OFF = """[irrigation]
0       no irrigation
"""
IRRIGATION_ON = """[irrigation]
1       irrigation on
60      time step in minutes
irr_groundwater.stat 2001   irrigation water from groundwater, mm per sub-basin
irr_surface.stat 2001       irrigation water from the rivers, mm per sub-basin
[irrigation_table]
# Two irrigation types; each: code, name, method, origin (1 groundwater, 2 rivers), then
2
# method 3 (by soil moisture): start below the water content at suction psi_dry (m), stop at psi_wet (m)
1 valley_fields 3 2 2.0 0.5
# method 1 (dates), from groundwater: psi_dry and psi_wet (unused), the number of dates, then month,
# day and mm of each, at most what the columns hold above field capacity below the water table
2 orchard 1 1 20 3.45 {orchard_dates}
"""


def orchard_days(records):
    """The orchards' irrigation days from 1 May: a day on which no station records rain or snow
    and the air stays above 0 °C at every station below 1100 m (the orchards' height), at least
    three days after the last one and the first such day once three (after an odd count) or four
    days have passed, so twice a week in dry weather, until the end of September."""
    days = {}
    for (t, temps), (_, rains) in zip(records["temperature"], records["precipitation"]):
        if not 5 <= t.month <= 9:
            continue
        dry, warm = days.get(t.date(), (True, True))
        low = [v for v, st in zip(temps, STATIONS) if st[3] < 1100.0]
        days[t.date()] = (dry and not any(p > 0 for p in rains), warm and min(low) > 0.0)
    chosen, due = [], None
    for day in sorted(days):
        dry, warm = days[day]
        if due is not None and day < due:
            continue
        if dry and warm:
            chosen.append(day)
            due = day + datetime.timedelta(days=3 if len(chosen) % 2 else 4)
    return chosen


def orchard_dates(records):
    days = orchard_days(records)
    return " ".join([str(len(days))] + [f"{d.month} {d.day} 5" for d in days])


IRRIGATION_GRID = "irrigation_codes.asc irrigation_codes fillcode=1 readcode=1 writecode=0\n"


SOIL_GRIDS = [("sb1", 0), ("sb2", 0), ("root", 0), ("theta", 3), ("hhyd", 3), ("hgeo", 0), ("qdown", 0),
              ("gwstand", 3), ("gwtheta", 3), ("gwn", 0), ("gwlevel", 3), ("qdrain", 0), ("satt", 0), ("infex", 0),
              ("qd", 0), ("qi", 0), ("baseflow", 3), ("gwin", 0), ("gwex", 0), ("pond", 0), ("uprise", 0),
              ("percol", 0), ("macro", 0), ("irrig", 0)]


def soil_section(storage_mode, baseflow_every_step=False, irrigation=False, interaction=0, ponding=False,
                 tracers=False, drained=False):
    interaction_line = {
        0: "0       surface water interaction: none",
        1: "1       surface water interaction: the river cells take up the groundwater above their beds"
           + (" (2, re-infiltration along the river links, is refused with tracers)" if tracers else ""),
        2: "2       surface water interaction: the river cells take up groundwater, and give river water back "
           "along the river links where the water table lies below the bed"}[interaction]
    lines = ["[unsatzon_model]", "1       soil model on", "60      time step in minutes",
             "2       method: fixed time step", interaction_line,
             "1       ponding: water stands on the surface up to max_ponding_storage" if ponding else "0       no ponding",
             "0       no drainage", "0       no clay layer", "1e-8    k_sat of the clay layer in m/s (no clay layer)",
             # The full set-up starts drained, as two months of the model's own drainage leave the
             # slopes after a wet spring: the water table 1.1 m deep, near the soil's bottom.
             ("1.05    ini_gw_level: a cold start puts the water table on top of layer "
              "floor((layers - 1) / ini_gw_level) + 2 (12 layers of 0.1 m: 1.1 m deep; a larger value puts it higher)"
              if drained else
              "1.5     ini_gw_level: a cold start puts the water table on top of layer "
              "floor((layers - 1) / ini_gw_level) + 2 (12 layers of 0.1 m: 0.8 m deep; a larger value puts it higher)")]
    for name in SOIL_STATS:
        code = 2001 if name in ("qd", "qi", "qb", "qg", "sb2", "gwn") or (interaction and name in ("gwin", "gwex")) else 0
        lines.append(f"soil_{name}.stat {code}")
    for name, code in SOIL_GRIDS:
        # The base flow grid carries what groundwater flow hands the soil; written every step it
        # books that exchange in the water balance.
        if name == "baseflow" and baseflow_every_step:
            code = 2
        if name == "irrig" and irrigation:
            code = 2
        # With ponding the standing water is state: written at the end, read by a warm start.
        if name == "pond" and ponding:
            code = 3
        lines += [f"soil_{name}.asc   {SOIL_GRID_MEANING[name]}", f"{code}       write code"]
    mode = {1: "1       storage mode: warm start from the state grids in grids/ and the storage files",
            2: "2       storage mode: the water table from soil_gwstand.asc in grids/, the soil water in equilibrium "
               "above it"}.get(
        storage_mode, f"{storage_mode}       storage mode: cold start, the water table from ini_gw_level")
    lines += ["12 20   control point (row, column)", "soil_qbottom.txt   control point: flux at the layer bottoms",
              "soil_theta.txt     control point: water contents", "soil_hhyd.txt      control point: hydraulic heads",
              "soil_other.txt     control point: other values", "soil_etr.txt       control point: evapotranspiration",
              "soil_interflow.txt control point: interflow",
              "1 2 3   sub-basin codes, one column each",
              "2 3 3   kelsqd: storage coefficient of direct runoff in hours",
              "6 8 8   kelsqi: storage coefficient of interflow in hours",
              "1 1 1   channel network density", "0.5 0.5 0.5   kelsqlat (base flow without groundwater flow)",
              "0.01 0.01 0.01   QB-Red.Faktor: max. base flow without groundwater flow, mm per step",
              "0.1 0.1 0.1   share of the water input that runs off directly on snow",
              mode, "soil_storage.txt   storage file (one per process: soil_storage.txt_<rank>)"]
    return "\n".join(lines) + "\n" + HEAT_SECTION


SOIL_GRID_MEANING = {
    "sb1": "relative soil moisture of the root zone", "sb2": "soil water of the profile (mm)",
    "root": "root depth", "theta": "water content of every layer (state)", "hhyd": "hydraulic heads (state)",
    "hgeo": "geodetic heads", "qdown": "flux between the layers", "gwstand": "depth of the water table (m, state)",
    "gwtheta": "water content above the water table (state)", "gwn": "groundwater recharge",
    "gwlevel": "layer of the water table (state)", "qdrain": "drainage", "satt": "saturation",
    "infex": "infiltration excess", "qd": "direct runoff", "qi": "interflow",
    "baseflow": "exchange with groundwater flow (state)", "gwin": "river water taken back",
    "gwex": "groundwater taken up by the rivers", "pond": "ponding storage", "uprise": "capillary rise",
    "percol": "percolation", "macro": "macropore infiltration", "irrig": "irrigation"}


# Heat transfer in the soil columns: explicit steps, the lower boundary from the elevation, the
# default n-factors; soil temperatures and liquid shares written like the water contents. Heat
# steps of 10 to 30 minutes: the explicit step of the 0.1 m soil layers stays stable for hours
# and that of the 0.1 m snow layers for more than one, a thinner layer that would swing is solved
# implicitly in that step, and steps down to 60 s move the temperatures by hundredths of a
# kelvin on average (README).
HEAT_SECTION = """
[heat_transfer]
1       heat transfer on
1       method: explicit heat steps
0       unused
0       unused
12      dTModLowBoundBase: lower boundary temperature at 0 m
-0.005  dTModLapseRate per m
800     dTModCDrySoil
1500    dTModRhoDrySoil
0.58    dTModLamDrySoil
1e-10   dTModKmin
0.5562  dTModLamWat
2.33    dTModLamIce
4187    dTModCWater
1940    dTModCIce20
2090    dTModCIce0
334000  dTModLatHeat
1000    dTModRhoWater
1.22    dTModFactor
0.5     dTModSEForStat
600     dTModShortestStep
1800    dTModLongestStep
0.9     dTModNFactorFreezing
1.1     dTModNFactorThawing
soil_temperature.txt    control point temperatures
soil_thaw.stat 2001
soil_temperature.asc
3       write code
soil_thawdepth.asc
3       write code
soil_liquid_share.asc
3       write code
"""


# The energy balance of the snow cover (--snow-method 5 or 11): the pack and surface temperatures
# are state, written at the end of the run and read back by a warm start.
SNOW_ENERGY_BALANCE = """snowtemp.asc   snow pack temperature
3       write code: at the end of the run
snowtemp.stat 2001
surftemp.asc   snow surface temperature
3       write code: at the end of the run
surftemp.stat 2001
input_mass.asc
0
input_mass.stat 0
mobile_mass.asc
0
mobile_mass.stat 0
deposition.asc
0
deposition.stat 0
30      maxDepositionSlope (slide methods only)
1.0     maxDepositionFactor
40      minSlideSlope
0.5     slideMassFrac
1.0     LWINcorr: incoming long-wave radiation factor
1.0     LWOUTcorr: outgoing long-wave radiation factor
1.0     EnBalScaling
"""
SNOW_METHODS = {1: "temperature index (degree-day factor)", 5: "energy balance", 11: "energy balance with wet bulb"}


# Layered snow: the snow pack of every cell held as six layers on top of its soil column, with
# water and heat moving through snow and soil together. The ten snow-layer grids are state:
# written at the end of the run and read back by a warm start.
LAYERED_SNOW_GRIDS = ("swes", "swel", "temperature", "theta", "hhyd", "hgeo", "qdown", "thickness", "density",
                      "upper_index")


def layered_snow_sections():
    lines = ["[LayeredSnowModel]", "1       layered snow on", "1       method", "0.5     max. density",
             "0.5     max. density", "-1      dTOffsetFreshSnow", "0       dDrainageDensitiySnow",
             "0.08    dWaterHoldingCapacity", "1       dSEeffectiveness: ice does not move",
             "1       dSEeffectivenessSoil"]
    for name in LAYERED_SNOW_GRIDS:
        lines += [f"snowlayer_{name}.asc", "3       write code"]
    # Every layer takes the type's density at the start of every step, so that density is the
    # mean of a season's settled packs, 300 kg/m3, and the layers are chosen from the packs the
    # basin builds at their peak: the year's (--year) lie 455 mm deep in the basin's mean in
    # mid-March (1.5 m at 300 kg/m3), the spring's up to 230 mm, the highest ridge's 1,390 mm. New
    # snow fills the layers from the bottom and the top layer takes what the others cannot hold:
    # the top one is thin (it meets the surface's heat where a pack reaches it), and the five
    # below it grow with depth to hold 2.9 m (870 mm), so that the spring's packs and the year's
    # on all but the highest ridge cells lie below the top layer.
    # The snow type's water retention (van Genuchten alpha 19 1/m, n 7, as measured on settled
    # snow of about 300 kg/m3 and 1 mm grains) is also its freezing curve: a layer drained to its
    # holding capacity (liquid share 0.08 / 1.08) then sits within a tenth of a degree of 0 °C, as
    # melting snow does. Its heat is carried by its ice and water: the "dry matter" of snow is the
    # air in its pores, about 1 kJ/(m3 K) (3 J/(kg K) at 300 kg/m3), and its dry conductivity is
    # the one with which the heat model's mixture of dry matter, ice and water conducts as snow
    # does (0.15 W/(m K) at 300 kg/m3, Sturm et al. 1997: 0.13). Without them the snow type would
    # take the soil's values of [heat_transfer].
    lines += ["[LayeredSnowProperties]", "1       snow type",
              "1 snow {", "  method = MultipleHorizons;", "  layers = 1 1 1 1 1 1;", "  ksat = 1e-3;",
              "  theta_sat = 0.9;", "  theta_res = 0.0;", "  alpha = 19;", "  Par_n = 7;",
              "  thickness = 0.1 0.2 0.3 0.5 0.8 1.1;", "  DryDensity = 300;",
              "  DryHeatCapacity = 3;", "  DryThermalConduct = 0.001;", "}"]
    return "\n".join(lines) + "\n"


# A temperature pre-spin-up over the meteorological period before the run: the soil temperatures
# start from the freezing and thawing degree days of the air. The run then works on hydrologic
# response units classed by elevation, soil and land use (nearly every cell a unit of its own).
SPIN_UP_SECTION = """
[SpinUp]
1       spin-up on: hydrologic response units
1       doTemperaturePreSpinUp
1       repeatCnt: the period once
3       class grids
[elevation_model] 5 linear
soil_types 1 linear
landuse1 1 linear
"""


# The discharge routing: the two side valleys drain through their streams into the lower
# valley, whose outlet is the basin's. Discharges are written in m3/s ([output_interval]) and
# compared with the observed series at the outlet.
ROUTING_CHANNEL = "(kh=1.5, kv=4, Bm=3, Bv=15, Tm=0.4, Mm=25, Mv=12, I={slope}, L={length}, AE={area:.2f})"


def routing_section(areas, natural=False):
    """The routing network follows the sub-basins down the valley: the upper valley (3) with its
    reservoir drains into the middle valley (2), whose river feeds an intake and the lower
    valley (1) with the basin's outlet. Each routing's area is that of everything above its
    outlet; the routings run from upstream down, so each finds its tributary's discharge."""
    upper, middle, total = areas[3], areas[2] + areas[3], sum(areas.values())
    lines = ["[routing_model]", "1       discharge routing on", "60      time step in minutes",
             "1 2000 10 4   min./max. specific discharge (l/s/km2), table intervals, sub-intervals",
             "discharge.stat 2001   routed discharge of every sub-basin", "observed_discharge.txt",
             "1       column descriptors", "1 1     outlet (sub-basin 1) in column 1",
             "0       steps left out before the goodness of fit",
             # A reservoir at the outlet of the upper valley, released by its operating rule below.
             f"TG 3 (AE={upper:.2f}, AErel=1.0)",
             f"SP 1 file = reservoir_1.txt V0 = {RESERVOIR_START:.0f} C0 = 0 0 0 0 0 0 0 0 0",
             f"TG 2 (AE={middle:.2f}, AErel=1.0)",
             "OL 3 " + ROUTING_CHANNEL.format(slope=0.05, length=800, area=upper),
             # A water intake on the middle valley's river: a tenth of the discharge above a
             # residual flow of 0.0005 m3/s, at most 0.02 mm an hour over the 2.8 km2 above it,
             # leaves the basin (its amounts go to abstraction_1.txt).
             # The natural-flow set-up (--natural) keeps the intake, which takes nothing.
             f"AL 1 (modus = extern abstraction_1.txt 0.0005 {0.0 if natural else 0.1} {0.0 if natural else 0.02} mm)",
             f"TG 1 (AE={total:.2f}, AErel=1.0)",
             "OL 2 " + ROUTING_CHANNEL.format(slope=0.04, length=1200, area=middle),
             "",
             # The reservoir's release (m3/s) grows with its content (m3): nothing below its dead
             # storage (the outlet pipe's sill, 60 % of the starting content), then as a linear
             # storage of a day up to the starting content (where it lets out about the upper
             # valley's base flow), and faster above it, so floods pass within hours.
             "[abstraction_rule_reservoir_1]", "4", "0 0",
             f"{0.6 * RESERVOIR_START:.0f} 0",
             f"{RESERVOIR_START:.0f} {0.4 * RESERVOIR_START / 86400:.4f}",
             f"{4 * RESERVOIR_START:.0f} {3.4 * RESERVOIR_START / 10800:.4f}",
             ""]
    return "\n".join(lines) + "\n"


# The reservoir's starting content (m3): a day of the upper valley's base flow above its dead storage.
RESERVOIR_START = 10000.0


# The gauge record's parameters, fixed once from how snow-fed mountain basins of some 10 km2
# and 1100 m of relief behave, never fitted to the model's flow:
# - ddf: snow melts at 4 mm per °C and day, the middle of the 3-5 mm/°C/d that degree-day
#   studies find for spring snow in the Alps (Hock 2003; Martinec and Rango); ddf_ice: bare
#   glacier ice at 7 mm/°C/d, within the 6-9 of the same studies;
# - quick_share and k_quick: 30 % of the water reaching the ground runs off as storm flow and
#   interflow (event runoff coefficients of small alpine basins lie at 0.2-0.4, Merz and Bloeschl
#   2009), receding with a storage constant of 2 days, as storm flow of steep basins of this size
#   does (1-3 days);
# - slow_share and k_slow: another 30 % recharges the groundwater, whose base flow recedes with
#   30 days (alpine and pre-alpine base flow recessions: 20-60 days, Tallaksen 1995); the rest,
#   40 %, evaporates: 2-3 mm a day of spring evapotranspiration against 5-8 mm of water input;
# - base: the groundwater's base flow on 1 March, 20 l/s/km2, the late-winter low flow of
#   basins between 400 and 1600 m before their melt (10-30 l/s/km2);
# - bias and noise: the gauge reads 4 % high with 5 % noise, within a rating curve's 5-10 %.
GAUGE = {"quick_share": 0.30, "slow_share": 0.30, "k_quick": 48.0, "k_slow": 720.0, "base": 20.0, "ddf": 4.0,
         "ddf_ice": 7.0, "bias": 1.04, "noise": 0.05}


def observed_discharge(path, weather_records, dem, areas, glacier_share=None, spring_records=None):
    """Writes the gauge record of the run's dates; `spring_records` (the weather from 1 March)
    run the gauge's basin through the spring before them first."""
    with open(path, "w") as f:
        f.write("observed discharge at the outlet of the example basin [m3/s]\n")
        f.write("YYYY MM DD HH Q1\n")
        series = gauge_series(weather_records, dem, areas, GAUGE, glacier_share, spring_records)
        for t, q in series[-len(weather_records["temperature"]):]:
            f.write(f"{t.year} {t.month} {t.day} {t.hour + 1} {q:.4f}\n")


def gauge_series(weather_records, dem, areas, g, glacier_share=None, spring_records=None):
    """A gauge record at the outlet (m3/s), made as a small conceptual model of the basin would
    make it, from the stations alone (it reads nothing of the model): the stations'
    precipitation and temperature carried to 50 m elevation bands by the lapse rates of the
    weather (6.2 K/km, +0.09 %/m), snow below 0.5 °C and its melt by a degree-day factor, a
    quick and a slow linear reservoir fed by shares of the water that reaches the ground. It
    starts on 1 March without snow and with the slow reservoir at its base flow, and runs
    through the spring's weather (`spring_records`) when the record starts on 1 May. With a
    glacier (its share grid), the glacier's part of its cells melts its winter snow (as the
    generator puts it there on 1 May) and then its ice; that melt runs off quickly. No water
    is taken from its river: it is the basin's natural flow. The gauge reads a few per cent high
    and with some noise."""
    rng = random.Random(20200502)
    series = []
    temperature, precipitation = [], []
    for records in ([spring_records] if spring_records else []) + [weather_records]:
        temperature += records["temperature"]
        precipitation += records["precipitation"]
    cells = [z for row in dem for z in row if z != NODATA]
    bands = {}
    for z in cells:
        band = round(z / 50.0) * 50.0
        bands[band] = bands.get(band, 0) + 1
    # Glacier cells: elevation, glacier share, winter snow on the glacier (mm), from 1 May.
    ice = [[z, share, 300.0 + 1.5 * max(0.0, z - 1400.0)]
           for zrow, srow in zip(dem, glacier_share or []) for z, share in zip(zrow, srow)
           if z != NODATA and share != NODATA and share > 0]
    lowest = min(STATIONS, key=lambda st: st[3])
    snow = {band: 0.0 for band in bands}
    total = sum(areas.values())
    quick, slow = 0.0, g["base"] * 3.6 / 1000.0 * g["k_slow"]  # mm in the stores
    for (t, temps), (_, rains) in zip(temperature, precipitation):
        # The valley station's temperature and the stations' mean precipitation at 440 m.
        air = temps[0] + 0.0062 * (lowest[3] - 440.0)
        rain440 = sum(p / (1.0 + 0.0009 * (st[3] - 440.0)) for p, st in zip(rains, STATIONS)) / len(rains)
        water = 0.0
        for band, count in bands.items():
            temp = air - 0.0062 * (band - 440.0)
            p = rain440 * (1.0 + 0.0009 * (band - 440.0))
            if temp < 0.5:
                snow[band] += p
                p = 0.0
            melt = min(snow[band], max(0.0, temp) * g["ddf"] / 24.0)
            snow[band] -= melt
            water += (p + melt) * count / len(cells)
        glacier_melt = 0.0
        for cell in ice if t.month >= 5 else []:
            temp = max(0.0, air - 0.0062 * (cell[0] - 440.0))
            melt = min(cell[2], temp * g["ddf"] / 24.0)
            cell[2] -= melt
            if cell[2] <= 0.0:
                melt += temp * g["ddf_ice"] / 24.0
            glacier_melt += melt * cell[1] / len(cells)
        quick += g["quick_share"] * water + glacier_melt
        slow += g["slow_share"] * water
        out_quick, out_slow = quick / g["k_quick"], slow / g["k_slow"]
        quick -= out_quick
        slow -= out_slow
        q = (out_quick + out_slow) * total / 3.6 * g["bias"] * (1.0 + g["noise"] * rng.gauss(0.0, 1.0))
        series.append((t, max(0.0, q)))
    return series


# Groundwater flow in two aquifer layers below the soil model: layer 1 is the saturated soil
# (its head follows the soil model's groundwater table; its thickness is the soil profile's,
# 1.2 m, whatever its grid holds), layer 2 the weathered bedrock below it, 20 m thick, connected
# to layer 1 by leakage. Rain that reaches the water table on the slopes flows through both
# layers towards the valley, where it rises into the soil and leaves through the river cells'
# beds as base flow (river_exfiltration). No fixed heads or fluxes: the rivers are the outlet.
GROUNDWATER_GRIDS = [  # name, value on the domain
    ("aquifer_thickness_1", 1.2), ("aquifer_thickness_2", 20.0),  # m
    # The slopes drain through the saturated soil, whose macropores and stony subsoil conduct
    # better sideways than its matrix downwards: a transmissivity of 6e-4 m2/s at a slope of 30 %
    # carries the recharge of a few millimetres a day from a kilometre of hillslope to the valley.
    # The bedrock conducts little, so its heads stay near the ground's.
    ("gw_k_x_1", 5e-4), ("gw_k_y_1", 5e-4), ("gw_k_x_2", 1e-6), ("gw_k_y_2", 1e-6),  # m/s
    ("gw_storage_coeff_1", 0.1), ("gw_storage_coeff_2", 0.01),  # specific yield, storativity
    ("gw_boundary_fix_h_1", NODATA), ("gw_boundary_fix_h_2", NODATA),  # no fixed heads (m)
    ("gw_boundary_fix_q_1", NODATA), ("gw_boundary_fix_q_2", NODATA),  # no fixed inflows (m/s)
    ("gw_kolmation_1", 1e-6),  # leakage between the layers (1/s): 1e-6 per metre of head difference
]


BASIC_SOIL_AQUIFER_K = 1e-5  # m/s


# What the constant grids of the groundwater and of ponding hold, for the control file.
GRID_MEANING = {
    "aquifer_thickness_1": "m (layer 1 takes the soil profile's depth)", "aquifer_thickness_2": "m",
    "gw_k_x_1": "m/s, conductivity in x", "gw_k_y_1": "m/s, conductivity in y",
    "gw_k_x_2": "m/s, conductivity in x", "gw_k_y_2": "m/s, conductivity in y",
    "gw_storage_coeff_1": "specific yield", "gw_storage_coeff_2": "storage coefficient",
    "gw_boundary_fix_h_1": "m, fixed heads (nodata: none)", "gw_boundary_fix_h_2": "m, fixed heads (nodata: none)",
    "gw_boundary_fix_q_1": "m/s, fixed inflows (nodata: none)", "gw_boundary_fix_q_2": "m/s, fixed inflows (nodata: none)",
    "gw_kolmation_1": "1/s, leakage between layers 1 and 2", "max_ponding_storage": "mm standing before runoff",
}


# Two tracers: chloride held as an amount in the soil, tritium as a concentration that decays
# with a half-life of 12.3 years. The groundwater starts richer in chloride than the soil.
# max_conc caps the concentration of water leaving a store (the pack, the canopy, the surface,
# a soil layer), and 0 lets nothing leave the pack or pass the canopy. 1000 is far above
# anything the example starts with (5 at most) or receives (4 at most), so it never binds here.
TRACERS = """2       tracers
chloride non_radioactive non_evaporating half_time = 0 d min_conc = 0 soilini = 1 gwini = 5 \
statcode = 2001 gridcode = 3 path = tracer_ statext = stat gridext = asc max_conc = 1000
tritium radioactive half_time = 4500 d evaporating min_conc = 0 soilini = 2 gwini = 3 \
statcode = 2001 gridcode = 3 path = tracer_ statext = stat gridext = asc max_conc = 1000"""


def groundwater_section(warm=0, converged=False):
    start = ("1       start heads read from the head grids named below (a warm start)" if warm else
             "0       start heads from the soil model's groundwater table")
    lines = ["[groundwater_flow]", "1       groundwater flow on", "60      time step in minutes",
             "1       method: SOR iteration",
             *(["100     maxiter", "1e-5    maxerror_allowed in m (the balance books the fluxes of the last sweep)"]
               if converged else ["100     maxiter", "0.0001  maxerror_allowed in m"]),
             "1.0     alpha: implicit in the neighbours' heads", "0       sor-parameter: per-cell relaxation",
             start, "2       number of layers",
             "12 20   control point (row, column)", "gw_control.txt", "0       no ponds"]
    for k in (1, 2):
        lines += [f"gw_head_{k}.asc", "3", f"gw_flow_x_{k}.asc", "0", f"gw_flow_y_{k}.asc", "0",
                  f"gw_balance_{k}.asc", "3"]
    return "\n".join(lines) + "\n"


def meteo_section(name, method, method_line, limits, idw_fraction):
    lower, lower_r, upper, upper_r = limits.split()
    write_code = WRITE_CODES.get(name, "2")
    return (
        f"[{name}]\n{method}      interpolation method\n"
        f"meteo/{name}.dat   hourly station data\n{method_line}\n"
        f"{name}.asc   result grid (in the output directory)\n"
        f"{write_code}      write code\n"
        "1.0     scaling factor\n"
        f"{name}.stat 2001   zonal means of every step\n"
        "9999    nodata\n2       idw weight\n"
        f"{idw_fraction}     idw fraction\n"
        "50000   maximum distance\n0       anisotropy slope\n1       anisotropy ratio\n"
        f"{lower} lower limit\n{lower_r} lower replacement\n{upper} upper limit\n{upper_r} upper replacement\n"
        "0       no scenario\n"
    )


# The spring before the example (--spring, 1 March to 30 April): the valley's mean temperature
# rises from 2.5 °C to 9.5 °C, the days lengthen and the sun climbs; two cold spells (mid-March,
# early April) and eight wet spells, which bring snow to the upper slopes into April and to the
# valley floor in the cold spells. Rain events: start day from 1 March, duration in hours, peak
# intensity in mm per hour at the outlet; cold spells: first and last day, depth in K.
SPRING_RAIN_EVENTS = [(2.4, 30, 1.0), (9.6, 36, 1.2), (17.2, 20, 0.8), (24.5, 40, 1.0), (33.3, 24, 1.2),
                      (41.7, 30, 1.4), (49.4, 18, 1.0), (55.6, 28, 1.2)]
SPRING_COLD_SPELLS = [(8.0, 14.0, 6.0), (30.0, 34.0, 5.0)]
SPRING_DAYS = 61


def sun_height(t, spring):
    """The sun's part of its noon radiation in the hour starting at t (0 .. 1), and the clear-sky
    radiation at noon (W/m2) on flat ground at the stations' latitude (47 °N). May and June keep
    the example's fixed day from about 5 h to 20 h; the spring's days are shorter and its sun
    lower, from the declination of the day."""
    if not spring:
        return (max(0.0, math.sin(math.pi * (t.hour - 5) / 15.0)) if 5 <= t.hour <= 20 else 0.0), 980.0
    doy = t.timetuple().tm_yday
    declination = math.radians(23.44) * math.sin(2.0 * math.pi * (doy - 81) / 365.0)
    latitude = math.radians(47.0)
    half_day = math.degrees(math.acos(-math.tan(latitude) * math.tan(declination))) / 15.0  # h
    sunrise = 12.5 - half_day
    phase = (t.hour - sunrise) / (2.0 * half_day)
    height = max(0.0, math.sin(math.pi * phase)) if 0.0 <= phase <= 1.0 else 0.0
    # Noon radiation scales with the sine of the noon elevation, 58 degrees on 1 May.
    noon = math.sin(math.pi / 2 - latitude + declination) / math.sin(math.radians(58.2))
    return height, 980.0 * noon


# The share of the clear-sky radiation that reaches the ground under a sky of relative sunshine
# s: the control file's own relation ([evapotranspiration], c0 + c1 s + c2 s^2 + c3 s^3), so that
# an overcast hour without sun gets 23 % of it (an overcast rain day in May about 8 MJ/m2).
RADIATION_RATIO = (0.23, 0.41, 0.38, -0.02)


def weather(days, cold_spell=(9.0, 13.5), full=False, spring=False, year=False):
    """Hourly values per variable and station: dict name -> list of (date, [values]).

    From 1 May, or with `spring` from 1 March (the spring before the example, with its own
    weather). The full set-up's May and June go on from the spring: the generator runs through
    the spring first and carries its random state and its seasonal course across the night of
    30 April into 1 May, so a run warm from the spring spin-up sees no seam in its air. With
    `year` the record is a hydrological year of its own from 1 October 2019 (`year_hours`)."""
    rng = random.Random(20200301 if spring or full else 20200501)
    out = {name: [] for name, *_ in METEO}
    if year:
        year_hours(random.Random(20191001), days, out)
    elif full and not spring:
        # The spring's hours draw from the same generator first; only May and June are kept.
        spring_hours(rng, SPRING_DAYS, {name: [] for name in out})
        may_hours(rng, days, cold_spell, full, out)
    elif spring:
        spring_hours(rng, days, out)
    else:
        may_hours(rng, days, cold_spell, full, out)
    return out


def spring_hours(rng, days, out):
    start = datetime.datetime(2020, 3, 1, 0)
    for step in range(days * 24):
        t = start + datetime.timedelta(hours=step)
        day = step / 24.0
        # The valley's mean from 2.5 °C on 1 March to 9.5 °C on 1 May, a smaller daily swing.
        hour_rows(rng, t, day, SPRING_RAIN_EVENTS, SPRING_COLD_SPELLS, 2.5 + 7.0 * day / SPRING_DAYS,
                  4.0 + 1.5 * day / SPRING_DAYS, True, out)


# The hydrological year (--year, 1 October 2019 to 30 September 2020): the valley's mean
# temperature runs from about -1.5 °C in mid-January to 17.5 °C in mid-July, with a daily swing
# of 2.5 K in winter and 6 K in summer; three cold spells in the winter; rain or snow comes in
# events of 8 to 48 hours, drawn once from their own generator, every two to six days, and every
# three to nine days in the drier summer (June to August), when the fields need irrigation.
YEAR_START = datetime.date(2019, 10, 1)
YEAR_DAYS = 366
YEAR_COLD_SPELLS = [(50.0, 56.0, 5.0), (95.0, 102.0, 6.0), (130.0, 135.0, 4.0)]


def year_rain_events():
    rng = random.Random(20191002)
    events, day = [], 1.5
    while day < YEAR_DAYS:
        duration = rng.randint(8, 48)
        events.append((round(day, 3), duration, round(0.3 + 0.8 * rng.random(), 2)))
        summer = 245.0 <= day < 336.0
        day += duration / 24.0 + (3.0 + 6.0 * rng.random() if summer else 1.5 + 4.0 * rng.random())
    return events


def year_hours(rng, days, out):
    start = datetime.datetime.combine(YEAR_START, datetime.time())
    events = year_rain_events()
    for step in range(days * 24):
        t = start + datetime.timedelta(hours=step)
        season = math.cos(2.0 * math.pi * (t.timetuple().tm_yday - 15) / 365.25)
        hour_rows(rng, t, step / 24.0, events, YEAR_COLD_SPELLS, 8.0 - 9.5 * season, 4.25 - 1.75 * season,
                  True, out)


def may_hours(rng, days, cold_spell, full, out):
    start = datetime.datetime(2020, 5, 1, 0)
    # Rain events: start day, duration in hours, peak intensity in mm per hour at the outlet.
    rain_events = [(1.3, 30, 1.5), (10.5, 26, 1.5), (17.8, 14, 1.5), (24.3, 40, 1.5)]
    cold_depth = 11.0
    if full:
        # Two months going on from the spring's mild last night: a storm from the north brings
        # rain from 2 h on 1 May and snow down to the valley floor in the nights of 1 to 3 May
        # (the air cools in from the spring over the first hours), its melt, showers and the rain
        # flood of 12 and 13 June. The spell's depth of 4 K keeps the valley's nights a few
        # degrees below freezing, as May's cold spells leave valleys of 400 to 900 m.
        rain_events = [(1.0 / 12.0, 40, 1.5), (10.5, 26, 1.5), (17.8, 14, 1.5), (24.3, 40, 1.5), (33.6, 20, 1.5),
                       (42.4, 36, 5.0), (50.2, 16, 1.5), (56.7, 24, 1.5)]
        cold_spell, cold_depth = (0.0, 3.0), 4.0
    # cold_spell: days with air from the north
    spells = [(cold_spell[0], cold_spell[1], cold_depth)]
    for step in range(days * 24):
        t = start + datetime.timedelta(hours=step)
        day = step / 24.0
        hour_rows(rng, t, day, rain_events, spells, 9.5 + 0.22 * day, 5.5, False, out)


def hour_rows(rng, t, day, rain_events, spells, seasonal, swing, spring, out):
    """Appends the stations' values of the hour starting at t (`day` days into the record)."""
    hour = t.hour
    raining = [ev for ev in rain_events if ev[0] <= day < ev[0] + ev[1] / 24.0]
    intensity = 0.0
    for ev_start, duration, peak in raining:
        phase = (day - ev_start) * 24.0 / duration
        intensity = max(intensity, peak * math.sin(math.pi * phase) ** 2 + 0.2)
    cold = 0.0
    for first, last, depth in spells:
        if first <= day < last:
            cold = max(cold, depth * math.sin(math.pi * (day - first) / (last - first)))
    # A raining sky is overcast.
    cloud = 1.0 if raining else 0.25 + 0.2 * math.sin(day * 0.9) ** 2
    sun, clear_noon = sun_height(t, spring)
    rows = {name: [] for name in out}
    for _, _, _, z in STATIONS:
        above = z - 440.0
        noise = rng.gauss(0.0, 0.3)
        temp = seasonal + swing * math.sin(math.pi * (hour - 9) / 12.0) - 0.0062 * above - cold + noise
        if raining:
            temp -= 2.0
        precip = intensity * (1.0 + 0.0009 * above) * (0.85 + 0.3 * rng.random()) if raining else 0.0
        wind = 1.2 + 0.0025 * above + (3.0 if raining else 0.0) + (2.5 if cold > 3 else 0.0) + rng.random()
        # Relative humidity as a fraction.
        humid = min(100.0, (94.0 if raining else 62.0 - 14.0 * sun) + 0.006 * above + 4 * rng.random()) / 100.0
        sunshine = 0.0 if sun <= 0.05 else min(1.0, max(0.0, 1.1 - 1.2 * cloud + 0.1 * rng.random()))
        # The radiation follows the sky: the clear-sky radiation times the share the hour's
        # sunshine lets through.
        ratio = sum(c * sunshine ** k for k, c in enumerate(RADIATION_RATIO))
        radiation = clear_noon * sun * ratio * (1.0 + 0.00008 * above)
        rows["temperature"].append(round(temp, 2))
        rows["precipitation"].append(round(precip, 2))
        rows["wind_speed"].append(round(wind, 2))
        rows["air_humidity"].append(round(humid, 3))
        rows["global_radiation"].append(round(radiation, 1))
        rows["sunshine_duration"].append(round(sunshine, 2))
    for name in out:
        out[name].append((t, rows[name]))


def write_station_file(path, name, records):
    with open(path, "w") as f:
        f.write(f"{name} at the stations of the example basin (hourly)\n")
        for label, index in (("altitude", 3), ("x", 1), ("y", 2)):
            f.write("YY\tMM\tDD\tHH\t" + "\t".join(f"{st[index]:.1f}" for st in STATIONS) + "\n")
        f.write("YY\tMM\tDD\tHH\t" + "\t".join(st[0] for st in STATIONS) + "\n")
        for t, values in records:
            # The record of the hour starting at t is dated with the hour it ends: 1 .. 24.
            f.write(f"{t.year}\t{t.month}\t{t.day}\t{t.hour + 1}\t" + "\t".join(f"{v:g}" for v in values) + "\n")


# Land uses: code, name, albedo, canopy resistance, LAI, roughness, vegetation cover, root depth.
LANDUSES = [
    (5, "arable_land", 0.20, (80, 60, 55, 70), (0.5, 3.0, 4.0, 0.5), (0.02, 0.15, 0.25, 0.02),
     (0.3, 0.8, 0.9, 0.3), (0.1, 0.4, 0.6, 0.1)),
    (3, "meadow", 0.22, (70, 55, 55, 65), (1.5, 3.5, 3.5, 2.0), (0.03, 0.10, 0.10, 0.05),
     (0.8, 0.95, 0.95, 0.85), (0.2, 0.3, 0.3, 0.2)),
    (8, "coniferous_forest", 0.12, (90, 80, 80, 90), (9.0, 10.0, 10.0, 9.0), (1.2, 1.2, 1.2, 1.2),
     (0.9, 0.95, 0.95, 0.9), (1.0, 1.0, 1.0, 1.0)),
    (12, "alpine_pasture", 0.20, (90, 65, 60, 90), (0.5, 2.0, 2.0, 0.5), (0.02, 0.05, 0.05, 0.02),
     (0.5, 0.8, 0.8, 0.5), (0.1, 0.2, 0.2, 0.1)),
]

# Soils: code, name, layers per horizon (12 layers of 0.1 m for every soil), saturated
# conductivity of each horizon (m/s), theta_sat, theta_res, alpha, n, and the conductivity's
# recession with depth within a horizon (its factor per metre). The conductivity falls from
# layer to layer and from the topsoil to the subsoil, so the soil model's interflow runs: a
# layer drains sideways only where it conducts better than the layer below it.
SOILS = [
    (1, "deep_loam", "6 6", "1e-5 2e-6", 0.43, 0.078, 3.6, 1.56, "0.1 0.1"),
    (2, "sandy_loam", "4 8", "5e-5 8e-6", 0.41, 0.065, 7.5, 1.89, "0.1 0.1"),
    (4, "shallow_stony_soil", "2 10", "1e-4 1.5e-5", 0.38, 0.05, 10.0, 2.2, "0.1 0.1"),
]


def landuse_block(code, name, albedo, rsc, lai, z0, vcf, roots, tillage=False):
    def four(values):
        return " ".join(f"{v:g}" for v in values)

    return (
        f"{code} {name} method = VariableDayCount {{\n"
        "  RootDist = 1.0;\n  TReduWet = 0.95;\n  LimitReduWet = 0.5;\n  HReduDry = 3.45;\n"
        "  JulDays = 110 170 250 280;\n"
        + ("  SoilTillage = 120 250;\n" if tillage and code == 5 else "") +
        f"  Albedo = {four([albedo] * 4)};\n  rsc = {four(rsc)};\n  LAI = {four(lai)};\n"
        f"  Z0 = {four(z0)};\n  VCF = {four(vcf)};\n  RootDepth = {four(roots)};\n  AltDep = 0 0 0 0;\n}}"
    )


def soil_block(code, name, layers, ksat, theta_sat, theta_res, alpha, par_n, recession, lateral=True):
    # The smaller set-up (--basic) keeps one conductivity per soil: no interflow.
    if not lateral:
        ksat, recession = ksat.split()[0], "1"
    return (
        f"{code} {name} {{\n  method = MultipleHorizons;\n  layers = {layers};\n"
        f"  ksat = {ksat}; k_recession = {recession}; theta_sat = {theta_sat:g}; theta_res = {theta_res:g};\n"
        f"  alpha = {alpha:g}; Par_n = {par_n:g}; thickness = 0.1;\n}}"
    )


def raw_terrain():
    """Elevation of every cell before its pits are filled; row 0 is the northern row.

    The valley floor rises to the south, the slopes rise to the ridges on both sides, and a
    little relief on the slopes adds texture (and a few pits, which `fill_pits` fills)."""
    dem = []
    for r in range(NROWS):
        south = r / (NROWS - 1)  # 0 at the outlet in the north, 1 at the southern ridge
        dem_row = []
        for c in range(NCOLS):
            x = (c - NCOLS // 2) / (NCOLS / 2)  # -1 west edge, 0 on the axis (column 20), +1 east edge
            # A basin narrowing towards the outlet: the ridge line is an ellipse.
            half_width = 0.25 + 0.7 * math.sin(math.pi * (0.08 + 0.75 * south))
            inside = abs(x) < half_width and 0 < r < NROWS - 1
            if not inside:
                dem_row.append(NODATA)
                continue
            across = abs(x) / half_width  # 0 on the axis, 1 at the ridge
            # Valley floor rising to the south; a V-shaped cross-section (lowest on the axis)
            # steepening to the ridges; relief that fades out towards the valley floor.
            valley = 430 + 520 * south ** 1.4
            slope = 300 * across + 350 * across ** 1.6
            relief = 15 * across * math.sin(0.7 * c) * math.cos(0.5 * r)
            dem_row.append(round(valley + slope + relief, 1))
        dem.append(dem_row)
    return dem


# The outlet: the lowest cell of the northernmost row of the basin (row, column from 0).
def find_outlet(dem):
    return min((z, 1, c) for c, z in enumerate(dem[1]) if z != NODATA)[1:]


# The outlet of a grid of NROWS x NCOLS cells, found once per size: the benchmark's basin sets
# another size after importing this module.
_outlets = {}


def outlet():
    if (NROWS, NCOLS) not in _outlets:
        _outlets[(NROWS, NCOLS)] = find_outlet(raw_terrain())
    return _outlets[(NROWS, NCOLS)]


# The least gradient of a filled cell towards the cell it drains to: 0.5 %, 0.5 m per 100 m.
# Surface routing's flow-path methods 1 and 2 cap what a direction carries in a sub-step by the
# terrain drop (at most 2 d^2 X / maxSubTimeStep: 0.33 m3/s for a drop X of 1 cm between cells
# of 100 m, 17 m3/s for 0.5 m), so a fill of a centimetre would choke the cell.
FILL_GRADIENT = 0.005
# Cells draining at least this many cells (0.3 km2) carry a river.
RIVER_CELLS = 30
# The sub-basins' outlets on the main river: the upper valley (sub-basin 3) drains through the
# river cell in row 20, the middle valley (sub-basin 2) through the one in row 12; below it the
# lower valley (sub-basin 1) drains to the basin's outlet. The rows are those of the example's
# 30 rows; a grid of other size cuts at the same share of its rows.
CUT_ROWS = {3: 20, 2: 12}
CUT_ROWS_OF = 30


# The terrain work (pit filling, D8 directions, accumulation, rivers, sub-basins, flow times) is
# that of scripts/prepare_basin.py; these wrappers hand it the example's rows and geometry.
def _grid(dem):
    return basin_tool.Grid(dem, XLL, YLL, CELLSIZE)


def fill_pits(dem, outlet):
    return basin_tool.fill_pits(_grid(dem), [outlet], FILL_GRADIENT).rows


def d8_directions(dem):
    return basin_tool.d8_directions(_grid(dem), outlet())


downstream = basin_tool.downstream


def cells_from_lowest(dem):
    return basin_tool.cells_from_lowest(_grid(dem))


def terrain():
    """Elevation and sub-basin of every cell, and the river cells.

    The pits of the raw terrain are filled towards the outlet; the D8 directions of the filled
    terrain give every cell's upstream area; the river runs where that area exceeds RIVER_CELLS
    and along the main valley up to its head, on the lowest cells of the valley. The sub-basins are the areas draining to outlet points
    on the main river (CUT_ROWS), so their borders follow the divides."""
    grid = _grid(fill_pits(raw_terrain(), outlet()))
    directions = basin_tool.d8_directions(grid, outlet())
    count = basin_tool.accumulation(grid, directions)
    main = basin_tool.main_river(directions, count, outlet())
    cuts = {}
    for code, row in CUT_ROWS.items():
        row = round(row * NROWS / CUT_ROWS_OF)
        below = [cell for cell in main if cell[0] >= row]
        if not below:
            raise RuntimeError(f"the main river ends in row {max(main)[0]}, north of sub-basin {code}'s outlet "
                               f"in row {row}")
        cuts[min(below)] = code
    zones = basin_tool.subbasins(grid, directions, cuts)
    return grid.rows, zones, basin_tool.river_cells(count, main, RIVER_CELLS)


def example_areas(zones=None):
    """The area (km2) of each of the three sub-basins."""
    zones = zones or terrain()[1]
    return {code: sum(row.count(code) for row in zones) * (CELLSIZE / 1000.0) ** 2 for code in (1, 2, 3)}


def classify(dem, zones):
    landuse, soils = [], []
    for r in range(NROWS):
        lu_row, soil_row = [], []
        for c in range(NCOLS):
            z = dem[r][c]
            if zones[r][c] == NODATA:
                lu_row.append(NODATA)
                soil_row.append(NODATA)
                continue
            if z < 560:
                lu, soil = (5 if (r + c // 3) % 4 else 3), 1
            elif z < 820:
                lu, soil = (3 if (r // 2 + c) % 5 else 8), 2
            elif z < 1150:
                lu, soil = 8, 2
            else:
                lu, soil = 12, 4
            lu_row.append(lu)
            soil_row.append(soil)
        landuse.append(lu_row)
        soils.append(soil_row)
    return landuse, soils


def glacier(dem, zones):
    """A small glacier on the highest cells: its share (full on the top cells, half below them)
    and its code, one glacier per sub-basin (the code is the sub-basin's)."""
    cells = sorted(((z, r, c) for r, row in enumerate(dem) for c, z in enumerate(row) if z != NODATA),
                   reverse=True)
    share = [[NODATA if z == NODATA else 0 for z in row] for row in dem]
    codes = [[NODATA for _ in row] for row in dem]
    for k, (_, r, c) in enumerate(cells[:14]):
        share[r][c] = 1 if k < 9 else 0.5
        codes[r][c] = zones[r][c]
    return share, codes


# The water table on 1 May, from each cell's height above the river it drains to (along the D8
# paths): 0.4 m below the ground beside the rivers (above their beds, 1 m deep, so base flow runs
# from the first hour), 2 cm deeper per metre of height, and at most 1.1 m on the slopes, near
# the bottom of the soil (1.2 m). This is where two months of the model's own drainage leave
# it after a wet spring; the soil water above it starts in equilibrium with it.
def initial_water_table(dem, river_cells):
    directions = d8_directions(dem)
    table = [[NODATA] * NCOLS for _ in range(NROWS)]
    # The river cell (or the outlet) every cell drains to, found from the lowest cell up.
    reached = [[None] * NCOLS for _ in range(NROWS)]
    for r, c in cells_from_lowest(dem):
        below = downstream(directions, r, c)
        cell = (r, c) if (r, c) in river_cells or not below else reached[below[0]][below[1]]
        reached[r][c] = cell
        height = dem[r][c] - dem[cell[0]][cell[1]]
        table[r][c] = -round(min(1.1, 0.4 + 0.02 * height), 3)
    return table


# The glacier's state at a cold start (1 May, or 1 March with --spring): the firn levels as the
# glacier model sets them from the elevation (3 levels of 0.5 mm per metre above 1400 m), and the
# winter's snow on the glacier part, 300 mm at 1400 m and 1.5 mm more per metre above (about
# 550 mm on the top cells). A run warm from a spin-up (--spun-up-from) takes the spin-up's.
def write_glacier_winter_state(grids, dem, share):
    def on_glacier(r, c):
        return dem[r][c] != NODATA and share[r][c] != NODATA and share[r][c] > 0

    snow = [[(round(300.0 + 1.5 * max(0.0, dem[r][c] - 1400.0), 1) if on_glacier(r, c) else 0.0)
             if dem[r][c] != NODATA else NODATA for c in range(NCOLS)] for r in range(NROWS)]
    zero = [[NODATA if z == NODATA else 0.0 for z in row] for row in dem]
    write_grid(os.path.join(grids, "glacier_snow_solid.asc"), snow)
    write_grid(os.path.join(grids, "glacier_snow_total.asc"), snow)
    write_grid(os.path.join(grids, "glacier_snow_liquid.asc"), zero)
    write_grid(os.path.join(grids, "glacier_mass_balance.asc"), zero)
    write_grid(os.path.join(grids, "glacier_mass_balance_old.asc"), zero)
    levels = 3
    values = []
    for r in range(NROWS):
        for c in range(NCOLS):
            if on_glacier(r, c):
                level = max(0.0, (dem[r][c] - 1400.0) * 0.5)
                values += [level * levels] + [level] * levels
            else:
                values += [NODATA] * (levels + 1)
    header = {"stack_ncols": NCOLS, "nrows": NROWS, "xll": XLL, "yll": YLL, "cs": CELLSIZE, "nodata": NODATA,
              "cnt": 0, "min": 0, "max": 0, "sum": 0, "average": 0, "numlevels": levels}
    with open(os.path.join(grids, "glacier_firn.asc"), "w") as out:
        out.write("".join(f"{k}\t{v}\n" for k, v in header.items()))
        for r in range(NROWS):
            row = values[r * NCOLS * (levels + 1):(r + 1) * NCOLS * (levels + 1)]
            out.write(" ".join(f"{v:g}" for v in row) + "\n")


def flow_times(dem, zones, river_cells):
    """Seconds from every cell to the outlet of its sub-basin along the D8 flow paths: 0.1 m/s
    over the slopes, 1 m/s in the river, and half an hour to leave the outlet cell, so that
    every cell lies in a flow-travel-time zone of at least 1."""
    return basin_tool.flow_times(_grid(dem), d8_directions(dem), zones, river_cells, 0.1, 1.0, 1800.0)


def river(zones, river_cells, interaction, river_links=False, shallow=False):
    """The river grids: depth of the bed below the ground (m), width (m) and river link of every
    river cell, 0 elsewhere, and an empty surface storage (mm). The river cells take up the
    groundwater that reaches them (surface water interaction 1 or 2, through the colmation
    layer "kolmation"); with `river_links` every river cell is a cell of its sub-basin's river
    link, along which the soil takes river water back where the water table lies below the bed
    (interaction 2)."""
    def grid(on_river_value, elsewhere):
        return [[NODATA if z == NODATA else (on_river_value if (r, c) in river_cells else elsewhere)
                 for c, z in enumerate(row)] for r, row in enumerate(zones)]
    links = ([[NODATA if z == NODATA else (z if (r, c) in river_cells else NODATA) for c, z in enumerate(row)]
              for r, row in enumerate(zones)] if river_links else grid(0, 0))
    # The rivers of the river-link variant are shallow: the water table lies below their beds
    # in places, and they lose water to the soil there.
    grids = {"river_depth": grid(0.5 if shallow else 1.0, 0), "river_width": grid(6, 0),
             "river_links": links, "surface_storage": grid(0, 0)}
    if interaction > 0:
        # Colmation of the river bed (1/s): a river cell whose water table stands 1 m above
        # the bed takes up 6 m x 1e-5/s x 1 m per 100 m of river, about 2 mm an hour over the cell.
        grids["kolmation"] = grid(1e-5, 0)
    return grids


# Surface water crosses a cell in concentrated flow paths about this far apart (m): on cells of
# 100 m, as here, as a sheet over the whole cell; on 1 km cells in ten rills, each deeper and
# faster than a sheet over the whole width would be.
FLOW_PATH_SPACING = 100.0


def concentration_factor(cellsize):
    """Surface routing's concentration factor: the share of a cell's width the water flows in is
    1 / factor."""
    return max(1.0, cellsize / FLOW_PATH_SPACING)


def write_grid(path, rows):
    with open(path, "w") as out:
        out.write(f"ncols {NCOLS}\nnrows {NROWS}\nxllcorner {XLL:.1f}\nyllcorner {YLL:.1f}\n")
        out.write(f"cellsize {CELLSIZE:.1f}\nnodata_value {NODATA}\n")
        for row in rows:
            out.write(" ".join(f"{v:g}" for v in row) + "\n")


def observed_temperature(dem, zones, stations):
    """The observed temperature field of an hour from the stations' values of that hour: their
    regression on elevation (what the interpolation of the stations gives, near enough) and the
    differences a denser network sees between the stations, a smooth pattern of up to 0.6 K
    (cold air over the valley floor, a warmer sunny slope). So it follows the variant's weather,
    chilled in the cold variant, and replaces the interpolated field by one close to it."""
    heights = [st[3] for st in STATIONS]
    mean_z, mean_t = sum(heights) / len(heights), sum(stations) / len(stations)
    slope = (sum((z - mean_z) * (v - mean_t) for z, v in zip(heights, stations))
             / sum((z - mean_z) ** 2 for z in heights))
    return [[NODATA if zones[r][c] == NODATA else
             round(mean_t + slope * (dem[r][c] - mean_z)
                   + 0.4 * math.sin(2.0 * math.pi * c / NCOLS) * math.cos(math.pi * r / NROWS)
                   - 0.2 * math.cos(2.0 * math.pi * (r + c) / (NROWS + NCOLS)), 2)
             for c in range(NCOLS)] for r in range(NROWS)]


def write_assimilation(target, grids, dem, zones, days, start, temperature):
    """The list of observed temperature grids (noon of the second day and every week after it)
    and the grids, made from the station records `temperature` of the run."""
    first = start + datetime.timedelta(days=1)
    lines = ["observed temperature fields at noon", "YY MM DD HH 1", "YY MM DD HH 2", "YY MM DD HH 3",
             "YY MM DD HH name"]
    # The record dated 12 h is that of the hour from 11 to 12 h.
    by_hour = dict(temperature)
    week = 0
    while (first + datetime.timedelta(days=7 * week) - start).days < days:
        date = first + datetime.timedelta(days=7 * week)
        name = f"observed_temperature_{date:%m%d}.asc"
        noon = by_hour[datetime.datetime.combine(date, datetime.time(11))]
        write_grid(os.path.join(grids, name), observed_temperature(dem, zones, noon))
        lines.append(f"{date.year} {date.month:02d} {date.day:02d} 12 {name}")
        week += 1
    with open(os.path.join(target, "assimilation_temperature.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


# The snow layers' density stack of a set-up that writes it every hour (--heat-stacks).
DENSITY_STACK_HOURLY = "density_snowlayer.asc"

# The state a warm start reads from grids/: what the run writes at its end (the state grids and
# stacks of every sub-model, the storage file of every process).
STATE_FILES = ("soil_theta.asc", "soil_hhyd.asc", "soil_gwstand.asc", "soil_gwtheta.asc", "soil_gwlevel.asc",
               "soil_baseflow.asc", "soil_temperature.asc", "snow_solid.asc", "snow_liquid.asc", "snow_total.asc",
               "snow_days.asc", "snow_age.asc", "interception_storage.asc", "interception_storage_Layer_1.asc",
               "interception_storage_Layer_2.asc", "SSDTemp_state", "albedo_state", "silting_disposition.asc",
               "silting_rain_pause.asc", "silting_energy.asc", "silting_tillage_days.asc", "gw_head_1.asc",
               "gw_head_1_old.asc", "gw_head_2.asc", "gw_head_2_old.asc", "canopy_load.asc", "canopy_age.asc",
               "canopy_albedo.asc", "canopy_load_temperatures.asc", "surface_storage.asc", "surfrout_velocity.stk",
               "glacier_share.asc", "glacier_codes.asc", "glacier_firn.asc", "glacier_mass_balance.asc",
               "glacier_mass_balance_old.asc", "glacier_snow_solid.asc", "glacier_snow_liquid.asc",
               "glacier_snow_total.asc", "soil_pond.asc", "snowtemp.asc", "surftemp.asc") + tuple(f"snowlayer_{name}.asc" for name in LAYERED_SNOW_GRIDS)


def copy_spun_up_state(prior, grids):
    """Copies the end state of a prior run of the same set-up (its output folder) into grids/,
    where a warm start reads it: the storage files of every process too, so the warm start must
    run with the prior run's process count."""
    import glob
    import shutil
    copied = 0
    # The tracer storages are named after the tracer and the sub-model (tracer_chlunsat.asc ...).
    for path in ([os.path.join(prior, name) for name in STATE_FILES + (DENSITY_STACK_HOURLY,)] + glob.glob(os.path.join(prior, "soil_storage.txt_*"))
                 + glob.glob(os.path.join(prior, "tracer_*.asc"))):
        if os.path.exists(path):
            shutil.copy(path, grids)
            copied += 1
    if not glob.glob(os.path.join(prior, "soil_storage.txt_*")):
        raise SystemExit(f"{prior}: no storage file soil_storage.txt_<rank> of a finished run")
    return copied


def main(target: str, days: int, storage_mode: int = 0, start_day: int = 1, double_grids: bool = False,
         start_hour: int = 1, end_hour: int = 24, with_glacier: bool = False, vertical_only: bool = False,
         no_surface_routing: bool = False, baseflow_every_step: bool = False, with_routing: bool = False,
         irrigation: bool = False, layered_snow: bool = False, pre_spin_up: bool = False,
         river_links: bool = False, silting_up: bool = False, full: bool = False,
         canopy_snow: bool = True, snow_method: int = 1, tracers: bool = False, ponding: bool = False,
         spun_up_from: str = "", spring: bool = False, natural: bool = False,
         glacier_year_end: tuple = (30, 9), heat_stacks: bool = False, chill: float = 0.0,
         chill_days: int = 10, netcdf_grids: bool = False, year: bool = False) -> None:
    # The spring set-up begins on 1 March, the year on 1 October 2019, every other on 1 May.
    start = YEAR_START if year else datetime.date(2020, 3, 1) if spring else datetime.date(2020, 5, 1)
    if spun_up_from:
        storage_mode = 1
    if full:
        layered_snow = silting_up = True
        # Irrigation draws on the routed rivers: the full set-up without the discharge routing
        # (--vertical-only) leaves it out.
        irrigation = irrigation or not (vertical_only and not with_routing)

    # Glaciers run neither with surface routing nor with silting-up.
    if with_glacier:
        silting_up = False
    surface_routing = not (with_glacier or vertical_only or no_surface_routing)
    os.makedirs(os.path.join(target, "output"), exist_ok=True)
    grids = os.path.join(target, "grids")
    os.makedirs(grids, exist_ok=True)
    meteo = os.path.join(target, "meteo")
    os.makedirs(meteo, exist_ok=True)
    dem, zones, river_cells = terrain()
    landuse, soils = classify(dem, zones)
    write_grid(os.path.join(grids, "dem.asc"), dem)
    write_grid(os.path.join(grids, "subbasins.asc"), zones)
    if full:
        # The land-use grid holds the multilayer land uses; the set-up makes a grid per layer.
        write_grid(os.path.join(grids, "landuse.asc"),
                   [[NODATA if v == NODATA else MULTILAYER_NUMBER[v] for v in row] for row in landuse])
    else:
        write_grid(os.path.join(grids, "landuse.asc"), landuse)
    write_grid(os.path.join(grids, "soils.asc"), soils)
    write_grid(os.path.join(grids, "flow_times.asc"), flow_times(dem, zones, river_cells))
    if storage_mode == 2:
        write_grid(os.path.join(grids, "soil_gwstand.asc"), initial_water_table(dem, river_cells))
        write_grid(os.path.join(grids, "soil_pond.asc"), [[NODATA if z == NODATA else 0 for z in row] for row in dem])
    if with_glacier:
        share, codes = glacier(dem, zones)
        write_grid(os.path.join(grids, "glacier_share.asc"), share)
        write_grid(os.path.join(grids, "glacier_codes.asc"), codes)
        if storage_mode != 1:
            write_glacier_winter_state(grids, dem, share)
    if irrigation:
        # The fields and meadows of the lower valley (sub-basin 1) irrigate by demand (type 1),
        # the orchard meadows of the eastern side valley (sub-basin 3) on a schedule (type 2);
        # forest, alpine pasture and the western side valley do not irrigate (0).
        # The natural-flow set-up (--natural) irrigates nowhere (0).
        write_grid(os.path.join(grids, "irrigation_codes.asc"),
                   [[NODATA if z == NODATA else
                     (0 if natural else 1 if z == 1 and lu in (3, 5) else 2 if z == 3 and lu == 3 else 0)
                     for z, lu in zip(zrow, lrow)] for zrow, lrow in zip(zones, landuse)])
    areas = example_areas(zones)
    groundwater_flow = not vertical_only
    # Surface water interaction: none without groundwater flow; 2 (the river cells take up
    # groundwater and give river water back along the river links) in the full set-up and with
    # --river-links; 1 (they take up groundwater only) otherwise, and always with tracers, which
    # do not run together with re-infiltration along river links.
    interaction = 0 if not groundwater_flow else (2 if (full or river_links) and not tracers else 1)
    links = interaction == 2
    groundwater_grids = list(GROUNDWATER_GRIDS)
    groundwater_grids += [("max_ponding_storage", 5.0)] if ponding else []
    # The tracers' concentration in rain and snow melt, read like the constant grids above.
    groundwater_grids += [("concflux_tracer_1_input", 0.5), ("concflux_tracer_2_input", 4.0)] if tracers else []
    river_grids = river(zones, river_cells, interaction, links, shallow=river_links)
    for name, grid in river_grids.items():
        write_grid(os.path.join(grids, f"{name}.asc"), grid)
    for name, value in groundwater_grids:
        # The smaller set-up (--basic) keeps the saturated soil's own conductivity sideways.
        if not full and name in ("gw_k_x_1", "gw_k_y_1"):
            value = BASIC_SOIL_AQUIFER_K
        write_grid(os.path.join(grids, f"{name}.asc"),
                   [[NODATA if z == NODATA else value for z in row] for row in zones])
    # With layered snow the cold spell comes with the first rain, so the upper valley gets snow.
    records = weather(days, (0.8, 2.6) if layered_snow else (9.0, 13.5), full, spring, year)
    if chill:
        # A cold variant: the air of the first days colder by `chill` K, so that the first snow
        # falls as a trace on frozen ground.
        cold_until = datetime.datetime.combine(start, datetime.time()) + datetime.timedelta(days=chill_days)
        records["temperature"] = [(t, [round(v - chill, 2) for v in values]) if t < cold_until else (t, values)
                                  for t, values in records["temperature"]]
    if full:
        write_assimilation(target, grids, dem, zones, days, start, records["temperature"])
    for name, rows in records.items():
        write_station_file(os.path.join(meteo, f"{name}.dat"), name, rows)
    # The gauge's basin runs through the spring before a record that starts on 1 May.
    observed_discharge(os.path.join(target, "observed_discharge.txt"), records, dem, areas,
                       share if with_glacier else None, None if spring or year else weather(SPRING_DAYS, spring=True))
    first = start + datetime.timedelta(days=start_day - 1)
    end = start + datetime.timedelta(days=days - 1)
    landuse_grids = "landuse.asc  landuse     fillcode=1 readcode=1 writecode=0\n"
    if not full:
        landuse_grids += "landuse.asc  landuse1    fillcode=1 readcode=1 writecode=0\n"
    warm = 1 if storage_mode == 1 else 0
    if spun_up_from:
        copy_spun_up_state(spun_up_from, grids)
    with open(os.path.join(target, "example.ctl"), "w") as ctl:
        ctl.write(CONTROL.format(landuse="\n".join(landuse_block(*lu, tillage=silting_up) for lu in LANDUSES),
                                 soils="\n".join(soil_block(*s, lateral=full) for s in SOILS),
                                 meteo_sections="\n".join(meteo_section(*m) for m in METEO),
                                 end_day=end.day, end_month=end.month, start_day=first.day,
                                 start_month=first.month, start_year=first.year, end_year=end.year, start_hour=start_hour, end_hour=end_hour,
                                 grid_format=("WriteDoubleGrids = 1" if double_grids else "WriteAsciiGrids = 1")
                                 + ("\nWriteNetcdfGrids = 1" if netcdf_grids else ""),
                                 warm=warm,
                                 snow_method=f"{snow_method}       method: {SNOW_METHODS[snow_method]}",
                                 snow_energy_balance=SNOW_ENERGY_BALANCE if snow_method > 4 else "",
                                 irrigation_section=IRRIGATION_ON.format(orchard_dates=orchard_dates(records))
                                 if irrigation else IRRIGATION_OFF,
                                 soil_section=soil_section(storage_mode, baseflow_every_step, irrigation, interaction, ponding, tracers,
                                                           drained=full)
                                 + (layered_snow_sections() if layered_snow else "")
                                 + ("" if vertical_only and not with_routing else "\n" + routing_section(areas, natural)),
                                 standard_grid_count=9 + len(groundwater_grids) + (2 if with_glacier else 0)
                                 + (1 if "kolmation" in river_grids else 0)
                                 + (1 if irrigation else 0) - (1 if full else 0),
                                 glacier_grids=(GLACIER_GRIDS if with_glacier else "")
                                 + (IRRIGATION_GRID if irrigation else ""),
                                 landuse_grids=landuse_grids,
                                 multilayer=MULTILAYER if full else "",
                                 interception_method=CANOPY_SNOW_METHOD if full and canopy_snow else INTERCEPTION_METHOD,
                                 canopy_snow=canopy_snow_lines() if full and canopy_snow else "",
                                 surface_routing=SURFACE_ROUTING.format(read=1 if storage_mode == 1 else 0,
                                                                        concentration=concentration_factor(CELLSIZE),
                                                                        spacing=FLOW_PATH_SPACING,
                                                                        fluxes_write=2 if full else 0)
                                 if surface_routing else "",
                                 silting_up=SILTING_UP.format(warm=warm) if silting_up else "",
                                 groundwater_grids=("kolmation.asc  kolmation  fillcode=1 readcode=1 writecode=0"
                                                    "   # 1/s, colmation of the river beds\n"
                                                    if "kolmation" in river_grids else "") + "\n".join(
                                     f"{name}.asc  {name}  fillcode=0 readcode=1 writecode=0"
                                     + (f"   # {GRID_MEANING[name]}" if name in GRID_MEANING else "")
                                     for name, _ in groundwater_grids),
                                 groundwater_section="" if vertical_only else groundwater_section(warm, converged=full),
                                 spin_up=SPIN_UP_SECTION if pre_spin_up else "",
                                 assimilation=ASSIMILATION if full else "",
                                 tracers=TRACERS if tracers else "0       no tracers",
                                 # Hourly grids of surface storage (full set-up) and of the glacier
                                 # part's snow (glacier variant), which the plausibility tests follow.
                                 surface_write=2 if full and surface_routing else 3,
                                 glacier_snow_write=2 if with_glacier else 3,
                                 glacier_read=1 if warm or with_glacier else 0,
                                 glacier_year_end="{} {}     evaluation of the glacier year at the end of {}".format(
                                     *glacier_year_end,
                                     f"{glacier_year_end[0]} "
                                     + datetime.date(2020, glacier_year_end[1], 1).strftime("%B")
                                     + (" (the end of the melt season)" if glacier_year_end == (30, 9) else ""))))
    if heat_stacks:
        # The soil's and the snow layers' temperatures every hour, for reading the heat hour by
        # hour (dated stacks keep four letters of their name: one snow stack at a time).
        path = os.path.join(target, "example.ctl")
        with open(path) as f:
            text = f.read()
        for name in ("soil_temperature.asc", "snowlayer_temperature.asc"):
            text = text.replace(f"{name}\n3       write code", f"{name}\n2       write code")
        # The snow layers' densities as well, under a name whose dated files (dens_<date>) stand
        # apart from the temperatures' (snow_<date>).
        text = text.replace("snowlayer_density.asc\n3       write code", f"{DENSITY_STACK_HOURLY}\n2       write code")
        with open(path, "w") as f:
            f.write(text)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description="Writes the Kalmo example basin.")
    parser.add_argument("target", nargs="?", default="run", help="folder to write into")
    parser.add_argument("--days", type=int, default=None,
                        help="days of data and simulation from 1 May 2020, or 1 March with --spring (61 by default, 31 "
                             "with --basic)")
    parser.add_argument("--basic", action="store_true",
                        help="the smaller set-up of one month: no silting-up, irrigation, layered snow, snow on the "
                             "canopy, second vegetation layer or data assimilation unless their flags add them")
    parser.add_argument("--storage-mode", type=int, default=0,
                        help="soil model storage mode (1: warm start from the state grids in grids/ and the "
                             "storage file; snow and interception then read their state grids too; 2: the water "
                             "table from grids/soil_gwstand.asc, written from each cell's height above its river)")
    parser.add_argument("--start-day", type=int, default=1,
                        help="first day simulated, counted from 1 May or with --spring 1 March (the data begin "
                             "then; 32 is 1 June)")
    parser.add_argument("--double-grids", action="store_true",
                        help="write grids as binary doubles (a warm start then continues exactly)")
    parser.add_argument("--netcdf-grids", action="store_true",
                        help="write grids as netCDF (<name>.nc; with --double-grids as doubles); a warm start "
                             "reads the state grids by the names the control file gives")
    parser.add_argument("--start-hour", type=int, default=1, help="hour (1 .. 24) of the first step")
    parser.add_argument("--end-hour", type=int, default=24, help="hour (1 .. 24) of the last step")
    parser.add_argument("--vertical-only", action="store_true",
                        help="only the sub-models of the cell's column: no surface routing, groundwater flow or "
                             "discharge routing")
    parser.add_argument("--glacier", action="store_true",
                        help="the glacier variant: a small glacier on the highest cells, no surface routing or "
                             "silting-up")
    parser.add_argument("--no-surface-routing", action="store_true",
                        help="groundwater flow and discharge routing without surface routing")
    parser.add_argument("--baseflow-every-step", action="store_true",
                        help="write the base flow grid (the exchange with groundwater flow) every step")
    parser.add_argument("--with-routing", action="store_true",
                        help="keep the discharge routing with --vertical-only (it routes the soil model's runoff)")
    parser.add_argument("--irrigation", action="store_true",
                        help="irrigation from the rivers in sub-basins 1 and 3 (needs the discharge routing)")
    parser.add_argument("--layered-snow", action="store_true",
                        help="the snow pack as six layers on top of the soil columns ([LayeredSnowModel])")
    parser.add_argument("--pre-spin-up", action="store_true",
                        help="a temperature pre-spin-up before the run, which then works on hydrologic response units")
    parser.add_argument("--river-links", action="store_true",
                        help="every river cell belongs to its sub-basin's river link, and the soil takes river water "
                             "back along the links (surface water interaction 2)")
    parser.add_argument("--silting-up", action="store_true",
                        help="the tilled fields crust under rain and give direct runoff ([SiltingUpModel])")
    parser.add_argument("--no-canopy-snow", action="store_true",
                        help="the full set-up with interception of rain only (no snow held on the canopy)")
    parser.add_argument("--snow-method", type=int, default=1, choices=sorted(SNOW_METHODS),
                        help="snow method: 1 temperature index, 5 and 11 the energy balance of the snow cover")
    parser.add_argument("--ponding", action="store_true",
                        help="water stands on the soil surface up to 5 mm before it runs off")
    parser.add_argument("--tracers", action="store_true",
                        help="two tracers carried by the water: chloride and tritium (radioactive)")
    parser.add_argument("--spring", action="store_true",
                        help="the spring before the example: 1 March to 30 April 2020 with its own weather (cold "
                             "spells, snow on the upper slopes, the spring's warming), from the drained cold start; "
                             "its end state is the spun-up state of 1 May (--spun-up-from)")
    parser.add_argument("--natural", action="store_true",
                        help="the basin's natural flow: no cell irrigates and the intake takes nothing (the same "
                             "set-up otherwise, so it starts warm from the same spun-up state)")
    parser.add_argument("--glacier-year-end", type=int, nargs=2, default=[30, 9], metavar=("DAY", "MONTH"),
                        help="the day at whose end the glacier year ends and the glaciers are updated (30 9: "
                             "30 September, the end of the melt season)")
    parser.add_argument("--spun-up-from", default="",
                        help="the output folder of a prior run of the same set-up and process count: its end state "
                             "is copied to grids/ and the run starts warm from it on 1 May (a spin-up)")
    parser.add_argument("--year", action="store_true",
                        help="a hydrological year of its own weather: 1 October 2019 to 30 September 2020 (366 days; "
                             "--days and --start-day count from 1 October)")
    parser.add_argument("--heat-stacks", action="store_true",
                        help="write the soil temperatures and the snow layers' temperatures every hour")
    parser.add_argument("--chill", type=float, default=0.0,
                        help="lower the air temperature of the first --chill-days days by this many K (a cold variant)")
    parser.add_argument("--chill-days", type=int, default=10, help="days the --chill lasts (10 by default)")
    args = parser.parse_args()
    if args.year and args.spring:
        parser.error("--year and --spring each bring their own weather: choose one")
    if args.days is None:
        args.days = YEAR_DAYS if args.year else 31 if args.basic else 61
    if not (1 <= args.start_hour <= 24 and 1 <= args.end_hour <= 24):
        parser.error("--start-hour and --end-hour must lie between 1 and 24")
    longest = YEAR_DAYS if args.year else 61
    if not 1 <= args.days <= longest:
        parser.error(f"--days must lie between 1 and {longest}")
    if not 1 <= args.start_day <= args.days:
        parser.error("--start-day must lie between 1 and --days")
    if args.irrigation and args.vertical_only and not args.with_routing:
        parser.error("--irrigation takes its water from the routed rivers: add --with-routing to --vertical-only")
    try:
        datetime.date(2020, args.glacier_year_end[1], args.glacier_year_end[0])
    except ValueError:
        parser.error("--glacier-year-end takes a day and a month of the year (30 9: 30 September)")
    main(args.target, args.days, args.storage_mode, args.start_day, args.double_grids, args.start_hour,
         args.end_hour, args.glacier, args.vertical_only, args.no_surface_routing, args.baseflow_every_step,
         args.with_routing, args.irrigation, args.layered_snow, args.pre_spin_up, args.river_links, args.silting_up,
         not args.basic, not args.no_canopy_snow, args.snow_method, args.tracers, args.ponding, args.spun_up_from,
         args.spring, args.natural, tuple(args.glacier_year_end),
         args.heat_stacks, args.chill, args.chill_days, args.netcdf_grids, args.year)
