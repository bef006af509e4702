/*
 * Checks how HTTP error replies and server reason codes become AuthError records, and how those
 * records are built and printed. error_from_response is run over one table covering status
 * defaults, body reasons, malformed bodies and retry-after headers. Separate tests pin down
 * map_server_error, read_error_body's accepted shapes, the constructors and debug_text. Each
 * expected value is a whole AuthError made by the helpers below, so every comparison checks all
 * six fields.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "client/error_response.hpp"
#include "service_error/service_error.hpp"

namespace {

using kd::client::ErrorBody;
using kd::client::HttpResponse;
using kd::service_error::AuthError;
using kd::service_error::AuthErrorKind;
using Kind = AuthErrorKind;
using std::nullopt;

// Fields go in aggregate order: code, kind, message, message_vi, retryable, action. A wrong value
// in any of them fails EXPECT_EQ.
AuthError expected(std::string code, Kind kind, std::string message, std::optional<std::string> message_vi,
                   bool retryable, std::optional<std::string> action) {
  return AuthError{std::move(code),       kind,      std::move(message),
                   std::move(message_vi), retryable, std::move(action)};
}

// The fixed texts of the rows and of the status defaults.
const std::string kKeyInvalid = "API key is invalid or revoked";
const std::string kKeyInvalidVi = "Khoá API không hợp lệ hoặc đã bị thu hồi";
// Used with kUnavailableVi as the network row's texts, which apply whatever the server's body
// says.
const std::string kUnavailable = "Authorization service is unavailable";
const std::string kUnavailableVi = "Máy chủ cấp quyền đang không phản hồi";
const std::string kRejected = "Request was rejected";
const std::string kRejectedVi = "Máy chủ từ chối yêu cầu";
const std::string kUnexpected = "Authorization service returned an unexpected response";
const std::string kUnexpectedVi = "Máy chủ cấp quyền trả về phản hồi không mong đợi";
// The default sentence used when a 503 reply names request_invalid without a message.
const std::string kServiceDown = "Service is unavailable, try again later";
const std::string kServiceDownVi = "Máy chủ đang không phản hồi, vui lòng thử lại sau";

// The only retryable row. It has no action unless a usable retry-after header supplies one, such
// as "retry_after:120".
AuthError network(std::optional<std::string> action = nullopt) {
  return expected("KESTOVA_AUTH_NETWORK", Kind::Network, kUnavailable, kUnavailableVi, true,
                  std::move(action));
}
// The default action is "login"; a usable retry-after header replaces it.
AuthError key_invalid(std::optional<std::string> action = "login") {
  return expected("KESTOVA_AUTH_CREDENTIAL_INVALID", Kind::Credential, kKeyInvalid, kKeyInvalidVi, false,
                  std::move(action));
}
// Fixed texts and action: map_server_error drops any message or action given with this code.
AuthError key_missing() {
  return expected("KESTOVA_AUTH_CREDENTIAL_MISSING", Kind::Credential, "API key is required", "Cần khoá API",
                  false, "login");
}
// Server-supplied messages come with message_vi nullopt. Only the fixed default sentences have
// both texts.
AuthError request_invalid(std::string message, std::optional<std::string> message_vi) {
  return expected("KESTOVA_AUTH_REQUEST_INVALID", Kind::Input, std::move(message), std::move(message_vi),
                  false, nullopt);
}
// Unknown reasons, wrongly cased reasons and statuses without a row land here, with action
// upgrade_client.
AuthError unexpected() {
  return expected("KESTOVA_AUTH_PROTOCOL", Kind::Protocol, kUnexpected, kUnexpectedVi, false,
                  "upgrade_client");
}

// what names the row in failure output.
struct ResponseCase {
  const char* what;
  HttpResponse response;
  AuthError want;
};

// Headers are ordered pairs and may repeat a name, which the "first header counts" rows depend on.
HttpResponse reply(std::uint16_t status, std::optional<std::string> body,
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
  return HttpResponse{status, std::move(headers), std::move(body), {}, {}};
}

// Without a usable body, the status decides. 500, 503 and 599 give network, while 600 falls
// outside and gives unexpected. 400 gives the rejected request and 401 the invalid key; 409 and
// 418 give unexpected. A readable body's reason overrides the status: 500 with credential_invalid
// gives key_invalid. A body that breaks any rule counts as absent.
TEST(ErrorFromResponse, EveryRowAndDefault) {
  const ResponseCase cases[] = {
      // Status defaults, the body empty or unreadable.
      {"503, empty body", reply(503, ""), network()},
      {"500, no body could be read", reply(500, nullopt), network()},
      {"599", reply(599, ""), network()},
      {"400, empty body", reply(400, ""), request_invalid(kRejected, kRejectedVi)},
      {"401, body not JSON", reply(401, "<html>Unauthorized</html>"), key_invalid()},
      {"409, no body", reply(409, nullopt), unexpected()},
      {"418, empty body", reply(418, ""), unexpected()},
      {"600", reply(600, ""), unexpected()},
      // The body's reason names the row, whatever the status.
      {"500 naming credential_invalid", reply(500, R"({"reason":"credential_invalid"})"), key_invalid()},
      {"401 naming credential_missing", reply(401, R"({"reason":"credential_missing"})"), key_missing()},
      {"403 naming server_unavailable, its message ignored",
       reply(403, R"({"error":"down for maintenance","reason":"server_unavailable"})"), network()},
      {"400 naming missing_fields with a message",
       reply(400, R"({"error":"field `name` is missing","reason":"missing_fields"})"),
       request_invalid("field `name` is missing", nullopt)},
      {"422 naming request_invalid with a message",
       reply(422, R"({"reason":"request_invalid","error":"bad"})"), request_invalid("bad", nullopt)},
      // request_invalid without a message takes the status's default sentence.
      {"503 naming request_invalid", reply(503, R"({"reason":"request_invalid"})"),
       request_invalid(kServiceDown, kServiceDownVi)},
      {"429 naming request_invalid", reply(429, R"({"reason":"request_invalid"})"),
       request_invalid(kUnexpected, kUnexpectedVi)},
      {"unknown code: fixed texts, the body's action dropped",
       reply(400, R"({"reason":"quota_exceeded","error":"boom","action":"login"})"), unexpected()},
      {"codes compare case by case", reply(401, R"({"reason":"Credential_Invalid"})"), unexpected()},
      {"a null member is absent", reply(400, R"({"error":null,"reason":null})"),
       request_invalid(kRejected, kRejectedVi)},
      {"the array form", reply(400, R"(["bad input",null,"missing_fields"])"),
       request_invalid("bad input", nullopt)},
      // A body that breaks a rule counts as absent, so the status decides.
      {"reason given twice", reply(400, R"({"reason":"credential_missing","reason":"credential_missing"})"),
       request_invalid(kRejected, kRejectedVi)},
      {"a member that is not text", reply(400, R"({"error":5,"reason":"credential_missing"})"),
       request_invalid(kRejected, kRejectedVi)},
      {"text after the value", reply(500, R"({"reason":"credential_invalid"} x)"), network()},
      // retry-after replaces the row's action with its raw text.
      {"503 with retry-after 120", reply(503, "", {{"retry-after", "120"}}), network("retry_after:120")},
      {"401: retry-after wins over login", reply(401, "", {{"Retry-After", "30"}}),
       key_invalid("retry_after:30")},
      {"an HTTP date is taken raw", reply(503, "", {{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}),
       network("retry_after:Wed, 21 Oct 2015 07:28:00 GMT")},
      {"a tab is allowed", reply(503, "", {{"retry-after", "\t30"}}), network("retry_after:\t30")},
      {"the first header counts", reply(503, "", {{"retry-after", "5"}, {"retry-after", "9"}}),
       network("retry_after:5")},
      {"a control byte: ignored", reply(503, "", {{"retry-after", "12\x01"}}), network()},
      {"a byte past ASCII: ignored, the row's action stays", reply(401, "", {{"retry-after", "3\xc2\xa0"}}),
       key_invalid()},
      {"an unusable first header hides later ones",
       reply(503, "", {{"retry-after", "\x7f"}, {"retry-after", "9"}}), network()},
  };
  // EXPECT rather than ASSERT, so every failing row is reported in one run.
  for (const ResponseCase& c : cases) {
    EXPECT_EQ(kd::client::error_from_response(c.response), c.want) << c.what;
  }
}

// For each of 200, 400 and 500, credential_missing ignores the given message, Vietnamese text and
// action. missing_fields keeps "m" and "v", and an empty code gives unexpected.
TEST(MapServerError, StatusTakesNoPart) {
  for (std::uint16_t status : {200, 400, 500}) {
    EXPECT_EQ(kd::client::map_server_error(status, "credential_missing", "x", "y", "login"), key_missing());
    EXPECT_EQ(kd::client::map_server_error(status, "missing_fields", "m", "v", nullopt),
              request_invalid("m", "v"));
    EXPECT_EQ(kd::client::map_server_error(status, "", "m", nullopt, nullopt), unexpected());
  }
}

// Two shapes are accepted: an object, or an array of up to three values taken as error, action and
// reason in that order. null counts as absent, and unknown members of any depth are ignored. Any
// non-text value, a repeated member, a top-level scalar, an empty text or a fourth array value
// rejects the whole body.
TEST(ReadErrorBody, Shapes) {
  using Body = std::optional<ErrorBody>;
  const std::pair<const char*, Body> cases[] = {
      {R"({"error":"e","action":"a","reason":"r"})", ErrorBody{"e", "a", "r"}},
      {R"({"reason":"r","error":"e"})", ErrorBody{"e", nullopt, "r"}},
      {R"({"extra":{"deep":[1,{"x":null}]},"error":"e"})", ErrorBody{"e", nullopt, nullopt}},
      {"{}", ErrorBody{}},
      {R"(["e"])", ErrorBody{"e", nullopt, nullopt}},
      {"[]", ErrorBody{}},
      {R"([null,"a"])", ErrorBody{nullopt, "a", nullopt}},
      {" {\"error\":\"e\"}\r\n", ErrorBody{"e", nullopt, nullopt}},
      {R"(["e","a","r","x"])", nullopt},  // a fourth value
      {R"([1])", nullopt},
      {R"({"action":true})", nullopt},
      {R"({"error":"e","error":"e"})", nullopt},
      {R"({"extra":1,"extra":2})", nullopt},  // a repeated member spoils the body even when unknown
      {R"("error")", nullopt},
      {"null", nullopt},
      {"", nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(kd::client::read_error_body(text), want) << text;
  // Brackets nested 129 deep are refused even though they balance.
  std::string deep = std::string(129, '[') + std::string(129, ']');
  EXPECT_EQ(kd::client::read_error_body(deep), nullopt);
}

// new_auth_error leaves message_vi and action empty. credential_error adds "login" and
// protocol_error adds "upgrade_client". with_action with no action given sets "upgrade_client",
// replacing "login". A second with_message_vi replaces the first.
TEST(AuthErrorConstructors, FieldsTheyFill) {
  using namespace kd::service_error;
  EXPECT_EQ(new_auth_error("KESTOVA_AUTH_NETWORK", Kind::Network, "m", true),
            expected("KESTOVA_AUTH_NETWORK", Kind::Network, "m", nullopt, true, nullopt));
  EXPECT_EQ(credential_error("KESTOVA_AUTH_CREDENTIAL_MISSING", "KESTOVA_API_KEY is empty"),
            expected("KESTOVA_AUTH_CREDENTIAL_MISSING", Kind::Credential, "KESTOVA_API_KEY is empty", nullopt,
                     false, "login"));
  EXPECT_EQ(protocol_error("KESTOVA_AUTH_CONFIG_NOT_FOUND", "Config not found"),
            expected("KESTOVA_AUTH_CONFIG_NOT_FOUND", Kind::Protocol, "Config not found", nullopt, false,
                     "upgrade_client"));
  EXPECT_EQ(with_action(new_auth_error("KESTOVA_AUTH_NETWORK", Kind::Network, "m", true)).action,
            "upgrade_client");
  EXPECT_EQ(with_action(credential_error("KESTOVA_AUTH_CREDENTIAL_INVALID", "m")).action, "upgrade_client");
  const AuthError vi =
      with_message_vi(with_message_vi(protocol_error("KESTOVA_AUTH_PROTOCOL", "m"), "một"), "hai");
  EXPECT_EQ(vi.message_vi, "hai");
  // The detail is appended to a fixed English prefix, and the Vietnamese text is fixed.
  EXPECT_EQ(malformed_document_error("not a signed envelope"),
            expected("KESTOVA_AUTH_GRANT_MALFORMED", Kind::Protocol,
                     "Signed document is malformed: not a signed envelope",
                     "Tài liệu do máy chủ gửi về sai định dạng", false, "upgrade_client"));
  // Texts carries the English and Vietnamese messages together. The overloads taking it fill
  // message_vi, and every other field matches their single-text forms.
  const Texts corrupt = {"Credential file is corrupt", "Tệp lưu khoá API bị hỏng"};
  EXPECT_EQ(storage_error(corrupt),
            expected("KESTOVA_AUTH_STORAGE", Kind::Storage, "Credential file is corrupt",
                     "Tệp lưu khoá API bị hỏng", false, nullopt));
  // Given both texts, a constructor fills message_vi and nothing else differs.
  EXPECT_EQ(new_auth_error("KESTOVA_AUTH_NETWORK", Kind::Network, corrupt, true),
            expected("KESTOVA_AUTH_NETWORK", Kind::Network, "Credential file is corrupt",
                     "Tệp lưu khoá API bị hỏng", true, nullopt));
  EXPECT_EQ(credential_error("KESTOVA_AUTH_CREDENTIAL_MISSING", corrupt),
            expected("KESTOVA_AUTH_CREDENTIAL_MISSING", Kind::Credential, "Credential file is corrupt",
                     "Tệp lưu khoá API bị hỏng", false, "login"));
  EXPECT_EQ(protocol_error("KESTOVA_AUTH_PROTOCOL", corrupt),
            expected("KESTOVA_AUTH_PROTOCOL", Kind::Protocol, "Credential file is corrupt",
                     "Tệp lưu khoá API bị hỏng", false, "upgrade_client"));
}

// Text fields are quoted with escapes: a quote becomes \", a backslash \\, a newline \n and a tab
// \x09. An absent optional prints as none.
TEST(AuthErrorDebugText, NamesTheRecordAndItsFieldsInOrder) {
  EXPECT_EQ(kd::service_error::debug_text(network("retry_after:5")),
            "AuthError { code: \"KESTOVA_AUTH_NETWORK\", kind: Network, message: \"Authorization service is "
            "unavailable\", message_vi: \"Máy chủ cấp quyền đang không phản hồi\", retryable: true, action: "
            "\"retry_after:5\" }");
  EXPECT_EQ(
      kd::service_error::debug_text(kd::service_error::new_auth_error("KESTOVA_AUTH_INTERNAL", Kind::Internal,
                                                                      "say \"hi\"\\\n\t", false)),
      "AuthError { code: \"KESTOVA_AUTH_INTERNAL\", kind: Internal, message: \"say \\\"hi\\\"\\\\\\n\\x09\", "
      "message_vi: none, retryable: false, action: none }");
  // kind_name is checked for each of the six kinds.
  const std::pair<Kind, const char*> kinds[] = {{Kind::Input, "Input"},     {Kind::Credential, "Credential"},
                                                {Kind::Network, "Network"}, {Kind::Protocol, "Protocol"},
                                                {Kind::Storage, "Storage"}, {Kind::Internal, "Internal"}};
  for (auto [kind, name] : kinds) EXPECT_EQ(kd::service_error::kind_name(kind), name);
}

}  // namespace
