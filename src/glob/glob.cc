// glob/glob.cc: wildcard expansion of file names. It owns nothing beyond
// one call except the names it hands over in a glob_t; memory comes from
// malloc so that exhaustion can be reported as GLOB_NOSPACE.
#include "glob/glob.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "glob/fnmatch.h"

namespace vark {

namespace {

// ---- Collected names ----------------------------------------------------

// Heap names gathered during one expansion, in delivery order.
struct name_list {
  char** names;
  size_t count;
  size_t cap;
};

// Takes ownership of NAME; frees it and returns false when the list cannot
// grow.
bool list_push(name_list* list, char* name) {
  if (list->count == list->cap) {
    size_t cap = list->cap == 0 ? 16 : list->cap;
    if (cap > SIZE_MAX / 2 / sizeof(char*)) {
      std::free(name);
      return false;
    }
    cap *= 2;
    void* grown = std::realloc(list->names, cap * sizeof(char*));
    if (grown == nullptr) {
      std::free(name);
      return false;
    }
    list->names = static_cast<char**>(grown);
    list->cap = cap;
  }
  list->names[list->count++] = name;
  return true;
}

// Frees the names and the vector.
void list_free(name_list* list) {
  for (size_t i = 0; i < list->count; ++i) std::free(list->names[i]);
  std::free(list->names);
  *list = name_list{};
}

// Returns a heap copy of the first ALEN bytes of A followed by B, or null.
char* concat(const char* a, size_t alen, const char* b) {
  size_t blen = std::strlen(b);
  if (alen > SIZE_MAX - 1 - blen) return nullptr;
  char* s = static_cast<char*>(std::malloc(alen + blen + 1));
  if (s == nullptr) return nullptr;
  std::memcpy(s, a, alen);
  std::memcpy(s + alen, b, blen + 1);
  return s;
}

// ---- Directory access ---------------------------------------------------

void* sys_opendir(const char* name) { return opendir(name); }
struct dirent* sys_readdir(void* stream) {
  return readdir(static_cast<DIR*>(stream));
}
void sys_closedir(void* stream) { closedir(static_cast<DIR*>(stream)); }
int sys_stat(const char* name, struct stat* st) { return stat(name, st); }

// What one call needs besides the pattern.
struct expansion {
  int flags;
  int (*errfunc)(const char*, int);
  void* (*open_dir)(const char*);
  struct dirent* (*read_dir)(void*);
  void (*close_dir)(void*);
  int (*stat_name)(const char*, struct stat*);
};

// Closes a directory stream when the reading function returns.
class dir_holder {
 public:
  dir_holder(void* stream, void (*close_dir)(void*))
      : stream_(stream), close_dir_(close_dir) {}
  dir_holder(const dir_holder&) = delete;
  dir_holder& operator=(const dir_holder&) = delete;
  ~dir_holder() { close_dir_(stream_); }

 private:
  void* stream_;
  void (*close_dir_)(void*);
};

bool exists(const expansion* ex, const char* name, struct stat* st) {
  int r;
  do r = ex->stat_name(name, st);
  while (r != 0 && errno == EINTR);
  return r == 0;
}

bool is_directory(const expansion* ex, const char* name) {
  struct stat st;
  return exists(ex, name, &st) && S_ISDIR(st.st_mode);
}

// Whether a failure to list DIR with error ERR ends the expansion.
bool aborts_on(const expansion* ex, const char* dir, int err) {
  if (ex->errfunc != nullptr && ex->errfunc(dir, err) != 0) return true;
  return (ex->flags & GLOB_ERR) != 0;
}

int quote_flag(int flags) { return (flags & GLOB_NOESCAPE) ? 0 : 1; }

// ---- Expansion ----------------------------------------------------------

// Delivers PREFIX (PREFIX_LEN bytes) + NAME when that path exists.
int deliver_if_exists(const expansion* ex, const char* prefix,
                      size_t prefix_len, const char* name, name_list* out) {
  char* path = concat(prefix, prefix_len, name);
  if (path == nullptr) return GLOB_NOSPACE;
  struct stat st;
  if (!exists(ex, path, &st)) {
    std::free(path);
    return 0;
  }
  return list_push(out, path) ? 0 : GLOB_NOSPACE;
}

// Whether an entry's type shows that it cannot be listed as a directory.
bool surely_not_directory(const struct dirent* d) {
  return d->d_type != DT_UNKNOWN && d->d_type != DT_DIR && d->d_type != DT_LNK;
}

// Reads the open STREAM of DIR and appends PREFIX + each entry that PATTERN
// matches to FOUND, in read order. With DIRS_ONLY (the matches are only
// read on as directories) an entry whose type rules that out is passed
// over: listing it would give nothing.
int read_matches(const expansion* ex, void* stream, const char* dir,
                 const char* prefix, size_t prefix_len, const char* pattern,
                 bool dirs_only, name_list* found) {
  int fnm_flags = (ex->flags & GLOB_PERIOD) ? 0 : FNM_PERIOD;
  if (ex->flags & GLOB_NOESCAPE) fnm_flags |= FNM_NOESCAPE;
  for (;;) {
    errno = 0;
    struct dirent* d = ex->read_dir(stream);
    if (d == nullptr) {
      if (errno == EINTR) continue;
      if (errno != 0 && aborts_on(ex, dir, errno)) return GLOB_ABORTED;
      return 0;
    }
    if (dirs_only && surely_not_directory(d)) continue;
    if (fnmatch(pattern, d->d_name, fnm_flags) != 0) continue;
    char* path = concat(prefix, prefix_len, d->d_name);
    if (path == nullptr || !list_push(found, path)) return GLOB_NOSPACE;
  }
}

// Matches the file part PATTERN inside directory DIR and delivers each match
// as PREFIX (PREFIX_LEN bytes, empty for the implied ".") + the name. A name
// without wildcards is only tested for existence: the directory is not read.
// DIRS_ONLY as for read_matches.
int glob_in_dir(const expansion* ex, const char* dir, const char* prefix,
                size_t prefix_len, const char* pattern, bool dirs_only,
                name_list* out) {
  if (!glob_pattern_p(pattern, quote_flag(ex->flags))) {
    return deliver_if_exists(ex, prefix, prefix_len, pattern, out);
  }
  void* stream;
  do {
    errno = 0;
    stream = ex->open_dir(dir);
  } while (stream == nullptr && errno == EINTR);
  if (stream == nullptr) {
    int err = errno;
    if (err != ENOTDIR && aborts_on(ex, dir, err)) return GLOB_ABORTED;
    return 0;
  }
  dir_holder holder(stream, ex->close_dir);
  name_list found{};
  int r = read_matches(ex, stream, dir, prefix, prefix_len, pattern, dirs_only,
                       &found);
  // The callers rely on the matches of one directory coming out last read,
  // first delivered.
  while (r == 0 && found.count > 0) {
    char* name = found.names[--found.count];
    if (!list_push(out, name)) r = GLOB_NOSPACE;
  }
  list_free(&found);
  return r;
}

// Appends SLASHES slashes to every name of LIST that is a directory, except
// to names that already end in "/" when KEEP_MARKED is set.
int mark_directories(const expansion* ex, name_list* list, size_t slashes,
                     bool keep_marked) {
  char* tail = static_cast<char*>(std::malloc(slashes + 1));
  if (tail == nullptr) return GLOB_NOSPACE;
  std::memset(tail, '/', slashes);
  tail[slashes] = '\0';
  int r = 0;
  for (size_t i = 0; r == 0 && i < list->count; ++i) {
    size_t len = std::strlen(list->names[i]);
    if (keep_marked && len > 0 && list->names[i][len - 1] == '/') continue;
    if (!is_directory(ex, list->names[i])) continue;
    char* marked = concat(list->names[i], len, tail);
    if (marked == nullptr) {
      r = GLOB_NOSPACE;
      break;
    }
    std::free(list->names[i]);
    list->names[i] = marked;
  }
  std::free(tail);
  return r;
}

// Where the wildcard that glob_pattern_p finds in PATTERN lies, or the
// pattern's length when there is none. A prefix of the pattern has
// wildcards exactly when it extends beyond this position.
size_t first_wildcard(const char* pattern, int quote) {
  bool open_bracket = false;
  const char* p = pattern;
  for (; *p != '\0'; ++p) {
    if (*p == '?' || *p == '*' || (*p == ']' && open_bracket)) break;
    if (*p == '[') open_bracket = true;
    if (*p == '\\' && quote && *++p == '\0') break;
  }
  return static_cast<size_t>(p - pattern);
}

// One way the expansion of a prefix of the pattern grows into that of a
// longer prefix.
struct step {
  bool trailing;  // the longer prefix adds slashes: mark the directories
  size_t from;    // trailing: the number of slashes; else: the file part
  size_t to;      // end of the file part
};

struct step_list {
  step* steps;
  size_t count;
  size_t cap;
};

bool step_push(step_list* list, step s) {
  if (list->count == list->cap) {
    size_t cap = list->cap == 0 ? 16 : list->cap;
    if (cap > SIZE_MAX / 2 / sizeof(step)) return false;
    cap *= 2;
    void* grown = std::realloc(list->steps, cap * sizeof(step));
    if (grown == nullptr) return false;
    list->steps = static_cast<step*>(grown);
    list->cap = cap;
  }
  list->steps[list->count++] = s;
  return true;
}

// Matches the file part FILE_PATTERN in each directory of DIRS, in order,
// delivering into OUT; DIRS_ONLY as for read_matches.
int glob_in_each(const expansion* ex, const name_list* dirs,
                 const char* file_pattern, bool dirs_only, name_list* out) {
  int r = 0;
  for (size_t i = 0; r == 0 && i < dirs->count; ++i) {
    const char* dir = dirs->names[i];
    char* prefix = concat(dir, std::strlen(dir), "/");
    if (prefix == nullptr) return GLOB_NOSPACE;
    r = glob_in_dir(ex, dir, prefix, std::strlen(prefix), file_pattern,
                    dirs_only, out);
    std::free(prefix);
  }
  return r;
}

// Fills the empty list OUT with every name PATTERN yields. Returns 0,
// GLOB_NOSPACE or GLOB_ABORTED; finding nothing is not an error here.
//
// A pattern ending in "/" is expanded without its trailing slashes, which
// are then given back to the directories among the results. A pattern
// whose directory part has wildcards is expanded by first expanding the
// directory part, then matching the file part in each directory it yields.
// Both reduce the pattern to one of its prefixes, so the chain of prefixes
// is walked down first and the results are built back up from the shortest
// one: the work stays proportional to the pattern, however many components
// it has.
int expand(const expansion* ex, const char* pattern, name_list* out) {
  const size_t wildcard_at = first_wildcard(pattern, quote_flag(ex->flags));
  step_list chain{};
  size_t len = std::strlen(pattern);
  char* dir = nullptr;      // the directory read for the shortest prefix
  const char* prefix = "";  // what its matches are delivered behind
  size_t prefix_len = 0;
  size_t file_from = 0;  // its file part
  int r = 0;
  for (;;) {
    if (len > 1 && pattern[len - 1] == '/') {
      size_t slashes = 0;
      while (len > 1 && pattern[len - 1] == '/') --len, ++slashes;
      if (!step_push(&chain, {true, slashes, 0})) r = GLOB_NOSPACE;
      if (r != 0) break;
      continue;
    }
    size_t slash = len;
    while (slash > 0 && pattern[slash - 1] != '/') --slash;
    if (slash == 0) {
      dir = concat(".", 1, "");
    } else if (slash == 1) {
      dir = concat("/", 1, "");
      prefix = "/";
      prefix_len = 1;
      file_from = 1;
    } else if (wildcard_at < slash - 1) {
      if (!step_push(&chain, {false, slash, len})) r = GLOB_NOSPACE;
      if (r != 0) break;
      len = slash - 1;
      continue;
    } else {
      dir = concat(pattern, slash - 1, "");
      prefix = pattern;
      prefix_len = slash;
      file_from = slash;
    }
    if (dir == nullptr) r = GLOB_NOSPACE;
    break;
  }

  char* file = nullptr;
  if (r == 0) file = concat(pattern + file_from, len - file_from, "");
  if (r == 0 && file == nullptr) r = GLOB_NOSPACE;
  // The matches of a prefix are only listed as directories when the next
  // step up the chain adds a file part (not slashes).
  auto listed_next = [&](size_t i) {
    return i > 0 && !chain.steps[i - 1].trailing;
  };
  if (r == 0)
    r = glob_in_dir(ex, dir, prefix, prefix_len, file, listed_next(chain.count),
                    out);
  std::free(file);
  std::free(dir);

  for (size_t i = chain.count; r == 0 && i-- > 0;) {
    const step& s = chain.steps[i];
    if (s.trailing) {
      r = mark_directories(ex, out, s.from, false);
      continue;
    }
    file = concat(pattern + s.from, s.to - s.from, "");
    if (file == nullptr) {
      r = GLOB_NOSPACE;
      break;
    }
    name_list dirs = *out;
    *out = name_list{};
    r = glob_in_each(ex, &dirs, file, listed_next(i), out);
    list_free(&dirs);
    std::free(file);
  }
  std::free(chain.steps);
  return r;
}

// Moves the names of FOUND to the end of PGLOB's vector. FOUND keeps its
// names when the vector cannot grow.
int append_results(glob_t* pglob, name_list* found) {
  size_t old = pglob->gl_pathv == nullptr ? 0 : pglob->gl_pathc;
  if (found->count > SIZE_MAX / sizeof(char*) - 1 - old) return GLOB_NOSPACE;
  size_t total = old + found->count;
  void* grown = std::realloc(pglob->gl_pathv, (total + 1) * sizeof(char*));
  if (grown == nullptr) return GLOB_NOSPACE;
  pglob->gl_pathv = static_cast<char**>(grown);
  std::memcpy(pglob->gl_pathv + old, found->names,
              found->count * sizeof(char*));
  pglob->gl_pathv[total] = nullptr;
  pglob->gl_pathc = total;
  std::free(found->names);
  *found = name_list{};
  return 0;
}

}  // namespace

int glob(const char* pattern, int flags, int (*errfunc)(const char*, int),
         glob_t* pglob) {
  if (!(flags & GLOB_APPEND)) {
    pglob->gl_pathc = 0;
    pglob->gl_pathv = nullptr;
  }
  expansion ex = {flags,       errfunc,      sys_opendir,
                  sys_readdir, sys_closedir, sys_stat};
  if (flags & GLOB_ALTDIRFUNC) {
    ex.open_dir = pglob->gl_opendir;
    ex.read_dir = pglob->gl_readdir;
    ex.close_dir = pglob->gl_closedir;
    ex.stat_name = pglob->gl_stat;
  }
  pglob->gl_flags = flags & ~GLOB_MAGCHAR;
  if (glob_pattern_p(pattern, quote_flag(flags))) {
    pglob->gl_flags |= GLOB_MAGCHAR;
  }

  name_list found{};
  int r = expand(&ex, pattern, &found);
  if (r == 0 && (flags & GLOB_MARK)) r = mark_directories(&ex, &found, 1, true);
  if (r == 0 && found.count == 0) {
    if (!(flags & GLOB_NOCHECK)) {
      r = GLOB_NOMATCH;
    } else {
      char* copy = concat(pattern, std::strlen(pattern), "");
      if (copy == nullptr || !list_push(&found, copy)) r = GLOB_NOSPACE;
    }
  }
  if (r == 0 && !(flags & GLOB_NOSORT)) {
    std::sort(
        found.names, found.names + found.count,
        [](const char* a, const char* b) { return std::strcmp(a, b) < 0; });
  }
  if (r == 0) r = append_results(pglob, &found);
  list_free(&found);
  return r;
}

void globfree(glob_t* pglob) {
  if (pglob->gl_pathv != nullptr) {
    for (size_t i = 0; i < pglob->gl_pathc; ++i) {
      std::free(pglob->gl_pathv[i]);
    }
    std::free(pglob->gl_pathv);
  }
  pglob->gl_pathv = nullptr;
  pglob->gl_pathc = 0;
}

int glob_pattern_p(const char* pattern, int quote) {
  bool open_bracket = false;
  for (const char* p = pattern; *p != '\0'; ++p) {
    switch (*p) {
      case '?':
      case '*':
        return 1;
      case '\\':
        if (quote && *++p == '\0') return 0;
        break;
      case '[':
        open_bracket = true;
        break;
      case ']':
        if (open_bracket) return 1;
        break;
      default:
        break;
    }
  }
  return 0;
}

}  // namespace vark
