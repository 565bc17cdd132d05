#pragma once
// The int error code a call throws, 0 when it returns (no error code of the system is 0).

#include <functional>

namespace kalmo::test {

inline int ThrownCode(const std::function<void()>& call) {
  try {
    call();
  } catch (int code) {
    return code;
  }
  return 0;
}

}  // namespace kalmo::test
