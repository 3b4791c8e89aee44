// Byte transport for server connections: TLS client set-up over mbed TLS,
// socket callbacks that never raise SIGPIPE, the bounded handshake, and
// exact-length reads and writes.
#include "wire/transport.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "qv_frp.h"
#include "wire/mbedtls_compat.h"

namespace {

// The library's negative code is negated for printing, so a code of -0x2700 appears as "-0x2700".
// The result is the same for every failure, which lets a caller write "return fail(...)" and still
// leave the details in err, if it gave one.
int fail(char *err, const char *what, int code) {
  if (err) snprintf(err, kTlsErrorCap, "%s failed: -0x%04x", what, static_cast<unsigned>(-code));
  return QV_FRP_EIO;
}

bool is_retry_errno(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

// Flags of the receive callback's recv: MSG_DONTWAIT while a bounded read
// runs on this thread, so that a partly arrived TLS record comes back as
// want-read instead of blocking inside mbed TLS.
thread_local int t_recv_flags = 0;

// The member initializer runs before the constructor body, so saved holds the flags from before
// the change, and a nested scope puts back the outer scope's value. Copying is disabled because
// each copy would restore the flags once more, at a time of its own.
struct NoWaitReads {
  int saved = t_recv_flags;
  NoWaitReads() { t_recv_flags = MSG_DONTWAIT; }
  ~NoWaitReads() { t_recv_flags = saved; }
  NoWaitReads(const NoWaitReads &) = delete;
  NoWaitReads &operator=(const NoWaitReads &) = delete;
};

// How long a bounded read may see no byte at all: the socket's receive
// time-out, five of them in a row over TLS; 0 when none is set.
int64_t silence_limit_ms(int sock, bool tls) {
  timeval tv{};
  socklen_t len = sizeof tv;
  if (getsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, &len) != 0) return 0;
  int64_t ms = static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
  // Matches raw_io_recv, which gives up only when want-reads in a row exceed the limit. With a
  // time-out of 2 s and 500000 us, ms is 2500: a plain socket gets 2500, and TLS with five rounds
  // gets 12500.
  return tls ? ms * (kTlsWantReadLimit + 1) : ms;
}

// tv_usec has to stay below one million, so whole seconds are split off: 1500 ms becomes 1 s and
// 500000 us.
timeval to_timeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

// mbed TLS 2 matches the server name against the certificate's DNS names
// only. For a server dialled by address, an address entry of the subject
// alternative names that holds the same address matches as well.
int match_address_entry(void *ctx, mbedtls_x509_crt *crt, int depth, uint32_t *flags) {
  // Depth 0 is the server's own certificate; issuers are left alone. Without a name mismatch there
  // is nothing to lift, and the other verification flags keep their value in every case.
  if (depth != 0 || !(*flags & MBEDTLS_X509_BADCERT_CN_MISMATCH)) return 0;
  const char *name = static_cast<const char *>(ctx);
  unsigned char want[16];
  size_t want_len = 0;
  if (inet_pton(AF_INET, name, want) == 1)
    want_len = 4;
  else if (inet_pton(AF_INET6, name, want) == 1)
    want_len = 16;
  else
    return 0;
  constexpr int kAddressEntry = MBEDTLS_ASN1_CONTEXT_SPECIFIC | 7;
  for (const mbedtls_x509_sequence *san = &crt->subject_alt_names; san; san = san->next) {
    // The length is compared before the bytes, so a 4-byte IPv4 address cannot match the start of
    // a 16-byte IPv6 entry. inet_pton and the certificate both hold the address in network order,
    // so the bytes compare directly.
    if (san->buf.tag == kAddressEntry && san->buf.len == want_len &&
        memcmp(san->buf.p, want, want_len) == 0) {
      *flags &= ~static_cast<uint32_t>(MBEDTLS_X509_BADCERT_CN_MISMATCH);
      break;
    }
  }
  // The verdict travels in flags. A non-zero return would abort the verification itself, so a name
  // that is no address, or has no matching entry, also ends here with the mismatch flag still set.
  return 0;
}

}  // namespace

// All four contexts are initialised before the first step that can fail, so they can be freed
// after any failed return. mbed TLS keeps pointers to conf, drbg, entropy, ca_chain and bio_fd, so
// these must stay in place as long as ssl is used.
int qv_mbedtls_setup(mbedtls_ssl_context *ssl, mbedtls_ssl_config *conf,
                     mbedtls_entropy_context *entropy, mbedtls_ctr_drbg_context *drbg, int *bio_fd,
                     const char *server_name, mbedtls_x509_crt *ca_chain, char *err) {
  mbedtls_ssl_init(ssl);
  mbedtls_ssl_config_init(conf);
  mbedtls_entropy_init(entropy);
  mbedtls_ctr_drbg_init(drbg);

  int rc = qv_crypto_init();
  if (rc != 0) return fail(err, "psa_crypto_init", rc);
  rc = mbedtls_ctr_drbg_seed(drbg, mbedtls_entropy_func, entropy, nullptr, 0);
  if (rc != 0) return fail(err, "mbedtls_ctr_drbg_seed", rc);
  rc = mbedtls_ssl_config_defaults(conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                   MBEDTLS_SSL_PRESET_DEFAULT);
  if (rc != 0) return fail(err, "mbedtls_ssl_config_defaults", rc);
  qv_ssl_conf_min_tls12(conf);
  mbedtls_ssl_conf_authmode(conf, MBEDTLS_SSL_VERIFY_REQUIRED);
  if (ca_chain) mbedtls_ssl_conf_ca_chain(conf, ca_chain, nullptr);
  // The name outlives the handshake: it is a field of the client record.
  mbedtls_ssl_conf_verify(conf, match_address_entry, const_cast<char *>(server_name));
  mbedtls_ssl_conf_rng(conf, mbedtls_ctr_drbg_random, drbg);
  rc = mbedtls_ssl_setup(ssl, conf);
  if (rc != 0) return fail(err, "mbedtls_ssl_setup", rc);
  rc = mbedtls_ssl_set_hostname(ssl, server_name);
  if (rc != 0) return fail(err, "mbedtls_ssl_set_hostname", rc);
  // The address of the descriptor is registered, not its value: the callbacks read *bio_fd afresh
  // on every call.
  mbedtls_ssl_set_bio(ssl, bio_fd, qv_mbedtls_send, qv_mbedtls_recv, nullptr);
  return 0;
}

void qv_mbedtls_release(mbedtls_ssl_context *ssl, mbedtls_ssl_config *conf,
                        mbedtls_entropy_context *entropy, mbedtls_ctr_drbg_context *drbg,
                        bool notify) {
  // The alert goes out through the send callback, so the socket must still be open here. Its
  // result is ignored because the connection is being given up anyway.
  if (notify) mbedtls_ssl_close_notify(ssl);
  // Users go before what they use: ssl refers to conf, conf to drbg, and drbg to entropy.
  mbedtls_ssl_free(ssl);
  mbedtls_ssl_config_free(conf);
  mbedtls_ctr_drbg_free(drbg);
  mbedtls_entropy_free(entropy);
}

// Returns mbed TLS's own code, 0 for success, not a QV_FRP one. The handshake runs in rounds, each
// with a short receive time-out on the socket, because the stop flag and the deadline are only
// looked at between calls of mbedtls_ssl_handshake.
int qv_tls_handshake(mbedtls_ssl_context *ssl, int sock, const std::atomic<uint32_t> &stop,
                     int32_t limit_ms) {
  using namespace std::chrono;
  if (limit_ms <= 0) limit_ms = kTlsHandshakeLimitMs;
  timeval saved{};
  socklen_t saved_len = sizeof saved;
  bool restore = getsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &saved, &saved_len) == 0;
  const auto deadline = steady_clock::now() + milliseconds(limit_ms);

  int rc;
  for (;;) {
    auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) {
      rc = MBEDTLS_ERR_SSL_TIMEOUT;
      break;
    }
    // A zero time-out would mean "wait for ever": one millisecond at least.
    timeval round =
        to_timeval(std::clamp(left, milliseconds(1), milliseconds(kTlsHandshakeRoundMs)));
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &round, sizeof round);
    rc = mbedtls_ssl_handshake(ssl);
    if (rc != MBEDTLS_ERR_SSL_WANT_READ && rc != MBEDTLS_ERR_SSL_WANT_WRITE) break;
    // rc still holds want-read or want-write here, so a stopped handshake returns non-zero and
    // cannot be taken for a finished one.
    if (stop.load()) break;
  }
  // Later blocking reads and silence_limit_ms depend on the caller's time-out, so the short round
  // value must not stay behind.
  if (restore) setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &saved, sizeof saved);
  return rc;
}

int qv_mbedtls_send(void *ctx, const unsigned char *buf, size_t len) {
  int fd = *static_cast<int *>(ctx);
  ssize_t n;
  do n = send(fd, buf, len, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  if (n >= 0) return static_cast<int>(n);
  return is_retry_errno(errno) ? MBEDTLS_ERR_SSL_WANT_WRITE : MBEDTLS_ERR_NET_SEND_FAILED;
}

int qv_mbedtls_recv(void *ctx, unsigned char *buf, size_t len) {
  int fd = *static_cast<int *>(ctx);
  ssize_t n;
  do n = recv(fd, buf, len, t_recv_flags);
  while (n < 0 && errno == EINTR);
  if (n > 0) return static_cast<int>(n);
  if (n == 0) return MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY;
  return is_retry_errno(errno) ? MBEDTLS_ERR_SSL_WANT_READ : MBEDTLS_ERR_NET_RECV_FAILED;
}

namespace {

// Serves mbed TLS's small reads from one larger recv. If 105 bytes arrive, a 5-byte request moves
// in_off to 5 and a 100-byte one to 105, which equals in_len, so the next call goes to the socket.
// Polling the socket does not show bytes still held in b->in; a caller should read until want-read
// before it waits.
int bio_recv(void *ctx, unsigned char *buf, size_t len) {
  auto *b = static_cast<qv_tls_bio *>(ctx);
  if (b->in_off == b->in_len) {
    ssize_t n;
    do n = recv(b->fd, b->in, sizeof b->in, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n == 0) return MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY;
    if (n < 0) return is_retry_errno(errno) ? MBEDTLS_ERR_SSL_WANT_READ : MBEDTLS_ERR_NET_RECV_FAILED;
    b->in_off = 0;
    b->in_len = static_cast<size_t>(n);
  }
  size_t n = std::min(len, b->in_len - b->in_off);
  memcpy(buf, b->in + b->in_off, n);
  b->in_off += n;
  return static_cast<int>(n);
}

// Success means only that the bytes were copied into b->out. They reach the socket when a later
// call needs the room or when qv_tls_bio_flush runs, so a flush has to follow the last write.
int bio_send(void *ctx, const unsigned char *buf, size_t len) {
  auto *b = static_cast<qv_tls_bio *>(ctx);
  if (b->out_len + len > sizeof b->out) {
    if (qv_tls_bio_flush(b) < 0) return MBEDTLS_ERR_NET_SEND_FAILED;
    if (b->out_len + len > sizeof b->out) {
      // Still full: mbed TLS keeps the record and offers it again.
      if (b->out_len > 0) return MBEDTLS_ERR_SSL_WANT_WRITE;
      len = sizeof b->out;  // a record larger than the buffer goes in parts
    }
  }
  memcpy(b->out + b->out_len, buf, len);
  b->out_len += len;
  return static_cast<int>(len);
}

}  // namespace

// Drops unread and unsent bytes of the previous connection. The old descriptor is not closed.
void qv_tls_bio_reset(qv_tls_bio *b, int fd) {
  b->fd = fd;
  b->in_off = b->in_len = 0;
  b->out_off = b->out_len = 0;
}

void qv_tls_bio_attach(mbedtls_ssl_context *ssl, qv_tls_bio *b) {
  mbedtls_ssl_set_bio(ssl, b, bio_send, bio_recv, nullptr);
}

// Returns 1 when everything was sent, 0 when the socket takes no more for now, and -1 on a failed
// connection. With 1000 bytes queued and 600 accepted, the other 400 move to the front and out_len
// becomes 400, where bio_send appends next.
int qv_tls_bio_flush(qv_tls_bio *b) {
  while (b->out_off < b->out_len) {
    ssize_t n = send(b->fd, b->out + b->out_off, b->out_len - b->out_off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && !is_retry_errno(errno)) return -1;
    if (n < 0) {
      // What is left moves to the front, so that the free room is in one piece.
      memmove(b->out, b->out + b->out_off, b->out_len - b->out_off);
      b->out_len -= b->out_off;
      b->out_off = 0;
      return 0;
    }
    b->out_off += static_cast<size_t>(n);
  }
  b->out_off = b->out_len = 0;
  return 1;
}

// A TLS 1.3 server may send session tickets after the handshake. The read then returns a special
// code without application data, which is no error, so it is simply repeated.
int qv_tls_read(mbedtls_ssl_context *ssl, unsigned char *buf, size_t len) {
  int r;
  do r = mbedtls_ssl_read(ssl, buf, len);
  while (qv_tls_is_new_ticket(r));
  return r;
}

int64_t qv_monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Blocking read, bounded only by the socket's receive time-out. Over plain TCP the first time-out
// fails the read; over TLS each one counts as a want-read, and progress sets the count back. After
// a failure, bytes already taken are lost to the stream, and their number is not reported.
int raw_io_recv(int sock, mbedtls_ssl_context *tls, void *buf, size_t n) {
  auto *p = static_cast<unsigned char *>(buf);
  size_t got = 0;
  int want_reads = 0;
  while (got < n) {
    if (tls) {
      int r = qv_tls_read(tls, p + got, n - got);
      if (r == MBEDTLS_ERR_SSL_WANT_READ) {
        if (++want_reads > kTlsWantReadLimit) return QV_FRP_EIO;
        continue;
      }
      // 0 means the transport ended without a close-notify: nothing more comes.
      if (r <= 0) return QV_FRP_EIO;
      want_reads = 0;
      got += static_cast<size_t>(r);
    } else {
      ssize_t r = recv(sock, p + got, n - got, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return QV_FRP_EIO;
      got += static_cast<size_t>(r);
    }
  }
  return 0;
}

// Returns the count read, 0 when nothing is there yet, or a negative code. n must be above 0: on a
// plain socket, a recv of zero bytes returns 0 and would be taken for the peer's close.
int raw_io_recv_some(int sock, mbedtls_ssl_context *tls, void *buf, size_t n) {
  if (tls) {
    NoWaitReads nowait;
    int r = qv_tls_read(tls, static_cast<unsigned char *>(buf), n);
    if (r > 0) return r;
    if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) return 0;
    return QV_FRP_EIO;  // 0 is the transport ending without a close-notify
  }
  for (;;) {
    ssize_t r = recv(sock, buf, n, MSG_DONTWAIT);
    if (r > 0) return static_cast<int>(r);
    if (r == 0) return QV_FRP_EIO;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : QV_FRP_EIO;
  }
}

int qv_wait_readable(int sock, mbedtls_ssl_context *tls, int ms) {
  // Bytes already decrypted inside mbed TLS are invisible to poll, which could wait the full time
  // although data is ready.
  if (tls && mbedtls_ssl_get_bytes_avail(tls) > 0) return 1;
  pollfd pfd{sock, POLLIN, 0};
  int r = poll(&pfd, 1, ms);
  // A signal looks like an elapsed wait, so the caller gets to check its stop flag and deadline
  // again. A 1 may also mean a hang-up or a socket error, which the next read reports.
  if (r < 0) return errno == EINTR ? 0 : QV_FRP_EIO;
  return r > 0 ? 1 : 0;
}

int raw_io_recv_bounded(int sock, mbedtls_ssl_context *tls, void *buf, size_t n,
                        const std::atomic<uint32_t> *stop, int64_t deadline_ms) {
  auto *p = static_cast<unsigned char *>(buf);
  size_t got = 0;
  int64_t quiet_since = 0;  // start of the current silence; 0: none yet
  int64_t silence_limit = -1;  // from the receive time-out, looked up when first needed
  NoWaitReads nowait;
  while (got < n) {
    if (stop && stop->load(std::memory_order_acquire)) return QV_FRP_ESTOPPED;
    int64_t now = deadline_ms ? qv_monotonic_ms() : 0;
    // Tested before every read, even when data is waiting, so a peer that sends one byte at a time
    // cannot stretch the read past the deadline.
    if (deadline_ms && now >= deadline_ms) return QV_FRP_EIO;

    // Take what is there without waiting; wait only when nothing is.
    if (tls) {
      int r = qv_tls_read(tls, p + got, n - got);
      if (r > 0) {
        got += static_cast<size_t>(r);
        quiet_since = 0;
        continue;
      }
      if (r != MBEDTLS_ERR_SSL_WANT_READ && r != MBEDTLS_ERR_SSL_WANT_WRITE) return QV_FRP_EIO;
    } else {
      ssize_t r = recv(sock, p + got, n - got, MSG_DONTWAIT);
      if (r > 0) {
        got += static_cast<size_t>(r);
        quiet_since = 0;
        continue;
      }
      if (r == 0) return QV_FRP_EIO;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return QV_FRP_EIO;
    }

    if (!now) now = qv_monotonic_ms();
    // Only delivered bytes end a silence. Over TLS, part of a record still gives want-read and
    // leaves quiet_since as it is.
    if (!quiet_since) quiet_since = now;
    if (silence_limit < 0) silence_limit = silence_limit_ms(sock, tls != nullptr);
    int64_t slice = kIoWaitSliceMs;
    if (deadline_ms) slice = std::min(slice, deadline_ms - now);
    if (silence_limit > 0) {
      // With quiet_since 10000, a limit of 2500 and now at 12300, left is 200, so this wait lasts
      // at most 200 ms and the limit is not overrun by a whole slice.
      int64_t left = quiet_since + silence_limit - now;
      if (left <= 0) return QV_FRP_EIO;
      slice = std::min(slice, left);
    }
    // No TLS context is passed because the read above has just found no decrypted bytes; only the
    // socket can bring more.
    if (qv_wait_readable(sock, nullptr, static_cast<int>(std::max<int64_t>(slice, 1))) < 0)
      return QV_FRP_EIO;
  }
  return 0;
}

int raw_io_send(int sock, mbedtls_ssl_context *tls, const void *buf, size_t n) {
  auto *p = static_cast<const unsigned char *>(buf);
  size_t put = 0;
  int want_writes = 0;
  while (put < n) {
    if (tls) {
      // One call may take less than it is offered: with records of at most 16384 bytes, 40000
      // bytes go as 16384, 16384 and 7232. After a want-write, put is unchanged, so the call is
      // repeated with the same arguments, as mbed TLS requires.
      int r = mbedtls_ssl_write(tls, p + put, n - put);
      if (r == MBEDTLS_ERR_SSL_WANT_WRITE) {
        if (++want_writes > kTlsWantReadLimit) return QV_FRP_EIO;
        continue;
      }
      if (r <= 0) return QV_FRP_EIO;
      want_writes = 0;
      put += static_cast<size_t>(r);
    } else {
      ssize_t r = send(sock, p + put, n - put, MSG_NOSIGNAL);
      if (r < 0 && errno == EINTR) continue;
      // A send time-out on the socket also ends here. Part of buf may already be on its way, so
      // the caller cannot simply send the whole of it again.
      if (r <= 0) return QV_FRP_EIO;
      put += static_cast<size_t>(r);
    }
  }
  return 0;
}
