// Fuzzes the snappy framing decoder: arbitrary chunks fed whole and in
// pieces must decode alike, and whatever decodes must come back the same
// through the encoder and the decoder again.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "wire/snappy_frame.h"

using namespace qvfuzz;

namespace {

struct Result {
  bool ok = true;
  std::string out;
  std::string error;
};

Result decode(const std::string &stream, size_t piece) {
  SnappyFrameDecoder dec;
  Result r;
  for (size_t at = 0; at < stream.size() && r.ok; at += piece)
    r.ok = dec.feed(stream.data() + at, std::min(piece, stream.size() - at), r.out);
  r.error = dec.error();
  QV_FUZZ_CHECK(r.ok == !dec.failed());
  QV_FUZZ_CHECK(r.ok || !r.error.empty());
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  quiet_logs();
  return 0;
}

// Input: mode (bit 0: the stream identifier is put in front), the feed
// piece size less one, the re-encoding's write piece size less one (bit 7
// of mode: flush after each write), then the stream.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Input in(data, size);
  const uint8_t mode = in.byte();
  const size_t piece = 1 + in.byte();
  const size_t write_piece = 1 + in.byte() * 131;
  std::string stream = in.rest();
  if (mode & 1) stream.insert(0, kSnappyStreamId, kSnappyStreamIdSize);

  const Result whole = decode(stream, stream.size() ? stream.size() : 1);
  const Result split = decode(stream, piece);
  QV_FUZZ_CHECK(whole.ok == split.ok);
  QV_FUZZ_CHECK(whole.out == split.out);
  QV_FUZZ_CHECK(whole.error == split.error);
  if (!whole.ok) return 0;

  SnappyFrameEncoder enc;
  std::string again;
  const std::string &bytes = whole.out;
  for (size_t at = 0; at < bytes.size(); at += write_piece) {
    enc.write(bytes.data() + at, std::min(write_piece, bytes.size() - at), again);
    if (mode & 0x80) enc.flush(again);
  }
  enc.flush(again);
  QV_FUZZ_CHECK(enc.buffered() == 0);
  QV_FUZZ_CHECK(bytes.empty() ||
                again.compare(0, kSnappyStreamIdSize, kSnappyStreamId, kSnappyStreamIdSize) == 0);
  const Result back = decode(again, piece);
  QV_FUZZ_CHECK(back.ok);
  QV_FUZZ_CHECK(back.out == bytes);
  return 0;
}
