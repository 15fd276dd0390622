// output.cc: collected job output and the progress line. A collection is a
// pair of unlinked temporary files per job (one when vark's two streams are
// one file), so that however much a job writes, nothing of it is held in
// memory; the files are copied to vark's streams when the job ends, or
// before it runs a recursive line, whose output is never collected. The
// progress line lives on standard output without a newline: everything
// vark writes takes it off first, and it is drawn again after messages and
// at every start and end of a job.
#include "output.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "filedef.h"
#include "graph.h"
#include "job.h"

namespace vark {

namespace {

// ---------------------------------------------------------------------------
// Set once by output_setup

// Only the top level draws the line. A recursive invocation writing to a
// terminal erases the line in front of what it writes, so that its output
// does not land on the line; the top level draws it again at its next job.
enum progress_role : uint8_t { pr_none, pr_draw, pr_erase };

bool collect_parallel;  // --group-output, and jobs may run in parallel
progress_role role;
bool streams_merged;  // standard output and standard error are one file
timespec start_time;

// ---------------------------------------------------------------------------
// Changing during the run

job_output* report_target;    // where message and error write, or null
bool temp_failure_reported;   // a collection could not be made
unsigned int jobs_started;    // jobs that began, finished ones included
unsigned int jobs_finished;   // jobs that ended
bool line_kept;               // drawn again after each message until the end
bool line_shown;              // on the screen now
char copy_buffer[64 * 1024];  // a collection on its way to a stream

const char erase_line[] = "\r\033[K";

// An unlinked temporary file, or -1 after a report. The fatal signals wait
// while the file has a name, so that none can leave it behind.
int make_temp() {
  const char* dir = getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') dir = "/tmp";
  std::string name = dir;
  if (name.back() != '/') name += '/';
  name += "vkoXXXXXX";
  sigset_t old;
  sigprocmask(SIG_BLOCK, &fatal_signal_set, &old);
  const int fd = mkstemp(name.data());
  const int saved = errno;
  if (fd >= 0) {
    unlink(name.c_str());
    fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  if (fd < 0 && !temp_failure_reported) {
    temp_failure_reported = true;
    errno = saved;
    perror_with_name("mkstemp: ", dir);
  }
  return fd;
}

// Makes the files of o on first use; false when they cannot be made, and
// the job then writes to vark's streams. The mark is set first, so that
// the report of a failure goes to the streams as well.
bool made(job_output* o) {
  if (o->out >= 0) return true;
  if (o->out == -2) return false;
  o->out = -2;
  const int out = make_temp();
  if (out < 0) return false;
  int err = out;
  if (!streams_merged) {
    err = make_temp();
    if (err < 0) {
      close(out);
      return false;
    }
  }
  o->out = out;
  o->err = err;
  return true;
}

// The size of what commands and reports wrote into fd (they write at the
// shared offset, from the start of the file).
off_t collected_size(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? st.st_size : 0;
}

// Copies the size bytes that fd holds to the stream to and empties the
// file. With a progress line, output must end with a newline, or the line
// would be drawn over its last part.
void copy_out(int fd, off_t size, FILE* to) {
  if (size == 0) return;
  char last = '\n';
  for (off_t at = 0; at < size;) {
    const size_t want = size - at < static_cast<off_t>(sizeof copy_buffer)
                            ? static_cast<size_t>(size - at)
                            : sizeof copy_buffer;
    const ssize_t n =
        eintr_loop([&] { return pread(fd, copy_buffer, want, at); });
    if (n <= 0) {
      if (n < 0) perror_with_name("read: ", _("collected job output"));
      break;
    }
    fwrite(copy_buffer, 1, static_cast<size_t>(n), to);
    last = copy_buffer[n - 1];
    at += n;
  }
  if (role != pr_none && last != '\n') fputc('\n', to);
  fflush(to);
  // A failure here leaves the old text in the file, written again with
  // the next part: duplicated output, nothing lost.
  if (ftruncate(fd, 0) == 0) lseek(fd, 0, SEEK_SET);
}

unsigned int terminal_width() {
  struct winsize ws;
  if (ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

// Draws the line over whatever the cursor's line holds; it is cut to the
// terminal's width, since a line that wrapped could not be erased.
void draw_line() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  unsigned long secs =
      static_cast<unsigned long>(now.tv_sec - start_time.tv_sec);
  char elapsed[32];
  if (secs < 60)
    snprintf(elapsed, sizeof elapsed, "%lus", secs);
  else
    snprintf(elapsed, sizeof elapsed, "%lum%02lus", secs / 60, secs % 60);
  // The most recently started of the running jobs.
  const char* name = children != nullptr ? children->file->name : "";
  std::string text = "[" + std::to_string(jobs_finished) + "/" +
                     std::to_string(jobs_started) + "] " + elapsed;
  if (*name != '\0') {
    text += ' ';
    // A control character in a name (an escape sequence moving the cursor)
    // would reach the terminal and leave the line where it cannot be
    // erased, or erase output above it.
    for (const char* c = name; *c != '\0'; ++c)
      text += static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F ? '?' : *c;
  }
  const size_t width = terminal_width() - 1;
  if (text.size() > width) text.resize(width);
  fputc('\r', stdout);
  fputs(text.c_str(), stdout);
  fputs("\033[K", stdout);
  fflush(stdout);
  line_shown = true;
}

}  // namespace

void output_setup() {
  // A graph written to standard output is all that goes there.
  const bool graph_on_stdout =
      graph_path != nullptr && strcmp(graph_path, "-") == 0;
  if (progress_flag && !graph_on_stdout && isatty(1)) {
    const char* term = getenv("TERM");
    // A terminal that says it cannot move the cursor would print the
    // control sequences.
    if (term == nullptr || strcmp(term, "dumb") != 0)
      role = varklevel == 0 ? pr_draw : pr_erase;
  }
  collect_parallel = group_output_flag && job_slots != 1;
  if (role == pr_none && !collect_parallel) return;
  struct stat out, err;
  streams_merged = fstat(1, &out) == 0 && fstat(2, &err) == 0 &&
                   out.st_dev == err.st_dev && out.st_ino == err.st_ino;
  clock_gettime(CLOCK_MONOTONIC, &start_time);
}

// ---------------------------------------------------------------------------
// Collection

job_output* output_for_job() {
  if (just_print_flag || question_flag || touch_flag) return nullptr;
  // Grouping changes nothing while one job runs at a time; the progress
  // line needs every output above it.
  const bool grouped = collect_parallel && !not_parallel;
  if (!grouped && role == pr_none) return nullptr;
  job_output* o = static_cast<job_output*>(xmalloc(sizeof(job_output)));
  o->out = o->err = -1;
  o->whole_job = grouped;
  return o;
}

void output_fds(job_output* o, int* out, int* err) {
  if (made(o)) {
    *out = o->out;
    *err = o->err;
  } else {
    *out = 1;
    *err = 2;
  }
}

void output_flush(job_output* o) {
  if (o == nullptr || o->out < 0) return;
  const off_t out_size = collected_size(o->out);
  const off_t err_size = o->err != o->out ? collected_size(o->err) : 0;
  if (out_size == 0 && err_size == 0) return;
  progress_clear();
  fflush(stdout);
  copy_out(o->out, out_size, stdout);
  if (o->err != o->out) copy_out(o->err, err_size, stderr);
}

void output_command_ended(job_output* o) {
  if (o != nullptr && !o->whole_job) output_flush(o);
}

void output_free(job_output* o) {
  if (o == nullptr) return;
  if (o->out >= 0) close(o->out);
  if (o->err >= 0 && o->err != o->out) close(o->err);
  free(o);
}

void output_report_into(job_output* o) {
  report_target = o != nullptr && o->whole_job ? o : nullptr;
}

int output_report_fd(int stream) {
  if (report_target == nullptr || !made(report_target)) return -1;
  return stream == 1 ? report_target->out : report_target->err;
}

// ---------------------------------------------------------------------------
// Progress line

void progress_job_started() {
  ++jobs_started;
  if (role != pr_draw) return;
  line_kept = true;
  draw_line();
}

void progress_job_finished() {
  ++jobs_finished;
  if (role == pr_draw && line_kept) draw_line();
}

void progress_clear() {
  if (role == pr_none || (role == pr_draw && !line_shown)) return;
  fputs(erase_line, stdout);
  fflush(stdout);
  line_shown = false;
}

void progress_redraw() {
  if (role == pr_draw && line_kept && !line_shown) draw_line();
}

void progress_end() {
  if (role == pr_draw) progress_clear();
  line_kept = false;
}

}  // namespace vark
