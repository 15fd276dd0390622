// spawn.h: creating child processes. Every child is made with vfork and
// runs only system calls before its program starts. In a parallel build
// one helper thread makes the children of recipe lines, so that the main
// loop goes on with the walk while the kernel starts each program.
#ifndef VARK_SPAWN_H
#define VARK_SPAWN_H

#include <sys/types.h>

namespace vark {

struct child;

// Starts argv as a child with the given standard input, output and error
// and environment (null: this process's own), searching PATH of that
// environment as execvp does; the token pipe stays open in the child only
// with keep_jobserver. A program that cannot be run is reported here ("%s:
// Command not found" and the like) and its child ends with status 127.
// Returns the process id, or -1 with errno set when no child could be made
// (errno 0: a fatal signal came in first, and the run is about to end).
pid_t start_child(int stdin_fd, int stdout_fd, char** argv, char** envp,
                  int keep_jobserver, int stderr_fd = 2);

// Whether the next recipe line may be started on the helper thread: in a
// parallel build, unless the job debug lines or a trace need its process
// id at once, or jobs' output is collected.
bool start_in_background();
// Hands the start of c's command to the helper thread; argv (released
// with free_argv's rule) now belongs to the start. c->pid stays 0 until
// collect_started_children delivers it. Called with the fatal signals
// blocked, like start_child.
void start_child_in_background(child* c, int stdin_fd, char** argv, char** envp,
                               int keep_jobserver);
// Delivers the starts the helper has finished, in the order they were
// handed over: each process id to its job, each report of a program that
// could not be run, and each job whose child could not be made, or was
// not made because a fatal signal came in first, to start_failed
// (job.cc). With wait, first waits until every start handed over has
// finished. Everything that prints or waits for children calls this
// first, so that messages and reaping see the children in order.
void collect_started_children(bool wait);
// Whether a start handed over has not been delivered yet: the only child
// there is may still be in the making.
bool children_being_started();

}  // namespace vark

#endif  // VARK_SPAWN_H
