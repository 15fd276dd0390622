// bench.cc: measures what vark costs when there is little to do and what it
// adds to each recipe it runs, next to the floors of the same machine
// measured in the same run. Every figure is printed on one line so that runs
// can be compared across commits.
//
//   vark_bench VARK GENPROJECT [--sizes N,N,...] [--runs R] [--kinds K,...]
//                              [--skip build] [--ninja PATH|none]
//                              [--cpus LIST] [--jobs J]
//   vark_bench VARK GENPROJECT --callgrind N [--kinds K,...]
//
// Under --callgrind, each kind's no-op and its reading alone are counted by
// valgrind's callgrind (for long-deps the reading also per rule line and
// per prerequisite name).
// First, the start-up of one instance: vark on an empty varkfile against
// a spawn of /bin/true, with the page faults of each. Then, for each kind
// of project and size: reading the varkfile alone (the varkfile itself as
// the only goal, under -q, on an up-to-date tree), the no-op build, the
// rebuild after touching one source, the full serial build (per recipe
// line, next to the spawn floors), the full builds with -j1 and -j8, and
// the peak resident set of the no-op, of the one-source rebuild and of the
// full builds; the floors are one stat of every file of the tree and one
// spawn of the trivial recipe command (directly and through /bin/sh -c).
// When both wide kinds run, the pattern variant's no-op is given as a
// ratio to the explicit one. Figures are medians of R alternated runs (one
// run for full builds of 10,000 targets and more). "--skip build" leaves
// out the full builds, which take minutes at large sizes.
//
// The generator writes the same graph as a build.ninja too. Unless
// "--ninja none" is given (or no ninja is found on PATH), the no-op and the
// one-source rebuild are also run with ninja on a second copy of the tree,
// alternating with vark run by run, and each vark figure is followed by its
// ratio to ninja's, and ninja's peak resident set follows vark's. Both
// rebuild one source with the same number of jobs (--jobs, by default the
// processors this benchmark may use); the full builds of both, each from a
// fresh tree, run alternately with -j1 and with -j8. "--cpus 0,1" pins the
// benchmark, and with it both tools, to those processors.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "spawn_quiet.h"

namespace {

struct run_result {
  double seconds;
  long maxrss_kib;
  long page_faults;  // minor and major
  int status;
};

// Runs argv in dir with output discarded; returns time, peak RSS, status.
run_result run(const std::vector<std::string>& args, const std::string& dir) {
  double start;
  pid_t pid = spawn_quiet(args, dir, &start);
  int status;
  struct rusage ru;
  wait4(pid, &status, 0, &ru);
  double end = now();
  return {end - start, ru.ru_maxrss, ru.ru_minflt + ru.ru_majflt, status};
}

// Every file of the tree, for the stat floor.
void list_files(const std::string& dir, std::vector<std::string>& out) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    std::string path = dir + "/" + e->d_name;
    out.push_back(path);
    if (e->d_type == DT_DIR) list_files(path, out);
  }
  closedir(d);
}

double stat_floor(const std::vector<std::string>& files) {
  double start = now();
  struct stat st;
  for (const std::string& f : files) stat(f.c_str(), &st);
  return now() - start;
}

// Seconds per spawn of the given command, measured over count spawns.
double spawn_floor(const std::vector<std::string>& args, int count,
                   const std::string& dir) {
  double start = now();
  for (int i = 0; i < count; ++i) run(args, dir);
  return (now() - start) / count;
}

// Writes a fresh tree of the kind into dir; k, when positive, is the
// generator's count of names per dependency line.
void generate(const std::string& genproject, const std::string& dir, int n,
              const std::string& kind, int k = 0) {
  std::string cmd = "rm -rf '" + dir + "' && '" + genproject + "' '" + dir +
                    "' " + std::to_string(n) + " " + kind +
                    (k > 0 ? " " + std::to_string(k) : "");
  if (system(cmd.c_str()) != 0) {
    fprintf(stderr, "generating %s failed\n", dir.c_str());
    exit(1);
  }
}

void line(const std::string& kind, int n, const char* what, double value,
          const char* unit, const std::string& extra) {
  printf("%-13s N=%-6d %-9s %10.4f %s%s\n", kind.c_str(), n, what, value, unit,
         extra.c_str());
  fflush(stdout);
}

std::string ratio(double value, double floor, const char* name) {
  char buf[128];
  snprintf(buf, sizeof buf, "  %s %.4f  ratio %.2f", name, floor,
           floor > 0 ? value / floor : 0.0);
  return buf;
}

// The recipe lines a full build of the fresh tree in dir runs: the lines
// that -n prints.
int recipe_lines(const std::string& vark, const std::string& dir) {
  std::string cmd = "cd '" + dir + "' && '" + vark + "' -n 2>/dev/null";
  FILE* out = popen(cmd.c_str(), "r");
  if (out == nullptr) return 0;
  int count = 0;
  for (int c; (c = getc(out)) != EOF;)
    if (c == '\n') ++count;
  pclose(out);
  return count;
}

// Peak resident set, per target, with ninja's beside it when known.
void rss_line(const std::string& kind, int n, const char* what, long kib,
              long ninja_kib = 0) {
  char buf[160];
  int len = snprintf(buf, sizeof buf, "  per-target %.3f KiB",
                     static_cast<double>(kib) / n);
  if (ninja_kib > 0)
    snprintf(buf + len, sizeof buf - static_cast<size_t>(len),
             "  ninja %.3f KiB  ratio %.2f", static_cast<double>(ninja_kib) / n,
             static_cast<double>(kib) / static_cast<double>(ninja_kib));
  line(kind, n, what, static_cast<double>(kib) / 1024.0, "MiB", buf);
}

// No-op figures of each kind and size, for the pattern/explicit ratio.
std::map<std::pair<std::string, int>, double> noop_seconds;

// The peer run beside vark, or empty when none is compared, and the job
// count both are given for rebuilds.
std::string ninja;
std::string jobs_switch;

// Medians of the seconds and the largest peak resident sets of R runs of
// two commands.
struct pair_result {
  double first, second;
  long first_kib, second_kib;
};

// Runs the two commands alternately, R times each, so that both see the
// same state of the machine; before each run, prepare (when given) is
// called with the index of the command.
pair_result alternate(const std::vector<std::string>& first,
                      const std::string& first_dir,
                      const std::vector<std::string>& second,
                      const std::string& second_dir, int runs,
                      const std::function<void(int)>& prepare) {
  std::vector<double> a, b;
  pair_result out{0, 0, 0, 0};
  for (int r = 0; r < runs; ++r) {
    if (prepare) prepare(0);
    run_result x = run(first, first_dir);
    a.push_back(x.seconds);
    out.first_kib = std::max(out.first_kib, x.maxrss_kib);
    if (prepare) prepare(1);
    run_result y = run(second, second_dir);
    b.push_back(y.seconds);
    out.second_kib = std::max(out.second_kib, y.maxrss_kib);
  }
  out.first = median(a);
  out.second = median(b);
  return out;
}

void touch_now(const std::string& path) {
  utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
}

// Full builds from fresh trees: the serial build per recipe line next to
// the spawn floors, then -j1 and -j8 alternated with ninja (or -j8 alone
// against the serial build without a peer), and the peak memory.
void bench_builds(const std::string& vark, const std::string& genproject,
                  const std::string& kind, int n, int runs,
                  const std::string& dir, const std::string& ndir) {
  int full_runs = n >= 10000 ? 1 : runs;
  std::vector<double> serial;
  long rss = 0;
  generate(genproject, dir, n, kind);
  int recipes = recipe_lines(vark, dir);
  for (int r = 0; r < full_runs; ++r) {
    if (r > 0) generate(genproject, dir, n, kind);
    run_result res = run({vark, "-s"}, dir);
    serial.push_back(res.seconds);
    rss = std::max(rss, res.maxrss_kib);
  }

  int sample = std::min(n, 300);
  double direct = spawn_floor({"touch", "scratch"}, sample, dir);
  double shell = spawn_floor({"/bin/sh", "-c", "touch scratch"}, sample, dir);
  double per_recipe = median(serial) / recipes;
  char buf[200];
  snprintf(buf, sizeof buf,
           "  recipes %d  per-recipe %.3f ms  floor direct %.3f ms  "
           "floor sh %.3f ms  overhead %.3f ms",
           recipes, per_recipe * 1e3, direct * 1e3, shell * 1e3,
           (per_recipe - direct) * 1e3);
  line(kind, n, "serial", median(serial), "s", buf);

  auto fresh = [&](int which) {
    if (which == 0)
      generate(genproject, dir, n, kind);
    else
      generate(genproject, ndir, n, kind);
  };
  if (ninja.empty()) {
    std::vector<double> par;
    for (int r = 0; r < full_runs; ++r) {
      fresh(0);
      run_result res = run({vark, "-s", "-j8"}, dir);
      par.push_back(res.seconds);
      rss = std::max(rss, res.maxrss_kib);
    }
    line(kind, n, "j8", median(par), "s",
         ratio(median(par), median(serial), "serial"));
    rss_line(kind, n, "rss-build", rss);
    return;
  }
  long ninja_rss = 0;
  for (const char* j : {"-j1", "-j8"}) {
    pair_result r = alternate({vark, "-s", j}, dir, {ninja, j, "-C", ndir},
                              ndir, full_runs, fresh);
    line(kind, n, j[2] == '1' ? "build-j1" : "build-j8", r.first, "s",
         ratio(r.first, r.second, "ninja"));
    rss = std::max(rss, r.first_kib);
    ninja_rss = std::max(ninja_rss, r.second_kib);
  }
  rss_line(kind, n, "rss-build", rss, ninja_rss);
}

void bench_one(const std::string& vark, const std::string& genproject,
               const std::string& kind, int n, int runs, bool builds,
               const std::string& root) {
  std::string dir = root + "/" + kind + "-" + std::to_string(n);
  generate(genproject, dir, n, kind);
  run({vark, "-s"}, dir);

  std::vector<std::string> files;
  list_files(dir, files);
  std::string ndir = dir + "-ninja";
  if (!ninja.empty()) {
    generate(genproject, ndir, n, kind);
    run({ninja, "-C", ndir}, ndir);
  }

  std::vector<double> noop, read, stat_f;
  long rss = 0;
  for (int r = 0; r < runs; ++r) {
    run_result res = run({vark}, dir);
    noop.push_back(res.seconds);
    rss = std::max(rss, res.maxrss_kib);
    read.push_back(run({vark, "-q", "Varkfile"}, dir).seconds);
    stat_f.push_back(stat_floor(files));
  }
  double sf = median(stat_f);
  line(kind, n, "read", median(read), "s",
       ratio(median(read), sf, "stat-floor"));
  line(kind, n, "noop", median(noop), "s",
       ratio(median(noop), sf, "stat-floor"));
  char buf[160];
  snprintf(buf, sizeof buf, "  files %zu  stat-floor %.2f us/file",
           files.size(), sf * 1e6 / static_cast<double>(files.size()));
  line(kind, n, "noop", median(noop) * 1e6 / static_cast<double>(files.size()),
       "us/file", buf);
  noop_seconds[{kind, n}] = median(noop);
  if (kind == "wide-pattern" && noop_seconds.count({"wide-explicit", n})) {
    double explicit_noop = noop_seconds[{"wide-explicit", n}];
    line(kind, n, "noop", median(noop), "s",
         ratio(median(noop), explicit_noop, "explicit"));
  }

  std::string source = "/src/d0/f0.c";
  if (ninja.empty()) {
    rss_line(kind, n, "rss-noop", rss);
    std::vector<double> rebuild;
    long rebuild_rss = 0;
    for (int r = 0; r < runs; ++r) {
      touch_now(dir + source);
      run_result res = run({vark, "-s"}, dir);
      rebuild.push_back(res.seconds);
      rebuild_rss = std::max(rebuild_rss, res.maxrss_kib);
    }
    line(kind, n, "rebuild1", median(rebuild), "s", "");
    rss_line(kind, n, "rss-touch", rebuild_rss);
  } else {
    pair_result r = alternate({vark}, dir, {ninja, "-C", ndir}, ndir, runs, {});
    line(kind, n, "noop", r.first, "s",
         ratio(r.first, r.second, "ninja") + ratio(r.first, sf, "stat-floor"));
    rss_line(kind, n, "rss-noop", std::max(rss, r.first_kib), r.second_kib);
    auto touch_source = [&](int which) {
      touch_now((which == 0 ? dir : ndir) + source);
    };
    r = alternate({vark, "-s", jobs_switch}, dir,
                  {ninja, jobs_switch, "-C", ndir}, ndir, runs, touch_source);
    line(kind, n, "rebuild1", r.first, "s",
         ratio(r.first, r.second, "ninja") + ratio(r.first, sf, "stat-floor"));
    rss_line(kind, n, "rss-touch", r.first_kib, r.second_kib);
  }

  if (builds) bench_builds(vark, genproject, kind, n, runs, dir, ndir);
  std::string cmd = "rm -rf '" + dir + "' '" + ndir + "'";
  (void)!system(cmd.c_str());
}

// Start-up of one instance: vark on an empty varkfile against a spawn of
// /bin/true, alternated, with the page faults of each.
void bench_startup(const std::string& vark, int runs, const std::string& root) {
  std::string dir = root + "/startup";
  mkdir(dir.c_str(), 0777);
  std::ofstream(dir + "/Varkfile").close();
  std::vector<double> v, t;
  long v_faults = 0, t_faults = 0;
  const int spawns = runs * 40;
  for (int r = 0; r < spawns; ++r) {
    run_result a = run({vark}, dir);
    v.push_back(a.seconds);
    v_faults += a.page_faults;
    run_result b = run({"/bin/true"}, dir);
    t.push_back(b.seconds);
    t_faults += b.page_faults;
  }
  char buf[200];
  snprintf(buf, sizeof buf,
           "  page-faults %ld  /bin/true %.3f ms  page-faults %ld  ratio %.2f",
           v_faults / spawns, median(t) * 1e3, t_faults / spawns,
           median(v) / median(t));
  printf("%-13s %-8s %-9s %10.4f %s%s\n", "empty", "", "startup",
         median(v) * 1e3, "ms", buf);
  fflush(stdout);
  std::string cmd = "rm -rf '" + dir + "'";
  (void)!system(cmd.c_str());
}

// User-space instructions of one run of args in dir under callgrind.
unsigned long long instructions(const std::vector<std::string>& args,
                                const std::string& dir,
                                const std::string& root) {
  std::string out = root + "/callgrind.out";
  std::vector<std::string> argv = {"valgrind", "--tool=callgrind",
                                   "--callgrind-out-file=" + out};
  argv.insert(argv.end(), args.begin(), args.end());
  run(argv, dir);
  std::ifstream in(out);
  std::string text;
  unsigned long long total = 0;
  while (std::getline(in, text))
    if (text.rfind("summary:", 0) == 0 || text.rfind("totals:", 0) == 0)
      total = std::strtoull(text.c_str() + text.find(':') + 1, nullptr, 10);
  unlink(out.c_str());
  return total;
}

// Instruction counts of a no-op build and of reading alone; for long-deps
// the reading is also split into a cost per rule line and one per
// prerequisite name, from a second tree with one name per dependency line.
int callgrind(const std::string& vark, const std::string& genproject,
              const std::string& kind, int n, const std::string& root) {
  std::string dir = root + "/callgrind-" + std::to_string(n);
  generate(genproject, dir, n, kind);
  run({vark, "-s"}, dir);
  unsigned long long noop = instructions({vark}, dir, root);
  unsigned long long read = instructions({vark, "-q", "Varkfile"}, dir, root);
  printf("%-13s N=%-6d callgrind %llu instructions  per-target %.0f\n",
         kind.c_str(), n, noop, static_cast<double>(noop) / n);
  printf("%-13s N=%-6d callgrind-read %llu instructions  per-target %.0f\n",
         kind.c_str(), n, read, static_cast<double>(read) / n);
  if (kind == "long-deps") {
    // Both trees have 2N + 1 rule lines (N with a recipe, N dependency
    // lines and app's) and 3N prerequisite names besides the headers of
    // the dependency lines: 32 per line in the first, 1 in the second.
    // Start-up, measured on an empty varkfile, is taken off.
    generate(genproject, dir, n, kind, 1);
    unsigned long long one = instructions({vark, "-q", "Varkfile"}, dir, root);
    std::string empty = root + "/empty";
    mkdir(empty.c_str(), 0777);
    std::ofstream(empty + "/Varkfile").close();
    unsigned long long base = instructions({vark}, empty, root);
    std::string rm = "rm -rf '" + empty + "'";
    (void)!system(rm.c_str());
    double per_name = static_cast<double>(read - one) / (31.0 * n);
    double per_line =
        (static_cast<double>(one - base) - per_name * 3.0 * n) / (2.0 * n + 1);
    printf(
        "%-13s N=%-6d reading   per-rule-line %.0f  per-name %.0f  "
        "start-up %llu\n",
        kind.c_str(), n, per_line, per_name, base);
  }
  fflush(stdout);
  std::string cmd = "rm -rf '" + dir + "'";
  (void)!system(cmd.c_str());
  return noop != 0 && read != 0 ? 0 : 1;
}

// The first executable named ninja on PATH, or empty.
std::string find_on_path(const char* program) {
  const char* path = getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  for (std::string d; std::getline(dirs, d, ':');) {
    std::string full = (d.empty() ? "." : d) + "/" + program;
    if (access(full.c_str(), X_OK) == 0) return full;
  }
  return "";
}

// Pins this process, and so every command it starts, to the listed
// processors.
bool pin_to(const std::string& list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::stringstream ss(list);
  for (std::string item; std::getline(ss, item, ',');)
    CPU_SET(atoi(item.c_str()), &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, ',')) out.push_back(item);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr,
            "usage: %s VARK GENPROJECT [--sizes N,...] [--runs R] "
            "[--kinds K,...] [--skip build] [--ninja PATH|none] "
            "[--cpus LIST] | --callgrind N [--kinds K,...]\n",
            argv[0]);
    return 2;
  }
  char* vark_path = realpath(argv[1], nullptr);
  char* gen_path = realpath(argv[2], nullptr);
  if (vark_path == nullptr || gen_path == nullptr) {
    fprintf(stderr, "%s: cannot find the programs\n", argv[0]);
    return 2;
  }
  std::string vark = vark_path, genproject = gen_path;
  std::vector<std::string> sizes = {"1000", "10000", "50000"};
  std::vector<std::string> kinds = {"wide-explicit", "wide-pattern",
                                    "layered",       "template",
                                    "long-deps",     "wide-shell"};
  int runs = 5;
  int callgrind_n = 0;
  bool builds = true;
  bool kinds_given = false;
  ninja = find_on_path("ninja");
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--sizes" && i + 1 < argc)
      sizes = split(argv[++i]);
    else if (a == "--kinds" && i + 1 < argc)
      kinds = split(argv[++i]), kinds_given = true;
    else if (a == "--skip" && i + 1 < argc &&
             std::string(argv[i + 1]) == "build")
      builds = false, ++i;
    else if (a == "--runs" && i + 1 < argc)
      runs = atoi(argv[++i]);
    else if (a == "--callgrind" && i + 1 < argc)
      callgrind_n = atoi(argv[++i]);
    else if (a == "--ninja" && i + 1 < argc)
      ninja = std::string(argv[++i]) == "none" ? "" : argv[i];
    else if (a == "--cpus" && i + 1 < argc && !pin_to(argv[++i])) {
      perror("sched_setaffinity");
      return 2;
    } else if (a == "--jobs" && i + 1 < argc)
      jobs_switch = "-j" + std::string(argv[++i]);
  }
  if (jobs_switch.empty()) {
    cpu_set_t set;
    sched_getaffinity(0, sizeof set, &set);
    jobs_switch = "-j" + std::to_string(CPU_COUNT(&set));
  }
  const char* tmp = getenv("TMPDIR");
  std::string root = std::string(tmp != nullptr ? tmp : "/tmp") +
                     "/vark-bench-" + std::to_string(getpid());
  mkdir(root.c_str(), 0777);
  int status = 0;
  if (callgrind_n > 0) {
    if (!kinds_given) kinds = {"wide-explicit"};
    for (const std::string& kind : kinds)
      status |= callgrind(vark, genproject, kind, callgrind_n, root);
  } else {
    bench_startup(vark, runs, root);
    for (const std::string& size : sizes)
      for (const std::string& kind : kinds)
        bench_one(vark, genproject, kind, atoi(size.c_str()), runs, builds,
                  root);
  }
  rmdir(root.c_str());
  return status;
}
