// trace.cc: the --trace timeline. While a run goes on it keeps one record
// per phase and per command started, with times of the monotonic clock
// (shared by every process of the machine, so the events of parent and
// child invocations line up); at the end it merges them into the trace file
// and, at the top level, prints the critical path.
//
// The file holds one event per line between a fixed first and last line,
// so that a process adds its events without parsing JSON: under an
// exclusive lock on the file it reads the lines already there, writes them
// and its own to a temporary file and renames that over the file. A writer
// that was waiting for the lock then holds a file that is no longer there,
// and locks the new one instead.
#include "trace.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dep.h"
#include "filedef.h"
#include "job.h"
#include "json.h"
#include "mergefile.h"

namespace vark {

// ---------------------------------------------------------------------------
// Module state

stringlist* trace_files = nullptr;  // set once at start-up: --trace's files
bool tracing = false;               // run state: a trace is being written

namespace {

const char trace_head[] = "{\"traceEvents\":[";
const char trace_tail[] = "],\"displayTimeUnit\":\"ms\"}";

const char* const phase_names[tp_count] = {"read varkfiles", "update varkfiles",
                                           "update goals"};

// A phase (on track 0, with no target) or one command of a recipe.
struct trace_event {
  const char* name;     // the target's cached name, or the phase's
  file* target;         // the record whose recipe ran; null for a phase
  std::string command;  // as echoed
  uint64_t start;       // microseconds of the monotonic clock
  uint64_t end;         // 0 while it runs
  unsigned int track;
  int status;  // exit code; -1 while unknown
  int signal;  // the signal that ended the command, or 0
};

// The recording of one execution, from trace_begin to trace_finish.
struct trace_state {
  std::string path;       // absolute
  std::string directory;  // where the commands run
  long pid;
  uint64_t begin;  // when recording started
  std::vector<trace_event> events;
  // Per track: index + 1 of the event running on it (0: none), and whether
  // a job holds it. Track 0 holds the phases and is never taken.
  std::vector<size_t> running;
  std::vector<bool> held;
  size_t phase_event[tp_count];  // index + 1 of each phase's event
};
trace_state* state = nullptr;  // allocated by trace_begin, never released

uint64_t now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000 +
         static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

// The length of the well-formed UTF-8 sequence at s[i], or 0.
size_t utf8_sequence(std::string_view s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() - i < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    const unsigned char b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
  }
  return n;
}

// ---------------------------------------------------------------------------
// The lines of this process

void append_number(std::string& out, uint64_t n) { out += std::to_string(n); }

void append_event(std::string& out, const trace_event& e) {
  out += "{\"name\":";
  append_json_string(out, e.name);
  out += e.target != nullptr ? ",\"cat\":\"recipe\"" : ",\"cat\":\"phase\"";
  out += ",\"ph\":\"X\",\"ts\":";
  append_number(out, e.start);
  out += ",\"dur\":";
  append_number(out, e.end - e.start);
  out += ",\"pid\":";
  out += std::to_string(state->pid);
  out += ",\"tid\":";
  append_number(out, e.track);
  if (e.target != nullptr) {
    out += ",\"args\":{\"command\":";
    append_json_string(out, e.command);
    if (e.status >= 0) {
      out += ",\"status\":";
      append_number(out, static_cast<uint64_t>(e.status));
    }
    if (e.signal != 0) {
      out += ",\"signal\":";
      append_number(out, static_cast<uint64_t>(e.signal));
    }
    out += ",\"directory\":";
    append_json_string(out, state->directory);
    out += '}';
  }
  out += '}';
}

// A metadata event naming or ordering a process (tid 0) or a track.
void append_metadata(std::string& out, const char* what, unsigned int tid,
                     const char* key, const std::string& value_json) {
  out += "{\"name\":\"";
  out += what;
  out += "\",\"ph\":\"M\",\"pid\":";
  out += std::to_string(state->pid);
  out += ",\"tid\":";
  append_number(out, tid);
  out += ",\"args\":{\"";
  out += key;
  out += "\":";
  out += value_json;
  out += "}}";
}

// The metadata that names this process and its tracks, then its events.
std::vector<std::string> own_lines() {
  std::vector<std::string> lines;
  unsigned int tracks = 0;
  for (const trace_event& e : state->events)
    if (e.track > tracks) tracks = e.track;

  std::string name = program;
  if (varklevel != 0) name += "[" + std::to_string(varklevel) + "]";
  name += ' ';
  name += state->directory;
  std::string quoted;
  append_json_string(quoted, name);
  lines.emplace_back();
  append_metadata(lines.back(), "process_name", 0, "name", quoted);
  lines.emplace_back();
  append_metadata(lines.back(), "process_sort_index", 0, "sort_index",
                  std::to_string(varklevel));
  for (unsigned int t = 0; t <= tracks; ++t) {
    lines.emplace_back();
    append_metadata(lines.back(), "thread_name", t, "name",
                    t == 0 ? std::string("\"phases\"")
                           : "\"slot " + std::to_string(t) + "\"");
    lines.emplace_back();
    append_metadata(lines.back(), "thread_sort_index", t, "sort_index",
                    std::to_string(t));
  }
  for (const trace_event& e : state->events) {
    lines.emplace_back();
    append_event(lines.back(), e);
  }
  return lines;
}

// ---------------------------------------------------------------------------
// The shared file

// Opens and locks the file now at name, creating it when absent: -1 with
// errno set on failure (0 when it is not a regular file). *path is the
// name of the file locked, the one to replace.
int lock_trace_file(const char* name, std::string* path) {
  for (;;) {
    const int fd = open_merge_file(name, true, path);
    if (fd < 0) return -1;
    if (lock_wait([&] { return flock(fd, LOCK_EX); }) != 0) {
      const int saved = errno;
      close(fd);
      errno = saved;
      return -1;
    }
    struct stat held, named;
    if (fstat(fd, &held) == 0 && stat(path->c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino)
      return fd;
    close(fd);
  }
}

// Whether line is one JSON object and nothing else.
bool event_line(std::string_view line) {
  json_reader r{line.data(), line.data() + line.size()};
  if (!r.at('{') || !r.value(0)) return false;
  r.skip_blanks();
  return r.p == r.end;
}

// The events of a trace file's text; none when it is not a trace written
// here (a file the top level has not replaced yet, or an empty one). A line
// that is not one event (a file cut short or edited by hand) is dropped, so
// that the merged file is JSON again.
std::vector<std::string> trace_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = text.find('\n');
  if (pos == std::string::npos || text.compare(0, pos, trace_head) != 0)
    return lines;
  while (++pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end;
    if (line == trace_tail) break;
    if (!line.empty() && line.back() == ',') line.pop_back();
    if (event_line(line)) lines.push_back(std::move(line));
  }
  return lines;
}

bool read_all(int fd, std::string* text) {
  char buf[65536];
  for (;;) {
    const ssize_t n = eintr_loop([&] { return read(fd, buf, sizeof buf); });
    if (n < 0) return false;
    if (n == 0) return true;
    text->append(buf, static_cast<size_t>(n));
  }
}

// Writes text to a new file beside path and renames it over path: readers
// see the old file or the new one, never a part. False with errno set.
bool replace_file(const std::string& path, const std::string& text) {
  std::string temp = path + ".XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) return false;
  const mode_t mask = umask(0);
  umask(mask);
  bool ok = fchmod(fd, 0666 & ~mask) == 0 && write_all(fd, text);
  ok = close(fd) == 0 && ok;
  ok = ok && rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    const int saved = errno;
    unlink(temp.c_str());
    errno = saved;
  }
  return ok;
}

// The earliest start among lines of process pid, or none.
void earliest_of(const std::vector<std::string>& lines, long pid,
                 uint64_t* earliest) {
  const std::string key = ",\"pid\":" + std::to_string(pid) + ",";
  for (const std::string& line : lines) {
    // Field names cannot occur inside a string, whose quotes are escaped.
    const size_t ts = line.find(",\"ts\":");
    if (ts == std::string::npos || line.find(key) == std::string::npos)
      continue;
    const uint64_t start = strtoull(line.c_str() + ts + 6, nullptr, 10);
    if (start < *earliest) *earliest = start;
  }
}

// Replaces the trace file, under its lock, by the events already in it
// (when merging) followed by own. The earliest start of this process among
// the events kept lowers *earliest (an execution before a re-execution).
// False with errno set when the file could not be written.
bool store_trace(bool merge, const std::vector<std::string>& own,
                 uint64_t* earliest) {
  std::string path;
  fd_holder lock(lock_trace_file(state->path.c_str(), &path));
  if (lock.get() < 0) return false;
  std::vector<std::string> kept;
  if (merge) {
    std::string text;
    if (!read_all(lock.get(), &text)) return false;
    kept = trace_lines(text);
    earliest_of(kept, state->pid, earliest);
  }
  // An execution before a re-execution named this process and its tracks
  // already: the same lines are not written twice.
  std::unordered_set<std::string_view> present(kept.begin(), kept.end());
  std::string text = trace_head;
  const char* sep = "\n";
  for (const std::string& line : kept) {
    text += sep;
    text += line;
    sep = ",\n";
  }
  for (const std::string& line : own) {
    if (present.count(line) != 0) continue;
    text += sep;
    text += line;
    sep = ",\n";
  }
  text += '\n';
  text += trace_tail;
  text += '\n';
  return replace_file(path, text);
}

// ---------------------------------------------------------------------------
// The critical path

// One record in the walk: a target's chain is its own recipe time plus the
// longest chain among its prerequisites. A prerequisite that was not
// rebuilt (a phony target without a recipe) adds no time of its own but
// passes on the chains below it.
struct path_node {
  uint64_t own = 0;       // the time of its commands
  uint64_t chain = 0;     // own plus the longest chain below
  file* below = nullptr;  // the prerequisite that chain goes through
  bool ran = false;       // its recipe ran
  uint8_t visit = 0;      // 0 new, 1 on the walk (a loop), 2 done
};

struct path_finder {
  std::unordered_map<const file*, path_node> nodes;
  // A target that another's recipe built as well, and that other.
  std::unordered_map<const file*, file*> made_by;

  // References into nodes stay valid while the walk inserts others.
  path_node& walk(file* f) {
    path_node& n = nodes[f];
    if (n.visit != 0) return n;
    n.visit = 1;
    for (dep* d = f->deps; d != nullptr; d = d->next) {
      if (d->file == nullptr) continue;
      file* p = resolve_renamed(d->file);
      // Every rule of a double-colon prerequisite is a record of its own.
      for (file* r = p->double_colon != nullptr ? p->double_colon : p;
           r != nullptr; r = p->double_colon != nullptr ? r->prev : nullptr)
        consider(n, maker(r));
    }
    n.chain += n.own;
    n.visit = 2;
    return n;
  }

  file* maker(file* f) {
    auto it = made_by.find(f);
    return it != made_by.end() && !nodes[f].ran ? it->second : f;
  }

  void consider(path_node& n, file* p) {
    const path_node& pn = walk(p);
    // A record still on the walk closes a loop: following it could go
    // round for ever.
    if (pn.visit == 1 || (!pn.ran && pn.below == nullptr)) return;
    if (n.below == nullptr || pn.chain > n.chain) {
      n.chain = pn.chain;
      n.below = p;
    }
  }
};

void print_summary(uint64_t now, uint64_t earliest) {
  path_finder pf;
  for (const trace_event& e : state->events) {
    if (e.target == nullptr) continue;
    path_node& n = pf.nodes[e.target];
    n.ran = true;
    n.own += e.end - e.start;
    for (dep* d = e.target->also_vark; d != nullptr; d = d->next)
      if (d->file != nullptr) pf.made_by[resolve_renamed(d->file)] = e.target;
  }
  file* top = nullptr;
  uint64_t longest = 0;
  for (const trace_event& e : state->events) {
    if (e.target == nullptr) continue;
    const path_node& n = pf.walk(e.target);
    if (top == nullptr || n.chain > longest) {
      top = e.target;
      longest = n.chain;
    }
  }
  if (top == nullptr) {
    error(nullptr, "%s", _("critical path: nothing was rebuilt"));
  } else {
    std::string chain;
    for (file* f = top; f != nullptr; f = pf.nodes[f].below) {
      if (!pf.nodes[f].ran) continue;
      if (!chain.empty()) chain += " <- ";
      chain += f->name;
    }
    error(nullptr, _("critical path %.1f s: %s"),
          static_cast<double>(longest) / 1e6, chain.c_str());
  }
  error(nullptr, _("total time %.1f s"),
        static_cast<double>(now - earliest) / 1e6);
}

}  // namespace

// ---------------------------------------------------------------------------
// Recording

void trace_begin(bool first_execution) {
  if (tracing || trace_files == nullptr || trace_files->idx == 0) return;
  state = new trace_state();
  state->path = trace_files->list[trace_files->idx - 1];
  state->directory = starting_directory != nullptr ? starting_directory : "";
  state->pid = static_cast<long>(getpid());
  state->begin = now_us();
  state->running.assign(1, 0);
  state->held.assign(1, true);
  if (varklevel == 0 && first_execution) {
    uint64_t unused = 0;
    if (!store_trace(false, {}, &unused))
      fatal(nullptr, _("cannot write trace `%s': %s"), state->path.c_str(),
            merge_file_error(errno));
  }
  tracing = true;
}

void trace_phase_begin(trace_phase phase) {
  if (!tracing) return;
  state->events.push_back(
      {phase_names[phase], nullptr, std::string(), now_us(), 0, 0, -1, 0});
  state->phase_event[phase] = state->events.size();
}

void trace_phase_end(trace_phase phase) {
  if (!tracing || state->phase_event[phase] == 0) return;
  trace_event& e = state->events[state->phase_event[phase] - 1];
  if (e.end == 0) e.end = now_us();
}

uint64_t trace_clock() { return now_us(); }

void trace_command_started(child* c, const char* command, uint64_t start) {
  if (c->trace_track == 0) {
    unsigned int t = 1;
    while (t < state->held.size() && state->held[t]) ++t;
    if (t == state->held.size()) {
      state->held.push_back(false);
      state->running.push_back(0);
    }
    state->held[t] = true;
    c->trace_track = t;
  }
  state->events.push_back(
      {c->file->name, c->file, command, start, 0, c->trace_track, -1, 0});
  state->running[c->trace_track] = state->events.size();
}

void trace_command_ended(child* c, int exit_code, int exit_sig) {
  const unsigned int t = c->trace_track;
  if (t == 0 || state->running[t] == 0) return;
  trace_event& e = state->events[state->running[t] - 1];
  e.end = now_us();
  e.status = exit_code;
  e.signal = exit_sig;
  state->running[t] = 0;
}

void trace_job_ended(child* c) {
  const unsigned int t = c->trace_track;
  if (t == 0) return;
  state->held[t] = false;
  c->trace_track = 0;
}

bool trace_finish(bool last) {
  if (!tracing) return true;
  // Once per execution: a failure below ends in die, which comes here.
  tracing = false;
  const uint64_t now = now_us();
  for (trace_event& e : state->events)
    if (e.end == 0) e.end = now;
  uint64_t earliest = state->begin;
  const bool ok = store_trace(true, own_lines(), &earliest);
  if (!ok)
    error(nullptr, _("cannot write trace `%s': %s"), state->path.c_str(),
          merge_file_error(errno));
  if (last && varklevel == 0) print_summary(now, earliest);
  return ok;
}

// ---------------------------------------------------------------------------
// Event text

void append_json_string(std::string& out, std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const size_t n = utf8_sequence(text, i);
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    ++i;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

}  // namespace vark
