// revark.cc: the update engine. Walks the goals and their prerequisites
// depth-first, decides from modification times what must be rebuilt, hands
// rebuilding to the recipe machinery, and reads file times from the file
// system, archives, search paths and the library search; -t touches here.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "commands.h"
#include "dep.h"
#include "filedef.h"
#include "graph.h"
#include "job.h"
#include "rule.h"
#include "variable.h"
#include "vark.h"

namespace vark {

// ---------------------------------------------------------------------------
// Module state: run state only

unsigned int commands_started;  // commands run, shown or touched for

namespace {

// The pass marker: a file whose considered bit equals it was already
// visited in the current pass over the goals.
unsigned int considered;

// The present as last read from the clock, plus its resolution minus one;
// the clock is read again only when a file's time exceeds it.
file_timestamp adjusted_now;

// A link walk gives up after this many hops, so a loop of links ends.
constexpr int max_link_hops = 40;

// The directories searched for -lNAME after the search paths.
constexpr const char* library_dirs[] = {"/lib", "/usr/lib", "/usr/local/lib"};

int update_file(file* f, unsigned depth);
int check_dep(file* f, unsigned depth, file_timestamp this_mtime,
              int* must_vark);
void complain(file* f);

// Whether a failed stat or lstat (errno e) says no more than that the name
// is not there: the file then counts as missing, without a message.
inline bool missing_error(int e) { return e == ENOENT || e == ENOTDIR; }

inline file* head_of(file* f) {
  return f->double_colon != nullptr ? f->double_colon : f;
}

inline bool is_ordinary(file_timestamp t) {
  return t >= MTIME_ORDINARY_MIN && t <= MTIME_ORDINARY_MAX;
}

bool chain_running(file* f) {
  for (file* g = head_of(f); g != nullptr; g = g->prev)
    if (g->command_state == cs_running || g->command_state == cs_deps_running)
      return true;
  return false;
}

bool every_line_recursive(const commands* cmds) {
  if (cmds->lines_flags == nullptr) return cmds->ncommand_lines == 0;
  for (unsigned i = 0; i < cmds->ncommand_lines; ++i)
    if ((cmds->lines_flags[i] & CMD_RECURSE) == 0) return false;
  return true;
}

// ---------------------------------------------------------------------------
// File times fetched ahead of the walk
//
// Before the goal walk, helper threads fetch the times of the files
// reachable from the goals, one directory at a time: a descriptor of the
// directory, the directory's listing through it when the rule search will
// look into the directory, then fstatat on each of its names. The
// directories go out in the order the walk first needs them. The walk
// takes a time from here instead of calling stat; a name nobody has taken
// yet it takes back and asks stat itself, and it waits only for a name
// whose fstatat is under way. All of it is dropped, the helpers joined, as
// soon as anything may change the file system (a child process of any kind
// starting, a touch), so that no answer older than a command is ever used.
//
// A helper runs with every signal blocked and writes only the entries and
// the listing it took: no string cache, no table, no message, no
// allocation that could stop the run. Each helper holds one descriptor at
// a time, and a duplicate of it while it reads a listing.

// The state of a name, beside its answers (0, or an errno missing_error
// accepts): pending until a helper or the walk takes it, busy while a
// helper asks, not_fetched when stat is the walk's.
constexpr int32_t not_fetched = -1;
constexpr int32_t fetch_pending = -2;
constexpr int32_t fetch_busy = -3;
constexpr uint32_t no_dir = UINT32_MAX;

// One name of the graph.
struct fetched_time {
  const char* name;  // a cached string, so its address names its text
  int64_t sec;       // the modification time, once err is 0
  int32_t nsec;
  std::atomic<int32_t> err;  // an answer, or a state above
  uint32_t base;             // offset of the part after the directory's "/"
};

struct fetch_dir {
  char* name;           // as the directory cache names it
  uint32_t first, end;  // its names in times
  // Of the listing: pending when the directory holds a file the rule
  // search will look around, busy while a helper reads it, then
  // not_fetched (the cache reads the directory) or 0 (listing set).
  std::atomic<int32_t> listing_state;
  dir_listing* listing;  // until the cache takes it
};

// At most this many threads fetch, the walk's included.
constexpr int max_fetchers = 8;

// The whole fetch, dropped as a unit.
struct time_fetch {
  bool active;          // the answers may be used
  fetched_time* times;  // grouped by directory
  uint32_t* slots;      // index in times + 1 by name address; 0 free
  uint64_t slot_mask;
  fetch_dir* dirs;  // in the order the walk first needs them
  uint32_t ndirs;
  uint32_t* dir_slots;  // index in dirs + 1 by the text hash of the name
  uint64_t dir_slot_mask;
  std::atomic<uint32_t> next_dir;  // the next directory for a helper
  std::atomic<bool> stop;          // the helpers are to leave
  pthread_t helpers[max_fetchers - 1];
  int nhelpers;
};
time_fetch fetch;

uint64_t address_hash(const void* p) {
  return (reinterpret_cast<uintptr_t>(p) * 0x9E3779B97F4A7C15ull) >> 20;
}

// Moves state from pending to to; false when someone else took it first.
bool take(std::atomic<int32_t>* state, int32_t to) {
  int32_t expected = fetch_pending;
  return state->compare_exchange_strong(expected, to,
                                        std::memory_order_acquire);
}

// Settles state with the answer, waking the walk if it waits for it.
void settle(std::atomic<int32_t>* state, int32_t answer) {
  state->store(answer, std::memory_order_release);
  state->notify_all();
}

// The answer behind state once nobody is busy with it.
int32_t answer_of(const std::atomic<int32_t>* state) {
  int32_t e;
  while ((e = state->load(std::memory_order_acquire)) == fetch_busy)
    state->wait(fetch_busy, std::memory_order_acquire);
  return e;
}

// The answer of fstatat on t's part in the directory open at fd, or that
// of the failed opening of the directory (open_err).
int32_t fetch_one(fetched_time* t, int fd, int32_t open_err) {
  if (fd < 0) return open_err;
  struct stat st;
  if (eintr_loop([&] { return fstatat(fd, t->name + t->base, &st, 0); }) == 0) {
    t->sec = st.st_mtim.tv_sec;
    t->nsec = static_cast<int32_t>(st.st_mtim.tv_nsec);
    return 0;
  }
  return missing_error(errno) ? errno : not_fetched;
}

// Fetches what nobody has taken of d: its listing, then its names.
void fetch_directory(fetch_dir* d) {
  int fd = eintr_loop(
      [&] { return open(d->name, O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  // Without the directory, stat fails the same way for each of its names;
  // any other failure is left for stat to report.
  int32_t open_err = fd >= 0 ? 0 : missing_error(errno) ? errno : not_fetched;
  if (take(&d->listing_state, fetch_busy)) {
    int reader = fd >= 0 ? dup(fd) : -1;  // the listing's read takes it
    d->listing = reader >= 0 ? dir_read_listing(reader) : nullptr;
    settle(&d->listing_state, d->listing != nullptr ? 0 : not_fetched);
  }
  // From the last name back: the walk takes the names from the first on,
  // so that when it comes to a directory a helper has begun, the two meet
  // once instead of the walk waiting for each name in turn. A name the walk
  // took back is where they meet: it has seen to the names before it.
  for (fetched_time* t = &fetch.times[d->end];
       t != &fetch.times[d->first] &&
       !fetch.stop.load(std::memory_order_relaxed);) {
    --t;
    if (!take(&t->err, fetch_busy)) break;
    settle(&t->err, fetch_one(t, fd, open_err));
  }
  if (fd >= 0) close(fd);
}

void* fetch_helper(void*) {
  while (!fetch.stop.load(std::memory_order_relaxed)) {
    uint32_t i = fetch.next_dir.fetch_add(1, std::memory_order_relaxed);
    if (i >= fetch.ndirs) break;
    fetch_directory(&fetch.dirs[i]);
  }
  return nullptr;
}

// The fetched answer for name, or null when stat must be asked: a name no
// helper has taken yet is taken back for stat.
const fetched_time* fetched(const char* name) {
  for (uint64_t i = address_hash(name) & fetch.slot_mask;;
       i = (i + 1) & fetch.slot_mask) {
    uint32_t v = fetch.slots[i];
    if (v == 0) return nullptr;
    fetched_time* t = &fetch.times[v - 1];
    if (t->name != name) continue;
    if (take(&t->err, not_fetched)) return nullptr;
    return answer_of(&t->err) != not_fetched ? t : nullptr;
  }
}

// The processors this process may run on.
int usable_processors() {
#ifdef CPU_COUNT
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
#endif
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

// Gathers the names of the graph below the goals, depth first in the
// order the walk takes, each once, with their directories in the order of
// their first names.
class fetch_plan {
 public:
  void gather(dep* goals);
  void install();  // into fetch, grouped by directory
  uint32_t directories() const { return static_cast<uint32_t>(dirs_.size()); }

 private:
  struct seed {
    const char* name;
    uint32_t dir;   // no_dir: left to stat
    uint32_t base;  // offset of the part after the directory
  };
  struct seed_dir {
    const char* name;  // not terminated: the start of a name
    uint32_t length;
    uint32_t count;
    bool wants_listing;
  };
  bool first_visit(const char* name);
  void note(file* f);
  uint32_t dir_index(const char* name, uint32_t length);

  std::vector<seed> names_;
  std::vector<seed_dir> dirs_;
  std::vector<uint32_t> slots_;  // index in names_ + 1 by name address
  std::unordered_map<std::string_view, uint32_t> dir_of_;
};

bool fetch_plan::first_visit(const char* name) {
  if (2 * (names_.size() + 1) > slots_.size()) {
    std::vector<uint32_t> grown(slots_.empty() ? 4096 : 2 * slots_.size());
    uint64_t mask = grown.size() - 1;
    for (uint32_t v : slots_) {
      if (v == 0) continue;
      uint64_t i = address_hash(names_[v - 1].name) & mask;
      while (grown[i] != 0) i = (i + 1) & mask;
      grown[i] = v;
    }
    slots_.swap(grown);
  }
  uint64_t mask = slots_.size() - 1;
  uint64_t i = address_hash(name) & mask;
  for (; slots_[i] != 0; i = (i + 1) & mask)
    if (names_[slots_[i] - 1].name == name) return false;
  names_.push_back({name, no_dir, 0});
  slots_[i] = static_cast<uint32_t>(names_.size());
  return true;
}

// The index of the directory part name (length bytes), made when new.
uint32_t fetch_plan::dir_index(const char* name, uint32_t length) {
  auto [it, added] = dir_of_.try_emplace(std::string_view(name, length),
                                         static_cast<uint32_t>(dirs_.size()));
  if (added) dirs_.push_back({name, length, 0, false});
  return it->second;
}

// Gives f's name its directory when its stat is to be fetched: not for a
// time already known, a name that may be an archive member (those are
// asked of the archive, and a malformed one is reported in the walk), or
// one ending in "/". Names of records are cached strings (checked at exit
// by verify_file_data_base).
void fetch_plan::note(file* f) {
  const char* name = f->name;
  size_t length = strlen(name);
  if (f->last_mtime != MTIME_UNKNOWN || length == 0 ||
      name[length - 1] == ')' || name[length - 1] == '/' ||
      length >= UINT32_MAX)
    return;
  auto* slash = static_cast<const char*>(memrchr(name, '/', length));
  const char* dir = ".";
  uint32_t dir_length = 1;
  if (slash != nullptr && slash != name) {
    dir = name;
    dir_length = static_cast<uint32_t>(slash - name);
  } else if (slash != nullptr) {
    dir = "/";
  }
  seed& t = names_.back();
  t.dir = dir_index(dir, dir_length);
  t.base = slash != nullptr ? static_cast<uint32_t>(slash + 1 - name) : 0;
  seed_dir& d = dirs_[t.dir];
  ++d.count;
  if (f->cmds == nullptr && !f->phony && pattern_rules != nullptr)
    d.wants_listing = true;
}

void fetch_plan::gather(dep* goals) {
  // The files still to visit, the next one last.
  std::vector<file*> stack;
  auto push = [&stack](dep* d) {
    for (; d != nullptr; d = d->next)
      if (d->file != nullptr) stack.push_back(d->file);
  };
  auto reverse_from = [&stack](size_t mark) {
    std::reverse(stack.begin() + static_cast<ptrdiff_t>(mark), stack.end());
  };
  names_.reserve(4096);
  push(goals);
  reverse_from(0);
  while (!stack.empty()) {
    file* f = head_of(resolve_renamed(stack.back()));
    stack.pop_back();
    if (names_.size() >= UINT32_MAX - 1 || !first_visit(f->name)) continue;
    note(f);
    // The walk takes the prerequisites of each record of a double-colon
    // chain in turn, then those of the files made with f.
    size_t mark = stack.size();
    for (file* r = f; r != nullptr; r = r->prev) {
      push(r->deps);
      push(r->also_vark);
    }
    reverse_from(mark);
  }
}

void fetch_plan::install() {
  fetch.ndirs = static_cast<uint32_t>(dirs_.size());
  fetch.dirs = new fetch_dir[fetch.ndirs]{};
  std::vector<uint32_t> at(dirs_.size());
  uint32_t next = 0;
  for (size_t i = 0; i < dirs_.size(); ++i) {
    fetch_dir& d = fetch.dirs[i];
    d.name = xstrndup(dirs_[i].name, dirs_[i].length);
    d.first = at[i] = next;
    d.end = next += dirs_[i].count;
    d.listing_state.store(dirs_[i].wants_listing && !dir_known_p(d.name)
                              ? fetch_pending
                              : not_fetched,
                          std::memory_order_relaxed);
  }
  // Names whose stat is left to the walk come last.
  fetch.times = new fetched_time[names_.size()]{};
  std::vector<uint32_t> place(names_.size());
  for (size_t i = 0; i < names_.size(); ++i) {
    const seed& n = names_[i];
    place[i] = n.dir != no_dir ? at[n.dir]++ : next++;
    fetched_time& t = fetch.times[place[i]];
    t.name = n.name;
    t.err.store(n.dir != no_dir ? fetch_pending : not_fetched,
                std::memory_order_relaxed);
    t.base = n.base;
  }
  fetch.slots = static_cast<uint32_t*>(
      xmalloc(size_mul(slots_.size(), sizeof(uint32_t))));
  for (size_t i = 0; i < slots_.size(); ++i)
    fetch.slots[i] = slots_[i] != 0 ? place[slots_[i] - 1] + 1 : 0;
  fetch.slot_mask = slots_.size() - 1;

  uint64_t dslots = 16;
  while (dslots < 2 * dirs_.size()) dslots *= 2;
  fetch.dir_slots =
      static_cast<uint32_t*>(xcalloc(size_mul(dslots, sizeof(uint32_t))));
  fetch.dir_slot_mask = dslots - 1;
  for (uint32_t i = 0; i < fetch.ndirs; ++i) {
    uint64_t h = hash_text_1(fetch.dirs[i].name) & fetch.dir_slot_mask;
    while (fetch.dir_slots[h] != 0) h = (h + 1) & fetch.dir_slot_mask;
    fetch.dir_slots[h] = i + 1;
  }
}

// Starts up to count helpers, with every signal blocked in them.
void start_helpers(int count) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_attr_t attr;
  bool attr_made = pthread_attr_init(&attr) == 0;
  // Their calls need little stack; a small one keeps the address space of
  // a run with a low limit free for the walk.
  if (attr_made) pthread_attr_setstacksize(&attr, 256 * 1024);
  for (int i = 0; i < count; ++i) {
    // A helper that cannot be made leaves its share to the others and to
    // the walk, which asks stat for whatever nobody has taken.
    if (pthread_create(&fetch.helpers[fetch.nhelpers],
                       attr_made ? &attr : nullptr, fetch_helper, nullptr) != 0)
      break;
    ++fetch.nhelpers;
  }
  if (attr_made) pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// ---------------------------------------------------------------------------
// Modification times

// The target of the symbolic link at path, read into a growing buffer.
bool read_link(const std::string& path, std::string* target) {
  size_t size = 256;
  for (;;) {
    std::string buf(size, '\0');
    ssize_t n = eintr_loop(
        [&] { return readlink(path.c_str(), buf.data(), buf.size()); });
    if (n < 0) return false;
    if (static_cast<size_t>(n) < size) {
      buf.resize(static_cast<size_t>(n));
      *target = std::move(buf);
      return true;
    }
    size = size_mul(size, 2);
  }
}

// The newest of mtime and the times of the links on the way from name to
// the file they lead to.
file_timestamp walk_links(const char* name, file_timestamp mtime) {
  std::string path = name;
  for (int hop = 0; hop < max_link_hops; ++hop) {
    struct stat st;
    if (eintr_loop([&] { return lstat(path.c_str(), &st); }) != 0) {
      if (!missing_error(errno)) perror_with_name("lstat: ", path.c_str());
      break;
    }
    if (!S_ISLNK(st.st_mode)) break;
    file_timestamp ltime = file_timestamp_stat_modtime(path.c_str(), st);
    if (ltime > mtime) mtime = ltime;

    std::string target;
    if (!read_link(path, &target)) {
      perror_with_name("readlink: ", path.c_str());
      break;
    }
    size_t slash = path.rfind('/');
    if (target[0] == '/' || slash == std::string::npos)
      path = std::move(target);
    else
      path = path.substr(0, slash + 1) + target;
  }
  return mtime;
}

// The time of an archive member, with the record re-filed when the archive
// itself was found through the search paths. Sets *no_archive when the
// archive does not exist.
file_timestamp archive_member_mtime(file** fp, int search, bool* no_archive) {
  file* f = *fp;
  char* arname;
  char* memname;
  ar_parse_name(f->name, &arname, &memname);

  file* arfile = lookup_file(arname);
  if (arfile == nullptr) arfile = enter_file(strcache_add(arname));
  file_timestamp mtime = f_mtime(arfile, search);
  arfile = resolve_renamed(arfile);

  if (search && strcmp(arfile->hname, arname) != 0) {
    std::string name = std::string(arfile->hname) + "(" + memname + ")";
    const char* cached = strcache_add(name.c_str());
    if (arfile->name == arfile->hname)
      rename_file(f, cached);
    else
      rehash_file(f, cached);
    f = resolve_renamed(f);
  }
  free(arname);

  f->low_resolution_time = 1;
  *fp = f;
  *no_archive = mtime == MTIME_NONEXISTENT;
  if (*no_archive) return mtime;
  time_t date = ar_member_date(f->hname);
  return date == static_cast<time_t>(-1)
             ? MTIME_NONEXISTENT
             : file_timestamp_cons(f->hname, static_cast<int64_t>(date), 0);
}

// Reports once a time that lies ahead of the clock.
void check_clock_skew(const file* f, file_timestamp mtime) {
  if (clock_skew_detected || mtime == MTIME_NONEXISTENT || mtime == MTIME_NEW ||
      f->updated)
    return;
  if (adjusted_now >= mtime) return;

  int resolution;
  file_timestamp now = file_timestamp_now(&resolution);
  adjusted_now = now + static_cast<file_timestamp>(resolution - 1);
  if (adjusted_now >= mtime) return;

  double from_now =
      static_cast<double>(static_cast<int64_t>(mtime_seconds(mtime)) -
                          static_cast<int64_t>(mtime_seconds(now))) +
      (mtime_nanoseconds(mtime) - mtime_nanoseconds(now)) / 1e9;
  char buf[64];
  if (from_now >= 99 && from_now <= 18446744073709551616.0)
    snprintf(buf, sizeof buf, "%lu", static_cast<unsigned long>(from_now));
  else
    snprintf(buf, sizeof buf, "%.2g", from_now);
  error(nullptr,
        _("Warning: File `%s' has modification time %s s in the future"),
        f->name, buf);
  clock_skew_detected = 1;
}

// ---------------------------------------------------------------------------
// Goal updating

// Debug lines of the walk, indented by depth.
#define DBF(level, depth, fmt, f)                              \
  do {                                                         \
    if (ISDB(level)) debug_line(level, depth, fmt, (f)->name); \
  } while (0)

void try_implicit(file* f, unsigned depth) {
  if (f->phony || f->cmds != nullptr || f->tried_implicit) return;
  if (try_implicit_rule(f, depth))
    DBF(DEBUG_IMPLICIT, depth, _("Found an implicit rule for `%s'.\n"), f);
  else
    DBF(DEBUG_IMPLICIT, depth, _("No implicit rule found for `%s'.\n"), f);
  f->tried_implicit = 1;
}

bool default_recipe_applies(const file* f) {
  return f->cmds == nullptr && !f->is_target && default_file != nullptr &&
         default_file->cmds != nullptr;
}

// Examines one prerequisite list of f (step 9 of the decision).
struct walk_state {
  file* f;
  unsigned depth;
  file_timestamp this_mtime;
  int must_vark;
  int dep_status;
  bool running;
};

void check_prereq_list(walk_state* w, dep** list) {
  file* f = w->f;
  dep* last = nullptr;
  dep* d = *list;
  while (d != nullptr) {
    d->file = resolve_renamed(d->file);
    file_timestamp mtime = file_mtime(d->file);
    d->file = resolve_renamed(d->file);

    if (head_of(d->file)->updating) {
      error(nullptr, _("Circular %s <- %s dependency dropped."), f->name,
            d->file->name);
      // The link is unlinked, not released: a caller further up may hold it.
      if (last == nullptr)
        *list = d->next;
      else
        last->next = d->next;
      d = d->next;
      continue;
    }

    d->file->parent = f;
    int maybe = w->must_vark;
    unsigned int saved_dontcare = d->file->dontcare;
    if (rebuilding_varkfiles) d->file->dontcare = f->dontcare;
    w->dep_status |= check_dep(d->file, w->depth, w->this_mtime, &maybe);
    if (rebuilding_varkfiles) d->file->dontcare = saved_dontcare;
    if (!d->ignore_mtime) w->must_vark = maybe;
    d->file = resolve_renamed(d->file);

    w->running |= chain_running(d->file);
    if (w->dep_status != 0 && !keep_going_flag) break;
    if (!w->running)
      d->changed = file_mtime(d->file) != mtime || mtime == MTIME_NONEXISTENT;
    last = d;
    d = d->next;
  }
}

// Builds the intermediate prerequisites of a file that must be rebuilt.
void update_intermediates(walk_state* w) {
  file* f = w->f;
  for (dep* d = f->deps; d != nullptr; d = d->next) {
    if (!d->file->intermediate) continue;
    file_timestamp mtime = file_mtime(d->file);
    d->file = resolve_renamed(d->file);
    d->file->parent = f;
    unsigned int saved_dontcare = d->file->dontcare;
    if (rebuilding_varkfiles) d->file->dontcare = f->dontcare;
    w->dep_status |= update_file(d->file, w->depth);
    if (rebuilding_varkfiles) d->file->dontcare = saved_dontcare;
    d->file = resolve_renamed(d->file);

    w->running |= chain_running(d->file);
    if (w->dep_status != 0 && !keep_going_flag) break;
    if (!w->running)
      d->changed =
          (f->phony && f->cmds != nullptr) || file_mtime(d->file) != mtime;
  }
}

// Marks the prerequisites that are newer than f (for $?) and prints why;
// returns whether a normal prerequisite changed during this update.
bool note_newer_prereqs(walk_state* w, bool noexist) {
  file* f = w->f;
  bool deps_changed = false;
  for (dep* d = f->deps; d != nullptr; d = d->next) {
    file_timestamp d_mtime = file_mtime(d->file);
    d->file = resolve_renamed(d->file);
    if (!d->ignore_mtime) {
      if (d_mtime == MTIME_NONEXISTENT && !d->file->intermediate)
        w->must_vark = 1;
      deps_changed |= d->changed != 0;
    }
    d->changed |= noexist || d_mtime > w->this_mtime;
    if (noexist || !ISDB(DEBUG_BASIC | DEBUG_VERBOSE)) continue;

    int level;
    const char* fmt;
    if (d->ignore_mtime) {
      level = DEBUG_VERBOSE;
      fmt = _("Prerequisite `%s' is order-only for target `%s'.\n");
    } else if (d_mtime == MTIME_NONEXISTENT) {
      level = DEBUG_BASIC;
      fmt = _("Prerequisite `%s' of target `%s' does not exist.\n");
    } else if (d->changed) {
      level = DEBUG_BASIC;
      fmt = _("Prerequisite `%s' is newer than target `%s'.\n");
    } else {
      level = DEBUG_VERBOSE;
      fmt = _("Prerequisite `%s' is older than target `%s'.\n");
    }
    if (ISDB(level)) debug_line(level, w->depth, fmt, dep_name_of(d), f->name);
  }
  return deps_changed;
}

// Step 16 of the decision: the cases that override the times.
void final_decision(walk_state* w, bool noexist, bool deps_changed,
                    unsigned depth) {
  file* f = w->f;
  if (f->double_colon != nullptr && f->deps == nullptr) {
    w->must_vark = 1;
    DBF(DEBUG_BASIC, depth,
        _("Target `%s' is double-colon and has no prerequisites.\n"), f);
  } else if (!noexist && f->is_target && !deps_changed && f->cmds == nullptr &&
             !always_vark_flag) {
    w->must_vark = 0;
    DBF(DEBUG_VERBOSE, depth,
        _("No recipe for `%s' and no prerequisites actually changed.\n"), f);
  } else if (!w->must_vark && f->cmds != nullptr && always_vark_flag) {
    w->must_vark = 1;
    DBF(DEBUG_VERBOSE, depth, _("Varking `%s' due to always-vark flag.\n"), f);
  }
}

// ---------------------------------------------------------------------------
// Why a target is rebuilt (--why)
//
// The reason is found once the walk has decided, from the records as it
// left them: every prerequisite is settled by then, and a prerequisite
// rebuilt in this run has a time other than the one it had before.

// An intermediate file is built only because its dependent must be: it is
// looked through to the prerequisite that made it needed, this far down.
constexpr int max_why_depth = 64;

std::string why_text(const char* fmt, const char* name) {
  const int n = snprintf(nullptr, 0, fmt, name);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  snprintf(text.data(), text.size() + 1, fmt, name);
  return text;
}

// The reason the prerequisite link d gives for rebuilding a target whose
// time is this_mtime, or the empty text when it gives none.
std::string prereq_why(dep* d, file_timestamp this_mtime, int depth) {
  if (d->ignore_mtime || depth > max_why_depth) return "";
  file* p = resolve_renamed(d->file);
  const file_timestamp t = file_mtime(p);
  p = resolve_renamed(p);
  const bool rebuilt = p->updated && t != p->mtime_before_update;
  const bool out_of_date = t == MTIME_NONEXISTENT || t > this_mtime;
  if (p->intermediate && !p->phony) {
    if (!rebuilt && t != MTIME_NONEXISTENT)
      return t > this_mtime
                 ? why_text(_("prerequisite `%s' is newer"), dep_name_of(d))
                 : "";
    for (dep* q = p->deps; q != nullptr; q = q->next) {
      std::string reason = prereq_why(q, this_mtime, depth + 1);
      if (!reason.empty()) return reason;
    }
    return out_of_date
               ? why_text(_("prerequisite `%s' was rebuilt"), dep_name_of(d))
               : "";
  }
  if (!out_of_date) return "";
  // -W gives a file the newest time both before and after.
  if (t == MTIME_NEW && p->mtime_before_update == MTIME_NEW)
    return why_text(_("`%s' is assumed new (-W)"), dep_name_of(d));
  if (rebuilt || t == MTIME_NONEXISTENT)
    return why_text(_("prerequisite `%s' was rebuilt"), dep_name_of(d));
  return why_text(_("prerequisite `%s' is newer"), dep_name_of(d));
}

// The first reason, in the order the walk meets them, why the walk decided
// to rebuild w->f.
std::string why_rebuilt(const walk_state* w, bool noexist) {
  file* f = w->f;
  if (noexist)
    return why_text(f->phony ? _("`%s' is phony") : _("`%s' does not exist"),
                    f->name);
  for (dep* d = f->deps; d != nullptr; d = d->next) {
    std::string reason = prereq_why(d, w->this_mtime, 0);
    if (!reason.empty()) return reason;
  }
  for (dep* a = f->also_vark; a != nullptr; a = a->next)
    for (dep* d = a->file->deps; d != nullptr; d = d->next) {
      std::string reason = prereq_why(d, w->this_mtime, 0);
      if (!reason.empty()) return reason;
    }
  if (f->double_colon != nullptr && f->deps == nullptr)
    return _("a double-colon rule without prerequisites");
  return _("forced by -B");
}

// Prints the reason for a target with a recipe; one without has nothing
// to run, and a missing file without one is diagnosed instead. A graph
// written to standard output leaves room for nothing else there.
void report_why(const walk_state* w, bool noexist) {
  if (w->f->cmds == nullptr) return;
  if (graph_path != nullptr && strcmp(graph_path, "-") == 0) return;
  message(1, _("`%s' must be rebuilt: %s"), w->f->name,
          why_rebuilt(w, noexist).c_str());
}

int no_need_to_revark(file* f, unsigned depth) {
  if (ISDB(DEBUG_VERBOSE)) {
    debug_line(DEBUG_VERBOSE, depth, _("No need to revark target `%s'"),
               f->name);
    if (strcmp(f->name, f->hname) != 0)
      printf(_("; using VPATH name `%s'"), f->hname);
    puts(".");
    fflush(stdout);
  }
  notice_finished_file(f);
  // A file that needs no rebuilding keeps the name directory search found.
  for (file* g = f; g != nullptr; g = g->prev) g->name = g->hname;
  return 0;
}

int rebuild(file* f, unsigned depth) {
  DBF(DEBUG_BASIC, depth, _("Must revark target `%s'.\n"), f);
  if (graph_path != nullptr && !rebuilding_varkfiles) graph_note_remade(f);
  if (strcmp(f->name, f->hname) != 0) {
    if (ISDB(DEBUG_BASIC))
      debug_line(DEBUG_BASIC, 0, _("  Ignoring VPATH name `%s'.\n"), f->hname);
    f->ignore_vpath = 1;
  }

  revark_file(f);

  if (f->command_state != cs_finished) {
    DBF(DEBUG_VERBOSE, depth, _("Recipe of `%s' is being run.\n"), f);
    return 0;
  }
  switch (f->update_status) {
    case 0:
      DBF(DEBUG_BASIC, depth, _("Successfully remade target file `%s'.\n"), f);
      break;
    case 1:
      DBF(DEBUG_BASIC, depth, _("Target file `%s' needs remade under -q.\n"),
          f);
      break;
    case 2:
      DBF(DEBUG_BASIC, depth, _("Failed to revark target file `%s'.\n"), f);
      break;
  }
  f->updated = 1;
  return f->update_status;
}

// Whether an earlier visit already settled the file; stores its status.
bool already_settled(file* f, unsigned depth, int* status) {
  DBF(DEBUG_VERBOSE, depth, _("Considering target file `%s'.\n"), f);
  if (f->updated) {
    if (f->update_status > 0) {
      DBF(DEBUG_VERBOSE, depth,
          _("Recently tried and failed to update file `%s'.\n"), f);
      // A diagnosis is owed for a failure only: a file that -q found out
      // of date (while the varkfiles were updated) has a rule.
      if (f->no_diag && !f->dontcare && (f->update_status & 2) != 0)
        complain(f);
      *status = f->update_status;
      return true;
    }
    DBF(DEBUG_VERBOSE, depth, _("File `%s' was considered already.\n"), f);
    *status = 0;
    return true;
  }
  switch (f->command_state) {
    case cs_not_started:
    case cs_deps_running:
      return false;
    case cs_running:
      DBF(DEBUG_VERBOSE, depth, _("Still updating file `%s'.\n"), f);
      *status = 0;
      return true;
    case cs_finished:
      DBF(DEBUG_VERBOSE, depth, _("Finished updating file `%s'.\n"), f);
      *status = f->update_status;
      return true;
  }
  abort();
}

// The time of f for the comparisons, rounded up to the end of its second
// for a low-resolution file.
file_timestamp comparison_mtime(file** fp, unsigned depth) {
  file_timestamp t = file_mtime(*fp);
  file* f = *fp = resolve_renamed(*fp);
  if (t == MTIME_NONEXISTENT) {
    DBF(DEBUG_BASIC, depth, _("File `%s' does not exist.\n"), f);
  } else if (is_ordinary(t) && f->low_resolution_time) {
    int ns = mtime_nanoseconds(t);
    if (ns != 0)
      error(nullptr,
            _("*** Warning: .LOW_RESOLUTION_TIME file `%s' has a high "
              "resolution time stamp"),
            f->name);
    t += static_cast<file_timestamp>(999999999 - ns);
  }
  return t;
}

// The decision for one record of a file (one rule of a double-colon
// target): finds an implicit or default recipe when it has none, brings
// its prerequisites up to date, then starts its recipe if it is out of
// date. Returns 0 when the target is up to date, rebuilt or still being
// built (its command state says which), 1 when -q found it out of date and
// 2 when it failed or a prerequisite did.
int update_file_1(file* f, unsigned depth) {
  int status;
  if (already_settled(f, depth, &status)) return status;

  f->no_diag = f->dontcare;
  unsigned inner = depth + 1;
  head_of(f)->updating = 1;
  file* entry = f;

  walk_state w{};
  w.depth = inner;
  w.this_mtime = comparison_mtime(&f, inner);
  bool noexist = w.this_mtime == MTIME_NONEXISTENT;
  w.must_vark = noexist;
  w.f = f;

  try_implicit(f, inner);
  if (default_recipe_applies(f)) {
    DBF(DEBUG_IMPLICIT, inner, _("Using default recipe for `%s'.\n"), f);
    f->cmds = default_file->cmds;
  }

  check_prereq_list(&w, &f->deps);
  for (dep* a = f->also_vark; a != nullptr; a = a->next)
    check_prereq_list(&w, &a->file->deps);
  if (w.must_vark || always_vark_flag) update_intermediates(&w);

  head_of(f)->updating = 0;
  head_of(entry)->updating = 0;
  DBF(DEBUG_VERBOSE, inner, _("Finished prerequisites of target file `%s'.\n"),
      f);

  if (w.running) {
    set_command_state(f, cs_deps_running);
    DBF(DEBUG_VERBOSE, depth, _("The prerequisites of `%s' are being made.\n"),
        f);
    return 0;
  }
  if (w.dep_status != 0) {
    f->update_status = static_cast<int16_t>(w.dep_status);
    notice_finished_file(f);
    DBF(DEBUG_VERBOSE, depth, _("Giving up on target file `%s'.\n"), f);
    if (depth == 0 && keep_going_flag && !just_print_flag && !question_flag)
      error(nullptr, _("Target `%s' not remade because of errors."), f->name);
    return w.dep_status;
  }
  if (f->command_state == cs_deps_running) set_command_state(f, cs_not_started);

  bool deps_changed = note_newer_prereqs(&w, noexist);
  final_decision(&w, noexist, deps_changed, depth);
  if (!w.must_vark) return no_need_to_revark(f, depth);
  if (why_flag) report_why(&w, noexist);
  return rebuild(f, depth);
}

int update_file(file* file_in, unsigned depth) {
  file* f = head_of(file_in);
  if (f->considered == considered) {
    // A failure whose diagnosis is still owed is visited again.
    bool owed =
        f->updated && f->update_status > 0 && !f->dontcare && f->no_diag;
    if (!owed) {
      DBF(DEBUG_VERBOSE, depth, _("Pruning file `%s'.\n"), file_in);
      return f->command_state == cs_finished ? f->update_status : 0;
    }
  }

  int status = 0;
  for (; f != nullptr; f = f->prev) {
    f->considered = considered & 1;
    status |= update_file_1(f, depth);
    f = resolve_renamed(f);
    if (status != 0 && !keep_going_flag) return status;
    if (f->command_state == cs_running || f->command_state == cs_deps_running) {
      // The later rules of a double-colon target wait for this one.
      status = 0;
      break;
    }
  }

  // Start the prerequisites of the waiting double-colon rules early.
  if (file_in->double_colon != nullptr)
    for (; f != nullptr; f = f->prev) {
      f->considered = considered & 1;
      for (dep* d = f->deps; d != nullptr; d = d->next)
        status |= update_file(d->file, depth + 1);
    }
  return status;
}

// The walk below an intermediate prerequisite that is not itself built
// unless something needs it.
int check_intermediate(file* f, unsigned depth, file_timestamp this_mtime,
                       int* must_vark) {
  try_implicit(f, depth);
  if (default_recipe_applies(f)) {
    DBF(DEBUG_IMPLICIT, depth, _("Using default commands for `%s'.\n"), f);
    f->cmds = default_file->cmds;
  }
  f = resolve_renamed(f);
  file_timestamp mtime = file_mtime(f);
  f = resolve_renamed(f);
  if (mtime != MTIME_NONEXISTENT && mtime > this_mtime) {
    *must_vark = 1;
    return 0;
  }

  int dep_status = 0;
  if (f->command_state != cs_running) set_command_state(f, cs_not_started);
  bool deps_running = false;
  dep* last = nullptr;
  dep* d = f->deps;
  while (d != nullptr) {
    d->file = resolve_renamed(d->file);
    if (head_of(d->file)->updating) {
      error(nullptr, _("Circular %s <- %s dependency dropped."), f->name,
            d->file->name);
      // Unlinked but not released, as in the walk above.
      if (last == nullptr)
        f->deps = d->next;
      else
        last->next = d->next;
      d = d->next;
      continue;
    }
    d->file->parent = f;
    int maybe = *must_vark;
    dep_status |= check_dep(d->file, depth, this_mtime, &maybe);
    if (!d->ignore_mtime) *must_vark = maybe;
    d->file = resolve_renamed(d->file);
    if (dep_status != 0 && !keep_going_flag) break;
    if (d->file->command_state == cs_running ||
        d->file->command_state == cs_deps_running)
      deps_running = true;
    last = d;
    d = d->next;
  }
  if (deps_running) set_command_state(f, cs_deps_running);
  return dep_status;
}

int check_dep(file* f, unsigned depth, file_timestamp this_mtime,
              int* must_vark) {
  ++depth;
  head_of(f)->updating = 1;
  file* entry = f;
  int dep_status = 0;

  if (f->phony || !f->intermediate) {
    dep_status = update_file(f, depth);
    f = resolve_renamed(f);
    file_timestamp mtime = file_mtime(f);
    f = resolve_renamed(f);
    if (mtime == MTIME_NONEXISTENT || mtime > this_mtime) *must_vark = 1;
  } else {
    dep_status = check_intermediate(f, depth, this_mtime, must_vark);
    f = resolve_renamed(f);
  }

  head_of(f)->updating = 0;
  head_of(entry)->updating = 0;
  return dep_status;
}

void complain(file* f) {
  // A prerequisite that failed without its diagnosis is the real culprit.
  for (dep* d = f->deps; d != nullptr; d = d->next)
    if (d->file->updated && d->file->update_status > 0 && f->no_diag) {
      complain(d->file);
      return;
    }

  if (!keep_going_flag) {
    if (f->parent == nullptr)
      fatal(nullptr, _("%sNo rule to vark target `%s'%s"), "", f->name, "");
    fatal(nullptr, _("%sNo rule to vark target `%s', needed by `%s'%s"), "",
          f->name, f->parent->name, "");
  }
  if (f->parent == nullptr)
    error(nullptr, _("%sNo rule to vark target `%s'%s"), "*** ", f->name, ".");
  else
    error(nullptr, _("%sNo rule to vark target `%s', needed by `%s'%s"), "*** ",
          f->name, f->parent->name, ".");
  f->no_diag = 0;
}

// The time of the file after notice_finished_file found it rebuilt.
file_timestamp time_after_rebuild(const file* f) {
  if ((question_flag || just_print_flag || touch_flag) && f->cmds != nullptr)
    return every_line_recursive(f->cmds) ? MTIME_UNKNOWN : MTIME_NEW;
  return f->is_target && f->cmds == nullptr ? MTIME_NEW : MTIME_UNKNOWN;
}

// Gives every record of a finished double-colon chain the newest time of
// its rules; an unknown time counts as the newest.
void unify_double_colon_times(file* f) {
  file_timestamp max_mtime = f->last_mtime;
  file* g = f->double_colon;
  for (; g != nullptr && g->updated; g = g->prev)
    if (max_mtime != MTIME_UNKNOWN &&
        (g->last_mtime == MTIME_UNKNOWN || g->last_mtime > max_mtime))
      max_mtime = g->last_mtime;
  if (g != nullptr) return;
  for (g = f->double_colon; g != nullptr; g = g->prev)
    g->last_mtime = max_mtime;
}

// Under -t: touches the file unless its recipe is wholly recursive (such
// recipes run even under -t). Returns whether it was touched.
bool touch_if_wanted(file* f) {
  if (f->cmds != nullptr && f->cmds->any_recurse &&
      every_line_recursive(f->cmds))
    return false;
  if (f->phony) {
    f->update_status = 0;
    return false;
  }
  if (f->cmds == nullptr) return false;
  f->update_status = static_cast<int16_t>(touch_file(f));
  ++commands_started;
  return true;
}

// The switches as update_goal_chain found them.
struct saved_switches {
  int touch;
  int question;
  int just_print;
};

// Updates every record of one goal's file, folding the outcome into
// *status. Returns whether the walk must stop; *pending tells whether some
// record is still unfinished.
bool update_goal(dep* g, const saved_switches& saved, int* status,
                 bool* pending) {
  bool stop = false;
  *pending = false;
  for (file* f = head_of(g->file); f != nullptr; f = f->prev) {
    f->dontcare = g->dontcare;
    f = resolve_renamed(f);
    if (rebuilding_varkfiles) {
      // Varkfiles are rebuilt for real unless named as goals.
      touch_flag = f->cmd_target ? saved.touch : 0;
      question_flag = f->cmd_target ? saved.question : 0;
      just_print_flag = f->cmd_target ? saved.just_print : 0;
    }

    unsigned int started_before = commands_started;
    int x = update_file(f, rebuilding_varkfiles ? 1 : 0);
    f = resolve_renamed(f);
    if (commands_started > started_before) g->changed = 1;

    if ((x != 0 || f->updated) && *status < 1) {
      if (f->update_status != 0) {
        // Under -q and -k a file can both need rebuilding (1) and have
        // failed (2); the failure is what the run reports.
        *status = (f->update_status & 2) != 0 ? 2 : f->update_status;
        stop = question_flag && !keep_going_flag && !rebuilding_varkfiles;
      } else {
        file_timestamp mtime =
            rebuilding_varkfiles ? file_mtime_no_search(f) : file_mtime(f);
        f = resolve_renamed(f);
        if (f->updated && g->changed && mtime != f->mtime_before_update) {
          if (!rebuilding_varkfiles || (!just_print_flag && !question_flag))
            *status = 0;
          if (rebuilding_varkfiles && f->dontcare) stop = true;
        }
      }
    }

    *pending |= !f->updated;
    f->dontcare = 0;
    if (stop) break;
  }
  return stop;
}

// The closing message of a goal that needed nothing.
void report_finished_goal(const dep* g) {
  const file* f = resolve_renamed(g->file);
  if (f->update_status != 0 || g->changed || silent_flag || question_flag)
    return;
  message(1,
          f->phony || f->cmds == nullptr ? _("Nothing to be done for `%s'.")
                                         : _("`%s' is up to date."),
          f->name);
}

}  // namespace

// ---------------------------------------------------------------------------
// Modification times, library search and touching

file_timestamp f_mtime(file* f, int search) {
  file_timestamp mtime;
  if (ar_name(f->name)) {
    bool no_archive;
    mtime = archive_member_mtime(&f, search, &no_archive);
    // The member's time stays unknown, to be asked again once the archive
    // may exist.
    if (no_archive) return mtime;
  } else {
    mtime = name_mtime(f->name);
    if (mtime == MTIME_NONEXISTENT && search && !f->ignore_vpath) {
      file_timestamp found_mtime = MTIME_UNKNOWN;
      const char* name = vpath_search(f->name, &found_mtime, nullptr, nullptr);
      if (name == nullptr && f->name[0] == '-' && f->name[1] == 'l')
        name = library_search(f->name, &found_mtime);
      if (name != nullptr) {
        if (found_mtime != MTIME_UNKNOWN) f->last_mtime = found_mtime;
        size_t name_len = strlen(f->name);
        size_t found_len = strlen(name);
        if (found_len > name_len &&
            gpath_search(name, found_len - name_len - 1)) {
          rename_file(f, name);
          f = resolve_renamed(f);
          return file_mtime(f);
        }
        rehash_file(f, name);
        f = resolve_renamed(f);
        if (found_mtime == MTIME_OLD || found_mtime == MTIME_NEW)
          mtime = found_mtime;
        else
          mtime = name_mtime(name);
      }
    }
  }

  check_clock_skew(f, mtime);

  for (file* g = head_of(f); g != nullptr; g = g->prev) {
    // An existing file named only in .INTERMEDIATE was there before this
    // run and must not be deleted.
    if (mtime != MTIME_NONEXISTENT && g->command_state == cs_not_started &&
        !g->tried_implicit && g->intermediate)
      g->intermediate = 0;
    g->last_mtime = mtime;
  }
  return mtime;
}

// The time of the path, or MTIME_NONEXISTENT; failures other than a
// missing file are reported. Under -L the newest time of the links on the
// way counts.
file_timestamp name_mtime(const char* name) {
  struct stat st;
  file_timestamp mtime;
  const fetched_time* t = fetch.active ? fetched(name) : nullptr;
  if (t != nullptr) {
    // The helpers' answer stands for the stat: it is of this very text,
    // and no child has run and no file was touched since it was fetched.
    mtime = t->err.load(std::memory_order_relaxed) == 0
                ? file_timestamp_cons(name, t->sec, t->nsec)
                : MTIME_NONEXISTENT;
  } else if (eintr_loop([&] { return stat(name, &st); }) == 0) {
    mtime = file_timestamp_stat_modtime(name, st);
  } else if (missing_error(errno)) {
    mtime = MTIME_NONEXISTENT;
  } else {
    perror_with_name("stat: ", name);
    return MTIME_NONEXISTENT;
  }
  if (check_symlink_flag) mtime = walk_links(name, mtime);
  return mtime;
}

// The cached path that -lNAME stands for through .LIBPATTERNS, the search
// paths and the standard directories, or null; stores its time through
// mtime_ptr when given.
const char* library_search(const char* lib, file_timestamp* mtime_ptr) {
  const char* expanded = variable_expand("$(.LIBPATTERNS)");
  if (expanded == nullptr) return nullptr;
  std::string patterns = expanded;  // the expansion buffer is reused below
  const char* libname = lib + 2;

  const char* best = nullptr;
  file_timestamp best_mtime = MTIME_UNKNOWN;
  // Standard directories rank after every search path, in list order.
  const unsigned std_vpath = UINT_MAX;
  unsigned best_vpath = UINT_MAX;
  unsigned best_path = UINT_MAX;

  const char* p = patterns.c_str();
  size_t len;
  while (const char* word = find_next_token(&p, &len)) {
    std::string pattern(word, len);
    char* pct = find_percent(pattern.data());
    if (pct == nullptr) {
      error(nullptr, _(".LIBPATTERNS element `%s' is not a pattern"),
            pattern.c_str());
      continue;
    }
    size_t at = static_cast<size_t>(pct - pattern.data());
    std::string candidate =
        std::string(pattern.c_str(), at) + libname + (pct + 1);

    file_timestamp mtime = name_mtime(candidate.c_str());
    if (mtime != MTIME_NONEXISTENT) {
      if (mtime_ptr != nullptr) *mtime_ptr = mtime;
      return strcache_add(candidate.c_str());
    }

    unsigned vpath_index = 0;
    unsigned path_index = 0;
    file_timestamp found_mtime = MTIME_UNKNOWN;
    const char* found =
        vpath_search(candidate.c_str(), mtime_ptr ? &found_mtime : nullptr,
                     &vpath_index, &path_index);
    if (found != nullptr &&
        (best == nullptr || vpath_index < best_vpath ||
         (vpath_index == best_vpath && path_index < best_path))) {
      best = found;
      best_mtime = found_mtime;
      best_vpath = vpath_index;
      best_path = path_index;
    }

    for (unsigned i = 0; i < std::size(library_dirs); ++i) {
      if (best != nullptr && (best_vpath != std_vpath || i >= best_path)) break;
      std::string path = std::string(library_dirs[i]) + "/" + candidate;
      file_timestamp t = name_mtime(path.c_str());
      if (t == MTIME_NONEXISTENT) continue;
      best = strcache_add(path.c_str());
      best_mtime = t;
      best_vpath = std_vpath;
      best_path = i;
    }
  }

  if (best != nullptr && mtime_ptr != nullptr) *mtime_ptr = best_mtime;
  return best != nullptr ? strcache_add(best) : nullptr;
}

// Sets the time of f to now, creating it empty when missing; echoes
// "touch NAME" unless -s. Returns 0, or 1 after reporting a failure.
int touch_file(file* f) {
  if (!silent_flag) message(0, _("touch %s"), f->name);
  // No job runs under -t, so this is the place where an interrupt that came
  // in meanwhile (during the echo, say) ends the run before the next touch.
  handle_pending_fatal_signal();
  if (ar_name(f->name)) return ar_touch(f->name);

  forget_file_existence();
  fd_holder fd(eintr_loop(
      [&] { return open(f->name, O_RDWR | O_CREAT | O_CLOEXEC, 0666); }));
  if (fd.get() < 0) {
    perror_with_name("touch: open: ", f->name);
    return 1;
  }
  // Setting the times directly leaves the contents alone, unlike writing
  // a byte back, and works on empty files the same way.
  if (futimens(fd.get(), nullptr) != 0) {
    perror_with_name("touch: write: ", f->name);
    return 1;
  }
  return 0;
}

// Rebuilds f once the walk decided it must: starts its recipe, or settles
// at once a file without one (complaining when nothing can make it) and a
// file only to be touched.
void revark_file(file* f) {
  if (f->cmds == nullptr) {
    if (f->phony || f->is_target) {
      f->update_status = 0;  // a target with no recipe counts as rebuilt
    } else {
      if (!rebuilding_varkfiles || !f->dontcare) complain(f);
      f->update_status = 2;
    }
  } else {
    chop_commands(f->cmds);
    if (!touch_flag || f->cmds->any_recurse) {
      execute_file_commands(f);
      return;
    }
    f->update_status = 0;  // the file will be touched
  }
  notice_finished_file(f);
}

// ---------------------------------------------------------------------------
// Goal updating

void notice_finished_file(file* f) {
  bool ran = f->command_state == cs_running;
  bool touched = false;
  f->command_state = cs_finished;
  f->updated = 1;

  if (touch_flag && f->update_status == 0) touched = touch_if_wanted(f);

  if (f->mtime_before_update == MTIME_UNKNOWN)
    f->mtime_before_update = f->last_mtime;

  if ((ran && !f->phony) || touched) f->last_mtime = time_after_rebuild(f);

  if (f->double_colon != nullptr) unify_double_colon_times(f);

  if (ran && f->update_status != -1) {
    for (dep* d = f->also_vark; d != nullptr; d = d->next) {
      file* g = d->file;
      g->command_state = cs_finished;
      g->updated = 1;
      g->update_status = f->update_status;
      if (!g->phony) f_mtime(g, 0);
    }
  } else if (f->update_status == -1) {
    f->update_status = 0;
  }
}

void fetch_file_times(dep* goals) {
  const int processors = usable_processors();
  if (processors < 2 || fetch.active) return;
  fetch_plan plan;
  plan.gather(goals);
  // No more threads than directories, the walk's included: with a single
  // directory no helper would start, and the fetch would only add its
  // lookups to the walk's own stat.
  const uint32_t threads = std::min<uint32_t>(
      std::min(processors, max_fetchers), plan.directories());
  if (threads < 2) return;
  plan.install();
  fetch.active = true;
  start_helpers(static_cast<int>(threads) - 1);
}

void forget_fetched_times() {
  if (!fetch.active) return;
  fetch.active = false;
  fetch.stop.store(true, std::memory_order_relaxed);
  for (int i = 0; i < fetch.nhelpers; ++i)
    pthread_join(fetch.helpers[i], nullptr);
  for (uint32_t i = 0; i < fetch.ndirs; ++i) {
    free(fetch.dirs[i].name);
    dir_listing_free(fetch.dirs[i].listing);
  }
  delete[] fetch.dirs;
  delete[] fetch.times;
  free(fetch.slots);
  free(fetch.dir_slots);
  fetch.times = nullptr;
  fetch.slots = nullptr;
  fetch.dirs = nullptr;
  fetch.dir_slots = nullptr;
  fetch.ndirs = 0;
  fetch.nhelpers = 0;
  fetch.next_dir.store(0, std::memory_order_relaxed);
  fetch.stop.store(false, std::memory_order_relaxed);
}

dir_listing* fetched_listing(const char* dirname) {
  if (!fetch.active) return nullptr;
  for (uint64_t h = hash_text_1(dirname) & fetch.dir_slot_mask;;
       h = (h + 1) & fetch.dir_slot_mask) {
    uint32_t v = fetch.dir_slots[h];
    if (v == 0) return nullptr;
    fetch_dir* d = &fetch.dirs[v - 1];
    if (strcmp(d->name, dirname) != 0) continue;
    // A listing no helper has begun is left to the cache.
    if (take(&d->listing_state, not_fetched) ||
        answer_of(&d->listing_state) != 0)
      return nullptr;
    dir_listing* l = d->listing;
    d->listing = nullptr;  // the cache owns it now
    return l;
  }
}

// Brings the goals up to date, returning -1 when nothing was rebuilt, 0
// when some goal was rebuilt and changed, else the first failing status
// (1 or 2). The caller's chain is left as it was.
int update_goal_chain(dep* goals_in) {
  const saved_switches saved{touch_flag, question_flag, just_print_flag};
  int status = -1;

  dep* goals = copy_dep_chain(goals_in);
  for (dep* g = goals; g != nullptr; g = g->next) g->changed = 0;
  considered = 1;

  while (goals != nullptr) {
    start_waiting_jobs();
    reap_children(1, 0);

    // One pass over the remaining goals; finished ones leave the chain.
    dep** link = &goals;
    bool stopped = false;
    while (*link != nullptr) {
      dep* g = *link;
      bool pending;
      bool stop = update_goal(g, saved, &status, &pending);
      if (!stop && pending) {
        link = &g->next;
        continue;
      }
      if (!rebuilding_varkfiles) report_finished_goal(g);
      *link = g->next;
      free(g);
      if (stop) {
        stopped = true;
        break;
      }
    }
    if (!stopped) considered = !considered;
  }

  if (rebuilding_varkfiles) {
    touch_flag = saved.touch;
    question_flag = saved.question;
    just_print_flag = saved.just_print;
  }
  return status;
}

}  // namespace vark
