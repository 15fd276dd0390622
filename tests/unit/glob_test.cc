// Tests of wildcard expansion: through fake directory hooks whose read order
// and calls the tests control, and on a real directory tree.
#include "glob/glob.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vark {
namespace {

using names = std::vector<std::string>;

// Copies the names into strings, so they stay usable after globfree. A null gl_pathv is accepted
// as an empty result, which needs gl_pathc to be 0; otherwise the entry at index gl_pathc must be
// the null terminator.
names result_names(const glob_t& g) {
  names out;
  for (size_t i = 0; i < g.gl_pathc; ++i) out.push_back(g.gl_pathv[i]);
  EXPECT_EQ(g.gl_pathv == nullptr ? nullptr : g.gl_pathv[g.gl_pathc], nullptr);
  return out;
}

// ---- An in-memory file system behind the hooks ----------------------------

struct fake_fs {
  std::map<std::string, names> listings;   // directory -> names, read order
  std::map<std::string, bool> nodes;       // existing path -> is a directory
  // Consulted only for a directory without a listing; one found in neither map fails with ENOENT.
  std::map<std::string, int> open_errors;  // directory -> errno of opendir
  names opened;
  names statted;
  // Raised by fake_opendir and lowered by fake_closedir, so it must be back at 0 once a test ends.
  int open_streams = 0;
};

// The hooks are plain functions that get no context argument, so they reach the fixture's file
// system through this pointer. It is set only between SetUp and TearDown.
fake_fs* current_fs;

// A read position in one listing. The entries pointer refers into the map, so the listing must not
// change while the stream is open.
struct fake_stream {
  const names* entries;
  size_t next;
  struct dirent entry;
};

// Failed attempts are recorded too, which lets a test see that opening a plain file was tried.
void* fake_opendir(const char* name) {
  current_fs->opened.push_back(name);
  auto it = current_fs->listings.find(name);
  if (it == current_fs->listings.end()) {
    auto err = current_fs->open_errors.find(name);
    errno = err == current_fs->open_errors.end() ? ENOENT : err->second;
    return nullptr;
  }
  ++current_fs->open_streams;
  // The empty braces zero the dirent, so on Linux d_type reads as DT_UNKNOWN and the entry doesn't
  // tell files from directories.
  return new fake_stream{&it->second, 0, {}};
}

// Returns the stream's own entry, so each call overwrites the name delivered by the one before.
struct dirent* fake_readdir(void* stream) {
  auto* s = static_cast<fake_stream*>(stream);
  if (s->next == s->entries->size()) return nullptr;
  const std::string& name = (*s->entries)[s->next++];
  std::snprintf(s->entry.d_name, sizeof s->entry.d_name, "%s", name.c_str());
  return &s->entry;
}

void fake_closedir(void* stream) {
  --current_fs->open_streams;
  delete static_cast<fake_stream*>(stream);
}

// The path is looked up literally: a node registered as "dir" is not found as "dir/".
int fake_stat(const char* name, struct stat* st) {
  current_fs->statted.push_back(name);
  auto it = current_fs->nodes.find(name);
  if (it == current_fs->nodes.end()) {
    errno = ENOENT;
    return -1;
  }
  std::memset(st, 0, sizeof *st);
  st->st_mode = it->second ? S_IFDIR | 0755 : S_IFREG | 0644;
  return 0;
}

// The error callback's calls, for the tests that pass one.
names error_calls;
// A nonzero value makes glob stop with GLOB_ABORTED. SetUp doesn't reset it, so a test passing
// record_error sets it first.
int error_answer;

int record_error(const char* dir, int err) {
  error_calls.push_back(std::string(dir) + ":" + std::strerror(err));
  return error_answer;
}

class GlobFake : public testing::Test {
 protected:
  void SetUp() override {
    current_fs = &fs_;
    error_calls.clear();
  }
  void TearDown() override {
    // Checked after every test of the fixture, so expansions that abort must close their
    // directories as well.
    EXPECT_EQ(fs_.open_streams, 0) << "a directory was left open";
    current_fs = nullptr;
  }

  // Makes the path visible to both stat and opendir. The parent's listing is not touched, and "."
  // and ".." are read only if ENTRIES names them.
  void dir(const std::string& path, names entries) {
    fs_.nodes[path] = true;
    fs_.listings[path] = std::move(entries);
  }
  // Only stat sees the file; a wildcard meets it only if the parent's listing names it too.
  void file(const std::string& path) { fs_.nodes[path] = false; }

  // Expands PATTERN as the name scanner does; returns the result code and
  // the names in delivery order.
  int run(const char* pattern, names* out,
          int flags = GLOB_NOSORT | GLOB_ALTDIRFUNC,
          int (*errfunc)(const char*, int) = nullptr) {
    glob_t g{};
    g.gl_opendir = fake_opendir;
    g.gl_readdir = fake_readdir;
    g.gl_closedir = fake_closedir;
    g.gl_stat = fake_stat;
    int r = glob(pattern, flags, errfunc, &g);
    *out = result_names(g);
    // Taken before g goes away, so that tests can check GLOB_MAGCHAR.
    last_flags_ = g.gl_flags;
    globfree(&g);
    return r;
  }

  fake_fs fs_;
  int last_flags_ = 0;
};

TEST_F(GlobFake, MatchesComeOutInReverseReadOrder) {
  dir(".", {".", "..", "b.c", "x.h", "a.c", ".z.c"});
  names got;
  EXPECT_EQ(run("*.c", &got), 0);
  EXPECT_EQ(got, (names{"a.c", "b.c"}));
  EXPECT_TRUE(last_flags_ & GLOB_MAGCHAR);
  EXPECT_EQ(fs_.opened, (names{"."}));
}

// Neither "*", "?" nor a bracket matches a leading dot, even when the bracket contains one.
// GLOB_PERIOD lifts this for "*", and then "." and ".." are delivered as well.
TEST_F(GlobFake, LeadingDotOnlyMatchedByDot) {
  dir(".", {".", "..", ".profile", "profile", "xprofile"});
  static const struct {
    const char* pattern;
    names want;
  } cases[] = {
      {"*", {"xprofile", "profile"}},
      {"?profile", {"xprofile"}},
      {".*", {".profile", "..", "."}},
      {"[.]profile", {}},
  };
  for (const auto& c : cases) {
    names got;
    run(c.pattern, &got);
    EXPECT_EQ(got, c.want) << c.pattern;
  }
  names all;
  EXPECT_EQ(run("*", &all, GLOB_NOSORT | GLOB_ALTDIRFUNC | GLOB_PERIOD), 0);
  EXPECT_EQ(all, (names{"xprofile", "profile", ".profile", "..", "."}));
}

TEST_F(GlobFake, NameWithoutWildcardsIsStatNotRead) {
  dir(".", {"foo.c"});
  dir("sub", {"foo.c"});
  file("foo.c");
  file("sub/foo.c");
  // The file name really contains the backslash: the escaped pattern is looked up and returned
  // with its backslash kept.
  file("a\\*b");
  static const struct {
    const char* pattern;
    int result;
    names want;
    const char* statted;
  } cases[] = {
      {"foo.c", 0, {"foo.c"}, "foo.c"},
      {"sub/foo.c", 0, {"sub/foo.c"}, "sub/foo.c"},
      {"bar.c", GLOB_NOMATCH, {}, "bar.c"},
      {"sub/bar.c", GLOB_NOMATCH, {}, "sub/bar.c"},
      {"a\\*b", 0, {"a\\*b"}, "a\\*b"},  // escaped: no wildcard
      {"[abc", GLOB_NOMATCH, {}, "[abc"},
  };
  for (const auto& c : cases) {
    // Cleared for each case so that exactly one stat is expected per pattern; the opened list is
    // left to accumulate for the check after the loop.
    fs_.statted.clear();
    names got;
    EXPECT_EQ(run(c.pattern, &got), c.result) << c.pattern;
    EXPECT_EQ(got, c.want) << c.pattern;
    EXPECT_EQ(fs_.statted, (names{c.statted})) << c.pattern;
    EXPECT_FALSE(last_flags_ & GLOB_MAGCHAR) << c.pattern;
  }
  EXPECT_TRUE(fs_.opened.empty());
}

TEST_F(GlobFake, OnlyTheNamedDirectoryIsRead) {
  dir(".", {"src", "x.c"});
  dir("src", {"a.c", "b.h"});
  names got;
  EXPECT_EQ(run("src/*.c", &got), 0);
  EXPECT_EQ(got, (names{"src/a.c"}));
  EXPECT_EQ(fs_.opened, (names{"src"}));
}

TEST_F(GlobFake, WildcardDirectoryWithPlainFileName) {
  dir(".", {"a", "f", "b", "c"});
  dir("a", {});
  dir("b", {});
  dir("c", {});
  file("f");
  file("a/x.c");
  file("b/x.c");
  names got;
  EXPECT_EQ(run("*/x.c", &got), 0);
  EXPECT_EQ(got, (names{"b/x.c", "a/x.c"}));
  EXPECT_EQ(fs_.opened, (names{"."}));
}

TEST_F(GlobFake, WildcardDirectoryThenWildcardFiles) {
  dir(".", {"a", "f", "b"});
  dir("a", {"1.c", "2.c"});
  dir("b", {"3.c"});
  file("f");
  // With the default ENOENT, GLOB_ERR would turn the failed open of "f" into GLOB_ABORTED.
  fs_.open_errors["f"] = ENOTDIR;
  names got;
  // A plain file among the directories never aborts, even under GLOB_ERR.
  EXPECT_EQ(run("*/*.c", &got, GLOB_NOSORT | GLOB_ALTDIRFUNC | GLOB_ERR), 0);
  // The order is reversed at both levels: "." reads a, f, b and is expanded as b, f, a, and the
  // files in "a" come out as 2.c, 1.c.
  EXPECT_EQ(got, (names{"b/3.c", "a/2.c", "a/1.c"}));
  EXPECT_EQ(fs_.opened, (names{".", "b", "f", "a"}));
}

// A plain file still matches a pattern ending in a slash, but its name is delivered without the
// slash.
TEST_F(GlobFake, TrailingSlashMarksOnlyDirectories) {
  dir(".", {"dir", "file"});
  dir("dir", {});
  file("file");
  static const struct {
    const char* pattern;
    int result;
    names want;
  } cases[] = {
      {"dir/", 0, {"dir/"}},
      {"file/", 0, {"file"}},
      {"none/", GLOB_NOMATCH, {}},
      {"*/", 0, {"file", "dir/"}},
  };
  for (const auto& c : cases) {
    names got;
    EXPECT_EQ(run(c.pattern, &got), c.result) << c.pattern;
    EXPECT_EQ(got, c.want) << c.pattern;
  }
}

// Names under the root get a single slash. /etc is absent from the root's listing, so only stat
// can find it, while /usr/lib is only listed. /tmp has no listing, and its failed open is ignored
// without GLOB_ERR.
TEST_F(GlobFake, RootDirectory) {
  dir("/", {"usr", "tmp"});
  dir("/usr", {"lib"});
  file("/etc");
  static const struct {
    const char* pattern;
    names want;
  } cases[] = {
      {"/u*", {"/usr"}},
      {"/etc", {"/etc"}},
      {"/*/l*", {"/usr/lib"}},
      {"/", {"/"}},
  };
  for (const auto& c : cases) {
    names got;
    run(c.pattern, &got);
    EXPECT_EQ(got, c.want) << c.pattern;
  }
}

// A missing directory counts as no match unless GLOB_ERR is set or the callback answers nonzero.
// ENOTDIR never aborts and is not reported to the callback.
TEST_F(GlobFake, UnreadableDirectory) {
  fs_.open_errors["plain"] = ENOTDIR;
  static const struct {
    const char* pattern;
    int flags;
    int result;
  } cases[] = {
      {"gone/*.c", 0, GLOB_NOMATCH},
      {"gone/*.c", GLOB_ERR, GLOB_ABORTED},
      {"plain/*.c", GLOB_ERR, GLOB_NOMATCH},
  };
  for (const auto& c : cases) {
    names got;
    EXPECT_EQ(run(c.pattern, &got, GLOB_NOSORT | GLOB_ALTDIRFUNC | c.flags),
              c.result)
        << c.pattern << " " << c.flags;
    EXPECT_TRUE(got.empty());
  }
  static const struct {
    const char* pattern;
    int answer;
    int result;
    names calls;
  } callback_cases[] = {
      {"gone/*.c", 0, GLOB_NOMATCH, {"gone:" + std::string(strerror(ENOENT))}},
      {"gone/*.c", 1, GLOB_ABORTED, {"gone:" + std::string(strerror(ENOENT))}},
      {"plain/*.c", 1, GLOB_NOMATCH, {}},
  };
  for (const auto& c : callback_cases) {
    error_calls.clear();
    error_answer = c.answer;
    names got;
    EXPECT_EQ(run(c.pattern, &got, GLOB_NOSORT | GLOB_ALTDIRFUNC, record_error),
              c.result)
        << c.pattern << " " << c.answer;
    EXPECT_EQ(error_calls, c.calls) << c.pattern;
  }
}

// Read as b, c, a, the names would come out as a, c, b without sorting.
TEST_F(GlobFake, SortedUnlessNoSort) {
  dir(".", {"b", "c", "a"});
  names got;
  EXPECT_EQ(run("*", &got, GLOB_ALTDIRFUNC), 0);
  EXPECT_EQ(got, (names{"a", "b", "c"}));
}

// One glob_t serves all the calls. A failed append keeps the earlier names, and GLOB_NOCHECK adds
// the pattern itself after them. After globfree the structure can be used again with its hooks
// still set.
TEST_F(GlobFake, NoCheckAppendAndFree) {
  dir(".", {"a.c", "b.c"});
  glob_t g{};
  g.gl_opendir = fake_opendir;
  g.gl_readdir = fake_readdir;
  g.gl_closedir = fake_closedir;
  g.gl_stat = fake_stat;
  const int flags = GLOB_NOSORT | GLOB_ALTDIRFUNC;
  EXPECT_EQ(glob("*.c", flags, nullptr, &g), 0);
  EXPECT_EQ(glob("*.h", flags | GLOB_APPEND, nullptr, &g), GLOB_NOMATCH);
  EXPECT_EQ(glob("*.h", flags | GLOB_APPEND | GLOB_NOCHECK, nullptr, &g), 0);
  EXPECT_EQ(result_names(g), (names{"b.c", "a.c", "*.h"}));
  globfree(&g);
  EXPECT_EQ(g.gl_pathc, 0u);
  EXPECT_EQ(g.gl_pathv, nullptr);
  EXPECT_EQ(glob("*.h", flags, nullptr, &g), GLOB_NOMATCH);
  EXPECT_EQ(g.gl_pathc, 0u);
  globfree(&g);
}

// With quote set, a backslash takes away the next character's special meaning: in "[a\\]]" the
// second bracket closes the set, and in "a\\\\*" the backslash is itself escaped, so the star
// stays live. A "[" counts only if a "]" closes it later.
TEST(GlobPatternP, Wildcards) {
  static const struct {
    const char* pattern;
    int quote;
    bool want;
  } cases[] = {
      {"", 1, false},      {"abc", 1, false},   {"a?c", 1, true},
      {"*", 1, true},      {"[ab]", 1, true},   {"[ab", 1, false},
      {"ab]", 1, false},   {"]a[", 1, false},   {"\\*", 1, false},
      {"\\*", 0, true},    {"\\[a]", 1, false}, {"[a\\]", 1, false},
      {"[a\\]]", 1, true}, {"x\\", 1, false},   {"a\\\\*", 1, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glob_pattern_p(c.pattern, c.quote) != 0, c.want)
        << c.pattern << " quote " << c.quote;
  }
}

// ---- The real file system -------------------------------------------------

class GlobDisk : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = testing::TempDir() + "globtestXXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable, null-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    ASSERT_NE(mkdtemp(buf.data()), nullptr);
    root_ = buf.data();
    for (const char* d : {"src", "sub1", "sub2", "sub3"}) {
      ASSERT_EQ(mkdir(path(d).c_str(), 0755), 0);
    }
    // sub3 stays empty, giving wildcards a directory that contributes nothing, and src/.h.c tests
    // the leading-dot rule.
    for (const char* f : {"src/a.c", "src/b.c", "src/.h.c", "src/x.h",
                          "sub1/x.c", "sub2/x.c", "file"}) {
      FILE* fp = std::fopen(path(f).c_str(), "w");
      ASSERT_NE(fp, nullptr);
      std::fclose(fp);
    }
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, so cleanup doesn't fail
    // the test.
    std::filesystem::remove_all(root_, ec);
  }

  std::string path(const std::string& rel) const { return root_ + "/" + rel; }

  // Sorted expansion through the system's calls.
  int run(const std::string& rel, names* out, int flags = 0) {
    glob_t g{};
    int r = glob(path(rel).c_str(), flags, nullptr, &g);
    *out = result_names(g);
    globfree(&g);
    for (auto& n : *out) {
      // Strips the temporary root and its slash, so the expected names can be written relative to
      // it.
      if (n.compare(0, root_.size() + 1, root_ + "/") == 0) {
        n.erase(0, root_.size() + 1);
      }
    }
    return r;
  }

  std::string root_;
};

// Repeated slashes in a pattern are kept in the results. "src/[!a]*" leaves out .h.c because a
// negated set doesn't match a leading dot either. GLOB_MARK appends a slash to directories only.
TEST_F(GlobDisk, Expansions) {
  static const struct {
    const char* pattern;
    int flags;
    int result;
    names want;
  } cases[] = {
      {"src/*.c", 0, 0, {"src/a.c", "src/b.c"}},
      {"src/.*.c", 0, 0, {"src/.h.c"}},
      {"src/[!a]*", 0, 0, {"src/b.c", "src/x.h"}},
      {"*/x.c", 0, 0, {"sub1/x.c", "sub2/x.c"}},
      {"sub?/*", 0, 0, {"sub1/x.c", "sub2/x.c"}},
      {"src/b.c", 0, 0, {"src/b.c"}},
      {"src/none.c", 0, GLOB_NOMATCH, {}},
      {"src/none*", 0, GLOB_NOMATCH, {}},
      {"sub1/", 0, 0, {"sub1/"}},
      {"file/", 0, 0, {"file"}},
      {"sub1//", 0, 0, {"sub1//"}},
      {"sub?//x.c", 0, 0, {"sub1//x.c", "sub2//x.c"}},
      {"s*/*/",
       0,
       0,
       {"src/a.c", "src/b.c", "src/x.h", "sub1/x.c", "sub2/x.c"}},
      {"s*", GLOB_MARK, 0, {"src/", "sub1/", "sub2/", "sub3/"}},
      {"f*", GLOB_MARK, 0, {"file"}},
      {"missing/*.c", 0, GLOB_NOMATCH, {}},
      {"missing/*.c", GLOB_ERR, GLOB_ABORTED, {}},
      {"file/*.c", GLOB_ERR, GLOB_NOMATCH, {}},
  };
  for (const auto& c : cases) {
    names got;
    EXPECT_EQ(run(c.pattern, &got, c.flags), c.result) << c.pattern;
    EXPECT_EQ(got, c.want) << c.pattern;
  }
}

}  // namespace
}  // namespace vark
