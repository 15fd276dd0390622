// rule.cc: the chain of pattern rules in definition order. It owns the rule
// records, the replacement of identical rules, the conversion of old-style
// suffix rules into pattern rules, the limits the implicit search reads and
// the rules section of the data-base print.
#include "rule.h"

#include <string>
#include <unordered_map>
#include <vector>

#include "commands.h"
#include "dep.h"
#include "filedef.h"
#include "variable.h"

namespace vark {

// ---------------------------------------------------------------------------
// Module state

// Run state: the chain, which reading builds and the conversion of suffix
// rules extends.
rule* pattern_rules;
rule* last_pattern_rule;
uint64_t pattern_rules_generation;  // raised by every change to the chain

// The figures of the chain, counted once reading is done (convert_to_pattern
// and count_implicit_rule_limits).
unsigned int num_pattern_rules;
unsigned int max_pattern_targets;
unsigned int max_pattern_deps;
unsigned int max_pattern_dep_length;
unsigned int maxsuffix;  // the longest suffix of .SUFFIXES

namespace {

bool streq(const char* a, const char* b) { return a == b || strcmp(a, b) == 0; }

unsigned int text_length(const char* s) {
  size_t n = strlen(s);
  if (n > UINT32_MAX) out_of_memory();
  return static_cast<unsigned int>(n);
}

const char** alloc_texts(unsigned int n) {
  return static_cast<const char**>(xmalloc(size_mul(n, sizeof(char*))));
}

// A zeroed rule for n targets, with the two given arrays.
rule* alloc_rule(const char** targets, const char** suffixes, unsigned int n) {
  if (n == 0 || n > UINT16_MAX) abort();
  rule* r = static_cast<rule*>(xcalloc(sizeof(rule)));
  r->targets = targets;
  r->suffixes = suffixes;
  r->lens =
      static_cast<unsigned int*>(xmalloc(size_mul(n, sizeof(unsigned int))));
  r->num = static_cast<uint16_t>(n);
  return r;
}

// Speed memory: the rules of the chain whose targets are all one text, by
// that text. Only such a rule can be identical to another (see
// identical_rule), so a new rule need only be held against the rules filed
// under its targets. Rules are filed when appended and unfiled when freed.
std::unordered_map<std::string, std::vector<rule*>> uniform_rules;

// The text of all of r's targets, or null when they differ.
const char* uniform_target(const rule* r) {
  for (unsigned int j = 1; j < r->num; ++j)
    if (!streq(r->targets[0], r->targets[j])) return nullptr;
  return r->targets[0];
}

void file_uniform(rule* r) {
  if (const char* t = uniform_target(r)) uniform_rules[t].push_back(r);
}

void unfile_uniform(rule* r) {
  const char* t = uniform_target(r);
  if (t == nullptr) return;
  auto it = uniform_rules.find(t);
  if (it == uniform_rules.end()) return;
  std::vector<rule*>& filed = it->second;
  for (size_t i = 0; i < filed.size(); ++i) {
    if (filed[i] != r) continue;
    filed.erase(filed.begin() + static_cast<std::ptrdiff_t>(i));
    if (filed.empty()) uniform_rules.erase(it);
    return;
  }
}

void append_rule(rule* r) {
  ++pattern_rules_generation;
  file_uniform(r);
  if (pattern_rules == nullptr)
    pattern_rules = r;
  else
    last_pattern_rule->next = r;
  last_pattern_rule = r;
}

bool same_prereqs(const dep* a, const dep* b) {
  for (; a != nullptr && b != nullptr; a = a->next, b = b->next)
    if (!streq(dep_name_of(a), dep_name_of(b))) return false;
  return a == nullptr && b == nullptr;
}

// r has the same prerequisites as candidate and every target of r equals
// one and the same target of candidate.
bool identical_rule(const rule* candidate, const rule* r) {
  for (unsigned int i = 0; i < candidate->num; ++i) {
    unsigned int j = 0;
    while (j < r->num && streq(candidate->targets[i], r->targets[j])) ++j;
    if (j == r->num) return same_prereqs(candidate->deps, r->deps);
  }
  return false;
}

const char* suffix_name(const dep* d) { return dep_name_of(d); }

file* suffix_record(const dep* d) {
  return d->file != nullptr ? d->file : lookup_file(d->name);
}

// The one-target rule "%"+target from "%"+source; a null target stands for
// the archive-member pattern "(%.o)", a null source for no prerequisite.
void convert_suffix_rule(const char* target, const char* source,
                         commands* cmds) {
  const char** name = alloc_texts(1);
  const char** percent = alloc_texts(1);
  if (target == nullptr) {
    name[0] = strcache_add("(%.o)");
    percent[0] = name[0] + 1;
  } else {
    name[0] = strcache_add(concat(2, "%", target));
    percent[0] = name[0];
  }
  dep* deps = nullptr;
  if (source != nullptr) {
    deps = alloc_dep();
    deps->name = strcache_add(concat(2, "%", source));
  }
  create_pattern_rule(name, percent, 1, 0, deps, cmds, 0);
}

// A suffix with the hash sums of its bytes but the last (see hash.h), so
// that the sums of a name it begins need only the terms of its last byte
// and of what follows.
struct suffix_part {
  const char* text;
  size_t length;
  uint64_t body;
};

suffix_part suffix_part_of(const char* text) {
  const size_t length = strlen(text);
  uint64_t body = 0;
  if (length >= 2 && length <= hash_packed_bytes)
    body = hash_run_sums(text, length - 1,
                         static_cast<unsigned char>(text[length - 1]));
  return {text, length, body};
}

// The record of the file named by suffix s followed by suffix t, or null;
// *name holds the name afterwards.
file* lookup_pair(const suffix_part& s, const suffix_part& t,
                  std::string* name) {
  name->assign(s.text, s.length).append(t.text, t.length);
  const size_t n = name->size();
  if (s.length == 0 || t.length == 0 || n > hash_packed_bytes)
    return lookup_file(hashed_name(name->c_str(), n));
  const auto last_of = [](const suffix_part& p) {
    return static_cast<unsigned char>(p.text[p.length - 1]);
  };
  const uint64_t sums =
      s.body + hash_term(last_of(s), static_cast<unsigned char>(t.text[0])) +
      t.body + hash_term(last_of(t), 0);
  return lookup_file(hashed_name(name->c_str(), n, hash_unpack(sums)));
}

void print_rule(const rule* r) {
  for (unsigned int i = 0; i < r->num; ++i) {
    fputs(r->targets[i], stdout);
    putchar(i + 1 == r->num ? ':' : ' ');
  }
  if (r->terminal) putchar(':');
  print_prereqs(r->deps);
  if (r->cmds != nullptr) print_commands(r->cmds);
}

}  // namespace

// Takes over both arrays (from xmalloc) and deps: target_percents becomes
// the rule's suffixes. The rule is dropped, deps included, when an
// identical rule stays in its place.
void create_pattern_rule(const char** targets, const char** target_percents,
                         unsigned int n, int terminal, dep* deps,
                         commands* cmds, int override) {
  rule* r = alloc_rule(targets, target_percents, n);
  r->deps = deps;
  r->cmds = cmds;
  for (unsigned int i = 0; i < n; ++i) {
    if (target_percents[i] == nullptr) abort();
    r->suffixes[i] = target_percents[i] + 1;
    r->lens[i] = text_length(targets[i]);
  }
  if (new_pattern_rule(r, override)) {
    r->terminal = terminal ? 1 : 0;
    ++pattern_rules_generation;  // indexes over the chain read the flag
  }
}

void install_pattern_rule(const pspec* p, int terminal) {
  rule* r = alloc_rule(alloc_texts(1), alloc_texts(1), 1);
  r->targets[0] = strcache_add(p->target);
  const char* percent = find_percent_cached(&r->targets[0]);
  if (percent == nullptr) abort();
  r->suffixes[0] = percent + 1;
  r->lens[0] = text_length(r->targets[0]);

  char* text = xstrdup(p->dep);
  char* cursor = text;
  r->deps = reinterpret_cast<dep*>(
      parse_file_seq(&cursor, sizeof(dep), '\0', nullptr, 0));
  free(text);

  if (new_pattern_rule(r, 0)) {
    r->terminal = terminal ? 1 : 0;
    commands* c = static_cast<commands*>(xcalloc(sizeof(commands)));
    c->commands = xstrdup(p->commands);
    r->cmds = c;
    ++pattern_rules_generation;  // indexes over the chain read both
  }
}

int new_pattern_rule(rule* r, int override) {
  r->in_use = 0;
  r->terminal = 0;
  r->next = nullptr;

  // The first rule of the chain identical to r: among those filed under
  // r's targets, the only one with r's prerequisites, or else the chain's
  // first in order.
  rule* identical = nullptr;
  size_t matches = 0;
  for (unsigned int i = 0; i < r->num; ++i) {
    auto it = uniform_rules.find(r->targets[i]);
    if (it == uniform_rules.end()) continue;
    for (rule* old : it->second) {
      if (old == identical || !same_prereqs(r->deps, old->deps)) continue;
      identical = old;
      ++matches;
    }
  }
  if (matches != 0) {
    if (!override) {
      freerule(r, nullptr);
      return 0;
    }
    rule* lastrule = nullptr;
    rule* old = pattern_rules;
    for (; old != nullptr; lastrule = old, old = old->next)
      if (matches == 1 ? old == identical : identical_rule(r, old)) break;
    freerule(old, lastrule);
  }
  append_rule(r);
  return 1;
}

void convert_to_pattern() {
  maxsuffix = 0;
  if (suffix_file == nullptr) return;
  for (const dep* d = suffix_file->deps; d != nullptr; d = d->next) {
    unsigned int len = text_length(suffix_name(d));
    if (len > maxsuffix) maxsuffix = len;
  }

  // Each pair of suffixes names a file to look up: its name is hashed from
  // the hash sums of its two parts, each measured and summed once here.
  std::vector<suffix_part> parts;
  for (const dep* d = suffix_file->deps; d != nullptr; d = d->next)
    parts.push_back(suffix_part_of(suffix_name(d)));
  std::string pair;

  size_t i = 0;
  for (const dep* d = suffix_file->deps; d != nullptr; d = d->next, ++i) {
    const char* s = suffix_name(d);
    convert_suffix_rule(s, nullptr, nullptr);
    file* single = suffix_record(d);
    if (single != nullptr && single->cmds != nullptr)
      convert_suffix_rule("", s, single->cmds);

    size_t j = 0;
    for (const dep* d2 = suffix_file->deps; d2 != nullptr; d2 = d2->next, ++j) {
      const char* t = suffix_name(d2);
      if (streq(s, t)) continue;
      file* f = lookup_pair(parts[i], parts[j], &pair);
      if (f == nullptr || f->cmds == nullptr) continue;
      if (streq(t, ".a")) convert_suffix_rule(nullptr, s, f->cmds);
      convert_suffix_rule(t, s, f->cmds);
    }
  }
}

void count_implicit_rule_limits() {
  num_pattern_rules = 0;
  max_pattern_targets = 0;
  max_pattern_deps = 0;
  max_pattern_dep_length = 0;

  char* dir = nullptr;
  size_t dir_room = 0;
  for (const rule* r = pattern_rules; r != nullptr; r = r->next) {
    ++num_pattern_rules;
    if (r->num > max_pattern_targets) max_pattern_targets = r->num;
    unsigned int ndeps = 0;
    for (const dep* d = r->deps; d != nullptr; d = d->next) {
      ++ndeps;
      const char* name = dep_name_of(d);
      unsigned int len = text_length(name);
      if (len > max_pattern_dep_length) max_pattern_dep_length = len;

      // Reading the directory of "dir/%.c" now fills the cache that the
      // search's existence tests consult for every target.
      const char* slash = strrchr(name, '/');
      const char* percent = slash != nullptr ? strchr(name, '%') : nullptr;
      if (percent == nullptr || percent < slash) continue;
      size_t n = slash == name ? 1 : static_cast<size_t>(slash - name);
      if (n + 1 > dir_room) {
        dir_room = size_add(n, 1);
        dir = static_cast<char*>(xrealloc(dir, dir_room));
      }
      memcpy(dir, name, n);
      dir[n] = '\0';
      dir_file_exists_p(dir, "");
    }
    if (ndeps > max_pattern_deps) max_pattern_deps = ndeps;
  }
  free(dir);
}

// Never releases the recipe: other rules and files share it.
void freerule(rule* r, rule* lastrule) {
  ++pattern_rules_generation;
  unfile_uniform(r);
  rule* next = r->next;
  free_dep_chain(r->deps);
  free(r->targets);
  free(r->suffixes);
  free(r->lens);

  if (pattern_rules == r) {
    if (lastrule != nullptr) abort();
    pattern_rules = next;
  } else if (lastrule != nullptr) {
    lastrule->next = next;
  }
  if (last_pattern_rule == r) last_pattern_rule = lastrule;
  free(r);
}

void print_rule_data_base() {
  puts(_("\n# Implicit Rules"));
  unsigned int rules = 0;
  unsigned int terminal = 0;
  for (const rule* r = pattern_rules; r != nullptr; r = r->next) {
    ++rules;
    putchar('\n');
    print_rule(r);
    if (r->terminal) ++terminal;
  }

  if (rules == 0) {
    puts(_("\n# No implicit rules."));
  } else {
    printf(_("\n# %u implicit rules, %u"), rules, terminal);
    printf(" (%.1f%%)", static_cast<double>(terminal) * 100.0 / rules);
    puts(_(" terminal."));
  }

  if (num_pattern_rules != 0 && num_pattern_rules != rules)
    fatal(nullptr, _("BUG: num_pattern_rules is wrong!  %u != %u"),
          num_pattern_rules, rules);
}

}  // namespace vark
