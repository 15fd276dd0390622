// variable.h: variables, the sets that hold them and the scope chains that
// link the sets; the definition statements; the expansion engine with its
// shared output buffer; and the pattern-specific definitions.
#ifndef VARK_VARIABLE_H
#define VARK_VARIABLE_H

#include "hash.h"
#include "vark.h"

namespace vark {

enum variable_flavor : uint8_t {
  f_bogus,       // no valid operator
  f_simple,      // ":="
  f_recursive,   // "="
  f_append,      // "+="
  f_conditional  // "?="
};

// Numeric order is precedence order.
enum variable_origin : uint8_t {
  o_default,       // built-in defaults and start-up definitions
  o_env,           // the environment
  o_file,          // a varkfile
  o_env_override,  // the environment under -e
  o_command,       // the command line
  o_override,      // a varkfile "override"
  o_automatic,     // automatic variables and foreach/call temporaries
  o_invalid        // never valid
};

enum variable_export : uint8_t {
  v_export,    // always exported
  v_noexport,  // never exported
  v_ifset,     // exported unless the origin is o_default
  v_default    // decided by the default rule of the child environment
};

struct variable {
  char* name;  // length characters and a null; in a set, after the record
  int32_t length;
  char* value;    // owned; unexpanded when recursive
  floc fileinfo;  // where it was last defined; filenm null if not a file
  unsigned int recursive : 1;
  unsigned int append : 1;       // target-specific "+=", joined at each use
  unsigned int conditional : 1;  // last defined by "?="
  unsigned int per_target : 1;
  unsigned int special : 1;     // passes through the special hooks
  unsigned int exportable : 1;  // a valid environment name
  unsigned int expanding : 1;   // an expansion is in progress
  unsigned int private_var : 1;
  unsigned int exp_count : 15;  // nested self-references still allowed
  variable_flavor flavor;
  variable_origin origin;
  variable_export export_;  // "export" is a keyword
};

struct variable_set {
  hash_table table;
};

struct variable_set_list {
  variable_set_list* next;
  variable_set* set;
  int next_is_parent;  // the links from next on are a parent's scope
};

struct pattern_var {
  pattern_var* next;
  const char* suffix;  // into target, after its "%"
  const char* target;  // the pattern
  uint32_t len;
  struct variable variable;
};

// Run state (variable.cc): the global set, the chain of global scope and
// the chain in force.
extern variable_set global_variable_set;
extern variable_set_list global_setlist;
extern variable_set_list* current_variable_set_list;
extern int export_all_variables;  // "export" without names was read
// SHELL as the environment gave it at start-up (main.cc); name null when
// it gave none.
extern variable shell_var;

// Records, sets and scopes (variable.cc). A set is keyed by hashed names
// (hash.h), so a caller that looks a name up and then defines it, or looks
// it up along a chain of sets, hashes it once; the forms that take a name
// and its length hash it there.
void init_hash_global_variable_set();
variable* define_variable_in_set(const hashed_name& name, const char* value,
                                 variable_origin origin, int recursive,
                                 variable_set* set, const floc* flocp);
inline variable* define_variable_in_set(const char* name, size_t length,
                                        const char* value,
                                        variable_origin origin, int recursive,
                                        variable_set* set, const floc* flocp) {
  return define_variable_in_set(hashed_name(name, length), value, origin,
                                recursive, set, flocp);
}
// Definitions into the innermost set of the current chain, and into the
// global set.
inline variable* define_variable(const char* name, size_t length,
                                 const char* value, variable_origin origin,
                                 int recursive) {
  return define_variable_in_set(name, length, value, origin, recursive,
                                current_variable_set_list->set, nullptr);
}
inline variable* define_variable_global(const char* name, size_t length,
                                        const char* value,
                                        variable_origin origin, int recursive,
                                        const floc* flocp) {
  return define_variable_in_set(name, length, value, origin, recursive, nullptr,
                                flocp);
}
variable* define_variable_for_file(const char* name, size_t length,
                                   const char* value, variable_origin origin,
                                   int recursive, file* f);
void undefine_variable_in_set(const hashed_name& name, variable_origin origin,
                              variable_set* set);
inline void undefine_variable_in_set(const char* name, size_t length,
                                     variable_origin origin,
                                     variable_set* set) {
  undefine_variable_in_set(hashed_name(name, length), origin, set);
}
variable* lookup_variable(const hashed_name& name);
inline variable* lookup_variable(const char* name, size_t length) {
  return lookup_variable(hashed_name(name, length));
}
variable* lookup_variable_in_set(const hashed_name& name,
                                 const variable_set* set);
inline variable* lookup_variable_in_set(const char* name, size_t length,
                                        const variable_set* set) {
  return lookup_variable_in_set(hashed_name(name, length), set);
}
// Changes v's export setting where no definition goes with the change.
void set_variable_export(variable* v, variable_export e);
void initialize_file_variables(file* f, int reading);
// Releases f's own set when it holds no variable: f's scope then points at
// a set that stays empty until the next definition for f.
void release_file_variable_set(file* f);
variable_set_list* create_new_variable_set();
void free_variable_set(variable_set_list* list);
variable_set_list* push_new_variable_scope();
void pop_variable_scope();
void merge_variable_set_lists(variable_set_list** setlist0,
                              variable_set_list* setlist1);
pattern_var* create_pattern_var(const char* target, const char* suffix);
pattern_var* lookup_pattern_var(pattern_var* start, const char* name);
void print_variable_data_base();
void print_file_variables(const file* f);
void print_variable_set(variable_set* set, const char* prefix);
const char* origin_word(variable_origin origin);

// Definition statements (variable.cc).
char* parse_variable_definition(const char* line, variable_flavor* flavor);
variable* assign_variable_definition(variable* v, char* line);
variable* try_variable_definition(const floc* flocp, char* line,
                                  variable_origin origin, int target_var);
// Defines name from one statement of the given flavor: a simple value is
// expanded now; ?= leaves a variable that is already visible alone; +=
// joins value to the visible definition (expanding value first when that
// one is simple), or defines a recursive one when there is none. With
// target_var the definition goes into the current target's set, where a
// += with no plain definition in that set before it stays an append to the
// value seen from outside the set. name and value stay the caller's. Returns
// the record, which keeps its old value when a stronger origin defined it;
// expansions on the way may define or undefine other variables.
variable* do_variable_definition(const floc* flocp, const hashed_name& name,
                                 const char* value, variable_origin origin,
                                 variable_flavor flavor, int target_var);
inline variable* do_variable_definition(const floc* flocp, const char* name,
                                        const char* value,
                                        variable_origin origin,
                                        variable_flavor flavor,
                                        int target_var) {
  return do_variable_definition(flocp, hashed_name(name, strlen(name)), value,
                                origin, flavor, target_var);
}

// Special, automatic and environment variables (variable.cc).
void define_automatic_variables();
variable* lookup_special_var(variable* v);
variable* set_special_var(variable* v);
// The environment of a child running f's recipe (f may be null: the global
// scope): every exported variable visible from f, recursive values expanded
// for f, the SHELL of the invoking environment in place of the recipes' one
// when SHELL is not exported, and VARKLEVEL one above this level: a
// null-terminated vector of "name=value" texts. It may be shared with
// other jobs; each call is matched by one release_target_environment.
char** target_environment(file* f);
void release_target_environment(char** env);

// The expansion engine (expand.cc). Producers take an output position in
// variable_buffer and return the position after what they wrote; any append
// may move the buffer.
extern char* variable_buffer;
extern size_t variable_buffer_length;

char* variable_buffer_output(char* ptr, const char* string, size_t length);
char* initialize_variable_output();
// Expands the first length bytes of string (all of it when length is
// negative) into variable_buffer at line (its start when line is null) and
// ends the result with a null. Returns where the result starts, inside
// variable_buffer: the buffer may have moved, so a caller that held a
// pointer into it keeps an offset instead, and the text lasts only until
// the next expansion writes there; allocated_variable_expand gives a copy.
char* variable_expand_string(char* line, const char* string, int64_t length);
// Expands the length bytes of text (or up to its NUL) into variable_buffer
// at o, and returns the position after the result, which is not ended with
// a null.
char* variable_expand_at(char* o, const char* text, size_t length);
char* variable_expand(const char* line);
char* variable_expand_for_file(const char* line, file* f);
char* allocated_variable_expand_for_file(const char* line, file* f);
inline char* allocated_variable_expand(const char* line) {
  return allocated_variable_expand_for_file(line, nullptr);
}
char* expand_argument(const char* str, const char* end);
char* recursively_expand_for_file(variable* v, file* f);
inline char* recursively_expand(variable* v) {
  return recursively_expand_for_file(v, nullptr);
}
void install_variable_buffer(char** bufp, size_t* lenp);
void restore_variable_buffer(char* buf, size_t len);
// The expansion of line in a buffer of its own, for a caller that reads it
// and drops it: text() lasts as long as the record, whose end puts the
// current buffer back and keeps the other for the next such expansion.
class scratch_expansion {
 public:
  explicit scratch_expansion(const char* line);
  ~scratch_expansion();
  scratch_expansion(const scratch_expansion&) = delete;
  scratch_expansion& operator=(const scratch_expansion&) = delete;
  char* text() const { return text_; }

 private:
  char* text_;
  char* saved_buffer_;
  size_t saved_length_;
};
void warn_undefined(const char* name, size_t length);

// The size bound of expansion (expand.cc). The text that expansions in
// progress hold (output buffers set aside for a nested expansion, the
// arguments a function call keeps while it runs) and the current output
// together may not pass expansion_size_limit bytes: past it the run stops
// with a fatal message at the place being read. hold_expansion_text counts
// n more held bytes, or stops the run; release_expansion_text gives them
// back.
constexpr size_t expansion_size_limit = size_t{256} << 20;
void hold_expansion_text(size_t n);
void release_expansion_text(size_t n);

// Releasing variables while expansions may still scan them (expand.cc).
// A value text or record that an expansion in progress uses (the memo form
// "X = $(eval X := ...)$(X)" redefines X while X's old text is scanned) is
// released only once no expansion uses it; otherwise at once. Between hold
// and resume, every release is postponed. variable_value_in_use tells
// whether an expansion in progress scans the text.
void release_variable_value(char* value);
void release_variable(variable* v);
int variable_value_in_use(const char* value);
// The length of value, a variable's text: as note_value_length last told
// it for that text, when it was not released since, else measured. Only
// the one appending in place tells it.
size_t variable_value_length(const char* value);
void note_value_length(const char* value, size_t length);
void hold_variable_releases();
void resume_variable_releases();

// Built-in function dispatch and the text helpers shared with the reader
// and search paths (function.cc).
int handle_function(char** op, const char** stringp);
char* subst_expand(char* o, const char* text, const char* subst,
                   const char* replace, size_t slen, size_t rlen, int by_word);
char* patsubst_expand_pat(char* o, const char* text, const char* pattern,
                          const char* replace, const char* pattern_percent,
                          const char* replace_percent);
char* patsubst_expand(char* o, const char* text, char* pattern, char* replace);
int pattern_matches(const char* pattern, const char* percent, const char* str);

}  // namespace vark

#endif  // VARK_VARIABLE_H
