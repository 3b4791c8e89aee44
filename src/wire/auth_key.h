// The privilege key that proves knowledge of the token: MD5 of the token
// followed by a decimal time stamp, as 32 lowercase hexadecimal digits.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kAuthKeySize = 33;  // 32 hex digits and a NUL

// Writes the key of token (null counts as empty) and timestamp into out
// (at least 33 bytes); the empty text when working memory cannot be had.
void compute_auth_key(const char *token, int64_t timestamp, char out[kAuthKeySize]);
