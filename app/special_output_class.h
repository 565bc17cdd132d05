#pragma once
// Time series of grid values at chosen points ("[special_output]"): for each configured
// file one row per time step with the value of every point of every entity. The time loop
// hands over the values after each sub-step and at the end of each step; the rows are
// buffered and written on every flush of the run.

#include <cstdint>
#include <memory>
#include <vector>

#include "app/special_output_file.h"
#include "framework/submodel_context.h"
#include "framework/teilmodellklasse.h"

namespace kalmo {

class SpecialOutputClass : public teilmodellklasse {
 public:
  // Any exception of the construction other than an int code.
  static constexpr int kUnexpectedErrorCode = 104;
  // The section ends before a file block is closed.
  static constexpr int kUnclosedBlockCode = 1063;

  // Reads "[special_output]" (optional; off without it) and creates its files with their
  // header lines. A failure's code goes to `errorCode`; only a failure of the section
  // header, read by the base, is thrown (with its code). Collective.
  SpecialOutputClass(int& errorCode, const SubmodelContext& context, int substepCount);
  ~SpecialOutputClass() override;

  // After sub-step `substep` (afterSubstep true) and at the end of the step (false, 0).
  // Collective at the end of the step.
  void CollectSpecialOutput(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year,
                            bool afterSubstep, int substep);
  // Rank 0 writes the complete rows of every file (not collective).
  void FlushSpecialOutput();
  // Writes what is buffered, then releases the files.
  void DeleteModule() override;

  int FileCount() const { return static_cast<int>(files.size()); }
  const SpecialOutputFile& File(int i) const { return *files[static_cast<std::size_t>(i)]; }
  int NumFiles() const { return numfiles; }

 private:
  void ReadFiles();
  // The next file block's lines: the first line opens it, the block closes at the "}" that
  // brings the depth back to 0.
  std::string GatherFileBlock(int number);

  std::vector<std::unique_ptr<SpecialOutputFile>> files;
  int numfiles = 0;
};

}  // namespace kalmo
