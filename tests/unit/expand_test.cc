// Unit tests of the expansion engine: references of every form, the output
// buffer, recursive expansion with its loop check, appending target-specific
// values, and the nesting limit.
#include <gtest/gtest.h>

#include <string>

#include "filedef.h"
#include "variable.h"

namespace vark {
namespace {

// Each test starts from an empty global set and the global scope.
class ExpandTest : public testing::Test {
 protected:
  void SetUp() override {
    strcache_init();
    init_hash_global_variable_set();
    // One link with no successor over the global set, so a lookup from the global scope ends
    // there. A test that points current_variable_set_list elsewhere is undone here for the next
    // one.
    global_setlist = {nullptr, &global_variable_set, 0};
    current_variable_set_list = &global_setlist;
    reading_file = nullptr;
    // Holds the address of reading_file, not its value: a test that sets reading_file later is
    // seen through it without touching expanding_var again.
    expanding_var = &reading_file;
    warn_undefined_variables_flag = 0;
    program = "vark";
  }
  // Both variables are globals that outlive the fixture, so neither a place nor the warning switch
  // may leak into other tests.
  void TearDown() override {
    reading_file = nullptr;
    warn_undefined_variables_flag = 0;
  }
  // The name is measured with strlen, so it may hold blanks, colons and parentheses. With
  // recursive 0 the value is kept as it stands, so the caller must expand it first. The null last
  // argument leaves the definition without a place.
  static void def(const char* name, const char* value, int recursive = 1) {
    define_variable_global(name, strlen(name), value, o_file, recursive,
                           nullptr);
  }
  // The result lies in the shared variable_buffer, which the next expansion writes over; the
  // conversion to std::string copies it out first.
  static std::string expand(const char* text) { return variable_expand(text); }
};

using ExpandDeathTest = ExpandTest;

// Computed names are expanded from the inside out: in "$(x$(y))" the inner reference gives "1",
// the name becomes "x1" and the result is "one". A bare "$" takes one character, so "$ab" is the
// value of "a" followed by "b".
TEST_F(ExpandTest, ReferenceForms) {
  def("a", "A");
  def(" ", "SP");
  def("a b", "AB");
  // Reachable in braces, as ${a)b}; between parentheses the name would end at its own ")".
  def("a)b", "paren");
  // A colon with no equals sign after it stays part of the name, so $(x:a) reads this variable,
  // while $(src:.c) finds none and gives nothing.
  def("x:a", "colon");
  def("n", "a");
  def("x1", "one");
  def("y", "1");
  def("r", "$(a)-${a}-$a");
  def("rr", "[$(r)]");
  def("empty", "");
  def("src", "a.c b.h c.c");
  // For the escaped percent: "\%" stands for a literal "%" at the end of a word, so "50%" becomes
  // "50pc" while "10%x", which ends in "x", stays.
  def("pct", "50% 10%x");
  static const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"$$", "$"},
      {"a$$b$$", "a$b$"},
      {"x$", "x"},
      {"$a|$(a)|${a}", "A|A|A"},
      {"$ab", "Ab"},
      {"$ x", "SPx"},
      {"$(a b)", "AB"},
      {"${a)b}", "paren"},
      {"$(x:a)", "colon"},
      {"$(undefined)z", "z"},
      {"$(rr)", "[A-A-A]"},
      {"$($(n))", "A"},
      {"$(x$(y))", "one"},
      {"${x${y}}", "one"},
      {"<$(empty)>", "<>"},
      {"$(src:.c=.o)", "a.o b.h c.o"},
      {"${src:%.c=%.o}", "a.o b.h c.o"},
      {"$(src:.c=)", "a b.h c"},
      {"$(src:%=<%>)", "<a.c> <b.h> <c.c>"},
      {"$(pct:\\%=pc)", "50pc 10%x"},
      {"$(src:.c)", ""},
      {"$(nosuch:a=b)", ""},
      {"$(empty:a=b)", ""},
      {"$(subst a,b,$(n)a)", "bb"},
      {"$(x$(subst 2,1,2))|${x${subst 2,1,2}}", "one|one"},
      {"$(x$(subst 2,1,${y}))$(x${y})", "oneone"},
      {"$(info)", ""},
      // The opener never balances: the name is the raw text up to the first
      // closer, and scanning goes on after it.
      {"x$($(a)y", "xy"},
      {"$($(a)", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(expand(c.in), c.want) << c.in;
}

TEST_F(ExpandTest, RecursiveExpandsEachTimeSimpleOnce) {
  def("v", "1");
  def("rec", "$(v)");
  // The reference is expanded here, while v is still "1", and the flag 0 stores that text. "rec"
  // keeps "$(v)" and so follows the redefinition below to "2".
  def("simple", variable_expand("$(v)"), 0);
  def("v", "2");
  EXPECT_EQ(expand("$(rec) $(simple)"), "2 1");
}

TEST_F(ExpandTest, SimpleSelfReferenceUsesOldValue) {
  def("X", "old");
  // The old value must be expanded into memory of its own before X is redefined. That memory is
  // freed right after the definition, and X still reads "old new", so the variable does not depend
  // on it.
  char* value = allocated_variable_expand("$(X) new");
  def("X", value, 0);
  free(value);
  EXPECT_EQ(expand("$(X)"), "old new");
}

// The length counts characters of the unexpanded text: 4 covers exactly "$(a)" and cuts off "zzz".
// A length of 10 for the two characters of "ab" still stops at the terminating null.
TEST_F(ExpandTest, LengthLimitsTheText) {
  def("a", "A");
  EXPECT_EQ(std::string(variable_expand_string(nullptr, "$(a)zzz", 4)), "A");
  EXPECT_EQ(std::string(variable_expand_string(nullptr, "abc", 0)), "");
  EXPECT_EQ(std::string(variable_expand_string(nullptr, "ab", 10)), "ab");
}

TEST_F(ExpandTest, ExpandsAfterGivenPosition) {
  def("a", "A");
  char* start = variable_expand("head");
  char* o = start + strlen(start);
  // Kept as a number because the buffer may move when it grows, which would leave the pointer o
  // stale. Here it is 4, the length of "head".
  size_t offset = o - variable_buffer;
  // A length of -1 means the text up to its null. The returned pointer is where the new piece
  // starts, not the start of the buffer.
  char* second = variable_expand_string(o, "-$(a)", -1);
  EXPECT_EQ(second, variable_buffer + offset);
  EXPECT_EQ(std::string(variable_buffer), "head-A");
}

TEST_F(ExpandTest, BufferGrowsWithSpareBytes) {
  initialize_variable_output();
  std::string big(100000, 'x');
  big += "$(a)";
  def("a", std::string(50000, 'y').c_str());
  std::string got = expand(big.c_str());
  EXPECT_EQ(got.size(), 150000u);
  // These four characters straddle the seam at 100000, where the literal text ends and the value
  // of "a" begins.
  EXPECT_EQ(got.substr(99998, 4), "xxyy");
  EXPECT_GE(variable_buffer_length, got.size() + 1 + 5);

  // The growth rule: 5 spare bytes; twice the old size, or the need plus
  // 100 when that is more.
  const size_t old = variable_buffer_length;
  // As long as the largest of the three outputs below, so none of them reads past its end.
  std::string fill(5 * old, 'z');
  // The need is old - 5 plus 5 spare bytes, exactly old, so nothing grows. One character more, in
  // the next call, needs old + 1 and doubles the buffer.
  variable_buffer_output(variable_buffer, fill.c_str(), old - 5);
  EXPECT_EQ(variable_buffer_length, old);
  variable_buffer_output(variable_buffer, fill.c_str(), old - 4);
  EXPECT_EQ(variable_buffer_length, 2 * old);
  // Twice the present size is 4 * old, too small for 5 * old characters, so the need plus 100
  // decides. The returned pointer stands just behind the text written.
  char* o = variable_buffer_output(variable_buffer, fill.c_str(), 5 * old);
  EXPECT_EQ(variable_buffer_length, 5 * old + 100);
  EXPECT_EQ(o, variable_buffer + 5 * old);
}

TEST_F(ExpandTest, AllocatedExpansionLeavesBufferAlone) {
  def("a", "A");
  char* shared = variable_expand("shared $(a)");
  char* own = allocated_variable_expand("own $(a)");
  EXPECT_STREQ(own, "own A");
  EXPECT_STREQ(shared, "shared A");
  EXPECT_EQ(shared, variable_buffer);
  free(own);

  // A null end means the whole text. Otherwise expansion stops at the end pointer: text + 4 lies
  // just behind "$(a)". Equal pointers give an empty string, which the caller must still free.
  char* arg = expand_argument("$(a)$(a)tail", nullptr);
  EXPECT_STREQ(arg, "AAtail");
  free(arg);
  const char* text = "$(a)|rest";
  arg = expand_argument(text, text + 4);
  EXPECT_STREQ(arg, "A");
  free(arg);
  arg = expand_argument(text, text);
  EXPECT_STREQ(arg, "");
  free(arg);
  std::string longarg(3000, 'q');
  longarg += "$(a)";
  arg = expand_argument(longarg.c_str(), longarg.c_str() + longarg.size());
  EXPECT_EQ(strlen(arg), 3001u);
  free(arg);
}

TEST_F(ExpandTest, ScratchExpansionsLeaveTheBufferAlone) {
  // A scratch buffer, kept for the next scratch expansion, never holds the
  // current text or another scratch text still in use.
  def("a", "A");
  char* shared = variable_expand("shared $(a)");
  // Several rounds, so that a scratch buffer given back in one round can serve the next, with an
  // inner expansion made while the outer text is still being read.
  for (int i = 0; i < 3; ++i) {
    scratch_expansion outer("own $(a) $(a)");
    EXPECT_STREQ(outer.text(), "own A A");
    {
      scratch_expansion inner("inner");
      EXPECT_STREQ(inner.text(), "inner");
      EXPECT_STREQ(outer.text(), "own A A");
    }
  }
  EXPECT_EQ(shared, variable_buffer);
  EXPECT_STREQ(shared, "shared A");
}

TEST_F(ExpandTest, AppendedLengthIsForgottenAtRelease) {
  // Once released, a value's address may be another text's: its length
  // is measured again, also while the release is postponed.
  char* value = xstrdup("abcdef");
  // Deliberately shorter than the real six characters, so the answer tells whether the noted
  // length or a fresh measurement was used.
  note_value_length(value, 3);
  EXPECT_EQ(variable_value_length(value), 3u);
  // Holding releases keeps the memory readable after release_variable_value, which makes the
  // measurement below legal. The release function takes over the value, so the test does not free
  // it.
  hold_variable_releases();
  release_variable_value(value);
  EXPECT_EQ(variable_value_length(value), 6u);
  resume_variable_releases();
}

TEST_F(ExpandTest, InstallAndRestoreBuffer) {
  char* before = variable_expand("outer");
  char* saved;
  size_t saved_len;
  // Stores the outer buffer and its length in the two arguments. Both must be handed back to
  // restore_variable_buffer, or the outer text would no longer be the current one.
  install_variable_buffer(&saved, &saved_len);
  EXPECT_NE(variable_buffer, saved);
  variable_expand("inner text");
  restore_variable_buffer(saved, saved_len);
  EXPECT_EQ(variable_buffer, before);
  EXPECT_STREQ(variable_buffer, "outer");
}

TEST_F(ExpandTest, FileContextAndTargetAppend) {
  def("X", "global");
  def("Y", "$(X)");
  file parent{};
  parent.name = "parent";
  file child{};
  child.name = "child";
  child.parent = &parent;
  // Sets up the variable lists of the parent as well as of the child; the next step already reads
  // parent.variables.
  initialize_file_variables(&child, 1);

  // A definition goes into the set at the head of the current list, so switching the list chooses
  // the target that gets the text.
  current_variable_set_list = parent.variables;
  do_variable_definition(nullptr, "X", "p1", o_file, f_append, 1);
  current_variable_set_list = child.variables;
  do_variable_definition(nullptr, "X", "c1", o_file, f_append, 1);
  // Appended unexpanded: Z is defined further down, and its value "late" still appears in the
  // result.
  do_variable_definition(nullptr, "X", "$(Z)", o_file, f_append, 1);
  current_variable_set_list = &global_setlist;
  def("Z", "late");

  EXPECT_EQ(std::string(variable_expand_for_file("$(X)", &child)),
            "global p1 c1 late");
  // Y is global, but the X inside it is looked up from the parent, so the parent's appended text
  // shows.
  EXPECT_EQ(std::string(variable_expand_for_file("$(Y)", &parent)),
            "global p1");
  EXPECT_EQ(expand("$(X)"), "global");
  EXPECT_EQ(current_variable_set_list, &global_setlist);

  // An appending target variable with no text of its own: a plain
  // reference gives the inherited value, a substitution reference nothing.
  current_variable_set_list = child.variables;
  // The blank that joins appended text is added even though the text is empty, hence "w.c " with a
  // blank at its end.
  do_variable_definition(nullptr, "W", "", o_file, f_append, 1);
  current_variable_set_list = &global_setlist;
  def("W", "w.c");
  EXPECT_EQ(std::string(variable_expand_for_file("[$(W)][$(W:.c=.o)]", &child)),
            "[w.c ][]");

  // The walk stops at the first definition that does not append.
  file plain{};
  plain.name = "plain";
  file below{};
  below.name = "below";
  below.parent = &plain;
  define_variable_for_file("X", 1, "own", o_file, 1, &plain);
  initialize_file_variables(&below, 1);
  current_variable_set_list = below.variables;
  do_variable_definition(nullptr, "X", "b1", o_file, f_append, 1);
  current_variable_set_list = &global_setlist;
  EXPECT_EQ(std::string(variable_expand_for_file("$(X)", &below)), "own b1");

  // Searches the child's own set alone, to get the appending definition itself. Expanding it still
  // collects the inherited pieces, into memory the caller frees.
  variable* x = lookup_variable_in_set("X", 1, child.variables->set);
  char* env_value = recursively_expand_for_file(x, &child);
  EXPECT_STREQ(env_value, "global p1 c1 late");
  free(env_value);
}

TEST_F(ExpandTest, UndefinedWarningAtReadingPlace) {
  static floc place{"Varkfile", 7};
  // Stays set until after the test body has returned, so the place must not be a local on the
  // stack.
  reading_file = &place;
  def("x", "1");
  testing::internal::CaptureStderr();
  expand("$(nope)$(x)");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  warn_undefined_variables_flag = 1;
  testing::internal::CaptureStderr();
  expand("$(nope)$(x)$q");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Varkfile:7: warning: undefined variable `nope'\n"
            "Varkfile:7: warning: undefined variable `q'\n");
}

TEST_F(ExpandTest, LegitimateDeepRecursionWorks) {
  // A chain of 200 variables, each referencing the next.
  for (int i = 0; i < 200; ++i) {
    std::string name = "c" + std::to_string(i);
    std::string value = "$(c" + std::to_string(i + 1) + ")";
    def(name.c_str(), value.c_str());
  }
  def("c200", "bottom");
  EXPECT_EQ(expand("$(c0)"), "bottom");
  // Each level must give back its count on the way out; a remainder would bring later expansions
  // closer to the limit.
  EXPECT_EQ(nesting_depth, 0u);
}

TEST_F(ExpandDeathTest, SelfReferenceIsFatal) {
  floc place{"Varkfile", 3};
  // Defined directly instead of through def because the message must name the place of X. The loop
  // runs X, Y and back to X, so X is the variable reported.
  variable* x = define_variable_global("X", 1, "a $(Y)", o_file, 1, &place);
  ASSERT_NE(x, nullptr);
  def("Y", "$(X)");
  EXPECT_EXIT(expand("$(X)"), testing::ExitedWithCode(2),
              "Varkfile:3: \\*\\*\\* Recursive variable `X' references itself "
              "\\(eventually\\)\\.  Stop\\.");
}

TEST_F(ExpandDeathTest, UnterminatedReferenceIsFatal) {
  static floc place{"Varkfile", 9};
  reading_file = &place;
  // The last text has a closer of the wrong kind, which does not end a reference opened with "(".
  static const char* const texts[] = {"$(abc", "x${abc", "$(a}"};
  for (const char* text : texts)
    EXPECT_EXIT(expand(text), testing::ExitedWithCode(2),
                "Varkfile:9: \\*\\*\\* unterminated variable reference\\.  "
                "Stop\\.")
        << text;
}

TEST_F(ExpandDeathTest, PieceEndsTheText) {
  // A piece of a text is expanded as if the text ended there, also for a
  // function call that the end cuts off.
  const char* text = "$(subst a,b,aaa) tail";
  // The first 16 characters are exactly "$(subst a,b,aaa)". The cuts below, at 10 and at 6, leave
  // the closing parenthesis outside the piece, so it must not be found there.
  char* piece = expand_argument(text, text + 16);
  EXPECT_STREQ(piece, "bbb");
  free(piece);
  EXPECT_EXIT(expand_argument(text, text + 10), testing::ExitedWithCode(2),
              "unterminated call to function `subst': missing `\\)'");
  const char* info = "$(info)x";
  EXPECT_EXIT(expand_argument(info, info + 6), testing::ExitedWithCode(2),
              "unterminated call to function `info'");
}

TEST_F(ExpandDeathTest, EndlessNestingIsFatalNotOverflow) {
  static floc place{"Varkfile", 1};
  reading_file = &place;
  // Computed names nested far deeper than any stack allows.
  std::string nested;
  // The parentheses balance, so the text is well formed and the depth alone can stop it.
  for (int i = 0; i < 10000; ++i) nested += "$(a";
  for (int i = 0; i < 10000; ++i) nested += ")";
  EXPECT_EXIT(expand(nested.c_str()), testing::ExitedWithCode(2),
              "Varkfile:1: \\*\\*\\* maximum nesting depth exceeded\\.  "
              "Stop\\.");

  // A chain of distinct recursive variables, as deep.
  for (int i = 0; i < 10000; ++i) {
    // The names differ, so the loop check finds no repetition and the nesting limit has to end the
    // chain.
    std::string name = "d" + std::to_string(i);
    std::string value = "$(d" + std::to_string(i + 1) + ")";
    def(name.c_str(), value.c_str());
  }
  EXPECT_EXIT(expand("$(d0)"), testing::ExitedWithCode(2),
              "maximum nesting depth exceeded");
}

}  // namespace
}  // namespace vark
