// The telemetry's files in the `auth` folder of the state folder: the machine's status file, one
// counter file per library (both encrypted state files), the lock file that serialises their
// read-modify-write cycles across processes, and the removal of the counter files on opt-out.
//
// Nothing here reports an error: a file that cannot be read reads as the empty document, a write
// that fails leaves the previous file in place, a lock that cannot be taken is done without. The one
// exception is the reads of the cycles that write a document back (the *_for_update forms): there a
// file that is there but could not be read (no descriptor left, an I/O error) is none, and the cycle
// writes nothing rather than replace what it could not read.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/rfc3339.hpp"
#include "store/state_folder.hpp"
#include "telemetry/documents.hpp"
#include "telemetry/locks.hpp"

namespace kd::telemetry {

// State names of the two documents ("telemetry-status", "telemetry-{lib}").
inline constexpr std::string_view kStatusStateName = "telemetry-status";
std::string counter_state_name(std::string_view lib);

MachineState read_status_file(const std::filesystem::path& home);
std::optional<MachineState> read_status_file_for_update(const std::filesystem::path& home);
void write_status_file(const std::filesystem::path& home, const MachineState& state);

// A library id that is not an id names no file: it reads as empty and is never written. The write
// returns whether the file was put in place.
LibState read_counter_file(const std::filesystem::path& home, std::string_view lib);
std::optional<LibState> read_counter_file_for_update(const std::filesystem::path& home, std::string_view lib);
bool write_counter_file(const std::filesystem::path& home, std::string_view lib, const LibState& state);

inline constexpr char kLockFileName[] = "telemetry.lock";

// An exclusive advisory lock on `telemetry.lock`, held until the handle goes away. Taking it waits
// as long as another holder has it; a process must not take it twice.
class TelemetryLock {
 public:
  explicit TelemetryLock(store::UniqueFd fd) noexcept;
  TelemetryLock(TelemetryLock&& other) noexcept = default;
  TelemetryLock& operator=(TelemetryLock&&) = delete;
  ~TelemetryLock();

  // The file system's time now, as it stamps it on the lock file (store::stamp_file_system_time);
  // none when it could not be had.
  std::optional<UtcTime> stamp_file_system_time() const noexcept;

 private:
  store::UniqueFd fd_;
};
// Creates `auth` (owner-only) and the lock file when missing; none when either cannot be had, or
// when anything but a regular file stands in place of the lock file. While another holder has the
// lock, `let_go` (the worker's hold on its files, when given) is let go of for the wait and taken
// back before this returns, so that nobody waits for it behind another process. Comes first in the
// order of telemetry/locks.hpp: without `let_go`, the caller holds no other lock of a handle.
std::optional<TelemetryLock> lock_telemetry_files(const std::filesystem::path& home,
                                                  WorkerFiles::Hold* let_go = nullptr);

// The same, never waiting: `busy` when another holder has the lock. For the flushes of computing
// calls, which must never wait on telemetry (the holder may be a stopped process).
struct TriedLock {
  std::optional<TelemetryLock> lock;  // none: busy, or not to be had at all
  bool busy = false;
};
TriedLock try_lock_telemetry_files(const std::filesystem::path& home);

// The same as lock_telemetry_files, except that the wait is given up (timed_out) once the lock's
// holders have changed none of the telemetry's documents (the status and counter files) for
// `idle_limit`, and in any case after `total_limit`: every cycle under the lock replaces one of
// them, so a queue of other processes' cycles is waited through, a holder stopped with the lock
// held is not, and processes that only read the files (which may touch `auth` itself) keep nobody
// waiting.
struct BoundedLock {
  std::optional<TelemetryLock> lock;  // none: given up on, or not to be had at all
  bool timed_out = false;
};
BoundedLock lock_telemetry_files_within(const std::filesystem::path& home,
                                        std::chrono::steady_clock::duration idle_limit,
                                        std::chrono::steady_clock::duration total_limit);

// A regular file of the open `auth` folder opened for writing, created with `mode` (before the
// process mask) when missing; `flags` adds to O_WRONLY | O_CREAT (O_EXCL, say). Never through a
// link and never waiting for a reader of a pipe: none for anything but a regular file.
store::UniqueFd open_auth_file_for_writing(int auth_fd, const char* name, int flags, mode_t mode) noexcept;

// In the child of a fork: closes the child's copy of the lock file when a thread of the parent held
// the lock at the fork. The copy would otherwise keep the lock held for as long as the child
// lives, with nobody in the child to let it go.
void release_lock_inherited_by_fork() noexcept;

// Removes every library's counter file from the open `auth` folder (the status file stays); entries
// that cannot be removed are skipped.
void drop_counter_files(int auth_fd);

// Removes the library's own counter file from `auth`, opened as every read opens it (never through
// a link, never in a folder that is not used); nothing when it is not there or cannot be removed.
void remove_counter_file(const std::filesystem::path& home, std::string_view lib) noexcept;

}  // namespace kd::telemetry
