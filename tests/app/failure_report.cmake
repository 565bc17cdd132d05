# Failures of processes other than rank 0, in whole runs of the example basin under mpirun: a
# warm start from storage files of another number of processes (also with the files beyond the
# process count removed), and one from files of the
# right number of which only rank 1's holds a wrong value. The FATAL entry stands on the
# failing process's standard error with its rank and in rank 0's diagnostics file, which is
# closed; the program ends with the entry's code. Before them, a set-up refused on rank 0 (two
# dated stacks writing the same files). After them, rank 1's failure in a set-up whose staged
# files the other process removes before the launcher kills it.
include(${CMAKE_CURRENT_LIST_DIR}/compare_runs.cmake)

set(STATE soil_theta.asc soil_hhyd.asc soil_gwstand.asc soil_gwtheta.asc soil_gwlevel.asc soil_baseflow.asc
          soil_temperature.asc snow_solid.asc snow_liquid.asc snow_total.asc snow_days.asc snow_age.asc
          interception_storage.asc interception_storage_Layer_1.asc)

file(REMOVE_RECURSE ${WORKDIR})
function(generate name)
  execute_process(COMMAND ${PYTHON} ${EXAMPLE} ${WORKDIR}/${name} --basic --vertical-only --days 1 ${ARGN}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the example generator failed: ${rc}")
  endif()
endfunction()
function(run name processes)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env OMP_NUM_THREADS=1
                          ${MPIEXEC} --oversubscribe -np ${processes} ${KALMO} example.ctl -diagfile:output/kalmo.xml
                  WORKING_DIRECTORY ${WORKDIR}/${name} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(rc ${rc} PARENT_SCOPE)
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
  file(READ ${WORKDIR}/${name}/output/kalmo_0.xml xml)
  set(xml "${xml}" PARENT_SCOPE)
endfunction()
# The failing process's line on standard error, the same text in rank 0's file, the file closed.
function(expect_failure name code stderr_pattern xml_pattern)
  if(NOT rc EQUAL ${code})
    message(FATAL_ERROR "${name}: exit status ${rc}, not ${code}\n${out}\n${err}\n${xml}")
  endif()
  if(NOT err MATCHES "${stderr_pattern}")
    message(FATAL_ERROR "${name}: no '${stderr_pattern}' on standard error:\n${err}")
  endif()
  if(NOT xml MATCHES "${xml_pattern}")
    message(FATAL_ERROR "${name}: no '${xml_pattern}' in rank 0's diagnostics file:\n${xml}")
  endif()
  if(NOT xml MATCHES "Kalmo finished at [^\n]*\n</Diag>\n$")
    message(FATAL_ERROR "${name}: rank 0's diagnostics file is not closed:\n${xml}")
  endif()
endfunction()

generate(first --end-hour 1)
run(first 3)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the first run ended with ${rc}:\n${out}\n${err}")
endif()
# Two dated stacks whose file names share their first four letters would write the same
# soil_<date> files, one replacing the other: refused at set-up, naming both.
generate(dated --end-hour 1)
file(READ ${WORKDIR}/dated/example.ctl control)
foreach(name soil_temperature.asc soil_liquid_share.asc)
  string(REPLACE "${name}\n3       write code" "${name}\n2       write code" changed "${control}")
  if(changed STREQUAL control)
    message(FATAL_ERROR "no write code of ${name} in the example's control file")
  endif()
  set(control "${changed}")
endforeach()
file(WRITE ${WORKDIR}/dated/example.ctl "${control}")
run(dated 1)
expect_failure(dated 18 "FATAL: the dated outputs of the stack [^\n]*would both be written as output/soil_<date>"
               "the dated outputs of the stack [^\n]*would both be written as output/soil_&lt;date&gt;")
if(NOT xml MATCHES "soil_temperature.asc" OR NOT xml MATCHES "soil_liquid_share.asc")
  message(FATAL_ERROR "dated: the two stacks are not named:\n${xml}")
endif()

generate(four --start-hour 2 --end-hour 2 --storage-mode 1)
foreach(f IN LISTS STATE ITEMS soil_storage.txt_0 soil_storage.txt_1 soil_storage.txt_2)
  file(COPY_FILE ${WORKDIR}/first/output/${f} ${WORKDIR}/four/grids/${f})
endforeach()
file(COPY ${WORKDIR}/four/ DESTINATION ${WORKDIR}/corrupt)
file(COPY ${WORKDIR}/four/ DESTINATION ${WORKDIR}/fewer)
file(COPY ${WORKDIR}/four/ DESTINATION ${WORKDIR}/gap)
file(REMOVE ${WORKDIR}/gap/grids/soil_storage.txt_1)
# The three files with those beyond the process count removed, for runs of 2 and 1 processes.
foreach(np 2 1)
  file(COPY ${WORKDIR}/four/ DESTINATION ${WORKDIR}/removed${np})
  foreach(p RANGE ${np} 2)
    file(REMOVE ${WORKDIR}/removed${np}/grids/soil_storage.txt_${p})
  endforeach()
endforeach()

# Four processes, three storage files: the missing one is named, with both process counts.
run(four 4)
set(missing "grids/soil_storage.txt_3 \\(the storage file of process 3\\) is missing")
set(counts "either a run of 3 processes wrote them[^\n]*this run has 4[^\n]*was lost")
expect_failure(four 64 "\\(mpi-rank  3\\) FATAL: the storage files do not fit[^\n]*${missing}[^\n]*${counts}"
               "level=\"0\" description= \"the storage files do not fit[^\n]*${missing}[^\n]*${counts}")

# One process, three storage files: a start of fewer processes than wrote the state is refused,
# as one of more is, instead of going on from process 0's part of the grid.
run(fewer 1)
set(files "grids/soil_storage.txt_0 to grids/soil_storage.txt_2 exist, written by a run of 3 processes")
expect_failure(fewer 64 "FATAL: the storage files do not fit[^\n]*${files}[^\n]*would read only grids/soil_storage.txt_0\\."
               "level=\"0\" description= \"the storage files do not fit[^\n]*${files}")

# Three processes, the middle one of three files lost: the lost file is named, not a process count.
run(gap 3)
set(lost "the storage file grids/soil_storage.txt_1 \\(the storage file of process 1\\) is missing")
expect_failure(gap 64 "\\(mpi-rank  1\\) FATAL: ${lost}[^\n]*grids/soil_storage.txt_0, grids/soil_storage.txt_2"
               "level=\"0\" description= \"${lost}")
if(xml MATCHES "written by a run of")
  message(FATAL_ERROR "gap: a lost file is blamed on the process count:\n${xml}")
endif()

# The state of three processes, its files beyond the process count removed, at 2 and at 1
# process: refused, as each file says how many processes wrote the set, instead of a start from
# a share of the grid that is not the process's.
foreach(np 2 1)
  run(removed${np} ${np})
  set(says "the storage file grids/soil_storage.txt_0 was written by a run of 3 processes, and this run has ${np}")
  expect_failure(removed${np} 64 "FATAL: ${says}" "level=\"0\" description= \"${says}")
endforeach()

# The state of 1 h read by a run that starts at 5 h instead of 2 h: the run goes on, with a
# warning that names both dates.
generate(late --start-hour 5 --end-hour 5 --storage-mode 1)
foreach(f IN LISTS STATE ITEMS soil_storage.txt_0 soil_storage.txt_1 soil_storage.txt_2)
  file(COPY_FILE ${WORKDIR}/first/output/${f} ${WORKDIR}/late/grids/${f})
endforeach()
# Its output folder holds a temporary file left by a killed process, which the run removes,
# saying so, beside names of the same look that are not such leftovers: one of a process that
# lives (process 1), one without a process number (a file no run wrote, which stays where it is),
# and a folder.
execute_process(COMMAND ${PYTHON} -c "import subprocess; p = subprocess.Popen(['true']); p.wait(); print(p.pid)"
                OUTPUT_VARIABLE gone OUTPUT_STRIP_TRAILING_WHITESPACE)
file(WRITE ${WORKDIR}/late/output/temperature.stat.tmp${gone} "left by a killed process")
file(WRITE ${WORKDIR}/late/output/notes.tmp1 "a process that lives")
file(WRITE ${WORKDIR}/late/output/notes.tmp "no process number")
file(MAKE_DIRECTORY ${WORKDIR}/late/output/old.tmp12)
run(late 3)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "late: exit status ${rc}\n${out}\n${err}\n${xml}")
endif()
if(EXISTS ${WORKDIR}/late/output/temperature.stat.tmp${gone}
   OR NOT xml MATCHES "removed the temporary file output/temperature.stat.tmp${gone} that an earlier run left behind")
  message(FATAL_ERROR "late: the temporary file of a process that is gone was not removed, or not named:\n${xml}")
endif()
foreach(kept notes.tmp1 old.tmp12 notes.tmp)
  if(NOT EXISTS ${WORKDIR}/late/output/${kept})
    message(FATAL_ERROR "late: ${kept} was removed")
  endif()
endforeach()
if(NOT xml MATCHES "description= \"the warm start reads the state of 1 h 1\\.5\\.2020 \\(grids/soil_storage.txt_0\\), but the run starts at 5 h 1\\.5\\.2020")
  message(FATAL_ERROR "late: no warning of the state's other date:\n${xml}")
endif()

# Rank 1's storage file holds another state (the date of another hour): the processes would go
# on from states of different hours, and the warm start stops, naming the file.
generate(mixed --start-hour 2 --end-hour 2 --storage-mode 1)
foreach(f IN LISTS STATE ITEMS soil_storage.txt_0 soil_storage.txt_1 soil_storage.txt_2)
  file(COPY_FILE ${WORKDIR}/first/output/${f} ${WORKDIR}/mixed/grids/${f})
endforeach()
set(storage ${WORKDIR}/mixed/grids/soil_storage.txt_1)
file(READ ${storage} text)
string(REPLACE "[state_date]\n1 1 5 2020 " "[state_date]\n5 1 5 2020 " changed "${text}")
if(changed STREQUAL text)
  message(FATAL_ERROR "no state date of 1 h 1.5.2020 in ${storage}:\n${text}")
endif()
file(WRITE ${storage} "${changed}")
run(mixed 3)
expect_failure(mixed 71 "FATAL: the storage file [^\n]*soil_storage\\.txt_1 holds another state than the storage file of process 0"
               "the storage file [^\n]*soil_storage\\.txt_1 holds another state than the storage file of process 0")

# Rank 1's file has a wrong sub-basin count: rank 1 alone fails while the others wait for it.
# Its output folder holds the files of an earlier run, which the failed set-up leaves byte for
# byte as they were, with no temporary file of any process beside them (its own diagnostics
# file aside).
set(storage ${WORKDIR}/corrupt/grids/soil_storage.txt_1)
file(READ ${storage} text)
string(REGEX REPLACE "\n[0-9]+ \\(number of subasins\\)" "\n99 (number of subasins)" changed "${text}")
if(changed STREQUAL text)
  message(FATAL_ERROR "no sub-basin count in ${storage}:\n${text}")
endif()
file(WRITE ${storage} "${changed}")
file(COPY ${WORKDIR}/first/output/ DESTINATION ${WORKDIR}/corrupt/output PATTERN kalmo_0.xml EXCLUDE)
folder_hashes(${WORKDIR}/corrupt/output before kalmo_0.xml)
run(corrupt 3)
expect_failure(corrupt 71 "\\(mpi-rank  1\\) FATAL: [^\n]*storage file[^\n]*99"
               "level=\"0\" description= \"mpi-rank 1: [^\n]*storage file[^\n]*99")
if(NOT xml MATCHES "mpi-rank 1: Program aborted with exit code 71")
  message(FATAL_ERROR "corrupt: the code of rank 1 is not in rank 0's diagnostics file:\n${xml}")
endif()
folder_hashes(${WORKDIR}/corrupt/output after kalmo_0.xml)
expect_same_hashes("${before}" "${after}" "corrupt: the failed set-up changed the output folder")

# Rank 1 alone cannot give its set-up file its name (a folder takes it) once every process has
# completed its set-up: every process stops with the code, before any moves the earlier run's
# files or commits its own, and no step runs. Beside the earlier run's files, byte for byte,
# stands only the failed set-up's log.
generate(blocked --end-hour 1)
file(COPY ${WORKDIR}/first/output/ DESTINATION ${WORKDIR}/blocked/output PATTERN kalmo_0.xml EXCLUDE)
file(REMOVE ${WORKDIR}/blocked/output/T_Lower_Boundary_Condition_001)
file(WRITE ${WORKDIR}/blocked/output/T_Lower_Boundary_Condition_001/kept.txt "a folder of the user's")
folder_hashes(${WORKDIR}/blocked/output before kalmo_0.xml)
run(blocked 3)
# Named on the failing process's standard error and in rank 0's file.
set(blocked_text "output file into place: output/T_Lower_Boundary_Condition_001")
expect_failure(blocked 15 "FATAL: error moving the set-up's ${blocked_text}"
               "level=\"0\" description= \"[^\n]*error moving the set-up&apos;s ${blocked_text}")
folder_hashes(${WORKDIR}/blocked/output after kalmo_0.xml kalmo_0.setup.xml)
expect_same_hashes("${before}" "${after}" "blocked: the failed set-up changed the output folder")

# The same at 2 processes under a launcher that ends the other processes with SIGKILL at once,
# without a SIGTERM first (as batch systems do): rank 0's staged files must go as rank 1's
# failure reaches it, not on its way out. The folder holds the files of the run before, its
# diagnostics file among them, byte for byte, and beside them the failed set-up's log.
generate(two --end-hour 1)
run(two 2)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the first run of 2 processes ended with ${rc}:\n${out}\n${err}")
endif()
generate(corrupt_two --start-hour 2 --end-hour 2 --storage-mode 1)
foreach(f IN LISTS STATE ITEMS soil_storage.txt_0 soil_storage.txt_1)
  file(COPY_FILE ${WORKDIR}/two/output/${f} ${WORKDIR}/corrupt_two/grids/${f})
endforeach()
set(storage ${WORKDIR}/corrupt_two/grids/soil_storage.txt_1)
file(READ ${storage} text)
string(REGEX REPLACE "\n[0-9]+ \\(number of subasins\\)" "\n99 (number of subasins)" changed "${text}")
file(WRITE ${storage} "${changed}")
file(COPY ${WORKDIR}/two/output/ DESTINATION ${WORKDIR}/corrupt_two/output)
folder_hashes(${WORKDIR}/corrupt_two/output before)
execute_process(COMMAND ${CMAKE_COMMAND} -E env OMP_NUM_THREADS=1 OMPI_MCA_odls_base_sigkill_timeout=0
                        ${MPIEXEC} --oversubscribe -np 2 ${KALMO} example.ctl -diagfile:output/kalmo.xml
                WORKING_DIRECTORY ${WORKDIR}/corrupt_two RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 71 OR NOT EXISTS ${WORKDIR}/corrupt_two/output/kalmo_0.setup.xml)
  message(FATAL_ERROR "corrupt_two: not stopped by rank 1's storage file (${rc}), or no log of the failed set-up:\n${out}\n${err}")
endif()
file(READ ${WORKDIR}/corrupt_two/output/kalmo_0.setup.xml xml)
if(NOT xml MATCHES "mpi-rank 1: [^\n]*storage file[^\n]*99")
  message(FATAL_ERROR "corrupt_two: the failed set-up's log does not name rank 1's failure:\n${xml}")
endif()
folder_hashes(${WORKDIR}/corrupt_two/output after kalmo_0.setup.xml)
expect_same_hashes("${before}" "${after}" "corrupt_two: the failed set-up changed the output folder")
file(REMOVE_RECURSE ${WORKDIR})
