// The shared library exports exactly the functions its public headers
// declare with QV_API: nothing internal leaks, nothing declared is missing.
#include <dirent.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

// Compares two sets of names: those found by a regular expression in the public headers, and those
// nm lists in the built library's dynamic symbol table. Both helpers return an empty set when
// their source cannot be opened, so the test first requires both sets to be non-empty. A separate
// test looks for the soname in readelf's output.
std::set<std::string> declared_functions() {
  std::set<std::string> names;
  std::string dir = std::string(QV_TEST_SOURCE_DIR) + "/include";
  DIR *d = opendir(dir.c_str());
  if (!d) return names;
  // A declaration: a line starting with QV_API, a return type, then the
  // name before "(".
  std::regex decl(R"((?:^|\n)[ \t]*QV_API\s+[^;(]*?\b([A-Za-z_][A-Za-z0-9_]*)\s*\()");
  while (dirent *e = readdir(d)) {
    std::string n = e->d_name;
    // The length test comes first so that size() - 2 cannot wrap; it also skips "." and "..".
    if (n.size() < 3 || n.substr(n.size() - 2) != ".h") continue;
    std::ifstream in(dir + "/" + n);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    for (std::sregex_iterator it(text.begin(), text.end(), decl), end; it != end; ++it)
      names.insert((*it)[1]);
  }
  closedir(d);
  return names;
}

std::set<std::string> exported_symbols() {
  std::set<std::string> names;
  // --defined-only leaves out symbols the library merely imports.
  std::string cmd = std::string("nm -D --defined-only '") + QV_LIBRARY_PATH + "'";
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return names;
  char line[1024];
  while (fgets(line, sizeof line, p)) {
    char addr[64], type[8], name[512];
    // Each width is one less than its buffer, leaving room for the terminator. Lines without three
    // fields are skipped.
    if (sscanf(line, "%63s %7s %511s", addr, type, name) == 3) names.insert(name);
  }
  pclose(p);
  return names;
}

TEST(Exports, ExactlyTheDeclaredFunctions) {
  std::set<std::string> declared = declared_functions();
  std::set<std::string> exported = exported_symbols();
  ASSERT_FALSE(declared.empty());
  ASSERT_FALSE(exported.empty()) << "nm found nothing in " << QV_LIBRARY_PATH;
  for (const std::string &n : declared) EXPECT_TRUE(exported.count(n)) << "declared, not exported: " << n;
  for (const std::string &n : exported)
    EXPECT_TRUE(declared.count(n)) << "exported, not declared: " << n;
}

TEST(Exports, LibraryHasSoname) {
  std::string cmd = std::string("readelf -d '") + QV_LIBRARY_PATH + "'";
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  // The match stops after ".so.", so a version bump does not break it.
  EXPECT_NE(out.find("Library soname: [libquenvale-frp.so."), std::string::npos) << out;
}

}  // namespace
