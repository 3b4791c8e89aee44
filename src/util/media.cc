// Media types by extension and by content, and the image helpers: shrinking
// a large image into a temporary copy (ffmpeg, then convert) and checking an
// image by its first bytes and, when available, by ffprobe.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "qvutil.h"
#include "util/spawn.h"

namespace {

constexpr const char *kOctetStream = "application/octet-stream";
constexpr const char *kPng = "image/png";
constexpr const char *kJpeg = "image/jpeg";
constexpr const char *kGif = "image/gif";
constexpr const char *kWebp = "image/webp";

struct MimeByExtension {
  const char *ext;
  const char *type;
};

constexpr std::array<MimeByExtension, 15> kMimeTable = {{
    {"png", kPng},
    {"jpg", kJpeg},
    {"jpeg", kJpeg},
    {"gif", kGif},
    {"webp", kWebp},
    {"txt", "text/plain"},
    {"md", "text/markdown"},
    {"json", "application/json"},
    {"c", "text/x-c"},
    {"h", "text/x-c"},
    {"py", "text/x-python"},
    {"js", "text/javascript"},
    {"html", "text/html"},
    {"css", "text/css"},
    {"pdf", "application/pdf"},
}};

constexpr size_t kSniffBytes = 16;
constexpr size_t kMinSniffBytes = 4;
constexpr std::array<unsigned char, 8> kPngMagic = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

constexpr long kMinResizeBytes = 512000;
constexpr size_t kResizedPathSize = 512;
constexpr size_t kToolPathSize = 4096 + 3;
constexpr size_t kScaleFilterSize = 128;
constexpr size_t kGeometrySize = 32;
constexpr size_t kProbeCommandMax = 768;
constexpr mode_t kOutputMode = 0600;

constexpr const char *kMsgBmp = "qv_detect_image_mime: BMP detected, not supported by API";
constexpr const char *kMsgSmall = "qv_resize_image: file small (%ld bytes), no resize needed";
constexpr const char *kMsgLarge = "qv_resize_image: file large (%ld bytes), attempting resize to %dpx";
constexpr const char *kMsgNoOutput = "qv_resize_image: cannot create output file %s, using original";
constexpr const char *kMsgNoTool = "qv_resize_image: no resize tool available, using original";
constexpr const char *kMsgBadMagic = "validate_image: bad magic bytes for %s";
constexpr const char *kMsgNoProbe = "validate_image: ffprobe not found, image validation will use magic bytes only";
constexpr const char *kMsgProbeFailed = "validate_image: ffprobe failed (ret=%d) for %s";

// The resize tools with their own log texts.
struct ResizeTool {
  const char *success_msg;
  const char *kept_msg;
};
constexpr ResizeTool kFfmpeg = {"qv_resize_image: ffmpeg success, %ld -> %ld bytes",
                                "qv_resize_image: ffmpeg output (%ld) >= original (%ld), keeping original"};
constexpr ResizeTool kConvert = {"qv_resize_image: convert success, %ld -> %ld bytes",
                                 "qv_resize_image: convert output (%ld) >= original (%ld), keeping original"};

// Every returned path is a fresh heap copy; running out of memory here
// stops the process.
char *copy_or_abort(const char *text) {
  char *copy = strdup(text);
  if (!copy) {
    fputs("FATAL: strdup OOM\n", stderr);
    abort();
  }
  return copy;
}

// Reads up to `size` leading bytes of a file: the count, or -1 when it
// cannot be opened.
long read_head(const char *path, unsigned char *buf, size_t size) {
  FILE *f = fopen(path, "rbe");
  if (!f) return -1;
  size_t n = fread(buf, 1, size, f);
  fclose(f);
  return static_cast<long>(n);
}

// The file's size by seeking to its end (-1 when that fails); false when it
// cannot be opened.
bool measure(const char *path, long *size) {
  FILE *f = fopen(path, "rbe");
  if (!f) return false;
  *size = fseek(f, 0, SEEK_END) == 0 ? ftell(f) : -1;
  fclose(f);
  return true;
}

// Creates the output file ourselves, exclusively and without following a
// link, after removing a stale regular file of ours, so that a tool writing
// to the predictable name can only ever write into our own file. A file
// there that is the input itself (an earlier result resized again) stays.
bool claim_output(const char *path, const char *input) {
  struct stat st, in;
  if (lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) {
    if (stat(input, &in) == 0 && in.st_dev == st.st_dev && in.st_ino == st.st_ino) return false;
    unlink(path);
  }
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kOutputMode);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Runs one resize tool and judges its output. Null when the attempt failed;
// otherwise the path to use (the output when it is smaller than the input).
char *try_resize(const char *const argv[], const ResizeTool &tool, const char *input, long input_size,
                 const char *output) {
  qvutil::ChildIo io;
  // Standard input from /dev/null: ffmpeg would read keyboard commands from
  // the host's input and take its bytes.
  io.in = qvutil::kDevNull;
  io.err = qvutil::kDevNull;
  int status = qvutil::run_and_wait(argv[0], argv, true, io);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return nullptr;
  long output_size = 0;
  if (!measure(output, &output_size) || output_size <= 0) return nullptr;
  if (output_size < input_size) {
    qv_log_ex(QV_LOG_DEBUG, __FILE__, __LINE__, tool.success_msg, input_size, output_size);
    return copy_or_abort(output);
  }
  qv_log_ex(QV_LOG_DEBUG, __FILE__, __LINE__, tool.kept_msg, output_size, input_size);
  unlink(output);
  return copy_or_abort(input);
}

// Removes our empty placeholder when no tool wrote into it.
void drop_placeholder(const char *path) {
  struct stat st;
  if (lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) unlink(path);
}

// Looks for ffprobe, installing the ffmpeg package when it is missing.
bool find_ffprobe() {
  if (!qv_tool_exists("ffprobe")) qv_ensure_tool("ffprobe", "ffmpeg");
  bool found = qv_tool_exists("ffprobe") == 1;
  if (!found) qv_log(QV_LOG_WARN, "%s", kMsgNoProbe);
  return found;
}

// The input path as the tools get it: a relative name gets "./" in front,
// so a name that begins with '-' or with a "scheme:" prefix (which ffmpeg and
// ImageMagick would read as an option or a protocol) stays a plain file.
// False when the result does not fit.
bool tool_input_path(const char *path, char (&out)[kToolPathSize]) {
  int n = snprintf(out, sizeof out, "%s%s", path[0] == '/' ? "" : "./", path);
  return n >= 0 && static_cast<size_t>(n) < sizeof out;
}

const char *output_extension(const char *mime) {
  if (mime == kJpeg) return "jpg";
  if (mime == kGif) return "gif";
  if (mime == kWebp) return "webp";
  return "png";
}

}  // namespace

extern "C" {

QV_API const char *qv_get_mime_type(const char *name) {
  if (!name) return kOctetStream;
  const char *dot = strrchr(name, '.');
  if (!dot) return kOctetStream;
  for (const MimeByExtension &row : kMimeTable)
    if (strcasecmp(dot + 1, row.ext) == 0) return row.type;
  return kOctetStream;
}

QV_API int qv_is_image_file(const char *name) {
  return std::string_view(qv_get_mime_type(name)).starts_with("image/") ? 1 : 0;
}

QV_API const char *qv_detect_image_mime(const char *path) {
  if (!path) return kOctetStream;
  unsigned char b[kSniffBytes] = {};
  long n = read_head(path, b, sizeof b);
  if (n < static_cast<long>(kMinSniffBytes)) return qv_get_mime_type(path);
  switch (b[0]) {
    case 0x89:
      if (n >= 8 && memcmp(b, kPngMagic.data(), kPngMagic.size()) == 0) return kPng;
      break;
    case 0xFF:
      if (b[1] == 0xD8 && b[2] == 0xFF) return kJpeg;
      break;
    case 'G':
      if (n >= 5 && memcmp(b, "GIF8", 4) == 0 && (b[4] == '7' || b[4] == '9')) return kGif;
      break;
    case 'R':
      if (n >= 12 && memcmp(b, "RIFF", 4) == 0 && memcmp(b + 8, "WEBP", 4) == 0) return kWebp;
      break;
    default:
      break;
  }
  if (b[0] == 'B' && b[1] == 'M') qv_log_ex(QV_LOG_DEBUG, __FILE__, __LINE__, "%s", kMsgBmp);
  return qv_get_mime_type(path);
}

QV_API char *qv_resize_image_if_needed(const char *path, int max_dim) {
  if (!path || max_dim <= 0) return nullptr;
  long size = 0;
  if (!measure(path, &size)) return nullptr;
  if (size < kMinResizeBytes) {
    qv_log_ex(QV_LOG_DEBUG, __FILE__, __LINE__, kMsgSmall, size);
    return copy_or_abort(path);
  }
  qv_log_ex(QV_LOG_DEBUG, __FILE__, __LINE__, kMsgLarge, size, max_dim);

  const char *ext = output_extension(qv_detect_image_mime(path));
  char output[kResizedPathSize];
  int len = snprintf(output, sizeof output, "%s%cqv_resized_%d.%s", qv_get_temp_dir(), '/', qv_getpid(), ext);
  if (len < 0 || static_cast<size_t>(len) >= sizeof output || !claim_output(output, path)) {
    qv_log_ex(QV_LOG_WARN, __FILE__, __LINE__, kMsgNoOutput, output);
    return copy_or_abort(path);
  }

  char input[kToolPathSize];
  if (!tool_input_path(path, input)) {
    drop_placeholder(output);
    return copy_or_abort(path);
  }
  char filter[kScaleFilterSize];
  snprintf(filter, sizeof filter, "scale='min(iw,%d)':'min(ih,%d)':force_original_aspect_ratio=decrease",
           max_dim, max_dim);
  const bool png = strcmp(ext, "png") == 0;
  const char *const ffmpeg_png[] = {"ffmpeg", "-y", "-i", input, "-vf", filter, "-pred", "mixed",
                                    "-compression_level", "100", output, nullptr};
  const char *const ffmpeg_lossy[] = {"ffmpeg", "-y", "-i", input, "-vf", filter, "-q:v", "2", output, nullptr};
  if (char *result = try_resize(png ? ffmpeg_png : ffmpeg_lossy, kFfmpeg, path, size, output)) return result;

  char geometry[kGeometrySize];
  snprintf(geometry, sizeof geometry, "%dx%d>", max_dim, max_dim);
  const char *const convert[] = {"convert", input, "-resize", geometry, "-quality", "85", output, nullptr};
  if (char *result = try_resize(convert, kConvert, path, size, output)) return result;

  drop_placeholder(output);
  qv_log_ex(QV_LOG_DEBUG, __FILE__, __LINE__, "%s", kMsgNoTool);
  return copy_or_abort(path);
}

QV_API int qv_validate_image(const char *path) {
  if (!path) return 0;
  unsigned char b[kMinSniffBytes] = {};
  if (read_head(path, b, sizeof b) < static_cast<long>(kMinSniffBytes)) return 0;
  bool magic_ok = (b[0] == 'G' && b[1] == 'I') || (b[0] == 'R' && b[1] == 'I') ||
                  (b[0] == 0x89 && b[1] == 'P') || (b[0] == 0xFF && b[1] == 0xD8);
  if (!magic_ok) {
    qv_log(QV_LOG_WARN, kMsgBadMagic, path);
    return 0;
  }

  // Decided on the first call that gets here, once per process.
  static const bool ffprobe_available = find_ffprobe();
  if (!ffprobe_available) return 1;

  char input[kToolPathSize];
  if (!tool_input_path(path, input)) return 0;
  qvutil::CommandLine<kProbeCommandMax> line;
  line.add("ffprobe -v error -select_streams v:0 -show_entries stream=codec_type -of csv=p=0 ")
      .add_quoted(input);
  if (!line.ok()) return 0;
  int rc = qv_system_no_window(line.c_str());
  if (rc == 0) return 1;
  qv_log(QV_LOG_WARN, kMsgProbeFailed, rc, path);
  return 0;
}

}  // extern "C"
