// The state folder: where it is, the once-per-process values that pick it and the store's layout,
// and its owner-only `auth` sub-folder, opened without following symbolic links.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "service_error/service_error.hpp"

namespace kd::store {

// What a legacy `api_key.json` in the state folder becomes (KESTOVA_MIGRATE_LEGACY).
enum class MigrationMode : std::uint8_t {
  Consume,   // moved into the store, then deleted
  Preserve,  // moved into the store and left in place (older libraries still read it)
  Disabled,  // ignored
};

// What the store operations are given.
struct StoreContext {
  std::optional<std::filesystem::path> home;  // the state folder; unset: home_folder()
  bool plaintext = false;                     // plain "{}.json" files instead of encrypted ones
  MigrationMode migration = MigrationMode::Preserve;
};

// The state folder of this process, resolved on first use from the environment and the working
// folder, then kept. Never fails.
const std::filesystem::path& home_folder();

// The store of this build and process for `home`: plain files in store build mode 2, and the
// migration mode of the environment (read once).
StoreContext store_context(std::filesystem::path home);

// KESTOVA_MIGRATE_LEGACY of this process, read on first use.
MigrationMode migration_mode();
// The mode a value of KESTOVA_MIGRATE_LEGACY selects (unset: none).
MigrationMode parse_migration_mode(std::optional<std::string_view> value);

// A file descriptor that closes itself.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// A descriptor kept open beyond the call that opened it. The module is a guest in the program's
// process, and a program may close every descriptor it does not know of and then open files of its
// own, which get the freed numbers (daemonising code does). So the number is closed only while it
// still refers to what was opened: the same device and inode, with the same open and descriptor
// flags, as a cached descriptor is checked before it is used again. Once it is not, the number is
// the program's, and it is forgotten, never closed. (A program that opened that very file with the
// same flags under the number cannot be told apart; nothing but the telemetry opens its files.)
class KeptFd {
 public:
  KeptFd() = default;
  // Takes `fd`, which refers to the file `seen` describes (as fstat gave it). A descriptor whose
  // flags cannot be read is closed at once, leaving the KeptFd empty.
  KeptFd(UniqueFd fd, const struct stat& seen) noexcept;
  KeptFd(KeptFd&& other) noexcept;
  KeptFd& operator=(KeptFd&& other) noexcept;
  KeptFd(const KeptFd&) = delete;
  KeptFd& operator=(const KeptFd&) = delete;
  ~KeptFd() { reset(); }

  // The number, to be used within the call that opened it.
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Whether the number still refers to what was opened.
  bool own() const noexcept;
  // Closes the descriptor while it is still its own; forgets it either way.
  void reset() noexcept;
  // Hands the number over without closing or checking it (within the call that opened it).
  int release() noexcept;

 private:
  int fd_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  int status_flags_ = 0;      // F_GETFL
  int descriptor_flags_ = 0;  // F_GETFD
};

// A listing of an open folder, closed with it.
struct FolderListingCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using FolderListing = std::unique_ptr<DIR, FolderListingCloser>;
// Lists the open folder on a description of its own, so the caller's descriptor keeps its position
// and names found are worked on through the caller's descriptor, the folder that was checked, never
// one found again by its path. None when it cannot be listed.
FolderListing list_folder(int dir_fd) noexcept;

// The state folder and its `auth` folder, both open. Files in `auth` are opened relative to
// `auth` with O_NOFOLLOW, so a symbolic link planted in place of one is never followed.
struct StoreDirs {
  std::filesystem::path home;
  UniqueFd home_fd;
  UniqueFd auth_fd;
};

// Creates the state folder (0700, with its parents) and `auth` (0700) when missing, sets `auth` to
// 0700 again and opens both. The path is walked one name at a time: a symbolic link on the way is
// followed only when it is the current user's or root's, and the one that names the state folder
// only when it is the current user's and leads to a folder of the current user; a folder of
// another user is refused too, and `auth` whenever it is a link.
service_error::AuthResult<StoreDirs> ensure_auth_dir(const std::filesystem::path& home);

// The state folder and `auth`, opened as every read opens them, creating nothing; none when either
// is missing or not used. Work on `auth` goes through its descriptor, never through its path again.
std::optional<StoreDirs> open_auth_dir(const std::filesystem::path& home) noexcept;

// Whether `auth` holds an entry of this name (its metadata can be read, links followed), looked for
// as every read looks: never in a state folder or `auth` that is not used. Creates nothing.
bool auth_entry_exists(const std::filesystem::path& home, const char* name) noexcept;

}  // namespace kd::store
