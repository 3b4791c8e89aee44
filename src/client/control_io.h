// The client's control stream for the blocking steps of a session (login,
// registration): the wire layer's message codec and encryption layer bound
// to the client record, its stop flag and its message time limit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "client/client.h"
#include "wire/codec.h"

// Longest time one message may take to arrive when the client sets no
// heartbeat time-out, in seconds.
constexpr int64_t kFrpDefaultReadTimeoutS = 90;

// The time one control message may take to arrive: the client's heartbeat
// time-out (kFrpDefaultReadTimeoutS when 0 or less), in milliseconds.
int64_t frp_read_timeout_ms(const qv_frp_client *c);

// The client's control stream as the codec takes it.
frp_channel control_channel(qv_frp_client *c);

// The codec's frp_write_msg and frp_read_msg on the client's control stream.
int frp_write_msg(qv_frp_client *c, uint8_t type, const void *body, size_t len);
int frp_read_msg(qv_frp_client *c, uint8_t *type, char *buf, size_t *len);

// Switches the client's encryption layer on after a login; on failure the
// reason is in last_error (-4).
int frp_cipher_enable(qv_frp_client *c);
