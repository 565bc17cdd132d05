// A binary grid or stack file opened, read, written and closed by all processes together.

#include "framework/collective_grid_file.h"

namespace kalmo {

int CollectiveGridFile::AgreeMax(int value) {
  int agreed = 0;
  MPI_Allreduce(&value, &agreed, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  return agreed;
}

bool CollectiveGridFile::OpenForWriting(const std::string& name) {
  const bool opened = MPI_File_open(MPI_COMM_WORLD, name.c_str(), MPI_MODE_WRONLY | MPI_MODE_CREATE, MPI_INFO_NULL,
                                    &file) == MPI_SUCCESS;
  if (!opened) file = MPI_FILE_NULL;
  if (AgreeMax(opened ? 0 : 1) == 0) return true;
  // Opened on some processes only: closing is collective over all of them and cannot be
  // done safely, so such a handle is left to the end of the run.
  file = MPI_FILE_NULL;
  return false;
}

bool CollectiveGridFile::SetSize(std::int64_t bytes) {
  const bool done = MPI_File_set_size(file, static_cast<MPI_Offset>(bytes)) == MPI_SUCCESS;
  return AgreeMax(done ? 0 : 1) == 0;
}

bool CollectiveGridFile::Close(bool localFailure) {
  const bool closed = MPI_File_close(&file) == MPI_SUCCESS;
  file = MPI_FILE_NULL;
  return AgreeMax(closed && !localFailure ? 0 : 1) == 0;
}

}  // namespace kalmo
