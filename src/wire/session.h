// Yamux session state of one server connection: the decoded frame header,
// the stream table and the frame being read. Operations live beside it.
#pragma once

#include <mbedtls/ssl.h>

#include <cstdint>

constexpr int kYamuxMaxStreams = 64;

// A frame header in host byte order (12 bytes big-endian on the wire).
struct yamux_header {
  uint8_t version;
  uint8_t type;
  uint16_t flags;
  uint32_t stream_id;
  uint32_t length;
};

// One stream of a session, with its windows and the bytes put aside for it.
struct yamux_stream {
  uint32_t id;
  int32_t send_window;
  int32_t recv_window;
  uint8_t established;
  uint8_t remote_fin;
  uint8_t *recv_buf;
  uint32_t recv_cap;
  uint32_t recv_len;
};

// One connection's yamux state; zeroed before use, then sock, tls,
// next_stream_id = 1 and verbose are set by the owner.
struct yamux_session {
  int32_t sock;
  uint32_t next_stream_id;
  yamux_stream streams[kYamuxMaxStreams];
  int32_t stream_count;
  uint8_t verbose;
  mbedtls_ssl_context *tls;
  uint32_t pending_len;
  uint32_t pending_stream;
};
