// CleanEnvironment: saves the whole environment and the current directory,
// leaves only PATH (or a plain default) and TMPDIR set, and puts everything
// back when it goes. Header-only so benchmarks can use it without GoogleTest.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

extern char **environ;

namespace qvtest {

class CleanEnvironment {
 public:
  CleanEnvironment() {
    for (char **e = environ; e && *e; ++e) {
      std::string kv = *e;
      size_t eq = kv.find('=');
      if (eq != std::string::npos) saved_env_.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
    }
    char buf[4096];
    if (getcwd(buf, sizeof buf)) saved_cwd_ = buf;
    const char *path = getenv("PATH");
    const char *tmp = getenv("TMPDIR");
    const std::string keep_path = path ? path : "/usr/bin:/bin";
    const std::string keep_tmp = tmp ? tmp : "";
    clearenv();
    setenv("PATH", keep_path.c_str(), 1);
    if (!keep_tmp.empty()) setenv("TMPDIR", keep_tmp.c_str(), 1);
  }
  ~CleanEnvironment() {
    back_to_saved_cwd();
    clearenv();
    for (const auto &[k, v] : saved_env_) setenv(k.c_str(), v.c_str(), 1);
  }
  CleanEnvironment(const CleanEnvironment &) = delete;
  CleanEnvironment &operator=(const CleanEnvironment &) = delete;

  // The directory the process was in; empty when it could not be read.
  const std::string &saved_cwd() const { return saved_cwd_; }
  // Returns to that directory; false when that fails.
  bool back_to_saved_cwd() const { return !saved_cwd_.empty() && chdir(saved_cwd_.c_str()) == 0; }

 private:
  std::vector<std::pair<std::string, std::string>> saved_env_;
  std::string saved_cwd_;
};

}  // namespace qvtest
