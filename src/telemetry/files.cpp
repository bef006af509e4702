#include "telemetry/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "store/state_files.hpp"
#include "telemetry/catalog.hpp"
#include "telemetry/quiet_thread.hpp"

namespace kd::telemetry {
namespace {

constexpr std::string_view kCounterPrefix = "telemetry-";
// Owner-only, like every other file the store creates in `auth`.
constexpr mode_t kLockFileMode = 0600;

// The document, or none when its file is there but could not be read (see
// store::read_state_file_for_update); a file that is missing or damaged reads as the empty document.
template <class Doc, class Read>
std::optional<Doc> read_document_file_for_update(const std::filesystem::path& home, std::string_view name,
                                                 Read read) {
  const auto plaintext = store::read_encrypted_file_for_update(home, name);
  if (!plaintext) return std::nullopt;
  if (!*plaintext) return Doc{};
  return read(as_text(**plaintext));
}

template <class Doc, class Read>
Doc read_document_file(const std::filesystem::path& home, std::string_view name, Read read) {
  std::optional<Doc> doc = read_document_file_for_update<Doc>(home, name, read);
  return doc ? std::move(*doc) : Doc{};
}

bool write_document_file(const std::filesystem::path& home, std::string_view name,
                         const std::optional<std::string>& text) {
  return text && store::write_encrypted_file(home, name, as_bytes(*text)).ok();
}

// The descriptor of the lock while a thread of this process holds it (only one can: every holder
// opens its own description of the file, and the lock is exclusive between descriptions).
std::atomic<int> g_held_lock_fd{-1};

// A wait for the lock on a thread of its own, which the caller may stop waiting for.
struct LockWait {
  std::mutex mutex;
  std::condition_variable finished;
  // The waiting thread's until `done`, then the caller's. When the caller gave up, the thread may
  // outlive the call by far, and the program may meanwhile have closed the number and opened a file
  // of its own under it: then the number is neither unlocked nor closed.
  store::KeptFd fd;
  bool done = false;  // the thread's wait ended (`taken`: with the lock)
  bool taken = false;
  bool abandoned = false;  // the caller gave up: the thread closes the file
};

// The lock file, in `auth` as the state store makes it ready; created when missing, not truncated
// (it stays empty), not inherited by child processes. None when `auth` or the file fails.
struct LockFile {
  store::StoreDirs dirs;
  store::UniqueFd fd;
};
std::optional<LockFile> open_lock_file(const std::filesystem::path& home) {
  auto dirs = store::ensure_auth_dir(home);
  if (!dirs) return std::nullopt;
  store::UniqueFd fd = open_auth_file_for_writing(dirs->auth_fd.get(), kLockFileName, 0, kLockFileMode);
  if (!fd) return std::nullopt;
  return LockFile{std::move(dirs).value(), std::move(fd)};
}

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// One of the telemetry's documents as last seen. A cycle replaces a document by renaming a new
// file over it, which gives it another inode and change time.
struct DocumentSeen {
  std::string name;
  ino_t inode = 0;
  timespec mtime{};
  timespec ctime{};
  friend bool operator==(const DocumentSeen& a, const DocumentSeen& b) {
    return a.name == b.name && a.inode == b.inode && same_time(a.mtime, b.mtime) &&
           same_time(a.ctime, b.ctime);
  }
};

// The status and counter files of the open `auth` by name; none when it cannot be listed.
std::optional<std::vector<DocumentSeen>> documents_seen(int auth_fd) noexcept try {
  const store::FolderListing dir = store::list_folder(auth_fd);
  if (!dir) return std::nullopt;
  std::vector<DocumentSeen> seen;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name(entry->d_name);
    if (!name.starts_with(kCounterPrefix)) continue;
    struct stat st;
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone
    seen.push_back(DocumentSeen{std::string(name), st.st_ino, st.st_mtim, st.st_ctim});
  }
  std::sort(seen.begin(), seen.end(),
            [](const DocumentSeen& a, const DocumentSeen& b) { return a.name < b.name; });
  return seen;
} catch (...) {
  return std::nullopt;  // no memory for the listing: as if it could not be read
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

std::optional<MachineState> read_status_file_for_update(const std::filesystem::path& home) {
  return read_document_file_for_update<MachineState>(home, kStatusStateName, read_status_text);
}

void write_status_file(const std::filesystem::path& home, const MachineState& state) {
  (void)write_document_file(home, kStatusStateName, status_text(state));
}

LibState read_counter_file(const std::filesystem::path& home, std::string_view lib) {
  if (!is_id(lib)) return LibState{};
  return read_document_file<LibState>(home, counter_state_name(lib), read_counter_text);
}

std::optional<LibState> read_counter_file_for_update(const std::filesystem::path& home,
                                                     std::string_view lib) {
  if (!is_id(lib)) return LibState{};
  return read_document_file_for_update<LibState>(home, counter_state_name(lib), read_counter_text);
}

bool write_counter_file(const std::filesystem::path& home, std::string_view lib, const LibState& state) {
  if (!is_id(lib)) return false;
  return write_document_file(home, counter_state_name(lib), counter_text(state));
}

TelemetryLock::TelemetryLock(store::UniqueFd fd) noexcept : fd_(std::move(fd)) {
  g_held_lock_fd.store(fd_.get());
}

TelemetryLock::~TelemetryLock() {
  if (!fd_) return;  // moved from
  int held = fd_.get();
  g_held_lock_fd.compare_exchange_strong(held, -1);
  // Let go of explicitly: closing alone keeps the lock while a child forked as the lock was waited
  // for still holds a copy of the file.
  (void)::flock(fd_.get(), LOCK_UN);
}

std::optional<UtcTime> TelemetryLock::stamp_file_system_time() const noexcept {
  return store::stamp_file_system_time(fd_.get());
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
                                                  WorkerFiles::Hold* let_go) {
  // Checked before the first try, so that a caller who could come to wait is caught without a
  // second holder.
  if (let_go == nullptr) {
    lock_order::before_wait(lock_order::Lock::FileLock);
  } else {
    lock_order::before_try(lock_order::Lock::FileLock);
  }
  auto file = open_lock_file(home);
  if (!file) return std::nullopt;
  store::UniqueFd& fd = file->fd;
  if (!take_lock(fd.get(), LOCK_EX | LOCK_NB)) {
    if (errno != EWOULDBLOCK) return std::nullopt;
    const Unlocked during_wait(let_go);
    lock_order::before_wait(lock_order::Lock::FileLock);
    if (!take_lock(fd.get(), LOCK_EX)) return std::nullopt;
  }
  return TelemetryLock(std::move(fd));
}

TriedLock try_lock_telemetry_files(const std::filesystem::path& home) {
  lock_order::before_try(lock_order::Lock::FileLock);
  auto file = open_lock_file(home);
  if (!file) return {};
  store::UniqueFd& fd = file->fd;
  if (take_lock(fd.get(), LOCK_EX | LOCK_NB)) return {TelemetryLock(std::move(fd)), false};
  return {std::nullopt, errno == EWOULDBLOCK};
}

BoundedLock lock_telemetry_files_within(const std::filesystem::path& home,
                                        std::chrono::steady_clock::duration idle_limit,
                                        std::chrono::steady_clock::duration total_limit) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + total_limit;
  lock_order::before_wait(lock_order::Lock::FileLock);
  auto file = open_lock_file(home);
  if (!file) return {};
  store::UniqueFd& fd = file->fd;
  if (take_lock(fd.get(), LOCK_EX | LOCK_NB)) return {TelemetryLock(std::move(fd)), false};
  if (errno != EWOULDBLOCK) return {};
  // flock has no time limit. The lock is waited for in the kernel's queue like any other waiter, on
  // a thread of its own, which is left waiting when the caller gives up.
  auto wait = std::make_shared<LockWait>();
  struct stat lock_file;
  if (::fstat(fd.get(), &lock_file) != 0) return {};
  const int waiting_fd = fd.get();
  wait->fd = store::KeptFd(std::move(fd), lock_file);
  if (!wait->fd) return {};
  if (!start_quiet_thread([wait, waiting_fd] {
        const bool taken = take_lock(waiting_fd, LOCK_EX);
        const std::lock_guard<std::mutex> lock(wait->mutex);
        if (wait->abandoned) {
          // Nobody takes it now: let go of it at once (also of the copy a forked child may hold).
          // A number the program took over meanwhile is left alone: the lock went with the
          // description the program closed.
          if (taken && wait->fd.own()) (void)::flock(waiting_fd, LOCK_UN);
          wait->fd.reset();
          return;
        }
        wait->taken = taken;
        wait->done = true;
        wait->finished.notify_one();
      })) {
    return {std::nullopt, true};  // no thread to wait on: as if the time were up
  }
  // Every cycle under the lock replaces one of the telemetry's documents: while that goes on, the
  // lock is changing hands and the wait goes on too (up to `total_limit`); a holder that changes
  // none of them for `idle_limit` is given up on. `auth` itself is not looked at: a process that
  // only reads may touch it.
  std::unique_lock<std::mutex> lock(wait->mutex);
  std::optional<std::vector<DocumentSeen>> seen = documents_seen(file->dirs.auth_fd.get());
  Clock::time_point idle_until = Clock::now() + idle_limit;
  while (!wait->finished.wait_until(lock, std::min(idle_until, deadline), [&wait] { return wait->done; })) {
    const Clock::time_point now = Clock::now();
    bool give_up = now >= deadline;
    if (!give_up && now >= idle_until) {
      std::optional<std::vector<DocumentSeen>> documents = documents_seen(file->dirs.auth_fd.get());
      give_up = !documents || !seen || *documents == *seen;
      seen = std::move(documents);
      idle_until = now + idle_limit;
    }
    if (give_up) {
      wait->abandoned = true;
      return {std::nullopt, true};
    }
  }
  store::UniqueFd taken_fd(wait->fd.release());
  if (!wait->taken) return {};
  return {TelemetryLock(std::move(taken_fd)), false};
}

void drop_counter_files(int auth_fd) {
  const store::FolderListing dir = store::list_folder(auth_fd);
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name(entry->d_name);
    if (!name.starts_with(kCounterPrefix)) continue;
    if (name == "telemetry-status.enc" || name == "telemetry-status.json") continue;
    // A folder fails to unlink and is skipped; a link is removed itself, never followed.
    (void)::unlinkat(auth_fd, entry->d_name, 0);
  }
}

void remove_counter_file(const std::filesystem::path& home, std::string_view lib) noexcept {
  try {
    if (!is_id(lib)) return;
    const auto dirs = store::open_auth_dir(home);
    if (!dirs) return;
    const std::string leaf =
        store::state_file_leaf(counter_state_name(lib), store::store_context(home).plaintext);
    (void)::unlinkat(dirs->auth_fd.get(), leaf.c_str(), 0);
  } catch (...) {
    // No memory for the name: the next evaluation under the opt-out removes the file.
  }
}

}  // namespace kd::telemetry
