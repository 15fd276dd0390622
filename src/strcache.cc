// strcache.cc: the string cache. Interns texts for the life of the process
// in large buffers that are never freed, so equal texts share one address
// and cached names can be compared by pointer.
#include <algorithm>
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

using free_key = std::pair<size_t, uint64_t>;  // free space, reversed seq

// ---------------------------------------------------------------------------
// Module state

// The buffers and the table of every cached string, which only grow.
size_t bufsize = 8176;                // storage of new buffers; only ever grows
struct strcache* strcache = nullptr;  // newest buffer first
uint64_t next_seq;                    // the seq of the next buffer
hash_table strings;                   // every cached string, by its text
uint64_t total_adds = 0;              // add requests, hits and misses

// Indexes over the buffer list, kept in step with it, so that neither
// choosing a buffer nor recognising a cached pointer walks every buffer.
// by_free orders the older buffers that still have room by free space, the
// newest first among equals (the order of the best-fit choice); the newest
// buffer, which takes nearly every string, stays out of it, so that
// filling it changes no index. by_free_most is the largest free space in
// by_free (0 when it is empty), so that most texts rule the older buffers
// out without a walk down the tree. by_address holds every buffer by the
// address of its storage: the buffer that may hold a text is the last one
// that starts at or before it (addresses of distinct blocks are compared
// as numbers).
std::map<free_key, struct strcache*>* by_free;
size_t by_free_most;
struct strcache** by_address;
size_t buffers;  // in by_address
size_t by_address_room;

void note_by_free() {
  by_free_most = by_free->empty() ? 0 : by_free->rbegin()->first.first;
}

free_key key_of(const struct strcache* sc) {
  return {sc->bytesfree, UINT64_MAX - sc->seq};
}

char* buffer_of(struct strcache* sc) { return reinterpret_cast<char*>(sc + 1); }

uintptr_t address_of(const void* p) { return reinterpret_cast<uintptr_t>(p); }

void enter_by_address(struct strcache* sc) {
  if (buffers == by_address_room) {
    by_address_room = by_address_room == 0 ? 16 : size_mul(by_address_room, 2);
    by_address = static_cast<struct strcache**>(
        xrealloc(by_address, size_mul(by_address_room, sizeof *by_address)));
  }
  size_t i = buffers++;
  for (; i > 0 && address_of(by_address[i - 1]) > address_of(sc); --i)
    by_address[i] = by_address[i - 1];
  by_address[i] = sc;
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
  enter_by_address(sc);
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

bool strcache_listed() { return strings.ht_shown != 0; }

void strcache_unlisted() { strings.ht_shown = 0; }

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

// 1 when text points into the used part of some buffer, else 0.
int strcache_iscached(const char* text) {
  struct strcache** end = by_address + buffers;
  struct strcache** after = std::upper_bound(
      by_address, end, text, [](const char* t, struct strcache* sc) {
        return address_of(t) < address_of(buffer_of(sc));
      });
  return after != by_address && holds(after[-1], text) ? 1 : 0;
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
