// Tests of the implicit search's candidates made of pieces (hashed from the
// stem and the pattern, their directories remembered per directory part,
// a nested search starting from its maker's stem hashes and directory
// memories): what a search finds must be what the written names find, in
// every shape of name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands.h"
#include "dep.h"
#include "filedef.h"
#include "rule.h"
#include "rule_words.h"
#include "vark.h"

namespace vark {
namespace {

class PieceNames : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool done;
    if (!done) strcache_init();
    done = true;
    clear_pattern_rules();
    init_hash_files();
    hash_init_directories();
    program = "vark";
    varklevel = 0;
    db_level = 0;
    cmd_prefix = '\t';
  }
  void TearDown() override { clear_pattern_rules(); }

  // Rules as "target : prerequisites = recipe", "::" for a terminal rule.
  static void rules(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
      size_t eq = line.find('=');
      std::string head = line.substr(0, eq);
      size_t colon = head.find(':');
      int terminal = head.compare(colon, 2, "::") == 0;
      const char* target =
          strcache_add(words(head.substr(0, colon))[0].c_str());
      dep* deps = dep_chain(head.substr(colon + 1 + terminal));
      auto* cmds = static_cast<commands*>(xcalloc(sizeof(commands)));
      cmds->commands = strcache_add(words(line.substr(eq + 1))[0].c_str());
      auto* t = static_cast<const char**>(xmalloc(sizeof(char*)));
      auto* p = static_cast<const char**>(xmalloc(sizeof(char*)));
      t[0] = target;
      p[0] = strchr(target, '%');
      create_pattern_rule(t, p, 1, terminal, deps, cmds, 1);
    }
    count_implicit_rule_limits();
  }

  static file* enter(const std::string& name) {
    return enter_file(strcache_add(name.c_str()));
  }

  static std::string names(const dep* d) {
    std::string out;
    for (; d != nullptr; d = d->next) {
      if (!out.empty()) out += ' ';
      out += dep_name_of(d);
    }
    return out;
  }
};

// Each shape of a name made of pieces: the stem empty or not, the pattern's
// head with and without a directory part and a file part, the tail empty, the
// subject's directory set aside or not, the stem with a "/" of its own
// (a target with a directory part keeps the subject's whole). The names
// are tried after others that fail, and the one found is recorded.
TEST_F(PieceNames, EveryShapeOfNameIsFound) {
  static const struct {
    const char* label;
    const char* rule;  // tried after "%.o: %.none = no" for each target
    const char* mentioned;
    const char* target;
    const char* deps;  // null: no rule found
  } cases[] = {
      {"a plain suffix", "%.o: %.c = c", "d/k.c", "d/k.o", "d/k.c"},
      {"a directory in the pattern", "%.o: src/%.c = c", "d/src/k.c", "d/k.o",
       "d/src/k.c"},
      {"a directory and a file part", "%.o: src/lib%.c = c", "d/src/libk.c",
       "d/k.o", "d/src/libk.c"},
      {"no tail", "%.o: sub/% = c", "d/sub/k", "d/k.o", "d/sub/k"},
      {"no directory in the subject", "%.o: gen/%.c = c", "gen/k.c", "k.o",
       "gen/k.c"},
      {"an empty stem", "x%.a: %.c = c", "d/.c", "d/x.a", "d/.c"},
      {"an empty stem and a head", "x%.a: lib%.c = c", "d/lib.c", "d/x.a",
       "d/lib.c"},
      {"a stem ending in a parenthesis without a tail", "%.x: % = c", "a)",
       "a).x", "a)"},
      {"a target with a directory keeps the subject's", "d/%.o: %.c = c", "k.c",
       "d/k.o", "k.c"},
      {"the name in a directory the subject's is not", "%.o: src/%.c = c",
       "src/k.c", "d/k.o", nullptr},
      {"a stem with a directory", "obj/%.o: src/%.c = c", "src/d/k.c",
       "obj/d/k.o", "src/d/k.c"},
      {"a stem with two directories", "obj/%.o: src/%.c = c", "src/d/e/k.c",
       "obj/d/e/k.o", "src/d/e/k.c"},
      {"a stem with a directory and no head", "obj/%.o: %.c = c", "d/k.c",
       "obj/d/k.o", "d/k.c"},
      {"a stem with a directory and no tail", "obj/%.o: gen/% = c", "gen/d/k",
       "obj/d/k.o", "gen/d/k"},
      {"a stem ending in a slash", "obj/%.o: src/%.c = c", "src/d/.c",
       "obj/d/.o", "src/d/.c"},
      {"a stem with a directory after a head's file part",
       "obj/%.o: src/lib%.c = c", "src/libd/k.c", "obj/d/k.o", "src/libd/k.c"},
      {"a stem without a slash behind a target's directory",
       "obj/%.o: src/%.c = c", "src/k.c", "obj/k.o", "src/k.c"},
      {"two prerequisites of a stem with a directory",
       "obj/%.o: src/%.c %.h = c", "src/d/k.c d/k.h", "obj/d/k.o",
       "src/d/k.c d/k.h"},
      {"the name in a directory the stem's is not", "obj/%.o: src/%.c = c",
       "src/k.c", "obj/d/k.o", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SetUp();
    rules({"%.o: %.none = no", "%.a: %.none = no", c.rule});
    for (const std::string& m : words(c.mentioned)) enter(m);
    file* f = enter(c.target);
    bool found = try_implicit_rule(f, 0) != 0;
    ASSERT_EQ(found, c.deps != nullptr);
    if (found) {
      EXPECT_EQ(names(f->deps), c.deps);
      EXPECT_STREQ(f->cmds->commands, "c");
    }
    for (const rule* r = pattern_rules; r != nullptr; r = r->next)
      EXPECT_FALSE(r->in_use);
  }
}

// The nested searches of one subject, of its intermediate files and of the
// next subjects share their directory memories and start from the stem
// hashes of the names they search for: each must still find its own
// files, two levels down and in directories of their own.
TEST_F(PieceNames, NestedSearchesFindTheirOwnFiles) {
  rules({"%.o: %.c = cc", "%.c: %.y = yacc", "%.x: sub/%.h = xh",
         "%.h: gen/%.z = gen", "%:: RCS/%,v = co"});
  for (const char* d : {"d0/", "d1/", "d0/"}) {
    std::string dir = d;
    SCOPED_TRACE(dir);
    // dir/a.o <- dir/a.c <- dir/a.y <- dir/RCS/a.y,v
    enter(dir + "RCS/a.y,v");
    file* o = enter(dir + "a.o");
    o->deps = nullptr;
    o->cmds = nullptr;
    ASSERT_TRUE(try_implicit_rule(o, 0));
    EXPECT_EQ(names(o->deps), dir + "a.c");
    file* c = lookup_file((dir + "a.c").c_str());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(names(c->deps), dir + "a.y");
    file* y = lookup_file((dir + "a.y").c_str());
    ASSERT_NE(y, nullptr);
    EXPECT_STREQ(y->cmds->commands, "co");
    EXPECT_EQ(names(y->deps), dir + "RCS/a.y,v");
    // dir/b.x <- dir/sub/b.h <- dir/sub/gen/b.z: another directory below.
    enter(dir + "sub/gen/b.z");
    file* x = enter(dir + "b.x");
    x->deps = nullptr;
    x->cmds = nullptr;
    ASSERT_TRUE(try_implicit_rule(x, 0));
    EXPECT_EQ(names(x->deps), dir + "sub/b.h");
    file* h = lookup_file((dir + "sub/b.h").c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(names(h->deps), dir + "sub/gen/b.z");
    // Nothing of these names is in dir/: the chain fails.
    file* none = enter(dir + "none.o");
    EXPECT_FALSE(try_implicit_rule(none, 0));
    EXPECT_TRUE(file_impossible_p((dir + "none.c").c_str()));
    EXPECT_TRUE(file_impossible_p((dir + "none.y").c_str()));
  }
}

// Stems with a directory of their own: the directory memories of one
// subject's directory part serve stems that start at different places in
// it, and a nested search starts from a name whose last "/" is its
// maker's stem's.
TEST_F(PieceNames, StemsWithDirectoriesFindTheirOwnFiles) {
  rules({"obj/d0/%.o: src/%.c = top", "obj/%.o: src/%.c = c",
         "src/%.c: gen/%.y = yacc"});
  for (const char* m : {"src/a.c", "src/d0/b.c", "src/d1/a.c", "gen/d1/c.y"})
    enter(m);
  const struct {
    const char* target;
    const char* deps;  // null: no rule found
    const char* commands;
  } cases[] = {
      {"obj/d0/a.o", "src/a.c", "top"},  {"obj/d0/b.o", "src/d0/b.c", "c"},
      {"obj/d1/a.o", "src/d1/a.c", "c"}, {"obj/d0/e.o", nullptr, nullptr},
      {"obj/d1/b.o", nullptr, nullptr},  {"obj/d1/c.o", "src/d1/c.c", "c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    file* f = enter(c.target);
    bool found = try_implicit_rule(f, 0) != 0;
    ASSERT_EQ(found, c.deps != nullptr);
    if (!found) continue;
    EXPECT_EQ(names(f->deps), c.deps);
    EXPECT_STREQ(f->cmds->commands, c.commands);
  }
  file* made = lookup_file("src/d1/c.c");
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(names(made->deps), "gen/d1/c.y");
  EXPECT_STREQ(made->cmds->commands, "yacc");
  EXPECT_TRUE(file_impossible_p("src/d0/e.c"));
  EXPECT_TRUE(file_impossible_p("src/e.c"));
}

}  // namespace
}  // namespace vark
