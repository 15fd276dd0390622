// ar.cc: archive members as targets: recognising "archive(member)" names,
// their dates, touching them in place, and expanding member patterns.
#include <algorithm>
#include <vector>

#include "dep.h"
#include "filedef.h"
#include "glob/fnmatch.h"
#include "vark.h"

namespace vark {

namespace {

// Stops the scan at the first member whose name matches: a nonzero result ends it and becomes what
// ar_scan returns, while zero lets it go on.
long member_date_callback(int, const char* mem, int truncated, long, long, long,
                          long date, int, int, int, const void* name) {
  return ar_name_equal(static_cast<const char*>(name), mem, truncated) ? date
                                                                       : 0;
}

// Search state passed through ar_scan's untyped argument. size is the byte size of one chain
// element, so a caller may ask for a larger struct that begins with a nameseq.
struct ar_glob_state {
  const char* arname;
  const char* pattern;
  size_t size;
  nameseq* chain;
  unsigned int n;
};

long glob_callback(int, const char* mem, int, long, long, long, long, int, int,
                   int, const void* arg) {
  auto* state = static_cast<ar_glob_state*>(const_cast<void*>(arg));
  // The symbol table has the empty name: "*" would match it, giving
  // "archive()", which names no member.
  if (*mem == '\0') return 0;
  // FNM_PATHNAME keeps wildcards from matching a slash, and FNM_PERIOD makes a leading dot need a
  // literal dot in the pattern.
  if (fnmatch(state->pattern, mem, FNM_PATHNAME | FNM_PERIOD) == 0) {
    auto* elt = static_cast<nameseq*>(xcalloc(state->size));
    elt->name = strcache_add(concat(4, state->arname, "(", mem, ")"));
    // Prepending leaves the chain in reverse archive order, until ar_glob puts the names in sorted
    // order.
    elt->next = state->chain;
    state->chain = elt;
    ++state->n;
  }
  // Zero after a match as well, so that the scan goes on to the remaining members.
  return 0;
}

// A member pattern has wildcards when it holds "?" or "*", or a "]" after
// a "["; a backslash makes the next character ordinary.
bool member_pattern_has_wildcards(const char* pattern) {
  // A "]" counts only after a "[": "[ab].o" is a pattern, but "a].o" is not.
  bool opened = false;
  for (const char* p = pattern; *p != '\0'; ++p) switch (*p) {
      case '?':
      case '*':
        return true;
      case '\\':
        if (*++p == '\0') return false;
        break;
      case '[':
        opened = true;
        break;
      case ']':
        if (opened) return true;
        break;
    }
  return false;
}

}  // namespace

int ar_name(const char* name) {
  const char* p = strchr(name, '(');
  if (p == nullptr || p == name) return 0;
  const char* end = p + strlen(p) - 1;
  // Turns down "lib.a(x.o", which is not closed, and "lib.a()", which names no member.
  if (*end != ')' || end == p + 1) return 0;
  if (p[1] == '(' && end[-1] == ')')
    fatal(nullptr, _("attempt to use unsupported feature: `%s'"), name);
  return 1;
}

// The name must have passed ar_name, as the parenthesis is not checked for here. Both results lie
// in one allocation, so freeing the archive name releases the member name too.
void ar_parse_name(const char* name, char** arname_p, char** memname_p) {
  char* copy = xstrdup(name);
  char* p = strchr(copy, '(');
  *p++ = '\0';
  p[strlen(p) - 1] = '\0';
  *arname_p = copy;
  if (memname_p != nullptr) *memname_p = p;
}

time_t ar_member_date(const char* name) {
  char* arname;
  char* memname;
  ar_parse_name(name, &arname, &memname);
  // The archive's own time is read before its members are examined, since
  // rebuilding a member will change it.
  file* arfile = lookup_file(arname);
  if (arfile == nullptr && file_exists_p(arname))
    arfile = enter_file(strcache_add(arname));
  if (arfile != nullptr) f_mtime(arfile, 0);

  long val = ar_scan(arname, member_date_callback, memname);
  free(arname);
  // A scan that found nothing (0) and one that failed (negative) both become -1.
  return val <= 0 ? static_cast<time_t>(-1) : static_cast<time_t>(val);
}

int ar_touch(const char* name) {
  char* arname;
  char* memname;
  ar_parse_name(name, &arname, &memname);
  f_mtime(enter_file(strcache_add(arname)), 0);

  // Stays 1, meaning failure, unless the member's date was really rewritten.
  int val = 1;
  switch (ar_member_touch(arname, memname)) {
    case -1:
      error(nullptr, _("touch: Archive `%s' does not exist"), arname);
      break;
    case -2:
      error(nullptr, _("touch: `%s' is not a valid archive"), arname);
      break;
    case -3:
      perror_with_name("touch: ", arname);
      break;
    case 1:
      error(nullptr, _("touch: Member `%s' does not exist in `%s'"), memname,
            arname);
      break;
    case 0:
      val = 0;
      break;
    default:
      error(nullptr, _("touch: Bad return code from ar_member_touch on `%s'"),
            name);
  }
  free(arname);
  return val;
}

// Gives null for a plain name, and also when no member matched.
nameseq* ar_glob(const char* arname, const char* member_pattern, size_t size) {
  if (!member_pattern_has_wildcards(member_pattern)) return nullptr;
  ar_glob_state state = {arname, member_pattern, size, nullptr, 0};
  ar_scan(arname, glob_callback, &state);
  if (state.chain == nullptr) return nullptr;

  std::vector<const char*> names;
  for (nameseq* n = state.chain; n != nullptr; n = n->next)
    names.push_back(n->name);
  std::sort(names.begin(), names.end(),
            [](const char* a, const char* b) { return strcmp(a, b) < 0; });
  // Only the names move between elements; the links stay as they are. The other fields are still
  // zero from xcalloc, so nothing else has to follow its name.
  size_t i = 0;
  for (nameseq* n = state.chain; n != nullptr; n = n->next)
    n->name = names[i++];
  return state.chain;
}

}  // namespace vark
