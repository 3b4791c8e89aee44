// Internal seams of the distribution detector and tool installer: the same
// logic reading an os-release file at a given path.
#pragma once

#include <cstddef>

namespace qvutil {

// The standard os-release file.
inline constexpr const char *kOsReleasePath = "/etc/os-release";

// qv_detect_distro reading `os_release` instead of the standard file.
int detect_distro_from(const char *os_release, char *buf, size_t size);

// qv_ensure_tool taking the distribution from `os_release`.
int ensure_tool_with(const char *name, const char *package, const char *os_release);

}  // namespace qvutil
