// json.h: reading JSON text back, for the files that recursive invocations
// merge into: the compile database's entries and the events of a trace.
// What the reader accepts is kept as it was written and written out again,
// so it takes nothing that is not JSON.
#ifndef VARK_JSON_H
#define VARK_JSON_H

#include <string>
#include <string_view>

namespace vark {

// A reader over the text [p, end): each function takes one element at p,
// after any blanks, and moves p past it, or answers false where the text is
// not JSON (p is then unspecified). Bytes beyond ASCII inside strings are
// taken as they are.
struct json_reader {
  const char* p;
  const char* end;

  // Nesting deeper than this in a value is refused rather than followed.
  static constexpr int max_depth = 256;

  void skip_blanks();
  // Takes c, or answers false and leaves p after the blanks.
  bool take(char c);
  // Whether c comes next, after the blanks.
  bool at(char c);
  // A string, decoded into out when out is given.
  bool string(std::string* out);
  // Any value, skipped; depth is the nesting of the value being read.
  bool value(int depth);

 private:
  bool hex4(unsigned* value);
  bool code_point(unsigned* cp);
  bool literal(std::string_view word);
  bool digits();
  bool number();
};

}  // namespace vark

#endif  // VARK_JSON_H
