# Groundwater flow whose water has no way out: the example basin's smaller set-up for two hours
# at two processes, once as written (its river cells take up the groundwater: no warning), once
# with surface water interaction 0 (no river cell takes groundwater up, and the example has no
# fixed heads or fluxes): the set-up warns and names both layers.
file(REMOVE_RECURSE ${WORKDIR})
execute_process(COMMAND ${PYTHON} ${EXAMPLE} ${WORKDIR} --basic --days 1 --end-hour 2 RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the example generator failed: ${rc}")
endif()
file(READ ${WORKDIR}/example.ctl control)
string(REGEX REPLACE "\n1( +surface water interaction)" "\n0\\1" sealedControl "${control}")
if(sealedControl STREQUAL control)
  message(FATAL_ERROR "the example's control file has no surface water interaction 1 to replace")
endif()
string(REPLACE "$set $outpath = output/" "$set $outpath = output_closed/" sealedControl "${sealedControl}")
file(WRITE ${WORKDIR}/closed.ctl "${sealedControl}")
file(MAKE_DIRECTORY ${WORKDIR}/output_closed)
# The diagnostics file keeps the level apart from the text.
set(warning "in modul groundwater_flow: the water of layers 1, 2 has no way out")
foreach(run example closed)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env OMP_NUM_THREADS=1
                          ${MPIEXEC} --oversubscribe -np 2 ${KALMO} ${run}.ctl -diagfile:${run}.xml
                  WORKING_DIRECTORY ${WORKDIR} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "kalmo ${run}.ctl ended with '${rc}'\n${out}\n${err}")
  endif()
  file(READ ${WORKDIR}/${run}_0.xml xml)
  string(FIND "${xml}" "${warning}" at)
  if(run STREQUAL "example" AND NOT at EQUAL -1)
    message(FATAL_ERROR "the example basin, whose rivers take up its groundwater, is warned:\n${xml}")
  endif()
  if(run STREQUAL "closed" AND at EQUAL -1)
    message(FATAL_ERROR "no warning that the groundwater has no way out:\n${xml}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORKDIR})
