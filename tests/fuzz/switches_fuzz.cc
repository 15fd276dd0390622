// switches_fuzz.cc: switch decoding and the rebuilding of VARKFLAGS. The
// input's first line is the value of VARKFLAGS in the environment (unset
// when the line is empty); every further line is one command-line
// argument (a final newline ends the last one). The child runs vark with them
// in a directory holding a small varkfile that prints what the switches passed
// on, includes a file of an include directory and recurses into a subdirectory.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "child.h"

namespace {

// The run directory's files: name, then content.
const char* const files[][2] = {
    {"Varkfile",
     "$(info VARKFLAGS=$(VARKFLAGS))\n"
     "$(info VFLAGS=$(VFLAGS) $(VARKOVERRIDES) $(VARKCMDGOALS))\n"
     "-include inc.mk\n"
     "all: a b\n"
     "a: ; @echo $@ $(VARKFLAGS)\n"
     "b: a ; +$(VARK) -C sub\n"
     "c.o: c.c\n"},
    {"c.c", ""},
    {"inc/inc.mk", "INC = found\nd: ; @echo $(INC)\n"},
    {"sub/Varkfile", "all: ; @echo $(VARKLEVEL) $(VARKFLAGS)\n"},
};

void run_with_switches(const uint8_t* data, size_t size) {
  mkdir("inc", 0755);
  mkdir("sub", 0755);
  for (const auto& f : files)
    vark::fuzz::write_file(f[0], reinterpret_cast<const uint8_t*>(f[1]),
                           strlen(f[1]));

  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  if (lines.size() > 1 && lines.back().empty()) lines.pop_back();
  // Texts end at a NUL, as an argument or an environment value does.
  for (std::string& line : lines) line.resize(strlen(line.c_str()));
  if (!lines[0].empty()) setenv("VARKFLAGS", lines[0].c_str(), 1);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("vark"));
  for (size_t i = 1; i < lines.size(); ++i) argv.push_back(lines[i].data());
  argv.push_back(nullptr);
  vark::vark_main(static_cast<int>(argv.size() - 1), argv.data(), environ);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  vark::fuzz::init(*argc, *argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return vark::fuzz::run(data, size, run_with_switches);
}
