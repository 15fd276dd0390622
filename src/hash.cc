// hash.cc: open-addressing hash tables with double hashing over a
// power-of-two slot vector, and the text hashes every table is built from.
// The tables hold the callers' pointers; only hash_free_items releases them.
#include "hash.h"

#include <cstdlib>
#include <cstring>

#include "vark.h"

namespace vark {

namespace {

// A vector of n elements of the given size, zero-filled when zeroed is
// set. Running out of memory here ends the run with the table's own
// message, which carries no program prefix.
void* alloc_vector(uint64_t n, size_t size, bool zeroed = true) {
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

// Small tables (a file's variables, word sets) rarely collide and are
// many; they do without the stored hashes.
constexpr uint64_t min_hashed_size = 64;

// The side vector of digests or whole hashes is left unfilled: an element
// is read only beside a slot that holds an item, and the lookup that found
// the item's slot wrote it.
void alloc_slots(hash_table* ht) {
  ht->ht_vec = static_cast<void**>(alloc_vector(ht->ht_size, sizeof(void*)));
  if (ht->ht_keeps_hashes)
    ht->ht_full = static_cast<uint32_t*>(
        alloc_vector(ht->ht_size, sizeof(uint32_t), false));
  else if (ht->ht_size < min_hashed_size)
    ht->ht_hashes = nullptr;
  else
    ht->ht_hashes = static_cast<uint16_t*>(
        alloc_vector(ht->ht_size, sizeof(uint16_t), false));
}

// The digest kept beside a slot. Items met in one probe sequence often
// share the low bits that chose the slot, so the high half is folded in.
uint16_t digest(uint32_t h1) { return static_cast<uint16_t>(h1 ^ (h1 >> 16)); }

// What a table whose side vector holds elements of type H keeps of a
// primary hash: the digest, or the whole hash.
template <typename H>
H tag_of(uint32_t h1) {
  if constexpr (sizeof(H) == sizeof(uint16_t))
    return digest(h1);
  else
    return h1;
}

template <typename H>
H* tags_of(const hash_table* ht) {
  if constexpr (sizeof(H) == sizeof(uint16_t))
    return ht->ht_hashes;
  else
    return ht->ht_full;
}

// The probe of hash_find_slot for a key whose primary hash is known, and
// whose secondary hash is too when h2 is not null; hashed says whether the
// table keeps digests or whole hashes (of type H), clean that it holds no
// deleted markers (none since its last rehash, as most tables never
// delete). The table's fields are read once: the caller's hash and compare
// functions never change the table they serve.
template <bool hashed, bool clean, typename H = uint16_t>
[[gnu::always_inline]] inline void** probe_slots(hash_table* ht,
                                                 const void* key, uint32_t h1,
                                                 const uint32_t* h2) {
  void** const vec = ht->ht_vec;
  H* const hashes = tags_of<H>(ht);
  const uint64_t mask = ht->ht_size - 1;
  const H d = tag_of<H>(h1);
  auto matches = [&](uint64_t i, const void* item) {
    if (hashed && hashes[i] != d) return false;
    return item == key || ht->ht_compare(key, item) == 0;
  };
  ht->ht_lookups++;
  uint32_t probe = h1;
  uint64_t i = probe & mask;
  void* item = vec[i];
  if (item == nullptr) {
    if (hashed) hashes[i] = d;
    return &vec[i];
  }
  void** deleted_slot = nullptr;
  uint64_t collisions = 0;
  if (!clean && item == hash_deleted_item) {
    deleted_slot = &vec[i];
  } else if (matches(i, item)) {
    return &vec[i];
  } else {
    collisions = 1;
  }
  const uint32_t step =
      (h2 != nullptr ? *h2 : static_cast<uint32_t>(ht->ht_hash_2(key))) | 1u;
  void** found;
  for (;;) {
    probe += step;
    i = probe & mask;
    item = vec[i];
    if (item == nullptr) {
      found = deleted_slot != nullptr ? deleted_slot : &vec[i];
      if (hashed) hashes[found - vec] = d;
      break;
    }
    if (!clean && item == hash_deleted_item) {
      if (deleted_slot == nullptr) deleted_slot = &vec[i];
    } else if (matches(i, item)) {
      found = &vec[i];
      break;
    } else {
      ++collisions;
    }
  }
  ht->ht_collisions += collisions;
  return found;
}

[[gnu::always_inline]] inline void** find_slot(hash_table* ht, const void* key,
                                               uint32_t h1,
                                               const uint32_t* h2 = nullptr) {
  if (ht->ht_hashes == nullptr)
    return probe_slots<false, false>(ht, key, h1, h2);
  // Slots that are neither null nor filled hold deleted markers.
  bool clean = ht->ht_fill + ht->ht_empty_slots == ht->ht_size;
  if (ht->ht_keeps_hashes)
    return clean ? probe_slots<true, true, uint32_t>(ht, key, h1, h2)
                 : probe_slots<true, false, uint32_t>(ht, key, h1, h2);
  if (clean) return probe_slots<true, true>(ht, key, h1, h2);
  return probe_slots<true, false>(ht, key, h1, h2);
}

// The rest of find_slot_known's probe from the slot probe & mask, whose
// digest (or whole hash) matches, with the collisions met before it.
template <typename H>
[[gnu::noinline]] void** probe_known_from(hash_table* ht, const void* key,
                                          uint32_t h1, uint32_t step,
                                          uint32_t probe, uint64_t collisions) {
  void** const vec = ht->ht_vec;
  H* const hashes = tags_of<H>(ht);
  const uint64_t mask = ht->ht_size - 1;
  const H d = tag_of<H>(h1);
  void** found;
  for (;;) {
    uint64_t i = probe & mask;
    void* item = vec[i];
    if (item == nullptr) hashes[i] = d;
    if (item == nullptr ||
        (hashes[i] == d && (item == key || ht->ht_compare(key, item) == 0))) {
      found = &vec[i];
      break;
    }
    ++collisions;
    probe += step;
  }
  ht->ht_lookups++;
  ht->ht_collisions += collisions;
  return found;
}

// find_slot out of line, so that callers of find_slot_known save no
// registers for it.
[[gnu::noinline]] void** probe_fully(hash_table* ht, const void* key,
                                     uint32_t h1, uint32_t h2) {
  return find_slot(ht, key, h1, &h2);
}

// find_slot for a key whose two hashes are known. In a table with digests
// and no deleted markers, the slots up to the first null one or the first
// whose digest matches need no call: the probe runs here without the
// register saving that calls of the compare function cost, and goes on out
// of line only from a slot that needs a comparison.
template <typename H>
[[gnu::always_inline]] inline void** scan_known(hash_table* ht, const void* key,
                                                uint32_t h1, uint32_t h2) {
  H* const hashes = tags_of<H>(ht);
  void** const vec = ht->ht_vec;
  const uint64_t mask = ht->ht_size - 1;
  const H d = tag_of<H>(h1);
  const uint32_t step = h2 | 1u;
  uint32_t probe = h1;
  uint64_t collisions = 0;
  for (;;) {
    uint64_t i = probe & mask;
    if (vec[i] == nullptr) {
      hashes[i] = d;
      ht->ht_lookups++;
      ht->ht_collisions += collisions;
      return &vec[i];
    }
    if (hashes[i] == d)
      return probe_known_from<H>(ht, key, h1, step, probe, collisions);
    ++collisions;
    probe += step;
  }
}

[[gnu::always_inline]] inline void** find_slot_known(hash_table* ht,
                                                     const void* key,
                                                     uint32_t h1, uint32_t h2) {
  if (ht->ht_hashes == nullptr ||
      ht->ht_fill + ht->ht_empty_slots != ht->ht_size)
    return probe_fully(ht, key, h1, h2);
  if (ht->ht_keeps_hashes) return scan_known<uint32_t>(ht, key, h1, h2);
  return scan_known<uint16_t>(ht, key, h1, h2);
}

// The probe of a lookup in a table whose keys are its items, out of line
// so that the lookups of named tables save no registers for it.
[[gnu::noinline]] void** find_plain(hash_table* ht, const void* key) {
  return find_slot(ht, key, static_cast<uint32_t>(ht->ht_hash_1(key)));
}

// The probe of a lookup: with the hashes a named table's key carries, or
// with the table's functions of the key.
[[gnu::always_inline]] inline void** find_key(hash_table* ht, const void* key) {
  if (!ht->ht_named) return find_plain(ht, key);
  const text_hashes& h = static_cast<const hashed_name*>(key)->h;
  return find_slot_known(ht, key, static_cast<uint32_t>(h.h1),
                         static_cast<uint32_t>(h.h2));
}

uint64_t capacity_of(uint64_t size) { return size - size / 16; }

// The last stamp given to a table.
uint64_t last_stamp;

inline void restamp(hash_table* ht) { ht->ht_stamp = ++last_stamp; }

// Where a move takes an item's primary hash from: the old vector's whole
// hashes, or the primary hash function.
enum class move_source { kept, hash_1 };
// What the new vector keeps beside a slot.
enum class move_tags { full, digest, none };

// The moving loop of rehash for one kind of table, the choices made once:
// puts each live item of old_vec (old_size slots, old_full their whole
// hashes for a kept source) into the table's fresh vector, and returns the
// collisions met.
template <move_source source, move_tags tags>
uint64_t move_items(hash_table* ht, void* const* old_vec, uint64_t old_size,
                    const uint32_t* old_full) {
  void** const vec = ht->ht_vec;
  const uint64_t mask = ht->ht_size - 1;
  uint32_t* const full = ht->ht_full;
  uint16_t* const digests = ht->ht_hashes;
  uint64_t collisions = 0;
  for (uint64_t i = 0; i < old_size; ++i) {
    void* item = old_vec[i];
    if (hash_vacant(item)) continue;
    uint32_t h1;
    if constexpr (source == move_source::kept)
      h1 = old_full[i];
    else
      h1 = static_cast<uint32_t>(ht->ht_hash_1(item));
    uint32_t probe = h1;
    uint64_t j = probe & mask;
    if (vec[j] != nullptr) {
      const uint32_t step = static_cast<uint32_t>(ht->ht_hash_2(item)) | 1u;
      do {
        ++collisions;
        probe += step;
        j = probe & mask;
      } while (vec[j] != nullptr);
    }
    vec[j] = item;
    if constexpr (tags == move_tags::full)
      full[j] = h1;
    else if constexpr (tags == move_tags::digest)
      digests[j] = digest(h1);
  }
  return collisions;
}

template <move_source source>
uint64_t move_items_to(hash_table* ht, void* const* old_vec, uint64_t old_size,
                       const uint32_t* old_full) {
  if (ht->ht_hashes == nullptr)
    return move_items<source, move_tags::none>(ht, old_vec, old_size, old_full);
  if (ht->ht_keeps_hashes)
    return move_items<source, move_tags::full>(ht, old_vec, old_size, old_full);
  return move_items<source, move_tags::digest>(ht, old_vec, old_size, old_full);
}

// Moves every live item into a fresh vector, doubling the size when the
// table is at capacity; otherwise only the deleted markers go. Each move
// counts as the lookup that finds the item's new slot, as inserting it
// would, with a collision for every item met on the way; the items are
// distinct, so none of them matches another and the probe stops at the
// first null slot without comparing keys. A table that keeps whole hashes
// hashes an item only when its first slot is taken, for the step.
void rehash(hash_table* ht) {
  void** old_vec = ht->ht_vec;
  uint64_t old_size = ht->ht_size;
  const uint32_t* old_full = ht->ht_keeps_hashes ? ht->ht_full : nullptr;
  void* old_tags = ht->ht_hashes;
  if (ht->ht_fill >= ht->ht_capacity) {
    if (ht->ht_size > UINT64_MAX / 2) out_of_memory();
    ht->ht_size *= 2;
    ht->ht_capacity = capacity_of(ht->ht_size);
  }
  ht->ht_rehashes++;
  restamp(ht);
  // Digests are not needed for the move: they go before the new vectors
  // come.
  if (old_full == nullptr) {
    free(old_tags);
    old_tags = nullptr;
  }
  alloc_slots(ht);
  ht->ht_empty_slots = ht->ht_size - ht->ht_fill;
  uint64_t collisions;
  if (old_full != nullptr)
    collisions =
        move_items_to<move_source::kept>(ht, old_vec, old_size, old_full);
  else
    collisions =
        move_items_to<move_source::hash_1>(ht, old_vec, old_size, old_full);
  // Every live item moved: as many as the table holds.
  ht->ht_lookups += ht->ht_fill;
  ht->ht_collisions += collisions;
  free(old_tags);
  free(old_vec);
}

// Rehashes the table after the insertion of item, whose primary hash is
// h1, and finds the item's new slot, counted as the lookup hash_find_slot
// would make for it: the items met on the way are those its move met, as
// none of them matches it. The probe tests identity only, since the item
// is no key of a named table. Out of line, so that the common insertion
// saves no registers for it.
[[gnu::noinline]] void** rehash_and_find(hash_table* ht, const void* item,
                                         uint32_t h1) {
  rehash(ht);
  void** const vec = ht->ht_vec;
  const uint64_t mask = ht->ht_size - 1;
  ht->ht_lookups++;
  uint32_t probe = h1;
  if (vec[probe & mask] == item) return &vec[probe & mask];
  const uint32_t step = static_cast<uint32_t>(ht->ht_hash_2(item)) | 1u;
  do {
    ht->ht_collisions++;
    probe += step;
  } while (vec[probe & mask] != item);
  return &vec[probe & mask];
}

// The terms of a run of at most hash_packed_bytes bytes are summed in one
// word (hash.h) and moved into the hashes at its end.
constexpr auto& pow_pair = hash_pow_pair;
constexpr unsigned run_bytes = hash_packed_bytes;

// Moves the sums of a run of products into the hashes.
inline void add_run(text_hashes* h, uint64_t run) {
  h->h1 += run & 0xffffffffu;
  h->h2 += run >> 32;
}

// The terms of the four bytes at p, each with the byte after it, added to
// *run; *c holds p[0] and becomes p[4].
[[gnu::always_inline]] inline void add_four_terms(const unsigned char* p,
                                                  uint64_t* c, uint64_t* run) {
  uint64_t n1 = p[1];
  *run += *c * pow_pair.v[n1];
  uint64_t n2 = p[2];
  *run += n1 * pow_pair.v[n2];
  uint64_t n3 = p[3];
  *run += n2 * pow_pair.v[n3];
  *c = p[4];
  *run += n3 * pow_pair.v[*c];
}

// The terms of the n bytes at p, each with the byte after it (so p[n] is
// read), added to h.
void add_terms(text_hashes* h, const unsigned char* p, size_t n) {
  uint64_t c = p[0];
  while (n != 0) {
    size_t k = n < run_bytes ? n : run_bytes;
    n -= k;
    uint64_t run = 0;
    for (; k >= 4; k -= 4, p += 4) {
      add_four_terms(p, &c, &run);
    }
    for (; k != 0; --k) {
      uint64_t next = *++p;
      run += c * pow_pair.v[next];
      c = next;
    }
    add_run(h, run);
  }
}

// Four terms of the text at p, whose first byte *c is not NUL, added to
// *run; false when a NUL ends the text within p[1..4]. Else *c becomes
// p[4].
[[gnu::always_inline]] inline bool add_four(const unsigned char* p, uint64_t* c,
                                            uint64_t* run) {
  uint64_t n = p[1];
  *run += *c * pow_pair.v[n];
  if (n == 0) return false;
  uint64_t m = p[2];
  *run += n * pow_pair.v[m];
  if (m == 0) return false;
  n = p[3];
  *run += m * pow_pair.v[n];
  if (n == 0) return false;
  m = p[4];
  *run += n * pow_pair.v[m];
  *c = m;
  return m != 0;
}

// Both hashes of the text at p up to its NUL or its first n bytes,
// whichever ends first; p[n] is never read.
text_hashes bounded_pair(const unsigned char* p, size_t n) {
  text_hashes h = {0, 0};
  uint64_t c = n != 0 ? p[0] : 0;
  if (c == 0) return h;
  uint64_t run = 0;
  unsigned turns = run_bytes / 4;
  // Whole turns while p[4] is inside the count.
  for (; n > 4; n -= 4, p += 4) {
    if (!add_four(p, &c, &run)) {
      add_run(&h, run);
      return h;
    }
    if (--turns == 0) {
      add_run(&h, run);
      run = 0;
      turns = run_bytes / 4;
    }
  }
  for (; n > 1; --n, ++p) {
    uint64_t next = p[1];
    run += c * pow_pair.v[next];
    if (next == 0) {
      add_run(&h, run);
      return h;
    }
    c = next;
  }
  run += c * pow_pair.v[0];  // the last byte of the count
  add_run(&h, run);
  return h;
}

// Both hashes of the NUL-terminated text at p, and its length: one pass
// that looks at each byte once, four bytes a turn.
text_hashes terminated_pair(const unsigned char* p, size_t* length) {
  const unsigned char* start = p;
  text_hashes h = {0, 0};
  uint64_t c = p[0];
  if (c != 0) {
    uint64_t run = 0;
    unsigned turns = run_bytes / 4;
    for (;;) {
      uint64_t n = p[1];
      run += c * pow_pair.v[n];
      if (n == 0) {
        p += 1;
        break;
      }
      c = p[2];
      run += n * pow_pair.v[c];
      if (c == 0) {
        p += 2;
        break;
      }
      n = p[3];
      run += c * pow_pair.v[n];
      if (n == 0) {
        p += 3;
        break;
      }
      c = p[4];
      run += n * pow_pair.v[c];
      p += 4;
      if (c == 0) break;
      if (--turns == 0) {
        add_run(&h, run);
        run = 0;
        turns = run_bytes / 4;
      }
    }
    add_run(&h, run);
  }
  *length = static_cast<size_t>(p - start);
  return h;
}

// Texts the string cache handed out, with their hashes and lengths, in a
// small direct-mapped memory by address. Cached texts never change and are
// never freed, so what is remembered for an address stays true: a name
// read from a varkfile is cached and then filed in the file table and
// looked up again and again, each time hashed once more, and twice at a
// collision. Texts shorter than 256 bytes are remembered, their hashes and
// length packed in one word: the primary hash is then below 2^31
// (255 * 255 << 15), the secondary one below 2^23 (255 * 255 << 7).
struct remembered_text {
  const char* text;  // null: nothing remembered here
  uint64_t packed;   // h1, h2 << 31, length << 54
};
constexpr size_t remembered_slots = 32768;
constexpr size_t remembered_length = 256;
remembered_text remembered[remembered_slots];

text_hashes unpack(uint64_t packed) {
  return {packed & ((uint64_t{1} << 31) - 1),
          (packed >> 31) & ((uint64_t{1} << 23) - 1)};
}

remembered_text& remembered_for(const char* text) {
  return remembered[(reinterpret_cast<uintptr_t>(text) >> 2) %
                    remembered_slots];
}

const unsigned char* bytes_of(const char* text) {
  return reinterpret_cast<const unsigned char*>(text);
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
  ht->ht_keeps_hashes = 0;
  ht->ht_named = 0;
  alloc_slots(ht);
  ht->ht_capacity = capacity_of(ht->ht_size);
  ht->ht_fill = 0;
  ht->ht_collisions = 0;
  ht->ht_lookups = 0;
  ht->ht_rehashes = 0;
  ht->ht_hash_1 = hash_1;
  ht->ht_hash_2 = hash_2;
  ht->ht_compare = hash_cmp;
  restamp(ht);
}

void hash_init_named(hash_table* ht, uint64_t size, hash_func_t item_hash_2,
                     hash_cmp_func_t hash_cmp) {
  // Whatever its size, the table keeps the primary hashes beside the
  // slots: no function gives the primary hash of an item.
  hash_init(ht, size, nullptr, item_hash_2, hash_cmp);
  free(ht->ht_hashes);
  ht->ht_keeps_hashes = 1;
  ht->ht_named = 1;
  ht->ht_full = static_cast<uint32_t*>(
      alloc_vector(ht->ht_size, sizeof(uint32_t), false));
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
  restamp(ht);
}

void hash_delete_items(hash_table* ht) {
  for (uint64_t i = 0; i < ht->ht_size; ++i) ht->ht_vec[i] = nullptr;
  ht->ht_fill = 0;
  ht->ht_collisions = 0;
  ht->ht_lookups = 0;
  ht->ht_rehashes = 0;
  ht->ht_empty_slots = ht->ht_size;
  restamp(ht);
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
  restamp(ht);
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
  restamp(ht);
  // A table too small to have a reserve of null slots would otherwise be
  // able to fill up completely, and a search on it would never end.
  if (ht->ht_empty_slots < ht->ht_size - ht->ht_capacity ||
      ht->ht_empty_slots == 0) {
    // The lookup that found the slot left the whole primary hash beside
    // it in a table that keeps them, the only kind a named table is.
    uint32_t h1 = ht->ht_keeps_hashes
                      ? ht->ht_full[slot - ht->ht_vec]
                      : static_cast<uint32_t>(ht->ht_hash_1(item));
    return rehash_and_find(ht, item, h1);
  }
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
  restamp(ht);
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

uint64_t hash_text_1(const char* text) { return hash_text_pair(text).h1; }
uint64_t hash_text_2(const char* text) { return hash_text_pair(text).h2; }

// An empty count hashes to 0, the value of every empty NUL-terminated text,
// so that keys that compare equal always hash equal.
uint64_t hash_text_n_1(const char* text, size_t n) {
  return hash_text_pair_n(text, n).h1;
}
uint64_t hash_text_n_2(const char* text, size_t n) {
  return hash_text_pair_n(text, n).h2;
}

text_hashes hash_text_pair(const char* text) {
  size_t length;
  return hash_text_pair_len(text, &length);
}

text_hashes hash_text_pair_len(const char* text, size_t* length) {
  const remembered_text& r = remembered_for(text);
  if (text == r.text) {
    *length = r.packed >> 54;
    return unpack(r.packed);
  }
  return terminated_pair(bytes_of(text), length);
}

text_hashes hash_text_pair_sized(const char* text, size_t length) {
  // Each byte's term takes the byte after it, the NUL for the last one.
  text_hashes h = {0, 0};
  if (length > run_bytes) {
    add_terms(&h, bytes_of(text), length);
    return h;
  }
  // One run, four terms a turn, then the last three at most.
  const unsigned char* p = bytes_of(text);
  uint64_t run = 0;
  uint64_t c = p[0];
  size_t k = length;
  for (; k >= 4; k -= 4, p += 4) {
    add_four_terms(p, &c, &run);
  }
  if (k >= 2) {
    uint64_t n1 = p[1];
    run += c * pow_pair.v[n1];
    c = p[2];
    run += n1 * pow_pair.v[c];
    k -= 2;
  }
  if (k != 0) run += c * pow_pair.v[0];
  add_run(&h, run);
  return h;
}

void hash_text_remember(const char* text, size_t length, const text_hashes& h) {
  if (length >= remembered_length) return;
  remembered_for(text) = {text, h.h1 | h.h2 << 31 | uint64_t{length} << 54};
}

text_hashes hash_text_pair_n(const char* text, size_t n) {
  // A count that reaches a remembered text's NUL hashes the whole text.
  const remembered_text& r = remembered_for(text);
  if (text == r.text && n >= r.packed >> 54) return unpack(r.packed);
  return bounded_pair(bytes_of(text), n);
}

text_hashes hash_text_pair_open(const char* text, size_t n) {
  text_hashes h = {0, 0};
  if (n <= 1) return h;
  size_t k = n - 1;
  if (k > run_bytes) {
    add_terms(&h, bytes_of(text), k);
    return h;
  }
  // One run, two terms a turn: the short heads of names need no more.
  const unsigned char* p = bytes_of(text);
  uint64_t run = 0;
  uint64_t c = p[0];
  for (; k >= 2; k -= 2, p += 2) {
    uint64_t next = p[1];
    run += c * pow_pair.v[next];
    c = p[2];
    run += next * pow_pair.v[c];
  }
  if (k != 0) run += c * pow_pair.v[p[1]];
  add_run(&h, run);
  return h;
}

text_hashes hash_text_join(text_hashes open_head, unsigned char head_last,
                           const char* tail, text_hashes tail_hashes) {
  uint64_t terms = head_last * pow_pair.v[static_cast<unsigned char>(tail[0])];
  return {open_head.h1 + (terms & 0xffffffffu) + tail_hashes.h1,
          open_head.h2 + (terms >> 32) + tail_hashes.h2};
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
