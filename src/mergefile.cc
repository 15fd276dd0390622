// mergefile.cc: opening the files that the invocations of a build merge
// their records into. They are opened without blocking, so that a FIFO
// answers at once, and then kept only when they are regular files.
#include "mergefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vark {

int open_merge_file(const char* name, bool create) {
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (create ? O_CREAT : 0);
  fd_holder fd(eintr_loop([&] { return open(name, flags, 0666); }));
  if (fd.get() < 0) return -1;
  struct stat st;
  int err = 0;  // 0 for a file that is not a regular one
  if (fstat(fd.get(), &st) != 0)
    err = errno;
  else if (S_ISREG(st.st_mode)) {
    const int held = fd.get();
    fd.release();
    return held;
  }
  fd.reset();
  errno = err;
  return -1;
}

const char* merge_file_error(int err) {
  return err == 0 ? _("not a regular file") : strerror(err);
}

}  // namespace vark
