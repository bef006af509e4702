// AuthError: the one error record of the local state and the service client, its kinds, codes and
// constructors, and the shape of the bilingual texts its messages come in. The mapping of the
// service's error replies onto it is the client's (client/error_response.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kd::service_error {

namespace auth_codes {
inline constexpr std::string_view kStorage = "KESTOVA_AUTH_STORAGE";
inline constexpr std::string_view kInternal = "KESTOVA_AUTH_INTERNAL";
inline constexpr std::string_view kCredentialMissing = "KESTOVA_AUTH_CREDENTIAL_MISSING";
inline constexpr std::string_view kCredentialInvalid = "KESTOVA_AUTH_CREDENTIAL_INVALID";
inline constexpr std::string_view kRequestInvalid = "KESTOVA_AUTH_REQUEST_INVALID";
inline constexpr std::string_view kNetwork = "KESTOVA_AUTH_NETWORK";
inline constexpr std::string_view kProtocol = "KESTOVA_AUTH_PROTOCOL";
inline constexpr std::string_view kConfigNotFound = "KESTOVA_AUTH_CONFIG_NOT_FOUND";
inline constexpr std::string_view kConfigMalformed = "KESTOVA_AUTH_CONFIG_MALFORMED";
inline constexpr std::string_view kGrantMalformed = "KESTOVA_AUTH_GRANT_MALFORMED";
inline constexpr std::string_view kSigningKeyUnknown = "KESTOVA_AUTH_SIGNING_KEY_UNKNOWN";
inline constexpr std::string_view kSignatureInvalid = "KESTOVA_AUTH_SIGNATURE_INVALID";
}  // namespace auth_codes

// Suggested next steps carried in `action`.
namespace auth_actions {
inline constexpr std::string_view kLogin = "login";
inline constexpr std::string_view kUpgradeClient = "upgrade_client";
inline constexpr std::string_view kRetryAfterPrefix = "retry_after:";
}  // namespace auth_actions

enum class AuthErrorKind : std::uint8_t { Input, Credential, Network, Protocol, Storage, Internal };

std::string_view kind_name(AuthErrorKind kind);

struct AuthError {
  std::string code;  // one of auth_codes
  AuthErrorKind kind = AuthErrorKind::Internal;
  std::string message;                    // English
  std::optional<std::string> message_vi;  // Vietnamese
  bool retryable = false;
  std::optional<std::string> action;  // "login", "upgrade_client" or "retry_after:{}"

  friend bool operator==(const AuthError&, const AuthError&) = default;
};

template <class T>
using AuthResult = Result<T, AuthError>;
using AuthStatus = Result<Unit, AuthError>;

// The texts of one message: English and its Vietnamese counterpart. Every message table of the
// local state and the service client is made of these.
struct Texts {
  std::string_view en;
  std::string_view vi;
};

// "AuthError { code: ..., kind: ..., message: ..., message_vi: ..., retryable: ..., action: ... }",
// texts quoted, absent ones as none.
std::string debug_text(const AuthError& error);
std::ostream& operator<<(std::ostream& out, const AuthError& error);

// Constructors.
AuthError new_auth_error(std::string_view code, AuthErrorKind kind, std::string_view message, bool retryable);
// Not retryable, action "login".
AuthError credential_error(std::string_view code, std::string_view message);
// Not retryable, action "upgrade_client".
AuthError protocol_error(std::string_view code, std::string_view message);
AuthError with_action(AuthError error);  // the action becomes "upgrade_client"
AuthError with_message_vi(AuthError error, std::string_view message_vi);
// A signed document (or its key list) that cannot be read: KESTOVA_AUTH_GRANT_MALFORMED with
// "<sentence>: <detail>".
AuthError malformed_document_error(std::string_view detail);
// A failure of the state folder and its files: KESTOVA_AUTH_STORAGE, kind Storage, not retryable,
// no action, both messages.
AuthError storage_error(Texts texts);

// The constructors above with both texts of a message.
AuthError new_auth_error(std::string_view code, AuthErrorKind kind, Texts texts, bool retryable);
AuthError credential_error(std::string_view code, Texts texts);
AuthError protocol_error(std::string_view code, Texts texts);

}  // namespace kd::service_error
