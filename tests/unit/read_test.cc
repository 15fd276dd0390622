// Unit tests of the reader's text primitives: unescaped-character search,
// comment removal and the rule-line word scanner.
#include <gtest/gtest.h>

#include <string>

#include "dep.h"
#include "vark.h"

namespace vark {
namespace {

TEST(Read, FindCharUnquote) {
  static const struct {
    const char* in;
    int stop1, stop2, blank, ignorevars;
    const char* text_after;  // the string once escapes were reduced
    int found_at;            // offset of the result, -1 for none
  } cases[] = {
      {"a#b", '#', 0, 0, 0, "a#b", 1},
      {"a\\#b", '#', 0, 0, 0, "a#b", -1},
      {"a\\\\#b", '#', 0, 0, 0, "a\\#b", 2},
      {"a\\\\\\#b", '#', 0, 0, 0, "a\\#b", -1},
      {"a\\\\\\\\#b", '#', 0, 0, 0, "a\\\\#b", 3},
      {"\\#x#y", '#', 0, 0, 0, "#x#y", 2},
      {"#", '#', 0, 0, 0, "#", 0},
      {"", '#', 0, 0, 0, "", -1},
      {"a\\b#", '#', 0, 0, 0, "a\\b#", 3},
      {"x:y;z", ';', ':', 0, 0, "x:y;z", 1},
      {"a b", 0, 0, 1, 0, "a b", 1},
      {"a\tb", 0, 0, 1, 0, "a\tb", 1},
      {"a\\ b c", 0, 0, 1, 0, "a b c", 3},
      {"a b", 0, 0, 0, 0, "a b", -1},
      {"$(a;b);c", ';', 0, 0, 1, "$(a;b);c", 6},
      {"${a;b};c", ';', 0, 0, 1, "${a;b};c", 6},
      {"$(x $(y;z);w);v", ';', 0, 0, 1, "$(x $(y;z);w);v", 13},
      {"$(a;b", ';', 0, 0, 1, "$(a;b", -1},
      {"$;x;", ';', 0, 0, 1, "$;x;", 3},
      {"a;$", ';', 0, 0, 1, "a;$", 1},
      {"x$", ';', 0, 0, 1, "x$", -1},
      {"$(a;b);c", ';', 0, 0, 0, "$(a;b);c", 3},
      {"a\\%b%c", '%', 0, 0, 0, "a%b%c", 3},
  };
  for (const auto& c : cases) {
    std::string s = c.in;
    char* r =
        find_char_unquote(s.data(), c.stop1, c.stop2, c.blank, c.ignorevars);
    EXPECT_STREQ(s.c_str(), c.text_after) << c.in;
    EXPECT_EQ(r == nullptr ? -1 : static_cast<int>(r - s.data()), c.found_at)
        << c.in;
  }
}

TEST(Read, RemoveComments) {
  static const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"x = a\\#b # c", "x = a#b "},
      {"# all comment", ""},
      {"no comment", "no comment"},
      {"a\\\\# c", "a\\"},
      {"a \\\\\\# b", "a \\# b"},
      {"$(x#y)", "$(x"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string s = c.in;
    remove_comments(s.data());
    EXPECT_STREQ(s.c_str(), c.want) << c.in;
  }
}

const char* word_type_name(vark_word_type t) {
  static const char* const names[] = {"bogus",     "eol",      "static",
                                      "variable",  "colon",    "dcolon",
                                      "semicolon", "varassign"};
  return names[t];
}

TEST(Read, GetNextMword) {
  static const struct {
    const char* in;
    const char* word;
    vark_word_type type;
  } cases[] = {
      {"", "", w_eol},
      {"   \t", "", w_eol},
      {"  foo$(a b)bar: x", "foo$(a b)bar", w_variable},
      {"::=", "::", w_dcolon},
      {"a+=b", "a", w_static},
      {"a?=b", "a", w_static},
      {"+=b", "+=", w_varassign},
      {"?=", "?=", w_varassign},
      {":=", ":=", w_varassign},
      {"=x", "=", w_varassign},
      {": x", ":", w_colon},
      {"; x", ";", w_semicolon},
      {"a;b c", "a;b", w_static},
      {"a\\:b: c", "a\\:b", w_static},
      {"a\\=b=", "a\\=b", w_static},
      {"a\\\\b c", "a\\\\b", w_static},
      {"a\\b c", "a\\b", w_static},
      {"$$x y", "$$x", w_static},
      {"$x y", "$x", w_variable},
      {"${a:b}c: d", "${a:b}c", w_variable},
      {"$(a $(b) c)x y", "$(a $(b) c)x", w_variable},
      {"$(a b", "$(a b", w_variable},
      {"ab$", "ab$", w_static},
      {"a+b c", "a+b", w_static},
      {"tgt:dep", "tgt", w_static},
  };
  for (const auto& c : cases) {
    std::string s = c.in;
    char* start = nullptr;
    size_t len = 99;
    vark_word_type t = get_next_mword(s.data(), nullptr, &start, &len);
    EXPECT_STREQ(word_type_name(t), word_type_name(c.type)) << c.in;
    EXPECT_EQ(std::string(start, len), c.word) << c.in;
  }
}

TEST(Read, GetNextMwordExtraDelimiters) {
  std::string s = "ab|cd";
  char* start;
  size_t len;
  EXPECT_EQ(get_next_mword(s.data(), "|", &start, &len), w_static);
  EXPECT_EQ(std::string(start, len), "ab");
  EXPECT_EQ(get_next_mword(start + len, "|", &start, &len), w_static);
  EXPECT_EQ(std::string(start, len), "|");
}

}  // namespace
}  // namespace vark
