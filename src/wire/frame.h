// The yamux frame format: the 12-byte header and its flags, the windows
// both sides start with, and a stream's send and receive windows.
#pragma once

#include <cstddef>
#include <cstdint>

// Wire format of the 12-byte frame header.
constexpr size_t kYamuxHeaderSize = 12;
constexpr uint8_t kYamuxVersion = 0;
constexpr uint8_t kYamuxTypeData = 0;
constexpr uint8_t kYamuxTypeWindowUpdate = 1;
constexpr uint8_t kYamuxTypePing = 2;
constexpr uint8_t kYamuxTypeGoAway = 3;
constexpr uint16_t kYamuxFlagSyn = 0x1;
constexpr uint16_t kYamuxFlagAck = 0x2;
constexpr uint16_t kYamuxFlagFin = 0x4;
constexpr uint16_t kYamuxFlagRst = 0x8;

// Flow control: both windows start here; the client never announces more.
constexpr int32_t kYamuxInitialWindow = 262144;
// A window update is sent once the receive window falls to this or below.
constexpr int32_t kYamuxWindowUpdateThreshold = kYamuxInitialWindow / 2 - 1;
// Largest payload of one data frame sent.
constexpr uint32_t kYamuxMaxFramePayload = 65535;
// Frames a work connection's stream may see before its acknowledgement.
constexpr int kYamuxOpenFrameLimit = 100;

// A frame header in host byte order (12 bytes big-endian on the wire).
struct yamux_header {
  uint8_t version;
  uint8_t type;
  uint16_t flags;
  uint32_t stream_id;
  uint32_t length;
};

// One stream's windows and state.
struct yamux_stream {
  uint32_t id;
  int32_t send_window;
  int32_t recv_window;
  uint8_t established;
  uint8_t remote_fin;
};

// Converts between a header and its 12 wire bytes.
void yamux_encode_header(const yamux_header &h, uint8_t out[kYamuxHeaderSize]);
yamux_header yamux_decode_header(const uint8_t in[kYamuxHeaderSize]);

// Adds a window update's increase to the stream's send window.
void yamux_grow_send_window(yamux_stream *st, uint32_t by);
