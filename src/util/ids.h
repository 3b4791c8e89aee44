// Internal parts of the identifier functions, open to the tests: the word
// tables and the generators with an explicit random device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qvutil {

std::span<const char *const> adjective_table();
std::span<const char *const> noun_table();

// Fills count bytes from the random device at `device`: 0, or -1 when it
// cannot be opened or ends or fails before count bytes arrived.
int qv_random_bytes(const char *device, void *buf, size_t count);

// qv_generate_guid and qv_generate_session_name reading from `device`.
int generate_guid_from(const char *device, char *buf, size_t size);
int generate_session_name_from(const char *device, char *buf, size_t size);

}  // namespace qvutil
