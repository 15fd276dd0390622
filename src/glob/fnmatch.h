// glob/fnmatch.h: shell-style wildcard matching of one name against one
// pattern. Pure function of its arguments, apart from one environment lookup
// that decides whether "^" negates a bracket expression.
#ifndef VARK_GLOB_FNMATCH_H
#define VARK_GLOB_FNMATCH_H

namespace vark {

// Matcher flags.
constexpr int FNM_PATHNAME = 1;  // "/" in the name only matched by "/"
constexpr int FNM_NOESCAPE = 2;  // backslash is an ordinary character
constexpr int FNM_PERIOD = 4;    // a leading "." only matched by "."

// Result of a failed match.
constexpr int FNM_NOMATCH = 1;

// Returns 0 when NAME matches PATTERN under FLAGS, else FNM_NOMATCH. An
// ill-formed pattern (ending inside a bracket expression, an unknown or too
// long class name, a trailing escaping backslash) matches nothing. The first
// call reads POSIXLY_CORRECT: when it is set, "^" after "[" is an ordinary
// member for the rest of the process.
int fnmatch(const char* pattern, const char* name, int flags);

}  // namespace vark

#endif  // VARK_GLOB_FNMATCH_H
