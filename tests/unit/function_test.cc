// Tests of the substitution engines and the pattern test that the expansion
// engine, the reader and the search paths share with the text functions.
#include <gtest/gtest.h>

#include <string>

#include "variable.h"
#include "vark.h"

namespace vark {
namespace {

// Runs a producer at the start of the expansion buffer and returns what it
// wrote.
template <class F>
std::string produced(F producer) {
  char* o = initialize_variable_output();
  size_t start = static_cast<size_t>(o - variable_buffer);
  o = producer(o);
  *o = '\0';
  return std::string(variable_buffer + start);
}

TEST(Function, SubstExpand) {
  static const struct {
    const char *text, *from, *to;
    int by_word;
    const char* want;
  } cases[] = {
      {"feet on the street", "ee", "EE", 0, "fEEt on the strEEt"},
      {"abc", "", "x", 0, "abcx"},
      {"banana", "a", "", 0, "bnn"},
      {"aaa", "aa", "b", 0, "ba"},  // left to right, no overlap
      {"", "a", "b", 0, ""},
      {"a aa a", "a", "x", 1, "x aa x"},
      {"a\taa  a", "a", "x", 1, "x\taa  x"},  // blanks kept
      {"ba a ab", "a", "x", 1, "ba x ab"},
      {"a b ", "", "x", 1, "a b "},  // no word is empty
  };
  for (const auto& c : cases) {
    std::string got = produced([&](char* o) {
      return subst_expand(o, c.text, c.from, c.to, strlen(c.from), strlen(c.to),
                          c.by_word);
    });
    EXPECT_EQ(got, c.want) << c.text << " / " << c.from << " / " << c.by_word;
  }
}

TEST(Function, PatsubstExpandPat) {
  // Wildcard positions are given just after the "%", as the expansion
  // engine passes them for substitution references.
  static const struct {
    const char *text, *pattern, *replace, *want;
  } cases[] = {
      {"a.c  b.h", "%.c", "%.o", "a.o b.h"},
      {"a.c b.c", "%.c", "", ""},
      {"a.c b.h c.c", "%.c", "", "b.h"},
      {"a b", "%", "x%y", "xay xby"},
      {"a.c", "%.c", "%", "a"},
      {"ab axb xab abx aab", "a%b", "[%]", "[] [x] xab abx [a]"},
      {"a", "a%a", "x", "a"},  // prefix and suffix may not overlap
      {"a.c b.c", "%.c", "lib", "lib lib"},
      {"a.c", ".c", ".o", "a.c"},  // no wildcard: whole words only
      {"", "%.c", "%.o", ""},
  };
  for (const auto& c : cases) {
    std::string got = produced([&](char* o) {
      const char* pp = strchr(c.pattern, '%');
      const char* rp = strchr(c.replace, '%');
      return patsubst_expand_pat(o, c.text, c.pattern, c.replace,
                                 pp ? pp + 1 : nullptr, rp ? rp + 1 : nullptr);
    });
    EXPECT_EQ(got, c.want) << c.text << " / " << c.pattern;
  }
}

TEST(Function, PatsubstExpandUnescapesPercent) {
  char pattern[] = "a\\%%";
  char replace[] = "<%>";
  std::string got = produced([&](char* o) {
    return patsubst_expand(o, "a%b ab a%", pattern, replace);
  });
  EXPECT_EQ(got, "<b> ab <>");
}

TEST(Function, PatternMatches) {
  static const struct {
    const char *pattern, *text;
    int want;
  } cases[] = {
      {"%.c", "a.c", 1},
      {"%.c", "a.h", 0},
      {"%.c", ".c", 1},
      {"a%b", "ab", 1},
      {"a%b", "a", 0},
      {"a%a", "a", 0},
      {"%", "", 1},
      {"abc", "abc", 1},
      {"abc", "abcd", 0},
      {"a\\%b", "a%b", 1},
      {"a\\%b", "axb", 0},
      {"a\\%b%", "a%bc", 1},
      {"lib%.a", "libm.a", 1},
      {"lib%.a", "lib.a", 1},
      {"lib%.a", "li.a", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pattern_matches(c.pattern, nullptr, c.text) != 0, c.want != 0)
        << c.pattern << " / " << c.text;
}

TEST(Function, PatternMatchesWithGivenPercent) {
  const char* pattern = "src/%.c";
  const char* percent = pattern + 4;
  EXPECT_TRUE(pattern_matches(pattern, percent, "src/a.c"));
  EXPECT_TRUE(pattern_matches(pattern, percent, "src/.c"));
  EXPECT_FALSE(pattern_matches(pattern, percent, "lib/a.c"));
  EXPECT_FALSE(pattern_matches(pattern, percent, "src/a.h"));
}

}  // namespace
}  // namespace vark
