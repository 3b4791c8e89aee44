// qvfrp run's admin endpoint over a Unix socket and over TCP (IPv4 and
// IPv6 loopback): each path's answer, 404 and 405, Basic authentication,
// reloads of a good and a broken file, oversized requests, 50 clients
// polling /metrics while 1,000 connections pass through the tunnel, and
// the metrics read by Prometheus's own parser against the traffic sent
// and the health checks.
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "admin_fixture.h"

#ifndef QV_TEST_SOURCE_DIR
// Fallback for a build that does not define the path. With "." the parser script is looked up
// relative to the working directory, so the tests must then run from the source root. It has to
// stay a string literal, since parse_with_prometheus joins it to its neighbours at compile time.
#define QV_TEST_SOURCE_DIR "."
#endif

namespace {

using namespace std::chrono_literals;
using qvadmin::AdminRun;
using qvadmin::http;
using qvadmin::get;
using qvadmin::HttpReply;
using qvadmin::post;
using qvadmin::request;
using qvtest::parse_json;
using qvtest::wait_until;

// The proxy entry named name of a runtime status text.
const rapidjson::Value *entry(const rapidjson::Document &s, const std::string &name) {
  // A text that failed to parse or has no proxies array gives nullptr instead of tripping a
  // rapidjson assertion, so the polling lambdas can take it as "not yet" and ask again. The
  // pointer returned points into s and is valid while that document lives.
  if (!s.IsObject() || !s.HasMember("proxies") || !s["proxies"].IsArray()) return nullptr;
  for (const auto &p : s["proxies"].GetArray())
    if (p.IsObject() && p.HasMember("name") && name == p["name"].GetString()) return &p;
  return nullptr;
}

// Probes by binding, since a kernel can offer AF_INET6 sockets while ::1 is not configured;
// socket() alone would then succeed. The zeroed sin6_port lets the system choose a port, so the
// probe cannot clash with one in use.
bool has_ipv6_loopback() {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// The admin address of a case: a Unix socket, 127.0.0.1 or [::1].
class AdminEndpoint : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // A skip raised in SetUp keeps the test body from running, so the IPv6 cases show as skipped
    // and not as failed on a host without ::1.
    if (GetParam() == "[::1]:0" && !has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  }
};

TEST_P(AdminEndpoint, EveryPathAnswersAndOthersAre404Or405) {
  QV_NEED_LOOPBACK_SERVER();
  AdminRun run(GetParam());
  ASSERT_FALSE(run.where.empty());
  if (GetParam() == "unix") {
    struct stat st;
    // substr(5) cuts the leading "unix:" off the endpoint, leaving the file path that stat needs.
    ASSERT_EQ(stat(run.where.substr(5).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }

  HttpReply status = get(run.where, "/api/status");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.header("content-type"), "application/json");
  rapidjson::Document s = parse_json(status.body.c_str());
  const rapidjson::Value *web = entry(s, "web");
  // Fatal, because the next lines dereference the pointer.
  ASSERT_NE(web, nullptr) << status.body;
  EXPECT_EQ((*web)["connected"].GetInt(), 1);
  EXPECT_EQ((*web)["local_port"].GetInt(), run.service.port());

  HttpReply config = get(run.where, "/api/config");
  ASSERT_EQ(config.status, 200);
  rapidjson::Document c = parse_json(config.body.c_str());
  ASSERT_TRUE(c.IsObject());
  EXPECT_TRUE(c["token_set"].GetBool());
  // The echo may say that a token is set, but the token's text must not occur anywhere in the
  // body.
  EXPECT_EQ(config.body.find(qvinterop::kToken), std::string::npos) << config.body;
  EXPECT_EQ(c["server_port"].GetInt(), run.server.port());

  HttpReply metrics = get(run.where, "/metrics");
  ASSERT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.header("content-type"), "text/plain; version=0.0.4");
  // The newlines on both sides make this match a whole line, so a HELP or TYPE comment or a longer
  // metric name cannot satisfy it. The sample therefore cannot be the first line of the text.
  EXPECT_NE(metrics.body.find("\nqvfrp_up 1\n"), std::string::npos) << metrics.body;
  EXPECT_NE(metrics.body.find("qvfrp_proxy_connected{proxy=\"web\"} 1\n"), std::string::npos) << metrics.body;

  HttpReply head = http(run.where, request("HEAD", "/api/status"));
  EXPECT_EQ(head.status, 200);
  // HEAD gives the status of the GET but must send no body.
  EXPECT_EQ(head.body, "");

  // The 404 rows are near misses: a trailing slash, one letter more, a bare prefix. They show that
  // paths are compared whole. POST /nothing shows that an unknown path is a 404 whatever the
  // method, so a 405 is left for known paths.
  struct {
    const char *method, *path;
    int status;
    const char *allow;  // the Allow header of a 405
  } cases[] = {
      {"GET", "/", 404, ""},
      {"GET", "/api", 404, ""},
      {"GET", "/api/status/", 404, ""},
      {"GET", "/api/statusx", 404, ""},
      {"GET", "/metrics/x", 404, ""},
      {"POST", "/nothing", 404, ""},
      {"POST", "/api/status", 405, "GET, HEAD"},
      {"PUT", "/api/config", 405, "GET, HEAD"},
      {"DELETE", "/metrics", 405, "GET, HEAD"},
      {"GET", "/api/reload", 405, "POST"},
      {"HEAD", "/api/reload", 405, "POST"},
  };
  for (const auto &k : cases) {
    HttpReply r = http(run.where, request(k.method, k.path));
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.path;
    // Checked for the 404 rows too, where the expected text is empty: Allow belongs to the 405
    // answers.
    EXPECT_EQ(r.header("allow"), k.allow) << k.method << " " << k.path;
  }
  // A reload of the unchanged file keeps the tunnel as it is.
  HttpReply reload = post(run.where, "/api/reload");
  EXPECT_EQ(reload.status, 200) << reload.body;
  rapidjson::Document r = parse_json(reload.body.c_str());
  ASSERT_TRUE(r.IsObject());
  EXPECT_TRUE(r["ok"].GetBool());
  EXPECT_STREQ(r["changes"].GetString(), "web unchanged");
  // Still the single registration from the start; a second event would mean the reload had taken
  // the proxy down and put it up again.
  EXPECT_EQ(run.server.events("new_proxy").size(), 1u);
  EXPECT_EQ(run.stop(), 0) << run.q->err();
}

TEST_P(AdminEndpoint, BasicAuthenticationOnEveryPath) {
  QV_NEED_LOOPBACK_SERVER();
  // The password holds a two-byte UTF-8 character, a colon and a quote. In Basic credentials the
  // first colon ends the user name, so a server that split at the last one would refuse this
  // password.
  const std::string pwd = "p\xC3\xA4ss:w\"rd";
  // The same password in JSON form: the C++ text \\\" puts \" into the file, which the JSON parser
  // reads back as a plain quote. Change it together with pwd.
  AdminRun run(GetParam(), "\"admin_user\":\"ops\",\"admin_pwd\":\"p\xC3\xA4ss:w\\\"rd\"");
  ASSERT_FALSE(run.where.empty());
  const std::string right = qvadmin::basic("ops", pwd);
  // The wrong entries include a password one byte short and one byte long, which a comparison over
  // a common prefix would let through. The last row holds the right credentials under "basic", as
  // the scheme name is case-insensitive.
  struct {
    const char *what;
    std::string header;  // empty: none sent
    int status;
  } cases[] = {
      {"no credentials", "", 401},
      {"wrong password", qvadmin::basic("ops", "pass"), 401},
      {"wrong user", qvadmin::basic("op", pwd), 401},
      {"password cut", qvadmin::basic("ops", pwd.substr(0, pwd.size() - 1)), 401},
      {"password longer", qvadmin::basic("ops", pwd + "x"), 401},
      {"not Basic", "Authorization: Bearer " + right.substr(right.rfind(' ') + 1), 401},
      {"garbage", "Authorization: Basic !!!", 401},
      {"right", right, 200},
      {"scheme in lower case", "Authorization: basic " + right.substr(right.rfind(' ') + 1), 200},
  };
  for (const char *path : {"/api/status", "/api/config", "/metrics", "/nothing"}) {
    for (const auto &k : cases) {
      std::vector<std::string> headers;
      if (!k.header.empty()) headers.push_back(k.header);
      HttpReply r = get(run.where, path, headers);
      // Credentials are checked before the path is looked up: /nothing answers 401 to a caller
      // without them and 404 to one with them, so a stranger cannot learn which paths exist.
      const int want = k.status == 200 && std::string(path) == "/nothing" ? 404 : k.status;
      EXPECT_EQ(r.status, want) << path << ": " << k.what;
      if (want == 401) {
        // rfind with start 0 tests for a prefix, which leaves room for further parameters after
        // the realm.
        EXPECT_EQ(r.header("www-authenticate").rfind("Basic realm=\"qvfrp\"", 0), 0u) << k.what;
      }
    }
  }
  // A reload without the credentials does nothing; with them it runs.
  EXPECT_EQ(post(run.where, "/api/reload").status, 401);
  // Has to come before the authorized reload below, which writes this very text to the log.
  EXPECT_EQ(run.q->err().find("admin reload"), std::string::npos) << run.q->err();
  EXPECT_EQ(post(run.where, "/api/reload", {right}).status, 200);
  // Waits because the log line comes from another process and may be captured later than the HTTP
  // answer.
  EXPECT_TRUE(wait_until([&] { return run.q->err().find("admin reload: reloaded") != std::string::npos; }, 5000));

  // The password shows nowhere: not in the configuration echo, not in
  // what qvfrp printed.
  HttpReply config = get(run.where, "/api/config", {right});
  ASSERT_EQ(config.status, 200);
  // The configuration is JSON, so the quote in the password would appear there as \". The search
  // uses that form; a search for the plain form would miss a leak.
  EXPECT_EQ(config.body.find("w\\\"rd"), std::string::npos) << config.body;
  EXPECT_EQ(config.body.find("admin_pwd"), std::string::npos) << config.body;
  EXPECT_EQ(run.stop(), 0);
  // Read after the stop so that output written during shutdown is searched as well, this time for
  // the unescaped form.
  EXPECT_EQ((run.q->out() + run.q->err()).find("w\"rd"), std::string::npos);
}

TEST_P(AdminEndpoint, ReloadOfAGoodAndOfABrokenFile) {
  QV_NEED_LOOPBACK_SERVER();
  AdminRun run(GetParam());
  ASSERT_FALSE(run.where.empty());
  qvinterop::LocalService api(qvinterop::LocalService::echo());

  // Keeps web on its old port and adds api, so the answer must tell an untouched proxy from a new
  // one.
  run.rewrite({{"web", run.service.port()}, {"api", api.port()}});
  HttpReply good = post(run.where, "/api/reload");
  ASSERT_EQ(good.status, 200) << good.body;
  rapidjson::Document g = parse_json(good.body.c_str());
  EXPECT_TRUE(g["ok"].GetBool());
  EXPECT_STREQ(g["changes"].GetString(), "web unchanged, api added");
  // Two registrations in all: web's from the start and api's from the reload. Had web been
  // registered again, the count would reach 2 too early, but the later check for exactly 2 would
  // fail.
  ASSERT_TRUE(run.server.wait_event("new_proxy", 2, 20s));
  // Fetches a fresh status on each call, so it serves both as the condition to wait for and, after
  // the broken reloads, as a one-time check.
  auto both_connected = [&] {
    rapidjson::Document s = parse_json(get(run.where, "/api/status").body.c_str());
    const rapidjson::Value *w = entry(s, "web"), *a = entry(s, "api");
    return w && a && (*w)["connected"].GetInt() == 1 && (*a)["connected"].GetInt() == 1;
  };
  ASSERT_TRUE(wait_until(both_connected, 20000));
  // What is saved is the body of /api/config, not of /api/status. It is compared byte for byte
  // after the broken reloads.
  const std::string status_before = get(run.where, "/api/config").body;

  // Three ways to fail: text that is not complete JSON, valid JSON that lacks a required field,
  // and a file with nothing in it. Each must come back with its own reason.
  struct {
    const char *what;
    std::string text;
    const char *error;  // found in the answer's "error"
  } broken[] = {
      {"cut JSON", "{\"server_addr\": \"127.0.0.1\",", "invalid JSON config: line 1"},
      {"no local_port", "{\"server_addr\":\"127.0.0.1\",\"proxies\":[{\"name\":\"web\"}]}",
       "proxy 'web': local_port is required"},
      {"empty file", "", "The document is empty"},
  };
  for (const auto &b : broken) {
    // The file stays broken from here on, so what is checked after the loop can come only from the
    // configuration qvfrp holds in memory.
    qvtest::write_file(run.config, b.text);
    HttpReply r = post(run.where, "/api/reload");
    EXPECT_EQ(r.status, 400) << b.what << ": " << r.body;
    rapidjson::Document d = parse_json(r.body.c_str());
    ASSERT_TRUE(d.IsObject()) << b.what;
    EXPECT_FALSE(d["ok"].GetBool()) << b.what;
    EXPECT_NE(std::string(d["error"].GetString()).find(b.error), std::string::npos)
        << b.what << ": " << d["error"].GetString();
    // The error must also name the file, so that an operator can tell which one to mend.
    EXPECT_NE(std::string(d["error"].GetString()).find(run.config), std::string::npos) << b.what;
  }
  // The running tunnels are as they were: same configuration, both still
  // up, nothing registered again, and both carry traffic.
  EXPECT_EQ(get(run.where, "/api/config").body, status_before);
  EXPECT_TRUE(both_connected());
  EXPECT_EQ(run.server.events("new_proxy").size(), 2u);
  // One round trip through each registered public port, which covers both web and api.
  for (const auto &e : run.server.events("new_proxy"))
    EXPECT_TRUE(qvinterop::round_trip(static_cast<int>(e.num("remote_port"))));
  EXPECT_NE(run.q->err().find("admin reload: kept the running configuration"), std::string::npos) << run.q->err();
  EXPECT_EQ(run.stop(), 0);
}

TEST_P(AdminEndpoint, RequestsOver64KiBAreRefused) {
  QV_NEED_LOOPBACK_SERVER();
  AdminRun run(GetParam());
  ASSERT_FALSE(run.where.empty());
  // 1 << 20 is 1,048,576 bytes, sixteen times the 64 KiB limit.
  const std::string mib(1 << 20, 'a');
  struct {
    const char *what;
    std::string raw;
  } cases[] = {
      {"1 MiB body", request("POST", "/api/reload", {}, mib)},
      {"1 MiB chunked body",
       "POST /api/reload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + [&] {
         std::string chunks;
         // Chunk sizes are hexadecimal: 10000 is 65,536 bytes, and 16 such chunks make 1 MiB. No
         // Content-Length announces the total, so the server has to count as it reads.
         for (int i = 0; i < 16; ++i) chunks += "10000\r\n" + std::string(65536, 'b') + "\r\n";
         return chunks + "0\r\n\r\n";
       }()},
      {"1 MiB header", request("GET", "/api/status", {"X-Big: " + mib})},
      {"1 MiB of headers", [] {
         std::vector<std::string> many;
         // Each header is short, 61 to 65 characters before its line end, so a limit on a single
         // line would not stop them. Together the 16,384 of them exceed 1 MiB, which only a limit
         // on the whole can catch.
         for (int i = 0; i < 16384; ++i) many.push_back("X-" + std::to_string(i) + ": " + std::string(56, 'c'));
         return request("GET", "/api/status", many);
       }()},
      {"1 MiB path", request("GET", "/api/status?" + mib)},
  };
  for (const auto &k : cases) {
    HttpReply r = http(run.where, k.raw);
    // Refused with a status, or the connection closed unanswered.
    EXPECT_TRUE(r.status == 0 || r.status == 413 || r.status == 431 || r.status == 414)
        << k.what << ": " << r.status;
    // A new request after each oversized one shows that the endpoint still serves others.
    EXPECT_EQ(get(run.where, "/api/status").status, 200) << "after " << k.what;
  }
  // Must stay ahead of the small POST below, which does reload and logs this text.
  EXPECT_EQ(run.q->err().find("admin reload"), std::string::npos) << "a refused request reloaded: " << run.q->err();
  // Requests of ordinary size still pass: a 16 KiB header, a small body.
  EXPECT_EQ(get(run.where, "/api/status", {"X-Mid: " + std::string(16384, 'd')}).status, 200);
  EXPECT_EQ(http(run.where, request("POST", "/api/reload", {}, "{}")).status, 200);
  EXPECT_EQ(run.stop(), 0);
}

// Prometheus's parser (python3-prometheus-client) on a metrics text:
// {"types": {family: type}, "samples": [[name, labels, value], ...]}.
rapidjson::Document parse_with_prometheus(const std::string &text, const qvtest::TempDir &dir) {
  // The three file names are fixed, so a further call with the same dir overwrites the files of
  // the one before. Calls sharing a dir must not run at the same time.
  const std::string in = dir.file("metrics.txt"), out = dir.file("parsed.json"), err = dir.file("parse_err.txt");
  qvtest::write_file(in, text);
  const std::string cmd = "/usr/bin/python3 " QV_TEST_SOURCE_DIR "/tests/tunnel/parse_metrics.py < '" + in + "' > '" +
                          out + "' 2> '" + err + "'";
  int rc = std::system(cmd.c_str());
  // Not fatal: the function goes on and returns whatever was parsed. If the output is empty the
  // document is null, sample then gives -1, and callers that index it assert IsObject first.
  EXPECT_EQ(rc, 0) << "the Prometheus parser (Debian's python3-prometheus-client) refused or is missing: "
                   << qvtest::read_file(err) << "\n" << text;
  rapidjson::Document d;
  d.Parse(qvtest::read_file(out).c_str());
  return d;
}

// The value of the sample name{labels} in a parsed text; -1 when absent.
double sample(const rapidjson::Document &d, const std::string &name,
              const std::vector<std::pair<std::string, std::string>> &labels) {
  if (!d.IsObject()) return -1;
  for (const auto &s : d["samples"].GetArray()) {
    // The label count must match as well as each label, so the set is compared exactly. Asking for
    // {proxy="web"} does not find a sample that also carries result="served".
    if (name != s[0].GetString() || s[1].MemberCount() != labels.size()) continue;
    bool all = true;
    for (const auto &l : labels)
      all = all && s[1].HasMember(l.first.c_str()) && l.second == s[1][l.first.c_str()].GetString();
    if (all) return s[2].GetDouble();
  }
  // -1 can stand for "absent" because the counters and gauges looked up here are not negative.
  // Tests also expect -1 to prove that a sample is missing.
  return -1;
}

TEST_P(AdminEndpoint, FiftyPollersWhileAThousandConnectionsPass) {
  QV_NEED_LOOPBACK_SERVER();
  AdminRun run(GetParam());
  ASSERT_FALSE(run.where.empty());
  const int port = run.server.proxy_port();
  ASSERT_GT(port, 0);

  constexpr int kUsers = 10, kEach = 100, kBytes = 4096, kPollers = 50;
  std::atomic<bool> users_done{false};
  std::atomic<int> user_failures{0}, polls{0}, poll_failures{0};
  std::string first_poll_failure;
  std::mutex failure_mutex;
  std::vector<std::thread> pollers;
  for (int i = 0; i < kPollers; ++i)
    pollers.emplace_back([&] {
      // The time limit ends the pollers by themselves should the users take too long.
      auto give_up = std::chrono::steady_clock::now() + 120s;
      // The body runs before the condition is tested, so each of the 50 threads polls at least
      // once even if the users finish first. The check polls >= kPollers rests on this.
      do {
        HttpReply r = get(run.where, "/metrics");
        ++polls;
        if (r.status != 200 || r.body.find("\nqvfrp_up 1\n") == std::string::npos) {
          // The increment returns the old value, so exactly one thread sees 0 and stores its
          // answer; later failures are counted but do not overwrite the first.
          if (poll_failures++ == 0) {
            std::lock_guard<std::mutex> lock(failure_mutex);
            first_poll_failure = std::to_string(r.status) + " " + r.body;
          }
        }
        std::this_thread::sleep_for(10ms);
      } while (!users_done && std::chrono::steady_clock::now() < give_up);
    });
  std::vector<std::thread> users;
  for (int u = 0; u < kUsers; ++u)
    users.emplace_back([&, u] {
      // The last argument is u * 100 + k cut to one byte, so it varies between connections and
      // wraps at 256: user 3, round 5 gives 305, passed as 49.
      for (int k = 0; k < kEach; ++k)
        if (!qvinterop::round_trip(port, kBytes, static_cast<uint8_t>(u * kEach + k))) ++user_failures;
    });
  // The order matters: users are joined first, then the flag is set, then the pollers are joined.
  // Setting the flag earlier would end the polling while connections still pass; joining the
  // pollers first would wait out their 120 seconds.
  for (auto &t : users) t.join();
  users_done = true;
  for (auto &t : pollers) t.join();

  EXPECT_EQ(user_failures.load(), 0);
  EXPECT_EQ(poll_failures.load(), 0) << first_poll_failure;
  EXPECT_GE(polls.load(), kPollers);

  // Once every connection has ended, the counters are the traffic sent.
  constexpr uint64_t kConns = kUsers * kEach;
  // A client can see its last byte before qvfrp has booked the connection as ended. Served plus
  // failed must reach 1,000 with none open before the totals are read; failures are included so
  // that one fails the checks below and not this wait.
  ASSERT_TRUE(wait_until(
      [&] {
        rapidjson::Document s = parse_json(get(run.where, "/api/status").body.c_str());
        const rapidjson::Value *w = entry(s, "web");
        return w && (*w)["conns_served"].GetUint64() + (*w)["conns_failed"].GetUint64() == kConns &&
               (*w)["conns_open"].GetUint64() == 0;
      },
      20000))
      << get(run.where, "/api/status").body;
  rapidjson::Document m = parse_with_prometheus(get(run.where, "/metrics").body, run.dir);
  EXPECT_EQ(sample(m, "qvfrp_proxy_connections_total", {{"proxy", "web"}, {"result", "served"}}), kConns);
  EXPECT_EQ(sample(m, "qvfrp_proxy_connections_total", {{"proxy", "web"}, {"result", "failed"}}), 0);
  // 1,000 connections of 4,096 bytes make 4,096,000. The service echoes what it gets, so both
  // directions must show the same total.
  EXPECT_EQ(sample(m, "qvfrp_proxy_bytes_total", {{"proxy", "web"}, {"direction", "to_local"}}), kConns * kBytes);
  EXPECT_EQ(sample(m, "qvfrp_proxy_bytes_total", {{"proxy", "web"}, {"direction", "from_local"}}), kConns * kBytes);
  EXPECT_EQ(run.stop(), 0);
}

// Port 0 lets the system choose a free port; the tests take the real address from run.where.
INSTANTIATE_TEST_SUITE_P(Addresses, AdminEndpoint, ::testing::Values("unix", "127.0.0.1:0", "[::1]:0"),
                         [](const auto &info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so the addresses themselves cannot be used.
                           return std::string(info.param == "unix"        ? "UnixSocket"
                                              : info.param == "[::1]:0" ? "Tcp6"
                                                                        : "Tcp");
                         });

// A tcp proxy whose name needs escaping, an stcp proxy and its visitor in
// one file: the metrics parsed by Prometheus's parser, every family with
// its type, and each counter the traffic sent through it.
TEST(AdminMetrics, PrometheusParserReadsTheCountersOfTheTrafficSent) {
  QV_NEED_LOOPBACK_SERVER();
  qvinterop::LoopbackServer server;
  qvinterop::LocalService web(qvinterop::LocalService::echo()), db(qvinterop::LocalService::echo());
  qvtest::TempDir dir;
  const int bind_port = qvtest::refused_port();
  const std::string odd_name = "we\"b\\x\ny";  // quote, backslash, newline
  const std::string config = dir.file("tunnels.json");
  // The odd name appears here in JSON escapes and must decode to odd_name exactly. The visitor
  // finds its proxy by server_name "db" and server_user "alice", so these and the shared secret
  // must match the entries before it.
  qvtest::write_file(
      config, "{\"server_addr\":\"127.0.0.1\",\"server_port\":" + std::to_string(server.port()) + ",\"token\":\"" +
                  qvinterop::kToken +
                  "\",\"user\":\"alice\",\"proxies\":[{\"name\":\"we\\\"b\\\\x\\ny\",\"local_port\":" +
                  std::to_string(web.port()) +
                  "},{\"name\":\"db\",\"proxy_type\":\"stcp\",\"local_port\":" + std::to_string(db.port()) +
                  ",\"secret_key\":\"k\"}],\"visitors\":[{\"name\":\"v\",\"type\":\"stcp\",\"server_name\":"
                  "\"db\",\"server_user\":\"alice\",\"secret_key\":\"k\",\"bind_port\":" +
                  std::to_string(bind_port) + "}]}");
  qvtest::QvfrpProcess q({"run", config, "--admin", "unix:" + dir.file("admin.sock")}, dir);
  const std::string where = qvadmin::endpoint_of(q);
  ASSERT_FALSE(where.empty()) << q.err();
  auto all_up = [&] {
    rapidjson::Document s = parse_json(get(where, "/api/status").body.c_str());
    // Three entries for two proxies and one visitor: the status lists the visitor v among the
    // proxies.
    return s.IsObject() && s["connected"].GetInt() == 1 && s["proxies"].Size() == 3;
  };
  ASSERT_TRUE(wait_until(all_up, 20000)) << get(where, "/api/status").body;
  int public_port = 0;
  // More than one registration may arrive, and the stcp proxy is reached through its visitor and
  // not a public port. The event with a positive remote_port is the one for the tcp proxy.
  for (const auto &e : server.events("new_proxy"))
    if (e.num("remote_port") > 0) public_port = static_cast<int>(e.num("remote_port"));
  ASSERT_GT(public_port, 0);

  for (int i = 0; i < 5; ++i) ASSERT_TRUE(qvinterop::round_trip(public_port, 10000, static_cast<uint8_t>(i)));
  // This traffic enters at the visitor's port and leaves through db, so the same 3 connections are
  // expected in the counters of both v and db.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(qvinterop::round_trip(bind_port, 7000, static_cast<uint8_t>(i)));
  ASSERT_TRUE(wait_until(
      [&] {
        rapidjson::Document s = parse_json(get(where, "/api/status").body.c_str());
        const rapidjson::Value *w = entry(s, odd_name), *v = entry(s, "v"), *d = entry(s, "db");
        return w && v && d && (*w)["conns_served"].GetUint64() == 5 && (*v)["conns_served"].GetUint64() == 3 &&
               (*d)["conns_served"].GetUint64() == 3;
      },
      20000))
      << get(where, "/api/status").body;

  HttpReply r = get(where, "/metrics");
  ASSERT_EQ(r.status, 200);
  rapidjson::Document m = parse_with_prometheus(r.body, dir);
  ASSERT_TRUE(m.IsObject());
  struct {
    const char *family, *type;
  } types[] = {
      {"qvfrp_up", "gauge"},
      {"qvfrp_proxy_connected", "gauge"},
      {"qvfrp_proxy_bytes", "counter"},  // the parser names a counter family without _total
      {"qvfrp_proxy_connections_open", "gauge"},
      {"qvfrp_proxy_connections", "counter"},
      {"qvfrp_proxy_reconnects", "counter"},
  };
  for (const auto &t : types) {
    ASSERT_TRUE(m["types"].HasMember(t.family)) << t.family << "\n" << r.body;
    EXPECT_STREQ(m["types"][t.family].GetString(), t.type) << t.family;
  }
  // With an empty label list, sample matches only a sample that has no labels.
  EXPECT_EQ(sample(m, "qvfrp_up", {}), 1);
  // The byte totals follow from the loops above: 5 × 10,000 = 50,000 for the tcp proxy and 3 ×
  // 7,000 = 21,000 for each end of the stcp pair, in each direction.
  struct {
    std::string proxy;
    double bytes, served;
  } expected[] = {{odd_name, 5 * 10000, 5}, {"db", 3 * 7000, 3}, {"v", 3 * 7000, 3}};
  for (const auto &e : expected) {
    EXPECT_EQ(sample(m, "qvfrp_proxy_connected", {{"proxy", e.proxy}}), 1) << e.proxy;
    EXPECT_EQ(sample(m, "qvfrp_proxy_bytes_total", {{"proxy", e.proxy}, {"direction", "to_local"}}), e.bytes)
        << e.proxy;
    EXPECT_EQ(sample(m, "qvfrp_proxy_bytes_total", {{"proxy", e.proxy}, {"direction", "from_local"}}), e.bytes)
        << e.proxy;
    EXPECT_EQ(sample(m, "qvfrp_proxy_connections_open", {{"proxy", e.proxy}}), 0) << e.proxy;
    EXPECT_EQ(sample(m, "qvfrp_proxy_connections_total", {{"proxy", e.proxy}, {"result", "served"}}), e.served)
        << e.proxy;
    EXPECT_EQ(sample(m, "qvfrp_proxy_connections_total", {{"proxy", e.proxy}, {"result", "failed"}}), 0) << e.proxy;
    EXPECT_EQ(sample(m, "qvfrp_proxy_reconnects_total", {{"proxy", e.proxy}}), 0) << e.proxy;
    // No health check is set: no health sample.
    EXPECT_EQ(sample(m, "qvfrp_proxy_health", {{"proxy", e.proxy}}), -1) << e.proxy;
  }
  q.signal(SIGTERM);
  EXPECT_EQ(q.wait(10s), 0);
}

// A proxy with a health check and one without: the health gauge follows
// the check (1, then 0 while the service is down and the proxy withdrawn,
// then 1 again), the other has none; the registration after the
// withdrawal counts as a reconnect.
TEST(AdminMetrics, HealthGaugeFollowsTheCheck) {
  QV_NEED_LOOPBACK_SERVER();
  qvinterop::LoopbackServer server;
  // The port is settled up front because the configuration names it and the service must later
  // return on the same one.
  const int local_port = qvtest::refused_port();
  // Held by pointer so that the service can be taken away and replaced while qvfrp runs.
  auto service = std::make_unique<qvinterop::LocalService>(qvinterop::LocalService::echo(), local_port);
  qvinterop::LocalService plain(qvinterop::LocalService::echo());
  qvtest::TempDir dir;
  const std::string config = dir.file("tunnels.json");
  qvtest::write_file(config, "{\"server_addr\":\"127.0.0.1\",\"server_port\":" + std::to_string(server.port()) +
                                 ",\"token\":\"" + qvinterop::kToken +
                                 "\",\"proxies\":[{\"name\":\"web\",\"local_port\":" + std::to_string(local_port) +
                                 ",\"health_check_type\":\"tcp\",\"health_check_interval_s\":1},{\"name\":\"plain\","
                                 "\"local_port\":" +
                                 std::to_string(plain.port()) + "}]}");
  qvtest::QvfrpProcess q({"run", config, "--admin", "unix:" + dir.file("admin.sock")}, dir);
  const std::string where = qvadmin::endpoint_of(q);
  ASSERT_FALSE(where.empty()) << q.err();
  // Polls until the exact line is present, for up to 20 seconds. The newlines around it keep a
  // value of 1 from matching the start of a longer number.
  auto metrics_show = [&](const std::string &line) {
    return wait_until([&] { return get(where, "/metrics").body.find("\n" + line + "\n") != std::string::npos; },
                      20000);
  };
  ASSERT_TRUE(metrics_show("qvfrp_proxy_health{proxy=\"web\"} 1")) << get(where, "/metrics").body;
  rapidjson::Document m = parse_with_prometheus(get(where, "/metrics").body, dir);
  ASSERT_TRUE(m.IsObject());
  EXPECT_STREQ(m["types"]["qvfrp_proxy_health"].GetString(), "gauge");
  EXPECT_EQ(sample(m, "qvfrp_proxy_health", {{"proxy", "web"}}), 1);
  EXPECT_EQ(sample(m, "qvfrp_proxy_health", {{"proxy", "plain"}}), -1);
  // The first registration is not a reconnect, so the counter starts at 0.
  EXPECT_EQ(sample(m, "qvfrp_proxy_reconnects_total", {{"proxy", "web"}}), 0);

  // Destroying the service makes the next tcp checks, one second apart, fail.
  service.reset();
  ASSERT_TRUE(metrics_show("qvfrp_proxy_health{proxy=\"web\"} 0")) << get(where, "/metrics").body;
  m = parse_with_prometheus(get(where, "/metrics").body, dir);
  EXPECT_EQ(sample(m, "qvfrp_proxy_connected", {{"proxy", "web"}}), 0);
  // The proxy without a check must not be drawn into the withdrawal of the other.
  EXPECT_EQ(sample(m, "qvfrp_proxy_connected", {{"proxy", "plain"}}), 1);

  service = std::make_unique<qvinterop::LocalService>(qvinterop::LocalService::echo(), local_port);
  ASSERT_TRUE(metrics_show("qvfrp_proxy_health{proxy=\"web\"} 1")) << get(where, "/metrics").body;
  // A passing check and the finished registration are separate events, so both are awaited before
  // the reconnect counter is read.
  ASSERT_TRUE(metrics_show("qvfrp_proxy_connected{proxy=\"web\"} 1")) << get(where, "/metrics").body;
  m = parse_with_prometheus(get(where, "/metrics").body, dir);
  // One withdrawal and one new registration give exactly 1, while plain, never withdrawn, stays at
  // 0.
  EXPECT_EQ(sample(m, "qvfrp_proxy_reconnects_total", {{"proxy", "web"}}), 1);
  EXPECT_EQ(sample(m, "qvfrp_proxy_reconnects_total", {{"proxy", "plain"}}), 0);
  EXPECT_EQ(sample(m, "qvfrp_proxy_health", {{"proxy", "plain"}}), -1);
  q.signal(SIGTERM);
  EXPECT_EQ(q.wait(10s), 0);
}

}  // namespace
