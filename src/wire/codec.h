// frp message frames on the control stream: a type byte, the body length
// as 8 bytes big-endian and the JSON body (encrypted once the layer is on,
// by the control stream).
#pragma once

#include <cstddef>
#include <cstdint>


// Message type bytes the client sends or handles.
constexpr uint8_t kFrpMsgLogin = 'o';
constexpr uint8_t kFrpMsgLoginResp = '1';
constexpr uint8_t kFrpMsgNewProxy = 'p';
constexpr uint8_t kFrpMsgNewProxyResp = '2';
constexpr uint8_t kFrpMsgCloseProxy = 'c';
constexpr uint8_t kFrpMsgPing = 'h';
constexpr uint8_t kFrpMsgPong = '4';
constexpr uint8_t kFrpMsgReqWorkConn = 'r';
constexpr uint8_t kFrpMsgNewWorkConn = 'w';
constexpr uint8_t kFrpMsgStartWorkConn = 's';
constexpr uint8_t kFrpMsgNewVisitorConn = 'v';
constexpr uint8_t kFrpMsgNewVisitorConnResp = '3';

constexpr size_t kFrpMsgHeaderSize = 9;
// Largest body accepted; a reader's buffer holds it and a NUL.
constexpr size_t kFrpMaxBody = 10240;
constexpr size_t kFrpMsgBufSize = kFrpMaxBody + 1;

// Writes the 9-byte frame header for a body of len bytes, and reads the
// body length back from one.
void frp_encode_msg_header(uint8_t type, uint64_t len, uint8_t out[kFrpMsgHeaderSize]);
uint64_t frp_decode_msg_len(const uint8_t head[kFrpMsgHeaderSize]);
