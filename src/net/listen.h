// A listening socket on a literal address: the TCP listener of an stcp
// visitor, the UDP socket of an sudp one.
#pragma once

#include <cstddef>
#include <cstdint>

// Binds host (a literal IPv4 or IPv6 address) and port, non-blocking and
// close-on-exec, listening when it is TCP. The descriptor, or -1 with a
// text in err naming the address and why ("bind 127.0.0.1:6000: Address
// already in use").
int net_listen(const char *host, int32_t port, bool udp, char *err, size_t n);
