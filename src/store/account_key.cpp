#include "store/account_key.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "common/build_settings.hpp"
#include "common/json_guard.hpp"
#include "common/text.hpp"
#include "store/state_files.hpp"
#include "store/store_internal.hpp"

namespace kd::store {
namespace {

namespace fs = std::filesystem;
using service_error::AuthError;
using service_error::AuthResult;
using service_error::AuthStatus;
using service_error::credential_error;
using service_error::storage_error;

constexpr const char* kLegacyKeyFile = "api_key.json";
constexpr const char* kEnvApiKey = "KESTOVA_API_KEY";

// Where Linux keeps the machine's identifier (machine-id(5)): systemd's file, then D-Bus's.
constexpr std::array<const char*, 2> kMachineIdFiles = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
constexpr std::size_t kMachineIdDigits = 32;
// Argon2id of the legacy credential key: the cost of the records earlier versions wrote.
constexpr crypto::Argon2Params kLegacyKeyParams{2, 19456, 1};  // passes, memory in KiB, lanes

const char* record_name(const StoreContext& store) {
  return store.plaintext ? "credentials.json" : "credentials.enc";
}

// The record as the JSON object {"token", "username"}; none when it is anything else.
std::optional<Credential> credential_from_json(std::string_view text) {
  auto doc = parse_json_strict(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto token = doc->find("token");
  if (token == doc->end() || !token->is_string()) return std::nullopt;
  Credential credential{token->get<std::string>(), std::nullopt};
  auto username = doc->find("username");
  if (username != doc->end() && !username->is_null()) {
    if (!username->is_string()) return std::nullopt;
    credential.username = username->get<std::string>();
  }
  return credential;
}

// Writes the record into an open `auth` under the master key (plain JSON when asked).
AuthStatus store_credential(int auth_fd, const crypto::SecretKey& key, bool plaintext, const char* name,
                            const Credential& credential) {
  if (auto fault = entry_fault(auth_fd, name)) {
    if (*fault == OpenFault::Symlink) return storage_error(msg::kSymlink);
    if (*fault == OpenFault::Other) return storage_error(msg::kInspect);
  }
  const std::optional<crypto::SecretBytes> text = credential_record(credential);
  if (!text) return storage_error(msg::kSerialize);
  if (plaintext) return write_file_atomically(auth_fd, name, text->view());
  auto sealed = encrypt_state(key.view(), text->view());
  if (!sealed) return std::move(sealed).error();
  return write_file_atomically(auth_fd, name, *sealed);
}

AuthStatus save_into(const fs::path& home, bool plaintext, const char* name, const Credential& credential) {
  auto dirs = ensure_auth_dir(home);
  if (!dirs) return std::move(dirs).error();
  auto key = load_master_key_at(dirs->auth_fd.get());
  if (!key) return std::move(key).error();
  return store_credential(dirs->auth_fd.get(), *key, plaintext, name, credential);
}

// A legacy key file left in place must not stay readable by others.
void restrict_to_owner(int fd) {
  if (!owned_by_user(fd)) return;
  struct stat st;
  if (::fstat(fd, &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) ::fchmod(fd, 0600);
}

bool remove_legacy(int home_fd) {
  // Gone already (another process consumed it) is as good as removed.
  return ::unlinkat(home_fd, kLegacyKeyFile, 0) == 0 || errno == ENOENT;
}

// Moves api_key.json of the state folder into the store (and deletes it in mode consume).
AuthStatus migrate_legacy_key(const StoreContext& store, const fs::path& home) {
  auto opened = open_state_folder(home);
  if (!opened) {
    // Nothing is taken from a folder that is not used.
    if (opened.error() == OpenFault::Missing || opened.error() == OpenFault::Foreign) return Unit{};
    return storage_error(msg::kInspect);
  }
  const UniqueFd home_fd = std::move(opened.value());
  if (auto fault = entry_fault(home_fd.get(), kLegacyKeyFile)) {
    if (*fault == OpenFault::Missing) return Unit{};
    return storage_error(*fault == OpenFault::Symlink ? msg::kSymlink : msg::kInspect);
  }
  // A key file that another user put into the folder (one an earlier version left open to others)
  // is not the user's key: neither taken in nor removed.
  if (auto fd = open_regular(home_fd.get(), kLegacyKeyFile); fd && !owned_by_user(fd->get())) return Unit{};
  const bool consume = store.migration == MigrationMode::Consume;

  // Already moved: only the clean-up of mode consume is left.
  bool stored = false;
  if (auto auth = open_folder(home_fd.get(), "auth")) {
    auto fault = entry_fault(auth->get(), record_name(store));
    stored = !fault || *fault == OpenFault::Symlink;
  }
  if (stored) {
    if (consume) return remove_legacy(home_fd.get()) ? AuthStatus(Unit{}) : storage_error(msg::kLegacyRemove);
    if (auto fd = open_regular(home_fd.get(), kLegacyKeyFile)) restrict_to_owner(fd->get());
    return Unit{};
  }

  auto fd = open_regular(home_fd.get(), kLegacyKeyFile);
  if (!fd) {
    if (fd.error() == OpenFault::Missing) return Unit{};  // consumed by another process meanwhile
    return storage_error(fd.error() == OpenFault::Symlink ? msg::kSymlink : msg::kLegacyRead);
  }
  if (!owned_by_user(fd->get())) return Unit{};  // swapped in since it was looked at
  auto bytes = read_bounded(fd->get(), kSmallFileLimit);
  if (!bytes) return storage_error(msg::kLegacyRead);
  const crypto::SecretBytes content(std::move(bytes).value());
  if (!valid_utf8(as_text(content.view()))) return storage_error(msg::kLegacyRead);
  Credential credential{legacy_key_text(as_text(content.view())), std::nullopt};
  if (credential.token.empty())
    return credential_error(service_error::auth_codes::kCredentialInvalid, msg::kLegacyEmpty);
  if (auto saved = save_api_key(store, credential); !saved) return saved;
  if (consume)
    return remove_legacy(home_fd.get()) ? AuthStatus(Unit{}) : storage_error(msg::kMigratedNotRemoved);
  restrict_to_owner(fd->get());
  return Unit{};
}

}  // namespace

AuthResult<Credential> parse_credential_record(ByteView bytes) {
  const std::string_view text = as_text(bytes);
  if (auto credential = credential_from_json(text)) return std::move(*credential);
  if (!valid_utf8(text)) return storage_error(msg::kPayloadCorrupt);
  return Credential{std::string(text), std::nullopt};
}

std::optional<crypto::SecretBytes> credential_record(const Credential& credential) {
  nlohmann::ordered_json record;
  record["token"] = credential.token;
  record["username"] = credential.username ? nlohmann::ordered_json(*credential.username) : nullptr;
  try {
    return crypto::SecretBytes(to_bytes(record.dump()));
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // text that is not UTF-8
  }
}

std::string legacy_key_text(std::string_view text) {
  auto doc = parse_json_strict(text);
  if (doc && doc->is_object()) {
    auto member = doc->find("api_key");
    if (member != doc->end() && member->is_string()) return member->get<std::string>();
  }
  return std::string(trim_white_space(text));
}

std::string machine_identifier(std::span<const char* const> id_files, const char* user) {
  for (const char* path : id_files) {
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) continue;
    auto bytes = read_all(fd.get(), 4 * kMachineIdDigits);
    if (!bytes) continue;
    const std::string_view id = trim_white_space(as_text(*bytes));
    bool hex = id.size() == kMachineIdDigits;
    for (char c : id) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (hex) return std::string(id);
  }
  if (user != nullptr) return std::string(user);
  return std::string(build::kLegacyDefaultUser);
}

AuthResult<crypto::SecretKey> legacy_credential_key(std::string_view password) {
  crypto::SecretKey key;
  if (!crypto::argon2id(as_bytes(password), as_bytes(build::kLegacyKeySalt), kLegacyKeyParams, key.span())) {
    return storage_error(msg::kLegacyKey);
  }
  return key;
}

AuthResult<crypto::SecretKey> legacy_credential_key() {
  const std::optional<std::string> user = env_text("USER");
  return legacy_credential_key(machine_identifier(kMachineIdFiles, user ? user->c_str() : nullptr));
}

AuthStatus save_api_key(const StoreContext& store, const Credential& credential) {
  if (trim_white_space(credential.token).empty()) {
    return credential_error(service_error::auth_codes::kCredentialMissing, msg::kKeyEmpty);
  }
  return save_into(store_home(store), store.plaintext, record_name(store), credential);
}

AuthResult<std::optional<Credential>> read_api_key(const StoreContext& store) {
  if (auto env = env_text(kEnvApiKey)) {
    if (trim_white_space(*env).empty()) {
      return credential_error(service_error::auth_codes::kCredentialMissing, msg::kEnvKeyEmpty);
    }
    return std::optional<Credential>(Credential{std::move(*env), std::nullopt});
  }
  const fs::path& home = store_home(store);
  if (store.migration != MigrationMode::Disabled) {
    if (auto migrated = migrate_legacy_key(store, home); !migrated) return std::move(migrated).error();
  }

  auto dirs = open_auth_for_reading(home);
  if (!dirs) {
    // A folder that is not used holds no key.
    if (dirs.error() == OpenFault::Missing || dirs.error() == OpenFault::Foreign)
      return std::optional<Credential>();
    return storage_error(dirs.error() == OpenFault::Symlink ? msg::kSymlink : msg::kInspect);
  }
  const int auth = dirs->auth_fd.get();
  auto fd = open_regular(auth, record_name(store));
  if (!fd) {
    if (fd.error() == OpenFault::Missing) return std::optional<Credential>();
    return storage_error(fd.error() == OpenFault::Symlink ? msg::kSymlink : msg::kCredentialRead);
  }
  auto bytes = read_bounded(fd->get(), kStateFileLimit);
  if (!bytes) {
    // Longer than any record the store writes: what opening it would have said.
    const bool too_long = bytes.error() == ReadFault::TooLong && !store.plaintext;
    return storage_error(too_long ? msg::kDecrypt : msg::kCredentialRead);
  }
  const crypto::SecretBytes record(std::move(bytes).value());

  auto parsed = [](AuthResult<Credential> credential) -> AuthResult<std::optional<Credential>> {
    if (!credential) return std::move(credential).error();
    return std::optional<Credential>(std::move(credential).value());
  };
  if (store.plaintext) return parsed(parse_credential_record(record.view()));

  auto master = read_master_key_at(auth);
  if (!master) return std::move(master).error();
  if (*master) {
    auto plain = decrypt_state((*master)->view(), record.view());
    if (!plain) return std::move(plain).error();
    return parsed(parse_credential_record(plain->view()));
  }

  // A record of an earlier version, under the machine-bound key: read it, then store it again
  // under a new master key.
  auto legacy_key = legacy_credential_key();
  if (!legacy_key) return std::move(legacy_key).error();
  auto plain = decrypt_state(legacy_key->view(), record.view());
  if (!plain) return std::move(plain).error();
  auto credential = parse_credential_record(plain->view());
  if (!credential) return std::move(credential).error();
  if (auto saved = save_into(home, false, record_name(store), *credential); !saved)
    return std::move(saved).error();
  return std::optional<Credential>(std::move(credential).value());
}

}  // namespace kd::store
