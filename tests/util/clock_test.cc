// Clock basics: buffer-size rules of the two time texts, and sleeping.
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "qvutil.h"

namespace {

// Drives the two time formatters through a table of buffer sizes, checking the text and the byte
// just past the given size. Separate tests cover null buffers, millisecond sleeps and the process
// id. A row with an empty pattern expects an empty string, not a shortened time.
struct StampCase {
  const char *name;
  void (*fn)(char *, size_t);
  size_t size;
  const char *pattern;  // regex the whole text must match
};

class TimestampTest : public ::testing::TestWithParam<StampCase> {};

TEST_P(TimestampTest, FollowsBufferRules) {
  const StampCase &c = GetParam();
  char buf[64];
  // The filler shows which bytes were written, so a size of 0 and an overrun both become visible.
  memset(buf, 'x', sizeof buf);
  c.fn(buf, c.size);
  if (c.size == 0) {
    EXPECT_EQ(buf[0], 'x') << "a size of 0 must not be written";
    return;
  }
  std::string text(buf);
  EXPECT_TRUE(std::regex_match(text, std::regex(c.pattern))) << text;
  EXPECT_LT(text.size(), c.size);
  EXPECT_EQ(buf[c.size], 'x') << "wrote past the given size";
}

// HH:MM:SS has 8 characters and needs 9 bytes with its zero byte, so size 8 must give "". The full
// form has 19 and needs 20.
INSTANTIATE_TEST_SUITE_P(
    Clock, TimestampTest,
    ::testing::Values(StampCase{"short9", qv_timestamp, 9, R"(\d\d:\d\d:\d\d)"},
                      StampCase{"short8", qv_timestamp, 8, ""},
                      StampCase{"short0", qv_timestamp, 0, ""},
                      StampCase{"short40", qv_timestamp, 40, R"(\d\d:\d\d:\d\d)"},
                      StampCase{"full20", qv_timestamp_full, 20,
                                R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"},
                      StampCase{"full19", qv_timestamp_full, 19, ""},
                      StampCase{"full0", qv_timestamp_full, 0, ""},
                      StampCase{"full1", qv_timestamp_full, 1, ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Clock, NullBufferIsLeftAlone) {
  qv_timestamp(nullptr, 10);
  qv_timestamp_full(nullptr, 30);
}

TEST(Clock, SleepAndPid) {
  EXPECT_EQ(qv_sleep_ms(0), 0);
  EXPECT_EQ(qv_sleep_ms(2), 0);
  EXPECT_EQ(qv_getpid(), static_cast<int>(getpid()));
}

}  // namespace
