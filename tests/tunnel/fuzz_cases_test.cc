// Configuration texts found by fuzzing, replayed: each once broke reading.
// A text is placed so that its terminating NUL is the last byte before an
// inaccessible page, so reading past it faults in every build.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "quenvale_frp.h"
#include "tunnel/config.h"

namespace {

// A NUL-terminated copy of a text that ends right before a PROT_NONE page.
class GuardedText {
 public:
  explicit GuardedText(const std::string &text) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    map_ = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map_ == MAP_FAILED) throw std::runtime_error("mmap");
    auto *base = static_cast<char *>(map_);
    mprotect(base + page_, page_, PROT_NONE);
    text_ = base + page_ - (text.size() + 1);
    memcpy(text_, text.data(), text.size());
    text_[text.size()] = '\0';
  }
  ~GuardedText() { munmap(map_, 2 * page_); }
  GuardedText(const GuardedText &) = delete;
  GuardedText &operator=(const GuardedText &) = delete;
  const char *c_str() const { return text_; }

 private:
  size_t page_ = 0;
  void *map_ = nullptr;
  char *text_ = nullptr;
};

// Texts that end inside a UTF-8 sequence: the encoding check must stop at
// the terminator instead of taking the sequence's missing bytes after it.
const char *const kCutSequences[] = {
    "\")))))))))))))))))))))))))))))))))))\xe5",  // as found: three-byte lead, nothing after
    "\"\xe5",
    "\"\xe2\x82",      // three-byte sequence missing its last byte
    "\"abc\xf0\x9f",   // four-byte sequence missing two
    "{\"token\":\"\xf4",
    "{\"server_addr\":\"s\",\"local_port\":1,\"user\":\"\xc3",
};

TEST(TunnelConfigFuzzCases, TextEndingInsideAUtf8SequenceIsRefusedWithoutReadingPastIt) {
  for (const char *text : kCutSequences) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    GuardedText guarded(text);
    qvtunnel::tunnel_config cfg;
    EXPECT_STREQ(qvtunnel::read_config(guarded.c_str(), &cfg), qvtunnel::kErrNotJson);
    EXPECT_EQ(frp_check_config(guarded.c_str()), -1);
    EXPECT_STREQ(frp_last_error(), "invalid JSON config");
  }
}

TEST(TunnelConfigFuzzCases, WholeTextAtTheEndOfItsBufferStillReads) {
  GuardedText guarded("{\"server_addr\":\"s\xc3\xa9\",\"local_port\":1}");
  qvtunnel::tunnel_config cfg;
  ASSERT_EQ(qvtunnel::read_config(guarded.c_str(), &cfg), nullptr);
  EXPECT_STREQ(cfg.server, "s\xc3\xa9");
  EXPECT_EQ(frp_check_config(guarded.c_str()), 0);
}

}  // namespace
