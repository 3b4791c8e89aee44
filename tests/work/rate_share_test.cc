// The shared bucket's line against a fake clock: users served in a fixed
// order, with or without extra turns, still share the rate evenly and
// none starves; only the front of the line has a time limit and takes at
// it, newcomers queue behind those waiting, and a user that leaves or
// gives bytes back passes the turn on at once.
#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "work/rate_share.h"

namespace {

constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1024 * KiB;
constexpr int64_t kStart = 987654321;  // any point of the monotonic clock

// What a simulated transfer of several users gave each of them.
struct Outcome {
  int64_t elapsed_ms = -1;           // until the last user was done
  std::vector<int64_t> done_ms;      // per user, from the start
  std::vector<int64_t> longest_gap;  // per user, the longest time between two grants
};

// The engine's part for `total[i]` bytes per user, each taking up to
// `read` bytes a turn: every cycle serves the users in the same order
// (the worst case for fairness); a user that waits is served only once
// its due time has come, unless `spurious` gives every user a turn every
// cycle (as other events of its connection would). A user that used all
// of a grant smaller than it asked for waits for more, as the engine's
// connections do. When nobody may move, the clock goes to the nearest due
// time.
Outcome simulate(RateShare &share, std::vector<int64_t> total, size_t read, bool spurious = false) {
  const size_t n = total.size();
  std::vector<RateUser> users(n);
  Outcome out;
  out.done_ms.assign(n, -1);
  out.longest_gap.assign(n, 0);
  std::vector<int64_t> last_grant(n, kStart);
  int64_t now = kStart;
  size_t left_users = n;
  for (long cycles = 0; left_users > 0; ++cycles) {
    if (cycles > 10'000'000) {
      ADD_FAILURE() << "the transfer made no progress";
      return out;
    }
    bool moved = false;
    for (size_t i = 0; i < n; ++i) {
      if (total[i] == 0) continue;
      RateUser &u = users[i];
      const bool due = u.due_ms != 0 && now >= u.due_ms;
      if (u.waiting() && !due && !spurious) continue;
      const size_t want = static_cast<size_t>(std::min<int64_t>(total[i], static_cast<int64_t>(read)));
      const size_t got = share.take(u, now, want);
      (void)share.woken();
      EXPECT_LE(got, want);
      if (got == 0) {
        EXPECT_TRUE(u.waiting()) << "a user that got nothing must wait";
        continue;
      }
      moved = true;
      out.longest_gap[i] = std::max(out.longest_gap[i], now - last_grant[i]);
      last_grant[i] = now;
      total[i] -= static_cast<int64_t>(got);
      if (total[i] == 0) {
        out.done_ms[i] = now - kStart;
        --left_users;
      } else if (got < want) {
        share.wait(u, now, want);
        (void)share.woken();
      }
    }
    if (moved) continue;
    int64_t next = INT64_MAX;
    for (size_t i = 0; i < n; ++i)
      if (total[i] > 0 && users[i].due_ms != 0) next = std::min(next, users[i].due_ms);
    if (next == INT64_MAX) {
      ADD_FAILURE() << "users wait with no time limit among them at " << now - kStart << " ms";
      return out;
    }
    EXPECT_GT(next, now) << "a due time that has come brought no bytes";
    now = std::max(next, now + 1);
  }
  out.elapsed_ms = now - kStart;
  return out;
}

TEST(RateShare, UsersShareTheRateEvenlyWhateverTheOrder) {
  struct Case {
    int64_t rate;
    int users;
    int64_t each;
  } cases[] = {
      {256 * KiB, 1, MiB},
      {256 * KiB, 2, MiB},
      {256 * KiB, 3, MiB / 2},
      {256 * KiB, 8, 256 * KiB},
      {10 * MiB, 4, 10 * MiB},
      {16 * KiB, 2, 64 * KiB},  // the smallest bucket
  };
  for (const Case &c : cases) {
    for (size_t read : {size_t{4096}, size_t{65536}, size_t{1} << 20}) {
      for (bool spurious : {false, true}) {
        RateShare share(c.rate, kStart);
        Outcome o = simulate(share, std::vector<int64_t>(c.users, c.each), read, spurious);
        const double expect_ms = 1000.0 * c.each * c.users / c.rate;
        const std::string what = "rate " + std::to_string(c.rate) + ", " + std::to_string(c.users) +
                                 " users, reads of " + std::to_string(read) + (spurious ? ", extra turns" : "");
        EXPECT_NEAR(o.elapsed_ms, expect_ms, expect_ms * 0.03) << what;
        // Each got its share all along: all finish near the end, and no
        // one waited much longer than one round of the others' bursts.
        const double round_ms = 1000.0 * static_cast<double>(c.users) * RateLimit(c.rate, 0).burst() / c.rate;
        for (int i = 0; i < c.users; ++i) {
          EXPECT_GE(o.done_ms[i], expect_ms * 0.85) << what << ", user " << i;
          EXPECT_LE(o.longest_gap[i], round_ms + 2) << what << ", user " << i;
        }
        EXPECT_EQ(share.waiting(), 0u) << what;
      }
    }
  }
}

TEST(RateShare, WithoutALimitEveryoneTakesAll) {
  RateShare share;
  RateUser a, b;
  EXPECT_FALSE(share.limited());
  EXPECT_EQ(share.take(a, kStart, 1 << 20), size_t{1} << 20);
  EXPECT_EQ(share.take(b, kStart, 5), 5u);
  share.wait(a, kStart, 100);
  EXPECT_FALSE(a.waiting());
  EXPECT_EQ(share.woken(), nullptr);
  EXPECT_EQ(share.waiting(), 0u);
}

// A fixture with an empty bucket of 100 KiB/s (a burst of 16 KiB, so a
// full one takes 164 ms) and three users.
class RateLine : public ::testing::Test {
 protected:
  static constexpr int64_t kRate = 100 * KiB;
  RateShare share{kRate, kStart};
  RateUser a, b, c;
  int64_t now = kStart;
  const int64_t burst_ms = (RateLimit::kMinBurst * 1000 + kRate - 1) / kRate;
};

TEST_F(RateLine, OnlyTheFrontHasATimeLimitAndNewcomersQueueBehind) {
  EXPECT_EQ(share.take(a, now, 64 * KiB), 0u);  // empty: a is first in line
  EXPECT_EQ(share.woken(), &a);
  EXPECT_EQ(a.due_ms, now + burst_ms);
  EXPECT_EQ(share.take(b, now, 64 * KiB), 0u);
  EXPECT_EQ(share.take(c, now, 64 * KiB), 0u);
  EXPECT_TRUE(b.queued && c.queued);
  EXPECT_EQ(b.due_ms, 0);
  EXPECT_EQ(c.due_ms, 0);
  EXPECT_EQ(share.woken(), nullptr);  // only a was ever at the front

  // Nor does a take before its time, though some bytes are there: its
  // turn is a whole share, not the first crumb.
  now = a.due_ms - 1;
  EXPECT_EQ(share.take(a, now, 64 * KiB), 0u);
  EXPECT_TRUE(a.queued);
  EXPECT_EQ(a.due_ms, now + 1);

  // b, asked again before a's turn (its connection had another event),
  // gets nothing and keeps its place; nor may it take once the bytes are
  // there, for they are a's.
  now = a.due_ms;
  EXPECT_EQ(share.take(b, now, 64 * KiB), 0u);
  EXPECT_EQ(share.take(a, now, 64 * KiB), static_cast<size_t>(RateLimit::kMinBurst));
  EXPECT_FALSE(a.waiting());
  // b is at the front now, with its time; a, wanting more, goes behind c.
  EXPECT_EQ(share.woken(), &b);
  EXPECT_EQ(b.due_ms, now + burst_ms);
  share.wait(a, now, 64 * KiB);
  EXPECT_TRUE(a.queued);
  EXPECT_EQ(a.due_ms, 0);

  // The turns go b, c, a.
  std::vector<RateUser *> order;
  for (int turn = 0; turn < 3; ++turn) {
    RateUser *front = turn == 0 ? &b : share.woken();
    ASSERT_NE(front, nullptr);
    now = front->due_ms;
    EXPECT_GT(share.take(*front, now, 64 * KiB), 0u);
    order.push_back(front);
  }
  EXPECT_EQ(order, (std::vector<RateUser *>{&b, &c, &a}));
  EXPECT_EQ(share.waiting(), 0u);
}

TEST_F(RateLine, LeavingPassesTheTurnOn) {
  share.take(a, now, 64 * KiB);
  share.take(b, now, 64 * KiB);
  share.take(c, now, 64 * KiB);
  (void)share.woken();
  // One in the middle goes: the front keeps its turn and time.
  const int64_t a_due = a.due_ms;
  share.leave(b, now);
  EXPECT_FALSE(b.waiting());
  EXPECT_EQ(share.woken(), nullptr);
  EXPECT_EQ(a.due_ms, a_due);
  // The front goes halfway to its time: the next comes up and finds the
  // bytes that gathered meanwhile, so its wait is the rest of a's.
  now += burst_ms / 2;
  share.leave(a, now);
  EXPECT_FALSE(a.waiting());
  EXPECT_EQ(share.woken(), &c);
  EXPECT_NEAR(static_cast<double>(c.due_ms), static_cast<double>(a_due), 1.0);
  // Leaving twice, or without being in line, changes nothing.
  share.leave(a, now);
  share.leave(b, now);
  EXPECT_EQ(share.waiting(), 1u);
  EXPECT_EQ(share.woken(), nullptr);
}

TEST_F(RateLine, BytesGivenBackComeToTheFrontAtOnce) {
  now += burst_ms;  // a full bucket
  ASSERT_EQ(share.take(a, now, 64 * KiB), static_cast<size_t>(RateLimit::kMinBurst));
  EXPECT_EQ(share.take(b, now, 8 * KiB), 0u);
  EXPECT_EQ(share.woken(), &b);
  EXPECT_EQ(b.due_ms, now + (8 * KiB * 1000 + kRate - 1) / kRate);
  // a moved only half of what it got: b's 8 KiB are there now.
  share.refund(8 * KiB, now);
  EXPECT_EQ(share.woken(), &b);
  EXPECT_EQ(b.due_ms, now);
  EXPECT_EQ(share.take(b, now, 8 * KiB), static_cast<size_t>(8 * KiB));
  EXPECT_EQ(share.waiting(), 0u);
}

TEST_F(RateLine, AWokenUserThatLeavesIsNotReportedAfterwards) {
  share.take(a, now, KiB);
  share.leave(a, now);  // before its owner looked: the owner may be gone
  EXPECT_EQ(share.woken(), nullptr);
}

}  // namespace
