// Unit tests of the JSON reader: what it takes as one value and what it
// refuses. Whatever it takes is written back into a merged file as it was,
// so a text it takes that is not JSON would make that file invalid.
#include "json.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vark {
namespace {

// Whether text is one value, with nothing but blanks after it.
bool one_value(std::string_view text) {
  json_reader r{text.data(), text.data() + text.size()};
  if (!r.value(0)) return false;
  r.skip_blanks();
  return r.p == r.end;
}

TEST(Json, TakesOnlyTheNumbersOfTheGrammar) {
  static const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"0", true},      {"-0", true},   {"7", true},     {"120", true},
      {"-3.25", true},  {"0.5", true},  {"1e9", true},   {"1E+9", true},
      {"2.5e-3", true}, {"-", false},   {"+1", false},   {"01", false},
      {"-01", false},   {".5", false},  {"1.", false},   {"1.e3", false},
      {"1e", false},    {"1e+", false}, {"e3", false},   {"1.2.3", false},
      {"1-2", false},   {"--1", false}, {"0x10", false}, {"1ee2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(one_value(c.text), c.valid) << c.text;
}

TEST(Json, TakesValuesAndRefusesWhatIsNoJson) {
  static const struct {
    std::string_view text;
    bool valid;
  } cases[] = {
      {"{\"a\": [1, true, false, null, {\"b\": \"c\"}]}", true},
      {" [ ] ", true},
      {"\"\\u00e9\\ud83d\\ude00\\n\\/\"", true},
      {"\"caf\xe9\"", true},  // bytes, not checked as UTF-8
      {"", false},
      {"[1,]", false},
      {"{\"a\":1,}", false},
      {"{\"a\" 1}", false},
      {"[1 2]", false},
      {"tru", false},
      {"nul", false},
      {"\"a\tb\"", false},  // a control character in a string
      {"\"\\x\"", false},
      {"\"\\u12\"", false},
      {"\"open", false},
      {std::string_view("[0]\0", 4), false},
      {"{'a': 1}", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(one_value(c.text), c.valid)
        << testing::PrintToString(std::string(c.text));
}

TEST(Json, RefusesNestingBeyondTheLimit) {
  const int depth = json_reader::max_depth;
  EXPECT_TRUE(one_value(std::string(depth, '[') + std::string(depth, ']')));
  EXPECT_FALSE(
      one_value(std::string(depth + 2, '[') + std::string(depth + 2, ']')));
}

}  // namespace
}  // namespace vark
