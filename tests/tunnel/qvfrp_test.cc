// qvfrp driven as a user would: its command line and exit codes, a
// configuration with a mistake, a tunnel shown connected (as lines, and as a
// table on a terminal) and Ctrl-C ending it quickly.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "interop/loopback.h"
#include "qvfrp_process.h"
#include "support/test_support.h"
#include "tunnel_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using qvtest::QvfrpProcess;

// Runs qvfrp to its end (within 10 s) and returns the exit code.
int run_to_end(const std::vector<std::string> &args, std::string *out, std::string *err) {
  // Declared before the process so that it is destroyed after it, and the child never outlives the
  // directory it writes to.
  qvtest::TempDir dir;
  QvfrpProcess q(args, dir);
  int code = q.wait(10s);
  *out = q.out();
  *err = q.err();
  return code;
}

TEST(Qvfrp, CommandLineAndExitCodes) {
  // Help and version are results and go to standard output with code 0. Mistakes on the command
  // line go to standard error with code 2, distinct from the 3 of a bad configuration.
  struct {
    std::vector<std::string> args;
    int code;
    const char *out;  // found in standard output
    const char *err;  // found in standard error
  } cases[] = {
      {{"--help"}, 0, "Exit codes:", ""},
      {{"-h"}, 0, "qvfrp check CONFIG.json", ""},
      {{"--version"}, 0, "qvfrp 0.68.1\n", ""},
      {{}, 2, "", "a command is required"},
      {{"start", "x.json"}, 2, "", "unknown command start"},
      {{"run"}, 2, "", "run takes one CONFIG.json"},
      {{"check", "a.json", "b.json"}, 2, "", "check takes one CONFIG.json"},
      {{"run", "--bogus", "a.json"}, 2, "", "unknown option --bogus"},
  };
  for (const auto &c : cases) {
    std::string out, err;
    EXPECT_EQ(run_to_end(c.args, &out, &err), c.code) << testing::PrintToString(c.args);
    EXPECT_NE(out.find(c.out), std::string::npos) << out;
    EXPECT_NE(err.find(c.err), std::string::npos) << err;
  }
}

TEST(Qvfrp, ConfigurationMistakesAreNamed) {
  qvtest::TempDir dir;
  // The position of a syntax error is part of what is tested: in comma.json the third line starts
  // with two blanks, so the unexpected name is at column 3. The huge file is 2 << 20 blanks, 2
  // MiB, and must be refused for its size before anyone calls it an empty document.
  struct {
    const char *file;
    std::string text;
    int code;
    const char *message;
  } cases[] = {
      {"good.json", R"({"server_addr":"127.0.0.1","local_port":8080})", 0, "would be accepted"},
      {"comma.json", "{\"server_addr\": \"x\",\n  \"local_port\": 1\n  \"name\": \"a\"}", 3,
       "comma.json: invalid JSON config: line 3, column 3: Missing a comma or '}' after an object member."},
      {"empty.json", "", 3, "empty.json: invalid JSON config: line 1, column 1: The document is empty."},
      {"array.json", "[1]", 3, "array.json: JSON config must be an object"},
      {"port.json", R"({"server_addr":"x","proxies":[{"name":"web"}]})", 3, "port.json: proxy 'web': local_port is required"},
      {"server.json", R"({"local_port":1})", 3, "server.json: server_addr is required"},
      {"huge.json", std::string(2 << 20, ' '), 3, "huge.json: larger than 1 MiB"},
  };
  for (const auto &c : cases) {
    qvtest::write_file(dir.file(c.file), c.text);
    // Both commands have to refuse a mistake with the same code and message, so that check
    // predicts what run would do.
    for (const char *command : {"check", "run"}) {
      if (c.code == 0 && std::string(command) == "run") continue;  // would connect
      std::string out, err;
      EXPECT_EQ(run_to_end({command, dir.file(c.file)}, &out, &err), c.code) << command << " " << c.file;
      EXPECT_NE((out + err).find(c.message), std::string::npos) << command << " " << c.file << ": " << out << err;
    }
  }
  std::string out, err;
  EXPECT_EQ(run_to_end({"check", dir.file("missing.json")}, &out, &err), 3);
  EXPECT_NE(err.find("missing.json: No such file or directory"), std::string::npos) << err;
}

// A loopback server, an echo service and a configuration file for them.
struct TunnelSetup {
  qvinterop::LoopbackServer server;
  qvinterop::LocalService service{qvinterop::LocalService::echo()};
  qvtest::TempDir dir;
  std::string config;

  // The default is the token the server expects. Another one gives a setup whose login is refused.
  // The ports are known here because server and service are declared, and so constructed, before
  // the file is written.
  explicit TunnelSetup(const std::string &token = qvinterop::kToken) {
    config = dir.file("tunnel.json");
    qvtest::write_file(config, "{\"server_addr\":\"127.0.0.1\",\"server_port\":" + std::to_string(server.port()) +
                                   ",\"token\":\"" + token + "\",\"proxies\":[{\"name\":\"web\",\"local_port\":" +
                                   std::to_string(service.port()) + "}]}");
  }
};

TEST(Qvfrp, RunShowsTheTunnelConnectedAndCtrlCEndsIt) {
  QV_NEED_LOOPBACK_SERVER();
  TunnelSetup s;
  QvfrpProcess q({"run", s.config}, s.dir);
  ASSERT_TRUE(s.server.wait_event("new_proxy", 1, 20s));
  // remote_port 0: the line names the port the server chose.
  ASSERT_TRUE(q.wait_output("web (127.0.0.1:" + std::to_string(s.service.port()) + " -> public 127.0.0.1:" +
                                std::to_string(s.server.proxy_port()) + "): connected (registration 1)",
                            20s))
      << q.out() << q.err();
  // Being shown as connected is not enough: data has to travel through the public port to the echo
  // service and back.
  EXPECT_TRUE(qvinterop::round_trip(s.server.proxy_port()));

  auto t0 = Clock::now();
  q.signal(SIGINT);
  EXPECT_EQ(q.wait(5s), 0) << q.err();
  // The wait above allows 5 s and this only 2 s, so a slow stop is reported as slow and not as a
  // hang.
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_NE(q.err().find("stopped"), std::string::npos) << q.err();
  // Nothing of it is left: the server saw the control connection go.
  EXPECT_TRUE(s.server.wait_event("control_closed", 1, 5s));
  std::string token = qvinterop::kToken;
  // The token stands in the configuration file, and neither stream may repeat it.
  EXPECT_EQ((q.out() + q.err()).find(token), std::string::npos);
}

TEST(Qvfrp, VisitorLineNamesItsPortAndTarget) {
  QV_NEED_LOOPBACK_SERVER();
  TunnelSetup s;
  const int bind_port = qvtest::refused_port();
  qvtest::write_file(s.config, "{\"server_addr\":\"127.0.0.1\",\"server_port\":" + std::to_string(s.server.port()) +
                                   ",\"token\":\"" + qvinterop::kToken + "\",\"user\":\"alice\",\"proxies\":[{"
                                   "\"name\":\"db\",\"proxy_type\":\"stcp\",\"secret_key\":\"k\",\"local_port\":" +
                                   std::to_string(s.service.port()) + "}],\"visitors\":[{\"name\":\"v\",\"type\":"
                                   "\"stcp\",\"server_name\":\"db\",\"server_user\":\"alice\",\"secret_key\":\"k\","
                                   "\"bind_port\":" + std::to_string(bind_port) + "}]}");
  QvfrpProcess q({"run", s.config}, s.dir);
  ASSERT_TRUE(q.wait_output("v (127.0.0.1:" + std::to_string(bind_port) +
                                " -> public visitor of alice.db): connected (registration 1)",
                            20s))
      << q.out() << q.err();
  EXPECT_TRUE(qvinterop::round_trip(bind_port));
  q.signal(SIGINT);
  EXPECT_EQ(q.wait(5s), 0) << q.err();
}

TEST(Qvfrp, TableOnATerminalAndCtrlCFromTheKeyboard) {
  QV_NEED_LOOPBACK_SERVER();
  TunnelSetup s;
  QvfrpProcess q({"run", s.config}, s.dir, /*terminal=*/true);
  ASSERT_TRUE(q.wait_output("NAME", 10s)) << q.out();
  // Within a few refreshes the row shows the tunnel connected.
  ASSERT_TRUE(qvtest::wait_until([&] {
    std::string screen = q.out();
    // This sequence moves the cursor home and clears the screen, and so marks the start of a
    // refresh. Looking only behind the last one keeps an older table from counting.
    size_t last = screen.rfind("\033[H\033[2J");
    return last != std::string::npos && screen.find("  yes  ", last) != std::string::npos;
  }, 20000)) << q.out();
  EXPECT_NE(q.out().find("server 127.0.0.1:" + std::to_string(s.server.port()) + "  TLS off"), std::string::npos);

  auto t0 = Clock::now();
  // Byte 3 is turned into SIGINT by the terminal, for the foreground process group. This covers
  // the path a real key press takes, where the previous test sends the signal directly.
  q.type("\x03");  // Ctrl-C on the terminal
  EXPECT_EQ(q.wait(5s), 0) << q.out();
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_TRUE(s.server.wait_event("control_closed", 1, 5s));
}

TEST(Qvfrp, SighupReadsTheFileAgainOnATerminal) {
  QV_NEED_LOOPBACK_SERVER();
  TunnelSetup s;
  qvinterop::LocalService api(qvinterop::LocalService::echo());
  QvfrpProcess q({"run", s.config}, s.dir, /*terminal=*/true);
  // Counts the connected rows of the latest table and wants exactly n, so a row too many fails as
  // well. The table may have been read only in part, which is why callers poll this instead of
  // asking once.
  auto rows_connected = [&](size_t n) {
    std::string screen = q.out();
    size_t last = screen.rfind("\033[H\033[2J");
    size_t found = 0;
    for (size_t at = last; last != std::string::npos && (at = screen.find("  yes  ", at + 1)) != std::string::npos;)
      ++found;
    return found == n;
  };
  ASSERT_TRUE(qvtest::wait_until([&] { return rows_connected(1); }, 20000)) << q.out();

  // A tunnel added to the file: the running one stays, the new one comes up.
  qvtest::write_file(s.config, "{\"server_addr\":\"127.0.0.1\",\"server_port\":" + std::to_string(s.server.port()) +
                                   ",\"token\":\"" + qvinterop::kToken + "\",\"proxies\":[{\"name\":\"web\",\"local_port\":" +
                                   std::to_string(s.service.port()) + "},{\"name\":\"api\",\"local_port\":" +
                                   std::to_string(api.port()) + "}]}");
  // Sent after the file is completely written, since the signal makes the program read it at once.
  q.signal(SIGHUP);
  ASSERT_TRUE(q.wait_output("SIGHUP: reloaded " + s.config + ": web unchanged, api added", 10s)) << q.out();
  ASSERT_TRUE(qvtest::wait_until([&] { return rows_connected(2); }, 20000)) << q.out();
  EXPECT_EQ(s.server.events("new_proxy").size(), 2u);  // web was not registered again

  // A file with a mistake: the running tunnels stay, and the reason is shown.
  qvtest::write_file(s.config, "{\"server_addr\": \"127.0.0.1\",");
  q.signal(SIGHUP);
  ASSERT_TRUE(q.wait_output("SIGHUP: kept the running configuration", 10s)) << q.out();
  EXPECT_NE(q.out().find("invalid JSON config: line 1"), std::string::npos) << q.out();
  // Counts in a table drawn after the refused reload, so it shows that both tunnels survived it.
  EXPECT_TRUE(qvtest::wait_until([&] { return rows_connected(2); }, 5000)) << q.out();

  q.type("\x03");
  EXPECT_EQ(q.wait(5s), 0) << q.out();
}

// A tunnel with a health check: a change line when its service stops
// (withdrawn, with the reason) and when it comes back.
TEST(Qvfrp, ChangeLinesFollowTheHealthCheck) {
  QV_NEED_LOOPBACK_SERVER();
  qvinterop::LoopbackServer server;
  const int local_port = qvtest::refused_port();
  auto service = std::make_unique<qvinterop::LocalService>(qvinterop::LocalService::echo(), local_port);
  qvtest::TempDir dir;
  const std::string config = dir.file("tunnel.json");
  qvtest::write_file(config, "{\"server_addr\":\"127.0.0.1\",\"server_port\":" + std::to_string(server.port()) +
                                 ",\"token\":\"" + qvinterop::kToken + "\",\"proxies\":[{\"name\":\"web\",\"local_port\":" +
                                 std::to_string(local_port) +
                                 ",\"health_check_type\":\"tcp\",\"health_check_interval_s\":1}]}");
  QvfrpProcess q({"run", config}, dir);
  ASSERT_TRUE(q.wait_output("connected (registration 1), health ok", 20s)) << q.out() << q.err();
  service.reset();
  ASSERT_TRUE(q.wait_output("not connected, health failed: local service unhealthy: connect to 127.0.0.1:" +
                                std::to_string(local_port) + " failed: Connection refused",
                            20s))
      << q.out() << q.err();
  service = std::make_unique<qvinterop::LocalService>(qvinterop::LocalService::echo(), local_port);
  ASSERT_TRUE(q.wait_output("connected (registration 2), health ok", 20s)) << q.out() << q.err();
  q.signal(SIGTERM);
  EXPECT_EQ(q.wait(5s), 0);
}

TEST(Qvfrp, EveryTunnelEndedByItselfExitsWithTheReason) {
  QV_NEED_LOOPBACK_SERVER();
  TunnelSetup s("not-the-token");
  QvfrpProcess q({"run", s.config}, s.dir);
  // Nothing stops the program here: the refused login ends its only tunnel, and with no tunnel
  // left it exits by itself. The code is 1, because the configuration was readable and the failure
  // came later.
  EXPECT_EQ(q.wait(20s), 1) << q.out() << q.err();
  qvinterop::Event rejected;
  ASSERT_TRUE(s.server.wait_event("login_rejected", 1, 5s, &rejected));
  std::string err = q.err();
  EXPECT_NE(err.find("every tunnel has ended"), std::string::npos) << err;
  EXPECT_NE(err.find("web: "), std::string::npos) << err;
  // The reason is taken from the server's own record of the refusal, so the user must see the
  // server's words and not just a general failure.
  EXPECT_NE(err.find(rejected.str("error")), std::string::npos) << err;
}

TEST(Qvfrp, VerboseAndJsonStatus) {
  QV_NEED_LOOPBACK_SERVER();
  TunnelSetup s;
  QvfrpProcess q({"run", "-v", "--json", s.config}, s.dir);
  ASSERT_TRUE(q.wait_output("\"connected\":1", 20s)) << q.out() << q.err();
  q.signal(SIGTERM);
  EXPECT_EQ(q.wait(5s), 0);
  // Each line is the runtime status as the library gives it.
  std::string out = q.out();
  size_t first_nl = out.find('\n');
  ASSERT_NE(first_nl, std::string::npos);
  rapidjson::Document d = qvtest::parse_json(out.substr(0, first_nl).c_str());
  ASSERT_TRUE(d.IsObject() && d.HasMember("proxies") && d["proxies"].Size() == 1u);
  for (const char *counter : {"remote_addr", "bytes_to_local", "bytes_from_local", "conns_open", "conns_served",
                              "conns_failed", "last_failure", "registered_at", "health"})
    EXPECT_TRUE(d["proxies"][0].HasMember(counter)) << counter;
  // The session's debug lines, with the privilege key masked.
  EXPECT_NE(q.err().find("[frp] "), std::string::npos);
  EXPECT_NE(q.err().find("\u2192"), std::string::npos) << q.err();  // a message sent
}

}  // namespace
