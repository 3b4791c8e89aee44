// Profiles: name validation, lookup order, listing, activation at build time
// and suppression.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config_world.h"

namespace {

using qvtest::ConfigWorld;
using qvtest::StderrCapture;
using ::testing::HasSubstr;
using ::testing::Not;

class ProfilesTest : public ConfigWorld {
 protected:
  // Absolute, because the tests write files through it. The library reports the same folder as the
  // relative path ".quenvale/quenvale-env".
  std::string project_dir() const { return cwd_ + "/.quenvale/quenvale-env"; }
  std::string user_dir() const { return home_ + "/.claude/quenvale-env"; }
  std::string global_dir() const { return exe_ + "/quenvale-env"; }
};

TEST_F(ProfilesTest, NameValidation) {
  // Every name exists as a file, so only validation can refuse it.
  const std::string refused[] = {"",   "a/b", "a b",  "x..y", "C:",
                                 "a\\b", "ctl\x01", std::string(64, 'n')};
  // 63 characters is the longest accepted name; the refused list holds the neighbour with 64. A
  // single dot is fine, while two in a row are refused.
  const std::string accepted[] = {"team.prod", "a-b_c", std::string(63, 'n')};
  for (const std::string &n : accepted) put(project_dir() + "/" + n + ".txt", "X=1\n");
  for (const std::string &n : refused) put(project_dir() + "/" + n + ".txt", "X=1\n");
  char out[1024];
  for (const std::string &n : refused) {
    EXPECT_EQ(qv_config_profile_resolve(n.c_str(), out, sizeof out), -1) << "'" << n << "'";
  }
  for (const std::string &n : accepted) {
    // The return value is the tier where the file was found: 3 project, 2 user, 1 global.
    EXPECT_EQ(qv_config_profile_resolve(n.c_str(), out, sizeof out), 3) << n;
    EXPECT_EQ(std::string(out), ".quenvale/quenvale-env/" + n + ".txt");
  }
  EXPECT_EQ(qv_config_profile_resolve(nullptr, out, sizeof out), -1);
  // The name is valid and its file exists, so these two refusals come from the unusable output
  // buffer alone.
  EXPECT_EQ(qv_config_profile_resolve("a-b_c", nullptr, 10), -1);
  EXPECT_EQ(qv_config_profile_resolve("a-b_c", out, 0), -1);
}

TEST_F(ProfilesTest, ResolveOrderIsProjectUserGlobal) {
  ASSERT_EQ(init(), 0);  // the global folder comes from the store's exe dir
  put(global_dir() + "/dev.txt", "");
  put(global_dir() + "/g.txt", "");
  put(user_dir() + "/dev.txt", "");
  char out[1024] = "untouched";
  // "dev" exists in the global and user folders, and the user folder is searched first.
  EXPECT_EQ(qv_config_profile_resolve("dev", out, sizeof out), 2);
  EXPECT_EQ(std::string(out), user_dir() + "/dev.txt");
  // No rebuild follows: resolving looks at the disk on each call, so the new project file wins at
  // once.
  put(project_dir() + "/dev.txt", "");
  EXPECT_EQ(qv_config_profile_resolve("dev", out, sizeof out), 3);
  EXPECT_EQ(std::string(out), ".quenvale/quenvale-env/dev.txt");
  EXPECT_EQ(qv_config_profile_resolve("g", out, sizeof out), 1);
  EXPECT_EQ(std::string(out), global_dir() + "/g.txt");
  // Eight bytes keep 7 characters and the terminator. The call still returns the tier, so the
  // return value does not reveal that the path was cut.
  char small[8];
  EXPECT_EQ(qv_config_profile_resolve("g", small, sizeof small), 1);
  EXPECT_EQ(std::string(small), global_dir().substr(0, 7));
  // Refilled because the earlier calls wrote to it; a failed lookup must leave the buffer as it
  // was.
  strcpy(out, "untouched");
  EXPECT_EQ(qv_config_profile_resolve("absent", out, sizeof out), -1);
  EXPECT_STREQ(out, "untouched");
}

TEST_F(ProfilesTest, ListMergesTiersSkipsOddEntriesAndSorts) {
  ASSERT_EQ(init(), 0);
  put(global_dir() + "/dev.txt", "");
  put(global_dir() + "/zeta.txt", "");
  put(user_dir() + "/dev.txt", "");
  put(user_dir() + "/ci.txt", "");
  put(project_dir() + "/dev.txt", "");
  put(project_dir() + "/alpha.txt", "");
  // In turn: another extension, a leading dot, nothing before the extension, a name that
  // validation refuses, and ".txt" that is not at the end.
  for (const char *odd : {"README.md", ".hidden.txt", ".txt", "bad..name.txt", "notes.txt.bak"})
    put(project_dir() + "/" + odd, "");
  profile_info rows[8];
  // Seven valid files give four rows: the three called "dev" merge into one, which carries the
  // highest tier. The order is by name and not by tier.
  ASSERT_EQ(qv_config_profile_list(rows, 8), 4);
  const struct {
    const char *name;
    int tier;
  } expected[] = {{"alpha", 3}, {"ci", 2}, {"dev", 3}, {"zeta", 1}};
  for (int i = 0; i < 4; i++) {
    EXPECT_STREQ(rows[i].name, expected[i].name) << i;
    EXPECT_EQ(rows[i].tier, expected[i].tier) << rows[i].name;
  }
  // The result counts the rows written, so a short array gives a short count and no error.
  EXPECT_EQ(qv_config_profile_list(rows, 1), 1);
  EXPECT_EQ(qv_config_profile_list(rows, 0), 0);
  EXPECT_EQ(qv_config_profile_list(nullptr, 4), 0);
}

TEST_F(ProfilesTest, ListBuildsTheStoreWhenNeeded) {
  // init() is not called, so the build started by the listing needs this variable to find the
  // global folder.
  setenv("QV_EXE_DIR", exe_.c_str(), 1);
  put(global_dir() + "/only.txt", "");
  profile_info rows[2];
  ASSERT_EQ(qv_config_profile_list(rows, 2), 1);
  EXPECT_STREQ(rows[0].name, "only");
  // 278 is the size of the built-in table. An unbuilt store would report 0.
  EXPECT_EQ(qv_config_count(), 278);
}

TEST_F(ProfilesTest, ActivationFromTheEnvironment) {
  put_project("MODEL=project\nKEEP=project\n");
  // MODEL tests the profile against the project file, and SHADOWED tests it against the
  // environment, which still wins.
  put(user_dir() + "/fast.txt", "MODEL=profile\nACTIVE_PROFILE=other\nSHADOWED=profile\n");
  setenv("ACTIVE_PROFILE", "fast", 1);
  setenv("SHADOWED", "env", 1);
  StderrCapture cap;
  ASSERT_EQ(init(), 0);
  std::string path = user_dir() + "/fast.txt";
  EXPECT_THAT(cap.stop(), HasSubstr("config: profile 'fast' active (" + path + ")"));
  EXPECT_STREQ(qv_config_profile_active(), "fast");
  EXPECT_EQ(std::string(qv_config_get_tier_path(4)), path);
  EXPECT_TRUE(qv_config_tier_exists(4));
  EXPECT_EQ(get("MODEL"), "profile");
  EXPECT_EQ(qv_config_get_tier("MODEL"), 4);
  EXPECT_EQ(get("KEEP"), "project");
  EXPECT_EQ(get("SHADOWED"), "env");
  // Profiles do not chain: the profile's own ACTIVE_PROFILE is only a value.
  EXPECT_EQ(qvcfg::stored_value("ACTIVE_PROFILE"), std::string("other"));
}

TEST_F(ProfilesTest, ActivationFromTheFilesAndUnknownNames) {
  put_global("ACTIVE_PROFILE=fromfile\n");
  // A profile loads as tier 4 even when its file lies in the global folder.
  put(global_dir() + "/fromfile.txt", "P=1\n");
  ASSERT_EQ(init(), 0);
  EXPECT_STREQ(qv_config_profile_active(), "fromfile");
  EXPECT_EQ(qv_config_get_tier("P"), 4);

  // The environment's name replaces the one from the file. When it is not found, "fromfile" is not
  // tried instead and the build still succeeds.
  setenv("ACTIVE_PROFILE", "nowhere", 1);
  StderrCapture cap;
  ASSERT_EQ(init(), 0);
  EXPECT_THAT(cap.stop(), HasSubstr("config: ACTIVE_PROFILE='nowhere' not found in any quenvale-env/ dir"));
  EXPECT_EQ(qv_config_profile_active(), nullptr);
  EXPECT_STREQ(qv_config_get_tier_path(4), "(no profile)");
  // The rebuild started afresh, so nothing from the earlier profile is left.
  EXPECT_EQ(qv_config_get("P"), nullptr);
}

TEST_F(ProfilesTest, SuppressionTakesEffectAtTheNextBuild) {
  put(project_dir() + "/dev.txt", "P=1\n");
  setenv("ACTIVE_PROFILE", "dev", 1);
  ASSERT_EQ(init(), 0);
  EXPECT_STREQ(qv_config_profile_active(), "dev");
  // This only sets a flag. The loaded profile stays active until the store is built again.
  qv_config_profile_suppress(true);
  EXPECT_STREQ(qv_config_profile_active(), "dev");  // not unloaded
  StderrCapture cap;
  ASSERT_EQ(qv_config_reload(), 0);
  EXPECT_THAT(cap.stop(), Not(HasSubstr("profile")));
  EXPECT_EQ(qv_config_profile_active(), nullptr);
  EXPECT_STREQ(qv_config_get_tier_path(4), "(no profile)");
  EXPECT_EQ(qv_config_get("P"), nullptr);
  // Suppression skips the loading but does not hide the setting itself.
  EXPECT_EQ(get("ACTIVE_PROFILE"), "dev");
  qv_config_profile_suppress(false);
  ASSERT_EQ(qv_config_reload(), 0);
  EXPECT_STREQ(qv_config_profile_active(), "dev");
}

}  // namespace
