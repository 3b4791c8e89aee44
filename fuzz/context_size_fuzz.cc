// Fuzzes qv_config_parse_context_size against a plain model of its rules:
// blanks, a run of digits and K/M (at most 63 bytes), one decimal suffix,
// and the range 10000 to 2000000.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "qv_config.h"

namespace {

// 0 with *out, -1 not a size, -2 out of range.
int model(const std::string &text, int *out) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  std::string run;
  while (i < text.size() && run.size() < 63 && strchr("0123456789KMkm", text[i]) && text[i]) run += text[i++];
  if (run.empty()) return -1;
  int64_t mult = 1;
  char last = run.back();
  if (last == 'K' || last == 'k') mult = 1000;
  if (last == 'M' || last == 'm') mult = 1000000;
  if (mult != 1) run.pop_back();
  if (run.empty()) return -1;
  for (char ch : run)
    if (ch < '0' || ch > '9') return -1;
  size_t first = run.find_first_not_of('0');
  if (first == std::string::npos) return -1;  // zero
  std::string digits = run.substr(first);
  if (digits.size() > 7) return -2;  // far beyond 2000000 whatever the suffix
  const int64_t total = std::stoll(digits) * mult;
  if (total < 10000 || total > 2000000) return -2;
  *out = static_cast<int>(total);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The parser takes a C text: it ends at the first NUL.
  std::string text(reinterpret_cast<const char *>(data), size);
  text.resize(strlen(text.c_str()));
  int got = -12345, want = -12345;
  const int rc = qv_config_parse_context_size(text.c_str(), &got);
  const int expected = model(text, &want);
  QV_FUZZ_CHECK(rc == expected);
  QV_FUZZ_CHECK(got == (rc == 0 ? want : -12345));  // untouched on failure
  QV_FUZZ_CHECK(qv_config_parse_context_size(text.c_str(), nullptr) == -1);
  return 0;
}
