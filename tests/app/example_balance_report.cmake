# The water balance the run writes ("water_balance.txt"): the example basin over two days with
# the generator's GENERATOR_FLAGS, run under mpirun with each process count of NPS; every row
# (each sub-basin and the whole basin) must close to 1e-9 of its precipitation, and the table
# must be the same byte for byte for every process count. Groundwater flow stops at the
# example's tolerance (1e-4 m, 1e-5 m in the full set-up): the balance books the fluxes of its
# last sweep and closes all the same.
file(REMOVE_RECURSE ${WORKDIR})
separate_arguments(flags UNIX_COMMAND "${GENERATOR_FLAGS}")
execute_process(COMMAND ${PYTHON} ${EXAMPLE} ${WORKDIR} --days 2 ${flags} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the example generator failed: ${rc}")
endif()
file(READ ${WORKDIR}/example.ctl control)
if(GLACIER_FOREST)
  # The cells of glacier share 0.5 under the example's forest (its multilayer land use 3, conifers
  # over a meadow), whose canopy holds snow: the canopy and its snow stand on their open part.
  execute_process(COMMAND ${PYTHON} -c "
import sys
grids = sys.argv[1] + '/grids/'
share = [l.split() for l in open(grids + 'glacier_share.asc')]
landuse = [l.split() for l in open(grids + 'landuse.asc')]
changed = 0
for r in range(6, len(landuse)):
    for c in range(len(landuse[r])):
        if float(share[r][c]) == 0.5:
            landuse[r][c] = '3'
            changed += 1
open(grids + 'landuse.asc', 'w').write(''.join(' '.join(row) + '\\n' for row in landuse))
sys.exit(0 if changed else 'no cell of glacier share 0.5')
" ${WORKDIR} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT control MATCHES "\n3 forest_with_understorey ")
    message(FATAL_ERROR "the example has no half glacier cells to put under its forest: ${rc}")
  endif()
endif()
if(STATIC_GLACIER)
  # The glacier variant with the static temperature-index method on the same glacier shares.
  string(REGEX REPLACE "\n11( +glacier method)" "\n1\\1" control "${control}")
  string(REPLACE "GlacierizedCells" "ice_firn" control "${control}")
  if(NOT control MATCHES "\n1 +glacier method")
    message(FATAL_ERROR "the example's control file has no glacier method to replace")
  endif()
endif()
if(SNOW_FIRST)
  # The interception after the snow: the snow model takes the precipitation.
  string(FIND "${control}" "\n11      method: precipitation in" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the example's control file has no interception method 11 to replace")
  endif()
  string(REPLACE "\n11      method: precipitation in" "\n1       method: precipitation in" control "${control}")
endif()
if(SUMTRIB_INFLOW)
  # Sub-basin 3 no longer flows through sub-basin 2: both enter the outlet's sub-basin through
  # one channel (SUMTRIB 2&3), beside a constant inflow from outside the basin (ZL). Each member
  # leaves its sub-basin with its own routed runoff, and the inflow comes into sub-basin 1 from
  # outside.
  set(upper "\nOL 3 \\([^\n]*\\)")
  set(lower "\nOL 2 (\\([^\n]*\\))")
  if(NOT control MATCHES "${upper}" OR NOT control MATCHES "${lower}")
    message(FATAL_ERROR "the example's routing description has no OL 2 and OL 3 to join")
  endif()
  string(REGEX REPLACE "${upper}" "" control "${control}")
  string(REGEX REPLACE "${lower}" "\nSUMTRIB 2&3 \\1\nZL 1 (modus = constant 0.05) \\1" control "${control}")
endif()
separate_arguments(nps UNIX_COMMAND "${NPS}")
set(first "")
foreach(np IN LISTS nps)
  string(REPLACE "$set $outpath = output/" "$set $outpath = output_np${np}/" run "${control}")
  file(WRITE ${WORKDIR}/example_np${np}.ctl "${run}")
  file(MAKE_DIRECTORY ${WORKDIR}/output_np${np})
  execute_process(COMMAND ${MPIEXEC} --oversubscribe -np ${np} ${KALMO} example_np${np}.ctl
                  WORKING_DIRECTORY ${WORKDIR} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "kalmo -np ${np} ended with '${rc}'\n${out}\n${err}")
  endif()
  set(report ${WORKDIR}/output_np${np}/water_balance.txt)
  execute_process(
    COMMAND ${PYTHON} -c "
import sys
lines = [l.rstrip('\\n').split('\\t') for l in open(sys.argv[1]) if not l.startswith('#')]
head, rows = lines[0], lines[1:]
rel = head.index('closing_error_rel')
precipitation = head.index('precipitation_mm')
failed = not rows or rows[-1][0] != 'basin'
for row in rows:
    bad = not float(row[precipitation]) > 0 or not abs(float(row[rel])) <= 1e-9
    failed = failed or bad
    print('%-6s precipitation %s mm, closing error %s%s' % (row[0], row[precipitation], row[rel], '  EXCEEDED' if bad else ''))
sys.exit(1 if failed else 0)
" ${report}
    RESULT_VARIABLE rc OUTPUT_VARIABLE table ERROR_VARIABLE err)
  message(STATUS "water balance at -np ${np}:\n${table}${err}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the water balance at -np ${np} does not close to 1e-9 of the precipitation")
  endif()
  if(OUTLET_CHECK)
    # What the table books as leaving each sub-basin's rivers is the routed discharge that
    # discharge.stat writes (m3/s with 5 decimals, hourly steps), also where the soil takes
    # river water back along the links.
    execute_process(
      COMMAND ${PYTHON} -c "
import sys
lines = [l.rstrip('\\n').split('\\t') for l in open(sys.argv[1] + '/water_balance.txt') if not l.startswith('#')]
head, rows = lines[0], lines[1:]
outlet = head.index('outlet_discharge_m3')
stat = [l.split('\\t') for l in open(sys.argv[1] + '/discharge.stat')]
if 'm3 per sec' not in stat[1][0]:
    sys.exit('discharge.stat holds no m3 per second: ' + stat[1][0])
codes = [c.strip().strip('\"') for c in stat[0][4:]]
values = [[float(v) for v in l[4:4 + len(codes)]] for l in stat if l[0].strip().isdigit()]
failed = False
for row in rows:
    if row[0] not in codes:
        continue
    k = codes.index(row[0])
    routed = sum(v[k] for v in values) * 3600
    bound = 0.5e-5 * 3600 * len(values) + 1e-9 * abs(routed)
    bad = not abs(float(row[outlet]) - routed) <= bound
    failed = failed or bad
    print('%-6s outlet_discharge %.3f m3, discharge.stat %.3f m3%s' % (row[0], float(row[outlet]), routed, '  DIFFERENT' if bad else ''))
sys.exit(1 if failed else 0)
" ${WORKDIR}/output_np${np}
      RESULT_VARIABLE rc OUTPUT_VARIABLE table ERROR_VARIABLE err)
    message(STATUS "outlet discharge at -np ${np}:\n${table}${err}")
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "the water balance at -np ${np} books other outlet water than discharge.stat routes")
    endif()
  endif()
  # With heat transfer the energy balance of the columns closes too, with glaciers as without,
  # and is the same for every process count. With -DREFUSED=ON the basin must also have refused
  # heat, so that the table closes only with that term in it.
  set(energy ${WORKDIR}/output_np${np}/energy_balance.txt)
  if(control MATCHES "\n1 +heat transfer on")
    set(refused)
    if(REFUSED)
      set(refused --refused)
    endif()
    execute_process(COMMAND ${PYTHON} ${CMAKE_CURRENT_LIST_DIR}/check_energy_balance.py ${refused}
                            ${WORKDIR}/output_np${np}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE table ERROR_VARIABLE err)
    message(STATUS "energy balance at -np ${np}:\n${table}${err}")
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "the energy balance at -np ${np} does not close to 1e-9 of its largest term, or refused "
                          "no heat where it must")
    endif()
  elseif(EXISTS ${energy})
    message(FATAL_ERROR "an energy balance without heat transfer: ${energy}")
  endif()
  if(first STREQUAL "")
    set(first ${report})
    set(first_energy ${energy})
  else()
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${first} ${report} RESULT_VARIABLE differ)
    if(differ)
      message(FATAL_ERROR "the water balance at -np ${np} differs from that at -np ${nps}")
    endif()
    if(EXISTS ${energy})
      execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${first_energy} ${energy} RESULT_VARIABLE differ)
      if(differ)
        message(FATAL_ERROR "the energy balance at -np ${np} differs from that at -np ${nps}")
      endif()
    endif()
  endif()
endforeach()
