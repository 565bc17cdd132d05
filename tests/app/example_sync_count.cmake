# Counts the MPI synchronisations per time step of the full example basin at 2 processes: the
# program linked with the counting wrapper runs one day and two days, and the difference,
# divided by the 24 steps of the second day, leaves out the set-up and the end of the run.
# Prints the calls per step of each process; fails when a process makes more than LIMIT
# synchronisations per step: collective calls and waits for non-blocking messages. The blocking
# sends and receives (grid rows gathered to rank 0 for output, one message per row strip) are
# printed beside them.
file(REMOVE_RECURSE ${WORKDIR})
foreach(days 1 2)
  set(dir ${WORKDIR}/days${days})
  execute_process(COMMAND ${PYTHON} ${EXAMPLE} ${dir} --days ${days} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the example generator failed: ${rc}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env OMP_NUM_THREADS=2 KALMO_SYNC_COUNT_FILE=${dir}/sync_count
                          ${MPIEXEC} --oversubscribe -np 2 ${KALMO} example.ctl -diagfile:output/kalmo.xml
                  WORKING_DIRECTORY ${dir} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "kalmo ended with '${rc}' after ${days} day(s)\n${out}\n${err}")
  endif()
endforeach()
execute_process(
  COMMAND ${PYTHON} -c "
import sys
work, limit = sys.argv[1], float(sys.argv[2])
# Collective calls and waits; Isend and Irecv complete in a wait.
waiting = ['MPI_Allreduce', 'MPI_Reduce', 'MPI_Bcast', 'MPI_Barrier', 'MPI_Gather', 'MPI_Gatherv',
           'MPI_Allgather', 'MPI_Allgatherv', 'MPI_Scatter', 'MPI_Scatterv', 'MPI_Alltoall', 'MPI_Wait',
           'MPI_Waitall']
blocking = ['MPI_Send', 'MPI_Recv', 'MPI_Probe']
def counts(days, rank):
    return {n: int(v) for n, v in (l.split() for l in open(f'{work}/days{days}/sync_count.{rank}'))}
worst = 0.0
for rank in (0, 1):
    one, two = counts(1, rank), counts(2, rank)
    per_step = {n: (two[n] - one[n]) / 24.0 for n in two}
    total = sum(per_step[n] for n in waiting)
    worst = max(worst, total)
    print(f'rank {rank}: {total:.1f} synchronisations and {sum(per_step[n] for n in blocking):.1f} blocking '
          'sends and receives per step: ' +
          ', '.join(f'{n} {v:.1f}' for n, v in per_step.items() if v))
print(f'most per step: {worst:.1f} (limit {limit:g})')
sys.exit(1 if worst > limit else 0)
" ${WORKDIR} ${LIMIT}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "more synchronisations per step than ${LIMIT}")
endif()
file(REMOVE_RECURSE ${WORKDIR})
