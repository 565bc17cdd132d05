/*
 * Gives tests a scratch directory shared by all ranks, and whole-file reading and writing that
 * throw when a file cannot be opened. Creating and destroying a ScratchDir are both collective
 * over MPI_COMM_WORLD. Every rank must therefore do them in the same order, and before
 * MPI_Finalize.
 */
#include "support/test_files.h"

#include <mpi.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kalmo::test {

ScratchDir::ScratchDir(const std::string& name) {
  // Test programs run side by side (and one program at several process counts): the
  // process id of rank 0 keeps their directories apart.
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  long id = rank == 0 ? static_cast<long>(getpid()) : 0;
  MPI_Bcast(&id, 1, MPI_LONG, 0, MPI_COMM_WORLD);
  path = std::filesystem::current_path() / ("scratch_" + name + "_" + std::to_string(id));
  if (rank == 0) {
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  // No rank may use the directory before rank 0 has created it.
  MPI_Barrier(MPI_COMM_WORLD);
}

ScratchDir::~ScratchDir() {
  MPI_Barrier(MPI_COMM_WORLD);
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  if (rank == 0) std::filesystem::remove_all(path, ignored);
}

std::string ReadFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + name);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& name, const std::string& text) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + name);
  out << text;
}

}  // namespace kalmo::test
