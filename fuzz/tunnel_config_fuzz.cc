// Fuzzes the flat interface's configuration texts: read_config and
// check_config as frp_start applies them, and frp_check_config (which also
// opens every client) without starting a thread.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "quenvale_frp.h"
#include "tunnel/config.h"

using namespace qvtunnel;

namespace {

bool text_ok(const char *buf, size_t cap) {
  return qvfuzz::terminated(buf, cap) && qvfuzz::valid_utf8(buf, strlen(buf));
}

// Every text of a read configuration is terminated within its field and
// still whole UTF-8 after any cut.
void check_read(const tunnel_config &cfg) {
  QV_FUZZ_CHECK(text_ok(cfg.server, sizeof cfg.server));
  QV_FUZZ_CHECK(text_ok(cfg.token, sizeof cfg.token));
  QV_FUZZ_CHECK(text_ok(cfg.user, sizeof cfg.user));
  QV_FUZZ_CHECK(text_ok(cfg.tls_ca_file, sizeof cfg.tls_ca_file));
  QV_FUZZ_CHECK(text_ok(cfg.tls_server_name, sizeof cfg.tls_server_name));
  QV_FUZZ_CHECK(cfg.proxy_count >= 0 && cfg.proxy_count <= kMaxTunnels);
  for (int i = 0; i < cfg.proxy_count; ++i) {
    const proxy_config &p = cfg.proxies[i];
    QV_FUZZ_CHECK(text_ok(p.name, sizeof p.name));
    QV_FUZZ_CHECK(text_ok(p.type, sizeof p.type));
    QV_FUZZ_CHECK(text_ok(p.local_ip, sizeof p.local_ip));
    QV_FUZZ_CHECK(text_ok(p.custom_domain, sizeof p.custom_domain));
    QV_FUZZ_CHECK(text_ok(p.subdomain, sizeof p.subdomain));
  }
}

// Whether token occurs in any text of cfg other than the token itself.
bool token_elsewhere(const tunnel_config &cfg, const char *token) {
  auto has = [&](const char *s) { return strstr(s, token) != nullptr; };
  if (has(cfg.server) || has(cfg.user) || has(cfg.tls_ca_file) || has(cfg.tls_server_name)) return true;
  for (int i = 0; i < cfg.proxy_count; ++i) {
    const proxy_config &p = cfg.proxies[i];
    if (has(p.name) || has(p.type) || has(p.local_ip) || has(p.custom_domain) || has(p.subdomain))
      return true;
  }
  return false;
}

tunnel_config g_cfg, g_before;  // large records: kept off the stack

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);  // NUL-terminated copy

  // A refused text leaves the record as it was.
  memset(static_cast<void *>(&g_cfg), 0x5a, sizeof g_cfg);
  memcpy(static_cast<void *>(&g_before), &g_cfg, sizeof g_cfg);
  const char *refused = read_config(text.c_str(), &g_cfg);
  if (refused) {
    QV_FUZZ_CHECK(memcmp(&g_before, &g_cfg, sizeof g_cfg) == 0);
  } else {
    check_read(g_cfg);
  }

  char err[512];
  memset(err, 'x', sizeof err);
  const bool accepted = !refused && check_config(g_cfg, err, sizeof err);
  if (!refused && !accepted) QV_FUZZ_CHECK(qvfuzz::terminated(err, sizeof err));

  const int32_t rc = frp_check_config(text.c_str());
  QV_FUZZ_CHECK(rc == 0 || rc == -1);
  // A text read or checked as refused is refused there too.
  if (!accepted) QV_FUZZ_CHECK(rc == -1);
  const char *shown = frp_last_error();
  QV_FUZZ_CHECK(shown && strlen(shown) < 512);
  // The token never appears in the refusal (unless it is also part of a
  // text that may be shown, such as the proxy name).
  if (!refused && strlen(g_cfg.token) >= 6 && !token_elsewhere(g_cfg, g_cfg.token))
    QV_FUZZ_CHECK(strstr(shown, g_cfg.token) == nullptr);
  return 0;
}
