// What the benchmark programs share: a monotonic clock, a median, and a
// child started in a directory with its output discarded.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

inline double now() {
  return std::chrono::duration<double>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Starts args in dir (the current directory when dir is empty) with
// standard output and standard error on /dev/null, and returns its process
// id; *start is the time just before the start. The caller's directory is
// as before on return. Any failure ends the benchmark.
inline pid_t spawn_quiet(const std::vector<std::string>& args,
                         const std::string& dir, double* start) {
  std::vector<char*> argv;
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::string cwd;
  if (!dir.empty()) {
    char* here = getcwd(nullptr, 0);
    if (here == nullptr || chdir(dir.c_str()) != 0) {
      perror(dir.c_str());
      exit(1);
    }
    cwd = here;
    free(here);
  }
  *start = now();
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
    perror(argv[0]);
    exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  if (!cwd.empty() && chdir(cwd.c_str()) != 0) exit(1);
  return pid;
}
