// main.cc: the driver. It owns the switch table and the process-wide switch
// flags, sequences the whole run (set-up, reading, the varkfile phase, the
// goal phase), passes the switches on to recursive invocations through
// VARKFLAGS, and ends every run through die.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <clocale>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "compdb.h"
#include "dep.h"
#include "filedef.h"
#include "getopt.h"
#include "graph.h"
#include "job.h"
#include "output.h"
#include "rule.h"
#include "trace.h"
#include "variable.h"
#include "vark.h"

// Turns switches, environment and varkfiles into one run that ends through die. A single switch
// table drives both directions: decode_switches stores words through its pointers, and
// define_varkflags reads the same variables back into text for recursive or re-executed processes.
// vark_main fixes the order: import the environment, decode VARKFLAGS and then argv, change
// directory, read the varkfiles, decode VARKFLAGS again and set up the job slots. varkfile_phase
// may then replace the process through reexec, with the restart count carried in the environment;
// otherwise the goal chain runs. Decoded values, goals and directory names live in globals, so
// moving a step changes what later steps see.
extern char** environ;

namespace vark {

// ---------------------------------------------------------------------------
// Module state

// Switches that other modules read. They are set at start-up from the
// command line, VARKFLAGS and the environment (a VARKFLAGS that the
// varkfiles define is decoded once they are read), and a few by special
// targets while reading (.POSIX, .ONESHELL, .SILENT, .IGNORE,
// .NOTPARALLEL, .RECIPEPREFIX); the job code turns job_slots into 0 once
// the token pipe is made, and -t, -q and -n are set aside while the
// varkfiles are rebuilt.
int just_print_flag;
int silent_flag;
int ignore_errors_flag;
int keep_going_flag;
int question_flag;
int touch_flag;
int always_vark_flag;
int env_overrides;
int no_builtin_rules_flag;
int no_builtin_variables_flag;
int warn_undefined_variables_flag;
int check_symlink_flag;
int posix_pedantic;
int one_shell;
int not_parallel;
int group_output_flag;
int progress_flag;
int why_flag;
char cmd_prefix = '\t';
unsigned int job_slots = 1;
unsigned int default_job_slots = 1;
double max_load_average = -1.0;
volatile sig_atomic_t db_level;  // also flipped by SIGUSR1

// Set once at start-up.
const char* program;             // the name for messages
const char* starting_directory;  // after -C
unsigned int varklevel;
stack_limit_pair stack_limit;
variable shell_var;          // SHELL from the environment
file* default_file;          // the record of .DEFAULT
variable* default_goal_var;  // .DEFAULT_GOAL
const char* stdin_varkfile_name;
dev_t stdin_varkfile_dev;
ino_t stdin_varkfile_ino;

// Run state that other modules share.
int rebuilding_varkfiles;  // the varkfiles are the goals now
int clock_skew_detected;
// Read beyond the driver too: only the data-base listing would show some
// of what the run may release or leave out.
int print_data_base_flag;

namespace {

// Switches only the driver reads, set at start-up like the others.
int always_vark_set;  // -B was given (always_vark_flag follows it)
int print_version_flag;
int print_directory_flag;
int inhibit_print_directory_flag;
int debug_flag;
int print_usage_flag;
int default_keep_going_flag;
unsigned int inf_jobs;
double default_load_average = -1.0;
stringlist* db_flags;
stringlist* eval_strings;
stringlist* directories;
stringlist* include_directories;
stringlist* varkfiles;
stringlist* old_files;
stringlist* new_files;
stringlist* verbosity_flags;
stringlist* compile_db_names;
stringlist* graph_names;

// Set once at start-up.
const char* directory_before_chdir;
char* current_directory;  // malloc'd; "" when it could not be read

// A distinct variable defined on the command line; newest first.
struct command_variable {
  command_variable* next;
  struct variable* variable;
};
// Holds records, not text: define_command_variables reads names and values from them later. A
// non-empty list also makes define_varkflags add the reference to the overrides.
command_variable* command_variables;

// Defined near the end of this file.
// Defines VARKFLAGS from the switches in force and returns its value: with
// all, the switches with values and the command-line variables too (else
// the flags only, and VARKFLAGS is exported); with varkfile, without the
// switches that the rebuilding of varkfiles leaves out.
const char* define_varkflags(int all, int varkfile);
// Decodes the switches in the value of the variable envar.
void decode_env_switches(const char* envar, size_t len);
// The banner, once; with "# " in front under -p.
void print_version();
void print_data_base();

// Run state.
dep* goals;
dep* lastgoal;
int entered;          // the "Entering" line is the last one printed
int printed_version;  // the banner was printed
int dying;            // die is running
unsigned int restarts;

// The copy of standard input that a re-execution hands to the new program,
// named in the environment with the process id, which the new program keeps,
// and the copy's device and inode. A shell cannot export the name, and the
// marker is taken out of the environment at once, so that neither a user nor
// a recipe can make vark take a file of theirs for its own copy.
constexpr char stdin_copy_marker[] = "-*-vark-stdin-copy-*-";
struct handed_copy {
  bool given;
  long pid;
  unsigned long long dev, ino;
};
handed_copy handed_stdin_copy;

// Where each -f name stands on the command line: the argument holding it
// and the name's offset in that argument ("-f NAME", "-fNAME", "-sfNAME",
// "--file=NAME"...), index-parallel to varkfiles. A re-execution gives each
// of them the name its file was read under, and nothing else.
struct varkfile_arg {
  const char* arg;
  size_t offset;
};
varkfile_arg* varkfile_args;
size_t varkfile_args_len;

// ---------------------------------------------------------------------------
// The switch table

enum class switch_type : uint8_t {
  flag,
  flag_off,
  string,
  filename,
  positive_int,
  floating,
  ignore
};

// The three void pointers carry no type check; type alone decides the cast. Flags use int,
// positive_int uses unsigned int, floating uses double, and string and filename use a stringlist*
// for the value but plain characters for noarg_value. An entry whose type disagrees with its
// variable still compiles and then reads or writes the wrong size.
struct command_switch {
  int c;  // letter, or a code of 128 and above for long-only
  switch_type type;
  void* value_ptr;
  // When 0, a switch met in VARKFLAGS is still parsed, together with its argument, but has no
  // effect.
  unsigned int env : 1;          // honoured from VARKFLAGS
  unsigned int toenv : 1;        // written into VARKFLAGS
  unsigned int no_varkfile : 1;  // left out while varkfiles are rebuilt
  const void* noarg_value;       // set: the argument is optional
  // A value equal to this one is left out of VARKFLAGS. When null, a flag is written whenever it
  // is on.
  const void* default_value;
  const char* long_name;
};

const command_switch switches[] = {
    {'b', switch_type::ignore, nullptr, 0, 0, 0, nullptr, nullptr, nullptr},
    {'B', switch_type::flag, &always_vark_set, 1, 1, 0, nullptr, nullptr,
     "always-vark"},
    {'C', switch_type::filename, &directories, 0, 0, 0, nullptr, nullptr,
     "directory"},
    {'d', switch_type::flag, &debug_flag, 1, 1, 0, nullptr, nullptr, nullptr},
    {128, switch_type::string, &db_flags, 1, 1, 0, "basic", nullptr, "debug"},
    {'e', switch_type::flag, &env_overrides, 1, 1, 0, nullptr, nullptr,
     "environment-overrides"},
    {'f', switch_type::filename, &varkfiles, 0, 0, 0, nullptr, nullptr, "file"},
    {'h', switch_type::flag, &print_usage_flag, 0, 0, 0, nullptr, nullptr,
     "help"},
    {'i', switch_type::flag, &ignore_errors_flag, 1, 1, 0, nullptr, nullptr,
     "ignore-errors"},
    {'I', switch_type::filename, &include_directories, 1, 1, 0, nullptr,
     nullptr, "include-dir"},
    {'j', switch_type::positive_int, &job_slots, 1, 1, 0, &inf_jobs,
     &default_job_slots, "jobs"},
    {129, switch_type::string, &jobserver_fds, 1, 1, 0, nullptr, nullptr,
     "jobserver-fds"},
    {'k', switch_type::flag, &keep_going_flag, 1, 1, 0, nullptr,
     &default_keep_going_flag, "keep-going"},
    {'l', switch_type::floating, &max_load_average, 1, 1, 0,
     &default_load_average, &default_load_average, "load-average"},
    {'L', switch_type::flag, &check_symlink_flag, 1, 1, 0, nullptr, nullptr,
     "check-symlink-times"},
    {'m', switch_type::ignore, nullptr, 0, 0, 0, nullptr, nullptr, nullptr},
    {'n', switch_type::flag, &just_print_flag, 1, 1, 1, nullptr, nullptr,
     "just-print"},
    {'o', switch_type::filename, &old_files, 0, 0, 0, nullptr, nullptr,
     "old-file"},
    {'p', switch_type::flag, &print_data_base_flag, 1, 1, 0, nullptr, nullptr,
     "print-data-base"},
    {'q', switch_type::flag, &question_flag, 1, 1, 1, nullptr, nullptr,
     "question"},
    {'r', switch_type::flag, &no_builtin_rules_flag, 1, 1, 0, nullptr, nullptr,
     "no-builtin-rules"},
    {'R', switch_type::flag, &no_builtin_variables_flag, 1, 1, 0, nullptr,
     nullptr, "no-builtin-variables"},
    {'s', switch_type::flag, &silent_flag, 1, 1, 0, nullptr, nullptr, "silent"},
    {'S', switch_type::flag_off, &keep_going_flag, 1, 1, 0, nullptr,
     &default_keep_going_flag, "no-keep-going"},
    {'t', switch_type::flag, &touch_flag, 1, 1, 1, nullptr, nullptr, "touch"},
    {'v', switch_type::flag, &print_version_flag, 1, 1, 0, nullptr, nullptr,
     "version"},
    {130, switch_type::string, &verbosity_flags, 1, 1, 0, nullptr, nullptr,
     "verbosity"},
    {'w', switch_type::flag, &print_directory_flag, 1, 1, 0, nullptr, nullptr,
     "print-directory"},
    {131, switch_type::flag, &inhibit_print_directory_flag, 1, 1, 0, nullptr,
     nullptr, "no-print-directory"},
    {'W', switch_type::filename, &new_files, 0, 0, 0, nullptr, nullptr,
     "what-if"},
    {132, switch_type::flag, &warn_undefined_variables_flag, 1, 1, 0, nullptr,
     nullptr, "warn-undefined-variables"},
    {133, switch_type::string, &eval_strings, 1, 0, 0, nullptr, nullptr,
     "eval"},
    {134, switch_type::filename, &trace_files, 1, 1, 0, nullptr, nullptr,
     "trace"},
    // Left out while the varkfiles are rebuilt: their recipes run for real.
    {135, switch_type::filename, &compile_db_names, 1, 1, 1,
     "compile_commands.json", nullptr, "compile-db"},
    // Never passed on: the graph of a recursive invocation would land on
    // the same output as its parent's.
    {136, switch_type::filename, &graph_names, 0, 0, 0, "-", nullptr, "graph"},
    {137, switch_type::flag, &group_output_flag, 1, 1, 0, nullptr, nullptr,
     "group-output"},
    {138, switch_type::flag, &progress_flag, 1, 1, 0, nullptr, nullptr,
     "progress"},
    {139, switch_type::flag, &why_flag, 1, 1, 0, nullptr, nullptr, "why"},
};
constexpr size_t num_switches = sizeof switches / sizeof switches[0];

// An alias carries the code of a table entry, so decoding sees no difference. Its argument kind
// has to match that entry: a string switch with no noarg_value, for example, must be
// required_argument, because decode_switches would otherwise meet a null optarg with nothing to
// put in its place.
const option long_option_aliases[] = {
    {"quiet", no_argument, nullptr, 's'},
    {"stop", no_argument, nullptr, 'S'},
    {"new-file", required_argument, nullptr, 'W'},
    {"assume-new", required_argument, nullptr, 'W'},
    {"assume-old", required_argument, nullptr, 'o'},
    {"max-load", optional_argument, nullptr, 'l'},
    {"dry-run", no_argument, nullptr, 'n'},
    {"recon", no_argument, nullptr, 'n'},
    {"varkfile", required_argument, nullptr, 'f'},
};
constexpr size_t num_aliases =
    sizeof long_option_aliases / sizeof long_option_aliases[0];

const char* const usage[] = {
    N_("Options:\n"),
    N_("  -b, -m                      Ignored for compatibility.\n"),
    N_("  -B, --always-vark           Unconditionally vark all targets.\n"),
    N_("  -C DIRECTORY, --directory=DIRECTORY\n                              "
       "Change to DIRECTORY before doing anything.\n"),
    N_("  -d                          Print lots of debugging information.\n"),
    N_("  --debug[=FLAGS]             Print various types of debugging "
       "information.\n"),
    N_("  -e, --environment-overrides\n                              "
       "Environment variables override varkfiles.\n"),
    N_("  --eval=STRING               Evaluate STRING as a varkfile "
       "statement.\n"),
    N_("  -f FILE, --file=FILE, --varkfile=FILE\n                              "
       "Read FILE as a varkfile.\n"),
    N_("  -h, --help                  Print this message and exit.\n"),
    N_("  -i, --ignore-errors         Ignore errors from recipes.\n"),
    N_("  -I DIRECTORY, --include-dir=DIRECTORY\n                              "
       "Search DIRECTORY for included varkfiles.\n"),
    N_("  -j [N], --jobs[=N]          Allow N jobs at once; infinite jobs with "
       "no arg.\n"),
    N_("  -k, --keep-going            Keep going when some targets can't be "
       "made.\n"),
    N_("  -l [N], --load-average[=N], --max-load[=N]\n                         "
       "     Don't start multiple jobs unless load is below N.\n"),
    N_("  -L, --check-symlink-times   Use the latest mtime between symlinks "
       "and target.\n"),
    N_("  -n, --just-print, --dry-run, --recon\n                              "
       "Don't actually run any recipe; just print them.\n"),
    N_("  -o FILE, --old-file=FILE, --assume-old=FILE\n                        "
       "      Consider FILE to be very old and don't revark it.\n"),
    N_("  -p, --print-data-base       Print vark's internal database.\n"),
    N_("  -q, --question              Run no recipe; exit status says if up to "
       "date.\n"),
    N_("  -r, --no-builtin-rules      Disable the built-in implicit rules.\n"),
    N_("  -R, --no-builtin-variables  Disable the built-in variable "
       "settings.\n"),
    N_("  -s, --silent, --quiet       Don't echo recipes.\n"),
    N_("  -S, --no-keep-going, --stop\n                              Turns off "
       "-k.\n"),
    N_("  -t, --touch                 Touch targets instead of revarking "
       "them.\n"),
    N_("  -v, --version               Print the version number of vark and "
       "exit.\n"),
    N_("  -w, --print-directory       Print the current directory.\n"),
    N_("  --no-print-directory        Turn off -w, even if it was turned on "
       "implicitly.\n"),
    N_("  -W FILE, --what-if=FILE, --new-file=FILE, --assume-new=FILE\n        "
       "                      Consider FILE to be infinitely new.\n"),
    N_("  --warn-undefined-variables  Warn when an undefined variable is "
       "referenced.\n"),
    N_("  --trace=FILE                Write a timeline of the build to "
       "FILE.\n"),
    N_("  --compile-db[=FILE]         Record compiler calls in FILE instead of "
       "building.\n"),
    N_("  --graph[=FILE]              Write the dependency graph in dot form "
       "instead\n                              of building; not passed to "
       "recursive varks.\n"),
    N_("  --group-output              Print the output of each parallel job in "
       "one piece.\n"),
    N_("  --progress                  Keep a progress line at the bottom of a "
       "terminal.\n"),
    N_("  --why                       Say why each target is rebuilt.\n"),
};

// Built once by init_switches: "-" followed by a letter (and colons) per
// lettered switch, and the long-option table followed by the aliases.
char options[1 + num_switches * 3 + 1];
// Room for the table, the aliases and the all-null entry that getopt_long needs to find the end.
option long_options[num_switches + num_aliases + 1];

bool short_option(int c) { return c <= 127; }

void init_switches() {
  // decode_switches calls this on each run, and a filled options string shows that the tables are
  // ready.
  if (options[0] != '\0') return;
  // The leading "-" makes getopt_long hand back non-switch words in place, as code 1, instead of
  // moving them to the end. Goals and definitions are thus handled in the order they were typed.
  char* p = options;
  *p++ = '-';
  size_t i = 0;
  for (const command_switch& cs : switches) {
    // getopt_long takes a null name as the end of its table, so a switch with only a letter gets
    // an empty name to keep the later entries reachable.
    long_options[i].name = cs.long_name != nullptr ? cs.long_name : "";
    long_options[i].flag = nullptr;
    long_options[i].val = cs.c;
    if (short_option(cs.c)) *p++ = static_cast<char>(cs.c);
    switch (cs.type) {
      case switch_type::flag:
      case switch_type::flag_off:
      case switch_type::ignore:
        long_options[i].has_arg = no_argument;
        break;
      default:
        // One colon means a required argument and two an optional one: f gives "f:" and j gives
        // "j::". That is at most three characters per switch, which is what the size of options
        // allows for.
        if (short_option(cs.c)) *p++ = ':';
        if (cs.noarg_value != nullptr) {
          if (short_option(cs.c)) *p++ = ':';
          long_options[i].has_arg = optional_argument;
        } else {
          long_options[i].has_arg = required_argument;
        }
        break;
    }
    ++i;
  }
  *p = '\0';
  for (const option& alias : long_option_aliases) long_options[i++] = alias;
  long_options[i] = option{nullptr, 0, nullptr, 0};
}

// ---------------------------------------------------------------------------
// Decoding switches and non-switch arguments

void stringlist_append(stringlist** slp, const char* value) {
  // Appends the pointer itself, so value must outlive the list. The array is kept null-terminated,
  // which lets vark_main pass it on as a plain vector; one slot is therefore always reserved. With
  // max 5, four values fit, and the fifth append finds idx at 4 and grows the array to 10.
  stringlist* sl = *slp;
  if (sl == nullptr) {
    sl = static_cast<stringlist*>(xmalloc(sizeof(stringlist)));
    sl->max = 5;
    sl->idx = 0;
    sl->list = static_cast<const char**>(xmalloc(5 * sizeof(char*)));
    *slp = sl;
  } else if (sl->idx == sl->max - 1) {
    if (sl->max > UINT32_MAX - 5) out_of_memory();
    sl->max += 5;
    sl->list = static_cast<const char**>(
        xrealloc(sl->list, size_mul(sl->max, sizeof(char*))));
  }
  sl->list[sl->idx++] = value;
  sl->list[sl->idx] = nullptr;
}

// The leading decimal number of text, saturating at UINT_MAX.
unsigned int leading_number(const char* text) {
  // The accumulator is wider than the result, so multiplying a value within the 32-bit limit by
  // ten cannot wrap before the check. "12abc" gives 12, "4294967296" gives UINT32_MAX, and text
  // that starts with no digit gives 0.
  unsigned long long n = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    n = n * 10 + static_cast<unsigned>(*text - '0');
    if (n > UINT32_MAX) return UINT32_MAX;
  }
  return static_cast<unsigned int>(n);
}

// The number of a positive_int switch: all decimal digits, at least 1 and
// no larger than an unsigned int holds.
bool positive_count(const char* text, unsigned int* value) {
  if (*text == '\0') return false;
  unsigned long long n = 0;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
    n = n * 10 + static_cast<unsigned>(*text - '0');
    if (n > UINT_MAX) return false;
  }
  if (n < 1) return false;
  *value = static_cast<unsigned int>(n);
  return true;
}

// An empty text counts as all digits, so a caller that needs a number has to test for emptiness
// itself, as the -j case does.
bool all_digits(const char* text) {
  for (; *text != '\0'; ++text)
    if (*text < '0' || *text > '9') return false;
  return true;
}

// The command-line file name cleaned up: "~" expanded, leading "./" (and the
// slashes after it) dropped, cached.
const char* expand_command_line_file(const char* name) {
  if (name[0] == '\0')
    fatal(nullptr, "%s", _("empty string invalid as file name"));
  char* expanded = nullptr;
  if (name[0] == '~') {
    expanded = tilde_expand(name);
    if (expanded != nullptr && expanded[0] != '\0') name = expanded;
  }
  // The test on the third character keeps a bare "./" whole, since dropping it would leave no
  // name. "./a.c" and ".//a.c" both become "a.c".
  while (name[0] == '.' && name[1] == '/' && name[2] != '\0') {
    name += 2;
    while (name[0] == '/') ++name;
  }
  // Reached by names such as ".//", where removing the prefix and the extra slash leaves nothing;
  // the current directory is then meant.
  if (name[0] == '\0') name = "./";
  // name may still point into expanded, so the cached copy has to be made before expanded is
  // freed.
  const char* cached = strcache_add(name);
  free(expanded);
  return cached;
}

// A word is first tried as a variable definition and only then taken as a goal. Words from
// VARKFLAGS (env set) can define variables but never add goals, and a lone "-" is ignored in both
// cases.
void handle_non_switch_argument(char* arg, int env) {
  if (arg[0] == '-' && arg[1] == '\0') return;
  variable* v = try_variable_definition(nullptr, arg, o_command, 0);
  if (v != nullptr) {
    // Giving the same variable twice, or meeting it in both VARKFLAGS and argv, can lead to a
    // record that is already listed. One entry is enough, because the value is read from the
    // record when the override text is built.
    for (command_variable* cv = command_variables; cv != nullptr; cv = cv->next)
      if (cv->variable == v) return;
    auto* cv =
        static_cast<command_variable*>(xmalloc(sizeof(command_variable)));
    cv->variable = v;
    cv->next = command_variables;
    command_variables = cv;
    return;
  }
  if (env) return;

  file* f = enter_file(expand_command_line_file(arg));
  f->cmd_target = 1;
  dep* d = alloc_dep();
  d->file = f;
  if (goals == nullptr)
    goals = d;
  else
    lastgoal->next = d;
  lastgoal = d;

  // VARKCMDGOALS is rebuilt with each goal, in command-line order: after "all" and "install" it
  // reads "all install". It uses the cleaned-up file name, so "./all" also appears as "all".
  variable* gv = lookup_variable("VARKCMDGOALS", 12);
  std::string value;
  if (gv != nullptr) {
    value = gv->value;
    value += ' ';
  }
  value += f->name;
  define_variable("VARKCMDGOALS", 12, value.c_str(), o_default, 0);
}

void print_usage(int bad) {
  if (print_version_flag) print_version();
  FILE* usageto = bad ? stderr : stdout;
  fprintf(usageto, _("Usage: %s [options] [target] ...\n"), program);
  for (const char* entry : usage) fputs(_(entry), usageto);
  fprintf(usageto, _("\nThis program built for %s\n"), vark_host);
  fflush(usageto);
}

char* allocated_cwd();

// name made absolute against the working directory (unchanged when that
// cannot be read), cached.
const char* absolute_file_name(const char* name) {
  if (name[0] == '/') return name;
  char* cwd = allocated_cwd();
  if (cwd == nullptr) return name;
  const char* absolute = strcache_add(concat(3, cwd, "/", name));
  free(cwd);
  return absolute;
}

void decode_switches(int argc, char** argv, int env) {
  int bad = 0;
  init_switches();
  opterr = !env;
  optind = 0;
  while (optind < argc) {
    int c = getopt_long(argc, argv, options, long_options, nullptr);
    if (c == -1) break;
    if (c == 1) {
      handle_non_switch_argument(optarg, env);
      continue;
    }
    if (c == '?' || c == ':') {
      bad = 1;
      continue;
    }
    const command_switch* cs = nullptr;
    for (const command_switch& s : switches)
      if (s.c == c) cs = &s;
    if (cs == nullptr) continue;
    int doit = !env || cs->env;
    switch (cs->type) {
      case switch_type::ignore:
        break;
      case switch_type::flag:
      case switch_type::flag_off:
        if (doit)
          *static_cast<int*>(cs->value_ptr) = cs->type == switch_type::flag;
        break;
      case switch_type::string:
      case switch_type::filename: {
        if (!doit) break;
        const char* value = optarg;
        if (value == nullptr) {
          value = xstrdup(static_cast<const char*>(cs->noarg_value));
        } else if (*value == '\0') {
          char buf[2] = {static_cast<char>(cs->c), '\0'};
          error(nullptr,
                _("the `%s%s' option requires a non-empty string argument"),
                short_option(cs->c) ? "-" : "--",
                short_option(cs->c) ? buf : cs->long_name);
          bad = 1;
        }
        // An empty file name on the command line stops the run there,
        // without the usage text; from VARKFLAGS it is only reported.
        if (cs->type == switch_type::filename && (*value != '\0' || !env))
          value = expand_command_line_file(value);
        // Recursive invocations write the trace from other directories.
        if (cs->value_ptr == &trace_files && *value != '\0')
          value = absolute_file_name(value);
        stringlist_append(static_cast<stringlist**>(cs->value_ptr), value);
        if (cs->c == 'f' && !env && optarg != nullptr) {
          varkfile_args = static_cast<varkfile_arg*>(xrealloc(
              varkfile_args,
              size_mul(size_add(varkfile_args_len, 1), sizeof(varkfile_arg))));
          const char* arg = argv[optind - 1];
          varkfile_args[varkfile_args_len++] = {
              arg, static_cast<size_t>(optarg - arg)};
        }
        break;
      }
      case switch_type::positive_int: {
        if (optarg == nullptr && optind < argc && argv[optind] != nullptr &&
            all_digits(argv[optind]))
          optarg = argv[optind++];
        if (!doit) break;
        if (optarg != nullptr) {
          unsigned int n;
          if (!positive_count(optarg, &n)) {
            error(nullptr,
                  _("the `-%c' option requires a positive integral argument"),
                  cs->c);
            bad = 1;
          } else {
            *static_cast<unsigned int*>(cs->value_ptr) = n;
          }
        } else {
          *static_cast<unsigned int*>(cs->value_ptr) =
              *static_cast<const unsigned int*>(cs->noarg_value);
        }
        break;
      }
      case switch_type::floating:
        if (optarg == nullptr && optind < argc && argv[optind] != nullptr &&
            ((argv[optind][0] >= '0' && argv[optind][0] <= '9') ||
             argv[optind][0] == '.'))
          optarg = argv[optind++];
        if (doit)
          *static_cast<double*>(cs->value_ptr) =
              optarg != nullptr ? strtod(optarg, nullptr)
                                : *static_cast<const double*>(cs->noarg_value);
        break;
    }
  }
  // Arguments after "--" are never switches.
  while (optind < argc) handle_non_switch_argument(argv[optind++], env);

  if (!env && (bad || print_usage_flag)) {
    print_usage(bad);
    die(bad ? 2 : 0);
  }
}

// Appends text escaped for VARKFLAGS: "$" doubled, blanks and backslashes
// preceded by a backslash.
void quote_for_env(std::string& out, const char* text) {
  for (; *text != '\0'; ++text) {
    if (*text == '$')
      out += '$';
    else if (is_blank(*text) || *text == '\\')
      out += '\\';
    out += *text;
  }
}

// ---------------------------------------------------------------------------
// Debug levels and directory logging

void decode_debug_flags() {
  int level = debug_flag ? DEBUG_ALL : DEBUG_NONE;
  if (db_flags == nullptr) {
    db_level = level;
    return;
  }
  // Only the first letter of each word counts, and words end at a comma or a space, so
  // "basic,jobs" and "b j" give the same level. The levels of all words add up on top of -d, and
  // i, m and v bring the basic level with them.
  for (unsigned int i = 0; i < db_flags->idx; ++i) {
    const char* p = db_flags->list[i];
    for (;;) {
      switch (tolower(static_cast<unsigned char>(*p))) {
        case 'a':
          level |= DEBUG_ALL;
          break;
        case 'b':
          level |= DEBUG_BASIC;
          break;
        case 'i':
          level |= DEBUG_BASIC | DEBUG_IMPLICIT;
          break;
        case 'j':
          level |= DEBUG_JOBS;
          break;
        case 'm':
          level |= DEBUG_BASIC | DEBUG_VARKFILES;
          break;
        case 'v':
          level |= DEBUG_BASIC | DEBUG_VERBOSE;
          break;
        default:
          fatal(nullptr, _("unknown debug level specification `%s'"), p);
      }
      while (*p != '\0' && *p != ',' && *p != ' ') ++p;
      if (*p == '\0') break;
      ++p;
    }
  }
  // Stored once at the end, because a signal handler and the ISDB tests read db_level and should
  // not meet a half-built value.
  db_level = level;
}

void debug_signal_handler(int) {
  // Switches debugging between off and basic while the program runs. A richer level chosen with
  // --debug does not come back after being switched off. The handler touches nothing but a
  // sig_atomic_t.
  db_level = db_level ? DEBUG_NONE : DEBUG_BASIC;
}

// ---------------------------------------------------------------------------
// Start-up helpers

// Descriptors 0, 1 and 2 are opened on /dev/null when closed, so that no
// varkfile or archive opened later can become standard output or error.
void open_standard_descriptors() {
  // open returns the lowest free descriptor, so going upwards from 0 normally yields fd itself and
  // nothing needs moving. The dup2 covers the case where another number comes back.
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int nfd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (nfd != fd && nfd >= 0) {
        dup2(nfd, fd);
        close(nfd);
      }
    }
}

// A set-id start drops to the real ids for good before anything is read.
void drop_privileges() {
  // The group goes first, because giving up the user id can take away the right to change groups.
  // Setting the saved id as well makes the change permanent. A failure ends the process at once,
  // before any output or exit handler has been set up.
  if (getgid() != getegid() && setresgid(getgid(), getgid(), getgid()) != 0)
    _exit(2);
  if (getuid() != geteuid() && setresuid(getuid(), getuid(), getuid()) != 0)
    _exit(2);
}

void raise_stack_limit() {
  struct rlimit rlim;
  // Raises the soft limit to the hard one and keeps the old pair in stack_limit. A stored cur of 0
  // says that no raise was attempted, so zero must not be read as a limit.
  if (getrlimit(RLIMIT_STACK, &rlim) == 0 && rlim.rlim_cur != 0 &&
      rlim.rlim_cur < rlim.rlim_max) {
    stack_limit.cur = rlim.rlim_cur;
    stack_limit.max = rlim.rlim_max;
    rlim.rlim_cur = rlim.rlim_max;
    setrlimit(RLIMIT_STACK, &rlim);
  } else {
    stack_limit.cur = 0;
  }
}

// The working directory as an allocated text, or null.
char* allocated_cwd() {
  size_t size = 256;
  for (;;) {
    char* buf = static_cast<char*>(xmalloc(size));
    if (getcwd(buf, size) != nullptr) return buf;
    // free may change errno, so the code is kept aside and put back for the caller, which reports
    // it through perror_with_name. ERANGE only means the buffer was too small, and the loop goes
    // on with 512, 1024 and so on.
    int e = errno;
    free(buf);
    if (e != ERANGE) {
      errno = e;
      return nullptr;
    }
    size = size_mul(size, 2);
  }
}

void initialize_global_hash_tables() {
  init_hash_global_variable_set();
  strcache_init();
  init_hash_files();
  hash_init_directories();
}

void define_special_variables() {
  define_variable(".VARIABLES", 10, "", o_default, 0)->special = 1;
  define_variable(".RECIPEPREFIX", 13, "", o_default, 0)->special = 1;
  define_variable(".SHELLFLAGS", 11, "-c", o_default, 0);
  define_variable(".FEATURES", 9,
                  "target-specific order-only second-expansion else-if "
                  "shortest-stem undefine archives jobserver check-symlink",
                  o_default, 0);
}

void import_environment(char** envp) {
  for (char** ep = envp; *ep != nullptr; ++ep) {
    const char* entry = *ep;
    const char* eq = strchr(entry, '=');
    // A malformed entry (no "=", or an empty name) is skipped.
    if (eq == nullptr || eq == entry) continue;
    size_t len = static_cast<size_t>(eq - entry);
    if (len == sizeof stdin_copy_marker - 1 &&
        memcmp(entry, stdin_copy_marker, len) == 0)
      continue;
    variable* v = define_variable(entry, len, eq + 1, o_env, 1);
    v->export_ = v_export;
    if (len == 5 && memcmp(entry, "SHELL", 5) == 0) {
      v->export_ = v_noexport;
      shell_var.name = xstrdup("SHELL");
      shell_var.length = 5;
      shell_var.value = xstrdup(eq + 1);
    }
    if (len == 13 && memcmp(entry, "VARK_RESTARTS", 13) == 0) {
      v->export_ = v_noexport;
      restarts = leading_number(eq + 1);
    }
  }
  if (const char* marker = getenv(stdin_copy_marker)) {
    handed_copy& h = handed_stdin_copy;
    h.given = sscanf(marker, "%ld %llu %llu", &h.pid, &h.dev, &h.ino) == 3;
    unsetenv(stdin_copy_marker);
  }
}

void define_command_variables() {
  if (command_variables == nullptr) return;
  std::string text;
  for (command_variable* cv = command_variables; cv != nullptr; cv = cv->next) {
    variable* v = cv->variable;
    if (!text.empty()) text += ' ';
    quote_for_env(text, v->name);
    if (!v->recursive) text += ':';
    text += '=';
    quote_for_env(text, v->value);
  }
  define_variable("-*-command-variables-*-", 23, text.c_str(), o_automatic, 0);
  // VARKOVERRIDES only refers to the text, so a varkfile that empties it stops the overrides from
  // being passed on, without touching the text. With posix_pedantic set, define_varkflags refers
  // to the inner variable instead.
  define_variable("VARKOVERRIDES", 13, "${-*-command-variables-*-}", o_env, 1);
}

// Copies standard input into a temporary varkfile for every "-f -".
void read_stdin_varkfile() {
  if (varkfiles == nullptr) return;
  for (unsigned int i = 0; i < varkfiles->idx; ++i) {
    if (strcmp(varkfiles->list[i], "-") != 0) continue;
    // Standard input can be read through only once, so a second "-" could not get any text.
    if (stdin_varkfile_name != nullptr)
      fatal(nullptr, "%s", _("Varkfile from standard input specified twice."));
    const char* dir = getenv("TMPDIR");
    if (dir == nullptr || *dir == '\0') dir = "/var/tmp/";
    std::string name = dir;
    if (name.back() != '/') name += '/';
    name += "VkXXXXXX";
    // mkstemp writes the chosen name into its argument, so it needs a writable copy, which then
    // lives on as stdin_varkfile_name.
    char* tmpl = xstrdup(name.c_str());
    int fd = mkstemp(tmpl);
    if (fd < 0) pfatal_with_name(_("fopen (temporary file)"));
    stdin_varkfile_name = tmpl;
    char buf[2048];
    for (;;) {
      ssize_t n = eintr_loop([&] { return read(0, buf, sizeof buf); });
      if (n <= 0) break;
      ssize_t off = 0;
      // write may take fewer bytes than it was given; off moves on until the whole block is
      // stored. With 2048 bytes read and 1000 written, the next call offers the remaining 1048.
      while (off < n) {
        ssize_t w = eintr_loop([&] { return write(fd, buf + off, n - off); });
        if (w <= 0) pfatal_with_name(_("fwrite (temporary file)"));
        off += w;
      }
    }
    struct stat st;
    if (fstat(fd, &st) == 0) {
      stdin_varkfile_dev = st.st_dev;
      stdin_varkfile_ino = st.st_ino;
    }
    close(fd);
    const char* cached = strcache_add(tmpl);
    // From here on the list holds the real file name, which is also what reexec puts in place of
    // "-" on the new command line.
    varkfiles->list[i] = cached;
    file* f = enter_file(cached);
    // Marked as already updated with success, so the varkfile phase does not look for a rule to
    // build the temporary file.
    f->updated = 1;
    f->update_status = 0;
    f->command_state = cs_finished;
    f->intermediate = 0;
    f->dontcare = 0;
  }
}

// After a re-execution the copy of standard input arrives as a -f name;
// this process owns it, and removes it on its way out, only when the
// marker names this very process and that file.
void adopt_stdin_varkfile() {
  const handed_copy& h = handed_stdin_copy;
  if (!h.given || h.pid != static_cast<long>(getpid()) || varkfiles == nullptr)
    return;
  for (unsigned int i = 0; i < varkfiles->idx; ++i) {
    struct stat st;
    if (lstat(varkfiles->list[i], &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<unsigned long long>(st.st_dev) != h.dev ||
        static_cast<unsigned long long>(st.st_ino) != h.ino)
      continue;
    stdin_varkfile_name = varkfiles->list[i];
    stdin_varkfile_dev = st.st_dev;
    stdin_varkfile_ino = st.st_ino;
    return;
  }
}

void evaluate_eval_strings() {
  if (eval_strings == nullptr) return;
  std::string flags;
  for (unsigned int i = 0; i < eval_strings->idx; ++i) {
    // The evaluator works on a scratch copy, since the original text is still needed below and
    // must come through unchanged.
    char* copy = xstrdup(eval_strings->list[i]);
    eval_buffer(copy);
    free(copy);
    if (!flags.empty()) flags += ' ';
    flags += "--eval=";
    quote_for_env(flags, eval_strings->list[i]);
  }
  // define_varkflags refers to this variable by name, which is why the eval entry in the switch
  // table is not written to VARKFLAGS directly.
  define_variable("-*-eval-flags-*-", 16, flags.c_str(), o_automatic, 0);
}

// The values of a name switch made absolute against the current directory
// (left as they are when it is unknown), so that each names the same file
// after -C and in recursive invocations; "-" stays standard output.
// Returns the last value, the one that counts.
const char* absolute_names(stringlist* sl) {
  for (unsigned int i = 0; i < sl->idx; ++i) {
    const char* name = sl->list[i];
    if (name[0] != '/' && strcmp(name, "-") != 0 &&
        current_directory[0] != '\0')
      sl->list[i] = strcache_add(concat(3, current_directory, "/", name));
  }
  return sl->list[sl->idx - 1];
}

// --compile-db and --graph walk the goals as -n does, and never touch or
// question (--compile-db walks as -B too, from the goal phase on). A graph
// on standard output is all that goes there: as under -s, no recipe is
// echoed and no directory logged.
void set_up_walk_modes() {
  if (compile_db_names != nullptr)
    compile_db_path = absolute_names(compile_db_names);
  if (graph_names != nullptr) graph_path = absolute_names(graph_names);
  if (compile_db_path == nullptr && graph_path == nullptr) return;
  just_print_flag = 1;
  touch_flag = 0;
  question_flag = 0;
  if (graph_path != nullptr && strcmp(graph_path, "-") == 0) silent_flag = 1;
}

void enter_old_and_new_files(stringlist* list, file_timestamp mtime,
                             bool finished) {
  if (list == nullptr) return;
  for (unsigned int i = 0; i < list->idx; ++i) {
    // Both time fields are set, so the file does not look as if it changed during the run. Old
    // files are also marked finished and are not rebuilt; new files only get the new time and can
    // still go through an update.
    file* f = enter_file(strcache_add(list->list[i]));
    f->last_mtime = f->mtime_before_update = mtime;
    if (finished) {
      f->updated = 1;
      f->update_status = 0;
      f->command_state = cs_finished;
    }
  }
}

// ---------------------------------------------------------------------------
// The varkfile phase and re-execution

[[noreturn]] void reexec(char** argv) {
  progress_end();
  remove_intermediates(0);
  if (print_data_base_flag) print_data_base();
  log_working_directory(0);
  clean_jobserver(0);

  // Give the -f options the names their files were read under, so that the
  // new process reads the same files (the copy of standard input above all).
  int argc = 0;
  while (argv[argc] != nullptr) ++argc;
  char** nargv = static_cast<char**>(
      xmalloc(size_mul(static_cast<size_t>(argc) + 3, sizeof(char*))));
  for (int i = 0; i < argc; ++i) nargv[i] = argv[i];
  for (size_t j = 0;
       varkfiles != nullptr && j < varkfiles->idx && j < varkfile_args_len; ++j)
    for (int i = 1; i < argc; ++i) {
      if (argv[i] != varkfile_args[j].arg) continue;
      std::string arg(argv[i], varkfile_args[j].offset);
      arg += varkfiles->list[j];
      nargv[i] = xstrdup(arg.c_str());
      break;
    }
  // The copy of standard input is also named as an old file, so that the
  // new process does not try to rebuild it. The switch goes first, where it
  // is always read as a switch: at the end it could follow a "--" and be
  // taken for a goal. A later re-execution finds it there already.
  int nargc = argc;
  if (stdin_varkfile_name != nullptr && argc > 0) {
    char* old = xstrdup(concat(2, "-o", stdin_varkfile_name));
    if (argc < 2 || strcmp(argv[1], old) != 0) {
      memmove(nargv + 2, nargv + 1,
              static_cast<size_t>(argc - 1) * sizeof(char*));
      nargv[1] = old;
      ++nargc;
    }
  }
  nargv[nargc] = nullptr;

  // The new process applies the -C switches again, so it has to start where this one did; a
  // relative "-C sub" would otherwise look for sub inside sub.
  if (directories != nullptr && directories->idx > 0) {
    if (directory_before_chdir == nullptr ||
        chdir(directory_before_chdir) < 0) {
      if (directory_before_chdir != nullptr) perror_with_name("chdir", "");
      fatal(nullptr, "%s", _("Couldn't change back to original directory."));
    }
  }
  ++restarts;

  // The new process gets every switch this one has, those left out while
  // varkfiles are rebuilt included: a -n, -q or -t that reached this process
  // only through VARKFLAGS must still hold for its goals after the restart.
  const char* flags = define_varkflags(1, 0);
  putenv(xstrdup(concat(2, "VARKFLAGS=", flags)));
  if (stdin_varkfile_name != nullptr) {
    char marker[sizeof stdin_copy_marker + 3 * 24];
    snprintf(marker, sizeof marker, "%s=%ld %llu %llu", stdin_copy_marker,
             static_cast<long>(getpid()),
             static_cast<unsigned long long>(stdin_varkfile_dev),
             static_cast<unsigned long long>(stdin_varkfile_ino));
    putenv(xstrdup(marker));
  }

  if (ISDB(DEBUG_BASIC)) {
    printf(_("Re-executing[%u]:"), restarts);
    for (int i = 0; nargv[i] != nullptr; ++i) printf(" %s", nargv[i]);
    putchar('\n');
  }

  char buf[64];
  for (char** ep = environ; *ep != nullptr; ++ep) {
    if (strncmp(*ep, "VARKLEVEL=", 10) == 0) {
      snprintf(buf, sizeof buf, "%s=%u", "VARKLEVEL", varklevel);
      *ep = xstrdup(buf);
    } else if (strncmp(*ep, "VARK_RESTARTS=", 14) == 0) {
      snprintf(buf, sizeof buf, "VARK_RESTARTS=%u", restarts);
      *ep = xstrdup(buf);
      restarts = 0;
    }
  }
  if (restarts != 0) {
    snprintf(buf, sizeof buf, "VARK_RESTARTS=%u", restarts);
    putenv(xstrdup(buf));
  }
  trace_finish(false);
  fflush(stdout);
  fflush(stderr);
  // A signal recorded since the last safe point must end this run: the new
  // program would never learn of it. From the last look on the fatal
  // signals are held off, and one sent during the exec stays pending for
  // the new program, which takes it once its handler is in place.
  block_sigs();
  if (fatal_signal_arrived()) {
    unblock_sigs();
    handle_pending_fatal_signal();
  }
  if (job_rfd >= 0) close(job_rfd);
  exec_command(nargv, environ);
}

// Brings the varkfiles up to date; re-executes when one of them changed.
// Returns the status the varkfile phase contributes.
int varkfile_phase(dep** read_varkfiles, char** argv) {
  int varkfile_status = 0;
  int orig_db_level = db_level;
  // Debug output is muted here unless varkfile debugging was asked for; the saved level returns
  // before the goals are updated. The mute also covers the message in reexec.
  if (!ISDB(DEBUG_VARKFILES)) db_level = 0;
  if (ISDB(DEBUG_BASIC)) {
    printf("%s", _("Updating varkfiles....\n"));
    fflush(stdout);
  }

  size_t count = 0;
  for (dep* d = *read_varkfiles; d != nullptr; d = d->next) ++count;
  file_timestamp* mtimes = static_cast<file_timestamp*>(
      xmalloc(size_mul(count + 1, sizeof(file_timestamp))));
  size_t n = 0;
  dep* last = nullptr;
  for (dep* d = *read_varkfiles; d != nullptr;) {
    file* f = d->file;
    bool loops = false;
    // A double-colon rule with a recipe and no prerequisites runs whenever it is considered. As a
    // varkfile it would look remade each time and cause one re-execution after another, so it is
    // taken out of the chain.
    if (f->double_colon != nullptr)
      for (file* r = f->double_colon; r != nullptr; r = r->prev)
        if (r->deps == nullptr && r->cmds != nullptr) loops = true;
    if (loops) {
      if (ISDB(DEBUG_VERBOSE)) {
        printf(_("Varkfile `%s' might loop; not revarking it.\n"), f->name);
        fflush(stdout);
      }
      dep* next = d->next;
      if (last == nullptr)
        *read_varkfiles = next;
      else
        last->next = next;
      free_dep(d);
      d = next;
      continue;
    }
    // Recorded only for varkfiles that stay in the chain, so mtimes[i] matches the i-th remaining
    // entry when the chain is walked again below.
    mtimes[n++] = file_mtime_no_search(f);
    last = d;
    d = d->next;
  }

  // Leaves out -n, -q and -t for now, so that recursive invocations started to rebuild a varkfile
  // really do the work. vark_main puts them back afterwards.
  define_varkflags(1, 1);
  rebuilding_varkfiles = 1;
  int status = update_goal_chain(*read_varkfiles);
  rebuilding_varkfiles = 0;

  switch (status) {
    case -1:
    case 1:
      break;
    case 0:
      // reexec does not return, so control never falls through into the failure case.
      reexec(argv);
    case 2: {
      // A failed update may still have remade some varkfiles. Any that changed lead to a
      // re-execution, which comes before the exit for a missing file, so a fresh set of varkfiles
      // gets its chance first.
      int any_remade = 0, any_failed = 0;
      size_t i = 0;
      for (dep* d = *read_varkfiles; d != nullptr; d = d->next, ++i) {
        file* f = d->file;
        f->considered = 0;
        if (f->updated) {
          file_timestamp mtime = file_mtime_no_search(f);
          if (f->update_status == 0) {
            // A recipe that ran without changing the time does not count, or the new process would
            // find the same situation and re-execute again.
            if (mtime != mtimes[i]) any_remade = 1;
          } else if (!(d->changed & READ_DONTCARE)) {
            error(nullptr, _("Failed to revark varkfile `%s'."), f->name);
            // Even after a failure, a file with a new time has new contents to read. A file that
            // is gone has none.
            if (mtime != MTIME_NONEXISTENT && mtime != mtimes[i])
              any_remade = 1;
            varkfile_status = 2;
          }
        } else if (!(d->changed & READ_DONTCARE)) {
          if (d->changed & READ_INCLUDED) {
            error(nullptr, _("Included varkfile `%s' was not found."),
                  dep_name_of(d));
          } else {
            // A missing varkfile named directly ends the run, while a missing included one is only
            // reported, and files marked READ_DONTCARE pass in silence.
            error(nullptr, _("Varkfile `%s' was not found"), dep_name_of(d));
            any_failed = 1;
          }
        }
      }
      *read_varkfiles = nullptr;
      if (any_remade) reexec(argv);
      if (any_failed) die(2);
      break;
    }
    default:
      abort();
  }
  db_level = orig_db_level;
  free(mtimes);
  return varkfile_status;
}

// The goal chain when none was named on the command line: .DEFAULT_GOAL.
dep* default_goals(dep* read_varkfiles) {
  dep* result = nullptr;
  // An undefine released the record made at start-up; a later definition
  // (or a later rule) may have made another.
  const variable* goal =
      default_goal_var != nullptr
          ? default_goal_var
          : lookup_variable_in_set(".DEFAULT_GOAL", 13, &global_variable_set);
  const char* text = "";
  // A simple value is copied into the variable buffer with its closing null, and the subtraction
  // steps back to where it begins: for "all", four bytes are written and 3 + 1 are taken off
  // again.
  if (goal != nullptr && goal->recursive)
    text = variable_expand(goal->value);
  else if (goal != nullptr)
    text = variable_buffer_output(initialize_variable_output(), goal->value,
                                  strlen(goal->value) + 1) -
           strlen(goal->value) - 1;
  if (*text != '\0') {
    // The whole text is looked up first, so a known target is found even if its name would split
    // into several words. Only an unknown text is parsed as a list, which must then hold a single
    // name.
    file* f = lookup_file(text);
    if (f == nullptr) {
      char* copy = xstrdup(text);
      char* p = copy;
      nameseq* ns = parse_file_seq(&p, sizeof(nameseq), '\0', nullptr, 0);
      if (ns != nullptr) {
        if (ns->next != nullptr)
          fatal(nullptr, "%s",
                _(".DEFAULT_GOAL contains more than one target"));
        f = enter_file(strcache_add(ns->name));
        free_ns_chain(ns);
      }
      free(copy);
    }
    if (f != nullptr) {
      result = alloc_dep();
      result->file = f;
    }
  }
  if (result == nullptr) {
    if (read_varkfiles == nullptr)
      fatal(nullptr, "%s", _("No targets specified and no varkfile found"));
    fatal(nullptr, "%s", _("No targets"));
  }
  return result;
}

// Sends a failed operator new, such as one from a growing std::string, through out_of_memory
// instead of an exception.
void new_handler() { out_of_memory(); }

const char* define_varkflags(int all, int varkfile) {
  struct flag {
    const command_switch* cs;
    const char* arg;  // null: no argument; "": optional argument omitted
  };
  // Collected in table order; written from the last to the first. A
  // repeatable switch contributes one flag per value, however many.
  std::vector<flag> flags;
  // Owns the number texts that the collected flags point to. The array has a fixed size, so the
  // strings never move; in a growing vector, short strings would move and leave those pointers
  // dangling.
  std::string numbers[num_switches];
  auto add = [&](const command_switch* cs, const char* arg) {
    flags.push_back({cs, arg});
  };
  // With all at 0 only plain flags are collected; otherwise numbers, lists and command-line
  // variables go in too. A non-zero varkfile leaves out the entries marked no_varkfile.
  for (size_t i = 0; i < num_switches; ++i) {
    const command_switch* cs = &switches[i];
    if (!cs->toenv || (varkfile && cs->no_varkfile)) continue;
    switch (cs->type) {
      case switch_type::ignore:
        break;
      case switch_type::flag:
      case switch_type::flag_off: {
        int value = *static_cast<const int*>(cs->value_ptr);
        bool on = cs->type == switch_type::flag ? value != 0 : value == 0;
        if (on && (cs->default_value == nullptr ||
                   value != *static_cast<const int*>(cs->default_value)))
          add(cs, nullptr);
        break;
      }
      case switch_type::positive_int:
        if (all) {
          unsigned int value = *static_cast<const unsigned int*>(cs->value_ptr);
          if (cs->default_value != nullptr &&
              value == *static_cast<const unsigned int*>(cs->default_value))
            break;
          if (cs->noarg_value != nullptr &&
              value == *static_cast<const unsigned int*>(cs->noarg_value)) {
            add(cs, "");
          } else if (cs->c == 'j') {
            // An explicit count is not passed on: "-j4" is written as "-j 1", so recursive
            // invocations do not each start four jobs of their own. When job_slots is 0, as it is
            // once the shared pipe exists, the branch above writes a bare -j instead.
            add(cs, "1");
          } else {
            numbers[i] = std::to_string(value);
            add(cs, numbers[i].c_str());
          }
        }
        break;
      case switch_type::floating:
        if (all) {
          double value = *static_cast<const double*>(cs->value_ptr);
          if (cs->default_value != nullptr &&
              value == *static_cast<const double*>(cs->default_value))
            break;
          if (cs->noarg_value != nullptr &&
              value == *static_cast<const double*>(cs->noarg_value)) {
            add(cs, "");
          } else {
            char buf[64];
            snprintf(buf, sizeof buf, "%g", value);
            numbers[i] = buf;
            add(cs, numbers[i].c_str());
          }
        }
        break;
      case switch_type::string:
      case switch_type::filename:
        if (all) {
          const stringlist* sl =
              *static_cast<stringlist* const*>(cs->value_ptr);
          // Written in reverse below, so collected in reverse here.
          if (sl != nullptr)
            for (unsigned int k = sl->idx; k-- > 0;) add(cs, sl->list[k]);
        }
        break;
    }
  }

  std::string text = "-";
  for (size_t k = flags.size(); k-- > 0;) {
    const flag& fl = flags[k];
    bool is_short = short_option(fl.cs->c);
    if (is_short) {
      text += static_cast<char>(fl.cs->c);
    } else {
      // A long switch needs a word of its own. If a fresh dash is already waiting it becomes the
      // first of the two; otherwise a new word is opened, so "-k" grows into "-k --debug=basic".
      if (text.back() != '-') text += " -";
      text += '-';
      text += fl.cs->long_name;
    }
    if (fl.arg != nullptr) {
      if (fl.arg[0] != '\0') {
        text += is_short ? ' ' : '=';
        quote_for_env(text, fl.arg);
      }
      // Closes the group even when the optional argument was left out. Without the break, "-j"
      // followed by i would read as "-ji", and getopt_long would take i as the argument of j.
      text += " -";
    } else if (!is_short) {
      text += " -";
    }
  }
  if (text.size() == 1)
    text.clear();
  else if (text.size() >= 2 && text.compare(text.size() - 2, 2, " -") == 0)
    text.resize(text.size() - 2);
  // VFLAGS is set here, before the eval and override references are added, so it holds switches
  // only.
  define_variable_global("VFLAGS", 6, text.c_str(), o_env, 1, nullptr);

  bool nothing = text.empty();
  // Only a reference is added, so the text stays short and is expanded when VARKFLAGS is used.
  if (eval_strings != nullptr) {
    if (nothing)
      text = "$(-*-eval-flags-*-)";
    else
      text += " $(-*-eval-flags-*-)";
    nothing = false;
  }
  if (all && command_variables != nullptr) {
    // The overrides follow "--", as in "-k -- $(VARKOVERRIDES)", so that none of them is read as a
    // switch. With nothing in front, the reference stands alone.
    if (nothing) {
      text.clear();
    } else {
      if (text.back() != '-') text += " -";
      text += "- ";
    }
    text += posix_pedantic ? "$(-*-command-variables-*-)" : "$(VARKOVERRIDES)";
  }
  const char* value = text.c_str();
  // A leading group of letters loses its dash, so "-kn" is stored as "kn", while a text starting
  // with a long switch keeps both dashes. decode_env_switches puts the dash back.
  if (value[0] == '-' && value[1] != '-') ++value;
  variable* v =
      define_variable_global("VARKFLAGS", 9, value, o_file, 1, nullptr);
  if (!all) v->export_ = v_export;
  return v->value;
}

void decode_env_switches(const char* envar, size_t len) {
  // Expanding a reference, rather than reading the raw value, resolves the override and eval
  // references inside it and turns "$$" back into "$".
  std::string ref = "$(";
  ref.append(envar, len);
  ref += ')';
  const char* value = next_token(variable_expand(ref.c_str()));
  size_t vlen = strlen(value);
  if (vlen == 0) return;

  // Permanent storage: decode_switches may keep pointers into the words.
  char* buf = static_cast<char*>(xmalloc(size_add(size_mul(vlen, 2), 2)));
  char** argv =
      static_cast<char**>(xmalloc(size_mul(size_add(vlen, 3), sizeof(char*))));
  char* p = buf;
  int argc = 1;
  // getopt_long skips the first element as the program name, so an empty one stands in for it.
  argv[0] = const_cast<char*>("");
  argv[argc] = p;
  while (*value != '\0') {
    if (*value == '\\' && value[1] != '\0') {
      ++value;
    } else if (is_blank(*value)) {
      *p++ = '\0';
      argv[++argc] = p;
      do ++value;
      while (is_blank(*value));
      continue;
    }
    *p++ = *value++;
  }
  *p = '\0';
  // Blanks at the end close the last word without starting an empty one.
  if (*argv[argc] != '\0') ++argc;
  argv[argc] = nullptr;
  // Restores the dash that define_varkflags took off: "kn" becomes "-kn". A first word containing
  // "=" is left alone, since it is a variable definition.
  if (argv[1][0] != '-' && strchr(argv[1], '=') == nullptr)
    argv[1] = xstrdup(concat(2, "-", argv[1]));
  decode_switches(argc, argv, 1);
}

void print_version() {
  if (printed_version) return;
  const char* precede = print_data_base_flag ? "# " : "";
  printf("%svark %s\n", precede, version_string);
  printf(_("%sBuilt for %s\n"), precede, vark_host);
  printf(_("%sCopyright (C) 2026 the vark developers; free software under "
           "the MIT License.\n"),
         precede);
  printf(_("%sThis program comes with NO WARRANTY, to the extent permitted "
           "by law.\n"),
         precede);
  printed_version = 1;
  fflush(stdout);
}

void print_data_base() {
  time_t when = time(nullptr);
  printf(_("\n# Vark data base, printed on %s"), ctime(&when));
  print_variable_data_base();
  print_dir_data_base();
  print_rule_data_base();
  print_file_data_base();
  print_vpath_data_base();
  strcache_print_stats("#");
  when = time(nullptr);
  printf(_("\n# Finished Vark data base on %s\n"), ctime(&when));
}

}  // namespace

// ---------------------------------------------------------------------------
// Exported driver services

void log_working_directory(int entering) {
  if (!print_directory_flag || inhibit_print_directory_flag ||
      entering == entered)
    return;
  entered = entering;
  progress_clear();
  if (print_data_base_flag) fputs("# ", stdout);
  if (varklevel == 0) {
    if (starting_directory == nullptr)
      printf(entering ? _("%s: Entering an unknown directory\n")
                      : _("%s: Leaving an unknown directory\n"),
             program);
    else
      printf(entering ? _("%s: Entering directory `%s'\n")
                      : _("%s: Leaving directory `%s'\n"),
             program, starting_directory);
  } else {
    if (starting_directory == nullptr)
      printf(entering ? _("%s[%u]: Entering an unknown directory\n")
                      : _("%s[%u]: Leaving an unknown directory\n"),
             program, varklevel);
    else
      printf(entering ? _("%s[%u]: Entering directory `%s'\n")
                      : _("%s[%u]: Leaving directory `%s'\n"),
             program, varklevel, starting_directory);
  }
  fflush(stdout);
}

void remove_stdin_varkfile() {
  if (stdin_varkfile_name == nullptr) return;
  const char* name = stdin_varkfile_name;
  stdin_varkfile_name = nullptr;
  // A file put in the copy's place in the shared directory is not ours.
  struct stat st;
  if (lstat(name, &st) == 0 &&
      (st.st_dev != stdin_varkfile_dev || st.st_ino != stdin_varkfile_ino))
    return;
  if (unlink(name) < 0 && errno != ENOENT)
    perror_with_name(_("unlink (temporary file): "), name);
}

void die(int status) {
  // A fatal error may come while a job's reports are collected; what the
  // exit reports belongs to no job.
  output_report_into(nullptr);
  // A signal that arrived after the last wait still ends the run by itself.
  handle_pending_fatal_signal();
  forget_fetched_times();  // joins the helper threads
  if (!dying) {
    dying = 1;
    if (print_version_flag) print_version();
    while (job_slots_used > 0) reap_children(1, status != 0);
    progress_end();
    remote_cleanup();
    // A walk of --compile-db or --graph made no intermediate file.
    if (compile_db_path == nullptr && graph_path == nullptr)
      remove_intermediates(0);
    remove_stdin_varkfile();
    if (print_data_base_flag) print_data_base();
    // A fatal error can stop the run in the middle of an implicit search,
    // while a file's stem still points into the search's work area; the
    // check is only meaningful after a run that was not cut short.
    if (status != 2) verify_file_data_base();
    clean_jobserver(status);
    // A trace that could not be written is a failure of the run.
    if (!trace_finish(true) && status == 0) status = 2;
    if (directory_before_chdir != nullptr &&
        chdir(directory_before_chdir) != 0) {
      // Going back is a courtesy; a failure changes nothing.
    }
    log_working_directory(0);
  }
  progress_end();
  exit(status);
}

// ---------------------------------------------------------------------------
// The entry point

int vark_main(int argc, char** argv, char** envp) {
  open_standard_descriptors();
  drop_privileges();
  std::set_new_handler(new_handler);

  raise_stack_limit();
  note_stack_base();
  atexit(close_stdout);
  reading_file = nullptr;

  setlocale(LC_ALL, "");
  bindtextdomain("vark", "/usr/local/share/locale");
  textdomain("vark");

  install_fatal_signal_handlers();
  set_signal_action(SIGCHLD, SIG_DFL, 0);

  // Line buffered, with room for any usual line: a line longer than the
  // buffer goes out in several writes, between which the instances of a
  // parallel recursive build sharing the stream may put lines of their own.
  static char stdout_buffer[65536];
  setvbuf(stdout, stdout_buffer, _IOLBF, sizeof stdout_buffer);

  const char* argv0 = argv[0] != nullptr ? argv[0] : "";
  if (argv0[0] == '\0') {
    program = "vark";
  } else {
    const char* slash = strrchr(argv0, '/');
    program = slash != nullptr ? slash + 1 : argv0;
  }

  user_access();
  initialize_global_hash_tables();

  current_directory = allocated_cwd();
  if (current_directory == nullptr) {
    perror_with_name("getcwd", "");
    current_directory = xstrdup("");
  } else {
    directory_before_chdir = xstrdup(current_directory);
  }

  define_special_variables();
  import_environment(envp);

  decode_env_switches("VARKFLAGS", 9);
  decode_switches(argc, argv, 0);
  decode_debug_flags();
  set_up_walk_modes();

  always_vark_flag = always_vark_set && restarts == 0;

  if (print_version_flag || print_data_base_flag || db_level) print_version();
  if (print_version_flag) die(0);

  if (current_directory[0] != '\0' && argv[0] != nullptr && argv[0][0] != '/' &&
      strchr(argv[0], '/') != nullptr)
    argv[0] = xstrdup(concat(3, current_directory, "/", argv[0]));

  define_variable("VARK_COMMAND", 12, argv[0] != nullptr ? argv[0] : "",
                  o_default, 0);
  define_variable("VARK", 4, "$(VARK_COMMAND)", o_default, 1);

  define_command_variables();

  if (directories != nullptr)
    for (unsigned int i = 0; i < directories->idx; ++i)
      if (chdir(directories->list[i]) < 0)
        pfatal_with_name(directories->list[i]);

  variable* level = lookup_variable("VARKLEVEL", 9);
  if (level != nullptr && level->value[0] != '\0' && level->value[0] != '-')
    varklevel = leading_number(level->value);
  else
    varklevel = 0;

  bool changed_directory = directories != nullptr && directories->idx > 0;
  if (!silent_flag && (changed_directory || varklevel > 0))
    print_directory_flag = 1;
  // --no-print-directory wins at logging time; -w itself stays recorded so
  // that recursive invocations are told about both.

  if (no_builtin_variables_flag) no_builtin_rules_flag = 1;

  construct_include_path(
      include_directories != nullptr ? include_directories->list : nullptr);

  if (!changed_directory) {
    starting_directory = current_directory;
  } else {
    char* cwd = allocated_cwd();
    if (cwd == nullptr) {
      perror_with_name("getcwd", "");
      starting_directory = nullptr;
    } else {
      free(current_directory);
      current_directory = cwd;
      starting_directory = current_directory;
    }
  }
  define_variable("CURDIR", 6, current_directory, o_file, 0);
  trace_begin(restarts == 0);

  read_stdin_varkfile();
  adopt_stdin_varkfile();

  set_signal_action(SIGCHLD, child_handler, SA_RESTART);
  set_signal_action(SIGUSR1, debug_signal_handler, SA_RESTART);
  // A child's end must reach the handler whatever mask the invoker left:
  // held off, it would never cut a token read short.
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_UNBLOCK, &chld, nullptr);

  set_default_suffixes();
  install_default_suffix_rules();
  define_automatic_variables();
  define_varkflags(0, 0);
  define_default_variables();

  default_file = enter_file(strcache_add(".DEFAULT"));
  default_goal_var = define_variable(".DEFAULT_GOAL", 13, "", o_file, 0);

  trace_phase_begin(tp_read);
  evaluate_eval_strings();

  dep* read_varkfiles =
      read_all_varkfiles(varkfiles != nullptr ? varkfiles->list : nullptr);
  trace_phase_end(tp_read);

  decode_env_switches("VARKFLAGS", 9);
  // The switches are final: only -p prints the string cache's contents
  // and the file table's counters.
  if (!print_data_base_flag) {
    strcache_unlisted();
    file_table_unlisted();
  }
  // A varkfile may have asked for a trace through VARKFLAGS.
  trace_begin(restarts == 0);
  set_up_walk_modes();
  setup_job_slots();
  output_setup();
  define_varkflags(1, 0);

  snap_deps();
  convert_to_pattern();
  install_default_implicit_rules();
  count_implicit_rule_limits();
  build_vpath_lists();

  enter_old_and_new_files(old_files, MTIME_OLD, true);
  if (restarts == 0) enter_old_and_new_files(new_files, MTIME_NEW, false);

  remote_setup();

  int varkfile_status = 0;
  if (read_varkfiles != nullptr) {
    trace_phase_begin(tp_varkfiles);
    varkfile_status = varkfile_phase(&read_varkfiles, argv);
    trace_phase_end(tp_varkfiles);
  }

  define_varkflags(1, 0);
  always_vark_flag = always_vark_set || compile_db_path != nullptr;
  if (restarts != 0) enter_old_and_new_files(new_files, MTIME_NEW, false);
  remove_stdin_varkfile();

  if (goals == nullptr) goals = default_goals(read_varkfiles);

  if (ISDB(DEBUG_BASIC)) {
    printf("%s", _("Updating goal targets....\n"));
    fflush(stdout);
  }
  trace_phase_begin(tp_goals);
  fetch_file_times(goals);
  const int goal_status = update_goal_chain(goals);
  forget_fetched_times();
  trace_phase_end(tp_goals);
  int status;
  switch (goal_status) {
    case -1:
    case 0:
      status = varkfile_status;
      break;
    case 1:
      status = 1;
      break;
    case 2:
      status = 2;
      break;
    default:
      abort();
  }

  if (compile_db_path != nullptr && !compile_db_write()) status = 2;
  if (graph_path != nullptr && !graph_write(goals)) status = 2;

  if (clock_skew_detected)
    error(nullptr, "%s",
          _("warning:  Clock skew detected.  Your build may be incomplete."));
  die(status);
}

}  // namespace vark

#ifndef VARK_NO_MAIN
// Returns no status of its own, because vark_main ends the process through die.
int main(int argc, char** argv, char** envp) {
  vark::vark_main(argc, argv, envp);
}
#endif
