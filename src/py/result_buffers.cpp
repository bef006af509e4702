/*
 * Keeps a set of same-sized bytearrays whose storage the engine may borrow. prepare makes them
 * under the lock. lend and take_back flip each slot's lent flag by size or address without
 * touching Python objects. claim turns a still-lent block back into a new reference to its
 * bytearray.
 */
#include "py/result_buffers.hpp"

#include <cstdint>

#include "common/huge_pages.hpp"

namespace kd::py {

bool ResultBuffers::prepare(std::size_t bytes, std::size_t count) {
  // Sizes below the threshold, or beyond what a bytearray can hold, make no slots and are not an
  // error; every later lend then returns null.
  if (bytes < kLendMinBytes || bytes > static_cast<std::size_t>(PY_SSIZE_T_MAX)) return true;
  bytes_ = bytes;
  slots_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    Ref object = Ref::steal(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(bytes)));
    if (!object) return false;
    char* data = PyByteArray_AsString(object.get());
    if (data == nullptr) return false;
    // The host's allocator aligns blocks this large for any scalar; a slot that is not aligned
    // for double is simply not lent.
    if (reinterpret_cast<std::uintptr_t>(data) % alignof(double) != 0) continue;
    advise_huge_pages(data, bytes);
    slots_.push_back(Slot{std::move(object), data, false});
  }
  return true;
}

void* ResultBuffers::lend(std::size_t bytes) noexcept {
  // Only an exact size match is served: with slots of 65536 bytes, a request for 65544 bytes gets
  // null.
  if (bytes != bytes_) return nullptr;
  for (Slot& s : slots_) {
    if (!s.lent) {
      s.lent = true;
      return s.data;
    }
  }
  return nullptr;
}

bool ResultBuffers::take_back(void* p) noexcept {
  for (Slot& s : slots_) {
    if (s.data == p) {
      s.lent = false;
      return true;
    }
  }
  return false;
}

Ref ResultBuffers::claim(const void* data, std::size_t bytes) const {
  if (bytes != bytes_) return {};
  for (const Slot& s : slots_) {
    // Only a slot still marked lent is claimed; the borrow adds a reference, so the slot keeps its
    // own while the caller gets a new one.
    if (s.lent && s.data == data) return Ref::borrow(s.object.get());
  }
  return {};
}

}  // namespace kd::py
