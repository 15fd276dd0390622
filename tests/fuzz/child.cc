// child.cc: the child-process runner of child.h. It owns the scratch
// directory, the sandbox of each child (no new process, writes only below
// the scratch directory) and the page shared with the children, through
// which a child that ends normally hands its coverage counters back.
#include "child.h"

#include <fcntl.h>
#include <ftw.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sanitizer/common_interface_defs.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The compiler puts the coverage counters of every instrumented function
// into this one section, and the linker names its bounds. libFuzzer reads
// the counters after each input; the child's, not ours, must be there then.
extern "C" {
extern uint8_t __start___sancov_cntrs[] __attribute__((weak));
extern uint8_t __stop___sancov_cntrs[] __attribute__((weak));
}

// Rights of later Landlock versions that older headers do not name.
#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif

#if defined(__x86_64__)
#define NATIVE_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define NATIVE_AUDIT_ARCH AUDIT_ARCH_AARCH64
#else
#error "name the audit architecture of this machine for the process filter"
#endif

namespace vark::fuzz {
namespace {

// Set once by init.
pid_t fuzzer_pid;
std::string scratch_dir;
std::string run_dir;
unsigned long rss_limit_mb = 2048;  // 0: no limit
bool verbose;
int report_fd = 2;  // the fuzzer's standard error, kept for the children
size_t counters_size;

// The memory shared with the children: the flag that a child sets after
// copying its counters, as the last thing it does before it ends normally,
// and the copy of the counters.
volatile int* shared_done;
uint8_t* shared_counters;
constexpr size_t counters_offset = 64;

// A message from the runner itself, on the fuzzer's standard error.
void say(const char* text, const char* detail = "") {
  dprintf(report_fd, "vark fuzz: %s%s\n", text, detail);
}

[[noreturn]] void child_failed(const char* what) {
  dprintf(report_fd, "vark fuzz: child: %s: %s\n", what, strerror(errno));
  _exit(97);
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  return remove(path);
}

void remove_tree(const std::string& path) {
  nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void remove_scratch() {
  if (getpid() == fuzzer_pid) remove_tree(scratch_dir);
}

long landlock_abi() {
  return syscall(SYS_landlock_create_ruleset, nullptr, 0,
                 LANDLOCK_CREATE_RULESET_VERSION);
}

void allow_beneath(int ruleset, const char* path, uint64_t rights) {
  landlock_path_beneath_attr beneath{};
  beneath.allowed_access = rights;
  beneath.parent_fd = open(path, O_PATH | O_CLOEXEC);
  if (beneath.parent_fd < 0) child_failed(path);
  if (syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH,
              &beneath, 0) != 0)
    child_failed("landlock_add_rule");
  close(beneath.parent_fd);
}

// Every kind of write, creation and removal is refused outside the scratch
// directory; /dev/null may still be opened for writing. Reading is free.
void confine_writes() {
  long abi = landlock_abi();
  uint64_t rights =
      LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
      LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
      LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
      LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
      LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
  uint64_t file_rights = LANDLOCK_ACCESS_FS_WRITE_FILE;
  if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) {
    rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
    file_rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
  }
  landlock_ruleset_attr attr{};
  attr.handled_access_fs = rights;
  int ruleset = static_cast<int>(
      syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
  if (ruleset < 0) child_failed("landlock_create_ruleset");
  allow_beneath(ruleset, scratch_dir.c_str(), rights);
  allow_beneath(ruleset, "/dev/null", file_rights);
  if (syscall(SYS_landlock_restrict_self, ruleset, 0) != 0)
    child_failed("landlock_restrict_self");
  close(ruleset);
}

// Starting a program or a process fails with EPERM; threads may still be
// made. clone3 answers "not implemented", so that the C library falls
// back to clone, whose flags the filter can read.
void forbid_processes() {
  constexpr uint32_t ret_eperm = SECCOMP_RET_ERRNO | EPERM;
  constexpr uint32_t ret_enosys = SECCOMP_RET_ERRNO | ENOSYS;
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NATIVE_AUDIT_ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#define DENY(nr, ret)                              \
  BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (nr), 0, 1), \
      BPF_STMT(BPF_RET | BPF_K, (ret))
      DENY(__NR_execve, ret_eperm),
      DENY(__NR_execveat, ret_eperm),
#ifdef __NR_fork
      DENY(__NR_fork, ret_eperm),
#endif
#ifdef __NR_vfork
      DENY(__NR_vfork, ret_eperm),
#endif
#ifdef __NR_clone3
      DENY(__NR_clone3, ret_enosys),
#endif
#undef DENY
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, ret_eperm),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    child_failed("prctl(PR_SET_NO_NEW_PRIVS)");
  if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0)
    child_failed("seccomp");
}

void redirect(int fd, const char* path, int flags) {
  int nfd = open(path, flags);
  if (nfd < 0 || dup2(nfd, fd) < 0) child_failed(path);
  close(nfd);
}

void set_environment() {
  clearenv();
  setenv("LANG", "C", 1);
  setenv("LC_ALL", "C", 1);
  setenv("PATH", "/usr/local/bin:/usr/bin:/bin", 1);
  setenv("SHELL", "/bin/sh", 1);
  setenv("HOME", run_dir.c_str(), 1);
  setenv("TMPDIR", run_dir.c_str(), 1);
}

void hand_back(int status, void*) {
  memcpy(shared_counters, __start___sancov_cntrs, counters_size);
  *shared_done = 1;
  _exit(status);
}

[[noreturn]] void child_main(const uint8_t* data, size_t size,
                             input_body body) {
  // Nothing may outlive the fuzzer, whatever way it ends.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != fuzzer_pid) _exit(98);
  // A sanitizer report, an abort or a trap ends the child by itself; the
  // fuzzer learns of it from the child's end and records the input there.
  __sanitizer_set_death_callback(nullptr);
  for (int sig :
       {SIGABRT, SIGILL, SIGINT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, SIGXFSZ})
    signal(sig, SIG_DFL);
  __sanitizer_set_report_fd(
      reinterpret_cast<void*>(static_cast<intptr_t>(report_fd)));
  redirect(0, "/dev/null", O_RDONLY);
  if (!verbose) {
    redirect(1, "/dev/null", O_WRONLY);
    redirect(2, "/dev/null", O_WRONLY);
  }
  if (chdir(run_dir.c_str()) != 0) child_failed(run_dir.c_str());
  set_environment();
  confine_writes();
  forbid_processes();
  on_exit(hand_back, nullptr);
  body(data, size);
  exit(0);
}

unsigned long resident_mb(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/statm", static_cast<int>(pid));
  FILE* fp = fopen(path, "r");
  if (fp == nullptr) return 0;
  unsigned long total = 0, resident = 0;
  int n = fscanf(fp, "%lu %lu", &total, &resident);
  fclose(fp);
  if (n != 2) return 0;
  return resident * static_cast<unsigned long>(sysconf(_SC_PAGESIZE)) >> 20;
}

// Waits for the child with SIGCHLD blocked, looking at its memory now and
// then. Returns false when it ended, true when it was killed for using
// more than the limit.
bool wait_child(pid_t pid, const sigset_t& chld, int* status) {
  for (;;) {
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid) return false;
    if (r < 0 && errno != EINTR) {
      perror("vark fuzz: waitpid");
      abort();
    }
    timespec tick = {0, 50 * 1000 * 1000};
    sigtimedwait(&chld, nullptr, &tick);
    if (rss_limit_mb != 0 && resident_mb(pid) > rss_limit_mb) {
      kill(pid, SIGKILL);
      while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
      }
      return true;
    }
  }
}

[[noreturn]] void report_abnormal_end(int status, bool over_limit) {
  char detail[160];
  if (over_limit)
    snprintf(detail, sizeof detail, "used more than %lu MB and was killed",
             rss_limit_mb);
  else if (WIFSIGNALED(status))
    snprintf(detail, sizeof detail, "was killed by signal %d (%s)",
             WTERMSIG(status), strsignal(WTERMSIG(status)));
  else
    snprintf(detail, sizeof detail,
             "ended with status %d before finishing (see the report above)",
             WEXITSTATUS(status));
  say("the child running this input ", detail);
  abort();
}

}  // namespace

void init(int argc, char** argv) {
  fuzzer_pid = getpid();
  counters_size =
      static_cast<size_t>(__stop___sancov_cntrs - __start___sancov_cntrs);
  if (counters_size == 0) {
    say("built without coverage counters (-fsanitize=fuzzer)");
    exit(1);
  }
  if (landlock_abi() < 1) {
    say("this kernel offers no Landlock: the children cannot be confined");
    exit(1);
  }
  void* page = mmap(nullptr, counters_offset + counters_size,
                    PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) {
    perror("vark fuzz: mmap");
    exit(1);
  }
  shared_done = static_cast<volatile int*>(page);
  shared_counters = static_cast<uint8_t*>(page) + counters_offset;
  for (int i = 1; i < argc; ++i)
    if (strncmp(argv[i], "-rss_limit_mb=", 14) == 0)
      rss_limit_mb = strtoul(argv[i] + 14, nullptr, 10);
  const char* v = getenv("VARK_FUZZ_VERBOSE");
  verbose = v != nullptr && *v != '\0';
  report_fd = fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (report_fd < 0) report_fd = 2;

  const char* tmp = getenv("TMPDIR");
  std::string tmpl =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
      "/vark-fuzz-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    perror("vark fuzz: mkdtemp");
    exit(1);
  }
  char* real = realpath(tmpl.c_str(), nullptr);
  scratch_dir = real != nullptr ? real : tmpl;
  free(real);
  run_dir = scratch_dir + "/run";
  atexit(remove_scratch);

  // The children share this symbolizer: they may not start one of their
  // own.
  char line[256];
  __sanitizer_symbolize_pc(reinterpret_cast<void*>(&init), "%F %L", line,
                           sizeof line);
}

const std::string& scratch() { return scratch_dir; }

int run(const uint8_t* data, size_t size, input_body body) {
  remove_tree(run_dir);
  if (mkdir(run_dir.c_str(), 0755) != 0) {
    perror("vark fuzz: mkdir");
    abort();
  }
  *shared_done = 0;
  sigset_t chld, old;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, &old);
  pid_t pid = fork();
  if (pid < 0) {
    perror("vark fuzz: fork");
    abort();
  }
  if (pid == 0) {
    sigprocmask(SIG_SETMASK, &old, nullptr);
    child_main(data, size, body);
  }
  int status = 0;
  bool over_limit = wait_child(pid, chld, &status);
  sigprocmask(SIG_SETMASK, &old, nullptr);
  if (over_limit || !WIFEXITED(status) || !*shared_done)
    report_abnormal_end(status, over_limit);
  memcpy(__start___sancov_cntrs, shared_counters, counters_size);
  return 0;
}

void write_file(const char* name, const uint8_t* data, size_t size) {
  int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) child_failed(name);
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) child_failed(name);
    data += n;
    size -= static_cast<size_t>(n);
  }
  close(fd);
}

}  // namespace vark::fuzz
