#include "store/state_folder.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#include "common/build_settings.hpp"
#include "common/text.hpp"
#include "store/store_internal.hpp"

namespace kd::store {
namespace {

namespace fs = std::filesystem;
using service_error::AuthResult;
using service_error::storage_error;

// Markers of a project root, in the order they are looked for.
constexpr std::array<const char*, 6> kProjectMarkers = {".kestova", ".git",       "pyproject.toml",
                                                        ".venv",    "Cargo.toml", "package.json"};
// Folders examined by the project-root search: the start and 31 ancestors.
constexpr int kProjectSearchDepth = 32;
constexpr const char* kStateFolderName = ".kestova";
constexpr const char* kAuthFolderName = "auth";
constexpr mode_t kAuthMode = 0700;
constexpr mode_t kStateFolderMode = 0700;
// The parents of a new state folder: what the process mask leaves of this, as `mkdir -p` gives.
constexpr mode_t kParentFolderMode = 0777;
// Links followed on the way to the state folder before the walk gives up, as Linux's own path
// walk does (MAXSYMLINKS in linux/namei.h).
constexpr int kMaxLinksFollowed = 40;
// A folder on the way, only looked up in: search permission is all it needs.
constexpr int kWayFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// Exists when its metadata can be read, following symbolic links.
bool path_exists(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

bool is_folder(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

fs::path project_root(const fs::path& start) {
  fs::path dir = start;
  for (int examined = 0; examined < kProjectSearchDepth; ++examined) {
    for (const char* marker : kProjectMarkers) {
      if (path_exists(dir / marker)) return dir;
    }
    fs::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) break;
    dir = std::move(parent);
  }
  return start;
}

std::optional<std::string> working_folder() {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    if (errno != ERANGE) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::string> user_home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) == ERANGE)
    buf.resize(buf.size() * 2);
  if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  return std::string(found->pw_dir);
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// ---- The walk to the state folder ----
//
// The path is walked one name at a time from descriptors, so that what is checked is what is
// used: a link is followed only when the walk has seen whose it is, and the folder is opened once.

// A name of the path still to walk; from_link: it comes from a link's target (nothing is created
// through a link).
struct WayStep {
  std::string name;
  bool from_link = false;
};
// The names still to walk, the next one last.
using WaySteps = std::vector<WayStep>;

void push_path(WaySteps& rest, std::string_view path, bool from_link) {
  std::vector<std::string_view> names;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (end > start) names.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  for (auto it = names.rbegin(); it != names.rend(); ++it) rest.push_back({std::string(*it), from_link});
}

bool is_dot(std::string_view name) { return name.empty() || name == "."; }

// Where the name just taken off `rest` stands: a later ".." steps back out of it, it names the
// state folder itself, or the walk goes on below it.
enum class Place : std::uint8_t { SteppedOutOf, Named, OnTheWay };
Place place_of(const WaySteps& rest) {
  int depth = 0;
  for (auto it = rest.rbegin(); it != rest.rend(); ++it) {
    if (is_dot(it->name)) continue;
    if (it->name != "..") {
      ++depth;
    } else if (depth-- == 0) {
      return Place::SteppedOutOf;
    }
  }
  return depth == 0 ? Place::Named : Place::OnTheWay;
}

// A missing folder that a later ".." steps back out of is never made: the names up to that ".."
// are dropped, and the walk goes on where it stands.
void skip_stepped_out_of(WaySteps& rest) {
  int depth = 0;
  while (!rest.empty()) {
    const std::string name = std::move(rest.back().name);
    rest.pop_back();
    if (is_dot(name)) continue;
    if (name != "..") {
      ++depth;
    } else if (depth-- == 0) {
      return;
    }
  }
}

// A link's target, read from the link itself (opened with O_PATH), so it is the link whose owner
// was seen.
std::optional<std::string> link_target(int link_fd, std::size_t size_hint) {
  std::string target(std::max<std::size_t>(size_hint, 64) + 1, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(link_fd, "", target.data(), target.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);  // grown since it was looked at
  }
}

enum class WayFault : std::uint8_t {
  Missing,             // nothing there (a link to nothing included)
  NotAFolder,          // the state folder's name is a file, a pipe...
  NotAFolderOnTheWay,  // a name on the way is
  Foreign,             // a link of another user, not followed
  CreateFailed,        // a missing folder could not be made
  Unreadable,          // the state folder is there but cannot be opened for reading
  Other,               // any other error (too many links included)
};
struct WayError {
  WayFault fault;
  bool linked;  // the state folder's name is a link
};
struct WalkedFolder {
  UniqueFd fd;  // the state folder, open for reading
  bool linked;  // its name is a link
};

// Walks to the state folder, making what is missing when `create` (the folder named 0700, the
// folders above it with the default permissions). A link on the way is followed when it is the
// user's or root's (the system's own links, /var/run say); the link that names the folder itself only
// when it is the user's: another user could point either elsewhere at any moment.
Result<WalkedFolder, WayError> walk_to_state_folder(const fs::path& home, bool create) {
  const std::string& path = home.native();
  WaySteps rest;
  push_path(rest, path, false);
  UniqueFd at(::open(path.starts_with('/') ? "/" : ".", kWayFlags));
  if (!at) return WayError{WayFault::Other, false};
  const uid_t user = ::geteuid();
  int links_followed = 0;
  bool linked = false;  // the walk is inside the target of the link that names the folder
  while (!rest.empty()) {
    const WayStep step = std::move(rest.back());
    rest.pop_back();
    if (is_dot(step.name)) continue;
    const char* name = step.name.c_str();
    const Place place = place_of(rest);
    if (step.name != "..") {
      UniqueFd next(::openat(at.get(), name, kWayFlags | O_NOFOLLOW));
      if (next) {
        at = std::move(next);
        continue;
      }
    } else {
      // The folder above the one reached, which is where the kernel's own walk goes too.
      UniqueFd next(::openat(at.get(), name, kWayFlags));
      if (!next) return WayError{WayFault::Other, linked};
      at = std::move(next);
      continue;
    }
    const int err = errno;
    if (err == ENOENT) {
      if (place == Place::SteppedOutOf) {
        skip_stepped_out_of(rest);
        continue;
      }
      if (!create || step.from_link) return WayError{WayFault::Missing, linked};
      const mode_t mode = place == Place::Named ? kStateFolderMode : kParentFolderMode;
      if (::mkdirat(at.get(), name, mode) != 0 && errno != EEXIST)
        return WayError{WayFault::CreateFailed, linked};
      UniqueFd made(::openat(at.get(), name, kWayFlags | O_NOFOLLOW));
      if (!made) return WayError{WayFault::CreateFailed, linked};
      at = std::move(made);
      continue;
    }
    // Not a folder: a link, or the end of the walk.
    if (err != ENOTDIR && err != ELOOP) return WayError{WayFault::Other, linked};
    UniqueFd entry(::openat(at.get(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!entry || ::fstat(entry.get(), &st) != 0) return WayError{WayFault::Other, linked};
    if (!S_ISLNK(st.st_mode)) {
      return WayError{place == Place::Named ? WayFault::NotAFolder : WayFault::NotAFolderOnTheWay, linked};
    }
    if (place == Place::Named) linked = true;
    const bool allowed = st.st_uid == user || (place != Place::Named && st.st_uid == 0);
    if (!allowed) return WayError{WayFault::Foreign, true};
    if (++links_followed > kMaxLinksFollowed) return WayError{WayFault::Other, linked};
    auto target = link_target(entry.get(), static_cast<std::size_t>(st.st_size));
    if (!target || target->empty()) return WayError{WayFault::Other, linked};
    if (target->starts_with('/')) {
      at = UniqueFd(::open("/", kWayFlags));
      if (!at) return WayError{WayFault::Other, linked};
    }
    push_path(rest, *target, true);
  }
  UniqueFd folder(::openat(at.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return WayError{errno == ENOENT ? WayFault::Missing : WayFault::Unreadable, linked};
  return WalkedFolder{std::move(folder), linked};
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

KeptFd::KeptFd(UniqueFd fd, const struct stat& seen) noexcept {
  const int status_flags = ::fcntl(fd.get(), F_GETFL);
  const int descriptor_flags = ::fcntl(fd.get(), F_GETFD);
  if (!fd || status_flags == -1 || descriptor_flags == -1) return;  // `fd` closes itself
  device_ = seen.st_dev;
  inode_ = seen.st_ino;
  status_flags_ = status_flags;
  descriptor_flags_ = descriptor_flags;
  fd_ = fd.release();
}

KeptFd::KeptFd(KeptFd&& other) noexcept
    : fd_(other.fd_),
      device_(other.device_),
      inode_(other.inode_),
      status_flags_(other.status_flags_),
      descriptor_flags_(other.descriptor_flags_) {
  other.fd_ = -1;
}

KeptFd& KeptFd::operator=(KeptFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    device_ = other.device_;
    inode_ = other.inode_;
    status_flags_ = other.status_flags_;
    descriptor_flags_ = other.descriptor_flags_;
  }
  return *this;
}

bool KeptFd::own() const noexcept {
  if (fd_ < 0) return false;
  struct stat st;
  return ::fstat(fd_, &st) == 0 && st.st_dev == device_ && st.st_ino == inode_ &&
         ::fcntl(fd_, F_GETFL) == status_flags_ && ::fcntl(fd_, F_GETFD) == descriptor_flags_;
}

void KeptFd::reset() noexcept {
  if (own()) ::close(fd_);
  fd_ = -1;
}

int KeptFd::release() noexcept { return std::exchange(fd_, -1); }

bool owned_by_user(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid();
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

HomeInputs process_home_inputs() {
  HomeInputs in;
  in.cwd = working_folder();
  if (const char* value = std::getenv("KESTOVA_HOME")) in.kestova_home = std::string(value);
  in.build_mode = build::kStoreBuildMode;
  // The user's home folder matters only to a release build.
  if (in.build_mode == 0) in.user_home = user_home_folder();
  return in;
}

fs::path resolve_home_folder(const HomeInputs& in) {
  const fs::path cwd = in.cwd ? fs::path(*in.cwd) : fs::path(".");
  fs::path result;
  if (in.kestova_home && valid_utf8(*in.kestova_home)) {
    const std::string_view trimmed = trim_white_space(*in.kestova_home);
    if (!trimmed.empty()) result = fs::path(std::string(trimmed));
  }
  if (result.empty()) {
    if (in.build_mode == 0 && in.user_home) {
      const fs::path base = fs::path(*in.user_home) / kStateFolderName;
      if (path_exists(base / "api_key.json")) {
        result = base;
      } else if (is_folder(in.drive_folder)) {
        result = in.drive_folder;
      } else {
        result = base;
      }
    } else {
      result = project_root(cwd) / kStateFolderName;
    }
  }
  // Without a known working folder a relative result stays relative to ".".
  if (in.cwd && !result.native().starts_with('/')) result = cwd / result;
  return result;
}

const fs::path& home_folder() {
  // Never destroyed: the telemetry worker may still read it while the process exits.
  static const fs::path& home = *new fs::path(resolve_home_folder(process_home_inputs()));
  return home;
}

MigrationMode parse_migration_mode(std::optional<std::string_view> value) {
  if (!value) return MigrationMode::Preserve;
  std::string v(trim_white_space(*value));
  for (char& c : v) c = ascii_lower(c);
  for (std::string_view s : {"1", "on", "yes", "true", "consume"}) {
    if (v == s) return MigrationMode::Consume;
  }
  for (std::string_view s : {"0", "no", "off", "none", "false", "disabled"}) {
    if (v == s) return MigrationMode::Disabled;
  }
  return MigrationMode::Preserve;
}

MigrationMode migration_mode() {
  static const MigrationMode mode = [] {
    const char* value = std::getenv("KESTOVA_MIGRATE_LEGACY");
    return parse_migration_mode(value ? std::optional<std::string_view>(value) : std::nullopt);
  }();
  return mode;
}

const fs::path& store_home(const StoreContext& store) { return store.home ? *store.home : home_folder(); }

StoreContext store_context(fs::path home) {
  return StoreContext{std::move(home), build::kStoreBuildMode == 2, migration_mode()};
}

Result<UniqueFd, OpenFault> open_regular(int dir_fd, const char* name) {
  // O_NONBLOCK: a pipe planted under the name must not make the open wait for a writer.
  UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) return OpenFault::Missing;
    if (errno == ELOOP) return OpenFault::Symlink;
    return OpenFault::Other;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return OpenFault::Other;
  if (!S_ISREG(st.st_mode)) return OpenFault::NotRegular;
  return fd;
}

Result<UniqueFd, OpenFault> open_folder(int dir_fd, const char* name) {
  UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return OpenFault::Missing;
    if (errno == ELOOP) return OpenFault::Symlink;
    if (errno == ENOTDIR) {
      // Linux refuses a link with ENOTDIR when a folder is asked for: say which it was.
      const auto fault = entry_fault(dir_fd, name);
      return fault == OpenFault::Symlink ? OpenFault::Symlink : OpenFault::NotRegular;
    }
    return OpenFault::Other;
  }
  return fd;
}

std::optional<OpenFault> entry_fault(int dir_fd, const char* name) {
  struct stat st;
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return (errno == ENOENT || errno == ENOTDIR) ? OpenFault::Missing : OpenFault::Other;
  }
  if (S_ISLNK(st.st_mode)) return OpenFault::Symlink;
  return std::nullopt;
}

Result<UniqueFd, OpenFault> open_state_folder(const fs::path& home) {
  auto walked = walk_to_state_folder(home, false);
  if (!walked) {
    switch (walked.error().fault) {
      case WayFault::Foreign:
        return OpenFault::Foreign;
      case WayFault::Other:
      case WayFault::Unreadable:
        return OpenFault::Other;
      default:
        return OpenFault::Missing;  // a link to nothing or to a file included
    }
  }
  if (!owned_by_user(walked->fd.get())) return OpenFault::Foreign;
  return std::move(walked->fd);
}

Result<StoreDirs, OpenFault> open_auth_for_reading(const fs::path& home) {
  auto home_fd = open_state_folder(home);
  if (!home_fd) return home_fd.error();
  StoreDirs dirs{home, std::move(home_fd.value()), UniqueFd()};
  auto auth = open_folder(dirs.home_fd.get(), kAuthFolderName);
  if (!auth) return auth.error();
  struct stat st;
  if (::fstat(auth->get(), &st) != 0) return OpenFault::Other;
  if (st.st_uid != ::geteuid()) return OpenFault::Foreign;
  // Owner-only on every use, reads included; a read goes on when the mode cannot be set.
  if ((st.st_mode & 07777) != kAuthMode) (void)::fchmod(auth->get(), kAuthMode);
  dirs.auth_fd = std::move(auth.value());
  return dirs;
}

std::optional<Bytes> read_all(int fd, std::size_t limit) {
  Bytes out;
  std::array<std::uint8_t, 16384> buf;
  bool failed = false;
  try {
    while (out.size() <= limit) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        failed = true;
        break;
      }
      if (n == 0) break;
      out.insert(out.end(), buf.begin(), buf.begin() + n);
    }
  } catch (const std::bad_alloc&) {
    // A file too big for the memory left cannot be read, like one that gives a read error.
    failed = true;
  }
  crypto::wipe(buf);  // may have held a key
  if (failed) {
    crypto::wipe(out);
    return std::nullopt;
  }
  return out;
}

Result<Bytes, ReadFault> read_bounded(int fd, std::uint64_t limit) {
  // The size a regular file announces spares reading a huge one in; one that grows meanwhile is
  // caught by the read itself.
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > limit) {
    return ReadFault::TooLong;
  }
  const std::size_t bound = limit < SIZE_MAX ? static_cast<std::size_t>(limit) : SIZE_MAX - 1;
  auto bytes = read_all(fd, bound);
  if (!bytes) return ReadFault::Error;
  if (bytes->size() > bound) {
    crypto::wipe(*bytes);
    return ReadFault::TooLong;
  }
  return std::move(*bytes);
}

AuthResult<StoreDirs> ensure_auth_dir(const fs::path& home, const LinkMessages& links) {
  // The state folder: created when missing, owner-only however permissive the process mask and
  // however the path is spelled (its parents get the default permissions), and reached by the
  // rule reads follow too. A link that is not used is refused as a link, and nothing is created
  // through a link to nothing.
  auto walked = walk_to_state_folder(home, true);
  if (!walked) {
    const WayError error = walked.error();
    if (error.linked || error.fault == WayFault::Foreign) return storage_error(links.symlink);
    if (error.fault == WayFault::Other || error.fault == WayFault::NotAFolderOnTheWay) {
      return storage_error(links.inspect);
    }
    return storage_error(msg::kDataDir);
  }
  if (!owned_by_user(walked->fd.get())) return storage_error(walked->linked ? links.symlink : msg::kDataDir);
  StoreDirs dirs{home, std::move(walked->fd), UniqueFd()};

  // `auth`: owner-only from its creation on.
  if (auto fault = entry_fault(dirs.home_fd.get(), kAuthFolderName)) {
    if (*fault == OpenFault::Symlink) return storage_error(links.symlink);
    if (*fault == OpenFault::Other) return storage_error(links.inspect);
    if (::mkdirat(dirs.home_fd.get(), kAuthFolderName, kAuthMode) != 0 && errno != EEXIST) {
      return storage_error(msg::kAuthDir);
    }
  }
  auto auth = open_folder(dirs.home_fd.get(), kAuthFolderName);
  if (!auth) return storage_error(auth.error() == OpenFault::Symlink ? links.symlink : msg::kAuthDir);
  dirs.auth_fd = std::move(auth.value());
  // Another user's `auth` is never made this user's (root could): it cannot be secured. The mode is
  // set only where it differs, so that a use that only reads changes nothing, not even `auth`'s
  // change time.
  struct stat auth_st;
  if (!owned_by_user(dirs.auth_fd.get()) || ::fstat(dirs.auth_fd.get(), &auth_st) != 0 ||
      ((auth_st.st_mode & 07777) != kAuthMode && ::fchmod(dirs.auth_fd.get(), kAuthMode) != 0)) {
    return storage_error(msg::kSecureDir);
  }
  return dirs;
}

AuthResult<StoreDirs> ensure_auth_dir(const fs::path& home) {
  return ensure_auth_dir(home, kCredentialLinks);
}

std::optional<StoreDirs> open_auth_dir(const fs::path& home) noexcept {
  try {
    auto dirs = open_auth_for_reading(home);
    if (!dirs) return std::nullopt;
    return std::move(dirs).value();
  } catch (...) {
    return std::nullopt;  // no memory for the path
  }
}

FolderListing list_folder(int dir_fd) noexcept {
  UniqueFd fd(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return nullptr;
  FolderListing listing(::fdopendir(fd.get()));
  if (listing) fd.release();  // the listing owns it now
  return listing;
}

bool auth_entry_exists(const fs::path& home, const char* name) noexcept {
  const auto dirs = open_auth_dir(home);
  struct stat st;
  return dirs && ::fstatat(dirs->auth_fd.get(), name, &st, 0) == 0;
}

}  // namespace kd::store
