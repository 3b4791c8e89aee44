// Derived settings: the start-up directory, branch resolution through the
// real curl against a test server on loopback, the distribution URL, the
// repositories base and context sizes.
#include <arpa/inet.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config_world.h"

namespace {

using qvtest::ConfigWorld;
using qvtest::StderrCapture;
using ::testing::HasSubstr;
using ::testing::Not;

// Upper bound on one wait in the accept loop, so a stop request is noticed within about 50 ms even
// when no client connects.
constexpr int kPollMs = 50;
// Applies to each wait for more request bytes. A client that connects and then goes silent is
// dropped, so the server thread can still be joined.
constexpr int kRequestWaitMs = 5000;

// A one-file HTTP server on 127.0.0.1: every request gets the same answer.
// A declared length above the body's size makes every transfer end early.
class IndexServer {
 public:
  // npos means "declare the real size"; any other value goes into Content-Length unchanged. With
  // body "main\n" and declared 100, the client is promised 100 bytes, gets 5 and then sees the
  // connection close.
  IndexServer(int status, std::string body, size_t declared = std::string::npos)
      : status_(status), body_(std::move(body)), declared_(declared == std::string::npos ? body_.size() : declared) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // sin_port is still 0, so bind lets the kernel pick a free port and getsockname writes the
    // chosen one back into addr. Tests can therefore run side by side without agreeing on a port.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(fd_, 8) != 0 || getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
      ADD_FAILURE() << "cannot listen on loopback";
    port_ = ntohs(addr.sin_port);
    // Started last: the thread reads fd_ without a lock, so the socket has to be listening before
    // run() begins.
    thread_ = std::thread([this] { run(); });
  }
  // The order matters. The flag ends the loop, join waits for a request in progress, and only then
  // is the socket closed; closing it earlier would leave the thread polling a descriptor number
  // that could already belong to something else.
  ~IndexServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  // The thread holds this object's address and the destructor closes fd_, so a copy would share
  // both.
  IndexServer(const IndexServer &) = delete;
  IndexServer &operator=(const IndexServer &) = delete;

  std::string url(const std::string &path = "/quenvale/index.txt") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int requests() const { return requests_; }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // A timeout (0) and an error (-1) both go back to the loop condition, where stop_ is checked
      // again.
      if (poll(&p, 1, kPollMs) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      serve(c);
      close(c);
    }
  }
  // Reads up to the blank line that ends the request headers and then sends the fixed answer. The
  // method and path are not looked at, and a client that stalls or hangs up early gets no answer
  // and is not counted.
  void serve(int c) {
    std::string req;
    char buf[1024];
    // The search runs over all the text received so far, so a terminator split between two recv
    // calls is still found.
    while (req.find("\r\n\r\n") == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, kRequestWaitMs) <= 0) return;
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      req.append(buf, static_cast<size_t>(n));
    }
    // Counted before the answer goes out, so a client that has read its answer is already included
    // when the test reads requests().
    requests_++;
    std::string resp = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: " +
                       std::to_string(declared_) + "\r\nConnection: close\r\n\r\n" + body_;
    // With MSG_NOSIGNAL a client that has already closed its end causes an error return here
    // instead of a SIGPIPE that would kill the whole test program.
    send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
  }

  int fd_ = -1;
  int port_ = 0;
  int status_;
  std::string body_;
  // Must stay declared after body_: members are initialised in declaration order, and the
  // constructor may take this value from body_.size().
  size_t declared_;
  // The two atomics are what the threads exchange while running: the test thread sets stop_ and
  // the server thread raises requests_.
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// A loopback port with nothing listening on it.
int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 in addr asks the kernel for a free port, which getsockname then reports. listen() is
  // never called on this socket.
  bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

class DerivedTest : public ConfigWorld {};

const char kFallbackWarn[] = "WARN : Failed to fetch index.txt, using fallback branch: qv";

TEST_F(DerivedTest, BranchFromTheIndexFileIsFetchedOnce) {
  IndexServer server(200, "main\n");
  // The URL comes from the project file here, so it is visible only after init() has loaded that
  // file.
  put_project("QUENVALE_INDEX_URL=" + server.url() + "\n");
  ASSERT_EQ(init(), 0);
  StderrCapture cap;
  EXPECT_STREQ(qv_config_resolve_branch(), "main");
  EXPECT_STREQ(qv_config_resolve_branch(), "main");
  EXPECT_THAT(cap.stop(), HasSubstr("INFO : Resolved branch from index.txt: main"));
  // Two calls but one request: the second answer came from the remembered result.
  EXPECT_EQ(server.requests(), 1);
}

TEST_F(DerivedTest, BranchTextLosesOnlyTrailingBlanks) {
  // The leading space and the inner newline must survive; only the run " \t\r\n\n" after "next" is
  // removed.
  IndexServer server(200, " rel/2.0\nnext \t\r\n\n");
  setenv("QUENVALE_INDEX_URL", server.url().c_str(), 1);
  EXPECT_STREQ(qv_config_resolve_branch(), " rel/2.0\nnext");
}

TEST_F(DerivedTest, LongIndexIsCutTo255Bytes) {
  // The body has no trailing blanks, so the missing 45 bytes can only come from the length limit.
  IndexServer server(200, std::string(300, 'b'));
  setenv("QUENVALE_INDEX_URL", server.url().c_str(), 1);
  EXPECT_EQ(std::string(qv_config_resolve_branch()), std::string(255, 'b'));
}

struct FallbackCase {
  // Becomes the suffix of the generated test name, so it may hold only letters, digits and
  // underscores.
  const char *name;
  int status;        // test server answer; 0: no server is started
  // May be null only when status is 0, because otherwise it is turned into a std::string.
  const char *body;
};

class BranchFallbackTest : public DerivedTest, public ::testing::WithParamInterface<FallbackCase> {};

// The first call has to fall back and warn; the second has to return the remembered "qv" without a
// new warning or a new request.
TEST_P(BranchFallbackTest, FallsBackToQvOnce) {
  const FallbackCase &c = GetParam();
  std::unique_ptr<IndexServer> server;
  std::string url;
  if (c.status) {
    server = std::make_unique<IndexServer>(c.status, c.body);
    url = server->url();
  } else {
    url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/index.txt";
  }
  setenv("QUENVALE_INDEX_URL", url.c_str(), 1);
  StderrCapture cap;
  EXPECT_STREQ(qv_config_resolve_branch(), "qv");
  EXPECT_STREQ(qv_config_resolve_branch(), "qv");
  std::string log = cap.stop();
  size_t first = log.find(kFallbackWarn);
  ASSERT_NE(first, std::string::npos) << log;
  // The search resumes one character after the first hit, so it can only find a further copy of
  // the warning.
  EXPECT_EQ(log.find(kFallbackWarn, first + 1), std::string::npos) << "warned twice";
  if (server) {
    EXPECT_EQ(server->requests(), 1);
  }
}

// blank_body is trimmed down to nothing and so counts as empty. http_error carries a usable
// "main\n", which shows that the status decides and not the text.
INSTANTIATE_TEST_SUITE_P(Answers, BranchFallbackTest,
                         ::testing::Values(FallbackCase{"empty_body", 200, ""},
                                           FallbackCase{"blank_body", 200, " \r\n"},
                                           FallbackCase{"http_error", 404, "main\n"},
                                           FallbackCase{"closed_port", 0, nullptr}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(DerivedTest, CutTransferFallsBackAlsoWhenChildrenAreReapedAutomatically) {
  // curl passes on the part it got and then fails; a host that ignores
  // SIGCHLD leaves no exit status to wait for, which is no success either.
  IndexServer server(200, "main\n", 100);
  setenv("QUENVALE_INDEX_URL", server.url().c_str(), 1);
  for (bool ignore_children : {false, true}) {
    // Done in the parent before the fork, so each child starts with no branch resolved yet.
    qvcfg::reset_for_tests();
    // Without this the child would inherit a copy of any unwritten stdio output, which could then
    // appear twice.
    fflush(nullptr);
    // The signal disposition belongs to the process, so ignoring SIGCHLD in a child leaves the
    // parent's waitpid working. The server thread exists only in the parent and answers the child
    // from there.
    pid_t pid = fork();
    if (pid == 0) {
      if (ignore_children) signal(SIGCHLD, SIG_IGN);
      // A failed EXPECT in the child would not reach the parent, so the result travels as the exit
      // status. _exit also skips the destructors; the child's copy of the server refers to a
      // thread that does not exist in this process.
      _exit(strcmp(qv_config_resolve_branch(), "qv") == 0 ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "ignore_children=" << ignore_children;
  }
  // One request per child proves that both transfers really started, so neither child fell back
  // for an earlier reason.
  EXPECT_EQ(server.requests(), 2);
}

TEST_F(DerivedTest, NoUrlOrNoCurlFallsBack) {
  ASSERT_EQ(init(), 0);  // the default table leaves the index URL empty
  EXPECT_STREQ(qv_config_resolve_branch(), "qv");

  // The first half has already settled on "qv". Without a reset the check below could pass on that
  // remembered answer.
  qvcfg::reset_for_tests();
  IndexServer server(200, "main\n");
  setenv("QUENVALE_INDEX_URL", server.url().c_str(), 1);
  setenv("PATH", root_.path().c_str(), 1);  // no curl there
  EXPECT_STREQ(qv_config_resolve_branch(), "qv");
  // The server was ready to answer "main", so zero requests shows that the fallback came from the
  // missing program.
  EXPECT_EQ(server.requests(), 0);
}

TEST_F(DerivedTest, IndexUrlIsNeverReadAsAnOption) {
  // Given as an option, this would make curl read a config file that sends
  // it to the test server.
  IndexServer server(200, "injected\n");
  std::string cfg = root_.file("curl.cfg");
  put(cfg, "url = \"" + server.url() + "\"\n");
  // curl accepts the file name directly after -K, so this single argument would be enough to load
  // the config file.
  setenv("QUENVALE_INDEX_URL", ("-K" + cfg).c_str(), 1);
  EXPECT_STREQ(qv_config_resolve_branch(), "qv");
  EXPECT_EQ(server.requests(), 0);
}

TEST_F(DerivedTest, IndexUrlMustBeAWebUrl) {
  std::string index = root_.file("index.txt");
  // The file exists and holds text that would pass as a branch, so an accepted file URL would show
  // up as "local-file".
  put(index, "local-file\n");
  setenv("QUENVALE_INDEX_URL", ("file://" + index).c_str(), 1);
  EXPECT_STREQ(qv_config_resolve_branch(), "qv");
}

TEST_F(DerivedTest, DistUrlJoinsBaseBranchAndFile) {
  IndexServer server(200, "main\n");
  put_project("QUENVALE_DIST_BASE_URL=https://dist.example/quenvale\nQUENVALE_INDEX_URL=" +
              server.url() + "\n");
  ASSERT_EQ(init(), 0);
  StderrCapture cap;
  // The parts are joined with slashes as base, branch and file name. No file name is set here, so
  // the last part is the default one.
  EXPECT_STREQ(qv_config_resolve_dist_url(), "https://dist.example/quenvale/main/quenvale_code.tar.gz");
  EXPECT_THAT(cap.stop(), HasSubstr("INFO : Resolved dist URL: https://dist.example/quenvale/main/"
                                    "quenvale_code.tar.gz (branch=main, file=quenvale_code.tar.gz)"));
  // Cached: later changes of the keys do not matter.
  setenv("QUENVALE_DIST_FILENAME", "other.tgz", 1);
  EXPECT_STREQ(qv_config_resolve_dist_url(), "https://dist.example/quenvale/main/quenvale_code.tar.gz");
  EXPECT_EQ(server.requests(), 1);
}

TEST_F(DerivedTest, DistUrlWithItsOwnFileName) {
  // Neither init() nor an index URL is used: the keys come from the environment and the branch is
  // the fallback "qv". The base is joined as plain text, so even "B" is accepted.
  setenv("QUENVALE_DIST_BASE_URL", "B", 1);
  setenv("QUENVALE_DIST_FILENAME", "pkg.tgz", 1);
  EXPECT_STREQ(qv_config_resolve_dist_url(), "B/qv/pkg.tgz");
}

// Unlike the branch fallback, a missing base is not remembered: each call returns an empty string
// and warns again.
TEST_F(DerivedTest, DistUrlWithoutBaseWarnsEveryTime) {
  ASSERT_EQ(init(), 0);
  StderrCapture cap;
  EXPECT_STREQ(qv_config_resolve_dist_url(), "");
  EXPECT_STREQ(qv_config_resolve_dist_url(), "");
  std::string log = cap.stop();
  size_t first = log.find("WARN : QUENVALE_DIST_BASE_URL not set");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(log.find("QUENVALE_DIST_BASE_URL not set", first + 1), std::string::npos);
  EXPECT_THAT(log, Not(HasSubstr("index.txt")));  // the branch was never needed
}

// The store is built during set-up, so a test that writes a settings file afterwards has to call
// init() again to load it.
class CodebasesTest : public DerivedTest {
 protected:
  void SetUp() override {
    DerivedTest::SetUp();
    ASSERT_EQ(init(), 0);
  }
  // This is a path on the real machine, outside the temporary folders, so a test can only ask
  // whether it exists and not arrange it.
  static bool root_codebases_exist() { return access("/codebases", F_OK) == 0; }
};

// TMUX_REMOTE_BASE from the user file beats QUENVALE_CODEBASES_DIR from the environment, and its
// folder is not checked for existence.
TEST_F(CodebasesTest, SettingWinsAndNeedNotExist) {
  put_user("TMUX_REMOTE_BASE=/no/such/repos\n");
  ASSERT_EQ(init(), 0);
  setenv("QUENVALE_CODEBASES_DIR", "/srv/repos", 1);
  char buf[64];
  // On success the return value is the caller's own buffer.
  EXPECT_EQ(qv_config_codebases_base(buf, sizeof buf), buf);
  EXPECT_STREQ(buf, "/no/such/repos");
  // Five bytes hold "/no/" and the terminator; the path is cut without an error.
  char small[5];
  EXPECT_STREQ(qv_config_codebases_base(small, sizeof small), "/no/");
  // With no usable buffer the result is still a readable empty string and not null.
  EXPECT_STREQ(qv_config_codebases_base(nullptr, 10), "");
  EXPECT_STREQ(qv_config_codebases_base(buf, 0), "");
}

TEST_F(CodebasesTest, EnvironmentFolderIsTakenAsItIs) {
  setenv("QUENVALE_CODEBASES_DIR", "/srv/repos", 1);
  char buf[64];
  EXPECT_STREQ(qv_config_codebases_base(buf, sizeof buf), "/srv/repos");
}

TEST_F(CodebasesTest, HomeFolderAndTheOneTimeError) {
  if (root_codebases_exist()) GTEST_SKIP() << "/codebases exists on this machine";
  // The store does not stand in for the environment variable.
  put_user("QUENVALE_CODEBASES_DIR=/from/file\n");
  ASSERT_EQ(init(), 0);
  // Starts with old text to show that a failed lookup clears the buffer.
  char buf[1024] = "stale";
  StderrCapture cap;
  EXPECT_STREQ(qv_config_codebases_base(buf, sizeof buf), "");
  EXPECT_STREQ(buf, "");
  EXPECT_STREQ(qv_config_codebases_base(buf, sizeof buf), "");
  std::string err = cap.stop();
  const std::string text =
      "error: TMUX_REMOTE_BASE is not set and no codebases directory was found\n"
      "  Set it in either place, then relaunch:\n"
      "    1. ~/.claude/quenvale-env.txt   TMUX_REMOTE_BASE=/path/to/your/repos\n"
      "    2. export TMUX_REMOTE_BASE=/path/to/your/repos\n"
      "  Checked: TMUX_REMOTE_BASE, QUENVALE_CODEBASES_DIR, /codebases, ~/codebases\n"
      "  Check the effective value with: quenvale-config --get TMUX_REMOTE_BASE\n";
  // Both failing calls ran inside the capture, so exact equality also proves that the text was
  // printed once.
  EXPECT_EQ(err, text);

  // Only the message is limited to one time. The lookup runs again on each call and finds a folder
  // created after the failures.
  ASSERT_EQ(mkdir((home_ + "/codebases").c_str(), 0755), 0);
  EXPECT_EQ(std::string(qv_config_codebases_base(buf, sizeof buf)), home_ + "/codebases");
}

class StartupDirTest : public DerivedTest {
 protected:
  // getcwd reports the path with symbolic links resolved. Expected paths therefore go through
  // real() first, or a temporary folder behind a link would not compare equal. Both helpers return
  // an empty string on failure.
  static std::string cwd() {
    char buf[PATH_MAX];
    return getcwd(buf, sizeof buf) ? buf : "";
  }
  static std::string real(const std::string &p) {
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) ? buf : "";
  }
};

TEST_F(StartupDirTest, TildeAndTrailingBlanks) {
  ASSERT_EQ(mkdir((home_ + "/work").c_str(), 0755), 0);
  // Covers two steps at once: the trailing space and tab are dropped and the leading ~ becomes the
  // home folder.
  put_user("STARTUP_DIR=~/work \t\n");
  ASSERT_EQ(init(), 0);
  StderrCapture cap;
  EXPECT_EQ(qv_config_apply_startup_dir(), 0);
  EXPECT_THAT(cap.stop(), HasSubstr("INFO : config: STARTUP_DIR applied: " + home_ + "/work"));
  EXPECT_EQ(cwd(), real(home_ + "/work"));

  // Naming the current directory changes nothing.
  qv_log_set_level(QV_LOG_DEBUG);
  StderrCapture again;
  // -1 means that no change was made, which includes the case of already being there; it does not
  // have to mean an error.
  EXPECT_EQ(qv_config_apply_startup_dir(), -1);
  EXPECT_THAT(again.stop(), HasSubstr("config: STARTUP_DIR already current (" + real(home_ + "/work") + ")"));
}

TEST_F(StartupDirTest, OtherUsersTildeIsLiteral) {
  setenv("STARTUP_DIR", "~user/x", 1);
  StderrCapture cap;
  EXPECT_EQ(qv_config_apply_startup_dir(), -1);
  EXPECT_THAT(cap.stop(), HasSubstr("config: STARTUP_DIR '~user/x' not a directory - skipped"));
  // Once a folder really named "~user" exists, the same setting works as an ordinary relative
  // path.
  ASSERT_EQ(mkdir((cwd_ + "/~user").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((cwd_ + "/~user/x").c_str(), 0755), 0);
  EXPECT_EQ(qv_config_apply_startup_dir(), 0);
  EXPECT_EQ(cwd(), real(cwd_ + "/~user/x"));
}

TEST_F(StartupDirTest, NothingToApply) {
  ASSERT_EQ(init(), 0);
  std::string before = cwd();
  StderrCapture quiet;
  EXPECT_EQ(qv_config_apply_startup_dir(), -1);  // empty default
  // A value of blanks only is trimmed to nothing and treated like the empty default, without any
  // message.
  setenv("STARTUP_DIR", " \t", 1);
  EXPECT_EQ(qv_config_apply_startup_dir(), -1);
  EXPECT_EQ(quiet.stop(), "");
  put(cwd_ + "/plain-file", "");
  setenv("STARTUP_DIR", "plain-file", 1);
  StderrCapture cap;
  EXPECT_EQ(qv_config_apply_startup_dir(), -1);
  EXPECT_THAT(cap.stop(), HasSubstr("config: STARTUP_DIR 'plain-file' not a directory - skipped"));
  // None of the refused values may have moved the process.
  EXPECT_EQ(cwd(), before);
}

// Parsing needs no store, so this test uses no fixture. A return of 0 comes with a value from
// 10000 to 2000000, both ends included. 9999 and 2000001 give -2, while text such as "k" or "0"
// gives -1.
TEST(ContextSize, Table) {
  const struct {
    const char *text;
    int rc;
    int value;
  } cases[] = {
      {"200K", 0, 200000},   {"200k", 0, 200000},  {" 200k tokens", 0, 200000}, {"2M", 0, 2000000},
      {"1M", 0, 1000000},    {"10000", 0, 10000},  {"200KB", 0, 200000},       {"\t2000000", 0, 2000000},
      {"9999", -2, 0},       {"2000001", -2, 0},   {"1.5M", -2, 0},            {"99999999999999999999", -2, 0},
      {"k", -1, 0},          {"1k2", -1, 0},       {"-5", -1, 0},              {"0", -1, 0},
      {"", -1, 0},           {"  ", -1, 0},        {"KM", -1, 0},              {"0K", -1, 0},
  };
  for (const auto &c : cases) {
    // No case expects -7, so finding it afterwards shows that a failed parse left the output
    // alone.
    int out = -7;
    EXPECT_EQ(qv_config_parse_context_size(c.text, &out), c.rc) << "'" << c.text << "'";
    EXPECT_EQ(out, c.rc == 0 ? c.value : -7) << "'" << c.text << "'";
  }
  EXPECT_EQ(qv_config_parse_context_size(nullptr, nullptr), -1);
  EXPECT_EQ(qv_config_parse_context_size("200K", nullptr), -1);
}

}  // namespace
