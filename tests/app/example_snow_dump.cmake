# The snow model's check of the layered snow in dump mode, in a whole run of the example
# basin with layered snow: a warm start from snow-layer stacks in which one cell holds ice in
# its top layer over an empty layer. With -dumpmode -closeAfterDump the first step writes
# that cell's dump file, logs the FATAL entry and the run ends with code 199 before the soil
# model's step.
set(STATE soil_theta.asc soil_hhyd.asc soil_gwstand.asc soil_gwtheta.asc soil_gwlevel.asc soil_baseflow.asc
          soil_temperature.asc snow_solid.asc snow_liquid.asc snow_total.asc snow_days.asc snow_age.asc
          interception_storage.asc interception_storage_Layer_1.asc soil_storage.txt_0)
foreach(name swes swel temperature theta hhyd hgeo qdown thickness density upper_index)
  list(APPEND STATE snowlayer_${name}.asc)
endforeach()

file(REMOVE_RECURSE ${WORKDIR})
function(generate name)
  execute_process(COMMAND ${PYTHON} ${EXAMPLE} ${WORKDIR}/${name} --basic --vertical-only --layered-snow --days 1 ${ARGN}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the example generator failed: ${rc}")
  endif()
endfunction()
function(run name)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env OMP_NUM_THREADS=1
                          ${MPIEXEC} -np 1 ${KALMO} example.ctl -diagfile:output/kalmo.xml ${ARGN}
                  WORKING_DIRECTORY ${WORKDIR}/${name} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(rc ${rc} PARENT_SCOPE)
  file(READ ${WORKDIR}/${name}/output/kalmo_0.xml xml)
  set(xml "${xml}" PARENT_SCOPE)
endfunction()

generate(first --end-hour 1)
generate(second --start-hour 2 --end-hour 3 --storage-mode 1)
run(first)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the first run ended with ${rc}:\n${xml}")
endif()
foreach(f IN LISTS STATE)
  file(COPY_FILE ${WORKDIR}/first/output/${f} ${WORKDIR}/second/grids/${f})
endforeach()

# The stack file holds 12 header lines (the last of them "numlevels"), then levels 0..numlevels
# of every cell, row by row. The first cell of the domain (row 2, column 12) gets 5 mm of ice in
# layer 1 over the empty layers below it; level 0 holds the sum.
set(swes ${WORKDIR}/second/grids/snowlayer_swes.asc)
file(STRINGS ${swes} lines)
list(GET lines 11 numlevels)
string(REGEX REPLACE "^numlevels[ \t]+([0-9]+).*$" "\\1" levels "${numlevels}")
math(EXPR stride "${levels} + 1")
list(LENGTH lines count)
math(EXPR last "${count} - 1")
set(done 0)
foreach(i RANGE 12 ${last} ${stride})
  list(GET lines ${i} level0)
  if(NOT done AND NOT level0 STREQUAL "-9999")
    math(EXPR cell "(${i} - 12) / ${stride}")
    math(EXPR next "${i} + 1")
    list(REMOVE_AT lines ${i} ${next})
    list(INSERT lines ${i} 5 5)
    set(done 1)
  endif()
endforeach()
if(NOT cell EQUAL 51)
  message(FATAL_ERROR "the first cell of the domain is cell ${cell}, not row 2, column 12")
endif()
list(JOIN lines "\n" text)
file(WRITE ${swes} "${text}\n")

run(second -dumpmode -closeAfterDump)
if(NOT rc EQUAL 199)
  message(FATAL_ERROR "the run with the inconsistent snow layers ended with '${rc}', not 199:\n${xml}")
endif()
foreach(entry "Snowm odel: command line option -closeAfterDump active!" "Program aborted with exit code 199")
  string(FIND "${xml}" "${entry}" at)
  if(at LESS 0)
    message(FATAL_ERROR "no entry \"${entry}\" in the diagnostics:\n${xml}")
  endif()
endforeach()

# One dump file, of the cell and the first step, in the working directory; the soil model's
# step never ran.
file(GLOB dumps RELATIVE ${WORKDIR}/second ${WORKDIR}/second/*.dmp*)
if(NOT dumps STREQUAL "MPI_0_swes(1)_dump_row_2_col_12_2020050102.dmp")
  message(FATAL_ERROR "dump files written: '${dumps}'")
endif()
# It begins with the cell's solid stack, levels 0..3 as native doubles: 5, 5, 0, 0.
file(READ "${WORKDIR}/second/${dumps}" head LIMIT 32 HEX)
if(NOT head STREQUAL "0000000000001440000000000000144000000000000000000000000000000000")
  message(FATAL_ERROR "the dump file does not begin with the stack 5, 5, 0, 0: ${head}")
endif()
file(REMOVE_RECURSE ${WORKDIR})
