// vpath.cc: search paths. Selective entries come from "vpath PATTERN DIRS"
// directives, the general entry from VPATH and the GPATH entry from GPATH;
// a file not found where it is named is looked for in their directories.
#include <sys/stat.h>

#include <string>

#include "filedef.h"
#include "variable.h"
#include "vark.h"

namespace vark {

namespace {

// Only the entry and its searchpath array belong to this record, so removal frees those two; the
// texts they point to stay in shared caches.
struct vpath {
  vpath* next;
  const char* pattern;  // cached; "%" for the general and GPATH lists
  // Points into this entry's own pattern, so its offset from pattern can be compared with that of
  // another copy of the text.
  const char* percent;  // the "%" within pattern, or null
  uint32_t patlen;
  const char** searchpath;  // null-terminated directory names (cached)
  // Counted in bytes after a trailing "/" is trimmed; gpath_search uses it to turn down longer
  // names without comparing.
  uint32_t maxlen;          // longest directory name
};

// Run state: the search paths read so far.
vpath* vpaths;         // selective entries, in directive order once built
vpath* general_vpath;  // from VPATH
vpath* gpaths;         // from GPATH

bool is_path_separator(char c) { return c == ':' || is_blank(c); }

// Builds an entry for pattern from the directories of dirpath, or null when
// no directory remains.
vpath* make_vpath(const char* pattern, const char* percent,
                  const char* dirpath) {
  const char* p = dirpath;
  while (*p != '\0' && is_path_separator(*p)) ++p;

  // Two slots cover the last name and the closing null, and each separator adds at most one more
  // name: "src:lib" gives 3. Runs of separators only overestimate.
  size_t maxelem = 2;
  for (const char* q = p; *q != '\0'; ++q)
    if (is_path_separator(*q)) ++maxelem;
  const char** vec =
      static_cast<const char**>(xmalloc(size_mul(maxelem, sizeof(char*))));
  size_t elem = 0;
  uint32_t maxlen = 0;
  while (*p != '\0') {
    const char* v = p;
    while (*p != '\0' && !is_path_separator(*p)) ++p;
    size_t len = static_cast<size_t>(p - v);
    // "src/" becomes "src", while a lone "/" keeps its slash because of the length test.
    if (len > 1 && v[len - 1] == '/') --len;
    // "." is dropped, and so is "./", which the trim above has just shortened to ".".
    if (len > 1 || *v != '.') {
      std::string dir(v, len);
      vec[elem++] = dir_name(dir.c_str());
      if (len > maxlen) maxlen = static_cast<uint32_t>(len);
    }
    while (*p != '\0' && is_path_separator(*p)) ++p;
  }
  if (elem == 0) {
    free(vec);
    return nullptr;
  }
  vec[elem] = nullptr;
  vpath* path = static_cast<vpath*>(xcalloc(sizeof(vpath)));
  path->pattern = strcache_add(pattern);
  path->patlen = static_cast<uint32_t>(strlen(pattern));
  // The caller's percent points into its own buffer, so the same offset is applied to the cached
  // copy.
  path->percent =
      percent != nullptr ? path->pattern + (percent - pattern) : nullptr;
  path->searchpath = vec;
  path->maxlen = maxlen;
  return path;
}

// Searches the directories of one entry for file; see vpath_search.
const char* selective_vpath_search(vpath* path, const char* file_name,
                                   file_timestamp* mtime_ptr,
                                   unsigned int* path_index) {
  file* f = lookup_file(file_name);
  // When the name is itself a target, a record found under a search directory counts only if it is
  // a target too; otherwise the candidate has to be found on disk.
  bool exists_as_target = f != nullptr && f->is_target;

  const char* slash = strrchr(file_name, '/');
  const char* base = slash != nullptr ? slash + 1 : file_name;
  // For "sub/foo.c" the prefix is "sub" and the base "foo.c"; with directory "src" the candidate
  // is "src/sub/foo.c".
  std::string prefix =
      slash != nullptr ? std::string(file_name, slash - file_name) : "";

  size_t baselen = strlen(base);
  for (unsigned int i = 0; path->searchpath[i] != nullptr; ++i) {
    const char* dir = path->searchpath[i];
    size_t len = strlen(dir);
    std::string name;
    name.reserve(len + prefix.size() + baselen + 3);
    name.append(dir, len);
    if (slash != nullptr) name.append("/", 1).append(prefix);
    // Length of the directory part without its final slash: 7 for "src/sub/foo.c". For directory
    // "/" the name already ends in a slash, so dirlen drops to 0 and dirpart below becomes "/".
    size_t dirlen = name.size();
    if (name.empty() || name[name.size() - 1] != '/')
      name.append("/", 1);
    else
      --dirlen;
    name.append(base, baselen);

    bool exists = false;
    file* f2 = lookup_file(name.c_str());
    if (f2 != nullptr) {
      exists = !exists_as_target || f2->is_target;
      // These two reserved times are passed on as they are; clearing the pointer keeps the
      // MTIME_UNKNOWN store below from overwriting them.
      if (exists && mtime_ptr != nullptr &&
          (f2->last_mtime == MTIME_OLD || f2->last_mtime == MTIME_NEW)) {
        *mtime_ptr = f2->last_mtime;
        mtime_ptr = nullptr;
      }
    }
    if (!exists) {
      std::string dirpart =
          dirlen == 0 ? std::string("/") : name.substr(0, dirlen);
      // The directory cache is asked first, so stat runs only for names it reports. An entry can
      // still fail stat, as a dangling symbolic link does, and then the next directory is tried.
      if (dir_file_exists_p(dirpart.c_str(), base)) {
        struct stat st;
        if (eintr_loop([&] { return stat(name.c_str(), &st); }) != 0) continue;
        if (mtime_ptr != nullptr) {
          *mtime_ptr = file_timestamp_stat_modtime(name.c_str(), st);
          mtime_ptr = nullptr;
        }
        exists = true;
      }
    }
    if (exists) {
      // Reached with a pointer only when a file record settled the matter without a stat, so the
      // time is left for the caller to find out.
      if (mtime_ptr != nullptr) *mtime_ptr = MTIME_UNKNOWN;
      if (path_index != nullptr) *path_index = i;
      return strcache_add(name.c_str());
    }
  }
  return nullptr;
}

// make_vpath never yields an empty list, so the last name always ends the line.
void print_dirs(const vpath* v) {
  for (unsigned int i = 0; v->searchpath[i] != nullptr; ++i)
    printf("%s%c", v->searchpath[i],
           v->searchpath[i + 1] == nullptr ? '\n' : ':');
}

}  // namespace

// With a dirpath, adds an entry at the front of the selective list, and pattern must not be null.
// Without one, removes the entries equal to pattern, or all of them when pattern is null.
void construct_vpath_list(char* pattern, char* dirpath) {
  const char* percent = pattern != nullptr ? find_percent(pattern) : nullptr;

  if (dirpath == nullptr) {
    vpath* lastpath = nullptr;
    for (vpath* path = vpaths; path != nullptr;) {
      vpath* next = path->next;
      // Equal text is not enough: the "%" must also be at the same offset, or missing from both.
      if (pattern == nullptr ||
          (((percent == nullptr && path->percent == nullptr) ||
            (percent != nullptr && path->percent != nullptr &&
             percent - pattern == path->percent - path->pattern)) &&
           strcmp(pattern, path->pattern) == 0)) {
        if (lastpath == nullptr)
          vpaths = next;
        else
          lastpath->next = next;
        free(path->searchpath);
        free(path);
      } else {
        lastpath = path;
      }
      path = next;
    }
    return;
  }

  vpath* path = make_vpath(pattern, percent, dirpath);
  if (path == nullptr) return;
  path->next = vpaths;
  vpaths = path;
}

// Directives were pushed at the front, so the list is reversed in place to restore their order. A
// second call would turn it round again.
void build_vpath_lists() {
  vpath* reversed = nullptr;
  while (vpaths != nullptr) {
    vpath* next = vpaths->next;
    vpaths->next = reversed;
    reversed = vpaths;
    vpaths = next;
  }
  vpaths = reversed;

  // VPATH and GPATH may well be unset, so the warning is held off for both expansions and then
  // restored.
  int save = warn_undefined_variables_flag;
  warn_undefined_variables_flag = 0;
  char* p = variable_expand("$(strip $(VPATH))");
  if (*p != '\0') {
    std::string dirs = p;
    // The "%" offset is known to be 0, so percent is set afterwards from the cached pattern.
    general_vpath = make_vpath("%", nullptr, dirs.c_str());
    if (general_vpath != nullptr)
      general_vpath->percent = general_vpath->pattern;
  }
  p = variable_expand("$(strip $(GPATH))");
  if (*p != '\0') {
    std::string dirs = p;
    gpaths = make_vpath("%", nullptr, dirs.c_str());
    if (gpaths != nullptr) gpaths->percent = gpaths->pattern;
  }
  warn_undefined_variables_flag = save;
}

// dir need not end at len: the terminator test makes "src" with length 3 match "src" but not
// "src2".
int gpath_search(const char* dir, size_t len) {
  if (gpaths == nullptr || len > gpaths->maxlen) return 0;
  for (const char** gp = gpaths->searchpath; *gp != nullptr; ++gp)
    if (strncmp(*gp, dir, len) == 0 && (*gp)[len] == '\0') return 1;
  return 0;
}

bool vpath_any() { return vpaths != nullptr || general_vpath != nullptr; }

// Selective entries are tried in order, then the general one; absolute names are never searched. A
// caller that passes vpath_index must pass path_index too, as both are cleared together.
const char* vpath_search(const char* file_name, file_timestamp* mtime_ptr,
                         unsigned int* vpath_index, unsigned int* path_index) {
  if (file_name[0] == '/' || (vpaths == nullptr && general_vpath == nullptr))
    return nullptr;
  if (vpath_index != nullptr) {
    *vpath_index = 0;
    *path_index = 0;
  }
  for (vpath* v = vpaths; v != nullptr; v = v->next) {
    if (pattern_matches(v->pattern, v->percent, file_name)) {
      const char* p =
          selective_vpath_search(v, file_name, mtime_ptr, path_index);
      if (p != nullptr) return p;
    }
    // Entries whose pattern does not match are counted as well, so with 3 selective entries a hit
    // in the general one reports index 3.
    if (vpath_index != nullptr) ++*vpath_index;
  }
  if (general_vpath != nullptr) {
    const char* p =
        selective_vpath_search(general_vpath, file_name, mtime_ptr, path_index);
    if (p != nullptr) return p;
  }
  return nullptr;
}

void print_vpath_data_base() {
  printf("%s", _("\n# VPATH Search Paths\n"));
  putchar('\n');
  unsigned int nvpaths = 0;
  for (const vpath* v = vpaths; v != nullptr; v = v->next) {
    ++nvpaths;
    printf("vpath %s ", v->pattern);
    print_dirs(v);
  }
  if (vpaths == nullptr)
    printf("%s\n", _("# No `vpath' search paths."));
  else
    printf(_("\n# %u `vpath' search paths.\n"), nvpaths);
  if (general_vpath == nullptr) {
    printf("%s\n", _("\n# No general (`VPATH' variable) search path."));
  } else {
    printf("%s", _("\n# General (`VPATH' variable) search path:\n# "));
    print_dirs(general_vpath);
  }
}

}  // namespace vark
