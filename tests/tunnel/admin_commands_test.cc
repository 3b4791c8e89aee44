// qvfrp's admin commands and options as a user types them: `qvfrp status`
// and `qvfrp reload` against a running `qvfrp run --admin`, with and
// without credentials, and their one-line errors with nothing running;
// run's admin settings refused at start; the socket file's life (a stale
// one replaced, a live one refused, removed at exit); and plain log lines
// without terminal escapes when the output is no terminal.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admin_fixture.h"

namespace {

using namespace std::chrono_literals;
using qvadmin::AdminRun;
using qvtest::parse_json;
using qvtest::QvfrpProcess;
using qvtest::wait_until;

struct Result {
  int code = -1;
  std::string out, err;
};

// A qvfrp command run to its end (within 60 s), with env added.
Result qvfrp(const std::vector<std::string> &args, const std::vector<std::string> &env = {}) {
  qvtest::TempDir dir;
  QvfrpProcess q(args, dir, false, env);
  Result r;
  r.code = q.wait(60s);
  r.out = q.out();
  r.err = q.err();
  return r;
}

size_t lines(const std::string &s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

TEST(AdminCommands, StatusShowsTheRunningTunnelsAsTableAndJson) {
  QV_NEED_LOOPBACK_SERVER();
  AdminRun run("unix");
  ASSERT_FALSE(run.where.empty());
  ASSERT_TRUE(qvinterop::round_trip(run.server.proxy_port(), 3000));

  Result table = qvfrp({"status", "--admin", run.where});
  EXPECT_EQ(table.code, 0) << table.err;
  EXPECT_EQ(table.err, "");
  const std::string row_start = "web   127.0.0.1:" + std::to_string(run.service.port()) + "  127.0.0.1:" +
                                std::to_string(run.server.proxy_port()) + "  yes";
  EXPECT_NE(table.out.find("NAME  LOCAL"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find(row_start), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("server 127.0.0.1:" + std::to_string(run.server.port()) + "  TLS off"), std::string::npos);
  EXPECT_NE(table.out.find("2.9 KiB"), std::string::npos) << table.out;  // the 3000 bytes each way
  EXPECT_EQ(table.out.find("Ctrl-C"), std::string::npos) << "a hint for run's terminal: " << table.out;
  EXPECT_EQ(table.out.find('\033'), std::string::npos);

  Result json = qvfrp({"status", "--json", "--admin=" + run.where});
  EXPECT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(lines(json.out), 1u);
  rapidjson::Document d = parse_json(json.out.c_str());
  ASSERT_TRUE(d.IsObject() && d["proxies"].IsArray() && d["proxies"].Size() == 1u) << json.out;
  EXPECT_STREQ(d["proxies"][0]["name"].GetString(), "web");
  EXPECT_EQ(d["proxies"][0]["bytes_to_local"].GetUint64(), 3000u);
  EXPECT_EQ(run.stop(), 0);
}

TEST(AdminCommands, ReloadAppliesTheFileOrSaysWhyNot) {
  QV_NEED_LOOPBACK_SERVER();
  AdminRun run("tcp");
  ASSERT_FALSE(run.where.empty());
  qvinterop::LocalService api(qvinterop::LocalService::echo());
  run.rewrite({{"web", run.service.port()}, {"api", api.port()}});
  Result good = qvfrp({"reload", "--admin", run.where});
  EXPECT_EQ(good.code, 0) << good.err;
  EXPECT_EQ(good.out, "reloaded: web unchanged, api added\n");
  ASSERT_TRUE(run.server.wait_event("new_proxy", 2, 20s));

  qvtest::write_file(run.config, "{\"server_addr\": ");
  Result bad = qvfrp({"reload", "--admin", run.where});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(lines(bad.err), 1u) << bad.err;
  EXPECT_EQ(bad.err.rfind("qvfrp: reload failed: " + run.config + ": invalid JSON config: line 1", 0), 0u) << bad.err;
  // Both tunnels still run.
  Result json = qvfrp({"status", "--json", "--admin", run.where});
  rapidjson::Document d = parse_json(json.out.c_str());
  ASSERT_TRUE(d.IsObject()) << json.out << json.err;
  EXPECT_EQ(d["proxies"].Size(), 2u);
  EXPECT_EQ(run.server.events("new_proxy").size(), 2u);
  EXPECT_EQ(run.stop(), 0);
}

TEST(AdminCommands, CredentialsFromTheOptionAndTheEnvironment) {
  QV_NEED_LOOPBACK_SERVER();
  AdminRun run("unix", "\"admin_user\":\"ops\",\"admin_pwd\":\"s3cret pass\"");
  ASSERT_FALSE(run.where.empty());
  struct {
    const char *what;
    std::vector<std::string> args, env;
    int code;
    const char *err;  // the start of standard error
  } cases[] = {
      {"right", {"--admin-user", "ops"}, {"QVFRP_ADMIN_PWD=s3cret pass"}, 0, ""},
      {"wrong password",
       {"--admin-user", "ops"},
       {"QVFRP_ADMIN_PWD=s3cret"},
       1,
       "qvfrp: the admin endpoint at unix:"},
      {"no credentials", {}, {}, 1, "qvfrp: the admin endpoint at unix:"},
      {"password only in the environment", {}, {"QVFRP_ADMIN_PWD=s3cret pass"}, 1, "qvfrp: the admin endpoint at"},
      {"no password in the environment", {"--admin-user", "ops"}, {}, 2, "qvfrp: --admin-user takes the password"},
      {"a password option", {"--admin-pwd", "s3cret pass"}, {}, 2, "qvfrp: unknown option --admin-pwd"},
  };
  for (const auto &k : cases) {
    for (const char *command : {"status", "reload"}) {
      std::vector<std::string> args = {command, "--admin", run.where};
      args.insert(args.end(), k.args.begin(), k.args.end());
      Result r = qvfrp(args, k.env);
      EXPECT_EQ(r.code, k.code) << command << ", " << k.what << ": " << r.err;
      EXPECT_EQ(r.err.rfind(k.err, 0), 0u) << command << ", " << k.what << ": " << r.err;
      if (k.code == 1) {
        EXPECT_EQ(lines(r.err), 1u) << r.err;
      }
      EXPECT_EQ((r.out + r.err).find("s3cret"), std::string::npos) << k.what;
    }
  }
  Result asked = qvfrp({"status", "--admin", run.where});
  EXPECT_NE(asked.err.find("asks for credentials: give --admin-user and the password in QVFRP_ADMIN_PWD"),
            std::string::npos)
      << asked.err;
  Result refused = qvfrp({"status", "--admin", run.where, "--admin-user", "ops"}, {"QVFRP_ADMIN_PWD=x"});
  EXPECT_NE(refused.err.find("refused the credentials of ops"), std::string::npos) << refused.err;
  EXPECT_EQ(run.stop(), 0);
}

// A socket file that nobody listens on: what a crashed run leaves.
std::string stale_socket(const qvtest::TempDir &dir, const std::string &name) {
  std::string path = dir.file(name);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  memcpy(a.sun_path, path.data(), path.size());
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  close(fd);
  return path;
}

TEST(AdminCommands, WithNothingRunningOneLineAndExitCode1) {
  qvtest::TempDir dir;
  const std::string stale = stale_socket(dir, "stale.sock");
  int closed_port = qvtest::refused_port();
  struct {
    std::string addr;  // empty: the default
    const char *reason;
  } cases[] = {
      {"unix:" + dir.file("missing.sock"), "No such file or directory"},
      {"unix:" + stale, "Connection refused"},
      {"127.0.0.1:" + std::to_string(closed_port), "Connection refused"},
      {"", "unix:/run/qvfrp/admin.sock"},
  };
  for (const auto &k : cases) {
    if (k.addr.empty() && access("/run/qvfrp/admin.sock", F_OK) == 0) continue;  // a service runs here
    for (const char *command : {"status", "reload"}) {
      std::vector<std::string> args = {command};
      if (!k.addr.empty()) args.insert(args.end(), {"--admin", k.addr});
      Result r = qvfrp(args);
      EXPECT_EQ(r.code, 1) << command << " " << k.addr << ": " << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(lines(r.err), 1u) << r.err;
      EXPECT_EQ(r.err.rfind("qvfrp: cannot reach the admin endpoint at ", 0), 0u) << r.err;
      EXPECT_NE(r.err.find(k.reason), std::string::npos) << r.err;
    }
  }
  // Usage mistakes are exit code 2.
  struct {
    std::vector<std::string> args;
    const char *err;
  } usage[] = {
      {{"status", "x.json"}, "status takes no CONFIG.json"},
      {{"reload", "--json"}, "reload takes no --json"},
      {{"status", "--admin"}, "--admin needs a value"},
      {{"status", "--admin", "nonsense"}, "expected unix:PATH or HOST:PORT"},
      {{"status", "--admin", "127.0.0.1:70000"}, "the port must be a number from 0 to 65535"},
      {{"check", "x.json", "--admin", "unix:/x"}, "check takes no --admin"},
      {{"run", "x.json", "--admin-user", "ops"}, "run takes no --admin-user"},
  };
  for (const auto &u : usage) {
    Result r = qvfrp(u.args);
    EXPECT_EQ(r.code, 2) << testing::PrintToString(u.args) << ": " << r.err;
    EXPECT_NE(r.err.find(u.err), std::string::npos) << r.err;
  }
}

TEST(AdminRunSettings, RefusedAtStartWithTheReason) {
  QV_NEED_LOOPBACK_SERVER();
  qvinterop::LoopbackServer server;
  qvtest::TempDir dir;
  const std::string sock = "unix:" + dir.file("a.sock");
  struct {
    const char *what;
    std::string extra;  // top-level members of the file
    std::string flag;   // --admin, or empty
    int code;
    const char *err;
  } cases[] = {
      {"any address without credentials", "", "0.0.0.0:0", 3,
       "is not a loopback address: set admin_user and admin_pwd"},
      {"a public name without credentials", "\"admin_addr\":\"[::]:0\"", "", 3, "is not a loopback address"},
      {"a user without password", "\"admin_user\":\"ops\"", sock, 3, "admin_user and admin_pwd go together"},
      {"a password without user", "\"admin_pwd\":\"x\"", sock, 3, "admin_user and admin_pwd go together"},
      {"a password that is no text", "\"admin_user\":\"ops\",\"admin_pwd\":5", sock, 3, "admin_pwd must be a string"},
      {"an address that is no text", "\"admin_addr\":7000", "", 3, "admin_addr must be a string"},
      {"a user with a colon", "\"admin_user\":\"o:ps\",\"admin_pwd\":\"x\"", sock, 3, "must not hold a colon"},
      {"an unreadable address", "\"admin_addr\":\"here\"", "", 3, "expected unix:PATH or HOST:PORT"},
      {"a socket in a missing folder", "", "unix:" + dir.file("no/such/dir/a.sock"), 5, "No such file or directory"},
      {"a file that is no socket", "", "unix:" + dir.file("tunnels.json"), 5, "the file exists and is not a socket"},
  };
  for (const auto &k : cases) {
    const std::string config = dir.file("tunnels.json");
    qvtest::write_file(config, qvadmin::config_text(server, {{"web", 1}}, k.extra));
    std::vector<std::string> args = {"run", config};
    if (!k.flag.empty()) args.insert(args.end(), {"--admin", k.flag});
    Result r = qvfrp(args);
    EXPECT_EQ(r.code, k.code) << k.what << ": " << r.err;
    EXPECT_NE(r.err.find(k.err), std::string::npos) << k.what << ": " << r.err;
  }
  EXPECT_TRUE(server.events("login").empty()) << "a refused start connected";
}

TEST(AdminRunSettings, TheFlagWinsOverTheFile) {
  QV_NEED_LOOPBACK_SERVER();
  qvtest::TempDir dir;
  const std::string file_addr = "unix:" + dir.file("file.sock"), flag_addr = "unix:" + dir.file("flag.sock");
  {
    AdminRun both(flag_addr, "\"admin_addr\":\"" + file_addr + "\"");
    EXPECT_EQ(both.where, flag_addr);
    EXPECT_EQ(qvadmin::get(flag_addr, "/api/status").status, 200);
    EXPECT_NE(access(dir.file("file.sock").c_str(), F_OK), 0);
    EXPECT_EQ(both.stop(), 0);
  }
  qvinterop::LoopbackServer server;
  qvinterop::LocalService service(qvinterop::LocalService::echo());
  const std::string config = dir.file("only-file.json");
  qvtest::write_file(config, qvadmin::config_text(server, {{"web", service.port()}},
                                                  "\"admin_addr\":\"" + file_addr + "\""));
  qvtest::TempDir out;
  QvfrpProcess q({"run", config}, out);
  EXPECT_EQ(qvadmin::endpoint_of(q), file_addr) << q.err();
  EXPECT_EQ(qvadmin::get(file_addr, "/api/status").status, 200);
  q.signal(SIGTERM);
  EXPECT_EQ(q.wait(10s), 0);
}

TEST(AdminRunSettings, SocketFileStaleReplacedLiveRefusedRemovedAtExit) {
  QV_NEED_LOOPBACK_SERVER();
  qvtest::TempDir dir;
  const std::string path = stale_socket(dir, "admin.sock");
  AdminRun first("unix:" + path);
  ASSERT_EQ(first.where, "unix:" + path) << first.q->err();
  EXPECT_EQ(qvadmin::get(first.where, "/api/status").status, 200);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second run on the same socket is refused; the first one still answers.
  Result second = qvfrp({"run", first.config, "--admin", "unix:" + path});
  EXPECT_EQ(second.code, 5) << second.err;
  EXPECT_NE(second.err.find("another program answers on it"), std::string::npos) << second.err;
  EXPECT_EQ(qvadmin::get(first.where, "/api/status").status, 200);

  // Killed, it leaves the file; the next run replaces it.
  first.q->signal(SIGKILL);
  first.q->wait(10s);
  ASSERT_EQ(access(path.c_str(), F_OK), 0);
  {
    qvtest::TempDir out;
    QvfrpProcess again({"run", first.config, "--admin", "unix:" + path}, out);
    ASSERT_EQ(qvadmin::endpoint_of(again), "unix:" + path) << again.err();
    EXPECT_EQ(qvadmin::get("unix:" + path, "/api/status").status, 200);
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait(10s), 0);
  }
  EXPECT_NE(access(path.c_str(), F_OK), 0) << "the socket file outlived the run";
}

// For the journal: lines only, no terminal escapes, on both streams.
TEST(AdminRunSettings, PlainLinesWithoutEscapesWhenNotATerminal) {
  QV_NEED_LOOPBACK_SERVER();
  AdminRun run("unix");
  ASSERT_FALSE(run.where.empty());
  ASSERT_TRUE(wait_until([&] { return run.q->out().find("connected (registration 1)") != std::string::npos; }, 20000));
  ASSERT_TRUE(qvinterop::round_trip(run.server.proxy_port()));
  EXPECT_EQ(qvadmin::post(run.where, "/api/reload").status, 200);
  EXPECT_EQ(run.stop(), 0);
  const std::string all = run.q->out() + run.q->err();
  EXPECT_EQ(all.find('\033'), std::string::npos) << all;
  EXPECT_EQ(all.find('\r'), std::string::npos);
  EXPECT_NE(all.find("admin reload: reloaded"), std::string::npos) << all;
}

}  // namespace
