# Runs `kalmo` without arguments under mpirun -np 2 with libgomp's settings displayed: unless the
# user chose how waiting OpenMP threads wait, they sleep at once (spin count 0); the user's
# choice stands. The usage path still ends with code 2.
file(REMOVE_RECURSE ${WORKDIR})
file(MAKE_DIRECTORY ${WORKDIR})
# the user's setting | the spin count libgomp must show
foreach(case "NONE=1|0" "OMP_WAIT_POLICY=active|30000000000" "GOMP_SPINCOUNT=1234|1234" "OMP_WAIT_POLICY=passive|0")
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 user)
  list(GET parts 1 spin)
  set(env --unset=OMP_WAIT_POLICY --unset=GOMP_SPINCOUNT OMP_DISPLAY_ENV=verbose ${user})
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${env} ${MPIEXEC} --oversubscribe -np 2 ${KALMO}
                  WORKING_DIRECTORY ${WORKDIR} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 2 OR NOT out MATCHES "usage: kalmo")
    message(FATAL_ERROR "'${user}': expected the usage and exit code 2, got '${rc}'\n${out}\n${err}")
  endif()
  string(REGEX MATCHALL "GOMP_SPINCOUNT = '[0-9]+'" shown "${out}${err}")
  if(NOT shown STREQUAL "GOMP_SPINCOUNT = '${spin}';GOMP_SPINCOUNT = '${spin}'")
    message(FATAL_ERROR "'${user}': expected a spin count of ${spin} in both processes, got '${shown}'\n${err}")
  endif()
endforeach()
