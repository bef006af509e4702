#include "store/state_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <string>

#include "common/build_settings.hpp"
#include "store/store_internal.hpp"

namespace kd::store {
namespace {

namespace fs = std::filesystem;
using service_error::AuthResult;
using service_error::AuthStatus;
using service_error::storage_error;

constexpr const char* kMasterKeyName = "master.key";
constexpr mode_t kFileMode = 0600;
constexpr std::size_t kTempNameRandomBytes = 8;  // 16 hexadecimal digits in the temporary name
constexpr std::string_view kTempNamePrefix = ".kestova-auth-";
constexpr std::string_view kTempNameSuffix = ".tmp";
// Longest plaintext a state file takes: 2^36 bytes.
constexpr std::uint64_t kStatePlaintextLimit = std::uint64_t{1} << 36;

std::string temporary_name() {
  std::array<std::uint8_t, kTempNameRandomBytes> random;
  if (!crypto::os_random(random)) return {};
  std::string name(kTempNamePrefix);
  name.append(hex_lower(random)).append(kTempNameSuffix);
  return name;
}

bool lower_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Whether `name` is one temporary_name() gives.
bool is_temporary_name(std::string_view name) {
  if (name.size() != kTempNamePrefix.size() + 2 * kTempNameRandomBytes + kTempNameSuffix.size() ||
      !name.starts_with(kTempNamePrefix) || !name.ends_with(kTempNameSuffix))
    return false;
  const std::string_view digits = name.substr(kTempNamePrefix.size(), 2 * kTempNameRandomBytes);
  return std::all_of(digits.begin(), digits.end(), lower_hex_digit);
}

UtcTime utc(const timespec& t) {
  return UtcTime{static_cast<std::int64_t>(t.tv_sec), static_cast<std::uint32_t>(t.tv_nsec)};
}

// The later of the entry's change and modification times. The change time cannot be set back, and a
// rename (the "yes" moving the opt-out marker aside) renews it while the modification time stays as
// old as the marker; the modification time counts too, so that no time of the entry is newer.
UtcTime last_touched(const struct stat& st) { return std::max(utc(st.st_ctim), utc(st.st_mtim)); }

bool write_fully(int fd, ByteView bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;  // no progress
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// The file's data on stable storage before it is published.
bool full_sync(int fd) {
#ifdef __APPLE__
  // fsync leaves the data in the drive's cache on macOS; filesystems without F_FULLFSYNC get what
  // fsync gives.
  for (;;) {
    if (::fcntl(fd, F_FULLFSYNC) == 0) return true;
    if (errno != EINTR) break;
  }
#endif
  for (;;) {
    if (::fsync(fd) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// Publishes tmp as name unless name exists; a filesystem without the no-replace rename gets a
// hard link, which fails the same way when the name is taken.
WriteOutcome publish_new(int dir_fd, const char* tmp, const char* name) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(dir_fd, tmp, dir_fd, name, RENAME_NOREPLACE) == 0) return WriteOutcome::Done;
  if (errno == EEXIST) return WriteOutcome::Exists;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return WriteOutcome::PublishFailed;
#endif
  if (::linkat(dir_fd, tmp, dir_fd, name, 0) == 0) {
    ::unlinkat(dir_fd, tmp, 0);
    return WriteOutcome::Done;
  }
  return errno == EEXIST ? WriteOutcome::Exists : WriteOutcome::PublishFailed;
}

AuthStatus write_failure(WriteOutcome outcome) {
  switch (outcome) {
    case WriteOutcome::CreateFailed:
      return storage_error(msg::kTmpCreate);
    case WriteOutcome::WriteFailed:
      return storage_error(msg::kTmpWrite);
    case WriteOutcome::SyncFailed:
      return storage_error(msg::kTmpSync);
    default:
      return storage_error(msg::kReplace);
  }
}

service_error::AuthError internal_key_error() {
  return service_error::new_auth_error(service_error::auth_codes::kInternal,
                                       service_error::AuthErrorKind::Internal, msg::kKeyLength, false);
}

// Why the master key of an open `auth` could not be had.
enum class KeyFault : std::uint8_t {
  Symlink,     // a symbolic link
  NotRegular,  // a folder, a pipe...
  Unreadable,  // there, but its open, its metadata or its bytes failed (no descriptor, an I/O error)
  Owner,       // another user's
  Length,      // not 32 bytes
};

// The master key in an open `auth`: none when there is none.
Result<std::optional<crypto::SecretKey>, KeyFault> master_key_at(int auth_fd) {
  auto fd = open_regular(auth_fd, kMasterKeyName);
  if (!fd) {
    switch (fd.error()) {
      case OpenFault::Missing:
        return std::optional<crypto::SecretKey>();
      case OpenFault::Symlink:
        return KeyFault::Symlink;
      case OpenFault::NotRegular:
        return KeyFault::NotRegular;
      default:
        return KeyFault::Unreadable;
    }
  }
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return KeyFault::Unreadable;
  // A key planted by another user would let that user read everything encrypted under it.
  if (st.st_uid != ::geteuid()) return KeyFault::Owner;
  // Owner-only on every use, reads included (as `auth` is); the key is used when the mode cannot be
  // set.
  if ((st.st_mode & 07777) != kFileMode) (void)::fchmod(fd->get(), kFileMode);
  auto bytes = read_all(fd->get(), crypto::kKeyBytes);
  if (!bytes) return KeyFault::Unreadable;
  const crypto::SecretBytes read(std::move(*bytes));
  if (read.size() != crypto::kKeyBytes) return KeyFault::Length;
  std::optional<crypto::SecretKey> key(std::in_place);
  std::copy(read.view().begin(), read.view().end(), key->data());
  return key;
}

}  // namespace

WriteOutcome write_file_atomically(int dir_fd, const char* name, ByteView bytes, Publish how) {
  const std::string tmp = temporary_name();
  if (tmp.empty()) return WriteOutcome::CreateFailed;
  UniqueFd fd(::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
  if (!fd) return WriteOutcome::CreateFailed;

  WriteOutcome outcome = WriteOutcome::Done;
  if (!write_fully(fd.get(), bytes)) {
    outcome = WriteOutcome::WriteFailed;
  } else if (!full_sync(fd.get())) {
    outcome = WriteOutcome::SyncFailed;
  } else if (::close(fd.release()) != 0) {
    outcome = WriteOutcome::WriteFailed;
  } else if (how == Publish::Replace) {
    if (::renameat(dir_fd, tmp.c_str(), dir_fd, name) != 0) outcome = WriteOutcome::PublishFailed;
  } else {
    outcome = publish_new(dir_fd, tmp.c_str(), name);
  }
  if (outcome != WriteOutcome::Done) {
    fd = UniqueFd();
    ::unlinkat(dir_fd, tmp.c_str(), 0);  // an error here leaves only a stray temporary file
  }
  return outcome;
}

AuthStatus write_file_atomically(int dir_fd, const char* name, ByteView bytes) {
  const WriteOutcome outcome = write_file_atomically(dir_fd, name, bytes, Publish::Replace);
  if (outcome != WriteOutcome::Done) return write_failure(outcome);
  return Unit{};
}

bool put_empty_file(int dir_fd, const char* name, mode_t mode) noexcept try {
  const std::string tmp = temporary_name();
  if (tmp.empty()) return false;
  UniqueFd fd(::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd || ::close(fd.release()) != 0) {
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return false;
  }
  if (::renameat(dir_fd, tmp.c_str(), dir_fd, name) == 0) return true;
  ::unlinkat(dir_fd, tmp.c_str(), 0);
  return false;
} catch (...) {
  return false;  // no memory for the temporary name
}

Result<std::optional<HeldEntry>, StateReadFault> hold_entry(int dir_fd, const char* name) noexcept {
  // O_PATH opens nothing for reading: a pipe under the name is never waited on, and a file of
  // another user or without read permission is held all the same.
  UniqueFd fd(::openat(dir_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<HeldEntry>();
    return StateReadFault::Unreadable;
  }
  HeldEntry held;
  if (::fstat(fd.get(), &held.seen) != 0) return StateReadFault::Unreadable;
  held.fd = KeptFd(std::move(fd), held.seen);
  if (!held.fd) return StateReadFault::Unreadable;
  return std::optional<HeldEntry>(std::move(held));
}

bool remove_unless_replaced(int dir_fd, const char* name, const HeldEntry& held) noexcept try {
  const struct stat& seen = held.seen;
  // Moved aside first, so that what is looked at is what goes: an entry put in place after the move
  // is never the one removed.
  const std::string tmp = temporary_name();
  if (tmp.empty()) return false;
  if (::renameat(dir_fd, name, dir_fd, tmp.c_str()) != 0) return false;
  struct stat moved;
  // A rename changes the change time, never the modification time.
  const bool same = ::fstatat(dir_fd, tmp.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0 &&
                    moved.st_dev == seen.st_dev && moved.st_ino == seen.st_ino &&
                    moved.st_mtim.tv_sec == seen.st_mtim.tv_sec &&
                    moved.st_mtim.tv_nsec == seen.st_mtim.tv_nsec;
  if (same) {
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return true;
  }
  // Put back, unless another entry took the name meanwhile: that one is newer still, and stands.
  const WriteOutcome back = publish_new(dir_fd, tmp.c_str(), name);
  if (back == WriteOutcome::Exists ||
      (back != WriteOutcome::Done && ::renameat(dir_fd, tmp.c_str(), dir_fd, name) != 0)) {
    ::unlinkat(dir_fd, tmp.c_str(), 0);
  }
  return false;
} catch (...) {
  return false;  // no memory for the temporary name
}

AuthResult<std::optional<crypto::SecretKey>> read_master_key_at(int auth_fd) {
  auto key = master_key_at(auth_fd);
  if (key) return std::move(key).value();
  switch (key.error()) {
    case KeyFault::Symlink:
      return storage_error(msg::kSymlink);
    case KeyFault::Owner:
      return storage_error(msg::kMasterOwner);
    case KeyFault::Length:
      return storage_error(msg::kMasterLength);
    default:
      return storage_error(msg::kMasterRead);
  }
}

AuthResult<crypto::SecretKey> load_master_key_at(int auth_fd) {
  auto existing = read_master_key_at(auth_fd);
  if (!existing) return std::move(existing).error();
  if (*existing) return **existing;

  crypto::SecretKey key;
  if (!crypto::os_random(key.span())) return storage_error(msg::kTmpCreate);
  // Published only when no other process got there first: files encrypted under the key that was
  // published first must stay readable.
  const WriteOutcome outcome = write_file_atomically(auth_fd, kMasterKeyName, key.view(), Publish::NoReplace);
  if (outcome == WriteOutcome::Done) return key;
  if (outcome != WriteOutcome::Exists) return write_failure(outcome).error();
  auto published = read_master_key_at(auth_fd);
  if (!published) return std::move(published).error();
  if (!*published) return storage_error(msg::kMasterRead);  // deleted again at once
  return **published;
}

AuthResult<std::optional<crypto::SecretKey>> read_master_key(const fs::path& home) {
  auto dirs = open_auth_for_reading(home);
  if (!dirs) {
    switch (dirs.error()) {
      case OpenFault::Missing:
      case OpenFault::Foreign:  // not used: no key in it
        return std::optional<crypto::SecretKey>();
      case OpenFault::Symlink:
        return storage_error(msg::kSymlink);
      default:
        return storage_error(msg::kInspect);
    }
  }
  return read_master_key_at(dirs->auth_fd.get());
}

AuthResult<crypto::SecretKey> load_master_key(const fs::path& home) {
  auto dirs = ensure_auth_dir(home);
  if (!dirs) return std::move(dirs).error();
  return load_master_key_at(dirs->auth_fd.get());
}

AuthResult<Bytes> encrypt_state(ByteView key, ByteView plaintext) {
  if (key.size() != crypto::kKeyBytes) return internal_key_error();
  if (plaintext.size() > kStatePlaintextLimit) return storage_error(msg::kEncrypt);
  std::array<std::uint8_t, crypto::kNonceBytes> nonce;
  if (!crypto::os_random(nonce)) return storage_error(msg::kEncrypt);
  auto sealed = crypto::aes256gcm_seal(key, nonce, {}, plaintext);
  if (!sealed) return storage_error(msg::kEncrypt);
  Bytes out(nonce.begin(), nonce.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

AuthResult<crypto::SecretBytes> decrypt_state(ByteView key, ByteView data) {
  if (key.size() != crypto::kKeyBytes) return internal_key_error();
  if (data.size() < crypto::kNonceBytes) return storage_error(msg::kCorrupt);
  // Too short for a tag, too long, or a tag that does not match: the open refuses all three.
  auto plain =
      crypto::aes256gcm_open(key, data.first(crypto::kNonceBytes), {}, data.subspan(crypto::kNonceBytes));
  if (!plain) return storage_error(msg::kDecrypt);
  return crypto::SecretBytes(std::move(*plain));
}

std::string state_file_leaf(std::string_view name, bool plaintext) {
  std::string file(name);
  file.append(plaintext ? ".json" : ".enc");
  return file;
}

fs::path state_file_name(const fs::path& home, std::string_view name, bool plaintext) {
  return home / "auth" / state_file_leaf(name, plaintext);
}

Result<std::optional<StoreDirs>, StateReadFault> open_auth_dir_for_update(const fs::path& home) noexcept {
  try {
    auto dirs = open_auth_for_reading(home);
    if (dirs) return std::optional<StoreDirs>(std::move(dirs).value());
    if (dirs.error() == OpenFault::Other) return StateReadFault::Unreadable;
    return std::optional<StoreDirs>();
  } catch (...) {
    return StateReadFault::Unreadable;  // no memory for the path
  }
}

StateFileRead read_state_file_for_update(const StoreContext& store, std::string_view name) {
  // Only an error of the system makes a file unreadable; what its place or its content decides
  // (nothing there, a link, another user's folder, a file too long, damaged or sealed under another
  // key) is read as no file, and the cycle replaces it as it replaces a missing one.
  constexpr auto unreadable = StateReadFault::Unreadable;
  const std::optional<Bytes> none;
  auto opened = open_auth_dir_for_update(store_home(store));
  if (!opened) return unreadable;
  if (!*opened) return none;
  const StoreDirs& dirs = **opened;
  const std::string file = state_file_leaf(name, store.plaintext);
  auto fd = open_regular(dirs.auth_fd.get(), file.c_str());
  if (!fd) return fd.error() == OpenFault::Other ? StateFileRead(unreadable) : none;
  auto data = read_bounded(fd->get(), kStateFileLimit);
  if (!data) return data.error() == ReadFault::Error ? StateFileRead(unreadable) : none;
  if (store.plaintext) return std::optional<Bytes>(std::move(data).value());
  auto key = master_key_at(dirs.auth_fd.get());
  if (!key) return key.error() == KeyFault::Unreadable ? StateFileRead(unreadable) : none;
  if (!*key) return none;
  auto plain = decrypt_state((*key)->view(), *data);
  if (!plain) return none;
  return std::optional<Bytes>(std::in_place, plain->view().begin(), plain->view().end());
}

std::optional<Bytes> read_state_file(const StoreContext& store, std::string_view name) {
  auto read = read_state_file_for_update(store, name);
  if (!read) return std::nullopt;
  return std::move(read).value();
}

AuthStatus write_state_file(const StoreContext& store, std::string_view name, ByteView plaintext) {
  auto dirs = ensure_auth_dir(store_home(store));
  if (!dirs) return std::move(dirs).error();
  const int auth = dirs->auth_fd.get();
  auto key = load_master_key_at(auth);
  if (!key) return std::move(key).error();
  const std::string file = state_file_leaf(name, store.plaintext);
  if (auto fault = entry_fault(auth, file.c_str())) {
    if (*fault == OpenFault::Symlink) return storage_error(msg::kSymlink);
    if (*fault == OpenFault::Other) return storage_error(msg::kInspect);
  }
  if (store.plaintext) return write_file_atomically(auth, file.c_str(), plaintext);
  auto sealed = encrypt_state(key->view(), plaintext);
  if (!sealed) return std::move(sealed).error();
  return write_file_atomically(auth, file.c_str(), *sealed);
}

std::optional<Bytes> read_encrypted_file(const fs::path& home, std::string_view name) {
  return read_state_file(store_context(home), name);
}

StateFileRead read_encrypted_file_for_update(const fs::path& home, std::string_view name) {
  return read_state_file_for_update(store_context(home), name);
}

AuthStatus write_encrypted_file(const fs::path& home, std::string_view name, ByteView plaintext) {
  return write_state_file(store_context(home), name, plaintext);
}

std::optional<UtcTime> stamp_file_system_time(int fd) noexcept {
  struct stat st;
  if (::futimens(fd, nullptr) != 0 || ::fstat(fd, &st) != 0) return std::nullopt;
  return utc(st.st_ctim);
}

void remove_stale_temporary_files(int dir_fd, UtcTime now) noexcept {
  const FolderListing dir = list_folder(dir_fd);
  if (!dir) return;
  // Last touched before this instant: older than any write or "yes" still under way.
  const UtcTime stale_before{now.seconds - kStaleTemporarySeconds, now.nanos};
  while (const dirent* entry = ::readdir(dir.get())) {
    if (!is_temporary_name(entry->d_name)) continue;
    struct stat st;
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Never made under this name by the store, a folder is not ours to empty; a link (or anything
    // else) is removed itself, never followed. Each name holds 64 random bits, so the entry looked
    // at is the one removed: no write picks the name of a stale file again.
    if (S_ISDIR(st.st_mode) || !(last_touched(st) < stale_before)) continue;
    (void)::unlinkat(dir_fd, entry->d_name, 0);
  }
}

}  // namespace kd::store
