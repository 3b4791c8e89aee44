// A user of the public port that sends and receives the same number of
// pattern bytes at once through an echo service, both checked by digest.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "client/frp_server.h"
#include "client/local_service.h"

namespace qvtest {

// total bytes each way at once through the public port, checked by digest.
inline void transfer_each_way(int pub, size_t total) {
  FrpUser u(pub);
  auto sent_digest = std::async(std::launch::async, [&] {
    Sha256 h;
    std::vector<uint8_t> buf(1 << 20);
    for (size_t off = 0; off < total; off += buf.size()) {
      const size_t n = std::min(buf.size(), total - off);
      fill_pattern(buf.data(), n, off);
      h.add(buf.data(), n);
      if (!u.send_all(buf.data(), n, 30000)) return std::string("send failed");
    }
    u.shutdown_write();
    return h.hex();
  });
  Sha256 got;
  size_t received = 0;
  while (received < total) {
    std::string piece = u.read_exact(std::min<size_t>(1 << 20, total - received), 30000);
    if (piece.empty()) break;
    got.add(piece.data(), piece.size());
    received += piece.size();
  }
  EXPECT_EQ(received, total);
  EXPECT_EQ(got.hex(), sent_digest.get());
  EXPECT_EQ(u.read_to_eof(5000), "");  // the echo ends after our end of output
  EXPECT_TRUE(u.eof());
}

}  // namespace qvtest
