#include "telemetry/consent.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "store/state_files.hpp"
#include "store/state_folder.hpp"
#include "telemetry/files.hpp"
#include "telemetry/recording.hpp"

namespace kd::telemetry {
namespace {

// Markers are empty, so they get the ordinary mode a user's files get.
constexpr mode_t kMarkerMode = 0666;

constexpr std::array<std::string_view, 3> kRuntimes = {"script", "jupyter", "ipython"};
constexpr std::array<std::string_view, 5> kHosts = {"local", "colab", "cloud", "kaggle", "databricks"};
constexpr std::array<std::string_view, 2> kLangs = {"vi", "en"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& values, std::string_view value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// "3." then one or two digits.
bool python_version(std::string_view v) {
  return (v.size() == 3 || v.size() == 4) && v.starts_with("3.") && digit(v[2]) &&
         (v.size() == 3 || digit(v[3]));
}

// The owner-only `auth` folder (created with the state folder when missing, never through a
// link), or none.
std::optional<store::StoreDirs> auth_dirs(const TelemetryState& state) {
  auto dirs = store::ensure_auth_dir(state.environment().home);
  if (!dirs) return std::nullopt;
  return std::move(dirs).value();
}

// Whether the open `auth` holds an entry of this name (a link counts as one, never followed).
bool entry_exists(int auth_fd, const char* name) noexcept {
  struct stat st;
  return ::fstatat(auth_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The file lock, taken before a "no" is taken back. A write of a counter file under way when the
// "no" came (a flush or a worker's pass of any process, which holds the file lock throughout) is
// let finish first: it then still finds the "no" once its file is in place and removes it, so
// counts from before the "no" never come back with the "yes". A holder that changes none of the
// telemetry's documents is given up on as the exit gives up on it. Without the marker there is no
// "no" to take back, and without the lock file nobody holds the lock: then nothing is waited for,
// or created.
BoundedLock writers_done(const TelemetryState& state, int auth_fd) {
  if (!entry_exists(auth_fd, kOptOutMarker) || !entry_exists(auth_fd, kLockFileName)) return {};
  return lock_telemetry_files_within(state.environment().home, kFinishLockWait, kFinishLockTotalWait);
}

// Puts a new empty marker in place of a marker file, or where nothing has its name, so that every
// answer leaves a file of its own (see AnswerMark). Anything else under the name (a link, a pipe) is
// left as it is, and nothing is ever opened through it.
void write_marker(const store::StoreDirs& dirs, const char* name) noexcept {
  struct stat st;
  if (::fstatat(dirs.auth_fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) return;
  (void)store::put_empty_file(dirs.auth_fd.get(), name, kMarkerMode);
}

// What a "yes" made of the opt-out marker.
enum class OptOut : std::uint8_t {
  None,       // there was none to take back
  TakenBack,  // removed
  Stands,     // a later answer came meanwhile, or the marker could not be looked at or removed
};

// Removes the opt-out marker for this process's "yes" of number `answer`, once the writes under way
// are done, unless a later answer came meanwhile: another "yes" or "no" of this process, or a "no"
// of any process, which puts a marker of its own in place (left standing: the last answer holds).
OptOut take_back_opt_out(const TelemetryState& state, int auth_fd, std::uint64_t answer) {
  // The marker as it is before the wait, held open through it: a "no" said during the wait puts a
  // new file in its place, which can never get the held one's inode, so it is never taken for the
  // marker seen here, even where the file system keeps whole seconds.
  const auto seen = store::hold_entry(auth_fd, kOptOutMarker);
  if (!seen) return OptOut::Stands;  // an opt-out that cannot be looked at is left as it is
  if (!*seen) return OptOut::None;
  const BoundedLock writers = writers_done(state, auth_fd);
  return state.latest_answer_here(answer) && store::remove_unless_replaced(auth_fd, kOptOutMarker, **seen)
             ? OptOut::TakenBack
             : OptOut::Stands;
}

// Marks the question settled anew. Counts in memory made before an answer that this process has not
// seen yet (another process's) go; those made under the latest answer keep counting under this one.
void settle_question(TelemetryState& state, const store::StoreDirs& dirs) {
  const std::optional<AnswerMark> before = answer_mark(dirs.auth_fd.get());
  write_marker(dirs, kAskedMarker);
  (void)state.pending().answered(before, answer_mark(dirs.auth_fd.get()));
}

}  // namespace

void mark_asked(TelemetryState& state) noexcept {
  try {
    if (const auto dirs = auth_dirs(state)) settle_question(state, *dirs);
  } catch (...) {
  }
}

void enable_telemetry(TelemetryState& state) noexcept {
  const TelemetryState::AnswerHere answer = state.answer_here(false);
  try {
    if (const auto dirs = auth_dirs(state)) {
      const int auth = dirs->auth_fd.get();
      const OptOut opt_out = take_back_opt_out(state, auth, answer.number);
      // A "yes" that takes no "no" back (none on disk, none of this process's in force) where the
      // question is settled already leaves the mark as it is: every running process watches it, and
      // a new one would cost them all their counts in memory.
      const bool takes_back_a_no = opt_out == OptOut::TakenBack || answer.after_no;
      if (opt_out != OptOut::Stands && state.latest_answer_here(answer.number) &&
          (takes_back_a_no || !entry_exists(auth, kAskedMarker))) {
        settle_question(state, *dirs);
      }
    }
  } catch (...) {
  }
  try {
    (void)compute_state(state);
  } catch (...) {
  }
}

void disable_telemetry(TelemetryState& state) noexcept {
  // First, and whatever the disk does next: nothing more is counted, flushed or sent from here.
  (void)state.answer_here(true);
  state.set_on(false);
  try {
    if (const auto dirs = auth_dirs(state)) {
      // A marker of its own even where one stands: a "yes" still waiting to take back an earlier one
      // then leaves this one in place.
      write_marker(*dirs, kOptOutMarker);
      settle_question(state, *dirs);
      drop_counter_files(dirs->auth_fd.get());
    }
    (void)state.pending().take();
  } catch (...) {
    // The counts in memory that could not be dropped are never written: every flush finds the "no".
  }
}

bool consent_needed(const TelemetryState& state) {
  const TelemetryEnvironment& env = state.environment();
  if (state.catalog() == nullptr || environment_opt_out(env)) return false;
  const auto said = read_env(env, "KESTOVA_TELEMETRY");
  if (said == "1" || said == "on" || said == "yes" || said == "true") return false;
  // An answer of this process holds where its marker could not be written (a read-only folder):
  // the question is never put twice in one process.
  if (state.answered_here() || marker_exists(env, kOptOutMarker)) return false;
  return !marker_exists(env, kAskedMarker);
}

bool context_accepted(std::string_view key, std::string_view value) noexcept {
  if (key == "py") return python_version(value);
  if (key == "runtime") return listed(kRuntimes, value);
  if (key == "host") return listed(kHosts, value);
  if (key == "lang") return listed(kLangs, value);
  return false;
}

void set_context(TelemetryState& state, std::string_view key, std::string_view value) noexcept {
  if (!context_accepted(key, value)) return;
  try {
    state.put_context(key, value);
  } catch (...) {
  }
}

TelemetryStatus status_snapshot(TelemetryState& state) {
  TelemetryStatus status;
  status.lib = state.lib();
  status.state = compute_state(state);
  const LibState file = read_counter_file(state.environment().home, state.lib());
  status.pending = !nothing_counted(file.counters);
  status.last_sent_at = file.last_sent_at;
  return status;
}

}  // namespace kd::telemetry
