// Tests of the wildcard matcher: bracket expressions, escapes, classes and
// the rules for "/" and leading dots.
#include "glob/fnmatch.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vark {
namespace {

// One row of a case table: the three arguments of an fnmatch call and the expected verdict. Rows
// hold only literals and flags, so the tables can be static const arrays and a new case is one
// more line.
struct match_case {
  const char* pattern;
  const char* name;
  int flags;
  bool match;
};

// Checks the rows in order. EXPECT_EQ rather than an assertion lets the later rows run after a
// failure. A failure is reported at the line in this helper whichever table it came from, so the
// message has to print the row itself.
void expect_cases(const match_case* cases, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const match_case& c = cases[i];
    // A mismatch must return exactly FNM_NOMATCH; some other nonzero result fails the row as well.
    EXPECT_EQ(fnmatch(c.pattern, c.name, c.flags), c.match ? 0 : FNM_NOMATCH)
        << "pattern \"" << c.pattern << "\" name \"" << c.name << "\" flags "
        << c.flags;
  }
}

// The pattern must use up the whole name: "a*b*c" finds its "c" in "aXbYcZ" but the "Z" is left
// over. A star must also be able to move past an early hit, since in "a.c.c" the first ".c" is not
// the end. The long run of "a" has no "b", so "*a*a*a*b" fails only after the ways to place the
// stars are ruled out, which is costly for a matcher that retries every earlier star.
TEST(Fnmatch, PlainStarAndQuestion) {
  static const match_case cases[] = {
      {"", "", 0, true},
      {"", "a", 0, false},
      {"abc", "abc", 0, true},
      {"abc", "ab", 0, false},
      {"abc", "abcd", 0, false},
      {"?", "a", 0, true},
      {"?", "", 0, false},
      {"a?c", "abc", 0, true},
      {"*", "", 0, true},
      {"*", "anything", 0, true},
      {"*.c", "main.c", 0, true},
      {"*.c", "main.h", 0, false},
      {"*.c", "a.c.c", 0, true},
      {"a*b*c", "aXbYbZc", 0, true},
      {"a*b*c", "aXbYcZ", 0, false},
      {"*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 0, false},
      {"*?", "", 0, false},
      {"*?", "a", 0, true},
      {"?*?", "a", 0, false},
      {"?*?", "ab", 0, true},
      {"*??*", "abc", 0, true},
      {"**x", "abx", 0, true},
  };
  expect_cases(cases, std::size(cases));
}

// The doubled backslashes are C++ spelling: "\\*" is the two characters backslash and star.
// FNM_NOESCAPE makes the backslash ordinary, and this also moves the end of a bracket. In "[\\]]"
// the escaped "]" is normally the only member; with the flag the set is a lone backslash closed by
// the first "]", and the second "]" is literal text, so the name must be backslash then "]". In
// "[a\\-z]" the escape takes the range meaning from "-", leaving the members "a", "-" and "z", so
// "m" is outside.
TEST(Fnmatch, Escapes) {
  static const match_case cases[] = {
      {"\\*", "*", 0, true},
      {"\\*", "a", 0, false},
      {"\\?", "?", 0, true},
      {"\\[a]", "[a]", 0, true},
      {"\\[a]", "a", 0, false},
      {"a\\bc", "abc", 0, true},
      {"a\\\\b", "a\\b", 0, true},
      {"abc\\", "abc\\", 0, false},  // nothing left to escape
      {"\\*", "\\x", FNM_NOESCAPE, true},
      {"\\*", "*", FNM_NOESCAPE, false},
      {"a\\*", "a\\xyz", FNM_NOESCAPE, true},
      {"abc\\", "abc\\", FNM_NOESCAPE, true},
      {"[\\]]", "]", 0, true},
      {"[\\]]", "\\", 0, false},
      {"[\\]]", "\\]", FNM_NOESCAPE, true},
      {"[a\\-z]", "-", 0, true},
      {"[a\\-z]", "m", 0, false},
  };
  expect_cases(cases, std::size(cases));
}

// In "[!]]" the "]" still counts as first because the "!" is not a member. The "[%--]" range runs
// from 0x25 to 0x2d, so "," (0x2c) is inside and "." (0x2e) is outside. With signed chars, "\xff"
// would be -1 and "[a-\xff]" would be a reversed, empty range. The rows that negate with "^" need
// POSIXLY_CORRECT to be unset when the variable is looked up.
TEST(Fnmatch, BracketsAndRanges) {
  static const match_case cases[] = {
      {"[abc]", "b", 0, true},
      {"[abc]", "d", 0, false},
      {"[abc]", "", 0, false},
      {"[a-c]x", "bx", 0, true},
      {"[a-c]x", "dx", 0, false},
      {"[0-9a-f]", "e", 0, true},
      {"[0-9a-f]", "g", 0, false},
      {"[c-a]", "b", 0, false},  // reversed range holds nothing
      {"[]]", "]", 0, true},     // "]" first is a member
      {"[]a]", "a", 0, true},
      {"[!]]", "]", 0, false},
      {"[!]]", "a", 0, true},
      {"[a-]", "-", 0, true},  // "-" before "]" is a member
      {"[-a]", "-", 0, true},
      {"[%--]", ",", 0, true},  // range by code: '%' .. '-'
      {"[%--]", ".", 0, false},
      {"[!a-c]", "b", 0, false},
      {"[!a-c]", "d", 0, true},
      {"[^a-c]", "d", 0, true},
      {"[^a-c]", "a", 0, false},
      {"[^a]*", "bcd", 0, true},
      {"[^a]*", "abc", 0, false},
      {"[!^]", "^", 0, false},
      {"[a^]", "^", 0, true},  // "^" after the first place is a member
      {"[\xe9]", "\xe9", 0, true},
      {"[a-\xff]", "\xe9", 0, true},  // codes compare unsigned
  };
  expect_cases(cases, std::size(cases));
}

// An open bracket does not fall back to a literal "[", so even "[" fails against "[". In "[]" and
// "[!]" the "]" is taken as the first member, which leaves nothing to close the set. "[a\\" and
// "[a-" end in the middle of an escape and of a range, where the parser has to stop at the
// terminating null. In "*[a" the star offers the bracket several positions and each must fail.
TEST(Fnmatch, UnterminatedBracketMatchesNothing) {
  static const match_case cases[] = {
      {"[", "[", 0, false},    {"[abc", "[abc", 0, false},
      {"[abc", "a", 0, false}, {"*[a", "xa", 0, false},
      {"[]", "]", 0, false},   {"[!]", "a", 0, false},
      {"[a\\", "a", 0, false}, {"[a-", "a", 0, false},
      {"a[", "a[", 0, false},
  };
  expect_cases(cases, std::size(cases));
}

// A class name is compared whole: "alphabet" begins with the valid "alpha" and "xdigitx" is one
// letter longer than "xdigit", yet both fail, and the "a" listed after them does not rescue the
// pattern. Without a closing ":]" the text is read as plain members, so "[[:1]" holds "[", ":" and
// "1". In "[[:digit:]-z]" the members are the digits, "-" and "z".
TEST(Fnmatch, CharacterClasses) {
  static const match_case cases[] = {
      {"[[:xdigit:]]", "a", 0, true},
      {"[[:xdigit:]]", "F", 0, true},
      {"[[:xdigit:]]", "7", 0, true},
      {"[[:xdigit:]]", "g", 0, false},
      {"[[:xdigit:]]*", "ff00", 0, true},
      {"[[:alpha:]]", "Q", 0, true},
      {"[[:alpha:]]", "1", 0, false},
      {"[[:alnum:]]", "1", 0, true},
      {"[[:alnum:]]", "_", 0, false},
      {"[[:blank:]]", "\t", 0, true},
      {"[[:blank:]]", "\n", 0, false},
      {"[[:space:]]", "\n", 0, true},
      {"[[:space:]]", "\v", 0, true},
      {"[[:cntrl:]]", "\x7f", 0, true},
      {"[[:cntrl:]]", " ", 0, false},
      {"[[:digit:]]", "5", 0, true},
      {"[[:digit:]]", "a", 0, false},
      {"[[:graph:]]", " ", 0, false},
      {"[[:graph:]]", "~", 0, true},
      {"[[:print:]]", " ", 0, true},
      {"[[:print:]]", "\t", 0, false},
      {"[[:punct:]]", "!", 0, true},
      {"[[:punct:]]", "a", 0, false},
      {"[[:lower:]]", "a", 0, true},
      {"[[:lower:]]", "A", 0, false},
      {"[[:upper:]]", "A", 0, true},
      {"[[:upper:]]", "\xc9", 0, false},  // C locale: ASCII only
      {"[[:alpha:]]", "\xe9", 0, false},
      {"[![:digit:]]", "a", 0, true},
      {"[![:digit:]]", "3", 0, false},
      {"[x[:digit:]y]", "y", 0, true},
      {"[[:digit:]-z]", "-", 0, true},  // no range from a class
      {"[[:digit:][:upper:]]", "Z", 0, true},
      // Unknown or overlong class names fail the whole pattern.
      {"[[:foo:]a]", "a", 0, false},
      {"[[:alphabet:]a]", "a", 0, false},
      {"[[:xdigitx:]a]", "a", 0, false},
      // Not a class: "[" is then an ordinary member.
      {"[[:1]", ":", 0, true},
      {"[[:1]", "[", 0, true},
      {"[[:1]", "a", 0, false},
      {"[[:digit]", "d", 0, true},
  };
  expect_cases(cases, std::size(cases));
}

// With FNM_PATHNAME a "/" in the name needs a literal "/" in the pattern. A set cannot supply it,
// whether it lists the slash or covers it by negation as "[!x]" does. A star stays inside one
// component: "*x/y" fails on "ax/zx/y" because the star would have to take "ax/z", while in
// "axbx/y" both stars fit before the slash.
TEST(Fnmatch, PathnameSlash) {
  static const match_case cases[] = {
      {"*", "a/b", 0, true},
      {"*", "a/b", FNM_PATHNAME, false},
      {"a?b", "a/b", 0, true},
      {"a?b", "a/b", FNM_PATHNAME, false},
      {"a[/]b", "a/b", 0, true},
      {"a[/]b", "a/b", FNM_PATHNAME, false},
      {"a[!x]b", "a/b", FNM_PATHNAME, false},
      {"a/*", "a/b", FNM_PATHNAME, true},
      {"a/*", "a/", FNM_PATHNAME, true},
      {"a/*", "a/b/c", FNM_PATHNAME, false},
      {"*/*", "a/b", FNM_PATHNAME, true},
      {"*/c", "a/b/c", FNM_PATHNAME, false},
      {"*/*/c", "a/b/c", FNM_PATHNAME, true},
      {"*b", "a/b", FNM_PATHNAME, false},
      {"*x*/y", "axbx/y", FNM_PATHNAME, true},
      {"*x/y", "ax/zx/y", FNM_PATHNAME, false},
      {"lib*/*.o", "libc/x.o", FNM_PATHNAME, true},
  };
  expect_cases(cases, std::size(cases));
}

// With FNM_PERIOD a leading dot needs a literal dot, plain or escaped; "[.]" is refused although
// the dot is a member. "*profile" fails too, since the star would have to take the dot. "dir/x.o"
// fails for another reason: its slash, not a dot.
TEST(Fnmatch, LeadingPeriod) {
  static const match_case cases[] = {
      {"*", ".profile", 0, true},
      {"*", ".profile", FNM_PERIOD, false},
      {"?profile", ".profile", FNM_PERIOD, false},
      {"[.]profile", ".profile", FNM_PERIOD, false},
      {"[!a]profile", ".profile", FNM_PERIOD, false},
      {"*profile", ".profile", FNM_PERIOD, false},
      {".*", ".profile", FNM_PERIOD, true},
      {".profile", ".profile", FNM_PERIOD, true},
      {"\\.*", ".profile", FNM_PERIOD, true},
      {"*.c", "x.c", FNM_PERIOD, true},  // only a leading dot is special
      {"x?c", "x.c", FNM_PERIOD, true},
      // After "/" only with FNM_PATHNAME.
      {"a/*", "a/.b", FNM_PERIOD, true},
      {"a/*", "a/.b", FNM_PATHNAME | FNM_PERIOD, false},
      {"a/?b", "a/.b", FNM_PATHNAME | FNM_PERIOD, false},
      {"a/.*", "a/.b", FNM_PATHNAME | FNM_PERIOD, true},
      // Archive members.
      {"*.o", ".hidden.o", FNM_PATHNAME | FNM_PERIOD, false},
      {"*.o", "dir/x.o", FNM_PATHNAME | FNM_PERIOD, false},
      {"*.o", "x.o", FNM_PATHNAME | FNM_PERIOD, true},
  };
  expect_cases(cases, std::size(cases));
}

// The process-wide lookup has already happened by the time this runs in a
// full test run, so it only holds when the environment lacks the variable.
TEST(Fnmatch, CaretNegatesByDefault) {
  // Unsetting the variable here would be no help, because an earlier test may already have caused
  // the lookup.
  if (std::getenv("POSIXLY_CORRECT") != nullptr) {
    GTEST_SKIP() << "POSIXLY_CORRECT is set in the test environment";
  }
  EXPECT_EQ(fnmatch("[^a]*", "bcd", 0), 0);
  // This name matches under both readings of "^", as a negation and as a member; the calls around
  // it tell the two apart.
  EXPECT_EQ(fnmatch("[^a]*", "^cd", 0), 0);
  EXPECT_EQ(fnmatch("[^a]*", "acd", 0), FNM_NOMATCH);
}

// A fresh process is needed: the variable is read once per process.
TEST(FnmatchDeathTest, CaretIsMemberUnderPosixlyCorrect) {
  // The threadsafe style runs the test binary again for the child, so no earlier test has called
  // fnmatch there. A plain fork would inherit a lookup already made in the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child sets the variable before its first match and reports through its exit code. As a
  // member, "^" gives the set "^" and "a", so "acd" and "^cd" match and "bcd" does not, while "!"
  // still negates. std::_Exit ends the child without running exit handlers or static destructors.
  EXPECT_EXIT(
      {
        setenv("POSIXLY_CORRECT", "1", 1);
        bool ok = fnmatch("[^a]*", "acd", 0) == 0 &&
                  fnmatch("[^a]*", "^cd", 0) == 0 &&
                  fnmatch("[^a]*", "bcd", 0) == FNM_NOMATCH &&
                  fnmatch("[!a]*", "bcd", 0) == 0;
        std::_Exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vark
