# A whole-model benchmark whose set-up fails measures nothing and must say so: when its basin
# cannot be written (a Python that cannot start: PYTHONHOME names no folder), alone it reports
# the error and ends with 1, and under mpirun with 2 processes the run is aborted with a non-zero
# code, naming the process. Called by CTest with -DPROGRAM=<path> -DFILTER=<its benchmarks>
# -DMPIEXEC=<mpirun>.
set(broken "PYTHONHOME=${CMAKE_CURRENT_BINARY_DIR}/no_such_python_home")
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${broken} ${PROGRAM} --benchmark_filter=${FILTER}
                        --benchmark_color=false
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 1 OR NOT out MATCHES "the benchmark basin could not be written" OR NOT err MATCHES "ended with an error")
  message(FATAL_ERROR "alone: ended with '${rc}', not 1 with the reason\n${out}\n${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${broken} ${MPIEXEC} -np 2 ${PROGRAM}
                        --benchmark_filter=${FILTER} --benchmark_color=false
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc EQUAL 0 OR NOT err MATCHES "the set-up failed on process [01]: the benchmark basin could not be written")
  message(FATAL_ERROR "at 2 processes: ended with '${rc}' without naming the failed set-up\n${out}\n${err}")
endif()
# An argument it does not know ("--steps 8" for "--steps=8") ends the program with 1, naming it,
# before any basin is made: the defaults would be measured and reported in its place.
execute_process(COMMAND ${PROGRAM} --steps 8 --benchmark_filter=${FILTER} --benchmark_color=false
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 1 OR NOT err MATCHES "unrecognized command-line flag: --steps")
  message(FATAL_ERROR "an unknown argument: ended with '${rc}', not 1 naming it\n${out}\n${err}")
endif()
