# Writes three days of the example basin's smaller set-up (the first rain event and the first
# surface runoff fall into them), runs it under
# mpirun with 1, 2 and 3 processes, and with 1 and 4 OpenMP threads, in separate folders and
# compares every file the runs write; per-process files and the diagnostics files (which hold
# the time of day) are left out. The processes share the cells by a timed benchmark, so the
# bands differ from run to run.
include(${CMAKE_CURRENT_LIST_DIR}/compare_runs.cmake)
set(DAYS 3)
set(STEPS 72)
set(VARIABLES temperature precipitation wind_speed air_humidity global_radiation sunshine_duration)
# name:processes:threads
set(RUNS np1:1:2 np2:2:2 np3:3:2 omp1:1:1 omp4:1:4)
# The glacier variant (a glacier on the highest cells, no surface routing) is compared at 1
# and 3 processes and 4 threads.
set(GENERATOR_FLAGS --basic)
if(VARIANT STREQUAL "glacier")
  set(GENERATOR_FLAGS --basic --glacier)
  set(RUNS np1:1:2 np3:3:2 omp4:1:4)
endif()
# The layered-snow variant (the snow pack as layers on the soil columns, snow in the upper valley
# from the second day) likewise.
if(VARIANT STREQUAL "layered_snow")
  set(GENERATOR_FLAGS --basic --layered-snow)
  set(RUNS np1:1:2 np3:3:2 omp4:1:4)
endif()
# The river-link variant: the soil takes river water back along the river links, which run
# through the bands of every process, so the link cells travel to the process of their link
# before every sub-step and back after it.
if(VARIANT STREQUAL "river")
  set(GENERATOR_FLAGS --basic --river-links --no-surface-routing)
  set(RUNS np1:1:2 np2:2:2 np3:3:2 omp4:1:4)
endif()
# The silting-up variant: the tilled fields of the valley floor crust under the rain.
if(VARIANT STREQUAL "silting_up")
  set(GENERATOR_FLAGS --basic --silting-up)
  set(RUNS np1:1:2 np3:3:2 omp4:1:4)
endif()
# The full set-up, every sub-model at once: its first three days hold the snowfall down to the
# valley floor and the start of the melt. Compared at 1 to 4 processes and 1 and 4 threads.
if(VARIANT STREQUAL "full")
  set(GENERATOR_FLAGS "")
  set(RUNS np1:1:2 np2:2:2 np3:3:2 np4:4:1 omp1:1:1 omp4:1:4)
endif()
# The tracer variant: chloride and radioactive tritium carried by the water of the soil and of
# both aquifer layers.
if(VARIANT STREQUAL "tracers")
  set(GENERATOR_FLAGS --basic --tracers)
  set(RUNS np1:1:2 np3:3:2 omp4:1:4)
endif()
file(REMOVE_RECURSE ${WORKDIR})
foreach(run IN LISTS RUNS)
  string(REPLACE ":" ";" parts ${run})
  list(GET parts 0 name)
  list(GET parts 1 np)
  list(GET parts 2 threads)
  set(dir ${WORKDIR}/${name})
  execute_process(COMMAND ${PYTHON} ${EXAMPLE} ${dir} --days ${DAYS} ${GENERATOR_FLAGS} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the example generator failed: ${rc}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env OMP_NUM_THREADS=${threads}
                          ${MPIEXEC} --oversubscribe -np ${np} ${KALMO} example.ctl -diagfile:output/kalmo.xml
                  WORKING_DIRECTORY ${dir} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "kalmo run ${name} (${np} processes, ${threads} threads) ended with '${rc}'\n${out}\n${err}")
  endif()
  file(READ ${dir}/output/kalmo_0.xml xml)
  if(NOT xml MATCHES "exitcode 0" OR NOT xml MATCHES "o\\.k\\.;;the end\\.")
    message(FATAL_ERROR "no regular end in the diagnostics of run ${name}")
  endif()
endforeach()

# Every step: one dated grid per variable and one row of its zonal statistics.
foreach(variable IN LISTS VARIABLES)
  file(GLOB grids ${WORKDIR}/np1/output/${variable}_2020*.[0-9][0-9][0-9])
  list(LENGTH grids count)
  if(NOT count EQUAL STEPS)
    message(FATAL_ERROR "${count} dated grids of ${variable}, expected ${STEPS}")
  endif()
  file(STRINGS ${WORKDIR}/np1/output/${variable}.stat rows)
  list(LENGTH rows count)
  math(EXPR expected "${STEPS} + 3")
  if(NOT count EQUAL expected)
    message(FATAL_ERROR "${count} lines in ${variable}.stat, expected ${expected}")
  endif()
endforeach()
# Evapotranspiration: one statistics row per step of every table (snow evaporation only
# with the snow model).
foreach(table etp etp_Layer_1 eip etr etr_Layer_1 evap evar rgex cloudiness)
  file(STRINGS ${WORKDIR}/np1/output/${table}.stat rows)
  list(LENGTH rows count)
  math(EXPR expected "${STEPS} + 3")
  if(NOT count EQUAL expected)
    message(FATAL_ERROR "${count} lines in ${table}.stat, expected ${expected}")
  endif()
endforeach()
# Every day ends (the data's hours run 1 .. 24): one daily sum of precipitation and one daily
# mean of temperature per day.
foreach(kind precipitation_2005.0[0-9]s temperature_2005.0[0-9]m)
  file(GLOB daily ${WORKDIR}/np1/output/${kind})
  list(LENGTH daily count)
  if(NOT count EQUAL DAYS)
    message(FATAL_ERROR "${count} daily outputs ${kind}, expected ${DAYS}")
  endif()
endforeach()
# No precipitation grid holds a value below nodata (a nodata cell taken as a value).
execute_process(
  COMMAND ${PYTHON} -c "
import glob, sys
bad = []
for name in sorted(glob.glob(sys.argv[1] + '/precipitation*')):
    with open(name) as f:
        lines = f.read().split(chr(10))[6:]
    if any(float(v) < -9999 for line in lines for v in line.split()):
        bad.append(name)
print(chr(10).join(bad))
" ${WORKDIR}/np1/output
  OUTPUT_VARIABLE below RESULT_VARIABLE rc)
string(STRIP "${below}" below)
if(NOT rc EQUAL 0 OR NOT below STREQUAL "")
  message(FATAL_ERROR "precipitation grids with values below -9999 (or unreadable, ${rc}):\n${below}")
endif()
# The soil model's runoff per sub-basin, one row every step.
file(STRINGS ${WORKDIR}/np1/output/soil_qg.stat rows)
list(LENGTH rows count)
math(EXPR expected "${STEPS} + 3")
if(NOT count EQUAL expected)
  message(FATAL_ERROR "${count} lines in soil_qg.stat, expected ${expected}")
endif()
# The routed discharge: one row every step, then the goodness of fit against the observed
# series at lags -10..10.
file(STRINGS ${WORKDIR}/np1/output/discharge.stat rows REGEX "^2020\t")
list(LENGTH rows count)
if(NOT count EQUAL STEPS)
  message(FATAL_ERROR "${count} steps in discharge.stat, expected ${STEPS}")
endif()
# The intake at the outlet: one row of its amount every step.
file(STRINGS ${WORKDIR}/np1/output/abstraction_1.txt rows REGEX "^2020\t")
list(LENGTH rows count)
if(NOT count EQUAL STEPS)
  message(FATAL_ERROR "${count} steps in abstraction_1.txt, expected ${STEPS}")
endif()
file(STRINGS ${WORKDIR}/np1/output/discharge.stat fit REGEX "^LIN\\. R-SQUARE\t0\t")
list(LENGTH fit count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "no goodness of fit at lag 0 in discharge.stat")
endif()
if(VARIANT STREQUAL "glacier")
  # The glacier: one row of glacier runoff per sub-basin every step, and runoff from it.
  file(STRINGS ${WORKDIR}/np1/output/glacier_runoff.stat rows)
  list(LENGTH rows count)
  math(EXPR expected "${STEPS} + 3")
  if(NOT count EQUAL expected)
    message(FATAL_ERROR "${count} lines in glacier_runoff.stat, expected ${expected}")
  endif()
  list(FILTER rows INCLUDE REGEX "\t *[0-9]*\\.[0-9]*[1-9]")
  if(rows STREQUAL "")
    message(FATAL_ERROR "no glacier runoff in glacier_runoff.stat")
  endif()
elseif(VARIANT STREQUAL "river")
  # River water taken back by the soil on the third day, and the link cells of the
  # three-process run lie in the regions of all three processes.
  file(STRINGS ${WORKDIR}/np1/output/soil_gwin.stat rows REGEX "^2020\t 5\t 3\t.*\t0\\.0*[1-9]")
  if(rows STREQUAL "")
    message(FATAL_ERROR "no river water taken back by the soil on the third day in soil_gwin.stat")
  endif()
  execute_process(
    COMMAND ${PYTHON} -c "
import sys
rows = open(sys.argv[1] + '/output/MPIRegions_0').read().split(chr(10))[6:]
links = open(sys.argv[1] + '/grids/river_links.asc').read().split(chr(10))[6:]
print(len({r for a, b in zip(rows, links) for r, l in zip(a.split(), b.split()) if float(l) > 0}))
" ${WORKDIR}/np3
    OUTPUT_VARIABLE owners RESULT_VARIABLE rc)
  string(STRIP "${owners}" owners)
  if(NOT rc EQUAL 0 OR NOT owners STREQUAL "3")
    message(FATAL_ERROR "the river-link cells of the three-process run lie in ${owners} regions, expected 3")
  endif()
else()
  # Surface routing: one row of surface storage every step, and water on the surface on the
  # third day.
  file(STRINGS ${WORKDIR}/np1/output/surfrout_storage.stat rows)
  list(LENGTH rows count)
  math(EXPR expected "${STEPS} + 3")
  if(NOT count EQUAL expected)
    message(FATAL_ERROR "${count} lines in surfrout_storage.stat, expected ${expected}")
  endif()
  list(FILTER rows INCLUDE REGEX "^2020\t 5\t 3\t.*[1-9]")
  if(rows STREQUAL "")
    message(FATAL_ERROR "no water on the surface on the third day in surfrout_storage.stat")
  endif()
  # The storage file of a process holds the soil model's section, then surface routing's.
  file(READ ${WORKDIR}/np1/output/soil_storage.txt_0 state)
  string(FIND "${state}" "[unsatzon_model]\n" soilAt)
  string(FIND "${state}" "\n[SurfaceRoutingModel]\n" surfaceAt)
  if(soilAt LESS 0 OR NOT surfaceAt GREATER soilAt)
    message(FATAL_ERROR "no surface-routing section after the soil model's in soil_storage.txt_0")
  endif()
endif()
# Groundwater flow: the control cell's table has its header and one row per sub-step.
file(STRINGS ${WORKDIR}/np1/output/gw_control.txt rows)
list(LENGTH rows count)
math(EXPR expected "${STEPS} + 1")
if(NOT count EQUAL expected)
  message(FATAL_ERROR "${count} lines in gw_control.txt, expected ${expected}")
endif()
file(STRINGS ${WORKDIR}/np1/output/points.txt rows)
list(LENGTH rows count)
math(EXPR expected "${STEPS} + 3")
if(NOT count EQUAL expected)
  message(FATAL_ERROR "${count} lines in points.txt, expected ${expected}")
endif()
# Heat transfer is on: the soil temperatures, liquid shares and thaw depths are written (and
# compared below like every other output).
foreach(f soil_temperature.asc soil_liquid_share.asc soil_thawdepth.asc soil_thaw.stat soil_temperature.txt)
  if(NOT EXISTS ${WORKDIR}/np1/output/${f})
    message(FATAL_ERROR "the soil heat output ${f} is missing")
  endif()
endforeach()

if(VARIANT STREQUAL "tracers")
  # Every aquifer layer has a table of each tracer's concentration, one row per step, and the
  # chloride of the first layer changes with the soil water above it.
  foreach(table chlgrou1 chlgrou2 trigrou1 trigrou2)
    file(STRINGS ${WORKDIR}/np1/output/tracer_${table}.stat rows)
    list(LENGTH rows count)
    math(EXPR expected "${STEPS} + 3")
    if(NOT count EQUAL expected)
      message(FATAL_ERROR "${count} lines in tracer_${table}.stat, expected ${expected}")
    endif()
  endforeach()
  file(STRINGS ${WORKDIR}/np1/output/tracer_chlgrou1.stat rows REGEX "^2020\t")
  list(GET rows 0 first)
  list(GET rows -1 last)
  string(REGEX REPLACE "^2020\t[^\t]*\t[^\t]*\t[^\t]*\t" "" first "${first}")
  string(REGEX REPLACE "^2020\t[^\t]*\t[^\t]*\t[^\t]*\t" "" last "${last}")
  if(first STREQUAL last)
    message(FATAL_ERROR "the chloride of the first aquifer layer stays at ${first}")
  endif()
endif()

if(VARIANT STREQUAL "layered_snow")
  # The snow layers hold snow at the end: some cell has more than 10 mm of ice in a layer.
  file(STRINGS ${WORKDIR}/np1/output/snowlayer_swes.asc values REGEX "^[0-9][0-9]+\\.")
  if(values STREQUAL "")
    message(FATAL_ERROR "no snow in the snow layers (snowlayer_swes.asc)")
  endif()
endif()

if(VARIANT STREQUAL "silting_up" OR VARIANT STREQUAL "full")
  # Silting-up: one row per step, a crust disposition on the tilled fields of the valley floor
  # (sub-basin 1) only, and rain energy stored on them at the end.
  file(STRINGS ${WORKDIR}/np1/output/silting_disposition.stat rows REGEX "^2020\t")
  list(LENGTH rows count)
  if(NOT count EQUAL STEPS)
    message(FATAL_ERROR "${count} steps in silting_disposition.stat, expected ${STEPS}")
  endif()
  list(FILTER rows INCLUDE REGEX "^2020\t 5\t 3\t24\t0\\.0*[1-9][0-9]*\t0\\.0000\t0\\.0000\t")
  if(rows STREQUAL "")
    message(FATAL_ERROR "no crust disposition in sub-basin 1 alone at the end in silting_disposition.stat")
  endif()
  file(STRINGS ${WORKDIR}/np1/output/silting_energy.asc energy REGEX "(^|[ \t])[1-9][0-9]*\\.?[0-9]*([ \t]|$)")
  if(energy STREQUAL "")
    message(FATAL_ERROR "no rain energy on the tilled fields in silting_energy.asc")
  endif()
endif()
if(VARIANT STREQUAL "full")
  # Snow on the forest canopy, the snow pack in layers on the soil, the second vegetation layer,
  # irrigation, and the temperature field observed at noon of 2 May in place of the interpolated.
  file(STRINGS ${WORKDIR}/np1/output/canopy_load.stat rows REGEX "^2020\t.*\t[0-9]*\\.[0-9]*[1-9]")
  if(rows STREQUAL "")
    message(FATAL_ERROR "no snow on the canopy in canopy_load.stat")
  endif()
  file(STRINGS ${WORKDIR}/np1/output/snowlayer_swes.asc values REGEX "(^|[ \t])[1-9][0-9]+\\.")
  if(values STREQUAL "")
    message(FATAL_ERROR "no snow in the snow layers (snowlayer_swes.asc)")
  endif()
  foreach(f etr_Layer_2.stat interception_storage_Layer_2.sta irr_surface.stat)
    if(NOT EXISTS ${WORKDIR}/np1/output/${f})
      message(FATAL_ERROR "${f} is missing")
    endif()
  endforeach()
  execute_process(COMMAND ${PYTHON} -c "
import sys
def cells(name):
    return [v for line in open(name).read().split(chr(10))[6:] for v in line.split()]
print(cells(sys.argv[1] + '/output/temperature_20200502.012') == cells(sys.argv[1] + '/grids/observed_temperature_0502.asc'))
" ${WORKDIR}/np1
    OUTPUT_VARIABLE same RESULT_VARIABLE rc)
  string(STRIP "${same}" same)
  if(NOT rc EQUAL 0 OR NOT same STREQUAL "True")
    message(FATAL_ERROR "the temperature of 2 May, 12 h is not the observed grid (${same})")
  endif()
endif()

set(others_runs ${RUNS})
list(REMOVE_AT others_runs 0)
list(TRANSFORM others_runs REPLACE ":.*" "")
compare_runs_with_np1(${WORKDIR}
  "(^|/)(MPIRegions_[0-9]+|T_Lower_Boundary_Condition_[0-9]+|kalmo_[0-9]+\\.xml|kalmo_run_record\\.txt|modell_[0-9]+\\.log|soil_storage\\.txt_[0-9]+)$"
  ${others_runs})
list(LENGTH reference count)
if(count LESS 300)
  message(FATAL_ERROR "only ${count} files written")
endif()
file(REMOVE_RECURSE ${WORKDIR})
