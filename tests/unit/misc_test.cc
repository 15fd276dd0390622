// Unit tests of the shared services: report prefixes, allocation, concat,
// token scanning, sorting order, continuation joining and dep chains.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "dep.h"
#include "filedef.h"
#include "vark.h"

namespace vark {
namespace {

// Sets the program name and level that prefix every report, and restores
// them afterwards.
class MiscTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_program = program;
    saved_level = varklevel;
    program = "vark";
    varklevel = 0;
  }
  void TearDown() override {
    program = saved_program;
    varklevel = saved_level;
  }
  const char* saved_program = nullptr;
  unsigned saved_level = 0;
};

using MiscDeathTest = MiscTest;

// A known place replaces the program name and its level altogether, as the row with level 3 shows.
// A place without a file name counts as none, and level 0 gets no brackets.
TEST_F(MiscTest, ErrorPrefixes) {
  floc place{"Varkfile", 12};
  floc no_file{nullptr, 7};
  static const struct {
    unsigned level;
    const floc* where;
    const char* want;
  } cases[] = {
      {0, nullptr, "vark: text\n"},       {2, nullptr, "vark[2]: text\n"},
      {0, &place, "Varkfile:12: text\n"}, {3, &place, "Varkfile:12: text\n"},
      {0, &no_file, "vark: text\n"},
  };
  for (const auto& c : cases) {
    varklevel = c.level;
    testing::internal::CaptureStderr();
    error(c.where, "%s", "text");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.want) << c.want;
  }
}

// The first argument chooses the prefix, so the first line has none even at level 2. A null format
// prints nothing.
TEST_F(MiscTest, MessagePrefixOnlyWhenAsked) {
  varklevel = 2;
  testing::internal::CaptureStdout();
  message(0, "echo %d", 1);
  message(1, "note");
  message(1, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "echo 1\nvark[2]: note\n");
}

// The expected text is built with strerror, so the test does not depend on the system's wording or
// language.
TEST_F(MiscTest, PerrorWithNameAppendsSystemText) {
  errno = ENOENT;
  testing::internal::CaptureStderr();
  perror_with_name("getcwd", "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            std::string("vark: getcwd: ") + strerror(ENOENT) + "\n");
}

// Each death test runs its statement in a child process, so ending the program there leaves this
// one running. The pattern is matched against the child's stderr, and brackets, stars and dots are
// escaped to be taken literally.
TEST_F(MiscDeathTest, FatalEndsWithStop) {
  varklevel = 3;
  EXPECT_DEATH(fatal(nullptr, "no %s", "luck"),
               "^vark\\[3\\]: \\*\\*\\* no luck\\.  Stop\\.\n$");
  floc place{"Varkfile", 4};
  EXPECT_DEATH(fatal(&place, "bad"), "^Varkfile:4: \\*\\*\\* bad\\.  Stop\\.");
}

TEST_F(MiscDeathTest, SizeOverflowIsMemoryExhaustion) {
  const char* want = "^vark: \\*\\*\\* virtual memory exhausted\\.  Stop\\.";
  // Both calls would wrap to 0 if computed plainly, and a block allocated with that size would be
  // far too small. They must end the program instead.
  EXPECT_DEATH(size_add(SIZE_MAX, 1), want);
  EXPECT_DEATH(size_mul(SIZE_MAX / 2 + 1, 2), want);
#if !defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator reports oversized requests itself.
  EXPECT_DEATH(xmalloc(SIZE_MAX / 2), want);
#endif
  EXPECT_EQ(size_add(2, 3), 5u);
  // The largest doubling that still fits: SIZE_MAX is odd, so halving drops 1 and doubling gives
  // SIZE_MAX - 1. One more in the first factor is the failing case above.
  EXPECT_EQ(size_mul(SIZE_MAX / 2, 2), SIZE_MAX - 1);
}

TEST_F(MiscDeathTest, WriteErrorAtCloseExitsWithStatus1) {
  // Writes to /dev/full fail for lack of space. The fflush makes that happen early and its result
  // is dropped, so close_stdout has to notice an error from before its own call. Status 3 marks a
  // failed setup and 0 a close_stdout that returned, so neither passes for the expected 1.
  EXPECT_EXIT(
      {
        if (freopen("/dev/full", "w", stdout) == nullptr) _exit(3);
        printf("lost\n");
        fflush(stdout);
        close_stdout();
        _exit(0);
      },
      testing::ExitedWithCode(1), "^vark: write error");
  // The counterpart: with nothing lost, close_stdout must return, so that _exit(0) is reached, and
  // must stay silent.
  EXPECT_EXIT(
      {
        if (freopen("/dev/null", "w", stdout) == nullptr) _exit(3);
        printf("kept\n");
        close_stdout();
        _exit(0);
      },
      testing::ExitedWithCode(0), "^$");
}

// The C library may answer a request for zero bytes with null, and realloc to zero may release the
// block. Callers here may rely on at least one writable byte.
TEST(Misc, ZeroSizedBlocksAreUsable) {
  char* p = static_cast<char*>(xmalloc(0));
  p[0] = 'x';
  char* q = static_cast<char*>(xrealloc(p, 0));
  q[0] = 'y';
  free(q);
  char* z = static_cast<char*>(xcalloc(0));
  EXPECT_EQ(z[0], '\0');
  free(z);
}

// The length asked for decides the block's size: "abc" with 5 fills 6 bytes, three letters, two of
// padding and the terminator. A shorter length cuts the text.
TEST(Misc, XstrndupPadsWithNul) {
  char* p = xstrndup("abc", 5);
  EXPECT_EQ(std::string(p, 6), std::string("abc\0\0\0", 6));
  free(p);
  p = xstrndup("abc", 2);
  EXPECT_STREQ(p, "ab");
  free(p);
  p = xstrndup("abc", 0);
  EXPECT_STREQ(p, "");
  free(p);
}

TEST(Misc, LastingBlocksAreZeroFilledAlignedAndDistinct) {
  // Sizes from one byte past a block's quarter (taken whole) down to one.
  const size_t sizes[] = {1, 3, 8, 40, 100, 4096, 64 * 1024 + 1};
  std::vector<std::pair<char*, size_t>> blocks;
  for (int round = 0; round < 200; ++round)
    for (size_t size : sizes) {
      char* p = static_cast<char*>(xcalloc_lasting(size));
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
      for (size_t i = 0; i < size; ++i) ASSERT_EQ(p[i], '\0');
      // Filled after the zero check, so a later block overlapping this one would show an "x" where
      // a zero is due. If it were cleared when handed out, the final loop would find the gap here.
      memset(p, 'x', size);
      blocks.emplace_back(p, size);
    }
  // Filling one never reached into another.
  for (const auto& [p, size] : blocks)
    for (size_t i = 0; i < size; ++i) ASSERT_EQ(p[i], 'x');
  char* t = xstrndup_lasting("abc", 5);
  EXPECT_EQ(std::string(t, 6), std::string("abc\0\0\0", 6));
  EXPECT_STREQ(xstrndup_lasting("abc", 2), "ab");
}

TEST(Misc, PooledLinksAreZeroFilledAndReleasableWithOthers) {
  dep* a = alloc_dep_pooled();
  dep* b = alloc_dep_pooled();
  EXPECT_NE(a, b);
  EXPECT_EQ(a->next, nullptr);
  EXPECT_EQ(a->name, nullptr);
  EXPECT_EQ(a->file, nullptr);
  // The name is a literal, so releasing the link must leave the name alone.
  a->name = "x";
  a->dontcare = 1;
  free_dep(a);
  // A released link comes back zero-filled.
  dep* c = alloc_dep_pooled();
  EXPECT_EQ(c->name, nullptr);
  EXPECT_EQ(c->dontcare, 0u);
  // One chain may mix pooled links, plain ones and copies of pooled ones.
  b->name = "b";
  c->next = alloc_dep();
  c->next->next = b;
  dep* copy = copy_dep_chain(c);
  // The pooled mark must not be copied with the other fields: a copy is a plain block, and
  // releasing the chain has to treat it as one.
  EXPECT_EQ(copy->pooled, 0u);
  EXPECT_STREQ(copy->next->next->name, "b");
  free_dep_chain(copy);
  free_dep_chain(c);
}

// The count comes first, and null arguments add nothing, so the end cannot be marked by a null.
// The result lives in a shared buffer that the next call overwrites; a caller that needs it longer
// must copy it.
TEST(Misc, Concat) {
  EXPECT_STREQ(concat(0), "");
  EXPECT_STREQ(concat(3, nullptr, "", nullptr), "");
  EXPECT_STREQ(concat(3, "a", nullptr, "bc"), "abc");
  std::string long_a(200, 'a'), long_b(300, 'b');
  EXPECT_EQ(std::string(concat(2, long_a.c_str(), long_b.c_str())),
            long_a + long_b);
  EXPECT_STREQ(concat(2, "x", "y"), "xy");  // the grown buffer is reused
  EXPECT_STREQ(concat(1, ""), "");
}

TEST(Misc, FindNextTokenSplitsOnSpaceAndTabOnly) {
  const char* text = "  a\tbc ";
  const char* pos = text;
  size_t len = 0;
  const char* w = find_next_token(&pos, &len);
  EXPECT_EQ(w, text + 2);
  EXPECT_EQ(len, 1u);
  w = find_next_token(&pos, &len);
  EXPECT_EQ(std::string(w, len), "bc");
  // The scan stands right after "bc", before the trailing blank. A search that finds no token
  // returns null and leaves the position there.
  const char* end = pos;
  EXPECT_EQ(find_next_token(&pos, &len), nullptr);
  EXPECT_EQ(pos, end);

  const char* lines = "a\nb c";
  pos = lines;
  // The length may be left out, since the position then marks the end of the token.
  w = find_next_token(&pos, nullptr);
  EXPECT_EQ(std::string(w, pos), "a\nb");
  const char* blanks = "\t x\ny";
  EXPECT_EQ(next_token(blanks), blanks + 2);
  EXPECT_EQ(end_of_token(blanks + 2), blanks + 5);  // a newline is no blank
}

// The limit is exclusive: the "c" at offset 2 is not found when the range ends at s + 2.
TEST(Misc, LindexStopsAtTheLimit) {
  const char* s = "abcabc";
  EXPECT_EQ(lindex(s, s + 6, 'c'), s + 2);
  EXPECT_EQ(lindex(s + 3, s + 6, 'a'), s + 3);
  EXPECT_EQ(lindex(s, s + 2, 'c'), nullptr);
}

TEST(Misc, AlphaCompareTakesFirstBytesAsSigned) {
  static const struct {
    const char *a, *b;
    int sign;
  } cases[] = {
      {"B", "a", -1},     {"ab", "abc", -1}, {"abc", "abc", 0},
      {"b", "abc", 1},    {"\xe9", "a", -1},  // 0xe9 is negative as signed
      {"a\xe9", "ab", 1},                     // later bytes: strcmp order
  };
  for (const auto& c : cases) {
    int r = alpha_compare(&c.a, &c.b);
    // Reduces the result to -1, 0 or 1, because a comparison promises its sign and not its size.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
  }
}

TEST(Misc, CollapseContinuations) {
  static const struct {
    const char *in, *want;
  } cases[] = {
      {"no newline \\ here", "no newline \\ here"},
      {"a   \\\n   b", "a b"},
      {"x\\\n\ty", "x y"},
      {"a\\\\\\\nb", "a\\ b"},       // odd run: half kept, then a space
      {"a\\\\\nb", "a\\\nb"},        // even run: half kept, newline stays
      {"a\\\\\\\\\nb", "a\\\\\nb"},  // four become two
      {"a\nb", "a\nb"},
      {"a \\\n", "a "},  // a final continuation leaves a trailing space
      {"\\\nb", " b"},
      {"a \\\n \\\n b", "a b"},
      {"a\\b\\\nc", "a\\b c"},  // a backslash not before a newline stays
      {"p\\\\ \\\nq\nr \\\n s", "p\\\\ q\nr s"},
  };
  for (const auto& c : cases) {
    std::string line = c.in;
    // Works in place and moves the terminator, but line keeps its old length. The result is
    // therefore read through c_str(), which stops at the new end.
    collapse_continuations(line.data());
    EXPECT_EQ(std::string(line.c_str()), c.want) << c.in;
  }
}

// A name awaiting second expansion gets its own copy, while an ordinary name is shared by pointer
// between both chains.
TEST(Misc, CopyDepChainDuplicatesSecondExpansionNames) {
  dep* b = alloc_dep();
  b->name = "$(second)";
  b->need_2nd_expansion = 1;
  dep* a = alloc_dep();
  a->name = "first";
  a->next = b;

  dep* c = copy_dep_chain(a);
  ASSERT_NE(c, nullptr);
  ASSERT_NE(c->next, nullptr);
  EXPECT_NE(c, a);
  EXPECT_EQ(c->name, a->name);
  EXPECT_NE(c->next, b);
  EXPECT_NE(c->next->name, b->name);
  EXPECT_STREQ(c->next->name, "$(second)");
  EXPECT_EQ(c->next->need_2nd_expansion, 1u);
  EXPECT_EQ(c->next->next, nullptr);
  EXPECT_EQ(copy_dep_chain(nullptr), nullptr);

  // Releasing a chain does not release names, so the duplicate is freed here, while the link that
  // holds it still exists. The other names are literals.
  free(const_cast<char*>(c->next->name));
  free_dep_chain(c);
  free_dep_chain(a);
}

// A link's own name wins over its file's, which is used when the name is null.
TEST(Misc, DepNameFallsBackToFileName) {
  file f{};
  f.name = "target.o";
  dep d{};
  d.file = &f;
  EXPECT_STREQ(dep_name_of(&d), "target.o");
  d.name = "link";
  EXPECT_STREQ(dep_name_of(&d), "link");
}

// The second argument is the depth, and each level adds one space.
TEST(Misc, DebugLineIndentsByDepth) {
  testing::internal::CaptureStdout();
  debug_line(DEBUG_BASIC, 3, "x %d\n", 5);
  debug_line(DEBUG_BASIC, 0, "y\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "   x 5\ny\n");
}

}  // namespace
}  // namespace vark
