// PLACEHOLDER until the connection lifecycle lands: keeps the build linking.
#include "manager/vpn_manager.h"
namespace orlo {
void VPNManager::Connect(const QuitFn&) {}
void VPNManager::Disconnect() {}
void VPNManager::ToggleTun(bool, const QuitFn&) {}
void VPNManager::connectWorker() {}
void VPNManager::failConnect(const std::string&) {}
std::string VPNManager::ensureAssets() { return {}; }
void VPNManager::stopCore() {}
void VPNManager::watchCore(std::shared_ptr<ChildProcess>, std::uint64_t) {}
}  // namespace orlo
