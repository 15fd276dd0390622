// function.cc: the built-in functions of the varkfile language. It owns the
// function table and its dispatch, the handlers of the 35 functions, the text
// substitution engines shared with the expansion engine and the reader, and
// the state of the one shell-function child that may run at a time.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "dep.h"
#include "hash.h"
#include "job.h"
#include "variable.h"
#include "vark.h"

namespace vark {

// ---------------------------------------------------------------------------
// Module state

// Run state that the job code shares: the one shell-function child that
// may run, and how it ended (set when it is reaped).
pid_t shell_function_pid;
volatile sig_atomic_t shell_function_completed;

namespace {

using function_handler = char* (*)(char* o, char** argv, const char* funcname);

// One row of the built-in function table.
struct function_table_entry {
  const char* name;
  uint8_t len;
  uint8_t minimum_args;
  uint8_t maximum_args;  // the last argument takes the rest; 0: no limit
  uint8_t expand_args;   // 0: the handler gets raw texts and expands them
  function_handler func_ptr;
};

// Run state of $(call). max_args: numbered variables defined by the
// innermost active call; an inner call with fewer arguments blanks the
// rest so the outer ones stay hidden. call_scope: the scope pushed by the
// innermost active call, or null. A call made while that scope is still
// the current one (a call directly inside a call) shares it instead of
// pushing another: it saves the numbered values it replaces and puts them
// back when it returns. Lookups see the same values as through a scope of
// its own, but a recursion does not lengthen the chain that every lookup
// of a global name walks.
int max_args;
variable_set* call_scope;

// The texts that calls in progress hold (their arguments, and where each
// argument begins), on a stack of chunks: a call takes its room on top and
// gives it back when it returns, so that a call allocates nothing once the
// chunks exist, and a text keeps its place while its call runs.
struct text_chunk {
  text_chunk* below;
  size_t size;  // bytes after the header
  size_t used;
};
struct text_stack_mark {
  text_chunk* chunk;
  size_t used;
};
constexpr size_t text_chunk_size = size_t{16} << 10;
text_chunk* text_top;    // the chunk in use, null before the first call
text_chunk* text_spare;  // an emptied chunk, kept for the next one needed

// ---------------------------------------------------------------------------
// The stack of call texts

text_stack_mark text_stack_top() {
  return {text_top, text_top != nullptr ? text_top->used : 0};
}

char* chunk_data(text_chunk* c) { return reinterpret_cast<char*>(c + 1); }

// Room for n bytes on top of the stack, aligned for pointers.
void* text_stack_alloc(size_t n) {
  n = size_add(n, alignof(void*) - 1) & ~(alignof(void*) - 1);
  if (text_top == nullptr || text_top->size - text_top->used < n) {
    text_chunk* c = text_spare;
    text_spare = nullptr;
    if (c == nullptr || c->size < n) {
      free(c);
      const size_t size = n > text_chunk_size ? n : text_chunk_size;
      c = static_cast<text_chunk*>(xmalloc(size_add(sizeof(text_chunk), size)));
      c->size = size;
    }
    c->below = text_top;
    c->used = 0;
    text_top = c;
  }
  void* p = chunk_data(text_top) + text_top->used;
  text_top->used += n;
  return p;
}

// Gives back everything taken since mark; one emptied chunk is kept.
void text_stack_pop(const text_stack_mark& mark) {
  while (text_top != mark.chunk) {
    text_chunk* c = text_top;
    text_top = c->below;
    free(text_spare);
    text_spare = c;
  }
  if (text_top != nullptr) text_top->used = mark.used;
}

// A copy of the n bytes at text, ended with a null, on the stack.
char* text_stack_copy(const char* text, size_t n) {
  char* copy = static_cast<char*>(text_stack_alloc(size_add(n, 1)));
  memcpy(copy, text, n);
  copy[n] = '\0';
  return copy;
}

// The expansion of the text [s, e) as a text on the stack, of *length
// bytes. It is expanded at *op, where the output goes on later, and copied
// from there; *op follows the buffer when it moves.
char* expand_to_stack(char** op, const char* s, const char* e, size_t* length) {
  if (s == e) {
    *length = 0;
    return text_stack_copy(s, 0);
  }
  const size_t offset = static_cast<size_t>(*op - variable_buffer);
  char* end = variable_expand_at(*op, s, static_cast<size_t>(e - s));
  *op = variable_buffer + offset;
  *length = static_cast<size_t>(end - *op);
  return text_stack_copy(*op, *length);
}

// A table on the stack of texts that doubles when it fills; the room it
// outgrew stays taken until the mark before it is popped.
template <class T>
struct stack_array {
  T* items = nullptr;
  size_t count = 0;
  size_t room = 0;

  void push(const T& item) {
    if (count == room) {
      room = room == 0 ? 8 : size_mul(room, 2);
      T* more = static_cast<T*>(text_stack_alloc(size_mul(room, sizeof(T))));
      if (count != 0) memcpy(more, items, count * sizeof(T));
      items = more;
    }
    items[count++] = item;
  }
  T* begin() { return items; }
  T* end() { return items + count; }
};

// ---------------------------------------------------------------------------
// Small helpers

const floc* expansion_place() {
  return expanding_var ? *expanding_var : nullptr;
}

char* output(char* o, const char* text, size_t length) {
  return variable_buffer_output(o, text, length);
}
char* output(char* o, std::string_view text) {
  return variable_buffer_output(o, text.data(), text.size());
}

// Expands text at the output position and returns the position after the
// result (the expansion may move the buffer).
char* expand_into(char* o, const char* text) {
  return variable_expand_at(o, text, strlen(text));
}

// Drops white space (is_space) from both ends of a writable text in place.
char* strip_whitespace(char* begin) {
  while (is_space(static_cast<unsigned char>(*begin))) ++begin;
  char* end = begin + strlen(begin);
  while (end > begin && is_space(static_cast<unsigned char>(end[-1]))) --end;
  *end = '\0';
  return begin;
}

// The words of a text, blank-separated; the callback gets (start, length).
template <class F>
void for_each_word(const char* text, F each) {
  size_t len;
  const char* p = text;
  while (const char* w = find_next_token(&p, &len)) each(w, len);
}

// ---------------------------------------------------------------------------
// Text functions

char* func_subst(char* o, char** argv, const char*) {
  return subst_expand(o, argv[2], argv[0], argv[1], strlen(argv[0]),
                      strlen(argv[1]), 0);
}

char* func_patsubst(char* o, char** argv, const char*) {
  return patsubst_expand(o, argv[2], argv[0], argv[1]);
}

char* func_strip(char* o, char** argv, const char*) {
  const char* p = argv[0];
  bool doneany = false;
  for (;;) {
    while (is_space(static_cast<unsigned char>(*p))) ++p;
    if (*p == '\0') break;
    const char* word = p;
    while (*p != '\0' && !is_space(static_cast<unsigned char>(*p))) ++p;
    o = output(o, word, p - word);
    o = output(o, " ", 1);
    doneany = true;
  }
  return doneany ? o - 1 : o;
}

char* func_findstring(char* o, char** argv, const char*) {
  if (argv[0][0] != '\0' && strstr(argv[1], argv[0]) != nullptr)
    o = output(o, argv[0], strlen(argv[0]));
  return o;
}

// A word of the text of filter/filter-out, by its place and length.
struct a_word {
  a_word* chain;  // an earlier word with the same text
  const char* str;
  size_t length;
  bool matched;
};

// A pattern of filter/filter-out, terminated in place while the call runs.
struct a_pattern {
  char* str;
  size_t length;  // once its escapes are removed
  size_t prefix;  // with a wildcard, the bytes before it
  char save_c;    // the character the terminator replaced
  char* save_at;
  bool literal;  // no wildcard
};

// The words' table is keyed by hashed names (hash.h): a word is hashed
// once, where it is in the text.
uint64_t a_word_hash_2(const void* item) {
  const a_word* w = static_cast<const a_word*>(item);
  return hash_text_n_2(w->str, w->length);
}
int a_word_key_cmp(const void* key, const void* item) {
  const hashed_name* k = static_cast<const hashed_name*>(key);
  const a_word* w = static_cast<const a_word*>(item);
  if (k->length != w->length) return k->length < w->length ? -1 : 1;
  return memcmp(k->text, w->str, w->length);
}

// Whether the word matches the pattern with a wildcard: it begins with the
// part before the "%" and ends with the part after it.
bool word_matches(const a_pattern& pat, const a_word& w) {
  const size_t suffix = pat.length - pat.prefix - 1;
  return w.length >= pat.prefix + suffix &&
         memcmp(w.str, pat.str, pat.prefix) == 0 &&
         memcmp(w.str + w.length - suffix, pat.str + pat.prefix + 1, suffix) ==
             0;
}

char* func_filter_filterout(char* o, char** argv, const char* funcname) {
  stack_array<a_pattern> pats;
  size_t literals = 0;
  const char* p = argv[0];
  size_t len;
  while (char* w = find_next_token(&p, &len)) {
    a_pattern pat{w, 0, 0, w[len], w + len, true};
    w[len] = '\0';
    if (pat.save_c != '\0') ++p;
    const char* percent = find_percent(w);
    pat.length = strlen(w);
    pat.literal = percent == nullptr;
    if (pat.literal)
      ++literals;
    else
      pat.prefix = static_cast<size_t>(percent - w);
    pats.push(pat);
  }
  stack_array<a_word> words;
  p = argv[1];
  while (const char* w = find_next_token(&p, &len))
    words.push({nullptr, w, len, false});

  // Many literals against many words: a table of the words turns the
  // literal comparisons from a product into a sum. A word whose text is
  // there already chains the earlier ones and takes their place.
  hash_table table;
  bool hashing = literals >= 2 && literals * words.count >= 10;
  if (hashing) {
    hash_init_named(&table, words.count, a_word_hash_2, a_word_key_cmp);
    for (a_word& w : words) {
      const hashed_name key(w.str, w.length);
      void** slot = hash_find_slot(&table, &key);
      if (!hash_vacant(*slot)) w.chain = static_cast<a_word*>(*slot);
      hash_insert_at(&table, &w, slot);
    }
  }

  for (const a_pattern& pat : pats) {
    if (!pat.literal) {
      for (a_word& w : words)
        if (word_matches(pat, w)) w.matched = true;
    } else if (hashing) {
      const hashed_name key(pat.str, pat.length);
      for (auto* w = static_cast<a_word*>(hash_find_item(&table, &key));
           w != nullptr; w = w->chain)
        w->matched = true;
    } else {
      for (a_word& w : words)
        if (w.length == pat.length && memcmp(w.str, pat.str, w.length) == 0)
          w.matched = true;
    }
  }

  bool is_filter = funcname[6] == '\0';
  bool doneany = false;
  for (const a_word& w : words) {
    if (w.matched == is_filter) {
      o = output(o, w.str, w.length);
      o = output(o, " ", 1);
      doneany = true;
    }
  }
  if (doneany) --o;

  for (const a_pattern& pat : pats) *pat.save_at = pat.save_c;
  if (hashing) hash_free(&table, 0);
  return o;
}

char* func_sort(char* o, char** argv, const char*) {
  stack_array<char*> words;
  const char* p = argv[0];
  size_t len;
  while (char* w = find_next_token(&p, &len)) {
    if (w[len] != '\0') {
      w[len] = '\0';
      ++p;
    }
    words.push(w);
  }
  if (words.count == 0) return o;
  qsort(words.items, words.count, sizeof(char*), alpha_compare);
  for (size_t i = 0; i < words.count; ++i) {
    if (i + 1 < words.count && strcmp(words.items[i], words.items[i + 1]) == 0)
      continue;
    o = output(o, words.items[i], strlen(words.items[i]));
    o = output(o, " ", 1);
  }
  return o - 1;
}

// Checks a numeric argument of word/wordlist and reads it; blanks alone
// count as 0 and values too large for the type saturate.
uint64_t numeric_argument(const char* arg, const char* msg) {
  const char* b = arg;
  while (is_space(static_cast<unsigned char>(*b))) ++b;
  const char* e = b + strlen(b);
  while (e > b && is_space(static_cast<unsigned char>(e[-1]))) --e;
  bool ok = arg[0] != '\0';
  uint64_t value = 0;
  for (const char* p = b; ok && p < e; ++p) {
    if (*p < '0' || *p > '9') {
      ok = false;
    } else if (value > (UINT64_MAX - 9) / 10) {
      value = UINT64_MAX;
    } else {
      value = value * 10 + static_cast<uint64_t>(*p - '0');
    }
  }
  if (!ok) fatal(expansion_place(), "%s: '%s'", _(msg), arg);
  return value;
}

char* func_word(char* o, char** argv, const char*) {
  uint64_t n = numeric_argument(
      argv[0], N_("non-numeric first argument to `word' function"));
  if (n == 0)
    fatal(expansion_place(), "%s",
          _("first argument to `word' function must be greater than 0"));
  const char* p = argv[1];
  size_t len;
  while (const char* w = find_next_token(&p, &len))
    if (--n == 0) return output(o, w, len);
  return o;
}

char* func_wordlist(char* o, char** argv, const char*) {
  uint64_t start = numeric_argument(
      argv[0], N_("non-numeric first argument to `wordlist' function"));
  uint64_t stop = numeric_argument(
      argv[1], N_("non-numeric second argument to `wordlist' function"));
  if (start < 1)
    fatal(expansion_place(),
          "invalid first argument to `wordlist' function: `%d'", 0);
  if (stop < start) return o;
  uint64_t count = stop - start + 1;  // at least 1

  const char* p = argv[1 + 1];
  size_t len;
  const char* first = nullptr;
  while (const char* w = find_next_token(&p, &len))
    if (--start == 0) {
      first = w;
      break;
    }
  if (first == nullptr) return o;
  const char* last_end = first + len;
  while (--count > 0) {
    if (find_next_token(&p, &len) == nullptr) break;
    last_end = p;
  }
  return output(o, first, last_end - first);
}

char* func_words(char* o, char** argv, const char*) {
  uint64_t n = 0;
  for_each_word(argv[0], [&](const char*, size_t) { ++n; });
  char buf[24];
  int len =
      snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(n));
  return output(o, buf, static_cast<size_t>(len));
}

char* func_firstword(char* o, char** argv, const char*) {
  const char* p = argv[0];
  size_t len;
  if (const char* w = find_next_token(&p, &len)) o = output(o, w, len);
  return o;
}

char* func_lastword(char* o, char** argv, const char*) {
  const char* last = nullptr;
  size_t last_len = 0;
  for_each_word(argv[0], [&](const char* w, size_t len) {
    last = w;
    last_len = len;
  });
  if (last != nullptr) o = output(o, last, last_len);
  return o;
}

char* func_join(char* o, char** argv, const char*) {
  const char* p1 = argv[0];
  const char* p2 = argv[1];
  bool doneany = false;
  for (;;) {
    size_t len1, len2;
    const char* w1 = find_next_token(&p1, &len1);
    const char* w2 = find_next_token(&p2, &len2);
    if (w1 == nullptr && w2 == nullptr) break;
    if (w1 != nullptr) o = output(o, w1, len1);
    if (w2 != nullptr) o = output(o, w2, len2);
    o = output(o, " ", 1);
    doneany = true;
  }
  return doneany ? o - 1 : o;
}

// ---------------------------------------------------------------------------
// File-name functions

// The last "/" of a word, or with dots also the last "." when it comes
// later; null when there is neither.
const char* last_separator(const char* w, size_t len, bool dots) {
  for (const char* p = w + len; p > w; --p)
    if (p[-1] == '/' || (dots && p[-1] == '.')) return p - 1;
  return nullptr;
}

char* func_basename_dir(char* o, char** argv, const char* funcname) {
  bool is_dir = funcname[0] == 'd';
  bool doneany = false;
  for_each_word(argv[0], [&](const char* w, size_t len) {
    const char* sep = last_separator(w, len, !is_dir);
    if (is_dir) {
      if (sep != nullptr)
        o = output(o, w, sep + 1 - w);
      else
        o = output(o, "./", 2);
    } else {
      if (sep != nullptr && *sep == '.')
        o = output(o, w, sep - w);
      else
        o = output(o, w, len);
    }
    o = output(o, " ", 1);
    doneany = true;
  });
  return doneany ? o - 1 : o;
}

char* func_notdir_suffix(char* o, char** argv, const char* funcname) {
  bool is_suffix = funcname[0] == 's';
  bool doneany = false;
  for_each_word(argv[0], [&](const char* w, size_t len) {
    const char* sep = last_separator(w, len, is_suffix);
    if (is_suffix) {
      if (sep == nullptr || *sep != '.') return;
      o = output(o, sep, w + len - sep);
    } else if (sep != nullptr) {
      o = output(o, sep + 1, w + len - (sep + 1));
    } else {
      o = output(o, w, len);
    }
    o = output(o, " ", 1);
    doneany = true;
  });
  return doneany ? o - 1 : o;
}

char* func_addsuffix_addprefix(char* o, char** argv, const char* funcname) {
  bool is_suffix = funcname[3] == 's';
  size_t fixlen = strlen(argv[0]);
  bool doneany = false;
  for_each_word(argv[1], [&](const char* w, size_t len) {
    if (!is_suffix) o = output(o, argv[0], fixlen);
    o = output(o, w, len);
    if (is_suffix) o = output(o, argv[0], fixlen);
    o = output(o, " ", 1);
    doneany = true;
  });
  return doneany ? o - 1 : o;
}

// The existing names that the patterns of a writable text match, joined by
// single spaces in the order the name scanner delivers them.
std::string string_glob(char* text) {
  std::string result;
  nameseq* chain = parse_file_seq(
      &text, sizeof(nameseq), '\0', nullptr,
      NAMESEQ_KEEP_DOT_SLASH | NAMESEQ_EXISTING_ONLY | NAMESEQ_NO_CACHE);
  for (nameseq* ns = chain; ns != nullptr; ns = ns->next) {
    if (!result.empty()) result += ' ';
    result += ns->name;
    free(const_cast<char*>(ns->name));
  }
  free_ns_chain(chain);
  return result;
}

char* func_wildcard(char* o, char** argv, const char*) {
  return output(o, string_glob(argv[0]));
}

char* func_realpath(char* o, char** argv, const char*) {
  bool doneany = false;
  std::string name;
  for_each_word(argv[0], [&](const char* w, size_t len) {
    name.assign(w, len);
    // The C library allocates a result as long as the system allows, so
    // long names are resolved too.
    char* resolved = ::realpath(name.c_str(), nullptr);
    if (resolved == nullptr) return;
    o = output(o, resolved, strlen(resolved));
    o = output(o, " ", 1);
    doneany = true;
    free(resolved);
  });
  return doneany ? o - 1 : o;
}

// The absolute form of a name, "." and ".." resolved by text alone against
// starting_directory. False for an empty name, or a relative one when the
// starting directory is unknown (null, or empty because it could not be
// read).
bool abspath(std::string_view name, std::string* result) {
  if (name.empty()) return false;
  if (name[0] == '/') {
    result->assign("/");
    name.remove_prefix(1);
  } else if (starting_directory == nullptr || *starting_directory == '\0') {
    return false;
  } else {
    result->assign(starting_directory);
  }
  while (!name.empty()) {
    size_t skip = name.find_first_not_of('/');
    if (skip == std::string_view::npos) break;
    name.remove_prefix(skip);
    size_t comp_len = std::min(name.find('/'), name.size());
    std::string_view comp = name.substr(0, comp_len);
    name.remove_prefix(comp_len);
    if (comp == ".") continue;
    if (comp == "..") {
      if (result->size() > 1 && result->back() == '/') result->pop_back();
      size_t slash = result->rfind('/');
      if (slash != std::string::npos) result->resize(slash + 1);
      continue;
    }
    if (result->empty() || result->back() != '/') *result += '/';
    result->append(comp);
  }
  if (result->size() > 1 && result->back() == '/') result->pop_back();
  return true;
}

char* func_abspath(char* o, char** argv, const char*) {
  bool doneany = false;
  std::string result;
  for_each_word(argv[0], [&](const char* w, size_t len) {
    if (!abspath(std::string_view(w, len), &result)) return;
    o = output(o, result);
    o = output(o, " ", 1);
    doneany = true;
  });
  return doneany ? o - 1 : o;
}

// ---------------------------------------------------------------------------
// Control and meta functions

// A raw condition: stripped, then true when it expands to anything (blanks
// included). Its expansion goes on the stack (*expansion, of *length
// bytes), expanded at *op; an empty condition is not expanded.
bool condition_holds(char** op, char* raw, const char** expansion,
                     size_t* length) {
  *expansion = "";
  *length = 0;
  char* begin = strip_whitespace(raw);
  if (*begin == '\0') return false;
  *expansion = expand_to_stack(op, begin, begin + strlen(begin), length);
  return *length != 0;
}

char* func_if(char* o, char** argv, const char*) {
  const text_stack_mark mark = text_stack_top();
  const char* expansion;
  size_t length;
  bool holds = condition_holds(&o, argv[0], &expansion, &length);
  text_stack_pop(mark);
  if (holds) return expand_into(o, argv[1]);
  if (argv[2] != nullptr) return expand_into(o, argv[2]);
  return o;
}

char* func_or(char* o, char** argv, const char*) {
  for (; *argv != nullptr; ++argv) {
    const text_stack_mark mark = text_stack_top();
    const char* expansion;
    size_t length;
    bool holds = condition_holds(&o, *argv, &expansion, &length);
    if (holds) o = output(o, expansion, length);
    text_stack_pop(mark);
    if (holds) break;
  }
  return o;
}

char* func_and(char* o, char** argv, const char*) {
  for (; *argv != nullptr; ++argv) {
    const text_stack_mark mark = text_stack_top();
    const char* expansion;
    size_t length;
    bool holds = condition_holds(&o, *argv, &expansion, &length);
    if (holds && argv[1] == nullptr) o = output(o, expansion, length);
    text_stack_pop(mark);
    if (!holds) break;
  }
  return o;
}

char* func_foreach(char* o, char** argv, const char*) {
  const text_stack_mark mark = text_stack_top();
  size_t name_len, held;
  char* varname =
      expand_to_stack(&o, argv[0], argv[0] + strlen(argv[0]), &name_len);
  char* list = expand_to_stack(&o, argv[1], argv[1] + strlen(argv[1]), &held);
  const char* body = argv[2];
  const size_t body_len = strlen(body);
  // The list is held while the body is expanded for each word.
  hold_expansion_text(held);

  push_new_variable_scope();
  variable* var = define_variable(varname, name_len, "", o_automatic, 0);
  bool doneany = false;
  for_each_word(list, [&](const char* w, size_t len) {
    release_variable_value(var->value);
    var->value = xstrndup(w, len);
    o = variable_expand_at(o, body, body_len);
    o = output(o, " ", 1);
    doneany = true;
  });
  if (doneany) --o;
  pop_variable_scope();
  release_expansion_text(held);
  text_stack_pop(mark);
  return o;
}

const function_table_entry* lookup_function(const char* s);
char* expand_builtin_function(char* o, int argc, char** argv,
                              const function_table_entry* entry);

// A numbered variable of the shared scope changed by a nested call.
struct replaced_number {
  variable* v;
  char* value;  // the value to put back; null when the call made the record
};

// $(call name,args...): with the numbered variables set to name and the
// arguments, expands name's value at o (a built-in function's name calls
// that function with the arguments) and returns the position after it.
// The numbered variables of an enclosing call are back afterwards; the
// expansion may move variable_buffer.
char* func_call(char* o, char** argv, const char*) {
  char* fname = strip_whitespace(argv[0]);
  if (*fname == '\0') return o;
  size_t flen = strlen(fname);

  int nargs = 0;
  while (argv[nargs + 1] != nullptr) ++nargs;

  if (const function_table_entry* entry = lookup_function(fname))
    return expand_builtin_function(o, nargs, argv + 1, entry);

  const hashed_name fkey(fname, flen);
  variable* v = lookup_variable(fkey);
  if (v == nullptr) warn_undefined(fname, flen);
  if (v == nullptr || v->value[0] == '\0') return o;

  const text_stack_mark mark = text_stack_top();
  const size_t body_len = size_add(flen, 3);
  char* body = static_cast<char*>(text_stack_alloc(body_len));
  body[0] = '$';
  body[1] = '(';
  memcpy(body + 2, fname, flen);
  body[flen + 2] = ')';

  const bool shared =
      call_scope != nullptr && current_variable_set_list->set == call_scope;
  variable_set* const saved_scope = call_scope;
  std::vector<replaced_number> replaced;
  if (!shared) {
    push_new_variable_scope();
    call_scope = current_variable_set_list->set;
  }
  auto define_number = [&](int i, const char* value) {
    char digits[16];
    const hashed_name name(
        digits,
        static_cast<size_t>(
            std::to_chars(digits, digits + sizeof digits, i).ptr - digits));
    variable* nv = shared ? lookup_variable_in_set(name, call_scope) : nullptr;
    if (nv == nullptr) {
      nv = define_variable_in_set(name, value, o_automatic, 0, call_scope,
                                  nullptr);
      if (shared) replaced.push_back({nv, nullptr});
    } else {
      replaced.push_back({nv, nv->value});
      nv->value = xstrdup(value);
    }
  };
  define_number(0, fname);
  for (int i = 1; i <= nargs; ++i) define_number(i, argv[i]);
  for (int i = nargs + 1; i < max_args; ++i) define_number(i, "");

  // The called variable may appear inside its own expansion during the
  // call: that is how a user function recurses.
  v->exp_count = 32767;
  int saved_args = max_args;
  max_args = nargs + 1;
  enter_nesting();
  o = variable_expand_at(o, body, body_len);
  leave_nesting();
  text_stack_pop(mark);
  max_args = saved_args;
  if (!shared) {
    pop_variable_scope();
    call_scope = saved_scope;
  }
  for (auto r = replaced.rbegin(); r != replaced.rend(); ++r) {
    if (r->value == nullptr) {
      std::string name(r->v->name, static_cast<size_t>(r->v->length));
      undefine_variable_in_set(name.c_str(), name.size(), o_automatic,
                               call_scope);
    } else {
      release_variable_value(r->v->value);
      r->v->value = r->value;
    }
  }
  // Looked up again: the expansion may have undefined the variable.
  v = lookup_variable(fkey);
  if (v != nullptr) v->exp_count = 0;
  return o;
}

char* func_value(char* o, char** argv, const char*) {
  variable* v = lookup_variable(argv[0], strlen(argv[0]));
  if (v != nullptr) o = output(o, v->value, strlen(v->value));
  return o;
}

const char* origin_text(variable_origin origin) {
  switch (origin) {
    case o_default:
      return "default";
    case o_env:
      return "environment";
    case o_file:
      return "file";
    case o_env_override:
      return "environment override";
    case o_command:
      return "command line";
    case o_override:
      return "override";
    case o_automatic:
      return "automatic";
    case o_invalid:
      break;
  }
  abort();
}

char* func_origin(char* o, char** argv, const char*) {
  variable* v = lookup_variable(argv[0], strlen(argv[0]));
  const char* text = v == nullptr ? "undefined" : origin_text(v->origin);
  return output(o, text, strlen(text));
}

char* func_flavor(char* o, char** argv, const char*) {
  variable* v = lookup_variable(argv[0], strlen(argv[0]));
  const char* text =
      v == nullptr ? "undefined" : (v->recursive ? "recursive" : "simple");
  return output(o, text, strlen(text));
}

char* func_eval(char* o, char** argv, const char*) {
  char* saved_buffer;
  size_t saved_length;
  install_variable_buffer(&saved_buffer, &saved_length);
  enter_nesting();
  eval_buffer(argv[0]);
  leave_nesting();
  restore_variable_buffer(saved_buffer, saved_length);
  return o;
}

char* func_error(char* o, char** argv, const char* funcname) {
  std::string msg = argv[0];
  for (char** a = argv + 1; *a != nullptr; ++a) {
    msg += ", ";
    msg += *a;
  }
  switch (funcname[0]) {
    case 'e':
      fatal(reading_file, "%s", msg.c_str());
    case 'w':
      error(reading_file, "%s", msg.c_str());
      break;
    default:
      printf("%s\n", msg.c_str());
      fflush(stdout);
      break;
  }
  return o;
}

// ---------------------------------------------------------------------------
// The shell function

// Turns newlines into spaces, drops the carriage return of a CR-LF pair and
// cuts the text after its last character that was not a newline; the text
// ends at its first NUL.
void fold_newlines(char* buffer, size_t* length) {
  buffer[*length] = '\0';
  char* dst = buffer;
  char* end = buffer;  // just after the last character that was not a newline
  for (const char* src = buffer; *src != '\0'; ++src) {
    if (src[0] == '\r' && src[1] == '\n') continue;
    if (*src == '\n') {
      *dst++ = ' ';
    } else {
      *dst++ = *src;
      end = dst;
    }
  }
  *end = '\0';
  *length = static_cast<size_t>(end - buffer);
}

// Waits until fd can be read. A fatal signal that arrives meanwhile is
// handled at once, which ends the run: a command that runs long must not
// hold vark after an interrupt. The fatal signals are let in only inside
// ppoll, so none can slip in between the check and the wait.
void wait_readable(int fd) {
  sigset_t old;
  sigprocmask(SIG_BLOCK, &fatal_signal_set, &old);
  sigset_t wait_mask = old;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sigismember(&fatal_signal_set, sig) == 1) sigdelset(&wait_mask, sig);
  for (;;) {
    if (fatal_signal_pending != 0 && !handling_fatal_signal) {
      sigprocmask(SIG_SETMASK, &old, nullptr);
      handle_pending_fatal_signal();
      sigprocmask(SIG_BLOCK, &fatal_signal_set, nullptr);
    }
    struct pollfd p = {fd, POLLIN, 0};
    if (ppoll(&p, 1, nullptr, &wait_mask) >= 0 || errno != EINTR) break;
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

// Reads a descriptor to its end; a read error counts as the end. The text
// goes into the expansion, so it is bounded as the expansion is: a command
// that never ends its output stops the run instead of filling memory.
std::string read_all(int fd) {
  std::string buf(200, '\0');
  size_t len = 0;
  for (;;) {
    if (len == buf.size()) buf.resize(size_mul(buf.size(), 2));
    wait_readable(fd);
    ssize_t n =
        eintr_loop([&] { return read(fd, &buf[len], buf.size() - len); });
    if (n <= 0) break;
    hold_expansion_text(static_cast<size_t>(n));
    len += static_cast<size_t>(n);
  }
  release_expansion_text(len);
  buf.resize(len);
  return buf;
}

char* func_shell(char* o, char** argv, const char*) {
  char** command_argv = construct_command_argv(argv[0], nullptr, nullptr, 0);
  if (command_argv == nullptr) return o;

  std::string prefix;
  if (reading_file != nullptr && reading_file->filenm != nullptr) {
    char line[24];
    snprintf(line, sizeof line, "%lu",
             static_cast<unsigned long>(reading_file->lineno));
    prefix = std::string(reading_file->filenm) + ":" + line + ": ";
  }

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) < 0) {
    perror_with_name(prefix.c_str(), "pipe");
    free(command_argv[0]);
    free(command_argv);
    return o;
  }
  fd_holder reader, writer;
  reader.reset(fds[0]);
  writer.reset(fds[1]);

  pid_t pid = start_child(0, writer.get(), command_argv, environ, 0);
  free(command_argv[0]);
  free(command_argv);
  if (pid < 0) {
    if (errno != 0) perror_with_name(prefix.c_str(), "fork");
    return o;
  }
  shell_function_pid = pid;
  shell_function_completed = 0;
  writer.reset();

  // The reaper may run other work while it waits; keep the output position
  // as an offset in case the buffer moves meanwhile.
  size_t offset = static_cast<size_t>(o - variable_buffer);
  std::string text = read_all(reader.get());
  reader.reset();
  while (shell_function_completed == 0) reap_children(1, 0);
  shell_function_pid = 0;
  o = variable_buffer + offset;

  if (shell_function_completed == -1) {
    fwrite(text.data(), 1, text.size(), stderr);
    fflush(stderr);
    return o;
  }
  size_t len = text.size();
  text.push_back('\0');
  fold_newlines(text.data(), &len);
  return output(o, text.data(), len);
}

// ---------------------------------------------------------------------------
// The table and the dispatch

#define ROW(n, mn, mx, ex, fn) \
  { n, static_cast<uint8_t>(sizeof(n) - 1), mn, mx, ex, fn }

constexpr function_table_entry function_table_init[] = {
    ROW("abspath", 0, 1, 1, func_abspath),
    ROW("addprefix", 2, 2, 1, func_addsuffix_addprefix),
    ROW("addsuffix", 2, 2, 1, func_addsuffix_addprefix),
    ROW("basename", 0, 1, 1, func_basename_dir),
    ROW("dir", 0, 1, 1, func_basename_dir),
    ROW("notdir", 0, 1, 1, func_notdir_suffix),
    ROW("subst", 3, 3, 1, func_subst),
    ROW("suffix", 0, 1, 1, func_notdir_suffix),
    ROW("filter", 2, 2, 1, func_filter_filterout),
    ROW("filter-out", 2, 2, 1, func_filter_filterout),
    ROW("findstring", 2, 2, 1, func_findstring),
    ROW("firstword", 0, 1, 1, func_firstword),
    ROW("flavor", 0, 1, 1, func_flavor),
    ROW("join", 2, 2, 1, func_join),
    ROW("lastword", 0, 1, 1, func_lastword),
    ROW("patsubst", 3, 3, 1, func_patsubst),
    ROW("realpath", 0, 1, 1, func_realpath),
    ROW("shell", 0, 1, 1, func_shell),
    ROW("sort", 0, 1, 1, func_sort),
    ROW("strip", 0, 1, 1, func_strip),
    ROW("wildcard", 0, 1, 1, func_wildcard),
    ROW("word", 2, 2, 1, func_word),
    ROW("wordlist", 3, 3, 1, func_wordlist),
    ROW("words", 0, 1, 1, func_words),
    ROW("origin", 0, 1, 1, func_origin),
    ROW("foreach", 3, 3, 0, func_foreach),
    ROW("call", 1, 0, 1, func_call),
    ROW("info", 0, 1, 1, func_error),
    ROW("error", 0, 1, 1, func_error),
    ROW("warning", 0, 1, 1, func_error),
    ROW("if", 2, 3, 0, func_if),
    ROW("or", 1, 0, 0, func_or),
    ROW("and", 1, 0, 0, func_and),
    ROW("value", 0, 1, 1, func_value),
    ROW("eval", 0, 1, 1, func_eval),
};

#undef ROW

constexpr size_t function_count =
    sizeof function_table_init / sizeof function_table_init[0];
constexpr size_t longest_function_name = 10;  // filter-out, findstring

// The rows by the length and the first letter of their names: the first
// row of each pair, and after each row the next one of its pair. Three rows
// at most share a pair, so a lookup compares at most three names.
struct function_index {
  static constexpr uint8_t none = 0xff;
  uint8_t first[longest_function_name + 1][26];
  uint8_t next[function_count];

  constexpr function_index() : first{}, next{} {
    for (auto& row : first)
      for (uint8_t& head : row) head = none;
    for (size_t i = function_count; i-- > 0;) {
      const function_table_entry& e = function_table_init[i];
      uint8_t& head = first[e.len][e.name[0] - 'a'];
      next[i] = head;
      head = static_cast<uint8_t>(i);
    }
  }
};
constexpr function_index function_rows;

// The row of the function whose name starts s and is followed by the end of
// the text, a space or a tab; null otherwise.
const function_table_entry* lookup_function(const char* s) {
  const char* e = s;
  while ((*e >= 'a' && *e <= 'z') || *e == '-') ++e;
  if (e == s || (*e != '\0' && !is_blank(*e))) return nullptr;
  size_t len = static_cast<size_t>(e - s);
  if (len > longest_function_name || *s == '-') return nullptr;
  for (uint8_t i = function_rows.first[len][*s - 'a'];
       i != function_index::none; i = function_rows.next[i])
    if (memcmp(function_table_init[i].name, s, len) == 0)
      return &function_table_init[i];
  return nullptr;
}

char* expand_builtin_function(char* o, int argc, char** argv,
                              const function_table_entry* entry) {
  if (argc < entry->minimum_args)
    fatal(expansion_place(),
          _("insufficient number of arguments (%d) to function `%s'"), argc,
          entry->name);
  if (argc == 0) return o;
  return entry->func_ptr(o, argv, entry->name);
}

}  // namespace

// ---------------------------------------------------------------------------
// Exported entry points

// *stringp points at the "(" or "{" after a "$". Returns 0, changing
// nothing, when no function name follows; otherwise runs the call, appends
// its result at *op (advancing it), leaves *stringp on the call's closer and
// returns 1. An unterminated call or too few arguments is fatal.
int handle_function(char** op, const char** stringp) {
  const char opener = **stringp;
  const char closer = opener == '(' ? ')' : '}';
  const function_table_entry* entry = lookup_function(*stringp + 1);
  if (entry == nullptr) return 0;

  const char* beg = next_token(*stringp + 1 + entry->len);
  const text_stack_mark mark = text_stack_top();

  // One scan finds the closer of the call and the commas that split its
  // arguments: those at depth 0 of the call's own bracket kind, as many as
  // the last argument leaves (it takes the rest, commas included).
  const size_t max_cuts =
      entry->maximum_args == 0 ? SIZE_MAX : entry->maximum_args - 1u;
  stack_array<const char*> cuts;
  const char* end = beg;
  for (int count = 0; *end != '\0'; ++end) {
    if (*end == opener) {
      ++count;
    } else if (*end == closer) {
      if (--count < 0) break;
    } else if (*end == ',' && count == 0 && cuts.count < max_cuts) {
      cuts.push(end);
    }
  }
  const size_t ncuts = cuts.count;
  if (*end == '\0')
    fatal(expansion_place(),
          _("unterminated call to function `%s': missing `%c'"), entry->name,
          closer);
  *stringp = end;
  if (ncuts >= INT_MAX) out_of_memory();
  const int argc = static_cast<int>(ncuts + 1);

  // The arguments are held text until the call returns. Argument i runs
  // from just after cut i - 1 (or beg) to cut i (or the closer).
  auto argv =
      static_cast<char**>(text_stack_alloc(size_mul(ncuts + 2, sizeof(char*))));
  argv[argc] = nullptr;
  auto arg_start = [&](size_t i) {
    return i == 0 ? beg : cuts.items[i - 1] + 1;
  };
  auto arg_stop = [&](size_t i) { return i == ncuts ? end : cuts.items[i]; };
  size_t held = 0;
  if (entry->expand_args) {
    for (size_t i = 0; i <= ncuts; ++i) {
      size_t n;
      argv[i] = expand_to_stack(op, arg_start(i), arg_stop(i), &n);
      hold_expansion_text(n);
      held += n;
    }
  } else {
    held = static_cast<size_t>(end - beg);
    hold_expansion_text(held);
    char* raw = text_stack_copy(beg, held);
    for (size_t i = 0; i <= ncuts; ++i) {
      argv[i] = raw + (arg_start(i) - beg);
      raw[arg_stop(i) - beg] = '\0';
    }
  }

  *op = expand_builtin_function(*op, argc, argv, entry);

  release_expansion_text(held);
  text_stack_pop(mark);
  return 1;
}

// Appends text with each occurrence of the slen bytes of subst replaced by
// the rlen bytes of replace, left to right without overlap. By word, only
// occurrences that are whole blank-separated words are replaced.
char* subst_expand(char* o, const char* text, const char* subst,
                   const char* replace, size_t slen, size_t rlen, int by_word) {
  const size_t tlen = strlen(text);
  if (slen == 0) {
    // The empty text occurs once, at the end. No whole word is empty, so by
    // word it never occurs.
    o = output(o, text, tlen);
    return by_word ? o : output(o, replace, rlen);
  }
  const std::string_view all(text, tlen);
  const std::string_view search(subst, slen);
  size_t t = 0;
  while (t < tlen) {
    size_t p = all.find(search, t);
    if (p == std::string_view::npos) return output(o, text + t, tlen - t);
    o = output(o, text + t, p - t);
    bool counts = !by_word || ((p == 0 || is_blank(text[p - 1])) &&
                               (p + slen == tlen || is_blank(text[p + slen])));
    o = counts ? output(o, replace, rlen) : output(o, subst, slen);
    t = p + slen;
  }
  return o;
}

// Appends the words of text with those matching pattern replaced. The
// wildcard positions point just after the "%" of pattern and of replace (null
// when there is none); without one in pattern, whole words equal to it are
// replaced and blanks are kept, else words are joined by single spaces.
char* patsubst_expand_pat(char* o, const char* text, const char* pattern,
                          const char* replace, const char* pattern_percent,
                          const char* replace_percent) {
  if (pattern_percent == nullptr)
    return subst_expand(o, text, pattern, replace, strlen(pattern),
                        strlen(replace), 1);

  const std::string_view pre(pattern, pattern_percent - 1 - pattern);
  const std::string_view suf(pattern_percent);
  const std::string_view rpre =
      replace_percent != nullptr
          ? std::string_view(replace, replace_percent - 1 - replace)
          : std::string_view(replace);
  const std::string_view rsuf = replace_percent != nullptr
                                    ? std::string_view(replace_percent)
                                    : std::string_view();

  bool doneany = false;
  for_each_word(text, [&](const char* w, size_t len) {
    // First and last characters go first: most mismatches show there.
    bool fail = len < pre.size() + suf.size() ||
                (!pre.empty() &&
                 (w[0] != pre[0] || memcmp(w, pre.data(), pre.size()) != 0)) ||
                (!suf.empty() &&
                 (w[len - 1] != suf.back() ||
                  memcmp(w + len - suf.size(), suf.data(), suf.size()) != 0));
    if (fail) {
      o = output(o, w, len);
    } else {
      o = output(o, rpre);
      if (replace_percent != nullptr) {
        o = output(o, w + pre.size(), len - pre.size() - suf.size());
        o = output(o, rsuf);
      }
    }
    if (fail || replace_percent != nullptr || !rpre.empty()) {
      o = output(o, " ", 1);
      doneany = true;
    }
  });
  return doneany ? o - 1 : o;
}

// patsubst_expand_pat after finding both wildcards; the backslashes that
// quote a "%" are removed from pattern and replace in place.
char* patsubst_expand(char* o, const char* text, char* pattern, char* replace) {
  char* pattern_percent = find_percent(pattern);
  char* replace_percent = find_percent(replace);
  return patsubst_expand_pat(
      o, text, pattern, replace,
      pattern_percent != nullptr ? pattern_percent + 1 : nullptr,
      replace_percent != nullptr ? replace_percent + 1 : nullptr);
}

// Nonzero when str matches pattern. percent points at the wildcard "%" of
// an already unescaped pattern, or is null to have it found (escapes are
// then removed on a copy; pattern is not changed).
int pattern_matches(const char* pattern, const char* percent, const char* str) {
  std::string copy;
  if (percent == nullptr) {
    copy = pattern;
    char* p = find_percent(copy.data());
    if (p == nullptr) return strcmp(copy.c_str(), str) == 0;
    pattern = copy.c_str();
    percent = p;
  }
  const size_t pre = static_cast<size_t>(percent - pattern);
  const size_t suf = strlen(percent + 1);
  const size_t len = strlen(str);
  if (len < pre + suf) return 0;
  return strncmp(pattern, str, pre) == 0 &&
         strcmp(percent + 1, str + len - suf) == 0;
}

}  // namespace vark
