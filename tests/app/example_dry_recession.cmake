# A dry recession under groundwater flow is smooth: the example basin's smaller set-up for six
# days at one process, its water table written every hour. From the second half of day 3 on no
# rain falls; in those hours no cell's water table may rise or fall by more than 1 cm for one
# hour and go back the next (a river cell's table flipped by 8 to 9 cm between the groundwater
# layer and the saturated layer beneath it while the river exchange read the table of the inner
# step before, and the rivers and groundwater flow answered with a pulse of base flow).
file(REMOVE_RECURSE ${WORKDIR})
execute_process(COMMAND ${PYTHON} ${EXAMPLE} ${WORKDIR} --basic --days 6 RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the example generator failed: ${rc}")
endif()
file(READ ${WORKDIR}/example.ctl control)
string(REGEX REPLACE "(\nsoil_gwstand.asc[^\n]*\n)[0-9]+( +write code)" "\\12\\2" hourly "${control}")
if(hourly STREQUAL control)
  message(FATAL_ERROR "the example's control file has no write code of soil_gwstand.asc to replace")
endif()
file(WRITE ${WORKDIR}/example.ctl "${hourly}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env OMP_NUM_THREADS=2 ${MPIEXEC} --oversubscribe -np 1 ${KALMO} example.ctl
                WORKING_DIRECTORY ${WORKDIR} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "kalmo ended with '${rc}'\n${out}\n${err}")
endif()
execute_process(
  COMMAND ${PYTHON} -c "
import glob, os, sys
out = sys.argv[1]

def grid(path):
    rows = [line.split() for line in open(path)]
    return [[float(v) for v in r] for r in rows
            if r and r[0].lower() not in ('ncols', 'nrows', 'xllcorner', 'yllcorner', 'cellsize', 'nodata_value')]

# Hours without rain in the basin: the zonal means of every sub-basin are 0.
dry = set()
for line in open(os.path.join(out, 'precipitation.stat')):
    p = line.split()
    if line.startswith('2020') and all(float(v) == 0 for v in p[4:]):
        dry.add('%04d%02d%02d.%03d' % tuple(int(v) for v in p[:4]))
files = sorted(glob.glob(os.path.join(out, 'soil_gwstand_2020*')))
stamps = [f.rsplit('_', 1)[1] for f in files]
if len(files) < 100 or len(dry) < 48:
    sys.exit('too few hourly water tables (%d) or dry hours (%d)' % (len(files), len(dry)))
tables = [grid(f) for f in files]
spikes, hours = [], 0
for t in range(1, len(files) - 1):
    # The hour, the one before and the one after without rain, and the 24 before as well (the
    # first day settles the cold start).
    if t < 25 or not all(s in dry for s in stamps[t - 25:t + 2]):
        continue
    hours += 1
    for r, row in enumerate(tables[t]):
        for c, b in enumerate(row):
            a, d = tables[t - 1][r][c], tables[t + 1][r][c]
            if a == -9999:
                continue
            up, back = b - a, d - b
            if abs(up) > 0.01 and up * back < 0 and abs(back) > 0.5 * abs(up):
                spikes.append((round(up, 4), stamps[t], r + 1, c + 1))
print('%d dry hours, %d one-hour spikes of the water table above 1 cm' % (hours, len(spikes)))
for s in spikes[:10]:
    print('  %+.4f m at %s in cell (%d, %d), back in the next hour' % s)
sys.exit(1 if spikes or hours < 24 else 0)
" ${WORKDIR}/output
  RESULT_VARIABLE rc OUTPUT_VARIABLE report ERROR_VARIABLE err)
message(STATUS "${report}${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the water table jumps for one hour in the dry recession")
endif()
file(REMOVE_RECURSE ${WORKDIR})
