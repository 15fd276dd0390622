// Unit tests of the reader's text primitives: unescaped-character search,
// comment removal, the rule-line word scanner and the name scanner.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dep.h"
#include "vark.h"

namespace vark {
namespace {

// Backslashes before a stop character are halved and an odd one left over escapes it. With two,
// a\\#b becomes a\#b and the # is found at offset 2; with three, the text is again a\#b, but the #
// is quoted and the result is null. Backslashes before anything else stay, as in a\b#. With
// ignorevars set, a stop character inside $(...) or ${...}, nested ones included, is passed over,
// as is the single character after a bare $, so $;x; matches at 3. An unclosed reference hides the
// rest of the text.
TEST(Read, FindCharUnquote) {
  static const struct {
    const char* in;
    int stop1, stop2, blank, ignorevars;
    // Both this text and found_at describe the buffer after the call: \#x#y shrinks to #x#y, so
    // the second # is expected at 2, not at its original offset 3.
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
    // The search edits its argument in place, so each case works on a writable copy and never on
    // the literal.
    std::string s = c.in;
    char* r =
        find_char_unquote(s.data(), c.stop1, c.stop2, c.blank, c.ignorevars);
    // Compared as a C string because the reduced text ends at an earlier NUL while s.size() still
    // gives the old length.
    EXPECT_STREQ(s.c_str(), c.text_after) << c.in;
    EXPECT_EQ(r == nullptr ? -1 : static_cast<int>(r - s.data()), c.found_at)
        << c.in;
  }
}

// The same backslash halving applies here, but the text is also cut at the first unquoted #.
// Blanks before the # are kept, and a variable reference gives no shelter: $(x#y) is cut to $(x.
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

// The type's value is the index into the table, so the names must stay in the order of the
// enumerators, and a new enumerator needs an entry here or the read runs past the end. Comparing
// names instead of numbers makes a failed expectation readable.
const char* word_type_name(vark_word_type t) {
  static const char* const names[] = {"bogus",     "eol",      "static",
                                      "variable",  "colon",    "dcolon",
                                      "semicolon", "varassign"};
  return names[t];
}

// An assignment operator ends a word but is returned as a token only when the scan starts on it:
// a+=b gives a, while +=b gives +=. A + without = is ordinary text, so a+b stays whole.
// Backslashes protect the next delimiter yet remain in the word, unlike in find_char_unquote. A $
// starting a reference makes the whole word w_variable; $$ and a trailing $ leave it w_static.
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
    // Starts at a value no case expects, so the empty words at the end of a line pass only if the
    // scanner itself sets the length to 0.
    size_t len = 99;
    vark_word_type t = get_next_mword(s.data(), nullptr, &start, &len);
    EXPECT_STREQ(word_type_name(t), word_type_name(c.type)) << c.in;
    EXPECT_EQ(std::string(start, len), c.word) << c.in;
  }
}

// An extra delimiter ends the word before it and is then a word of its own, typed w_static like
// plain text, so a caller has to look at the characters to tell it apart.
TEST(Read, GetNextMwordExtraDelimiters) {
  std::string s = "ab|cd";
  char* start;
  size_t len;
  EXPECT_EQ(get_next_mword(s.data(), "|", &start, &len), w_static);
  EXPECT_EQ(std::string(start, len), "ab");
  // Scanning resumes at the end of the previous word, which here is exactly on the delimiter.
  EXPECT_EQ(get_next_mword(start + len, "|", &start, &len), w_static);
  EXPECT_EQ(std::string(start, len), "|");
}

// Called at the start of each test that parses names, so that a test also works when it is run
// alone or in another order.
void init_once() {
  static bool done = false;
  if (!done) {
    strcache_init();
    hash_init_directories();
  }
  done = true;
}

// The names parse_file_seq makes of text, joined by "|", followed by "@"
// and the text where it stopped.
std::string parse_names(const char* text, int stopchar, const char* prefix,
                        int flags) {
  init_once();
  std::string s = text;
  char* p = s.data();
  // p is advanced by the call and ends on the first character not consumed; a stop character is
  // left in place, which is why "a b | c d" yields "a|b@| c d".
  nameseq* chain = parse_file_seq(&p, sizeof(nameseq), stopchar, prefix, flags);
  std::string out;
  for (nameseq* n = chain; n != nullptr; n = n->next) {
    if (!out.empty()) out += "|";
    out += n->name;
    // Uncached names are heap blocks owned by the caller, released here once their text has been
    // copied to out. Names from the string cache are shared and must not be freed.
    if (flags & NAMESEQ_NO_CACHE) free(const_cast<char*>(n->name));
  }
  free_ns_chain(chain);
  return out + "@" + p;
}

// Covers the removal of leading ./ (a word that is nothing else stays as ./), escaped blanks, and
// archive groups, where lib.a(x.o y.o) becomes one name per member. A group needs a name before
// the parenthesis and a closing one after it; otherwise its words stay as written. A prefix goes
// before the archive name, not the member: d/lib(a).
TEST(Read, ParseFileSeqLiteral) {
  static const struct {
    const char* in;
    int stopchar;
    const char* prefix;
    int flags;
    const char* want;
  } cases[] = {
      {"", 0, nullptr, 0, "@"},
      {"   ", 0, nullptr, 0, "@"},
      {"a b\tc", 0, nullptr, 0, "a|b|c@"},
      {"./foo .//foo ./ ././ .///", 0, nullptr, 0, "foo|foo|./|./|./@"},
      {"./foo", 0, nullptr, NAMESEQ_KEEP_DOT_SLASH, "./foo@"},
      {"a\\ b c", 0, nullptr, 0, "a b|c@"},
      {"a\\\\ b", 0, nullptr, 0, "a\\|b@"},
      {"lib.a(x.o y.o) z", 0, nullptr, 0, "lib.a(x.o)|lib.a(y.o)|z@"},
      {"lib.a(x.o)", 0, nullptr, 0, "lib.a(x.o)@"},
      {"lib( a b )", 0, nullptr, 0, "lib(a)|lib(b)@"},
      {"(x y)", 0, nullptr, 0, "(x|y)@"},
      {"lib(a b", 0, nullptr, 0, "lib(a|b@"},
      {"lib(a b c(d", 0, nullptr, 0, "lib(a|b|c(d@"},
      {"lib.a(x.o y.o)", 0, nullptr, NAMESEQ_NO_ARCHIVE, "lib.a(x.o|y.o)@"},
      {"a b | c d", '|', nullptr, 0, "a|b@| c d"},
      {"a|b", '|', nullptr, 0, "a@|b"},
      {"a\\|b|c", '|', nullptr, 0, "a|b@|c"},
      {"%.o: %.c", ':', nullptr, 0, "%.o@: %.c"},
      {"x y", 0, "d/", 0, "d/x|d/y@"},
      {"lib(a b)", 0, "d/", 0, "d/lib(a)|d/lib(b)@"},
      {"x y", 0, nullptr, NAMESEQ_NO_CACHE, "x|y@"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(
        parse_names(c.in, c.stopchar, c.prefix, c.flags | NAMESEQ_NO_GLOB),
        c.want)
        << c.in;
  // None of the names has a wildcard or names an existing archive: with
  // globbing they stand for themselves all the same.
  for (const auto& c : cases)
    EXPECT_EQ(parse_names(c.in, c.stopchar, c.prefix, c.flags), c.want) << c.in;
}

// parse_file_seq gives the hashed names of the chain in order, whichever
// way each name was made: the texts, their lengths and their hashes.
TEST(Read, ParseFileSeqHashesEachNameInOrder) {
  init_once();
  // The flags change how names are made: without NAMESEQ_NO_GLOB the wildcard and the ~ word take
  // the globbing path, and with NAMESEQ_NO_ARCHIVE the lib(x y) group stays two plain words.
  for (int flags : {0, NAMESEQ_NO_GLOB, NAMESEQ_NO_ARCHIVE}) {
    std::string s =
        "a ./b lib(x y) c\\ d e/ ~no_such_user_here/f z*.none g .//h "
        "i\\\\ ./ ./././j";
    char* p = s.data();
    name_hashes hashes;
    nameseq* chain =
        parse_file_seq(&p, sizeof(nameseq), 0, nullptr, flags, &hashes);
    size_t i = 0;
    for (nameseq* n = chain; n != nullptr; n = n->next, ++i) {
      // Stops the test before hashes is indexed past its end if the chain has more names than
      // hashes.
      ASSERT_LT(i, hashes.count) << n->name;
      text_hashes want = hash_text_pair(n->name);
      // Compares addresses, not characters: the entry must refer to the very copy the chain holds.
      EXPECT_EQ(hashes[i].text, n->name);
      EXPECT_EQ(hashes[i].length, strlen(n->name)) << n->name;
      EXPECT_EQ(hashes[i].h.h1, want.h1) << n->name;
      EXPECT_EQ(hashes[i].h.h2, want.h2) << n->name;
    }
    // Catches the opposite mismatch, hashes left over after the last name.
    EXPECT_EQ(i, hashes.count) << flags;
    // Keeps the loop from passing on an empty or nearly empty chain. It is a lower bound because
    // what z*.none expands to depends on the current directory when globbing is on.
    EXPECT_GE(i, 8u) << flags;
    free_ns_chain(chain);
  }
  // More names than the list keeps in place.
  std::string many;
  for (int k = 0; k < 40; ++k) many += "n" + std::to_string(k) + " ";
  char* p = many.data();
  name_hashes hashes;
  nameseq* chain = parse_file_seq(&p, sizeof(nameseq), 0, nullptr, 0, &hashes);
  size_t i = 0;
  for (nameseq* n = chain; n != nullptr; n = n->next, ++i)
    EXPECT_EQ(hashes[i].h.h1, hash_text_pair(n->name).h1) << n->name;
  EXPECT_EQ(i, 40u);
  EXPECT_EQ(hashes.count, 40u);
  free_ns_chain(chain);
}

TEST(Read, ParseFileSeqCachesUnlessAsked) {
  init_once();
  for (int flags : {NAMESEQ_NO_GLOB, NAMESEQ_NO_GLOB | NAMESEQ_NO_CACHE}) {
    std::string s = "name";
    char* p = s.data();
    nameseq* n = parse_file_seq(&p, sizeof(nameseq), 0, nullptr, flags);
    ASSERT_NE(n, nullptr);
    // Both sides are reduced to bool: the name must lie in the cache exactly when NAMESEQ_NO_CACHE
    // is absent.
    EXPECT_EQ(strcache_iscached(n->name) != 0, !(flags & NAMESEQ_NO_CACHE));
    if (flags & NAMESEQ_NO_CACHE) free(const_cast<char*>(n->name));
    free_ns_chain(n);
  }
}

// Names made with hashes come through a memo of recent names: each must
// still be the one cached copy of its text, also when many names share a
// memo slot and when a name comes back after its slot was taken.
TEST(Read, ParseFileSeqHashedNamesAreTheCachedCopies) {
  init_once();
  std::string text;
  for (int k = 0; k < 3000; ++k) text += "memo/n" + std::to_string(k) + " ";
  // Four repeats follow the 3000 distinct names, hence the 3004 below: one name twice in a row,
  // the latest of the numbered names, and the very first.
  text += "memo/n7 memo/n7 memo/n2999 memo/n0";
  // In the second round every text is already in the string cache from the first, so the names
  // must again come out as those same copies.
  for (int round = 0; round < 2; ++round) {
    std::string s = text;
    char* p = s.data();
    name_hashes hashes;
    nameseq* chain =
        parse_file_seq(&p, sizeof(nameseq), 0, nullptr, 0, &hashes);
    size_t count = 0;
    for (nameseq* n = chain; n != nullptr; n = n->next, ++count) {
      // The copy has another address, so strcache_add can find the name only by its text; the
      // comparison is then between pointers.
      std::string copy = n->name;
      EXPECT_EQ(n->name, strcache_add(copy.c_str())) << copy;
    }
    EXPECT_EQ(count, 3004u);
    free_ns_chain(chain);
  }
}

TEST(Read, ParseFileSeqBuildsZeroedDeps) {
  init_once();
  std::string s = "a b";
  char* p = s.data();
  // The size argument makes each link large enough for a dep, and the cast relies on dep starting
  // with the same members as nameseq. The members beyond those must come back zero, since callers
  // get no other initialization.
  dep* d = reinterpret_cast<dep*>(
      parse_file_seq(&p, sizeof(dep), 0, nullptr, NAMESEQ_NO_GLOB));
  ASSERT_NE(d, nullptr);
  ASSERT_NE(d->next, nullptr);
  EXPECT_STREQ(d->next->name, "b");
  EXPECT_EQ(d->file, nullptr);
  EXPECT_EQ(d->stem, nullptr);
  EXPECT_EQ(d->next->changed, 0);
  free_dep_chain(d);
}

// Wildcards go through glob and the directory cache: a match list replaces
// the word, an unmatched word stays unless only existing names are wanted.
TEST(Read, ParseFileSeqGlobs) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/read_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  for (const char* f : {"a.c", "b.c", "c.h"}) {
    FILE* fp = fopen((dir + "/" + f).c_str(), "w");
    ASSERT_NE(fp, nullptr);
    fclose(fp);
  }
  std::string text = dir + "/*.c " + dir + "/*.x";
  std::string got = parse_names(text.c_str(), 0, nullptr, 0);
  std::string names = got.substr(0, got.find('@'));
  std::vector<std::string> list;
  // Splits at "|"; the last piece sets e to names.size(), so b becomes one more than that and the
  // loop ends.
  for (size_t b = 0, e; b <= names.size(); b = e + 1) {
    e = names.find('|', b);
    if (e == std::string::npos) e = names.size();
    list.push_back(names.substr(b, e - b));
  }
  // Two matches plus the unmatched pattern; the assertion also guards the fixed indexes and the
  // partial sort below.
  ASSERT_EQ(list.size(), 3u) << got;
  EXPECT_EQ(list[2], dir + "/*.x");
  // Only the two matches are sorted, so their order does not matter, while the unmatched word must
  // still come after them.
  std::sort(list.begin(), list.begin() + 2);
  EXPECT_EQ(list[0], dir + "/a.c");
  EXPECT_EQ(list[1], dir + "/b.c");
  EXPECT_EQ(
      parse_names(text.c_str(), 0, nullptr, NAMESEQ_EXISTING_ONLY).find("*.x"),
      std::string::npos);
  // The files go first, since rmdir removes only an empty directory.
  for (const char* f : {"a.c", "b.c", "c.h"}) unlink((dir + "/" + f).c_str());
  rmdir(tmpl);
}

}  // namespace
}  // namespace vark
