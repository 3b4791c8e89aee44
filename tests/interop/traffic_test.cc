// Traffic through the library against the loopback frp server: volume with
// SHA-256, 32 connections at once, half-close both ways, a slow reader
// under one-second server keepalives, and the work-connection pool; with
// work connections on connections of their own and as streams of the
// control session.
#include "interop/loopback.h"

namespace qvinterop {
namespace {

// Every case in both work-connection modes.
class InteropTraffic : public MuxModes {};

TEST_P(InteropTraffic, SixtyFourMiBEachWayIntact) {
  QV_NEED_LOOPBACK_SERVER();
  Rig rig({}, LocalService::echo());
  ASSERT_NE(rig.port, 0);
  UniqueFd user = connect_local(rig.port);
  ASSERT_TRUE(user.valid());

  // The total is a whole number of pieces, 256 of them, so the sending loop ends exactly at
  // kTotal.
  constexpr size_t kTotal = 64u << 20, kPiece = 256u << 10;
  // Filled in only when the last piece has gone out, so an empty string means that sending broke
  // off. The main thread reads it after the join.
  std::string sent_hash;
  // Sending needs a thread of its own: the echo comes back while data is still going out, and with
  // nobody reading it the buffers would fill and both directions would stall.
  std::thread sender([&] {
    Sha256 h;
    std::string piece(kPiece, '\0');
    for (size_t off = 0; off < kTotal; off += kPiece) {
      // The content depends on the offset, so a piece lost, repeated or out of place changes the
      // hash.
      qvtest::fill_pattern(reinterpret_cast<uint8_t *>(piece.data()), kPiece, off, 64);
      h.add(piece.data(), kPiece);
      if (!send_all(user.get(), piece)) return;
    }
    sent_hash = h.hex();
  });
  Sha256 got;
  size_t n = 0;
  std::string buf(kPiece, '\0');
  while (n < kTotal) {
    // Never asks for more than is still missing, so the loop cannot wait for bytes beyond the
    // total. Surplus bytes would show in the server's to_user count below.
    ssize_t k = recv(user.get(), buf.data(), std::min(kPiece, kTotal - n), 0);
    if (k <= 0) break;
    got.add(buf.data(), static_cast<size_t>(k));
    n += static_cast<size_t>(k);
  }
  sender.join();
  EXPECT_EQ(n, kTotal) << "echo stopped; client error: " << rig.tunnel->error();
  EXPECT_FALSE(sent_hash.empty()) << "the user could not send everything";
  EXPECT_EQ(got.hex(), sent_hash);
  // Closing the user's socket makes the server log user_conn_closed, which carries the byte totals
  // for both directions.
  user.reset();
  Event closed;
  ASSERT_TRUE(rig.server.wait_event("user_conn_closed", 1, 20s, &closed));
  EXPECT_EQ(closed.num("from_user"), static_cast<int64_t>(kTotal));
  EXPECT_EQ(closed.num("to_user"), static_cast<int64_t>(kTotal));
  EXPECT_EQ(rig.tunnel->connect_count(), 1);
}

TEST_P(InteropTraffic, ThirtyTwoConnectionsAtOnce) {
  QV_NEED_LOOPBACK_SERVER();
  Rig rig({}, LocalService::echo());
  ASSERT_NE(rig.port, 0);
  constexpr int kUsers = 32;
  constexpr size_t kBytes = 1u << 20;
  std::vector<UniqueFd> users;
  for (int i = 0; i < kUsers; ++i) {
    users.push_back(connect_local(rig.port));
    ASSERT_TRUE(users.back().valid());
  }
  // Every user is bound to a work connection before any byte moves.
  ASSERT_TRUE(rig.server.wait_event("start_work_conn", kUsers, 30s))
      << "client error: " << rig.tunnel->error();

  // One slot for each thread, so no lock is needed; the slots are checked on the main thread after
  // the joins.
  std::vector<std::string> failures(kUsers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kUsers; ++i) {
    threads.emplace_back([&, i] {
      // Each user has a pattern of its own, numbered 100 to 131, so bytes that stray into another
      // user's connection show up as a changed echo.
      std::string data = pattern(0, kBytes, static_cast<uint8_t>(100 + i)), back(kBytes, '\0');
      std::thread tx([&] { send_all(users[i].get(), data); });
      if (!read_all(users[i].get(), back.data(), kBytes)) failures[i] = "echo incomplete";
      else if (back != data) failures[i] = "echo changed";
      // The sender uses data by reference, so it must finish before this thread's locals go away,
      // also when reading failed.
      tx.join();
    });
  }
  for (auto &t : threads) t.join();
  for (int i = 0; i < kUsers; ++i) EXPECT_EQ(failures[i], "") << "user " << i;
  // Exactly one local connection for each user.
  EXPECT_EQ(rig.service.accepted(), kUsers);
  EXPECT_EQ(rig.tunnel->connect_count(), 1);
}

// The local service reads the whole request up to its end, then answers
// with 2 MiB of the pattern.
TEST_P(InteropTraffic, HalfClosingUserGetsWholeAnswer) {
  QV_NEED_LOOPBACK_SERVER();
  constexpr size_t kRequest = 300u << 10, kAnswer = 2u << 20;
  // Declared before the Rig, so it is destroyed after the service that writes to it through the
  // pointer.
  std::atomic<size_t> request_bytes{0};
  Rig rig({}, LocalService::answer_after_request(kAnswer, &request_bytes));
  ASSERT_NE(rig.port, 0);
  UniqueFd user = connect_local(rig.port);
  ASSERT_TRUE(user.valid());
  ASSERT_TRUE(send_all(user.get(), pattern(0, kRequest, 3)));
  // The service answers only after the end of the request, so no answer comes unless this
  // half-close travels through the tunnel while the other direction stays open.
  ASSERT_EQ(shutdown(user.get(), SHUT_WR), 0);
  bool eof = false;
  std::string answer = read_to_eof(user.get(), &eof);
  EXPECT_TRUE(eof) << "the answer did not end with a clean EOF";
  EXPECT_EQ(request_bytes.load(), kRequest);
  EXPECT_EQ(answer.size(), kAnswer) << "client error: " << rig.tunnel->error();
  // Compared inside EXPECT_TRUE so that a mismatch does not print two answers of 2 MiB each.
  EXPECT_TRUE(answer == pattern(0, kAnswer, 1)) << "the answer came back changed";
}

TEST_P(InteropTraffic, LocalServiceClosingFirstStillHearsTheUser) {
  QV_NEED_LOOPBACK_SERVER();
  std::promise<std::string> heard;
  auto heard_f = heard.get_future();
  // The service sends a banner, shuts down its writing, then reads what
  // the user still has to say.
  Rig rig({}, [&](int fd) {
    // The promise can be set once, so this handler serves a single user. Without a clean end it
    // passes on a message in place of the data, which the comparison at the end then shows.
    send_all(fd, pattern(0, 1u << 20, 9));
    shutdown(fd, SHUT_WR);
    bool eof = false;
    std::string rest = read_to_eof(fd, &eof);
    heard.set_value(eof ? rest : "no EOF after " + std::to_string(rest.size()) + " bytes");
  });
  ASSERT_NE(rig.port, 0);
  UniqueFd user = connect_local(rig.port);
  ASSERT_TRUE(user.valid());
  bool eof = false;
  // Returns at the service's half-close, while the user's own sending side is still open.
  std::string banner = read_to_eof(user.get(), &eof);
  EXPECT_TRUE(eof);
  EXPECT_TRUE(banner == pattern(0, 1u << 20, 9)) << "banner of " << banner.size() << " bytes";
  // Sent only after the banner has ended: the tunnel must keep carrying this direction when the
  // other is already closed.
  std::string late = pattern(0, 100u << 10, 10);
  ASSERT_TRUE(send_all(user.get(), late));
  shutdown(user.get(), SHUT_WR);
  ASSERT_EQ(heard_f.wait_for(20s), std::future_status::ready) << "the service never saw the user's end";
  std::string got = heard_f.get();
  EXPECT_EQ(got.size(), late.size()) << got.substr(0, 80);
  EXPECT_TRUE(got == late);
}

// One user reads a large echo at 200 KiB/s for 15 s while the server pings
// every session each second: the keepalives are answered, nothing is cut or
// reconnected, and other users get through meanwhile.
TEST_P(InteropTraffic, SlowReaderWhileKeepalivesAreAnswered) {
  QV_NEED_LOOPBACK_SERVER();
  Rig rig({"-keepalive", "1s"}, LocalService::echo());
  ASSERT_NE(rig.port, 0);
  UniqueFd slow = connect_local(rig.port);
  ASSERT_TRUE(slow.valid());
  // The reader takes about 3000 KiB in 15 s, far less than these 24 MiB, so the connection stays
  // backed up for the whole test.
  constexpr size_t kSend = 24u << 20, kPiece = 64u << 10;
  std::thread sender([&] {
    std::string piece(kPiece, '\0');
    for (size_t off = 0; off < kSend; off += kPiece) {
      qvtest::fill_pattern(reinterpret_cast<uint8_t *>(piece.data()), kPiece, off, 200);
      if (!send_all(slow.get(), piece)) return;  // the end of the test cuts it
    }
  });
  // Keepalives logged up to now are skipped in the count at the end, which covers the slow reading
  // alone.
  size_t keepalives_before = rig.server.events("keepalive").size();

  // The flag is atomic because both threads use it at once; the two probe results are read only
  // after the prober has been joined.
  std::atomic<bool> reading{true};
  std::vector<double> probe_seconds;
  std::string probe_failure;
  std::thread prober([&] {
    for (uint64_t i = 0; reading.load(); ++i) {
      auto t0 = Clock::now();
      auto ok = round_trip(rig.port, 64u << 10, 300 + i);
      probe_seconds.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      if (!ok && probe_failure.empty()) probe_failure = ok.message();
      std::this_thread::sleep_for(1s);
    }
  });

  constexpr size_t kTick = 20u << 10;  // per 100 ms: 200 KiB/s
  size_t got = 0;
  std::string failure;
  std::string buf(kTick, '\0');
  auto end = Clock::now() + 15s;
  while (before(end) && failure.empty()) {
    // The next tick is set before reading, so the time spent reading is part of the 100 ms. A late
    // tick is not made up for, which keeps the reader from speeding up afterwards.
    auto tick = Clock::now() + 100ms;
    if (!read_all(slow.get(), buf.data(), kTick)) {
      failure = "slow connection cut after " + std::to_string(got) + " bytes";
    } else if (buf != pattern(got, kTick, 200)) {
      failure = "echo changed at offset " + std::to_string(got);
    }
    got += kTick;
    std::this_thread::sleep_until(tick);
  }
  reading = false;
  prober.join();
  // Must come before the join: the sender is most likely blocked in send_all on a full connection,
  // and the shutdown makes that call fail.
  shutdown(slow.get(), SHUT_RDWR);
  sender.join();

  EXPECT_EQ(failure, "");
  // 150 ticks of 20 KiB would give 3000 KiB; the floor of 2500 KiB allows for 25 lost ticks.
  EXPECT_GE(got, 2500u << 10);
  EXPECT_EQ(probe_failure, "");
  for (double s : probe_seconds) EXPECT_LT(s, 5.0) << "a 64 KiB round trip beside the slow reader";
  EXPECT_EQ(rig.tunnel->connect_count(), 1) << "client error: " << rig.tunnel->error();
  EXPECT_TRUE(rig.tunnel->connected());
  EXPECT_TRUE(rig.server.events("keepalive_failed").empty());
  EXPECT_TRUE(rig.server.events("control_closed").empty());
  int control_pings = 0;
  auto all = rig.server.events("keepalive");
  // Counts just the pings flagged as control, adding 1 for each. One a second gives about 15, and
  // 12 are enough.
  for (size_t i = keepalives_before; i < all.size(); ++i) control_pings += all[i].flag("control");
  EXPECT_GE(control_pings, 12) << "keepalive pings answered on the control connection in 15 s";
}

TEST_P(InteropTraffic, PoolCountThreeServedFromPool) {
  QV_NEED_LOOPBACK_SERVER();
  Rig rig({}, LocalService::echo(), [](TunnelOptions &o) { o.pool_count = 3; });
  ASSERT_NE(rig.port, 0);
  // The pool must be full before the first user comes, or that user could be served by a fresh
  // request instead.
  ASSERT_TRUE(rig.server.wait_event("new_work_conn", 3));
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(round_trip(rig.port, 10000, i)) << "user " << i;
    Event start;
    ASSERT_TRUE(rig.server.wait_event("start_work_conn", i + 1, 20s, &start));
    EXPECT_EQ(start.str("from"), "pool") << "user " << i;
  }
  for (auto &e : rig.server.events("req_work_conn")) EXPECT_EQ(e.str("reason"), "pool");
  // Still three after three users: the server asked once for each pooled connection and did not
  // refill the pool as they were taken.
  EXPECT_EQ(rig.server.events("req_work_conn").size(), 3u);
  // The pool is used up: the fourth user makes the server ask.
  EXPECT_TRUE(round_trip(rig.port, 10000, 4));
  Event fourth;
  ASSERT_TRUE(rig.server.wait_event("start_work_conn", 4, 20s, &fourth));
  EXPECT_EQ(fourth.str("from"), "request");
}

QV_MUX_MODES(InteropTraffic);

}  // namespace
}  // namespace qvinterop
