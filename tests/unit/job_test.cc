// Unit tests of command construction (which commands are split directly
// and which go to the shell, the words either way, where a command ends
// inside a text of several) and of starting a child: the path search in the
// child's environment and the failures that end as status 127.
#include "job.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "vark.h"

namespace vark {
namespace {

using words = std::vector<std::string>;

// The words of a vector (empty for null), releasing it as its owner would.
words take(char** argv) {
  // A null argv and a vector without words both come back as an empty list, so a test that expects
  // nothing to run accepts either form.
  words w;
  if (argv == nullptr) return w;
  for (char** a = argv; *a != nullptr; ++a) w.emplace_back(*a);
  // The words share one block that starts at argv[0], so a single free releases their text. It
  // must come before the array itself is released, since argv[0] is read from that array.
  free(argv[0]);
  free(argv);
  return w;
}

// Copies the line first because the splitter takes writable text. With a null second argument
// there is no place to report a cut, so a newline does not end the command here: "a\nb" comes back
// as one word.
words build(const char* line, const char* shell = nullptr,
            const char* flags = nullptr, const char* ifs = nullptr) {
  std::string text = line;
  return take(construct_command_argv_internal(text.data(), nullptr, shell,
                                              flags, ifs, 0));
}

// Saves and restores the two global switches that steer command construction. Tests that set them,
// such as the one for one-shell recipes, therefore cannot change the outcome of later ones.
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

// The rows fix how quoting and joining interact. A backslash-newline vanishes, so "a\⏎b" gives
// "ab", while a blank before it still separates the words. Single quotes keep the pair as written
// and double quotes drop it. Empty quotes still make a word. Built-in names count as whole words,
// so "exitfoo" runs directly although "exit" does not, and an assignment after the first word is a
// plain argument.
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

// One special character, a leading assignment or a built-in name is enough to hand over the whole
// line, which then stays a single argument after -c. Double quotes do not shield "$", backquotes
// or a backslash, whereas 'a$b' in single quotes is split directly. An unclosed quote also goes to
// the shell, which is left to report it.
TEST_F(JobTest, SpecialCommandsGoToTheShell) {
  static const char* const lines[] = {
      "echo \"$HOME\"", "a && b",        "a | b",        "ls *.c",
      "echo x > f",     "echo x # y",    "echo ~",       "CC=gcc prog",
      "exit 1",         ": nothing",     "test -f x",    "exit",
      "echo 'open",     "echo \"a\\b\"", "echo \"`x`\"", "echo a;b",
      "cd /",           "x=1",
  };
  // The parentheses around words{...} are needed because the preprocessor would otherwise split
  // the macro's arguments at the commas inside the braces.
  for (const char* line : lines)
    EXPECT_EQ(build(line), (words{"/bin/sh", "-c", line})) << line;
}

// A lone continuation joins nothing to nothing, so it counts as blank just like an empty line.
TEST_F(JobTest, NothingToRun) {
  EXPECT_EQ(build(""), words{});
  EXPECT_EQ(build(" \t "), words{});
  EXPECT_EQ(build("\\\n"), words{});
}

// The command runs directly when the shell is missing, empty or exactly "/bin/sh", the flags are
// missing, "-c" or "-ec", and the separators are missing, empty or the usual blanks. One deviation
// is enough to start the shell: even "sh" does, since the path is compared as text. Given flags
// are passed on as they are, so "-e" gains no "-c"; missing flags become "-c".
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
  // Each row names a shell, but flags may be null, and streaming a null char pointer is undefined,
  // hence the substitute text.
  for (const auto& c : cases)
    EXPECT_EQ(build("echo x", c.shell, c.flags, c.ifs), c.want)
        << c.shell << " / " << (c.flags ? c.flags : "(null)");
}

// Quotes, doubled blanks, backslashes and "$$" belong to the shell that will read them, so nothing
// may be interpreted on the way. Even a backslash-newline inside the command stays.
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
    // The ";" in the shell's name sends construction down the path that splits shell and flags on
    // blanks. The command must come through that path equally untouched.
    EXPECT_EQ(build(c.line, "/bin/sh;x"), (words{"/bin/sh;x", "-c", c.want}))
        << c.line;
  }
}

// A newline cuts the text even inside quotes: "echo 'a⏎b'" yields "echo 'a", whose open quote then
// sends it to the shell. An escaped newline does not cut, so "echo a \⏎b⏎echo c" ends at its
// second newline.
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
    // Starts out non-null, so a null after the call shows that the callee cleared it because no
    // further command follows.
    char* rest = &text[0];
    char** argv = construct_command_argv_internal(text.data(), &rest, c.shell,
                                                  nullptr, nullptr, 0);
    // Releasing the vector here does not disturb the checks below, because rest points into text
    // and not into the words.
    EXPECT_EQ(take(argv), c.first) << c.text;
    if (c.rest == nullptr) {
      EXPECT_EQ(rest, nullptr) << c.text;
    } else {
      ASSERT_NE(rest, nullptr) << c.text;
      // The cut is reported at the newline itself, which must still be in the text, and the next
      // command starts one past it. For "\nx" there are no words, the newline is at offset 0 and
      // "x" follows.
      EXPECT_EQ(*rest, '\n') << c.text;
      EXPECT_STREQ(rest + 1, c.rest) << c.text;
    }
  }
}

TEST_F(JobTest, OneShellRecipes) {
  one_shell = 1;
  // One command still runs directly; a newline needs the shell.
  EXPECT_EQ(build("echo x"), (words{"echo", "x"}));
  // Four lines that form three commands. The blanks and "@-" before the second and the "+" before
  // the last are stripped, but the "-" of "-c" stays because that line continues the one before
  // it.
  std::string text = "echo a\n  @-echo b \\\n-c\n+echo d";
  char** argv = construct_command_argv_internal(text.data(), nullptr, nullptr,
                                                nullptr, nullptr, 0);
  EXPECT_EQ(take(argv),
            (words{"/bin/sh", "-c", "echo a\necho b \\\n-c\necho d"}));
  // A shell that is not Bourne-compatible gets each line as written.
  EXPECT_EQ(build("echo a\n@echo b", "/usr/bin/fish"),
            (words{"/usr/bin/fish", "-c", "echo a\n@echo b"}));
}

// No flags are passed, so the default applies: POSIX mode turns the "-c" expected elsewhere into
// "-ec".
TEST_F(JobTest, PosixModeDefaultsToErrexit) {
  posix_pedantic = 1;
  EXPECT_EQ(build("a | b", "/bin/bash"), (words{"/bin/bash", "-ec", "a | b"}));
}

// The part after the last slash or backslash decides, and it must match as a whole. So
// "/bin/shell" and "/bin/csh" fail although they contain "sh", and "/bin/sh/" fails because
// nothing follows its last slash.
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
  // "echo" takes 4 bytes and each " word" 5. The loop stops at 1048579 bytes, which makes 209715
  // repeats and 209716 words with the command. The assertion also protects back() from an empty
  // list.
  ASSERT_EQ(w.size(), (line.size() - 4) / 5 + 1);
  EXPECT_EQ(w.back(), "word");
}

// Runs argv through start_child with its output into a pipe and collects
// the output, the exit status and what was reported on stderr.
struct child_run {
  std::string out;
  std::string err;
  // Stays -1 when the pipe or the start fails, which on Linux does not read as a normal exit.
  int status = -1;
};

// Takes the strings by value because the pointer arrays need writable text that lives through the
// call. Both arrays end in a null pointer, as exec requires.
child_run run_child(std::vector<std::string> args,
                    std::vector<std::string> env) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  child_run r;
  int pd[2];
  if (pipe(pd) != 0) return r;
  testing::internal::CaptureStderr();
  pid_t pid = start_child(0, pd[1], argv.data(), envp.data(), 0);
  // Collected before the child is waited for, so err holds what had reached stderr when
  // start_child returned.
  r.err = testing::internal::GetCapturedStderr();
  // The parent's write end must be closed before reading. While it is open, read never reports the
  // end of the output and the loop below would hang.
  close(pd[1]);
  char buf[256];
  ssize_t n;
  while ((n = read(pd[0], buf, sizeof buf)) > 0)
    r.out.append(buf, static_cast<size_t>(n));
  close(pd[0]);
  // Waiting comes after the pipe is drained, because a child with more output than the pipe holds
  // would block and never exit.
  if (pid > 0) waitpid(pid, &r.status, 0);
  return r;
}

class StartChildTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_program = program;
    program = "vark";
    std::string tmpl = testing::TempDir() + "vark-job-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so dir may be taken from tmpl only afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    program = saved_program;
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  // Writes an executable file (mode given) into the test directory.
  std::string write_file(const std::string& name, const std::string& text,
                         mode_t mode) {
    std::string path = dir + "/" + name;
    FILE* f = fopen(path.c_str(), "w");
    fputs(text.c_str(), f);
    fclose(f);
    // The mode given to a new file by fopen is reduced by the umask. chmod sets exactly the bits a
    // test asks for.
    chmod(path.c_str(), mode);
    return path;
  }
  const char* saved_program = nullptr;
  std::string dir;
};

// The directory is named only in the environment handed to the child, so finding the script shows
// that this PATH is searched. The missing first entry must not end the search.
TEST_F(StartChildTest, SearchesThePathOfTheChildEnvironment) {
  write_file("greet", "#!/bin/sh\necho found \"$@\"\n", 0755);
  child_run r = run_child({"greet", "a b"}, {"PATH=/nonexistent:" + dir});
  EXPECT_EQ(r.out, "found a b\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0);
}

TEST_F(StartChildTest, SkipsEntriesThatCannotRun) {
  // A directory and a file without execute permission of the same name come
  // first on the path; the runnable one after them is taken.
  ASSERT_EQ(mkdir((dir + "/d1").c_str(), 0755), 0);
  // A directory with mode 0755 has its execute bits set, so a check of permission alone would take
  // it for the program.
  ASSERT_EQ(mkdir((dir + "/d1/tool").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir + "/d2").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir + "/d3").c_str(), 0755), 0);
  write_file("d2/tool", "#!/bin/sh\necho wrong\n", 0644);
  write_file("d3/tool", "#!/bin/sh\necho right\n", 0755);
  child_run r = run_child(
      {"tool"}, {"PATH=" + dir + "/d1:" + dir + "/d2:" + dir + "/d3"});
  EXPECT_EQ(r.out, "right\n");
}

// Even a program that cannot be started yields a child to wait for. A file that exists without
// execute permission must be reported as such and not as missing.
TEST_F(StartChildTest, FailuresEndWithStatus127) {
  write_file("plain", "data\n", 0644);
  static const struct {
    const char* prog;
    const char* err;  // after the directory when the program has a slash
  } cases[] = {
      {"nosuchcmd", "vark: nosuchcmd: Command not found\n"},
      {"/nonexistent/prog", "vark: /nonexistent/prog: Command not found\n"},
      {"plain", "vark: execvp: plain: Permission denied\n"},
  };
  for (const auto& c : cases) {
    child_run r = run_child({c.prog}, {"PATH=" + dir});
    EXPECT_EQ(r.err, c.err) << c.prog;
    EXPECT_EQ(r.out, "") << c.prog;
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 127)
        << c.prog << " status " << r.status;
  }
}

TEST_F(StartChildTest, ScriptWithoutInterpreterLineRunsWithDefaultShell) {
  // The caller's SHELL names a program that does not exist: the script must
  // still run, with /bin/sh.
  write_file("script", "echo \"script $# $1\"\n", 0755);
  // The output also shows the argument count and the first argument, so the words must survive the
  // second start through the shell.
  child_run r =
      run_child({"script", "x"}, {"PATH=" + dir, "SHELL=/nonexistent/shell"});
  EXPECT_EQ(r.out, "script 1 x\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0);
}

TEST_F(StartChildTest, ChildStartsWithEmptyMaskKeepingIgnoredSignals) {
  // The parent blocks SIGTERM and ignores SIGHUP (as under nohup): the
  // child must start unblocked, and SIGHUP must stay ignored.
  struct sigaction ign, old_hup;
  memset(&ign, 0, sizeof ign);
  ign.sa_handler = SIG_IGN;
  sigaction(SIGHUP, &ign, &old_hup);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigprocmask(SIG_BLOCK, &block, &old_mask);
  // grep reads its own status under /proc, so it shows the signal state that the started program
  // really has after exec.
  child_run r = run_child({"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"},
                          {"PATH=/usr/bin:/bin"});
  // Mask and SIGHUP handling are put back before the first check, since a failing ASSERT leaves
  // the function at once.
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGHUP, &old_hup, nullptr);
  EXPECT_NE(r.out.find("SigBlk:\t0000000000000000\n"), std::string::npos)
      << r.out;
  size_t at = r.out.find("SigIgn:\t");
  ASSERT_NE(at, std::string::npos) << r.out;
  // Skips the 8 characters of "SigIgn:" and its tab to reach the hexadecimal mask. Signal n is bit
  // n - 1, so SIGHUP, number 1, is the lowest bit. Other bits are left out of the check because
  // the test's own parent may have had signals ignored.
  unsigned long long ignored = strtoull(r.out.c_str() + at + 8, nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGHUP - 1)), 1ULL << (SIGHUP - 1)) << r.out;
}

}  // namespace
}  // namespace vark
