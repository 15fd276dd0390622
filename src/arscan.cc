// arscan.cc: reading the common Unix archive format: a scan that calls back
// once per member with its header fields, member-name comparison, and
// rewriting one member's date in place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "vark.h"

namespace vark {

namespace {

constexpr char armag[] = "!<arch>\n";
constexpr size_t sarmag = 8;
constexpr size_t header_size = 60;

// One member header, as stored: ASCII fields padded with spaces.
struct ar_hdr {
  char ar_name[16];
  char ar_date[12];
  char ar_uid[6];
  char ar_gid[6];
  char ar_mode[8];
  char ar_size[10];
  char ar_fmag[2];
};
static_assert(sizeof(ar_hdr) == header_size);

// Returns fewer than n bytes only at the end of the file, and -1 on an error. ar_scan relies on
// this to tell a clean end (0) from a header cut short.
ssize_t read_full(int fd, void* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = eintr_loop(
        [&] { return read(fd, static_cast<char*>(buf) + done, n - done); });
    if (r < 0) return -1;
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(done);
}

ssize_t write_full(int fd, const void* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t w = eintr_loop([&] {
      return write(fd, static_cast<const char*>(buf) + done, n - done);
    });
    // A write of zero bytes counts as failure too, or the loop could spin without progress.
    if (w <= 0) return -1;
    done += static_cast<size_t>(w);
  }
  return static_cast<ssize_t>(done);
}

// A numeric field read up to its first character that is not a digit.
long parse_field(const char* field, size_t width, int base) {
  // A blank field gives 0. In base 8, "644" followed by spaces gives 6, then 52, then 420.
  long value = 0;
  for (size_t i = 0; i < width; ++i) {
    int c = field[i];
    int digit = c >= '0' && c <= '9' ? c - '0' : -1;
    if (digit < 0 || digit >= base) break;
    value = value * base + digit;
  }
  return value;
}

// A header position is at least 8, past the magic string, so a match can't be mistaken for the 0
// that means "go on".
long member_pos_callback(int, const char* mem, int truncated, long hdrpos, long,
                         long, long, int, int, int, const void* name) {
  return ar_name_equal(static_cast<const char*>(name), mem, truncated) ? hdrpos
                                                                       : 0;
}

// Opens an archive without waiting: a FIFO or a device named as an
// archive must not hold up the run (the scan then refuses it).
int open_archive(const char* archive, int flags) {
  return eintr_loop(
      [&] { return open(archive, flags | O_NONBLOCK | O_CLOEXEC, 0); });
}

// ar_scan on the archive open on fd, read from its start. Anything but a
// regular file is not an archive.
long scan_descriptor(int fd, ar_member_func_t function, const void* arg) {
  struct stat st;
  if (eintr_loop([&] { return fstat(fd, &st); }) != 0 || !S_ISREG(st.st_mode))
    return -2;
  // A member, its stored name and the long-name table are taken only when
  // the file holds them, so that a damaged size cannot ask for gigabytes of
  // memory.
  const long archive_size = static_cast<long>(st.st_size);
  if (lseek(fd, 0, SEEK_SET) < 0) return -2;
  char buf[sarmag];
  if (read_full(fd, buf, sarmag) != static_cast<ssize_t>(sarmag) ||
      memcmp(buf, armag, sarmag) != 0)
    return -2;

  std::string namemap;  // the long-name table, once read
  bool have_namemap = false;
  bool long_name = false;
  off_t member_offset = sarmag;
  for (;;) {
    if (lseek(fd, member_offset, SEEK_SET) < 0) return -2;
    ar_hdr hdr;
    ssize_t n = read_full(fd, &hdr, header_size);
    if (n == 0) return 0;
    if (n != static_cast<ssize_t>(header_size) ||
        memcmp(hdr.ar_fmag, "`\n", 2) != 0)
      return -2;

    char namebuf[17];
    memcpy(namebuf, hdr.ar_name, 16);
    int end = 16;
    while (end > 0 && namebuf[end - 1] == ' ') --end;
    namebuf[end] = '\0';
    bool is_namemap =
        strcmp(namebuf, "//") == 0 || strcmp(namebuf, "ARFILENAMES/") == 0;
    if (end > 0 && namebuf[end - 1] == '/') namebuf[--end] = '\0';

    long eltsize = parse_field(hdr.ar_size, sizeof hdr.ar_size, 10);
    long data_offset =
        static_cast<long>(member_offset) + static_cast<long>(header_size);
    // A member whose data would run past the end is damage, not a member.
    if (eltsize > archive_size - data_offset) return -2;
    std::string name = namebuf;
    if (!is_namemap && have_namemap &&
        (namebuf[0] == ' ' || namebuf[0] == '/')) {
      size_t off = static_cast<size_t>(
          parse_field(namebuf + 1, strlen(namebuf + 1), 10));
      name = off < namemap.size() ? namemap.c_str() + off : "";
      long_name = true;
    } else if (namebuf[0] == '#' && namebuf[1] == '1' && namebuf[2] == '/') {
      long namesize = parse_field(namebuf + 3, strlen(namebuf + 3), 10);
      if (namesize < 0 || namesize > eltsize) return -2;
      std::string stored(static_cast<size_t>(namesize), '\0');
      if (read_full(fd, stored.data(), stored.size()) != namesize) return -2;
      name = stored.c_str();
      long_name = true;
    }

    long date = parse_field(hdr.ar_date, sizeof hdr.ar_date, 10);
    int uid = static_cast<int>(parse_field(hdr.ar_uid, sizeof hdr.ar_uid, 10));
    int gid = static_cast<int>(parse_field(hdr.ar_gid, sizeof hdr.ar_gid, 10));
    int mode =
        static_cast<int>(parse_field(hdr.ar_mode, sizeof hdr.ar_mode, 8));

    long fnval =
        function(fd, name.c_str(), !long_name, static_cast<long>(member_offset),
                 data_offset, eltsize, date, uid, gid, mode, arg);
    if (fnval != 0) return fnval;

    if (is_namemap) {
      if (lseek(fd, data_offset, SEEK_SET) < 0) return -2;
      namemap.assign(static_cast<size_t>(eltsize), '\0');
      if (read_full(fd, namemap.data(), namemap.size()) != eltsize) return -2;
      for (size_t i = 0; i < namemap.size(); ++i)
        if (namemap[i] == '\n') {
          if (i > 0 && namemap[i - 1] == '/') namemap[i - 1] = '\0';
          namemap[i] = '\0';
        }
      have_namemap = true;
    }
    member_offset = data_offset + eltsize;
    if (member_offset % 2 != 0) ++member_offset;
  }
}

}  // namespace

long ar_scan(const char* archive, ar_member_func_t function, const void* arg) {
  fd_holder desc(open_archive(archive, O_RDONLY));
  if (desc.get() < 0) return -1;
  return scan_descriptor(desc.get(), function, arg);
}

int ar_name_equal(const char* name, const char* mem, int truncated) {
  // Members are compared by base name, so "dir/foo.o" finds "foo.o".
  const char* slash = strrchr(name, '/');
  if (slash != nullptr) name = slash + 1;
  if (truncated) return strncmp(name, mem, 15) == 0;
  return strcmp(name, mem) == 0;
}

int ar_member_touch(const char* arname, const char* memname) {
  long pos = ar_scan(arname, member_pos_callback, memname);
  if (pos < 0) return static_cast<int>(pos);
  if (pos == 0) return 1;

  fd_holder fd(open_archive(arname, O_RDWR));
  if (fd.get() < 0) return -3;
  // The name may stand for another file by now: the member is found again,
  // magic and headers checked, through the descriptor that is written.
  pos = scan_descriptor(fd.get(), member_pos_callback, memname);
  if (pos < 0) return static_cast<int>(pos);
  if (pos == 0) return 1;
  ar_hdr hdr;
  auto fail = [&] {
    int e = errno;
    fd.reset();
    errno = e;
    return -3;
  };
  if (lseek(fd.get(), pos, SEEK_SET) < 0 ||
      read_full(fd.get(), &hdr, header_size) !=
          static_cast<ssize_t>(header_size))
    return fail();
  // Writing the header back unchanged sets the archive's time to now.
  if (lseek(fd.get(), pos, SEEK_SET) < 0 ||
      write_full(fd.get(), &hdr, header_size) < 0)
    return fail();
  struct stat st;
  if (eintr_loop([&] { return fstat(fd.get(), &st); }) != 0) return fail();
  char date[sizeof hdr.ar_date + 1];
  snprintf(date, sizeof date, "%-12ld", static_cast<long>(st.st_mtime));
  memcpy(hdr.ar_date, date, sizeof hdr.ar_date);
  if (lseek(fd.get(), pos, SEEK_SET) < 0 ||
      write_full(fd.get(), &hdr, header_size) < 0)
    return fail();
  return 0;
}

}  // namespace vark
