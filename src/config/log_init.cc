// Log start-up from configuration: builds the store for a directory and sets
// the log threshold from LOG_LEVEL.
#include <array>
#include <cstring>

#include "config/store.h"
#include "qv_config.h"
#include "qvutil.h"

namespace {

struct LevelName {
  const char *word;
  const char *digit;
  unsigned level;
};

constexpr std::array<LevelName, 5> kLevels = {{
    {"ERROR", "0", QV_LOG_ERROR},
    {"WARN", "1", QV_LOG_WARN},
    {"INFO", "2", QV_LOG_INFO},
    {"DEBUG", "3", QV_LOG_DEBUG},
    {"TRACE", "4", QV_LOG_TRACE},
}};

// Exact, case-sensitive match of a name or a single digit; INFO otherwise.
unsigned parse_level(const char *v) {
  for (const LevelName &l : kLevels)
    if (strcmp(v, l.word) == 0 || strcmp(v, l.digit) == 0) return l.level;
  return QV_LOG_INFO;
}

}  // namespace

extern "C" QV_API void qv_log_init(const char *config_dir) {
  char dir[qvcfg::kDirSize];
  if (!config_dir) {
    if (qv_get_exe_dir(dir, sizeof dir) != 0) return;
    config_dir = dir;
  }
  qv_config_init(config_dir);
  const char *v = qv_config_get("LOG_LEVEL");
  if (!v) return;
  qv_log_set_level(parse_level(v));
}
