// Unit tests of the string cache. The cache is process-wide and never
// shrinks, so tests that depend on the layout of its buffers run in a new
// process started from scratch (the "threadsafe" death-test style re-executes
// the test binary) and report what they saw on standard error.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cinttypes>
#include <string>
#include <vector>

#include "hash.h"
#include "vark.h"

namespace vark {
namespace {

void init_once() {
  static bool done = false;
  if (!done) strcache_init();
  done = true;
}

// Runs body in a fresh process whose standard output goes to standard
// error, and matches what it wrote there.
template <class F, class M>
void in_fresh_process(F body, M matcher) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        fflush(stdout);
        dup2(STDERR_FILENO, STDOUT_FILENO);
        init_once();
        body();
        fflush(stdout);
        fflush(stderr);
        _exit(0);
      },
      testing::ExitedWithCode(0), matcher);
}

uint64_t lookups() {
  testing::internal::CaptureStdout();
  strcache_print_stats("#");
  std::string out = testing::internal::GetCapturedStdout();
  size_t at = out.find("lookups = ");
  return at == std::string::npos ? 0
                                 : strtoull(out.c_str() + at + 10, nullptr, 10);
}

TEST(Strcache, EqualTextsShareOneCopy) {
  init_once();
  uint64_t before = lookups();
  std::string text = "strcache-shared-name";
  const char* a = strcache_add(text.c_str());
  std::string again = text;
  const char* b = strcache_add(again.c_str());
  EXPECT_EQ(a, b);
  EXPECT_NE(a, text.c_str());
  EXPECT_STREQ(a, "strcache-shared-name");
  EXPECT_EQ(lookups(), before + 2);
}

TEST(Strcache, AddLenCachesThePrefix) {
  init_once();
  const char* p = strcache_add_len("foo.o", 3);
  EXPECT_STREQ(p, "foo");
  EXPECT_EQ(strcache_add("foo"), p);
  EXPECT_EQ(strcache_add_len("foo", 3), p);  // already terminated at length
  EXPECT_EQ(strcache_add_len("foo.o", 5), strcache_add("foo.o"));
}

TEST(Strcache, CachedTextsHashLikeTheirCopies) {
  // The cache tells the text hashes about each copy it hands out; hashing
  // a copy must still give the values and the length of its text, after
  // misses, hits and names given with their hashes.
  init_once();
  // Also the longest remembered text, of the largest terms, and a longer one.
  std::vector<std::string> texts = {
      "strcache-hash-a", "strcache-hash-bb",       "",
      "strcache-hash-a", std::string(255, '\xff'), std::string(400, '\xff')};
  for (const std::string& t : texts) {
    std::string copy = t;
    text_hashes want = hash_text_pair(copy.c_str());
    for (const char* p :
         {strcache_add(t.c_str()), strcache_add_len(t.c_str(), t.size()),
          strcache_add(hashed_name(t.c_str(), t.size(), want))}) {
      size_t length = 99;
      text_hashes got = hash_text_pair_len(p, &length);
      EXPECT_EQ(length, t.size()) << t;
      EXPECT_EQ(got.h1, want.h1) << t;
      EXPECT_EQ(got.h2, want.h2) << t;
      EXPECT_EQ(hash_text_1(p), want.h1) << t;
      EXPECT_EQ(hash_text_2(p), want.h2) << t;
      // Counts up to and past the NUL hash the whole text, shorter ones a
      // prefix.
      EXPECT_EQ(hash_text_n_1(p, t.size()), want.h1) << t;
      EXPECT_EQ(hash_text_n_2(p, t.size() + 3), want.h2) << t;
      if (!t.empty()) {
        std::string prefix = t.substr(0, t.size() - 1);
        EXPECT_EQ(hash_text_pair_n(p, t.size() - 1).h1,
                  hash_text_1(prefix.c_str()))
            << t;
      }
    }
  }
  // A text first cached with its hashes and length.
  const char* fresh = strcache_add(hashed_name(
      "strcache-hl-fresh", 17, hash_text_pair("strcache-hl-fresh")));
  size_t fresh_length = 0;
  EXPECT_EQ(hash_text_pair_len(fresh, &fresh_length).h2,
            hash_text_2("strcache-hl-fresh"));
  EXPECT_EQ(fresh_length, 17u);
  EXPECT_EQ(strcache_add("strcache-hl-fresh"), fresh);
  // A count past a NUL: the copy is the text up to the NUL.
  static const char with_nul[] = "strcache-nul\0tail";
  size_t length = 0;
  text_hashes nul = hash_text_pair_len(
      strcache_add_len(with_nul, sizeof with_nul - 1), &length);
  EXPECT_EQ(length, 12u);
  EXPECT_EQ(nul.h1, hash_text_1("strcache-nul"));
  // A prefix cached from a longer text hashes as the prefix.
  const char* pre = strcache_add_len("strcache-hash-prefix.o", 20);
  EXPECT_EQ(hash_text_1(pre), hash_text_1("strcache-hash-prefix"));
}

TEST(Strcache, IsCachedCoversInsideOfStrings) {
  init_once();
  const char* p = strcache_add("strcache-iscached");
  std::string copy = p;
  EXPECT_EQ(strcache_iscached(p), 1);
  EXPECT_EQ(strcache_iscached(p + 8), 1);
  EXPECT_EQ(strcache_iscached(copy.c_str()), 0);
  const char* e = strcache_add("");
  EXPECT_EQ(*e, '\0');
  EXPECT_EQ(strcache_iscached(e), 1);
  EXPECT_EQ(strcache_add(""), e);
}

TEST(StrcacheFresh, StatisticsOfOneBuffer) {
  in_fresh_process(
      [] {
        strcache_add("abc");
        strcache_add("");  // takes its one byte
        strcache_print_stats("#");
      },
      testing::Eq(
          "\n# # of strings in strcache: 0 / lookups = 2 / hits = 2\n"
          "# # of strcache buffers: 1 (* 8176 B/buffer = 8176 B)\n"
          "# strcache used: total = 0 (5) / max = 0 / min = 8176 / avg = 0\n"
          "# strcache free: total = 0 (8171) / max = 0 / min = 8176 / avg = "
          "0\n"
          "\n# strcache hash-table stats:\n"
          "# Load=2/8192=0%, Rehash=0, Collisions=0/2=0%"));
}

TEST(StrcacheFresh, TextOfBufsizeCharactersGetsALargerBuffer) {
  in_fresh_process(
      [] {
        std::string below(8175, 'a'), at(8176, 'b');
        strcache_add(below.c_str());  // fits the first buffer exactly
        printf("[%d]", strcache_iscached(strcache_add(at.c_str())));
        strcache_print_stats("#");
      },
      testing::Eq(
          "[1]\n# # of strings in strcache: 1 / lookups = 2 / hits = 1\n"
          "# # of strcache buffers: 2 (* 16352 B/buffer = 32704 B)\n"
          "# strcache used: total = 8176 (8177) / max = 8176 / min = 8176 / "
          "avg = 8176\n"
          "# strcache free: total = 0 (8175) / max = 0 / min = 0 / avg = 0\n"
          "\n# strcache hash-table stats:\n"
          "# Load=2/8192=0%, Rehash=0, Collisions=0/2=0%"));
}

TEST(StrcacheFresh, ShortTextGoesToTheFullestBufferThatTakesIt) {
  in_fresh_process(
      [] {
        std::string big(8155, 'x'), medium(100, 'y');
        const char* first = strcache_add(big.c_str());      // leaves 20 free
        const char* second = strcache_add(medium.c_str());  // new buffer
        const char* p = strcache_add("abcdefghij");         // 11 of the 20
        const char* q = strcache_add("klmnopqrst");         // 9 left: too few
        printf("%td %td", p - first, q - second);
      },
      testing::Eq("8156 101"));
}

TEST(StrcacheFresh, BestFitWeighsTheNewestBufferAgainstOlderOnes) {
  // Two buffers with 20 bytes free each, then texts that the newest one
  // takes (a tie, then the fuller one), that only the older one takes, and
  // that neither takes.
  in_fresh_process(
      [] {
        std::string a(8155, 'a'), b(100, 'b'), b2(8054, 'c');
        const char* first = strcache_add(a.c_str());
        const char* second = strcache_add(b.c_str());
        strcache_add(b2.c_str());
        auto where = [&](const char* p) {
          if (p >= first && p < first + 8176) return 'A';
          if (p >= second && p < second + 8176) return 'B';
          return '?';
        };
        printf("%c", where(strcache_add("abcdefghij")));    // 11: tie, B
        printf("%c", where(strcache_add("klmnopq")));       // 8: B has 9
        printf("%c", where(strcache_add("rstuvwxyz")));     // 10: only A
        printf("%c", where(strcache_add("0123456789ab")));  // 13: new C
        printf("%c", where(strcache_add("xyz")));           // 4: A is fuller
        printf("%c", where(strcache_add("")));              // 1: B has 1
      },
      testing::Eq("BBA?AB"));
}

TEST(StrcacheFresh, IsCachedFindsTheBufferOfEveryString) {
  // Hundreds of buffers, strings at their first and last used bytes, and
  // addresses just past the used part or outside every buffer.
  in_fresh_process(
      [] {
        std::vector<const char*> copies;
        std::vector<std::string> heap;
        for (int i = 0; i < 600; ++i) {
          std::string text(1000 + i * 7 % 3000,
                           static_cast<char>('a' + i % 26));
          text += std::to_string(i);
          copies.push_back(strcache_add(text.c_str()));
          heap.push_back(text);
        }
        int wrong = 0;
        for (size_t i = 0; i < copies.size(); ++i) {
          size_t n = strlen(copies[i]);
          if (strcache_iscached(copies[i]) != 1) ++wrong;
          if (strcache_iscached(copies[i] + n) != 1) ++wrong;  // its NUL
          if (strcache_iscached(heap[i].c_str()) != 0) ++wrong;
          if (strcache_iscached(heap[i].c_str() + n) != 0) ++wrong;
        }
        const char* last = copies.back();
        if (strcache_iscached(last + strlen(last) + 1) != 0) ++wrong;
        int local = 0;
        if (strcache_iscached(reinterpret_cast<const char*>(&local)) != 0)
          ++wrong;
        printf("%d", wrong);
      },
      testing::Eq("0"));
}

}  // namespace
}  // namespace vark
