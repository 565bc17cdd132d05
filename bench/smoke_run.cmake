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
execute_process(COMMAND ${PROGRAM} "--benchmark_filter=^${pattern}$" --benchmark_min_time=0.001
                WORKING_DIRECTORY ${WORKDIR} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "${pattern}")
  message(FATAL_ERROR "${PROGRAM} on ${first} ended with '${rc}'\n${out}\n${err}")
endif()
