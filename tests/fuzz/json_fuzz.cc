// json_fuzz.cc: the JSON readers, of the compile database and of the trace
// merge. The input is the compile database a recursive invocation finds,
// and the trace file it merges its events into: the text before a line
// "--- trace" is the one, the text after it the other, and an input without
// that line is both. The child runs "vark -s --compile-db --trace=t.json"
// as a recursive invocation (VARKLEVEL=1, so that the trace is merged, not
// replaced) on a varkfile with two compiler calls.
//
// When vark ends, whatever the way, a file it rewrote must be JSON, and the
// database may only have been rewritten when it was a JSON array of
// objects (or empty): a file that is not is left as it is. The check here
// is written apart from vark's reader, to the grammar of JSON, taking bytes
// beyond ASCII in strings as they are, as vark does.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "child.h"

namespace {

const char separator[] = "\n--- trace\n";

const char varkfile[] =
    "all: a.o b.o\n"
    "a.o: ; cc -c a.c -o a.o\n"
    "b.o: ; gcc -DMSG=\"\\\"caf\xc3\xa9\\\"\" -c 'b c.cc'\n";

std::string database_in;  // what the child was given
std::string trace_in;

// A validator of JSON text that follows the grammar's productions.
class validator {
 public:
  explicit validator(const std::string& text)
      : s_(text.data()), n_(text.size()) {}

  // Whether the whole text is one value (or only blanks, when blank_ok);
  // *objects tells whether it is an array of objects.
  bool whole(bool blank_ok, bool* objects) {
    blanks();
    if (i_ == n_) {
      *objects = true;
      return blank_ok;
    }
    *objects = s_[i_] == '[';
    if (!value(0, objects)) return false;
    blanks();
    return i_ == n_;
  }

 private:
  static constexpr int deepest = 1000;

  bool more() const { return i_ < n_; }
  char peek() const { return s_[i_]; }
  void blanks() {
    while (more() && strchr(" \t\n\r", peek()) != nullptr && peek() != '\0')
      ++i_;
  }
  bool eat(char c) {
    blanks();
    if (!more() || peek() != c) return false;
    ++i_;
    return true;
  }
  bool word(const char* w) {
    const size_t len = strlen(w);
    if (n_ - i_ < len || memcmp(s_ + i_, w, len) != 0) return false;
    i_ += len;
    return true;
  }
  bool digit() const { return more() && peek() >= '0' && peek() <= '9'; }
  bool digits() {
    if (!digit()) return false;
    while (digit()) ++i_;
    return true;
  }
  bool number() {
    if (more() && peek() == '-') ++i_;
    if (!digit()) return false;
    if (peek() == '0')
      ++i_;
    else
      digits();
    if (more() && peek() == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (more() && (peek() == 'e' || peek() == 'E')) {
      ++i_;
      if (more() && (peek() == '+' || peek() == '-')) ++i_;
      if (!digits()) return false;
    }
    return true;
  }
  bool string() {
    if (!eat('"')) return false;
    while (more()) {
      const unsigned char c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (!more()) return false;
      const char e = s_[i_++];
      if (e == 'u') {
        for (int k = 0; k < 4; ++k, ++i_)
          if (!more() || strchr("0123456789abcdefABCDEF", peek()) == nullptr ||
              peek() == '\0')
            return false;
      } else if (strchr("\"\\/bfnrt", e) == nullptr || e == '\0') {
        return false;
      }
    }
    return false;
  }
  // *objects is cleared when an element of the outermost array (depth 0)
  // is not an object.
  bool value(int depth, bool* objects) {
    if (depth > deepest) return false;
    blanks();
    if (!more()) return false;
    switch (peek()) {
      case '{':
        ++i_;
        if (eat('}')) return true;
        do {
          if (!string() || !eat(':') || !value(depth + 1, nullptr))
            return false;
        } while (eat(','));
        return eat('}');
      case '[':
        ++i_;
        if (eat(']')) return true;
        do {
          blanks();
          if (depth == 0 && objects != nullptr && (!more() || peek() != '{'))
            *objects = false;
          if (!value(depth + 1, nullptr)) return false;
        } while (eat(','));
        return eat(']');
      case '"':
        return string();
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return number();
    }
  }

  const char* s_;
  size_t n_;
  size_t i_ = 0;
};

std::string contents(const char* name) {
  std::ifstream in(name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

[[noreturn]] void violated(const char* what) {
  fprintf(stderr, "vark fuzz: %s\n", what);
  abort();
}

// Registered with atexit: runs as the child ends through exit, which is how
// vark ends.
void check_files() {
  const std::string database = contents("compile_commands.json");
  const std::string trace = contents("t.json");
  bool objects;
  if (database != database_in) {
    if (!validator(database_in).whole(true, &objects) || !objects)
      violated("a compile database that is not JSON was rewritten");
    if (!validator(database).whole(false, &objects) || !objects)
      violated("the rewritten compile database is not JSON");
  }
  if (trace != trace_in && !validator(trace).whole(false, &objects))
    violated("the merged trace is not JSON");
}

void merge_into(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t cut = text.find(separator);
  database_in = cut == std::string::npos ? text : text.substr(0, cut);
  trace_in =
      cut == std::string::npos ? text : text.substr(cut + sizeof separator - 1);
  vark::fuzz::write_file("Varkfile", reinterpret_cast<const uint8_t*>(varkfile),
                         sizeof varkfile - 1);
  vark::fuzz::write_file("compile_commands.json",
                         reinterpret_cast<const uint8_t*>(database_in.data()),
                         database_in.size());
  vark::fuzz::write_file("t.json",
                         reinterpret_cast<const uint8_t*>(trace_in.data()),
                         trace_in.size());
  setenv("VARKLEVEL", "1", 1);
  atexit(check_files);
  char* argv[] = {const_cast<char*>("vark"), const_cast<char*>("-s"),
                  const_cast<char*>("--compile-db"),
                  const_cast<char*>("--trace=t.json"), nullptr};
  vark::vark_main(4, argv, environ);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  vark::fuzz::init(*argc, *argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return vark::fuzz::run(data, size, merge_into);
}
