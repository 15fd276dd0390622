// getopt_test.cc: the option scanner, driven the way the switch decoder
// drives it: in-order mode, the decoder's option string and a long-option
// table with empty names, long-only codes and aliases.
#include "getopt.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace vark {
namespace {

// The leading "-" selects in-order mode, where a non-switch word comes back as code 1 at its place
// in the line. One colon after a letter means a required argument and two mean an optional one.
// The codes from 128 up have no letter here and can be reached only by long name.
const char decoder_options[] = "-bBC:def:hiI:j::kl::LmnopqrRsStvwW:";

// Switch rows in table order ("" for a switch without a long name), then the
// aliases.
const option decoder_long_options[] = {
    {"", no_argument, nullptr, 'b'},
    {"always-vark", no_argument, nullptr, 'B'},
    {"directory", required_argument, nullptr, 'C'},
    {"", no_argument, nullptr, 'd'},
    {"debug", optional_argument, nullptr, 128},
    {"environment-overrides", no_argument, nullptr, 'e'},
    {"file", required_argument, nullptr, 'f'},
    {"help", no_argument, nullptr, 'h'},
    {"ignore-errors", no_argument, nullptr, 'i'},
    {"include-dir", required_argument, nullptr, 'I'},
    {"jobs", optional_argument, nullptr, 'j'},
    {"jobserver-fds", required_argument, nullptr, 129},
    {"keep-going", no_argument, nullptr, 'k'},
    {"load-average", optional_argument, nullptr, 'l'},
    {"check-symlink-times", no_argument, nullptr, 'L'},
    {"", no_argument, nullptr, 'm'},
    {"just-print", no_argument, nullptr, 'n'},
    {"old-file", required_argument, nullptr, 'o'},
    {"print-data-base", no_argument, nullptr, 'p'},
    {"question", no_argument, nullptr, 'q'},
    {"no-builtin-rules", no_argument, nullptr, 'r'},
    {"no-builtin-variables", no_argument, nullptr, 'R'},
    {"silent", no_argument, nullptr, 's'},
    {"no-keep-going", no_argument, nullptr, 'S'},
    {"touch", no_argument, nullptr, 't'},
    {"version", no_argument, nullptr, 'v'},
    {"verbosity", required_argument, nullptr, 130},
    {"print-directory", no_argument, nullptr, 'w'},
    {"no-print-directory", no_argument, nullptr, 131},
    {"what-if", required_argument, nullptr, 'W'},
    {"warn-undefined-variables", no_argument, nullptr, 132},
    {"eval", required_argument, nullptr, 133},
    {"quiet", no_argument, nullptr, 's'},
    {"stop", no_argument, nullptr, 'S'},
    {"new-file", required_argument, nullptr, 'W'},
    {"assume-new", required_argument, nullptr, 'W'},
    {"assume-old", required_argument, nullptr, 'o'},
    {"max-load", optional_argument, nullptr, 'l'},
    {"dry-run", no_argument, nullptr, 'n'},
    {"recon", no_argument, nullptr, 'n'},
    {"varkfile", required_argument, nullptr, 'f'},
    {nullptr, 0, nullptr, 0}};

// Renders a code or optopt for the trace. Codes from 128 up are not letters and print as numbers,
// so 129 gives "#129". Zero, which optopt holds when no table entry was chosen, prints as "0"
// instead of putting a null character in the string.
std::string show_code(int code) {
  if (code >= 128) return "#" + std::to_string(code);
  if (code == 0) return "0";
  return std::string(1, char(code));
}

// One command line and what it must produce. The args leave out the program name, which scan()
// adds; want is the trace in the format of scan(), and want_stderr is the exact diagnostic text,
// empty when the scan must be silent.
struct scan_case {
  const char* label;
  std::vector<std::string> args;
  const char* want;
  const char* want_stderr;
};

// The scanner keeps its position and settings in globals, so tests in one process would affect
// each other without the resets here. The words and argv of the last scan stay in the fixture,
// which lets a test look at the order of argv afterwards.
class Getopt : public testing::Test {
 protected:
  void SetUp() override {
    // Zero asks the scanner for a full restart: it reads the mode and POSIXLY_CORRECT again and
    // drops a half-read cluster.
    optind = 0;
    opterr = 1;
    unsetenv("POSIXLY_CORRECT");
  }
  // Keeps a variable set by one test from reaching other suites in the same process.
  void TearDown() override { unsetenv("POSIXLY_CORRECT"); }

  // Scans "vark" followed by args and renders each result: "[text]" for a
  // non-switch argument, the letter or "#code" with "=optarg" when there is
  // one, "?" followed by optopt after an error, and "end@optind" at the end.
  std::string scan(const std::vector<std::string>& args,
                   const char* options = decoder_options,
                   const option* long_options = decoder_long_options) {
    // The words are copied because argv needs writable char pointers. All words must be in place
    // before argv is filled: inserting the program name shifts the strings, and pointers taken
    // earlier would no longer be right.
    words = args;
    words.insert(words.begin(), "vark");
    argv.clear();
    for (std::string& w : words) argv.push_back(w.data());
    // The closing null follows the usual argv convention and is not counted in argc.
    argv.push_back(nullptr);
    int argc = int(words.size());
    std::string trace;
    // The limit turns a scanner that never returns -1 into a failed comparison ending in "(no
    // end)" instead of a hang.
    for (int calls = 0; calls < 50; ++calls) {
      int code = getopt_long(argc, argv.data(), options, long_options, nullptr);
      if (!trace.empty()) trace += ' ';
      // optind is then the index of the first word not scanned, with the program name as word 0.
      // An empty command line thus gives "end@1".
      if (code == -1) return trace + "end@" + std::to_string(optind);
      if (code == 1)
        trace += "[" + std::string(optarg) + "]";
      else if (code == '?' || code == ':')
        trace += show_code(code) + show_code(optopt);
      else
        trace += show_code(code);
      // A null optarg and an empty one must differ: "--debug" gives "#128" but "--debug=" gives
      // "#128=". This also catches an argument left over from an earlier call, since "a -k" would
      // then show "k=a".
      if (code != 1 && optarg != nullptr) trace += "=" + std::string(optarg);
    }
    return trace + " (no end)";
  }

  // Scans each case afresh with the decoder's tables.
  void run(const std::vector<scan_case>& cases) {
    for (const scan_case& c : cases) {
      // Without this restart the scan would begin at the index where the previous row stopped.
      optind = 0;
      testing::internal::CaptureStderr();
      std::string got = scan(c.args);
      std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(got, c.want) << c.label;
      EXPECT_EQ(err, c.want_stderr) << c.label;
    }
  }

  // Owns the text that argv points into, so changing it makes those pointers stale. A scan that
  // reorders moves only the pointers, and this vector keeps the order given.
  std::vector<std::string> words;
  std::vector<char*> argv;
};

// A double dash is consumed but what follows is not scanned: in "a -- -k" the scan ends at 3, the
// index of "-k". A lone dash, an empty word and "X=-k" count as arguments, and the switches after
// them are still read.
TEST_F(Getopt, InOrderArguments) {
  run({
      {"non-switches in place", {"a", "-k", "b"}, "[a] k [b] end@4", ""},
      {"double dash ends the switches", {"a", "--", "-k"}, "[a] end@3", ""},
      {"lone dash is an argument", {"-", "-k"}, "[-] k end@3", ""},
      {"empty argument", {"", "-s"}, "[] s end@3", ""},
      {"no arguments", {}, "end@1", ""},
      {"assignment", {"X=-k"}, "[X=-k] end@2", ""},
  });
}

// An optional argument counts only when attached: "-kj 4" gives j without a value and then "4" as
// a word of its own. A required one takes the rest of the cluster, so "-kfs" is k and then f with
// "s", or else the whole next word, even if that is "-k", "--" or empty.
TEST_F(Getopt, Letters) {
  run({
      {"cluster", {"-ks"}, "k s end@2", ""},
      {"optional argument ends at cluster", {"-kj", "4"}, "k j [4] end@3", ""},
      {"optional argument attached", {"-j4"}, "j=4 end@2", ""},
      {"optional argument after letters", {"-kl2.5"}, "k l=2.5 end@2", ""},
      {"required attached", {"-fx"}, "f=x end@2", ""},
      {"required separate", {"-f", "x", "-k"}, "f=x k end@4", ""},
      {"required rest of cluster", {"-kfs"}, "k f=s end@2", ""},
      {"required takes a switch-like word", {"-f", "-k"}, "f=-k end@3", ""},
      {"required takes double dash", {"-C", "--"}, "C=-- end@3", ""},
      {"required takes empty word", {"-f", ""}, "f= end@3", ""},
  });
}

// Only the text before the first "=" is the name, so "--eval=A=1" has the value "A=1". "--jobs" is
// also the start of "jobserver-fds", but the exact name wins. "--dir" fits one entry and is
// accepted as a short form. An optional value needs the "=", while a required one may be the next
// word.
TEST_F(Getopt, LongNames) {
  run({
      {"equals", {"--jobs=4"}, "j=4 end@2", ""},
      {"optional is only given with equals",
       {"--jobs", "4"},
       "j [4] end@3",
       ""},
      {"exact name over longer one", {"--jobs"}, "j end@2", ""},
      {"unique prefix", {"--dir=x"}, "C=x end@2", ""},
      {"required separate", {"--directory", "x"}, "C=x end@3", ""},
      {"required takes a switch-like word",
       {"--file", "--k"},
       "f=--k end@3",
       ""},
      {"long-only code", {"--jobserver-fds=3,4"}, "#129=3,4 end@2", ""},
      {"optional omitted", {"--debug"}, "#128 end@2", ""},
      {"optional empty", {"--debug="}, "#128= end@2", ""},
      {"alias", {"--quiet", "--max-load=3"}, "s l=3 end@3", ""},
      {"equals inside the value", {"--eval=A=1"}, "#133=A=1 end@2", ""},
  });
}

// After an error optopt tells how far the lookup got: 0 when no single entry was found, otherwise
// the code of the entry, as in "?s" for "--silent=1". Messages quote the word as typed, including
// its value, except the one about an unwanted argument, which prints the full name from the table:
// "--sil=" is reported as "--silent". Scanning goes on after an error, so "-kxs" still yields s. A
// ":" in the option string is a marker and does not make "-:" valid.
TEST_F(Getopt, Diagnostics) {
  run({
      {"ambiguous with value",
       {"--job=4", "-k"},
       "?0 k end@3",
       "vark: option `--job=4' is ambiguous\n"},
      {"ambiguous among many",
       {"--no"},
       "?0 end@2",
       "vark: option `--no' is ambiguous\n"},
      {"unrecognized",
       {"--bogus=3"},
       "?0 end@2",
       "vark: unrecognized option `--bogus=3'\n"},
      {"no argument allowed",
       {"--silent=1"},
       "?s end@2",
       "vark: option `--silent' doesn't allow an argument\n"},
      {"no argument allowed names the entry",
       {"--sil="},
       "?s end@2",
       "vark: option `--silent' doesn't allow an argument\n"},
      {"long missing argument",
       {"--fi"},
       "?f end@2",
       "vark: option `--fi' requires an argument\n"},
      {"long-only missing argument",
       {"--eval"},
       "?#133 end@2",
       "vark: option `--eval' requires an argument\n"},
      {"unknown letter",
       {"-kxs"},
       "k ?x s end@2",
       "vark: invalid option -- x\n"},
      {"colon is no letter", {"-:"}, "?: end@2", "vark: invalid option -- :\n"},
      {"dash inside a cluster",
       {"-k-"},
       "k ?- end@2",
       "vark: invalid option -- -\n"},
      {"letter missing argument",
       {"-kf"},
       "k ?f end@2",
       "vark: option requires an argument -- f\n"},
  });
}

// The variable changes the wording from "invalid" to "illegal", which shows whether it was read.
// The leading "-" in the option string outranks it, so "a" is returned in place and the scan goes
// on to "-k".
TEST_F(Getopt, PosixlyCorrectIsReadAtRestart) {
  setenv("POSIXLY_CORRECT", "1", 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(scan({"-x", "a", "-k"}), "?x [a] k end@4");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "vark: illegal option -- x\n");

  unsetenv("POSIXLY_CORRECT");
  // The change to the environment takes effect only because this forces a restart.
  optind = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(scan({"-x"}), "?x end@2");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "vark: invalid option -- x\n");
}

// Clearing opterr removes the messages and nothing else: the codes and optopt values are the same
// as with messages on, for one word of each kind of error.
TEST_F(Getopt, OpterrZeroIsSilent) {
  opterr = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(scan({"-x", "--no", "--bogus", "--silent=1", "-f"}),
            "?x ?0 ?0 ?s ?f end@6");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The colon comes after the mode character. It changes the code for a missing argument from "?" to
// ":", for letters and long names alike, while optopt still names the switch and the messages are
// still printed.
TEST_F(Getopt, LeadingColonReportsMissingArgument) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(scan({"-f"}, "-:f:"), ":f end@2");
  optind = 0;
  EXPECT_EQ(scan({"--file"}, "-:f:"), ":f end@2");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "vark: option requires an argument -- f\n"
            "vark: option `--file' requires an argument\n");
}

TEST_F(Getopt, AmbiguityAndExactMatch) {
  // Two spellings of one switch still make a shared prefix ambiguous, and
  // an exact name wins even when it comes after two prefix matches.
  static const option table[] = {{"colour", no_argument, nullptr, 'c'},
                                 {"color", no_argument, nullptr, 'c'},
                                 {"col", no_argument, nullptr, 'k'},
                                 {nullptr, 0, nullptr, 0}};
  testing::internal::CaptureStderr();
  EXPECT_EQ(scan({"--colo", "--col", "--colour"}, "-", table), "?0 k c end@4");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "vark: option `--colo' is ambiguous\n");
}

// An entry with a flag pointer stores its value there and makes the call return 0. The scanner is
// called directly because scan() passes no index pointer.
TEST_F(Getopt, FlagAndIndex) {
  int flag = 0;
  const option table[] = {{"dry-run", no_argument, nullptr, 'n'},
                          {"recon", no_argument, &flag, 'n'},
                          {nullptr, 0, nullptr, 0}};
  // "--rec" is a prefix of "recon" alone, so the index must become 1. It starts at -1, which is no
  // table position, to show that it was written.
  char arg0[] = "vark", arg1[] = "--rec";
  char* args[] = {arg0, arg1, nullptr};
  int index = -1;
  EXPECT_EQ(getopt_long(2, args, "-", table, &index), 0);
  EXPECT_EQ(flag, 'n');
  EXPECT_EQ(index, 1);
  EXPECT_EQ(getopt_long(2, args, "-", table, &index), -1);
}

// The same long text passes through an attached argument, a plain word and an error message, so a
// fixed-size buffer on any of these paths would cut it short or overflow.
TEST_F(Getopt, VeryLongArguments) {
  std::string name(100000, 'x');
  testing::internal::CaptureStderr();
  EXPECT_EQ(scan({"-f" + name, name, "--" + name}),
            "f=" + name + " [" + name + "] ?0 end@4");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "vark: unrecognized option `--" + name + "'\n");
}

// With argc 0 and a null argv the scanner must return -1 without reading a word.
TEST_F(Getopt, RestartMidCluster) {
  EXPECT_EQ(
      getopt_long(0, nullptr, decoder_options, decoder_long_options, nullptr),
      -1);
  std::vector<std::string> args = {"vark", "-ks"};
  char* argv1[] = {args[0].data(), args[1].data(), nullptr};
  // One letter is taken from "-ks", which leaves the "s" pending inside the scanner.
  EXPECT_EQ(getopt_long(2, argv1, decoder_options, nullptr, nullptr), 'k');
  // A restart drops the rest of the cluster.
  optind = 0;
  EXPECT_EQ(scan({"-e"}), "e end@2");
}

// With no long table "--k" is an ordinary cluster of the letters "-" and "k". The "-" at the start
// of the option string is the mode mark and does not make it a valid letter.
TEST_F(Getopt, WithoutLongTableDoubleDashIsLetters) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(scan({"--k"}, decoder_options, nullptr), "?- k end@2");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "vark: invalid option -- -\n");
}

// A leading "+", or POSIXLY_CORRECT with no mode character, ends the scan at the first non-switch
// word. optind is left at 2, the index of "a", and "-s" is not looked at.
TEST_F(Getopt, StopAtFirstNonSwitch) {
  EXPECT_EQ(scan({"-k", "a", "-s"}, "+ks"), "k end@2");
  setenv("POSIXLY_CORRECT", "1", 1);
  optind = 0;
  EXPECT_EQ(scan({"-k", "a", "-s"}, "ks"), "k end@2");
}

// With no mode character the scanner moves pointers in argv so that the switches come first. The
// "x" travels with its "-f", the other words keep their order, and optind 4 is the index of "a",
// the first of them.
TEST_F(Getopt, ReorderingMovesNonSwitchesLast) {
  EXPECT_EQ(scan({"a", "-k", "b", "-f", "x", "c"}, "kf:"), "k f=x end@4");
  // The bounds leave out the program name and the closing null, which cannot be made into a
  // string.
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end() - 1),
            (std::vector<std::string>{"-k", "-f", "x", "a", "b", "c"}));

  optind = 0;
  // The "--" moves forward with the switches, but "-s" after it is a plain word and stays behind
  // "a".
  EXPECT_EQ(scan({"a", "-k", "--", "-s", "b"}, "ks"), "k end@3");
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end() - 1),
            (std::vector<std::string>{"-k", "--", "a", "-s", "b"}));
}

// Inside this namespace a bare optind is the scanner's own variable, while ::optind is the one the
// C library declares in unistd.h. The two must be separate objects, or a scan here would disturb
// other code in the process that uses the library's getopt.
TEST_F(Getopt, LeavesTheLibraryScannerAlone) {
  int before = ::optind;
  scan({"-k", "-f", "x", "y"});
  EXPECT_EQ(::optind, before);
}

}  // namespace
}  // namespace vark
