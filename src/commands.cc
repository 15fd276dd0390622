// commands.cc: a recipe before and around its run. It splits recipes into
// lines with their prefix flags, sets a target's automatic variables, prints
// recipes for the data-base listing and deletes targets that an interrupted
// or failed recipe damaged. It calls nothing of the job code.
#include "commands.h"

#include <unistd.h>

#include <vector>

#include "dep.h"
#include "filedef.h"
#include "hash.h"
#include "output.h"
#include "trace.h"
#include "variable.h"

namespace vark {

namespace {

// ---------------------------------------------------------------------------
// Automatic variables

// A growable text kept between calls for the list-valued variables.
struct list_buffer {
  char* text;
  size_t max;
};

// Run state: the buffers of $+, $|, $? and $^, which only grow.
list_buffer plus_value;
list_buffer bar_value;
list_buffer qmark_value;
list_buffer caret_value;

// The text of b, grown to hold size bytes; what it held need not stay.
char* room_for(list_buffer* b, size_t size) {
  if (size > b->max) {
    b->text = static_cast<char*>(xrealloc(b->text, size));
    b->max = size;
  }
  return b->text;
}

// For "archive(member)": the member part, allocated; else null.
char* member_part(const char* name) {
  if (!ar_name(name)) return nullptr;
  const char* open = strchr(name, '(');
  const size_t len = strlen(open + 1);
  return xstrndup(open + 1, len > 0 ? len - 1 : 0);
}

// Appends a prerequisite's name to a space-separated list: the member part
// only for an archive member reference.
char* append_name(char* out, const char* name) {
  if (ar_name(name)) {
    const char* open = strchr(name, '(');
    size_t len = strlen(open + 1);
    len = len > 0 ? len - 1 : 0;
    memcpy(out, open + 1, len);
    out += len;
  } else {
    const size_t len = strlen(name);
    memcpy(out, name, len);
    out += len;
  }
  *out++ = ' ';
  return out;
}

// Ends a list built by append_name: its last separator becomes the end.
void finish_list(char* start, char* out) {
  if (out > start) --out;
  *out = '\0';
}

void define_automatic(file* f, const char* name, const char* value) {
  define_variable_for_file(name, strlen(name), value, o_automatic, 0, f);
}

// The stem of a target without one: its name less the first known suffix
// that ends it and is strictly shorter than it.
const char* suffix_stem(const char* name) {
  file* suffixes = suffix_file != nullptr
                       ? suffix_file
                       : enter_file(strcache_add(".SUFFIXES"));
  const size_t len = strlen(name);
  for (dep* d = suffixes->deps; d != nullptr; d = d->next) {
    const char* suffix = dep_name_of(d);
    const size_t slen = strlen(suffix);
    if (slen < len && strcmp(name + len - slen, suffix) == 0)
      return strcache_add_len(name, len - slen);
  }
  return strcache_add("");
}

uint64_t dep_hash_1(const void* key) {
  return hash_text_1(dep_name_of(static_cast<const dep*>(key)));
}
uint64_t dep_hash_2(const void* key) {
  return hash_text_2(dep_name_of(static_cast<const dep*>(key)));
}
int dep_hash_cmp(const void* x, const void* y) {
  return strcmp(dep_name_of(static_cast<const dep*>(x)),
                dep_name_of(static_cast<const dep*>(y)));
}

// Prerequisite lists up to this long find repeated names by a direct
// search: cheaper than setting up a table of 500 slots for each target.
constexpr size_t short_dep_list = 8;

// The length of the list, counted up to limit.
size_t count_deps(const dep* d, size_t limit) {
  size_t n = 0;
  for (; d != nullptr && n < limit; d = d->next) ++n;
  return n;
}

// The first link of the list (second expansions left out) with d's name;
// d itself when it is the first.
dep* first_of_name(dep* list, const dep* d) {
  for (dep* e = list; e != d; e = e->next)
    if (!e->need_2nd_expansion && dep_hash_cmp(e, d) == 0) return e;
  return const_cast<dep*>(d);
}

// ---------------------------------------------------------------------------
// Recipe lines

// The flags a line's prefixes and its references to VARK give it.
unsigned char line_flags(const char* line) {
  int flags = 0;
  line += prefix_length(line, &flags);
  if ((flags & CMD_RECURSE) == 0 && (strstr(line, "$(VARK)") != nullptr ||
                                     strstr(line, "${VARK}") != nullptr))
    flags |= CMD_RECURSE;
  return static_cast<unsigned char>(flags);
}

// The end of the recipe line starting at p: the first newline not escaped
// by an odd number of backslashes, or the end of the text.
const char* line_end(const char* p) {
  size_t backslashes = 0;
  for (; *p != '\0'; ++p) {
    if (*p == '\n' && backslashes % 2 == 0) break;
    backslashes = *p == '\\' ? backslashes + 1 : 0;
  }
  return p;
}

}  // namespace

// ---------------------------------------------------------------------------
// Recipes

size_t prefix_length(const char* line, int* flags) {
  const char* p = line;
  for (;; ++p) {
    if (*p == '+')
      *flags |= CMD_RECURSE;
    else if (*p == '@')
      *flags |= CMD_SILENT;
    else if (*p == '-')
      *flags |= CMD_NOERROR;
    else if (!is_blank(*p))
      return static_cast<size_t>(p - line);
  }
}

void chop_commands(commands* cmds) {
  if (cmds == nullptr || cmds->command_lines != nullptr) return;
  const char* text = cmds->commands;
  size_t nlines = 0;
  char** lines;
  if (one_shell) {
    size_t len = strlen(text);
    if (len > 0 && text[len - 1] == '\n') --len;
    lines = static_cast<char**>(xmalloc(sizeof(char*)));
    lines[0] = xstrndup(text, len);
    nlines = 1;
  } else {
    for (const char* p = text; *p != '\0';) {
      p = line_end(p);
      ++nlines;
      if (*p == '\n') ++p;
    }
    if (nlines > UINT32_MAX) out_of_memory();
    lines = static_cast<char**>(xmalloc(size_mul(nlines, sizeof(char*))));
    size_t i = 0;
    for (const char* p = text; *p != '\0';) {
      const char* end = line_end(p);
      lines[i++] = xstrndup(p, static_cast<size_t>(end - p));
      p = *end == '\n' ? end + 1 : end;
    }
  }
  unsigned char* flags = static_cast<unsigned char*>(xmalloc(nlines));
  int any_recurse = 0;
  for (size_t i = 0; i < nlines; ++i) {
    flags[i] = line_flags(lines[i]);
    any_recurse |= flags[i] & CMD_RECURSE;
  }
  cmds->ncommand_lines = static_cast<unsigned int>(nlines);
  cmds->lines_flags = flags;
  cmds->any_recurse = any_recurse;
  cmds->command_lines = lines;
}

void print_commands(const commands* cmds) {
  fputs(_("#  recipe to execute"), stdout);
  if (cmds->fileinfo.filenm == nullptr)
    puts(_(" (built-in):"));
  else
    printf(_(" (from `%s', line %lu):\n"), cmds->fileinfo.filenm,
           static_cast<unsigned long>(cmds->fileinfo.lineno));
  for (const char* s = cmds->commands; *s != '\0';) {
    const char* end = strchr(s, '\n');
    if (end == nullptr) end = s + strlen(s);
    printf("%c%.*s\n", cmd_prefix, static_cast<int>(end - s), s);
    s = *end == '\n' ? end + 1 : end;
  }
}

void delete_target(file* f, const char* on_behalf_of) {
  if (f->precious || f->phony) return;
  if (ar_name(f->name)) {
    // An archive member is never deleted, only reported.
    const time_t member_date = ar_member_date(f->name);
    time_t file_date;
    if (f->last_mtime == MTIME_NONEXISTENT)
      file_date = -1;
    else if (f->last_mtime < MTIME_ORDINARY_MIN)
      file_date = 0;
    else
      file_date = static_cast<time_t>(mtime_seconds(f->last_mtime));
    if (member_date != file_date) {
      if (on_behalf_of != nullptr)
        error(nullptr,
              _("*** [%s] Archive member `%s' may be bogus; not deleted"),
              on_behalf_of, f->name);
      else
        error(nullptr, _("*** Archive member `%s' may be bogus; not deleted"),
              f->name);
    }
    return;
  }
  struct stat st;
  if (eintr_loop([&] { return stat(f->name, &st); }) != 0) return;
  if (!S_ISREG(st.st_mode)) return;
  // Under -L the time that was examined is the newest along the links, so
  // the same must be computed again to see whether the file changed.
  const file_timestamp now = check_symlink_flag
                                 ? name_mtime(f->name)
                                 : file_timestamp_stat_modtime(f->name, st);
  if (now == f->last_mtime) return;
  if (on_behalf_of != nullptr)
    error(nullptr, _("*** [%s] Deleting file `%s'"), on_behalf_of, f->name);
  else
    error(nullptr, _("*** Deleting file `%s'"), f->name);
  forget_file_existence();
  if (unlink(f->name) < 0 && errno != ENOENT)
    perror_with_name("unlink: ", f->name);
}

// ---------------------------------------------------------------------------
// Automatic variables

void release_automatic_variables(file* f) {
  if (f->variables == nullptr) return;
  static const char names[] = "<*@%+^?|";
  for (const char* n = names; *n != '\0'; ++n)
    undefine_variable_in_set(n, 1, o_automatic, f->variables->set);
  release_file_variable_set(f);
}

void set_file_variables(file* f) {
  char* at_text = nullptr;
  char* percent_text = member_part(f->name);
  const char* at = f->name;
  const char* percent = "";
  if (percent_text != nullptr) {
    at_text =
        xstrndup(f->name, static_cast<size_t>(strchr(f->name, '(') - f->name));
    at = at_text;
    percent = percent_text;
  }
  if (f->stem == nullptr)
    f->stem = suffix_stem(percent_text ? percent_text : f->name);

  const char* less = "";
  for (dep* d = f->deps; d != nullptr; d = d->next) {
    if (d->ignore_mtime) continue;
    if (!d->need_2nd_expansion) less = dep_name_of(d);
    break;
  }
  if (f->cmds == (default_file != nullptr ? default_file->cmds : nullptr))
    less = at;

  define_automatic(f, "<", less);
  define_automatic(f, "*", f->stem);
  define_automatic(f, "@", at);
  define_automatic(f, "%", percent);
  free(at_text);
  free(percent_text);

  // "$+": every normal prerequisite, repeats included.
  size_t total = 1;
  for (dep* d = f->deps; d != nullptr; d = d->next)
    if (!d->need_2nd_expansion)
      total = size_add(total, strlen(dep_name_of(d)) + 1);
  char* out = room_for(&plus_value, total);
  for (dep* d = f->deps; d != nullptr; d = d->next)
    if (!d->ignore_mtime && !d->need_2nd_expansion)
      out = append_name(out, dep_name_of(d));
  finish_list(plus_value.text, out);
  define_automatic(f, "+", plus_value.text);

  // The first occurrence of each name stands for all; a name listed both
  // as normal and as order-only is a normal prerequisite. A short list is
  // searched directly, a long one through a table.
  const bool short_list =
      count_deps(f->deps, short_dep_list + 1) <= short_dep_list;
  hash_table seen;
  if (!short_list) hash_init(&seen, 500, dep_hash_1, dep_hash_2, dep_hash_cmp);
  for (dep* d = f->deps; d != nullptr; d = d->next) {
    if (d->need_2nd_expansion) continue;
    dep* first = short_list ? first_of_name(f->deps, d) : nullptr;
    if (!short_list) {
      void** slot = hash_find_slot(&seen, d);
      if (hash_vacant(*slot))
        hash_insert_at(&seen, d, slot);
      else
        first = static_cast<dep*>(*slot);
    }
    if (first != nullptr && first != d &&
        first->ignore_mtime != d->ignore_mtime)
      first->ignore_mtime = d->ignore_mtime = 0;
  }
  char* caret = room_for(&caret_value, total);
  char* qmark = room_for(&qmark_value, total);
  char* bar = room_for(&bar_value, total);
  for (dep* d = f->deps; d != nullptr; d = d->next) {
    if (d->need_2nd_expansion) continue;
    if ((short_list ? first_of_name(f->deps, d)
                    : static_cast<dep*>(hash_find_item(&seen, d))) != d)
      continue;
    const char* name = dep_name_of(d);
    if (d->ignore_mtime) {
      bar = append_name(bar, name);
    } else {
      caret = append_name(caret, name);
      if (d->changed || always_vark_flag) qmark = append_name(qmark, name);
    }
  }
  if (!short_list) hash_free(&seen, 0);
  finish_list(caret_value.text, caret);
  finish_list(qmark_value.text, qmark);
  finish_list(bar_value.text, bar);
  define_automatic(f, "^", caret_value.text);
  define_automatic(f, "?", qmark_value.text);
  define_automatic(f, "|", bar_value.text);
}

}  // namespace vark
