// Standard base64 (RFC 4648 section 4, with padding) for the hot paths:
// every UdpPacket datagram crosses it twice, so it is table driven, with
// no allocation and no pass over the text but the one that converts it.
#pragma once

#include <cstddef>
#include <cstdint>

// Length of the text for n bytes (without a terminator).
constexpr size_t base64_encoded_len(size_t n) { return (n + 2) / 3 * 4; }

// Writes the text of in[0..n) to out, which has room for
// base64_encoded_len(n) bytes; no terminator. Returns that length.
size_t base64_encode(const uint8_t *in, size_t n, char *out);

enum class Base64Decode : uint8_t {
  Ok,
  Bad,       // not whole groups of four, a character outside the alphabet,
             // or '=' anywhere but as one or two last characters
  TooLarge,  // the bytes do not fit in cap
};

// Decodes text[0..n) into out (cap bytes); *out_len the bytes written.
// Strict: no line breaks or spaces, padding required.
Base64Decode base64_decode(const char *text, size_t n, uint8_t *out, size_t cap, size_t *out_len);
