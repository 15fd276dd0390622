// compdb.cc: the compile database. While --compile-db is on, every recipe
// command the walk reaches is handed here instead of being echoed; the
// compiler calls among them become entries, kept in memory until the run
// ends and then merged into the JSON file. A lock file beside the database
// makes the instances of a recursive build merge one after another, and
// each merge replaces the file by renaming a complete new one over it.
#include "compdb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unordered_map>
#include <unordered_set>

#include "filedef.h"
#include "job.h"
#include "json.h"
#include "mergefile.h"
#include "variable.h"

namespace vark {

// Set once at start-up: the --compile-db file, or null.
const char* compile_db_path = nullptr;

namespace {

// ---------------------------------------------------------------------------
// Compilers and their arguments

constexpr std::string_view driver_names[] = {
    "cc",  "c++",  "c89", "c99",  "gcc", "g++", "clang", "clang++",
    "icc", "icpc", "icx", "icpx", "tcc", "cpp", "as"};

// C, C++, Objective-C, Objective-C++ and assembler sources.
constexpr std::string_view source_suffixes[] = {
    ".c", ".cc", ".cp", ".cxx", ".cpp", ".CPP", ".c++",
    ".C", ".m",  ".mm", ".M",   ".s",   ".S",   ".sx"};

// Options whose value is the next argument, so that a value such as the
// file of -include is never taken for a source.
// clang-format off
constexpr std::string_view options_with_value[] = {
    "-D", "-U", "-I", "-L", "-MF", "-MQ", "-MT", "-x", "-arch", "-target",
    "-include", "-imacros", "-idirafter", "-iprefix", "-iquote", "-isysroot",
    "-isystem", "-iwithprefix", "-iwithprefixbefore", "-aux-info", "--param",
    "-Xassembler", "-Xclang", "-Xlinker", "-Xpreprocessor"};
// clang-format on

// Character classes by value, not by locale.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The name without a version suffix such as "-12" or "-4.9".
std::string_view without_version(std::string_view name) {
  const size_t dash = name.rfind('-');
  if (dash == std::string_view::npos || dash + 1 == name.size() ||
      !is_digit(name[dash + 1]))
    return name;
  for (size_t i = dash + 1; i < name.size(); ++i)
    if (!is_digit(name[i]) && name[i] != '.') return name;
  return name.substr(0, dash);
}

// A target triplet such as x86_64-linux-gnu or arm-none-eabi: two or more
// non-empty parts of letters, digits, '_' and '.', joined by '-'.
bool target_triplet(std::string_view text) {
  size_t parts = 1;
  bool empty_part = true;
  for (char c : text) {
    if (c == '-') {
      if (empty_part) return false;
      ++parts;
      empty_part = true;
    } else if (is_alnum(c) || c == '_' || c == '.') {
      empty_part = false;
    } else {
      return false;
    }
  }
  return !empty_part && parts >= 2;
}

bool takes_value(std::string_view option) {
  for (std::string_view o : options_with_value)
    if (option == o) return true;
  return false;
}

// A name with a stem before one of the source suffixes.
bool has_source_suffix(std::string_view word) {
  for (std::string_view s : source_suffixes)
    if (word.size() > s.size() && word.ends_with(s) &&
        word[word.size() - s.size() - 1] != '/')
      return true;
  return false;
}

// Whether word is the first word of CC, CXX, AS or CPP in f's context. The
// values are expanded quietly, as the shell's own variables are.
bool compiler_variable_word(file* f, std::string_view word) {
  static const char* const refs[] = {"$(CC)", "$(CXX)", "$(AS)", "$(CPP)"};
  const int saved_warn = warn_undefined_variables_flag;
  warn_undefined_variables_flag = 0;
  bool found = false;
  for (const char* ref : refs) {
    char* value = allocated_variable_expand_for_file(ref, f);
    const char* first = next_token(value);
    const char* end = end_of_token(first);
    found = end > first &&
            word == std::string_view(first, static_cast<size_t>(end - first));
    free(value);
    if (found) break;
  }
  warn_undefined_variables_flag = saved_warn;
  return found;
}

// ---------------------------------------------------------------------------
// Entries

// One entry of the database: the directory and source it is merged by, and
// its JSON object as written into the file.
struct entry {
  std::string directory;
  std::string file;
  std::string text;
  bool keyed = false;  // both key fields were found (an entry read back may
                       // lack them, and is then only kept)
};

// Run state: the entries noted by this process, in the order noted;
// allocated on the first and kept until exit.
std::vector<entry>* noted;

std::string merge_key(const entry& e) {
  std::string key = e.directory;
  key += '\0';
  key += e.file;
  return key;
}

std::string entry_text(const std::string& directory,
                       const std::vector<std::string>& words,
                       const compile_source& source) {
  std::string text = "{\n    \"directory\": ";
  json_quote(&text, directory);
  text += ",\n    \"arguments\": [";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) text += ", ";
    json_quote(&text, words[i]);
  }
  text += "],\n    \"file\": ";
  json_quote(&text, source.file);
  if (!source.output.empty()) {
    text += ",\n    \"output\": ";
    json_quote(&text, source.output);
  }
  text += "\n  }";
  return text;
}

// The merged database: the entries read, each replaced where this process
// noted entries for its directory and source (all of them, in the place of
// the first one replaced), then the other entries noted, in their order.
// An entry noted twice is written once.
std::string merged_text(const std::vector<entry>& old,
                        const std::vector<entry>& fresh) {
  std::unordered_map<std::string, std::vector<const entry*>> by_key;
  std::vector<std::string> key_order;
  for (const entry& e : fresh) {
    std::string key = merge_key(e);
    std::vector<const entry*>& same = by_key[key];
    if (same.empty()) key_order.push_back(std::move(key));
    bool known = false;
    for (const entry* s : same) known = known || s->text == e.text;
    if (!known) same.push_back(&e);
  }

  std::string out = "[\n";
  bool first = true;
  auto put = [&](const std::string& text) {
    if (!first) out += ",\n";
    out += "  ";
    out += text;
    first = false;
  };
  std::unordered_set<std::string> placed;
  auto put_fresh = [&](const std::string& key) {
    if (!placed.insert(key).second) return;
    for (const entry* e : by_key[key]) put(e->text);
  };
  for (const entry& e : old) {
    if (e.keyed) {
      std::string key = merge_key(e);
      if (by_key.count(key) != 0) {
        put_fresh(key);
        continue;
      }
    }
    put(e.text);
  }
  for (const std::string& key : key_order) put_fresh(key);
  out += first ? "]\n" : "\n]\n";
  return out;
}

// ---------------------------------------------------------------------------
// Reading the database back

// An object of the database at r, kept whole with the two fields it is
// merged by.
bool entry_object(json_reader& r, entry* e) {
  r.skip_blanks();
  const char* start = r.p;
  if (!r.take('{')) return false;
  bool has_directory = false;
  bool has_file = false;
  if (!r.take('}')) {
    do {
      std::string key;
      if (!r.string(&key) || !r.take(':')) return false;
      std::string* field = key == "directory" ? &e->directory
                           : key == "file"    ? &e->file
                                              : nullptr;
      if (field != nullptr && r.at('"')) {
        field->clear();
        if (!r.string(field)) return false;
        (field == &e->file ? has_file : has_directory) = true;
      } else if (!r.value(1)) {
        return false;
      }
    } while (r.take(','));
    if (!r.take('}')) return false;
  }
  e->text.assign(start, r.p);
  e->keyed = has_directory && has_file;
  return true;
}

// The entries of a database text: an array of objects, or nothing at all
// (an empty file). False when the text is anything else.
bool parse_database(const std::string& text, std::vector<entry>* entries) {
  json_reader r{text.data(), text.data() + text.size()};
  r.skip_blanks();
  if (r.p == r.end) return true;
  if (!r.take('[')) return false;
  if (!r.take(']')) {
    do {
      entry e;
      if (!entry_object(r, &e)) return false;
      entries->push_back(std::move(e));
    } while (r.take(','));
    if (!r.take(']')) return false;
  }
  r.skip_blanks();
  return r.p == r.end;
}

// ---------------------------------------------------------------------------
// The file and its lock

// The lock of the database: a file beside it, locked for writing. The
// holder removes it before letting go; a waiter that then wins the lock of
// the removed file sees that the name leads elsewhere and starts again, so
// two holders never lock different files under one name.
class database_lock {
 public:
  database_lock() = default;
  database_lock(const database_lock&) = delete;
  database_lock& operator=(const database_lock&) = delete;
  ~database_lock() {
    if (fd_.get() >= 0) unlink(name_.c_str());
  }

  bool take(std::string name) {
    name_ = std::move(name);
    for (;;) {
      fd_.reset(eintr_loop([&] {
        return open(name_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      }));
      if (fd_.get() < 0) {
        perror_with_name("open: ", name_.c_str());
        return false;
      }
      struct flock lock = {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      if (lock_wait([&] { return fcntl(fd_.get(), F_SETLKW, &lock); }) != 0) {
        perror_with_name("fcntl: ", name_.c_str());
        fd_.reset();
        return false;
      }
      struct stat held, named;
      if (fstat(fd_.get(), &held) != 0) {
        perror_with_name("fstat: ", name_.c_str());
        fd_.reset();
        return false;
      }
      if (stat(name_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
          held.st_ino == named.st_ino)
        return true;
    }
  }

 private:
  std::string name_;
  fd_holder fd_;
};

// Reports that open_merge_file could not open name.
void report_unopened(const char* name) {
  if (errno == 0)
    error(nullptr,
          _("Compile database `%s' is not a regular file; not rewritten"),
          name);
  else
    perror_with_name("open: ", name);
}

// The name of the file the database name leads to, the one to lock and
// replace: name itself, or the file a symbolic link names (so that the link
// stays). The system follows the link here, before the lock, with its own
// checks on links; false after a report.
bool database_destination(const char* name, std::string* path) {
  fd_holder fd(open_merge_file(name, false, path));
  if (fd.get() >= 0 || errno == ENOENT) return true;
  report_unopened(name);
  return false;
}

// Reads the whole file into text; a missing file reads as empty, with
// *mode 0. Otherwise *mode is the file's permission bits. Only a regular
// file is read: a FIFO would wait for a writer, and anything but a file
// would be replaced by one.
bool read_database(const char* name, std::string* text, mode_t* mode) {
  *mode = 0;
  std::string opened;
  fd_holder fd(open_merge_file(name, false, &opened));
  if (fd.get() < 0) {
    if (errno == ENOENT) return true;
    report_unopened(name);
    return false;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) {
    perror_with_name("fstat: ", name);
    return false;
  }
  *mode = st.st_mode & 07777;
  char buf[65536];
  for (;;) {
    ssize_t n = eintr_loop([&] { return read(fd.get(), buf, sizeof buf); });
    if (n < 0) {
      perror_with_name("read: ", name);
      return false;
    }
    if (n == 0) return true;
    text->append(buf, static_cast<size_t>(n));
  }
}

// Replaces the file by a complete new one: written beside it under a
// temporary name, then renamed over it, so that a reader sees the old
// text or the new one and never a part. A failure leaves the old file.
bool replace_database(const char* name, const std::string& text, mode_t mode) {
  std::string temp = std::string(name) + ".XXXXXX";
  fd_holder fd(mkstemp(temp.data()));
  if (fd.get() < 0) {
    perror_with_name("mkstemp: ", temp.c_str());
    return false;
  }
  fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
  const char* failed = nullptr;
  if (!write_all(fd.get(), text))
    failed = "write: ";
  else if (fchmod(fd.get(), mode) != 0)
    failed = "fchmod: ";
  else if (fsync(fd.get()) != 0)
    failed = "fsync: ";
  if (failed == nullptr) {
    const int closed = close(fd.get());
    fd.release();  // closed, whatever the answer
    if (closed != 0) failed = "close: ";
  }
  if (failed == nullptr && rename(temp.c_str(), name) == 0) return true;
  if (failed == nullptr) failed = "rename: ";
  perror_with_name(failed, temp.c_str());
  unlink(temp.c_str());
  return false;
}

mode_t creation_mode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

}  // namespace

// ---------------------------------------------------------------------------
// Reading a command line

bool split_simple_command(const char* text, std::vector<std::string>* words) {
  words->clear();
  std::string word;
  bool in_word = false;  // a quoted empty string is a word too
  auto end_word = [&] {
    if (!in_word) return;
    words->push_back(std::move(word));
    word.clear();
    in_word = false;
  };
  for (const char* p = text; *p != '\0'; ++p) {
    const char c = *p;
    if (is_blank(c)) {
      end_word();
    } else if (c == '\\') {
      if (p[1] == '\n') {
        ++p;
      } else if (p[1] != '\0') {
        word += *++p;
        in_word = true;
      }
    } else if (c == '\'') {
      const char* close = strchr(p + 1, '\'');
      if (close == nullptr) return false;
      word.append(p + 1, close);
      in_word = true;
      p = close;
    } else if (c == '"') {
      in_word = true;
      for (++p; *p != '"'; ++p) {
        if (*p == '\0' || *p == '$' || *p == '`') return false;
        // Inside double quotes a backslash escapes only these; before a
        // newline it joins the lines.
        if (*p == '\\' && p[1] != '\0' && strchr("$`\"\\\n", p[1]) != nullptr) {
          ++p;
          if (*p == '\n') continue;
        }
        word += *p;
      }
    } else if (c == '\n' || is_sh_char(c) || (c == '=' && words->empty())) {
      return false;
    } else {
      word += c;
      in_word = true;
    }
  }
  end_word();
  return !words->empty() && !is_sh_cmd((*words)[0].c_str());
}

bool compiler_driver_name(std::string_view word) {
  const size_t slash = word.rfind('/');
  const std::string_view base = without_version(
      slash == std::string_view::npos ? word : word.substr(slash + 1));
  for (std::string_view name : driver_names) {
    if (base == name) return true;
    if (base.size() > name.size() + 1 && base.ends_with(name) &&
        base[base.size() - name.size() - 1] == '-' &&
        target_triplet(base.substr(0, base.size() - name.size() - 1)))
      return true;
  }
  return false;
}

std::vector<compile_source> compile_sources(
    const std::vector<std::string>& words) {
  std::vector<std::string> files;
  std::string output;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "-o") {
      if (i + 1 < words.size()) output = words[++i];
    } else if (takes_value(w)) {
      ++i;
    } else if (!w.empty() && w[0] != '-' && has_source_suffix(w)) {
      files.push_back(w);
    }
  }
  std::vector<compile_source> sources;
  for (std::string& f : files) sources.push_back({std::move(f), output});
  return sources;
}

void json_quote(std::string* out, std::string_view text) {
  *out += '"';
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        *out += "\\\"";
        break;
      case '\\':
        *out += "\\\\";
        break;
      case '\b':
        *out += "\\b";
        break;
      case '\f':
        *out += "\\f";
        break;
      case '\n':
        *out += "\\n";
        break;
      case '\r':
        *out += "\\r";
        break;
      case '\t':
        *out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          snprintf(buf, sizeof buf, "\\u%04x", c);
          *out += buf;
        } else {
          *out += ch;
        }
        break;
    }
  }
  *out += '"';
}

// ---------------------------------------------------------------------------
// The database

void compile_db_note(file* f, const char* command) {
  std::vector<std::string> words;
  if (!split_simple_command(command, &words)) {
    if (ISDB(DEBUG_JOBS))
      debug_line(DEBUG_JOBS, 0,
                 _("Compile database skips a command of `%s' that needs the "
                   "shell: %s\n"),
                 f->name, command);
    return;
  }
  // Without a known directory no entry could say where it runs.
  if (starting_directory == nullptr) return;
  if (!compiler_driver_name(words[0]) && !compiler_variable_word(f, words[0]))
    return;
  for (const compile_source& source : compile_sources(words)) {
    if (noted == nullptr) noted = new std::vector<entry>;
    entry e;
    e.directory = starting_directory;
    e.file = source.file;
    e.text = entry_text(e.directory, words, source);
    e.keyed = true;
    noted->push_back(std::move(e));
  }
}

bool compile_db_write() {
  const char* name = compile_db_path;
  // Nothing noted changes nothing, except that a database is made where
  // there was none.
  struct stat st;
  if (noted == nullptr && stat(name, &st) == 0) return true;

  std::string path;
  if (!database_destination(name, &path)) return false;
  database_lock lock;
  if (!lock.take(path + ".lock")) return false;
  std::string text;
  mode_t mode;
  if (!read_database(path.c_str(), &text, &mode)) return false;
  std::vector<entry> old;
  if (!parse_database(text, &old)) {
    error(nullptr,
          _("Compile database `%s' is not a JSON array of objects; not "
            "rewritten"),
          name);
    return false;
  }
  return replace_database(
      path.c_str(),
      merged_text(old, noted != nullptr ? *noted : std::vector<entry>()),
      mode != 0 ? mode : creation_mode());
}

}  // namespace vark
