// A binary grid or stack file opened, read, written and closed by all processes together.

#include "framework/collective_grid_file.h"

#include <cerrno>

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

int CollectiveGridFile::SystemErrorOf(int mpiCode) {
  // A write that the system took only in part: the disk is full.
  if (mpiCode == MPI_SUCCESS) return ENOSPC;
  int errorClass = 0;
  MPI_Error_class(mpiCode, &errorClass);
  if (errorClass == MPI_ERR_NO_SPACE) return ENOSPC;
  if (errorClass == MPI_ERR_QUOTA) return EDQUOT;
  if (errorClass == MPI_ERR_ACCESS) return EACCES;
  if (errorClass == MPI_ERR_READ_ONLY) return EROFS;
  if (errorClass == MPI_ERR_NO_SUCH_FILE) return ENOENT;
  return EIO;
}

bool CollectiveGridFile::SetSize(std::int64_t bytes) {
  const int code = MPI_File_set_size(file, static_cast<MPI_Offset>(bytes));
  if (code != MPI_SUCCESS && systemError == 0) systemError = SystemErrorOf(code);
  return AgreeMax(code == MPI_SUCCESS ? 0 : 1) == 0;
}

bool CollectiveGridFile::Close(bool localFailure) {
  const int code = MPI_File_close(&file);
  if (code != MPI_SUCCESS && systemError == 0) systemError = SystemErrorOf(code);
  file = MPI_FILE_NULL;
  systemError = AgreeMax(systemError);
  return AgreeMax(code == MPI_SUCCESS && !localFailure ? 0 : 1) == 0;
}

}  // namespace kalmo
