# Every file named in the list `files` (relative to both folders) must equal byte for byte in
# folders `first` and `second`; all are compared in one process, as starting one per file costs
# more than the comparing. Stops the test with `what` and the names of the files that differ.
function(compare_file_list first second files what)
  set(listing ${second}.compare.txt)
  string(REPLACE ";" "\n" lines "${files}")
  file(WRITE ${listing} "${lines}\n")
  execute_process(COMMAND ${PYTHON} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/same_files.py ${first} ${second} ${listing}
                  RESULT_VARIABLE differ OUTPUT_VARIABLE names ERROR_VARIABLE err)
  file(REMOVE ${listing})
  if(differ)
    message(FATAL_ERROR "${what}:\n${names}${err}")
  endif()
endfunction()

# Every file of the runs named in ARGN must exist in, and equal byte for byte, run np1 under
# WORKDIR; files matching PER_PROCESS (one per process) are left out. `reference` (the list of
# np1's files) is set in the caller's scope.
function(compare_runs_with_np1 WORKDIR PER_PROCESS)
  file(GLOB_RECURSE files RELATIVE ${WORKDIR}/np1 ${WORKDIR}/np1/*)
  list(FILTER files EXCLUDE REGEX "${PER_PROCESS}")
  set(reference ${files} PARENT_SCOPE)
  foreach(other IN LISTS ARGN)
    file(GLOB_RECURSE others RELATIVE ${WORKDIR}/${other} ${WORKDIR}/${other}/*)
    list(FILTER others EXCLUDE REGEX "${PER_PROCESS}")
    if(NOT others STREQUAL files)
      message(FATAL_ERROR "the files of run ${other} differ from those of 1 process:\n${others}\n${files}")
    endif()
    compare_file_list(${WORKDIR}/np1 ${WORKDIR}/${other} "${files}" "files that differ between run np1 and run ${other}")
  endforeach()
endfunction()

# `out` gets "name=sha256" for every file under `folder` but those named in ARGN, sorted.
function(folder_hashes folder out)
  file(GLOB_RECURSE files RELATIVE ${folder} ${folder}/*)
  if(ARGN)
    list(REMOVE_ITEM files ${ARGN})
  endif()
  list(SORT files)
  set(hashes "")
  foreach(f IN LISTS files)
    file(SHA256 ${folder}/${f} hash)
    list(APPEND hashes "${f}=${hash}")
  endforeach()
  set(${out} "${hashes}" PARENT_SCOPE)
endfunction()

# Stops the test with `what` and the entries that differ unless the two folder_hashes lists agree.
function(expect_same_hashes before after what)
  if(NOT before STREQUAL after)
    set(changes ${before} ${after})
    list(REMOVE_DUPLICATES changes)
    foreach(entry IN LISTS before)
      list(FIND after "${entry}" at)
      if(NOT at EQUAL -1)
        list(REMOVE_ITEM changes "${entry}")
      endif()
    endforeach()
    message(FATAL_ERROR "${what}:\n${changes}")
  endif()
endfunction()
