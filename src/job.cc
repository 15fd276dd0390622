// job.cc: running recipes. It turns a command text into an argument vector
// (directly, or through the shell when the text needs one), starts each
// command as a child process, reaps the children, reports their failures and
// tells the update engine when a target's recipe is over. It owns the chain
// of running jobs, the job slots with the token pipe that recursive
// invocations share, the load limit, and the fatal signals: their handler
// only records one, and the handling at the next safe point stops the
// children and deletes what they damaged.
#include "job.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "commands.h"
#include "compdb.h"
#include "dep.h"
#include "filedef.h"
#include "graph.h"
#include "output.h"
#include "trace.h"
#include "variable.h"

namespace vark {

// ---------------------------------------------------------------------------
// Module state

// Set once at start-up: the --jobserver-fds values (main.cc) and the
// fatal signals that have the handler.
stringlist* jobserver_fds = nullptr;
sigset_t fatal_signal_set;
// Set up once, before any job (setup_job_slots): the token pipe, which
// spawn.cc closes in the children that must not have it.
int job_fds[2] = {-1, -1};

// Run state that other modules share.
child* children = nullptr;        // the running jobs, newest first
unsigned int job_slots_used = 0;  // slots the running jobs hold
int job_rfd = -1;  // the pipe's read end for one token read; see child_handler
volatile sig_atomic_t handling_fatal_signal = 0;
std::atomic<sig_atomic_t> fatal_signal_pending{0};
static_assert(std::atomic<sig_atomic_t>::is_always_lock_free,
              "the signal handler stores into fatal_signal_pending");

namespace {

// Set up once, before any job (setup_job_slots): the slots of the instance
// that created the token pipe.
unsigned int master_job_slots = 0;

// Run state.
child* waiting_jobs = nullptr;      // held back by the load limit, newest first
unsigned int jobserver_tokens = 0;  // held by the jobs, the free one too
uint64_t job_counter = 0;           // commands started and not yet reaped
int good_stdin_used = 0;            // some running child holds the real stdin
int bad_stdin = -1;        // read end of an empty, closed pipe; made once
int delete_on_error = -1;  // .DELETE_ON_ERROR is a target; -1: not looked up
uint64_t last_now = 0;     // the second of the previous load check
double last_sec = 0.0;     // weighted count carried over from that second
int lossage = -1;          // error of the last failed load query; -1: none

// The dispositions of the fatal signals while a token read is under way.
struct saved_action {
  int sig;
  struct sigaction action;
};
saved_action fatal_actions[NSIG];
int fatal_actions_saved = 0;

// Set by the SIGCHLD handler, cleared just before each wait. While it is
// clear, no child has ended since a wait found none finished, so a poll
// would find none either and is not made: with many children, every wait
// makes the kernel look at each of them. It starts set, since children may
// have ended before the handler was installed.
volatile sig_atomic_t child_ended = 1;

// The running jobs by process id: one entry for each record on `children`,
// in the opposite order (the oldest job first), with the id of the process
// that runs its current command. The reaper searches these ids, which lie
// side by side, where a walk of the chain takes a scattered record per
// step: with a thousand jobs running, finding and unlinking each ended job
// by walking cost about 70 us per job. The entry after a job's is the
// record before it on the chain, so unlinking walks nothing either.
struct running_jobs {
  pid_t* pids;
  child** jobs;
  size_t count;
  size_t size;  // capacity of both arrays
};
running_jobs running = {};

// ---------------------------------------------------------------------------
// Command construction tables

// Outside quotes, any of these needs the shell.
const char sh_chars[] = "#;\"*?[]&|<>(){}$`^~!";

// A first word among these is a shell builtin or keyword.
const char* const sh_cmds[] = {
    ".",    ":",        "break",  "case",  "cd",     "continue", "eval",
    "exec", "exit",     "export", "for",   "if",     "login",    "logout",
    "read", "readonly", "set",    "shift", "switch", "test",     "times",
    "trap", "ulimit",   "umask",  "unset", "wait",   "while"};

const char* const unix_shells[] = {"sh",  "bash", "ksh", "rksh",
                                   "zsh", "ash",  "dash"};

// Releases a vector built by construct_command_argv: its first element owns
// the argument texts.
void free_argv(char** argv) {
  if (argv == nullptr) return;
  free(argv[0]);
  free(argv);
}

// The length of the text one command can occupy: up to the first newline
// not preceded by a backslash when the command ends at a newline, else all
// of it. The parse never goes past this point, so it bounds the buffers
// without scanning the rest of a long multi-command text.
size_t command_extent(const char* line, bool stop_at_newline) {
  const char* p = line;
  if (stop_at_newline) {
    for (; *p != '\0'; ++p)
      if (*p == '\n' && (p == line || p[-1] != '\\')) break;
  } else {
    p += strlen(p);
  }
  return static_cast<size_t>(p - line);
}

size_t count_blanks(const char* text, size_t len) {
  size_t n = 0;
  for (size_t i = 0; i < len; ++i) n += is_blank(text[i]);
  return n;
}

enum split_result : uint8_t { split_ok, split_empty, split_shell };

// Splits a simple command into words as the shell would. Answers
// split_shell when the text needs a real shell; newline_to_shell makes an
// unquoted newline one of those reasons (one-shell recipes).
split_result split_direct(char* line, char** restp, bool newline_to_shell,
                          char*** result) {
  const size_t len = command_extent(line, restp != nullptr);
  const size_t max_words = size_add(count_blanks(line, len), 2);
  char** argv =
      static_cast<char**>(xmalloc(size_mul(max_words, sizeof(char*))));
  char* ap = static_cast<char*>(xmalloc(size_add(len, 1)));
  size_t i = 0;
  argv[0] = ap;
  char instring = 0;
  bool word_has_equals = false;
  bool seen_nonequals = false;
  bool last_argument_was_empty = false;

  for (char* p = line; *p != '\0'; ++p) {
    if (instring != 0) {
      if (*p == instring) {
        instring = 0;
        if (ap == argv[i]) last_argument_was_empty = true;
      } else if (*p == '\\' && p[1] == '\n') {
        // Inside double quotes the shell drops a backslash-newline; inside
        // single quotes it keeps both characters.
        if (instring == '"') {
          ++p;
        } else {
          *ap++ = *p++;
          *ap++ = *p;
        }
      } else if (*p == '\n' && restp != nullptr) {
        *restp = p;
        break;
      } else if (instring == '"' && strchr("\\$`", *p) != nullptr) {
        goto use_shell;
      } else {
        *ap++ = *p;
      }
      continue;
    }
    // A double quote opens a string even though it is among sh_chars: the
    // characters the shell treats specially inside one send the command to
    // the shell above.
    if ((is_sh_char(*p) && *p != '"') || (*p == '\n' && newline_to_shell))
      goto use_shell;
    switch (*p) {
      case '=':
        if (!seen_nonequals) goto use_shell;  // a leading assignment
        word_has_equals = true;
        *ap++ = '=';
        break;
      case '\\':
        if (p[1] == '\n') {
          ++p;
          if (ap == argv[i])
            while (is_blank(p[1])) ++p;
        } else if (p[1] != '\0') {
          *ap++ = *++p;
        }
        break;
      case '\'':
      case '"':
        instring = *p;
        break;
      case '\n':
        if (restp != nullptr) {
          *restp = p;
          goto end_of_command;
        }
        *ap++ = '\n';
        break;
      case ' ':
      case '\t':
        *ap++ = '\0';
        argv[++i] = ap;
        last_argument_was_empty = false;
        if (!word_has_equals) seen_nonequals = true;
        word_has_equals = false;
        if (i == 1 && is_sh_cmd(argv[0])) goto use_shell;
        while (is_blank(p[1])) ++p;
        break;
      default:
        *ap++ = *p;
        break;
    }
  }
end_of_command:
  if (instring != 0) goto use_shell;
  *ap = '\0';
  if (ap != argv[i] || last_argument_was_empty) ++i;
  argv[i] = nullptr;
  if (i == 1 && is_sh_cmd(argv[0])) goto use_shell;
  if (i == 0) {
    free_argv(argv);
    return split_empty;
  }
  *result = argv;
  return split_ok;

use_shell:
  free_argv(argv);
  return split_shell;
}

// One-shell recipes: the whole text goes to one shell invocation. For a
// Bourne shell the prefix characters of every logical line are stripped in
// place; any other shell gets the script as written.
char** one_shell_argv(char* line, const char* shell, const char* shellflags) {
  if (is_bourne_compatible_shell(shell)) {
    char* out = line;
    const char* in = line;
    while (*in != '\0') {
      while (is_blank(*in) || *in == '-' || *in == '@' || *in == '+') ++in;
      size_t backslashes = 0;
      while (*in != '\0') {
        char c = *in++;
        *out++ = c;
        if (c == '\n' && backslashes % 2 == 0) break;
        backslashes = c == '\\' ? backslashes + 1 : 0;
      }
    }
    *out = '\0';
  }
  const size_t shell_len = strlen(shell);
  const size_t flags_len = strlen(shellflags);
  char* block =
      static_cast<char*>(xmalloc(size_add(size_add(shell_len, flags_len), 2)));
  memcpy(block, shell, shell_len + 1);
  memcpy(block + shell_len + 1, shellflags, flags_len + 1);
  char** argv = static_cast<char**>(xmalloc(4 * sizeof(char*)));
  argv[0] = block;
  argv[1] = block + shell_len + 1;
  argv[2] = line;
  argv[3] = nullptr;
  return argv;
}

// Appends the words of text, split on blanks only, to argv at *n; their
// characters go to *ap.
void append_blank_words(const char* text, char** argv, size_t* n, char** ap) {
  const char* p = text;
  for (;;) {
    while (is_blank(*p)) ++p;
    if (*p == '\0') return;
    argv[(*n)++] = *ap;
    while (*p != '\0' && !is_blank(*p)) *(*ap)++ = *p++;
    *(*ap)++ = '\0';
  }
}

// The vector for a shell or flags text that itself needs a shell to be
// split: their words on blanks, then the command with the escapes added by
// the shell path taken out again.
char** blank_split_argv(const char* shell, const char* shellflags,
                        const char* escaped) {
  const size_t shell_len = strlen(shell);
  const size_t flags_len = strlen(shellflags);
  const size_t cmd_len = strlen(escaped);
  size_t words = size_add(count_blanks(shell, shell_len),
                          count_blanks(shellflags, flags_len));
  char** argv =
      static_cast<char**>(xmalloc(size_mul(size_add(words, 5), sizeof(char*))));
  char* ap = static_cast<char*>(
      xmalloc(size_add(size_add(shell_len, flags_len), size_add(cmd_len, 3))));
  size_t n = 0;
  append_blank_words(shell, argv, &n, &ap);
  append_blank_words(shellflags, argv, &n, &ap);
  argv[n++] = ap;
  char* cmd = ap;
  for (const char* q = escaped; *q != '\0'; ++q) {
    if (*q != '\\') {
      *ap++ = *q;
    } else if (q[1] == '\n') {
      ++q;
      if (ap == cmd)
        while (is_blank(q[1])) ++q;
    } else if (q[1] != '\0') {
      *ap++ = *++q;
    }
  }
  *ap = '\0';
  argv[n] = nullptr;
  return argv;
}

// The shell path: the command, every special character escaped, after the
// shell and its flags, split again so that the command arrives whole as the
// last argument.
char** shell_argv(char* line, char** restp, const char* shell,
                  const char* shellflags) {
  if (restp != nullptr) *restp = nullptr;
  if (one_shell) return one_shell_argv(line, shell, shellflags);

  const size_t extent = command_extent(line, restp != nullptr);
  const size_t shell_len = strlen(shell);
  const size_t flags_len = strlen(shellflags);
  const size_t size = size_add(size_add(shell_len, flags_len),
                               size_add(size_mul(extent, 2), 3));
  char* text = static_cast<char*>(xmalloc(size));
  char* ap = text;
  memcpy(ap, shell, shell_len);
  ap += shell_len;
  *ap++ = ' ';
  memcpy(ap, shellflags, flags_len);
  ap += flags_len;
  *ap++ = ' ';
  char* const command = ap;
  for (char* p = line; *p != '\0'; ++p) {
    if (restp != nullptr && *p == '\n') {
      *restp = p;
      break;
    }
    if (*p == '\\' && p[1] == '\n') {
      // The backslash-newline reaches the shell as written.
      *ap++ = '\\';
      *ap++ = '\\';
      *ap++ = '\n';
      ++p;
      continue;
    }
    if (*p == '\\' || *p == '\'' || *p == '"' || is_space(*p) || is_sh_char(*p))
      *ap++ = '\\';
    *ap++ = *p;
  }
  if (ap == command) {
    free(text);
    return nullptr;
  }
  *ap = '\0';

  char** argv = nullptr;
  switch (split_direct(text, nullptr, false, &argv)) {
    case split_ok:
      break;
    case split_empty:
      argv = nullptr;
      break;
    case split_shell:
      argv = blank_split_argv(shell, shellflags, command);
      break;
  }
  free(text);
  return argv;
}

bool blanks_and_newlines_only(const char* s) {
  for (; *s != '\0'; ++s)
    if (!is_blank(*s) && *s != '\n') return false;
  return true;
}

// ---------------------------------------------------------------------------
// Waiting for children

// SIGPIPE among them: a write to an output whose reader went away must not
// end the process while its children run on without it.
const int fatal_signals[] = {SIGHUP,  SIGQUIT, SIGINT, SIGTERM,
                             SIGXCPU, SIGXFSZ, SIGPIPE};

// Waits for any child, returning when one has finished (its id), when none
// has and block is 0 (0), on an error (-1) or when a fatal signal is
// waiting to be handled (-2). The wait is sigsuspend, which always returns
// after a handled signal, so a signal is never left pending behind it.
pid_t wait_for_child(int block, int* status) {
  if (!block && child_ended == 0) return 0;  // before any system call
  struct sigaction sa;
  if (sigaction(SIGCHLD, nullptr, &sa) == 0 &&
      (sa.sa_handler == SIG_DFL || sa.sa_handler == SIG_IGN)) {
    // Without a handler, a child's end would not interrupt the wait, nor
    // be noted in child_ended.
    set_signal_action(SIGCHLD, child_handler, SA_RESTART);
    child_ended = 1;
  }
  // Only SIGCHLD and the fatal signals with the handler are held.
  sigset_t hold, old;
  sigemptyset(&hold);
  sigaddset(&hold, SIGCHLD);
  if (!handling_fatal_signal)
    for (int sig : fatal_signals)
      if (sigismember(&fatal_signal_set, sig) == 1) sigaddset(&hold, sig);
  sigprocmask(SIG_BLOCK, &hold, &old);
  sigset_t wait_mask = old;
  sigdelset(&wait_mask, SIGCHLD);
  for (int sig : fatal_signals)
    if (sigismember(&hold, sig) == 1) sigdelset(&wait_mask, sig);
  pid_t pid;
  for (;;) {
    if (fatal_signal_pending != 0 && !handling_fatal_signal) {
      pid = -2;
      break;
    }
    pid = 0;
    if (child_ended != 0) {
      // SIGCHLD is held here, so one that comes after the clearing is
      // let in by sigsuspend and sets the flag again.
      child_ended = 0;
      pid = waitpid(-1, status, WNOHANG);
      if (pid != 0) child_ended = 1;  // more may have finished
    }
    if (pid != 0 || !block) break;
    sigsuspend(&wait_mask);
  }
  int saved = errno;
  sigprocmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return pid;
}

// ---------------------------------------------------------------------------
// Fatal signals

// Ends the process by sig at once, from the handler: nothing is running
// and nothing was built, so there is nothing to clean up.
void end_by_signal_now(int sig) {
  // lstat and unlink are safe in a handler; the temporary varkfile must not
  // outlive us, and a file put in its place is not ours.
  struct stat st;
  if (stdin_varkfile_name != nullptr && lstat(stdin_varkfile_name, &st) == 0 &&
      st.st_dev == stdin_varkfile_dev && st.st_ino == stdin_varkfile_ino)
    unlink(stdin_varkfile_name);
  if (sig == SIGQUIT) _exit(1);
  set_signal_action(sig, SIG_DFL, 0);
  raise(sig);  // delivered as soon as the handler returns
}

// Sends SIGTERM to the local children that have been made (a start that
// failed or is still with the helper has no positive id); safe in a
// handler.
void terminate_children() {
  for (child* c = children; c != nullptr; c = c->next)
    if (!c->remote && c->pid > 0) kill(c->pid, SIGTERM);
}

// The handler installed for the fatal signals: it only records the signal;
// handle_pending_fatal_signal performs the work at the next safe point.
void fatal_error_signal(int sig) {
  if (handling_fatal_signal) {
    // A termination request while stopping still reaches the children, so
    // that the wait for them ends.
    if (sig == SIGTERM) terminate_children();
    return;
  }
  // A second signal before the first was handled ends the process at
  // once, except SIGPIPE: it comes back at each write to the output nobody
  // reads, and a repeat insists on nothing.
  if (fatal_signal_pending != 0) {
    if (sig != SIGPIPE) end_by_signal_now(sig);
    return;
  }
  // So does a signal while no job runs, when no command ran yet or, for
  // SIGPIPE, at any time, as it always did.
  if (children == nullptr && (sig == SIGPIPE || commands_started == 0)) {
    end_by_signal_now(sig);
    return;
  }
  fatal_signal_pending = sig;
}

// Deletes what the job c's recipe may have damaged: its target and the
// targets built with it. Once per job.
void delete_child_targets(child* c) {
  if (c->deleted) return;
  delete_target(c->file, nullptr);
  for (dep* d = c->file->also_vark; d != nullptr; d = d->next)
    delete_target(d->file, c->file->name);
  c->deleted = 1;
}

// ---------------------------------------------------------------------------
// The token pipe

// The SIGALRM handler while jobs wait for the load to drop: it only
// interrupts the token read, so that they are retried.
void job_noop(int /*sig*/) {}

// A fatal signal during a token read: recorded as always, and the read is
// made to fail like after a child's end, so that the main flow comes back
// to handle it however the signal and the read met.
void fatal_signal_during_read(int sig) {
  fatal_error_signal(sig);
  if (job_rfd >= 0) {
    close(job_rfd);
    job_rfd = -1;
  }
}

// With set_handler 1, SIGCHLD and the fatal signals interrupt system calls
// (the token read), and set_alarm arms a one-second alarm; with 0, SIGCHLD
// restarts them again, the fatal signals get their handler back, and
// set_alarm cancels the alarm.
void set_child_handler_action_flags(int set_handler, int set_alarm) {
  set_signal_action(SIGCHLD, child_handler, set_handler ? 0 : SA_RESTART);
  if (set_handler) {
    fatal_actions_saved = 0;
    for (int sig : fatal_signals) {
      if (sigismember(&fatal_signal_set, sig) != 1) continue;
      struct sigaction old;
      if (sigaction(sig, nullptr, &old) != 0 ||
          old.sa_handler != fatal_error_signal)
        continue;
      fatal_actions[fatal_actions_saved++] = {sig, old};
      set_signal_action(sig, fatal_signal_during_read, 0);
    }
  } else {
    for (int i = 0; i < fatal_actions_saved; ++i)
      sigaction(fatal_actions[i].sig, &fatal_actions[i].action, nullptr);
    fatal_actions_saved = 0;
  }
  if (set_alarm) {
    if (set_handler) {
      set_signal_action(SIGALRM, job_noop, 0);
      alarm(1);
    } else {
      alarm(0);
      set_signal_action(SIGALRM, SIG_DFL, 0);
    }
  }
}

// Closes job_rfd with SIGCHLD held off, since its handler closes it too.
void close_job_rfd() {
  sigset_t chld, old;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, &old);
  if (job_rfd >= 0) {
    close(job_rfd);
    job_rfd = -1;
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

// Waits until the job c may run under the token pipe: the free token when
// this instance holds none, else one byte read from the pipe. Finished
// children are reaped meanwhile, which may hand back the free token.
void acquire_job_token(child* c) {
  if (job_fds[0] < 0) return;
  for (;;) {
    if (ISDB(DEBUG_JOBS))
      debug_line(DEBUG_JOBS, 0, _("Need a job token; we %shave children\n"),
                 children != nullptr ? "" : "don't ");
    if (jobserver_tokens == 0) return;

    // The SIGCHLD handler closes job_rfd, so a child that ends from here
    // on makes the read below fail at once instead of blocking.
    if (job_rfd < 0) {
      if (ISDB(DEBUG_JOBS))
        debug_line(DEBUG_JOBS, 0, _("Duplicate the job FD\n"));
      // Close-on-exec at once: the helper thread may be making a child.
      int fd = fcntl(job_fds[0], F_DUPFD_CLOEXEC, 0);
      if (fd < 0) pfatal_with_name("dup jobserver");
      job_rfd = fd;
    }
    reap_children(0, 0);
    start_waiting_jobs();
    if (jobserver_tokens == 0) return;
    if (children == nullptr)
      fatal(nullptr, _("INTERNAL: no children as we go to sleep on read\n"));

    const int alarm_wanted = waiting_jobs != nullptr;
    set_child_handler_action_flags(1, alarm_wanted);
    ssize_t got = -1;
    int read_errno = EINTR;
    if (fatal_signal_pending == 0) {
      char token;
      errno = 0;
      got = read(job_rfd, &token, 1);
      read_errno = errno;
    }
    set_child_handler_action_flags(0, alarm_wanted);

    if (got == 1) {
      if (ISDB(DEBUG_JOBS))
        debug_line(DEBUG_JOBS, 0, _("Obtained token for child %p (%s).\n"),
                   static_cast<void*>(c), c->file->name);
      return;
    }
    if (got < 0 && read_errno == EINTR) {
      handle_pending_fatal_signal();
      continue;
    }
    if (got < 0 && read_errno == EBADF) {
      if (ISDB(DEBUG_JOBS))
        debug_line(DEBUG_JOBS, 0, _("Read returned EBADF.\n"));
      continue;
    }
    errno = read_errno;
    pfatal_with_name("read jobs pipe");
  }
}

// Gives the token of the job c back to the pipe, unless it is the free one.
void release_job_token(child* c) {
  if (job_fds[1] < 0 || jobserver_tokens <= 1) return;
  char token = '+';
  if (eintr_loop([&] { return write(job_fds[1], &token, 1); }) != 1)
    pfatal_with_name("write jobserver");
  if (ISDB(DEBUG_JOBS))
    debug_line(DEBUG_JOBS, 0, _("Released token for child %p (%s).\n"),
               static_cast<void*>(c), c->file->name);
}

// Whether fd is an end of a pipe handed down by the invoker, open for
// reading or for writing as asked: not close-on-exec (every descriptor this
// program opens itself is) and a FIFO, whose identity goes to *st.
bool inherited_pipe_end(int fd, bool reading, struct stat* st) {
  const int fd_flags = fcntl(fd, F_GETFD);
  if (fd_flags < 0 || (fd_flags & FD_CLOEXEC) != 0) return false;
  const int status_flags = fcntl(fd, F_GETFL);
  if (status_flags < 0) return false;
  const int mode = status_flags & O_ACCMODE;
  if (mode != O_RDWR && mode != (reading ? O_RDONLY : O_WRONLY)) return false;
  return eintr_loop([&] { return fstat(fd, st); }) == 0 &&
         S_ISFIFO(st->st_mode);
}

// Whether r and w are the read and write ends of one inherited pipe. The
// standard descriptors never are: they carry the user's input and output,
// which a token must never be read from or written into.
bool inherited_token_pipe(int r, int w) {
  if (r <= 2 || w <= 2 || r == w) return false;
  struct stat rs, ws;
  return inherited_pipe_end(r, true, &rs) &&
         inherited_pipe_end(w, false, &ws) && rs.st_dev == ws.st_dev &&
         rs.st_ino == ws.st_ino;
}

void discard_jobserver_fds() {
  if (jobserver_fds == nullptr) return;
  free(jobserver_fds->list);
  free(jobserver_fds);
  jobserver_fds = nullptr;
}

// Joins the pipe named by --jobserver-fds, or falls back to local slots.
void setup_jobserver_client() {
  const char* value = jobserver_fds->list[0];
  for (unsigned int i = 1; i < jobserver_fds->idx; ++i)
    if (strcmp(value, jobserver_fds->list[i]) != 0)
      fatal(nullptr, _("internal error: multiple --jobserver-fds options"));
  if (sscanf(value, "%d,%d", &job_fds[0], &job_fds[1]) != 2)
    fatal(nullptr, _("internal error: invalid --jobserver-fds string `%s'"),
          value);
  if (ISDB(DEBUG_JOBS))
    debug_line(DEBUG_JOBS, 0, _("Jobserver client (fds %d,%d)\n"), job_fds[0],
               job_fds[1]);

  const bool usable = inherited_token_pipe(job_fds[0], job_fds[1]);
  if (job_slots > 0) {
    error(nullptr,
          _("warning: -jN forced in subvark: disabling jobserver mode."));
  } else {
    int fd = -1;
    if (usable) {
      fd = dup(job_fds[0]);
      if (fd < 0 && errno != EBADF) pfatal_with_name("dup jobserver");
    }
    if (fd < 0) {
      error(nullptr, _("warning: jobserver unavailable: using -j1.  Add `+' "
                       "to parent vark rule."));
      job_slots = 1;
    } else {
      fcntl(fd, F_SETFD, FD_CLOEXEC);
      job_rfd = fd;
    }
  }

  if (job_slots > 0) {
    // Only the inherited pipe is closed: descriptors that are not it may be
    // this instance's own, or the user's.
    for (int& end : job_fds) {
      if (usable) close(end);
      end = -1;
    }
    discard_jobserver_fds();
  }
}

// Writes up to wanted tokens into the new pipe and returns how many it
// holds. A pipe filled to within a page of its size may, once tokens were
// read from it, have no room for a token given back, and the giver would
// wait for ever: that much is always left free. Where the pipe's size
// cannot be asked, the pipe is filled that far past wanted, or until it
// takes no more, and the excess read back.
unsigned int fill_token_pipe(unsigned int wanted) {
  const long page = sysconf(_SC_PAGESIZE);
  const uint64_t margin =
      page > PIPE_BUF ? static_cast<uint64_t>(page) : PIPE_BUF;
  uint64_t limit = uint64_t{wanted} + margin;
  bool sized = false;
#ifdef F_GETPIPE_SZ
  const int size = fcntl(job_fds[1], F_GETPIPE_SZ);
  if (size > 0) {
    const uint64_t room = static_cast<uint64_t>(size) > margin
                              ? static_cast<uint64_t>(size) - margin
                              : 0;
    limit = room < wanted ? room : wanted;
    sized = true;
  }
#endif
  const int status_flags = fcntl(job_fds[1], F_GETFL);
  fcntl(job_fds[1], F_SETFL, status_flags | O_NONBLOCK);
  uint64_t tokens = 0;
  bool full = false;
  while (tokens < limit) {
    const char token = '+';
    const ssize_t n = eintr_loop([&] { return write(job_fds[1], &token, 1); });
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      full = true;
      break;
    }
    if (n != 1) pfatal_with_name("init jobserver pipe");
    ++tokens;
  }
  fcntl(job_fds[1], F_SETFL, status_flags);
  if (!sized || full) {
    for (uint64_t back = tokens < margin ? tokens : margin; back > 0; --back) {
      char token;
      if (eintr_loop([&] { return read(job_fds[0], &token, 1); }) != 1)
        pfatal_with_name("init jobserver pipe");
      --tokens;
    }
  }
  return static_cast<unsigned int>(tokens);
}

// Creates the pipe of a parallel build and fills it with a token for every
// slot beyond this instance's free one, as far as the pipe holds them.
void setup_jobserver_master() {
  if (pipe(job_fds) < 0) pfatal_with_name("creating jobs pipe");
  int fd = dup(job_fds[0]);
  if (fd < 0) pfatal_with_name("creating jobs pipe");
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  job_rfd = fd;

  const unsigned int tokens = fill_token_pipe(job_slots - 1);
  master_job_slots = tokens + 1;
  if (tokens < job_slots - 1)
    error(nullptr,
          _("warning: -j%u is more than the jobs pipe can hold: using -j%u."),
          job_slots, master_job_slots);
  job_slots = 0;

  char text[2 * 12 + 2];
  snprintf(text, sizeof text, "%d,%d", job_fds[0], job_fds[1]);
  jobserver_fds = static_cast<stringlist*>(xmalloc(sizeof(stringlist)));
  jobserver_fds->list =
      static_cast<const char**>(xmalloc(2 * sizeof(const char*)));
  jobserver_fds->list[0] = xstrdup(text);
  jobserver_fds->list[1] = nullptr;
  jobserver_fds->idx = 1;
  jobserver_fds->max = 2;
}

// ---------------------------------------------------------------------------
// Jobs

const char* remote_text(const child* c) {
  return c->remote ? _(" (remote)") : "";
}

// Backslash-newlines inside variable references become one space, so that
// a reference split over lines still names its variable; those outside are
// left to the command construction, which shows them as written.
void collapse_reference_continuations(char* line) {
  char* in = line;
  char* out = line;
  while (*in != '\0') {
    char c = *in++;
    *out++ = c;
    if (c != '$' || (*in != '(' && *in != '{')) continue;
    const char open = *in;
    const char close = open == '(' ? ')' : '}';
    *out++ = *in++;
    char* const ref_start = out;  // just after the opening character
    int depth = 1;
    while (*in != '\0') {
      c = *in;
      if (c == open) {
        ++depth;
      } else if (c == close) {
        if (--depth == 0) break;
      } else if (c == '\\' && in[1] == '\n') {
        size_t before = 0;
        for (char* b = out; b > ref_start && b[-1] == '\\'; --b) ++before;
        if (before % 2 == 0) {
          in += 2;
          while (is_blank(*in)) ++in;
          while (out > ref_start && is_blank(out[-1])) --out;
          *out++ = ' ';
          continue;
        }
      }
      *out++ = *in++;
    }
  }
  *out = '\0';
}

// Advances to the next non-empty command of the job: 1 when there is one.
int job_next_command(child* c) {
  while (c->command_ptr == nullptr || *c->command_ptr == '\0') {
    if (c->command_line == c->file->cmds->ncommand_lines) {
      c->command_ptr = nullptr;
      return 0;
    }
    c->command_ptr = c->command_lines[c->command_line++];
  }
  return 1;
}

// The vector is "<shell> -c :" for a Bourne shell: nothing to run.
bool is_noop_command(char** argv) {
  return is_bourne_compatible_shell(argv[0]) && argv[1] != nullptr &&
         (strcmp(argv[1], "-c") == 0 || strcmp(argv[1], "-ec") == 0) &&
         argv[2] != nullptr && strcmp(argv[2], ":") == 0 && argv[3] == nullptr;
}

// Sends message and error into a job's collected output while it lives
// (null: the streams, as without it).
struct report_scope {
  explicit report_scope(job_output* o) { output_report_into(o); }
  ~report_scope() { output_report_into(nullptr); }
  report_scope(const report_scope&) = delete;
  report_scope& operator=(const report_scope&) = delete;
};

void open_bad_stdin() {
  if (bad_stdin != -1) return;
  int pd[2];
  if (pipe(pd) != 0) return;
  close(pd[1]);
  bad_stdin = pd[0];
  fcntl(bad_stdin, F_SETFD, FD_CLOEXEC);
}

// No child could be made for c's command (error 0: a fatal signal came in
// first, and nothing is said): the real standard input it was given is
// free again, and the failure is reported.
void child_not_made(child* c, int error) {
  if (c->good_stdin) good_stdin_used = 0;
  errno = error;
  if (error != 0) perror_with_name("vfork", "");
}

// Starts the job's current command, skipping what has nothing to run.
// Returns 1 when a child now runs (the fatal signals are then blocked until
// the caller has chained the job), or 0 when the job has ended, with its
// file's update_status set; the caller then notices the file, exactly once.
int start_job_command(child* c) {
  file* f = c->file;
  commands* cmds = f->cmds;
  while (c->command_ptr != nullptr) {
    unsigned char* line_flags = &cmds->lines_flags[c->command_line - 1];
    int flags = f->command_flags | *line_flags;
    char* p = c->command_ptr;
    p += prefix_length(p, &flags);
    c->noerror = (flags & CMD_NOERROR) != 0;
    // A "+" that came from expansion holds for the rest of the line.
    *line_flags |= static_cast<unsigned char>(flags & CMD_RECURSE);

    char* end = nullptr;
    char** argv = construct_command_argv(p, &end, f, *line_flags);
    if (end == nullptr) {
      c->command_ptr = nullptr;
    } else {
      *end = '\0';
      c->command_ptr = end + 1;
    }
    const bool recursive = (flags & CMD_RECURSE) != 0;
    if (argv != nullptr && question_flag && !recursive) {
      free_argv(argv);
      f->update_status = 1;
      return 0;
    }
    if (argv != nullptr && touch_flag && !recursive) {
      free_argv(argv);
      argv = nullptr;
    }
    if (argv == nullptr) {
      job_next_command(c);
      continue;
    }

    // Past the varkfiles, --compile-db and --graph only walk: a command is
    // counted but neither echoed nor run, except the recursive lines under
    // --compile-db, which run so that the invocations below add their own
    // entries, and echo as they would without -n.
    const bool walk_only =
        (compile_db_path != nullptr || graph_path != nullptr) &&
        !rebuilding_varkfiles;
    if (walk_only) {
      if (compile_db_path != nullptr) compile_db_note(f, p);
      if (!recursive || compile_db_path == nullptr) {
        ++commands_started;
        free_argv(argv);
        job_next_command(c);
        continue;
      }
    }

    // A recursive line writes to the streams itself: what the job wrote
    // before it goes first. Any other line's output is collected, with its
    // echo and reports when the job is grouped.
    if (recursive) output_flush(c->output);
    const bool collected = c->output != nullptr && !recursive;
    report_scope reports(collected ? c->output : nullptr);
    if ((just_print_flag && !walk_only) ||
        ((flags & CMD_SILENT) == 0 && !silent_flag))
      message(0, "%s", p);
    else
      message(0, nullptr);
    ++commands_started;

    if (is_noop_command(argv) || (just_print_flag && !recursive)) {
      free_argv(argv);
      job_next_command(c);
      continue;
    }

    fflush(stdout);
    fflush(stderr);
    open_bad_stdin();
    c->good_stdin = !good_stdin_used;
    if (c->good_stdin) good_stdin_used = 1;
    c->deleted = 0;
    if (c->environment == nullptr) c->environment = target_environment(f);

    block_sigs();
    if (fatal_signal_pending != 0) {
      // A fatal signal came in since the last safe point (while the line
      // was expanded or echoed): the new command would not have seen it,
      // so it is not started and the job ends as interrupted.
      unblock_sigs();
      if (c->good_stdin) good_stdin_used = 0;
      free_argv(argv);
      f->update_status = 2;
      return 0;
    }
    c->remote = 0;
    const int stdin_fd = c->good_stdin || bad_stdin < 0 ? 0 : bad_stdin;
    if (!collected && start_in_background()) {
      // The main loop goes on while the helper makes the child; its process
      // id arrives before anything is printed or reaped.
      start_child_in_background(c, stdin_fd, argv, c->environment, recursive);
      ++job_counter;
      set_command_state(f, cs_running);
      return 1;
    }
    const uint64_t trace_start = tracing ? trace_clock() : 0;
    int out_fd = 1;
    int err_fd = 2;
    if (collected) output_fds(c->output, &out_fd, &err_fd);
    pid_t pid =
        start_child(stdin_fd, out_fd, argv, c->environment, recursive, err_fd);
    if (pid < 0) {
      int saved = errno;
      unblock_sigs();
      child_not_made(c, saved);
      free_argv(argv);
      f->update_status = 2;
      return 0;
    }
    c->pid = pid;
    c->launched = 1;
    if (tracing) trace_command_started(c, p, trace_start);
    ++job_counter;
    set_command_state(f, cs_running);
    free_argv(argv);
    return 1;
  }
  set_command_state(f, cs_running);
  f->update_status = 0;
  return 0;
}

// Returns the job's token and releases the record (kept while a fatal
// signal is being handled, since the process is about to end).
void free_child(child* c) {
  if (jobserver_tokens == 0)
    fatal(nullptr, _("INTERNAL: Freeing child %p (%s) but no tokens left!\n"),
          static_cast<void*>(c), c->file->name);
  if (tracing) trace_job_ended(c);
  release_job_token(c);
  --jobserver_tokens;
  if (handling_fatal_signal) return;
  output_free(c->output);
  if (!print_data_base_flag) release_automatic_variables(c->file);
  if (c->command_lines != nullptr) {
    for (unsigned int i = 0; i < c->file->cmds->ncommand_lines; ++i)
      free(c->command_lines[i]);
    free(c->command_lines);
  }
  if (c->environment != nullptr) release_target_environment(c->environment);
  free(c);
}

// Puts c at the head of the chain of running jobs, with the fatal signals
// blocked by the caller.
void chain_job(child* c) {
  if (running.count == running.size) {
    running.size = running.size == 0 ? 16 : size_mul(running.size, 2);
    running.pids = static_cast<pid_t*>(
        xrealloc(running.pids, size_mul(running.size, sizeof(pid_t))));
    running.jobs = static_cast<child**>(
        xrealloc(running.jobs, size_mul(running.size, sizeof(child*))));
  }
  running.pids[running.count] = c->pid;
  running.jobs[running.count] = c;
  ++running.count;
  c->next = children;
  children = c;
}

// The position of c's entry among the running jobs; c must be on the
// chain.
size_t running_position(const child* c) {
  size_t at = 0;
  while (at < running.count && running.jobs[at] != c) ++at;
  if (at == running.count) abort();
  return at;
}

// The running job whose current command is the process pid, or null when
// the process is none of ours (it was inherited from whoever started us).
child* running_job(pid_t pid) {
  for (size_t at = 0; at < running.count; ++at)
    if (running.pids[at] == pid && !running.jobs[at]->remote)
      return running.jobs[at];
  return nullptr;
}

// Takes c off the chain of running jobs, with the fatal signals blocked by
// the caller.
void unchain_job(child* c) {
  const size_t at = running_position(c);
  if (at + 1 < running.count)
    running.jobs[at + 1]->next = c->next;
  else
    children = c->next;
  const size_t after = running.count - at - 1;
  memmove(running.pids + at, running.pids + at + 1, after * sizeof(pid_t));
  memmove(running.jobs + at, running.jobs + at + 1, after * sizeof(child*));
  --running.count;
}

// Starts the job, or holds it back while the load is too high. Returns 1
// when it was started or finished at once, 0 when held back.
int start_waiting_job(child* c) {
  file* f = c->file;
  c->remote = start_remote_job_p(1);
  if (!c->remote && job_slots_used > 0 && load_too_high()) {
    set_command_state(f, cs_running);
    c->next = waiting_jobs;
    waiting_jobs = c;
    return 0;
  }
  if (start_job_command(c)) {
    chain_job(c);
    if (ISDB(DEBUG_JOBS))
      debug_line(
          DEBUG_JOBS, 0, _("Putting child %p (%s) PID %s%s on the chain.\n"),
          static_cast<void*>(c), f->name, pid2str(c->pid), remote_text(c));
    ++job_slots_used;
    unblock_sigs();
    progress_job_started();
  } else {
    output_flush(c->output);
    notice_finished_file(f);
    free_child(c);
    progress_job_started();
    progress_job_finished();
  }
  return 1;
}

// Prints the failure of a command of target_name.
void child_error(const char* target_name, int exit_code, int exit_sig,
                 int coredump, int ignored) {
  if (ignored && silent_flag) return;
  if (exit_sig == 0) {
    if (ignored)
      error(nullptr, _("[%s] Error %d (ignored)"), target_name, exit_code);
    else
      error(nullptr, _("*** [%s] Error %d"), target_name, exit_code);
  } else {
    error(nullptr, "*** [%s] %s%s", target_name, strsignal(exit_sig),
          coredump ? _(" (core dumped)") : "");
  }
}

bool delete_on_error_target() {
  if (delete_on_error == -1) {
    file* d = lookup_file(".DELETE_ON_ERROR");
    delete_on_error = d != nullptr && d->is_target;
  }
  return delete_on_error != 0;
}

// Takes c off the chain of running jobs and releases it.
void remove_child(child* c) {
  if (ISDB(DEBUG_JOBS))
    debug_line(DEBUG_JOBS, 0, _("Removing child %p PID %s%s from chain.\n"),
               static_cast<void*>(c), pid2str(c->pid), remote_text(c));
  block_sigs();
  if (job_slots_used > 0) --job_slots_used;
  unchain_job(c);
  free_child(c);
  unblock_sigs();
}

// Ends the jobs whose child the helper could not make (start_failed marked
// them), as a start that fails at once ends its job. Unless err says the
// run is stopping already, such a failure stops the run as a failed
// command does, since one on the main thread stops the walk before any
// other job starts.
void end_failed_starts(int err) {
  bool stop = false;
  for (child* c = children; c != nullptr;) {
    child* next = c->next;
    if (c->pid == -1) {
      file* f = c->file;
      f->update_status = 2;
      // Only a later command's start damages what the earlier ones made.
      if (c->launched) delete_child_targets(c);
      if (!handling_fatal_signal) notice_finished_file(f);
      if (!c->dontcare) stop = true;
      remove_child(c);
    }
    c = next;
  }
  if (stop && !err && !keep_going_flag && !handling_fatal_signal) die(2);
}

}  // namespace

void start_delivered(child* c, pid_t pid) {
  c->pid = pid;
  c->launched = 1;
  running.pids[running_position(c)] = pid;
}

void start_failed(child* c, int error) {
  if (job_counter > 0) --job_counter;
  child_not_made(c, error);
  c->pid = -1;  // ended by reap_children, at a safe point
  running.pids[running_position(c)] = -1;
}

// ---------------------------------------------------------------------------
// Jobs

void execute_file_commands(file* f) {
  const char* p = f->cmds != nullptr ? f->cmds->commands : "";
  while (*p != '\0' && (is_space(*p) || *p == '-' || *p == '@')) ++p;
  if (*p == '\0') {
    // Nothing but prefixes: the target counts as rebuilt.
    set_command_state(f, cs_running);
    f->update_status = 0;
    notice_finished_file(f);
    return;
  }
  initialize_file_variables(f, 0);
  set_file_variables(f);
  new_job(f);
}

// Creates the job for f's recipe and starts it; with one job slot it
// returns only once the job has ended.
void new_job(file* f) {
  handle_pending_fatal_signal();
  commands* cmds = f->cmds;
  start_waiting_jobs();
  reap_children(0, 0);
  chop_commands(cmds);

  char** lines = static_cast<char**>(
      xmalloc(size_mul(cmds->ncommand_lines, sizeof(char*))));
  for (unsigned int i = 0; i < cmds->ncommand_lines; ++i) {
    collapse_reference_continuations(cmds->command_lines[i]);
    lines[i] = allocated_variable_expand_for_file(cmds->command_lines[i], f);
  }
  child* c = static_cast<child*>(xcalloc(sizeof(child)));
  c->file = f;
  c->command_lines = lines;
  c->dontcare = f->dontcare;
  c->output = output_for_job();
  job_next_command(c);

  if (job_slots != 0) {
    while (job_slots_used >= job_slots && children != nullptr)
      reap_children(1, 0);
  } else {
    acquire_job_token(c);
  }
  ++jobserver_tokens;

  if (ISDB(DEBUG_BASIC)) {
    if (cmds->fileinfo.filenm == nullptr)
      debug_line(DEBUG_BASIC, 0,
                 _("Invoking builtin recipe to update target `%s'.\n"),
                 f->name);
    else
      debug_line(DEBUG_BASIC, 0,
                 _("Invoking recipe from %s:%lu to update target `%s'.\n"),
                 cmds->fileinfo.filenm,
                 static_cast<unsigned long>(cmds->fileinfo.lineno), f->name);
  }

  start_waiting_job(c);
  // A job that a pending signal kept from starting ends the run here.
  handle_pending_fatal_signal();

  if (job_slots == 1 || not_parallel)
    while (f->command_state == cs_running && children != nullptr)
      reap_children(1, 0);
}

void reap_children(int block, int err) {
  static bool waiting_reported = false;
  bool came_back_empty = false;
  while ((children != nullptr || shell_function_pid != 0) &&
         (block || !came_back_empty)) {
    handle_pending_fatal_signal();
    // Before blocking, every start handed over has its process id (or has
    // failed, and then no child may ever end to wake the wait).
    collect_started_children(block != 0);
    end_failed_starts(err);
    if (children == nullptr && shell_function_pid == 0) break;
    if (err && block) {
      fflush(stdout);
      if (!waiting_reported) {
        error(nullptr, _("*** Waiting for unfinished jobs...."));
        waiting_reported = true;
      }
    }
    if (ISDB(DEBUG_JOBS))
      for (child* c = children; c != nullptr; c = c->next)
        debug_line(DEBUG_JOBS, 0, _("Live child %p (%s) PID %s %s\n"),
                   static_cast<void*>(c), c->file->name, pid2str(c->pid),
                   remote_text(c));

    int status = 0;
    pid_t pid = wait_for_child(block, &status);
    if (pid == -2) continue;  // a fatal signal: handled at the loop's top
    if (pid < 0 && errno == ECHILD && children_being_started()) pid = 0;
    if (pid < 0) pfatal_with_name("wait");
    if (pid == 0) {
      came_back_empty = true;
      return;
    }
    // The answers remembered while the child ran may be out of date now
    // that what it did to the file system is done.
    forget_file_existence();
    const int exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
    const int exit_sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    const int coredump = WIFSIGNALED(status) && WCOREDUMP(status) ? 1 : 0;
    if (job_counter > 0) --job_counter;

    if (pid == shell_function_pid) {
      shell_function_completed =
          WIFEXITED(status) && WEXITSTATUS(status) == 127 ? -1 : 1;
      return;
    }

    bool child_failed = exit_sig != 0 || exit_code != 0;
    child* c = running_job(pid);
    if (c == nullptr && children_being_started()) {
      // A child may end before its start was delivered.
      collect_started_children(true);
      c = running_job(pid);
    }
    if (c == nullptr) continue;  // inherited from whoever started us
    file* f = c->file;
    if (tracing) trace_command_ended(c, exit_code, exit_sig);

    if (ISDB(DEBUG_JOBS))
      debug_line(DEBUG_JOBS, 0,
                 child_failed ? _("Reaping losing child %p PID %s %s\n")
                              : _("Reaping winning child %p PID %s %s\n"),
                 static_cast<void*>(c), pid2str(c->pid), remote_text(c));
    if (c->good_stdin) good_stdin_used = 0;
    output_command_ended(c->output);

    if (child_failed && !c->noerror && !ignore_errors_flag) {
      output_flush(c->output);
      if (!c->dontcare) child_error(f->name, exit_code, exit_sig, coredump, 0);
      f->update_status = 2;
      if (exit_sig != 0 || delete_on_error_target()) delete_child_targets(c);
    } else {
      if (child_failed) {
        report_scope reports(c->output);
        child_error(f->name, exit_code, exit_sig, coredump, 1);
        child_failed = false;
      }
      if (job_next_command(c)) {
        if (handling_fatal_signal) {
          f->update_status = 2;
        } else {
          c->remote = start_remote_job_p(0);
          const int started = start_job_command(c);
          if (started) running.pids[running_position(c)] = c->pid;
          unblock_sigs();
          if (started) continue;  // the job goes on with its next command
        }
        output_flush(c->output);
        // Only a real start failure or an interruption damages the target;
        // a job that -q stopped left it alone.
        if (f->update_status == 2) delete_child_targets(c);
      } else {
        f->update_status = 0;
      }
    }

    output_flush(c->output);
    if (!handling_fatal_signal) notice_finished_file(f);
    const bool dontcare = c->dontcare;
    remove_child(c);
    progress_job_finished();
    // The next command may have been kept back by a pending signal.
    handle_pending_fatal_signal();
    if (!err && child_failed && !dontcare && !keep_going_flag &&
        !handling_fatal_signal)
      die(2);
    block = 0;
  }
}

void start_waiting_jobs() {
  while (waiting_jobs != nullptr) {
    reap_children(0, 0);
    child* c = waiting_jobs;
    if (c == nullptr) return;
    waiting_jobs = c->next;
    if (!start_waiting_job(c)) return;
  }
}

void child_handler(int /*sig*/) {
  child_ended = 1;
  if (job_rfd >= 0) {
    close(job_rfd);
    job_rfd = -1;
  }
}

void block_sigs() { sigprocmask(SIG_BLOCK, &fatal_signal_set, nullptr); }

void unblock_sigs() {
  // While a fatal signal is handled, the fatal signals stay as the handling
  // set them: its own signal blocked until it is sent again.
  if (handling_fatal_signal) return;
  sigprocmask(SIG_UNBLOCK, &fatal_signal_set, nullptr);
}

const char* pid2str(pid_t pid) {
  static char buf[24];
  snprintf(buf, sizeof buf, "%lu", static_cast<unsigned long>(pid));
  return buf;
}

// ---------------------------------------------------------------------------
// Fatal signals

void install_fatal_signal_handlers() {
  sigemptyset(&fatal_signal_set);
  for (int sig : fatal_signals) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
      continue;  // ignored by whoever started us: stays ignored
    // Not restarting: the handler only records the signal, so a call that
    // blocks on something other than the children (an echo to a full pipe)
    // must come back for the signal to be handled. Every call that may be
    // interrupted on the way to a safe point retries or reports, and the
    // run ends at that point anyway.
    set_signal_action(sig, fatal_error_signal, 0);
    sigaddset(&fatal_signal_set, sig);
  }
  // A signal held off over the re-execution that started this program
  // comes in now.
  sigprocmask(SIG_UNBLOCK, &fatal_signal_set, nullptr);
}

bool fatal_signal_arrived() {
  if (fatal_signal_pending != 0) return true;
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  for (int sig : fatal_signals)
    if (sigismember(&fatal_signal_set, sig) == 1 &&
        sigismember(&pending, sig) == 1)
      return true;
  return false;
}

void handle_pending_fatal_signal() {
  const int sig = fatal_signal_pending;
  if (sig == 0 || handling_fatal_signal) return;
  // Every child that is being made is known before the signal is passed on
  // (a start that failed has no process: its id is not positive).
  collect_started_children(true);
  handling_fatal_signal = 1;

  // The signal keeps its default disposition from now on and stays blocked
  // until it is sent again at the end.
  set_signal_action(sig, SIG_DFL, 0);
  sigset_t own;
  sigemptyset(&own);
  sigaddset(&own, sig);
  sigprocmask(SIG_BLOCK, &own, nullptr);

  if (sig == SIGTERM) {
    terminate_children();
    // The child of a shell function that was running is ours as well.
    if (shell_function_pid > 0) kill(shell_function_pid, SIGTERM);
  }

  if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP || sig == SIGQUIT) {
    // The children are reaped before their targets go, so that none can
    // write a target again after its deletion. Records stay allocated while
    // a fatal signal is handled.
    std::vector<child*> stopped;
    for (child* c = children; c != nullptr; c = c->next) {
      if (c->remote) remote_kill(c->pid, sig);
      stopped.push_back(c);
    }
    while (job_slots_used > 0 && children != nullptr) reap_children(1, 0);
    for (child* c : stopped) delete_child_targets(c);
  } else {
    while (job_slots_used > 0 && children != nullptr) reap_children(1, 1);
  }

  remove_intermediates(1);
  remove_stdin_varkfile();
  // The trace keeps what ran until now, the interrupted commands included.
  trace_finish(true);
  progress_end();
  if (sig == SIGQUIT) exit(1);
  fflush(stdout);
  fflush(stderr);
  if (kill(getpid(), sig) < 0) pfatal_with_name("kill");
  sigprocmask(SIG_UNBLOCK, &own, nullptr);
  // Not reached: the signal's default action ends the process.
  _exit(128 + sig);
}

// ---------------------------------------------------------------------------
// Token pipe and load limit

void setup_job_slots() {
  if (jobserver_fds != nullptr) setup_jobserver_client();
  if (job_slots > 1) setup_jobserver_master();
}

void clean_jobserver(int status) {
  if (job_fds[1] >= 0 && jobserver_tokens > 0) {
    if (status != 2) {
      error(nullptr,
            _("INTERNAL: Exiting with %u jobserver tokens (should be 0)!"),
            jobserver_tokens);
    } else {
      // The tokens read from the pipe go back; the free one never came
      // from it.
      const char token = '+';
      for (; jobserver_tokens > 1; --jobserver_tokens)
        if (eintr_loop([&] { return write(job_fds[1], &token, 1); }) != 1)
          perror_with_name("write", "");
      jobserver_tokens = 0;
    }
  }

  if (master_job_slots == 0) return;
  // Every child has ended, so every token is back in the pipe. The pipe is
  // only polled: a stray process that kept the write end open must not
  // hold up the exit.
  unsigned int tokens = 1;
  close(job_fds[1]);
  for (;;) {
    struct pollfd pfd = {job_fds[0], POLLIN, 0};
    if (eintr_loop([&] { return poll(&pfd, 1, 0); }) != 1) break;
    char token;
    if (eintr_loop([&] { return read(job_fds[0], &token, 1); }) != 1) break;
    ++tokens;
  }
  if (tokens != master_job_slots)
    error(nullptr,
          _("INTERNAL: Exiting with %u jobserver tokens available; should be "
            "%u!"),
          tokens, master_job_slots);
  close(job_fds[0]);
  close_job_rfd();
  job_fds[0] = job_fds[1] = -1;
  master_job_slots = 0;
  job_slots = default_job_slots;
  discard_jobserver_fds();
}

int load_too_high() {
  if (max_load_average < 0) return 0;

  double load = 0.0;
  vark_access();
  errno = 0;
  const int samples = getloadavg(&load, 1);
  const int query_errno = errno;
  user_access();
  if (samples != 1) {
    const int code = samples < 0 ? query_errno : 0;
    if (lossage == -1 || code != lossage) {
      if (code == 0) {
        error(nullptr,
              _("cannot enforce load limits on this operating system"));
      } else {
        errno = code;
        perror_with_name(_("cannot enforce load limit: "), "getloadavg");
      }
    }
    lossage = code;
    load = 0.0;
  }

  const uint64_t now = static_cast<uint64_t>(time(nullptr));
  if (now > last_now) {
    last_sec =
        now - last_now == 1 ? 0.25 * static_cast<double>(job_counter) : 0.0;
    job_counter = 0;
    last_now = now;
  }

  // Commands started this second count a quarter each, those of the
  // previous second a quarter of that: the load average lags behind them.
  const double guess =
      load + 0.25 * (static_cast<double>(job_counter) + last_sec);
  if (ISDB(DEBUG_JOBS))
    debug_line(DEBUG_JOBS, 0,
               _("Estimated system load = %f (actual = %f) (max requested = "
                 "%f)\n"),
               guess, load, max_load_average);
  return guess >= max_load_average ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Command construction and exec

bool is_sh_char(char c) { return c != '\0' && strchr(sh_chars, c) != nullptr; }

bool is_sh_cmd(const char* word) {
  for (const char* cmd : sh_cmds)
    if (strcmp(word, cmd) == 0) return true;
  return false;
}

char** construct_command_argv(char* line, char** restp, file* f,
                              int cmd_flags) {
  const int saved_warn = warn_undefined_variables_flag;
  warn_undefined_variables_flag = 0;
  char* shell = allocated_variable_expand_for_file("$(SHELL)", f);
  char* shellflags = allocated_variable_expand_for_file("$(.SHELLFLAGS)", f);
  char* ifs = allocated_variable_expand_for_file("$(IFS)", f);
  warn_undefined_variables_flag = saved_warn;
  char** argv = construct_command_argv_internal(line, restp, shell, shellflags,
                                                ifs, cmd_flags);
  free(shell);
  free(shellflags);
  free(ifs);
  return argv;
}

char** construct_command_argv_internal(char* line, char** restp,
                                       const char* shell,
                                       const char* shellflags, const char* ifs,
                                       int /*flags*/) {
  if (restp != nullptr) *restp = nullptr;
  while (is_blank(*line)) ++line;
  if (*line == '\0') return nullptr;
  // An empty SHELL would make the flags the program to run.
  if (shell == nullptr || *shell == '\0') shell = default_shell;

  const bool direct = strcmp(shell, default_shell) == 0 &&
                      (ifs == nullptr || blanks_and_newlines_only(ifs)) &&
                      (shellflags == nullptr || strcmp(shellflags, "-c") == 0 ||
                       strcmp(shellflags, "-ec") == 0);
  if (direct) {
    char** argv = nullptr;
    switch (split_direct(line, restp, one_shell != 0, &argv)) {
      case split_ok:
        return argv;
      case split_empty:
        return nullptr;
      case split_shell:
        break;
    }
  }
  if (shellflags == nullptr) shellflags = posix_pedantic ? "-ec" : "-c";
  return shell_argv(line, restp, shell, shellflags);
}

int is_bourne_compatible_shell(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  for (const char* sh : unix_shells)
    if (strcmp(base, sh) == 0) return 1;
  return 0;
}

void exec_command(char** argv, char** envp) {
  child_access();
  environ = envp;
  execvp(argv[0], argv);
  switch (errno) {
    case ENOENT:
      error(nullptr, _("%s: Command not found"), argv[0]);
      break;
    case ENOEXEC: {
      size_t n = 0;
      while (argv[n] != nullptr) ++n;
      char** script_argv =
          static_cast<char**>(xmalloc(size_mul(size_add(n, 2), sizeof(char*))));
      script_argv[0] = const_cast<char*>(default_shell);
      for (size_t i = 0; i <= n; ++i) script_argv[i + 1] = argv[i];
      execvp(default_shell, script_argv);
      if (errno == ENOENT)
        error(nullptr, _("%s: Shell program not found"), default_shell);
      else
        perror_with_name("execvp: ", default_shell);
      break;
    }
    default:
      perror_with_name("execvp: ", argv[0]);
      break;
  }
  _exit(127);
}

}  // namespace vark
