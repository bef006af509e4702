// The text forms of the local state: strict Base64, RFC 3339 times and the strict JSON reader.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/base64.hpp"
#include "common/json_guard.hpp"
#include "common/rfc3339.hpp"

namespace {

using kd::UtcTime;

// --- Base64 ---

TEST(Base64, Rfc4648ExamplesBothWays) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},
  };
  for (auto [bytes, text] : cases) {
    EXPECT_EQ(kd::base64_encode(kd::as_bytes(bytes)), text);
    auto decoded = kd::base64_decode(text);
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(kd::as_text(*decoded), bytes);
  }
}

TEST(Base64, DecoderAcceptsOnlyCanonicalText) {
  const std::string_view refused[] = {
      "Zg",              // length not a multiple of 4
      "Zg=",             //
      "Zm9vYg=",         //
      "Zh==",            // the four bits after "Zh" are not zero
      "Zm9=",            // the two bits after "Zm9" are not zero
      "Z===",            // three padding characters
      "====",            //
      "Zg==Zg==",        // padding before the end
      "Zm=v",            //
      "Zg=A",            //
      "Zm9-",            // the URL-safe alphabet
      "Zm9_",            //
      "Zm9v\n",          // no white space, not even at the end
      " Zm9v",           //
      "Zm 9v",           //
      "Zm9v\303\251AA",  // bytes outside ASCII
  };
  for (std::string_view text : refused) EXPECT_FALSE(kd::base64_decode(text)) << text;
}

TEST(Base64, ThirtyTwoByteKeysRoundTrip) {
  kd::Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xff - 7 * i);
  const std::string text = kd::base64_encode(key);
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(text.back(), '=');
  EXPECT_EQ(kd::base64_decode(text), key);
}

// --- RFC 3339 ---

constexpr std::int64_t k2024Feb29Noon = 1709208000;  // 2024-02-29T12:00:00Z

TEST(Rfc3339, FormatsBothOffsetFormsWithTheShortestWholeFraction) {
  struct Case {
    std::int64_t seconds;
    std::uint32_t nanos;
    const char* z;
  };
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {k2024Feb29Noon, 0, "2024-02-29T12:00:00Z"},
      {k2024Feb29Noon, 500000000, "2024-02-29T12:00:00.500Z"},
      {k2024Feb29Noon, 5000000, "2024-02-29T12:00:00.005Z"},
      {k2024Feb29Noon, 1500000, "2024-02-29T12:00:00.001500Z"},
      {k2024Feb29Noon, 1000, "2024-02-29T12:00:00.000001Z"},
      {k2024Feb29Noon, 1, "2024-02-29T12:00:00.000000001Z"},
      {k2024Feb29Noon, 123456789, "2024-02-29T12:00:00.123456789Z"},
      {-1, 0, "1969-12-31T23:59:59Z"},
      {kd::kUtcMinSeconds, 0, "0000-01-01T00:00:00Z"},
      {kd::kUtcMaxSeconds, 999999999, "9999-12-31T23:59:59.999999999Z"},
  };
  for (const Case& c : cases) {
    auto t = kd::utc_time(c.seconds, c.nanos);
    ASSERT_TRUE(t) << c.z;
    EXPECT_EQ(kd::format_rfc3339_z(*t), c.z);
    std::string offset_form(c.z);
    offset_form.replace(offset_form.size() - 1, 1, "+00:00");
    EXPECT_EQ(kd::format_rfc3339(*t), offset_form);
    EXPECT_EQ(kd::parse_rfc3339(c.z), t) << c.z;
    EXPECT_EQ(kd::parse_rfc3339(offset_form), t) << offset_form;
  }
}

TEST(Rfc3339, ConstructorRefusesTimesOutsideTheYearsAndWholeSecondsOfNanos) {
  EXPECT_FALSE(kd::utc_time(kd::kUtcMinSeconds - 1, 0));
  EXPECT_FALSE(kd::utc_time(kd::kUtcMaxSeconds + 1, 0));
  EXPECT_FALSE(kd::utc_time(0, 1000000000));
  EXPECT_FALSE(kd::add_seconds(UtcTime{kd::kUtcMaxSeconds, 0}, 1));
  EXPECT_FALSE(kd::add_seconds(UtcTime{0, 0}, INT64_MAX));
  EXPECT_EQ(kd::add_seconds(UtcTime{k2024Feb29Noon, 7}, 3650 * 86400),
            (UtcTime{k2024Feb29Noon + 315360000, 7}));
}

TEST(Rfc3339, ParsesAnyOffsetIntoUtc) {
  struct Case {
    const char* text;
    std::int64_t seconds;
    std::uint32_t nanos;
  };
  const Case cases[] = {
      {"2024-02-29t12:00:00z", k2024Feb29Noon, 0},
      {"2024-02-29T19:00:00+07:00", k2024Feb29Noon, 0},
      {"2024-02-29T12:00:00-00:00", k2024Feb29Noon, 0},
      {"2024-03-01T00:30:00+12:30", k2024Feb29Noon, 0},
      {"2024-02-28T22:00:00-14:00" /* the offset may pass a day */, k2024Feb29Noon, 0},
      {"2024-02-29T12:00:00.5Z", k2024Feb29Noon, 500000000},
      {"2024-02-29T12:00:00.123456789987Z", k2024Feb29Noon, 123456789},  // digits past the ninth dropped
      {"2016-12-31T23:59:60Z", 1483228800, 0},                           // a leap second: the next minute
      {"2000-02-29T00:00:00Z", 951782400, 0},
      {"0000-01-01T00:00:00Z", kd::kUtcMinSeconds, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kd::parse_rfc3339(c.text), (UtcTime{c.seconds, c.nanos})) << c.text;
  }
}

TEST(Rfc3339, RefusesWhatIsNotAnRfc3339DateTime) {
  const char* refused[] = {
      "",
      "2024-02-29",
      "2024-02-29T12:00:00",        // no offset
      "2024-02-29 12:00:00Z",       // a blank for the T
      "2024-02-29T12:00Z",          // no seconds
      "2024-02-29T12:00:00.Z",      // an empty fraction
      "2024-02-29T12:00:00+0700",   // offset without its colon
      "2024-02-29T12:00:00+07",     //
      "2024-02-29T12:00:00+24:00",  // offset hour
      "2024-02-29T12:00:00+07:60",  // offset minute
      "2024-02-29T12:00:00Z ",      // anything after the offset
      "2024-02-29T12:00:00ZZ",      //
      "24-02-29T12:00:00Z",         // a short year
      "+2024-02-29T12:00:00Z",      //
      "2024-2-29T12:00:00Z",        //
      "2023-02-29T12:00:00Z",       // not a leap year
      "1900-02-29T12:00:00Z",       //
      "2024-04-31T12:00:00Z",       //
      "2024-13-01T12:00:00Z",       //
      "2024-00-01T12:00:00Z",       //
      "2024-01-00T12:00:00Z",       //
      "2024-01-01T24:00:00Z",       //
      "2024-01-01T23:60:00Z",       //
      "2024-01-01T23:59:61Z",       //
      "0000-01-01T00:30:00+01:00",  // before the year 0000 in UTC
      "9999-12-31T23:30:00-01:00",  // after the year 9999 in UTC
  };
  for (const char* text : refused) EXPECT_FALSE(kd::parse_rfc3339(text)) << text;
}

TEST(Rfc3339, WholeSecondsBetweenTruncateTowardZero) {
  struct Case {
    UtcTime earlier, later;
    std::int64_t want;
  };
  const std::int64_t t = k2024Feb29Noon;
  const Case cases[] = {
      {{t, 0}, {t, 500000000}, 0},
      {{t, 500000000}, {t, 0}, 0},  // a stored time just after now counts as no time at all
      {{t, 0}, {t + 86399, 999999999}, 86399},
      {{t, 0}, {t + 86400, 0}, 86400},
      {{t, 900000000}, {t + 2, 100000000}, 1},
      {{t + 2, 100000000}, {t, 900000000}, -1},
      {{t + 3600, 0}, {t, 0}, -3600},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kd::whole_seconds_between(c.earlier, c.later), c.want)
        << kd::format_rfc3339_z(c.earlier) << " to " << kd::format_rfc3339_z(c.later);
  }
}

TEST(Rfc3339, ClockReadsTheCurrentTime) {
  const UtcTime now = kd::utc_now();
  EXPECT_GT(now.seconds, k2024Feb29Noon);  // later than when this test was written
  EXPECT_TRUE(kd::parse_rfc3339(kd::format_rfc3339_z(now)) == now);
}

// --- strict JSON ---

TEST(JsonGuard, ReadsOneValueKeepingMemberOrder) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"b":1,"a":[true,null,"x"]})", R"({"b":1,"a":[true,null,"x"]})"},
      {" \t\r\n{\"a\":{\"a\":1}} \n\r\t", R"({"a":{"a":1}})"},  // the same name in two objects
      {"[]", "[]"},
      {"\"t\\u1ec7\"", "\"t\xe1\xbb\x87\""},
      {"18446744073709551615", "18446744073709551615"},
      {"-0.5", "-0.5"},
  };
  for (auto [text, compact] : cases) {
    auto value = kd::parse_json_strict(text);
    ASSERT_TRUE(value) << text;
    EXPECT_EQ(value->dump(), compact);
  }
  EXPECT_TRUE(kd::parse_json_strict("18446744073709551615")->is_number_unsigned());
}

TEST(JsonGuard, RefusesWithTheRuleThatFailed) {
  using kd::JsonFault;
  const std::pair<std::string_view, JsonFault> cases[] = {
      {"", JsonFault::Syntax},
      {" ", JsonFault::Syntax},
      {R"({"a":1} x)", JsonFault::Syntax},
      {R"({"a":1}{})", JsonFault::Syntax},
      {"{}\x0b", JsonFault::Syntax},      // vertical tab is not JSON white space
      {"{}\xc2\xa0", JsonFault::Syntax},  // nor is a no-break space
      {"{} // note", JsonFault::Syntax},  // no comments
      {R"({"a":1,})", JsonFault::Syntax},
      {"[1,]", JsonFault::Syntax},
      {"{'a':1}", JsonFault::Syntax},
      {"NaN", JsonFault::Syntax},
      {"1e400", JsonFault::Syntax},     // no float64 holds it
      {"\"\xff\"", JsonFault::Syntax},  // not UTF-8
      {R"({"a":1,"a":1})", JsonFault::RepeatedMember},
      {R"({"x":{"a":1,"b":2,"a":3}})", JsonFault::RepeatedMember},
      {R"([{"k":1,"k":2}])", JsonFault::RepeatedMember},
  };
  for (auto [text, fault] : cases) {
    auto value = kd::parse_json_strict(text);
    ASSERT_FALSE(value) << text;
    EXPECT_EQ(value.error(), fault) << text;
  }
}

TEST(JsonGuard, NestingLimitCountsArraysAndObjects) {
  auto arrays = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  auto objects = [](std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += "{\"a\":";
    text += "1";
    return text + std::string(n, '}');
  };
  EXPECT_TRUE(kd::parse_json_strict(arrays(128)));
  EXPECT_TRUE(kd::parse_json_strict(objects(128)));
  EXPECT_EQ(kd::parse_json_strict(arrays(129)).error(), kd::JsonFault::TooDeep);
  EXPECT_EQ(kd::parse_json_strict(objects(129)).error(), kd::JsonFault::TooDeep);
  // Far beyond the limit the reader stops at the limit, whatever follows.
  EXPECT_EQ(kd::parse_json_strict(std::string(1000000, '[')).error(), kd::JsonFault::TooDeep);
  EXPECT_TRUE(kd::parse_json_strict("[1]", 1));
  EXPECT_EQ(kd::parse_json_strict("[[1]]", 1).error(), kd::JsonFault::TooDeep);
  EXPECT_TRUE(kd::parse_json_strict("1", 0));
}

}  // namespace
