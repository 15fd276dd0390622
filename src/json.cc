// json.cc: the JSON reader, one function per element of the grammar. Bytes
// beyond ASCII inside strings are taken without checking that they form
// UTF-8: file names in the compile database are bytes, and vark writes
// them back as it found them.
#include "json.h"

namespace vark {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Appends cp as one to four bytes; U+00E9, for instance, becomes C3 A9. A lone surrogate that
// code_point lets through is written in the three-byte form, which strict UTF-8 does not allow.
void put_utf8(std::string* out, unsigned cp) {
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xC0 | (cp >> 6));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out += static_cast<char>(0xE0 | (cp >> 12));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (cp >> 18));
    *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

void json_reader::skip_blanks() {
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
}

bool json_reader::take(char c) {
  skip_blanks();
  if (p == end || *p != c) return false;
  ++p;
  return true;
}

bool json_reader::at(char c) {
  skip_blanks();
  return p < end && *p == c;
}

// Needs four bytes before end, so the loop reads without further checks. A bad digit leaves p part
// way through, and *value is set only on success.
bool json_reader::hex4(unsigned* value) {
  if (end - p < 4) return false;
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) {
    char c = *p++;
    v <<= 4;
    if (is_digit(c))
      v |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      v |= static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      v |= static_cast<unsigned>(c - 'A' + 10);
    else
      return false;
  }
  *value = v;
  return true;
}

// The code point of a \u escape (p just after the "u"), a surrogate pair
// taken together.
bool json_reader::code_point(unsigned* cp) {
  if (!hex4(cp)) return false;
  // The six bytes asked for are a whole second escape, so p[0], p[1] and the hex4 below stay
  // inside the text.
  if (*cp < 0xD800 || *cp > 0xDBFF || end - p < 6 || p[0] != '\\' ||
      p[1] != 'u')
    return true;
  // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. If the second escape is
  // no low surrogate, p goes back to its backslash and string() reads it again as an escape of its
  // own, refusing it there if its digits are bad.
  const char* pair = p;
  p += 2;
  unsigned low;
  if (hex4(&low) && low >= 0xDC00 && low <= 0xDFFF)
    *cp = 0x10000 + ((*cp - 0xD800) << 10) + (low - 0xDC00);
  else
    p = pair;
  return true;
}

// Checks the text in the same way when out is null. It appends to out without clearing it, and a
// failure can leave part of the string there.
bool json_reader::string(std::string* out) {
  if (!take('"')) return false;
  while (p < end) {
    // Unsigned, because where char is signed a byte of 0x80 or above would be negative and fail
    // the control character test below.
    const unsigned char c = static_cast<unsigned char>(*p++);
    if (c == '"') return true;
    if (c < 0x20) return false;
    if (c != '\\') {
      if (out != nullptr) *out += static_cast<char>(c);
      continue;
    }
    if (p == end) return false;
    char decoded;
    switch (*p++) {
      case '"':
        decoded = '"';
        break;
      case '\\':
        decoded = '\\';
        break;
      case '/':
        decoded = '/';
        break;
      case 'b':
        decoded = '\b';
        break;
      case 'f':
        decoded = '\f';
        break;
      case 'n':
        decoded = '\n';
        break;
      case 'r':
        decoded = '\r';
        break;
      case 't':
        decoded = '\t';
        break;
      case 'u': {
        unsigned cp;
        if (!code_point(&cp)) return false;
        if (out != nullptr) put_utf8(out, cp);
        // The code point is already appended, and decoded has no value on this path.
        continue;
      }
      default:
        return false;
    }
    if (out != nullptr) *out += decoded;
  }
  return false;
}

bool json_reader::literal(std::string_view word) {
  // The length is compared first so that the view never reaches past end.
  if (static_cast<size_t>(end - p) < word.size() ||
      std::string_view(p, word.size()) != word)
    return false;
  p += word.size();
  return true;
}

bool json_reader::digits() {
  const char* start = p;
  while (p < end && is_digit(*p)) ++p;
  return p > start;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? and nothing else: "01",
// ".5", "1." or "+1" would be copied into a merged file that is then no
// JSON.
bool json_reader::number() {
  if (p < end && *p == '-') ++p;
  if (p == end || !is_digit(*p)) return false;
  // A leading zero stands alone: for "01" p stops at the 1, and inside an array or object the
  // caller's take() then refuses it.
  if (*p == '0')
    ++p;
  else
    digits();
  if (p < end && *p == '.') {
    ++p;
    if (!digits()) return false;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (!digits()) return false;
  }
  return true;
}

// Each level of nesting adds one to depth, so max_depth bounds the recursion and the stack it
// uses.
bool json_reader::value(int depth) {
  if (depth > max_depth) return false;
  skip_blanks();
  if (p == end) return false;
  switch (*p) {
    case '"':
      return string(nullptr);
    case '{':
      ++p;
      // The empty object is taken here because the loop demands a member after "{" and after each
      // comma, which also refuses a trailing comma.
      if (take('}')) return true;
      do {
        if (!string(nullptr) || !take(':') || !value(depth + 1)) return false;
      } while (take(','));
      return take('}');
    case '[':
      ++p;
      if (take(']')) return true;
      do {
        if (!value(depth + 1)) return false;
      } while (take(','));
      return take(']');
    case 't':
      return literal("true");
    case 'f':
      return literal("false");
    case 'n':
      return literal("null");
    default:
      return number();
  }
}

}  // namespace vark
