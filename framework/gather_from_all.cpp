/*
 * One template does the exchange in two steps, and the int and double overloads only pick the MPI
 * type that matches their elements.
 */
#include "framework/gather_from_all.h"

#include <algorithm>
#include <cstddef>

namespace kalmo {

namespace {

template <typename T>
std::vector<T> Gather(const std::vector<T>& mine, MPI_Datatype type, MPI_Comm comm) {
  int size = 1;
  MPI_Comm_size(comm, &size);
  int count = static_cast<int>(mine.size());
  std::vector<int> counts(static_cast<std::size_t>(size)), offsets(static_cast<std::size_t>(size));
  MPI_Allgather(&count, 1, MPI_INT, counts.data(), 1, MPI_INT, comm);
  int total = 0;
  // Each offset is the sum of the lengths before it: counts 2, 0, 3 give offsets 0, 2, 2 and a
  // total of 5.
  for (int i = 0; i < size; ++i) {
    offsets[static_cast<std::size_t>(i)] = total;
    total += counts[static_cast<std::size_t>(i)];
  }
  // One element at least: an empty vector's data() may be null, which MPI need not accept.
  std::vector<T> all(static_cast<std::size_t>(std::max(total, 1)));
  MPI_Allgatherv(mine.data(), count, type, all.data(), counts.data(), offsets.data(), type, comm);
  // Drops the placeholder element again, so that empty lists everywhere give an empty result.
  all.resize(static_cast<std::size_t>(total));
  return all;
}

}  // namespace

std::vector<int> GatherFromAll(const std::vector<int>& mine, MPI_Comm comm) { return Gather(mine, MPI_INT, comm); }

std::vector<double> GatherFromAll(const std::vector<double>& mine, MPI_Comm comm) {
  return Gather(mine, MPI_DOUBLE, comm);
}

}  // namespace kalmo
