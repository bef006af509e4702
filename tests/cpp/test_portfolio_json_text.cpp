// portfolio_call's texts: the fast reader gives the complete reader's document for every text it
// takes and declines the rest (parse_args_text then answers as the complete reader does, message
// included); dispose_json lets a document of any nesting go.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "portfolio/args.hpp"

namespace {

namespace pf = kd::portfolio;
using pf::Json;

std::uint64_t bits(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

double from_bits(std::uint64_t b) {
  double v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

// The elements of two readings of an array of plain values: the same kinds, doubles bit for bit.
void expect_same_elements(const Json& fast, const Json& complete, const std::string& text) {
  ASSERT_TRUE(fast.is_array() && complete.is_array()) << text;
  ASSERT_EQ(fast.size(), complete.size()) << text;
  for (std::size_t i = 0; i < fast.size(); ++i) {
    ASSERT_EQ(fast[i].type(), complete[i].type()) << "element " << i << " of " << text;
    if (fast[i].is_number_float()) {
      EXPECT_EQ(bits(fast[i].get<double>()), bits(complete[i].get<double>()))
          << "element " << i << " of " << text;
    } else {
      EXPECT_EQ(fast[i], complete[i]) << "element " << i << " of " << text;
    }
  }
}

std::string join(const std::vector<std::string>& literals) {
  std::string text = "[";
  for (const std::string& literal : literals) text += (text.size() > 1 ? "," : "") + literal;
  return text + "]";
}

// Decimal forms of doubles that take every road of a number reader: shortest, 17 digits, long
// exact expansions, halfway points between neighbours, integers written with a fraction.
std::vector<std::string> number_literals() {
  std::vector<std::string> out = {"0.0",
                                  "-0.0",
                                  "0e999999999999999999999",
                                  "-0.0e-999",
                                  "1e-400",
                                  "-1e-400",
                                  "5e-324",
                                  "4.9e-324",
                                  "2.4703282292062327e-324",
                                  "2.4703282292062328e-324",
                                  "2.2250738585072011e-308",
                                  "2.2250738585072012e-308",
                                  "1.7976931348623157e308",
                                  "1.7976931348623158e308",
                                  "0.1",
                                  "1E5",
                                  "1e+5",
                                  "1E-5",
                                  "-123.456e-7",
                                  "9007199254740993.0",
                                  "9007199254740993.00000000000000000000001",
                                  "9007199254740995.0",
                                  "0.1000000000000000055511151231257827021181583404541015625",
                                  "0.1000000000000000055511151231257827021181583404541015624",
                                  "123456789012345678901234567890.0",
                                  "1" + std::string(300, '0') + ".0",
                                  "0." + std::string(340, '0') + "1e300",
                                  "3.14159265358979323846264338327950288419716939937510582097494"};
  std::mt19937_64 rng(35);
  char buffer[64];
  for (int k = 0; k < 4000; ++k) {
    // Every finite double is as likely as any other pattern: subnormals and huge values included.
    double v;
    do v = from_bits(rng());
    while (!std::isfinite(v));
    std::snprintf(buffer, sizeof buffer, "%.17g", v);
    out.emplace_back(buffer);
    std::snprintf(buffer, sizeof buffer, "%.*e", static_cast<int>(rng() % 25), v);
    out.emplace_back(buffer);
    // The point halfway to the next double up, where the rounding decides (exact in the wider
    // long double; written to 41 digits, so just beside it).
    const double up = std::nextafter(v, std::numeric_limits<double>::infinity());
    if (std::isfinite(up)) {
      std::snprintf(buffer, sizeof buffer, "%.40Le", (static_cast<long double>(v) + up) / 2);
      out.emplace_back(buffer);
    }
    // Returns and weights as json.dumps writes them.
    const double r = std::ldexp(static_cast<double>(rng() >> 11), -53) * 0.2 - 0.1;
    std::snprintf(buffer, sizeof buffer, "%.17g", r);
    out.emplace_back(buffer);
  }
  return out;
}

TEST(ArgsTextFast, NumbersReadAsTheCompleteReaderReadsThem) {
  const std::vector<std::string> literals = number_literals();
  // One text of all of them, and each alone as the whole document.
  const std::string text = join(literals);
  const std::optional<Json> fast = pf::read_args_text_fast(text);
  const kd::Result<Json> complete = pf::read_args_text_complete(text);
  ASSERT_TRUE(fast.has_value());
  ASSERT_TRUE(complete.ok()) << complete.error().message;
  expect_same_elements(*fast, *complete, "the joined literals");
  for (std::size_t i = 0; i < 60; ++i) {
    const std::optional<Json> alone = pf::read_args_text_fast(literals[i]);
    ASSERT_TRUE(alone.has_value()) << literals[i];
    EXPECT_EQ(bits(alone->get<double>()), bits((*complete)[i].get<double>())) << literals[i];
  }
}

TEST(ArgsTextFast, PlainTextsGiveTheCompleteReadersDocument) {
  const struct {
    std::string text;
    std::string written;  // the document written back
  } cases[] = {
      // Kinds: unsigned without a sign, signed with one, the ends of both ranges.
      {"[0, 1, -1, 9223372036854775807, 9223372036854775808, 18446744073709551615, -9223372036854775808]",
       "[0,1,-1,9223372036854775807,9223372036854775808,18446744073709551615,-9223372036854775808]"},
      {"[1.0, -0.0, 1e2, 0, true, false, null]", "[1.0,-0.0,100.0,0,true,false,null]"},
      // White space around and between; a scalar as the whole document.
      {" \t\r\n{ \"a\" :\t[ ] ,\r\n\"b\" : { } } \n", "{\"a\":[],\"b\":{}}"},
      {"  -12.5e-1 ", "-1.25"},
      {"\"x\"", "\"x\""},
      // A repeated key keeps its first place and takes its last value, at every depth.
      {R"({"b": 1, "a": 2, "b": [3], "c": {"x": 1, "x": {"y": 2}}})", R"({"b":[3],"a":2,"c":{"x":{"y":2}}})"},
      // Text outside ASCII and the control character that needs no escape; "-0" inside strings.
      {"[\"ă ễ 𝄞\", \"\x7f\", \"-0\", \"2024-01-05\", \"\"]",
       "[\"ă ễ 𝄞\",\"\x7f\",\"-0\",\"2024-01-05\",\"\"]"},
      // An integer zero beside negative numbers that start with -0.
      {"[0, -0.5, -0e1, -0.0]", "[0,-0.5,-0.0,-0.0]"},
      {std::string(128, '[') + std::string(128, ']'), std::string(128, '[') + std::string(128, ']')},
  };
  for (const auto& c : cases) {
    const std::optional<Json> fast = pf::read_args_text_fast(c.text);
    const kd::Result<Json> complete = pf::read_args_text_complete(c.text);
    ASSERT_TRUE(fast.has_value()) << c.text;
    ASSERT_TRUE(complete.ok()) << c.text;
    EXPECT_EQ(fast->dump(), c.written) << c.text;
    EXPECT_EQ(complete->dump(), c.written) << c.text;
    if (complete->is_array() && c.text.find('[', 1) == std::string::npos) {
      expect_same_elements(*fast, *complete, c.text);
    }
  }
}

TEST(ArgsTextFast, DeclinesWhatOnlyTheCompleteReaderHandles) {
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  const std::string texts[] = {
      "",
      " \n",
      "\xEF\xBB\xBF{}",
      std::string("{}\0", 3),
      std::string("[1, \"a\0\"]", 9),
      std::string("[1]\0x", 5),
      // Escapes: the complete reader's surrogate rules stand for every one of them.
      R"(["a\nb"])",
      R"(["\ud834\udd1e"])",
      R"(["\ud800\u0041"])",
      R"(["\udc00"])",
      R"({"k\"": 1})",
      // Numbers beyond a double or a 64-bit integer, and the integer -0 (a signed integer there).
      "[1e400]",
      "[-1e400]",
      "1e400",
      "[18446744073709551616]",
      "[-9223372036854775809]",
      "[-0]",
      "-0",
      "[1, -0 ]",
      "{\"a\":-0}",
      nested(129),
      "[" + nested(200) + "]",
      // Not JSON.
      "[1,]",
      "{\"a\" 1}",
      "{\"a\":1,}",
      "[1 2]",
      "{} x",
      "01",
      "[.5]",
      "[1.]",
      "[1e]",
      "[+1]",
      "tru",
      "nul",
      "[\"\x01\"]",
      "[\"\xff\"]",
      "[\"\xed\xa0\x80\"]",
      "[\"\xc0\x80\"]",
      "[\"\xf4\x90\x80\x80\"]",
      "{'a': 1}",
      "[NaN]",
      "[Infinity]",
      "/* */ {}",
      "\"abc",
  };
  for (const std::string& text : texts) {
    EXPECT_FALSE(pf::read_args_text_fast(text).has_value()) << text;
    const kd::Result<Json> got = pf::parse_args_text(text);
    const kd::Result<Json> want = pf::read_args_text_complete(text);
    ASSERT_EQ(got.ok(), want.ok()) << text;
    if (want.ok()) {
      EXPECT_EQ(got->dump(), want->dump()) << text;
    } else {
      EXPECT_EQ(got.error(), want.error()) << text;
    }
  }
}

TEST(ArgsTextFast, TheIntegerMinusZeroStaysSigned) {
  // The complete reader keeps "-0" as a signed integer and "0" as an unsigned one.
  const kd::Result<Json> got = pf::parse_args_text("[-0, 0]");
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE((*got)[0].is_number_integer() && !(*got)[0].is_number_unsigned());
  EXPECT_TRUE((*got)[1].is_number_unsigned());
}

// --- letting documents go ----------------------------------------------------------------------

TEST(DisposeJson, LeavesNullAtAnyNesting) {
  Json wide = Json::object();
  wide["rows"] = Json::array();
  for (int i = 0; i < 100; ++i) wide["rows"].push_back(Json::array({1.0, 2, "x", Json::object({{"k", i}})}));
  pf::dispose_json(wide);
  EXPECT_TRUE(wide.is_null());
  // Far deeper than the limit: the part beyond it is left to nlohmann's destructor.
  Json deep = Json::array();
  Json* at = &deep;
  for (int i = 0; i < 200000; ++i) at = &at->emplace_back(Json::array());
  pf::dispose_json(deep);
  EXPECT_TRUE(deep.is_null());
}

}  // namespace
