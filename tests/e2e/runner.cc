// runner.cc: the end-to-end test runner. It reads .cases files, runs the
// built vark (or a shell script) for each case in a fresh directory with a
// clean environment, and compares standard output, standard error, the exit
// status and the files left behind with what the case expects. The format of
// a .cases file is described in README.md beside this file.
//
// This is a test tool, not part of vark: it is built with exceptions so that
// a malformed regular expression in a case is reported instead of aborting.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace vark::e2e {
namespace {

// ---------------------------------------------------------------------------
// Cases as read from a .cases file

// Expected text of a stream or of a file: its lines, whether it ends with a
// newline, and whether each line is a regular expression.
struct text_expect {
  bool given = false;
  bool regex = false;
  bool final_newline = true;
  std::vector<std::string> lines;
  int lineno = 0;  // line of the section marker; body line k is lineno+1+k
};

enum step_kind { step_file, step_mkdir, step_symlink };

// One preparation step, done in file order before the run.
struct setup_step {
  step_kind kind = step_file;
  std::string path;
  std::string target;  // symlink target
  std::vector<std::string> lines;
  bool final_newline = true;
  std::optional<int64_t> mtime;  // absolute epoch seconds
  bool mtime_relative = false;   // mtime holds seconds before now
  std::optional<mode_t> mode;
  int lineno = 0;
};

struct content_expect {
  std::string path;
  text_expect text;
};

struct env_change {
  std::string name;
  std::optional<std::string> value;  // no value: remove the variable
};

// The texts of a file's prelude: each @NAME@ stands for its text.
using named_texts = std::vector<std::pair<std::string, std::string>>;

struct test_case {
  std::string name;
  std::string file;
  int lineno = 0;
  named_texts prelude;  // the file's, shared by all its cases
  std::vector<setup_step> setup;
  std::optional<std::vector<std::string>> args;
  std::optional<std::string> script;
  std::vector<env_change> env;
  std::optional<std::string> stdin_text;
  text_expect out, err;
  int status = 0;
  bool status_is_signal = false;
  std::vector<std::string> exists, absent;
  std::vector<content_expect> contents;
  int timeout = 30;
};

struct runner_options {
  std::string vark;
  std::string runner;
  bool keep = false;
  std::string filter;
  std::vector<std::pair<std::string, std::string>> substs;
  std::vector<std::string> files;
};

// ---------------------------------------------------------------------------
// Small text helpers

bool starts_with(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

std::string join_lines(const std::vector<std::string>& lines, bool final_nl) {
  std::string s;
  for (size_t i = 0; i < lines.size(); ++i) {
    s += lines[i];
    if (i + 1 < lines.size() || final_nl) s += '\n';
  }
  return s;
}

// Splits text into lines; a last line without a newline still counts, and
// the flag says whether the text ended with one (empty text does).
std::vector<std::string> split_lines(const std::string& s, bool* final_nl) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(s.substr(start));
      *final_nl = false;
      return lines;
    }
    lines.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  *final_nl = true;
  return lines;
}

// Splits a line into words as a POSIX shell would, without expansions:
// blanks separate, '...' is literal, "..." honours \ before $ ` " \, and an
// unquoted backslash quotes the next character. Returns false on an
// unterminated quote.
bool shell_split(std::string_view s, std::vector<std::string>* words) {
  size_t i = 0;
  while (true) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i == s.size()) return true;
    std::string w;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') {
      char c = s[i++];
      if (c == '\'') {
        size_t end = s.find('\'', i);
        if (end == std::string_view::npos) return false;
        w.append(s.substr(i, end - i));
        i = end + 1;
      } else if (c == '"') {
        while (i < s.size() && s[i] != '"') {
          if (s[i] == '\\' && i + 1 < s.size() &&
              std::strchr("$`\"\\", s[i + 1]) != nullptr)
            ++i;
          w += s[i++];
        }
        if (i == s.size()) return false;
        ++i;
      } else if (c == '\\' && i < s.size()) {
        w += s[i++];
      } else {
        w += c;
      }
    }
    words->push_back(w);
  }
}

std::string shell_quote(const std::string& w) {
  if (!w.empty() &&
      w.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                          "0123456789_@%+=:,./-") == std::string::npos)
    return w;
  std::string q = "'";
  for (char c : w) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string regex_escape(const std::string& s) {
  std::string r;
  for (char c : s) {
    if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr) r += '\\';
    r += c;
  }
  return r;
}

// Shows a line so that tabs, control characters and trailing spaces can be
// seen: control characters in caret form (^I for a tab), and a "$" after a
// line that ends in a space.
std::string visible(const std::string& s) {
  std::string r;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) {
      r += '^';
      r += static_cast<char>(c ^ 0x40);
    } else {
      r += static_cast<char>(c);
    }
  }
  if (!s.empty() && s.back() == ' ') r += '$';
  return r;
}

std::string errno_text() { return std::strerror(errno); }

// ---------------------------------------------------------------------------
// Reading a .cases file

struct parser {
  std::string file;
  std::vector<std::string> lines;
  named_texts prelude;
  std::vector<test_case> cases;
  std::string error;  // first error, as "file:line: text"

  bool fail(int lineno, const std::string& text) {
    if (error.empty())
      error = file + ":" + std::to_string(lineno) + ": " + text;
    return false;
  }
};

bool is_marker(const std::string& line) {
  return starts_with(line, "=== ") || starts_with(line, "--- ");
}

// A leading backslash before "-", "=" or another backslash is dropped, so
// that body lines may begin with the marker characters.
std::string unescape_body_line(const std::string& line) {
  if (line.size() >= 2 && line[0] == '\\' &&
      (line[1] == '-' || line[1] == '=' || line[1] == '\\'))
    return line.substr(1);
  return line;
}

// Reads the flags of a text section: "re" and "-n".
bool parse_text_flags(parser& p, int lineno, const std::vector<std::string>& w,
                      size_t from, text_expect* t, bool allow_re) {
  for (size_t i = from; i < w.size(); ++i) {
    if (w[i] == "re" && allow_re)
      t->regex = true;
    else if (w[i] == "-n")
      t->final_newline = false;
    else
      return p.fail(lineno, "unknown flag `" + w[i] + "'");
  }
  return true;
}

bool parse_int(const std::string& s, int64_t* v) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long long x = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *v = x;
  return true;
}

bool parse_file_flags(parser& p, int lineno, const std::vector<std::string>& w,
                      setup_step* st) {
  for (size_t i = 2; i < w.size(); ++i) {
    const std::string& f = w[i];
    int64_t v = 0;
    if (f == "-n") {
      st->final_newline = false;
    } else if (starts_with(f, "mtime=-") && parse_int(f.substr(7), &v)) {
      st->mtime = v;
      st->mtime_relative = true;
    } else if (starts_with(f, "mtime=@") && parse_int(f.substr(7), &v)) {
      st->mtime = v;
    } else if (starts_with(f, "mode=") && f.size() > 5) {
      char* end = nullptr;
      unsigned long m = std::strtoul(f.c_str() + 5, &end, 8);
      if (*end != '\0' || m > 07777)
        return p.fail(lineno, "bad mode `" + f + "'");
      st->mode = static_cast<mode_t>(m);
    } else {
      return p.fail(lineno, "unknown flag `" + f + "'");
    }
  }
  return true;
}

// Handles one section: the marker at lines[at], its body in [at+1, end).
bool parse_section(parser& p, test_case& c, size_t at, size_t end) {
  int lineno = static_cast<int>(at) + 1;
  std::string rest = p.lines[at].substr(4);
  size_t sp = rest.find(' ');
  std::string kw = rest.substr(0, sp);
  std::string arg = sp == std::string::npos ? "" : rest.substr(sp + 1);
  std::vector<std::string> body;
  for (size_t i = at + 1; i < end; ++i)
    body.push_back(unescape_body_line(p.lines[i]));
  std::vector<std::string> w{kw};
  if (kw != "env" && kw != "symlink" && !shell_split(arg, &w))
    return p.fail(lineno, "unterminated quote");

  bool takes_body = kw == "file" || kw == "stdin" || kw == "stdout" ||
                    kw == "stderr" || kw == "content" || kw == "script";
  if (!takes_body) {
    for (const std::string& b : body)
      if (!b.empty())
        return p.fail(lineno, "section `" + kw + "' takes no body");
  }

  if (kw == "file") {
    if (w.size() < 2) return p.fail(lineno, "file needs a path");
    setup_step st;
    st.kind = step_file;
    st.path = w[1];
    st.lines = body;
    st.lineno = lineno;
    if (!parse_file_flags(p, lineno, w, &st)) return false;
    c.setup.push_back(st);
  } else if (kw == "mkdir") {
    if (w.size() < 2) return p.fail(lineno, "mkdir needs a path");
    for (size_t i = 1; i < w.size(); ++i) {
      setup_step st;
      st.kind = step_mkdir;
      st.path = w[i];
      st.lineno = lineno;
      c.setup.push_back(st);
    }
  } else if (kw == "symlink") {
    size_t arrow = arg.find(" -> ");
    if (arrow == std::string::npos || arrow == 0)
      return p.fail(lineno, "symlink needs `LINK -> TARGET'");
    setup_step st;
    st.kind = step_symlink;
    st.path = arg.substr(0, arrow);
    st.target = arg.substr(arrow + 4);
    st.lineno = lineno;
    c.setup.push_back(st);
  } else if (kw == "args") {
    if (c.script) return p.fail(lineno, "a case has either args or a script");
    c.args = std::vector<std::string>(w.begin() + 1, w.end());
  } else if (kw == "script") {
    if (c.args) return p.fail(lineno, "a case has either args or a script");
    if (w.size() > 1) return p.fail(lineno, "script takes no flags");
    c.script = join_lines(body, true);
  } else if (kw == "env") {
    size_t eq = arg.find('=');
    if (eq == std::string::npos || eq == 0)
      return p.fail(lineno, "env needs NAME=VALUE");
    c.env.push_back({arg.substr(0, eq), arg.substr(eq + 1)});
  } else if (kw == "unenv") {
    if (w.size() < 2) return p.fail(lineno, "unenv needs a name");
    for (size_t i = 1; i < w.size(); ++i) c.env.push_back({w[i], {}});
  } else if (kw == "stdin") {
    text_expect t;
    if (!parse_text_flags(p, lineno, w, 1, &t, false)) return false;
    c.stdin_text = join_lines(body, t.final_newline);
  } else if (kw == "stdout" || kw == "stderr") {
    text_expect& t = kw == "stdout" ? c.out : c.err;
    if (t.given) return p.fail(lineno, "second " + kw + " section");
    t.given = true;
    t.lineno = lineno;
    t.lines = body;
    if (!parse_text_flags(p, lineno, w, 1, &t, true)) return false;
  } else if (kw == "content") {
    if (w.size() < 2) return p.fail(lineno, "content needs a path");
    content_expect ce;
    ce.path = w[1];
    ce.text.given = true;
    ce.text.lineno = lineno;
    ce.text.lines = body;
    if (!parse_text_flags(p, lineno, w, 2, &ce.text, true)) return false;
    c.contents.push_back(ce);
  } else if (kw == "status") {
    int64_t v = 0;
    size_t i = 1;
    if (w.size() == 3 && w[1] == "signal") {
      c.status_is_signal = true;
      i = 2;
    }
    if (w.size() != i + 1 || !parse_int(w[i], &v) || v < 0 || v > 255)
      return p.fail(lineno, "status needs a number or `signal N'");
    c.status = static_cast<int>(v);
  } else if (kw == "timeout") {
    int64_t v = 0;
    if (w.size() != 2 || !parse_int(w[1], &v) || v < 1 || v > 3600)
      return p.fail(lineno, "timeout needs a number of seconds");
    c.timeout = static_cast<int>(v);
  } else if (kw == "exists" || kw == "absent") {
    auto& list = kw == "exists" ? c.exists : c.absent;
    list.insert(list.end(), w.begin() + 1, w.end());
  } else {
    return p.fail(lineno, "unknown section `" + kw + "'");
  }
  return true;
}

// Reads one case starting at its "=== " line; returns the index of the line
// after it. Blank lines just before the next case (or the end) separate cases
// and belong to no body.
size_t parse_case(parser& p, size_t at) {
  test_case c;
  c.name = p.lines[at].substr(4);
  c.file = p.file;
  c.lineno = static_cast<int>(at) + 1;
  c.prelude = p.prelude;
  size_t end = at + 1;
  while (end < p.lines.size() && !starts_with(p.lines[end], "=== ")) ++end;
  size_t body_end = end;
  while (body_end > at + 1 && p.lines[body_end - 1].empty()) --body_end;

  size_t i = at + 1;
  while (i < body_end && !is_marker(p.lines[i])) ++i;  // free description
  while (i < body_end) {
    size_t next = i + 1;
    while (next < body_end && !is_marker(p.lines[next])) ++next;
    if (!parse_section(p, c, i, next)) return p.lines.size();
    i = next;
  }
  if (!c.args && !c.script) c.args = std::vector<std::string>{};
  p.cases.push_back(std::move(c));
  return end;
}

bool read_file(const std::string& path, std::string* out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

// Handles one "--- define NAME" section of the prelude: the marker at
// lines[at], its body in [at+1, end), blank lines at its end dropped.
bool parse_define(parser& p, size_t at, size_t end) {
  const int lineno = static_cast<int>(at) + 1;
  std::vector<std::string> w;
  if (!shell_split(p.lines[at].substr(4), &w) || w.size() != 2 ||
      w[0] != "define")
    return p.fail(lineno,
                  "only `define NAME' sections come before the "
                  "first case");
  const std::string& name = w[1];
  bool word =
      !name.empty() && !std::isdigit(static_cast<unsigned char>(name[0]));
  for (char ch : name)
    word = word && (std::isalnum(static_cast<unsigned char>(ch)) || ch == '_');
  if (!word) return p.fail(lineno, "bad name `" + name + "'");
  if (name == "DIR" || name == "VARK" || name == "RUNNER")
    return p.fail(lineno, "`" + name + "' is a substitution of the runner");
  for (const auto& [known, text] : p.prelude)
    if (known == name) return p.fail(lineno, "second define of `" + name + "'");
  while (end > at + 1 && p.lines[end - 1].empty()) --end;
  std::vector<std::string> body;
  for (size_t i = at + 1; i < end; ++i)
    body.push_back(unescape_body_line(p.lines[i]));
  p.prelude.push_back({name, join_lines(body, false)});
  return true;
}

// Parses a .cases file into cases; returns false with p.error set on a
// malformed file or when it cannot be read.
bool parse_cases(parser& p) {
  std::string text;
  if (!read_file(p.file, &text)) {
    p.error = p.file + ": " + errno_text();
    return false;
  }
  bool final_nl = true;
  p.lines = split_lines(text, &final_nl);
  size_t i = 0;
  for (; i < p.lines.size() && !is_marker(p.lines[i]); ++i) {
    const std::string& l = p.lines[i];
    if (!l.empty() && l[0] != '#')
      return p.fail(static_cast<int>(i) + 1,
                    "text before the first case (comments start with #)");
  }
  while (i < p.lines.size() && starts_with(p.lines[i], "--- ")) {
    size_t next = i + 1;
    while (next < p.lines.size() && !is_marker(p.lines[next])) ++next;
    if (!parse_define(p, i, next)) return false;
    i = next;
  }
  while (i < p.lines.size()) i = parse_case(p, i);
  return p.error.empty();
}

// ---------------------------------------------------------------------------
// Substitutions

struct case_context {
  std::string dir;  // the case directory, a real path
  const runner_options* opts = nullptr;
  const named_texts* prelude = nullptr;  // the case's file's, when it has one
};

std::string substitute(const std::string& s, const case_context& cx,
                       bool for_regex) {
  std::vector<std::pair<std::string, std::string>> table = {
      {"@DIR@", cx.dir},
      {"@VARK@", cx.opts->vark},
      {"@RUNNER@", cx.opts->runner}};
  for (const auto& [name, value] : cx.opts->substs)
    table.push_back({"@" + name + "@", value});
  if (cx.prelude != nullptr) {
    // A prelude text may hold the other substitutions, not another text.
    case_context plain = cx;
    plain.prelude = nullptr;
    for (const auto& [name, text] : *cx.prelude)
      table.push_back({"@" + name + "@", substitute(text, plain, false)});
  }
  std::string r;
  size_t i = 0;
  while (i < s.size()) {
    bool done = false;
    if (s[i] == '@') {
      for (const auto& [key, value] : table) {
        if (s.compare(i, key.size(), key) == 0) {
          r += for_regex ? regex_escape(value) : value;
          i += key.size();
          done = true;
          break;
        }
      }
    }
    if (!done) r += s[i++];
  }
  return r;
}

// ---------------------------------------------------------------------------
// File system helpers

bool make_dirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    std::string prefix = path.substr(0, i);
    if (mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return false;
  }
  return true;
}

std::string parent_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

// Removes a tree, making directories writable first, since a case may leave
// one without permissions.
void remove_tree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    unlink(path.c_str());
    return;
  }
  chmod(path.c_str(), 0700);
  if (DIR* d = opendir(path.c_str())) {
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    for (const std::string& n : names) remove_tree(path + "/" + n);
  }
  rmdir(path.c_str());
}

bool write_file(const std::string& path, const std::string& data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return close(fd) == 0;
}

// Performs one preparation step inside the case directory; returns an error
// text, or the empty text on success.
std::string do_setup(const setup_step& st, const case_context& cx, time_t now) {
  std::string path = cx.dir + "/" + substitute(st.path, cx, false);
  std::string where = "line " + std::to_string(st.lineno) + ": ";
  if (st.kind == step_mkdir)
    return make_dirs(path) ? "" : where + "mkdir " + path + ": " + errno_text();
  std::string parent = parent_of(path);
  if (!make_dirs(parent)) return where + parent + ": " + errno_text();
  if (st.kind == step_symlink) {
    if (symlink(substitute(st.target, cx, false).c_str(), path.c_str()) != 0)
      return where + "symlink " + path + ": " + errno_text();
    return "";
  }
  std::vector<std::string> lines;
  for (const std::string& l : st.lines)
    lines.push_back(substitute(l, cx, false));
  if (!write_file(path, join_lines(lines, st.final_newline)))
    return where + path + ": " + errno_text();
  if (st.mode && chmod(path.c_str(), *st.mode) != 0)
    return where + "chmod " + path + ": " + errno_text();
  if (st.mtime) {
    int64_t t = st.mtime_relative ? now - *st.mtime : *st.mtime;
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(t);
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    if (utimensat(AT_FDCWD, path.c_str(), ts, 0) != 0)
      return where + "utimensat " + path + ": " + errno_text();
  }
  return "";
}

// ---------------------------------------------------------------------------
// Running a process

struct run_result {
  std::string out, err;
  bool exited = false;  // else killed by a signal
  int code = 0;         // exit status or signal number
  bool timed_out = false;
  std::string failure;  // the runner could not run the case at all
};

std::vector<std::string> clean_environment(const test_case& c,
                                           const case_context& cx) {
  std::vector<std::pair<std::string, std::string>> env = {
      {"LANG", "C"},        {"LC_ALL", "C"},
      {"SHELL", "/bin/sh"}, {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"HOME", cx.dir},     {"TMPDIR", cx.dir}};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) env.push_back({name, v});
  for (const env_change& ch : c.env) {
    std::string value = ch.value ? substitute(*ch.value, cx, false) : "";
    bool found = false;
    for (size_t i = 0; i < env.size(); ++i) {
      if (env[i].first != ch.name) continue;
      found = true;
      if (ch.value)
        env[i].second = value;
      else
        env.erase(env.begin() + static_cast<long>(i));
      break;
    }
    if (!found && ch.value) env.push_back({ch.name, value});
  }
  std::vector<std::string> r;
  for (const auto& [name, value] : env) r.push_back(name + "=" + value);
  return r;
}

// Closes every descriptor above 2, so that the case sees only its own.
void close_other_descriptors() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
  if (close_range(3, ~0U, 0) == 0) return;
#endif
  long max_fd = sysconf(_SC_OPEN_MAX);
  if (max_fd < 0 || max_fd > 65536) max_fd = 65536;
  for (int fd = 3; fd < max_fd; ++fd) close(fd);
}

// In the child: the standard streams from the given files, no other open
// descriptors, default signal handling and mask, its own process group.
[[noreturn]] void exec_child(const std::vector<std::string>& argv,
                             const std::vector<std::string>& env,
                             const std::string& dir, int in, int out, int err) {
  setpgid(0, 0);
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  close_other_descriptors();
  for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  umask(022);
  std::vector<char*> av, ev;
  for (const std::string& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (const std::string& e : env) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  if (chdir(dir.c_str()) != 0) {
    dprintf(2, "vark_e2e_runner: chdir %s: %s\n", dir.c_str(),
            errno_text().c_str());
    _exit(127);
  }
  environ = ev.data();
  execv(av[0], av.data());
  dprintf(2, "vark_e2e_runner: cannot run %s: %s\n", av[0],
          errno_text().c_str());
  _exit(127);
}

// Waits for the child, at most `timeout` seconds; on time-out kills its
// process group. SIGCHLD is blocked in the runner, so it can be waited for.
void wait_child(pid_t pid, int timeout, run_result* r) {
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  int wstatus = 0;
  while (true) {
    pid_t w = waitpid(pid, &wstatus, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) {
      r->failure = "waitpid: " + errno_text();
      return;
    }
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    double left = timeout - ((now.tv_sec - start.tv_sec) +
                             (now.tv_nsec - start.tv_nsec) / 1e9);
    if (left <= 0) {
      r->timed_out = true;
      kill(-pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      break;
    }
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(left);
    ts.tv_nsec =
        static_cast<long>((left - static_cast<double>(ts.tv_sec)) * 1e9);
    sigtimedwait(&chld, nullptr, &ts);
  }
  kill(-pid, SIGKILL);  // whatever the case left running in the background
  r->exited = WIFEXITED(wstatus);
  r->code = r->exited ? WEXITSTATUS(wstatus) : WTERMSIG(wstatus);
}

run_result run_process(const std::vector<std::string>& argv,
                       const std::vector<std::string>& env,
                       const std::string& dir, const std::string& io_base,
                       const std::string& stdin_text, int timeout) {
  run_result r;
  std::string in_path = io_base + ".in", out_path = io_base + ".out",
              err_path = io_base + ".err";
  if (!write_file(in_path, stdin_text)) {
    r.failure = in_path + ": " + errno_text();
    return r;
  }
  int in = open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
  int out =
      open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  int err =
      open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (in < 0 || out < 0 || err < 0) {
    r.failure =
        "cannot open the files for the standard streams: " + errno_text();
  } else {
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) exec_child(argv, env, dir, in, out, err);
    if (pid < 0) {
      r.failure = "fork: " + errno_text();
    } else {
      setpgid(pid, pid);  // also here, so the group exists before any kill
      wait_child(pid, timeout, &r);
    }
  }
  for (int fd : {in, out, err})
    if (fd >= 0) close(fd);
  if (r.failure.empty() &&
      (!read_file(out_path, &r.out) || !read_file(err_path, &r.err)))
    r.failure = "cannot read the captured output: " + errno_text();
  for (const std::string& p : {in_path, out_path, err_path}) unlink(p.c_str());
  return r;
}

// ---------------------------------------------------------------------------
// Comparing text

// Appends printf-style text to a report.
__attribute__((format(printf, 2, 3))) void appendf(std::string* out,
                                                   const char* fmt, ...) {
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof buf) {
    out->append(buf, static_cast<size_t>(n));
    return;
  }
  std::vector<char> big(static_cast<size_t>(n) + 1);
  va_start(ap, fmt);
  std::vsnprintf(big.data(), big.size(), fmt, ap);
  va_end(ap);
  out->append(big.data(), static_cast<size_t>(n));
}

// In a regular-expression section this line matches any number of lines.
constexpr const char* any_lines = "@LINES@";

enum op_kind { op_same, op_expected, op_actual };
struct diff_op {
  op_kind kind;
  std::string text;
};

// One expected line: exact text, a compiled regular expression, or the
// any_lines wildcard.
struct line_pattern {
  std::string text;
  bool wildcard = false;
  std::optional<std::regex> re;
};

bool line_matches(const line_pattern& p, const std::string& line) {
  if (p.re) return std::regex_match(line, *p.re);
  return p.text == line;
}

// Aligns expected with actual lines so that the fewest lines are left
// unmatched (a wildcard absorbs any number of lines for free). Returns the
// alignment; *cost is the number of unmatched lines, 0 for a match.
std::vector<diff_op> align(const std::vector<line_pattern>& pat,
                           const std::vector<std::string>& act, size_t* cost) {
  size_t n = pat.size(), m = act.size(), w = m + 1;
  std::vector<uint32_t> d((n + 1) * w);  // d[i][j]: cost of pat[i..], act[j..]
  std::vector<char> match(n * m);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < m; ++j)
      match[i * m + j] = !pat[i].wildcard && line_matches(pat[i], act[j]);
  for (size_t i = n + 1; i-- > 0;) {
    for (size_t j = m + 1; j-- > 0;) {
      uint32_t best;
      if (i == n) {
        best = static_cast<uint32_t>(m - j);
      } else if (pat[i].wildcard) {
        best = d[(i + 1) * w + j];
        if (j < m) best = std::min(best, d[i * w + j + 1]);
      } else {
        best = 1 + d[(i + 1) * w + j];
        if (j < m) {
          best = std::min(best, 1 + d[i * w + j + 1]);
          if (match[i * m + j]) best = std::min(best, d[(i + 1) * w + j + 1]);
        }
      }
      d[i * w + j] = best;
    }
  }
  *cost = d[0];
  std::vector<diff_op> ops;
  size_t i = 0, j = 0;
  while (i < n || j < m) {
    uint32_t here = d[i * w + j];
    if (i < n && pat[i].wildcard) {
      if (j < m && d[i * w + j + 1] == here)
        ops.push_back({op_same, act[j++]});
      else
        ++i;
    } else if (i < n && j < m && match[i * m + j] &&
               d[(i + 1) * w + j + 1] == here) {
      ops.push_back({op_same, act[j]});
      ++i;
      ++j;
    } else if (i < n && d[(i + 1) * w + j] + 1 == here) {
      ops.push_back({op_expected, pat[i++].text});
    } else {
      ops.push_back({op_actual, act[j++]});
    }
  }
  return ops;
}

// Appends the changed lines with three lines of context around each change.
void print_diff(const std::vector<diff_op>& ops, std::string* out) {
  const size_t context = 3;
  std::vector<char> show(ops.size(), 0);
  for (size_t k = 0; k < ops.size(); ++k) {
    if (ops[k].kind == op_same) continue;
    size_t lo = k >= context ? k - context : 0;
    size_t hi = std::min(ops.size(), k + context + 1);
    for (size_t x = lo; x < hi; ++x) show[x] = 1;
  }
  bool gap = false;
  for (size_t k = 0; k < ops.size(); ++k) {
    if (!show[k]) {
      gap = true;
      continue;
    }
    if (gap) appendf(out, "    ...\n");
    gap = false;
    char mark = ops[k].kind == op_same       ? ' '
                : ops[k].kind == op_expected ? '-'
                                             : '+';
    appendf(out, "    %c%s\n", mark, visible(ops[k].text).c_str());
  }
  if (gap) appendf(out, "    ...\n");
}

// Compares actual text with an expectation. On a mismatch appends a report
// headed by `what` to *out and returns false; a bad regular expression is
// reported the same way.
bool check_text(const std::string& what, const text_expect& t,
                const std::string& actual, const test_case& c,
                const case_context& cx, std::string* out) {
  std::vector<line_pattern> pat;
  std::vector<std::string> want_lines;
  for (size_t k = 0; k < t.lines.size(); ++k) {
    line_pattern lp;
    lp.wildcard = t.regex && t.lines[k] == any_lines;
    lp.text = lp.wildcard ? t.lines[k] : substitute(t.lines[k], cx, t.regex);
    if (t.regex && !lp.wildcard) {
      try {
        lp.re.emplace(lp.text, std::regex::ECMAScript);
      } catch (const std::regex_error& e) {
        appendf(out, "  %s: bad regular expression at %s:%zu: %s\n",
                what.c_str(), c.file.c_str(), t.lineno + 1 + k, e.what());
        return false;
      }
    }
    want_lines.push_back(lp.text);
    pat.push_back(std::move(lp));
  }
  bool want_nl = t.final_newline || t.lines.empty();
  bool act_nl = true;
  std::vector<std::string> act = split_lines(actual, &act_nl);

  if (!t.regex && join_lines(want_lines, want_nl) == actual) return true;
  bool too_big = (pat.size() + 1) * (act.size() + 1) > (size_t{1} << 24);
  if (too_big) {
    appendf(out, "  %s differs: too long to compare (%zu and %zu lines)\n",
            what.c_str(), pat.size(), act.size());
    return false;
  }
  size_t cost = 0;
  std::vector<diff_op> ops = align(pat, act, &cost);
  if (t.regex && cost == 0 && want_nl == act_nl) return true;
  appendf(out, "  %s differs (-expected +actual):\n", what.c_str());
  if (cost != 0) print_diff(ops, out);
  if (want_nl != act_nl)
    appendf(out, "    \\ %s\n",
            act_nl ? "expected no newline at the end, but there is one"
                   : "no newline at the end of the actual text");
  return false;
}

// ---------------------------------------------------------------------------
// One case

std::string describe_command(const test_case& c, const case_context& cx) {
  std::string s;
  for (const env_change& ch : c.env) {
    if (ch.value)
      s += shell_quote(ch.name + "=" + substitute(*ch.value, cx, false)) + " ";
    else
      s += "(unset " + ch.name + ") ";
  }
  if (c.script) {
    s += "sh -c SCRIPT, with SCRIPT:\n";
    bool nl = true;
    for (const std::string& l :
         split_lines(substitute(*c.script, cx, false), &nl))
      s += "      " + l + "\n";
    return s;
  }
  s += shell_quote(cx.opts->vark);
  for (const std::string& a : *c.args)
    s += " " + shell_quote(substitute(a, cx, false));
  return s + "\n";
}

std::string describe_status(bool exited, int code) {
  return exited ? "status " + std::to_string(code)
                : "killed by signal " + std::to_string(code);
}

// Checks the files named by exists, absent and content lines.
void check_files(const test_case& c, const case_context& cx, std::string* out) {
  struct stat st;
  for (const std::string& f : c.exists) {
    std::string name = substitute(f, cx, false);
    if (lstat((cx.dir + "/" + name).c_str(), &st) != 0)
      appendf(out, "  file %s should exist: %s\n", name.c_str(),
              errno_text().c_str());
  }
  for (const std::string& f : c.absent) {
    std::string name = substitute(f, cx, false);
    if (lstat((cx.dir + "/" + name).c_str(), &st) == 0)
      appendf(out, "  file %s should not exist\n", name.c_str());
  }
  for (const content_expect& ce : c.contents) {
    std::string name = substitute(ce.path, cx, false);
    std::string data;
    if (!read_file(cx.dir + "/" + name, &data))
      appendf(out, "  file %s cannot be read: %s\n", name.c_str(),
              errno_text().c_str());
    else
      check_text("content of " + name, ce.text, data, c, cx, out);
  }
}

std::vector<std::string> command_line(const test_case& c,
                                      const case_context& cx) {
  if (c.script) {
    // VARK is a variable of the script only, not exported, so that the vark
    // it starts sees the same environment as one started directly.
    return {"/bin/sh", "-c",
            "VARK=" + shell_quote(cx.opts->vark) + "; " +
                substitute(*c.script, cx, false)};
  }
  std::vector<std::string> argv{cx.opts->vark};
  for (const std::string& a : *c.args) argv.push_back(substitute(a, cx, false));
  return argv;
}

// Prepares, runs and checks one case in cx.dir, which exists and is empty.
// Returns the failure report, empty when the case passed.
std::string run_case(const test_case& c, const case_context& cx,
                     const std::string& io_base) {
  std::string report;
  time_t now = std::time(nullptr);
  for (const setup_step& st : c.setup) {
    std::string e = do_setup(st, cx, now);
    if (!e.empty()) {
      appendf(&report, "  setup failed at %s\n", e.c_str());
      return report;
    }
  }
  std::string stdin_text =
      c.stdin_text ? substitute(*c.stdin_text, cx, false) : "";
  run_result r = run_process(command_line(c, cx), clean_environment(c, cx),
                             cx.dir, io_base, stdin_text, c.timeout);
  if (!r.failure.empty()) {
    appendf(&report, "  could not run: %s\n", r.failure.c_str());
    return report;
  }
  if (r.timed_out)
    appendf(&report, "  timed out after %d s; its process group was killed\n",
            c.timeout);
  check_text("stdout", c.out, r.out, c, cx, &report);
  check_text("stderr", c.err, r.err, c, cx, &report);
  bool want_exit = !c.status_is_signal;
  if (!r.timed_out && (want_exit != r.exited || c.status != r.code))
    appendf(&report, "  expected %s, got %s\n",
            describe_status(want_exit, c.status).c_str(),
            describe_status(r.exited, r.code).c_str());
  check_files(c, cx, &report);
  return report;
}

// ---------------------------------------------------------------------------
// The run over all files

bool absolute_path(const std::string& p, std::string* out) {
  if (!p.empty() && p[0] == '/') {
    *out = p;
    return true;
  }
  char buf[4096];
  if (getcwd(buf, sizeof buf) == nullptr) return false;
  *out = std::string(buf) + "/" + p;
  return true;
}

std::string real_path(const std::string& p) {
  char* r = realpath(p.c_str(), nullptr);
  if (r == nullptr) return p;
  std::string s = r;
  std::free(r);
  return s;
}

[[noreturn]] void usage_error(const char* text) {
  std::fprintf(stderr,
               "vark_e2e_runner: %s\n"
               "usage: vark_e2e_runner --vark PATH [--keep] [--filter TEXT] "
               "[--subst NAME=VALUE]... FILE.cases...\n",
               text);
  std::exit(2);
}

runner_options parse_options(int argc, char** argv) {
  runner_options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool has_value = i + 1 < argc;
    if (a == "--keep") {
      o.keep = true;
    } else if (a == "--vark" && has_value) {
      if (!absolute_path(argv[++i], &o.vark)) usage_error("getcwd failed");
    } else if (a == "--filter" && has_value) {
      o.filter = argv[++i];
    } else if (a == "--subst" && has_value) {
      std::string s = argv[++i];
      size_t eq = s.find('=');
      if (eq == std::string::npos || eq == 0)
        usage_error("--subst needs NAME=VALUE");
      o.substs.push_back({s.substr(0, eq), s.substr(eq + 1)});
    } else if (starts_with(a, "-")) {
      usage_error(("unknown option or missing value: " + a).c_str());
    } else {
      o.files.push_back(a);
    }
  }
  if (o.vark.empty()) usage_error("--vark is required");
  if (o.files.empty()) usage_error("no .cases file given");
  o.runner = real_path(argv[0]);
  return o;
}

std::string make_root() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  std::string templ = base + "/vark-e2e.XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    std::fprintf(stderr, "vark_e2e_runner: mkdtemp %s: %s\n", templ.c_str(),
                 errno_text().c_str());
    std::exit(2);
  }
  return real_path(buf.data());
}

int run_all(const runner_options& opts) {
  std::vector<test_case> cases;
  for (const std::string& f : opts.files) {
    parser p;
    p.file = f;
    if (!parse_cases(p)) {
      std::fprintf(stderr, "vark_e2e_runner: %s\n", p.error.c_str());
      std::printf("0 passed, 1 failed\n");
      return 2;
    }
    for (test_case& c : p.cases)
      if (c.name.find(opts.filter) != std::string::npos)
        cases.push_back(std::move(c));
  }

  std::string root = make_root();
  int passed = 0, failed = 0;
  bool kept_any = false;
  for (size_t k = 0; k < cases.size(); ++k) {
    const test_case& c = cases[k];
    case_context cx;
    cx.opts = &opts;
    cx.prelude = &c.prelude;
    cx.dir = root + "/" + std::to_string(k + 1);
    if (mkdir(cx.dir.c_str(), 0777) != 0) {
      std::fprintf(stderr, "vark_e2e_runner: mkdir %s: %s\n", cx.dir.c_str(),
                   errno_text().c_str());
      return 2;
    }
    std::string report = run_case(c, cx, root + "/io");
    if (report.empty()) {
      ++passed;
      std::printf("PASS: %s\n", c.name.c_str());
      remove_tree(cx.dir);
      continue;
    }
    ++failed;
    std::printf("FAIL: %s (%s:%d)\n  command: %s%s", c.name.c_str(),
                c.file.c_str(), c.lineno, describe_command(c, cx).c_str(),
                report.c_str());
    if (opts.keep) {
      std::printf("  kept: %s\n", cx.dir.c_str());
      kept_any = true;
    } else {
      remove_tree(cx.dir);
    }
  }
  if (!kept_any) remove_tree(root);
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}

}  // namespace
}  // namespace vark::e2e

int main(int argc, char** argv) {
  // Children are waited for with sigtimedwait, so SIGCHLD stays blocked and
  // at its default action (an ignored SIGCHLD would reap them for us).
  signal(SIGCHLD, SIG_DFL);
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, nullptr);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return vark::e2e::run_all(vark::e2e::parse_options(argc, argv));
}
