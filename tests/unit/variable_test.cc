// Unit tests of variable records, sets and scopes: origin precedence and -e,
// definition statements, private lookup, scope placement, merging,
// pattern-specific matching and order, exportability, the child
// environment, the special variables and the -p listing.
#include "variable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "filedef.h"

namespace vark {
namespace {

// Each test starts from an empty global set, the global scope and the
// switches off. Pattern-specific records live for the whole process, so
// every test uses patterns of its own.
class VariableTest : public testing::Test {
 protected:
  // Repoints current_variable_set_list because several tests aim it at the chain of a file on
  // their own stack. Without this, a test that ended early could leave the next one walking freed
  // memory.
  void SetUp() override {
    strcache_init();
    init_hash_global_variable_set();
    global_setlist = {nullptr, &global_variable_set, 0};
    current_variable_set_list = &global_setlist;
    reading_file = nullptr;
    env_overrides = 0;
    export_all_variables = 0;
    program = "vark";
  }
  // gtest runs this even after a failed ASSERT has ended the test body early, so neither switch
  // stays on for tests outside this fixture.
  void TearDown() override {
    env_overrides = 0;
    export_all_variables = 0;
  }
  // Returns the record whether or not the new value was accepted. Callers compare value and origin
  // to learn which definition won; a non-null result proves nothing about that.
  static variable* def(const char* name, const char* value,
                       variable_origin origin = o_file, int recursive = 1) {
    return define_variable_global(name, strlen(name), value, origin, recursive,
                                  nullptr);
  }
  // Searches from current_variable_set_list, so the answer depends on which chain the test has
  // made current. def, by contrast, writes to the global set whatever chain is current.
  static variable* get(const char* name) {
    return lookup_variable(name, strlen(name));
  }
  // The marker keeps an undefined variable apart from an empty one: after "X =" the result is "",
  // not "<undefined>". The string is a copy, so it stays valid when the record is later redefined.
  static std::string value(const char* name) {
    variable* v = get(name);
    return v == nullptr ? "<undefined>" : v->value;
  }
  // Runs one definition line as the reader does.
  static variable* line(const char* text, variable_origin origin = o_file,
                        int target_var = 0) {
    // The definition code takes a writable buffer, so a literal can't be passed directly. The copy
    // dies on return, and callers go on reading the returned record after that.
    std::string copy = text;
    return try_variable_definition(nullptr, copy.data(), origin, target_var);
  }
};

using VariableDeathTest = VariableTest;

// Defines V twice and checks who wins. An equal origin replaces, as file then file shows, and a
// weaker one is ignored. Automatic outranks even override, so the last two rows give opposite
// answers for the same pair.
TEST_F(VariableTest, OriginPrecedence) {
  static const struct {
    variable_origin first, second;
    bool second_wins;
  } cases[] = {
      {o_default, o_env, true},
      {o_env, o_default, false},
      {o_env, o_file, true},
      {o_file, o_env, false},
      {o_file, o_file, true},
      {o_command, o_file, false},
      {o_command, o_command, true},
      {o_command, o_override, true},
      {o_override, o_command, false},
      {o_env_override, o_file, false},
      {o_automatic, o_override, false},
      {o_override, o_automatic, true},
  };
  for (const auto& c : cases) {
    // Each row needs an empty set. Otherwise the override record left by the {o_override,
    // o_command} row would refuse the next row's o_env_override definition, and the origin check
    // would still see o_override.
    init_hash_global_variable_set();
    def("V", "first", c.first);
    variable* v = def("V", "second", c.second);
    EXPECT_STREQ(v->value, c.second_wins ? "second" : "first")
        << c.first << " then " << c.second;
    // A refused definition must leave the origin alone as well as the value, or a later definition
    // would be weighed against the wrong strength.
    EXPECT_EQ(v->origin, c.second_wins ? c.second : c.first);
  }
}

// Promotion to o_env_override has two routes. OLD was stored as plain o_env while the switch was
// off and is promoted when a file definition meets it; NEW is promoted as it is defined. The
// command line still beats both the environment and the file.
TEST_F(VariableTest, EnvOverridesPromotesEnvironment) {
  def("OLD", "env", o_env);  // imported before the switches were read
  env_overrides = 1;
  variable* v = def("OLD", "file", o_file);
  EXPECT_STREQ(v->value, "env");
  EXPECT_EQ(v->origin, o_env_override);
  v = def("NEW", "env", o_env);
  EXPECT_EQ(v->origin, o_env_override);
  EXPECT_STREQ(def("NEW", "file", o_file)->value, "env");
  EXPECT_STREQ(def("NEW", "cmd", o_command)->value, "cmd");

  env_overrides = 0;
  def("PLAIN", "env", o_env);
  EXPECT_STREQ(def("PLAIN", "file", o_file)->value, "file");
}

TEST_F(VariableTest, RedefinitionKeepsFlags) {
  floc place{"Varkfile", 4};
  variable* v = define_variable_global("E", 1, "a", o_file, 1, &place);
  v->export_ = v_export;
  v->private_var = 1;
  // The same record is updated in place, so pointers to it stay good. Value, recursive flag and
  // location are replaced, while the export setting and private flag survive.
  variable* again = def("E", "b", o_file, 0);
  EXPECT_EQ(again, v);
  EXPECT_EQ(v->export_, v_export);
  EXPECT_TRUE(v->private_var);
  EXPECT_FALSE(v->recursive);
  // This definition has no location, so the old Varkfile:4 is cleared; keeping it would credit the
  // new value to a line that did not set it.
  EXPECT_EQ(v->fileinfo.filenm, nullptr);
}

// The flag describes the name alone: digits may follow the first character but not lead, and '-'
// or '.' rules a name out. ChildEnvironment shows that an explicit v_export still passes such a
// name.
TEST_F(VariableTest, Exportable) {
  static const struct {
    const char* name;
    bool exportable;
  } cases[] = {{"2x", false}, {"a-b", false}, {"a.b", false},
               {"_x1", true}, {"PATH", true}, {"x", true}};
  for (const auto& c : cases)
    EXPECT_EQ(def(c.name, "v")->exportable, c.exportable) << c.name;
}

// Removal obeys the same ranking as definition: a file-level undefine can't remove a command-line
// variable, an override one can. The last call has no assertion; it need only return when the name
// does not exist.
TEST_F(VariableTest, UndefineHonoursOrigin) {
  def("C", "cmd", o_command);
  undefine_variable_in_set("C", 1, o_file, nullptr);
  EXPECT_EQ(value("C"), "cmd");
  undefine_variable_in_set("C", 1, o_override, nullptr);
  EXPECT_EQ(get("C"), nullptr);
  undefine_variable_in_set("missing", 7, o_override, nullptr);
}

// The parser returns a pointer just past the operator, with blanks after it kept, or null for a
// line that defines nothing. An '=' inside a $(...) or ${...} reference is skipped, so "$(a=b)c =
// d" splits at the second '='. In "a!=b" the '!' belongs to the name, but in "a !=b" it starts a
// second word and the line is rejected.
TEST_F(VariableTest, ParseDefinition) {
  static const struct {
    const char* text;
    variable_flavor flavor;  // f_bogus: not a definition
    const char* rest;        // the text after the operator
  } cases[] = {
      {"a = b", f_recursive, " b"},
      {"a:=b", f_simple, "b"},
      {"a := b", f_simple, " b"},
      {"a+=b", f_append, "b"},
      {"a?=b", f_conditional, "b"},
      {"a!=b", f_recursive, "b"},
      {"$(x y) = z", f_recursive, " z"},
      {"$(a=b)c = d", f_recursive, " d"},
      {"${x:a=b} = d", f_recursive, " d"},
      {"  a =", f_recursive, ""},
      {"a b = c", f_bogus, nullptr},
      {"a: b = c", f_bogus, nullptr},
      {"a:b=c", f_bogus, nullptr},
      {"a !=b", f_bogus, nullptr},
      {"# a = b", f_bogus, nullptr},
      {"a", f_bogus, nullptr},
      {"a$", f_bogus, nullptr},
      {"", f_bogus, nullptr},
  };
  for (const auto& c : cases) {
    // Reset for each row so that a flavour left from the row before can't satisfy the check when
    // the parser forgets to set one.
    variable_flavor flavor = f_bogus;
    char* rest = parse_variable_definition(c.text, &flavor);
    if (c.rest == nullptr) {
      EXPECT_EQ(rest, nullptr) << c.text;
      continue;
    }
    ASSERT_NE(rest, nullptr) << c.text;
    EXPECT_STREQ(rest, c.rest) << c.text;
    EXPECT_EQ(flavor, c.flavor) << c.text;
  }
}

// The name is expanded and trimmed: $(prefix)_dir becomes lib_dir, 7 characters. Blanks before the
// value are dropped, but the two after it are part of the value.
TEST_F(VariableTest, AssignSplitsNameAndValue) {
  def("prefix", "lib");
  variable v{};
  std::string text = "  $(prefix)_dir   :=  a b  ";
  ASSERT_NE(assign_variable_definition(&v, text.data()), nullptr);
  EXPECT_STREQ(v.name, "lib_dir");
  EXPECT_EQ(v.length, 7);
  EXPECT_STREQ(v.value, "a b  ");
  EXPECT_EQ(v.flavor, f_simple);
  // Expansion gives the name storage of its own, which the caller has to free. The value gets no
  // such free.
  free(v.name);

  line("a!=b");
  EXPECT_EQ(value("a!"), "b");
}

// Runs whole statement sequences because the meaning of += and ?= depends on what X already is. Y
// is set before or after X to show when a reference is expanded.
TEST_F(VariableTest, OperatorMeaning) {
  // Each row: statements in order, then the variable's value and flavour.
  static const struct {
    // += on a simple X expands at once: Y is still undefined there, so "a" plus a space plus
    // nothing gives "a ". On a recursive X the text $(Y) is stored as written. The joining space
    // is added even to an empty value, giving " a", but not when X was undefined. ?= asks whether
    // X is defined, not whether it is empty.
    std::vector<const char*> lines;
    const char* want;
    bool recursive;
  } cases[] = {
      {{"X = a", "X += b"}, "a b", true},
      {{"X := a", "X += $(Y)", "Y = late"}, "a ", false},
      {{"X =", "X += a"}, " a", true},
      {{"X += a"}, "a", true},
      {{"X ?= $(Y)"}, "$(Y)", true},
      {{"X = a ", "X ?= b"}, "a ", true},
      {{"X =", "X ?= b"}, "", true},
      {{"Y = 1", "X := $(Y)$$", "Y = 2"}, "1$", false},
      {{"Y = 1", "X = a", "X += $(Y)"}, "a $(Y)", true},
  };
  for (const auto& c : cases) {
    // A leftover X would change the rows that begin with += or ?=, since both behave differently
    // once X exists.
    init_hash_global_variable_set();
    for (const char* l : c.lines) ASSERT_NE(line(l), nullptr) << l;
    variable* x = get("X");
    ASSERT_NE(x, nullptr) << c.lines[0];
    EXPECT_STREQ(x->value, c.want) << c.lines.back();
    EXPECT_EQ(x->recursive, c.recursive) << c.lines.back();
  }

  // A variable from the environment counts as defined, so ?= leaves both its value and its origin
  // untouched.
  def("E", "env", o_env);
  line("E ?= a");
  EXPECT_EQ(value("E"), "env");
  EXPECT_EQ(get("E")->origin, o_env);

  def("C", "a", o_command);
  line("C = b");
  EXPECT_EQ(value("C"), "a");
  // An append is ranked like any other definition. With override it gets through where the plain
  // file assignment failed, and it raises the record's origin to o_override.
  line("C += b", o_override);
  EXPECT_EQ(value("C"), "a b");
  EXPECT_EQ(get("C")->origin, o_override);
}

// Appends 5000 words to a recursive and a simple variable, next to a plainly built string: after
// two rounds all three read "w x0 x1". Both flavours are covered, and neither may change flavour
// along the way.
TEST_F(VariableTest, LongAppendRunStaysExact) {
  std::string want = "w";
  def("L", "w");
  def("S", "w", o_file, 0);
  for (int i = 0; i < 5000; ++i) {
    std::string word = "x" + std::to_string(i);
    do_variable_definition(nullptr, "L", word.c_str(), o_file, f_append, 0);
    do_variable_definition(nullptr, "S", word.c_str(), o_file, f_append, 0);
    want += " " + word;
  }
  EXPECT_EQ(value("L"), want);
  EXPECT_EQ(value("S"), want);
  EXPECT_TRUE(get("L")->recursive);
  EXPECT_FALSE(get("S")->recursive);
  // A weaker origin leaves the value alone.
  do_variable_definition(nullptr, "L", "no", o_env, f_append, 0);
  EXPECT_EQ(value("L"), want);
}

TEST_F(VariableTest, TargetSpecificAppend) {
  def("X", "g");
  file f{};
  f.name = "t";
  // Creates f.variables, which must exist before it can be made the current chain.
  initialize_file_variables(&f, 1);
  current_variable_set_list = f.variables;

  // X has no definition in the target's own set, so the record holds just "a" and is marked
  // append; the global "g" is not copied in. A second += extends that record to "a b" and keeps
  // the mark.
  variable* v = line("X += a", o_file, 1);
  EXPECT_TRUE(v->append);
  EXPECT_TRUE(v->recursive);
  EXPECT_STREQ(v->value, "a");
  v = line("X += b", o_file, 1);
  EXPECT_TRUE(v->append);
  EXPECT_STREQ(v->value, "a b");

  // Once the target has its own plain definition, += joins the text straight into it and the
  // append mark stays clear, since nothing from an outer set is wanted.
  line("Y = own", o_file, 1);
  v = line("Y += more", o_file, 1);
  EXPECT_FALSE(v->append);
  EXPECT_STREQ(v->value, "own more");
  current_variable_set_list = &global_setlist;
  EXPECT_EQ(value("Y"), "<undefined>");
}

TEST_F(VariableDeathTest, EmptyNameIsFatal) {
  floc place{"Varkfile", 3};
  std::string text = "$(empty) = x";
  // EXPECT_EXIT runs the statement in a child process, so the exit with status 2 does not end the
  // test run. The variable named empty is undefined, so the name expands to nothing.
  EXPECT_EXIT(try_variable_definition(&place, text.data(), o_file, 0),
              testing::ExitedWithCode(2),
              "Varkfile:3: \\*\\*\\* empty variable name\\.  Stop\\.");
}

TEST_F(VariableTest, PrivateHiddenFromPrerequisites) {
  def("P", "global");
  file parent{};
  parent.name = "parent";
  file child{};
  child.name = "child";
  child.parent = &parent;
  // Links the child's chain to the parent's set before the parent has any variables. Q, defined
  // afterwards, is still found, so the chain shares the set and does not copy it.
  initialize_file_variables(&child, 1);
  variable* v = define_variable_for_file("P", 1, "mine", o_file, 0, &parent);
  v->private_var = 1;
  define_variable_for_file("Q", 1, "inherited", o_file, 0, &parent);

  current_variable_set_list = parent.variables;
  EXPECT_EQ(value("P"), "mine");
  current_variable_set_list = child.variables;
  // A private record of the parent is stepped over and the search goes on to the global set; it
  // does not end the lookup.
  EXPECT_EQ(value("P"), "global");
  EXPECT_EQ(value("Q"), "inherited");
}

TEST_F(VariableTest, ScopePlacement) {
  def("S", "global");
  file f{};
  f.name = "t";
  initialize_file_variables(&f, 1);
  define_variable_for_file("T", 1, "target", o_file, 0, &f);

  // Pushed while the global chain is current: behind every target's own
  // sets, in front of the global set.
  variable_set_list* scope = push_new_variable_scope();
  // The pushed scope takes over the global_setlist node itself, and the real global set moves
  // behind it. Target chains that already end at that node therefore see the scope without being
  // relinked.
  EXPECT_EQ(scope, &global_setlist);
  define_variable("S", 1, "scope", o_automatic, 0);
  define_variable("T", 1, "scope", o_automatic, 0);
  EXPECT_EQ(value("S"), "scope");
  current_variable_set_list = f.variables;
  EXPECT_EQ(value("S"), "scope");
  EXPECT_EQ(value("T"), "target");
  current_variable_set_list = &global_setlist;
  // define_variable_global writes to the global set even while a scope is in front of it, so G
  // outlives the pop.
  def("G", "new global");
  pop_variable_scope();
  EXPECT_EQ(value("S"), "global");
  EXPECT_EQ(value("G"), "new global");
  // The pop must put the node back exactly as it was, because target chains hold its address.
  EXPECT_EQ(global_setlist.set, &global_variable_set);
  EXPECT_EQ(global_setlist.next, nullptr);

  // Pushed while a target's chain is current: in front of it.
  current_variable_set_list = f.variables;
  // Here the scope gets a node of its own ahead of the target's list, so it hides the target's T
  // until it is popped.
  scope = push_new_variable_scope();
  EXPECT_EQ(scope->next, f.variables);
  define_variable("T", 1, "scope", o_automatic, 0);
  EXPECT_EQ(value("T"), "scope");
  pop_variable_scope();
  EXPECT_EQ(current_variable_set_list, f.variables);
  EXPECT_EQ(value("T"), "target");
  current_variable_set_list = &global_setlist;
}

TEST_F(VariableDeathTest, PopWithoutPushAborts) {
  EXPECT_DEATH(pop_variable_scope(), "");
}

// On a clash the destination keeps its value, so X stays "a"; Y exists just in the source and is
// taken over. Merging a list into itself must be harmless, and a null destination adopts the
// source list itself, with no copy.
TEST_F(VariableTest, MergeKeepsDestination) {
  file a{};
  a.name = "a";
  file b{};
  b.name = "b";
  define_variable_for_file("X", 1, "a", o_file, 0, &a);
  define_variable_for_file("X", 1, "b", o_file, 0, &b);
  define_variable_for_file("Y", 1, "b", o_file, 0, &b);
  merge_variable_set_lists(&a.variables, b.variables);
  current_variable_set_list = a.variables;
  EXPECT_EQ(value("X"), "a");
  EXPECT_EQ(value("Y"), "b");

  file c{};
  c.name = "c";
  define_variable_for_file("Z", 1, "c", o_file, 0, &c);
  merge_variable_set_lists(&a.variables, a.variables);  // merging itself
  EXPECT_EQ(value("Y"), "b");
  variable_set_list* none = nullptr;
  merge_variable_set_lists(&none, c.variables);
  EXPECT_EQ(none, c.variables);
  current_variable_set_list = &global_setlist;
}

pattern_var* add_pattern(const char* pattern, const char* definition) {
  const char* target = strcache_add(pattern);
  // The '%' pointer has to point into the interned string, not the caller's, because the record
  // keeps it for the rest of the process.
  pattern_var* p = create_pattern_var(target, strchr(target, '%'));
  std::string text = definition;
  EXPECT_NE(assign_variable_definition(&p->variable, text.data()), nullptr);
  // The text buffer ends with this function while the record lives on, so the value needs its own
  // copy.
  p->variable.value = xstrdup(p->variable.value);
  p->variable.origin = o_file;
  p->variable.per_target = 1;
  p->variable.export_ = v_default;
  return p;
}

// Matching patterns are applied from shortest to longest, so the more specific one has the last
// word: foo.pv1 takes "a", then "b". Patterns of equal length go in definition order, which makes
// go.pv1 end with "g2". Appends follow the same order, hence "x y". The stem may be empty, as with
// f.pv1 against f%.pv1.
TEST_F(VariableTest, PatternSpecificSpecificityAndOrder) {
  add_pattern("%.pv1", "PV1 = a");
  add_pattern("f%.pv1", "PV1 = b");
  add_pattern("g%.pv1", "PV1 = g1");
  add_pattern("g%.pv1", "PV1 = g2");
  add_pattern("%.pv1", "PV1A += x");
  add_pattern("fo%.pv1", "PV1A += y");
  add_pattern("foo%", "PV1B = empty stem");

  static const struct {
    const char* target;
    const char* pv1;
    const char* pv1a;
  } cases[] = {
      {"foo.pv1", "b", "x y"},
      {"bar.pv1", "a", "x"},
      {"go.pv1", "g2", "x"},
      {"f.pv1", "b", "x"},
  };
  for (const auto& c : cases) {
    file f{};
    f.name = c.target;
    initialize_file_variables(&f, 0);
    ASSERT_NE(f.pat_variables, nullptr) << c.target;
    current_variable_set_list = f.variables;
    EXPECT_EQ(value("PV1"), c.pv1) << c.target;
    EXPECT_EQ(value("PV1A"), c.pv1a) << c.target;
    current_variable_set_list = &global_setlist;
  }

  file stem{};
  stem.name = "foo";
  initialize_file_variables(&stem, 0);
  current_variable_set_list = stem.variables;
  EXPECT_EQ(value("PV1B"), "empty stem");
  current_variable_set_list = &global_setlist;

  file none{};
  none.name = "x.pv2";
  initialize_file_variables(&none, 0);
  // The search is recorded as done even when it finds nothing.
  EXPECT_TRUE(none.pat_searched);
  EXPECT_EQ(lookup_pattern_var(nullptr, "fo"), nullptr);
}

TEST_F(VariableTest, PatternListOrderedByLength) {
  // Longer than the 256-entry index serves, and shorter ones after it.
  std::string longpat = std::string(300, 'q') + "%";
  add_pattern(longpat.c_str(), "PV3 = long");
  add_pattern("qq%", "PV3 = short");
  // The same pattern text as the first, so it has to be listed after its equal and not replace it.
  add_pattern(std::string(300, 'q').append("%").c_str(), "PV3 = long2");
  std::string name(400, 'q');
  std::vector<std::string> seen;
  // Null starts at the head of the list; passing the last match resumes after it. The name check
  // drops matches that belong to other variables.
  for (pattern_var* p = lookup_pattern_var(nullptr, name.c_str()); p;
       p = lookup_pattern_var(p, name.c_str()))
    if (strcmp(p->variable.name, "PV3") == 0) seen.push_back(p->variable.value);
  EXPECT_EQ(seen, (std::vector<std::string>{"short", "long", "long2"}));
}

// The strings are copied before the block is released, since the pointers die with it. Sorting
// lets callers compare the whole list without relying on the order in which the sets are walked.
std::vector<std::string> environment_of(file* f) {
  std::vector<std::string> env;
  char** envp = target_environment(f);
  for (char** e = envp; *e != nullptr; ++e) env.push_back(*e);
  release_target_environment(envp);
  std::sort(env.begin(), env.end());
  return env;
}

// By default, command-line and environment variables are passed on, while file and default ones
// are not. CMDVAR is expanded to "fc", but ENVVAR keeps its raw text $(raw). An explicit v_export
// carries c-d past the name test that stops a-b, and v_noexport holds back even a command-line
// variable. VARKLEVEL comes from varklevel plus one, so 2 gives 3 and the file's 99 is ignored.
TEST_F(VariableTest, ChildEnvironment) {
  unsigned int saved_level = varklevel;
  varklevel = 2;
  def("FILEVAR", "f");
  def("CMDVAR", "$(FILEVAR)c", o_command);
  def("ENVVAR", "$(raw)", o_env);
  def("DEFVAR", "d", o_default);
  variable* e = def("EXPORTED", "$(FILEVAR)x");
  e->export_ = v_export;
  def("a-b", "bad", o_command);
  variable* dash = def("c-d", "good");
  dash->export_ = v_export;
  variable* ifset = def("IFSET", "i");
  ifset->export_ = v_ifset;
  def("VARKLEVEL", "99", o_file)->export_ = v_export;
  variable* no = def("NOPE", "n", o_command);
  no->export_ = v_noexport;

  EXPECT_EQ(
      environment_of(nullptr),
      (std::vector<std::string>{"CMDVAR=fc", "ENVVAR=$(raw)", "EXPORTED=fx",
                                "IFSET=i", "VARKLEVEL=3", "c-d=good"}));

  // Exporting everything adds file variables such as FILEVAR, but names unfit for a shell and
  // built-in defaults still stay out.
  export_all_variables = 1;
  std::vector<std::string> all = environment_of(nullptr);
  EXPECT_NE(std::find(all.begin(), all.end(), "FILEVAR=f"), all.end());
  EXPECT_EQ(std::find(all.begin(), all.end(), "a-b=bad"), all.end());
  EXPECT_EQ(std::find(all.begin(), all.end(), "DEFVAR=d"), all.end());
  // Must be off for the next part: with it on, the target's file-level CMDVAR would pass the
  // export test and replace the global one.
  export_all_variables = 0;

  // A target's definition that passes the test wins and takes the global
  // export setting; one that fails it hides nothing.
  file f{};
  f.name = "t";
  define_variable_for_file("CMDVAR", 6, "target", o_file, 0, &f)->per_target =
      1;
  define_variable_for_file("EXPORTED", 8, "t", o_file, 0, &f)->per_target = 1;
  std::vector<std::string> tenv = environment_of(&f);
  // The global CMDVAR has no explicit export setting to lend, so the target's file-origin record
  // fails the test and "fc" shows through. EXPORTED takes v_export from the global record, so the
  // target's "t" is sent.
  EXPECT_NE(std::find(tenv.begin(), tenv.end(), "CMDVAR=fc"), tenv.end());
  EXPECT_NE(std::find(tenv.begin(), tenv.end(), "EXPORTED=t"), tenv.end());
  varklevel = saved_level;
}

// When SHELL is not exported, the child gets the value held in shell_var in place of the file's.
// Exporting it explicitly sends the file's value.
TEST_F(VariableTest, ShellFromOwnEnvironment) {
  variable saved = shell_var;
  variable* sh = def("SHELL", "/bin/varkfile-sh");
  set_variable_export(sh, v_noexport);
  shell_var = {};
  shell_var.name = const_cast<char*>("SHELL");
  shell_var.length = 5;
  shell_var.value = const_cast<char*>("/bin/env-sh");
  std::vector<std::string> env = environment_of(nullptr);
  EXPECT_NE(std::find(env.begin(), env.end(), "SHELL=/bin/env-sh"), env.end());
  set_variable_export(sh, v_export);
  env = environment_of(nullptr);
  EXPECT_NE(std::find(env.begin(), env.end(), "SHELL=/bin/varkfile-sh"),
            env.end());
  // The temporary fields point at string literals, which must not be freed or written, so the
  // saved record goes back before other code uses it.
  shell_var = saved;
}

// The value of .VARIABLES is worked out at lookup: TWO appears once it is defined, with no
// assignment to the list. It names global variables, not those of a target, with single spaces
// between them.
TEST_F(VariableTest, SpecialVariables) {
  def(".VARIABLES", "", o_default, 0)->special = 1;
  def("ONE", "1");
  std::string names = value(".VARIABLES");
  EXPECT_NE(names.find("ONE"), std::string::npos);
  EXPECT_NE(names.find(".VARIABLES"), std::string::npos);
  EXPECT_EQ(names.find("TWO"), std::string::npos);
  def("TWO", "2");
  file f{};
  f.name = "t";
  define_variable_for_file("TARGETONLY", 10, "t", o_file, 0, &f);
  names = value(".VARIABLES");
  EXPECT_NE(names.find("TWO"), std::string::npos);
  EXPECT_EQ(names.find("TARGETONLY"), std::string::npos);
  EXPECT_EQ(names.find("  "), std::string::npos);

  // cmd_prefix is process-wide and the fixture does not reset it, so the test restores it by hand.
  char saved_prefix = cmd_prefix;
  def(".RECIPEPREFIX", "", o_default, 0)->special = 1;
  line(".RECIPEPREFIX = >");
  EXPECT_EQ(cmd_prefix, '>');
  // An empty value puts the tab back; it does not leave recipes without a prefix.
  line(".RECIPEPREFIX =");
  EXPECT_EQ(cmd_prefix, '\t');
  cmd_prefix = saved_prefix;
}

// Values are printed in a form that reads back the same: '$' is doubled in a simple variable, a
// value of blanks is wrapped in a subst call since leading blanks would be dropped, and one with a
// newline uses define. The load counts the six variables above: 6/1024 is about 0.6%, shown as 1%,
// so adding a definition here changes that line.
TEST_F(VariableTest, PrintedForms) {
  floc place{"Varkfile", 12};
  define_variable_global("REC", 3, "$(a) b", o_file, 1, &place);
  def("SIMPLE", "a$b", o_command, 0);
  def("BLANK", "  ", o_env, 0);
  def("EMPTY", "", o_default, 1);
  def("MULTI", "line1\nline2", o_override, 1);
  variable* app = def("APP", "x", o_automatic, 1);
  app->append = 1;
  app->private_var = 1;

  testing::internal::CaptureStdout();
  print_variable_set(&global_variable_set, "");
  std::string out = testing::internal::GetCapturedStdout();
  static const char* const pieces[] = {
      "# varkfile (from `Varkfile', line 12)\nREC = $(a) b\n",
      "# command line\nSIMPLE := a$$b\n",
      "# environment\nBLANK := $(subst ,,  )\n",
      "# default\nEMPTY = \n",
      "# `override' directive\ndefine MULTI\nline1\nline2\nendef\n",
      "# automatic private\nAPP += x\n",
      // One piece split over two lines; the parentheses say so.
      ("# variable set hash-table stats:\n# Load=6/1024=1%, Rehash=0, "
       "Collisions="),
  };
  // Each piece is searched for separately because the order of a hash table is not part of the
  // promise; the collision count is left open for the same reason.
  for (const char* piece : pieces)
    EXPECT_NE(out.find(piece), std::string::npos) << piece << "\n" << out;

  file f{};
  f.name = "t";
  define_variable_for_file("T", 1, "v", o_file, 1, &f);
  testing::internal::CaptureStdout();
  print_file_variables(&f);
  out = testing::internal::GetCapturedStdout();
  // Every line of a target's listing carries "# " in front. The 24 characters are 11 for the
  // origin line, 8 for the definition and the first 5 of the statistics.
  EXPECT_EQ(out.substr(0, 24), "# varkfile\n# T = v\n# var");
}

TEST_F(VariableTest, DataBaseSection) {
  testing::internal::CaptureStdout();
  print_variable_data_base();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.substr(0, 14), "\n# Variables\n\n");
  EXPECT_NE(out.find("\n# Pattern-specific Variable Values\n"),
            std::string::npos);
  // Earlier tests may have made pattern records: either ending is right.
  EXPECT_TRUE(out.ends_with("\n# No pattern-specific variable values.\n") ||
              out.find(" pattern-specific variable values") !=
                  std::string::npos);
}

TEST_F(VariableTest, OriginWords) {
  static const char* const words[] = {"default",      "environment",
                                      "varkfile",     "environment under -e",
                                      "command line", "`override' directive",
                                      "automatic"};
  // The enum value is the index into words, so o_default must be 0 and the table must follow the
  // enum's order. An origin added after o_automatic would need the loop's end moved too.
  for (int o = o_default; o <= o_automatic; ++o)
    EXPECT_STREQ(origin_word(static_cast<variable_origin>(o)), words[o]);
}

}  // namespace
}  // namespace vark
