# A filled pit passes on what runs into it. A valley of 7 x 5 cells of 1 km falling north to its
# outlet, with a pit of 20 m below its spill point at its head (written here), prepared by
# scripts/prepare_basin.py so that the filled pit drains 8 cells without being a river cell;
# six hours of 40 mm rain on loam, then two dry days, under mpirun with two processes. The
# hillslopes deliver their runoff to the filled cell, which must let it on towards the river as
# a lake lets its inflow over its sill: at the end no cell holds more than 1 mm of standing
# water (a filled flat of a millimetre a cell held 90 mm, and 490 mm at the storm's end).
include(${CMAKE_CURRENT_LIST_DIR}/prepared_basin_run.cmake)
file(REMOVE_RECURSE ${WORKDIR})
file(MAKE_DIRECTORY ${WORKDIR})
execute_process(COMMAND ${PYTHON} -c "
import os, sys
sys.path.insert(0, os.path.dirname(sys.argv[2]))
import make_example as me
work = sys.argv[1]
head = 'ncols 5\\nnrows 7\\nxllcorner 400000\\nyllcorner 5500000\\ncellsize 1000\\nNODATA_value -9999\\n'
with open(work + '/valley.asc', 'w') as f, open(work + '/soils.asc', 'w') as soils:
    f.write(head)
    soils.write(head)
    for r in range(7):
        f.write(' '.join(str(300 + 10 * r + 20 * abs(c - 2) - (30 if (r, c) == (5, 2) else 0)) for c in range(5)) + '\\n')
        soils.write('1 1 1 1 1\\n')
me.STATIONS = [(s[0], 400500.0 + 800 * k, 5501000.0 + 900 * k, s[3]) for k, s in enumerate(me.STATIONS)]
os.makedirs(work + '/stations')
for name, rows in me.weather(3).items():
    if name == 'precipitation':
        rows = [(t, [40.0 if i < 6 else 0.0 for _ in v]) for i, (t, v) in enumerate(rows)]
    me.write_station_file(os.path.join(work, 'stations', name + '.dat'), name, rows)
" ${WORKDIR} ${EXAMPLE} RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "writing the DEM and the station files failed: ${rc}\n${err}")
endif()
prepare_and_run_basin("fill: 1 cells raised" ${WORKDIR}/valley.asc ${WORKDIR}/basin --outlet 1:r1,c3 --river-area 9
    --soils ${WORKDIR}/soils.asc --meteo ${WORKDIR}/stations --start 2020-05-01 --days 3)
execute_process(
  COMMAND ${PYTHON} -c "
import sys
basin = sys.argv[1]
def grid(name):
    return [[float(v) for v in l.split()] for l in open(basin + name).read().split('\\n')[6:] if l.strip()]
river = grid('/grids/river_width.asc')
if river[5][2] != 0 or grid('/grids/fill_depth.asc')[5][2] < 20:
    sys.exit('the filled pit is a river cell or not filled: the valley no longer shows the fault')
water = grid('/output/surface_storage.asc')
print('\\n'.join(' '.join('%7.2f' % v for v in row) for row in water))
lines = [l.rstrip('\\n').split('\\t') for l in open(basin + '/output/water_balance.txt') if not l.startswith('#')]
rel = lines[0].index('closing_error_rel')
if any(not abs(float(r[rel])) <= 1e-9 for r in lines[1:]):
    sys.exit('the water balance does not close')
sys.exit(0 if max(max(row) for row in water) <= 1.0 else 'standing water left on a cell')
" ${WORKDIR}/basin RESULT_VARIABLE rc OUTPUT_VARIABLE table ERROR_VARIABLE err)
message(STATUS "standing water (mm) at the end:\n${table}${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the filled pit keeps the water that ran into it")
endif()
