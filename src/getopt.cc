// getopt.cc: the option scanner core. It owns the scan position (the globals
// of getopt.h and the cluster in progress) and prints the diagnostics for bad
// switches; the arguments themselves stay owned by the caller's argv.
#include "getopt.h"

#include <libintl.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vark {

int optind = 1;
char* optarg = nullptr;
int opterr = 1;
int optopt = '?';

namespace {

enum scan_order : uint8_t {
  order_permute,   // non-switch arguments are moved after the switches
  order_require,   // the first non-switch argument ends the switches
  order_in_place,  // non-switch arguments are returned as code 1
};

struct scan_state {
  bool initialized;
  scan_order order;
  char* nextchar;               // rest of the cluster of letters, or null
  const char* posixly_correct;  // POSIXLY_CORRECT as read at the restart
  // Permuting mode: the non-switch arguments already skipped, argv[first,
  // last), still to be moved behind the switches that follow them.
  int first_nonopt;
  int last_nonopt;
};

scan_state state;

void restart(const char* options) {
  if (optind == 0) optind = 1;
  state.initialized = true;
  state.nextchar = nullptr;
  state.posixly_correct = std::getenv("POSIXLY_CORRECT");
  state.first_nonopt = state.last_nonopt = optind;
  if (options[0] == '-')
    state.order = order_in_place;
  else if (options[0] == '+' || state.posixly_correct != nullptr)
    state.order = order_require;
  else
    state.order = order_permute;
}

[[gnu::format(printf, 1, 2)]] void complain(const char* format, ...) {
  if (opterr == 0) return;
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stderr, format, ap);
  va_end(ap);
}

const char* program(char* const* argv) {
  return argv[0] != nullptr ? argv[0] : "";
}

// The code for a missing argument: ':' when the letters begin with ':'.
int missing_code(const char* letters) { return letters[0] == ':' ? ':' : '?'; }

bool is_switch(const char* arg) {
  return arg != nullptr && arg[0] == '-' && arg[1] != '\0';
}

// Moves the pending non-switch block argv[first_nonopt, last_nonopt) behind
// the switches argv[last_nonopt, optind) that were scanned after it. The
// elements of argv are writable in practice; the C library's interface
// simply declares them const.
void exchange(char* const* argv) {
  char** v = const_cast<char**>(argv);
  std::rotate(v + state.first_nonopt, v + state.last_nonopt, v + optind);
  state.first_nonopt += optind - state.last_nonopt;
  state.last_nonopt = optind;
}

// Permuting mode: gathers the non-switch arguments before optind into one
// block and steps optind over the ones that follow.
void skip_non_switches(int argc, char* const* argv) {
  if (state.last_nonopt > optind) state.last_nonopt = optind;
  if (state.first_nonopt > optind) state.first_nonopt = optind;
  if (state.first_nonopt != state.last_nonopt && state.last_nonopt != optind)
    exchange(argv);
  else if (state.last_nonopt != optind)
    state.first_nonopt = optind;
  while (optind < argc && argv[optind] != nullptr && !is_switch(argv[optind]))
    ++optind;
  state.last_nonopt = optind;
}

int end_of_switches() {
  if (state.order == order_permute && state.first_nonopt != state.last_nonopt)
    optind = state.first_nonopt;
  return -1;
}

// Steps past "--". In the permuting mode everything after it is a non-switch
// argument, and the pending block is placed right after it.
int end_marker(int argc, char* const* argv) {
  ++optind;
  if (state.order == order_permute) {
    if (state.first_nonopt != state.last_nonopt && state.last_nonopt != optind)
      exchange(argv);
    else if (state.first_nonopt == state.last_nonopt)
      state.first_nonopt = optind;
    state.last_nonopt = argc;
    optind = argc;
  }
  return end_of_switches();
}

// Finds the next argument to decode as a switch. Returns 0 when argv[optind]
// is one, else the code the scan returns (-1, or 1 for an argument returned
// in place).
int next_switch(int argc, char* const* argv) {
  if (state.order == order_permute) skip_non_switches(argc, argv);
  if (optind >= argc || argv[optind] == nullptr) return end_of_switches();
  char* arg = argv[optind];
  if (std::strcmp(arg, "--") == 0) return end_marker(argc, argv);
  if (is_switch(arg)) return 0;
  if (state.order == order_require) return -1;
  optarg = arg;
  ++optind;
  return 1;
}

// Looks the name (len bytes, not NUL-terminated) up in the table. Returns
// the entry's index, -1 when none begins with it, or -2 when more than one
// does and none has exactly that length.
int find_long(const option* long_options, const char* name, size_t len) {
  int found = -1;
  bool ambiguous = false;
  for (int i = 0; long_options[i].name != nullptr; ++i) {
    const char* candidate = long_options[i].name;
    if (std::strncmp(candidate, name, len) != 0) continue;
    if (std::strlen(candidate) == len) return i;
    if (found < 0)
      found = i;
    else
      ambiguous = true;
  }
  return ambiguous ? -2 : found;
}

// Decodes argv[optind], which begins with "--", and steps past it and past
// the argument it takes.
int long_switch(int argc, char* const* argv, const char* letters,
                const option* long_options, int* opt_index) {
  char* arg = argv[optind++];
  char* name = arg + 2;
  char* equals = std::strchr(name, '=');
  size_t len = equals != nullptr ? size_t(equals - name) : std::strlen(name);
  int index = find_long(long_options, name, len);
  if (index == -2) {
    complain(gettext("%s: option `%s' is ambiguous\n"), program(argv), arg);
    optopt = 0;
    return '?';
  }
  if (index == -1) {
    complain(gettext("%s: unrecognized option `--%s'\n"), program(argv), name);
    optopt = 0;
    return '?';
  }
  const option& entry = long_options[index];
  if (equals != nullptr) {
    if (entry.has_arg == no_argument) {
      complain(gettext("%s: option `--%s' doesn't allow an argument\n"),
               program(argv), entry.name);
      optopt = entry.val;
      return '?';
    }
    optarg = equals + 1;
  } else if (entry.has_arg == required_argument) {
    if (optind >= argc) {
      complain(gettext("%s: option `%s' requires an argument\n"), program(argv),
               arg);
      optopt = entry.val;
      return missing_code(letters);
    }
    optarg = argv[optind++];
  }
  if (opt_index != nullptr) *opt_index = index;
  if (entry.flag != nullptr) {
    *entry.flag = entry.val;
    return 0;
  }
  return entry.val;
}

// Decodes the next letter of the cluster at nextchar.
int letter_switch(int argc, char* const* argv, const char* letters) {
  char* rest = state.nextchar;
  int c = static_cast<unsigned char>(*rest++);
  state.nextchar = rest;
  if (*rest == '\0') ++optind;
  const char* entry = c == ':' ? nullptr : std::strchr(letters, c);
  if (entry == nullptr) {
    if (state.posixly_correct != nullptr)
      complain(gettext("%s: illegal option -- %c\n"), program(argv), c);
    else
      complain(gettext("%s: invalid option -- %c\n"), program(argv), c);
    optopt = c;
    return '?';
  }
  if (entry[1] != ':') return c;
  state.nextchar = nullptr;  // the argument, if any, ends the cluster
  if (*rest != '\0') {
    optarg = rest;
    ++optind;
  } else if (entry[2] == ':') {
    optarg = nullptr;
  } else if (optind < argc) {
    optarg = argv[optind++];
  } else {
    complain(gettext("%s: option requires an argument -- %c\n"), program(argv),
             c);
    optopt = c;
    return missing_code(letters);
  }
  return c;
}

}  // namespace

int getopt_scan(int argc, char* const* argv, const char* options,
                const option* long_options, int* opt_index) {
  if (options == nullptr) options = "";
  if (optind == 0 || !state.initialized) restart(options);
  optarg = nullptr;
  if (optind < 0 || optind > argc) return -1;
  const char* letters = options;
  if (letters[0] == '-' || letters[0] == '+') ++letters;
  if (state.nextchar == nullptr || *state.nextchar == '\0') {
    int code = next_switch(argc, argv);
    if (code != 0) return code;
    char* arg = argv[optind];
    if (long_options != nullptr && arg[1] == '-')
      return long_switch(argc, argv, letters, long_options, opt_index);
    state.nextchar = arg + 1;
  }
  return letter_switch(argc, argv, letters);
}

}  // namespace vark
