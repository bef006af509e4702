// A read-only run of float64 values taken from a caller's byte buffer. Aligned storage is viewed
// in place (large inputs cost no allocation); unaligned storage is copied once into an 8-aligned
// block so the engines can read doubles directly.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>

namespace kd {

class Float64Column {
 public:
  Float64Column() = default;

  // `len` must already be a multiple of 8; the caller checks (and reports) that.
  static Float64Column from_bytes(const void* data, std::size_t len);

  std::span<const double> values() const noexcept { return {ptr_, n_}; }
  std::size_t size() const noexcept { return n_; }
  bool is_view() const noexcept { return owned_ == nullptr; }

 private:
  const double* ptr_ = nullptr;
  std::size_t n_ = 0;
  std::unique_ptr<double[]> owned_;
};

}  // namespace kd
