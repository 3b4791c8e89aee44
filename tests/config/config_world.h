// A private world for configuration tests: a temporary home, current
// directory and exe directory, an environment holding only PATH and HOME,
// and a store and log threshold reset before and after each case.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/store.h"
#include "qv_config.h"
#include "qvutil.h"
#include "support/clean_env.h"
#include "support/test_support.h"

namespace qvtest {

class ConfigWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.emplace();
    ASSERT_FALSE(env_->saved_cwd().empty());
    home_ = root_.file("home");
    cwd_ = root_.file("cwd");
    exe_ = root_.file("exe");
    for (const std::string *d : {&home_, &cwd_, &exe_}) ASSERT_EQ(mkdir(d->c_str(), 0755), 0);
    setenv("HOME", home_.c_str(), 1);

    ASSERT_EQ(chdir(cwd_.c_str()), 0);
    saved_level_ = static_cast<unsigned>(qv_log_get_level());
    qv_log_set_level(QV_LOG_INFO);
    qvcfg::reset_for_tests();
  }

  void TearDown() override {
    qvcfg::reset_for_tests();
    qv_log_set_level(saved_level_);
    if (!env_->back_to_saved_cwd()) ADD_FAILURE() << "cannot return to " << env_->saved_cwd();
    env_.reset();
  }

  // Writes text to path, creating the missing folders on the way.
  static void put(const std::string &path, const std::string &text) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
      mkdir(path.substr(0, slash).c_str(), 0755);
    write_file(path, text);
  }

  void put_global(const std::string &text) { put(exe_ + "/quenvale-env.txt", text); }
  void put_user(const std::string &text) { put(home_ + "/.claude/quenvale-env.txt", text); }
  void put_project(const std::string &text) { put(cwd_ + "/.quenvale/quenvale-env.txt", text); }

  int init() { return qv_config_init(exe_.c_str()); }

  static std::string get(const char *key) {
    const char *v = qv_config_get(key);
    return v ? v : "<null>";
  }

  TempDir root_;
  std::string home_, cwd_, exe_;

 private:
  std::optional<CleanEnvironment> env_;
  unsigned saved_level_ = QV_LOG_INFO;
};

}  // namespace qvtest
