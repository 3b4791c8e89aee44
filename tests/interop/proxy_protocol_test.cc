// The PROXY protocol header through the Go loopback server, which fills
// StartWorkConn's addresses from the user's connection as frp servers do:
// the local service learns the user's port and the public port.
#include "interop/loopback.h"

namespace qvinterop {
namespace {

class InteropProxyProtocol : public MuxModes {};

TEST_P(InteropProxyProtocol, LocalServiceSeesTheUsersEnd) {
  QV_NEED_LOOPBACK_SERVER();
  std::promise<std::string> first;
  auto first_f = first.get_future();
  Rig rig({}, [&](int fd) {
    // The header line, then the user's bytes are echoed.
    std::string line;
    char ch;
    while (line.size() < 108 && recv(fd, &ch, 1, 0) == 1) {
      line += ch;
      if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) break;
    }
    first.set_value(line);
    echo_handler(fd);
  }, [](TunnelOptions &o) { o.proxy_protocol = "v1"; });
  ASSERT_NE(rig.port, 0);
  UniqueFd user = connect_local(rig.port);
  ASSERT_TRUE(user.valid());
  sockaddr_in me{};
  socklen_t len = sizeof me;
  ASSERT_EQ(getsockname(user.get(), reinterpret_cast<sockaddr *>(&me), &len), 0);
  ASSERT_TRUE(send_all(user.get(), "ping"));
  char back[4];
  ASSERT_TRUE(read_all(user.get(), back, sizeof back));
  EXPECT_EQ(std::string(back, 4), "ping");
  ASSERT_EQ(first_f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(first_f.get(), "PROXY TCP4 127.0.0.1 127.0.0.1 " + std::to_string(ntohs(me.sin_port)) + " " +
                               std::to_string(rig.port) + "\r\n");
}

QV_MUX_MODES(InteropProxyProtocol);

}  // namespace
}  // namespace qvinterop
