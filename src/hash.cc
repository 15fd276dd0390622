// hash.cc: open-addressing hash tables with double hashing over a
// power-of-two slot vector, and the text hashes every table is built from.
// The tables hold the callers' pointers; only hash_free_items releases them.
#include "hash.h"

#include <cstdlib>
#include <cstring>

#include "vark.h"

namespace vark {

// The bits every name_bytes set has gained (see hash.h).
uint64_t name_bytes_growth;

namespace {

// A vector of n elements of the given size, zero-filled when zeroed is
// set. Running out of memory here ends the run with the table's own
// message, which carries no program prefix.
void* alloc_vector(uint64_t n, size_t size, bool zeroed) {
  if (n > SIZE_MAX / size) out_of_memory();
  size_t bytes = static_cast<size_t>(n) * size;
  void* vec = zeroed ? calloc(static_cast<size_t>(n), size) : malloc(bytes);
  if (vec == nullptr) {
    fflush(stdout);
    fprintf(stderr,
            _("can't allocate %lu bytes for hash table: memory exhausted"),
            static_cast<unsigned long>(bytes));
    fflush(stderr);
    exit(2);
  }
  return vec;
}

// The vector of hashes is left unfilled: an element is read only beside a
// slot that holds an item, and the lookup that found the item's slot, or
// the growth that moved it, wrote it.
void alloc_slots(hash_table* ht) {
  ht->ht_vec =
      static_cast<void**>(alloc_vector(ht->ht_size, sizeof(void*), true));
  ht->ht_hashes = static_cast<uint32_t*>(
      alloc_vector(ht->ht_size, sizeof(uint32_t), false));
}

uint64_t capacity_of(uint64_t size) { return size - size / 16; }

// The probe of hash_find_slot for a key of primary hash h1, and of
// secondary hash *h2 when h2 is not null (else the table's function gives
// it, once, if the first slot does not settle the lookup).
void** probe(hash_table* ht, const void* key, uint32_t h1, const uint32_t* h2) {
  void** const vec = ht->ht_vec;
  uint32_t* const hashes = ht->ht_hashes;
  const uint64_t mask = ht->ht_size - 1;
  ht->ht_lookups++;
  void** deleted_slot = nullptr;
  uint32_t step = 0;
  for (uint32_t at = h1;; at += step) {
    uint64_t i = at & mask;
    void* item = vec[i];
    if (item == nullptr) {
      void** slot = deleted_slot != nullptr ? deleted_slot : &vec[i];
      hashes[slot - vec] = h1;
      return slot;
    }
    if (item == hash_deleted_item) {
      if (deleted_slot == nullptr) deleted_slot = &vec[i];
    } else if (hashes[i] == h1 &&
               (item == key || ht->ht_compare(key, item) == 0)) {
      return &vec[i];
    } else {
      ht->ht_collisions++;
    }
    if (step == 0)
      step = (h2 != nullptr ? *h2 : static_cast<uint32_t>(ht->ht_hash_2(key))) |
             1u;
  }
}

// The probe of a lookup: with the hashes a named table's key carries, or
// with the table's functions of the key.
void** find_key(hash_table* ht, const void* key) {
  if (!ht->ht_named)
    return probe(ht, key, static_cast<uint32_t>(ht->ht_hash_1(key)), nullptr);
  const text_hashes& h = static_cast<const hashed_name*>(key)->h;
  uint32_t h2 = static_cast<uint32_t>(h.h2);
  return probe(ht, key, static_cast<uint32_t>(h.h1), &h2);
}

// Moves every live item into a fresh vector, doubling the size when the
// table is at capacity; otherwise only the deleted markers go. Each move
// counts as the lookup that finds the item's new slot, as inserting it
// would, with a collision for every item met on the way; the items are
// distinct, so none of them matches another and the probe stops at the
// first null slot without comparing keys. An item is hashed only when its
// first slot is taken, for the step. Returns the new slot of item, which
// is counted as the lookup of it that hash_find_slot would make: the
// items met on the way are those its move met.
void** rehash(hash_table* ht, const void* item) {
  void** old_vec = ht->ht_vec;
  uint32_t* old_hashes = ht->ht_hashes;
  uint64_t old_size = ht->ht_size;
  if (ht->ht_fill >= ht->ht_capacity) {
    if (ht->ht_size > UINT64_MAX / 2) out_of_memory();
    ht->ht_size *= 2;
    ht->ht_capacity = capacity_of(ht->ht_size);
  }
  ht->ht_rehashes++;
  alloc_slots(ht);
  ht->ht_empty_slots = ht->ht_size - ht->ht_fill;
  void** const vec = ht->ht_vec;
  const uint64_t mask = ht->ht_size - 1;
  void** found = nullptr;
  uint64_t found_collisions = 0;
  for (uint64_t i = 0; i < old_size; ++i) {
    void* moved = old_vec[i];
    if (hash_vacant(moved)) continue;
    uint32_t at = old_hashes[i];
    uint64_t collisions = 0;
    if (vec[at & mask] != nullptr) {
      const uint32_t step = static_cast<uint32_t>(ht->ht_hash_2(moved)) | 1u;
      do {
        ++collisions;
        at += step;
      } while (vec[at & mask] != nullptr);
    }
    vec[at & mask] = moved;
    ht->ht_hashes[at & mask] = old_hashes[i];
    ht->ht_collisions += collisions;
    if (moved == item) {
      found = &vec[at & mask];
      found_collisions = collisions;
    }
  }
  // Every live item moved: as many as the table holds; then the lookup of
  // the inserted item.
  ht->ht_lookups += ht->ht_fill + 1;
  ht->ht_collisions += found_collisions;
  free(old_hashes);
  free(old_vec);
  return found;
}

// The terms of a run of at most hash_packed_bytes bytes are summed in one
// word (hash.h) and moved into the hashes at its end.
void add_run(text_hashes* h, uint64_t sums) {
  h->h1 += sums & 0xffffffffu;
  h->h2 += sums >> 32;
}

// ---------------------------------------------------------------------------
// Module state: one speed memory

// Texts the string cache handed out, with their hashes and lengths, in a
// small direct-mapped memory by address. Cached texts never change and are
// never freed, so what is remembered for an address stays true: a name
// read from a varkfile is cached and then filed in the file table and
// looked up again and again, each time hashed once more, and twice at a
// collision. Texts shorter than 256 bytes are remembered, their hashes and
// length packed in one word: the primary hash is then below 2^31
// (255 * 255 << 15), the secondary one below 2^23 (255 * 255 << 7). A
// slot is used only when its text is the one asked about, so zeroing the
// memory changes no result.
struct remembered_text {
  const char* text;  // null: nothing remembered here
  uint64_t packed;   // h1, h2 << 31, length << 54
};
// The memory starts with a few slots, so that a short run (a recursive
// invocation in a small directory) touches few pages of it, and takes its
// full size, in fresh zeroed pages, once it has been told of as many texts
// as the small one has slots many times over. Forgetting what the small
// one held only costs those texts a hashing each.
constexpr size_t small_remembered_slots = 1024;
constexpr size_t remembered_slots = 32768;
constexpr size_t remembered_length = 256;
remembered_text small_remembered[small_remembered_slots];
remembered_text* remembered = small_remembered;
size_t remembered_mask = small_remembered_slots - 1;
size_t remembered_told;  // texts told while the memory is small

void grow_remembered() {
  remembered = static_cast<remembered_text*>(
      xcalloc(remembered_slots * sizeof(remembered_text)));
  remembered_mask = remembered_slots - 1;
}

text_hashes unpack(uint64_t packed) {
  return {packed & ((uint64_t{1} << 31) - 1),
          (packed >> 31) & ((uint64_t{1} << 23) - 1)};
}

remembered_text& remembered_for(const char* text) {
  return remembered[(reinterpret_cast<uintptr_t>(text) >> 2) & remembered_mask];
}

}  // namespace

void* hash_deleted_item = &hash_deleted_item;

uint64_t round_up_2(uint64_t n) {
  n |= n >> 1;
  n |= n >> 2;
  n |= n >> 4;
  n |= n >> 8;
  n |= n >> 16;
  n |= n >> 32;
  return n + 1;
}

// ---------------------------------------------------------------------------
// Creation and release

void hash_init(hash_table* ht, uint64_t size, hash_func_t hash_1,
               hash_func_t hash_2, hash_cmp_func_t hash_cmp) {
  ht->ht_size = round_up_2(size);
  if (ht->ht_size == 0) out_of_memory();  // the request had the top bit set
  ht->ht_empty_slots = ht->ht_size;
  alloc_slots(ht);
  ht->ht_capacity = capacity_of(ht->ht_size);
  ht->ht_fill = 0;
  ht->ht_collisions = 0;
  ht->ht_lookups = 0;
  ht->ht_rehashes = 0;
  ht->ht_named = 0;
  ht->ht_shown = 1;
  ht->ht_hash_1 = hash_1;
  ht->ht_hash_2 = hash_2;
  ht->ht_compare = hash_cmp;
}

void hash_init_named(hash_table* ht, uint64_t size, hash_func_t item_hash_2,
                     hash_cmp_func_t hash_cmp) {
  hash_init(ht, size, nullptr, item_hash_2, hash_cmp);
  ht->ht_named = 1;
}

void hash_load(hash_table* ht, void* item_table, uint64_t cardinality,
               size_t size) {
  char* items = static_cast<char*>(item_table);
  for (uint64_t i = 0; i < cardinality; ++i) {
    hash_insert(ht, items);
    items += size;
  }
}

void hash_free_items(hash_table* ht) {
  for (uint64_t i = 0; i < ht->ht_size; ++i) {
    if (!hash_vacant(ht->ht_vec[i])) free(ht->ht_vec[i]);
    ht->ht_vec[i] = nullptr;
  }
  ht->ht_fill = 0;
  ht->ht_empty_slots = ht->ht_size;
}

void hash_delete_items(hash_table* ht) {
  for (uint64_t i = 0; i < ht->ht_size; ++i) ht->ht_vec[i] = nullptr;
  ht->ht_fill = 0;
  ht->ht_collisions = 0;
  ht->ht_lookups = 0;
  ht->ht_rehashes = 0;
  ht->ht_empty_slots = ht->ht_size;
}

void hash_free(hash_table* ht, int free_items) {
  if (free_items) {
    hash_free_items(ht);
  } else {
    ht->ht_fill = 0;
    ht->ht_empty_slots = ht->ht_size;
  }
  free(ht->ht_vec);
  free(ht->ht_hashes);
  ht->ht_vec = nullptr;
  ht->ht_hashes = nullptr;
  ht->ht_capacity = 0;
}

// ---------------------------------------------------------------------------
// Lookup and insertion

void** hash_find_slot(hash_table* ht, const void* key) {
  return find_key(ht, key);
}

void* hash_find_item(hash_table* ht, const void* key) {
  void* item = *find_key(ht, key);
  return hash_vacant(item) ? nullptr : item;
}

void* hash_insert(hash_table* ht, const void* item) {
  void** slot = hash_find_slot(ht, item);
  void* old = *slot;
  hash_insert_at(ht, item, slot);
  return hash_vacant(old) ? nullptr : old;
}

void** hash_insert_at(hash_table* ht, const void* item, void** slot) {
  void* old = *slot;
  if (hash_vacant(old)) {
    ht->ht_fill++;
    if (old == nullptr) ht->ht_empty_slots--;
  }
  *slot = const_cast<void*>(item);
  // A table too small to have a reserve of null slots would otherwise be
  // able to fill up completely, and a search on it would never end.
  if (ht->ht_empty_slots < ht->ht_size - ht->ht_capacity ||
      ht->ht_empty_slots == 0)
    return rehash(ht, item);
  return slot;
}

void* hash_delete(hash_table* ht, const void* item) {
  return hash_delete_at(ht, hash_find_slot(ht, item));
}

void* hash_delete_at(hash_table* ht, void** slot) {
  void* item = *slot;
  if (hash_vacant(item)) return nullptr;
  *slot = hash_deleted_item;
  ht->ht_fill--;
  return item;
}

// ---------------------------------------------------------------------------
// Iteration

void hash_map(hash_table* ht, hash_map_func_t map) {
  for (uint64_t i = 0; i < ht->ht_size; ++i)
    if (!hash_vacant(ht->ht_vec[i])) map(ht->ht_vec[i]);
}

void hash_map_arg(hash_table* ht, hash_map_arg_func_t map, void* arg) {
  for (uint64_t i = 0; i < ht->ht_size; ++i)
    if (!hash_vacant(ht->ht_vec[i])) map(ht->ht_vec[i], arg);
}

void** hash_dump(hash_table* ht, void** vector_0, qsort_cmp_t compare) {
  if (vector_0 == nullptr)
    vector_0 = static_cast<void**>(
        xmalloc(size_mul(size_add(ht->ht_fill, 1), sizeof(void*))));
  void** out = vector_0;
  for (uint64_t i = 0; i < ht->ht_size; ++i)
    if (!hash_vacant(ht->ht_vec[i])) *out++ = ht->ht_vec[i];
  *out = nullptr;
  if (compare != nullptr) qsort(vector_0, ht->ht_fill, sizeof(void*), compare);
  return vector_0;
}

void hash_print_stats(hash_table* ht, FILE* out_file) {
  fprintf(out_file, _("Load=%ld/%ld=%.0f%%, "), static_cast<long>(ht->ht_fill),
          static_cast<long>(ht->ht_size),
          100.0 * static_cast<double>(ht->ht_fill) /
              static_cast<double>(ht->ht_size));
  fprintf(out_file, _("Rehash=%d, "), static_cast<int>(ht->ht_rehashes));
  double collisions = ht->ht_lookups != 0
                          ? 100.0 * static_cast<double>(ht->ht_collisions) /
                                static_cast<double>(ht->ht_lookups)
                          : 0.0;
  fprintf(out_file, _("Collisions=%ld/%ld=%.0f%%"),
          static_cast<long>(ht->ht_collisions),
          static_cast<long>(ht->ht_lookups), collisions);
}

// ---------------------------------------------------------------------------
// The shared text hashes and comparisons

text_hashes hash_text_bytes(const char* text, size_t n) {
  const char* p = text;
  text_hashes h = {0, 0};
  // Each run's last byte is followed by the next run's first, or by NUL.
  for (; n > hash_packed_bytes; p += hash_packed_bytes, n -= hash_packed_bytes)
    add_run(&h,
            hash_run_sums(p, hash_packed_bytes,
                          static_cast<unsigned char>(p[hash_packed_bytes])));
  if (n > 0) add_run(&h, hash_run_sums(p, n, 0));
  return h;
}

text_hashes hash_text_pair_len(const char* text, size_t* length) {
  const remembered_text& r = remembered_for(text);
  if (text == r.text) {
    *length = r.packed >> 54;
    return unpack(r.packed);
  }
  *length = strlen(text);
  return hash_text_bytes(text, *length);
}

text_hashes hash_text_pair(const char* text) {
  size_t length;
  return hash_text_pair_len(text, &length);
}

uint64_t hash_text_1(const char* text) { return hash_text_pair(text).h1; }
uint64_t hash_text_2(const char* text) { return hash_text_pair(text).h2; }

// A count that reaches the text's NUL hashes the whole text; an empty
// count hashes to 0, the value of every empty NUL-terminated text, so that
// keys that compare equal always hash equal.
text_hashes hash_text_pair_n(const char* text, size_t n) {
  const remembered_text& r = remembered_for(text);
  if (text == r.text && n >= r.packed >> 54) return unpack(r.packed);
  return hash_text_bytes(text, strnlen(text, n));
}

uint64_t hash_text_n_1(const char* text, size_t n) {
  return hash_text_pair_n(text, n).h1;
}
uint64_t hash_text_n_2(const char* text, size_t n) {
  return hash_text_pair_n(text, n).h2;
}

void hash_text_remember(const char* text, size_t length, const text_hashes& h) {
  if (length >= remembered_length) return;
  if (remembered == small_remembered &&
      ++remembered_told == 4 * small_remembered_slots)
    grow_remembered();
  remembered_for(text) = {text, h.h1 | h.h2 << 31 | uint64_t{length} << 54};
}

int compare_text(const char* a, const char* b) {
  return a == b ? 0 : strcmp(a, b);
}

int compare_text_n(const char* a, const char* b, size_t n) {
  return a == b ? 0 : strncmp(a, b, n);
}

// ---------------------------------------------------------------------------
// Key filters

void key_filter_size(key_filter* f, uint64_t keys, unsigned min_log2) {
  unsigned log2 = min_log2;
  while ((uint64_t{1} << log2) / 16 < keys) {
    if (log2 == 40) out_of_memory();
    ++log2;
  }
  uint64_t nbits = uint64_t{1} << log2;
  free(f->bits);
  f->bits = static_cast<uint64_t*>(
      xcalloc(static_cast<size_t>(nbits / 64) * sizeof(uint64_t)));
  f->shift = 64 - log2;
  f->count = 0;
  f->room = nbits / 8;
}

void key_filter_free(key_filter* f) {
  free(f->bits);
  *f = key_filter{};
}

}  // namespace vark
