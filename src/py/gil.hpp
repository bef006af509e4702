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
// together than one thread alone. So a call releases the lock when the engine time it is expected
// to take reaches kReleaseMinWork: rows × the cost figure of what it computes (the `cost` of its
// indicator or measure row, picoseconds per row with the defaults). Counting work rather than rows
// matters because the figures span a factor of fifty: `mom` takes about half a nanosecond a row,
// `squeeze_pro` 25, `dimson_beta` 21 a return.
// The crossover is measured (bench/lock_crossover.py, bench/README.md "Where the interpreter lock
// is released"): eight threads that release the lock outran eight that keep it from about 7 to
// 10 µs (risk measures) and 10 to 15 µs (indicators, whose calls do more under the lock) on a
// loaded machine. The value is the upper end, where no family loses.
inline constexpr std::size_t kReleaseMinWork = 15'000'000;  // picoseconds: 15 µs
// fa_compute keeps its own measured rule: a call releases the lock from 128 (ratio, period) cells,
// so a cell weighs 1/128 of the crossover (rounded up, so that 128 cells reach it).
inline constexpr std::size_t kRatioCellsToRelease = 128;
inline constexpr std::size_t kWorkPerRatioCell =
    kReleaseMinWork / kRatioCellsToRelease + (kReleaseMinWork % kRatioCellsToRelease != 0 ? 1 : 0);

// count × weight, saturated: a product past the range is still "long".
inline constexpr std::size_t work_of(std::size_t count, std::size_t weight) noexcept {
  return weight != 0 && count > static_cast<std::size_t>(-1) / weight ? static_cast<std::size_t>(-1)
                                                                      : count * weight;
}

// Runs f() and returns what it returns, with the lock released when `work` (in picoseconds of
// engine time) reaches kReleaseMinWork. The results do not depend on it: only who may run
// meanwhile does.
template <class F>
auto without_gil_if_long(std::size_t work, F&& f) -> decltype(f()) {
  ReleaseGil guard(work >= kReleaseMinWork);
  return f();
}

}  // namespace kd::py
