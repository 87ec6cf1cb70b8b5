#pragma once
// The program's version, as the project declares it (CMakeLists.txt).

namespace orlo {

const char* programVersion();

}  // namespace orlo
