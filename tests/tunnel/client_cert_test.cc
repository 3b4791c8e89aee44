// tls_cert_file and tls_key_file through the flat interface: the check
// loads the files as a start does and refuses one that will not do,
// naming it; a start hands the loaded certificate to every tunnel's client
// and echoes both paths; a reload that changes either starts every tunnel
// again.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "client/client.h"
#include "quenvale_frp.h"
#include "tunnel/tunnel_api.h"
#include "tunnel_fixture.h"

namespace {

using qvtest::parse_json;
using qvtest::wait_until;

std::mutex g_mu;
int g_runs = 0;
bool g_had_identity = false;
std::string g_cert_file;

int32_t recording_driver(qv_frp_client *c) {
  {
    std::lock_guard<std::mutex> g(g_mu);
    ++g_runs;
    g_had_identity = c->tls_identity != nullptr;
    g_cert_file = c->tls_cert_file;
  }
  while (!c->stop_requested) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return QV_FRP_OK;
}

int runs() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_runs;
}

std::string config(const std::string &cert, const std::string &key) {
  return R"({"server_addr":"127.0.0.1","use_tls":true,"tls_cert_file":")" + cert + R"(","tls_key_file":")" +
         key + R"(","proxies":[{"name":"web","local_port":1},{"name":"ssh","local_port":2}]})";
}

class TunnelClientCert : public ::testing::Test {
 protected:
  void SetUp() override {
    qvtunnel::set_session_driver(recording_driver);
    good_ = pki_.write("client", pki_.client("flat client"));
    other_ = pki_.write("other", pki_.client("flat client"));
  }
  void TearDown() override {
    frp_stop();
    qvtunnel::set_session_driver(nullptr);
  }
  qvtest::TestPki pki_;
  qvtest::PemPair good_, other_;
};

TEST_F(TunnelClientCert, CheckLoadsTheFilesAndNamesTheOneRefused) {
  const std::string missing = pki_.dir.file("missing.pem");
  const struct {
    const char *what;
    std::string cert, key, error;  // error empty: accepted
  } cases[] = {
      {"a good pair", good_.cert, good_.key, ""},
      {"no certificate file", missing, good_.key,
       "proxy 'web': cannot read tls_cert_file " + missing + ": No such file or directory"},
      {"the certificate given as the key", good_.cert, good_.cert,
       "proxy 'web': tls_key_file " + good_.cert + " holds no PEM private key"},
      {"another certificate's key", good_.cert, other_.key,
       "proxy 'web': the private key in tls_key_file " + other_.key +
           " does not belong to the certificate in tls_cert_file " + good_.cert},
      {"a certificate without its key", good_.cert, "",
       "proxy 'web': tls_cert_file is set without tls_key_file"},
      {"a path that does not fit", std::string(4096, 'c'), good_.key, "tls_cert_file is too long"},
  };
  for (const auto &c : cases) {
    const std::string text = config(c.cert, c.key);
    if (c.error.empty()) {
      EXPECT_EQ(frp_check_config(text.c_str()), 0) << c.what << ": " << frp_last_error();
    } else {
      EXPECT_EQ(frp_check_config(text.c_str()), -1) << c.what;
      EXPECT_EQ(frp_last_error(), c.error) << c.what;
      // A start refuses it too, naming the last tunnel it could not open.
      const std::string why = c.error.substr(c.error.rfind("proxy 'web': ", 0) == 0 ? 13 : 0);
      EXPECT_EQ(frp_start(text.c_str()), -1) << c.what;
      const std::string started = frp_last_error();
      EXPECT_EQ(started.substr(started.size() - std::min(started.size(), why.size())), why) << c.what;
      EXPECT_EQ(frp_status(), 0) << c.what;
    }
  }
}

TEST_F(TunnelClientCert, StartGivesItToEveryClientAndAChangeRestartsThem) {
  ASSERT_EQ(frp_start(config(good_.cert, good_.key).c_str()), 0) << frp_last_error();
  ASSERT_TRUE(wait_until([] { return runs() == 2; }, 5000));
  {
    std::lock_guard<std::mutex> g(g_mu);
    EXPECT_TRUE(g_had_identity);
    EXPECT_EQ(g_cert_file, good_.cert);
  }
  rapidjson::Document e = parse_json(frp_get_config());
  EXPECT_EQ(std::string(e["tls_cert_file"].GetString()), good_.cert);
  EXPECT_EQ(std::string(e["tls_key_file"].GetString()), good_.key);
  const std::string text = frp_get_config();
  EXPECT_LT(text.find("\"tls_server_name\""), text.find("\"tls_cert_file\""));
  EXPECT_LT(text.find("\"tls_cert_file\""), text.find("\"tls_key_file\""));

  // The same files again: nothing changes.
  ASSERT_EQ(frp_reload(config(good_.cert, good_.key).c_str()), 0) << frp_last_error();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(runs(), 2);
  // Another pair: both tunnels start again with it.
  ASSERT_EQ(frp_reload(config(other_.cert, other_.key).c_str()), 0) << frp_last_error();
  EXPECT_TRUE(wait_until([] { return runs() == 4; }, 5000)) << runs();
  {
    std::lock_guard<std::mutex> g(g_mu);
    EXPECT_EQ(g_cert_file, other_.cert);
  }
  // A pair that will not do is refused, and the tunnels keep theirs.
  EXPECT_EQ(frp_reload(config(other_.cert, good_.key).c_str()), -1);
  EXPECT_EQ(runs(), 4);
  EXPECT_EQ(frp_status(), 1);
}

}  // namespace
