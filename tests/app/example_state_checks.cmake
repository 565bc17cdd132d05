# Impossible values in the state grids and stacks a warm start reads stop it at its set-up with
# code 22, naming the file, the grid and the cell (and level), instead of being taken into the
# run: each case puts one value into one state file of a finished run of the example (the full
# set-up, and the glacier variant for the glacier's state) and starts the warm start from it.
set(FULL_STATE soil_theta.asc soil_hhyd.asc soil_gwstand.asc soil_gwtheta.asc soil_gwlevel.asc soil_baseflow.asc
               soil_temperature.asc snow_solid.asc snow_liquid.asc snow_total.asc snow_days.asc snow_age.asc
               interception_storage.asc interception_storage_Layer_1.asc interception_storage_Layer_2.asc
               SSDTemp_state albedo_state silting_disposition.asc silting_rain_pause.asc silting_energy.asc
               silting_tillage_days.asc gw_head_1.asc gw_head_1_old.asc gw_head_2.asc gw_head_2_old.asc
               canopy_load.asc canopy_age.asc canopy_albedo.asc canopy_load_temperatures.asc surface_storage.asc
               surfrout_velocity.stk irrigation_state soil_storage.txt_0)
foreach(name swes swel temperature theta hhyd hgeo qdown thickness density upper_index)
  list(APPEND FULL_STATE snowlayer_${name}.asc)
endforeach()
set(GLACIER_STATE soil_theta.asc soil_hhyd.asc soil_gwstand.asc soil_gwtheta.asc soil_gwlevel.asc soil_baseflow.asc
                  soil_temperature.asc snow_solid.asc snow_liquid.asc snow_total.asc snow_days.asc snow_age.asc
                  interception_storage.asc interception_storage_Layer_1.asc SSDTemp_state albedo_state
                  glacier_share.asc glacier_codes.asc glacier_firn.asc glacier_mass_balance.asc
                  glacier_mass_balance_old.asc glacier_snow_solid.asc glacier_snow_liquid.asc glacier_snow_total.asc
                  soil_storage.txt_0)

# file | level (-1: a grid) | value | the grid named | what the message says of the value
set(FULL_CASES
    "canopy_load_temperatures.asc|1|nan|canopy_load_temperatures|nan is not a finite number"
    "gw_head_2.asc|-1|1e30|gw_head_2|1e\\+30 lies above 1e\\+15"
    "albedo_state|-1|5|albedo|5 lies outside 0 \\.\\. 1"
    "albedo_state|-1|nan|albedo|nan is not a finite number"
    "irrigation_state|-1|-1|irrigation_under_way|-1 lies below 0"
    "canopy_albedo.asc|-1|5|Snow_canopy_albedo|5 lies outside 0 \\.\\. 1"
    "interception_storage_Layer_2.asc|-1|-1|interception_storage2|-1 lies below 0"
    "snowlayer_swes.asc|2|nan|SnowWaterEquivalentSolid|nan is not a finite number"
    "snowlayer_temperature.asc|1|500|Temperature_Stack_Snow|500 lies outside -100 \\.\\. 100"
    "snowlayer_upper_index.asc|-1|99|upperIndexSnow|99 lies outside 1 \\.\\. 7"
    "soil_gwlevel.asc|-1|99|groundwater_level|99 lies outside 0 \\.\\. [0-9]+"
    "silting_energy.asc|-1|inf|[^)]*|inf is not a finite number")
set(GLACIER_CASES
    "glacier_snow_total.asc|-1|-5|TotalSnowStorage_onGlacier|-5 lies below 0"
    "glacier_snow_solid.asc|-1|nan|SolidSnowStorage_onGlacier|nan is not a finite number"
    "glacier_firn.asc|1|nan|firn_WE_stack|nan is not a finite number")

file(REMOVE_RECURSE ${WORKDIR})
function(generate name)
  execute_process(COMMAND ${PYTHON} ${EXAMPLE} ${WORKDIR}/${name} --double-grids ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the example generator failed: ${rc}")
  endif()
endfunction()
function(run name)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env OMP_NUM_THREADS=2
                          ${MPIEXEC} --oversubscribe -np 1 ${KALMO} example.ctl -diagfile:output/kalmo.xml
                  WORKING_DIRECTORY ${WORKDIR}/${name} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(rc ${rc} PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

foreach(variant FULL GLACIER)
  # Two hours of the run, and the warm start from the third.
  set(days --days 1)
  set(flags)
  if(variant STREQUAL "GLACIER")
    set(days --days 3 --start-day 3)
    set(flags --glacier --snow-method 1)
  endif()
  generate(first_${variant} ${flags} ${days} --end-hour 2)
  run(first_${variant})
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the first run of ${variant} ended with ${rc}:\n${err}")
  endif()
  generate(second_${variant} ${flags} ${days} --start-hour 3 --storage-mode 1)
  foreach(case IN LISTS ${variant}_CASES)
    string(REPLACE "|" ";" fields "${case}")
    list(GET fields 0 file)
    list(GET fields 1 level)
    list(GET fields 2 value)
    list(GET fields 3 grid)
    list(GET fields 4 says)
    set(dir ${WORKDIR}/case)
    file(REMOVE_RECURSE ${dir})
    file(COPY ${WORKDIR}/second_${variant}/ DESTINATION ${dir})
    foreach(f IN LISTS ${variant}_STATE)
      file(COPY_FILE ${WORKDIR}/first_${variant}/output/${f} ${dir}/grids/${f})
    endforeach()
    execute_process(COMMAND ${PYTHON} ${CMAKE_CURRENT_LIST_DIR}/corrupt_state.py ${dir}/grids/${file}
                            ${dir}/grids/subbasins.asc ${level} ${value}
                    RESULT_VARIABLE prc OUTPUT_VARIABLE cell OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT prc EQUAL 0)
      message(FATAL_ERROR "${file}: cannot put ${value} into it: ${cell}")
    endif()
    string(REPLACE " " ";" cell "${cell}")
    list(GET cell 0 row)
    list(GET cell 1 column)
    set(where "row ${row}, column ${column}")
    if(level GREATER_EQUAL 0)
      string(APPEND where ", level ${level}")
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -E env OMP_NUM_THREADS=2
                            ${MPIEXEC} --oversubscribe -np 1 ${KALMO} example.ctl -diagfile:output/kalmo.xml
                    WORKING_DIRECTORY ${dir} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    set(expected "FATAL: [^\n]*grids/${file} \\(${grid}\\), ${where}: ${says}")
    if(NOT rc EQUAL 22 OR NOT err MATCHES "${expected}")
      message(FATAL_ERROR "${value} in ${file} (${where}): exit status ${rc}, not 22 with '${expected}'\n${out}\n${err}")
    endif()
    message(STATUS "${value} in ${file} (${where}) refused")
  endforeach()
  if(variant STREQUAL "FULL")
    # A storage file cut before the date of its state: the warm start cannot tell which state it
    # holds, and refuses it.
    set(dir ${WORKDIR}/case)
    file(REMOVE_RECURSE ${dir})
    file(COPY ${WORKDIR}/second_${variant}/ DESTINATION ${dir})
    foreach(f IN LISTS ${variant}_STATE)
      file(COPY_FILE ${WORKDIR}/first_${variant}/output/${f} ${dir}/grids/${f})
    endforeach()
    file(READ ${dir}/grids/soil_storage.txt_0 text)
    string(FIND "${text}" "[state_date]" at)
    if(at LESS 0)
      message(FATAL_ERROR "the storage file of the first run holds no [state_date]:\n${text}")
    endif()
    string(SUBSTRING "${text}" 0 ${at} text)
    file(WRITE ${dir}/grids/soil_storage.txt_0 "${text}")
    execute_process(COMMAND ${CMAKE_COMMAND} -E env OMP_NUM_THREADS=2
                            ${MPIEXEC} --oversubscribe -np 1 ${KALMO} example.ctl -diagfile:output/kalmo.xml
                    WORKING_DIRECTORY ${dir} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    set(expected "FATAL: the storage file [^\n]*grids/soil_storage\\.txt_0 holds no \\[state_date\\] section")
    if(NOT rc EQUAL 71 OR NOT err MATCHES "${expected}")
      message(FATAL_ERROR "a storage file without its date: exit status ${rc}, not 71 with '${expected}'\n${out}\n${err}")
    endif()
    message(STATUS "a storage file without its date refused")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORKDIR})
