// Facts fixed when the module is built (see build_settings.cpp.in, filled in by CMake).
#pragma once

namespace kd::build {
extern const char* const kVersion;
}  // namespace kd::build
