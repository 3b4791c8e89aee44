// What a udp work connection's slot drives: the stream's frp messages fed
// in, datagrams sent and read on the local side, and the UdpPacket frames
// that go back out. A udp proxy's relay (udp_relay.h) keeps a socket per
// user towards the local service; a sudp visitor's (udp_visitor.h) answers
// its users from the one port they send to.
#pragma once

#include <cstddef>
#include <cstdint>

struct UdpCounters {
  uint64_t to_local = 0;          // datagrams sent to the local service
  uint64_t to_server = 0;         // datagrams queued for the server
  uint64_t bytes_to_local = 0;    // their payload bytes, each way
  uint64_t bytes_to_server = 0;
  uint64_t dropped_oversize = 0;  // local datagrams too large for one UdpPacket
  uint64_t dropped_local = 0;     // user datagrams the local socket did not take
  uint64_t local_sends = 0;       // sendmmsg calls that sent datagrams to the local service
  uint64_t malformed = 0;         // UdpPacket messages dropped as unusable
  uint64_t skipped = 0;           // messages of other types
  uint64_t expired = 0;           // user sockets closed for idleness
  uint64_t evicted = 0;           // user sockets closed for the cap
};

class UdpPump {
 public:
  virtual ~UdpPump() = default;

  // An epoll descriptor over the local sockets, readable when one is (-1:
  // they are in the owner's set, whose events go to note_ready).
  virtual int fd() const = 0;
  // An event of the owner's set for local socket index.
  virtual void note_ready(uint32_t, uint32_t) {}
  // serve would read local sockets now without waiting for an event.
  virtual bool has_ready() const { return false; }
  // Whether the owner should wait for fd(): false while the outbox is full.
  virtual bool wants_input() const = 0;
  // Stream bytes from the server (frp messages, any split); false only when
  // the framing is lost.
  virtual bool feed(const uint8_t *p, size_t n, int64_t now_ms) = 0;
  // Sends what feed gathered.
  virtual void flush(int64_t now_ms) = 0;
  // Reads the local side without waiting into the outbox, and its timers.
  virtual void serve(int64_t now_ms) = 0;
  // The outbox: whole frp message frames, in order.
  virtual const uint8_t *out() const = 0;
  virtual size_t out_len() const = 0;
  virtual void consume(size_t n) = 0;
  // When serve must run next at the latest (monotonic ms).
  virtual int64_t next_deadline_ms() const = 0;
  virtual const UdpCounters &counters() const = 0;
};
