// The status and counter documents as text: the written form byte for byte, reading back, and
// every malformed text read as the empty document.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "telemetry/documents.hpp"

namespace {

using kd::UtcTime;
using kd::telemetry::LibState;
using kd::telemetry::MachineState;
using kd::telemetry::read_counter_text;
using kd::telemetry::read_status_text;

// Every member set, in the written form.
const std::string kStatus =
    R"({"key_sha256":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08","consent":"granted",)"
    R"("accepting":true,"kid":"k1","consent_until":"2024-05-02T07:08:09.123Z","policy":{"enabled":true,)"
    R"("endpoint":"https://collect.example/v1","keys":[{"kid":"k1","pk":"AAAA"},{"kid":"k2","pk":"BBBB"}],)"
    R"("sample":0.25,"min_interval_seconds":60,"libs":{"alpha":true,"daviv":false}},)"
    R"("policy_at":"2024-05-01T07:08:09Z"})";

// Every member set, in the counter form. Members that are empty are left out (no "d" on the first
// entry, no "out" on the second), while "dur" and "size" appear even when empty. The second
// entry's n is 2^64-1, and the fractions keep their six and nine digits.
const std::string kCounters =
    R"({"counters":{"since":"2024-05-01T00:00:00.000001Z","entries":{)"
    R"("risk.compute|sharpe|":{"op":"risk.compute","f":"sharpe","n":4,"ok":3,"out":{"DAVIV_INPUT_DATA":1},)"
    R"("dur":[1,0,0,0,0,0,0,0,0,0,0,3],"size":[0,0,4,0,0,0]},)"
    R"("ta.compute|sma|params=default":{"op":"ta.compute","f":"sma","d":{"params":"default"},"n":18446744073709551615,)"
    R"("ok":0,"dur":[],"size":[]}},"sessions":{"n":2,"dur":[1,0,0,1,0]}},"seq":7,)"
    R"("last_sent_at":"2024-04-30T23:59:59.999999999Z","retry_at":null})";

// The written form of a default MachineState: each optional member is written as null rather than
// left out, and accepting is written as false.
const std::string kEmptyStatus =
    R"({"key_sha256":null,"consent":null,"accepting":false,"kid":null,"consent_until":null,"policy":null,)"
    R"("policy_at":null})";
// The written form of a default LibState: no since, no entries, sessions with n 0 and an empty dur
// array, and seq 0.
const std::string kEmptyCounters =
    R"({"counters":{"since":null,"entries":{},"sessions":{"n":0,"dur":[]}},"seq":0,"last_sent_at":null,)"
    R"("retry_at":null})";

// Reading and then writing must give the text byte for byte, so the writer fixes member order,
// number form and fraction digits. The ASSERT_NEs stop a text that read as empty before it shows
// up only as a byte mismatch.
TEST(TelemetryDocuments, WrittenFormsRoundTripByteForByte) {
  const MachineState status = read_status_text(kStatus);
  ASSERT_NE(status, MachineState{});
  EXPECT_EQ(kd::telemetry::status_text(status), kStatus);
  const LibState lib = read_counter_text(kCounters);
  ASSERT_NE(lib, LibState{});
  EXPECT_EQ(kd::telemetry::counter_text(lib), kCounters);

  // Defaults write the empty forms, and the empty forms read back as defaults.
  EXPECT_EQ(kd::telemetry::status_text(MachineState{}), kEmptyStatus);
  EXPECT_EQ(kd::telemetry::counter_text(LibState{}), kEmptyCounters);
  EXPECT_EQ(read_status_text(kEmptyStatus), MachineState{});
  EXPECT_EQ(read_counter_text(kEmptyCounters), LibState{});
}

TEST(TelemetryDocuments, ReadsEveryMember) {
  const MachineState s = read_status_text(kStatus);
  EXPECT_EQ(s.consent, "granted");
  EXPECT_TRUE(s.accepting);
  EXPECT_EQ(s.kid, "k1");
  // A three-digit fraction is scaled to nanoseconds: .123 gives 123000000.
  EXPECT_EQ(s.consent_until, (UtcTime{1714633689, 123000000}));
  ASSERT_TRUE(s.policy.has_value());
  EXPECT_EQ(s.policy->keys.size(), 2u);
  EXPECT_EQ(s.policy->keys[1].pk, "BBBB");
  EXPECT_EQ(s.policy->sample, 0.25);
  EXPECT_EQ(s.policy->min_interval_seconds, 60u);
  EXPECT_EQ(s.policy->libs.at("daviv"), false);
  EXPECT_EQ(s.policy_at, (UtcTime{1714547289, 0}));

  const LibState l = read_counter_text(kCounters);
  EXPECT_EQ(l.seq, 7u);
  // Six digits, .000001, give 1000 nanoseconds; the nine digits below are kept as they stand.
  EXPECT_EQ(l.counters.since, (UtcTime{1714521600, 1000}));
  EXPECT_EQ(l.last_sent_at, (UtcTime{1714521599, 999999999}));
  EXPECT_FALSE(l.retry_at.has_value());
  ASSERT_EQ(l.counters.entries.size(), 2u);
  const auto& risk = l.counters.entries.at("risk.compute|sharpe|");
  EXPECT_EQ(risk.f, "sharpe");
  EXPECT_TRUE(risk.d.empty());
  EXPECT_EQ(risk.out.at("DAVIV_INPUT_DATA"), 1u);
  EXPECT_EQ(risk.dur.size(), 12u);
  const auto& ta = l.counters.entries.at("ta.compute|sma|params=default");
  // The largest unsigned 64-bit count reads back exactly.
  EXPECT_EQ(ta.n, 18446744073709551615u);
  EXPECT_EQ(ta.d.at("params"), "default");
  EXPECT_TRUE(ta.dur.empty());
  EXPECT_EQ(l.counters.sessions.dur, (std::vector<std::uint64_t>{1, 0, 0, 1, 0}));
}

TEST(TelemetryDocuments, LenientWherePermitted) {
  // Missing members take their empty values; unknown members are skipped whatever they hold.
  EXPECT_EQ(read_status_text("{}"), MachineState{});
  MachineState accepting;
  accepting.accepting = true;
  // Whitespace around the object is accepted.
  EXPECT_EQ(read_status_text(R"( {"accepting":true} )"), accepting);
  // The unknown "later" member is skipped along with its nested array and object, and a null kid
  // equals the default.
  EXPECT_EQ(read_status_text(R"({"accepting":true,"later":[1,{"x":null}],"kid":null})"), accepting);

  // Unknown members are skipped at each level: "extra" at the top, "v" in counters and "more" in
  // the entry. The entry carries only op, n and ok, which is all an entry needs, so f and dur take
  // their empty values and the missing sessions object defaults.
  LibState with_extra = read_counter_text(R"({"seq":3,"extra":{"n":"x"},"counters":{"entries":{"a|b|":)"
                                          R"({"op":"a","n":1,"ok":1,"more":null}},"v":2}})");
  EXPECT_EQ(with_extra.seq, 3u);
  ASSERT_EQ(with_extra.counters.entries.size(), 1u);
  const auto& e = with_extra.counters.entries.at("a|b|");
  EXPECT_TRUE(e.f.empty());
  EXPECT_TRUE(e.dur.empty());
  EXPECT_EQ(with_extra.counters.sessions, kd::telemetry::Sessions{});

  // Members in any order; arrays at whatever length they have.
  const LibState odd = read_counter_text(
      R"({"retry_at":"2024-01-01T07:00:00+07:00","counters":{"sessions":{"dur":[1,2,3,4,5,6,7],"n":1}}})");
  // The offset is taken off to reach UTC: 07:00 at +07:00 is midnight UTC, 1704067200 seconds.
  EXPECT_EQ(odd.retry_at, (UtcTime{1704067200, 0}));
  EXPECT_EQ(odd.counters.sessions.dur.size(), 7u);

  // A policy in the array form, as the policy reader takes it.
  const MachineState array_policy = read_status_text(R"({"policy":[true,"e",[["k","p"]]]})");
  // The array form gives values in field order (enabled, endpoint, keys), with each key as a [kid,
  // pk] pair.
  ASSERT_TRUE(array_policy.policy.has_value());
  EXPECT_EQ(array_policy.policy->keys[0].kid, "k");
}

// One bad member spoils the whole document, never leaving a partial one. The failures here are a
// duplicate name, null or a wrong type, a day that does not exist, a key without pk, 60.0 for an
// integer, text after the object, a byte that is not UTF-8, and nesting that is too deep.
TEST(TelemetryDocuments, MalformedStatusReadsAsEmpty) {
  const std::vector<std::string> texts = {
      "",
      "null",
      "[]",
      "\"text\"",
      R"({"consent":"granted","consent":"declined"})",
      R"({"accepting":null})",
      R"({"accepting":1})",
      R"({"consent":5})",
      R"({"key_sha256":true})",
      R"({"consent_until":"tomorrow"})",
      R"({"consent_until":"2024-02-30T00:00:00Z"})",
      R"({"policy_at":12})",
      R"({"policy":{"keys":[{"kid":"k"}]}})",
      R"({"policy":{"min_interval_seconds":60.0}})",
      R"({"policy":{"enabled":null}})",
      R"({"policy":"none"})",
      R"({"accepting":true} x)",
      R"({"accepting":true}})",
      "{\"consent\":\"\xff\"}",
      std::string(129, '[') + std::string(129, ']'),
      R"({"x":)" + std::string(128, '[') + std::string(128, ']') + R"(,"accepting":true})",
  };
  // Depth counts the document's own object. 129 bare brackets fail, and so do 128 inside the
  // object (129 levels in all), while 127 inside (128 in all) are read.
  for (const std::string& text : texts) EXPECT_EQ(read_status_text(text), MachineState{}) << text;
  // 127 levels inside the document's own object: still within the limit.
  EXPECT_TRUE(
      read_status_text(R"({"x":)" + std::string(127, '[') + std::string(127, ']') + R"(,"accepting":true})")
          .accepting);
}

// Builds a document with seq 4 whose single entry, under the key "k", is the given text, so a text
// that is read whole shows seq 4.
TEST(TelemetryDocuments, MalformedCounterFileReadsAsEmpty) {
  auto with_entry = [](const std::string& entry) {
    return R"({"seq":4,"counters":{"entries":{"k":)" + entry + "}}}";
  };
  // In the control case, op, n and ok are exactly what an entry needs, so each text below fails by
  // its own change alone.
  ASSERT_EQ(read_counter_text(with_entry(R"({"op":"a","n":1,"ok":1})")).seq, 4u);
  // These fail: a needed member missing or null, a d value that is not a string, a count that is
  // negative, in float or exponent form, or past 2^64-1, null in dur, size as an object,
  // duplicates, sessions present without n, times without the T or a zone, and a second document.
  const std::vector<std::string> texts = {
      with_entry(R"({"op":"a","n":1})"),
      with_entry(R"({"n":1,"ok":1})"),
      with_entry(R"({"op":"a","ok":1})"),
      with_entry(R"({"op":null,"n":1,"ok":1})"),
      with_entry(R"({"op":"a","f":null,"n":1,"ok":1})"),
      with_entry(R"({"op":"a","d":{"k":1},"n":1,"ok":1})"),
      with_entry(R"({"op":"a","d":[],"n":1,"ok":1})"),
      with_entry(R"({"op":"a","n":-1,"ok":1})"),
      with_entry(R"({"op":"a","n":1.0,"ok":1})"),
      with_entry(R"({"op":"a","n":1e2,"ok":1})"),
      with_entry(R"({"op":"a","n":18446744073709551616,"ok":1})"),
      with_entry(R"({"op":"a","n":1,"ok":1,"out":{"X":-2}})"),
      with_entry(R"({"op":"a","n":1,"ok":1,"dur":[1,null]})"),
      with_entry(R"({"op":"a","n":1,"ok":1,"size":{}})"),
      with_entry(R"({"op":"a","n":1,"n":1,"ok":1})"),
      with_entry("[]"),
      R"({"seq":4,"counters":{"entries":{"k":{"op":"a","n":1,"ok":1},"k":{"op":"a","n":1,"ok":1}}}})",
      R"({"seq":4,"counters":null})",
      R"({"seq":4,"counters":{"entries":null}})",
      R"({"seq":4,"counters":{"sessions":{"dur":[]}}})",
      R"({"seq":4,"counters":{"sessions":{"n":"1"}}})",
      R"({"seq":4,"counters":{"since":"2024-05-01 00:00:00Z"}})",
      R"({"seq":null})",
      R"({"seq":-4})",
      R"({"seq":4,"last_sent_at":"2024-05-01T00:00:00"})",
      R"({"seq":4,"retry_at":false})",
      R"({"seq":4}{})",
  };
  for (const std::string& text : texts) EXPECT_EQ(read_counter_text(text), LibState{}) << text;
}

// An entry holding only op and n is written without f, d and out, yet with ok 0 and empty dur and
// size. Fractions lose trailing zeros: 123456789 ns keeps nine digits, 5000000 ns writes .005, and
// 0 ns writes no fraction.
TEST(TelemetryDocuments, EntryMembersLeftOutWhenEmptyAndTimeForms) {
  LibState lib;
  kd::telemetry::Entry bare;
  bare.op = "risk.compute";
  bare.n = 1;
  lib.counters.entries.emplace("risk.compute||", bare);
  lib.counters.since = UtcTime{1714521600, 123456789};
  lib.last_sent_at = UtcTime{1714521600, 5000000};
  lib.retry_at = UtcTime{1714521600, 0};
  const auto text = kd::telemetry::counter_text(lib);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(
      *text,
      R"({"counters":{"since":"2024-05-01T00:00:00.123456789Z","entries":{"risk.compute||":{"op":"risk.compute",)"
      R"("n":1,"ok":0,"dur":[],"size":[]}},"sessions":{"n":0,"dur":[]}},"seq":0,)"
      R"("last_sent_at":"2024-05-01T00:00:00.005Z","retry_at":"2024-05-01T00:00:00Z"})");
  EXPECT_EQ(read_counter_text(*text), lib);
}

// A string that is not UTF-8, whether a value or an entry key, makes the writer give no text at
// all rather than a document the reader would reject.
TEST(TelemetryDocuments, RecordsThatCannotBeWrittenGiveNone) {
  MachineState status;
  status.kid = "\xc3";  // a truncated UTF-8 sequence
  EXPECT_FALSE(kd::telemetry::status_text(status).has_value());
  LibState lib;
  kd::telemetry::Entry e;
  e.op = "a.b";
  lib.counters.entries.emplace("\xff", e);
  EXPECT_FALSE(kd::telemetry::counter_text(lib).has_value());
}

// JSON has no NaN, so the sample is written as null.
TEST(TelemetryDocuments, PolicySampleThatIsNotFiniteIsWrittenAsNull) {
  MachineState status;
  status.policy = kd::telemetry::TelemetryPolicy{};
  status.policy->sample = std::nan("");
  const auto text = kd::telemetry::status_text(status);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find(R"("sample":null)"), std::string::npos) << *text;
  // Null is not a number when read back: the document is unreadable, so a broken sample never
  // turns into a policy that samples everybody in.
  EXPECT_EQ(read_status_text(*text), MachineState{});
}

TEST(TelemetryDocuments, DelaysFromTheServiceSaturateAtTheLastWritableInstant) {
  const UtcTime now{1714521600, 250000000};
  // Adding 3600 seconds keeps the nanoseconds. Adding exactly the room that is left lands on
  // kUtcMaxSeconds with the same 250000000 ns.
  EXPECT_EQ(kd::telemetry::add_seconds_saturating(now, 3600), (UtcTime{1714525200, 250000000}));
  const UtcTime last{kd::kUtcMaxSeconds, 999999999};
  const auto room = static_cast<std::uint64_t>(kd::kUtcMaxSeconds - now.seconds);
  EXPECT_EQ(kd::telemetry::add_seconds_saturating(now, room), (UtcTime{kd::kUtcMaxSeconds, 250000000}));
  // One second more than the room, 2^63 and 2^64-1 each clamp to kUtcMaxSeconds with 999999999 ns,
  // never wrapping to an earlier time.
  for (std::uint64_t delay : {room + 1, std::uint64_t{1} << 63, std::numeric_limits<std::uint64_t>::max()}) {
    const UtcTime t = kd::telemetry::add_seconds_saturating(now, delay);
    EXPECT_EQ(t, last) << delay;
    // What is written reads back as the same instant.
    LibState lib;
    lib.retry_at = t;
    EXPECT_EQ(read_counter_text(*kd::telemetry::counter_text(lib)).retry_at, last);
  }
}

}  // namespace
