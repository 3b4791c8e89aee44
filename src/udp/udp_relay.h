// UdpRelay: what a udp work connection does beyond carrying stream bytes.
// It reads the frp messages the server sends on the stream, keeps one UDP
// socket per user address connected to the local service, and gathers the
// answers as UdpPacket frames in an outbox the owner writes to the stream.
// The datagrams of one parse of the stream go out together: gathered as
// they are decoded, then one sendmmsg per user socket when the owner
// flushes. The user sockets wait in an epoll set, edge-triggered: the
// owner's own set (their events handed over through note_ready), or one
// the relay keeps (fd()); a socket whose event came is read until it has
// nothing more, and stays marked while reading stops short of that.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "udp/udp_packet.h"
#include "udp/udp_pump.h"
#include "util/unique_fd.h"

struct UdpLimits {
  int64_t idle_ms = 60000;     // a user socket quiet this long both ways is closed
  size_t max_sockets = 1024;   // user sockets at most; the least recently used goes first
  int64_t ping_ms = 30000;     // a Ping on the stream this often
};


class UdpRelay final : public UdpPump {
 public:
  // Frames queued in the outbox beyond this stop the reading of user
  // sockets until the owner has written them (the kernel drops then).
  static constexpr size_t kOutboxHigh = 256 * 1024;
  // Datagrams read from one user socket per serve at most, so that one
  // busy user cannot hold the others back.
  static constexpr int kReadsPerSocket = 32;
  // Datagrams from the server gathered before they are sent, at most.
  static constexpr int kSendBatch = 64;
  static constexpr size_t kSendRoom = 128 * 1024;
  // Datagrams a user socket would not take now (its buffer is full) are
  // kept for it, in order, within these bounds for all sockets together;
  // the rest are dropped.
  static constexpr int kBacklogMax = 32;
  static constexpr size_t kBacklogRoom = 64 * 1024;
  // A run of datagrams of one size that go to a socket together leaves as
  // one message the kernel cuts up (UDP segmentation), of at most this
  // many datagrams and bytes.
  static constexpr int kGsoSegments = 64;
  static constexpr size_t kGsoBytes = 60000;

  // Null when memory or the epoll descriptor is not to be had. local is
  // the local service's address; now_ms starts the Ping interval. With
  // set >= 0 the user sockets join that epoll set (not owned) with tag |
  // their index as data (tag's low 32 bits zero), and the owner passes
  // their events to note_ready; else the relay makes a set of its own.
  static std::unique_ptr<UdpRelay> make(const sockaddr *local, socklen_t local_len,
                                        UdpLimits limits, bool verbose, int64_t now_ms,
                                        int set = -1, uint64_t tag = 0);
  ~UdpRelay() override;
  UdpRelay(const UdpRelay &) = delete;
  UdpRelay &operator=(const UdpRelay &) = delete;

  // The relay's own epoll descriptor over the user sockets, readable when
  // one is; -1 when they are in the owner's set.
  int fd() const override { return own_set_.get(); }
  // Whether the owner should wait for fd() to be readable: false while
  // the outbox is over its bound (serve would not read then).
  bool wants_input() const override { return out_len_ <= kOutboxHigh; }

  // Stream bytes from the server (frp messages, any split). A UdpPacket's
  // datagram is gathered for the user's socket; other types are skipped; a
  // malformed UdpPacket is dropped. false only when the framing is lost (a
  // length beyond the limit): the owner then drops the work connection.
  // What was gathered goes out at flush (or once the batch is full).
  bool feed(const uint8_t *p, size_t n, int64_t now_ms) override;

  // Sends the gathered datagrams: one sendmmsg per user socket, each
  // socket's in the order they came, behind what it kept from before.
  void flush(int64_t now_ms) override;

  // Flushes, sends what sockets kept once they take it, reads the user
  // sockets marked ready without waiting into the outbox (with a set of
  // its own, after taking its events), closes idle sockets and queues the
  // Ping when due.
  void serve(int64_t now_ms) override;

  // An event of the owner's set for the user socket at index (the low 32
  // bits of its data): readable (or an error to take) marks it for serve.
  void note_ready(uint32_t index, uint32_t events) override;
  // Sockets are marked and the outbox has room: serve would read now.
  bool has_ready() const override { return !ready_.empty() && wants_input(); }

  // The outbox: whole frp message frames, in order.
  const uint8_t *out() const override { return out_.data() + out_off_; }
  size_t out_len() const override { return out_len_; }
  void consume(size_t n) override;

  // When serve must run next at the latest (monotonic ms).
  int64_t next_deadline_ms() const override;

  size_t sockets() const { return by_addr_.size(); }
  const UdpCounters &counters() const override { return counters_; }

 private:
  struct AddrKey {
    uint8_t bytes[28];  // family, port, scope and address, zero-padded
    bool operator==(const AddrKey &o) const;
  };
  struct AddrHash {
    size_t operator()(const AddrKey &k) const;
  };
  struct UserSocket {
    qvutil::UniqueFd fd;
    sockaddr_storage user{};
    socklen_t user_len = 0;
    AddrKey key{};
    int64_t last_ms = 0;
    uint32_t gen = 0;
    uint32_t sent_since_read = 0;  // datagrams to the local service since it was last read
    int32_t prev = -1, next = -1;  // least recently used list
    int32_t backlog = 0;           // datagrams kept for it (it would not take them)
    bool marked = false;           // in ready_: to be read
    size_t tail_len = 0;           // what follows the base64 in its answers
    char tail[kUdpTailCap];
  };
  // A datagram waiting for its socket: where its bytes are, whose it is.
  struct Pending {
    int32_t sock;
    uint32_t gen;
    uint32_t off;
    uint32_t len;
  };

  UdpRelay(const sockaddr *local, socklen_t local_len, UdpLimits limits, bool verbose,
           int64_t now_ms, int set, uint64_t tag);
  static AddrKey key_of(const sockaddr_storage &a);
  void on_message(uint8_t type, int64_t now_ms);
  void on_whole_packet(const char *body, size_t len, int64_t now_ms);
  size_t room_for(size_t body_len, int64_t now_ms);
  void gather(const sockaddr_storage &user, socklen_t user_len, size_t n, int64_t now_ms);
  bool live(int32_t i, uint32_t gen) const;
  void set_msg(int k, uint8_t *p, size_t n);
  int run_at(int k, int count) const;
  int send_msgs(int32_t i, int count);
  void keep_back(int32_t i, int from, int count);
  bool send_backlog(int32_t i);
  void drop_backlog(int32_t i, int32_t n);
  void want_out(int32_t i, bool on);
  int32_t open_socket(const sockaddr_storage &user, socklen_t user_len, int64_t now_ms);
  void close_socket(int32_t i);
  void touch(int32_t i, int64_t now_ms);
  void unlink(int32_t i);
  bool read_socket(int32_t i, int64_t now_ms);
  void mark(int32_t i);
  void unmark(int32_t i);
  void read_marked(int64_t now_ms);
  void make_room(int32_t i, int64_t now_ms);
  bool queue_message(uint8_t type, const uint8_t *payload, size_t n, const UserSocket *from);
  void expire(int64_t now_ms);

  qvutil::UniqueFd own_set_;  // the relay's own set, when it has one
  int set_;                   // the set the user sockets are in
  uint64_t tag_;
  sockaddr_storage local_{};
  socklen_t local_len_ = 0;
  UdpLimits limits_;
  bool verbose_;
  int64_t next_ping_ms_;
  UdpCounters counters_;

  // The message being read: 9 header bytes, then its body (UdpPacket
  // bodies are kept; those of other types only counted off).
  uint8_t head_[9];
  size_t head_len_ = 0;
  uint64_t body_want_ = 0;
  size_t body_len_ = 0;
  std::vector<char> body_;       // kUdpMaxBodyIn + NUL
  std::vector<uint8_t> batch_;     // datagrams read from a user socket

  // Datagrams decoded from the server, waiting for the flush.
  std::vector<uint8_t> send_room_;  // kSendRoom
  size_t send_used_ = 0;
  Pending sending_[kSendBatch];
  int sending_count_ = 0;
  // Datagrams kept for sockets that would not take them, oldest first.
  std::vector<uint8_t> backlog_room_;  // kBacklogRoom
  size_t backlog_used_ = 0;
  Pending backlog_[kBacklogMax];
  int backlog_count_ = 0;
  // One sendmmsg's datagrams, and its messages (a run of one size in one,
  // with its segment size).
  iovec iovs_[kSendBatch];
  mmsghdr msgs_[kSendBatch];
  alignas(cmsghdr) uint8_t gso_ctl_[kSendBatch][CMSG_SPACE(sizeof(uint16_t))];
  bool gso_asked_ = false;
  bool gso_ = false;  // the kernel segments runs for the local service

  std::vector<UserSocket> socks_;
  std::vector<int32_t> ready_;  // sockets marked to be read, in the order their events came
  std::vector<int32_t> again_;  // those a turn left with more
  std::vector<int32_t> free_;
  std::unordered_map<AddrKey, int32_t, AddrHash> by_addr_;
  int32_t lru_head_ = -1, lru_tail_ = -1;  // most recently used first
  uint32_t next_gen_ = 1;

  std::vector<uint8_t> out_;
  size_t out_off_ = 0;
  size_t out_len_ = 0;
};
