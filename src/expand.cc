// expand.cc: the expansion engine. It turns text with variable and function
// references into plain text in one shared, growable output buffer, and owns
// the depth counter and the stack guard that keep nested expansion, call,
// eval and include from overflowing the stack.
#include <sys/resource.h>

#include <string>

#include "commands.h"
#include "filedef.h"
#include "variable.h"

namespace vark {

// ---------------------------------------------------------------------------
// Module state

// Run state that other modules share.
char* variable_buffer;  // the output buffer (variable.h)
size_t variable_buffer_length;
// Expansion errors are reported at the place this designates: the line being
// read, or the definition of the variable being expanded.
const floc** expanding_var = &reading_file;
unsigned int nesting_depth;  // expansions, calls, evals and includes open

namespace {

// A variable whose value an expansion in progress scans.
struct use_entry {
  variable* v;
  char* value;  // the text being scanned (v->value when it started)
};

// Set once at start-up by the stack guard: where the driver's stack starts
// and how far below that it may grow.
const char* stack_base;
uint64_t stack_room;

// Run state.
size_t expansion_held;  // by expansions in progress, at most the limit
// The records and values that expansions in progress use, and those
// released meanwhile, freed once nothing uses them any more (or, while
// hold_count is not 0, once the holds are over).
use_entry* in_use;
size_t in_use_count;
size_t in_use_max;
unsigned int hold_count;
char** pending_values;
size_t pending_values_count;
size_t pending_values_max;
variable** pending_vars;
size_t pending_vars_count;
size_t pending_vars_max;

[[noreturn]] void expansion_too_large() {
  // Whatever the exit path expands starts afresh.
  expansion_held = 0;
  fatal(reading_file, _("maximum expansion size exceeded"));
}

// Speed memory: the length of the value that a run of "+=" last extended in
// place, so that the next one need not measure the whole text again. The
// address is forgotten when the value is released, before it is freed and
// can be given to another text; zeroing the record only costs a measuring.
struct appended_value {
  const char* value;  // null: nothing known
  size_t length;
} appended;

// The current buffer and its length, set aside while a nested expansion
// writes into a fresh one; the set-aside buffer counts as held.
struct saved_buffer {
  char* buffer;
  size_t length;
};

// Speed memory: buffers of nested expansions that have ended, kept for the
// next nested expansion (an eval, the value of a definition), which would
// otherwise allocate a buffer and free it soon after. A buffer is here only
// while nothing writes to it or reads from it; zeroing the record only
// costs allocations.
struct spare_buffers {
  static constexpr unsigned kept = 4;
  static constexpr size_t largest = size_t{64} << 10;  // larger ones are freed
  char* buffer[kept];
  size_t length[kept];
  unsigned count;
} spares;

void retire_buffer(char* buffer, size_t length) {
  if (spares.count == spare_buffers::kept || length > spare_buffers::largest) {
    free(buffer);
    return;
  }
  spares.buffer[spares.count] = buffer;
  spares.length[spares.count++] = length;
}

// Sets the current buffer aside and installs a spare one in its place, or
// none (the next output makes one); a spare larger than the bound leaves
// is freed, so that the current buffer stays within the bound.
saved_buffer set_buffer_aside() {
  saved_buffer saved{variable_buffer, variable_buffer_length};
  hold_expansion_text(saved.length);
  variable_buffer = nullptr;
  while (spares.count != 0) {
    --spares.count;
    char* spare = spares.buffer[spares.count];
    const size_t length = spares.length[spares.count];
    if (length > expansion_size_limit - expansion_held) {
      free(spare);
      continue;
    }
    variable_buffer = spare;
    variable_buffer_length = length;
    variable_buffer[0] = '\0';
    break;
  }
  return saved;
}

void put_buffer_back(const saved_buffer& saved) {
  release_expansion_text(saved.length);
  variable_buffer = saved.buffer;
  variable_buffer_length = saved.length;
}

// ---------------------------------------------------------------------------
// The stack guard

// The deepest the stack may grow below stack_base: the stack limit (raised
// to its maximum at start-up), at most kStackCeiling, less the frames and
// strings above stack_base and kStackHeadroom for what runs below the last
// check (a message, a fatal signal's handler). A limit raised after
// start-up does not move the mappings placed below the stack, so a larger
// one is never counted on.
constexpr uint64_t kStackCeiling = 32ull << 20;
constexpr uint64_t kStackHeadroom = 256ull << 10;

// The highest end of the environment's strings, which lie above every
// frame: the part of the stack in use before the driver starts.
const char* environment_top() {
  const char* top = nullptr;
  for (char** ep = environ; ep != nullptr && *ep != nullptr; ++ep) {
    const char* end = *ep + strlen(*ep) + 1;
    if (end > top) top = end;
  }
  return top;
}

// ---------------------------------------------------------------------------
// Records and values in use by an expansion in progress

template <class T>
void push_item(T*** list, size_t* count, size_t* max, T* item) {
  if (*count == *max) {
    *max = *max ? size_mul(*max, 2) : 16;
    *list = static_cast<T**>(xrealloc(*list, size_mul(*max, sizeof(T*))));
  }
  (*list)[(*count)++] = item;
}

bool value_used(const char* value) {
  for (size_t i = 0; i < in_use_count; ++i)
    if (in_use[i].value == value) return true;
  return false;
}

bool record_used(const variable* v) {
  for (size_t i = 0; i < in_use_count; ++i)
    if (in_use[i].v == v) return true;
  return false;
}

void forget_length(const char* value) {
  if (value == appended.value) appended.value = nullptr;
}

// A record of a set, whose name is in its own block.
void free_record(variable* v) {
  forget_length(v->value);
  free(v->value);
  free(v);
}

// Frees what was postponed and is no longer used.
void flush_pending() {
  if (hold_count != 0) return;
  size_t keep = 0;
  for (size_t i = 0; i < pending_values_count; ++i) {
    if (value_used(pending_values[i]))
      pending_values[keep++] = pending_values[i];
    else
      free(pending_values[i]);
  }
  pending_values_count = keep;
  keep = 0;
  for (size_t i = 0; i < pending_vars_count; ++i) {
    variable* v = pending_vars[i];
    if (record_used(v) || value_used(v->value))
      pending_vars[keep++] = v;
    else
      free_record(v);
  }
  pending_vars_count = keep;
}

void push_use(variable* v) {
  if (in_use_count == in_use_max) {
    in_use_max = in_use_max ? size_mul(in_use_max, 2) : 32;
    in_use = static_cast<use_entry*>(
        xrealloc(in_use, size_mul(in_use_max, sizeof(use_entry))));
  }
  in_use[in_use_count++] = {v, v->value};
}

void pop_use() {
  --in_use_count;
  if (pending_values_count != 0 || pending_vars_count != 0) flush_pending();
}

// ---------------------------------------------------------------------------
// References

char* expand_value_at(char* o, variable* v, file* f);

// Appends the value of a referenced variable, expanding a recursive one.
char* reference_variable(char* o, const char* name, size_t length) {
  variable* v = lookup_variable(name, length);
  if (v == nullptr) warn_undefined(name, length);
  if (v == nullptr || (*v->value == '\0' && !v->append)) return o;
  if (!v->recursive)
    return variable_buffer_output(o, v->value, strlen(v->value));
  return expand_value_at(o, v, nullptr);
}

// Appends a substitution reference "$(var:pattern=replace)"; the three parts
// are given as ranges of the reference's name.
char* substitution_reference(char* o, const char* name, size_t name_len,
                             const char* pat, size_t pat_len, const char* rep,
                             size_t rep_len) {
  variable* v = lookup_variable(name, name_len);
  if (v == nullptr) warn_undefined(name, name_len);
  if (v == nullptr || *v->value == '\0') return o;

  char* value = v->recursive ? recursively_expand(v) : v->value;
  // Both get a "%" in front: without a "%" of its own the pattern then
  // replaces an ending of each word.
  char* pattern = static_cast<char*>(xmalloc(size_add(pat_len, 2)));
  pattern[0] = '%';
  memcpy(pattern + 1, pat, pat_len);
  pattern[pat_len + 1] = '\0';
  char* replace = static_cast<char*>(xmalloc(size_add(rep_len, 2)));
  replace[0] = '%';
  memcpy(replace + 1, rep, rep_len);
  replace[rep_len + 1] = '\0';

  // The wildcard positions passed on are those just after each "%".
  char* ppercent = find_percent(pattern + 1);
  if (ppercent != nullptr) {
    char* rpercent = find_percent(replace + 1);
    o = patsubst_expand_pat(o, value, pattern + 1, replace + 1, ppercent + 1,
                            rpercent != nullptr ? rpercent + 1 : nullptr);
  } else {
    o = patsubst_expand_pat(o, value, pattern, replace, pattern + 1,
                            replace + 1);
  }
  free(pattern);
  free(replace);
  if (v->recursive) free(value);
  return o;
}

// Whether the bracket at p is balanced, counting its own kind only, before
// end.
bool balanced_before(const char* p, const char* end) {
  const char openparen = *p;
  const char closeparen = openparen == '(' ? ')' : '}';
  int count = 0;
  for (++p; p < end; ++p) {
    if (*p == openparen)
      ++count;
    else if (*p == closeparen && --count < 0)
      return true;
  }
  return false;
}

// Stops the run at once when the computed name [beg, end) of a balanced
// reference starts a chain of computed names that nests past the limit.
// Each level of such a chain would scan the rest of the text for its
// closer, so reaching the limit through a text nested a million deep would
// cost the limit times the length of the text. A link of the chain is a
// reference of the same bracket kind that comes first in a name, after
// characters that are neither blanks, "$" nor brackets of that kind: it is
// no function call, the name before it holds its "$", and its closer lies
// inside the balanced name, so the name holding the next link is expanded
// one level further down.
void check_name_chain(const char* beg, const char* end, char openparen,
                      char closeparen) {
  uint64_t depth = nesting_depth;
  for (const char* p = beg; depth <= max_nesting_depth; p += 2, ++depth) {
    while (p < end && *p != '$' && *p != openparen && *p != closeparen &&
           !is_blank(*p))
      ++p;
    if (end - p < 2 || p[0] != '$' || p[1] != openparen) return;
  }
  nesting_depth = 0;
  fatal(reading_file, _("maximum nesting depth exceeded"));
}

// Offers the reference at p to the function dispatcher. The text is
// scanned in place up to end; the dispatcher reads up to a NUL, so when a
// possible call could reach past end it gets a copy that ends there.
bool offer_function(char** op, const char** pp, const char* end) {
  const char* p = *pp;
  const char* q = p + 1;
  while (q < end && ((*q >= 'a' && *q <= 'z') || *q == '-')) ++q;
  if (q == p + 1 || (q < end && !is_blank(*q))) return false;
  if (*end == '\0' || (q < end && balanced_before(p, end)))
    return handle_function(op, pp) != 0;
  std::string copy(p, end - p);
  const char* cp = copy.c_str();
  if (!handle_function(op, &cp)) return false;
  *pp = p + (cp - copy.c_str());
  return true;
}

// Handles the reference whose opener p points at, in a text that ends at
// end; returns the new output position and leaves *pp on the last character
// of the reference.
char* expand_reference(char* o, const char** pp, const char* end) {
  const char* p = *pp;
  const char openparen = *p;
  const char closeparen = openparen == '(' ? ')' : '}';

  char* op = o;
  if (offer_function(&op, pp, end)) return op;

  const char* beg = p + 1;
  const char* name_end =
      static_cast<const char*>(memchr(beg, closeparen, end - beg));
  if (name_end == nullptr)
    fatal(*expanding_var, _("unterminated variable reference"));

  char* abeg = nullptr;
  const char* scan_end = name_end;
  if (memchr(beg, '$', name_end - beg) != nullptr) {
    // The name holds references of its own: find the closer that balances
    // the opener, counting only brackets of the opener's kind.
    int count = 0;
    const char* s = beg;
    for (; s < end; ++s) {
      if (*s == openparen)
        ++count;
      else if (*s == closeparen && --count < 0)
        break;
    }
    if (count < 0) {
      check_name_chain(beg, s, openparen, closeparen);
      abeg = expand_argument(beg, s);
      beg = abeg;
      name_end = beg + strlen(beg);
      scan_end = s;
    }
    // Otherwise the opener never balances: the name is the raw text up to
    // the first closer, and scanning resumes after that closer so that no
    // later text is lost.
  }
  *pp = scan_end;

  const char* colon = lindex(beg, name_end, ':');
  const char* equals =
      colon != nullptr ? lindex(colon + 1, name_end, '=') : nullptr;
  if (equals != nullptr)
    o = substitution_reference(o, beg, colon - beg, colon + 1,
                               equals - (colon + 1), equals + 1,
                               name_end - (equals + 1));
  else
    o = reference_variable(o, beg, name_end - beg);
  free(abeg);
  return o;
}

// Expands the text from p up to end (a NUL, or a position inside a
// NUL-terminated text) into the buffer at o; returns the position after
// what it wrote. Pieces of a text are expanded in place, never copied, so
// nesting costs no memory in proportion to the text.
char* expand_range(char* o, const char* p, const char* end) {
  enter_nesting();
  while (p < end) {
    const char* p1 = static_cast<const char*>(memchr(p, '$', end - p));
    if (p1 == nullptr) {
      o = variable_buffer_output(o, p, end - p);
      break;
    }
    o = variable_buffer_output(o, p, p1 - p);
    p = p1 + 1;
    if (p == end) break;  // a "$" at the very end stands for nothing
    switch (*p) {
      case '$':
        o = variable_buffer_output(o, p, 1);
        break;
      case '(':
      case '{':
        o = expand_reference(o, &p, end);
        break;
      default:
        o = reference_variable(o, p, 1);
        break;
    }
    ++p;
  }
  leave_nesting();
  return o;
}

// Builds the value of a target-specific appending variable into the current
// buffer: the values found along the chain, outermost first, each one joined
// with a space, down to the first definition that does not append.
char* append_chain_value(char* o, const variable* v) {
  variable** found = nullptr;
  size_t nfound = 0;
  size_t max = 0;
  const hashed_name key(v->name, static_cast<size_t>(v->length));
  for (variable_set_list* l = current_variable_set_list; l != nullptr;
       l = l->next) {
    variable* r = lookup_variable_in_set(key, l->set);
    if (r == nullptr) continue;
    push_item(&found, &nfound, &max, r);
    if (!r->append) break;
  }

  const size_t start = o - variable_buffer;
  while (nfound > 0) {
    variable* r = found[--nfound];
    if (static_cast<size_t>(o - variable_buffer) != start)
      o = variable_buffer_output(o, " ", 1);
    if (r->recursive) {
      push_use(r);
      o = variable_expand_at(o, r->value, strlen(r->value));
      pop_use();
    } else {
      o = variable_buffer_output(o, r->value, strlen(r->value));
    }
  }
  free(found);
  return o;
}

// Appends the full expansion of the recursive variable v at o, in f's
// context when f is given, with the self-reference check; returns the
// position after it.
char* expand_value_at(char* o, variable* v, file* f) {
  const floc** saved_expanding = expanding_var;
  const floc* this_var = &v->fileinfo;
  if (v->fileinfo.filenm != nullptr) expanding_var = &this_var;

  const bool set_reading =
      reading_file == nullptr && v->fileinfo.filenm != nullptr;
  if (set_reading) reading_file = &v->fileinfo;

  if (v->expanding) {
    if (v->exp_count == 0)
      fatal(*expanding_var,
            _("Recursive variable `%s' references itself (eventually)"),
            v->name);
    --v->exp_count;
  }

  variable_set_list* saved_list = current_variable_set_list;
  if (f != nullptr && f->variables != nullptr)
    current_variable_set_list = f->variables;

  push_use(v);
  v->expanding = 1;
  o = v->append ? append_chain_value(o, v)
                : variable_expand_at(o, v->value, strlen(v->value));
  v->expanding = 0;
  pop_use();

  if (set_reading) reading_file = nullptr;
  current_variable_set_list = saved_list;
  expanding_var = saved_expanding;
  return o;
}

}  // namespace

// ---------------------------------------------------------------------------
// The nesting counter and the stack guard

void enter_nesting() {
  if (++nesting_depth > max_nesting_depth || stack_exhausted()) {
    // Whatever the exit path expands starts afresh.
    nesting_depth = 0;
    fatal(reading_file, _("maximum nesting depth exceeded"));
  }
}

void note_stack_base() {
  stack_base = static_cast<const char*>(__builtin_frame_address(0));
  uint64_t limit = kStackCeiling;
  rlimit rl;
  if (getrlimit(RLIMIT_STACK, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
      rl.rlim_cur < limit)
    limit = rl.rlim_cur;
  uint64_t reserve = kStackHeadroom + 4096;  // and the process's own start
  const char* top = environment_top();
  if (top > stack_base && static_cast<uint64_t>(top - stack_base) < limit)
    reserve += static_cast<uint64_t>(top - stack_base);
  stack_room = limit > reserve ? limit - reserve : 0;
}

bool stack_exhausted() {
  // Before the driver noted its frame (engine tests), the first check's
  // frame stands for it.
  if (stack_base == nullptr) note_stack_base();
  // The stack grows down on every platform this runs on.
  const char* here = static_cast<const char*>(__builtin_frame_address(0));
  if (here >= stack_base) return false;
  return static_cast<uint64_t>(stack_base - here) > stack_room;
}

// ---------------------------------------------------------------------------
// The output buffer

char* variable_buffer_output(char* ptr, const char* string, size_t length) {
  const size_t offset = ptr - variable_buffer;
  // The common case, with room to spare: offset never exceeds the length.
  if (variable_buffer_length - offset > length &&
      variable_buffer_length - offset - length >= 5) {
    memcpy(ptr, string, length);
    return ptr + length;
  }
  const size_t newlen = size_add(offset, length);
  if (size_add(newlen, 5) > variable_buffer_length) {
    // The buffer never grows past what the bound leaves, so that every
    // text beyond the bound comes through here.
    const size_t room = expansion_size_limit - expansion_held;
    if (newlen > room) expansion_too_large();
    const size_t grown = size_add(newlen, 100);
    const size_t doubled = size_mul(variable_buffer_length, 2);
    size_t want = grown > doubled ? grown : doubled;
    if (want > room + 5) want = room + 5;
    variable_buffer_length = want;
    variable_buffer =
        static_cast<char*>(xrealloc(variable_buffer, variable_buffer_length));
    ptr = variable_buffer + offset;
  }
  memcpy(ptr, string, length);
  return ptr + length;
}

char* initialize_variable_output() {
  if (variable_buffer == nullptr) {
    variable_buffer_length = 200;
    variable_buffer = static_cast<char*>(xmalloc(variable_buffer_length));
    variable_buffer[0] = '\0';
  }
  return variable_buffer;
}

// ---------------------------------------------------------------------------
// Expansion

char* variable_expand_string(char* line, const char* string, int64_t length) {
  if (line == nullptr) line = initialize_variable_output();
  const size_t line_offset = line - variable_buffer;
  char* o = line;

  if (length == 0) {
    variable_buffer_output(o, "", 1);
    return variable_buffer + line_offset;
  }

  const char* end =
      length < 0 ? string + strlen(string) : string + strnlen(string, length);
  o = expand_range(o, string, end);
  variable_buffer_output(o, "", 1);
  return variable_buffer + line_offset;
}

char* variable_expand(const char* line) {
  return variable_expand_string(nullptr, line, -1);
}

char* variable_expand_at(char* o, const char* text, size_t length) {
  return expand_range(o, text, text + length);
}

char* variable_expand_for_file(const char* line, file* f) {
  if (f == nullptr) return variable_expand(line);
  variable_set_list* saved_list = current_variable_set_list;
  const floc* saved_reading = reading_file;
  if (f->variables != nullptr) current_variable_set_list = f->variables;
  if (f->cmds != nullptr && f->cmds->fileinfo.filenm != nullptr)
    reading_file = &f->cmds->fileinfo;
  else
    reading_file = nullptr;
  char* result = variable_expand(line);
  current_variable_set_list = saved_list;
  reading_file = saved_reading;
  return result;
}

char* allocated_variable_expand_for_file(const char* line, file* f) {
  saved_buffer saved = set_buffer_aside();
  char* value = variable_expand_for_file(line, f);
  put_buffer_back(saved);
  return value;
}

char* expand_argument(const char* str, const char* end) {
  if (str == end) return xstrdup("");
  if (end == nullptr || *end == '\0') return allocated_variable_expand(str);

  saved_buffer saved = set_buffer_aside();
  char* o = expand_range(initialize_variable_output(), str, end);
  variable_buffer_output(o, "", 1);
  char* result = variable_buffer;
  put_buffer_back(saved);
  return result;
}

char* recursively_expand_for_file(variable* v, file* f) {
  saved_buffer saved = set_buffer_aside();
  char* o = expand_value_at(initialize_variable_output(), v, f);
  variable_buffer_output(o, "", 1);
  char* value = variable_buffer;
  put_buffer_back(saved);
  return value;
}

void install_variable_buffer(char** bufp, size_t* lenp) {
  saved_buffer saved = set_buffer_aside();
  *bufp = saved.buffer;
  *lenp = saved.length;
  initialize_variable_output();
}

void restore_variable_buffer(char* buf, size_t len) {
  retire_buffer(variable_buffer, variable_buffer_length);
  put_buffer_back({buf, len});
}

scratch_expansion::scratch_expansion(const char* line) {
  install_variable_buffer(&saved_buffer_, &saved_length_);
  text_ = variable_expand(line);
}

scratch_expansion::~scratch_expansion() {
  restore_variable_buffer(saved_buffer_, saved_length_);
}

void hold_expansion_text(size_t n) {
  if (n > expansion_size_limit - expansion_held) expansion_too_large();
  expansion_held += n;
}

void release_expansion_text(size_t n) { expansion_held -= n; }

void warn_undefined(const char* name, size_t length) {
  if (warn_undefined_variables_flag)
    error(reading_file, _("warning: undefined variable `%.*s'"),
          static_cast<int>(length), name);
}

// ---------------------------------------------------------------------------
// Releasing variables

void release_variable_value(char* value) {
  forget_length(value);
  if (hold_count != 0 || value_used(value))
    push_item(&pending_values, &pending_values_count, &pending_values_max,
              value);
  else
    free(value);
}

void release_variable(variable* v) {
  forget_length(v->value);
  if (hold_count != 0 || record_used(v) || value_used(v->value))
    push_item(&pending_vars, &pending_vars_count, &pending_vars_max, v);
  else
    free_record(v);
}

int variable_value_in_use(const char* value) { return value_used(value); }

size_t variable_value_length(const char* value) {
  return value == appended.value ? appended.length : strlen(value);
}

void note_value_length(const char* value, size_t length) {
  appended = {value, length};
}

void hold_variable_releases() { ++hold_count; }

void resume_variable_releases() {
  --hold_count;
  flush_pending();
}

}  // namespace vark
