# A basin of its own from a DEM: a valley of 16 x 14 cells of 100 m (written here), prepared by
# scripts/prepare_basin.py with sub-basins at the river's confluences, run for two days (rain
# on the second) under mpirun with two processes. The run must end without a FATAL, route every
# sub-basin, and its water balance ("water_balance.txt") must close to 1e-9 of the precipitation
# in every row.
include(${CMAKE_CURRENT_LIST_DIR}/prepared_basin_run.cmake)
file(REMOVE_RECURSE ${WORKDIR})
file(MAKE_DIRECTORY ${WORKDIR})
execute_process(COMMAND ${PYTHON} -c "
import math, sys
with open(sys.argv[1], 'w') as f:
    f.write('ncols 16\\nnrows 14\\nxllcorner 2600000\\nyllcorner 1200000\\ncellsize 100\\nNODATA_value -9999\\n')
    for r in range(14):
        f.write(' '.join('%.1f' % (500 + 15 * r + 40 * abs(c - 7.6) + 3 * math.sin(c * 1.3 + r)) for c in range(16)) + '\\n')
" ${WORKDIR}/valley.asc RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "writing the DEM failed: ${rc}")
endif()
prepare_and_run_basin("5 sub-basins" ${WORKDIR}/valley.asc ${WORKDIR}/basin --confluences --river-area 0.3 --days 2)
execute_process(
  COMMAND ${PYTHON} -c "
import sys
out = sys.argv[1] + '/output/'
lines = [l.rstrip('\\n').split('\\t') for l in open(out + 'water_balance.txt') if not l.startswith('#')]
head, rows = lines[0], lines[1:]
rel, precipitation = head.index('closing_error_rel'), head.index('precipitation_mm')
failed = [r[0] for r in rows if not float(r[precipitation]) > 0 or not abs(float(r[rel])) <= 1e-9]
print('\\n'.join('%-6s precipitation %s mm, closing error %s' % (r[0], r[precipitation], r[rel]) for r in rows))
if [r[0] for r in rows] != ['1', '2', '3', '4', '5', 'basin']:
    sys.exit('the balance has rows %s' % [r[0] for r in rows])
# Every sub-basin's routed discharge stays finite and not negative.
stat = [l.split('\\t') for l in open(out + 'discharge.stat') if l[:1].isdigit()]
if len(stat) != 48 or any(not 0 <= float(v) < 1e3 for l in stat for v in l[4:9]):
    sys.exit('discharge.stat: %d rows, or a value out of range' % len(stat))
sys.exit('not closed: %s' % failed if failed else 0)
" ${WORKDIR}/basin RESULT_VARIABLE rc OUTPUT_VARIABLE table ERROR_VARIABLE err)
message(STATUS "water balance of the prepared basin:\n${table}${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the prepared basin's run fails its checks")
endif()
