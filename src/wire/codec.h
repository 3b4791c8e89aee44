// frp message frames on the control stream: a type byte, the body length
// as 8 bytes big-endian and the JSON body, encrypted once the layer is on.
#pragma once

#include <cstddef>
#include <cstdint>

struct qv_frp_client;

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

// Writes one message on the control stream, sending the write IV first
// when it is the first encrypted one. 0; -1 no memory; the cipher's or
// yamux_send_data's code otherwise. body is not changed.
int frp_write_msg(qv_frp_client *c, uint8_t type, const void *body, size_t len);

// Longest time one message may take to arrive when the client sets no
// heartbeat time-out, in seconds.
constexpr int64_t kFrpDefaultReadTimeoutS = 90;

// The overall limit of one frp_read_msg: the client's heartbeat time-out
// (kFrpDefaultReadTimeoutS when 0 or less), in milliseconds.
int64_t frp_read_timeout_ms(const qv_frp_client *c);

// Reads the next message of the control stream into buf (at least
// kFrpMsgBufSize bytes, body NUL-terminated), taking the server's IV first
// when it is the first encrypted one. The whole message must arrive within
// frp_read_timeout_ms (or the session's own earlier deadline), else -6; a
// stop request of the client (the session's stop flag is pointed at it
// when unset) ends it with -9 within about a second. 0; -4 body over 10240
// bytes or an unusable IV; the cipher's or yamux_recv_data's code
// otherwise. *len is only stored on success.
int frp_read_msg(qv_frp_client *c, uint8_t *type, char *buf, size_t *len);
