// trace.h: the timeline of a build written by --trace. It records the
// phases of a run and every command of every recipe as complete events of
// the trace-event format, one track per job slot, and at the end merges them
// into the one file that all the invocations of a recursive build share.
#ifndef VARK_TRACE_H
#define VARK_TRACE_H

#include <string>
#include <string_view>

#include "vark.h"

namespace vark {

// The values of --trace (the last one counts), made absolute as they are
// decoded, so that recursive invocations in other directories name the
// same file.
extern stringlist* trace_files;

// True from trace_begin until the file is written. The hooks below may be
// called only then; the job code tests it first, so that without --trace
// nothing else happens on its path.
extern bool tracing;

// The phases of a run shown as events of their own.
enum trace_phase : uint8_t { tp_read, tp_varkfiles, tp_goals, tp_count };

// ---------------------------------------------------------------------------
// Recording

// Starts recording when --trace was given and recording has not started.
// The first execution of the top-level invocation (level 0) also replaces
// the file with an empty trace, so that no stale events are merged and a
// valid file exists from the start; when that fails the run stops.
void trace_begin(bool first_execution);
void trace_phase_begin(trace_phase phase);
void trace_phase_end(trace_phase phase);
// The clock of the events: microseconds of the monotonic clock.
uint64_t trace_clock();
// A command of c's job has started at the time start (of trace_clock, read
// before the child was created, so that the events a child invocation
// records lie within its command's); command is its text as echoed. The job
// takes the lowest free track with its first command and keeps it until
// trace_job_ended, so that the events of one track never overlap.
void trace_command_started(child* c, const char* command, uint64_t start);
// The command of c's job that was running has ended.
void trace_command_ended(child* c, int exit_code, int exit_sig);
void trace_job_ended(child* c);

// Ends the recording of this execution: commands and phases still open end
// now, and the events are merged into the trace file under its lock and
// written atomically (a temporary file renamed over it). When last (the
// build ends here rather than re-executing) and this is the top level, the
// critical path and the total time follow on standard error. Returns false
// when the file could not be written, after reporting it. Does nothing when
// not tracing.
bool trace_finish(bool last);

// ---------------------------------------------------------------------------
// Event text

// Appends text as a JSON string: quotes and backslashes escaped, control
// characters written as escapes, and every byte that does not belong to a
// well-formed UTF-8 sequence replaced by U+FFFD (a trace must be valid
// JSON whatever bytes a command line holds).
void append_json_string(std::string& out, std::string_view text);

}  // namespace vark

#endif  // VARK_TRACE_H
