// compdb.cc: the compile database. While --compile-db is on, every recipe
// command the walk reaches is handed here instead of being echoed; the
// compiler calls among them become entries, kept in memory until the run
// ends and then merged into the JSON file. A lock file beside the database
// makes the instances of a recursive build merge one after another, and
// each merge replaces the file by renaming a complete new one over it.
#include "compdb.h"

#include "job.h"

namespace vark {

namespace {

// ---------------------------------------------------------------------------
// Compilers and their arguments

constexpr std::string_view driver_names[] = {
    "cc",  "c++",  "c89", "c99",  "gcc", "g++", "clang", "clang++",
    "icc", "icpc", "icx", "icpx", "tcc", "cpp", "as"};

// C, C++, Objective-C, Objective-C++ and assembler sources.
constexpr std::string_view source_suffixes[] = {
    ".c", ".cc", ".cp", ".cxx", ".cpp", ".CPP", ".c++",
    ".C", ".m",  ".mm", ".M",   ".s",   ".S",   ".sx"};

// Options whose value is the next argument, so that a value such as the
// file of -include is never taken for a source.
// clang-format off
constexpr std::string_view options_with_value[] = {
    "-D", "-U", "-I", "-L", "-MF", "-MQ", "-MT", "-x", "-arch", "-target",
    "-include", "-imacros", "-idirafter", "-iprefix", "-iquote", "-isysroot",
    "-isystem", "-iwithprefix", "-iwithprefixbefore", "-aux-info", "--param",
    "-Xassembler", "-Xclang", "-Xlinker", "-Xpreprocessor"};
// clang-format on

// Character classes by value, not by locale.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The name without a version suffix such as "-12" or "-4.9".
std::string_view without_version(std::string_view name) {
  const size_t dash = name.rfind('-');
  if (dash == std::string_view::npos || dash + 1 == name.size() ||
      !is_digit(name[dash + 1]))
    return name;
  for (size_t i = dash + 1; i < name.size(); ++i)
    if (!is_digit(name[i]) && name[i] != '.') return name;
  return name.substr(0, dash);
}

// A target triplet such as x86_64-linux-gnu or arm-none-eabi: two or more
// non-empty parts of letters, digits, '_' and '.', joined by '-'.
bool target_triplet(std::string_view text) {
  size_t parts = 1;
  bool empty_part = true;
  for (char c : text) {
    if (c == '-') {
      if (empty_part) return false;
      ++parts;
      empty_part = true;
    } else if (is_alnum(c) || c == '_' || c == '.') {
      empty_part = false;
    } else {
      return false;
    }
  }
  return !empty_part && parts >= 2;
}

bool takes_value(std::string_view option) {
  for (std::string_view o : options_with_value)
    if (option == o) return true;
  return false;
}

// A name with a stem before one of the source suffixes.
bool has_source_suffix(std::string_view word) {
  for (std::string_view s : source_suffixes)
    if (word.size() > s.size() && word.ends_with(s) &&
        word[word.size() - s.size() - 1] != '/')
      return true;
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Reading a command line

bool split_simple_command(const char* text, std::vector<std::string>* words) {
  words->clear();
  std::string word;
  bool in_word = false;  // a quoted empty string is a word too
  auto end_word = [&] {
    if (!in_word) return;
    words->push_back(std::move(word));
    word.clear();
    in_word = false;
  };
  for (const char* p = text; *p != '\0'; ++p) {
    const char c = *p;
    if (is_blank(c)) {
      end_word();
    } else if (c == '\\') {
      if (p[1] == '\n') {
        ++p;
      } else if (p[1] != '\0') {
        word += *++p;
        in_word = true;
      }
    } else if (c == '\'') {
      const char* close = strchr(p + 1, '\'');
      if (close == nullptr) return false;
      word.append(p + 1, close);
      in_word = true;
      p = close;
    } else if (c == '"') {
      in_word = true;
      for (++p; *p != '"'; ++p) {
        if (*p == '\0' || *p == '$' || *p == '`') return false;
        // Inside double quotes a backslash escapes only these; before a
        // newline it joins the lines.
        if (*p == '\\' && p[1] != '\0' && strchr("$`\"\\\n", p[1]) != nullptr) {
          ++p;
          if (*p == '\n') continue;
        }
        word += *p;
      }
    } else if (c == '\n' || is_sh_char(c) || (c == '=' && words->empty())) {
      return false;
    } else {
      word += c;
      in_word = true;
    }
  }
  end_word();
  return !words->empty() && !is_sh_cmd((*words)[0].c_str());
}

bool compiler_driver_name(std::string_view word) {
  const size_t slash = word.rfind('/');
  const std::string_view base = without_version(
      slash == std::string_view::npos ? word : word.substr(slash + 1));
  for (std::string_view name : driver_names) {
    if (base == name) return true;
    if (base.size() > name.size() + 1 && base.ends_with(name) &&
        base[base.size() - name.size() - 1] == '-' &&
        target_triplet(base.substr(0, base.size() - name.size() - 1)))
      return true;
  }
  return false;
}

std::vector<compile_source> compile_sources(
    const std::vector<std::string>& words) {
  std::vector<std::string> files;
  std::string output;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "-o") {
      if (i + 1 < words.size()) output = words[++i];
    } else if (takes_value(w)) {
      ++i;
    } else if (!w.empty() && w[0] != '-' && has_source_suffix(w)) {
      files.push_back(w);
    }
  }
  std::vector<compile_source> sources;
  for (std::string& f : files) sources.push_back({std::move(f), output});
  return sources;
}

void json_quote(std::string* out, std::string_view text) {
  *out += '"';
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        *out += "\\\"";
        break;
      case '\\':
        *out += "\\\\";
        break;
      case '\b':
        *out += "\\b";
        break;
      case '\f':
        *out += "\\f";
        break;
      case '\n':
        *out += "\\n";
        break;
      case '\r':
        *out += "\\r";
        break;
      case '\t':
        *out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          snprintf(buf, sizeof buf, "\\u%04x", c);
          *out += buf;
        } else {
          *out += ch;
        }
        break;
    }
  }
  *out += '"';
}

}  // namespace vark
