#include "util/program_version.h"

namespace orlo {

// The build defines it for this file alone, so a new version recompiles one file.
const char* programVersion() { return ORLO_PROGRAM_VERSION; }

}  // namespace orlo
