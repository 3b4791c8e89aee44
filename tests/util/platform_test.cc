// Platform and file helpers: temporary and executable directories, creating
// and removing directories, whole-file reads and Base64.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qvutil.h"
#include "support/test_support.h"
#include "util/fs.h"

namespace {

namespace fs = std::filesystem;
using qvtest::StderrCapture;
using qvtest::TempDir;
using qvtest::write_file;

// ---- Temporary directory: the cache lives for the whole process, so every
// case runs in a freshly started copy of this program.

struct TempDirStep {
  const char *tmpdir;    // value of TMPDIR before the call; null: unset
  const char *expected;  // what qv_get_temp_dir returns
};
// The steps of a case run in order within one process, since what a later step returns depends on
// what an earlier one left in the cache.
struct TempDirCase {
  const char *name;
  std::vector<TempDirStep> steps;
};

class TempDirTest : public ::testing::TestWithParam<TempDirCase> {};

TEST_P(TempDirTest, CachesFirstNonEmptyValue) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // re-executes: empty cache
  const TempDirCase &c = GetParam();
  // The variable is changed only in the child, so the environment of the test program itself stays
  // as it was. The first step that returns something else ends the child with 1.
  EXPECT_EXIT(
      {
        for (const TempDirStep &s : c.steps) {
          if (s.tmpdir)
            setenv("TMPDIR", s.tmpdir, 1);
          else
            unsetenv("TMPDIR");
          if (std::string(qv_get_temp_dir()) != s.expected) _exit(1);
        }
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// 601 characters, of which 511 are kept. Both strings live at namespace scope because the case
// table stores only their character pointers, which must stay valid until the tests run.
const std::string kLongDir = "/" + std::string(600, 'd');
const std::string kLongDirCut = kLongDir.substr(0, 511);

// The fallback /tmp is cached like a real value, so setting TMPDIR later has no effect. An empty
// value is returned but not kept: after two empty answers the next non-empty value is taken. The
// lambda turns each case name into part of the test name, where gtest allows only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Platform, TempDirTest,
    ::testing::Values(
        TempDirCase{"unset", {{nullptr, "/tmp"}, {"/later", "/tmp"}}},
        TempDirCase{"kept", {{"/var/qv-a", "/var/qv-a"}, {"/var/qv-b", "/var/qv-a"}}},
        TempDirCase{"empty_not_cached", {{"", ""}, {"", ""}, {"/var/qv-c", "/var/qv-c"}}},
        TempDirCase{"cut_to_511", {{kLongDir.c_str(), kLongDirCut.c_str()}}}),
    [](const auto &info) { return std::string(info.param.name); });

// An empty TMPDIR is looked up on every call; threads doing so at the same
// time must not race on the cache (the sanitizer build reports a race and
// fails the exit code).
TEST(TempDirThreads, EmptyValueOnSeveralThreads) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The variable is set before any thread starts, because changing the environment while other
  // threads read it is itself a race. The counter is atomic since all four threads may raise it.
  EXPECT_EXIT(
      {
        setenv("TMPDIR", "", 1);
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i)
          threads.emplace_back([&] {
            for (int k = 0; k < 200; ++k)
              if (qv_get_temp_dir()[0] != '\0') ++wrong;
          });
        for (std::thread &t : threads) t.join();
        exit(wrong == 0 ? 0 : 1);  // exit, not _exit: the race check runs at exit
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- Executable directory

TEST(ExeDir, NormalProcessFindsItsDirectory) {
  char buf[512];
  ASSERT_EQ(qv_get_exe_dir(buf, sizeof buf), 0);
  // On Linux this link names the running program, which gives an independent answer to compare
  // with.
  EXPECT_EQ(std::string(buf), fs::read_symlink("/proc/self/exe").parent_path().string());
  EXPECT_NE(buf[strlen(buf) - 1], '/');
}

TEST(ExeDir, BadArgumentsAndTooSmallBuffer) {
  char buf[8];
  // Filled with a known character so that a write to the buffer would show.
  memset(buf, 'x', sizeof buf);
  EXPECT_EQ(qv_get_exe_dir(buf, 0), -1);
  EXPECT_EQ(buf[0], 'x') << "a size of 0 must not be written";
  EXPECT_EQ(qv_get_exe_dir(nullptr, 64), -1);
  // The directory does not fit: a cut directory would name a different
  // place, so the search fails and leaves ".".
  EXPECT_EQ(qv_get_exe_dir(buf, 2), -1);
  // Two bytes hold exactly "." and its terminating null, the smallest buffer that can take this
  // fallback.
  EXPECT_STREQ(buf, ".");
}

// The search through the start name and PATH, on directories prepared by
// the fixture: "{x}" in a case stands for the fixture's directory x.
class ExeSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *d : {"a", "b", "c", "d", "e"}) fs::create_directory(dir_.file(d));
    // Each directory lacks or has one property the search looks at, so a wrong pick shows which
    // rule was missed.
    make("a/tool", 0644);  // present but not executable
    make("b/tool", 0755);
    make("c/quenvale-agent", 0755);
    make("c/quenvale-env.txt", 0644);
    make("d/quenvale", 0755);
    make("d/quenvale-env.txt", 0644);
    make("e/quenvale", 0755);  // no marker file next to it
  }
  void make(const std::string &rel, mode_t mode) {
    write_file(dir_.file(rel), "#!/bin/sh\n");
    // Set separately from the writing so that the mode is exact, since chmod does not depend on
    // the umask.
    chmod(dir_.file(rel).c_str(), mode);
  }
  std::string expand(std::string s) const {
    // A placeholder such as {b} is three characters long and is replaced by the full path of
    // directory b, until no brace is left.
    for (size_t at; (at = s.find('{')) != std::string::npos;)
      s.replace(at, 3, dir_.file(s.substr(at + 1, 1)));
    return s;
  }
  TempDir dir_;
};

TEST_F(ExeSearchTest, StartNameThenPathThenProductFallback) {
  // A start name with a slash is split at the last one without using PATH, so /tool gives an empty
  // directory. A bare name is searched along PATH: in the third case the empty entries yield
  // nothing, a/tool is not executable, and b wins. If the name is not found, all of PATH is
  // searched for quenvale before quenvale-agent is tried, so d wins although c comes first.
  struct Case {
    const char *start_name;
    const char *path_env;
    int result;
    const char *expected;
  } cases[] = {
      {"/opt/app/bin/tool", nullptr, 0, "/opt/app/bin"},
      {"/tool", nullptr, 0, ""},
      {"tool", "::{a}::{b}:", 0, "{b}"},
      {"missing", "{c}:{d}", 0, "{d}"},  // "quenvale" is looked for first
      {"", "{e}:{c}", 0, "{c}"},         // the marker file must be there
      {nullptr, "{c}", 0, "{c}"},
      {"missing", "{a}:{e}", -1, "."},
      {"tool", nullptr, -1, "."},
  };
  for (const Case &c : cases) {
    std::string path = c.path_env ? expand(c.path_env) : "";
    char buf[512];
    // A null PATH is passed on as null rather than as an empty string, so the case without the
    // variable is tested as such.
    int rc = qvutil::exe_dir_from_start_name(c.start_name, c.path_env ? path.c_str() : nullptr,
                                             buf, sizeof buf);
    SCOPED_TRACE(std::string(c.start_name ? c.start_name : "(null)") + " / " + path);
    EXPECT_EQ(rc, c.result);
    // Checked for failing cases as well: they must leave "." in the buffer and not a partly built
    // path.
    EXPECT_EQ(std::string(buf), expand(c.expected));
  }
}

// ---- Creating directories

TEST(Mkdir, SingleLevel) {
  TempDir dir;
  write_file(dir.file("file"), "x");
  EXPECT_EQ(qv_mkdir(dir.file("new").c_str()), 0);
  struct stat st {};
  ASSERT_EQ(stat(dir.file("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(qv_mkdir(dir.file("new").c_str()), 0) << "an existing directory is fine";
  EXPECT_EQ(qv_mkdir(dir.file("file").c_str()), 0) << "an existing file counts as there";
  // Only one level is created, so a missing parent is an error. qv_mkdir_p handles that case.
  EXPECT_EQ(qv_mkdir(dir.file("missing/new").c_str()), -1);
  EXPECT_EQ(qv_mkdir(nullptr), -1);
}

TEST(Mkdir, AllLevels) {
  TempDir dir;
  write_file(dir.file("file"), "x");
  // The trailing slash is accepted and adds no further level.
  EXPECT_EQ(qv_mkdir_p((dir.path() + "/p/q/r/").c_str()), 0);
  EXPECT_TRUE(fs::is_directory(dir.file("p/q/r")));
  EXPECT_EQ(qv_mkdir_p((dir.path() + "\\s\\t").c_str()), 0) << "backslashes separate too";
  EXPECT_TRUE(fs::is_directory(dir.file("s/t")));
  // An existing file counts as success for qv_mkdir, but here it stands where a directory is
  // needed and the call must fail.
  EXPECT_EQ(qv_mkdir_p(dir.file("file/sub").c_str()), -1);
  EXPECT_EQ(qv_mkdir_p("/"), -1);
  EXPECT_EQ(qv_mkdir_p(""), -1);
  EXPECT_EQ(qv_mkdir_p(nullptr), -1);

  std::string too_long = dir.path() + "/long/";
  // Pads the path to exactly 4096 characters, whatever the length of the temporary directory. As
  // not even the first level may appear, the length has to be checked before anything is created.
  too_long += std::string(4096 - too_long.size(), 'z');
  ASSERT_EQ(too_long.size(), 4096u);
  EXPECT_EQ(qv_mkdir_p(too_long.c_str()), -1);
  EXPECT_FALSE(fs::exists(dir.file("long"))) << "nothing may be created";
}

// ---- Existence, unlink and recursive removal

TEST(Files, ExistsAndUnlink) {
  TempDir dir;
  write_file(dir.file("f"), "x");
  ASSERT_EQ(symlink("nowhere", dir.file("dangling").c_str()), 0);
  EXPECT_EQ(qv_path_exists(dir.file("f").c_str()), 1);
  EXPECT_EQ(qv_path_exists(dir.path().c_str()), 1);
  // The link itself exists but its target does not. The check follows links, so the answer is 0.
  EXPECT_EQ(qv_path_exists(dir.file("dangling").c_str()), 0);
  EXPECT_EQ(qv_path_exists(nullptr), 0);
  EXPECT_EQ(qv_unlink(dir.file("f").c_str()), 0);
  EXPECT_EQ(qv_unlink(dir.file("f").c_str()), -1);
  EXPECT_EQ(qv_unlink(nullptr), -1);
}

TEST(Rmrf, RemovesTreeButNotLinkTargets) {
  TempDir dir;
  fs::create_directories(dir.file("keep/inner"));
  write_file(dir.file("keep/inner/data"), "x");
  fs::create_directories(dir.file("gone/a/b"));
  write_file(dir.file("gone/a/b/f"), "x");
  write_file(dir.file("gone/.hidden"), "x");
  // One link lies inside the tree to be removed and the other is itself the argument. In both
  // cases only the link may go, while keep and its content stay.
  ASSERT_EQ(symlink(dir.file("keep").c_str(), dir.file("gone/a/link").c_str()), 0);
  ASSERT_EQ(symlink(dir.file("keep").c_str(), dir.file("toplink").c_str()), 0);

  EXPECT_EQ(qv_rmrf(dir.file("gone").c_str()), 0);
  // symlink_status looks at the name itself without following it, so even a dangling leftover link
  // would be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.file("gone"))));
  EXPECT_EQ(qv_rmrf(dir.file("toplink").c_str()), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.file("toplink"))));
  EXPECT_TRUE(fs::exists(dir.file("keep/inner/data"))) << "links must not be followed";

  EXPECT_EQ(qv_rmrf(dir.file("missing").c_str()), -1);
  EXPECT_EQ(qv_rmrf(""), -1);
  EXPECT_EQ(qv_rmrf(nullptr), -1);
}

// Removes a tree by descriptors, for paths longer than the system allows.
void remove_at(int parent, const char *name) {
  // Opens real directories only: files and symbolic links fail here and are simply unlinked. Names
  // are resolved relative to the parent descriptor, so the total depth never turns into a long
  // path.
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    unlinkat(parent, name, 0);
    return;
  }
  // fdopendir takes over the descriptor, so closing the directory stream closes it too.
  qvutil::UniqueDir d(fdopendir(fd));
  // Names are copied before anything is deleted, because removing entries during a readdir loop
  // may disturb it and the entry's memory may be reused by the next call.
  std::vector<std::string> names;
  while (dirent *e = readdir(d.get()))
    if (!qvutil::is_dot_entry(e->d_name)) names.push_back(e->d_name);
  for (const std::string &n : names) remove_at(dirfd(d.get()), n.c_str());
  d.reset();
  // Works only on an empty directory, so it has to follow the loop over the children.
  unlinkat(parent, name, AT_REMOVEDIR);
}

TEST(Rmrf, GoesOnAfterAnEntryItCannotRemove) {
  TempDir dir;
  std::string top = dir.file("top");
  fs::create_directories(top + "/deep");
  write_file(top + "/a", "x");
  write_file(top + "/z", "x");
  // A chain of directories whose full path outgrows the 4096-byte limit
  // for child paths: its deepest entry cannot be reached.
  const std::string level(200, 'n');
  // Kept open through the whole test as the starting point for cleaning up the chain at the end.
  qvutil::UniqueFd base(open((top + "/deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A duplicate, so the loop can close its current descriptor at each step without losing base.
  int fd = dup(base.get());
  // Each level adds 201 characters, so 22 levels make 4422, beyond the 4096 limit. Working from
  // descriptors, each call sees only a 200-character name and can still create them.
  for (int i = 0; i < 22; ++i) {
    ASSERT_EQ(mkdirat(fd, level.c_str(), 0700), 0);
    int next = openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Closed before the check, so the old descriptor is not left open if opening the next level
    // failed.
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  close(fd);

  EXPECT_EQ(qv_rmrf(top.c_str()), -1);
  // Directory order is not fixed, so with two files beside deep it is likely that one comes after
  // the failing entry.
  EXPECT_FALSE(fs::exists(top + "/a"));
  EXPECT_FALSE(fs::exists(top + "/z"));
  EXPECT_TRUE(fs::exists(top + "/deep"));
  remove_at(base.get(), level.c_str());
}

// ---- Whole-file reads

TEST(ReadFile, ContentsAndLimits) {
  TempDir dir;
  // The explicit length keeps the zero byte and what follows it, so the read has to be binary and
  // report its own size.
  const std::string bytes("a\0b\xff\n", 5);
  write_file(dir.file("small"), bytes);
  write_file(dir.file("empty"), "");
  // 104857600 is 100 times 1024 times 1024, the largest size accepted, and the second file is one
  // byte over. ftruncate sets the length without writing data, so creating them is quick.
  for (auto [name, size] : {std::pair{"max", 104857600L}, std::pair{"over", 104857601L}}) {
    qvutil::UniqueFd fd(open(dir.file(name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    ASSERT_EQ(ftruncate(fd.get(), size), 0);
  }

  // 7 is none of the sizes expected below, so an untouched value can be told from a written one.
  size_t size = 7;
  unsigned char *data = qv_read_file(dir.file("small").c_str(), &size);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(data), size), bytes);
  free(data);

  data = qv_read_file(dir.file("max").c_str(), &size);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(size, 104857600u);
  free(data);

  for (const char *name : {"over", "empty", "missing"}) {
    size = 7;
    EXPECT_EQ(qv_read_file(dir.file(name).c_str(), &size), nullptr) << name;
    EXPECT_EQ(size, 7u) << "the size is written only on success";
  }
  EXPECT_EQ(qv_read_file(nullptr, &size), nullptr);
  EXPECT_EQ(qv_read_file(dir.file("small").c_str(), nullptr), nullptr);
}

TEST(ReadFile, ExplainsRefusalsAtDebug) {
  TempDir dir;
  write_file(dir.file("empty"), "");
  size_t size = 0;
  StderrCapture cap;
  qv_read_file(dir.file("empty").c_str(), &size);  // at INFO: silent
  qv_log_set_level(QV_LOG_DEBUG);
  qv_read_file(dir.file("empty").c_str(), &size);
  qv_read_file(dir.file("missing").c_str(), &size);
  // The level is shared by the whole process, and INFO is the value other tests start from.
  qv_log_set_level(QV_LOG_INFO);
  std::string out = cap.stop();
  EXPECT_NE(out.find("qv_read_file: invalid size 0 (must be 1 to 100MB)"), std::string::npos)
      << out;
  // errno 2 is ENOENT, no such file.
  EXPECT_NE(out.find("qv_read_file: fopen failed for '" + dir.file("missing") + "' (errno=2)"),
            std::string::npos)
      << out;
  size_t opened = 0;
  // Stepping one character past each hit keeps it from being counted twice. The two hits expected
  // are the calls for the empty and the missing file made at DEBUG.
  for (size_t at = 0; (at = out.find("qv_read_file: opening", at)) != std::string::npos; ++at)
    ++opened;
  EXPECT_EQ(opened, 2u) << "the call at INFO must not log";
}

// ---- Base64

TEST(Base64, Rfc4648Vectors) {
  // The lengths cover all three endings: two padding signs, one and none. For "f", bits 01100110
  // split into 011001, which is 25 or Z, and 10 filled up to 100000, which is 32 or g. The bytes
  // fb ff begin with the groups 62 and 63, the only ones written as + and /.
  const std::pair<std::string, const char *> cases[] = {
      {"f", "Zg=="},         {"fo", "Zm8="},           {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},    {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},  {std::string("\0\0\0", 3), "AAAA"},
  };
  for (const auto &[in, out] : cases) {
    // The length is passed along, so zero bytes are encoded like any others. The result is a
    // terminated string that the caller frees.
    char *text = qv_base64_encode(reinterpret_cast<const unsigned char *>(in.data()), in.size());
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, out);
    free(text);
  }
  const unsigned char one = 'x';
  // Empty input gives null rather than an empty string, so callers cannot tell it from a failure
  // by the result alone.
  EXPECT_EQ(qv_base64_encode(&one, 0), nullptr);
  EXPECT_EQ(qv_base64_encode(nullptr, 3), nullptr);
}

}  // namespace
