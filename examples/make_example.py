#!/usr/bin/env python3
"""Writes the example basin (control file and inputs) into the folder given.

The basin is a small valley draining north, with three sub-basins, five stations at
different elevations and a month of hourly weather with rain events and a cold spell.
Parts of the model switch on here as they become available.
"""
import os
import sys

CONTROL = """# Kalmo example basin: a valley of 3 sub-basins, one month of hourly data
$set $outpath = output/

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
"""


def main(target: str) -> None:
    os.makedirs(os.path.join(target, "output"), exist_ok=True)
    with open(os.path.join(target, "example.ctl"), "w") as ctl:
        ctl.write(CONTROL)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "run")
