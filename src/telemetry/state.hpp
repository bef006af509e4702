// One usage-telemetry handle: what the telemetry of one library knows in one process (its schema,
// the outside world it reaches, the feature names, the context, the counts not yet on disk, and
// whether counting is on), and the evaluation of the ten-valued telemetry state.
//
// Nothing here reports an error to its caller: every failure becomes an absent value and, through
// compute_state, a state code. Functions that return a value may throw std::bad_alloc; those that
// return nothing never throw.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "client/signed.hpp"
#include "common/rfc3339.hpp"
#include "telemetry/catalog.hpp"
#include "telemetry/counters.hpp"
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

// A value behind a mutex of its own that remembers a holder that failed: an exception leaving while
// the lock is held marks the value, and every later holder leaves it alone.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs f(value) with the lock held and returns true; returns false without running f when a
  // holder failed before. An exception from f marks the value and goes on to the caller.
  template <class F>
  bool with(F&& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed()) return false;
    try {
      std::forward<F>(f)(value_);
    } catch (...) {
      failed_.store(true, std::memory_order_release);
      throw;
    }
    return true;
  }

  // Whether a holder failed; readable without the lock (the mark is never taken back).
  bool failed() const noexcept { return failed_.load(std::memory_order_acquire); }

  // In the child of a fork. A lock held at the fork belongs to a thread the child does not have:
  // it would never be released, and the value it guarded may be half changed. Such a value is
  // given a fresh lock and treated like one whose holder failed. Returns whether the value is
  // usable.
  bool reset_in_forked_child() noexcept {
    if (mutex_.try_lock()) {
      mutex_.unlock();
      return !failed();
    }
    new (&mutex_) std::mutex();
    failed_.store(true);
    return false;
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> failed_{false};
  T value_{};
};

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

// A number no registries of any handle of the process had before; recording keys what it derived
// from the registries on it.
std::uint64_t fresh_registries_version() noexcept;

// No two of the guarded members are ever locked together, and the cross-process file lock is only
// taken while none of them is held. `worker_files` comes before the guarded members: the worker
// takes one while it holds it, no holder of one takes it. Holding `worker_files`, the worker only
// tries the file lock; when it has to wait for it, it lets go of `worker_files` first and takes it
// back once the lock is held. So nothing ever waits for the file lock while holding `worker_files`,
// and the session's end, which takes `worker_files`, waits for no other process.
struct TelemetryState {
  TelemetryState(std::string lib_id, std::string lib_version, TelemetryEnvironment env)
      : lib(std::move(lib_id)), version(std::move(lib_version)), environment(std::move(env)) {}

  const std::string lib;
  const std::string version;
  const TelemetryEnvironment environment;
  std::optional<Catalog> catalog;  // set at opening, read without a lock afterwards
  MonoTime session_start;
  Guarded<Registries> registries;  // feature names by registry, filled by the module at opening
  // Changes with every registration, once its names are in (written with the registries' lock
  // held, read without it).
  std::atomic<std::uint64_t> registries_version{fresh_registries_version()};
  Guarded<Context> context;   // facts about the running environment, for the report
  Guarded<Counters> pending;  // counts not yet merged into the counter file
  // Moves on whenever entries leave `pending` (taken by a flush, dropped), so that recording knows
  // which entries it found earlier are still there. Read and written with pending's lock held.
  std::uint64_t pending_generation = 0;
  // When the counts were last flushed. Nothing done with it can fail, so it needs no failure
  // mark, and an atomic does for a lock.
  std::atomic<MonoTime> last_flush{};
  // Written by compute_state and cleared by disable_telemetry; read without a lock.
  std::atomic<bool> on{false};
  // Held by the worker while it works on files, let go around each request and each wait for the
  // file lock. The session's end closes it and the worker touches no file afterwards: the
  // interpreter's exit, which follows, does not wait for the worker, and a write cut off halfway
  // would leave its temporary file in `auth` for good.
  std::mutex worker_files;
  bool worker_files_closed = false;  // read and written with worker_files held
};

// Lets go of a held lock for its own lifetime and takes it back; with none, does nothing.
class Unlocked {
 public:
  explicit Unlocked(std::unique_lock<std::mutex>* held) : held_(held) {
    if (held_ != nullptr) held_->unlock();
  }
  ~Unlocked() {
    if (held_ != nullptr) held_->lock();
  }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

 private:
  std::unique_lock<std::mutex>* held_;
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

// The `auth` folder of the environment's state folder.
std::filesystem::path auth_folder(const TelemetryEnvironment& env);
// Whether a marker exists in `auth` (its metadata can be read, links followed); never in a state
// folder or `auth` that is not used (store::auth_entry_exists).
bool marker_exists(const TelemetryEnvironment& env, const char* name) noexcept;
inline constexpr const char kOptOutMarker[] = "telemetry.off";
inline constexpr const char kAskedMarker[] = "telemetry.asked";

// Evaluates the state afresh from the environment, the markers, the account key, the status file,
// the policy and the device identity; sets `on` to whether the code is On. In local_off it also
// removes every counter file.
TelemetryStateCode compute_state(TelemetryState& state);

// In the child of a fork: fresh locks for the members another thread held at the fork, the counts
// in memory left to the parent (which still holds and flushes them), and the telemetry file lock,
// when a thread of the parent held it at the fork, let go of.
void reset_after_fork(TelemetryState& state) noexcept;

}  // namespace kd::telemetry
