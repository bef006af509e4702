/*
 * Checks small shared helpers against fixed expectations. It covers Float64Column's choice between
 * viewing aligned storage in place and copying unaligned storage, Unicode upper-casing and cutting
 * by characters, two layouts for turning a number into text, and strict UTF-8 validation. The
 * tests share no state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "common/column.hpp"
#include "common/numtext.hpp"
#include "common/text.hpp"

namespace {

TEST(Float64Column, UnalignedStorageIsCopiedOnceWithTheSameValues) {
  const std::vector<double> values{1.5, -0.0, std::numeric_limits<double>::quiet_NaN(), 1e308};
  // Eight spare bytes leave room for four doubles that start at raw + 1.
  alignas(8) unsigned char raw[8 * 4 + 8];
  std::memcpy(raw + 1, values.data(), 8 * values.size());  // starts one byte past an 8-boundary
  // A vector's data is aligned for double, so this column may refer to it in place instead of
  // copying.
  auto aligned_col = kd::Float64Column::from_bytes(values.data(), 8 * values.size());
  auto copied_col = kd::Float64Column::from_bytes(raw + 1, 8 * values.size());
  EXPECT_TRUE(aligned_col.is_view());
  EXPECT_FALSE(copied_col.is_view());
  ASSERT_EQ(copied_col.size(), values.size());
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(copied_col.values().data()) % 8, 0u);
  // Bytes are compared rather than doubles, since NaN never equals itself and -0.0 compares equal
  // to 0.0.
  EXPECT_EQ(std::memcmp(copied_col.values().data(), values.data(), 8 * values.size()), 0);
}

TEST(Float64Column, EmptyStorageGivesAnEmptyColumn) {
  auto col = kd::Float64Column::from_bytes(nullptr, 0);
  EXPECT_EQ(col.size(), 0u);
}

TEST(TextCase, UpperCasesByTheUnicodeMappingAndCutsByCharacters) {
  // These are full mappings, not one letter for one: ß becomes SS, ŉ becomes ʼN, final ς becomes
  // Σ, and ǆ takes its upper-case form Ǆ rather than the title-case one.
  EXPECT_EQ(kd::upper_text("straße ÿ ǆ σς ж ա ɐ ŉ"), "STRASSE Ÿ Ǆ ΣΣ Ж Ա Ɐ ʼN");
  // The count is of characters, not bytes, and a text shorter than the count comes back whole.
  EXPECT_EQ(kd::first_chars("ừừừừừ", 4), "ừừừừ");
  EXPECT_EQ(kd::first_chars("ab", 4), "ab");
}

// This is Python's repr layout: the shortest digits that read back, a .0 on integral values, and
// exponent form below 0.0001 and from 1e16 up. The exponent is signed and has at least two digits.
TEST(NumberText, PythonReprLayout) {
  const std::pair<double, const char*> cases[] = {
      {2.0, "2.0"},
      {1.5, "1.5"},
      {12.25, "12.25"},
      {0.85, "0.85"},
      {0.015, "0.015"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.000015, "1.5e-05"},
      {1e8, "100000000.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {-3.0, "-3.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.2345e-300, "1.2345e-300"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (auto [x, want] : cases) EXPECT_EQ(kd::float_repr(x), want) << x;
}

// 1e20 and 1.5e-7 come out in full with no exponent, and the sign of -0.0 is kept.
TEST(NumberText, PlainLayoutHasNoExponentAndNoNeedlessFraction) {
  const std::pair<double, const char*> cases[] = {
      {2.0, "2"},       {0.1, "0.1"}, {-0.0, "-0"}, {1e20, "100000000000000000000"}, {1.5e-7, "0.00000015"},
      {-12.5, "-12.5"}, {0.0, "0"},
  };
  for (auto [x, want] : cases) EXPECT_EQ(kd::plain_number(x), want) << x;
}

TEST(Utf8, WellFormedOnly) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {"plain ascii", true},
      {"Vi\xE1\xBB\x87t", true},    // U+1EC7
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xED\x9F\xBF", true},       // U+D7FF, the last before the surrogates
      {"\xC0\xAF", false},          // overlong "/"
      {"\xE0\x80\xAF", false},      // overlong "/"
      {"\xF0\x80\x80\xAF", false},  // overlong "/"
      {"\xED\xA0\x80", false},      // U+D800, a surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\x80", false},                      // a continuation byte alone
      {"\xE1\xBB", false},                  // cut short
      {"\xC3\x28", false},                  // a second byte that does not continue
      {std::string_view("a\0b", 3), true},  // NUL is a character
  };
  // PrintToString shows the bytes escaped in the failure message.
  for (auto [text, want] : cases) EXPECT_EQ(kd::valid_utf8(text), want) << testing::PrintToString(text);
}

}  // namespace
