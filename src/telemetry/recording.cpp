#include "telemetry/recording.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "telemetry/files.hpp"

namespace kd::telemetry {
namespace {

constexpr std::string_view kOther = "other";
constexpr std::string_view kOtherError = "other_error";
constexpr std::size_t kCodeMaxBytes = 64;

// What an event normalises to. It depends only on the event's operation, feature, dimensions
// and outcome, the schema and the registries, so a thread keeps it for the next events alike.
struct Normalised {
  bool known = false;  // the schema lists the operation
  std::string key;
  std::string f;
  std::vector<std::pair<std::string, std::string>> dims;  // by name, as the key writes them
  bool ok = true;
  std::string out;  // the outcome counted when not ok
};

struct CachedEvent {
  std::uint64_t registries_version = 0;  // 0: empty; versions are never 0 and never repeat
  Event event;                           // as given (its duration and size play no part)
  Normalised normalised;
  // Its entry in the handle's counts in memory.
  PendingCounts::EntryRef entry;
};

// A few recent events per thread, so that counting an event like an earlier one looks nothing up
// and allocates nothing.
constexpr std::size_t kCachedEvents = 8;
struct Scratch {
  std::array<CachedEvent, kCachedEvents> events;
  std::size_t last = 0;  // the slot used last, tried first
  std::size_t next = 0;  // the slot a new event takes
};
thread_local Scratch t_scratch;

// Texts of events are short (names, codes): compared in place rather than through a call.
bool same_text(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

bool same_outcome(const Outcome& a, const Outcome& b) {
  if (a.index() != b.index()) return false;
  if (const auto* named = std::get_if<OutcomeNamed>(&a))
    return same_text(named->name, std::get<OutcomeNamed>(b).name);
  if (const auto* error = std::get_if<OutcomeError>(&a))
    return same_text(error->code, std::get<OutcomeError>(b).code);
  return true;
}

bool same_event(const Event& a, const Event& b) {
  if (!same_text(a.op, b.op) || !same_text(a.feature, b.feature) || a.dims.size() != b.dims.size())
    return false;
  for (std::size_t i = 0; i < a.dims.size(); ++i) {
    if (!same_text(a.dims[i].first, b.dims[i].first) || !same_text(a.dims[i].second, b.dims[i].second))
      return false;
  }
  return same_outcome(a.outcome, b.outcome);
}

// The slot holding this event normalised under these registries, or none.
CachedEvent* cached_event(Scratch& scratch, const Event& event, std::uint64_t version) {
  CachedEvent& last = scratch.events[scratch.last];
  if (last.registries_version == version && same_event(last.event, event)) return &last;
  for (std::size_t i = 0; i < kCachedEvents; ++i) {
    CachedEvent& slot = scratch.events[i];
    if (slot.registries_version == version && same_event(slot.event, event)) {
      scratch.last = i;
      return &slot;
    }
  }
  return nullptr;
}

bool holds(const ValueSet& set, std::string_view value) { return set.find(value) != set.end(); }

std::string_view feature_of(const FeatureSource& source, const Registries& registries,
                            std::string_view feature) {
  if (std::holds_alternative<FeaturesNone>(source)) return {};
  if (const auto* closed = std::get_if<FeaturesClosed>(&source))
    return holds(closed->names, feature) && is_plain(feature) ? feature : kOther;
  const auto registry = registries.find(std::get<FeaturesRegistry>(source).name);
  return registry != registries.end() && holds(registry->second, feature) && is_plain(feature) ? feature
                                                                                               : kOther;
}

// 1 to 64 bytes of A-Z, 0-9 and _, beginning with one of the prefixes (an empty one matches all).
bool code_passes(std::string_view code, const std::vector<std::string>& prefixes) {
  if (code.empty() || code.size() > kCodeMaxBytes) return false;
  for (char c : code) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](const std::string& prefix) { return code.starts_with(prefix); });
}

// The operation's declared dimensions with their values in the schema's sets (else "other"); of
// two pairs with one name the later stands. Sorted by name, as the entry key writes them.
void dims_of(const Catalog& catalog, const CatalogOp& op, const Event& event,
             std::vector<std::pair<std::string, std::string>>& out) {
  out.clear();
  for (const auto& pair : event.dims) {
    const std::string& name = pair.first;
    const std::string& value = pair.second;
    if (std::find(op.dims.begin(), op.dims.end(), name) == op.dims.end()) continue;
    const ValueSet* set = catalog.dim(name);
    const std::string_view kept = set != nullptr && holds(*set, value) && is_plain(value) ? value : kOther;
    const auto same = std::find_if(out.begin(), out.end(), [&](const auto& d) { return d.first == name; });
    if (same != out.end()) {
      same->second = kept;
    } else {
      out.emplace_back(name, kept);
    }
  }
  std::sort(out.begin(), out.end());
}

void outcome_of(const CatalogOp& op, const Outcome& outcome, Normalised& n) {
  n.ok = std::holds_alternative<OutcomeOk>(outcome);
  n.out.clear();
  if (n.ok) return;
  if (const auto* named = std::get_if<OutcomeNamed>(&outcome)) {
    n.out = holds(op.outcomes, named->name) && is_plain(named->name) ? std::string_view(named->name) : kOther;
  } else {
    const std::string& code = std::get<OutcomeError>(outcome).code;
    n.out = code_passes(code, op.codes) ? std::string_view(code) : kOtherError;
  }
}

void normalise(const Catalog& catalog, const Registries& registries, const Event& event, Normalised& n) {
  const CatalogOp* op = catalog.op(event.op);
  n.known = op != nullptr;
  if (!n.known) return;
  n.f = feature_of(op->features, registries, event.feature);
  dims_of(catalog, *op, event, n.dims);
  outcome_of(*op, event.outcome, n);
  // "{op}|{f}|{name}={value},...", the entry key.
  n.key.assign(event.op).append("|").append(n.f).append("|");
  for (std::size_t i = 0; i < n.dims.size(); ++i) {
    if (i > 0) n.key.push_back(',');
    n.key.append(n.dims[i].first).append("=").append(n.dims[i].second);
  }
}

// Normalises the event into the next slot (the oldest), with the registries' lock held.
CachedEvent& normalise_into_cache(Scratch& scratch, const Catalog& catalog, const Registries& registries,
                                  std::uint64_t version, const Event& event) {
  scratch.last = scratch.next;
  scratch.next = (scratch.next + 1) % kCachedEvents;
  CachedEvent& slot = scratch.events[scratch.last];
  slot.registries_version = 0;  // left empty should the normalisation fail
  normalise(catalog, registries, event, slot.normalised);
  slot.event.op = event.op;
  slot.event.feature = event.feature;
  slot.event.dims = event.dims;
  slot.event.outcome = event.outcome;
  slot.entry.forget();
  slot.registries_version = version;
  return slot;
}

// One more at position i of a bucket list of `length` counts, grown to that length first.
inline void bump(std::vector<Count>& buckets, std::size_t length, std::size_t i) {
  if (buckets.size() < length) [[unlikely]]
    buckets.resize(length, 0);
  buckets[i] = add_counts(buckets[i], 1);
}

// The entry after merging one event into it: the same as merging an entry of that one event.
void add_event(Entry& entry, const Normalised& n, const Event& event) {
  entry.n = add_counts(entry.n, 1);
  if (n.ok) {
    entry.ok = add_counts(entry.ok, 1);
  } else {
    const auto it = entry.out.find(n.out);
    if (it == entry.out.end()) {
      entry.out.emplace(n.out, 1);
    } else {
      it->second = add_counts(it->second, 1);
    }
  }
  if (event.duration) bump(entry.dur, kDurationBuckets, duration_bucket(*event.duration));
  if (event.size) bump(entry.size, kSizeBuckets, size_bucket(*event.size));
}

}  // namespace

bool count_event(TelemetryState& state, const Event& event) noexcept {
  try {
    const Catalog* catalog = state.catalog();
    if (!state.on(std::memory_order_relaxed) || catalog == nullptr) return false;
    Scratch& scratch = t_scratch;
    // An event like a recent one under the same registries normalises as it did: no lookup, no
    // lock (a registries member whose holder failed still drops it).
    const FeatureNames& names = state.feature_names();
    CachedEvent* cached = cached_event(scratch, event, names.version());
    if (names.failed()) return false;
    if (cached == nullptr && !names.read([&](const Registries& registries, std::uint64_t version) {
          cached = &normalise_into_cache(scratch, *catalog, registries, version, event);
        })) {
      return false;
    }
    const Normalised& n = cached->normalised;
    if (!n.known) return false;

    state.pending().add_to_entry(
        cached->entry, n.key,
        [&] {
          Entry entry;
          entry.op = event.op;
          entry.f = n.f;
          entry.d.insert(n.dims.begin(), n.dims.end());
          return entry;
        },
        [&](Entry& entry) { add_event(entry, n, event); });

    const MonoTime now = MonoClock::now();
    const MonoTime last = state.last_flush();
    return now >= last && now - last >= kFlushInterval;
  } catch (...) {
    return false;  // a member whose holder failed is marked; the event is dropped
  }
}

void record_counts(TelemetryState& state, const Event& event) noexcept {
  if (count_event(state, event)) flush_counters(state);
}

namespace {

bool worth_writing(const TelemetryState& state, const std::optional<PendingCounts::Taken>& taken) {
  return taken && !nothing_counted(taken->counts) && state.on();
}

// Whether an opt-out stands, looked for with the file lock held (or where it cannot be had at all):
// when one does, counting stops and the counts in memory go with the taken ones, unwritten.
bool stopped_by_opt_out(TelemetryState& state) {
  if (!opted_out(state)) return false;
  state.set_on(false);
  (void)state.pending().take();
  return true;
}

}  // namespace

bool write_counter_file_unless_opted_out(TelemetryState& state, const LibState& file) noexcept {
  try {
    if (stopped_by_opt_out(state)) return false;
    const TelemetryEnvironment& env = state.environment();
    const bool written = write_counter_file(env.home, state.lib(), file);
    // A "no" never waits for the file lock, so it can come at any moment of the write above. It
    // marks itself first (this process's "no" in memory, then the marker `telemetry.off`), and only
    // then removes every counter file. A "no" whose mark came before the look above kept the file
    // from being written. One whose mark comes after the look below removes the file itself: its
    // removal begins after its mark, so after that look, so after the rename. One whose mark came
    // in between may have done its removal before the rename, leaving the file just put in place:
    // the look below finds its mark and removes the file. No order of mark, removal and rename
    // leaves the file standing.
    if (!stopped_by_opt_out(state)) return written;
    remove_counter_file(env.home, state.lib());
  } catch (...) {
    // An opt-out that could not be looked for again is found by the next evaluation, which removes
    // the file.
  }
  return false;
}

namespace {

// Merges counts taken out of memory into the counter file as read, keeping its other members; the
// caller holds the file lock when it could be had. A file without a period gets one from `now`.
void merge_into_counter_file(TelemetryState& state, LibState file, PendingCounts::Taken& taken, UtcTime now) {
  if (!file.counters.since) file.counters.since = now;
  merge_counters(file.counters, taken.counts);
  if (write_counter_file_unless_opted_out(state, file)) taken.written();
}

// The counter file is read before the counts leave memory: when it is there but cannot be read (no
// descriptor left, an I/O error), writing the counts alone would replace the unsent counts, the
// sequence number and the retry time it holds, so the counts wait in memory as for a busy lock.
// Counts that began before an answer given since (a "no" of another process, taken back before this
// flush) are dropped, never written. When the answer mark cannot be looked at, nothing tells whether
// such an answer came: the counts wait in memory, still under the mark they began at.
void merge_pending_into_counter_file(TelemetryState& state, UtcTime now) {
  std::optional<LibState> file = read_counter_file_for_update(state.environment().home, state.lib());
  if (!file) return;
  const std::optional<AnswerMark> mark = answer_mark(state.environment());
  if (!mark) return;
  std::optional<PendingCounts::Taken> taken = state.pending().take_unless_answered(*mark);
  if (worth_writing(state, taken)) merge_into_counter_file(state, std::move(*file), *taken, now);
}

// Whether the counts in memory hold something to write while telemetry is on; when off they are
// dropped, as by any flush. Finding nothing takes nothing out: another thread may count the moment
// after the look, and its event waits for the next flush.
bool counted_while_on(TelemetryState& state) {
  if (!state.on()) {
    (void)state.pending().take();
    return false;
  }
  bool counted = false;
  return state.pending().read([&](const Counters& pending) { counted = !nothing_counted(pending); }) &&
         counted;
}

}  // namespace

void flush_counters(TelemetryState& state) noexcept {
  lock_order::before_try(lock_order::Lock::FileLock);
  try {
    state.set_last_flush(MonoClock::now());
    if (!counted_while_on(state)) return;
    const TelemetryEnvironment& env = state.environment();
    const UtcTime now = env.clock();
    // Held until the file is written; when it cannot be had at all, the cycle runs without it.
    const TriedLock tried = try_lock_telemetry_files(env.home);
    if (tried.busy) return;  // the counts wait in memory
    if (stopped_by_opt_out(state)) return;
    merge_pending_into_counter_file(state, now);
  } catch (...) {
    // Counts already taken out of memory are lost with the failed flush.
  }
}

void flush_counters(TelemetryState& state, WorkerFiles::Hold& worker_files) noexcept {
  try {
    state.set_last_flush(MonoClock::now());
    if (!counted_while_on(state)) return;
    // The counts stay in memory until the lock is held, so a session that ends while the worker
    // waits for it flushes them itself.
    const TelemetryEnvironment& env = state.environment();
    const UtcTime now = env.clock();
    const std::optional<TelemetryLock> lock = lock_telemetry_files(env.home, &worker_files);
    if (worker_files.ended()) return;
    if (stopped_by_opt_out(state)) return;
    merge_pending_into_counter_file(state, now);
  } catch (...) {
    // Counts already taken out of memory are lost with the failed flush.
  }
}

namespace {

// The session's flush: waits for the file lock while its holders work on the files, within
// kFinishLockTotalWait; given up on, the counts are dropped (never written without the lock, which
// another process holds).
void flush_at_exit(TelemetryState& state) noexcept {
  // Checked before anything is taken, so that a caller who could come to wait is caught also when
  // there is nothing to write.
  lock_order::before_wait(lock_order::Lock::FileLock);
  try {
    state.set_last_flush(MonoClock::now());
    const TelemetryEnvironment& env = state.environment();
    // A mark that cannot be looked at leaves the counts in memory (for the exit's flush after a
    // telemetry_finish() called by hand).
    const std::optional<AnswerMark> mark = answer_mark(env);
    if (!mark) return;
    std::optional<PendingCounts::Taken> taken = state.pending().take_unless_answered(*mark);
    if (!worth_writing(state, taken)) return;  // the taken counts are dropped
    const UtcTime now = env.clock();
    const BoundedLock bounded = lock_telemetry_files_within(env.home, kFinishLockWait, kFinishLockTotalWait);
    // An answer given while the lock was waited for came after counts taken before it; a look that
    // fails now cannot tell, and the counts, taken before the wait, are dropped.
    if (bounded.timed_out || stopped_by_opt_out(state)) return;
    const std::optional<AnswerMark> again = answer_mark(env);
    if (!again || *again != *mark) return;
    // Taken before the wait, the counts go with a file that cannot be read, as with a lock given up on.
    std::optional<LibState> file = read_counter_file_for_update(env.home, state.lib());
    if (file) merge_into_counter_file(state, std::move(*file), *taken, now);
  } catch (...) {
    // Counts already taken out of memory are lost with the failed flush.
  }
}

}  // namespace

void finish_session(TelemetryState& state) noexcept {
  try {
    if (state.on()) {
      const auto elapsed = MonoClock::now() - state.session_start();
      const auto seconds =
          std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
      const std::size_t bucket = session_bucket(static_cast<std::uint64_t>(seconds));
      state.pending().count_session([&](Sessions& sessions) {
        bump(sessions.dur, kSessionBuckets, bucket);
        sessions.n = add_counts(sessions.n, 1);
      });
    }
  } catch (...) {
    // The session goes uncounted; the flush below still runs.
  }
  flush_at_exit(state);
  try {
    // Waits for a file step of the worker in progress (the worker waits for the file lock without
    // it); the worker touches no file after this.
    state.worker_files().close();
  } catch (...) {
  }
}

}  // namespace kd::telemetry
