// Result columns written into storage lent by the caller must hold exactly the bytes of the
// columns built on the heap (the blocks are lent poisoned, so a cell left unwritten shows), every
// block must come back to its lender, and each indicator's count of buffers must be what it holds
// at once (a stale count would silently bring the copy back, or make buffers nobody uses).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/lent_buffers.hpp"
#include "ta/engine.hpp"
#include "ta/table.hpp"
#include "test_helpers.hpp"

namespace {

class TestLender final : public kd::BufferLender {
 public:
  TestLender(std::size_t bytes, std::size_t count) : bytes_(bytes) {
    for (std::size_t i = 0; i < count; ++i) blocks_.push_back({std::make_unique<double[]>(bytes / 8), false});
  }
  void* lend(std::size_t bytes) noexcept override {
    if (bytes != bytes_) return nullptr;
    for (auto& b : blocks_) {
      if (!b.lent) {
        b.lent = true;
        ++lends;
        // Poisoned, so a cell the engine leaves unwritten cannot pass for the heap result's.
        std::memset(b.data.get(), 0xAB, bytes_);
        peak = std::max(peak, outstanding());
        return b.data.get();
      }
    }
    return nullptr;
  }
  bool take_back(void* p) noexcept override {
    for (auto& b : blocks_) {
      if (b.data.get() == p) {
        EXPECT_TRUE(b.lent) << "a block came back twice";
        b.lent = false;
        return true;
      }
    }
    return false;
  }
  bool owns(const void* p) const {
    for (const auto& b : blocks_) {
      if (b.data.get() == p && b.lent) return true;
    }
    return false;
  }
  std::size_t outstanding() const {
    std::size_t k = 0;
    for (const auto& b : blocks_) k += b.lent ? 1 : 0;
    return k;
  }
  std::size_t lends = 0;
  std::size_t peak = 0;

 private:
  struct Block {
    std::unique_ptr<double[]> data;
    bool lent;
  };
  std::size_t bytes_;
  std::vector<Block> blocks_;
};

bool same_bytes(const kd::Column& a, const kd::Column& b) {
  if (a.name != b.name || a.is_int() != b.is_int() || a.size() != b.size()) return false;
  const void* pa = a.is_int() ? static_cast<const void*>(std::get<1>(a.values).data())
                              : static_cast<const void*>(std::get<0>(a.values).data());
  const void* pb = b.is_int() ? static_cast<const void*>(std::get<1>(b.values).data())
                              : static_cast<const void*>(std::get<0>(b.values).data());
  return std::memcmp(pa, pb, a.size() * 8) == 0;
}

const void* storage(const kd::Column& c) {
  return c.is_int() ? static_cast<const void*>(std::get<1>(c.values).data())
                    : static_cast<const void*>(std::get<0>(c.values).data());
}

TEST(LentBuffers, EveryIndicatorWritesTheSameBytesInPlaceAndGivesEveryBlockBack) {
  constexpr std::size_t n = 2000;
  const test_helpers::Ohlcv d = test_helpers::make_ohlcv(n);
  const kd::ta::TaInputs in = d.inputs();
  const kd::ta::ParamMap defaults;

  for (const kd::ta::IndicatorSpec& row : kd::ta::INDICATOR_TABLE) {
    SCOPED_TRACE(std::string(row.name));
    const kd::ta::TaOutcome plain = kd::ta::compute_indicator(row.name, in, defaults);
    ASSERT_TRUE(std::holds_alternative<kd::ta::TaResult>(plain));
    const auto& want = std::get<kd::ta::TaResult>(plain);

    // Exactly as many blocks as the table announces: too few shows up as a result that was not
    // written in place, too many as a peak below the count.
    TestLender lender(n * sizeof(double), kd::ta::buffer_count(row.name));
    {
      kd::LenderScope scope(&lender);
      const kd::ta::TaOutcome lent = kd::ta::compute_indicator(row.name, in, defaults);
      ASSERT_TRUE(std::holds_alternative<kd::ta::TaResult>(lent));
      const auto& got = std::get<kd::ta::TaResult>(lent);
      ASSERT_EQ(got.columns.size(), want.columns.size());
      ASSERT_EQ(got.span.size(), want.span.size());
      std::size_t row_sized = 0, in_place = 0;
      for (std::size_t i = 0; i < want.columns.size(); ++i) {
        EXPECT_TRUE(same_bytes(got.columns[i], want.columns[i])) << got.columns[i].name;
      }
      for (std::size_t i = 0; i < want.span.size(); ++i) {
        EXPECT_TRUE(same_bytes(got.span[i], want.span[i])) << got.span[i].name;
      }
      for (const auto* list : {&got.columns, &got.span}) {
        for (const kd::Column& c : *list) {
          row_sized += c.size() == n ? 1 : 0;
          in_place += lender.owns(storage(c)) ? 1 : 0;
        }
      }
      EXPECT_EQ(in_place, row_sized) << "result columns written in place";
    }
    // With blocks to spare, the most it holds at once is the count.
    TestLender plenty(n * sizeof(double), 64);
    {
      kd::LenderScope scope(&plenty);
      (void)kd::ta::compute_indicator(row.name, in, defaults);
    }
    EXPECT_EQ(plenty.peak, row.buffers) << "blocks held at once";
    EXPECT_EQ(lender.outstanding(), 0u) << "blocks not given back";
  }
}

TEST(LentBuffers, OnlyExactSizesAreLentAndArraysOutsideAScopeUseTheHeap) {
  TestLender lender(64 * sizeof(double), 2);
  {
    kd::LenderScope scope(&lender);
    kd::FloatValues exact(64, 1.0);
    kd::FloatValues other(63, 1.0);
    kd::IntValues flags(64, 0);
    EXPECT_TRUE(lender.owns(exact.data()));
    EXPECT_FALSE(lender.owns(other.data()));
    EXPECT_TRUE(lender.owns(flags.data()));
    kd::FloatValues third(64, 2.0);  // both blocks are out: the heap serves it
    EXPECT_FALSE(lender.owns(third.data()));
    // Growing past the lent block moves the values to the heap and returns the block.
    exact.push_back(3.0);
    EXPECT_FALSE(lender.owns(exact.data()));
    EXPECT_EQ(lender.outstanding(), 1u);
    EXPECT_EQ(exact[63], 1.0);
    EXPECT_EQ(exact[64], 3.0);
  }
  EXPECT_EQ(lender.outstanding(), 0u);
  kd::FloatValues outside(64, 1.0);
  EXPECT_FALSE(lender.owns(outside.data()));
  EXPECT_EQ(kd::current_lender(), nullptr);
}

}  // namespace
