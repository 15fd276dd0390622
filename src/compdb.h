// compdb.h: the compile database of --compile-db: which recipe lines call a
// C, C++, Objective-C or assembler compiler on a source file, and the JSON
// file their entries are merged into at the end of the run.
#ifndef VARK_COMPDB_H
#define VARK_COMPDB_H

#include <string>
#include <string_view>
#include <vector>

#include "vark.h"

namespace vark {

// One source file a compiler call compiles, with the file it writes (empty
// when the line has no -o).
struct compile_source {
  std::string file;
  std::string output;
};

// Reading a command line

// Splits a command into its words as the shell would, when the command is
// one simple command made only of literal words: quotes and backslashes are
// taken out, and a backslash-newline is dropped. Returns false (words then
// unspecified) for anything the shell alone can resolve: operators,
// redirections, expansions, patterns, a leading assignment, a builtin, a
// second command or an unclosed quote.
bool split_simple_command(const char* text, std::vector<std::string>* words);
// Whether word, a program name or path, names one of the usual compiler
// drivers: its base name is such a name (cc, gcc, clang++, as, ...), with
// or without a target-triplet prefix (arm-none-eabi-gcc) or a version
// suffix (gcc-12).
bool compiler_driver_name(std::string_view word);
// The source files of a compiler call (words[0] is the compiler): the
// arguments with a source suffix that are neither options nor their
// values, each with the value of -o.
std::vector<compile_source> compile_sources(
    const std::vector<std::string>& words);
// Appends text to out as a JSON string: quotes added, '"' and '\\' escaped,
// control characters written as escapes, other bytes unchanged.
void json_quote(std::string* out, std::string_view text);

// The database

// The absolute name of the database file while --compile-db is on, else
// null. Set by the driver after the switches are read.
extern const char* compile_db_path;

// Notes one command of f's recipe, as it would be run: when it calls a
// compiler (by the usual names, or the first word of CC, CXX, AS or CPP in
// f's context) on source files, one entry per source is kept for the end.
void compile_db_note(file* f, const char* command);
// Merges the entries noted by this process into the database file under
// its lock: entries of the same directory and source are replaced, all
// others kept. Returns false after reporting a failure, leaving the file as
// it was.
bool compile_db_write();

}  // namespace vark

#endif  // VARK_COMPDB_H
