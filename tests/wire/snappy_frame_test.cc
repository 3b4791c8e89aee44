// The snappy framing codec: CRC-32C against published values, round trips
// at many split sizes, hand-made streams (valid and malformed), and streams
// exchanged with python3-snappy's framing as an independent reference.
#include <gtest/gtest.h>
#include <snappy.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "wire/snappy_frame.h"

namespace {

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto &c : s) c = static_cast<char>(rng());
  return s;
}

// Compressible text: words drawn at random from a small vocabulary.
std::string text(size_t n, uint32_t seed) {
  static const char *const words[] = {"proxy ", "server ", "work ", "connection ", "stream ",
                                      "heartbeat\n", "login ", "token ", "the ", "a "};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) s += words[rng() % 10];
  s.resize(n);
  return s;
}

std::string le24(size_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16)};
}

std::string le32(uint32_t v) { return le24(v) + static_cast<char>(v >> 24); }

std::string chunk(uint8_t type, const std::string &body) {
  return static_cast<char>(type) + le24(body.size()) + body;
}

const std::string kId(kSnappyStreamId, kSnappyStreamIdSize);

std::string masked(const std::string &data) { return le32(snappy_mask_crc(crc32c(data.data(), data.size()))); }

std::string uncompressed_chunk(const std::string &data) { return chunk(0x01, masked(data) + data); }

std::string compressed_chunk(const std::string &data) {
  std::string block;
  snappy::Compress(data.data(), data.size(), &block);
  return chunk(0x00, masked(data) + block);
}

// Writes in pieces of `piece` bytes, flushing after each when `bursts`, and
// at the end in any case.
std::string encode(const std::string &data, size_t piece, bool bursts = false) {
  SnappyFrameEncoder enc;
  std::string out;
  for (size_t at = 0; at < data.size(); at += piece) {
    enc.write(data.data() + at, std::min(piece, data.size() - at), out);
    if (bursts) enc.flush(out);
  }
  enc.flush(out);
  return out;
}

struct Decoded {
  bool ok = true;
  bool at_boundary = false;
  std::string out;
  std::string error;
};

Decoded decode(const std::string &stream, size_t piece) {
  SnappyFrameDecoder dec;
  Decoded d;
  for (size_t at = 0; at < stream.size() && d.ok; at += piece)
    d.ok = dec.feed(stream.data() + at, std::min(piece, stream.size() - at), d.out);
  d.at_boundary = dec.at_boundary();
  d.error = dec.error();
  return d;
}

// Chunk types in the order they appear in a stream.
std::vector<uint8_t> chunk_types(const std::string &stream) {
  std::vector<uint8_t> types;
  for (size_t at = 0; at + 4 <= stream.size();) {
    types.push_back(static_cast<uint8_t>(stream[at]));
    const auto *u = reinterpret_cast<const uint8_t *>(stream.data() + at + 1);
    at += 4 + (u[0] | u[1] << 8 | u[2] << 16);
  }
  return types;
}

TEST(Crc32c, PublishedValues) {
  std::string zeros(32, '\0'), ones(32, '\xff'), up(32, '\0'), down(32, '\0');
  for (int i = 0; i < 32; ++i) {
    up[i] = static_cast<char>(i);
    down[i] = static_cast<char>(31 - i);
  }
  const struct {
    std::string data;
    uint32_t crc;
  } cases[] = {
      {"", 0},
      {"123456789", 0xE3069283},
      {zeros, 0x8A9136AA},
      {ones, 0x62A8AB43},
      {up, 0x46DD794E},
      {down, 0x113FDB5C},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.crc, crc32c(c.data.data(), c.data.size())) << c.data.size();
    EXPECT_EQ(c.crc, crc32c_portable(c.data.data(), c.data.size())) << c.data.size();
  }
  EXPECT_EQ(0xa282ead8u, snappy_mask_crc(0));
  EXPECT_EQ(0xc78ab0e5u, snappy_mask_crc(0xE3069283));
}

TEST(Crc32c, ContinuesAndAgreesAtEveryLengthAndOffset) {
  const std::string data = random_bytes(300, 1);
  for (size_t off = 0; off < 9; ++off) {
    for (size_t n = 0; off + n <= data.size(); n += 7) {
      const uint32_t whole = crc32c_portable(data.data() + off, n);
      ASSERT_EQ(whole, crc32c(data.data() + off, n)) << off << " " << n;
      const size_t half = n / 3;
      ASSERT_EQ(whole, crc32c(data.data() + off + half, n - half, crc32c(data.data() + off, half)));
    }
  }
}

TEST(SnappyFrame, RoundTripsAtManySplits) {
  const size_t sizes[] = {1, 1000, 65535, 65536, 65537, 200000};
  const size_t write_pieces[] = {1, 7, 4093, 65537, 1 << 20};
  const size_t read_pieces[] = {1, 13, 65537, 1 << 20};
  for (size_t size : sizes) {
    for (const std::string &data : {random_bytes(size, static_cast<uint32_t>(size)), text(size, 3)}) {
      for (size_t wp : write_pieces) {
        const std::string stream = encode(data, wp);
        ASSERT_EQ(0, stream.compare(0, kId.size(), kId));
        for (size_t rp : read_pieces) {
          const Decoded d = decode(stream, rp);
          ASSERT_TRUE(d.ok) << d.error;
          ASSERT_TRUE(d.at_boundary);
          ASSERT_EQ(data, d.out) << "size " << size << " write " << wp << " read " << rp;
        }
      }
    }
  }
}

TEST(SnappyFrame, FlushEmitsEachBurstAtOnce) {
  const std::string data = text(10000, 5);
  SnappyFrameEncoder enc;
  SnappyFrameDecoder dec;
  std::string wire, got;
  EXPECT_EQ(0u, enc.buffered());
  enc.flush(wire);
  EXPECT_TRUE(wire.empty());  // nothing written, nothing sent
  for (size_t at = 0; at < data.size(); at += 333) {
    const size_t n = std::min<size_t>(333, data.size() - at);
    enc.write(data.data() + at, n, wire);
    EXPECT_EQ(n, enc.buffered());
    enc.flush(wire);
    EXPECT_EQ(0u, enc.buffered());
    ASSERT_TRUE(dec.feed(wire.data(), wire.size(), got)) << dec.error();
    wire.clear();
    ASSERT_EQ(data.substr(0, at + n), got);  // everything written so far arrived
  }
  // One identifier, then one data chunk per burst.
  const std::string whole = encode(data, 333, true);
  const std::vector<uint8_t> types = chunk_types(whole);
  ASSERT_EQ((data.size() + 332) / 333 + 1, types.size());
  EXPECT_EQ(kSnappyChunkStreamId, types[0]);
  for (size_t i = 1; i < types.size(); ++i) EXPECT_NE(kSnappyChunkStreamId, types[i]);
}

TEST(SnappyFrame, CompressesTextAndStoresRandomDataUncompressed) {
  const std::string t = text(300000, 9);
  const std::string ts = encode(t, 1 << 20);
  EXPECT_LT(ts.size(), t.size() / 2);
  const std::vector<uint8_t> types = chunk_types(ts);
  ASSERT_EQ(6u, types.size());  // the identifier and five chunks of 64 KiB or less
  for (size_t i = 1; i < types.size(); ++i) EXPECT_EQ(kSnappyChunkCompressed, types[i]);

  // Incompressible bytes go out as they are: identifier, then 8 bytes of
  // header and checksum per chunk of at most 64 KiB.
  const std::string r = random_bytes(150000, 11);
  const std::string rs = encode(r, 1 << 20);
  EXPECT_EQ(kSnappyStreamIdSize + 3 * 8 + r.size(), rs.size());
  EXPECT_EQ((std::vector<uint8_t>{0xff, 0x01, 0x01, 0x01}), chunk_types(rs));
}

TEST(SnappyFrame, DecodesHandMadeStreams) {
  const std::string big = random_bytes(kSnappyMaxChunkData, 4);
  const struct {
    const char *name;
    std::string stream;
    std::string want;
  } cases[] = {
      {"identifier only", kId, ""},
      {"empty stream", "", ""},
      {"uncompressed chunk", kId + uncompressed_chunk("hello"), "hello"},
      {"empty uncompressed chunk", kId + uncompressed_chunk(""), ""},
      {"compressed chunk", kId + compressed_chunk(text(5000, 1)), text(5000, 1)},
      {"uncompressed chunk of 64 KiB", kId + uncompressed_chunk(big), big},
      {"padding and skippable chunks skipped",
       kId + chunk(0xfe, std::string(3, '\0')) + uncompressed_chunk("ab") + chunk(0x80, "") +
           chunk(0xfd, std::string(70000, 'x')) + compressed_chunk("cd"),
       "abcd"},
      {"identifier again mid-stream", kId + uncompressed_chunk("ab") + kId + uncompressed_chunk("cd"), "abcd"},
  };
  for (const auto &c : cases) {
    for (size_t piece : {size_t{1}, size_t{3}, size_t{1} << 20}) {
      const Decoded d = decode(c.stream, piece);
      EXPECT_TRUE(d.ok) << c.name << ": " << d.error;
      EXPECT_TRUE(d.at_boundary) << c.name;
      EXPECT_EQ(c.want, d.out) << c.name << " piece " << piece;
    }
  }
}

TEST(SnappyFrame, RefusesMalformedStreams) {
  std::string bad_crc = uncompressed_chunk("hello");
  bad_crc[4] ^= 1;
  std::string bad_crc_compressed = compressed_chunk(text(3000, 2));
  bad_crc_compressed[7] ^= 0x40;
  std::string too_long_block;
  snappy::Compress(std::string(kSnappyMaxChunkData + 1, 'z').data(), kSnappyMaxChunkData + 1, &too_long_block);
  std::string good_block;
  snappy::Compress(text(3000, 2).data(), 3000, &good_block);
  const size_t compressed_limit = 4 + snappy::MaxCompressedLength(kSnappyMaxChunkData);
  const struct {
    const char *name;
    std::string stream;
    const char *error;
  } cases[] = {
      {"data before the identifier", uncompressed_chunk("hi"), "chunk type 0x01 before the stream identifier"},
      {"padding before the identifier", chunk(0xfe, "") + kId, "chunk type 0xfe before the stream identifier"},
      {"wrong identifier", chunk(0xff, "sNaPpZ"), "bad stream identifier"},
      {"short identifier", chunk(0xff, "sNaPp"), "stream identifier of 5 bytes"},
      {"bad checksum", kId + bad_crc, "checksum mismatch"},
      {"bad checksum of a compressed chunk", kId + bad_crc_compressed, "checksum mismatch"},
      {"reserved chunk 0x02", kId + chunk(0x02, "abcd"), "reserved unskippable chunk type 0x02"},
      {"reserved chunk 0x7f", kId + chunk(0x7f, ""), "reserved unskippable chunk type 0x7f"},
      {"uncompressed chunk over 64 KiB", kId + uncompressed_chunk(std::string(kSnappyMaxChunkData + 1, 'a')),
       "data chunk of 65541 bytes exceeds the limit"},
      {"compressed chunk over its limit", kId + chunk(0x00, std::string(compressed_limit + 1, 'a')),
       "exceeds the limit"},
      {"block over 64 KiB uncompressed", kId + chunk(0x00, "abcd" + too_long_block),
       "65537 bytes uncompressed exceeds 65536"},
      {"garbage block", kId + chunk(0x00, "abcd" + std::string("\xff\xff\xff\xff\xff\xff", 6)),
       "corrupt compressed block"},
      {"truncated block", kId + chunk(0x00, masked(text(3000, 2)) + good_block.substr(0, good_block.size() - 5)),
       "corrupt compressed block"},
      {"data chunk without room for a checksum", kId + chunk(0x01, "abc"), "no room for its checksum"},
  };
  for (const auto &c : cases) {
    for (size_t piece : {size_t{1}, size_t{1} << 20}) {
      // A good chunk ahead of the fault still comes out.
      std::string stream = c.stream;
      std::string want;
      if (stream.compare(0, kId.size(), kId) == 0) {
        stream.insert(kId.size(), uncompressed_chunk("before"));
        want = "before";
      }
      const Decoded d = decode(stream, piece);
      EXPECT_FALSE(d.ok) << c.name;
      EXPECT_NE(std::string::npos, d.error.find(c.error)) << c.name << ": " << d.error;
      EXPECT_EQ(want, d.out) << c.name;
      EXPECT_FALSE(d.at_boundary) << c.name;
    }
  }
}

TEST(SnappyFrame, StaysFailedAndTellsACutStream) {
  SnappyFrameDecoder dec;
  std::string out;
  const std::string good = kId + uncompressed_chunk("hello");
  ASSERT_TRUE(dec.feed(good.data(), good.size() - 2, out));
  EXPECT_FALSE(dec.at_boundary());  // the chunk is not complete
  ASSERT_TRUE(dec.feed(good.data() + good.size() - 2, 2, out));
  EXPECT_TRUE(dec.at_boundary());
  EXPECT_EQ("hello", out);

  const std::string reserved = chunk(0x05, "");
  EXPECT_FALSE(dec.feed(reserved.data(), reserved.size(), out));
  EXPECT_TRUE(dec.failed());
  const std::string more = uncompressed_chunk("more");
  EXPECT_FALSE(dec.feed(more.data(), more.size(), out));
  EXPECT_EQ("hello", out);
  EXPECT_STREQ("snappy stream: reserved unskippable chunk type 0x05", dec.error());
}

// python3-snappy's framing, run by Debian's python3 (its _crc32c is broken
// on some builds; crcmod's CRC-32C stands in then). Empty when absent.
const char kPyScript[] = R"(import sys
import snappy, snappy.snappy as s
try:
    s._crc32c(b"x")
except SystemError:
    import crcmod.predefined
    s._crc32c = crcmod.predefined.mkPredefinedCrcFun("crc-32c")
mode, src, dst = sys.argv[1:]
data = open(src, "rb").read()
if mode == "compress":
    out = snappy.StreamCompressor().add_chunk(data)
else:
    d = snappy.StreamDecompressor()
    out = d.decompress(data)
    d.flush()
open(dst, "wb").write(out)
)";

std::string python_with_snappy(const qvtest::TempDir &dir) {
  qvtest::write_file(dir.file("ref.py"), kPyScript);
  qvtest::write_file(dir.file("probe"), "x");
  for (const char *py : {"/usr/bin/python3", "python3"}) {
    const std::string cmd = std::string(py) + " " + dir.file("ref.py") + " compress " + dir.file("probe") +
                            " " + dir.file("probe.out") + " >/dev/null 2>&1";
    if (system(cmd.c_str()) == 0) return py;
  }
  return "";
}

TEST(SnappyFrame, InteroperatesWithPythonSnappy) {
  qvtest::TempDir dir;
  const std::string py = python_with_snappy(dir);
  if (py.empty()) GTEST_SKIP() << "python3 with the snappy module not found";
  const auto run = [&](const char *mode, const std::string &in) {
    qvtest::write_file(dir.file("in"), in);
    const std::string cmd = py + " " + dir.file("ref.py") + " " + mode + " " + dir.file("in") + " " +
                            dir.file("out");
    EXPECT_EQ(0, system(cmd.c_str())) << mode;
    return qvtest::read_file(dir.file("out"));
  };
  for (const std::string &data : {text(200000, 21), random_bytes(140000, 22), std::string("x")}) {
    // Its stream decoded here, at a few splits.
    const std::string theirs = run("compress", data);
    for (size_t piece : {size_t{1}, size_t{4099}, size_t{1} << 20}) {
      const Decoded d = decode(theirs, piece);
      ASSERT_TRUE(d.ok) << d.error;
      EXPECT_EQ(data, d.out);
    }
    // This stream, in bursts and whole, decoded there.
    EXPECT_EQ(data, run("decompress", encode(data, 1 << 20)));
    EXPECT_EQ(data, run("decompress", encode(data, 5000, true)));
  }
}

}  // namespace
