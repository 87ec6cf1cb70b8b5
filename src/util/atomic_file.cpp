// PLACEHOLDER until atomic saving lands: keeps the build linking.
#include "util/atomic_file.h"
namespace orlo {
std::string writeFileAtomically(const std::string&, const std::string&, int) { return "not implemented"; }
std::string replaceFile(const std::string&, const std::string&) { return "not implemented"; }
}  // namespace orlo
