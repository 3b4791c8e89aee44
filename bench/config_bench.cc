// Speed of the configuration store: lookups (a linear scan of the fixed
// records, after the environment) and building the store from its files,
// in a private world so the machine's own files and variables stay out.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "support/clean_env.h"
#include "qv_config.h"
#include "qvutil.h"


namespace {

using qvbench::require;
using qvbench::run_each;
using qvbench::TempDir;

// Keys the init benchmark's files write on each tier: half of them replace
// defaults, half are new.
constexpr int kKeysPerFile = 100;

// A temporary home, current directory and exe directory, an environment
// holding only PATH, HOME and TMPDIR, and a quiet log; everything is put
// back at the end.
class ConfigWorld {
 public:
  ConfigWorld() : saved_level_(static_cast<unsigned>(qv_log_get_level())) {
    home_ = root_.file("home");
    cwd_ = root_.file("cwd");
    exe_ = root_.file("exe");
    ok_ = root_.ok() && !env_.saved_cwd().empty();
    for (const std::string *d : {&home_, &cwd_, &exe_}) ok_ = ok_ && mkdir(d->c_str(), 0755) == 0;
    setenv("HOME", home_.c_str(), 1);
    ok_ = ok_ && chdir(cwd_.c_str()) == 0;
    qv_log_set_level(QV_LOG_WARN);
  }
  ~ConfigWorld() {
    qv_config_free();
    qv_log_set_level(saved_level_);
    if (!env_.back_to_saved_cwd()) perror("config_bench: chdir back");
  }
  ConfigWorld(const ConfigWorld &) = delete;
  ConfigWorld &operator=(const ConfigWorld &) = delete;

  int init() const { return qv_config_init(exe_.c_str()); }
  // True when the world and its store were built; else the run ends.
  bool built(benchmark::State &state) const {
    return require(state, ok_ && init() == 0, "config world could not be built");
  }

  // Writes a file of kKeysPerFile lines for one tier (folders created).
  bool put_tier_file(const std::string &dir, const char *tag) const {
    std::string text;
    std::vector<std::string> defaults = default_keys();
    for (int i = 0; i < kKeysPerFile; ++i) {
      const bool replace = i % 2 == 0 && static_cast<size_t>(i) < defaults.size();
      std::string key = replace ? defaults[static_cast<size_t>(i)] : std::string(tag) + "_KEY_" + std::to_string(i);
      text += key + "=" + tag + "-value-" + std::to_string(i) + "\n";
    }
    for (size_t slash = dir.find('/', 1); slash != std::string::npos; slash = dir.find('/', slash + 1))
      mkdir(dir.substr(0, slash).c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    FILE *f = fopen((dir + "/quenvale-env.txt").c_str(), "we");
    if (!f) return false;
    bool written = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && written;
  }
  bool put_all_tiers() const {
    return put_tier_file(exe_, "GLOBAL") && put_tier_file(home_ + "/.claude", "USER") &&
           put_tier_file(cwd_ + "/.quenvale", "PROJECT");
  }

  // Keys of the store in its order (the built-in table first).
  static std::vector<std::string> default_keys() {
    std::vector<std::string> keys;
    qv_config_foreach(
        [](const char *key, const char *, void *user) {
          static_cast<std::vector<std::string> *>(user)->emplace_back(key);
        },
        &keys);
    return keys;
  }

 private:
  qvtest::CleanEnvironment env_;
  TempDir root_;
  std::string home_, cwd_, exe_;
  bool ok_ = false;
  unsigned saved_level_;
};

// qv_config_get of the first key of the table, its last key, and a key that
// is not there (state.range(0) 0, 1, 2): the last two scan every record.
void BM_ConfigGet(benchmark::State &state) {
  ConfigWorld world;
  if (!world.built(state)) return;
  const std::vector<std::string> keys = ConfigWorld::default_keys();
  if (!require(state, !keys.empty(), "store is empty")) return;
  const int64_t which = state.range(0);
  const std::string key = which == 0 ? keys.front() : which == 1 ? keys.back() : "NO_SUCH_BENCH_KEY";
  const bool present = which != 2;
  state.counters["entries"] = static_cast<double>(qv_config_count());
  run_each(state, "lookup gave the wrong answer", [&] {
    // const: the read-only DoNotOptimize, whose value GCC keeps intact.
    const char *const v = qv_config_get(key.c_str());
    benchmark::DoNotOptimize(v);
    return (v != nullptr) == present;
  });
}
BENCHMARK(BM_ConfigGet)->ArgName("first_last_missing")->Arg(0)->Arg(1)->Arg(2);

// qv_config_get_int of a numeric key near the end of the table.
void BM_ConfigGetInt(benchmark::State &state) {
  ConfigWorld world;
  if (!world.built(state)) return;
  static constexpr char kKey[] = "CLASSIFIER_TIMEOUT";
  const char *raw = qv_config_get(kKey);
  if (!require(state, raw != nullptr, "CLASSIFIER_TIMEOUT is not in the table")) return;
  const int want = atoi(raw);
  run_each(state, "qv_config_get_int gave the wrong value", [&] {
    const int v = qv_config_get_int(kKey, -1);
    benchmark::DoNotOptimize(v);
    return v == want;
  });
}
BENCHMARK(BM_ConfigGetInt);

// Building the store: the defaults plus 100-line files in the global, user
// and project tiers (half of their keys replace defaults, half are new).
void BM_ConfigInit(benchmark::State &state) {
  ConfigWorld world;
  if (!world.built(state) || !require(state, world.put_all_tiers(), "tier files could not be written")) return;
  run_each(state, "qv_config_init failed", [&] { return world.init() == 0; });
  state.counters["entries"] = static_cast<double>(qv_config_count());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * qv_config_count());
}
BENCHMARK(BM_ConfigInit)->Unit(benchmark::kMicrosecond);

}  // namespace
