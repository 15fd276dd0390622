// implicit.cc: the search for a pattern rule that can build a file which has
// no recipe of its own, trying intermediate files through nested searches.
// A successful search gives the file its recipe, stem and implicit
// prerequisites and enters the intermediate files it relies on.
//
// The rule chain is indexed by the last character of each target's suffix,
// every list in the order a search tries its targets, and each plain
// prerequisite pattern is taken apart once per chain. A search collects the
// targets that match its name, then tries them in order; an attempt makes
// one candidate name of each prerequisite pattern and tests it. Most
// candidates are rejected, so a candidate is a hashed name made from the
// hashes of its pieces (the stem, the pattern's head and tail, the
// directory part), and its text is written out only when a comparison, a
// message or the string cache needs it. The name area of a nesting level
// holds the text of the one candidate under test: every candidate before
// it was either cached or rejected.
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

// ---------------------------------------------------------------------------
// Pieces of names

// A stretch of a name with the packed sums (hash.h) of its terms as a text
// of its own, its last byte unshifted: the hashes of a name made of
// stretches are made of theirs, the last byte of each stretch shifted by
// the first of the next instead. An empty stretch has no bytes and sums
// 0, which joins as nothing. Packed sums hold for names of up to
// hash_packed_bytes bytes; longer names are hashed from their text.
struct piece {
  uint64_t sums;
  size_t len;
  unsigned char first, last;  // 0 when empty
};

// The piece of the n bytes at p, n at most hash_packed_bytes.
piece piece_of(const char* p, size_t n) {
  if (n == 0) return piece{};
  return {hash_pack(hash_text_pair_n(p, n)), n,
          static_cast<unsigned char>(p[0]),
          static_cast<unsigned char>(p[n - 1])};
}

[[gnu::always_inline]] inline piece join(const piece& a, const piece& b) {
  return {a.sums - hash_term(a.last, 0) + hash_term(a.last, b.first) + b.sums,
          a.len + b.len, a.len != 0 ? a.first : b.first,
          b.len != 0 ? b.last : a.last};
}

inline text_hashes hashes_of(const piece& p) { return hash_unpack(p.sums); }

// ---------------------------------------------------------------------------
// The rule chain, taken apart for the search

// A prerequisite pattern without second expansion, taken apart once per
// chain: head "%" tail, the head's directory part being its bytes up to
// and with its last "/".
struct pattern_info {
  const char* text;
  size_t len;
  bool has_percent;
  // Its names may be made of pieces (see push_pattern_name): it is short
  // enough, its tail holds no "/" and does not end in ")".
  bool pieces;
  char last;  // its last byte
  size_t head;
  size_t head_dir;
  size_t tail;
  int dir_id;  // the number of its directory part among the chain's, or -1
  piece head_dir_p;
  piece head_file_p;  // the head after its directory part
  piece tail_p;
  // The sums of the head's file part without its last byte's term and of
  // the tail: with a stem between them, a candidate's part after its last
  // "/" (see part_sums).
  uint64_t part_sums;
};

// What the search needs of a rule beyond the rule itself.
struct rule_info {
  pattern_info* deps;  // one per prerequisite, in order
  bool second;         // some prerequisite awaits second expansion
  bool match_anyway;   // not terminal and has a lone "%" target
  // Terminal, with one prerequisite, a plain pattern with a "%" whose
  // names may be made of pieces: the one surely_unfound asks about.
  const pattern_info* lone;
};

// One target pattern of the chain that a search may collect.
struct target_ref {
  rule* r;
  const rule_info* info;
  unsigned int ti;
  bool match_anything;  // the target is a lone "%"
  bool no_recipe;       // matches count, but the rule is never tried
  bool has_slash;       // the target holds a "/"
  bool terminal;        // of the rule
  bool match_anyway;    // of the rule (rule_info)
  const char* target;
  const char* suffix;  // after the "%"
  size_t len;          // of the target
  size_t plen;         // before the "%"
  size_t slen;         // after it
};

// A name can only match the targets whose suffix ends in its own last
// character, or whose suffix is empty. For each character c the index
// keeps those targets in the order in which a search tries them: longest
// target first (the shortest stem), in chain order among equals (rules in
// order, each rule's targets in order). Rules with prerequisites but no
// recipe are never tried and are left out. The loose list of c has every
// such target, the strict one leaves out the lone "%" targets of rules that
// are not terminal. The nested list is the strict one for a nested search:
// below the top level, whether a specific target matched only counts when
// some candidate's rule has match_anyway; when no rule of the strict list
// has, its targets without a recipe (which only ever count as matches)
// are left out. The index is built anew when the chain has changed since,
// and the lists of a character on its first use.
struct char_lists {
  bool built;
  target_ref* strict;
  size_t nstrict;
  target_ref* loose;
  size_t nloose;
  target_ref* nested;
  size_t nnested;
  bool strict_anyway;  // some target of strict with a recipe has match_anyway
  // Every target of nested is a lone "%" of a rule with a lone
  // prerequisite (rule_info), the longest of which is nested_longest
  // bytes: what an empty search asks for (see empty_search).
  bool nested_lone;
  size_t nested_longest;
};

constexpr int empty_suffix_group = 256;
// The directory parts of the chain's patterns that get directory memories.
constexpr int dir_memos = 8;

struct target_index {
  bool built;
  uint64_t generation;  // of the chain when built
  target_ref* refs;     // in chain order
  size_t nrefs;
  int* group;        // of each ref: its suffix's last character, or 256
  rule_info* infos;  // one per rule, in chain order
  pattern_info* patterns;
  char_lists lists[256];
};
// ---------------------------------------------------------------------------
// The search's records and work areas

// The name matched against the target patterns.
struct subject {
  const char* name;
  size_t len;
  size_t pathlen;  // length of the directory part, slash included; or 0
  bool has_slash;  // anywhere in the name
};

// Where the stem of a match lies in the subject's name.
struct stem_match {
  const char* stem;
  size_t stemlen;  // without a set-aside directory part
  bool aside;      // the directory part was set aside
};

// One rule target that matched the name being searched.
struct tryrule {
  rule* r;  // null once discarded
  const rule_info* info;
  unsigned int matches;  // index of the matching target
  stem_match m;
};

// One prerequisite name of the rule being tried, and what testing it
// found.
struct candidate {
  // The text, null until written (text_of); once accepted, the cached copy.
  const char* text;
  size_t len;
  text_hashes whole;    // of the name
  text_hashes part;     // of its part after the last "/"
  size_t part_at;       // where that part starts
  directory* dir;       // the directory of the name
  const char* pattern;  // intermediate: the target pattern that builds it
  struct file* file;    // intermediate: the temporary record
  bool ignore_mtime;
  bool is_rule;     // the name is the rule's pattern text itself
  bool cached;      // text is a cached string
  bool ask_exists;  // existence is for file_exists_p: "a(m)", or "d/"
  bool may_dot;     // may begin with "./", which the file table drops
  // The first and last bytes of the part after the last "/", when it is
  // not empty.
  unsigned char part_first, part_last;
  // How text_of writes an unwritten name: the subject's first dirlen
  // bytes, the pattern's head, the stem and the pattern's tail.
  const pattern_info* pi;
  const char* stem;
  size_t stemlen;
  size_t dirlen;
  // The memories for the subject's directory part, when the name's is
  // the same: those a search for the name would bind.
  struct subject_dirs* dirs;
};

// The work areas of one level of nesting. They are kept between searches
// and only ever grow, so that the search for a target allocates nothing
// once the areas have met the longest names and chains.
struct search_area {
  tryrule* tryrules;
  size_t tryrules_room;
  candidate* deps;
  size_t deps_room;
  char* name;  // the text of the candidate under test; expanded words
  size_t name_room;
  char* stem;  // the stem of the rule being tried, seen as the file's stem
  size_t stem_room;
  char* dir;  // the directory part, as a prefix for parsed names
  size_t dir_room;
  bool dir_ready;  // dir holds the current search's directory part
  file* spare;     // a released temporary record, reused for the next one
};

// ---------------------------------------------------------------------------
// Directory memories

// The directory record of a candidate's directory part, remembered for the
// names of one pattern directory part: a name always leads to the same
// record, and the record is looked up when a name of it is first checked,
// as it would be without the memory. prefix holds the hashes of the
// directory part, "/" included.
struct dir_memo {
  bool ready;      // prefix is set
  size_t at;       // inner: where the stem starts in the subject
  directory* dir;  // null until a name of it is checked
  piece prefix;
};

// The memories for one directory part of subjects, bound to its text. The
// searches of one subject, those of its intermediate files and those of
// its siblings mostly share it; the goal walk goes back and forth between
// a few such parts (objects, sources, headers), so the last four are kept.
// A name whose stem was set aside has the subject's directory part and the
// pattern's in front (aside memories); any other has the pattern's and
// then the part of the subject's directory part that its stem covers, from
// where the stem starts (inner memories).
struct subject_dirs {
  uint64_t epoch;       // new whenever the memories are reset; 0: unused
  uint64_t generation;  // of the chain whose patterns are numbered
  uint64_t used;        // when last bound, for replacing the oldest
  size_t len;
  char text[64];  // the directory part, slash included
  piece dir;
  dir_memo aside[dir_memos];
  dir_memo inner[dir_memos];
};
constexpr int subject_dir_sets = 4;

// ---------------------------------------------------------------------------
// Module state

// The work areas of each level of nesting, lent to one search at a time
// (area_lease); areas_used levels are lent now.
search_area** areas;
size_t areas_room;
size_t areas_used;

// Speed memories: what the rule chain and the directory cache would give
// again. Each is checked before use (the index and each set of directory
// memories against the chain's generation, a set against the text of its
// directory part), so zeroing the record between searches changes no
// result; the candidates of a running search point into it.
// A nested search that found no candidate, for the names of one kind: its
// list (nested_lone) had every target left out (surely_unfound) or in
// use. What that depended on is the key: the list, of the chain's
// generation; the one rule in use, that of the top-level attempt; the
// directory memories, by epoch; the first and last bytes of the name's
// part, which are those of the stem of every target; and the answers of
// the directory cache and the file table, which hold while
// name_bytes_growth stays. A search for a name of the same key finds no
// candidate either, and does nothing else.
struct empty_search {
  const char_lists* list;  // null: unused
  uint64_t generation;
  const rule* in_use;
  const subject_dirs* dirs;
  uint64_t epoch;
  uint64_t growth;
  unsigned char first, last;
  bool operator==(const empty_search&) const = default;
};
constexpr int empty_searches = 8;

struct memories {
  target_index targets;  // the chain, taken apart and indexed
  subject_dirs dirs[subject_dir_sets];
  uint64_t dirs_clock;  // counts the bindings and gives the epochs
  int last_dirs;        // the set bound last
  empty_search empties[empty_searches];
  int next_empty;  // the one to replace next
} memory;

// ---------------------------------------------------------------------------
// The rule chain's index

bool match_anything(const rule* r, unsigned int ti) { return r->lens[ti] == 1; }

bool has_match_anything(const rule* r) {
  for (unsigned int i = 0; i < r->num; ++i)
    if (match_anything(r, i)) return true;
  return false;
}

int suffix_group(const rule* r, unsigned int ti) {
  size_t plen = static_cast<size_t>(r->suffixes[ti] - r->targets[ti]) - 1;
  size_t slen = r->lens[ti] - plen - 1;
  if (slen == 0) return empty_suffix_group;
  return static_cast<unsigned char>(r->suffixes[ti][slen - 1]);
}

pattern_info describe_pattern(const dep* d) {
  pattern_info pi{};
  pi.dir_id = -1;
  if (d->need_2nd_expansion) return pi;
  pi.text = dep_name_of(d);
  pi.len = strlen(pi.text);
  const char* percent = strchr(pi.text, '%');
  if (percent == nullptr) return pi;
  pi.has_percent = true;
  pi.head = static_cast<size_t>(percent - pi.text);
  pi.tail = pi.len - pi.head - 1;
  pi.last = pi.text[pi.len - 1];
  for (size_t i = pi.head; i > 0; --i)
    if (pi.text[i - 1] == '/') {
      pi.head_dir = i;
      break;
    }
  pi.pieces = pi.len <= hash_packed_bytes &&
              memchr(percent + 1, '/', pi.tail) == nullptr &&
              !(pi.tail > 0 && pi.last == ')');
  if (!pi.pieces) return pi;
  pi.head_dir_p = piece_of(pi.text, pi.head_dir);
  pi.head_file_p = piece_of(pi.text + pi.head_dir, pi.head - pi.head_dir);
  pi.tail_p = piece_of(percent + 1, pi.tail);
  pi.part_sums =
      pi.head_file_p.sums - hash_term(pi.head_file_p.last, 0) + pi.tail_p.sums;
  return pi;
}

// Numbers the distinct directory parts of the chain's patterns as they
// come, while there are memories for them.
void number_dirs(pattern_info* patterns, size_t n) {
  int ndirs = 0;
  for (size_t i = 0; i < n; ++i) {
    pattern_info& pi = patterns[i];
    if (!pi.has_percent) continue;
    for (size_t j = 0; j < i && pi.dir_id < 0; ++j) {
      const pattern_info& pj = patterns[j];
      if (pj.dir_id >= 0 && pj.head_dir == pi.head_dir &&
          memcmp(pj.text, pi.text, pi.head_dir) == 0)
        pi.dir_id = pj.dir_id;
    }
    if (pi.dir_id < 0 && ndirs < dir_memos) pi.dir_id = ndirs++;
  }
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
  target_index& ix = memory.targets;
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
  ix.patterns = static_cast<pattern_info*>(
      xrealloc(ix.patterns, size_mul(ndeps + 1, sizeof(pattern_info))));
  ix.refs = static_cast<target_ref*>(
      xrealloc(ix.refs, size_mul(ntargets + 1, sizeof(target_ref))));
  ix.group = static_cast<int*>(
      xrealloc(ix.group, size_mul(ntargets + 1, sizeof(int))));
  size_t ri = 0, pi = 0, nrefs = 0;
  for (rule* r = pattern_rules; r != nullptr; r = r->next, ++ri) {
    rule_info* info = &ix.infos[ri];
    info->deps = &ix.patterns[pi];
    info->second = false;
    for (const dep* d = r->deps; d != nullptr; d = d->next) {
      info->second |= d->need_2nd_expansion != 0;
      ix.patterns[pi++] = describe_pattern(d);
    }
    info->match_anyway = !r->terminal && has_match_anything(r);
    const pattern_info* first = info->deps;
    info->lone = r->terminal && !info->second && r->deps != nullptr &&
                         r->deps->next == nullptr && first->has_percent &&
                         first->pieces
                     ? first
                     : nullptr;
    for (unsigned int ti = 0; ti < r->num; ++ti) {
      if (r->deps != nullptr && r->cmds == nullptr) continue;
      target_ref& x = ix.refs[nrefs];
      x.r = r;
      x.info = info;
      x.ti = ti;
      x.match_anything = match_anything(r, ti);
      x.no_recipe = r->deps == nullptr && r->cmds == nullptr;
      x.terminal = r->terminal != 0;
      x.match_anyway = info->match_anyway;
      x.target = r->targets[ti];
      x.suffix = r->suffixes[ti];
      x.len = r->lens[ti];
      x.has_slash = memchr(x.target, '/', x.len) != nullptr;
      x.plen = static_cast<size_t>(x.suffix - x.target) - 1;
      x.slen = x.len - x.plen - 1;
      ix.group[nrefs++] = suffix_group(r, ti);
    }
  }
  number_dirs(ix.patterns, pi);
  ix.nrefs = nrefs;
  ix.built = true;
  ix.generation = pattern_rules_generation;
  return ix;
}

bool longer_target(const target_ref& x, const target_ref& y) {
  return x.len > y.len;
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
  l.nested = static_cast<target_ref*>(
      xmalloc(size_mul(l.nstrict + 1, sizeof(target_ref))));
  for (size_t i = 0; i < l.nstrict; ++i)
    if (anyway || !l.strict[i].no_recipe) l.nested[l.nnested++] = l.strict[i];
  l.strict_anyway = anyway;
  l.nested_lone = true;
  for (size_t i = 0; i < l.nnested; ++i) {
    const target_ref& t = l.nested[i];
    if (!t.match_anything || t.info->lone == nullptr) {
      l.nested_lone = false;
      break;
    }
    l.nested_longest = std::max(l.nested_longest, t.info->lone->len);
  }
  l.built = true;
  return l;
}

// ---------------------------------------------------------------------------
// Work areas

template <class T>
void reserve(T*& p, size_t& room, size_t need) {
  if (need <= room) return;
  size_t n = room < 16 ? 16 : room;
  while (n < need) n = size_mul(n, 2);
  p = static_cast<T*>(xrealloc(p, size_mul(n, sizeof(T))));
  room = n;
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

// ---------------------------------------------------------------------------
// Binding directory memories

bool same_bytes(const char* a, const char* b, size_t n);

bool dirs_for(const subject_dirs& c, const char* name, size_t k) {
  return c.epoch != 0 && c.len == k &&
         c.generation == pattern_rules_generation &&
         same_bytes(c.text, name, k);
}

// The set for directory part name[0..k): one kept for it, else the oldest,
// reset for it. Most searches are for the part of the search before.
subject_dirs* bind_dirs(const char* name, size_t k) {
  memories& m = memory;
  subject_dirs* last = &m.dirs[m.last_dirs];
  if (dirs_for(*last, name, k)) return last;
  ++m.dirs_clock;
  int oldest = 0;
  for (int i = 0; i < subject_dir_sets; ++i) {
    subject_dirs& c = m.dirs[i];
    if (dirs_for(c, name, k)) {
      c.used = m.dirs_clock;
      m.last_dirs = i;
      return &c;
    }
    if (c.used < m.dirs[oldest].used) oldest = i;
  }
  subject_dirs* d = &m.dirs[oldest];
  d->epoch = m.dirs_clock;
  d->generation = pattern_rules_generation;
  d->used = m.dirs_clock;
  d->len = k;
  memcpy(d->text, name, k);
  d->dir = piece_of(name, k);
  for (dir_memo& dm : d->aside) dm = dir_memo{};
  for (dir_memo& dm : d->inner) dm = dir_memo{};
  m.last_dirs = oldest;
  return d;
}

// ---------------------------------------------------------------------------
// One search

struct search {
  search_area* a;
  file* f;
  subject s;
  unsigned int depth;
  unsigned int recursions;
  bool intermed_ok;  // second pass: intermediate files allowed
  bool vars_ready;   // the file's variables were set up for expansion
  // vpath_any(), asked again after anything that may expand text (which
  // may define search paths): second expansion and nested searches.
  bool vpaths;
  size_t ndeps;         // candidates of the current attempt
  subject_dirs* dirs;   // the memories for the subject's directory part
  uint64_t dirs_epoch;  // of dirs when bound; 0: none (a long part)
  piece subject_dir;    // the hashes of the subject's directory part
  // The current attempt's stem: where it is, the hashes of its part after
  // its last "/" (all of it when it has none) and where that part starts.
  const char* stem_at;
  size_t stem_len;
  piece stem_file;
  uint64_t stem_open;  // its sums without its last byte's term
  size_t stem_file_at;
  // The stem copied into the area for the file to see, once something of
  // the attempt can see it, and the file's stem before.
  rule* trying;  // the rule of the attempt
  bool stem_shown;
  const char* saved_stem;
  const char* stem_copied;  // the stem the area's copy is of
  size_t stem_copied_len;
};

// Sets the memory m up for the directory part of a candidate of pattern pi
// (see memo_for).
[[gnu::noinline]] dir_memo* fill_memo(search* sr, dir_memo* m,
                                      const pattern_info* pi, bool aside,
                                      size_t at) {
  if (aside) {
    m->prefix = join(sr->subject_dir, pi->head_dir_p);
  } else {
    size_t pathlen = sr->s.pathlen;
    m->prefix = join(pi->head_dir_p, piece_of(sr->s.name + at,
                                              at < pathlen ? pathlen - at : 0));
  }
  m->ready = true;
  m->at = at;
  m->dir = nullptr;
  return m;
}

// The memory for the directory part of a candidate of pattern pi, or null.
// A nested search may have bound the set to another directory part since.
inline dir_memo* memo_for(search* sr, const pattern_info* pi, bool aside,
                          size_t at) {
  if (pi->dir_id < 0 || sr->dirs_epoch == 0) return nullptr;
  if (sr->dirs->epoch != sr->dirs_epoch) {
    sr->dirs = bind_dirs(sr->s.name, sr->s.pathlen);
    sr->dirs_epoch = sr->dirs->epoch;
  }
  subject_dirs* d = sr->dirs;
  dir_memo* m = aside ? &d->aside[pi->dir_id] : &d->inner[pi->dir_id];
  if (m->ready && m->at == at) return m;
  return fill_memo(sr, m, pi, aside, at);
}

// ---------------------------------------------------------------------------
// Candidates

const char* text_of(search* sr, candidate* c);

// What a hashed name of a candidate needs to write its text.
struct lazy_text {
  search* sr;
  candidate* c;
  size_t at;  // the name's text from here on
};

const char* write_lazy(void* ctx) {
  auto* l = static_cast<lazy_text*>(ctx);
  return text_of(l->sr, l->c) + l->at;
}

// Writes the text of a candidate of a pattern with a "%" at o.
void write_text(const search* sr, const candidate* c, char* o) {
  const pattern_info* pi = c->pi;
  memcpy(o, sr->s.name, c->dirlen);
  memcpy(o + c->dirlen, pi->text, pi->head);
  memcpy(o + c->dirlen + pi->head, c->stem, c->stemlen);
  memcpy(o + c->dirlen + pi->head + c->stemlen, pi->text + pi->head + 1,
         pi->tail);
  o[c->len] = '\0';
}

// The candidate's text, written out into the name area when it is not yet:
// the candidate under test is the only one there.
const char* text_of(search* sr, candidate* c) {
  if (c->text != nullptr) return c->text;
  search_area* a = sr->a;
  reserve(a->name, a->name_room, c->len + 1);
  char* o = a->name;
  write_text(sr, c, o);
  c->is_rule = c->len == c->pi->len && memcmp(o, c->pi->text, c->len) == 0;
  c->text = o;
  return o;
}

// A new record in the area after the attempt's accepted candidates.
candidate* new_candidate(search* sr) {
  search_area* a = sr->a;
  reserve(a->deps, a->deps_room, size_add(sr->ndeps, 1));
  candidate* c = &a->deps[sr->ndeps++];
  if (sr->ndeps > max_pattern_deps)
    max_pattern_deps = static_cast<unsigned int>(sr->ndeps);
  return c;
}

// Takes a candidate whose text is written (in the name area, or cached)
// apart: its part after the last "/", the hashes of both from one pass
// over the bytes, its directory.
[[gnu::noinline]] void hash_written(candidate* c, const char* pattern_text) {
  const char* text = c->text;
  const char* slash = strrchr(text, '/');
  c->part_at = slash != nullptr ? static_cast<size_t>(slash + 1 - text) : 0;
  size_t part_len;
  c->part = hash_text_pair_len(text + c->part_at, &part_len);
  c->len = c->part_at + part_len;
  if (c->part_at == 0)
    c->whole = c->part;
  else if (c->len <= hash_packed_bytes)
    c->whole = hashes_of(join(piece_of(text, c->part_at),
                              piece_of(text + c->part_at, part_len)));
  else
    c->whole = hash_text_bytes(text, c->len);
  c->dir = dir_of_name(text);
  c->is_rule = text == pattern_text || strcmp(text, pattern_text) == 0;
  c->ask_exists = part_len == 0 || text[c->len - 1] == ')';
  c->part_first = static_cast<unsigned char>(text[c->part_at]);
  c->part_last =
      c->len > 0 ? static_cast<unsigned char>(text[c->len - 1]) : '\0';
  c->may_dot = text[0] == '.';
  c->dirs = nullptr;
}

// The candidate of a plain pattern for the stem of match m: the pattern
// itself, or its first "%" replaced by the stem, behind the set-aside
// directory part. Most such names are tried and rejected, so they are
// cached only once accepted.
[[gnu::always_inline]] inline void make_candidate(search* sr, const dep* d,
                                                  const pattern_info* pi,
                                                  const stem_match& m,
                                                  candidate* c) {
  c->pattern = nullptr;
  c->file = nullptr;
  c->ignore_mtime = d->ignore_mtime;
  if (!pi->has_percent) {
    c->text = pi->text;
    c->cached = true;
    hash_written(c, pi->text);
    return;
  }
  const size_t dirlen = m.aside ? sr->s.pathlen : 0;
  // Parts of the subject and of the pattern: the sum cannot overflow.
  const size_t len = dirlen + pi->head + m.stemlen + pi->tail;
  c->text = nullptr;
  c->pi = pi;
  c->stem = m.stem;
  c->stemlen = m.stemlen;
  c->dirlen = dirlen;
  c->len = len;
  c->cached = false;
  c->ask_exists = false;
  // A name is made of pieces when its last "/" comes before the stem's
  // part after its own last "/" (the stem set aside has none, another one
  // may), and that "/" is the subject's last one. Else, and for a name
  // that may be an archive member's or ends in "/", the text is written.
  const piece st = sr->stem_file;
  const size_t stem_at = static_cast<size_t>(m.stem - sr->s.name);
  const bool stem_slash = sr->stem_file_at > 0;
  const size_t part_len = pi->head_file_p.len + st.len + pi->tail;
  const char last = pi->tail > 0    ? pi->last
                    : m.stemlen > 0 ? m.stem[m.stemlen - 1]
                    : pi->head > 0  ? pi->text[pi->head - 1]
                                    : '\0';
  if (!pi->pieces || len > hash_packed_bytes || part_len == 0 || last == ')' ||
      (stem_slash && (pi->head_file_p.len != 0 ||
                      stem_at + sr->stem_file_at != sr->s.pathlen))) {
    text_of(sr, c);
    hash_written(c, pi->text);
    return;
  }
  // The part after the last "/" is the head's file part, the stem's and
  // the tail; the directory part is the subject's and the head's when the
  // stem was set aside, else the head's and the stem's. The part's sums
  // are the pattern's pieces', the stem's without its last term, and the
  // terms that join the stem to the pieces (an empty stem has none).
  const uint64_t part = st.len == 0
                            ? join(pi->head_file_p, pi->tail_p).sums
                            : pi->part_sums + sr->stem_open +
                                  hash_term(pi->head_file_p.last, st.first) +
                                  hash_term(st.last, pi->tail_p.first);
  const unsigned char part_first = pi->head_file_p.len != 0
                                       ? pi->head_file_p.first
                                   : st.len != 0 ? st.first
                                                 : pi->tail_p.first;
  // An inner memory is for a stem that starts where this one does, or
  // for any stem without a "/" of its own.
  const size_t at = m.aside ? 0 : stem_slash ? stem_at : sr->s.pathlen;
  dir_memo* dm = memo_for(sr, pi, m.aside, at);
  const piece prefix =
      dm != nullptr ? dm->prefix
      : m.aside     ? join(sr->subject_dir, pi->head_dir_p)
                    : join(pi->head_dir_p, piece_of(m.stem, sr->stem_file_at));
  // A directory part ends in "/", whose term the part's first byte gives.
  const uint64_t whole =
      prefix.len == 0
          ? part
          : prefix.sums - hash_term('/', 0) + hash_term('/', part_first) + part;
  const char first = dirlen > 0      ? sr->s.name[0]
                     : pi->head > 0  ? pi->text[0]
                     : m.stemlen > 0 ? m.stem[0]
                                     : pi->text[1];
  c->part = hash_unpack(part);
  c->whole = hash_unpack(whole);
  c->part_at = len - part_len;
  c->may_dot = first == '.';
  c->part_first = part_first;
  c->part_last = static_cast<unsigned char>(last);
  c->dirs = m.aside && pi->head_dir == 0 ? sr->dirs : nullptr;
  if (dm == nullptr) {
    c->dir = dir_of_name(text_of(sr, c));
  } else {
    if (dm->dir == nullptr) dm->dir = dir_of_name(text_of(sr, c));
    c->dir = dm->dir;
  }
#ifndef NDEBUG
  // The debug build checks the hashes made of pieces against the text's.
  std::string text(c->len, ' ');
  write_text(sr, c, text.data());
  text_hashes w = hash_text_pair(text.c_str());
  text_hashes p = hash_text_pair(text.c_str() + c->part_at);
  if (w.h1 != c->whole.h1 || w.h2 != c->whole.h2 || p.h1 != c->part.h1 ||
      p.h2 != c->part.h2 || c->dir != dir_of_name(text.c_str()) ||
      text.rfind('/') + 1 != c->part_at)
    abort();
#endif
}

// The candidate's name as the tables take it, its text written only when
// a comparison needs it.
hashed_name whole_name(search* sr, candidate* c, lazy_text* l) {
  if (c->text != nullptr) return hashed_name(c->text, c->len, c->whole);
  *l = {sr, c, 0};
  return hashed_name(c->len, c->whole, write_lazy, l);
}

hashed_name part_name(search* sr, candidate* c, lazy_text* l) {
  size_t n = c->len - c->part_at;
  if (c->text != nullptr) return hashed_name(c->text + c->part_at, n, c->part);
  *l = {sr, c, c->part_at};
  return hashed_name(n, c->part, write_lazy, l);
}

// The accepted name, moved out of the name area into the cache.
const char* keep_name(search* sr, candidate* c) {
  if (!c->cached) {
    text_of(sr, c);
    c->text = strcache_add(hashed_name(c->text, c->len, c->whole));
    c->cached = true;
  }
  return c->text;
}

// ---------------------------------------------------------------------------
// Second expansion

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

// Shows the attempt to what may see it, which only text that it expands
// and the searches it starts are: until then nothing can. The rule is in
// use, and the file sees the attempt's stem; the copy of the stem in the
// area serves the attempts of the same stem that follow.
[[gnu::noinline]] void show_stem(search* sr, const stem_match& m) {
  if (sr->stem_shown) return;
  sr->trying->in_use = 1;
  search_area* a = sr->a;
  if (m.stem != sr->stem_copied || m.stemlen != sr->stem_copied_len) {
    reserve(a->stem, a->stem_room, size_add(m.stemlen, 1));
    memcpy(a->stem, m.stem, m.stemlen);
    a->stem[m.stemlen] = '\0';
    sr->stem_copied = m.stem;
    sr->stem_copied_len = m.stemlen;
  }
  sr->saved_stem = sr->f->stem;
  sr->f->stem = a->stem;
  sr->stem_shown = true;
}

// Parses expanded text into candidates up to a "|"; names after a "|" are
// order-only, as is everything in order-only mode.
void parse_expanded(search* sr, char* text, const char* prefix,
                    bool* order_only, const char* pattern_text) {
  char* cursor = text;
  for (;;) {
    nameseq* chain = parse_file_seq(&cursor, sizeof(dep),
                                    *order_only ? '\0' : '|', prefix, 0);
    while (chain != nullptr) {
      nameseq* next = chain->next;
      candidate* c = new_candidate(sr);
      c->pattern = nullptr;
      c->file = nullptr;
      c->ignore_mtime = *order_only;
      c->text = chain->name;
      c->cached = true;
      hash_written(c, pattern_text);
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
[[gnu::noinline]] void expand_second(search* sr, const dep* d,
                                     const stem_match& m, bool* order_only,
                                     bool* stem_defined) {
  search_area* a = sr->a;
  file* f = sr->f;
  show_stem(sr, m);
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

// ---------------------------------------------------------------------------
// Testing a candidate

enum attempt_result { a_found, a_failed, a_impossible };

bool streq(const char* a, const char* b) { return a == b || strcmp(a, b) == 0; }

bool explicit_prereq(const file* f, const char* name) {
  for (const dep* d = f->deps; d != nullptr; d = d->next)
    if (streq(dep_name_of(d), name)) return true;
  return false;
}

// Runs the tests that find a candidate, in their order, up to looking for
// a rule to make it: a_failed when none finds it.
[[gnu::always_inline]] inline attempt_result check_present(search* sr,
                                                           candidate* c) {
  const bool db = ISDB(DEBUG_IMPLICIT);
  const unsigned int depth = sr->depth;
  // The directory cannot change between the impossibility test and the
  // existence test: one look at it answers both, unless the answer
  // depends on reading more of it or is file_exists_p's to give.
  lazy_text l;
  dir_entry_state state = dir_entry(c->dir, part_name(sr, c, &l));
  if (db) text_of(sr, c);
  if (state == dir_entry_state::impossible) {
    if (db)
      debug_line(DEBUG_IMPLICIT, depth,
                 c->is_rule
                     ? _("Rejecting impossible rule prerequisite `%s'.\n")
                     : _("Rejecting impossible implicit prerequisite `%s'.\n"),
                 c->text);
    return a_impossible;
  }
  if (db)
    debug_line(DEBUG_IMPLICIT, depth,
               c->is_rule ? _("Trying rule prerequisite `%s'.\n")
                          : _("Trying implicit prerequisite `%s'.\n"),
               c->text);

  file* f = sr->f;
  if (f->deps != nullptr && explicit_prereq(f, text_of(sr, c))) return a_found;
  // The filter answers for the name's hashes only when the file table
  // will not drop a "./" in front of it first.
  if (!(!c->may_dot && file_surely_unfiled(c->whole)) &&
      lookup_file(whole_name(sr, c, &l)) != nullptr)
    return a_found;
  if (c->ask_exists || state == dir_entry_state::unread) {
    if (file_exists_p(text_of(sr, c))) return a_found;
  } else if (state == dir_entry_state::present) {
    return a_found;
  }
  const char* vpath =
      sr->vpaths ? vpath_search(text_of(sr, c), nullptr, nullptr, nullptr)
                 : nullptr;
  if (vpath != nullptr) {
    if (db)
      debug_line(DEBUG_IMPLICIT, depth,
                 _("Found prerequisite `%s' as VPATH `%s'\n"), c->text, vpath);
    return a_found;
  }
  return a_failed;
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

// Undoes what a nested search gave the records of an attempt that failed.
[[gnu::noinline]] void discard_intermediates(search_area* a, size_t ndeps) {
  for (size_t i = 0; i < ndeps; ++i) {
    file* f = a->deps[i].file;
    if (f == nullptr) continue;
    free_dep_chain(f->deps);
    free_dep_chain(f->also_vark);
    release_variables(f);
    give_back_temp_record(a, f);
  }
}

int pattern_search(file* f, int archive, unsigned int depth,
                   unsigned int recursions, const candidate* maker,
                   bool* collected_none);

// Whether a search with these search paths (vpaths) and explicit
// prerequisites may leave out the targets that surely_unfound answers
// for: only the directory cache and the file table could find their
// names, and no debug line or table counter would show them.
bool unfound_may_be_left_out(bool vpaths, const dep* deps) {
  return !vpaths && deps == nullptr && !ISDB(DEBUG_IMPLICIT) &&
         file_parts_answer();
}

// The list that a nested search for c, below the top level, collects
// from, when an empty search may stand for that search: nothing of it can
// be printed, and only the directory cache and the file table can find
// the names of its targets (see surely_unfound), whose stems are the part
// of c in the directory part of the top-level subject. Else null.
const char_lists* empty_search_list(search* sr, const candidate* c) {
  // The nested search's record has no prerequisites; it binds the search
  // paths as they are now.
  if (sr->recursions != 0 || c->dirs == nullptr ||
      !unfound_may_be_left_out(vpath_any(), nullptr) || strcache_listed())
    return nullptr;
  const char_lists& l = lists_for(current_targets(), c->part_last);
  if (!l.nested_lone || c->len + l.nested_longest - 1 > hash_packed_bytes)
    return nullptr;
  return &l;
}

empty_search key_of_empty(const search* sr, const candidate* c,
                          const char_lists* l) {
  return {l,
          pattern_rules_generation,
          sr->trying,
          c->dirs,
          c->dirs->epoch,
          name_bytes_growth,
          c->part_first,
          c->part_last};
}

bool known_empty(const search* sr, const candidate* c, const char_lists* l) {
  const empty_search k = key_of_empty(sr, c, l);
  for (const empty_search& e : memory.empties)
    if (e == k) return true;
  return false;
}

void remember_empty(const search* sr, const candidate* c, const char_lists* l) {
  memory.empties[memory.next_empty] = key_of_empty(sr, c, l);
  memory.next_empty = (memory.next_empty + 1) % empty_searches;
}

// Looks for a rule to make a candidate that no test found.
[[gnu::noinline]] attempt_result search_intermediate(search* sr, candidate* c) {
  if (ISDB(DEBUG_IMPLICIT))
    debug_line(DEBUG_IMPLICIT, sr->depth,
               _("Looking for a rule with intermediate file `%s'.\n"),
               text_of(sr, c));
  // A search known to find no candidate fails, and is not made.
  const char_lists* kind = empty_search_list(sr, c);
  if (kind != nullptr && known_empty(sr, c, kind)) {
    lazy_text l;
    dir_mark_impossible(c->dir, part_name(sr, c, &l));
    return a_failed;
  }
  // Unless what the string cache holds may be printed, a name whose nested
  // search fails is not cached: the search reads it from the name area,
  // which nothing writes until this test is over, and the name is cached
  // once the search finds a rule.
  file* imf = take_temp_record(
      sr->a, strcache_listed() ? keep_name(sr, c) : text_of(sr, c));
  bool none = false;
  bool found =
      pattern_search(imf, 0, sr->depth + 1, sr->recursions + 1, c, &none) != 0;
  // Before the mark below, which may change what the key holds.
  if (kind != nullptr && none) remember_empty(sr, c, kind);
  sr->vpaths = vpath_any();
  if (found) {
    c->pattern = imf->name;
    imf->name = imf->hname = keep_name(sr, c);
    c->file = imf;
    return a_found;
  }
  release_variables(imf);
  give_back_temp_record(sr->a, imf);
  lazy_text l;
  dir_mark_impossible(c->dir, part_name(sr, c, &l));
  return a_failed;
}

// Runs the tests that make a candidate acceptable, in their order, and
// caches its name when they do.
[[gnu::always_inline]] inline attempt_result test_candidate(
    search* sr, candidate* c, const stem_match& m) {
  attempt_result res = check_present(sr, c);
  if (res == a_failed && sr->intermed_ok) {
    show_stem(sr, m);  // the nested search may expand text
    res = search_intermediate(sr, c);
  }
  if (res == a_found) keep_name(sr, c);
  return res;
}

// ---------------------------------------------------------------------------
// Trying one candidate rule

// The hashes of the attempt's stem, kept in the search: successive
// attempts of a search often share their stem. Its part after its last
// "/" is what candidates are made of.
void take_stem(search* sr, const stem_match& m) {
  if (m.stem == sr->stem_at && m.stemlen == sr->stem_len) return;
  size_t at = 0;
  for (size_t i = m.stemlen; i > 0; --i)
    if (m.stem[i - 1] == '/') {
      at = i;
      break;
    }
  sr->stem_at = m.stem;
  sr->stem_len = m.stemlen;
  sr->stem_file_at = at;
  sr->stem_file = m.stemlen <= hash_packed_bytes
                      ? piece_of(m.stem + at, m.stemlen - at)
                      : piece{};
  sr->stem_open = sr->stem_file.sums - hash_term(sr->stem_file.last, 0);
}

[[gnu::always_inline]] inline attempt_result walk_prereqs(search* sr,
                                                          const tryrule* t,
                                                          const stem_match& m) {
  bool order_only = false;
  bool stem_defined = false;
  const pattern_info* pi = t->info->deps;
  for (const dep* d = t->r->deps; d != nullptr; d = d->next, ++pi) {
    if (d->need_2nd_expansion) {
      // The names of an expansion are all made, and cached, before the
      // first is tested.
      size_t first = sr->ndeps;
      expand_second(sr, d, m, &order_only, &stem_defined);
      for (size_t i = first; i < sr->ndeps; ++i) {
        attempt_result res = test_candidate(sr, &sr->a->deps[i], m);
        if (res != a_found) return res;
      }
      continue;
    }
    // The candidate of a plain pattern is tested where it is made, and
    // kept when it is accepted.
    candidate c;
    make_candidate(sr, d, pi, m, &c);
    if (sr->ndeps + 1 > max_pattern_deps)
      max_pattern_deps = static_cast<unsigned int>(sr->ndeps + 1);
    attempt_result res = test_candidate(sr, &c, m);
    if (res != a_found) return res;
    *new_candidate(sr) = c;
  }
  return a_found;
}

// Tries the rule of t, with the rule in use for the searches it starts.
[[gnu::always_inline]] inline attempt_result try_candidate(search* sr,
                                                           const tryrule* t) {
  rule* r = t->r;
  if (ISDB(DEBUG_IMPLICIT))
    debug_line(DEBUG_IMPLICIT, sr->depth,
               _("Trying pattern rule with stem `%.*s'.\n"),
               static_cast<int>(t->m.stemlen), t->m.stem);
  sr->ndeps = 0;
  if (r->deps == nullptr) return a_found;
  const stem_match& m = t->m;
  take_stem(sr, m);
  sr->trying = r;
  sr->stem_shown = false;
  attempt_result res = walk_prereqs(sr, t, m);
  if (sr->stem_shown) {
    r->in_use = 0;
    sr->f->stem = sr->saved_stem;
  }
  if (res != a_found) {
    // Intermediate files are only looked for in the second pass.
    if (sr->intermed_ok) discard_intermediates(sr->a, sr->ndeps);
    sr->ndeps = 0;
  }
  return res;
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

// Whether the n bytes at a and b are the same: the pieces of targets are
// a few bytes long, shorter than a call of memcmp.
bool same_bytes(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// Matches the target against the subject. The suffix ends the name
// whether or not the directory part is set aside, so it is tested first:
// most targets fail there, before any longer comparison.
bool match_ref(const target_ref& x, const subject& s, stem_match* m) {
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
  *m = {start + x.plen, stemlen, aside};
  return true;
}

// Whether the one prerequisite of a terminal rule, for the stem of match
// m, is surely found by none of the tests of the first pass, so that the
// rule's attempt surely fails; terminal rules are tried in that pass
// only. The directory cache and the file table must answer alone (no
// explicit prerequisite to compare, no search path, no debug line to
// show the name), from the first and last bytes of the name's part after
// its last "/": its directory, read to its end, has no entry or
// impossible mark, and the file table no name, with such a part. No name
// is made. With nothing tried before that can expand text (which may
// enter files or search paths), the answer holds when the attempt would
// come.
bool surely_unfound(search* sr, const target_ref& x, const stem_match& m) {
  const pattern_info* pi = x.info->lone;
  if (pi == nullptr || m.stemlen == 0) return false;
  // The name is made of pieces as make_candidate makes it, with a stem
  // that holds no "/".
  const size_t dirlen = m.aside ? sr->s.pathlen : 0;
  const size_t len = dirlen + pi->len - 1 + m.stemlen;
  if (len > hash_packed_bytes) return false;
  if (!m.aside && memchr(m.stem, '/', m.stemlen) != nullptr) return false;
  const char last = pi->tail > 0 ? pi->last : m.stem[m.stemlen - 1];
  if (last == ')') return false;
  const unsigned char first = pi->head_file_p.len != 0
                                  ? pi->head_file_p.first
                                  : static_cast<unsigned char>(m.stem[0]);
  dir_memo* dm = memo_for(sr, pi, m.aside, m.aside ? 0 : sr->s.pathlen);
  // The memory's directory is known once a name of it was tested.
  if (dm == nullptr || dm->dir == nullptr) return false;
  const auto part_last = static_cast<unsigned char>(last);
  if (!dir_surely_lacks(dm->dir, first, part_last) ||
      !file_part_surely_unfiled(first, part_last))
    return false;
#ifndef NDEBUG
  // The debug build checks the answer against the tests'.
  std::string text(sr->s.name, dirlen);
  text.append(pi->text, pi->head).append(m.stem, m.stemlen);
  text.append(pi->text + pi->head + 1, pi->tail);
  const char* slash = strrchr(text.c_str(), '/');
  const char* file_part = slash != nullptr ? slash + 1 : text.c_str();
  if (dir_of_name(text.c_str()) != dm->dir ||
      dir_entry(dm->dir, hashed_name(file_part)) != dir_entry_state::absent ||
      lookup_file(hashed_name(text.c_str())) != nullptr)
    abort();
#endif
  return true;
}

// What a collection found besides the candidates.
struct collected {
  bool specific;      // a target other than a lone "%" matched
  bool match_anyway;  // some candidate's rule has match_anyway
  bool non_terminal;  // some candidate's rule is not terminal
};

// Appends the matching targets of one list, in the list's order, to the n
// candidates collected before; c takes in what they show. Returns the
// number of candidates then. With next, stops after the first match and
// sets *next to the target after it (to the end when none matched).
size_t collect_from(search* sr, const target_ref* refs, size_t nrefs, size_t n,
                    collected* c, const target_ref** next = nullptr) {
  search_area* a = sr->a;
  reserve(a->tryrules, a->tryrules_room, size_add(n, nrefs));
  tryrule* out = a->tryrules + n;
  bool specific = c->specific, match_anyway = c->match_anyway,
       non_terminal = c->non_terminal;
  const subject& sj = sr->s;
  // A lone "%" matches every name that is not empty, with the directory
  // part set aside.
  const stem_match any = {sj.name + sj.pathlen, sj.len - sj.pathlen,
                          sj.pathlen > 0};
  // Terminal rules that surely fail are left out (surely_unfound) while
  // no candidate before them can expand text.
  bool may_leave_out = unfound_may_be_left_out(sr->vpaths, sr->f->deps);
  for (size_t i = 0; i < n; ++i)
    if (a->tryrules[i].info->second) may_leave_out = false;
  const target_ref* x = refs;
  for (; x != refs + nrefs; ++x) {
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
    if (may_leave_out && surely_unfound(sr, *x, m)) continue;
    may_leave_out &= !x->info->second;
    match_anyway |= x->match_anyway;
    non_terminal |= !x->terminal;
    *out++ = {r, x->info, x->ti, m};
    if (next != nullptr) {
      ++x;
      break;
    }
  }
  if (next != nullptr) *next = x;
  *c = {specific, match_anyway, non_terminal};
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
// At the top level the first candidate may come alone, the part of the
// list still to match in *rest (null otherwise): see pattern_search.
size_t collect_candidates(search* sr, collected* c, const target_ref** rest,
                          const target_ref** rest_end) {
  *c = {false, false, false};
  *rest = nullptr;
  if (ISDB(DEBUG_IMPLICIT)) report_rules_in_use(sr);
  if (sr->s.len == 0) return 0;
  target_index& ix = current_targets();
  if (ix.nrefs == 0) return 0;
  const char_lists& l =
      lists_for(ix, static_cast<unsigned char>(sr->s.name[sr->s.len - 1]));
  if (sr->recursions > 0) return collect_from(sr, l.nested, l.nnested, 0, c);
  if (!l.strict_anyway) {
    const target_ref* next;
    size_t n = collect_from(sr, l.strict, l.nstrict, 0, c, &next);
    if (n == 1 && c->specific && !sr->a->tryrules[0].info->second) {
      *rest = next;
      *rest_end = l.strict + l.nstrict;
      return 1;
    }
    *c = {false, false, false};
  }
  size_t n = collect_from(sr, l.strict, l.nstrict, 0, c);
  if (!c->specific) n = collect_from(sr, l.loose, l.nloose, 0, c);
  return n;
}

// ---------------------------------------------------------------------------
// Recording what was found

file* lookup_or_enter(const hashed_name& name) {
  file* f = lookup_file(name);
  return f != nullptr ? f : enter_file(name);
}

bool precious_pattern(const char* pattern) {
  const file* f = lookup_file(pattern);
  return f != nullptr && f->precious;
}

// Enters an accepted intermediate file with what its nested search found.
file* adopt_intermediate(search_area* a, const candidate* c) {
  file* imf = c->file;
  hashed_name name(c->text, c->len, c->whole);
  file* f = lookup_file(name);
  if (f != nullptr)
    f->precious = 1;  // a prerequisite of something else: keep it
  else
    f = enter_file(name);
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
  if (precious_pattern(c->pattern)) f->precious = 1;
  for (dep* d = f->deps; d != nullptr; d = d->next) {
    if (d->name != nullptr) {
      d->file = lookup_or_enter(d->name);
      d->name = nullptr;
    }
    if (d->changed) d->file->tried_implicit = 1;
    d->changed = 0;
    if (graph_path != nullptr) graph_note_implicit(d, c->pattern);
  }
  give_back_temp_record(a, imf);
  return f;
}

// Puts the accepted prerequisites in front of the file's own, in the order
// in which they were accepted.
void record_prereqs(search* sr, const rule* r) {
  file* f = sr->f;
  for (size_t i = sr->ndeps; i-- > 0;) {
    const candidate* c = &sr->a->deps[i];
    file* entered = c->file != nullptr ? adopt_intermediate(sr->a, c) : nullptr;
    dep* link = alloc_dep();
    link->ignore_mtime = c->ignore_mtime;
    if (sr->recursions > 0)
      link->name = c->text;
    else
      link->file =
          entered != nullptr
              ? entered
              : lookup_or_enter(hashed_name(c->text, c->len, c->whole));
    if (c->file == nullptr && r->terminal) {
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

[[gnu::noinline]] void record_rule(search* sr, const tryrule* t) {
  rule* r = t->r;
  file* f = sr->f;
  const stem_match& m = t->m;
  if (sr->recursions > 0) f->name = r->targets[t->matches];
  record_prereqs(sr, r);
  if (graph_path != nullptr && sr->recursions == 0) {
    const dep* d = f->deps;
    for (size_t i = 0; i < sr->ndeps; ++i, d = d->next)
      graph_note_implicit(d, r->targets[t->matches]);
  }
  f->stem = cached_join(sr, m, "", 0, "", 0);
  f->cmds = r->cmds;
  f->is_target = 1;
  if (precious_pattern(r->targets[t->matches])) f->precious = 1;
  if (r->num > 1) record_also_vark(sr, r, t->matches, m);
}

// Tries the candidates from the one at from on, the terminal ones only in
// the first pass; records the rule of the first one that is found.
bool try_pass(search* sr, size_t from, size_t n, bool second) {
  sr->intermed_ok = second;
  for (size_t i = from; i < n; ++i) {
    tryrule* t = &sr->a->tryrules[i];
    if (t->r == nullptr || (second && t->r->terminal)) continue;
    attempt_result res = try_candidate(sr, t);
    if (res == a_found) {
      record_rule(sr, t);
      return true;
    }
    if (res == a_impossible) t->r = nullptr;
  }
  return false;
}

// The subject of a search for f's name (from its "(" for an archive
// search), measured; a nested search's name is the candidate maker, which
// its maker has measured already.
subject subject_of(const file* f, int archive, const candidate* maker) {
  subject s{};
  s.name = archive ? strchr(f->name, '(') : f->name;
  if (maker != nullptr) {
    // A candidate's last "/" ends its directory part, unless it ends in
    // "/" or ")", which no nested search's name made of pieces does.
    s.len = maker->len;
    s.pathlen = maker->part_at;
    s.has_slash = s.pathlen > 0;
    if (!maker->ask_exists) return s;
  }
  s.len = strlen(s.name);
  s.pathlen = 0;
  // Only a name ending in ")" can be an archive member's (ar_name).
  if (!archive && !(s.len > 0 && s.name[s.len - 1] == ')' && ar_name(s.name))) {
    const char* slash = strrchr(s.name, '/');
    if (slash != nullptr && slash[1] != '\0')
      s.pathlen = static_cast<size_t>(slash - s.name) + 1;
    s.has_slash = slash != nullptr;
  } else {
    s.has_slash = memchr(s.name, '/', s.len) != nullptr;
  }
  return s;
}

// Searches the pattern rules for one that can build f; see the contract of
// try_implicit_rule. At a nested level (recursions > 0) a success leaves
// the matching target pattern in f->name for the caller to read back, and
// maker is the candidate f was made for. When it finds no candidate at
// all, it sets *collected_none (when given).
int pattern_search(file* f, int archive, unsigned int depth,
                   unsigned int recursions, const candidate* maker,
                   bool* collected_none) {
  area_lease lease;
  search sr{};
  sr.a = lease.a;
  sr.f = f;
  sr.depth = depth;
  sr.recursions = recursions;
  sr.s = subject_of(f, archive, maker);
  sr.a->dir_ready = false;

  // The directory memories, which the collection may use already. A
  // directory part too long for them is made of pieces still; a longer
  // one is in no name made of pieces.
  if (sr.s.pathlen <= sizeof memory.dirs[0].text) {
    // A nested search for a name in its maker's subject's directory binds
    // what its maker has bound, which nothing has changed since.
    sr.dirs = maker != nullptr && maker->dirs != nullptr
                  ? maker->dirs
                  : bind_dirs(sr.s.name, sr.s.pathlen);
    sr.dirs_epoch = sr.dirs->epoch;
    sr.subject_dir = sr.dirs->dir;
  } else if (sr.s.pathlen <= hash_packed_bytes) {
    sr.subject_dir = piece_of(sr.s.name, sr.s.pathlen);
  }
  if (maker != nullptr && !maker->ask_exists &&
      maker->len <= hash_packed_bytes) {
    // The stem of a lone "%" target is the name's part after its
    // directory part, whose hashes the maker knows.
    const char* stem = sr.s.name + sr.s.pathlen;
    size_t stemlen = sr.s.len - sr.s.pathlen;
    auto last = static_cast<unsigned char>(stem[stemlen - 1]);
    sr.stem_at = stem;
    sr.stem_len = stemlen;
    sr.stem_file = {hash_pack(maker->part), stemlen,
                    static_cast<unsigned char>(stem[0]), last};
    sr.stem_open = sr.stem_file.sums - hash_term(last, 0);
  }
  sr.vpaths = vpath_any();

  collected c;
  const target_ref* rest;
  const target_ref* rest_end;
  size_t n = collect_candidates(&sr, &c, &rest, &rest_end);
  if (n == 0) {
    if (collected_none != nullptr) *collected_none = true;
    return 0;
  }

  // With match_anyway among the candidates of a specific match, those of
  // its rules are discarded before any is tried.
  bool pruned = c.specific && c.match_anyway;
  bool second_pass = c.non_terminal;
  if (pruned) {
    second_pass = false;
    for (size_t i = 0; i < n; ++i) {
      tryrule* t = &sr.a->tryrules[i];
      if (t->info->match_anyway) t->r = nullptr;
      if (t->r != nullptr && !t->r->terminal) second_pass = true;
    }
  }
  // When the first candidate came alone (see collect_candidates), it is
  // specific, so the strict list is the one to collect, and no rule of
  // that list has match_anyway, so none is left out: it is the first to be
  // tried whatever the others are. Its attempt, of the first pass and with
  // no second expansion, expands no text and starts no other search, so
  // the rest of the list matches as it would have before; when it
  // succeeds the rest is never collected.
  size_t from = 0;
  bool found = false;
  if (rest != nullptr) {
    found = try_pass(&sr, 0, 1, false);
    if (!found) {
      n = collect_from(&sr, rest, static_cast<size_t>(rest_end - rest), 1, &c);
      second_pass = c.non_terminal;
      from = 1;
    }
  }
  // The second pass tries only the rules that are not terminal; when
  // there are none, it has nothing to do.
  if (!found) found = try_pass(&sr, from, n, false);
  if (!found && second_pass) found = try_pass(&sr, 0, n, true);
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
