#include "udp/udp_visitor.h"

#include <errno.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "udp/udp_packet.h"
#include "wire/codec.h"

namespace {

// Datagrams read from the bind port per serve, so that a flood of users
// leaves the session its turn.
constexpr int kReadsPerServe = 64;
constexpr size_t kOutboxCap = UdpVisitorRelay::kOutboxHigh + kFrpMsgHeaderSize + kFrpMaxBody;
static_assert(kFrpMsgHeaderSize == 9, "the header buffer");

}  // namespace

std::unique_ptr<UdpVisitorRelay> UdpVisitorRelay::make(int bound, bool verbose) {
  try {
    std::unique_ptr<UdpVisitorRelay> r(new UdpVisitorRelay(bound, verbose));
    if (!r->epoll_.valid()) return nullptr;
    epoll_event ev{};
    ev.events = EPOLLIN;
    if (epoll_ctl(r->epoll_.get(), EPOLL_CTL_ADD, bound, &ev) != 0) return nullptr;
    return r;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

UdpVisitorRelay::UdpVisitorRelay(int bound, bool verbose)
    : epoll_(epoll_create1(EPOLL_CLOEXEC)),
      bound_(bound),
      verbose_(verbose),
      body_(kUdpMaxBodyIn + 1),
      datagram_(kUdpMaxDatagram),
      out_(kOutboxCap) {}

void UdpVisitorRelay::consume(size_t n) {
  n = std::min(n, out_len_);
  out_off_ += n;
  out_len_ -= n;
  if (out_len_ == 0) out_off_ = 0;
}

bool UdpVisitorRelay::feed(const uint8_t *p, size_t n, int64_t) {
  while (n > 0) {
    if (head_len_ < kFrpMsgHeaderSize) {
      const size_t take = std::min(kFrpMsgHeaderSize - head_len_, n);
      memcpy(head_ + head_len_, p, take);
      head_len_ += take;
      p += take;
      n -= take;
      if (head_len_ < kFrpMsgHeaderSize) break;
      body_want_ = frp_decode_msg_len(head_);
      body_len_ = 0;
      if (body_want_ > kUdpMaxBodyIn) {
        if (verbose_)
          fprintf(stderr, "[frp] sudp visitor: message 0x%02x of %llu bytes is over the limit\n", head_[0],
                  static_cast<unsigned long long>(body_want_));
        return false;
      }
    } else {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(body_want_ - body_len_, n));
      if (head_[0] == kFrpMsgUdpPacket) memcpy(body_.data() + body_len_, p, take);
      body_len_ += take;
      p += take;
      n -= take;
    }
    if (body_len_ == body_want_) {
      on_message();
      head_len_ = 0;
      body_want_ = body_len_ = 0;
    }
  }
  return true;
}

// An answer for one user: sent from the bind port to the address it names;
// one the socket would not take now is dropped, as a network would.
void UdpVisitorRelay::on_message() {
  if (head_[0] != kFrpMsgUdpPacket) {
    ++counters_.skipped;  // the proxy side's Pings
    return;
  }
  body_[body_len_] = 0;
  sockaddr_storage user;
  socklen_t user_len = 0;
  size_t len = 0;
  const UdpParse r =
      udp_packet_parse(body_.data(), body_len_, datagram_.data(), datagram_.size(), &len, &user, &user_len);
  if (r != UdpParse::Ok) {
    ++counters_.malformed;
    if (verbose_) fprintf(stderr, "[frp] sudp visitor: dropped an answer: %s\n", udp_parse_text(r));
    return;
  }
  ssize_t sent;
  do {
    sent = sendto(bound_, datagram_.data(), len, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&user),
                  user_len);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    ++counters_.dropped_local;
    return;
  }
  ++counters_.to_local;
  counters_.bytes_to_local += len;
}

bool UdpVisitorRelay::queue_packet(const uint8_t *payload, size_t n, const sockaddr_storage &user,
                                   socklen_t user_len) {
  if (out_off_ + out_len_ + kFrpMsgHeaderSize + kFrpMaxBody > out_.size() && out_off_ > 0) {
    memmove(out_.data(), out_.data() + out_off_, out_len_);
    out_off_ = 0;
  }
  const size_t at = out_off_ + out_len_;
  if (at + kFrpMsgHeaderSize > out_.size()) return false;
  char *body = reinterpret_cast<char *>(out_.data() + at + kFrpMsgHeaderSize);
  const size_t room = std::min(kFrpMaxBody, out_.size() - at - kFrpMsgHeaderSize);
  const size_t len = udp_packet_encode(payload, n, reinterpret_cast<const sockaddr *>(&user), user_len, body, room);
  if (len == 0) return false;
  frp_encode_msg_header(kFrpMsgUdpPacket, len, out_.data() + at);
  out_len_ += kFrpMsgHeaderSize + len;
  return true;
}

void UdpVisitorRelay::serve(int64_t) {
  for (int i = 0; i < kReadsPerServe && wants_input(); ++i) {
    sockaddr_storage user{};
    socklen_t user_len = sizeof user;
    const ssize_t n = recvfrom(bound_, datagram_.data(), datagram_.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr *>(&user), &user_len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // EAGAIN: nothing left
    }
    if (!queue_packet(datagram_.data(), static_cast<size_t>(n), user, user_len)) {
      ++counters_.dropped_oversize;
      if (verbose_) fprintf(stderr, "[frp] sudp visitor: dropped a %zd-byte datagram (over the message limit)\n", n);
      continue;
    }
    ++counters_.to_server;
    counters_.bytes_to_server += static_cast<size_t>(n);
  }
}
