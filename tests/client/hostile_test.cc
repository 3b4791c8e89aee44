// Hostile servers: huge frame lengths, data beyond the window, unknown
// frame types and flags, GoAway, overflowing window updates, garbage and
// deeply nested JSON, oversized replies, one-byte frames, silence and
// trickles, on the control connection and on work connections. The client
// gives up that connection with the documented texts, keeps its memory
// bounded and reconnects; what is harmless leaves the session up.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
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

// Data frames of up to 65535 bytes on the client's stream, ignoring its
// window, until total bytes went out or the client closed.
void flood_frames(ScriptConn &c, size_t total) {
  const std::string payload(65535, ' ');
  for (size_t sent = 0; sent < total && !c.gone(); sent += payload.size())
    if (!c.send(frpwire::data_frame(c.stream(), payload))) return;
}

// A data frame header announcing len bytes on stream, then filler as its
// payload for as long as the client takes it.
Act announce_then_flood(uint32_t stream, uint32_t len) {
  return [stream, len](ScriptConn &c) {
    if (c.send(header(frpwire::kData, 0, stream ? stream : c.stream(), len))) c.push(kFlood);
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

TEST(HostileLogin, BadRepliesEndTheAttemptAndTheClientComesBack) {
  const std::string deep(10000, '[');
  const Case cases[] = {
      {"garbage", reply('1', "\x01{{not json at all"), "failed to parse login response JSON"},
      {"deeply nested, never closed", reply('1', deep), "failed to parse login response JSON"},
      {"invalid UTF-8", reply('1', "{\"run_id\":\"\xff\xfe\",\"error\":\"\"}"),
       "failed to parse login response JSON"},
      {"reply of another type", reply('2', "{}"), "unexpected response type: 0x32"},
      {"10 MiB LoginResp", oversized_message('1', 10u << 20), "failed to read login response"},
      {"frame of 4 GiB", announce_then_flood(0, 0xffffffffu), "failed to read login response"},
      {"frame beyond the window", announce_then_flood(0, frpwire::kInitialWindow + 1),
       "failed to read login response"},
      {"GoAway", [](ScriptConn &c) { c.send(header(frpwire::kGoAway, 0, 0, 0)); },
       "failed to read login response"},
      {"silence", [](ScriptConn &) {}, "failed to read login response"},
      {"one byte a second", trickle('1', R"({"run_id":"slow","error":""})"), "failed to read login response"},
  };
  for (const Case &tc : cases) {
    expect_given_up_and_back(
        tc.name,
        [&](ScriptConn &c) {
          if (c.open() != 'o') return;
          tc.act(c);
          c.closed_within(15000);
        },
        logins, tc.error, false);
  }
}

TEST(HostileControl, BadFramesEndTheSessionAndTheClientComesBack) {
  const Case cases[] = {
      {"frame of 4 GiB", announce_then_flood(0, 0xffffffffu), "control connection lost"},
      {"frame beyond the window", announce_then_flood(0, frpwire::kInitialWindow + 1),
       "control connection lost"},
      {"GoAway", [](ScriptConn &c) { c.send(header(frpwire::kGoAway, 0, 0, 0)); }, "yamux GoAway received"},
      {"message over the size limit", oversized_message('4', 1ull << 40), "control connection lost"},
      {"message over the size limit, 10241", oversized_message('4', 10241), "control connection lost"},
      {"message one byte a second", trickle('4', "{\"padding\":\"....................\"}"),
       "control connection lost"},
      {"half a frame header, then silence",
       [](ScriptConn &c) { c.send(header(frpwire::kWindowUpdate, 0, c.stream(), 1).data(), 5); },
       "control connection lost"},
      // A payload nobody reads is thrown away, but not for longer than a
      // message may take.
      {"frame of 4 GiB for another stream, trickled",
       [](ScriptConn &c) {
         if (!c.send(header(frpwire::kData, 0, 3, 0xffffffffu))) return;
         while (!c.gone() && c.send("x", 1) && c.pause(500)) {
         }
       },
       nullptr},
  };
  for (const Case &tc : cases) {
    expect_given_up_and_back(
        tc.name,
        [&](ScriptConn &c) {
          if (c.open() != 'o' || !c.register_proxy()) return;
          tc.act(c);
          c.closed_within(15000);
        },
        logins, tc.error, true);
  }
}

// The control stream's acknowledgement that never comes, comes a byte a
// second or hides behind pings: the open gives up within the heartbeat
// time-out and the client tries again.
TEST(HostileControl, StreamOpenThatIsNeverAcknowledgedIsGivenUp) {
  const Case cases[] = {
      {"silence", [](ScriptConn &) {}, nullptr},
      {"acknowledgement one byte a second",
       [](ScriptConn &c) {
         std::vector<uint8_t> ack = header(frpwire::kWindowUpdate, frpwire::kAck, 1, 0);
         for (uint8_t b : ack)
           if (!c.send(&b, 1) || !c.pause(1000)) return;
       },
       nullptr},
      {"pings instead",
       [](ScriptConn &c) {
         for (uint32_t i = 0; i < 100 && c.send(header(frpwire::kPing, frpwire::kSyn, 0, i)); ++i)
           if (!c.pause(300)) return;
       },
       nullptr},
  };
  for (const Case &tc : cases) {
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
    EXPECT_NE(log.find("[frp] yamux handshake failed\n"), std::string::npos) << tc.name << "\n" << log;
  }
}

}  // namespace
