// The bandwidth settings' texts: what reads as a limit, what is refused,
// and the refusal's text.
#include <cstring>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/bandwidth.h"

namespace {

using ::testing::HasSubstr;

// Checks the two bandwidth settings' parsers, for the limit and for the mode, through tables of
// texts and a few exact messages. Each table row runs one parse with the result preset to a value
// the row does not expect, so a missing or unwanted write shows. Accepted rows compare the value.
// Refused rows check that the result kept its preset and that the message quotes the text and
// gives the reason.
constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1024 * KiB;

TEST(BandwidthLimit, AcceptedTexts) {
  struct Case {
    const char *text;
    // Units are powers of 1024, so 1048576MB and 1073741824KB both come to 2^40 bytes, which needs
    // the 64-bit type.
    int64_t bytes;
  } cases[] = {
      {"1KB", KiB},
      {"512KB", 512 * KiB},
      {"1MB", MiB},
      {"10MB", 10 * MiB},
      {"1023KB", 1023 * KiB},
      {"1024KB", MiB},
      {"007KB", 7 * KiB},                  // leading zeros read as a plain number
      {"1048576MB", kBandwidthMax},        // the ceiling itself
      {"1073741824KB", kBandwidthMax},     // the same ceiling in KB
      {"0000000000000000000000001MB", MiB},  // many digits, small value
  };
  for (const Case &c : cases) {
    // No accepted limit is negative, so a success that forgets to store its result fails the
    // comparison below.
    int64_t got = -1;
    char err[128] = "untouched";
    EXPECT_TRUE(parse_bandwidth_limit(c.text, &got, err, sizeof err)) << c.text << ": " << err;
    EXPECT_EQ(got, c.bytes) << c.text;
  }
}

// Ties each refused text to the one reason its message must give, so a refusal for the wrong
// reason fails too.
enum class Why { Form, Zero, TooLarge };

TEST(BandwidthLimit, RefusedTexts) {
  struct Case {
    const char *text;
    Why why;
  } cases[] = {
      {"", Why::Form},
      {"0KB", Why::Zero},
      {"0MB", Why::Zero},
      {"000KB", Why::Zero},
      {"-1MB", Why::Form},
      {"+1MB", Why::Form},
      {"12XB", Why::Form},
      {"1.5MB", Why::Form},
      {"1,5MB", Why::Form},
      {"KB", Why::Form},
      {"MB", Why::Form},
      {"512", Why::Form},
      {"512B", Why::Form},
      {"512K", Why::Form},
      {"512kb", Why::Form},
      {"512Kb", Why::Form},
      {"512mB", Why::Form},
      {"512GB", Why::Form},
      {"512 KB", Why::Form},
      {" 512KB", Why::Form},
      {"512KB ", Why::Form},
      {"512KBKB", Why::Form},
      {"512KB/s", Why::Form},
      {"5x12KB", Why::Form},
      {"1e3KB", Why::Form},
      {"0x10KB", Why::Form},
      {"1048577MB", Why::TooLarge},
      {"1073741825KB", Why::TooLarge},
      {"9223372036854775807KB", Why::TooLarge},
      {"18446744073709551617MB", Why::TooLarge},  // 2^64 + 1: wraps to 1 in 64 bits
      {"999999999999999999999999999999KB", Why::TooLarge},
  };
  for (const Case &c : cases) {
    // 12345 is not a multiple of 1024, so no whole number of KB or MB could produce it by chance.
    int64_t got = 12345;
    char err[160] = "";
    EXPECT_FALSE(parse_bandwidth_limit(c.text, &got, err, sizeof err)) << c.text;
    EXPECT_EQ(got, 12345) << c.text << ": the result is written only on success";
    std::string e = err;
    // Expects the whole text between the quotes, so a row here must stay within the 32 bytes that
    // a message quotes.
    EXPECT_THAT(e, HasSubstr(std::string("bandwidth_limit \"") + c.text + "\"")) << c.text;
    // The last arm takes whatever is neither Form nor Zero; a new reason needs its own arm.
    const char *reason = c.why == Why::Form   ? "whole number followed by KB or MB"
                         : c.why == Why::Zero ? "more than 0"
                                              : "largest limit, 1048576MB";
    EXPECT_THAT(e, HasSubstr(reason)) << c.text;
  }
}

TEST(BandwidthLimit, RefusalTextsInFullAndCut) {
  char err[160];
  // Refused texts may come with a null result pointer, as nothing is stored for them.
  EXPECT_FALSE(parse_bandwidth_limit("12XB", nullptr, err, sizeof err));
  EXPECT_STREQ(err,
               "bandwidth_limit \"12XB\": must be a whole number followed by KB or MB, such as 512KB");
  // A null limit is refused with the same message as an empty one.
  EXPECT_FALSE(parse_bandwidth_limit(nullptr, nullptr, err, sizeof err));
  EXPECT_STREQ(err,
               "bandwidth_limit \"\": must be a whole number followed by KB or MB, such as 512KB");

  // A long value is quoted up to 32 bytes, never cut inside a character.
  std::string long_text = std::string(31, '9') + "\xC3\xA9" + "KB";  // 31 digits, then "é"
  // The 32nd byte is the first half of the two-byte "é", so the quote stops after the 31 digits.
  EXPECT_FALSE(parse_bandwidth_limit(long_text.c_str(), nullptr, err, sizeof err));
  EXPECT_THAT(std::string(err), HasSubstr("\"" + std::string(31, '9') + "...\": must be"));

  // The caller's buffer bounds the text, and a null or empty one is left alone.
  char small[12];
  memset(small, 'x', sizeof small);
  // A size of 8 leaves seven characters and the terminator, so small[8] is the first byte out of
  // bounds.
  EXPECT_FALSE(parse_bandwidth_limit("0KB", nullptr, small, 8));
  EXPECT_STREQ(small, "bandwid");
  EXPECT_EQ(small[8], 'x');
  EXPECT_FALSE(parse_bandwidth_limit("0KB", nullptr, nullptr, 64));
  // The earlier call left 'b' here; resetting it makes any write visible.
  small[0] = 'x';
  EXPECT_FALSE(parse_bandwidth_limit("0KB", nullptr, small, 0));
  EXPECT_EQ(small[0], 'x');
}

TEST(BandwidthMode, Texts) {
  struct Case {
    const char *text;
    bool ok;
    // In refused rows this only picks the starting value below.
    BandwidthMode mode;
  } cases[] = {
      {"client", true, BandwidthMode::Client},
      {"server", true, BandwidthMode::Server},
      {"", true, BandwidthMode::Client},
      {nullptr, true, BandwidthMode::Client},
      {"Client", false, {}},
      {"SERVER", false, {}},
      {"server ", false, {}},
      {"both", false, {}},
  };
  for (const Case &c : cases) {
    const char *shown = c.text ? c.text : "(null)";
    // Start from the other mode so that a result left unwritten shows.
    BandwidthMode got = c.mode == BandwidthMode::Client ? BandwidthMode::Server : BandwidthMode::Client;
    BandwidthMode before = got;
    char err[128] = "";
    EXPECT_EQ(parse_bandwidth_mode(c.text, &got, err, sizeof err), c.ok) << shown;
    if (c.ok) {
      EXPECT_EQ(got, c.mode) << shown;
    } else {
      EXPECT_EQ(got, before) << shown;
      // Appending a null c.text would be undefined, so the null row must remain an accepted one.
      EXPECT_EQ(std::string(err), std::string("bandwidth_limit_mode \"") + c.text +
                                      "\": must be \"client\" or \"server\"");
    }
  }
}

}  // namespace
