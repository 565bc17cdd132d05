#pragma once
// A grid the model wrote as netCDF lies under its name with ".nc": a warm start reads its state
// from either form. Where both forms lie side by side (a state copied as netCDF beside the plain
// grid a cold start read), the one written later is the state.

#include <string>

namespace kalmo {

struct GridFileChoice {
  std::string path;        // the file to read: `name` itself, or "<name>.nc"
  std::string passedOver;  // the other form when both exist, else empty
  bool tie = false;        // both exist with the same modification time: neither can be chosen
};

GridFileChoice ChooseGridFile(const std::string& name);

// The WARNING text for a choice with both forms present (empty when there is none).
std::string GridFileChoiceWarning(const GridFileChoice& choice);
// The FATAL text for a tie.
std::string GridFileTieProblem(const GridFileChoice& choice);

}  // namespace kalmo
