#include "telemetry/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "store/state_files.hpp"
#include "telemetry/catalog.hpp"

namespace kd::telemetry {
namespace {

constexpr char kLockFileName[] = "telemetry.lock";
constexpr std::string_view kCounterPrefix = "telemetry-";
// Owner-only, like every other file the store creates in `auth`.
constexpr mode_t kLockFileMode = 0600;

template <class Doc, class Read>
Doc read_document_file(const std::filesystem::path& home, std::string_view name, Read read) {
  const auto plaintext = store::read_encrypted_file(home, name);
  if (!plaintext) return Doc{};
  return read(as_text(*plaintext));
}

void write_document_file(const std::filesystem::path& home, std::string_view name,
                         const std::optional<std::string>& text) {
  if (text) (void)store::write_encrypted_file(home, name, as_bytes(*text));
}

// The descriptor of the lock while a thread of this process holds it (only one can: every holder
// opens its own description of the file, and the lock is exclusive between descriptions).
std::atomic<int> g_held_lock_fd{-1};

struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

}  // namespace

std::string counter_state_name(std::string_view lib) {
  return std::string(kCounterPrefix) + std::string(lib);
}

MachineState read_status_file(const std::filesystem::path& home) {
  return read_document_file<MachineState>(home, kStatusStateName, read_status_text);
}

void write_status_file(const std::filesystem::path& home, const MachineState& state) {
  write_document_file(home, kStatusStateName, status_text(state));
}

LibState read_counter_file(const std::filesystem::path& home, std::string_view lib) {
  if (!is_id(lib)) return LibState{};
  return read_document_file<LibState>(home, counter_state_name(lib), read_counter_text);
}

void write_counter_file(const std::filesystem::path& home, std::string_view lib, const LibState& state) {
  if (!is_id(lib)) return;
  write_document_file(home, counter_state_name(lib), counter_text(state));
}

TelemetryLock::TelemetryLock(store::UniqueFd fd) noexcept : fd_(std::move(fd)) {
  g_held_lock_fd.store(fd_.get());
}

TelemetryLock::~TelemetryLock() {
  if (!fd_) return;  // moved from
  int held = fd_.get();
  g_held_lock_fd.compare_exchange_strong(held, -1);
}

void release_lock_inherited_by_fork() noexcept {
  const int fd = g_held_lock_fd.exchange(-1);
  if (fd >= 0) ::close(fd);
}

store::UniqueFd open_auth_file_for_writing(int auth_fd, const char* name, int flags, mode_t mode) noexcept {
  store::UniqueFd fd(::openat(
      auth_fd, name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | flags, mode));
  struct stat st;
  if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) return store::UniqueFd();
  return fd;
}

std::optional<TelemetryLock> lock_telemetry_files(const std::filesystem::path& home) {
  auto dirs = store::ensure_auth_dir(home);
  if (!dirs) return std::nullopt;
  // Not truncated (it stays empty), not inherited by child processes.
  store::UniqueFd fd = open_auth_file_for_writing(dirs->auth_fd.get(), kLockFileName, 0, kLockFileMode);
  if (!fd) return std::nullopt;
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::nullopt;
  return TelemetryLock(std::move(fd));
}

void drop_counter_files(const std::filesystem::path& auth) {
  store::UniqueFd fd(::open(auth.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return;
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd.get()));
  if (!dir) return;
  fd.release();  // the listing owns it now
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name(entry->d_name);
    if (!name.starts_with(kCounterPrefix)) continue;
    if (name == "telemetry-status.enc" || name == "telemetry-status.json") continue;
    // A folder fails to unlink and is skipped; a link is removed itself, never followed.
    (void)::unlinkat(::dirfd(dir.get()), entry->d_name, 0);
  }
}

}  // namespace kd::telemetry
