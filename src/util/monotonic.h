// Milliseconds of the monotonic clock, the time base of every time limit
// on the engine.
#pragma once

#include <time.h>

#include <cstdint>

inline int64_t qv_monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
