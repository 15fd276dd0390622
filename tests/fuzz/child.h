// child.h: the part every fuzz target shares. Each input runs in a child
// process of its own, forked from the fuzzer: the child meets vark in the
// state a fresh vark starts from, may end through exit or a fatal error as
// vark does, cannot start a process, and cannot write outside the scratch
// directory. The child's coverage is handed back to the fuzzer, and an
// abnormal end of the child crashes the fuzzer, which then records the
// input.
#ifndef VARK_FUZZ_CHILD_H
#define VARK_FUZZ_CHILD_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace vark {

// The driver's entry point (main.cc, built without its own main here).
int vark_main(int argc, char** argv, char** envp);

namespace fuzz {

// The work of one input, run in the child with the run directory as its
// working directory. It ends the process (exit, or vark's own way out);
// returning counts as exit(0).
using input_body = void (*)(const uint8_t* data, size_t size);

// From LLVMFuzzerInitialize: makes the scratch directory (removed when the
// fuzzer exits normally), starts the symbolizer the children share and
// reads -rss_limit_mb from the fuzzer's arguments.
void init(int argc, char** argv);

// The scratch directory: an absolute path, the only place a child may
// write. The run directory is its subdirectory "run".
const std::string& scratch();

// Runs body on the input in a new child, in a run directory made empty
// for it, with standard input from /dev/null, standard output and error
// discarded (unless VARK_FUZZ_VERBOSE is set; sanitizer reports always go
// to the fuzzer's standard error) and a fixed environment (LANG=C, a fixed
// PATH, SHELL=/bin/sh, HOME and TMPDIR the run directory), to which body
// may add. Returns 0 after a normal end of the child; any other end aborts
// this process, after a line saying how the child ended.
int run(const uint8_t* data, size_t size, input_body body);

// For bodies: writes the bytes to a file of the working directory; a
// failure ends the child abnormally.
void write_file(const char* name, const uint8_t* data, size_t size);

}  // namespace fuzz
}  // namespace vark

#endif  // VARK_FUZZ_CHILD_H
