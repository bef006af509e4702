// The bytearrays a module function returns, made before its engine runs and lent to the engine as
// the storage of its result columns (common/lent_buffers.hpp): a large column is then written
// once, in place, and handed over without a copy.
#pragma once

#include <cstddef>
#include <vector>

#include "common/lent_buffers.hpp"
#include "py/pyref.hpp"

namespace kd::py {

// Columns shorter than this are copied: making a bytearray ahead costs more than the copy.
inline constexpr std::size_t kLendMinBytes = std::size_t{1} << 16;

class ResultBuffers final : public BufferLender {
 public:
  ResultBuffers() = default;
  ResultBuffers(const ResultBuffers&) = delete;
  ResultBuffers& operator=(const ResultBuffers&) = delete;

  // Makes `count` bytearrays of `bytes` bytes each, or none when `bytes` is below kLendMinBytes.
  // Needs the lock. False with the host's error set when one cannot be made.
  bool prepare(std::size_t bytes, std::size_t count);

  // Called by the engine, with or without the lock; they touch no Python object.
  void* lend(std::size_t bytes) noexcept override;
  bool take_back(void* p) noexcept override;

  // A new reference to the lent bytearray whose storage starts at `data`, when it holds exactly
  // `bytes` bytes; a null Ref (no error set) otherwise. Needs the lock.
  Ref claim(const void* data, std::size_t bytes) const;

 private:
  struct Slot {
    Ref object;
    char* data = nullptr;
    bool lent = false;
  };
  std::vector<Slot> slots_;
  std::size_t bytes_ = 0;
};

}  // namespace kd::py
