// output.cc: collected job output. A collection is a
// pair of unlinked temporary files per job (one when vark's two streams are
// one file), so that however much a job writes, nothing of it is held in
// memory; the files are copied to vark's streams when the job ends, or
// before it runs a recursive line, whose output is never collected.
#include "output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace vark {

namespace {

// ---------------------------------------------------------------------------
// Set once by output_setup

bool collect_parallel;  // --group-output, and jobs may run in parallel
bool streams_merged;    // standard output and standard error are one file

// ---------------------------------------------------------------------------
// Changing during the run

job_output* report_target;    // where message and error write, or null
bool temp_failure_reported;   // a collection could not be made
char copy_buffer[64 * 1024];  // a collection on its way to a stream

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
    perror_with_name("mkstemp: ", name.c_str());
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
// file.
void copy_out(int fd, off_t size, FILE* to) {
  if (size == 0) return;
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
    at += n;
  }
  fflush(to);
  // A failure here leaves the old text in the file, written again with
  // the next part: duplicated output, nothing lost.
  if (ftruncate(fd, 0) == 0) lseek(fd, 0, SEEK_SET);
}

}  // namespace

void output_setup() {
  collect_parallel = group_output_flag && job_slots != 1;
  if (!collect_parallel) return;
  struct stat out, err;
  streams_merged = fstat(1, &out) == 0 && fstat(2, &err) == 0 &&
                   out.st_dev == err.st_dev && out.st_ino == err.st_ino;
}

// ---------------------------------------------------------------------------
// Collection

job_output* output_for_job() {
  if (just_print_flag || question_flag || touch_flag) return nullptr;
  // Grouping changes nothing while one job runs at a time.
  if (!collect_parallel || not_parallel) return nullptr;
  job_output* o = static_cast<job_output*>(xmalloc(sizeof(job_output)));
  o->out = o->err = -1;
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
  fflush(stdout);
  copy_out(o->out, out_size, stdout);
  if (o->err != o->out) copy_out(o->err, err_size, stderr);
}

void output_free(job_output* o) {
  if (o == nullptr) return;
  if (o->out >= 0) close(o->out);
  if (o->err >= 0 && o->err != o->out) close(o->err);
  free(o);
}

void output_report_into(job_output* o) { report_target = o; }

int output_report_fd(int stream) {
  if (report_target == nullptr || !made(report_target)) return -1;
  return stream == 1 ? report_target->out : report_target->err;
}

}  // namespace vark
