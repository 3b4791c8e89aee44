// Fuzzes the proxy handshake: replies of an HTTP or SOCKS5 proxy fed to the
// state machine in random pieces must end as when fed whole (same step,
// same bytes taken, same text), never take bytes past the reply, and never
// quote the password. The proxy URL parser runs on the same input.
#include <cstdint>
#include <cstring>
#include <string>

#include "egress/outbound_proxy.h"
#include "fuzz_support.h"

namespace {

constexpr char kPassword[] = "fuzz-Secret-pw";

struct Outcome {
  ProxyHandshake::Step step;
  size_t taken;
  std::string sent;
  std::string error;
};

// Runs one handshake on reply; piece sizes come from the seed (0: whole).
Outcome run(const proxy_url &proxy, const uint8_t *reply, size_t n, uint32_t seed) {
  ProxyHandshake hs;
  hs.start(proxy, "frp.example.org", 7000);
  Outcome o{};
  size_t off = 0;
  while (true) {
    if (hs.step() == ProxyHandshake::Step::Send) {
      QV_FUZZ_CHECK(hs.pending_len() > 0 && hs.pending_len() <= 1536);
      o.sent.append(reinterpret_cast<const char *>(hs.pending()), hs.pending_len());
      hs.sent(hs.pending_len());
      continue;
    }
    if (hs.step() != ProxyHandshake::Step::Receive || off == n) break;
    size_t piece = n - off;
    if (seed != 0) {
      seed = seed * 1103515245u + 12345u;
      piece = 1 + (seed >> 16) % (piece < 64 ? piece : 64);
    }
    const size_t used = hs.feed(reply + off, piece);
    QV_FUZZ_CHECK(used <= piece);
    off += used;
    if (used < piece) {
      // Bytes are left only past a whole reply: the handshake has ended or
      // has its next message to send first.
      QV_FUZZ_CHECK(hs.step() != ProxyHandshake::Step::Receive);
      if (hs.step() != ProxyHandshake::Step::Send) break;
    }
  }
  o.step = hs.step();
  o.taken = off;
  o.error = hs.error();
  QV_FUZZ_CHECK(o.error.size() < 192);
  // The texts quote at most the proxy's own words (an HTTP reason phrase).
  if (std::string(reinterpret_cast<const char *>(reply), n).find(kPassword) == std::string::npos)
    QV_FUZZ_CHECK(o.error.find(kPassword) == std::string::npos);
  if (o.step == ProxyHandshake::Step::Failed) QV_FUZZ_CHECK(!o.error.empty());
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 5) return 0;
  // The input after its first five bytes as a URL: parsed or refused; a
  // parsed password is masked in the echo form.
  {
    std::string text(reinterpret_cast<const char *>(data) + 5, size - 5);
    text = text.substr(0, strnlen(text.c_str(), text.size()));
    proxy_url p;
    const char *why = parse_proxy_url(text.c_str(), &p);
    if (why) {
      QV_FUZZ_CHECK(p.kind == ProxyKind::None);
    } else if (p.kind != ProxyKind::None) {
      QV_FUZZ_CHECK(p.port > 0 && p.port <= 65535 && p.host[0] != '\0');
      char masked[kProxyUrlCap + 8];
      mask_proxy_url(text.c_str(), masked, sizeof masked);
      if (p.password[0]) QV_FUZZ_CHECK(strstr(masked, ":***@") != nullptr);
    }
  }
  proxy_url proxy{};
  proxy.kind = data[0] & 1 ? ProxyKind::Socks5 : ProxyKind::Http;
  snprintf(proxy.host, sizeof proxy.host, "127.0.0.1");
  proxy.port = 3128;
  if (data[0] & 2) {
    proxy.has_user = true;
    snprintf(proxy.user, sizeof proxy.user, "alice");
    snprintf(proxy.password, sizeof proxy.password, "%s", kPassword);
  }
  uint32_t seed;
  memcpy(&seed, data + 1, sizeof seed);
  seed |= 1;
  const uint8_t *reply = data + 5;
  const size_t n = size - 5;
  const Outcome whole = run(proxy, reply, n, 0);
  const Outcome pieces = run(proxy, reply, n, seed);
  QV_FUZZ_CHECK(whole.step == pieces.step);
  QV_FUZZ_CHECK(whole.taken == pieces.taken);
  QV_FUZZ_CHECK(whole.sent == pieces.sent);
  QV_FUZZ_CHECK(whole.error == pieces.error);
  if (proxy.kind == ProxyKind::Http && whole.step == ProxyHandshake::Step::Done) {
    // The head ends with its blank line, and nothing after it was taken.
    const std::string head(reinterpret_cast<const char *>(reply), whole.taken);
    QV_FUZZ_CHECK(head.size() >= 2 && head.back() == '\n');
  }
  return 0;
}
