// A token bucket for one direction of a proxy's traffic, shared by all of
// its work connections. The engine is single-threaded and never sleeps on
// it: a connection asks take() how much it may read now, and when that is
// nothing it stops reading its source and uses wait_ms() as the time limit
// of its next wait. Time comes in as monotonic milliseconds from the
// caller, so the bucket does no clock reads of its own.
//
// Tokens are kept in thousandths of a byte: a millisecond adds exactly
// `rate` of them, so refilling in steps of any size adds up to the same
// bytes with no rounding drift. The bucket starts empty (a new proxy's
// first second carries no more than its rate) and holds at most `burst`
// bytes: a tenth of a second's worth, but never less than 16 KiB, so that
// at low rates a connection still reads in useful pieces rather than a
// few bytes a millisecond.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "util/bandwidth.h"

class RateLimit {
 public:
  static constexpr int64_t kMinBurst = 16 * 1024;

  // No limit: take() grants all, wait_ms() is 0.
  RateLimit() = default;

  // bytes_per_s above kBandwidthMax is held to it; 0 or less means no limit.
  RateLimit(int64_t bytes_per_s, int64_t now_ms) : last_ms_(now_ms) {
    if (bytes_per_s <= 0) return;
    rate_ = std::min(bytes_per_s, kBandwidthMax);
    burst_ = std::max(rate_ / 10, kMinBurst);
  }

  bool limited() const { return rate_ > 0; }
  int64_t rate() const { return rate_; }    // bytes per second, 0 without a limit
  int64_t burst() const { return burst_; }  // bytes

  // Bytes that may be read now, 0..want; they are taken from the bucket.
  size_t take(int64_t now_ms, size_t want) {
    if (!limited()) return want;
    refill(now_ms);
    size_t allowed = static_cast<size_t>(std::min<int64_t>(clamp(want), milli_ / 1000));
    milli_ -= static_cast<int64_t>(allowed) * 1000;
    return allowed;
  }

  // Gives back bytes taken but not used (a read that brought fewer), up to
  // a full bucket.
  void refund(size_t bytes) {
    if (!limited()) return;
    milli_ = std::min(milli_ + clamp(bytes) * 1000, burst_ * 1000);
  }

  // Milliseconds from now until take() grants at least min(want, burst)
  // bytes, 0 when it would now (or want is 0): the least such wait, so
  // that a connection woken by it finds its tokens.
  int64_t wait_ms(int64_t now_ms, size_t want) {
    if (!limited()) return 0;
    refill(now_ms);
    int64_t need = std::min(clamp(want), burst_) * 1000 - milli_;
    if (need <= 0) return 0;
    return (need + rate_ - 1) / rate_;
  }

 private:
  // Adds the tokens of the time since the last call. A clock that went
  // back counts as no time passed, and the bucket goes on from the new
  // reading (it does not wait for the old one to come round again). A
  // gap long enough to fill the bucket just fills it, so no idle time,
  // however long, overflows the arithmetic.
  void refill(int64_t now_ms) {
    int64_t last = last_ms_;
    last_ms_ = now_ms;
    if (now_ms <= last) return;
    int64_t elapsed;
    bool huge = __builtin_sub_overflow(now_ms, last, &elapsed);
    int64_t room = burst_ * 1000 - milli_;
    if (huge || elapsed > room / rate_)
      milli_ = burst_ * 1000;
    else
      milli_ += elapsed * rate_;
  }

  // A byte count in the bucket's range (anything above a burst is "more
  // than a burst" to every use of it).
  int64_t clamp(size_t bytes) const {
    return static_cast<int64_t>(std::min<size_t>(bytes, static_cast<size_t>(burst_) + 1));
  }

  int64_t rate_ = 0;
  int64_t burst_ = 0;
  int64_t milli_ = 0;  // tokens, in thousandths of a byte, 0..burst_ * 1000
  int64_t last_ms_ = 0;
};
