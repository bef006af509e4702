// The transport's reply record: `retry-after` values and what is kept of a response.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telemetry/transport.hpp"

namespace {

using kd::telemetry::HttpReply;
using kd::telemetry::parse_retry_after;

TEST(TelemetryTransport, RetryAfter) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"120", 120},
      {"  120\t", 120},
      {"+120", 120},
      {" +0 ", 0},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"1 2", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"12\x01", std::nullopt},
      {"12\xc2\xa0", std::nullopt},
      {std::string("1\0", 2), std::nullopt},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(parse_retry_after(value), want) << value;
}

TEST(TelemetryTransport, ReplyFromResponse) {
  using Outcome = kd::Result<kd::client::HttpResponse, std::string>;
  EXPECT_EQ(kd::telemetry::http_reply_from_response(Outcome(std::string("connection refused"))), HttpReply{});

  kd::client::HttpResponse response;
  response.status = 429;
  response.headers = {{"Content-Type", "application/json"}, {"Retry-After", "60"}, {"retry-after", "7"}};
  response.body = std::string(10000, 'x');
  const HttpReply reply = kd::telemetry::http_reply_from_response(Outcome(response));
  EXPECT_EQ(reply.status, 429);
  EXPECT_EQ(reply.retry_after, 60u);  // the first header of that name
  EXPECT_EQ(reply.body, std::string(4096, 'x'));

  // The first header alone counts, even when it does not parse; a body whose reading failed gives
  // the bytes that had arrived, still capped.
  response.headers = {{"retry-after", "soon"}, {"retry-after", "7"}};
  response.body.reset();
  response.read_error = "connection reset";
  response.partial_body = "{\"consent\":";
  const HttpReply cut = kd::telemetry::http_reply_from_response(Outcome(response));
  EXPECT_EQ(cut.status, 429);
  EXPECT_FALSE(cut.retry_after.has_value());
  EXPECT_EQ(cut.body, "{\"consent\":");
  response.partial_body = std::string(5000, 'y');
  EXPECT_EQ(kd::telemetry::http_reply_from_response(Outcome(response)).body, std::string(4096, 'y'));
}

}  // namespace
