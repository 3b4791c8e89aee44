// Shared test fixtures (temporary directory, stderr capture, file helpers).
#include "support/test_support.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qvtest {

// Gives tests a scratch directory, a capture of file descriptor 2 and whole-file reads and writes.
// The capture works on the descriptor, not the stdio stream, so stdio must be flushed before each
// switch. Directory or capture file creation that fails throws from the constructor.
TempDir::TempDir() {
  const char *base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qvtest.XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restore search rights first so tests that chmod a folder still clean up.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links, so links are excluded to keep from changing rights outside the
    // tree.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

StderrCapture::StderrCapture() {
  fflush(stderr);
  char name[] = "/tmp/qvstderr.XXXXXX";
  fd_ = mkstemp(name);
  if (fd_ < 0) throw std::runtime_error("mkstemp failed");
  // The unlinked file lives on through fd_ and vanishes once its descriptors close.
  unlink(name);
  saved_ = dup(2);
  dup2(fd_, 2);
}

StderrCapture::~StderrCapture() { stop(); }

std::string StderrCapture::stop() {
  // Makes a repeated call harmless, such as the destructor's after an explicit stop().
  if (saved_ < 0) return text_;
  fflush(stderr);
  dup2(saved_, 2);
  close(saved_);
  saved_ = -1;
  // fd_ shares its offset with the redirected descriptor, so it stands after the last write.
  lseek(fd_, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(fd_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
  close(fd_);
  fd_ = -1;
  return text_;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace qvtest
