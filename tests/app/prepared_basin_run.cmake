# Prepares a basin with the terrain tool (its arguments after EXPECT's pattern), checks that the tool
# printed the pattern, and runs the prepared basin at two processes in WORKDIR/basin.
function(prepare_and_run_basin expect)
  execute_process(COMMAND ${PYTHON} ${PREPARE} ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "${expect}")
    message(FATAL_ERROR "prepare_basin.py ended with '${rc}'\n${out}\n${err}")
  endif()
  execute_process(COMMAND ${MPIEXEC} --oversubscribe -np 2 ${KALMO} basin.ctl -diagfile:output/kalmo.xml
                  WORKING_DIRECTORY ${WORKDIR}/basin RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "kalmo ended with '${rc}'\n${out}\n${err}")
  endif()
endfunction()
