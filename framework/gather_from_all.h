#pragma once
// Lists of any length from every process, joined on every process.

#include <mpi.h>

#include <vector>

namespace kalmo {

// Every process's `mine`, one after the other in rank order, on every process of `comm`. A
// collective (an all-gather of the lengths, then of the values): every process calls it, in the
// same order.
std::vector<int> GatherFromAll(const std::vector<int>& mine, MPI_Comm comm);
std::vector<double> GatherFromAll(const std::vector<double>& mine, MPI_Comm comm);

}  // namespace kalmo
