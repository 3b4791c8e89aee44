// The few primitives the frp protocol itself needs, from the same library
// as the TLS back end: the AES-128-CFB128 stream of the encryption layer,
// MD5 for the privilege key and PBKDF2-HMAC-SHA1 for the layer's key.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kAesKeySize = 16;
constexpr size_t kAesBlockSize = 16;
constexpr size_t kMd5Size = 16;

struct CfbStream;  // one direction of an AES-128-CFB128 stream

// A stream keyed with key and started at iv, encrypting (true) or
// decrypting; null when the library refuses or memory is short.
CfbStream *cfb_new(const uint8_t key[kAesKeySize], const uint8_t iv[kAesBlockSize], bool encrypt);
// Continues the stream over n bytes of buf in place; false on failure.
bool cfb_update(CfbStream *s, uint8_t *buf, size_t n);
void cfb_free(CfbStream *s);

// MD5 of the two pieces one after the other; false on failure.
bool md5_two(const void *a, size_t a_len, const void *b, size_t b_len, uint8_t out[kMd5Size]);

// PBKDF2-HMAC-SHA1 of pw with salt into out; false on failure.
bool pbkdf2_sha1(const void *pw, size_t pw_len, const void *salt, size_t salt_len,
                 unsigned iterations, uint8_t *out, size_t out_len);

// Overwrites n bytes in a way the compiler keeps.
void secure_zero(void *p, size_t n);
