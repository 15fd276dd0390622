// spawn.cc: creating child processes. A launch record holds everything a
// new child needs, prepared before the child is made: its descriptors, the
// signals it resets, its stack limit, the program paths to try, and the
// vector for running a script through the shell. Between vfork and its
// program the child only makes system calls on that record, with every
// signal blocked until its dispositions are the defaults again. The helper
// thread, when a parallel build has one, takes launch records from a queue
// in order, and touches nothing but them: no messages, no allocation, no
// tables; the main thread prepares each record and delivers its outcome.
#include "spawn.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "job.h"
#include "trace.h"
#include "vark.h"

extern char** environ;

namespace vark {

namespace {

// ---------------------------------------------------------------------------
// Launch records

struct launch {
  // Prepared by the main thread, read-only afterwards.
  char** argv;  // owned: argv[0] holds every text
  char** envp;
  int stdin_fd;
  int stdout_fd;
  int stderr_fd;
  // Descriptors closed in the child once duplicated: the three sources of
  // its standard streams and the token pipe's two ends and read duplicate.
  int closes[6];
  int nclose;
  sigset_t defaults;  // signals whose disposition the child resets
  bool restore_stack;
  struct rlimit stack;
  bool searched;  // argv[0] has no "/": paths are PATH's entries joined
  std::vector<std::string> paths;
  std::vector<size_t> runnable;    // room for the indexes of paths to try
  std::vector<char*> script_argv;  // default shell, program, argv[1..]
  child* job;                      // null: not a background start

  // Written by the search and by the child.
  bool saw_eacces;   // a path of the search existed or could not be examined
  pid_t pid;         // -1: no child was made (error says why)
  int error;         // 0, or what kept the program from starting
  bool as_script;    // error is the shell's, running the program as a script
  bool interrupted;  // not made: a fatal signal was pending (pid stays -1)

  // The helper's queue and the main thread's list of starts not delivered.
  bool finished;  // guarded by queue_lock
  launch* next_queued;
  launch* next_handed;
};

// The value of name in an environment vector, or null.
const char* env_value(char** envp, const char* name) {
  const size_t len = strlen(name);
  for (char** e = envp; *e != nullptr; ++e)
    if (strncmp(*e, name, len) == 0 && (*e)[len] == '=') return *e + len + 1;
  return nullptr;
}

// The descriptors the child closes: the sources of its standard input and
// output once duplicated, and the token pipe unless a recursive line keeps
// it (job_rfd always: a child instance duplicates its own).
void plan_descriptors(launch* l, bool keep_jobserver) {
  auto close_in_child = [&](int fd) { l->closes[l->nclose++] = fd; };
  l->nclose = 0;
  if (l->stdin_fd != 0 && l->stdin_fd != 1) close_in_child(l->stdin_fd);
  if (l->stdout_fd != 1 && l->stdout_fd != 0 && l->stdout_fd != l->stdin_fd)
    close_in_child(l->stdout_fd);
  if (l->stderr_fd > 2 && l->stderr_fd != l->stdin_fd &&
      l->stderr_fd != l->stdout_fd)
    close_in_child(l->stderr_fd);
  // Closing the pipe's ends matters only for the descriptors that are not
  // the child's standard ones; each is closed once.
  auto pipe_end = [&](int fd) {
    if (fd <= 1 || fd == l->stdin_fd || fd == l->stdout_fd) return;
    for (int i = 0; i < l->nclose; ++i)
      if (l->closes[i] == fd) return;
    close_in_child(fd);
  };
  if (!keep_jobserver)
    for (int fd : job_fds) pipe_end(fd);
  pipe_end(job_rfd);
}

// The signals the child resets: the handled ones, not those the invoker
// had ignored (they stay ignored for the whole tree).
void plan_signals(launch* l) {
  static const int reset[] = {SIGHUP,  SIGQUIT, SIGINT,  SIGTERM, SIGXCPU,
                              SIGXFSZ, SIGPIPE, SIGCHLD, SIGUSR1, SIGALRM};
  sigemptyset(&l->defaults);
  for (int sig : reset) {
    struct sigaction sa;
    if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN) continue;
    sigaddset(&l->defaults, sig);
  }
}

// The paths to try: argv[0] itself when it names a directory, else each
// PATH entry of the child's environment joined with it (an empty entry is
// the current directory).
void plan_paths(launch* l) {
  const char* prog = l->argv[0];
  l->searched = strchr(prog, '/') == nullptr;
  if (!l->searched) {
    l->paths.emplace_back(prog);
  } else if (*prog != '\0') {
    const char* path = env_value(l->envp, "PATH");
    if (path == nullptr) path = "/bin:/usr/bin";
    for (const char* dir = path;; ++dir) {
      const char* end = strchr(dir, ':');
      if (end == nullptr) end = dir + strlen(dir);
      if (end == dir)
        l->paths.emplace_back(prog);
      else
        l->paths.push_back(std::string(dir, static_cast<size_t>(end - dir)) +
                           '/' + prog);
      if (*end == '\0') break;
      dir = end;
    }
  }
  l->runnable.reserve(l->paths.size());
  size_t n = 0;
  while (l->argv[n] != nullptr) ++n;
  l->script_argv.resize(n + 2);
  l->script_argv[0] = const_cast<char*>(default_shell);
  for (size_t i = 1; i <= n; ++i) l->script_argv[i + 1] = l->argv[i];
}

launch* new_launch(int stdin_fd, int stdout_fd, int stderr_fd, char** argv,
                   char** envp, bool keep_jobserver) {
  launch* l = new launch{};
  l->argv = argv;
  l->envp = envp != nullptr ? envp : environ;
  l->stdin_fd = stdin_fd;
  l->stdout_fd = stdout_fd;
  l->stderr_fd = stderr_fd;
  plan_descriptors(l, keep_jobserver);
  plan_signals(l);
  l->restore_stack = stack_limit.cur != 0;
  l->stack.rlim_cur = static_cast<rlim_t>(stack_limit.cur);
  l->stack.rlim_max = static_cast<rlim_t>(stack_limit.max);
  plan_paths(l);
  l->pid = -1;
  return l;
}

// ---------------------------------------------------------------------------
// Making the child

// The child between vfork and its program: system calls on the record only.
[[noreturn]] void run_child(launch* l) {
  for (int sig = 1; sig < NSIG; ++sig)
    if (sigismember(&l->defaults, sig) == 1) signal(sig, SIG_DFL);
  if (l->stdin_fd != 0) dup2(l->stdin_fd, 0);
  if (l->stdout_fd != 1) dup2(l->stdout_fd, 1);
  if (l->stderr_fd != 2) dup2(l->stderr_fd, 2);
  for (int i = 0; i < l->nclose; ++i) close(l->closes[i]);
  if (l->restore_stack) setrlimit(RLIMIT_STACK, &l->stack);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  for (size_t i : l->runnable) {
    execve(l->paths[i].c_str(), l->argv, l->envp);
    const int e = errno;
    if (e == ENOEXEC) {
      // Not an executable format: a script without "#!", for the shell the
      // command was meant for rather than the caller's SHELL.
      l->script_argv[1] = const_cast<char*>(l->paths[i].c_str());
      execve(default_shell, l->script_argv.data(), l->envp);
      l->error = errno;
      l->as_script = true;
      _exit(127);
    }
    // A program found along PATH that cannot be run lets the search go on.
    if (!l->searched || (e != EACCES && e != ENOENT && e != ENOTDIR)) {
      l->error = e;
      _exit(127);
    }
  }
  l->error = l->saw_eacces ? EACCES : ENOENT;
  _exit(127);
}

// Finds the paths worth trying and makes the child, unless a fatal signal
// came in first: the child would have missed the signal that went to the
// others, and would run its whole command while the run waits to end.
// Runs on the helper thread or, with every signal blocked, on the main
// thread.
void make_child(launch* l) {
  l->runnable.clear();
  l->saw_eacces = false;
  if (!l->searched) {
    l->runnable.push_back(0);
  } else {
    for (size_t i = 0; i < l->paths.size(); ++i) {
      struct stat st;
      if (stat(l->paths[i].c_str(), &st) == 0) {
        if (S_ISREG(st.st_mode) && access(l->paths[i].c_str(), X_OK) == 0)
          l->runnable.push_back(i);
        l->saw_eacces = true;
      } else if (errno == EACCES) {
        l->saw_eacces = true;
      }
    }
  }
  l->error = 0;
  l->as_script = false;
  if (fatal_signal_arrived()) {
    l->interrupted = true;
    return;
  }
  l->pid = vfork();
  if (l->pid == 0) run_child(l);
  if (l->pid < 0) l->error = errno;
}

bool creation_failed(int error) { return error == EAGAIN || error == ENOMEM; }

// Prints why the program did not start, as its exec would have; returns
// the process id, or -1 with errno set when no child runs the program.
pid_t outcome(launch* l) {
  if (l->pid < 0 || creation_failed(l->error)) {
    errno = l->interrupted ? 0 : l->error;
    return -1;
  }
  if (l->error == 0) return l->pid;
  errno = l->error;
  if (l->as_script) {
    if (l->error == ENOENT)
      error(nullptr, _("%s: Shell program not found"), default_shell);
    else
      perror_with_name("execvp: ", default_shell);
  } else if (l->error == ENOENT) {
    error(nullptr, _("%s: Command not found"), l->argv[0]);
  } else {
    perror_with_name("execvp: ", l->argv[0]);
  }
  return l->pid;
}

void release(launch* l) {
  if (l->job != nullptr) {
    free(l->argv[0]);
    free(l->argv);
  }
  delete l;
}

// ---------------------------------------------------------------------------
// The helper thread

pthread_mutex_t queue_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t queue_work = PTHREAD_COND_INITIALIZER;
pthread_cond_t queue_done = PTHREAD_COND_INITIALIZER;
launch* queued_head;  // guarded by queue_lock: starts the helper has not
launch* queued_tail;  // taken yet, oldest first

// Main thread only.
enum helper_state : uint8_t { h_none, h_running, h_unavailable };
helper_state helper = h_none;
launch* handed_head;  // every start handed over and not delivered, in order
launch* handed_tail;

void* helper_main(void*) {
  for (;;) {
    pthread_mutex_lock(&queue_lock);
    while (queued_head == nullptr) pthread_cond_wait(&queue_work, &queue_lock);
    launch* l = queued_head;
    queued_head = l->next_queued;
    if (queued_head == nullptr) queued_tail = nullptr;
    pthread_mutex_unlock(&queue_lock);

    make_child(l);
    // Read before the start is handed back: the main thread may release
    // it at once.
    const bool made = l->pid >= 0;

    pthread_mutex_lock(&queue_lock);
    l->finished = true;
    pthread_cond_broadcast(&queue_done);
    pthread_mutex_unlock(&queue_lock);
    // A start that made no child wakes the main thread as a child's end
    // does: a token read may be waiting for the token that only this
    // job's end gives back.
    if (!made) kill(getpid(), SIGCHLD);
  }
  return nullptr;
}

// Starts the helper with every signal blocked, so that the signals keep
// going to the main thread; false when no thread can be made.
bool helper_ready() {
  if (helper == h_none) {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t thread;
    const bool made =
        pthread_create(&thread, nullptr, helper_main, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (made) pthread_detach(thread);
    helper = made ? h_running : h_unavailable;
  }
  return helper == h_running;
}

}  // namespace

// ---------------------------------------------------------------------------
// Starting children

pid_t start_child(int stdin_fd, int stdout_fd, char** argv, char** envp,
                  int keep_jobserver, int stderr_fd) {
  forget_file_existence();  // whatever the child does is unknown
  launch* l = new_launch(stdin_fd, stdout_fd, stderr_fd, argv, envp,
                         keep_jobserver != 0);
  sigset_t all, old;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, &old);
  make_child(l);
  sigprocmask(SIG_SETMASK, &old, nullptr);
  const pid_t pid = outcome(l);
  const int saved = errno;
  release(l);
  errno = saved;
  return pid;
}

bool start_in_background() {
  // Collected output makes a descriptor and marks it close-on-exec in two
  // steps, which a child made meanwhile must not see in between.
  return job_slots != 1 && !not_parallel && !ISDB(DEBUG_JOBS) && !tracing &&
         !group_output_flag && !progress_flag && helper_ready();
}

void start_child_in_background(child* c, int stdin_fd, char** argv, char** envp,
                               int keep_jobserver) {
  forget_file_existence();
  launch* l = new_launch(stdin_fd, 1, 2, argv, envp, keep_jobserver != 0);
  l->job = c;
  c->pid = 0;
  if (handed_tail != nullptr)
    handed_tail->next_handed = l;
  else
    handed_head = l;
  handed_tail = l;
  pthread_mutex_lock(&queue_lock);
  if (queued_tail != nullptr)
    queued_tail->next_queued = l;
  else
    queued_head = l;
  queued_tail = l;
  pthread_cond_signal(&queue_work);
  pthread_mutex_unlock(&queue_lock);
}

bool children_being_started() { return handed_head != nullptr; }

void collect_started_children(bool wait) {
  // The reports printed below collect too; the starts after the one being
  // reported wait for the loop, so that they come out in order.
  static bool delivering = false;
  if (delivering) return;
  delivering = true;
  while (handed_head != nullptr) {
    launch* l = handed_head;
    pthread_mutex_lock(&queue_lock);
    if (wait)
      while (!l->finished) pthread_cond_wait(&queue_done, &queue_lock);
    const bool finished = l->finished;
    pthread_mutex_unlock(&queue_lock);
    if (!finished) break;
    // Taken off the list first: what is printed below may collect again.
    handed_head = l->next_handed;
    if (handed_head == nullptr) handed_tail = nullptr;
    const pid_t pid = outcome(l);
    if (pid < 0)
      start_failed(l->job, errno);
    else
      start_delivered(l->job, pid);
    release(l);
  }
  delivering = false;
}

}  // namespace vark
