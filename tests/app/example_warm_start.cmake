# The example basin split into two runs through its stored state: two days in one run against
# the night of 1 May (hours 1 to 5), the state written at its end, and a warm start from hour 6
# to the end of 2 May. The second run reads the soil model's state grids and its section of
# the storage file (with the soil temperatures), the snow model's state grids and its section of
# the same file, the interception storages and the discharge routing's channel states, the first
# section of rank 0's storage file. Surface routing and groundwater flow keep no state in the
# storage file yet, so the example runs here without them. The split lies at the first step
# with daylight. Every step row and grid the second
# run writes must equal the unbroken run's byte for byte; left out are the run totals (which
# start again with the second run) and the first day's daily sum and mean.
#
# The full set-up splits at the same hour (-DVARIANT=full), on its second day (full_later_day),
# in the middle of the run at noon, while the evapotranspiration model sums the day's
# sunshine (full_half), and at midnight, when it carries the day's mean through the night
# (full_midnight): the relative sunshine of the day and the albedo the snow model left come
# from their state files. At the end of 3 May (full_melt) the snow in the layers melts.
#
# The glacier variant (-DVARIANT=glacier), its glacier year ending on 2 May, splits on the morning
# after the yearly glacier update.
#
# The stopped variant (-DVARIANT=full_stopped) does not end its first run at a set hour: a
# terminate signal, as mpirun sends on a Ctrl-C at its terminal, stops the full set-up's run of
# six days after a few steps, and the warm start goes on from the hour after the last step it
# finished, with what it wrote, to the end of the next day, as the unbroken run does.
#
# Every run reads "MpiSpeedFactor.dat", so that the machine's load does not choose the split:
# one file of 1 for all processes, an equal split. The glacier and the full_half variants
# give each process a file of its own (SPEEDS_<run>, one run time per process), and the
# unbroken run, the first and the second run split the cells three different ways: the
# warm start must not see how the run that wrote the state had shared the cells, nor which
# rows of its band each thread happened to compute one after the other.
#
# The tracers variant (-DVARIANT=tracers) carries two tracers through the basic set-up with
# surface routing, silting-up and groundwater flow.
#
# The snow variants (-DVARIANT=layered_snow: the snow pack as layers on the soil columns;
# -DVARIANT=snow_energy_balance: the energy balance of the snow cover on the layers) split on
# 3 May, in the cold spell, with snow on the upper slopes: the snow-layer stacks and the pack
# and surface temperatures come from their state files. Both runs start on 3 May, which keeps
# them short.
#
# The killed variants (-DVARIANT=killed_rank0, killed_rank1) write a state at the end of every
# day (PeriodicState = 1) and kill rank 0, or rank 1, with SIGKILL once the run has renamed its
# second state folder into place: the run leaves no end state, and the warm start goes on from
# the last state folder it completed to the end of the four days, as the unbroken run does.
#
# The full set-up's three days with an equal split are the unbroken run of full, full_later_day
# and full_midnight and the first run of full_melt: a fixture test makes that run once
# (-DSHARED_ONLY=ON) and the variants read it (-DSHARED_RUN=<its folder>, -DSHARED_ARGS=<the
# generator's arguments it was made with>).
include(${CMAKE_CURRENT_LIST_DIR}/compare_runs.cmake)
separate_arguments(SHARED_ARGS UNIX_COMMAND "${SHARED_ARGS}")
set(PROCESSES 2)
set(STATE soil_theta.asc soil_hhyd.asc soil_gwstand.asc soil_gwtheta.asc soil_gwlevel.asc soil_baseflow.asc
          soil_temperature.asc snow_solid.asc snow_liquid.asc snow_total.asc snow_days.asc snow_age.asc interception_storage.asc
          interception_storage_Layer_1.asc SSDTemp_state albedo_state)
set(PER_PROCESS "(^|/)(MPIRegions_[0-9]+|T_Lower_Boundary_Condition_[0-9]+|kalmo_[0-9]+\\.xml|kalmo_run_record\\.txt|modell_[0-9]+\\.log|soil_storage\\.txt_[0-9]+)$")
set(GENERATOR_FLAGS --basic --vertical-only --with-routing)
set(WHOLE --days 2)
set(FIRST --days 1 --end-hour 5)
set(SECOND --days 2 --start-hour 6 --storage-mode 1)
set(SPLIT_DAY 01)
set(SNOW_AT_SPLIT 0)
set(FEWEST_COMPARED 300)
set(SNOW_LAYER_STATE)
foreach(name swes swel temperature theta hhyd hgeo qdown thickness density upper_index)
  list(APPEND SNOW_LAYER_STATE snowlayer_${name}.asc)
endforeach()
if(VARIANT STREQUAL "layered_snow" OR VARIANT STREQUAL "snow_energy_balance")
  list(APPEND GENERATOR_FLAGS --layered-snow)
  list(APPEND STATE ${SNOW_LAYER_STATE})
  if(VARIANT STREQUAL "snow_energy_balance")
    list(APPEND GENERATOR_FLAGS --snow-method 5)
    list(APPEND STATE snowtemp.asc surftemp.asc)
  endif()
  set(WHOLE --days 3 --start-day 3)
  set(FIRST --days 3 --start-day 3 --end-hour 5)
  set(SECOND --days 3 --start-day 3 --start-hour 6 --storage-mode 1)
  set(SPLIT_DAY 03)
  set(SNOW_AT_SPLIT 1)
elseif(VARIANT STREQUAL "glacier")
  # The glacier variant split on 3 May, the morning after the yearly glacier update: the second
  # run reads the new glacier shares and codes, the firn stack, the mass balances and the snow
  # on the glaciers, and the soil model sees no share change after the update's step.
  list(APPEND GENERATOR_FLAGS --glacier --snow-method 1 --glacier-year-end 2 5)
  list(APPEND STATE glacier_share.asc glacier_codes.asc glacier_firn.asc glacier_mass_balance.asc
       glacier_mass_balance_old.asc glacier_snow_solid.asc glacier_snow_liquid.asc glacier_snow_total.asc)
  set(WHOLE --days 4)
  set(FIRST --days 3 --end-hour 5)
  set(SECOND --days 4 --start-day 3 --start-hour 6 --storage-mode 1)
  set(SPLIT_DAY 03)
  # Shares 0.55/0.45, 0.35/0.65 and 0.7/0.3.
  set(SPEEDS_whole 0.45 0.55)
  set(SPEEDS_first 0.65 0.35)
  set(SPEEDS_second 0.3 0.7)
elseif(VARIANT STREQUAL "tracers")
  # Two tracers carried by the water, with silting-up: every tracer storage a warm start reads
  # (soil, snow, interception, groundwater and the surface water's under silting-up) is one the
  # first run wrote at its end, and the tracer tables and grids go on as in the unbroken run.
  list(APPEND GENERATOR_FLAGS --silting-up --tracers)
  list(REMOVE_ITEM GENERATOR_FLAGS --vertical-only --with-routing)
  list(APPEND STATE silting_disposition.asc silting_rain_pause.asc silting_energy.asc silting_tillage_days.asc
       gw_head_1.asc gw_head_1_old.asc gw_head_2.asc gw_head_2_old.asc surface_storage.asc surfrout_velocity.stk)
  set(TRACER_STATE 1)
  # One day, split in its night, keeps it short.
  set(WHOLE --days 1)
  set(SECOND --days 1 --start-hour 6 --storage-mode 1)
  set(FEWEST_COMPARED 100)
elseif(VARIANT STREQUAL "netcdf")
  # The basic set-up writing its grids as netCDF (doubles): every state grid and stack comes out
  # as <name>.nc, is copied as it is, and the warm start reads it by the name the control file
  # gives. One day, split in its night; the tables of both runs are compared (the netCDF files
  # of the two runs hold their own counts of steps).
  list(APPEND GENERATOR_FLAGS --netcdf-grids)
  set(WHOLE --days 1)
  set(SECOND --days 1 --start-hour 6 --storage-mode 1)
  set(NETCDF_STATE 1)
  set(FEWEST_COMPARED 40)
elseif(VARIANT STREQUAL "netcdf_full")
  # The same with every sub-model: the surface routing's velocity stack and the snow-layer
  # stacks, whose level-0 grids are written under the stacks' names first, come back as stacks
  # of their own levels.
  set(GENERATOR_FLAGS --netcdf-grids)
  set(WHOLE --days 1)
  set(SECOND --days 1 --start-hour 6 --storage-mode 1)
  list(APPEND STATE interception_storage_Layer_2.asc silting_disposition.asc silting_rain_pause.asc
       silting_energy.asc silting_tillage_days.asc gw_head_1.asc gw_head_1_old.asc gw_head_2.asc gw_head_2_old.asc
       ${SNOW_LAYER_STATE} canopy_load.asc canopy_age.asc canopy_albedo.asc canopy_load_temperatures.asc
       surface_storage.asc surfrout_velocity.stk irrigation_state)
  set(NETCDF_STATE 1)
  set(FEWEST_COMPARED 40)
elseif(VARIANT MATCHES "^full")
  # The full set-up: three days with every sub-model, split at the same hour, when snow lies on
  # the ground and in the snow layers. The second run reads in addition the state grids of the
  # second vegetation layer, silting-up, the snow layers and groundwater flow's heads; surface
  # routing takes its state from the storage file and the flow velocities from their stack. The
  # snow canopy brings its load, age and albedo, and the air temperatures of the last 24 hours
  # whose mean sets its sub-canopy climate.
  set(GENERATOR_FLAGS)
  set(WHOLE --days 3)
  set(SECOND --days 3 --start-hour 6 --storage-mode 1)
  list(APPEND STATE interception_storage_Layer_2.asc silting_disposition.asc silting_rain_pause.asc
       silting_energy.asc silting_tillage_days.asc gw_head_1.asc gw_head_1_old.asc gw_head_2.asc gw_head_2_old.asc
       ${SNOW_LAYER_STATE} canopy_load.asc canopy_age.asc canopy_albedo.asc canopy_load_temperatures.asc
       surface_storage.asc surfrout_velocity.stk irrigation_state)
  if(VARIANT STREQUAL "full_later_day")
    # The same set-up split on its second day, after the first day's end has renewed the
    # land-use parameters: both runs go on with the first day's until the second day ends.
    set(FIRST --days 2 --end-hour 5)
    set(SECOND --days 3 --start-day 2 --start-hour 6 --storage-mode 1)
    set(SPLIT_DAY 02)
  elseif(VARIANT STREQUAL "full_half")
    # Split in the middle of the run, at noon of the second day, while the sun shines.
    set(FIRST --days 2 --end-hour 12)
    set(SECOND --days 3 --start-day 2 --start-hour 13 --storage-mode 1)
    set(SPLIT_DAY 02)
    set(SPEEDS_whole 0.45 0.55)
    set(SPEEDS_first 0.65 0.35)
    set(SPEEDS_second 0.9 0.1)
  elseif(VARIANT STREQUAL "full_midnight")
    # Split at midnight, between the first and the second day.
    set(FIRST --days 1 --end-hour 24)
    set(SECOND --days 3 --start-day 2 --start-hour 1 --storage-mode 1)
    set(SPLIT_DAY 01)
  elseif(VARIANT STREQUAL "full_stopped")
    # The whole run stopped; the second run's start, and the unbroken run's end, are known only
    # then. The first run's days ahead of the Ctrl-C give the watcher time: beside a test that
    # writes and deletes many files, it has been seen to sleep three seconds, 50 steps, before
    # it counted the grids.
    set(FIRST_DAYS 6)
    set(FIRST --days ${FIRST_DAYS})
    set(STOP_AFTER_STEPS 6)
    set(FEWEST_COMPARED 200)
  elseif(VARIANT STREQUAL "full_melt")
    # Split at the end of 3 May, while the snow of the cold spell melts in the snow layers
    # (the basin loses half its snow that day and most of the rest the next): the first hours
    # of 4 May after it.
    set(WHOLE --days 4 --end-hour 6)
    set(FIRST --days 3)
    set(SECOND --days 4 --start-day 4 --start-hour 1 --end-hour 6 --storage-mode 1)
    set(SPLIT_DAY 03)
    set(SNOW_AT_SPLIT 1)
    set(FEWEST_COMPARED 200)  # six steps after the split
  endif()
elseif(VARIANT MATCHES "^killed_rank([0-9])$")
  set(KILL_RANK ${CMAKE_MATCH_1})
  set(WHOLE --days 4)
  set(FIRST --days 4)
  set(FEWEST_COMPARED 100)
elseif(DEFINED VARIANT AND NOT VARIANT STREQUAL "")
  message(FATAL_ERROR "unknown variant ${VARIANT}")
endif()
file(REMOVE_RECURSE ${WORKDIR})
function(run name)
  set(dir ${WORKDIR}/${name})
  set(command -np ${PROCESSES} ${KALMO} example.ctl -diagfile:output/kalmo.xml)
  if(DEFINED SPEEDS_${name})
    # Every process reads the speed file of its working directory: process i > 0 runs in
    # rank<i>, whose links lead to the set-up (and to the control file rank 0 prepares).
    file(GLOB entries RELATIVE ${dir} ${dir}/*)
    set(command)
    set(rank 0)
    foreach(speed IN LISTS SPEEDS_${name})
      set(wd ${dir})
      if(rank GREATER 0)
        set(wd ${dir}/rank${rank})
        file(MAKE_DIRECTORY ${wd})
        foreach(e IN LISTS entries ITEMS example.ctl.intern)
          if(NOT e STREQUAL "MpiSpeedFactor.dat")
            file(CREATE_LINK ../${e} ${wd}/${e} SYMBOLIC)
          endif()
        endforeach()
        list(APPEND command :)
      endif()
      file(WRITE ${wd}/MpiSpeedFactor.dat "${speed}\n")
      list(APPEND command -np 1 --wdir ${wd} ${KALMO} example.ctl -diagfile:output/kalmo.xml)
      math(EXPR rank "${rank} + 1")
    endforeach()
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env OMP_NUM_THREADS=2 ${MPIEXEC} --oversubscribe ${command}
                  WORKING_DIRECTORY ${dir} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(xml "")
  if(EXISTS ${WORKDIR}/${name}/output/kalmo_0.xml)
    file(READ ${WORKDIR}/${name}/output/kalmo_0.xml xml)
  endif()
  if(NOT rc EQUAL 0 OR NOT xml MATCHES "exitcode 0")
    message(FATAL_ERROR "kalmo run ${name} ended with '${rc}'\n${out}\n${err}")
  endif()
  # The share of process 0, as the run logs it.
  string(REGEX MATCH "MPI performance weight: ([^ ]+) for instance: 0" found "${xml}")
  set_property(GLOBAL PROPERTY SHARE_${name} "${CMAKE_MATCH_1}")
endfunction()
function(generate name)
  execute_process(COMMAND ${PYTHON} ${EXAMPLE} ${WORKDIR}/${name} --double-grids ${GENERATOR_FLAGS} ${ARGN}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the example generator failed: ${rc}")
  endif()
  file(WRITE ${WORKDIR}/${name}/MpiSpeedFactor.dat "1\n")
endfunction()

# A run of SHARED_ARGS made once by the fixture test for several variants (SHARED_RUN, its
# folder): it stands in for the unbroken or the first run that has these arguments.
function(generate_and_run name)
  if(DEFINED SHARED_RUN AND "${ARGN}" STREQUAL "${SHARED_ARGS}" AND NOT DEFINED SPEEDS_${name})
    if(NOT EXISTS ${SHARED_RUN}/output/kalmo_0.xml)
      message(FATAL_ERROR "the shared run ${SHARED_RUN} is missing")
    endif()
    file(MAKE_DIRECTORY ${WORKDIR})
    file(CREATE_LINK ${SHARED_RUN} ${WORKDIR}/${name} SYMBOLIC)
    message(STATUS "the ${name} run is the shared run ${SHARED_RUN}")
    return()
  endif()
  generate(${name} ${ARGN})
  run(${name})
endfunction()
if(SHARED_ONLY)
  # The fixture: the shared run alone, kept for the variants that read it.
  generate_and_run(run ${SHARED_ARGS})
  return()
endif()

set(STATE_DIR ${WORKDIR}/first/output)
if(DEFINED KILL_RANK)
  generate(first ${FIRST})
  file(READ ${WORKDIR}/first/example.ctl ctl)
  string(REPLACE "DefaultOutputDirectory = " "PeriodicState = 1\nDefaultOutputDirectory = " ctl "${ctl}")
  file(WRITE ${WORKDIR}/first/example.ctl "${ctl}")
  # A state folder of an earlier run of other settings into the same folder, dated after this
  # run's: it leaves the folder with that run's files, and cannot pass for this run's last state.
  file(MAKE_DIRECTORY ${WORKDIR}/first/output/state_20200509.024)
  file(WRITE ${WORKDIR}/first/output/state_20200509.024/soil_storage.txt_0 "an earlier run's\n")
  # Killed once two state folders have their dated names (a folder still being written has
  # ".part" after the date).
  execute_process(COMMAND ${CMAKE_COMMAND} -E env OMP_NUM_THREADS=2
                          ${PYTHON} ${CMAKE_CURRENT_LIST_DIR}/kill_rank.py ${WORKDIR}/first "output/state_????????.???"
                          2 ${KILL_RANK} 300
                          ${MPIEXEC} --oversubscribe -np ${PROCESSES} ${KALMO} example.ctl -diagfile:output/kalmo.xml
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(rc EQUAL 125 OR rc EQUAL 0 OR NOT out MATCHES "killed with")
    message(FATAL_ERROR "the run was not killed after its second state: '${rc}'\n${out}\n${err}")
  endif()
  # A dead run has no end state: only a state folder lets it go on.
  if(EXISTS ${WORKDIR}/first/output/soil_storage.txt_0)
    message(FATAL_ERROR "the killed run wrote its end state: it ended before the kill\n${out}")
  endif()
  if(NOT EXISTS ${WORKDIR}/first/output/kalmo_previous_run/state_20200509.024/soil_storage.txt_0)
    message(FATAL_ERROR "the earlier run's state folder did not move aside")
  endif()
  file(GLOB states RELATIVE ${WORKDIR}/first/output ${WORKDIR}/first/output/state_*)
  list(FILTER states INCLUDE REGEX "^state_[0-9]+\\.[0-9]+$")
  list(SORT states)
  list(LENGTH states count)
  list(GET states -1 last)
  if(count LESS 2 OR NOT last MATCHES "^state_202005([0-9][0-9])\\.024$")
    message(FATAL_ERROR "the killed run left the state folders '${states}'")
  endif()
  math(EXPR day "${CMAKE_MATCH_1} + 1")
  set(SPLIT_DAY ${CMAKE_MATCH_1})
  set(STATE_DIR ${WORKDIR}/first/output/${last})
  message(STATUS "killed after the states ${states}: the warm start begins on day ${day}")
  # Every file of the state folder is what a warm start reads.
  file(GLOB STATE RELATIVE ${STATE_DIR} ${STATE_DIR}/*)
  list(FILTER STATE EXCLUDE REGEX "^soil_storage\\.txt_")
  set(SECOND --days 4 --start-day ${day} --start-hour 1 --storage-mode 1)
  generate_and_run(whole ${WHOLE})
elseif(DEFINED STOP_AFTER_STEPS)
  generate(first ${FIRST})
  # A Ctrl-C at mpirun's terminal (SIGINT to its process group) once the run has written the
  # temperature grids of a few steps: every process finishes with the step under way and the
  # next, and has written its end state before mpirun returns. mpirun sends its SIGTERM only
  # after its kill timeout and SIGKILL as long again later; the timeout is raised here so that
  # a sanitized build on a busy machine has time for its end-of-run output.
  execute_process(COMMAND ${CMAKE_COMMAND} -E env OMP_NUM_THREADS=2
                          ${PYTHON} ${CMAKE_CURRENT_LIST_DIR}/stop_run.py ${WORKDIR}/first "output/temperature_2020*"
                          ${STOP_AFTER_STEPS} 300
                          ${MPIEXEC} --oversubscribe --mca odls_base_sigkill_timeout 5 -np ${PROCESSES} ${KALMO}
                          example.ctl -diagfile:output/kalmo.xml
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  file(READ ${WORKDIR}/first/output/kalmo_0.xml xml)
  if(rc EQUAL 125 OR NOT xml MATCHES "terminate signal" OR NOT xml MATCHES "exitcode 99" OR NOT xml MATCHES "</Diag>\n$"
     OR NOT out MATCHES "stopped with ([0-9]+) files")
    message(FATAL_ERROR "the stopped run did not finish as asked: '${rc}'\n${out}\n${err}\n${xml}")
  endif()
  set(at_ctrl_c ${CMAKE_MATCH_1})
  # The last step finished: the date of the last temperature grid, hours 1 to 24.
  file(GLOB dated RELATIVE ${WORKDIR}/first/output ${WORKDIR}/first/output/temperature_2020*)
  list(SORT dated)
  list(LENGTH dated steps)
  list(GET dated -1 last)
  math(EXPR latest "${at_ctrl_c} + 10")
  math(EXPR all_steps "${FIRST_DAYS} * 24")
  if(NOT last MATCHES "^temperature_202005([0-9][0-9])\\.0([0-9][0-9])$" OR steps GREATER_EQUAL ${all_steps}
     OR steps GREATER latest)
    message(FATAL_ERROR "the stopped run ended after ${steps} steps with ${last}, Ctrl-C after ${at_ctrl_c}")
  endif()
  set(SPLIT_DAY ${CMAKE_MATCH_1})
  math(EXPR day "${CMAKE_MATCH_1}")
  math(EXPR hour "${CMAKE_MATCH_2} + 1")
  if(hour GREATER 24)
    math(EXPR day "${day} + 1")
    set(hour 1)
  endif()
  message(STATUS "stopped after ${steps} steps, at ${last}: the warm start begins on day ${day} at hour ${hour}")
  # Both end with the day after the warm start's first, 2 May at the earliest.
  math(EXPR end "${day} + 1")
  set(SECOND --days ${end} --start-day ${day} --start-hour ${hour} --storage-mode 1)
  generate(whole --days ${end})
  run(whole)
else()
  generate_and_run(whole ${WHOLE})
  generate_and_run(first ${FIRST})
endif()
generate(second ${SECOND})
# Tables and grids that hold sums since the start of the run, and the run's water balance.
set(RUN_TOTALS
    "(^|/)(etr|etr_Layer_[12]|evar)\\.(stat|asc)$|(^|/)(water|energy)_balance\\.txt$|\\.sum$|_2005\\.${SPLIT_DAY}[sm]$")

if(SNOW_AT_SPLIT)
  # Snow lies on the ground at the split: a zone holds more than 5 mm.
  file(STRINGS ${WORKDIR}/first/output/snow_storage.stat rows REGEX "^2020\t")
  list(GET rows -1 last)
  string(REGEX MATCHALL "[0-9]+\\.[0-9]+" means "${last}")
  set(snowy 0)
  foreach(m IN LISTS means)
    if(m GREATER 5)
      set(snowy 1)
    endif()
  endforeach()
  if(NOT snowy)
    message(FATAL_ERROR "no snow on the ground at the split: ${last}")
  endif()
endif()

# One storage file per process: the soil model's section first, the snow model's after it and
# evapotranspiration's last.
foreach(rank RANGE 1 ${PROCESSES})
  math(EXPR rank "${rank} - 1")
  set(storage ${STATE_DIR}/soil_storage.txt_${rank})
  file(READ ${storage} text)
  string(FIND "${text}" "[unsatzon_model]\n" soil)
  string(FIND "${text}" "[snow_model]\n" snow)
  string(FIND "${text}" "[routing_model]\n" routing)
  string(FIND "${text}" "[evapotranspiration_model]\n" evapotranspiration)
  # The routing (rank 0 only) creates the file with its section; the soil model appends.
  if(rank EQUAL 0 AND NOT routing EQUAL 0)
    message(FATAL_ERROR "${storage} does not begin with the routing section:\n${text}")
  endif()
  if(soil LESS 0 OR snow LESS soil OR evapotranspiration LESS snow)
    message(FATAL_ERROR "${storage} does not hold the soil, snow and evapotranspiration sections in order:\n${text}")
  endif()
  list(APPEND STATE soil_storage.txt_${rank})
endforeach()
if(TRACER_STATE)
  # The tracer storages the first run wrote at its end, one per sub-model that keeps one.
  file(GLOB tracer_state RELATIVE ${WORKDIR}/first/output ${WORKDIR}/first/output/tracer_*.asc)
  foreach(kept tracer_chlSilti.asc tracer_triSilti.asc tracer_chlunsat.asc tracer_chl1grou.asc)
    list(FIND tracer_state ${kept} found)
    if(found LESS 0)
      message(FATAL_ERROR "the first run wrote no ${kept}: ${tracer_state}")
    endif()
  endforeach()
  list(APPEND STATE ${tracer_state})
endif()
foreach(f IN LISTS STATE)
  if(NETCDF_STATE AND NOT f MATCHES "^soil_storage")
    # Written as netCDF: copied as it is, in place of the generated grid of the control file's name.
    if(NOT EXISTS ${WORKDIR}/first/output/${f}.nc)
      message(FATAL_ERROR "the first run wrote no ${f}.nc")
    endif()
    # A grid of the generated set-up of that name stays beside it, as after the README's copy
    # step: the state, written later, is read.
    if(EXISTS ${WORKDIR}/second/grids/${f})
      list(APPEND STALE ${f})
    endif()
    file(COPY_FILE ${WORKDIR}/first/output/${f}.nc ${WORKDIR}/second/grids/${f}.nc)
    file(TOUCH ${WORKDIR}/second/grids/${f}.nc)
    continue()
  endif()
  # COPY_FILE, not COPY: file(COPY) leaves out a file whose copy has a time stamp within a
  # second of it, as the generated grid the state replaces may have.
  file(COPY_FILE ${STATE_DIR}/${f} ${WORKDIR}/second/grids/${f})
endforeach()
run(second)
# The second run starts one step after the state it reads: no word of another date.
file(READ ${WORKDIR}/second/output/kalmo_0.xml xml)
if(xml MATCHES "the warm start reads the state of")
  message(FATAL_ERROR "the warm start of the split run is told to read the state of another date:\n${xml}")
endif()
# It names the run its state comes from.
if(NOT xml MATCHES "the warm start goes on from the state of [^\n]* written by the run of [^ ]*/(first|run)/example\\.ctl \\(control file hash [0-9a-f]+, started ")
  message(FATAL_ERROR "the warm start does not name the run of its state:\n${xml}")
endif()
foreach(f IN LISTS STALE)
  if(NOT xml MATCHES "the grid [^ ]*grids/${f}\\.nc and [^ ]*grids/${f} both exist: [^ ]*grids/${f}\\.nc is read")
    message(FATAL_ERROR "the warm start does not say it reads ${f}.nc beside ${f}:\n${xml}")
  endif()
endforeach()
if(VARIANT STREQUAL "netcdf_full" AND NOT STALE MATCHES "surface_storage")
  message(FATAL_ERROR "no grid of the set-up stayed beside its state: '${STALE}'")
endif()
if(NETCDF_STATE)
  file(READ ${WORKDIR}/second/output/kalmo_0.xml xml)
  set(read_back soil_theta.asc snow_solid.asc SSDTemp_state albedo_state)
  if(VARIANT STREQUAL "netcdf_full")
    list(APPEND read_back surfrout_velocity.stk snowlayer_swes.asc)
  endif()
  foreach(f IN LISTS read_back)
    if(NOT xml MATCHES "reading [^ ]*grids/${f}\\.nc ")
      message(FATAL_ERROR "the warm start did not read ${f}.nc:\n${xml}")
    endif()
  endforeach()
endif()
if(DEFINED SPEEDS_second)
  get_property(whole GLOBAL PROPERTY SHARE_whole)
  get_property(first GLOBAL PROPERTY SHARE_first)
  get_property(second GLOBAL PROPERTY SHARE_second)
  if(whole STREQUAL "" OR whole STREQUAL first OR whole STREQUAL second OR first STREQUAL second)
    message(FATAL_ERROR "the runs did not split the cells three ways: process 0's shares '${whole}', '${first}', '${second}'")
  endif()
  message(STATUS "process 0's shares: ${whole} unbroken, ${first} first, ${second} second run")
endif()

file(GLOB_RECURSE written RELATIVE ${WORKDIR}/second/output ${WORKDIR}/second/output/*)
list(FILTER written EXCLUDE REGEX "${PER_PROCESS}|${RUN_TOTALS}")
if(NETCDF_STATE)
  list(FILTER written EXCLUDE REGEX "\\.nc$")
endif()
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
    list(APPEND whole_files ${f})
  endif()
  math(EXPR compared "${compared} + 1")
endforeach()
compare_file_list(${WORKDIR}/whole/output ${WORKDIR}/second/output "${whole_files}"
                  "files that differ between the unbroken run and the warm start")
if(compared LESS FEWEST_COMPARED)
  message(FATAL_ERROR "only ${compared} files compared")
endif()
message(STATUS "${compared} files of the warm start equal the unbroken run")
# The energy balance of the columns covers each run's own part: the two parts add up to the
# unbroken run, and each closes.
set(parts ${WORKDIR}/whole/output ${WORKDIR}/first/output ${WORKDIR}/second/output)
if(EXISTS ${WORKDIR}/whole/output/energy_balance.txt AND EXISTS ${WORKDIR}/first/output/energy_balance.txt)
  execute_process(COMMAND ${PYTHON} ${CMAKE_CURRENT_LIST_DIR}/check_energy_balance.py ${parts}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE report ERROR_VARIABLE err)
  execute_process(COMMAND ${PYTHON} ${CMAKE_CURRENT_LIST_DIR}/check_energy_balance.py --split ${parts}
                  RESULT_VARIABLE split OUTPUT_VARIABLE added ERROR_VARIABLE err2)
  message(STATUS "energy balance of the unbroken run, the first and the second part:\n${report}${added}${err}${err2}")
  if(NOT rc EQUAL 0 OR NOT split EQUAL 0)
    message(FATAL_ERROR "the energy balances of the split run do not close or do not add up to the unbroken run's")
  endif()
endif()
file(REMOVE_RECURSE ${WORKDIR})
