// One usage-telemetry handle: what the telemetry of one library knows in one process (its schema,
// the outside world it reaches, the feature names, the context, the counts not yet on disk, and
// whether counting is on), and the evaluation of the ten-valued telemetry state.
//
// Nothing here reports an error to its caller: every failure becomes an absent value and, through
// compute_state, a state code. The operations of the handle's members may throw std::bad_alloc
// (leaving the member marked failed); of the functions below them, those that return a value may
// throw it, those that return nothing never throw.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "client/signed.hpp"
#include "common/rfc3339.hpp"
#include "store/state_folder.hpp"
#include "telemetry/catalog.hpp"
#include "telemetry/counters.hpp"
#include "telemetry/locks.hpp"
#include "telemetry/policy.hpp"
#include "telemetry/transport.hpp"

namespace kd::telemetry {

enum class TelemetryStateCode : std::uint8_t {
  EnvOff = 0,             // no usable schema, or the environment switches telemetry off
  LocalOff = 1,           // the machine-wide opt-out marker exists
  NoKey = 2,              // no account key, or the service rejected it
  PolicyOff = 3,          // no fresh policy allowing this library, or no device identity
  SampledOut = 4,         // the installation is outside the policy's sample
  ConsentUnset = 5,       // the account has not answered
  ConsentDeclined = 6,    // the account declined
  ServerUnavailable = 7,  // the service takes no reports, or the consent query failed
  Pending = 8,            // the stored answer is another key's or has expired
  On = 9,                 // counting and sending are allowed
};

// "env_off" ... "on", as the status reports the code.
std::string_view state_name(TelemetryStateCode code) noexcept;

// The capabilities through which the telemetry reaches the outside world. Each is a replaceable
// function object, so tests can drive the state with substitutes.
struct TelemetryEnvironment {
  std::filesystem::path home;                    // the state folder
  std::optional<std::string> endpoint_override;  // KESTOVA_TELEMETRY_URL, development builds only
  // The process environment, for the four variables the telemetry reads; none for any other name,
  // an unset variable or a value that is not UTF-8.
  std::function<std::optional<std::string>(std::string_view)> env_reader;
  std::shared_ptr<Transport> transport;
  // The account key as stored; none without one, for a blank one, or on any failure.
  std::function<std::optional<std::string>()> api_key;
  // The device identity; none on any failure.
  std::function<std::optional<std::string>()> device_id;
  std::function<UtcTime()> clock;
  client::SigningKeys signing_keys;
};

using Registries = std::map<std::string, ValueSet, std::less<>>;
using Context = std::map<std::string, std::string, std::less<>>;
// The monotonic clock of the session length and the flush interval, read after every counted
// call: the coarse one, which costs a fraction of the precise one and still shows milliseconds.
struct MonoClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<MonoClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};
using MonoTime = MonoClock::time_point;

// A number that nothing of the process had before: generations and versions are drawn from it, so
// a reference kept from one handle, or from before a change, never matches another.
std::uint64_t fresh_generation() noexcept;

// The feature names of the registries the module fills at opening, with a version that changes with
// every registration once its names are in; recording keys what it derived from the names on it.
class FeatureNames {
 public:
  // Adds names to one registry (created when missing; a name already there is not doubled). Marks
  // the registries failed when it throws.
  void add(std::string_view registry, std::span<const std::string_view> names);
  // Runs f(registries, version) with them held and returns true; false when a holder failed.
  template <class F>
  bool read(F&& f) const {
    return registries_.read(
        [&](const Registries& registries) { f(registries, version_.load(std::memory_order_relaxed)); });
  }
  // The current version, read without the lock.
  std::uint64_t version() const noexcept { return version_.load(std::memory_order_acquire); }
  bool failed() const noexcept { return registries_.failed(); }
  void reset_in_forked_child() noexcept { (void)registries_.reset_in_forked_child(); }

 private:
  Guarded<Registries> registries_;
  // Written with the registries' lock held, read without it.
  std::atomic<std::uint64_t> version_{fresh_generation()};
};

// The latest answer to the consent question on the machine that counts made before it must not
// outlive, as `auth` shows it: such an answer (a "no", a "yes" that takes one back, the first answer
// on the machine) puts a new `telemetry.asked` in place, so a mark that differs from an earlier one
// tells that one was given in between. Absent where there is no such file (or no `auth` to look in).
struct AnswerMark {
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;
  timespec modified{};
  timespec changed{};
  // The marker, held open for as long as a copy of the mark is kept: its inode then goes to no later
  // marker, so a later mark equal to this one is this very file, even where the file system keeps
  // whole seconds (two answers within one second would otherwise look like none). Kept between
  // calls, so never closed once the program took its number over (the mark then compares by its
  // times alone until the next flush holds the marker afresh).
  std::shared_ptr<const store::KeptFd> held;
  friend bool operator==(const AnswerMark& a, const AnswerMark& b) noexcept {
    return a.present == b.present && a.device == b.device && a.inode == b.inode &&
           a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec &&
           a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
  }
};

// The counts not yet merged into the counter file. Recording keeps, for each thread, where it found
// an event's entry (an EntryRef); the reference is good while no entry has left the counts. Every
// operation here that takes entries out moves the generation on under the same lock, so a
// reference from before is looked up afresh; and as generations never repeat in the process, a
// reference into another handle's counts never passes for one into these.
class PendingCounts {
 public:
  // Where an event's entry was found: kept by a thread from one event to the next.
  class EntryRef {
   public:
    void forget() noexcept { entry_ = nullptr; }

   private:
    friend class PendingCounts;
    Entry* entry_ = nullptr;
    std::uint64_t generation_ = 0;
  };

  // Adds an event to the entry of `key`, found through `ref` while that is still good, else looked
  // up (make() builds it when missing, unless the counts already hold kMaxEntries: then the event
  // is lost); add(entry) adds the event. False when a holder failed.
  template <class Make, class Add>
  bool add_to_entry(EntryRef& ref, std::string_view key, Make&& make, Add&& add) {
    return held_.with([&](Held& held) {
      if (ref.entry_ == nullptr || ref.generation_ != held.generation) {
        ref.entry_ = nullptr;
        auto it = held.counts.entries.find(key);
        if (it == held.counts.entries.end()) {
          if (held.counts.entries.size() >= kMaxEntries) return;
          it = held.counts.entries.emplace(std::string(key), make()).first;
        }
        ref.entry_ = &it->second;
        ref.generation_ = held.generation;
      }
      add(*ref.entry_);
    });
  }
  // Counts taken out to be written. A process is one session, counted once it is written: when this
  // process's session is among the counts, the taker says written() once they reached the file;
  // otherwise the session is uncounted again when the Taken goes, and the next end of the session
  // counts it anew.
  class Taken {
   public:
    Taken() = default;
    Taken(Taken&& other) noexcept : counts(std::move(other.counts)), session_of_(other.session_of_) {
      other.session_of_ = nullptr;
    }
    Taken& operator=(Taken&&) = delete;
    ~Taken();
    void written() noexcept;

    Counters counts;

   private:
    friend class PendingCounts;
    PendingCounts* session_of_ = nullptr;  // set while this process's session is among the counts
  };

  // Runs f(sessions) on the session counts once in a process, until the session is written or
  // dropped with the counts; false when a holder failed.
  template <class F>
  bool count_session(F&& f) {
    return held_.with([&](Held& held) {
      if (held.session != Session::Uncounted) return;
      f(held.counts.sessions);
      held.session = Session::InCounts;
    });
  }
  // Merges counts in (nothing leaves, so every reference stays good).
  bool merge(const Counters& counts);
  // Takes every count out, leaving none, to be dropped; none when a holder failed.
  std::optional<Counters> take();
  // Takes them out to be written when no answer was given since the counts began (`now` is still
  // the mark they began at); else they are dropped and nothing is taken. Counting goes on from
  // `now`. None when a holder failed.
  std::optional<Taken> take_unless_answered(const AnswerMark& now);
  // Around an answer of this process: the counts are kept when `before` (the mark just ahead of the
  // answer) is still the one they began at, else dropped; counting goes on from `after`. A mark
  // that could not be looked at (none) tells nothing: the counts of before it are dropped.
  bool answered(const std::optional<AnswerMark>& before, const std::optional<AnswerMark>& after);
  // Counting begins at `mark` (when the handle opens); at none, the first flush that can look at
  // the mark drops what was counted before it.
  bool begin_at(const std::optional<AnswerMark>& mark);
  // Runs f(counts) with them held; false when a holder failed.
  template <class F>
  bool read(F&& f) const {
    return held_.read([&](const Held& held) { f(held.counts); });
  }
  bool failed() const noexcept { return held_.failed(); }
  // In the child of a fork: a fresh lock, and no counts (they are the parent's, which flushes them);
  // the child's own session is yet to be counted.
  void reset_in_forked_child() noexcept;

 private:
  // Where this process's session stands.
  enum class Session : std::uint8_t {
    Uncounted,  // not among the counts, nor written
    InCounts,   // among the counts in memory
    Taken,      // taken out with them by a flush that is writing them
    Written,    // in the counter file: never counted again
  };
  struct Held {
    Counters counts;
    std::uint64_t generation = fresh_generation();
    std::optional<AnswerMark> began;  // the answer the counts were made under; none: not known
    Session session = Session::Uncounted;
    // The counts leave memory unwritten: a session among them is to be counted again.
    void drop_counts() {
      counts = Counters{};
      generation = fresh_generation();
      if (session == Session::InCounts) session = Session::Uncounted;
    }
  };
  // The session a Taken held: written, or to be counted again.
  void settle_session(bool written) noexcept;
  Guarded<Held> held_;
};

// One handle. Its members keep their invariants through their own operations, and take their locks
// in the order of telemetry/locks.hpp.
class TelemetryState {
 public:
  // Loads the schema (a schema that does not load, or whose `lib` is not this library's, leaves
  // the handle without a catalog) and starts the session.
  TelemetryState(std::string lib, std::string version, std::string_view catalog_text,
                 TelemetryEnvironment env);
  TelemetryState(const TelemetryState&) = delete;
  TelemetryState& operator=(const TelemetryState&) = delete;

  const std::string& lib() const noexcept { return lib_; }
  const std::string& version() const noexcept { return version_; }
  const TelemetryEnvironment& environment() const noexcept { return environment_; }
  // The schema; none when it did not load.
  const Catalog* catalog() const noexcept { return catalog_ ? &*catalog_ : nullptr; }

  // Whether counting is on: written by compute_state, cleared by an opt-out; read without a lock.
  bool on(std::memory_order order = std::memory_order_seq_cst) const noexcept { return on_.load(order); }
  void set_on(bool on) noexcept { on_.store(on); }

  // Whether this process's latest answer was "no" (an opt-out, a declined answer): it holds for the
  // rest of the process whatever the disk does, the marker written or not, until a "yes" of this
  // process.
  bool declined_here() const noexcept { return (answers_.load() & 1) != 0; }
  // Whether this process answered the consent question (a "yes" or a "no"): it is settled for the
  // rest of the process, the marker written or not.
  bool answered_here() const noexcept { return answers_.load() != 0; }
  // Records an answer of this process ("no" when `declined`) as its latest.
  struct AnswerHere {
    std::uint64_t number = 0;
    bool after_no = false;  // the answer it follows was a "no"
  };
  AnswerHere answer_here(bool declined) noexcept;
  // Whether the answer of this number is still this process's latest.
  bool latest_answer_here(std::uint64_t answer) const noexcept { return (answers_.load() >> 1) == answer; }

  // When the session began (a test may start one in the past), and when the counts were last
  // flushed. Nothing done with either can fail, so they need no lock.
  MonoTime session_start() const noexcept { return session_start_; }
  void set_session_start(MonoTime start) noexcept { session_start_ = start; }
  MonoTime last_flush() const noexcept { return last_flush_.load(std::memory_order_relaxed); }
  void set_last_flush(MonoTime at) noexcept { last_flush_.store(at, std::memory_order_relaxed); }

  FeatureNames& feature_names() noexcept { return feature_names_; }
  const FeatureNames& feature_names() const noexcept { return feature_names_; }
  PendingCounts& pending() noexcept { return pending_; }
  const PendingCounts& pending() const noexcept { return pending_; }
  WorkerFiles& worker_files() noexcept { return worker_files_; }

  // Facts about the running environment, for the report: a value stored under its key (replacing
  // an earlier one), and the facts read; false when a holder failed.
  void put_context(std::string_view key, std::string_view value);
  template <class F>
  bool read_context(F&& f) const {
    return context_.read(std::forward<F>(f));
  }

  // In the child of a fork: fresh locks for the members another thread held at the fork, and the
  // counts in memory left to the parent.
  void reset_in_forked_child() noexcept;

 private:
  const std::string lib_;
  const std::string version_;
  const TelemetryEnvironment environment_;
  const std::optional<Catalog> catalog_;
  MonoTime session_start_;
  std::atomic<MonoTime> last_flush_;
  std::atomic<bool> on_{false};
  // How many answers this process gave, shifted left by one, and in the lowest bit whether the latest
  // was a "no": one word, so that an earlier answer can never overwrite what a later one said.
  std::atomic<std::uint64_t> answers_{0};
  FeatureNames feature_names_;
  Guarded<Context> context_;
  PendingCounts pending_;
  WorkerFiles worker_files_;
};

// The environment of this process: the state folder, the real environment variables, the
// standard transport, the account key and device identity of the store, the wall clock and the
// built-in signing keys.
TelemetryEnvironment telemetry_environment();

// A handle for the library, evaluated once (on this thread). A schema that does not load, or whose
// `lib` is not this library's, leaves the handle without a catalog. No worker is started here.
std::shared_ptr<TelemetryState> new_telemetry_state(std::string lib, std::string version,
                                                    std::string_view catalog_text, TelemetryEnvironment env);

// Adds names to one registry (created when missing; a name already there is not doubled). A
// registry whose holder failed takes none.
void register_feature_names(TelemetryState& state, std::string_view registry,
                            std::span<const std::string_view> names) noexcept;

// The value of an allowed variable, trimmed of white space and with ASCII letters lower-cased.
std::optional<std::string> read_env(const TelemetryEnvironment& env, std::string_view name);
// KESTOVA_TELEMETRY 0/no/off/false; else DO_NOT_TRACK 1/true; else CI 1/true unless
// KESTOVA_TELEMETRY is exactly 1.
bool environment_opt_out(const TelemetryEnvironment& env);

// The installation's pseudonymous id: the first 32 hex digits of HMAC-SHA256 keyed with the device
// id over the telemetry label.
std::string pseudonymous_id(std::string_view device_id);
// Whether the installation with this pseudonymous id falls in the policy's sample.
bool sampled_in(const TelemetryPolicy& policy, std::string_view tid);

// Whether a marker exists in `auth` (its metadata can be read, links followed); never in a state
// folder or `auth` that is not used (store::auth_entry_exists).
bool marker_exists(const TelemetryEnvironment& env, const char* name) noexcept;
inline constexpr const char kOptOutMarker[] = "telemetry.off";
inline constexpr const char kAskedMarker[] = "telemetry.asked";

// The mark of the latest answer in the state folder's `auth` (open, or found from the environment);
// none when the look failed for a reason other than there being no marker or no `auth` (no
// descriptor left, an I/O error, no memory): nothing can be told of the answers then.
std::optional<AnswerMark> answer_mark(int auth_fd) noexcept;
std::optional<AnswerMark> answer_mark(const TelemetryEnvironment& env) noexcept;

// Whether an opt-out stands now: the environment's, this process's "no", or the marker (which
// another process may have written since the last evaluation). Looks at the disk: meant for the
// file work, never for the counting of a call.
bool opted_out(const TelemetryState& state);

// Evaluates the state afresh from the environment, the markers, the account key, this process's
// "no", the status file, the policy and the device identity; sets `on` to whether the code is On.
// After a "no" of this process it is never On, marker or not (local_off where the account key
// would let it go further). In local_off by the marker it also removes every counter file.
TelemetryStateCode compute_state(TelemetryState& state);

// In the child of a fork: fresh locks for the members another thread held at the fork, the counts
// in memory left to the parent (which still holds and flushes them), and the telemetry file lock,
// when a thread of the parent held it at the fork, let go of.
void reset_after_fork(TelemetryState& state) noexcept;

}  // namespace kd::telemetry
