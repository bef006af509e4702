#include "store/identity.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <initializer_list>
#include <optional>

#include "common/json_guard.hpp"
#include "common/text.hpp"
#include "crypto/crypto.hpp"
#include "store/store_internal.hpp"

namespace kd::store {
namespace {

using service_error::AuthResult;
using service_error::storage_error;

constexpr std::string_view kGeneratedPrefix = "kxdev_";
constexpr std::size_t kGeneratedRandomBytes = 24;  // 48 hexadecimal digits
constexpr std::size_t kMinIdLength = 8;
constexpr std::size_t kMaxIdLength = 64;
constexpr const char* kStoredIdName = "device_id";

bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A legacy file's bytes; none when it is a link, not a regular file, another user's, unreadable or
// too long. In a folder others can write to (a shared KESTOVA_HOME, one made before it was kept
// owner-only), a file another user left is not this installation's id.
std::optional<Bytes> read_regular(int dir_fd, const char* name) {
  auto fd = open_regular(dir_fd, name);
  if (!fd || !owned_by_user(fd->get())) return std::nullopt;
  auto bytes = read_bounded(fd->get(), kSmallFileLimit);
  if (!bytes) return std::nullopt;
  return std::move(bytes).value();
}

// An id of earlier versions in a plain text file.
std::optional<std::string> legacy_text_id(int dir_fd, const char* name) {
  auto bytes = read_regular(dir_fd, name);
  if (!bytes) return std::nullopt;
  return trimmed_device_id(as_text(*bytes));
}

std::optional<std::string> legacy_json_id(int dir_fd, const char* name,
                                          std::initializer_list<const char*> members) {
  auto bytes = read_regular(dir_fd, name);
  if (!bytes) return std::nullopt;
  return legacy_id_from_json(as_text(*bytes), members);
}

// The files earlier versions kept the id in, in the order they are consulted. Links are never
// followed, the `id` folder included, and only what is the user's own is read: the files and the
// `id` folder (whose owner could swap the files in it).
std::optional<std::string> legacy_device_id(int home_fd) {
  if (auto id = legacy_text_id(home_fd, "device.id")) return id;
  if (auto id = legacy_json_id(home_fd, "user.json", {"device_id", "uuid"})) return id;
  auto id_dir = open_folder(home_fd, "id");
  if (!id_dir || !owned_by_user(id_dir->get())) return std::nullopt;
  if (auto id = legacy_json_id(id_dir->get(), "hw_info.json", {"device_id"})) return id;
  return legacy_text_id(id_dir->get(), "machine_id.txt");
}

AuthResult<std::string> read_stored_id(UniqueFd fd) {
  auto bytes = read_bounded(fd.get(), kSmallFileLimit);
  if (!bytes) {
    // A file of a megabyte holds no id.
    return storage_error(bytes.error() == ReadFault::TooLong ? msg::kDeviceFormat : msg::kDeviceRead);
  }
  return stored_id_from_text(as_text(*bytes));
}

// Stores the id unless another process stored one first, in which case that one is the answer:
// every process then agrees on one id.
AuthResult<std::string> persist_id(int auth_fd, const std::string& id) {
  if (id.empty()) return storage_error(msg::kDevicePersist);  // the random source failed
  const WriteOutcome outcome =
      write_file_atomically(auth_fd, kStoredIdName, as_bytes(id), Publish::NoReplace);
  if (outcome == WriteOutcome::Done) return id;
  if (outcome != WriteOutcome::Exists) return storage_error(msg::kDevicePersist);
  if (auto fd = open_regular(auth_fd, kStoredIdName)) {
    if (auto stored = read_stored_id(std::move(fd.value()))) return std::move(stored).value();
  }
  return id;
}

}  // namespace

std::optional<std::string> trimmed_device_id(std::string_view text) {
  const std::string_view id = trim_white_space(text);
  if (!valid_device_id(id)) return std::nullopt;
  return std::string(id);
}

std::optional<std::string> legacy_id_from_json(std::string_view text,
                                               std::initializer_list<const char*> members) {
  auto doc = parse_json_strict(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  for (const char* member : members) {
    auto it = doc->find(member);
    if (it == doc->end() || !it->is_string()) continue;
    if (auto id = trimmed_device_id(it->get_ref<const std::string&>())) return id;
  }
  return std::nullopt;
}

AuthResult<std::string> stored_id_from_text(std::string_view text) {
  const std::string_view id = trim_white_space(text);
  const bool ok = id.starts_with(kGeneratedPrefix) ? generated_device_id(id) : valid_device_id(id);
  if (!ok) return storage_error(msg::kDeviceFormat);
  return std::string(id);
}

bool valid_device_id(std::string_view id) noexcept {
  if (id.size() < kMinIdLength || id.size() > kMaxIdLength) return false;
  for (char c : id) {
    if (!id_char(c)) return false;
  }
  return true;
}

bool generated_device_id(std::string_view id) noexcept {
  if (id.size() != kGeneratedPrefix.size() + 2 * kGeneratedRandomBytes || !id.starts_with(kGeneratedPrefix)) {
    return false;
  }
  for (char c : id.substr(kGeneratedPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string new_device_id() {
  std::array<std::uint8_t, kGeneratedRandomBytes> random;
  if (!crypto::os_random(random)) return {};
  return std::string(kGeneratedPrefix) + hex_lower(random);
}

AuthResult<std::string> resolve_device_id(const std::filesystem::path& home) {
  if (auto env = env_text("KESTOVA_DEVICE_ID")) {
    if (auto id = trimmed_device_id(*env)) return std::move(*id);
  }
  auto dirs = ensure_auth_dir(home, kDeviceLinks);
  if (!dirs) return std::move(dirs).error();
  const int auth = dirs->auth_fd.get();
  if (auto fault = entry_fault(auth, kStoredIdName)) {
    if (*fault == OpenFault::Symlink) return storage_error(msg::kDeviceSymlink);
    if (*fault == OpenFault::Other) return storage_error(msg::kDeviceInspect);
  }
  const std::optional<std::string> legacy = legacy_device_id(dirs->home_fd.get());

  auto fd = open_regular(auth, kStoredIdName);
  if (!fd) {
    switch (fd.error()) {
      case OpenFault::Missing:
        return persist_id(auth, legacy ? *legacy : new_device_id());
      case OpenFault::Symlink:
        return storage_error(msg::kDeviceSymlink);
      default:
        return storage_error(msg::kDeviceRead);
    }
  }
  auto stored = read_stored_id(std::move(fd.value()));
  if (!stored) return stored;
  // An id of earlier versions takes the place of one generated here, so the installation keeps
  // the identity it had.
  if (legacy && stored->starts_with(kGeneratedPrefix) && *legacy != *stored) {
    if (::unlinkat(auth, kStoredIdName, 0) != 0 && errno != ENOENT) return storage_error(msg::kDeviceReplace);
    return persist_id(auth, *legacy);
  }
  return stored;
}

}  // namespace kd::store
