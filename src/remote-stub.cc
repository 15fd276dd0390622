// remote-stub.cc: the hooks through which a back end could run jobs on
// another machine. This build has none, so every answer says "run it here".
#include "vark.h"

namespace vark {

void remote_setup() {}

void remote_cleanup() {}

int start_remote_job_p(int /*first_p*/) { return 0; }

int remote_status(int* /*exit_code_ptr*/, int* /*signal_ptr*/,
                  int* /*coredump_ptr*/, int /*block*/) {
  errno = ECHILD;
  return -1;
}

int remote_kill(int /*id*/, int /*sig*/) { return -1; }

void block_remote_children() {}

void unblock_remote_children() {}

}  // namespace vark
