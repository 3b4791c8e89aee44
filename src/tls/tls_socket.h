// The socket under a TLS connection, shared by the back ends: one receive
// takes what has arrived, and records written are gathered so that several
// cost one send. Each buffer is allocated when first needed and given back
// once empty, so an idle connection holds none.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Room of each buffer, and the least a receive must ask for to go straight
// into the caller's memory (a whole record) instead of through the buffer.
constexpr size_t kTlsSocketCap = 64 * 1024;
constexpr size_t kTlsSocketDirect = 16 * 1024;

struct TlsSocket {
  int fd = -1;
  uint8_t *in = nullptr;  // received, not yet taken: in[in_off, in_len)
  size_t in_off = 0, in_len = 0;
  uint8_t *out = nullptr;  // records gathered, not yet sent: out[out_off, out_len)
  size_t out_off = 0, out_len = 0;
  bool eof = false;          // the peer ended the stream
  bool recv_failed = false;  // a receive failed (not for want of input)
  bool send_failed = false;

  TlsSocket() = default;
  TlsSocket(const TlsSocket &) = delete;
  TlsSocket &operator=(const TlsSocket &) = delete;
  ~TlsSocket();
};

// Results of tls_socket_recv and tls_socket_send besides a count.
constexpr ssize_t kTlsSocketAgain = -1;   // nothing now
constexpr ssize_t kTlsSocketFailed = -2;  // failed, or (receive) the stream ended

// Up to len bytes for the library. Never waits.
ssize_t tls_socket_recv(TlsSocket *s, void *buf, size_t len);
// Takes up to len bytes of records into the gathered output, sending what
// is gathered first when it is full.
ssize_t tls_socket_send(TlsSocket *s, const void *buf, size_t len);
// Sends what is gathered: 1 when none is left, 0 when the socket takes no
// more now, -1 when sending failed. Never raises SIGPIPE.
int tls_socket_flush(TlsSocket *s);

inline bool tls_socket_has_input(const TlsSocket &s) { return s.in_off < s.in_len; }
inline bool tls_socket_has_output(const TlsSocket &s) { return s.out_off < s.out_len; }
