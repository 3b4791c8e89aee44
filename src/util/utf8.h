// Checking UTF-8: the length of one sequence and whether a whole text is
// well-formed (no overlong forms, surrogates or code points above
// U+10FFFF).
#pragma once

#include <cstddef>

// Length of the UTF-8 sequence starting at s[0..len), 0 when it is not
// valid UTF-8, or SIZE_MAX when it is a valid start cut off by the end.
size_t utf8_sequence(const unsigned char *s, size_t len);

// True when s[0..len) is well-formed UTF-8.
bool valid_utf8(const char *s, size_t len);
