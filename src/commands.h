// commands.h: a recipe, split once into lines with their prefix flags, and
// what its run needs around it: the automatic variables and the deletion of
// targets it damaged.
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

// The length of the prefix of a recipe line ("+", "@", "-" and blanks),
// whose flags are added to *flags.
size_t prefix_length(const char* line, int* flags);
void chop_commands(commands* cmds);
void print_commands(const commands* cmds);
// Deletes f when a recipe that was stopped or failed may have damaged it:
// a regular file whose time changed since it was examined, neither
// precious nor phony. An archive member is only reported. on_behalf_of,
// when not null, names the target whose recipe made f.
void delete_target(file* f, const char* on_behalf_of);

// The automatic variables of a target (commands.cc).
void set_file_variables(file* f);
// Releases them once f's job has ended, with the set they needed when it
// holds nothing else; only the data-base listing would show them again.
void release_automatic_variables(file* f);

}  // namespace vark

#endif  // VARK_COMMANDS_H
