#include "util/open_file_limit.h"

namespace orlo {

// Winsock sockets are kernel handles, limited only by the per-process handle quota
// (about 16 million); nothing to raise.
void raiseOpenFileLimit(std::size_t) {}

}  // namespace orlo
