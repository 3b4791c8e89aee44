// Directory tree printer: order and drawing, depth limit, ignore list, the
// entry limit, symbolic links and link cycles.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qvutil.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using qvtest::StderrCapture;
using qvtest::TempDir;
using qvtest::write_file;
using Lines = std::vector<std::string>;

// Tests build a small tree under dir_ and compare the printer's log lines with the expected
// drawing. The printer logs at DEBUG, so SetUp raises the level and TearDown puts it back to INFO
// for later tests.
class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override { qv_log_set_level(QV_LOG_DEBUG); }
  void TearDown() override { qv_log_set_level(QV_LOG_INFO); }

  // Missing parents are created too, so "d1/d2/d3" alone makes three levels.
  void mkdirs(std::initializer_list<const char *> rels) {
    for (const char *r : rels) fs::create_directories(dir_.file(r));
  }
  void files(std::initializer_list<const char *> rels) {
    for (const char *r : rels) write_file(dir_.file(r), "x");
  }
  // The target is stored as written and resolved from the directory that holds the link, so ".."
  // in "a/loop" means the top directory.
  void link(const char *target, const char *rel) {
    ASSERT_EQ(symlink(target, dir_.file(rel).c_str()), 0);
  }

  // The tree text of every line the printer logged (after "]: "); each
  // line must be a DEBUG line with the printer's source position.
  Lines tree(const char *dir, int limit, const char *ignore) {
    StderrCapture cap;
    qv_debug_tree(dir, limit, ignore);
    std::string out = cap.stop();
    Lines lines;
    size_t start = 0;
    // Each pass takes one line up to its newline. Text after the last newline would leave start
    // short of the end, which the check after the loop reports.
    for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = out.substr(start, nl - start);
      size_t mark = line.find("]: ");
      EXPECT_NE(line.find("] DEBUG [tree.cc:"), std::string::npos) << line;
      // A line without the mark is kept whole, so it shows up in the comparison instead of
      // vanishing.
      lines.push_back(mark == std::string::npos ? line : line.substr(mark + 3));
    }
    EXPECT_EQ(start, out.size()) << "unterminated output";
    return lines;
  }
  Lines tree(int limit = 0, const char *ignore = nullptr) {
    return tree(dir_.path().c_str(), limit, ignore);
  }
  std::string header() const { return fs::path(dir_.path()).filename().string() + "/"; }

  TempDir dir_;
};

TEST_F(TreeTest, DirectoriesFirstThenNamesWithConnectors) {
  mkdirs({"c/d", "e/f"});
  files({"b", "a", "c/x", "c/d/y", "e/f/z", ".hidden"});
  // Both directories come before the files. ".hidden" is listed like other names and sorts before
  // "a" because '.' has a lower character code than the letters.
  EXPECT_EQ(tree(), (Lines{header(),
                           "├── c/",
                           "│   ├── d/",
                           "│   │   └── y",
                           "│   └── x",
                           "├── e/",
                           "│   └── f/",
                           "│       └── z",
                           "├── .hidden",
                           "├── a",
                           "└── b"}));
}

TEST_F(TreeTest, LastDirectoryIndentsWithBlanks) {
  mkdirs({"only/inner"});
  files({"only/inner/leaf"});
  // Below a last entry the prefix is four blanks; below an entry with later siblings it is a bar
  // and three blanks.
  EXPECT_EQ(tree(), (Lines{header(), "└── only/", "    └── inner/", "        └── leaf"}));
}

TEST_F(TreeTest, DepthLimit) {
  mkdirs({"d1/d2/d3"});
  files({"d1/d2/d3/f"});
  struct {
    int limit;
    size_t lines;
  } cases[] = {{1, 2}, {2, 3}, {3, 4}, {0, 5}, {-1, 5}};
  for (auto c : cases) EXPECT_EQ(tree(c.limit).size(), c.lines) << "limit " << c.limit;
  EXPECT_EQ(tree(1), (Lines{header(), "└── d1/"}));
}

TEST_F(TreeTest, IgnoreListHidesExactNamesAtEveryLevel) {
  mkdirs({"keep/skip/deep", "node_modules/pkg"});
  files({"skip", "skipx", "keep/node_modules", "keep/Skip", "keep/skip/deep/f"});
  // The empty fields between commas match nothing. "skipx" and "Skip" stay because the whole name
  // and its case must match. A hidden directory takes its subtree along, and the plain file
  // keep/node_modules is hidden just like the directory of that name.
  EXPECT_EQ(tree(0, ",skip,,node_modules,"),
            (Lines{header(), "├── keep/", "│   └── Skip", "└── skipx"}));
  EXPECT_EQ(tree(0, "").size(), 11u) << "an empty list hides nothing";
}

TEST_F(TreeTest, ListsAtMost512EntriesPerDirectory) {
  for (int i = 0; i < 600; ++i) write_file(dir_.file("f" + std::to_string(i)), "");
  Lines lines = tree();
  // 600 files exist, and one header plus 512 entries are printed. The last printed entry still
  // gets the closing connector although 88 files are left out; the names chosen aren't checked.
  EXPECT_EQ(lines.size(), 1u + 512u);
  EXPECT_EQ(lines.back().rfind("└── f", 0), 0u) << lines.back();
}

TEST_F(TreeTest, FollowsLinksToDirectories) {
  mkdirs({"real"});
  files({"real/f"});
  link("real", "alias");
  link("missing", "dangling");
  // A link to a directory sorts among the directories and shows its contents, while one whose
  // target is missing is listed with the files.
  EXPECT_EQ(tree(), (Lines{header(), "├── alias/", "│   └── f", "├── real/", "│   └── f",
                           "└── dangling"}));
}

TEST_F(TreeTest, LinkCyclesEnd) {
  mkdirs({"a"});
  files({"a/f"});
  link("..", "a/loop");  // back to the top
  link(".", "self");
  // Each link is shown as a directory but not entered again.
  EXPECT_EQ(tree(), (Lines{header(), "├── a/", "│   ├── loop/", "│   └── f", "└── self/"}));
}

TEST_F(TreeTest, NullMeansTheCurrentDirectory) {
  files({"here"});
  // The process must return to this directory before the lines are compared. The header must show
  // the directory's real name even though no path was given.
  std::string old = fs::current_path();
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  Lines lines = tree(nullptr, 0, nullptr);
  ASSERT_EQ(chdir(old.c_str()), 0);
  EXPECT_EQ(lines, (Lines{header(), "└── here"}));
}

TEST_F(TreeTest, SilentBelowDebugAndForMissingDirectories) {
  files({"f"});
  qv_log_set_level(QV_LOG_INFO);
  StderrCapture cap;
  qv_debug_tree(dir_.path().c_str(), 0, nullptr);
  EXPECT_EQ(cap.stop(), "");
  qv_log_set_level(QV_LOG_DEBUG);
  // The header line is printed even if the directory doesn't exist, and nothing follows it.
  EXPECT_EQ(tree(dir_.file("missing").c_str(), 0, nullptr), (Lines{"missing/"}));
}

}  // namespace
