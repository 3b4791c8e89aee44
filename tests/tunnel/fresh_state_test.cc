// A process that has not started a tunnel yet: its own program, so that no
// other case has run before it.
#include <gtest/gtest.h>

#include "quenvale_frp.h"

namespace {

TEST(TunnelFreshProcess, TextsBeforeAnyStart) {
  EXPECT_STREQ(frp_get_config(), "");
  EXPECT_STREQ(frp_last_error(), "");
  EXPECT_EQ(frp_status(), 0);
  EXPECT_STREQ(frp_runtime_status(), R"({"running":0,"proxies":[],"connected":0,"last_error":""})");
  EXPECT_EQ(frp_stop(), 0);
  EXPECT_STREQ(frp_runtime_status(), R"({"running":0,"proxies":[],"connected":0,"last_error":""})");
}

}  // namespace
