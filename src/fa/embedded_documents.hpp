// The ratio engine's two documents, compiled into the module from src/fa/ratios.toml and
// src/fa/profiles.toml when the module is built.
#pragma once

#include <string_view>

namespace kd::fa {

std::string_view embedded_ratios_toml() noexcept;
std::string_view embedded_profiles_toml() noexcept;

}  // namespace kd::fa
