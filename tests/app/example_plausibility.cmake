# The example basin run as a hydrologist would look at it: DAYS days of the set-up the generator
# writes with GENERATOR_FLAGS, under mpirun with each process count of NPS, then
# example_plausibility.py on every run (ponds, groundwater heads against the ground, water in
# every river in every hour of the last LAST_DAYS days, base flow, irrigation in the sub-basins
# that irrigate, and the run's course: see example_plausibility_more.py; CHECK_FLAGS --hourly
# follows the hourly grids) and the runs' outputs compared with the first run's byte for byte.
# With COMPARE_ONLY the runs NPS made by earlier tests under WORKDIR (and under each folder of
# MORE_WORKDIRS) are compared with np1 and removed; with KEEP a run stays for such a comparison,
# or for a warm start from its end state (GENERATOR_FLAGS --spun-up-from <its folder>/np<n>/output:
# the text @NP@ in them becomes the process count); REMOVE_AFTER names a folder (such a spin-up)
# to remove after the runs.
include(${CMAKE_CURRENT_LIST_DIR}/compare_runs.cmake)
set(per_process
    "(^|/)(MPIRegions_[0-9]+|T_Lower_Boundary_Condition_[0-9]+|kalmo_[0-9]+\\.xml|kalmo_run_record\\.txt|modell_[0-9]+\\.log|soil_storage\\.txt_[0-9]+)$")
if(COMPARE_ONLY)
  separate_arguments(nps UNIX_COMMAND "${NPS}")
  set(names)
  foreach(np IN LISTS nps)
    if(NOT np EQUAL 1)
      list(APPEND names np${np})
    endif()
  endforeach()
  separate_arguments(more UNIX_COMMAND "${MORE_WORKDIRS}")
  foreach(dir ${WORKDIR} ${more})
    compare_runs_with_np1(${dir} "${per_process}" ${names})
  endforeach()
  # The README's figures of the example that these runs give (FIGURES: the flags naming the runs
  # for scripts/example_figures.py) must be what they give.
  if(FIGURES)
    separate_arguments(figure_runs UNIX_COMMAND "${FIGURES}")
    execute_process(COMMAND ${PYTHON} ${CMAKE_CURRENT_LIST_DIR}/../../scripts/example_figures.py ${figure_runs}
                            --check ${CMAKE_CURRENT_LIST_DIR}/../../README.md
                    RESULT_VARIABLE rc OUTPUT_VARIABLE report ERROR_VARIABLE err)
    message(STATUS "${report}${err}")
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "the README's figures of the example are not what the runs give:\n${report}${err}")
    endif()
  endif()
  foreach(dir ${WORKDIR} ${more})
    file(REMOVE_RECURSE ${dir})
  endforeach()
  return()
endif()
separate_arguments(flags UNIX_COMMAND "${GENERATOR_FLAGS}")
separate_arguments(nps UNIX_COMMAND "${NPS}")
separate_arguments(checks UNIX_COMMAND "${CHECK_FLAGS}")
set(names)
foreach(np IN LISTS nps)
  set(dir ${WORKDIR}/np${np})
  file(REMOVE_RECURSE ${dir})
  string(REPLACE "@NP@" "${np}" run_flags "${flags}")
  execute_process(COMMAND ${PYTHON} ${EXAMPLE} ${dir} --days ${DAYS} ${run_flags} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the example generator failed: ${rc}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env OMP_NUM_THREADS=2
                          ${MPIEXEC} --oversubscribe -np ${np} ${KALMO} example.ctl -diagfile:output/kalmo.xml
                  WORKING_DIRECTORY ${dir} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  file(READ ${dir}/output/kalmo_0.xml xml)
  if(NOT rc EQUAL 0 OR NOT xml MATCHES "exitcode 0")
    message(FATAL_ERROR "kalmo at ${np} processes ended with '${rc}'\n${out}\n${err}")
  endif()
  # The basin drains its groundwater to the rivers: no warning that it has no outlet.
  if(xml MATCHES "has no way out")
    message(FATAL_ERROR "the example's groundwater has no outlet at ${np} processes")
  endif()
  execute_process(COMMAND ${PYTHON} ${CMAKE_CURRENT_LIST_DIR}/example_plausibility.py ${dir} --last-days ${LAST_DAYS}
                          ${checks}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE report ERROR_VARIABLE err)
  message(STATUS "the example basin at ${np} processes:\n${report}${err}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the example basin is implausible at ${np} processes")
  endif()
  # The energy balance of the snow and soil columns the run writes closes in every row, with
  # glaciers too.
  execute_process(COMMAND ${PYTHON} ${CMAKE_CURRENT_LIST_DIR}/check_energy_balance.py ${dir}/output
                  RESULT_VARIABLE rc OUTPUT_VARIABLE report ERROR_VARIABLE err)
  message(STATUS "energy balance at ${np} processes:\n${report}${err}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the energy balance at ${np} processes does not close to 1e-9 of its largest term")
  endif()
  list(APPEND names np${np})
endforeach()
list(REMOVE_AT names 0)
if(names)
  compare_runs_with_np1(${WORKDIR} "${per_process}" ${names})
endif()
if(NOT KEEP)
  file(REMOVE_RECURSE ${WORKDIR})
endif()
# The spin-up this run started from, once no other run needs it.
if(REMOVE_AFTER)
  file(REMOVE_RECURSE ${REMOVE_AFTER})
endif()
