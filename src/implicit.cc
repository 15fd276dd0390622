// implicit.cc: the search for a pattern rule that can build a file which has
// no recipe of its own, trying intermediate files through nested searches.
// A successful search gives the file its recipe, stem and implicit
// prerequisites and enters the intermediate files it relies on.
#include <algorithm>
#include <string>

#include "commands.h"
#include "dep.h"
#include "filedef.h"
#include "graph.h"
#include "rule.h"
#include "variable.h"
#include "vark.h"

namespace vark {

namespace {

// The pieces of a name are short: a call for each costs more than
// handling their bytes. A piece of W to 2 W bytes is taken as its first
// and its last W bytes, which overlap.
template <class W>
inline void copy_ends(char* o, const char* p, size_t n) {
  W x, y;
  memcpy(&x, p, sizeof x);
  memcpy(&y, p + n - sizeof y, sizeof y);
  memcpy(o, &x, sizeof x);
  memcpy(o + n - sizeof y, &y, sizeof y);
}

template <class W>
inline bool same_ends(const char* a, const char* b, size_t n) {
  W x1, x2, y1, y2;
  memcpy(&x1, a, sizeof x1);
  memcpy(&y1, b, sizeof y1);
  memcpy(&x2, a + n - sizeof x2, sizeof x2);
  memcpy(&y2, b + n - sizeof y2, sizeof y2);
  return ((x1 ^ y1) | (x2 ^ y2)) == 0;
}

inline void copy_piece(char* o, const char* p, size_t n) {
  if (n >= 8) {
    if (n > 16)
      memcpy(o, p, n);
    else
      copy_ends<uint64_t>(o, p, n);
  } else if (n >= 4) {
    copy_ends<uint32_t>(o, p, n);
  } else if (n >= 2) {
    copy_ends<uint16_t>(o, p, n);
  } else if (n == 1) {
    o[0] = p[0];
  }
}

// memcmp(a, b, n) == 0 for the short texts of the same kind.
inline bool same_piece(const char* a, const char* b, size_t n) {
  if (n >= 8)
    return n > 16 ? memcmp(a, b, n) == 0 : same_ends<uint64_t>(a, b, n);
  if (n >= 4) return same_ends<uint32_t>(a, b, n);
  if (n >= 2) return same_ends<uint16_t>(a, b, n);
  return n == 0 || a[0] == b[0];
}

// A stretch of a name with the hashes (hash.h) of its bytes except the
// term of the last one, which depends on the byte that follows; the
// hashes of a name are sums over its bytes, so those of a name made of
// stretches are made of theirs.
struct segment {
  text_hashes open;
  size_t len;
  unsigned char first;
  unsigned char last;
};

segment make_segment(const char* p, size_t n) {
  segment s{};
  s.len = n;
  if (n > 0) {
    s.open = hash_text_pair_open(p, n);
    s.first = static_cast<unsigned char>(p[0]);
    s.last = static_cast<unsigned char>(p[n - 1]);
  }
  return s;
}

// The term that byte c adds to the two text hashes when next follows it,
// as hash_text_join adds it.
inline text_hashes term(unsigned char c, unsigned char next) {
  uint64_t v = c;
  return {v << (next & 15), v << (next & 7)};
}

inline segment concat(const segment& a, const segment& b) {
  if (a.len == 0) return b;
  if (b.len == 0) return a;
  text_hashes t = term(a.last, b.first);
  segment s;
  s.open = {a.open.h1 + t.h1 + b.open.h1, a.open.h2 + t.h2 + b.open.h2};
  s.len = a.len + b.len;
  s.first = a.first;
  s.last = b.last;
  return s;
}

// The value, kept in a general register. The two hashes of a name are
// computed side by side, and the compiler may otherwise pair their 64-bit
// products in vector registers, which takes several times the
// instructions.
inline uint64_t in_register(uint64_t v) {
  asm("" : "+r"(v));
  return v;
}

// The hashes of the whole stretch as a text of its own.
inline text_hashes closed(const segment& s) {
  if (s.len == 0) return {0, 0};
  return {s.open.h1 + s.last, s.open.h2 + s.last};
}

// A prerequisite pattern without second expansion, taken apart once for
// every name made from it: head "%" tail, the head's directory part being
// the bytes up to and with its last "/".
struct dep_info {
  bool has_percent;
  bool tail_slash;  // the tail holds a "/"
  size_t pattern_len;
  size_t head;
  size_t head_dir;
  size_t tail;
  char last;   // of the tail, or of the head when the tail is empty
  int dir_id;  // the number of its directory part among the chain's, or -1
  segment head_dir_seg;
  segment head_file;  // the head after its directory part
  segment tail_seg;
  // For a name with a stem that is not empty, its part after the last "/"
  // hashes to the stem's open hashes plus ht_closed (the head's file part,
  // the tail and the term of the last byte), plus the terms that join
  // them to the stem: h_last shifted by the stem's first byte, the stem's
  // last byte shifted by t15 and t7. An empty head's h_last is 0; without
  // a tail, the shifts are 0 and give the term of the stem's last byte.
  text_hashes ht_closed;
  uint64_t h_last;
  unsigned t15, t7;
  uint64_t t15_mul, t7_mul;  // 1 << t15 and 1 << t7: shifts as products
  text_hashes slash_term;    // of a "/" before the head's file part
};

// What the search needs of a rule beyond the rule itself.
struct rule_info {
  dep_info* deps;     // one per prerequisite, in order
  bool second;        // some prerequisite awaits second expansion
  bool match_anyway;  // not terminal and has a lone "%" target
  // One prerequisite, a pattern whose names may be quick (see quick_name)
  // and, with a tail, do not end in ")".
  bool lone_quick;
  const text_hashes* target_hashes;  // of each target's text, in order
};

// One rule target that matched the name being searched.
struct tryrule {
  rule* r;  // null once discarded
  const rule_info* info;
  unsigned int matches;    // index of the matching target
  char checked_lastslash;  // the directory part was set aside
  const char* stem;        // where the match put the stem in the name
  size_t stem_len;         // without a set-aside directory part
};

// One accepted prerequisite of the rule being tried.
struct patdeps {
  const char* name;     // cached once accepted; before, maybe the name area
  const char* pattern;  // intermediate: the target pattern that builds it
  struct file* file;    // intermediate: the temporary record
  // Whole bytes rather than bits: each attempt sets them all.
  bool ignore_mtime;
  bool is_rule;  // the name is the rule's pattern text itself
  bool cached;
  bool hashed;        // whole and part hold the name's hashes
  bool quick;         // dir and part_at are known too
  text_hashes whole;  // of the name
  text_hashes part;   // of its part after the last "/"
  directory* dir;     // the directory of the name
  size_t part_at;     // where the part after the last "/" starts
  size_t part_len;
  // A quick name is written out only when its text is needed (see
  // text_of); name is null until then. Its parts:
  const char* pattern_text;  // the pattern it is made from
  const dep_info* di;        // and the pattern's parts
  const char* stem;
  size_t stemlen;
  size_t dirlen;  // of the subject's directory part in front; or 0
  size_t len;
};

// A directory that names made for a subject lie in, by the directory part
// of the pattern they were made from: its record and the hashes of the
// name's bytes up to and with the last "/". A name always leads to the
// same directory record, so the memories hold as long as the subject's
// directory part is the same; the record is looked up when a name of it is
// first checked, as it would be without them.
struct dir_memo {
  bool ready;      // prefix is set
  directory* dir;  // null until a name of it is checked
  segment prefix;
};
constexpr int dir_memos = 8;

// The memories for one directory part of subjects. The searches of one
// subject, those for its intermediate files and those of its siblings
// mostly share it; the goal walk goes back and forth between a few such
// parts (objects, sources, headers), so the last four are kept.
struct subject_dirs {
  uint64_t epoch;       // new whenever the memories are reset; 0: unused
  uint64_t generation;  // of the index whose numbers they are kept by
  uint64_t used;        // when last bound, for replacing the oldest
  size_t len;
  char text[64];  // the directory part, slash included
  segment dir_seg;
  dir_memo dirs[dir_memos];
  // For the names of a stem that is not set aside and whose own directory
  // part (maybe empty) ends where the subject's does: the name's directory
  // part is the pattern's and the stem's, and where the stem starts tells
  // which part of the subject's directory part that is.
  dir_memo inner[dir_memos];
  size_t inner_at[dir_memos];   // where that stem starts in the subject
  segment stem_dir[dir_memos];  // that stem's directory part
};
constexpr int subject_dir_sets = 4;
subject_dirs shared_dirs[subject_dir_sets];
uint64_t dirs_clock;  // counts the bindings and gives the epochs
subject_dirs* last_dirs = &shared_dirs[0];  // the set bound last

bool dirs_for(const subject_dirs& c, const char* name, size_t k) {
  return c.epoch != 0 && c.len == k &&
         c.generation == pattern_rules_generation &&
         same_piece(c.text, name, k);
}

// The work areas of one level of nesting. They are kept between searches
// and only ever grow, so that the search for a target allocates nothing
// once the areas have met the longest names and chains.
struct search_area {
  tryrule* tryrules;
  size_t tryrules_room;
  patdeps* deps;
  size_t deps_room;
  char* name;  // built prerequisite names and second-expansion words
  size_t name_room;
  char* stem;  // the stem of the rule being tried, seen as the file's stem
  size_t stem_room;
  char* dir;  // the directory part, as a prefix for parsed names
  size_t dir_room;
  bool dir_ready;  // dir holds the current search's directory part
  file* spare;     // a released temporary record, reused for the next one
};

search_area** areas;
size_t areas_room;
size_t areas_used;

template <class T>
[[gnu::noinline]] void grow(T*& p, size_t& room, size_t need) {
  size_t n = room < 16 ? 16 : room;
  while (n < need) n = size_mul(n, 2);
  p = static_cast<T*>(xrealloc(p, size_mul(n, sizeof(T))));
  room = n;
}

template <class T>
inline void reserve(T*& p, size_t& room, size_t need) {
  if (need > room) grow(p, room, need);
}

// Lends the work areas of the next free nesting level for one search.
struct area_lease {
  search_area* a;
  area_lease() {
    if (areas_used == areas_room) {
      size_t old = areas_room;
      reserve(areas, areas_room, old + 1);
      memset(areas + old, 0, (areas_room - old) * sizeof(search_area*));
    }
    if (areas[areas_used] == nullptr)
      areas[areas_used] =
          static_cast<search_area*>(xcalloc(sizeof(search_area)));
    a = areas[areas_used++];
  }
  ~area_lease() { --areas_used; }
  area_lease(const area_lease&) = delete;
  area_lease& operator=(const area_lease&) = delete;
};

// The name matched against the target patterns.
struct subject {
  const char* name;
  size_t len;
  size_t pathlen;   // length of the directory part, slash included; or 0
  bool has_slash;   // anywhere in the name
  segment dir_seg;  // of the directory part
};

// Where the stem of a match lies in the subject's name.
struct stem_match {
  const char* stem;
  size_t stemlen;  // without a set-aside directory part
  bool aside;      // the directory part was set aside
};

bool streq(const char* a, const char* b) { return a == b || strcmp(a, b) == 0; }

bool match_anything(const rule* r, unsigned int ti) { return r->lens[ti] == 1; }

bool has_match_anything(const rule* r) {
  for (unsigned int i = 0; i < r->num; ++i)
    if (match_anything(r, i)) return true;
  return false;
}

// The next blank-separated word of text, or null; a variable reference is
// taken whole, and a "|" ends the word it belongs to.
const char* get_next_word(const char* p, size_t* length) {
  while (is_blank(*p)) ++p;
  if (*p == '\0') return nullptr;
  const char* beg = p;
  for (;;) {
    char c = *p;
    if (c == '\0' || is_blank(c)) break;
    ++p;
    if (c == '|') break;
    if (c != '$') continue;
    char open = *p;
    char close = open == '(' ? ')' : open == '{' ? '}' : '\0';
    if (close == '\0') {
      if (open != '\0') ++p;  // "$$" or a one-letter reference
      continue;
    }
    int count = 0;
    for (++p; *p != '\0'; ++p) {
      if (*p == open) {
        ++count;
      } else if (*p == close && --count < 0) {
        ++p;
        break;
      }
    }
  }
  *length = static_cast<size_t>(p - beg);
  return beg;
}

file* lookup_or_enter(const hashed_name& name) {
  file* f = lookup_file(name);
  return f != nullptr ? f : enter_file(name);
}

bool precious_pattern(const hashed_name& pattern) {
  const file* f = lookup_file(pattern);
  return f != nullptr && f->precious;
}

// ---------------------------------------------------------------------------
// Temporary records of intermediate files

file* take_temp_record(search_area* a, const char* name) {
  file* f = a->spare;
  a->spare = nullptr;
  if (f == nullptr) f = static_cast<file*>(xmalloc(sizeof(file)));
  memset(static_cast<void*>(f), 0, sizeof(file));
  f->name = name;
  f->hname = name;
  f->update_status = -1;
  return f;
}

void release_variables(file* f) {
  if (f->variables != nullptr) free_variable_set(f->variables);
  if (f->pat_variables != nullptr) free_variable_set(f->pat_variables);
  f->variables = nullptr;
  f->pat_variables = nullptr;
}

void give_back_temp_record(search_area* a, file* f) {
  if (a->spare == nullptr)
    a->spare = f;
  else
    free(f);
}

// Undoes what a nested search gave a record that is no longer wanted.
void discard_temp_record(search_area* a, file* f) {
  free_dep_chain(f->deps);
  free_dep_chain(f->also_vark);
  release_variables(f);
  give_back_temp_record(a, f);
}

void discard_intermediates(search_area* a, size_t ndeps) {
  for (size_t i = 0; i < ndeps; ++i)
    if (a->deps[i].file != nullptr) discard_temp_record(a, a->deps[i].file);
}

// ---------------------------------------------------------------------------
// Trying one candidate

enum attempt_result { a_found, a_failed, a_impossible };

// State of one search shared by its attempts.
struct search {
  search_area* a;
  file* f;
  subject s;
  unsigned int depth;
  unsigned int recursions;
  bool intermed_ok;          // second pass: intermediate files allowed
  bool vars_ready;           // the file's variables were set up for expansion
  size_t ndeps;              // accepted prerequisites of the current attempt
  subject_dirs* dirs;        // the memories for the subject's directory part
  uint64_t dirs_epoch;       // of dirs when they were for this subject;
                             // 0: they never are (a long directory part)
  segment stem_seg;          // of the stem of the current attempt
  uint64_t stem_mul15;       // 1 << (its first byte & 15)
  uint64_t stem_mul7;        // 1 << (its first byte & 7)
  text_hashes stem_slash;    // the term of a "/" before that stem
  const char* stem_at;       // where that stem is; null before the first
  const char* stem_text_at;  // the stem copied into the area, or null
  size_t stem_text_len;
  // vpath_any(), asked again after anything that may expand text (which
  // may define search paths): second expansion and nested searches.
  bool vpaths;
  // The hashes of an inner stem found on the short path, for the file's
  // stem; found_stem_at is null when there is none.
  const char* found_stem_at;
  size_t found_stem_len;
  text_hashes found_stem;
};

void push_name(search* sr, const char* name, bool cached, bool order_only,
               const char* pattern_text) {
  search_area* a = sr->a;
  reserve(a->deps, a->deps_room, size_add(sr->ndeps, 1));
  patdeps* pd = &a->deps[sr->ndeps++];
  pd->name = name;
  pd->pattern = nullptr;
  pd->file = nullptr;
  pd->ignore_mtime = order_only;
  pd->is_rule = streq(name, pattern_text);
  pd->cached = cached;
  pd->hashed = false;
  pd->quick = false;
  if (sr->ndeps > max_pattern_deps)
    max_pattern_deps = static_cast<unsigned int>(sr->ndeps);
}

// The prerequisite name of a plain pattern: the pattern itself, or its
// first "%" replaced by the stem, behind the set-aside directory, written
// into the name area. Most such names are tried and rejected, so they are
// cached only once accepted.
const char* instantiate(search* sr, const char* pattern, const stem_match& m) {
  const char* percent = strchr(pattern, '%');
  if (percent == nullptr) return pattern;
  size_t dirlen = m.aside ? sr->s.pathlen : 0;
  size_t head = static_cast<size_t>(percent - pattern);
  size_t tail = strlen(percent + 1);
  size_t len = size_add(size_add(dirlen, head), size_add(m.stemlen, tail));
  search_area* a = sr->a;
  reserve(a->name, a->name_room, size_add(len, 1));
  char* o = a->name;
  memcpy(o, sr->s.name, dirlen);
  memcpy(o + dirlen, pattern, head);
  memcpy(o + dirlen + head, m.stem, m.stemlen);
  memcpy(o + dirlen + head + m.stemlen, percent + 1, tail + 1);
  return o;
}

// The memory of the current search for the directory part of pattern
// di, or null when the pattern's directory part has no memory.
inline dir_memo* memo_for(search* sr, const dep_info* di);

// The set for directory part name[0..k) other than the last one bound:
// one kept for it, else the oldest, reset for it.
[[gnu::noinline]] subject_dirs* other_dirs(const char* name, size_t k) {
  ++dirs_clock;
  subject_dirs* d = nullptr;
  subject_dirs* oldest = &shared_dirs[0];
  for (subject_dirs& c : shared_dirs) {
    if (dirs_for(c, name, k)) {
      d = &c;
      break;
    }
    if (c.used < oldest->used) oldest = &c;
  }
  if (d == nullptr) {
    d = oldest;
    d->epoch = dirs_clock;
    d->generation = pattern_rules_generation;
    d->len = k;
    memcpy(d->text, name, k);
    d->dir_seg = make_segment(name, k);
    for (dir_memo& m : d->dirs) m = dir_memo{};
    for (dir_memo& m : d->inner) m = dir_memo{};
  }
  d->used = dirs_clock;
  last_dirs = d;
  return d;
}

// Points the search at the memories for the subject's directory part, keeping
// them when they are for it already.
[[gnu::noinline]] void bind_dirs(search* sr) {
  size_t k = sr->s.pathlen;
  if (k > sizeof shared_dirs[0].text) {
    sr->dirs_epoch = 0;
    sr->s.dir_seg = make_segment(sr->s.name, k);
    return;
  }
  subject_dirs* d = last_dirs;
  if (!dirs_for(*d, sr->s.name, k)) d = other_dirs(sr->s.name, k);
  sr->dirs = d;
  sr->dirs_epoch = d->epoch;
  sr->s.dir_seg = d->dir_seg;
}

inline dir_memo* memo_for(search* sr, const dep_info* di) {
  if (di->dir_id < 0 || sr->dirs_epoch == 0) return nullptr;
  // A nested search may have bound them to another directory part.
  if (sr->dirs_epoch != sr->dirs->epoch) bind_dirs(sr);
  dir_memo& m = sr->dirs->dirs[di->dir_id];
  if (!m.ready) {
    m.prefix = concat(sr->s.dir_seg, di->head_dir_seg);
    m.ready = true;
  }
  return &m;
}

// Whether a name of pattern di for the current attempt can be hashed from
// its stretches: the part after its last "/" is the head's file part, the
// stem and the tail, and the directory part is that of the subject (when
// set aside) and the head's.
bool quick_name(const search* sr, const dep_info* di, const stem_match& m) {
  if (!di->has_percent || di->tail_slash) return false;
  if (!m.aside && sr->s.has_slash) return false;
  return di->head_file.len + m.stemlen + di->tail > 0;
}

// Writes out the name of a quick prerequisite in the name area (the
// latest name pushed is the only one there) and returns it.
void write_name(const search* sr, const patdeps* pd, char* o) {
  const dep_info* di = pd->di;
  const char* pattern = pd->pattern_text;
  size_t at = pd->dirlen;
  copy_piece(o, sr->s.name, at);
  copy_piece(o + at, pattern, di->head);
  at += di->head;
  copy_piece(o + at, pd->stem, pd->stemlen);
  at += pd->stemlen;
  copy_piece(o + at, pattern + di->head + 1, di->tail);
  o[pd->len] = '\0';
}

const char* text_of(search* sr, patdeps* pd) {
  if (pd->name != nullptr) return pd->name;
  search_area* a = sr->a;
  reserve(a->name, a->name_room, pd->len + 1);
  char* o = a->name;
  write_name(sr, pd, o);
  pd->is_rule = pd->len == pd->di->pattern_len &&
                memcmp(o, pd->pattern_text, pd->len) == 0;
  pd->name = o;
  return o;
}

// What the directory cache and the file table are asked with for a quick
// name: its hashes, its directory and the length of its part after that.
struct quick_keys {
  text_hashes whole;
  text_hashes part;
  directory* dir;
  size_t part_len;
};

// The keys of the quick name whose text fields pd holds (see text_of),
// part_at included, made from the stretches of the current attempt.
[[gnu::always_inline]] inline quick_keys quick_keys_of(search* sr,
                                                       patdeps* pd) {
  const dep_info* di = pd->di;
  quick_keys k;
  dir_memo* dm = memo_for(sr, di);
  segment prefix =
      dm != nullptr ? dm->prefix : concat(sr->s.dir_seg, di->head_dir_seg);
  const segment& stem = sr->stem_seg;
  text_hashes slash;  // the term of the prefix's "/"
  if (stem.len > 0) {
    uint64_t sl = stem.last;
    k.part = {in_register(stem.open.h1 + di->ht_closed.h1 +
                          di->h_last * sr->stem_mul15 + sl * di->t15_mul),
              in_register(stem.open.h2 + di->ht_closed.h2 +
                          di->h_last * sr->stem_mul7 + sl * di->t7_mul)};
    slash = di->head_file.len > 0 ? di->slash_term : sr->stem_slash;
  } else {
    segment part = concat(di->head_file, di->tail_seg);
    k.part = closed(part);
    slash = term('/', part.first);
  }
  if (prefix.len == 0) {
    k.whole = k.part;
  } else {  // the prefix ends in "/", the part is not empty
    k.whole = {prefix.open.h1 + slash.h1 + k.part.h1,
               prefix.open.h2 + slash.h2 + k.part.h2};
  }
  k.part_len = pd->len - pd->part_at;
  if (dm == nullptr) {
    k.dir = dir_of_name(text_of(sr, pd));
  } else {
    if (dm->dir == nullptr) dm->dir = dir_of_name(text_of(sr, pd));
    k.dir = dm->dir;
  }
  return k;
}

// A stem that is not set aside in a subject with a "/" (an inner stem):
// the names made from it have nothing of the subject's in front, and
// their last "/" may be the stem's own.
struct inner_stem {
  const char* stem;
  size_t dir_len;    // of the stem's directory part, "/" included; or 0
  segment file_seg;  // the rest of the stem
  uint64_t mul15, mul7;
  text_hashes slash;
};

inner_stem split_stem(const stem_match& m) {
  inner_stem st;
  size_t q = 0;
  for (size_t i = m.stemlen; i > 0; --i)
    if (m.stem[i - 1] == '/') {
      q = i;
      break;
    }
  st.stem = m.stem;
  st.dir_len = q;
  st.file_seg = make_segment(m.stem + q, m.stemlen - q);
  st.mul15 = uint64_t{1} << (st.file_seg.first & 15);
  st.mul7 = uint64_t{1} << (st.file_seg.first & 7);
  st.slash = term('/', st.file_seg.first);
  return st;
}

// Whether a name of pattern di and the inner stem st can be hashed from
// its stretches: as in quick_name when the stem has no "/"; else the
// head has no file part, the part after the name's last "/" is the
// stem's after its own and the tail, and the directory part is the
// head's and the stem's.
bool inner_quick(const dep_info* di, const inner_stem& st) {
  if (!di->has_percent || di->tail_slash) return false;
  if (st.dir_len > 0)
    return di->head_file.len == 0 && st.file_seg.len + di->tail > 0;
  return di->head_file.len + st.file_seg.len + di->tail > 0;
}

// The inner memory of the current search for the directory part of
// pattern di and the inner stem st of match m, or null.
inline dir_memo* inner_memo_for(search* sr, const dep_info* di,
                                const stem_match& m, const inner_stem& st) {
  if (di->dir_id < 0 || sr->dirs_epoch == 0) return nullptr;
  size_t at = static_cast<size_t>(m.stem - sr->s.name);
  if (at + st.dir_len != sr->s.pathlen) return nullptr;
  // A nested search may have bound them to another directory part.
  if (sr->dirs_epoch != sr->dirs->epoch) bind_dirs(sr);
  subject_dirs* d = sr->dirs;
  dir_memo& dm = d->inner[di->dir_id];
  if (!dm.ready || d->inner_at[di->dir_id] != at) {
    segment sd = make_segment(st.stem, st.dir_len);
    dm.prefix = concat(di->head_dir_seg, sd);
    dm.dir = nullptr;
    dm.ready = true;
    d->inner_at[di->dir_id] = at;
    d->stem_dir[di->dir_id] = sd;
  }
  return &dm;
}

// The hashes of the directory part of the inner stem st of match m for
// pattern di: kept by its inner memory when that is still bound.
segment inner_stem_dir(const search* sr, const dep_info* di,
                       const stem_match& m, const inner_stem& st) {
  size_t at = static_cast<size_t>(m.stem - sr->s.name);
  if (di->dir_id >= 0 && sr->dirs_epoch != 0 &&
      sr->dirs->epoch == sr->dirs_epoch && at + st.dir_len == sr->s.pathlen) {
    const subject_dirs* d = sr->dirs;
    if (d->inner[di->dir_id].ready && d->inner_at[di->dir_id] == at)
      return d->stem_dir[di->dir_id];
  }
  return make_segment(st.stem, st.dir_len);
}

// The keys of an inner quick name (see quick_keys_of).
quick_keys inner_keys_of(search* sr, patdeps* pd, const stem_match& m,
                         const inner_stem& st) {
  const dep_info* di = pd->di;
  quick_keys k;
  dir_memo* dm = inner_memo_for(sr, di, m, st);
  segment prefix = dm != nullptr ? dm->prefix
                                 : concat(di->head_dir_seg,
                                          make_segment(st.stem, st.dir_len));
  // As in quick_keys_of, with the stem's rest for the stem; a head with a
  // file part comes with a stem without a "/", which is all rest.
  const segment& stem = st.file_seg;
  text_hashes slash;  // the term of the prefix's "/"
  if (stem.len > 0) {
    uint64_t sl = stem.last;
    k.part = {stem.open.h1 + di->ht_closed.h1 + di->h_last * st.mul15 +
                  sl * di->t15_mul,
              stem.open.h2 + di->ht_closed.h2 + di->h_last * st.mul7 +
                  sl * di->t7_mul};
    slash = di->head_file.len > 0 ? di->slash_term : st.slash;
  } else {
    segment part = concat(di->head_file, di->tail_seg);
    k.part = closed(part);
    slash = term('/', part.first);
  }
  if (prefix.len == 0) {
    k.whole = k.part;
  } else {  // the prefix ends in "/", the part is not empty
    k.whole = {prefix.open.h1 + slash.h1 + k.part.h1,
               prefix.open.h2 + slash.h2 + k.part.h2};
  }
  k.part_len = pd->len - pd->part_at;
  if (dm == nullptr) {
    k.dir = dir_of_name(text_of(sr, pd));
  } else {
    if (dm->dir == nullptr) dm->dir = dir_of_name(text_of(sr, pd));
    k.dir = dm->dir;
  }
  return k;
}

// Checks the keys against those of the name written out on the side, so
// that it stays unwritten.
inline void verify_quick([[maybe_unused]] const search* sr,
                         [[maybe_unused]] const patdeps* pd,
                         [[maybe_unused]] const quick_keys& k) {
#ifndef NDEBUG
  std::string text(pd->len, ' ');
  write_name(sr, pd, text.data());
  const char* o = text.c_str();
  text_hashes w = hash_text_pair(o);
  text_hashes p = hash_text_pair(o + pd->part_at);
  if (w.h1 != k.whole.h1 || w.h2 != k.whole.h2 || p.h1 != k.part.h1 ||
      p.h2 != k.part.h2 || k.dir != dir_of_name(o) ||
      k.part_len != pd->len - pd->part_at)
    abort();
#endif
}

// Pushes the name of pattern di for the current attempt with its keys; see
// quick_name, and inner_quick for an inner stem st.
template <bool inner>
void push_quick(search* sr, const dep* d, const dep_info* di,
                const stem_match& m, const inner_stem* st) {
  const char* pattern = d->name;
  size_t dirlen = m.aside ? sr->s.pathlen : 0;
  // Parts of the subject and of the pattern: the sum cannot overflow.
  size_t len = dirlen + di->head + m.stemlen + di->tail;
  search_area* a = sr->a;
  // A name ending in ")" may be an archive member's, which the directory
  // cache does not answer for. The part after the last "/" is not empty.
  char last = di->tail > 0 || m.stemlen == 0 ? di->last : m.stem[m.stemlen - 1];
  if (last == ')') {
    reserve(a->name, a->name_room, len + 1);
    char* o = a->name;
    memcpy(o, sr->s.name, dirlen);
    memcpy(o + dirlen, pattern, di->head);
    memcpy(o + dirlen + di->head, m.stem, m.stemlen);
    memcpy(o + dirlen + di->head + m.stemlen, pattern + di->head + 1, di->tail);
    o[len] = '\0';
    push_name(sr, o, false, d->ignore_mtime, pattern);
    return;
  }
  reserve(a->deps, a->deps_room, sr->ndeps + 1);  // a count of records
  patdeps* pd = &a->deps[sr->ndeps++];
  pd->name = nullptr;
  pd->pattern = nullptr;
  pd->file = nullptr;
  pd->ignore_mtime = d->ignore_mtime;
  pd->is_rule = false;  // set with the text
  pd->cached = false;
  pd->pattern_text = pattern;
  pd->di = di;
  pd->stem = m.stem;
  pd->stemlen = m.stemlen;
  pd->dirlen = dirlen;
  pd->len = len;
  if (sr->ndeps > max_pattern_deps)
    max_pattern_deps = static_cast<unsigned int>(sr->ndeps);

  quick_keys k;
  if constexpr (inner) {
    pd->part_at = di->head_dir + st->dir_len;
    k = inner_keys_of(sr, pd, m, *st);
  } else {
    pd->part_at = dirlen + di->head_dir;
    k = quick_keys_of(sr, pd);
  }
  pd->whole = k.whole;
  pd->part = k.part;
  pd->dir = k.dir;
  pd->part_len = k.part_len;
  pd->hashed = true;
  pd->quick = true;
  verify_quick(sr, pd, k);
}

// The directory parts (up to the last "/") of the names hashed last, with their
// share of a name's hashes: the candidates of one search sit in a few
// directories (the name's own, RCS, SCCS), and the hashes are sums over the
// bytes.
struct prefix_memo {
  size_t length;  // 0: none
  char text[64];
  text_hashes open;  // without the term of the "/"
};
constexpr int prefix_memos = 4;
prefix_memo last_prefixes[prefix_memos];
int next_prefix_memo;  // the entry a miss replaces, in turn

text_hashes prefix_hashes(const char* name, size_t k) {
  for (const prefix_memo& m : last_prefixes)
    if (m.length == k && memcmp(m.text, name, k) == 0) return m.open;
  text_hashes open = hash_text_pair_open(name, k);
  if (k <= sizeof last_prefixes[0].text) {
    prefix_memo& m = last_prefixes[next_prefix_memo];
    next_prefix_memo = (next_prefix_memo + 1) % prefix_memos;
    m.length = k;
    memcpy(m.text, name, k);
    m.open = open;
  }
  return open;
}

// Hashes a candidate once for the directory cache, the file table and the
// string cache, from its directory's share and its last part's hashes.
void hash_candidate(patdeps* pd) {
  const char* name = pd->name;
  const char* slash = strrchr(name, '/');
  const char* part = slash != nullptr ? slash + 1 : name;
  pd->part = hash_text_pair_len(part, &pd->part_len);
  pd->part_at = static_cast<size_t>(part - name);
  pd->len = pd->part_at + pd->part_len;
  pd->hashed = true;
  if (slash == nullptr) {
    pd->whole = pd->part;
    return;
  }
  text_hashes open = prefix_hashes(name, pd->part_at);
  pd->whole = hash_text_join(open, '/', part, pd->part);
}

// The accepted name, moved out of the name area into the cache.
const char* keep_name(search* sr, patdeps* pd) {
  if (pd->quick) text_of(sr, pd);
  if (!pd->cached) {
    // A hashed name's length is known: its text ends at len.
    pd->name = pd->hashed
                   ? strcache_add(hashed_name(pd->name, pd->len, pd->whole))
                   : strcache_add(pd->name);
    pd->cached = true;
  }
  return pd->name;
}

// Parses expanded text into names up to a "|"; names after a "|" are
// order-only, as is everything in order-only mode.
void parse_expanded(search* sr, char* text, const char* prefix,
                    bool* order_only, const char* pattern_text) {
  char* cursor = text;
  for (;;) {
    nameseq* chain = parse_file_seq(&cursor, sizeof(dep),
                                    *order_only ? '\0' : '|', prefix, 0);
    while (chain != nullptr) {
      nameseq* next = chain->next;
      push_name(sr, chain->name, true, *order_only, pattern_text);
      free(chain);
      chain = next;
    }
    if (*cursor != '|') return;
    ++cursor;
    *order_only = true;
  }
}

// Expands a prerequisite text word by word in the file's context, with
// "%" standing for the stem through "$*".
void expand_second(search* sr, const dep* d, const stem_match& m,
                   bool* order_only, bool* stem_defined) {
  search_area* a = sr->a;
  file* f = sr->f;
  size_t len;
  for (const char* w = d->name; (w = get_next_word(w, &len)) != nullptr;
       w += len) {
    if (!*order_only && len == 1 && *w == '|') {
      *order_only = true;
      continue;
    }
    const char* percent = static_cast<const char*>(memchr(w, '%', len));
    reserve(a->name, a->name_room, size_add(len, 3));
    if (percent == nullptr) {
      memcpy(a->name, w, len);
      a->name[len] = '\0';
    } else {
      size_t head = static_cast<size_t>(percent - w);
      memcpy(a->name, w, head);
      memcpy(a->name + head, "$*", 2);
      memcpy(a->name + head + 2, percent + 1, len - head - 1);
      a->name[len + 1] = '\0';
    }

    if (!sr->vars_ready) {
      initialize_file_variables(f, 0);
      set_file_variables(f);
      sr->vars_ready = true;
      *stem_defined = true;
    } else if (!*stem_defined) {
      define_variable_for_file("*", 1, f->stem, o_automatic, 0, f);
      *stem_defined = true;
    }

    char* expanded = variable_expand_for_file(a->name, f);
    const char* prefix = nullptr;
    if (percent != nullptr && m.aside) {
      if (!a->dir_ready) {
        reserve(a->dir, a->dir_room, size_add(sr->s.pathlen, 1));
        memcpy(a->dir, sr->s.name, sr->s.pathlen);
        a->dir[sr->s.pathlen] = '\0';
        a->dir_ready = true;
      }
      prefix = a->dir;
    }
    sr->vpaths = vpath_any();
    parse_expanded(sr, expanded, prefix, order_only, d->name);
  }
}

bool explicit_prereq(const file* f, const char* name) {
  for (const dep* d = f->deps; d != nullptr; d = d->next)
    if (streq(dep_name_of(d), name)) return true;
  return false;
}

// The length and directory part of a subject's name, when its maker
// knows them.
struct name_shape {
  size_t len;
  size_t pathlen;
  text_hashes part;  // of the part after the directory part
  // The memories bound for the maker's subject when they were last bound
  // and that subject has the same directory part; else null.
  subject_dirs* dirs;
};

int pattern_search(file* f, int archive, unsigned int depth,
                   unsigned int recursions, const name_shape* shape,
                   bool* vpaths);

// What dir_entry needs to write out the part of a quick name.
struct lazy_part {
  search* sr;
  patdeps* pd;
};

const char* part_text(void* ctx) {
  auto* l = static_cast<lazy_part*>(ctx);
  return text_of(l->sr, l->pd) + l->pd->part_at;
}

// Whether a quick name may begin with "./", which the file table drops.
bool dot_slash_start(const search* sr, const patdeps* pd) {
  const char* p = pd->dirlen > 0     ? sr->s.name
                  : pd->di->head > 0 ? pd->pattern_text
                  : pd->stemlen > 0  ? pd->stem
                                     : pd->pattern_text + 1;
  return p[0] == '.';
}

// Runs the tests that find a prerequisite, in their order, up to looking
// for a rule to make it: a_failed when none finds it.
// The keys of a quick name are k when it is not null, else in pd.
[[gnu::always_inline]] inline attempt_result check_present(
    search* sr, patdeps* pd, const quick_keys* k) {
  const bool db = ISDB(DEBUG_IMPLICIT);
  const unsigned int depth = sr->depth;
  const bool quick = k != nullptr || pd->quick;
  // The directory cannot change between the impossibility test and the
  // existence test: one look at it answers both, unless the answer
  // depends on reading more of it.
  dir_entry_state state = dir_entry_state::unread;
  bool impossible;
  if (quick) {
    lazy_part part = {sr, pd};
    state = k != nullptr
                ? dir_entry(k->dir,
                            hashed_name(k->part_len, k->part, part_text, &part))
                : dir_entry(pd->dir, hashed_name(pd->part_len, pd->part,
                                                 part_text, &part));
    impossible = state == dir_entry_state::impossible;
    if (db) text_of(sr, pd);
  } else {
    hash_candidate(pd);
    impossible =
        dir_entry(dir_of_name(pd->name), hashed_name(pd->name + pd->part_at,
                                                     pd->part_len, pd->part)) ==
        dir_entry_state::impossible;
  }
  if (impossible) {
    if (db)
      debug_line(DEBUG_IMPLICIT, depth,
                 pd->is_rule
                     ? _("Rejecting impossible rule prerequisite `%s'.\n")
                     : _("Rejecting impossible implicit prerequisite `%s'.\n"),
                 pd->name);
    return a_impossible;
  }
  if (db)
    debug_line(DEBUG_IMPLICIT, depth,
               pd->is_rule ? _("Trying rule prerequisite `%s'.\n")
                           : _("Trying implicit prerequisite `%s'.\n"),
               pd->name);

  if (sr->f->deps != nullptr && explicit_prereq(sr->f, text_of(sr, pd)))
    return a_found;
  const text_hashes& whole = k != nullptr ? k->whole : pd->whole;
  if (!(quick && !dot_slash_start(sr, pd) && file_surely_unfiled(whole)) &&
      lookup_file(hashed_name(text_of(sr, pd), pd->len, whole)) != nullptr)
    return a_found;
  if (state == dir_entry_state::present) return a_found;
  if (state == dir_entry_state::unread && file_exists_p(text_of(sr, pd)))
    return a_found;
  const char* vpath =
      sr->vpaths ? vpath_search(text_of(sr, pd), nullptr, nullptr, nullptr)
                 : nullptr;
  if (vpath != nullptr) {
    if (db)
      debug_line(DEBUG_IMPLICIT, depth,
                 _("Found prerequisite `%s' as VPATH `%s'\n"), pd->name, vpath);
    return a_found;
  }
  return a_failed;
}

// Looks for a rule to make a prerequisite that no test found.
attempt_result search_intermediate(search* sr, patdeps* pd) {
  const unsigned int depth = sr->depth;
  if (ISDB(DEBUG_IMPLICIT))
    debug_line(DEBUG_IMPLICIT, depth,
               _("Looking for a rule with intermediate file `%s'.\n"),
               pd->name);
  // Only -p shows what the string cache holds; without it, a name whose
  // nested search fails is not cached: the search reads it from the name
  // area, which nothing writes until this test is over, and the name is
  // cached once the search finds a rule.
  file* imf = take_temp_record(
      sr->a, print_data_base_flag ? keep_name(sr, pd) : text_of(sr, pd));
  // A quick name's last "/" ends its directory part, and it does not end
  // in ")" (see push_quick). Its directory part is the subject's when as
  // long and made of the subject's alone.
  subject_dirs* same_dirs =
      pd->part_at == sr->s.pathlen && pd->dirlen == sr->s.pathlen &&
              sr->dirs_epoch != 0 && sr->dirs == last_dirs &&
              sr->dirs->epoch == sr->dirs_epoch
          ? sr->dirs
          : nullptr;
  name_shape shape = {pd->len, pd->part_at, pd->part, same_dirs};
  // The nested search starts from this one's answer of vpath_any and
  // leaves its own, asked again after all it expanded.
  bool found = pattern_search(imf, 0, depth + 1, sr->recursions + 1,
                              pd->quick ? &shape : nullptr, &sr->vpaths);
  if (found) {
    pd->pattern = imf->name;
    imf->name = imf->hname = keep_name(sr, pd);
    pd->file = imf;
    return a_found;
  }
  release_variables(imf);
  give_back_temp_record(sr->a, imf);
  dir_mark_impossible(
      pd->quick ? pd->dir : dir_of_name(pd->name),
      hashed_name(pd->name + pd->part_at, pd->part_len, pd->part));
  return a_failed;
}

// Runs the tests that make a prerequisite acceptable, in their order.
attempt_result check_prereq(search* sr, patdeps* pd) {
  attempt_result res = check_present(sr, pd, nullptr);
  if (res != a_failed || !sr->intermed_ok) return res;
  return search_intermediate(sr, pd);
}

attempt_result test_prereq(search* sr, patdeps* pd) {
  attempt_result res = check_prereq(sr, pd);
  if (res == a_found) keep_name(sr, pd);
  return res;
}

// Pushes the name of pattern di for an inner stem of match m when it is
// quick (see inner_quick).
[[gnu::noinline]] bool push_inner(search* sr, const dep* d, const dep_info* di,
                                  const stem_match& m) {
  inner_stem st = split_stem(m);
  if (!inner_quick(di, st)) return false;
  push_quick<true>(sr, d, di, m, &st);
  return true;
}

attempt_result walk_prereqs(search* sr, const tryrule* t, const stem_match& m) {
  bool order_only = false;
  bool stem_defined = false;
  const dep_info* di = t->info->deps;
  for (const dep* d = t->r->deps; d != nullptr; d = d->next, ++di) {
    size_t first = sr->ndeps;
    if (d->need_2nd_expansion) {
      expand_second(sr, d, m, &order_only, &stem_defined);
    } else if (quick_name(sr, di, m)) {
      push_quick<false>(sr, d, di, m, nullptr);
    } else if (m.aside || !sr->s.has_slash || !push_inner(sr, d, di, m)) {
      const char* pattern = dep_name_of(d);
      const char* name = instantiate(sr, pattern, m);
      push_name(sr, name, name == pattern, d->ignore_mtime, pattern);
    }
    for (size_t i = first; i < sr->ndeps; ++i) {
      attempt_result res = test_prereq(sr, &sr->a->deps[i]);
      if (res != a_found) return res;
    }
  }
  return a_found;
}

// Sets the hashes of the stem at stem, the attempt's.
inline void set_stem_seg(search* sr, const char* stem, const segment& seg) {
  sr->stem_seg = seg;
  sr->stem_mul15 = uint64_t{1} << (seg.first & 15);
  sr->stem_mul7 = uint64_t{1} << (seg.first & 7);
  sr->stem_slash = term('/', seg.first);
  sr->stem_at = stem;
}

// Keeps the hashes of the attempt's stem in the search: successive
// attempts of a search often share their stem.
inline void take_stem(search* sr, const stem_match& m) {
  if (m.stem == sr->stem_at && m.stemlen == sr->stem_seg.len) return;
  set_stem_seg(sr, m.stem, make_segment(m.stem, m.stemlen));
}

// Keeps a copy of the attempt's stem in the area, for the file's stem.
inline void copy_stem(search* sr, const stem_match& m) {
  if (m.stem == sr->stem_text_at && m.stemlen == sr->stem_text_len) return;
  search_area* a = sr->a;
  reserve(a->stem, a->stem_room, size_add(m.stemlen, 1));
  copy_piece(a->stem, m.stem, m.stemlen);
  a->stem[m.stemlen] = '\0';
  sr->stem_text_at = m.stem;
  sr->stem_text_len = m.stemlen;
}

// The rest of an attempt on the short path once the name's record holds
// what text_of needs and k its keys: see try_lone_quick.
template <bool second>
[[gnu::always_inline]] inline attempt_result finish_lone(search* sr,
                                                         const tryrule* t,
                                                         const stem_match& m,
                                                         patdeps* pd,
                                                         const quick_keys& k) {
  const dep* d = t->r->deps;
  attempt_result res = check_present(sr, pd, &k);
  if (res == a_impossible || (!second && res == a_failed)) return res;
  sr->ndeps = 1;
  if (max_pattern_deps == 0) max_pattern_deps = 1;
  pd->pattern = nullptr;
  pd->file = nullptr;
  pd->ignore_mtime = d->ignore_mtime;
  text_of(sr, pd);  // and whether it is the pattern itself
  pd->cached = false;
  pd->hashed = true;
  pd->quick = true;
  pd->whole = k.whole;
  pd->part = k.part;
  pd->dir = k.dir;
  pd->part_len = k.part_len;
  if (second && res == a_failed) {
    // The nested search sees the rule in use, and text it expands sees
    // the file's stem.
    copy_stem(sr, m);
    file* f = sr->f;
    const char* saved_stem = f->stem;
    f->stem = sr->a->stem;
    t->r->in_use = 1;
    res = search_intermediate(sr, pd);
    f->stem = saved_stem;
    t->r->in_use = 0;
    if (res != a_found) {
      sr->ndeps = 0;  // a failed search leaves no record to discard
      return res;
    }
  }
  keep_name(sr, pd);
  return a_found;
}

// An attempt whose one prerequisite is a quick name: testing the name
// expands no text and searches no further, so nothing can see the rule
// in use or the file's stem, and neither is set unless the name is not
// found and the attempt is one of the second pass, where it is searched
// for as an intermediate file.
template <bool second>
attempt_result try_lone_quick(search* sr, const tryrule* t,
                              const stem_match& m) {
  take_stem(sr, m);
  const dep* d = t->r->deps;
  const dep_info* di = t->info->deps;
  size_t dirlen = m.aside ? sr->s.pathlen : 0;
  // What text_of needs; the rest of the record is filled in once the
  // name is accepted or searched for.
  patdeps* pd = sr->a->deps;
  pd->name = nullptr;
  pd->pattern_text = d->name;
  pd->di = di;
  pd->stem = m.stem;
  pd->stemlen = m.stemlen;
  pd->dirlen = dirlen;
  // Parts of the subject and of the pattern: the sum cannot overflow.
  pd->len = dirlen + di->head + m.stemlen + di->tail;
  pd->part_at = dirlen + di->head_dir;
  quick_keys k = quick_keys_of(sr, pd);
  verify_quick(sr, pd, k);
  return finish_lone<second>(sr, t, m, pd, k);
}

// The same with the inner stem st (see inner_quick), whose pieces stand in
// for the search's stem hashes: the name has nothing of the subject's.
template <bool second>
attempt_result try_lone_inner(search* sr, const tryrule* t, const stem_match& m,
                              const inner_stem& st) {
  const dep* d = t->r->deps;
  const dep_info* di = t->info->deps;
  patdeps* pd = sr->a->deps;
  pd->name = nullptr;
  pd->pattern_text = d->name;
  pd->di = di;
  pd->stem = m.stem;
  pd->stemlen = m.stemlen;
  pd->dirlen = 0;
  pd->len = di->head + m.stemlen + di->tail;
  pd->part_at = di->head_dir + st.dir_len;
  quick_keys k = inner_keys_of(sr, pd, m, st);
  verify_quick(sr, pd, k);
  attempt_result res = finish_lone<second>(sr, t, m, pd, k);
  if (res == a_found) {
    sr->found_stem_at = m.stem;
    sr->found_stem_len = m.stemlen;
    sr->found_stem = closed(concat(inner_stem_dir(sr, di, m, st), st.file_seg));
#ifndef NDEBUG
    text_hashes h = hash_text_pair(std::string(m.stem, m.stemlen).c_str());
    if (h.h1 != sr->found_stem.h1 || h.h2 != sr->found_stem.h2) abort();
#endif
  }
  return res;
}

inline stem_match match_of(const tryrule* t) {
  return {t->stem, t->stem_len, t->checked_lastslash != 0};
}

// Whether an attempt at t takes the short path: see try_lone_quick,
// quick_name and push_quick; with an inner stem, see try_inner_lone.
inline bool lone_quick_for(const search* sr, const tryrule* t) {
  if (!t->info->lone_quick) return false;
  if (!t->checked_lastslash && sr->s.has_slash) return false;
  const dep_info* di = t->info->deps;
  if (di->tail > 0) return true;
  if (t->stem_len == 0) return di->head_file.len > 0;
  return t->stem[t->stem_len - 1] != ')';
}

// An attempt at t with an inner stem on the short path, when its name is
// quick (see inner_quick) and, without a tail, does not end in ")": its
// result in *res.
template <bool second>
[[gnu::noinline]] bool try_inner_lone(search* sr, const tryrule* t,
                                      const stem_match& m,
                                      attempt_result* res) {
  const dep_info* di = t->info->deps;
  inner_stem st = split_stem(m);
  if (!inner_quick(di, st)) return false;
  if (di->tail == 0 && m.stemlen > 0 && m.stem[m.stemlen - 1] == ')')
    return false;
  *res = try_lone_inner<second>(sr, t, m, st);
  return true;
}

// Second: in the second pass, which allows intermediate files.
template <bool second>
attempt_result try_candidate(search* sr, const tryrule* t) {
  rule* r = t->r;
  search_area* a = sr->a;
  if (ISDB(DEBUG_IMPLICIT))
    debug_line(DEBUG_IMPLICIT, sr->depth,
               _("Trying pattern rule with stem `%.*s'.\n"),
               static_cast<int>(t->stem_len), t->stem);
  sr->ndeps = 0;
  if (r->deps == nullptr) return a_found;
  const stem_match m = match_of(t);
  if (lone_quick_for(sr, t)) return try_lone_quick<second>(sr, t, m);
  if (!t->checked_lastslash && sr->s.has_slash && t->info->lone_quick) {
    attempt_result res;
    if (try_inner_lone<second>(sr, t, m, &res)) return res;
  }
  take_stem(sr, m);
  copy_stem(sr, m);
  file* f = sr->f;
  const char* saved_stem = f->stem;
  f->stem = a->stem;
  r->in_use = 1;
  attempt_result res = walk_prereqs(sr, t, m);
  f->stem = saved_stem;
  r->in_use = 0;
  if (res != a_found) {
    // Intermediate files are only looked for in the second pass.
    if (sr->intermed_ok) discard_intermediates(a, sr->ndeps);
    sr->ndeps = 0;
  }
  return res;
}

// ---------------------------------------------------------------------------
// The target patterns by the last character of their suffix

// One target pattern of the chain that a search may collect.
struct target_ref {
  rule* r;
  const rule_info* info;
  unsigned int ti;
  bool match_anything;  // the target is a lone "%"
  bool no_recipe;       // matches count, but the rule is never tried
  bool has_slash;       // the target holds a "/"
  const char* target;
  const char* suffix;  // after the "%"
  size_t len;          // of the target
  size_t plen;         // before the "%"
  size_t slen;         // after it
};

bool same_bytes(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// Matches the target against the subject. The suffix ends the name
// whether or not the directory part is set aside, so it is tested first:
// most targets fail there, before any longer comparison.
[[gnu::always_inline]] inline bool match_ref(const target_ref& x,
                                             const subject& s, stem_match* m) {
  if (x.len > s.len) return false;
  const char* end = s.name + s.len - x.slen;
  if (!same_bytes(end, x.suffix, x.slen)) return false;
  const char* start = s.name;
  size_t stemlen = s.len - x.len + 1;
  bool aside = false;
  if (s.pathlen > 0 && !x.has_slash) {
    if (s.pathlen > stemlen) return false;
    stemlen -= s.pathlen;
    start += s.pathlen;
    aside = true;
  }
  if (!same_bytes(start, x.target, x.plen)) return false;
  m->stem = start + x.plen;
  m->stemlen = stemlen;
  m->aside = aside;
  return true;
}

// A name can only match the targets whose suffix ends in its own last
// character, or whose suffix is empty. For each character c the index
// keeps those targets in the order in which a search tries them: longest
// target first (the shortest stem), in chain order among equals (rules in
// order, each rule's targets in order). Rules with prerequisites but no
// recipe are never tried and are left out. The loose list of c has
// every such target, the strict one leaves out the lone "%" targets of
// rules that are not terminal. Everything is built anew when the chain
// has changed since, and the lists of a character on its first use.
struct char_lists {
  bool built;
  target_ref* strict;
  size_t nstrict;
  target_ref* loose;
  size_t nloose;
  // The strict list for a nested search. Below the top level, whether a
  // specific target matched only counts when some candidate's rule has
  // match_anyway; when no rule of the strict list has, its targets
  // without a recipe (which only ever count as matches) are left out.
  target_ref* nested;
  size_t nnested;
  // Every target of the nested list is a lone "%" of a terminal rule with
  // a recipe: each one not in use is a candidate, and none is specific,
  // not terminal or has match_anyway.
  bool nested_terminal_any;
  // Some target of the strict list with a recipe belongs to a rule with
  // match_anyway.
  bool strict_anyway;
};

constexpr int empty_suffix_group = 256;

struct target_index {
  bool built;
  uint64_t generation;  // of the chain when built
  target_ref* refs;     // in chain order
  size_t nrefs;
  int* group;        // of each ref: its suffix's last character, or 256
  rule_info* infos;  // one per rule, in chain order
  dep_info* dep_infos;
  text_hashes* target_hashes;  // of every rule's targets, in chain order
  char_lists lists[256];
};
target_index targets_by_suffix;

int suffix_group(const rule* r, unsigned int ti) {
  size_t plen = static_cast<size_t>(r->suffixes[ti] - r->targets[ti]) - 1;
  size_t slen = r->lens[ti] - plen - 1;
  if (slen == 0) return empty_suffix_group;
  return static_cast<unsigned char>(r->suffixes[ti][slen - 1]);
}

dep_info describe_dep(const dep* d) {
  dep_info di{};
  if (d->need_2nd_expansion) return di;
  const char* name = dep_name_of(d);
  di.pattern_len = strlen(name);
  const char* percent = strchr(name, '%');
  if (percent == nullptr) return di;
  di.has_percent = true;
  di.head = static_cast<size_t>(percent - name);
  di.tail = di.pattern_len - di.head - 1;
  di.tail_slash = memchr(percent + 1, '/', di.tail) != nullptr;
  for (size_t i = di.head; i > 0; --i)
    if (name[i - 1] == '/') {
      di.head_dir = i;
      break;
    }
  di.head_dir_seg = make_segment(name, di.head_dir);
  di.head_file = make_segment(name + di.head_dir, di.head - di.head_dir);
  di.tail_seg = make_segment(percent + 1, di.tail);
  di.last = di.tail > 0 ? percent[di.tail] : di.head > 0 ? percent[-1] : '\0';
  uint64_t t_last = di.tail > 0 ? di.tail_seg.last : 0;
  di.ht_closed = {di.head_file.open.h1 + di.tail_seg.open.h1 + t_last,
                  di.head_file.open.h2 + di.tail_seg.open.h2 + t_last};
  di.h_last = di.head_file.len > 0 ? di.head_file.last : 0;
  di.t15 = di.tail > 0 ? di.tail_seg.first & 15u : 0;
  di.t7 = di.tail > 0 ? di.tail_seg.first & 7u : 0;
  di.t15_mul = uint64_t{1} << di.t15;
  di.t7_mul = uint64_t{1} << di.t7;
  di.slash_term = term('/', di.head_file.first);
  return di;
}

struct dir_text {
  const char* text;
  size_t len;
};

// Numbers the distinct directory parts of the chain's patterns as they
// come, while there are memories for them.
int dir_number(dir_text* dirs, int* ndirs, const dep_info& di,
               const char* pattern) {
  if (!di.has_percent) return -1;
  for (int i = 0; i < *ndirs; ++i)
    if (dirs[i].len == di.head_dir &&
        memcmp(dirs[i].text, pattern, di.head_dir) == 0)
      return i;
  if (*ndirs == dir_memos) return -1;
  dirs[*ndirs] = {pattern, di.head_dir};
  return (*ndirs)++;
}

void free_lists(target_index& ix) {
  for (char_lists& l : ix.lists) {
    free(l.strict);
    free(l.loose);
    free(l.nested);
    l = char_lists{};
  }
}

target_index& current_targets() {
  target_index& ix = targets_by_suffix;
  if (ix.built && ix.generation == pattern_rules_generation) return ix;
  free_lists(ix);
  size_t nrules = 0, ntargets = 0, ndeps = 0;
  for (const rule* r = pattern_rules; r != nullptr; r = r->next) {
    ++nrules;
    ntargets += r->num;
    for (const dep* d = r->deps; d != nullptr; d = d->next) ++ndeps;
  }
  ix.infos = static_cast<rule_info*>(
      xrealloc(ix.infos, size_mul(nrules + 1, sizeof(rule_info))));
  ix.dep_infos = static_cast<dep_info*>(
      xrealloc(ix.dep_infos, size_mul(ndeps + 1, sizeof(dep_info))));
  ix.refs = static_cast<target_ref*>(
      xrealloc(ix.refs, size_mul(ntargets + 1, sizeof(target_ref))));
  ix.group = static_cast<int*>(
      xrealloc(ix.group, size_mul(ntargets + 1, sizeof(int))));
  ix.target_hashes = static_cast<text_hashes*>(
      xrealloc(ix.target_hashes, size_mul(ntargets + 1, sizeof(text_hashes))));
  size_t ri = 0, di = 0, ti_all = 0, th = 0;
  dir_text dirs[dir_memos];
  int ndirs = 0;
  for (rule* r = pattern_rules; r != nullptr; r = r->next, ++ri) {
    rule_info* info = &ix.infos[ri];
    info->deps = &ix.dep_infos[di];
    info->second = false;
    for (const dep* d = r->deps; d != nullptr; d = d->next) {
      info->second |= d->need_2nd_expansion != 0;
      dep_info& info_d = ix.dep_infos[di++];
      info_d = describe_dep(d);
      info_d.dir_id = dir_number(dirs, &ndirs, info_d, dep_name_of(d));
    }
    info->match_anyway = !r->terminal && has_match_anything(r);
    const dep_info& d0 = info->deps[0];
    info->lone_quick = r->deps != nullptr && r->deps->next == nullptr &&
                       !info->second && d0.has_percent && !d0.tail_slash &&
                       (d0.tail == 0 || d0.last != ')');
    info->target_hashes = &ix.target_hashes[th];
    for (unsigned int ti = 0; ti < r->num; ++ti)
      ix.target_hashes[th++] = hash_text_pair(r->targets[ti]);
    for (unsigned int ti = 0; ti < r->num; ++ti) {
      if (r->deps != nullptr && r->cmds == nullptr) continue;
      target_ref& x = ix.refs[ti_all];
      x.r = r;
      x.info = info;
      x.ti = ti;
      x.match_anything = match_anything(r, ti);
      x.no_recipe = r->deps == nullptr && r->cmds == nullptr;
      x.target = r->targets[ti];
      x.suffix = r->suffixes[ti];
      x.len = r->lens[ti];
      x.has_slash = memchr(x.target, '/', x.len) != nullptr;
      x.plen = static_cast<size_t>(x.suffix - x.target) - 1;
      x.slen = x.len - x.plen - 1;
      ix.group[ti_all++] = suffix_group(r, ti);
    }
  }
  ix.nrefs = ti_all;
  ix.built = true;
  ix.generation = pattern_rules_generation;
  return ix;
}

bool longer_target(const target_ref& x, const target_ref& y) {
  return x.r->lens[x.ti] > y.r->lens[y.ti];
}

const char_lists& lists_for(target_index& ix, unsigned char c) {
  char_lists& l = ix.lists[c];
  if (l.built) return l;
  size_t n = 0;
  for (size_t i = 0; i < ix.nrefs; ++i)
    if (ix.group[i] == c || ix.group[i] == empty_suffix_group) ++n;
  l.loose =
      static_cast<target_ref*>(xmalloc(size_mul(n + 1, sizeof(target_ref))));
  l.strict =
      static_cast<target_ref*>(xmalloc(size_mul(n + 1, sizeof(target_ref))));
  for (size_t i = 0; i < ix.nrefs; ++i) {
    if (ix.group[i] != c && ix.group[i] != empty_suffix_group) continue;
    const target_ref& t = ix.refs[i];
    l.loose[l.nloose++] = t;
    if (!(t.match_anything && !t.r->terminal)) l.strict[l.nstrict++] = t;
  }
  std::stable_sort(l.loose, l.loose + l.nloose, longer_target);
  std::stable_sort(l.strict, l.strict + l.nstrict, longer_target);
  bool anyway = false;
  for (size_t i = 0; i < l.nstrict; ++i)
    anyway |= !l.strict[i].no_recipe && l.strict[i].info->match_anyway;
  l.strict_anyway = anyway;
  l.nested = static_cast<target_ref*>(
      xmalloc(size_mul(l.nstrict + 1, sizeof(target_ref))));
  for (size_t i = 0; i < l.nstrict; ++i)
    if (anyway || !l.strict[i].no_recipe) l.nested[l.nnested++] = l.strict[i];
  l.nested_terminal_any = true;
  for (size_t i = 0; i < l.nnested; ++i) {
    const target_ref& t = l.nested[i];
    if (!t.match_anything || t.no_recipe || !t.r->terminal)
      l.nested_terminal_any = false;
  }

  l.built = true;
  return l;
}

// ---------------------------------------------------------------------------
// Collecting the candidates

// The walk over the chain reports each rule it skips for being in use
// before it looks at any target, so the lines come out in chain order.
void report_rules_in_use(const search* sr) {
  for (const rule* r = pattern_rules; r != nullptr; r = r->next)
    if (r->in_use && !(r->deps != nullptr && r->cmds == nullptr))
      debug_line(DEBUG_IMPLICIT, sr->depth,
                 _("Avoiding implicit rule recursion.\n"));
}

// What a collection found besides the candidates.
struct collected {
  bool specific;      // a target other than a lone "%" matched
  bool match_anyway;  // some candidate's rule has match_anyway
  bool non_terminal;  // some candidate's rule is not terminal
};

// Appends the matching targets of one list, in the list's order, to the
// at candidates collected before; c takes in what they show. Returns the
// number of candidates then. With first_only, stops after the first one.
template <bool first_only = false>
size_t collect_more(search* sr, const target_ref* refs, size_t nrefs, size_t at,
                    collected* c, const target_ref** stop = nullptr) {
  search_area* a = sr->a;
  reserve(a->tryrules, a->tryrules_room, size_add(at, nrefs));
  tryrule* out = a->tryrules + at;
  bool specific = c->specific, match_anyway = c->match_anyway,
       non_terminal = c->non_terminal;
  const subject& sj = sr->s;
  // A lone "%" matches every name that is not empty, with the directory
  // part set aside.
  const stem_match any = {sj.name + sj.pathlen, sj.len - sj.pathlen,
                          sj.pathlen > 0};
  for (const target_ref* x = refs; x != refs + nrefs; ++x) {
    rule* r = x->r;
    if (r->in_use) continue;
    stem_match m;
    if (x->match_anything) {
      if (x->no_recipe) continue;
      m = any;
    } else {
      if (!match_ref(*x, sj, &m)) continue;
      specific = true;
      if (x->no_recipe) continue;
    }
    match_anyway |= x->info->match_anyway;
    non_terminal |= !r->terminal;
    *out++ = {r, x->info, x->ti, m.aside, m.stem, m.stemlen};
    if (first_only) {
      *stop = x + 1;
      break;
    }
  }
  *c = {specific, match_anyway, non_terminal};
  return static_cast<size_t>(out - a->tryrules);
}

// The matching targets of one list, in the list's order.
size_t collect_from(search* sr, const target_ref* refs, size_t nrefs,
                    collected* c) {
  *c = {false, false, false};
  return collect_more(sr, refs, nrefs, 0, c);
}

// collect_from for a nested list of lone "%" targets of terminal rules.
size_t collect_terminal_any(search* sr, const char_lists& l) {
  search_area* a = sr->a;
  reserve(a->tryrules, a->tryrules_room, l.nnested);
  tryrule* out = a->tryrules;
  const subject& sj = sr->s;
  const char* stem = sj.name + sj.pathlen;
  size_t stemlen = sj.len - sj.pathlen;
  char aside = sj.pathlen > 0;
  for (const target_ref* x = l.nested; x != l.nested + l.nnested; ++x)
    if (!x->r->in_use) *out++ = {x->r, x->info, x->ti, aside, stem, stemlen};
  return static_cast<size_t>(out - a->tryrules);
}

// The candidates in the order in which they are tried: by stem length,
// then in chain order. Match-anything targets of rules that are not
// terminal are never used below the top level, and at the top level only
// when no specific rule matched: every candidate of their rules is
// discarded then, and leaving them out keeps the others in the same
// order. So they are collected only when the first collection found
// nothing specific.
//
// At the top level the first candidate may be handed back alone, with
// *rest and *nrest set to the part of the list still to be collected (see
// pattern_search); *rest is null otherwise.
size_t collect_candidates(search* sr, collected* c, const target_ref** rest,
                          size_t* nrest) {
  *c = {false, false, false};
  *rest = nullptr;
  if (ISDB(DEBUG_IMPLICIT)) report_rules_in_use(sr);
  if (sr->s.len == 0) return 0;
  target_index& ix = current_targets();
  if (ix.nrefs == 0) return 0;
  const char_lists& l =
      lists_for(ix, static_cast<unsigned char>(sr->s.name[sr->s.len - 1]));
  if (sr->recursions > 0) {
    if (l.nested_terminal_any) return collect_terminal_any(sr, l);
    return collect_from(sr, l.nested, l.nnested, c);
  }
  if (!l.strict_anyway) {
    const target_ref* stop = l.strict + l.nstrict;
    size_t n = collect_more<true>(sr, l.strict, l.nstrict, 0, c, &stop);
    if (n == 1 && c->specific && !sr->a->tryrules[0].info->second) {
      *rest = stop;
      *nrest = static_cast<size_t>(l.strict + l.nstrict - stop);
      return 1;
    }
    *c = {false, false, false};
  }
  size_t n = collect_from(sr, l.strict, l.nstrict, c);
  if (!c->specific) n = collect_from(sr, l.loose, l.nloose, c);
  return n;
}

// ---------------------------------------------------------------------------
// Recording what was found

// Enters an accepted intermediate file with what its nested search found.
file* adopt_intermediate(search_area* a, const patdeps* pd) {
  file* imf = pd->file;
  file* f = lookup_file(pd->name);
  if (f != nullptr)
    f->precious = 1;  // a prerequisite of something else: keep it
  else
    f = enter_file(pd->name);
  f->deps = imf->deps;
  f->cmds = imf->cmds;
  f->stem = imf->stem;
  f->variables = imf->variables;
  f->pat_variables = imf->pat_variables;
  f->pat_searched = imf->pat_searched;
  f->also_vark = imf->also_vark;
  f->is_target = 1;
  f->intermediate = 1;
  f->tried_implicit = 1;
  if (precious_pattern(pd->pattern)) f->precious = 1;
  for (dep* d = f->deps; d != nullptr; d = d->next) {
    if (d->name != nullptr) {
      d->file = lookup_or_enter(d->name);
      d->name = nullptr;
    }
    if (d->changed) d->file->tried_implicit = 1;
    d->changed = 0;
    if (graph_path != nullptr) graph_note_implicit(d, pd->pattern);
  }
  give_back_temp_record(a, imf);
  return f;
}

// Puts the accepted prerequisites in front of the file's own, in the order
// in which they were accepted.
void record_prereqs(search* sr, const rule* r) {
  file* f = sr->f;
  for (size_t i = sr->ndeps; i-- > 0;) {
    const patdeps* pd = &sr->a->deps[i];
    file* entered =
        pd->file != nullptr ? adopt_intermediate(sr->a, pd) : nullptr;
    dep* link = alloc_dep();
    link->ignore_mtime = pd->ignore_mtime;
    if (sr->recursions > 0)
      link->name = pd->name;
    else
      link->file =
          entered != nullptr ? entered
          : pd->hashed
              ? lookup_or_enter(hashed_name(pd->name, pd->len, pd->whole))
              : lookup_or_enter(pd->name);
    if (pd->file == nullptr && r->terminal) {
      if (sr->recursions == 0)
        link->file->tried_implicit = 1;
      else
        link->changed = 1;
    }
    link->next = f->deps;
    f->deps = link;
  }
}

// Writes dir (when set aside) + head + stem + tail into the name area and
// returns its cached copy.
const char* cached_join(search* sr, const stem_match& m, const char* head,
                        size_t headlen, const char* tail, size_t taillen) {
  size_t dirlen = m.aside ? sr->s.pathlen : 0;
  size_t len =
      size_add(size_add(dirlen, headlen), size_add(m.stemlen, taillen));
  search_area* a = sr->a;
  reserve(a->name, a->name_room, size_add(len, 1));
  char* o = a->name;
  memcpy(o, sr->s.name, dirlen);
  memcpy(o + dirlen, head, headlen);
  memcpy(o + dirlen + headlen, m.stem, m.stemlen);
  memcpy(o + dirlen + headlen + m.stemlen, tail, taillen);
  return strcache_add_len(o, len);
}

// The other targets of a multi-target rule are made by the same recipe run.
void record_also_vark(search* sr, const rule* r, unsigned int matches,
                      const stem_match& m) {
  file* f = sr->f;
  for (unsigned int ti = 0; ti < r->num; ++ti) {
    if (ti == matches) continue;
    const char* target = r->targets[ti];
    const char* suffix = r->suffixes[ti];
    size_t headlen = static_cast<size_t>(suffix - target) - 1;
    size_t taillen = r->lens[ti] - headlen - 1;
    file* other =
        lookup_or_enter(cached_join(sr, m, target, headlen, suffix, taillen));
    if (precious_pattern(target)) other->precious = 1;
    other->is_target = 1;
    dep* link = alloc_dep();
    link->file = other;
    link->next = f->also_vark;
    f->also_vark = link;
  }
}

void record_rule(search* sr, const tryrule* t, const stem_match& m) {
  rule* r = t->r;
  file* f = sr->f;
  if (sr->recursions > 0) f->name = r->targets[t->matches];
  record_prereqs(sr, r);
  if (graph_path != nullptr && sr->recursions == 0) {
    const dep* d = f->deps;
    for (size_t i = 0; i < sr->ndeps; ++i, d = d->next)
      graph_note_implicit(d, r->targets[t->matches]);
  }
  if (!m.aside && m.stem == sr->found_stem_at &&
      m.stemlen == sr->found_stem_len) {
    search_area* a = sr->a;
    reserve(a->name, a->name_room, size_add(m.stemlen, 1));
    copy_piece(a->name, m.stem, m.stemlen);
    a->name[m.stemlen] = '\0';
    f->stem = strcache_add(hashed_name(a->name, m.stemlen, sr->found_stem));
  } else {
    f->stem = cached_join(sr, m, "", 0, "", 0);
  }
  f->cmds = r->cmds;
  f->is_target = 1;
  if (precious_pattern(hashed_name(r->targets[t->matches], r->lens[t->matches],
                                   t->info->target_hashes[t->matches])))
    f->precious = 1;
  if (r->num > 1) record_also_vark(sr, r, t->matches, m);
}

// Tries the candidates in turn, the terminal ones only in the first pass;
// records the rule of the first one that is found.
template <bool second>
[[gnu::always_inline]] inline bool try_pass(search* sr, size_t n,
                                            size_t from = 0) {
  sr->intermed_ok = second;
  for (size_t i = from; i < n; ++i) {
    tryrule* t = &sr->a->tryrules[i];
    if (t->r == nullptr || (second && t->r->terminal)) continue;
    attempt_result res = try_candidate<second>(sr, t);
    if (res == a_found) {
      record_rule(sr, t, match_of(t));
      return true;
    }
    if (res == a_impossible) t->r = nullptr;
  }
  return false;
}

// Searches the pattern rules for one that can build f; see the contract of
// try_implicit_rule. At a nested level (recursions > 0) a success leaves
// the matching target pattern in f->name for the caller to read back.
// vpaths, when not null, is vpath_any() now; it is left as vpath_any()
// after the search.
int pattern_search(file* f, int archive, unsigned int depth,
                   unsigned int recursions, const name_shape* shape,
                   bool* vpaths) {
  area_lease lease;
  // Set field by field: the stem's hashes are only read once set (see
  // take_stem), and the rest of the record is small.
  search sr;
  sr.a = lease.a;
  sr.f = f;
  sr.depth = depth;
  sr.recursions = recursions;
  sr.intermed_ok = false;
  sr.vars_ready = false;
  sr.ndeps = 0;
  sr.dirs = nullptr;
  sr.dirs_epoch = 0;
  sr.stem_at = nullptr;
  sr.stem_text_at = nullptr;
  sr.stem_text_len = 0;
  sr.vpaths = false;
  sr.found_stem_at = nullptr;
  sr.s.name = archive ? strchr(f->name, '(') : f->name;
  sr.s.pathlen = 0;
  sr.s.has_slash = false;
  sr.s.dir_seg = segment{};
  if (shape != nullptr) {
    sr.s.len = shape->len;
    sr.s.pathlen = shape->pathlen;
    sr.s.has_slash = shape->pathlen > 0;
#ifndef NDEBUG
    const char* slash = strrchr(sr.s.name, '/');
    if (archive || sr.s.len != strlen(sr.s.name) || ar_name(sr.s.name) ||
        sr.s.has_slash != (slash != nullptr) ||
        (slash != nullptr &&
         sr.s.pathlen != static_cast<size_t>(slash - sr.s.name) + 1))
      abort();
#endif
  } else {
    sr.s.len = strlen(sr.s.name);
    // Only a name ending in ")" can be an archive member's (ar_name).
    if (!archive && !(sr.s.len > 0 && sr.s.name[sr.s.len - 1] == ')' &&
                      ar_name(sr.s.name))) {
      const char* slash = strrchr(sr.s.name, '/');
      if (slash != nullptr && slash[1] != '\0')
        sr.s.pathlen = static_cast<size_t>(slash - sr.s.name) + 1;
      sr.s.has_slash = slash != nullptr;
    } else {
      sr.s.has_slash = memchr(sr.s.name, '/', sr.s.len) != nullptr;
    }
  }
  search_area* a = sr.a;
  a->dir_ready = false;
  reserve(a->deps, a->deps_room, 1);  // for a lone quick name

  collected c;
  const target_ref* rest;
  size_t nrest = 0;
  size_t n = collect_candidates(&sr, &c, &rest, &nrest);
  if (n == 0) return 0;
  // After the index is up to date.
  subject_dirs* d = shape != nullptr ? shape->dirs : nullptr;
  if (d != nullptr && d == last_dirs &&
      d->generation == pattern_rules_generation) {
    sr.dirs = d;  // as bind_dirs would find them
    sr.dirs_epoch = d->epoch;
    sr.s.dir_seg = d->dir_seg;
  } else {
    bind_dirs(&sr);
  }
  if (shape != nullptr) {
    // The stem of a lone "%" target is the part after the directory
    // part, whose hashes the maker knows: those of a text of its own
    // (see closed) less its last byte.
    segment seg;
    seg.len = sr.s.len - sr.s.pathlen;
    seg.first = static_cast<unsigned char>(sr.s.name[sr.s.pathlen]);
    seg.last = static_cast<unsigned char>(sr.s.name[sr.s.len - 1]);
    seg.open = {shape->part.h1 - seg.last, shape->part.h2 - seg.last};
    set_stem_seg(&sr, sr.s.name + sr.s.pathlen, seg);
#ifndef NDEBUG
    segment made = make_segment(sr.stem_at, seg.len);
    if (made.open.h1 != seg.open.h1 || made.open.h2 != seg.open.h2 ||
        made.first != seg.first || made.last != seg.last)
      abort();
#endif
  }
  // Nothing since the caller asked has expanded text.
  sr.vpaths = vpaths != nullptr ? *vpaths : vpath_any();
#ifndef NDEBUG
  if (sr.vpaths != vpath_any()) abort();
#endif
  // With match_anyway among the candidates of a specific match, those of
  // its rules are discarded before any is tried.
  bool pruned = c.specific && c.match_anyway;
  bool second_pass = false;
  if (pruned) {
    for (size_t i = 0; i < n; ++i) {
      tryrule* t = &a->tryrules[i];
      if (t->info->match_anyway) t->r = nullptr;
      if (t->r != nullptr && !t->r->terminal) second_pass = true;
    }
  }

  // When the first candidate came alone (see collect_candidates), it is
  // specific, so the strict list is the one to collect, and no candidate's
  // rule has match_anyway, so none is left out: it is the first to be
  // tried whatever the others are. Its attempt, of the first pass and with
  // no second expansion, expands no text and starts no other search, so
  // the rest of the list matches as it would have before; when it
  // succeeds the rest is never collected.
  size_t from = 0;
  bool found;
  for (;;) {
    found = try_pass<false>(&sr, n, from);
    if (found || rest == nullptr) break;
    from = n;
    n = collect_more(&sr, rest, nrest, n, &c);
    rest = nullptr;
  }
  // The second pass tries only the rules that are not terminal; when
  // there are none, it has nothing to do.
  if (!pruned) second_pass = c.non_terminal;
  if (!found && second_pass) found = try_pass<true>(&sr, n);
  if (vpaths != nullptr) *vpaths = sr.vpaths;
  return found ? 1 : 0;
}

}  // namespace

int try_implicit_rule(file* f, unsigned int depth) {
  if (ISDB(DEBUG_IMPLICIT))
    debug_line(DEBUG_IMPLICIT, depth,
               _("Looking for an implicit rule for `%s'.\n"), f->name);
  if (pattern_search(f, 0, depth, 0, nullptr, nullptr)) return 1;
  size_t len = strlen(f->name);
  if (len > 0 && f->name[len - 1] == ')' && ar_name(f->name)) {
    if (ISDB(DEBUG_IMPLICIT))
      debug_line(DEBUG_IMPLICIT, depth,
                 _("Looking for archive-member implicit rule for `%s'.\n"),
                 f->name);
    if (pattern_search(f, 1, depth, 0, nullptr, nullptr)) return 1;
  }
  return 0;
}

}  // namespace vark
