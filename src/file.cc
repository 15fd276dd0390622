// file.cc: the target database. Owns the file table (every target,
// prerequisite, goal and varkfile record, found by name), the prerequisite
// chains with the special targets applied once reading is done, the
// deletion of intermediate files at exit, and the timestamp encoding.
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>

#include "commands.h"
#include "dep.h"
#include "filedef.h"
#include "hash.h"
#include "variable.h"
#include "vark.h"

namespace vark {

// ---------------------------------------------------------------------------
// Module state

// Run state that reading sets and the rest of the run reads.
file* suffix_file;     // the record of .SUFFIXES, made with the built-ins
int second_expansion;  // .SECONDEXPANSION was read
int all_secondary;     // .SECONDARY was read without prerequisites
int snapped_deps;      // reading is done and the special targets applied

// The speed memory of the table (file_surely_unfiled): a two-bit-per-name
// filter over the hashes of the names filed in it, in which a clear bit at
// either position of a name says that no record is filed under it. The
// implicit search asks about many names that no record has; without -p a
// lookup has no effect but the table's counters, which are then never
// shown, so the filter may answer in its place. It is built from the table
// once the lookups warrant it and then told of every name the table files;
// names leaving the table keep their bits, which only makes the filter
// answer "maybe" more often. Dropped (bits null, no lookups counted), it
// is built again from the table.
file_table_memory file_memory;

namespace {

hash_table files;  // every record, filed by hname

// The table's keys are hashed names, its items the records, filed by
// hname.
// The secondary hash of a filed record, which it keeps.
uint64_t filed_hash_2(const void* item) {
  return static_cast<const file*>(item)->hname_h2;
}

// Filed names are cached, so a key naming a filed record mostly holds the
// same pointer: that test comes before the call of strcmp.
int file_hash_cmp(const void* key, const void* item) {
  const char* a = static_cast<const hashed_name*>(key)->str();
  const char* b = static_cast<const file*>(item)->hname;
  return a == b ? 0 : strcmp(a, b);
}

// Sized for at least 16 bits for each name now filed; rebuilt when the
// names reach 8 bits each. The hashes of each filed name are at hand: the
// table keeps the primary one beside the slot (it always has 64 slots or
// more, and so keeps it), the record the secondary one.
void filter_build() {
  key_filter_size(&file_memory.filter, files.ht_fill, 12);
  void** const vec = files.ht_vec;
  const uint32_t* const h1 = files.ht_hashes;
  for (uint64_t i = 0; i < files.ht_size; ++i) {
    auto f = static_cast<const file*>(vec[i]);
    if (!hash_vacant(f))
      key_filter_add(&file_memory.filter, uint64_t{h1[i]} << 32 | f->hname_h2);
  }
}

// Files the record f under the name it holds as hname, whose hashes are h,
// at slot, the slot of the name in the table; a built filter is told of
// the name.
void file_at(file* f, void** slot, const text_hashes& h) {
  f->hname_h2 = static_cast<uint32_t>(h.h2);
  hash_insert_at(&files, f, slot);
  const char* slash = strrchr(f->hname, '/');
  const char* part = slash != nullptr ? slash + 1 : f->hname;
  size_t n = strlen(part);
  if (n > 0)
    name_bytes_add(&file_memory.parts, static_cast<unsigned char>(part[0]),
                   static_cast<unsigned char>(part[n - 1]));
  if (file_memory.filter.bits == nullptr) return;
  if (key_filter_full(&file_memory.filter))
    filter_build();  // takes in the new name too
  else
    key_filter_add(&file_memory.filter, file_filter_key(h));
}

// filter_may_hold before the filter is built: counts the lookup, and
// builds the filter once they are enough.
[[gnu::noinline]] bool filter_may_hold_unbuilt(const text_hashes& h) {
  // Building costs about as much as a few lookups per filed name: it
  // waits until the lookups made without it are as many as half the
  // names, so that a run that asks little never pays for it.
  if (++file_memory.lookups < files.ht_fill / 2) return true;
  filter_build();
  return key_filter_may_hold(&file_memory.filter, file_filter_key(h));
}

// False when no record is filed under a name of these hashes.
[[gnu::always_inline]] inline bool filter_may_hold(const text_hashes& h) {
  if (file_memory.filter.bits == nullptr) return filter_may_hold_unbuilt(h);
  return key_filter_may_hold(&file_memory.filter, file_filter_key(h));
}

// Records of the table are never freed: they come from lasting memory,
// zero-filled, without a heap call and its overhead per record.
file* new_file_record() {
  return static_cast<file*>(xcalloc_lasting(sizeof(file)));
}

// A new record for the cached name, not yet filed or chained.
file* new_named_record(const char* name) {
  file* f = new_file_record();
  f->name = f->hname = name;
  f->update_status = -1;
  return f;
}

// Drops leading "./" (and the slashes after it) as long as something
// follows; a name that is nothing but such prefixes becomes "./".
const char* normalize_dot_slash(const char* name) {
  while (name[0] == '.' && name[1] == '/' && name[2] != '\0') {
    name += 2;
    while (*name == '/') ++name;
  }
  return *name == '\0' ? "./" : name;
}

// ---------------------------------------------------------------------------
// Merging two records that turned out to name the same file

void merge_recipes(file* from, file* to, const char* to_hname) {
  if (from->cmds == nullptr) return;
  if (to->cmds == nullptr) {
    to->cmds = from->cmds;
    return;
  }
  if (from->cmds == to->cmds) return;
  const floc* at = &from->cmds->fileinfo;
  if (to->cmds->fileinfo.filenm != nullptr)
    error(at, _("Recipe was specified for file `%s' at %s:%lu,"), from->name,
          to->cmds->fileinfo.filenm,
          static_cast<unsigned long>(to->cmds->fileinfo.lineno));
  else
    error(at, _("Recipe for file `%s' was found by implicit rule search,"),
          from->name);
  error(at, _("but `%s' is now considered the same file as `%s'."), from->name,
        to_hname);
  error(at, _("Recipe for `%s' will be ignored in favor of the one for `%s'."),
        to_hname, from->name);
}

void merge_double_colon(file* from, file* to, const char* to_hname) {
  if (to->double_colon != nullptr && from->is_target &&
      from->double_colon == nullptr)
    fatal(nullptr, _("can't rename single-colon `%s' to double-colon `%s'"),
          from->name, to_hname);
  if (to->double_colon == nullptr && from->double_colon != nullptr) {
    if (to->is_target)
      fatal(nullptr, _("can't rename double-colon `%s' to single-colon `%s'"),
            from->name, to_hname);
    to->double_colon = from->double_colon;
  }
}

void merge_into(file* from, file* to, const char* to_hname) {
  merge_recipes(from, to, to_hname);

  dep** tail = &to->deps;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = from->deps;

  merge_variable_set_lists(&to->variables, from->variables);
  merge_double_colon(from, to, to_hname);

  if (from->last_mtime > to->last_mtime) to->last_mtime = from->last_mtime;
  to->mtime_before_update = from->mtime_before_update;

  to->precious |= from->precious;
  to->tried_implicit |= from->tried_implicit;
  to->updating |= from->updating;
  to->updated |= from->updated;
  to->is_target |= from->is_target;
  to->cmd_target |= from->cmd_target;
  to->phony |= from->phony;
  to->ignore_vpath |= from->ignore_vpath;

  from->renamed = to;
}

// ---------------------------------------------------------------------------
// The data-base print

const char* command_state_line(const file* f) {
  switch (f->command_state) {
    case cs_running:
      return _("#  Recipe currently running (THIS IS A BUG).");
    case cs_deps_running:
      return _("#  Dependencies recipe running (THIS IS A BUG).");
    case cs_not_started:
    case cs_finished:
      switch (f->update_status) {
        case -1:
          return nullptr;
        case 0:
          return _("#  Successfully updated.");
        case 1:
          return _("#  Needs to be updated (-q is set).");
        case 2:
          return _("#  Failed to be updated.");
        default:
          // A -q run with -k can combine 1 and 2; the listing goes on.
          return _("#  Invalid value in `update_status' member!");
      }
  }
  puts(_("#  Invalid value in `command_state' member!"));
  fflush(stdout);
  fflush(stderr);
  abort();
}

void print_mtime_line(file_timestamp t) {
  switch (t) {
    case MTIME_UNKNOWN:
      puts(_("#  Modification time never checked."));
      break;
    case MTIME_NONEXISTENT:
      puts(_("#  File does not exist."));
      break;
    case MTIME_OLD:
      puts(_("#  File is very old."));
      break;
    default: {
      char buf[FILE_TIMESTAMP_PRINT_LEN_BOUND + 1];
      file_timestamp_sprintf(buf, t);
      printf(_("#  Last modified %s\n"), buf);
    }
  }
}

void print_one_file(const file* f) {
  putchar('\n');
  if (!f->is_target) puts(_("# Not a target:"));
  printf("%s:%s", f->name, f->double_colon != nullptr ? ":" : "");
  print_prereqs(f->deps);
  if (f->precious) puts(_("#  Precious file (prerequisite of .PRECIOUS)."));
  if (f->phony) puts(_("#  Phony target (prerequisite of .PHONY)."));
  if (f->cmd_target) puts(_("#  Command line target."));
  if (f->dontcare)
    puts(_("#  A default, VARKFILES, or -include/sinclude varkfile."));
  puts(f->tried_implicit ? _("#  Implicit rule search has been done.")
                         : _("#  Implicit rule search has not been done."));
  if (f->stem != nullptr)
    printf(_("#  Implicit/static pattern stem: `%s'\n"), f->stem);
  if (f->intermediate) puts(_("#  File is an intermediate prerequisite."));
  if (f->also_vark != nullptr) {
    fputs(_("#  Also varks:"), stdout);
    for (const dep* d = f->also_vark; d != nullptr; d = d->next)
      printf(" %s", dep_name_of(d));
    putchar('\n');
  }
  print_mtime_line(f->last_mtime);
  puts(f->updated ? _("#  File has been updated.")
                  : _("#  File has not been updated."));
  if (const char* line = command_state_line(f)) puts(line);
  if (f->variables != nullptr) print_file_variables(f);
  if (f->cmds != nullptr) print_commands(f->cmds);
}

void print_file_chain(const void* item) {
  for (auto f = static_cast<const file*>(item); f != nullptr; f = f->prev)
    print_one_file(f);
}

// ---------------------------------------------------------------------------
// Consistency check at exit

// Whether a field's text must be reported: a non-empty text that the
// string cache does not hold.
inline bool field_uncached(const char* value) {
  return value != nullptr && *value != '\0' && !strcache_iscached(value);
}

void report_uncached(const char* owner, const char* field, const char* value) {
  error(nullptr, "%s: Field '%s' not cached: %s\n", owner, field, value);
}

[[gnu::always_inline]] inline void verify_file(const void* item) {
  auto f = static_cast<const file*>(item);
  // The name and hname are most often one text: it is looked up once.
  bool name_bad = field_uncached(f->name);
  if (name_bad) report_uncached(f->name, "name", f->name);
  if (f->hname == f->name ? name_bad : field_uncached(f->hname))
    report_uncached(f->name, "hname", f->hname);
  if (field_uncached(f->vpath)) report_uncached(f->name, "vpath", f->vpath);
  if (field_uncached(f->stem)) report_uncached(f->name, "stem", f->stem);
  for (const dep* d = f->deps; d != nullptr; d = d->next) {
    // Entered links have neither text; the owner is named only to report.
    if (d->name == nullptr && d->stem == nullptr) continue;
    if (!d->need_2nd_expansion && field_uncached(d->name)) {
      const char* owner = dep_name_of(d);
      report_uncached(owner != nullptr ? owner : "", "name", d->name);
    }
    if (field_uncached(d->stem)) {
      const char* owner = dep_name_of(d);
      report_uncached(owner != nullptr ? owner : "", "stem", d->stem);
    }
  }
}

struct map_closure {
  void (*fn)(file* f, void* arg);
  void* arg;
};

void call_closure(const void* item, void* arg) {
  auto c = static_cast<map_closure*>(arg);
  c->fn(static_cast<file*>(const_cast<void*>(item)), c->arg);
}

// ---------------------------------------------------------------------------
// Prerequisites

void set_intermediate(const void* item) {
  static_cast<file*>(const_cast<void*>(item))->intermediate = 1;
}

void reset_updating(const void* item) {
  static_cast<file*>(const_cast<void*>(item))->updating = 0;
}

dep* chain_tail(dep* d) {
  while (d->next != nullptr) d = d->next;
  return d;
}

// The name with its first unescaped "%" replaced by the stem, or the name
// itself when it has none.
std::string instantiate(const char* name, const char* stem) {
  std::string copy = name;
  char* pct = find_percent(copy.data());
  if (pct == nullptr) return name;
  size_t at = static_cast<size_t>(pct - copy.data());
  std::string out(copy.c_str(), at);  // find_percent may have shortened it
  out += stem;
  out += pct + 1;
  return out;
}

// Second expansion of one record's prerequisite links.
void expand_deps(file* f) {
  const char* file_stem = f->stem;
  bool initialized = false;
  f->updating = 0;

  dep** link = &f->deps;
  while (*link != nullptr) {
    dep* d = *link;
    if (d->name == nullptr || !d->need_2nd_expansion) {
      link = &d->next;
      continue;
    }
    if (d->staticpattern) {
      std::string text;
      for (const char* p = d->name; *p != '\0'; ++p) {
        if (*p == '%')
          text += "$*";
        else
          text += *p;
      }
      d->name = xstrdup(text.c_str());
      d->staticpattern = 0;
    }
    if (!initialized) {
      initialize_file_variables(f, 0);
      initialized = true;
    }
    if (d->stem != nullptr) f->stem = d->stem;
    set_file_variables(f);
    char* expanded = variable_expand_for_file(d->name, f);
    f->stem = file_stem;

    std::string text = expanded != nullptr ? expanded : "";
    dep* fresh = d->stem != nullptr
                     ? enter_prereqs(split_prereqs(text.data()), d->stem)
                     : enter_split_prereqs(text.data());
    if (fresh == nullptr) {
      *link = d->next;
      free_dep(d);
      continue;
    }
    dep* tail = chain_tail(fresh);
    tail->next = d->next;
    *link = fresh;
    link = &tail->next;
  }
}

// Calls mark on every record of every prerequisite of every record of the
// special target's chain; returns whether the target has prerequisites.
template <class F>
bool mark_prereqs(file* special, F mark) {
  bool any = false;
  for (file* s = special; s != nullptr; s = s->prev)
    for (dep* d = s->deps; d != nullptr; d = d->next) {
      any = true;
      for (file* f = d->file; f != nullptr; f = f->prev) mark(f);
    }
  return any;
}

void apply_marking_targets() {
  if (file* f = lookup_file(".PRECIOUS"))
    mark_prereqs(f, [](file* p) { p->precious = 1; });
  if (file* f = lookup_file(".LOW_RESOLUTION_TIME"))
    mark_prereqs(f, [](file* p) { p->low_resolution_time = 1; });
  if (file* f = lookup_file(".PHONY"))
    mark_prereqs(f, [](file* p) {
      p->phony = 1;
      p->is_target = 1;
      p->last_mtime = MTIME_NONEXISTENT;
      p->mtime_before_update = MTIME_NONEXISTENT;
    });
  if (file* f = lookup_file(".INTERMEDIATE"))
    mark_prereqs(f, [](file* p) { p->intermediate = 1; });
  if (file* f = lookup_file(".SECONDARY")) {
    bool any = mark_prereqs(f, [](file* p) {
      p->intermediate = 1;
      p->secondary = 1;
    });
    if (!any && f->is_target) {
      all_secondary = 1;
      hash_map(&files, set_intermediate);
    }
  }
}

// The special target when it was defined as a target, else null.
file* special_target(const char* name) {
  file* f = lookup_file(name);
  return f != nullptr && f->is_target ? f : nullptr;
}

void apply_switch_targets() {
  if (special_target(".EXPORT_ALL_VARIABLES") != nullptr)
    export_all_variables = 1;
  if (file* f = special_target(".IGNORE")) {
    if (!mark_prereqs(f, [](file* p) { p->command_flags |= CMD_NOERROR; }))
      ignore_errors_flag = 1;
  }
  if (file* f = special_target(".SILENT")) {
    if (!mark_prereqs(f, [](file* p) { p->command_flags |= CMD_SILENT; }))
      silent_flag = 1;
  }
  if (special_target(".NOTPARALLEL") != nullptr) not_parallel = 1;
}

// ---------------------------------------------------------------------------
// Removing intermediate files

struct removal {
  int sig;
  bool announced;  // the debug line was printed
  bool printed;    // "rm " and at least one name were printed
};

bool removable(const file* f) {
  return f->intermediate && (f->dontcare || !f->precious) && !f->secondary &&
         !f->cmd_target && f->update_status != -1;
}

void remove_one(const void* item, void* arg) {
  auto f = static_cast<const file*>(item);
  auto r = static_cast<removal*>(arg);
  if (!removable(f)) return;

  int status = 0;
  if (!just_print_flag) {
    forget_file_existence();
    status = unlink(f->name);
    if (status < 0 && errno == ENOENT) return;
  }
  int saved_errno = errno;
  if (!f->dontcare) {
    if (r->sig != 0) {
      error(nullptr, _("*** Deleting intermediate file `%s'"), f->name);
    } else {
      if (!r->announced && ISDB(DEBUG_BASIC))
        debug_line(DEBUG_BASIC, 0, "%s", _("Removing intermediate files...\n"));
      r->announced = true;
      if (!silent_flag) {
        fputs(r->printed ? " " : "rm ", stdout);
        fputs(f->name, stdout);
        fflush(stdout);
        r->printed = true;
      }
    }
  }
  if (status < 0) {
    errno = saved_errno;
    perror_with_name("unlink: ", f->name);
  }
}

// ---------------------------------------------------------------------------
// Timestamps

bool timestamp_in_range(int64_t s, int ns, file_timestamp ts,
                        uint64_t product) {
  const uint64_t max_seconds = (1ULL << 34) - 1;
  if (static_cast<uint64_t>(s) > max_seconds) return false;
  if (ns < 0 || ns > 999999999) return false;
  return ts >= product && ts <= MTIME_ORDINARY_MAX;
}

// lookup_file, then enter_file when no record is found, for a cached name.
// When the table's counters are not shown, one probe serves both.
file* lookup_or_enter(const hashed_name& name) {
  if (files.ht_shown || normalize_dot_slash(name.text) != name.text) {
    file* f = lookup_file(name);
    return f != nullptr ? f : enter_file(name);
  }
  void** slot = hash_find_slot(&files, &name);
  file* found = static_cast<file*>(*slot);
  if (!hash_vacant(found)) return found;
  file* f = new_named_record(name.text);
  f->last = f;
  file_at(f, slot, name.h);
  return f;
}

// The entering step of enter_prereqs over a chain of cached names, whose
// hashed names are given in chain order or made here when hashes is null.
dep* enter_links(dep* deps, const name_hashes* hashes) {
  size_t i = 0;
  for (dep* d = deps; d != nullptr; d = d->next, ++i) {
    if (d->need_2nd_expansion) continue;
    d->file = lookup_or_enter(hashes != nullptr ? (*hashes)[i]
                                                : hashed_name(d->name));
    d->staticpattern = 0;
    d->name = nullptr;
  }
  return deps;
}

}  // namespace

// ---------------------------------------------------------------------------
// The file table

void init_hash_files() {
  hash_init_named(&files, 1000, filed_hash_2, file_hash_cmp);
  key_filter_free(&file_memory.filter);
  file_memory.lookups = 0;
  file_memory.parts = name_bytes{};
}

bool file_surely_unfiled_slow(const text_hashes& h) {
  return !files.ht_shown && !filter_may_hold(h);
}

bool file_parts_answer() { return !files.ht_shown; }

void file_table_unlisted() { files.ht_shown = 0; }

// The record filed under name after dropping leading "./" prefixes, or
// null. name need not be cached and is not modified.
file* lookup_file(const hashed_name& name) {
  const char* hname = normalize_dot_slash(name.str());
  // The hashes are the whole name's, not those of a shorter hname.
  if (hname != name.text) return lookup_file(hashed_name(hname));
  if (!files.ht_shown && !filter_may_hold(name.h)) return nullptr;
  return static_cast<file*>(hash_find_item(&files, &name));
}

// The record for the cached name, created zero-filled (update_status -1)
// when absent. For a double-colon target a new record is appended to the
// chain and returned; only the first record of a chain is in the table.
file* enter_file(const hashed_name& name) {
  void** slot = hash_find_slot(&files, &name);
  file* found = static_cast<file*>(*slot);
  if (!hash_vacant(found) && found->double_colon == nullptr) return found;

  file* f = new_named_record(name.text);
  if (hash_vacant(found)) {
    f->last = f;
    file_at(f, slot, name.h);
  } else {
    f->double_colon = found;
    found->last->prev = f;
    found->last = f;
  }
  return f;
}

// Files the record (with its double-colon chain) under to_hname, merging it
// into a record already filed there; the merged record keeps pointing at
// the survivor through renamed. Mixing : and :: targets is fatal.
void rehash_file(file* from, const char* to_hname) {
  if (strcmp(from->hname, to_hname) == 0) return;
  const char* from_hname = from->hname;

  // Only the first record of a double-colon chain is in the table; the
  // whole chain moves with it.
  file* f = resolve_renamed(from);
  if (f->double_colon != nullptr) f = resolve_renamed(f->double_colon);
  if (strcmp(f->hname, from_hname) != 0) abort();
  hashed_name filed(f->hname);
  if (hash_delete_at(&files, hash_find_slot(&files, &filed)) != f) abort();

  hashed_name to_name(to_hname);
  void** slot = hash_find_slot(&files, &to_name);
  f->hname = to_hname;
  for (file* g = f->double_colon; g != nullptr; g = g->prev)
    g->hname = to_hname;

  file* to = static_cast<file*>(*slot);
  if (hash_vacant(to)) {
    file_at(f, slot, to_name.h);
    return;
  }
  merge_into(f, to, to_hname);
}

// rehash_file, then the record and the rest of its chain take to_hname as
// their name too.
void rename_file(file* from, const char* to_hname) {
  rehash_file(from, to_hname);
  for (file* f = from; f != nullptr; f = f->prev) f->name = f->hname;
}

// Prints " name" for each normal link, then " | " and the order-only
// links, then a line end.
void print_prereqs(const dep* deps) {
  for (const dep* d = deps; d != nullptr; d = d->next)
    if (!d->ignore_mtime) printf(" %s", dep_name_of(d));
  const char* sep = " | ";
  for (const dep* d = deps; d != nullptr; d = d->next)
    if (d->ignore_mtime) {
      printf("%s%s", sep, dep_name_of(d));
      sep = " ";
    }
  putchar('\n');
}

// The file section of -p: every record in table slot order, then the
// table statistics.
void print_file_data_base() {
  puts(_("\n# Files"));
  hash_map(&files, print_file_chain);
  fputs(_("\n# files hash-table stats:\n# "), stdout);
  hash_print_stats(&files, stdout);
  putchar('\n');
}

// Reports every name field of a record or link that is not a cached
// string; run at exit.
void verify_file_data_base() {
  // The walk of hash_map, with the check of each record inline.
  void** const vec = files.ht_vec;
  for (uint64_t i = 0; i < files.ht_size; ++i)
    if (!hash_vacant(vec[i])) verify_file(vec[i]);
}

// Calls fn on every record of the table in slot order.
void file_table_map(void (*fn)(file* f, void* arg), void* arg) {
  map_closure c{fn, arg};
  hash_map_arg(&files, call_closure, &c);
}

// A null-terminated, allocated copy of the table in slot order, safe to
// walk while records are entered; the caller frees it.
file** file_table_dump() {
  return reinterpret_cast<file**>(hash_dump(&files, nullptr, nullptr));
}

// ---------------------------------------------------------------------------
// Prerequisites and special targets

dep* split_prereqs(char* text, name_hashes* hashes) {
  char* p = text;
  dep* deps = reinterpret_cast<dep*>(
      parse_file_seq(&p, sizeof(dep), '|', nullptr, NAMESEQ_POOLED, hashes));
  if (p == nullptr || *p != '|') return deps;

  ++p;
  dep* order_only = reinterpret_cast<dep*>(
      parse_file_seq(&p, sizeof(dep), '\0', nullptr, NAMESEQ_POOLED, hashes));
  for (dep* d = order_only; d != nullptr; d = d->next) d->ignore_mtime = 1;
  if (deps == nullptr) return order_only;
  chain_tail(deps)->next = order_only;
  return deps;
}

// Enters the links of a parsed chain as files, first putting the stem in
// place of each name's "%" when a stem is given (a name left empty is
// dropped and released). Links awaiting second expansion keep their text.
// Returns the chain, whose head may have changed. The names are cached.
dep* enter_prereqs(dep* deps, const char* stem) {
  if (deps == nullptr) return nullptr;
  if (stem == nullptr) return enter_links(deps, nullptr);

  name_hashes hashes;
  dep** link = &deps;
  while (*link != nullptr) {
    dep* d = *link;
    std::string name = instantiate(d->name, stem);
    if (name.empty()) {
      *link = d->next;
      free_dep(d);
      continue;
    }
    hashed_name n(name.c_str(), name.size());
    d->name = strcache_add(n);
    hashes.add(hashed_name(d->name, n.length, n.h));
    d->stem = stem;
    d->staticpattern = 1;
    link = &d->next;
  }
  return enter_links(deps, &hashes);
}

namespace {

// The hashed names of the list being entered, kept from one list to the
// next so that the names beyond the first few find their storage grown;
// a list entered while another is (through the expansion of "~") takes a
// record of its own.
name_hashes split_hashes;
bool split_hashes_busy;

dep* split_and_enter(char* text, name_hashes* hashes) {
  dep* deps = split_prereqs(text, hashes);
  return deps != nullptr ? enter_links(deps, hashes) : nullptr;
}

}  // namespace

dep* enter_split_prereqs(char* text) {
  if (split_hashes_busy) {
    name_hashes hashes;
    return split_and_enter(text, &hashes);
  }
  split_hashes_busy = true;
  split_hashes.clear();
  dep* deps = split_and_enter(text, &split_hashes);
  split_hashes_busy = false;
  return deps;
}

// Finalises the database once reading is done: second expansion of the
// prerequisite lists when enabled, then the special targets.
void snap_deps() {
  snapped_deps = 1;

  if (second_expansion) {
    // Expansion may enter new records and grow the table: walk a copy.
    file** snapshot = file_table_dump();
    file* suffixes = lookup_file(".SUFFIXES");
    for (file* f = suffixes; f != nullptr; f = f->prev) expand_deps(f);
    for (file** fp = snapshot; *fp != nullptr; ++fp)
      for (file* f = *fp; f != nullptr; f = f->prev)
        if (strcmp(f->name, ".SUFFIXES") != 0) expand_deps(f);
    free(snapshot);
  } else {
    hash_map(&files, reset_updating);
  }

  apply_marking_targets();
  apply_switch_targets();
}

// Deletes the intermediate files this run created, echoing "rm ..." (or,
// when sig is non-zero, one error line per file); -n only prints.
void remove_intermediates(int sig) {
  if (question_flag || touch_flag || all_secondary) return;
  if (sig != 0 && just_print_flag) return;

  removal r{sig, false, false};
  // The walk of hash_map_arg, with the test of each record inline: few
  // records are removable.
  void** const vec = files.ht_vec;
  for (uint64_t i = 0; i < files.ht_size; ++i) {
    auto f = static_cast<const file*>(vec[i]);
    if (!hash_vacant(f) && removable(f)) remove_one(f, &r);
  }
  if (r.printed && sig == 0) {
    putchar('\n');
    fflush(stdout);
  }
}

// Sets the state of f and of the other targets its recipe produces.
void set_command_state(file* f, cmd_state state) {
  f->command_state = state;
  for (dep* d = f->also_vark; d != nullptr; d = d->next)
    d->file->command_state = state;
}

// ---------------------------------------------------------------------------
// Timestamps

// The timestamp of s seconds and ns nanoseconds. A value out of range is
// replaced by the nearest ordinary bound and reported (naming fname, or the
// current time when fname is null); it never stops the run.
file_timestamp file_timestamp_cons(const char* fname, int64_t s, int ns) {
  uint64_t product = static_cast<uint64_t>(s) << FILE_TIMESTAMP_LO_BITS;
  file_timestamp ts = product + static_cast<uint64_t>(ns) + MTIME_ORDINARY_MIN;
  if (timestamp_in_range(s, ns, ts, product)) return ts;

  ts = s <= 2 ? MTIME_ORDINARY_MIN : MTIME_ORDINARY_MAX;
  char buf[FILE_TIMESTAMP_PRINT_LEN_BOUND + 1];
  file_timestamp_sprintf(buf, ts);
  error(nullptr, _("%s: Timestamp out of range; substituting %s"),
        fname != nullptr ? fname : _("Current time"), buf);
  return ts;
}

// The current time from the best clock available; *resolution receives
// its resolution in nanoseconds.
file_timestamp file_timestamp_now(int* resolution) {
  int64_t s;
  int ns;
  struct timespec now;
  struct timeval tv;
  if (clock_gettime(CLOCK_REALTIME, &now) == 0) {
    *resolution = 1;
    s = now.tv_sec;
    ns = static_cast<int>(now.tv_nsec);
  } else if (gettimeofday(&tv, nullptr) == 0) {
    *resolution = 1000;
    s = tv.tv_sec;
    ns = static_cast<int>(tv.tv_usec) * 1000;
  } else {
    *resolution = 1000000000;
    s = time(nullptr);
    ns = 0;
  }
  return file_timestamp_cons(nullptr, s, ns);
}

// Writes ts as local time with its fraction of a second, trailing zeros
// dropped, into buf (at least 43 bytes).
void file_timestamp_sprintf(char* buf, file_timestamp ts) {
  const size_t size = FILE_TIMESTAMP_PRINT_LEN_BOUND + 1;
  time_t t = static_cast<time_t>(mtime_seconds(ts));
  struct tm tmbuf;
  const struct tm* tm = localtime_r(&t, &tmbuf);
  int n;
  if (tm != nullptr)
    n = snprintf(buf, size, "%04d-%02d-%02d %02d:%02d:%02d", tm->tm_year + 1900,
                 tm->tm_mon + 1, tm->tm_mday, tm->tm_hour, tm->tm_min,
                 tm->tm_sec);
  else if (t < 0)
    n = snprintf(buf, size, "%ld", static_cast<long>(t));
  else
    n = snprintf(buf, size, "%lu", static_cast<unsigned long>(t));
  if (n < 0 || static_cast<size_t>(n) >= size) return;

  // The resolution of a file's time cannot be learnt, so trailing zeros of
  // the fraction carry no information.
  char* p = buf + n;
  snprintf(p, size - static_cast<size_t>(n), ".%09d", mtime_nanoseconds(ts));
  char* end = p + strlen(p);
  while (end > p + 1 && end[-1] == '0') --end;
  if (end == p + 1) end = p;
  *end = '\0';
}

// The modification time of a stat result, to the nanosecond.
file_timestamp file_timestamp_stat_modtime(const char* fname,
                                           const struct stat& st) {
  return file_timestamp_cons(fname, st.st_mtim.tv_sec,
                             static_cast<int>(st.st_mtim.tv_nsec));
}

}  // namespace vark
