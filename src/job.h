// job.h: one running recipe (a child record), the job chains, the token
// pipe shared with recursive invocations, and command construction.
#ifndef VARK_JOB_H
#define VARK_JOB_H

#include <sys/types.h>

#include "spawn.h"
#include "vark.h"

namespace vark {

struct job_output;

struct child {
  child* next;
  struct file* file;
  char** environment;         // built on first use, kept for all lines
  char** command_lines;       // expanded recipe lines, owned
  unsigned int command_line;  // index of the next line
  char* command_ptr;          // rest of the current expanded line
  pid_t pid;
  unsigned int trace_track;  // the job's track in the trace; 0: none yet
  unsigned int remote : 1;
  unsigned int noerror : 1;
  unsigned int good_stdin : 1;
  unsigned int deleted : 1;
  unsigned int dontcare : 1;
  unsigned int launched : 1;  // a command of the job has been started
  job_output* output;         // the job's collected output, or null (output.h)
};

// The job chain and the token pipe (job.cc).
extern child* children;  // the running jobs, newest first
extern unsigned int job_slots_used;
extern int job_rfd;
extern int job_fds[2];             // the token pipe's two ends, or -1
extern stringlist* jobserver_fds;  // --jobserver-fds, set at start-up
// The shell function's child (function.cc), reaped with the jobs.
extern pid_t shell_function_pid;
extern volatile sig_atomic_t shell_function_completed;

// Runs f's recipe: a recipe of nothing but prefixes finishes the target at
// once; otherwise its automatic variables are set and its job is started.
void execute_file_commands(file* f);
void new_job(file* f);
// Reaps the children that have ended: reports each failure, starts the
// next command of a job that goes on, releases the records of jobs that are
// over and tells the update engine their targets are finished. With block,
// waits until a job is over or none runs (the end of the shell function's
// child also returns, having set shell_function_completed), then takes
// what else has ended without waiting. A failure that is not ignored ends the
// run (die) unless -k is on or err says the caller is already stopping; with
// err and block it first says that unfinished jobs are awaited. A pending fatal
// signal is handled at the top of every round.
void reap_children(int block, int err);
void start_waiting_jobs();
void child_handler(int sig);
void block_sigs();
void unblock_sigs();
const char* pid2str(pid_t pid);

// Token pipe and load limit (job.cc and main.cc).
// Joins the pipe named by --jobserver-fds, or falls back to local slots;
// then, with more than one slot, creates the pipe this instance and its
// recursive invocations share (job_slots becomes 0). Once, before any job.
void setup_job_slots();
// At exit or before a re-exec: gives back held tokens (status 2) or reports
// them, and in the instance that created the pipe counts every token back
// and closes it.
void clean_jobserver(int status);
// 1 when the estimated load has reached -l: a new job must wait.
int load_too_high();

// Command construction and exec (job.cc).
char** construct_command_argv(char* line, char** restp, file* f, int cmd_flags);
// The same from explicit shell, flags and IFS texts (each may be null):
// splits line directly when it is simple enough, else builds the shell's
// vector. *restp (when given) gets the newline that ends the command, or
// null. The caller frees argv[0] and then argv.
char** construct_command_argv_internal(char* line, char** restp,
                                       const char* shell,
                                       const char* shellflags, const char* ifs,
                                       int flags);
int is_bourne_compatible_shell(const char* path);
// Whether c, outside quotes, makes a command need the shell.
bool is_sh_char(char c);
// Whether a command's first word is a builtin or keyword of the shell.
bool is_sh_cmd(const char* word);
// Ends c's job when the child for its command could not be made (error
// says why; 0, with nothing reported, when a pending fatal signal kept it
// from being made), as start_job_command does when that happens at once;
// the helper's starts come back to this through collect_started_children.
void start_failed(child* c, int error);
// Gives c, on the chain, the process id of its command's child once the
// helper has made it.
void start_delivered(child* c, pid_t pid);
[[noreturn]] void exec_command(char** argv, char** envp);

}  // namespace vark

#endif  // VARK_JOB_H
