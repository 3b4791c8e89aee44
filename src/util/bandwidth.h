// A proxy's bandwidth settings as its configuration writes them:
// "bandwidth_limit" is a whole number and a unit, "KB" (1024 bytes) or
// "MB" (1024 KB), per second, such as "512KB" or "10MB"; upper-case unit,
// no sign, fraction or spaces (leading zeros are harmless and accepted).
// "bandwidth_limit_mode" says who holds the proxy to it, "client" (the
// default) or "server".
#pragma once

#include <cstddef>
#include <cstdint>

// The largest limit accepted, 1 TiB/s ("1048576MB"): far above any link,
// and low enough that the token bucket's arithmetic (thousandths of a
// byte, times a time step) never nears the 64-bit range.
constexpr int64_t kBandwidthMax = int64_t{1} << 40;

// Parses a "bandwidth_limit" text into bytes per second. Returns true and
// sets *bytes_per_s, or returns false, leaves *bytes_per_s alone and writes
// into err (n bytes, may be null or 0) a text that quotes the value and
// says what is wrong with it. An empty text is refused: a caller for
// which an absent key means no limit checks for that before calling.
bool parse_bandwidth_limit(const char *text, int64_t *bytes_per_s, char *err, size_t n);

enum class BandwidthMode : uint8_t {
  Client,  // the client holds each direction to the limit
  Server,  // the server does; the client leaves the traffic alone
};

// Parses a "bandwidth_limit_mode" text: "client", "server", or empty (or
// null) for the default, client. Otherwise false, *mode untouched and err
// as above.
bool parse_bandwidth_mode(const char *text, BandwidthMode *mode, char *err, size_t n);
