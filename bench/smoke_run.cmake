# Runs the first benchmark a program registers, once and briefly: the program starts, sets up
# and measures without failing. Called by CTest with -DPROGRAM=<path> -DWORKDIR=<folder>.
file(MAKE_DIRECTORY ${WORKDIR})
execute_process(COMMAND ${PROGRAM} --benchmark_list_tests=true WORKING_DIRECTORY ${WORKDIR}
                RESULT_VARIABLE rc OUTPUT_VARIABLE names ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --benchmark_list_tests ended with '${rc}'\n${err}")
endif()
string(REGEX MATCH "^[^\n]+" first "${names}")
if(first STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} registers no benchmark")
endif()
# The name as an anchored regular expression.
string(REGEX REPLACE "([][.*+?^$(){}|\\\\])" "\\\\\\1" pattern "${first}")
execute_process(COMMAND ${PROGRAM} "--benchmark_filter=^${pattern}$" --benchmark_min_time=0.001 --benchmark_color=false
                WORKING_DIRECTORY ${WORKDIR} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
# The benchmark's line must carry a measured time ("<name>  12.3 ms  12.1 ms ..."): one that
# ended with an error prints its message there instead.
if(NOT rc EQUAL 0 OR NOT out MATCHES "${pattern} +[0-9][0-9.e+]* (ns|us|ms|s) ")
  message(FATAL_ERROR "${PROGRAM} on ${first} ended with '${rc}' without a measured time\n${out}\n${err}")
endif()
