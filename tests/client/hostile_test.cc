// Hostile servers: huge frame lengths, data beyond the window, unknown
// frame types and flags, GoAway, overflowing window updates, garbage and
// deeply nested JSON, oversized replies, one-byte frames, silence and
// trickles, on the control connection and on work connections. The client
// gives up that connection with the documented texts, keeps its memory
// bounded and reconnects; what is harmless leaves the session up.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <random>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "client/fault_fixture.h"

namespace {

using namespace qvtest;
using frpwire::header;

// Heap growth a case may show: what the client holds per connection is a
// few hundred KiB at most; buffering the hostile input would show as tens
// of MiB.
constexpr size_t kHeapBound = 8u << 20;
// Bytes a hostile server offers where a client that buffered them would grow.
constexpr size_t kFlood = 64u << 20;

// What the server does once the client is at the point a case is about.
using Act = std::function<void(ScriptConn &)>;

struct Case {
  const char *name;
  Act act;
  const char *error;  // last_error once the client gave the connection up; null: not checked
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// Data frames of up to 65535 bytes on the client's stream, ignoring its
// window, until total bytes went out or the client closed.
void flood_frames(ScriptConn &c, size_t total) {
  const std::string payload(65535, ' ');
  for (size_t sent = 0; sent < total && !c.gone(); sent += payload.size())
    if (!c.send(frpwire::data_frame(c.stream(), payload))) return;
}

// A data frame header announcing len bytes on the client's stream, then
// filler as its payload for as long as the client takes it.
Act announce_then_flood(uint32_t len) {
  return [len](ScriptConn &c) {
    if (c.send(header(frpwire::kData, 0, c.stream(), len))) c.push(kFlood);
  };
}

Act reply(char type, std::string body) {
  return [type, body](ScriptConn &c) { c.send_msg(type, body); };
}

// A message header announcing len body bytes, then the body in frames.
Act oversized_message(char type, uint64_t len) {
  return [type, len](ScriptConn &c) {
    std::string head(kMsgHeaderSize, '\0');
    head[0] = type;
    for (int i = 0; i < 8; ++i) head[1 + i] = static_cast<char>(len >> (56 - 8 * i));
    if (c.send_stream(head)) flood_frames(c, std::min<uint64_t>(len, kFlood));
  };
}

// One byte of the message per frame, a second apart.
Act trickle(char type, std::string body) {
  return [type, body](ScriptConn &c) { c.send_msg(type, body, 1, 1000); };
}

// A frame header with a version byte other than 0 (here an empty data
// frame of the client's stream that would otherwise be harmless).
Act odd_version(uint8_t version) {
  return [version](ScriptConn &c) {
    std::vector<uint8_t> h = header(frpwire::kData, 0, c.stream(), 0);
    h[0] = version;
    c.send(h);
  };
}

// Runs script on a fresh server against a fresh client until the client
// has come back for a second connection of the kind counted by opened;
// checks the text the first one ended with and the heap's peak meanwhile.
void expect_given_up_and_back(const char *name, const ScriptServer::Script &script,
                              const std::function<int(ScriptServer &)> &opened, const char *error,
                              bool registers) {
  SCOPED_TRACE(name);
  HeapPeak peak;
  ScriptServer srv(script);
  ClientRun run(srv.port(), refused_port());
  EXPECT_TRUE(wait_until([&] { return opened(srv) >= 2; }, 8000))
      << "no second connection; last error: " << run.error();
  if (error) {
    EXPECT_EQ(run.error(), error);
  }
  EXPECT_GE(srv.stats().closed_by_client.load(), 1) << "the client did not give the connection up";
  if (!registers) {
    EXPECT_EQ(run.connects(), 0);
  }
  run.stop();
  EXPECT_LT(peak.finish(), kHeapBound);
}

int logins(ScriptServer &s) { return s.stats().logins.load(); }

class HostileLogin : public ::testing::TestWithParam<Case> {};

// The LoginResp, or what stands in its place, ends the attempt; the client
// comes back for another.
TEST_P(HostileLogin, EndsTheAttemptAndTheClientComesBack) {
  const Case &tc = GetParam();
  expect_given_up_and_back(
      tc.name,
      [&](ScriptConn &c) {
        if (c.open() != 'o') return;
        tc.act(c);
        c.closed_within(15000);
      },
      logins, tc.error, false);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, HostileLogin,
    ::testing::Values(
        Case{"garbage", reply('1', "\x01{{not json at all"), "failed to parse login response JSON"},
        Case{"deeply nested, never closed", reply('1', std::string(10000, '[')),
             "failed to parse login response JSON"},
        Case{"invalid UTF-8", reply('1', "{\"run_id\":\"\xff\xfe\",\"error\":\"\"}"),
             "failed to parse login response JSON"},
        Case{"reply of another type", reply('2', "{}"), "unexpected response type: 0x32"},
        Case{"LoginResp of 10 MiB", oversized_message('1', 10u << 20),
             "failed to read login response"},
        Case{"frame of 4 GiB", announce_then_flood(0xffffffffu), "failed to read login response"},
        Case{"frame beyond the window", announce_then_flood(frpwire::kInitialWindow + 1),
             "failed to read login response"},
        Case{"GoAway", [](ScriptConn &c) { c.send(header(frpwire::kGoAway, 0, 0, 0)); },
             "failed to read login response"},
        Case{"frame version 1", odd_version(1), "failed to read login response"},
        Case{"silence", [](ScriptConn &) {}, "failed to read login response"},
        Case{"one byte a second", trickle('1', R"({"run_id":"slow","error":""})"),
             "failed to read login response"}),
    case_name<Case>);

class HostileControl : public ::testing::TestWithParam<Case> {};

// After registration, a frame or message of the case ends the session; the
// client logs in again.
TEST_P(HostileControl, EndsTheSessionAndTheClientComesBack) {
  const Case &tc = GetParam();
  expect_given_up_and_back(
      tc.name,
      [&](ScriptConn &c) {
        if (c.open() != 'o' || !c.register_proxy()) return;
        tc.act(c);
        c.closed_within(15000);
      },
      logins, tc.error, true);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, HostileControl,
    ::testing::Values(
        Case{"frame of 4 GiB", announce_then_flood(0xffffffffu), "control connection lost"},
        Case{"frame beyond the window", announce_then_flood(frpwire::kInitialWindow + 1),
             "control connection lost"},
        Case{"GoAway", [](ScriptConn &c) { c.send(header(frpwire::kGoAway, 0, 0, 0)); },
             "yamux GoAway received"},
        Case{"frame version 1", odd_version(1), "yamux protocol error: frame version is not 0"},
        Case{"frame version 255", odd_version(255), "yamux protocol error: frame version is not 0"},
        // The version byte alone is enough to know: the rest is not waited for.
        Case{"a lone byte of version 9", [](ScriptConn &c) { c.send("\x09", 1); },
             "yamux protocol error: frame version is not 0"},
        Case{"message over the size limit", oversized_message('4', 1ull << 40),
             "control connection lost"},
        Case{"message over the size limit, 10241", oversized_message('4', 10241),
             "control connection lost"},
        Case{"message one byte a second", trickle('4', "{\"padding\":\"....................\"}"),
             "control connection lost"},
        Case{"RST of the control stream",
             [](ScriptConn &c) {
               c.send(header(frpwire::kWindowUpdate, frpwire::kRst, c.stream(), 0));
             },
             "control stream reset by the server"},
        Case{"half a frame header, then silence",
             [](ScriptConn &c) {
               c.send(header(frpwire::kWindowUpdate, 0, c.stream(), 1).data(), 5);
             },
             "control connection lost"},
        // A payload nobody reads is thrown away, but not for longer than a
        // message may take.
        Case{"frame of 4 GiB for another stream, trickled",
             [](ScriptConn &c) {
               if (!c.send(header(frpwire::kData, 0, 3, 0xffffffffu))) return;
               while (!c.gone() && c.send("x", 1) && c.pause(500)) {
               }
             },
             nullptr}),
    case_name<Case>);

class HostileRegistration : public ::testing::TestWithParam<Case> {};

// What stands in the place of the NewProxyResp ends the attempt; the client
// comes back and never counts a registration.
TEST_P(HostileRegistration, EndsTheAttemptAndTheClientComesBack) {
  const Case &tc = GetParam();
  expect_given_up_and_back(
      tc.name,
      [&](ScriptConn &c) {
        if (c.open() != 'o' || !c.send_msg('1', R"({"run_id":"r","error":""})")) return;
        c.cipher_on();
        char type = 0;
        std::string body;
        if (!c.read_msg(&type, &body) || type != 'p') return;
        tc.act(c);
        c.closed_within(15000);
      },
      logins, tc.error, false);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, HostileRegistration,
    ::testing::Values(
        Case{"garbage", reply('2', "{\"error\":"), "failed to parse new_proxy response"},
        Case{"reply of another type", reply('1', "{}"), "unexpected response type: 0x31"},
        Case{"NewProxyResp of 10 MiB", oversized_message('2', 10u << 20),
             "failed to read new_proxy response"},
        Case{"frame of 4 GiB", announce_then_flood(0xffffffffu),
             "failed to read new_proxy response"},
        Case{"GoAway", [](ScriptConn &c) { c.send(header(frpwire::kGoAway, 0, 0, 0)); },
             "failed to read new_proxy response"},
        Case{"frame version 1", odd_version(1), "failed to read new_proxy response"},
        Case{"silence", [](ScriptConn &) {}, "failed to read new_proxy response"}),
    case_name<Case>);

// The control stream's acknowledgement that never comes, comes a byte a
// second or hides behind pings: the open gives up within the heartbeat
// time-out and the client tries again.
class HostileStreamOpen : public ::testing::TestWithParam<Case> {};

TEST_P(HostileStreamOpen, IsGivenUpWithinTheHeartbeatTimeout) {
  const Case &tc = GetParam();
  std::atomic<int> syns{0};
  StderrCapture err;
  expect_given_up_and_back(
      tc.name,
      [&](ScriptConn &c) {
        frpwire::Header h;
        std::string payload;
        if (!c.read_frame(&h, &payload) || !(h.flags & frpwire::kSyn)) return;
        ++syns;
        tc.act(c);
        c.closed_within(15000);
      },
      [&](ScriptServer &) { return syns.load(); }, tc.error, false);
  std::string log = err.stop();
  EXPECT_NE(log.find("[frp] yamux handshake failed\n"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Acks, HostileStreamOpen,
    ::testing::Values(Case{"silence", [](ScriptConn &) {}, nullptr},
                      Case{"acknowledgement one byte a second",
                           [](ScriptConn &c) {
                             std::vector<uint8_t> ack =
                                 header(frpwire::kWindowUpdate, frpwire::kAck, 1, 0);
                             for (uint8_t b : ack)
                               if (!c.send(&b, 1) || !c.pause(1000)) return;
                           },
                           nullptr},
                      Case{"pings instead",
                           [](ScriptConn &c) {
                             for (uint32_t i = 0;
                                  i < 100 && c.send(header(frpwire::kPing, frpwire::kSyn, 0, i));
                                  ++i)
                               if (!c.pause(300)) return;
                           },
                           nullptr}),
    case_name<Case>);

// ---- Harmless oddities: the session stays up ----

// Frames of unknown types, unknown flags, window updates that would
// overflow the window and one for a stream not in the table. (A version
// byte other than 0 is a protocol error, not an oddity: see the cases
// "frame version".)
void send_oddities(ScriptConn &c) {
  const uint32_t s = c.stream();
  c.send(header(0x7f, 0, s, 1234));  // unknown type: no payload is assumed
  c.send(header(0xff, 0xffff, 0, 0));
  c.send(header(frpwire::kWindowUpdate, 0xfff0, s, 0xffffffffu));
  c.send(header(frpwire::kWindowUpdate, 0, s, 0xffffffffu));
  c.send(header(frpwire::kWindowUpdate, 0, 99, 5000));
  c.send(header(frpwire::kPing, frpwire::kSyn | 0xfff0, 0, 77));
}

TEST(HostileOddities, LeaveTheSessionUp) {
  std::atomic<int> pings{0}, pongs{0};
  std::atomic<bool> closed{false}, done{false};
  ScriptServer srv([&](ScriptConn &c) {
    if (c.open() != 'o' || !c.register_proxy()) return;
    send_oddities(c);
    closed = c.serve(4000);
    pings = c.pings();
    pongs = c.pongs();
    done = true;
    c.pause(20000);  // the connection stays until the client goes
  });
  ClientRun run(srv.port(), refused_port());
  ASSERT_TRUE(wait_until([&] { return done.load(); }, 10000));
  EXPECT_FALSE(closed.load()) << run.error();
  EXPECT_TRUE(run.registered());
  EXPECT_GE(pings.load(), 3);
  EXPECT_EQ(pongs.load(), 1) << "the ping with unknown flags was not answered";
  EXPECT_EQ(srv.stats().logins.load(), 1);
  EXPECT_EQ(run.connects(), 1);
}

// 100 blocks of random bytes, each sent on one connection right after its
// LoginResp (64 KiB, read by the registration) or right after its
// registration (1 byte to 4 KiB, read by the control loop): every block
// ends its connection within a second (a version byte that is not 0 is
// refused as soon as it arrives; a random length is never waited for), and
// the client comes back for the next.
struct GarbageCase {
  const char *name;
  bool registered;  // sent after the NewProxyResp, else after the LoginResp
};

void PrintTo(const GarbageCase &c, std::ostream *os) { *os << c.name; }

class HostileGarbage : public ::testing::TestWithParam<GarbageCase> {};

TEST_P(HostileGarbage, RandomBlocksAreDroppedAtOnce) {
  const GarbageCase &tc = GetParam();
  constexpr int kBlocks = 100;
  std::atomic<int> next{0};
  std::vector<std::atomic<int>> outcome(kBlocks);  // 0 not run, 1 dropped in time, 2 kept
  ScriptServer srv([&](ScriptConn &c) {
    if (c.open() != 'o') return;
    const int k = next.fetch_add(1);
    if (k >= kBlocks) {
      c.pause(20000);
      return;
    }
    std::mt19937 gen(static_cast<uint32_t>(k) + (tc.registered ? 1001 : 1));
    std::vector<uint8_t> block(tc.registered ? 1 + gen() % 4096 : 64 * 1024);
    for (uint8_t &b : block) b = static_cast<uint8_t>(gen());
    if (tc.registered ? !c.register_proxy() : !c.send_msg('1', R"({"run_id":"r","error":""})")) return;
    const auto sent = std::chrono::steady_clock::now();
    c.send(block.data(), block.size(), 1000);
    const bool closed = c.closed_within(2000);
    const bool in_time = closed && std::chrono::steady_clock::now() - sent < std::chrono::seconds(1);
    outcome[k] = in_time ? 1 : 2;
  });
  ClientRun run(srv.port(), refused_port(), {}, [](int) { return 0; });
  EXPECT_TRUE(wait_until([&] { return next.load() > kBlocks; }, 120000))
      << next.load() << " connections; last error: " << run.error();
  run.stop();
  for (int k = 0; k < kBlocks; ++k) EXPECT_EQ(outcome[k].load(), 1) << "block " << k;
  EXPECT_EQ(run.connects(), tc.registered ? kBlocks : 0);
}

INSTANTIATE_TEST_SUITE_P(Blocks, HostileGarbage,
                         ::testing::Values(GarbageCase{"after the LoginResp", false},
                                           GarbageCase{"after the registration", true}),
                         case_name<GarbageCase>);

// ---- Work connections ----

// The StartWorkConn that lets a work connection bridge.
bool start(ScriptConn &c) { return c.send_msg('s', R"({"proxy_name":"web","error":""})"); }

// A round trip through the local echo service.
bool echoes(ScriptConn &c, const std::string &text = "through the tunnel and back") {
  std::string back;
  return c.send_stream(text) && c.read_stream(&back, text.size()) && back == text;
}

struct WorkCase {
  const char *name;
  Act act;             // on the work connection, once NewWorkConn has come
  bool given_up;       // the client closes it; otherwise it carries an echo afterwards
  bool local_reached;  // the local service was connected
};

// What one session with one work connection came to.
struct WorkOutcome {
  std::atomic<bool> work_closed{false};  // the client gave the work connection up
  std::atomic<bool> echoed{false};
  std::atomic<bool> control_closed{false};
  std::atomic<int64_t> longest_ping_gap{0};
  std::atomic<bool> done{false};
};

// A server that registers the proxy, asks for one work connection and
// answers Pings; on the work connection it runs act, then waits for the
// client to close it (given_up) or checks an echo.
ScriptServer::Script work_script(const Act &act, bool given_up, WorkOutcome &out) {
  return [&act, given_up, &out](ScriptConn &c) {
    char first = c.open();
    if (first == 'o') {
      if (!c.register_proxy() || !c.send_msg('r', "{}")) return;
      out.control_closed = c.serve(20000);
      out.longest_ping_gap = c.longest_ping_gap();
      return;
    }
    if (first != 'w') return;
    act(c);
    if (given_up)
      out.work_closed = c.closed_within(15000);
    else
      out.echoed = echoes(c);
    out.done = true;
  };
}

void PrintTo(const WorkCase &c, std::ostream *os) { *os << c.name; }

class HostileWork : public ::testing::TestWithParam<WorkCase> {};

// What the server sends on a work connection ends that work connection
// alone, or is harmless and the connection carries bytes afterwards.
TEST_P(HostileWork, OnlyThatWorkConnectionIsAffected) {
  const WorkCase &tc = GetParam();
  HeapPeak peak;
  std::atomic<int> local_ended{0};
  LocalService local(echo_counting_ends(&local_ended));
  WorkOutcome out;
  ScriptServer srv(work_script(tc.act, tc.given_up, out));
  ClientRun run(srv.port(), local.port());
  ASSERT_TRUE(wait_until([&] { return out.done.load(); }, 20000)) << run.error();
  if (tc.given_up) {
    EXPECT_TRUE(out.work_closed.load()) << "the client kept the work connection";
  } else {
    EXPECT_TRUE(out.echoed.load());
  }
  EXPECT_EQ(local.accepted(), tc.local_reached ? 1 : 0);
  if (tc.given_up && tc.local_reached) {
    EXPECT_TRUE(wait_until([&] { return local_ended.load() == 1; }, 5000))
        << "local connection left open";
  }
  // The session itself goes on.
  EXPECT_TRUE(run.registered());
  EXPECT_EQ(run.connects(), 1);
  EXPECT_EQ(srv.stats().logins.load(), 1);
  EXPECT_FALSE(out.control_closed.load());
  run.stop();
  EXPECT_LT(peak.finish(), kHeapBound);
}

const std::string kNestedStart =
    R"({"error":"","deep":)" + std::string(3000, '[') + std::string(3000, ']') + "}";

INSTANTIATE_TEST_SUITE_P(
    Input, HostileWork,
    ::testing::Values(
        WorkCase{"StartWorkConn over the size limit", oversized_message('s', 20000), true, false},
        WorkCase{"another message instead of StartWorkConn", reply('x', "{}"), true, false},
        WorkCase{"frame of 4 GiB",
                 [](ScriptConn &c) {
                   if (start(c)) announce_then_flood(0xffffffffu)(c);
                 },
                 true, true},
        WorkCase{"frame beyond the window",
                 [](ScriptConn &c) {
                   if (start(c)) announce_then_flood(frpwire::kInitialWindow + 1)(c);
                 },
                 true, true},
        // A normal GoAway only forbids new streams: the open one carries on.
        WorkCase{"GoAway mid-transfer",
                 [](ScriptConn &c) {
                   if (start(c) && echoes(c)) c.send(header(frpwire::kGoAway, 0, 0, 0));
                 },
                 false, true},
        WorkCase{"GoAway with an error code mid-transfer",
                 [](ScriptConn &c) {
                   if (start(c) && echoes(c)) c.send(header(frpwire::kGoAway, 0, 0, 1));
                 },
                 true, true},
        WorkCase{"frame version 1 mid-transfer",
                 [](ScriptConn &c) {
                   if (start(c) && echoes(c)) odd_version(1)(c);
                 },
                 true, true},
        WorkCase{"RST mid-transfer",
                 [](ScriptConn &c) {
                   if (start(c) && echoes(c))
                     c.send(header(frpwire::kWindowUpdate, frpwire::kRst, c.stream(), 0));
                 },
                 true, true},
        WorkCase{"pings whose answers are never read",
                 [](ScriptConn &c) {
                   if (!start(c)) return;
                   std::vector<uint8_t> pings;
                   for (int i = 0; i < 4096; ++i) {
                     std::vector<uint8_t> p =
                         header(frpwire::kPing, frpwire::kSyn, 0, static_cast<uint32_t>(i));
                     pings.insert(pings.end(), p.begin(), p.end());
                   }
                   for (size_t sent = 0; sent < kFlood && !c.gone(); sent += pings.size())
                     if (!c.send(pings)) return;
                 },
                 true, true},
        WorkCase{"StartWorkConn that is not JSON", reply('s', "\x01garbage{"), false, true},
        WorkCase{"deeply nested StartWorkConn", reply('s', kNestedStart), false, true},
        WorkCase{"oddities",
                 [](ScriptConn &c) {
                   if (start(c)) send_oddities(c);
                 },
                 false, true},
        WorkCase{"one-byte frames",
                 [](ScriptConn &c) {
                   c.split_frames(1);
                   start(c);
                 },
                 false, true}),
    case_name<WorkCase>);

// A StartWorkConn that comes a byte a second is given up after its time
// limit, while the control connection keeps its heartbeat all along.
TEST(HostileWorkTrickle, StartWorkConnWaitsAloneUntilItsLimit) {
  WorkOutcome out;
  Act act = trickle('s', R"({"proxy_name":"web","error":""})");
  ScriptServer srv(work_script(act, true, out));
  std::atomic<int> local_ended{0};
  LocalService local(echo_counting_ends(&local_ended));
  ClientRun run(srv.port(), local.port());
  auto start_time = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return out.done.load(); }, 20000));
  auto took = std::chrono::steady_clock::now() - start_time;
  EXPECT_TRUE(out.work_closed.load());
  EXPECT_GE(took, std::chrono::seconds(9));
  EXPECT_EQ(local.accepted(), 0);
  EXPECT_TRUE(run.registered());
  EXPECT_EQ(run.connects(), 1);
  run.stop();  // ends the control side's serve(), which then tells its longest gap
  ASSERT_TRUE(wait_until([&] { return srv.running() == 0; }, 5000));
  EXPECT_GT(out.longest_ping_gap.load(), 0);
  EXPECT_LT(out.longest_ping_gap.load(), 2500) << "the heartbeat waited for the work connection";
}

// ---- Replies that are odd but valid ----

// Deep nesting is read without recursion: a LoginResp and a NewProxyResp
// that nest thousands of levels are accepted for what their top level says.
TEST(HostileReplies, DeeplyNestedRepliesAreReadForTheirTopLevel) {
  const std::string arrays = std::string(4000, '[') + std::string(4000, ']');
  std::string objects;
  for (int i = 0; i < 1500; ++i) objects += "{\"a\":";
  objects += "1" + std::string(1500, '}');
  std::atomic<bool> closed{true}, done{false};
  ScriptServer srv([&](ScriptConn &c) {
    if (c.open() != 'o') return;
    if (!c.send_msg('1', R"({"run_id":"deep-run","error":"","x":)" + arrays + "}")) return;
    c.cipher_on();
    char type = 0;
    std::string body;
    if (!c.read_msg(&type, &body) || type != 'p') return;
    if (!c.send_msg('2', R"({"error":"","y":)" + objects + "}")) return;
    closed = c.serve(3000);
    done = true;
    c.pause(20000);
  });
  ClientRun run(srv.port(), refused_port());
  ASSERT_TRUE(wait_until([&] { return done.load(); }, 8000)) << run.error();
  EXPECT_FALSE(closed.load());
  EXPECT_STREQ(qv_frp_run_id(run.client()), "deep-run");
  EXPECT_TRUE(run.registered());
  EXPECT_EQ(run.connects(), 1);
  EXPECT_EQ(srv.stats().logins.load(), 1);
}

// Every message the server sends comes one byte per frame: the client
// reassembles each, through login, the cipher's IV, registration, Pongs,
// ReqWorkConn, StartWorkConn and the bridged bytes.
TEST(HostileReplies, MessagesInOneByteFramesAreReassembled) {
  WorkOutcome out;
  std::atomic<int> pings{0};
  ScriptServer srv([&](ScriptConn &c) {
    c.split_frames(1);
    char first = c.open();
    if (first == 'o') {
      if (!c.register_proxy() || !c.send_msg('r', "{}")) return;
      out.control_closed = c.serve(4000);
      pings = c.pings();
      out.done = true;
      c.pause(20000);
      return;
    }
    if (first != 'w' || !start(c)) return;
    out.echoed = echoes(c);
  });
  LocalService local(LocalService::echo());
  ClientRun run(srv.port(), local.port());
  ASSERT_TRUE(wait_until([&] { return out.done.load(); }, 10000)) << run.error();
  EXPECT_TRUE(out.echoed.load());
  EXPECT_FALSE(out.control_closed.load());
  EXPECT_GE(pings.load(), 3);
  EXPECT_TRUE(run.registered());
  EXPECT_EQ(run.connects(), 1);
}

}  // namespace
