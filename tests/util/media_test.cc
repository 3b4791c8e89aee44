// Media types by extension and content, the image resizer (real ffmpeg and
// convert, each hidden in turn by a private PATH) and the image validator
// (first bytes, then ffprobe; without ffprobe in a fresh child process).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qvutil.h"
#include "support/test_support.h"

namespace {

using qvtest::read_file;
using qvtest::StderrCapture;
using qvtest::TempDir;
using qvtest::write_file;
using namespace std::string_literals;

// The eight bytes that open every PNG file. The test data is built from them, whole or cut short.
const std::string kPngMagic("\x89PNG\r\n\x1a\n", 8);

TEST(MimeType, ByExtension) {
  // Only the text after the last dot of the last path component counts, compared without regard to
  // case. So a.tar.gz is judged by gz, dir.png/file has no extension at all, and x.pngx does not
  // match on its first three letters. Whatever is unknown gets application/octet-stream.
  struct Case {
    const char *name;
    const char *type;
  } cases[] = {
      {"a.png", "image/png"},        {"PHOTO.JPG", "image/jpeg"},   {"x.jpeg", "image/jpeg"},
      {"x.Gif", "image/gif"},        {"x.webp", "image/webp"},      {"x.txt", "text/plain"},
      {"notes.md", "text/markdown"}, {"x.json", "application/json"}, {"x.c", "text/x-c"},
      {"x.H", "text/x-c"},           {"x.py", "text/x-python"},     {"x.js", "text/javascript"},
      {"x.html", "text/html"},       {"x.css", "text/css"},         {"x.pdf", "application/pdf"},
      {"a.tar.gz", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {"dir.png/file", "application/octet-stream"},
      {"x.", "application/octet-stream"},
      {"x.pngx", "application/octet-stream"},
  };
  for (const Case &c : cases) EXPECT_STREQ(qv_get_mime_type(c.name), c.type) << c.name;
  EXPECT_STREQ(qv_get_mime_type(nullptr), "application/octet-stream");
}

TEST(MimeType, IsImageFile) {
  for (const char *yes : {"a.png", "a.JPG", "a.jpeg", "a.gif", "a.WebP", "/d.x/a.png"})
    EXPECT_EQ(qv_is_image_file(yes), 1) << yes;
  // A bare "png" has no dot and so no extension, and the dot in a.png/b belongs to the directory.
  for (const char *no : {"a.bmp", "a.pdf", "png", "a.png/b", ""}) EXPECT_EQ(qv_is_image_file(no), 0) << no;
  EXPECT_EQ(qv_is_image_file(nullptr), 0);
}

TEST(MimeType, ByContent) {
  // Recognised content wins over the name: PNG bytes in png-as.jpg give image/png. Otherwise the
  // extension decides, so plain text in text.png is still image/png. Signatures must be complete:
  // 6 of the 8 PNG bytes are not enough, and WebP needs RIFF plus WEBP at offset 8, so the 11
  // bytes of short-webp.bin fail. The s suffix keeps the zero bytes, at which a plain literal
  // would end.
  struct Case {
    const char *name;
    std::string bytes;
    const char *type;
  } cases[] = {
      {"png-as.jpg", kPngMagic + "rest", "image/png"},
      {"short-png.bin", kPngMagic.substr(0, 6), "application/octet-stream"},
      {"text.png", "plain text here", "image/png"},
      {"tiny.gif", "GIF", "image/gif"},
      {"gif89.bin", "GIF89a....", "image/gif"},
      {"gif87.bin", "GIF87a", "image/gif"},
      {"gif88.bin", "GIF88a....", "application/octet-stream"},
      {"jpeg.bin", "\xFF\xD8\xFF\xE0....", "image/jpeg"},
      {"webp.bin", "RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"riff.bin", "RIFF\x10\0\0\0WAVEfmt "s, "application/octet-stream"},
      {"short-webp.bin", "RIFF\x10\0\0\0WEB"s, "application/octet-stream"},
      {"bmp.bmp", "BM\x36\0\0\0\0\0"s, "application/octet-stream"},
      {"bmp.png", "BM\x36\0\0\0\0\0"s, "image/png"},
  };
  TempDir dir;
  for (const Case &c : cases) {
    std::string p = dir.file(c.name);
    write_file(p, c.bytes);
    EXPECT_STREQ(qv_detect_image_mime(p.c_str()), c.type) << c.name;
  }
  // A file that cannot be read is judged by its name alone.
  EXPECT_STREQ(qv_detect_image_mime(dir.file("missing.webp").c_str()), "image/webp");
  EXPECT_STREQ(qv_detect_image_mime(nullptr), "application/octet-stream");

  // The level belongs to the whole process and this test has no fixture to reset it, so the old
  // value is put back by hand before the check.
  int saved = qv_log_get_level();
  qv_log_set_level(QV_LOG_DEBUG);
  StderrCapture cap;
  qv_detect_image_mime(dir.file("bmp.bmp").c_str());
  std::string seen = cap.stop();
  qv_log_set_level(static_cast<unsigned>(saved));
  EXPECT_NE(seen.find("qv_detect_image_mime: BMP detected, not supported by API"), std::string::npos) << seen;
}

// Images made by the real tools, and a private PATH to hide them.
class Images : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *path = getenv("PATH");
    // Copied into a string because the pointer from getenv need not stay valid once setenv changes
    // PATH.
    saved_path_ = path ? path : "";
    // The private directory is only prepared here. PATH still names the real tools, so a test can
    // make its input images first and switch afterwards.
    bin_ = dir_.file("bin");
    mkdir(bin_.c_str(), 0700);
  }
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    // The resizer writes to the temporary directory under a name built from the process id,
    // outside dir_. Tests in one process share that name, so a leftover would be seen by the next
    // one.
    for (const char *ext : {"jpg", "png", "gif", "webp"}) unlink(output_path(ext).c_str());
  }

  // A noise image of side x side pixels; `quality` is ffmpeg's -q:v.
  std::string make_image(const std::string &name, int side, int quality = 2) {
    std::string p = dir_.file(name);
    // Random values in each colour channel compress badly, which is what lets a 1200-pixel image
    // reach the 512000 bytes the resize tests need. nullsrc never ends by itself, hence the limit
    // of one frame. A quality of 0 leaves the option out, as the PNG cases do.
    std::string cmd = "ffmpeg -v error -y -f lavfi -i 'nullsrc=s=" + std::to_string(side) + "x" +
                      std::to_string(side) + ",geq=random(1)*255:random(2)*255:random(3)*255' -frames:v 1 " +
                      (quality ? "-q:v " + std::to_string(quality) + " " : "") + "'" + p + "'";
    // An EXPECT, since gtest's ASSERT macros return without a value and cannot be used in a
    // function that returns a string.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return p;
  }

  static long file_size(const std::string &p) {
    struct stat st;
    // -1 means there is no such file, which keeps it apart from an empty file with size 0. Tests
    // rely on this to show that no output was left behind.
    return stat(p.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
  }

  static std::string output_path(const char *ext) {
    // Repeats the resizer's own naming rule: one name per process and extension, so each resize to
    // the same format reuses the same file.
    return std::string(qv_get_temp_dir()) + "/qv_resized_" + std::to_string(qv_getpid()) + "." + ext;
  }

  // Width and height as ffprobe reports them ("W,H").
  static std::string dimensions(const std::string &p) {
    std::string cmd = "ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 '" +
                      p + "'";
    char *out = nullptr;
    size_t len = 0;
    int code = -1;
    // If the command cannot be run, the empty string matches no expected size and the calling test
    // fails. On success the buffer belongs to this function and is released with free.
    if (qv_exec(cmd.c_str(), &out, &len, &code, 0) != 0) return "";
    // The length comes from qv_exec. The trailing newline is removed below, so the text compares
    // equal to "300,300".
    std::string text(out, len);
    free(out);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // PATH holding only links to the named real tools.
  void path_with(std::initializer_list<const char *> tools) {
    // The first directory holding an executable of that name supplies the link. A tool found in
    // none of the three gets no link.
    for (const char *t : tools) {
      for (const char *d : {"/usr/local/bin", "/usr/bin", "/bin"}) {
        std::string real = std::string(d) + "/" + t;
        if (access(real.c_str(), X_OK) == 0) {
          // symlink fails if the name exists, so a test that calls this twice for the same tool
          // has to remove the old link in between.
          ASSERT_EQ(symlink(real.c_str(), (bin_ + "/" + t).c_str()), 0);
          break;
        }
      }
    }
    // With an empty tool list, PATH becomes a directory without any of the real tools.
    setenv("PATH", bin_.c_str(), 1);
  }

  // Runs the resizer with DEBUG lines captured.
  std::string resize(const std::string &input, int side, std::string *log) {
    int saved = qv_log_get_level();
    qv_log_set_level(QV_LOG_DEBUG);
    StderrCapture cap;
    char *got = qv_resize_image_if_needed(input.c_str(), side);
    // Captured output is collected before the level is restored and before the caller's checks
    // run, so failure messages reach the real stderr.
    std::string seen = cap.stop();
    if (log) *log = seen;
    qv_log_set_level(static_cast<unsigned>(saved));
    // Null becomes a visible word, so callers can compare every outcome as a string. The returned
    // path is always heap memory owned by the caller, even when it equals the input path.
    std::string result = got ? got : "(null)";
    free(got);
    return result;
  }

  TempDir dir_;
  std::string bin_;
  std::string saved_path_;
};

TEST_F(Images, SmallFileIsReturnedAsIsWithoutRunningTools) {
  std::string marker = dir_.file("ran");
  for (const char *tool : {"ffmpeg", "convert"}) {
    std::string p = bin_ + "/" + tool;
    // The fake uses only shell built-ins and an absolute /bin/sh, so it would run even with PATH
    // reduced to bin_. Running either one creates the marker.
    write_file(p, "#!/bin/sh\n: > '" + marker + "'\nexit 0\n");
    chmod(p.c_str(), 0755);
  }
  setenv("PATH", bin_.c_str(), 1);
  std::string small = dir_.file("small.png");
  // 8 signature bytes plus 102400 filler bytes make the 102408 expected in the log. The content is
  // no decodable image, so the decision must rest on the file size.
  write_file(small, kPngMagic + std::string(100 * 1024, 'x'));
  std::string log;
  EXPECT_EQ(resize(small, 256, &log), small);
  EXPECT_NE(log.find("qv_resize_image: file small (102408 bytes), no resize needed"), std::string::npos) << log;
  EXPECT_FALSE(std::ifstream(marker).good());
}

TEST_F(Images, FfmpegShrinksLargeJpegAndPng) {
  struct Case {
    const char *name;
    int quality;
    const char *ext;
  } cases[] = {{"big.jpg", 2, "jpg"}, {"big.png", 0, "png"}};
  for (const Case &c : cases) {
    std::string input = make_image(c.name, 1200, c.quality);
    long before = file_size(input);
    // The resizer leaves smaller files alone, so without this size the rest of the loop would test
    // nothing.
    ASSERT_GE(before, 512000) << c.name;
    std::string log;
    std::string out = resize(input, 300, &log);
    // The output keeps the input's format: a JPEG comes back as jpg and a PNG as png.
    EXPECT_EQ(out, output_path(c.ext));
    long after = file_size(out);
    EXPECT_GT(after, 0);
    EXPECT_LT(after, before);
    EXPECT_EQ(dimensions(out), "300,300");
    EXPECT_NE(log.find("qv_resize_image: file large (" + std::to_string(before) +
                       " bytes), attempting resize to 300px"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("qv_resize_image: ffmpeg success, " + std::to_string(before) + " -> " +
                       std::to_string(after) + " bytes"),
              std::string::npos)
        << log;
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    // The result lies in a shared temporary directory, so only its owner may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_F(Images, ConvertTakesOverWithoutFfmpeg) {
  // Made before PATH is cut down, because make_image itself needs ffmpeg.
  std::string input = make_image("big.jpg", 1200);
  long before = file_size(input);
  path_with({"convert"});
  std::string log;
  std::string out = resize(input, 200, &log);
  // The full PATH has to be back before dimensions runs, as that needs ffprobe.
  setenv("PATH", saved_path_.c_str(), 1);
  EXPECT_EQ(out, output_path("jpg"));
  EXPECT_LT(file_size(out), before);
  EXPECT_EQ(dimensions(out), "200,200");
  EXPECT_NE(log.find("qv_resize_image: convert success, "), std::string::npos) << log;
}

// A relative name that begins with '-' is a file to every tool, never an
// option: resizing (by each tool in turn) and validating still work on it.
TEST_F(Images, RelativeNameStartingWithDashStaysAFile) {
  // make_image is given the file by its full path, so the leading dash does not matter here. Only
  // the later calls pass the bare name.
  make_image("-big.jpg", 1200);
  make_image("-small.png", 64, 0);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The bare name resolves only from inside this directory. The working directory belongs to the
  // whole process, so it is restored at the end of the test.
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  struct Case {
    std::initializer_list<const char *> tools;
    const char *success;
  } cases[] = {{{"ffmpeg"}, "qv_resize_image: ffmpeg success, "},
               {{"convert"}, "qv_resize_image: convert success, "}};
  for (const Case &c : cases) {
    // Drops the link of the previous round, which would otherwise leave ffmpeg available in the
    // convert round. In the first round there is nothing to remove.
    for (const char *t : {"ffmpeg", "convert"}) unlink((bin_ + "/" + t).c_str());
    path_with(c.tools);
    std::string log;
    std::string out = resize("-big.jpg", 200, &log);
    setenv("PATH", saved_path_.c_str(), 1);
    EXPECT_EQ(out, output_path("jpg")) << log;
    EXPECT_NE(log.find(c.success), std::string::npos) << log;
  }
  EXPECT_EQ(qv_validate_image("-small.png"), 1);
  ASSERT_EQ(chdir(cwd), 0);
}

// The resize tools must not read the host's standard input: ffmpeg would
// otherwise take bytes from it for its keyboard commands.
TEST_F(Images, HostInputIsLeftUnread) {
  // Created before standard input is replaced, since the ffmpeg started by make_image would
  // inherit the pipe and could consume the text.
  std::string input = make_image("big.jpg", 1200);
  const std::string pending = "host input that must stay unread\n";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], pending.data(), pending.size()), static_cast<ssize_t>(pending.size()));
  // With the last write end closed, the read loop below meets end of file after the pending text
  // instead of waiting for more.
  close(fds[1]);
  // Keeps the real standard input on another descriptor so that it can be put back afterwards.
  int saved_in = dup(0);
  ASSERT_GE(saved_in, 0);
  dup2(fds[0], 0);
  close(fds[0]);
  std::string log;
  std::string out = resize(input, 200, &log);
  // Collects whatever the resize left in the pipe. A single byte taken by a tool would make this
  // shorter than the pending text.
  std::string left;
  char buf[256];
  ssize_t n;
  while ((n = read(0, buf, sizeof buf)) > 0) left.append(buf, static_cast<size_t>(n));
  dup2(saved_in, 0);
  close(saved_in);
  EXPECT_EQ(out, output_path("jpg")) << log;
  EXPECT_EQ(left, pending);
}

TEST_F(Images, NoToolKeepsTheOriginal) {
  std::string input = make_image("big.jpg", 1200);
  // The input has to exist already, since from here on ffmpeg cannot be found.
  path_with({});
  std::string log;
  EXPECT_EQ(resize(input, 200, &log), input);
  EXPECT_NE(log.find("qv_resize_image: no resize tool available, using original"), std::string::npos) << log;
  EXPECT_EQ(file_size(output_path("jpg")), -1) << "no empty output left behind";
}

TEST_F(Images, LargerOutputIsDiscarded) {
  // 31 is the lowest JPEG quality, so the file is small for its 1800 pixels, yet it must still
  // reach 512000 bytes to be considered for resizing. Asking for 4000 pixels then yields an output
  // larger than the input.
  std::string input = make_image("low.jpg", 1800, 31);
  long before = file_size(input);
  ASSERT_GE(before, 512000);
  std::string log;
  EXPECT_EQ(resize(input, 4000, &log), input);
  EXPECT_NE(log.find(") >= original (" + std::to_string(before) + "), keeping original"), std::string::npos)
      << log;
  EXPECT_NE(log.find("qv_resize_image: ffmpeg output ("), std::string::npos) << log;
  // The rejected output must also be deleted, not just ignored.
  EXPECT_EQ(file_size(output_path("jpg")), -1);
}

TEST_F(Images, LinkPlantedAtOutputNameIsNeverFollowed) {
  std::string input = make_image("big.jpg", 1200);
  std::string victim = dir_.file("victim");
  write_file(victim, "precious");
  std::string out = output_path("jpg");
  // Clears the name so that the link can be created.
  unlink(out.c_str());
  ASSERT_EQ(symlink(victim.c_str(), out.c_str()), 0);
  std::string log;
  // The refusal is not an error for the caller: the original path comes back and the image stays
  // usable.
  EXPECT_EQ(resize(input, 200, &log), input);
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_NE(log.find("qv_resize_image: cannot create output file " + out), std::string::npos) << log;

  // A stale regular file of ours is replaced.
  unlink(out.c_str());
  // A regular file at the output name, unlike a link, does not stop the resize.
  write_file(out, "stale");
  EXPECT_EQ(resize(input, 200, &log), out);
  EXPECT_EQ(dimensions(out), "200,200");
}

// Resizing an earlier result again: the input is the file at the output
// name, which must survive (it is kept as it is).
TEST_F(Images, EarlierResultAsInputIsKept) {
  // 1100 pixels keep the first result above 512000 bytes. A smaller one would be returned by the
  // size check alone and would not show that the shared name is handled.
  std::string first = resize(make_image("big.jpg", 1200), 1100, nullptr);
  ASSERT_EQ(first, output_path("jpg"));
  long size = file_size(first);
  ASSERT_GE(size, 512000);
  std::string log;
  EXPECT_EQ(resize(first, 300, &log), first);
  EXPECT_EQ(file_size(first), size) << log;
  EXPECT_EQ(dimensions(first), "1100,1100");
}

TEST_F(Images, ResizeBadArguments) {
  std::string input = make_image("big.jpg", 600);
  std::string log;
  EXPECT_EQ(resize(input, 0, &log), "(null)");
  EXPECT_EQ(resize(input, -5, &log), "(null)");
  EXPECT_EQ(resize(dir_.file("missing.jpg"), 100, &log), "(null)");
  // Called directly because the resize helper takes a string, which cannot be null.
  EXPECT_EQ(qv_resize_image_if_needed(nullptr, 100), nullptr);
}

TEST_F(Images, ValidateWithFfprobe) {
  std::string png = make_image("real.png", 64, 0);
  // The path reaches ffprobe as one literal shell word.
  std::string jpg = dir_.file("it's a $HOME `x`.jpg");
  // The image is made under a plain name and copied, because make_image wraps its path in single
  // quotes and the apostrophe in this name would end them early.
  write_file(jpg, read_file(make_image("real.jpg", 64)));
  std::string riff = dir_.file("ri.txt");
  // The first two letters match those of a RIFF file, which is enough to pass the quick check, so
  // this file and the GI one are turned down only by ffprobe. "hello world" already fails at its
  // first bytes and gets a different message.
  write_file(riff, "RI nonsense text");
  std::string gi = dir_.file("gi.txt");
  write_file(gi, "GI but not an image at all");
  std::string bad = dir_.file("bad.png");
  write_file(bad, "hello world");
  std::string two = dir_.file("two.gif");
  write_file(two, "GI");
  // A path whose probe command would not fit in 768 bytes.
  std::string deep = dir_.path();
  // Each level adds 191 characters. Four of them and "/real.png" make 773, already over 768
  // without the temporary directory in front. The levels are created one at a time because mkdir
  // needs an existing parent.
  for (int i = 0; i < 4; i++) {
    deep += "/" + std::string(190, 'd');
    mkdir(deep.c_str(), 0700);
  }
  std::string deep_png = deep + "/real.png";
  // The bytes are those of an image accepted under a short path, so only the length of the path
  // can cause the 0 expected below.
  write_file(deep_png, read_file(png));

  StderrCapture cap;
  EXPECT_EQ(qv_validate_image(png.c_str()), 1);
  EXPECT_EQ(qv_validate_image(jpg.c_str()), 1);
  EXPECT_EQ(qv_validate_image(riff.c_str()), 0);
  EXPECT_EQ(qv_validate_image(gi.c_str()), 0);
  EXPECT_EQ(qv_validate_image(bad.c_str()), 0);
  std::string seen = cap.stop();
  EXPECT_EQ(qv_validate_image(deep_png.c_str()), 0);
  EXPECT_NE(seen.find("validate_image: ffprobe failed (ret=1) for " + riff), std::string::npos) << seen;
  EXPECT_NE(seen.find("validate_image: ffprobe failed (ret=1) for " + gi), std::string::npos) << seen;
  EXPECT_NE(seen.find("WARN : validate_image: bad magic bytes for " + bad), std::string::npos) << seen;
  EXPECT_EQ(seen.find("ffprobe not found"), std::string::npos) << seen;

  // A file of two bytes, a missing file and a null path are rejected without any message, unlike
  // the files above.
  StderrCapture quiet;
  EXPECT_EQ(qv_validate_image(two.c_str()), 0);
  EXPECT_EQ(qv_validate_image(dir_.file("missing.png").c_str()), 0);
  EXPECT_EQ(qv_validate_image(nullptr), 0);
  EXPECT_EQ(quiet.stop(), "");
}

// Without ffprobe the first bytes decide, and the warning comes once per
// process. Runs in a re-executed child so the process-wide probe is fresh;
// every package manager on its PATH is a fake that fails.
TEST_F(Images, ValidateWithoutFfprobeUsesFirstBytes) {
  // The child runs this test again from the start, including SetUp, so it has a dir_ and bin_ of
  // its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string gi = dir_.file("gi.txt");
  write_file(gi, "GI but not an image at all");
  std::string bad = dir_.file("bad.png");
  write_file(bad, "hello world");
  for (const char *m : {"apt-get", "apk", "pacman", "dnf"}) {
    std::string p = bin_ + "/" + m;
    write_file(p, "#!/bin/sh\nexit 1\n");
    chmod(p.c_str(), 0755);
  }
  auto scenario = [&] {
    // which is linked so that a search for ffprobe can run and come back empty.
    path_with({"which"});
    StderrCapture cap;
    // With only the first bytes to go by, the GI text counts as an image here, although ffprobe
    // rejects the same content in ValidateWithFfprobe. Validating it twice gives the warning a
    // chance to repeat.
    bool ok = qv_validate_image(gi.c_str()) == 1 && qv_validate_image(gi.c_str()) == 1 &&
              qv_validate_image(bad.c_str()) == 0;
    std::string seen = cap.stop();
    const std::string warn = "WARN : validate_image: ffprobe not found, image validation will use magic bytes only";
    size_t first = seen.find(warn);
    // The second search starts one character after the first hit, so finding nothing means the
    // warning came exactly once.
    ok = ok && first != std::string::npos && seen.find(warn, first + 1) == std::string::npos;
    // The death test matches its pattern against the child's real stderr, from which the capture
    // had withheld this text.
    fprintf(stderr, "%s", seen.c_str());
    return ok;
  };
  // The child's own temporary files are removed after the scenario and before it exits, whether or
  // not the scenario succeeded.
  auto run_and_clean = [&] {
    bool ok = scenario();
    std::error_code ec;
    std::filesystem::remove_all(dir_.path(), ec);  // the child skips destructors
    _exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(run_and_clean(), ::testing::ExitedWithCode(0), "ffprobe not found");
}

}  // namespace
