// output.h: what becomes of the output of jobs besides going straight to
// vark's own streams. Under --group-output a parallel job's output is
// collected and written in one piece when the job ends; under --progress a
// status line is kept at the bottom of a terminal, with the output of jobs
// and vark's messages printed above it.
#ifndef VARK_OUTPUT_H
#define VARK_OUTPUT_H

#include "vark.h"

namespace vark {

// The collected output of one job: unlinked temporary files that its
// commands write to in place of vark's standard output and standard error,
// made when the first thing is written to them. When vark's two streams are
// one file (a terminal, one pipe for both), one file holds both and keeps
// their order. A grouped job (--group-output) is written in one piece with
// its echoed lines and the reports about it; otherwise (for the progress
// line alone) each command's output is written when the command ends, and
// echoes and reports go straight out.
struct job_output {
  int out;         // -1 until made, -2 when it cannot be made
  int err;         // out itself when the streams are one file
  bool whole_job;  // grouped: written when the job ends
};

// Once the job slots are set up: decides whether jobs' output is collected
// and whether this process draws the progress line.
void output_setup();

// ---------------------------------------------------------------------------
// Collection

// A new, empty collection for the job about to be created, or null when its
// output goes straight to vark's streams (the switches are off, or the run
// is serial without a progress line, or -n, -q or -t runs nothing but
// recursive lines, which are never collected). Released by output_free.
job_output* output_for_job();
// The descriptors a command of the job writes to: the collection's, made
// now if need be, or 1 and 2 when they cannot be made (reported once).
void output_fds(job_output* o, int* out, int* err);
// Writes what o holds to standard output and standard error and empties
// it. A null o does nothing.
void output_flush(job_output* o);
// A command of the job has ended: its output is written now unless the job
// is grouped.
void output_command_ended(job_output* o);
void output_free(job_output* o);
// While a grouped o is set, message and error write into it: the reports
// about a job's command (its echo, a failure to start it, an ignored
// failure) keep their place among its output. Null, or a collection that is
// not grouped, leaves them on the streams.
void output_report_into(job_output* o);
// For message (stream 1) and error (stream 2): the descriptor of the
// collection set by output_report_into, or -1 for the stream itself.
int output_report_fd(int stream);

// ---------------------------------------------------------------------------
// Progress line ("[finished/started] elapsed target")

// After a job has started, and after it has ended: the line is redrawn.
void progress_job_started();
void progress_job_finished();
// Before vark writes to its streams: takes the line off the screen (in a
// recursive invocation on a terminal, the top level's line).
void progress_clear();
// After a message: puts the line back when it is being kept.
void progress_redraw();
// At the end of the run, and before a re-execution or the end by a fatal
// signal: the line is erased for good.
void progress_end();

}  // namespace vark

#endif  // VARK_OUTPUT_H
