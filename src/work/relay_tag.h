// The tags a udp relay's user sockets carry in the work connections'
// readiness set: a bit no connection's own tag reaches, part of the
// connection's serial, its slot, and the socket's index in the low 32
// bits.
#pragma once

#include <cstdint>

constexpr int kSlotBits = 20;
constexpr uint64_t kRelayTagBit = uint64_t{1} << 62;
// 10 bits of the serial sit above the slot. A connection's own tags never
// reach the bit (that would take 2^41 connections).
constexpr int kRelaySerialShift = 32 + kSlotBits;
constexpr uint64_t kRelaySerialMask = (uint64_t{1} << (62 - kRelaySerialShift)) - 1;

// The tag of the relay of the connection with this serial in slot, its
// socket index still to be added.
inline uint64_t relay_tag(uint64_t serial, int slot) {
  return kRelayTagBit | (serial & kRelaySerialMask) << kRelaySerialShift | static_cast<uint64_t>(slot) << 32;
}
