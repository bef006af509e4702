#include "telemetry/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>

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

// The pauses between tries of a wait for the lock with a time limit: from 1 ms, doubled up to 50 ms
// (a file step of another process takes a few milliseconds).
constexpr std::chrono::milliseconds kFirstLockRetry{1};
constexpr std::chrono::milliseconds kLastLockRetry{50};

// The lock file in `auth`, both created when missing; not truncated (it stays empty), not
// inherited by child processes.
store::UniqueFd open_lock_file(const std::filesystem::path& home) {
  auto dirs = store::ensure_auth_dir(home);
  if (!dirs) return store::UniqueFd();
  return open_auth_file_for_writing(dirs->auth_fd.get(), kLockFileName, 0, kLockFileMode);
}

// flock, again when interrupted; errno tells why it failed.
bool take_lock(int fd, int how) {
  int rc;
  do {
    rc = ::flock(fd, how);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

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

std::optional<TelemetryLock> lock_telemetry_files(const std::filesystem::path& home,
                                                  std::unique_lock<std::mutex>* let_go) {
  store::UniqueFd fd = open_lock_file(home);
  if (!fd) return std::nullopt;
  if (!take_lock(fd.get(), LOCK_EX | LOCK_NB)) {
    if (errno != EWOULDBLOCK) return std::nullopt;
    if (let_go != nullptr) let_go->unlock();
    const bool taken = take_lock(fd.get(), LOCK_EX);
    if (let_go != nullptr) let_go->lock();
    if (!taken) return std::nullopt;
  }
  return TelemetryLock(std::move(fd));
}

BoundedLock lock_telemetry_files_within(const std::filesystem::path& home,
                                        std::chrono::steady_clock::duration limit) {
  store::UniqueFd fd = open_lock_file(home);
  if (!fd) return {};
  // flock has no time limit of its own: the lock is tried again and again, less and less often.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::chrono::steady_clock::duration pause = kFirstLockRetry;
  for (;;) {
    if (take_lock(fd.get(), LOCK_EX | LOCK_NB)) return {TelemetryLock(std::move(fd)), false};
    if (errno != EWOULDBLOCK) return {};
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return {std::nullopt, true};
    std::this_thread::sleep_for(std::min(pause, deadline - now));
    pause = std::min<std::chrono::steady_clock::duration>(pause * 2, kLastLockRetry);
  }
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
