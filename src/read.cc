// read.cc: the varkfile reader. It turns varkfiles and evaluated strings into
// logical lines, evaluates each line as a statement (assignment, directive,
// conditional or rule), records rules and target-specific variables, scans
// names, and finds the varkfiles to read. It owns reading_file, the list of
// varkfiles read and the include-directory list.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "commands.h"
#include "dep.h"
#include "filedef.h"
#include "glob/glob.h"
#include "rule.h"
#include "variable.h"
#include "vark.h"

namespace vark {

const floc* reading_file = nullptr;  // the place being read, or null

namespace {

// ===========================================================================
// Module state

// The open conditionals of one read.
struct conditionals {
  unsigned int if_cmds;    // open conditionals
  unsigned int allocated;  // capacity of the two arrays
  char* ignoring;   // per level: 0 interpreted, 1 skipped, 2 a branch was taken
  char* seen_else;  // per level: a plain else was seen
};

// A name of recent_names: a cached string, which lives for the run, with
// both hashes of its text.
struct recent_name {
  const char* text;  // null: empty slot
  uint64_t hashes;   // the low halves of both hashes
};
constexpr size_t recent_names_size = 1024;

// Set once at start-up: the directories searched for included varkfiles
// (the -I ones, then the defaults that exist), null-terminated.
const char** include_search_path;

// Run state.
conditionals toplevel_conditionals;
conditionals* current_conditionals = &toplevel_conditionals;  // the read's
dep* read_varkfiles;         // every varkfile read or tried, newest first
unsigned int include_depth;  // varkfiles being read
size_t nested_text_held;     // the text the reads in progress hold
// The scratch buffer in which parse_file_seq builds each name; only grows.
char* name_buffer;
size_t name_buffer_size;

// Speed memories, each checked or kept true where it is used, so that
// zeroing the record changes no result. deps_tails holds a link near the
// end of each long prerequisite chain, so that appending the prerequisites
// of many separate rules for one target stays linear (a chain that is
// replaced is forgotten; the map lives for the run). recent_names holds
// cached copies of recently made names by a digest of their hashes, so
// that a name met again and again (a header many rules name) is found
// without a string cache lookup; the hashes tell most other names apart
// without comparing texts, and a slot is simply overwritten.
struct memories {
  std::unordered_map<file*, dep*>* deps_tails;
  recent_name recent_names[recent_names_size];
} memory;

// ===========================================================================
// Line input

// The input of one read: a whole varkfile loaded into memory, or a string
// handed to eval. Logical lines are cut out of the storage in place; the
// text of a line only ever moves towards the front, so one pass over the
// storage delivers every line.
struct ebuffer {
  char* buffer;    // start of the logical line most recently returned
  char* bufnext;   // where the next logical line begins
  char* bufstart;  // start of the storage
  size_t size;     // bytes of input at bufstart (a terminator follows)
  bool from_file;  // physical lines are counted and carriage returns dropped
  floc loc;        // the name read and the line number of the current line
  // The first NUL byte of the input not yet read past (the end when there
  // is none), or null before it was looked for. Input not yet read is
  // never moved, so one search serves every line up to it.
  char* next_nul;
};

// The number of backslashes directly before end, not looking before start.
size_t backslashes_before(const char* start, const char* end) {
  const char* p = end;
  while (p > start && p[-1] == '\\') --p;
  return static_cast<size_t>(end - p);
}

// String input: the next logical line, ending at the first newline that is
// not escaped by an odd number of backslashes. Returns 0 for every line (a
// string keeps the line number it was given) and -1 at the end.
long readstring(ebuffer* eb) {
  char* end = eb->bufstart + eb->size;
  if (eb->bufnext >= end) return -1;
  char* line = eb->bufnext;
  eb->buffer = line;
  char* search = line;
  for (;;) {
    char* nl = static_cast<char*>(memchr(search, '\n', end - search));
    if (nl == nullptr) {
      eb->bufnext = end + 1;
      return 0;
    }
    if (backslashes_before(search, nl) % 2 == 0) {
      *nl = '\0';
      eb->bufnext = nl + 1;
      return 0;
    }
    search = nl + 1;
  }
}

// File input: the next logical line, with continuation newlines kept in the
// text and the final newline replaced by a terminator. Returns the number of
// physical lines consumed, or -1 at the end of the input. A carriage return
// before a newline is dropped. A NUL byte ends its physical line and the
// logical line with a warning: what follows it on that line is ignored.
long readline(ebuffer* eb) {
  if (!eb->from_file) return readstring(eb);
  char* end = eb->bufstart + eb->size;
  char* in = eb->bufnext;
  if (in >= end) return -1;
  char* line = in;
  char* out = in;
  long lines = 0;
  eb->buffer = line;
  while (in < end) {
    char* nl = static_cast<char*>(memchr(in, '\n', end - in));
    char* pend = nl != nullptr ? nl : end;
    if (eb->next_nul == nullptr || eb->next_nul < in) {
      eb->next_nul = static_cast<char*>(memchr(in, '\0', end - in));
      if (eb->next_nul == nullptr) eb->next_nul = end;
    }
    char* nul = eb->next_nul < pend ? eb->next_nul : nullptr;
    char* stop = nul != nullptr ? nul : pend;
    size_t len = static_cast<size_t>(stop - in);
    if (out != in) memmove(out, in, len);
    out += len;
    ++lines;
    if (nul != nullptr) {
      floc where = {eb->loc.filenm, eb->loc.lineno + lines - 1};
      error(&where, _("warning: NUL character seen; rest of line ignored"));
      *out = '\0';
      eb->bufnext = nl != nullptr ? nl + 1 : end;
      return lines;
    }
    if (nl == nullptr) break;
    if (out > line && out[-1] == '\r') --out;
    if (backslashes_before(line, out) % 2 == 0) {
      *out = '\0';
      eb->bufnext = nl + 1;
      return lines;
    }
    *out++ = '\n';
    in = nl + 1;
  }
  *out = '\0';
  eb->bufnext = end;
  return lines;
}

// ===========================================================================
// Conditionals

enum conditional_kind { c_ifdef, c_ifndef, c_ifeq, c_ifneq, c_else, c_endif };

struct conditional_name {
  const char* name;
  size_t len;
  conditional_kind kind;
};

const conditional_name conditional_names[] = {
    {"ifdef", 5, c_ifdef}, {"ifndef", 6, c_ifndef}, {"ifeq", 4, c_ifeq},
    {"ifneq", 5, c_ifneq}, {"else", 4, c_else},     {"endif", 5, c_endif},
};

conditionals* install_conditionals(conditionals* fresh) {
  conditionals* save = current_conditionals;
  *fresh = {};
  current_conditionals = fresh;
  return save;
}

void restore_conditionals(conditionals* saved) {
  free(current_conditionals->ignoring);
  free(current_conditionals->seen_else);
  current_conditionals = saved;
}

int any_ignoring() {
  for (unsigned int i = 0; i < current_conditionals->if_cmds; ++i)
    if (current_conditionals->ignoring[i]) return 1;
  return 0;
}

void push_conditional() {
  conditionals* c = current_conditionals;
  if (c->if_cmds == c->allocated) {
    c->allocated += 5;
    c->ignoring = static_cast<char*>(xrealloc(c->ignoring, c->allocated));
    c->seen_else = static_cast<char*>(xrealloc(c->seen_else, c->allocated));
  }
  c->ignoring[c->if_cmds] = 0;
  c->seen_else[c->if_cmds] = 0;
  ++c->if_cmds;
}

// Splits the arguments of ifeq/ifneq in place. Returns false when they are
// malformed; otherwise *arg1 and *arg2 are the raw texts and *rest what
// follows the closing parenthesis or quote.
bool split_ifeq_args(char* line, char** arg1, char** arg2, char** rest) {
  if (*line == '(') {
    char* s1 = ++line;
    int count = 0;
    for (; *line != '\0'; ++line) {
      if (*line == '(')
        ++count;
      else if (*line == ')')
        --count;
      else if (*line == ',' && count <= 0)
        break;
    }
    if (*line != ',') return false;
    char* e = line;
    while (e > s1 && is_blank(e[-1])) --e;
    *e = '\0';
    line = next_token(line + 1);
    char* s2 = line;
    count = 0;
    for (; *line != '\0'; ++line) {
      if (*line == '(') {
        ++count;
      } else if (*line == ')') {
        if (count == 0) break;
        --count;
      }
    }
    if (*line != ')') return false;
    *line++ = '\0';
    *arg1 = s1;
    *arg2 = s2;
    *rest = line;
    return true;
  }
  for (int i = 0; i < 2; ++i) {
    if (*line != '"' && *line != '\'') return false;
    char quote = *line++;
    char* s = line;
    line = strchr(line, quote);
    if (line == nullptr) return false;
    *line++ = '\0';
    (i == 0 ? *arg1 : *arg2) = s;
    if (i == 0) line = next_token(line);
  }
  *rest = line;
  return true;
}

// Whether the condition of a freshly pushed ifdef/ifndef/ifeq/ifneq level
// means its lines are skipped: 1 or 0, or -1 for malformed arguments.
int evaluate_condition(conditional_kind kind, const char* name, char* args,
                       const floc* flocp) {
  if (kind == c_ifdef || kind == c_ifndef) {
    char* var = allocated_variable_expand(args);
    char* word = next_token(var);
    char* word_end = end_of_token(word);
    if (*next_token(word_end) != '\0') {
      free(var);
      return -1;
    }
    variable* v = lookup_variable(word, static_cast<size_t>(word_end - word));
    bool defined = v != nullptr && v->value[0] != '\0';
    free(var);
    return defined == (kind == c_ifndef) ? 1 : 0;
  }
  char* arg1;
  char* arg2;
  char* rest;
  if (!split_ifeq_args(args, &arg1, &arg2, &rest)) return -1;
  if (*next_token(rest) != '\0')
    error(flocp, _("Extraneous text after `%s' directive"), name);
  char* first = allocated_variable_expand(arg1);
  char* second = variable_expand(arg2);
  bool equal = strcmp(first, second) == 0;
  free(first);
  return equal == (kind == c_ifneq) ? 1 : 0;
}

int conditional_line(char* line, size_t len, const floc* flocp);

// "else" on the innermost level o, optionally followed by another
// conditional that selects this branch.
void conditional_else(char* args, const floc* flocp) {
  conditionals* c = current_conditionals;
  unsigned int o = c->if_cmds - 1;
  if (c->seen_else[o]) fatal(flocp, _("only one `else' per conditional"));
  c->ignoring[o] = c->ignoring[o] == 1 ? 0 : 2;
  if (*args == '\0') {
    c->seen_else[o] = 1;
    return;
  }
  size_t wlen = static_cast<size_t>(end_of_token(args) - args);
  bool nested_word = (wlen == 4 && memcmp(args, "else", 4) == 0) ||
                     (wlen == 5 && memcmp(args, "endif", 5) == 0);
  int r = nested_word ? -2 : conditional_line(args, wlen, flocp);
  if (r < 0) {
    error(flocp, _("Extraneous text after `%s' directive"), "else");
    // A malformed inner directive has pushed its level: drop it, and let
    // the line count as a plain else.
    if (r == -1) --c->if_cmds;
    c->seen_else[o] = 1;
    return;
  }
  if (c->ignoring[o] < 2) c->ignoring[o] = c->ignoring[o + 1];
  --c->if_cmds;
}

// Interprets line as a conditional directive whose first word is len bytes
// long. Returns -2 when it is no conditional, -1 when it is malformed, else
// 1 when lines are now skipped and 0 when they are interpreted.
int conditional_line(char* line, size_t len, const floc* flocp) {
  const conditional_name* cn = nullptr;
  for (const conditional_name& n : conditional_names)
    if (n.len == len && memcmp(n.name, line, len) == 0) cn = &n;
  if (cn == nullptr) return -2;
  char* args = next_token(line + len);
  conditionals* c = current_conditionals;
  switch (cn->kind) {
    case c_endif:
      if (*args != '\0')
        error(flocp, _("Extraneous text after `%s' directive"), cn->name);
      if (c->if_cmds == 0) fatal(flocp, _("extraneous `%s'"), cn->name);
      --c->if_cmds;
      return any_ignoring();
    case c_else:
      if (c->if_cmds == 0) fatal(flocp, _("extraneous `%s'"), cn->name);
      conditional_else(args, flocp);
      return any_ignoring();
    default:
      break;
  }
  bool outer_skipping = any_ignoring();
  push_conditional();
  unsigned int o = c->if_cmds - 1;
  if (outer_skipping) {
    c->ignoring[o] = 1;
    return 1;
  }
  int r = evaluate_condition(cn->kind, cn->name, args, flocp);
  if (r < 0) return -1;
  c->ignoring[o] = static_cast<char>(r);
  return any_ignoring();
}

// ===========================================================================
// Statement evaluation state

struct vmodifiers {
  bool assign_v;
  bool define_v;
  bool undefine_v;
  bool export_v;
  bool override_v;
  bool private_v;
};

// The state of one evaluation (one varkfile or one string): the pending
// rule and the conditional skipping.
struct eval_state {
  ebuffer* ebuf;
  int set_default;
  std::vector<char> collapsed;  // scratch copy of the current line
  std::vector<char> commands;   // recipe text of the pending rule
  size_t commands_idx;
  uint64_t cmds_started;
  uint64_t tgts_started;
  int ignoring;
  bool in_ignored_define;
  bool no_targets;
  nameseq* filenames;           // targets of the pending rule
  char* depstr;                 // its prerequisite text (in deps_text), or null
  std::vector<char> deps_text;  // storage of depstr
  std::string line_copy;        // scratch copy of a part of a rule line
  int two_colon;
  const char* pattern;  // static target pattern, or null
  const char* pattern_percent;
};

bool word_is(const char* word, size_t len, const char* name) {
  return strlen(name) == len && memcmp(word, name, len) == 0;
}

// Scans line for the modifiers of an assignment (export, override, private,
// define, undefine). Returns where the variable name (or the text after
// define/undefine) begins, with vmod->assign_v set, or the first non-blank
// of the line with no flag set when the line is no assignment.
char* parse_var_assignment(char* line, vmodifiers* vmod) {
  *vmod = {};
  char* p = next_token(line);
  if (*p == '\0') return p;
  char* start = p;
  // Without an "=" no definition can be found, only define or undefine.
  bool has_equals = strchr(p, '=') != nullptr;
  for (;;) {
    variable_flavor flavor;
    if (has_equals && parse_variable_definition(p, &flavor) != nullptr) break;
    // The one modifier the word can be, by its first letter; the word is
    // that modifier when it is followed by a blank or the end.
    const char* mod;
    size_t wl;
    switch (*p) {
      case 'e':
        mod = "export";
        wl = 6;
        break;
      case 'o':
        mod = "override";
        wl = 8;
        break;
      case 'p':
        mod = "private";
        wl = 7;
        break;
      case 'd':
        mod = "define";
        wl = 6;
        break;
      case 'u':
        mod = "undefine";
        wl = 8;
        break;
      default:
        mod = nullptr;
        wl = 0;
        break;
    }
    // The second letter tells most other words apart without a call.
    if (mod == nullptr || p[1] != mod[1] || strncmp(p, mod, wl) != 0 ||
        (p[wl] != '\0' && !is_blank(p[wl]))) {
      *vmod = {};
      return start;
    }
    char* e = p + wl;
    if (word_is(p, wl, "export")) {
      vmod->export_v = true;
    } else if (word_is(p, wl, "override")) {
      vmod->override_v = true;
    } else if (word_is(p, wl, "private")) {
      vmod->private_v = true;
    } else if (word_is(p, wl, "define") || word_is(p, wl, "undefine")) {
      (wl == 6 ? vmod->define_v : vmod->undefine_v) = true;
      p = next_token(e);
      break;
    } else {
      *vmod = {};
      return start;
    }
    p = next_token(e);
    if (*p == '\0') {
      *vmod = {};
      return start;
    }
  }
  vmod->assign_v = true;
  return p;
}

// ===========================================================================
// define, undefine

// The expanded variable name of a define/undefine line, trimmed of blanks,
// in an allocated buffer (*to_free). Empty is fatal at flocp.
char* expanded_define_name(const char* text, const floc* flocp,
                           char** to_free) {
  char* var = allocated_variable_expand(text);
  char* name = next_token(var);
  if (*name == '\0') fatal(flocp, _("empty variable name"));
  char* e = name + strlen(name);
  while (e > name && is_blank(e[-1])) --e;
  *e = '\0';
  *to_free = var;
  return name;
}

// The directive word at the start of line (after blanks): only when it is
// followed by a blank or the end.
bool starts_with_directive(const char* line, const char* word, size_t len,
                           const char** after) {
  const char* p = next_token(line);
  if (strncmp(p, word, len) != 0 || (p[len] != '\0' && !is_blank(p[len])))
    return false;
  *after = p + len;
  return true;
}

variable* do_define(char* name, variable_origin origin, ebuffer* ebuf) {
  floc defstart = ebuf->loc;
  variable_flavor flavor = f_recursive;
  char* op_end = parse_variable_definition(name, &flavor);
  if (op_end != nullptr) {
    if (*next_token(op_end) != '\0')
      error(&defstart, _("extraneous text after `define' directive"));
    op_end[flavor == f_recursive ? -1 : -2] = '\0';
  } else {
    flavor = f_recursive;
  }
  char* to_free;
  char* var = expanded_define_name(name, &defstart, &to_free);

  std::string body;
  int nlevels = 1;
  for (;;) {
    long nlines = readline(ebuf);
    if (nlines < 0)
      fatal(&defstart, _("missing `endef', unterminated `define'"));
    ebuf->loc.lineno += static_cast<uint64_t>(nlines);
    char* line = ebuf->buffer;
    collapse_continuations(line);
    const char* after;
    if (line[0] != cmd_prefix) {
      if (starts_with_directive(line, "define", 6, &after)) {
        ++nlevels;
      } else if (starts_with_directive(line, "endef", 5, &after)) {
        std::string tail(after);
        remove_comments(tail.data());
        if (*next_token(tail.c_str()) != '\0')
          error(&ebuf->loc, _("extraneous text after `endef' directive"));
        if (--nlevels == 0) break;
      }
    }
    body.append(line);
    body.push_back('\n');
  }
  if (!body.empty()) body.pop_back();
  variable* v =
      do_variable_definition(&defstart, var, body.c_str(), origin, flavor, 0);
  free(to_free);
  return v;
}

void do_undefine(char* name, variable_origin origin, ebuffer* ebuf) {
  char* to_free;
  char* var = expanded_define_name(name, &ebuf->loc, &to_free);
  undefine_variable_in_set(var, strlen(var), origin, nullptr);
  free(to_free);
}

// ===========================================================================
// Recording rules and target-specific variables

// Chains of fewer links than this are walked to their end; the tails of
// longer ones are remembered.
constexpr size_t short_chain = 16;

void append_deps(file* f, dep* deps) {
  dep* tail;
  size_t walked = 0;
  if (f->deps == nullptr) {
    f->deps = deps;
    tail = deps;
  } else {
    tail = f->deps;
    if (memory.deps_tails != nullptr) {
      auto it = memory.deps_tails->find(f);
      if (it != memory.deps_tails->end()) tail = it->second;
    }
    for (; tail->next != nullptr; tail = tail->next) ++walked;
    tail->next = deps;
  }
  for (; tail->next != nullptr; tail = tail->next) ++walked;
  if (walked < short_chain) return;
  if (memory.deps_tails == nullptr)
    memory.deps_tails = new std::unordered_map<file*, dep*>;
  (*memory.deps_tails)[f] = tail;
}

void forget_deps_tail(file* f) {
  if (memory.deps_tails != nullptr) memory.deps_tails->erase(f);
}

// Releases one element of a rule's target chain.
void free_target_element(nameseq* ns) { free_dep(reinterpret_cast<dep*>(ns)); }

// A new recipe record for text of length len, first line at lineno.
commands* new_commands(const char* text, size_t len, const floc* flocp,
                       uint64_t lineno) {
  // Recipes live until exit.
  commands* cmds = static_cast<commands*>(xcalloc_lasting(sizeof(commands)));
  cmds->fileinfo.filenm = flocp->filenm;
  cmds->fileinfo.lineno = lineno;
  cmds->commands = xstrndup_lasting(text, len);
  return cmds;
}

void record_pattern_rule(nameseq* filenames, const char* first_percent,
                         int two_colon, dep* deps, commands* cmds,
                         const floc* flocp) {
  unsigned int n = 0;
  for (nameseq* ns = filenames; ns != nullptr; ns = ns->next) ++n;
  // Ownership of both arrays passes to the rule.
  const char** targets =
      static_cast<const char**>(xmalloc(size_mul(n, sizeof(char*))));
  const char** percents =
      static_cast<const char**>(xmalloc(size_mul(n, sizeof(char*))));
  unsigned int i = 0;
  for (nameseq* ns = filenames; ns != nullptr; ++i) {
    const char* percent =
        i == 0 ? first_percent : find_percent_cached(&ns->name);
    if (percent == nullptr) fatal(flocp, _("mixed implicit and normal rules"));
    targets[i] = ns->name;
    percents[i] = percent;
    nameseq* next = ns->next;
    free_target_element(ns);
    ns = next;
  }
  create_pattern_rule(targets, percents, n, two_colon, deps, cmds, 1);
}

// The part of name matched by the "%" of pattern, or the whole name when it
// does not match.
const char* static_stem(const char* pattern, const char* percent,
                        const char* name) {
  size_t prefix = static_cast<size_t>(percent - pattern);
  size_t suffix = strlen(percent + 1);
  size_t len = strlen(name);
  if (!pattern_matches(pattern, percent, name) || len < prefix + suffix)
    return strcache_add(name);
  return strcache_add_len(name + prefix, len - prefix - suffix);
}

// Enters one explicit target of a single-colon rule and gives it the recipe.
// Like the two below, it takes a cached name: the names of a parsed chain.
file* enter_single_colon_target(const char* name, commands* cmds,
                                const dep* this_deps, const floc* flocp) {
  file* f = enter_file(name);
  if (f->double_colon != nullptr)
    fatal(flocp, _("target file `%s' has both : and :: entries"), f->name);
  if (cmds != nullptr && cmds == f->cmds) {
    error(flocp, _("target `%s' given more than once in the same rule."),
          f->name);
  } else if (cmds != nullptr) {
    if (f->cmds != nullptr && f->is_target) {
      error(&cmds->fileinfo, _("warning: overriding recipe for target `%s'"),
            f->name);
      error(&f->cmds->fileinfo,
            _("warning: ignoring old recipe for target `%s'"), f->name);
    }
    f->cmds = cmds;
  }
  if (f->name[0] != '.') return f;
  if (strcmp(f->name, ".DEFAULT") == 0 && this_deps == nullptr &&
      cmds == nullptr)
    f->cmds = nullptr;
  if (strcmp(f->name, ".SUFFIXES") == 0 && this_deps == nullptr) {
    free_dep_chain(f->deps);
    f->deps = nullptr;
    forget_deps_tail(f);
  }
  return f;
}

file* enter_double_colon_target(const char* name, commands* cmds,
                                const floc* flocp) {
  file* existing = lookup_file(name);
  if (existing != nullptr && existing->is_target &&
      existing->double_colon == nullptr)
    fatal(flocp, _("target file `%s' has both : and :: entries"),
          existing->name);
  file* f = enter_file(name);
  if (f->double_colon == nullptr) f->double_colon = f;
  f->cmds = cmds;
  return f;
}

void note_special_target(const char* name) {
  if (name[0] != '.') return;
  if (strcmp(name, ".POSIX") == 0) {
    posix_pedantic = 1;
    define_variable(".SHELLFLAGS", 11, "-ec", o_default, 0);
  } else if (strcmp(name, ".SECONDEXPANSION") == 0) {
    second_expansion = 1;
  } else if (strcmp(name, ".ONESHELL") == 0) {
    one_shell = 1;
  }
}

// The prerequisites of a rule as a dep chain: one link holding the whole
// text when it awaits the second expansion, else the parsed names (entered
// at once for plain explicit rules). depstr may be changed.
dep* rule_prerequisites(char* depstr, bool entered, bool static_pattern) {
  if (depstr == nullptr) return nullptr;
  if (second_expansion && strchr(depstr, '$') != nullptr) {
    dep* d = alloc_dep();
    d->name = xstrdup(depstr);
    d->need_2nd_expansion = 1;
    d->staticpattern = static_pattern;
    return d;
  }
  return entered ? enter_split_prereqs(depstr) : split_prereqs(depstr);
}

// Turns a complete rule into database entries: a pattern rule when the
// targets contain "%", otherwise one file record per target.
void record_files(nameseq* filenames, const char* pattern,
                  const char* pattern_percent, char* depstr,
                  uint64_t cmds_started, const char* commands_text,
                  size_t commands_idx, int two_colon, const floc* flocp) {
  if (snapped_deps)
    fatal(flocp, _("prerequisites cannot be defined in recipes"));
  const char* implicit_percent = find_percent_cached(&filenames->name);
  commands* cmds = commands_idx > 0 ? new_commands(commands_text, commands_idx,
                                                   flocp, cmds_started)
                                    : nullptr;
  dep* deps = rule_prerequisites(
      depstr, implicit_percent == nullptr && pattern == nullptr,
      pattern != nullptr);

  if (implicit_percent != nullptr) {
    if (pattern != nullptr)
      fatal(flocp, _("mixed implicit and static pattern rules"));
    record_pattern_rule(filenames, implicit_percent, two_colon, deps, cmds,
                        flocp);
    return;
  }

  bool deps_used = false;
  for (nameseq* ns = filenames; ns != nullptr;) {
    const char* name = ns->name;
    nameseq* next = ns->next;
    free_target_element(ns);
    ns = next;
    note_special_target(name);

    dep* this_deps = nullptr;
    bool matches =
        pattern == nullptr || pattern_matches(pattern, pattern_percent, name);
    if (!matches) {
      error(flocp, _("target `%s' doesn't match the target pattern"), name);
    } else if (deps != nullptr) {
      this_deps = next == nullptr ? deps : copy_dep_chain(deps);
      if (next == nullptr) deps_used = true;
    }

    file* f = two_colon
                  ? enter_double_colon_target(name, cmds, flocp)
                  : enter_single_colon_target(name, cmds, this_deps, flocp);
    f->is_target = 1;

    if (pattern != nullptr) {
      f->stem = static_stem(pattern, pattern_percent, name);
      if (this_deps != nullptr && this_deps->need_2nd_expansion)
        this_deps->stem = f->stem;
      else if (this_deps != nullptr)
        this_deps = enter_prereqs(this_deps, f->stem);
    }

    if (this_deps != nullptr) {
      if (f->deps != nullptr && cmds != nullptr) {
        dep* last = this_deps;
        while (last->next != nullptr) last = last->next;
        last->next = f->deps;
        f->deps = this_deps;
      } else {
        append_deps(f, this_deps);
      }
    }

    if (next != nullptr && find_percent_cached(&next->name) != nullptr)
      fatal(flocp, _("mixed implicit and normal rules"));
  }
  if (!deps_used) free_dep_chain(deps);
}

// Applies the values given on the command line (or by the environment
// under -e) over a target or pattern variable that is not an override. A
// definition that lost to a stronger one of the target is left alone.
void apply_command_line_precedence(variable* v, variable_origin origin) {
  if (origin == o_override || v->origin != origin) return;
  variable* gv = lookup_variable_in_set(v->name, static_cast<size_t>(v->length),
                                        &global_variable_set);
  if (gv == nullptr ||
      (gv->origin != o_command && gv->origin != o_env_override))
    return;
  // The old text may be the one being expanded.
  release_variable_value(v->value);
  v->value = xstrdup(gv->value);
  v->origin = gv->origin;
  v->recursive = gv->recursive;
  v->append = 0;
  // A pattern definition is applied by its flavour: it becomes a plain
  // definition of the command-line value.
  v->flavor = gv->recursive ? f_recursive : f_simple;
}

variable* record_pattern_var(const char* name, const char* percent, char* defn,
                             variable_origin origin, const floc* flocp) {
  // Parsed before the record is made: a definition that is fatal ("empty
  // variable name") must not leave a half-made record for the -p listing.
  variable parsed{};
  parsed.fileinfo = *flocp;
  if (assign_variable_definition(&parsed, defn) == nullptr) return nullptr;
  pattern_var* p = create_pattern_var(name, percent);
  variable* v = &p->variable;
  v->fileinfo = parsed.fileinfo;
  v->name = parsed.name;
  v->length = parsed.length;
  v->value = parsed.value;
  v->flavor = parsed.flavor;
  v->origin = origin;
  v->value = v->flavor == f_simple ? allocated_variable_expand(v->value)
                                   : xstrdup(v->value);
  // The listing and the command-line precedence read the flavour from here.
  v->recursive = v->flavor != f_simple;
  return v;
}

// The target's own record of the definition, or null when a "?=" found the
// name defined further out and so defined nothing for the target.
variable* record_file_var(const char* name, char* defn, variable_origin origin,
                          const floc* flocp) {
  file* f = lookup_file(name);
  if (f == nullptr)
    f = enter_file(name);
  else if (f->double_colon != nullptr)
    f = f->double_colon;
  initialize_file_variables(f, 1);
  variable_set_list* save = current_variable_set_list;
  current_variable_set_list = f->variables;
  variable* v = try_variable_definition(flocp, defn, origin, 1);
  current_variable_set_list = save;
  if (v == nullptr)
    fatal(flocp, _("Malformed target-specific variable definition"));
  if (lookup_variable_in_set(v->name, static_cast<size_t>(v->length),
                             f->variables->set) != v)
    return nullptr;
  return v;
}

// Defines the assignment defn for each target (or pattern) of the chain,
// which is consumed.
void record_target_var(nameseq* filenames, const char* defn,
                       variable_origin origin, const vmodifiers& vmod,
                       const floc* flocp) {
  std::string work;
  for (nameseq* ns = filenames; ns != nullptr;) {
    const char* name = ns->name;
    nameseq* next = ns->next;
    free_target_element(ns);
    ns = next;
    // Each definition gets a fresh copy: parsing may cut the text.
    work.assign(defn);
    const char* percent = find_percent_cached(&name);
    variable* v =
        percent != nullptr
            ? record_pattern_var(name, percent, work.data(), origin, flocp)
            : record_file_var(name, work.data(), origin, flocp);
    if (v == nullptr) continue;
    v->per_target = 1;
    v->private_var = vmod.private_v;
    v->export_ = vmod.export_v ? v_export : v_default;
    apply_command_line_precedence(v, origin);
  }
}

// ===========================================================================
// Statement evaluation

void record_waiting_files(eval_state* st) {
  if (st->filenames != nullptr) {
    floc loc = {st->ebuf->loc.filenm, st->tgts_started};
    record_files(st->filenames, st->pattern, st->pattern_percent, st->depstr,
                 st->cmds_started, st->commands.data(), st->commands_idx,
                 st->two_colon, &loc);
    st->filenames = nullptr;
    st->depstr = nullptr;
  }
  st->commands_idx = 0;
  st->no_targets = false;
  st->pattern = nullptr;
  st->pattern_percent = nullptr;
}

void ensure_commands(eval_state* st, size_t need) {
  if (need > st->commands.size()) st->commands.resize(size_mul(need, 2));
}

// A recipe line of the pending rule: without its prefix character, and
// without the prefix that starts each of its continuation lines.
void append_recipe_line(eval_state* st, const char* line) {
  size_t len = strlen(line);
  if (st->commands_idx == 0) st->cmds_started = st->ebuf->loc.lineno;
  ensure_commands(st, size_add(len, st->commands_idx));
  char* out = st->commands.data() + st->commands_idx;
  // Between newlines the text is copied as it is.
  const char* s = line + 1;
  const char* end = line + len;
  for (;;) {
    const char* nl = static_cast<const char*>(memchr(s, '\n', end - s));
    const char* stop = nl != nullptr ? nl + 1 : end;
    memcpy(out, s, stop - s);
    out += stop - s;
    if (nl == nullptr) break;
    s = stop;
    if (*s == cmd_prefix) ++s;
  }
  *out++ = '\n';
  st->commands_idx = static_cast<size_t>(out - st->commands.data());
}

void set_recipe_text(eval_state* st, const std::string& text) {
  st->commands_idx = 0;
  st->cmds_started = st->ebuf->loc.lineno;
  ensure_commands(st, size_add(text.size(), 2));
  memcpy(st->commands.data(), text.data(), text.size());
  st->commands[text.size()] = '\n';
  st->commands_idx = text.size() + 1;
}

// Whether name is a known suffix, or the name of a suffix rule.
bool names_suffix_rule(const char* name) {
  if (suffix_file == nullptr) return false;
  size_t nlen = strlen(name);
  for (dep* d = suffix_file->deps; d != nullptr; d = d->next) {
    const char* s = dep_name_of(d);
    if (s[0] != '.' && strcmp(name, s) == 0) return true;
    size_t slen = strlen(s);
    if (nlen <= slen || strcmp(name + nlen - slen, s) != 0) continue;
    for (dep* d2 = suffix_file->deps; d2 != nullptr; d2 = d2->next) {
      const char* s2 = dep_name_of(d2);
      if (strlen(s2) == nlen - slen && strncmp(name, s2, nlen - slen) == 0)
        return true;
    }
  }
  return false;
}

void maybe_set_default_goal(const nameseq* targets) {
  static constexpr hashed_name goal_name = constant_name(".DEFAULT_GOAL", 13);
  variable* goal = lookup_variable_in_set(goal_name, &global_variable_set);
  if (goal != nullptr && goal->value[0] != '\0') return;
  for (const nameseq* ns = targets; ns != nullptr; ns = ns->next) {
    const char* name = ns->name;
    if (strchr(name, '%') != nullptr) return;
    if (name[0] == '.' && strchr(name, '/') == nullptr) continue;
    if (names_suffix_rule(name)) continue;
    define_variable_global(".DEFAULT_GOAL", 13, name, o_file, 0, nullptr);
    return;
  }
}

// The first ":" of text that is not escaped by an odd number of
// backslashes, or null.
char* unescaped_colon(char* text) {
  for (char* p = strchr(text, ':'); p != nullptr; p = strchr(p + 1, ':'))
    if (backslashes_before(text, p) % 2 == 0) return p;
  return nullptr;
}

char* buffer_end(size_t off) {
  return variable_buffer + off + strlen(variable_buffer + off);
}

// Expands the word of wlen bytes at wbeg into the expansion buffer at at
// (its start when null) and returns the offset of the expansion. *plain
// says that the word holds none of "$;:\\": it is then copied as it is,
// the expansion it equals, and holds no ";" or ":" to look for.
size_t expand_rule_word(char* at, const char* wbeg, size_t wlen, bool* plain) {
  *plain = strcspn(wbeg, "$;:\\") >= wlen;
  if (!*plain)
    return static_cast<size_t>(
        variable_expand_string(at, wbeg, static_cast<int64_t>(wlen)) -
        variable_buffer);
  // The depth check every expansion makes.
  enter_nesting();
  leave_nesting();
  if (at == nullptr) at = initialize_variable_output();
  size_t off = static_cast<size_t>(at - variable_buffer);
  variable_buffer_output(variable_buffer_output(at, wbeg, wlen), "", 1);
  return off;
}

// The rule-line words up to the rule's colon, expanded word by word into
// the expansion buffer so that a target-specific assignment after the colon
// stays unexpanded. Returns the offset of the colon, or SIZE_MAX when there
// is none; *raw is advanced past what was expanded. A ";" that comes out of
// an expansion starts the recipe (*recipe).
size_t expand_to_colon(char* wbeg, size_t wlen, char** raw, bool* have_recipe,
                       std::string* recipe) {
  *raw = wbeg + wlen;
  bool plain;
  size_t step = expand_rule_word(nullptr, wbeg, wlen, &plain);
  for (;;) {
    if (!*have_recipe && !plain) {
      char* semi = find_char_unquote(variable_buffer + step, ';', 0, 0, 0);
      if (semi != nullptr) {
        size_t semi_off = static_cast<size_t>(semi - variable_buffer);
        variable_expand_string(buffer_end(step), *raw, -1);
        *raw += strlen(*raw);
        variable_buffer[semi_off] = '\0';
        *recipe = variable_buffer + semi_off + 1;
        *have_recipe = true;
      }
    }
    char* colon = plain
                      ? nullptr
                      : find_char_unquote(variable_buffer + step, ':', 0, 0, 0);
    if (colon != nullptr) return static_cast<size_t>(colon - variable_buffer);
    vark_word_type wtype = get_next_mword(*raw, nullptr, &wbeg, &wlen);
    if (wtype == w_eol) return SIZE_MAX;
    *raw = wbeg + wlen;
    char* end = variable_buffer_output(buffer_end(step), " ", 1);
    if (wtype == w_colon || wtype == w_dcolon) {
      // The rule's colon itself: it expands to itself, holds no ";" and
      // is found at once. Its offset is taken before the appends, which
      // may move the buffer.
      size_t colon_off = static_cast<size_t>(end - variable_buffer);
      variable_buffer_output(variable_buffer_output(end, wbeg, wlen), "", 1);
      return colon_off;
    }
    step = expand_rule_word(end, wbeg, wlen, &plain);
  }
}

// The target pattern of a static pattern rule at the start of text (before
// its unescaped ":"), or null when there is none; *rest is set to the
// prerequisites after it.
const char* static_target_pattern(char* text, const char** percent, char** rest,
                                  const floc* flocp) {
  *rest = text;
  if (unescaped_colon(text) == nullptr) return nullptr;
  char* p = text;
  nameseq* target =
      parse_file_seq(&p, sizeof(nameseq), ':', nullptr, NAMESEQ_NO_GLOB);
  if (*p == ':') ++p;
  *rest = p;
  if (target == nullptr) fatal(flocp, _("missing target pattern"));
  if (target->next != nullptr) fatal(flocp, _("multiple target patterns"));
  const char* pattern = target->name;
  free(target);
  *percent = find_percent_cached(&pattern);
  if (*percent == nullptr) fatal(flocp, _("target pattern contains no `%%'"));
  return pattern;
}

// A copy of text without its leading and trailing white space in *storage
// (grown as needed), or null when nothing remains.
char* trimmed_copy(const char* text, std::vector<char>* storage) {
  while (is_space(*text)) ++text;
  const char* e = text + strlen(text);
  while (e > text && is_space(e[-1])) --e;
  if (e == text) return nullptr;
  size_t len = static_cast<size_t>(e - text);
  if (storage->size() <= len) storage->resize(size_add(len, 1));
  memcpy(storage->data(), text, len);
  (*storage)[len] = '\0';
  return storage->data();
}

// Makes the rule read from a line the pending one: its targets, the text of
// its prerequisites, its static pattern and the recipe given on the line.
void record_rule(eval_state* st, nameseq* targets, const char* rest,
                 int two_colon, const char* pattern, const char* percent,
                 bool have_recipe, const std::string& recipe) {
  st->filenames = targets;
  st->depstr = trimmed_copy(rest, &st->deps_text);
  st->two_colon = two_colon;
  st->pattern = pattern;
  st->pattern_percent = percent;
  st->commands_idx = 0;
  if (have_recipe) set_recipe_text(st, recipe);
  if (st->set_default) maybe_set_default_goal(targets);
}

// A rule line (or a target-specific assignment) in the raw line; plain
// says that it holds neither a newline nor a "#".
void eval_rule_line(eval_state* st, char* line, bool plain) {
  const floc* flocp = &st->ebuf->loc;
  record_waiting_files(st);
  st->tgts_started = flocp->lineno;

  // A plain line without a ";" has neither recipe nor comment to cut.
  char* cmdleft = plain && strchr(line, ';') == nullptr
                      ? nullptr
                      : find_char_unquote(line, ';', '#', 0, 1);
  char* semip = nullptr;
  if (cmdleft != nullptr && *cmdleft == '#') {
    *cmdleft = '\0';
    cmdleft = nullptr;
  } else if (cmdleft != nullptr) {
    semip = cmdleft;
    *cmdleft++ = '\0';
  }
  if (!plain) collapse_continuations(line);

  char* wbeg;
  size_t wlen;
  vark_word_type wtype = get_next_mword(line, nullptr, &wbeg, &wlen);
  if (wtype == w_eol) {
    if (cmdleft != nullptr) fatal(flocp, _("missing rule before recipe"));
    return;
  }
  if (wtype == w_colon || wtype == w_dcolon) {
    st->no_targets = true;
    return;
  }

  bool have_recipe = cmdleft != nullptr;
  std::string recipe = have_recipe ? cmdleft : "";
  char* raw;
  size_t colon_off = expand_to_colon(wbeg, wlen, &raw, &have_recipe, &recipe);

  size_t start = 0;
  while (is_space(variable_buffer[start])) ++start;
  if (colon_off == SIZE_MAX) {
    if (variable_buffer[start] != '\0') {
      bool tab_hint = cmd_prefix != '\t' || strncmp(line, "        ", 8) == 0;
      fatal(flocp, _("missing separator%s"),
            tab_hint ? _(" (did you mean TAB instead of 8 spaces?)") : "");
    }
    return;
  }

  variable_buffer[colon_off] = '\0';
  char* tp = variable_buffer + start;
  // The elements are pooled links, released one by one as the rule is
  // recorded (free_target_element).
  nameseq* targets =
      parse_file_seq(&tp, sizeof(dep), 0, nullptr, NAMESEQ_POOLED);
  variable_buffer[colon_off] = ':';
  if (targets == nullptr) {
    st->no_targets = true;
    return;
  }

  size_t rest_off = colon_off + 1;
  int two_colon = 0;
  if (variable_buffer[rest_off] == ':') {
    two_colon = 1;
    ++rest_off;
  }
  size_t raw_off = static_cast<size_t>(buffer_end(rest_off) - variable_buffer);
  bool have_raw = *raw != '\0';
  if (have_raw)
    variable_buffer_output(variable_buffer + raw_off, raw, strlen(raw) + 1);

  // Most prerequisite texts hold none of "=;:$" and start with no
  // modifier letter: then they are no assignment, hold no recipe, no
  // escape to reduce, nothing to expand and no target pattern.
  char* after = variable_buffer + rest_off;
  char first = *next_token(after);
  if (after[strcspn(after, "=;:$")] == '\0' && first != '\0' &&
      strchr("eopdu", first) == nullptr) {
    st->no_targets = false;
    record_rule(st, targets, after, two_colon, nullptr, nullptr, have_recipe,
                recipe);
    return;
  }

  vmodifiers vmod;
  char* defn = parse_var_assignment(variable_buffer + rest_off, &vmod);
  if (vmod.assign_v) {
    std::string& text = st->line_copy;
    text.assign(defn);
    if (semip != nullptr) {
      collapse_continuations(semip + 1);
      text += ';';
      text += semip + 1;
    }
    record_target_var(targets, text.c_str(),
                      vmod.override_v ? o_override : o_file, vmod, flocp);
    return;
  }

  st->no_targets = false;
  if (have_raw) {
    find_char_unquote(variable_buffer + raw_off, '=', 0, 0, 0);
    // Text without a reference expands to itself.
    if (strchr(variable_buffer + raw_off, '$') != nullptr) {
      std::string& unexpanded = st->line_copy;
      unexpanded.assign(variable_buffer + raw_off);
      variable_expand_string(variable_buffer + raw_off, unexpanded.c_str(), -1);
    }
    if (!have_recipe) {
      char* semi = find_char_unquote(variable_buffer + raw_off, ';', 0, 0, 0);
      if (semi != nullptr) {
        *semi = '\0';
        recipe = semi + 1;
        have_recipe = true;
      }
    }
  }

  char* rest;
  const char* percent = nullptr;
  const char* pattern =
      static_target_pattern(variable_buffer + rest_off, &percent, &rest, flocp);
  record_rule(st, targets, rest, two_colon, pattern, percent, have_recipe,
              recipe);
}

void eval_export_directive(eval_state* st, bool exporting, char* args) {
  if (*args == '\0') {
    export_all_variables = exporting;
    return;
  }
  char* names = allocated_variable_expand(args);
  const char* p = names;
  size_t len;
  while (char* w = find_next_token(&p, &len)) {
    variable* v = lookup_variable(w, len);
    if (v == nullptr)
      v = define_variable_in_set(w, len, "", o_file, 0,
                                 current_variable_set_list->set,
                                 &st->ebuf->loc);
    set_variable_export(v, exporting ? v_export : v_noexport);
  }
  free(names);
}

void eval_vpath_directive(char* args) {
  char* text = allocated_variable_expand(args);
  const char* p = text;
  size_t len;
  char* pat = find_next_token(&p, &len);
  if (pat == nullptr) {
    construct_vpath_list(nullptr, nullptr);
  } else {
    char* pattern = xstrndup(pat, len);
    char* path = next_token(p);
    construct_vpath_list(pattern, *path != '\0' ? path : nullptr);
    free(pattern);
  }
  free(text);
}

void eval_include_directive(eval_state* st, bool noerror, char* args) {
  char* text = allocated_variable_expand(args);
  if (*next_token(text) == '\0') {
    free(text);
    return;
  }
  char* p = text;
  nameseq* files =
      parse_file_seq(&p, sizeof(nameseq), 0, nullptr, NAMESEQ_NO_ARCHIVE);
  free(text);

  conditionals fresh;
  conditionals* save = install_conditionals(&fresh);
  record_waiting_files(st);
  int flags = READ_INCLUDED | READ_NO_TILDE;
  if (noerror) flags |= READ_DONTCARE;
  if (!st->set_default) flags |= READ_NO_DEFAULT_GOAL;
  while (files != nullptr) {
    const char* name = files->name;
    nameseq* next = files->next;
    free(files);
    files = next;
    if (!eval_varkfile(name, flags) && !noerror)
      error(&st->ebuf->loc, "%s: %s", name, strerror(errno));
  }
  restore_conditionals(save);
}

void eval_assignment(eval_state* st, char* p, const vmodifiers& vmod) {
  variable_origin origin = vmod.override_v ? o_override : o_file;
  if (vmod.undefine_v) {
    do_undefine(p, origin, st->ebuf);
    return;
  }
  variable* v = vmod.define_v
                    ? do_define(p, origin, st->ebuf)
                    : try_variable_definition(&st->ebuf->loc, p, origin, 0);
  if (v == nullptr) return;
  if (vmod.export_v) v->export_ = v_export;
  if (vmod.private_v) v->private_var = 1;
}

// The directives that are no conditional. Returns false when the line is
// none of them.
bool eval_directive(eval_state* st, const char* word, size_t wlen, char* args) {
  if (word_is(word, wlen, "export") || word_is(word, wlen, "unexport")) {
    eval_export_directive(st, wlen == 6, args);
  } else if (word_is(word, wlen, "vpath")) {
    eval_vpath_directive(args);
  } else if (word_is(word, wlen, "include") ||
             word_is(word, wlen, "-include") ||
             word_is(word, wlen, "sinclude")) {
    eval_include_directive(st, word[0] != 'i', args);
    return true;
  } else {
    return false;
  }
  record_waiting_files(st);
  return true;
}

// eval_rule_line for the raw line, whose first "#" or newline is at
// line[plain]. A line without ";" or "#" is only joined by the rule reader:
// the joined copy eval_line made is that text already, and is taken in its
// place when it holds no newline.
void eval_rule_text(eval_state* st, char* line, size_t plain) {
  if (line[plain] == '\0') {
    eval_rule_line(st, line, true);
    return;
  }
  char* joined = st->collapsed.data();
  if (line[plain] == '\n' && strpbrk(line, ";#") == nullptr &&
      strchr(joined, '\n') == nullptr) {
    eval_rule_line(st, joined, true);
    return;
  }
  eval_rule_line(st, line, false);
}

// One logical line (not a recipe line of a pending rule).
void eval_line(eval_state* st, char* line) {
  char* p = line;
  size_t plain = strcspn(line, "#\n");
  if (line[plain] != '\0') {
    // Joining and cutting work on a copy: a rule line is read again from
    // the original.
    size_t len = plain + strlen(line + plain);
    if (st->collapsed.size() < len + 1) st->collapsed.resize(size_add(len, 1));
    p = st->collapsed.data();
    memcpy(p, line, len + 1);
    collapse_continuations(p);
    remove_comments(p);
  }
  // Otherwise there is nothing to join or cut, and the line is only read
  // (up to a rule line) where it is.
  while (is_space(*p)) ++p;

  vmodifiers vmod;
  char* after_mods = parse_var_assignment(p, &vmod);
  if (vmod.assign_v) {
    if (st->ignoring) {
      if (vmod.define_v) st->in_ignored_define = true;
      return;
    }
    eval_assignment(st, after_mods, vmod);
    record_waiting_files(st);
    return;
  }
  if (*p == '\0') return;

  // Every conditional and directive (endef too) starts with one of these
  // characters; a line starting otherwise can only be a rule line.
  if (strchr("ieuvs-", *p) == nullptr) {
    if (st->in_ignored_define || st->ignoring) return;
    if (line[0] == cmd_prefix)
      fatal(&st->ebuf->loc, _("recipe commences before first target"));
    eval_rule_text(st, line, plain);
    return;
  }

  // No directive is longer than 8 characters: the length of a longer
  // first word is not needed, and 9 stands for it.
  size_t wlen = 0;
  while (wlen < 9 && p[wlen] != '\0' && !is_blank(p[wlen])) ++wlen;
  char* args = next_token(p + wlen);
  if (st->in_ignored_define) {
    if (word_is(p, wlen, "endef") && (*args == '\0' || *args == '#'))
      st->in_ignored_define = false;
    return;
  }
  int c = conditional_line(p, wlen, &st->ebuf->loc);
  if (c == -1) fatal(&st->ebuf->loc, _("invalid syntax in conditional"));
  if (c != -2) {
    st->ignoring = c;
    return;
  }
  if (st->ignoring) return;
  if (eval_directive(st, p, wlen, args)) return;
  if (line[0] == cmd_prefix)
    fatal(&st->ebuf->loc, _("recipe commences before first target"));
  eval_rule_text(st, line, plain);
}

// Evaluates every line of ebuf. With set_default, the first suitable target
// becomes the default goal.
void eval(ebuffer* ebuf, int set_default) {
  eval_state st{};
  st.ebuf = ebuf;
  st.set_default = set_default;
  st.commands.resize(200);
  st.cmds_started = st.tgts_started = 1;
  long nlines = 0;
  for (;;) {
    ebuf->loc.lineno += static_cast<uint64_t>(nlines);
    nlines = readline(ebuf);
    if (nlines < 0) break;
    char* line = ebuf->buffer;
    if (line[0] == '\0') continue;
    if (line[0] == cmd_prefix && st.no_targets) continue;
    if (line[0] == cmd_prefix && st.filenames != nullptr) {
      if (!st.ignoring) append_recipe_line(&st, line);
      continue;
    }
    eval_line(&st, line);
  }
  if (current_conditionals->if_cmds != 0)
    fatal(&ebuf->loc, _("missing `endif'"));
  record_waiting_files(&st);
}

// ===========================================================================
// Names

uint64_t recent_key(const text_hashes& h) {
  return static_cast<uint64_t>(static_cast<uint32_t>(h.h1)) << 32 |
         static_cast<uint32_t>(h.h2);
}

recent_name* recent_name_slot(const text_hashes& h) {
  uint64_t mix = h.h1 ^ (h.h1 >> 10) ^ (h.h2 << 3);
  return &memory.recent_names[mix % recent_names_size];
}

// strcache_add(name), answered from the recent names when possible.
const char* cache_name(const hashed_name& name) {
  recent_name* slot = recent_name_slot(name.h);
  uint64_t key = recent_key(name.h);
  if (slot->text != nullptr && slot->hashes == key &&
      strcmp(slot->text, name.text) == 0)
    return slot->text;
  *slot = {strcache_add(name), key};
  return slot->text;
}

void ensure_name_buffer(size_t need) {
  if (need <= name_buffer_size) return;
  name_buffer = static_cast<char*>(xrealloc(name_buffer, need));
  name_buffer_size = need;
}

// The end of the name word that starts at p (an unescaped blank, the stop
// character or the end), without changing the text.
const char* peek_word_end(const char* p, int stopchar) {
  size_t backslashes = 0;
  for (; *p != '\0'; ++p) {
    if ((*p == stopchar || is_blank(*p)) && backslashes % 2 == 0) return p;
    backslashes = *p == '\\' ? backslashes + 1 : 0;
  }
  return p;
}

// Copies the name word at p into out without its escaping backslashes (a
// backslash run before a blank or the stop character keeps half of itself,
// and an odd run makes that character part of the word). specials holds
// the blanks, the backslash, the stop character and the wildcard and
// archive characters "?*[(", whose presence is noted in *wild. Returns
// where the word ends in the input, which is left unchanged; *len is the
// copy's length.
char* copy_name_word(char* p, int stopchar, const char* specials, char* out,
                     size_t* len, bool* wild) {
  size_t n = 0;
  size_t run = 0;  // backslashes just copied
  *wild = false;
  for (;;) {
    // A run of characters that are copied as they are.
    size_t k = strcspn(p, specials);
    if (k != 0) {
      memcpy(out + n, p, k);
      n += k;
      p += k;
      run = 0;
    }
    if (*p == '\0') break;
    if (*p == stopchar || is_blank(*p)) {
      n -= (run + 1) / 2;
      bool escaped = run % 2 == 1;
      run = 0;
      if (!escaped) break;
    } else if (*p == '\\') {
      ++run;
    } else {
      run = 0;
      *wild = true;
    }
    out[n++] = *p++;
  }
  out[n] = '\0';
  *len = n;
  return p;
}

// Drops leading "./" and the slashes after it from the word, which must be
// longer than two characters for each step; a word reduced to nothing is
// "./". Returns the new length.
size_t strip_dot_slash(char* word, size_t len) {
  size_t skip = 0;
  while (len - skip > 2 && word[skip] == '.' && word[skip + 1] == '/') {
    skip += 2;
    while (skip < len && word[skip] == '/') ++skip;
  }
  if (skip == 0) return len;
  if (skip == len) {
    memcpy(word, "./", 3);
    return 2;
  }
  memmove(word, word + skip, len - skip + 1);
  return len - skip;
}

// Whether a word after p (up to the stop character or the end) ends with
// ")", which makes the word before p open an archive group.
bool group_closes_later(const char* p, int stopchar) {
  for (;;) {
    while (is_blank(*p)) ++p;
    if (*p == '\0' || *p == stopchar) return false;
    const char* e = peek_word_end(p, stopchar);
    if (e[-1] == ')') return true;
    p = e;
  }
}

// Stores the name, whose NUL is at name[length], or its cached copy in the
// element ns; the hashed name of what is stored goes to hashes when that
// is not null.
nameseq* new_name_element_at(nameseq* ns, const char* name, size_t length,
                             int flags, name_hashes* hashes) {
  if (flags & NAMESEQ_NO_CACHE) {
    ns->name = xstrdup(name);
    if (hashes != nullptr) hashes->add(hashed_name(ns->name, length));
    return ns;
  }
  hashed_name n(name, length);
  if (hashes == nullptr) {
    ns->name = strcache_add(n);
    return ns;
  }
  ns->name = cache_name(n);
  hashes->add(hashed_name(ns->name, length, n.h));
  return ns;
}

// A zero-filled element of size bytes, a pooled link under NAMESEQ_POOLED.
nameseq* new_blank_element(size_t size, int flags) {
  if (flags & NAMESEQ_POOLED)
    return reinterpret_cast<nameseq*>(alloc_dep_pooled());
  // Short-lived elements are often released just before: malloc may hand
  // the same block back at once, which calloc would not.
  auto* ns = static_cast<nameseq*>(xmalloc(size));
  memset(ns, 0, size);
  return ns;
}

// A zero-filled element of size bytes for prefix + name, cached unless
// NAMESEQ_NO_CACHE; its hashed name goes to hashes when that is not null.
nameseq* new_name_element(size_t size, const char* prefix, const char* name,
                          int flags, name_hashes* hashes) {
  nameseq* ns = new_blank_element(size, flags);
  if (prefix != nullptr) {
    std::string full = std::string(prefix) + name;
    return new_name_element_at(ns, full.c_str(), full.size(), flags, hashes);
  }
  return new_name_element_at(ns, name, strlen(name), flags, hashes);
}

// new_name_element without a prefix for a name whose NUL is at
// name[length]: the name is hashed without looking for its end.
nameseq* new_sized_name_element(size_t size, const char* name, size_t length,
                                int flags, name_hashes* hashes) {
  nameseq* ns = new_blank_element(size, flags);
  return new_name_element_at(ns, name, length, flags, hashes);
}

// Appends the names of one archive member pattern inside archive path.
void append_member_names(nameseq*** tail, size_t size, const char* prefix,
                         int flags, const char* path, const char* memname,
                         name_hashes* hashes) {
  nameseq* found = ar_glob(path, memname, size);
  if (found == nullptr) {
    std::string full = std::string(path) + "(" + memname + ")";
    **tail = new_name_element(size, prefix, full.c_str(), flags, hashes);
    *tail = &(**tail)->next;
    return;
  }
  **tail = found;
  for (nameseq* ns = found; ns != nullptr; ns = ns->next) {
    if (prefix != nullptr || (flags & NAMESEQ_NO_CACHE)) {
      std::string full =
          std::string(prefix != nullptr ? prefix : "") + ns->name;
      ns->name = (flags & NAMESEQ_NO_CACHE) ? xstrdup(full.c_str())
                                            : strcache_add(full.c_str());
    }
    if (hashes != nullptr) hashes->add(hashed_name(ns->name));
    *tail = &ns->next;
  }
}

// Without a wildcard or a trailing "/", glob only tests whether the name
// exists and yields the name as written; unless missing names are to be
// dropped, the result is the name either way, so the stat can be spared.
bool globs_to_itself(const char* pattern, bool existing_only) {
  size_t len = strlen(pattern);
  return !existing_only && strpbrk(pattern, "?*[") == nullptr &&
         !(len > 1 && pattern[len - 1] == '/');
}

// Wildcard expansion of one name through glob with the directory-cache
// hooks: the matches in the order delivered, or the name itself when
// nothing matches (unless existing_only).
std::vector<std::string> expand_name(const char* pattern, bool existing_only,
                                     glob_t* gl) {
  std::vector<std::string> paths;
  if (globs_to_itself(pattern, existing_only)) {
    paths.emplace_back(pattern);
    return paths;
  }
  int r = glob(pattern, GLOB_NOSORT | GLOB_ALTDIRFUNC, nullptr, gl);
  if (r == GLOB_NOSPACE) out_of_memory();
  if (r == 0) {
    for (size_t i = 0; i < gl->gl_pathc; ++i)
      paths.emplace_back(gl->gl_pathv[i]);
    globfree(gl);
    return paths;
  }
  if (r == GLOB_NOMATCH && existing_only) return paths;
  paths.emplace_back(pattern);
  return paths;
}

// Steps 7 to 10 of building one name: tilde and wildcard expansion and
// archive members. Appends the resulting elements at *tail.
void append_globbed(nameseq*** tail, const char* name, size_t size,
                    const char* prefix, int flags, glob_t* gl,
                    name_hashes* hashes) {
  char* tilde = nullptr;
  if (name[0] == '~') {
    tilde = tilde_expand(name);
    if (tilde != nullptr) name = tilde;
  }
  char* arname = nullptr;
  char* memname = nullptr;
  if (!(flags & NAMESEQ_NO_ARCHIVE) && ar_name(name)) {
    ar_parse_name(name, &arname, &memname);
    name = arname;
  }
  std::vector<std::string> paths =
      expand_name(name, (flags & NAMESEQ_EXISTING_ONLY) != 0, gl);
  for (size_t i = paths.size(); i-- > 0;) {
    if (memname != nullptr) {
      append_member_names(tail, size, prefix, flags, paths[i].c_str(), memname,
                          hashes);
    } else {
      **tail = new_name_element(size, prefix, paths[i].c_str(), flags, hashes);
      *tail = &(**tail)->next;
    }
  }
  free(arname);
  free(tilde);
}

// ===========================================================================
// Varkfiles read and include directories

const char* const default_include_directories[] = {
    "/usr/local/include", "/usr/yoz/include", "/usr/local/include",
    "/usr/include"};

const char* const default_varkfile_names[] = {"YOZvarkfile", "varkfile",
                                              "Varkfile"};

int open_for_reading(const char* name) {
  int fd = eintr_loop([&] { return open(name, O_RDONLY | O_CLOEXEC); });
  // The copy of standard input lives in a shared temporary directory: read
  // it only if it is still the file that was written.
  if (fd >= 0 && stdin_varkfile_name != nullptr &&
      strcmp(name, stdin_varkfile_name) == 0) {
    struct stat st;
    if (eintr_loop([&] { return fstat(fd, &st); }) != 0 ||
        st.st_dev != stdin_varkfile_dev || st.st_ino != stdin_varkfile_ino)
      fatal(nullptr, _("%s: temporary varkfile was replaced"), name);
  }
  return fd;
}

// Reads the whole file behind fd into an allocated block followed by a
// terminator. Returns false with errno set when reading fails; a directory
// fails with EISDIR.
bool read_whole_file(int fd, char** block, size_t* size) {
  struct stat st;
  if (eintr_loop([&] { return fstat(fd, &st); }) == 0 && S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return false;
  }
  // Room for the terminator and for the read that finds the end, so that a
  // regular file is read without growing the block.
  size_t cap = 4096;
  if (S_ISREG(st.st_mode) && st.st_size > 0)
    cap = size_add(static_cast<size_t>(st.st_size), 2);
  char* buf = static_cast<char*>(xmalloc(cap));
  size_t len = 0;
  for (;;) {
    if (len + 1 >= cap) {
      cap = size_mul(cap, 2);
      buf = static_cast<char*>(xrealloc(buf, cap));
    }
    ssize_t n = eintr_loop([&] { return read(fd, buf + len, cap - 1 - len); });
    if (n < 0) {
      int e = errno;
      free(buf);
      errno = e;
      return false;
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  buf[len] = '\0';
  *block = buf;
  *size = len;
  return true;
}

void print_reading_debug(const char* filename, int flags) {
  printf(_("Reading varkfile `%s'"), filename);
  if (flags & READ_NO_DEFAULT_GOAL) fputs(_(" (no default goal)"), stdout);
  if (flags & READ_INCLUDED) fputs(_(" (search path)"), stdout);
  if (flags & READ_DONTCARE) fputs(_(" (don't care)"), stdout);
  if (flags & READ_NO_TILDE) fputs(_(" (no ~ expansion)"), stdout);
  puts("...");
  fflush(stdout);
}

// Opens name, or for an included relative name the first include directory
// that holds it (*found is then that path). errno is the error of opening
// the name itself when nothing opens.
int open_varkfile(const char* name, int flags, std::string* found) {
  int fd = open_for_reading(name);
  int saved_errno = errno;
  if (fd < 0 && (flags & READ_INCLUDED) && name[0] != '/' &&
      include_search_path != nullptr) {
    for (const char** d = include_search_path; *d != nullptr; ++d) {
      std::string path = std::string(*d) + "/" + name;
      fd = open_for_reading(path.c_str());
      if (fd >= 0) {
        *found = path;
        return fd;
      }
    }
  }
  errno = saved_errno;
  return fd;
}

// Pushes the record of a varkfile read (or tried) onto read_varkfiles.
file* note_varkfile(const char* name, int flags) {
  const char* cached = strcache_add(name);
  file* f = lookup_file(cached);
  if (f == nullptr) f = enter_file(cached);
  dep* d = alloc_dep();
  d->next = read_varkfiles;
  d->file = f;
  d->changed = static_cast<uint8_t>(flags);
  d->dontcare = (flags & READ_DONTCARE) != 0;
  read_varkfiles = d;
  return f;
}

// Evaluates the text of the varkfile in block; messages name it as given.
void eval_loaded_varkfile(const char* given, const char* name, char* block,
                          size_t size, int flags) {
  ebuffer eb{};
  eb.buffer = eb.bufnext = eb.bufstart = block;
  eb.size = size;
  eb.from_file = true;
  eb.loc = {given, 1};
  do_variable_definition(&eb.loc, "VARKFILE_LIST", name, o_file, f_append, 0);
  const floc* save = reading_file;
  reading_file = &eb.loc;
  eval(&eb, !(flags & READ_NO_DEFAULT_GOAL));
  reading_file = save;
}

// The text of every varkfile or string being read stays in memory until
// its read ends, so nested includes and evals hold the texts of all their
// callers. Past this much, as in a large varkfile that includes itself,
// nesting stops before memory runs out.
constexpr size_t kNestedTextBudget = size_t{256} << 20;

int eval_varkfile_nested(const char* filename, int flags) {
  const char* given = strcache_add(filename);
  if (ISDB(DEBUG_VERBOSE)) print_reading_debug(given, flags);
  char* tilde = nullptr;
  const char* name = given;
  if (!(flags & READ_NO_TILDE) && name[0] == '~') {
    tilde = tilde_expand(name);
    if (tilde != nullptr) name = tilde;
  }
  std::string found;
  fd_holder fd(open_varkfile(name, flags, &found));
  int saved_errno = errno;
  file* f = note_varkfile(found.empty() ? name : found.c_str(), flags);
  free(tilde);
  name = f->name;
  if (fd.get() < 0) {
    errno = saved_errno;
    return 0;
  }
  if (nested_text_held > kNestedTextBudget)
    fatal(reading_file, _("maximum nesting depth exceeded"));
  char* block;
  size_t size;
  if (!read_whole_file(fd.get(), &block, &size)) {
    if (reading_file != nullptr && reading_file->filenm != nullptr)
      fatal(reading_file, "%s: %s", name, strerror(errno));
    pfatal_with_name(name);
  }
  // The text is in memory: nested includes hold no descriptor.
  fd.reset(-1);
  nested_text_held += size;
  eval_loaded_varkfile(given, name, block, size, flags);
  nested_text_held -= size;
  free(block);
  return 1;
}

}  // namespace

// ===========================================================================
// Exported entry points

// Reads the VARKFILES, then the -f varkfiles (or the first default name that
// exists) and everything they include. Each -f entry is replaced by the name
// its record got. Returns the chain of varkfiles read, newest first; when no
// default varkfile exists, its three names are appended as don't-care.
dep* read_all_varkfiles(const char** varkfiles) {
  define_variable_in_set("VARKFILE_LIST", 13, "", o_file, 0,
                         current_variable_set_list->set, nullptr);
  if (ISDB(DEBUG_BASIC)) {
    printf(_("Reading varkfiles...\n"));
    fflush(stdout);
  }
  int save_warn = warn_undefined_variables_flag;
  warn_undefined_variables_flag = 0;
  char* value = allocated_variable_expand("$(VARKFILES)");
  warn_undefined_variables_flag = save_warn;
  const char* p = value;
  size_t len;
  while (char* w = find_next_token(&p, &len)) {
    std::string name(w, len);
    eval_varkfile(name.c_str(),
                  READ_NO_DEFAULT_GOAL | READ_INCLUDED | READ_DONTCARE);
  }
  free(value);

  bool any = false;
  for (; varkfiles != nullptr && *varkfiles != nullptr; ++varkfiles) {
    any = true;
    dep* before = read_varkfiles;
    if (!eval_varkfile(*varkfiles, 0)) perror_with_name("", *varkfiles);
    dep* d = read_varkfiles;
    while (d->next != before) d = d->next;
    *varkfiles = d->file->name;
  }
  if (any) return read_varkfiles;

  for (const char* name : default_varkfile_names) {
    if (file_exists_p(name)) {
      if (!eval_varkfile(name, 0)) perror_with_name("", name);
      return read_varkfiles;
    }
  }
  dep** tail = &read_varkfiles;
  while (*tail != nullptr) tail = &(*tail)->next;
  for (const char* name : default_varkfile_names) {
    dep* d = alloc_dep();
    d->file = enter_file(strcache_add(name));
    d->dontcare = 1;
    d->changed = READ_DONTCARE;
    *tail = d;
    tail = &d->next;
  }
  return read_varkfiles;
}

// Reads and evaluates one varkfile. Returns 1 when it was read, 0 when it
// cannot be opened (errno tells why). Either way it is recorded in the list
// of varkfiles read. At most max_include_depth varkfiles are read at once.
int eval_varkfile(const char* filename, int flags) {
  if (include_depth >= max_include_depth || stack_exhausted())
    fatal(reading_file, _("maximum include depth exceeded"));
  ++include_depth;
  int r = eval_varkfile_nested(filename, flags);
  --include_depth;
  return r;
}

// Evaluates a writable string as varkfile text at the place being read (its
// lines all carry that place), with a conditional stack of its own.
void eval_buffer(char* buffer) {
  ebuffer eb{};
  eb.buffer = eb.bufnext = eb.bufstart = buffer;
  eb.size = strlen(buffer);
  eb.from_file = false;
  eb.loc = reading_file != nullptr ? *reading_file : floc{nullptr, 0};
  if (nested_text_held > kNestedTextBudget)
    fatal(reading_file, _("maximum nesting depth exceeded"));
  const floc* save = reading_file;
  reading_file = &eb.loc;
  conditionals fresh;
  conditionals* saved = install_conditionals(&fresh);
  nested_text_held += eb.size;
  eval(&eb, 1);
  nested_text_held -= eb.size;
  restore_conditionals(saved);
  reading_file = save;
}

// Builds the include-directory list from the -I directories and the
// built-in ones that exist, and lists them in .INCLUDE_DIRS.
void construct_include_path(const char** arg_dirs) {
  std::vector<const char*> dirs;
  auto keep = [&dirs](const char* dir) {
    char* expanded = nullptr;
    if (dir[0] == '~') {
      expanded = tilde_expand(dir);
      if (expanded != nullptr) dir = expanded;
    }
    struct stat st;
    if (eintr_loop([&] { return stat(dir, &st); }) == 0 &&
        S_ISDIR(st.st_mode)) {
      size_t len = strlen(dir);
      while (len > 1 && dir[len - 1] == '/') --len;
      dirs.push_back(strcache_add_len(dir, len));
    }
    free(expanded);
  };
  for (; arg_dirs != nullptr && *arg_dirs != nullptr; ++arg_dirs)
    keep(*arg_dirs);
  for (const char* dir : default_include_directories) keep(dir);
  for (const char* dir : dirs)
    do_variable_definition(nullptr, ".INCLUDE_DIRS", dir, o_default, f_append,
                           0);
  const char** list = static_cast<const char**>(
      xmalloc(size_mul(dirs.size() + 1, sizeof(char*))));
  for (size_t i = 0; i < dirs.size(); ++i) list[i] = dirs[i];
  list[dirs.size()] = nullptr;
  include_search_path = list;
}

// The first unescaped "%" of a writable pattern, or null; backslashes that
// quote a "%" are removed in place.
char* find_percent(char* pattern) {
  return find_char_unquote(pattern, '%', 0, 0, 0);
}

// find_percent for a cached string: when backslashes must be removed, *string
// is replaced by the cached reduced text, into which the result points.
const char* find_percent_cached(const char** string) {
  const char* p = *string;
  if (*p == '%') return p;
  p = strchr(p, '%');
  if (p == nullptr) return nullptr;
  if (p[-1] != '\\') return p;
  std::string copy(*string);
  char* pct = find_percent(copy.data());
  *string = strcache_add(copy.c_str());
  return pct != nullptr ? *string + (pct - copy.data()) : nullptr;
}

// The home-directory form of a name starting with "~" ("~", "~/x", "~user",
// "~user/x") as an allocated string, or null when no home is known.
char* tilde_expand(const char* name) {
  if (name[1] == '/' || name[1] == '\0') {
    int save_warn = warn_undefined_variables_flag;
    warn_undefined_variables_flag = 0;
    char* home_var = allocated_variable_expand("$(HOME)");
    warn_undefined_variables_flag = save_warn;
    const char* home =
        home_var != nullptr && home_var[0] != '\0' ? home_var : getenv("HOME");
    if (home == nullptr || home[0] == '\0') {
      struct passwd* pw = getpwuid(getuid());
      home = pw != nullptr ? pw->pw_dir : nullptr;
    }
    char* result = home != nullptr
                       ? xstrdup((std::string(home) + (name + 1)).c_str())
                       : nullptr;
    free(home_var);
    return result;
  }
  const char* slash = strchr(name + 1, '/');
  std::string user =
      slash != nullptr
          ? std::string(name + 1, static_cast<size_t>(slash - (name + 1)))
          : std::string(name + 1);
  struct passwd* pw = getpwnam(user.c_str());
  if (pw == nullptr) return nullptr;
  if (slash == nullptr) return xstrdup(pw->pw_dir);
  return xstrdup((std::string(pw->pw_dir) + slash).c_str());
}

// The first occurrence of stop1 (or stop2, or a blank with blank set) that
// is not escaped by an odd number of backslashes, or null. Escaping
// backslashes are removed in place, so the string may get shorter. With
// ignorevars, text inside $(...) and ${...} is skipped.
char* find_char_unquote(char* string, int stop1, int stop2, int blank,
                        int ignorevars) {
  // The characters that end a scan besides the NUL, for strcspn.
  char stops[6];
  size_t nstops = 0;
  if (stop1 != 0) stops[nstops++] = static_cast<char>(stop1);
  if (stop2 != 0) stops[nstops++] = static_cast<char>(stop2);
  if (blank) {
    stops[nstops++] = ' ';
    stops[nstops++] = '\t';
  }
  if (ignorevars) stops[nstops++] = '$';
  stops[nstops] = '\0';
  // Most texts hold no candidate at all: they are left as they are.
  size_t first = nstops == 1
                     ? static_cast<size_t>(strchrnul(string, stops[0]) - string)
                     : strcspn(string, stops);
  if (string[first] == '\0') return nullptr;
  // Text before w is final; from the first removed backslash on, w trails
  // r and the text is compacted as the scan goes, in one pass.
  char* r = string;
  char* w = string;
  auto advance = [&](size_t k) {
    if (w != r) memmove(w, r, k);
    w += k;
    r += k;
  };
  auto settle = [&]() {
    if (w != r) memmove(w, r, strlen(r) + 1);
  };
  advance(first);
  for (;;) {
    if (*r == '\0' || (*r == '$' && ignorevars && r[1] == '\0')) {
      settle();
      return nullptr;
    }
    if (ignorevars && *r == '$') {
      char opener = r[1];
      size_t len = 2;
      if (opener == '(' || opener == '{') {
        char closer = opener == '(' ? ')' : '}';
        int count = 1;
        for (; r[len] != '\0'; ++len) {
          if (r[len] == opener) {
            ++count;
          } else if (r[len] == closer && --count == 0) {
            ++len;
            break;
          }
        }
      }
      advance(len);
    } else {
      size_t n = backslashes_before(string, w);
      w -= (n + 1) / 2;
      if (n % 2 == 0) {
        settle();
        return w;
      }
      advance(1);
    }
    advance(nstops == 1 ? static_cast<size_t>(strchrnul(r, stops[0]) - r)
                        : strcspn(r, stops));
  }
}

// Ends line at its first unescaped "#", reducing the backslashes before it.
void remove_comments(char* line) {
  char* comment = find_char_unquote(line, '#', 0, 0, 0);
  if (comment != nullptr) *comment = '\0';
}

// Parses the names at *stringp up to stopchar (or the end) into a chain of
// zero-filled elements of size bytes: backslash escapes are honoured,
// leading "./" stripped, "~" and wildcards expanded and archive groups
// "lib(a b)" split, as flags allow. *stringp is advanced to the stop. The
// caller frees the elements; names are cached unless NAMESEQ_NO_CACHE.
nameseq* parse_file_seq(char** stringp, size_t size, int stopchar,
                        const char* prefix, int flags, name_hashes* hashes) {
  if (size < sizeof(nameseq)) size = sizeof(nameseq);
  // Set up for the directory cache when a name first needs globbing.
  glob_t gl{};
  bool gl_ready = false;
  char* p = *stringp;
  // A group's "lib(" and the word written after it are disjoint parts of
  // the input, so the input's length bounds every name but the ")".
  ensure_name_buffer(size_add(strlen(p), 3));
  const char specials[] = {
      ' ', '\t', '\\', '?', '*', '[', '(', static_cast<char>(stopchar), '\0'};
  nameseq* head = nullptr;
  nameseq** tail = &head;
  size_t group = 0;  // length of "lib(" while inside an archive group
  bool lookahead_failed = false;
  // Whether a plain word may be taken where it stands in the input.
  const bool in_place = prefix == nullptr &&
                        !(flags & (NAMESEQ_EXISTING_ONLY | NAMESEQ_NO_CACHE));
  const bool drop_dot_slash = !(flags & NAMESEQ_KEEP_DOT_SLASH);
  for (;;) {
    while (is_blank(*p)) ++p;
    if (*p == '\0' || *p == stopchar) break;
    if (in_place && group == 0) {
      // A word without any of the special characters, ended by a blank,
      // the stop character or the end, is its own name unless it starts
      // with "./" to drop or "~", or ends with "/": it is hashed and
      // cached from the input, ended there by a NUL for the while.
      char* end = p + strcspn(p, specials);
      size_t len = static_cast<size_t>(end - p);
      char after = *end;
      if (len != 0 && (after == '\0' || after == stopchar || is_blank(after)) &&
          p[0] != '~' && !(len > 1 && end[-1] == '/') &&
          !(drop_dot_slash && len > 2 && p[0] == '.' && p[1] == '/')) {
        *end = '\0';
        *tail = new_sized_name_element(size, p, len, flags, hashes);
        *end = after;
        tail = &(*tail)->next;
        p = end;
        continue;
      }
    }
    char* word = name_buffer + group;
    size_t nlen;
    bool in_group = group != 0;
    bool wild;
    p = copy_name_word(p, stopchar, specials, word, &nlen, &wild);
    if (!(flags & NAMESEQ_KEEP_DOT_SLASH)) nlen = strip_dot_slash(word, nlen);

    if (!(flags & NAMESEQ_NO_ARCHIVE)) {
      if (group == 0) {
        // Without any of "?*[(" the word has no "(" to look for.
        char* paren =
            wild ? static_cast<char*>(memchr(word, '(', nlen)) : nullptr;
        if (paren != nullptr && word[0] != '(' && word[nlen - 1] != ')' &&
            !lookahead_failed) {
          if (group_closes_later(p, stopchar)) {
            group = static_cast<size_t>(paren - word) + 1;
            if (group == nlen) continue;
            word[nlen++] = ')';
            word[nlen] = '\0';
          } else {
            lookahead_failed = true;
          }
        }
      } else if (word[nlen - 1] == ')') {
        bool just_paren = nlen == 1;
        group = 0;
        if (just_paren) continue;
      } else {
        word[nlen++] = ')';
        word[nlen] = '\0';
      }
    }

    if (flags & NAMESEQ_NO_GLOB) {
      *tail = new_name_element(size, prefix, name_buffer, flags, hashes);
      tail = &(*tail)->next;
      continue;
    }
    // Most names have no "~", no member and no wildcard: they stand for
    // themselves. A word without any of "?*[(" outside a group is the
    // whole name, and then only a leading "~" or a trailing "/" needs the
    // longer way.
    bool plain = !wild && !in_group && name_buffer[0] != '~' &&
                 !(flags & NAMESEQ_EXISTING_ONLY) &&
                 !(nlen > 1 && word[nlen - 1] == '/');
    if (plain && prefix == nullptr) {
      // Outside a group the word is the whole name.
      *tail = new_sized_name_element(size, name_buffer, nlen, flags, hashes);
      tail = &(*tail)->next;
      continue;
    }
    if (plain ||
        (name_buffer[0] != '~' &&
         globs_to_itself(name_buffer, (flags & NAMESEQ_EXISTING_ONLY) != 0) &&
         ((flags & NAMESEQ_NO_ARCHIVE) || !ar_name(name_buffer)))) {
      *tail = new_name_element(size, prefix, name_buffer, flags, hashes);
      tail = &(*tail)->next;
      continue;
    }
    std::string name(name_buffer);
    if (!gl_ready) {
      dir_setup_glob(&gl);
      gl_ready = true;
    }
    append_globbed(&tail, name.c_str(), size, prefix, flags, &gl, hashes);
  }
  *stringp = p;
  return head;
}

namespace {

// The characters get_next_mword has to look at inside a word, besides
// those of its delimiter set.
struct mword_chars {
  bool special[256];
  constexpr mword_chars() : special{} {
    const char* chars = " \t=:+?$\\";
    special[0] = true;
    for (const char* c = chars; *c != '\0'; ++c)
      special[static_cast<unsigned char>(*c)] = true;
  }
  constexpr bool operator[](unsigned char c) const { return special[c]; }
};
constexpr mword_chars mword_special;

}  // namespace

// Classifies the next word of a rule line: skips blanks and stores the
// word's start and length when asked. Variable references are kept whole,
// so their blanks and colons do not split the word.
vark_word_type get_next_mword(char* buffer, const char* delim, char** startp,
                              size_t* length) {
  char* p = buffer;
  while (is_blank(*p)) ++p;
  char* beg = p;
  vark_word_type wtype = w_bogus;
  char c = *p++;
  switch (c) {
    case '\0':
      wtype = w_eol;
      p = beg;
      break;
    case ';':
      wtype = w_semicolon;
      break;
    case '=':
      wtype = w_varassign;
      break;
    case ':':
      if (*p == ':') {
        ++p;
        wtype = w_dcolon;
      } else if (*p == '=') {
        ++p;
        wtype = w_varassign;
      } else {
        wtype = w_colon;
      }
      break;
    case '+':
    case '?':
      if (*p == '=') {
        ++p;
        wtype = w_varassign;
      }
      break;
    default:
      if (delim != nullptr && strchr(delim, c) != nullptr) wtype = w_static;
      break;
  }
  if (wtype == w_bogus) {
    wtype = w_static;
    for (;; c = *p++) {
      // Characters that end nothing and start nothing are passed over.
      if (delim == nullptr)
        while (!mword_special[static_cast<unsigned char>(c)]) c = *p++;
      if (c == '\0' || is_blank(c) || c == '=' || c == ':') break;
      if ((c == '+' || c == '?') && *p == '=') break;
      if (delim != nullptr && strchr(delim, c) != nullptr) break;
      if (c == '$') {
        c = *p++;
        if (c == '$') continue;
        if (c == '\0') break;
        wtype = w_variable;
        if (c == '(' || c == '{') {
          char opener = c;
          char closer = c == '(' ? ')' : '}';
          int count = 1;
          while ((c = *p++) != '\0') {
            if (c == opener) {
              ++count;
            } else if (c == closer && --count == 0) {
              break;
            }
          }
          if (c == '\0') break;
        }
      } else if (c == '\\') {
        if (*p == ':' || *p == ';' || *p == '=' || *p == '\\') ++p;
      }
    }
    --p;
  }
  if (startp != nullptr) *startp = beg;
  if (length != nullptr) *length = static_cast<size_t>(p - beg);
  return wtype;
}

}  // namespace vark
