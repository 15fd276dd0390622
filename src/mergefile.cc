// mergefile.cc: opening the files that the invocations of a build merge
// their records into, and writing the new files that replace them. They are
// opened without blocking, so that a FIFO answers at once, and then kept only
// when they are regular files. A name that is a symbolic link is opened through
// it by the system, whose checks on links thus apply, and only then followed
// here to the name of the file it reached, where the replacement goes.
#include "mergefile.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vark {

namespace {

// The name that name leads to when its last part is a symbolic link,
// followed as often as it takes (a relative link from the link's own
// directory); name itself otherwise, or when it does not exist. False with
// errno set.
bool link_destination(const char* name, std::string* path) {
  std::string at = name;
  char buf[PATH_MAX];
  for (int links = 0; links < 40; ++links) {
    const ssize_t n = readlink(at.c_str(), buf, sizeof buf);
    if (n < 0) {
      if (errno != EINVAL && errno != ENOENT) return false;
      *path = std::move(at);
      return true;
    }
    if (static_cast<size_t>(n) == sizeof buf) {
      errno = ENAMETOOLONG;
      return false;
    }
    std::string to(buf, static_cast<size_t>(n));
    const size_t slash = at.rfind('/');
    if (to[0] != '/' && slash != std::string::npos)
      to.insert(0, at, 0, slash + 1);
    at = std::move(to);
  }
  errno = ELOOP;
  return false;
}

bool dangling_link(const char* name) {
  struct stat st;
  return lstat(name, &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

int open_merge_file(const char* name, bool create, std::string* path) {
  *path = name;
  for (;;) {
    const int flags =
        O_RDONLY | O_NONBLOCK | O_CLOEXEC | (create ? O_CREAT : 0);
    fd_holder fd(eintr_loop([&] { return open(name, flags, 0666); }));
    if (fd.get() < 0) {
      if (errno != ENOENT || create) return -1;
      // A link to a file yet to be made: the system makes it, as for any
      // other file written through the link. Where it cannot, *path is
      // still where the link leads.
      if (dangling_link(name)) {
        if (!link_destination(name, path)) return -1;
        create = true;
        continue;
      }
      errno = ENOENT;
      return -1;
    }
    struct stat held, named;
    int err = 0;  // 0 for a file that is not a regular one
    if (fstat(fd.get(), &held) != 0) {
      err = errno;
    } else if (!S_ISREG(held.st_mode)) {
      err = 0;
    } else if (!link_destination(name, path)) {
      err = errno;
    } else if (stat(path->c_str(), &named) != 0 ||
               named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
      // Replaced between the open and the look at the link: again.
      continue;
    } else {
      const int opened = fd.get();
      fd.release();
      return opened;
    }
    fd.reset();
    errno = err;
    return -1;
  }
}

const char* merge_file_error(int err) {
  return err == 0 ? _("not a regular file") : strerror(err);
}

bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = eintr_loop(
        [&] { return write(fd, text.data() + done, text.size() - done); });
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace vark
