// filedef.h: the record of one target, prerequisite, goal or varkfile, and
// the file table that finds records by name. Records are allocated zeroed,
// never released, and carry the whole state of the update engine.
#ifndef VARK_FILEDEF_H
#define VARK_FILEDEF_H

#include "hash.h"
#include "vark.h"

namespace vark {

enum cmd_state : uint8_t {
  cs_not_started,   // nothing has been done for the recipe yet
  cs_deps_running,  // prerequisites are still being built
  cs_running,       // the recipe is running
  cs_finished       // the recipe has finished
};

struct file {
  const char* name;   // used in messages and automatic variables; cached
  const char* hname;  // the name the record is filed under; cached
  const char* vpath;  // path found by directory search, or null
  dep* deps;          // prerequisites; order-only ones are marked
  commands* cmds;     // the recipe, or null
  int command_flags;  // CMD_SILENT (.SILENT) and CMD_NOERROR (.IGNORE)
  // The secondary text hash of hname while the record is filed (the table
  // keeps the primary one), so that the table's name filter is built
  // without hashing the names again.
  uint32_t hname_h2;
  const char* stem;           // the stem of the implicit or static pattern rule
  dep* also_vark;             // other targets the same pattern recipe produces
  file_timestamp last_mtime;  // cached time; 0 unknown
  file_timestamp mtime_before_update;  // the time before the recipe ran
  file* prev;                          // next record of a double-colon chain
  file* last;     // on the filed record: the last record of its chain
  file* renamed;  // the record this one was merged into
  variable_set_list* variables;      // target-specific scope
  variable_set_list* pat_variables;  // matching pattern-specific values
  file* parent;           // the target this one was last considered for
  file* double_colon;     // first record of a double-colon chain, or null
  int16_t update_status;  // -1 not yet, 0 done, 1 under -q, 2 failed
  cmd_state command_state;

  unsigned int precious : 1;
  unsigned int low_resolution_time : 1;
  unsigned int tried_implicit : 1;
  unsigned int updating : 1;
  unsigned int updated : 1;
  unsigned int is_target : 1;
  unsigned int cmd_target : 1;
  unsigned int phony : 1;
  unsigned int intermediate : 1;
  unsigned int secondary : 1;
  unsigned int dontcare : 1;
  unsigned int ignore_vpath : 1;
  unsigned int pat_searched : 1;
  unsigned int considered : 1;
  unsigned int no_diag : 1;
};

// Run state that reading sets (file.cc).
extern file* suffix_file;     // the record of .SUFFIXES
extern int second_expansion;  // .SECONDEXPANSION was read
extern int all_secondary;     // .SECONDARY was read without prerequisites
extern int snapped_deps;      // reading is done and special targets applied

// The live record after following renamed links.
inline file* resolve_renamed(file* f) {
  while (f->renamed != nullptr) f = f->renamed;
  return f;
}

// The file table (file.cc).
void init_hash_files();
// The record named name (after "./" normalisation), or null.
file* lookup_file(const hashed_name& name);
// The file table's speed memory (file.cc): a filter of the filed names,
// keyed by both text hashes of a name (its bits null until it is built),
// and the lookups asked before it was built.
struct file_table_memory {
  key_filter filter;
  uint64_t lookups;
  name_bytes parts;  // of the part after the last "/" of each filed name
};
extern file_table_memory file_memory;
inline uint64_t file_filter_key(const text_hashes& h) {
  return static_cast<uint64_t>(static_cast<uint32_t>(h.h1)) << 32 |
         static_cast<uint32_t>(h.h2);
}
// file_surely_unfiled before the filter is built: none is while the
// table's counters may be shown, and the lookup counts toward building it.
bool file_surely_unfiled_slow(const text_hashes& h);
// True when lookup_file would surely find no record for a name with
// these hashes that does not begin with "./", and need not be asked:
// never while the table's counters may be shown, which count every lookup.
inline bool file_surely_unfiled(const text_hashes& h) {
  const key_filter& filter = file_memory.filter;
  if (filter.bits == nullptr) return file_surely_unfiled_slow(h);
  return !key_filter_may_hold(&filter, file_filter_key(h));
}
// Whether file_part_surely_unfiled may stand for lookup_file: not while
// the table's counters may be shown, which count every lookup.
bool file_parts_answer();
// True when lookup_file would surely find no record for any name whose
// part after its last "/" (not empty) has that first and last byte: no
// filed name has such a part.
inline bool file_part_surely_unfiled(unsigned char first, unsigned char last) {
  return !name_bytes_may_hold(&file_memory.parts, first, last);
}
// Tells the file table that its counters will not be printed (no -p once
// the switches are final): lookups whose only effect is on them may be
// skipped or merged from now on.
void file_table_unlisted();
// The record for the cached name, created when absent; a double-colon
// target gets a fresh record appended to its chain.
file* enter_file(const hashed_name& name);
void rehash_file(file* from, const char* to_hname);
void rename_file(file* from, const char* to_hname);
void print_prereqs(const dep* deps);
void print_file_data_base();
void verify_file_data_base();
// Visits every record of the table in slot order.
void file_table_map(void (*fn)(file* f, void* arg), void* arg);
// A null-terminated snapshot of the table in slot order (caller frees).
file** file_table_dump();

// Prerequisites and special targets (file.cc).
struct name_hashes;
// The prerequisite links of text, order-only after a "|"; the hashed names
// go to hashes, in chain order, when it is not null.
dep* split_prereqs(char* text, name_hashes* hashes = nullptr);
dep* enter_prereqs(dep* deps, const char* stem);
// enter_prereqs(split_prereqs(text), nullptr), hashing each name only once.
dep* enter_split_prereqs(char* text);
void snap_deps();
void remove_intermediates(int sig);
void set_command_state(file* f, cmd_state state);

// Modification times (revark.cc).
file_timestamp f_mtime(file* f, int search);
inline file_timestamp file_mtime(file* f) {
  return f->last_mtime != MTIME_UNKNOWN ? f->last_mtime : f_mtime(f, 1);
}
inline file_timestamp file_mtime_no_search(file* f) {
  return f->last_mtime != MTIME_UNKNOWN ? f->last_mtime : f_mtime(f, 0);
}
file_timestamp name_mtime(const char* name);
// Starts fetching, on helper threads, the times of the files reachable
// from goals through their prerequisites (and the listings of their
// directories that the rule search will read), for name_mtime and the
// directory cache to take in place of asking the system. Nothing happens
// on a single processor, nor when the names lie in a single directory.
// The fetch ends with forget_fetched_times (vark.h), called through
// forget_file_existence before anything may change the file system, and
// at the end of the walk.
void fetch_file_times(dep* goals);
const char* library_search(const char* lib, file_timestamp* mtime_ptr);
int touch_file(file* f);
void revark_file(file* f);

// Goal updating (revark.cc).
extern unsigned int commands_started;
int update_goal_chain(dep* goals);
void notice_finished_file(file* f);

// Implicit rules (implicit.cc).
int try_implicit_rule(file* f, unsigned int depth);

}  // namespace vark

#endif  // VARK_FILEDEF_H
