// genproject.cc: writes a synthetic project for the benchmarks: a varkfile
// and the source files it names, with cheap recipes ("touch $@").
//
//   genproject DIR N KIND
//
// KIND is one of
//   wide-explicit  N objects, each from its own source and two of ten shared
//                  headers, linked into one final target; one explicit rule
//                  per object
//   wide-pattern   the same graph, with one pattern rule for the objects
//   layered        N targets in ten layers; each target of a layer depends
//                  on three targets of the layer below (fan-in)
// Files are spread over subdirectories of at most 1000 entries. Beside the
// varkfile, the same graph (same files, same commands) is written as a
// build.ninja, so that the benchmark can time the fast peer on it.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

constexpr int per_dir = 1000;
constexpr int headers = 10;

// The ninja file's one rule runs the varkfile's recipe; "all" is its default
// goal as it is the varkfile's first target.
constexpr const char* ninja_prelude = "rule touch\n  command = touch $out\n\n";
constexpr const char* ninja_default = "build all: phony app\ndefault all\n";

void make_dir(const std::string& path) {
  if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
    perror(path.c_str());
    exit(1);
  }
}

void touch(const std::string& path) {
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr) {
    perror(path.c_str());
    exit(1);
  }
  fclose(f);
}

std::string part(const char* top, int i) {
  return std::string(top) + "/d" + std::to_string(i / per_dir);
}

std::string name(const char* top, int i, const char* ext) {
  return part(top, i) + "/f" + std::to_string(i) + ext;
}

void write_wide(const std::string& dir, int n, bool pattern) {
  make_dir(dir + "/src");
  make_dir(dir + "/inc");
  make_dir(dir + "/obj");
  for (int i = 0; i < n; i += per_dir) {
    make_dir(dir + "/" + part("src", i));
    make_dir(dir + "/" + part("obj", i));
  }
  for (int h = 0; h < headers; ++h)
    touch(dir + "/inc/h" + std::to_string(h) + ".h");
  std::ofstream out(dir + "/Varkfile");
  std::ofstream ninja(dir + "/build.ninja");
  ninja << ninja_prelude << "build app: touch";
  out << "all: app\n\napp:";
  for (int i = 0; i < n; ++i) {
    out << " \\\n  " << name("obj", i, ".o");
    ninja << " $\n  " << name("obj", i, ".o");
  }
  out << "\n\ttouch $@\n\n";
  ninja << "\n";
  if (pattern) out << "obj/%.o: src/%.c\n\ttouch $@\n\n";
  for (int i = 0; i < n; ++i) {
    touch(dir + "/" + name("src", i, ".c"));
    std::string obj = name("obj", i, ".o");
    std::string shared = " inc/h" + std::to_string(i % headers) + ".h inc/h" +
                         std::to_string((i + 1) % headers) + ".h";
    out << obj << ":";
    if (!pattern) out << " " << name("src", i, ".c");
    out << shared << "\n";
    if (!pattern) out << "\ttouch $@\n";
    ninja << "build " << obj << ": touch " << name("src", i, ".c") << shared
          << "\n";
  }
  ninja << ninja_default;
}

void write_layered(const std::string& dir, int n) {
  constexpr int layers = 10;
  int width = n / layers > 0 ? n / layers : 1;
  make_dir(dir + "/src");
  make_dir(dir + "/t");
  for (int i = 0; i < width; i += per_dir) make_dir(dir + "/" + part("src", i));
  for (int l = 1; l < layers; ++l) {
    make_dir(dir + "/t/l" + std::to_string(l));
    for (int i = 0; i < width; i += per_dir)
      make_dir(dir + "/t/l" + std::to_string(l) + "/d" +
               std::to_string(i / per_dir));
  }
  auto node = [&](int layer, int i) {
    if (layer == 0) return name("src", i, ".c");
    return "t/l" + std::to_string(layer) + "/d" + std::to_string(i / per_dir) +
           "/n" + std::to_string(i);
  };
  for (int i = 0; i < width; ++i) touch(dir + "/" + node(0, i));
  std::ofstream out(dir + "/Varkfile");
  std::ofstream ninja(dir + "/build.ninja");
  ninja << ninja_prelude << "build top: touch";
  out << "all: top\n\ntop:";
  for (int i = 0; i < width; ++i) {
    out << " " << node(layers - 1, i);
    ninja << " " << node(layers - 1, i);
  }
  out << "\n\ttouch $@\n\n";
  ninja << "\n";
  for (int l = 1; l < layers; ++l)
    for (int i = 0; i < width; ++i) {
      out << node(l, i) << ":";
      ninja << "build " << node(l, i) << ": touch";
      for (int k = 0; k < 3; ++k) {
        out << " " << node(l - 1, (i * 7 + k * 13) % width);
        ninja << " " << node(l - 1, (i * 7 + k * 13) % width);
      }
      out << "\n\ttouch $@\n";
      ninja << "\n";
    }
  ninja << "build all: phony top\ndefault all\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s DIR N wide-explicit|wide-pattern|layered\n",
            argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  int n = atoi(argv[2]);
  make_dir(dir);
  if (strcmp(argv[3], "wide-explicit") == 0)
    write_wide(dir, n, false);
  else if (strcmp(argv[3], "wide-pattern") == 0)
    write_wide(dir, n, true);
  else if (strcmp(argv[3], "layered") == 0)
    write_layered(dir, n);
  else {
    fprintf(stderr, "%s: unknown kind %s\n", argv[0], argv[3]);
    return 2;
  }
  return 0;
}
