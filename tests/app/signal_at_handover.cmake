# A terminate signal that reaches one process just as its set-up hands over to the run (the
# set-up's watcher stopped, the run's handler not yet in place) ends the run before its first
# step on every process alike: each ends with 98, rank 0 closes the diagnostics file with the
# set-up's message, and nothing of the set-up takes its name in the output folder. Were the
# process that got the signal to end alone, the others would wait for it in the commit and be
# killed by mpirun, the log left open. The example's basic set-up at 2 processes, the signal on
# rank 1 (tests/support/signal_at_handover.cpp).
file(REMOVE_RECURSE ${WORKDIR})
set(dir ${WORKDIR})
execute_process(COMMAND ${PYTHON} ${EXAMPLE} ${dir} --basic --vertical-only --days 1 RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the example generator failed: ${rc}")
endif()
file(WRITE ${dir}/MpiSpeedFactor.dat "1\n")
file(GLOB before RELATIVE ${dir}/output ${dir}/output/*)
execute_process(COMMAND ${CMAKE_COMMAND} -E env OMP_NUM_THREADS=1 KALMO_SIGNAL_AT_HANDOVER=1
                        ${MPIEXEC} --oversubscribe -np 2 -x KALMO_SIGNAL_AT_HANDOVER ${PROGRAM} example.ctl
                        -diagfile:output/kalmo.xml
                WORKING_DIRECTORY ${dir} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 240)
if(NOT err MATCHES "terminate signal at the hand-over from the set-up to the run")
  message(FATAL_ERROR "the signal was not sent at the hand-over (${rc}):\n${out}\n${err}")
endif()
if(NOT rc EQUAL 98)
  message(FATAL_ERROR "the run ended with '${rc}', not 98:\n${out}\n${err}")
endif()
file(READ ${dir}/output/kalmo_0.xml xml)
if(NOT xml MATCHES "the run ends before its first step" OR NOT xml MATCHES "</Diag>\n$")
  message(FATAL_ERROR "rank 0 did not end its set-up with the message and a closed log:\n${xml}")
endif()
file(GLOB after RELATIVE ${dir}/output ${dir}/output/*)
list(REMOVE_ITEM after kalmo_0.xml)
if(NOT "${after}" STREQUAL "${before}")
  message(FATAL_ERROR "the set-up left files in the output folder: '${before}' became '${after}'")
endif()
