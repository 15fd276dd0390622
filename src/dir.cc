// dir.cc: the directory cache. Each directory is opened once, read lazily
// as far as lookups need, and remembered with the names the implicit rule
// search found impossible. Wildcard expansion reads directories through the
// same cache, so both see one view of the file system.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <string>
#include <unordered_map>

#include "glob/glob.h"
#include "hash.h"
#include "vark.h"

namespace vark {

namespace {
struct dirfile;
}

// A directory read to its end ahead of the walk, by a helper thread of the
// file-time fetch (revark.cc); the cache hands its names out as it would
// those of an open stream.
struct dir_listing {
  dev_t dev;  // of the directory, from the descriptor it was read by
  ino_t ino;
  char* names;  // each entry's type byte, name and NUL, in the order read
  size_t size;  // bytes of names in use
  size_t next;  // offset of the next name to hand out
  int error;    // errno of the read that failed after the last name, or 0
};

// The impossible marks of a directory not yet entered in its dirfiles
// table, in the order they were made. A mark only adds an entry, and where
// that entry lands matters only to what walks or changes the table's slots:
// reading an entry, glob's iteration and the -p counts. Those enter the
// pending marks first, in order, and so find the table as it would be had
// each mark gone in at once; lookups ask the marks as well as the table.
// Marks are numbered from 0 in the order made: mark i lives in
// chunks[i / mark_chunk][i % mark_chunk], and those from first on are
// still pending. The index is an open-addressing set of pending numbers
// plus one (0: a free slot) by both hashes, at most half full.
struct pending_marks {
  dirfile** chunks;
  size_t chunk_room;     // pointers chunks has room for
  uint32_t total;        // marks made
  uint32_t first;        // the first still pending
  uint32_t* index;       // null while no mark is pending
  uint32_t index_mask;   // index slots minus one
  unsigned index_shift;  // 64 minus the log2 of the number of index slots
  uint32_t indexed;      // numbers in the index
};

// One per physical directory, shared by every name that reaches it.
struct directory_contents {
  dev_t dev;
  ino_t ino;
  hash_table dirfiles;  // of dirfile; ht_vec null when opening failed
  // While the directory is only partly read, one of these is set: the open
  // stream, or the listing read ahead.
  DIR* dirstream;
  dir_listing* listing;
  // A two-bit-per-name filter over the primary hashes of the dirfiles and
  // the pending marks: a clear bit at either position of a name says it is
  // not there. Built once they are many, then told of every new one.
  key_filter filter;  // bits null until built
  pending_marks marks;
  // The pairs of first and last bytes of the names of the dirfiles and the
  // pending marks, told of each new one (dir_surely_lacks).
  name_bytes bytes;
};

// One per directory name as written.
struct directory {
  const char* name;              // cached
  directory_contents* contents;  // null when stat failed
};

namespace {

// One per name seen in a directory or declared impossible.
struct dirfile {
  const char* name;  // cached
  // The length of the name, or long_name for a name of that many bytes or
  // more (the comparison then goes on to the texts).
  uint32_t length;
  uint32_t h1;  // the table's hashes of the name, kept for rehashing
  uint32_t h2;
  int16_t impossible;  // known not to exist
  uint8_t type;        // the entry type the directory read gave, or DT_UNKNOWN
};
constexpr uint32_t long_name = UINT32_MAX;

uint32_t stored_length(size_t length) {
  return length < long_name ? static_cast<uint32_t>(length) : long_name;
}

// An iteration over a fully read directory, handed to glob.
struct dirstream {
  directory_contents* contents;
  void** dirfile_slot;  // next slot of the dirfiles table to visit
};

// At most this many directory streams stay open at a time.
constexpr unsigned int max_open_directories = 10;

// The last name looked up in a directory and what was found. The implicit
// search asks whether a name is impossible and then whether it exists,
// with only pure lookups in between; a new entry or mark (the known count
// grows, entries are never removed) makes the memory stale.
struct last_lookup {
  directory_contents* dc;
  uint64_t known;  // known_count(dc) when looked up
  dirfile* df;     // null: not there
  size_t length;
  char name[48];  // longer names are not remembered
};

// A directory split_directory reached: a name always leads to the same
// entry, so a hit may skip the string cache and the table.
struct recent_directory {
  directory* dir;
  size_t length;  // of dir->name
};
constexpr int recent_count = 4;

// ---------------------------------------------------------------------------
// Module state

// Run state. The tables only grow: a record, once made, lasts.
hash_table directories;               // of directory, by name as written
hash_table directory_contents_table;  // of directory_contents, by identity
unsigned int open_directories;        // streams open now

// Lasting memory being carved: entry records, and names kept out of the
// string cache (new_dirfile, copy_name).
dirfile* next_records;
uint32_t records_left;
char* names_next;
size_t names_left;

// The entry record handed out by read_dirstream; only d_name and d_type
// are meaningful.
struct dirent* dirent_buffer;
size_t dirent_buffer_size;

// Speed memories: answers that the tables would give again. Each is
// checked before use (the known count of the directory, the text of the
// name), so zeroing the record at any time changes no result. The filter
// of each directory is of the same kind, but lives in its record.
struct memories {
  last_lookup last;                       // the last name asked of one
  recent_directory recent[recent_count];  // newest first
} memory;

uint64_t directory_hash_1(const void* key) {
  return hash_text_1(static_cast<const directory*>(key)->name);
}
uint64_t directory_hash_2(const void* key) {
  return hash_text_2(static_cast<const directory*>(key)->name);
}
int directory_hash_cmp(const void* x, const void* y) {
  return compare_text(static_cast<const directory*>(x)->name,
                      static_cast<const directory*>(y)->name);
}

uint64_t contents_hash(const directory_contents* dc, uint64_t ino) {
  uint64_t dev = static_cast<uint64_t>(dc->dev) * 16;
  return (dev & 0xFFFFFFFFu) ^ (ino & 0xFFFFFFFFu);
}
uint64_t contents_hash_1(const void* key) {
  auto* dc = static_cast<const directory_contents*>(key);
  return contents_hash(dc, static_cast<uint64_t>(dc->ino));
}
uint64_t contents_hash_2(const void* key) {
  auto* dc = static_cast<const directory_contents*>(key);
  return contents_hash(dc, ~static_cast<uint64_t>(dc->ino));
}
int contents_hash_cmp(const void* x, const void* y) {
  auto* a = static_cast<const directory_contents*>(x);
  auto* b = static_cast<const directory_contents*>(y);
  if (a->ino != b->ino) return a->ino < b->ino ? -1 : 1;
  if (a->dev != b->dev) return a->dev < b->dev ? -1 : 1;
  return 0;
}

// The dirfiles tables are keyed by hashed names (of the part after the
// directory's "/"), and compare by length first.
uint64_t dirfile_hash_2(const void* item) {
  return static_cast<const dirfile*>(item)->h2;
}

// Whether the entry df is named key.
bool names(const dirfile* df, const hashed_name& key) {
  return df->length == stored_length(key.length) &&
         compare_text(key.str(), df->name) == 0;
}

int dirfile_hash_cmp(const void* key, const void* item) {
  auto* k = static_cast<const hashed_name*>(key);
  auto* df = static_cast<const dirfile*>(item);
  uint32_t length = stored_length(k->length);
  if (length != df->length) return length < df->length ? -1 : 1;
  return compare_text(k->str(), df->name);
}

// The key of an entry that has been made.
hashed_name key_of(const dirfile* df) {
  size_t length = df->length != long_name ? df->length : strlen(df->name);
  return hashed_name(df->name, length, {df->h1, df->h2});
}

// No listing prints these tables' counters.
void init_dirfiles(directory_contents* dc) {
  hash_init_named(&dc->dirfiles, 107, dirfile_hash_2, dirfile_hash_cmp);
  dc->dirfiles.ht_shown = 0;
}

DIR* open_directory(const char* name) {
  for (;;) {
    DIR* d = opendir(name);
    if (d != nullptr || errno != EINTR) return d;
  }
}

int stat_retry(const char* name, struct stat* st) {
  return eintr_loop([&] { return stat(name, st); });
}

// ---------------------------------------------------------------------------
// The existence memory of glob

// Glob asks for the status of every name without wildcards it delivers
// ("$(wildcard x)" does so at each call) and of the names it marks as
// directories, and reads only the type from the answer. Until something
// may have changed the file system (forget_file_existence), the same name
// gets the same answer, so the answers are kept by name: the result, the
// error and the type bits. The memory is bounded; once full it starts
// again.
struct stat_answer {
  int result;
  int error;
  mode_t mode;
};
constexpr size_t stat_answers_max = 4096;
std::unordered_map<std::string, stat_answer>* stat_answers;

int remembered_stat(const char* name, struct stat* st) {
  if (stat_answers == nullptr)
    stat_answers = new std::unordered_map<std::string, stat_answer>;
  else if (stat_answers->size() >= stat_answers_max)
    stat_answers->clear();
  auto [it, fresh] = stat_answers->try_emplace(name);
  stat_answer& a = it->second;
  if (fresh) {
    struct stat full;
    a.result = stat_retry(name, &full);
    a.error = errno;
    a.mode = a.result == 0 ? full.st_mode : 0;
  }
  if (a.result != 0) {
    errno = a.error;
    return a.result;
  }
  memset(st, 0, sizeof *st);
  st->st_mode = a.mode;
  return 0;
}

// Under the address checker lasting memory gives each record a block of
// its own; marks and their names are then carved one at a time too, so
// that their bounds stay checked.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool separate_blocks = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool separate_blocks = true;
#else
constexpr bool separate_blocks = false;
#endif
#else
constexpr bool separate_blocks = false;
#endif

// Marks are carved this many at a time.
constexpr uint32_t mark_chunk = separate_blocks ? 1 : 128;

// Entry records are never freed: they come from lasting memory, which
// spares a heap allocation (and its overhead) for each of the many, carved
// mark_chunk at a time like the marks.
dirfile* new_dirfile() {
  if (records_left == 0) {
    next_records = static_cast<dirfile*>(
        xcalloc_lasting(size_mul(mark_chunk, sizeof(dirfile))));
    records_left = mark_chunk;
  }
  --records_left;
  return next_records++;
}

// Names kept out of the string cache are packed into pieces of lasting
// memory, without the rounding that a separate copy of each takes.
constexpr size_t name_piece = 8192;

[[gnu::always_inline]] inline const char* copy_name(const char* name,
                                                    size_t length) {
  if (separate_blocks || length >= name_piece / 16)
    return xstrndup_lasting(name, length);
  if (length >= names_left) {
    names_next = static_cast<char*>(xcalloc_lasting(name_piece));
    names_left = name_piece;
  }
  char* p = names_next;
  memcpy(p, name, length);
  p[length] = '\0';
  names_next += length + 1;
  names_left -= length + 1;
  return p;
}

uint32_t pending_count(const directory_contents* dc) {
  return dc->marks.total - dc->marks.first;
}

// The entries the directory has: those in its table and the pending marks.
uint64_t known_count(const directory_contents* dc) {
  return dc->dirfiles.ht_fill + pending_count(dc);
}

dirfile* mark_record(const pending_marks& m, uint32_t number) {
  return m.chunks[number / mark_chunk] + number % mark_chunk;
}

// The first index slot of a mark of hashes h1 and h2. The text hashes are
// plain sums of byte terms, so that similar names often share one of them:
// both are spread together before the top bits choose.
uint32_t mark_slot(const pending_marks& m, uint32_t h1, uint32_t h2) {
  uint64_t k = key_filter_mix(uint64_t{h2} << 32 | h1);
  return static_cast<uint32_t>(k >> m.index_shift);
}

// The pending mark named key, or null.
dirfile* find_mark(directory_contents* dc, const hashed_name& key) {
  const pending_marks& m = dc->marks;
  if (m.index == nullptr) return nullptr;
  uint32_t h1 = static_cast<uint32_t>(key.h.h1);
  uint32_t h2 = static_cast<uint32_t>(key.h.h2);
  for (uint32_t i = mark_slot(m, h1, h2);; i = (i + 1) & m.index_mask) {
    uint32_t v = m.index[i];
    if (v == 0) return nullptr;
    dirfile* df = mark_record(m, v - 1);
    if (df->h1 == h1 && df->h2 == h2 && names(df, key)) return df;
  }
}

// Puts mark number (one of the pending) into the index, which has room.
void index_mark(pending_marks* m, uint32_t number) {
  const dirfile* df = mark_record(*m, number);
  uint32_t i = mark_slot(*m, df->h1, df->h2);
  while (m->index[i] != 0) i = (i + 1) & m->index_mask;
  m->index[i] = number + 1;
  ++m->indexed;
}

// Gives the index room for one more number: made at 16 slots, doubled
// when more than half would be full.
void index_room(pending_marks* m) {
  uint64_t slots = m->index == nullptr ? 0 : uint64_t{m->index_mask} + 1;
  if (uint64_t{m->indexed} + 1 <= slots / 2) return;
  uint64_t grown = slots == 0 ? 16 : slots * 2;
  if (grown > (uint64_t{1} << 32)) out_of_memory();
  m->index_shift = slots == 0 ? 60 : m->index_shift - 1;
  free(m->index);
  m->index = static_cast<uint32_t*>(
      xcalloc(size_mul(static_cast<size_t>(grown), sizeof(uint32_t))));
  m->index_mask = static_cast<uint32_t>(grown - 1);
  m->indexed = 0;
  for (uint32_t n = m->first; n != m->total;) {
    const dirfile* chunk = m->chunks[n / mark_chunk];
    uint32_t end = n - n % mark_chunk + mark_chunk;
    if (end > m->total || end == 0) end = m->total;
    for (; n != end; ++n) {
      const dirfile* df = chunk + n % mark_chunk;
      uint32_t i = mark_slot(*m, df->h1, df->h2);
      while (m->index[i] != 0) i = (i + 1) & m->index_mask;
      m->index[i] = n + 1;
    }
  }
  m->indexed = m->total - m->first;
}

// Enters the pending marks (there is one at least) into the table in the
// order they were made. Nothing but these insertions has changed the table
// since the first of them was made (whatever would have flushes first), so
// each lands where it would have then.
[[gnu::noinline]] void enter_marks(directory_contents* dc) {
  pending_marks& m = dc->marks;
  for (uint32_t n = m.first; n != m.total; ++n) {
    dirfile* df = mark_record(m, n);
    hashed_name key = key_of(df);
    void** slot = hash_find_slot(&dc->dirfiles, &key);
    hash_insert_at(&dc->dirfiles, df, slot);  // the filter knows it
  }
  m.first = m.total;
  free(m.index);
  m.index = nullptr;
  m.index_mask = 0;
  m.indexed = 0;
}

inline void flush_marks(directory_contents* dc) {
  if (dc->marks.first != dc->marks.total) enter_marks(dc);
}

// The entry of the table or pending mark named name, or null.
dirfile* find_dirfile(directory_contents* dc, const hashed_name& name) {
  last_lookup& l = memory.last;
  size_t length = name.length;
  if (l.dc == dc && l.known == known_count(dc) && l.length == length &&
      memcmp(l.name, name.str(), length) == 0)
    return l.df;
  // The names asked about here are mostly there, so the table goes first.
  auto* df = static_cast<dirfile*>(hash_find_item(&dc->dirfiles, &name));
  if (df == nullptr) df = find_mark(dc, name);
  if (length < sizeof l.name) {
    l.dc = dc;
    l.known = known_count(dc);
    l.df = df;
    l.length = length;
    memcpy(l.name, name.str(), length);
  }
  return df;
}

// 32 bits for each entry now known; rebuilt when they are down to 8, so
// that a directory that comes to know many more names (marks of names made
// from its entries, often several for each) is seldom scanned again.
void filter_build(directory_contents* dc) {
  key_filter_size(&dc->filter, size_mul(known_count(dc), 2), 10);
  const hash_table& ht = dc->dirfiles;
  for (uint64_t i = 0; i < ht.ht_size; ++i) {
    auto* df = static_cast<const dirfile*>(ht.ht_vec[i]);
    if (!hash_vacant(df)) key_filter_add(&dc->filter, df->h1);
  }
  const pending_marks& m = dc->marks;
  for (uint32_t n = m.first; n != m.total; ++n)
    key_filter_add(&dc->filter, mark_record(m, n)->h1);
}

// Builds the filter of a directory that has come to know many entries.
void filter_build_when_large(directory_contents* dc) {
  if (dc->filter.bits == nullptr && known_count(dc) >= 256) filter_build(dc);
}

// Tells the filters of the new entry or mark name, which known_count
// already counts.
void filter_note(directory_contents* dc, const hashed_name& name) {
  if (name.length > 0) {
    const char* text = name.str();
    name_bytes_add(&dc->bytes, static_cast<unsigned char>(text[0]),
                   static_cast<unsigned char>(text[name.length - 1]));
  }
  uint32_t h1 = static_cast<uint32_t>(name.h.h1);
  if (dc->filter.bits == nullptr) return;
  if (key_filter_full(&dc->filter))
    filter_build(dc);  // takes in h1 too
  else
    key_filter_add(&dc->filter, h1);
}

// The entry named name, made when absent, with its impossible mark set as
// given. The pending marks go in first.
dirfile* set_dirfile(directory_contents* dc, const hashed_name& name,
                     int impossible) {
  flush_marks(dc);
  void** slot = hash_find_slot(&dc->dirfiles, &name);
  if (!hash_vacant(*slot)) {
    auto* df = static_cast<dirfile*>(*slot);
    df->impossible = impossible;
    return df;
  }
  auto* df = new_dirfile();
  // Entries compare by length and text and their names are only copied
  // out, so a name need not be in the string cache unless the cache's
  // contents may be printed.
  df->name = strcache_listed() ? strcache_add(name)
                               : copy_name(name.str(), name.length);
  df->length = stored_length(name.length);
  df->h1 = static_cast<uint32_t>(name.h.h1);
  df->h2 = static_cast<uint32_t>(name.h.h2);
  df->impossible = impossible;
  hash_insert_at(&dc->dirfiles, df, slot);
  filter_note(dc, name);
  return df;
}

// Marks name impossible: the entry or pending mark there is changed in
// place, else a new mark is pending.
void add_mark(directory_contents* dc, const hashed_name& name) {
  pending_marks& m = dc->marks;
  if (m.total == UINT32_MAX) {  // no numbers left: straight into the table
    set_dirfile(dc, name, 1);
    return;
  }
  uint32_t h1 = static_cast<uint32_t>(name.h.h1);
  filter_build_when_large(dc);
  if (dc->filter.bits == nullptr || key_filter_may_hold(&dc->filter, h1)) {
    auto* df = static_cast<dirfile*>(hash_find_item(&dc->dirfiles, &name));
    if (df == nullptr) df = find_mark(dc, name);
    if (df != nullptr) {
      df->impossible = 1;
      return;
    }
  }
  if (m.total % mark_chunk == 0) {
    size_t chunk = m.total / mark_chunk;
    if (chunk == m.chunk_room) {
      m.chunk_room = chunk == 0 ? 8 : size_mul(chunk, 2);
      m.chunks = static_cast<dirfile**>(
          xrealloc(m.chunks, size_mul(m.chunk_room, sizeof(dirfile*))));
    }
    m.chunks[chunk] = static_cast<dirfile*>(
        xcalloc_lasting(size_mul(mark_chunk, sizeof(dirfile))));
  }
  index_room(&m);
  dirfile* df = mark_record(m, m.total);
  // As in set_dirfile, a mark's name is cached only for the listing.
  df->name = strcache_listed() ? strcache_add(name)
                               : copy_name(name.str(), name.length);
  df->length = stored_length(name.length);
  df->h1 = h1;
  df->h2 = static_cast<uint32_t>(name.h.h2);
  df->impossible = 1;
  index_mark(&m, m.total++);
  filter_note(dc, name);
}

inline bool partly_read(const directory_contents* dc) {
  return dc->dirstream != nullptr || dc->listing != nullptr;
}

// The next entry of stream, or null at its end, with errno set when the
// read failed.
struct dirent* read_entry(DIR* stream) {
  for (;;) {
    errno = 0;
    struct dirent* d = readdir(stream);
    if (d != nullptr || errno != EINTR) return d;
  }
}

// The name of the next entry of a partly read directory, with its type in
// *type, or null at its end, with errno set when a read failed.
const char* next_entry(directory_contents* dc, unsigned char* type) {
  if (dir_listing* l = dc->listing) {
    if (l->next == l->size) {
      errno = l->error;
      return nullptr;
    }
    *type = static_cast<unsigned char>(l->names[l->next]);
    const char* name = l->names + l->next + 1;
    l->next += strlen(name) + 2;
    return name;
  }
  struct dirent* d = read_entry(dc->dirstream);
  if (d == nullptr) return nullptr;
  *type = d->d_type;
  return d->d_name;
}

// Whether filename exists in the directory: from the entries read so far,
// else by reading on until it turns up. A null filename reads the whole
// directory; an empty one asks whether the directory could be opened.
int dir_contents_file_exists_p(directory_contents* dc, const char* filename) {
  if (dc == nullptr || dc->dirfiles.ht_vec == nullptr) return 0;
  hashed_name sought;
  if (filename != nullptr) {
    if (*filename == '\0') return 1;
    sought = hashed_name(filename);
    dirfile* df = find_dirfile(dc, sought);
    if (df != nullptr) return !df->impossible;
  }
  if (!partly_read(dc)) return 0;
  unsigned char type;
  while (const char* name = next_entry(dc, &type)) {
    // One pass measures the name and hashes it for both tables.
    hashed_name entry(name);
    set_dirfile(dc, entry, 0)->type = type;
    // Only an entry of the same primary hash and length can be filename.
    if (filename != nullptr && entry.h.h1 == sought.h.h1 &&
        entry.length == sought.length &&
        memcmp(name, filename, entry.length) == 0)
      return 1;
  }
  if (errno != 0) fatal(nullptr, "INTERNAL: readdir: %s\n", strerror(errno));
  if (dc->listing != nullptr) {
    dir_listing_free(dc->listing);
    dc->listing = nullptr;
  } else {
    closedir(dc->dirstream);
    dc->dirstream = nullptr;
  }
  --open_directories;
  return 0;
}

// The contents record for a name that stat accepted (device dev, inode
// ino), opening the directory the first time they are seen; a listing read
// ahead (taken, or null) stands for the opening.
directory_contents* contents_for(const char* name, dev_t dev, ino_t ino,
                                 dir_listing* listing) {
  directory_contents key = {};
  key.dev = dev;
  key.ino = ino;
  void** slot = hash_find_slot(&directory_contents_table, &key);
  if (!hash_vacant(*slot)) {
    dir_listing_free(listing);  // read under another name already
    return static_cast<directory_contents*>(*slot);
  }
  auto* dc =
      static_cast<directory_contents*>(xcalloc(sizeof(directory_contents)));
  dc->dev = dev;
  dc->ino = ino;
  hash_insert_at(&directory_contents_table, dc, slot);
  if (listing != nullptr)
    dc->listing = listing;
  else
    dc->dirstream = open_directory(name);
  if (partly_read(dc)) {
    init_dirfiles(dc);
    if (++open_directories == max_open_directories)
      dir_contents_file_exists_p(dc, nullptr);
  }
  return dc;
}

directory* find_directory(const char* name) {
  directory key = {name, nullptr};
  void** slot = hash_find_slot(&directories, &key);
  if (!hash_vacant(*slot)) return static_cast<directory*>(*slot);
  auto* dir = static_cast<directory*>(xmalloc(sizeof(directory)));
  dir->name = strcache_add(name);
  dir->contents = nullptr;
  hash_insert_at(&directories, dir, slot);
  // A listing the file-time fetch read stands for the stat and the
  // opening: it was read through a descriptor of this very name, and no
  // child has run since.
  if (dir_listing* listing = fetched_listing(name)) {
    dir->contents = contents_for(name, listing->dev, listing->ino, listing);
    return dir;
  }
  struct stat st;
  if (stat_retry(name, &st) == 0)
    dir->contents = contents_for(name, st.st_dev, st.st_ino, nullptr);
  return dir;
}

// The directories split_directory reached last; the implicit search asks
// about a few directories in turn.
directory* recent_find(const char* name, size_t length) {
  recent_directory* recent = memory.recent;
  for (int i = 0; i < recent_count; ++i) {
    recent_directory r = recent[i];
    if (r.dir == nullptr || r.length != length ||
        memcmp(r.dir->name, name, length) != 0)
      continue;
    for (; i > 0; --i) recent[i] = recent[i - 1];
    recent[0] = r;
    return r.dir;
  }
  return nullptr;
}

directory* recent_add(directory* dir, size_t length) {
  recent_directory* recent = memory.recent;
  for (int i = recent_count - 1; i > 0; --i) recent[i] = recent[i - 1];
  recent[0] = {dir, length};
  return dir;
}

// Splits name at its last "/" into the directory entry and the file part.
directory* split_directory(const char* name, const char** file_part) {
  const char* slash = strrchr(name, '/');
  const char* dirname = ".";
  size_t length = 1;
  if (slash != nullptr) {
    dirname = slash == name ? "/" : name;
    length = slash == name ? 1 : static_cast<size_t>(slash - name);
  }
  *file_part = slash != nullptr ? slash + 1 : name;
  if (directory* dir = recent_find(dirname, length)) return dir;
  if (dirname == name) dirname = strcache_add_len(name, length);
  return recent_add(find_directory(dirname), length);
}

void* open_dirstream(const char* name) {
  directory* dir = find_directory(name);
  if (dir->contents == nullptr || dir->contents->dirfiles.ht_vec == nullptr)
    return nullptr;
  dir_contents_file_exists_p(dir->contents, nullptr);
  flush_marks(dir->contents);  // glob walks the slots
  auto* ds = static_cast<dirstream*>(xmalloc(sizeof(dirstream)));
  ds->contents = dir->contents;
  ds->dirfile_slot = dir->contents->dirfiles.ht_vec;
  return ds;
}

struct dirent* read_dirstream(void* stream) {
  auto* ds = static_cast<dirstream*>(stream);
  hash_table* ht = &ds->contents->dirfiles;
  void** end = ht->ht_vec + ht->ht_size;
  while (ds->dirfile_slot < end) {
    auto* df = static_cast<dirfile*>(*ds->dirfile_slot++);
    if (hash_vacant(df) || df->impossible) continue;
    // An entry read from the directory has a name shorter than long_name.
    size_t length = df->length;
    size_t need = size_add(offsetof(struct dirent, d_name), length + 1);
    if (need < sizeof(struct dirent)) need = sizeof(struct dirent);
    if (need > dirent_buffer_size) {
      size_t grown = dirent_buffer_size * 2;
      dirent_buffer_size = grown > need ? grown : need;
      dirent_buffer = static_cast<struct dirent*>(
          xrealloc(dirent_buffer, dirent_buffer_size));
    }
    memset(dirent_buffer, 0, offsetof(struct dirent, d_name));
    dirent_buffer->d_ino = 1;  // some readers skip entries with inode 0
    // The type lets glob pass over plain files where it wants directories,
    // which leaves them out of the directory cache; -p lists the cache, so
    // there every entry is tried as before.
    dirent_buffer->d_type =
        print_data_base_flag ? static_cast<uint8_t>(DT_UNKNOWN) : df->type;
    memcpy(dirent_buffer->d_name, df->name, length + 1);
    return dirent_buffer;
  }
  return nullptr;
}

void ansi_free(void* p) { free(p); }

// The number of live entries of a dirfiles table with the impossible mark
// equal to impossible.
unsigned int count_dirfiles(const hash_table* ht, bool impossible) {
  unsigned int n = 0;
  for (uint64_t i = 0; i < ht->ht_size; ++i) {
    auto* df = static_cast<const dirfile*>(ht->ht_vec[i]);
    if (!hash_vacant(df) && (df->impossible != 0) == impossible) ++n;
  }
  return n;
}

void print_count(unsigned int n, const char* none) {
  if (n == 0)
    fputs(none, stdout);
  else
    printf("%u", n);
}

}  // namespace

// Reads the directory open at fd to its end. It allocates with malloc and
// touches nothing else, so that any thread may call it; on any failure it
// gives null, and the directory is then read as usual. Takes fd.
dir_listing* dir_read_listing(int fd) {
  struct stat st;
  DIR* stream = fstat(fd, &st) == 0 ? fdopendir(fd) : nullptr;
  auto* l = static_cast<dir_listing*>(calloc(1, sizeof(dir_listing)));
  if (stream == nullptr || l == nullptr) {
    if (stream != nullptr)
      closedir(stream);
    else
      close(fd);
    free(l);
    return nullptr;
  }
  l->dev = st.st_dev;
  l->ino = st.st_ino;
  size_t room = 0;
  while (struct dirent* d = read_entry(stream)) {
    size_t need = strlen(d->d_name) + 2;
    if (room - l->size < need) {
      size_t grown = room == 0 ? 4096 : room * 2;
      if (grown - l->size < need) grown = l->size + need;
      char* names = static_cast<char*>(realloc(l->names, grown));
      if (names == nullptr) {
        closedir(stream);
        dir_listing_free(l);
        return nullptr;
      }
      l->names = names;
      room = grown;
    }
    l->names[l->size] = static_cast<char>(d->d_type);
    memcpy(l->names + l->size + 1, d->d_name, need - 1);
    l->size += need;
  }
  l->error = errno;
  closedir(stream);
  return l;
}

bool dir_known_p(const char* name) {
  directory key = {name, nullptr};
  return hash_find_item(&directories, &key) != nullptr;
}

void dir_listing_free(dir_listing* l) {
  if (l == nullptr) return;
  free(l->names);
  free(l);
}

// Creates the directory tables; called once at start-up.
void hash_init_directories() {
  hash_init(&directories, 199, directory_hash_1, directory_hash_2,
            directory_hash_cmp);
  hash_init(&directory_contents_table, 199, contents_hash_1, contents_hash_2,
            contents_hash_cmp);
}

// Whether name exists according to the cache: an archive member when its
// date can be read, any other name by a lookup in its directory.
int file_exists_p(const char* name) {
  if (ar_name(name)) return ar_member_date(name) != static_cast<time_t>(-1);
  const char* file_part;
  directory* dir = split_directory(name, &file_part);
  return dir_contents_file_exists_p(dir->contents, file_part);
}

// Whether filename exists in the directory dirname.
int dir_file_exists_p(const char* dirname, const char* filename) {
  return dir_contents_file_exists_p(find_directory(dirname)->contents,
                                    filename);
}

// Records that filename does not exist (until its directory is read and
// shows it).
void file_impossible(const char* filename) {
  const char* file_part;
  directory* dir = split_directory(filename, &file_part);
  dir_mark_impossible(dir, hashed_name(file_part));
}

void dir_mark_impossible(directory* dir, const hashed_name& part) {
  if (dir->contents == nullptr)
    dir->contents =
        static_cast<directory_contents*>(xcalloc(sizeof(directory_contents)));
  directory_contents* dc = dir->contents;
  if (dc->dirfiles.ht_vec == nullptr) init_dirfiles(dc);
  add_mark(dc, part);
}

// 1 when filename was recorded as impossible.
int file_impossible_p(const char* filename) {
  const char* file_part;
  directory* dir = split_directory(filename, &file_part);
  directory_contents* dc = dir->contents;
  if (dc == nullptr || dc->dirfiles.ht_vec == nullptr) return 0;
  dirfile* df = find_dirfile(dc, hashed_name(file_part));
  return df != nullptr ? df->impossible : 0;
}

directory* dir_of_name(const char* name) {
  const char* file_part;
  return split_directory(name, &file_part);
}

namespace {

// True when a built filter says that no entry has a name of primary hash h1.
inline bool filter_excludes(const directory_contents* dc, uint32_t h1) {
  return !key_filter_may_hold(&dc->filter, h1);
}

// The state of a name with no entry: not read yet, or not in the directory.
inline dir_entry_state not_there(const directory_contents* dc) {
  return partly_read(dc) ? dir_entry_state::unread : dir_entry_state::absent;
}

// The part of dir_entry that probes the table: kept out of line, so that
// the answers of the filter and of a missing directory cost no more than
// their tests.
[[gnu::noinline]] dir_entry_state probe_entry(directory_contents* dc,
                                              const hashed_name& part) {
  if (dc->filter.bits == nullptr && known_count(dc) >= 256) {
    filter_build(dc);
    if (filter_excludes(dc, static_cast<uint32_t>(part.h.h1)))
      return not_there(dc);
  }
  // A name looked up again after it was marked is likelier among the
  // pending marks, which are quicker to ask.
  dirfile* df = find_mark(dc, part);
  if (df == nullptr)
    df = static_cast<dirfile*>(hash_find_item(&dc->dirfiles, &part));
  if (df != nullptr)
    return df->impossible ? dir_entry_state::impossible
                          : dir_entry_state::present;
  return not_there(dc);
}

}  // namespace

bool dir_surely_lacks(const directory* dir, unsigned char first,
                      unsigned char last) {
  const directory_contents* dc = dir->contents;
  if (dc == nullptr || dc->dirfiles.ht_vec == nullptr) return true;
  return !partly_read(dc) && !name_bytes_may_hold(&dc->bytes, first, last);
}

dir_entry_state dir_entry(directory* dir, const hashed_name& part) {
  directory_contents* dc = dir->contents;
  if (dc == nullptr || dc->dirfiles.ht_vec == nullptr)
    return dir_entry_state::absent;
  // The lookup counters of these tables are never shown (see
  // init_dirfiles): the filter may answer for a name that is surely not
  // there. It is built (by probe_entry) once the table is large.
  if (dc->filter.bits != nullptr &&
      filter_excludes(dc, static_cast<uint32_t>(part.h.h1)))
    return not_there(dc);
  return probe_entry(dc, part);
}

// The cached name of the directory's entry; registers the directory.
const char* dir_name(const char* dir) { return find_directory(dir)->name; }

// The -p section of the directory cache.
void print_dir_data_base() {
  puts(_("\n# Directories\n"));
  unsigned int files = 0;
  unsigned int impossible = 0;
  for (uint64_t i = 0; i < directories.ht_size; ++i) {
    auto* dir = static_cast<const directory*>(directories.ht_vec[i]);
    if (hash_vacant(dir)) continue;
    directory_contents* dc = dir->contents;
    if (dc != nullptr) flush_marks(dc);  // the counts walk the slots
    if (dc == nullptr) {
      printf(_("# %s: could not be stat'd.\n"), dir->name);
      continue;
    }
    if (dc->dirfiles.ht_vec == nullptr) {
      printf(_("# %s (device %ld, inode %ld): could not be opened.\n"),
             dir->name, static_cast<long>(dc->dev), static_cast<long>(dc->ino));
      continue;
    }
    unsigned int f = count_dirfiles(&dc->dirfiles, false);
    unsigned int im = count_dirfiles(&dc->dirfiles, true);
    printf(_("# %s (device %ld, inode %ld): "), dir->name,
           static_cast<long>(dc->dev), static_cast<long>(dc->ino));
    print_count(f, _("No"));
    fputs(_(" files, "), stdout);
    print_count(im, _("no"));
    fputs(_(" impossibilities"), stdout);
    puts(partly_read(dc) ? _(" so far.") : ".");
    files += f;
    impossible += im;
  }
  fputs("\n# ", stdout);
  print_count(files, _("No"));
  fputs(_(" files, "), stdout);
  print_count(impossible, _("no"));
  printf(_(" impossibilities in %lu directories.\n"),
         static_cast<unsigned long>(directories.ht_fill));
}

// Installs the directory-cache hooks in a glob context.
void dir_setup_glob(glob_t* gl) {
  gl->gl_opendir = open_dirstream;
  gl->gl_readdir = read_dirstream;
  gl->gl_closedir = ansi_free;
  gl->gl_stat = remembered_stat;
}

void forget_file_existence() {
  if (stat_answers != nullptr) stat_answers->clear();
  forget_fetched_times();
}

}  // namespace vark
