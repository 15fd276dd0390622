// getopt1.cc: getopt_long, the entry point of the option scanner. The scan
// itself and its state live in getopt.cc.
#include "getopt.h"

namespace vark {

int getopt_long(int argc, char* const* argv, const char* options,
                const option* long_options, int* opt_index) {
  return getopt_scan(argc, argv, options, long_options, opt_index);
}

}  // namespace vark
