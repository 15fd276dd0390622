// mergefile.h: the files that every invocation of a recursive build adds
// its records to, one after another (the trace, the compile database). Each
// is read whole and replaced by renaming a new file over it, which only
// makes sense for a regular file: a FIFO would hold the reader up for ever
// and a device would be replaced by a file.
#ifndef VARK_MERGEFILE_H
#define VARK_MERGEFILE_H

#include "vark.h"

namespace vark {

// Opens name for reading (creating it when create is set) without waiting
// for a writer: the descriptor, or -1 with errno set. Anything but a
// regular file is refused with errno 0.
int open_merge_file(const char* name, bool create);
// The reason of a failure of open_merge_file with the error err.
const char* merge_file_error(int err);

}  // namespace vark

#endif  // VARK_MERGEFILE_H
