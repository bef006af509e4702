// Large result buffers are asked to be backed by transparent huge pages, as numpy does for its
// own large arrays: a fresh buffer of n doubles is then touched in 2 MiB pages instead of 4 KiB
// ones, which saves most of the page-fault time of writing it the first time. Only a hint: the
// contents, and so every result, are the same either way; where the hint is unknown it does
// nothing.
#pragma once

#include <cstddef>

namespace kd {

// Buffers smaller than this gain nothing worth a system call (the threshold numpy uses).
inline constexpr std::size_t kHugePageHintBytes = std::size_t{1} << 22;

// Hints the whole 2 MiB pages inside [data, data + bytes); call before the first write.
void advise_huge_pages(void* data, std::size_t bytes) noexcept;

}  // namespace kd
