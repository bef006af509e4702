// Releasing the interpreter lock around one engine call. The lock is re-taken when the guard is
// destroyed, so it comes back also when the engine throws (bad_alloc, an internal fault).
#pragma once

#include "py/pyref.hpp"

namespace kd::py {

class ReleaseGil {
 public:
  ReleaseGil() noexcept : state_(PyEval_SaveThread()) {}
  ~ReleaseGil() { PyEval_RestoreThread(state_); }
  ReleaseGil(const ReleaseGil&) = delete;
  ReleaseGil& operator=(const ReleaseGil&) = delete;

 private:
  PyThreadState* state_;
};

// Runs f() with the lock released and returns what it returns.
template <class F>
auto without_gil(F&& f) -> decltype(f()) {
  ReleaseGil guard;
  return f();
}

}  // namespace kd::py
