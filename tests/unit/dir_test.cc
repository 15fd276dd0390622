// Unit tests of the directory cache: existence answers for the name forms,
// impossible marks and their replacement when the directory is read, one
// contents record for two names of a directory, the -p section, and the
// slot order glob sees after marks made while a directory is read, and
// the memory of recent directories.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "glob/glob.h"
#include "hash.h"
#include "vark.h"

namespace vark {
namespace {

// Each test works in a directory of its own. They are removed only when
// the suite ends: a removed directory's inode may come back for the next
// one, and the cache keeps contents by device and inode for the run.
class DirTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    strcache_init();
    hash_init_directories();
    char tmpl[] = "/tmp/dir_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = new std::string(tmpl);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    std::filesystem::remove_all(*base_, ec);
    delete base_;
  }
  void SetUp() override {
    dir_ = *base_ + "/" +
           testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
  }
  std::string path(const char* name) const { return dir_ + "/" + name; }
  void make(const char* name) {
    int fd = open(path(name).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }

  static std::string* base_;
  std::string dir_;
};

std::string* DirTest::base_;

TEST_F(DirTest, ImpossibleMarkHoldsUntilTheDirectoryIsRead) {
  make("x.c");
  // The directory is opened but not read yet: the mark answers.
  file_impossible(path("x.c").c_str());
  EXPECT_EQ(file_impossible_p(path("x.c").c_str()), 1);
  EXPECT_EQ(file_exists_p(path("x.c").c_str()), 0);
  // Looking for a missing name reads the directory to its end, which
  // replaces the mark of a name that is there.
  EXPECT_EQ(file_exists_p(path("missing").c_str()), 0);
  EXPECT_EQ(file_exists_p(path("x.c").c_str()), 1);
  EXPECT_EQ(file_impossible_p(path("x.c").c_str()), 0);
  // A mark for a name that is not there stays.
  file_impossible(path("gone.c").c_str());
  EXPECT_EQ(file_exists_p(path("gone.c").c_str()), 0);
  EXPECT_EQ(file_impossible_p(path("gone.c").c_str()), 1);
}

TEST_F(DirTest, NameFormsAndTheDataBase) {
  make("file");
  ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
  EXPECT_EQ(file_exists_p((dir_ + "/").c_str()), 1);  // the directory itself
  EXPECT_EQ(file_exists_p(path("sub/").c_str()), 1);  // not read for that
  EXPECT_EQ(file_exists_p(path("nosuch/").c_str()), 0);
  EXPECT_EQ(file_exists_p(path("file/x").c_str()), 0);
  EXPECT_EQ(file_exists_p(path("file").c_str()), 1);
  // A second name of the directory shares what was read under the first.
  EXPECT_EQ(file_exists_p(path("./file").c_str()), 1);
  EXPECT_EQ(dir_name(dir_.c_str()), strcache_add(dir_.c_str()));
  file_impossible(path("sub/q").c_str());
  EXPECT_EQ(file_exists_p(path("missing").c_str()), 0);  // reads it all

  testing::internal::CaptureStdout();
  print_dir_data_base();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.substr(0, 16), "\n# Directories\n\n");
  struct stat st;
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  std::string ids = " (device " + std::to_string(st.st_dev) + ", inode " +
                    std::to_string(st.st_ino) + "): ";
  ASSERT_EQ(stat(path("file").c_str(), &st), 0);
  std::string file_ids = " (device " + std::to_string(st.st_dev) + ", inode " +
                         std::to_string(st.st_ino) + "): ";
  const std::string pieces[] = {
      "# " + dir_ + ids + "4 files, no impossibilities.\n",
      "# " + dir_ + "/." + ids + "4 files, no impossibilities.\n",
      "# " + path("sub") + " (device ",
      "): No files, 1 impossibilities so far.\n",
      "# " + path("nosuch") + ": could not be stat'd.\n",
      "# " + path("file") + file_ids + "could not be opened.\n",
      " impossibilities in ",
  };
  for (const std::string& piece : pieces)
    EXPECT_NE(out.find(piece), std::string::npos) << piece << "\n" << out;
}

// dir_entry answers what file_impossible_p and file_exists_p would, in
// every state of a directory: unopened, opened but unread, read through,
// and for names marked impossible with dir_mark_impossible.
TEST_F(DirTest, EntryStateAgreesWithTheNameQueries) {
  make("here.c");
  make("marked.c");
  auto state = [](const std::string& name) {
    const char* slash = strrchr(name.c_str(), '/');
    return dir_entry(dir_of_name(name.c_str()), hashed_name(slash + 1));
  };
  // Nothing of the directory is known before its first name is looked at
  // (dir_of_name opens it).
  EXPECT_EQ(state(path("here.c")), dir_entry_state::unread);
  EXPECT_EQ(state(path("nothere.c")), dir_entry_state::unread);
  directory* d = dir_of_name(path("x").c_str());
  dir_mark_impossible(d, "marked.c");
  dir_mark_impossible(d, "gone.c");
  EXPECT_EQ(state(path("marked.c")), dir_entry_state::impossible);
  EXPECT_EQ(file_impossible_p(path("gone.c").c_str()), 1);
  // Reading through replaces the mark of a name that is there.
  EXPECT_EQ(file_exists_p(path("nothere.c").c_str()), 0);
  EXPECT_EQ(state(path("here.c")), dir_entry_state::present);
  EXPECT_EQ(state(path("marked.c")), dir_entry_state::present);
  EXPECT_EQ(state(path("gone.c")), dir_entry_state::impossible);
  EXPECT_EQ(state(path("nothere.c")), dir_entry_state::absent);
  EXPECT_EQ(file_exists_p(path("here.c").c_str()), 1);
  EXPECT_EQ(file_exists_p(path("marked.c").c_str()), 1);
  // A part whose text is written out only for a comparison gives the
  // same answers, and is written out to tell a name that is there.
  struct lazy {
    const char* text;
    int calls;
  };
  auto lazy_state = [](const std::string& name, lazy* l) {
    const char* slash = strrchr(name.c_str(), '/');
    l->text = slash + 1;
    hashed_name part(slash + 1);
    return dir_entry(dir_of_name(name.c_str()),
                     hashed_name(
                         part.length, part.h,
                         [](void* ctx) {
                           auto* p = static_cast<lazy*>(ctx);
                           ++p->calls;
                           return p->text;
                         },
                         l));
  };
  lazy l = {nullptr, 0};
  EXPECT_EQ(lazy_state(path("here.c"), &l), dir_entry_state::present);
  EXPECT_GE(l.calls, 1);
  EXPECT_EQ(lazy_state(path("gone.c"), &l), dir_entry_state::impossible);
  EXPECT_EQ(lazy_state(path("nothere.c"), &l), dir_entry_state::absent);
  // A directory that does not exist knows nothing.
  EXPECT_EQ(state(path("sub/a.c")), dir_entry_state::absent);
  EXPECT_EQ(file_exists_p(path("sub/a.c").c_str()), 0);
}

// A large directory's entries are also kept in a filter that answers for
// names surely not there; every name read or marked, before or after the
// filter is built or grown, must still be found.
TEST_F(DirTest, LargeDirectoryFindsEveryEntry) {
  for (int i = 0; i < 400; ++i) make(("f" + std::to_string(i) + ".c").c_str());
  auto state = [this](const std::string& part) {
    std::string name = path(part.c_str());
    return dir_entry(dir_of_name(name.c_str()), hashed_name(part.c_str()));
  };
  EXPECT_EQ(file_exists_p(path("missing").c_str()), 0);  // reads it all
  directory* d = dir_of_name(path("x").c_str());
  for (int i = 0; i < 100; ++i) {
    std::string part = "early" + std::to_string(i) + ".y";
    dir_mark_impossible(d, part.c_str());
  }
  EXPECT_EQ(state("f0.c"), dir_entry_state::present);  // builds the filter
  for (int i = 0; i < 3000; ++i) {
    std::string part = "late" + std::to_string(i) + ".y";
    dir_mark_impossible(d, part.c_str());
  }
  for (int i = 0; i < 400; ++i)
    EXPECT_EQ(state("f" + std::to_string(i) + ".c"), dir_entry_state::present)
        << i;
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(state("early" + std::to_string(i) + ".y"),
              dir_entry_state::impossible)
        << i;
  for (int i = 0; i < 3000; ++i)
    EXPECT_EQ(state("late" + std::to_string(i) + ".y"),
              dir_entry_state::impossible)
        << i;
  for (int i = 0; i < 1000; ++i)
    EXPECT_EQ(state("none" + std::to_string(i) + ".c"), dir_entry_state::absent)
        << i;
}

// Marks made while a directory is half read, around a -p listing, must
// leave its table as inserting each at once would have: glob walks the
// slots, so it delivers the names in the order of a table that takes the
// same insertions directly.
TEST_F(DirTest, MarksLeaveTheSlotsOfDirectInsertion) {
  for (int i = 0; i < 60; ++i) make(("r" + std::to_string(i) + ".c").c_str());
  std::vector<std::string> order;  // as the system reads the directory
  DIR* d = opendir(dir_.c_str());
  ASSERT_NE(d, nullptr);
  while (struct dirent* e = readdir(d)) order.emplace_back(e->d_name);
  closedir(d);
  ASSERT_EQ(order.size(), 62u);
  std::vector<std::string> first_marks;
  std::vector<std::string> second_marks;
  for (int i = 0; i < 150; ++i) first_marks.push_back("m" + std::to_string(i));
  first_marks.push_back(order[5]);  // already read
  for (int i = 150; i < 300; ++i)
    second_marks.push_back("m" + std::to_string(i));
  second_marks.push_back("m7");       // marked twice
  second_marks.push_back(order[40]);  // read later, which replaces it
  second_marks.push_back(order[6]);   // already read

  // The reference: a table of the same hashing that takes every insertion
  // when it happens.
  hash_table ref;
  hash_init(
      &ref, 107,
      [](const void* k) { return hash_text_1(static_cast<const char*>(k)); },
      [](const void* k) { return hash_text_2(static_cast<const char*>(k)); },
      [](const void* a, const void* b) {
        return strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
      });
  std::map<std::string, bool> impossible;
  auto enter = [&](const std::string& name, bool mark) {
    void** slot = hash_find_slot(&ref, name.c_str());
    if (hash_vacant(*slot)) hash_insert_at(&ref, name.c_str(), slot);
    impossible[name] = mark;
  };

  const size_t k = 20;  // read up to order[k]
  ASSERT_EQ(file_exists_p(path(order[k].c_str()).c_str()), 1);
  for (size_t i = 0; i <= k; ++i) enter(order[i], false);
  directory* dir = dir_of_name(path("x").c_str());
  auto mark = [&](const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      dir_mark_impossible(dir, name.c_str());
      enter(name, true);
    }
  };
  mark(first_marks);
  EXPECT_EQ(file_impossible_p(path(order[5].c_str()).c_str()), 1);
  EXPECT_EQ(file_impossible_p(path("m149").c_str()), 1);
  EXPECT_EQ(file_impossible_p(path("m150").c_str()), 0);

  testing::internal::CaptureStdout();
  print_dir_data_base();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("# " + dir_ + " (device "), std::string::npos);
  EXPECT_NE(out.find(": 20 files, 151 impossibilities so far.\n"),
            std::string::npos)
      << out;

  mark(second_marks);
  EXPECT_EQ(file_impossible_p(path(order[40].c_str()).c_str()), 1);
  EXPECT_EQ(file_exists_p(path("missing").c_str()), 0);  // reads the rest
  for (size_t i = k + 1; i < order.size(); ++i) enter(order[i], false);
  EXPECT_EQ(file_impossible_p(path(order[40].c_str()).c_str()), 0);
  EXPECT_EQ(file_exists_p(path(order[40].c_str()).c_str()), 1);
  EXPECT_EQ(file_impossible_p(path("m299").c_str()), 1);

  std::vector<std::string> expected;
  for (uint64_t i = 0; i < ref.ht_size; ++i) {
    auto* name = static_cast<const char*>(ref.ht_vec[i]);
    if (!hash_vacant(name) && !impossible[name]) expected.emplace_back(name);
  }
  glob_t gl;
  memset(&gl, 0, sizeof gl);
  dir_setup_glob(&gl);
  void* stream = gl.gl_opendir(dir_.c_str());
  ASSERT_NE(stream, nullptr);
  std::vector<std::string> seen;
  while (struct dirent* e = gl.gl_readdir(stream)) seen.emplace_back(e->d_name);
  gl.gl_closedir(stream);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(seen.size(), 60u);  // the 62 entries less two marked ones
  hash_free(&ref, 0);
}

// The memory of recent directories must tell apart directory parts of
// every length that differ in one byte only, first or last.
TEST_F(DirTest, RecentDirectoriesDifferingInOneByte) {
  std::vector<std::string> dirs;
  for (size_t n = 1; n <= 20; ++n)
    for (char c : {'a', 'b'}) {
      std::string last(n, 'd');
      last.back() = c;
      std::string first(n, 'd');
      first.front() = c;
      for (const std::string& d : {last, first}) {
        if (mkdir(path(d.c_str()).c_str(), 0755) == 0) {
          dirs.push_back(d);
          make((d + "/only_" + d).c_str());
        }
      }
    }
  // Relative names, so that the directory parts are that short.
  char* cwd = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  for (int round = 0; round < 2; ++round)
    for (size_t i = 0; i < dirs.size(); ++i)
      for (size_t j : {i, i > 0 ? i - 1 : i + 1}) {
        std::string name = dirs[i] + "/only_" + dirs[j];
        EXPECT_EQ(file_exists_p(name.c_str()), i == j ? 1 : 0) << name;
      }
  EXPECT_EQ(chdir(cwd), 0);
  free(cwd);
}

}  // namespace
}  // namespace vark
