#!/usr/bin/env python3
"""Writes the example basin (control file and inputs) into the folder given.

The basin is a small valley draining north: 40 x 30 cells of 100 m, three sub-basins (the
lower valley with the outlet and two side valleys in the south), land use from arable
fields on the valley floor over meadows and forest to alpine pasture, and three soils.
Parts of the model switch on here as they become available.
"""
import math
import os
import sys

NCOLS, NROWS = 40, 30
CELLSIZE = 100.0
XLL, YLL = 2600000.0, 1200000.0
NODATA = -9999

CONTROL = """# Kalmo example basin: a valley of 3 sub-basins, one month of hourly data
$set $outpath = output/
$set $grids = grids/

[output_interval]
1      log interval in hours
1      warning when no station lies within the search radius
1      routed discharge in m3/s
0      min_to_int_end: minutes from the data's hour to the end of the step
DefaultOutputDirectory = $outpath
WriteAsciiGrids = 1

[output_list]
1
1

[coordinates]
47.0     geographic latitude
8.5      geographic longitude
15       reference meridian
0        time shift of data time to lokal time

[meteo_data_count]
2
[meteo_names]
temperature
precipitation

[model_time]
0       starting hour
1       starting day
5       starting month
2020    starting year
23      ending hour
31      ending day
5       ending month
2020    ending year

[radiation_correction]
0       no radiation correction

[zone_grid]
$grids//subbasins.asc      the three sub-basins: 1 lower valley, 2 west, 3 east
[elevation_model]
$grids//dem.asc

[standard_grids]
2   grids read at start
$grids//landuse.asc  landuse     fillcode=1 readcode=1 writecode=0
$grids//soils.asc    soil_types  fillcode=1 readcode=1 writecode=0

[landuse_table]
4 land use classes
{landuse}
[soil_table]
3 soil types
{soils}
[irrigation]
0       no irrigation
"""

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

# Soils: code, name, layers per horizon (12 layers for every soil), saturated conductivity, theta_sat, theta_res, alpha, n.
SOILS = [
    (1, "deep_loam", "6 6", 2e-6, 0.43, 0.078, 3.6, 1.56),
    (2, "sandy_loam", "4 8", 1.2e-5, 0.41, 0.065, 7.5, 1.89),
    (4, "shallow_stony_soil", "2 10", 3e-5, 0.38, 0.05, 10.0, 2.2),
]


def landuse_block(code, name, albedo, rsc, lai, z0, vcf, roots):
    def four(values):
        return " ".join(f"{v:g}" for v in values)

    return (
        f"{code} {name} method = VariableDayCount {{\n"
        "  RootDist = 1.0;\n  TReduWet = 0.95;\n  LimitReduWet = 0.5;\n  HReduDry = 3.45;\n"
        "  JulDays = 110 170 250 280;\n"
        f"  Albedo = {four([albedo] * 4)};\n  rsc = {four(rsc)};\n  LAI = {four(lai)};\n"
        f"  Z0 = {four(z0)};\n  VCF = {four(vcf)};\n  RootDepth = {four(roots)};\n  AltDep = 0 0 0 0;\n}}"
    )


def soil_block(code, name, layers, ksat, theta_sat, theta_res, alpha, par_n):
    return (
        f"{code} {name} {{\n  method = MultipleHorizons;\n  layers = {layers};\n"
        f"  ksat = {ksat:g}; theta_sat = {theta_sat:g}; theta_res = {theta_res:g};\n"
        f"  alpha = {alpha:g}; Par_n = {par_n:g}; thickness = 0.1;\n}}"
    )


def terrain():
    """Elevation, sub-basin and domain of every cell; row 0 is the northern row."""
    dem, zones = [], []
    for r in range(NROWS):
        south = r / (NROWS - 1)  # 0 at the outlet in the north, 1 at the southern ridge
        dem_row, zone_row = [], []
        for c in range(NCOLS):
            x = (c - (NCOLS - 1) / 2) / (NCOLS / 2)  # -1 west edge, +1 east edge
            # A basin narrowing towards the outlet: the ridge line is an ellipse.
            half_width = 0.25 + 0.7 * math.sin(math.pi * (0.08 + 0.75 * south))
            inside = abs(x) < half_width and 0 < r < NROWS - 1
            # Valley floor rising to the south, slopes rising to the ridges, a little relief.
            valley = 430 + 520 * south ** 1.4
            slope = 650 * (abs(x) / half_width) ** 1.6 if inside else 0
            relief = 15 * math.sin(0.7 * c) * math.cos(0.5 * r)
            elevation = round(valley + slope + relief, 1)
            if not inside:
                dem_row.append(NODATA)
                zone_row.append(NODATA)
                continue
            dem_row.append(elevation)
            # The side valleys split the southern part at the main valley's axis.
            if south < 0.45:
                zone_row.append(1)
            else:
                zone_row.append(2 if x < 0 else 3)
        dem.append(dem_row)
        zones.append(zone_row)
    return dem, zones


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


def write_grid(path, rows):
    with open(path, "w") as out:
        out.write(f"ncols {NCOLS}\nnrows {NROWS}\nxllcorner {XLL:.1f}\nyllcorner {YLL:.1f}\n")
        out.write(f"cellsize {CELLSIZE:.1f}\nnodata_value {NODATA}\n")
        for row in rows:
            out.write(" ".join(f"{v:g}" for v in row) + "\n")


def main(target: str) -> None:
    os.makedirs(os.path.join(target, "output"), exist_ok=True)
    grids = os.path.join(target, "grids")
    os.makedirs(grids, exist_ok=True)
    dem, zones = terrain()
    landuse, soils = classify(dem, zones)
    write_grid(os.path.join(grids, "dem.asc"), dem)
    write_grid(os.path.join(grids, "subbasins.asc"), zones)
    write_grid(os.path.join(grids, "landuse.asc"), landuse)
    write_grid(os.path.join(grids, "soils.asc"), soils)
    with open(os.path.join(target, "example.ctl"), "w") as ctl:
        ctl.write(CONTROL.format(landuse="\n".join(landuse_block(*lu) for lu in LANDUSES),
                                 soils="\n".join(soil_block(*s) for s in SOILS)))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "run")
