// Releasing the interpreter lock around one engine call. The lock is re-taken when the guard is
// destroyed, so it comes back also when the engine throws (bad_alloc, an internal fault).
#pragma once

#include <cstddef>

#include "py/pyref.hpp"

namespace kd::py {

class ReleaseGil {
 public:
  ReleaseGil() noexcept : state_(PyEval_SaveThread()) {}
  // Releases the lock only when `release` is true; otherwise the guard does nothing.
  explicit ReleaseGil(bool release) noexcept : state_(release ? PyEval_SaveThread() : nullptr) {}
  ~ReleaseGil() {
    if (state_ != nullptr) PyEval_RestoreThread(state_);
  }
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

// When a call is worth releasing the lock for. Handing the lock to a waiting thread and taking it
// back costs a thread wake-up or two; when several threads call at once, a short call that
// releases the lock spends longer waiting for it than computing, and the threads end up slower
// together than one thread alone. A call releases the lock when its estimated work reaches
// kReleaseMinWork, counted in rows of one indicator; each family turns its own size into rows with
// a weight. The values are measured crossovers (bench/README.md, "Threads"): the sizes from which
// eight threads that release the lock outrun eight threads that keep it.
inline constexpr std::size_t kReleaseMinWork = 4096;
// risk_compute: one return weighs four indicator rows (the measures cost more per value, and a
// call returns one float, so less of it runs under the lock): from 1,024 returns.
inline constexpr std::size_t kWorkPerReturn = 4;
// fa_compute: one (ratio, period) cell weighs 32 indicator rows: from 128 cells.
inline constexpr std::size_t kWorkPerRatioCell = 32;

// count × weight, saturated: a product past the range is still "long".
inline constexpr std::size_t work_of(std::size_t count, std::size_t weight) noexcept {
  return weight != 0 && count > static_cast<std::size_t>(-1) / weight ? static_cast<std::size_t>(-1)
                                                                      : count * weight;
}

// Runs f() and returns what it returns, with the lock released when `work` (in indicator rows)
// reaches kReleaseMinWork. The results do not depend on it: only who may run meanwhile does.
template <class F>
auto without_gil_if_long(std::size_t work, F&& f) -> decltype(f()) {
  ReleaseGil guard(work >= kReleaseMinWork);
  return f();
}

}  // namespace kd::py
