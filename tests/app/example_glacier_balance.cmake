# Water balance of the glacier variant of the example basin from the files its run writes: two
# days under mpirun with two processes, with the snow on the glaciers, the snow evaporation and
# the base flow written every step and the glacier year ending after the run, on 30 September
# (the yearly update moves snow into firn and changes the shares, which the step balances do not
# book);
# example_glacier_balance.py books and checks the balance per sub-basin. SNOW_FIRST=ON runs
# the interception after the snow (interception method 1) instead of before it.
file(REMOVE_RECURSE ${WORKDIR})
execute_process(COMMAND ${PYTHON} ${EXAMPLE} ${WORKDIR} --basic --days 2 --glacier --baseflow-every-step RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the example generator failed: ${rc}")
endif()
file(READ ${WORKDIR}/example.ctl ctl)
set(order "")
if(SNOW_FIRST)
  set(order "11      method: precipitation in|1       method: precipitation in")
endif()
foreach(change ${order} "glacier_snow_total.asc\n3|glacier_snow_total.asc\n2"
               "glacier_snow_evaporation.asc\n0|glacier_snow_evaporation.asc\n2"
               "snev.asc      snow evaporation\n0|snev.asc      snow evaporation\n2")
  string(REPLACE "|" ";" pair "${change}")
  list(GET pair 0 from)
  list(GET pair 1 to)
  string(FIND "${ctl}" "${from}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the example's control file has no '${from}'")
  endif()
  string(REPLACE "${from}" "${to}" ctl "${ctl}")
endforeach()
file(WRITE ${WORKDIR}/example.ctl "${ctl}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env OMP_NUM_THREADS=2
                        ${MPIEXEC} --oversubscribe -np 2 ${KALMO} example.ctl -diagfile:output/kalmo.xml
                WORKING_DIRECTORY ${WORKDIR} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "kalmo ended with '${rc}'\n${out}\n${err}")
endif()
execute_process(COMMAND ${PYTHON} ${CMAKE_CURRENT_LIST_DIR}/example_glacier_balance.py ${WORKDIR}/output
                        ${WORKDIR}/grids ${WORKDIR}/example.ctl
                RESULT_VARIABLE rc OUTPUT_VARIABLE report ERROR_VARIABLE err)
message(STATUS "water balance of the example basin's glacier variant from its output files:\n${report}${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the water balance of the glacier variant does not close")
endif()
file(REMOVE_RECURSE ${WORKDIR})
