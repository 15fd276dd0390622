// Unit tests of the generic hash table: hash values, size rounding, growth
// and purging, deleted-slot handling and the statistics line.
#include "hash.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "vark.h"

namespace vark {
namespace {

// A record whose hashes are chosen by the test, so probe chains can be laid
// out on purpose.
struct rec {
  int key;
  uint64_t h1;
  uint64_t h2;
};

uint64_t rec_hash_1(const void* p) { return static_cast<const rec*>(p)->h1; }
uint64_t rec_hash_2(const void* p) { return static_cast<const rec*>(p)->h2; }
int rec_compare(const void* a, const void* b) {
  return static_cast<const rec*>(a)->key - static_cast<const rec*>(b)->key;
}

uint64_t str_hash_1(const void* p) {
  return hash_text_1(static_cast<const char*>(p));
}
uint64_t str_hash_2(const void* p) {
  return hash_text_2(static_cast<const char*>(p));
}
int str_compare(const void* a, const void* b) {
  return compare_text(static_cast<const char*>(a), static_cast<const char*>(b));
}

std::string stats_of(hash_table* ht) {
  char* text = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&text, &len);
  hash_print_stats(ht, out);
  fclose(out);
  std::string s(text, len);
  free(text);
  return s;
}

class HashTest : public testing::Test {
 protected:
  void TearDown() override {
    if (ht.ht_vec != nullptr) hash_free(&ht, 0);
  }
  void init(uint64_t size) {
    hash_init(&ht, size, rec_hash_1, rec_hash_2, rec_compare);
  }
  uint64_t slot_index(const rec* r) {
    return static_cast<uint64_t>(hash_find_slot(&ht, r) - ht.ht_vec);
  }
  hash_table ht{};
};

TEST(Hash, TextHashes) {
  static const struct {
    const char* text;
    uint64_t h1, h2;
  } cases[] = {
      {"", 0, 0},
      {"ab", 486, 98 + (97 << 2)},
      {"ao", 3178607, 12527},
      {"foo", 6979695, 102 * 128 + 111 * 128 + 111},
      {"\xff\x0f", 8355855, 255 * 128 + 15},  // bytes are unsigned
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hash_text_1(c.text), c.h1) << c.text;
    EXPECT_EQ(hash_text_2(c.text), c.h2) << c.text;
  }
}

TEST(Hash, CountedHashesStopAtTheCount) {
  // The byte at position n is never looked at: "foo.o" counted to 3 hashes
  // like "foo", not like a prefix shifted by its successor '.'.
  EXPECT_EQ(hash_text_n_1("foo.o", 3), 6979695u);
  EXPECT_EQ(hash_text_n_2("foo.o", 3), hash_text_2("foo"));
  EXPECT_EQ(hash_text_n_1("foo.o", 5), hash_text_1("foo.o"));
  EXPECT_EQ(hash_text_n_1("foo", 0), hash_text_1(""));
}

TEST(Hash, ByteHashesEqualTheTerminatedOnes) {
  // Every length from empty past two runs of terms, and the largest bytes.
  std::string text;
  for (int n = 0; n < 600; ++n) {
    text_hashes sized = hash_text_bytes(text.c_str(), text.size());
    text_hashes whole = hash_text_pair(text.c_str());
    EXPECT_EQ(sized.h1, whole.h1) << n;
    EXPECT_EQ(sized.h2, whole.h2) << n;
    text += static_cast<char>(n % 7 == 0 ? 0xff : 'a' + n % 26);
  }
}

TEST(Hash, ConstantNamesHashAsTheirTexts) {
  // The compiler's hashes of a constant key are the run-time ones, also
  // for bytes above 127 and a name of a whole run.
  static constexpr hashed_name goal = constant_name(".DEFAULT_GOAL", 13);
  static constexpr hashed_name high = constant_name("a\xff\x80z", 4);
  static constexpr std::string_view run_text = "0123456789abcdef";
  static constexpr hashed_name run = constant_name(run_text.data(), 16);
  for (const hashed_name* n : {&goal, &high, &run}) {
    text_hashes want = hash_text_bytes(n->text, n->length);
    EXPECT_EQ(n->h.h1, want.h1) << n->text;
    EXPECT_EQ(n->h.h2, want.h2) << n->text;
  }
}

TEST(Hash, PackedTermsSumToBothHashes) {
  // Up to hash_packed_bytes bytes, the terms of one product each, summed
  // in one word, carry both hashes apart: also for the largest terms.
  static const std::string texts[] = {"src/d0/RCS/f12.c,v", "/x", "a/",
                                      "ab/\xff\x0fz",
                                      std::string(hash_packed_bytes, '\xff')};
  for (const std::string& t : texts) {
    uint64_t sums = 0;
    for (size_t i = 0; i < t.size(); ++i)
      sums += hash_term(
          static_cast<unsigned char>(t[i]),
          i + 1 < t.size() ? static_cast<unsigned char>(t[i + 1]) : 0);
    text_hashes h = hash_unpack(sums);
    EXPECT_EQ(h.h1, hash_text_1(t.c_str())) << t;
    EXPECT_EQ(h.h2, hash_text_2(t.c_str())) << t;
    EXPECT_EQ(hash_pack(h), sums) << t;
  }
}

// The text hashes by their plain definition, one byte at a time.
uint64_t plain_hash(const std::string& t, size_t n, unsigned mask) {
  uint64_t sum = 0;
  for (size_t i = 0; i < n && t[i] != 0; ++i) {
    unsigned next = i + 1 < n ? static_cast<unsigned char>(t[i + 1]) : 0;
    sum += static_cast<uint64_t>(static_cast<unsigned char>(t[i]))
           << (next & mask);
  }
  return sum;
}

TEST(Hash, FastHashesMatchThePlainDefinition) {
  // Random texts of every length up to past two runs of the word-at-a-time
  // sums, with bytes from the whole range, biased to high ones that make
  // the largest terms; counts that stop before, at and after a NUL.
  uint64_t state = 0x9e3779b97f4a7c15u;
  auto next = [&state] {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return static_cast<uint32_t>(state >> 33);
  };
  std::vector<size_t> lengths;
  for (size_t n = 0; n < 40; ++n) lengths.push_back(n);
  for (size_t n : {255, 256, 257, 511, 512, 513, 1029, 4000})
    lengths.push_back(n);
  for (int round = 0; round < 30; ++round) {
    for (size_t len : lengths) {
      // The first round is all 0xff bytes: every term is the largest one.
      std::string t(len, '\xff');
      for (char& ch : t) {
        if (round == 0) break;
        uint32_t r = next();
        ch = static_cast<char>(r % 4 == 0 ? 255 - (r >> 8) % 8
                                          : 1 + (r >> 8) % 255);
      }
      const size_t all = std::string::npos;
      EXPECT_EQ(hash_text_1(t.c_str()), plain_hash(t, all, 15)) << len;
      EXPECT_EQ(hash_text_2(t.c_str()), plain_hash(t, all, 7)) << len;
      text_hashes p = hash_text_pair(t.c_str());
      EXPECT_EQ(p.h1, plain_hash(t, all, 15)) << len;
      EXPECT_EQ(p.h2, plain_hash(t, all, 7)) << len;
      size_t got_len = 0;
      text_hashes pl = hash_text_pair_len(t.c_str(), &got_len);
      EXPECT_EQ(got_len, len);
      EXPECT_EQ(pl.h1, p.h1);
      EXPECT_EQ(pl.h2, p.h2);
      size_t n = len == 0 ? 0 : next() % (len + 1);
      text_hashes pn = hash_text_pair_n(t.c_str(), n);
      EXPECT_EQ(pn.h1, plain_hash(t, n, 15)) << len << " " << n;
      EXPECT_EQ(pn.h2, plain_hash(t, n, 7)) << len << " " << n;
      EXPECT_EQ(hash_text_n_1(t.c_str(), n), plain_hash(t, n, 15));
      EXPECT_EQ(hash_text_n_2(t.c_str(), n), plain_hash(t, n, 7));
      text_hashes bytes = hash_text_bytes(t.c_str(), n);
      EXPECT_EQ(bytes.h1, plain_hash(t, n, 15)) << len << " " << n;
      EXPECT_EQ(bytes.h2, plain_hash(t, n, 7)) << len << " " << n;
      if (len > 2) {
        // A NUL inside the text ends it, for a count past it as well.
        std::string cut = t;
        size_t at = next() % len;
        cut[at] = '\0';
        EXPECT_EQ(hash_text_1(cut.c_str()), plain_hash(cut, all, 15));
        EXPECT_EQ(hash_text_n_1(cut.c_str(), len), plain_hash(cut, len, 15));
        EXPECT_EQ(hash_text_n_2(cut.c_str(), len), plain_hash(cut, len, 7));
        text_hashes cn = hash_text_pair_n(cut.c_str(), n);
        EXPECT_EQ(cn.h1, plain_hash(cut, n, 15)) << len << " " << n;
        EXPECT_EQ(cn.h2, plain_hash(cut, n, 7)) << len << " " << n;
      }
    }
  }
}

int item_hash_2_calls;
uint64_t counted_item_hash_2(const void* p) {
  ++item_hash_2_calls;
  return hash_text_2(static_cast<const char*>(p));
}
int named_compare(const void* key, const void* item) {
  return strcmp(static_cast<const hashed_name*>(key)->str(),
                static_cast<const char*>(item));
}

// The text of a lazy key, counted.
struct lazy_text {
  const char* text;
  int writes;
};
const char* write_lazy(void* ctx) {
  auto* l = static_cast<lazy_text*>(ctx);
  ++l->writes;
  return l->text;
}

TEST(Hash, NamedTablesProbeLikePlainOnes) {
  // From below the digest size through several growths, with deletions
  // (and so purges) and lookups of absent keys: a table keyed by hashed
  // names, which keeps whole primary hashes, holds every item in the slot
  // a plain table holds it in and counts the same; a key's text is made
  // only when a comparison needs it, and a growth hashes only the items
  // whose first slot in the grown vector is taken.
  std::vector<std::string> names;
  names.reserve(20000);  // the tables hold pointers into the strings
  for (int i = 0; i < 4000; ++i)
    names.push_back("src/m" + std::to_string(i % 13) + "/n" +
                    std::to_string(i) + ".c");
  hash_table a{}, n{};
  hash_init(&a, 16, str_hash_1, str_hash_2, str_compare);
  hash_init_named(&n, 16, counted_item_hash_2, named_compare);
  auto insert = [&](const char* item) {
    hash_insert(&a, item);
    hashed_name key(item);
    void** slot = hash_find_slot(&n, &key);
    if (hash_vacant(*slot)) hash_insert_at(&n, item, slot);
  };
  for (size_t i = 0; i < names.size(); i += 2) {
    insert(names[i].c_str());
    if (i % 6 == 0) {
      const char* gone = names[i / 3].c_str();
      hash_delete(&a, gone);
      hashed_name key(gone);
      hash_delete_at(&n, hash_find_slot(&n, &key));
    }
  }
  lazy_text lazy = {nullptr, 0};
  size_t found = 0;
  for (const std::string& name : names) {
    void** sa = hash_find_slot(&a, name.c_str());
    hashed_name key(name.c_str());
    EXPECT_EQ(hash_find_slot(&n, &key) - n.ht_vec, sa - a.ht_vec) << name;
    lazy.text = name.c_str();
    hashed_name later(key.length, key.h, write_lazy, &lazy);
    EXPECT_EQ(hash_find_item(&n, &later), hash_find_item(&a, name.c_str()));
    if (!hash_vacant(*sa)) ++found;
  }
  EXPECT_GE(lazy.writes, static_cast<int>(found));
  EXPECT_LT(lazy.writes, static_cast<int>(names.size()));
  ASSERT_EQ(a.ht_size, n.ht_size);
  for (uint64_t i = 0; i < a.ht_size; ++i)
    EXPECT_EQ(a.ht_vec[i], n.ht_vec[i]) << i;
  EXPECT_GT(a.ht_rehashes, 5u);
  EXPECT_EQ(stats_of(&a), stats_of(&n));

  uint64_t size = n.ht_size;
  uint64_t fill = 0;
  while (n.ht_size == size) {
    fill = n.ht_fill;
    names.push_back("more/" + std::to_string(names.size()));
    item_hash_2_calls = 0;
    insert(names.back().c_str());
  }
  EXPECT_GT(item_hash_2_calls, 1);
  EXPECT_LT(item_hash_2_calls, static_cast<int>(fill / 2));
  EXPECT_EQ(stats_of(&a), stats_of(&n));
  hash_free(&a, 0);
  hash_free(&n, 0);
}

TEST(Hash, RoundUp2) {
  static const struct {
    uint64_t in, want;
  } cases[] = {{0, 1},       {1, 2},       {8, 16},
               {13, 16},     {1000, 1024}, {1024, 2048},
               {8000, 8192}, {523, 1024},  {1ULL << 62, 1ULL << 63}};
  for (const auto& c : cases) EXPECT_EQ(round_up_2(c.in), c.want) << c.in;
}

TEST_F(HashTest, GrowsWhenFewerThanOneSixteenthOfSlotsAreNull) {
  init(1000);
  EXPECT_EQ(ht.ht_size, 1024u);
  EXPECT_EQ(ht.ht_capacity, 960u);
  EXPECT_EQ(ht.ht_empty_slots, 1024u);

  std::vector<rec> recs(961);
  for (int i = 0; i < 961; ++i)
    recs[i] = {i, static_cast<uint64_t>(i) * 2654435761u,
               static_cast<uint64_t>(i)};
  for (int i = 0; i < 960; ++i) hash_insert(&ht, &recs[i]);
  EXPECT_EQ(ht.ht_size, 1024u);
  EXPECT_EQ(ht.ht_empty_slots, 64u);
  EXPECT_EQ(ht.ht_rehashes, 0u);

  hash_insert(&ht, &recs[960]);  // leaves 63 null slots
  EXPECT_EQ(ht.ht_size, 2048u);
  EXPECT_EQ(ht.ht_capacity, 1920u);
  EXPECT_EQ(ht.ht_rehashes, 1u);
  EXPECT_EQ(ht.ht_fill, 961u);
  EXPECT_EQ(ht.ht_empty_slots, 2048u - 961u);
  for (const rec& r : recs) EXPECT_EQ(hash_find_item(&ht, &r), &r) << r.key;
}

TEST_F(HashTest, ReusesDeletedSlotOnTheChain) {
  init(16);
  rec a{1, 3, 1}, b{2, 3, 1}, c{3, 3, 1};
  hash_insert(&ht, &a);
  hash_insert(&ht, &b);  // one step past a
  uint64_t empty = ht.ht_empty_slots;
  EXPECT_EQ(hash_delete(&ht, &a), &a);
  EXPECT_EQ(ht.ht_fill, 1u);
  EXPECT_EQ(ht.ht_empty_slots, empty);

  EXPECT_EQ(slot_index(&c), 3u);
  EXPECT_EQ(hash_insert(&ht, &c), nullptr);
  EXPECT_EQ(ht.ht_fill, 2u);
  EXPECT_EQ(ht.ht_empty_slots, empty);
  EXPECT_EQ(slot_index(&c), 3u);
}

TEST_F(HashTest, FindsItemBeyondDeletedSlot) {
  init(16);
  rec a{1, 5, 3}, b{2, 5, 3}, absent{9, 5, 3};
  hash_insert(&ht, &a);
  hash_insert(&ht, &b);
  hash_delete(&ht, &a);
  EXPECT_EQ(hash_find_item(&ht, &b), &b);
  EXPECT_EQ(hash_find_item(&ht, &a), nullptr);
  EXPECT_EQ(hash_delete(&ht, &absent), nullptr);
  EXPECT_EQ(hash_delete(&ht, &a), nullptr);
  EXPECT_EQ(ht.ht_fill, 1u);
}

TEST_F(HashTest, PurgesDeletedMarkersWithoutGrowing) {
  init(1000);
  std::vector<rec> recs(20000);
  for (int i = 0; i < 20000; ++i)
    recs[i] = {i, static_cast<uint64_t>(i) * 40503u,
               static_cast<uint64_t>(i) * 7};
  for (int i = 0; i < 500; ++i) hash_insert(&ht, &recs[i]);
  int next = 500;
  while (ht.ht_rehashes == 0 && next < 20000) {
    hash_delete(&ht, &recs[next - 500]);
    hash_insert(&ht, &recs[next++]);
  }
  ASSERT_EQ(ht.ht_rehashes, 1u);
  EXPECT_EQ(ht.ht_size, 1024u);
  EXPECT_EQ(ht.ht_fill, 500u);
  EXPECT_EQ(ht.ht_empty_slots, 1024u - 500u);
  for (int i = next - 500; i < next; ++i)
    EXPECT_EQ(hash_find_item(&ht, &recs[i]), &recs[i]) << i;
  EXPECT_EQ(hash_find_item(&ht, &recs[0]), nullptr);
}

// A named table over recs: a key is a hashed name whose length is the key
// of the rec it names.
int named_rec_compare(const void* key, const void* item) {
  return static_cast<int>(static_cast<const hashed_name*>(key)->length) -
         static_cast<const rec*>(item)->key;
}
hashed_name key_of(const rec& r) {
  return hashed_name("", static_cast<size_t>(r.key), {r.h1, r.h2});
}

TEST(Hash, NamedKeysGoPastItemsWithTheSamePrimaryHash) {
  // Items that share the key's primary hash match it beside their slots
  // and must be compared, and the probe goes on past them.
  hash_table ht{};
  hash_init_named(&ht, 64, rec_hash_2, named_rec_compare);
  rec a{1, 5, 3}, b{2, 5, 3}, c{3, 5, 3}, absent{4, 5, 3};
  for (rec* r : {&a, &b, &c}) {
    hashed_name key = key_of(*r);
    hash_insert_at(&ht, r, hash_find_slot(&ht, &key));
  }
  uint64_t lookups = ht.ht_lookups, collisions = ht.ht_collisions;
  hashed_name kc = key_of(c), ka = key_of(absent);
  EXPECT_EQ(hash_find_item(&ht, &kc), &c);
  EXPECT_EQ(hash_find_item(&ht, &ka), nullptr);
  EXPECT_EQ(hash_find_slot(&ht, &ka) - ht.ht_vec, 5 + 3 * 3);
  EXPECT_EQ(ht.ht_lookups, lookups + 3);
  EXPECT_EQ(ht.ht_collisions, collisions + 2 + 3 + 3);
  hash_free(&ht, 0);
}

TEST_F(HashTest, InsertOfPresentKeyReplacesItem) {
  init(16);
  rec old_rec{7, 1, 1}, new_rec{7, 1, 1};
  EXPECT_EQ(hash_insert(&ht, &old_rec), nullptr);
  EXPECT_EQ(hash_insert(&ht, &new_rec), &old_rec);
  EXPECT_EQ(ht.ht_fill, 1u);
  EXPECT_EQ(hash_find_item(&ht, &old_rec), &new_rec);
}

TEST_F(HashTest, SmallTableNeverFillsUp) {
  // Two slots and no reserve: without growth the third search would never
  // meet a null slot.
  init(1);
  rec r[3] = {{1, 0, 1}, {2, 0, 1}, {3, 0, 1}};
  for (rec& x : r) hash_insert(&ht, &x);
  EXPECT_GT(ht.ht_empty_slots, 0u);
  for (rec& x : r) EXPECT_EQ(hash_find_item(&ht, &x), &x);
}

TEST_F(HashTest, StatisticsLine) {
  init(1000);
  EXPECT_EQ(stats_of(&ht), "Load=0/1024=0%, Rehash=0, Collisions=0/0=0%");
  hash_free(&ht, 0);
  init(15);
  rec a{1, 2, 1}, b{2, 2, 1};
  hash_insert(&ht, &a);
  hash_insert(&ht, &b);  // one collision with a
  EXPECT_EQ(stats_of(&ht), "Load=2/16=12%, Rehash=0, Collisions=1/2=50%");
}

TEST_F(HashTest, DumpListsItemsInSlotOrderOrSorted) {
  hash_init(&ht, 16, str_hash_1, str_hash_2, str_compare);
  void** empty = hash_dump(&ht, nullptr, nullptr);
  EXPECT_EQ(empty[0], nullptr);
  free(empty);

  const char* words[] = {"pear", "apple", "fig"};
  for (const char* w : words) hash_insert(&ht, w);
  void** v = hash_dump(&ht, nullptr, alpha_compare);
  EXPECT_STREQ(static_cast<const char*>(v[0]), "apple");
  EXPECT_STREQ(static_cast<const char*>(v[1]), "fig");
  EXPECT_STREQ(static_cast<const char*>(v[2]), "pear");
  EXPECT_EQ(v[3], nullptr);
  free(v);

  void* unsorted[4];
  hash_dump(&ht, unsorted, nullptr);
  for (int i = 0; i < 2; ++i)  // slot order: by each item's index
    EXPECT_LT(hash_find_slot(&ht, unsorted[i]),
              hash_find_slot(&ht, unsorted[i + 1]));
}

TEST(Hash, DeletedMarkerIsItsOwnAddress) {
  EXPECT_EQ(hash_deleted_item, static_cast<void*>(&hash_deleted_item));
  EXPECT_TRUE(hash_vacant(hash_deleted_item));
  EXPECT_TRUE(hash_vacant(nullptr));
}

#if !defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator reports oversized requests itself.
TEST(HashDeathTest, SlotVectorExhaustionExitsWithStatus2) {
  hash_table ht{};
  EXPECT_EXIT(
      hash_init(&ht, (1ULL << 50) - 1, rec_hash_1, rec_hash_2, rec_compare),
      testing::ExitedWithCode(2),
      "^can't allocate 9007199254740992 bytes for hash table: "
      "memory exhausted$");
}
#endif

TEST(KeyFilter, HoldsEveryKeyAddedAndRejectsMostOthers) {
  key_filter f{};
  key_filter_size(&f, 1000, 10);
  EXPECT_EQ(f.room, (uint64_t{1} << 14) / 8);  // at least 16 bits per key
  uint64_t absent_rejected = 0;
  for (uint64_t k = 0; k < 1000; ++k) key_filter_add(&f, k * 7919 + 3);
  for (uint64_t k = 0; k < 1000; ++k)
    EXPECT_TRUE(key_filter_may_hold(&f, k * 7919 + 3)) << k;
  for (uint64_t k = 0; k < 1000; ++k)
    if (!key_filter_may_hold(&f, (k + 5000) * 7919 + 4)) ++absent_rejected;
  EXPECT_GT(absent_rejected, 900u);
  EXPECT_FALSE(key_filter_full(&f));
  while (!key_filter_full(&f)) key_filter_add(&f, f.count + 1000000);
  EXPECT_EQ(f.count, f.room);
  key_filter_free(&f);
  EXPECT_EQ(f.bits, nullptr);
}

TEST(NameBytes, HoldsEveryPairAddedAndGrowsOnlyOnNewBits) {
  name_bytes b{};
  static const struct {
    unsigned char first, last;
  } added[] = {{'f', 'c'}, {'f', 'o'}, {'.', '.'}, {'s', 'v'}, {0, 255}};
  for (const auto& a : added)
    EXPECT_FALSE(name_bytes_may_hold(&b, a.first, a.last));
  uint64_t growth = name_bytes_growth;
  for (const auto& a : added) name_bytes_add(&b, a.first, a.last);
  EXPECT_EQ(name_bytes_growth, growth + 5);
  for (const auto& a : added) {
    EXPECT_TRUE(name_bytes_may_hold(&b, a.first, a.last)) << a.first;
    name_bytes_add(&b, a.first, a.last);  // nothing new
  }
  EXPECT_EQ(name_bytes_growth, growth + 5);
  // The pairs are kept together: a first byte of one pair with the last
  // byte of another is not taken for a pair that was added.
  static const struct {
    unsigned char first, last;
  } others[] = {{'f', 'y'}, {'s', 'c'}, {'.', 'v'}, {'c', 'f'}, {255, 0}};
  for (const auto& o : others)
    EXPECT_FALSE(name_bytes_may_hold(&b, o.first, o.last)) << o.first;
}

}  // namespace
}  // namespace vark
