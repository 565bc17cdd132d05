# The full set-up with station data of one day and a [model_time] of two: the run ends with the
# data, and every sub-model writes its end-of-run grids, stacks, tables and state as in a run
# whose [model_time] ends with the data. Every file of that run must equal byte for byte; left
# out are the per-process files (the storage files are only required to be there) and the
# diagnostics, which tell of the early end.
include(${CMAKE_CURRENT_LIST_DIR}/compare_runs.cmake)
set(PER_PROCESS "(^|/)(MPIRegions_[0-9]+|T_Lower_Boundary_Condition_[0-9]+|kalmo_[0-9]+\\.xml|kalmo_run_record\\.txt|modell_[0-9]+\\.log)$")
file(REMOVE_RECURSE ${WORKDIR})
foreach(name ended_by_date ended_by_data)
  execute_process(COMMAND ${PYTHON} ${EXAMPLE} ${WORKDIR}/${name} --days 1 RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the example generator failed: ${rc}")
  endif()
endforeach()
# The second run asks for one more day than the data hold.
file(READ ${WORKDIR}/ended_by_data/example.ctl control)
string(REPLACE "\n1      ending day\n" "\n2      ending day\n" longer "${control}")
if(longer STREQUAL control)
  message(FATAL_ERROR "no ending day in example.ctl")
endif()
file(WRITE ${WORKDIR}/ended_by_data/example.ctl "${longer}")
foreach(name ended_by_date ended_by_data)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env OMP_NUM_THREADS=2
                          ${MPIEXEC} --oversubscribe -np 2 ${KALMO} example.ctl -diagfile:output/kalmo.xml
                  WORKING_DIRECTORY ${WORKDIR}/${name} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  file(READ ${WORKDIR}/${name}/output/kalmo_0.xml xml)
  if(NOT rc EQUAL 0 OR NOT xml MATCHES "exitcode 0")
    message(FATAL_ERROR "kalmo run ${name} ended with '${rc}'\n${out}\n${err}")
  endif()
endforeach()
if(NOT xml MATCHES "the meteorological data end with 24 h 1\\.5\\.2020 \\(the last date read\\), before the end date 24 h 2\\.5\\.2020")
  message(FATAL_ERROR "no warning of the early end of the data:\n${xml}")
endif()

file(GLOB_RECURSE expected RELATIVE ${WORKDIR}/ended_by_date/output ${WORKDIR}/ended_by_date/output/*)
file(GLOB_RECURSE written RELATIVE ${WORKDIR}/ended_by_data/output ${WORKDIR}/ended_by_data/output/*)
list(FILTER expected EXCLUDE REGEX "${PER_PROCESS}")
list(FILTER written EXCLUDE REGEX "${PER_PROCESS}")
set(missing ${expected})
list(REMOVE_ITEM missing ${written})
set(extra ${written})
list(REMOVE_ITEM extra ${expected})
if(missing OR extra)
  message(FATAL_ERROR "the run ended by its data writes other files than the run ended by its date:\n"
                      "missing: ${missing}\nextra: ${extra}")
endif()
# The end-of-run state of the sub-models is among them.
foreach(f soil_theta.asc snow_solid.asc gw_head_1.asc surfrout_velocity.stk radiation_factor.asc soil_storage.txt_0)
  list(FIND expected ${f} at)
  if(at LESS 0)
    message(FATAL_ERROR "${f} is not written at the end of the run")
  endif()
endforeach()
# The storage files hold each process's band of cells, which are shared out by a timed
# benchmark and so differ from run to run.
list(FILTER expected EXCLUDE REGEX "(^|/)soil_storage\\.txt_[0-9]+$")
# The balance's closing errors are differences of sums of the size of the terms: their last
# digits are rounding, which the two runs' differently ended books need not share. Every term
# must equal; the closing errors must stay at rounding size in both.
list(FILTER expected EXCLUDE REGEX "(^|/)(water|energy)_balance\\.txt$")
execute_process(
  COMMAND ${PYTHON} -c "
import sys
def rows(path):
    return [l.rstrip('\\n').split('\\t') for l in open(path) if not l.startswith('#')]
a, b = rows(sys.argv[1]), rows(sys.argv[2])
rel = a[0].index('closing_error_mm')
same = len(a) == len(b) and all(x[:rel] == y[:rel] for x, y in zip(a, b))
small = all(abs(float(r[-1])) < 1e-9 for r in a[1:] + b[1:])
sys.exit(0 if same and small else 1)
" ${WORKDIR}/ended_by_date/output/water_balance.txt ${WORKDIR}/ended_by_data/output/water_balance.txt
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the water balance of the run ended by its data differs from the run ended by its date")
endif()
compare_file_list(${WORKDIR}/ended_by_date/output ${WORKDIR}/ended_by_data/output "${expected}"
                  "files that differ between the run ended by its date and the run ended by its data")
list(LENGTH expected compared)
message(STATUS "${compared} files of the run ended by its data equal those of the run ended by its date")
file(REMOVE_RECURSE ${WORKDIR})
