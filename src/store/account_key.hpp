// The account key: from KESTOVA_API_KEY or from the stored credential record, which also takes in
// a key file of earlier versions and re-encrypts records of earlier versions under the master key.
#pragma once

#include <optional>
#include <string>

#include "crypto/crypto.hpp"
#include "service_error/service_error.hpp"
#include "store/state_folder.hpp"

namespace kd::store {

struct Credential {
  std::string token;  // the API key
  std::optional<std::string> username;

  friend bool operator==(const Credential&, const Credential&) = default;
};

// The account key, or none when no key is configured.
service_error::AuthResult<std::optional<Credential>> read_api_key(const StoreContext& store);
// Stores the credential under the master key (plain JSON with store.plaintext).
service_error::AuthStatus save_api_key(const StoreContext& store, const Credential& credential);

// The key of credential records written by earlier versions: Argon2id of the machine identifier.
service_error::AuthResult<crypto::SecretKey> legacy_credential_key();

}  // namespace kd::store
