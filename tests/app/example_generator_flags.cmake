# Flags of the example generator write set-ups the program runs, for two hours each: the full
# set-up of the columns alone (--vertical-only, which leaves out the irrigation from the routed
# rivers), and ponding under the energy balance of the snow cover, whose end state (the standing
# water and both snow temperatures) a run started with --spun-up-from finds in its grids/.
file(REMOVE_RECURSE ${WORKDIR})

function(run_example name)
  set(dir ${WORKDIR}/${name})
  execute_process(COMMAND ${PYTHON} ${EXAMPLE} ${dir} ${ARGN} --days 1 --end-hour 2 RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the example generator failed for ${name}: ${rc}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env OMP_NUM_THREADS=1
                          ${MPIEXEC} --oversubscribe -np 1 ${KALMO} example.ctl -diagfile:output/kalmo.xml
                  WORKING_DIRECTORY ${dir} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the run ${name} (${ARGN}) ended with '${rc}'\n${out}\n${err}")
  endif()
endfunction()

run_example(vertical --vertical-only)
run_example(ponding --basic --ponding --snow-method 5)
foreach(state soil_pond.asc snowtemp.asc surftemp.asc)
  if(NOT EXISTS ${WORKDIR}/ponding/output/${state})
    message(FATAL_ERROR "the ponding run wrote no end state ${state}")
  endif()
endforeach()
run_example(spun_up --basic --ponding --snow-method 5 --spun-up-from ${WORKDIR}/ponding/output)
foreach(state soil_pond.asc snowtemp.asc surftemp.asc)
  if(NOT EXISTS ${WORKDIR}/spun_up/grids/${state})
    message(FATAL_ERROR "--spun-up-from did not copy ${state} into grids/")
  endif()
endforeach()

# The tracer storages of the prior run are state as well: a warm start with tracers reads them.
file(WRITE ${WORKDIR}/prior/soil_storage.txt_0 "state\n")
file(WRITE ${WORKDIR}/prior/tracer_chlunsat.asc "tracer state\n")
file(WRITE ${WORKDIR}/prior/tracer_triSilti.asc "tracer state\n")
execute_process(COMMAND ${PYTHON} ${EXAMPLE} ${WORKDIR}/tracers --basic --tracers --days 1
                        --spun-up-from ${WORKDIR}/prior RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the example generator failed for tracers: ${rc}")
endif()
foreach(state tracer_chlunsat.asc tracer_triSilti.asc)
  if(NOT EXISTS ${WORKDIR}/tracers/grids/${state})
    message(FATAL_ERROR "--spun-up-from did not copy the tracer state ${state} into grids/")
  endif()
endforeach()
