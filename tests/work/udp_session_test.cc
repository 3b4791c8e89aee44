// A udp proxy through whole sessions against the scripted server: the work
// connection carries UdpPacket messages to a local UDP echo and back, a
// malformed one is dropped without losing the connection, Pings come on an
// idle stream, the status follows the work connection, and a new one asked
// for after the server closed the first carries datagrams again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "client/client.h"
#include "client/fault_fixture.h"
#include "client/script_server.h"
#include "support/test_support.h"
#include "support/udp_echo.h"
#include "util/unique_fd.h"

namespace {

using namespace qvtest;

std::string message(char type, const std::string &body) {
  std::string m(kMsgHeaderSize, '\0');
  m[0] = type;
  for (int i = 0; i < 8; ++i)
    m[1 + i] = static_cast<char>(static_cast<uint64_t>(body.size()) >> (56 - 8 * i));
  return m + body;
}

std::string packet(const std::string &b64, const std::string &ip, int port) {
  return message('u', R"({"c":")" + b64 + R"(","r":{"IP":")" + ip + R"(","Port":)" +
                          std::to_string(port) + R"(,"Zone":""}})");
}

const std::string kStart = R"({"proxy_name":"web","src_addr":"","dst_addr":"","src_port":0,"dst_port":0,"error":""})";

TEST(UdpSession, DatagramsThroughTheWorkConnectionAndAgainAfterItEnds) {
  UdpEcho echo;
  std::atomic<bool> first_ended{false}, release_req{false};
  std::atomic<int> work_index{0};
  std::atomic<bool> ok1{false}, ok2{false}, pinged{false};
  ScriptServer srv([&](ScriptConn &c) {
    char first = c.open();
    if (first == 'o') {
      if (!c.register_proxy()) return;
      // The first ReqWorkConn waits until the test has seen the status
      // without a work connection; the second follows the first's end.
      for (int i = 0; i < 500 && !release_req.load(); ++i) c.pause(10);
      if (!c.send_msg('r', "{}")) return;
      for (int i = 0; i < 1000 && !first_ended.load(); ++i) c.pause(10);
      if (!c.send_msg('r', "{}")) return;
      c.serve(30000);
      return;
    }
    if (first != 'w') return;
    const int k = work_index++;
    // StartWorkConn with a first datagram in the same frame.
    if (!c.send_stream(message('s', kStart) + packet("aGVsbG8=", "203.0.113.7", 40123))) return;
    char type = 0;
    std::string body;
    if (k == 0) {
      bool good = c.read_msg(&type, &body, 10000) && type == 'u' &&
                  body == R"({"c":"aGVsbG8=","r":{"IP":"203.0.113.7","Port":40123,"Zone":""}})";
      // A malformed packet and a foreign message, then another user.
      good = good && c.send_stream(message('u', "{not json") + message('x', "{}") +
                                   packet("d29ybGQ=", "2001:db8::7", 53));
      good = good && c.read_msg(&type, &body, 10000) && type == 'u' &&
             body == R"({"c":"d29ybGQ=","r":{"IP":"2001:db8::7","Port":53,"Zone":""}})";
      ok1 = good;
      // Idle now: the client's Ping comes on the stream.
      pinged = good && c.read_msg(&type, &body, 10000) && type == 'h' && body == "{}";
      first_ended = true;
      return;  // the connection closes
    }
    ok2 = c.read_msg(&type, &body, 10000) && type == 'u' &&
          body == R"({"c":"aGVsbG8=","r":{"IP":"203.0.113.7","Port":40123,"Zone":""}})";
    c.serve(30000);
  });
  ClientRun run(
      srv.port(), echo.port(), [](qv_frp_options &o) {
        o.proxy_type = "udp";
        o.heartbeat_timeout = 60;  // the control script does not answer while it waits
      }, short_sleep,
      [](qv_frp_client *c) { c->udp_ping_ms = 300; });
  // Registered, but no work connection relays yet: not connected.
  ASSERT_TRUE(wait_until([&] { return run.connects() == 1; }, 10000)) << run.error();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(qv_frp_state(run.client()), 0);
  release_req = true;
  ASSERT_TRUE(wait_until([&] { return qv_frp_state(run.client()) == 1; }, 10000)) << run.error();
  ASSERT_TRUE(wait_until([&] { return first_ended.load(); }, 20000));
  EXPECT_TRUE(ok1.load());
  EXPECT_TRUE(pinged.load());
  ASSERT_TRUE(wait_until([&] { return ok2.load(); }, 20000)) << run.error();
  EXPECT_EQ(qv_frp_state(run.client()), 1);
  EXPECT_EQ(run.connects(), 1);  // the control session was never lost
  EXPECT_EQ(srv.stats().work_conns.load(), 2);
  // Three datagrams of 5 bytes reached the local service and their echoes
  // came back; the malformed packet counts for nothing.
  qv_frp_stats st{};
  ASSERT_EQ(qv_frp_get_stats(run.client(), &st, sizeof st), QV_FRP_OK);
  EXPECT_EQ(st.bytes_to_local, 15u);
  EXPECT_EQ(st.bytes_from_local, 15u);
}

}  // namespace
