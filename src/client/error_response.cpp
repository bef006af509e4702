#include "client/error_response.hpp"

#include <array>
#include <utility>

#include "common/json_guard.hpp"

namespace kd::client {

using service_error::AuthError;
using service_error::AuthErrorKind;
using service_error::Texts;
namespace auth_actions = service_error::auth_actions;
namespace auth_codes = service_error::auth_codes;

namespace {

// Sentences whose wording is this module's own.
constexpr Texts kUnexpectedResponse = {"Authorization service returned an unexpected response",
                                       "Máy chủ cấp quyền trả về phản hồi không mong đợi"};
constexpr Texts kServiceDown = {"Service is unavailable, try again later",
                                "Máy chủ đang không phản hồi, vui lòng thử lại sau"};
// Said by the row of "credential_invalid" and by default for status 401.
constexpr Texts kKeyInvalid = {"API key is invalid or revoked", "Khoá API không hợp lệ hoặc đã bị thu hồi"};

// One row per server code the service names. Empty texts in a row mean: the texts passed in (only
// the request rows use them); an empty action means none.
struct ServerErrorRow {
  std::string_view server_code;
  std::string_view code;
  AuthErrorKind kind;
  bool retryable;
  Texts texts;
  std::string_view action;
};

constexpr ServerErrorRow kServerErrors[] = {
    {"credential_invalid", auth_codes::kCredentialInvalid, AuthErrorKind::Credential, false, kKeyInvalid,
     auth_actions::kLogin},
    {"credential_missing",
     auth_codes::kCredentialMissing,
     AuthErrorKind::Credential,
     false,
     {"API key is required", "Cần khoá API"},
     auth_actions::kLogin},
    {"request_invalid", auth_codes::kRequestInvalid, AuthErrorKind::Input, false, {}, ""},
    {"missing_fields", auth_codes::kRequestInvalid, AuthErrorKind::Input, false, {}, ""},
    {"server_unavailable",
     auth_codes::kNetwork,
     AuthErrorKind::Network,
     true,
     {"Authorization service is unavailable", "Máy chủ cấp quyền đang không phản hồi"},
     ""},
};
// Any other server code.
constexpr ServerErrorRow kUnknownServerCode = {"",    auth_codes::kProtocol, AuthErrorKind::Protocol,
                                               false, kUnexpectedResponse,   auth_actions::kUpgradeClient};

// What a status says when the body names no reason or gives no message.
struct StatusDefault {
  std::string_view server_code;
  Texts texts;
};
StatusDefault status_default(std::uint16_t status) {
  if (status == 400) return {"request_invalid", {"Request was rejected", "Máy chủ từ chối yêu cầu"}};
  if (status == 401) return {"credential_invalid", kKeyInvalid};
  if (status >= 500 && status <= 599) return {"server_unavailable", kServiceDown};
  return {"protocol_error", kUnexpectedResponse};
}

constexpr std::array<std::string_view, 3> kErrorBodyMembers = {"error", "action", "reason"};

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

}  // namespace

std::optional<ErrorBody> read_error_body(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return std::nullopt;
  const nlohmann::ordered_json& value = *parsed;
  ErrorBody body;
  if (value.is_object()) {
    for (const auto& [name, member] : value.items()) {
      for (std::size_t i = 0; i < kErrorBodyMembers.size(); ++i) {
        if (name == kErrorBodyMembers[i] && !take_text(member, *body_member(body, i))) return std::nullopt;
      }
    }
    return body;
  }
  if (value.is_array()) {
    // The same values by position; missing ones at the end are absent, a fourth spoils the body.
    if (value.size() > kErrorBodyMembers.size()) return std::nullopt;
    for (std::size_t i = 0; i < value.size(); ++i) {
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
  const bool own_texts = !row->texts.en.empty();
  AuthError e = service_error::new_auth_error(row->code, row->kind, own_texts ? row->texts.en : message,
                                              row->retryable);
  if (own_texts) {
    e.message_vi = std::string(row->texts.vi);
  } else if (message_vi) {
    e.message_vi = std::string(*message_vi);
  }
  if (!row->action.empty()) e.action = std::string(row->action);
  return e;
}

AuthError error_from_response(const HttpResponse& response) {
  std::optional<std::string_view> retry_after = first_header(response, "retry-after");
  if (retry_after && !header_value_usable(*retry_after)) retry_after.reset();

  std::optional<ErrorBody> body;
  if (response.body) body = read_error_body(*response.body);

  const StatusDefault fallback = status_default(response.status);
  const std::string_view server_code =
      body && body->reason ? std::string_view(*body->reason) : fallback.server_code;
  std::string_view message = fallback.texts.en;
  std::optional<std::string_view> message_vi = fallback.texts.vi;
  if (body && body->error) {
    message = *body->error;
    message_vi.reset();
  }
  std::optional<std::string_view> body_action;
  if (body && body->action) body_action = *body->action;

  AuthError e = map_server_error(response.status, server_code, message, message_vi, body_action);
  if (retry_after) {
    std::string action(auth_actions::kRetryAfterPrefix);
    action.append(*retry_after);
    e.action = std::move(action);
  }
  return e;
}

}  // namespace kd::client
