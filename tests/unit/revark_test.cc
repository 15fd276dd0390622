// Unit tests of the update engine: modification times with the -L link
// walk and the future-time warning, touching, and the goal walk over
// prerequisite graphs built through the record operations. The walk runs
// under -t, so a file that must be rebuilt is touched ("touch NAME") and
// no recipe is started.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <string>

#include "commands.h"
#include "dep.h"
#include "filedef.h"
#include "vark.h"

namespace vark {
namespace {

// File times used by the tests: seconds after this base.
constexpr int64_t base_time = 1000000000;

// Fixture that gives each test a fresh file table, known flag values and an empty working
// directory, so tests can use short relative names. Files come from make, records from rule,
// double_colon_rule and add_dep, and run walks the goals and keeps the output. Files and records
// are independent until the walk reads the times, so either may be set up first.
class RevarkTest : public testing::Test {
 protected:
  void SetUp() override {
    // The string cache is set up once for the process, while the file table is started anew for
    // each test, and again inside tests that walk more than one graph.
    static bool cache_ready = false;
    if (!cache_ready) strcache_init();
    cache_ready = true;
    init_hash_files();
    program = "vark";
    varklevel = 0;
    // The out-of-range message prints a calendar time, so the zone is fixed; tzset makes the C
    // library take the new value.
    setenv("TZ", "UTC", 1);
    tzset();
    just_print_flag = question_flag = silent_flag = keep_going_flag = 0;
    always_vark_flag = rebuilding_varkfiles = check_symlink_flag = 0;
    touch_flag = 1;
    clock_skew_detected = 0;
    commands_started = 0;
    default_file = nullptr;
    db_level = 0;
    recipe = commands{};
    // A record needs a non-null recipe to count as a rule with something to run. The text itself
    // is not executed, because the walk touches instead.
    recipe.commands = "true";

    char tmpl[] = "/tmp/vark-revark-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ASSERT_EQ(chdir(dir.c_str()), 0);
  }
  void TearDown() override {
    // Leaves the directory before it is deleted, so the process does not stay in a removed working
    // directory.
    ASSERT_EQ(chdir("/"), 0);
    // The chmod comes first because a test may leave a directory with mode 0, which rm could not
    // descend into.
    std::string cmd = "chmod -R u+rwx '" + dir + "'; rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

  // Creates (or rewrites) a file whose time is base_time + age seconds.
  static void make(const char* name, int64_t age, long ns = 0) {
    // Opened without O_TRUNC: a file that already exists keeps its contents and only gets the new
    // time.
    int fd = open(name, O_WRONLY | O_CREAT, 0666);
    ASSERT_GE(fd, 0) << name;
    close(fd);
    set_time(name, base_time + age, ns, 0);
  }

  // Takes absolute seconds, not an age as make does. Access and modification time get the same
  // value. With AT_SYMLINK_NOFOLLOW in flags the link itself is stamped; with 0 the file it leads
  // to.
  static void set_time(const char* name, int64_t s, long ns, int flags) {
    struct timespec ts[2] = {{static_cast<time_t>(s), ns},
                             {static_cast<time_t>(s), ns}};
    ASSERT_EQ(utimensat(AT_FDCWD, name, ts, flags), 0) << name;
  }

  // Looks the name up first, so a file named both as target and as prerequisite is one record and
  // the graph is really connected.
  static file* get(const char* name) {
    file* f = lookup_file(name);
    return f != nullptr ? f : enter_file(strcache_add(name));
  }

  // Appends at the end, because the walk takes prerequisites in list order and the tests compare
  // the order of the touch lines. Starting from the address of f->deps lets an empty list work
  // without a special case.
  static void add_dep(file* f, const char* name, bool order_only = false) {
    dep* d = alloc_dep();
    d->file = get(name);
    d->ignore_mtime = order_only;
    dep** tail = &f->deps;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = d;
  }

  // An explicit rule with a recipe: target: deps | order_only.
  file* rule(const char* target, std::initializer_list<const char*> deps,
             std::initializer_list<const char*> order_only = {}) {
    // Calling rule again for the same target adds to its existing prerequisites. Order-only ones
    // are appended after the ordinary ones, and all targets share the fixture's single recipe.
    file* f = get(target);
    f->is_target = 1;
    f->cmds = &recipe;
    for (const char* d : deps) add_dep(f, d);
    for (const char* d : order_only) add_dep(f, d, true);
    return f;
  }

  // One more rule of a double-colon target.
  file* double_colon_rule(const char* target,
                          std::initializer_list<const char*> deps) {
    // The lookup must precede enter_file, which creates a record under this name. Only the first
    // record is pointed at itself as the head of the double-colon set; linking later ones to it is
    // left to enter_file.
    file* first = lookup_file(target);
    file* f = enter_file(strcache_add(target));
    if (first == nullptr) f->double_colon = f;
    f->is_target = 1;
    f->cmds = &recipe;
    for (const char* d : deps) add_dep(f, d);
    return f;
  }

  // A one-link goal chain for tests that call update_goal_chain directly; unlike run, it does not
  // set cmd_target.
  static dep* goal(const char* name) {
    dep* d = alloc_dep();
    d->file = get(name);
    return d;
  }

  // Runs the goal walk over the named goals; returns its status and leaves
  // what it printed in out and err.
  int run(std::initializer_list<const char*> goals) {
    dep* chain = nullptr;
    dep** tail = &chain;
    for (const char* g : goals) {
      *tail = alloc_dep();
      (*tail)->file = get(g);
      (*tail)->file->cmd_target = 1;
      // tail refers to the next field of the last link, so the goals are walked in the order
      // given.
      tail = &(*tail)->next;
    }
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = update_goal_chain(chain);
    // Both captures are ended on each run, since gtest allows one active capture per stream and
    // the next run starts new ones.
    out = testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
    return status;
  }

  // A missing file gives a marker text, which keeps it apart from an existing empty file, whose
  // result is "".
  static std::string read_file(const char* name) {
    std::string text;
    FILE* fp = fopen(name, "r");
    if (fp == nullptr) return "<missing>";
    // An int, so that the byte 0xFF is not taken for EOF.
    int c;
    while ((c = getc(fp)) != EOF) text += static_cast<char>(c);
    fclose(fp);
    return text;
  }

  // Records hold a pointer to this member, so they are valid only while the fixture object lives;
  // the next SetUp starts a new table.
  commands recipe{};
  std::string dir;
  std::string out;
  std::string err;
};

using RevarkDeathTest = RevarkTest;

// ---------------------------------------------------------------------------
// Modification times

TEST_F(RevarkTest, NameMtimeReadsTheFileSystem) {
  make("f", 5, 250000000);
  ASSERT_EQ(mkdir("d", 0777), 0);
  static const struct {
    const char* name;
    file_timestamp want;
  } cases[] = {
      {"f", file_timestamp_cons("f", base_time + 5, 250000000)},
      {"missing", MTIME_NONEXISTENT},
      {"f/under-a-file", MTIME_NONEXISTENT},  // ENOTDIR
      {"d/missing", MTIME_NONEXISTENT},
  };
  // A missing file or a path through a plain file is an ordinary answer, so stderr is captured to
  // show that neither produces a message.
  testing::internal::CaptureStderr();
  for (const auto& c : cases) EXPECT_EQ(name_mtime(c.name), c.want) << c.name;
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(RevarkTest, NameMtimeReportsOtherFailures) {
  // 300 characters exceed the usual limit of 255 for one path component, so stat fails for a
  // reason other than absence. That is reported, yet the caller still gets MTIME_NONEXISTENT.
  std::string too_long(300, 'x');
  testing::internal::CaptureStderr();
  EXPECT_EQ(name_mtime(too_long.c_str()), MTIME_NONEXISTENT);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "vark: stat: " + too_long + ": File name too long\n");
}

TEST_F(RevarkTest, NameMtimeReportsAnUnreadableDirectory) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  ASSERT_EQ(mkdir("locked", 0777), 0);
  make("locked/f", 0);
  // With no search permission on the directory, stat of the file inside fails with EACCES,
  // although the file exists.
  ASSERT_EQ(chmod("locked", 0), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(name_mtime("locked/f"), MTIME_NONEXISTENT);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "vark: stat: locked/f: Permission denied\n");
}

// With the flag on, the result is the newest of the final file and each link on the way. For
// old-link that is the maximum of 20, 30 and 10, so 30; without the flag it is the target's 10. A
// dangling link is nonexistent without the flag, but counts with its own time, 40, when links are
// walked. For to-sub the links have 1 and 5, older than the real file's 10, so both modes agree.
TEST_F(RevarkTest, LinkWalkTakesTheNewestTime) {
  make("target", 10);
  ASSERT_EQ(mkdir("sub", 0777), 0);
  make("sub/real", 10);
  ASSERT_EQ(symlink("target", "new-link"), 0);
  set_time("new-link", base_time + 30, 0, AT_SYMLINK_NOFOLLOW);
  ASSERT_EQ(symlink("new-link", "old-link"), 0);
  set_time("old-link", base_time + 20, 0, AT_SYMLINK_NOFOLLOW);
  ASSERT_EQ(symlink("nowhere", "dangling"), 0);
  set_time("dangling", base_time + 40, 0, AT_SYMLINK_NOFOLLOW);
  // A relative link inside a directory resolves against that directory.
  ASSERT_EQ(symlink("real", "sub/rel"), 0);
  set_time("sub/rel", base_time + 5, 0, AT_SYMLINK_NOFOLLOW);
  ASSERT_EQ(symlink("sub/rel", "to-sub"), 0);
  set_time("to-sub", base_time + 1, 0, AT_SYMLINK_NOFOLLOW);

  static const struct {
    const char* name;
    int64_t plain;  // age without -L, -1 for nonexistent
    int64_t with_links;
  } cases[] = {
      {"target", 10, 10},   {"old-link", 10, 30}, {"new-link", 10, 30},
      {"dangling", -1, 40}, {"to-sub", 10, 10},
  };
  for (const auto& c : cases) {
    for (int flag : {0, 1}) {
      check_symlink_flag = flag;
      int64_t age = flag ? c.with_links : c.plain;
      file_timestamp want =
          age < 0 ? MTIME_NONEXISTENT
                  : file_timestamp_cons(nullptr, base_time + age, 0);
      EXPECT_EQ(name_mtime(c.name), want) << c.name << " -L=" << flag;
    }
  }
}

TEST_F(RevarkTest, LinkWalkFollowsTheLongestChainStatAllows) {
  // The system follows at most forty links; the walk reaches the first
  // link of such a chain, whose time is the newest. One more link makes
  // stat itself fail: reported, and the file counts as missing.
  make("end", 0);
  std::string prev = "end";
  // Link l0 points to the file and each later link to the one before it, so l39 starts a chain of
  // forty links and l40 one of forty-one.
  for (int i = 0; i < 41; ++i) {
    std::string name = "l" + std::to_string(i);
    ASSERT_EQ(symlink(prev.c_str(), name.c_str()), 0);
    // Only l0, the last link reached, gets the time 99. A walk that stopped a single step early
    // would return 1 instead.
    set_time(name.c_str(), base_time + (i == 0 ? 99 : 1), 0,
             AT_SYMLINK_NOFOLLOW);
    prev = name;
  }
  check_symlink_flag = 1;
  EXPECT_EQ(name_mtime("l39"), file_timestamp_cons(nullptr, base_time + 99, 0));
  testing::internal::CaptureStderr();
  EXPECT_EQ(name_mtime("l40"), MTIME_NONEXISTENT);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "vark: stat: l40: Too many levels of symbolic links\n");
}

TEST_F(RevarkTest, TimesBefore1970AreClamped) {
  make("old", 0);
  // Minus 86400 is one day before the epoch. Such a time is replaced by the lowest ordinary value,
  // so it cannot be confused with the special values, and the substitution is reported.
  set_time("old", -86400, 0, 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(name_mtime("old"), MTIME_ORDINARY_MIN);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "vark: old: Timestamp out of range; substituting 1970-01-01 "
            "00:00:00\n");
}

TEST_F(RevarkTest, FutureTimeIsReportedOnce) {
  int resolution;
  file_timestamp now = file_timestamp_now(&resolution);
  int64_t now_s = static_cast<int64_t>(mtime_seconds(now));
  long now_ns = mtime_nanoseconds(now);
  make("ahead", 0);
  set_time("ahead", now_s + 151, 0, 0);  // between 150 and 151 s ahead
  make("also-ahead", 0);
  set_time("also-ahead", now_s + 1000, 0, 0);
  make("bit-ahead", 0);
  // Aims at 5.5 seconds ahead of the clock reading. The nanoseconds may pass one second and must
  // then be carried, as utimensat rejects larger values: with now_ns at 700000000 the sum
  // 1200000000 becomes one more second and 200000000.
  int64_t s = now_s + 5;
  long ns = now_ns + 500000000;
  if (ns >= 1000000000) ++s, ns -= 1000000000;
  set_time("bit-ahead", s, ns, 0);

  testing::internal::CaptureStderr();
  f_mtime(get("ahead"), 0);
  // This file is further ahead than the first but stays silent, because the first warning set
  // clock_skew_detected.
  f_mtime(get("also-ahead"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "vark: Warning: File `ahead' has modification time 150 s in the "
            "future\n");
  EXPECT_TRUE(clock_skew_detected);

  // Clearing the flag allows one more warning, here to check that a short distance is printed with
  // a fraction while the long one above was printed as whole seconds.
  clock_skew_detected = 0;
  testing::internal::CaptureStderr();
  f_mtime(get("bit-ahead"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "vark: Warning: File `bit-ahead' has modification time 5.5 s in "
            "the future\n");
}

TEST_F(RevarkTest, FMtimeStoresTheTimeInEveryRule) {
  make("t", 7);
  file* first = double_colon_rule("t", {});
  file* second = double_colon_rule("t", {});
  file_timestamp want = file_timestamp_cons(nullptr, base_time + 7, 0);
  // The time is asked for through the second record, yet both must hold it afterwards, since the
  // rules of a double-colon target describe one file.
  EXPECT_EQ(f_mtime(second, 0), want);
  EXPECT_EQ(first->last_mtime, want);
  EXPECT_EQ(second->last_mtime, want);
}

// Asking for the time is what clears the mark: a file found on disk is no longer treated as
// intermediate, whereas a missing one keeps the mark.
TEST_F(RevarkTest, ExistingFileLosesItsIntermediateMark) {
  make("was-there", 0);
  file* f = get("was-there");
  f->intermediate = 1;
  file* g = get("not-there");
  g->intermediate = 1;
  f_mtime(f, 0);
  f_mtime(g, 0);
  EXPECT_FALSE(f->intermediate);
  EXPECT_TRUE(g->intermediate);
}

// ---------------------------------------------------------------------------
// Touching

TEST_F(RevarkTest, TouchSetsTheTimeAndKeepsTheContents) {
  // Three starting points are covered: an existing empty file, one with contents and one that does
  // not exist. Touching has to renew the time without leaving a byte behind or losing one.
  make("empty", 0);
  {
    FILE* fp = fopen("full", "w");
    fputs("data\n", fp);
    fclose(fp);
    // Stamped after fclose, because the buffered text is written at that point and would otherwise
    // move the time to the present.
    set_time("full", base_time, 0, 0);
  }
  testing::internal::CaptureStdout();
  for (const char* name : {"empty", "full", "new"})
    EXPECT_EQ(touch_file(get(name)), 0) << name;
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "touch empty\ntouch full\ntouch new\n");
  EXPECT_EQ(read_file("empty"), "");
  EXPECT_EQ(read_file("full"), "data\n");
  EXPECT_EQ(read_file("new"), "");
  // base_time lies in 2001, so a touch that sets the current time gives a strictly greater value.
  file_timestamp old = file_timestamp_cons(nullptr, base_time, 0);
  EXPECT_GT(name_mtime("empty"), old);
  EXPECT_GT(name_mtime("full"), old);

  // The silent flag drops the "touch" line; the touch itself must still succeed.
  silent_flag = 1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(touch_file(get("quiet")), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(RevarkTest, TouchFailureIsReported) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(touch_file(get("no-dir/x")), 1);
  // Ends the capture and discards its text; this test is about the error message and the return
  // value 1.
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "vark: touch: open: no-dir/x: No such file or directory\n");
}

// ---------------------------------------------------------------------------
// The goal walk

TEST_F(RevarkTest, NewerPrerequisiteRebuildsTheTarget) {
  make("t", 10);
  make("p", 20);
  rule("t", {"p"});
  EXPECT_EQ(run({"t"}), 0);
  EXPECT_EQ(out, "touch t\n");
  EXPECT_EQ(err, "");
  // A touch counts as a started command, though no process was run.
  EXPECT_EQ(commands_started, 1u);
}

TEST_F(RevarkTest, GoalMessagesWhenNothingIsRebuilt) {
  make("t", 20);
  make("p", 10);
  make("plain", 0);
  rule("t", {"p"});
  get("bare")->is_target = 1;  // a target with no recipe counts as rebuilt
  // The status is -1 when no goal needed work, as opposed to 0 after a successful rebuild. The
  // wording depends on the recipe: `t' has one and is "up to date", while the two goals without
  // one have "Nothing to be done", even `bare', which is not on disk.
  EXPECT_EQ(run({"t", "plain", "bare"}), -1);
  EXPECT_EQ(out,
            "vark: `t' is up to date.\n"
            "vark: Nothing to be done for `plain'.\n"
            "vark: Nothing to be done for `bare'.\n");

  // -s and -q keep quiet.
  for (int* flag : {&silent_flag, &question_flag}) {
    // The earlier walk left its results in the records, so the graph is built anew for each flag.
    init_hash_files();
    rule("t", {"p"});
    *flag = 1;
    EXPECT_EQ(run({"t"}), -1);
    EXPECT_EQ(out, "");
    *flag = 0;
  }
}

TEST_F(RevarkTest, MissingTargetIsBuilt) {
  make("p", 20);
  rule("t", {"p"});
  EXPECT_EQ(run({"t"}), 0);
  EXPECT_EQ(out, "touch t\n");
}

// By file times alone t, at 30, is newer than m, at 20, and would stay. It is rebuilt because m,
// older than s at 40, is rebuilt first and counts as changed.
TEST_F(RevarkTest, ChangedPrerequisiteCarriesUpTheChain) {
  make("t", 30);
  make("m", 20);
  make("s", 40);
  rule("t", {"m"});
  rule("m", {"s"});
  EXPECT_EQ(run({"t"}), 0);
  EXPECT_EQ(out, "touch m\ntouch t\n");
}

TEST_F(RevarkTest, OrderOnlyPrerequisitesNeverRebuild) {
  make("t", 10);
  make("newer", 20);
  // One order-only prerequisite is newer than t and the other has to be built, which are the two
  // things that would make an ordinary prerequisite force a rebuild.
  rule("t", {}, {"newer", "absent"});
  rule("absent", {});
  run({"t"});
  // The missing order-only prerequisite is built first; t stays.
  EXPECT_EQ(out, "touch absent\n");
}

// Each rule compares t, at 15, with its own prerequisite, so 20 triggers that rule and 10 does
// not. With 20 and 20 both run: the second is not skipped although the first has just moved t to
// the present.
TEST_F(RevarkTest, DoubleColonRulesAreSeparate) {
  static const struct {
    int64_t p1, p2;
    const char* want;
  } cases[] = {
      {20, 10, "touch t\n"},
      {10, 20, "touch t\n"},
      {20, 20, "touch t\ntouch t\n"},
      {10, 10, "vark: `t' is up to date.\n"},
  };
  for (const auto& c : cases) {
    init_hash_files();
    // Needed in each row, since a touch in the row before left t with the current time instead of
    // 15.
    make("t", 15);
    make("p1", c.p1);
    make("p2", c.p2);
    file* first = double_colon_rule("t", {"p1"});
    file* second = double_colon_rule("t", {"p2"});
    run({"t"});
    EXPECT_EQ(out, c.want) << c.p1 << " " << c.p2;
    EXPECT_TRUE(first->updated);
    EXPECT_TRUE(second->updated);
    // After the last rule every record carries the same time.
    EXPECT_EQ(first->last_mtime, second->last_mtime);
  }
}

// The file exists and has nothing to be older than, yet the rule runs: a double-colon rule with no
// prerequisites is out of date by definition.
TEST_F(RevarkTest, DoubleColonWithoutPrerequisitesAlwaysRuns) {
  make("t", 50);
  double_colon_rule("t", {});
  EXPECT_EQ(run({"t"}), 0);
  EXPECT_EQ(out, "touch t\n");
}

// The walk goes from a to b and meets a again while a is still being considered. The link from b
// back to a is removed, and a keeps its link to b. All times are equal, which is not newer, so
// nothing is rebuilt and the status is -1.
TEST_F(RevarkTest, LoopIsDroppedWithOneMessage) {
  make("a", 10);
  make("b", 10);
  file* a = rule("a", {"b"});
  file* b = rule("b", {"a"});
  EXPECT_EQ(run({"a"}), -1);
  EXPECT_EQ(err, "vark: Circular b <- a dependency dropped.\n");
  EXPECT_EQ(out, "vark: `a' is up to date.\n");
  EXPECT_EQ(b->deps, nullptr);
  ASSERT_NE(a->deps, nullptr);
}

TEST_F(RevarkTest, LoopThroughAnIntermediateIsDropped) {
  make("t", 10);
  make("s", 5);
  rule("t", {"m"});
  file* m = rule("m", {"t", "s"});
  // m is not on disk, so the loop is met while looking through an intermediate file. Only the link
  // to t goes; s, behind it in the list, must survive and become the first.
  m->intermediate = 1;
  run({"t"});
  EXPECT_EQ(err, "vark: Circular m <- t dependency dropped.\n");
  ASSERT_NE(m->deps, nullptr);
  EXPECT_STREQ(m->deps->file->name, "s");
}

// A missing intermediate file is no reason to rebuild by itself: s, at 10, is older than t, at 20,
// so m is neither built nor missed.
TEST_F(RevarkTest, IntermediateIsBuiltOnlyWhenNeeded) {
  make("t", 20);
  make("s", 10);
  rule("t", {"m"});
  file* m = rule("m", {"s"});
  m->intermediate = 1;
  EXPECT_EQ(run({"t"}), -1);
  EXPECT_EQ(out, "vark: `t' is up to date.\n");

  // Once t must be rebuilt for another reason, m is built first.
  init_hash_files();
  // n, at 30, is newer than t, at 20. Now the recipe of t will run and needs m to be present, so m
  // is touched before it.
  make("n", 30);
  rule("t", {"m", "n"});
  m = rule("m", {"s"});
  m->intermediate = 1;
  EXPECT_EQ(run({"t"}), 0);
  EXPECT_EQ(out, "touch m\ntouch t\n");
}

TEST_F(RevarkTest, AlwaysVarkRebuildsUpToDateTargets) {
  make("t", 20);
  make("p", 10);
  rule("t", {"p"});
  // The prerequisite, at 10, is older than the target, at 20, so only this flag can cause the
  // rebuild.
  always_vark_flag = 1;
  EXPECT_EQ(run({"t"}), 0);
  EXPECT_EQ(out, "touch t\n");
}

TEST_F(RevarkTest, PhonyTargetsAreNotTouched) {
  file* all = rule("all", {});
  all->phony = 1;
  // Both times are preset to nonexistent, so the walk treats the phony target as absent without
  // depending on a file of that name.
  all->last_mtime = all->mtime_before_update = MTIME_NONEXISTENT;
  // The target has a recipe, but under -t it is not carried out for a phony target: the status is
  // -1, the message is the one for no work, and no file named "all" appears.
  EXPECT_EQ(run({"all"}), -1);
  EXPECT_EQ(out, "vark: Nothing to be done for `all'.\n");
  EXPECT_EQ(read_file("all"), "<missing>");
}

TEST_F(RevarkTest, DefaultRecipeServesFilesWithoutRules) {
  default_file = get(".DEFAULT");
  default_file->cmds = &recipe;
  make("src", 20);
  file* t = get("t");
  // t gets a prerequisite but no recipe, so it needs one from elsewhere. The walk stores the
  // default recipe in t->cmds, which the last check confirms.
  add_dep(t, "src");
  EXPECT_EQ(run({"t"}), 0);
  EXPECT_EQ(out, "touch t\n");
  EXPECT_EQ(t->cmds, &recipe);
}

// Lines about t start at column 0 and those about its prerequisites at column 2; notes made while
// a file is under consideration are set in by one further space. The trace also fixes the order:
// prerequisites are finished first, then compared with the target one by one, and only then comes
// the decision.
TEST_F(RevarkTest, DebugLinesAreIndentedByDepth) {
  make("t", 10);
  make("p", 20);
  rule("t", {"p"}, {"o"});
  make("o", 5);
  db_level = DEBUG_BASIC | DEBUG_VERBOSE;
  run({"t"});
  EXPECT_EQ(out,
            "Considering target file `t'.\n"
            "  Considering target file `p'.\n"
            "   Finished prerequisites of target file `p'.\n"
            "  No need to revark target `p'.\n"
            "  Considering target file `o'.\n"
            "   Finished prerequisites of target file `o'.\n"
            "  No need to revark target `o'.\n"
            " Finished prerequisites of target file `t'.\n"
            " Prerequisite `p' is newer than target `t'.\n"
            " Prerequisite `o' is order-only for target `t'.\n"
            "Must revark target `t'.\n"
            "touch t\n"
            "Successfully remade target file `t'.\n");
}

// q is reached first through p and then directly from t. The second visit finds it already dealt
// with and prunes it, so the trace line has the indentation of a direct prerequisite of t.
TEST_F(RevarkTest, MissingAndPrunedFilesInTheTrace) {
  rule("t", {"p", "q"});
  rule("p", {"q"});
  file* q = get("q");
  q->is_target = 1;  // no recipe: counts as rebuilt
  make("p", 0);
  db_level = DEBUG_BASIC | DEBUG_VERBOSE;
  run({"t"});
  EXPECT_NE(out.find(" File `t' does not exist.\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  Pruning file `q'.\n"), std::string::npos) << out;
}

TEST_F(RevarkDeathTest, MissingFileWithoutRuleIsFatal) {
  // The statement runs in a child process, so the fatal exit does not end the test program, and
  // the records made inside it are absent from the parent.
  EXPECT_EXIT(
      {
        rule("t", {"p"});
        update_goal_chain(goal("t"));
      },
      testing::ExitedWithCode(2),
      "vark: \\*\\*\\* No rule to vark target `p', needed by `t'\\.  Stop\\.");
  // A goal has no parent, so the message ends after the name without "needed by". The message is
  // matched as a regular expression, which is why the stars and full stops are escaped.
  EXPECT_EXIT(update_goal_chain(goal("nothing")), testing::ExitedWithCode(2),
              "vark: \\*\\*\\* No rule to vark target `nothing'\\.  Stop\\.");
}

TEST_F(RevarkTest, KeepGoingReportsAndContinues) {
  keep_going_flag = 1;
  make("src", 20);
  rule("t", {"p"});
  rule("u", {"src"});
  // u is still processed after t failed, and its success does not replace the failure in the
  // returned status.
  EXPECT_EQ(run({"t", "u"}), 2);
  EXPECT_EQ(err,
            "vark: *** No rule to vark target `p', needed by `t'.\n"
            "vark: Target `t' not remade because of errors.\n");
  EXPECT_EQ(out, "touch u\n");
}

TEST_F(RevarkTest, FailedTouchGivesStatusOne) {
  make("src", 20);
  rule("no-dir/t", {"src"});
  // The target's directory does not exist, so the touch fails at open. The status is 1 for a
  // failed update, against 2 where no rule exists.
  EXPECT_EQ(run({"no-dir/t"}), 1);
  EXPECT_EQ(out, "touch no-dir/t\n");
  EXPECT_EQ(err, "vark: touch: open: no-dir/t: No such file or directory\n");
}

TEST_F(RevarkTest, CombinedStatusReportsTheFailure) {
  // A prerequisite that could not be touched (1) and one without a rule (2)
  // leave the target with both bits; the walk returns 2.
  keep_going_flag = 1;
  file* t = rule("t", {"no-dir/p", "q"});
  rule("no-dir/p", {});
  EXPECT_EQ(run({"t"}), 2);
  EXPECT_EQ(t->update_status, 3);
  // Only the prerequisite's attempt is printed; t is not touched once its prerequisites have
  // failed.
  EXPECT_EQ(out, "touch no-dir/p\n");
}

TEST_F(RevarkTest, NamesWithSpacesAndLongNames) {
  std::string long_name(200, 'n');
  // Two components of 200 characters joined by a slash make 401 in all. Each is below the usual
  // limit of 255 for a component, so the file can be created, while the whole name is longer than
  // that.
  long_name += "/" + std::string(200, 'm');
  ASSERT_EQ(mkdir(std::string(200, 'n').c_str(), 0777), 0);
  make("with space", 20);
  rule(long_name.c_str(), {"with space"});
  EXPECT_EQ(run({long_name.c_str()}), 0);
  EXPECT_EQ(out, "touch " + long_name + "\n");
  EXPECT_NE(name_mtime(long_name.c_str()), MTIME_NONEXISTENT);
}

}  // namespace
}  // namespace vark
