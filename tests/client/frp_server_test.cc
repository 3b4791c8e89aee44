// Self-test of the scripted frp server: a hand-driven client of raw frames
// (with the library's cipher and privilege key, so both crypto sides meet)
// logs in, registers, opens work connections and bridges a user.
#include "client/frp_server.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <ctime>

#include "wire/auth_key.h"
#include "wire/cipher.h"

namespace qvtest {
namespace {

using frpwire::Header;

// The header stays decoded in h, while payload is filled for data frames and left empty for other
// types, whose length field carries a number rather than a byte count.
struct Frame {
  Header h;
  std::string payload;
};

// One client connection to the server, driven frame by frame. Reads have
// deadlines; stream bytes of stream 1 collect in a buffer.
class HandConn {
 public:
  // A fatal gtest assertion cannot be used in a constructor, so a failed connect is recorded and
  // the test goes on to fail at its first read or write.
  explicit HandConn(int port) {
    EXPECT_TRUE(user_.connect(port));
    fd_ = user_.fd();
  }
  int fd() const { return fd_; }
  void send(const std::vector<uint8_t> &b) { send(std::string(b.begin(), b.end())); }
  // A fatal assertion here returns from send() alone; the calling test keeps running and shows the
  // failure again at its next read.
  void send(const std::string &b) {
    if (ssl_) {
      ASSERT_EQ(static_cast<int>(b.size()), SSL_write(ssl_, b.data(), static_cast<int>(b.size())));
    } else {
      ASSERT_TRUE(user_.send_all(b));
    }
  }
  // Switches both send() and fill() to TLS, so it must follow a finished handshake. The SSL object
  // stays the caller's to free, and no I/O may be done through this class after that.
  void use_tls(SSL *ssl) { ssl_ = ssl; }

  // The next whole frame; a frame cut by the deadline stays buffered.
  bool read_frame(Frame *f, int timeout_ms = 5000) {
    // One deadline covers header and payload together, so a slow header leaves less time for the
    // rest.
    int64_t end = frpsrv::now_ms() + timeout_ms;
    if (!fill(12, end)) return false;
    f->h = frpwire::get_header(reinterpret_cast<const uint8_t *>(raw_.data()));
    // In a window update the length is the credit granted, and in a ping it is a value to echo.
    // Waiting for that many payload bytes would stall the reader and swallow the frames behind it.
    size_t len = f->h.type == frpwire::kData ? f->h.length : 0;
    // fill() takes the total size of raw_, not an increment, because the header is erased only
    // once the whole frame is there. A 100-byte payload therefore asks for 112.
    if (!fill(12 + len, end)) return false;
    f->payload = raw_.substr(12, len);
    raw_.erase(0, 12 + len);
    return true;
  }
  // The next data frame, taking the frames before it.
  bool read_data_frame(Frame *f, int timeout_ms = 5000) {
    int64_t end = frpsrv::now_ms() + timeout_ms;
    // Clamping to zero still lets a frame that is already buffered through, since fill() looks at
    // the buffer before the clock.
    while (read_frame(f, static_cast<int>(std::max<int64_t>(0, end - frpsrv::now_ms())))) {
      if (f->h.type == frpwire::kData) return true;
      // Skipped frames get their normal bookkeeping and ping replies. The data frame handed back
      // does not pass through take(), so its payload never reaches buf_ and a later stream_bytes()
      // will not return it.
      take(*f);
    }
    return false;
  }

  // Collects n bytes of stream 1, noting window updates, FIN and pings on
  // the way (pings answered when answer_pings). Fewer bytes on a time-out,
  // EOF or FIN.
  std::string stream_bytes(size_t n, int timeout_ms = 5000) {
    int64_t end = frpsrv::now_ms() + timeout_ms;
    // Bytes left from an earlier call are used first, and when they suffice nothing is read. A FIN
    // in a later frame thus goes unnoticed until a call asks for more bytes than are buffered.
    while (buf_.size() < n && !fin) {
      Frame f;
      int left = static_cast<int>(end - frpsrv::now_ms());
      if (left <= 0 || !read_frame(&f, left)) break;
      take(f);
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, out.size());
    return out;
  }
  // Central bookkeeping for consumed frames. Callers that use read_frame() directly bypass it, so
  // their frames are neither recorded nor answered.
  void take(const Frame &f) {
    frames.push_back(f.h);
    if (f.h.type == frpwire::kData) buf_ += f.payload;
    if (f.h.type == frpwire::kWindowUpdate) window += f.h.length;
    // The end of the stream may ride on a data frame or on a window update, so both are checked; a
    // data frame's payload has been stored by then.
    if ((f.h.type == frpwire::kData || f.h.type == frpwire::kWindowUpdate) && (f.h.flags & frpwire::kFin))
      fin = true;
    // The reply repeats the ping's length value with ACK in place of SYN. Pings belong to the
    // session, hence stream id 0.
    if (f.h.type == frpwire::kPing && (f.h.flags & frpwire::kSyn) && answer_pings)
      send(frpwire::header(frpwire::kPing, frpwire::kAck, 0, f.h.length));
  }
  // True when the server closes the connection within timeout_ms.
  bool closed_within(int timeout_ms) {
    int64_t end = frpsrv::now_ms() + timeout_ms;
    Frame f;
    while (frpsrv::now_ms() < end)
      if (!read_frame(&f, static_cast<int>(end - frpsrv::now_ms()))) return eof_;
    return false;
  }

  std::vector<Header> frames;  // every frame header taken
  int64_t window = frpwire::kInitialWindow;
  bool fin = false;
  bool answer_pings = true;
  // Copied from the socket after each plain read, so that a test can tell a reset from an orderly
  // close.
  int error = 0;

 private:
  // Reads until raw_ holds n bytes; false at the deadline or EOF.
  bool fill(size_t n, int64_t end) {
    // eof_ is never cleared, yet bytes buffered before the end still satisfy a request that fits
    // within them.
    while (raw_.size() < n && !eof_) {
      int left = static_cast<int>(end - frpsrv::now_ms());
      if (left <= 0) return false;
      if (!ssl_) {
        // A short read is not a failure by itself: the loop comes round and lets the deadline or
        // eof_ decide.
        raw_ += user_.read_exact(n - raw_.size(), left);
        eof_ = user_.eof();
        error = user_.error();
        continue;
      }
      char b[16384];
      // The deadline is checked between reads and cannot interrupt SSL_read, so a TLS socket needs
      // blocking mode and its own receive timeout. Any result of zero or less counts as the end of
      // the connection.
      int r = SSL_read(ssl_, b, static_cast<int>(std::min(sizeof b, n - raw_.size())));
      if (r <= 0) eof_ = true;
      else raw_.append(b, static_cast<size_t>(r));
    }
    return raw_.size() >= n;
  }
  FrpUser user_;
  int fd_ = -1;
  SSL *ssl_ = nullptr;
  std::string raw_;  // bytes read, not yet a whole frame
  std::string buf_;  // stream bytes not yet taken
  bool eof_ = false;
};

// Bytes that differ from position to position.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  // i * 7 alone would repeat every 256 bytes and hide a block shifted by that much. The i / 251
  // term breaks the period: position 0 gives 0, position 256 gives 1792 + 1, which is 1 as a byte.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

std::string key_of(const std::string &token, int64_t ts) {
  char k[kAuthKeySize];
  compute_auth_key(token.c_str(), ts, k);
  // The conversion to std::string stops at the first NUL, so the key must be terminated text
  // within the array.
  return k;
}

std::string login_body(const std::string &token, int pool, const std::string &run_id,
                       bool good_key = true) {
  // The same timestamp goes into the key and into the JSON, because the receiver needs it to
  // recompute the key. With good_key false the key is well formed but made from a different token.
  int64_t ts = time(nullptr);
  return "{\"version\":\"0.68.1\",\"hostname\":\"h\",\"os\":\"linux\",\"arch\":\"amd64\",\"privilege_key\":\"" +
         key_of(good_key ? token : token + "x", ts) + "\",\"timestamp\":" + std::to_string(ts) +
         ",\"pool_count\":" + std::to_string(pool) + ",\"run_id\":\"" + run_id + "\"}";
}

// Reads one frp message from stream bytes; decrypts when st is given.
bool read_msg(HandConn &c, frp_cipher_state *st, char *type, std::string *body) {
  // The message header is one type byte and an eight-byte big-endian length. For the body "{}" the
  // length bytes are seven zeros and a 2.
  std::string h = c.stream_bytes(9);
  if (h.size() < 9) return false;
  // Decryption advances the cipher state, so header and body must each be decrypted once, in
  // arrival order. A skipped or repeated byte would garble what follows.
  if (st) frp_decrypt(st, reinterpret_cast<uint8_t *>(h.data()), 9);
  *type = h[0];
  uint64_t len = frpwire::get_be64(reinterpret_cast<const uint8_t *>(h.data()) + 1);
  // The shift binds tighter than the comparison, so the limit is 1048576 bytes. It turns a garbled
  // length into a quick failure instead of a long wait for bytes that never come.
  if (len > 1 << 20) return false;
  *body = c.stream_bytes(len);
  if (st) frp_decrypt(st, reinterpret_cast<uint8_t *>(body->data()), static_cast<int32_t>(body->size()));
  return body->size() == len;
}

std::string member(const std::string &json, const char *key) {
  return frpsrv::json_get_str(frpsrv::json_parse(json), key);
}
bool has_member(const std::string &json, const char *key) {
  // RapidJSON permits HasMember on objects alone, so the type is checked first and a body that is
  // no object reports the member as absent.
  rapidjson::Document d = frpsrv::json_parse(json);
  return d.IsObject() && d.HasMember(key);
}

// A logged-in, registered control connection with the cipher on.
struct Control {
  HandConn c;
  frp_cipher_state st{};
  std::string run_id;
  std::string proxy_resp;

  // The order is fixed by the protocol: open stream 1, log in unencrypted, send the client's IV,
  // register encrypted, then read the server's IV and the encrypted reply. Swapping any two steps
  // would put the two ciphers out of step.
  Control(FrpServer &srv, const std::string &token, int pool) : c(srv.port()) {
    // A window update with SYN opens the stream; its length of 0 grants nothing beyond the initial
    // window.
    c.send(frpwire::header(frpwire::kWindowUpdate, frpwire::kSyn, 1, 0));
    c.send(frpwire::data_frame(1, frpwire::message('o', login_body(token, pool, "cli-run"))));
    char t = 0;
    std::string resp;
    EXPECT_TRUE(read_msg(c, nullptr, &t, &resp));
    EXPECT_EQ('1', t);
    run_id = member(resp, "run_id");
    EXPECT_EQ(0, frp_derive_key(token.c_str(), st.key));
    uint8_t iv[16];
    frp_random_bytes(iv, sizeof iv);
    EXPECT_EQ(0, frp_cipher_start_write(&st, iv));
    st.enabled = 1;
    // The IV travels unencrypted through c.send(), ahead of the first encrypted message, since the
    // server cannot decrypt anything without it.
    c.send(frpwire::data_frame(1, std::string(reinterpret_cast<char *>(iv), 16)));
    // This is Control's own send(), which encrypts; c.send() would put the text on the wire as it
    // is.
    send('p', "{\"proxy_name\":\"web\",\"proxy_type\":\"tcp\",\"remote_port\":0}");
    // Each direction has its own IV. These 16 bytes are taken raw, before read() may decrypt
    // anything.
    std::string siv = c.stream_bytes(16);
    EXPECT_EQ(16u, siv.size());
    EXPECT_EQ(0, frp_cipher_start_read(&st, reinterpret_cast<const uint8_t *>(siv.data())));
    EXPECT_TRUE(read(&t, &proxy_resp));
    EXPECT_EQ('2', t);
  }
  ~Control() { frp_cipher_release(&st); }
  void send(char type, const std::string &body) {
    std::string m = frpwire::message(type, body);
    // Encrypts the message header and body in place as one run. Messages must go out in the order
    // they were encrypted, because the state has already moved on.
    ASSERT_EQ(0, frp_encrypt(&st, reinterpret_cast<uint8_t *>(m.data()), static_cast<int32_t>(m.size())));
    c.send(frpwire::data_frame(1, m));
  }
  bool read(char *type, std::string *body) { return read_msg(c, &st, type, body); }
};

// A work connection announced with NewWorkConn; StartWorkConn read by start().
struct Work {
  HandConn c;
  // The NewWorkConn uses up stream window like any other data, so the flow-control test subtracts
  // this from what it may still send.
  size_t sent = 0;        // stream bytes sent (the NewWorkConn)
  size_t start_size = 0;  // stream bytes of the StartWorkConn
  // Work connections carry their messages without the cipher. The run id ties this one to a login,
  // and the key proves knowledge of the token.
  Work(FrpServer &srv, const std::string &token, const std::string &run_id) : c(srv.port()) {
    c.send(frpwire::header(frpwire::kWindowUpdate, frpwire::kSyn, 1, 0));
    int64_t ts = time(nullptr);
    std::string m = frpwire::message('w', "{\"run_id\":\"" + run_id + "\",\"privilege_key\":\"" +
                                              key_of(token, ts) + "\",\"timestamp\":" + std::to_string(ts) + "}");
    c.send(frpwire::data_frame(1, m));
    sent = m.size();
  }
  std::string start() {
    char t = 0;
    std::string body;
    EXPECT_TRUE(read_msg(c, nullptr, &t, &body));
    EXPECT_EQ('s', t);
    // Counts the nine header bytes too, as all of it is charged to the client's receive window.
    start_size = 9 + body.size();
    return body;
  }
};

TEST(FrpServer, LoginRegistrationPingAndWorkRequests) {
  FrpServer srv({.token = "tok"});
  Control ctl(srv, "tok", 2);
  EXPECT_EQ("srv-run-1", ctl.run_id);
  EXPECT_EQ("web", member(ctl.proxy_resp, "proxy_name"));
  EXPECT_EQ("", member(ctl.proxy_resp, "error"));
  int pub = srv.public_port(0);
  ASSERT_GT(pub, 0);
  EXPECT_EQ(":" + std::to_string(pub), member(ctl.proxy_resp, "remote_addr"));
  char t = 0;
  std::string body;
  // These must be read before the pong: messages on the control stream come in order, and the next
  // read expects type '4'.
  for (int i = 0; i < 2; ++i) {  // pool_count ReqWorkConn after the registration
    ASSERT_TRUE(ctl.read(&t, &body));
    EXPECT_EQ('r', t);
    EXPECT_EQ("{}", body);
  }
  int64_t ts = time(nullptr);
  std::string ping = "{\"privilege_key\":\"" + key_of("tok", ts) + "\",\"timestamp\":" + std::to_string(ts) + "}";
  ctl.send('h', ping);
  ASSERT_TRUE(ctl.read(&t, &body));
  EXPECT_EQ('4', t);
  ASSERT_TRUE(srv.send_control_msg('x', "{\"k\":1}"));  // the test's own message, encrypted too
  ASSERT_TRUE(ctl.read(&t, &body));
  EXPECT_EQ('x', t);
  EXPECT_EQ("{\"k\":1}", body);

  // Comparing the exact text shows that the server decrypted the ping correctly, not merely that a
  // message came.
  EXPECT_EQ(std::vector<std::string>{ping}, srv.bodies('h'));
  EXPECT_EQ(1u, srv.bodies('p').size());
  FrpServerStats s = srv.stats();
  EXPECT_EQ(1, s.logins);
  EXPECT_EQ(1, s.control_connections);
  EXPECT_EQ(0, s.bad_ping_keys);
  EXPECT_EQ(1, s.pongs_sent);
  // Both come from the pool count of 2; no user connected, so nothing asked for more.
  EXPECT_EQ(2, s.req_work_conns_sent);
}

TEST(FrpServer, LoginReplies) {
  struct Case {
    const char *name;
    FrpServerConfig cfg;
    bool good_key;
    const char *error;    // expected "error"
    const char *run_id;   // expected "run_id"; null: member absent
    bool closes;
  };
  const Case cases[] = {
      {"accepted", {.token = "t"}, true, "", "srv-run-1", false},
      {"wrong key", {.token = "t"}, false, "invalid privilege key", nullptr, true},
      {"configured error", {.token = "t", .login_error = "no entry"}, true, "no entry", nullptr, true},
      {"echoed run id", {.token = "t", .echo_run_id = true}, true, "", "cli-run", false},
      {"no run id", {.token = "t", .run_id = ""}, true, "", nullptr, false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    FrpServer srv(k.cfg);
    HandConn c(srv.port());
    c.send(frpwire::header(frpwire::kWindowUpdate, frpwire::kSyn, 1, 0));
    c.send(frpwire::data_frame(1, frpwire::message('o', login_body("t", 0, "cli-run", k.good_key))));
    char t = 0;
    std::string resp;
    ASSERT_TRUE(read_msg(c, nullptr, &t, &resp));
    EXPECT_EQ('1', t);
    EXPECT_EQ("0.68.1", member(resp, "version"));
    EXPECT_EQ(k.error, member(resp, "error"));
    // Presence is checked apart from the value, so a missing run id is not confused with an empty
    // one.
    EXPECT_EQ(k.run_id != nullptr, has_member(resp, "run_id")) << resp;
    if (k.run_id) {
      EXPECT_EQ(k.run_id, member(resp, "run_id"));
    }
    // An expected close gets 3000 ms to happen and returns as soon as it does. An accepted login
    // has to stay open for the full 200 ms.
    EXPECT_EQ(k.closes, c.closed_within(k.closes ? 3000 : 200));
    EXPECT_EQ(k.closes ? 0 : 1, srv.logins());
  }
}

TEST(FrpServer, UnknownRunIdOrFirstMessageClosesTheConnection) {
  FrpServer srv({.token = "t"});
  // The key is valid for the token, so the unknown run id alone causes the refusal, counted as an
  // authentication failure. The 'h' message below is counted as a protocol error instead.
  Work w(srv, "t", "nobody");  // no login gave this run id
  EXPECT_TRUE(w.c.closed_within(3000));
  HandConn c(srv.port());
  c.send(frpwire::header(frpwire::kWindowUpdate, frpwire::kSyn, 1, 0));
  c.send(frpwire::data_frame(1, frpwire::message('h', "{}")));
  EXPECT_TRUE(c.closed_within(3000));
  FrpServerStats s = srv.stats();
  EXPECT_EQ(1, s.auth_failures);
  EXPECT_EQ(1, s.protocol_errors);
  EXPECT_EQ(0, s.work_connections);
}

// A user's bytes cross a work connection both ways, with half-close in
// each direction, for both ways of sending the server's FIN.
TEST(FrpServer, BridgesUserAndWorkStreamWithHalfClose) {
  for (bool fin_on_wu : {false, true}) {
    SCOPED_TRACE(fin_on_wu ? "FIN on window update" : "FIN on data frame");
    FrpServer srv({.token = "t", .fin_on_window_update = fin_on_wu});
    // With a pool of 0 no work connection is requested at registration, so the first 'r' read
    // below must come from the user's arrival.
    Control ctl(srv, "t", 0);
    FrpUser user(srv.public_port());
    char t = 0;
    std::string body;
    ASSERT_TRUE(ctl.read(&t, &body));  // the user caused a ReqWorkConn
    EXPECT_EQ('r', t);
    Work w(srv, "t", ctl.run_id);
    std::string start = w.start();
    rapidjson::Document d = frpsrv::json_parse(start);
    EXPECT_EQ("web", member(start, "proxy_name"));
    EXPECT_EQ("", member(start, "error"));
    EXPECT_EQ(srv.public_port(0), frpsrv::json_get_int(d, "dst_port", -1));
    sockaddr_in me{};
    socklen_t len = sizeof me;
    getsockname(user.fd(), reinterpret_cast<sockaddr *>(&me), &len);
    EXPECT_EQ(ntohs(me.sin_port), frpsrv::json_get_int(d, "src_port", -1));
    ASSERT_TRUE(ctl.read(&t, &body));  // a refill after the match
    EXPECT_EQ('r', t);

    std::string up = pattern(5000);
    ASSERT_TRUE(user.send_all(up));
    ASSERT_TRUE(user.shutdown_write());
    EXPECT_EQ(up, w.c.stream_bytes(up.size()));
    // The call above may stop at exactly 5000 bytes with the FIN still unread. Asking for one more
    // byte makes the reader go on until the FIN, and the empty result shows that no extra data
    // came.
    EXPECT_TRUE(w.c.stream_bytes(1).empty());  // then the FIN
    ASSERT_TRUE(w.c.fin);
    // stream_bytes() stops right after the frame that sets fin, so the last recorded header is the
    // one that carried it.
    uint8_t fin_type = w.c.frames.back().type;
    EXPECT_EQ(fin_on_wu ? frpwire::kWindowUpdate : frpwire::kData, fin_type);

    std::string down = pattern(70000);
    w.c.send(frpwire::data_frame(1, down));
    // The user must get all 70003 bytes before its end of file, although its own sending side was
    // shut down earlier.
    w.c.send(frpwire::data_frame(1, "end", frpwire::kFin));
    EXPECT_EQ(down + "end", user.read_to_eof());
    EXPECT_TRUE(user.eof());
    EXPECT_TRUE(w.c.closed_within(3000));  // both directions done: the server ends the connection
    EXPECT_EQ(1, srv.stats().bridges_done);
  }
}

// The server never sends beyond the client's window, and grants window to
// the client only for bytes its user has taken (and not while held).
TEST(FrpServer, FlowControlBothWays) {
  FrpServer srv({.token = "t", .refill_pool = false});
  Control ctl(srv, "t", 1);
  Work w(srv, "t", ctl.run_id);
  // The work connection must be waiting in the pool before the user connects, because refilling is
  // off and the test goes straight on to read its StartWorkConn.
  ASSERT_TRUE(srv.wait_until([&] { return srv.idle_work_conns() == 1; }, 3000));
  FrpUser user(srv.public_port());
  w.start();

  std::string big = pattern(600000);
  // Sending needs its own thread: it can block once the window is full, while this thread has to
  // read and then grant more. It borrows user and big by reference, so it is joined before either
  // goes away.
  std::thread writer([&] { user.send_all(big, 10000); });
  // This read is meant to time out, hence the short limit: the server should stop at the window,
  // well before 600000 bytes.
  std::string got = w.c.stream_bytes(big.size(), 500);
  // A StartWorkConn of 100 bytes, for example, would leave room for the initial window less 100
  // bytes of user data.
  EXPECT_EQ(frpwire::kInitialWindow - w.start_size, got.size())
      << "the StartWorkConn and the data fill exactly the initial window";
  // Grants 1048576 bytes, more than the whole pattern, so the rest can arrive without another
  // update.
  w.c.send(frpwire::header(frpwire::kWindowUpdate, 0, 1, 1 << 20));
  got += w.c.stream_bytes(big.size() - got.size());
  writer.join();
  EXPECT_EQ(big, got);

  // Client to server: the rest of the window; the user takes it all.
  srv.set_window_hold(true);
  // Together with the NewWorkConn this fills the client's allowance to the last byte without
  // exceeding it.
  std::string chunk = pattern(frpwire::kInitialWindow - w.sent);
  w.c.send(frpwire::data_frame(1, chunk));
  EXPECT_EQ(chunk, user.read_exact(chunk.size()));
  Frame f;
  EXPECT_FALSE(w.c.read_frame(&f, 300)) << "no window granted while held";
  srv.set_window_hold(false);
  ASSERT_TRUE(w.c.read_frame(&f, 3000));
  EXPECT_EQ(frpwire::kWindowUpdate, f.h.type);
  // One update returns the whole window, NewWorkConn included: w.sent plus the chunk is exactly
  // kInitialWindow.
  EXPECT_EQ(static_cast<uint32_t>(frpwire::kInitialWindow), f.h.length);

  // One byte beyond what was granted breaks flow control.
  w.c.send(frpwire::data_frame(1, std::string(frpwire::kInitialWindow + 1, 'x')));
  EXPECT_TRUE(w.c.closed_within(3000));
  EXPECT_EQ(1, srv.stats().window_violations);
}

TEST(FrpServer, KeepalivePingsAndTheLateVerdict) {
  FrpServer srv({.token = "t", .keepalive_ms = 50, .ping_timeout_ms = 300});
  HandConn c(srv.port());
  c.send(frpwire::header(frpwire::kWindowUpdate, frpwire::kSyn, 1, 0));
  // No stream data is due, so this runs its full 400 ms just to answer pings. At one every 50 ms
  // that leaves ample room for the three checked next.
  c.stream_bytes(1, 400);  // answers the pings on the way
  ASSERT_TRUE(srv.wait_until([&] { return srv.pings_answered() >= 3; }, 3000));
  EXPECT_LT(srv.max_ping_rtt_ms(), 1000);
  // From here pings go unanswered, and one left open past 300 ms makes the server close the
  // connection.
  c.answer_pings = false;
  EXPECT_TRUE(c.closed_within(3000));
  EXPECT_EQ(1, srv.pings_late());
}

TEST(FrpServer, StreamAcknowledgement) {
  struct Case {
    int delay_ms;
    bool ack;
    int32_t window;
  };
  for (const Case &k : {Case{0, true, 262144}, Case{200, true, 262144}, Case{0, false, 262144},
                        Case{0, true, 6 << 20}}) {
    SCOPED_TRACE(testing::Message() << "delay " << k.delay_ms << " ack " << k.ack << " window " << k.window);
    FrpServer srv({.ack_delay_ms = k.delay_ms, .ack_streams = k.ack, .max_stream_window = k.window});
    HandConn c(srv.port());
    int64_t t0 = frpsrv::now_ms();
    c.send(frpwire::header(frpwire::kWindowUpdate, frpwire::kSyn, 1, 0));
    Frame f;
    // Without acknowledgement the wait must run out in silence; otherwise it allows 500 ms beyond
    // the configured delay.
    bool got = c.read_frame(&f, k.delay_ms + 500);
    EXPECT_EQ(k.ack, got);
    if (!got) continue;
    // Allows 20 ms of timing slack below the configured delay, so a delay of 200 must take at
    // least 180 ms.
    EXPECT_GE(frpsrv::now_ms() - t0, k.delay_ms - 20);
    EXPECT_EQ(frpwire::kWindowUpdate, f.h.type);
    EXPECT_EQ(frpwire::kAck, f.h.flags);
    EXPECT_EQ(1u, f.h.stream_id);
    // The acknowledgement carries the increase over 262144: a window of 6291456 gives 6029312, and
    // the default-sized cases give 0.
    EXPECT_EQ(static_cast<uint32_t>(k.window - 262144), f.h.length);
  }
}

TEST(FrpServer, CoalescedStartAndStartError) {
  {
    FrpServer srv({.token = "t", .coalesce_start = true, .refill_pool = false});
    Control ctl(srv, "t", 1);
    Work w(srv, "t", ctl.run_id);
    ASSERT_TRUE(srv.wait_until([&] { return srv.idle_work_conns() == 1; }, 3000));
    FrpUser user(srv.public_port());
    ASSERT_TRUE(user.send_all("first"));
    Frame f;
    // Reads a frame rather than stream bytes, since stream_bytes() would join payloads and hide
    // whether the two parts shared a frame.
    ASSERT_TRUE(w.c.read_data_frame(&f));
    ASSERT_GT(f.payload.size(), 9u);
    EXPECT_EQ('s', f.payload[0]);
    EXPECT_EQ("first", f.payload.substr(f.payload.size() - 5)) << "StartWorkConn and the bytes in one frame";
  }
  {
    FrpServer srv({.token = "t", .start_error = "busy", .refill_pool = false});
    Control ctl(srv, "t", 1);
    Work w(srv, "t", ctl.run_id);
    ASSERT_TRUE(srv.wait_until([&] { return srv.idle_work_conns() == 1; }, 3000));
    FrpUser user(srv.public_port());
    // The error reaches the client inside the StartWorkConn; after it the work connection closes
    // and the user sees an end of file with no data.
    EXPECT_EQ("busy", member(w.start(), "error"));
    EXPECT_TRUE(w.c.closed_within(3000));
    EXPECT_EQ("", user.read_to_eof(3000));
    EXPECT_TRUE(user.eof());
  }
}

TEST(FrpServer, TlsControlConnection) {
  TestPki pki;
  KeyCert cert = pki.server("frp.test");
  FrpServer srv({.token = "t", .tls_cert = &cert});
  HandConn c(srv.port());
  // This byte goes out in the clear before the handshake, so it must be sent while the connection
  // is still in plain mode.
  c.send(std::string(1, '\x17'));
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  SSL *ssl = SSL_new(ctx);
  SSL_set_fd(ssl, c.fd());
  int fl = fcntl(c.fd(), F_GETFL);
  // On a non-blocking socket SSL_connect and SSL_read could return early just for want of data,
  // which fill() would take for the end of the connection.
  fcntl(c.fd(), F_SETFL, fl & ~O_NONBLOCK);
  timeval tv{5, 0};
  // Bounds each blocking read to five seconds, so a silent server fails the test instead of
  // hanging it.
  setsockopt(c.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_EQ(1, SSL_connect(ssl));
  c.use_tls(ssl);
  c.send(frpwire::header(frpwire::kWindowUpdate, frpwire::kSyn, 1, 0));
  c.send(frpwire::data_frame(1, frpwire::message('o', login_body("t", 0, "cli-run"))));
  char t = 0;
  std::string resp;
  EXPECT_TRUE(read_msg(c, nullptr, &t, &resp));
  EXPECT_EQ('1', t);
  EXPECT_EQ("", member(resp, "error"));
  EXPECT_EQ(1, srv.stats().tls_connections);
  EXPECT_EQ(1, srv.logins());
  SSL_free(ssl);
  SSL_CTX_free(ctx);
}

TEST(FrpServer, ScriptedCommandsAndUserTimeout) {
  FrpServer srv({.token = "t", .user_timeout_ms = 200});
  Control ctl(srv, "t", 0);
  // Sent as a bare frame outside the encrypted message stream, so it is read with read_frame() and
  // leaves the cipher state alone. The 77 must come back unchanged in the length field.
  ASSERT_TRUE(srv.send_control_raw(frpwire::header(frpwire::kPing, frpwire::kSyn, 0, 77)));
  Frame f;
  ASSERT_TRUE(ctl.c.read_frame(&f));
  EXPECT_EQ(frpwire::kPing, f.h.type);
  EXPECT_EQ(77u, f.h.length);
  ASSERT_TRUE(srv.go_away());
  ASSERT_TRUE(ctl.c.read_frame(&f));
  EXPECT_EQ(frpwire::kGoAway, f.h.type);

  FrpUser user(srv.public_port());  // nobody answers the ReqWorkConn
  EXPECT_EQ("", user.read_to_eof(3000));
  EXPECT_TRUE(user.eof());
  EXPECT_EQ(1, srv.stats().users_timed_out);

  srv.drop_all(true);
  // The requested 1048576 bytes never come; asking for that much keeps the reader going past the
  // queued message until the reset is seen and stored in error.
  ctl.c.stream_bytes(1 << 20, 3000);  // the ReqWorkConn, then the reset
  EXPECT_FALSE(srv.send_req_work_conn()) << "no control connection any more";
  EXPECT_EQ(ECONNRESET, ctl.c.error);
}

}  // namespace
}  // namespace qvtest
