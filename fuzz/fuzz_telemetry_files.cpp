// Fuzz target: the readers of what usage telemetry keeps in its files and takes from the service:
// the status and counter documents, the telemetry section of a client-policy payload, `retry-after`
// values, the collection service's consent reply and the recording schema. Whatever reads must write again
// and read back to the same record.
#include <cstdint>
#include <string>
#include <string_view>

#include "telemetry/catalog.hpp"
#include "telemetry/documents.hpp"
#include "telemetry/policy.hpp"
#include "telemetry/sync.hpp"
#include "telemetry/transport.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

template <class Doc, class Read, class Write>
void round_trip(std::string_view text, Read read, Write write) {
  const Doc doc = read(text);
  // A record read from text (valid UTF-8 by then) always writes, and the written form is a fixed
  // point: reading it gives the record again and writing that gives the same bytes.
  const auto written = write(doc);
  check(written.has_value());
  const Doc again = read(*written);
  check(again == doc);
  check(write(again) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  round_trip<kd::telemetry::MachineState>(text, kd::telemetry::read_status_text, kd::telemetry::status_text);
  round_trip<kd::telemetry::LibState>(text, kd::telemetry::read_counter_text, kd::telemetry::counter_text);

  const auto section = kd::telemetry::policy_from_payload(text);
  if (const auto* policy = std::get_if<kd::telemetry::TelemetryPolicy>(&section)) {
    const std::string payload = R"({"telemetry":)" + kd::telemetry::policy_to_json(*policy).dump() + "}";
    check(kd::telemetry::policy_from_payload(payload) == section);
    // An endpoint is only ever the override or a text under the collection base.
    if (const auto endpoint = kd::telemetry::effective_endpoint(*policy, std::nullopt)) {
      check(!endpoint->ends_with('/'));
      check(policy->endpoint.starts_with(*endpoint));
    }
  } else if (const auto* failure = std::get_if<kd::telemetry::PolicyFailure>(&section)) {
    check(failure->text == "client policy is not JSON" || failure->text == "telemetry block is malformed");
  }

  // A retry-after that reads is its own number written in decimal, give or take blanks and a "+".
  if (const auto seconds = kd::telemetry::parse_retry_after(text)) {
    std::string_view digits = text;
    while (!digits.empty() && (digits.front() == ' ' || digits.front() == '\t' || digits.front() == '+')) {
      digits.remove_prefix(1);
    }
    while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t')) digits.remove_suffix(1);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    check(digits == std::to_string(*seconds));
  }

  // A consent reply that reads reads the same from its object form; any reply stores one of the
  // five answers, valid for some time to come.
  if (const auto body = kd::telemetry::parse_consent_body(text)) {
    nlohmann::ordered_json object = {{"consent", body->consent}, {"accepting", body->accepting}};
    object["kid"] = body->kid ? nlohmann::ordered_json(*body->kid) : nlohmann::ordered_json(nullptr);
    check(kd::telemetry::parse_consent_body(object.dump()) == body);
  }
  kd::telemetry::MachineState status;
  const kd::UtcTime now{1714521600, 0};
  kd::telemetry::apply_consent_reply(status, {200, std::nullopt, std::string(text)}, std::string(64, 'f'),
                                     now);
  check(status.consent == "granted" || status.consent == "declined" || status.consent == "unset" ||
        status.consent == "unavailable");
  check(status.consent_until && *status.consent_until > now);

  const auto catalog = kd::telemetry::load_catalog(text);
  if (!catalog.ok()) {
    check(catalog.error().starts_with("catalog: "));
  } else {
    check(kd::telemetry::is_id(catalog->lib));
    check(catalog->dim("params") != nullptr && catalog->dim("via") != nullptr);
  }
  return 0;
}
