// Log start-up from configuration: LOG_LEVEL from the files, the
// environment or the default table sets the threshold.
#include <string>

#include <gtest/gtest.h>

#include "config/config_world.h"

namespace {

using qvtest::ConfigWorld;

class LogInitTest : public ConfigWorld {};

// Only the exact upper-case names and single digits count. Near misses such as "warn", "03" or "3
// " do not fail; they give level 2, the same as INFO.
TEST_F(LogInitTest, ValuesMapExactly) {
  const struct {
    const char *value;
    int level;
  } cases[] = {
      {"ERROR", 0}, {"0", 0}, {"WARN", 1}, {"1", 1}, {"INFO", 2}, {"2", 2}, {"DEBUG", 3},
      {"3", 3},     {"TRACE", 4}, {"4", 4}, {"warn", 2}, {"WARNING", 2}, {"03", 2}, {"3 ", 2},
      {"5", 2},
  };
  for (const auto &c : cases) {
    put_global(std::string("LOG_LEVEL=") + c.value + "\n");
    qv_log_set_level(c.level == 2 ? QV_LOG_ERROR : QV_LOG_INFO);  // so each case must change it
    qv_log_init(exe_.c_str());
    EXPECT_EQ(qv_log_get_level(), c.level) << "'" << c.value << "'";
  }
}

TEST_F(LogInitTest, DefaultTableGivesInfo) {
  // Starting from TRACE means that the 2 below must have been set by qv_log_init.
  qv_log_set_level(QV_LOG_TRACE);
  qv_log_init(exe_.c_str());
  EXPECT_EQ(qv_log_get_level(), 2);
  EXPECT_EQ(std::string(qv_config_get_exe_dir()), exe_);
}

TEST_F(LogInitTest, EnvironmentWinsOverTheFile) {
  put_global("LOG_LEVEL=ERROR\n");
  setenv("LOG_LEVEL", "DEBUG", 1);
  qv_log_init(exe_.c_str());
  EXPECT_EQ(qv_log_get_level(), 3);
}

// QV_EXE_DIR names the folder whose file says ERROR. Ending at level 2 shows that this file was
// not read, and the recorded directory matches what qv_get_exe_dir reports.
TEST_F(LogInitTest, NullDirectoryUsesTheExecutablesFolderNotQvExeDir) {
  put_global("LOG_LEVEL=ERROR\n");
  setenv("QV_EXE_DIR", exe_.c_str(), 1);
  qv_log_init(nullptr);
  char dir[512];
  ASSERT_EQ(qv_get_exe_dir(dir, sizeof dir), 0);
  EXPECT_STREQ(qv_config_get_exe_dir(), dir);
  EXPECT_EQ(qv_log_get_level(), 2);
}

}  // namespace
