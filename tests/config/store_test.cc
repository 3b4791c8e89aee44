// The store: tiers and precedence, the file format, typed reads, iteration,
// the unbuilt state, the exe directory choice and single-file reads.
#include <limits.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config_world.h"

namespace {

using qvtest::ConfigWorld;
using qvtest::StderrCapture;
using qvtest::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

class StoreTest : public ConfigWorld {};

TEST_F(StoreTest, BareStoreRecordsEveryTier) {
  ASSERT_EQ(init(), 0);
  EXPECT_EQ(qv_config_count(), 278);
  EXPECT_STREQ(qv_config_get_tier_path(0), "(built-in)");
  EXPECT_EQ(std::string(qv_config_get_tier_path(1)), exe_ + "/quenvale-env.txt");
  EXPECT_EQ(std::string(qv_config_get_tier_path(2)), home_ + "/.claude/quenvale-env.txt");
  // Tiers 1 and 2 report the path they would use even when the file is missing; the project tier
  // has a path only after one of its files was loaded.
  EXPECT_EQ(qv_config_get_tier_path(3), nullptr);
  EXPECT_STREQ(qv_config_get_tier_path(4), "(no profile)");
  EXPECT_EQ(qv_config_get_tier_path(5), nullptr);
  EXPECT_EQ(qv_config_get_tier_path(-1), nullptr);
  EXPECT_TRUE(qv_config_tier_exists(0));
  for (int t = 1; t <= 4; t++) EXPECT_FALSE(qv_config_tier_exists(t)) << t;
  EXPECT_EQ(std::string(qv_config_get_exe_dir()), exe_);
}

TEST_F(StoreTest, HigherTiersWinAndTheEnvironmentWinsOverAll) {
  put_global("A=0\nG=global\n");
  put_user("A=1\nU=user\n");
  put_project("A=2\n");
  ASSERT_EQ(init(), 0);
  EXPECT_EQ(get("A"), "2");
  // The project value wins, and the tier moves along with the value.
  EXPECT_EQ(qv_config_get_tier("A"), 3);
  EXPECT_EQ(qv_config_get_tier("G"), 1);
  EXPECT_EQ(qv_config_get_tier("U"), 2);
  for (int t = 1; t <= 3; t++) EXPECT_TRUE(qv_config_tier_exists(t)) << t;

  setenv("A", "3", 1);
  EXPECT_EQ(get("A"), "3");
  // The value comes from the environment, but the tier still describes the stored entry.
  EXPECT_EQ(qv_config_get_tier("A"), 3);
  // An empty environment variable counts as unset, so the stored value shows again.
  setenv("A", "", 1);
  EXPECT_EQ(get("A"), "2");
  setenv("ONLY_IN_ENV", "e", 1);
  EXPECT_EQ(get("ONLY_IN_ENV"), "e");
  // -1 means that the store has no such entry, even though a get succeeds.
  EXPECT_EQ(qv_config_get_tier("ONLY_IN_ENV"), -1);
}

TEST_F(StoreTest, BothProjectFilesLoadAndTheSecondIsRecorded) {
  // Both files belong to tier 3 and ".claude" is read first. The later file replaces P but leaves
  // Q in place.
  put(cwd_ + "/.claude/quenvale-env.txt", "P=claude\nQ=claude\n");
  put_project("P=quenvale\n");
  ASSERT_EQ(init(), 0);
  EXPECT_EQ(get("P"), "quenvale");
  EXPECT_EQ(get("Q"), "claude");
  EXPECT_STREQ(qv_config_get_tier_path(3), ".quenvale/quenvale-env.txt");
}

TEST_F(StoreTest, EmptyHomeSkipsTheUserTier) {
  // An empty HOME is treated as no home at all, so no user path is even recorded.
  setenv("HOME", "", 1);
  ASSERT_EQ(init(), 0);
  EXPECT_EQ(qv_config_get_tier_path(2), nullptr);
  EXPECT_FALSE(qv_config_tier_exists(2));
}

TEST_F(StoreTest, LineFormat) {
  // Blanks are dropped only at the start of a line, so "SPACED = v" has the key "SPACED " and the
  // value " v". A # starts a comment only in the first column, which makes "  #INDENTED=1" an
  // entry. Quotes, ~ and $HOME stay as written.
  put_global(
      "  LEAD=v\n"
      "\tTABBED=t\n"
      "SPACED = v\n"
      "QUOTED=\"x y\"\n"
      "EQ=a=b\n"
      "EMPTY=\n"
      "=ignored\n"
      "no equals sign\n"
      "#HASH=1\n"
      "  #INDENTED=1\n"
      "CRLF=v\r\n"
      "\r\n"
      "TILDE=~/x $HOME\n"
      "DUP=first\n"
      "DUP=second\n"
      "LAST=no newline");
  ASSERT_EQ(init(), 0);
  struct Case {
    const char *key, *value;
  } cases[] = {
      {"LEAD", "v"},      {"TABBED", "t"},         {"SPACED ", " v"}, {"QUOTED", "\"x y\""},
      {"EQ", "a=b"},      {"EMPTY", ""},           {"#INDENTED", "1"}, {"CRLF", "v"},
      {"TILDE", "~/x $HOME"}, {"DUP", "second"},   {"LAST", "no newline"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(get(c.key), c.value) << c.key;
    EXPECT_EQ(qv_config_get_tier(c.key), 1) << c.key;
  }
  EXPECT_EQ(qv_config_get("SPACED"), nullptr);
  EXPECT_EQ(qv_config_get("#HASH"), nullptr);
  // Sixteen lines leave eleven entries: the two DUP lines share one, and the lines with no key, no
  // equals sign, only a line end or a first-column # add nothing.
  EXPECT_EQ(qv_config_count(), 278 + 11);
}

TEST_F(StoreTest, OverlongKeysValuesAndLinesAreCut) {
  std::string key70(70, 'K');
  std::string value600(600, 'v');
  // A line longer than the 1023-byte read is handled piece by piece: the
  // second piece starts with SPILL=7 and counts as a line of its own.
  std::string long_line = "LONG=" + std::string(1018, 'x') + "SPILL=7\n";
  // Keys keep 63 characters and values 511. "LONG=" and 1018 letters are 5 + 1018 = 1023 bytes,
  // exactly one read, so the next piece begins at SPILL.
  put_global(key70 + "=" + value600 + "\n" + key70 + "=again\n" + long_line);
  ASSERT_EQ(init(), 0);
  std::string key63(63, 'K');
  EXPECT_EQ(get(key63.c_str()), "again");
  EXPECT_EQ(get("LONG"), std::string(511, 'x'));
  EXPECT_EQ(get("SPILL"), "7");
  // The over-long key read twice is still one entry.
  EXPECT_EQ(qv_config_count(), 278 + 3);

  // Setting a value in memory follows the same limit as reading it from a file.
  ASSERT_EQ(qv_config_set("V600", value600.c_str()), 0);
  EXPECT_EQ(get("V600"), std::string(511, 'v'));
}

TEST_F(StoreTest, TypedReads) {
  put_global(
      "I1=30s\nI2= -5\nI3=abc\nI4=\n"
      "B_yes=yes\nB_Y=Y\nB_1=1\nB_10=10\nB_true=true\nB_on=on\nB_TRUE=TRUE\n"
      "B_no=no\nB_N=N\nB_0=0\nB_false=false\nB_off=off\nB_FALSE=FALSE\n"
      "B_True=True\nB_ON=ON\nB_2=2\nB_empty=\n");
  ASSERT_EQ(init(), 0);
  // A leading number is enough, so "30s" reads as 30. Text without one, an empty value and an
  // unset key give the caller's default.
  EXPECT_EQ(qv_config_get_int("I1", 7), 30);
  EXPECT_EQ(qv_config_get_int("I2", 7), -5);
  EXPECT_EQ(qv_config_get_int("I3", 7), 7);
  EXPECT_EQ(qv_config_get_int("I4", 7), 7);
  EXPECT_EQ(qv_config_get_int("UNSET", 7), 7);
  // "10" counts as true although "2" below is not recognised.
  for (const char *k : {"B_yes", "B_Y", "B_1", "B_10", "B_true", "B_on", "B_TRUE"}) {
    EXPECT_TRUE(qv_config_get_bool(k, false)) << k;
  }
  for (const char *k : {"B_no", "B_N", "B_0", "B_false", "B_off", "B_FALSE"}) {
    EXPECT_FALSE(qv_config_get_bool(k, true)) << k;
  }
  // Each key is read with both defaults. Getting the default back both times shows that the value
  // was not recognised, since a real true or false would fail one of the checks.
  for (const char *k : {"B_True", "B_ON", "B_2", "B_empty", "UNSET"}) {
    EXPECT_TRUE(qv_config_get_bool(k, true)) << k;
    EXPECT_FALSE(qv_config_get_bool(k, false)) << k;
  }
}

TEST_F(StoreTest, SetKeepsTierAndAppendsNewKeys) {
  put_global("MODEL=opus\n");
  ASSERT_EQ(init(), 0);
  EXPECT_EQ(qv_config_set(nullptr, "x"), -1);
  // A null value is stored as an empty string; only a null key is refused.
  ASSERT_EQ(qv_config_set("NEW", nullptr), 0);
  EXPECT_EQ(get("NEW"), "");
  // An entry created in memory gets tier 0, the same as the built-in table.
  EXPECT_EQ(qv_config_get_tier("NEW"), 0);
  EXPECT_EQ(qv_config_count(), 279);
  // MODEL already exists with tier 1 from the global file. Only its text changes, so the reported
  // tier is still the file's.
  ASSERT_EQ(qv_config_set("MODEL", "haiku"), 0);
  EXPECT_EQ(get("MODEL"), "haiku");
  EXPECT_EQ(qv_config_get_tier("MODEL"), 1);
  // An over-long key names the entry it was stored as, which keeps its tier.
  const std::string key70(70, 'L'), key63(63, 'L');
  put_global("MODEL=opus\n" + key70 + "=file\n");
  ASSERT_EQ(init(), 0);
  ASSERT_EQ(qv_config_set(key70.c_str(), "memory"), 0);
  EXPECT_EQ(get(key63.c_str()), "memory");
  EXPECT_EQ(qv_config_get_tier(key63.c_str()), 1);
  // 278 built-in entries plus the shortened key: setting it by its long name found the existing
  // entry and added none.
  EXPECT_EQ(qv_config_count(), 279);
  // A rebuild discards what was set in memory.
  ASSERT_EQ(qv_config_reload(), 0);
  EXPECT_EQ(get("MODEL"), "opus");
  EXPECT_EQ(qv_config_get("NEW"), nullptr);
}

TEST_F(StoreTest, ArrayGrowsByDoublingAndKeepsEntries) {
  std::string text;
  // 278 + 300 = 578 entries exceed the starting room for 512, so the array doubles once to 1024.
  for (int i = 0; i < 300; i++) text += "GROW_" + std::to_string(i) + "=" + std::to_string(i) + "\n";
  put_global(text);
  ASSERT_EQ(init(), 0);
  EXPECT_EQ(qv_config_count(), 578);
  EXPECT_EQ(qvcfg::g_cfg.capacity, 1024);
  // Reads a built-in entry and both ends of the added range, so that entries lost or damaged while
  // growing would show.
  EXPECT_EQ(get("PROVIDER"), "quenvale");
  EXPECT_EQ(get("GROW_0"), "0");
  EXPECT_EQ(get("GROW_299"), "299");
}

TEST_F(StoreTest, InitFromItsOwnExeDirText) {
  ASSERT_EQ(init(), 0);
  // The argument points at text owned by the store that this call rebuilds, so init must not lose
  // it when the old contents are dropped.
  ASSERT_EQ(qv_config_init(qv_config_get_exe_dir()), 0);
  EXPECT_EQ(std::string(qv_config_get_exe_dir()), exe_);
}

TEST_F(StoreTest, SensitiveNames) {
  // Matching ignores case and looks anywhere in the name, so "keyring" is caught by "key". The
  // incomplete words "PAS" and "TOKE" below do not match.
  for (const char *k : {"ANTHROPIC_API_KEY", "smtp_pass", "CLAUDE_CODE_TOKEN_SOURCE", "my_Secret",
                        "GROK_CREDENTIALS_FILE", "keyring"})
    EXPECT_TRUE(qv_config_is_sensitive(k)) << k;
  for (const char *k : {"MODEL", "", "PAS", "TOKE"}) EXPECT_FALSE(qv_config_is_sensitive(k)) << k;
  EXPECT_FALSE(qv_config_is_sensitive(nullptr));
}

// Passed to the callbacks as their user pointer and collects what they are shown, in order.
struct Visit {
  std::vector<std::string> keys;
  std::vector<int> tiers;
  bool add = false;
};

void visit_entry(const char *key, const char *, void *user) {
  auto *v = static_cast<Visit *>(user);
  v->keys.push_back(key);
  // The 279th call is the last entry there was at the start, 278 built-in ones plus FILE_KEY.
  // Adding one at that moment tests whether the loop looks at the count again.
  if (v->add && v->keys.size() == 279) qv_config_set("ADDED_DURING_VISIT", "1");
}

void visit_tier(const char *key, const char *, int tier, void *user) {
  auto *v = static_cast<Visit *>(user);
  v->keys.push_back(key);
  v->tiers.push_back(tier);
}

TEST_F(StoreTest, IterationSeesEntriesAddedByTheCallback) {
  put_global("FILE_KEY=1\n");
  ASSERT_EQ(init(), 0);
  Visit v;
  v.add = true;
  EXPECT_EQ(qv_config_foreach(visit_entry, &v), 280);
  ASSERT_EQ(v.keys.size(), 280u);
  // New keys are appended after the built-in table, so index 278 is the first one that came from a
  // file.
  EXPECT_EQ(v.keys[278], "FILE_KEY");
  EXPECT_EQ(v.keys[279], "ADDED_DURING_VISIT");
  EXPECT_EQ(qv_config_foreach(nullptr, nullptr), 0);
}

TEST_F(StoreTest, IterationByTier) {
  put_global("MODEL=opus\nG1=1\n");
  put_project("P1=1\n");
  ASSERT_EQ(init(), 0);
  Visit global;
  EXPECT_EQ(qv_config_foreach_tier(1, visit_tier, &global), 2);
  // MODEL comes first because it keeps its place in the built-in table when a file overrides it,
  // while G1 is appended.
  EXPECT_EQ(global.keys, (std::vector<std::string>{"MODEL", "G1"}));
  Visit all;
  // Tier -1 selects all entries: 278 built-in ones, G1 and P1. MODEL was already among the 278.
  EXPECT_EQ(qv_config_foreach_tier(-1, visit_tier, &all), 280);
  EXPECT_EQ(all.tiers.back(), 3);
  Visit none;
  EXPECT_EQ(qv_config_foreach_tier(4, visit_tier, &none), 0);
  EXPECT_EQ(qv_config_foreach_tier(1, nullptr, nullptr), 0);
}

TEST_F(StoreTest, UnbuiltStoreAnswersAsEmptyWithoutBuilding) {
  // Used before the first build and again after a free. The same answers both times also show that
  // none of these calls builds the store, since a build would change the later ones.
  auto expect_unbuilt = [] {
    Visit v;
    EXPECT_EQ(qv_config_count(), 0);
    EXPECT_EQ(qv_config_get_tier("MODEL"), -1);
    EXPECT_EQ(qv_config_get_tier_path(0), nullptr);
    EXPECT_FALSE(qv_config_tier_exists(0));
    EXPECT_EQ(qv_config_foreach(visit_entry, &v), 0);
    EXPECT_EQ(qv_config_foreach_tier(-1, visit_tier, &v), 0);
    EXPECT_EQ(qv_config_get_exe_dir(), nullptr);
    EXPECT_TRUE(v.keys.empty());
  };
  expect_unbuilt();
  ASSERT_EQ(init(), 0);
  qv_config_free();
  expect_unbuilt();
  // A get with a real key builds the store on demand, but a null key must not; the null entries
  // pointer below confirms it.
  EXPECT_EQ(qv_config_get(nullptr), nullptr);
  EXPECT_EQ(qvcfg::g_cfg.entries, nullptr);
}

TEST_F(StoreTest, ExeDirOverrideFromTheEnvironment) {
  TempDir other;
  put(other.file("quenvale-env.txt"), "WHERE=env-dir\n");
  put_global("WHERE=explicit\n");
  setenv("QV_EXE_DIR", other.path().c_str(), 1);
  {
    StderrCapture cap;
    ASSERT_EQ(qv_config_init(nullptr), 0);
    EXPECT_THAT(cap.stop(), HasSubstr("config: using QV_EXE_DIR override: " + other.path()));
  }
  EXPECT_EQ(get("WHERE"), "env-dir");
  // A directory passed to init explicitly wins over QV_EXE_DIR.
  ASSERT_EQ(init(), 0);
  EXPECT_EQ(get("WHERE"), "explicit");
  qv_config_free();
  EXPECT_EQ(get("WHERE"), "env-dir");  // the lazy build honours it too
  EXPECT_EQ(std::string(qv_config_get_exe_dir()), other.path());
}

TEST_F(StoreTest, ReloadKeepsAnOverriddenExeDir) {
  TempDir other;
  put(other.file("quenvale-env.txt"), "WHERE=other\n");
  ASSERT_EQ(init(), 0);
  // Only records the directory; the files there are read at the next reload.
  qv_config_override_exe_dir(other.path().c_str());
  EXPECT_EQ(qv_config_get("WHERE"), nullptr);  // nothing reloaded yet
  // Empty and null are ignored, so the directory recorded above must still be in force at the
  // reload.
  qv_config_override_exe_dir("");
  qv_config_override_exe_dir(nullptr);
  ASSERT_EQ(qv_config_reload(), 0);
  EXPECT_EQ(get("WHERE"), "other");
  EXPECT_EQ(std::string(qv_config_get_tier_path(1)), other.path() + "/quenvale-env.txt");
}

class FallbackTest : public ConfigWorld {
 protected:
  void SetUp() override {
    ConfigWorld::SetUp();
    // fb-first is never created; only fb-second gets a file. A search that stopped at the first
    // name would therefore fail.
    first_ = root_.file("fb-first");
    second_ = root_.file("fb-second");
    dirs_[0] = first_.c_str();
    dirs_[1] = second_.c_str();
    // The global pointer refers to this object's array, whose entries point into first_ and
    // second_. All three are members so that they last as long as the test, and the strings must
    // not change after this.
    qvcfg::g_global_fallback_dirs = dirs_;
    put(second_ + "/quenvale-env.txt", "FALLBACK=yes\n");
  }
  std::string first_, second_;
  // The last slot stays null and marks the end of the list.
  const char *dirs_[3] = {nullptr, nullptr, nullptr};
};

TEST_F(FallbackTest, DotExeDirUsesTheFirstFallbackWithAFile) {
  StderrCapture cap;
  ASSERT_EQ(qv_config_init("."), 0);
  // "." alone is not enough for the fallback; it is used here because no file in the current
  // folder supplies a key of its own.
  EXPECT_THAT(cap.stop(), HasSubstr("config: exe_dir=\".\", using fallback: " + second_));
  EXPECT_EQ(std::string(qv_config_get_exe_dir()), second_);
  EXPECT_EQ(get("FALLBACK"), "yes");
  EXPECT_EQ(qv_config_get_tier("FALLBACK"), 1);
  EXPECT_EQ(std::string(qv_config_get_tier_path(1)), second_ + "/quenvale-env.txt");
  EXPECT_TRUE(qv_config_tier_exists(1));
}

TEST_F(FallbackTest, LocalFileWithOnlyKnownKeysStillFallsBack) {
  // MODEL is already in the built-in table, so this file adds no new key and the fallback is still
  // read. The local value survives because the fallback file does not mention MODEL.
  put(cwd_ + "/quenvale-env.txt", "MODEL=local\n");
  ASSERT_EQ(qv_config_init("."), 0);
  EXPECT_EQ(std::string(qv_config_get_exe_dir()), second_);
  EXPECT_EQ(get("MODEL"), "local");
  EXPECT_EQ(get("FALLBACK"), "yes");
}

TEST_F(FallbackTest, LocalFileWithItsOwnKeyStays) {
  // One key from outside the built-in table is enough to keep "." as the directory.
  put(cwd_ + "/quenvale-env.txt", "LOCAL_ONLY=1\n");
  ASSERT_EQ(qv_config_init("."), 0);
  EXPECT_STREQ(qv_config_get_exe_dir(), ".");
  EXPECT_EQ(qv_config_get("FALLBACK"), nullptr);
}

TEST_F(FallbackTest, MissingRelativeFileShowsItsFolder) {
  const char *none[] = {nullptr};
  // An empty list rules out any fallback, so the missing local file is what gets reported.
  qvcfg::g_global_fallback_dirs = none;
  put(cwd_ + "/marker-file", "");
  qv_log_set_level(QV_LOG_DEBUG);
  StderrCapture cap;
  ASSERT_EQ(qv_config_init("."), 0);
  std::string out = cap.stop();
  // The log shows the resolved folder, so the expected path is resolved as well before comparing.
  char real[PATH_MAX];
  ASSERT_NE(realpath(cwd_.c_str(), real), nullptr);
  EXPECT_THAT(out, HasSubstr("config: fopen FAILED: ./quenvale-env.txt"));
  EXPECT_THAT(out, HasSubstr(std::string("config: parent folder: ") + real));
  EXPECT_THAT(out, HasSubstr("marker-file"));
  EXPECT_THAT(out, HasSubstr("config: defaults loaded, count=278 cap=512"));
  EXPECT_THAT(out, Not(HasSubstr("using fallback")));
}

TEST_F(StoreTest, PathFormatting) {
  char buf[8];
  {
    StderrCapture cap;
    // "a/b" needs 4 bytes with its terminator, so 3 are refused and 4 just fit.
    EXPECT_EQ(qv_config_path("a", "b", buf, 3), -1);
    EXPECT_THAT(cap.stop(), HasSubstr("config: path too long for a/b"));
  }
  ASSERT_EQ(qv_config_path("a", "b", buf, 4), 0);
  EXPECT_STREQ(buf, "a/b");
  EXPECT_EQ(qv_config_path(nullptr, "b", buf, 4), -1);
  EXPECT_EQ(qv_config_path("a", "b", buf, 0), -1);
}

TEST_F(StoreTest, ReadOneKeyFromOneFile) {
  std::string path = root_.file("single.txt");
  // This reader is stricter than the store: the indented line and "K =" do not match K. The first
  // exact match wins, and its carriage return is dropped.
  put(path, "#K=comment\n  K=indented\nK =spaced\nK=first\r\nK=second\nAPI_TOKEN=hunter2\n");
  char out[64];
  ASSERT_EQ(qv_config_read(path.c_str(), "K", out, sizeof out), 0);
  EXPECT_STREQ(out, "first");
  // Four bytes keep "fir" and the terminator, and the call still reports success.
  char small[4];
  ASSERT_EQ(qv_config_read(path.c_str(), "K", small, sizeof small), 0);
  EXPECT_STREQ(small, "fir");

  // The most detailed level, so that the log lines about the reads reach the capture.
  qv_log_set_level(QV_LOG_TRACE);
  StderrCapture cap;
  ASSERT_EQ(qv_config_read(path.c_str(), "API_TOKEN", out, sizeof out), 0);
  EXPECT_STREQ(out, "hunter2");
  // -2 means that the file was read but lacks the key; -1 below means that it could not be opened.
  EXPECT_EQ(qv_config_read(path.c_str(), "MISSING", out, sizeof out), -2);
  EXPECT_EQ(qv_config_read(root_.file("absent").c_str(), "K", out, sizeof out), -1);
  std::string log = cap.stop();
  EXPECT_THAT(log, HasSubstr("config: API_TOKEN=**** (from " + path + ")"));
  // The caller gets the real value, but under a sensitive name the log may show only the mask.
  EXPECT_THAT(log, Not(HasSubstr("hunter2")));
  EXPECT_THAT(log, HasSubstr("config: key 'MISSING' not found in " + path));
  EXPECT_THAT(log, HasSubstr("config: cannot open " + root_.file("absent")));
  EXPECT_EQ(qv_config_read(path.c_str(), "K", out, 0), -1);

  // The store, unlike the single read, keeps the last value.
  put_global("K=first\nK=second\n");
  ASSERT_EQ(init(), 0);
  EXPECT_EQ(get("K"), "second");
}

}  // namespace
