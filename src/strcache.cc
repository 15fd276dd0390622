// strcache.cc: the string cache. Interns texts for the life of the process
// in large buffers that are never freed, so equal texts share one address
// and cached names can be compared by pointer.
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "hash.h"
#include "vark.h"

namespace vark {

namespace {

// One storage block: this header, then bufsize bytes (at the time it was
// made) of strings, each followed by its NUL, back to back.
struct strcache {
  struct strcache* next;  // the next older buffer, or null
  char* end;              // first free byte
  size_t count;           // strings stored here
  size_t bytesfree;       // bytes left after end
  uint64_t seq;           // creation order: higher is newer
};

// Indexes over the buffer list, so that neither choosing a buffer nor
// recognising a cached pointer walks every buffer. by_free orders the
// older buffers that still have room by free space, the newest first among
// equals (the order of the best-fit choice); the newest buffer, which
// takes nearly every string, stays out of it, so that filling it changes
// no index. The chunk index (below) finds the buffer holding an address.
using free_key = std::pair<size_t, uint64_t>;
std::map<free_key, struct strcache*>* by_free;
uint64_t next_seq;
// The largest free space in by_free (0 when it is empty), kept up to date
// with it so that most texts rule the older buffers out without a walk
// down the tree.
size_t by_free_most;

void note_by_free() {
  by_free_most = by_free->empty() ? 0 : by_free->rbegin()->first.first;
}

free_key key_of(const struct strcache* sc) {
  return {sc->bytesfree, UINT64_MAX - sc->seq};
}

size_t bufsize = 8176;                // storage of new buffers; only ever grows
struct strcache* strcache = nullptr;  // newest buffer first
uint64_t total_adds = 0;              // add requests, hits and misses
hash_table strings;                   // every cached string, by its text
struct strcache* last_holder;         // last buffer strcache_iscached found

char* buffer_of(struct strcache* sc) { return reinterpret_cast<char*>(sc + 1); }

// The buffers by the aligned chunks of address space their storage
// overlaps: an open-addressing table (linear probing, at most half full)
// from a chunk's number to the buffers in it. Storage is longer than a
// chunk and buffers never overlap, so at most two buffers share a chunk:
// one ending in it and one starting in it.
constexpr unsigned chunk_shift = 12;
static_assert(8176 > (size_t{1} << chunk_shift));

struct chunk_entry {
  uintptr_t chunk;           // the chunk's number plus one; 0: unused
  struct strcache* held[2];  // the buffers overlapping it, null when fewer
};

struct chunk_index {
  chunk_entry* slots;  // null until the first buffer is made
  size_t log2;         // the table has 2^log2 entries
  size_t used;         // entries in use
};
chunk_index chunks;

// The entry of the chunk key (number plus one), or the unused entry where
// it would go. Buffers made one after another mostly lie side by side, so
// the low bits of the chunk number place their chunks in a row.
chunk_entry* chunk_slot(const chunk_index& ix, uintptr_t key) {
  size_t mask = (size_t{1} << ix.log2) - 1;
  for (size_t i = key & mask;; i = (i + 1) & mask) {
    chunk_entry* e = &ix.slots[i];
    if (e->chunk == key || e->chunk == 0) return e;
  }
}

void chunk_grow() {
  chunk_index grown{nullptr, chunks.slots == nullptr ? 6 : chunks.log2 + 1,
                    chunks.used};
  grown.slots = static_cast<chunk_entry*>(
      xcalloc(size_mul(size_t{1} << grown.log2, sizeof(chunk_entry))));
  if (chunks.slots != nullptr) {
    for (size_t i = 0; i < (size_t{1} << chunks.log2); ++i)
      if (chunks.slots[i].chunk != 0)
        *chunk_slot(grown, chunks.slots[i].chunk) = chunks.slots[i];
    free(chunks.slots);
  }
  chunks = grown;
}

// Enters the buffer sc, whose storage is size bytes long, under every
// chunk its storage overlaps.
void chunk_enter(struct strcache* sc, size_t size) {
  uintptr_t first = reinterpret_cast<uintptr_t>(buffer_of(sc)) >> chunk_shift;
  uintptr_t last =
      (reinterpret_cast<uintptr_t>(buffer_of(sc)) + size - 1) >> chunk_shift;
  for (uintptr_t c = first; c <= last; ++c) {
    if (chunks.slots == nullptr ||
        2 * (chunks.used + 1) > (size_t{1} << chunks.log2))
      chunk_grow();
    chunk_entry* e = chunk_slot(chunks, c + 1);
    if (e->chunk == 0) {
      e->chunk = c + 1;
      ++chunks.used;
    }
    e->held[e->held[0] == nullptr ? 0 : 1] = sc;
  }
}

// Whether text lies in the used part of sc.
bool holds(struct strcache* sc, const char* text) {
  return sc != nullptr && text >= buffer_of(sc) && text < sc->end;
}

// The table's keys are hashed names, its items the cached copies.
uint64_t str_hash_2(const void* item) {
  return hash_text_2(static_cast<const char*>(item));
}
int str_hash_cmp(const void* key, const void* item) {
  return strcmp(static_cast<const hashed_name*>(key)->str(),
                static_cast<const char*>(item));
}

// Makes a new newest buffer; the one it replaces joins by_free if it has
// room left.
struct strcache* new_cache() {
  auto* sc = static_cast<struct strcache*>(
      xmalloc(size_add(sizeof(struct strcache), bufsize)));
  sc->end = buffer_of(sc);
  sc->count = 0;
  sc->bytesfree = bufsize;
  sc->seq = next_seq++;
  sc->next = strcache;
  if (strcache != nullptr && strcache->bytesfree > 0) {
    (*by_free)[key_of(strcache)] = strcache;
    note_by_free();
  }
  strcache = sc;
  chunk_enter(sc, bufsize);
  return sc;
}

char* store(struct strcache* sc, const char* text, size_t length) {
  char* copy = sc->end;
  memcpy(copy, text, length);
  copy[length] = '\0';
  sc->end += length + 1;
  sc->bytesfree -= length + 1;
  sc->count++;
  return copy;
}

// Copies length bytes of text and a NUL into the fullest buffer that can
// take them (the newest among equals), making a new buffer when none can.
const char* add_string(const char* text, size_t length) {
  if (length >= bufsize) bufsize = size_mul(length, 2);
  size_t need = length + 1;
  struct strcache* newest = strcache;
  bool newest_fits = newest != nullptr && newest->bytesfree >= need;
  // An older buffer is chosen when one fits and the newest does not, or
  // has less room than the newest (at equal room the newest wins).
  if (by_free_most >= need) {
    auto it = by_free->lower_bound(free_key{need, 0});
    if (!newest_fits || it->first.first < newest->bytesfree) {
      // The buffer's index entry is taken out and put back under its new
      // key, so that no index node is allocated or freed per string.
      auto node = by_free->extract(it);
      struct strcache* best = node.mapped();
      char* copy = store(best, text, length);
      if (best->bytesfree > 0) {
        node.key() = key_of(best);
        by_free->insert(std::move(node));
      }
      note_by_free();
      return copy;
    }
  }
  return store(newest_fits ? newest : new_cache(), text, length);
}

// The cached copy of key, made of the first copy_length bytes of its text
// (at least the key's own). The copy handed out never changes, so the text
// hashes may remember it for the table that files it next.
const char* add_copy(const hashed_name& key, size_t copy_length) {
  void** slot = hash_find_slot(&strings, &key);
  total_adds++;
  const char* copy = static_cast<const char*>(*slot);
  if (hash_vacant(copy)) {
    copy = add_string(key.str(), copy_length);
    hash_insert_at(&strings, copy, slot);
  }
  hash_text_remember(copy, key.length, key.h);
  return copy;
}

}  // namespace

// Creates the index; called once at start-up before any string is added.
void strcache_init() {
  hash_init_named(&strings, 8000, str_hash_2, str_hash_cmp);
  // Never destroyed: the cache lives until the process ends.
  if (by_free == nullptr) by_free = new std::map<free_key, struct strcache*>;
}

// The cached copy of the name: stable, read-only, shared by equal texts.
const char* strcache_add(const hashed_name& name) {
  return add_copy(name, name.length);
}

// The cached copy of the first length bytes of text. The byte at
// text[length] must be readable; it need not be a NUL. A NUL among those
// bytes ends the key, and the copy still holds all of them.
const char* strcache_add_len(const char* text, size_t length) {
  if (text[length] == '\0') {
    size_t own;
    text_hashes h = hash_text_pair_len(text, &own);
    return add_copy(hashed_name(text, own, h), length);
  }
  std::string key(text, length);
  size_t own;
  text_hashes h = hash_text_pair_len(key.c_str(), &own);
  return add_copy(hashed_name(key.c_str(), own, h), length);
}

// 1 when text points into the used part of some buffer, else 0. Texts
// asked about one after another mostly sit in the same buffer, so the
// buffer of the last positive answer is tried first.
int strcache_iscached(const char* text) {
  if (holds(last_holder, text)) return 1;
  if (chunks.slots == nullptr) return 0;
  const chunk_entry* e = chunk_slot(
      chunks, (reinterpret_cast<uintptr_t>(text) >> chunk_shift) + 1);
  for (struct strcache* sc : e->held) {
    if (holds(sc, text)) {
      last_holder = sc;
      return 1;
    }
  }
  return 0;
}

// Prints the cache statistics on standard output. The newest buffer is
// reported on its own (in parentheses); the totals cover the older ones.
void strcache_print_stats(const char* prefix) {
  size_t numbuffs = 0, numstrs = 0;
  size_t totsize = 0, maxsize = 0, minsize = bufsize;
  size_t totfree = 0, maxfree = 0, minfree = bufsize;
  size_t lastused = 0, lastfree = 0;
  if (strcache != nullptr) {
    lastused = static_cast<size_t>(strcache->end - buffer_of(strcache));
    lastfree = strcache->bytesfree;
    for (struct strcache* sc = strcache->next; sc != nullptr; sc = sc->next) {
      size_t used = static_cast<size_t>(sc->end - buffer_of(sc));
      ++numbuffs;
      numstrs += sc->count;
      totsize += used;
      if (used > maxsize) maxsize = used;
      if (used < minsize) minsize = used;
      totfree += sc->bytesfree;
      if (sc->bytesfree > maxfree) maxfree = sc->bytesfree;
      if (sc->bytesfree < minfree) minfree = sc->bytesfree;
    }
  }
  size_t avgsize = numbuffs != 0 ? totsize / numbuffs : 0;
  size_t avgfree = numbuffs != 0 ? totfree / numbuffs : 0;
  auto i = [](size_t v) { return static_cast<int>(v); };

  printf(_("\n%s # of strings in strcache: %d / lookups = %lu / hits = %lu\n"),
         prefix, i(numstrs), static_cast<unsigned long>(total_adds),
         static_cast<unsigned long>(total_adds - numstrs));
  printf(_("%s # of strcache buffers: %d (* %d B/buffer = %d B)\n"), prefix,
         i(numbuffs + 1), i(bufsize), i((numbuffs + 1) * bufsize));
  printf(_("%s strcache used: total = %d (%d) / max = %d / min = %d / avg = "
           "%d\n"),
         prefix, i(totsize), i(lastused), i(maxsize), i(minsize), i(avgsize));
  printf(_("%s strcache free: total = %d (%d) / max = %d / min = %d / avg = "
           "%d\n"),
         prefix, i(totfree), i(lastfree), i(maxfree), i(minfree), i(avgfree));
  fputs(_("\n# strcache hash-table stats:\n# "), stdout);
  hash_print_stats(&strings, stdout);
}

}  // namespace vark
