# The example basin with irrigation (the orchards of sub-basin 3 from groundwater on 1 and 2 May
# and every week after, the valley fields of sub-basin 1 from the river when their soil dries
# out) and the discharge routing that supplies the river water: one process against three,
# every output byte for byte the same, and water actually irrigated.
include(${CMAKE_CURRENT_LIST_DIR}/compare_runs.cmake)
set(PER_PROCESS "(^|/)(MPIRegions_[0-9]+|T_Lower_Boundary_Condition_[0-9]+|kalmo_[0-9]+\\.xml|kalmo_run_record\\.txt|modell_[0-9]+\\.log|soil_storage\\.txt_[0-9]+)$")

file(REMOVE_RECURSE ${WORKDIR})
foreach(np 1 3)
  execute_process(COMMAND ${PYTHON} ${EXAMPLE} ${WORKDIR}/np${np} --basic --days 2 --double-grids --vertical-only
                          --with-routing --irrigation RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the example generator failed: ${rc}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env OMP_NUM_THREADS=2
                          ${MPIEXEC} --oversubscribe -np ${np} ${KALMO} example.ctl -diagfile:output/kalmo.xml
                  WORKING_DIRECTORY ${WORKDIR}/np${np} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  file(READ ${WORKDIR}/np${np}/output/kalmo_0.xml xml)
  if(NOT rc EQUAL 0 OR NOT xml MATCHES "exitcode 0")
    message(FATAL_ERROR "kalmo at ${np} processes ended with '${rc}'\n${out}\n${err}")
  endif()
endforeach()

# Sub-basin 3 irrigates on 1 and 2 May (column 3 of the groundwater table).
file(STRINGS ${WORKDIR}/np1/output/irr_groundwater.stat rows REGEX "^2020\t")
set(wet 0)
foreach(row IN LISTS rows)
  string(REPLACE "\t" ";" cells "${row}")
  list(GET cells 6 value)
  if(value GREATER 0)
    math(EXPR wet "${wet} + 1")
  endif()
endforeach()
if(wet LESS 24)
  message(FATAL_ERROR "sub-basin 3 irrigated in only ${wet} steps")
endif()

file(GLOB_RECURSE written RELATIVE ${WORKDIR}/np1/output ${WORKDIR}/np1/output/*)
list(FILTER written EXCLUDE REGEX "${PER_PROCESS}")
compare_file_list(${WORKDIR}/np1/output ${WORKDIR}/np3/output "${written}" "files that differ between 1 and 3 processes")
list(LENGTH written compared)
if(compared LESS 300)
  message(FATAL_ERROR "only ${compared} files compared")
endif()
message(STATUS "${compared} files equal at 1 and 3 processes, ${wet} steps with irrigation in sub-basin 3")
file(REMOVE_RECURSE ${WORKDIR})
