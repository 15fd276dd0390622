// Tests of the pattern-rule chain: which of two identical rules survives and
// where, and the limits counted over the chain.
#include "rule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands.h"
#include "dep.h"
#include "filedef.h"

namespace vark {
namespace {

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find(' ', i);
    if (j == std::string::npos) j = text.size();
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

dep* dep_chain(const std::string& names) {
  dep* head = nullptr;
  dep** tail = &head;
  for (const std::string& w : words(names)) {
    dep* d = alloc_dep();
    d->name = strcache_add(w.c_str());
    *tail = d;
    tail = &d->next;
  }
  return head;
}

// A recipe whose text names the definition it came from.
commands* recipe(const std::string& label) {
  commands* c = static_cast<commands*>(xcalloc(sizeof(commands)));
  c->commands = strcache_add(label.c_str());
  return c;
}

void add_rule(const std::string& targets, const std::string& deps,
              commands* cmds, int override, int terminal = 0) {
  std::vector<const char*> names;
  std::vector<const char*> percents;
  for (const std::string& w : words(targets)) {
    names.push_back(strcache_add(w.c_str()));
    percents.push_back(strchr(names.back(), '%'));
  }
  create_pattern_rule(names.data(), percents.data(),
                      static_cast<unsigned int>(names.size()), terminal,
                      dep_chain(deps), cmds, override);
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
    out += r->terminal ? "::" : ":";
    for (const dep* d = r->deps; d != nullptr; d = d->next) {
      if (d != r->deps) out += ' ';
      out += dep_name_of(d);
    }
    if (r->cmds != nullptr) out += std::string("=") + r->cmds->commands;
  }
  return out;
}

class RuleChain : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool done;
    if (!done) strcache_init();
    done = true;
    while (pattern_rules != nullptr) freerule(pattern_rules, nullptr);
    num_pattern_rules = 0;
  }
  void TearDown() override {
    while (pattern_rules != nullptr) freerule(pattern_rules, nullptr);
    num_pattern_rules = 0;
  }
};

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
    SetUp();
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const step& s = c.steps[i];
      add_rule(s.targets, s.deps, recipe("d" + std::to_string(i)), s.override);
    }
    EXPECT_EQ(chain_text(), c.want) << c.label;
    const rule* last = pattern_rules;
    while (last != nullptr && last->next != nullptr) last = last->next;
    EXPECT_EQ(last_pattern_rule, last) << c.label;
  }
}

TEST_F(RuleChain, NewPatternRuleReportsDiscard) {
  add_rule("%.o", "%.c", recipe("first"), 1);
  rule* r = static_cast<rule*>(xcalloc(sizeof(rule)));
  r->num = 1;
  r->targets = static_cast<const char**>(xmalloc(sizeof(char*)));
  r->suffixes = static_cast<const char**>(xmalloc(sizeof(char*)));
  r->lens = static_cast<unsigned int*>(xmalloc(sizeof(unsigned int)));
  r->targets[0] = strcache_add("%.o");
  r->suffixes[0] = r->targets[0] + 1;
  r->lens[0] = 3;
  r->deps = dep_chain("%.c");
  EXPECT_EQ(new_pattern_rule(r, 0), 0);
  EXPECT_EQ(chain_text(), "%.o:%.c=first");
}

TEST_F(RuleChain, TerminalIsSetOnlyWhenInstalled) {
  add_rule("%", "%,v", recipe("a"), 1, 1);
  add_rule("%", "%,v", recipe("b"), 0, 0);
  EXPECT_EQ(chain_text(), "%::%,v=a");
}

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

}  // namespace
}  // namespace vark
