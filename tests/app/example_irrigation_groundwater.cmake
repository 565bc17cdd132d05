# The example basin irrigating from groundwater: both irrigation types draw from the soil's
# groundwater instead of the rivers. The orchards of sub-basin 3 ask for 12 mm on 1 May, 0.5 mm
# an hour, and get it in every step of the day (their columns hold far more above field
# capacity): the sub-basin's mean is 0.5 mm times the orchards' share of its cells.
file(REMOVE_RECURSE ${WORKDIR})
execute_process(COMMAND ${PYTHON} ${EXAMPLE} ${WORKDIR} --basic --days 1 --double-grids --vertical-only --with-routing
                        --irrigation RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the example generator failed: ${rc}")
endif()
# The irrigation table with origin 1 (groundwater) for both types.
file(READ ${WORKDIR}/example.ctl control)
string(REGEX REPLACE "\\[irrigation_table\\][^[]*"
                     "[irrigation_table]\n2       irrigation types\n1 meadow 3 1 20 3.45\n2 orchard 1 1 20 3.45 2 5 1 12 5 2 6\n"
                     changed "${control}")
if(changed STREQUAL control)
  message(FATAL_ERROR "no [irrigation_table] in the example's control file")
endif()
file(WRITE ${WORKDIR}/example.ctl "${changed}")

execute_process(COMMAND ${CMAKE_COMMAND} -E env OMP_NUM_THREADS=2
                        ${MPIEXEC} --oversubscribe -np 1 ${KALMO} example.ctl -diagfile:output/kalmo.xml
                WORKING_DIRECTORY ${WORKDIR} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(READ ${WORKDIR}/output/kalmo_0.xml xml)
if(NOT rc EQUAL 0 OR NOT xml MATCHES "exitcode 0")
  message(FATAL_ERROR "kalmo ended with '${rc}'\n${out}\n${err}")
endif()

# The orchards' share of sub-basin 3 (irrigation code 2 in zone 3).
execute_process(COMMAND ${PYTHON} -c "
import sys
def cells(name):
    return [v for line in open(name).read().split(chr(10))[6:] for v in line.split()]
pairs = list(zip(cells(sys.argv[1] + '/subbasins.asc'), cells(sys.argv[1] + '/irrigation_codes.asc')))
zone = [c for z, c in pairs if z == '3']
print('%.4f' % (0.5 * sum(1 for c in zone if c == '2') / len(zone)))
" ${WORKDIR}/grids OUTPUT_VARIABLE expected RESULT_VARIABLE rc)
string(STRIP "${expected}" expected)
if(NOT rc EQUAL 0 OR NOT expected GREATER 0)
  message(FATAL_ERROR "no orchards in sub-basin 3 (${expected})")
endif()
# Column 7 of the groundwater table is sub-basin 3; nothing comes from the rivers.
foreach(table irr_groundwater irr_surface)
  file(STRINGS ${WORKDIR}/output/${table}.stat rows REGEX "^2020\t")
  set(steps 0)
  foreach(row IN LISTS rows)
    string(REPLACE "\t" ";" cells "${row}")
    list(GET cells 6 value)
    if(table STREQUAL "irr_groundwater")
      if(NOT value EQUAL expected)
        message(FATAL_ERROR "sub-basin 3 took ${value} mm from groundwater instead of ${expected} mm:\n${row}")
      endif()
    elseif(NOT value EQUAL 0)
      message(FATAL_ERROR "irrigation from the rivers although every type pumps groundwater:\n${row}")
    endif()
    math(EXPR steps "${steps} + 1")
  endforeach()
  if(steps LESS 24)
    message(FATAL_ERROR "${table}.stat holds ${steps} steps of 24")
  endif()
endforeach()
message(STATUS "sub-basin 3 pumped ${expected} mm of groundwater in each of the 24 steps")
file(REMOVE_RECURSE ${WORKDIR})
