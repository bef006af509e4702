// The folder's master key and the named state files in `auth`: AES-256-GCM under the master key
// (nonce, ciphertext, tag), replaced atomically through a fully synced temporary file. Plain
// "{}.json" files in store build mode 2.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "common/error.hpp"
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

// home / "auth" / name + ".enc", or + ".json" for plain files. The name is not checked.
std::filesystem::path state_file_name(const std::filesystem::path& home, std::string_view name,
                                      bool plaintext);
// The file name alone: name + ".enc", or + ".json".
std::string state_file_leaf(std::string_view name, bool plaintext);

// The master key of the state folder: none when there is none yet.
service_error::AuthResult<std::optional<crypto::SecretKey>> read_master_key(
    const std::filesystem::path& home);
// The master key, created when missing. When another process creates it at the same moment,
// both use the one that was published first.
service_error::AuthResult<crypto::SecretKey> load_master_key(const std::filesystem::path& home);

// The state file layout: a fresh 12-byte nonce, the ciphertext, the 16-byte tag.
service_error::AuthResult<Bytes> encrypt_state(ByteView key, ByteView plaintext);
service_error::AuthResult<crypto::SecretBytes> decrypt_state(ByteView key, ByteView data);

}  // namespace kd::store
