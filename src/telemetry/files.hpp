// The telemetry's files in the `auth` folder of the state folder: the machine's status file, one
// counter file per library (both encrypted state files), the lock file that serialises their
// read-modify-write cycles across processes, and the removal of the counter files on opt-out.
//
// Nothing here reports an error: a file that cannot be read reads as the empty document, a write
// that fails leaves the previous file in place, a lock that cannot be taken is done without.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "store/state_folder.hpp"
#include "telemetry/documents.hpp"

namespace kd::telemetry {

// State names of the two documents ("telemetry-status", "telemetry-{lib}").
inline constexpr std::string_view kStatusStateName = "telemetry-status";
std::string counter_state_name(std::string_view lib);

MachineState read_status_file(const std::filesystem::path& home);
void write_status_file(const std::filesystem::path& home, const MachineState& state);

// A library id that is not an id names no file: it reads as empty and is never written.
LibState read_counter_file(const std::filesystem::path& home, std::string_view lib);
void write_counter_file(const std::filesystem::path& home, std::string_view lib, const LibState& state);

// An exclusive advisory lock on `telemetry.lock`, held until the handle goes away. Taking it waits
// as long as another holder has it; a process must not take it twice.
class TelemetryLock {
 public:
  explicit TelemetryLock(store::UniqueFd fd) noexcept : fd_(std::move(fd)) {}

 private:
  store::UniqueFd fd_;
};
// Creates `auth` (owner-only) and the lock file when missing; none when either cannot be had.
std::optional<TelemetryLock> lock_telemetry_files(const std::filesystem::path& home);

// Removes every library's counter file from the `auth` folder (the status file stays); entries
// that cannot be removed are skipped.
void drop_counter_files(const std::filesystem::path& auth);

}  // namespace kd::telemetry
