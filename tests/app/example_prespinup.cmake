# Two days of the example basin's columns (no lateral models) after a temperature pre-spin-up
# over the same period, on hydrologic response units: runs under 1 and 3 processes and with 4
# threads write the same files, and the pre-spin-up's results follow from the air temperature.
# In May no day's mean lies below 0 °C: the freezing degree days stay 0, the thawing degree days
# are the sum of the two daily means (twice the mean air temperature of the period), the
# temperature at the top of the permafrost is positive and the first soil layer starts at the
# mean air temperature, deeper layers a little warmer by the geothermal heat flux.
include(${CMAKE_CURRENT_LIST_DIR}/compare_runs.cmake)
set(RUNS np1:1:2 np3:3:2 omp4:1:4)
set(PER_PROCESS "(^|/)(MPIRegions_[0-9]+|T_Lower_Boundary_Condition_[0-9]+|kalmo_[0-9]+\\.xml|kalmo_run_record\\.txt|modell_[0-9]+\\.log|soil_storage\\.txt_[0-9]+|(All|Master)_HydrologicResponseUnits_[0-9]+)$")
file(REMOVE_RECURSE ${WORKDIR})
foreach(run IN LISTS RUNS)
  string(REPLACE ":" ";" parts ${run})
  list(GET parts 0 name)
  list(GET parts 1 np)
  list(GET parts 2 threads)
  set(dir ${WORKDIR}/${name})
  execute_process(COMMAND ${PYTHON} ${EXAMPLE} ${dir} --basic --days 2 --vertical-only --pre-spin-up RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the example generator failed: ${rc}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env OMP_NUM_THREADS=${threads}
                          ${MPIEXEC} --oversubscribe -np ${np} ${KALMO} example.ctl -diagfile:output/kalmo.xml
                  WORKING_DIRECTORY ${dir} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  file(READ ${dir}/output/kalmo_0.xml xml)
  if(NOT rc EQUAL 0 OR NOT xml MATCHES "exitcode 0" OR NOT xml MATCHES "pre-SpinUp reached end")
    message(FATAL_ERROR "kalmo run ${name} (${np} processes, ${threads} threads) ended with '${rc}'\n${out}\n${err}")
  endif()
endforeach()

set(check [=[
import sys
def grid(path):
    lines = open(path).read().split("\n")
    return [float(v) for line in lines[6:] for v in line.split()]
def stack(path, level, cells):
    # Cell after cell, levels 0 .. numlevels of each cell together.
    lines = open(path).read().split("\n")
    levels = int(float(lines[11].split()[1])) + 1
    values = [float(v) for v in lines[12:] if v.strip()]
    return values[level::levels][:cells]
out = sys.argv[1] + "/output/"
annual, fdd, tdd = grid(out + "AnnualTemperature"), grid(out + "FreezingDegreeDays"), grid(out + "thawingDegreeDays")
first = stack(out + "Soil_Temperature_Stack", 1, len(annual))
second = stack(out + "Soil_Temperature_Stack", 2, len(annual))
cells = 0
for a, f, t, s, d in zip(annual, fdd, tdd, first, second):
    if a == -9999:
        continue
    cells += 1
    if f != 0 or abs(t - 2 * a) > 1e-4 * abs(t) + 1e-4 or abs(s - a) > 1e-4 * abs(a) + 1e-4 or not s < d < s + 0.1:
        sys.exit("cell with annual %g, FDD %g, TDD %g, first layers %g %g" % (a, f, t, s, d))
if cells < 100:
    sys.exit("only %d cells" % cells)
print("%d cells start from the pre-spin-up profile" % cells)
]=])
execute_process(COMMAND ${PYTHON} -c "${check}" ${WORKDIR}/np1 RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pre-spin-up results: ${out}${err}")
endif()
message(STATUS "${out}")

compare_runs_with_np1(${WORKDIR} "${PER_PROCESS}" np3 omp4)
# The energy balance of the columns closes on response units too: a member cell's layers take
# its master's state, and the heat that brings them is booked as it comes (from_master).
execute_process(COMMAND ${PYTHON} ${CMAKE_CURRENT_LIST_DIR}/check_energy_balance.py ${WORKDIR}/np1/output
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message(STATUS "energy balance:\n${out}${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the energy balance on response units does not close to 1e-9 of its largest term")
endif()
foreach(f AnnualTemperature FreezingDegreeDays thawingDegreeDays Soil_Temperature_Stack
          Master_HydrologicResponseUnits soil_temperature.asc)
  if(NOT EXISTS ${WORKDIR}/np1/output/${f})
    message(FATAL_ERROR "${f} is missing")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORKDIR})
