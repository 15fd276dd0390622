// misc.cc: the services every module uses: reporting with the program's
// prefix rules, allocation that never returns null, the shared concat
// buffer, token scanning, continuation joining, dep and name chains, and the
// closing check of standard output.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <new>

#include "dep.h"
#include "filedef.h"
#include "output.h"
#include "spawn.h"
#include "vark.h"

namespace vark {

namespace {

// ---------------------------------------------------------------------------
// Module state: run state only, the storage being handed out

#if defined(__SANITIZE_ADDRESS__)
#define VARK_SEPARATE_BLOCKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARK_SEPARATE_BLOCKS 1
#endif
#endif

// Lasting memory: blocks mapped from the system (they arrive zero-filled and
// only the pages in use take memory), carved front to back, never returned.
// Under the address checker every record gets a block of its own from
// operator new, which keeps its bounds checked and makes a plain free() of
// such a record an allocation mismatch that the checker reports (in the
// normal build that free() would hit carved memory).
#ifndef VARK_SEPARATE_BLOCKS
constexpr size_t lasting_block_size = 256 * 1024;
constexpr size_t lasting_align = 8;
char* lasting_next = nullptr;
size_t lasting_left = 0;

// Released pooled links, chained through next.
dep* free_links = nullptr;
#endif

// The buffer behind concat's result, reused and grown by every call.
char* concat_result = nullptr;
size_t concat_rlen = 0;

// The program prefix of a report: "vark: " or "vark[2]: ".
void print_program_prefix(FILE* out) {
  if (varklevel == 0)
    fprintf(out, "%s: ", program);
  else
    fprintf(out, "%s[%u]: ", program, varklevel);
}

// The prefix of error and fatal: the place when it names a file, else the
// program.
void print_error_prefix(const floc* flocp) {
  if (flocp != nullptr && flocp->filenm != nullptr)
    fprintf(stderr, "%s:%lu: ", flocp->filenm,
            static_cast<unsigned long>(flocp->lineno));
  else
    print_program_prefix(stderr);
}

// Writes a report (prefix, lead, the formatted text, tail) to standard
// error. Standard error is not buffered and parallel instances share it, so
// the report is put together first and written at once, lest another
// instance's report land inside it; one too long for the buffer is written
// piece by piece. No allocation: this also reports exhausted memory.
void put_report(const floc* flocp, const char* lead, const char* fmt,
                va_list args, const char* tail) {
  char buf[4096];
  int p;
  if (flocp != nullptr && flocp->filenm != nullptr)
    p = snprintf(buf, sizeof buf, "%s:%lu: %s", flocp->filenm,
                 static_cast<unsigned long>(flocp->lineno), lead);
  else if (varklevel == 0)
    p = snprintf(buf, sizeof buf, "%s: %s", program, lead);
  else
    p = snprintf(buf, sizeof buf, "%s[%u]: %s", program, varklevel, lead);
  if (p >= 0 && static_cast<size_t>(p) < sizeof buf) {
    size_t len = static_cast<size_t>(p);
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(buf + len, sizeof buf - len, fmt, copy);
    va_end(copy);
    size_t tail_len = strlen(tail);
    if (n >= 0 && static_cast<size_t>(n) < sizeof buf - len &&
        tail_len < sizeof buf - len - static_cast<size_t>(n)) {
      len += static_cast<size_t>(n);
      memcpy(buf + len, tail, tail_len);
      fwrite(buf, 1, len + tail_len, stderr);
      fflush(stderr);
      return;
    }
  }
  print_error_prefix(flocp);
  fputs(lead, stderr);
  vfprintf(stderr, fmt, args);
  fputs(tail, stderr);
  fflush(stderr);
}

// An error line without the directory logging, for use once standard output
// may be closed.
void print_error_line(const floc* flocp, const char* fmt, va_list args) {
  put_report(flocp, "", fmt, args, "\n");
}

// A report into a job's collected output (a file of its own, so it needs
// no care for other writers): the prefix when asked for, the text, a
// newline.
void put_collected(int fd, const floc* flocp, bool prefixed, const char* fmt,
                   va_list args) {
  if (prefixed) {
    if (flocp != nullptr && flocp->filenm != nullptr)
      dprintf(fd, "%s:%lu: ", flocp->filenm,
              static_cast<unsigned long>(flocp->lineno));
    else if (varklevel == 0)
      dprintf(fd, "%s: ", program);
    else
      dprintf(fd, "%s[%u]: ", program, varklevel);
  }
  vdprintf(fd, fmt, args);
  dprintf(fd, "\n");
}

void report_write_error(const char* fmt, ...) VARK_PRINTF(1, 2);
void report_write_error(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  print_error_line(nullptr, fmt, args);
  va_end(args);
}

}  // namespace

// ---------------------------------------------------------------------------
// Reporting

// Every report first delivers the children the helper thread has started,
// so that a program that could not be run is reported before what follows
// its start.

void message(int prefix, const char* fmt, ...) {
  // Without a text only the directory line may be printed, which the
  // first call of all, before any child was started, printed already.
  if (fmt != nullptr) collect_started_children(true);
  log_working_directory(1);
  if (fmt != nullptr) {
    va_list args;
    va_start(args, fmt);
    const int fd = output_report_fd(1);
    if (fd >= 0) {
      put_collected(fd, nullptr, prefix != 0, fmt, args);
    } else {
      progress_clear();
      if (prefix) print_program_prefix(stdout);
      vfprintf(stdout, fmt, args);
      putchar('\n');
    }
    va_end(args);
  }
  fflush(stdout);
  progress_redraw();
}

void error(const floc* flocp, const char* fmt, ...) {
  collect_started_children(true);
  log_working_directory(1);
  fflush(stdout);
  va_list args;
  va_start(args, fmt);
  const int fd = output_report_fd(2);
  if (fd >= 0) {
    put_collected(fd, flocp, true, fmt, args);
  } else {
    progress_clear();
    print_error_line(flocp, fmt, args);
    progress_redraw();
  }
  va_end(args);
}

void fatal(const floc* flocp, const char* fmt, ...) {
  collect_started_children(true);
  log_working_directory(1);
  progress_clear();
  fflush(stdout);
  va_list args;
  va_start(args, fmt);
  put_report(flocp, "*** ", fmt, args, _(".  Stop.\n"));
  va_end(args);
  die(2);
}

void perror_with_name(const char* str, const char* name) {
  const char* text = strerror(errno);
  error(nullptr, _("%s%s: %s"), str, name, text);
}

void pfatal_with_name(const char* name) {
  const char* text = strerror(errno);
  fatal(nullptr, _("%s: %s"), name, text);
}

// ---------------------------------------------------------------------------
// Memory

void* xmalloc(size_t size) {
  void* p = malloc(size != 0 ? size : 1);
  if (p == nullptr) out_of_memory();
  return p;
}

void* xcalloc(size_t size) {
  void* p = calloc(size != 0 ? size : 1, 1);
  if (p == nullptr) out_of_memory();
  return p;
}

void* xrealloc(void* ptr, size_t size) {
  if (size == 0) size = 1;
  void* p = ptr != nullptr ? realloc(ptr, size) : malloc(size);
  if (p == nullptr) out_of_memory();
  return p;
}

void* xcalloc_lasting(size_t size) {
#ifdef VARK_SEPARATE_BLOCKS
  void* p = ::operator new(size != 0 ? size : 1, std::nothrow);
  if (p == nullptr) out_of_memory();
  return memset(p, 0, size);
#else
  size = size_add(size, lasting_align - 1) & ~(lasting_align - 1);
  if (size > lasting_left) {
    if (size > lasting_block_size / 4) return xcalloc(size);
    void* block = mmap(nullptr, lasting_block_size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) out_of_memory();
    lasting_next = static_cast<char*>(block);
    lasting_left = lasting_block_size;
  }
  void* p = lasting_next;
  lasting_next += size;
  lasting_left -= size;
  return p;
#endif
}

char* xstrndup_lasting(const char* text, size_t length) {
  char* p = static_cast<char*>(xcalloc_lasting(size_add(length, 1)));
  size_t n = strnlen(text, length);
  memcpy(p, text, n);
  return p;
}

char* xstrdup(const char* text) {
  size_t n = strlen(text);
  char* p = static_cast<char*>(xmalloc(size_add(n, 1)));
  memcpy(p, text, n + 1);
  return p;
}

// Copies up to length bytes, stopping at a NUL; the rest of the block up to
// and including position length is NUL.
char* xstrndup(const char* text, size_t length) {
  char* p = static_cast<char*>(xmalloc(size_add(length, 1)));
  size_t n = strnlen(text, length);
  memcpy(p, text, n);
  memset(p + n, 0, length + 1 - n);
  return p;
}

void out_of_memory() { fatal(nullptr, _("virtual memory exhausted")); }

// ---------------------------------------------------------------------------
// Text

const char* concat(unsigned n, ...) {
  size_t ri = 0;
  va_list args;
  va_start(args, n);
  while (n-- > 0) {
    const char* s = va_arg(args, const char*);
    size_t l = s != nullptr ? strlen(s) : 0;
    if (l == 0) continue;
    if (size_add(ri, l) > concat_rlen) {
      concat_rlen =
          size_mul(size_add(concat_rlen != 0 ? concat_rlen : 60, l), 2);
      concat_result = static_cast<char*>(xrealloc(concat_result, concat_rlen));
    }
    memcpy(concat_result + ri, s, l);
    ri += l;
  }
  va_end(args);
  if (ri == concat_rlen) {
    concat_rlen = size_mul(concat_rlen != 0 ? concat_rlen : 60, 2);
    concat_result = static_cast<char*>(xrealloc(concat_result, concat_rlen));
  }
  concat_result[ri] = '\0';
  return concat_result;
}

const char* lindex(const char* s, const char* limit, int c) {
  for (; s < limit; ++s)
    if (*s == static_cast<char>(c)) return s;
  return nullptr;
}

char* next_token(const char* s) {
  while (is_blank(*s)) ++s;
  return const_cast<char*>(s);
}

char* end_of_token(const char* s) {
  while (*s != '\0' && !is_blank(*s)) ++s;
  return const_cast<char*>(s);
}

char* find_next_token(const char** ptr, size_t* lengthptr) {
  char* p = next_token(*ptr);
  if (*p == '\0') return nullptr;
  *ptr = end_of_token(p);
  if (lengthptr != nullptr) *lengthptr = static_cast<size_t>(*ptr - p);
  return p;
}

void print_spaces(unsigned n) {
  while (n-- > 0) putchar(' ');
}

int alpha_compare(const void* v1, const void* v2) {
  const char* s1 = *static_cast<const char* const*>(v1);
  const char* s2 = *static_cast<const char* const*>(v2);
  if (*s1 != *s2)
    return static_cast<signed char>(*s1) - static_cast<signed char>(*s2);
  return strcmp(s1, s2);
}

// ---------------------------------------------------------------------------
// Process

void user_access() {}
void vark_access() {}
void child_access() {}

void close_stdout() {
  bool prev_fail = ferror(stdout) != 0;
  bool fclose_fail = fclose(stdout) != 0;
  if (!prev_fail && !fclose_fail) return;
  // Standard output is gone, so the report skips the directory logging
  // that would write to it.
  if (fclose_fail)
    report_write_error(_("write error: %s"), strerror(errno));
  else
    report_write_error(_("write error"));
  _exit(1);
}

// ---------------------------------------------------------------------------
// Joining continuation lines

namespace {

// Writes what a newline preceded by n backslashes becomes: half of them,
// then a newline, or for a continuation one space replacing the blanks
// around it. Returns the input position after the newline and its blanks.
char* join_at_newline(char* line, char* in, char** outp, size_t n) {
  char* out = *outp;
  for (size_t i = 0; i < n / 2; ++i) *out++ = '\\';
  ++in;
  if (n % 2 != 0) {
    in = next_token(in);
    while (out > line && is_blank(out[-1])) --out;
    *out++ = ' ';
  } else {
    *out++ = '\n';
  }
  *outp = out;
  return in;
}

}  // namespace

// Rewrites line in place: each backslash-newline and the blanks around it
// become one space; runs of backslashes before a newline are halved. A line
// without a newline is not touched.
void collapse_continuations(char* line) {
  char* in = strchr(line, '\n');
  if (in == nullptr) return;
  char* out = in;
  while (out > line && out[-1] == '\\') --out;
  size_t n = static_cast<size_t>(in - out);
  for (;;) {
    in = join_at_newline(line, in, &out, n);
    n = 0;
    while (*in != '\0' && *in != '\n') {
      if (*in != '\\') {
        // Up to the next backslash or newline the text is only moved.
        size_t k = strcspn(in, "\\\n");
        memmove(out, in, k);
        out += k;
        in += k;
        continue;
      }
      char* p = in;
      while (*p == '\\') ++p;
      if (*p == '\n') {
        n = static_cast<size_t>(p - in);
        in = p;
        break;
      }
      while (in < p) *out++ = *in++;
    }
    if (*in == '\0') break;
  }
  *out = '\0';
}

// ---------------------------------------------------------------------------
// Chains

dep* copy_dep_chain(const dep* d) {
  dep* first = nullptr;
  dep** tail = &first;
  for (; d != nullptr; d = d->next) {
    dep* c = static_cast<dep*>(xmalloc(sizeof(dep)));
    *c = *d;
    c->pooled = 0;
    if (c->need_2nd_expansion && c->name != nullptr) c->name = xstrdup(c->name);
    c->next = nullptr;
    *tail = c;
    tail = &c->next;
  }
  return first;
}

dep* alloc_dep_pooled() {
#ifdef VARK_SEPARATE_BLOCKS
  dep* d = static_cast<dep*>(xcalloc_lasting(sizeof(dep)));
#else
  dep* d = free_links;
  if (d != nullptr) {
    free_links = d->next;
    *d = dep{};
  } else {
    d = static_cast<dep*>(xcalloc_lasting(sizeof(dep)));
  }
#endif
  d->pooled = 1;
  return d;
}

void free_dep(dep* d) {
  if (d->pooled) {
#ifdef VARK_SEPARATE_BLOCKS
    ::operator delete(d);
#else
    d->next = free_links;
    free_links = d;
#endif
    return;
  }
  free(d);
}

void free_dep_chain(dep* d) {
  while (d != nullptr) {
    dep* next = d->next;
    free_dep(d);
    d = next;
  }
}

void free_ns_chain(nameseq* n) {
  while (n != nullptr) {
    nameseq* next = n->next;
    free(n);
    n = next;
  }
}

const char* dep_name_of(const dep* d) {
  return d->name != nullptr ? d->name : d->file->name;
}

// ---------------------------------------------------------------------------
// Debug output

void debug_line(int /*level*/, unsigned depth, const char* fmt, ...) {
  collect_started_children(true);
  // Not drawn again after: a debug line may be continued by the caller.
  progress_clear();
  print_spaces(depth);
  va_list args;
  va_start(args, fmt);
  vprintf(fmt, args);
  va_end(args);
  fflush(stdout);
}

void set_signal_action(int sig, void (*handler)(int), int flags) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = flags;
  sigaction(sig, &sa, nullptr);
}

}  // namespace vark
