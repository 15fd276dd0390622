// slots.cc: measures what vark's job loop costs per job as -j grows, with
// jobs that only sleep, as jobs that wait for a remote compiler do. Each
// slot count J runs ROUNDS x J jobs of D seconds, so that a loop whose cost
// per job stays flat finishes every J in about ROUNDS x D seconds.
//
//   vark_bench_slots VARK [--slots J,J,...] [--rounds R] [--duration D]
//                         [--runs N] [--callgrind]
//
// For each J it prints the jobs, the ideal time (jobs x D / J), the time
// the build took (median of N runs) as a ratio to the ideal and as jobs
// per second (with D 0, the rate at which vark starts jobs), and the CPU
// time vark itself spent per job (its own, not its children's: read from
// the finished process before it is reaped; the split into user and
// kernel time is good to a clock tick). With --callgrind it prints
// instead the instructions vark executes per job, which repeat exactly
// from run to run. The floor line is one spawn and wait of "sleep 0",
// the least any job costs vark's single thread: jobs x floor bounds the
// finished time from below when D is too short for J slots.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "spawn_quiet.h"

namespace {

struct run_result {
  double seconds;
  // The process's own CPU time, children excluded: in all (nanosecond
  // resolution), and in user and kernel mode (clock-tick resolution).
  double cpu_seconds, user_seconds, system_seconds;
  int status;
};

// The CPU times of a process that has ended and is not yet reaped.
void own_cpu_seconds(pid_t pid, run_result* res) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream sched(proc + "/schedstat");
  unsigned long long ns = 0;
  sched >> ns;
  res->cpu_seconds = static_cast<double>(ns) / 1e9;
  // Fields 14 and 15 of stat, counted after the command name, which ends
  // with the last ")".
  std::ifstream stat(proc + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)),
                   std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 1));
  std::string field;
  for (int i = 3; i <= 13; ++i) fields >> field;
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  res->user_seconds = utime / tick;
  res->system_seconds = stime / tick;
}

// Runs args in dir with its output discarded.
run_result run(const std::vector<std::string>& args, const std::string& dir) {
  double start;
  pid_t pid = spawn_quiet(args, dir, &start);
  siginfo_t info;
  waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  run_result res{};
  res.seconds = now() - start;
  own_cpu_seconds(pid, &res);
  waitpid(pid, &res.status, 0);
  return res;
}

// A varkfile of n phony jobs that each sleep for the given seconds. The
// recipe has no shell characters, so vark runs sleep directly.
void write_varkfile(const std::string& dir, int n, const std::string& seconds) {
  std::ofstream out(dir + "/Varkfile");
  out << "JOBS := $(foreach i,$(shell seq " << n << "),j$(i))\n"
      << "all: $(JOBS)\n"
      << ".PHONY: all $(JOBS)\n"
      << "$(JOBS): ; @sleep " << seconds << "\n";
}

double spawn_floor(int count) {
  double start = now();
  for (int i = 0; i < count; ++i) run({"sleep", "0"}, "");
  return (now() - start) / count;
}

unsigned long long callgrind_total(const std::string& out) {
  std::ifstream in(out);
  std::string text;
  unsigned long long total = 0;
  while (std::getline(in, text))
    if (text.rfind("summary:", 0) == 0 || text.rfind("totals:", 0) == 0)
      total = std::strtoull(text.c_str() + text.find(':') + 1, nullptr, 10);
  return total;
}

int bench_slots(const std::string& vark, int slots, int rounds,
                const std::string& duration, int runs, bool callgrind,
                const std::string& dir) {
  const int jobs = rounds * slots;
  write_varkfile(dir, jobs, duration);
  const std::string j = "-j" + std::to_string(slots);
  if (callgrind) {
    const std::string out = dir + "/callgrind.out";
    run({"valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, vark,
         "-s", j},
        dir);
    unsigned long long total = callgrind_total(out);
    printf("slots %-5d jobs %-6d callgrind %llu instructions  per-job %.0f\n",
           slots, jobs, total, static_cast<double>(total) / jobs);
    fflush(stdout);
    unlink(out.c_str());
    return total != 0 ? 0 : 1;
  }
  std::vector<double> seconds, cpu, user, system;
  int status = 0;
  for (int r = 0; r < runs; ++r) {
    run_result res = run({vark, "-s", j}, dir);
    seconds.push_back(res.seconds);
    cpu.push_back(res.cpu_seconds);
    user.push_back(res.user_seconds);
    system.push_back(res.system_seconds);
    status |= res.status;
  }
  const double ideal = jobs * atof(duration.c_str()) / slots;
  const double finished = median(seconds);
  const double per_job = 1e6 / jobs;
  printf(
      "slots %-5d jobs %-6d ideal %7.3f s  finished %7.3f s  ratio %.3f  "
      "%6.0f jobs/s  vark cpu per job %6.1f us (user %.0f, system %.0f)\n",
      slots, jobs, ideal, finished, ideal > 0 ? finished / ideal : 0.0,
      jobs / finished, median(cpu) * per_job, median(user) * per_job,
      median(system) * per_job);
  fflush(stdout);
  return status != 0 ? 1 : 0;
}

std::vector<int> split_ints(const std::string& s) {
  std::vector<int> out;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, ',')) out.push_back(atoi(item.c_str()));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr,
            "usage: %s VARK [--slots J,...] [--rounds R] [--duration D] "
            "[--runs N] [--callgrind]\n",
            argv[0]);
    return 2;
  }
  char* vark_path = realpath(argv[1], nullptr);
  if (vark_path == nullptr) {
    fprintf(stderr, "%s: cannot find %s\n", argv[0], argv[1]);
    return 2;
  }
  std::string vark = vark_path;
  std::vector<int> slots = {8, 64, 256, 1024};
  int rounds = 4;
  std::string duration = "2";
  int runs = 1;
  bool callgrind = false;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--slots" && i + 1 < argc)
      slots = split_ints(argv[++i]);
    else if (a == "--rounds" && i + 1 < argc)
      rounds = atoi(argv[++i]);
    else if (a == "--duration" && i + 1 < argc)
      duration = argv[++i];
    else if (a == "--runs" && i + 1 < argc)
      runs = atoi(argv[++i]);
    else if (a == "--callgrind")
      callgrind = true;
  }
  const char* tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr ? tmp : "/tmp") +
                    "/vark-bench-slots-" + std::to_string(getpid());
  mkdir(dir.c_str(), 0777);
  if (!callgrind)
    printf("floor: one spawn and wait of sleep 0 takes %.3f ms\n",
           spawn_floor(200) * 1e3);
  int status = 0;
  for (int j : slots)
    status |= bench_slots(vark, j, rounds, duration, runs, callgrind, dir);
  unlink((dir + "/Varkfile").c_str());
  rmdir(dir.c_str());
  return status;
}
