# What a run has written survives its end, however it ends, and nothing another run does spoils
# it. Two days of the example basin's columns with the discharge routing, at 3 processes:
# - solo: the complete run, the reference;
# - killed: rank 1 killed with SIGKILL on the second day (as the out-of-memory killer does):
#   every table holds the complete run's rows up to a day before the kill, cut after a row;
#   killed0: the same with rank 0, which holds the tables' whole rows (its daily writes);
# - at_state: killed right after naming a state of its course: the tables reach the state's hour;
# - launcher: mpirun killed with SIGKILL: its processes, left on their own, finish the run with
#   the next step (tables whole to that step, the diagnostics file closed, the lock gone), also
#   when that step is held up and when a process was stopped as mpirun died;
# - failed: an observed temperature grid of the data assimilation, due at 6 h of the second
#   day, is cut short: the run stops there with a FATAL on every process (code 22), and every
#   table, the point series among them, keeps the rows of the steps before;
# - held: the same command started a second time while the first runs is refused (code 18) and
#   leaves the first run's diagnostics file and tables as a solo run's;
# - then a rerun into that finished folder that fails in its set-up (a snow time step of 0)
#   changes no file there.
include(${CMAKE_CURRENT_LIST_DIR}/compare_runs.cmake)
set(PER_PROCESS "(^|/)(MPIRegions_[0-9]+|T_Lower_Boundary_Condition_[0-9]+|kalmo_[0-9]+\\.xml|kalmo_run_record\\.txt|modell_[0-9]+\\.log|soil_storage\\.txt_[0-9]+)$")
set(COMMAND ${CMAKE_COMMAND} -E env OMP_NUM_THREADS=1 ${MPIEXEC} --oversubscribe -np 3 ${KALMO} example.ctl
            -diagfile:output/kalmo.xml)

file(REMOVE_RECURSE ${WORKDIR})
function(generate name)
  execute_process(COMMAND ${PYTHON} ${EXAMPLE} ${WORKDIR}/${name} --basic --vertical-only --with-routing --days 2
                  RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the example generator failed: ${rc}")
  endif()
  # Equal shares without the timing at the start: a shorter set-up, so that the second command
  # of the held folder meets the first one still running.
  file(WRITE ${WORKDIR}/${name}/MpiSpeedFactor.dat "1\n")
endfunction()
# The date "YYYY MM DD HH" of the last hourly temperature grid in `folder`: the last step begun.
function(last_step folder out)
  file(GLOB grids ${folder}/output/temperature_2020*.[0-9][0-9][0-9])
  list(SORT grids)
  list(GET grids -1 last)
  string(REGEX MATCH "_([0-9][0-9][0-9][0-9])([0-9][0-9])([0-9][0-9])\\.0*([0-9]+)$" found "${last}")
  set(${out} "${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3} ${CMAKE_MATCH_4}" PARENT_SCOPE)
endfunction()
function(expect_tables_kept name last hours)
  execute_process(COMMAND ${PYTHON} ${CMAKE_CURRENT_LIST_DIR}/tables_kept.py ${WORKDIR}/solo/output
                          ${WORKDIR}/${name}/output "${last}" ${hours} "${ARGN}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${name}: tables lost rows (last step ${last}):\n${out}${err}")
  endif()
endfunction()

generate(solo)
execute_process(COMMAND ${COMMAND} WORKING_DIRECTORY ${WORKDIR}/solo RESULT_VARIABLE rc OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the complete run ended with ${rc}:\n${out}\n${err}")
endif()

# Killed on the second day (30 hourly grids: 6 h), after the rows of the first were due.
generate(killed)
execute_process(COMMAND ${PYTHON} ${CMAKE_CURRENT_LIST_DIR}/kill_rank.py ${WORKDIR}/killed
                        "output/temperature_2020*" 30 1 300 ${COMMAND}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT out MATCHES "killed with [0-9]+ files")
  message(FATAL_ERROR "killed: rank 1 was not killed mid-run (${rc}):\n${out}\n${err}")
endif()
last_step(${WORKDIR}/killed last)
# A day, and the step under way, whose grids may be written before its rows are due.
expect_tables_kept(killed "${last}" 25)

# Rank 0 killed the same way: it holds the whole rows of the statistics tables and point
# series, so what they keep is what its daily writes took.
generate(killed0)
execute_process(COMMAND ${PYTHON} ${CMAKE_CURRENT_LIST_DIR}/kill_rank.py ${WORKDIR}/killed0
                        "output/temperature_2020*" 30 0 300 ${COMMAND}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT out MATCHES "killed with [0-9]+ files")
  message(FATAL_ERROR "killed0: rank 0 was not killed mid-run (${rc}):\n${out}\n${err}")
endif()
last_step(${WORKDIR}/killed0 last)
expect_tables_kept(killed0 "${last}" 25)

# Killed the moment its state of the end of 1 May has its dated name (the program linked with a
# rename that kills rank 0 right after naming a state folder): every table already holds the
# rows up to that hour, where the run that goes on from the state begins its own.
generate(at_state)
file(READ ${WORKDIR}/at_state/example.ctl ctl)
string(REPLACE "DefaultOutputDirectory = " "PeriodicState = 1\nDefaultOutputDirectory = " ctl "${ctl}")
file(WRITE ${WORKDIR}/at_state/example.ctl "${ctl}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env OMP_NUM_THREADS=1 ${MPIEXEC} --oversubscribe -np 3 ${KILLED_AT_STATE}
                        example.ctl -diagfile:output/kalmo.xml
                WORKING_DIRECTORY ${WORKDIR}/at_state RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc EQUAL 0 OR NOT err MATCHES "SIGKILL after naming [^\n]*state_20200501\\.024"
   OR NOT IS_DIRECTORY ${WORKDIR}/at_state/output/state_20200501.024)
  message(FATAL_ERROR "at_state: the run was not killed as it named its first state (${rc}):\n${out}\n${err}")
endif()
expect_tables_kept(at_state "2020 05 01 24" 0)

# mpirun killed with SIGKILL: its processes, left without their launcher, finish the run within
# a step or two, as on a terminate signal: every table holds the rows of every step begun, the
# diagnostics file is closed and the folder's lock is gone. The MPI library ends a process a
# second after it lost its launcher: also when the step outlasts that (the last process held
# for 3 s, the others waiting for it), and when a process was stopped as mpirun died (the
# kernel hangs it up).
foreach(case "launcher" "launcher_held:--hold;3" "launcher_stopped:--stopped")
  string(REPLACE ":" ";" parts "${case}")
  list(POP_FRONT parts name)
  generate(${name})
  execute_process(COMMAND ${PYTHON} ${CMAKE_CURRENT_LIST_DIR}/kill_launcher.py ${parts} ${WORKDIR}/${name}
                          "output/temperature_2020*" 30 300 ${COMMAND}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "killed with ([0-9]+) files")
    message(FATAL_ERROR "${name}: mpirun was not killed mid-run, or its processes outlived it (${rc}):\n${out}\n${err}")
  endif()
  set(at_kill ${CMAKE_MATCH_1})
  string(REGEX MATCH "ended with ([0-9]+) files" found "${out}")
  math(EXPR steps_after "${CMAKE_MATCH_1} - ${at_kill}")
  # The step under way, the one its end was seen in, and one begun while the count was taken.
  if(steps_after GREATER 3)
    message(FATAL_ERROR "${name}: the processes went on for ${steps_after} steps after mpirun was killed:\n${out}")
  endif()
  if(EXISTS ${WORKDIR}/${name}/output/kalmo.lock)
    message(FATAL_ERROR "${name}: the processes left the folder's lock file behind:\n${out}")
  endif()
  file(READ ${WORKDIR}/${name}/output/kalmo_0.xml xml)
  if(NOT xml MATCHES "the launcher of the run \\(mpirun\\) is gone" OR NOT xml MATCHES "</Diag>\n$")
    message(FATAL_ERROR "${name}: the diagnostics file does not tell the launcher's end, or is not closed:\n${xml}")
  endif()
  last_step(${WORKDIR}/${name} last)
  # A finished run ends the discharge table with its goodness of fit, after the last row.
  expect_tables_kept(${name} "${last}" 0 "^discharge\\.stat$")
endforeach()

# A FATAL on every process in the time loop.
generate(failed)
file(APPEND ${WORKDIR}/failed/example.ctl "
[data_assimilation]
1       data assimilation on
60      time step in minutes
1       rule
grid {
  grid-ID = temperature;
  listfilename = assimilation_temperature.txt;
}
")
file(WRITE ${WORKDIR}/failed/assimilation_temperature.txt "observed temperature
YY MM DD HH 1
YY MM DD HH 2
YY MM DD HH 3
YY MM DD HH name
2020 05 02 06 observed_temperature.asc
")
file(STRINGS ${WORKDIR}/failed/grids/dem.asc dem LIMIT_COUNT 7)
list(JOIN dem "\n" cut)
file(WRITE ${WORKDIR}/failed/grids/observed_temperature.asc "${cut}\n")
execute_process(COMMAND ${COMMAND} WORKING_DIRECTORY ${WORKDIR}/failed RESULT_VARIABLE rc OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
if(NOT rc EQUAL 22 OR NOT err MATCHES "observed_temperature.asc")
  message(FATAL_ERROR "failed: the run did not stop at the cut grid with code 22 (${rc}):\n${out}\n${err}")
endif()
expect_tables_kept(failed "2020 05 02 6" 1)

# A second, identical command while the first runs (held still after its third step): refused,
# and the first run's files whole.
generate(held)
execute_process(COMMAND ${PYTHON} ${CMAKE_CURRENT_LIST_DIR}/second_run.py ${WORKDIR}/held
                        "output/temperature_2020*" 3 300 ${COMMAND}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "second run: 18\n" OR NOT out MATCHES "when the second ended: running\n"
   OR NOT out MATCHES "first run: 0\n")
  message(FATAL_ERROR "held: not refused beside the running first run, or the first did not end well (${rc}):\n${out}\n${err}")
endif()
file(GLOB_RECURSE solo_files RELATIVE ${WORKDIR}/solo/output ${WORKDIR}/solo/output/*)
list(FILTER solo_files EXCLUDE REGEX "${PER_PROCESS}")
compare_file_list(${WORKDIR}/solo/output ${WORKDIR}/held/output "${solo_files}"
                  "held: files of the first run that differ from the solo run's")
# Its diagnostics file: well-formed, and entry by entry that of the solo run (numbers aside:
# times, the split of the cells).
execute_process(COMMAND ${PYTHON} -c "
import re, sys, xml.etree.ElementTree as tree
entries = []
for name in sys.argv[1:]:
    data = open(name, 'rb').read()
    if b'\\0' in data:
        sys.exit(name + ': NUL bytes')
    lines = [re.sub('[0-9]+', '#', l.get('description')) for l in tree.fromstring(data).iter()
             if l.tag.endswith('line')]
    entries.append([l for l in lines if 'MPI wtime' not in l and 'performance weight' not in l])
if entries[0] != entries[1]:
    sys.exit('the entries differ: ' + str(len(entries[0])) + ' against ' + str(len(entries[1])) + '; first: ' +
             str(next(((a, b) for a, b in zip(entries[0], entries[1]) if a != b), None)))
" ${WORKDIR}/solo/output/kalmo_0.xml ${WORKDIR}/held/output/kalmo_0.xml
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "held: the first run's diagnostics file is not the solo run's:\n${out}${err}")
endif()

# A rerun into the finished folder that fails in its set-up (its diagnostics file elsewhere).
folder_hashes(${WORKDIR}/held/output before)
file(READ ${WORKDIR}/held/example.ctl control)
string(REPLACE "[snow_model]\n1       snow model on\n60      time step in minutes"
               "[snow_model]\n1       snow model on\n0       time step in minutes" changed "${control}")
if(changed STREQUAL control)
  message(FATAL_ERROR "no snow time step in ${WORKDIR}/held/example.ctl")
endif()
file(WRITE ${WORKDIR}/held/example.ctl "${changed}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env OMP_NUM_THREADS=1 ${MPIEXEC} --oversubscribe -np 3 ${KALMO}
                        example.ctl -diagfile:rerun.xml
                WORKING_DIRECTORY ${WORKDIR}/held RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc EQUAL 0)
  message(FATAL_ERROR "rerun: a snow time step of 0 was accepted:\n${out}\n${err}")
endif()
folder_hashes(${WORKDIR}/held/output after)
expect_same_hashes("${before}" "${after}" "rerun: the failed set-up changed files of the folder")
file(REMOVE_RECURSE ${WORKDIR})
