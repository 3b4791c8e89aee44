// The bandwidth settings' texts, parsed strictly: a value that does not
// read exactly as intended is refused with its text, never guessed at.
#include "util/bandwidth.h"

#include <cstdio>
#include <cstring>

#include "util/text.h"

namespace {

// Values longer than this are quoted cut, with "..." after them.
constexpr size_t kQuoteMax = 32;

static_assert(kBandwidthMax == int64_t{1048576} * 1024 * 1024, "the refusal names the ceiling");

void refuse(char *err, size_t n, const char *key, const char *text, const char *why) {
  if (!err || n == 0) return;
  size_t len = strlen(text);
  size_t shown = utf8_prefix_len(text, len, kQuoteMax);
  snprintf(err, n, "%s \"%.*s%s\": %s", key, static_cast<int>(shown), text,
           shown < len ? "..." : "", why);
}

}  // namespace

bool parse_bandwidth_limit(const char *text, int64_t *bytes_per_s, char *err, size_t n) {
  static const char kKey[] = "bandwidth_limit";
  static const char kForm[] = "must be a whole number followed by KB or MB, such as 512KB";
  if (!text) text = "";
  size_t len = strlen(text);
  size_t digits = 0;
  while (digits < len && text[digits] >= '0' && text[digits] <= '9') ++digits;
  const char *unit = text + digits;
  int64_t scale;
  if (strcmp(unit, "KB") == 0) {
    scale = 1024;
  } else if (strcmp(unit, "MB") == 0) {
    scale = 1024 * 1024;
  } else {
    digits = 0;  // refused below, whatever the digits
    scale = 0;
  }
  if (digits == 0) {
    refuse(err, n, kKey, text, kForm);
    return false;
  }
  // Accumulate against the ceiling, so no count of digits can overflow.
  const int64_t max_count = kBandwidthMax / scale;
  int64_t count = 0;
  for (size_t i = 0; i < digits; ++i) {
    count = count * 10 + (text[i] - '0');
    if (count > max_count) {
      refuse(err, n, kKey, text, "is more than the largest limit, 1048576MB");
      return false;
    }
  }
  if (count == 0) {
    refuse(err, n, kKey, text, "must be more than 0");
    return false;
  }
  if (bytes_per_s) *bytes_per_s = count * scale;
  return true;
}

bool parse_bandwidth_mode(const char *text, BandwidthMode *mode, char *err, size_t n) {
  BandwidthMode m;
  if (!text || !*text || strcmp(text, "client") == 0) {
    m = BandwidthMode::Client;
  } else if (strcmp(text, "server") == 0) {
    m = BandwidthMode::Server;
  } else {
    refuse(err, n, "bandwidth_limit_mode", text, "must be \"client\" or \"server\"");
    return false;
  }
  if (mode) *mode = m;
  return true;
}
