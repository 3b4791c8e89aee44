// The PROXY protocol header a work connection writes to the local service
// before the user's bytes (versions 1 and 2), so that a web server or load
// balancer there sees the user's address instead of the tunnel's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Versions of the header a client can send; kProxyProtocolNone sends none.
constexpr uint8_t kProxyProtocolNone = 0;
constexpr uint8_t kProxyProtocolV1 = 1;
constexpr uint8_t kProxyProtocolV2 = 2;

// Longest header of either version (version 1 allows 107 bytes).
constexpr size_t kProxyHeaderMax = 108;

// The two ends of the user's connection as StartWorkConn names them: the
// user's ("src") and the public one ("dst"); a port of -1 was not given.
struct start_addrs {
  std::string src_addr;
  std::string dst_addr;
  int64_t src_port = -1;
  int64_t dst_port = -1;
};

// The version a setting names: "v1", "v2", or empty for none; -1 for
// anything else.
int proxy_protocol_version(const char *text);

// Writes the header of version (kProxyProtocolV1 or V2) for a into out and
// returns its length. A source that is not an IP address with a port
// gives "PROXY UNKNOWN\r\n" (version 1) or the LOCAL command (version 2),
// so the local service still finds the start of the stream.
size_t proxy_header(uint8_t version, const start_addrs &a, uint8_t out[kProxyHeaderMax]);
