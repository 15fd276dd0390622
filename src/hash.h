// hash.h: the generic hash table behind every keyed collection (files,
// cached strings, variables, directories, functions, word sets). It stores
// pointers to the caller's records and frees them only in hash_free_items.
// Slot order is the iteration order of several data-base listings, so the
// hashing, rounding and growth rules are behaviour, not tuning.
#ifndef VARK_HASH_H
#define VARK_HASH_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace vark {

using hash_func_t = uint64_t (*)(const void* key);
using hash_cmp_func_t = int (*)(const void* key, const void* item);
using hash_map_func_t = void (*)(const void* item);
using hash_map_arg_func_t = void (*)(const void* item, void* arg);
using qsort_cmp_t = int (*)(const void*, const void*);

// Both text hashes of a name.
struct text_hashes {
  uint64_t h1;  // the primary hash (hash_text_1)
  uint64_t h2;  // the secondary hash (hash_text_2)
};

// Both text hashes of the n bytes at text, none of them NUL, as if a NUL
// followed them: the text hashes' one loop.
text_hashes hash_text_bytes(const char* text, size_t n);
// Both text hashes of a NUL-terminated text, and its length.
text_hashes hash_text_pair_len(const char* text, size_t* length);

// The text hashes sum one term per byte c: c shifted left by the low bits
// of the byte after it, four bits for the primary hash and three for the
// secondary; the byte after the last counts as NUL, so the last is added
// unshifted. Both terms of a byte are one product, c * hash_pow_pair[next],
// the secondary 32 bits up. A primary term is below 2^23, so the terms of
// up to hash_packed_bytes bytes sum in one word without the halves
// meeting; and the hashes of a text made of pieces are the sums of its
// pieces' terms.
struct hash_pow_table {
  uint64_t v[256];
};
constexpr hash_pow_table make_hash_pow_pair() {
  hash_pow_table t{};
  for (unsigned n = 0; n < 256; ++n)
    t.v[n] = (uint64_t{1} << (n & 15)) | (uint64_t{1} << (32 + (n & 7)));
  return t;
}
inline constexpr hash_pow_table hash_pow_pair = make_hash_pow_pair();
inline constexpr size_t hash_packed_bytes = 256;
static_assert(hash_packed_bytes * 255 * (uint64_t{1} << 15) <
              (uint64_t{1} << 32));
// Both terms of byte c followed by next, packed.
constexpr uint64_t hash_term(unsigned char c, unsigned char next) {
  return c * hash_pow_pair.v[next];
}
constexpr text_hashes hash_unpack(uint64_t sums) {
  return {sums & 0xffffffffu, sums >> 32};
}
// The packed sums of the terms of the k bytes at p, 1 <= k <=
// hash_packed_bytes, the last one followed by after: the text hashes' one
// loop, which the compiler may also run on a constant name.
[[gnu::always_inline]] constexpr uint64_t hash_run_sums(const char* p, size_t k,
                                                        unsigned char after) {
  uint64_t sums = 0;
  unsigned char c = static_cast<unsigned char>(p[0]);
  // Names are short: the loop's own steps weigh as much as the terms.
#pragma GCC unroll 4
  for (size_t i = 1; i < k; ++i) {
    unsigned char next = static_cast<unsigned char>(p[i]);
    sums += hash_term(c, next);
    c = next;
  }
  return sums + hash_term(c, after);
}
// Both text hashes of a constant name of 1 to hash_packed_bytes bytes,
// for a key the compiler hashes.
constexpr text_hashes hash_text_constant(const char* text, size_t n) {
  return hash_unpack(hash_run_sums(text, n, 0));
}
inline uint64_t hash_pack(const text_hashes& h) { return h.h1 | h.h2 << 32; }

// A name with its length and both text hashes: the one currency between the
// reader, the string cache, the file table, the directory cache and the
// implicit search. A name is hashed once, where it is made; each table it
// goes to takes this record and hashes nothing again. A key built from
// pieces (the implicit search hashes a candidate from its stem and its
// pattern) may be handed over before its text exists: text is then null,
// and str() has write make it the first time a comparison or a message
// needs it.
struct hashed_name {
  // An unset record, to be assigned before use (arrays of names cost
  // nothing until filled).
  hashed_name() = default;
  // A NUL-terminated text, measured and hashed here: a text is a name.
  hashed_name(const char* t) : text(t) { h = hash_text_pair_len(t, &length); }
  // The n bytes at t, none of them NUL, hashed here as a text that ends
  // after them. Only the variable sets take a text that goes on (a name
  // inside a line); every other table reads the text as a string, whose
  // first NUL must be at t[n].
  hashed_name(const char* t, size_t n)
      : text(t), length(n), h(hash_text_bytes(t, n)) {}
  // A text whose first NUL is at t[n] and whose hashes are hashes; a
  // constant key when both are constants.
  constexpr hashed_name(const char* t, size_t n, const text_hashes& hashes)
      : text(t), length(n), h(hashes), write(nullptr), ctx(nullptr) {}
  // A name of n bytes and the given hashes whose text make(ctx) writes
  // when it is first needed.
  hashed_name(size_t n, const text_hashes& hashes,
              const char* (*make)(void* ctx), void* context)
      : text(nullptr), length(n), h(hashes), write(make), ctx(context) {}

  const char* str() const {
    if (text == nullptr) text = write(ctx);
    return text;
  }

  mutable const char* text;  // NUL at text[length]; null: see str()
  size_t length;
  text_hashes h;
  // Set only with a null text: makes it.
  const char* (*write)(void* ctx);
  void* ctx;
};

// The key of a constant name of 1 to hash_packed_bytes bytes, hashed by
// the compiler.
constexpr hashed_name constant_name(const char* text, size_t n) {
  return hashed_name(text, n, hash_text_constant(text, n));
}

struct hash_table {
  void** ht_vec;            // slots: null, hash_deleted_item, or an item
  uint32_t* ht_hashes;      // beside each slot, the primary hash of its item
  uint64_t ht_size;         // always a power of two
  uint64_t ht_capacity;     // fill at which the next rehash doubles the size
  uint64_t ht_fill;         // slots holding items
  uint64_t ht_empty_slots;  // null slots (deleted markers are not empty)
  uint64_t ht_collisions;   // probes that met a live non-matching item
  uint64_t ht_lookups;      // calls of hash_find_slot
  uint32_t ht_rehashes;     // growths and same-size purges
  // Nonzero: the keys are hashed names (see hash_init_named), and the two
  // hash functions hash stored items.
  uint32_t ht_named;
  // Nonzero while the counters may be printed (-p): every lookup is then
  // made, and counted as the algorithms describe. hash_init sets it; a
  // table's owner clears it where they never will be, and then a lookup
  // that could only change the counters may be skipped or merged.
  uint32_t ht_shown;
  hash_func_t ht_hash_1;  // primary hash: the probe start
  hash_func_t ht_hash_2;  // secondary hash: the (odd) probe step
  hash_cmp_func_t ht_compare;
};
// A probe compares a key with an item only when the primary hash beside
// the item's slot is the key's; growth takes the hashes from there instead
// of hashing the items again. A lookup that ends at a vacant slot leaves
// the key's primary hash beside it, for the insertion that may follow:
// beside a vacant slot nothing is read.

// The marker of a removed item; its value is its own unique address.
extern void* hash_deleted_item;
inline bool hash_vacant(const void* item) {
  return item == nullptr || item == hash_deleted_item;
}

// The smallest power of two strictly greater than n.
uint64_t round_up_2(uint64_t n);

// Creation and release. A table's slot vector is allocated once here and
// replaced only by rehashing.
void hash_init(hash_table* ht, uint64_t size, hash_func_t hash_1,
               hash_func_t hash_2, hash_cmp_func_t hash_cmp);
// A table whose keys are hashed names (const hashed_name*) and whose items
// are the caller's records: a lookup probes with the key's hashes as given
// and compares (key, item) with hash_cmp. item_hash_2 gives the secondary
// hash of a stored item, for the probe step of growth; the table keeps
// the primary one beside each slot. hash_insert and hash_delete, which
// take an item for a key, are not for such a table.
void hash_init_named(hash_table* ht, uint64_t size, hash_func_t item_hash_2,
                     hash_cmp_func_t hash_cmp);
void hash_load(hash_table* ht, void* item_table, uint64_t cardinality,
               size_t size);
void hash_free_items(hash_table* ht);
void hash_delete_items(hash_table* ht);
void hash_free(hash_table* ht, int free_items);

// Lookup and insertion: find the slot, then insert at it, with no other
// lookup or change of the table in between.
void** hash_find_slot(hash_table* ht, const void* key);
void* hash_find_item(hash_table* ht, const void* key);
void* hash_insert(hash_table* ht, const void* item);
void** hash_insert_at(hash_table* ht, const void* item, void** slot);
void* hash_delete(hash_table* ht, const void* item);
void* hash_delete_at(hash_table* ht, void** slot);

// Iteration in slot order.
void hash_map(hash_table* ht, hash_map_func_t map);
void hash_map_arg(hash_table* ht, hash_map_arg_func_t map, void* arg);
// The items in slot order, null-terminated, sorted when compare is given;
// allocates the vector when none is passed (the caller frees it).
void** hash_dump(hash_table* ht, void** vector_0, qsort_cmp_t compare);
void hash_print_stats(hash_table* ht, FILE* out_file);

// The shared text hashes and comparisons. Each goes through
// hash_text_bytes, the one loop over the bytes.
uint64_t hash_text_1(const char* text);
uint64_t hash_text_2(const char* text);
uint64_t hash_text_n_1(const char* text, size_t n);
uint64_t hash_text_n_2(const char* text, size_t n);
// Both hashes of a NUL-terminated text: hash_text_1 and hash_text_2.
text_hashes hash_text_pair(const char* text);
// Both counted hashes at once: hash_text_n_1 and hash_text_n_2.
text_hashes hash_text_pair_n(const char* text, size_t n);
// Tells the text hashes the hashes and length of a text that stays
// unchanged at that address for the rest of the process (a copy in the
// string cache), so that hashing it again right after costs nothing.
void hash_text_remember(const char* text, size_t length, const text_hashes& h);
int compare_text(const char* a, const char* b);
int compare_text_n(const char* a, const char* b, size_t n);

// A two-bit filter of 64-bit keys: a clear bit at either of a key's two
// positions says that the key was never added. Sized for at least 16 bits
// per key, it counts as full at 8; keys cannot be taken out.
struct key_filter {
  uint64_t* bits;  // null until sized
  unsigned shift;  // 64 minus the log2 of the number of bits
  uint64_t count;  // keys added since it was sized
  uint64_t room;   // keys it takes before it is full
};
// Makes f an empty filter of at least 2^min_log2 bits for at least keys keys.
void key_filter_size(key_filter* f, uint64_t keys, unsigned min_log2);
// Releases the bits; f is then unsized.
void key_filter_free(key_filter* f);
inline uint64_t key_filter_mix(uint64_t key) {
  return key * 0x9E3779B97F4A7C15ull;
}
inline void key_filter_add(key_filter* f, uint64_t key) {
  uint64_t k = key_filter_mix(key);
  uint64_t i = k >> f->shift;
  uint64_t j = (k * 0xC2B2AE3D27D4EB4Full) >> f->shift;
  f->bits[i / 64] |= uint64_t{1} << (i % 64);
  f->bits[j / 64] |= uint64_t{1} << (j % 64);
  ++f->count;
}
// False when key was surely never added to the sized filter f; the second
// position is computed only when the first bit is set.
inline bool key_filter_may_hold(const key_filter* f, uint64_t key) {
  uint64_t k = key_filter_mix(key);
  uint64_t i = k >> f->shift;
  if ((f->bits[i / 64] >> (i % 64) & 1) == 0) return false;
  uint64_t j = (k * 0xC2B2AE3D27D4EB4Full) >> f->shift;
  return (f->bits[j / 64] >> (j % 64) & 1) != 0;
}
inline bool key_filter_full(const key_filter* f) { return f->count >= f->room; }

// The pairs of first and last bytes of a set of names, one bit of 1,024
// for each pair (a few pairs share a bit): a name whose pair has a clear
// bit is surely not in the set. Zeroed, it is the empty set; names cannot
// be taken out. name_bytes_growth counts the bits that every such set has
// gained: while it stays the same, every answer of every set stays the
// same.
struct name_bytes {
  uint64_t bits[16];
};
extern uint64_t name_bytes_growth;
inline unsigned name_bytes_bit(unsigned char first, unsigned char last) {
  return ((unsigned{first} << 8 | last) * 40503u >> 6) & 1023u;
}
inline void name_bytes_add(name_bytes* b, unsigned char first,
                           unsigned char last) {
  const unsigned i = name_bytes_bit(first, last);
  const uint64_t bit = uint64_t{1} << (i % 64);
  if ((b->bits[i / 64] & bit) == 0) ++name_bytes_growth;
  b->bits[i / 64] |= bit;
}
inline bool name_bytes_may_hold(const name_bytes* b, unsigned char first,
                                unsigned char last) {
  const unsigned i = name_bytes_bit(first, last);
  return (b->bits[i / 64] >> (i % 64) & 1) != 0;
}

}  // namespace vark

#endif  // VARK_HASH_H
