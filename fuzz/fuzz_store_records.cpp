// Fuzz target: the readers of what the local state keeps in files, each given the whole input: an
// encrypted state file opened under a fixed master key, the stored credential record (as the file's
// plaintext and as plain bytes), the legacy key file's text and the device id files.
//
// The seeds in fuzz/corpus/fuzz_store_records/ include files sealed under kMasterKey (AES-256-GCM:
// 12-byte nonce, ciphertext, tag), so the fuzzer starts past the tag check.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "store/account_key.hpp"
#include "store/identity.hpp"
#include "store/state_files.hpp"
#include "store/store_internal.hpp"

namespace {

namespace store = kd::store;
using kd::ByteView;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// The bytes 0, 1, ..., 31.
constexpr std::array<std::uint8_t, 32> kMasterKey = [] {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}();
constexpr std::size_t kSealOverhead = 12 + 16;  // nonce and tag

bool storage_error(const kd::service_error::AuthError& e) {
  return e.code == kd::service_error::auth_codes::kStorage;
}

void credential_record(ByteView bytes) {
  const auto credential = store::parse_credential_record(bytes);
  if (!credential) {
    check(storage_error(credential.error()) && !kd::valid_utf8(kd::as_text(bytes)));
    return;
  }
  // Every record read is one that can be stored, and stored again it reads back the same.
  const auto stored = store::credential_record(*credential);
  check(stored.has_value());
  const auto again = store::parse_credential_record(stored->view());
  check(again.ok() && *again == *credential);
}

void state_file(ByteView data) {
  const auto plain = store::decrypt_state(kMasterKey, data);
  if (!plain) {
    check(storage_error(plain.error()));
    return;
  }
  check(plain->size() + kSealOverhead == data.size());
  // Sealed again under a fresh nonce, it opens to the same bytes.
  const auto sealed = store::encrypt_state(kMasterKey, plain->view());
  check(sealed.ok() && sealed->size() == data.size());
  const auto reopened = store::decrypt_state(kMasterKey, *sealed);
  check(reopened.ok() && kd::as_text(reopened->view()) == kd::as_text(plain->view()));
  credential_record(plain->view());
}

void legacy_key_file(std::string_view text) {
  // The migration refuses a file that is not UTF-8 before it looks for the key.
  if (!kd::valid_utf8(text)) return;
  const std::string key = store::legacy_key_text(text);
  check(kd::valid_utf8(key) && key.size() <= text.size());
}

void device_ids(std::string_view text) {
  if (const auto id = store::trimmed_device_id(text)) check(store::valid_device_id(*id));
  if (const auto id = store::legacy_id_from_json(text, {"device_id", "uuid"})) {
    check(store::valid_device_id(*id));
  }
  const auto stored = store::stored_id_from_text(text);
  if (stored) {
    check(store::generated_device_id(*stored) ||
          (store::valid_device_id(*stored) && !stored->starts_with("kxdev_")));
  } else {
    check(storage_error(stored.error()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView bytes(data, size);
  const std::string_view text = kd::as_text(bytes);
  state_file(bytes);
  credential_record(bytes);
  legacy_key_file(text);
  device_ids(text);
  return 0;
}
