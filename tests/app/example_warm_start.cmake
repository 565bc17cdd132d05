# The example basin split into two runs through its stored state: two days in one run against
# the night of 1 May (hours 1 to 5), the state written at its end, and a warm start from hour 6
# to the end of 2 May. The second run reads the soil model's state grids and its section of
# the storage file (with the soil temperatures), the snow model's state grids and its section of
# the same file, the interception storages and the discharge routing's channel states, the first
# section of rank 0's storage file. Surface routing and groundwater flow keep no state in the
# storage file yet, so the example runs here without them. The split lies at the first step with daylight, where the
# evapotranspiration model starts its day's sunshine afresh. Every step row and grid the second
# run writes must equal the unbroken run's byte for byte; left out are the run totals (which
# start again with the second run) and the first day's daily sum and mean.
set(PROCESSES 2)
set(STATE soil_theta.asc soil_hhyd.asc soil_gwstand.asc soil_gwtheta.asc soil_gwlevel.asc soil_baseflow.asc
          soil_temperature.asc snow_solid.asc snow_liquid.asc snow_total.asc snow_days.asc snow_age.asc interception_storage.asc
          interception_storage_Layer_1.asc)
# Tables and grids that hold sums since the start of the run, and the run's water balance.
set(RUN_TOTALS "(^|/)(etr|etr_Layer_1|evar)\\.(stat|asc)$|(^|/)water_balance\\.txt$|\\.sum$|_2005\\.01[sm]$")
set(PER_PROCESS "(^|/)(MPIRegions_[0-9]+|T_Lower_Boundary_Condition_[0-9]+|kalmo_[0-9]+\\.xml|modell_[0-9]+\\.log|soil_storage\\.txt_[0-9]+)$")

file(REMOVE_RECURSE ${WORKDIR})
function(run name)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env OMP_NUM_THREADS=2
                          ${MPIEXEC} --oversubscribe -np ${PROCESSES} ${KALMO} example.ctl -diagfile:output/kalmo.xml
                  WORKING_DIRECTORY ${WORKDIR}/${name} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  file(READ ${WORKDIR}/${name}/output/kalmo_0.xml xml)
  if(NOT rc EQUAL 0 OR NOT xml MATCHES "exitcode 0")
    message(FATAL_ERROR "kalmo run ${name} ended with '${rc}'\n${out}\n${err}")
  endif()
endfunction()
function(generate name)
  execute_process(COMMAND ${PYTHON} ${EXAMPLE} ${WORKDIR}/${name} --double-grids --vertical-only --with-routing ${ARGN}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the example generator failed: ${rc}")
  endif()
endfunction()

generate(whole --days 2)
generate(first --days 1 --end-hour 5)
generate(second --days 2 --start-hour 6 --storage-mode 1)
run(whole)
run(first)

# One storage file per process: the soil model's section first, the snow model's after it.
foreach(rank RANGE 1 ${PROCESSES})
  math(EXPR rank "${rank} - 1")
  set(storage ${WORKDIR}/first/output/soil_storage.txt_${rank})
  file(READ ${storage} text)
  string(FIND "${text}" "[unsatzon_model]\n" soil)
  string(FIND "${text}" "[snow_model]\n" snow)
  string(FIND "${text}" "[routing_model]\n" routing)
  # The routing (rank 0 only) creates the file with its section; the soil model appends.
  if(rank EQUAL 0 AND NOT routing EQUAL 0)
    message(FATAL_ERROR "${storage} does not begin with the routing section:\n${text}")
  endif()
  if(soil LESS 0 OR snow LESS soil)
    message(FATAL_ERROR "${storage} does not hold the soil section followed by the snow section:\n${text}")
  endif()
  list(APPEND STATE soil_storage.txt_${rank})
endforeach()
foreach(f IN LISTS STATE)
  file(COPY ${WORKDIR}/first/output/${f} DESTINATION ${WORKDIR}/second/grids)
endforeach()
run(second)

file(GLOB_RECURSE written RELATIVE ${WORKDIR}/second/output ${WORKDIR}/second/output/*)
list(FILTER written EXCLUDE REGEX "${PER_PROCESS}|${RUN_TOTALS}")
set(compared 0)
foreach(f IN LISTS written)
  set(a ${WORKDIR}/whole/output/${f})
  set(b ${WORKDIR}/second/output/${f})
  if(NOT EXISTS ${a})
    message(FATAL_ERROR "${f} is written by the warm start only")
  endif()
  if(f MATCHES "\\.(stat|sta|txt)$")
    # The rows of the second run are the last rows of the unbroken run.
    file(STRINGS ${a} rowsA REGEX "^2020\t")
    file(STRINGS ${b} rowsB REGEX "^2020\t")
    list(LENGTH rowsA na)
    list(LENGTH rowsB nb)
    if(nb EQUAL 0 OR nb GREATER na)
      message(FATAL_ERROR "${f}: ${nb} rows after the warm start, ${na} in the unbroken run")
    endif()
    math(EXPR skip "${na} - ${nb}")
    list(SUBLIST rowsA ${skip} ${nb} tailA)
    if(NOT tailA STREQUAL rowsB)
      message(FATAL_ERROR "${f}: the rows after the warm start differ from the unbroken run")
    endif()
  else()
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${a} ${b} RESULT_VARIABLE differ)
    if(differ)
      message(FATAL_ERROR "${f} differs between the unbroken run and the warm start")
    endif()
  endif()
  math(EXPR compared "${compared} + 1")
endforeach()
if(compared LESS 300)
  message(FATAL_ERROR "only ${compared} files compared")
endif()
message(STATUS "${compared} files of the warm start equal the unbroken run")
file(REMOVE_RECURSE ${WORKDIR})
