/*
 * Holds a library's telemetry state in a process and decides whether counting is on. evaluate
 * applies its rules to one reading of the status file and the clock, reads the stored key and
 * device id only once no opt-out applies, and compute_state stores the verdict as the on flag.
 * PendingCounts keeps the counts in memory together with the answer mark they began at, so counts
 * made while the asked marker changed are dropped rather than handed out. A Taken that carries the
 * session settles it as written or uncounted when it ends. After a fork the child drops the
 * inherited counts and starts a session of its own.
 */
#include "telemetry/state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <exception>

#include "common/build_settings.hpp"
#include "common/bytes.hpp"
#include "common/text.hpp"
#include "crypto/crypto.hpp"
#include "store/account_key.hpp"
#include "store/identity.hpp"
#include "store/state_files.hpp"
#include "store/state_folder.hpp"
#include "telemetry/documents.hpp"
#include "telemetry/files.hpp"

namespace kd::telemetry {
namespace {

// The only variables the telemetry reads from the process environment.
constexpr std::array<std::string_view, 4> kAllowedVariables = {"CI", "DO_NOT_TRACK", "KESTOVA_TELEMETRY",
                                                               "KESTOVA_TELEMETRY_URL"};

// A stored policy is used for a day after its refresh.
constexpr std::int64_t kPolicyFreshSeconds = 86400;
// The sample is drawn over this many buckets of the installation id.
constexpr std::uint64_t kSampleBuckets = 10000;
// 32 hex digits keep the first 16 bytes of the tag.
constexpr std::size_t kPseudonymousIdDigits = 32;

// Indexed by the numeric value of TelemetryStateCode in state_name, so this order must follow the
// enumerators.
constexpr std::array<std::string_view, 10> kStateNames = {
    "env_off",          "local_off",          "no_key",  "policy_off", "sampled_out", "consent_unset",
    "consent_declined", "server_unavailable", "pending", "on"};

// An unset value never matches.
bool one_of(const std::optional<std::string>& value, std::initializer_list<std::string_view> words) {
  return value && std::find(words.begin(), words.end(), *value) != words.end();
}

// A name outside the list reads as unset even when set, and so does a value that is not valid
// UTF-8.
std::optional<std::string> process_variable(std::string_view name) {
  if (std::find(kAllowedVariables.begin(), kAllowedVariables.end(), name) == kAllowedVariables.end())
    return std::nullopt;
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Unset when the read fails, when no credential is stored or when the token is blank after
// trimming; a token that is kept is returned untrimmed.
std::optional<std::string> stored_api_key(const std::filesystem::path& home) {
  auto credential = store::read_api_key(store::store_context(home));
  if (!credential || !*credential) return std::nullopt;
  std::string& token = (*credential)->token;
  if (trim_white_space(token).empty()) return std::nullopt;
  return std::move(token);
}

// An empty id counts as none.
std::optional<std::string> stored_device_id(const std::filesystem::path& home) {
  auto id = store::resolve_device_id(home);
  if (!id || id->empty()) return std::nullopt;
  return std::move(id).value();
}

// The rules of compute_state, first match wins.
TelemetryStateCode evaluate(const TelemetryState& state) {
  using enum TelemetryStateCode;
  const TelemetryEnvironment& env = state.environment();
  // Read once per evaluation, so every rule below sees the same file contents and the same time.
  const MachineState status = read_status_file(env.home);
  const UtcTime now = env.clock();

  // A schema that failed to load, or belongs to another library, turns telemetry off the same way
  // an environment opt-out does.
  if (state.catalog() == nullptr || environment_opt_out(env)) return EnvOff;
  if (marker_exists(env, kOptOutMarker)) {
    // Repeated on every evaluation, so files another process wrote meanwhile go too.
    if (const auto dirs = store::open_auth_dir(env.home)) drop_counter_files(dirs->auth_fd.get());
    return LocalOff;
  }

  // The key is only read once no opt-out applies.
  const std::optional<std::string> key = env.api_key();
  if (!key) return NoKey;
  // The status file's consent counts only when it was written for this key, compared by its
  // SHA-256 hex.
  const bool matched = status.key_sha256 && *status.key_sha256 == crypto::sha256_hex(as_bytes(*key));
  // An invalid_key verdict recorded for another key does not stop this one.
  if (matched && status.consent == "invalid_key") return NoKey;
  // A "no" of this process holds where the marker could not be written: every state from here on
  // could count or ask, and becomes local_off (other processes, which did not say it, keep their
  // files).
  if (state.declined_here()) return LocalOff;

  if (!status.policy || !status.policy_at) return PolicyOff;
  // A refresh time in the future counts as fresh.
  if (whole_seconds_between(*status.policy_at, now) >= kPolicyFreshSeconds) return PolicyOff;
  if (!policy_allows_lib(*status.policy, state.lib(), env.endpoint_override)) return PolicyOff;
  const std::optional<std::string> device = env.device_id();
  // A missing device id gives PolicyOff, not SampledOut.
  if (!device) return PolicyOff;

  // The sample is drawn over the pseudonymous id, never over the raw device id.
  if (!sampled_in(*status.policy, pseudonymous_id(*device))) return SampledOut;

  // Consent recorded for another key, lacking an end or expired is Pending, before its value is
  // looked at.
  if (!matched || !status.consent_until || *status.consent_until <= now) return Pending;
  if (!status.consent) return ConsentUnset;
  // Granted consent while the service is not accepting reads as ServerUnavailable.
  if (*status.consent == "granted") return status.accepting ? On : ServerUnavailable;
  if (*status.consent == "declined") return ConsentDeclined;
  if (*status.consent == "unavailable") return ServerUnavailable;
  // Any unrecognised consent value falls back to ConsentUnset.
  return ConsentUnset;
}

// The schema, when it loads and is this library's.
std::optional<Catalog> library_catalog(std::string_view text, std::string_view lib) {
  auto catalog = load_catalog(text);
  if (!catalog || catalog->lib != lib) return std::nullopt;
  return std::move(catalog).value();
}

}  // namespace

MonoClock::time_point MonoClock::now() noexcept {
  timespec ts{};
  (void)::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  // The result of clock_gettime is ignored; when the call fails, the zeroed timespec gives the
  // epoch of the clock.
  return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

std::uint64_t fresh_generation() noexcept {
  static std::atomic<std::uint64_t> last{0};
  // Starts at 1, so 0 is never handed out; relaxed order suffices because only uniqueness is
  // needed.
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

void FeatureNames::add(std::string_view registry, std::span<const std::string_view> names) {
  registries_.with([&](Registries& registries) {
    auto it = registries.find(registry);
    // A registry is created on its first add.
    if (it == registries.end()) it = registries.emplace(std::string(registry), ValueSet{}).first;
    for (std::string_view name : names) it->second.emplace(name);
    // Bumped inside the lock on every add, even one with no names.
    version_.store(fresh_generation(), std::memory_order_release);
  });
}

bool PendingCounts::merge(const Counters& counts) {
  // Returns false when the counts' lock could not be had, leaving them unmerged.
  return held_.with([&](Held& held) { merge_counters(held.counts, counts); });
}

std::optional<Counters> PendingCounts::take() {
  Counters taken;
  if (!held_.with([&](Held& held) {
        taken = std::move(held.counts);
        // drop_counts resets what the move left behind; nullopt means the lock could not be had
        // and nothing was taken.
        held.drop_counts();
      })) {
    return std::nullopt;
  }
  return taken;
}

std::optional<PendingCounts::Taken> PendingCounts::take_unless_answered(const AnswerMark& now) {
  Taken taken;
  if (!held_.with([&](Held& held) {
        // Counts are handed over only when they began at the same mark as now; otherwise the
        // marker changed meanwhile and they are dropped.
        if (held.began && *held.began == now) {
          taken.counts = std::exchange(held.counts, Counters{});
          // A new generation marks the start of a new counting period.
          held.generation = fresh_generation();
          if (held.session == Session::InCounts) {
            held.session = Session::Taken;
            // The Taken points back here so that its end settles the session as written or
            // uncounted.
            taken.session_of_ = this;
          }
        } else {
          held.drop_counts();
        }
        // Either way, the next period begins at now.
        held.began = now;
      })) {
    return std::nullopt;
  }
  return taken;
}

bool PendingCounts::answered(const std::optional<AnswerMark>& before,
                             const std::optional<AnswerMark>& after) {
  return held_.with([&](Held& held) {
    // Counts survive only when they began at the mark seen before; `after` becomes the new
    // beginning.
    if (!before || !held.began || *held.began != *before) held.drop_counts();
    held.began = after;
  });
}

void PendingCounts::settle_session(bool written) noexcept {
  try {
    (void)held_.with([&](Held& held) {
      // Only a taken session moves, to Written or back to Uncounted; every other state is left
      // alone.
      if (held.session == Session::Taken) held.session = written ? Session::Written : Session::Uncounted;
    });
  } catch (...) {
    // The counts' lock could not be had: the session stays as it was.
  }
}

PendingCounts::Taken::~Taken() {
  // A Taken dropped without written() returns the session to Uncounted, so a later flush counts it
  // again.
  if (session_of_ != nullptr) session_of_->settle_session(false);
}

void PendingCounts::Taken::written() noexcept {
  if (session_of_ != nullptr) session_of_->settle_session(true);
  // Cleared so that the destructor does not undo the settlement.
  session_of_ = nullptr;
}

bool PendingCounts::begin_at(const std::optional<AnswerMark>& mark) {
  return held_.with([&](Held& held) { held.began = mark; });
}

void PendingCounts::reset_in_forked_child() noexcept {
  // When the lock cannot be reset, the inherited state is left untouched.
  if (!held_.reset_in_forked_child()) return;
  try {
    (void)held_.with([](Held& held) {
      held.drop_counts();
      // The child's own session has not been counted yet.
      held.session = Session::Uncounted;
    });
  } catch (...) {
  }
}

TelemetryState::TelemetryState(std::string lib, std::string version, std::string_view catalog_text,
                               TelemetryEnvironment env)
    : lib_(std::move(lib)),
      version_(std::move(version)),
      environment_(std::move(env)),
      catalog_(library_catalog(catalog_text, lib_)),
      session_start_(MonoClock::now()),
      last_flush_(session_start_) {}

TelemetryState::AnswerHere TelemetryState::answer_here(bool declined) noexcept {
  std::uint64_t seen = answers_.load();
  std::uint64_t next = 0;
  do {
    // Bit 0 holds whether the last answer was a decline and the higher bits count answers. With
    // seen 5 (two answers, the last a decline) and declined false: ((2+1)<<1)|0 = 6.
    next = (((seen >> 1) + 1) << 1) | (declined ? 1 : 0);
  } while (!answers_.compare_exchange_weak(seen, next));
  // Returns the new count and whether the previous answer was a decline; the loop retries with the
  // value seen when another thread got in first.
  return AnswerHere{next >> 1, (seen & 1) != 0};
}

void TelemetryState::put_context(std::string_view key, std::string_view value) {
  // A later value for a key replaces the earlier one.
  context_.with([&](Context& context) { context.insert_or_assign(std::string(key), std::string(value)); });
}

void TelemetryState::reset_in_forked_child() noexcept {
  // The child is a process of its own, with a session of its own, which begins at the fork.
  session_start_ = MonoClock::now();
  feature_names_.reset_in_forked_child();
  (void)context_.reset_in_forked_child();
  pending_.reset_in_forked_child();
  worker_files_.reset_in_forked_child();
}

std::string_view state_name(TelemetryStateCode code) noexcept {
  const auto i = static_cast<std::size_t>(code);
  // An out-of-range code reads as "env_off".
  return i < kStateNames.size() ? kStateNames[i] : std::string_view("env_off");
}

TelemetryEnvironment telemetry_environment() {
  // Before the transport brings in libcurl, which initialises OpenSSL too.
  crypto::init_without_exit_cleanup();
  TelemetryEnvironment env;
  env.home = store::home_folder();
  env.env_reader = process_variable;
  // The URL override is read only in builds whose kStoreBuildMode is nonzero.
  if (build::kStoreBuildMode != 0) env.endpoint_override = process_variable("KESTOVA_TELEMETRY_URL");
  env.transport = standard_transport();
  // The key and the device id are read afresh on each call, from the home folder found here.
  env.api_key = [home = env.home] { return stored_api_key(home); };
  env.device_id = [home = env.home] { return stored_device_id(home); };
  env.clock = utc_now;
  env.signing_keys = client::builtin_signing_keys();
  return env;
}

std::shared_ptr<TelemetryState> new_telemetry_state(std::string lib, std::string version,
                                                    std::string_view catalog_text, TelemetryEnvironment env) {
  auto state =
      std::make_shared<TelemetryState>(std::move(lib), std::move(version), catalog_text, std::move(env));
  try {
    (void)state->pending().begin_at(answer_mark(state->environment()));
    (void)compute_state(*state);
  } catch (...) {
    // Left off; the next evaluation starts again.
  }
  return state;
}

void register_feature_names(TelemetryState& state, std::string_view registry,
                            std::span<const std::string_view> names) noexcept {
  try {
    state.feature_names().add(registry, names);
  } catch (...) {
    // The registry is marked; its names are dropped.
  }
}

std::optional<std::string> read_env(const TelemetryEnvironment& env, std::string_view name) {
  std::optional<std::string> raw = env.env_reader(name);
  if (!raw) return std::nullopt;
  std::string value(trim_white_space(*raw));
  for (char& c : value) {
    // Only ASCII letters are lowered: " TRUE\n" becomes "true".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return value;
}

bool environment_opt_out(const TelemetryEnvironment& env) {
  const std::optional<std::string> telemetry = read_env(env, "KESTOVA_TELEMETRY");
  // An explicit off and DO_NOT_TRACK win even over KESTOVA_TELEMETRY=1.
  if (one_of(telemetry, {"0", "no", "off", "false"})) return true;
  if (one_of(read_env(env, "DO_NOT_TRACK"), {"1", "true"})) return true;
  // CI opts out unless KESTOVA_TELEMETRY is exactly "1": CI=true with KESTOVA_TELEMETRY=yes stays
  // off.
  if (one_of(read_env(env, "CI"), {"1", "true"})) return telemetry != "1";
  return false;
}

std::string pseudonymous_id(std::string_view device_id) {
  const auto tag = crypto::hmac_sha256(as_bytes(device_id), as_bytes(build::kTelemetryLabel));
  // Lowercase hex of the HMAC tag, cut to kPseudonymousIdDigits.
  return hex_lower(ByteView(tag.data(), tag.size())).substr(0, kPseudonymousIdDigits);
}

bool sampled_in(const TelemetryPolicy& policy, std::string_view tid) {
  const auto digest = crypto::sha256(as_bytes(tid));
  std::uint64_t head = 0;
  // The first 8 digest bytes, read big-endian, pick a bucket from 0 to 9999.
  for (std::size_t i = 0; i < 8; ++i) head = (head << 8) | digest[i];
  const auto bucket = static_cast<double>(head % kSampleBuckets);
  // A share that is NaN or infinite counts as 0; any other is clamped to [0, 1].
  const double share = std::isfinite(policy.sample) ? std::clamp(policy.sample, 0.0, 1.0) : 0.0;
  // With sample 0.25, buckets 0 to 2499 are in; sample 0 lets none in and sample 1 lets all in.
  return static_cast<double>(kSampleBuckets) * share > bucket;
}

bool marker_exists(const TelemetryEnvironment& env, const char* name) noexcept {
  return store::auth_entry_exists(env.home, name);
}

std::optional<AnswerMark> answer_mark(int auth_fd) noexcept {
  auto entry = store::hold_entry(auth_fd, kAskedMarker);
  // nullopt when the marker could not be examined; an empty mark when it does not exist.
  if (!entry) return std::nullopt;
  if (!*entry) return AnswerMark{};
  try {
    const struct stat& st = (*entry)->seen;
    // Keeping the descriptor open keeps the inode allocated, so its number is not reused while the
    // mark lives.
    auto held = std::make_shared<const store::KeptFd>(std::move((*entry)->fd));
    return AnswerMark{true, st.st_dev, st.st_ino, st.st_mtim, st.st_ctim, std::move(held)};
  } catch (...) {
    return std::nullopt;  // no memory to hold it
  }
}

std::optional<AnswerMark> answer_mark(const TelemetryEnvironment& env) noexcept {
  const auto dirs = store::open_auth_dir_for_update(env.home);
  if (!dirs) return std::nullopt;
  // A missing auth folder gives an empty mark; a failure to open it gives nullopt.
  return *dirs ? answer_mark((*dirs)->auth_fd.get()) : AnswerMark{};
}

bool opted_out(const TelemetryState& state) {
  const TelemetryEnvironment& env = state.environment();
  // Unlike evaluate, this ignores the key, the policy and the consent.
  return state.declined_here() || environment_opt_out(env) || marker_exists(env, kOptOutMarker);
}

TelemetryStateCode compute_state(TelemetryState& state) {
  const TelemetryStateCode code = evaluate(state);
  // Each evaluation updates the on flag, turning counting off as well as on.
  state.set_on(code == TelemetryStateCode::On);
  return code;
}

void reset_after_fork(TelemetryState& state) noexcept {
  state.reset_in_forked_child();
  // The state is reset before the inherited lock is released.
  release_lock_inherited_by_fork();
}

}  // namespace kd::telemetry
