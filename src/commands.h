// commands.h: a recipe, split once into lines with their prefix flags, and
// what happens around its execution: the automatic variables, deleting
// damaged targets and the fatal-signal handling.
#ifndef VARK_COMMANDS_H
#define VARK_COMMANDS_H

#include "vark.h"

namespace vark {

inline constexpr int CMD_RECURSE = 1;  // runs under -n/-t/-q; keeps the pipe
inline constexpr int CMD_SILENT = 2;   // not echoed
inline constexpr int CMD_NOERROR = 4;  // failure ignored

struct commands {
  floc fileinfo;         // definition place; filenm null when built in
  const char* commands;  // the recipe text, lines separated by newlines
  unsigned int ncommand_lines;
  char** command_lines;  // null until chop_commands has run
  unsigned char* lines_flags;
  int any_recurse;
};

extern volatile sig_atomic_t handling_fatal_signal;

void chop_commands(commands* cmds);
void execute_file_commands(file* f);
void print_commands(const commands* cmds);
void delete_target(file* f, const char* on_behalf_of);
void delete_child_targets(child* c);
// The handler installed for the fatal signals: it only records the signal;
// handle_pending_fatal_signal performs the work at the next safe point.
void fatal_error_signal(int sig);
// Installs fatal_error_signal for the fatal signals that were not ignored
// when the program started, and fills fatal_signal_set with them.
void install_fatal_signal_handlers();

// The automatic variables of a target (commands.cc).
void set_file_variables(file* f);

}  // namespace vark

#endif  // VARK_COMMANDS_H
