// Fuzz target: the collection service's replies as usage telemetry reads them. The input is cut into
// the header lines of a response as libcurl hands them over, a status and a body (whole, or cut
// short by a failed read, or no response at all); the transport's reply made of them goes to the
// reader of consent replies and to the record of a report's answer, and the status and counter
// files they change must still be written and read back whole.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "client/http.hpp"
#include "telemetry/documents.hpp"
#include "telemetry/sync.hpp"
#include "telemetry/transport.hpp"
#include "telemetry/worker.hpp"

namespace {

namespace telemetry = kd::telemetry;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// The statuses the telemetry tells apart, and their neighbours.
constexpr std::uint16_t kStatuses[] = {0,   100, 200, 201, 202, 204, 301, 302, 307, 400, 401, 403,
                                       404, 413, 422, 429, 500, 502, 503, 504, 599, 600, 999};
constexpr std::size_t kMaxHeaderLines = 12;
constexpr std::size_t kMaxLineBytes = 300;
constexpr std::size_t kMaxBodyRepeats = 4;  // bodies past the 4096-byte cap from short inputs
const kd::UtcTime kNow{1714521600, 123000000};
const std::string kFingerprint(64, 'a');

// A status with a policy that lists the key "k1", and a counter file holding the counts of the
// report sent (kSent) and one entry counted while it was on its way.
constexpr std::string_view kStatus =
    R"({"key_sha256":null,"consent":"granted","accepting":true,"kid":"k1","consent_until":"2024-05-01T00:00:00Z",)"
    R"("policy":{"enabled":true,"endpoint":"https://c.example/v1","keys":[{"kid":"k1","pk":"AAAA"}],)"
    R"("sample":1,"min_interval_seconds":60,"libs":{}},"policy_at":"2024-05-01T00:00:00Z"})";
constexpr std::string_view kSent =
    R"({"counters":{"since":"2024-04-30T00:00:00Z","entries":{"ta.compute|sma|":{"op":"ta.compute","f":"sma",)"
    R"("n":3,"ok":2,"out":{"DAVIV_INPUT_DATA":1},"dur":[3],"size":[0,3]}},"sessions":{"n":2,"dur":[2]}}})";
constexpr std::string_view kFile =
    R"({"counters":{"since":"2024-04-30T00:00:00Z","entries":{"ta.compute|sma|":{"op":"ta.compute","f":"sma",)"
    R"("n":4,"ok":3,"out":{"DAVIV_INPUT_DATA":1},"dur":[4],"size":[0,4]},"risk.compute|beta|":{)"
    R"("op":"risk.compute","f":"beta","n":1,"ok":1,"dur":[1],"size":[1]}},"sessions":{"n":2,"dur":[2]}},)"
    R"("seq":7,"last_sent_at":"2024-04-29T00:00:00Z","retry_at":null})";

kd::Result<kd::client::HttpResponse, std::string> response(FuzzedDataProvider& in) {
  if (in.ConsumeIntegralInRange<int>(0, 15) == 0) return std::string("no response");
  kd::client::ResponseHeaders head;
  const std::size_t lines = in.ConsumeIntegralInRange<std::size_t>(0, kMaxHeaderLines);
  for (std::size_t i = 0; i < lines; ++i) head.take_line(in.ConsumeRandomLengthString(kMaxLineBytes));
  kd::client::HttpResponse r;
  r.status =
      in.ConsumeBool() ? in.PickValueInArray(kStatuses) : in.ConsumeIntegralInRange<std::uint16_t>(0, 999);
  r.headers = std::move(head.headers);
  const bool cut_short = in.ConsumeIntegralInRange<int>(0, 3) == 0;
  const std::size_t repeats = in.ConsumeIntegralInRange<std::size_t>(1, kMaxBodyRepeats);
  const std::string piece = in.ConsumeRemainingBytesAsString();
  std::string body;
  for (std::size_t i = 0; i < repeats; ++i) body += piece;
  if (cut_short) {
    r.read_error = "connection reset";
    r.partial_body = std::move(body);
  } else {
    r.body = std::move(body);
  }
  return r;
}

void reply_of(const kd::Result<kd::client::HttpResponse, std::string>& outcome,
              const telemetry::HttpReply& reply) {
  if (!outcome.ok()) {
    check(reply == telemetry::HttpReply{});
    return;
  }
  const kd::client::HttpResponse& r = outcome.value();
  check(reply.status == r.status);
  const std::string& received = r.body ? *r.body : r.partial_body;
  check(reply.body.size() <= telemetry::kReplyBodyLimit && received.starts_with(reply.body));
  check(reply.body.size() == telemetry::kReplyBodyLimit || reply.body == received);
  const auto header = kd::client::first_header(r, "retry-after");
  check(reply.retry_after == (header ? telemetry::parse_retry_after(*header) : std::nullopt));
}

template <class Doc, class Write, class Read>
void written_whole(const Doc& doc, Write write, Read read) {
  const auto text = write(doc);
  check(text.has_value());
  check(read(*text) == doc);
}

void consent(const telemetry::HttpReply& reply) {
  telemetry::MachineState status = telemetry::read_status_text(kStatus);
  check(status.policy.has_value());
  telemetry::apply_consent_reply(status, reply, kFingerprint, kNow);
  check(status.key_sha256 == kFingerprint);
  check(status.consent == "granted" || status.consent == "declined" || status.consent == "unset" ||
        status.consent == "unavailable" || status.consent == "invalid_key");
  check(status.consent_until && *status.consent_until > kNow);
  check((status.consent == "invalid_key") == (reply.status == 401));
  // Only a reply that reads can name another key, which makes the policy due again.
  check(status.policy_at.has_value() || (reply.status == 200 && status.kid != "k1"));
  written_whole(status, telemetry::status_text, telemetry::read_status_text);
}

void report_answer(const telemetry::HttpReply& reply) {
  const telemetry::Counters sent = telemetry::read_counter_text(kSent).counters;
  telemetry::LibState file = telemetry::read_counter_text(kFile);
  const telemetry::LibState before = file;
  check(!sent.entries.empty() && file.seq == 7);
  telemetry::MachineState status = telemetry::read_status_text(kStatus);
  const bool withdrawn = telemetry::record_reply(file, status, reply, sent, 8, kFingerprint, kNow);

  check(withdrawn == (reply.status == 401 || reply.status == 403));
  check(file.seq == (reply.status == 202 ? 8 : 7));
  check((file.last_sent_at == kNow) == (reply.status == 202));
  // Counts are only ever taken away: by what was sent, or all of them when withdrawn.
  for (const auto& [key, entry] : file.counters.entries) {
    const auto was = before.counters.entries.find(key);
    check(was != before.counters.entries.end() && entry.n <= was->second.n);
  }
  if (withdrawn) check(file.counters.entries.empty());
  // What was counted while the report was on its way stays, unless the answer withdraws.
  if (!withdrawn) check(file.counters.entries.contains("risk.compute|beta|"));
  if (file.retry_at) check(*file.retry_at >= kNow);
  written_whole(file, telemetry::counter_text, telemetry::read_counter_text);
  written_whole(status, telemetry::status_text, telemetry::read_status_text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const auto outcome = response(in);
  const telemetry::HttpReply reply = telemetry::http_reply_from_response(outcome);
  reply_of(outcome, reply);
  consent(reply);
  report_answer(reply);
  return 0;
}
