// rule.h: pattern rules, kept in one chain in definition order, and the
// built-in rule tables' record.
#ifndef VARK_RULE_H
#define VARK_RULE_H

#include "vark.h"

namespace vark {

struct rule {
  rule* next;
  const char** targets;   // target patterns, each with a "%"
  unsigned int* lens;     // their lengths
  const char** suffixes;  // the part of each target after its "%"
  dep* deps;              // prerequisite patterns, by name
  commands* cmds;         // shared, never released with the rule
  uint16_t num;           // number of targets
  char terminal;          // written with "::"
  char in_use;            // being tried by the implicit search
};

// One built-in pattern rule.
struct pspec {
  const char* target;
  const char* dep;
  const char* commands;
};

extern rule* pattern_rules;
extern rule* last_pattern_rule;
extern unsigned int num_pattern_rules;
extern unsigned int max_pattern_targets;
extern unsigned int max_pattern_deps;
extern unsigned int max_pattern_dep_length;
extern unsigned int maxsuffix;
// Raised by every change to the chain, so that indexes built over it can
// tell when they are stale.
extern uint64_t pattern_rules_generation;

void create_pattern_rule(const char** targets, const char** target_percents,
                         unsigned int n, int terminal, dep* deps,
                         commands* cmds, int override);
// Adds the built-in rule p to the end of the chain unless an identical
// rule is already there. p's texts stay the caller's: the target is cached,
// the prerequisites parsed, and the recipe copied into a recipe record that
// only an installed rule gets.
void install_pattern_rule(const pspec* p, int terminal);
int new_pattern_rule(rule* r, int override);
void convert_to_pattern();
void count_implicit_rule_limits();
void freerule(rule* r, rule* lastrule);
void print_rule_data_base();

}  // namespace vark

#endif  // VARK_RULE_H
