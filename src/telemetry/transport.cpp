/*
 * Turns the outcome of an HTTP request into an `HttpReply` and supplies the standard `Transport`.
 * The policy fetch goes through the configuration fetch. `get_json` and `post_json` both go
 * through `send`, which builds the request with the user agent and bearer key and runs it under
 * the 30-second, body-limited settings. `send` then converts the result with
 * `http_reply_from_response`. Thrown exceptions and an HTTP layer found unavailable become the
 * empty reply or none, so callers only ever see status 0 or no document.
 */
#include "telemetry/transport.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include "client/config.hpp"
#include "client/http.hpp"

namespace kd::telemetry {

// Worked example: " +120\t" is trimmed to "+120", loses its plus and gives 120. "1e3", "-5" or an
// HTTP-date give none.
std::optional<std::uint64_t> parse_retry_after(std::string_view value) {
  if (!client::header_value_usable(value)) return std::nullopt;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    // Twenty digits above 18446744073709551615 overflow here and give none instead of a wrapped
    // value.
    if (__builtin_mul_overflow(seconds, 10u, &seconds) ||
        __builtin_add_overflow(seconds, static_cast<std::uint64_t>(c - '0'), &seconds)) {
      return std::nullopt;
    }
  }
  return seconds;
}

HttpReply http_reply_from_response(const Result<client::HttpResponse, std::string>& outcome) {
  if (!outcome.ok()) return HttpReply{};
  const client::HttpResponse& response = outcome.value();
  HttpReply reply;
  reply.status = response.status;
  if (const auto value = client::first_header(response, "retry-after"))
    reply.retry_after = parse_retry_after(*value);
  // A read that failed part way still gives what had arrived.
  const std::string& received = response.body ? *response.body : response.partial_body;
  // A body shorter than the limit is kept whole; `substr` only cuts a longer one.
  reply.body = received.substr(0, kReplyBodyLimit);
  return reply;
}

namespace {

constexpr std::string_view kUserAgent = "kestova-telemetry/0.6.1";
constexpr std::string_view kPolicyDocument = "client_policy";
// The whole of one request to the collection service; the connection phase keeps the HTTP
// library's own limit.
constexpr std::chrono::seconds kRequestTimeout{30};

class StandardTransport final : public Transport {
 public:
  // Availability is read once per transport; when it is false, every `send` returns the empty
  // reply without trying.
  StandardTransport() : available_(client::http_available()) {
    settings_.total_timeout = kRequestTimeout;
    settings_.body_limit = kReplyBodyLimit;
  }

  std::optional<std::string> fetch_client_policy(const std::optional<std::string>& api_key) override {
    try {
      auto http = client::HttpClient::create(client::service_base());
      // No client for the service base gives none, like any other failed fetch.
      if (!http) return std::nullopt;
      std::optional<std::string_view> key;
      // The view points into `api_key`, which outlives the call.
      if (api_key) key = *api_key;
      auto document = client::get_config(*http, key, kPolicyDocument);
      if (!document) return std::nullopt;
      return std::move(document).value();
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  HttpReply get_json(const std::string& url, const std::string& api_key) override {
    return send("GET", url, api_key, std::nullopt);
  }

  HttpReply post_json(const std::string& url, const std::string& api_key, std::string body) override {
    return send("POST", url, api_key, std::move(body));
  }

 private:
  HttpReply send(std::string_view method, const std::string& url, const std::string& api_key,
                 std::optional<std::string> body) {
    if (!available_) return HttpReply{};
    try {
      client::HttpRequest request;
      request.method = method;
      request.url = url;
      request.headers = {{"user-agent", std::string(kUserAgent)}, {"authorization", "Bearer " + api_key}};
      // Only a POST carries a body, so a GET is sent without a content type.
      if (body) request.headers.emplace_back("content-type", "application/json");
      request.body = std::move(body);
      return http_reply_from_response(client::send_request(request, settings_));
    } catch (const std::exception&) {
      return HttpReply{};
    }
  }

  bool available_;
  client::HttpSettings settings_;
};

}  // namespace

// Each call builds a fresh transport, so the HTTP layer's availability is checked at that moment.
std::shared_ptr<Transport> standard_transport() { return std::make_shared<StandardTransport>(); }

}  // namespace kd::telemetry
