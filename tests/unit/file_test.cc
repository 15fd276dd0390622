// Unit tests of the target database: the timestamp encoding and its text
// form, name normalisation, double-colon chains, merging of records, the
// data-base print, the special targets and the removal of intermediates.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "commands.h"
#include "dep.h"
#include "filedef.h"
#include "hash.h"
#include "variable.h"
#include "vark.h"

namespace vark {
namespace {

// A fresh file table, the program name for message prefixes, UTC for the
// printed times, and the switches this module reads reset.
class FileTest : public testing::Test {
 protected:
  void SetUp() override {
    // The string cache and the directory tables are set up once per process, so cached names stay
    // usable from test to test; the file table is made anew each time.
    static bool cache_ready = false;
    if (!cache_ready) {
      strcache_init();
      hash_init_directories();
    }
    cache_ready = true;
    init_hash_files();
    program = "vark";
    varklevel = 0;
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the TZ value just set, on which the expected texts of printed
    // times depend.
    tzset();
    just_print_flag = question_flag = touch_flag = silent_flag = 0;
    all_secondary = snapped_deps = second_expansion = 0;
    ignore_errors_flag = not_parallel = export_all_variables = 0;
    db_level = 0;
  }

  // The record keeps pointers to its name, so the name goes through the string cache instead of
  // being a caller's temporary.
  static file* enter(const char* name) {
    return enter_file(strcache_add(name));
  }

  // Appends a link from f to the named prerequisite.
  static dep* add_dep(file* f, const char* name, bool order_only = false) {
    // The lookup comes before the entry because entering a name that has a double-colon record
    // adds another record to its chain instead of returning the first.
    dep* d = alloc_dep();
    d->file = lookup_file(name);
    if (d->file == nullptr) d->file = enter(name);
    d->ignore_mtime = order_only;
    // Walks to the null link at the end, so prerequisites stand in the order of the calls.
    dep** tail = &f->deps;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = d;
    return d;
  }

  static std::string captured_db() {
    testing::internal::CaptureStdout();
    print_file_data_base();
    return testing::internal::GetCapturedStdout();
  }

  // The block that the data-base print shows for the record whose rule
  // line starts with rule.
  static std::string block_of(const std::string& db, const std::string& rule) {
    // The newline in front makes the rule match at the start of a line. The block then runs from
    // the blank line before to the one after: from "\n\nt: a\n\n" it returns "\nt: a\n", with one
    // newline kept at each end. A rule that is not found gives an empty string.
    size_t at = db.find("\n" + rule);
    if (at == std::string::npos) return "";
    size_t start = db.rfind("\n\n", at);
    size_t end = db.find("\n\n", at + 1);
    return db.substr(start + 1, end - start);
  }
};

using FileDeathTest = FileTest;

// ---------------------------------------------------------------------------
// Timestamps

TEST_F(FileTest, TimestampConsEncodesAndClamps) {
  // The encoding is seconds times 2^30 plus nanoseconds plus 3, so 1 s and 5 ns give 2^30 + 8. The
  // offset keeps 0, 1 and 2 free for special marks. The largest low part, 999999999 + 3, is still
  // below 2^30 and cannot carry into the seconds. Seconds from 2^34 on, or below zero, are clamped
  // with a warning.
  static const struct {
    int64_t s;
    int ns;
    file_timestamp want;
    bool warns;
  } cases[] = {
      {0, 0, 3, false},
      {1, 5, (1ULL << 30) + 8, false},
      {1234567890, 999999999, (1234567890ULL << 30) + 999999999 + 3, false},
      {(1LL << 34) - 1, 999999999, MTIME_ORDINARY_MAX, false},
      {-1, 0, MTIME_ORDINARY_MIN, true},
      {INT64_MIN, 0, MTIME_ORDINARY_MIN, true},
      {1LL << 34, 0, MTIME_ORDINARY_MAX, true},
      {INT64_MAX, 0, MTIME_ORDINARY_MAX, true},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(file_timestamp_cons("f", c.s, c.ns), c.want) << c.s;
    std::string err = testing::internal::GetCapturedStderr();
    // Compares "the message starts the output" with the expected flag, so a missing warning and an
    // unwanted one both fail.
    EXPECT_EQ(err.find("vark: f: Timestamp out of range; substituting ") == 0,
              c.warns)
        << c.s << ": " << err;
  }
}

TEST_F(FileTest, TimestampOutOfRangeNamesCurrentTime) {
  testing::internal::CaptureStderr();
  // A null name is reported as "Current time". The time of -5 seconds is clamped to the smallest
  // ordinary timestamp, which prints as the epoch.
  file_timestamp_cons(nullptr, -5, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "vark: Current time: Timestamp out of range; substituting "
            "1970-01-01 00:00:00\n");
}

TEST_F(FileTest, TimestampSprintfTrimsFraction) {
  // The low 30 bits are zero here, so adding 3 gives the whole second and anything beyond that is
  // nanoseconds.
  const file_timestamp t0 = 1234567890ULL << 30;
  // The fraction has nine digits with trailing zeros removed: 10 ns is 000000010 and prints as
  // ".00000001", while a zero fraction drops the point as well.
  static const struct {
    file_timestamp ts;
    const char* want;
  } cases[] = {
      {MTIME_ORDINARY_MIN, "1970-01-01 00:00:00"},
      {t0 + 3, "2009-02-13 23:31:30"},
      {t0 + 3 + 500000000, "2009-02-13 23:31:30.5"},
      {t0 + 3 + 10, "2009-02-13 23:31:30.00000001"},
      {t0 + 3 + 999999999, "2009-02-13 23:31:30.999999999"},
      {t0 + 3 + 120000000, "2009-02-13 23:31:30.12"},
      {MTIME_ORDINARY_MAX, "2514-05-30 01:53:03.999999999"},
      {MTIME_NEW, "2514-05-30 01:53:03.107374182"},
  };
  for (const auto& c : cases) {
    // One byte more than the print bound, for the terminating null.
    char buf[FILE_TIMESTAMP_PRINT_LEN_BOUND + 1];
    file_timestamp_sprintf(buf, c.ts);
    EXPECT_STREQ(buf, c.want);
  }
}

// time() can lag the real-time clock by a fraction of a second, so both
// ends are read from the same clock as file_timestamp_now.
TEST_F(FileTest, TimestampNowIsTheClock) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  time_t before = ts.tv_sec;
  int resolution = 0;
  // The two clock readings bracket this call, and the comparison is by whole seconds, so it holds
  // even when the second changes in between.
  file_timestamp now = file_timestamp_now(&resolution);
  clock_gettime(CLOCK_REALTIME, &ts);
  time_t after = ts.tv_sec;
  EXPECT_EQ(resolution, 1);
  EXPECT_GE(mtime_seconds(now), static_cast<uint64_t>(before));
  EXPECT_LE(mtime_seconds(now), static_cast<uint64_t>(after));
}

TEST_F(FileTest, StatModtimeKeepsNanoseconds) {
  struct stat st {};
  st.st_mtim.tv_sec = 1000;
  st.st_mtim.tv_nsec = 123456789;
  file_timestamp ts = file_timestamp_stat_modtime("x", st);
  EXPECT_EQ(mtime_seconds(ts), 1000u);
  // Reading the nanoseconds back must take off the offset of 3 that the encoding added.
  EXPECT_EQ(mtime_nanoseconds(ts), 123456789);
}

// ---------------------------------------------------------------------------
// The file table

TEST_F(FileTest, LookupDropsLeadingDotSlash) {
  file* foo = enter("foo");
  // A record of its own: when dropping "./" would leave nothing, as in ".//" or "./././", the name
  // counts as "./". The plain "." has no slash and is left as it is.
  file* dot_slash = enter("./");
  file* dot = enter(".");
  static const struct {
    const char* name;
    int want;  // 0 none, 1 foo, 2 "./", 3 "."
  } cases[] = {
      {"foo", 1},  {"./foo", 1}, {".//foo", 1}, {"././foo", 1},
      {"./", 2},   {".//", 2},   {"./././", 2}, {".", 3},
      {"foo/", 0}, {"fo", 0},    {"../foo", 0}, {"./.foo", 0},
  };
  // Indexed by the want column of the table above.
  file* want[] = {nullptr, foo, dot_slash, dot};
  for (const auto& c : cases)
    EXPECT_EQ(lookup_file(c.name), want[c.want]) << c.name;
}

TEST_F(FileTest, EnterReturnsTheSameRecord) {
  file* f = enter("a.o");
  EXPECT_EQ(enter("a.o"), f);
  EXPECT_EQ(f->update_status, -1);
  // A record outside a longer chain is its own last element.
  EXPECT_EQ(f->last, f);
  EXPECT_EQ(f->name, f->hname);
  // enter_file does not normalise: "./a.o" is another record.
  EXPECT_NE(enter("./a.o"), f);
}

TEST_F(FileTest, NewRecordsAreZeroFilledAndApartAcrossBlocks) {
  // More records than one block holds: each is blank but for its names,
  // status and chain end, and changing one leaves its neighbours alone.
  std::vector<file*> made;
  // Each new record is checked for zero fields after its predecessors were given non-zero ones, so
  // memory shared between neighbours would show up here.
  for (int i = 0; i < 2500; ++i) {
    file* f = enter(("blk/" + std::to_string(i)).c_str());
    EXPECT_EQ(f->deps, nullptr);
    EXPECT_EQ(f->cmds, nullptr);
    EXPECT_EQ(f->double_colon, nullptr);
    EXPECT_EQ(f->variables, nullptr);
    EXPECT_EQ(f->last_mtime, 0u);
    EXPECT_EQ(f->update_status, -1);
    EXPECT_EQ(f->last, f);
    f->is_target = 1;
    f->last_mtime = 7;
    made.push_back(f);
  }
  for (int i = 0; i < 2500; ++i) {
    std::string name = "blk/" + std::to_string(i);
    // The pointers collected during the first loop are compared again after all entries, so
    // records must not move while the table grows.
    ASSERT_EQ(lookup_file(name.c_str()), made[i]) << name;
    EXPECT_STREQ(made[i]->name, name.c_str());
    EXPECT_EQ(made[i]->last_mtime, 7u);
    if (i > 0) {
      EXPECT_NE(made[i], made[i - 1]);
    }
  }
}

TEST_F(FileTest, DoubleColonChainsKeepOnlyTheFirstInTheTable) {
  file* first = enter("t");
  // This mark has to come before the second entry; without it, entering "t" again would return the
  // same record.
  first->double_colon = first;
  file* second = enter("t");
  file* third = enter("t");
  ASSERT_NE(second, first);
  ASSERT_NE(third, second);
  // Despite its name, prev leads from the earlier rule to the later one: first, second, third,
  // null. The first record's last points at the end, and each later record's double_colon points
  // back at the first.
  EXPECT_EQ(first->prev, second);
  EXPECT_EQ(second->prev, third);
  EXPECT_EQ(third->prev, nullptr);
  EXPECT_EQ(first->last, third);
  EXPECT_EQ(second->double_colon, first);
  EXPECT_EQ(third->double_colon, first);
  EXPECT_EQ(lookup_file("t"), first);

  // A null-terminated array that the caller frees. It holds one entry here, since the later rules
  // hang off the first record.
  file** all = file_table_dump();
  int n = 0;
  for (file** p = all; *p != nullptr; ++p) ++n;
  free(all);
  EXPECT_EQ(n, 1);
}

TEST_F(FileTest, RehashRefilesWithoutRenaming) {
  file* f = enter("foo");
  // Changes hname, the name the record is filed under, and leaves name alone. rename_file changes
  // both.
  rehash_file(f, strcache_add("dir/foo"));
  EXPECT_EQ(lookup_file("foo"), nullptr);
  EXPECT_EQ(lookup_file("dir/foo"), f);
  EXPECT_STREQ(f->name, "foo");
  EXPECT_STREQ(f->hname, "dir/foo");

  // Renaming to the name it is filed under adopts that name.
  rename_file(f, strcache_add("dir/foo"));
  EXPECT_STREQ(f->name, "dir/foo");
  rename_file(f, strcache_add("other/foo"));
  EXPECT_STREQ(f->name, "other/foo");
  EXPECT_EQ(lookup_file("other/foo"), f);
}

// Once the table's counters will not be shown, lookups go through a
// filter of the filed names first; every name filed before it was built,
// while it grows, or by a rename must still be found.
TEST_F(FileTest, LookupsFindEveryFiledName) {
  auto find = [](const std::string& name) { return lookup_file(name.c_str()); };
  for (int i = 0; i < 50; ++i) enter(("early/" + std::to_string(i)).c_str());
  // Says that the counters will not be shown, which allows lookups to skip the table when the
  // filter rules a name out.
  file_table_unlisted();
  // The filter is built after as many lookups as half the names.
  for (int i = 0; i < 30; ++i)
    EXPECT_EQ(find("absent/" + std::to_string(i)), nullptr);
  // Entered after the lookups that set off the building of the filter, so this name must be added
  // to a filter already in use.
  file* renamed = enter("before.rename");
  // A name taken while the filter is built, and kept through rebuilds.
  file* early_renamed = enter("early.before");
  rename_file(early_renamed, strcache_add("early.after"));
  // Enough names to rebuild the filter more than once.
  for (int i = 0; i < 3000; ++i) enter(("late/" + std::to_string(i)).c_str());
  rename_file(renamed, strcache_add("after.rename"));
  EXPECT_EQ(find("early.after"), early_renamed);
  EXPECT_EQ(find("early.before"), nullptr);
  for (int i = 0; i < 50; ++i)
    EXPECT_NE(find("early/" + std::to_string(i)), nullptr) << i;
  for (int i = 0; i < 3000; ++i)
    EXPECT_NE(find("late/" + std::to_string(i)), nullptr) << i;
  EXPECT_EQ(find("after.rename"), renamed);
  EXPECT_EQ(find("before.rename"), nullptr);
  // The filter may wrongly answer "perhaps filed", but then the table itself is searched, so an
  // absent name must still come out as null.
  int found = 0;
  for (int i = 0; i < 3000; ++i)
    if (find("late/x" + std::to_string(i)) != nullptr) ++found;
  EXPECT_EQ(found, 0);
  // The leading "./" has to be dropped before the filter is asked, since the name is filed without
  // it.
  EXPECT_EQ(find("./after.rename"), renamed);
  // The question without a name never says "surely not" of a filed name.
  EXPECT_FALSE(file_surely_unfiled(hash_text_pair("after.rename")));
  for (int i = 0; i < 3000; ++i)
    EXPECT_FALSE(file_surely_unfiled(
        hash_text_pair(("late/" + std::to_string(i)).c_str())));
  // A table whose counters may be shown has no filter.
  init_hash_files();
  // False means "not known to be absent", not "filed": this name was never entered in the new
  // table.
  EXPECT_FALSE(file_surely_unfiled(hash_text_pair("late/x1")));
}

// Entering a chain of prerequisites finds or makes each record as a lookup
// followed by an entry does, with the same table statistics while they may
// be shown; once they will not be, one probe serves both, with the same
// records.
TEST_F(FileTest, EnteringPrereqsIsLookupThenEnter) {
  std::vector<std::string> names;
  for (int i = 0; i < 3000; ++i)
    names.push_back("d" + std::to_string(i % 7) + "/n" + std::to_string(i));
  // Repeats every third name, so 1000 of the 4000 names must find the record that an earlier part
  // of the same text made.
  for (int i = 0; i < 3000; i += 3) names.push_back(names[i]);
  std::string text;
  for (const std::string& n : names) text += n + " ";
  // Cuts the print down to the statistics, from their heading to the end, so that two runs can be
  // compared as text.
  auto stats = [] {
    std::string db = captured_db();
    return db.substr(db.find("# files hash-table stats:"));
  };
  // Every fifth name is filed beforehand, so the runs meet names already present as well as new
  // ones.
  for (int i = 0; i < 3000; i += 5) enter(names[i].c_str());
  std::vector<char> copy(text.begin(), text.end());
  copy.push_back('\0');
  dep* deps = enter_split_prereqs(copy.data());
  // Taken before the checks below, whose lookups would themselves raise the counters.
  std::string entered = stats();
  size_t n = 0;
  for (dep* d = deps; d != nullptr; d = d->next, ++n)
    EXPECT_EQ(d->file, lookup_file(names[n].c_str())) << names[n];
  EXPECT_EQ(n, names.size());

  // The second run repeats the same starting state and the same names, but with a separate lookup
  // and entry for each; equal statistics show that both ways probe the table alike.
  init_hash_files();
  for (int i = 0; i < 3000; i += 5) enter(names[i].c_str());
  for (const std::string& name : names) {
    const char* cached = strcache_add(name.c_str());
    if (lookup_file(cached) == nullptr) enter_file(cached);
  }
  EXPECT_EQ(stats(), entered);
  // Guards the comparison above against being empty of meaning: the statistics must really contain
  // the counters.
  EXPECT_NE(entered.find("Rehash="), std::string::npos);

  init_hash_files();
  for (int i = 0; i < 3000; i += 5) enter(names[i].c_str());
  file_table_unlisted();
  // A second writable copy, with its own terminating null, because the text is handed over as a
  // mutable character array.
  std::vector<char> again(text.begin(), text.end());
  again.push_back('\0');
  n = 0;
  for (dep* d = enter_split_prereqs(again.data()); d != nullptr;
       d = d->next, ++n) {
    EXPECT_STREQ(d->file->name, names[n].c_str());
    EXPECT_EQ(d->file, lookup_file(names[n].c_str())) << names[n];
  }
  EXPECT_EQ(n, names.size());
}

// While the table's counters may be shown, each lookup counts whether or
// not the name is filed.
TEST_F(FileTest, LookupsCountWhileTheCountersMayBeShown) {
  enter("x");
  std::string before = captured_db();
  for (const char* name : {"x", "y", "z"}) lookup_file(name);
  std::string after = captured_db();
  auto lookups = [](const std::string& db) {
    // The counters read "Collisions=" followed by two numbers with a slash between them; the one
    // after the slash is the number of lookups. stoi stops at the first character that is no
    // digit.
    size_t at = db.find("Collisions=");
    size_t slash = db.find('/', at);
    return std::stoi(db.substr(slash + 1));
  };
  // One filed name and two absent ones count alike, and printing the table adds no lookups of its
  // own.
  EXPECT_EQ(lookups(after), lookups(before) + 3);
}

TEST_F(FileTest, RenameMovesTheWholeDoubleColonChain) {
  file* first = enter("t");
  first->double_colon = first;
  file* second = enter("t");
  // Renaming is asked of the first record alone, yet the later rule must follow in both name and
  // hname, or the chain would hold two names.
  rename_file(first, strcache_add("sub/t"));
  EXPECT_EQ(lookup_file("sub/t"), first);
  EXPECT_STREQ(first->name, "sub/t");
  EXPECT_STREQ(second->name, "sub/t");
  EXPECT_STREQ(second->hname, "sub/t");
}

TEST_F(FileTest, MergeKeepsTheSurvivorsRecipeAndJoinsTheRest) {
  file* from = enter("foo");
  file* to = enter("dir/foo");
  commands from_cmds{};
  // The places differ in file and line so that the message shows which recipe it takes from where.
  from_cmds.fileinfo = {strcache_add("Varkfile"), 3};
  commands to_cmds{};
  to_cmds.fileinfo = {strcache_add("other.vk"), 7};
  from->cmds = &from_cmds;
  to->cmds = &to_cmds;
  add_dep(to, "a");
  add_dep(from, "b");
  // In both time fields the larger value ends up in the survivor: 500 over 400 here, and 77 over
  // the zero that "to" starts with.
  from->last_mtime = 500;
  to->last_mtime = 400;
  from->mtime_before_update = 77;
  // Each record carries a flag the other lacks; the survivor must end up with both.
  from->phony = 1;
  to->precious = 1;

  testing::internal::CaptureStderr();
  rename_file(from, strcache_add("dir/foo"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Varkfile:3: Recipe was specified for file `foo' at other.vk:7,\n"
            "Varkfile:3: but `foo' is now considered the same file as "
            "`dir/foo'.\n"
            "Varkfile:3: Recipe for `dir/foo' will be ignored in favor of the "
            "one for `foo'.\n");

  // The record merged away stays allocated and points to its survivor, so code still holding the
  // old pointer gets there through resolve_renamed.
  EXPECT_EQ(from->renamed, to);
  EXPECT_EQ(resolve_renamed(from), to);
  EXPECT_EQ(lookup_file("dir/foo"), to);
  EXPECT_EQ(lookup_file("foo"), nullptr);
  EXPECT_EQ(to->cmds, &to_cmds);
  ASSERT_NE(to->deps, nullptr);
  // The survivor's own prerequisites come first and those of the merged record are joined behind
  // them.
  EXPECT_STREQ(to->deps->file->name, "a");
  ASSERT_NE(to->deps->next, nullptr);
  EXPECT_STREQ(to->deps->next->file->name, "b");
  EXPECT_EQ(to->last_mtime, 500u);
  EXPECT_EQ(to->mtime_before_update, 77u);
  EXPECT_TRUE(to->phony);
  EXPECT_TRUE(to->precious);
}

TEST_F(FileTest, MergeNamesAnImplicitRecipe) {
  file* from = enter("x");
  file* to = enter("y");
  commands from_cmds{};
  from_cmds.fileinfo = {strcache_add("Varkfile"), 1};
  // Without a file name there is no place to report, so the message speaks of implicit rule search
  // in place of a file and line.
  commands to_cmds{};  // built in: no file
  from->cmds = &from_cmds;
  to->cmds = &to_cmds;
  testing::internal::CaptureStderr();
  rehash_file(from, strcache_add("y"));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.substr(0, err.find('\n')),
            "Varkfile:1: Recipe for file `x' was found by implicit rule "
            "search,");
}

TEST_F(FileTest, MergeTakesTheOnlyRecipe) {
  file* from = enter("x");
  file* to = enter("y");
  commands cmds{};
  from->cmds = &cmds;
  testing::internal::CaptureStderr();
  rehash_file(from, strcache_add("y"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // With a recipe on one side there is no conflict: the survivor takes it over and nothing is
  // printed.
  EXPECT_EQ(to->cmds, &cmds);
}

TEST_F(FileDeathTest, RenamingAcrossColonKindsIsFatal) {
  // The statement runs in a child process, so its records never reach this process's table, and
  // the second check can enter the same names afresh.
  EXPECT_EXIT(
      {
        file* from = enter("single");
        from->is_target = 1;
        file* to = enter("double");
        to->double_colon = to;
        rehash_file(from, strcache_add("double"));
      },
      testing::ExitedWithCode(2),
      "vark: \\*\\*\\* can't rename single-colon `single' to double-colon "
      "`double'\\.  Stop\\.");
  EXPECT_EXIT(
      {
        file* from = enter("double");
        from->double_colon = from;
        file* to = enter("single");
        to->is_target = 1;
        rehash_file(from, strcache_add("single"));
      },
      testing::ExitedWithCode(2),
      "can't rename double-colon `double' to single-colon `single'");
}

TEST_F(FileTest, DoubleColonPassesToANonTarget) {
  file* from = enter("double");
  from->double_colon = from;
  // Not marked as a target, so the kinds do not clash and the record takes over the pointer to the
  // double-colon chain.
  file* to = enter("plain");
  rehash_file(from, strcache_add("plain"));
  EXPECT_EQ(to->double_colon, from);
}

// ---------------------------------------------------------------------------
// The data-base print

TEST_F(FileTest, PrintPrereqsPutsOrderOnlyAfterTheBar) {
  file* t = enter("t");
  add_dep(t, "a");
  add_dep(t, "c", true);
  add_dep(t, "b");
  add_dep(t, "d", true);
  // The rows start at different links of the chain a, c, b, d, of which c and d are order-only.
  // From the last link alone there is no normal prerequisite, yet the bar is still printed.
  static const struct {
    dep* deps;
    const char* want;
  } cases[] = {
      {t->deps, " a b | c d\n"},
      {t->deps->next, " b | c d\n"},
      {t->deps->next->next->next, " | d\n"},
      {nullptr, "\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    print_prereqs(c.deps);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.want);
  }
}

TEST_F(FileTest, PrintFileShowsEveryLine) {
  file* t = enter("t");
  add_dep(t, "a");
  add_dep(t, "b");
  add_dep(t, "c", true);
  t->is_target = 1;
  t->precious = 1;
  t->phony = 1;
  t->cmd_target = 1;
  t->dontcare = 1;
  t->tried_implicit = 1;
  t->stem = strcache_add("st");
  t->intermediate = 1;
  dep* also = alloc_dep();
  also->file = enter("t2");
  t->also_vark = also;
  // Half a second past 23:31:30, with the offset of 3 that the timestamp encoding adds.
  t->last_mtime = (1234567890ULL << 30) + 3 + 500000000;
  t->updated = 1;
  t->update_status = 0;
  t->command_state = cs_finished;

  EXPECT_EQ(block_of(captured_db(), "t:"),
            "\nt: a b | c\n"
            "#  Precious file (prerequisite of .PRECIOUS).\n"
            "#  Phony target (prerequisite of .PHONY).\n"
            "#  Command line target.\n"
            "#  A default, VARKFILES, or -include/sinclude varkfile.\n"
            "#  Implicit rule search has been done.\n"
            "#  Implicit/static pattern stem: `st'\n"
            "#  File is an intermediate prerequisite.\n"
            "#  Also varks: t2\n"
            "#  Last modified 2009-02-13 23:31:30.5\n"
            "#  File has been updated.\n"
            "#  Successfully updated.\n");
}

TEST_F(FileTest, PrintFileStatesAndTimes) {
  // Timestamps 0, 1 and 2 are marks with a text of their own, and 3 is the first real time, the
  // epoch. A status of -1 prints no line about the outcome.
  static const struct {
    file_timestamp mtime;
    cmd_state state;
    int16_t status;
    const char* want_time;
    const char* want_state;  // null: no line
  } cases[] = {
      {0, cs_not_started, -1, "#  Modification time never checked.", nullptr},
      {1, cs_finished, 1, "#  File does not exist.",
       "#  Needs to be updated (-q is set)."},
      {2, cs_finished, 2, "#  File is very old.", "#  Failed to be updated."},
      {3, cs_running, 0, "#  Last modified 1970-01-01 00:00:00",
       "#  Recipe currently running (THIS IS A BUG)."},
      {3, cs_deps_running, 0, "#  Last modified 1970-01-01 00:00:00",
       "#  Dependencies recipe running (THIS IS A BUG)."},
      {3, cs_finished, 3, "#  Last modified 1970-01-01 00:00:00",
       "#  Invalid value in `update_status' member!"},
  };
  for (const auto& c : cases) {
    // A new table for each row; otherwise "x" would be the record of the row before, with its
    // fields still set.
    init_hash_files();
    file* f = enter("x");
    f->last_mtime = c.mtime;
    f->command_state = c.state;
    f->update_status = c.status;
    std::string want = std::string("\n# Not a target:\nx:\n") +
                       "#  Implicit rule search has not been done.\n" +
                       c.want_time + "\n#  File has not been updated.\n";
    if (c.want_state != nullptr) want += std::string(c.want_state) + "\n";
    EXPECT_EQ(block_of(captured_db(), "x:"), want) << c.want_time;
  }
}

TEST_F(FileTest, InvalidStatusDoesNotStopTheListing) {
  file* f = enter("bad");
  f->update_status = 3;
  // Makes the next entry of "bad" a second rule, which gives the print something to go on with
  // after the invalid status.
  f->double_colon = f;
  file* g = enter("bad");
  g->update_status = 0;
  std::string db = captured_db();
  EXPECT_NE(db.find("#  Invalid value in `update_status' member!\n"),
            std::string::npos);
  // The second rule of the chain is still listed, with its own status.
  EXPECT_NE(db.find("#  Successfully updated."), std::string::npos);
  // A load of one, although there are two records, because a chain takes one slot. The statistics
  // come after the files, so reaching them shows that the listing ran to its end.
  EXPECT_NE(db.find("\n# files hash-table stats:\n# Load=1/1024=0%"),
            std::string::npos);
}

TEST_F(FileTest, DoubleColonPrintsOneBlockPerRule) {
  file* first = enter("d");
  first->double_colon = first;
  first->is_target = 1;
  add_dep(first, "p1");
  file* second = enter("d");
  second->is_target = 1;
  add_dep(second, "p2");
  std::string db = captured_db();
  size_t a = db.find("\nd:: p1\n");
  size_t b = db.find("\nd:: p2\n");
  ASSERT_NE(a, std::string::npos) << db;
  ASSERT_NE(b, std::string::npos) << db;
  // The rules are printed in the order they were entered, following the chain from the first
  // record.
  EXPECT_LT(a, b);
  EXPECT_EQ(db.find("\n# Files\n"), 0u);
}

TEST_F(FileDeathTest, InvalidCommandStateAborts) {
  // EXPECT_DEATH accepts an end by signal, as abort gives, and the empty pattern matches whatever
  // was printed. The value 7 is forced in by the cast and is none of the states used here.
  EXPECT_DEATH(
      {
        file* f = enter("x");
        f->command_state = static_cast<cmd_state>(7);
        print_file_data_base();
      },
      "");
}

TEST_F(FileTest, VerifyReportsUncachedFields) {
  file* f = enter("ok");
  // A plain array instead of a result of strcache_add, which is what the check has to notice.
  static char stem[] = "stem-not-cached";
  f->stem = stem;
  dep* d = add_dep(f, "p");
  static char dstem[] = "dep-stem";
  d->stem = dstem;
  testing::internal::CaptureStderr();
  verify_file_data_base();
  // The fault in the link is reported under the name of the prerequisite, "p", not under the
  // target that owns the link.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "vark: ok: Field 'stem' not cached: stem-not-cached\n\n"
            "vark: p: Field 'stem' not cached: dep-stem\n\n");
}

// ---------------------------------------------------------------------------
// Prerequisites and special targets

TEST_F(FileTest, EnterPrereqsEntersAndClearsNames) {
  dep* a = alloc_dep();
  a->name = strcache_add("./x.c");
  dep* b = alloc_dep();
  b->name = strcache_add("$$@.h");
  // A name that still awaits its second expansion must stay a name: entering it now would file the
  // unexpanded text.
  b->need_2nd_expansion = 1;
  a->next = b;
  file* existing = enter("x.c");

  dep* chain = enter_prereqs(a, nullptr);
  // The links are filled in place and the head is returned. Once a link has its file, its name is
  // cleared.
  ASSERT_EQ(chain, a);
  EXPECT_EQ(a->file, existing);  // found through the "./" normalisation
  EXPECT_EQ(a->name, nullptr);
  EXPECT_EQ(b->file, nullptr);  // waits for the second expansion
  EXPECT_STREQ(b->name, "$$@.h");
  EXPECT_EQ(enter_prereqs(nullptr, nullptr), nullptr);
}

// The names of a chain, order-only ones marked with a leading "|".
std::string chain_names(const dep* d) {
  std::string out;
  for (; d != nullptr; d = d->next) {
    if (!out.empty()) out += ' ';
    if (d->ignore_mtime) out += '|';
    // Works on a chain before and after entry, when the name is found in the link itself or in its
    // file.
    out += dep_name_of(d);
  }
  return out;
}

TEST_F(FileTest, SplitPrereqsMarksOrderOnly) {
  static const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"a b | c d", "a b |c |d"},
      {"| c", "|c"},
      {"a", "a"},
      {"", ""},
      {"a |", "a"},
      {"a|b", "a |b"},
      {"  a\\ b  ", "a b"},
      {"|", ""},
  };
  for (const auto& c : cases) {
    // A writable copy, since split_prereqs takes mutable text and the table holds constants.
    std::string text = c.text;
    EXPECT_EQ(chain_names(split_prereqs(text.data())), c.want) << c.text;
  }
}

TEST_F(FileTest, EnterPrereqsInstantiatesTheStem) {
  static const struct {
    const char* text;
    const char* stem;
    const char* want;
  } cases[] = {
      {"%.c x.h | %.d", "foo", "foo.c x.h |foo.d"},
      {"%.c % lib%", "", ".c lib"},  // "%" alone gives nothing: dropped
      {"%", "", ""},
      {"a%b%c", "s", "asb%c"},  // only the first "%" is the stem's
  };
  // With the stem "foo", "%.c" becomes "foo.c", while "x.h" has no percent sign and keeps its
  // name. It is still given the stem, as the loop below checks for each link.
  for (const auto& c : cases) {
    std::string text = c.text;
    const char* stem = strcache_add(c.stem);
    dep* chain = enter_prereqs(split_prereqs(text.data()), stem);
    EXPECT_EQ(chain_names(chain), c.want) << c.text;
    for (dep* d = chain; d != nullptr; d = d->next) {
      EXPECT_EQ(d->name, nullptr);
      EXPECT_NE(d->file, nullptr);
      EXPECT_EQ(d->stem, stem);
      EXPECT_FALSE(d->staticpattern);
    }
  }
}

TEST_F(FileTest, SetCommandStateCoversAlsoVark) {
  file* f = enter("a");
  dep* also = alloc_dep();
  also->file = enter("b");
  f->also_vark = also;
  // Called for one file, but the files in its also_vark list are made by the same recipe and must
  // be in the same state.
  set_command_state(f, cs_deps_running);
  EXPECT_EQ(f->command_state, cs_deps_running);
  EXPECT_EQ(also->file->command_state, cs_deps_running);
}

TEST_F(FileTest, SnapDepsMarksPrerequisitesOfSpecialTargets) {
  file* t = enter("t");
  // Gives "t" two records. .PHONY is linked to the first alone, because add_dep finds that one,
  // and the marks must still reach both.
  t->double_colon = t;
  file* t2 = enter("t");
  add_dep(enter(".PHONY"), "t");
  add_dep(enter(".PRECIOUS"), "keep");
  add_dep(enter(".LOW_RESOLUTION_TIME"), "coarse");
  add_dep(enter(".INTERMEDIATE"), "mid");
  add_dep(enter(".SECONDARY"), "second");
  file* silent = enter(".SILENT");
  // For .SILENT and .IGNORE prerequisites count only when the special target is itself a target,
  // as the contrast with .IGNORE below shows.
  silent->is_target = 1;
  add_dep(silent, "quiet");
  file* ignore = enter(".IGNORE");
  add_dep(ignore, "careless");  // not a target: no effect
  enter("untouched");
  // Set by hand to show that snap_deps clears it.
  t->updating = 1;

  snap_deps();

  EXPECT_TRUE(snapped_deps);
  for (file* f : {t, t2}) {
    EXPECT_TRUE(f->phony);
    EXPECT_TRUE(f->is_target);
    EXPECT_EQ(f->last_mtime, MTIME_NONEXISTENT);
    EXPECT_EQ(f->mtime_before_update, MTIME_NONEXISTENT);
  }
  EXPECT_FALSE(t->updating);
  EXPECT_TRUE(lookup_file("keep")->precious);
  EXPECT_TRUE(lookup_file("coarse")->low_resolution_time);
  EXPECT_TRUE(lookup_file("mid")->intermediate);
  EXPECT_FALSE(lookup_file("mid")->secondary);
  EXPECT_TRUE(lookup_file("second")->intermediate);
  EXPECT_TRUE(lookup_file("second")->secondary);
  EXPECT_EQ(lookup_file("quiet")->command_flags, CMD_SILENT);
  EXPECT_EQ(lookup_file("careless")->command_flags, 0);
  // .SECONDARY has a prerequisite here, so it marks that file alone and does not turn on
  // all_secondary for the rest.
  EXPECT_FALSE(lookup_file("untouched")->intermediate);
  EXPECT_FALSE(all_secondary);
  EXPECT_FALSE(silent_flag);
  EXPECT_FALSE(ignore_errors_flag);
}

TEST_F(FileTest, SnapDepsSwitchTargetsWithoutPrerequisites) {
  // The same special targets with no prerequisites act on everything and set the global switches
  // instead of marks on single files.
  for (const char* name : {".SECONDARY", ".IGNORE", ".SILENT", ".NOTPARALLEL",
                           ".EXPORT_ALL_VARIABLES"})
    enter(name)->is_target = 1;
  file* other = enter("other");
  snap_deps();
  EXPECT_TRUE(all_secondary);
  // An ordinary file entered before the call is marked too, since .SECONDARY without prerequisites
  // covers the whole table.
  EXPECT_TRUE(other->intermediate);
  EXPECT_TRUE(ignore_errors_flag);
  EXPECT_TRUE(silent_flag);
  EXPECT_TRUE(not_parallel);
  EXPECT_TRUE(export_all_variables);
}

// ---------------------------------------------------------------------------
// Removing intermediate files

class RemoveTest : public FileTest {
 protected:
  void SetUp() override {
    FileTest::SetUp();
    char tmpl[] = "/tmp/vark-file-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // mkdtemp writes the final name into tmpl, so the copy has to be taken after the call. The
    // working directory then moves there, and the tests can use bare file names.
    dir = tmpl;
    ASSERT_EQ(chdir(dir.c_str()), 0);
  }
  void TearDown() override {
    // Leaves the directory before it is deleted, so the process is not left in one that no longer
    // exists.
    ASSERT_EQ(chdir("/"), 0);
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

  // An intermediate file that some recipe created.
  file* made(const char* name, bool create = true) {
    // With create false there is a record but no new file, which serves for a file that never
    // existed or one that the test made itself.
    if (create) {
      FILE* fp = fopen(name, "w");
      fclose(fp);
    }
    file* f = enter(name);
    // An intermediate file with status 0, updated successfully, is eligible for removal; the tests
    // then change single fields to take that away.
    f->intermediate = 1;
    f->update_status = 0;
    return f;
  }

  static bool exists(const char* name) { return access(name, F_OK) == 0; }

  // Runs remove_intermediates and returns what it printed on standard
  // output and standard error.
  static std::string removing(int sig) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    remove_intermediates(sig);
    std::string out = testing::internal::GetCapturedStdout();
    // The bar separates the two streams, so a result of "|" alone means that nothing was printed
    // on either.
    return out + "|" + testing::internal::GetCapturedStderr();
  }

  std::string dir;
};

TEST_F(RemoveTest, DeletesEligibleIntermediatesWithTheRmLine) {
  made("mid.c");
  made("gone", false);  // never created: skipped silently
  made("keep")->precious = 1;
  made("second")->secondary = 1;
  made("goal")->cmd_target = 1;
  made("unbuilt")->update_status = -1;
  // Removed from the disk without being named: dontcare keeps it out of the rm line, which lists
  // "mid.c" alone.
  file* quiet = made("quiet");
  quiet->dontcare = 1;
  quiet->precious = 1;  // dontcare wins over precious

  EXPECT_EQ(removing(0), "rm mid.c\n|");
  EXPECT_FALSE(exists("mid.c"));
  EXPECT_FALSE(exists("quiet"));
  for (const char* kept : {"keep", "second", "goal", "unbuilt"})
    EXPECT_TRUE(exists(kept)) << kept;
}

TEST_F(RemoveTest, SeveralNamesShareOneLine) {
  made("a1");
  made("a2");
  std::string out = removing(0);
  // Either order is accepted, because the names come from a hash table and not in the order of
  // entry.
  EXPECT_TRUE(out == "rm a1 a2\n|" || out == "rm a2 a1\n|") << out;
}

TEST_F(RemoveTest, SwitchesChangeWhatHappens) {
  made("x");
  just_print_flag = 1;
  // Printing without running shows the rm line but keeps the file, so the same file can serve the
  // steps that follow.
  EXPECT_EQ(removing(0), "rm x\n|");
  EXPECT_TRUE(exists("x"));
  EXPECT_EQ(removing(1), "|");  // a signal under -n deletes nothing
  just_print_flag = 0;

  // Each switch is tried by itself and put back to zero, so no case depends on the one before.
  for (int* flag : {&question_flag, &touch_flag, &all_secondary}) {
    *flag = 1;
    EXPECT_EQ(removing(0), "|");
    EXPECT_TRUE(exists("x"));
    *flag = 0;
  }

  // Silence suppresses the rm line but neither the debugging message nor the deletion.
  silent_flag = 1;
  db_level = DEBUG_BASIC;
  EXPECT_EQ(removing(0), "Removing intermediate files...\n|");
  EXPECT_FALSE(exists("x"));
}

TEST_F(RemoveTest, SignalReportsEachDeletion) {
  made("x");
  // After a signal each file gets its own message on standard error, and there is no rm line on
  // standard output.
  EXPECT_EQ(removing(1), "|vark: *** Deleting intermediate file `x'\n");
  EXPECT_FALSE(exists("x"));
}

TEST_F(RemoveTest, UnlinkFailureIsReported) {
  ASSERT_EQ(mkdir("d", 0777), 0);
  // Not created as a file, because mkdir has already made the name exist.
  made("d", false);  // a directory cannot be unlinked
  // Tests the beginning of the output alone, since the rest is the system's error text. The rm
  // line appears although the deletion failed.
  EXPECT_EQ(removing(0).rfind("rm d\n|vark: unlink: d: ", 0), 0u);
  EXPECT_TRUE(exists("d"));
}

}  // namespace
}  // namespace vark
