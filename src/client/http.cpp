/*
 * Sends one blocking request per call through a fresh libcurl easy handle. send_request parses the
 * URL with libcurl's own parser, keeps the scheme and host rules, turns the request headers into a
 * libcurl list, sets the options, and lets on_header and on_body fill one Transfer that becomes
 * the HttpResponse. The only state shared between calls is the one-time global set-up behind
 * http_available, which both send_request and HttpClient::create check first.
 */
#include "client/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "common/build_settings.hpp"

namespace kd::client {
namespace {

// The configuration service's time-outs.
constexpr std::chrono::milliseconds kConfigConnectTimeout{5000};
constexpr std::chrono::milliseconds kConfigTotalTimeout{15000};

struct CurlDeleter {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
  void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
  void operator()(char* text) const noexcept { curl_free(text); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using CurlUrl = std::unique_ptr<CURLU, CurlDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlDeleter>;
using CurlText = std::unique_ptr<char, CurlDeleter>;

// libcurl resolves "localhost" itself, to the loopback addresses, without asking any resolver.
bool loopback_host(std::string_view host) {
  if (ascii_equal_ignoring_case(host, "localhost")) return true;
  const std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;  // 127.0.0.0/8 (RFC 1122, section 3.2.1.3)
  }
  // An IPv6 literal is only tried when it comes bracketed, as in a URL: "[::1]" is stripped to
  // "::1" before inet_pton.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr v6{};
    const std::string inner(host.substr(1, host.size() - 2));
    return inet_pton(AF_INET6, inner.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

// An HTTP token (RFC 9110, section 5.6.2).
bool header_name_valid(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    const bool alnum = (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
    // Bytes that are not letters or digits are looked up in the token punctuation set.
    if (!alnum && !std::strchr("!#$%&'*+-.^_`|~", c)) return false;
  }
  return true;
}

bool header_value_safe(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    // Tab (0x09) is rejected too, while bytes 0x80 and above pass.
    if (b < 0x20 || b == 0x7F) return false;
  }
  return true;
}

// The URL parsed by libcurl itself, so that what is checked is what is requested; its scheme and host.
struct ParsedUrl {
  CurlUrl url;
  std::string scheme;
  std::string host;
};

std::optional<ParsedUrl> parse_url(std::string_view text) {
  ParsedUrl out{CurlUrl(curl_url()), {}, {}};
  // curl_url yields null only when it cannot allocate, so this becomes bad_alloc, the one
  // exception send_request may throw.
  if (!out.url) throw std::bad_alloc();
  const std::string owned(text);
  if (curl_url_set(out.url.get(), CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* part = nullptr;
  if (curl_url_get(out.url.get(), CURLUPART_SCHEME, &part, 0) != CURLUE_OK) return std::nullopt;
  // The temporary CurlText frees libcurl's string at the end of this statement, after it has been
  // copied.
  out.scheme = CurlText(part).get();
  part = nullptr;
  if (curl_url_get(out.url.get(), CURLUPART_HOST, &part, 0) != CURLUE_OK) return std::nullopt;
  out.host = CurlText(part).get();
  return out;
}

bool parsed_url_allowed(const ParsedUrl& url, bool allow_loopback_http) {
  // Every other scheme, and http to a non-loopback host, is refused.
  if (url.scheme == "https") return true;
  return url.scheme == "http" && allow_loopback_http && loopback_host(url.host);
}

// What the callbacks gather while one request runs.
struct Transfer {
  std::optional<std::size_t> body_limit;
  ResponseHeaders head;
  std::string body;
  bool limit_reached = false;
  bool out_of_memory = false;
};

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Exceptions must not cross libcurl's C frames, so a failed allocation is recorded and a count
// other than n makes libcurl abort the transfer; send_request rethrows it afterwards.
extern "C" std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  try {
    t.head.take_line(std::string_view(data, n));
  } catch (const std::bad_alloc&) {
    t.out_of_memory = true;
    return 0;
  }
  return n;
}

extern "C" std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::size_t take = n;
  if (t.body_limit) {
    // Never underflows: the body is never allowed to grow past the limit. With a limit of 10, 8
    // bytes held and a 5-byte chunk, room is 2 and only 2 are kept.
    const std::size_t room = *t.body_limit - t.body.size();
    if (take > room) {
      take = room;
      t.limit_reached = true;
    }
  }
  try {
    t.body.append(data, take);
  } catch (const std::bad_alloc&) {
    t.out_of_memory = true;
    return 0;
  }
  // A short count ends the transfer: the rest of the body is not read.
  return t.limit_reached ? 0 : n;
}

// Sets an option; false when libcurl refuses it.
template <class V>
bool set(CURL* h, CURLoption option, V value) {
  // curl_easy_setopt is variadic, so the argument's type must be what libcurl reads; this is why
  // numeric options are passed as long (1L, 0L).
  return curl_easy_setopt(h, option, value) == CURLE_OK;
}

}  // namespace

void ResponseHeaders::take_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A status line also resets informational, so each response's header block is judged on its own.
  if (line.starts_with("HTTP/")) {
    // A new response begins (after an interim 1xx one): only the last one's headers count.
    headers.clear();
    const std::size_t space = line.find(' ');
    // "HTTP/1.1 100 Continue" leaves "100 Continue" after the first space, so informational;
    // "HTTP/2 200" does not.
    informational = space != std::string_view::npos && line.substr(space + 1).starts_with('1');
    return;
  }
  if (line.empty()) {
    // The blank line after a 1xx block is not the end: the final response's block is still to
    // come.
    if (!informational) done = true;
    return;
  }
  const std::size_t colon = line.find(':');
  // Lines without a colon and folded continuation lines (starting with space or tab) are skipped.
  if (colon == std::string_view::npos || line.front() == ' ' || line.front() == '\t') return;
  headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1))));
}

bool http_available() {
  // A function-local static is initialised once even under concurrent first calls, so
  // curl_global_init runs exactly once.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

bool url_allowed(std::string_view url, bool allow_loopback_http) {
  const auto parsed = parse_url(url);
  return parsed && parsed_url_allowed(*parsed, allow_loopback_http);
}

Result<HttpResponse, std::string> send_request(const HttpRequest& request, const HttpSettings& settings) {
  if (!http_available()) return std::string("the HTTP library could not be set up");
  // Development builds (non-zero store build mode) also allow plain http to loopback hosts.
  const bool development = build::kStoreBuildMode != 0;
  const auto url = parse_url(request.url);
  if (!url) return std::string("the URL cannot be used");
  if (!parsed_url_allowed(*url, development)) return std::string("the URL's scheme or host is not allowed");
  // Any other method is refused before anything is built.
  if (request.method != "GET" && request.method != "POST") return std::string("unsupported method");

  CurlList header_list;
  for (const auto& [name, value] : request.headers) {
    if (!header_name_valid(name) || !header_value_safe(value)) {
      return std::string("a request header holds a character that is not allowed");
    }
    // "Name;" is how libcurl is told to send a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* grown = curl_slist_append(header_list.get(), line.c_str());
    if (!grown) throw std::bad_alloc();
    // curl_slist_append returns the head of the grown list, which still holds the old nodes;
    // releasing first stops reset from freeing them. On failure the old list stays owned and is
    // freed during the throw.
    header_list.release();
    header_list.reset(grown);
  }

  CurlHandle handle(curl_easy_init());
  if (!handle) return std::string("the request could not be built");
  CURL* h = handle.get();
  Transfer transfer;
  transfer.body_limit = settings.body_limit;
  char error_text[CURL_ERROR_SIZE] = {};
  // The chain stops at the first option libcurl refuses. The error buffer is a local that lives
  // through curl_easy_perform; NOSIGNAL keeps libcurl from using signals for its time-outs; the
  // parsed URL handle itself is what gets requested; the protocol list repeats the scheme rule
  // inside libcurl; and suppressed CONNECT headers keep a proxy's reply out of on_header.
  bool ok = set(h, CURLOPT_ERRORBUFFER, error_text) && set(h, CURLOPT_NOSIGNAL, 1L) &&
            set(h, CURLOPT_CURLU, url->url.get()) &&
            set(h, CURLOPT_PROTOCOLS_STR, development ? "http,https" : "https") &&
            set(h, CURLOPT_FOLLOWLOCATION, 0L) && set(h, CURLOPT_MAXREDIRS, 0L) &&
            set(h, CURLOPT_SSL_VERIFYPEER, 1L) && set(h, CURLOPT_SSL_VERIFYHOST, 2L) &&
            set(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L) && set(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L) &&
            set(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) && set(h, CURLOPT_HEADERFUNCTION, on_header) &&
            set(h, CURLOPT_HEADERDATA, &transfer) && set(h, CURLOPT_WRITEFUNCTION, on_body) &&
            set(h, CURLOPT_WRITEDATA, &transfer) &&
            set(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count())) &&
            set(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.total_timeout.count()));
  // Plain http is only ever spoken to this machine; it never goes through a proxy, which would see
  // the request (and its key) in the clear.
  if (ok && url->scheme == "http") ok = set(h, CURLOPT_PROXY, "");
  // header_list is null when the request carries no headers.
  if (ok && header_list) ok = set(h, CURLOPT_HTTPHEADER, header_list.get());
  if (ok && request.method == "POST") {
    // Never a null pointer: libcurl would read the body from standard input instead.
    const char* body = request.body ? request.body->c_str() : "";
    // With the size given, libcurl does not measure the body with strlen, so bytes after an
    // embedded zero are still sent.
    const std::size_t length = request.body ? request.body->size() : 0;
    ok = set(h, CURLOPT_POST, 1L) && set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length)) &&
         set(h, CURLOPT_POSTFIELDS, body);
  }
  if (!ok) return std::string("the request could not be built");

  const CURLcode rc = curl_easy_perform(h);
  // Out-of-memory in a callback is rethrown only here, once libcurl has returned.
  if (transfer.out_of_memory) throw std::bad_alloc();
  const std::string reason =
      error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(rc));
  // done is set only when the final response's header block ended, so a failure before that means
  // no response at all.
  if (!transfer.head.done) return rc == CURLE_OK ? std::string("no response") : reason;

  long status = 0;
  // A code of 0 means no status was received; 1 to 999 also fits in the uint16_t below.
  if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status <= 0 || status > 999) {
    return std::string("the response has no status");
  }
  HttpResponse response;
  response.status = static_cast<std::uint16_t>(status);
  response.headers = std::move(transfer.head.headers);
  // Hitting the body limit makes libcurl report a write error, yet the bytes kept so far are
  // returned as the body.
  if (rc == CURLE_OK || transfer.limit_reached) {
    response.body = std::move(transfer.body);
  } else {
    // Headers arrived but the body failed part-way: the reason and the bytes received travel with
    // the response.
    response.read_error = reason;
    response.partial_body = std::move(transfer.body);
  }
  return response;
}

HttpClient::HttpClient(std::string base) : base_(std::move(base)) {
  // body_limit stays unset, so a client's requests read the whole body unless a caller sets a
  // limit itself.
  settings_.connect_timeout = kConfigConnectTimeout;
  settings_.total_timeout = kConfigTotalTimeout;
}

service_error::AuthResult<HttpClient> HttpClient::create(std::string_view base_url) {
  if (!http_available()) {
    return service_error::new_auth_error(service_error::auth_codes::kInternal,
                                         service_error::AuthErrorKind::Internal,
                                         "HTTP client configuration is valid", false);
  }
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return HttpClient(std::string(base_url));
}

}  // namespace kd::client
