// variable.cc: variable records, the sets that hold them and the scope chains
// that link the sets; pattern-specific definitions; the definition
// statements; the start-up and special variables; the child environment; and
// the variables section of the data-base print.
#include <climits>
#include <optional>
#include <vector>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "filedef.h"
#include "variable.h"

namespace vark {

// ---------------------------------------------------------------------------
// Module state

// Run state. The global set heads every scope chain; the current chain is
// the global one except while a target's variables are in force.
variable_set global_variable_set;
variable_set_list global_setlist = {nullptr, &global_variable_set, 0};
variable_set_list* current_variable_set_list = &global_setlist;
int export_all_variables;  // "export" without names was read

namespace {

// The pattern-specific definitions, shortest pattern first, in definition
// order among equals.
pattern_var* pattern_vars;
// Removals from the global set: a removal and a definition leave the count
// as it was, yet change the names of .VARIABLES.
uint64_t global_removals;
// Every definition, removal and export change in the global set, and every
// new value of .VARIABLES, counts here (the environment memory's key).
uint64_t global_changes;

// Speed memories, each checked before use; zeroing the record changes no
// result. last_pattern[n] is the last record of pattern length n on the
// chain, where the next one of that length goes (none: the chain is
// walked). vars and removals are the global set's count of records and
// removals when the value of .VARIABLES was made; a set that holds
// .VARIABLES is never empty, so zeros never match.
struct memories {
  pattern_var* last_pattern[256];
  uint64_t vars;
  uint64_t removals;
} memory;

// The scope of a file whose own set held only its automatic variables
// points, once its job has ended and they are released, at this set,
// which stays empty: every chain still running through the scope (a
// prerequisite's, a later double-colon record's) finds in it what it would
// find in the emptied set, and a definition for the file first gives the
// file a set of its own again (own_file_set). Its table is made at the
// first release.
variable_set released_file_set;

// ---------------------------------------------------------------------------
// Sets

// A set is keyed by hashed names (hash.h): a name looked up along a chain
// of sets, or defined where it was looked up, is hashed once. The table
// keeps each record's primary hash; the secondary one is the record's
// name's, made again only when a growth needs it.
uint64_t variable_hash_2(const void* item) {
  const variable* v = static_cast<const variable*>(item);
  return hash_text_n_2(v->name, v->length);
}

int variable_key_cmp(const void* key, const void* item) {
  const hashed_name* k = static_cast<const hashed_name*>(key);
  const variable* v = static_cast<const variable*>(item);
  if (k->length != static_cast<size_t>(v->length))
    return k->length < static_cast<size_t>(v->length) ? -1 : 1;
  return memcmp(k->text, v->name, k->length);
}

void init_set(variable_set* set, uint64_t size) {
  hash_init_named(&set->table, size, variable_hash_2, variable_key_cmp);
}

// The key of a record's own name.
hashed_name key_of(const variable* v) {
  return hashed_name(v->name, static_cast<size_t>(v->length));
}

int32_t checked_length(size_t length) {
  // A longer name would turn negative when narrowed and upset both the hashing and the comparison.
  // INT32_MAX itself still passes.
  if (length > INT32_MAX) out_of_memory();
  return static_cast<int32_t>(length);
}

bool is_exportable_name(const char* name, size_t length) {
  auto letter = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  };
  // Takes a letter or underscore, then letters, digits or underscores: PATH_2 passes, while 2PATH,
  // a.b and the empty name do not. The plain ranges keep the result independent of the locale.
  if (length == 0 || !letter(name[0])) return false;
  for (size_t i = 1; i < length; ++i) {
    unsigned char c = name[i];
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

variable_origin promoted(variable_origin origin) {
  // Origins are compared by rank, so both sides of a comparison go through this first. With only
  // one side promoted, two environment values would rank differently.
  return env_overrides && origin == o_env ? o_env_override : origin;
}

void free_set(variable_set* set) {
  void** slot = set->table.ht_vec;
  void** end = slot + set->table.ht_size;
  for (; slot < end; ++slot)
    if (!hash_vacant(*slot)) release_variable(static_cast<variable*>(*slot));
  // The 0 keeps hash_free from freeing the items, which release_variable has already dealt with.
  // The variable_set itself is left to the caller.
  hash_free(&set->table, 0);
}

// Moves every variable of from that to lacks into to; the rest are dropped.
void merge_variable_sets(variable_set* to, variable_set* from) {
  if (to == from) return;
  void** slot = from->table.ht_vec;
  void** end = slot + from->table.ht_size;
  for (; slot < end; ++slot) {
    if (hash_vacant(*slot)) continue;
    variable* v = static_cast<variable*>(*slot);
    const hashed_name key = key_of(v);
    void** to_slot = hash_find_slot(&to->table, &key);
    if (hash_vacant(*to_slot))
      hash_insert_at(&to->table, v, to_slot);
    else
      release_variable(v);
  }
  hash_delete_items(&from->table);
}

// ---------------------------------------------------------------------------
// Printing

void print_variable(const variable* v, const char* prefix) {
  printf("# %s", origin_word(v->origin));
  if (v->private_var) fputs(" private", stdout);
  if (v->fileinfo.filenm != nullptr)
    printf(_(" (from `%s', line %lu)"), v->fileinfo.filenm,
           static_cast<unsigned long>(v->fileinfo.lineno));
  putchar('\n');
  fputs(prefix, stdout);

  // A line break cannot stand in a one-line assignment, so a recursive value that holds one is
  // printed in the define form.
  if (v->recursive && strchr(v->value, '\n') != nullptr) {
    printf("define %s\n%s\nendef\n", v->name, v->value);
    return;
  }
  const char* op = !v->recursive ? ":" : v->append ? "+" : "";
  printf("%s %s= ", v->name, op);
  const char* p = v->value;
  while (is_blank(*p)) ++p;
  // The reader skips blanks after the operator, so a value of blanks alone would be lost when read
  // back. A subst call that changes nothing protects it.
  if (*v->value != '\0' && *p == '\0') {
    printf("$(subst ,,%s)", v->value);
  } else if (v->recursive) {
    fputs(v->value, stdout);
  } else {
    // The text of a simple value is already expanded, so a $ in it is literal and is doubled to
    // survive another reading: a$b is printed as a$$b.
    for (p = v->value; *p != '\0'; ++p) {
      if (*p == '$') putchar('$');
      putchar(*p);
    }
  }
  putchar('\n');
}

// ---------------------------------------------------------------------------
// Appending

#if defined(__GLIBC__)
size_t allocated_size(char* p) { return malloc_usable_size(p); }
#else
// With the capacity unknown, 0 makes append_in_place call xrealloc each time, which gives the same
// text.
size_t allocated_size(char*) { return 0; }
#endif

// Appends " " and add to the value of v in place, growing it geometrically,
// so that a long run of "+=" costs linear time. The place, origin and
// recursive flag change as a redefinition would change them.
void append_in_place(variable* v, const char* add, const floc* flocp,
                     variable_origin origin, int recursive) {
  const size_t oldlen = variable_value_length(v->value);
  const size_t addlen = strlen(add);
  const size_t need = size_add(size_add(oldlen, addlen), 2);
  if (allocated_size(v->value) < need) {
    size_t grown = size_mul(oldlen, 2);
    v->value =
        static_cast<char*>(xrealloc(v->value, grown > need ? grown : need));
  }
  v->value[oldlen] = ' ';
  memcpy(v->value + oldlen + 1, add, addlen + 1);
  note_value_length(v->value, oldlen + 1 + addlen);
  if (flocp != nullptr)
    v->fileinfo = *flocp;
  else
    v->fileinfo.filenm = nullptr;
  v->origin = origin;
  v->recursive = recursive;
}

// The old value, a space and add, as a new text.
char* joined_value(const char* old, const char* add) {
  const size_t oldlen = strlen(old);
  const size_t addlen = strlen(add);
  char* value =
      static_cast<char*>(xmalloc(size_add(size_add(oldlen, addlen), 2)));
  memcpy(value, old, oldlen);
  value[oldlen] = ' ';
  memcpy(value + oldlen + 1, add, addlen + 1);
  return value;
}

// Whether a redefinition of old, found under name, into set would replace
// it; then the old text can be extended in place.
bool can_append_in_place(const hashed_name& name, variable* old,
                         variable_set* set, variable_origin origin,
                         const char* add) {
  if (lookup_variable_in_set(name, set) != old) return false;
  if (variable_value_in_use(old->value)) return false;
  if (add >= old->value &&
      add <= old->value + variable_value_length(old->value))
    return false;
  variable_origin old_origin = promoted(old->origin);
  return promoted(origin) >= old_origin;
}

}  // namespace

// ---------------------------------------------------------------------------
// Records, sets and scopes

void init_hash_global_variable_set() { init_set(&global_variable_set, 523); }

variable* define_variable_in_set(const hashed_name& name, const char* value,
                                 variable_origin origin, int recursive,
                                 variable_set* set, const floc* flocp) {
  if (set == nullptr) set = &global_variable_set;
  if (set == &global_variable_set) ++global_changes;
  // Definitions for a file go through own_file_set first.
  if (set == &released_file_set) abort();
  const size_t length = name.length;
  checked_length(length);
  void** slot = hash_find_slot(&set->table, &name);
  origin = promoted(origin);

  if (!hash_vacant(*slot)) {
    variable* v = static_cast<variable*>(*slot);
    v->origin = promoted(v->origin);
    if (origin >= v->origin) {
      char* new_value = xstrdup(value);  // value may be the old text itself
      release_variable_value(v->value);
      v->value = new_value;
      if (flocp != nullptr)
        v->fileinfo = *flocp;
      else
        v->fileinfo.filenm = nullptr;
      v->origin = origin;
      v->recursive = recursive;
    }
    return v;
  }

  // The name lives in the record's own block, just after it.
  variable* v = static_cast<variable*>(
      xcalloc(size_add(sizeof(variable), size_add(length, 1))));
  v->name = reinterpret_cast<char*>(v + 1);
  memcpy(v->name, name.text, length);
  v->length = static_cast<int32_t>(length);
  hash_insert_at(&set->table, v, slot);
  v->value = xstrdup(value);
  if (flocp != nullptr) v->fileinfo = *flocp;
  v->origin = origin;
  v->recursive = recursive;
  v->export_ = v_default;
  v->exportable = is_exportable_name(name.text, length);
  return v;
}

namespace {

// The set of the scope l, made afresh when the file's set was released.
variable_set* own_file_set(variable_set_list* l) {
  if (l->set == &released_file_set) {
    l->set = static_cast<variable_set*>(xmalloc(sizeof(variable_set)));
    init_set(l->set, 23);
  }
  return l->set;
}

}  // namespace

variable* define_variable_for_file(const char* name, size_t length,
                                   const char* value, variable_origin origin,
                                   int recursive, file* f) {
  if (f->variables == nullptr) initialize_file_variables(f, 1);
  own_file_set(f->variables);
  return define_variable_in_set(name, length, value, origin, recursive,
                                f->variables->set, nullptr);
}

void set_variable_export(variable* v, variable_export e) {
  v->export_ = e;
  ++global_changes;  // wherever v lives: the memory only needs to forget
}

void release_file_variable_set(file* f) {
  variable_set_list* l = f->variables;
  if (l == nullptr || l->set == &released_file_set ||
      l->set->table.ht_fill != 0)
    return;
  if (released_file_set.table.ht_vec == nullptr)
    init_set(&released_file_set, 1);
  free_set(l->set);
  free(l->set);
  l->set = &released_file_set;
}

void undefine_variable_in_set(const hashed_name& name, variable_origin origin,
                              variable_set* set) {
  if (set == nullptr) set = &global_variable_set;
  void** slot = hash_find_slot(&set->table, &name);
  if (hash_vacant(*slot)) return;
  variable* v = static_cast<variable*>(*slot);
  v->origin = promoted(v->origin);
  if (promoted(origin) >= v->origin) {
    if (set == &global_variable_set) ++global_removals, ++global_changes;
    hash_delete_at(&set->table, slot);
    // The driver keeps the default goal's record; it looks the name up
    // again once the record is gone.
    if (v == default_goal_var) default_goal_var = nullptr;
    release_variable(v);
  }
}

variable* lookup_variable(const hashed_name& name) {
  int is_parent = 0;
  for (variable_set_list* l = current_variable_set_list; l != nullptr;
       l = l->next) {
    variable* v = static_cast<variable*>(hash_find_item(&l->set->table, &name));
    if (v != nullptr && (!is_parent || !v->private_var))
      return v->special ? lookup_special_var(v) : v;
    is_parent |= l->next_is_parent;
  }
  return nullptr;
}

variable* lookup_variable_in_set(const hashed_name& name,
                                 const variable_set* set) {
  // Lookups count statistics, so the table is not const to the hash code.
  return static_cast<variable*>(
      hash_find_item(const_cast<hash_table*>(&set->table), &name));
}

void initialize_file_variables(file* f, int reading) {
  variable_set_list* l = f->variables;
  if (l == nullptr) {
    l = static_cast<variable_set_list*>(xcalloc(sizeof(variable_set_list)));
    l->set = static_cast<variable_set*>(xmalloc(sizeof(variable_set)));
    init_set(l->set, 23);
    f->variables = l;
  }
  own_file_set(l);

  // Further records of a double-colon group share the first one's scope.
  if (f->double_colon != nullptr && f->double_colon != f) {
    initialize_file_variables(f->double_colon, reading);
    l->next = f->double_colon->variables;
    l->next_is_parent = 0;
    return;
  }

  if (f->parent == nullptr) {
    l->next = &global_setlist;
  } else {
    // Parent links come from the update walk; the depth limit turns a
    // runaway chain into a message instead of a stack overflow.
    enter_nesting();
    initialize_file_variables(f->parent, reading);
    leave_nesting();
    l->next = f->parent->variables;
  }
  l->next_is_parent = 1;

  if (!reading && !f->pat_searched) {
    pattern_var* p = lookup_pattern_var(nullptr, f->name);
    if (p != nullptr) {
      variable_set_list* saved = current_variable_set_list;
      f->pat_variables = create_new_variable_set();
      current_variable_set_list = f->pat_variables;
      for (; p != nullptr; p = lookup_pattern_var(p, f->name)) {
        const variable& pv = p->variable;
        variable* v;
        if (pv.flavor == f_simple) {
          v = define_variable_in_set(
              pv.name, strlen(pv.name), pv.value, pv.origin, 0,
              current_variable_set_list->set, &pv.fileinfo);
          v->flavor = f_simple;
        } else {
          v = do_variable_definition(&pv.fileinfo, pv.name, pv.value, pv.origin,
                                     pv.flavor, 1);
          // A "?=" that found the name further out defined nothing here;
          // the outer record keeps its flags.
          if (lookup_variable_in_set(v->name, v->length,
                                     f->pat_variables->set) != v)
            continue;
        }
        v->per_target = pv.per_target;
        v->export_ = pv.export_;
        v->private_var = pv.private_var;
      }
      current_variable_set_list = saved;
    }
    f->pat_searched = 1;
  }

  // Done on every call, so a chain relinked above is repaired.
  if (f->pat_variables != nullptr) {
    f->pat_variables->next = l->next;
    f->pat_variables->next_is_parent = l->next_is_parent;
    l->next = f->pat_variables;
    l->next_is_parent = 0;
  }
}

variable_set_list* create_new_variable_set() {
  variable_set* set = static_cast<variable_set*>(xmalloc(sizeof(variable_set)));
  init_set(set, 13);
  variable_set_list* l =
      static_cast<variable_set_list*>(xmalloc(sizeof(variable_set_list)));
  l->set = set;
  // Hooked in front of the current scope but not made current, which is left to the caller. The
  // link owns its set and only borrows the chain behind it.
  l->next = current_variable_set_list;
  l->next_is_parent = 0;
  return l;
}

void free_variable_set(variable_set_list* list) {
  free_set(list->set);
  free(list->set);
  free(list);
}

variable_set_list* push_new_variable_scope() {
  current_variable_set_list = create_new_variable_set();
  if (current_variable_set_list->next == &global_setlist) {
    // global_setlist must stay the tail of every chain, so the new scope's
    // set goes into global_setlist and the global set moves one link out.
    variable_set_list* l = current_variable_set_list;
    // With G the global set and N the new one, global_setlist held G before; afterwards it holds
    // N, and l behind it holds G. Target chains that end in global_setlist therefore see N as well
    // until the scope is popped.
    variable_set* set = l->set;
    l->set = global_setlist.set;
    global_setlist.set = set;
    l->next = global_setlist.next;
    l->next_is_parent = global_setlist.next_is_parent;
    global_setlist.next = l;
    global_setlist.next_is_parent = 0;
    current_variable_set_list = &global_setlist;
  }
  return current_variable_set_list;
}

void pop_variable_scope() {
  // The last link holds the global variables, so one pop too many ends the program.
  if (current_variable_set_list->next == nullptr) abort();
  variable_set_list* setlist;
  variable_set* set;
  if (current_variable_set_list != &global_setlist) {
    setlist = current_variable_set_list;
    set = setlist->set;
    current_variable_set_list = setlist->next;
  } else {
    // Undoes the swap made by the push: the global set returns to global_setlist, and the link
    // that carried it is freed.
    setlist = global_setlist.next;
    set = global_setlist.set;
    global_setlist.set = setlist->set;
    global_setlist.next = setlist->next;
    global_setlist.next_is_parent = setlist->next_is_parent;
  }
  // In the swapped case set and setlist come from different links, so they are freed one by one
  // and not through free_variable_set.
  free_set(set);
  free(set);
  free(setlist);
}

void merge_variable_set_lists(variable_set_list** setlist0,
                              variable_set_list* setlist1) {
  if (setlist1 == nullptr) return;
  variable_set_list* to = *setlist0;
  variable_set_list* last0 = nullptr;
  while (to != nullptr && to != &global_setlist && setlist1 != nullptr &&
         setlist1 != &global_setlist) {
    merge_variable_sets(own_file_set(to), setlist1->set);
    setlist1 = setlist1->next;
    last0 = to;
    to = to->next;
  }
  if (setlist1 == nullptr || setlist1 == &global_setlist) return;
  if (to != nullptr && to != &global_setlist) return;
  if (last0 == nullptr)
    *setlist0 = setlist1;
  else
    last0->next = setlist1;
}

pattern_var* create_pattern_var(const char* target, const char* suffix) {
  const size_t len = strlen(target);
  if (len > UINT32_MAX) out_of_memory();
  pattern_var* p = static_cast<pattern_var*>(xcalloc(sizeof(pattern_var)));
  p->target = target;
  p->len = static_cast<uint32_t>(len);
  p->suffix = suffix + 1;

  if (pattern_vars == nullptr) {
    pattern_vars = p;
  } else if (len < 256 && memory.last_pattern[len] != nullptr) {
    p->next = memory.last_pattern[len]->next;
    memory.last_pattern[len]->next = p;
  } else {
    pattern_var** link = &pattern_vars;
    while (*link != nullptr && (*link)->len <= len) link = &(*link)->next;
    p->next = *link;
    *link = p;
  }
  if (len < 256) memory.last_pattern[len] = p;
  return p;
}

pattern_var* lookup_pattern_var(pattern_var* start, const char* name) {
  // A null start begins at the front, and the previous result continues behind it, which is how a
  // caller collects all matches in turn.
  const size_t namelen = strlen(name);
  for (pattern_var* p = start != nullptr ? start->next : pattern_vars;
       p != nullptr; p = p->next) {
    // The "%" may match an empty stem, so the pattern may be one character
    // longer than the name. The list is ordered by length.
    if (p->len > namelen + 1) break;
    // For "lib%.a" and "libm.a", prefix_len is 3, stem_len is 6 + 1 - 6 = 1, and rest points at
    // ".a", which equals the suffix, so the stem is "m". The length check above keeps stem_len
    // from going below 0.
    const size_t prefix_len = p->suffix - p->target - 1;
    const size_t stem_len = namelen + 1 - p->len;
    const char* rest = name + prefix_len + stem_len;
    if (prefix_len != 0 && memcmp(p->target, name, prefix_len) != 0) continue;
    if (*p->suffix == *rest && (*rest == '\0' || strcmp(p->suffix, rest) == 0))
      return p;
  }
  return nullptr;
}

void print_variable_data_base() {
  puts(_("\n# Variables\n"));
  print_variable_set(&global_variable_set, "");

  puts(_("\n# Pattern-specific Variable Values"));
  unsigned int count = 0;
  for (const pattern_var* p = pattern_vars; p != nullptr; p = p->next) {
    ++count;
    printf("\n%s :\n", p->target);
    // The reader keeps a pattern definition's operator in its flavour
    // only; the listing shows that operator.
    variable v = p->variable;
    if (v.flavor != f_bogus) {
      v.recursive = v.flavor != f_simple;
      v.append = v.flavor == f_append;
    }
    print_variable(&v, "# ");
  }
  if (count == 0)
    puts(_("\n# No pattern-specific variable values."));
  else
    printf(_("\n# %u pattern-specific variable values"), count);
}

void print_file_variables(const file* f) {
  if (f->variables != nullptr) print_variable_set(f->variables->set, "# ");
}

void print_variable_set(variable_set* set, const char* prefix) {
  void** slot = set->table.ht_vec;
  void** end = slot + set->table.ht_size;
  for (; slot < end; ++slot)
    if (!hash_vacant(*slot))
      print_variable(static_cast<variable*>(*slot), prefix);
  fputs(_("# variable set hash-table stats:\n"), stdout);
  fputs("# ", stdout);
  hash_print_stats(&set->table, stdout);
  putchar('\n');
}

const char* origin_word(variable_origin origin) {
  switch (origin) {
    case o_default:
      return _("default");
    case o_env:
      return _("environment");
    case o_file:
      return _("varkfile");
    case o_env_override:
      return _("environment under -e");
    case o_command:
      return _("command line");
    case o_override:
      return _("`override' directive");
    case o_automatic:
      return _("automatic");
    case o_invalid:
      break;
  }
  // Reached for o_invalid and for numbers outside the enumeration, for which there is no word.
  abort();
}

// ---------------------------------------------------------------------------
// Definition statements

char* parse_variable_definition(const char* line, variable_flavor* flavor) {
  // The result points just past the operator, or is null if the line defines nothing. "CFLAGS +=
  // -O" gives f_append and " -O", while "a: b" and "a b = c" give null.
  const char* p = line;
  int wspace = 0;
  while (is_blank(*p)) ++p;

  for (;;) {
    // Until a blank is met (after one the scan always ends at the next
    // character), any other character is passed over below.
    p += strcspn(p, "#$ \t=:+?");
    char c = *p++;
    if (c == '\0' || c == '#') return nullptr;

    if (c == '$') {
      // A reference: nothing inside it is an operator.
      c = *p++;
      if (c == '\0') return nullptr;
      if (c != '(' && c != '{') continue;
      const char closeparen = c == '(' ? ')' : '}';
      // Counts brackets of the same kind opened inside the reference. In $(a(b)c) the first )
      // takes it from 1 to 0 and the second to -1, which ends the reference. If none closes it,
      // the scan meets the end of the line and returns null.
      int count = 0;
      for (; *p != '\0'; ++p) {
        if (*p == c) {
          ++count;
        } else if (*p == closeparen && --count < 0) {
          ++p;
          break;
        }
      }
      continue;
    }

    if (is_blank(c)) {
      wspace = 1;
      while (is_blank(*p)) ++p;
      c = *p++;
      if (c == '\0') return nullptr;
    }

    if (c == '=') {
      *flavor = f_recursive;
      return const_cast<char*>(p);
    }
    if (*p == '=') {
      switch (c) {
        case ':':
          *flavor = f_simple;
          return const_cast<char*>(p + 1);
        case '+':
          *flavor = f_append;
          return const_cast<char*>(p + 1);
        case '?':
          *flavor = f_conditional;
          return const_cast<char*>(p + 1);
        default:
          if (wspace) return nullptr;
          continue;
      }
    }
    // A lone colon makes the line something other than a definition, whereas a lone + or ? belongs
    // to the name: "a+b = c" defines a+b.
    if (c == ':') return nullptr;
    if (wspace) return nullptr;
  }
}

namespace {

// Splits a definition line: the name is [*name, *name_end), with its
// blanks trimmed, *flavor the operator's; returns the value (after its
// leading blanks), or null when the line is no definition.
char* split_definition(char* line, char** name, char** name_end,
                       variable_flavor* flavor) {
  char* n = line;
  while (is_blank(*n)) ++n;
  char* p = parse_variable_definition(n, flavor);
  if (p == nullptr) return nullptr;
  char* e = p - (*flavor == f_recursive ? 1 : 2);
  while (e > n && is_blank(e[-1])) --e;
  while (is_blank(*p)) ++p;
  *name = n;
  *name_end = e;
  return p;
}

}  // namespace

variable* assign_variable_definition(variable* v, char* line) {
  char* name;
  char* name_end;
  variable_flavor flavor;
  char* p = split_definition(line, &name, &name_end, &flavor);
  if (p == nullptr) return nullptr;
  v->name = expand_argument(name, name_end);
  if (*v->name == '\0') fatal(&v->fileinfo, _("empty variable name"));
  v->length = checked_length(strlen(v->name));
  v->value = p;
  v->flavor = flavor;
  return v;
}

variable* try_variable_definition(const floc* flocp, char* line,
                                  variable_origin origin, int target_var) {
  char* name;
  char* name_end;
  variable_flavor flavor;
  char* value = split_definition(line, &name, &name_end, &flavor);
  if (value == nullptr) return nullptr;
  floc place{};
  if (flocp != nullptr) place = *flocp;
  // A name without a reference is its own expansion, taken where it is.
  const size_t length = static_cast<size_t>(name_end - name);
  if (memchr(name, '$', length) == nullptr) {
    if (length == 0) fatal(&place, _("empty variable name"));
    return do_variable_definition(flocp, hashed_name(name, length), value,
                                  origin, flavor, target_var);
  }
  char* expanded = expand_argument(name, name_end);
  if (*expanded == '\0') fatal(&place, _("empty variable name"));
  variable* v = do_variable_definition(flocp, expanded, value, origin, flavor,
                                       target_var);
  free(expanded);
  return v;
}

variable* do_variable_definition(const floc* flocp, const hashed_name& name,
                                 const char* value, variable_origin origin,
                                 variable_flavor flavor, int target_var) {
  variable_set* set =
      target_var ? current_variable_set_list->set : &global_variable_set;
  const char* p = value;
  // A value expanded now stays in a buffer of its own until it is stored.
  std::optional<scratch_expansion> expanded;
  char* joined = nullptr;
  int append = 0;
  int conditional = 0;
  variable* v = nullptr;

  switch (flavor) {
    case f_simple:
      p = expanded.emplace(value).text();
      break;
    case f_conditional:
      v = lookup_variable(name);
      if (v != nullptr) return v->special ? set_special_var(v) : v;
      conditional = 1;
      flavor = f_recursive;
      break;
    case f_recursive:
      break;
    case f_append: {
      variable* old;
      if (target_var) {
        append = 1;
        old = lookup_variable_in_set(name, set);
        if (old != nullptr && !old->append) append = 0;
      } else {
        old = lookup_variable(name);
      }
      if (old == nullptr) {
        flavor = f_recursive;
        break;
      }
      const int recursive = old->recursive;
      // The expansion may redefine or undefine the old variable; its record
      // and text stay valid until it is joined.
      hold_variable_releases();
      if (recursive)
        flavor = f_recursive;
      else
        p = expanded.emplace(value).text();
      if (can_append_in_place(name, old, set, origin, p)) {
        append_in_place(old, p, flocp, promoted(origin), recursive);
        v = old;
      } else {
        p = joined = joined_value(old->value, p);
      }
      resume_variable_releases();
      break;
    }
    default:
      abort();
  }

  if (v == nullptr)
    v = define_variable_in_set(name, p, origin, flavor == f_recursive, set,
                               flocp);
  v->append = append;
  v->conditional = conditional;
  free(joined);
  return v->special ? set_special_var(v) : v;
}

// ---------------------------------------------------------------------------
// Start-up, special and environment variables

void define_automatic_variables() {
  // Three digits per byte are more than a decimal number needs: a 4-byte unsigned int gets 13
  // bytes for at most 10 digits and the terminator.
  char buf[3 * sizeof(unsigned int) + 1];
  snprintf(buf, sizeof buf, "%u", varklevel);
  define_variable("VARKLEVEL", 9, buf, o_env, 0);
  define_variable("VARK_VERSION", 12, version_string, o_default, 0);

  // The shell for recipes never comes from the environment.
  variable* v = define_variable("SHELL", 5, default_shell, o_default, 0);
  // A default is too weak to displace a SHELL taken from the environment, so v may still be that
  // record. Its value is then written directly.
  if (*v->value == '\0' || v->origin == o_env || v->origin == o_env_override) {
    release_variable_value(v->value);
    v->value = xstrdup(default_shell);
    v->origin = o_file;
  }

  v = define_variable("VARKFILES", 9, "", o_default, 0);
  // Goes to children only once something stronger than this default has set it.
  v->export_ = v_ifset;

  static const char kAutomatic[] = "@%*<?^+";
  for (const char* c = kAutomatic; *c != '\0'; ++c) {
    char name[3] = {*c, 'D', '\0'};
    // The sample text has the length of each result, as one character takes the place of the @.
    // For * this defines *D as $(patsubst %/,%,$(dir $*)).
    char value[sizeof "$(patsubst %/,%,$(dir $@))"];
    snprintf(value, sizeof value, "$(patsubst %%/,%%,$(dir $%c))", *c);
    define_variable(name, 2, value, o_automatic, 1);
  }
  for (const char* c = kAutomatic; *c != '\0'; ++c) {
    char name[3] = {*c, 'F', '\0'};
    char value[sizeof "$(notdir $@)"];
    snprintf(value, sizeof value, "$(notdir $%c)", *c);
    define_variable(name, 2, value, o_automatic, 1);
  }
}

variable* lookup_special_var(variable* v) {
  if (strcmp(v->name, ".VARIABLES") != 0) return v;
  const uint64_t count = global_variable_set.table.ht_fill;
  if (count == memory.vars && global_removals == memory.removals) return v;

  const hash_table& table = global_variable_set.table;
  size_t total = 1;
  for (uint64_t i = 0; i < table.ht_size; ++i)
    if (!hash_vacant(table.ht_vec[i]))
      total =
          size_add(total, static_cast<variable*>(table.ht_vec[i])->length + 1);
  // Grown in steps of 500 bytes.
  char* value = static_cast<char*>(xmalloc(size_add(total / 500 * 500, 500)));
  char* p = value;
  for (uint64_t i = 0; i < table.ht_size; ++i) {
    if (hash_vacant(table.ht_vec[i])) continue;
    const variable* gv = static_cast<variable*>(table.ht_vec[i]);
    if (p != value) *p++ = ' ';
    memcpy(p, gv->name, gv->length);
    p += gv->length;
  }
  *p = '\0';
  release_variable_value(v->value);
  v->value = value;
  ++global_changes;
  memory.vars = count;
  memory.removals = global_removals;
  return v;
}

variable* set_special_var(variable* v) {
  if (strcmp(v->name, ".RECIPEPREFIX") == 0)
    cmd_prefix = v->value[0] != '\0' ? v->value[0] : '\t';
  return v;
}

namespace {

// The record to pass on to a child for v, or null: v itself, or the shell
// this program was started with in place of an unexported SHELL. A
// target's record without an export setting of its own takes the global
// one's (a lasting change).
variable* passed_record(variable* v) {
  if (v->per_target && v->export_ == v_default) {
    variable* gv =
        lookup_variable_in_set(v->name, v->length, &global_variable_set);
    if (gv != nullptr) v->export_ = gv->export_;
  }
  switch (v->export_) {
    case v_default:
      if (v->origin == o_default || v->origin == o_automatic) return nullptr;
      if (!v->exportable) return nullptr;
      if (!export_all_variables && v->origin != o_command &&
          v->origin != o_env && v->origin != o_env_override)
        return nullptr;
      return v;
    case v_export:
      return v;
    case v_noexport:
      // The shell this program was started with is passed on, not the one
      // its recipes use.
      if (strcmp(v->name, "SHELL") != 0 || shell_var.value == nullptr ||
          shell_var.name == nullptr)
        return nullptr;
      return &shell_var;
    case v_ifset:
      return v->origin == o_default ? nullptr : v;
  }
  return nullptr;
}

// Speed memory: the records of the global set passed on, in slot order,
// while the global set and export_all_variables are as they were then. A
// build file that defines a few variables per target has a global set as
// large as its targets, which each job would otherwise walk.
struct global_passed_memory {
  std::vector<variable*>* records;  // null until first needed
  uint64_t global_changes;
  int export_all;
};
global_passed_memory global_passed;

const std::vector<variable*>& global_passed_records() {
  global_passed_memory& m = global_passed;
  if (m.records != nullptr && m.global_changes == global_changes &&
      m.export_all == export_all_variables)
    return *m.records;
  if (m.records == nullptr) m.records = new std::vector<variable*>;
  m.records->clear();
  const hash_table& t = global_variable_set.table;
  for (uint64_t i = 0; i < t.ht_size; ++i) {
    if (hash_vacant(t.ht_vec[i])) continue;
    variable* v = passed_record(static_cast<variable*>(t.ht_vec[i]));
    if (v != nullptr) m.records->push_back(v);
  }
  m.global_changes = global_changes;
  m.export_all = export_all_variables;
  return *m.records;
}

// The records the sets of the chain outside the global set pass on, in
// chain order and each set's slot order, with a null where the global set
// stands; *alone is set when they pass nothing on and the global set ends
// the chain (a record that is not passed on hides no outer one). Each
// record is looked at once, as it gives a target's record without an
// export setting the global one's.
std::vector<variable*> scope_records(variable_set_list* chain, bool* alone) {
  std::vector<variable*> records;
  *alone = true;
  for (variable_set_list* l = chain; l != nullptr; l = l->next) {
    if (l->set == &global_variable_set) {
      records.push_back(nullptr);
      if (l->next != nullptr) *alone = false;
      continue;
    }
    hash_table* t = &l->set->table;
    for (uint64_t i = 0; i < t->ht_size; ++i) {
      if (hash_vacant(t->ht_vec[i])) continue;
      variable* v = passed_record(static_cast<variable*>(t->ht_vec[i]));
      if (v != nullptr) records.push_back(v), *alone = false;
    }
  }
  return records;
}

// The records to pass on, into table, whose slot order (a table of 523)
// fixes the order of the entries the child sees; the innermost of a name
// goes first.
void taken_records(const std::vector<variable*>& scoped, hash_table* table) {
  auto take = [table](variable* v) {
    const hashed_name key = key_of(v);
    void** slot = hash_find_slot(table, &key);
    if (hash_vacant(*slot)) hash_insert_at(table, v, slot);
  };
  for (variable* v : scoped) {
    if (v != nullptr) {
      take(v);
      continue;
    }
    for (variable* g : global_passed_records()) take(g);
  }
  const hashed_name key("VARKLEVEL", 9);
  hash_delete_at(table, hash_find_slot(table, &key));
}

// Whether a record's value goes into the environment as it is stored: no
// expansion, so the same record always gives the same entry.
bool passed_as_stored(const variable* v) {
  return !v->recursive || v->origin == o_env || v->origin == o_env_override ||
         strchr(v->value, '$') == nullptr;
}

// A child environment, shared by the jobs that use it.
struct shared_environment {
  char** env;
  uint64_t users;
  shared_environment* next;
};
shared_environment* shared_environments;

// Speed memory: the last environment whose records all came from the
// global set and were passed as stored. Another file whose scope passes
// nothing on gets the same environment while the global set is unchanged
// (global_changes) and export_all_variables is the same, since nothing
// else goes into it.
struct environment_memory {
  shared_environment* env;  // null: nothing remembered
  uint64_t global_changes;
  int export_all;
};
environment_memory env_memory;

void free_environment(char** env) {
  for (char** e = env; *e != nullptr; ++e) free(*e);
  free(env);
}

// A new environment for f from the records of its scope; *memorable
// tells whether it depends on the global set alone.
char** built_environment(file* f, const std::vector<variable*>& scoped,
                         bool alone, bool* memorable) {
  variable_set passed;
  init_set(&passed, 523);
  hash_table& table = passed.table;
  taken_records(scoped, &table);
  *memorable = alone;

  char** result = static_cast<char**>(
      xmalloc(size_mul(size_add(table.ht_fill, 2), sizeof(char*))));
  char** r = result;
  // Expansions below may define or undefine variables; the records listed
  // in the table stay valid until the environment is built.
  hold_variable_releases();
  for (uint64_t i = 0; i < table.ht_size; ++i) {
    if (hash_vacant(table.ht_vec[i])) continue;
    variable* v = static_cast<variable*>(table.ht_vec[i]);
    char* expanded = nullptr;
    const char* value = v->value;
    if (!passed_as_stored(v)) *memorable = false;
    if (v->recursive && v->origin != o_env && v->origin != o_env_override)
      value = expanded = recursively_expand_for_file(v, f);
    const size_t vlen = strlen(value);
    char* entry =
        static_cast<char*>(xmalloc(size_add(size_add(v->length, vlen), 2)));
    memcpy(entry, v->name, v->length);
    entry[v->length] = '=';
    memcpy(entry + v->length + 1, value, vlen + 1);
    *r++ = entry;
    free(expanded);
  }
  resume_variable_releases();

  const unsigned int level = varklevel < UINT_MAX ? varklevel + 1 : varklevel;
  char buf[sizeof "VARKLEVEL=" + 3 * sizeof(unsigned int)];
  snprintf(buf, sizeof buf, "%s=%u", "VARKLEVEL", level);
  *r++ = xstrdup(buf);
  *r = nullptr;
  hash_free(&table, 0);
  return result;
}

shared_environment* share(char** env) {
  auto* s =
      static_cast<shared_environment*>(xmalloc(sizeof(shared_environment)));
  *s = {env, 0, shared_environments};
  shared_environments = s;
  return s;
}

}  // namespace

char** target_environment(file* f) {
  variable_set_list* chain = f != nullptr && f->variables != nullptr
                                 ? f->variables
                                 : current_variable_set_list;
  bool alone;
  const std::vector<variable*> scoped = scope_records(chain, &alone);
  if (alone && env_memory.env != nullptr &&
      env_memory.global_changes == global_changes &&
      env_memory.export_all == export_all_variables) {
    ++env_memory.env->users;
    return env_memory.env->env;
  }
  bool memorable;
  char** env = built_environment(f, scoped, alone, &memorable);
  shared_environment* s = share(env);
  ++s->users;
  if (memorable) {
    shared_environment* old = env_memory.env;
    env_memory = {s, global_changes, export_all_variables};
    // The environment replaced goes once its last job has ended.
    if (old != nullptr && old->users == 0) release_target_environment(nullptr);
  }
  return env;
}

void release_target_environment(char** env) {
  for (shared_environment** link = &shared_environments; *link != nullptr;) {
    shared_environment* s = *link;
    if (s->env == env && env != nullptr) {
      --s->users;
      env = nullptr;  // one release per call
    }
    if (s->users == 0 && s != env_memory.env) {
      *link = s->next;
      free_environment(s->env);
      free(s);
      continue;
    }
    link = &s->next;
  }
}

}  // namespace vark
