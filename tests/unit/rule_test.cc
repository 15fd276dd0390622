// Tests of the pattern-rule chain (which of two identical rules survives and
// where, the suffix-rule conversion, the limits and the listing) and of the
// implicit search's choice among rules, seen in the file records it fills.
#include "rule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands.h"
#include "dep.h"
#include "filedef.h"
#include "rule_words.h"

namespace vark {
namespace {

// A recipe whose text names the definition it came from.
commands* recipe(const std::string& label) {
  // The block comes zeroed, so the recipe has its text and nothing else set. The text goes into
  // the string cache, which has to be initialised first; the fixture's SetUp does that.
  commands* c = static_cast<commands*>(xcalloc(sizeof(commands)));
  c->commands = strcache_add(label.c_str());
  return c;
}

// Turns "%.c | %.d" into one chain in which %.c is an ordinary link and %.d has ignore_mtime set.
// Spaces around the bar do not matter, because dep_chain splits each half into words.
dep* dep_chain_with_order_only(const std::string& names) {
  size_t bar = names.find('|');
  dep* head = dep_chain(names.substr(0, bar));
  // Without a bar, substr(0, npos) above has already taken the whole text, so the chain is
  // complete.
  if (bar == std::string::npos) return head;
  // Walking the address of the link rather than the link itself also covers an empty first half:
  // tail then still points at head, and the order-only links become the whole chain.
  dep** tail = &head;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = dep_chain(names.substr(bar + 1));
  // Starts at the joint, so the links in front of the bar keep their zero flag.
  for (dep* d = *tail; d != nullptr; d = d->next) d->ignore_mtime = 1;
  return head;
}

// Builds the two parallel arrays create_pattern_rule expects, one with the target patterns and one
// with the address of the % in each. In these tests override is 1 for a rule that may replace an
// identical one and 0 for a rule that gives way to it.
void add_rule(const std::string& targets, const std::string& deps,
              commands* cmds, int override, int terminal = 0) {
  std::vector<const char*> names;
  std::vector<const char*> percents;
  for (const std::string& w : words(targets)) {
    names.push_back(strcache_add(w.c_str()));
    // Searches the cached copy, not w: the pointer has to stay valid in the rule after w is gone,
    // and to point into the same text as names.
    percents.push_back(strchr(names.back(), '%'));
  }
  // The rule takes over both arrays.
  size_t bytes = names.size() * sizeof(char*);
  // Separate heap blocks are needed because the vectors free their own storage when this function
  // returns.
  auto* t = static_cast<const char**>(xmalloc(bytes));
  auto* p = static_cast<const char**>(xmalloc(bytes));
  memcpy(t, names.data(), bytes);
  memcpy(p, percents.data(), bytes);
  create_pattern_rule(t, p, static_cast<unsigned int>(names.size()), terminal,
                      dep_chain_with_order_only(deps), cmds, override);
}

// The chain as "targets:deps=recipe" items joined by "; ".
std::string chain_text() {
  std::string out;
  for (const rule* r = pattern_rules; r != nullptr; r = r->next) {
    if (!out.empty()) out += "; ";
    for (unsigned int i = 0; i < r->num; ++i) {
      if (i > 0) out += ' ';
      out += r->targets[i];
    }
    // The double colon makes the terminal flag visible, so a test can tell "%::%,v=a" from the
    // same rule without the flag.
    out += r->terminal ? "::" : ":";
    for (const dep* d = r->deps; d != nullptr; d = d->next) {
      if (d != r->deps) out += ' ';
      // An order-only prerequisite shows as "|" directly before its name, unlike the " | "
      // separator of the printed listing.
      if (d->ignore_mtime) out += '|';
      out += dep_name_of(d);
    }
    // A rule without a recipe gets no "=" at all. The marker rule "%.c:" therefore differs from
    // "%.o:=d3", which has a recipe but no prerequisites.
    if (r->cmds != nullptr) out += std::string("=") + r->cmds->commands;
  }
  return out;
}

// The rule chain is global state, so it is emptied both before and after a test; neither leftovers
// nor a test that stopped halfway can affect the next one.
class RuleChain : public ::testing::Test {
 protected:
  // Must bear repeated calls: the table tests call it again for each case. The static flag keeps
  // the process-wide string cache from being initialised twice, while the chain is cleared on
  // every call.
  void SetUp() override {
    static bool done;
    if (!done) strcache_init();
    done = true;
    clear_pattern_rules();
  }
  void TearDown() override { clear_pattern_rules(); }
};

// Feeds each case's rules in order into an empty chain, then checks who survived and in what
// order. In the first case d0 and d1 are appended, then d2 equals d0 and overrides it: d0 is
// removed and d2 goes to the end, giving "%.x:%.y=d1; %.o:%.c=d2".
TEST_F(RuleChain, IdenticalRules) {
  struct step {
    const char* targets;
    const char* deps;
    int override;
  };
  static const struct {
    const char* label;
    std::vector<step> steps;
    const char* want;  // recipe "dN" is the N-th step's
  } cases[] = {
      {"redefinition moves to the end",
       {{"%.o", "%.c", 1}, {"%.x", "%.y", 1}, {"%.o", "%.c", 1}},
       "%.x:%.y=d1; %.o:%.c=d2"},
      {"a built-in rule does not replace the varkfile's",
       {{"%.o", "%.c", 1}, {"%.o", "%.c", 0}},
       "%.o:%.c=d0"},
      {"prerequisites differ in order or number",
       {{"%.o", "%.c %.h", 1},
        {"%.o", "%.h %.c", 1},
        {"%.o", "%.c", 1},
        {"%.o", "", 1}},
       "%.o:%.c %.h=d0; %.o:%.h %.c=d1; %.o:%.c=d2; %.o:=d3"},
      {"a name that is a prefix of another is not the same",
       {{"%.o", "%.c", 1}, {"%.o", "%.cc", 1}, {"%.oo", "%.c", 1}},
       "%.o:%.c=d0; %.o:%.cc=d1; %.oo:%.c=d2"},
      {"an old one-target rule equal to one of the new targets",
       {{"%.x", "%.c", 1}, {"%.x %.y", "%.c", 1}},
       "%.x %.y:%.c=d1"},
      {"an old two-target rule is not one new target",
       {{"%.a %.b", "%.c", 1}, {"%.a", "%.c", 1}},
       "%.a %.b:%.c=d0; %.a:%.c=d1"},
      {"replacing the tail keeps the tail pointer right",
       {{"%.o", "%.c", 1}, {"%.o", "%.c", 1}, {"%.p", "%.c", 1}},
       "%.o:%.c=d1; %.p:%.c=d2"},
  };
  for (const auto& c : cases) {
    // The framework runs SetUp once per test, not per case; without this call the rules of the
    // previous case would still be in the chain.
    SetUp();
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const step& s = c.steps[i];
      // Recipe numbers start at 0, so the text of a surviving recipe tells which step installed
      // it.
      add_rule(s.targets, s.deps, recipe("d" + std::to_string(i)), s.override);
    }
    EXPECT_EQ(chain_text(), c.want) << c.label;
    // Finds the real tail by walking the chain. A stale last_pattern_rule would not show in the
    // text until another rule was appended, so the pointer is compared directly too.
    const rule* last = pattern_rules;
    while (last != nullptr && last->next != nullptr) last = last->next;
    EXPECT_EQ(last_pattern_rule, last) << c.label;
  }
}

// Builds the rule by hand to get at the return value, which add_rule does not pass on. With
// override 0 and an identical rule present, the result must be 0 and the first recipe must stay.
TEST_F(RuleChain, NewPatternRuleReportsDiscard) {
  add_rule("%.o", "%.c", recipe("first"), 1);
  rule* r = static_cast<rule*>(xcalloc(sizeof(rule)));
  r->num = 1;
  r->targets = static_cast<const char**>(xmalloc(sizeof(char*)));
  r->suffixes = static_cast<const char**>(xmalloc(sizeof(char*)));
  r->lens = static_cast<unsigned int*>(xmalloc(sizeof(unsigned int)));
  r->targets[0] = strcache_add("%.o");
  // Points just behind the %, at ".o" inside the same cached text.
  r->suffixes[0] = r->targets[0] + 1;
  // The length covers the whole pattern with its %, 3 for "%.o".
  r->lens[0] = 3;
  r->deps = dep_chain("%.c");
  EXPECT_EQ(new_pattern_rule(r, 0), 0);
  EXPECT_EQ(chain_text(), "%.o:%.c=first");
}

// The second rule is identical, not terminal and may not override. It is dropped, and its zero
// terminal flag must not reach the rule that stays, so the "::" survives.
TEST_F(RuleChain, TerminalIsSetOnlyWhenInstalled) {
  add_rule("%", "%,v", recipe("a"), 1, 1);
  add_rule("%", "%,v", recipe("b"), 0, 0);
  EXPECT_EQ(chain_text(), "%::%,v=a");
}

// The maxima come from different rules: three targets from the first, four prerequisites from the
// second. The third has no prerequisites and must still be counted as a rule.
TEST_F(RuleChain, CountsLimits) {
  add_rule("%.a %.b %.c", "%.x", recipe("r"), 1);
  add_rule("%.o", "%.c %.h %.long-name %.i", recipe("r"), 1);
  add_rule("%", "", recipe("r"), 1);
  count_implicit_rule_limits();
  EXPECT_EQ(num_pattern_rules, 3u);
  EXPECT_EQ(max_pattern_targets, 3u);
  EXPECT_EQ(max_pattern_deps, 4u);
  EXPECT_EQ(max_pattern_dep_length, strlen("%.long-name"));
}

// ---- Suffix-rule conversion and the listing --------------------------------

class RuleBase : public RuleChain {
 protected:
  // Also sets up the file and directory tables again, so that names entered for one case are not
  // taken as available in the next. The table tests rely on this when they call SetUp in their
  // loops.
  void SetUp() override {
    RuleChain::SetUp();
    init_hash_files();
    hash_init_directories();
    // The fatal message expected by WrongRuleCounterIsFatal begins with this name.
    program = "vark";
    varklevel = 0;
    db_level = 0;
    // The listing test expects this character in front of every recipe line.
    cmd_prefix = '\t';
  }

  static file* enter(const std::string& name) {
    return enter_file(strcache_add(name.c_str()));
  }

  // .SUFFIXES with the given suffixes; each named suffix rule gets a recipe
  // whose text is its own name.
  static void suffixes(const std::string& list,
                       const std::vector<std::string>& rules) {
    // Links the suffixes in the order given, which matters because the converted rules follow that
    // order. A suffix listed twice yields two links.
    suffix_file = enter(".SUFFIXES");
    dep** tail = &suffix_file->deps;
    for (const std::string& w : words(list)) {
      dep* d = alloc_dep();
      d->file = enter(w);
      *tail = d;
      tail = &d->next;
    }
    for (const std::string& r : rules) enter(r)->cmds = recipe(r);
  }
};

// For ".c .o" with a rule .c.o, the conversion visits .c first and adds its marker "%.c:", then
// the pair as "%.o:%.c=.c.o", then the marker "%.o:" for the second suffix. The other cases vary
// this sequence.
TEST_F(RuleBase, ConvertsSuffixRulesInListOrder) {
  static const struct {
    const char* label;
    const char* list;
    std::vector<std::string> rules;
    const char* want;
  } cases[] = {
      {"double-suffix rule between its two marker rules",
       ".c .o",
       {".c.o"},
       "%.c:; %.o:%.c=.c.o; %.o:"},
      {"a rule without a recipe is not converted", ".c .o", {}, "%.c:; %.o:"},
      {"single-suffix rule", ".c .o", {".c"}, "%.c:; %:%.c=.c; %.o:"},
      {"a .a target adds the archive-member rule first",
       ".c .a",
       {".c.a"},
       "%.c:; (%.o):%.c=.c.a; %.a:%.c=.c.a; %.a:"},
      {"a suffix listed twice does not pair with itself",
       ".c .c",
       {".c.c", ".c"},
       "%.c:; %:%.c=.c"},
      {"pairs follow the list, not the rule names",
       ".y .c .o",
       {".c.o", ".y.c", ".y.o"},
       "%.y:; %.c:%.y=.y.c; %.o:%.y=.y.o; %.c:; %.o:%.c=.c.o; %.o:"},
      {"no suffixes, nothing converted", "", {".c.o"}, ""},
  };
  for (const auto& c : cases) {
    SetUp();
    suffixes(c.list, c.rules);
    convert_to_pattern();
    EXPECT_EQ(chain_text(), c.want) << c.label;
  }
}

// The converted .c.o is identical to the user's rule and gives way to it, while the two marker
// rules are still appended behind.
TEST_F(RuleBase, ConversionKeepsAnEarlierIdenticalRule) {
  add_rule("%.o", "%.c", recipe("user"), 1);
  suffixes(".c .o", {".c.o"});
  convert_to_pattern();
  EXPECT_EQ(chain_text(), "%.o:%.c=user; %.c:; %.o:");
}

TEST_F(RuleBase, MaxsuffixIsTheLongestSuffix) {
  suffixes(".c .tex .o", {});
  convert_to_pattern();
  // The dot counts, so ".tex" has length 4.
  EXPECT_EQ(maxsuffix, 4u);
}

// Covers an order-only prerequisite, a recipe of two lines, a terminal rule and a rule without a
// recipe. recipe() fills in just the text, and the listing is expected to call such a recipe
// built-in. One terminal rule out of four gives the 25.0%.
TEST_F(RuleBase, PrintsRulesAndTotals) {
  add_rule("%.a %.b", "%.c | %.d", recipe("cat $< > $@\nsecond line"), 1);
  add_rule("%", "%,v", recipe("co $<"), 1, 1);
  add_rule("%.x", "", nullptr, 1);
  add_rule("%.y", "%.z", recipe("cp"), 1);
  // Sets num_pattern_rules, which the listing compares with the number of rules it walks; a
  // mismatch is fatal.
  count_implicit_rule_limits();
  testing::internal::CaptureStdout();
  print_rule_data_base();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\n# Implicit Rules\n"
            "\n%.a %.b: %.c | %.d\n"
            "#  recipe to execute (built-in):\n"
            "\tcat $< > $@\n\tsecond line\n"
            "\n%:: %,v\n"
            "#  recipe to execute (built-in):\n\tco $<\n"
            "\n%.x:\n"
            "\n%.y: %.z\n"
            "#  recipe to execute (built-in):\n\tcp\n"
            "\n# 4 implicit rules, 1 (25.0%) terminal.\n");
}

TEST_F(RuleBase, PrintsNoRules) {
  testing::internal::CaptureStdout();
  print_rule_data_base();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\n# Implicit Rules\n\n# No implicit rules.\n");
}

TEST_F(RuleBase, WrongRuleCounterIsFatal) {
  add_rule("%.y", "%.z", recipe("cp"), 1);
  // The chain holds one rule, so the listing must stop with "7 != 1". The wrong value stays in
  // this process until TearDown resets the counter.
  num_pattern_rules = 7;
  // The statement runs in a child process, which is the one that exits with code 2. Its standard
  // output is captured there, and the pattern is matched against standard error.
  EXPECT_EXIT(
      {
        testing::internal::CaptureStdout();
        print_rule_data_base();
      },
      testing::ExitedWithCode(2),
      "vark: \\*\\*\\* BUG: num_pattern_rules is wrong!  7 != 1\\.  Stop\\.");
}

// ---- The implicit search ----------------------------------------------------

class ImplicitSearch : public RuleBase {
 protected:
  // Rules as "targets : prerequisites = recipe", "::" for a terminal rule;
  // without "=" the rule has no recipe.
  static void rules(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
      size_t eq = line.find('=');
      // Without "=", eq is npos and the head is the whole line.
      std::string head = line.substr(0, eq);
      size_t colon = head.find(':');
      // compare returns 0 on equality, so terminal becomes 1 for "::" and 0 for a single colon.
      int terminal = head.compare(colon, 2, "::") == 0;
      std::string targets = head.substr(0, colon);
      // Skips one or two colons. In "%:: %,v = co" the colon is at 1 and terminal is 1, so the
      // prerequisites start at 3.
      std::string deps = head.substr(colon + 1 + terminal);
      commands* cmds = nullptr;
      // Takes the first word after "=", so a line with "=" must have at least one word behind it.
      if (eq != std::string::npos) cmds = recipe(words(line.substr(eq + 1))[0]);
      add_rule(targets, deps, cmds, 1, terminal);
    }
    count_implicit_rule_limits();
  }

  static std::string names(const dep* d) {
    std::string out;
    for (; d != nullptr; d = d->next) {
      if (!out.empty()) out += ' ';
      if (d->ignore_mtime) out += '|';
      out += dep_name_of(d);
    }
    return out;
  }
};

// Each case names the files known to the table and checks what the search writes into the target's
// record. For libfoo.o, "%.o" leaves the stem "libfoo" and "lib%.o" leaves "foo"; the shorter one
// wins although its rule was defined later. For foo.o, "fo%" leaves "o.o" and "%.o" leaves "foo",
// both three characters, so the definition order decides.
TEST_F(ImplicitSearch, ChoosesTheRule) {
  static const struct {
    const char* label;
    std::vector<std::string> rules;
    const char* mentioned;  // names the file table knows
    const char* target;
    const char* explicit_deps;
    const char* recipe;  // null: no rule found
    const char* stem;
    const char* deps;
  } cases[] = {
      {"the rule whose prerequisite is available",
       {"%.o: %.c = c", "%.o: %.s = s"},
       "foo.s",
       "foo.o",
       "",
       "s",
       "foo",
       "foo.s"},
      {"the shorter stem before the definition order",
       {"%.o: %.c = any", "lib%.o: %.x = lib"},
       "libfoo.c foo.x",
       "libfoo.o",
       "",
       "lib",
       "foo",
       "foo.x"},
      {"the earlier rule among equal stems",
       {"%.o: %.a = a", "%.o: %.b = b"},
       "foo.a foo.b",
       "foo.o",
       "",
       "a",
       "foo",
       "foo.a"},
      {"equal stems: a target with an empty suffix defined first",
       {"fo%: %.a = prefix", "%.o: %.b = suffix"},
       "o.o.a foo.b",
       "foo.o",
       "",
       "prefix",
       "o.o",
       "o.o.a"},
      {"equal stems: a target with an empty suffix defined last",
       {"%.o: %.b = suffix", "fo%: %.a = prefix"},
       "o.o.a foo.b",
       "foo.o",
       "",
       "suffix",
       "foo",
       "foo.b"},
      {"the directory is set aside and put back",
       {"%.o: %.c = c"},
       "dir/foo.c",
       "dir/foo.o",
       "",
       "c",
       "dir/foo",
       "dir/foo.c"},
      {"a target pattern with a slash keeps the directory",
       {"dir/%.o: %.c = c"},
       "foo.c",
       "dir/foo.o",
       "",
       "c",
       "foo",
       "foo.c"},
      {"a trailing slash is no directory part",
       {"%/: %.d = d"},
       "x.d",
       "x/",
       "",
       "d",
       "x",
       "x.d"},
      {"the directory longer than the stem rules the target out",
       {"%.o: %.c = c"},
       "",
       "d/.o",
       "",
       nullptr,
       nullptr,
       ""},
      {"a failed specific rule still disqualifies match-anything ones",
       {"%: %.q = any", "%.c: %.y = yacc"},
       "foo.c.q",
       "foo.c",
       "",
       nullptr,
       nullptr,
       ""},
      {"a match-anything rule serves a name no specific rule matches",
       {"%: %.q = any", "%.c: %.y = yacc"},
       "bar.q",
       "bar",
       "",
       "any",
       "bar",
       "bar.q"},
      {"a marker rule without prerequisites or recipe counts as specific",
       {"%.c:", "%: %.q = any"},
       "foo.c.q",
       "foo.c",
       "",
       nullptr,
       nullptr,
       ""},
      {"a terminal match-anything rule stays",
       {"%:: %,v = co", "%.c: %.y = yacc"},
       "foo.c,v",
       "foo.c",
       "",
       "co",
       "foo.c",
       "foo.c,v"},
      {"a rule with prerequisites and no recipe is cancelled",
       {"%.o: %.c"},
       "foo.c",
       "foo.o",
       "",
       nullptr,
       nullptr,
       ""},
      {"a rule without prerequisites is accepted at once",
       {"%.stamp: = touch"},
       "",
       "a.stamp",
       "",
       "touch",
       "a",
       ""},
      {"found prerequisites go before the explicit ones",
       {"%.o: %.c %.h | %.d = c"},
       "foo.c foo.h foo.d",
       "foo.o",
       "hdr.h",
       "c",
       "foo",
       "foo.c foo.h |foo.d hdr.h"},
      {"an explicit prerequisite counts as available",
       {"%.o: %.c = c"},
       "",
       "foo.o",
       "foo.c",
       "c",
       "foo",
       "foo.c foo.c"},
      {"a prerequisite without % is taken as written",
       {"%.o: %.c config.h = c"},
       "foo.c config.h",
       "foo.o",
       "",
       "c",
       "foo",
       "foo.c config.h"},
      {"a name that only starts like the suffix does not match",
       {"%.o: %.c = c"},
       "foo.c",
       "foo.oo",
       "",
       nullptr,
       nullptr,
       ""},
      {"archive members match (%) rules by their member part",
       {"(%): % = ar"},
       "m.o",
       "lib.a(m.o)",
       "",
       "ar",
       "m.o",
       "m.o"},
  };
  for (const auto& c : cases) {
    SetUp();
    rules(c.rules);
    // A name in the file table counts as available to the search, so no files have to be created
    // on disk.
    for (const std::string& m : words(c.mentioned)) enter(m);
    file* f = enter(c.target);
    for (const std::string& d : words(c.explicit_deps)) {
      dep* link = alloc_dep();
      link->file = lookup_file(d.c_str()) ? lookup_file(d.c_str()) : enter(d);
      // Appends at the end, which keeps the explicit prerequisites in the order of the case.
      dep** tail = &f->deps;
      while (*tail != nullptr) tail = &(*tail)->next;
      *tail = link;
    }
    int found = try_implicit_rule(f, 0);
    EXPECT_EQ(found, c.recipe != nullptr) << c.label;
    // EXPECT_EQ does not stop the test, so after a wrong result cmds may still be null here and
    // must not be dereferenced.
    if (c.recipe != nullptr && f->cmds != nullptr) {
      EXPECT_STREQ(f->cmds->commands, c.recipe) << c.label;
      EXPECT_STREQ(f->stem, c.stem) << c.label;
      EXPECT_TRUE(f->is_target) << c.label;
    }
    // A failed search must leave the record without a recipe.
    if (c.recipe == nullptr) {
      EXPECT_EQ(f->cmds, nullptr) << c.label;
    }
    std::string want = c.deps;
    // On success the expected list already includes the explicit prerequisites behind the found
    // ones. On failure exactly the explicit ones must remain.
    EXPECT_EQ(names(f->deps), found ? want : c.explicit_deps) << c.label;
  }
}

// The search keeps what it learnt of the directories of names made for
// subjects of a few directory parts; subjects taking turns among more
// parts than it keeps, with names in a directory of the pattern and in
// the subject's own, must each find their own files.
TEST_F(ImplicitSearch, SubjectsOfManyDirectoriesFindTheirOwnFiles) {
  // In each directory a.o is served by the first rule from sub/a.s, b.o by the second from b.c,
  // and z.o by neither. For d3/b.o the search first misses d3/sub/b.s and then finds d3/b.c.
  rules({"%.o: sub/%.s = as", "%.o: %.c = cc"});
  // Has to stay larger than the number of directory parts the search keeps, or the subjects would
  // no longer push each other out.
  const int parts = 6;
  for (int d = 0; d < parts; ++d) {
    std::string dir = "d" + std::to_string(d) + "/";
    enter((dir + "sub/a.s").c_str());
    enter((dir + "b.c").c_str());
  }
  // The directories form the inner loop, so each one comes back in the second round only after the
  // other five have had their turn.
  for (int round = 0; round < 2; ++round) {
    for (int d = 0; d < parts; ++d) {
      std::string dir = "d" + std::to_string(d) + "/";
      for (const char* stem : {"a", "b", "z"}) {
        SCOPED_TRACE(dir + stem);
        std::string target = dir + stem + ".o";
        file* f = enter(target.c_str());
        // Prerequisites left from the first round would count as explicit ones and appear again
        // behind the newly found ones.
        if (round == 1) {
          // The first round found a rule for each, or none: ask again.
          f->deps = nullptr;
          f->cmds = nullptr;
        }
        bool found = try_implicit_rule(f, 0) != 0;
        if (stem[0] == 'z') {
          EXPECT_FALSE(found);
          continue;
        }
        ASSERT_TRUE(found);
        EXPECT_EQ(names(f->deps), dir + (stem[0] == 'a' ? "sub/a.s" : "b.c"));
      }
    }
  }
}

// The test enters foo.y and foo.o but not foo.c. The search has to chain both rules and create the
// record of foo.c itself, with recipe, stem and prerequisites filled in.
TEST_F(ImplicitSearch, EntersIntermediateFiles) {
  rules({"%.o: %.c = cc", "%.c: %.y = yacc"});
  enter("foo.y");
  file* f = enter("foo.o");
  ASSERT_TRUE(try_implicit_rule(f, 0));
  EXPECT_EQ(names(f->deps), "foo.c");
  file* c = lookup_file("foo.c");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(f->deps->file, c);
  EXPECT_TRUE(c->intermediate);
  EXPECT_TRUE(c->is_target);
  // Its rule was chosen as part of this search, so foo.c is marked as needing no search of its
  // own.
  EXPECT_TRUE(c->tried_implicit);
  EXPECT_FALSE(c->precious);
  EXPECT_STREQ(c->cmds->commands, "yacc");
  EXPECT_STREQ(c->stem, "foo");
  ASSERT_NE(c->deps, nullptr);
  EXPECT_EQ(c->deps->file, lookup_file("foo.y"));
  // The link is resolved: it refers to the file record and no longer carries a separate name.
  EXPECT_EQ(c->deps->name, nullptr);
  // An ordinary rule leaves its available prerequisite open to a search of its own; compare the
  // terminal rule below.
  EXPECT_FALSE(lookup_file("foo.y")->tried_implicit);
}

// The flag sits on the file record named like the pattern and must be carried over to the file
// made from that pattern. "%.c" marks the intermediate foo.c but not foo.o, and "%.b" marks x.b,
// the second target of its rule, but not x.a.
TEST_F(ImplicitSearch, PreciousPatternsReachFoundFiles) {
  rules({"%.o: %.c = cc", "%.c: %.y = yacc", "%.a %.b: %.s = as"});
  enter("%.c")->precious = 1;
  enter("%.b")->precious = 1;
  enter("foo.y");
  enter("x.s");
  file* f = enter("foo.o");
  ASSERT_TRUE(try_implicit_rule(f, 0));
  EXPECT_TRUE(lookup_file("foo.c")->precious);
  EXPECT_FALSE(f->precious);
  file* a = enter("x.a");
  ASSERT_TRUE(try_implicit_rule(a, 0));
  EXPECT_FALSE(a->precious);
  ASSERT_NE(a->also_vark, nullptr);
  EXPECT_TRUE(a->also_vark->file->precious);
}

TEST_F(ImplicitSearch, TerminalRuleMarksItsPrerequisitesTried) {
  // For foo.c itself the terminal rule would need RCS/foo.c,v, which is not entered, so the search
  // goes through "%.c: %.y" and uses the terminal rule one step further down.
  rules({"%:: RCS/%,v = co", "%.c: %.y = yacc"});
  enter("RCS/foo.y,v");
  file* f = enter("foo.c");
  ASSERT_TRUE(try_implicit_rule(f, 0));
  // The chain foo.c <- foo.y (intermediate, by the terminal rule) <-
  // RCS/foo.y,v: the terminal rule's existing prerequisite is never searched.
  EXPECT_EQ(names(f->deps), "foo.y");
  file* y = lookup_file("foo.y");
  ASSERT_NE(y, nullptr);
  EXPECT_TRUE(y->intermediate);
  EXPECT_STREQ(y->cmds->commands, "co");
  EXPECT_TRUE(lookup_file("RCS/foo.y,v")->tried_implicit);
}

// The directory "d/" is set aside, "lib%.a" leaves the stem "foo", and the directory is then put
// before the whole name: the other target is d/libfoo.so, not libd/foo.so. The recorded stem
// includes the directory.
TEST_F(ImplicitSearch, OtherTargetsKeepTheDirectoryInFront) {
  rules({"lib%.a lib%.so: %.c = cc"});
  enter("d/foo.c");
  file* f = enter("d/libfoo.a");
  ASSERT_TRUE(try_implicit_rule(f, 0));
  EXPECT_EQ(names(f->deps), "d/foo.c");
  EXPECT_STREQ(f->stem, "d/foo");
  EXPECT_EQ(names(f->also_vark), "d/libfoo.so");
  EXPECT_TRUE(f->also_vark->file->is_target);
}

// Neither foo.c nor foo.y is known or can be made. Both names are remembered as impossible, but
// the failed attempt must leave no file record for foo.c and no prerequisites on foo.o.
TEST_F(ImplicitSearch, FailedIntermediateNamesBecomeImpossible) {
  rules({"%.o: %.c = cc", "%.c: %.y = yacc"});
  file* f = enter("foo.o");
  EXPECT_FALSE(try_implicit_rule(f, 0));
  EXPECT_TRUE(file_impossible_p("foo.c"));
  EXPECT_TRUE(file_impossible_p("foo.y"));
  EXPECT_EQ(f->deps, nullptr);
  EXPECT_EQ(lookup_file("foo.c"), nullptr);
  // The flag must be cleared on failure too, since the rules outlive the search and a set flag
  // would carry over into the next one.
  for (const rule* r = pattern_rules; r != nullptr; r = r->next)
    EXPECT_FALSE(r->in_use);
}

// The limits are counted with one rule of one target and one prerequisite. Then 41 more rules
// matching foo.o arrive without a new count, so the search has to cope with more candidates and
// longer prerequisite lists than were counted.
TEST_F(ImplicitSearch, RulesAddedAfterCountingStillFit) {
  rules({"%.o: %.c = cc"});
  for (int i = 0; i < 40; ++i)
    add_rule("%.o %.p" + std::to_string(i), "%.x%.q" + std::to_string(i),
             recipe("r" + std::to_string(i)), 1);
  // The one rule whose prerequisites are all entered below; it comes last, so every earlier
  // candidate has to be tried and rejected first.
  add_rule("%.o", "%.1 %.2 %.3 %.4 %.5 %.6 %.7", recipe("many"), 1);
  for (int i = 1; i <= 7; ++i) enter("foo." + std::to_string(i));
  file* f = enter("foo.o");
  ASSERT_TRUE(try_implicit_rule(f, 0));
  EXPECT_STREQ(f->cmds->commands, "many");
  EXPECT_EQ(names(f->deps), "foo.1 foo.2 foo.3 foo.4 foo.5 foo.6 foo.7");
  // The limit was 1 after the count, so it must have been raised since to cover the seven
  // prerequisites.
  EXPECT_GE(max_pattern_deps, 7u);
}

}  // namespace
}  // namespace vark
