/*
 * Turns failures of the authorization service into AuthError values and renders them as text.
 * error_from_response takes the retry-after header and the JSON error body (an object, or an array
 * of error, action and reason) read by read_error_body, and fills in the gaps from status_default.
 * map_server_error then looks the reason up in kServerErrors to fix the code, kind, retryability,
 * texts and action. A usable retry-after replaces that action last. The smaller builders
 * (credential_error, protocol_error, malformed_document_error, storage_error) give other callers
 * errors with fixed kinds and actions, and debug_text prints any of them with escaped strings.
 */
#include "client/auth_error.hpp"

#include <array>
#include <cstdio>
#include <utility>

#include "common/json_guard.hpp"

namespace kd::client {
namespace {

// Sentences whose wording is this module's own.
constexpr std::string_view kMalformedDocument = "Signed document is malformed";
constexpr std::string_view kMalformedDocumentVi = "Tài liệu do máy chủ gửi về sai định dạng";
constexpr std::string_view kUnexpectedResponse = "Authorization service returned an unexpected response";
constexpr std::string_view kUnexpectedResponseVi = "Máy chủ cấp quyền trả về phản hồi không mong đợi";
constexpr std::string_view kServiceDown = "Service is unavailable, try again later";
constexpr std::string_view kServiceDownVi = "Máy chủ đang không phản hồi, vui lòng thử lại sau";

// One row per server code the service names. Empty texts in a row mean: the texts passed in (only
// the request rows use them); an empty action means none.
struct ServerErrorRow {
  // Compared exactly with the body's reason, or with the status default's code when the body names
  // none.
  std::string_view server_code;
  std::string_view code;
  AuthErrorKind kind;
  bool retryable;
  std::string_view message;
  std::string_view message_vi;
  std::string_view action;
};

// Searched in order and the first match wins. Two server codes share kRequestInvalid:
// "missing_fields" yields kind Input, not retryable, the texts passed in and no action.
constexpr ServerErrorRow kServerErrors[] = {
    {"credential_invalid", auth_codes::kCredentialInvalid, AuthErrorKind::Credential, false,
     "API key is invalid or revoked", "Khoá API không hợp lệ hoặc đã bị thu hồi", auth_actions::kLogin},
    {"credential_missing", auth_codes::kCredentialMissing, AuthErrorKind::Credential, false,
     "API key is required", "Cần khoá API", auth_actions::kLogin},
    {"request_invalid", auth_codes::kRequestInvalid, AuthErrorKind::Input, false, "", "", ""},
    {"missing_fields", auth_codes::kRequestInvalid, AuthErrorKind::Input, false, "", "", ""},
    {"server_unavailable", auth_codes::kNetwork, AuthErrorKind::Network, true,
     "Authorization service is unavailable", "Máy chủ cấp quyền đang không phản hồi", ""},
};
// Any other server code.
constexpr ServerErrorRow kUnknownServerCode = {"",
                                               auth_codes::kProtocol,
                                               AuthErrorKind::Protocol,
                                               false,
                                               kUnexpectedResponse,
                                               kUnexpectedResponseVi,
                                               auth_actions::kUpgradeClient};

// What a status says when the body names no reason or gives no message.
struct StatusDefault {
  std::string_view server_code;
  std::string_view message;
  std::string_view message_vi;
};
// Maps 400 to request_invalid, 401 to credential_invalid and 500 to 599 to server_unavailable.
// Every other status, 403, 404 and 429 among them, gets "protocol_error". No row names that code,
// so it ends at kUnknownServerCode. Example: 503 gives the server_unavailable row, which is
// kNetwork and retryable.
StatusDefault status_default(std::uint16_t status) {
  if (status == 400) return {"request_invalid", "Request was rejected", "Máy chủ từ chối yêu cầu"};
  if (status == 401) {
    return {"credential_invalid", "API key is invalid or revoked",
            "Khoá API không hợp lệ hoặc đã bị thu hồi"};
  }
  if (status >= 500 && status <= 599) return {"server_unavailable", kServiceDown, kServiceDownVi};
  return {"protocol_error", kUnexpectedResponse, kUnexpectedResponseVi};
}

// The position here is the index body_member takes (0 error, 1 action, 2 reason), and also the
// slot a value fills in the array form of the body.
constexpr std::array<std::string_view, 3> kErrorBodyMembers = {"error", "action", "reason"};

// Any index of 2 or more yields reason, and callers pass only 0 to 2.
std::optional<std::string>* body_member(ErrorBody& body, std::size_t index) {
  switch (index) {
    case 0:
      return &body.error;
    case 1:
      return &body.action;
    default:
      return &body.reason;
  }
}

// Null counts as absent; any other non-text value spoils the body.
bool take_text(const nlohmann::ordered_json& value, std::optional<std::string>& into) {
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  into = value.get<std::string>();
  return true;
}

// Escapes quote and backslash, writes newline as \n and writes other control bytes and DEL as \x
// with two hex digits. Bytes at 0x80 and above pass through unchanged, so UTF-8 text stays
// readable. Example: a tab becomes \x09.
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
      char buf[8];
      // The buffer needs five bytes: backslash, x, two hex digits and the terminator.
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
    // A bare none, unquoted, so an absent value differs from the text "none", which prints quoted.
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
  // Reached only for a value outside the listed enumerators, such as an integer cast to the enum.
  return "Internal";
}

// Fields appear in a fixed order, for example: AuthError { code: "c", kind: Network, message: "m",
// message_vi: none, retryable: true, action: none }.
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
  // message_vi and action start absent. The builders below set them as needed.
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

// Always sets the upgrade-client action and replaces any action already there.
AuthError with_action(AuthError error) {
  error.action = std::string(auth_actions::kUpgradeClient);
  return error;
}

AuthError with_message_vi(AuthError error, std::string_view message_vi) {
  error.message_vi = std::string(message_vi);
  return error;
}

// Example: detail "bad sig" gives the message "Signed document is malformed: bad sig", kind
// Protocol, code kGrantMalformed and the upgrade-client action.
AuthError malformed_document_error(std::string_view detail) {
  std::string message(kMalformedDocument);
  message.append(": ");
  message.append(detail);
  return with_message_vi(protocol_error(auth_codes::kGrantMalformed, message), kMalformedDocumentVi);
}

AuthError storage_error(std::string_view message, std::string_view message_vi) {
  return with_message_vi(new_auth_error(auth_codes::kStorage, AuthErrorKind::Storage, message, false),
                         message_vi);
}

// Parses strictly. In an object, only members named error, action or reason are read and any
// others are ignored. An empty object yields a body with all three absent. A scalar, or text that
// does not parse, yields nullopt.
std::optional<ErrorBody> read_error_body(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return std::nullopt;
  const nlohmann::ordered_json& value = *parsed;
  ErrorBody body;
  if (value.is_object()) {
    for (const auto& [name, member] : value.items()) {
      for (std::size_t i = 0; i < kErrorBodyMembers.size(); ++i) {
        // A matching member that is neither text nor null discards the whole body, so
        // error_from_response falls back to the status defaults.
        if (name == kErrorBodyMembers[i] && !take_text(member, *body_member(body, i))) return std::nullopt;
      }
    }
    return body;
  }
  if (value.is_array()) {
    // The same values by position; missing ones at the end are absent, a fourth spoils the body.
    if (value.size() > kErrorBodyMembers.size()) return std::nullopt;
    for (std::size_t i = 0; i < value.size(); ++i) {
      // Example: ["bad", null] gives error "bad" with action and reason absent.
      if (!take_text(value[i], *body_member(body, i))) return std::nullopt;
    }
    return body;
  }
  return std::nullopt;
}

AuthError map_server_error(std::uint16_t /*status*/, std::string_view server_code, std::string_view message,
                           std::optional<std::string_view> message_vi,
                           std::optional<std::string_view> /*action*/) {
  // The status counts only through the defaults error_from_response chose; the body's action is
  // never carried over.
  const ServerErrorRow* row = &kUnknownServerCode;
  for (const ServerErrorRow& r : kServerErrors) {
    if (r.server_code == server_code) {
      row = &r;
      break;
    }
  }
  // A row's own message wins when it is non-empty, and then its message_vi goes with it. Rows with
  // empty texts use the caller's message. Example: reason "request_invalid" with body error "x"
  // gives message "x" and no message_vi.
  AuthError e =
      new_auth_error(row->code, row->kind, row->message.empty() ? message : row->message, row->retryable);
  if (!row->message.empty()) {
    e.message_vi = std::string(row->message_vi);
  } else if (message_vi) {
    e.message_vi = std::string(*message_vi);
  }
  // Only rows that carry an action set one. An unknown code therefore gets the upgrade-client
  // action of kUnknownServerCode.
  if (!row->action.empty()) e.action = std::string(row->action);
  return e;
}

AuthError error_from_response(const HttpResponse& response) {
  std::optional<std::string_view> retry_after = first_header(response, "retry-after");
  // A retry-after value that header_value_usable rejects counts as absent.
  if (retry_after && !header_value_usable(*retry_after)) retry_after.reset();

  std::optional<ErrorBody> body;
  // Only a complete body is read. A partial body left by a failed read is ignored, so the status
  // defaults apply.
  if (response.body) body = read_error_body(*response.body);

  const StatusDefault fallback = status_default(response.status);
  // A reason in the body outranks the status. Example: 401 with {"reason":"server_unavailable"}
  // gives a retryable Network error rather than a Credential one.
  const std::string_view server_code =
      body && body->reason ? std::string_view(*body->reason) : fallback.server_code;
  std::string_view message = fallback.message;
  std::optional<std::string_view> message_vi = fallback.message_vi;
  if (body && body->error) {
    message = *body->error;
    // The default message_vi is dropped because it would no longer match a message taken from the
    // body.
    message_vi.reset();
  }
  std::optional<std::string_view> body_action;
  if (body && body->action) body_action = *body->action;

  AuthError e = map_server_error(response.status, server_code, message, message_vi, body_action);
  // A usable retry-after overrides any action from the row, login included. The action becomes the
  // prefix followed by the raw header value.
  if (retry_after) {
    std::string action(auth_actions::kRetryAfterPrefix);
    action.append(*retry_after);
    e.action = std::move(action);
  }
  return e;
}

}  // namespace kd::client
