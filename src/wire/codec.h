// frp message frames on the control stream: a type byte, the body length
// as 8 bytes big-endian and the JSON body, encrypted once the layer is on.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "wire/cipher.h"
#include "wire/session.h"

// Message type bytes the client sends or handles.
constexpr uint8_t kFrpMsgLogin = 'o';
constexpr uint8_t kFrpMsgLoginResp = '1';
constexpr uint8_t kFrpMsgNewProxy = 'p';
constexpr uint8_t kFrpMsgNewProxyResp = '2';
constexpr uint8_t kFrpMsgPing = 'h';
constexpr uint8_t kFrpMsgPong = '4';
constexpr uint8_t kFrpMsgReqWorkConn = 'r';
constexpr uint8_t kFrpMsgNewWorkConn = 'w';
constexpr uint8_t kFrpMsgStartWorkConn = 's';

constexpr size_t kFrpMsgHeaderSize = 9;
// Largest body accepted; a reader's buffer holds it and a NUL.
constexpr size_t kFrpMaxBody = 10240;
constexpr size_t kFrpMsgBufSize = kFrpMaxBody + 1;

// Writes the 9-byte frame header for a body of len bytes, and reads the
// body length back from one.
void frp_encode_msg_header(uint8_t type, uint64_t len, uint8_t out[kFrpMsgHeaderSize]);
uint64_t frp_decode_msg_len(const uint8_t head[kFrpMsgHeaderSize]);

// The control stream as the blocking login and registration use it: its
// yamux session and stream, the encryption layer on top, the stop flag that
// ends a read (the session's own when it has one) and how long one message
// may take to arrive.
struct frp_channel {
  yamux_session *session;
  uint32_t stream_id;
  frp_cipher_state *cipher;
  bool verbose;
  const std::atomic<uint32_t> *stop;
  int64_t read_timeout_ms;
};

// Writes one message on the control stream, sending the write IV first
// when it is the first encrypted one. 0; -1 no memory; the cipher's or
// yamux_send_data's code otherwise. body is not changed.
int frp_write_msg(const frp_channel &ch, uint8_t type, const void *body, size_t len);

// Reads the next message of the control stream into buf (at least
// kFrpMsgBufSize bytes, body NUL-terminated), taking the server's IV first
// when it is the first encrypted one. The whole message must arrive within
// ch.read_timeout_ms (or the session's own earlier deadline), else -6; the
// stop flag (the session's is pointed at ch.stop when unset) ends it with
// -9 within about a second. 0; -4 body over 10240 bytes or an unusable IV;
// the cipher's or yamux_recv_data's code otherwise. *len is only stored on
// success.
int frp_read_msg(const frp_channel &ch, uint8_t *type, char *buf, size_t *len);
