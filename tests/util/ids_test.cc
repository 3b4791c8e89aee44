// Session ids, GUIDs and session names: buffer rules, formats, the random
// device and its fallbacks.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "qvutil.h"
#include "support/test_support.h"
#include "util/ids.h"

namespace {

using qvtest::StderrCapture;
using qvtest::TempDir;
using qvtest::write_file;

// Checks session ids, GUIDs and session names for exact buffer limits, text form and behaviour
// when random bytes cannot be read. The public functions are tested by form, since their values
// change from call to call. The variants that take a device path are given small files with known
// bytes, so that their results can be predicted exactly. Helpers match texts against a shape,
// watch the byte past a buffer and split a name into its parts.
std::string local_date(time_t t, const char *fmt) {
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

// True when s has the shape: '9' stands for a decimal digit, 'x' for a
// lower-case hexadecimal digit, anything else for itself.
bool shaped(const std::string &s, std::string_view shape) {
  // Equal lengths are settled first, so shape[i] stays in range below.
  if (s.size() != shape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool digit = c >= '0' && c <= '9';
    bool ok = shape[i] == '9'   ? digit
              : shape[i] == 'x' ? digit || (c >= 'a' && c <= 'f')
                                : c == shape[i];
    if (!ok) return false;
  }
  return true;
}

// Calls fn on a buffer of `size` inside a larger one and checks that
// nothing beyond `size` was touched. Returns the text (or "<untouched>").
template <typename Fn>
std::string call_sized(Fn fn, size_t size) {
  char buf[128];
  memset(buf, 'x', sizeof buf);
  fn(buf, size);
  EXPECT_EQ(buf[size], 'x') << "wrote past the given size";
  if (size == 0) return buf[0] == 'x' ? "<untouched>" : "<written>";
  // strnlen() keeps the read inside the given size even if no zero byte was written.
  return std::string(buf, strnlen(buf, size));
}

TEST(SessionId, BufferRulesAndFormat) {
  // The id has 20 characters (8 + 1 + 6 + 1 + 4) and needs 21 bytes with its zero byte. One byte
  // less gives an empty text, not a cut id.
  EXPECT_EQ(call_sized(qv_session_id, 20), "");
  EXPECT_EQ(call_sized(qv_session_id, 1), "");
  EXPECT_EQ(call_sized(qv_session_id, 0), "<untouched>");
  qv_session_id(nullptr, 64);

  time_t before = time(nullptr);
  std::string id = call_sized(qv_session_id, 21);
  time_t after = time(nullptr);
  ASSERT_TRUE(shaped(id, "99999999-999999-xxxx")) << id;
  bool matched = false;
  // time() reads a coarse clock that can trail the clock of the id by a
  // tick at a second's turn: one second more is allowed for.
  for (time_t t = before; t <= after + 1; ++t) {
    char tag[8];
    // The mask keeps the tag to four digits. For example, pid 0x1234 and a time ending in 0x00ff
    // give "12cb".
    snprintf(tag, sizeof tag, "%04x", (static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(t)) & 0xffffu);
    if (id == local_date(t, "%Y%m%d-%H%M%S-") + tag) matched = true;
  }
  EXPECT_TRUE(matched) << id << ": local time and low 16 bits of pid ^ time expected";
}

// A version-4 GUID: '4' as the 15th character, 8, 9, a or b as the 20th.
bool is_v4_guid(const std::string &g) {
  // The shape test comes first because it guarantees 36 characters, which makes g[19] valid.
  return shaped(g, "xxxxxxxx-xxxx-4xxx-xxxx-xxxxxxxxxxxx") &&
         std::string_view("89ab").find(g[19]) != std::string_view::npos;
}

TEST(Guid, BufferRulesAndForm) {
  auto guid = [](char *b, size_t n) { return qv_generate_guid(b, n); };
  // One byte short: a GUID takes 36 characters and a zero byte.
  char small[36];
  EXPECT_EQ(qv_generate_guid(small, sizeof small), -1);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(call_sized(guid, 0), "<untouched>");
  EXPECT_EQ(qv_generate_guid(nullptr, 64), -1);

  char a[37], b[37];
  ASSERT_EQ(qv_generate_guid(a, sizeof a), 0);
  ASSERT_EQ(qv_generate_guid(b, sizeof b), 0);
  EXPECT_TRUE(is_v4_guid(a)) << a;
  EXPECT_TRUE(is_v4_guid(b)) << b;
  EXPECT_STRNE(a, b);
}

TEST(Guid, VersionAndVariantBitsAreForced) {
  TempDir dir;
  // With every bit set, only the forced bits differ: the version digit becomes 4, and the variant
  // byte ff becomes bf because its top two bits are set to 10. All zeros turn the same places into
  // 40 and 80.
  write_file(dir.file("ones"), std::string(16, '\xff'));
  char buf[40];
  ASSERT_EQ(qvutil::generate_guid_from(dir.file("ones").c_str(), buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "ffffffff-ffff-4fff-bfff-ffffffffffff");
  ASSERT_EQ(qvutil::generate_guid_from("/dev/zero", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "00000000-0000-4000-8000-000000000000");
}

TEST(Guid, FallsBackWhenTheDeviceFails) {
  TempDir dir;
  write_file(dir.file("short"), std::string(15, 'r'));  // ends one byte early
  // Three ways to fail: the device cannot be opened, ends after 15 of the 16 bytes, or ends at
  // once. Each still returns 0 with a well-formed GUID, and the warning is the only sign of the
  // fallback.
  for (std::string device : {dir.file("missing"), dir.file("short"), std::string("/dev/null")}) {
    StderrCapture cap;
    char buf[37];
    EXPECT_EQ(qvutil::generate_guid_from(device.c_str(), buf, sizeof buf), 0) << device;
    std::string out = cap.stop();
    EXPECT_TRUE(is_v4_guid(buf)) << buf;
    EXPECT_NE(out.find("WARN  [ids.cc:"), std::string::npos) << out;
    EXPECT_NE(out.find("time: crypto random unavailable, using fallback for GUID"),
              std::string::npos)
        << out;
  }
}

TEST(RandomBytes, FillsExactlyOrFails) {
  TempDir dir;
  write_file(dir.file("four"), "\x01\x02\x03\x04");
  unsigned char got[4] = {};
  ASSERT_EQ(qvutil::qv_random_bytes(dir.file("four").c_str(), got, 4), 0);
  EXPECT_EQ(memcmp(got, "\x01\x02\x03\x04", 4), 0);
  // Four bytes are there and five are asked for: a partial read counts as a failure.
  EXPECT_EQ(qvutil::qv_random_bytes(dir.file("four").c_str(), got, 5), -1);
  EXPECT_EQ(qvutil::qv_random_bytes(dir.file("missing").c_str(), got, 1), -1);
}

TEST(SessionName, RefusesSmallBuffersWithAnError) {
  // 47 is one below the required 48. The limit is fixed, so it applies although the names
  // themselves are checked further down to be at most 33 characters long.
  for (size_t size : {size_t{47}, size_t{1}}) {
    char buf[64];
    memset(buf, 'x', sizeof buf);
    StderrCapture cap;
    EXPECT_EQ(qv_generate_session_name(buf, size), -1);
    std::string out = cap.stop();
    EXPECT_STREQ(buf, "");
    EXPECT_NE(out.find("ERROR [ids.cc:"), std::string::npos) << out;
    EXPECT_NE(out.find("session_name FAIL: buf=") , std::string::npos) << out;
    EXPECT_NE(out.find("size=" + std::to_string(size) + " (need 48)"), std::string::npos) << out;
  }
  StderrCapture cap;
  EXPECT_EQ(qv_generate_session_name(nullptr, 64), -1);
  EXPECT_NE(cap.stop().find("(need 48)"), std::string::npos);
}

// Splits "YYYY_MM_DD_adjective_noun"; empty parts when the form is wrong.
struct NameParts {
  std::string date, adjective, noun;
};
NameParts split_name(const std::string &name) {
  size_t noun_at = name.rfind('_') + 1;
  // The date and its underscore take 11 characters, so with an adjective of at least one letter
  // the noun starts at 13 or later. Without any underscore, rfind() returns npos, and adding 1
  // wraps to 0, which is refused here too. A four-letter adjective puts the noun at 16 and has
  // length 16 - 12 = 4.
  if (name.size() < 14 || !shaped(name.substr(0, 11), "9999_99_99_") || noun_at < 13) return {};
  return {name.substr(0, 10), name.substr(11, noun_at - 12), name.substr(noun_at)};
}

bool in_table(std::span<const char *const> table, const std::string &word) {
  return std::any_of(table.begin(), table.end(), [&](const char *w) { return word == w; });
}

TEST(SessionName, DateAdjectiveAndNoun) {
  time_t before = time(nullptr);
  char buf[48];
  ASSERT_EQ(qv_generate_session_name(buf, sizeof buf), 0);
  time_t after = time(nullptr);
  NameParts p = split_name(buf);
  // Midnight may pass during the call, so the date before or after it is accepted.
  EXPECT_TRUE(p.date == local_date(before, "%Y_%m_%d") || p.date == local_date(after, "%Y_%m_%d"))
      << buf;
  EXPECT_TRUE(in_table(qvutil::adjective_table(), p.adjective)) << buf;
  EXPECT_TRUE(in_table(qvutil::noun_table(), p.noun)) << buf;
  EXPECT_LE(strlen(buf), 33u);
}

TEST(SessionName, WordsFollowTheRandomNumber) {
  TempDir dir;
  auto adj = qvutil::adjective_table();
  auto noun = qvutil::noun_table();
  // Little-endian: low 16 bits pick the adjective, high 16 bits the noun.
  const struct {
    std::string bytes;
    const char *adjective, *noun;
  } cases[] = {
      {std::string("\x02\x00\x01\x00", 4), adj[2], noun[1]},
      {std::string("\xff\xff\xff\xff", 4), adj[65535 % 100], noun[65535 % 110]},
      {std::string("\x63\x00\x6d\x00", 4), adj[99], noun[109]},
  };
  // Bytes 02 00 01 00 give low half 2 and high half 1. All ones give 65535 twice, which is index
  // 35 of 100 and 85 of 110. Bytes 63 00 6d 00 give 99 and 109, the highest indexes those
  // remainders allow.
  for (const auto &c : cases) {
    write_file(dir.file("dev"), c.bytes);
    char buf[48];
    ASSERT_EQ(qvutil::generate_session_name_from(dir.file("dev").c_str(), buf, sizeof buf), 0);
    NameParts p = split_name(buf);
    EXPECT_EQ(p.adjective, c.adjective) << buf;
    EXPECT_EQ(p.noun, c.noun) << buf;
  }
  // Without a device the name still comes out, silently.
  StderrCapture cap;
  char buf[48];
  ASSERT_EQ(qvutil::generate_session_name_from(dir.file("missing").c_str(), buf, sizeof buf), 0);
  // Unlike the GUID, the session name falls back without a warning.
  EXPECT_EQ(cap.stop(), "");
  EXPECT_FALSE(split_name(buf).noun.empty()) << buf;
}

}  // namespace
