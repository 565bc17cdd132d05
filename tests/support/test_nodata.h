#pragma once
// The no-data value of the test programs' grids, shared by the fixtures that a test program
// may include side by side.

namespace kalmo::test {

inline constexpr double kNodata = -9999.0;

}  // namespace kalmo::test
