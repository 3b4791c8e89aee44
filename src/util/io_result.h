// Results of the non-blocking socket calls of the engine and the byte
// pump: a byte count, or one of two outcomes besides it.
#pragma once

#include <errno.h>
#include <sys/types.h>

constexpr ssize_t kWouldBlock = -1;  // nothing now; readiness tells when
constexpr ssize_t kFailed = -2;      // the socket failed

// A send or recv result in these terms (errno read for a negative one).
inline ssize_t sock_result(ssize_t r) {
  if (r >= 0) return r;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return kWouldBlock;
  return kFailed;
}
