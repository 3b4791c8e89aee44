// Time-based session ids, random version-4 GUIDs and readable session
// names made of the date, an adjective and a surname.
#include "util/ids.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>

#include "qvutil.h"
#include "util/fs.h"

namespace {

// Builds three kinds of text: a session id from the local time and a process tag, a random GUID,
// and a session name from the date and two table words. The exported functions for GUIDs and names
// pass the random device path to the qvutil versions, which take it as a parameter and read it
// through qv_random_bytes. When that read fails, both go on with a value mixed from process id and
// time, so a missing device does not make them fail. The session id never reads the device. The
// word tables are constant and checked at compile time, and no mutable state is kept between
// calls.
constexpr const char *kRandomDevice = "/dev/urandom";
// Sizes count the terminating zero: the id is 8+1+6+1+4 = 20 characters, so 21 bytes.
constexpr size_t kSessionIdMin = 21;
constexpr size_t kGuidMin = 37;
// The longest name takes 11 characters of date and underscores, 10 of adjective, one underscore
// and 11 of noun, 34 bytes with the zero. Raising the word length limits in the assertions below
// uses up the spare room.
constexpr size_t kSessionNameMin = 48;
constexpr size_t kGuidBytes = 16;
constexpr uint32_t kLcgMultiplier = 1103515245u;
constexpr uint32_t kLcgIncrement = 12345u;

constexpr const char *qv_adjectives[] = {
    "admiring", "agile",     "amazing",   "ancient",    "astral",    "blazing",  "bold",
    "brave",    "bright",    "calm",      "charming",   "clever",    "cool",     "cosmic",
    "crimson",  "daring",    "dazzling",  "dreamy",     "eager",     "elegant",  "epic",
    "fervent",  "fierce",    "floral",    "focused",    "frosty",    "gallant",  "gentle",
    "gifted",   "golden",    "graceful",  "happy",      "harmonic",  "hopeful",  "humble",
    "inspired", "inventive", "jolly",     "jovial",     "keen",      "kind",     "laughing",
    "lively",   "loving",    "lucid",     "lunar",      "magic",     "merry",    "mindful",
    "misty",    "modest",    "mystic",    "neural",     "nimble",    "noble",    "nostalgic",
    "optimistic", "orbital", "peaceful",  "polite",     "prickly",   "proud",    "quantum",
    "quirky",   "radiant",   "relaxed",   "reverent",   "romantic",  "rustic",   "serene",
    "sharp",    "shining",   "silent",    "sleepy",     "solar",     "sparkling", "steady",
    "stellar",  "stoic",     "strange",   "sublime",    "sunny",     "swift",    "tender",
    "thirsty",  "trusting",  "upbeat",    "vibrant",    "vigorous",  "vivid",    "wandering",
    "warm",     "whimsy",    "wistful",   "witty",      "wonderful", "xenial",   "youthful",
    "zealous",  "zen",
};

// Surnames of scientists, mathematicians, inventors and writers.
constexpr const char *qv_nouns[] = {
    "agnesi",     "ampere",     "archimedes", "asimov",     "austen",    "babbage",
    "banach",     "bardeen",    "bell",       "bernoulli",  "bohr",      "boole",
    "borges",     "born",       "bose",       "boyle",      "brahe",     "bronte",
    "cantor",     "carson",     "cauchy",     "cavendish",  "cervantes", "chekhov",
    "clarke",     "copernicus", "curie",      "darwin",     "dickens",   "dirac",
    "dostoevsky", "edison",     "einstein",   "euclid",     "euler",     "faraday",
    "fermat",     "fermi",      "feynman",    "fibonacci",  "fourier",   "franklin",
    "galilei",    "galois",     "gauss",      "germain",    "gibbs",     "godel",
    "goethe",     "hamilton",   "hawking",    "heisenberg", "hertz",     "hilbert",
    "hooke",      "hopper",     "hubble",     "hugo",       "huygens",   "jacobi",
    "joule",      "kafka",      "kepler",     "lagrange",   "lamarr",    "laplace",
    "leibniz",    "lorentz",    "lovelace",   "marconi",    "maxwell",   "meitner",
    "mendel",     "mendeleev",  "minkowski",  "morse",      "napier",    "newton",
    "nobel",      "noether",    "ohm",        "orwell",     "pascal",    "pasteur",
    "pauli",      "planck",     "poincare",   "ptolemy",    "ramanujan", "riemann",
    "rutherford", "sagan",      "schrodinger", "shakespeare", "shannon", "shelley",
    "tesla",      "thomson",    "tolstoy",    "turing",     "twain",     "verne",
    "volta",      "watt",       "wells",      "wiles",      "woolf",     "wright",
    "yalow",      "zuse",
};

// Lower-case ASCII words of min_len to max_len letters, distinct and in
// alphabetical order.
template <size_t N>
constexpr bool word_table_ok(const char *const (&words)[N], size_t min_len, size_t max_len) {
  for (size_t i = 0; i < N; ++i) {
    std::string_view w(words[i]);
    if (w.size() < min_len || w.size() > max_len) return false;
    for (char c : w)
      if (c < 'a' || c > 'z') return false;
    // The strict comparison with the previous word rules out duplicates as well as wrong order.
    if (i > 0 && !(std::string_view(words[i - 1]) < w)) return false;
  }
  return true;
}

// Adding, removing or misplacing a word stops the build until the count and order here agree
// again.
static_assert(std::size(qv_adjectives) == 100 && word_table_ok(qv_adjectives, 1, 10));
static_assert(std::size(qv_nouns) == 110 && word_table_ok(qv_nouns, 2, 11));

// The current time of day in seconds and as local time; false when the
// conversion fails.
bool local_now(time_t *secs, struct tm *tm) {
  // The seconds are stored before the conversion, so a caller can still use them after a false
  // result.
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  *secs = tv.tv_sec;
  return localtime_r(secs, tm) != nullptr;
}

// Stores the empty text in a buffer too small for a result.
void clear_small(char *buf, size_t size) {
  if (buf && size >= 1) buf[0] = '\0';
}

// Depends only on the process id and the second, so repeated calls in one process within the same
// second return the same value.
uint32_t pid_time_mix(time_t secs) {
  return static_cast<uint32_t>(qv_getpid()) ^ static_cast<uint32_t>(secs);
}

// The generator used when no random device can be read.
void lcg_fill(uint8_t *out, size_t count, uint32_t state) {
  for (size_t i = 0; i < count; ++i) {
    // Unsigned arithmetic wraps modulo 2^32, which the generator relies on. The output byte comes
    // from bits 16 to 23 because the low bits of such a generator repeat after short periods.
    state = state * kLcgMultiplier + kLcgIncrement;
    out[i] = static_cast<uint8_t>(state >> 16);
  }
}

}  // namespace

namespace qvutil {

// The spans view static arrays, so they stay valid for the whole run and carry the table length
// with them.
std::span<const char *const> adjective_table() { return qv_adjectives; }
std::span<const char *const> noun_table() { return qv_nouns; }

// Returns 0 only when all count bytes were read. On -1 the buffer may be partly filled, so callers
// must overwrite or ignore it.
int qv_random_bytes(const char *device, void *buf, size_t count) {
  UniqueFd fd(open(device, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return -1;
  auto *p = static_cast<uint8_t *>(buf);
  size_t got = 0;
  while (got < count) {
    ssize_t n = read(fd.get(), p + got, count - got);
    if (n < 0 && errno == EINTR) continue;
    // End of file counts as failure too; without that, a device that runs dry would keep the loop
    // going forever.
    if (n <= 0) return -1;
    got += static_cast<size_t>(n);
  }
  return 0;
}

int generate_guid_from(const char *device, char *buf, size_t size) {
  if (!buf) return -1;
  if (size < kGuidMin) {
    clear_small(buf, size);
    return -1;
  }
  uint8_t b[kGuidBytes];
  if (qv_random_bytes(device, b, sizeof b) != 0) {
    QV_LOG_HERE(QV_LOG_WARN, "time: crypto random unavailable, using fallback for GUID");
    // Refills all 16 bytes, replacing whatever a partial read left behind.
    lcg_fill(b, sizeof b, pid_time_mix(time(nullptr)));
  }
  // Keeps the low four bits and forces the high four to 4: 0xff becomes 0x4f. The next line fixes
  // the top two bits to binary 10, so 0xff becomes 0xbf there. Both must follow the fill, random
  // or fallback, or the marks would be overwritten.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  snprintf(buf, size,
           "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
           b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
           b[15]);
  return 0;
}

int generate_session_name_from(const char *device, char *buf, size_t size) {
  if (!buf || size < kSessionNameMin) {
    // Accepts a null buffer, so both halves of the condition can share this path.
    clear_small(buf, size);
    QV_LOG_HERE(QV_LOG_ERROR, "session_name FAIL: buf=%p size=%zu (need %d)",
                static_cast<void *>(buf), size, static_cast<int>(kSessionNameMin));
    return -1;
  }
  time_t secs = 0;
  struct tm tm {};
  if (!local_now(&secs, &tm)) {
    QV_LOG_HERE(QV_LOG_ERROR, "session_name FAIL: qv_localtime returned NULL");
    buf[0] = '\0';
    return -1;
  }
  uint8_t r[4];
  // The bytes are joined lowest first, so the result does not depend on the machine's byte order.
  // Each is widened to 32 bits before shifting, since shifting a promoted int left by 24 could
  // reach the sign bit.
  uint32_t pick = qv_random_bytes(device, r, sizeof r) == 0
                      ? static_cast<uint32_t>(r[0]) | static_cast<uint32_t>(r[1]) << 8 |
                            static_cast<uint32_t>(r[2]) << 16 | static_cast<uint32_t>(r[3]) << 24
                      : pid_time_mix(secs);
  // The low 16 bits choose the adjective and the high 16 the noun, so the two choices use separate
  // bits. Bytes 01 02 03 04 give 0x04030201: 0x0201 is 513, modulo 100 is 13, "cosmic"; 0x0403 is
  // 1027, modulo 110 is 37, "fermi".
  const char *adjective = qv_adjectives[(pick & 0xffffu) % std::size(qv_adjectives)];
  const char *noun = qv_nouns[(pick >> 16) % std::size(qv_nouns)];
  snprintf(buf, size, "%04d_%02d_%02d_%s_%s", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
           adjective, noun);
  return 0;
}

}  // namespace qvutil

extern "C" {

// Returns nothing, so a buffer that is too small shows only as an empty text.
QV_API void qv_session_id(char *buf, size_t size) {
  if (!buf || size == 0) return;
  if (size < kSessionIdMin) {
    buf[0] = '\0';
    return;
  }
  time_t secs = 0;
  struct tm tm {};
  bool ok = local_now(&secs, &tm);
  unsigned tag = pid_time_mix(secs) & 0xffffu;
  if (!ok) {
    // Has the same 20-character shape as a normal id, so the size check above covers it as well.
    snprintf(buf, size, "00000000-000000-%04x", tag);
    return;
  }
  snprintf(buf, size, "%04d%02d%02d-%02d%02d%02d-%04x", tm.tm_year + 1900, tm.tm_mon + 1,
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tag);
}

QV_API int qv_generate_guid(char *buf, size_t size) {
  return qvutil::generate_guid_from(kRandomDevice, buf, size);
}

QV_API int qv_generate_session_name(char *buf, size_t size) {
  return qvutil::generate_session_name_from(kRandomDevice, buf, size);
}

}  // extern "C"
