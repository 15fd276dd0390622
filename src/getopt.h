// getopt.h: vark's own command-line option scanner, with the interface of the
// C library's getopt_long. The scan position lives in the process-wide
// globals below, so one argument vector is scanned at a time.
//
// This header takes the place of the C library's header of the same name,
// whose macros (no_argument...) would clash with the constants here; a
// translation unit must include only one of the two.
#ifndef VARK_GETOPT_H
#define VARK_GETOPT_H

#if defined(no_argument) || defined(required_argument) || \
    defined(optional_argument)
#error "the C library's getopt header was included before vark's getopt.h"
#endif

namespace vark {

// One long option. A table of them ends with an entry whose name is null.
struct option {
  const char* name;  // without the leading "--"
  int has_arg;       // no_argument, required_argument or optional_argument
  int* flag;         // when set, receives val and the scanner returns 0
  int val;           // the code returned for this option
};

inline constexpr int no_argument = 0;
inline constexpr int required_argument = 1;
inline constexpr int optional_argument = 2;

// Scanner state shared with the caller.
extern int optind;    // next argument to look at; 0 restarts the scan
extern char* optarg;  // argument of the last switch, or the non-switch text
extern int opterr;    // nonzero: diagnostics are printed on standard error
extern int optopt;    // switch that caused the last error (0: long name)

// Scanner core (getopt.cc). Callers use getopt_long; this is the same scan
// with the same contract.
int getopt_scan(int argc, char* const* argv, const char* options,
                const option* long_options, int* opt_index);

// Entry point (getopt1.cc).

// Returns the next switch of argv: its letter or its long entry's val (0 when
// the entry has a flag, which then receives val), 1 for a non-switch argument
// when options begins with "-" (optarg is that argument), '?' after a
// diagnostic, ':' instead of '?' for a missing argument when options (after
// its "-" or "+") begins with ":", and -1 at the end of the switches. optarg
// points into argv or is null. opt_index, when not null, receives the index
// of the long entry that matched. long_options may be null. In the
// reordering mode (options starting with neither "-" nor "+") the elements
// of argv are permuted so that the non-switch arguments come last.
int getopt_long(int argc, char* const* argv, const char* options,
                const option* long_options, int* opt_index);

}  // namespace vark

#endif  // VARK_GETOPT_H
