// Distribution detection (os-release parsing), the installed-tool test and
// the tool installer, run against fake package managers on a private PATH:
// nothing is ever installed.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "qvutil.h"
#include "support/test_support.h"
#include "util/tools.h"

namespace {

using qvtest::read_file;
using qvtest::StderrCapture;
using qvtest::TempDir;
using qvtest::write_file;

// The size field is the capacity handed to the parser, not the real size of the test's buffer, so
// one buffer can stand in for smaller ones. The value is the text expected afterwards, and a row
// with rc -1 expects an empty string there.
struct DistroCase {
  const char *name;
  std::string text;
  size_t size;
  int rc;
  const char *value;
};

TEST(DetectDistro, ParsesIdLine) {
  // In "cut to buffer" a capacity of 4 leaves three characters and the terminator, so "ubuntu"
  // becomes "ubu" and the call still succeeds. In "blanks kept" the blank after the closing quote
  // ends the trimming, so that quote stays. In "long line" the text before "ID=evil" is 2 + 253 =
  // 255 characters, so a reader taking 255 at a time would find "ID=evil" at the start of its next
  // piece.
  const DistroCase cases[] = {
      {"quoted", "NAME=\"Debian\"\nID=\"debian\"\n", 64, 0, "debian"},
      {"crlf", "ID=arch\r\n", 64, 0, "arch"},
      {"no id line", "NAME=x\nVERSION_ID=12\n", 64, -1, ""},
      {"empty value", "ID=\n", 64, 0, ""},
      {"cut to buffer", "ID=ubuntu\n", 4, 0, "ubu"},
      {"first match wins", "VERSION_ID=1\nID=fedora\nID=other\n", 64, 0, "fedora"},
      {"start of line only", " ID=x\nXID=y\n", 64, -1, ""},
      {"blanks kept", "ID=\"a b\" \n", 64, 0, "a b\" "},
      {"mixed trailing", "ID=alpine\"\r\n\"\n", 64, 0, "alpine"},
      {"no newline at end", "ID=centos", 64, 0, "centos"},
      // The middle of a long line is not a line start.
      {"long line", "N=" + std::string(253, 'a') + "ID=evil\nID=good\n", 64, 0, "good"},
  };
  TempDir dir;
  for (const DistroCase &c : cases) {
    std::string path = dir.file("os-release");
    write_file(path, c.text);
    char buf[64];
    // The fill leaves no terminator in the buffer, so an expected empty string matches only if the
    // parser wrote one, also on the path that returns -1.
    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(qvutil::detect_distro_from(path.c_str(), buf, c.size), c.rc) << c.name;
    EXPECT_STREQ(buf, c.value) << c.name;
  }
}

TEST(DetectDistro, BadArgumentsAndMissingFile) {
  // The text lets the next check tell a cleared buffer from an untouched one: a file that can't be
  // opened must leave an empty string, not "keep".
  char buf[8] = "keep";
  EXPECT_EQ(qvutil::detect_distro_from("/qv/no/such/os-release", buf, sizeof buf), -1);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(qv_detect_distro(nullptr, 8), -1);
  // The failed call above emptied the buffer, so a known byte goes back in. With a size of 0 there
  // is no room even for a terminator, and this byte must survive.
  buf[0] = 'k';
  EXPECT_EQ(qv_detect_distro(buf, 0), -1);
  EXPECT_EQ(buf[0], 'k');
  // The standard file: whatever this machine is, the buffer holds a text.
  char id[64];
  int rc = qv_detect_distro(id, sizeof id);
  // Both results are accepted because the machine's own file decides. The length check holds for
  // either, since a failed call must terminate the buffer too.
  EXPECT_TRUE(rc == 0 || rc == -1);
  EXPECT_LT(strlen(id), sizeof id);
}

TEST(ToolExists, FindsToolsOnPath) {
  // This test is outside the EnsureTool fixture and searches the real PATH, so it relies on the
  // machine having sh.
  EXPECT_EQ(qv_tool_exists("sh"), 1);
  EXPECT_EQ(qv_tool_exists("qv-no-such-tool-xyz"), 0);
  EXPECT_EQ(qv_tool_exists(nullptr), 0);
}

// A private PATH holding only `which`, `chmod` and the fake package
// managers the test writes; each fake records its arguments, one bracketed
// word each, and may put the tool in place.
class EnsureTool : public ::testing::Test {
 protected:
  // The real tools are looked up in fixed directories and linked before PATH changes. From then on
  // a package manager of the machine can't be found, only what a test puts in bin_.
  void SetUp() override {
    bin_ = dir_.file("bin");
    mkdir(bin_.c_str(), 0700);
    // The fake managers' scripts run with this PATH and call chmod on the tool they create. Their
    // shell needs no link because the script's first line names it by absolute path.
    for (const char *tool : {"which", "chmod"}) {
      std::string real = find_on_path(tool);
      ASSERT_FALSE(real.empty()) << tool;
      ASSERT_EQ(symlink(real.c_str(), (bin_ + "/" + tool).c_str()), 0);
    }
    const char *path = getenv("PATH");
    // A null from getenv can't be turned into a std::string, so an unset PATH is saved as empty
    // text.
    saved_path_ = path ? path : "";
    setenv("PATH", bin_.c_str(), 1);
    // The tests look for the progress messages as well as the warnings, so the level must let both
    // through.
    qv_log_set_level(QV_LOG_INFO);
  }
  void TearDown() override { setenv("PATH", saved_path_.c_str(), 1); }

  // Returns the first executable match in the listed order, or an empty string, which SetUp turns
  // into a fatal failure.
  static std::string find_on_path(const char *tool) {
    for (const char *dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
      std::string p = std::string(dir) + "/" + tool;
      if (access(p.c_str(), X_OK) == 0) return p;
    }
    return "";
  }

  // A fake manager that exits with `rc`; with `creates` it installs the
  // tool `tool` when its arguments include the word "qv-install".
  void fake_manager(const std::string &name, int rc, const std::string &creates = "") {
    // Each call appends one line such as "apt-get [install] [-y]". The brackets show where an
    // argument begins and ends, so one argument with blanks in it can't pass for several. The
    // noise on both output streams lets a test check that manager output doesn't reach the log.
    std::string script = "#!/bin/sh\n"
                         "{ printf '%s' '" + name + "'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; "
                         "printf '\\n'; } >> '" + log_ + "'\n"
                         "echo noise; echo noise >&2\n";
    // What decides is the first argument: any call other than "update" writes the tool. With
    // apt-get the tool therefore stays absent after the update and appears with the install that
    // follows.
    if (!creates.empty())
      script += "case \"$1\" in update) ;; *) printf '#!/bin/sh\\nexit 0\\n' > '" + bin_ + "/" + creates +
                "'; chmod 755 '" + bin_ + "/" + creates + "' ;; esac\n";
    // The same status ends every call of this fake, so an apt-get made with 100 already fails at
    // its update step.
    script += "exit " + std::to_string(rc) + "\n";
    std::string p = bin_ + "/" + name;
    write_file(p, script);
    chmod(p.c_str(), 0755);
  }

  // The ID stands on the second line, so detection has to pass over NAME first. The id is part of
  // the file name, which gives each distribution its own file.
  std::string os_release(const std::string &id) {
    std::string p = dir_.file("os-release-" + id);
    write_file(p, "NAME=\"Test\"\nID=" + id + "\n");
    return p;
  }

  // Tests compare this with an empty string to show that no fake ran, in which case the log file
  // doesn't exist.
  std::string calls() { return read_file(log_); }

  TempDir dir_;
  std::string bin_;
  // This initializer uses dir_, so dir_ must stay declared above it: members are initialized in
  // declaration order.
  std::string log_ = dir_.file("calls");
  std::string saved_path_;
};

TEST_F(EnsureTool, PresentToolRunsAndLogsNothing) {
  fake_manager("apt-get", 0, "qvtool");
  // The tool itself is also a logging fake, so the empty call log below shows that neither the
  // manager nor the tool was run just to find out that it exists.
  fake_manager("qvtool", 0);
  StderrCapture cap;
  EXPECT_EQ(qvutil::ensure_tool_with("qvtool", "qvpkg", os_release("debian").c_str()), 0);
  EXPECT_EQ(qv_ensure_tool("qvtool", nullptr), 0);
  EXPECT_EQ(cap.stop(), "");
  EXPECT_EQ(calls(), "");
}

TEST_F(EnsureTool, EveryDistributionRow) {
  struct Row {
    const char *id;
    const char *manager;
    const char *expected;
  } rows[] = {
      {"alpine", "apk", "apk [add] [--quiet] [qvpkg]\n"},
      {"ubuntu", "apt-get", "apt-get [update] [-qq]\napt-get [install] [-y] [-qq] [qvpkg]\n"},
      {"debian", "apt-get", "apt-get [update] [-qq]\napt-get [install] [-y] [-qq] [qvpkg]\n"},
      {"arch", "pacman", "pacman [-S] [--noconfirm] [qvpkg]\n"},
      {"fedora", "dnf", "dnf [install] [-y] [qvpkg]\n"},
      {"rhel", "dnf", "dnf [install] [-y] [qvpkg]\n"},
      {"centos", "dnf", "dnf [install] [-y] [qvpkg]\n"},
  };
  for (const Row &r : rows) {
    // Each row needs its own tool name. The tool of an earlier row stays in bin_, and with a
    // shared name the next row would find it present and call no manager.
    std::string tool = std::string("qvtool-") + r.id;
    fake_manager(r.manager, 0, tool);
    // The fakes append to the log, so it is removed to leave only this row's calls for the
    // comparison.
    unlink(log_.c_str());
    StderrCapture cap;
    EXPECT_EQ(qvutil::ensure_tool_with(tool.c_str(), "qvpkg", os_release(r.id).c_str()), 0) << r.id;
    std::string seen = cap.stop();
    EXPECT_EQ(calls(), r.expected) << r.id;
    EXPECT_NE(seen.find("ensure_tool: installing " + tool + " (pkg=qvpkg) on " + r.id + "..."),
              std::string::npos)
        << seen;
    EXPECT_NE(seen.find("ensure_tool: " + tool + " installed successfully"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("noise"), std::string::npos) << "manager output is discarded";
    EXPECT_EQ(qv_tool_exists(tool.c_str()), 1);
  }
}

TEST_F(EnsureTool, PackageDefaultsToToolName) {
  fake_manager("pacman", 0, "qvtool");
  EXPECT_EQ(qvutil::ensure_tool_with("qvtool", nullptr, os_release("arch").c_str()), 0);
  EXPECT_EQ(calls(), "pacman [-S] [--noconfirm] [qvtool]\n");
}

TEST_F(EnsureTool, PackageNameIsOneLiteralArgument) {
  fake_manager("dnf", 0, "qvtool");
  // The name holds blanks, quotes and characters a shell would act on. It must come back unchanged
  // inside a single pair of brackets, which shows that it was neither split nor expanded.
  const char *pkg = "odd name 'q' $HOME;`x`|&\"";
  EXPECT_EQ(qvutil::ensure_tool_with("qvtool", pkg, os_release("fedora").c_str()), 0);
  EXPECT_EQ(calls(), std::string("dnf [install] [-y] [") + pkg + "]\n");
}

TEST_F(EnsureTool, FailuresAreReported) {
  struct Case {
    const char *name;
    const char *id;
    const char *manager;  // null: none on PATH
    int manager_rc;
    bool creates;
    const char *expected_calls;
    const char *warn;
  } cases[] = {
      {"update fails", "debian", "apt-get", 100, false, "apt-get [update] [-qq]\n",
       "ensure_tool: failed to install qvtool (rc=100)"},
      {"install fails", "alpine", "apk", 3, false, "apk [add] [--quiet] [qvpkg]\n",
       "ensure_tool: failed to install qvtool (rc=3)"},
      {"still missing", "arch", "pacman", 0, false, "pacman [-S] [--noconfirm] [qvpkg]\n",
       "ensure_tool: failed to install qvtool (rc=0)"},
      {"no manager", "fedora", nullptr, 0, false, "", "ensure_tool: failed to install qvtool (rc=127)"},
      {"unknown distro", "gentoo", "apt-get", 0, true, "",
       "ensure_tool: unknown distro 'gentoo', cannot install qvtool"},
  };
  for (const Case &c : cases) {
    unlink(log_.c_str());
    // All four managers are removed first, so a case sees only its own and "no manager" really has
    // none left from earlier rows.
    for (const char *m : {"apt-get", "apk", "pacman", "dnf"}) unlink((bin_ + "/" + m).c_str());
    if (c.manager) fake_manager(c.manager, c.manager_rc, c.creates ? "qvtool" : "");
    StderrCapture cap;
    EXPECT_EQ(qvutil::ensure_tool_with("qvtool", "qvpkg", os_release(c.id).c_str()), -1) << c.name;
    std::string seen = cap.stop();
    EXPECT_NE(seen.find(std::string("WARN : ") + c.warn), std::string::npos) << c.name << "\n" << seen;
    EXPECT_EQ(calls(), c.expected_calls) << c.name;
  }
}

TEST_F(EnsureTool, RefusedBeforeRunningAnything) {
  // This manager would succeed if it were called, so the -1 results and the empty log show that
  // each refusal comes before any command.
  fake_manager("apt-get", 0, "qvtool");
  std::string debian = os_release("debian");
  StderrCapture cap;
  EXPECT_EQ(qvutil::ensure_tool_with("qvtool", "qvpkg", dir_.file("missing").c_str()), -1);
  std::string long_pkg(500, 'p');
  EXPECT_EQ(qvutil::ensure_tool_with("qvtool", long_pkg.c_str(), debian.c_str()), -1);
  EXPECT_EQ(qvutil::ensure_tool_with(nullptr, "qvpkg", debian.c_str()), -1);
  EXPECT_EQ(qv_ensure_tool(nullptr, nullptr), -1);
  std::string seen = cap.stop();
  EXPECT_NE(seen.find("WARN : ensure_tool: cannot detect distro, cannot install qvtool"), std::string::npos)
      << seen;
  EXPECT_NE(seen.find("WARN : ensure_tool: package name too long, cannot install qvtool"), std::string::npos)
      << seen;
  EXPECT_EQ(calls(), "");
}

// A name that begins with '-' would reach the package manager as an option
// (apt-get's -o can make it run commands), so it is refused.
TEST_F(EnsureTool, OptionLikePackageNameIsRefused) {
  fake_manager("apt-get", 0, "qvtool");
  std::string debian = os_release("debian");
  StderrCapture cap;
  EXPECT_EQ(qvutil::ensure_tool_with("qvtool", "-oDPkg::Pre-Invoke::=true", debian.c_str()), -1);
  // With a null package the tool name takes its place, so the check on the leading '-' has to
  // apply to that name as well.
  EXPECT_EQ(qvutil::ensure_tool_with("-qvtool", nullptr, debian.c_str()), -1);
  std::string seen = cap.stop();
  EXPECT_NE(seen.find("WARN : ensure_tool: package name starts with '-', cannot install qvtool"),
            std::string::npos)
      << seen;
  EXPECT_NE(seen.find("WARN : ensure_tool: package name starts with '-', cannot install -qvtool"),
            std::string::npos)
      << seen;
  EXPECT_EQ(calls(), "");
}

}  // namespace
