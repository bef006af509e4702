// The folder's master key and the named state files in `auth`: AES-256-GCM under the master key
// (nonce, ciphertext, tag), replaced atomically through a fully synced temporary file. Plain
// "{}.json" files in store build mode 2.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/rfc3339.hpp"
#include "crypto/crypto.hpp"
#include "service_error/service_error.hpp"
#include "store/state_folder.hpp"

namespace kd::store {

// The state file's plaintext, or none when it is missing, a symbolic link, unreadable, or does
// not decrypt under the master key. Never creates anything.
std::optional<Bytes> read_encrypted_file(const std::filesystem::path& home, std::string_view name);
// Writes the state file, creating the folders and the master key when missing.
service_error::AuthStatus write_encrypted_file(const std::filesystem::path& home, std::string_view name,
                                               ByteView plaintext);

// The same with the store's layout given (plaintext: plain files).
std::optional<Bytes> read_state_file(const StoreContext& store, std::string_view name);
service_error::AuthStatus write_state_file(const StoreContext& store, std::string_view name,
                                           ByteView plaintext);

// A read for a cycle that writes the file back. Unreadable: the file is there but the system gave
// no access to its bytes or its key (no descriptor left, an I/O error, no memory, the folders not
// searchable); taken for empty, it would be replaced by what the cycle made of nothing. What the
// reads above take for none otherwise (missing, a link, not a regular file, in another user's
// folder, too long, damaged, sealed under another or no master key) is none here too.
enum class StateReadFault : std::uint8_t { Unreadable };
using StateFileRead = Result<std::optional<Bytes>, StateReadFault>;
StateFileRead read_state_file_for_update(const StoreContext& store, std::string_view name);
StateFileRead read_encrypted_file_for_update(const std::filesystem::path& home, std::string_view name);
// The state folder and `auth` as the read for an update opens them: none when either is missing or
// not used, the fault when they are there but could not be opened.
Result<std::optional<StoreDirs>, StateReadFault> open_auth_dir_for_update(
    const std::filesystem::path& home) noexcept;

// home / "auth" / name + ".enc", or + ".json" for plain files. The name is not checked.
std::filesystem::path state_file_name(const std::filesystem::path& home, std::string_view name,
                                      bool plaintext);
// The file name alone: name + ".enc", or + ".json".
std::string state_file_leaf(std::string_view name, bool plaintext);

// An empty file, created with `mode` (before the process mask), put in place of the entry `name` of
// the open folder through a temporary file renamed over it: a new file each time (another inode),
// never written through a link or a second name. It holds no data, so nothing is synced. False when
// it could not be put in place.
bool put_empty_file(int dir_fd, const char* name, mode_t mode) noexcept;
// An entry of a folder held open (never through a link: a link is held itself), with its metadata
// as lstat gives it. While it is held, its inode is never given to another file, so an entry found
// later with the same device and inode is this very one, however coarse the file system's
// timestamps (whole seconds on some). It may be kept beyond the call that made it, so its
// descriptor is one that is never closed once the program took its number over.
struct HeldEntry {
  KeptFd fd;
  struct stat seen {};
};
// None when nothing has the name; the fault when the look failed otherwise (no descriptor left, an
// I/O error).
Result<std::optional<HeldEntry>, StateReadFault> hold_entry(int dir_fd, const char* name) noexcept;
// Removes the entry `name` of the open folder when it is still the one held (the same device, inode
// and modification time). One put in place since, also while this runs, stays. False when nothing
// was removed.
bool remove_unless_replaced(int dir_fd, const char* name, const HeldEntry& held) noexcept;

// The master key of the state folder: none when there is none yet.
service_error::AuthResult<std::optional<crypto::SecretKey>> read_master_key(
    const std::filesystem::path& home);
// The master key, created when missing. When another process creates it at the same moment,
// both use the one that was published first.
service_error::AuthResult<crypto::SecretKey> load_master_key(const std::filesystem::path& home);

// The state file layout: a fresh 12-byte nonce, the ciphertext, the 16-byte tag.
service_error::AuthResult<Bytes> encrypt_state(ByteView key, ByteView plaintext);
service_error::AuthResult<crypto::SecretBytes> decrypt_state(ByteView key, ByteView data);

// How long after it was last touched a temporary file of the writes above is left to its writer.
// Each use of one is a few system calls on a small file: a state file written (kilobytes, synced),
// an empty marker put in place, the opt-out marker moved aside by a "yes" and removed once checked
// (the "yes" waits for the file lock, half a minute at most, before it moves the marker). An hour is
// far beyond any of them, so an older one was left by a process killed in the middle. A process
// stopped for longer than that in the middle of one finds its temporary file gone, and that write
// fails as a failed rename does, the file it was to replace left as it was.
inline constexpr std::int64_t kStaleTemporarySeconds = 3600;

// The file system's own time now: it stamps its time on the open file `fd` (one the process owns or
// may write to) and the change time it gave is read back; none when either fails. Entries are stamped
// by the same clock, which may be another machine's, and a process's own clock can run far from it.
std::optional<UtcTime> stamp_file_system_time(int fd) noexcept;

// Removes from the open folder every entry named as a temporary file (".kestova-auth-", 16 lowercase
// hexadecimal digits, ".tmp") whose change and modification times are both more than
// kStaleTemporarySeconds before `now` (a time later than `now` is recent). The folder is listed
// once; a folder of that name is skipped, and a symbolic link is removed itself, never followed.
// Entries that cannot be looked at or removed are skipped. `now` is to be the file system's own time
// (stamp_file_system_time on a file of the folder), never a process's clock.
void remove_stale_temporary_files(int dir_fd, UtcTime now) noexcept;

}  // namespace kd::store
