// Unit tests of the trace's JSON strings: what is escaped, which UTF-8
// sequences pass through and which bytes are replaced, so that any command
// line gives a file a strict JSON reader accepts.
#include "trace.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vark {
namespace {

std::string quoted(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

TEST(Trace, JsonStringEscapes) {
  static const struct {
    std::string_view in;
    const char* want;
  } cases[] = {
      {"", "\"\""},
      {"cc -c main.c", "\"cc -c main.c\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t", "\"\\n\\t\""},
      {"\r\x01\x1f", "\"\\u000d\\u0001\\u001f\""},
      {std::string_view("a\0b", 3), "\"a\\u0000b\""},
      {" \x7f~", "\" \x7f~\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted(c.in), c.want) << c.in;
}

TEST(Trace, JsonStringKeepsUtf8AndReplacesOtherBytes) {
  static const char fffd[] = "\xEF\xBF\xBD";
  static const struct {
    std::string_view in;
    std::string want;  // between the quotes
  } cases[] = {
      {"\xC3\xA9", "\xC3\xA9"},                  // U+00E9
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},          // U+20AC
      {"\xEF\xBF\xBF", "\xEF\xBF\xBF"},          // U+FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // U+1F600
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF, the last
      {"\x80", fffd},                            // a lone continuation
      {"\xFF", fffd},
      {"\xC3", fffd},                          // cut at the end
      {"\xE2\x82", std::string(fffd) + fffd},  // cut at the end
      {"\xC3(", std::string(fffd) + "("},      // no continuation
      {"\xC0\xAF", std::string(fffd) + fffd},  // overlong
      {"\xE0\x80\xAF", std::string(fffd) + fffd + fffd},
      {"\xED\xA0\x80", std::string(fffd) + fffd + fffd},  // a surrogate
      {"\xF4\x90\x80\x80", std::string(fffd) + fffd + fffd + fffd},
      {"a\xFF\xC3\xA9z", "a" + std::string(fffd) + "\xC3\xA9z"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(quoted(c.in), "\"" + c.want + "\"")
        << testing::PrintToString(std::string(c.in));
}

}  // namespace
}  // namespace vark
