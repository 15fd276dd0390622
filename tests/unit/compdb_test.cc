// Unit tests of the compile database's reading of command lines: the split
// of a command into words (the same as the direct path where that path
// splits, and the shell's quoting where only the shell could), the
// recognition of compiler drivers by name, the source files and outputs of
// a compiler call, and the JSON quoting of every byte.
#include "compdb.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "job.h"

namespace vark {
namespace {

using words = std::vector<std::string>;

// Each row pairs the raw line with the words it must give. Quotes open a word even when nothing is
// inside, so '' and "" each yield an empty one, and pieces that touch join: a'b'"c" is abc. A
// backslash-newline vanishes outside quotes and inside double quotes, but stays in single quotes.
// Inside double quotes a backslash goes only before a character the shell lets it escape: \$x
// becomes $x, while a backslash followed by the letter n keeps both.
TEST(Compdb, SplitsSimpleCommands) {
  static const struct {
    const char* line;
    words want;
  } cases[] = {
      {"cc -c a.c", {"cc", "-c", "a.c"}},
      {"  cc\t -c   a.c \t", {"cc", "-c", "a.c"}},
      {"cc -DX='a b' \"c d\"", {"cc", "-DX=a b", "c d"}},
      {"cc '' x", {"cc", "", "x"}},
      {"cc \"\"", {"cc", ""}},
      {"cc a'b'\"c\"", {"cc", "abc"}},
      {"cc -DQ=\\\"x\\\"", {"cc", "-DQ=\"x\""}},
      {"cc a \\\n  b", {"cc", "a", "b"}},
      {"cc a\\\nb", {"cc", "ab"}},
      {"cc x\\", {"cc", "x"}},
      {"cc 'a\\\nb'", {"cc", "a\\\nb"}},
      {"cc 'a\\b'", {"cc", "a\\b"}},
      // Where the direct path hands the line to the shell, the shell's own
      // escapes inside double quotes are taken out here.
      {"cc -DMSG=\"\\\"hi there\\\"\"", {"cc", "-DMSG=\"hi there\""}},
      {"cc \"a\\\\b\" \"\\$x\" \"\\`\"", {"cc", "a\\b", "$x", "`"}},
      {"cc \"a\\nb\"", {"cc", "a\\nb"}},
      {"cc \"a\\\nb\"", {"cc", "ab"}},
      {"cc \"a\tb\"", {"cc", "a\tb"}},
      {"cc \"a\nb\"", {"cc", "a\nb"}},
      {"cc -DX=1 a.c", {"cc", "-DX=1", "a.c"}},
  };
  for (const auto& c : cases) {
    // Declared afresh for each case, so the result does not depend on what the call does with
    // words already there.
    words got;
    EXPECT_TRUE(split_simple_command(c.line, &got)) << c.line;
    EXPECT_EQ(got, c.want) << c.line;
  }
}

// The expected words come from construct_command_argv_internal itself instead of a table, so the
// two splitters cannot drift apart on these lines unnoticed.
TEST(Compdb, AgreesWithTheDirectPath) {
  static const char* const lines[] = {"cc -c a.c -o a.o", "gcc 'a b' c\\ d",
                                      "cc '' x",          "cc a \\\n b",
                                      "cc -DX=\\\"1\\\"", "cc \"a\\\nb\""};
  for (const char* line : lines) {
    // The call gets a writable copy; line itself must stay intact for the second split and the
    // messages.
    std::string copy = line;
    char** argv = construct_command_argv_internal(copy.data(), nullptr, nullptr,
                                                  nullptr, nullptr, 0);
    // A null argv must end the test here, since the loop below dereferences it.
    ASSERT_NE(argv, nullptr) << line;
    words direct;
    for (char** a = argv; *a != nullptr; ++a) direct.emplace_back(*a);
    // The words are freed through argv[0] alone, as one block, and before the array that holds
    // that pointer. direct already has its own copies.
    free(argv[0]);
    free(argv);
    words got;
    EXPECT_TRUE(split_simple_command(line, &got)) << line;
    EXPECT_EQ(got, direct) << line;
  }
}

// Only the false return is checked, not what is left in got. Some rows differ little from accepted
// ones: X=1 is fine inside the argument -DX=1, but CCACHE=1 before the command is an assignment,
// and $SRC in double quotes is refused where \$x is taken. Blank lines and unclosed quotes are
// refused too.
TEST(Compdb, RefusesWhatOnlyTheShellCanResolve) {
  static const char* const lines[] = {
      "",
      " \t ",
      "cc -c a.c && cc -c b.c",
      "cc -c a.c; true",
      "cc -c a.c | tee log",
      "cc -c a.c > log",
      "cc -c a.c 2>log",
      "cc -c $SRC",
      "cc -c \"$SRC\"",
      "cc -c `ls`",
      "cc -c \"`ls`\"",
      "cc -c *.c",
      "cc -c a?.c",
      "cc -c [ab].c",
      "cc -c ~/a.c",
      "cc -c a.c # note",
      "cc -c a.c &",
      "(cc -c a.c)",
      "{ cc -c a.c; }",
      "! cc -c a.c",
      "CCACHE=1 cc -c a.c",
      "cd sub",
      "exec cc -c a.c",
      "cc 'open",
      "cc \"open",
      "cc -c a.c\ncc -c b.c",
  };
  for (const char* line : lines) {
    words got;
    EXPECT_FALSE(split_simple_command(line, &got)) << line;
  }
}

// The directory part does not count, and a target prefix or a numeric version may surround the
// driver: x86_64-linux-gnu-gcc-12 is gcc with both. The refused rows mark the limits: an empty
// part (gcc-, x86_64--gcc), a version with a letter (gcc-12a), a lone llvm before as, and a path
// ending in a slash.
TEST(Compdb, RecognisesCompilerDrivers) {
  static const struct {
    const char* word;
    bool want;
  } cases[] = {
      {"cc", true},
      {"gcc", true},
      {"g++", true},
      {"c++", true},
      {"clang", true},
      {"clang++", true},
      {"as", true},
      {"cpp", true},
      {"c99", true},
      {"/usr/bin/gcc", true},
      {"../tools/bin/clang++", true},
      {"gcc-12", true},
      {"clang-17", true},
      {"clang++-17", true},
      {"gcc-4.9", true},
      {"x86_64-linux-gnu-gcc", true},
      {"x86_64-linux-gnu-gcc-12", true},
      {"arm-none-eabi-g++", true},
      {"aarch64-linux-gnu-as", true},
      {"x86_64-w64-mingw32-c++", true},
      {"/opt/cross/bin/riscv64-unknown-elf-gcc", true},
      {"", false},
      {"echo", false},
      {"ccache", false},
      {"gcc-ar", false},
      {"gcc-nm", false},
      {"clang-format", false},
      {"clang-tidy", false},
      {"llvm-as", false},
      {"xgcc", false},
      {"gcc-", false},
      {"-gcc", false},
      {"--gcc", false},
      {"gcc-12a", false},
      {"x86_64--gcc", false},
      {"cc/", false},
      {"ld", false},
      {"ar", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(compiler_driver_name(c.word), c.want) << c.word;
}

// Pairs are source and output, compared in command-line order. One -o serves every source, so prog
// appears twice for a.c and b.cc; without a usable -o the output is empty.
TEST(Compdb, FindsSourcesAndOutput) {
  static const struct {
    words line;
    std::vector<std::pair<std::string, std::string>> want;
  } cases[] = {
      {{"cc", "-c", "a.c", "-o", "a.o"}, {{"a.c", "a.o"}}},
      {{"cc", "-o", "a.o", "-c", "src/a.c"}, {{"src/a.c", "a.o"}}},
      {{"cc", "-c", "a.c"}, {{"a.c", ""}}},
      {{"cc", "-o", "prog", "a.c", "b.cc", "c.o", "-lm"},
       {{"a.c", "prog"}, {"b.cc", "prog"}}},
      {{"c++", "-c", "x.cpp", "y.cxx", "z.C", "w.c++", "v.cp"},
       {{"x.cpp", ""},
        {"y.cxx", ""},
        {"z.C", ""},
        {"w.c++", ""},
        {"v.cp", ""}}},
      {{"cc", "-c", "m.m", "n.mm", "o.M"},
       {{"m.m", ""}, {"n.mm", ""}, {"o.M", ""}}},
      {{"as", "-o", "s.o", "s.s"}, {{"s.s", "s.o"}}},
      {{"cc", "-c", "t.S", "u.sx"}, {{"t.S", ""}, {"u.sx", ""}}},
      // Values of options are never sources, nor is a bare suffix.
      {{"cc", "-include", "pre.c", "-MF", "d.c", "-MT", "t.c", "-c", "a.c"},
       {{"a.c", ""}}},
      {{"cc", "-x", "c", "-I", "inc.c", "-D", "X", "a.c"}, {{"a.c", ""}}},
      {{"cc", "-c", ".c", "dir/.c", "a.h", "a.o", "a.cs"}, {}},
      {{"cc", "-Wl,-Map,x.c", "-c"}, {}},
      {{"cc", "-o"}, {}},
      // The last -o is the one the compiler takes.
      {{"cc", "-o", "x.o", "-c", "a.c", "-o", "y.o"}, {{"a.c", "y.o"}}},
      {{"cc", "-c", "a.c", "-o"}, {{"a.c", ""}}},
      {{"cc"}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const compile_source& s : compile_sources(c.line))
      got.emplace_back(s.file, s.output);
    // A vector has no stream operator, so PrintToString renders the words for the message.
    EXPECT_EQ(got, c.want) << testing::PrintToString(c.line);
  }
}

TEST(Compdb, QuotesEveryByteForJson) {
  static const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"", "\"\""},
      {"plain -O2", "\"plain -O2\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir\\", "\"C:\\\\dir\\\\\""},
      {"a\tb\nc\rd\be\ff", "\"a\\tb\\nc\\rd\\be\\ff\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
      {"/path/with/slash", "\"/path/with/slash\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"\xff\xfe", "\"\xff\xfe\""},
  };
  for (const auto& c : cases) {
    // The leading x must survive, which shows that json_quote appends to its output: an empty
    // input gives x followed by two quotes.
    std::string out = "x";
    json_quote(&out, c.in);
    EXPECT_EQ(out, std::string("x") + c.want) << c.in;
  }
}

}  // namespace
}  // namespace vark
