// glob/fnmatch.cc: the wildcard matcher behind globbing and archive-member
// patterns. Character classes follow the C locale whatever the process
// locale is, and ranges compare character codes.
#include "glob/fnmatch.h"

#include <cstdlib>
#include <cstring>

namespace vark {

namespace {

// Looked up once: the answer must not change while a run matches names.
bool caret_negates() {
  static int cached = -1;
  if (cached < 0) cached = std::getenv("POSIXLY_CORRECT") == nullptr ? 1 : 0;
  return cached == 1;
}

constexpr size_t max_class_name = 6;

bool is_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_alpha(unsigned char c) { return is_upper(c) || is_lower(c); }
bool is_graph(unsigned char c) { return c > ' ' && c < 0x7f; }

// Membership of C in the C-locale class NAME (LEN letters). Returns false
// with *KNOWN false when the class name is not one of the twelve.
bool in_class(const char* name, size_t len, unsigned char c, bool* known) {
  static const struct {
    const char* name;
    bool (*test)(unsigned char);
  } classes[] = {
      {"alnum", [](unsigned char x) { return is_alpha(x) || is_digit(x); }},
      {"alpha", is_alpha},
      {"blank", [](unsigned char x) { return x == ' ' || x == '\t'; }},
      {"cntrl", [](unsigned char x) { return x < ' ' || x == 0x7f; }},
      {"digit", is_digit},
      {"graph", is_graph},
      {"lower", is_lower},
      {"print", [](unsigned char x) { return x == ' ' || is_graph(x); }},
      {"punct",
       [](unsigned char x) {
         return is_graph(x) && !is_alpha(x) && !is_digit(x);
       }},
      {"space",
       [](unsigned char x) { return x == ' ' || (x >= '\t' && x <= '\r'); }},
      {"upper", is_upper},
      {"xdigit",
       [](unsigned char x) {
         return is_digit(x) || (x >= 'a' && x <= 'f') || (x >= 'A' && x <= 'F');
       }},
  };
  for (const auto& k : classes) {
    if (std::strlen(k.name) == len && std::memcmp(k.name, name, len) == 0) {
      *known = true;
      return k.test(c);
    }
  }
  *known = false;
  return false;
}

// Outcome of reading one bracket expression.
enum bracket_result { br_match, br_nomatch, br_ill_formed };

// Reads a class written as "[:name:]" with P just after its "[:". Sets *END
// after the closing "]" and returns the membership of C. Returns
// br_ill_formed for a name that is unknown or too long, and sets *END to
// null when the text is no class at all (its "[" is then an ordinary member).
bracket_result read_class(const char* p, unsigned char c, const char** end) {
  size_t len = 0;
  while (is_lower(static_cast<unsigned char>(p[len]))) {
    if (++len > max_class_name) return br_ill_formed;
  }
  if (p[len] != ':' || p[len + 1] != ']') {
    *end = nullptr;
    return br_nomatch;
  }
  *end = p + len + 2;
  bool known;
  bool member = in_class(p, len, c, &known);
  if (!known) return br_ill_formed;
  return member ? br_match : br_nomatch;
}

// Reads one member character at *P (an escaped one unless FNM_NOESCAPE) and
// advances *P past it. Returns false when the pattern ends first.
bool read_member_char(const char** p, int flags, unsigned char* out) {
  const char* q = *p;
  if (*q == '\\' && !(flags & FNM_NOESCAPE)) ++q;
  if (*q == '\0') return false;
  *out = static_cast<unsigned char>(*q);
  *p = q + 1;
  return true;
}

// Matches C against the bracket expression whose "[" is just before P and
// sets *END after its closing "]".
bracket_result match_bracket(const char* p, unsigned char c, int flags,
                             const char** end) {
  bool negate = *p == '!' || (*p == '^' && caret_negates());
  if (negate) ++p;
  bool found = false;
  bool first = true;
  for (;;) {
    if (*p == '\0') return br_ill_formed;
    if (*p == ']' && !first) break;
    first = false;
    if (*p == '[' && p[1] == ':') {
      const char* after;
      bracket_result r = read_class(p + 2, c, &after);
      if (r == br_ill_formed) return r;
      if (after != nullptr) {
        found = found || r == br_match;
        p = after;
        continue;
      }
    }
    unsigned char lo;
    if (!read_member_char(&p, flags, &lo)) return br_ill_formed;
    unsigned char hi = lo;
    if (*p == '-' && p[1] != ']' && p[1] != '\0') {
      ++p;
      if (!read_member_char(&p, flags, &hi)) return br_ill_formed;
    }
    if (c >= lo && c <= hi) found = true;
  }
  *end = p + 1;
  return found != negate ? br_match : br_nomatch;
}

// A "." at N that only a "." written in the pattern may match.
bool leading_period(const char* n, const char* start, int flags) {
  return *n == '.' && (flags & FNM_PERIOD) &&
         (n == start || ((flags & FNM_PATHNAME) && n[-1] == '/'));
}

// A name character that "?" or a bracket expression may consume.
bool wildcard_may_take(const char* n, const char* start, int flags) {
  if (*n == '\0') return false;
  if (*n == '/' && (flags & FNM_PATHNAME)) return false;
  return !leading_period(n, start, flags);
}

}  // namespace

// The walk keeps only the most recent "*": when a later element fails, that
// star takes one more character and matching resumes after it. Earlier stars
// never need to grow, since the latest one can absorb whatever they would
// have. Under FNM_PATHNAME a "/" matched literally forgets the star, because
// no star can reach past that "/".
int fnmatch(const char* pattern, const char* name, int flags) {
  const char* p = pattern;
  const char* n = name;
  const char* star_p = nullptr;  // pattern just after the latest star run
  const char* star_n = nullptr;  // where that star's match currently ends
  for (;;) {
    bool ok;
    if (*p == '\0') {
      if (*n == '\0') return 0;
      ok = false;
    } else if (*p == '*') {
      if (leading_period(n, name, flags)) return FNM_NOMATCH;
      for (; *p == '*' || *p == '?'; ++p) {
        if (*p == '*') continue;
        if (*n == '\0' || (*n == '/' && (flags & FNM_PATHNAME))) {
          return FNM_NOMATCH;
        }
        ++n;
      }
      if (*p == '\0') {
        if ((flags & FNM_PATHNAME) && std::strchr(n, '/') != nullptr) {
          return FNM_NOMATCH;
        }
        return 0;
      }
      star_p = p;
      star_n = n;
      continue;
    } else if (*p == '?') {
      ok = wildcard_may_take(n, name, flags);
      if (ok) ++p, ++n;
    } else if (*p == '[') {
      const char* end;
      bracket_result r =
          match_bracket(p + 1, static_cast<unsigned char>(*n), flags, &end);
      if (r == br_ill_formed) return FNM_NOMATCH;
      ok = r == br_match && wildcard_may_take(n, name, flags);
      if (ok) p = end, ++n;
    } else {
      if (*p == '\\' && !(flags & FNM_NOESCAPE)) {
        if (*++p == '\0') return FNM_NOMATCH;
      }
      ok = *p == *n;
      if (ok) {
        if (*p == '/' && (flags & FNM_PATHNAME)) star_p = nullptr;
        ++p, ++n;
      }
    }
    if (ok) continue;
    if (star_p == nullptr || *star_n == '\0') return FNM_NOMATCH;
    if (*star_n == '/' && (flags & FNM_PATHNAME)) return FNM_NOMATCH;
    p = star_p;
    n = ++star_n;
  }
}

}  // namespace vark
