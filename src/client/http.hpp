// The blocking HTTPS client of the maker's services, on libcurl: one handle per request, TLS peer
// and host verification always on (the system's CA store), redirects never followed, only https
// (and, in development builds, plain http to this machine's loopback addresses). Proxies come from
// the usual environment variables, as libcurl reads them.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/http_response.hpp"
#include "service_error/service_error.hpp"

namespace kd::client {

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  // Sent in this order. A name that is not an HTTP token, or a value holding a control character
  // (C0 or DEL: a CR or LF would start a header of its own), stops the request before it is built.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent as is with POST
};

struct HttpSettings {
  std::chrono::milliseconds connect_timeout{0};  // zero: libcurl's own
  std::chrono::milliseconds total_timeout{0};    // the whole request; zero: none
  // Read at most this many body bytes; the rest of the body is never read.
  std::optional<std::size_t> body_limit;
};

// The header block of a response as libcurl hands it over, one line at a time with its line end.
// Only the final response's headers count: the block of an interim (1xx) response is dropped.
struct ResponseHeaders {
  std::vector<std::pair<std::string, std::string>> headers;  // names and values as received, trimmed
  bool done = false;                                         // the final response's header block has ended
  bool informational = false;                                // the block being read belongs to a 1xx response
  void take_line(std::string_view line);
};

// Whether libcurl's global set-up succeeded. It runs once per process, on first use, and is never
// undone: a request may still be running on a detached thread when the process exits.
bool http_available();

// Whether a URL may be requested at all: https to any host; plain http only when
// allow_loopback_http is set and the host is a loopback address ("localhost", 127.0.0.0/8, [::1]).
bool url_allowed(std::string_view url, bool allow_loopback_http);

// One blocking request. The response once its headers have arrived (its body absent, with the
// reason in read_error, when the body could not be read); or, when no response arrived (the request
// could not be built or sent, a TLS or proxy failure, a time-out), the reason as text. Throws only
// std::bad_alloc.
Result<HttpResponse, std::string> send_request(const HttpRequest& request, const HttpSettings& settings);

// The client of the configuration service: its base URL without trailing "/", and the time-outs of
// its requests (connect 5 s, whole request 15 s).
class HttpClient {
 public:
  // Fails only when libcurl cannot be set up in this process.
  static service_error::AuthResult<HttpClient> create(std::string_view base_url);

  const std::string& base() const noexcept { return base_; }
  const HttpSettings& settings() const noexcept { return settings_; }

 private:
  explicit HttpClient(std::string base);
  std::string base_;
  HttpSettings settings_;
};

}  // namespace kd::client
