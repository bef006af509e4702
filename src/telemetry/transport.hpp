// Usage telemetry's traffic: the signed client policy from the configuration service, and the
// consent query and the sealed report to the collection service. Every request goes through one
// `Transport`, and no failure is ever reported: a request that gets no response gives status 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/http_response.hpp"
#include "common/error.hpp"

namespace kd::telemetry {

// The most of a reply's body that is read; the rest is never read.
inline constexpr std::size_t kReplyBodyLimit = 4096;

struct HttpReply {
  std::uint16_t status = 0;                  // 0: no response
  std::optional<std::uint64_t> retry_after;  // seconds, from a plain decimal `retry-after`
  std::string body;                          // at most kReplyBodyLimit bytes, as received

  friend bool operator==(const HttpReply&, const HttpReply&) = default;
};

// A `retry-after` value in seconds: printable ASCII (or tabs), white space around it ignored, an
// optional "+" and decimal digits that fit 64 bits. None for anything else, an HTTP-date included.
std::optional<std::uint64_t> parse_retry_after(std::string_view value);

// The reply for the outcome of one request: the empty reply when no response arrived; of a body
// whose reading failed, the bytes that had arrived.
HttpReply http_reply_from_response(const Result<client::HttpResponse, std::string>& outcome);

// The three requests of usage telemetry. Only the worker thread calls them, one at a time; each
// blocks until it is done. None reports a failure.
class Transport {
 public:
  virtual ~Transport() = default;
  // The signed client-policy document from the configuration service, or none.
  virtual std::optional<std::string> fetch_client_policy(const std::optional<std::string>& api_key) = 0;
  // GET with "authorization: Bearer {key}".
  virtual HttpReply get_json(const std::string& url, const std::string& api_key) = 0;
  // POST of the body as application/json, with the same authorization.
  virtual HttpReply post_json(const std::string& url, const std::string& api_key, std::string body) = 0;
};

// The transport over the service client's HTTPS layer: every request to the collection service
// carries the telemetry's user agent and may take 30 seconds in all; the policy comes through the
// configuration fetch with its own settings.
std::shared_ptr<Transport> standard_transport();

}  // namespace kd::telemetry
