// The PROXY protocol header through whole work connections: it comes
// first, with the user's first bytes in the same read when they are here,
// alone and at once when the local service speaks first, and nginx behind
// the tunnel logs the user's address for both versions, IPv4 and IPv6.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "client/fault_fixture.h"
#include "client/script_server.h"
#include "client/test_peers.h"
#include "support/test_support.h"

namespace {

using namespace qvtest;

std::string start_body(const std::string &src, int src_port, const std::string &dst, int dst_port) {
  return R"({"proxy_name":"web","src_addr":")" + src + R"(","dst_addr":")" + dst +
         R"(","src_port":)" + std::to_string(src_port) + R"(,"dst_port":)" +
         std::to_string(dst_port) + R"(,"error":""})";
}

// StartWorkConn as one message's bytes on the stream (work streams are
// not encrypted).
std::string message(char type, const std::string &body) {
  std::string m(kMsgHeaderSize, '\0');
  m[0] = type;
  for (int i = 0; i < 8; ++i) m[1 + i] = static_cast<char>(static_cast<uint64_t>(body.size()) >> (56 - 8 * i));
  return m + body;
}

// A server that registers the proxy and asks for one work connection per
// entry of bodies; each work connection gets its StartWorkConn (and, with
// with_data, the user's first bytes in the same frame) and then runs work.
ScriptServer::Script serve_users(std::vector<std::string> bodies, std::string first_bytes,
                                 std::function<void(ScriptConn &, int)> work) {
  auto next = std::make_shared<std::atomic<int>>(0);
  return [bodies, first_bytes, work, next](ScriptConn &c) {
    char first = c.open();
    if (first == 'o') {
      if (!c.register_proxy()) return;
      for (size_t i = 0; i < bodies.size(); ++i)
        if (!c.send_msg('r', "{}")) return;
      c.serve(30000);
      return;
    }
    if (first != 'w') return;
    const int i = (*next)++;
    if (i >= static_cast<int>(bodies.size())) return;
    if (!c.send_stream(message('s', bodies[i]) + first_bytes)) return;
    work(c, i);
  };
}

struct Version {
  const char *name;
  const char *setting;
  std::string header;  // for 203.0.113.7:40123 -> 198.51.100.2:6000
};

void PrintTo(const Version &v, std::ostream *os) { *os << v.name; }

class ProxyProtocolSession : public ::testing::TestWithParam<Version> {};

// The user's first bytes came with StartWorkConn: the local service's first
// read holds the header and those bytes together, and nothing else.
TEST_P(ProxyProtocolSession, HeaderAndFirstBytesInOneRead) {
  const Version &v = GetParam();
  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  std::mutex mu;
  std::string first_read;
  std::atomic<bool> read_done{false}, done{false};
  ScriptServer srv(serve_users({start_body("203.0.113.7", 40123, "198.51.100.2", 6000)}, request,
                               [&](ScriptConn &c, int) {
                                 c.pause(3000);
                                 done = true;
                               }));
  LocalService local([&](int fd) {
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    std::lock_guard<std::mutex> g(mu);
    if (n > 0) first_read.assign(buf, static_cast<size_t>(n));
    read_done = true;
  });
  ClientRun run(srv.port(), local.port(), {}, short_sleep,
                [&](qv_frp_client *c) { ASSERT_EQ(qv_frp_set_proxy_protocol(c, v.setting), 0); });
  ASSERT_TRUE(wait_until([&] { return read_done.load(); }, 10000)) << run.error();
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(first_read, v.header + request);
}

// A local service that speaks first (SSH, SMTP) gets the header at once,
// before the user has said anything, and the user hears it.
TEST_P(ProxyProtocolSession, HeaderAloneWhenTheServiceSpeaksFirst) {
  const Version &v = GetParam();
  std::mutex mu;
  std::string header;
  std::atomic<bool> banner_heard{false};
  ScriptServer srv(serve_users({start_body("203.0.113.7", 40123, "198.51.100.2", 6000)}, "",
                               [&](ScriptConn &c, int) {
                                 std::string banner;
                                 banner_heard = c.read_stream(&banner, 9, 10000) && banner == "SSH-2.0-\n";
                               }));
  LocalService local([&](int fd) {
    std::string got(v.header.size(), '\0');
    size_t n = 0;
    while (n < got.size()) {
      ssize_t r = recv(fd, got.data() + n, got.size() - n, 0);
      if (r <= 0) break;
      n += static_cast<size_t>(r);
    }
    {
      std::lock_guard<std::mutex> g(mu);
      header = got.substr(0, n);
    }
    write_all(fd, "SSH-2.0-\n", 9);
    char b;
    recv(fd, &b, 1, 0);
  });
  ClientRun run(srv.port(), local.port(), {}, short_sleep,
                [&](qv_frp_client *c) { ASSERT_EQ(qv_frp_set_proxy_protocol(c, v.setting), 0); });
  ASSERT_TRUE(wait_until([&] { return banner_heard.load(); }, 10000)) << run.error();
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(header, v.header);
}

INSTANTIATE_TEST_SUITE_P(
    Versions, ProxyProtocolSession,
    ::testing::Values(Version{"v1", "v1", "PROXY TCP4 203.0.113.7 198.51.100.2 40123 6000\r\n"},
                      Version{"v2", "v2",
                              std::string("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c"
                                          "\xcb\x00\x71\x07\xc6\x33\x64\x02\x9c\xbb\x17\x70",
                                          28)}),
    [](const ::testing::TestParamInfo<Version> &i) { return std::string(i.param.name); });

TEST(ProxyProtocolSetting, RefusesOtherTexts) {
  qv_frp_options o = run_options(1, 1);
  qv_frp_client *c = nullptr;
  ASSERT_EQ(qv_frp_open(&c, &o), 0);
  EXPECT_EQ(qv_frp_set_proxy_protocol(c, "v3"), QV_FRP_EINVAL);
  EXPECT_STREQ(qv_frp_strerror(c), "proxy_protocol must be \"v1\", \"v2\" or empty");
  EXPECT_EQ(qv_frp_set_proxy_protocol(c, "v2"), 0);
  EXPECT_EQ(qv_frp_set_proxy_protocol(c, nullptr), 0);
  EXPECT_EQ(qv_frp_set_proxy_protocol(nullptr, "v1"), QV_FRP_EINVAL);
  qv_frp_close(&c);
}

// ---- nginx behind the tunnel ----

constexpr char kNginx[] = "/usr/sbin/nginx";

// nginx on 127.0.0.1 with a PROXY protocol listener, logging the address
// the header named; stopped at the end.
class Nginx {
 public:
  Nginx() {
    port_ = refused_port();
    mkdir(dir_.file("tmp").c_str(), 0700);
    const bool root = geteuid() == 0;
    write_file(dir_.file("nginx.conf"),
               std::string(root ? "user root;\n" : "") +
                   "worker_processes 1;\n"
                   "daemon off;\n"
                   "error_log " + dir_.file("error.log") + ";\n"
                   "pid " + dir_.file("nginx.pid") + ";\n"
                   "events { worker_connections 64; }\n"
                   "http {\n"
                   "  log_format pp '$proxy_protocol_addr $proxy_protocol_port';\n"
                   "  access_log " + dir_.file("access.log") + " pp;\n"
                   "  client_body_temp_path " + dir_.file("tmp") + "/body;\n"
                   "  proxy_temp_path " + dir_.file("tmp") + "/proxy;\n"
                   "  fastcgi_temp_path " + dir_.file("tmp") + "/fastcgi;\n"
                   "  uwsgi_temp_path " + dir_.file("tmp") + "/uwsgi;\n"
                   "  scgi_temp_path " + dir_.file("tmp") + "/scgi;\n"
                   "  server {\n"
                   "    listen 127.0.0.1:" + std::to_string(port_) + " proxy_protocol;\n"
                   "    location / { return 200 \"hello $proxy_protocol_addr\\n\"; }\n"
                   "  }\n"
                   "}\n");
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // nginx goes with the test, however it ends
      execl(kNginx, kNginx, "-p", dir_.path().c_str(), "-c", dir_.file("nginx.conf").c_str(),
            static_cast<char *>(nullptr));
      _exit(127);
    }
    ok_ = pid_ > 0 && wait_until([&] { return listening(); }, 10000);
  }
  ~Nginx() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st = 0;
      waitpid(pid_, &st, 0);
    }
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  std::string access_log() const { return read_file(dir_.file("access.log")); }
  std::string error_log() const { return read_file(dir_.file("error.log")); }

 private:
  bool listening() const {
    int fd = qvloop::dial(port_);
    if (fd < 0) return false;
    close(fd);
    return true;
  }
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool ok_ = false;
};

// nginx with "listen ... proxy_protocol" behind the tunnel logs the user's
// address and port that StartWorkConn named, with either version and for
// IPv4 and IPv6 users, and answers through the tunnel.
TEST(ProxyProtocolNginx, LogsTheUsersAddress) {
  if (access(kNginx, X_OK) != 0) GTEST_SKIP() << "nginx not installed (Debian package nginx-light)";
  Nginx nginx;
  ASSERT_TRUE(nginx.ok()) << nginx.error_log();
  const std::vector<std::string> bodies = {start_body("203.0.113.7", 40123, "198.51.100.2", 6000),
                                           start_body("2001:db8::7", 50123, "2001:db8::2", 6000)};
  for (const char *version : {"v1", "v2"}) {
    SCOPED_TRACE(version);
    std::atomic<int> answered{0};
    ScriptServer srv(serve_users(bodies, "GET / HTTP/1.0\r\nHost: x\r\n\r\n", [&](ScriptConn &c, int i) {
      // The answer names the address nginx took from the header.
      const std::string want = i == 0 ? "hello 203.0.113.7\n" : "hello 2001:db8::7\n";
      std::string got;
      frpwire::Header h;
      std::string payload;
      while (got.find(want) == std::string::npos && c.read_frame(&h, &payload, 10000))
        if (h.type == frpwire::kData) got += payload;
      if (got.find(want) != std::string::npos) ++answered;
    }));
    ClientRun run(srv.port(), nginx.port(), {}, short_sleep,
                  [&](qv_frp_client *c) { ASSERT_EQ(qv_frp_set_proxy_protocol(c, version), 0); });
    EXPECT_TRUE(wait_until([&] { return answered.load() == 2; }, 15000))
        << run.error() << "\n" << nginx.error_log();
  }
  const std::string log = nginx.access_log();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4) << log;
  size_t v4 = 0, v6 = 0;
  for (size_t at = 0; (at = log.find("203.0.113.7 40123\n", at)) != std::string::npos; ++at) ++v4;
  for (size_t at = 0; (at = log.find("2001:db8::7 50123\n", at)) != std::string::npos; ++at) ++v6;
  EXPECT_EQ(v4, 2u) << log;
  EXPECT_EQ(v6, 2u) << log;
}

}  // namespace
