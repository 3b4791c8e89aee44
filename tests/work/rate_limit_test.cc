// The token bucket against a fake clock: the pace of simulated transfers,
// exact refills, the burst after idle time, and clocks that jump.
#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "work/rate_limit.h"

namespace {

constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1024 * KiB;

// Moves `total` bytes through the bucket from time `start`, `pieces`
// connections in turn each reading up to `read` bytes a time, as the engine
// would: read what take() grants, and when nobody may read, advance the
// clock by the wait the bucket names. Returns the time it took.
struct Transfer {
  int64_t elapsed_ms = -1;
  int64_t largest_take = 0;
};

Transfer simulate(RateLimit &bucket, int64_t start, int64_t total, size_t read, int pieces = 1) {
  Transfer t;
  int64_t now = start, sent = 0;
  std::vector<int64_t> left(pieces, total / pieces);
  left[0] += total % pieces;
  for (long turns = 0; sent < total; ++turns) {
    if (turns > 50'000'000) {
      ADD_FAILURE() << "the transfer made no progress";
      return t;
    }
    bool moved = false;
    int64_t wait = INT64_MAX;
    for (int64_t &l : left) {
      if (l == 0) continue;
      size_t want = static_cast<size_t>(std::min<int64_t>(l, static_cast<int64_t>(read)));
      size_t got = bucket.take(now, want);
      EXPECT_LE(got, want);
      if (got == 0) {
        wait = std::min(wait, bucket.wait_ms(now, want));
        continue;
      }
      l -= static_cast<int64_t>(got);
      sent += static_cast<int64_t>(got);
      t.largest_take = std::max(t.largest_take, static_cast<int64_t>(got));
      moved = true;
    }
    if (moved) continue;
    if (wait <= 0) {
      ADD_FAILURE() << "take() granted nothing but wait_ms() said 0 at " << now;
      return t;
    }
    now += wait;
  }
  t.elapsed_ms = now - start;
  return t;
}

TEST(RateLimit, TransfersKeepToTheRate) {
  struct Case {
    int64_t rate;
    int64_t total;
    int64_t expect_ms;
  } cases[] = {
      {256 * KiB, MiB, 4000},
      {10 * MiB, MiB, 100},
      {10 * MiB, 40 * MiB, 4000},
      {KiB, 64 * KiB, 64000},
  };
  const size_t reads[] = {1, 100, 1500, 4096, 8192, 16384, 65536, 1 << 20};
  const int64_t start = 123456789;  // any point of the monotonic clock
  for (const Case &c : cases) {
    for (size_t read : reads) {
      for (int pieces : {1, 4}) {
        RateLimit bucket(c.rate, start);
        Transfer t = simulate(bucket, start, c.total, read, pieces);
        EXPECT_NEAR(t.elapsed_ms, c.expect_ms, c.expect_ms * 0.02)
            << "rate " << c.rate << ", " << c.total << " bytes, reads of " << read << ", "
            << pieces << " connections";
        EXPECT_LE(t.largest_take, bucket.burst());
      }
    }
  }
}

TEST(RateLimit, BurstIsATenthOfASecondButAtLeast16KiB) {
  struct Case {
    int64_t rate, burst;
  } cases[] = {
      {KiB, 16 * KiB},
      {160 * KiB, 16 * KiB},
      {256 * KiB, 256 * KiB / 10},
      {10 * MiB, MiB},
      {kBandwidthMax, kBandwidthMax / 10},
      {kBandwidthMax * 4, kBandwidthMax / 10},  // held to the ceiling
  };
  for (const Case &c : cases) {
    RateLimit bucket(c.rate, 0);
    EXPECT_EQ(bucket.burst(), c.burst) << c.rate;
    EXPECT_EQ(bucket.rate(), std::min(c.rate, kBandwidthMax));
    // A full bucket holds exactly the burst.
    EXPECT_EQ(bucket.take(1'000'000, SIZE_MAX), static_cast<size_t>(c.burst)) << c.rate;
  }
}

TEST(RateLimit, StartsEmpty) {
  RateLimit bucket(256 * KiB, 5000);
  EXPECT_EQ(bucket.take(5000, 8192), 0u);
  EXPECT_EQ(bucket.wait_ms(5000, 8192), 32);  // 8192 bytes at 262.144 a ms: 31.25
  EXPECT_EQ(bucket.take(5010, 8192), 2621u);
}

TEST(RateLimit, SmallStepsAddUpExactly) {
  // 1 KB/s is 1.024 bytes a millisecond: a bucket that rounded each step
  // would lose (or gain) the fractions.
  for (int64_t step : {1, 3, 7, 1000}) {
    RateLimit bucket(KiB, 0);
    int64_t got = 0;
    for (int64_t now = step; now <= 15000; now += step) got += static_cast<int64_t>(bucket.take(now, SIZE_MAX));
    // Whatever the steps, the bytes granted by the last one are the ones of
    // its time, less the fraction of a byte still in the bucket.
    int64_t last = 15000 / step * step;
    EXPECT_EQ(got, last * KiB / 1000) << "steps of " << step << " ms";
  }
}

TEST(RateLimit, NoMoreThanTheBurstAfterLongIdle) {
  for (int64_t idle : {int64_t{3600} * 1000, int64_t{1} << 40, INT64_MAX / 2}) {
    RateLimit bucket(10 * MiB, 1000);
    ASSERT_EQ(bucket.take(1000, 1), 0u);
    int64_t now = 1000 + idle;
    EXPECT_EQ(bucket.wait_ms(now, SIZE_MAX), 0);
    EXPECT_EQ(bucket.take(now, SIZE_MAX), static_cast<size_t>(MiB)) << idle;
    EXPECT_EQ(bucket.take(now, SIZE_MAX), 0u) << idle;
    // From there on the rate, not a second burst.
    EXPECT_EQ(bucket.take(now + 50, SIZE_MAX), static_cast<size_t>(10 * MiB / 20)) << idle;
  }
  // A clock reading from one end of the range to the other.
  RateLimit bucket(256 * KiB, INT64_MIN + 5);
  EXPECT_EQ(bucket.take(INT64_MAX - 5, SIZE_MAX), static_cast<size_t>(bucket.burst()));
}

TEST(RateLimit, ClockSteppingBackCountsAsNoTimePassed) {
  RateLimit bucket(256 * KiB, 10000);
  EXPECT_EQ(bucket.take(11000, 100 * KiB), static_cast<size_t>(256 * KiB / 10));  // a full bucket
  EXPECT_EQ(bucket.take(10100, SIZE_MAX), 0u) << "a step back grants nothing";
  EXPECT_EQ(bucket.take(5000, SIZE_MAX), 0u);
  // The bucket goes on from the new reading and does not wait for the old
  // one: a second after the step is a second's tokens (up to the burst).
  EXPECT_EQ(bucket.wait_ms(5000, 8192), 32);
  EXPECT_EQ(bucket.take(5050, SIZE_MAX), 13107u);  // 50 ms at 262.144 bytes a ms
  // Tokens in the bucket stay through a step back.
  EXPECT_EQ(bucket.take(5100, 1000), 1000u);
  EXPECT_EQ(bucket.take(-7, 20000), 12107u);
}

TEST(RateLimit, WaitIsTheLeastThatSuffices) {
  // From a spread of states, the named wait gets min(want, burst) and a
  // millisecond less does not.
  for (int64_t rate : {KiB, 100 * KiB + 7, 256 * KiB, 10 * MiB}) {
    RateLimit bucket(rate, 0);
    int64_t now = 0;
    for (int round = 0; round < 200; ++round) {
      now += round % 13;
      bucket.take(now, static_cast<size_t>(round * 977 % 50000));
      size_t want = static_cast<size_t>(1 + round * 7919 % (2 * bucket.burst()));
      size_t target = std::min<size_t>(want, static_cast<size_t>(bucket.burst()));
      int64_t w = bucket.wait_ms(now, want);
      ASSERT_GE(w, 0);
      RateLimit at = bucket, before = bucket;
      EXPECT_GE(at.take(now + w, want), target) << "rate " << rate << " round " << round;
      if (w > 0) {
        EXPECT_LT(before.take(now + w - 1, want), target) << "rate " << rate << " round " << round;
      }
    }
  }
}

TEST(RateLimit, RefundGivesBackUpToTheBurst) {
  RateLimit bucket(256 * KiB, 0);
  size_t got = bucket.take(100, 65536);
  ASSERT_EQ(got, 26214u);
  bucket.refund(got - 1000);  // the read brought 1000 bytes
  EXPECT_EQ(bucket.take(100, SIZE_MAX), got - 1000);
  bucket.refund(SIZE_MAX);
  EXPECT_EQ(bucket.take(100, SIZE_MAX), static_cast<size_t>(bucket.burst()));
}

TEST(RateLimit, NoLimit) {
  for (int64_t rate : {int64_t{0}, int64_t{-5}}) {
    RateLimit bucket(rate, 0);
    EXPECT_FALSE(bucket.limited());
    EXPECT_EQ(bucket.take(0, SIZE_MAX), SIZE_MAX);
    EXPECT_EQ(bucket.wait_ms(0, SIZE_MAX), 0);
  }
  RateLimit none;
  EXPECT_FALSE(none.limited());
  EXPECT_EQ(none.take(-100, 12345), 12345u);
}

}  // namespace
