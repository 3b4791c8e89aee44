// A private world for configuration tests: a temporary home, current
// directory and exe directory, an environment holding only PATH and HOME,
// and a store and log threshold reset before and after each case.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/store.h"
#include "qv_config.h"
#include "qvutil.h"
#include "support/test_support.h"

extern char **environ;

namespace qvtest {

class ConfigWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    for (char **e = environ; e && *e; e++) {
      std::string kv = *e;
      size_t eq = kv.find('=');
      if (eq != std::string::npos) saved_env_.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
    }
    const char *path = getenv("PATH");
    std::string keep_path = path ? path : "/usr/bin:/bin";
    const char *tmp = getenv("TMPDIR");
    std::string keep_tmp = tmp ? tmp : "";
    clearenv();
    setenv("PATH", keep_path.c_str(), 1);
    if (!keep_tmp.empty()) setenv("TMPDIR", keep_tmp.c_str(), 1);

    home_ = root_.file("home");
    cwd_ = root_.file("cwd");
    exe_ = root_.file("exe");
    for (const std::string *d : {&home_, &cwd_, &exe_}) ASSERT_EQ(mkdir(d->c_str(), 0755), 0);
    setenv("HOME", home_.c_str(), 1);

    char buf[4096];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    saved_cwd_ = buf;
    ASSERT_EQ(chdir(cwd_.c_str()), 0);
    saved_level_ = static_cast<unsigned>(qv_log_get_level());
    qv_log_set_level(QV_LOG_INFO);
    qvcfg::reset_for_tests();
  }

  void TearDown() override {
    qvcfg::reset_for_tests();
    qv_log_set_level(saved_level_);
    if (chdir(saved_cwd_.c_str()) != 0) ADD_FAILURE() << "cannot return to " << saved_cwd_;
    clearenv();
    for (const auto &[k, v] : saved_env_) setenv(k.c_str(), v.c_str(), 1);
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
  std::vector<std::pair<std::string, std::string>> saved_env_;
  std::string saved_cwd_;
  unsigned saved_level_ = QV_LOG_INFO;
};

}  // namespace qvtest
