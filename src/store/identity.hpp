// The device identity: a stable id of the installation kept in the state folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "service_error/service_error.hpp"

namespace kd::store {

// KESTOVA_DEVICE_ID when it holds a valid id; else the stored id, an id of earlier versions, or a
// new one, stored.
service_error::AuthResult<std::string> resolve_device_id(const std::filesystem::path& home);

// "kxdev_" and 48 lowercase hexadecimal digits from the operating system's random source; empty
// when the random source fails.
std::string new_device_id();

// 8 to 64 ASCII letters, digits, "-" or "_".
bool valid_device_id(std::string_view id) noexcept;
// Exactly "kxdev_" and 48 lowercase hexadecimal digits.
bool generated_device_id(std::string_view id) noexcept;

}  // namespace kd::store
