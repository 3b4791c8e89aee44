// UdpPacket message bodies of a udp work connection: the datagram in
// base64 ("c") and the user's address ("r"), read into a socket address
// and a payload, and written back the same way ("l" left out).
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

constexpr uint8_t kFrpMsgUdpPacket = 'u';

// The largest UDP datagram payload (IPv4), read whole from a local service.
constexpr size_t kUdpMaxDatagram = 65507;
// Largest UdpPacket body accepted from the server: the largest datagram in
// base64 plus room for the JSON around it.
constexpr size_t kUdpMaxBodyIn = 4 * ((kUdpMaxDatagram + 2) / 3) + 512;

enum class UdpParse {
  Ok,
  NotJson,     // not a JSON object
  BadContent,  // "c" missing, not a string, or not standard padded base64
  TooLarge,    // the datagram is larger than the room given for it
  BadAddress,  // "r" missing, not an address object, or its IP or port unusable
};

// A short text for a verbose line.
const char *udp_parse_text(UdpParse r);

// Reads a UdpPacket body of len bytes; body[len] must be a NUL byte and the
// body is changed in place. On Ok the datagram is in payload (cap bytes of
// room) with *payload_len bytes, and the user's address in *user/*user_len
// (IPv4 or IPv6, the zone as scope id). Nothing is allocated for a body
// of ordinary shape.
UdpParse udp_packet_parse(char *body, size_t len, uint8_t *payload, size_t cap,
                          size_t *payload_len, sockaddr_storage *user, socklen_t *user_len);

// The same for a body in the compact form the server writes, read where it
// lies (no terminator, not changed): true when it was of that form and
// usable. false says nothing about the body: udp_packet_parse decides.
bool udp_packet_parse_plain(const char *body, size_t len, uint8_t *payload, size_t cap,
                            size_t *payload_len, sockaddr_storage *user, socklen_t *user_len);

// Writes the body of a UdpPacket that carries n payload bytes from the user
// at `user` into out (cap bytes of room). Returns its length, or 0 when it
// does not fit or the address is neither IPv4 nor IPv6.
size_t udp_packet_encode(const uint8_t *payload, size_t n, const sockaddr *user, socklen_t user_len,
                         char *out, size_t cap);

// Room for the text that follows the base64 in a body the client writes.
constexpr size_t kUdpTailCap = 160;

// That text for the user at `user` (the closing quote of "c", "r" and the
// end of the object) into out (cap bytes); its length, or 0 as for
// udp_packet_encode.
size_t udp_packet_tail(const sockaddr *user, socklen_t user_len, char *out, size_t cap);

// udp_packet_encode with the user's tail made beforehand (tail_len 0: none
// to be had, nothing written).
size_t udp_packet_encode_with(const uint8_t *payload, size_t n, const char *tail, size_t tail_len,
                              char *out, size_t cap);
