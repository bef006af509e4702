#include "common/column.hpp"

#include <cstdint>
#include <cstring>

namespace kd {

Float64Column Float64Column::from_bytes(const void* data, std::size_t len) {
  Float64Column col;
  col.n_ = len / sizeof(double);
  if (col.n_ == 0) return col;
  if (reinterpret_cast<std::uintptr_t>(data) % alignof(double) == 0) {
    col.ptr_ = static_cast<const double*>(data);
  } else {
    // new double[] is suitably aligned; bad_alloc propagates to the frame as MemoryError.
    col.owned_.reset(new double[col.n_]);
    std::memcpy(col.owned_.get(), data, col.n_ * sizeof(double));
    col.ptr_ = col.owned_.get();
  }
  return col;
}

}  // namespace kd
