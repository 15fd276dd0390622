// glob_fuzz.cc: the wildcard matcher and the expander. The input's first
// line is a pattern and its second a name; a newline after the name sets
// POSIXLY_CORRECT. The name is matched against the pattern under
// every combination of the matcher's flags, and the pattern is expanded as
// the name scanner expands it, through the directory cache, in a fixed
// scratch tree.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "child.h"
#include "glob/fnmatch.h"
#include "glob/glob.h"
#include "vark.h"

namespace {

// The tree sits two levels below the scratch directory, so that a pattern
// that climbs out of it once finds only the level above.
std::string tree_top;

void make_tree() {
  std::string root = vark::fuzz::scratch() + "/tree";
  tree_top = root + "/top";
  static const char* const dirs[] = {
      "",     "src",    "sub1",     "sub2",       "sub3",    "empty",
      "deep", "deep/a", "deep/a/b", "deep/a/b/c", ".dotdir", "with space"};
  static const char* const files[] = {
      "a.c",         "b.c",         "ab.c",
      ".hidden",     ".h.c",        "x.h",
      "[ab]",        "*",           "?",
      "back\\slash", "caf\xc3\xa9", "src/a.c",
      "src/b.c",     "src/.h.c",    "src/x.h",
      "sub1/x.c",    "sub2/x.c",    "deep/a/b/c/d.c",
      ".dotdir/in",  "with space/f"};
  mkdir(root.c_str(), 0755);
  for (const char* d : dirs) mkdir((tree_top + "/" + d).c_str(), 0755);
  for (const char* f : files) {
    int fd = open((tree_top + "/" + f).c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd >= 0) close(fd);
  }
  symlink(".", (tree_top + "/loop").c_str());
  symlink("nowhere", (tree_top + "/dangling").c_str());
  symlink("src", (tree_top + "/dirlink").c_str());
}

// A component that begins with a "." (or an escaped one) may match "..".
// Patterns with more than one such component, and absolute ones, could
// leave the tree and are not expanded.
bool stays_in_tree(const std::string& pattern) {
  if (pattern.empty() || pattern[0] == '/') return false;
  int climbs = 0;
  for (size_t i = 0; i < pattern.size(); ++i)
    if ((i == 0 || pattern[i - 1] == '/') &&
        (pattern[i] == '.' || pattern[i] == '\\'))
      ++climbs;
  return climbs <= 1;
}

// The expansion as the name scanner asks for it. A name found in the
// pattern's own directory must also be accepted by the matcher: the
// expander is specified to keep exactly the entries the matcher accepts.
void expand(const std::string& pattern) {
  vark::glob_t gl{};
  vark::dir_setup_glob(&gl);
  int r = vark::glob(pattern.c_str(), vark::GLOB_NOSORT | vark::GLOB_ALTDIRFUNC,
                     nullptr, &gl);
  if (r != 0) return;
  bool check = pattern.find('/') == std::string::npos &&
               vark::glob_pattern_p(pattern.c_str(), 1);
  for (size_t i = 0; i < gl.gl_pathc; ++i)
    if (check &&
        vark::fnmatch(pattern.c_str(), gl.gl_pathv[i], vark::FNM_PERIOD) != 0)
      abort();
  vark::globfree(&gl);
}

void match_and_expand(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t nl1 = text.find('\n');
  std::string pattern = text.substr(0, nl1);
  std::string name, rest;
  if (nl1 != std::string::npos) {
    size_t nl2 = text.find('\n', nl1 + 1);
    name = text.substr(nl1 + 1, nl2 == std::string::npos ? nl2 : nl2 - nl1 - 1);
    if (nl2 != std::string::npos) setenv("POSIXLY_CORRECT", "1", 1);
  }
  // Texts end at a NUL, as they do in vark.
  pattern.resize(strlen(pattern.c_str()));
  name.resize(strlen(name.c_str()));

  for (int flags = 0; flags < 8; ++flags)
    vark::fnmatch(pattern.c_str(), name.c_str(), flags);

  if (!stays_in_tree(pattern) || chdir(tree_top.c_str()) != 0) exit(0);
  vark::program = "vark";
  vark::strcache_init();
  vark::hash_init_directories();
  expand(pattern);
  exit(0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  vark::fuzz::init(*argc, *argv);
  make_tree();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return vark::fuzz::run(data, size, match_and_expand);
}
