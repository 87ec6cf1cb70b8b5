// PLACEHOLDER until hidden child processes land: keeps the build linking.
#include "platform/process.h"
namespace orlo {
std::unique_ptr<ChildProcess> startHiddenProcess(const ProcessSpec&, std::string& error) { error = "not implemented"; return nullptr; }
void killProcessesByImageName(const std::string&) {}
}  // namespace orlo
