// reader_fuzz.cc: the reader and the expansion engine. The input is a
// varkfile; the child runs vark on it as "vark -n -p -f fuzz.vk" would, so
// the rules it defines are completed, its goals walked under -n and the
// data base printed. $(shell) and recipes cannot start anything in the
// child (child.h).
#include <unistd.h>

#include <cstdlib>

#include "child.h"

namespace {

void read_varkfile(const uint8_t* data, size_t size) {
  vark::fuzz::write_file("fuzz.vk", data, size);
  char* argv[] = {const_cast<char*>("vark"),    const_cast<char*>("-n"),
                  const_cast<char*>("-p"),      const_cast<char*>("-f"),
                  const_cast<char*>("fuzz.vk"), nullptr};
  vark::vark_main(5, argv, environ);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  vark::fuzz::init(*argc, *argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return vark::fuzz::run(data, size, read_varkfile);
}
