// mergefile.h: the files that every invocation of a recursive build adds
// its records to, one after another (the trace, the compile database). Each
// is read whole and replaced by renaming a new file over it, which only
// makes sense for a regular file: a FIFO would hold the reader up for ever
// and a device would be replaced by a file.
#ifndef VARK_MERGEFILE_H
#define VARK_MERGEFILE_H

#include <string>

#include "vark.h"

namespace vark {

// Opens name for reading (creating it when create is set, or when it is a
// symbolic link to a file that does not exist yet) without waiting for a
// writer: the descriptor, or -1 with errno set. Anything but a regular file
// is refused with errno 0. *path is the name of the file opened, where its
// replacement must be renamed to: name, or where name leads when it is a
// symbolic link, so that the link stays and the file it names is the one
// written. When name does not exist, *path is name (or where the link
// leads) and errno ENOENT.
int open_merge_file(const char* name, bool create, std::string* path);
// The reason of a failure of open_merge_file with the error err.
const char* merge_file_error(int err);
// Writes all of text to fd, the new file that replaces a merged one:
// false (errno set, unless a write wrote nothing) when it could not.
bool write_all(int fd, const std::string& text);

// Waits for call, a request for a lock that blocks until the lock is
// granted (0) or refused (-1 with errno set). A fatal signal while waiting
// ends the run at once, as it would anywhere else, rather than after a lock
// that another process may hold for ever; when the run is already ending by
// one, the wait is given up: -1 with errno EINTR.
template <class F>
int lock_wait(F call) {
  for (;;) {
    if (call() == 0) return 0;
    if (errno != EINTR) return -1;
    handle_pending_fatal_signal();
    if (handling_fatal_signal) {
      errno = EINTR;
      return -1;
    }
  }
}

}  // namespace vark

#endif  // VARK_MERGEFILE_H
