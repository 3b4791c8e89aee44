// Buffered, non-blocking socket I/O beneath the TLS back ends.
#include "tls/tls_socket.h"

#include <errno.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

bool is_retry(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

void drop_in(TlsSocket *s) {
  free(s->in);
  s->in = nullptr;
  s->in_off = s->in_len = 0;
}

void drop_out(TlsSocket *s) {
  free(s->out);
  s->out = nullptr;
  s->out_off = s->out_len = 0;
}

// recv without waiting: a count, 0 at the end of the stream, or -1 with errno.
ssize_t recv_now(int fd, void *buf, size_t len) {
  ssize_t n;
  do n = recv(fd, buf, len, MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

TlsSocket::~TlsSocket() {
  free(in);
  free(out);
}

ssize_t tls_socket_recv(TlsSocket *s, void *buf, size_t len) {
  if (len == 0) return 0;
  if (!tls_socket_has_input(*s)) {
    if (s->eof || s->recv_failed) return kTlsSocketFailed;
    // A large request takes the bytes straight from the socket; a small one
    // (a record header) reads ahead into the buffer.
    const bool direct = len >= kTlsSocketDirect;
    if (!direct && !s->in) {
      s->in = static_cast<uint8_t *>(malloc(kTlsSocketCap));
      if (!s->in) {
        s->recv_failed = true;
        return kTlsSocketFailed;
      }
    }
    const ssize_t n = direct ? recv_now(s->fd, buf, len) : recv_now(s->fd, s->in, kTlsSocketCap);
    if (n == 0) s->eof = true;
    if (n < 0 && !is_retry(errno)) s->recv_failed = true;
    if (n <= 0) {
      if (!direct) drop_in(s);
      return n < 0 && is_retry(errno) ? kTlsSocketAgain : kTlsSocketFailed;
    }
    if (direct) return n;
    s->in_off = 0;
    s->in_len = static_cast<size_t>(n);
  }
  const size_t n = std::min(len, s->in_len - s->in_off);
  memcpy(buf, s->in + s->in_off, n);
  s->in_off += n;
  if (s->in_off == s->in_len) drop_in(s);
  return static_cast<ssize_t>(n);
}

ssize_t tls_socket_send(TlsSocket *s, const void *buf, size_t len) {
  if (s->send_failed) return kTlsSocketFailed;
  if (s->out_len + len > kTlsSocketCap && tls_socket_has_output(*s)) {
    if (tls_socket_flush(s) < 0) return kTlsSocketFailed;
    // Still full: the library keeps the record and offers it again.
    if (tls_socket_has_output(*s) && s->out_len + len > kTlsSocketCap) return kTlsSocketAgain;
  }
  if (!s->out) {
    s->out = static_cast<uint8_t *>(malloc(kTlsSocketCap));
    if (!s->out) {
      s->send_failed = true;
      return kTlsSocketFailed;
    }
  }
  len = std::min(len, kTlsSocketCap - s->out_len);  // a larger record goes in parts
  memcpy(s->out + s->out_len, buf, len);
  s->out_len += len;
  return static_cast<ssize_t>(len);
}

int tls_socket_flush(TlsSocket *s) {
  if (s->send_failed) return -1;
  while (tls_socket_has_output(*s)) {
    const ssize_t n =
        send(s->fd, s->out + s->out_off, s->out_len - s->out_off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && !is_retry(errno)) {
      s->send_failed = true;
      return -1;
    }
    if (n < 0) {
      // What is left moves to the front, so that the free room is in one piece.
      memmove(s->out, s->out + s->out_off, s->out_len - s->out_off);
      s->out_len -= s->out_off;
      s->out_off = 0;
      return 0;
    }
    s->out_off += static_cast<size_t>(n);
  }
  drop_out(s);
  return 1;
}
