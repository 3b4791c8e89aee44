// Shared test fixtures: a temporary directory removed at the end, and a
// capture of everything written to standard error.
#pragma once

#include <string>

namespace qvtest {

// A fresh directory under TMPDIR (or /tmp), removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Redirects file descriptor 2 into a temporary file until stop() or the end
// of scope; stop() returns what was written.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  std::string stop();

 private:
  int saved_ = -1;
  int fd_ = -1;
  std::string text_;
};

// Whole-file helpers for assertions.
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &text);

}  // namespace qvtest
