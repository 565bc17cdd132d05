# Gaps in a user's station files stay gaps: the example's station files for two days, with six
# hours of -9999 at one temperature station (as users' files mark them), prepared by
# scripts/prepare_basin.py for the valley of prepare_basin_run.cmake and run under mpirun with
# two processes. The stations' valid temperatures of those hours lie above -5 °C, so no basin or
# sub-basin mean may fall below -20 °C (-9999 taken as data gave the lower limit, -60 °C).
include(${CMAKE_CURRENT_LIST_DIR}/prepared_basin_run.cmake)
file(REMOVE_RECURSE ${WORKDIR})
file(MAKE_DIRECTORY ${WORKDIR})
execute_process(COMMAND ${PYTHON} -c "
import math, os, sys
sys.path.insert(0, os.path.dirname(sys.argv[2]))
import make_example
work = sys.argv[1]
with open(work + '/valley.asc', 'w') as f:
    f.write('ncols 16\\nnrows 14\\nxllcorner 2600000\\nyllcorner 1200000\\ncellsize 100\\nNODATA_value -9999\\n')
    for r in range(14):
        f.write(' '.join('%.1f' % (500 + 15 * r + 40 * abs(c - 7.6) + 3 * math.sin(c * 1.3 + r)) for c in range(16)) + '\\n')
make_example.main(work + '/example', 2, full=False)
path = work + '/example/meteo/temperature.dat'
lines = open(path).read().split('\\n')
for k in range(5 + 10, 5 + 16):
    words = lines[k].split('\\t')
    if min(float(v) for v in words[4:]) < -5:
        sys.exit('the example is colder than this test assumes: ' + lines[k])
    words[6] = '-9999'
    lines[k] = '\\t'.join(words)
open(path, 'w').write('\\n'.join(lines))
" ${WORKDIR} ${EXAMPLE} RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "writing the DEM and the station files failed: ${rc}\n${err}")
endif()
prepare_and_run_basin("temperature.dat: 6 gaps in the run's hours" ${WORKDIR}/valley.asc ${WORKDIR}/basin --confluences --days 2
    --meteo ${WORKDIR}/example/meteo --start 2020-05-01)
execute_process(
  COMMAND ${PYTHON} -c "
import sys
rows = [l.split() for l in open(sys.argv[1] + '/output/temperature.stat') if l[:1].isdigit()]
means = [float(v) for r in rows for v in r[4:]]
print('%d rows, means from %.2f to %.2f' % (len(rows), min(means), max(means)))
sys.exit(0 if len(rows) == 48 and min(means) > -20 else 'a mean below -20 or not 48 rows')
" ${WORKDIR}/basin RESULT_VARIABLE rc OUTPUT_VARIABLE table ERROR_VARIABLE err)
message(STATUS "temperature.stat of the prepared basin: ${table}${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "a gap in the station files reached the run as data")
endif()
