// Logging: threshold, destinations (stderr, log file, mirror), prefixes.
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "qvutil.h"
#include "support/test_support.h"

namespace {

using qvtest::read_file;
using qvtest::StderrCapture;
using qvtest::TempDir;

// The log level, log file and mirror are process-wide state behind free functions, so Reset runs
// on both sides of each test and a test that stops halfway leaves nothing open for the next.
// TearDown runs before the fixture's members are destroyed, so the log files are closed while dir_
// still exists.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  static void Reset() {
    qv_log_close();
    // qv_log_close leaves the mirror open, so the mirror has to be closed by its own call with a
    // null path.
    qv_log_set_mirror_file(nullptr);
    qv_log_set_level(QV_LOG_INFO);
  }
  TempDir dir_;
};

// Larger level numbers mean more detail: a line is written when its level is at or below the
// threshold. With INFO as 2, the INFO line passes at equality and the DEBUG line, 3, is dropped.
TEST_F(LogTest, ThresholdStartsAtInfoAndFilters) {
  StderrCapture cap;
  qv_log(QV_LOG_DEBUG, "hidden %d", 1);
  qv_log(QV_LOG_INFO, "shown %d", 2);
  std::string out = cap.stop();
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  // regex_match has to cover the whole output, so any extra byte or second line fails the test.
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(\[\d\d:\d\d:\d\d\.\d{3}\] INFO : shown 2\n)")))
      << out;
}

// The fixture sets the threshold itself, so the value at load time is
// checked in a freshly started copy of this program.
TEST(LogAtLoad, ThresholdIsInfo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // re-executes: fresh state
  // The child can report only through its exit status, so all three conditions are folded into 0
  // or 1. The empty pattern accepts whatever the child prints to stderr.
  EXPECT_EXIT(
      {
        StderrCapture cap;
        qv_log(QV_LOG_DEBUG, "hidden");
        qv_log(QV_LOG_INFO, "shown");
        std::string out = cap.stop();
        _exit(qv_log_get_level() == 2 && out.find("hidden") == std::string::npos &&
                      out.find("INFO : shown") != std::string::npos
                  ? 0
                  : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LogTest, SetLevelIgnoresOutOfRange) {
  // Valid levels run from 0 to 4. 5 is the first value past the end and leaves the 2 set by SetUp.
  qv_log_set_level(5);
  EXPECT_EQ(qv_log_get_level(), 2);
  // The cast wraps to the largest unsigned value, which is out of range as well.
  qv_log_set_level(static_cast<unsigned>(-1));
  EXPECT_EQ(qv_log_get_level(), 2);
  qv_log_set_level(4);
  EXPECT_EQ(qv_log_get_level(), 4);
  StderrCapture cap;
  qv_log(QV_LOG_TRACE, "deep");
  // Tried at threshold 4, the most detailed one, so the line is not held back merely by a low
  // threshold.
  qv_log(static_cast<unsigned>(-1), "negative level is never written");
  std::string out = cap.stop();
  EXPECT_NE(out.find("TRACE: deep"), std::string::npos) << out;
  EXPECT_EQ(out.find("negative"), std::string::npos);
}

TEST_F(LogTest, LevelNames) {
  const char *expected[] = {"ERROR", "WARN ", "INFO ", "DEBUG", "TRACE"};
  // The index is the level number itself. Each name is padded to five characters, which keeps the
  // text after the prefix aligned.
  for (unsigned i = 0; i < 5; i++) EXPECT_STREQ(qv_log_level_name(i), expected[i]);
  EXPECT_STREQ(qv_log_level_name(5), "?????");
  EXPECT_STREQ(qv_log_level_name(9), "?????");
}

TEST_F(LogTest, WarnPrefixKeepsTrailingBlank) {
  StderrCapture cap;
  qv_log(QV_LOG_WARN, "careful");
  // The search text starts at the bracket closing the timestamp, so the padding blank of "WARN "
  // must stand right before the colon.
  EXPECT_NE(cap.stop().find("] WARN : careful\n"), std::string::npos);
}

TEST_F(LogTest, ExPrefixShortensFileName) {
  // The cut is made after the last slash or backslash, whichever comes later: a/b\c\d.cc becomes
  // d.cc. A separator in the very first position does not count, so /top.cc stays whole, and a
  // null file name is shown as a question mark.
  struct Case {
    const char *file;
    const char *shown;
  } cases[] = {
      {nullptr, "?"},
      {"src/util/log.cc", "log.cc"},
      {"a/b\\c\\d.cc", "d.cc"},
      {"plain.cc", "plain.cc"},
      {"/top.cc", "/top.cc"},
  };
  for (const Case &c : cases) {
    StderrCapture cap;
    qv_log_ex(QV_LOG_ERROR, c.file, 42, "msg");
    std::string out = cap.stop();
    EXPECT_NE(out.find(std::string("ERROR [") + c.shown + ":42]: msg\n"), std::string::npos)
        << (c.file ? c.file : "null") << " -> " << out;
  }
}

TEST_F(LogTest, FileReceivesBannerAndLinesInsteadOfStderr) {
  std::string path = dir_.file("app.log");
  qvtest::write_file(path, "earlier\n");
  // Capturing begins before the file is opened, so the empty result covers the opening as well as
  // the logged line.
  StderrCapture cap;
  ASSERT_EQ(qv_log_set_file(path.c_str()), 0);
  EXPECT_STREQ(qv_log_get_file(), path.c_str());
  qv_log(QV_LOG_ERROR, "to file");
  std::string err = cap.stop();
  EXPECT_EQ(err, "");
  std::string text = read_file(path);
  // The old content must still come first, which shows that the file is appended to. The banner is
  // preceded by an empty line, and the 12 characters in brackets are a time such as 12:34:56.789.
  EXPECT_TRUE(std::regex_match(
      text, std::regex("earlier\n\n# Log session started: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\n"
                       "\\[[0-9:.]{12}\\] ERROR: to file\n")))
      << text;
}

TEST_F(LogTest, MissingDirectoryFailsAndFallsBackToStderr) {
  std::string path = dir_.file("missing/app.log");
  EXPECT_EQ(qv_log_set_file(path.c_str()), -1);
  EXPECT_EQ(qv_log_get_file(), nullptr);
  // An empty path is an error for the log file, unlike for the mirror, where it means close and
  // returns 0.
  EXPECT_EQ(qv_log_set_file(""), -1);
  StderrCapture cap;
  qv_log(QV_LOG_INFO, "still here");
  EXPECT_NE(cap.stop().find("still here"), std::string::npos);
}

TEST_F(LogTest, MirrorGetsIdenticalLinesAndOutlivesLogClose) {
  std::string log = dir_.file("a.log"), mirror = dir_.file("m.log");
  ASSERT_EQ(qv_log_set_file(log.c_str()), 0);
  ASSERT_EQ(qv_log_set_mirror_file(mirror.c_str()), 0);
  qv_log(QV_LOG_INFO, "one %s", "x");
  qv_log_ex(QV_LOG_WARN, "dir/f.cc", 7, "two %d", 2);
  qv_log_close();
  EXPECT_EQ(qv_log_get_file(), nullptr);
  StderrCapture cap;
  qv_log(QV_LOG_INFO, "three");
  std::string err = cap.stop();
  EXPECT_NE(err.find("three"), std::string::npos);

  // Apart from their banners, both files hold the same bytes for the lines
  // written while both were open; only the mirror saw the third line.
  auto lines = [](const std::string &s) {
    // Keeps only lines starting with '[', the start of a timestamp, which leaves out the banners
    // and the blank lines before them. The newline is taken along so that line ends are compared
    // too.
    std::string out;
    size_t pos = 0;
    while (pos < s.size()) {
      size_t nl = s.find('\n', pos);
      std::string line = s.substr(pos, nl - pos + 1);
      if (!line.empty() && line[0] == '[') out += line;
      pos = nl + 1;
    }
    return out;
  };
  std::string a = lines(read_file(log)), m = lines(read_file(mirror));
  EXPECT_NE(read_file(mirror).find("\n# Mirror log session started: "), std::string::npos);
  EXPECT_EQ(a.find("three"), std::string::npos);
  // Must hold before the prefix comparison below, which would pass trivially if a were empty.
  ASSERT_NE(a.find("two 2"), std::string::npos) << a;
  // The timestamps are part of the comparison, so both files must have received the same time for
  // each line, not two separate readings of the clock.
  EXPECT_EQ(m.substr(0, a.size()), a);
  EXPECT_NE(m.substr(a.size()).find("INFO : three\n"), std::string::npos) << m;
}

TEST_F(LogTest, EmptyMirrorPathCloses) {
  std::string mirror = dir_.file("m.log");
  ASSERT_EQ(qv_log_set_mirror_file(mirror.c_str()), 0);
  EXPECT_EQ(qv_log_set_mirror_file(""), 0);
  // ERROR passes every threshold, so only the closed mirror can explain why the line is absent
  // from the file.
  qv_log(QV_LOG_ERROR, "after close");
  EXPECT_EQ(read_file(mirror).find("after close"), std::string::npos);
}

TEST_F(LogTest, LongPathIsOpenedButReportedCut) {
  // A path of 200 + 200 + 150 characters below the temporary directory.
  std::string dir = dir_.path() + "/" + std::string(200, 'd');
  std::string full = dir + "/" + std::string(200, 'e') + "/" + std::string(150, 'f');
  ASSERT_EQ(system(("mkdir -p " + dir + "/" + std::string(200, 'e')).c_str()), 0);
  ASSERT_EQ(qv_log_set_file(full.c_str()), 0);
  // The path has at least 553 characters, so the reported name must be shorter than the one used
  // for opening. Reading back through the full path below shows that the file itself was opened
  // under its whole name.
  EXPECT_EQ(std::string(qv_log_get_file()), full.substr(0, 511));
  qv_log(QV_LOG_ERROR, "long");
  EXPECT_NE(read_file(full).find("long"), std::string::npos);
}

}  // namespace
