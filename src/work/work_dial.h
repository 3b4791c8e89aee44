// Dialling without waiting, for the work connections' server (or proxy)
// and local sockets: a non-blocking connect to each address of a list in
// turn, followed by readiness, and the socket options of a server
// connection.
#pragma once

#include <cstdint>

#include "client/client.h"

// Starts connecting to the first address of list from index *next on; -1
// when none starts.
int connect_next(const dial_list &list, uint8_t *next);

enum class Dial { Pending, Connected, Failed };

// Follows a non-blocking connect on *fd: done, still going, or on to the
// next address of list when this one failed (Failed once none is left).
// *error (when given) receives the failed connect's error number.
Dial advance_dial(int *fd, uint32_t *gen, const dial_list &list, uint8_t *next, short revents,
                  int *error = nullptr);

// TCP keepalive on a server connection: a work connection idle in the
// server's pool, or a quiet transfer, whose server vanished without a
// word is found within about two minutes.
void set_keepalive(int fd);

// A proxy that relays without TCP_NODELAY holds its second small write to
// us until we acknowledge the first; on a proxied connection our ACKs go at
// once (set again after each read: the kernel's quick mode wears off)
// instead of after the delayed-ACK time (about 40 ms).
void ack_now(int fd);
