// archive_fuzz.cc: the archive scanner and the member operations. The
// input is an archive, written as lib.a in the run directory; every member
// the scanner reports is looked up, dated and touched there, and member
// patterns are expanded against it. Touching changes dates only, so the
// members found and the archive's length must be the same afterwards.
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "child.h"
#include "dep.h"
#include "filedef.h"
#include "variable.h"
#include "vark.h"

namespace {

constexpr const char* archive = "lib.a";
constexpr size_t most_members = 16;

long collect(int, const char* mem, int truncated, long, long, long, long, int,
             int, int, const void* arg) {
  auto* names = static_cast<std::vector<std::string>*>(const_cast<void*>(arg));
  names->push_back(std::string(mem) + (truncated ? "/t" : "/w"));
  return 0;
}

// The members as scanned, each with its truncation flag, and the result.
std::vector<std::string> scan() {
  std::vector<std::string> names;
  long r = vark::ar_scan(archive, collect, &names);
  names.push_back(std::to_string(r));
  return names;
}

off_t length() {
  struct stat st;
  return stat(archive, &st) == 0 ? st.st_size : -1;
}

// The references a varkfile could write for the member: "lib.a(name)",
// and one through a directory, since only the last part of a member
// reference names the member.
std::vector<std::string> references(const std::vector<std::string>& scanned) {
  std::vector<std::string> refs;
  for (size_t i = 0; i + 1 < scanned.size() && refs.size() < most_members;
       ++i) {
    std::string name = scanned[i].substr(0, scanned[i].size() - 2);
    // "lib.a((entry))" is a fatal "unsupported feature", which would end
    // the run before the other members are tried.
    if (!name.empty() && name.front() == '(' && name.back() == ')') continue;
    std::string ref = std::string(archive) + "(" + name + ")";
    if (vark::ar_name(ref.c_str())) refs.push_back(ref);
  }
  refs.push_back(std::string(archive) + "(sub/absent.o)");
  return refs;
}

void use_archive(const uint8_t* data, size_t size) {
  vark::fuzz::write_file(archive, data, size);
  vark::program = "vark";
  vark::init_hash_global_variable_set();
  vark::strcache_init();
  vark::init_hash_files();
  vark::hash_init_directories();

  std::vector<std::string> before = scan();
  off_t length_before = length();
  for (const char* pattern : {"*", "*.o", "[a-m]*", "?"})
    vark::free_ns_chain(vark::ar_glob(archive, pattern, sizeof(vark::nameseq)));
  std::vector<std::string> refs = references(before);
  for (const std::string& ref : refs) vark::ar_member_date(ref.c_str());
  for (const std::string& ref : refs) vark::ar_touch(ref.c_str());
  if (scan() != before || length() != length_before) abort();
  exit(0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  vark::fuzz::init(*argc, *argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return vark::fuzz::run(data, size, use_archive);
}
