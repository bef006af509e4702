/*
 * Builds AuthError values and renders them as one-line debug text. new_auth_error fills in the
 * code, kind, message and retryable flag, and leaves both optional fields empty. credential_error
 * and protocol_error add a fixed action on top of it, and each Texts overload adds the Vietnamese
 * message through with_message_vi. debug_text writes the fields in a fixed order, quoting strings
 * through append_quoted and printing an absent optional as none. operator<< streams that same
 * text.
 */
#include "service_error/service_error.hpp"

#include <cstdio>

namespace kd::service_error {
namespace {

// The sentence whose wording is this module's own.
constexpr Texts kMalformedDocument = {"Signed document is malformed",
                                      "Tài liệu do máy chủ gửi về sai định dạng"};

// Escapes a quote or backslash with a backslash, writes a newline as \n, and writes other control
// bytes and DEL as \x followed by two hex digits (a tab, 0x09, becomes \x09). Bytes from 0x80 up
// pass through unchanged, so UTF-8 text such as the Vietnamese messages stays readable.
void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out.append("\\n");
    } else if (b < 0x20 || b == 0x7F) {
      // "\x", two hex digits and the terminating NUL need 5 bytes, so 8 always fits.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", b);
      out.append(buf);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

void append_optional(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_quoted(out, *text);
  } else {
    out.append("none");
  }
}

}  // namespace

std::string_view kind_name(AuthErrorKind kind) {
  switch (kind) {
    case AuthErrorKind::Input:
      return "Input";
    case AuthErrorKind::Credential:
      return "Credential";
    case AuthErrorKind::Network:
      return "Network";
    case AuthErrorKind::Protocol:
      return "Protocol";
    case AuthErrorKind::Storage:
      return "Storage";
    case AuthErrorKind::Internal:
      return "Internal";
  }
  // Reached only for a value that matches none of the enumerators, such as one cast from an
  // integer.
  return "Internal";
}

std::string debug_text(const AuthError& error) {
  std::string out = "AuthError { code: ";
  append_quoted(out, error.code);
  out.append(", kind: ");
  out.append(kind_name(error.kind));
  out.append(", message: ");
  append_quoted(out, error.message);
  out.append(", message_vi: ");
  append_optional(out, error.message_vi);
  out.append(error.retryable ? ", retryable: true" : ", retryable: false");
  out.append(", action: ");
  append_optional(out, error.action);
  out.append(" }");
  return out;
}

std::ostream& operator<<(std::ostream& out, const AuthError& error) { return out << debug_text(error); }

AuthError new_auth_error(std::string_view code, AuthErrorKind kind, std::string_view message,
                         bool retryable) {
  return AuthError{std::string(code), kind, std::string(message), std::nullopt, retryable, std::nullopt};
}

AuthError credential_error(std::string_view code, std::string_view message) {
  AuthError e = new_auth_error(code, AuthErrorKind::Credential, message, false);
  e.action = std::string(auth_actions::kLogin);
  return e;
}

AuthError protocol_error(std::string_view code, std::string_view message) {
  AuthError e = new_auth_error(code, AuthErrorKind::Protocol, message, false);
  e.action = std::string(auth_actions::kUpgradeClient);
  return e;
}

// Replaces any existing action with kUpgradeClient; no other action can be set through this
// function.
AuthError with_action(AuthError error) {
  error.action = std::string(auth_actions::kUpgradeClient);
  return error;
}

AuthError with_message_vi(AuthError error, std::string_view message_vi) {
  error.message_vi = std::string(message_vi);
  return error;
}

// With detail "x", the English message becomes "Signed document is malformed: x", while the
// Vietnamese message carries no detail. The result has code kGrantMalformed, kind Protocol, action
// kUpgradeClient and is not retryable.
AuthError malformed_document_error(std::string_view detail) {
  std::string message(kMalformedDocument.en);
  message.append(": ");
  message.append(detail);
  return with_message_vi(protocol_error(auth_codes::kGrantMalformed, message), kMalformedDocument.vi);
}

// A storage error is never retryable and has no action.
AuthError storage_error(Texts texts) {
  return new_auth_error(auth_codes::kStorage, AuthErrorKind::Storage, texts, false);
}

AuthError new_auth_error(std::string_view code, AuthErrorKind kind, Texts texts, bool retryable) {
  return with_message_vi(new_auth_error(code, kind, texts.en, retryable), texts.vi);
}

// Each Texts overload builds the same error as its string counterpart, using texts.en, and then
// adds texts.vi as message_vi.
AuthError credential_error(std::string_view code, Texts texts) {
  return with_message_vi(credential_error(code, texts.en), texts.vi);
}

AuthError protocol_error(std::string_view code, Texts texts) {
  return with_message_vi(protocol_error(code, texts.en), texts.vi);
}

}  // namespace kd::service_error
