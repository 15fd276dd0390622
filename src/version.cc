// version.cc: the version string and the host type, both fixed when the
// program is built.
#include "vark.h"

namespace vark {

const char* version_string = VARK_VERSION_STRING;
const char* vark_host = VARK_HOST_TYPE;

}  // namespace vark
