// Writing keys back: the rewrite rule, write levels and folders, modes,
// masking, read-only targets and failed writes that must keep the old file.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config_world.h"

namespace {

using qvtest::ConfigWorld;
using qvtest::read_file;
using qvtest::StderrCapture;
using qvtest::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// Serves as both the user id and the group id that the child processes switch to.
constexpr uid_t kNobody = 65534;
// A child returns this to ask the parent for a skip, because GTEST_SKIP inside the fork would not
// reach the parent's test result. It must differ from the small codes 0 to 4 with which the child
// bodies report success or the check that failed.
constexpr int kSkipped = 77;

// Follows symbolic links, so for a link it gives the target's mode. A path that cannot be examined
// gives 0, which fails a comparison with 0600 or 0700 instead of passing unnoticed.
mode_t mode_of(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The names come in readdir order, unsorted. The tests use the list to prove that a write,
// successful or failed, left no temporary file beside the target. A folder that cannot be opened
// gives an empty list.
std::vector<std::string> entries_of(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

struct ChildResult {
  int status;       // exit status, -1 when the child died or did not start
  std::string err;  // what it wrote to standard error
};

// Runs fn in a child process whose standard error goes to a pipe.
ChildResult in_child(const std::function<int()> &fn) {
  ChildResult r{-1, ""};
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return r;
  // Empties the stdio buffers before the fork; otherwise the child would inherit a copy of pending
  // output and could print it a second time.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDERR_FILENO);
    // _exit skips exit handlers and static destructors, and the child never returns into the test
    // body, so the fixture's clean-up runs in the parent alone. The return value of fn must fit in
    // 8 bits to arrive unchanged.
    _exit(fn());
  }
  // The parent has to give up its own write end, or the read loop below would never see end of
  // file. Reading to the end before waitpid also matters: a child that fills the pipe would block,
  // and waiting for it first would hang both.
  close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) r.err.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // When fork failed, pid is -1 and status stays -1. The same holds for a child killed by a
  // signal, so a crash cannot be mistaken for a returned code.
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  return r;
}

// Levels used in the tests: 0 is the global file in exe_, 1 the user file under home_, 2 the
// project file under cwd_.
class WriterTest : public ConfigWorld {
 protected:
  std::string project_file() const { return cwd_ + "/.quenvale/quenvale-env.txt"; }
  std::string global_file() const { return exe_ + "/quenvale-env.txt"; }
};

struct RewriteCase {
  const char *name;
  const char *before;  // null: no file
  const char *key;
  const char *value;   // null is written as empty
  const char *after;
};

// The rule shown by the third row, writing B=9: "# B=old" is a comment and is passed over, "  B=2"
// is the first match and becomes "B=9" without its indentation, and the later "B=5" stays as it
// was. Without a match the new line goes at the end, after a newline is added if the last line
// lacked one.
const RewriteCase kRewrites[] = {
    {"replaces the matching line", "A=1\nB=2\n", "B", "3", "A=1\nB=3\n"},
    {"ends an unterminated last line", "A=1", "C", "3", "A=1\nC=3\n"},
    {"skips comments, drops indentation, only the first match",
     "# B=old\n  B=2\nB=5\n", "B", "9", "# B=old\nB=9\nB=5\n"},
    {"empty file", "", "B", "3", "B=3\n"},
    {"missing file", nullptr, "B", "3", "B=3\n"},
    {"null value", "A=1\n", "B", nullptr, "A=1\nB=\n"},
    {"blank before the equals sign is another key", "KEY =x\n", "KEY", "1", "KEY =x\nKEY=1\n"},
    {"a longer key with the same start", "BB=1\n", "B", "2", "BB=1\nB=2\n"},
    {"other CR LF lines kept byte for byte", "A=1\r\nB=2\r\nC=3\r\n", "B", "9", "A=1\r\nB=9\nC=3\r\n"},
    {"tab indentation", "\tB=2\n", "B", "4", "B=4\n"},
    {"value with equals signs and blanks", "B=1\n", "B", " a=b ", "B= a=b \n"},
};

TEST_F(WriterTest, RewriteRuleAtTheProjectLevel) {
  ASSERT_EQ(init(), 0);
  for (const RewriteCase &c : kRewrites) {
    SCOPED_TRACE(c.name);
    // Removes the previous row's file, so that a row with a null before really starts without one.
    unlink(project_file().c_str());
    if (c.before) put(project_file(), c.before);
    ASSERT_EQ(qv_config_write_key_to(c.key, c.value, 2), 0);
    EXPECT_EQ(read_file(project_file()), c.after);
    EXPECT_EQ(mode_of(project_file()), 0600u);
    // A null value reads back as an empty string, not as an unset key.
    EXPECT_EQ(get(c.key), c.value ? c.value : "");
  }
  EXPECT_THAT(entries_of(cwd_ + "/.quenvale"), ::testing::ElementsAre("quenvale-env.txt"));
}

TEST_F(WriterTest, RewriteRuleInTheGlobalFile) {
  ASSERT_EQ(init(), 0);
  for (const RewriteCase &c : kRewrites) {
    if (!c.before) continue;  // the global writer never creates the file
    SCOPED_TRACE(c.name);
    put(global_file(), c.before);
    ASSERT_EQ(qv_config_write_key(c.key, c.value), 0);
    EXPECT_EQ(read_file(global_file()), c.after);
  }
}

// Right after the write the store holds 9, the value just set. The file now reads "# B=old",
// "B=9", "B=5", and on reload the last line for a key wins, so B turns into 5.
TEST_F(WriterTest, FirstMatchIsRewrittenAndTheLaterLineStillDecides) {
  put_project("# B=old\n  B=2\nB=5\n");
  ASSERT_EQ(init(), 0);
  ASSERT_EQ(qv_config_write_key_to("B", "9", 2), 0);
  EXPECT_EQ(get("B"), "9");
  ASSERT_EQ(qv_config_reload(), 0);
  EXPECT_EQ(get("B"), "5");
}

TEST_F(WriterTest, UserAndProjectLevelsCreateTheirFolders) {
  ASSERT_EQ(init(), 0);
  StderrCapture cap;
  ASSERT_EQ(qv_config_write_key_to("B", "3", 1), 0);
  std::string file = home_ + "/.claude/quenvale-env.txt";
  EXPECT_THAT(cap.stop(), HasSubstr("config: wrote B=3 to " + file + " (level=1)"));
  EXPECT_EQ(mode_of(home_ + "/.claude"), 0700u);
  EXPECT_EQ(read_file(file), "B=3\n");
  EXPECT_EQ(mode_of(file), 0600u);
  ASSERT_EQ(qv_config_write_key_to("C", "4", 2), 0);
  EXPECT_EQ(mode_of(cwd_ + "/.quenvale"), 0700u);
  EXPECT_EQ(read_file(project_file()), "C=4\n");
}

// Both entry points are checked, level 0 and qv_config_write_key. The mode is put back to 0644 in
// between, so the second check cannot pass on the first write's work.
TEST_F(WriterTest, GlobalLevelAndPermissionsBecome0600) {
  put_global("A=1\n");
  chmod(global_file().c_str(), 0644);
  ASSERT_EQ(init(), 0);
  ASSERT_EQ(qv_config_write_key_to("A", "2", 0), 0);
  EXPECT_EQ(read_file(global_file()), "A=2\n");
  EXPECT_EQ(mode_of(global_file()), 0600u);
  chmod(global_file().c_str(), 0644);
  StderrCapture cap;
  ASSERT_EQ(qv_config_write_key("A", "3"), 0);
  EXPECT_THAT(cap.stop(), HasSubstr("config: wrote A=3 to " + global_file()));
  EXPECT_EQ(mode_of(global_file()), 0600u);
}

TEST_F(WriterTest, SecretsAreMaskedInTheLogOnly) {
  // The global writer does not create its file, so an empty one has to exist first.
  put_global("");
  ASSERT_EQ(init(), 0);
  StderrCapture cap;
  ASSERT_EQ(qv_config_write_key("ANTHROPIC_API_KEY", "sk-secret-1"), 0);
  ASSERT_EQ(qv_config_write_key_to("SMTP_PASS", "pw-2", 2), 0);
  std::string log = cap.stop();
  EXPECT_THAT(log, HasSubstr("config: wrote ANTHROPIC_API_KEY=**** to"));
  EXPECT_THAT(log, HasSubstr("config: wrote SMTP_PASS=**** to"));
  EXPECT_THAT(log, Not(HasSubstr("sk-secret-1")));
  EXPECT_THAT(log, Not(HasSubstr("pw-2")));
  EXPECT_EQ(read_file(global_file()), "ANTHROPIC_API_KEY=sk-secret-1\n");
  EXPECT_EQ(read_file(project_file()), "SMTP_PASS=pw-2\n");
}

TEST_F(WriterTest, RefusedTargetsLeaveTheStoreAlone) {
  put_global("MODEL=opus\n");
  ASSERT_EQ(init(), 0);
  StderrCapture cap;
  EXPECT_EQ(qv_config_write_key_to("MODEL", "x", 3), -1);
  EXPECT_EQ(qv_config_write_key_to("MODEL", "x", -1), -1);
  // An empty HOME counts as not set, so level 1 has no path to write to.
  setenv("HOME", "", 1);
  EXPECT_EQ(qv_config_write_key_to("MODEL", "x", 1), -1);
  EXPECT_EQ(qv_config_write_key_to(nullptr, "x", 2), -1);
  EXPECT_EQ(qv_config_write_key(nullptr, "x"), -1);
  // Lines the file format cannot hold would read back as other settings.
  EXPECT_EQ(qv_config_write_key_to("MODEL", "x\nACTIVE_PROFILE=evil", 2), -1);
  EXPECT_EQ(qv_config_write_key("A=B", "x"), -1);
  std::string log = cap.stop();
  EXPECT_THAT(log, HasSubstr("ERROR: config: invalid level 3"));
  EXPECT_THAT(log, HasSubstr("ERROR: config: invalid level -1"));
  EXPECT_THAT(log, HasSubstr("ERROR: config: cannot write user — HOME not set"));
  EXPECT_EQ(get("MODEL"), "opus");
  // The refused key must not have entered the store either.
  EXPECT_EQ(qv_config_get("A=B"), nullptr);
  EXPECT_EQ(read_file(global_file()), "MODEL=opus\n");
  EXPECT_FALSE(qvtest::read_file(project_file()).size());
}

TEST_F(WriterTest, GlobalWriterNeedsAnExistingFile) {
  ASSERT_EQ(init(), 0);
  StderrCapture cap;
  EXPECT_EQ(qv_config_write_key("MODEL", "haiku"), -1);
  EXPECT_THAT(cap.stop(), HasSubstr("ERROR: config: cannot open " + global_file() + " for reading"));
  EXPECT_EQ(access(global_file().c_str(), F_OK), -1);
  EXPECT_EQ(get("MODEL"), "haiku");  // the store keeps the new value
}

// The override comes after init, so the target folder has to be looked up at write time and not
// remembered from start-up.
TEST_F(WriterTest, OverriddenExeDirReceivesGlobalWrites) {
  TempDir other;
  put(other.file("quenvale-env.txt"), "A=1\n");
  ASSERT_EQ(init(), 0);
  qv_config_override_exe_dir(other.path().c_str());
  ASSERT_EQ(qv_config_write_key("A", "2"), 0);
  EXPECT_EQ(read_file(other.file("quenvale-env.txt")), "A=2\n");
  ASSERT_EQ(qv_config_write_key_to("B", "3", 0), 0);
  EXPECT_EQ(read_file(other.file("quenvale-env.txt")), "A=2\nB=3\n");
}

TEST_F(WriterTest, SymbolicLinkStaysAndItsTargetIsWritten) {
  std::string real = root_.file("real-env.txt");
  put(real, "A=1\nB=2\n");
  mkdir((cwd_ + "/.quenvale").c_str(), 0700);
  // A relative link is resolved from the folder that holds it: from .quenvale, two steps up lead
  // to the folder above cwd_, where the real file lies.
  ASSERT_EQ(symlink("../../real-env.txt", project_file().c_str()), 0);
  ASSERT_EQ(init(), 0);
  ASSERT_EQ(qv_config_write_key_to("B", "7", 2), 0);
  struct stat st {};
  // lstat looks at the link itself; stat would follow it and could not tell whether the link had
  // been replaced by a plain file.
  ASSERT_EQ(lstat(project_file().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(read_file(real), "A=1\nB=7\n");
  EXPECT_EQ(mode_of(real), 0600u);
  EXPECT_EQ(entries_of(cwd_ + "/.quenvale").size(), 1u);
}

// The call still returns -1 because nothing was saved, but the value takes effect for this process
// through both the environment and the store.
TEST_F(WriterTest, TargetThatIsAFolderBecomesARuntimeOverride) {
  ASSERT_EQ(mkdir((cwd_ + "/.quenvale").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(project_file().c_str(), 0700), 0);
  ASSERT_EQ(init(), 0);
  StderrCapture cap;
  EXPECT_EQ(qv_config_write_key_to("MODEL", "ro-value", 2), -1);
  EXPECT_THAT(cap.stop(), HasSubstr("WARN : config: .quenvale/quenvale-env.txt read-only, using "
                                    "runtime override for MODEL"));
  ASSERT_NE(getenv("MODEL"), nullptr);
  EXPECT_STREQ(getenv("MODEL"), "ro-value");
  EXPECT_EQ(get("MODEL"), "ro-value");
}

// Drops to an unprivileged user so that file permissions apply; the parent
// skips the test when that is not possible.
bool become_unprivileged() {
  // A process that is not root is already subject to permission bits and needs no change.
  if (geteuid() != 0) return true;
  // The order matters: once setuid has given up root, the process may no longer change its groups.
  return setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0;
}

class UnprivilegedWriterTest : public WriterTest {
 protected:
  void SetUp() override {
    WriterTest::SetUp();
    // Let the unprivileged child reach the world.
    chmod(root_.path().c_str(), 0755);
  }
};

TEST_F(UnprivilegedWriterTest, ReadOnlyFileKeepsItsContentAndOverrides) {
  put_project("MODEL=old\n");
  put_global("MODEL=global\n");
  for (const std::string &f : {project_file(), global_file()}) chmod(f.c_str(), 0444);
  // The folders are open to everyone, so a replacement file could be created and renamed over the
  // target. The test thus shows that the file's own read-only mode is respected.
  for (const std::string &d : {cwd_ + "/.quenvale", exe_}) chmod(d.c_str(), 0777);
  // Loading happens in the parent; the child inherits the filled store through fork, and the
  // overrides it sets vanish with it.
  ASSERT_EQ(init(), 0);
  auto [rc, err] = in_child([] {
    if (!become_unprivileged()) return kSkipped;
    if (qv_config_write_key_to("MODEL", "new", 2) != -1) return 1;
    const char *env = getenv("MODEL");
    if (!env || strcmp(env, "new") != 0) return 2;
    if (strcmp(qv_config_get("MODEL"), "new") != 0) return 3;
    // The global writer fails silently on the same kind of file.
    return qv_config_write_key("MODEL", "g") == -1 ? 0 : 4;
  });
  if (rc == kSkipped) GTEST_SKIP() << "cannot drop privileges";
  EXPECT_EQ(rc, 0) << err;
  EXPECT_THAT(err, HasSubstr("config: .quenvale/quenvale-env.txt read-only, using runtime override for MODEL"));
  EXPECT_EQ(read_file(project_file()), "MODEL=old\n");
  EXPECT_EQ(read_file(global_file()), "MODEL=global\n");
}

TEST_F(UnprivilegedWriterTest, FolderWithoutWriteAccessKeepsTheOldFile) {
  // The file itself is writable, but no replacement can be made beside it.
  put_project("A=1\n");
  chmod(project_file().c_str(), 0666);
  // No write permission on the folder means no new file can be created in it, while 0555 still
  // lets the child reach the existing one.
  chmod((cwd_ + "/.quenvale").c_str(), 0555);
  ASSERT_EQ(init(), 0);
  auto [rc, err] = in_child([] {
    if (!become_unprivileged()) return kSkipped;
    if (qv_config_write_key_to("A", "2", 2) != -1) return 1;
    return getenv("A") && strcmp(getenv("A"), "2") == 0 ? 0 : 2;
  });
  if (rc == kSkipped) GTEST_SKIP() << "cannot drop privileges";
  EXPECT_EQ(rc, 0) << err;
  EXPECT_EQ(read_file(project_file()), "A=1\n");
  EXPECT_THAT(entries_of(cwd_ + "/.quenvale"), ::testing::ElementsAre("quenvale-env.txt"));
}

TEST_F(UnprivilegedWriterTest, FileThatCannotBeReadIsNotReplaced) {
  // Writable but not readable: its other lines cannot be kept, so it stays.
  put_project("A=1\nB=2\n");
  chmod(project_file().c_str(), 0222);
  chmod((cwd_ + "/.quenvale").c_str(), 0777);
  ASSERT_EQ(init(), 0);
  auto [rc, err] = in_child([] {
    if (!become_unprivileged()) return kSkipped;
    if (qv_config_write_key_to("B", "3", 2) != -1) return 1;
    // Unlike a read-only target, an unreadable one is reported as an error and sets no environment
    // override.
    return getenv("B") == nullptr ? 0 : 2;
  });
  if (rc == kSkipped) GTEST_SKIP() << "cannot drop privileges";
  EXPECT_EQ(rc, 0) << err;
  EXPECT_THAT(err, HasSubstr("ERROR: config: writing .quenvale/quenvale-env.txt failed: Permission denied"));
  EXPECT_EQ(read_file(project_file()), "A=1\nB=2\n");
  EXPECT_THAT(entries_of(cwd_ + "/.quenvale"), ::testing::ElementsAre("quenvale-env.txt"));
}

TEST_F(WriterTest, FailedWriteKeepsTheOldFile) {
  // A file size limit makes the write of the new content fail part way.
  const std::string old = "A=1\nB=2\n";
  put_project(old);
  put_global(old);
  ASSERT_EQ(init(), 0);
  constexpr rlim_t kLimit = 64;
  auto [rc, err] = in_child([&] {
    // By default SIGXFSZ would kill the child at the limit. Ignored, it lets the write fail with
    // EFBIG, which appears in the log as "File too large".
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {kLimit, kLimit};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return kSkipped;
    // The new content would be "A=1\nB=" plus 200 characters and a newline, 207 bytes against a
    // limit of 64. The log is not affected, since the limit does not apply to a pipe.
    std::string big(200, 'z');
    if (qv_config_write_key_to("B", big.c_str(), 2) != -1) return 1;
    if (qv_config_write_key("B", big.c_str()) != -1) return 2;
    // A write failure is not a read-only target: no override appears.
    return getenv("B") == nullptr ? 0 : 3;
  });
  if (rc == kSkipped) GTEST_SKIP() << "cannot limit the file size";
  EXPECT_EQ(rc, 0) << err;
  EXPECT_THAT(err, HasSubstr("ERROR: config: writing .quenvale/quenvale-env.txt failed: File too large"));
  EXPECT_THAT(err, HasSubstr("ERROR: config: writing " + global_file() + " failed"));
  EXPECT_EQ(read_file(project_file()), old);
  EXPECT_EQ(read_file(global_file()), old);
  // The partly written replacement must be gone from both folders.
  EXPECT_THAT(entries_of(cwd_ + "/.quenvale"), ::testing::ElementsAre("quenvale-env.txt"));
  EXPECT_THAT(entries_of(exe_), ::testing::ElementsAre("quenvale-env.txt"));
}

}  // namespace
