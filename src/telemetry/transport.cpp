#include "telemetry/transport.hpp"

namespace kd::telemetry {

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
  if (response.body) reply.body = response.body->substr(0, kReplyBodyLimit);
  return reply;
}

}  // namespace kd::telemetry
