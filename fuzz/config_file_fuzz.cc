// Fuzzes the configuration store's file parser and profile names: the
// input becomes the global tier's quenvale-env.txt and a profile file in a
// private folder tree, the store is built from them, and what it holds is
// checked against a plain reading of the line format; a profile name only
// ever resolves to a file of its own name inside a profile folder.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "config/store.h"
#include "fuzz_support.h"
#include "qv_config.h"

namespace {

constexpr size_t kLineChunk = 1023;  // one read of the parser's line buffer

std::string g_root, g_exe, g_global_profiles;

void make_dir(const std::string &path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) abort();
}

bool write_file(const std::string &path, const std::string &text) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  return fclose(f) == 0 && ok;
}

// The settings a file gives, read line by line the way the format says:
// lines come in reads of at most 1023 bytes, end at a CR or LF, '#', CR
// and LF lines are skipped, the key runs to the first '=' after leading
// blanks, and keys and values are cut to their fields.
std::map<std::string, std::string> model(const std::string &file) {
  std::map<std::string, std::string> out;
  size_t at = 0;
  while (at < file.size()) {
    size_t end = file.find('\n', at);
    end = end == std::string::npos ? file.size() : end + 1;
    if (end - at > kLineChunk) end = at + kLineChunk;
    std::string line = file.substr(at, end - at);
    at = end;
    line = line.c_str();  // the parser works on C texts
    if (line.empty() || line[0] == '#' || line[0] == '\r' || line[0] == '\n') continue;
    line = line.substr(0, line.find_first_of("\r\n"));
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    key.erase(0, std::min(key.size(), key.find_first_not_of(" \t")));
    if (key.empty()) continue;
    out[key.substr(0, qvcfg::kKeySize - 1)] = line.substr(eq + 1, qvcfg::kValueSize - 1);
  }
  return out;
}

// The profile name rules: 1 to 63 printable bytes, none of space, '/',
// ':' or '\', and no "..".
bool valid_name(const std::string &n) {
  if (n.empty() || n.size() > 63 || n.find("..") != std::string::npos) return false;
  for (unsigned char ch : n)
    if (ch < 0x21 || ch > 0x7e || ch == '/' || ch == ':' || ch == '\\') return false;
  return true;
}

// Names the harness may create a file for without leaving its folder.
bool file_safe(const std::string &n) {
  if (!valid_name(n)) return false;
  for (unsigned char ch : n)
    if (!isalnum(ch) && ch != '-' && ch != '_' && ch != '.') return false;
  return true;
}

void check_entries() {
  struct Seen {
    int count = 0;
  } seen;
  qv_config_foreach(
      [](const char *key, const char *value, void *user) {
        QV_FUZZ_CHECK(key && value && key[0] != '\0');
        QV_FUZZ_CHECK(strlen(key) < qvcfg::kKeySize && strlen(value) < qvcfg::kValueSize);
        static_cast<Seen *>(user)->count++;
      },
      &seen);
  QV_FUZZ_CHECK(seen.count == qv_config_count());
}

void check_resolve(const std::string &name, bool written) {
  char out[qvcfg::kPathSize];
  memset(out, 'x', sizeof out);
  const int tier = qv_config_profile_resolve(name.c_str(), out, sizeof out);
  if (!valid_name(name.c_str())) {
    QV_FUZZ_CHECK(tier == -1);
    return;
  }
  // Only the file the harness wrote exists in any profile folder.
  if (written) {
    QV_FUZZ_CHECK(tier == qvcfg::kTierGlobal);
    QV_FUZZ_CHECK(std::string(out) == g_global_profiles + "/" + name + ".txt");
  } else {
    QV_FUZZ_CHECK(tier == -1);
  }
  // A short buffer gets a cut, terminated path and the same answer.
  char small[8];
  const int again = qv_config_profile_resolve(name.c_str(), small, sizeof small);
  QV_FUZZ_CHECK(again == tier && qvfuzz::terminated(small, sizeof small));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qvfuzz::quiet_logs();
  const char *tmp = getenv("TMPDIR");
  std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/qv-config-fuzz-XXXXXX";
  if (!mkdtemp(base.data())) abort();
  g_root = base;
  g_exe = g_root + "/exe";
  g_global_profiles = g_exe + "/quenvale-env";
  make_dir(g_exe);
  make_dir(g_global_profiles);
  make_dir(g_root + "/home");
  make_dir(g_root + "/project");
  // Only the tiers made here: no environment value or outside file counts.
  // (The process works in the empty project folder from here on, so corpus
  // and input paths must be absolute; fuzz/run passes them so.)
  clearenv();
  setenv("HOME", (g_root + "/home").c_str(), 1);
  if (chdir((g_root + "/project").c_str()) != 0) abort();
  atexit([] {
    std::string cmd = "rm -rf '" + g_root + "'";
    if (system(cmd.c_str())) {
    }
  });
  return 0;
}

// Input: a profile name, the byte 0x1e, the global file's text, 0x1e, the
// profile file's text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string input(reinterpret_cast<const char *>(data), size);
  const size_t cut1 = input.find('\x1e');
  const std::string name = input.substr(0, cut1);
  const std::string rest = cut1 == std::string::npos ? "" : input.substr(cut1 + 1);
  const size_t cut2 = rest.find('\x1e');
  const std::string global = rest.substr(0, cut2);
  const std::string profile = cut2 == std::string::npos ? "" : rest.substr(cut2 + 1);
  if (name.find('\0') != std::string::npos) return 0;

  const std::string global_path = g_exe + "/quenvale-env.txt";
  if (!write_file(global_path, global)) abort();
  const bool written = file_safe(name);
  const std::string profile_path = g_global_profiles + "/" + name + ".txt";
  if (written && !write_file(profile_path, profile)) abort();

  // The store from the defaults, the global file and the profile that the
  // file's ACTIVE_PROFILE names, if that resolves: every setting as the
  // format reads it, the profile's over the global file's.
  qvcfg::reset_for_tests();
  QV_FUZZ_CHECK(qv_config_init(g_exe.c_str()) == 0);
  const auto settings = model(global);
  const auto active = settings.find("ACTIVE_PROFILE");
  const bool profile_on = active != settings.end() && written && active->second == name;
  const char *loaded = qv_config_profile_active();
  QV_FUZZ_CHECK(profile_on ? loaded && name == loaded : loaded == nullptr);
  std::map<std::string, std::pair<std::string, int>> expected;
  for (const auto &[key, value] : settings) expected[key] = {value, qvcfg::kTierGlobal};
  if (profile_on)
    for (const auto &[key, value] : model(profile)) expected[key] = {value, qvcfg::kTierProfile};
  for (const auto &[key, want] : expected) {
    if (getenv(key.c_str())) continue;  // the environment overrides (HOME)
    const char *got = qv_config_get(key.c_str());
    QV_FUZZ_CHECK(got && want.first == got);
    QV_FUZZ_CHECK(qv_config_get_tier(key.c_str()) == want.second);
  }
  check_entries();
  check_resolve(name, written);

  qvcfg::reset_for_tests();
  unlink(global_path.c_str());
  if (written) unlink(profile_path.c_str());
  return 0;
}
