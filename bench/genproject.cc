// genproject.cc: writes a synthetic project for the benchmarks: a varkfile
// and the source files it names, with cheap recipes ("touch $@").
//
//   genproject DIR N KIND [K]
//
// KIND is one of
//   wide-explicit  N objects, each from its own source and two of ten shared
//                  headers, linked into one final target; one explicit rule
//                  per object
//   wide-pattern   the same graph, with one pattern rule for the objects
//   wide-shell     wide-explicit with a recipe that needs the shell
//                  ("touch $@ && :"), so that every job starts /bin/sh
//   layered        N targets in ten layers; each target of a layer depends
//                  on three targets of the layer below (fan-in)
//   template       the wide graph written the way large hand-written build
//                  files are: a per-object define template expanded by
//                  foreach, eval and call, with filter, patsubst, wildcard,
//                  addprefix, sort and dir in ":=" definitions and a
//                  target-specific variable per object
//   long-deps      the wide graph with one explicit rule per object and,
//                  appended as a generated dependency file would be, one
//                  line per object naming K headers (K defaults to 32)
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
#include <vector>

namespace {

constexpr int per_dir = 1000;
constexpr int headers = 10;
constexpr int long_headers = 64;  // headers long-deps lines choose from

// The ninja file's one rule runs the varkfile's recipe; "all" is its default
// goal as it is the varkfile's first target.
constexpr const char* ninja_prelude = "rule touch\n  command = touch $out\n\n";
constexpr const char* ninja_shell_prelude =
    "rule touch\n  command = touch $out && :\n\n";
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

// The directories, shared headers and sources of the wide graph and its
// variants; returns nothing, as every name is computed again by its writer.
void make_wide_tree(const std::string& dir, int n, int header_count) {
  make_dir(dir + "/src");
  make_dir(dir + "/inc");
  make_dir(dir + "/obj");
  for (int i = 0; i < n; i += per_dir) {
    make_dir(dir + "/" + part("src", i));
    make_dir(dir + "/" + part("obj", i));
  }
  for (int h = 0; h < header_count; ++h)
    touch(dir + "/inc/h" + std::to_string(h) + ".h");
  for (int i = 0; i < n; ++i) touch(dir + "/" + name("src", i, ".c"));
}

// The final target's prerequisites in both files; its recipe is the
// kind's own.
void write_app(std::ostream& out, std::ostream& ninja, int n,
               const char* recipe, const char* prelude) {
  ninja << prelude << "build app: touch";
  out << "all: app\n\napp:";
  for (int i = 0; i < n; ++i) {
    out << " \\\n  " << name("obj", i, ".o");
    ninja << " $\n  " << name("obj", i, ".o");
  }
  out << "\n\t" << recipe << "\n\n";
  ninja << "\n";
}

// The recipe of wide-shell needs the shell; ninja runs every command
// through it anyway.
void write_wide(const std::string& dir, int n, bool pattern, bool shell) {
  const char* recipe = shell ? "touch $@ && :" : "touch $@";
  make_wide_tree(dir, n, headers);
  std::ofstream out(dir + "/Varkfile");
  std::ofstream ninja(dir + "/build.ninja");
  write_app(out, ninja, n, recipe, shell ? ninja_shell_prelude : ninja_prelude);
  if (pattern) out << "obj/%.o: src/%.c\n\ttouch $@\n\n";
  for (int i = 0; i < n; ++i) {
    std::string obj = name("obj", i, ".o");
    std::string shared = " inc/h" + std::to_string(i % headers) + ".h inc/h" +
                         std::to_string((i + 1) % headers) + ".h";
    out << obj << ":";
    if (!pattern) out << " " << name("src", i, ".c");
    out << shared << "\n";
    if (!pattern) out << "\t" << recipe << "\n";
    ninja << "build " << obj << ": touch " << name("src", i, ".c") << shared
          << "\n";
  }
  ninja << ninja_default;
}

// One template per object, in groups by the header the object includes:
// "$(wildcard)" of a literal name, list functions over the object's own
// names, a target-specific variable and an appended object list, as large
// hand-written build files do.
void write_template(const std::string& dir, int n) {
  make_wide_tree(dir, n, headers);
  std::ofstream out(dir + "/Varkfile");
  std::ofstream ninja(dir + "/build.ninja");
  write_app(out, ninja, n, "touch $@", ninja_prelude);
  out << "SOURCE_DIRS := $(sort $(dir $(wildcard src/d0/f1*.c)))\n"
         "CFLAGS := -O2\n\n"
         "define object_template\n"
         "$(1)_SRC := $$(filter %.c,$$(addprefix src/,$(1).c))\n"
         "$(1)_OBJ := $$(patsubst src/%.c,obj/%.o,$$($(1)_SRC))\n"
         "$(1)_DIR := $$(sort $$(dir $$($(1)_OBJ)))\n"
         "$(1)_HDR := $$(wildcard inc/h$(2).h)\n"
         "$$($(1)_OBJ): CFLAGS += -I$$($(1)_DIR)\n"
         "$$($(1)_OBJ): $$($(1)_SRC) $$($(1)_HDR)\n"
         "\ttouch $$@\n"
         "OBJECTS += $$($(1)_OBJ)\n"
         "endef\n\n";
  std::vector<std::string> groups(headers);
  for (int i = 0; i < n; ++i) {
    std::string stem = name("obj", i, "").substr(4);  // dK/fI
    groups[i % headers] += " \\\n  " + stem;
    ninja << "build " << name("obj", i, ".o") << ": touch "
          << name("src", i, ".c") << " inc/h" << i % headers << ".h\n";
  }
  for (int h = 0; h < headers; ++h)
    out << "NAMES_" << h << " :=" << groups[h] << "\n\n";
  out << "$(foreach h,";
  for (int h = 0; h < headers; ++h) out << (h > 0 ? " " : "") << h;
  out << ",$(foreach t,$(NAMES_$(h)),"
         "$(eval $(call object_template,$(t),$(h)))))\n";
  ninja << ninja_default;
}

// Rule lines with one source each, then the dependency lines a compiler
// would have written: each object's k headers, in a line of its own.
void write_long_deps(const std::string& dir, int n, int k) {
  make_wide_tree(dir, n, long_headers);
  std::ofstream out(dir + "/Varkfile");
  std::ofstream ninja(dir + "/build.ninja");
  write_app(out, ninja, n, "touch $@", ninja_prelude);
  for (int i = 0; i < n; ++i)
    out << name("obj", i, ".o") << ": " << name("src", i, ".c")
        << "\n\ttouch $@\n";
  out << "\n";
  for (int i = 0; i < n; ++i) {
    std::string headers_of;
    for (int j = 0; j < k; ++j)
      headers_of += " inc/h" + std::to_string((i + j) % long_headers) + ".h";
    out << name("obj", i, ".o") << ":" << headers_of << "\n";
    ninja << "build " << name("obj", i, ".o") << ": touch "
          << name("src", i, ".c") << headers_of << "\n";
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
  if (argc != 4 && argc != 5) {
    fprintf(stderr,
            "usage: %s DIR N wide-explicit|wide-pattern|wide-shell|layered|"
            "template|long-deps [K]\n",
            argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  int n = atoi(argv[2]);
  make_dir(dir);
  const int k = argc == 5 ? atoi(argv[4]) : 32;
  if (strcmp(argv[3], "wide-explicit") == 0)
    write_wide(dir, n, false, false);
  else if (strcmp(argv[3], "wide-pattern") == 0)
    write_wide(dir, n, true, false);
  else if (strcmp(argv[3], "wide-shell") == 0)
    write_wide(dir, n, false, true);
  else if (strcmp(argv[3], "template") == 0)
    write_template(dir, n);
  else if (strcmp(argv[3], "long-deps") == 0)
    write_long_deps(dir, n, k);
  else if (strcmp(argv[3], "layered") == 0)
    write_layered(dir, n);
  else {
    fprintf(stderr, "%s: unknown kind %s\n", argv[0], argv[3]);
    return 2;
  }
  return 0;
}
