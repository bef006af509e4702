#include "telemetry/worker.hpp"

#include <pthread.h>

#include <algorithm>
#include <optional>

#include "common/bytes.hpp"
#include "crypto/crypto.hpp"
#include "store/state_files.hpp"
#include "store/state_folder.hpp"
#include "telemetry/files.hpp"
#include "telemetry/quiet_thread.hpp"
#include "telemetry/recording.hpp"
#include "telemetry/report.hpp"
#include "telemetry/sync.hpp"

namespace kd::telemetry {
namespace {

constexpr std::string_view kThreadNamePrefix = "kestova-telemetry-";
// Linux keeps 16 bytes of a thread name, the terminating zero included, and refuses longer ones.
constexpr std::size_t kThreadNameBytes = 15;

// Counts whose period began longer ago than this are dropped unsent.
constexpr std::int64_t kStaleCountersSeconds = 604799;
// When to try again after a refusal or a failure.
constexpr std::uint64_t kRetrySeconds = 21600;          // any unexpected reply, no response included
constexpr std::uint64_t kLeastTooManySeconds = 3600;    // 429, and 429 without retry-after
constexpr std::uint64_t kUnavailableSeconds = 86400;    // 503 without retry-after
constexpr std::uint64_t kDeclinedValidSeconds = 86400;  // 403 without retry-after

// What a send needs besides the counts; none when the pass cannot send.
struct SendTarget {
  std::string endpoint;
  std::string api_key;
  PolicyKey key;  // the policy's first key seals the report
  std::string device_id;
  std::uint64_t min_interval_seconds = 0;
};

std::optional<SendTarget> send_target(const TelemetryState& state) {
  const TelemetryEnvironment& env = state.environment();
  const MachineState status = read_status_file(env.home);
  if (!status.policy) return std::nullopt;
  std::optional<std::string> endpoint = effective_endpoint(*status.policy, env.endpoint_override);
  std::optional<std::string> api_key = env.api_key();
  if (!endpoint || !api_key || status.policy->keys.empty()) return std::nullopt;
  std::optional<std::string> device_id = env.device_id();
  if (!device_id) return std::nullopt;
  return SendTarget{std::move(*endpoint), std::move(*api_key), status.policy->keys.front(),
                    std::move(*device_id), status.policy->min_interval_seconds};
}

// Whether at least `interval` whole seconds passed from `then` to now; a `then` later than now is
// too recent.
bool elapsed_at_least(UtcTime then, UtcTime now, std::uint64_t interval) {
  const std::int64_t elapsed = whole_seconds_between(then, now);
  return elapsed >= 0 && static_cast<std::uint64_t>(elapsed) >= interval;
}

// The snapshot to send and its sequence number, decided under the file lock; none when no report is
// due or the session ended while the lock was waited for. Counts of a period that began over a
// week ago are dropped here (and with an opt-out found meanwhile, the pass ends).
std::optional<std::pair<Counters, std::uint64_t>> take_snapshot(TelemetryState& state,
                                                                const SendTarget& target, UtcTime now,
                                                                WorkerFiles::Hold& files) {
  const TelemetryEnvironment& env = state.environment();
  const std::optional<TelemetryLock> lock = lock_telemetry_files(env.home, &files);
  if (files.ended()) return std::nullopt;
  // A file that is there but cannot be read is neither cleared nor sent from: a later pass finds it.
  std::optional<LibState> read = read_counter_file_for_update(env.home, state.lib());
  if (!read) return std::nullopt;
  LibState file = std::move(*read);
  if (file.counters.since && whole_seconds_between(*file.counters.since, now) > kStaleCountersSeconds) {
    file.counters = Counters{};
    if (!write_counter_file_unless_opted_out(state, file)) return std::nullopt;
  }
  if (file.last_sent_at && !elapsed_at_least(*file.last_sent_at, now, target.min_interval_seconds))
    return std::nullopt;
  if (file.retry_at && now < *file.retry_at) return std::nullopt;
  if (nothing_counted(file.counters)) return std::nullopt;
  return std::pair{std::move(file.counters), add_counts(file.seq, 1)};
}

// Removes the temporary files that processes killed in the middle of a write or a "yes" left in
// `auth` (store::remove_stale_temporary_files: only those untouched for an hour, never one a write
// or a "yes" may still be using, nor a marker a "no", which takes no lock, is putting in place).
// Under the file lock, so that no cycle of the telemetry's files is under way meanwhile; nothing
// without it, or once the session ended while it was waited for. A failure skips only this step.
// The hour is measured by the file system's clock, the one that stamped the files, through the time
// it stamps on the lock file: the process's own clock may run hours ahead of it (set wrong, a folder
// stamped by another machine, a faked time), and would take a file made moments ago for stale.
// Without that time, nothing is removed.
void remove_leftover_temporary_files(const TelemetryState& state, WorkerFiles::Hold& files) noexcept {
  try {
    const TelemetryEnvironment& env = state.environment();
    const std::optional<TelemetryLock> lock = lock_telemetry_files(env.home, &files);
    if (files.ended() || !lock) return;
    const std::optional<UtcTime> now = lock->stamp_file_system_time();
    if (!now) return;
    if (const auto dirs = store::open_auth_dir(env.home))
      store::remove_stale_temporary_files(dirs->auth_fd.get(), *now);
  } catch (...) {
    // The files wait for a later pass.
  }
}

}  // namespace

bool record_reply(LibState& file, MachineState& status, const HttpReply& reply, const Counters& snapshot,
                  std::uint64_t sent_seq, const std::string& fingerprint, UtcTime now) {
  switch (reply.status) {
    case 202:
      subtract_sent(file.counters, snapshot);
      file.seq = sent_seq;
      file.last_sent_at = now;
      file.retry_at.reset();
      return false;
    case 401:
      file.counters = Counters{};
      status.key_sha256 = fingerprint;
      status.consent = "invalid_key";
      status.consent_until = add_seconds_saturating(now, kInvalidKeyValidSeconds);
      return true;
    case 403:
      file.counters = Counters{};
      status.key_sha256 = fingerprint;
      status.consent = "declined";
      status.consent_until = add_seconds_saturating(now, reply.retry_after.value_or(kDeclinedValidSeconds));
      return true;
    case 413:
      subtract_sent(file.counters, snapshot);
      return false;
    case 422:
      subtract_sent(file.counters, snapshot);
      status.policy_at.reset();  // the next sync fetches the policy again
      return false;
    case 429:
      file.retry_at =
          add_seconds_saturating(now, std::max(reply.retry_after.value_or(0), kLeastTooManySeconds));
      return false;
    case 503:
      file.retry_at = add_seconds_saturating(now, reply.retry_after.value_or(kUnavailableSeconds));
      return false;
    default:
      file.retry_at = add_seconds_saturating(now, kRetrySeconds);
      return false;
  }
}

namespace {

void worker_pass(TelemetryState& state) {
  const TelemetryEnvironment& env = state.environment();
  WorkerFiles::Hold files(state.worker_files());
  const auto ended = [&files] { return files.ended(); };
  if (ended()) return;
  sync_with_server(state, false, &files);
  if (ended() || compute_state(state) != TelemetryStateCode::On) return;
  flush_counters(state, files);
  sync_with_server(state, true, &files);
  if (ended() || compute_state(state) != TelemetryStateCode::On) return;
  remove_leftover_temporary_files(state, files);
  if (ended()) return;

  const UtcTime now = env.clock();
  const std::optional<SendTarget> target = send_target(state);
  if (!target || !env.transport) return;
  auto snapshot = take_snapshot(state, *target, now, files);
  if (!snapshot) return;
  const auto& [counters, sent_seq] = *snapshot;

  const std::string report = build_report(state, counters, sent_seq, pseudonymous_id(target->device_id), now);
  const auto sealed = seal_report(as_bytes(report), target->key.kid, target->key.pk);
  if (!sealed) return;
  // An opt-out made while the pass ran (telemetry_disable() on another thread, or another process
  // writing the marker) stops the report at the last moment.
  if (!state.on() || opted_out(state)) return;
  HttpReply reply;
  {
    const Unlocked during_request(&files);
    reply = env.transport->post_json(target->endpoint, target->api_key, sealed_report_json(*sealed));
  }
  // The session ended during the request: the answer goes unrecorded, as when the exit cuts the
  // pass short, and the counts wait in the file for a later process.
  if (ended()) return;

  const std::optional<TelemetryLock> lock = lock_telemetry_files(env.home, &files);
  if (ended()) return;  // while the lock was waited for
  // Either file there but unreadable: neither is written (one written alone would leave the two
  // telling different stories), and the answer goes unrecorded as when the session ends during the
  // request; the counts wait in the file for a later report.
  std::optional<LibState> file = read_counter_file_for_update(env.home, state.lib());
  std::optional<MachineState> status = file ? read_status_file_for_update(env.home) : std::nullopt;
  LibState changed_file = file.value_or(LibState{});
  MachineState changed_status = status.value_or(MachineState{});
  const bool withdrawn = record_reply(changed_file, changed_status, reply, counters, sent_seq,
                                      crypto::sha256_hex(as_bytes(target->api_key)), now);
  if (file && status) {
    // A "no" said while the report travelled leaves no counter file; the status file is not one.
    (void)write_counter_file_unless_opted_out(state, changed_file);
    write_status_file(env.home, changed_status);
  }
  // Refused for the key or the consent: this process counts nothing more, recorded or not.
  if (withdrawn) state.set_on(false);
}

}  // namespace

std::string worker_thread_name(std::string_view lib) {
  std::string name(kThreadNamePrefix);
  name.append(lib);
  if (name.size() > kThreadNameBytes) name.resize(kThreadNameBytes);
  return name;
}

bool start_worker(const std::shared_ptr<TelemetryState>& state) noexcept {
  try {
    // The thread's reference to the state goes when the pass ends.
    return start_quiet_thread([state, name = worker_thread_name(state->lib())] {
      (void)::pthread_setname_np(::pthread_self(), name.c_str());
      run_worker(*state);
    });
  } catch (...) {
    return false;
  }
}

void run_worker(TelemetryState& state) noexcept {
  try {
    worker_pass(state);
  } catch (...) {
    // The pass ends quietly; what it wrote so far stays.
  }
}

}  // namespace kd::telemetry
