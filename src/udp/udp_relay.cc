// The udp relay: frp messages from the stream parsed as they arrive (a
// whole UdpPacket where it lies), their datagrams decoded into one batch
// and sent per user socket with sendmmsg; one connected UDP socket per user
// in an epoll set and a least-recently-used list, answers encoded straight
// into the outbox, Pings on a timer. The sockets are edge-triggered in the
// set: an event marks a socket, and it stays marked until a read finds it
// empty, so no socket is read that has not said it is ready, and one left
// with more (the outbox full, its share of a turn used up) is read again
// without a new event.
#include "udp/udp_relay.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "udp/udp_packet.h"
#include "wire/codec.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace {

static_assert(UdpRelay::kSendRoom >= kUdpMaxDatagram, "the largest datagram fits an empty batch");
static_assert(UdpRelay::kBacklogRoom >= kUdpMaxDatagram, "the largest datagram can be kept");
static_assert(UdpRelay::kBacklogMax <= UdpRelay::kSendBatch, "a socket's backlog goes in one call");
// A send interrupted by a signal is tried again this often at most.
constexpr int kSendTries = 8;
// Datagrams are read from a user socket in batches of kBatch reads of
// kSlotRoom bytes each: a datagram larger than that cannot fit one message
// anyway (its base64 alone would be longer than the body limit).
constexpr int kBatch = 16;
constexpr size_t kSlotRoom = 8192;
static_assert(4 * ((kSlotRoom + 2) / 3) > kFrpMaxBody, "a slot holds every datagram that fits a message");
constexpr int kEventsPerWait = 64;
// A burst from the server to one user is answered by the local service as
// fast: before more go to a user socket that was sent this many since it
// was last read, it is read in between, so that its receive buffer (some
// 90 datagrams of 1200 bytes) does not overflow.
constexpr uint32_t kReadEvery = 16;
constexpr int kWaitRounds = 4;
// The outbox holds the bound plus one largest message.
constexpr size_t kOutboxCap = UdpRelay::kOutboxHigh + kFrpMsgHeaderSize + kFrpMaxBody;

}  // namespace

bool UdpRelay::AddrKey::operator==(const AddrKey &o) const {
  return memcmp(bytes, o.bytes, sizeof bytes) == 0;
}

size_t UdpRelay::AddrHash::operator()(const AddrKey &k) const {
  // FNV-1a over the key bytes.
  uint64_t h = 1469598103934665603ULL;
  for (uint8_t b : k.bytes) h = (h ^ b) * 1099511628211ULL;
  return static_cast<size_t>(h);
}

UdpRelay::AddrKey UdpRelay::key_of(const sockaddr_storage &a) {
  AddrKey k{};
  k.bytes[0] = static_cast<uint8_t>(a.ss_family);
  if (a.ss_family == AF_INET) {
    const auto &v4 = reinterpret_cast<const sockaddr_in &>(a);
    memcpy(k.bytes + 2, &v4.sin_port, 2);
    memcpy(k.bytes + 8, &v4.sin_addr, 4);
  } else {
    const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(a);
    memcpy(k.bytes + 2, &v6.sin6_port, 2);
    memcpy(k.bytes + 4, &v6.sin6_scope_id, 4);
    memcpy(k.bytes + 8, &v6.sin6_addr, 16);
  }
  return k;
}

std::unique_ptr<UdpRelay> UdpRelay::make(const sockaddr *local, socklen_t local_len,
                                         UdpLimits limits, bool verbose, int64_t now_ms, int set,
                                         uint64_t tag) {
  if (!local || local_len > static_cast<socklen_t>(sizeof(sockaddr_storage))) return nullptr;
  try {
    std::unique_ptr<UdpRelay> r(new UdpRelay(local, local_len, limits, verbose, now_ms, set, tag));
    if (r->set_ < 0) return nullptr;
    return r;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

UdpRelay::UdpRelay(const sockaddr *local, socklen_t local_len, UdpLimits limits, bool verbose,
                   int64_t now_ms, int set, uint64_t tag)
    : own_set_(set < 0 ? epoll_create1(EPOLL_CLOEXEC) : -1),
      set_(set < 0 ? own_set_.get() : set),
      tag_(set < 0 ? 0 : tag & ~uint64_t{0xffffffff}),
      local_len_(local_len),
      limits_(limits),
      verbose_(verbose),
      next_ping_ms_(now_ms + limits.ping_ms),
      body_(kUdpMaxBodyIn + 1),
      batch_(static_cast<size_t>(kBatch) * kSlotRoom),
      send_room_(kSendRoom),
      backlog_room_(kBacklogRoom),
      out_(kOutboxCap) {
  memcpy(&local_, local, local_len);
  if (limits_.max_sockets == 0) limits_.max_sockets = 1;
  socks_.reserve(std::min<size_t>(limits_.max_sockets, 1024));
  by_addr_.reserve(std::min<size_t>(limits_.max_sockets, 1024));
}

UdpRelay::~UdpRelay() = default;

void UdpRelay::consume(size_t n) {
  n = std::min(n, out_len_);
  out_off_ += n;
  out_len_ -= n;
  if (out_len_ == 0) out_off_ = 0;
}

int64_t UdpRelay::next_deadline_ms() const {
  int64_t at = next_ping_ms_;
  if (lru_tail_ >= 0) at = std::min(at, socks_[lru_tail_].last_ms + limits_.idle_ms);
  return at;
}

bool UdpRelay::feed(const uint8_t *p, size_t n, int64_t now_ms) {
  while (n > 0) {
    if (head_len_ < kFrpMsgHeaderSize) {
      size_t take = std::min(kFrpMsgHeaderSize - head_len_, n);
      memcpy(head_ + head_len_, p, take);
      head_len_ += take;
      p += take;
      n -= take;
      if (head_len_ < kFrpMsgHeaderSize) break;
      body_want_ = frp_decode_msg_len(head_);
      body_len_ = 0;
      if (body_want_ > kUdpMaxBodyIn) {
        if (verbose_)
          fprintf(stderr, "[frp] udp work conn: message 0x%02x of %llu bytes is over the limit\n",
                  head_[0], static_cast<unsigned long long>(body_want_));
        return false;
      }
      // A UdpPacket whose body is all here is read where it lies.
      if (head_[0] == kFrpMsgUdpPacket && body_want_ > 0 && n >= body_want_) {
        const size_t len = static_cast<size_t>(body_want_);
        on_whole_packet(reinterpret_cast<const char *>(p), len, now_ms);
        p += len;
        n -= len;
        head_len_ = 0;
        body_want_ = 0;
        continue;
      }
    } else {
      size_t take = static_cast<size_t>(std::min<uint64_t>(body_want_ - body_len_, n));
      if (head_[0] == kFrpMsgUdpPacket) memcpy(body_.data() + body_len_, p, take);
      body_len_ += take;
      p += take;
      n -= take;
    }
    if (body_len_ == body_want_) {
      on_message(head_[0], now_ms);
      head_len_ = 0;
      body_want_ = body_len_ = 0;
    }
  }
  return true;
}

// Room in the batch for the datagram of a body of body_len bytes (its
// base64 is shorter than the body), flushing first when it may not fit.
// The room to decode into.
size_t UdpRelay::room_for(size_t body_len, int64_t now_ms) {
  const size_t most = std::min(kUdpMaxDatagram, body_len / 4 * 3 + 3);
  if (kSendRoom - send_used_ < most) flush(now_ms);
  return std::min(kUdpMaxDatagram, kSendRoom - send_used_);
}

void UdpRelay::on_whole_packet(const char *body, size_t len, int64_t now_ms) {
  const size_t cap = room_for(len, now_ms);
  sockaddr_storage user;
  socklen_t user_len = 0;
  size_t n = 0;
  if (udp_packet_parse_plain(body, len, send_room_.data() + send_used_, cap, &n, &user, &user_len)) {
    gather(user, user_len, n, now_ms);
    return;
  }
  // Another form: the JSON reader takes it, in place in a copy.
  memcpy(body_.data(), body, len);
  body_len_ = len;
  on_message(kFrpMsgUdpPacket, now_ms);
  body_len_ = 0;
}

void UdpRelay::on_message(uint8_t type, int64_t now_ms) {
  if (type != kFrpMsgUdpPacket) {
    ++counters_.skipped;
    if (verbose_)
      fprintf(stderr, "[frp] udp work conn: skipped message 0x%02x (%zu bytes)\n", type, body_len_);
    return;
  }
  body_[body_len_] = 0;
  const size_t cap = room_for(body_len_, now_ms);
  sockaddr_storage user;
  socklen_t user_len = 0;
  size_t len = 0;
  UdpParse r = udp_packet_parse(body_.data(), body_len_, send_room_.data() + send_used_, cap, &len,
                                &user, &user_len);
  if (r != UdpParse::Ok) {
    ++counters_.malformed;
    if (verbose_) fprintf(stderr, "[frp] udp work conn: UdpPacket dropped: %s\n", udp_parse_text(r));
    return;
  }
  gather(user, user_len, len, now_ms);
}

// The datagram just decoded at the batch's end joins the batch for its
// user's socket (opened when new).
void UdpRelay::gather(const sockaddr_storage &user, socklen_t user_len, size_t n, int64_t now_ms) {
  int32_t i;
  auto it = by_addr_.find(key_of(user));
  if (it != by_addr_.end()) {
    i = it->second;
  } else {
    i = open_socket(user, user_len, now_ms);
    if (i < 0) {
      ++counters_.dropped_local;
      return;
    }
  }
  touch(i, now_ms);
  sending_[sending_count_++] = {i, socks_[i].gen, static_cast<uint32_t>(send_used_), static_cast<uint32_t>(n)};
  send_used_ += n;
  if (sending_count_ == kSendBatch) flush(now_ms);
}

bool UdpRelay::live(int32_t i, uint32_t gen) const {
  return i >= 0 && static_cast<size_t>(i) < socks_.size() && socks_[i].gen == gen && socks_[i].fd.valid();
}

void UdpRelay::set_msg(int k, uint8_t *p, size_t n) { iovs_[k] = {p, n}; }

// How many of the datagrams from k on go out as one message, the kernel
// cutting it into datagrams of the first one's size: a run of that size,
// ended by a shorter one, within the segment and size limits. 1 without
// segmentation, or for an empty datagram (a segment cannot be empty).
int UdpRelay::run_at(int k, int count) const {
  const size_t s = iovs_[k].iov_len;
  if (!gso_ || s == 0) return 1;
  int n = 1;
  size_t total = s;
  while (k + n < count && n < kGsoSegments) {
    const size_t len = iovs_[k + n].iov_len;
    if (len == 0 || len > s || total + len > kGsoBytes) break;
    ++n;
    total += len;
    if (len < s) break;  // only the last may be shorter
  }
  return n;
}

// Sends the datagrams iovs_[0..count) on socket i, in order: runs of one
// size as single messages that the kernel segments (one trip through the
// stack for the run), the rest one message each, all in one sendmmsg as
// far as it takes them. Returns how many datagrams were dealt with: sent,
// or dropped for an error of their own; the rest would block.
int UdpRelay::send_msgs(int32_t i, int count) {
  const int fd = socks_[i].fd.get();
  int done = 0, tries = 0;
  bool refused = false;
  int first[kSendBatch + 1];  // the datagram each message starts with
  while (done < count) {
    int m = 0;
    for (int k = done; k < count; ++m) {
      const int run = run_at(k, count);
      msgs_[m] = {};
      msgs_[m].msg_hdr.msg_iov = &iovs_[k];
      msgs_[m].msg_hdr.msg_iovlen = static_cast<size_t>(run);
      if (run > 1) {
        msgs_[m].msg_hdr.msg_control = gso_ctl_[m];
        msgs_[m].msg_hdr.msg_controllen = sizeof gso_ctl_[m];
        cmsghdr *cm = CMSG_FIRSTHDR(&msgs_[m].msg_hdr);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const uint16_t seg = static_cast<uint16_t>(iovs_[k].iov_len);
        memcpy(CMSG_DATA(cm), &seg, sizeof seg);
      }
      first[m] = k;
      k += run;
    }
    first[m] = count;
    const int r = sendmmsg(fd, msgs_, static_cast<unsigned>(m), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r > 0) {
      ++counters_.local_sends;
      for (int k = done; k < first[r]; ++k) counters_.bytes_to_local += iovs_[k].iov_len;
      counters_.to_local += static_cast<uint64_t>(first[r] - done);
      done = first[r];
      refused = false;
      continue;
    }
    if (r < 0 && errno == EINTR && ++tries < kSendTries) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // A refusal left by an earlier datagram (the local service was down)
    // is reported by this send and cleared; the datagram is tried once more.
    if (r < 0 && errno == ECONNREFUSED && !refused) {
      refused = true;
      continue;
    }
    // The way to the local service cannot segment (no checksum offload, a
    // segment beyond its MTU): the datagrams go one by one from now on.
    if (r < 0 && first[1] - first[0] > 1 &&
        (errno == EINVAL || errno == EIO || errno == EMSGSIZE || errno == EOPNOTSUPP || errno == ENOPROTOOPT)) {
      gso_ = false;
      continue;
    }
    // This datagram's own failure: it is dropped, the next ones go on.
    ++counters_.dropped_local;
    ++done;
    refused = false;
  }
  return done;
}

// Before more datagrams go to socket i: a burst to one user is answered
// as fast, so a socket sent many since its last read is read in between,
// before its buffer overflows (its answers have had the time since).
void UdpRelay::make_room(int32_t i, int64_t now_ms) {
  if (socks_[i].sent_since_read < kReadEvery) return;
  if (read_socket(i, now_ms)) unmark(i);
  else mark(i);
}

// ready_ has room for every socket (reserved as they are made).
void UdpRelay::mark(int32_t i) {
  UserSocket &s = socks_[i];
  if (s.marked) return;
  s.marked = true;
  ready_.push_back(i);
}

void UdpRelay::unmark(int32_t i) {
  UserSocket &s = socks_[i];
  if (!s.marked) return;
  s.marked = false;
  ready_.erase(std::find(ready_.begin(), ready_.end(), i));
}

void UdpRelay::note_ready(uint32_t index, uint32_t events) {
  if (index >= socks_.size() || !socks_[index].fd.valid()) return;
  if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) mark(static_cast<int32_t>(index));
}

// Keeps the datagrams iovs_[from..count) of socket i for later, as far as
// the backlog has room; drops the rest.
void UdpRelay::keep_back(int32_t i, int from, int count) {
  UserSocket &s = socks_[i];
  const bool was_empty = s.backlog == 0;
  for (int k = from; k < count; ++k) {
    const size_t n = iovs_[k].iov_len;
    if (backlog_count_ == kBacklogMax || kBacklogRoom - backlog_used_ < n) {
      counters_.dropped_local += static_cast<uint64_t>(count - k);
      break;
    }
    memcpy(backlog_room_.data() + backlog_used_, iovs_[k].iov_base, n);
    backlog_[backlog_count_++] = {i, s.gen, static_cast<uint32_t>(backlog_used_), static_cast<uint32_t>(n)};
    backlog_used_ += n;
    ++s.backlog;
  }
  if (was_empty && s.backlog > 0) want_out(i, true);
}

// Sends what socket i kept, oldest first; true when nothing is left.
bool UdpRelay::send_backlog(int32_t i) {
  int count = 0;
  for (int k = 0; k < backlog_count_; ++k)
    if (backlog_[k].sock == i) set_msg(count++, backlog_room_.data() + backlog_[k].off, backlog_[k].len);
  const int done = send_msgs(i, count);
  socks_[i].sent_since_read += static_cast<uint32_t>(done);
  drop_backlog(i, done);
  if (socks_[i].backlog == 0) want_out(i, false);
  return socks_[i].backlog == 0;
}

// Takes the first n datagrams kept for socket i (n < 0: all) out of the
// backlog, moving the others' bytes together.
void UdpRelay::drop_backlog(int32_t i, int32_t n) {
  int kept = 0, removed = 0;
  size_t at = 0;
  for (int k = 0; k < backlog_count_; ++k) {
    Pending e = backlog_[k];
    if (e.sock == i && (n < 0 || removed < n)) {
      ++removed;
      continue;
    }
    if (e.off != at) memmove(backlog_room_.data() + at, backlog_room_.data() + e.off, e.len);
    e.off = static_cast<uint32_t>(at);
    at += e.len;
    backlog_[kept++] = e;
  }
  backlog_count_ = kept;
  backlog_used_ = at;
  socks_[i].backlog -= removed;
}

// Whether socket i's readiness to send wakes the epoll set.
void UdpRelay::want_out(int32_t i, bool on) {
  UserSocket &s = socks_[i];
  if (!s.fd.valid()) return;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET | (on ? static_cast<uint32_t>(EPOLLOUT) : 0u);
  ev.data.u64 = tag_ | static_cast<uint32_t>(i);
  (void)epoll_ctl(set_, EPOLL_CTL_MOD, s.fd.get(), &ev);
}

void UdpRelay::flush(int64_t now_ms) {
  for (int k = 0; k < sending_count_; ++k) {
    const int32_t i = sending_[k].sock;
    if (i < 0) continue;
    const uint32_t gen = sending_[k].gen;
    if (!live(i, gen)) {  // closed since (evicted for a newer user)
      for (int j = k; j < sending_count_; ++j)
        if (sending_[j].sock == i && sending_[j].gen == gen) {
          ++counters_.dropped_local;
          sending_[j].sock = -1;
        }
      continue;
    }
    make_room(i, now_ms);
    // What the socket kept from before goes first.
    const bool clear = socks_[i].backlog == 0 || send_backlog(i);
    int count = 0;
    for (int j = k; j < sending_count_; ++j)
      if (sending_[j].sock == i && sending_[j].gen == gen) {
        set_msg(count++, send_room_.data() + sending_[j].off, sending_[j].len);
        sending_[j].sock = -1;
      }
    const int done = clear ? send_msgs(i, count) : 0;
    socks_[i].sent_since_read += static_cast<uint32_t>(done);
    if (done < count) keep_back(i, done, count);
  }
  sending_count_ = 0;
  send_used_ = 0;
}

int32_t UdpRelay::open_socket(const sockaddr_storage &user, socklen_t user_len, int64_t now_ms) {
  if (by_addr_.size() >= limits_.max_sockets && lru_tail_ >= 0) {
    ++counters_.evicted;
    close_socket(lru_tail_);
  }
  qvutil::UniqueFd fd(socket(local_.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid() || connect(fd.get(), reinterpret_cast<const sockaddr *>(&local_), local_len_) != 0) {
    if (verbose_)
      fprintf(stderr, "[frp] udp work conn: no socket for a new user: %s\n", strerror(errno));
    return -1;
  }
  // Whether the kernel segments runs of datagrams for us: asked once, of
  // the first socket (a kernel without it knows no such option).
  if (!gso_asked_) {
    gso_asked_ = true;
    int seg = 0;
    socklen_t len = sizeof seg;
    gso_ = (local_.ss_family == AF_INET || local_.ss_family == AF_INET6) &&
           getsockopt(fd.get(), SOL_UDP, UDP_SEGMENT, &seg, &len) == 0;
  }
  int32_t i;
  if (!free_.empty()) {
    i = free_.back();
    free_.pop_back();
  } else {
    socks_.emplace_back();
    i = static_cast<int32_t>(socks_.size() - 1);
    ready_.reserve(socks_.size());
    again_.reserve(socks_.size());
  }
  UserSocket &s = socks_[i];
  s.gen = next_gen_++;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.u64 = tag_ | static_cast<uint32_t>(i);
  if (epoll_ctl(set_, EPOLL_CTL_ADD, fd.get(), &ev) != 0) {
    free_.push_back(i);
    return -1;
  }
  s.fd = std::move(fd);
  s.user = user;
  s.user_len = user_len;
  s.key = key_of(user);
  s.last_ms = now_ms;
  s.prev = s.next = -1;
  s.sent_since_read = 0;
  s.backlog = 0;
  s.marked = false;
  s.tail_len = udp_packet_tail(reinterpret_cast<const sockaddr *>(&user), user_len, s.tail, sizeof s.tail);
  by_addr_.emplace(s.key, i);
  // Linked at the head; touch keeps it there.
  s.next = lru_head_;
  if (lru_head_ >= 0) socks_[lru_head_].prev = i;
  lru_head_ = i;
  if (lru_tail_ < 0) lru_tail_ = i;
  return i;
}

void UdpRelay::unlink(int32_t i) {
  UserSocket &s = socks_[i];
  if (s.prev >= 0) socks_[s.prev].next = s.next;
  else lru_head_ = s.next;
  if (s.next >= 0) socks_[s.next].prev = s.prev;
  else lru_tail_ = s.prev;
  s.prev = s.next = -1;
}

void UdpRelay::touch(int32_t i, int64_t now_ms) {
  socks_[i].last_ms = now_ms;
  if (lru_head_ == i) return;
  unlink(i);
  UserSocket &s = socks_[i];
  s.next = lru_head_;
  if (lru_head_ >= 0) socks_[lru_head_].prev = i;
  lru_head_ = i;
  if (lru_tail_ < 0) lru_tail_ = i;
}

void UdpRelay::close_socket(int32_t i) {
  UserSocket &s = socks_[i];
  if (s.backlog > 0) {
    counters_.dropped_local += static_cast<uint64_t>(s.backlog);
    drop_backlog(i, -1);
  }
  unmark(i);
  unlink(i);
  by_addr_.erase(s.key);
  s.fd.reset();  // closing also takes it out of the epoll set
  s.gen = 0;
  free_.push_back(i);
}

bool UdpRelay::queue_message(uint8_t type, const uint8_t *payload, size_t n,
                             const UserSocket *from) {
  if (out_off_ + out_len_ + kFrpMsgHeaderSize + kFrpMaxBody > out_.size() && out_off_ > 0) {
    memmove(out_.data(), out_.data() + out_off_, out_len_);
    out_off_ = 0;
  }
  const size_t at = out_off_ + out_len_;
  if (at + kFrpMsgHeaderSize > out_.size()) return false;
  char *body = reinterpret_cast<char *>(out_.data() + at + kFrpMsgHeaderSize);
  const size_t room = std::min(kFrpMaxBody, out_.size() - at - kFrpMsgHeaderSize);
  size_t len;
  if (from) {
    len = udp_packet_encode_with(payload, n, from->tail, from->tail_len, body, room);
    if (len == 0) return false;
  } else {
    if (room < 2) return false;
    memcpy(body, "{}", 2);
    len = 2;
  }
  frp_encode_msg_header(type, len, out_.data() + at);
  out_len_ += kFrpMsgHeaderSize + len;
  return true;
}

// Reads socket i into the outbox: true once a read found nothing more
// (the next datagram brings an event), false when it stopped before (its
// share used up, or the outbox full).
bool UdpRelay::read_socket(int32_t i, int64_t now_ms) {
  socks_[i].sent_since_read = 0;
  int left = kReadsPerSocket;
  while (left > 0) {
    if (!wants_input()) return false;
    // As many as the outbox surely has room for, each as large as a
    // message allows.
    const size_t room = out_.size() - out_len_;
    const int batch = static_cast<int>(
        std::min<size_t>(std::min(left, kBatch), std::max<size_t>(1, room / (kFrpMsgHeaderSize + kFrpMaxBody))));
    mmsghdr m[kBatch];
    iovec v[kBatch];
    for (int k = 0; k < batch; ++k) {
      v[k] = {batch_.data() + static_cast<size_t>(k) * kSlotRoom, kSlotRoom};
      m[k] = {};
      m[k].msg_hdr.msg_iov = &v[k];
      m[k].msg_hdr.msg_iovlen = 1;
    }
    // MSG_TRUNC: each length is the datagram's own, even when cut.
    int got = recvmmsg(socks_[i].fd.get(), m, static_cast<unsigned>(batch), MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (got < 0) {
      // A refusal (the local service is down) is consumed by this read.
      if (errno == EINTR || errno == ECONNREFUSED) {
        --left;
        continue;
      }
      return true;  // nothing waiting (or a failure of its own, which an event reports again)
    }
    touch(i, now_ms);
    for (int k = 0; k < got; ++k) {
      const size_t n = m[k].msg_len;
      if (n > kSlotRoom || !queue_message(kFrpMsgUdpPacket, static_cast<uint8_t *>(v[k].iov_base), n, &socks_[i])) {
        ++counters_.dropped_oversize;
        if (verbose_)
          fprintf(stderr, "[frp] udp work conn: dropped a %zu-byte datagram (over the %zu-byte message limit)\n",
                  n, kFrpMaxBody);
        continue;
      }
      ++counters_.to_server;
      counters_.bytes_to_server += n;
    }
    left -= got;
    if (got < batch) return true;  // nothing more waiting
  }
  return false;
}

// A turn for each marked socket, in the order they were marked; those
// left with more stay marked, behind the ones not reached.
void UdpRelay::read_marked(int64_t now_ms) {
  const size_t n = ready_.size();
  size_t k = 0;
  again_.clear();
  for (; k < n && wants_input(); ++k) {
    const int32_t i = ready_[k];
    if (read_socket(i, now_ms)) socks_[i].marked = false;
    else again_.push_back(i);
  }
  ready_.erase(ready_.begin(), ready_.begin() + static_cast<ptrdiff_t>(k));
  ready_.insert(ready_.end(), again_.begin(), again_.end());
}

void UdpRelay::expire(int64_t now_ms) {
  while (lru_tail_ >= 0 && now_ms - socks_[lru_tail_].last_ms >= limits_.idle_ms) {
    ++counters_.expired;
    close_socket(lru_tail_);
  }
}

void UdpRelay::serve(int64_t now_ms) {
  flush(now_ms);
  // Sockets that kept datagrams try again (their readiness to send woke
  // the epoll set, or another turn came).
  if (backlog_count_ > 0) {
    int32_t waiting[kBacklogMax];
    int n = 0;
    for (int k = 0; k < backlog_count_; ++k)
      if (std::find(waiting, waiting + n, backlog_[k].sock) == waiting + n) waiting[n++] = backlog_[k].sock;
    for (int k = 0; k < n; ++k) {
      make_room(waiting[k], now_ms);
      send_backlog(waiting[k]);
    }
  }
  // A set of the relay's own is asked here which sockets became ready.
  if (own_set_.valid()) {
    epoll_event ev[kEventsPerWait];
    for (int round = 0; round < kWaitRounds; ++round) {
      const int n = epoll_wait(own_set_.get(), ev, kEventsPerWait, 0);
      for (int k = 0; k < n; ++k) note_ready(static_cast<uint32_t>(ev[k].data.u64), ev[k].events);
      if (n < kEventsPerWait) break;
    }
  }
  read_marked(now_ms);
  expire(now_ms);
  if (now_ms >= next_ping_ms_) {
    queue_message(kFrpMsgPing, nullptr, 0, nullptr);
    next_ping_ms_ = now_ms + limits_.ping_ms;
  }
}
