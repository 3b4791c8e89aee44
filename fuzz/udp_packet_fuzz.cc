// Fuzzes the udp side of a work connection. First byte even: the input is
// a UdpPacket body for the reader, and whatever it accepts must come back
// the same through the writer; a body the compact reader takes must read
// the same through the JSON reader (spaced out, so that only it can). Odd: the input is stream bytes fed to a
// UdpRelay in pieces, between serves, with a local UDP service on
// 127.0.0.1; the relay's limits and its descriptors are checked.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "udp/udp_packet.h"
#include "udp/udp_relay.h"
#include "wire/codec.h"

using qvutil::UniqueFd;

namespace {

int open_fds() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

bool same_address(const sockaddr_storage &a, socklen_t al, const sockaddr_storage &b, socklen_t bl) {
  if (al != bl || a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto &x = reinterpret_cast<const sockaddr_in &>(a);
    const auto &y = reinterpret_cast<const sockaddr_in &>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  const auto &x = reinterpret_cast<const sockaddr_in6 &>(a);
  const auto &y = reinterpret_cast<const sockaddr_in6 &>(b);
  return x.sin6_port == y.sin6_port && memcmp(&x.sin6_addr, &y.sin6_addr, 16) == 0;
}

// The body with a space after every ':' and ',' outside strings.
std::vector<char> spaced(const char *text, size_t n) {
  std::vector<char> out;
  bool in_string = false, escaped = false;
  for (size_t i = 0; i < n; ++i) {
    const char ch = text[i];
    out.push_back(ch);
    if (in_string) {
      if (escaped) escaped = false;
      else if (ch == '\\') escaped = true;
      else if (ch == '"') in_string = false;
    } else if (ch == '"') {
      in_string = true;
    } else if (ch == ':' || ch == ',') {
      out.push_back(' ');
    }
  }
  return out;
}

void body_case(const uint8_t *data, size_t size) {
  static std::vector<uint8_t> payload(kUdpMaxDatagram);
  std::vector<char> text(data, data + size);
  text.push_back(0);
  sockaddr_storage user{};
  socklen_t user_len = 0;
  size_t n = 0;
  const size_t cap = size % 2 ? kUdpMaxDatagram : 64;  // a small room now and then
  if (udp_packet_parse_plain(text.data(), size, payload.data(), cap, &n, &user, &user_len)) {
    std::vector<char> other = spaced(text.data(), size);
    const size_t other_len = other.size();
    other.push_back(0);
    static std::vector<uint8_t> other_payload(kUdpMaxDatagram);
    sockaddr_storage other_user{};
    socklen_t other_user_len = 0;
    size_t other_n = 0;
    QV_FUZZ_CHECK(udp_packet_parse(other.data(), other_len, other_payload.data(), cap, &other_n, &other_user,
                                   &other_user_len) == UdpParse::Ok);
    QV_FUZZ_CHECK(other_n == n && memcmp(other_payload.data(), payload.data(), n) == 0);
    QV_FUZZ_CHECK(other_user_len == user_len && memcmp(&other_user, &user, user_len) == 0);
  }
  if (udp_packet_parse(text.data(), size, payload.data(), cap, &n, &user, &user_len) != UdpParse::Ok)
    return;
  QV_FUZZ_CHECK(n <= cap);
  QV_FUZZ_CHECK(user.ss_family == AF_INET || user.ss_family == AF_INET6);
  std::vector<char> out(kFrpMaxBody + 1);
  const size_t len = udp_packet_encode(payload.data(), n, reinterpret_cast<sockaddr *>(&user), user_len,
                                       out.data(), kFrpMaxBody);
  QV_FUZZ_CHECK(len <= kFrpMaxBody);
  if (len == 0) {
    QV_FUZZ_CHECK(n > 7000);  // only a datagram too large for one body is refused
    return;
  }
  out[len] = 0;
  std::vector<uint8_t> again(kUdpMaxDatagram);
  sockaddr_storage user2{};
  socklen_t user2_len = 0;
  size_t n2 = 0;
  QV_FUZZ_CHECK(udp_packet_parse(out.data(), len, again.data(), again.size(), &n2, &user2, &user2_len) ==
                UdpParse::Ok);
  QV_FUZZ_CHECK(n2 == n && memcmp(again.data(), payload.data(), n) == 0);
  QV_FUZZ_CHECK(same_address(user, user_len, user2, user2_len));
}

void relay_case(const uint8_t *data, size_t size) {
  static UniqueFd local;
  static sockaddr_in addr{};
  if (!local.valid()) {
    local.reset(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QV_FUZZ_CHECK(bind(local.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0);
    socklen_t len = sizeof addr;
    getsockname(local.get(), reinterpret_cast<sockaddr *>(&addr), &len);
  }
  const int fds_before = open_fds();
  {
    UdpLimits limits;
    limits.idle_ms = 50;
    limits.max_sockets = 4;
    limits.ping_ms = 20;
    auto relay = UdpRelay::make(reinterpret_cast<sockaddr *>(&addr), sizeof addr, limits, false, 0);
    QV_FUZZ_CHECK(relay != nullptr);
    // Pieces: each byte of the input after the first sets the next piece's
    // size from what follows; the clock moves 7 ms per piece.
    size_t at = 1;
    int64_t now = 0;
    bool framed = true;
    while (at < size && framed) {
      const size_t piece = 1 + data[at] % 64;
      ++at;
      const size_t n = std::min(piece, size - at);
      framed = relay->feed(data + at, n, now);
      at += n;
      now += 7;
      // The service answers every datagram it got (to the relay's socket).
      char buf[2048];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      for (int k = 0; k < 8; ++k) {
        ssize_t r = recvfrom(local.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
        if (r < 0) break;
        sendto(local.get(), buf, static_cast<size_t>(r), 0, reinterpret_cast<sockaddr *>(&from), fl);
      }
      relay->serve(now);
      QV_FUZZ_CHECK(relay->sockets() <= limits.max_sockets);
      QV_FUZZ_CHECK(relay->out_len() <= UdpRelay::kOutboxHigh + kFrpMsgHeaderSize + kFrpMaxBody);
      QV_FUZZ_CHECK(relay->next_deadline_ms() > now);
      // The outbox holds whole frames of UdpPacket or Ping, bodies in the limit.
      const uint8_t *p = relay->out();
      size_t left = relay->out_len();
      while (left > 0) {
        QV_FUZZ_CHECK(left >= kFrpMsgHeaderSize);
        QV_FUZZ_CHECK(p[0] == kFrpMsgUdpPacket || p[0] == kFrpMsgPing);
        const uint64_t len = frp_decode_msg_len(p);
        QV_FUZZ_CHECK(len <= kFrpMaxBody && left >= kFrpMsgHeaderSize + len);
        p += kFrpMsgHeaderSize + len;
        left -= kFrpMsgHeaderSize + len;
      }
      relay->consume(relay->out_len());
    }
  }
  // Every user socket and the epoll descriptor are closed with the relay.
  QV_FUZZ_CHECK(open_fds() == fds_before);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0)
    body_case(data + 1, size - 1);
  else
    relay_case(data, size);
  return 0;
}
