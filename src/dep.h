// dep.h: the link from a target to one prerequisite, and the name chains
// produced by the name scanner. A dep starts with next and name laid out
// like a nameseq, so parse_file_seq builds dep chains directly.
#ifndef VARK_DEP_H
#define VARK_DEP_H

#include <vector>

#include "hash.h"
#include "vark.h"

namespace vark {

struct nameseq {
  nameseq* next;
  const char* name;
};

struct dep {
  dep* next;
  const char* name;  // until entered; or the text awaiting 2nd expansion
  const char* stem;  // static-pattern stem for the second expansion
  struct file* file;
  uint8_t changed;  // prerequisite changed; for goals: a recipe ran
  unsigned int ignore_mtime : 1;  // order-only
  unsigned int staticpattern : 1;
  unsigned int need_2nd_expansion : 1;
  unsigned int dontcare : 1;
  unsigned int pooled : 1;  // from alloc_dep_pooled: release with free_dep
};

// The display name of a link.
const char* dep_name_of(const dep* d);

// Flags of parse_file_seq.
inline constexpr int NAMESEQ_KEEP_DOT_SLASH = 1;
inline constexpr int NAMESEQ_NO_ARCHIVE = 2;
inline constexpr int NAMESEQ_NO_GLOB = 4;
inline constexpr int NAMESEQ_EXISTING_ONLY = 8;
inline constexpr int NAMESEQ_NO_CACHE = 16;
// Elements of size sizeof(dep) from alloc_dep_pooled (release them with
// free_dep or free_dep_chain, never with free()).
inline constexpr int NAMESEQ_POOLED = 32;

// The hashed names (hash.h) of a chain, in chain order, so that the
// tables the names go into next need not hash them again.
struct name_hashes {
  static constexpr size_t inline_count = 8;
  size_t count = 0;
  hashed_name first[inline_count];
  std::vector<hashed_name> rest;

  void add(const hashed_name& n) {
    if (count < inline_count)
      first[count] = n;
    else
      add_to_rest(n);
    ++count;
  }
  // The vector's growth out of line, so that adding in place stays short.
  [[gnu::noinline]] void add_to_rest(const hashed_name& n) {
    rest.push_back(n);
  }
  const hashed_name& operator[](size_t i) const {
    return i < inline_count ? first[i] : rest[i - inline_count];
  }
  // Empties the record for another list; the storage of a list of at most
  // kept_rest names beyond the first ones stays for the next.
  static constexpr size_t kept_rest = 1024;
  void clear() {
    count = 0;
    if (rest.capacity() > kept_rest)
      std::vector<hashed_name>().swap(rest);
    else
      rest.clear();
  }
};

// Parses names from *stringp up to stopchar (or the end) into a chain of
// zero-filled elements of the given size; advances *stringp to the stop.
// The hashed names of the names made go to hashes, in chain order, when
// it is not null.
nameseq* parse_file_seq(char** stringp, size_t size, int stopchar,
                        const char* prefix, int flags,
                        name_hashes* hashes = nullptr);

// Kinds of word returned by get_next_mword.
enum vark_word_type : uint8_t {
  w_bogus,
  w_eol,
  w_static,
  w_variable,
  w_colon,
  w_dcolon,
  w_semicolon,
  w_varassign
};
vark_word_type get_next_mword(char* buffer, const char* delim, char** startp,
                              size_t* length);

// Chains (misc.cc).
dep* copy_dep_chain(const dep* d);
// Releases every link, pooled or not.
void free_dep_chain(dep* d);
void free_ns_chain(nameseq* n);
inline dep* alloc_dep() { return static_cast<dep*>(xcalloc(sizeof(dep))); }
// A zero-filled link from a pool of links that are rarely released; it
// must be released with free_dep or free_dep_chain, never with free().
dep* alloc_dep_pooled();
// Releases one link from alloc_dep or alloc_dep_pooled.
void free_dep(dep* d);

}  // namespace vark

#endif  // VARK_DEP_H
