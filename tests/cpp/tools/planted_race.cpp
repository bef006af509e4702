// A race on purpose, built only by tools/sanitize_threads.sh for its self-check: two Python threads
// call planted_race_add() through ctypes, which releases the interpreter lock around the call, and
// add to one plain counter. They first wait for each other through a relaxed atomic, which orders
// nothing, so both are inside at once, with nothing ordering their writes, whatever the scheduling
// (otherwise one call could end before the other starts, and the interpreter lock passed between
// them would order the writes). The check fails unless ThreadSanitizer reports the race, in the
// folder where the run's reports are looked for.
#include <atomic>
#include <cstdint>

namespace {
std::atomic<int> g_callers{0};
std::int64_t g_total = 0;
}  // namespace

extern "C" __attribute__((visibility("default"))) std::int64_t planted_race_add(std::int64_t times) {
  g_callers.fetch_add(1, std::memory_order_relaxed);
  while (g_callers.load(std::memory_order_relaxed) < 2) {
  }
  for (std::int64_t i = 0; i < times; ++i) g_total = g_total + 1;
  return g_total;
}
