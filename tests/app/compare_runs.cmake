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
    foreach(f IN LISTS files)
      execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORKDIR}/np1/${f} ${WORKDIR}/${other}/${f}
                      RESULT_VARIABLE differ)
      if(differ)
        message(FATAL_ERROR "${f} differs between run np1 and run ${other}")
      endif()
    endforeach()
  endforeach()
endfunction()
