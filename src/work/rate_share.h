// A RateLimit shared by many users (the work connections of one direction
// of a proxy's traffic) that take their turns in order. A user that finds
// the bucket empty, or others waiting before it, gets in line; only the
// user at the front of the line may take, once the time it is told
// (due_ms) has come and its share (what it asked for, up to a full
// bucket) is there; it alone needs a time limit, the rest wait without
// one and come to the front in turn. So every waiting user gets its
// share, whatever order the engine serves them in.
//
// Users are records of their owners, who keep them alive while they are
// in line (leave() before they go). Time is monotonic milliseconds from
// the caller, as for RateLimit.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "work/rate_limit.h"

struct RateUser {
  uint64_t tag = 0;     // the owner's, for finding it again when it is woken
  bool queued = false;  // in line
  int64_t due_ms = 0;   // when it may take next (set while it waits at the front), 0 otherwise
  size_t want = 0;      // bytes asked for when it got in line

  // It waits: it should not try to move bytes before it is woken or its
  // due_ms comes.
  bool waiting() const { return queued || due_ms != 0; }
};

class RateShare {
 public:
  RateShare() = default;
  RateShare(int64_t bytes_per_s, int64_t now_ms) : bucket_(bytes_per_s, now_ms) {}

  // A new rate (0 or less: none), the bucket starting empty; the line stays.
  void set_rate(int64_t bytes_per_s, int64_t now_ms) { bucket_ = RateLimit(bytes_per_s, now_ms); }

  bool limited() const { return bucket_.limited(); }
  int64_t rate() const { return bucket_.rate(); }
  size_t waiting() const { return line_.size(); }

  // Bytes u may move now, 0..want (all of want without a limit). None
  // while others wait before it, or when the bucket is empty: u then gets
  // in line (at its end, unless it is in it already).
  size_t take(RateUser &u, int64_t now_ms, size_t want) {
    if (!limited()) return want;
    if (!line_.empty() && line_.front() != &u) {
      join(u, now_ms, want);
      return 0;
    }
    // The front takes at its time, when its whole share is there: taken
    // early, a crumb would end its turn.
    if (u.queued && now_ms < u.due_ms) return 0;
    const size_t got = bucket_.take(now_ms, want);
    if (got == 0) {
      join(u, now_ms, want);
      return 0;
    }
    u.due_ms = 0;
    if (u.queued) {  // at the front: its turn is over, the next one's comes
      u.queued = false;
      line_.pop_front();
      next_up(now_ms);
    }
    return got;
  }

  // Gives back bytes taken but not moved; the user at the front of the
  // line, whose time was reckoned without them, may take them sooner.
  void refund(size_t bytes, int64_t now_ms) {
    if (!limited() || bytes == 0) return;
    bucket_.refund(bytes);
    next_up(now_ms);
  }

  // u used all it got and has more to move: it gets in line again.
  void wait(RateUser &u, int64_t now_ms, size_t want) {
    if (limited()) join(u, now_ms, want);
  }

  // u no longer waits (its direction ended or paused, or it closes); when
  // it was at the front, the next one comes up.
  void leave(RateUser &u, int64_t now_ms) {
    u.due_ms = 0;
    if (woken_ == &u) woken_ = nullptr;
    if (!u.queued) return;
    u.queued = false;
    if (line_.front() == &u) {
      line_.pop_front();
      next_up(now_ms);
      return;
    }
    for (auto it = line_.begin(); it != line_.end(); ++it)
      if (*it == &u) {
        line_.erase(it);
        break;
      }
  }

  // The user that came to the front of the line since the last call (its
  // due_ms is set; its owner arranges to be served then), or null.
  RateUser *woken() {
    RateUser *u = woken_;
    woken_ = nullptr;
    return u;
  }

 private:
  void join(RateUser &u, int64_t now_ms, size_t want) {
    if (!u.queued) {
      try {
        line_.push_back(&u);
        u.queued = true;
      } catch (...) {
        // No room for the line: u waits on its own time limit instead.
        u.due_ms = now_ms + std::max<int64_t>(1, bucket_.wait_ms(now_ms, want));
        return;
      }
    }
    u.want = want;
    if (line_.front() == &u) {
      u.due_ms = now_ms + std::max<int64_t>(1, bucket_.wait_ms(now_ms, want));
      woken_ = &u;
    }
  }

  void next_up(int64_t now_ms) {
    if (line_.empty()) return;
    RateUser &u = *line_.front();
    u.due_ms = now_ms + bucket_.wait_ms(now_ms, u.want);
    woken_ = &u;
  }

  RateLimit bucket_;
  std::deque<RateUser *> line_;
  RateUser *woken_ = nullptr;
};
