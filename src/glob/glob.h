// glob/glob.h: expansion of a wildcard pattern into the names of existing
// files. Directories are read through hooks, so the expansion can see the
// directory cache's view instead of the file system's.
#ifndef VARK_GLOB_GLOB_H
#define VARK_GLOB_GLOB_H

#include <dirent.h>
#include <sys/stat.h>

#include <cstddef>

namespace vark {

// Expansion flags.
constexpr int GLOB_ERR = 1;        // stop at a directory that cannot be read
constexpr int GLOB_MARK = 2;       // append "/" to names of directories
constexpr int GLOB_NOSORT = 4;     // deliver names in the order found
constexpr int GLOB_NOCHECK = 16;   // deliver the pattern when nothing matches
constexpr int GLOB_APPEND = 32;    // add to the names already held
constexpr int GLOB_NOESCAPE = 64;  // backslash is an ordinary character
constexpr int GLOB_PERIOD = 128;   // wildcards may match a leading "."
constexpr int GLOB_MAGCHAR = 256;  // set in gl_flags: pattern had wildcards
constexpr int GLOB_ALTDIRFUNC = 512;  // use the gl_ directory hooks
constexpr int GLOB_ONLYDIR = 8192;    // only directories are wanted (a hint)

// Results other than 0.
constexpr int GLOB_NOSPACE = 1;  // memory exhausted
constexpr int GLOB_ABORTED = 2;  // a directory read error asked to be fatal
constexpr int GLOB_NOMATCH = 3;  // nothing found

// The result of an expansion. gl_pathv holds gl_pathc names followed by a
// null; the vector and every name belong to the record until globfree.
struct glob_t {
  size_t gl_pathc;
  char** gl_pathv;
  size_t gl_offs;  // not used
  int gl_flags;    // flags of the last expansion, with GLOB_MAGCHAR
  void (*gl_closedir)(void*);
  struct dirent* (*gl_readdir)(void*);
  void* (*gl_opendir)(const char*);
  int (*gl_lstat)(const char*, struct stat*);
  int (*gl_stat)(const char*, struct stat*);
};

// Expands PATTERN into PGLOB. Returns 0 when at least one name was delivered
// (or GLOB_NOCHECK delivered the pattern), GLOB_NOMATCH when none was,
// GLOB_NOSPACE when memory ran out and GLOB_ABORTED when a directory could
// not be opened or read and GLOB_ERR was given or ERRFUNC (called with the
// directory and the error number) returned nonzero. On failure PGLOB keeps
// the names it held before. Without GLOB_ALTDIRFUNC the system's directory
// and status calls are used and the hooks of PGLOB are ignored.
int glob(const char* pattern, int flags, int (*errfunc)(const char*, int),
         glob_t* pglob);

// Releases every name held by PGLOB and its vector, leaving it empty.
void globfree(glob_t* pglob);

// Returns nonzero when PATTERN holds a wildcard: "?", "*", or "[" with a "]"
// later on. When QUOTE is nonzero a backslash makes the next character
// ordinary.
int glob_pattern_p(const char* pattern, int quote);

}  // namespace vark

#endif  // VARK_GLOB_GLOB_H
