// Unit tests of command construction: which commands are split directly
// and which go to the shell, the words either way, and where a command
// ends inside a text of several.
#include "job.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vark.h"

namespace vark {
namespace {

using words = std::vector<std::string>;

// The words of a vector (empty for null), releasing it as its owner would.
words take(char** argv) {
  words w;
  if (argv == nullptr) return w;
  for (char** a = argv; *a != nullptr; ++a) w.emplace_back(*a);
  free(argv[0]);
  free(argv);
  return w;
}

words build(const char* line, const char* shell = nullptr,
            const char* flags = nullptr, const char* ifs = nullptr) {
  std::string text = line;
  return take(construct_command_argv_internal(text.data(), nullptr, shell,
                                              flags, ifs, 0));
}

class JobTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_one_shell = one_shell;
    saved_posix = posix_pedantic;
    one_shell = 0;
    posix_pedantic = 0;
  }
  void TearDown() override {
    one_shell = saved_one_shell;
    posix_pedantic = saved_posix;
  }
  int saved_one_shell = 0;
  int saved_posix = 0;
};

TEST_F(JobTest, DirectPathSplitsLikeTheShell) {
  static const struct {
    const char* line;
    words want;
  } cases[] = {
      {"echo hello world", {"echo", "hello", "world"}},
      {"  \techo   x\t ", {"echo", "x"}},
      {"echo 'a b' \"c d\"", {"echo", "a b", "c d"}},
      {"echo ''", {"echo", ""}},
      {"echo '' x", {"echo", "", "x"}},
      {"echo a'b'c", {"echo", "abc"}},
      {"prog CC=gcc", {"prog", "CC=gcc"}},
      {"exitfoo 1", {"exitfoo", "1"}},
      {"echo a \\\nb", {"echo", "a", "b"}},
      {"echo a\\\nb", {"echo", "ab"}},
      {"echo a \\\n   b", {"echo", "a", "b"}},
      {"echo \\x\\ y", {"echo", "x y"}},
      {"echo x\\", {"echo", "x"}},
      {"echo 'a\\\nb'", {"echo", "a\\\nb"}},
      {"echo \"a\\\nb\"", {"echo", "ab"}},
      {"echo 'a$b'", {"echo", "a$b"}},
      {"a\nb", {"a\nb"}},
  };
  for (const auto& c : cases) EXPECT_EQ(build(c.line), c.want) << c.line;
}

TEST_F(JobTest, SpecialCommandsGoToTheShell) {
  static const char* const lines[] = {
      "echo \"$HOME\"", "a && b",        "a | b",        "ls *.c",
      "echo x > f",     "echo x # y",    "echo ~",       "CC=gcc prog",
      "exit 1",         ": nothing",     "test -f x",    "exit",
      "echo 'open",     "echo \"a\\b\"", "echo \"`x`\"", "echo a;b",
      "cd /",           "x=1",
  };
  for (const char* line : lines)
    EXPECT_EQ(build(line), (words{"/bin/sh", "-c", line})) << line;
}

TEST_F(JobTest, NothingToRun) {
  EXPECT_EQ(build(""), words{});
  EXPECT_EQ(build(" \t "), words{});
  EXPECT_EQ(build("\\\n"), words{});
}

TEST_F(JobTest, ShellFlagsAndIfsDecideThePath) {
  static const struct {
    const char* shell;
    const char* flags;
    const char* ifs;
    words want;
  } cases[] = {
      {"/bin/sh", "-c", " \t\n", {"echo", "x"}},
      {"/bin/sh", "-ec", "", {"echo", "x"}},
      {"", nullptr, nullptr, {"echo", "x"}},
      {"/bin/bash", "-c", nullptr, {"/bin/bash", "-c", "echo x"}},
      {"sh", "-c", nullptr, {"sh", "-c", "echo x"}},
      {"/bin/sh", "-e", nullptr, {"/bin/sh", "-e", "echo x"}},
      {"/bin/sh", "-c", ":", {"/bin/sh", "-c", "echo x"}},
      {"bash -O extglob",
       "-c",
       nullptr,
       {"bash", "-O", "extglob", "-c", "echo x"}},
      {"/bin/bash", "-x -c", nullptr, {"/bin/bash", "-x", "-c", "echo x"}},
      {"/bin/bash", nullptr, nullptr, {"/bin/bash", "-c", "echo x"}},
      // Shell and flags texts that would need a shell themselves are split
      // on blanks, and the command stays one argument.
      {"/bin/sh;x", "-c", nullptr, {"/bin/sh;x", "-c", "echo x"}},
      {"/bin/bash",
       "-c \"$X\"",
       nullptr,
       {"/bin/bash", "-c", "\"$X\"", "echo x"}},
      {"A=1 /bin/bash", "-c", nullptr, {"A=1", "/bin/bash", "-c", "echo x"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(build("echo x", c.shell, c.flags, c.ifs), c.want)
        << c.shell << " / " << (c.flags ? c.flags : "(null)");
}

TEST_F(JobTest, ShellGetsTheCommandAsWritten) {
  static const struct {
    const char* line;
    const char* want;
  } cases[] = {
      {"echo 'a  b' \"c\" | cat", "echo 'a  b' \"c\" | cat"},
      {"echo a \\\n b; x", "echo a \\\n b; x"},
      {"printf '%s\\n' $$", "printf '%s\\n' $$"},
      {"x=1 y", "x=1 y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build(c.line, "/bin/bash"), (words{"/bin/bash", "-c", c.want}))
        << c.line;
    EXPECT_EQ(build(c.line, "/bin/sh;x"), (words{"/bin/sh;x", "-c", c.want}))
        << c.line;
  }
}

TEST_F(JobTest, CommandsEndAtUnescapedNewlines) {
  static const struct {
    const char* text;
    const char* shell;
    words first;
    const char* rest;  // text after the cut, or null when none
  } cases[] = {
      {"echo a\necho b", nullptr, {"echo", "a"}, "echo b"},
      {"echo a \\\nb\necho c", nullptr, {"echo", "a", "b"}, "echo c"},
      {"echo a | cat\necho b",
       nullptr,
       {"/bin/sh", "-c", "echo a | cat"},
       "echo b"},
      {"echo 'a\nb'", nullptr, {"/bin/sh", "-c", "echo 'a"}, "b'"},
      {"echo a\necho b", "/bin/bash", {"/bin/bash", "-c", "echo a"}, "echo b"},
      {"echo a", nullptr, {"echo", "a"}, nullptr},
      {"\nx", nullptr, {}, "x"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    char* rest = &text[0];
    char** argv = construct_command_argv_internal(text.data(), &rest, c.shell,
                                                  nullptr, nullptr, 0);
    EXPECT_EQ(take(argv), c.first) << c.text;
    if (c.rest == nullptr) {
      EXPECT_EQ(rest, nullptr) << c.text;
    } else {
      ASSERT_NE(rest, nullptr) << c.text;
      EXPECT_EQ(*rest, '\n') << c.text;
      EXPECT_STREQ(rest + 1, c.rest) << c.text;
    }
  }
}

TEST_F(JobTest, OneShellRecipes) {
  one_shell = 1;
  // One command still runs directly; a newline needs the shell.
  EXPECT_EQ(build("echo x"), (words{"echo", "x"}));
  std::string text = "echo a\n  @-echo b \\\n-c\n+echo d";
  char** argv = construct_command_argv_internal(text.data(), nullptr, nullptr,
                                                nullptr, nullptr, 0);
  EXPECT_EQ(take(argv),
            (words{"/bin/sh", "-c", "echo a\necho b \\\n-c\necho d"}));
  // A shell that is not Bourne-compatible gets each line as written.
  EXPECT_EQ(build("echo a\n@echo b", "/usr/bin/fish"),
            (words{"/usr/bin/fish", "-c", "echo a\n@echo b"}));
}

TEST_F(JobTest, PosixModeDefaultsToErrexit) {
  posix_pedantic = 1;
  EXPECT_EQ(build("a | b", "/bin/bash"), (words{"/bin/bash", "-ec", "a | b"}));
}

TEST_F(JobTest, BourneCompatibleShells) {
  static const struct {
    const char* path;
    int want;
  } cases[] = {
      {"sh", 1},
      {"/bin/sh", 1},
      {"/usr/bin/bash", 1},
      {"C:\\bin\\zsh", 1},
      {"dash", 1},
      {"/bin/csh", 0},
      {"/bin/shell", 0},
      {"/bin/sh/", 0},
      {"", 0},
      {"/usr/bin/fish", 0},
      {"rksh", 1},
      {"/opt/ash", 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_bourne_compatible_shell(c.path), c.want) << c.path;
}

TEST_F(JobTest, LongLineDirect) {
  std::string line = "echo";
  while (line.size() < (1u << 20)) line += " word";
  words w = build(line.c_str());
  ASSERT_EQ(w.size(), (line.size() - 4) / 5 + 1);
  EXPECT_EQ(w.back(), "word");
}

}  // namespace
}  // namespace vark
