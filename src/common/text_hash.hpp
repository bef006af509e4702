// Hash of a text usable with std::string and std::string_view keys alike, so maps keyed by
// std::string can be searched with a string_view without building a string per lookup.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace kd {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace kd
