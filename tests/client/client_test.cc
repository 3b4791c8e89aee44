// The client object: opening with its checks, defaults and limits, the
// accessors and their null-client answers, the health check, the TLS
// setters, disconnect, and reading the texts while another thread writes them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "client/control_stream.h"
#include "wire/mux.h"
#include "test_peers.h"

namespace {

using namespace qvtest;

// The baseline for the tests here: the three fields set are the ones whose bad values open
// refuses, and o{} leaves the others zero or null. Each test changes a fresh copy, so a refusal or
// a changed value comes from that change alone.
qv_frp_options valid_options() {
  qv_frp_options o{};
  o.server_addr = "frp.example.test";
  o.proxy_name = "web";
  o.local_port = 8080;
  return o;
}

// An open client, by default of valid_options().
struct Client : ClientHandle {
  explicit Client(const qv_frp_options &o = valid_options()) : ClientHandle(o) {}
};

// Each case spoils one field of otherwise valid options, so no other field can be the reason for
// the refusal.
TEST(Open, RejectsBadArguments) {
  struct Case {
    const char *name;
    std::function<void(qv_frp_options &)> spoil;
  } cases[] = {
      {"null server_addr", [](auto &o) { o.server_addr = nullptr; }},
      {"empty server_addr", [](auto &o) { o.server_addr = ""; }},
      {"null proxy_name", [](auto &o) { o.proxy_name = nullptr; }},
      {"empty proxy_name", [](auto &o) { o.proxy_name = ""; }},
      {"local_port 0", [](auto &o) { o.local_port = 0; }},
      {"local_port negative", [](auto &o) { o.local_port = -1; }},
  };
  // A value that is neither null nor a real client and is never dereferenced. If h started as
  // null, a refused open that wrote null into it would look the same as one that left it alone.
  auto *sentinel = reinterpret_cast<qv_frp_client *>(0x1);
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.name);
    qv_frp_options o = valid_options();
    tc.spoil(o);
    qv_frp_client *h = sentinel;
    EXPECT_EQ(qv_frp_open(&h, &o), QV_FRP_EINVAL);
    EXPECT_EQ(h, sentinel);
  }
  // The options are valid again here, so the null handle pointer is the only thing left to refuse.
  qv_frp_options o = valid_options();
  EXPECT_EQ(qv_frp_open(nullptr, &o), QV_FRP_EINVAL);
  qv_frp_client *h = sentinel;
  EXPECT_EQ(qv_frp_open(&h, nullptr), QV_FRP_EINVAL);
  EXPECT_EQ(h, sentinel);
}

// Opens one client per case and compares the stored field. A cut must not split a UTF-8 character:
// user keeps at most 127 bytes, and user_e has 126 letters before the two bytes of its character,
// so a plain cut would keep the first byte alone. The expected text is therefore 126 bytes, not
// 127. The proxy_name case does the same at 255, with one of three bytes fitting.
TEST(Open, CopiesOptionsWithDefaultsAndLimits) {
  // Each length is above the limit it is used against: 300 against 255, 200 against 127, 100
  // against 63 and 40 against 31. The options only point into these strings, so they must outlive
  // the loop below.
  const std::string s300(300, 's'), s200(200, 'u'), s100(100, 'i'), s40(40, 't');
  // Texts whose limit falls inside a character: the cut comes before it.
  const std::string user_e = std::string(126, 'u') + "\xc3\xa9u", name_euro = std::string(254, 'p') + "\xe2\x82\xac";
  // set changes the options before the open, and get reads the field back from the opened client
  // as text, so that numbers, flags and strings share one comparison.
  struct Case {
    const char *name;
    std::function<void(qv_frp_options &)> set;
    std::function<std::string(const qv_frp_client &)> get;
    std::string expect;
  } cases[] = {
      {"server_port 0", [](auto &o) { o.server_port = 0; }, [](auto &c) { return std::to_string(c.server_port); }, "7000"},
      {"server_port -5", [](auto &o) { o.server_port = -5; }, [](auto &c) { return std::to_string(c.server_port); }, "7000"},
      {"server_port 7100", [](auto &o) { o.server_port = 7100; }, [](auto &c) { return std::to_string(c.server_port); }, "7100"},
      {"null token", [](auto &o) { o.token = nullptr; }, [](auto &c) { return std::string(c.token); }, ""},
      {"null user", [](auto &o) { o.user = nullptr; }, [](auto &c) { return std::string(c.user); }, ""},
      {"null proxy_type", [](auto &o) { o.proxy_type = nullptr; }, [](auto &c) { return std::string(c.proxy_type); }, "tcp"},
      {"proxy_type https", [](auto &o) { o.proxy_type = "https"; }, [](auto &c) { return std::string(c.proxy_type); }, "https"},
      {"null local_ip", [](auto &o) { o.local_ip = nullptr; }, [](auto &c) { return std::string(c.local_ip); }, "127.0.0.1"},
      {"null custom_domain", [](auto &o) { o.custom_domain = nullptr; }, [](auto &c) { return std::string(c.custom_domain); }, ""},
      {"null subdomain", [](auto &o) { o.subdomain = nullptr; }, [](auto &c) { return std::string(c.subdomain); }, ""},
      {"long server_addr", [&](auto &o) { o.server_addr = s300.c_str(); }, [](auto &c) { return std::string(c.server_addr); }, s300.substr(0, 255)},
      {"long token", [&](auto &o) { o.token = s300.c_str(); }, [](auto &c) { return std::string(c.token); }, s300.substr(0, 255)},
      {"long user", [&](auto &o) { o.user = s200.c_str(); }, [](auto &c) { return std::string(c.user); }, s200.substr(0, 127)},
      {"long proxy_name", [&](auto &o) { o.proxy_name = s300.c_str(); }, [](auto &c) { return std::string(c.proxy_name); }, s300.substr(0, 255)},
      {"long proxy_type", [&](auto &o) { o.proxy_type = s40.c_str(); }, [](auto &c) { return std::string(c.proxy_type); }, s40.substr(0, 31)},
      {"long local_ip", [&](auto &o) { o.local_ip = s100.c_str(); }, [](auto &c) { return std::string(c.local_ip); }, s100.substr(0, 63)},
      {"long custom_domain", [&](auto &o) { o.custom_domain = s300.c_str(); }, [](auto &c) { return std::string(c.custom_domain); }, s300.substr(0, 255)},
      {"long subdomain", [&](auto &o) { o.subdomain = s200.c_str(); }, [](auto &c) { return std::string(c.subdomain); }, s200.substr(0, 127)},
      {"user cut before a 2-byte character", [&](auto &o) { o.user = user_e.c_str(); }, [](auto &c) { return std::string(c.user); }, std::string(126, 'u')},
      {"proxy_name cut before a 3-byte character", [&](auto &o) { o.proxy_name = name_euro.c_str(); }, [](auto &c) { return std::string(c.proxy_name); }, std::string(254, 'p')},
      {"remote_port 0", [](auto &o) { o.remote_port = 0; }, [](auto &c) { return std::to_string(c.remote_port); }, "0"},
      {"numbers unchanged",
       [](auto &o) { o.local_port = 22; o.remote_port = 6000; o.heartbeat_interval = -1; o.heartbeat_timeout = 0; o.pool_count = 5; },
       [](auto &c) { return std::to_string(c.local_port) + "," + std::to_string(c.remote_port) + "," + std::to_string(c.heartbeat_interval) + "," + std::to_string(c.heartbeat_timeout) + "," + std::to_string(c.pool_count); },
       "22,6000,-1,0,5"},
      {"flags", [](auto &o) { o.no_reconnect = 1; o.use_tls = 1; o.verbose = 1; },
       [](auto &c) { return std::to_string(c.no_reconnect) + std::to_string(c.use_tls) + std::to_string(c.verbose); }, "111"},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.name);
    qv_frp_options o = valid_options();
    tc.set(o);
    Client c(o);
    EXPECT_EQ(tc.get(*c.c), tc.expect);
  }
}

TEST(Open, TextsAreCopies) {
  std::string addr = "first.test", token = "secret";
  qv_frp_options o = valid_options();
  o.server_addr = addr.c_str();
  o.token = token.c_str();
  Client c(o);
  // The same length is written over the old text, so the pointers in o still lead to valid memory
  // that now holds only 'x'. A client that had kept the pointers would show that instead of the
  // original text.
  addr.assign(addr.size(), 'x');
  token.assign(token.size(), 'x');
  EXPECT_STREQ(c->server_addr, "first.test");
  EXPECT_STREQ(c->token, "secret");
}

TEST(Accessors, FreshAndNullClients) {
  Client c;
  EXPECT_STREQ(qv_frp_run_id(c.c), "");
  EXPECT_STREQ(qv_frp_strerror(c.c), "");
  EXPECT_EQ(qv_frp_state(c.c), 0);
  EXPECT_EQ(qv_frp_connect_count(c.c), 0);
  // -1 marks "no socket", because 0 is a valid descriptor number.
  EXPECT_EQ(c->sock, -1);
  EXPECT_EQ(c->tls_handshake_limit_ms, kTlsHandshakeLimitMs);

  // The fields are written directly in place of a session, so the accessors can be checked without
  // a server.
  c->run_id.set("%s", "run-1");
  c->last_error.set("%s", "boom");
  c->connect_count = 2;
  EXPECT_STREQ(qv_frp_run_id(c.c), "run-1");
  EXPECT_STREQ(qv_frp_strerror(c.c), "boom");
  EXPECT_EQ(qv_frp_connect_count(c.c), 2);

  // A null client is told apart from a fresh one by its texts: the run id is null rather than "",
  // and the error text is "null client". The numbers are 0 in both cases.
  EXPECT_EQ(qv_frp_run_id(nullptr), nullptr);
  EXPECT_STREQ(qv_frp_strerror(nullptr), "null client");
  EXPECT_EQ(qv_frp_state(nullptr), 0);
  EXPECT_EQ(qv_frp_connect_count(nullptr), 0);
  EXPECT_EQ(qv_frp_set_tls_ca_file(nullptr, "/x"), QV_FRP_EINVAL);
  EXPECT_EQ(qv_frp_set_tls_server_name(nullptr, "x"), QV_FRP_EINVAL);
  // These calls return nothing to compare; the check is that they come back at all. Close takes
  // the address of the handle, so both a null address and a handle that holds null are tried.
  qv_frp_stop(nullptr);
  qv_frp_close(nullptr);
  qv_frp_client *none = nullptr;
  qv_frp_close(&none);
  EXPECT_EQ(none, nullptr);
}

TEST(Lifecycle, StopIsOneWayAndCloseClearsTheHandle) {
  qv_frp_options o = valid_options();
  qv_frp_client *c = nullptr;
  ASSERT_EQ(qv_frp_open(&c, &o), 0);
  EXPECT_EQ(c->stop_requested.load(), 0u);
  // The second stop must leave the value at 1: it is a flag, not a count of requests.
  qv_frp_stop(c);
  qv_frp_stop(c);
  EXPECT_EQ(c->stop_requested.load(), 1u);
  qv_frp_close(&c);
  EXPECT_EQ(c, nullptr);
  qv_frp_close(&c);  // already null
}

// The state is 1 while the client is registered and its last Pong is no older than the time-out,
// the limit itself included. A time-out of 0 or less means 90 s, and a last_pong of 0 means that
// none has come yet, which still counts as alive.
TEST(State, RegisteredAndHeartbeatAge) {
  struct Case {
    const char *name;
    uint32_t registered;
    int32_t timeout;
    bool no_pong;  // last_pong 0
    int64_t age;   // seconds since the last Pong
    int32_t expect;
  } cases[] = {
      {"not registered", 0, 0, false, 0, 0},
      {"registered, no Pong yet", 1, 0, true, 0, 1},
      {"default 90 s, at 90", 1, 0, false, 90, 1},
      {"default 90 s, at 91", 1, 0, false, 91, 0},
      {"negative means 90, at 90", 1, -4, false, 90, 1},
      {"negative means 90, at 91", 1, -4, false, 91, 0},
      {"10 s, at 10", 1, 10, false, 10, 1},
      {"10 s, at 11", 1, 10, false, 11, 0},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.name);
    qv_frp_options o = valid_options();
    o.heartbeat_timeout = tc.timeout;
    Client c(o);
    c->registered = tc.registered;
    // The age is measured on the client's monotonic clock, fixed here.
    c->monotonic_ms = [] { return int64_t{1000000000}; };
    // last_pong is in milliseconds and age in seconds. With age 11 it becomes 999989000, which is
    // 11000 ms before the fixed clock and past a 10 s time-out, so the state is 0; with age 10 the
    // two are equal and it is 1.
    c->last_pong = tc.no_pong ? 0 : 1000000000 - tc.age * 1000;
    EXPECT_EQ(qv_frp_state(c.c), tc.expect);
  }
}

TEST(TlsSetters, StoreResetAndRefuseTooLong) {
  Client c;
  // Until a name is set, the server address serves as the TLS server name.
  EXPECT_STREQ(tls_server_name(c.c), "frp.example.test");
  EXPECT_EQ(qv_frp_set_tls_server_name(c.c, "cert.example.test"), 0);
  EXPECT_STREQ(tls_server_name(c.c), "cert.example.test");
  EXPECT_EQ(qv_frp_set_tls_ca_file(c.c, "/etc/quenvale/ca.pem"), 0);
  EXPECT_STREQ(c->tls_ca_file, "/etc/quenvale/ca.pem");

  // Exactly as many characters as the capacity, which leaves no room for the terminating null.
  // Unlike the texts given to open, these are refused rather than cut, and the value stored before
  // stays in force.
  std::string long_name(kTlsServerNameCap, 'n'), long_path(kTlsCaFileCap, 'p');
  EXPECT_EQ(qv_frp_set_tls_server_name(c.c, long_name.c_str()), QV_FRP_EINVAL);
  EXPECT_STREQ(qv_frp_strerror(c.c), "TLS server name too long");
  EXPECT_STREQ(tls_server_name(c.c), "cert.example.test");
  EXPECT_EQ(qv_frp_set_tls_ca_file(c.c, long_path.c_str()), QV_FRP_EINVAL);
  EXPECT_STREQ(qv_frp_strerror(c.c), "TLS CA file path too long");
  EXPECT_STREQ(c->tls_ca_file, "/etc/quenvale/ca.pem");
  long_name.pop_back();  // capacity less one fits
  EXPECT_EQ(qv_frp_set_tls_server_name(c.c, long_name.c_str()), 0);
  EXPECT_EQ(tls_server_name(c.c), long_name);

  // Null takes the name back to the server address, and an empty path below clears the CA file.
  EXPECT_EQ(qv_frp_set_tls_server_name(c.c, nullptr), 0);
  EXPECT_STREQ(tls_server_name(c.c), "frp.example.test");
  EXPECT_EQ(qv_frp_set_tls_ca_file(c.c, ""), 0);
  EXPECT_STREQ(c->tls_ca_file, "");
}

// ---- disconnect ----

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// An unconnected socket is enough for these tests: it is a real descriptor whose closing can be
// observed.
int new_socket() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

TEST(Disconnect, NeverConnectedClosesNothing) {
  Client c;
  // Counted after the client is open, so that descriptors opened along with it do not enter the
  // comparison.
  const int fds_before = open_fd_count();
  disconnect(c.c);
  disconnect(c.c);
  EXPECT_EQ(c->sock, -1);
  EXPECT_EQ(open_fd_count(), fds_before);
}

TEST(Disconnect, ReleasesConnectionResourcesAndKeepsTheRest) {
  Client c;
  const int fds_before = open_fd_count();
  c->sock = new_socket();
  const int control = c->sock;

  c->work_conns.slots.assign(6, nullptr);
  c->work_conns.slots[3] = new work_conn{};
  c->work_conns.open = 1;
  work_conn &used = c->work_conns[3];
  used.in_use = 1;
  used.bridging = 1;
  used.fd = new_socket();
  used.local_fd = new_socket();
  used.stream_id = 7;
  const int used_fd = used.fd, used_local = used.local_fd;


  // The control connection on the engine with its stream's cipher on,
  // and a loaded CA chain: released.
  c->mux = mux_new(c->sock, nullptr, false);
  ASSERT_NE(c->mux, nullptr);
  c->control = new ControlStream(c.c, c->mux);
  strcpy(c->token, "secret");
  ASSERT_EQ(c->control->enable_cipher(), 0);
  ASSERT_EQ(c->control->cipher().write_ready, 1u);
  KeyCert ca = make_cert("disconnect test CA", nullptr, true);
  std::string pem = to_pem(ca.cert.get());
  TempDir dir;
  const std::string ca_file = dir.file("ca.pem");
  write_file(ca_file, pem);
  const char *paths[] = {ca_file.c_str()};
  c->trust = tls_trust_load(paths, nullptr);
  ASSERT_NE(c->trust, nullptr);
  c->ca_loaded = 1;

  c->run_id.set("%s", "run-9");
  c->last_error.set("%s", "lost");
  c->registered = 1;
  c->connect_count = 4;
  c->stop_requested = 1;

  disconnect(c.c);

  EXPECT_EQ(c->sock, -1);
  EXPECT_FALSE(is_open(control));
  EXPECT_FALSE(is_open(used_fd));
  EXPECT_FALSE(is_open(used_local));
  // The record is freed (ASan sees its receive buffer freed with it).
  EXPECT_FALSE(c->work_conns.used(3));
  EXPECT_EQ(c->work_conns.open, 0);
  EXPECT_EQ(c->control, nullptr);
  EXPECT_EQ(c->mux, nullptr);
  EXPECT_EQ(c->ca_loaded, 0u);
  EXPECT_EQ(c->trust, nullptr);
  EXPECT_EQ(c->tls_active, 0u);
  EXPECT_STREQ(qv_frp_run_id(c.c), "run-9");
  EXPECT_STREQ(qv_frp_strerror(c.c), "lost");
  EXPECT_EQ(c->registered.load(), 1u);
  EXPECT_EQ(c->connect_count.load(), 4);
  EXPECT_EQ(c->stop_requested.load(), 1u);
  EXPECT_EQ(open_fd_count(), fds_before);

  disconnect(c.c);  // again: harmless
  EXPECT_EQ(open_fd_count(), fds_before);
}

// ---- Reading the texts while the session thread rewrites them ----

// A text that is whole: one repeated letter of one of the two lengths.
bool whole(const char *s, size_t long_len, size_t short_len) {
  size_t n = strlen(s);
  if (n == 0) return true;  // not written yet
  if (n != long_len && n != short_len) return false;
  for (size_t i = 1; i < n; ++i)
    if (s[i] != s[0]) return false;
  // The letter must fit the length too. If a 511-letter 'A' text were caught with the terminator
  // of the 200-letter one already in place, it would be 200 equal letters and pass the checks
  // above, but fail here.
  return (n == long_len && s[0] == 'A') || (n == short_len && s[0] == 'B');
}

// One thread keeps switching both texts between a long and a short form while two others read them
// through the accessors. The forms differ in letter and length, so a mixture of two writes can be
// recognised by whole.
TEST(Concurrency, TextsAreNeverSeenHalfWritten) {
  Client c;
  const std::string err_a(511, 'A'), err_b(200, 'B'), id_a(63, 'A'), id_b(20, 'B');
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) {
      c->last_error.set("%s", (i % 2 ? err_a : err_b).c_str());
      c->run_id.set("%s", (i % 2 ? id_a : id_b).c_str());
      // These are rewritten as well, so that the state and count calls of the readers also run
      // against a writer.
      c->registered = i % 2;
      c->connect_count = i;
    }
    done = true;
  });
  std::vector<std::thread> readers;
  std::atomic<int> torn_total{0};
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      // Counted per thread and added to the shared total once at the end, which keeps the readers
      // from slowing each other down inside the loop.
      int bad = 0;
      while (!done) {
        if (!whole(qv_frp_strerror(c.c), err_a.size(), err_b.size())) ++bad;
        if (!whole(qv_frp_run_id(c.c), id_a.size(), id_b.size())) ++bad;
        (void)qv_frp_state(c.c);
        (void)qv_frp_connect_count(c.c);
      }
      torn_total += bad;
    });
  }
  // The writer sets done as its last step, which is what ends the readers' loops. All threads must
  // be joined before the total is read and before the client and the strings they refer to go out
  // of scope.
  writer.join();
  for (auto &t : readers) t.join();
  EXPECT_EQ(torn_total.load(), 0);
}

}  // namespace
