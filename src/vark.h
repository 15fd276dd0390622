// vark.h: the declarations every module shares: places in varkfiles,
// timestamps, debug levels, the message and memory services of misc.cc, the
// string cache, the switch flags and the cross-module entry points that are
// too small to deserve a header of their own.
#ifndef VARK_VARK_H
#define VARK_VARK_H

#include <libintl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hash.h"

// Message translation: every message text passes through the catalogue of
// the domain "vark".
#define _(msgid) gettext(msgid)
#define N_(msgid) msgid

#define VARK_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

namespace vark {

struct file;
struct dep;
struct nameseq;
struct variable;
struct variable_set;
struct variable_set_list;
struct commands;
struct child;
struct rule;
struct stringlist;

// ---------------------------------------------------------------------------
// Places

// Where a definition came from: a cached file name (or null) and a 1-based
// line number.
struct floc {
  const char* filenm;
  uint64_t lineno;
};

// ---------------------------------------------------------------------------
// Timestamps (file.cc). Ordinary values are seconds * 2^30 + ns + 3, so that
// plain unsigned comparison orders them; the lowest values are reserved.

using file_timestamp = uint64_t;

inline constexpr file_timestamp MTIME_UNKNOWN = 0;
inline constexpr file_timestamp MTIME_NONEXISTENT = 1;
inline constexpr file_timestamp MTIME_OLD = 2;
inline constexpr file_timestamp MTIME_ORDINARY_MIN = 3;
inline constexpr file_timestamp MTIME_ORDINARY_MAX = 0xFFFFFFFFFB9ACA02ULL;
inline constexpr file_timestamp MTIME_NEW = 0xFFFFFFFFFFFFFFFFULL;
inline constexpr int FILE_TIMESTAMP_LO_BITS = 30;
// Room for "%04d-%02d-%02d %02d:%02d:%02d" (or a number) and ".%09d".
inline constexpr size_t FILE_TIMESTAMP_PRINT_LEN_BOUND = 42;

inline uint64_t mtime_seconds(file_timestamp ts) {
  return (ts - MTIME_ORDINARY_MIN) >> FILE_TIMESTAMP_LO_BITS;
}
inline int mtime_nanoseconds(file_timestamp ts) {
  return static_cast<int>((ts - MTIME_ORDINARY_MIN) &
                          ((1ULL << FILE_TIMESTAMP_LO_BITS) - 1));
}

// The timestamp of s seconds and ns nanoseconds; out-of-range values are
// replaced by the nearest bound with a report naming fname (or the current
// time when fname is null).
file_timestamp file_timestamp_cons(const char* fname, int64_t s, int ns);
// The current time; stores the clock's resolution in nanoseconds.
file_timestamp file_timestamp_now(int* resolution);
// Writes the text form of ts into buf (at least 43 bytes).
void file_timestamp_sprintf(char* buf, file_timestamp ts);
// The modification time recorded in a stat result.
file_timestamp file_timestamp_stat_modtime(const char* fname,
                                           const struct stat& st);

// ---------------------------------------------------------------------------
// Debug levels (main.cc)

inline constexpr int DEBUG_NONE = 0;
inline constexpr int DEBUG_BASIC = 0x001;
inline constexpr int DEBUG_VERBOSE = 0x002;
inline constexpr int DEBUG_JOBS = 0x004;
inline constexpr int DEBUG_IMPLICIT = 0x008;
inline constexpr int DEBUG_VARKFILES = 0x100;
inline constexpr int DEBUG_ALL = 0xfff;

extern volatile sig_atomic_t db_level;
inline bool ISDB(int level) { return (db_level & level) != 0; }

// Prints a debug line at the given level: depth spaces, the formatted text,
// then a flush of standard output.
void debug_line(int level, unsigned depth, const char* fmt, ...)
    VARK_PRINTF(3, 4);

// ---------------------------------------------------------------------------
// Messages, memory and text (misc.cc)

// Standard output: optional program prefix, the text, a newline; flushed.
// A null format prints nothing but still logs the directory and flushes.
void message(int prefix, const char* fmt, ...) VARK_PRINTF(2, 3);
// Standard error: place or program prefix, the text, a newline.
void error(const floc* flocp, const char* fmt, ...) VARK_PRINTF(2, 3);
// Like error, with "*** " and ".  Stop."; ends the run with status 2.
[[noreturn]] void fatal(const floc* flocp, const char* fmt, ...)
    VARK_PRINTF(2, 3);
// error("%s%s: %s", str, name, strerror(errno)).
void perror_with_name(const char* str, const char* name);
// fatal("%s: %s", name, strerror(errno)).
[[noreturn]] void pfatal_with_name(const char* name);

// Allocation never returns null: exhaustion is fatal with "virtual memory
// exhausted". A size of 0 gives a usable 1-byte block.
void* xmalloc(size_t size);
void* xcalloc(size_t size);
void* xrealloc(void* ptr, size_t size);
char* xstrdup(const char* text);
char* xstrndup(const char* text, size_t length);
// Zero-filled memory for a record that lives until exit and is never
// released: carved from large blocks, aligned for any record of pointers and
// 64-bit fields. Passing it to free() is an error.
void* xcalloc_lasting(size_t size);
// xstrndup into lasting memory (see xcalloc_lasting).
char* xstrndup_lasting(const char* text, size_t length);
[[noreturn]] void out_of_memory();
// a + b (a * b), or fatal on overflow: for sizes computed from input.
// Inline: they sit on the paths of every buffer that grows.
inline size_t size_add(size_t a, size_t b) {
  size_t r;
  if (__builtin_add_overflow(a, b, &r)) out_of_memory();
  return r;
}
inline size_t size_mul(size_t a, size_t b) {
  size_t r;
  if (__builtin_mul_overflow(a, b, &r)) out_of_memory();
  return r;
}

// The texts joined, in a shared buffer overwritten by the next call.
const char* concat(unsigned n, ...);
const char* lindex(const char* s, const char* limit, int c);
char* next_token(const char* s);
char* end_of_token(const char* s);
char* find_next_token(const char** ptr, size_t* lengthptr);
void print_spaces(unsigned n);
int alpha_compare(const void* v1, const void* v2);

inline bool is_blank(int c) { return c == ' ' || c == '\t'; }
// Space, tab, newline, vertical tab, form feed, carriage return.
inline bool is_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Privilege hooks: no-ops in this system.
void user_access();
void vark_access();
void child_access();

// Registered with atexit at start-up: closes standard output and turns a
// failed write into "write error" with exit status 1.
void close_stdout();

// Repeats a system call while it fails with EINTR.
template <class F>
auto eintr_loop(F call) {
  for (;;) {
    auto r = call();
    if (!(r == -1 && errno == EINTR)) return r;
  }
}

// A descriptor owned by one function: closed when the holder goes out of
// scope, so that every early return closes it.
class fd_holder {
 public:
  explicit fd_holder(int fd = -1) : fd_(fd) {}
  fd_holder(const fd_holder&) = delete;
  fd_holder& operator=(const fd_holder&) = delete;
  ~fd_holder() { reset(); }
  int get() const { return fd_; }
  // Closes the descriptor held (if any) and holds fd instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  // Lets go of the descriptor without closing it, for a caller that closed
  // it itself to learn the result.
  void release() { fd_ = -1; }

 private:
  int fd_;
};

// Installs handler for sig with an empty mask and the given sa_flags.
void set_signal_action(int sig, void (*handler)(int), int flags);

// ---------------------------------------------------------------------------
// Joining continuation lines (misc.cc): rewrites line in place.
void collapse_continuations(char* line);

// ---------------------------------------------------------------------------
// String cache (strcache.cc): stable, shared, read-only copies; equal texts
// give the same address.

void strcache_init();
// The cached copy of a name (a plain text is hashed on the way in).
const char* strcache_add(const hashed_name& name);
const char* strcache_add_len(const char* text, size_t length);
int strcache_iscached(const char* text);
void strcache_print_stats(const char* prefix);
// Whether what the cache holds may be printed (-p): until the switches are
// final, and then with -p. When it will not be, a name only looked at may
// be kept out of the cache; strcache_unlisted says so, once.
bool strcache_listed();
void strcache_unlisted();

// ---------------------------------------------------------------------------
// Driver state and switches (main.cc)

// The values of a repeatable switch, kept null-terminated.
struct stringlist {
  const char** list;
  unsigned int idx;  // number of values
  unsigned int max;  // capacity
};

// Set once at start-up.
extern const char* program;  // the name for messages
extern const char* starting_directory;
extern unsigned int varklevel;
extern file* default_file;          // the record of .DEFAULT
extern variable* default_goal_var;  // .DEFAULT_GOAL

// Run state.
extern int rebuilding_varkfiles;  // the varkfiles are the goals now
extern int clock_skew_detected;

// The temporary copy of a varkfile read from standard input: its name (or
// null), and the device and inode it was created with, so that a reader
// can check that the file it opens by that name is the one written.
extern const char* stdin_varkfile_name;
extern dev_t stdin_varkfile_dev;
extern ino_t stdin_varkfile_ino;
// Removes that temporary file, once; safe to call on every way out.
void remove_stdin_varkfile();

// The switches (main.cc says when they change).
extern int just_print_flag;
extern int print_data_base_flag;  // -p
extern int silent_flag;
extern int ignore_errors_flag;
extern int keep_going_flag;
extern int question_flag;
extern int touch_flag;
extern int always_vark_flag;
extern int env_overrides;
extern int no_builtin_rules_flag;
extern int no_builtin_variables_flag;
extern int warn_undefined_variables_flag;
extern int check_symlink_flag;
extern int posix_pedantic;
extern int one_shell;
extern int not_parallel;
extern int group_output_flag;  // --group-output
extern int progress_flag;      // --progress
extern int why_flag;           // --why
extern char cmd_prefix;
// The shell of a recipe when SHELL is not set, and the value SHELL starts
// with.
inline constexpr const char* default_shell = "/bin/sh";

extern unsigned int job_slots;
extern unsigned int default_job_slots;
extern double max_load_average;

// The stack limit found at start-up (current, maximum); current 0 means
// there is nothing to restore in a child.
struct stack_limit_pair {
  uint64_t cur;
  uint64_t max;
};
extern stack_limit_pair stack_limit;

void log_working_directory(int entering);
[[noreturn]] void die(int status);

// ---------------------------------------------------------------------------
// Fatal signals (job.cc)

// The fatal signals whose handler was installed: held off around the
// changes of the job chain and around waits that must not be cut short.
extern sigset_t fatal_signal_set;
// The fatal signal recorded by the handler, handled at the next safe point.
// Zero while none is pending. Atomic: the helper thread that makes
// children (spawn.cc) reads it too.
extern std::atomic<sig_atomic_t> fatal_signal_pending;
// Set once handling has begun: the run is ending, the children are reaped
// and the damaged targets deleted.
extern volatile sig_atomic_t handling_fatal_signal;
// Whether a fatal signal has come in: recorded by the handler, or sent and
// not taken yet (held off, or the main thread has not run since). Safe on
// any thread.
bool fatal_signal_arrived();
// Installs the handler for the fatal signals that were not ignored when the
// program started (it only records the signal), fills fatal_signal_set
// with them, and lets them in (a re-execution holds them off).
void install_fatal_signal_handlers();
// At a safe point: when a fatal signal is pending, stops the children,
// deletes what they damaged, removes the intermediate files and ends the
// process by that signal. Returns at once when none is pending.
void handle_pending_fatal_signal();

// ---------------------------------------------------------------------------
// Version (version.cc)

extern const char* version_string;
extern const char* vark_host;

// ---------------------------------------------------------------------------
// Directory cache (dir.cc)

void hash_init_directories();
int file_exists_p(const char* name);
int dir_file_exists_p(const char* dirname, const char* filename);
void file_impossible(const char* filename);
int file_impossible_p(const char* filename);
// For a caller that asks about many names of a few directories: the
// record of the directory part of name (up to its last "/"; "." when it
// has none) that the calls above would find, then what the cache knows of
// a non-empty part of such a name (the part after the last "/") without
// reading further: impossible, present, absent, or unread (absent so far,
// but the directory is still being read: file_exists_p reads on).
// dir_mark_impossible is file_impossible for a part of that directory.
// dir_surely_lacks is true when dir_entry would surely say absent for
// every part of that first and last byte, and file_exists_p the same: the
// directory has no contents, or is read to its end with no entry or mark
// of such a part.
struct directory;
enum class dir_entry_state { impossible, present, absent, unread };
directory* dir_of_name(const char* name);
dir_entry_state dir_entry(directory* dir, const hashed_name& part);
bool dir_surely_lacks(const directory* dir, unsigned char first,
                      unsigned char last);
void dir_mark_impossible(directory* dir, const hashed_name& part);
const char* dir_name(const char* dir);
// A directory's names read ahead by a helper thread of the file-time fetch
// (revark.cc): dir_read_listing reads the directory open at fd (taken) to
// its end, or gives null; it is safe on any thread. The cache takes a
// listing from fetched_listing the first time it meets the directory.
struct dir_listing;
dir_listing* dir_read_listing(int fd);
void dir_listing_free(dir_listing* l);
// Whether the cache has met the directory dirname: it takes no listing then.
bool dir_known_p(const char* dirname);
// The listing fetched for dirname, now the caller's, or null; and the end
// of the fetch: what was fetched is dropped and the helpers joined
// (revark.cc).
dir_listing* fetched_listing(const char* dirname);
void forget_fetched_times();
void print_dir_data_base();
struct glob_t;
// Installs the directory-cache hooks in a glob context.
void dir_setup_glob(glob_t* gl);
// Glob's status queries are remembered for the run, and the file times
// fetched ahead of the walk kept (revark.cc), until this is called: by
// whatever may change the file system (a child process of any kind
// starting or ending, this program creating, touching or deleting a file).
void forget_file_existence();

// ---------------------------------------------------------------------------
// Search paths (vpath.cc)

void construct_vpath_list(char* pattern, char* dirpath);
void build_vpath_lists();
const char* vpath_search(const char* file, file_timestamp* mtime_ptr,
                         unsigned int* vpath_index, unsigned int* path_index);
// Whether any search path is set: vpath_search finds nothing otherwise.
bool vpath_any();
int gpath_search(const char* dir, size_t len);
void print_vpath_data_base();

// ---------------------------------------------------------------------------
// Archive members (ar.cc, arscan.cc)

// Called once per member in archive order; a nonzero result ends the scan
// and becomes its result.
using ar_member_func_t = long (*)(int desc, const char* mem, int truncated,
                                  long hdrpos, long datapos, long size,
                                  long date, int uid, int gid, int mode,
                                  const void* arg);
long ar_scan(const char* archive, ar_member_func_t function, const void* arg);
int ar_name_equal(const char* name, const char* mem, int truncated);
int ar_member_touch(const char* arname, const char* memname);
int ar_name(const char* name);
void ar_parse_name(const char* name, char** arname_p, char** memname_p);
int ar_touch(const char* name);
time_t ar_member_date(const char* name);
nameseq* ar_glob(const char* arname, const char* member_pattern, size_t size);

// ---------------------------------------------------------------------------
// Reader entry points (read.cc)

extern const floc* reading_file;
extern const floc** expanding_var;

// Read flags of eval_varkfile.
inline constexpr int READ_NO_DEFAULT_GOAL = 1;
inline constexpr int READ_INCLUDED = 2;
inline constexpr int READ_DONTCARE = 4;
inline constexpr int READ_NO_TILDE = 8;

dep* read_all_varkfiles(const char** varkfiles);
int eval_varkfile(const char* filename, int flags);
void eval_buffer(char* buffer);
void construct_include_path(const char** arg_dirs);
char* find_percent(char* pattern);
const char* find_percent_cached(const char** string);
char* tilde_expand(const char* name);
char* find_char_unquote(char* string, int stop1, int stop2, int blank,
                        int ignorevars);
void remove_comments(char* line);

// Nesting limits (expand.cc). Expansion, call and eval nest at most
// max_nesting_depth levels, and at most max_include_depth varkfiles are
// read at once; either also stops when the stack has no room left for
// another level. Past a limit the run stops with a fatal message instead
// of overflowing the stack. note_stack_base marks the driver's frame, from
// which the stack in use is measured.
constexpr unsigned int max_nesting_depth = 8192;
constexpr unsigned int max_include_depth = 4096;
extern unsigned int nesting_depth;
void enter_nesting();
inline void leave_nesting() { --nesting_depth; }
void note_stack_base();
bool stack_exhausted();

// ---------------------------------------------------------------------------
// Built-in rules and variables (default.cc)

void set_default_suffixes();
void install_default_suffix_rules();
void install_default_implicit_rules();
void define_default_variables();

// ---------------------------------------------------------------------------
// Remote-execution hooks (remote-stub.cc): every job runs locally.

void remote_setup();
void remote_cleanup();
int start_remote_job_p(int first_p);
int remote_status(int* exit_code_ptr, int* signal_ptr, int* coredump_ptr,
                  int block);
int remote_kill(int id, int sig);
void block_remote_children();
void unblock_remote_children();

}  // namespace vark

#endif  // VARK_VARK_H
