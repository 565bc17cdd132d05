#pragma once
// The calling process's place in MPI_COMM_WORLD, for tests that give each process its own part.

#include <mpi.h>

namespace kalmo::test {

inline int Rank() {
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  return rank;
}

inline int Size() {
  int size = 1;
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  return size;
}

}  // namespace kalmo::test
