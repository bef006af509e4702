#include "telemetry/recording.hpp"

#include <algorithm>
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

using DimView = std::pair<std::string_view, std::string_view>;

// Buffers reused between the events of one thread, so that counting into an entry that already
// exists allocates nothing.
struct Scratch {
  std::vector<DimView> dims;
  std::string key;
};
thread_local Scratch t_scratch;

// One event reduced to what may be counted. The texts point into the event or at constants.
struct Normalised {
  std::string_view f;
  bool ok = true;
  std::string_view out;  // the outcome counted when not ok
  std::optional<std::size_t> dur;
  std::optional<std::size_t> size;
};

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
void dims_of(const Catalog& catalog, const CatalogOp& op, const Event& event, std::vector<DimView>& out) {
  out.clear();
  for (const auto& [name, value] : event.dims) {
    if (std::find(op.dims.begin(), op.dims.end(), name) == op.dims.end()) continue;
    const ValueSet* set = catalog.dim(name);
    const std::string_view kept = set != nullptr && holds(*set, value) && is_plain(value) ? value : kOther;
    const auto same = std::find_if(out.begin(), out.end(), [&](const DimView& d) { return d.first == name; });
    if (same != out.end()) {
      same->second = kept;
    } else {
      out.emplace_back(name, kept);
    }
  }
  std::sort(out.begin(), out.end());
}

void outcome_of(const CatalogOp& op, const Outcome& outcome, Normalised& n) {
  if (std::holds_alternative<OutcomeOk>(outcome)) return;
  n.ok = false;
  if (const auto* named = std::get_if<OutcomeNamed>(&outcome)) {
    n.out = holds(op.outcomes, named->name) && is_plain(named->name) ? std::string_view(named->name) : kOther;
  } else {
    const std::string& code = std::get<OutcomeError>(outcome).code;
    n.out = code_passes(code, op.codes) ? std::string_view(code) : kOtherError;
  }
}

// "{op}|{f}|{name}={value},...", the entry key of the normalised event.
void key_of(std::string_view op, std::string_view f, const std::vector<DimView>& dims, std::string& key) {
  key.assign(op).append("|").append(f).append("|");
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (i > 0) key.push_back(',');
    key.append(dims[i].first).append("=").append(dims[i].second);
  }
}

// One more at position i of a bucket list of `length` counts, grown to that length first.
void bump(std::vector<Count>& buckets, std::size_t length, std::size_t i) {
  if (buckets.size() < length) buckets.resize(length, 0);
  buckets[i] = add_counts(buckets[i], 1);
}

// The entry after merging one event into it: the same as merging an entry of that one event.
void add_event(Entry& entry, const Normalised& n) {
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
  if (n.dur) bump(entry.dur, kDurationBuckets, *n.dur);
  if (n.size) bump(entry.size, kSizeBuckets, *n.size);
}

}  // namespace

bool count_event(TelemetryState& state, const Event& event) noexcept {
  try {
    if (!state.on.load(std::memory_order_relaxed) || !state.catalog) return false;
    const Catalog& catalog = *state.catalog;
    Scratch& scratch = t_scratch;
    Normalised n;
    bool known = false;
    if (!state.registries.with([&](const Registries& registries) {
          const CatalogOp* op = catalog.op(event.op);
          if (op == nullptr) return;
          known = true;
          n.f = feature_of(op->features, registries, event.feature);
          dims_of(catalog, *op, event, scratch.dims);
          outcome_of(*op, event.outcome, n);
          if (event.duration) n.dur = duration_bucket(*event.duration);
          if (event.size) n.size = size_bucket(*event.size);
          key_of(event.op, n.f, scratch.dims, scratch.key);
        }) ||
        !known) {
      return false;
    }

    state.pending.with([&](Counters& pending) {
      auto it = pending.entries.find(std::string_view(scratch.key));
      if (it == pending.entries.end()) {
        if (pending.entries.size() >= kMaxEntries) return;  // a new key past the limit is lost
        Entry entry;
        entry.op = event.op;
        entry.f = n.f;
        for (const auto& [name, value] : scratch.dims) entry.d.emplace(name, value);
        it = pending.entries.emplace(scratch.key, std::move(entry)).first;
      }
      add_event(it->second, n);
    });

    bool due = false;
    const MonoTime now = std::chrono::steady_clock::now();
    state.last_flush.with([&](const MonoTime& last) { due = now >= last && now - last >= kFlushInterval; });
    return due;
  } catch (...) {
    return false;  // a member whose holder failed is marked; the event is dropped
  }
}

void record_counts(TelemetryState& state, const Event& event) noexcept {
  if (count_event(state, event)) flush_counters(state);
}

void flush_counters(TelemetryState& state) noexcept {
  try {
    const MonoTime started = std::chrono::steady_clock::now();
    state.last_flush.with([&](MonoTime& last) { last = started; });
    Counters taken;
    if (!state.pending.with([&](Counters& pending) { taken = std::exchange(pending, Counters{}); })) return;
    if (nothing_counted(taken) || !state.on.load()) return;  // the taken counts are dropped

    const TelemetryEnvironment& env = state.environment;
    const UtcTime now = env.clock();
    // Held until the file is written; when it cannot be had, the cycle runs without it.
    const std::optional<TelemetryLock> lock = lock_telemetry_files(env.home);
    LibState file = read_counter_file(env.home, state.lib);
    if (!file.counters.since) file.counters.since = now;
    merge_counters(file.counters, taken);
    write_counter_file(env.home, state.lib, file);
  } catch (...) {
    // Counts already taken out of memory are lost with the failed flush.
  }
}

void finish_session(TelemetryState& state) noexcept {
  try {
    if (state.on.load()) {
      const auto elapsed = std::chrono::steady_clock::now() - state.session_start;
      const auto seconds =
          std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
      const std::size_t bucket = session_bucket(static_cast<std::uint64_t>(seconds));
      state.pending.with([&](Counters& pending) {
        bump(pending.sessions.dur, kSessionBuckets, bucket);
        pending.sessions.n = add_counts(pending.sessions.n, 1);
      });
    }
  } catch (...) {
    // The session goes uncounted; the flush below still runs.
  }
  flush_counters(state);
}

}  // namespace kd::telemetry
