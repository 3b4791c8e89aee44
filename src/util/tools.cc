// Distribution detection from os-release, the test for an installed tool,
// and installing a missing tool with the distribution's package manager.
#include "util/tools.h"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "qvutil.h"
#include "util/spawn.h"

namespace {

constexpr size_t kLineChunk = 256;  // 255 characters per read
constexpr size_t kDistroIdSize = 64;
constexpr size_t kInstallCommandMax = 512;
constexpr std::string_view kIdPrefix = "ID=";
constexpr std::string_view kQuietSuffix = " >/dev/null 2>&1";

constexpr const char *kMsgNoDistro = "ensure_tool: cannot detect distro, cannot install %s";
constexpr const char *kMsgInstalling = "ensure_tool: installing %s (pkg=%s) on %s...";
constexpr const char *kMsgUnknownDistro = "ensure_tool: unknown distro '%s', cannot install %s";
constexpr const char *kMsgTooLong = "ensure_tool: package name too long, cannot install %s";
constexpr const char *kMsgOptionLike = "ensure_tool: package name starts with '-', cannot install %s";
constexpr const char *kMsgInstalled = "ensure_tool: %s installed successfully";
constexpr const char *kMsgFailed = "ensure_tool: failed to install %s (rc=%d)";

// One row of the installer table: the distribution id and the command line
// up to the quoted package name (output and errors are discarded after it).
struct Installer {
  std::string_view id;
  std::string_view command;
};

constexpr std::array<Installer, 7> kInstallers = {{
    {"alpine", "apk add --quiet "},
    {"ubuntu", "apt-get update -qq >/dev/null 2>&1 && apt-get install -y -qq "},
    {"debian", "apt-get update -qq >/dev/null 2>&1 && apt-get install -y -qq "},
    {"arch", "pacman -S --noconfirm "},
    {"fedora", "dnf install -y "},
    {"rhel", "dnf install -y "},
    {"centos", "dnf install -y "},
}};

const Installer *installer_for(std::string_view id) {
  for (const Installer &row : kInstallers)
    if (row.id == id) return &row;
  return nullptr;
}

// Copies the value of an "ID=" line: one leading quote skipped, trailing
// newlines, carriage returns and quotes removed.
void copy_id_value(const char *line, char *buf, size_t size) {
  std::string_view value(line + kIdPrefix.size());
  if (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == '"'))
    value.remove_suffix(1);
  size_t n = value.size() < size - 1 ? value.size() : size - 1;
  memcpy(buf, value.data(), n);
  buf[n] = '\0';
}

}  // namespace

namespace qvutil {

int detect_distro_from(const char *os_release, char *buf, size_t size) {
  if (!buf || size == 0) return -1;
  buf[0] = '\0';
  if (!os_release) return -1;
  FILE *f = fopen(os_release, "re");
  if (!f) return -1;
  char line[kLineChunk];
  bool at_line_start = true;  // a long line arrives in several reads
  int rc = -1;
  while (fgets(line, sizeof line, f)) {
    bool starts_line = at_line_start;
    at_line_start = strchr(line, '\n') != nullptr;
    if (starts_line && std::string_view(line).starts_with(kIdPrefix)) {
      copy_id_value(line, buf, size);
      rc = 0;
      break;
    }
  }
  fclose(f);
  return rc;
}

int ensure_tool_with(const char *name, const char *package, const char *os_release) {
  if (!name) return -1;
  if (qv_tool_exists(name)) return 0;
  const char *pkg = package ? package : name;
  char distro[kDistroIdSize];
  if (detect_distro_from(os_release, distro, sizeof distro) != 0) {
    qv_log(QV_LOG_WARN, kMsgNoDistro, name);
    return -1;
  }
  qv_log(QV_LOG_INFO, kMsgInstalling, name, pkg, distro);
  const Installer *row = installer_for(distro);
  if (!row) {
    qv_log(QV_LOG_WARN, kMsgUnknownDistro, distro, name);
    return -1;
  }
  // Quoting keeps the name one word, but a leading '-' would still make it
  // an option of the package manager (apt-get -o can run commands).
  if (pkg[0] == '-') {
    qv_log(QV_LOG_WARN, kMsgOptionLike, name);
    return -1;
  }
  CommandLine<kInstallCommandMax> line;
  line.add(row->command).add_quoted(pkg).add(kQuietSuffix);
  if (!line.ok()) {
    qv_log(QV_LOG_WARN, kMsgTooLong, name);
    return -1;
  }
  int rc = qv_system_no_window(line.c_str());
  if (rc == 0 && qv_tool_exists(name)) {
    qv_log(QV_LOG_INFO, kMsgInstalled, name);
    return 0;
  }
  qv_log(QV_LOG_WARN, kMsgFailed, name, rc);
  return -1;
}

}  // namespace qvutil

extern "C" {

QV_API int qv_detect_distro(char *buf, size_t size) {
  return qvutil::detect_distro_from(qvutil::kOsReleasePath, buf, size);
}

QV_API int qv_tool_exists(const char *name) {
  if (!name) return 0;
  const char *const argv[] = {"which", name, nullptr};
  qvutil::ChildIo io;
  io.out = io.err = qvutil::kDevNull;
  int status = qvutil::run_and_wait(argv[0], argv, true, io);
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
}

QV_API int qv_ensure_tool(const char *name, const char *package) {
  return qvutil::ensure_tool_with(name, package, qvutil::kOsReleasePath);
}

}  // extern "C"
